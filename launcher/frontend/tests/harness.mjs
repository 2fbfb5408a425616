// What the page's browser tests share: an installation with the stand-in worker (every request it
// receives recorded), the launcher's test shell serving the built page for it, and Debian's
// Chromium driven by playwright-core.
//
// The tests are run by CTest, which names what they use:
//   VARDENNE_LAUNCHER_TEST_PROGRAM  the launcher's test build
//   VARDENNE_WORKER_SCRIPT          the stand-in worker
//   VARDENNE_WORKER_RECORDER        the stand-in behind a recorder of its requests
//   VARDENNE_PYTHON                 the interpreter that runs it
//   VARDENNE_PAGE_ARTEFACTS         where screenshots are saved
//   VARDENNE_CHROMIUM, VARDENNE_FFMPEG  (default: /usr/bin/chromium, ffmpeg)
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const { chromium } = await import("playwright-core").catch((e) => {
  throw new Error(`playwright-core is not installed in launcher/frontend: run scripts/setup.sh (${e.message})`);
});

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the page's tests through CTest (label browser)`);
  return value;
}

export const settings = {
  get program() {
    return required("VARDENNE_LAUNCHER_TEST_PROGRAM");
  },
  get worker() {
    return required("VARDENNE_WORKER_SCRIPT");
  },
  get recorder() {
    return required("VARDENNE_WORKER_RECORDER");
  },
  python: process.env.VARDENNE_PYTHON || "python3",
  chromium: process.env.VARDENNE_CHROMIUM || "/usr/bin/chromium",
  ffmpeg: process.env.VARDENNE_FFMPEG || "ffmpeg",
  artefacts: process.env.VARDENNE_PAGE_ARTEFACTS || path.join(os.tmpdir(), "vardenne-page-artefacts"),
};

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const made = [];

// A game folder that the worker takes as ready.
export function gameFolder(base) {
  const folder = path.join(base, "Vardenne Game");
  fs.mkdirSync(path.join(folder, "sce_sys"), { recursive: true });
  fs.writeFileSync(path.join(folder, "sce_sys", "param.sfo"), "\0PSF");
  return folder;
}

// Unpacks a package archive of the package tool into `folder` (its root folder "Vardenne" lands
// there), programs open to their owner only, other files readable by their owner.
const UNPACK = `import os, sys, zipfile
archive, dest = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as z:
    for info in z.infolist():
        path = os.path.join(dest, info.filename)
        if info.is_dir():
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(z.read(info))
        os.chmod(path, 0o700 if (info.external_attr >> 16) & 0o111 else 0o600)
`;

// The stand-in's fixture when a test names none: its defaults, without the check for updates at
// start (which would send the page an "update" event at a moment of its own).
const QUIET = { settings: { automatic_updates: false } };

// The start of a worker that meets the access modes of files as a user without root does: run as
// root, it starts itself again without the capabilities that pass them by.
const WITHOUT_ROOT_ACCESS = `import ctypes, os, sys
if os.geteuid() == 0 and not os.environ.get("VARDENNE_TEST_WITHOUT_ROOT_ACCESS"):
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "cannot drop a capability")
    os.environ["VARDENNE_TEST_WITHOUT_ROOT_ACCESS"] = "1"
    os.execv(sys.executable, [sys.executable] + sys.argv)
`;

