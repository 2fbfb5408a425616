#include "entry.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "app.h"
#include "internal/updatehost/helper.h"
#include "recovery.h"
#include "ui.h"
#include "worker.h"

namespace launcher {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct OptionSpec {
    std::string_view name;
    std::variant<std::string Options::*, bool Options::*, int64_t Options::*> field;
    std::string_view help;
};

const OptionSpec kOptions[] = {
    {"project-root", &Options::projectRoot, "Source or portable installation directory"},
    {"state-dir", &Options::stateDir, "Portable title state directory"},
    {"python", &Options::python, "Python executable for source development only"},
    {"direct-play", &Options::directPlay, "Launch saved configuration"},
    {"game-dir", &Options::gameDir, "Direct play: validate and save this game folder first"},
    {"worker-smoke", &Options::workerSmoke, "Check the bundled worker without starting the game"},
    {"update-helper", &Options::updateHelper, "Internal: run one packaged update action"},
    {"update-action", &Options::updateAction, "Internal: apply, recover or rollback"},
    {"update-installation", &Options::updateInstallation, "Internal: installation to update"},
    {"update-parent-pid", &Options::updateParentPid, "Internal: launcher process that must exit first"},
    {"update-parent-clock", &Options::updateParentClock, "Internal: launcher start time"},
    {"no-relaunch", &Options::noRelaunch, "Internal: do not start the launcher again"},
    {"confirm-restore", &Options::confirmRestore, "Internal: user requested a restore after a failed recovery"},
};

const OptionSpec* findOption(std::string_view name)
{
    for (const OptionSpec& spec : kOptions) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

bool parseInteger(std::string_view text, int64_t& out)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
    }
    const auto [end, ec] = std::from_chars(first, last, out);
    return first != last && ec == std::errc() && end == last;
}

// Sets one option from its text; false when the text is not a value of its kind.
bool setOption(const OptionSpec& spec, Options& options, std::string_view value)
{
    if (auto text = std::get_if<std::string Options::*>(&spec.field)) {
        options.**text = value;
        return true;
    }
    if (auto flag = std::get_if<bool Options::*>(&spec.field)) {
        if (value != "true" && value != "false") {
            return false;
        }
        options.**flag = value == "true";
        return true;
    }
    return parseInteger(value, options.*std::get<int64_t Options::*>(spec.field));
}

std::string fileName(const std::string& path)
{
    return fs::path(path).filename().string();
}

// The absolute form of a path, cleaned of "." and ".." and of a trailing separator.
Result<std::string> absolutePath(const std::string& path)
{
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) {
        return {{}, systemError(ec.value(), "cannot make " + quote(path) + " absolute")};
    }
    abs = abs.lexically_normal();
    if (abs.has_relative_path() && !abs.has_filename()) {
        abs = abs.parent_path();
    }
    return {abs.string(), {}};
}

// The exit code of the process for a session's exit status: the process can end only with
// 0 to 255, so a status outside that range, which would be read as another one, is a failure.
int processExitCode(int64_t status)
{
    return status >= 0 && status <= 255 ? static_cast<int>(status) : 1;
}

void printError(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
}

// The end of a direct-play session, for whoever started it from a terminal: the game's output is
// in the session log, so the end names that log and, after a failure, repeats the game's own
// line that says why ("ERROR:", "STOP:" or "Fault:").
void reportSessionEnd(int64_t code, const std::string& startResult)
{
    const json started = json::parse(startResult, nullptr, false);
    const auto logfile = started.is_object() ? started.find("logfile") : started.end();
    const std::string log = started.is_object() && logfile != started.end() && logfile->is_string()
                                ? logfile->get<std::string>()
                                : std::string();
    const std::string where = log.empty() ? std::string() : "; its output is in " + log;
    if (code == 0) {
        std::printf("The game ended with exit code 0%s\n", where.c_str());
        return;
    }
    std::string reason;
    if (std::ifstream in{log}; in) {
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("ERROR: ") || line.starts_with("STOP: ") || line.starts_with("Fault: ")) {
                reason = line;
            }
        }
    }
    if (!reason.empty()) {
        printError(reason);
    }
    printError("The game ended with exit code " + std::to_string(code) + where);
}

}  // namespace

Options defaultOptions(const std::string& programPath)
{
    Options o;
    o.projectRoot = fs::path(programPath).parent_path().string();
    std::string name = fileName(programPath);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    o.directPlay = name.size() > 4 && name.starts_with("play ");
    return o;
}

