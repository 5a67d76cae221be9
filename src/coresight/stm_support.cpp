// TracePluginSTMSupport and STMStream: System Trace / IET stream output.
#include "coresight/stm_support.h"

#include <climits>
#include <cstring>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "coresight/arm_config_items.h"
#include "coresight/arm_hw_tables.h"
#include "coresight/stream_extractor.h"
#include "host/decode/decode_records.h"
#include "host/model/config_items.h"

GSWITCH_DECLARE(ForceFullSTMOutput, 0);

// ---------------------------------------------------------------------------
// STMStream

void STMStream::init(u32 form) {
    synchronised = 0;
    f_count = 0;
    running_ts = 0;
    output_form = form;
}

void STMStream::clearRing() {
    read_idx = 0;
    write_idx = 0;
    pending = 0;
}

void STMStream::pushByte(u8 byte) {
    ring[write_idx % STM_RING_SIZE] = u8(byte & 0x0F);
    write_idx++;
    ring[write_idx % STM_RING_SIZE] = u8(byte >> 4);
    write_idx++;
    for (int i = 0; i < 2 && synchronised && fill() >= STM_DECODE_THRESHOLD; i++) {
        decodePacket();
        if (!synchronised) rescan();
    }
}

void STMStream::rescan() {
    // The nibbles behind the point where synchronisation was lost have not
    // been looked at yet: an ASYNC among them restarts the stream at once
    // instead of being thrown away with the ring.
    f_count = 0;
    while (read_idx != write_idx) {
        const u8 n = ring[read_idx % STM_RING_SIZE];
        read_idx++;
        if (n == 0x0F) {
            f_count++;
        } else if (n == 0 && f_count >= STM_ASYNC_F_COUNT) {
            // Restart at the last 21 F nibbles, still in the ring.
            read_idx = u8(read_idx - (STM_ASYNC_F_COUNT + 1));
            synchronised = 1;
            f_count = 0;
            pending = 0;
            return;
        } else {
            f_count = 0;
        }
    }
    // None: the search goes on with the next bytes (the F count carries over).
    read_idx = write_idx = 0;
}

bool STMStream::readNibble(u8& n) {
    if (read_idx == write_idx) {
        exhausted = 1;
        n = 0;
        return false;
    }
    n = ring[read_idx % STM_RING_SIZE];
    read_idx++;
    return true;
}

void STMStream::outNibble(u8 n) {
    if (!(pending & 0x10)) {
        pending = u8(0x10 | (n & 0x0F));
        return;
    }
    const u8 first = pending & 0x0F;
    pending = 0;
    STMFileWriter* w = owner != nullptr ? owner->writer : nullptr;
    if (w == nullptr) return;
    if (output_form == 0) {
        const u8 b = u8((n << 4) | first);  // the protocol's order: low nibble first
        w->writeFrame(&b, 1, trace_id);
    } else {
        const u8 b = u8((first << 4) | n);
        w->writeRaw(&b, 1);
    }
}

bool STMStream::copyNibbles(u32 count, bool data) {
    for (u32 i = 0; i < count; i++) {
        u8 n;
        if (!readNibble(n)) return false;
        if (output_form == 0 || data) outNibble(n);
    }
    return true;
}

void STMStream::loseSync() {
    synchronised = 0;
    f_count = 0;
}

namespace {

// Nibbles of a size code: 13 means 14, 14 means 16; 15 is invalid.
u32 stm_size_nibbles(u8 s) { return s == 13 ? 14 : s == 14 ? 16 : s; }

}  // namespace

bool STMStream::sizedField() {
    u8 s;
    if (!readNibble(s)) return false;
    if (output_form == 0) outNibble(s);
    if (s == 15) {
        loseSync();
        return false;
    }
    return copyNibbles(stm_size_nibbles(s), false);
}

