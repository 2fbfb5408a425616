// The screens and sections of the page, drawn from the page's state `v` (main.js) as markup.

import { currentValue, sameValue, searchText, settingRow } from "./fields.js";
import { hasIcon, icon } from "./icons.js";
import { failureParts, html, t } from "./text.js";

export const VERSION = "0.2.7";

const own = (object, key) => Boolean(object) && Object.prototype.hasOwnProperty.call(object, key);
const list = (value) => (Array.isArray(value) ? value : []);
const fieldsOf = (state) => list(state.fields).filter((f) => f && typeof f.key === "string");
const running = (v) => v.state.busy === true;

// A session runs or starts, or the connection is lost: settings and tools are locked.
export const locked = (v) => running(v) || v.starting || v.lost;

// The mark of an action button that cannot act now: disabled while `blocked`; while it only waits
// for a save (or what `waiting` names) to be over, which takes a moment, marked unavailable but
// left where the focus can stay (Tab out of a changed field lands on it), and the page answers a
// press on it (main.js).
const unavailable = (v, blocked, waiting = false) =>
  blocked ? "disabled" : waiting || v.saving > 0 ? html`aria-disabled="true"` : "";

export function statusWord(v) {
  if (v.lost) return t("Connection lost");
  if (running(v)) return t("Running");
  if (v.starting) return t("Starting…");
  return t("Idle");
}

export function feedbackText(v) {
  if (v.error && v.message) return v.message;
  if (v.saving > 0) return t("Saving settings…");
  if (v.message) return v.message;
  return running(v) ? t("Session running. Settings are locked.") : t("Changes are saved automatically.");
}

// The whole text of a failure behind a "Details" control: its last lines, scrollable, with a
// button that copies them. `id` names the control (its open state outlives a redraw).
export function failureDetails(id, details) {
  if (!details) return "";
  return html`<details class="failure-details" id="${id}">
    <summary>${t("Details")}</summary>
    <div class="failure-body">
      <pre class="failure-text" id="${id}-text" role="region" aria-label="${t("Details")}" dir="ltr" tabindex="0">${details}</pre>
      <button type="button" class="button quiet" data-copy="${id}-text">${t("Copy")}</button>
    </div>
  </details>`;
}

function feedback(v, className) {
  const error = Boolean(v.error && v.message);
  return html`<div class="feedback-line"><p class="${className} feedback${error ? " is-error" : ""}">${feedbackText(v)}</p>${
    error ? failureDetails(`${className}-details`, v.details) : ""
  }</div>`;
}

// A value inside a sentence or beside a label keeps its own direction in a right-to-left page:
// "60 FPS" is not turned into "FPS 60". Paths always read left to right.
const isolated = (text) => html`<bdi>${text}</bdi>`;
const pathText = (text) => html`<bdi dir="ltr">${text}</bdi>`;

function titleId(state) {
  const metadata = state.game && state.game.metadata;
  return metadata && typeof metadata.TITLE_ID === "string" ? metadata.TITLE_ID : "";
}

function playButton(v, className, id) {
  const stop = running(v);
  // While a start or a stop is under way the button keeps its focus; the page ignores it.
  return html`<button type="button" class="${className}" id="${id}" data-action="play" ${unavailable(v, v.lost, v.starting || v.stopping)}>${icon(
    stop ? "stop" : "play",
  )}<span>${stop ? t("Stop") : t("Play")}</span></button>`;
}

// Screens without the main page.

// `v.bootStatus`: the step of the start under way.
export function bootScreen(v) {
  return html`<section class="screen-boot" aria-busy="true">
    <h1 class="boot-title">Vardenne</h1>
    <p class="boot-status">${v.bootStatus || t("Connecting to your local launcher…")}</p>
  </section>`;
}

// What the player can do about a failure that keeps the main screens away, by its kind (see
// `setupKind` in main.js).
const SETUP_ADVICE = {
  installation: "Repair the portable installation, or restore the previous version from the updates section of a working installation.",
  slow: "Restart the launcher. If the worker is this slow again, repair the portable installation.",
  state: "Fix what the message names (a file or folder that your user cannot read, for example), then restart the launcher.",
};

