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

ETM4_PENDING void ETM4InstructionState::save_it_state(u64) {}
ETM4_PENDING void ETM4InstructionState::restore_it_state(u64) {}
