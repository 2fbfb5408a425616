// The player state as a second user without root may find it: a part that cannot be read is shown
// in its own section while the main screens, the settings and Play stay in reach; the set-up
// screen is left for what keeps the launcher from working, with advice that fits the cause.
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

const alert = (page, section) => page.locator(`${section} .state-error[role=alert]`);

test("an unreadable part of the player state is reported in its own section; Play still runs", async () => {
  const inst = h.installation({ unprivileged: true });
  const game = h.gameFolder(inst.base);
  // The trophies come from the worker's store, not from the fixture.
  const fixture = h.fullFixture({ gameDir: game });
  delete fixture.state.trophies;
  delete fixture.state.trophy_error;
  fs.writeFileSync(path.join(inst.state, "worker-fixture.json"), JSON.stringify(fixture));
  const part = (name) => path.join(inst.state, name);
  fs.mkdirSync(path.join(part("trophies"), "TLID40517"), { recursive: true });
  fs.mkdirSync(part("savedata"));
  fs.writeFileSync(part("settings.json"), JSON.stringify({ display_mode: "borderless" }));
  const shell = await h.startShell(inst);
  const page = await h.openPage(shell);
  const cases = [
    // [part made unreadable, page that shows it, where, its text]
    ["trophies", "achievements", ".achievements", `The trophy records in ${part("trophies")} cannot be read: Permission denied`],
    ["savedata", "game", ".panel", `The save data in ${part("savedata")} cannot be read: Permission denied`],
    ["settings.json", "graphics", ".page", `The settings file ${part("settings.json")} cannot be read: Permission denied. The defaults are shown, and changes cannot be saved until it can be read.`],
  ];
  try {
    for (const [name, tab, section, text] of cases) {
      fs.chmodSync(part(name), 0);
      await page.reload();
      await page.locator(".screen-main").waitFor();
      assert.equal(await page.locator("#home-play").isDisabled(), false, `${name}: Play is in reach`);
      assert.equal(await page.locator(".status-pill").innerText(), "Game files found");
      await page.locator(`#tab-${tab}`).click();
      assert.equal(await alert(page, section).innerText(), text, name);
      assert.equal(await page.locator(".state-error").count(), 1, `${name}: only its own section says so`);
      if (name === "settings.json") {
        assert.equal(await page.locator("#setting-display_mode option:checked").innerText(), "Windowed", "the defaults are shown");
        await page.locator("#tab-home").click();
        assert.equal(await page.locator(".home-note.state-error").innerText(), text, "home says its chips show the defaults");
        await page.locator("#tab-graphics").click();
        await page.locator("#setting-display_mode").selectOption({ label: "Borderless" });
        await page.locator(".feedback.is-error", { hasText: `Permission denied: ${part("settings.json")}` }).waitFor();
      }
      fs.chmodSync(part(name), name.endsWith(".json") ? 0o600 : 0o700);
      await page.locator("#tab-home").click();
    }
    assert.deepEqual(JSON.parse(fs.readFileSync(part("settings.json"), "utf-8")), { display_mode: "borderless" },
      "settings that could not be read are not overwritten");

    // A settings file nested deeper than any the worker writes is damaged like any other.
    const deep = `{"display_mode": ${"[".repeat(1000)}${"]".repeat(1000)}}`;
    fs.writeFileSync(part("settings.json"), deep);
    await page.reload();
    await page.locator(".screen-main").waitFor();
    assert.equal(await page.locator("#home-play").isDisabled(), false, "deep settings: Play is in reach");
    await page.locator("#tab-graphics").click();
    assert.equal(await alert(page, ".page").innerText(), `The settings file ${part("settings.json")} is damaged: it is nested more than 32 levels deep. The defaults are shown, and changes cannot be saved until it can be read.`);
    fs.writeFileSync(part("settings.json"), JSON.stringify({ display_mode: "borderless" }));
    await page.locator("#tab-home").click();

    // Everything unreadable at once: Play runs all the same.
    for (const [name] of cases) fs.chmodSync(part(name), 0);
    await page.reload();
    await page.locator("#home-play").click();
    await page.locator(".status-pill", { hasText: "Running" }).waitFor();
    await page.locator("#home-play", { hasText: "Stop" }).click();
    await page.locator(".feedback", { hasText: "Session stopped." }).waitFor();
  } finally {
    for (const [name] of cases) fs.chmodSync(part(name), name.endsWith(".json") ? 0o600 : 0o700);
    await h.closePage(page);
    await shell.stop();
  }
});

test("the set-up screen's advice fits why the state cannot be had", async () => {
  const cases = [
    // [misbehaviour, advice]
    ["refuse=state.get", "Fix what the message names (a file or folder that your user cannot read, for example), then restart the launcher."],
    ["exit=3", "Repair the portable installation, or restore the previous version from the updates section of a working installation."],
  ];
  for (const [misbehave, advice] of cases) {
    const inst = h.installation();
    const shell = await h.startShell(inst, { VARDENNE_WORKER_MISBEHAVE: misbehave });
    const page = await h.openPage(shell, { ready: false });
    try {
      const setup = page.locator(".screen-setup");
      await setup.waitFor();
      assert.equal(await setup.locator("p:not(.setup-error)").innerText(), advice, misbehave);
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
  }
});
