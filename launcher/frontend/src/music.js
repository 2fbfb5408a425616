// The launcher's background music: a mute button and volume slider at the end of the top bar,
// fading the installation's music track in and out, silent while a game session runs. The track
// is served at "/music/theme"; the volume and mute choice are kept by the launcher.

const CHECKS = 100;
const CHECK_GAP_MS = 100;
const STEP_MS = 30;
const SAVE_DELAY_MS = 300;
const DEFAULT_VOLUME = 20;
const DEFAULT_GAP_PX = 16;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const clamp = (x) => Math.min(1, Math.max(0, x));

async function musicOperations() {
  for (let i = 0; i < CHECKS; i += 1) {
    const app = window.vardenne && window.vardenne.App;
    if (app && ["MusicState", "SetMusicVolume", "SetMusicMuted"].every((op) => typeof app[op] === "function")) {
      return app;
    }
    await pause(CHECK_GAP_MS);
  }
  return null;
}

const SVG = "http://www.w3.org/2000/svg";
const SPEAKER = "M4 9.5h3.5L12 5.5v13l-4.5-4H4z";
const WAVES = "M15.5 9a4 4 0 0 1 0 6M17.8 6.5a7.5 7.5 0 0 1 0 11";
const CROSS = "M16 9.5l5 5M21 9.5l-5 5";

function speakerIcon() {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  svg.classList.add("icon");
  const body = document.createElementNS(SVG, "path");
  body.setAttribute("d", SPEAKER);
  const sound = document.createElementNS(SVG, "path");
  svg.append(body, sound);
  return { svg, sound };
}

