/*
 * Finds one audio file in the installation's music folder, serves its bytes over HTTP, and keeps
 * the player's volume and mute choice in a JSON file in the state folder. The App operations take
 * musicMu and then call the load and save helpers, which take no lock themselves, so each read,
 * change and write of the preferences is one step within the process. The request handler uses
 * neither the lock nor the preferences. It looks the track up afresh for each request, as
 * MusicState does, so no chosen track is kept between calls.
 */
#include "music.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "app.h"
#include "internal/updates/file.h"
#include "internal/updates/stream.h"
#include "user_files.h"

namespace launcher {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Keys are matched exactly, so they need the dot and lower case. The table is also the filter for
// musicTrack: an extension added here makes such files eligible as the track.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAudioTypes = {{
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".flac", "audio/flac"},
    {".wav", "audio/wav"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
}};

// Serialises the three music operations of every App.
std::mutex musicMu;

// The extension of a file name in lower case: from its last dot on; empty without a dot.
std::string lowerExtension(std::string_view name)
{
    const size_t dot = name.rfind('.');
    std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
    // Only ASCII letters change, whatever the locale: "Theme.MP3" gives ".mp3", and bytes of other
    // characters pass through untouched.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return ext;
}

// The preferences file as a JSON value; discarded when it cannot be read or is not JSON.
ordered_json readPrefsFile(const std::string& path)
{
    auto [file, err] = updates::HostFile::openRead(path);
    if (err) {
        return ordered_json(ordered_json::value_t::discarded);
    }
    // The file is small; more than this is not a preferences file.
    auto [text, readErr] = updates::readAtMost(*file, 1 << 20);
    if (readErr) {
        return ordered_json(ordered_json::value_t::discarded);
    }
    // With exceptions turned off, malformed text yields a discarded value, so callers need only
    // the one is_object() check for every failure.
    return ordered_json::parse(text, nullptr, false);
}

// Replaces the file at `path` with `text`, whole or not at all, through a temporary file of its
// own beside it, so that two launchers never write into one file.
Error replaceFile(const std::string& path, const std::string& text)
{
    // The call can overwrite this with another step's name, which then opens the error text in
    // front of the path.
    const char* step = "open";
    if (const std::error_code err = UserFiles::ReplaceDurably(path, text, 0600, &step)) {
        return systemError(err.value(), std::string(step) + " " + path);
    }
    return {};
}

}  // namespace

std::string_view audioContentType(std::string_view extension)
{
    for (const auto& [ext, type] : kAudioTypes) {
        if (ext == extension) {
            return type;
        }
    }
    return {};
}

std::string musicTrack(const std::string& root)
{
    const fs::path folder = fs::path(root) / "music";
    // A music folder that cannot be opened or listed counts as having no track, not as an error.
    auto [dir, err] = updates::Root::open(folder);
    if (err) {
        return {};
    }
    auto [entries, listErr] = dir->readDir(".");
    if (listErr) {
        return {};
    }
    std::vector<std::string> names;
    for (const updates::DirEntry& e : entries) {
        if (e.type == updates::FileType::regular && !audioContentType(lowerExtension(e.name)).empty()) {
            names.push_back(e.name);
        }
    }
    if (names.empty()) {
        return {};
    }
    // By the bytes of the names: capital letters before small ones.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Compared as unsigned, since where char is signed the bytes from 0x80 up would sort
        // before ASCII. "Zeta.ogg" comes before "alpha.ogg" because 'Z' is 90 and 'a' is 97.
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });
    return (folder / names.front()).string();
}

int64_t clampVolume(int64_t volume)
{
    return std::clamp<int64_t>(volume, 0, 100);
}

std::string App::musicPrefsPath() const
{
    return (fs::path(state_) / "launcher-music.json").string();
}

// Each member is checked on its own, so a missing or mistyped one keeps its default without losing
// the other. Call with musicMu held.
MusicPrefs App::loadMusicPrefs() const
{
    MusicPrefs prefs;
    const ordered_json stored = readPrefsFile(musicPrefsPath());
    if (stored.is_object()) {
        if (const auto v = stored.find("volume"); v != stored.end()) {
            // The parser stores non-negative integers as unsigned, and is_number_integer() is true
            // for those too, so this case must come first. A number above INT64_MAX is ignored,
            // whereas converting it would wrap to a negative one. A fraction such as 50.5 matches
            // neither case.
            if (v->is_number_unsigned()) {
                const auto u = v->get<uint64_t>();
                if (u <= static_cast<uint64_t>(INT64_MAX)) {
                    prefs.volume = static_cast<int64_t>(u);
                }
            } else if (v->is_number_integer()) {
                prefs.volume = v->get<int64_t>();
            }
        }
        if (const auto m = stored.find("muted"); m != stored.end() && m->is_boolean()) {
            prefs.muted = m->get<bool>();
        }
    }
    // A hand-edited file can hold any integer: 150 becomes 100 and -5 becomes 0.
    prefs.volume = clampVolume(prefs.volume);
    return prefs;
}

