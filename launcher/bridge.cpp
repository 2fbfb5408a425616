/*
 * Turns the page's JSON requests into calls on the `App` and their outcomes into JSON replies, and
 * builds the scripts that carry both. A request `{op, args}` enters at `callOperation`, which has
 * `run` check it against `kOperations` and call the matching entry. The same table gives
 * `pageBridgeScript` its names, so the page's methods and the accepted operations stay in step.
 * Events travel towards the page only: `bridgeEventMessage` builds the message, and
 * `bridgeDelivery` wraps a message as a call to the function that `worldBridgeScript` defines.
 */
#include "bridge.h"

#include <nlohmann/json.hpp>

#include "app.h"

namespace launcher {

using json = nlohmann::json;

namespace {

// Writes compact JSON. Bytes that are not valid UTF-8 become U+FFFD; with the library's default
// handler `dump` would throw on them.
std::string dumpJson(const json& v)
{
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `index` counts from 0 and the message from 1: index 0 of "Browse" gives "Browse: argument 1 must
// be a text".
Error argumentError(std::string_view op, size_t index, std::string_view kind)
{
    return newError(std::string(op) + ": argument " + std::to_string(index + 1) + " must be " + std::string(kind));
}

// The caller must know that `index` exists; `run` has compared the argument count before an entry
// gets here.
Result<std::string> textArgument(std::string_view op, const json& args, size_t index)
{
    if (!args[index].is_string()) {
        return {{}, argumentError(op, index, "a text")};
    }
    return {args[index].get<std::string>(), {}};
}

// The text is moved out only on success; a failure carries null beside its error.
Result<json> textResult(Result<std::string> r)
{
    return {r.err ? json() : json(std::move(r.value)), r.err};
}

// Success has null as its value, so the page's promise resolves with null.
Result<json> noResult(Error err)
{
    return {json(), err};
}

// The status text is parsed again so that the page receives an object, not a string that holds
// JSON.
Result<json> statusResult(const UpdateStatus& status)
{
    return {json::parse(updateStatusJSON(status)), {}};
}

// `run` is a plain function pointer, so the table's lambdas cannot capture anything. It may index
// `args` below `arguments` without a check, because the dispatcher refuses any other count first.
struct Operation {
    std::string_view name;
    size_t arguments;
    Result<json> (*run)(App& app, const json& args);
};

// The bound operations: the name the page calls, its number of arguments, and how the App runs
// it. Each result goes to the page as JSON.
const Operation kOperations[] = {
    {"Call", 2,
     [](App& app, const json& args) -> Result<json> {
         auto [method, err] = textArgument("Call", args, 0);
         if (err) {
             return {{}, err};
         }
         // The second argument may be any JSON value and goes on as text; null becomes "null",
         // which `Call` sends as an empty object.
         return textResult(app.Call(method, dumpJson(args[1])));
     }},
    {"StartupError", 0, [](App& app, const json&) -> Result<json> { return {app.StartupError(), {}}; }},
    {"Browse", 1,
     [](App& app, const json& args) -> Result<json> {
         auto [kind, err] = textArgument("Browse", args, 0);
         return err ? Result<json>{{}, err} : textResult(app.Browse(kind));
     }},
    {"OpenLink", 1,
     [](App& app, const json& args) -> Result<json> {
         auto [name, err] = textArgument("OpenLink", args, 0);
         return noResult(err ? err : app.OpenLink(name));
     }},
    {"OpenLocation", 1,
     [](App& app, const json& args) -> Result<json> {
         auto [name, err] = textArgument("OpenLocation", args, 0);
         return noResult(err ? err : app.OpenLocation(name));
     }},
    {"ConfirmClose", 0, [](App& app, const json&) -> Result<json> { return noResult(app.ConfirmClose()); }},
    {"UpdateState", 0, [](App& app, const json&) { return statusResult(app.UpdateState()); }},
    {"UpdateCheck", 0, [](App& app, const json&) { return statusResult(app.UpdateCheck()); }},
    {"UpdateDownload", 0, [](App& app, const json&) { return statusResult(app.UpdateDownload()); }},
    {"UpdateCancel", 0, [](App& app, const json&) { return statusResult(app.UpdateCancel()); }},
    {"UpdateInstall", 0, [](App& app, const json&) { return noResult(app.UpdateInstall()); }},
    {"UpdateRestore", 0, [](App& app, const json&) { return noResult(app.UpdateRestore()); }},
    {"MusicState", 0,
     [](App& app, const json&) -> Result<json> {
         const MusicState s = app.MusicState();
         return {json{{"available", s.available}, {"track", s.track}, {"volume", s.volume}, {"muted", s.muted}}, {}};
     }},
    {"SetMusicVolume", 1,
     [](App& app, const json& args) -> Result<json> {
         const json& v = args[0];
         // The parser stores whole numbers from 0 up as unsigned, so an ordinary volume such as 20
         // takes this branch.
         if (v.is_number_unsigned()) {
             const auto u = v.get<uint64_t>();
             // A plain cast would turn 9223372036854775808 into a negative number, which the
             // volume limit would make 0 instead of 100.
             return noResult(
                 app.SetMusicVolume(u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u)));
         }
         // Only negative whole numbers pass here, and the `App` limits them. A fraction such as
         // 1.5 or a text such as "20" is refused.
         if (!v.is_number_integer()) {
             return {{}, argumentError("SetMusicVolume", 0, "a whole number")};
         }
         return noResult(app.SetMusicVolume(v.get<int64_t>()));
     }},
    {"SetMusicMuted", 1,
     [](App& app, const json& args) -> Result<json> {
         if (!args[0].is_boolean()) {
             return {{}, argumentError("SetMusicMuted", 0, "true or false")};
         }
         return noResult(app.SetMusicMuted(args[0].get<bool>()));
     }},
};

Result<json> run(App& app, std::string_view request)
{
    // With exceptions off, bad JSON gives a discarded value, which is no object and so fails the
    // next test.
    const json call = json::parse(request, nullptr, false);
    // The order matters: `contains` must come before `[]`, because a const object may not be
    // indexed by a key it lacks.
    if (!call.is_object() || !call.contains("op") || !call["op"].is_string()) {
        return {{}, newError("malformed bridge call")};
    }
    const std::string op = call["op"].get<std::string>();
    // A request without "args" counts as one with no arguments; an explicit null stays null and is
    // refused below.
    json args = call.value("args", json::array());
    if (!args.is_array()) {
        return {{}, newError("malformed bridge call")};
    }
    for (const Operation& o : kOperations) {
        if (o.name != op) {
            continue;
        }
        // Extra arguments are refused as well as missing ones: "Browse takes 1 argument, not 2".
        if (args.size() != o.arguments) {
            return {{}, newError(op + " takes " + std::to_string(o.arguments) + " argument" +
                                 (o.arguments == 1 ? "" : "s") + ", not " + std::to_string(args.size()))};
        }
        // The operation runs on the calling thread, and the reply waits until it returns.
        return o.run(app, args);
    }
    return {{}, newError("unknown operation " + quote(op))};
}

// The page's side. `OPERATIONS` and `TRANSPORT` are filled in by pageBridgeScript.
constexpr std::string_view kPageScript = R"JS((() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "vardenne")) return;
  const operations = OPERATIONS;
  const transportName = TRANSPORT;
  const tag = "vardenne-bridge";
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function deliver(message) {
    if (!message || typeof message !== "object") return;
    if (message.kind === "reply") {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      const reply = message.reply || {};
      if (reply.ok) call.resolve(reply.value);
      else call.reject(String(reply.error === undefined ? "bridge call failed" : reply.error));
    } else if (message.kind === "event") {
      for (const callback of Array.from(listeners.get(message.name) || [])) {
        try { callback(message.data); } catch (e) { console.error(e); }
      }
    }
  }

