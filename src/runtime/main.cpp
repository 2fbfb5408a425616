/*
 * Hands the process's arguments to runtime_main, whose result becomes the exit status.
 */
#include "runtime/entry.h"

int main(int argc, char** argv) { return runtime_main(argc, argv); }
