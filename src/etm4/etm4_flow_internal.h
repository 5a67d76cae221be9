// Private glue between the program-flow walk and the data-trace
// correlation: the steps of an atom's output that look into its data
// record.
#pragma once

#include "base/gen_types.h"

class TracePluginETM4;
struct ETM4Element;
struct ETM4DecodedInst;

// Before the P0 instruction of an atom is output: attaches and fills the
// atom's data record from the instruction, waits for missing data elements
// unless flushing, and keeps the data-overflow state. 0 go on, 1 wait.
int etm4_flow_atom_data(TracePluginETM4* p, ETM4Element* atom, const ETM4DecodedInst* inst, bool executed,
                        bool flushing);
// After the P0 instruction is output: data packets of values already there.
void etm4_flow_emit_pending_data(TracePluginETM4* p, ETM4Element* atom);
// After the flow has moved on: the report of what was correlated.
void etm4_flow_explain_data(TracePluginETM4* p, ETM4Element* atom);