async function start() {
  const app = await musicOperations();
  if (!app) return;
  let state;
  try {
    state = await app.MusicState();
  } catch {
    return;
  }
  if (!state || state.available !== true) return;
  let track;
  try {
    const answer = await fetch("/music/theme", { cache: "no-store" });
    if (!answer.ok) return;
    // Played from memory: the shell's own address scheme does not stream reliably in every web view.
    track = URL.createObjectURL(await answer.blob());
  } catch {
    return;
  }

  const audio = document.createElement("audio");
  audio.id = "launcher-music";
  audio.loop = true;
  audio.volume = 0;
  audio.src = track;
  audio.hidden = true;

  let volume = typeof state.volume === "number" && Number.isFinite(state.volume) ? state.volume : DEFAULT_VOLUME;
  let muted = state.muted === true;
  let gameRunning = false;
  const name = typeof state.track === "string" ? state.track : "";
  const target = () => (muted || gameRunning ? 0 : volume / 100);

  // Fading.
  let fading = null;
  function fade(to, ms, then) {
    clearInterval(fading);
    fading = null;
    const goal = clamp(to);
    if (!(ms > 0)) {
      audio.volume = goal;
      if (then) then();
      return;
    }
    const from = audio.volume;
    const began = performance.now();
    fading = setInterval(() => {
      const k = Math.min(1, (performance.now() - began) / ms);
      audio.volume = clamp(from + (goal - from) * k);
      if (k >= 1) {
        clearInterval(fading);
        fading = null;
        if (then) then();
      }
    }, STEP_MS);
  }

  // Playing is refused before the player's first gesture in some web views: then the first
  // press anywhere starts it.
  let waiting = false;
  function afterGesture() {
    if (waiting) return;
    waiting = true;
    const go = () => {
      window.removeEventListener("pointerdown", go, true);
      window.removeEventListener("keydown", go, true);
      waiting = false;
      apply(800);
    };
    window.addEventListener("pointerdown", go, true);
    window.addEventListener("keydown", go, true);
  }

  function apply(ms = 250) {
    const goal = target();
    if (goal > 0 && audio.paused) {
      let playing;
      try {
        playing = Promise.resolve(audio.play());
      } catch (refusal) {
        playing = Promise.reject(refusal);
      }
      playing.then(() => fade(target(), ms), afterGesture);
    } else if (goal > 0) {
      fade(goal, ms);
    } else {
      fade(0, ms, () => {
        if (target() === 0) audio.pause();
      });
    }
  }

  // The control.
  const control = document.createElement("div");
  control.className = "music-control";
  control.id = "music-control";
  control.setAttribute("role", "group");
  control.setAttribute("aria-label", "Launcher music");
  const button = document.createElement("button");
  button.type = "button";
  button.className = "music-mute";
  const { svg, sound } = speakerIcon();
  button.append(svg);
  const slider = document.createElement("input");
  slider.type = "range";
  slider.min = "0";
  slider.max = "100";
  slider.step = "1";
  slider.className = "music-volume";
  slider.setAttribute("aria-label", "Music volume");
  const value = document.createElement("span");
  value.className = "music-value";
  value.setAttribute("aria-hidden", "true");
  control.append(button, slider, value);
  control.title = name ? `Launcher music: ${name}` : "Launcher music";

  function redraw() {
    const silent = muted || volume === 0;
    sound.setAttribute("d", silent ? CROSS : WAVES);
    button.setAttribute("aria-label", silent ? "Unmute music" : "Mute music");
    button.setAttribute("aria-pressed", silent ? "true" : "false");
    slider.value = String(volume);
    slider.setAttribute("aria-valuetext", `${volume}%${muted ? ", muted" : ""}`);
    value.textContent = `${volume}%`;
    control.classList.toggle("is-muted", silent);
  }

  // The stored choices change one call after another, so that the last one stays: calls that
  // overlap could reach the launcher in any order. Failures are ignored.
  let stores = Promise.resolve();
  const store = (op, value) => {
    stores = stores.then(() => app[op](value)).catch(() => {});
  };
  let saving = null;
  const saveVolume = () => {
    clearTimeout(saving);
    saving = null;
    store("SetMusicVolume", volume);
  };
  slider.addEventListener("input", () => {
    volume = Math.round(Number(slider.value));
    if (muted && volume > 0) {
      muted = false;
      store("SetMusicMuted", false);
    }
    redraw();
    apply(80);
    clearTimeout(saving);
    saving = setTimeout(saveVolume, SAVE_DELAY_MS);
  });
  slider.addEventListener("change", saveVolume);
  button.addEventListener("click", () => {
    if (muted || volume === 0) {
      muted = false;
      if (volume === 0) {
        volume = DEFAULT_VOLUME;
        store("SetMusicVolume", volume);
      }
    } else {
      muted = true;
    }
    store("SetMusicMuted", muted);
    redraw();
    apply(400);
  });

  if (typeof window.vardenne.on === "function") {
    window.vardenne.on("worker", (message) => {
      const event = message && message.event;
      if (event === "started") {
        gameRunning = true;
        apply(1200);
      } else if (event === "done" || event === "disconnected") {
        gameRunning = false;
        apply(2000);
      }
    });
  }

  // Following the main page: hidden without a top bar, light beside a light page, and keeping
  // the top bar's search clear of the control.
  const page = document.getElementById("app");
  const light = window.matchMedia("(prefers-color-scheme: light)");
  function follow() {
    const bar = page && page.querySelector(".topbar");
    control.hidden = !bar;
    control.classList.toggle("is-light", light.matches && !page.querySelector(".showing-home"));
    if (!bar) return;
    const style = getComputedStyle(control);
    const offset = parseFloat(document.documentElement.dir === "rtl" ? style.left : style.right) || 0;
    const gap = parseFloat(getComputedStyle(bar).columnGap);
    const reserve = Math.ceil(control.getBoundingClientRect().width + offset + (Number.isFinite(gap) ? gap : DEFAULT_GAP_PX));
    document.documentElement.style.setProperty("--music-reserve", `${reserve}px`);
  }
  new ResizeObserver(follow).observe(control);
  window.addEventListener("resize", follow);
  if (page) new MutationObserver(follow).observe(page, { childList: true, subtree: true, attributes: true, attributeFilter: ["class"] });
  light.addEventListener("change", follow);

  redraw();
  document.body.append(control, audio);
  follow();
  apply(1500);
}

start();
