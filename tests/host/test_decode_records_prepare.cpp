// Preparing a decode: the chunk and its timestamps inside the raw-data
// segment, cookies, transcript recording and replay.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/plugin/trace_plugin.h"
#include "host/test_temp_dir.h"

namespace {

class UnitPlugin : public TracePlugin {
public:
    explicit UnitPlugin(u32 unit_size) : TracePlugin(nullptr, nullptr), unit(unit_size) {}
    const char* getArchName() override { return "Test"; }
    const char* getTargetDescription() override { return "test"; }
    u32 getBytesPerUnit() override { return unit; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
    u32 unit;
};

// A raw-data segment as the trace server writes it: max_units units of
// `unit` bytes (byte i of the unit area holds i & 0xFF), then one u64
// timestamp per unit (1000 + unit index).
struct Segment {
    u32 key = 0;
    i32 id = -1;
    u8* base = nullptr;
    Segment(u32 unit, u32 max_units) {
        id = twk_shmseg_create(&key, unit * max_units + 8 * max_units, 1);
        EXPECT_GE(id, 0);
        base = (u8*)twk_shmseg_attach(id, 0);
        EXPECT_NE(base, nullptr);
        for (u32 i = 0; i < unit * max_units; i++) base[i] = (u8)i;
        // Where the unit area is not a multiple of 8 long, the timestamps
        // are not aligned in the segment.
        for (u32 i = 0; i < max_units; i++) {
            const u64 ts = 1000 + i;
            memcpy(base + unit * max_units + 8 * i, &ts, 8);
        }
    }
    ~Segment() { twk_shmseg_detach(base); }
};

DecodeRequest* request(u32 key, u32 offset, u32 count, u32 max_units) {
    DecodeRequest* r = new DecodeRequest();
    r->shm_key = key;
    r->packet_offset = offset;
    r->num_packets = count;
    r->max_packets = max_units;
    return r;
}

std::string tempPath(const char* tag) {
    char path[] = "/tmp/twk_prepare_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    return std::string(path) + tag;
}

class PrepareDecode : public ::testing::Test {
protected:
    void SetUp() override { gen_switch_table_init(); }
    void TearDown() override {
        trace_replay_active = false;
        trace_replay_stopped.clear();
        xscript_rawdata_file = 0;
        gen_output_close(&xscript_rawdata_out);
    }
};

}  // namespace

TEST_F(PrepareDecode, ChunkAndTimestampsAreFoundBehindTheUnitArea) {
    struct Case {
        u8 has_timestamps, embedded, cycle_buffer;
        bool expect_timestamps;
    };
    const Case cases[] = {
        {1, 0, 0, true}, {1, 1, 0, false}, {0, 0, 0, false}, {0, 0, 1, true}, {1, 1, 1, true},
    };
    Segment seg(2, 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.has_timestamps << (int)c.embedded << (int)c.cycle_buffer);
        UnitPlugin p(2);
        p.plugin_info.has_timestamps = c.has_timestamps;
        p.plugin_info.timestamps_embedded_in_packets = c.embedded;
        p.plugin_info.use_timestamp_buffer_for_cycle_counts = c.cycle_buffer;
        DecodeRequest* r = request(seg.key, 10, 5, 64);
        r->trigger_packet = 12;
        r->first_chunk = 1;
        r->last_chunk = 1;
        r->last_timestamp = 77;
        r->last_timestamp_set = 1;
        r->bytes_to_end = 1 << 20;
        r->target_state.start_address = 0x8000;
        r->target_state.start_tid = TCS_ID(3, TCS_ENTITY_THREAD);
        DecodeInfo info;
        EXPECT_EQ(p.prepareDecode(r, &info), nullptr) << "nothing stays attached";
        ASSERT_EQ(info.error, nullptr) << info.error;
        EXPECT_EQ(info.raw_length, 10u);
        ASSERT_NE(info.raw_data, nullptr);
        EXPECT_EQ(info.raw_data[0], 20);  // unit 10 starts at byte 20
        EXPECT_EQ(info.raw_data[9], 29);
        if (c.expect_timestamps) {
            EXPECT_EQ(info.timestamp_length, 40u);
            ASSERT_NE(info.timestamps, nullptr);
            EXPECT_EQ(info.timestamps[0], 1010u);
            EXPECT_EQ(info.timestamps[4], 1014u);
        } else {
            EXPECT_EQ(info.timestamp_length, 0u);
            EXPECT_EQ(info.timestamps, nullptr);
        }
        EXPECT_EQ(info.trigger_packet, 12u);
        EXPECT_EQ(info.first_chunk, 1);
        EXPECT_EQ(info.last_chunk, 1);
        EXPECT_EQ(info.last_timestamp, 77u);
        EXPECT_EQ(info.last_timestamp_set, 1);
        EXPECT_EQ(info.bytes_to_end, 1u << 20);
        EXPECT_EQ(info.target_state.start_address, 0x8000u);
        EXPECT_EQ(info.target_state.start_tid, TCS_ID(3, TCS_ENTITY_THREAD));
        EXPECT_EQ(info.start_cookie, nullptr);
        delete r;
    }
}

