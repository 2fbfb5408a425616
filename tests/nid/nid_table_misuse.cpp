// Uses of the generated NID table that must not compile (CASE 1 and 2), and the correct form
// (CASE 3), compiled by the nid_table_misuse tests.
#include "nid_table_test_names.h"

namespace nids = vardenne::nid::nid_table_test_names;

#if CASE == 1
constexpr auto name = nids::nid("sceKernelUsleep");  // not in the table
#elif CASE == 2
constexpr auto name = nids::import_name("pthread_mutex_lock");  // listed for two libraries
#else
constexpr auto name = nids::import_name("pthread_mutex_lock", "libkernel");
#endif

int main() { return static_cast<int>(name.size()); }