export function setupScreen(text, kind = "installation") {
  const { summary, details } = failureParts(text);
  return html`<section class="screen-setup">
    <h1>${t("Launcher setup required")}</h1>
    <p class="setup-error" role="alert">${summary}</p>
    <p>${t(SETUP_ADVICE[kind] || SETUP_ADVICE.installation)}</p>
    ${failureDetails("setup-details", details)}
  </section>`;
}

// A part of the player state that the worker could not read, in the section it belongs to.
const stateError = (text, className = "notice is-error") =>
  typeof text === "string" && text ? html`<p class="${className} state-error" role="alert">${text}</p>` : "";

// The top bar.

function topBar(v) {
  const searching = v.search !== "";
  const tabs = list(v.state.pages).filter((p) => p && typeof p.id === "string");
  return html`<header class="topbar">
    <a class="brand" id="brand" href="#home" data-nav="home">${
      v.logoMissing
        ? html`<span class="brand-mark brand-text" role="img" aria-label="Vardenne">Vardenne</span>`
        : html`<img class="brand-mark" src="/assets/logo-brand.png" alt="Vardenne">`
    }</a>
    <nav class="tabs" aria-label="${t("Pages")}">${tabs.map((p) => {
      const title = t(String(p.title ?? p.id));
      const current = !searching && p.id === v.page;
      return html`<button type="button" class="tab${hasIcon(p.id) ? " has-icon" : ""}" id="tab-${p.id}" data-nav="${p.id}" title="${title}" ${
        current ? html`aria-current="page"` : ""
      }>${icon(p.id)}<span class="tab-title">${title}</span></button>`;
    })}</nav>
    <div class="search">${icon("search")}<input type="search" id="search" placeholder="${t("Search all settings")}" aria-label="${t(
      "Search all settings",
    )}" aria-keyshortcuts="Control+K" autocomplete="off" spellcheck="false" value="${v.search}"></div>
  </header>`;
}

function launchBar(v) {
  const dot = v.lost ? " is-lost" : running(v) ? " is-running" : "";
  const id = titleId(v.state);
  return html`<footer class="launchbar">
    <span class="status-dot${dot}" aria-hidden="true"></span>
    <div class="launch-text">
      ${feedback(v, "launch-feedback")}
      <p class="launch-context">${
        v.backup ? t("Selected backup will be restored after confirmation.") : t("Original game files and player data are protected.")
      }</p>
    </div>
    <div class="launch-meta">
      <span class="status-word">${statusWord(v)}</span>
      ${id ? html`<span class="title-id">${isolated(id)}</span>` : ""}
      <span class="version">${isolated(`v${VERSION}`)}</span>
      <a href="#releases" data-link="releases">${t("View releases")}</a>
    </div>
    ${playButton(v, "play-button", "launch-play")}
  </footer>`;
}

// The home screen.

function chosenLabel(state, key, value) {
  const field = fieldsOf(state).find((f) => f.key === key);
  const choice = field && list(field.choices).find((c) => c && sameValue(c.value, value));
  if (choice && choice.label !== undefined) return t(String(choice.label));
  return value === undefined || value === null ? "" : String(value);
}

