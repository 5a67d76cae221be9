// Private glue between the queue processor and the data-trace correlation:
// the steps of element dispatch that look into data elements and data
// records. Kept apart so that the dispatcher itself needs nothing of the
// data record's layout.
#pragma once

#include "base/gen_types.h"

class TracePluginETM4;
struct ETM4Element;
struct ETM4DecodedInst;

// P1 and P2 elements of the data queue: 0 consumed, 1 wait at the head.
u32 etm4_queue_process_p1(TracePluginETM4* p, ETM4Element* p1);
u32 etm4_queue_process_p2(TracePluginETM4* p, ETM4Element* p2);
// A simulated step's data record, after its instruction was output: takes
// the instruction's load, store and access size, outputs the data packets
// and frees the record (the element's pointer becomes null).
void etm4_queue_step_data(TracePluginETM4* p, ETM4Element* step, const ETM4DecodedInst* inst);
// Frees a simulated step's data record without output.
void etm4_queue_drop_step_data(TracePluginETM4* p, ETM4Element* step);
