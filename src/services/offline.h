// The offline console's network, network-control, TLS, HTTP, online-service, voice, audio-input,
// mouse, disc-map and install-progress (PlayGo) libraries: harmless identifiers where the game
// needs one, "not signed in" or "network unreachable" for every online operation, a fully
// installed game. Nothing is ever sent or opened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/abi.h"
#include "runtime/binding.h"

namespace services::offline {

// The handler rows of these libraries, for the services table.
extern const RuntimeExport kRows[];
extern const size_t kRowCount;

// PlayGo back to its state at start, for tests.
void reset_for_tests();

}  // namespace services::offline
