// System Trace / IET stream output: the ASYNC search (21 F nibbles, low or
// high nibble), packet lengths of the whole opcode table checked through the
// data-payload output, the nibble-exact framed re-emission, running
// timestamps, loss and recovery of synchronisation, raw framing, draining,
// failed opens, and the configuration of streams and writers from the items.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "coresight/arm_config_items.h"
#include "coresight/frame_source.h"
#include "coresight/stm_support.h"
#include "coresight/stream_extractor.h"
#include "coresight/test_stm_support.h"
#include "host/decode/decode_records.h"
#include "host/test_temp_dir.h"
#include "host/model/config_items.h"


using namespace stmtest;

namespace {

using Nibbles = std::vector<u8>;

// Index of the first difference (or the shorter size), for readable failures.
size_t firstDiff(const std::vector<u8>& a, const std::vector<u8>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return i;
}

std::vector<u8> pack(const Nibbles& n) {  // low nibble first; an odd tail gets a 0 nibble
    std::vector<u8> out;
    for (size_t i = 0; i < n.size(); i += 2) out.push_back(u8(n[i] | ((i + 1 < n.size() ? n[i + 1] : 0) << 4)));
    return out;
}

// Bytes as output form 1 writes them: first nibble high.
std::vector<u8> packHighFirst(const Nibbles& n) {
    std::vector<u8> out;
    for (size_t i = 0; i < n.size(); i += 2) out.push_back(u8((n[i] << 4) | (i + 1 < n.size() ? n[i + 1] : 0)));
    return out;
}

Nibbles cat(std::initializer_list<Nibbles> parts) {
    Nibbles out;
    for (const Nibbles& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Nibbles fs(size_t n) { return Nibbles(n, 0xF); }

// Ready-made formatter frames (made by the output writer, whose framing is
// tested on its own).
class FrameSource : public Abstract_CoreSight_Frame_Source {
public:
    std::vector<u8> data;
    size_t next = 0;

    FrameSource(u8 id, const std::vector<u8>& bytes, const std::string& scratch) {
        STMFileWriter w(scratch.c_str());
        w.open();
        for (u8 b : bytes) w.writeFrame(&b, 1, id);
        w.flush();
        w.markReady();
        data = readFile(scratch);
    }
    void GetNextCoresightFrame(const u8** out, u64** ts, u32* position) override {
        *ts = nullptr;
        if (next + 16 > data.size()) {
            *out = nullptr;
            current_frame = nullptr;
            return;
        }
        *position = u32(next);
        current_frame = &data[next];
        *out = current_frame;
        next += 16;
    }
};

constexpr u8 ID = 0x22;

class StmTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("stm.bin");
    CoreSight_Stream_Extractor extractor;
    TracePluginSTMSupport support{&extractor};

    void SetUp() override {
        gen_switch_table_init();
        support.stream_count = 1;
        support.stream_ids[0] = ID;
        support.streams[0].trace_id = ID;
        support.writer = new STMFileWriter(path.c_str());
        support.writer->clearReady();
    }

    // Feeds the bytes as the decoder does: one byte per run, committed.
    void feed(const std::vector<u8>& bytes) {
        FrameSource src(ID, bytes, dir.file("input.bin"));
        char* err = nullptr;
        const u8 ids[1] = {ID};
        ASSERT_TRUE(extractor.setup(&src, ids, 1, false, nullptr, nullptr, &err));
        STMStream* s = support.findStream(ID);
        ASSERT_NE(s, nullptr);
        for (int guard = 0; guard < 100000 && !extractor.stream_done(ID); guard++) {
            support.run(s);
            extractor.commit(ID, false);
        }
        extractor.reset(false);
    }
    // End of trace as the decoder does it.
    void finish() {
        if (support.writer == nullptr) return;
        for (u32 i = 0; i < support.stream_count; i++) support.streams[i].drain();
        support.writer->flush();
        support.writer->markReady();
    }
    std::vector<u8> framedOutput() {
        std::vector<u8> out;
        for (auto& [id, b] : deframe(readFile(path)))
            if (id == ID) out.push_back(b);
        return out;
    }
    STMStream& stream() { return support.streams[0]; }
};

// Every opcode of the table with distinct payloads; data nibbles are 0x1..0x9
// counting, control nibbles are 0x0/0xA..; the expected data payload is
// collected beside.
struct Packets {
    Nibbles all;
    Nibbles data;
    u8 next_data = 1;
    void op(Nibbles o) { all.insert(all.end(), o.begin(), o.end()); }
    void ctl(size_t n, u8 v = 0xA) { all.insert(all.end(), n, v); }
    void d(size_t n) {
        for (size_t i = 0; i < n; i++) {
            all.push_back(next_data);
            data.push_back(next_data);
            next_data = u8(next_data % 9 + 1);
        }
    }
    void ts(u8 size) {  // size nibble then its value nibbles (0xC)
        all.push_back(size);
        const size_t n = size == 13 ? 14 : size == 14 ? 16 : size;
        all.insert(all.end(), n, 0xC);
    }
};

Packets opcodeTable() {
    Packets p;
    const size_t dsz[4] = {2, 4, 8, 16};
    p.op({0x0});
    for (u8 o = 1; o <= 3; o++) { p.op({o}); p.ctl(2); }
    for (u8 o = 4; o <= 7; o++) { p.op({o}); p.d(dsz[o - 4]); }
    for (u8 o = 8; o <= 11; o++) { p.op({o}); p.d(dsz[o - 8]); p.ts(2); }
    p.op({0xC}); p.d(1);
    p.op({0xD}); p.d(1); p.ts(13);
    p.op({0xE}); p.ts(14);
    p.op({0xF, 0x1}); p.ctl(4);
    p.op({0xF, 0x3}); p.ctl(4);
    p.op({0xF, 0x2}); p.ctl(2);
    for (u8 o = 4; o <= 7; o++) { p.op({0xF, o}); p.d(dsz[o - 4]); p.ts(3); }
    for (u8 o = 8; o <= 11; o++) { p.op({0xF, o}); p.d(dsz[o - 8]); }
    p.op({0xF, 0xC}); p.d(1); p.ts(1);
    p.op({0xF, 0xD}); p.d(1);
    p.op({0xF, 0xE});
    p.op({0xF, 0xF}); p.ctl(20, 0xB);  // ASYNC payload is not checked
    p.op({0xF, 0x0, 0x0}); p.ctl(1);
    p.op({0xF, 0x0, 0x1}); p.ts(0);
    p.op({0xF, 0x0, 0x2, 0x3}); p.ctl(4);          // USER: count 3 -> 4 nibbles
    p.op({0xF, 0x0, 0x3, 0x0}); p.ctl(1); p.ts(4); // USER_TS: count 0 -> 1 nibble
    p.op({0xF, 0x0, 0x4}); p.ctl(2); p.op({13}); p.ctl(14);  // TIME, sized field of 14
    p.op({0xF, 0x0, 0x5}); p.ctl(2); p.op({14}); p.ctl(16); p.ts(2);
    p.op({0xF, 0x0, 0x6}); p.ctl(2);
    p.op({0xF, 0x0, 0x7}); p.ctl(2); p.ts(2);
    p.op({0xF, 0x0, 0x8}); p.ctl(8);
    p.op({0xF, 0x0, 0x9}); p.ctl(8); p.ts(2);
    p.op({0xF, 0x0, 0xA}); p.ctl(2);
    p.op({0xF, 0x0, 0xB}); p.ctl(2); p.ts(2);
    p.op({0xF, 0x0, 0xF, 0x0}); p.ctl(10);
    p.op({0xF, 0x0, 0xF, 0x1}); p.ctl(10); p.ts(2);
    p.op({0xF, 0x0, 0xF, 0x2}); p.ctl(3); p.op({5}); p.ctl(5);
    p.op({0xF, 0x0, 0xF, 0x3});
    p.op({0x4}); p.d(2);  // a last data packet proves the parse stayed in step
    return p;
}

// Output form 1 writes exactly the data payloads: any wrong packet length
// in the table shifts control nibbles into the output or data out of it.
TEST_F(StmTest, DataPayloadsOfEveryOpcode) {
    Packets p = opcodeTable();
    stream().init(1);
    feed(pack(cat({{0x3, 0x5}, fs(21), {0x0}, p.all})));
    finish();
    const std::vector<u8> want = packHighFirst(p.data);
    EXPECT_EQ(readFile(path), want) << "first difference at " << firstDiff(readFile(path), want) << " of "
                                    << readFile(path).size() << "/" << want.size();
    EXPECT_TRUE(stream().synchronised);
}

// Output form 0 re-emits every nibble from a fresh ASYNC on, framed under the
// stream's ID, with the timestamp switch on and off; sync completing on the
// low or the high nibble of a byte.
TEST_F(StmTest, FramedOutputRepeatsThePacketsFromAFreshAsync) {
    Packets p = opcodeTable();
    for (int adjust = 0; adjust < 2; adjust++) {
        for (int high = 0; high < 2; high++) {
            SCOPED_TRACE(testing::Message() << "adjust " << adjust << " high " << high);
            gen_switch_values[XSW_WDSTMTimestampAdjust] = u8(adjust);
            stream().init(0);
            support.writer->clearReady();
            // 25 F nibbles and the 0: the 0 is a high nibble without a lead nibble.
            const Nibbles lead = high ? Nibbles{} : Nibbles{0x7};
            feed(pack(cat({lead, fs(25), {0x0}, p.all})));
            finish();
            const Nibbles start = high ? cat({fs(21), {0x0}}) : cat({{0x0}, fs(21), {0x0}});
            const std::vector<u8> want = pack(cat({start, p.all}));
            EXPECT_EQ(framedOutput(), want) << "first difference at " << firstDiff(framedOutput(), want) << " of "
                                            << framedOutput().size() << "/" << want.size();
        }
    }
}

TEST_F(StmTest, EdgeOfTheAsyncSearch) {
    stream().init(0);
    // 21 bytes 0xFF then 0x00: sync on the low nibble of 0x00.
    std::vector<u8> in(21, 0xFF);
    in.push_back(0x00);
    feed(in);
    EXPECT_TRUE(stream().synchronised);
    finish();
    std::vector<u8> want{0xF0};
    want.insert(want.end(), 10, 0xFF);
    want.push_back(0x00);
    EXPECT_EQ(framedOutput(), want);

    // Twenty F nibbles before the 0 are not enough.
    support.writer->clearReady();
    unlink(path.c_str());
    stream().init(0);
    feed(pack(cat({fs(20), {0x0}, {0x4, 0x1, 0x2}})));
    EXPECT_FALSE(stream().synchronised);
    finish();
    EXPECT_TRUE(framedOutput().empty());
}

TEST_F(StmTest, TimestampFieldsUpdateTheRunningTimestamp) {
    stream().init(1);
    // FLAG_TS with 3 nibbles 0x777, then FLAG_TS with 2 nibbles A, B -> 0x7AB;
    // then a 16-nibble field replaces everything.
    feed(pack(cat({fs(21), {0x0}, {0xE, 3, 7, 7, 7}, {0xE, 2, 0xA, 0xB}})));
    finish();
    EXPECT_EQ(stream().running_ts, 0x7ABu);
    support.writer->clearReady();
    stream().init(1);
    Nibbles ts16{0xE, 14};
    for (u8 i = 1; i <= 16; i++) ts16.push_back(u8(i & 0xF));
    feed(pack(cat({fs(21), {0x0}, ts16})));
    finish();
    EXPECT_EQ(stream().running_ts, 0x123456789ABCDEF0ull);
}

// F0C loses synchronisation: data until the next ASYNC is dropped; a size
// code 15 does the same. Each ASYNC here follows the loss within a few bytes,
// so it is still in the ring when the loss is found: it must be found there.
TEST_F(StmTest, LostSynchronisationDropsDataUntilTheNextAsync) {
    stream().init(1);
    const Nibbles async = cat({fs(21), {0x0}});
    feed(pack(cat({async, {0x4, 0x1, 0x2}, {0xF, 0x0, 0xC}, {0x4, 0x3, 0x3}, async, {0x4, 0x5, 0x6},
                   {0xE, 15}, {0x4, 0x7, 0x7}, async, {0x4, 0x8, 0x9}})));
    finish();
    EXPECT_EQ(readFile(path), (std::vector<u8>{0x12, 0x56, 0x89}));
}

TEST_F(StmTest, DrainCompletesAnOddNibbleAndACutTimestampOutputsNothing) {
    stream().init(1);
    feed(pack(cat({fs(21), {0x0}, {0xC, 0x9}})));  // D4: one data nibble
    finish();
    EXPECT_EQ(readFile(path), (std::vector<u8>{0x90}));
    EXPECT_TRUE(exists(path + ".ready"));

    gen_switch_values[XSW_WDSTMTimestampAdjust] = 1;
    support.writer->clearReady();
    stream().init(0);
    feed(pack(cat({fs(21), {0x0}, {0xE, 4, 1, 2}})));  // FLAG_TS cut off after 2 of 4 nibbles
    finish();
    // ASYNC (sync on a high nibble) and the FLAG_TS opcode; the field is
    // dropped; the odd nibble is completed with 0.
    EXPECT_EQ(framedOutput(), pack(cat({fs(21), {0x0}, {0xE}})));
}

TEST_F(StmTest, RawModeFramesTheBytesUnchanged) {
    support.output_mode = 1;
    const std::vector<u8> in{0x00, 0x13, 0xFF, 0x42, 0x01};
    feed(in);
    finish();
    EXPECT_EQ(framedOutput(), in);
}

TEST_F(StmTest, FailedOpenDestroysTheWriterAndDropsBytes) {
    delete support.writer;
    support.writer = new STMFileWriter((dir.path + "/missing/x.bin").c_str());
    support.output_mode = 1;
    feed({0x01, 0x02});
    EXPECT_EQ(support.writer, nullptr);
    finish();
}

// The file carries the trace bytes of the segments it was decoded from: it
// is its owner's alone while it is written and then no more readable than
// each of them (it once ended with the umask's bits whatever they allowed).
// A decode of a narrower segment narrows a file already open.
TEST_F(StmTest, TheFileIsNoMoreReadableThanTheSegmentsItsBytesCameFrom) {
    struct Case {
        const char* what;
        std::vector<u32> segments;  // the mode of each decode's segment
        mode_t end;
    } cases[] = {
        {"a segment open to all (the control)", {0644}, 0644},
        {"a private segment", {0600}, 0600},
        {"a segment for its group", {0640}, 0640},
        {"a private segment in the second decode", {0644, 0600}, 0600},
    };
    const host_test::ScopedUmask mask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support.output_mode = 1;
        support.writer->clearReady();
        unlink(path.c_str());  // a file replaced would hand on its bits
        for (u32 mode : c.segments) {
            DecodeInfo info;
            info.raw_source_known = true;
            info.raw_source_mode = mode;
            info.raw_source_gid = u32(getegid());
            support.decodeStarts(&info);
            feed({0x01, 0x02});
            support.decodeStarts(nullptr);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "while it is written";
        }
        finish();
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.end);
        EXPECT_EQ(framedOutput().size(), 2 * c.segments.size());
    }
}

