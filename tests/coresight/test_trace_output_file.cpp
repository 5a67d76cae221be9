// The STM/IET output file writer: frame filling with held-back slots and ID
// bytes, padding at flush, the ready marker, lazy reopen and dropped writes,
// and a round trip of mixed-ID byte sequences through an independent frame
// reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <random>
#include <string>
#include <vector>

#include "base/full_targets.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"

#include "coresight/test_stm_support.h"
#include "coresight/trace_output_file.h"

using namespace stmtest;

namespace {

class WriterTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("out.bin");
    STMFileWriter w{path.c_str()};

    void put(u8 id, u8 b) { w.writeFrame(&b, 1, id); }
};

TEST_F(WriterTest, HeldSlotTakesTheByteBackForTheSameId) {
    put(0x10, 0x11);
    EXPECT_EQ(w.frame[0], 0x21);  // ID byte 0x10
    EXPECT_EQ(w.frame[1], 0x11);
    EXPECT_EQ(w.fill, 2);
    put(0x10, 0x23);  // position 2 held back, byte at 3
    EXPECT_TRUE(w.waiting_for_id);
    EXPECT_EQ(w.reserved_slot, 2);
    EXPECT_EQ(w.frame[3], 0x23);
    EXPECT_EQ(w.fill, 4);
    put(0x10, 0x44);  // same ID: 0x23 moves into 2 (bit 0 into aux bit 1)
    EXPECT_FALSE(w.waiting_for_id);
    EXPECT_EQ(w.frame[2], 0x22);
    EXPECT_EQ(w.frame[15], 0x02);
    EXPECT_EQ(w.frame[3], 0x44);
    EXPECT_EQ(w.fill, 4);
}

TEST_F(WriterTest, IdChangeBehindAHeldSlotGetsADelayedIdByte) {
    put(0x10, 0x11);
    put(0x10, 0x23);
    put(0x22, 0x55);
    EXPECT_EQ(w.frame[2], 0x45);        // ID 0x22
    EXPECT_EQ(w.frame[15] & 0x02, 0x02);  // the byte after it still belongs to 0x10
    EXPECT_EQ(w.frame[3], 0x23);
    EXPECT_EQ(w.frame[5], 0x55);  // behind the next held slot
    EXPECT_EQ(w.reserved_slot, 4);
}

TEST_F(WriterTest, PositionFourteenCompletesTheFrameAtOnce) {
    w.open();
    ASSERT_TRUE(w.isOpen());
    // ID at 0, then 14 bytes of ID 1 fill positions 1-14.
    for (int i = 0; i < 14; i++) put(1, u8(0x80 + i));
    EXPECT_EQ(w.fill, 0);
    put(2, 0x77);  // next frame starts with an ID byte at position 0
    EXPECT_EQ(w.frame[0], 0x05);
    EXPECT_EQ(w.frame[1], 0x77);
    w.flush();
    auto data = readFile(path);
    ASSERT_EQ(data.size(), 32u);
    auto items = deframe(data);
    ASSERT_EQ(items.size(), 15u);
    for (int i = 0; i < 14; i++) EXPECT_EQ(items[i], std::make_pair(u8(1), u8(0x80 + i)));
    EXPECT_EQ(items[14], std::make_pair(u8(2), u8(0x77)));
}

TEST_F(WriterTest, FlushPadsExactlyOneFrameAndNothingWhenEmpty) {
    w.open();
    w.flush();
    EXPECT_TRUE(readFile(path).empty());
    put(0x10, 0x11);
    put(0x10, 0x23);  // a slot is held at flush time
    w.flush();
    auto data = readFile(path);
    ASSERT_EQ(data.size(), 16u);
    auto items = deframe(data);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], std::make_pair(u8(0x10), u8(0x11)));
    EXPECT_EQ(items[1], std::make_pair(u8(0x10), u8(0x23)));
    EXPECT_EQ(w.current_id, 0);
    w.flush();
    EXPECT_EQ(readFile(path).size(), 16u);
}

// Random mixes of IDs and byte values, one byte per call, come back in order.
TEST_F(WriterTest, RoundTripOfMixedIds) {
    std::mt19937 rng(7);
    for (int run = 0; run < 40; run++) {
        TempDir d;
        std::string p = d.file("rt.bin");
        STMFileWriter wr(p.c_str());
        wr.open();
        std::vector<std::pair<u8, u8>> want;
        const int n = int(rng() % 200);
        u8 id = u8(1 + rng() % 3);
        for (int i = 0; i < n; i++) {
            if (rng() % 4 == 0) id = u8(1 + rng() % 0x6F);
            const u8 b = u8(rng());
            want.push_back({id, b});
            wr.writeFrame(&b, 1, id);
            // Chunk ends flush in the middle of a trace.
            if (rng() % 37 == 0) wr.flush();
        }
        wr.flush();
        wr.markReady();
        auto data = readFile(p);
        EXPECT_EQ(data.size() % 16, 0u);
        EXPECT_EQ(deframe(data), want) << "run " << run;
    }
}