function chips(state) {
  const settings = state.settings && typeof state.settings === "object" ? state.settings : {};
  const game = state.game && typeof state.game === "object" ? state.game : {};
  const filter = settings.presentation_filter;
  const aspect = settings.aspect_ratio;
  const out = [
    [t("Display"), chosenLabel(state, "display_mode", settings.display_mode)],
    [t("Upscaling"), filter === "fsr1" ? "FSR 1" : chosenLabel(state, "presentation_filter", filter)],
    [t("Game frame rate"), settings.frame_rate === undefined ? "" : `${settings.frame_rate} ${t("FPS")}`],
    // A ratio ("16:9") keeps the picture's shape, with bars beside it; any other value fills the
    // window.
    [t("Bars"), typeof aspect === "string" && aspect < "a" ? t("On") : t("Off")],
  ];
  const language = fieldsOf(state).find((f) => f.key === "game_language" && f.available !== false);
  if (language) {
    const value = currentValue(language, settings);
    const ui = own(settings, "ui_language") ? settings.ui_language : "en";
    const languages = state.languages && typeof state.languages === "object" ? state.languages : {};
    out.push([t("Game language"), value === "follow" ? String(languages[ui] ?? ui) : chosenLabel(state, "game_language", value)]);
  }
  let installation = t("Game installation");
  if (game.ready) {
    const metadata = game.metadata && typeof game.metadata === "object" ? game.metadata : {};
    const parts = [metadata.TITLE_ID, metadata.APP_VER ? `v${metadata.APP_VER}` : ""].filter(Boolean);
    if (parts.length) installation += ` ${parts.join(" ")}`;
  }
  const folder = typeof settings.game_dir === "string" ? settings.game_dir : "";
  const where = game.ready ? folder : folder ? String(game.message ?? "") : t("Choose your extracted game folder");
  out.push([installation, where, "chip-wide", game.ready]);
  return html`<ul class="chips" aria-label="${t("Current settings")}">${out.map(
    ([label, shown, extra, isPath]) => html`<li class="chip${extra ? ` ${extra}` : ""}"><span class="chip-label">${label}</span><span class="chip-value" title="${shown}">${
      isPath ? pathText(shown) : isolated(shown)
    }</span></li>`,
  )}</ul>`;
}

function homeScreen(v) {
  const game = v.state.game && typeof v.state.game === "object" ? v.state.game : {};
  const pill = running(v) || v.starting ? statusWord(v) : game.ready ? t("Game files found") : t("Setup required");
  const showFeedback = v.backup && !v.message
    ? html`<p class="home-feedback feedback">${t("Selected backup will be restored after confirmation.")}</p>`
    : feedback(v, "home-feedback");
  return html`<section class="home">
    <div class="home-inner">
      <p class="status-pill${game.ready ? " is-ready" : ""}${running(v) ? " is-running" : ""}">${pill}</p>
      <h1 class="visually-hidden">Vardenne</h1>
      <p class="tagline">${t("Your game. Your settings. Ready when you are.")}</p>
      <div class="home-actions">
        ${playButton(v, "play-button play-large", "home-play")}
        ${game.ready
          ? html`<button type="button" class="button ghost" id="home-next" data-nav="graphics">${t("Configure graphics")}</button>`
          : html`<button type="button" class="button ghost" id="home-next" data-nav="game">${t("Choose your extracted game folder")}</button>`}
      </div>
      ${showFeedback}
      ${updateBanner(v)}
      ${stateError(v.state.settings_error, "home-note is-error")}
      ${chips(v.state)}
      ${game.experimental ? html`<p class="home-note">${t("Experimental edition: only TLID40517 has been tested with a real dump. If something fails, report it with the session log.")}</p>` : ""}
    </div>
  </section>`;
}

// Settings pages.

function actionButton(v, action, label, extra = "") {
  return html`<button type="button" class="button${extra ? ` ${extra}` : ""}" data-action="${action}" ${
    unavailable(v, locked(v))
  }>${t(label)}</button>`;
}

function timingSection(state) {
  const timing = state.timing && typeof state.timing === "object" ? state.timing : null;
  if (!timing) return "";
  if (timing.error) {
    return html`<section class="panel"><h2>${t("Resolved timing")}</h2><p class="notice is-error" role="alert">${timing.error}</p></section>`;
  }
  const fps = (value) => `${value} ${t("FPS")}`;
  const rows = [
    [t("Game frame rate"), fps(timing.engine_fps)],
    [t("Presentation cap"), fps(timing.fps_cap)],
    [t("Effective limit"), timing.fps_limit === null || timing.fps_limit === undefined ? t("uncapped") : fps(timing.fps_limit)],
    [t("VBlank"), timing.vblank_hz ? `${timing.vblank_hz} Hz` : t("uncapped")],
    [t("VSync"), timing.vsync ? t("On") : t("Off")],
  ];
  return html`<section class="panel">
    <h2>${t("Resolved timing")}</h2>
    <dl class="facts">${rows.map(([k, shown]) => html`<div><dt>${k}</dt><dd>${isolated(shown)}</dd></div>`)}</dl>
    <p class="note">${t("These are the values the next launch will ask for, not measurements.")}</p>
  </section>`;
}

