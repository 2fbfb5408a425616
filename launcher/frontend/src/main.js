// The launcher's page: boots against the shell's bridge, draws the worker's state, saves every
// valid change at once (one save after another), runs the actions and follows the worker's
// events.

import morphdom from "morphdom";

import { BRIDGE_MISSING, call, operation, subscribe, waitForBridge } from "./bridge.js";
import { controlValue, currentValue, InvalidValue } from "./fields.js";
import { errorText, failureParts, html, requestEnding, setTranslations, t } from "./text.js";
import { attentionScreen, bootScreen, downloadPercent, mainScreen, outputText, setupScreen, updateLine, updateStatusOf } from "./views.js";

// The end of the session output that the page keeps, in characters.
const KEPT_OUTPUT = 65536;
const ACHIEVEMENTS_POLL_MS = 3000;
const DOWNLOAD_POLL_MS = 500;
// How long the first state may take before the boot screen says that the worker is slow.
const SLOW_WORKER_MS = 5000;

// The page's state; the views draw from it.
const v = {
  screen: "boot", // "boot", "main", "attention" or "setup"
  bootStatus: "", // the boot screen's step; empty while the bridge is awaited
  setupText: "",
  setupKind: "installation", // what the set-up screen advises: "installation", "slow" or "state"
  state: null, // the worker's state
  page: "home",
  search: "",
  backup: "",
  message: "",
  error: false,
  details: "", // the whole text of the failure shown, behind its "Details" control
  starting: false,
  stopping: false, // a stop has been asked for and the session has not ended yet
  lost: false,
  lostReason: "", // why the worker connection ended
  saving: 0,
  logfile: "",
  outputOpen: false,
  confirming: false,
  logoMissing: false, // the brand picture did not load: its text is drawn instead
  update: null, // the last known update status; null while unknown
};

let view;
let dialog;
let announcer; // the page's one live region

const running = () => Boolean(v.state && v.state.busy === true);

// Shows a message; a failure shows one line of what happened, and its whole text behind
// "Details".
function show(message, error = false) {
  // Once the connection is lost, every request fails with the reason already reported.
  if (error && v.lost && message === v.lostReason) return;
  const parts = error ? failureParts(message) : { summary: message, details: "" };
  v.message = parts.summary;
  v.details = parts.details;
  v.error = error;
}

function fail(failure) {
  show(errorText(failure), true);
  draw();
}

// Drawing.

function applyLanguage() {
  const settings = v.state && v.state.settings;
  const language = settings && typeof settings.ui_language === "string" && settings.ui_language ? settings.ui_language : "en";
  const root = document.documentElement;
  const lang = language === "pt" ? "pt-BR" : language;
  const dir = language === "ar" ? "rtl" : "ltr";
  if (root.lang !== lang) root.lang = lang;
  if (root.dir !== dir) root.dir = dir;
}

// The controls that take the focus, in the page's order.
const FOCUSABLE = "a[href], button, input, select, textarea, summary, [tabindex]";

// The focused control of the page, and the controls before and after it, so that the focus can be
// given back after a change of the page: to the control itself, else to the nearest one after it
// that can take it, else to the nearest one before it.
function captureFocus() {
  const element = document.activeElement;
  if (!element || element === document.body || !view.contains(element)) return null;
  const controls = [...view.querySelectorAll(FOCUSABLE)];
  const at = controls.indexOf(element);
  const kept = { element, id: element.id, after: controls.slice(at + 1), before: controls.slice(0, Math.max(at, 0)).reverse() };
  if (element.matches("input:not([type=checkbox]), textarea")) {
    kept.value = element.value;
    try {
      kept.selection = [element.selectionStart, element.selectionEnd, element.selectionDirection];
    } catch {
      kept.selection = null; // number fields have no selection
    }
  }
  return kept;
}

// Whether a control of the page can hold the focus: shown and not disabled.
const canFocus = (element) =>
  Boolean(element) && view.contains(element) && !element.disabled && element.getClientRects().length > 0;

