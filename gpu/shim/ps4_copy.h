// The guest/host copy pool: copying between guest memory and host buffers off the threads that
// record GPU work.
#pragma once

namespace Ps4Copy {

// Returns once every copy handed to the pool before the call has completed.
void WaitAsync();

} // namespace Ps4Copy
