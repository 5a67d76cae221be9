// TraceBytestreamDecoder: the plug-in's reader of its own bytestream, used
// to check each written stream against the packets it was written from.
//
// The reader expands instruction runs by walking the program's code: code
// bytes come from the bytestream opcode cache, the instruction classification
// from the trace-CPU bridge. It keeps, per address space, a map from
// instruction address to the information of that instruction, and in each
// entry the entry that followed it last (for the executed and the
// not-executed case), so that a loop of known code expands without lookups.
// The maps belong to the plug-in and survive between checks.
//
// Broken input (time records that contradict each other, instructions before
// any CPU mode) is an internal error of the writer and ends the process,
// unless the reader is told to treat input as untrusted, in which case it
// stops reading and reports the stream as broken. Truncated records and
// unknown varint sizes always stop the reading with an error.
#pragma once

#include "base/gen_types.h"
#include "host/bytestream/bytestream_format.h"
#include "host/decode/decode_records.h"
#include "host/decode/ts_packet.h"

class TBS_Stream_Buf;
class TraceBytestreamOpcodeCache;
class TraceCpuInterface;

// Reader options given with each call.
struct TraceBytestreamReaderOptions {
    u8 trackAddressSpaces;  // the target has address spaces
    u8 hasTids;             // the plug-in reports thread identifiers
};

// The cached information of one instruction address.
struct TraceBytestreamInstInfo {
    u8 info[16];  // the trace-CPU bridge's instruction information record
    u64 address;
    TraceBytestreamInstInfo* successor[2];  // [0] after not executed, [1] after executed
    u32 opcode;
    u8 executed;  // of its latest expansion
    // Decoded parts of info, and the CPU mode the entry was made for.
    u64 target;
    u16 flags;
    u8 length;
    u8 cpuMode;
    u8 known;  // the entry is filled
};

class TraceBytestreamDecoder {
public:
    TraceBytestreamDecoder();
    ~TraceBytestreamDecoder();
    TraceBytestreamDecoder(const TraceBytestreamDecoder&) = delete;
    TraceBytestreamDecoder& operator=(const TraceBytestreamDecoder&) = delete;

    // Set-up before a check: the kernel's address-space identifier, the code
    // bytes, the classification, the CPU family and the instruction
    // information maps (sizeLimit and two slots that the reader fills and
    // owns; see freeInstInfoMaps).
    void setup(u64 kernelAid, TraceBytestreamOpcodeCache* cache, TraceCpuInterface* cpu, const TraceCpuType& cpuType,
               u32* sizeLimit, void** mapSlots);
    // The reader state as after construction (the maps stay).
    void reset();

    // Reads records from [*input, inputEnd) into [*output, outputLimit):
    // returns the packets written; both cursors advance.
    u64 decode(const TraceBytestreamReaderOptions& options, const u8** input, const u8* inputEnd, TS_Packet** output,
               TS_Packet* outputLimit);

    // Expands the buffer's stream and compares it with the packets it was
    // written from; reports differences as messages. Without
    // checkInstTimes the instructions' times are not compared (direct
    // encoding spreads them evenly between the time changes).
    void checkAgainstPackets(const TraceBytestreamReaderOptions& options, const TS_Packet* packets,
                             const TS_Packet* packetsEnd, const TBS_Stream_Buf* buffer, u32 skip, u32 stopCount,
                             bool checkExecuted, bool checkInstTimes = true);

    // Empties the instruction information maps.
    void clearInstInfo();
    // Clears the maps when they hold more entries than the size limit.
    void trimInstInfo();
    // Fatal unless time lies above the last time yielded.
    void checkTimetagIncreasing(u64 time);

    // Releases the maps held in the two slots (the plug-in's destructor).
    static void freeInstInfoMaps(void** mapSlots);

    // Untrusted input: broken streams stop the reading instead of ending the
    // process (for fuzzing and for tools that read foreign streams).
    void setUntrustedInput(bool untrusted) { m_untrusted = untrusted; }
    // Whether the last decode met a broken or truncated stream.
    bool sawBrokenStream() const { return m_broken; }
    // Mismatches of the last check (the one-more for a count difference included).
    u64 lastCheckErrors() const { return m_check_errors; }

    // Compares a source packet with a decoded one; the first difference is
    // reported as information. True when they match. The reconstructed
    // byte, which the stream does not carry, is not compared.
    bool comparePackets(const TS_Packet* a, const TS_Packet* b, bool checkExecuted, bool checkInstTimes = true) const;

private:
    struct Maps;

    bool broken(const char* message);
    bool truncated();
    bool readVar(i64* v);
    bool readU8(u8* v);
    bool readU64(u64* v);
    bool readBytes(u8* dst, u32 n);
    bool readRunHeader(TraceBytestreamRun* run, u8 opcode);

    void switchAddressSpace(u64 aid);
    void selectMap(u64 aid);
    u64 timedPacketTime();
    const u8* codeBytes(u64 address, u32 need, u32* avail);
    bool assembleOpcode(u64 address, u8 mode, u32* opcode, u32* asked);
    TraceBytestreamInstInfo* instInfo(TS_Packet* packet);
    void reportUnreadable(u64 address, u32 size, bool byteSequence);

    bool expandRun(const TraceBytestreamRun& run);
    bool readData(u8 opcode);
    bool readDataRun(u8 access, u8 size, u8 uncorrelated);

    TS_Packet* emit();

    // Input and output of the current decode.
    const u8* m_in = nullptr;
    const u8* m_in_end = nullptr;
    TS_Packet* m_out = nullptr;
    TS_Packet* m_out_limit = nullptr;
    TraceBytestreamReaderOptions m_opt{};

    u64 m_kernel_aid = 0;
    u64 m_cur_tid = 0xFFFFFFFDull;
    u64 m_cur_aid = 0xFFFFFFFFull;
    u64 m_last_timetag = 0;
    bool m_last_valid = false;
    u64 m_abs_time = 0;
    i64 m_time_diff = 0;
    u64 m_last_inst_addr = 0;
    u64 m_last_data_addr = 0;
    u64 m_link_addr = 0;
    u8 m_cpu_mode = 0;
    bool m_have_cpu_mode = false;
    TraceBytestreamRun m_last_run{};

    TraceBytestreamOpcodeCache* m_cache = nullptr;
    u64 m_block_start = 0;
    u64 m_block_end = 0;
    const u8* m_block = nullptr;
    TraceCpuInterface* m_cpu = nullptr;
    TraceCpuType m_cpu_type{};

    u32 m_own_limit = 0x28000;
    void* m_own_slots[2] = {nullptr, nullptr};
    u32* m_size_limit = &m_own_limit;
    void** m_slots = m_own_slots;
    void* m_cur_map = nullptr;
    TraceBytestreamInstInfo* m_cur_info = nullptr;
    TraceBytestreamInstInfo m_unreadable{};

    bool m_untrusted = false;
    bool m_broken = false;
    bool m_stop = false;
    u64 m_check_errors = 0;
};

// The instruction-information sentinel: no instruction.
extern TraceBytestreamInstInfo tbs_no_inst_info;
