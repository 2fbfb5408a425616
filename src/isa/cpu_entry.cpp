// The runtime's entry of the processor check: fills the runtime's set of missing rewritable sets.
#include <cstdlib>
#include <cstring>

#include "isa/isa.h"

namespace runtime {
extern uint32_t cpu_missing_sets;
}

extern "C" int cpu_supported(char* text, size_t size) {
    if (size != 0) text[0] = '\0';
    const char* check = std::getenv("VARDENNE_CPU_CHECK");
    if (check != nullptr && std::strcmp(check, "0") == 0) return 1;
    uint32_t missing = 0;
    const int ok = cpu_check(cpu_feature_words(), text, size, &missing);
    runtime::cpu_missing_sets = missing;
    return ok;
}
