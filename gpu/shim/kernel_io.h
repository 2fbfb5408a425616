// The kernel service's timer loop, for the event queues that arm timers on it. Include only where
// timers are armed: it brings in Boost.Asio.
#pragma once

#include <boost/asio/io_context.hpp>

namespace Libraries::Kernel {

// Timers armed here run their handlers on "ps4:kernel_service". Arm the timer, then call
// KernelSignalRequest (shim/kernel_service.h).
extern boost::asio::io_context io_context;

} // namespace Libraries::Kernel
