// The logging stubs of the graphics driver library: functions the system does not carry out,
// each answering with one log line and a fixed result.
#pragma once

#include <span>
#include <string_view>

#include "common/types.h"

namespace Libraries::GnmDriver {

enum class StubResult : u32 {
    Value, // returns the value
    None,  // returns nothing
    Bool,  // a flag query: false
};

struct StubRow {
    std::string_view name;
    int level; // log level of its line
    std::string_view message;
    StubResult kind;
    u32 value;
    u64 handler; // host address of its handler
};

[[nodiscard]] std::span<const StubRow> StubRows();

} // namespace Libraries::GnmDriver
