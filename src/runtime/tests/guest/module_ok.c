/* A linked module that provides a function and a data object to its program. */
#include "guest_test.h"

int module_value = 9;

int module_answer(int base) { return base + 24; }

int module_start(void) { return 0; }
