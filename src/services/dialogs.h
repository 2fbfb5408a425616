// The system dialogs as state machines the game polls: message boxes and progress bars, the
// save-data list (shown through the overlay's choice list), the on-screen keyboard (the window's
// text entry), and the online profile and store pages (which complete at once). Without a
// window the list counts as cancelled and the keyboard as accepted with its initial text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/abi.h"
#include "runtime/binding.h"

namespace services::dialogs {

inline constexpr int32_t kErrorNotInitialized = static_cast<int32_t>(0x80B80003);
inline constexpr int32_t kErrorInitialized = static_cast<int32_t>(0x80B80004);
inline constexpr int32_t kErrorNotFinished = static_cast<int32_t>(0x80B80005);
inline constexpr int32_t kErrorTarget = static_cast<int32_t>(0x80B8000A);
inline constexpr int32_t kErrorNotRunning = static_cast<int32_t>(0x80B8000B);
inline constexpr int32_t kErrorNull = static_cast<int32_t>(0x80B8000D);
inline constexpr int32_t kImeBusy = static_cast<int32_t>(0x80BC0003);
inline constexpr int32_t kImeParameter = static_cast<int32_t>(0x80BC0004);
inline constexpr int32_t kImeNoResult = static_cast<int32_t>(0x80BC0101);

// The dialogs' handler rows, for the services table.
extern const RuntimeExport kRows[];
extern const size_t kRowCount;

// UTF-16 (at most `limit` units, up to a zero unit) to terminated UTF-8 in `size` bytes.
void utf16_to_utf8(const char16_t* in, size_t limit, char* out, size_t size);
// UTF-8 into a buffer of max_length + 1 units: the number of units written before the terminator.
uint32_t utf8_to_utf16(const char* in, char16_t* out, uint32_t max_length);

// Every dialog back to its state at start, for tests.
void reset_for_tests();

}  // namespace services::dialogs