// Gives the focus back after a change of the page that took it (a control removed, replaced,
// disabled or moved). It is never left to the page's body. (A disabled control may still be the
// focused one until the browser next looks.)
function restoreFocus(kept) {
  if (!kept || (document.activeElement === kept.element && canFocus(kept.element))) return;
  const same = [kept.element, kept.id && view.querySelector(`#${CSS.escape(kept.id)}`)].find(canFocus);
  const instead = kept.instead && [...view.querySelectorAll("button")].find((e) => elementKey(e) === kept.instead);
  const element = same || (canFocus(instead) ? instead : null) || [...kept.after, ...kept.before].find(canFocus);
  if (!element) return;
  if (same && kept.value !== undefined && element.value !== kept.value) element.value = kept.value;
  element.focus({ preventScroll: true });
  if (same && kept.selection && kept.selection[0] !== null) {
    try {
      element.setSelectionRange(...kept.selection);
    } catch {
      // not a text field
    }
  }
}

// What the player holds in an element that a redraw keeps: the text of the field being typed in
// (saved when it changes), and whether a disclosure is open. An option already chosen as drawn
// is left alone: the morphing would take its list's choice away and give it back.
function keepHeld(shown, drawn) {
  if (shown === document.activeElement && shown.matches("input:not([type=checkbox]), textarea")) drawn.value = shown.value;
  if (shown.nodeName === "DETAILS") drawn.open = shown.open;
  if (shown.nodeName === "OPTION") return !(shown.selected === drawn.selected && shown.isEqualNode(drawn));
  return true;
}

// Elements are matched by their id, else by their action, else by their place and kind: a control
// is never made into another one that takes its place (a panel's Cancel into its Install).
const elementKey = (node) =>
  node.nodeType === Node.ELEMENT_NODE ? node.id || (node.hasAttribute("data-action") ? `action ${node.getAttribute("data-action")}` : "") : "";

// Draws the page from the state. The new markup is morphed into the page shown: every element
// that stays is kept, with only what changed in it written, so that an answer that changes
// nothing changes no element, and a button being pressed or a control with the focus stays the
// one it is. Where an element is replaced, the focused control (or the nearest one after it), its
// text and selection, and the content's scroll position are brought back. While a press is held
// on a control, the drawing waits for its release.
function draw() {
  if (pressed) {
    drawLater = true;
    return;
  }
  drawLater = false;
  setTranslations(v.state && v.state.translations);
  applyLanguage();
  const kept = captureFocus();
  const content = view.querySelector("#content");
  const scroll = content ? [content.scrollTop, content.scrollLeft] : null;
  const output = view.querySelector("#session-output");
  const outputScroll = output ? { atEnd: atEnd(output), top: output.scrollTop } : null;
  const screens = { main: mainScreen, attention: attentionScreen, setup: (w) => setupScreen(w.setupText, w.setupKind) };
  const shown = unsaved.length > 0 && v.state ? { ...v, state: { ...v.state, settings: shownSettings(v.state.settings) } } : v;
  const markup = (screens[v.screen] || bootScreen)(shown);
  // Parsed in a template, where nothing loads or runs until it is in the page.
  const next = document.createElement("template");
  next.innerHTML = `<div>${markup}</div>`;
  // Secrets reach the page only as the fields' values, never as markup.
  for (const input of next.content.querySelectorAll("input[data-secret]")) {
    const field = fieldOf(input.dataset.field);
    const value = field ? currentValue(field, shown.state.settings) : "";
    input.value = typeof value === "string" ? value : "";
  }
  keepFocusable(kept, next.content);
  morphdom(view, next.content.firstElementChild, { childrenOnly: true, getNodeKey: elementKey, onBeforeElUpdated: keepHeld });
  const drawn = view.querySelector("#content");
  if (drawn && scroll && (drawn.scrollTop !== scroll[0] || drawn.scrollLeft !== scroll[1])) {
    [drawn.scrollTop, drawn.scrollLeft] = scroll;
  }
  // The session output stays at its end while it is read there, and where it was otherwise.
  const box = view.querySelector("#session-output");
  if (box && outputScroll) {
    const top = outputScroll.atEnd ? box.scrollHeight - box.clientHeight : outputScroll.top;
    if (Math.abs(box.scrollTop - top) >= 1) box.scrollTop = top;
  }
  restoreFocus(kept);
  announce();
}

// What the page says through its one live region: each change of what it shows once (the
// feedback line; the update status where it is shown, a download's progress by quarters), and
// nothing for a screen just drawn, which is read as it is. A text shown twice (the feedback and
// the update status alike) is said once.
const said = { screen: "", feedback: "", update: "" };

