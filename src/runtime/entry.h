// The runtime program: one-argument modes, or the run form that loads a boot file and enters
// the game's code on the calling (main) thread.
#pragma once

extern "C" int runtime_main(int argc, char** argv);
