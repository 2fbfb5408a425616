#pragma once

#include <cstdint>
#include <string>

// The host protection ("rwx" with '-' for a missing right) of the page holding address, from
// /proc/self/maps; empty when nothing is mapped there.
std::string host_protection(uint64_t address);
