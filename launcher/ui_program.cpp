// The launcher's shell: its window.
#include "ui.h"
#include "ui_window.h"

namespace launcher {

Error runUI(App& app)
{
    return runWindow(app, {launcherPage(), {}});
}

}  // namespace launcher