function patchesSection(state) {
  const patches = list(state.patches).filter((p) => p && typeof p === "object");
  if (!patches.length) return "";
  return html`<section class="panel">
    <h2>${t("Patches")}</h2>
    <ul class="patches">${patches.map(
      (p) => html`<li>
        <h3>${t(String(p.title ?? ""))}${p.builtin ? ` · ${t("configured elsewhere")}` : ""}</h3>
        ${p.description ? html`<p>${t(p.description)}</p>` : ""}
        ${p.reason ? html`<p class="setting-reason">${t(p.reason)}</p>` : ""}
        ${p.warning ? html`<p class="warning">${t(p.warning)}</p>` : ""}
      </li>`,
    )}</ul>
  </section>`;
}

function savesSection(v) {
  const backups = list(v.state.backups).filter((b) => typeof b === "string");
  return html`<section class="panel">
    <h2>${t("Saves")}</h2>
    <p class="path" title="${v.state.saves_dir}">${pathText(v.state.saves_dir)}</p>
    ${stateError(v.state.saves_error)}
    <div class="button-row">
      <button type="button" class="button" data-location="saves">${t("Open saves folder")}</button>
      ${actionButton(v, "saves.import", "Import saves…")}
    </div>
    <div class="backup-choice">
      <label for="backup-choice">${t("Save backup")}</label>
      <select id="backup-choice" data-backup ${running(v) ? "disabled" : ""}>
        <option value="" ${v.backup ? "" : "selected"}>${t("Use current saves")}</option>
        ${backups.map((name) => html`<option value="${name}" ${name === v.backup ? "selected" : ""}>${name}</option>`)}
      </select>
      <p class="note">${v.backup ? t("Play will ask to restore the selected backup first.") : t("Play uses the current save data.")}</p>
    </div>
    <div class="button-row">
      ${actionButton(v, "saves.backup", "Back up saves now")}
      ${actionButton(v, "saves.restore", "Restore selected backup")}
    </div>
  </section>`;
}

// The update control.

// The status as the page keeps it: the operation's object with defaults for missing members.
export function updateStatusOf(raw) {
  const s = raw && typeof raw === "object" ? raw : {};
  const text = (value, fallback = "") => (typeof value === "string" ? value : fallback);
  const count = (value) => (Number.isFinite(value) ? value : 0);
  return {
    state: text(s.state, "idle") || "idle",
    version: text(s.version),
    downloaded: count(s.downloaded),
    total: count(s.total),
    channel: text(s.channel, "preview") || "preview",
    automatic: s.automatic === true,
    error: text(s.error),
    recovery_pending: s.recovery_pending === true,
    recovery_blocked: s.recovery_blocked === true,
    rollback_available: s.rollback_available === true,
    install_available: s.install_available === true,
    install_reason: text(s.install_reason),
    configured: s.configured !== false,
  };
}

export function downloadPercent(u) {
  return u.total > 0 ? Math.min(100, Math.round((u.downloaded / u.total) * 100)) : 0;
}

export function updateLine(u) {
  if (!u) return t("Update state unavailable");
  if (u.recovery_blocked) return t("An interrupted update needs your decision");
  if (u.recovery_pending) return t("Restoring the previous version");
  if (!u.configured) return t("Updates are turned off in this build");
  switch (u.state) {
    case "checking":
      return t("Checking for updates…");
    case "available":
      return `${t("Update available")}: ${u.version}`;
    case "current":
      return `${t("Up to date")}: ${u.version}`;
    case "staged":
      return `${t("Ready to install")}: ${u.version}`;
    case "downloading":
      return `${t("Downloading")} ${downloadPercent(u)}%`;
    case "failed":
      return t("Update failed");
    default:
      return t("No update checked yet");
  }
}

