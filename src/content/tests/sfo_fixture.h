// param.sfo fixtures written by the project's boot-file tool, so that the reader and the writer
// cannot share a misreading; malformed files are made by patching a well-formed one.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/tests/scratch_folder.h"

extern char** environ;

namespace content::test {

inline std::string scratch(const std::string& name) {
    static const common::test::ScratchFolder folder{"vardenne-content-test-"};
    return (folder.path() / name).string();
}

// Runs "ps4boot.py sfo -o path args..."; true when the tool succeeded.
inline bool write_sfo(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> words = {VARDENNE_PYTHON, "-B", VARDENNE_PS4BOOT, "sfo", "-o", path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::vector<uint8_t> load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void store(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// Offset of the entry record whose key is `key`, or 0 when there is none (read independently of
// the reader under test, by walking the header's own fields).
inline size_t entry_of(const std::vector<uint8_t>& b, const std::string& key) {
    const uint32_t key_table = get32(b, 8), count = get32(b, 16);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 20 + 16 * i;
        uint16_t key_offset;
        std::memcpy(&key_offset, b.data() + at, 2);
        if (key == reinterpret_cast<const char*>(b.data() + key_table + key_offset)) return at;
    }
    return 0;
}

}  // namespace content::test
