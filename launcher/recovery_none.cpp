// A launcher built without its update transaction: no update journal is ever found, and the
// helper mode refuses to run.
#include <cstdio>

#include "recovery.h"

namespace launcher {

PendingUpdate pendingRecovery(const std::string&)
{
    return {};
}

Error startRecovery(const std::string&)
{
    return newError("this launcher cannot recover updates");
}

int runUpdateHelper(const HelperValues& values)
{
    std::fprintf(stderr, "this launcher cannot run the update action %s\n", quote(values.action).c_str());
    return 1;
}

}  // namespace launcher