  const transports = {
    window: {
      start() {
        window.addEventListener("message", (e) => {
          if (e.source !== window || !e.data || e.data.tag !== tag || e.data.to !== "page") return;
          e.stopImmediatePropagation();
          deliver(e.data.message);
        }, true);
      },
      send(id, op, args) {
        window.postMessage({ tag, to: "shell", id, request: JSON.stringify({ op, args }) }, "*");
      },
    },
    http: {
      start() {
        const events = new EventSource("/.bridge/events");
        events.onmessage = (e) => {
          try { deliver(JSON.parse(e.data)); } catch (err) { console.error(err); }
        };
      },
      send(id, op, args) {
        fetch("/.bridge/call", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ op, args }),
          cache: "no-store",
        })
          .then((r) => (r.ok ? r.json() : Promise.reject(new Error("bridge answered " + r.status))))
          .then((reply) => deliver({ kind: "reply", id, reply }),
                (err) => deliver({ kind: "reply", id,
                                   reply: { ok: false, error: String(err && err.message || err) } }));
      },
    },
  };
  const transport = transports[transportName];
  transport.start();

  const app = {};
  for (const op of operations) {
    app[op] = (...args) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      transport.send(id, op, args);
    });
  }
  const on = (name, callback) => {
    if (typeof callback !== "function") throw new TypeError("vardenne.on needs a function");
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(callback);
    return () => off(name, callback);
  };
  const off = (name, callback) => {
    const set = listeners.get(name);
    if (set) set.delete(callback);
  };
  Object.defineProperty(window, "vardenne", {
    value: Object.freeze({ App: Object.freeze(app), on, off }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

// The window shell's side, in its own script world of the top frame: page scripts cannot reach
// its message handler, nor can any frame but the top one post to it (the source must be this
// very window).
constexpr std::string_view kWorldScript = R"JS((() => {
  "use strict";
  const tag = "vardenne-bridge";
  const handler = window.webkit.messageHandlers.HANDLER;
  const toPage = (message) => window.postMessage({ tag, to: "page", message }, "*");
  window.addEventListener("message", (e) => {
    if (e.source !== window || !e.data || e.data.tag !== tag || e.data.to !== "shell") return;
    e.stopImmediatePropagation();
    const id = e.data.id;
    handler.postMessage(String(e.data.request)).then(
      (reply) => toPage({ kind: "reply", id, reply: JSON.parse(reply) }),
      (err) => toPage({ kind: "reply", id, reply: { ok: false, error: String(err && err.message || err) } }));
  }, true);
  globalThis.vardenneDeliver = (text) => toPage(JSON.parse(text));
})();
)JS";

