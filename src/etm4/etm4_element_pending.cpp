// Placeholder definitions of stream-state operations that other areas of the
// decoder implement (cookies, data trace, IT-block save and restore, the
// data-record pool). They are weak, so the real definition wins as soon as
// its file is linked; entries are removed here as the areas provide them.
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"

#define ETM4_PENDING __attribute__((weak))

ETM4_PENDING JsValue* ETM4StreamState::save_state() { return nullptr; }
ETM4_PENDING void ETM4StreamState::restore_state(const JsValue*) {}
ETM4_PENDING JsValue* ETM4InstructionState::save_state() { return nullptr; }
ETM4_PENDING void ETM4InstructionState::restore_state(const JsValue*) {}
ETM4_PENDING JsValue* ETM4DataState::save_state() { return nullptr; }
ETM4_PENDING void ETM4DataState::restore_state(const JsValue*) {}

ETM4_PENDING ETM4Element* ETM4DataState::add_p1_element(u64, u32, i32, u8) { return nullptr; }
ETM4_PENDING ETM4Element* ETM4DataState::add_p2_element(u64, u32, u8) { return nullptr; }
ETM4_PENDING ETM4Element* ETM4StreamState::add_data_sync_element(bool, u32, u32) { return nullptr; }
ETM4_PENDING void ETM4StreamState::process_global_timestamp(u64, u64) {}

ETM4_PENDING void ETM4InstructionState::save_it_state(u64) {}
ETM4_PENDING void ETM4InstructionState::restore_it_state(u64) {}

ETM4_PENDING void TracePluginETM4::free_etm4_data(etm4_data*) {}

// Until the data record's layout is available: no record is ever complete
// enough to be looked at, and a record is simply handed back.
ETM4_PENDING bool ETM4InstructionState::atom_data_incomplete(const ETM4Element*) { return false; }
ETM4_PENDING void ETM4InstructionState::release_atom_data(ETM4Element* e) {
    if (owner) owner->free_etm4_data(e->atom.data);
    e->atom.data = nullptr;
}
