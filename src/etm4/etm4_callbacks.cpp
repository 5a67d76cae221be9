// TracePluginETM4: the reformatter callbacks.
#include "etm4/etm4_plugin.h"

u64 TracePluginETM4::convertTimestamp(u64 ticks) { return ticks; }
void TracePluginETM4::configureReformatter() { TracePluginReformatter::configureReformatter(); }
void TracePluginETM4::triggerExternal(bool with_text) { TracePluginReformatter::triggerExternal(with_text); }
void TracePluginETM4::probeTrigger() {}
void TracePluginETM4::addMarker(u64 value) { (void)value; }
void TracePluginETM4::absoluteTimestampSeen(u64 timestamp) { (void)timestamp; }
void TracePluginETM4::statusChanged(u32 status, u32 pc) { TracePluginReformatter::statusChanged(status, pc); }
void TracePluginETM4::statusChangedEx(u32 status, u32 pc) { TracePluginReformatter::statusChangedEx(status, pc); }
void TracePluginETM4::traceStart() { TracePluginReformatter::traceStart(); }
void TracePluginETM4::probeWalltime(const ProbeRecord* record) { (void)record; }
void TracePluginETM4::protocolError() { TracePluginReformatter::protocolError(); }
void TracePluginETM4::notify_injected_discontinuity() {}
void TracePluginETM4::reset_trace_path() {}
void TracePluginETM4::probeDataCaptured(u32 value) { (void)value; }
bool TracePluginETM4::acceptsWalltime() { return true; }
u64 TracePluginETM4::currentTimestamp() { return 0; }
