// A launcher built without a window toolkit: the window cannot open, and the message it would have
// shown at start is printed instead.
#include <cstdio>

#include "app.h"
#include "ui.h"

namespace launcher {

Error runUI(App& app)
{
    if (const std::string shown = app.StartupError(); !shown.empty()) {
        std::fprintf(stderr, "%s\n", shown.c_str());
    }
    return newError("this launcher has no window");
}

}  // namespace launcher
