// Placeholder definitions of operations that other areas of the decoder
// implement in their own files. They are weak, so the real definition wins
// as soon as its file is linked; each area deletes its entries here when it
// implements them. Anything left here does nothing.
#include "etm4/etm4_plugin.h"

#define ETM4_PLACEHOLDER __attribute__((weak))

// Cookies
ETM4_PLACEHOLDER void TracePluginETM4::saveState(JsValue* cookie) { (void)cookie; }
ETM4_PLACEHOLDER bool TracePluginETM4::restoreState(JsValue* cookie) {
    (void)cookie;
    return true;
}
ETM4_PLACEHOLDER void TracePluginETM4::save_start_cookie() {}
ETM4_PLACEHOLDER void TracePluginETM4::write_start_cookie() {}
ETM4_PLACEHOLDER void TracePluginETM4::free_start_cookie_queues() {}

// Speculation
ETM4_PLACEHOLDER bool TracePluginETM4::discard_inst_queue() { return true; }
