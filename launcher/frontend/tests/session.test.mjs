// Sessions on the page: starting, streaming output, results, stopping, closing, a lost worker.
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
const methods = (inst) => inst.requests().map((r) => r.method);

test("Prepare game streams its lines into Session output and ends with Preparation completed.", async () => {
  const { inst, shell } = await h.fullShell();
  const page = await h.openPage(shell);
  try {
    await page.locator("#tab-system").click();
    await page.locator("#session-output-box summary").click();
    assert.equal(await page.locator("#session-output").innerText(), "No session output yet.");
    await page.getByRole("button", { name: "Prepare game" }).click();
    await feedback(page).filter({ hasText: "Preparation completed." }).waitFor();
    const output = await page.locator("#session-output").innerText();
    for (let i = 1; i <= 5; i += 1) assert.ok(output.includes(`Warming shader cache: pipeline ${i} of 5`), output);
    assert.equal(await page.locator("details#session-output-box").getAttribute("open"), "", "the panel stays open");
    assert.deepEqual(inst.requests().find((r) => r.method === "session.start").params, { mode: "prepare" });
    assert.match(await page.locator(".facts.paths").innerText(), /session-.*\.log/, "the session log is named");
    assert.equal(await page.locator(".status-word").innerText(), "Idle");
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("session results, the kept output and a lost worker", async () => {
  const { shell } = await h.fullShell();
  const page = await h.openPage(shell, { init: [h.EVENT_INJECTION] });
  const done = async (data) => {
    await page.evaluate((d) => window.__inject("worker", { event: "done", data: d }), data);
    const line = feedback(page);
    return [await line.innerText(), await line.evaluate((e) => e.classList.contains("is-error"))];
  };
  try {
    await page.locator("#tab-system").click();
    // The output first: every "done" below reloads the state, whose (empty) output replaces the
    // page's whenever its answer comes.
    await page.locator("#session-output-box summary").click();
    // The page keeps the output's last 64 KiB characters.
    await page.evaluate(() => {
      for (let i = 0; i < 120; i += 1) window.__inject("worker", { event: "line", data: `line ${i} ${"x".repeat(1000)}\n` });
    });
    const output = await page.locator("#session-output").textContent();
    assert.equal(output.length, 65536);
    assert.ok(output.endsWith(`line 119 ${"x".repeat(1000)}\n`) && output.includes("\nline 56 ") && !output.includes("line 55 "));

    const cases = [
      [[130, "play", false], ["Session stopped.", false]],
      [[0, "verify", false], ["Verification completed.", false]],
      [[0, "prepare", false], ["Preparation completed.", false]],
      [[0, "play", false], ["Session ended.", false]],
      [[0, "play", true], ["Session stopped.", false]],
      [[3, "play", false], ["Session failed (exit 3). Log: Open player data to inspect the session logs.", true]],
      [["3", "play", false], ["The backend ended without a valid exit status.", true]],
      [{ code: 0 }, ["The backend ended without a valid exit status.", true]],
    ];
    for (const [data, expected] of cases) assert.deepEqual(await done(data), expected, JSON.stringify(data));

    await page.evaluate(() => window.__inject("worker", { event: "disconnected", data: null }));
    await page.locator(".status-word", { hasText: "Connection lost" }).waitFor();
    assert.match(await feedback(page).innerText(), /^Worker connection lost\. A game may still be running/);
    assert.equal(await page.locator("#launch-play").isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Prepare game" }).isDisabled(), true);
    assert.equal(await page.locator("#setting-ui_language").isDisabled(), true);
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("Play with a chosen backup asks first; Stop ends the session", async () => {
  const { inst, shell } = await h.fullShell();
  fs.mkdirSync(path.join(inst.state, "backups", "20260101-120000"), { recursive: true });
  // Saves to back up: a backup of none is refused.
  fs.mkdirSync(path.join(inst.state, "savedata", "1"), { recursive: true });
  const page = await h.openPage(shell);
  try {
    await page.locator("#tab-game").click();
    // A new backup is offered at once.
    await page.getByRole("button", { name: "Back up saves now" }).click();
    await feedback(page).filter({ hasText: /^Completed: / }).waitFor();
    assert.equal(await page.locator("#backup-choice option").count(), 3, "the new backup is listed with the older one");
    await page.getByRole("button", { name: "Restore selected backup" }).click();
    await page.locator(".feedback.is-error", { hasText: "Choose a save backup first." }).waitFor();
    await page.locator("#backup-choice").selectOption("20260101-120000");
    await page.locator(".launch-context", { hasText: "Selected backup will be restored after confirmation." }).waitFor();
    await page.locator(".backup-choice .note", { hasText: "Play will ask to restore the selected backup first." }).waitFor();

    await page.locator("#launch-play").click();
    const dialog = page.getByRole("dialog", { name: "Restore save backup?" });
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /20260101-120000\. Current saves will be backed up before restoring/);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "hidden" });
    assert.ok(!methods(inst).includes("session.start"), "no is no");

    await page.locator("#launch-play").click();
    await dialog.getByRole("button", { name: "Restore and play" }).click();
    await page.locator(".status-word", { hasText: "Running" }).waitFor();
    // Once the session runs, the feedback says so, and no longer that it starts.
    await feedback(page).filter({ hasText: "Session running. Settings are locked." }).waitFor();
    assert.deepEqual(inst.requests().find((r) => r.method === "session.start").params,
      { mode: "play", backup: "20260101-120000", confirmed: true });
    // The choice is used once: it is let go when the worker answers the start, which on a busy
    // machine can come after the state that shows the session running.
    await page.waitForFunction(() => document.querySelector("#backup-choice")?.value === "");
    assert.equal(await page.locator("#setting-game_language").isDisabled(), true, "settings are locked");

    await page.locator("#launch-play", { hasText: "Stop" }).click();
    await feedback(page).filter({ hasText: "Session stopped." }).waitFor();
    assert.ok(methods(inst).includes("session.stop"));
    assert.equal(await page.locator(".status-word").innerText(), "Idle");
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("closing during a session asks through the dialog and stops the session", async () => {
  const { inst, shell } = await h.fullShell();
  const page = await h.openPage(shell);
  const close = () => fetch(new URL(".bridge/close", shell.url), { method: "POST" }).then((r) => r.json());
  try {
    await page.locator("#home-play").click();
    await page.locator(".status-pill", { hasText: "Running" }).waitFor();
    assert.deepEqual(await close(), { closed: false });
    const dialog = page.getByRole("dialog", { name: "Stop and close?" });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.closest("dialog") !== null), true, "the dialog takes focus");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    assert.ok(!methods(inst).includes("session.stop"), "Escape answers no");
    assert.equal(await page.evaluate(() => document.activeElement.id), "home-play", "focus comes back");

    // The session ends while the question is open (stopped from elsewhere): the question goes,
    // and the window stays until it is closed again.
    assert.deepEqual(await close(), { closed: false });
    await dialog.waitFor();
    await page.evaluate(() => window.vardenne.App.Call("session.stop", {}));
    await dialog.waitFor({ state: "hidden" });
    await page.locator(".status-pill", { hasText: "Game files found" }).waitFor();
    assert.equal(await Promise.race([shell.exited.then(() => "ended"), h.pause(300).then(() => "open")]), "open");

    await page.locator("#home-play").click();
    await page.locator(".status-pill", { hasText: "Running" }).waitFor();
    assert.deepEqual(await close(), { closed: false });
    await dialog.getByRole("button", { name: "Stop and close" }).click();
    const ended = await Promise.race([shell.exited, h.pause(15000).then(() => null)]);
    assert.ok(ended, "the launcher closes once the session has ended");
    assert.ok(methods(inst).includes("session.stop"));
  } finally {
    await h.closePage(page).catch(() => {});
    await shell.stop();
  }
});

test("the session output stays at its end when the session ends", async () => {
  const inst = h.installation();
  const fixture = h.fullFixture({ gameDir: h.gameFolder(inst.base) });
  fixture.session.command = [h.settings.python, "-c", "for i in range(150): print(f'pipeline {i}', flush=True)"];
  fs.writeFileSync(path.join(inst.state, "worker-fixture.json"), JSON.stringify(fixture));
  const shell = await h.startShell(inst);
  const page = await h.openPage(shell);
  try {
    await page.locator("#tab-system").click();
    await page.locator("#session-output-box summary").click();
    const reads = () => methods(inst).filter((m) => m === "state.get").length;
    const earlier = reads();
    await page.getByRole("button", { name: "Prepare game" }).click();
    // Every redraw from the end on (the end's own, and the one of the state read after it) keeps
    // the output at its end.
    const box = page.locator("#session-output");
    const atEnd = () => box.evaluate((e) => e.scrollTop + e.clientHeight >= e.scrollHeight - 4);
    await feedback(page).filter({ hasText: "Preparation completed." }).waitFor();
    assert.ok(await atEnd(), "the output shows its end when the session ends");
    await h.until(() => reads() >= earlier + 2, "the state read after the end");
    assert.match(await box.innerText(), /pipeline 149\s*$/);
    assert.ok(await box.evaluate((e) => e.scrollHeight > e.clientHeight), "the output scrolls");
    assert.ok(await atEnd(), "the output shows its end after the state is read again");
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

// Where the window ends inside the viewport: the advice must not be pushed out of it.
const inView = (locator) =>
  locator.evaluate((e) => {
    const r = e.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;
  });

test("a failing worker: one line of what happened, the advice, and its output behind Details", async () => {
  {
    // A worker that fills its error output and exits at the first request.
    const inst = h.installation();
    const shell = await h.startShell(inst, { VARDENNE_WORKER_MISBEHAVE: "stderr=32768,exit=3" });
    const page = await h.openPage(shell, { ready: false });
    try {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      const setup = page.locator(".screen-setup");
      await setup.waitFor();
      assert.equal(await setup.locator("[role=alert]").innerText(), "The worker ended (exit status 3).");
      assert.ok(await inView(setup.locator("p", { hasText: "Repair the portable installation" })), "the advice is in view");
      const text = setup.locator(".failure-text");
      assert.equal(await text.isVisible(), false, "the output waits behind Details");
      await setup.getByText("Details", { exact: true }).click();
      const lines = (await text.innerText()).split("\n");
      assert.equal(lines.length, 20);
      assert.equal(lines.at(-1), "end of chatter");
      assert.ok(await text.evaluate((e) => e.scrollHeight > e.clientHeight), "the output scrolls");
      await h.screenshot(page, "launcher-worker-failed");
      await setup.getByRole("button", { name: "Copy" }).click();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), lines.join("\n"));
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
  }
  {
    // A worker that crashes on a request: the answer to the request and the lost connection both
    // carry its traceback.
    const { shell } = await h.fullShell({}, { VARDENNE_WORKER_MISBEHAVE: "crash=saves.backup" });
    const page = await h.openPage(shell);
    try {
      await page.locator("#tab-game").click();
      const answered = page.waitForResponse((r) => r.url().endsWith("/.bridge/call") && r.request().postData().includes("saves.backup"));
      await page.getByRole("button", { name: "Back up saves now" }).click();
      await answered;
      await page.locator(".status-word", { hasText: "Connection lost" }).waitFor();
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
      const line = page.locator(".launch-feedback");
      assert.match(await line.innerText(), /^Worker connection lost\. A game may still be running/);
      await page.locator(".launchbar").getByText("Details", { exact: true }).click();
      const output = await page.locator(".launchbar .failure-text").innerText();
      assert.match(output, /Traceback \(most recent call last\)/);
      assert.match(output, /RuntimeError: the stand-in crashes on saves\.backup, as asked$/);
      await h.screenshot(page, "launcher-worker-lost");
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
  }
});
