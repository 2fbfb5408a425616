// The running game's title record, in a file of its own: what reads it (the cache files) links
// without the rest of the GPU bridge.
#include "shim/elf_info.h"

#include "common/assert.h"

namespace Common {

ElfInfo& ElfInfo::Instance() {
    static ElfInfo info;
    return info;
}

const std::string& ElfInfo::GameSerial() const {
    ASSERT(initialized);
    return game_serial;
}

} // namespace Common
