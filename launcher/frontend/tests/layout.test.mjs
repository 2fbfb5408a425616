// The page by keyboard alone, its boxes at the window's usual and smallest sizes, the light and
// right-to-left looks (saved as screenshots), the search, the achievements page under its polls,
// and a page without the bridge.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import * as h from "./harness.mjs";

let music;
before(async () => {
  await h.launchBrowser();
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vardenne-track-"));
  music = h.musicTrack(folder);
});
after(async () => {
  await h.closeBrowser();
  h.cleanUp();
  fs.rmSync(path.dirname(music), { recursive: true, force: true });
});

const SIZES = [
  [1280, 720],
  [940, 620],
];

// What has the focus: its id, else its accessible text.
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    const style = getComputedStyle(e.matches("input[role=switch]") ? e.nextElementSibling : e);
    const box = e.getBoundingClientRect();
    return {
      name: e.id || e.getAttribute("aria-label") || e.textContent.trim(),
      outline: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
      inside: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
    };
  });

test("keyboard alone: Tab in reading order with visible focus, Ctrl+K, the dialog and Escape", async () => {
  const { inst, shell } = await h.fullShell({ music });
  const page = await h.openPage(shell);
  try {
    await page.locator("#music-control").waitFor();
    const walk = [];
    for (let i = 0; i < 13; i += 1) {
      await page.keyboard.press("Tab");
      const f = await focused(page);
      assert.ok(f.outline, `${f.name} shows its focus`);
      assert.ok(f.inside, `${f.name} is in the window`);
      walk.push(f.name);
    }
    assert.deepEqual(walk, [
      "brand", "tab-home", "tab-graphics", "tab-performance", "tab-controls", "tab-game", "tab-achievements",
      "tab-system", "search", "home-play", "home-next", "Mute music", "Music volume",
    ]);

    // To the graphics page and a choice, by keys only.
    for (let i = 0; i < 10; i += 1) await page.keyboard.press("Shift+Tab");
    assert.equal((await focused(page)).name, "tab-graphics");
    await page.keyboard.press("Enter");
    await page.locator("#page-title", { hasText: "Graphics" }).waitFor();
    assert.equal((await focused(page)).name, "tab-graphics", "the tab keeps the focus");
    for (let i = 0; i < 6; i += 1) await page.keyboard.press("Tab"); // the other tabs
    assert.equal((await focused(page)).name, "search");
    await page.keyboard.press("Tab");
    assert.equal((await focused(page)).name, "Reset section");
    await page.keyboard.press("Tab");
    assert.equal((await focused(page)).name, "setting-display_mode");
    await page.keyboard.press("ArrowDown");
    await h.until(() => inst.requests().some((r) => r.method === "settings.set"), "the choice saved");
    await page.locator(".feedback", { hasText: "Saved — applies on next launch." }).waitFor();
    assert.equal((await focused(page)).name, "setting-display_mode", "the redraw keeps the focus");

    // The dialog takes the focus, Escape answers no and gives it back.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Reset section?" });
    await dialog.waitFor();
    assert.equal((await focused(page)).name, "confirm-no");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    assert.equal((await focused(page)).name, "Reset section");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    assert.equal((await focused(page)).name, "confirm-yes");
    await page.keyboard.press("Enter");
    await page.locator(".feedback", { hasText: "Section reset." }).waitFor();
    assert.deepEqual(inst.requests().filter((r) => r.method === "settings.reset").map((r) => r.params), [{ page: "graphics" }]);

    // Ctrl+K from anywhere; typing keeps the caret.
    await page.locator("body").click({ position: { x: 5, y: 300 } });
    await page.keyboard.press("Control+K");
    assert.equal((await focused(page)).name, "search");
    await page.keyboard.type("sync");
    await page.locator("#page-title", { hasText: "Search settings" }).waitFor();
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.type("x");
    assert.equal(await page.locator("#search").inputValue(), "syxnc");
    assert.equal(await page.evaluate(() => document.activeElement.selectionStart), 3);
    assert.equal(await page.locator("[aria-current=page]").count(), 0, "no tab is current while searching");
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("search across pages; with a search the achievements page shows rows", async () => {
  const { shell } = await h.fullShell();
  const page = await h.openPage(shell);
  try {
    await page.locator("#tab-achievements").click();
    await page.locator(".trophies").waitFor();
    // The shown page's tab is marked as the current one, and what changes is said by the page's
    // one live region.
    assert.deepEqual(await page.locator("[aria-current=page]").evaluateAll((all) => all.map((e) => e.id)), ["tab-achievements"]);
    assert.equal(await page.locator("#announcer").getAttribute("role"), "status");
    const names = await page.locator(".trophy h3").allInnerTexts();
    assert.deepEqual(names, ["Vardenne", "First steps", "Hidden trophy", "Trophy 7"], "sorted by id, earned ids kept");
    assert.match(await page.locator(".progress-line").innerText(), /^1 \/ 3 installed achievements earned/);
    assert.match(await page.locator(".trophy").nth(3).innerText(), /Unlock time unavailable/);
    await page.locator("#search").fill("TROPHY");
    await page.locator("#page-title", { hasText: "Search settings" }).waitFor();
    assert.equal(await page.locator(".trophies").count(), 0);
    assert.deepEqual(await page.locator(".setting-label").allInnerTexts(), ["Show trophy unlocks"]);
    await page.locator("#search").fill("sharpened"); // a choice label
    assert.deepEqual(await page.locator(".setting-label").allInnerTexts(), ["Upscaling"]);
    await page.locator("#search").fill("zzzz");
    await page.locator(".empty", { hasText: "No matching settings. Try a different search." }).waitFor();
    assert.equal(await page.locator(".subtitle").innerText(), "0 matching options");
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

// The achievements page is read again every 3 seconds. An answer that changes nothing changes no
// element, so that a press held across it acts.
test("the achievements page's polls change no element when nothing changed; a press held across them acts", async () => {
  const { shell } = await h.fullShell();
  const page = await h.openPage(shell);
  const polls = h.answersTo(page, (asked) => asked.op === "Call" && asked.args[0] === "state.get");
  try {
    await page.locator("#tab-achievements").click();
    await page.locator(".trophies").waitFor();
    await h.settled(polls, "the achievements page's polls");
    const watch = await h.watchElements(page);
    const from = polls.length;
    await h.pressAcross(page, page.locator("#tab-graphics"), polls, {
      held: async () => {
        await watch.quietSince(polls, from);
      },
    });
    await page.locator("#page-title", { hasText: "Graphics" }).waitFor();
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

// Boxes that must neither leave the window nor cover each other.
const boxes = (page) =>
  page.evaluate(() => {
    const problems = [];
    const rect = (e) => e.getBoundingClientRect();
    const shown = (e) => {
      const r = rect(e);
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== "hidden";
    };
    const name = (e) => e.id || e.className || e.tagName;
    if (document.scrollingElement.scrollWidth > innerWidth) problems.push("the page scrolls sideways");
    const bar = [...document.querySelectorAll(".topbar > *, .music-control")].filter(shown);
    const launch = [...document.querySelectorAll(".launchbar > *")].filter(shown);
    for (const group of [bar, launch]) {
      for (const e of group) {
        const r = rect(e);
        if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) problems.push(`${name(e)} leaves the window`);
      }
      for (let i = 0; i < group.length; i += 1) {
        for (let j = i + 1; j < group.length; j += 1) {
          const a = rect(group[i]);
          const b = rect(group[j]);
          if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) {
            problems.push(`${name(group[i])} covers ${name(group[j])}`);
          }
        }
      }
    }
    const tabs = document.querySelector(".tabs");
    if (tabs && tabs.scrollWidth > tabs.clientWidth + 1) problems.push("the tabs are cut");
    // A value longer than its box (a game folder deep in the file system) is cut by design: it ends
    // in an ellipsis, and its title holds it whole. Anything else cut is a fault.
    for (const e of document.querySelectorAll("button, label, h1, h2, h3, .chip-value, .chip-label, .feedback, .status-word")) {
      const style = getComputedStyle(e);
      const text = e.textContent.trim();
      const ellipsized = style.textOverflow === "ellipsis" && e.title === text;
      if (shown(e) && !e.closest(".visually-hidden") && e.scrollWidth > e.clientWidth + 1 && style.overflow !== "visible" && !ellipsized) problems.push(`${name(e)} "${text}" is cut`);
    }
    const content = document.querySelector("#content");
    const home = document.querySelector(".home-inner");
    if (home && home.getBoundingClientRect().bottom > content.getBoundingClientRect().bottom + 0.5) problems.push("home does not fit");
    return problems;
  });

test("nothing cut or overlapping at 1280x720 and 940x620", async () => {
  const { shell } = await h.fullShell({ music });
  try {
    for (const [width, height] of SIZES) {
      const page = await h.openPage(shell, { width, height });
      await page.locator("#music-control").waitFor();
      const reserve = await page.evaluate(() => {
        const control = document.querySelector("#music-control").getBoundingClientRect();
        const search = document.querySelector(".search").getBoundingClientRect();
        return { gap: control.left - search.right };
      });
      assert.ok(reserve.gap >= 15, `the search keeps clear of the music control (${reserve.gap}px) at ${width}`);
      for (const tab of ["home", "graphics", "controls", "game", "system", "achievements"]) {
        await page.locator(`#tab-${tab}`).click();
        assert.deepEqual(await boxes(page), [], `${tab} at ${width}x${height}`);
        if (tab === "home" || tab === "graphics") await h.screenshot(page, `launcher-${tab}-${width}x${height}`);
      }
      await h.closePage(page);
    }
  } finally {
    await shell.stop();
  }
});

// Whether, as drawn, the text `first` stands left of the text `second` that follows it in the
// element's text.
const leftOf = (locator, first, second) =>
  locator.evaluate((element, [a, b]) => {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    let node = walker.nextNode();
    while (node && !(node.data.includes(a) && node.data.indexOf(b, node.data.indexOf(a) + a.length) >= 0)) node = walker.nextNode();
    if (!node) throw new Error(`no text with ${a} and ${b}`);
    const box = (from, length) => {
      const range = document.createRange();
      range.setStart(node, from);
      range.setEnd(node, from + length);
      return range.getBoundingClientRect();
    };
    const at = node.data.indexOf(a);
    return box(at, a.length).left < box(node.data.indexOf(b, at + a.length), b.length).left;
  }, [first, second]);

test("light look for settings pages, home stays dark; Arabic reads right to left", async () => {
  const { shell } = await h.fullShell({ music });
  try {
    let page = await h.openPage(shell, { colorScheme: "light" });
    await page.locator("#music-control").waitFor();
    const background = () => page.evaluate(() => getComputedStyle(document.querySelector(".screen-main")).backgroundColor);
    assert.equal(await background(), "rgb(12, 14, 15)");
    assert.equal(await page.locator("#music-control").evaluate((e) => e.classList.contains("is-light")), false);
    await h.screenshot(page, "launcher-home-light");
    await page.locator("#tab-graphics").click();
    assert.equal(await background(), "rgb(243, 241, 236)");
    await h.until(() => page.locator("#music-control").evaluate((e) => e.classList.contains("is-light")), "a light music control");
    await h.screenshot(page, "launcher-graphics-light");
    await h.closePage(page);

    page = await h.openPage(shell);
    await page.locator("#tab-system").click();
    await page.locator("#setting-ui_language").selectOption({ label: "العربية" });
    await page.locator("html[dir=rtl][lang=ar]").waitFor({ state: "attached" });
    const [tab, search] = await page.evaluate(() => [
      document.querySelector("#tab-home").getBoundingClientRect().left,
      document.querySelector(".search").getBoundingClientRect().left,
    ]);
    assert.ok(tab > search, "the tabs start at the right");
    assert.deepEqual(await boxes(page), []);
    // Values keep their own direction: a path reads from its first "/", a rate from its number.
    assert.ok(await leftOf(page.locator(".facts.paths dd").first(), "/", "vardenne"), "the player data folder");
    await h.screenshot(page, "launcher-system-ar");
    await page.locator("#tab-performance").click();
    assert.ok(await leftOf(page.locator(".facts dd").first(), "60", "FPS"), "the resolved frame rate");
    await page.locator("#tab-home").click();
    assert.ok(await leftOf(page.locator(".chip-value", { hasText: "FPS" }), "60", "FPS"), "the frame rate chip");
    assert.ok(await leftOf(page.locator(".chip-wide .chip-value"), "/", "Vardenne Game"), "the game folder chip");
    assert.deepEqual(await boxes(page), []);
    await h.screenshot(page, "launcher-home-ar");
    await h.closePage(page);
  } finally {
    await shell.stop();
  }
});

test("a worker slow to answer: the page is there at once and says what it waits for", async () => {
  const inst = h.installation();
  const gate = path.join(inst.base, "answer-now");
  const shell = await h.startShell(inst, { VARDENNE_WORKER_MISBEHAVE: `wait-for=${gate}` });
  const page = await h.openPage(shell, { ready: false });
  try {
    // The worker has started; the page waits for its state.
    await page.locator(".boot-status", { hasText: /^(Loading your settings…|Still waiting for the Vardenne worker to answer…)$/ }).waitFor();
    fs.writeFileSync(gate, "");
    await page.locator(".screen-main").waitFor();
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("without the bridge the page shows the set-up screen", async () => {
  const { shell } = await h.fullShell({ music });
  const page = await h.openPage(shell, { ready: false });
  try {
    await page.route("**/.bridge/bridge.js", (route) => route.fulfill({ contentType: "text/javascript", body: "" }));
    await page.reload();
    await page.locator(".screen-boot", { hasText: "Connecting to your local launcher…" }).waitFor();
    const setup = page.locator(".screen-setup");
    await setup.waitFor({ timeout: 20000 });
    assert.equal(await setup.locator("h1").innerText(), "Launcher setup required");
    assert.equal(await setup.locator("[role=alert]").innerText(), "The desktop worker bridge is unavailable. Open the installed launcher.");
    assert.equal(await page.locator("#music-control").count(), 0);
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});
