// TraceBytestreamOpcodeCache: the code bytes the bytestream reader needs to
// expand instruction runs.
//
// A second, independent cache of the same design as TraceOpcodeCache (blocks
// of up to 1024 bytes per address space, least-recently-used limit of 4 MiB,
// gather of reads that span blocks), so that expanding a stream never
// disturbs the decoder's own cache. It differs in that the program file of
// the last miss stays open for the next one, blocks come from the process
// heap directly, and it has its own gather buffer and message prefix.
#pragma once

#include <cstdio>

#include "base/gen_types.h"
#include "host/model/opcode_cache.h"

class TraceBytestreamOpcodeCache : public TraceOpcodeCache {
public:
    TraceBytestreamOpcodeCache() = default;
    ~TraceBytestreamOpcodeCache() override;

    // Also closes the open program file.
    void reset() override;

    // --- for tests ---
    // Program files opened so far, and whether one is open now.
    u32 fileOpenCount() const { return m_open_count; }
    bool hasOpenFile() const { return m_file != nullptr; }

protected:
    bool loadBlock(TraceOpcodeBlock* block, const TraceMemRange* range) override;
    TraceOpcodeBlock* newBlock() override;
    void deleteBlock(TraceOpcodeBlock* block) override;
    const char* cacheName() const override { return "TraceBytestreamOpcodeCache"; }
    u8* gatherBuffer() override;

private:
    void closeFile();

    FILE* m_file = nullptr;
    // The open range, recognised by its file name (owned copy) rather than
    // its address: the model may move or release its range arrays while the
    // file stays open.
    char* m_open_name = nullptr;
    u32 m_open_count = 0;
};

// Exchanges the two 16-bit halves of a 32-bit value.
u32 swapHalfwords(u32 value);