bool STMStream::timestampField() {
    const bool adjust = GEN_XSWITCH(XSW_WDSTMTimestampAdjust);
    u8 s;
    if (!readNibble(s)) return false;
    if (!adjust && output_form == 0) outNibble(s);
    if (s == 15) {
        loseSync();
        return false;
    }
    const u32 count = stm_size_nibbles(s);
    u64 value = 0;
    for (u32 i = 0; i < count; i++) {
        u8 n;
        if (!readNibble(n)) return false;  // cut off: with adjust on nothing of it is output
        if (!adjust && output_form == 0) outNibble(n);
        value = (value << 4) | n;
    }
    if (count >= 16) {
        running_ts = value;
    } else if (count != 0) {
        const u64 mask = (u64(1) << (4 * count)) - 1;
        running_ts = (running_ts & ~mask) | value;
    }
    if (adjust && output_form == 0) {
        outNibble(s);
        for (u32 i = count; i > 0; i--) outNibble(u8((running_ts >> (4 * (i - 1))) & 0x0F));
    }
    return true;
}

bool STMStream::decodePacket() {
    // Opcode nibbles are control nibbles: output only in form 0.
    auto op = [this](u8& n) {
        if (!readNibble(n)) return false;
        if (output_form == 0) outNibble(n);
        return true;
    };
    static const u32 data_sizes[4] = {2, 4, 8, 16};
    u8 o0;
    if (!op(o0)) return false;
    switch (o0) {
    case 0x0: return true;                                      // NULL
    case 0x1: case 0x2: case 0x3: return copyNibbles(2, false);  // M8, MERR, C8
    case 0x4: case 0x5: case 0x6: case 0x7: return copyNibbles(data_sizes[o0 - 4], true);
    case 0x8: case 0x9: case 0xA: case 0xB:
        return copyNibbles(data_sizes[o0 - 8], true) && timestampField();
    case 0xC: return copyNibbles(1, true);                          // D4
    case 0xD: return copyNibbles(1, true) && timestampField();      // D4MTS
    case 0xE: return timestampField();                              // FLAG_TS
    default: break;
    }
    u8 o1;
    if (!op(o1)) return false;
    switch (o1) {
    case 0x1: case 0x3: return copyNibbles(4, false);  // M16, C16
    case 0x2: return copyNibbles(2, false);            // GERR
    case 0x4: case 0x5: case 0x6: case 0x7:              // DnTS
        return copyNibbles(data_sizes[o1 - 4], true) && timestampField();
    case 0x8: case 0x9: case 0xA: case 0xB: return copyNibbles(data_sizes[o1 - 8], true);  // DnM
    case 0xC: return copyNibbles(1, true) && timestampField();  // D4TS
    case 0xD: return copyNibbles(1, true);                      // D4M
    case 0xE: return true;                                      // FLAG
    case 0xF: return copyNibbles(20, false);                    // ASYNC (not checked)
    default: break;                                             // 0: three-nibble opcodes
    }
    u8 o2;
    if (!op(o2)) return false;
    switch (o2) {
    case 0x0: return copyNibbles(1, false);  // VERSION
    case 0x1: return timestampField();       // NULL_TS
    case 0x2: case 0x3: {                    // USER, USER_TS
        u8 c;
        if (!op(c)) return false;
        if (!copyNibbles(u32(c) + 1, false)) return false;
        return o2 == 0x2 || timestampField();
    }
    case 0x4: case 0x5:  // TIME, TIME_TS
        if (!copyNibbles(2, false) || !sizedField()) return false;
        return o2 == 0x4 || timestampField();
    case 0x6: case 0xA: return copyNibbles(2, false);                        // TRIG, XSYNC
    case 0x7: case 0xB: return copyNibbles(2, false) && timestampField();    // TRIG_TS, XSYNC_TS
    case 0x8: return copyNibbles(8, false);                                  // FREQ
    case 0x9: return copyNibbles(8, false) && timestampField();              // FREQ_TS
    case 0xC: case 0xD: case 0xE: loseSync(); return false;                  // not decoded
    default: break;                                                          // F: four-nibble opcodes
    }
    u8 o3;
    if (!op(o3)) return false;
    switch (o3) {
    case 0x0: return copyNibbles(10, false);
    case 0x1: return copyNibbles(10, false) && timestampField();
    case 0x2: {
        if (!copyNibbles(3, false)) return false;
        u8 c;
        if (!op(c)) return false;
        return copyNibbles(c, false);
    }
    default: return true;
    }
}

