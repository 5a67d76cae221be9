// Placeholder definitions of operations that other areas of the decoder
// implement in their own files. They are weak, so the real definition wins
// as soon as its file is linked; each area deletes its entries here when it
// implements them. Anything left here does nothing.
#include "etm4/etm4_plugin.h"

#define ETM4_PLACEHOLDER __attribute__((weak))

// Speculation
ETM4_PLACEHOLDER bool TracePluginETM4::discard_inst_queue() { return true; }
