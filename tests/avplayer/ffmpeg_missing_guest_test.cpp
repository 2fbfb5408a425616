// A game asks for a movie, a video decoder and an MP3 decoder while one of FFmpeg's libraries
// is not there (hidden in a private mount namespace), is cut short, or lacks its functions (in a
// folder in front of the loader's own, in a glibc-hwcaps folder of it, or in a folder under the
// library folder, made in the namespace): each use that needs the library is refused with its own
// error code, one line names the library at fault and why, and the game goes on to its end.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ffmpeg/ffmpeg_load.h"
#include "media.h"
#include "runtime/tests/run_runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFailedMovie = "806a0002";     // the movie player's "operation failed"
constexpr const char* kNoVideoDecoder = "80c10000";  // the video decoder's "decoder failed"
constexpr const char* kNoMp3Decoder = "80930007";    // the audio library's "out of resources"

std::string Name(ffmpeg_load::Library library) {
    return ffmpeg_load::library_name(static_cast<std::size_t>(__builtin_ctz(library)));
}

// The file the dynamic loader finds for a library name.
fs::path RealFile(const std::string& name) {
    void* const handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    link_map* map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
    return map->l_name;
}

// A copy of a library's file under another name (in a folder made for it), or its first part.
void Copy(const std::string& library, double part, const fs::path& to) {
    std::ifstream in{RealFile(library), std::ios::binary};
    std::string bytes{std::istreambuf_iterator<char>{in}, {}};
    ASSERT_GT(bytes.size(), 4096u) << library;
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * part));
    fs::create_directories(to.parent_path());
    std::ofstream{to, std::ios::binary} << bytes;
}

// Runs the program in a mount namespace of its own where the library folder shows every file
// but those whose names begin with `hidden` (none when it is empty), and the files of the folder
// "placed" in place of its own.
const char* const kView =
    "set -e; lib=\"$1\" hidden=\"$2\" copy=\"$3\"; shift 3; mkdir -p \"$copy/all\" \"$copy/view\"; "
    "mount --bind \"$lib\" \"$copy/all\"; cp -as \"$copy/all/.\" \"$copy/view/\"; "
    "if [ -n \"$hidden\" ]; then rm -f \"$copy/view/$hidden\"*; fi; "
    "if [ -d \"$copy/placed\" ]; then cp -r --remove-destination \"$copy/placed/.\" \"$copy/view/\"; fi; "
    "mount --bind \"$copy/view\" \"$lib\"; exec \"$@\"";

bool NamespacesWork() {
    return runtime::test::run_program("/usr/bin/unshare", {"-rm", "true"}).exit_code == 0;
}

