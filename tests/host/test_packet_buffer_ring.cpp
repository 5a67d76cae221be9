// The plug-in's packet ring: one heap buffer or two shared ones used in turn,
// freed by ShmDone, and the output counts the response reports.
#include <gtest/gtest.h>

#include <memory>

#include "base/gen_xswitch.h"
#include "host/decode/decode_records.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"

namespace {

// Overrides the pure virtuals with fixed answers and an empty decodeChunk, so the ring and output
// methods inherited from TracePlugin can run without any decoding.
class TestPlugin : public TracePlugin {
public:
    explicit TestPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init) {}
    const char* getArchName() override { return "test"; }
    const char* getTargetDescription() override { return "test"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
};

class PacketRingTest : public testing::Test {
protected:
    // Resets the switch table first so every test starts with the same switch values, then builds
    // a fresh plug-in over the default init data.
    void SetUp() override {
        gen_switch_table_init();
        tp = std::make_unique<TestPlugin>(&init);
        tp->plugin_info.output_buffer_size = 0x20000;
    }
    TracePluginInitData init;
    std::unique_ptr<TestPlugin> tp;
};

// createPacketRing(false) links one buffer to itself; with true it links two buffers into a cycle,
// each with its own shared-memory key.
TEST_F(PacketRingTest, HeapRingOfOneSharedRingOfTwo) {
    tp->createPacketRing(false);
    TS_Packet_Buf* a = tp->packet_ring;
    EXPECT_EQ(a->next, a);
    EXPECT_EQ(a->kind, TS_Packet_Buf::KIND_HEAP);
    EXPECT_EQ(a->markerBase, nullptr);  // not a shingle plug-in
    tp->freeOutputBuffers();
    EXPECT_EQ(tp->packet_ring, nullptr);

    // With shingle set, the same call now gives each buffer a marker area.
    tp->shingle = 1;
    tp->createPacketRing(true);
    a = tp->packet_ring;
    ASSERT_NE(a->next, a);
    EXPECT_EQ(a->next->next, a);
    EXPECT_NE(a->shmId, a->next->shmId);
    EXPECT_NE(a->markerBase, nullptr);
    EXPECT_NE(a->next->markerBase, nullptr);
    tp->freeOutputBuffers();
    tp->freeOutputBuffers();  // nothing left: no effect
}

// shmDone clears inUse on the buffer whose shmId matches the key, and on the other buffer when no
// key matches.
TEST_F(PacketRingTest, ShmDoneFreesTheNamedOrTheOtherBuffer) {
    tp->createPacketRing(true);
    TS_Packet_Buf* cur = tp->packet_ring;
    TS_Packet_Buf* other = cur->next;
    cur->inUse = other->inUse = 1;
    tp->shmDone(cur->shmId);
    EXPECT_EQ(cur->inUse, 0);
    EXPECT_EQ(other->inUse, 1);

    cur->inUse = 1;
    tp->shmDone(0x7777777);  // an unknown key frees the other one
    EXPECT_EQ(cur->inUse, 1);
    EXPECT_EQ(other->inUse, 0);

    // Replay ignores keys: the current buffer first, then the other.
    trace_replay_active = true;
    other->inUse = 1;
    // Both are in use here, so this frees cur although the key names other; the next call finds
    // cur already free and frees other.
    tp->shmDone(other->shmId);
    EXPECT_EQ(cur->inUse, 0);
    EXPECT_EQ(other->inUse, 1);
    tp->shmDone(other->shmId);
    EXPECT_EQ(other->inUse, 0);
    trace_replay_active = false;

    tp->freeOutputBuffers();
    tp->shmDone(1);  // no ring: nothing happens
}

// Three packet slots past base give an item count of 3, and two markers past markerBase give a
// record count of 2.
TEST_F(PacketRingTest, OutputCountsOfThePacketBuffer) {
    tp->shingle = 1;
    tp->createPacketRing(false);
    TS_Packet_Buf* b = tp->packet_ring;
    EXPECT_EQ(tp->outputItemCount(), 0u);
    EXPECT_EQ(tp->outputRecordCount(), 0u);
    EXPECT_FALSE(tp->hasOutput());
    b->cursor += 3 * sizeof(TS_Packet);
    b->markerCur += 2;
    b->lastInst = b->packets();
    EXPECT_EQ(tp->outputItemCount(), 3u);
    EXPECT_EQ(tp->outputRecordCount(), 2u);
    EXPECT_TRUE(tp->hasOutput());
    EXPECT_TRUE(tp->hasPacketOutput());
}

// With the switch off, a shingle plug-in gets no marker area, so packets start at offset 0.
TEST_F(PacketRingTest, NoMarkerAreaWithoutTheSwitch) {
    gen_switch_values[XSW_TraceSeparateMarkerStream] = 0;
    tp->shingle = 1;
    tp->createPacketRing(false);
    EXPECT_EQ(tp->packet_ring->markerBase, nullptr);
    EXPECT_EQ(tp->packet_ring->packetOffset(), 0u);
    EXPECT_EQ(tp->outputRecordCount(), 0u);
}

}  // namespace