// Replaces the first occurrence only, matching case, so a marker must not appear in a script
// before its placeholder. A text without the marker comes back unchanged.
std::string replaced(std::string text, std::string_view marker, std::string_view value)
{
    const size_t at = text.find(marker);
    return at == std::string::npos ? text : text.replace(at, marker.size(), value);
}

}  // namespace

// Names come in table order. The views point at string literals, so they stay valid after the
// vector is gone.
std::vector<std::string_view> boundOperations()
{
    std::vector<std::string_view> names;
    for (const Operation& o : kOperations) {
        names.push_back(o.name);
    }
    return names;
}

// The reply carries no call id: the scripts keep the id on their side and attach it when the reply
// arrives. Malformed and unknown requests also get a reply, with "ok" false, so that the page's
// promise is settled.
std::string callOperation(App& app, std::string_view request)
{
    auto [value, err] = run(app, request);
    json reply = err ? json{{"ok", false}, {"error", err.message()}} : json{{"ok", true}, {"value", std::move(value)}};
    return dumpJson(reply);
}

// The page gets one method for each name, so a new row in `kOperations` is enough to make an
// operation callable there.
std::string pageBridgeScript(BridgeTransport transport)
{
    json names = json::array();
    for (std::string_view n : boundOperations()) {
        names.push_back(n);
    }
    // The JSON array is also a valid JavaScript array literal, so it can stand directly in the
    // place of the marker.
    std::string script = replaced(std::string(kPageScript), "OPERATIONS", dumpJson(names));
    // The inner quotes belong to the value: the script needs a string literal, which it uses as
    // the key into `transports`.
    return replaced(std::move(script), "TRANSPORT", transport == BridgeTransport::window ? "\"window\"" : "\"http\"");
}

// The handler's name is inserted as a bare property name after a dot, so `kBridgeHandler` must be
// a valid JavaScript identifier.
std::string worldBridgeScript()
{
    return replaced(std::string(kWorldScript), "HANDLER", kBridgeHandler);
}

// `message` is JSON text and is encoded once more as a string literal: `{"id":1}` becomes
// `vardenneDeliver("{\"id\":1}");`. The receiving function parses it back, so quotes and line
// breaks in the message cannot end the literal early.
std::string bridgeDelivery(std::string_view message)
{
    return "vardenneDeliver(" + dumpJson(json(std::string(message))) + ");";
}

// Name "done" with data `{"code":0}` gives `{"kind":"event","name":"done","data":{"code":0}}`. The
// name is escaped, but `data` is inserted as it stands and must already be valid JSON.
std::string bridgeEventMessage(std::string_view name, std::string_view data)
{
    std::string m = R"({"kind":"event","name":)" + dumpJson(json(std::string(name)));
    // Without data the member is left out, since nothing after the colon would be invalid JSON;
    // the page's callbacks then receive undefined.
    if (!data.empty()) {
        m += ",\"data\":";
        m += data;
    }
    m += '}';
    return m;
}

}  // namespace launcher
