#pragma once

// Calling convention of every function that guest code calls or that calls guest code.
// Guest code uses the System V x86-64 convention; on Linux the host already does, so the
// macro is empty. A Windows build defines it as __attribute__((sysv_abi)).
#if defined(_WIN32)
#define PS4_SYSV_ABI __attribute__((sysv_abi))
#else
#define PS4_SYSV_ABI
#endif
