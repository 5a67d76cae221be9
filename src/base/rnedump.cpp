// Event dumps (first cut: nothing is dumped yet).
#include "base/rnedump.h"

void RNEDump_Init() {}
int RNEDump_DoOnAbortDump(char** dir_out, const char*) {
    if (dir_out) *dir_out = nullptr;
    return -1;
}
void RNEDump_DumpIfEnabled() {}
const char* RNEDump_DumpDirectory() { return nullptr; }
const char* RNEDump_FallbackDirectory() { return nullptr; }
