// The page's way to the App: the bound operations by name, and the script that makes the page's
// global object, whichever shell carries the messages.
//
// The page sees one global object, `window.vardenne`:
//   vardenne.App.<Operation>(...args)  calls a bound operation; the promise resolves with its
//                                      result, or rejects with the error's text (a string);
//   vardenne.on(name, callback)        subscribes to an event ("worker", "update",
//                                      "close-requested"); the callback gets the event's argument
//                                      (undefined for none); returns a function that unsubscribes;
//   vardenne.off(name, callback)       unsubscribes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

class App;

// The names of the bound operations, as the page calls them.
std::vector<std::string_view> boundOperations();

// Runs one call of the page, given as JSON text {"op": name, "args": [...]}, and returns the
// answer as JSON text: {"ok": true, "value": result} or {"ok": false, "error": text}. Blocks for
// as long as the operation does (worker requests up to 45 seconds, dialogs until they close):
// shells run it off their main loop.
std::string callOperation(App& app, std::string_view request);

// How the page's script reaches the shell.
enum class BridgeTransport {
    // The window: messages to the shell's script in its own script world (`kBridgeWorld`) of
    // the top frame, which alone reaches the shell's message handler (`kBridgeHandler`).
    window,
    // The test shell: calls as POST requests to "/.bridge/call", events as server-sent events
    // from "/.bridge/events".
    http,
};

// The script that makes `window.vardenne` in the page, run before the page's own scripts.
std::string pageBridgeScript(BridgeTransport transport);

// The window's script world and the message handler registered in it.
inline constexpr const char* kBridgeWorld = "vardenne-bridge";
inline constexpr const char* kBridgeHandler = "vardenne";
// The script run in `kBridgeWorld` of the top frame: it carries the page's calls to the handler
// and the shell's answers and events back. The shell delivers with `bridgeDelivery`.
std::string worldBridgeScript();
// A script for `kBridgeWorld` that hands the page one message (`bridgeEventMessage`).
std::string bridgeDelivery(std::string_view message);

// The message that carries an event: {"kind": "event", "name": name, "data": data}; `data` is
// JSON text, empty for an event without argument.
std::string bridgeEventMessage(std::string_view name, std::string_view data);

}  // namespace launcher
