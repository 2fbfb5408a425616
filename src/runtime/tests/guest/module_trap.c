/* A linked module whose initialiser calls an unbound import. */
#include "guest_test.h"

int module_value = 9;

int module_answer(int base) { return base; }

int module_start(void) { return (int)vardenne_test_unbound(0x77); }
