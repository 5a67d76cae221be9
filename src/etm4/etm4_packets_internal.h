// Private to the instruction-trace packet parser: the per-packet parsers
// that the dispatch in etm4_packets.cpp calls. Each gets the header byte
// (already read); the address parsers also get the queue flag (false for
// the address that follows an Exception packet whose E field is not 2).
#pragma once

#include "base/gen_types.h"

class TracePluginETM4;

namespace etm4pk {

// etm4_packets_address.cpp. Each returns false when the packet was invalid
// (reported) or ran dry; true once the address reached the history.
bool parse_long_address(TracePluginETM4* p, u8 h, bool queue);
bool parse_short_address(TracePluginETM4* p, u8 h, bool queue);
bool parse_exact_address(TracePluginETM4* p, u8 h, bool queue);
bool parse_address_with_context(TracePluginETM4* p, u8 h, bool queue);
// The address packet after an Exception packet: reads its header byte and
// dispatches to the parsers above.
bool parse_address_after_exception(TracePluginETM4* p, bool queue);
void parse_context(TracePluginETM4* p, u8 h);

// etm4_packets_p0.cpp
void parse_atom(TracePluginETM4* p, u8 h);
void parse_mispredict(TracePluginETM4* p, u8 h);
void parse_cancel1(TracePluginETM4* p, u8 h);
void parse_cancel2(TracePluginETM4* p, u8 h);
void parse_cancel3(TracePluginETM4* p, u8 h);
void parse_numbered_sync(TracePluginETM4* p, u8 h);
void parse_unnumbered_sync(TracePluginETM4* p, u8 h);
void parse_event(TracePluginETM4* p, u8 h);
void parse_exception(TracePluginETM4* p);
void parse_exception_return(TracePluginETM4* p);
void parse_cond_flush(TracePluginETM4* p);
void parse_cond_inst1(TracePluginETM4* p);
void parse_cond_inst2(TracePluginETM4* p, u8 h);
void parse_cond_inst3(TracePluginETM4* p);
void parse_cond_result1(TracePluginETM4* p, u8 h);
void parse_cond_result2(TracePluginETM4* p, u8 h);
void parse_cond_result3(TracePluginETM4* p, u8 h);
void parse_cond_result4(TracePluginETM4* p, u8 h);

}  // namespace etm4pk
