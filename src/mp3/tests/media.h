// Media fixtures made with the ffmpeg command-line tool at test time, and its decodes as oracle.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/tests/scratch_folder.h"

namespace media {

inline std::string scratch(const std::string& name) {
    static const common::test::ScratchFolder folder{"vardenne-media-test-"};
    return (folder.path() / name).string();
}

// The whole file in one read (a byte-wise copy is slow under the sanitizers); empty when absent.
inline std::vector<uint8_t> load(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(f ? static_cast<size_t>(f.tellg()) : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return f ? bytes : std::vector<uint8_t>{};
}

// Runs ffmpeg quietly with the arguments; true on success.
inline bool ffmpeg(const std::string& arguments) {
    const std::string command = "ffmpeg -nostdin -v error -y " + arguments;
    return std::system(command.c_str()) == 0;
}

// The one number that ffprobe prints with these arguments for a file; -1 when it prints none.
inline double probe(const std::string& arguments, const std::string& path) {
    const std::string command = "ffprobe -v error " + arguments + " -of csv=p=0 \"" + path + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    double value = -1;
    if (std::fscanf(pipe, "%lf", &value) != 1) value = -1;
    ::pclose(pipe);
    return value;
}

// The number of pictures in a movie's first video stream, as ffprobe counts them by decoding;
// -1 when it cannot tell.
inline long probe_frame_count(const std::string& path) {
    return static_cast<long>(probe("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames", path));
}

// An MP3 file of a tone with LAME's gapless tag and no ID3 tag.
inline std::string lame_mp3(const std::string& name, int rate, int channels, double seconds, const char* bitrate) {
    const std::string path = scratch(name);
    const std::string source = "-f lavfi -i \"sine=frequency=440:sample_rate=" + std::to_string(rate) +
                               ":duration=" + std::to_string(seconds) + "\" ";
    const std::string layout = channels == 2 ? "-ac 2 " : "-ac 1 ";
    if (!ffmpeg(source + layout + "-c:a libmp3lame -b:a " + bitrate +
                " -id3v2_version 0 -metadata:s:a:0 encoder=LAME3.100 \"" + path + "\""))
        return "";
    return path;
}

// ffmpeg's own decode of a file as raw samples in the given format ("f32le", "s16le").
inline std::vector<uint8_t> decode(const std::string& path, const std::string& format,
                                   const std::string& input_options = "") {
    const std::string out = path + "." + format;
    if (!ffmpeg(input_options + " -i \"" + path + "\" -f " + format + " \"" + out + "\"")) return {};
    return load(out);
}

}  // namespace media