const megabytes = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;

// The updates panel. `free`: nothing is disabled (the update-attention screen).
export function updatesPanel(v, free = false) {
  const u = v.update;
  const busy = !free && locked(v);
  const working = !u || u.state === "checking" || u.state === "downloading";
  // A build without the release key checks nothing; its panel says so once, in its status line.
  const off = u && !u.configured;
  const button = (action, label, disabled, extra = "") =>
    html`<button type="button" class="button${extra}" data-action="${action}" ${unavailable(v, disabled)}>${t(label)}</button>`;
  const stable = u && u.channel === "stable";
  return html`<section class="panel updates" id="updates" aria-labelledby="updates-title">
    <h2 id="updates-title">${t("Updates")}</h2>
    <p class="update-line">${updateLine(u)}</p>
    ${u && !off
      ? html`<p class="note">${t("Channel: ")}${stable ? t("Stable — released builds only") : t("Preview — every published Quill preview")} · ${
          u.automatic ? t("Checked on start") : t("Checked only when you ask")
        }</p>`
      : ""}
    ${off ? "" : html`<p class="note">${t("An update replaces only launcher files and keeps your saves, settings, mods and patches. An interrupted update is restored before the launcher starts.")}</p>`}
    ${u && u.state === "downloading"
      ? html`<div class="progress-line" id="update-progress">
          <progress max="100" value="${downloadPercent(u)}" aria-label="${t("Download progress")}"></progress>
          <p>${isolated(megabytes(u.downloaded))} / ${isolated(megabytes(u.total))}</p>
        </div>`
      : ""}
    ${u && u.state === "staged" && !u.install_available && u.install_reason ? html`<p class="notice">${t(u.install_reason)}</p>` : ""}
    ${u && u.error ? html`<p class="notice is-error">${u.error}</p>` : ""}
    <div class="button-row" id="update-actions">
      ${button("update.check", "Check for updates", busy || working || off)}
      ${u && u.state === "available" ? button("update.download", "Download update", busy || working, " primary") : ""}
      ${u && u.state === "downloading" ? button("update.cancel", "Cancel download", busy || u.requested === true) : ""}
      ${u && u.state === "staged" && u.install_available ? button("update.install", "Install and restart", busy || working, " primary") : ""}
      ${u && (u.recovery_blocked || u.recovery_pending)
        ? button("update.restore", "Restore previous version", busy)
        : u && u.rollback_available
          ? button("update.restore", "Roll back this update", busy)
          : ""}
      <a class="button quiet" id="update-releases" href="#releases" data-link="releases">${t("View releases")}</a>
    </div>
  </section>`;
}

// The home screen's pointer to the updates panel, when an update needs a look.
function updateBanner(v) {
  const u = v.update;
  if (!u || !(["available", "staged", "downloading", "failed"].includes(u.state) || u.recovery_blocked)) return "";
  return html`<div class="update-banner">
    <p class="update-line">${updateLine(u)}</p>
    ${u.error ? html`<p class="update-error">${u.error}</p>` : ""}
    <button type="button" class="button ghost" id="open-updates" data-nav="system">${t("Open updates")}</button>
  </div>`;
}

// Shown instead of the main screens when the worker cannot be reached because of an update.
export function attentionScreen(v) {
  const { summary, details } = failureParts(v.setupText);
  return html`<section class="screen-attention">
    <h1>${t("Update needs your attention")}</h1>
    <p class="setup-error" role="alert">${summary}</p>
    ${failureDetails("attention-details", details)}
    ${v.message ? html`<p class="feedback${v.error ? " is-error" : ""}">${v.message}</p>` : ""}
    ${updatesPanel(v, true)}
  </section>`;
}

export function outputText(state) {
  const pieces = list(state.logs).map((piece) => String(piece));
  return pieces.length ? pieces.join("") : t("No session output yet.");
}

