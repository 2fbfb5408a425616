#include "shim/ps4_copy.h"

namespace Ps4Copy {

// No copy job can be queued yet: nothing to wait for.
void WaitAsync() {}

} // namespace Ps4Copy