function spoken() {
  if (v.screen === "boot") return { feedback: v.bootStatus, update: "" };
  if (v.screen !== "main" && v.screen !== "attention") return { feedback: "", update: "" };
  const feedback = v.message || (v.screen !== "main" ? "" : v.saving > 0 ? t("Saving settings…") : running() ? t("Session running. Settings are locked.") : "");
  let update = "";
  if (view.querySelector(".update-line")) {
    update = v.update && v.update.state === "downloading" && !v.update.recovery_blocked && !v.update.recovery_pending && v.update.configured
      ? `${t("Downloading")} ${Math.floor(downloadPercent(v.update) / 25) * 25}%`
      : updateLine(v.update);
  }
  return { feedback, update };
}

function announce() {
  const now = spoken();
  const fresh = v.screen !== said.screen;
  const told = [];
  for (const source of ["feedback", "update"]) {
    const text = now[source];
    if (text !== said[source] && text && !told.includes(text)) told.push(text);
    said[source] = text;
  }
  said.screen = v.screen;
  if (!fresh && told.length) announcer.textContent = told.join(" ");
}

const atEnd = (box) => box.scrollTop + box.clientHeight >= box.scrollHeight - 4;

// Why a control cannot act now, said when it is pressed while it keeps the focus.
function unavailableReason() {
  if (v.lost) return t("Not available: the connection to the worker is lost.");
  if (running() || v.starting) return t("Not available while a session runs.");
  if (v.update && ["checking", "downloading"].includes(v.update.state)) return t("Not available until the update step under way is over.");
  return t("Not available right now.");
}

// A button with the focus that the new markup disables while it waits (its session, a check for
// updates) is marked unavailable instead, with its reason, so that the focus stays where the
// player pressed rather than moving on to another control (the next Enter would act there).
// A focused control that the new markup replaces by another in its place (Download update by
// Cancel download in a row of buttons) hands the focus to that one.
function keepFocusable(kept, markup) {
  const key = kept && elementKey(kept.element);
  if (!key || !kept.element.matches("button")) return;
  let same = [...markup.querySelectorAll("button")].find((e) => elementKey(e) === key);
  const row = kept.element.parentElement;
  if (!same && row && row.id) {
    const controls = (parent) => (parent ? [...parent.children].filter((e) => e.matches(FOCUSABLE)) : []);
    const at = controls(row).indexOf(kept.element);
    const instead = controls(markup.querySelector(`#${CSS.escape(row.id)}`))[at];
    if (instead && instead.matches("button")) {
      same = instead;
      kept.instead = elementKey(instead);
    }
  }
  if (!same || !same.hasAttribute("disabled")) return;
  same.removeAttribute("disabled");
  same.setAttribute("aria-disabled", "true");
  same.dataset.unavailable = unavailableReason();
  same.title = same.dataset.unavailable;
}

// The controls that act when clicked, and what a press may be held on.
const CLICKABLE = "[data-nav], [data-action], [data-link], [data-location], [data-browse], [data-clear], [data-copy]";
const PRESSABLE = `${CLICKABLE}, summary, label`;

// A press held on a control: the page is drawn again once it is let go (after its click), so
// that no change of the page moves the control out from under it (the update banner coming in
// above home's Play, a notice above a panel's buttons), and the click acts where it was aimed.
let pressed = false;
let drawLater = false; // a drawing waits for the press to end

function pressDown(event) {
  if (event.isPrimary && event.button === 0 && event.target.closest(PRESSABLE)) pressed = true;
}

function pressEnd() {
  if (!pressed) return;
  pressed = false;
  // The click comes in the same task as the release: the drawing after it.
  if (drawLater) setTimeout(() => drawLater && draw());
}

// Updates the session output where it is shown, without redrawing.
function drawOutput() {
  const box = view.querySelector("#session-output");
  if (!box) return;
  const follow = atEnd(box);
  box.textContent = outputText(v.state);
  if (follow) box.scrollTop = box.scrollHeight;
}

function fieldOf(key) {
  const fields = v.state && Array.isArray(v.state.fields) ? v.state.fields : [];
  return fields.find((f) => f && f.key === key);
}

// The end of the output pieces that the page keeps: at most KEPT_OUTPUT characters.
function keptOutput(pieces) {
  let size = 0;
  let from = pieces.length;
  while (from > 0 && size + String(pieces[from - 1]).length <= KEPT_OUTPUT) size += String(pieces[--from]).length;
  const kept = pieces.slice(from);
  if (from > 0 && size < KEPT_OUTPUT) kept.unshift(String(pieces[from - 1]).slice(size - KEPT_OUTPUT));
  return kept;
}