TEST_F(WriterTest, ReadyMarkerClosesAndLaterBytesReopenTruncated) {
    const std::string ready = path + ".ready";
    w.open();
    put(3, 0xAA);
    w.flush();
    w.markReady();
    EXPECT_FALSE(w.isOpen());
    EXPECT_TRUE(exists(ready));
    EXPECT_EQ(readFile(path).size(), 16u);
    // Without a file, writes are dropped silently.
    put(3, 0xBB);
    w.flush();
    w.writeRaw(reinterpret_cast<const u8*>("xy"), 2);
    EXPECT_EQ(readFile(path).size(), 16u);
    // Next trace: marker removed, the first open truncates.
    w.clearReady();
    EXPECT_FALSE(exists(ready));
    w.clearReady();  // a missing marker is no error
    w.open();
    EXPECT_TRUE(readFile(path).empty());
    w.writeRaw(reinterpret_cast<const u8*>("\x12\x34"), 2);
    w.markReady();
    EXPECT_EQ(readFile(path), (std::vector<u8>{0x12, 0x34}));
    EXPECT_TRUE(exists(ready));
}

TEST(WriterOpen, UnopenablePathLeavesTheFileClosed) {
    STMFileWriter w("/nonexistent-dir-twk/x/out.bin");
    w.open();
    EXPECT_FALSE(w.isOpen());
    const u8 b = 1;
    w.writeFrame(&b, 1, 5);
    w.flush();  // frames are dropped without a file
    EXPECT_EQ(w.fill, 0);
}

// The messages reported while it lives.
class Messages {
public:
    Messages() : saved_(gen_message_hook) {
        texts().clear();
        gen_message_hook = &Messages::hook;
    }
    ~Messages() { gen_message_hook = saved_; }
    static std::vector<std::string>& texts() {
        static std::vector<std::string> t;
        return t;
    }

private:
    static void hook(u32, const char* format, va_list args) {
        char* text = gen_vsprintf_alloc(format, args);
        texts().push_back(text);
        gen_free(text);
    }
    gen_message_fn_t saved_;
};

// The output file is the program's own to create: a link planted in its
// place is not followed (its target keeps its bytes), and the open says why.
TEST(WriterOpen, PlantedLinkIsNotFollowed) {
    TempDir dir;
    const std::string victim = dir.file("victim.bin");
    FILE* v = fopen(victim.c_str(), "wb");
    ASSERT_NE(v, nullptr);
    fputs("keep", v);
    fclose(v);
    const std::string out = dir.file("out.bin");
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    Messages m;
    STMFileWriter w(out.c_str());
    w.open();
    EXPECT_FALSE(w.isOpen());
    ASSERT_EQ(m.texts().size(), 1u);
    EXPECT_EQ(m.texts()[0], "Unable to open " + out + ": it is a symbolic link, which is not followed");
    EXPECT_EQ(readFile(victim), (std::vector<u8>{'k', 'e', 'e', 'p'}));
}

// A trace whose file cannot be written whole is reported once, with the
// file and the reason, and gets no ready marker (which would call it
// complete); the next trace opens the file afresh.
TEST(WriterOpen, TraceThatCannotBeWrittenIsNotMarkedReady) {
    TempDir dir;
    FullDeviceNode full(dir.path);
    if (!full.ok()) GTEST_SKIP() << "no device node of the full device can be made here (not root?)";
    Messages m;
    STMFileWriter w(full.path().c_str());
    for (int trace = 0; trace < 2; trace++) {
        SCOPED_TRACE(trace);
        w.clearReady();
        w.open();
        ASSERT_TRUE(w.isOpen());
        // More frames than the stream's buffer holds.
        for (int i = 0; i < 20000; i++) {
            const u8 b = u8(i);
            w.writeFrame(&b, 1, 0x10);
        }
        w.flush();
        w.markReady();
        EXPECT_FALSE(exists(w.readyPath()));
        ASSERT_EQ(m.texts().size(), size_t(trace + 1)) << "once per trace";
        EXPECT_EQ(m.texts()[trace],
                  "Cannot write the STM output file " + full.path() + ": No space left on device; nothing more is written to it");
    }
}

}  // namespace
