// Texts and markup. Every value that reaches the page's markup goes through `html`, which escapes
// it unless it is markup that `html` itself made; every English text goes through `t`, which
// looks it up in the worker's translation table.

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeText(value) {
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Markup made by `html`; its text is inserted as it is.
class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

function piece(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(piece).join("");
  if (value === null || value === undefined || value === false) return "";
  return escapeText(value);
}

// A tagged template: html`<p>${text}</p>`. Values are escaped; arrays are joined; null,
// undefined and false leave nothing.
export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i += 1) out += piece(values[i]) + strings[i + 1];
  return new Markup(out);
}

// Markup written in this program's own source (icons); never a value from outside.
export function trusted(text) {
  return new Markup(text);
}

let translations = {};

export function setTranslations(table) {
  translations = table && typeof table === "object" ? table : {};
}

// The translated text of an English text, or the text itself.
export function t(text) {
  const found = Object.prototype.hasOwnProperty.call(translations, text) ? translations[text] : undefined;
  return typeof found === "string" ? found : text;
}

// The text of a failure: bridge calls reject with a text, other failures are errors.
export function errorText(failure) {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure.message === "string") return failure.message;
  return String(failure);
}

// How many of a failure's last lines the page keeps for its details.
const DETAIL_LINES = 20;
// A one-line summary is cut after this many characters.
const SUMMARY_LIMIT = 240;

// The reasons for which the launcher's connection to its worker ends; the launcher puts the
// worker's own error output after them ("exit status 3: Traceback ...").
const WORKER_ENDINGS =
  /^(exit status -?\d+|signal: [^:\n]*|worker closed|worker returned an invalid protocol response|worker output line is 2 MiB or longer)(?=:|$)/;

// How a worker request failed, told by its text: "ended" (the connection to the worker ended),
// "timeout" (no answer in time) or "refused" (the worker answered with this error).
export function requestEnding(failure) {
  const first = String(failure).split(/\r?\n/, 1)[0];
  if (WORKER_ENDINGS.test(first)) return "ended";
  if (first === "context deadline exceeded") return "timeout";
  return "refused";
}

// A failure as the page shows it: `summary`, one line that says what happened, and `details`,
// the last lines of the whole text (empty when the summary already says all of it).
export function failureParts(failure) {
  const whole = String(failure).replace(/\r\n?/g, "\n").replace(/\s+$/, "");
  const end = whole.indexOf("\n");
  const first = end < 0 ? whole : whole.slice(0, end);
  const ending = WORKER_ENDINGS.exec(first);
  let summary = first;
  if (ending) {
    summary = ending[1] === "worker closed" ? `${t("The worker ended")}.` : `${t("The worker ended")} (${ending[1]}).`;
  } else if (first === "context deadline exceeded") {
    summary = `${t("The worker did not answer in time")} (${first}).`;
  } else if (summary.length > SUMMARY_LIMIT) {
    summary = `${summary.slice(0, SUMMARY_LIMIT)}…`;
  }
  const details = summary === whole ? "" : whole.split("\n").slice(-DETAIL_LINES).join("\n");
  return { summary, details };
}
