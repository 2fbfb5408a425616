// The update control's refusals and detours on the page: refusals in their order, a cancelled
// download, the page under the download's polls, the focus as the panel's buttons come and go, a
// cancel that comes after the download was staged, installing while a game runs, the
// update-attention screen for a pending and for a blocked recovery, and closing the launcher
// during a download.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import * as h from "./harness.mjs";
import { updatesButton, updatesLine, useReleases } from "./releases.mjs";

const releases = useReleases();
const line = updatesLine;
const button = updatesButton;
const statusWord = (page, word) => page.locator(".status-word").filter({ hasText: word }).waitFor();
const bridge = (page, op) => page.evaluate((name) => window.vardenne.App[name]().then((v) => v, (e) => ({ rejected: e })), op);
const journal = (inst) => path.join(inst.root, ".vardenne-update", "journal.json");
const newest = [{ tag: "v0.2.8", published: "2024-06-02T08:00:00Z", variant: "release_2" }];

async function check(page) {
  await button(page, "Check for updates").click();
  await line(page).filter({ hasText: "Update available: v0.2.8" }).waitFor();
}

// Checks, downloads and waits until the update is staged.
async function checkAndDownload(page) {
  await check(page);
  await button(page, "Download update").click();
  await line(page).filter({ hasText: "Ready to install: v0.2.8" }).waitFor({ timeout: 20000 });
}

// Holds the page's download call until the page has had two answers to its polls after it, so
// that the launcher reports the state from before the download while the page shows it started
// (the launcher answers each call on its own: its answers may come in any order).
async function holdDownloadCall(page) {
  let polls = 0;
  await page.route("**/.bridge/call", async (route) => {
    const { op } = JSON.parse(route.request().postData() || "{}");
    if (op === "UpdateState") {
      await route.fulfill({ response: await route.fetch() });
      polls += 1;
      return;
    }
    if (op === "UpdateDownload") {
      // A page that stops polling fails below, when the download never shows.
      const from = polls;
      await h.until(() => polls >= from + 2, "two polls after the download call").catch(() => {});
    }
    await route.continue();
  });
}

// The update state the launcher reports, asked as the page would but outside it.
async function status(shell) {
  const answer = await fetch(new URL(".bridge/call", shell.url), {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ op: "UpdateState", args: [] }),
  });
  return (await answer.json()).value.state;
}

// An installation of release 1 on the full fixture, release 2 published with its archive (about
// 3.5 kB) stopping after 1200 bytes, the launcher, and a page on it (`options` for openPage).
async function heldRelease(options) {
  const inst = h.installation({ release: "release_1" });
  fs.writeFileSync(path.join(inst.state, "worker-fixture.json"), JSON.stringify(h.fullFixture({ gameDir: h.gameFolder(inst.base) })));
  releases.server.publish([{ ...newest[0], hold: 1200 }]);
  const shell = await h.startShell(inst, releases.server.environment);
  return { inst, shell, page: await h.openPage(shell, options) };
}

// The held download has reached the page part-way.
const downloadingPartWay = (page) => line(page).filter({ hasText: /^Downloading [1-9]\d*%$/ }).waitFor();