function utilitiesSection(v) {
  const logfile = v.logfile || (typeof v.state.logfile === "string" ? v.state.logfile : "");
  return html`<section class="panel">
    <h2>${t("Utilities")}</h2>
    <div class="button-row">
      ${actionButton(v, "verify", "Verify files")}
      ${actionButton(v, "prepare", "Prepare game")}
      ${actionButton(v, "cache.clear", "Clear shader cache")}
      ${actionButton(v, "shortcut.create", "Create desktop shortcut")}
      ${actionButton(v, "steam.add", "Add to Steam")}
    </div>
  </section>
  ${updatesPanel(v)}
  <section class="panel">
    <h2>${t("Support and files")}</h2>
    <div class="button-row">
      <button type="button" class="button" data-link="issues">${t("Report an issue")}</button>
      <button type="button" class="button" data-location="installation">${t("Open installation")}</button>
      <button type="button" class="button" data-location="state">${t("Open player data")}</button>
      <button type="button" class="button" data-location="logs">${t("Open logs")}</button>
    </div>
    <dl class="facts paths">
      <div><dt>${t("Player data")}</dt><dd title="${v.state.state_dir}">${pathText(v.state.state_dir)}</dd></div>
      <div><dt>${t("Session log")}</dt><dd title="${logfile}">${logfile ? pathText(logfile) : t("No session yet")}</dd></div>
    </dl>
    <details class="output" id="session-output-box" ${v.outputOpen ? "open" : ""}>
      <summary>${t("Session output")}</summary>
      <pre id="session-output" role="region" aria-label="${t("Session output")}" tabindex="0">${outputText(v.state)}</pre>
    </details>
  </section>`;
}

// The achievements view.

const LOCALES = { en: "en", ru: "ru", ar: "ar", es: "es", pt: "pt-BR", fr: "fr", de: "de", it: "it", pl: "pl", tr: "tr", zh: "zh-Hans", ja: "ja", ko: "ko" };

export function unlockTime(seconds, language) {
  if (!Number.isInteger(seconds) || seconds <= 0 || seconds > 8.64e12) return "";
  const locale = own(LOCALES, language) ? LOCALES[language] : "en";
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(seconds * 1000));
}

function byId(a, b) {
  if (typeof a.id === "number" && typeof b.id === "number") return a.id - b.id;
  const x = String(a.id);
  const y = String(b.id);
  return x < y ? -1 : x > y ? 1 : 0;
}

function achievementsView(v) {
  const state = v.state;
  const catalog = list(state.trophy_catalog).filter((c) => c && typeof c === "object" && c.id !== undefined);
  const earned = new Map(list(state.trophies).filter((e) => e && e.id !== undefined).map((e) => [String(e.id), e]));
  const entries = new Map(catalog.map((c) => [String(c.id), { ...c, catalogued: true }]));
  for (const [id, e] of earned) if (!entries.has(id)) entries.set(id, { id: e.id });
  const sorted = [...entries.values()].sort(byId);
  const language = state.settings && typeof state.settings.ui_language === "string" ? state.settings.ui_language : "en";
  const earnedCount = catalog.filter((c) => earned.has(String(c.id))).length;
  let summary = "";
  if (state.trophy_error) {
    summary = stateError(state.trophy_error);
  } else if (catalog.length) {
    summary = html`<div class="progress-line">
      <p>${earnedCount} / ${catalog.length} ${t("installed achievements earned")}</p>
      <progress max="${catalog.length}" value="${earnedCount}" aria-label="${t("Achievements earned")}"></progress>
    </div>`;
  }
  const items = sorted.map((entry) => {
    const unlock = earned.get(String(entry.id));
    const hiddenLocked = entry.hidden && !unlock;
    const name = hiddenLocked ? t("Hidden trophy") : entry.name ? String(entry.name) : `${t("Trophy")} ${entry.id}`;
    const status = state.trophy_error ? t("Unlock status unavailable") : unlock ? t("Unlocked") : t("Locked");
    const time = unlock ? unlockTime(unlock.unlocked_at, language) : "";
    const grade = typeof entry.grade === "string" && entry.grade ? entry.grade[0].toUpperCase() + entry.grade.slice(1) : "";
    return html`<li class="trophy${unlock ? " is-unlocked" : ""}">
      ${entry.icon && !hiddenLocked
        ? html`<img class="trophy-icon" src="${entry.icon}" width="64" height="64" loading="lazy" alt="">`
        : html`<span class="trophy-icon placeholder" aria-hidden="true"></span>`}
      <div class="trophy-text">
        <h3>${name}</h3>
        ${entry.detail && !hiddenLocked ? html`<p>${entry.detail}</p>` : ""}
        <p class="trophy-meta">${grade ? html`<span>${t(grade)}</span>` : ""}<span class="trophy-status">${status}</span>${
          unlock && !state.trophy_error ? html`<span>${time || t("Unlock time unavailable")}</span>` : ""
        }</p>
      </div>
    </li>`;
  });
  return html`<div class="achievements">
    ${summary}
    ${state.trophy_catalog_error ? html`<p class="note quiet">${state.trophy_catalog_error}</p>` : ""}
    ${items.length
      ? html`<ul class="trophies">${items}</ul>`
      : state.trophy_error
        ? "" // the unlocks could not be read: the error above says so
        : html`<p class="empty">${t("No earned trophies recorded yet. Unlocks appear here when the game writes them.")}</p>`}
  </div>`;
}