// Takes a state the worker gave. A chosen save backup that it no longer lists (deleted meanwhile)
// is chosen no more: the list shows the current saves, and Play would ask to restore it.
function takeState(next) {
  v.state = next;
  if (!running()) v.stopping = false;
  if (v.backup && !(Array.isArray(next.backups) && next.backups.includes(v.backup))) v.backup = "";
}

// The changes being saved, in order ({ key, value }). Until its save is answered, a change shows
// over the stored state, so that a list or switch shows what the player chose and a next step
// (an arrow key, a second click) goes on from there.
const unsaved = [];

// The settings as shown: the stored ones with the changes being saved applied as the worker
// applies them (a binding changes the buttons it names; null gives a button its default).
function shownSettings(settings) {
  let shown = settings && typeof settings === "object" ? settings : {};
  for (const { key, value } of unsaved) {
    const field = fieldOf(key);
    let next = value;
    if (field && field.kind === "bindings") {
      const current = currentValue(field, shown);
      next = current && typeof current === "object" && !Array.isArray(current) ? { ...current } : {};
      for (const [button, choice] of Object.entries(value)) {
        if (choice === null) delete next[button];
        else next[button] = choice;
      }
    }
    shown = { ...shown, [key]: next };
  }
  return shown;
}

// The confirmation dialog: one question at a time; Cancel and Escape answer no. Focus returns
// to where it was.

let answer = null; // settles the open question
let closeAsked = false; // the open question is whether to stop the session and close

function confirmation(title, detail, button = t("Confirm")) {
  if (answer || dialog.open) return Promise.resolve(false);
  v.confirming = true;
  const back = captureFocus();
  dialog.innerHTML = String(html`<h2 id="confirm-title">${title}</h2>
    <p id="confirm-detail">${detail}</p>
    <div class="confirm-buttons">
      <button type="button" class="button" id="confirm-no">${t("Cancel")}</button>
      <button type="button" class="button primary" id="confirm-yes">${button}</button>
    </div>`);
  return new Promise((resolve) => {
    answer = (yes) => {
      answer = null;
      v.confirming = false;
      if (dialog.open) dialog.close();
      dialog.innerHTML = "";
      restoreFocus(back);
      resolve(yes);
    };
    dialog.showModal();
    dialog.querySelector("#confirm-no").focus();
  });
}

// The dialog's answers: its buttons, and Escape (or any other way it closes) for no.
function answerFromDialog(event) {
  if (!answer) return;
  if (event.type === "click") {
    const button = event.target.closest("button");
    if (button && (button.id === "confirm-yes" || button.id === "confirm-no")) answer(button.id === "confirm-yes");
  } else if (event.type === "cancel" || !dialog.open) {
    answer(false);
  }
}

// Saving: strictly one save after another, whatever the outcome of the one before. Each sends
// only the setting changed (of bindings, only the button), never values from the page's copy of
// the state, which another launcher may have changed meanwhile; afterwards the page shows the
// state as stored, with the changes still being saved over it.

let saves = Promise.resolve();

function save(key, value) {
  const change = { key, value };
  unsaved.push(change);
  v.saving += 1;
  show("");
  draw();
  const run = async () => {
    try {
      const next = await call("settings.set", { values: { [key]: value } });
      if (next && typeof next === "object") takeState(next);
      show(t("Saved — applies on next launch."));
    } catch (failure) {
      show(errorText(failure), true);
      // The control goes back to what is stored.
      await reload().catch(() => {});
    }
    unsaved.splice(unsaved.indexOf(change), 1);
    v.saving -= 1;
    draw();
  };
  saves = saves.then(run, run);
  return saves;
}

// The set-up screen's advice for a state request that failed: the worker that ended or never
// answered points at the installation; a worker that answered with an error, at what it names
// (the player data it cannot read, say), which no repair of the installation would change.
function setupKind(text) {
  const ending = requestEnding(text);
  return ending === "timeout" ? "slow" : ending === "refused" ? "state" : "installation";
}

async function reload() {
  const next = await call("state.get");
  if (next && typeof next === "object") takeState(next);
}

