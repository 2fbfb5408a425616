// The launcher's page in headless Chromium, on the test shell with the real App and the stand-in
// worker.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import * as h from "./harness.mjs";

before(h.launchBrowser);
after(async () => {
  await h.closeBrowser();
  h.cleanUp();
});

const started = h.fullShell;
const feedback = (page) => page.locator(".feedback").first();
const sets = (inst) => inst.requests().filter((r) => r.method === "settings.set");

describe("home and setting rows", () => {
  test("the game folder picked with Browse is saved; home then says Game files found", async () => {
    const inst = h.installation();
    const game = h.gameFolder(inst.base);
    fs.writeFileSync(path.join(inst.state, "worker-fixture.json"), JSON.stringify(h.fullFixture()));
    const shell = await h.startShell(inst, { VARDENNE_LAUNCHER_TEST_CHOICE: game });
    const page = await h.openPage(shell);
    try {
      await assert.doesNotReject(page.locator(".status-pill", { hasText: "Setup required" }).waitFor());
      await page.getByRole("button", { name: "Choose your extracted game folder" }).click();
      await page.locator("#page-title", { hasText: "Game" }).waitFor();
      await page.locator('[data-browse="directory"]').click();
      await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor();
      assert.equal(await page.locator("#setting-game_dir").inputValue(), game);
      assert.match(shell.output(), /dialog: /);
      await page.locator("#tab-home").click();
      await page.locator(".status-pill", { hasText: "Game files found" }).waitFor();
      const chips = await page.locator(".chip").evaluateAll((all) =>
        all.map((c) => [...c.children].map((part) => part.textContent).join(": ")));
      assert.deepEqual(chips, [
        "Display: Windowed",
        "Upscaling: FSR 1",
        "Game frame rate: 60 FPS",
        "Bars: On", // a ratio keeps the picture's shape, with bars beside it
        "Game language: English", // "follow": the interface language
        `Game installation TLID40517 v01.02: ${game}`,
      ]);
      await page.getByRole("button", { name: "Configure graphics" }).click();
      await page.locator("#page-title", { hasText: "Graphics" }).waitFor();
      await page.locator("#setting-aspect_ratio").selectOption({ label: "Fill the window" });
      await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor();
      await page.locator("#tab-home").click();
      assert.equal(await page.locator(".chip", { hasText: "Bars" }).locator(".chip-value").innerText(), "Off", "filling the window leaves no bars");
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
  });

  test("a valid change is saved at once and kept after a restart", async () => {
    const { inst, shell } = await started();
    let page = await h.openPage(shell);
    await page.locator("#tab-graphics").click();
    await page.locator("#setting-display_mode").selectOption({ label: "Borderless" });
    await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor();
    await h.closePage(page);
    await shell.stop();

    const again = await h.startShell(inst);
    page = await h.openPage(again);
    try {
      await page.locator("#tab-graphics").click();
      assert.equal(await page.locator("#setting-display_mode option:checked").innerText(), "Borderless");
      assert.deepEqual(sets(inst).map((r) => r.params), [{ values: { display_mode: "borderless" } }]);
      // An unavailable choice is offered disabled, marked; an unavailable field is not shown.
      const fullscreen = page.locator("#setting-display_mode option", { hasText: "Exclusive fullscreen" });
      assert.equal(await fullscreen.count(), 0, "an unavailable choice that is not chosen is not listed");
      assert.equal(await page.locator("#setting-hdr").count(), 0);
    } finally {
      await h.closePage(page);
      await again.stop();
    }
  });

  test("every row kind shows its value and saves the worker's type", async () => {
    const { inst, shell } = await started({ settings: { display_mode: "fullscreen", pad: { circle: "key:q", l2: "pad:x" } } });
    const page = await h.openPage(shell);
    const saved = async (count) => {
      await h.until(() => sets(inst).length >= count, `${count} saves`);
      await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor();
      return sets(inst)[count - 1].params.values;
    };
    try {
      await page.locator("#tab-graphics").click();
      const display = page.locator("#setting-display_mode option:checked");
      assert.equal(await display.innerText(), "Exclusive fullscreen — Unavailable");
      assert.equal(await display.isDisabled(), true);
      await page.locator("#setting-vsync").click({ force: true });
      assert.deepEqual(await saved(1), { vsync: false });

      await page.locator("#tab-performance").click();
      await page.locator("#setting-frame_rate").selectOption({ label: "120" });
      assert.deepEqual(await saved(2), { frame_rate: 120 }, "a number choice stays a number");
      await page.locator("#setting-frame_cap").fill("144");
      await page.locator("#setting-frame_cap").press("Enter");
      assert.deepEqual(await saved(3), { frame_cap: 144 });
      await page.locator("#setting-frame_cap").fill("1000");
      await page.locator("#setting-frame_cap").press("Enter");
      await page.locator(".feedback.is-error").waitFor();
      const failure = await page.locator(".feedback.is-error").innerText();
      assert.ok((await page.locator("#announcer").textContent()).includes(failure), "the failure is said");
      assert.equal(sets(inst).length, 3, "an out-of-range number is not sent");

      await page.locator("#tab-controls").click();
      const l2 = page.locator("#setting-pad--l2");
      assert.equal(await l2.locator("option:checked").innerText(), "Pad X — Unavailable");
      assert.equal(await page.locator("#setting-pad--l2 option").first().innerText(), "Default (Physical trigger remains active)");
      assert.equal(await page.locator("#setting-pad--touch option").first().innerText(), "Default (No digital source)");
      assert.equal(await page.locator("#setting-pad--cross option").first().innerText(), "Default (Space / A)");
      // A binding sends its own button only; the worker keeps the others.
      const shown = () => page.locator(".binding select").evaluateAll((all) =>
        all.map((s) => `${s.dataset.button}=${s.selectedOptions[0].textContent.trim()}`));
      await page.locator("#setting-pad--cross").selectOption({ label: "Enter" });
      assert.deepEqual(await saved(4), { pad: { cross: "key:enter" } });
      assert.deepEqual(await shown(), ["cross=Enter", "circle=Q", "l2=Pad X — Unavailable", "touch=Default (No digital source)"], "other buttons kept");
      await page.locator("#setting-pad--circle").selectOption({ index: 0 });
      assert.deepEqual(await saved(5), { pad: { circle: null } }, "Default sends null");
      assert.deepEqual(await shown(), ["cross=Enter", "circle=Default (Escape / B)", "l2=Pad X — Unavailable", "touch=Default (No digital source)"]);
      await page.locator("#setting-input_order").fill("  sdl \n\n xinput\n");
      await page.locator("#setting-input_order").blur();
      assert.deepEqual(await saved(6), { input_order: ["sdl", "xinput"] });

      await page.locator("#tab-system").click();
      await page.locator("#setting-player_name").fill("Ada");
      await page.locator("#setting-player_name").press("Enter");
      assert.deepEqual(await saved(7), { player_name: "Ada" });
      assert.equal(await page.locator("#setting-player_name").inputValue(), "Ada");
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
  });

  test("a label holding markup shows as text and runs nothing", async () => {
    const { shell } = await started();
    const page = await h.openPage(shell);
    try {
      await page.locator("#tab-system").click();
      const label = page.locator('label[for="setting-player_name"]');
      assert.equal(await label.innerText(), `Player name <img src=x onerror="window.__injected=1"> & 'friends'`);
      assert.equal(await page.locator(".setting img").count(), 0);
      await page.locator("#search").fill("onerror");
      await page.locator(".subtitle", { hasText: "1 matching options" }).waitFor();
      assert.equal(await page.evaluate(() => window.__injected), undefined);
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
  });

  test("a secret set on the page is kept only by the worker", async () => {
    const secret = "s3cr3t-token-a1b2c3";
    const { inst, shell } = await started();
    let page = await h.openPage(shell);
    await page.locator("#tab-system").click();
    await page.locator("#setting-online_token").fill(secret);
    await page.locator("#setting-online_token").press("Enter");
    await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor();
    await page.reload();
    await page.locator("#tab-system").click();
    try {
      assert.equal(await page.locator("#setting-online_token").inputValue(), secret, "the field holds it as its value");
      const markup = await page.content();
      assert.ok(!markup.includes(secret), "never in the markup");
      assert.ok(!(await page.locator("body").innerText()).includes(secret));
      await page.locator("#search").fill(secret.slice(0, 8));
      await page.locator(".subtitle", { hasText: "0 matching options" }).waitFor();
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
    assert.ok(!shell.output().includes(secret), "not in the launcher's output");
    const holders = [];
    const walk = (folder) => {
      for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
        const file = path.join(folder, entry.name);
        if (entry.isDirectory()) walk(file);
        else if (fs.readFileSync(file).includes(secret)) holders.push(path.relative(inst.root, file));
      }
    };
    walk(inst.root);
    assert.deepEqual(holders, ["user/vardenne/settings.json"], "only the worker's settings hold it");
  });

  test("two quick changes reach the worker one after the other", async () => {
    const { inst, shell } = await started({}, { VARDENNE_WORKER_MISBEHAVE: "late=400" });
    const page = await h.openPage(shell);
    try {
      await page.locator("#tab-graphics").click();
      await page.locator("#setting-display_mode").selectOption("c1");
      await page.locator("#setting-aspect_ratio").selectOption("c1");
      await page.locator(".feedback", { hasText: "Saving settings…" }).waitFor();
      await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor({ timeout: 15000 });
      const [first, second] = sets(inst);
      assert.deepEqual([first.params.values, second.params.values], [{ display_mode: "borderless" }, { aspect_ratio: "auto" }]);
      assert.ok(second.at - first.at >= 0.38, `the second save went out ${second.at - first.at} s after the first`);
      assert.equal(await page.locator("#setting-aspect_ratio option:checked").innerText(), "Fill the window");
    } finally {
      await h.closePage(page);
      await shell.stop();
    }
  });

  test("two launchers on one installation keep each other's changes of every kind", async () => {
    // Both pages are open before either change, so that each saves from a copy of the state that
    // the other has made stale; each shows the other's changes once its own save is answered.
    const { inst, shell: first } = await started();
    const second = await h.startShell(inst);
    const a = await h.openPage(first);
    const b = await h.openPage(second);
    const savedOn = async (page, count) => {
      await h.until(() => sets(inst).length >= count, `${count} saves`);
      await feedback(page).filter({ hasText: "Saved — applies on next launch." }).waitFor();
    };
    const selected = (page, id) => page.locator(`#${id} option:checked`).innerText();
    try {
      for (const page of [a, b]) await page.locator("#tab-controls").click();
      await a.locator("#setting-pad--cross").selectOption({ label: "Q" });
      await savedOn(a, 1);
      await b.locator("#setting-pad--circle").selectOption({ label: "Enter" });
      await savedOn(b, 2);
      assert.equal(await selected(b, "setting-pad--cross"), "Q", "the second page shows the first one's binding");
      await a.locator("#setting-input_order").fill("sdl");
      await a.locator("#setting-input_order").blur();
      await savedOn(a, 3);
      assert.equal(await selected(a, "setting-pad--circle"), "Enter", "the first page shows the second one's binding");

      for (const page of [a, b]) await page.locator("#tab-graphics").click();
      await a.locator("#setting-display_mode").selectOption({ label: "Borderless" });
      await savedOn(a, 4);
      await b.locator("#setting-vsync").click({ force: true });
      await savedOn(b, 5);
      assert.equal(await selected(b, "setting-display_mode"), "Borderless");
      await b.locator("#tab-performance").click();
      await b.locator("#setting-frame_cap").fill("144");
      await b.locator("#setting-frame_cap").press("Enter");
      await savedOn(b, 6);

      const stored = JSON.parse(fs.readFileSync(path.join(inst.state, "settings.json"), "utf-8"));
      assert.deepEqual(stored, {
        pad: { cross: "key:q", circle: "key:enter" },
        input_order: ["sdl"],
        display_mode: "borderless",
        vsync: false,
        frame_cap: 144,
      });
    } finally {
      await h.closePage(a);
      await h.closePage(b);
      await first.stop();
      await second.stop();
    }
  });
});