// An installation: root/user/vardenne is the player state with the worker's fixture; `music`
// names a track file to put in root/music. Without `release`, root/launcher holds the worker
// (a source installation). With `release` (a package of the package tool's fixtures, such as
// "release_1"), the installation is that package unpacked, whose worker program runs the
// stand-in when VARDENNE_TEST_WORKER names it, and whose programs record their starts in
// `launches`: `environment` holds both for the shell. `unprivileged`: the worker (of a source
// installation) meets files as a second user without root would.
export function installation({ fixture = QUIET, music, release, unprivileged = false } = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "vardenne-page-"));
  made.push(base);
  const root = path.join(base, release ? "Vardenne" : "install");
  const state = path.join(root, "user", "vardenne");
  const record = path.join(base, "requests.jsonl");
  const launches = path.join(base, "launches.log");
  const environment = {};
  const script = settings.recorder;
  if (release) {
    const archive = packageFixture(release).archive;
    execFileSync(settings.python, ["-c", UNPACK, archive, base]);
    const worker = path.join(base, "worker.sh");
    fs.writeFileSync(worker, `#!/bin/sh\nexec ${[settings.python, script, settings.worker, record].map(shellWord).join(" ")} "$@"\n`, { mode: 0o700 });
    environment.VARDENNE_TEST_WORKER = worker;
    environment.VARDENNE_TEST_LAUNCHES = launches;
  } else {
    fs.mkdirSync(path.join(root, "launcher"), { recursive: true });
    // The launcher runs <root>/launcher/vardenne_worker.py with its interpreter: a shim that
    // runs the recorder on the stand-in.
    fs.writeFileSync(
      path.join(root, "launcher", "vardenne_worker.py"),
      (unprivileged ? WITHOUT_ROOT_ACCESS : "") +
        `import runpy, sys\nsys.argv[1:1] = [${JSON.stringify(settings.worker)}, ${JSON.stringify(record)}]\n` +
        `runpy.run_path(${JSON.stringify(script)}, run_name="__main__")\n`,
    );
  }
  fs.mkdirSync(state, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(state, "worker-fixture.json"), JSON.stringify(fixture));
  if (music) {
    fs.mkdirSync(path.join(root, "music"));
    fs.copyFileSync(music, path.join(root, "music", path.basename(music)));
  }
  return {
    base,
    root,
    state,
    environment,
    // The lines the installation's programs have recorded on being started.
    launches() {
      return fs.existsSync(launches) ? fs.readFileSync(launches, "utf-8").split("\n").filter(Boolean) : [];
    },
    // The requests the worker has received so far.
    requests() {
      if (!fs.existsSync(record)) return [];
      return fs.readFileSync(record, "utf-8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    },
  };
}

const shellWord = (text) => `'${String(text).replace(/'/g, "'\\''")}'`;

// A package of the package tool's fixtures: its archive and its release identity.
export function packageFixture(name) {
  const index = JSON.parse(fs.readFileSync(path.join(required("VARDENNE_PACKAGE_FIXTURES"), "index.json"), "utf-8"));
  if (!index[name]) throw new Error(`no package fixture ${name}`);
  return index[name];
}

export function cleanUp() {
  for (const base of made.splice(0)) fs.rmSync(base, { recursive: true, force: true });
}

// The launcher's test shell for an installation.
export async function startShell(inst, environment = {}) {
  const child = spawn(
    settings.program,
    ["--project-root", inst.root, "--state-dir", inst.state, "--python", settings.python],
    {
      env: { ...process.env, VARDENNE_LAUNCHER_TEST_HTTP: "0", ...inst.environment, ...environment },
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the test shell did not start:\n${output}`)), 20000);
    const look = () => {
      const m = /Vardenne test shell: (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.on("data", look);
    exited.then(() => reject(new Error(`the test shell ended:\n${output}`)));
  });
  return {
    url,
    exited,
    output: () => output,
    // Closes as the window's close button would, and ends the process if it stays open.
    async stop() {
      await fetch(new URL(".bridge/close", url), { method: "POST" }).catch(() => {});
      const done = await Promise.race([exited, pause(5000).then(() => null)]);
      if (!done) {
        child.kill("SIGTERM");
        await Promise.race([exited, pause(5000).then(() => child.kill("SIGKILL"))]);
      }
    },
  };
}

let browser;

export async function launchBrowser() {
  browser = await chromium.launch({
    executablePath: settings.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
  });
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = undefined;
}

// Records what the content security policy refused, before any page script runs.
const WATCH = () => {
  window.__refused = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__refused.push(`${e.violatedDirective} ${e.blockedURI}`));
};

// A page of the shell in a fresh browser context. `ready` waits for the main screens.
export async function openPage(shell, { width = 1280, height = 720, colorScheme = "dark", init = [], ready = true } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, reducedMotion: "no-preference" });
  await context.addInitScript(WATCH);
  for (const script of init) await context.addInitScript(script);
  const page = await context.newPage();
  await page.goto(shell.url);
  if (ready) await page.locator(".screen-main").waitFor();
  return page;
}

export async function closePage(page) {
  const refused = await page.evaluate(() => window.__refused).catch(() => []);
  await page.context().close();
  assert.deepEqual(refused, [], "the content security policy refused something the page needs");
}

export async function screenshot(page, name) {
  fs.mkdirSync(settings.artefacts, { recursive: true });
  await page.screenshot({ path: path.join(settings.artefacts, `${name}.png`) });
}

// A short music track made by ffmpeg.
export function musicTrack(folder, name = "Vardenne Theme.ogg") {
  const file = path.join(folder, name);
  execFileSync(settings.ffmpeg, [
    "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=4",
    "-c:a", "libvorbis", "-q:a", "2", file,
  ]);
  return file;
}

// Waits until `check` returns a true value (which is returned), or fails with `what`.
export async function until(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting: ${what}`);
    await pause(50);
  }
}

// The answers (texts) the page receives to its bridge calls that `wanted` picks out of their
// requests ({ op, args }), in the order they come; the list grows as the page runs.
export function answersTo(page, wanted) {
  const answers = [];
  page.on("response", (response) => {
    const request = response.request();
    if (!request.url().endsWith("/.bridge/call")) return;
    let asked;
    try {
      asked = JSON.parse(request.postData() || "{}");
    } catch {
      return;
    }
    if (wanted(asked)) response.text().then((text) => answers.push(text), () => {});
  });
  return answers;
}

// Presses `target` with the mouse and holds it until `answers` has grown by two, so that the
// page's redraw after the first of them falls between the button's going down and coming up;
// `held` runs before the button comes up.
export async function pressAcross(page, target, answers, { held = async () => {}, timeout = 15000 } = {}) {
  await target.hover();
  const from = answers.length;
  await page.mouse.down();
  try {
    await until(() => answers.length >= from + 2, "two answers while the button is held", timeout);
    await held();
  } finally {
    await page.mouse.up();
  }
}

// Waits until two answers in a row are alike: from then on, as long as they stay so, the page has
// nothing to change.
export async function settled(answers, what, timeout = 15000) {
  await until(() => answers.length >= 2 && answers.at(-1) === answers.at(-2), `two alike answers to ${what}`, timeout);
}

// From now on records every change to the page's elements: `changes` reads them, `kept` says
// whether every element seen at the start is still the one it was, and `quietSince` checks that
// the polls answered alike from `from` on changed nothing.
export async function watchElements(page) {
  await page.evaluate(() => {
    const app = document.getElementById("app");
    window.__elements = [...app.querySelectorAll("*")];
    window.__changes = [];
    const name = (node) => {
      const element = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
      if (!element) return node.nodeName;
      return element.id ? `#${element.id}` : `${element.localName}${element.classList.length ? `.${element.classList[0]}` : ""}`;
    };
    new MutationObserver((records) => {
      for (const r of records) window.__changes.push(`${r.type}${r.attributeName ? ` ${r.attributeName}` : ""} of ${name(r.target)}`);
    }).observe(app, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const watch = {
    changes: () => page.evaluate(() => window.__changes),
    kept: () => page.evaluate(() => {
      const now = [...document.getElementById("app").querySelectorAll("*")];
      return now.length === window.__elements.length && now.every((e, i) => e === window.__elements[i]);
    }),
    quietSince: async (polls, from) => {
      assert.equal(new Set(polls.slice(from - 1)).size, 1, "the polls answered alike");
      assert.deepEqual(await watch.changes(), [], "a poll that changes nothing changes no element");
      assert.equal(await watch.kept(), true, "every element is still the one it was");
    },
  };
  return watch;
}

const choices = (...pairs) => pairs.map(([value, label, available = true]) => ({ value, label, available }));
const field = (key, kind, label, page, fieldDefault, extra = {}) => ({
  key, kind, label, description: "", reason: "", available: true, default: fieldDefault, page, ...extra,
});

// A session of the stand-in worker: "prepare" warms the shader cache line by line; play runs
// until stopped (the stand-in verifies by itself, without the session's command).
export const SESSION = [
  "-c",
  `import os, sys, time
mode = os.environ["VARDENNE_SESSION_MODE"]
if mode == "prepare":
    for i in range(1, 6):
        print(f"Warming shader cache: pipeline {i} of 5", flush=True)
        time.sleep(0.05)
else:
    print("game running", flush=True)
    time.sleep(60)
`,
];

// A worker state with a field of every kind, the extra sections and a label holding markup; the
// check for updates at start is off unless `settings` turns it on.
export function fullFixture({ gameDir = "", settings: values = {}, exitCode } = {}) {
  const session = { command: [settings.python, ...SESSION] };
  if (exitCode !== undefined) session.exit_code = exitCode;
  return {
    session,
    fields: [
      field("game_dir", "directory", "Game folder", "game", "", { description: "The folder of the extracted game." }),
      field("game_language", "select", "Game language", "game", "follow", {
        choices: choices(["follow", "Follow the launcher"], ["en", "English"], ["de", "Deutsch"]),
      }),
      field("display_mode", "select", "Display", "graphics", "windowed", {
        description: "How the game window is shown.",
        choices: choices(["windowed", "Windowed"], ["borderless", "Borderless"], ["fullscreen", "Exclusive fullscreen", false]),
      }),
      field("presentation_filter", "select", "Upscaling", "graphics", "fsr1", {
        choices: choices(["linear", "Linear"], ["fsr1", "FSR 1 sharpened"]),
      }),
      field("aspect_ratio", "select", "Bars", "graphics", "16:9", { choices: choices(["16:9", "16:9 with bars"], ["auto", "Fill the window"]) }),
      field("vsync", "boolean", "VSync", "graphics", true, { description: "Waits for the display's refresh." }),
      field("hdr", "boolean", "HDR output", "graphics", false, { available: false, reason: "The display does not report HDR." }),
      field("frame_rate", "select", "Game frame rate", "performance", 60, { choices: choices([30, "30"], [60, "60"], [120, "120"]) }),
      field("frame_cap", "number", "Presentation cap", "performance", 60, { minimum: 30, maximum: 240, multiple: 1 }),
      field("pad", "bindings", "Controller buttons", "controls", {}, {
        input_kind: "controller",
        description: "Which key or button stands for each PS4 button.",
        buttons: [
          { id: "cross", label: "Cross", default: ["Space", "A"] },
          { id: "circle", label: "Circle", default: ["Escape", "B"] },
          { id: "l2", label: "L2", default: [] },
          { id: "touch", label: "Touch pad", default: [] },
        ],
        choices: choices(["key:space", "Space"], ["key:enter", "Enter"], ["key:q", "Q"], ["pad:a", "Pad A"], ["pad:x", "Pad X", false]),
      }),
      field("input_order", "order", "Controller order", "controls", ["xinput", "sdl"], {
        description: "One input source per line, first found is used.",
      }),
      field("runtime", "file", "Runtime", "system", ""),
      field("ui_language", "select", "Interface language", "system", "en", {
        choices: choices(["en", "English"], ["de", "Deutsch"], ["ar", "العربية"]),
      }),
      field("online_token", "secret", "Online token", "system", "", { description: "Kept by the worker only." }),
      field("player_name", "text", "Player name <img src=x onerror=\"window.__injected=1\"> & 'friends'", "system", "Player"),
      field("trophy_sync", "boolean", "Show trophy unlocks", "achievements", true),
    ],
    settings: { game_dir: gameDir, automatic_updates: false, ...values },
    game: { metadata: { TITLE_ID: "TLID40517", APP_VER: "01.02" } },
    state: {
      translations: {},
      languages: { en: "English", de: "Deutsch", ar: "العربية" },
      timing: { engine_fps: 60, fps_cap: 60, fps_limit: null, vblank_hz: 60, vsync: true },
      patches: [
        { title: "Skip intro movies", builtin: false, description: "Starts at the title screen.", reason: "", warning: "" },
        { title: "Unlocked frame rate", builtin: true, description: "", reason: "", warning: "Physics may run fast." },
      ],
      trophy_catalog: [
        { id: 0, name: "Vardenne", detail: "Earn every trophy.", grade: "platinum", hidden: false, icon: "" },
        { id: 1, name: "First steps", detail: "Leave the harbour.", grade: "bronze", hidden: false, icon: "" },
        { id: 2, name: "Unseen", detail: "A secret ending.", grade: "gold", hidden: true, icon: "" },
      ],
      trophies: [{ id: 1, unlocked_at: 1767225600 }, { id: 7, unlocked_at: 0 }],
      trophy_catalog_error: "",
      trophy_error: "",
    },
  };
}

// Lets a test hand the page events as if the shell had sent them: window.__inject(name, data).
export const EVENT_INJECTION = () => {
  const Real = window.EventSource;
  window.EventSource = class extends Real {
    constructor(...args) {
      super(...args);
      window.__events = this;
    }
  };
  window.__inject = (name, data) => window.__events.onmessage({ data: JSON.stringify({ kind: "event", name, data }) });
};

// A shell on the full fixture; `options` go to the fixture, `environment` to the shell.
export async function fullShell(options = {}, environment = {}) {
  const inst = installation(options.music ? { music: options.music } : {});
  const game = options.gameDir === undefined ? gameFolder(inst.base) : options.gameDir;
  fs.writeFileSync(path.join(inst.state, "worker-fixture.json"), JSON.stringify(fullFixture({ ...options, gameDir: game })));
  const shell = await startShell(inst, environment);
  return { inst, shell, game };
}

// The bridge calls ({ op, args }) the page sends, in the order it sends them; the list grows as
// the page runs.
export function bridgeCalls(page) {
  const sent = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/.bridge/call")) return;
    try {
      sent.push(JSON.parse(request.postData() || "{}"));
    } catch {
      // not a call
    }
  });
  return sent;
}

// Waits until `sent` (of bridgeCalls) holds every call the page has sent so far: a call sent now
// is seen after them.
export async function allSent(page, sent) {
  const marks = () => sent.filter((c) => c.op === "StartupError").length;
  const from = marks();
  await page.evaluate(() => window.vardenne.App.StartupError());
  await until(() => marks() > from, "the page's calls so far");
}

// The control with the focus: its id, else its accessible text; "body" when nothing has it.
export const focusedControl = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "body";
    return e.id || e.getAttribute("aria-label") || e.textContent.trim();
  });

// The controls of the page that take the focus without having a name to be announced by, each as
// its role and markup's start.
export async function unnamedControls(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const unnamed = [];
    for (const node of nodes) {
      const focusable = (node.properties || []).some((p) => p.name === "focusable" && p.value.value === true);
      if (node.ignored || !focusable || (node.name && String(node.name.value).trim())) continue;
      if (node.role && ["RootWebArea", "WebArea"].includes(node.role.value)) continue;
      const { object } = await cdp.send("DOM.resolveNode", { backendNodeId: node.backendDOMNodeId });
      const { result } = await cdp.send("Runtime.callFunctionOn", {
        objectId: object.objectId,
        functionDeclaration: "function () { return this.outerHTML.slice(0, 80); }",
        returnByValue: true,
      });
      unnamed.push(`${node.role && node.role.value}: ${result.value}`);
    }
    return unnamed;
  } finally {
    await cdp.detach();
  }
}