// Session results, of a "done" event's data or of the state's last exit.
function sessionResult(data) {
  if (!Array.isArray(data) || !Number.isInteger(data[0])) {
    return [t("The backend ended without a valid exit status."), true];
  }
  const [code, mode, stopped] = data;
  if (code === 130) return [t("Session stopped."), false];
  if (code !== 0) {
    const log = v.logfile || (v.state && typeof v.state.logfile === "string" ? v.state.logfile : "");
    return [`${t("Session failed (exit")} ${code}${t("). Log:")} ${log || t("Open player data to inspect the session logs.")}`, true];
  }
  if (stopped === true) return [t("Session stopped."), false];
  if (mode === "verify") return [t("Verification completed."), false];
  if (mode === "prepare") return [t("Preparation completed."), false];
  return [t("Session ended."), false];
}

// Updates.

// The launcher's answers about the update come in any order (each call is answered on its own),
// and a download the page has asked for reaches the launcher some time after the page shows it.
// So a status asked for before the page last changed what it shows is dropped when it comes, and
// so, until the launcher reports the download the page asked for, is a status without it: it
// describes the time before.
let updateAsked = 0; // numbers the status requests and the page's own changes
let updateShown = 0; // the number of the status shown

function setUpdate(status) {
  updateShown = ++updateAsked;
  takeUpdate(status);
}

const CANCELLED = "Download cancelled.";

// What the page says of a cancelled download: one that the launcher reports staged was not
// cancelled, having finished before the cancel reached it.
const cancelOutcome = () => t(v.update && v.update.state === "staged" ? "The download had finished before it could be cancelled." : CANCELLED);

// Shows a status; one that comes after the page said a download was cancelled says so truly.
function takeUpdate(status) {
  v.update = status;
  if (!v.error && v.message === t(CANCELLED)) show(cancelOutcome());
}

// Whether a status is from before the launcher had the download the page asked for.
const beforeRequest = (status) => Boolean(v.update && v.update.requested) && status.state !== "downloading";

// Reads the status and shows it unless it is out of date. `settled`: the page's own update
// call has returned, so that the status is its outcome.
async function readUpdate(settled = false) {
  const asked = ++updateAsked;
  const status = updateStatusOf(await operation("UpdateState"));
  if ((!settled && beforeRequest(status)) || asked < updateShown) return;
  updateShown = asked;
  takeUpdate(status);
}

async function refreshUpdate(settled = false) {
  try {
    await readUpdate(settled);
  } catch {
    setUpdate(null);
  }
}

// Clears the message an update action showed, unless another has replaced it meanwhile (a
// cancelled download ends after "Download cancelled." is shown).
function clearShown(message) {
  if (v.message === message && !v.error) show("");
}

// Runs a check or a download: shows `message` and the status as `shown` until the operation
// returns, then the status the launcher reports.
async function runUpdate(name, message, shown) {
  show(message);
  setUpdate({ ...updateStatusOf(v.update), ...shown, error: "" });
  draw();
  try {
    await operation(name);
  } finally {
    await refreshUpdate(true);
  }
  clearShown(message);
}

async function updateAction(action) {
  switch (action) {
    case "update.check":
      await runUpdate("UpdateCheck", t("Checking for updates…"), { state: "checking" });
      break;
    case "update.download":
      // `requested`: shown, not yet reported by the launcher (it cannot be cancelled before).
      await runUpdate("UpdateDownload", t("Downloading the update…"), { state: "downloading", downloaded: 0, requested: true });
      break;
    case "update.cancel":
      await operation("UpdateCancel");
      await refreshUpdate();
      show(cancelOutcome());
      break;
    case "update.install":
      if (!(await confirmation(t("Install and restart?"),
        t("The launcher closes so that the update can replace its own files. Saves, settings, mods and patches are kept. The launcher reopens when the update is done."),
        t("Install and restart")))) return;
      await operation("UpdateInstall");
      break;
    case "update.restore":
      if (!(await confirmation(t("Restore the previous version?"),
        t("The interrupted update is rolled back from its verified backup. Choose this only after reading the recorded failure."),
        t("Restore previous version")))) return;
      await operation("UpdateRestore");
      break;
  }
  draw();
}

function onUpdate(status) {
  const next = updateStatusOf(status);
  if (beforeRequest(next)) return;
  setUpdate(next);
  if (v.update.state === "available") show(`${t("Update available")}: ${v.update.version}`);
  else if (v.update.recovery_blocked) show(t("An interrupted update needs your decision"));
  if (v.update.state === "failed") show(v.update.error || t("Update failed"), true);
  draw();
}

function pollDownload() {
  if (document.visibilityState !== "visible" || !v.update || v.update.state !== "downloading") return;
  readUpdate().then(draw, () => {});
}

// Actions.