ParsedOptions parseOptions(const std::vector<std::string>& args, Options defaults)
{
    ParsedOptions parsed;
    parsed.options = std::move(defaults);
    const auto invalid = [&](std::string error) {
        parsed.outcome = ParsedOptions::Outcome::invalid;
        parsed.error = std::move(error);
        return parsed;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            if (i + 1 < args.size()) {
                return invalid("unexpected argument " + quote(args[i + 1]));
            }
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            return invalid("unexpected argument " + quote(arg));
        }
        std::string_view body(arg);
        body.remove_prefix(body.starts_with("--") ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            return invalid("bad option syntax: " + arg);
        }
        std::optional<std::string_view> value;
        std::string_view name = body;
        if (const size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        const OptionSpec* spec = findOption(name);
        if (!spec) {
            if (name == "h" || name == "help") {
                parsed.outcome = ParsedOptions::Outcome::help;
                return parsed;
            }
            return invalid("option provided but not defined: --" + std::string(name));
        }
        if (!value) {
            if (std::holds_alternative<bool Options::*>(spec->field)) {
                value = "true";
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return invalid("option needs an argument: --" + std::string(name));
            }
        }
        if (!setOption(*spec, parsed.options, *value)) {
            return invalid("invalid value " + quote(*value) + " for option --" + std::string(name));
        }
    }
    return parsed;
}

std::string optionList(const std::string& programName, const Options& defaults)
{
    std::string out = "Usage of " + programName + ":\n";
    for (const OptionSpec& spec : kOptions) {
        // The update helper's options are the launcher's own business, not the player's.
        if (spec.help.starts_with("Internal:")) {
            continue;
        }
        out += "  --";
        out += spec.name;
        std::string shownDefault;
        if (auto text = std::get_if<std::string Options::*>(&spec.field)) {
            out += " string";
            if (!(defaults.**text).empty()) {
                shownDefault = quote(defaults.**text);
            }
        } else if (auto flag = std::get_if<bool Options::*>(&spec.field)) {
            if (defaults.**flag) {
                shownDefault = "true";
            }
        } else {
            out += " int";
            if (const int64_t n = defaults.*std::get<int64_t Options::*>(spec.field); n != 0) {
                shownDefault = std::to_string(n);
            }
        }
        out += "\n        ";
        out += spec.help;
        if (!shownDefault.empty()) {
            out += " (default " + shownDefault + ")";
        }
        out += '\n';
    }
    return out;
}

Result<std::string> savedGameDir(App& app)
{
    auto [state, err] = app.Call("state.get", {});
    if (err) {
        return {{}, err};
    }
    const auto fail = [](std::string why) -> Result<std::string> {
        return {{}, errorf("cannot read the saved game folder: %w", newError(std::move(why)))};
    };
    const json v = json::parse(state, nullptr, false);
    if (v.is_discarded()) {
        return fail("the worker's state is not valid JSON");
    }
    if (v.is_null()) {
        return {{}, {}};
    }
    if (!v.is_object()) {
        return fail("the worker's state is not an object");
    }
    const auto settings = v.find("settings");
    if (settings == v.end() || settings->is_null()) {
        return {{}, {}};
    }
    if (!settings->is_object()) {
        return fail("the state's settings are not an object");
    }
    const auto dir = settings->find("game_dir");
    if (dir == settings->end() || dir->is_null()) {
        return {{}, {}};
    }
    if (!dir->is_string()) {
        return fail("game_dir is not a text");
    }
    return {dir->get<std::string>(), {}};
}

Error setGameDir(App& app, const std::string& path)
{
    json params = {{"values", {{"game_dir", path}}}};
    return app.Call("settings.set", params.dump(-1, ' ', false, json::error_handler_t::replace)).err;
}

Result<int64_t> playDirect(App& app, const std::string& gameDir)
{
    const std::shared_ptr<ExitCodeSlot> directDone = app.expectDirectExit();
    if (Error err = app.connect()) {
        return {1, err};
    }
    std::string previous;
    if (!gameDir.empty()) {
        auto [abs, absErr] = absolutePath(gameDir);
        if (absErr) {
            return {1, absErr};
        }
        auto [saved, readErr] = savedGameDir(app);
        if (readErr) {
            return {1, readErr};
        }
        previous = std::move(saved);
        if (Error err = setGameDir(app, abs)) {
            return {1, errorf("cannot use --game-dir %s: %w", abs, err)};
        }
    }
    auto [started, startErr] = app.Call("session.start", R"({"mode":"play"})");
    if (startErr) {
        if (!gameDir.empty()) {
            setGameDir(app, previous);  // the folder the player had before; its failure changes nothing
        }
        return {1, startErr};
    }
    app.directSessionStarted();
    const std::shared_ptr<workerClient> worker = app.worker();
    if (waitAny({&directDone->filled(), &worker->done()}) != 0) {
        return {1, {}};  // the worker ended before it reported the session's end
    }
    worker->Stop(kWorkerExitGrace);
    reportSessionEnd(directDone->code(), started);
    return {directDone->code(), {}};
}

