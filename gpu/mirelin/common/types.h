// Fixed-width integer and float names used throughout the GPU half.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using f32 = float;
using f64 = double;
using uptr = std::uintptr_t;

// Guest virtual address.
using VAddr = std::uint64_t;

// Calling convention of every function that guest code calls or that calls guest code: guest code
// uses the System V x86-64 convention, which is the host's own here.
#ifndef PS4_SYSV_ABI
#if defined(_WIN32)
#define PS4_SYSV_ABI __attribute__((sysv_abi))
#else
#define PS4_SYSV_ABI
#endif
#endif
