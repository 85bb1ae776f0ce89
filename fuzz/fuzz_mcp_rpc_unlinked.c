// What the endpoint's handling references beyond one body's answer: the background task's busy record,
// read only when a dispatched call times out, which this target never dispatches.

#include <stdlib.h>

// vyo_explorer::background::busy(vyo_explorer::background::BusyRecord&)
void _ZN12vyo_explorer10background4busyERNS0_10BusyRecordE(void) { abort(); }