async function startSession(mode) {
  if (v.starting || v.lost || v.saving > 0) return;
  v.starting = true;
  try {
    const params = { mode };
    if (mode === "play" && v.backup) {
      const yes = await confirmation(
        t("Restore save backup?"),
        `${v.backup}. ${t("Current saves will be backed up before restoring. The game will then start; choose Continue or Load.")}`,
        t("Restore and play"),
      );
      if (!yes) return;
      params.backup = v.backup;
      params.confirmed = true;
    }
    show(t("Starting session…"));
    draw();
    const started = await call("session.start", params);
    if (started && typeof started.logfile === "string") v.logfile = started.logfile;
    v.backup = "";
    await reload();
    // Once the session runs, the feedback says so ("Session running. Settings are locked.").
    if (running()) clearShown(t("Starting session…"));
    else if (v.state.last_exit !== null && v.state.last_exit !== undefined) {
      show(...sessionResult([v.state.last_exit, mode, false]));
    }
  } catch (failure) {
    show(errorText(failure), true);
  } finally {
    v.starting = false;
    draw();
  }
}

// An action that asks first (when `question` is given), sends a request and reports.
async function request(question, method, params, done) {
  if (question && !(await confirmation(...question))) return;
  const result = await call(method, params);
  // An action that answers without a state (a new backup, a shortcut) has changed it all the
  // same: it is read again.
  if (result && typeof result === "object" && result.settings) takeState(result);
  else await reload();
  show(done(result), false);
}

async function act(action) {
  // Play or Stop pressed while a start is under way: the start is the answer.
  if (action === "play" && v.starting) return;
  if (v.saving > 0) {
    show(t("Wait for settings to finish saving."));
    draw();
    return;
  }
  if (action === "play" && running()) {
    // Stop pressed again while a stop is under way: the stop is the answer.
    if (v.stopping) return;
    v.stopping = true;
    // Shown as the request goes out: the session's end may be reported before its answer.
    const stopping = call("session.stop");
    show(t("Stopping session…"));
    draw();
    try {
      await stopping;
    } catch (failure) {
      v.stopping = false;
      throw failure;
    }
    return;
  }
  if (action === "play" || action === "verify" || action === "prepare") {
    await startSession(action);
    return;
  }
  if (action.startsWith("update.")) {
    await updateAction(action);
    return;
  }
  switch (action) {
    case "reset":
      await request([t("Reset section?"), t("Reset this section to validated defaults?"), t("Reset")], "settings.reset",
        { page: v.page }, () => t("Section reset."));
      break;
    case "saves.restore": {
      if (!v.backup) {
        show(t("Choose a save backup first."), true);
        break;
      }
      const name = v.backup;
      await request([t("Restore save backup?"), `${name}. ${t("Current saves will be backed up first. Stop the game before restoring.")}`, t("Restore")],
        "saves.restore", { name, confirmed: true }, () => {
          v.backup = "";
          return t("Save restored. Start the game and choose Continue or Load.");
        });
      break;
    }
    case "saves.import": {
      const path = await operation("Browse", "directory");
      if (!path) return;
      await request([t("Import saves?"), `${path}. ${t("Current saves will be backed up first. Stop the game before importing.")}`, t("Import")],
        "saves.import", { path, confirmed: true }, () => t("Saves imported. Start the game and choose Continue or Load."));
      break;
    }
    case "cache.clear":
      await request([t("Clear shader cache?"), t("Only this title's regenerable shader cache is removed. Saves and settings are kept."), t("Clear shader cache")],
        "cache.clear", { confirmed: true }, () => t("Shader cache cleared."));
      break;
    default:
      await request(null, action, {}, (result) =>
        result && typeof result.path === "string" && result.path ? `${t("Completed")}: ${result.path}` : t("Completed"));
  }
  draw();
}

// Page input.

// A move to another page: the control pressed keeps the focus where it is still there (a tab),
// else the new page's title takes it (the home screen's Play).
function navigate(page) {
  const from = document.activeElement;
  v.page = page;
  v.search = "";
  draw();
  if (from && from !== document.body && view.contains(from) && document.activeElement === from) return;
  const target = view.querySelector(page === "home" ? "#home-play" : "#page-title");
  if (target) target.focus();
}

