// TraceBytestreamDecoder: expansion of a bytestream back into packets and the
// packet-by-packet comparison with the packets it was written from.
#include "host/bytestream/bytestream_decoder.h"

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "base/kitel.h"
#include "host/bytestream/bytestream_cpu.h"
#include "host/bytestream/bytestream_opcode_cache.h"
#include "host/bytestream/tbs_stream_buf.h"
#include "host/model/target_model.h"
#include "host/decode/tcs_id.h"
#include "util/sorted_map.h"
#include "util/ut_time.h"

// Placeholder for "no instruction information". Its address is a fixed value and both successors
// point back to itself, so following successor links from it never leaves it. The code recognises
// it by identity, never by contents.
TraceBytestreamInstInfo tbs_no_inst_info;

namespace {

// Log channel name used for every KITEL message from the decoder.
const char kChannel[] = "Bytestream";

// Per-address-space table from instruction address to its decoded information. instInfo hands out
// pointers to its entries and chains them through successor links.
typedef SortedMap<u64, TraceBytestreamInstInfo> InstMap;
// Maps an address-space id to the instruction information that was current when that space was
// last left, so decoding resumes its successor chain on return.
typedef SortedMap<u64, TraceBytestreamInstInfo*> LastInfoMap;
// Maps an address-space id to its InstMap. The maps are owned here and deleted by freeInstInfoMaps
// and clearInstInfo.
typedef SortedMap<u64, InstMap*> InstMapsByAid;

// The unreadable-code error is given once per process.
bool g_unreadable_reported = false;

// Static object whose constructor fills in the placeholder when the program starts: all fields
// zeroed, then the address and both self-pointing successors set.
struct SentinelInit {
    SentinelInit() {
        std::memset(static_cast<void*>(&tbs_no_inst_info), 0, sizeof tbs_no_inst_info);
        tbs_no_inst_info.address = 0xFFFFFFFFull;
        tbs_no_inst_info.successor[0] = &tbs_no_inst_info;
        tbs_no_inst_info.successor[1] = &tbs_no_inst_info;
    }
} g_sentinel_init;

// Slot 0 of a two-pointer array holds the LastInfoMap. A reference is returned so callers can
// assign a newly created map into the slot.
inline LastInfoMap*& lastMap(void** slots) { return reinterpret_cast<LastInfoMap*&>(slots[0]); }
// Slot 1 of the same array holds the per-address-space maps. The slots are passed as void pointers
// so they can live outside the decoder and be shared.
inline InstMapsByAid*& aidMaps(void** slots) { return reinterpret_cast<InstMapsByAid*&>(slots[1]); }

// Creates either map on first use. The slot array itself must be non-null.
void ensureMaps(void** slots) {
    if (lastMap(slots) == nullptr) lastMap(slots) = new LastInfoMap();
    if (aidMaps(slots) == nullptr) aidMaps(slots) = new InstMapsByAid();
}

// Elapsed wall-clock time since start, in seconds. It is used only for the statistics line at the
// end of decode.
double secondsSince(const ut_timeval& start) {
    ut_timeval now, diff;
    timeval_now(&now);
    timeval_sub(&now, &start, &diff);
    double s = 0;
    timeval_to_double(&diff, &s);
    return s;
}

}  // namespace

// The current information starts at the placeholder before reset runs, because reset leaves
// m_cur_info untouched and only selects the map for the starting address space.
TraceBytestreamDecoder::TraceBytestreamDecoder() {
    m_cur_info = &tbs_no_inst_info;
    reset();
}

// Only the maps held in m_own_slots are freed here. Maps in slots handed over through setup are
// not deleted by this destructor.
TraceBytestreamDecoder::~TraceBytestreamDecoder() { freeInstInfoMaps(m_own_slots); }

// Deletes every per-space InstMap before their container, then the last-info map. Nulling both
// slots lets a later ensureMaps build fresh maps instead of using freed ones.
void TraceBytestreamDecoder::freeInstInfoMaps(void** slots) {
    if (InstMapsByAid* maps = aidMaps(slots)) {
        for (auto it = maps->begin(); it != maps->end(); ++it) delete it->value;
        delete maps;
    }
    delete lastMap(slots);
    slots[0] = slots[1] = nullptr;
}

// Records the kernel address space, opcode cache, CPU bridge and CPU type. A new size limit and
// map slots are taken only when both are given; otherwise the earlier ones stay. The current
// information then goes back to the placeholder and all decoding state is reset.
void TraceBytestreamDecoder::setup(u64 kernelAid, TraceBytestreamOpcodeCache* cache, TraceCpuInterface* cpu,
                                   const TraceCpuType& cpuType, u32* sizeLimit, void** mapSlots) {
    m_kernel_aid = kernelAid;
    m_cache = cache;
    m_cpu = cpu;
    m_cpu_type = cpuType;
    if (sizeLimit != nullptr && mapSlots != nullptr) {
        m_size_limit = sizeLimit;
        m_slots = mapSlots;
    }
    m_cur_info = &tbs_no_inst_info;
    reset();
}

// Returns the decoder to its start state. The thread and address-space ids get fixed "none yet"
// values. No timetag is valid yet, so the first timed packet uses the absolute time. No CPU mode
// is set, so instruction records fail until a CPU_MODE record arrives. The saved run is zeroed, so
// a REPEAT before any run expands one instruction with delta 0.
void TraceBytestreamDecoder::reset() {
    m_cur_tid = 0xFFFFFFFDull;
    m_cur_aid = 0xFFFFFFFFull;
    m_last_timetag = 0;
    m_last_valid = false;
    m_abs_time = 0;
    m_time_diff = 0;
    m_last_inst_addr = m_last_data_addr = m_link_addr = 0;
    m_cpu_mode = 0;
    m_have_cpu_mode = false;
    std::memset(static_cast<void*>(&m_last_run), 0, sizeof m_last_run);
    m_block = nullptr;
    m_block_start = m_block_end = 0;
    // Makes m_cur_map point at a valid map even before any PID record selects an address space.
    selectMap(m_cur_aid);
}

