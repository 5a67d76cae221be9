// TraceBytestreamOpcodeCache: the miss path that keeps its program file open.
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

void TraceBytestreamOpcodeCache::reset() {
    TraceOpcodeCache::reset();
    closeFile();
}

void TraceBytestreamOpcodeCache::closeFile() {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
    gen_free(m_open_name);
    m_open_name = nullptr;
}

u8* TraceBytestreamOpcodeCache::gatherBuffer() { return g_bytestream_gather_buffer; }

TraceOpcodeBlock* TraceBytestreamOpcodeCache::newBlock() {
    auto* b = static_cast<TraceOpcodeBlock*>(std::malloc(sizeof(TraceOpcodeBlock)));
    GEN_ASSERT(b != nullptr, "Can't allocate opcode cache block");
    return b;
}

void TraceBytestreamOpcodeCache::deleteBlock(TraceOpcodeBlock* block) { std::free(block); }

bool TraceBytestreamOpcodeCache::loadBlock(TraceOpcodeBlock* block, const TraceMemRange* range) {
    const char* name = range->host_exec_name;
    if (m_file == nullptr || m_open_name == nullptr || name == nullptr || std::strcmp(m_open_name, name) != 0) {
        closeFile();
        m_file = openProgramFile(name);
        if (m_file == nullptr) return false;
        m_open_name = gen_strdup(name);
        m_open_count++;
    }
    // Bytes the file does not supply are missing: the block is cut short.
    return readProgramBytes(m_file, block, range);
}

u32 swapHalfwords(u32 value) { return (value << 16) | (value >> 16); }