// Copies the text of a failure's details; where the clipboard cannot be written, the text is
// selected for the player to copy.
async function copyText(id, button) {
  const source = view.querySelector(`#${CSS.escape(id)}`);
  if (!source) return;
  try {
    await navigator.clipboard.writeText(source.textContent);
    button.textContent = t("Copied");
  } catch {
    const range = document.createRange();
    range.selectNodeContents(source);
    const selection = getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
}

function onClick(event) {
  const target = event.target.closest(CLICKABLE);
  if (!target || !view.contains(target) || target.disabled) return;
  event.preventDefault();
  if (target.dataset.unavailable) {
    show(target.dataset.unavailable);
    draw();
    return;
  }
  const { nav, action, link, location, browse, clear, copy } = target.dataset;
  if (copy !== undefined) copyText(copy, target);
  else if (nav !== undefined) navigate(nav);
  // The second click of a double-click is not a second press.
  else if (action !== undefined) {
    if (event.detail < 2) act(action).catch(fail);
  }
  else if (link !== undefined) operation("OpenLink", link).catch(fail);
  else if (location !== undefined) operation("OpenLocation", location).catch(fail);
  else if (browse !== undefined) {
    const key = target.dataset.for;
    operation("Browse", browse)
      .then((path) => (path ? save(key, path) : undefined))
      .catch(fail);
  } else if (clear !== undefined) save(clear, "");
}

function onChange(event) {
  const target = event.target;
  if (target.matches("[data-backup]")) {
    v.backup = target.value;
    draw();
    return;
  }
  if (!target.matches("[data-field]")) return;
  const field = fieldOf(target.dataset.field);
  if (!field) return;
  try {
    save(field.key, controlValue(target, field));
  } catch (failure) {
    if (!(failure instanceof InvalidValue)) throw failure;
    fail(failure);
  }
}

function onInput(event) {
  if (event.target.id !== "search") return;
  v.search = event.target.value;
  draw();
}

// The keys held down. A key held acts once: its repeated keydowns (the system's key repeat) are
// no new presses. Enter acts as it goes down (Space as it comes up, once).
const keysDown = new Set();

function onKeyDown(event) {
  const key = event.code || event.key;
  const repeated = event.repeat || keysDown.has(key);
  keysDown.add(key);
  if (repeated && event.key === "Enter" && !event.target.matches?.("textarea")) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
}

function onKeyUp(event) {
  keysDown.delete(event.code || event.key);
}

// The controls Tab goes through, in order: in the open dialog while one is, else on the page.
const TABBABLE = "a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), " +
  "textarea:not([disabled]), summary, [tabindex]:not([tabindex='-1'])";

function tabbables() {
  const scope = dialog && dialog.open ? dialog : document;
  return [...scope.querySelectorAll(TABBABLE)].filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest("[inert]"));
}

// The page is all the window holds: Tab from its last control goes round to its first (and
// Shift+Tab from the first to the last) rather than out of the page, where nothing shows focus.
function wrapTab(event) {
  const controls = tabbables();
  if (!controls.length) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  const at = document.activeElement;
  if (event.shiftKey ? at === first : at === last) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

function onKey(event) {
  if (event.key === "Tab" && !event.ctrlKey && !event.altKey && !event.metaKey) {
    wrapTab(event);
    return;
  }
  if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "k") {
    const search = view.querySelector("#search");
    if (search && !v.confirming) {
      event.preventDefault();
      search.focus();
      search.select();
    }
  }
}

// Events of the worker and the shell.

function onWorker(message) {
  if (!message || typeof message !== "object" || !v.state) return;
  const { event, data } = message;
  if (event === "line") {
    const logs = Array.isArray(v.state.logs) ? v.state.logs : [];
    logs.push(typeof data === "string" ? data : JSON.stringify(data));
    v.state.logs = keptOutput(logs);
    drawOutput();
  } else if (event === "done") {
    settleCloseQuestion();
    v.state.busy = false;
    v.stopping = false;
    show(...sessionResult(data));
    draw();
    reload().then(draw, fail);
    // Whether an update can be installed depends on the session.
    refreshUpdate().then(draw);
  } else if (event === "disconnected") {
    settleCloseQuestion();
    v.lost = true;
    v.lostReason = typeof data === "string" ? data : "";
    v.state.busy = false;
    v.stopping = false;
    show(t("Worker connection lost. A game may still be running; check its window and the session log before starting another session."), true);
    v.details = v.lostReason && (failureParts(v.lostReason).details || v.lostReason);
    draw();
  } else if (event === "started") {
    v.state.busy = true;
    clearShown(t("Starting session…"));
    draw();
    refreshUpdate().then(draw);
  }
}

