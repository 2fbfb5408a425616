// The page as players hold its keys and hear it: a key held down acts once, the focus stays on
// the control pressed while it waits (a move to another page puts it on the page's title), the
// page's one live region says each change once, and the page reflows to 400 CSS pixels.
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

// The full fixture with a save to back up.
async function savesShell() {
  const { inst, shell } = await h.fullShell();
  fs.mkdirSync(path.join(inst.state, "savedata", "slot0"), { recursive: true });
  fs.writeFileSync(path.join(inst.state, "savedata", "slot0", "save.bin"), "a save");
  return { inst, shell };
}

// A key held down for `ms`, repeated as the system repeats it (25 times a second).
async function hold(page, key, ms = 1200) {
  await page.keyboard.down(key);
  const end = Date.now() + ms;
  while (Date.now() < end) {
    await h.pause(40);
    await page.keyboard.down(key);
  }
  await page.keyboard.up(key);
}

const count = (inst, method) => inst.requests().filter((r) => r.method === method).length;
const feedback = (page) => page.locator(".feedback").first();

test("a key held down acts once: Play, Stop and a backup; one Enter and a held Space act once too", async () => {
  const { inst, shell } = await savesShell();
  const page = await h.openPage(shell);
  const sent = h.bridgeCalls(page);
  const play = page.locator("#home-play");
  // Each press, what it asks the worker, and what shows once it has acted.
  const cases = [
    ["Enter held on Play", "#home-play", (p) => hold(p, "Enter"), "session.start",
      () => page.locator("#home-play:not([aria-disabled])", { hasText: "Stop" }).waitFor()],
    ["Enter held on Stop", "#home-play", (p) => hold(p, "Enter"), "session.stop",
      () => feedback(page).filter({ hasText: "Session stopped." }).waitFor({ timeout: 20000 })],
    ["Enter held on a backup", "[data-action='saves.backup']", (p) => hold(p, "Enter"), "saves.backup",
      () => feedback(page).filter({ hasText: "Completed" }).waitFor()],
    ["one Enter on a backup", "[data-action='saves.backup']", (p) => p.keyboard.press("Enter"), "saves.backup",
      () => feedback(page).filter({ hasText: "Completed" }).waitFor()],
    ["Space held on a backup", "[data-action='saves.backup']", (p) => hold(p, " "), "saves.backup",
      () => feedback(page).filter({ hasText: "Completed" }).waitFor()],
  ];
  try {
    for (const [name, control, press, method, acted] of cases) {
      if (control !== "#home-play" && !(await page.locator("#tab-game[aria-current]").count())) await page.locator("#tab-game").click();
      await page.locator(control).focus();
      const calls = () => sent.filter((c) => c.op === "Call" && c.args[0] === method).length;
      const before = calls();
      await press(page);
      await h.until(() => calls() > before, `${name}: the request`);
      await acted();
      await h.allSent(page, sent);
      assert.equal(calls(), before + 1, name);
      assert.equal(count(inst, method), before + 1, name);
    }
    assert.deepEqual(inst.requests().filter((r) => r.method.startsWith("session.")).map((r) => r.method), ["session.start", "session.stop"]);

    // Stop pressed again while a stop is under way (its request held on its way to the worker):
    // one stop.
    await page.route("**/.bridge/call", async (route) => {
      const { op, args } = JSON.parse(route.request().postData() || "{}");
      if (op === "Call" && args[0] === "session.stop") await h.pause(1500);
      return route.continue();
    });
    await page.locator("#tab-home").click();
    await play.click();
    await page.locator("#home-play:not([aria-disabled])", { hasText: "Stop" }).waitFor();
    await play.focus();
    await page.keyboard.press("Enter");
    await feedback(page).filter({ hasText: "Stopping session…" }).waitFor();
    await page.keyboard.press("Enter");
    await play.click({ force: true });
    await feedback(page).filter({ hasText: "Session stopped." }).waitFor({ timeout: 20000 });
    await h.allSent(page, sent);
    assert.deepEqual(sent.filter((c) => c.op === "Call" && c.args[0].startsWith("session.")).map((c) => c.args[0]),
      ["session.start", "session.stop", "session.start", "session.stop"], "one stop for the second session");
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("the focus stays on the control pressed while it waits; a move to another page puts it on the page's title", async () => {
  const { inst, shell } = await h.fullShell();
  const page = await h.openPage(shell, { init: [h.EVENT_INJECTION] });
  const sent = h.bridgeCalls(page);
  try {
    await page.locator("#tab-system").click();
    const verify = page.getByRole("button", { name: "Verify files" });
    await verify.focus();
    await page.keyboard.press("Enter");
    await feedback(page).filter({ hasText: "Verification completed." }).waitFor({ timeout: 20000 });
    assert.equal(await h.focusedControl(page), "Verify files", "Verify keeps the focus");
    await page.keyboard.press("Enter");
    await h.until(() => count(inst, "session.start") === 2, "a second verification");
    await feedback(page).filter({ hasText: "Verification completed." }).waitFor({ timeout: 20000 });
    await h.allSent(page, sent);
    assert.deepEqual(sent.filter((c) => c.op === "OpenLink"), [], "no release page opened");

    // While a session runs, the focused control says why it cannot act, and stays. (Play is
    // pressed without taking the focus.)
    const playStop = () => page.evaluate(() => document.getElementById("launch-play").click());
    await playStop();
    await page.locator(".status-word", { hasText: "Running" }).waitFor();
    assert.equal(await h.focusedControl(page), "Verify files");
    assert.equal(await verify.getAttribute("aria-disabled"), "true");
    await page.keyboard.press("Enter");
    await feedback(page).filter({ hasText: "Not available while a session runs." }).waitFor();
    await playStop();
    await page.locator(".status-word", { hasText: "Idle" }).waitFor({ timeout: 20000 });
    assert.equal(count(inst, "session.start"), 3, "no verification while the game ran");

    // Home's "Configure graphics" and the banner's "Open updates": the new page's title.
    for (const [control, title] of [["#home-next", "Graphics"], ["#open-updates", "System"]]) {
      await page.locator("#brand").click();
      await h.until(async () => (await page.locator("#home-play").count()) === 1, "home");
      await inject(page, "update", { state: "available", version: "v0.2.8" });
      await page.locator(control).focus();
      await page.keyboard.press("Enter");
      await page.locator("#page-title", { hasText: title }).waitFor();
      assert.equal(await h.focusedControl(page), "page-title", control);
    }
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

// The page is all the window holds: Tab goes round its controls and never leaves it (a stop
// outside the page shows no focus), the other way round with Shift+Tab.
test("Tab goes round the page's controls without a stop outside it, both ways", async () => {
  const { shell } = await h.fullShell();
  const page = await h.openPage(shell);
  try {
    for (const [tab, from] of [["Tab", "#home-play"], ["Shift+Tab", "#home-next"]]) {
      await page.locator("#brand").click();
      await h.until(async () => (await page.locator(from).count()) === 1, "home");
      await page.locator(from).focus();
      const start = await h.focusedControl(page);
      const stops = [];
      for (let i = 0; i < 80; i += 1) {
        await page.keyboard.press(tab);
        stops.push(await h.focusedControl(page));
        if (stops.at(-1) === start) break;
      }
      assert.ok(!stops.includes("body"), `${tab}: a stop without focus after ${stops.slice(0, stops.indexOf("body")).join(", ")}`);
      assert.equal(stops.at(-1), start, `${tab} comes round to where it began: ${stops.join(", ")}`);
      assert.ok(stops.length > 3, `${tab} went through the page's controls: ${stops.join(", ")}`);
    }
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

const inject = (page, name, data) => page.evaluate(([n, d]) => window.__inject(n, d), [name, data]);

// Records what the page's live regions say: each new text of a region.
const LISTEN = () => {
  window.__said = [];
  const last = new WeakMap();
  const look = () => {
    for (const region of document.querySelectorAll("[role=status], [role=alert], [role=log], [aria-live]:not([aria-live=off])")) {
      const text = region.textContent.trim();
      if (text && last.get(region) !== text) window.__said.push(text);
      last.set(region, text);
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
};

test("one live region says each change once: a check for updates, and a download's progress a few times", async () => {
  const { shell } = await h.fullShell();
  const page = await h.openPage(shell, { init: [LISTEN] });
  // The launcher's updater as the page sees it: a check that finds v0.2.8, and a download that
  // goes on 8% with each poll of the page.
  let status = { state: "idle", channel: "preview" };
  let polls = 0;
  await page.route("**/.bridge/call", async (route) => {
    const { op } = JSON.parse(route.request().postData() || "{}");
    const answer = (value) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
    if (op === "UpdateCheck") {
      await h.pause(300);
      status = { state: "available", version: "v0.2.8", channel: "preview" };
      return answer(null);
    }
    if (op === "UpdateDownload") {
      status = { state: "downloading", version: "v0.2.8", downloaded: 0, total: 100, channel: "preview" };
      await h.until(() => status.downloaded >= 100, "the download's polls", 60000);
      status = { state: "staged", version: "v0.2.8", channel: "preview", install_available: false };
      return answer(null);
    }
    if (op === "UpdateState") {
      if (status.state === "downloading") status = { ...status, downloaded: Math.min(100, status.downloaded + 8) };
      polls += 1;
      return answer(status);
    }
    return route.continue();
  });
  try {
    await page.locator("#tab-system").click();
    assert.equal(await page.locator("[role=status], [role=alert], [role=log], [aria-live]").count(), 1, "one live region");
    await page.evaluate(() => (window.__said = []));
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.locator(".update-line", { hasText: "Update available: v0.2.8" }).waitFor();
    await h.until(async () => (await page.evaluate(() => window.__said)).length >= 2, "the check's outcome said");
    await h.pause(300);
    assert.deepEqual(await page.evaluate(() => window.__said), ["Checking for updates…", "Update available: v0.2.8"]);

    await page.evaluate(() => (window.__said = []));
    await page.getByRole("button", { name: "Download update" }).click();
    await page.locator(".update-line", { hasText: "Ready to install" }).waitFor({ timeout: 60000 });
    await h.pause(300);
    const said = await page.evaluate(() => window.__said);
    assert.ok(polls >= 13, `the page polled the download (${polls} polls)`);
    assert.match(said[0], /^Downloading the update…/);
    assert.equal(said.at(-1), "Ready to install: v0.2.8");
    const progress = said.filter((text) => /^Downloading \d+%$/.test(text));
    assert.ok(progress.length >= 1 && progress.length <= 5, `progress said a few times: ${JSON.stringify(said)}`);
    assert.equal(new Set(said).size, said.length, `nothing said twice: ${JSON.stringify(said)}`);
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("at 200% zoom of an 800x600 screen (400 CSS pixels) the page reflows: every control in the window, none covered", async () => {
  const folder = fs.mkdtempSync(path.join(h.settings.artefacts, "..", "zoom-track-"));
  const music = h.musicTrack(folder);
  const { shell } = await h.fullShell({ music });
  const page = await h.openPage(shell, { width: 400, height: 300 });
  try {
    await page.locator("#music-control").waitFor();
    for (const tab of ["home", "graphics", "game", "system"]) {
      await page.locator(`#tab-${tab}`).click();
      const problems = await page.evaluate(() => {
        const found = [];
        if (document.documentElement.scrollWidth > innerWidth) found.push(`the page is ${document.documentElement.scrollWidth} px wide`);
        for (const control of document.querySelectorAll("#app button, #app a[href], #app input, #app select, #app summary")) {
          const box = control.getBoundingClientRect();
          if (!box.width || control.closest(".visually-hidden")) continue;
          if (box.left < -0.5 || box.right > innerWidth + 0.5) found.push(`${control.id || control.textContent.trim()} is outside the window`);
          // Scrolled into view, the control's middle is its own.
          control.scrollIntoView({ block: "center" });
          const b = control.getBoundingClientRect();
          const at = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
          const input = control.matches("input[role=switch]") ? control.nextElementSibling : control;
          if (at && !control.contains(at) && !(input && input.contains(at)) && !(control.labels && [...control.labels].some((l) => l.contains(at)))) {
            found.push(`${control.id || control.textContent.trim()} is covered by ${at.id || at.className || at.localName}`);
          }
        }
        return found;
      });
      assert.deepEqual(problems, [], tab);
      await h.screenshot(page, `zoom-400-${tab}`);
    }
  } finally {
    await h.closePage(page);
    await shell.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