TEST_F(PrepareDecode, EmptyChunkIsAcceptedWithNoBytes) {
    Segment seg(1, 32);
    UnitPlugin p(1);
    DecodeRequest* r = request(seg.key, 7, 0, 32);
    DecodeInfo info;
    EXPECT_EQ(p.prepareDecode(r, &info), nullptr);
    EXPECT_EQ(info.error, nullptr) << info.error;
    EXPECT_EQ(info.raw_length, 0u);
    delete r;
}

TEST_F(PrepareDecode, SegmentIdItselfWhenTheServerSendsIds) {
    Segment seg(1, 16);
    UnitPlugin p(1);
    p.plugin_info.use_shmid = 1;
    DecodeRequest* r = request((u32)seg.id, 2, 3, 16);
    DecodeInfo info;
    p.prepareDecode(r, &info);
    ASSERT_EQ(info.error, nullptr) << info.error;
    EXPECT_EQ(info.raw_data[0], 2);
    delete r;
}

// The owner of the raw-data segment may shrink it at any time. A decode
// works on its own copy, so a segment cut short after the request was
// prepared is never read again (a decode reading the shared view would die
// of SIGBUS); one cut short before is refused with the reason.
TEST_F(PrepareDecode, ASegmentShrunkByItsOwnerNeverFaultsTheDecode) {
    {
        Segment seg(1, 4096);
        UnitPlugin p(1);
        p.plugin_info.has_timestamps = 1;
        DecodeRequest* r = request(seg.key, 4000, 96, 4096);
        DecodeInfo info;
        p.prepareDecode(r, &info);
        ASSERT_EQ(info.error, nullptr) << info.error;
        ASSERT_EQ(ftruncate(seg.id, 0), 0);  // the owner empties it
        u64 sum = 0;
        for (u32 i = 0; i < info.raw_length; i++) sum += info.raw_data[i];
        for (u32 i = 0; i < info.timestamp_length / 8; i++) sum += info.timestamps[i];
        u64 expect = 0;
        for (u32 i = 4000; i < 4096; i++) expect += (i & 0xFF) + 1000 + i;
        EXPECT_EQ(sum, expect);
        delete r;
    }
    {
        Segment seg(1, 4096);
        UnitPlugin p(1);
        ASSERT_EQ(ftruncate(seg.id, 100), 0);
        DecodeRequest* r = request(seg.key, 0, 96, 4096);
        DecodeInfo info;
        EXPECT_EQ(p.prepareDecode(r, &info), nullptr);
        ASSERT_NE(info.error, nullptr);
        EXPECT_NE(std::string(info.error).find("holds 100"), std::string::npos) << info.error;
        EXPECT_EQ(info.raw_data, nullptr);
        EXPECT_EQ(info.raw_length, 0u);
        delete r;
    }
}

// The decoder reads the timestamps as u64s: they are 8-aligned in the
// decode's copy even where the unit area before them is not a multiple of 8
// long, whether the copy comes from the segment, from the segment while a
// transcript is recorded, or from a replayed record.
TEST_F(PrepareDecode, TimestampsAreAlignedWhateverTheUnitArea) {
    Segment seg(1, 13);  // 13 units: the timestamps start at byte 13
    const std::string path = tempPath("");
    for (int mode = 0; mode < 3; mode++) {
        SCOPED_TRACE(mode);
        UnitPlugin p(1);
        p.plugin_info.has_timestamps = 1;
        FILE* replay_file = nullptr;
        if (mode == 1) {
            ASSERT_TRUE(gen_output_open(&xscript_rawdata_out, path.c_str(), "the transcript file"));
        }
        if (mode == 2) {
            // Replays what mode 1 recorded.
            replay_file = fopen(path.c_str(), "rb");
            ASSERT_NE(replay_file, nullptr);
            trace_replay_active = true;
            xscript_rawdata_file = fileno(replay_file);
        }
        DecodeRequest* r = request(seg.key, 3, 5, 13);
        DecodeInfo info;
        p.prepareDecode(r, &info);
        ASSERT_EQ(info.error, nullptr) << info.error;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(info.timestamps) % 8, 0u);
        EXPECT_EQ(info.raw_data[0], 3);
        EXPECT_EQ(info.timestamps[0], 1003u);
        EXPECT_EQ(info.timestamps[4], 1007u);
        delete r;
        if (mode == 1) {
            EXPECT_TRUE(gen_output_close(&xscript_rawdata_out));
        }
        if (replay_file) fclose(replay_file);
        trace_replay_active = false;
        xscript_rawdata_file = 0;
    }
    unlink(path.c_str());
}

TEST_F(PrepareDecode, CookiesAreParsedAndEmptyOnesAreAbsent) {
    Segment seg(1, 16);
    UnitPlugin p(1);
    DecodeRequest* r = request(seg.key, 0, 4, 16);
    r->start_cookie = gen_strdup("{\"curr_tid\":5}");
    r->end_cookie = gen_strdup("");
    r->secondary_sync_cookie = gen_strdup("[1,2]");
    DecodeInfo info;
    p.prepareDecode(r, &info);
    ASSERT_NE(info.start_cookie, nullptr);
    u64 tid = 0;
    EXPECT_TRUE(JsValue_ObjGetUint64(info.start_cookie, "curr_tid", &tid));
    EXPECT_EQ(tid, 5u);
    EXPECT_EQ(info.end_cookie, nullptr);
    ASSERT_NE(info.secondary_sync_cookie, nullptr);
    EXPECT_TRUE(JsValue_IsArray(info.secondary_sync_cookie));
    info.freeCookies();
    EXPECT_EQ(info.start_cookie, nullptr);
    delete r;
}

