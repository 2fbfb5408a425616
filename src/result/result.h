// The shapes in which guest-called handlers report failure, the per-thread guest errno and the
// translation of host error numbers into the guest kernel's numbering.
#pragma once

#include <cstdint>

// Guest kernel errno values (the console's FreeBSD-derived numbering).
namespace guest_errno_value {
inline constexpr int32_t kEPERM = 1;
inline constexpr int32_t kENOENT = 2;
inline constexpr int32_t kESRCH = 3;
inline constexpr int32_t kEIO = 5;
inline constexpr int32_t kEBADF = 9;
inline constexpr int32_t kEDEADLK = 11;
inline constexpr int32_t kENOMEM = 12;
inline constexpr int32_t kEACCES = 13;
inline constexpr int32_t kEFAULT = 14;
inline constexpr int32_t kEBUSY = 16;
inline constexpr int32_t kEEXIST = 17;
inline constexpr int32_t kENOTDIR = 20;
inline constexpr int32_t kEISDIR = 21;
inline constexpr int32_t kEINVAL = 22;
inline constexpr int32_t kEMFILE = 24;
inline constexpr int32_t kENOSPC = 28;
inline constexpr int32_t kEROFS = 30;
inline constexpr int32_t kERANGE = 34;
inline constexpr int32_t kEAGAIN = 35;
inline constexpr int32_t kETIMEDOUT = 60;
inline constexpr int32_t kELOOP = 62;
inline constexpr int32_t kENAMETOOLONG = 63;
inline constexpr int32_t kENOTEMPTY = 66;
inline constexpr int32_t kENOSYS = 78;
inline constexpr int32_t kEOVERFLOW = 84;
inline constexpr int32_t kECANCELED = 85;
}  // namespace guest_errno_value

// Kernel-style results: 0 on success, 0x80020000 plus the guest errno on failure.
inline constexpr uint32_t kKernelErrorBase = 0x80020000u;
constexpr int32_t kernel_error(int32_t guest_errno) {
    return static_cast<int32_t>(kKernelErrorBase | static_cast<uint32_t>(guest_errno));
}

inline constexpr int32_t ORBIS_OK = 0;
inline constexpr int32_t ORBIS_KERNEL_ERROR_EPERM = kernel_error(guest_errno_value::kEPERM);            // 0x80020001
inline constexpr int32_t ORBIS_KERNEL_ERROR_ESRCH = kernel_error(guest_errno_value::kESRCH);            // 0x80020003
inline constexpr int32_t ORBIS_KERNEL_ERROR_EDEADLK = kernel_error(guest_errno_value::kEDEADLK);        // 0x8002000B
inline constexpr int32_t ORBIS_KERNEL_ERROR_ENOMEM = kernel_error(guest_errno_value::kENOMEM);          // 0x8002000C
inline constexpr int32_t ORBIS_KERNEL_ERROR_EACCES = kernel_error(guest_errno_value::kEACCES);          // 0x8002000D
inline constexpr int32_t ORBIS_KERNEL_ERROR_EFAULT = kernel_error(guest_errno_value::kEFAULT);          // 0x8002000E
inline constexpr int32_t ORBIS_KERNEL_ERROR_EBUSY = kernel_error(guest_errno_value::kEBUSY);            // 0x80020010
inline constexpr int32_t ORBIS_KERNEL_ERROR_EINVAL = kernel_error(guest_errno_value::kEINVAL);          // 0x80020016
inline constexpr int32_t ORBIS_KERNEL_ERROR_ENOSPC = kernel_error(guest_errno_value::kENOSPC);          // 0x8002001C
inline constexpr int32_t ORBIS_KERNEL_ERROR_EAGAIN = kernel_error(guest_errno_value::kEAGAIN);          // 0x80020023
inline constexpr int32_t ORBIS_KERNEL_ERROR_ETIMEDOUT = kernel_error(guest_errno_value::kETIMEDOUT);    // 0x8002003C
inline constexpr int32_t ORBIS_KERNEL_ERROR_ENAMETOOLONG = kernel_error(guest_errno_value::kENAMETOOLONG);  // 0x8002003F
inline constexpr int32_t ORBIS_KERNEL_ERROR_ECANCELED = kernel_error(guest_errno_value::kECANCELED);    // 0x80020055

// The bare-errno variant of a kernel-style result: its low 16 bits (0x80020016 becomes 22).
constexpr int32_t bare_errno(int32_t kernel_result) {
    return kernel_result & 0xFFFF;
}

// Address of the calling thread's guest errno (zero when the thread starts; valid for its life).
// The GPU half's errno accessor for guest code returns the same address.
extern "C" int32_t* runtime_errno();

// Guest errno for a host errno value; values the guest kernel does not share become EIO.
extern "C" int32_t runtime_guest_errno(int32_t host_errno);

// Stores the guest errno for a host errno in the calling thread's guest errno and returns -1:
// the failure path of the minus-one handlers.
int32_t runtime_fail_errno(int32_t host_errno);

// Kernel-style code for a host pthread error. Errors outside the known set are a runtime
// invariant failure: the family's STOP line and exit code 21.
enum class PthreadErrorFamily { Mutex, RwLock };
int32_t runtime_kernel_code_from_pthread(int host_error, PthreadErrorFamily family);
