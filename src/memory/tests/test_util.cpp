#include "tests/test_util.h"

#include <cinttypes>
#include <cstdio>

std::string host_protection(uint64_t address) {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return {};
    char line[512];
    std::string result;
    while (std::fgets(line, sizeof line, f)) {
        uint64_t lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s", &lo, &hi, perms) != 3) continue;
        if (lo <= address && address < hi) {
            result.assign(perms, 3);
            break;
        }
    }
    std::fclose(f);
    return result;
}
