#include "memory/memory_internal.h"

// The guest handler table follows; until then no import binds to guest memory handlers.
void* runtime_memory_resolve(const char*) { return nullptr; }
