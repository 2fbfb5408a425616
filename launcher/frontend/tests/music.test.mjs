// The music control: a track made by ffmpeg, played by headless Chromium. Headless Chromium plays
// before any gesture whatever its autoplay policy says, so the page here gets a play() that
// refuses until the first press, as a web view does. The audio element's volume and state are
// sampled every 20 ms, and the page's bridge calls are recorded with their times.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import * as h from "./harness.mjs";

const WEB_VIEW_AUDIO = () => {
  const play = HTMLMediaElement.prototype.play;
  let pressed = false;
  const press = () => (pressed = true);
  window.addEventListener("pointerdown", press, true);
  window.addEventListener("keydown", press, true);
  window.__refused = window.__refused || [];
  window.__playRefused = 0;
  HTMLMediaElement.prototype.play = function () {
    if (!pressed) {
      window.__playRefused += 1;
      return Promise.reject(new DOMException("play() needs a gesture", "NotAllowedError"));
    }
    return play.call(this);
  };
  window.__samples = [];
  setInterval(() => {
    const audio = document.getElementById("launcher-music");
    if (audio) window.__samples.push([performance.now(), audio.volume, audio.paused]);
  }, 20);
  window.__calls = [];
  const fetchReal = window.fetch;
  window.fetch = function (url, init) {
    if (String(url).endsWith("/.bridge/call") && init && typeof init.body === "string") {
      window.__calls.push([performance.now(), JSON.parse(init.body)]);
    }
    return fetchReal.apply(this, arguments);
  };
};

let track;
before(async () => {
  await h.launchBrowser();
  track = h.musicTrack(fs.mkdtempSync(path.join(os.tmpdir(), "vardenne-track-")));
});
after(async () => {
  await h.closeBrowser();
  h.cleanUp();
  fs.rmSync(path.dirname(track), { recursive: true, force: true });
});

async function musicPage(options = {}, page = {}) {
  const started = await h.fullShell({ music: track, ...options });
  const opened = await h.openPage(started.shell, { init: [WEB_VIEW_AUDIO], ...page });
  await opened.locator("#music-control").waitFor();
  return { ...started, page: opened };
}

const now = (page) => page.evaluate(() => performance.now());
const samples = (page, since) => page.evaluate((t) => window.__samples.filter(([at]) => at >= t), since);
const audio = (page) => page.evaluate(() => {
  const a = document.getElementById("launcher-music");
  return { volume: a.volume, paused: a.paused };
});
const musicCalls = (page, op) => page.evaluate((name) => window.__calls.filter(([, c]) => c.op === name), op);

// The time a fade took, from the first sample that moved off `from` to the first at `to`, and
// whether it went there step by step in one direction.
function fade(list, from, to) {
  const moving = list.findIndex(([, v]) => Math.abs(v - from) > 0.001);
  const arrived = list.findIndex(([, v]) => Math.abs(v - to) < 0.001);
  assert.ok(moving >= 0 && arrived > moving, `a fade from ${from} to ${to} in ${JSON.stringify(list.map(([, v]) => v))}`);
  const values = list.slice(moving, arrived + 1).map(([, v]) => v);
  const steady = values.every((v, i) => i === 0 || (to > from ? v >= values[i - 1] : v <= values[i - 1]));
  return { ms: list[arrived][0] - list[moving - 1 < 0 ? 0 : moving - 1][0], steps: new Set(values).size, steady };
}