test("refusals in order, a cancelled download, and installing while a game runs", async () => {
  // The download is cancelled part-way.
  const { inst, shell, page } = await heldRelease();
  const polls = h.answersTo(page, (asked) => asked.op === "UpdateState");
  try {
    await page.locator("#tab-system").click();
    assert.match(await page.locator("#updates").innerText(), /Channel: Preview — every published Quill preview/);

    // A running session comes before a missing check; then the missing check.
    await page.locator("#launch-play").click();
    await statusWord(page, "Running");
    assert.equal((await bridge(page, "UpdateDownload")).error, "stop the running session before downloading an update");
    await page.locator("#launch-play").click();
    await statusWord(page, "Idle");
    assert.equal((await bridge(page, "UpdateDownload")).error, "check for an update before downloading it");

    await check(page);
    // The page shows the download from the click on, and offers cancelling it once the launcher
    // reports it: the polls answered before that do not take it back.
    await holdDownloadCall(page);
    await button(page, "Download update").click();
    assert.equal(await button(page, "Cancel download").isDisabled(), true, "not cancellable before the launcher has it");
    await downloadingPartWay(page);
    await page.unrouteAll({ behavior: "wait" }); // the polls under way are answered first
    // A press as long as a person's, held while the page polls: the cancel reaches the launcher.
    await h.pressAcross(page, button(page, "Cancel download"), polls);
    await page.locator(".launch-feedback").filter({ hasText: "Download cancelled." }).waitFor();
    // Cancelled, not failed: the release is offered again, and no error is shown.
    await line(page).filter({ hasText: "Update available: v0.2.8" }).waitFor();
    assert.equal(await page.locator("#updates [role=alert]").count(), 0);
    assert.equal(await button(page, "Download update").isDisabled(), false);
    assert.deepEqual(fs.readdirSync(path.join(inst.state, "updates")), [], "no archive is left");
    await h.screenshot(page, "update-cancelled");

    releases.server.publish(newest);
    await checkAndDownload(page);

    // A game starts: the page no longer offers installing, and the launcher refuses it before
    // preparing anything, so that the game can still be stopped from here.
    await page.locator("#launch-play").click();
    await statusWord(page, "Running");
    await page.locator("#updates .notice").filter({ hasText: "Stop the running session before installing an update." }).waitFor();
    assert.equal(await button(page, "Install and restart").count(), 0);
    await h.screenshot(page, "update-staged-session");
    assert.deepEqual(await bridge(page, "UpdateInstall"), { rejected: "stop the running session before installing an update" });
    assert.equal(fs.existsSync(journal(inst)), false, "nothing was prepared");
    assert.equal(inst.requests().some((r) => r.method === "updates.preflight"), false);
    await page.locator("#launch-play").click();
    await page.locator(".launch-feedback").filter({ hasText: "Session stopped." }).waitFor();
    await button(page, "Install and restart").waitFor();
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

// The page polls a download twice a second. A poll whose answer changes nothing changes no
// element; a press held across polls acts, and a half-typed field, the focus and the scroll
// position stay.
test("a download's polls change only what changed: a press held across them acts", async () => {
  const { shell, page } = await heldRelease({ height: 560 });
  const polls = h.answersTo(page, (asked) => asked.op === "UpdateState");
  try {
    await page.locator("#tab-system").click();
    await check(page);
    await button(page, "Download update").click();
    await downloadingPartWay(page);

    // Half a name typed, the caret inside it, and the page scrolled.
    const name = page.locator("#setting-player_name");
    await name.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" half");
    await page.keyboard.press("ArrowLeft");
    const content = page.locator("#content");
    const scrolled = await content.evaluate((e) => {
      e.scrollTop = 40;
      return e.scrollTop;
    });
    assert.ok(scrolled > 0, "the system page scrolls at this height");

    await h.settled(polls, "the download's polls");
    const watch = await h.watchElements(page);
    const from = polls.length;
    await h.until(() => polls.length >= from + 2, "two more polls");
    await watch.quietSince(polls, from);
    assert.equal(await page.evaluate(() => document.activeElement.id), "setting-player_name");
    assert.equal(await name.inputValue(), "Player half");
    assert.deepEqual(await name.evaluate((e) => [e.selectionStart, e.selectionEnd]), [10, 10]);
    assert.equal(await content.evaluate((e) => e.scrollTop), scrolled);

    // A tab, and the home screen's way back to the panel, pressed across polls.
    await h.pressAcross(page, page.locator("#tab-home"), polls);
    await page.locator(".update-banner").filter({ hasText: /Downloading \d+%/ }).waitFor();
    await h.pressAcross(page, page.locator("#open-updates"), polls);
    await page.locator("#page-title").filter({ hasText: "System" }).waitFor();
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

// The panel's buttons come and go as the update goes on: a press by keyboard leaves the focus on
// the pressed button while it stays (marked unavailable while it waits), else on the button that
// takes its place, never on the page's body nor on View releases (the next Enter would open it).
test("keys on the updates panel: the focus stays on a control as its buttons come and go", async () => {
  const { shell, page } = await heldRelease();
  const pressKey = async (name) => {
    await button(page, name).focus();
    await page.keyboard.press("Enter");
  };
  const focusOnControl = async (what, control) => assert.equal(await h.focusedControl(page), control, what);
  try {
    await page.locator("#tab-system").click();
    await pressKey("Check for updates");
    await line(page).filter({ hasText: "Update available: v0.2.8" }).waitFor();
    await focusOnControl("Check for updates", "Check for updates");
    await pressKey("Download update");
    await downloadingPartWay(page);
    await focusOnControl("Download update", "Cancel download");
    await button(page, "Cancel download").and(page.locator(":enabled")).waitFor();
    await pressKey("Cancel download");
    await line(page).filter({ hasText: "Update available: v0.2.8" }).waitFor();
    await focusOnControl("Cancel download", "Download update");

    // The download is staged while Cancel has the focus.
    await pressKey("Download update");
    await downloadingPartWay(page);
    await button(page, "Cancel download").and(page.locator(":enabled")).waitFor();
    await button(page, "Cancel download").focus();
    releases.server.release();
    await line(page).filter({ hasText: "Ready to install: v0.2.8" }).waitFor({ timeout: 20000 });
    assert.notEqual(await h.focusedControl(page), "body", "a staged download");
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

// A download can be staged before the cancel asked for reaches the launcher: the page does not
// say that it was cancelled, whether the launcher reports it staged at the cancel's answer or
// only later (still downloading at first).
test("a cancel that comes after the download was staged is not said to have cancelled it", async () => {
  for (const laterReport of [false, true]) {
    const { shell, page } = await heldRelease();
    try {
      await page.locator("#tab-system").click();
      await check(page);
      await button(page, "Download update").click();
      await downloadingPartWay(page);
      let cancelled = false;
      let reported = false;
      await page.route("**/.bridge/call", async (route) => {
        const { op } = JSON.parse(route.request().postData() || "{}");
        if (op === "UpdateCancel") {
          // The rest of the archive comes, and the launcher stages it, before the cancel.
          releases.server.release();
          await h.until(async () => (await status(shell)) === "staged", "the download staged", 20000);
          const response = await route.fetch();
          cancelled = true;
          return route.fulfill({ response });
        }
        if (op === "UpdateState" && cancelled && laterReport && !reported) {
          // The first status after the cancel as one read while the launcher was still staging.
          reported = true;
          const response = await route.fetch();
          const reply = await response.json();
          reply.value = { ...reply.value, state: "downloading", downloaded: 1200, total: 3500 };
          return route.fulfill({ response, json: reply });
        }
        return route.continue();
      });
      await button(page, "Cancel download").click();
      await h.until(() => cancelled, "the cancel answered");
      await line(page).filter({ hasText: "Ready to install: v0.2.8" }).waitFor();
      const said = page.locator(".launch-feedback");
      await said.filter({ hasText: "The download had finished before it could be cancelled." }).waitFor();
      assert.equal(await page.locator(".launch-feedback", { hasText: "Download cancelled." }).count(), 0, `reported later: ${laterReport}`);
      await button(page, "Install and restart").waitFor();
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
  }
});

test("the update-attention screen for a pending and for a blocked recovery, and restoring", async () => {
  // An installation of release 1 with release 2 staged.
  const inst = h.installation({ release: "release_1" });
  releases.server.publish(newest);
  {
    const shell = await h.startShell(inst, releases.server.environment);
    const page = await h.openPage(shell);
    try {
      await page.locator("#tab-system").click();
      await checkAndDownload(page);
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
  }
  // The stage goes when a launcher starts again: a copy of it is prepared.
  const [name] = fs.readdirSync(path.join(inst.state, "updates")).filter((n) => !n.endsWith(".lock"));
  const stage = path.join(inst.base, "staged");
  fs.cpSync(path.join(inst.state, "updates", name), stage, { recursive: true });
  // The update is prepared while the launcher runs, as a launcher closing for its helper leaves it.
  let shell = await h.startShell(inst, releases.server.environment);
  let page = await h.openPage(shell);
  try {
    const identity = JSON.stringify(h.packageFixture("release_2").identity);
    execFileSync(process.env.VARDENNE_TRANSACTION_DRIVER, ["prepare", inst.root, stage, identity, inst.state]);
    await page.reload();
    await page.locator(".screen-attention").waitFor();
    assert.equal(await page.locator(".screen-attention h1").innerText(), "Update needs your attention");
    assert.equal(await page.locator(".screen-attention .setup-error").innerText(), "An update is waiting to be recovered. Restart the launcher.");
    assert.equal(await line(page).innerText(), "Restoring the previous version");
    for (const name of ["Check for updates", "Restore previous version"]) assert.equal(await button(page, name).isDisabled(), false, name);
    await h.screenshot(page, "update-attention-pending");
    await h.closePage(page);
    await shell.stop();

    // A recovery that failed before is not tried again on its own: the player decides.
    fs.writeFileSync(path.join(inst.root, ".vardenne-update", "last-result.json"), JSON.stringify({
      action: "recover", phase: "prepared", state_directory: inst.state, recovered: false, relaunched: false,
      recovery_failed: true, message: "the game was still running", when: "2024-06-03T10:00:00Z",
    }));
    shell = await h.startShell(inst, releases.server.environment);
    page = await h.openPage(shell, { ready: false });
    await page.locator(".screen-attention").waitFor();
    assert.equal(await line(page).innerText(), "An interrupted update needs your decision");
    assert.match(await page.locator(".screen-attention .setup-error").innerText(),
      /^The previous update could not be completed\. Restore the previous version to continue\. Logs: .*last-result\.json$/);
    await h.screenshot(page, "update-attention-blocked");

    await button(page, "Restore previous version").click();
    await page.locator("#confirm-yes").click();
    const ended = await Promise.race([shell.exited, h.pause(20000).then(() => null)]);
    assert.ok(ended, `the launcher did not close for the helper:\n${shell.output()}`);
    await h.until(() => inst.launches().length >= 1, "the helper to start the launcher again", 30000);
    assert.equal(inst.launches()[0], `release 1 in ${inst.root}: Vardenne.exe --state-dir ${inst.state}`);
    const result = JSON.parse(fs.readFileSync(path.join(inst.root, ".vardenne-update", "last-result.json"), "utf-8"));
    assert.equal(result.action, "recover");
    assert.equal(result.phase, "rolled_back");
    assert.equal(result.recovered, true);
    assert.equal(result.recovery_failed, false);
    assert.equal(JSON.parse(fs.readFileSync(journal(inst), "utf-8")).phase, "rolled_back", "the journal is finished");
  } finally {
    await h.closePage(page).catch(() => {});
    await shell.stop();
  }
});

test("closing the launcher during a download cancels the download, and the launcher ends", async () => {
  const inst = h.installation({ release: "release_1" });
  releases.server.publish([{ ...newest[0], hold: 1200 }]);
  const shell = await h.startShell(inst, releases.server.environment);
  const page = await h.openPage(shell);
  try {
    await page.locator("#tab-system").click();
    await check(page);
    await button(page, "Download update").click();
    await downloadingPartWay(page);
    const closed = await fetch(new URL(".bridge/close", shell.url), { method: "POST" });
    assert.deepEqual(await closed.json(), { closed: true });
    const ended = await Promise.race([shell.exited, h.pause(10000).then(() => null)]);
    assert.ok(ended, `the launcher stayed behind its closed window:\n${shell.output()}`);
    assert.equal(ended.code, 0, shell.output());
    assert.deepEqual(fs.readdirSync(path.join(inst.state, "updates")), [], "no archive is left");
  } finally {
    await h.closePage(page).catch(() => {});
    await shell.stop();
  }
});

// The check for updates at start follows the launcher's first state; its outcome, sent before the
// page has taken that state, is not lost. The state's reply is held on its way to the page until
// the launcher has checked.
test("the outcome of the check at start reaches a page that is still loading", async () => {
  const inst = h.installation({ release: "release_1" });
  const fixture = h.fullFixture({ gameDir: h.gameFolder(inst.base), settings: { automatic_updates: true } });
  fs.writeFileSync(path.join(inst.state, "worker-fixture.json"), JSON.stringify(fixture));
  releases.server.publish(newest);
  const shell = await h.startShell(inst, releases.server.environment);
  const page = await h.openPage(shell, { ready: false });
  try {
    await page.route("**/.bridge/call", async (route) => {
      const request = JSON.parse(route.request().postData() || "{}");
      if (request.op === "Call" && request.args[0] === "state.get") {
        const response = await route.fetch();
        await h.until(async () => (await status(shell)) === "available", "the check at start");
        await h.pause(300); // its event is on its way to the page
        await route.fulfill({ response });
        return;
      }
      await route.continue();
    });
    await page.reload();
    await page.locator(".screen-main").waitFor();
    await page.locator(".update-banner").filter({ hasText: "Update available: v0.2.8" }).waitFor();
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

// The launcher of a build without the release signing key reports its updates as turned off (the
// test build has a key: its answers are changed on the way, as such a launcher gives them; that
// such a launcher makes no check at start is the App's tests' matter).
test("a build that does not check for updates says so once and offers no check", async () => {
  const { shell } = await h.fullShell();
  const page = await h.openPage(shell, { ready: false });
  try {
    await page.route("**/.bridge/call", async (route) => {
      const { op } = JSON.parse(route.request().postData() || "{}");
      const response = await route.fetch();
      const reply = await response.json();
      if (op.startsWith("Update") && reply.ok) reply.value = { ...reply.value, state: "idle", error: "", configured: false };
      await route.fulfill({ response, json: reply });
    });
    await page.reload();
    await page.locator(".screen-main").waitFor();
    assert.equal(await page.locator(".update-banner").count(), 0, "no banner on home");
    assert.equal(await page.locator(".feedback.is-error").count(), 0);
    await page.locator("#tab-system").click();
    assert.equal(await line(page).innerText(), "Updates are turned off in this build");
    assert.equal(await button(page, "Check for updates").isDisabled(), true);
    assert.doesNotMatch(await page.locator("#updates").innerText(), /Channel:|Update failed/);
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});