// Takes a reference to the per-space entry for aid and stores a new empty InstMap there when it is
// null. The result becomes the map that instInfo searches.
void TraceBytestreamDecoder::selectMap(u64 aid) {
    ensureMaps(m_slots);
    InstMap*& map = (*aidMaps(m_slots))[aid];
    if (map == nullptr) map = new InstMap();
    m_cur_map = map;
}

// Drops all cached instruction information for every address space. The last-info map and
// m_cur_info must be cleared too, because their pointers lead into the deleted maps. The current
// space's map is then re-created so m_cur_map is not left dangling.
void TraceBytestreamDecoder::clearInstInfo() {
    ensureMaps(m_slots);
    InstMapsByAid* maps = aidMaps(m_slots);
    for (auto it = maps->begin(); it != maps->end(); ++it) delete it->value;
    maps->clear();
    lastMap(m_slots)->clear();
    m_cur_info = &tbs_no_inst_info;
    selectMap(m_cur_aid);
    KITEL_Log(kChannel, "decode: inst_info_maps cleared");
}

// Counts entries across all address spaces and clears everything, not just part, when the total
// exceeds *m_size_limit. For example, with a limit of 1000, maps of 600 and 500 entries (1100 in
// total) are all dropped. m_size_limit must have been set by setup.
void TraceBytestreamDecoder::trimInstInfo() {
    ensureMaps(m_slots);
    u64 total = 0;
    InstMapsByAid* maps = aidMaps(m_slots);
    for (auto it = maps->begin(); it != maps->end(); ++it) total += it->value->size();
    KITEL_Printf(kChannel, "decode: inst_info_maps total_size=%lu", (unsigned long)total);
    if (total > *m_size_limit) clearInstInfo();
}

// Requires each timetag to be strictly greater than the previous one, so a repeated timetag also
// fails.
void TraceBytestreamDecoder::checkTimetagIncreasing(u64 time) {
    GEN_ASSERT(time > m_last_timetag,
               "Timetags not increasing in decoder (last was %llx, now %llx; first was %llx; current diff is %lld)",
               (unsigned long long)m_last_timetag, (unsigned long long)time, (unsigned long long)m_abs_time,
               (long long)m_time_diff);
}

// ---------------------------------------------------------------------------
// Input.
// ---------------------------------------------------------------------------

bool TraceBytestreamDecoder::broken(const char* message) {
    // Only an untrusted stream avoids the assertion. In either case decoding stops and the rest of
    // the input is skipped. Returning false lets callers write "if (bad && !broken(...)) break".
    if (!m_untrusted) gen_assert_fail("%s", message);
    m_broken = true;
    m_stop = true;
    m_in = m_in_end;
    return false;
}

// Unlike broken, this always reports through gen_error whatever m_untrusted says. It too stops
// decoding and skips the remaining input.
bool TraceBytestreamDecoder::truncated() {
    gen_error("bytestream record cut short or malformed; the rest of the stream is not read");
    m_broken = true;
    m_stop = true;
    m_in = m_in_end;
    return false;
}

// A varint that tbs_get_varint cannot read, for example one running past m_in_end, ends decoding
// through truncated.
bool TraceBytestreamDecoder::readVar(i64* v) { return tbs_get_varint(&m_in, m_in_end, v) || truncated(); }

// Reads one byte, or reports truncation at end of input.
bool TraceBytestreamDecoder::readU8(u8* v) {
    if (m_in >= m_in_end) return truncated();
    *v = *m_in++;
    return true;
}

// Needs all 8 bytes to be present before reading any of them.
bool TraceBytestreamDecoder::readU64(u64* v) {
    if (m_in_end - m_in < 8) return truncated();
    *v = tbs_get_le(m_in, 8);
    m_in += 8;
    return true;
}

// The remaining length is compared as u64 against n. A null dst skips n bytes without copying.
bool TraceBytestreamDecoder::readBytes(u8* dst, u32 n) {
    if (u64(m_in_end - m_in) < n) return truncated();
    if (dst != nullptr) std::memcpy(dst, m_in, n);
    m_in += n;
    return true;
}

// Zeroing first makes fields that a record form does not carry read as 0. Every form starts with a
// flags byte and a varint delta, plus a varint cycle count (kept to 16 bits) when
// TBS_RUN_HAS_CYCLES is set. INST carries no length, so it expands to exactly one instruction.
// SHORT_RUN adds a length byte. MASKED_RUN adds a length byte and a varint mask. Any other run
// opcode adds a varint length and a varint mask.
bool TraceBytestreamDecoder::readRunHeader(TraceBytestreamRun* run, u8 opcode) {
    std::memset(static_cast<void*>(run), 0, sizeof *run);
    i64 v;
    if (!readU8(&run->flags) || !readVar(&run->delta)) return false;
    if (run->flags & TBS_RUN_HAS_CYCLES) {
        if (!readVar(&v)) return false;
        run->cycles = u16(v);
    }
    switch (opcode) {
        case TBS_OP_INST: return true;
        case TBS_OP_SHORT_RUN: {
            u8 l;
            if (!readU8(&l)) return false;
            run->length = l;
            return true;
        }
        case TBS_OP_MASKED_RUN: {
            u8 l;
            if (!readU8(&l) || !readVar(&v)) return false;
            run->length = l;
            run->mask = u64(v);
            return true;
        }
        default: {  // VarRun
            if (!readVar(&v)) return false;
            // A negative length or one above 32 bits is treated as a malformed record rather than
            // cut down.
            if (v < 0 || u64(v) > 0xFFFFFFFFull) return truncated();
            run->length = u32(v);
            if (!readVar(&v)) return false;
            run->mask = u64(v);
            return true;
        }
    }
}

// Takes the next output slot and zeroes it, with no bound check. Single-packet records rely on
// decode's loop condition, and multi-packet records check the limit themselves.
TS_Packet* TraceBytestreamDecoder::emit() {
    TS_Packet* p = m_out++;
    std::memset(p, 0, sizeof *p);
    return p;
}

