#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "toggle/toggle.h"
#include "memory/handlers.h"
#include "memory/memory_internal.h"

// The host protection ("rwx" with '-' for a missing right) of the page holding address, from
// /proc/self/maps; empty when nothing is mapped there.
std::string host_protection(uint64_t address);

// Every test starts from an empty model over the reserved guest range.
class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Allocates direct memory (any place) and returns its physical offset.
uint64_t alloc_direct(uint64_t size, int32_t type = 0);
// Allocates direct memory and maps it at the fixed address; returns the physical offset.
uint64_t map_direct_at(uint64_t address, uint64_t size, int32_t prot);
// Maps flexible memory at the fixed address.
void map_flexible_at(uint64_t address, uint64_t size, int32_t prot);
// Reserves a virtual range at the fixed address.
void reserve_at(uint64_t address, uint64_t size);

// A GPU half that records every notification it receives.
struct HookCall {
    int kind;  // 0 map, 1 unmap, 2 invalidate
    uint64_t address;
    uint64_t size;
    bool operator==(const HookCall&) const = default;
};
std::ostream& operator<<(std::ostream& os, const HookCall& call);
std::vector<HookCall> take_hook_calls();
void install_recording_hooks();

inline constexpr int32_t kRW = kProtCpuRead | kProtCpuWrite;
inline constexpr uint64_t kPage = kGuestPage;

// The host pointer of a guest address (the guest range is mapped at the same addresses).
inline uint8_t* host(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }
