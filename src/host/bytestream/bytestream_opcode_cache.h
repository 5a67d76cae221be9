// TraceBytestreamOpcodeCache: the code bytes the bytestream reader needs to
// expand instruction runs.
//
// A second, independent cache of the same design as TraceOpcodeCache (blocks
// of up to 1024 bytes per address space, least-recently-used limit of 4 MiB,
// gather of reads that span blocks), so that expanding a stream never
// disturbs the decoder's own cache. It differs in that blocks come from the
// process heap directly, and it has its own gather buffer and message prefix.
#pragma once

#include <cstdio>

#include "base/gen_types.h"
#include "host/model/opcode_cache.h"

class TraceBytestreamOpcodeCache : public TraceOpcodeCache {
public:
    TraceBytestreamOpcodeCache() = default;
    ~TraceBytestreamOpcodeCache() override;

protected:
    TraceOpcodeBlock* newBlock() override;
    void deleteBlock(TraceOpcodeBlock* block) override;
    const char* cacheName() const override { return "TraceBytestreamOpcodeCache"; }
    u8* gatherBuffer() override;
};

// Exchanges the two 16-bit halves of a 32-bit value.
u32 swapHalfwords(u32 value);
