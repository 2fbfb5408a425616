// Setting rows: one row per field that the worker describes, with a control by the field's kind.
// Controls carry the field's key (data-field) and kind (data-kind); the page reads the new value
// back from them with `controlValue`.

import { html, t } from "./text.js";

const own = (object, key) => Boolean(object) && Object.prototype.hasOwnProperty.call(object, key);

export function sameValue(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// The setting's current value, or the field's default when the setting is missing.
export function currentValue(field, settings) {
  return own(settings, field.key) ? settings[field.key] : field.default;
}

export function controlId(key, part) {
  return part === undefined ? `setting-${key}` : `setting-${key}--${part}`;
}

const unavailable = (label) => `${label} — ${t("Unavailable")}`;

// The text that a search matches against: label, description, reason and choice labels as shown.
export function searchText(field) {
  const parts = [field.label, field.description, field.reason];
  for (const choice of Array.isArray(field.choices) ? field.choices : []) parts.push(choice && choice.label);
  return parts
    .filter((p) => typeof p === "string" && p !== "")
    .map((p) => t(p))
    .join(" ")
    .toLowerCase();
}

function choiceList(field) {
  return (Array.isArray(field.choices) ? field.choices : []).filter((c) => c && typeof c === "object");
}

// Options of a list: the choices that are available or chosen (index values), and a chosen value
// that is none of them, disabled.
function choiceOptions(field, current, firstSelected) {
  let found = firstSelected;
  const options = choiceList(field).map((choice, index) => {
    const chosen = !found && sameValue(choice.value, current);
    if (chosen) found = true;
    const open = choice.available !== false;
    if (!open && !chosen) return "";
    const label = t(String(choice.label ?? choice.value));
    return html`<option value="c${index}" ${chosen ? "selected" : ""} ${open ? "" : "disabled"}>${
      open ? label : unavailable(label)
    }</option>`;
  });
  if (!found && current !== undefined && current !== null) {
    options.push(html`<option value="x" selected disabled>${unavailable(String(current))}</option>`);
  }
  return options;
}

// The hint of a binding's "Default" entry.
function defaultHint(field, button) {
  const defaults = Array.isArray(button.default) ? button.default.filter((d) => typeof d === "string") : [];
  if (defaults.length) return defaults.join(" / ");
  if (field.reason) return "";
  if (field.input_kind === "controller" && (button.id === "l2" || button.id === "r2")) {
    return t("Physical trigger remains active");
  }
  return t("No digital source");
}

function bindingsControl(field, current, locked) {
  const value = current && typeof current === "object" && !Array.isArray(current) ? current : {};
  const buttons = (Array.isArray(field.buttons) ? field.buttons : []).filter((b) => b && typeof b.id === "string");
  return html`<div class="bindings">${buttons.map((button) => {
    const id = controlId(field.key, button.id);
    const bound = own(value, button.id);
    const hint = defaultHint(field, button);
    return html`<div class="binding">
      <label for="${id}">${t(String(button.label ?? button.id))}</label>
      <select id="${id}" data-field="${field.key}" data-kind="bindings" data-button="${button.id}" ${
        locked ? "disabled" : ""
      }>
        <option value="" ${bound ? "" : "selected"}>${hint ? `${t("Default")} (${hint})` : t("Default")}</option>
        ${bound ? choiceOptions(field, value[button.id], false) : choiceOptions(field, undefined, true)}
      </select>
    </div>`;
  })}</div>`;
}

function control(field, current, locked) {
  const id = controlId(field.key);
  const off = locked ? "disabled" : "";
  const common = html`id="${id}" data-field="${field.key}" data-kind="${field.kind}" ${off}`;
  switch (field.kind) {
    case "boolean":
      return html`<label class="switch"><input type="checkbox" role="switch" ${common} ${
        current === true ? "checked" : ""
      }><span class="switch-track" aria-hidden="true"></span></label>`;
    case "select":
      return html`<select ${common}>${choiceOptions(field, current, false)}</select>`;
    case "bindings":
      return bindingsControl(field, current, locked);
    case "order": {
      const lines = Array.isArray(current) ? current.map((v) => String(v)).join("\n") : "";
      return html`<textarea rows="3" spellcheck="false" ${common}>${lines}</textarea>`;
    }
    case "number": {
      const limits = [
        typeof field.minimum === "number" ? html`min="${field.minimum}"` : "",
        typeof field.maximum === "number" ? html`max="${field.maximum}"` : "",
      ];
      const step = typeof field.multiple === "number" && field.multiple > 0 ? field.multiple : 1;
      const shown = typeof current === "number" ? current : "";
      return html`<input type="number" inputmode="decimal" step="${step}" ${limits} value="${shown}" ${common}>`;
    }
    case "secret":
      // The value is set as the field's property after drawing, never written into markup.
      return html`<input type="password" autocomplete="off" spellcheck="false" data-secret ${common}>`;
    default: {
      const text = typeof current === "string" ? current : current === undefined || current === null ? "" : String(current);
      const browse = field.kind === "directory" || field.kind === "file";
      return html`<div class="path-control">
        <input type="text" spellcheck="false" dir="${browse ? "ltr" : "auto"}" value="${text}" ${common}>
        ${browse ? html`<button type="button" class="button" data-browse="${field.kind}" data-for="${field.key}" ${off}>${t("Browse")}</button>` : ""}
        ${field.key === "runtime" && text ? html`<button type="button" class="button quiet" data-clear="${field.key}" ${off}>${t("Use installation runtime")}</button>` : ""}
      </div>`;
    }
  }
}

// One row. `locked`: a session runs or starts, or the connection is lost.
export function settingRow(field, settings, locked) {
  const current = currentValue(field, settings);
  const label = t(String(field.label ?? field.key));
  const heading = field.kind === "bindings"
    ? html`<h3 class="setting-label">${label}</h3>`
    : html`<label class="setting-label" for="${controlId(field.key)}">${label}</label>`;
  return html`<div class="setting setting-${field.kind === "bindings" ? "wide" : "row"}" data-row="${field.key}">
    <div class="setting-text">
      ${heading}
      ${field.description ? html`<p class="setting-description">${t(field.description)}</p>` : ""}
      ${field.reason ? html`<p class="setting-reason">${t(field.reason)}</p>` : ""}
    </div>
    <div class="setting-control">${control(field, current, locked || field.available === false)}</div>
  </div>`;
}

export class InvalidValue extends Error {}

// What a control's change saves. A binding sends only its own button, set to the chosen value or
// to null for "Default": the worker changes that button of the stored bindings and keeps the
// others, which another launcher may have changed since this page read them. Throws
// InvalidValue for a value the control does not accept.
export function controlValue(element, field) {
  if (element.dataset.kind === "bindings") {
    const choice = element.value.startsWith("c") ? choiceList(field)[Number(element.value.slice(1))] : undefined;
    return { [element.dataset.button]: choice ? choice.value : null };
  }
  return plainValue(element, field);
}

function plainValue(element, field) {
  const kind = element.dataset.kind;
  if (kind === "boolean") return element.checked;
  if (kind === "select") {
    const choice = element.value.startsWith("c") ? choiceList(field)[Number(element.value.slice(1))] : undefined;
    if (!choice) throw new InvalidValue(t("Choose one of the listed values."));
    return choice.value;
  }
  if (kind === "order") {
    return element.value
      .split("\n")
      .map((line) => line.trim())
      .filter((line) => line !== "");
  }
  if (kind === "number") {
    if (element.value === "" || !element.validity.valid) {
      throw new InvalidValue(element.validationMessage || t("Enter a number."));
    }
    return Number(element.value);
  }
  return element.value;
}