TEST(StmSecondaryPath, InsertsBeforeTheExtensionOrAtTheEnd) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"trace.bin", "trace_2.bin"}, {"out.bin", "out_2.bin"}, {"abc", "abc_2"}, {"abcd", "abcd_2"},
                 {"", "_2"}, {"/d/x.stm", "/d/x_2.stm"}, {"/tmp/iet", "/tmp/iet_2"},
                 {"/tmp/iet.trace.data", "/tmp/iet.trace_2.data"}, {"/d.v1/iet", "/d.v1/iet_2"},
                 {"/tmp/.iet", "/tmp/.iet_2"}, {"C:\\out.d\\iet", "C:\\out.d\\iet_2"}, {"x.", "x_2."}};
    for (const auto& c : cases) {
        char* p = stm_secondary_path(c.in);
        EXPECT_STREQ(p, c.out) << c.in;
        gen_free(p);
    }
}

class StmConfigTest : public ::testing::Test {
protected:
    CoreSight_Stream_Extractor extractor;
    TracePluginSTMSupport support{&extractor};
    TraceConfigItems items;
    u8 shingle = 1;

    static void forceFull(u8 v) {
        GSwitch_RegisterAll();
        GSwitch* sw = GSwitch_FindByName("ForceFullSTMOutput");
        ASSERT_NE(sw, nullptr);
        GSwitch_Set(sw, v);
    }
    void SetUp() override { forceFull(0); }
    void TearDown() override { forceFull(0); }
    void core(i32 c, u64 arch, bool in_session = true) {
        items.addCoreBool(TCN_ENABLE_TRACE, in_session, c);
        items.addCoreBool(TCN_LANYARD_TRACE_SESSION, in_session, c);
        items.addCoreNum(TCN_TRACE_ARCHITECTURE, arch, c);
    }
    void iet(u64 first, u64 last, const char* file = "iet.bin") {
        items.setBool(TCN_IET_OUTPUT_ENABLED, true);
        items.setNum(TCN_MULTICORE_FIRST_CORE, first);
        items.setNum(TCN_MULTICORE_LAST_CORE, last);
        items.setString(TCN_IET_OUTPUT_FILE, file);
        items.setNum(TCN_IET_CORESIGHT_ID, 0x30);
    }
    void configure(i32 c, bool variant = false) {
        support.stream_count = 0;
        support.configure(items, c, variant, shingle);
    }
};

