// The page's way to the launcher: the global object that the shell makes for the bound App.

export const BRIDGE_MISSING = "The desktop worker bridge is unavailable. Open the installed launcher.";

function shell() {
  const bridge = window.vardenne;
  return bridge && bridge.App ? bridge : null;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for the shell's object: up to `checks` looks, `gap` milliseconds apart.
export async function waitForBridge(checks = 100, gap = 100) {
  for (let i = 0; i < checks; i += 1) {
    if (shell()) return true;
    await pause(gap);
  }
  return Boolean(shell());
}

// Calls a bound operation; rejects with the operation's error text.
export async function operation(name, ...args) {
  const bridge = shell();
  if (!bridge) throw new Error(BRIDGE_MISSING);
  const run = bridge.App[name];
  if (typeof run !== "function") throw new Error(`The launcher does not offer ${name}.`);
  return run(...args);
}

// A worker request through `Call`; its text result decoded.
export async function call(method, params = {}) {
  const text = await operation("Call", method, params);
  return typeof text === "string" && text !== "" ? JSON.parse(text) : null;
}

export function subscribe(name, callback) {
  const bridge = shell();
  if (bridge && typeof bridge.on === "function") bridge.on(name, callback);
}
