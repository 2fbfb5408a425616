// The runtime's counters, printed on every end of a run that reaches guest code.
#pragma once

extern "C" {
void runtime_report(void);
// A function called last by the report (the ISA rewrite installs its own); null removes it.
void runtime_set_report_hook(void (*hook)(void));
}
