// Markers: what a marker records, when none is recorded, and where an
// overlap merge finds its boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_xswitch.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

namespace {

// A plugin whose decodeChunk does nothing, so the tests build the packet stream themselves through
// addInstPacket and addMarker.
class TestPlugin : public TracePlugin {
public:
    explicit TestPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init) {}
    const char* getArchName() override { return "test"; }
    const char* getTargetDescription() override { return "test"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
};

// Each test starts from an empty packet ring with no instruction seen yet; the table-driven tests
// call SetUp and TearDown themselves to get a fresh plugin per case.
class MarkerTest : public testing::Test {
protected:
    void SetUp() override {
        gen_switch_table_init();
        tp = std::make_unique<TestPlugin>(&init);
        // Markers are recorded only while shingle is non-zero, as
        // NothingRecordedOutsideShingleOrWithoutSwitch checks.
        tp->shingle = 1;
        tp->plugin_info.output_buffer_size = 41000 + 4096 * 32;
        tp->createPacketRing(false);
        tp->packet_ring->reset();
        tp->last_inst_timestamp = TS_NO_TIMESTAMP;
        tp->trigger_packet_idx = 0xFFFFFFFFu;
    }
    void TearDown() override {
        // The guard is needed because TearDown can run twice: once from a test body and again from
        // the framework, after tp has already been reset.
        if (!tp) return;
        delete[] tp->overlap_markers;
        tp->overlap_markers = nullptr;
        tp.reset();
    }

    TS_Packet_Buf* buf() const { return tp->packet_ring; }
    // Each packet's timestamp and address come from the running time, which starts at 100 and is
    // never reset by SetUp. For example, the first insts(3) gives timestamps 100, 101 and 102, so
    // a marker added next has prev_timetag 102.
    void insts(int n) {
        for (int i = 0; i < n; i++, time++) tp->addInstPacket(0x1000 + 4 * time, 0, 4, 1, 0, time, 0);
    }
    // Expected markers of an overlap merge: (value, start_pnum) pairs.
    void expect(std::vector<std::pair<u64, u64>> markers) {
        // The list gets one zeroed entry past its count. Its position starts at the first expected
        // marker, and the tests check how far addMarker moves it.
        tp->overlap_merge_pending = 1;
        tp->overlap_marker_count = static_cast<u32>(markers.size());
        tp->overlap_markers = new TracePacketMarker[markers.size() + 1]();
        for (size_t i = 0; i < markers.size(); i++) {
            tp->overlap_markers[i].timestamp = markers[i].first;
            tp->overlap_markers[i].start_pnum = markers[i].second;
        }
        tp->overlap_marker_pos = tp->overlap_markers;
    }
    bool stopped() const { return tp->stop_requested != 0; }
    // Scans every packet in the ring, not just the last one.
    bool hasEvent(u32 e) const {
        const TS_Packet* p = buf()->packets();
        for (u32 i = 0; i < buf()->packetCount(); i++) {
            if (p[i].type == TS_PKT_EVENT && p[i].u.event == e) return true;
        }
        return false;
    }

