/*
 * Defines the process-wide optimisation mask, starting at zero: nothing switched off.
 */
#include "memory/disabled_optimizations.h"

uint64_t runtime_disabled_optimizations = 0;