// After an absolute timetag, the first timed packet gets exactly m_abs_time, and each later call
// adds m_time_diff to the previous result. For example, with abs 1000 and diff 10, successive
// calls give 1000, 1010, 1020.
u64 TraceBytestreamDecoder::timedPacketTime() {
    const u64 t = m_last_valid ? m_last_timetag + u64(m_time_diff) : m_abs_time;
    m_last_timetag = t;
    m_last_valid = true;
    return t;
}

// ---------------------------------------------------------------------------
// Address spaces, code bytes and instruction information.
// ---------------------------------------------------------------------------

void TraceBytestreamDecoder::switchAddressSpace(u64 aid) {
    // The opcode cache and CPU bridge are pointed at the new space before any code bytes are read
    // from it.
    if (m_cache != nullptr) m_cache->selectAddressSpace(TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE));
    if (m_cpu != nullptr) m_cpu->setAddressSpace(aid);
    ensureMaps(m_slots);
    LastInfoMap* last = lastMap(m_slots);
    // The current information is saved for the space being left so its chain can resume later. The
    // m_unreadable placeholder is skipped because each failed lookup rewrites it.
    if (m_cur_info != &m_unreadable) (*last)[m_cur_aid] = m_cur_info;
    auto* n = last->find(aid);
    m_cur_info = n != nullptr ? n->value : &tbs_no_inst_info;
    m_cur_aid = aid;
    selectMap(aid);
    // The remembered code block belongs to the old address space, so it is dropped.
    m_block = nullptr;
    m_block_start = m_block_end = 0;
}

// Reuses the last block when need bytes from address lie inside it. Otherwise it asks the cache
// for need bytes; the cache may return more or fewer. The new block is remembered even when it is
// too short, but then null is returned with *avail holding the shorter length. For example, with
// block 0x1000-0x1010, a 4-byte request at 0x100e finds only 2 bytes and goes to the cache.
const u8* TraceBytestreamDecoder::codeBytes(u64 address, u32 need, u32* avail) {
    if (m_block != nullptr && address >= m_block_start && address < m_block_end && m_block_end - address >= need) {
        *avail = u32(m_block_end - address);
        return m_block + (address - m_block_start);
    }
    if (m_cache == nullptr) return nullptr;
    u32 len = need;
    const u8* p = m_cache->read(address, &len);
    if (p == nullptr || len == 0) return nullptr;
    m_block = p;
    m_block_start = address;
    m_block_end = address + len;
    *avail = len;
    return len >= need ? p : nullptr;
}

// Only the first failure in the process gets a gen_error; every failure is logged on the channel.
// The byte-sequence form of the message omits the address-space id and executable name.
void TraceBytestreamDecoder::reportUnreadable(u64 address, u32 size, bool byteSequence) {
    if (!g_unreadable_reported) {
        g_unreadable_reported = true;
        if (byteSequence) {
            gen_error("errors getting opcodes starting at address 0x%lx", (unsigned long)address);
        } else {
            const TraceAddressSpaceInfo* as = m_cache ? m_cache->currentAddressSpace() : nullptr;
            const char* name = as && as->host_exec_name ? as->host_exec_name : "unknown executable";
            gen_error("errors getting opcodes starting at address 0x%lx (ASID 0x%llx, in %s)", (unsigned long)address,
                      (unsigned long long)m_cur_aid, name);
        }
    }
    KITEL_Printf(kChannel, "decode: error getting opcode of size %d at address 0x%lx", int(size),
                 (unsigned long)address);
}

// Builds the opcode at address for the CPU family and mode. *asked receives the number of bytes
// wanted, so a failure can give the placeholder a length. Mode 0 reads 4 bytes, swapped when the
// cache reports big-endian. Family 4 in a nonzero mode takes the fetch size as it is. Other
// families read one halfword and, when tbs_halfword_is_32bit says so, a second one.
bool TraceBytestreamDecoder::assembleOpcode(u64 address, u8 mode, u32* opcode, u32* asked) {
    const u32 family = m_cpu_type.cpuMajorType;
    const bool big = m_cache != nullptr && m_cache->bigEndian();
    u32 avail = 0;
    const u32 need = tbs_opcode_fetch_size(family, mode);
    *asked = need;
    const u8* p = codeBytes(address, need, &avail);
    if (p == nullptr) {
        // In a nonzero mode of family 4 the failure is reported with the byte-sequence message.
        reportUnreadable(address, need, mode != 0 && family == 4);
        return false;
    }
    if (mode == 0) {
        const u32 w = u32(tbs_get_le(p, 4));
        *opcode = big ? __builtin_bswap32(w) : w;
        return true;
    }
    if (family == 4) {
        *opcode = u32(tbs_get_le(p, need));
        return true;
    }
    auto half = [big](const u8* b) {
        const u16 v = u16(b[0] | (b[1] << 8));
        return big ? u16((v >> 8) | (v << 8)) : v;
    };
    const u16 h = half(p);
    if (!tbs_halfword_is_32bit(family, mode, h)) {
        *opcode = h;
        return true;
    }
    // When the first fetch already returned 4 bytes, the second halfword follows directly.
    // Otherwise 2 more bytes are fetched at address + 2, which may come from a different cache
    // block.
    const u8* q = avail >= 4 ? p + 2 : codeBytes(address + 2, 2, &avail);
    if (q == nullptr) {
        *asked = 4;
        reportUnreadable(address, 4, false);
        return false;
    }
    const u16 h2 = half(q);
    *opcode = tbs_first_halfword_high(family, big) ? (u32(h) << 16) | h2 : u32(h) | (u32(h2) << 16);
    return true;
}