TEST_F(PrepareDecode, RequestsReachingPastTheSegmentAreRefused) {
    // The segment holds 16 units of one byte and their 16 timestamps
    // (144 bytes); nothing beyond it may ever be read.
    Segment seg(1, 16);
    struct Case {
        const char* name;
        u32 offset, count, max_units;
        u8 timestamps;
        const char* error;  // null: accepted
    } cases[] = {
        {"whole segment", 0, 16, 16, 1, nullptr},
        {"chunk past max_packets", 12, 100, 16, 1, "reaches past \"max_packets\" 16"},
        {"offset past max_packets", 40, 2, 16, 1, "reaches past \"max_packets\" 16"},
        {"offset and count wrap in 32 bits", 0xFFFFFFFFu, 2, 0xFFFFFFFFu, 0, "reaches past"},
        {"max_packets larger than the segment", 0, 1, 1u << 20, 0, "\"max_packets\" 1048576 needs 1048576 bytes"},
        {"timestamps do not fit", 0, 1, 17, 1, "needs 153 bytes of raw data, but the shared-memory segment holds 144"},
        {"units alone fit", 0, 17, 17, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitPlugin p(1);
        p.plugin_info.has_timestamps = c.timestamps;
        DecodeRequest* r = request(seg.key, c.offset, c.count, c.max_units);
        DecodeInfo info;
        void* view = p.prepareDecode(r, &info);
        EXPECT_EQ(view, nullptr) << "nothing stays attached";
        if (c.error == nullptr) {
            EXPECT_EQ(info.error, nullptr) << info.error;
            EXPECT_EQ(info.raw_length, c.count);
        } else {
            ASSERT_NE(info.error, nullptr);
            EXPECT_NE(std::string(info.error).find(c.error), std::string::npos) << info.error;
            EXPECT_EQ(info.raw_length, 0u);
            EXPECT_EQ(info.raw_data, nullptr);
            EXPECT_EQ(info.timestamps, nullptr);
        }
        delete r;
    }
}

TEST_F(PrepareDecode, UnusableRequestsAreRefusedWithTheirReason) {
    Segment seg(1, 8);
    // A FIFO under a segment's name (planted in /dev/shm) is refused as such.
    const u32 fifo_key = 0xF0000000u | (u32(getpid()) & 0xFFFFFFF);
    char fifo[48];
    twk_shmseg_path(fifo_key, fifo, sizeof fifo);
    ASSERT_EQ(mkfifo(fifo, 0600), 0) << fifo;
    const struct Removed {
        const char* path;
        ~Removed() { unlink(path); }
    } removed{fifo};
    const std::string fifo_error = "\"shm_key\" " + std::to_string(fifo_key) +
                                   " names no shared-memory segment that can be read: " + fifo +
                                   " is a FIFO, not a regular file";
    struct Case {
        const char* name;
        u32 key;
        const char* end_cookie;
        const char* error;
    } cases[] = {
        {"no segment of that key", 0xFFFFFFF0u, nullptr, "\"shm_key\" 4294967280 names no shared-memory segment"},
        {"a FIFO under the key's name", fifo_key, nullptr, fifo_error.c_str()},
        {"cookie that is no JSON", seg.key, "{\"unterminated\":", "\"end_cookie\" is not a JSON text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitPlugin p(1);
        DecodeRequest* r = request(c.key, 0, 1, 8);
        if (c.end_cookie) r->end_cookie = gen_strdup(c.end_cookie);
        DecodeInfo info;
        EXPECT_EQ(p.prepareDecode(r, &info), nullptr);
        ASSERT_NE(info.error, nullptr);
        EXPECT_NE(std::string(info.error).find(c.error), std::string::npos) << info.error;
        EXPECT_EQ(info.start_cookie, nullptr);
        EXPECT_EQ(info.end_cookie, nullptr);
        delete r;
    }
}

// The bytes of a file (removed afterwards).
std::vector<u8> takeFile(const std::string& path) {
    std::vector<u8> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return bytes;
    u8 piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0) bytes.insert(bytes.end(), piece, piece + n);
    fclose(f);
    unlink(path.c_str());
    return bytes;
}

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u64 le64(const u8* p) { return u64(le32(p)) | u64(le32(p + 4)) << 32; }

TEST_F(PrepareDecode, RecordingAppendsTheUsedSegmentToTheTranscript) {
    Segment seg(1, 8);
    UnitPlugin p(1);
    p.plugin_info.has_timestamps = 1;
    std::string path = tempPath("");
    ASSERT_TRUE(gen_output_open(&xscript_rawdata_out, path.c_str(), "the transcript file"));
    for (int i = 0; i < 2; i++) {
        DecodeRequest* r = request(seg.key, 1, 2, 8);
        DecodeInfo info;
        p.prepareDecode(r, &info);
        EXPECT_EQ(info.error, nullptr) << info.error;
        EXPECT_EQ(info.raw_data[0], 1) << "the chunk is found in the recorded copy";
        EXPECT_EQ(info.timestamps[1], 1002u);
        delete r;
    }
    EXPECT_TRUE(gen_output_close(&xscript_rawdata_out));
    const std::vector<u8> bytes = takeFile(path);
    // The first decode's record holds the units and the whole timestamp
    // area; the second decode of the same bytes holds none of its own: its
    // one block lies in the first record.
    ASSERT_EQ(bytes.size(), (4u + 8 + 64) + (20u + 8));
    EXPECT_EQ(le32(&bytes[0]), 72u);
    EXPECT_EQ(bytes[4 + 5], 5);
    EXPECT_EQ(le64(&bytes[4 + 8 + 8 * 7]), 1007u);
    const u8* shared = &bytes[76];
    EXPECT_EQ(le32(shared), 0xFFFFFFFFu) << "a count no whole record has";
    EXPECT_EQ(le32(shared + 4), 72u) << "the length of the used area";
    EXPECT_EQ(le32(shared + 8), 65536u) << "the block size";
    EXPECT_EQ(le64(shared + 12), 0u) << "no bytes of its own";
    EXPECT_EQ(le64(shared + 20), 4u) << "its block: the first record's bytes";
}

std::vector<std::string> g_errors;
void captureErrors(u32 code, const char* format, va_list args) {
    char buffer[1024];
    gen_vsnprintf(buffer, sizeof buffer, format, args);
    if (code == GEN_MSG_ERROR) g_errors.push_back(buffer);
}

// A record's byte count is 32 bits: the raw data of a decode whose used area
// is 4 GiB or more are not recorded with their length cut. The raw-data file
// ends after the last record that fits, is written no more and the reason is
// said once; the decode itself goes on. The large segment is sparse, and
// nothing of it but the chunk is read.
TEST_F(PrepareDecode, RawDataTooLongForARecordEndTheTranscriptBeforeThem) {
    Segment small(1, 8);
    Segment large(1, 8);
    const u32 max_units = 0x1C71C71D;  // with their timestamps 0x100000005 bytes
    const u64 used = u64(max_units) * 9;
    ASSERT_GT(used, u64(UINT32_MAX));
    ASSERT_EQ(ftruncate(large.id, off_t(used)), 0);
    UnitPlugin p(1);
    p.plugin_info.has_timestamps = 1;
    const std::string path = tempPath("");
    ASSERT_TRUE(gen_output_open(&xscript_rawdata_out, path.c_str(), "the transcript file"));
    const gen_message_fn_t saved = gen_message_hook;
    gen_message_hook = captureErrors;
    g_errors.clear();
    const u32 keys[] = {small.key, large.key, small.key};
    const u32 units[] = {8, max_units, 8};
    for (int i = 0; i < 3; i++) {
        DecodeRequest* r = request(keys[i], 1, 2, units[i]);
        DecodeInfo info;
        p.prepareDecode(r, &info);
        EXPECT_EQ(info.error, nullptr) << info.error;
        EXPECT_EQ(info.raw_length, 2u) << "the decode goes on";
        EXPECT_EQ(info.raw_data[0], 1);
        delete r;
    }
    gen_message_hook = saved;
    EXPECT_FALSE(gen_output_close(&xscript_rawdata_out));
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_NE(g_errors[0].find(path + ": the raw data of this decode are 4294967301 bytes, more than a record can hold"),
              std::string::npos)
        << g_errors[0];
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    unlink(path.c_str());
    EXPECT_EQ(st.st_size, 4 + 8 + 64) << "the first record alone";
}

// A shared record of the data file (written by hand, after the format):
// length bytes of area in blocks of `block`, own bytes of its own, the
// blocks at the given offsets.
std::string shared(u32 length, u32 block, u64 own, const std::vector<u64>& offsets) {
    std::string out;
    auto put = [&](u64 v, int n) {
        for (int i = 0; i < n; i++) out += char(u8(v >> (8 * i)));
    };
    put(0xFFFFFFFFu, 4);
    put(length, 4);
    put(block, 4);
    put(own, 8);
    for (u64 at : offsets) put(at, 8);
    return out;
}

// Replays from a transcript data file holding the given bytes (removed
// from its directory at once; closing the stream ends it).
FILE* replayData(const std::string& bytes) {
    const std::string path = tempPath("");
    FILE* f = fopen(path.c_str(), "w+b");
    EXPECT_NE(f, nullptr);
    unlink(path.c_str());
    if (!f) return nullptr;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fflush(f);
    rewind(f);
    trace_replay_active = true;
    xscript_rawdata_file = fileno(f);
    return f;
}

TEST_F(PrepareDecode, ReplayReadsEachRecordIntoTheReplayBuffer) {
    FILE* f = replayData(std::string("\6\0\0\0abcdef\3\0\0\0xyz", 17));
    ASSERT_NE(f, nullptr);

    UnitPlugin p(1);
    DecodeRequest* r = request(0, 2, 3, 6);
    DecodeInfo info;
    EXPECT_EQ(p.prepareDecode(r, &info), nullptr);
    EXPECT_EQ(std::string((const char*)info.raw_data, info.raw_length), "cde");
    delete r;

    // The second record holds fewer units than the request names: refused,
    // nothing behind the record is read.
    r = request(0, 1, 2, 6);
    EXPECT_EQ(p.prepareDecode(r, &info), nullptr);
    ASSERT_NE(info.error, nullptr);
    EXPECT_NE(std::string(info.error).find("the transcript record holds 3"), std::string::npos) << info.error;
    EXPECT_EQ(info.raw_length, 0u);
    delete r;
    fclose(f);
}

// A trace server may make a raw-data segment larger than the default; the
// transcript records it whole, and its replay reads it whole, up to a record
// of 4 GiB - 1 bytes (its count the mark of a shared record, which a
// recording has written since: one recorded before replays as it did).
// Sparse files, of which only the chunk is read.
TEST_F(PrepareDecode, ReplayTakesWholeRecordsOfAnySize) {
    for (const u32 count : {3 * TS_TRANSFER_BUF_SIZE / 2, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        const u8 head[4] = {u8(count), u8(count >> 8), u8(count >> 16), u8(count >> 24)};
        FILE* f = replayData(std::string(reinterpret_cast<const char*>(head), 4));
        ASSERT_NE(f, nullptr);
        const int fd = fileno(f);
        if (ftruncate(fd, off_t(4) + count) != 0) {
            fclose(f);
            GTEST_SKIP() << "no room for a sparse file of " << count << " bytes here";
        }
        ASSERT_EQ(pwrite(fd, "end", 3, off_t(4) + count - 3), 3);
        ASSERT_EQ(pwrite(fd, "\2\0\0\0yz", 6, off_t(4) + count), 6);
        UnitPlugin p(1);
        DecodeRequest* r = request(0, count - 3, 3, count);
        DecodeInfo info;
        p.prepareDecode(r, &info);
        EXPECT_EQ(info.error, nullptr) << info.error;
        EXPECT_EQ(std::string((const char*)info.raw_data, info.raw_length), "end");
        delete r;
        r = request(0, 0, 2, 2);
        p.prepareDecode(r, &info);
        EXPECT_EQ(std::string((const char*)info.raw_data, info.raw_length), "yz") << "the next record follows";
        delete r;
        fclose(f);
    }
}

// A trace server that decodes the same segment again (continuing a decode,
// or after adding to the segment) has each block of it recorded once: a
// decode's record holds only the blocks that differ from the record before
// it, and its replay reads every chunk as the session did. A decode of
// another length records as before; a refused one between (its record holds
// its text) parts nothing. The blocks of the segment hold the same bytes
// (i & 0xFF): each is recorded in a place of its own all the same, as the
// replay's reader asks.
TEST_F(PrepareDecode, ARepeatedSegmentIsRecordedOnceAndReplaysAsTheSessionRead) {
    const u32 units = 200 << 10;  // four blocks, the last one short
    Segment seg(1, units);
    Segment other(1, 16);
    const std::string path = tempPath("");
    ASSERT_TRUE(gen_output_open(&xscript_rawdata_out, path.c_str(), "the transcript file"));
    struct Step {
        const char* what;
        u32 key, offset, count, max_units;
        u32 change_at;  // a byte of the segment changed before the decode (0: none)
        u64 record;     // bytes the decode's record takes (0: a refused record, its head and text)
    };
    const u64 whole = 4 + units;
    const u64 shared = 20 + 8 * 4;
    const std::vector<Step> steps = {
        {"the first decode", seg.key, 0, units / 4, units, 0, whole},
        {"its continuation", seg.key, units / 4, units / 4, units, 0, shared},
        {"a refused decode between", seg.key, units, 1, units, 0, 0},
        {"after the second block changed", seg.key, units / 2, units / 4, units, (64 << 10) + 5, shared + (64 << 10)},
        {"after the short last block changed", seg.key, 3 * units / 4, units / 4, units, units - 1,
         shared + (200 - 192) * 1024},
        {"another segment", other.key, 0, 16, 16, 0, 4 + 16},
        {"the first again, after another", seg.key, 0, 16, units, 0, whole},
    };
    std::vector<std::string> read_live;
    UnitPlugin p(1);
    u64 size = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.change_at != 0) seg.base[step.change_at] ^= 0xFF;
        DecodeRequest* r = request(step.key, step.offset, step.count, step.max_units);
        DecodeInfo info;
        p.prepareDecode(r, &info);
        read_live.push_back(info.error ? "" : std::string((const char*)info.raw_data, info.raw_length));
        delete r;
        EXPECT_EQ(step.record == 0, info.error != nullptr);
        EXPECT_EQ(xscript_rawdata_out.written - size, step.record != 0 ? step.record : 20 + strlen(info.error));
        size = xscript_rawdata_out.written;
    }
    ASSERT_TRUE(gen_output_close(&xscript_rawdata_out));
    const std::vector<u8> bytes = takeFile(path);

    FILE* f = replayData(std::string(bytes.begin(), bytes.end()));
    ASSERT_NE(f, nullptr);
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(steps[i].what);
        DecodeRequest* r = request(0, steps[i].offset, steps[i].count, steps[i].max_units);
        DecodeInfo info;
        p.prepareDecode(r, &info);
        EXPECT_EQ(info.error == nullptr ? std::string((const char*)info.raw_data, info.raw_length) : "",
                  read_live[i]);
        delete r;
    }
    EXPECT_EQ(trace_replay_stopped, "");
    fclose(f);
}

