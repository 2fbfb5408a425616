// Work handed to the GLib main loop that a shell runs (the window's, or the test shell's).
#pragma once

#include <glib.h>

#include <functional>

namespace launcher {

// Runs a task on the default main context's loop, from any thread. A task posted after the loop
// has ended never runs.
inline void postToMainLoop(std::function<void()> task)
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace launcher