void STMStream::drain() {
    // Nibbles left after a loss of synchronisation belong to a broken stream
    // and are never decoded.
    exhausted = 0;
    while (synchronised && !exhausted) {
        decodePacket();
        if (!synchronised) rescan();
    }
    if (pending & 0x10) outNibble(0);
}

// ---------------------------------------------------------------------------
// TracePluginSTMSupport

TracePluginSTMSupport::TracePluginSTMSupport(CoreSight_Stream_Extractor* ext) : extractor(ext) {
    for (STMStream& s : streams) s.owner = this;
}

TracePluginSTMSupport::~TracePluginSTMSupport() { destroyWriter(); }

void TracePluginSTMSupport::destroyWriter() {
    delete writer;
    writer = nullptr;
}

char* stm_secondary_path(const char* path) {
    if (path == nullptr) path = "";
    // "_2" goes before the file name's extension, or at the end without
    // one; a dot in a directory name or leading a file name is no extension.
    const char* name = path;
    for (const char* p = path; *p != 0; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || dot == name) return gen_sprintf_alloc("%s_2", path);
    return gen_sprintf_alloc("%.*s_2%s", int(dot - path), path, dot);
}

namespace {

bool stm_core_wanted(const TraceConfigItems& items, i32 c, u64 arch) {
    return TraceConfigItems_IsCoreInSession(&items, c) && items.getCoreNum(TCN_TRACE_ARCHITECTURE, c) == arch;
}

}  // namespace

void TracePluginSTMSupport::configure(const TraceConfigItems& items, i32 core, bool variant, u8& shingle) {
    // 1. IET output, by the primary or secondary core of the multicore range.
    if (items.getBool(TCN_IET_OUTPUT_ENABLED)) {
        const i32 first = u8(items.getNum(TCN_MULTICORE_FIRST_CORE));
        const i32 last = u8(items.getNum(TCN_MULTICORE_LAST_CORE));
        const u64 arch = variant ? STM_ARCH_VARIANT : STM_ARCH_ETM4;
        i32 primary = core;
        if (first < 32) {
            const i32 end = last < 32 ? last : 32;
            for (i32 c = first; c <= end; c++) {
                if (stm_core_wanted(items, c, arch)) {
                    primary = c;
                    break;
                }
            }
        }
        i32 secondary = -1;
        if (last > 32) {
            for (i32 c = first > 32 ? first : 32; c <= last; c++) {
                if (stm_core_wanted(items, c, arch)) {
                    secondary = c;
                    break;
                }
            }
        }
        if (items.find(TCN_IET_OUTPUT_FILE) != nullptr && (core == primary || core == secondary)) {
            if (items.find(TCN_IET_CORESIGHT_IDS) != nullptr) {
                // A list that does not parse keeps the numbers read before the failure.
                i32 count = 0;
                u8 ids[TRACE_CONFIG_MAX_IDS] = {};
                TraceConfigItems_ParseIdList(items.getString(TCN_IET_CORESIGHT_IDS), &count, ids);
                if (count < 0) count = 0;
                if (count > i32(STM_MAX_STREAMS)) count = STM_MAX_STREAMS;
                stream_count = u8(count);
                for (i32 i = 0; i < count; i++) stream_ids[i] = ids[i];
            } else {
                stream_count = 1;
                stream_ids[0] = u8(items.getNum(TCN_IET_CORESIGHT_ID));
            }
            const char* path = items.getString(TCN_IET_OUTPUT_FILE);
            char* own = core == primary ? gen_strdup(path != nullptr ? path : "") : stm_secondary_path(path);
            destroyWriter();
            writer = new STMFileWriter(own);
            gen_free(own);
            shingle = 0;
            output_mode = 0;
        }
    }

    // 2. STM output, by core 1.
    if (items.getBool(TCN_STM_OUTPUT_ENABLED) && items.find(TCN_STM_OUTPUT_FILE) != nullptr && core == 1) {
        stream_count = 1;
        stream_ids[0] = u8(items.getNum(TCN_STM_CORESIGHT_ID));
        destroyWriter();
        writer = new STMFileWriter(items.getString(TCN_STM_OUTPUT_FILE));
        shingle = 0;
        output_mode = items.getBool(TCN_STM_RAW_DATA_PACKET) ? 0 : 1;
    }

    // 3. Test switch: raw framed output whatever was configured.
    if (GSWITCH(ForceFullSTMOutput)) output_mode = 1;

    for (u32 i = 0; i < stream_count; i++) {
        streams[i].trace_id = stream_ids[i];
        streams[i].owner = this;
    }
}