// Writes the volume as given, so callers pass it already clamped, and hold musicMu because the
// file is read again here before it is replaced.
Error App::saveMusicPrefs(int64_t volume, bool muted) const
{
    if (Error err = makeFolders(state_)) {
        return err;
    }
    const std::string path = musicPrefsPath();
    ordered_json out = ordered_json::object();
    out["volume"] = volume;
    out["muted"] = muted;
    // Members written by another launcher (a newer one, before a roll-back) stay.
    if (const ordered_json stored = readPrefsFile(path); stored.is_object()) {
        for (const auto& [key, value] : stored.items()) {
            if (key != "volume" && key != "muted") {
                out[key] = value;
            }
        }
    }
    // The replace handler substitutes invalid UTF-8 in a string, where the default one would
    // throw.
    return replaceFile(path, out.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}

launcher::MusicState App::MusicState()
{
    std::lock_guard lock(musicMu);
    const MusicPrefs prefs = loadMusicPrefs();
    const std::string track = musicTrack(root_);
    launcher::MusicState state;
    state.available = !track.empty();
    if (state.available) {
        const std::string name = fs::path(track).filename().string();
        // The dot is certain to be there, since musicTrack accepts only names with a listed
        // extension. "night.theme.ogg" is shown as "night.theme".
        state.track = name.substr(0, name.rfind('.'));
    }
    state.volume = prefs.volume;
    state.muted = prefs.muted;
    return state;
}

Error App::SetMusicVolume(int64_t volume)
{
    // Held over both the load and the save: otherwise a mute change made between them would be
    // overwritten with the old value. The mutex is not recursive, so nothing called from here may
    // lock it again.
    std::lock_guard lock(musicMu);
    return saveMusicPrefs(clampVolume(volume), loadMusicPrefs().muted);
}

Error App::SetMusicMuted(bool muted)
{
    std::lock_guard lock(musicMu);
    return saveMusicPrefs(loadMusicPrefs().volume, muted);
}

HttpResponse musicHandler::ServeHTTP(const HttpRequest& request) const
{
    if (request.path != "/music/theme") {
        return notFound();
    }
    const std::string track = musicTrack(app_.root());
    if (track.empty()) {
        return notFound();
    }
    const fs::path path(track);
    auto [dir, dirErr] = updates::Root::open(path.parent_path());
    if (dirErr) {
        return notFound();
    }
    // The listing took plain files only; a link put in the track's place meanwhile is not
    // followed.
    auto [opened, openErr] = dir->openFile(path.filename().string(), updates::Root::Access::read);
    if (openErr) {
        return notFound();
    }
    // Shared because the read callback below captures it: the file stays open as long as a copy of
    // that callback exists.
    std::shared_ptr<updates::HostFile> file = std::move(opened);
    auto [info, statErr] = file->stat();
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (statErr || ec || info.type != updates::FileType::regular) {
        return notFound();
    }
    HttpResponse response;
    // The address stays the same whichever track lies behind it, so a stored copy could outlast a
    // change of file.
    response.set("Cache-Control", "no-store");
    StaticContent content;
    content.contentType = std::string(audioContentType(lowerExtension(path.filename().string())));
    const UnixSeconds modified =
        std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written)).time_since_epoch().count();
    if (modified != 0) {
        content.modified = modified;  // a file dated 1970-01-01 carries no date, as an unknown one
    }
    content.size = info.size;
    content.read = [file](int64_t offset, int64_t length) -> Result<std::string> {
        std::string bytes(static_cast<size_t>(length), '\0');
        size_t got = 0;
        // One read may return fewer bytes than asked. For 100 bytes at offset 500, a first read of
        // 60 is followed by one for 40 at 560. A read of 0 means the end of the file, and the
        // result is then cut to what arrived.
        while (got < bytes.size()) {
            auto [n, err] = file->readAt(std::span<char>(bytes.data() + got, bytes.size() - got),
                                         offset + static_cast<int64_t>(got));
            if (err) {
                return {{}, err};
            }
            if (n == 0) {
                break;
            }
            got += n;
        }
        bytes.resize(got);
        return {std::move(bytes), {}};
    };
    serveContent(request, content, response);
    return response;
}

}  // namespace launcher