    TracePluginInitData init;
    std::unique_ptr<TestPlugin> tp;
    u64 time = 100;
};

TEST_F(MarkerTest, RecordsPositionAndSurroundingTimes) {
    insts(3);
    tp->addMarker(0xAB);
    ASSERT_EQ(buf()->markerCount(), 1u);
    const TracePacketMarker& m = buf()->markerBase[0];
    EXPECT_EQ(m.timestamp, 0xABu);
    // Three instruction packets lie before the marker: start_pnum counts them, and byte_offset 96
    // is where the marker falls in the output.
    EXPECT_EQ(m.byte_offset, 96u);
    EXPECT_EQ(m.padding, 0u);
    EXPECT_EQ(m.start_pnum, 3u);
    EXPECT_EQ(m.prev_timetag, 102u);
    EXPECT_EQ(m.next_timetag, TS_NO_TIMESTAMP);
    insts(1);
    // next_timetag stays open until the next instruction packet arrives, which fills it in with
    // that packet's time, 103.
    EXPECT_EQ(m.next_timetag, 103u);
    EXPECT_EQ(tp->outputRecordCount(), 1u);
    EXPECT_FALSE(stopped());
}

TEST_F(MarkerTest, NothingRecordedOutsideShingleOrWithoutSwitch) {
    tp->shingle = 0;
    tp->addMarker(1);
    EXPECT_EQ(buf()->markerCount(), 0u);
    tp->shingle = 1;
    gen_switch_values[XSW_TraceSeparateMarkerStream] = 0;
    tp->addMarker(1);
    EXPECT_EQ(buf()->markerCount(), 0u);
}

// The two markers' start_pnum values in the expected list give a distance. A gap of 101 packets
// matches 106 - 5 and is a boundary. A matching gap of 100 is a boundary only when marker 20 is
// the last one expected. A distance of 300 - 5 never matches.
TEST_F(MarkerTest, OverlapBoundaryByDistance) {
    struct Case {
        const char* name;
        std::vector<std::pair<u64, u64>> expected;
        int gap;  // packets between the decode's markers 10 and 20
        bool boundary;
    };
    const std::vector<Case> cases = {
        {"101 apart", {{10, 5}, {20, 106}, {30, 300}}, 101, true},
        {"100 apart, more expected", {{10, 5}, {20, 105}, {30, 300}}, 100, false},
        {"100 apart, last expected", {{10, 5}, {20, 105}}, 100, true},
        {"distance differs", {{10, 5}, {20, 300}, {30, 400}}, 101, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Time carries on across cases; only packet distances decide the boundary.
        SetUp();
        expect(c.expected);
        insts(2);
        tp->addMarker(10);  // the first expected marker is never the boundary
        EXPECT_FALSE(stopped());
        insts(c.gap);
        tp->addMarker(20);
        EXPECT_EQ(stopped(), c.boundary);
        EXPECT_EQ(buf()->markerCount(), 2u);
        // The position moves past both matched markers whether or not a boundary was found.
        EXPECT_EQ(tp->overlap_marker_pos, tp->overlap_markers + 2);
        // After the boundary nothing more is recorded.
        tp->addMarker(30);
        EXPECT_EQ(buf()->markerCount(), c.boundary ? 2u : 3u);
        TearDown();
    }
}

// An overlap merge that spans decodes: the previous decode met expected
// marker 10 and this one has output no marker yet.
TEST_F(MarkerTest, CarriedMarkerOfThePreviousDecodeGivesTheDistance) {
    // Starting at index 1 means the previous decode already matched marker 10, so the distance to
    // marker 20 must be made up of the counts carried over from that decode.
    expect({{10, 5}, {20, 205}, {30, 400}});
    tp->overlap_marker_pos = tp->overlap_markers + 1;
    tp->markers_last_decode = 1;
    tp->last_marker.timestamp = 10;
    tp->packets_after_last_marker = 120;
    tp->packets_without_marker = 30;
    insts(50);  // 120 + 30 + 50 = 200 packets since marker 10
    tp->addMarker(20);
    EXPECT_TRUE(stopped());

    TearDown();
    SetUp();
    expect({{10, 5}, {20, 205}, {30, 400}});
    tp->overlap_marker_pos = tp->overlap_markers + 1;
    tp->markers_last_decode = 1;
    // With the carried value 11, the distance to 20 is never judged, even though 150 + 50 packets
    // equal 205 - 5.
    tp->last_marker.timestamp = 11;  // not the previous expected marker: unknown distance
    tp->packets_after_last_marker = 150;
    insts(50);
    tp->addMarker(20);
    EXPECT_FALSE(stopped());
}

TEST_F(MarkerTest, EmptyOverlapListStopsAtTheSecondMarkerWithExplanation) {
    tp->init_data.corbel_tspe_max = 75;  // the server knows event 74
    // With no expected markers, the second marker is the boundary, and event 74 is placed before
    // it.
    expect({});
    insts(2);
    tp->addMarker(1);
    EXPECT_FALSE(stopped());
    EXPECT_FALSE(hasEvent(74));
    insts(2);
    tp->addMarker(2);
    EXPECT_TRUE(stopped());
    EXPECT_TRUE(hasEvent(74));
    // The explanation lies before the marker.
    EXPECT_EQ(buf()->markerBase[1].start_pnum, buf()->packetCount());
}

TEST_F(MarkerTest, UnmatchedValuesNeverStopTheDecode) {
    expect({{10, 5}, {20, 106}});
    insts(2);
    // Values 11 and 21 match no expected entry, so the position stays at the start, even though
    // 101 packets lie between them.
    tp->addMarker(11);
    insts(101);
    tp->addMarker(21);
    EXPECT_FALSE(stopped());
    EXPECT_EQ(tp->overlap_marker_pos, tp->overlap_markers);
    EXPECT_EQ(buf()->markerCount(), 2u);
}

TEST_F(MarkerTest, UnknownOpcodeMakesAMatchTheBoundary) {
    expect({{10, 5}, {20, 1000}, {30, 2000}});
    insts(2);
    tp->addMarker(10);
    insts(3);
    // Marker 20 comes only 3 packets after marker 10, not 995, yet once an unknown opcode has been
    // reported the match alone stops the decode.
    tp->unknown_opcode_reported = 1;
    tp->addMarker(20);
    EXPECT_TRUE(stopped());
    EXPECT_EQ(buf()->markerBase[1].prev_timetag, 0u);
}

TEST_F(MarkerTest, BoundaryClosesTheRunningTask) {
    tp->plugin_info.has_tids = 1;
    tp->pid_put = 1;
    tp->curr_tid = 0x44;
    expect({});
    insts(1);
    tp->addMarker(1);
    tp->addMarker(2);
    ASSERT_TRUE(stopped());
    // At the boundary the running task 0x44 is closed by a TS_PKT_PREV_PID packet. That packet is
    // the last one, and the marker comes right after it.
    const TS_Packet* last = buf()->packets() + buf()->packetCount() - 1;
    EXPECT_EQ(last->type, TS_PKT_PREV_PID);
    EXPECT_EQ(last->u.pid.tid, 0x44u);
    EXPECT_EQ(buf()->markerBase[1].start_pnum, buf()->packetCount());
}

TEST_F(MarkerTest, StoppingDecodeOnlyAdvancesTheExpectedPosition) {
    expect({{10, 5}, {20, 106}});
    // While this hold is pending, addMarker records nothing but still moves the expected position.
    tp->pending_holds = STOP_HOLD_TS_SMOOTHING;
    tp->addMarker(10);
    EXPECT_EQ(buf()->markerCount(), 0u);
    EXPECT_EQ(tp->overlap_marker_pos, tp->overlap_markers + 1);
    tp->addMarker(20);
    tp->addMarker(30);  // past the end: stays at the end
    EXPECT_EQ(tp->overlap_marker_pos, tp->overlap_markers + 2);
}

TEST_F(MarkerTest, FullMarkerAreaIsAnInternalError) {
    // Fills the marker area exactly; one more marker makes the process exit with code 1, naming
    // the failed check.
    for (u32 i = 0; i < TRACE_MARKER_MAX; i++) tp->addMarker(i);
    EXPECT_EQ(buf()->markerCount(), TRACE_MARKER_MAX);
    EXPECT_EXIT(tp->addMarker(5000), testing::ExitedWithCode(1), "marker_curr < marker_max");
}

}  // namespace