// Finds the information for the instruction in packet p and sets its opcode. The fast path follows
// the previous instruction's successor on its executed or not-executed branch; it is taken only if
// that successor has the same address and CPU mode. Otherwise the current address space's map is
// searched, and the entry is filled on first use. The previous instruction is then linked to the
// result, so repeating the same path skips the map.
TraceBytestreamInstInfo* TraceBytestreamDecoder::instInfo(TS_Packet* p) {
    const u64 addr = p->address;
    const u8 mode = p->u.instr.is16bit;
    TraceBytestreamInstInfo* cur = m_cur_info;
    const bool linkable = cur != &tbs_no_inst_info && cur != &m_unreadable;
    TraceBytestreamInstInfo* e = nullptr;
    if (linkable) {
        // Successor slot 1 is followed after the previous instruction executed, slot 0 after it
        // did not.
        TraceBytestreamInstInfo* s = cur->successor[cur->executed ? 1 : 0];
        if (s != &tbs_no_inst_info && s->address == addr && s->cpuMode == mode) e = s;
    }
    if (e == nullptr) {
        e = &(*static_cast<InstMap*>(m_cur_map))[addr];
        // An entry is keyed by address; code executed in another CPU mode at
        // the same address is looked at afresh.
        if (!e->known || e->cpuMode != mode) {
            u32 opcode = 0, asked = 0;
            if (!assembleOpcode(addr, mode, &opcode, &asked)) {
                // The placeholder gets zero flags and the number of bytes asked for as its length,
                // so expandRun steps past it as a plain instruction. Making it current also stops
                // the next instruction from being linked to it.
                std::memset(static_cast<void*>(&m_unreadable), 0, sizeof m_unreadable);
                m_unreadable.address = addr;
                m_unreadable.length = u8(asked);
                m_unreadable.successor[0] = m_unreadable.successor[1] = &tbs_no_inst_info;
                p->u.instr.opcode = 0;
                m_cur_info = &m_unreadable;
                return &m_unreadable;
            }
            e->address = addr;
            e->opcode = opcode;
            e->cpuMode = mode;
            e->successor[0] = e->successor[1] = &tbs_no_inst_info;
            e->executed = 0;
            p->u.instr.opcode = opcode;
            // Without a CPU bridge or a record from it, the info bytes stay zero, so target, flags
            // and length all read as 0.
            std::memset(e->info, 0, sizeof e->info);
            if (m_cpu != nullptr) {
                const TraceCpuInstructionInfo* rec = m_cpu->getInstructionInfo(p);
                if (rec != nullptr) std::memcpy(e->info, rec, sizeof e->info);
            }
            // Only the target, flags and length are taken out of the 16-byte record. The record is
            // also kept whole in info.
            const TbsInstInfo info = tbs_inst_info(e->info);
            e->target = info.target;
            e->flags = info.flags;
            e->length = info.length;
            e->known = 1;
        }
    }
    p->u.instr.opcode = e->opcode;
    if (linkable) cur->successor[cur->executed ? 1 : 0] = e;
    m_cur_info = e;
    return e;
}

// ---------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------

bool TraceBytestreamDecoder::expandRun(const TraceBytestreamRun& run) {
    // Expands one run record into length+1 instruction packets. The first address is the last
    // instruction address plus the run's delta, and each next address follows from the previous
    // instruction's information. Only the first packet starts a new timed time; the rest each add
    // m_time_diff. A CPU mode must have been set first.
    if (!m_have_cpu_mode) return broken("attempt to decode instruction without cpu mode set");
    u64 addr = m_last_inst_addr + u64(run.delta);
    u64 t = 0;
    u32 b = 0;
    const u16 cycles = (run.flags & TBS_RUN_HAS_CYCLES) ? run.cycles : 0;
    for (u64 k = 0; k <= run.length; k++) {
        // When the output fills, the rest of the run is dropped, but the run is still saved for
        // REPEAT.
        if (m_out >= m_out_limit) {
            gen_error("exhausted output buffer capacity during decode");
            break;
        }
        TS_Packet* p = emit();
        p->type = TS_PKT_INST;
        p->address = addr;
        p->u.instr.is16bit = m_cpu_mode;
        p->u.instr.cycles = cycles;
        if (k == 0) {
            t = timedPacketTime();
        } else {
            t += u64(m_time_diff);
            m_last_timetag = t;
            m_last_valid = true;
        }
        p->u.instr.timetag = t;
        TraceBytestreamInstInfo* info = instInfo(p);
        const bool cond = (info->flags & TCI_CONDITIONAL) != 0;
        u8 executed;
        // The first instruction takes its executed state from TBS_RUN_EXECUTED, unless it is
        // conditional. Then mask bit 0 decides, a set bit meaning not executed, and later
        // conditionals continue from bit 1. For example, mask 0b01 with two conditionals marks the
        // first not executed and the second executed.
        if (k == 0) {
            executed = (run.flags & TBS_RUN_EXECUTED) ? 1 : 0;
            if (cond) {
                executed = (run.mask & 1) ? 0 : 1;
                b = 1;
            }
        } else if (cond) {
            // Each conditional instruction uses the next mask bit. Past TBS_MASK_BITS bits, a
            // conditional counts as executed.
            executed = (b < TBS_MASK_BITS && ((run.mask >> b) & 1)) ? 0 : 1;
            b++;
        } else {
            executed = 1;
        }
        p->u.instr.executed = executed;
        info->executed = executed;
        // A call's return address is the address right after it. A later executed return jumps
        // there.
        if (info->flags & TCI_CALL) m_link_addr = addr + info->length;
        m_last_inst_addr = addr;
        // A non-executed instruction falls through. An executed direct branch goes to its target,
        // and an executed return goes to the saved link address. Anything else falls through by
        // its length.
        if (!executed) {
            addr += info->length;
        } else if (info->flags & TCI_DIRECT_BRANCH) {
            addr = info->target;
        } else if (info->flags & TCI_RETURN) {
            addr = m_link_addr;
        } else {
            addr += info->length;
        }
    }
    // The run is kept for REPEAT records. Because m_last_inst_addr now holds the run's last
    // instruction, a repeat applies the same delta again from there.
    m_last_run = run;
    m_last_run.cpuMode = m_cpu_mode;
    m_last_run.executed = (run.flags & TBS_RUN_EXECUTED) ? 1 : 0;
    return true;
}

