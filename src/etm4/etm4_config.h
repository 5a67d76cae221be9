// Configuration helpers of the ETMv4 decoder.
#pragma once

#include "base/gen_types.h"
#include "coresight/reformatter.h"

// Decodes the 32-bit "Trace Sink" choice value: low nibble 12 to 15 are
// special values, any other nibble n gives kind min(n, 6), the base address
// (value with the low 12 bits cleared) and the index (bits 4 to 11).
TraceSinkInfo etm4_record_from_word(u32 value);
