// The launcher program's entry: its command line and its modes (update helper, recovery of an
// interrupted update, worker smoke test, direct play, the window).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace launcher {

class App;

// The command line's values.
struct Options {
    std::string projectRoot;  // default: the folder that holds the running program
    std::string stateDir;     // empty: <root>/user/vardenne
    std::string python = "python";
    bool directPlay = false;  // default: the program's file name begins with "play "
    std::string gameDir;
    bool workerSmoke = false;
    bool updateHelper = false;
    std::string updateAction;
    std::string updateInstallation;
    int64_t updateParentPid = 0;
    std::string updateParentClock;
    bool noRelaunch = false;
    bool confirmRestore = false;
};

// The defaults that follow from the running program's path.
Options defaultOptions(const std::string& programPath);

struct ParsedOptions {
    enum class Outcome { run, help, invalid };
    Outcome outcome = Outcome::run;
    Options options;
    std::string error;  // for `invalid`
};

// Reads the arguments after the program name into `defaults`. Options start with one or two
// dashes; a value follows after "=" or as the next argument; a boolean is given bare for true or
// as "=true" or "=false". "--" ends the options.
ParsedOptions parseOptions(const std::vector<std::string>& args, Options defaults);

// The option list, one option with its help text and default per entry.
std::string optionList(const std::string& programName, const Options& defaults);

// Direct play: starts the saved game configuration (after storing `gameDir`, when given) and
// waits for the session's end. Returns its exit code, or an error when the session cannot start.
Result<int64_t> playDirect(App& app, const std::string& gameDir);

// The worker setting "game_dir": read and stored through the worker.
Result<std::string> savedGameDir(App& app);
Error setGameDir(App& app, const std::string& path);

// The whole program: the process exit code for these arguments (after the program name) of the
// program at `programPath`.
int launcherMain(const std::string& programPath, const std::vector<std::string>& args);

}  // namespace launcher