// The general DATA form carries a varint delta, access, size and uncorrelated bytes, and then a
// varint value unless TBS_ACCESS_NO_VALUE is set. The short forms carry only delta and value.
// Opcodes below TBS_OP_WRITE1 are reads, and size counts up from 1 at TBS_OP_READ1 or
// TBS_OP_WRITE1.
bool TraceBytestreamDecoder::readData(u8 opcode) {
    i64 delta, value = 0;
    u8 access, size, uncorrelated = 0;
    if (opcode == TBS_OP_DATA) {
        if (!readVar(&delta) || !readU8(&access) || !readU8(&size) || !readU8(&uncorrelated)) return false;
        if (!(access & TBS_ACCESS_NO_VALUE) && !readVar(&value)) return false;
    } else {
        const bool read = opcode < TBS_OP_WRITE1;
        access = read ? TBS_ACCESS_READ : TBS_ACCESS_WRITE;
        size = u8(opcode - (read ? TBS_OP_READ1 - 1 : TBS_OP_WRITE1 - 1));
        if (!readVar(&delta) || !readVar(&value)) return false;
    }
    // Data addresses are deltas from the previous data address, kept apart from instruction
    // addresses.
    const u64 address = m_last_data_addr + u64(delta);
    m_last_data_addr = address;
    TS_Packet* p = emit();
    p->type = TS_PKT_DATA;
    p->address = address;
    p->u.data.access = access;
    p->u.data.size = size;
    p->u.data.uncorrelated = uncorrelated;
    p->u.data.value = u64(value);
    return true;
}

// A count byte n gives n+1 accesses at consecutive addresses, each size bytes apart. Each has its
// own varint value unless TBS_ACCESS_NO_VALUE is set. For example, delta 8 from 0x2000 with n=2
// and size 4 gives 0x2008, 0x200c and 0x2010. Only the first address becomes m_last_data_addr.
bool TraceBytestreamDecoder::readDataRun(u8 access, u8 size, u8 uncorrelated) {
    i64 delta;
    u8 n;
    if (!readVar(&delta) || !readU8(&n)) return false;
    u64 address = m_last_data_addr + u64(delta);
    m_last_data_addr = address;
    const bool values = !(access & TBS_ACCESS_NO_VALUE);
    bool full = false;
    for (u32 k = 0; k <= n; k++) {
        i64 v = 0;
        if (values && !readVar(&v)) return false;
        if (full) continue;  // the record is read to its end even when no room is left
        if (m_out >= m_out_limit) {
            gen_error("attempt to output data beyond end of output buffer");
            full = true;
            continue;
        }
        TS_Packet* p = emit();
        p->type = TS_PKT_DATA;
        p->address = address;
        p->u.data.access = access;
        p->u.data.size = size;
        p->u.data.uncorrelated = uncorrelated;
        p->u.data.value = u64(v);
        address += size;
    }
    return true;
}