async function onCloseRequested() {
  let yes = false;
  closeAsked = true;
  try {
    yes = await confirmation(t("Stop and close?"), t("The current session will be stopped before the launcher closes."), t("Stop and close"));
  } finally {
    closeAsked = false;
  }
  if (yes) await operation("ConfirmClose");
}

// A session that has ended leaves nothing to stop: the question whether to stop it and close is
// answered no (closing again closes at once).
function settleCloseQuestion() {
  if (closeAsked && answer) answer(false);
}

function poll() {
  const achievements = v.page === "achievements" && v.search === "";
  if (!achievements || v.saving > 0 || v.confirming || v.lost || document.visibilityState !== "visible") return;
  reload().then(draw, fail);
}

async function boot() {
  const app = document.getElementById("app");
  view = document.createElement("div");
  view.className = "view";
  dialog = document.createElement("dialog");
  dialog.className = "confirm";
  dialog.setAttribute("aria-labelledby", "confirm-title");
  dialog.setAttribute("aria-describedby", "confirm-detail");
  for (const type of ["click", "cancel", "close"]) dialog.addEventListener(type, answerFromDialog);
  announcer = document.createElement("div");
  announcer.id = "announcer";
  announcer.className = "visually-hidden";
  announcer.setAttribute("role", "status");
  app.replaceChildren(view, dialog, announcer);
  view.addEventListener("click", onClick);
  view.addEventListener("pointerdown", pressDown);
  for (const type of ["pointerup", "pointercancel"]) window.addEventListener(type, pressEnd, true);
  window.addEventListener("blur", pressEnd); // the window's own: the press ends elsewhere
  view.addEventListener("change", onChange);
  view.addEventListener("input", onInput);
  view.addEventListener("error", (event) => {
    if (event.target.matches && event.target.matches("img.brand-mark") && !v.logoMissing) {
      v.logoMissing = true;
      draw();
    }
  }, true);
  view.addEventListener("toggle", (event) => {
    if (event.target.id === "session-output-box") v.outputOpen = event.target.open;
    // A failure's text opens at its end, where the cause is.
    const text = event.target.open && event.target.querySelector(".failure-text");
    if (text) text.scrollTop = text.scrollHeight;
  }, true);
  window.addEventListener("keydown", onKeyDown, true);
  window.addEventListener("keyup", onKeyUp, true);
  window.addEventListener("blur", () => keysDown.clear());
  document.addEventListener("keydown", onKey);
  draw();

  if (!(await waitForBridge())) {
    v.screen = "setup";
    v.setupText = BRIDGE_MISSING;
    draw();
    return;
  }
  // The check for updates at start runs while the page boots: its outcome is heard from the
  // start.
  subscribe("update", onUpdate);
  // The launcher starts its worker in the background: the steps are shown as they come, and a
  // worker slow to answer is said to be.
  let slow;
  const step = (text) => {
    v.bootStatus = text;
    draw();
    clearTimeout(slow);
    slow = setTimeout(() => {
      v.bootStatus = t("Still waiting for the Vardenne worker to answer…");
      draw();
    }, SLOW_WORKER_MS);
  };
  step(t("Starting the Vardenne worker…"));
  let startup = "";
  try {
    startup = await operation("StartupError");
  } catch (failure) {
    startup = errorText(failure);
  }
  step(t("Loading your settings…"));
  // The state goes first and alone: the update status, which the launcher knows without the
  // worker, follows it (the update settings come with the state).
  try {
    v.state = await call("state.get");
    if (!v.state || typeof v.state !== "object") throw new Error(t("The launcher answered without a state."));
  } catch (failure) {
    clearTimeout(slow);
    await refreshUpdate();
    v.state = null;
    const u = v.update;
    const attention = u && (u.recovery_blocked || u.recovery_pending || u.rollback_available);
    v.screen = attention ? "attention" : "setup";
    v.setupText = attention && startup ? String(startup) : errorText(failure);
    v.setupKind = startup || failure instanceof Error ? "installation" : setupKind(errorText(failure));
    draw();
    return;
  }
  clearTimeout(slow);
  await refreshUpdate();
  v.screen = "main";
  if (startup) show(String(startup), true);
  draw();
  subscribe("worker", onWorker);
  subscribe("close-requested", () => onCloseRequested().catch(fail));
  setInterval(poll, ACHIEVEMENTS_POLL_MS);
  setInterval(pollDownload, DOWNLOAD_POLL_MS);
}

boot();
