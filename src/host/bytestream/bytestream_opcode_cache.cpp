// TraceBytestreamOpcodeCache: blocks from the process heap and a gather buffer of its own.
#include "host/bytestream/bytestream_opcode_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "host/model/target_model.h"

namespace {
u8 g_bytestream_gather_buffer[TraceOpcodeBlock::kMaxBytes];
}  // namespace

TraceBytestreamOpcodeCache::~TraceBytestreamOpcodeCache() {
    // The blocks must go back through this class's release.
    reset();
}

u8* TraceBytestreamOpcodeCache::gatherBuffer() { return g_bytestream_gather_buffer; }

TraceOpcodeBlock* TraceBytestreamOpcodeCache::newBlock() {
    auto* b = static_cast<TraceOpcodeBlock*>(std::malloc(sizeof(TraceOpcodeBlock)));
    GEN_ASSERT(b != nullptr, "Can't allocate opcode cache block");
    return b;
}

void TraceBytestreamOpcodeCache::deleteBlock(TraceOpcodeBlock* block) { std::free(block); }

u32 swapHalfwords(u32 value) { return (value << 16) | (value >> 16); }