STMStream* TracePluginSTMSupport::findStream(u8 id) {
    for (u32 i = 0; i < stream_count && i < STM_MAX_STREAMS; i++)
        if (streams[i].trace_id == id) return &streams[i];
    return nullptr;
}

bool TracePluginSTMSupport::ensureOpen() {
    if (writer == nullptr) return false;
    if (writer->isOpen()) return true;
    writer->open();
    if (writer->isOpen()) {
        if (source_known) gen_output_readable_as(&writer->out, source_mode, source_gid);
        return true;
    }
    destroyWriter();
    return false;
}

void TracePluginSTMSupport::decodeStarts(const DecodeInfo* info) {
    source_known = info != nullptr && info->raw_source_known;
    source_mode = source_known ? info->raw_source_mode : 0;
    source_gid = source_known ? info->raw_source_gid : 0;
    if (source_known && writer != nullptr && writer->isOpen())
        gen_output_readable_as(&writer->out, source_mode, source_gid);
}

void TracePluginSTMSupport::run(STMStream* s) {
    if (s == nullptr || extractor == nullptr) return;
    const u8 id = s->trace_id;
    // The byte is consumed here for good: a stop raised while extracting it
    // must not make the decoder rewind and hand it over a second time.
    const u8 b = extractor->next(id, true);
    if (!extractor->has_data(id) || writer == nullptr) return;

    if (output_mode == 1) {
        if (!ensureOpen()) return;
        writer->writeFrame(&b, 1, id);
        return;
    }
    if (s->synchronised) {
        s->pushByte(b);
        return;
    }

    // Look for ASYNC: at least 21 nibbles 0xF, then 0x0 (low nibble first).
    bool found = false;
    bool on_high = false;
    for (int k = 0; k < 2 && !found; k++) {
        const u8 n = k == 0 ? u8(b & 0x0F) : u8(b >> 4);
        if (n == 0x0F) {
            if (s->f_count < UINT_MAX) s->f_count++;
        } else if (s->f_count >= STM_ASYNC_F_COUNT && n == 0) {
            found = true;
            on_high = k == 1;
        } else {
            s->f_count = 0;
        }
    }
    if (!found) return;

    const bool was_open = writer->isOpen();
    if (!ensureOpen()) return;
    if (!was_open) s->running_ts = 0;
    s->clearRing();
    s->synchronised = 1;
    s->f_count = 0;
    // The output starts with a fresh ASYNC sequence.
    if (on_high) {
        for (int i = 0; i < 10; i++) s->pushByte(0xFF);
        s->pushByte(0x0F);
    } else {
        s->pushByte(0xF0);  // its 0x0 nibble decodes as a NULL packet
        for (int i = 0; i < 10; i++) s->pushByte(0xFF);
        s->pushByte(b);
    }
}

u64 TracePluginSTMSupport::lastTimestamp() const {
    u64 best = 0;
    for (u32 i = 0; i < stream_count && i < STM_MAX_STREAMS; i++)
        if (streams[i].running_ts > best) best = streams[i].running_ts;
    return best;
}

void TracePluginSTMSupport::clearPending() {
    for (STMStream& s : streams) s.pending = 0;
}