TEST_F(StmConfigTest, IetPrimaryAndSecondaryCores) {
    iet(0, 40);
    core(0, 44, false);  // not in the session
    core(1, 48);         // wrong architecture
    core(2, 44);         // primary
    core(33, 44);        // secondary
    const struct {
        i32 core;
        bool variant;
        const char* path;  // null: no output
    } cases[] = {{2, false, "iet.bin"}, {33, false, "iet_2.bin"}, {1, false, nullptr}, {3, false, nullptr},
                 {1, true, "iet.bin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.core);
        support.destroyWriter();
        shingle = 1;
        configure(c.core, c.variant);
        if (c.path == nullptr) {
            EXPECT_EQ(support.writer, nullptr);
            EXPECT_EQ(support.stream_count, 0);
            EXPECT_EQ(shingle, 1);
            continue;
        }
        ASSERT_NE(support.writer, nullptr);
        EXPECT_STREQ(support.writer->getPath(), c.path);
        EXPECT_EQ(support.output_mode, 0);
        EXPECT_EQ(shingle, 0);
        ASSERT_EQ(support.stream_count, 1);
        EXPECT_EQ(support.findStream(0x30), &support.streams[0]);
    }
    // No core of the range qualifies: the plug-in's own core is the primary.
    items.setNum(TCN_MULTICORE_FIRST_CORE, 4);
    items.setNum(TCN_MULTICORE_LAST_CORE, 8);
    support.destroyWriter();
    configure(6);
    ASSERT_NE(support.writer, nullptr);
    EXPECT_STREQ(support.writer->getPath(), "iet.bin");
}

TEST_F(StmConfigTest, IetIdListKeepsTheNumbersBeforeAFailure) {
    iet(0, 0);
    core(0, 44);
    items.setString(TCN_IET_CORESIGHT_IDS, "0x10, 17,18");
    configure(0);
    ASSERT_EQ(support.stream_count, 3);
    EXPECT_EQ(support.stream_ids[0], 0x10);
    EXPECT_EQ(support.stream_ids[2], 18);
    EXPECT_EQ(support.findStream(17), &support.streams[1]);
    EXPECT_EQ(support.findStream(0x30), nullptr);
    items.setString(TCN_IET_CORESIGHT_IDS, "5,6,zz,7");
    configure(0);
    ASSERT_EQ(support.stream_count, 2);
    EXPECT_EQ(support.stream_ids[1], 6);
}

TEST_F(StmConfigTest, StmOutputOnCoreOneAndTheRawSwitch) {
    items.setBool(TCN_STM_OUTPUT_ENABLED, true);
    items.setString(TCN_STM_OUTPUT_FILE, "stm.bin");
    items.setNum(TCN_STM_CORESIGHT_ID, 0x140);  // cut to 8 bits
    configure(2);
    EXPECT_EQ(support.writer, nullptr);
    items.setBool(TCN_STM_RAW_DATA_PACKET, false);
    configure(1);
    ASSERT_NE(support.writer, nullptr);
    EXPECT_EQ(support.stream_ids[0], 0x40);
    EXPECT_EQ(support.output_mode, 1);
    EXPECT_EQ(shingle, 0);
    items.setBool(TCN_STM_RAW_DATA_PACKET, true);
    configure(1);
    EXPECT_EQ(support.output_mode, 0);
    forceFull(1);
    configure(1);
    EXPECT_EQ(support.output_mode, 1);
}

}  // namespace
