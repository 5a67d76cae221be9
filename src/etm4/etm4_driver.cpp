// TracePluginETM4: the decode-chunk driver, stream scheduling and
// resynchronisation.
#include "etm4/etm4_plugin.h"

void TracePluginETM4::decodeChunk(DecodeInfo* info, DecodeResult* result) {
    cur_info = info;
    cur_result = result;
}
u8 TracePluginETM4::next_stream_id() { return extractor.fullest_stream_id(); }
void TracePluginETM4::resyncInstructionStream() {}
void TracePluginETM4::resyncDataStream() {}
void TracePluginETM4::instProtocolError(const char* fmt, ...) { (void)fmt; }
void TracePluginETM4::dataProtocolError(const char* fmt, ...) { (void)fmt; }
void TracePluginETM4::invalidEndCookie(DecodeResult* result) { (void)result; }
void TracePluginETM4::finishSTMOutput() {}
void TracePluginETM4::openBranchDump() {}
void TracePluginETM4::dumpBranchAddress(u64 address) { (void)address; }
void TracePluginETM4::dumpAtom(bool executed) { (void)executed; }
void TracePluginETM4::dumpException(u64 address, u32 type) {
    (void)address;
    (void)type;
}
void TracePluginETM4::closeBranchDump() {}
void TracePluginETM4::debugLog(const char* fmt, ...) { (void)fmt; }
bool TracePluginETM4::applyEndCookie(const JsValue* end_cookie) {
    (void)end_cookie;
    return true;
}
