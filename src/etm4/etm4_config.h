// Configuration helpers of the ETMv4 decoder.
#pragma once

#include "base/gen_types.h"
#include "coresight/reformatter.h"

// Decodes the 32-bit "Trace Sink" choice value: low nibble 12 to 15 are
// special values, any other nibble n gives kind min(n, 6), the base address
// (value with the low 12 bits cleared) and the index (bits 4 to 11).
TraceSinkInfo etm4_record_from_word(u32 value);

// Largest instruction queue the configuration allows.
constexpr u64 ETM4_MAX_INST_QUEUE = 50000000;

// Instruction-queue size from "Data Analysis Size": 0 (or data trace off)
// gives 320,000 with separate streams and 160,000 without; capped at
// 50,000,000.
u32 etm4_inst_queue_size(u64 analysis_size, bool data_trace_on, bool separate_streams);