// Each block of a shared record lies apart from its others: a record whose
// blocks repeat or overlap is refused, naming the blocks, and the decode
// reads nothing (the recording never writes one, see above: its blocks of
// equal bytes are recorded apart all the same). Blocks apart are read in
// the record's order wherever they lie, the short last one too, even right
// before another. A whole record of 8 KiB ("A" then "B" 4096 times) comes
// first; the shared record at byte 8196 holds 4 KiB blocks.
TEST_F(PrepareDecode, ASharedRecordWhoseBlocksRepeatOrOverlapIsRefused) {
    struct Case {
        const char* what;
        u32 length;
        std::string own_bytes;
        std::vector<i64> at;  // where each block lies; negative: -1 - its place among the record's own bytes
        std::string read;     // the whole area as the decode reads it; empty: refused
        std::string reason;   // behind "the record of decode N at byte 8196 is damaged: "
    };
    const std::string a(4096, 'A'), b(4096, 'B'), c(4096, 'C'), d(100, 'D'), e(4096, 'E');
    const std::vector<Case> cases = {
        {"apart: one block before it, one of its own", 8192, c, {4100, -1}, b + c, ""},
        {"apart: the blocks before it in another order", 8192, "", {4100, 4}, b + a, ""},
        {"apart: the short last block right before another", 4196, d + e, {-1 - 100, -1}, e + d, ""},
        {"repeated: two blocks at one place", 8192, "", {4, 4}, "", "blocks 0 and 1 both lie at byte 4"},
        {"repeated: the first and the last", 12288, c, {4, -1, 4}, "", "blocks 0 and 2 both lie at byte 4"},
        {"overlapping: half a block in", 8192, "", {4, 2052}, "",
         "block 1 at byte 2052 overlaps block 0 (bytes 4 to 4099)"},
        {"overlapping: among its own bytes", 8192, c + c.substr(1), {-1 - 4095, -1}, "",
         "block 0 at byte 12327 overlaps block 1 (bytes 8232 to 12327)"},
        {"overlapping: over the short last block", 4196, std::string(4146, 'F'), {-1 - 50, -1}, "",
         "block 0 at byte 8282 overlaps block 1 (bytes 8232 to 8331)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const u64 own = 8196 + 20 + 8 * k.at.size();
        std::vector<u64> offsets;
        for (i64 at : k.at) offsets.push_back(at >= 0 ? u64(at) : own + u64(-1 - at));
        const std::string data =
            std::string("\0\x20\0\0", 4) + a + b + shared(k.length, 4096, k.own_bytes.size(), offsets) + k.own_bytes;
        trace_replay_stopped.clear();
        FILE* f = replayData(data);
        ASSERT_NE(f, nullptr);
        UnitPlugin p(1);
        DecodeInfo info;
        DecodeRequest* r = request(0, 0, 1, 8192);
        p.prepareDecode(r, &info);
        ASSERT_EQ(info.error, nullptr) << info.error;
        delete r;
        r = request(0, 0, k.length, k.length);
        p.prepareDecode(r, &info);
        delete r;
        if (k.reason.empty()) {
            ASSERT_EQ(info.error, nullptr) << info.error;
            EXPECT_TRUE(std::string((const char*)info.raw_data, info.raw_length) == k.read);
            EXPECT_EQ(trace_replay_stopped, "");
        } else {
            ASSERT_NE(info.error, nullptr);
            const std::string said = "at byte 8196 is damaged: " + k.reason;
            EXPECT_NE(std::string(info.error).find(said), std::string::npos) << info.error;
            EXPECT_NE(trace_replay_stopped.find(said), std::string::npos) << trace_replay_stopped;
            EXPECT_EQ(info.raw_data, nullptr);
        }
        fclose(f);
    }
}

TEST_F(PrepareDecode, ADamagedTranscriptStopsTheReplayWithItsReason) {
    // The records that follow cannot be found: the decode is refused and the
    // replay stops, with the reason naming the record and the problem.
    struct Case {
        std::string bytes;
        const char* reason;
        bool after_one = false;  // a good record comes first
    };
    const Case cases[] = {
        {std::string("\0\0\x30\0", 4), "at byte 0 is cut short: 0 of its 3145728 bytes are there"},
        {std::string("\x08\0\0\0abc", 7), "at byte 0 is cut short: 3 of its 8 bytes are there"},
        {std::string("\x08\0", 2), "raw trace data is missing (the file ends at byte 2)"},
        {std::string("\x02\0\0\0ab\x08\0\0\0abc", 13), "at byte 6 is cut short: 3 of its 8 bytes are there", true},
        // Shared records (see the recording test): the mark, the area's
        // length, the block size, the bytes of its own, the block offsets.
        {shared(1, 65536, 0, {12345}),
         "at byte 0 is damaged: block 0 lies at byte 12345, neither in a record before it nor among its own bytes"},
        {shared(1, 65536, 0, {0}), "block 0 lies at byte 0, neither in a record before it nor among its own bytes"},
        {shared(1, 65536, 1, {28}) + "a" + shared(2, 65536, 0, {28}),
         "at byte 29 is damaged: block 0 lies at byte 28, neither", true},
        {shared(1, 3000, 0, {4}), "its block size 3000 is no power of two from 4096 to 1073741824"},
        {shared(1, 0, 0, {4}), "its block size 0 is no power of two from 4096 to 1073741824"},
        {shared(1, 1u << 31, 0, {4}), "its block size 2147483648 is no power of two from 4096 to 1073741824"},
        {shared(5, 65536, 6, {28}) + "abcde", "claims more bytes of its own (6) than its 5 bytes"},
        {shared(1, 65536, 1, {28}), "it is cut short, or claims more bytes of its own (1)"},
        {shared(1, 65536, 0, {}), "at byte 0 is damaged: it is cut short"},
        {std::string("\xFF\xFF\xFF\xFF\0\0", 6), "at byte 0 is damaged: its head is cut short"},
        // Refused records: a shared record's head with no area and block
        // size 0, then the text.
        {shared(0, 0, 5000, {}) + std::string(5000, 'x'),
         "at byte 0 is damaged: it says that the session refused the decode, but its text of 5000 bytes is not "
         "from 1 to 4096 bytes long"},
        {shared(0, 0, 0, {}), "but its text of 0 bytes is not from 1"},
        {shared(0, 0, 10, {}) + "abc", "it says that the session refused the decode, but its text is cut short"},
        {shared(0, 0, 3, {}) + std::string("a\0b", 3), "but its text holds the control character 0"},
        {shared(0, 0, 5, {}) + "a\x1b[2J", "but its text holds the control character 27"},
        {std::string("\1\0\0\0a", 5) + shared(0, 0, 4, {}) + "ab", "at byte 5 is damaged: it says", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        trace_replay_stopped.clear();
        FILE* f = replayData(c.bytes);
        ASSERT_NE(f, nullptr);
        UnitPlugin p(1);
        DecodeInfo info;
        DecodeRequest* r = request(0, 0, 1, 1);
        if (c.after_one) {
            // A whole record first, replayed as usual.
            p.prepareDecode(r, &info);
            ASSERT_EQ(info.error, nullptr) << info.error;
            EXPECT_EQ(trace_replay_stopped, "");
        }
        p.prepareDecode(r, &info);
        ASSERT_NE(info.error, nullptr);
        EXPECT_NE(std::string(info.error).find(c.reason), std::string::npos) << info.error;
        EXPECT_NE(trace_replay_stopped.find(c.reason), std::string::npos) << trace_replay_stopped;
        EXPECT_EQ(info.raw_data, nullptr);
        // Once stopped, no decode reads the data file again.
        const off_t at = lseek(fileno(f), 0, SEEK_CUR);
        p.prepareDecode(r, &info);
        EXPECT_NE(info.error, nullptr);
        EXPECT_EQ(lseek(fileno(f), 0, SEEK_CUR), at);
        delete r;
        fclose(f);
    }
}

// The descriptors this process has open.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// A decode refused before its raw data could be read takes a record of its
// own, holding the text it was refused with (checked here byte by byte,
// after the format: the shared record's mark, no area, block size 0, the
// text's length, the text), between two decodes of one segment without
// parting them: the second one still shares the first one's block. Its
// replay refuses it with that text, whatever the request, and reads on
// from the next record. Every reason the preparation refuses a request
// for before it has the raw data, each planted under a key of its own.
TEST_F(PrepareDecode, ARefusedDecodeIsRecordedWithItsTextAndRefusedSoByItsReplay) {
    Segment seg(1, 64);  // large enough for a shared record
    const u32 base = 0xE0000000u | ((u32(getpid()) & 0xFFFFF) << 4);
    host_test::ShmPlants plants;
    auto pathOf = [](u32 key) {
        char path[48];
        twk_shmseg_path(key, path, sizeof path);
        return std::string(path);
    };
    const u32 fifo = plants.plant(base | 1, S_IFIFO);
    const u32 directory = plants.plant(base | 2, S_IFDIR);
    const u32 empty = plants.plant(base | 3, S_IFREG);
    struct Case {
        std::string what;
        u32 key, offset, count, max_units;
        std::string text;  // the refusal
    };
    const std::string names = " names no shared-memory segment that can be read: ";
    std::vector<Case> cases = {
        {"no segment of the key", base | 0, 0, 0, 0,
         "\"shm_key\" " + std::to_string(base | 0) + names + "No such file or directory"},
        {"a FIFO under the key's name", fifo, 0, 1, 64,
         "\"shm_key\" " + std::to_string(fifo) + names + pathOf(fifo) + " is a FIFO, not a regular file"},
        {"a directory under the key's name", directory, 0, 1, 64,
         "\"shm_key\" " + std::to_string(directory) + names + pathOf(directory) +
             " is a directory, not a regular file"},
        {"an empty segment", empty, 0, 0, 0, "\"shm_key\" " + std::to_string(empty) + names + "Invalid argument"},
        {"a chunk past max_packets", seg.key, 60, 7, 64,
         "the chunk (\"packet_offset\" 60, \"num_packets\" 7) reaches past \"max_packets\" 64"},
        {"max_packets past the segment's bytes", seg.key, 0, 1, 1u << 20,
         "\"max_packets\" 1048576 needs 1048576 bytes of raw data, but the shared-memory segment holds " +
             std::to_string(twk_shmseg_view_size(seg.base))},
    };
    if (geteuid() == 0) {
        const u32 foreign = plants.plant(base | 4, S_IFREG, {'t', 'r', 'a', 'c', 'e'}, 65534);
        const char* why = nullptr;
        EXPECT_EQ(twk_shmseg_open(foreign, &why), -1);
        cases.push_back({"another user's segment", foreign, 0, 1, 5,
                         "\"shm_key\" " + std::to_string(foreign) + names + pathOf(foreign) + " " + (why ? why : "")});
    }
    const int descriptors = openDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tempPath("");
        ASSERT_TRUE(gen_output_open(&xscript_rawdata_out, path.c_str(), "the transcript file"));
        UnitPlugin p(1);
        const u32 keys[] = {seg.key, c.key, seg.key};
        const u32 offsets[] = {2, c.offset, 3};
        const u32 counts[] = {4, c.count, 5};
        const u32 maxima[] = {64, c.max_units, 64};
        for (int i = 0; i < 3; i++) {
            DecodeRequest* r = request(keys[i], offsets[i], counts[i], maxima[i]);
            DecodeInfo info;
            p.prepareDecode(r, &info);
            EXPECT_EQ(info.error ? std::string(info.error) : "", i == 1 ? c.text : "");
            delete r;
        }
        ASSERT_TRUE(gen_output_close(&xscript_rawdata_out));
        const std::vector<u8> bytes = takeFile(path);
        ASSERT_EQ(bytes.size(), (4 + 64) + (20 + c.text.size()) + (20 + 8));
        const u8* refused = &bytes[4 + 64];
        EXPECT_EQ(le32(refused), 0xFFFFFFFFu);
        EXPECT_EQ(le32(refused + 4), 0u) << "no area";
        EXPECT_EQ(le32(refused + 8), 0u) << "no block size: refused";
        EXPECT_EQ(le64(refused + 12), c.text.size());
        EXPECT_EQ(std::string(refused + 20, refused + 20 + c.text.size()), c.text);
        const u8* next = refused + 20 + c.text.size();
        EXPECT_EQ(le32(next + 4), 64u) << "the third decode shares the first one's area";
        EXPECT_EQ(le64(next + 20), 4u) << "its block lies in the first record";

        // Replayed with other requests in the refused one's place: the
        // record decides.
        FILE* f = replayData(std::string(bytes.begin(), bytes.end()));
        ASSERT_NE(f, nullptr);
        for (const bool other : {false, true}) {
            ASSERT_EQ(lseek(fileno(f), 0, SEEK_SET), 0);
            for (int i = 0; i < 3; i++) {
                DecodeRequest* r = other && i == 1 ? request(seg.key, 0, 16, 64)
                                                   : request(keys[i], offsets[i], counts[i], maxima[i]);
                DecodeInfo info;
                p.prepareDecode(r, &info);
                EXPECT_EQ(info.error ? std::string(info.error) : "", i == 1 ? c.text : "");
                if (i == 2 && info.error == nullptr) {
                    EXPECT_EQ(std::string((const char*)info.raw_data, info.raw_length), "\3\4\5\6\7");
                }
                delete r;
            }
            EXPECT_EQ(trace_replay_stopped, "");
            EXPECT_EQ(lseek(fileno(f), 0, SEEK_CUR), off_t(bytes.size())) << "read to its end";
        }
        fclose(f);
        trace_replay_active = false;
        xscript_rawdata_file = 0;
    }
    // A segment opened but not mapped (the empty one) is let go again.
    EXPECT_EQ(openDescriptors(), descriptors);
}

// A transcript recorded before refused records were holds an empty record
// for a refused decode: it replays as it did, as a decode of no raw data
// (refused when the request needs some).
TEST_F(PrepareDecode, TheEmptyRecordOfAnOlderTranscriptReplaysAsBefore) {
    FILE* f = replayData(std::string("\0\0\0\0\0\0\0\0", 8));
    ASSERT_NE(f, nullptr);
    UnitPlugin p(1);
    DecodeInfo info;
    DecodeRequest* r = request(0x7FFFFFF3u, 0, 0, 0);
    p.prepareDecode(r, &info);
    EXPECT_EQ(info.error, nullptr) << info.error;
    EXPECT_EQ(info.raw_length, 0u);
    delete r;
    r = request(0x7FFFFFF3u, 0, 0, 128);
    p.prepareDecode(r, &info);
    EXPECT_EQ(info.error ? std::string(info.error) : "",
              "\"max_packets\" 128 needs 128 bytes of raw data, but the transcript record holds 0");
    delete r;
    EXPECT_EQ(trace_replay_stopped, "");
    fclose(f);
}
