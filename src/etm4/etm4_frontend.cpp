// TracePluginETM4: the links to the CoreSight front-end pieces that live in
// headers of their own (probe frame sources, separate-streams parsing,
// CoreSight timestamp state, STM/ITM support). Until those pieces are part
// of the build, the probe sinks and STM/ITM streams are reported as not
// available and the timestamp source is "none".
#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "etm4/etm4_plugin.h"

Abstract_CoreSight_Frame_Source* TracePluginETM4::initProbeSource(const u8* data, u32 length, bool probe_timestamps) {
    (void)data;
    (void)length;
    (void)probe_timestamps;
    reportMessage(ETM4_MSG_ERROR, "%s", "Probe frame source not available");
    return nullptr;
}

bool TracePluginETM4::parseSeparateStreams(const u8* data, u32 length, const u8* ids, bool* overflow, char** error) {
    (void)data;
    (void)length;
    (void)ids;
    *overflow = false;
    *error = gen_strdup("Separate streams not available");
    return false;
}

void TracePluginETM4::resetTimestampState(bool hard) { (void)hard; }

void TracePluginETM4::startSTMStreams() {}

u32 TracePluginETM4::stmStreamCount() const { return 0; }

u8 TracePluginETM4::stmStreamId(u32 index) const {
    (void)index;
    return CS_NO_ID;
}

bool TracePluginETM4::runSTMStream(u8 id) {
    (void)id;
    return false;
}

void TracePluginETM4::finishSTMStreams() {}

u64 TracePluginETM4::stmLastTimestamp() const { return 0; }

u32 TracePluginETM4::configureSTM() { return 0; }

u32 TracePluginETM4::ts_source_kind() const { return 0; }

u64 TracePluginETM4::convertCoresightTimestamp(u64 raw) { return raw; }

u64 TracePluginETM4::ticksToTime(u64 ticks) { return ticks; }

void TracePluginETM4::setReformatParameters() {}

void TracePluginETM4::clearSTMPending() {}

// ---------------------------------------------------------------------------
// Links to other areas of the decoder and of the host that are not there yet.

void TracePluginETM4::attachCapturedData(ETM4Element* step) { (void)step; }

void TracePluginETM4::clearPendingException() {}

bool TracePluginETM4::targetPoweredOff() { return false; }
