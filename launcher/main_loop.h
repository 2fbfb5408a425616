// Work handed to the GLib main loop that a shell runs (the window's, or the test shell's).
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace launcher {

// Runs a task on the default main context's loop, from any thread: as soon as the loop is idle,
// or `afterMs` milliseconds from now. A task posted after the loop has ended never runs.
inline void postToMainLoop(std::function<void()> task, guint afterMs = 0)
{
    const auto run = [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
    };
    const auto drop = [](gpointer p) { delete static_cast<std::function<void()>*>(p); };
    auto* held = new std::function<void()>(std::move(task));
    if (afterMs == 0) {
        g_idle_add_full(G_PRIORITY_DEFAULT, run, held, drop);
    } else {
        g_timeout_add_full(G_PRIORITY_DEFAULT, afterMs, run, held, drop);
    }
}

// The page's requests whose answers have not gone out yet, and the end of the shell's loop: once
// a quit was asked for, the loop ends when none is under way, so that the call that closes the
// shell (the player's confirmation, an install) gets its answer and no call still runs on the App
// once the shell has ended. Loop thread only.
class AnswerCount {
public:
    // `endLoop` ends the loop; it is called once.
    explicit AnswerCount(std::function<void()> endLoop) : endLoop_(std::move(endLoop)) {}

    void begin() { ++underWay_; }
    void end()
    {
        --underWay_;
        endWhenAnswered();
    }
    void quit()
    {
        quitting_ = true;
        endWhenAnswered();
    }

private:
    void endWhenAnswered()
    {
        if (quitting_ && underWay_ == 0 && !ended_) {
            ended_ = true;
            endLoop_();
        }
    }

    const std::function<void()> endLoop_;
    int underWay_ = 0;
    bool quitting_ = false;
    bool ended_ = false;
};

}  // namespace launcher
