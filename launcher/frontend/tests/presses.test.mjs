// Presses, the focus and the shown values across the page's redraws: a press acts once and on what
// it was aimed at, the focus stays on the control the player focused (or the nearest one after
// it), a list or switch shows and stores what the player chose while its save is answered, and
// what the page says is true.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import * as h from "./harness.mjs";

before(h.launchBrowser);
after(async () => {
  await h.closeBrowser();
  h.cleanUp();
});

const feedback = (page) => page.locator(".feedback").first();
const sessionCalls = (sent) => sent.filter((c) => c.op === "Call" && c.args[0].startsWith("session.")).map((c) => c.args[0]);
const inject = (page, name, data) => page.evaluate(([n, d]) => window.__inject(n, d), [name, data]);

// A double-click's second click comes once the first has shown its outcome: the button turned into
// its other self.
async function doubleClick(page, button, between) {
  const box = await button.boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.click(x, y);
  await between();
  await page.mouse.down({ clickCount: 2 });
  await page.mouse.up({ clickCount: 2 });
}

test("a double-click on Play only starts the game, on Stop only stops it; Stop does nothing while a start is under way", async () => {
  const { shell } = await h.fullShell();
  const page = await h.openPage(shell);
  const sent = h.bridgeCalls(page);
  const play = page.locator("#home-play");
  // The start is over once the worker has answered it: Play (or Stop) acts again.
  const startOver = () => page.locator("#home-play:not([aria-disabled])").waitFor();
  try {
    await doubleClick(page, play, () => play.filter({ hasText: "Stop" }).waitFor());
    await feedback(page).filter({ hasText: "Session running. Settings are locked." }).waitFor();
    await startOver();
    await doubleClick(page, play, () => play.filter({ hasText: "Play" }).waitFor());
    await feedback(page).filter({ hasText: "Session stopped." }).waitFor();
    await h.allSent(page, sent);
    assert.deepEqual(sessionCalls(sent), ["session.start", "session.stop"]);

    // The worker's answer to the start is held: the session runs (the worker says so at once)
    // while the start is still under way, and the button says Stop.
    let answer;
    const answered = new Promise((resolve) => (answer = resolve));
    await page.route("**/.bridge/call", async (route) => {
      const { op, args } = JSON.parse(route.request().postData() || "{}");
      if (op !== "Call" || args[0] !== "session.start") return route.continue();
      const response = await route.fetch();
      await answered;
      return route.fulfill({ response });
    });
    await play.click();
    await play.filter({ hasText: "Stop" }).waitFor();
    await play.click({ force: true }); // marked as unavailable while the start is under way
    await page.keyboard.press("Enter");
    await h.allSent(page, sent);
    assert.deepEqual(sessionCalls(sent), ["session.start", "session.stop", "session.start"], "no stop while starting");
    answer();
    await startOver();
    await play.click();
    await feedback(page).filter({ hasText: "Session stopped." }).waitFor();
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

// The check for updates at start brings the banner in over the home screen right after it shows,
// above the controls' place at the bottom: a press held meanwhile still acts.
test("an update banner appearing under a held press does not move the control away: the press acts", async () => {
  const { inst, shell } = await h.fullShell();
  // What each press does, and what shows then (the session's start reads the launcher's own
  // status, which has no update: the banner shows only what was handed to the page).
  const cases = [
    ["#home-next", async (page) => {
      await page.locator("#page-title", { hasText: "Graphics" }).waitFor();
      await page.locator("#brand").click();
      await page.locator(".update-banner", { hasText: "Update available: v0.2.8" }).waitFor();
    }],
    ["#home-play", (page) => page.locator(".status-pill", { hasText: "Running" }).waitFor()],
  ];
  try {
    for (const [control, acted] of cases) {
      const page = await h.openPage(shell, { init: [h.EVENT_INJECTION] });
      try {
        await page.locator(control).hover();
        await page.mouse.down();
        await inject(page, "update", { state: "available", version: "v0.2.8" });
        await page.mouse.up();
        await acted(page);
      } finally {
        await h.closePage(page);
      }
    }
    assert.deepEqual(inst.requests().filter((r) => r.method.startsWith("session.")).map((r) => r.method), ["session.start"]);
  } finally {
    await shell.stop();
  }
});

test("the focus stays on the control that has it across redraws, or goes to the nearest one after it", async () => {
  const { shell } = await h.fullShell();
  const page = await h.openPage(shell, { init: [h.EVENT_INJECTION] });
  try {
    await page.locator("#tab-system").click();
    // The launch bar's link, the second of two alike: each redraw leaves it the focused one.
    const link = page.locator(".launchbar [data-link=releases]");
    await link.focus();
    await link.evaluate((e) => (e.__chosen = true));
    for (let i = 1; i <= 3; i += 1) {
      await inject(page, "update", { state: "failed", error: `attempt ${i} failed` });
      await page.locator("#updates .notice.is-error", { hasText: `attempt ${i} failed` }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.__chosen === true), true, `redraw ${i}`);
    }
    await page.keyboard.press("Tab");
    assert.equal(await h.focusedControl(page), "launch-play", "Tab goes on to Play");

    // Tab out of a changed name: its save starts as the focus moves on, and the focus lands on
    // the next control.
    await page.locator("#setting-player_name").fill("Ada");
    await page.keyboard.press("Tab");
    await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor();
    assert.equal(await h.focusedControl(page), "Verify files");
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("lists and switches show and store what the player chose while their saves are answered", async () => {
  const { inst, shell } = await h.fullShell({}, { VARDENNE_WORKER_MISBEHAVE: "late=400" });
  const page = await h.openPage(shell);
  const sets = () => inst.requests().filter((r) => r.method === "settings.set").map((r) => r.params.values);
  try {
    await page.locator("#tab-game").click();
    const language = page.locator("#setting-game_language");
    await language.focus();
    await page.keyboard.press("ArrowDown");
    await page.locator(".feedback", { hasText: "Saving settings…" }).waitFor();
    assert.equal(await language.locator("option:checked").innerText(), "English", "the choice shows while it is saved");
    await page.keyboard.press("ArrowDown");
    await h.until(() => sets().length === 2, "two saves");
    await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor({ timeout: 15000 });
    assert.deepEqual(sets(), [{ game_language: "en" }, { game_language: "de" }]);
    assert.equal(await language.locator("option:checked").innerText(), "Deutsch");

    await page.locator("#tab-graphics").click();
    const vsync = page.locator("#setting-vsync");
    await vsync.click({ force: true });
    assert.equal(await vsync.isChecked(), false);
    await vsync.click({ force: true });
    assert.equal(await vsync.isChecked(), true, "the switch shows the second click while the first is saved");
    await h.until(() => sets().length === 4, "two more saves");
    await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor({ timeout: 15000 });
    assert.deepEqual(sets().slice(2), [{ vsync: false }, { vsync: true }]);
    assert.equal(await vsync.isChecked(), true);
    const stored = JSON.parse(fs.readFileSync(path.join(inst.state, "settings.json"), "utf-8"));
    assert.deepEqual([stored.game_language, stored.vsync], ["de", true]);
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("a chosen backup deleted meanwhile is no longer said to be restored, nor asked for", async () => {
  const { inst, shell } = await h.fullShell();
  const backup = path.join(inst.state, "backups", "20260101-120000");
  fs.mkdirSync(backup, { recursive: true });
  const page = await h.openPage(shell);
  try {
    await page.locator("#tab-game").click();
    await page.locator("#backup-choice").selectOption("20260101-120000");
    await page.locator(".backup-choice .note", { hasText: "Play will ask to restore the selected backup first." }).waitFor();
    fs.rmSync(backup, { recursive: true });
    // A save brings the state as it is now.
    await page.locator("#setting-game_language").selectOption({ label: "English" });
    await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor();
    assert.equal(await page.locator("#backup-choice").inputValue(), "");
    assert.equal(await page.locator(".backup-choice .note").innerText(), "Play uses the current save data.");
    assert.equal(await page.locator(".launch-context").innerText(), "Original game files and player data are protected.");
    await page.locator("#launch-play").click();
    await page.locator(".status-word", { hasText: "Running" }).waitFor();
    assert.deepEqual(inst.requests().find((r) => r.method === "session.start").params, { mode: "play" });
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("every control that takes the focus has a name", async () => {
  const { shell } = await h.fullShell();
  const page = await h.openPage(shell);
  try {
    for (const tab of ["home", "graphics", "controls", "game", "achievements", "system"]) {
      await page.locator(`#tab-${tab}`).click();
      if (tab === "system") await page.locator("#session-output-box summary").click();
      assert.deepEqual(await h.unnamedControls(page), [], tab);
    }
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});
