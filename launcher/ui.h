// The launcher's window: its page, bound to the App.
#pragma once

#include "internal/base/errors.h"

namespace launcher {

class App;

// Opens the window, runs it until it has closed and returns the shell's error if it could not
// run.
Error runUI(App& app);

}  // namespace launcher