// Reads records from *input and writes packets from *output until the input ends, the output
// reaches outputLimit, or a record stops decoding. Both pointers are advanced past what was used,
// and the number of packets written is returned. Each record's fields are read in full before its
// packet is emitted, so a cut-off record emits nothing.
u64 TraceBytestreamDecoder::decode(const TraceBytestreamReaderOptions& options, const u8** input, const u8* inputEnd,
                                   TS_Packet** output, TS_Packet* outputLimit) {
    const bool stats = GEN_XSWITCH(XSW_TraceBytestreamStats);
    ut_timeval started;
    timeval_clear(&started);
    if (stats) timeval_now(&started);
    m_opt = options;
    m_in = *input;
    m_in_end = inputEnd;
    m_out = *output;
    m_out_limit = outputLimit;
    m_broken = false;
    m_stop = false;
    const u8* const inStart = m_in;
    TS_Packet* const outStart = m_out;
    KITEL_Printf(kChannel, "decode: input size=%lu", (unsigned long)(inputEnd - m_in));
    // switchAddressSpace changes the CPU bridge's address space while decoding. The space current
    // on entry is restored before returning.
    const u64 keptAid = m_cpu != nullptr ? m_cpu->currentAddressSpace() : 0;

    // Leaving the loop while any output slot remains free lets single-packet records emit without
    // checking the limit themselves.
    while (!m_stop && m_in < m_in_end && m_out < m_out_limit) {
        const u8 op = *m_in++;
        switch (op) {
            case TBS_OP_DATA:
                readData(op);
                break;
            case TBS_OP_EVENT: {
                u8 code;
                if (!readU8(&code)) break;
                TS_Packet* p = emit();
                p->type = TS_PKT_EVENT;
                p->u.event = code;
                break;
            }
            case TBS_OP_STRING_CONT:
            case TBS_OP_STRING: {
                u8 bytes[TS_STRING_PIECE];
                if (!readBytes(bytes, TS_STRING_PIECE)) break;
                TS_Packet* p = emit();
                p->type = op == TBS_OP_STRING ? TS_PKT_STRING : TS_PKT_STRING_CONT;
                std::memcpy(p->u.rawdata, bytes, TS_STRING_PIECE);
                break;
            }
            case TBS_OP_PID:
            case TBS_OP_PREV_PID: {
                u64 tid, aid;
                if (!readU64(&tid) || !readU64(&aid)) break;
                TS_Packet* p = emit();
                p->type = op == TBS_OP_PID ? TS_PKT_PID : TS_PKT_PREV_PID;
                // The stored tid becomes a fixed value when the stream has no thread ids, and the
                // aid becomes 0 when address spaces are not tracked. m_cur_tid still keeps the raw
                // tid. Only PID, not PREV_PID, changes address space.
                p->u.pid.tid = m_opt.hasTids ? tid : 0xFFFFFFFFull;
                p->u.pid.aid = m_opt.trackAddressSpaces ? aid : 0;
                m_cur_tid = tid;
                if (op == TBS_OP_PID) {
                    if (m_opt.trackAddressSpaces)
                        switchAddressSpace(aid);
                    else
                        m_cur_aid = aid;
                }
                break;
            }
            case TBS_OP_EXTENDED_OPCODE: {
                u8 n;
                u8 bytes[255];
                // Up to 255 bytes are read, but at most TS_EXTENDED_OPCODE_MAX are copied.
                // num_bytes keeps the full count.
                if (!readU8(&n) || !readBytes(bytes, n)) break;
                TS_Packet* p = emit();
                p->type = TS_PKT_EXTENDED_OPCODE;
                p->u.extended_opcode.num_bytes = n;
                std::memcpy(p->u.extended_opcode.data, bytes, n < TS_EXTENDED_OPCODE_MAX ? n : TS_EXTENDED_OPCODE_MAX);
                break;
            }
            case TBS_OP_REGVAL: {
                i64 value, regnum;
                u8 size, access;
                if (!readVar(&value) || !readVar(&regnum) || !readU8(&size) || !readU8(&access)) break;
                TS_Packet* p = emit();
                p->type = TS_PKT_REGVAL;
                p->u.regval.value = u64(value);
                p->u.regval.regnum = u32(regnum);
                p->u.regval.size = size;
                p->u.regval.access = access;
                break;
            }
            case TBS_OP_RAW_TRACE: {
                u8 size;
                u8 bytes[TS_RAW_TRACE_MAX];
                // Only the masked low bits of the size byte give the data length, but the whole
                // byte is stored. The timetag is the next timed time plus 1.
                if (!readU8(&size) || !readBytes(bytes, size & TS_RAW_SIZE_MASK)) break;
                TS_Packet* p = emit();
                p->type = TS_PKT_RAW_TRACE;
                p->u.raw_trace_packet.size = size;
                std::memcpy(p->u.raw_trace_packet.data, bytes, size & TS_RAW_SIZE_MASK);
                p->u.raw_trace_packet.timetag = timedPacketTime() + 1;
                break;
            }
            case TBS_OP_FUNCTION_EVENT: {
                i64 address;
                u8 type;
                if (!readVar(&address) || !readU8(&type)) break;
                TS_Packet* p = emit();
                p->type = TS_PKT_FUNCTION_EVENT;
                p->address = u64(address);
                p->u.fn_event.type = type;
                p->u.fn_event.timetag = timedPacketTime();
                break;
            }
            case TBS_OP_ADDRESS_SYNC: {
                i64 address;
                if (!readVar(&address)) break;
                TS_Packet* p = emit();
                p->type = TS_PKT_ADDRESS_SYNC;
                p->address = u64(address);
                p->u.addr_sync.timetag = timedPacketTime();
                break;
            }
            case TBS_OP_WALLCLOCK_SYNC: {
                i64 seconds, micro;
                if (!readVar(&seconds) || !readVar(&micro)) break;
                TS_Packet* p = emit();
                p->type = TS_PKT_WALLCLOCK_SYNC;
                // Seconds are kept to 40 bits and microseconds to 24 bits.
                p->u.clock_sync.seconds = u64(seconds) & 0xFFFFFFFFFFull;
                p->u.clock_sync.microseconds = u64(micro) & 0xFFFFFF;
                p->u.clock_sync.timetag = timedPacketTime();
                break;
            }
            case TBS_OP_VAR_RUN:
            case TBS_OP_INST:
            case TBS_OP_SHORT_RUN:
            case TBS_OP_MASKED_RUN: {
                TraceBytestreamRun run;
                // A malformed header has already stopped decoding through truncated.
                if (!readRunHeader(&run, op)) break;
                expandRun(run);
                break;
            }
            case TBS_OP_ABS_TIMETAG:
            case TBS_OP_ABS_TIMETAG_DIFF: {
                u64 t;
                i64 d = 0;
                if (!readU64(&t)) break;
                if (op == TBS_OP_ABS_TIMETAG_DIFF && !readVar(&d)) break;
                // An absolute timetag below the last emitted one, or a zero difference, stops
                // decoding through broken. Clearing m_last_valid makes the next timed packet take
                // exactly t.
                if (m_last_valid && t < m_last_timetag && !broken("AbsTimetag less than last_timetag")) break;
                if (op == TBS_OP_ABS_TIMETAG_DIFF && d == 0 && !broken("TimeTagDiff of 0")) break;
                m_abs_time = t;
                m_last_valid = false;
                if (op == TBS_OP_ABS_TIMETAG_DIFF) m_time_diff = d;
                break;
            }
            case TBS_OP_TIMETAG_DIFF: {
                i64 d;
                if (!readVar(&d)) break;
                // A zero difference would give successive packets equal timetags, so it stops
                // decoding.
                if (d == 0 && !broken("TimeTagDiff of 0")) break;
                m_time_diff = d;
                break;
            }
            // Expands the saved run n times, each time continuing from the last instruction of the
            // previous expansion. A count of zero or below does nothing. Filled output or a stop
            // ends the repetition early.
            case TBS_OP_REPEAT: {
                i64 n;
                if (!readVar(&n)) break;
                for (i64 i = 0; i < n && !m_stop; i++) {
                    if (m_out >= m_out_limit) {
                        gen_error("attempt to output instructions beyond end of output buffer");
                        break;
                    }
                    const TraceBytestreamRun run = m_last_run;
                    if (!expandRun(run)) break;
                }
                break;
            }
            // Sets the mode used by every later instruction. Instruction, data and link addresses
            // go back to 0, so the next deltas count from zero.
            case TBS_OP_CPU_MODE: {
                u8 mode;
                if (!readU8(&mode)) break;
                m_cpu_mode = mode;
                m_have_cpu_mode = true;
                m_last_inst_addr = m_last_data_addr = m_link_addr = 0;
                break;
            }
            // Changes address space without emitting a packet, and only when address spaces are
            // tracked.
            case TBS_OP_RECOVERED_AID: {
                u64 aid;
                if (!readU64(&aid)) break;
                if (m_opt.trackAddressSpaces) switchAddressSpace(aid);
                break;
            }
            case TBS_OP_DATA_RUN: {
                u8 access, size, uncorrelated;
                if (!readU8(&access) || !readU8(&size) || !readU8(&uncorrelated)) break;
                readDataRun(access, size, uncorrelated);
                break;
            }
            // These fixed forms omit the access, size and uncorrelated bytes and supply them here.
            case TBS_OP_READ_RUN4: readDataRun(TBS_ACCESS_READ, 4, 0); break;
            case TBS_OP_READ_RUN8: readDataRun(TBS_ACCESS_READ, 8, 0); break;
            case TBS_OP_WRITE_RUN4: readDataRun(TBS_ACCESS_WRITE, 4, 0); break;
            case TBS_OP_WRITE_RUN8: readDataRun(TBS_ACCESS_WRITE, 8, 0); break;
            default:
                // Opcodes from TBS_OP_READ1 up to TBS_OP_READ_RUN4 are short data forms. Any other
                // unknown opcode is warned about and skipped as a single byte, and decoding goes
                // on with the next byte.
                if (op >= TBS_OP_READ1 && op < TBS_OP_READ_RUN4) {
                    readData(op);
                    break;
                }
                gen_warning("Suspicious packet type 0x%x", unsigned(op));
                break;
        }
    }

    // The statistics line counts 32 bytes per packet. For example, 100 input bytes expanded into
    // 10 packets gives 320 bytes, which is 220% bigger.
    const u64 count = u64(m_out - outStart);
    const u64 consumed = u64(m_in - inStart);
    if (stats && consumed != 0) {
        const double secs = secondsSince(started);
        gen_info("expanded %lu bytes of bytestream data into %lu packets (%lu bytes of packet data; %.2f%% bigger) in "
                 "%.6f sec;  %.6f packets/sec",
                 (unsigned long)consumed, (unsigned long)count, (unsigned long)(count * 32),
                 100.0 * (double(count * 32) - double(consumed)) / double(consumed), secs,
                 secs > 0 ? double(count) / secs : 0.0);
    }
    *input = m_in;
    *output = m_out;
    KITEL_Printf(kChannel, "decode: done (numpackets=%lu)", (unsigned long)count);
    if (m_cpu != nullptr) m_cpu->setAddressSpace(keptAid);
    return count;
}