test("the music waits for the first press, then fades in; a session fades it out and back", async () => {
  const { page, shell, inst } = await musicPage();
  try {
    await h.until(() => page.evaluate(() => window.__playRefused > 0), "a refused start");
    await h.pause(300);
    assert.deepEqual(await audio(page), { volume: 0, paused: true });

    const pressed = await now(page);
    await page.keyboard.press("Shift");
    await h.until(async () => (await audio(page)).volume >= 0.199, "the fade in");
    await h.pause(100);
    let f = fade(await samples(page, pressed), 0, 0.2);
    assert.ok(f.ms >= 650 && f.ms <= 1500, `fade in after the press took ${f.ms} ms (800)`);
    assert.ok(f.steady && f.steps >= 10, JSON.stringify(f));

    const play = await now(page);
    await page.locator("#home-play").click();
    await h.until(async () => (await audio(page)).paused, "paused after the session started", 10000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(inst.requests().map((r) => r.method))} ${JSON.stringify(await audio(page))} ${await page.locator(".view").innerText()}`);
    });
    await h.pause(100);
    const out = await samples(page, play);
    f = fade(out, 0.2, 0);
    assert.ok(f.ms >= 1000 && f.ms <= 2200, `fade out took ${f.ms} ms (1200)`);
    assert.ok(f.steady && f.steps >= 15, JSON.stringify(f));
    const silent = out.findIndex(([, v]) => v === 0);
    assert.ok(out.slice(0, silent).every(([, , paused]) => !paused), "paused only once silent");

    const stop = await now(page);
    await page.locator("#home-play", { hasText: "Stop" }).click();
    await h.until(async () => (await audio(page)).volume >= 0.199, "the fade in after the session", 10000);
    await h.pause(100);
    f = fade(await samples(page, stop), 0, 0.2);
    assert.ok(f.ms >= 1700 && f.ms <= 3200, `fade in after done took ${f.ms} ms (2000)`);
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("the slider saves 300 ms after its last movement, at once when released; the mute button", async () => {
  const { page, shell, inst } = await musicPage();
  const stored = () => JSON.parse(fs.readFileSync(path.join(inst.state, "launcher-music.json"), "utf-8"));
  try {
    const slider = page.getByRole("slider", { name: "Music volume" });
    await page.evaluate(() => {
      window.__moves = [];
      const s = document.querySelector(".music-volume");
      s.addEventListener("input", () => window.__moves.push(["input", performance.now()]));
      s.addEventListener("change", () => window.__moves.push(["change", performance.now()]));
    });
    // Keys change the value as a release does: each step is saved at once.
    await slider.focus();
    for (let i = 0; i < 3; i += 1) await slider.press("ArrowRight");
    await h.until(async () => (await musicCalls(page, "SetMusicVolume")).length === 3, "three saves");
    assert.deepEqual((await musicCalls(page, "SetMusicVolume")).map(([, c]) => c.args), [[21], [22], [23]]);
    assert.equal(await page.locator(".music-value").innerText(), "23%");
    await h.until(() => stored().volume === 23, "volume 23 stored");
    assert.deepEqual(stored(), { volume: 23, muted: false });

    // A drag: while held, one save 300 ms after the last movement; on letting go, at once.
    const box = await slider.boundingBox();
    const grabbed = await now(page);
    await page.mouse.move(box.x + box.width * 0.23, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
    await h.until(async () => (await musicCalls(page, "SetMusicVolume")).length === 4, "the delayed save");
    await h.pause(400);
    let calls = await musicCalls(page, "SetMusicVolume");
    const moves = await page.evaluate((t) => window.__moves.filter(([, at]) => at >= t), grabbed);
    assert.equal(calls.length, 4, "one save for the movements while held");
    assert.ok(!moves.some(([kind]) => kind === "change"), "nothing released yet");
    const lastInput = Math.max(...moves.filter(([kind]) => kind === "input").map(([, at]) => at));
    assert.ok(calls[3][0] - lastInput >= 290, `saved ${calls[3][0] - lastInput} ms after the last movement`);
    const before = calls.length;
    const up = await now(page);
    await page.mouse.move(box.x + 1, box.y + box.height / 2, { steps: 3 });
    await page.mouse.up();
    await h.until(async () => (await musicCalls(page, "SetMusicVolume")).length > before, "the save on release");
    await h.pause(400);
    calls = await musicCalls(page, "SetMusicVolume");
    assert.equal(calls.length, before + 1, "released: saved once, the waiting save dropped");
    const change = (await page.evaluate(() => window.__moves)).filter(([kind, at]) => kind === "change" && at >= up).at(-1);
    assert.ok(calls.at(-1)[0] - change[1] < 100, "saved at once on release");
    assert.deepEqual(calls.at(-1)[1].args, [0]);
    const mute = page.locator(".music-mute");
    assert.equal(await mute.getAttribute("aria-label"), "Unmute music", "volume 0 reads as muted");
    assert.equal(await mute.getAttribute("aria-pressed"), "true");

    // At volume 0 the button brings back 20; then it mutes, keeping the volume.
    await mute.click();
    await h.until(() => stored().volume === 20, "volume 20 stored");
    assert.equal(await slider.getAttribute("aria-valuetext"), "20%");
    await mute.click();
    assert.equal(await mute.getAttribute("aria-label"), "Unmute music");
    assert.equal(await slider.getAttribute("aria-valuetext"), "20%, muted");
    await h.until(() => stored().muted === true, "muted stored");
    assert.equal(stored().volume, 20);
    await h.until(async () => (await audio(page)).paused, "paused when muted");
    // Moving the slider while muted unmutes.
    await slider.press("ArrowRight");
    assert.equal(await slider.getAttribute("aria-valuetext"), "21%");
    await h.until(() => stored().muted === false && stored().volume === 21, "unmuted by the slider");
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("the control reserves its room in the top bar at both sizes", async () => {
  const { page, shell } = await musicPage();
  try {
    for (const [width, height, offset] of [[1280, 720, 32], [940, 620, 22]]) {
      await page.setViewportSize({ width, height });
      await page.locator("#tab-graphics").click();
      await h.until(async () => {
        const m = await page.evaluate(() => {
          const box = document.querySelector("#music-control").getBoundingClientRect();
          return {
            reserve: getComputedStyle(document.documentElement).getPropertyValue("--music-reserve").trim(),
            expected: `${Math.ceil(box.width + (innerWidth - box.right) + 16)}px`,
            offset: innerWidth - box.right,
            top: box.top,
            height: box.height,
            padding: getComputedStyle(document.querySelector(".topbar")).paddingRight,
          };
        });
        return m.reserve === m.expected && m.padding === m.reserve && m.offset === offset && m.top === 15 && m.height === 34;
      }, `the reserve at ${width}`);
    }
  } finally {
    await h.closePage(page);
    await shell.stop();
  }
});

test("stored choices are shown; no track, no control", async () => {
  const { page, shell, inst } = await musicPage();
  await h.closePage(page);
  fs.writeFileSync(path.join(inst.state, "launcher-music.json"), JSON.stringify({ volume: 55, muted: true }));
  let again = await h.openPage(shell, { init: [WEB_VIEW_AUDIO] });
  try {
    await again.locator("#music-control").waitFor();
    assert.equal(await again.locator(".music-value").innerText(), "55%");
    assert.equal(await again.locator(".music-mute").getAttribute("aria-pressed"), "true");
    assert.equal(await again.locator("#music-control").getAttribute("title"), "Launcher music: Vardenne Theme");
    await h.pause(1800);
    assert.equal(await again.evaluate(() => window.__playRefused), 0, "muted: nothing to start");
    await h.closePage(again);

    fs.rmSync(path.join(inst.root, "music"), { recursive: true });
    again = await h.openPage(shell, { init: [WEB_VIEW_AUDIO] });
    await h.pause(1500);
    assert.equal(await again.locator("#music-control").count(), 0);
    assert.equal(await again.locator("audio").count(), 0);
  } finally {
    await h.closePage(again);
    await shell.stop();
  }
});
