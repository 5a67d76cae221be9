// The data-trace steps of an atom's output (see etm4_flow_internal.h).
// Until the data-trace correlation provides its record, an atom carries no
// data to fill, wait for or emit.
#include "etm4/etm4_flow_internal.h"

int etm4_flow_atom_data(TracePluginETM4*, ETM4Element*, const ETM4DecodedInst*, bool, bool) { return 0; }

void etm4_flow_emit_pending_data(TracePluginETM4*, ETM4Element*) {}

void etm4_flow_explain_data(TracePluginETM4*, ETM4Element*) {}
