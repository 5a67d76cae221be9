// Data-element steps of the queue processor (see etm4_queue_data.h).
#include "etm4/etm4_queue_data.h"

#include "etm4/etm4_data.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_inst.h"
#include "etm4/etm4_plugin.h"

// Each call forwards the element to the plugin and widens the plugin's result to u32 for the queue
// processor.
u32 etm4_queue_process_p1(TracePluginETM4* p, ETM4Element* p1) { return u32(p->process_p1(p1)); }

u32 etm4_queue_process_p2(TracePluginETM4* p, ETM4Element* p2) { return u32(p->process_p2(p2)); }

void etm4_queue_drop_step_data(TracePluginETM4* p, ETM4Element* step) {
    if (step->step.data == nullptr) return;
    p->free_etm4_data(step->step.data);
    // Nulling the pointer means a later drop or step on the same element returns at once instead
    // of freeing the record a second time.
    step->step.data = nullptr;
}

void etm4_queue_step_data(TracePluginETM4* p, ETM4Element* step, const ETM4DecodedInst* inst) {
    etm4_data* d = step->step.data;
    if (d == nullptr) return;
    d->load = inst->load;
    d->store = inst->store;
    d->size = inst->access_size;
    // The packets are emitted only after load, store and size are copied in from the decoded
    // instruction.
    p->emit_data_packets(d);
    etm4_queue_drop_step_data(p, step);
}