TEST(FfmpegMissing, EachUseThatNeedsAMissingOrDamagedLibraryIsRefusedAndTheGameGoesOn) {
    const fs::path app0 = media::scratch("ffmpeg-app0");
    fs::remove_all(app0);
    fs::copy(VARDENNE_GUEST_FFMPEG_USES_APP0, app0, fs::copy_options::recursive);
    ASSERT_TRUE(media::ffmpeg("-f lavfi -i testsrc2=size=64x64:rate=10:duration=0.3 -c:v libx264 -preset "
                              "ultrafast -pix_fmt yuv420p '" + (app0 / "movie.mp4").string() + "'"));
    const std::string codec = Name(ffmpeg_load::avcodec), format = Name(ffmpeg_load::avformat);
    const fs::path library_folder = fs::canonical(RealFile(format).parent_path());
    ASSERT_EQ(fs::canonical(RealFile(codec).parent_path()), library_folder);

    struct Row {
        const char* what;
        std::string hidden;                                 // hidden by a mount namespace
        std::vector<std::pair<std::string, double>> front;  // library copies in front: name, part
        std::string copy_of;                                // what the copies are of, when not themselves
        std::vector<std::pair<std::string, double>> placed; // copies in the library folder's view
        std::string front_in_library_folder;                // the folder in front, there, when not a copy's
        std::string movie, videodec, mp3;
        std::string line;  // the one line's start; empty for none
    };
    const std::string tail = " (FFmpeg, for movies, compressed audio and pictures); the game goes on without what "
                             "needs it\n";
    const std::string resample = Name(ffmpeg_load::swresample);
    const std::string front_folder = "vardenne-front";
    const std::vector<Row> rows = {
        {"whole", {}, {}, {}, {}, {}, "00000000", "00000000", "00000000", {}},
        {"libavformat missing", "libavformat.so", {}, {}, {}, {}, kFailedMovie, "00000000", "00000000",
         "Runtime: cannot load " + format + ": " + format + ": cannot open shared object file"},
        {"libavcodec missing", "libavcodec.so", {}, {}, {}, {}, kFailedMovie, kNoVideoDecoder, kNoMp3Decoder,
         "Runtime: cannot load " + codec + ": " + codec + ": cannot open shared object file"},
        // libavcodec needs it: the line names it, not libavcodec.
        {"libswresample missing", "libswresample.so", {}, {}, {}, {}, kFailedMovie, kNoVideoDecoder, kNoMp3Decoder,
         "Runtime: cannot load " + resample + ": " + resample + ": cannot open shared object file"},
        {"libavcodec cut short", {}, {{codec, 0.5}}, {}, {}, {}, kFailedMovie, kNoVideoDecoder, kNoMp3Decoder,
         "Runtime: " + codec + " is damaged: "},
        {"libavformat without its functions", {}, {{format, 1}}, Name(ffmpeg_load::swscale), {}, {}, kFailedMovie,
         "00000000", "00000000", "Runtime: " + format + " has no function "},
        // Where the loader looks first: a glibc-hwcaps folder of the path, and a folder of the path
        // under the library folder (searched where the path names it, before the loader's cache).
        {"libavcodec cut short in a glibc-hwcaps folder", {}, {{"glibc-hwcaps/x86-64-v2/" + codec, 0.5}}, codec, {},
         {}, kFailedMovie, kNoVideoDecoder, kNoMp3Decoder, "Runtime: " + codec + " is damaged: "},
        {"libavcodec cut short in a folder under the library folder", {}, {}, {},
         {{front_folder + "/" + codec, 0.5}}, front_folder, kFailedMovie, kNoVideoDecoder, kNoMp3Decoder,
         "Runtime: " + codec + " is damaged: "},
        // The other way round: the library folder's copy is cut short, the one the path finds first is whole.
        {"libavcodec cut short where the path finds a whole one first", {}, {}, {},
         {{codec, 0.5}, {front_folder + "/" + codec, 1}}, front_folder, "00000000", "00000000", "00000000", {}},
    };
    const bool namespaces = NamespacesWork();
    bool skipped = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const bool in_namespace = !row.hidden.empty() || !row.placed.empty();
        if (in_namespace && !namespaces) {
            skipped = true;
            continue;
        }
        const fs::path copy = media::scratch("ffmpeg-row" + std::to_string(i));
        fs::remove_all(copy);
        fs::create_directories(copy);
        std::vector<std::string> env;
        if (!row.front.empty()) {
            for (const auto& [name, part] : row.front) {
                Copy(row.copy_of.empty() ? name : row.copy_of, part, copy / "front" / name);
            }
            env.push_back("LD_LIBRARY_PATH=" + (copy / "front").string());
        }
        for (const auto& [name, part] : row.placed) {
            Copy(fs::path{name}.filename(), part, copy / "placed" / name);
        }
        if (!row.front_in_library_folder.empty()) {
            env.push_back("LD_LIBRARY_PATH=" + (library_folder / row.front_in_library_folder).string());
        }
        std::vector<std::string> args = {VARDENNE_GUEST_FFMPEG_USES_BOOT, "--cpu-only", "--app0", app0.string(),
                                         "--user", media::scratch("ffmpeg-user")};
        runtime::test::RunResult r;
        if (!in_namespace) {
            r = runtime::test::run_runtime(args, env);
        } else {
            std::vector<std::string> view = {"-rm", "sh", "-c", kView, "sh", library_folder.string(), row.hidden,
                                             copy.string(), VARDENNE_RUNTIME_PATH};
            view.insert(view.end(), args.begin(), args.end());
            r = runtime::test::run_program("/usr/bin/unshare", view, env);
        }
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(runtime::test::contains(r.out, "movie=" + row.movie + " videodec=" + row.videodec +
                                                       " mp3=" + row.mp3 + "\ngoes on\n"))
            << r.out << r.err;
        EXPECT_FALSE(runtime::test::contains(r.err, "Fault")) << r.err;
        // One line, once, that names the library.
        const std::size_t first = r.err.find(tail);
        if (row.line.empty()) {
            EXPECT_EQ(first, std::string::npos) << r.err;
        } else {
            ASSERT_NE(first, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(tail, first + 1), std::string::npos) << r.err;
            const std::size_t start = r.err.rfind('\n', first) == std::string::npos ? 0 : r.err.rfind('\n', first) + 1;
            EXPECT_EQ(r.err.compare(start, row.line.size(), row.line), 0) << r.err;
        }
        fs::remove_all(copy);
    }
    fs::remove_all(app0);
    if (skipped) GTEST_SKIP() << "the rows that hide a library need a user and mount namespace (unshare -rm)";
}

}  // namespace
