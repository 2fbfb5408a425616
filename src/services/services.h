// User and system services: one offline user, identifier 1, named "Player", logged in from the
// start, and system settings from fixed values, the environment and the host clock. The
// services table also binds the trophy, dialog and offline-service handlers, which share the
// identifier counter and the network error cell kept here.
#pragma once

#include <cstdint>

#include "common/abi.h"

namespace services {

inline constexpr int32_t kUserErrorArgument = static_cast<int32_t>(0x80960005);
inline constexpr int32_t kUserErrorNoEvent = static_cast<int32_t>(0x80960007);
inline constexpr int32_t kUserErrorBufferTooShort = static_cast<int32_t>(0x8096000A);
inline constexpr int32_t kSystemErrorArgument = static_cast<int32_t>(0x80A10003);
inline constexpr int32_t kSystemErrorNoEvent = static_cast<int32_t>(0x80A10004);

// A fresh identifier for an object a services handler creates; never reused.
int32_t next_id();
// The network error cell.
int32_t* net_errno();
// The system language: VARDENNE_LANGUAGE when it is a whole number from 0 to 29, else 1.
int32_t system_language();

struct UserEvent {
    int32_t type;  // 0: login
    int32_t user;
};

PS4_SYSV_ABI int32_t user_initialize(const void* params) noexcept;
PS4_SYSV_ABI int32_t user_terminate() noexcept;
PS4_SYSV_ABI int32_t user_initial(int32_t* user) noexcept;
PS4_SYSV_ABI int32_t user_list(int32_t* list) noexcept;
PS4_SYSV_ABI int32_t user_name(int32_t user, char* name, uint64_t size) noexcept;
PS4_SYSV_ABI int32_t user_event(UserEvent* event) noexcept;
PS4_SYSV_ABI int32_t system_param(int32_t id, int32_t* value) noexcept;
PS4_SYSV_ABI int32_t system_status(void* status) noexcept;
PS4_SYSV_ABI int32_t system_event(void* event) noexcept;
PS4_SYSV_ABI int32_t hide_splash() noexcept;
PS4_SYSV_ABI int32_t launch_browser(const char* uri, const void* params) noexcept;
PS4_SYSV_ABI int32_t safe_area(void* info) noexcept;
PS4_SYSV_ABI int32_t disable_music_player() noexcept;

// Back to the state at start, for tests.
void reset_for_tests();

}  // namespace services

extern "C" void* runtime_services_resolve(const char* import_name);
