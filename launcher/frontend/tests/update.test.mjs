// A whole update from the page: an installation of release 1 finds release 2 on the release
// server, downloads it (the progress polled), stages it and installs it through the update
// helper, which applies it and starts the launcher again; the next start finds the installation
// current and rolls the update back.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import * as h from "./harness.mjs";
import { updatesButton, updatesLine, useReleases } from "./releases.mjs";

const releases = useReleases();
const line = updatesLine;
const button = updatesButton;
const lastResult = (inst) => JSON.parse(fs.readFileSync(path.join(inst.root, ".vardenne-update", "last-result.json"), "utf-8"));
const installedRevision = (inst) =>
  JSON.parse(fs.readFileSync(path.join(inst.root, "package-manifest.json"), "utf-8")).source_revision;

function writeFixture(inst, automatic) {
  const fixture = h.fullFixture({ gameDir: h.gameFolder(inst.base) });
  fixture.settings.update_channel = "stable";
  fixture.settings.automatic_updates = automatic;
  fs.writeFileSync(path.join(inst.state, "worker-fixture.json"), JSON.stringify(fixture));
}

// Answers the confirmation dialog and waits for the launcher to close for the helper, then for
// the helper to start the installation's launcher again.
async function confirmAndRestart(page, shell, inst, relaunches) {
  await page.locator("#confirm-yes").click();
  const ended = await Promise.race([shell.exited, h.pause(20000).then(() => null)]);
  assert.ok(ended, `the launcher did not close for the update:\n${shell.output()}`);
  assert.equal(ended.code, 0, shell.output());
  await h.until(() => inst.launches().length >= relaunches, "the helper to start the launcher again", 30000);
}

test("check, download, install and restart; the next start is up to date and rolls back", async () => {
  const inst = h.installation({ release: "release_1" });
  writeFixture(inst, false);
  const release2 = h.packageFixture("release_2").identity;
  // Of the archive (about 3.5 kB), the server sends 1200 bytes and holds the rest until the test
  // has seen the partial download.
  releases.server.publish([
    { tag: "v0.2.8", published: "2024-06-02T08:00:00Z", variant: "release_2", hold: 1200 },
    { tag: "v0.2.7", published: "2024-05-20T08:00:00Z", variant: "release_1" },
  ]);
  let shell = await h.startShell(inst, releases.server.environment);
  let page = await h.openPage(shell);
  try {
    await page.locator("#tab-system").click();
    assert.equal(await line(page).innerText(), "No update checked yet");
    assert.match(await page.locator("#updates").innerText(), /Channel: Stable — released builds only · Checked only when you ask/);
    await h.screenshot(page, "update-idle");

    await button(page, "Check for updates").click();
    await line(page).filter({ hasText: "Update available: v0.2.8" }).waitFor();
    await h.screenshot(page, "update-available");
    // The home screen's banner leads to the panel.
    await page.locator("#brand").click();
    await page.locator(".update-banner").filter({ hasText: "Update available: v0.2.8" }).waitFor();
    await page.locator("#open-updates").click();

    await button(page, "Download update").click();
    // The page polls the download: a share between the first piece and the whole.
    const shown = await h.until(async () => {
      const text = await line(page).innerText();
      const m = /^Downloading (\d+)%$/.exec(text);
      return m && Number(m[1]) > 0 && Number(m[1]) < 100 ? text : null;
    }, "a partial download on the page");
    assert.ok(shown);
    assert.match(await page.locator("#updates .progress-line").innerText(), /^\d+\.\d MB \/ 0\.0 MB$/);
    assert.equal(await button(page, "Check for updates").isDisabled(), true);
    await h.screenshot(page, "update-downloading");
    releases.server.release();
    await line(page).filter({ hasText: "Ready to install: v0.2.8" }).waitFor({ timeout: 20000 });
    // The stage, and the lock by which this launcher holds it.
    const stages = fs.readdirSync(path.join(inst.state, "updates")).filter((name) => !name.endsWith(".lock"));
    assert.equal(stages.length, 1, "the archive is gone, the stage stays");
    assert.match(stages[0], /^v0\.2\.8-[0-9a-z]+$/);
    await h.screenshot(page, "update-staged");

    await button(page, "Install and restart").click();
    assert.equal(await page.locator("#confirm-title").innerText(), "Install and restart?");
    await confirmAndRestart(page, shell, inst, 1);
    await h.closePage(page);

    assert.equal(inst.launches()[0], `release 2 in ${inst.root}: Vardenne.exe --state-dir ${inst.state}`);
    const applied = lastResult(inst);
    assert.equal(applied.action, "apply");
    assert.equal(applied.phase, "applied");
    assert.equal(applied.relaunched, true);
    assert.equal(installedRevision(inst), release2.source_revision);
    assert.equal(fs.existsSync(path.join(inst.root, "_internal", "lang", "fr.json")), true);
    assert.equal(fs.existsSync(path.join(inst.root, "QUICKSTART.txt")), false);

    // The launcher as the helper started it, now with the check at start: the installed
    // release is the newest.
    writeFixture(inst, true);
    shell = await h.startShell(inst, releases.server.environment);
    page = await h.openPage(shell);
    await page.locator("#tab-system").click();
    await line(page).filter({ hasText: "Up to date: v0.2.8" }).waitFor({ timeout: 20000 });
    assert.match(await page.locator("#updates").innerText(), /Checked on start/);
    assert.equal(await button(page, "Download update").count(), 0);
    await h.screenshot(page, "update-current");

    await button(page, "Roll back this update").click();
    assert.equal(await page.locator("#confirm-title").innerText(), "Restore the previous version?");
    await confirmAndRestart(page, shell, inst, 2);
    assert.equal(inst.launches()[1], `release 1 in ${inst.root}: Vardenne.exe --state-dir ${inst.state}`);
    const rolledBack = lastResult(inst);
    assert.equal(rolledBack.action, "rollback");
    assert.equal(rolledBack.recovered, true);
    assert.equal(installedRevision(inst), h.packageFixture("release_1").identity.source_revision);
    assert.equal(fs.existsSync(path.join(inst.root, "QUICKSTART.txt")), true);
  } finally {
    await h.closePage(page).catch(() => {});
    await shell.stop();
  }
});