// ---------------------------------------------------------------------------
// Self-check.
// ---------------------------------------------------------------------------

bool TraceBytestreamDecoder::comparePackets(const TS_Packet* a, const TS_Packet* b, bool checkExecuted,
                                            bool checkInstTimes) const {
    // Compares an original packet a with a decoded packet b and returns true when they match.
    // Every mismatch found is reported through gen_info. Addresses are named in the message only
    // for instruction and data packets.
    const bool addressed = a->type == TS_PKT_INST || a->type == TS_PKT_DATA;
    auto differs = [&](const char* name, u64 x, u64 y) {
        if (x == y) return false;
        if (addressed)
            gen_info("%s differs at address 0x%llx: 0x%llx != 0x%llx\n", name, (unsigned long long)a->address,
                     (unsigned long long)x, (unsigned long long)y);
        else
            gen_info("%s differs: 0x%llx != 0x%llx\n", name, (unsigned long long)x, (unsigned long long)y);
        return true;
    };
    auto bytesDiffer = [&](const char* name, const void* x, const void* y, size_t n) {
        if (std::memcmp(x, y, n) == 0) return false;
        gen_info("%s differs\n", name);
        return true;
    };
    // Packets of different types are not compared further.
    if (differs("type", a->type, b->type)) return false;
    switch (a->type) {
        // No record carries the reconstructed byte (it reads back 0), so it
        // is not compared: a reconstructed access is written correctly.
        case TS_PKT_INST:
            return !(differs("address", a->address, b->address) ||
                     (checkInstTimes && differs("u.instr.timetag", a->u.instr.timetag, b->u.instr.timetag)) ||
                     differs("u.instr.opcode", a->u.instr.opcode, b->u.instr.opcode) ||
                     differs("u.instr.is16bit", a->u.instr.is16bit, b->u.instr.is16bit) ||
                     (checkExecuted && differs("u.instr.executed", a->u.instr.executed, b->u.instr.executed)) ||
                     differs("u.instr.cycles", a->u.instr.cycles, b->u.instr.cycles));
        case TS_PKT_DATA:
            // The value is compared only when TBS_ACCESS_NO_VALUE is clear, because otherwise the
            // decoded value is 0. When access bit 0x10 is set, the address is not compared.
            return !(differs("u.data.access", a->u.data.access, b->u.data.access) ||
                     (!(a->u.data.access & 0x10) && differs("address", a->address, b->address)) ||
                     (!(a->u.data.access & TBS_ACCESS_NO_VALUE) &&
                      differs("u.data.value", a->u.data.value, b->u.data.value)) ||
                     differs("u.data.size", a->u.data.size, b->u.data.size) ||
                     differs("u.data.uncorrelated", a->u.data.uncorrelated, b->u.data.uncorrelated));
        case TS_PKT_EVENT: return !differs("u.event", a->u.event, b->u.event);
        case TS_PKT_STRING_CONT:
        case TS_PKT_STRING: return !bytesDiffer("u.rawdata", a->u.rawdata, b->u.rawdata, 16);
        case TS_PKT_PID:
        case TS_PKT_PREV_PID: {
            if (differs("u.pid.tid", a->u.pid.tid, b->u.pid.tid)) return false;
            const u64 x = a->u.pid.aid, y = b->u.pid.aid;
            // An aid of 0 on one side matches the kernel's aid on the other.
            if (x == y || (x == 0 && y == m_kernel_aid) || (y == 0 && x == m_kernel_aid)) return true;
            gen_info("u.pid.aid differs: 0x%llx != 0x%llx\n", (unsigned long long)x, (unsigned long long)y);
            return false;
        }
        case TS_PKT_EXTENDED_OPCODE: {
            if (differs("u.extended_opcode.num_bytes", a->u.extended_opcode.num_bytes, b->u.extended_opcode.num_bytes))
                return false;
            // num_bytes can exceed the stored data, so at most TS_EXTENDED_OPCODE_MAX bytes are
            // compared.
            u32 n = a->u.extended_opcode.num_bytes;
            if (n > TS_EXTENDED_OPCODE_MAX) n = TS_EXTENDED_OPCODE_MAX;
            return !bytesDiffer("u.extended_opcode.data", a->u.extended_opcode.data, b->u.extended_opcode.data, n);
        }
        case TS_PKT_REGVAL:
            return !(differs("u.regval.value", a->u.regval.value, b->u.regval.value) ||
                     differs("u.regval.regnum", a->u.regval.regnum, b->u.regval.regnum) ||
                     differs("u.regval.size", a->u.regval.size, b->u.regval.size) ||
                     differs("u.regval.access", a->u.regval.access, b->u.regval.access));
        case TS_PKT_RAW_TRACE:
            return !(differs("u.raw_trace_packet.timetag", a->u.raw_trace_packet.timetag,
                             b->u.raw_trace_packet.timetag) ||
                     differs("u.raw_trace_packet.size", a->u.raw_trace_packet.size, b->u.raw_trace_packet.size) ||
                     bytesDiffer("u.raw_trace_packet.data", a->u.raw_trace_packet.data, b->u.raw_trace_packet.data, 7));
        case TS_PKT_FUNCTION_EVENT:
            return !(differs("address", a->address, b->address) ||
                     differs("u.fn_event.type", a->u.fn_event.type, b->u.fn_event.type) ||
                     differs("u.fn_event.timetag", a->u.fn_event.timetag, b->u.fn_event.timetag));
        case TS_PKT_ADDRESS_SYNC:
            return !(differs("address", a->address, b->address) ||
                     differs("u.addr_sync.timetag", a->u.addr_sync.timetag, b->u.addr_sync.timetag));
        case TS_PKT_WALLCLOCK_SYNC:
            return !(differs("u.clock_sync.timetag", a->u.clock_sync.timetag, b->u.clock_sync.timetag) ||
                     differs("u.clock_sync.seconds", a->u.clock_sync.seconds, b->u.clock_sync.seconds) ||
                     differs("u.clock_sync.microseconds", a->u.clock_sync.microseconds, b->u.clock_sync.microseconds));
        // Other packet types are compared on the first 16 bytes of their union.
        default: return !bytesDiffer("u", &a->u, &b->u, 16);
    }
}