// The fields a settings page shows: every available field matching the search, or the
// available fields of the page.
export function shownFields(v) {
  const available = fieldsOf(v.state).filter((f) => f.available !== false);
  if (v.search !== "") {
    const wanted = v.search.toLowerCase();
    return available.filter((f) => searchText(f).includes(wanted));
  }
  return available.filter((f) => f.page === v.page);
}

function settingsPage(v) {
  const searching = v.search !== "";
  const fields = shownFields(v);
  const page = list(v.state.pages).find((p) => p && p.id === v.page);
  const achievements = !searching && v.page === "achievements";
  const title = searching ? t("Search settings") : achievements ? t("Achievements") : t(String((page && page.title) ?? v.page));
  const subtitle = searching
    ? `${fields.length} ${t("matching options")}`
    : achievements
      ? t("Names and pictures come from the game's installed trophy data; unlocks come from its save data.")
      : t("Valid changes save automatically. Game settings take effect on the next launch.");
  const hasFields = !searching && fieldsOf(v.state).some((f) => f.page === v.page);
  const quietEmpty = !searching && ["performance", "game", "system", "achievements"].includes(v.page);
  const locks = locked(v);
  const rows = fields.length
    ? html`${stateError(v.state.settings_error)}<div class="settings">${fields.map((f) => settingRow(f, v.state.settings, locks))}</div>`
    : quietEmpty
      ? ""
      : html`<p class="empty">${t("No matching settings. Try a different search.")}</p>`;
  const extra = searching
    ? ""
    : v.page === "performance"
      ? timingSection(v.state)
      : v.page === "game"
        ? html`${patchesSection(v.state)}${savesSection(v)}`
        : v.page === "system"
          ? utilitiesSection(v)
          : "";
  return html`<section class="page">
    <header class="page-head">
      <div>
        <h1 id="page-title" tabindex="-1">${title}</h1>
        <p class="subtitle">${subtitle}</p>
      </div>
      ${hasFields ? html`<button type="button" class="button quiet" data-action="reset" ${unavailable(v, locked(v))}>${t("Reset section")}</button>` : ""}
    </header>
    ${achievements ? html`${achievementsView(v)}${rows}` : html`${rows}${extra}`}
  </section>`;
}

// The main screens: the top bar, home or a settings page, and (but on home) the launch bar.
export function mainScreen(v) {
  const home = v.page === "home" && v.search === "";
  return html`<div class="screen-main${home ? " showing-home" : ""}">
    ${topBar(v)}
    <main class="content" id="content">${home ? homeScreen(v) : settingsPage(v)}</main>
    ${home ? "" : launchBar(v)}
  </div>`;
}
