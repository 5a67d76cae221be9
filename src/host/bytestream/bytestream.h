// The bytestream output of the trace host: one include for its users.
#pragma once

#include "host/bytestream/bytestream_decoder.h"
#include "host/bytestream/bytestream_encoder.h"
#include "host/bytestream/bytestream_format.h"
#include "host/bytestream/bytestream_opcode_cache.h"
#include "host/bytestream/tbs_stream_buf.h"
