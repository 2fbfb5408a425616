// The player's files: every kind of stray entry in the place of a file through each step of the
// layer (opening to read, to write and to append, the durable replace), over the kernel's
// confined lookup and over the component walk; links inside and out; the durable replace's
// temporary file, permissions and failures, a full file system among them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "stray_entries.h"
#include "user_files.h"

namespace {

namespace fs = std::filesystem;
using namespace UserFiles;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void Put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder holding "user" (the rooted folder) and "outside" beside it.
struct Scratch {
    fs::path base;
    fs::path user;
    fs::path outside;
    explicit Scratch(const std::string& name) {
        base = fs::temp_directory_path() / ("user_files_test_" + std::to_string(::getpid())) / name;
        fs::remove_all(base);
        user = base / "user";
        outside = base / "outside";
        fs::create_directories(user / "log");
        fs::create_directories(outside);
        Put(outside / "kept.txt", "the player's own file\n");
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

using user_files_test::StrayKind;

// While one stands, every fchmod of the process fails with its error (the test program's own
// fchmod takes the layer's calls).
int modes_refused = 0;

struct ModesRefused {
    explicit ModesRefused(int error) { modes_refused = error; }
    ~ModesRefused() { modes_refused = 0; }
};

} // namespace

extern "C" int fchmod(int fd, mode_t mode) {
    if (modes_refused != 0) {
        errno = modes_refused;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace {

struct KindCase {
    StrayKind kind;
    const char* name;
    const char* described; // the start of what the line says it was
};

const KindCase kKinds[] = {
    {StrayKind::Fifo, "named pipe", "a named pipe, socket or device"},
    {StrayKind::Socket, "socket", "a named pipe, socket or device"},
    {StrayKind::LinkOut, "link out", "a link that leads out of "},
    {StrayKind::LinkLoop, "link loop", "a link that leads round in a loop"},
    {StrayKind::DanglingLink, "dangling link", "a link that leads nowhere"},
    {StrayKind::Folder, "folder", "a folder, not a file"},
};

// Each step the layer offers to the writers and readers of the player's files.
struct Step {
    const char* name;
    // Runs the step on log/gpu.log; the line it printed goes to `line`.
    std::function<std::error_code(const Folder&, std::string*)> run;
    bool moves_aside;   // the stray is moved aside and the step then succeeds
    bool leaves_a_file; // a regular file stands at the path afterwards
};

const Step kSteps[] = {
    {"open to read",
     [](const Folder& root, std::string* line) {
         File file;
         return OpenPlayerFile(root, "log/gpu.log", Access::Read, Stray::MoveAside, &file, line);
     },
     true, false},
    {"open to read, refusing",
     [](const Folder& root, std::string* line) {
         File file;
         return OpenPlayerFile(root, "log/gpu.log", Access::Read, Stray::Refuse, &file, line);
     },
     false, false},
    {"open a fresh log",
     [](const Folder& root, std::string* line) {
         File file;
         std::error_code error = OpenLog(root, "log/gpu.log", true, &file, line);
         return error ? error : file.Write("line\n", 5);
     },
     true, true},
    {"open a log to append",
     [](const Folder& root, std::string* line) {
         File file;
         std::error_code error = OpenLog(root, "log/gpu.log", false, &file, line);
         return error ? error : file.Write("line\n", 5);
     },
     true, true},
    {"open to read and write",
     [](const Folder& root, std::string* line) {
         File file;
         return OpenPlayerFile(root, "log/gpu.log", Access::ReadWriteCreate, Stray::MoveAside, &file, line);
     },
     true, true},
    {"replace after clearing the place",
     [](const Folder& root, std::string* line) {
         std::error_code error = ClearPlace(root, "log/gpu.log", false, Stray::MoveAside, line);
         return error ? error : ReplaceDurably(root, "log/gpu.log", "whole\n");
     },
     true, true},
};

// Runs each step against each kind of entry at log/gpu.log: every step ends, says what stood
// there in one line, writes nothing behind a link, and keeps what was moved aside.
void StrayTable(bool walk) {
    ForceComponentWalk(walk);
    for (const Step& step : kSteps) {
        for (const KindCase& k : kKinds) {
            SCOPED_TRACE(std::string(step.name) + " over " + k.name + (walk ? " (walk)" : " (openat2)"));
            Scratch s("table");
            const fs::path at = s.user / "log" / "gpu.log";
            ASSERT_TRUE(user_files_test::PlaceStray(k.kind, at, s.outside / "kept.txt", "kept\n"));
            Folder root;
            ASSERT_FALSE(Folder::Open(s.user, &root));
            std::string line;
            const std::error_code error = step.run(root, &line);
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            EXPECT_EQ(line.rfind(at.string() + (step.moves_aside ? " was " : " is ") + k.described, 0), 0u) << line;
            const fs::path aside = s.user / "log" / ".gpu.log.moved-aside";
            if (step.moves_aside) {
                EXPECT_TRUE(line.ends_with("; moved it to " + aside.string())) << line;
                EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
                if (step.leaves_a_file) {
                    EXPECT_FALSE(error) << error.message();
                    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
                } else {
                    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
                }
            } else {
                EXPECT_EQ(error, std::errc::file_exists);
                EXPECT_TRUE(line.ends_with("; it is left as it is")) << line;
                EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
            }
            EXPECT_EQ(Slurp(s.outside / "kept.txt"), "the player's own file\n");
            EXPECT_EQ(std::distance(fs::directory_iterator(s.outside), fs::directory_iterator()), 1);
            if (k.kind == StrayKind::Folder) {
                const fs::path folder = step.moves_aside ? aside : at;
                EXPECT_EQ(Slurp(folder / "inside.txt"), "kept\n");
            }
        }
    }
    ForceComponentWalk(false);
}

TEST(UserFiles, AStrayInAFilesPlaceIsMovedAsideOrRefusedWithOneLineOverTheKernelsLookup) {
    StrayTable(false);
}

TEST(UserFiles, AStrayInAFilesPlaceIsMovedAsideOrRefusedWithOneLineOverTheComponentWalk) {
    StrayTable(true);
}

// What stands in a folder's place on the way to a file: what cannot be a folder (a file, a named
// pipe) is moved aside and the folder made.
TEST(UserFiles, AStrayInAFoldersPlaceOnTheWayIsMovedAsideAndTheFolderMade) {
    for (const bool walk : {false, true}) {
        ForceComponentWalk(walk);
        Scratch s("folder-place");
        fs::remove_all(s.user / "log");
        ::mkfifo((s.user / "log").c_str(), 0644);
        Folder root;
        ASSERT_FALSE(Folder::Open(s.user, &root));
        File file;
        std::string line;
        ASSERT_FALSE(OpenLog(root, "log/gpu.log", true, &file, &line));
        EXPECT_EQ(line, (s.user / "log").string() + " was a named pipe, socket or device, not a folder; moved it to " +
                            (s.user / ".log.moved-aside").string());
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(s.user / "log")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.user / "log" / "gpu.log")));
    }
    ForceComponentWalk(false);
}

// The player's own link where a folder belongs, on the way to a file and at a folder's place,
// for each kind of file: one that leads to a folder (elsewhere, by an absolute or a relative
// path, or to another folder of the user folder) is followed and what is there is used; one that
// leads nowhere, round in a loop or to a file is refused in one line that names it, where it
// leads and what to do, and nothing is made in its place nor moved aside. The trophy store's
// folders take no link at all.
TEST(UserFiles, ALinkInAFoldersPlaceIsFollowedToAFolderAndOtherwiseRefusedInOneLine) {
    enum class Leads { Folder, Nowhere };
    const struct {
        const char* name;
        std::function<std::string(const Scratch&)> target; // the link's text
        Leads leads;
        const char* why; // what the line says of where it leads
    } links[] = {
        {"to a folder elsewhere", [](const Scratch& s) { return (s.outside / "moved").string(); }, Leads::Folder, ""},
        {"relative, to a folder elsewhere", [](const Scratch&) { return std::string("../../outside/moved"); },
         Leads::Folder, ""},
        {"to a folder inside", [](const Scratch& s) { return (s.user / "elsewhere").string(); }, Leads::Folder, ""},
        {"dangling", [](const Scratch& s) { return (s.outside / "unplugged").string(); }, Leads::Nowhere,
         ", which leads nowhere; nothing was made in its place: connect what it leads to, or "},
        {"round in a loop", [](const Scratch&) { return std::string("link"); }, Leads::Nowhere,
         ", which leads round in a loop; nothing was made in its place: point the link at a folder, or "},
        // It is there, and it is no folder: nothing to connect.
        {"to a file", [](const Scratch& s) { return (s.outside / "kept.txt").string(); }, Leads::Nowhere,
         ", which leads to a file, not a folder; nothing was made in its place: point the link at a folder, or "},
        {"to a named pipe", [](const Scratch& s) { return (s.outside / "pipe").string(); }, Leads::Nowhere,
         ", which leads to a named pipe, socket or device, not a folder; nothing was made in its place: point the "
         "link at a folder, or "},
    };
    const struct {
        const char* name;
        Stray stray;
        bool as_folder; // the link stands at the place itself, a folder; else on the way to a file
    } uses[] = {
        {"a log's folder", Stray::MoveAside, false},
        {"a save's folder", Stray::RefuseLinks, true},
        {"a save file's folder", Stray::RefuseLinks, false},
        {"the trophy store's folder", Stray::RealFolders, true},
    };
    for (const bool walk : {false, true}) {
        ForceComponentWalk(walk);
        for (const auto& use : uses) {
            for (const auto& link : links) {
                SCOPED_TRACE(std::string(use.name) + " as a link " + link.name + (walk ? " (walk)" : ""));
                Scratch s("links-in-place");
                // The player's folder, moved elsewhere with what it holds (or into another folder
                // of the user folder), and the link put in its place.
                for (const fs::path& moved : {s.outside / "moved", s.user / "elsewhere"}) {
                    fs::create_directories(moved);
                    Put(moved / "data.txt", "the player's data\n");
                }
                ASSERT_EQ(::mkfifo((s.outside / "pipe").c_str(), 0644), 0);
                const fs::path at = s.user / "place" / "link";
                fs::create_directories(at.parent_path());
                const std::string target = link.target(s);
                fs::create_symlink(target, at);
                Folder root;
                ASSERT_FALSE(Folder::Open(s.user, &root));
                std::string line;
                std::error_code error;
                std::string read;
                if (use.as_folder) {
                    Place place;
                    error = OpenPlace(root, "place/link", true, use.stray, true, &place, &line);
                    if (!error) {
                        error = ReadFile(place.folder, "data.txt", 100, &read);
                    }
                } else {
                    File file;
                    error = OpenPlayerFile(root, "place/link/data.txt", Access::ReadAppend, use.stray, &file, &line);
                    if (!error) {
                        error = file.ReadAll(&read, 100);
                    }
                    if (!error) {
                        error = file.Write("more\n", 5);
                    }
                }
                const bool followed = link.leads == Leads::Folder && use.stray != Stray::RealFolders;
                // The link stays the player's, whatever became of the call.
                EXPECT_TRUE(fs::is_symlink(at));
                EXPECT_EQ(fs::read_symlink(at).string(), target);
                EXPECT_FALSE(fs::exists(fs::symlink_status(at.parent_path() / ".link.moved-aside")));
                EXPECT_EQ(Slurp(s.outside / "kept.txt"), "the player's own file\n");
                if (followed) {
                    EXPECT_FALSE(error) << error.message() << "\n" << line;
                    EXPECT_EQ(line, "");
                    EXPECT_EQ(read, "the player's data\n");
                    if (!use.as_folder) {
                        const fs::path moved = link.name == std::string("to a folder inside") ? s.user / "elsewhere"
                                                                                                 : s.outside / "moved";
                        EXPECT_EQ(Slurp(moved / "data.txt"), "the player's data\nmore\n");
                    }
                    continue;
                }
                EXPECT_EQ(error, kRefused) << error.message();
                EXPECT_EQ(line.find('\n'), std::string::npos) << line;
                const std::string start = at.string() + " is a link to " + target;
                EXPECT_EQ(line.rfind(start, 0), 0u) << line;
                if (use.stray == Stray::RealFolders) {
                    EXPECT_EQ(line, start + "; the store is kept only in real folders: put the folder back in the "
                                            "link's place");
                } else {
                    EXPECT_EQ(line, start + link.why + "put the folder back in the link's place");
                }
                // Nothing was made where it leads, nor written to what it leads to.
                EXPECT_FALSE(fs::exists(s.outside / "unplugged"));
                EXPECT_EQ(Slurp(s.outside / "moved" / "data.txt"), "the player's data\n");
                EXPECT_EQ(Slurp(s.user / "elsewhere" / "data.txt"), "the player's data\n");
            }
        }
    }
    ForceComponentWalk(false);
}

// Where a file of the player's data belongs, a link is never followed nor moved: it is refused
// in one line; where one of the runtime's own files belongs it is moved aside.
TEST(UserFiles, ALinkInAFilesPlaceIsRefusedForThePlayersDataAndMovedAsideForTheRuntimesOwn) {
    for (const Stray stray : {Stray::RefuseLinks, Stray::RealFolders, Stray::MoveAside}) {
        Scratch s("file-link");
        const fs::path at = s.user / "log" / "gpu.log";
        fs::create_symlink(s.outside / "kept.txt", at);
        Folder root;
        ASSERT_FALSE(Folder::Open(s.user, &root));
        File file;
        std::string line;
        const std::error_code error = OpenPlayerFile(root, "log/gpu.log", Access::Append, stray, &file, &line);
        EXPECT_EQ(Slurp(s.outside / "kept.txt"), "the player's own file\n");
        if (stray == Stray::MoveAside) {
            EXPECT_FALSE(error);
            EXPECT_TRUE(fs::is_symlink(s.user / "log" / ".gpu.log.moved-aside"));
            continue;
        }
        EXPECT_EQ(error, kRefused);
        EXPECT_TRUE(fs::is_symlink(at));
        EXPECT_EQ(line, at.string() + " is a link to " + (s.outside / "kept.txt").string() +
                            "; the player's data is never written through a link: put the file back in the link's "
                            "place");
    }
}

// The folders of the player's data: what cannot hold anything is moved aside and the folder
// made; with `make` false a missing folder is left missing.
TEST(UserFiles, TheDataFoldersMoveAsideWhatCannotHoldThemAndMakeTheRest) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> place;
    } cases[] = {
        {"named pipe", [](const fs::path& at) { ::mkfifo(at.c_str(), 0644); }},
        {"file", [](const fs::path& at) { Put(at, "a file"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s("data-folders");
        fs::create_directories(s.user / "savedata");
        const fs::path at = s.user / "savedata" / "1";
        c.place(at);
        Folder root;
        ASSERT_FALSE(Folder::Open(s.user, &root));
        std::string line;
        EXPECT_FALSE(MakeDataFolders(root, "savedata/1/TITLE", true, &line));
        EXPECT_EQ(line.rfind(at.string() + " was ", 0), 0u) << line;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(at / "TITLE"))) << line;
        EXPECT_TRUE(fs::exists(fs::symlink_status(s.user / "savedata" / ".1.moved-aside"))) << line;
    }
    Scratch s("data-folders-missing");
    Folder root;
    ASSERT_FALSE(Folder::Open(s.user, &root));
    std::string line = "stale";
    EXPECT_FALSE(MakeDataFolders(root, "savedata/1/TITLE", false, &line));
    EXPECT_TRUE(line.empty());
    EXPECT_FALSE(fs::exists(s.user / "savedata"));
    // Without a text for the line, as every call of the layer may be made.
    Put(s.user / "savedata", "a file");
    EXPECT_EQ(MakeDataFolders(root, "savedata/1/../../..", true, nullptr), std::errc::cross_device_link);
    EXPECT_FALSE(MakeDataFolders(root, "savedata/1/TITLE", true, nullptr));
    EXPECT_TRUE(fs::is_directory(s.user / "savedata" / "1" / "TITLE"));
}

// Folders made by their paths, as the player names them: through the links on the way, and
// never through a link that leads nowhere.
TEST(UserFiles, FoldersNamedByTheirPathsAreMadeThroughThePlayersLinks) {
    Scratch s("named-folders");
    fs::create_directory_symlink(s.outside, s.user / "drive");
    ASSERT_FALSE(MakeNamedFolders(s.user / "drive" / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(s.outside / "a" / "b")));
    EXPECT_FALSE(MakeNamedFolders(s.user / "drive" / "a")); // there already
    fs::create_symlink(s.base / "unplugged", s.user / "gone");
    std::string failed;
    EXPECT_EQ(MakeNamedFolders(s.user / "gone" / "c", 0777, &failed), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(failed, (s.user / "gone").string());
    EXPECT_FALSE(fs::exists(s.base / "unplugged"));
    Put(s.user / "file", "x");
    EXPECT_EQ(MakeNamedFolders(s.user / "file" / "d", 0777, &failed), std::errc::not_a_directory);
    EXPECT_EQ(failed, (s.user / "file").string());
}

// A ".." after a link climbs out of what the link leads to, as the system resolves the path;
// one in the part still to make climbs out of the folder made before it.
TEST(UserFiles, FoldersNamedByTheirPathsTakeTheirParentReferencesAfterTheLinks) {
    Scratch s("named-folders-parents");
    fs::create_directories(s.outside / "deep");
    fs::create_directory_symlink(s.outside / "deep", s.user / "drive");
    ASSERT_FALSE(MakeNamedFolders(s.user / "drive" / ".." / "beside"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(s.outside / "beside")));
    EXPECT_FALSE(fs::exists(s.user / "beside"));
    ASSERT_FALSE(MakeNamedFolders(s.user / "new" / ".." / "other" / ""));
    EXPECT_TRUE(fs::is_directory(s.user / "new"));
    EXPECT_TRUE(fs::is_directory(s.user / "other"));
    fs::create_symlink(s.base / "unplugged", s.user / "gone");
    std::string failed;
    EXPECT_EQ(MakeNamedFolders(s.user / "gone" / ".." / "x", 0777, &failed),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(failed, (s.user / "gone").string());
    EXPECT_FALSE(fs::exists(s.user / "x"));
}

// A run's kept folder stays its own when its drive is taken out: the path leads nowhere, or to
// the empty folder the drive was mounted on (both stood in for by moving the folder away, as a
// renamed installation moves it). Opens and makes by its names, the one it was kept by and its
// real path then, and by paths beneath them, reach the kept folder, the player's links in it
// followed as the path would follow them; nothing is made where it was.
TEST(UserFiles, AKeptFolderIsReachedByItsNamesWhateverStandsThereNow) {
    for (const bool empty_folder_left : {false, true}) {
        SCOPED_TRACE(empty_folder_left ? "an empty folder in its place" : "nothing in its place");
        Scratch s("kept");
        fs::create_directory_symlink(s.outside, s.user / "drive");
        fs::create_directory_symlink(s.user, s.base / "named");
        Folder folder;
        ASSERT_FALSE(Folder::Open(s.base / "named", &folder));
        KeepFolder(s.base / "named", std::move(folder));
        const fs::path away = s.base / "away";
        fs::rename(s.user, away);
        if (empty_folder_left) fs::create_directory(s.user);
        for (const fs::path& name : {s.base / "named", s.user, s.user / ""}) {
            SCOPED_TRACE(name.string());
            Folder opened;
            ASSERT_FALSE(Folder::Open(name, &opened));
            EXPECT_EQ(opened.Path(), name);
            Info info;
            ASSERT_FALSE(opened.Lstat("log", &info));
            EXPECT_EQ(info.type, Type::Folder);
            EXPECT_FALSE(MakeNamedFolders(name));
        }
        ASSERT_FALSE(MakeNamedFolders(s.user / "log" / "gpu"));
        ASSERT_FALSE(MakeNamedFolders(s.base / "named" / "data" / "title"));
        ASSERT_FALSE(MakeNamedFolders(s.user / "drive" / "saves"));
        EXPECT_TRUE(fs::is_directory(away / "log" / "gpu"));
        EXPECT_TRUE(fs::is_directory(away / "data" / "title"));
        EXPECT_TRUE(fs::is_directory(s.outside / "saves"));
        // Beneath its names: a folder opened by its path, whose links inside are looked through
        // from where it is now; a file named by its path, and the start of a walk.
        Folder log;
        ASSERT_FALSE(Folder::Open(s.base / "named" / "log" / "", &log));
        EXPECT_EQ(log.Path(), s.base / "named" / "log" / "");
        fs::create_symlink("gpu", away / "log" / "current");
        std::string leads;
        ASSERT_FALSE(LeadsTo(log, "current", &leads));
        EXPECT_EQ(leads, "gpu");
        File file;
        ASSERT_FALSE(OpenNamed(s.user / "log" / "gpu" / "gpu.log", Access::Append, &file));
        ASSERT_FALSE(file.Write("a line\n", 7));
        EXPECT_EQ(user_files_test::ReadAll(away / "log" / "gpu" / "gpu.log"), "a line\n");
        ASSERT_FALSE(OpenNamedRegular(s.base / "named" / "drive" / ".." / "outside" / "kept.txt", &file));
        Folder start;
        std::string rest;
        ASSERT_FALSE(OpenWalkStart(s.user / "log" / "gpu", &start, &rest));
        EXPECT_EQ(rest, "log/gpu");
        Info gpu;
        ASSERT_FALSE(start.Lstat(rest, &gpu));
        ASSERT_FALSE(OpenWalkStart(s.user / "log" / "gpu", &start, &rest, false));
        EXPECT_EQ(rest, s.user.relative_path() / "log" / "gpu");
        EXPECT_EQ(fs::exists(s.user), empty_folder_left);
        if (empty_folder_left) EXPECT_TRUE(fs::is_empty(s.user));
        // Forgotten, the names are paths again.
        KeepFolder({}, Folder());
        Folder opened;
        EXPECT_EQ(Folder::Open(s.user, &opened).value(), empty_folder_left ? 0 : ENOENT);
    }
}

TEST(UserFiles, MovingAsideTakesTheNextFreeNameAndReplacesNothing) {
    Scratch s("aside");
    Folder root;
    ASSERT_FALSE(Folder::Open(s.user, &root));
    for (const char* text : {"first", "second", "third"}) {
        Put(s.user / "log" / "gpu.log", text);
        std::string moved;
        ASSERT_FALSE(MoveAside(root, "log/gpu.log", &moved));
        EXPECT_EQ(Slurp(s.user / moved), text);
    }
    EXPECT_EQ(Slurp(s.user / "log" / ".gpu.log.moved-aside"), "first");
    EXPECT_EQ(Slurp(s.user / "log" / ".gpu.log.moved-aside-2"), "second");
    EXPECT_EQ(Slurp(s.user / "log" / ".gpu.log.moved-aside-3"), "third");
}

// Links that stay inside the folder are followed where the caller allows it, relative and
// absolute alike; anything that leads out, round or nowhere is told apart.
TEST(UserFiles, LinksInsideAreFollowedOnlyWhereAllowedAndLinksOutNever) {
    for (const bool walk : {false, true}) {
        ForceComponentWalk(walk);
        Scratch s("links");
        fs::create_directories(s.user / "real");
        Put(s.user / "real" / "file.txt", "inside\n");
        fs::create_symlink("real", s.user / "alias");
        fs::create_symlink(s.user / "real" / "file.txt", s.user / "absolute");
        fs::create_symlink("../outside/kept.txt", s.user / "out");
        fs::create_symlink("loop", s.user / "loop");
        fs::create_symlink(s.user / "missing", s.user / "dangling");
        Folder root;
        ASSERT_FALSE(Folder::Open(s.user, &root));
        std::string text;
        EXPECT_FALSE(ReadFile(root, "alias/file.txt", 100, &text));
        EXPECT_EQ(text, "inside\n");
        EXPECT_FALSE(ReadFile(root, "absolute", 100, &text));
        EXPECT_EQ(text, "inside\n");
        EXPECT_EQ(ReadFile(root, "out", 100, &text), std::errc::cross_device_link);
        EXPECT_EQ(ReadFile(root, "../outside/kept.txt", 100, &text), std::errc::cross_device_link);
        EXPECT_EQ(ReadFile(root, "real/file.txt", 3, &text), std::errc::file_too_large);
        File file;
        EXPECT_EQ(root.OpenFile("alias/file.txt", Access::Read, &file), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(root.OpenFile("out", Access::Read, &file), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(Inspect(root, "alias"), EntryKind::LinkInside);
        EXPECT_EQ(Inspect(root, "absolute"), EntryKind::LinkInside);
        EXPECT_EQ(Inspect(root, "out"), EntryKind::LinkOut);
        EXPECT_EQ(Inspect(root, "loop"), EntryKind::LinkLoop);
        EXPECT_EQ(Inspect(root, "dangling"), EntryKind::DanglingLink);
        EXPECT_EQ(Inspect(root, "real"), EntryKind::Folder);
        EXPECT_EQ(Inspect(root, "nothing"), EntryKind::Missing);
    }
    ForceComponentWalk(false);
}

TEST(UserFiles, TheDurableReplaceWritesBesideTheTargetAndNeverThroughALink) {
    Scratch s("replace");
    Folder root;
    ASSERT_FALSE(Folder::Open(s.user, &root));
    // A link at the target: replaced by the file, what it leads to kept.
    fs::create_symlink(s.outside / "kept.txt", s.user / "settings.ini");
    ASSERT_FALSE(ReplaceDurably(root, "settings.ini", "new\n"));
    EXPECT_FALSE(fs::is_symlink(s.user / "settings.ini"));
    EXPECT_EQ(Slurp(s.user / "settings.ini"), "new\n");
    EXPECT_EQ(Slurp(s.outside / "kept.txt"), "the player's own file\n");
    // The file keeps its permissions; nothing else is left in the folder.
    fs::permissions(s.user / "settings.ini", fs::perms(0640));
    ASSERT_FALSE(ReplaceDurably(s.user / "settings.ini", "newer\n"));
    EXPECT_EQ(Slurp(s.user / "settings.ini"), "newer\n");
    EXPECT_EQ(fs::status(s.user / "settings.ini").permissions(), fs::perms(0640));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(s.user)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"log", "settings.ini"}));
    // A folder at the target stays, and so does what it holds.
    fs::create_directories(s.user / "folder.ini" / "inside");
    EXPECT_TRUE(ReplaceDurably(root, "folder.ini", "x"));
    EXPECT_TRUE(fs::is_directory(s.user / "folder.ini" / "inside"));
    // A path through a link out is refused before anything is written.
    fs::create_directory_symlink(s.outside, s.user / "elsewhere");
    EXPECT_EQ(ReplaceDurably(root, "elsewhere/kept.txt", "x"), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(Slurp(s.outside / "kept.txt"), "the player's own file\n");
}

// A drive that keeps no access modes (a FAT drive through FUSE refuses every change with ENOSYS)
// takes a durable replace all the same; a mode change that fails otherwise fails the replace.
TEST(UserFiles, AReplaceOnADriveThatKeepsNoModesTakesEffect) {
    Scratch s("modes");
    Folder root;
    ASSERT_FALSE(Folder::Open(s.user, &root));
    for (const int refused : {ENOSYS, EOPNOTSUPP, EPERM, EIO}) {
        SCOPED_TRACE(refused);
        Put(s.user / "param.bin", "old\n");
        std::error_code error;
        {
            const ModesRefused modes{refused};
            error = ReplaceDurably(root, "param.bin", "new\n");
        }
        EXPECT_EQ(error.value(), refused == EIO ? EIO : 0);
        EXPECT_EQ(Slurp(s.user / "param.bin"), refused == EIO ? "old\n" : "new\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(s.user), fs::directory_iterator()), 2);
    }
}

// A write that does not fit (the file-size limit stands in for a full disk: it fails the write
// with EFBIG, unprivileged and without a file system of its own) leaves the old file and no
// temporary one, and says why.
TEST(UserFiles, AReplaceThatDoesNotFitLeavesTheOldFileAndSaysWhy) {
    Scratch s("full");
    Folder root;
    ASSERT_FALSE(Folder::Open(s.user, &root));
    Put(s.user / "save.dat", "old\n");
    std::error_code error;
    {
        const user_files_test::FileSizeLimit full{4096};
        error = ReplaceDurably(root, "save.dat", std::string(8192, 'x'));
    }
    EXPECT_EQ(error, std::errc::file_too_large);
    EXPECT_EQ(Reason(error), "File too large");
    EXPECT_EQ(Slurp(s.user / "save.dat"), "old\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(s.user), fs::directory_iterator()), 2);
}

TEST(UserFiles, AFileThePlayerMayNotReadIsRefusedWithTheReason) {
    Scratch s("unreadable");
    Put(s.user / "log" / "gpu.log", "secret\n");
    fs::permissions(s.user / "log" / "gpu.log", fs::perms::none);
    const pid_t child = ::fork();
    if (child == 0) {
        user_files_test::DropFileCapabilities();
        Folder root;
        if (Folder::Open(s.user, &root)) ::_exit(2);
        File file;
        std::string line;
        const std::error_code read = OpenPlayerFile(root, "log/gpu.log", Access::Read, Stray::MoveAside, &file, &line);
        const std::error_code log = OpenLog(root, "log/gpu.log", true, &file, &line);
        ::_exit(read == std::errc::permission_denied && log == std::errc::permission_denied && line.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fs::permissions(s.user / "log" / "gpu.log", fs::perms::owner_read);
    EXPECT_EQ(Slurp(s.user / "log" / "gpu.log"), "secret\n");
}

// The rooted folder's own calls, as the launcher's updater uses them.
TEST(UserFiles, ARootedFolderKeepsEveryCallBeneathIt) {
    for (const bool walk : {false, true}) {
        ForceComponentWalk(walk);
        Scratch s("rooted");
        Folder root;
        ASSERT_FALSE(Folder::Open(s.user, &root));
        std::vector<std::string> created;
        std::string failed;
        ASSERT_FALSE(root.MakeFolders("a/b/c", 0755, &created, &failed));
        EXPECT_EQ(created, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
        fs::create_directory_symlink(s.outside, s.user / "a" / "out");
        EXPECT_EQ(root.MakeFolders("a/out/d", 0755, nullptr, &failed), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(failed, "a/out");
        File file;
        EXPECT_EQ(root.OpenFile("a/out/new", Access::CreateExclusive, &file), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(root.OpenFile("../outside/kept.txt", Access::Read, &file), std::errc::cross_device_link);
        ASSERT_FALSE(root.OpenFile("a/b/c/f", Access::CreateExclusive, &file));
        ASSERT_FALSE(file.Write("abc", 3));
        ASSERT_FALSE(file.Close());
        std::vector<Entry> entries;
        ASSERT_FALSE(root.List("a", &entries));
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "b");
        EXPECT_EQ(entries[0].type, Type::Folder);
        EXPECT_EQ(entries[1].name, "out");
        EXPECT_EQ(entries[1].type, Type::Link);
        ASSERT_FALSE(root.RemoveAll("a"));
        EXPECT_FALSE(fs::exists(s.user / "a"));
        EXPECT_EQ(Slurp(s.outside / "kept.txt"), "the player's own file\n");
    }
    ForceComponentWalk(false);
}

} // namespace