int launcherMain(const std::string& programPath, const std::vector<std::string>& args)
{
    const Options defaults = defaultOptions(programPath);
    const std::string programName = fileName(programPath);
    const ParsedOptions parsed = parseOptions(args, defaults);
    switch (parsed.outcome) {
    case ParsedOptions::Outcome::help:
        std::fputs(optionList(programName, defaults).c_str(), stdout);
        return 0;
    case ParsedOptions::Outcome::invalid:
        std::fprintf(stderr, "%s\nRun '%s --help' for the options.\n", parsed.error.c_str(), programName.c_str());
        return 2;
    case ParsedOptions::Outcome::run:
        break;
    }
    const Options& o = parsed.options;

    if (o.updateHelper) {
        updatehost::HelperOptions helper;
        helper.action = o.updateAction;
        helper.installation = o.updateInstallation.empty() ? defaults.projectRoot : o.updateInstallation;
        helper.parentPid = o.updateParentPid;
        helper.noRelaunch = o.noRelaunch;
        helper.confirmRestore = o.confirmRestore;
        if (!o.updateParentClock.empty()) {
            auto [clock, err] = updates::parseRFC3339(o.updateParentClock);
            if (err) {
                printError(err.message());
                return 1;
            }
            helper.parentStart = clock;
        }
        return updatehost::runUpdateHelper(std::move(helper));
    }

    auto [root, rootErr] = absolutePath(o.projectRoot);
    if (rootErr) {
        printError(rootErr.message());
        return 1;
    }
    // The installation is resolved once, here: a root given through a linked folder (a shortcut
    // or a script) names the same installation as the folder the program runs from, and every
    // later step, the update helper's too, reaches it through plain folders.
    if (std::error_code ec; fs::is_directory(root, ec)) {
        if (fs::path real = fs::canonical(root, ec); !ec) {
            root = real.string();
        }
    }
    auto [state, stateErr] = absolutePath(o.stateDir.empty() ? (fs::path(root) / "user" / "vardenne").string() : o.stateDir);
    if (stateErr) {
        printError(stateErr.message());
        return 1;
    }
    // So is the player state folder: named through a link (moved to another drive and linked
    // back), it is the folder the link leads to for the launcher, its worker and the updater.
    {
        std::error_code ec;
        if (fs::path real = fs::weakly_canonical(state, ec); !ec) {
            state = real.string();
        }
    }

    std::string startupError;
    // While a helper installs or restores, nothing is started: the App asks again when the page
    // asks it, and the helper starts the launcher again when it is done.
    const PendingUpdate update = pendingRecovery(root);
    if (update.pending && !update.installing) {
        // A recovery that would only wait for a game is not started: the window says why.
        if (!update.blocked && !update.awaitsGame) {
            if (Error err = startRecovery(root)) {
                printError(err.message());
                return 1;
            }
            return 0;  // the helper recovers the installation and starts the launcher again
        }
        startupError = update.message;
    }
    bool told = !startupError.empty();
    // What the page shows at its start; the terminal says it too, for whoever started the
    // launcher there (without a display it is all they see).
    std::string shown = startupError;

    // The App lives as long as the process: its worker is told to end, but not waited for.
    App& app = *new App(root, state, o.python, o.directPlay, std::move(startupError));

    if (o.workerSmoke) {
        if (Error err = app.connect()) {
            printError(err.message());
            return 1;
        }
        auto [result, err] = app.Call("state.get", {});
        app.worker()->Stop(kWorkerExitGrace);
        if (err) {
            printError(err.message());
            return 1;
        }
        std::fputs("Quill launcher worker smoke passed\n", stdout);
        return 0;
    }

    if (o.directPlay) {
        auto [status, err] = playDirect(app, o.gameDir);
        if (!err) {
            return processExitCode(status);
        }
        shown = "Direct play needs setup: " + err.message();
        app.setStartupError(shown);
        told = true;
    }
    if (!told && !update.pending) {
        if (std::string notice = takeUpdateNotice(root); !notice.empty()) {
            shown = notice;
            app.setStartupError(std::move(notice));
        }
    }

    if (!shown.empty()) {
        printError(shown);
    }
    if (Error err = runUI(app)) {
        // The page could not show what it would have shown at its start; the terminal has it.
        if (const std::string page = app.StartupError(); !page.empty() && page != shown) {
            printError(page);
        }
        printError("ERROR: " + err.message());
        return 1;
    }
    return 0;
}

}  // namespace launcher