// Decodes the buffer from base to cursor in chunks that fit the scratch area, which holds at least
// 512 packets or the original count. The first skip decoded packets are passed over, and the rest
// are compared in order with packets. Comparison ends after stopCount packets or at the 100th
// error, which also turns the in-plugin check switch off. m_check_errors receives the error count.
void TraceBytestreamDecoder::checkAgainstPackets(const TraceBytestreamReaderOptions& options, const TS_Packet* packets,
                                                 const TS_Packet* packetsEnd, const TBS_Stream_Buf* buffer, u32 skip,
                                                 u32 stopCount, bool checkExecuted, bool checkInstTimes) {
    const u64 n = u64(packetsEnd - packets);
    const u64 scratchSize = n > 512 ? n : 512;
    auto* scratch = static_cast<TS_Packet*>(gen_new(scratchSize * sizeof(TS_Packet)));
    const u8* in = buffer->base;
    const u8* const end = buffer->cursor;
    u64 decoded = 0;   // after the skipped ones
    u64 skipped = 0;
    u64 compared = 0;
    u64 errors = 0;
    bool stopped = false;
    while (in < end && !stopped) {
        TS_Packet* o = scratch;
        const u8* before = in;
        const u64 got = decode(options, &in, end, &o, scratch + scratchSize);
        GEN_ASSERT(got == u64(o - scratch), "Unexpected number of packets generated");
        for (u64 k = 0; k < got && !stopped; k++) {
            if (skipped < skip) {
                skipped++;
                continue;
            }
            decoded++;
            // Packets beyond the original count are counted but not compared.
            if (compared >= n) continue;
            const TS_Packet* a = &packets[compared];
            const TS_Packet* b = &scratch[k];
            if (!comparePackets(a, b, checkExecuted, checkInstTimes)) {
                errors++;
                gen_error("bytestream does not match packet at offset %lu (types %d %d, timestamps %llx %llx, addr "
                          "%llx %llx)",
                          (unsigned long)compared, int(a->type), int(b->type),
                          (unsigned long long)(TS_Packet_has_timestamp(a) ? TS_Packet_get_timestamp(a) : 0),
                          (unsigned long long)(TS_Packet_has_timestamp(b) ? TS_Packet_get_timestamp(b) : 0),
                          (unsigned long long)a->address, (unsigned long long)b->address);
                if (errors == 100) {
                    gen_error("too many errors, giving up and not checking anymore");
                    gen_switch_values[XSW_TraceBytestreamInPluginCheck] = 0;
                    compared++;
                    stopped = true;
                    break;
                }
            }
            compared++;
            if (compared >= stopCount) stopped = true;
        }
        // A pass that neither moves the input nor yields packets ends the loop, so it cannot spin
        // forever.
        if (in == before && got == 0) break;  // no progress: nothing more to read
    }
    gen_delete(scratch);
    // A stream that expands to more packets than it was written from is as
    // wrong as one that expands to fewer.
    if (compared != n || (!stopped && decoded != n)) {
        errors++;
        gen_error("bytestream expanded to different number of packets (%lu, should have been %lu)",
                  (unsigned long)decoded, (unsigned long)n);
    }
    m_check_errors = errors;
    if (GEN_XSWITCH(XSW_TraceBytestreamStats) && (compared != 0 || errors != 0))
        gen_info("compared %lu packets against bytestream, %lu errors", (unsigned long)compared,
                 (unsigned long)errors);
}
