// Timestamp treatment: smoothing runs (from instructions and flushes, both
// modes), the marker timestamps after a rewrite, WFI adjustment, cycle
// smoothing, the monotonic fix-up and the set-up switches.
#include <gtest/gtest.h>

#include "base/gen_xswitch.h"
#include "host/model/config_items.h"
#include "test_decode_frame_support.h"

namespace {

class TimestampTest : public testing::Test {
protected:
    void SetUp() override {
        gen_switch_table_init();
        init.corbel_tspe_max = 75;
        make(false);
    }
    void TearDown() override { tp.reset(); }

    void make(bool shingle) {
        tp.reset();
        tp = std::make_unique<ScriptPlugin>(&init);
        tp->shingle = shingle;
        tp->setBufferSize(0x10000);
        tp->createPacketRing(false);
        tp->packet_ring->reset();
        tp->last_inst_timestamp = TS_NO_TIMESTAMP;
    }
    void inst(u64 t, u16 cycles = 0) { tp->addInstPacket(0x100, 0, 4, 1, cycles, t, 0); }
    std::vector<u64> instTimes() const {
        std::vector<u64> v;
        for (const TS_Packet& p : bufferPackets(*tp))
            if (p.type == TS_PKT_INST) v.push_back(p.u.instr.timetag);
        return v;
    }
    std::vector<u16> instCycles() const {
        std::vector<u16> v;
        for (const TS_Packet& p : bufferPackets(*tp))
            if (p.type == TS_PKT_INST) v.push_back(p.u.instr.cycles);
        return v;
    }
    void wfi(u32 before, u32 after, u64 threshold) {
        tp->wfi_adjust_enabled = 1;
        tp->wfi_insts_before = before;
        tp->wfi_insts_after = after;
        tp->wfi_threshold = tp->wfi_initial_threshold = threshold;
    }

    TracePluginInitData init;
    std::unique_ptr<ScriptPlugin> tp;
};

// ---------------------------------------------------------------------------
// Smoothing

TEST_F(TimestampTest, EqualTimestampsAreSpreadUpToTheNextOne) {
    tp->ts_smoothing_mode = 2;
    for (int i = 0; i < 4; i++) inst(100);
    inst(200);
    EXPECT_EQ(instTimes(), (std::vector<u64>{100, 125, 150, 175, 200}));
    EXPECT_EQ(tp->ts_run_start, tp->packet_ring->lastInst);  // the new run
    EXPECT_EQ(tp->ts_runs_closed, 1u);
}

TEST_F(TimestampTest, OtherPacketsInARunAreLeftAlone) {
    tp->ts_smoothing_mode = 2;
    inst(100);
    tp->addDataPacket(0, 0x2000, 4, 0x55, 0);
    inst(100);
    inst(100);
    inst(130);
    const auto v = bufferPackets(*tp);
    EXPECT_EQ(instTimes(), (std::vector<u64>{100, 110, 120, 130}));
    EXPECT_EQ(v[1].type, TS_PKT_DATA);
    EXPECT_EQ(v[1].u.data.value, 0x55u);
}

TEST_F(TimestampTest, FlushSpreadsOneTickPerInstruction) {
    // mode 1 includes the last instruction of the run; other modes stop one
    // instruction earlier, and that one is kept no earlier than the rest.
    struct Case {
        u32 mode;
        std::vector<u64> times;
    };
    const Case cases[] = {{1, {100, 101, 102}}, {2, {100, 101, 101}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        make(false);
        tp->ts_smoothing_mode = c.mode;
        inst(100);
        inst(100);
        inst(100);
        tp->flushSmoothing();
        EXPECT_EQ(instTimes(), c.times);
        EXPECT_EQ(tp->ts_run_start, nullptr);
        EXPECT_EQ(tp->ts_after_gap, 1);
    }
}

TEST_F(TimestampTest, RunBeforeAGapIsPlacedAtTheNewTime) {
    tp->ts_smoothing_mode = 2;
    inst(50);
    inst(60);  // closes a run: now [60]
    tp->flushSmoothing();
    inst(60);  // same time as before the gap: the gap flag stays
    inst(60);
    inst(1000);
    // The two instructions after the gap get 1000 and 1001, one tick each.
    const auto t = instTimes();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[2], 1000u);
    EXPECT_EQ(t[3], 1001u);
    EXPECT_EQ(t[4], 1000u);
}

// Output times never step back, and a run never moves past the timestamp
// that follows it.
TEST_F(TimestampTest, RewrittenTimesNeverGoBackOrPassTheNextTimestamp) {
    struct Case {
        const char* what;
        u32 mode;
        std::vector<u64> raw;  // 0: a flush (a discontinuity event)
        std::vector<u64> times;
    } cases[] = {
        // A flush with one closed run spreads only the open run: the closed
        // one stays between 100 and 200 instead of moving to 200 and on.
        {"flush after one closed run, mode 1", 1, {100, 100, 100, 200, 200, 0}, {100, 133, 166, 200, 201}},
        {"flush after one closed run, mode 2", 2, {100, 100, 100, 200, 200, 0}, {100, 133, 166, 200, 200}},
        // After a gap the run before it is placed at the new time, one tick
        // each (100 to 104), and the new run starts at 105; the next
        // timestamp, 106, leaves less than a tick per instruction, so the
        // run stays at 105 rather than at its raw 100.
        {"narrow spread after a gap",
         2,
         {60, 0, 60, 60, 60, 60, 60, 100, 100, 100, 106},
         {60, 100, 101, 102, 103, 104, 105, 105, 105, 106}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make(false);
        tp->ts_smoothing_mode = c.mode;
        for (u64 t : c.raw) {
            if (t == 0)
                tp->flushSmoothing();
            else
                inst(t);
        }
        EXPECT_EQ(instTimes(), c.times);
    }
}

TEST_F(TimestampTest, MarkersTakeTheRewrittenTimes) {
    make(true);
    tp->ts_smoothing_mode = 2;
    inst(100);
    inst(100);
    tp->addMarker(0x77);
    inst(100);
    inst(200);
    ASSERT_EQ(tp->packet_ring->markerCount(), 1u);
    const TracePacketMarker& m = tp->packet_ring->markerBase[0];
    EXPECT_EQ(m.start_pnum, 2u);
    EXPECT_EQ(m.prev_timetag, 133u);  // 100 + (200 - 100) / 3
    EXPECT_EQ(m.next_timetag, 166u);
    EXPECT_EQ(tp->packet_ring->markerPass, tp->packet_ring->markerCur);
}

TEST_F(TimestampTest, PendingStopIsReleasedByTheClosedRun) {
    for (u32 mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        make(false);
        tp->ts_smoothing_mode = mode;
        inst(10);
        tp->stopAtMarker();
        ASSERT_EQ(tp->pending_holds, STOP_HOLD_TS_SMOOTHING);
        inst(20);
        // Mode 1 waits for one more run.
        EXPECT_EQ(tp->stop_requested, mode == 1 ? 0 : 1);
        inst(30);
        EXPECT_EQ(tp->stop_requested, 1);
    }
}

// Times that step backwards (a reset counter, damaged trace) or instructions
// without a time never make smoothing spread towards them: a run that cannot
// be spread keeps the time it arrived with, so no output time lies outside
// the times the trace gave.
TEST_F(TimestampTest, BackwardStepsAndMissingTimesAreNotSpreadTowards) {
    struct Case {
        const char* name;
        u32 mode;
        std::vector<u64> raw;
        std::vector<u64> out;
    } cases[] = {
        {"backward step, mode 2", 2, {100, 100, 100, 50, 60}, {100, 100, 100, 50, 60}},
        {"backward step, mode 1", 1, {100, 100, 100, 50, 60}, {100, 100, 100, 50, 60}},
        {"forward after backward", 2, {100, 100, 50, 50, 90}, {100, 100, 50, 70, 90}},
        {"run closed by an instruction without time", 2, {100, 100, TS_NO_TIMESTAMP}, {100, 100, TS_NO_TIMESTAMP}},
        {"run without time closed by a time", 2, {TS_NO_TIMESTAMP, TS_NO_TIMESTAMP, 100},
         {TS_NO_TIMESTAMP, TS_NO_TIMESTAMP, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(false);
        tp->ts_smoothing_mode = c.mode;
        for (u64 t : c.raw) inst(t);
        EXPECT_EQ(instTimes(), c.out);
        // A flush afterwards spreads nothing out of range either.
        tp->flushSmoothing();
        for (u64 t : instTimes()) {
            if (t == TS_NO_TIMESTAMP) continue;
            EXPECT_GE(t, 50u);
            EXPECT_LE(t, 102u);
        }
    }
}

// ---------------------------------------------------------------------------
// WFI adjustment

TEST_F(TimestampTest, JumpWithoutWfiEventHoldsTimeUntilItIsClearlyReal) {
    for (bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic);
        make(false);
        wfi(20, 5, 3000000);
        tp->wfi_adjust_dynamic = dynamic;
        inst(1000);
        inst(5001000);  // the jump
        for (int i = 1; i <= 19; i++) inst(5001000 + 10 * i);
        const auto t = instTimes();
        ASSERT_EQ(t.size(), 21u);
        for (int i = 1; i <= 19; i++) EXPECT_EQ(t[i], 1000u) << i;  // the jump and the 18 after it
        EXPECT_EQ(t[20], 5001190u);                                   // the 19th after it
        EXPECT_EQ(tp->wfi_state, 0u);
        EXPECT_EQ(tp->wfi_threshold, dynamic ? 3150000u : 3000000u);
    }
}

// Only a forward jump is a sleep: after a backward step the times go on from
// the new value instead of being held at the old maximum.
TEST_F(TimestampTest, BackwardStepIsNoJump) {
    for (bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic);
        make(false);
        wfi(20, 5, 3000000);
        tp->wfi_adjust_dynamic = dynamic;
        inst(10000000);
        for (int i = 0; i < 30; i++) inst(5000000 + 10 * i);
        inst(TS_NO_TIMESTAMP);  // an instruction without a time is no jump either
        inst(5000300);
        const auto t = instTimes();
        ASSERT_EQ(t.size(), 33u);
        for (int i = 0; i < 30; i++) EXPECT_EQ(t[1 + i], 5000000u + 10 * i) << i;
        EXPECT_EQ(t[31], TS_NO_TIMESTAMP);
        EXPECT_EQ(t[32], 5000300u);
        EXPECT_EQ(tp->wfi_state, 0u);
        EXPECT_EQ(tp->wfi_threshold, 3000000u);
    }
}

TEST_F(TimestampTest, JumpSoonAfterAWfiEventMovesToTheEvent) {
    struct Case {
        int jumpAt;  // instruction after the Sleep event that carries the jump
        bool moved;
    };
    const Case cases[] = {{1, true}, {4, true}, {5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jumpAt);
        make(false);
        wfi(20, 5, 3000000);
        inst(1000);
        tp->addEventPacket(70);  // Sleep
        std::vector<u64> raw;
        for (int i = 1; i <= c.jumpAt; i++) {
            const u64 t = i < c.jumpAt ? 1000 + i : 9000000;
            raw.push_back(t);
            inst(t);
        }
        const auto t = instTimes();
        ASSERT_EQ(t.size(), static_cast<size_t>(c.jumpAt + 1));
        for (int i = 1; i < c.jumpAt; i++) {
            // All but the instruction just before the jump take the new time.
            const bool justBefore = i == c.jumpAt - 1;
            const u64 expected = c.moved && !justBefore ? 9000000 : raw[i - 1];
            EXPECT_EQ(t[i], expected) << i;
        }
        if (c.moved) {
            EXPECT_EQ(t.back(), 9000000u);
            EXPECT_EQ(tp->wfi_state, 0u);
        } else {
            EXPECT_EQ(t.back(), 9000000u);  // too late: left as it is
        }
    }
}

TEST_F(TimestampTest, WfiEventWhileHoldingReleasesAtTheNextInstruction) {
    wfi(20, 5, 3000000);
    inst(1000);
    inst(5000000);  // held at 1000
    tp->addEventPacket(3);  // Debug Mode while holding
    EXPECT_EQ(tp->wfi_state, 3u);
    inst(5000010);  // the state moves to release
    EXPECT_EQ(tp->wfi_state, 4u);
    inst(5000020);  // the previous instruction gets this time
    const auto t = instTimes();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1], 1000u);
    EXPECT_EQ(t[2], 5000020u);
    EXPECT_EQ(t[3], 5000020u);
    EXPECT_EQ(tp->wfi_state, 0u);
}

// ---------------------------------------------------------------------------
// Cycle smoothing

TEST_F(TimestampTest, CyclesAreSpreadOverTheInstructionsTheyCover) {
    tp->cycle_smoothing = 1;
    inst(1, 0);
    inst(1, 0);
    inst(1, 0);
    inst(1, 10);
    EXPECT_EQ(instCycles(), (std::vector<u16>{3, 3, 4, 0}));
    EXPECT_EQ(tp->cycle_run_start, tp->packet_ring->lastInst);
    EXPECT_EQ(tp->cycle_run_count, 1u);
    EXPECT_TRUE(eventsOf(bufferPackets(*tp)).empty());

    // The next count covers the instruction that carried the last one.
    inst(1, 0);
    inst(1, 6);
    EXPECT_EQ(instCycles(), (std::vector<u16>{3, 3, 4, 3, 3, 0}));
}

TEST_F(TimestampTest, CycleCountWithoutOpenRunIsLeftAsItIs) {
    tp->cycle_smoothing = 1;
    inst(1, 7);
    EXPECT_EQ(instCycles(), (std::vector<u16>{7}));
    EXPECT_EQ(tp->cycle_run_start, nullptr);
}

TEST_F(TimestampTest, CycleRunMismatchIsReportedInTheTrace) {
    tp->cycle_smoothing = 1;
    inst(1, 0);
    inst(1, 0);
    tp->cycle_run_count = 3;  // one instruction more than were written
    inst(1, 9);
    // The shares (3 + 3) miss the count and the walk misses the run length:
    // both are reported.
    const auto v = bufferPackets(*tp);
    ASSERT_EQ(eventsOf(v), (std::vector<u32>{63, 63}));
    EXPECT_EQ(texts(v), (std::vector<std::string>{"Cycle Smoothing Internal Error", "Cycle Smoothing Internal Error"}));
}

// ---------------------------------------------------------------------------
// Monotonic fix-up

TEST_F(TimestampTest, FixTimestampsMakesEveryTimeStrictlyIncreasing) {
    TS_Packet p[6] = {};
    p[0].type = TS_PKT_INST;
    p[0].u.instr.timetag = 5;
    p[1].type = TS_PKT_INST;
    p[1].u.instr.timetag = 5;
    p[2].type = TS_PKT_EVENT;  // no time: untouched
    p[2].u.event = 1;
    p[3].type = TS_PKT_FUNCTION_EVENT;
    p[3].u.fn_event.timetag = 4;
    p[4].type = TS_PKT_ADDRESS_SYNC;
    p[4].u.addr_sync.timetag = 9;
    p[5].type = TS_PKT_RAW_TRACE;  // stored time plus one, taken as it stands
    p[5].u.raw_trace_packet.timetag = 3;
    tp->fixTimestamps(p, 6);
    EXPECT_EQ(p[0].u.instr.timetag, 5u);
    EXPECT_EQ(p[1].u.instr.timetag, 6u);
    EXPECT_EQ(p[2].u.event, 1u);
    EXPECT_EQ(p[3].u.fn_event.timetag, 7u);
    EXPECT_EQ(p[3].u.fn_event.type, 0u);
    EXPECT_EQ(p[4].u.addr_sync.timetag, 9u);
    EXPECT_EQ(p[5].u.raw_trace_packet.timetag, 10u);

    // The state carries over to the next call within the trace.
    TS_Packet q = {};
    q.type = TS_PKT_INST;
    q.u.instr.timetag = 2;
    tp->fixTimestamps(&q, 1);
    EXPECT_EQ(q.u.instr.timetag, 11u);
}

TEST_F(TimestampTest, FixTimestampsNeverWrapsAndLeavesMissingTimes) {
    struct Case {
        const char* name;
        std::vector<u64> in;
        std::vector<u64> out;
    } cases[] = {
        {"missing time between two", {5, TS_NO_TIMESTAMP, 6}, {5, TS_NO_TIMESTAMP, 6}},
        {"missing time first", {TS_NO_TIMESTAMP, 3, 3}, {TS_NO_TIMESTAMP, 3, 4}},
        {"near the top", {TS_NO_TIMESTAMP - 1, 7, 8}, {TS_NO_TIMESTAMP - 1, TS_NO_TIMESTAMP - 1, TS_NO_TIMESTAMP - 1}},
        {"backward step", {1000, 10, 20}, {1000, 1001, 1002}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(false);
        std::vector<TS_Packet> p(c.in.size());
        for (size_t i = 0; i < p.size(); i++) {
            p[i] = {};
            p[i].type = TS_PKT_INST;
            p[i].u.instr.timetag = c.in[i];
        }
        tp->fixTimestamps(p.data(), u32(p.size()));
        for (size_t i = 0; i < p.size(); i++) EXPECT_EQ(p[i].u.instr.timetag, c.out[i]) << i;
    }
}

// ---------------------------------------------------------------------------
// Set-up

TEST_F(TimestampTest, SetUpFollowsTheSwitches) {
    tp->setTimestampSmoothing(2);
    tp->setCycleSmoothing(true);
    EXPECT_EQ(tp->ts_smoothing_mode, 2u);
    EXPECT_EQ(tp->cycle_smoothing, 1);

    gen_switch_values[XSW_TraceTSSmoothing] = 0;
    gen_switch_values[XSW_TraceCycleSmoothing] = 0;
    tp->setTimestampSmoothing(1);
    tp->setCycleSmoothing(false);
    tp->setWfiTimestampAdjust(true, 7, 8, 99);
    EXPECT_EQ(tp->ts_smoothing_mode, 2u);
    EXPECT_EQ(tp->cycle_smoothing, 1);
    EXPECT_EQ(tp->wfi_adjust_enabled, 0);
    EXPECT_EQ(tp->wfi_threshold, 3000000u);
    gen_switch_values[XSW_TraceTSSmoothing] = 1;
    gen_switch_values[XSW_TraceCycleSmoothing] = 1;
}

TEST_F(TimestampTest, WfiSetUpAddsTheDynamicItemForNewTraceServers) {
    tp->config_items.addNum("corbel version", 8);
    tp->setWfiTimestampAdjust(true, 7, 8, 99);
    EXPECT_EQ(tp->wfi_adjust_enabled, 1);
    EXPECT_EQ(tp->wfi_insts_before, 7u);
    EXPECT_EQ(tp->wfi_insts_after, 8u);
    EXPECT_EQ(tp->wfi_threshold, 99u);
    EXPECT_EQ(tp->wfi_initial_threshold, 99u);
    EXPECT_EQ(tp->wfi_adjust_dynamic, 1);
    const TraceConfigItem* item = tp->config_items.find("TS Adjust Dynamic");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(tp->config_items.getBool("TS Adjust Dynamic"));

    // An item the user turned off is followed.
    tp->config_items.setBool("TS Adjust Dynamic", false);
    tp->setWfiTimestampAdjust(true, 7, 8, 99);
    EXPECT_EQ(tp->wfi_adjust_dynamic, 0);

    // Old trace servers get no item.
    make(false);
    tp->config_items.addNum("corbel version", 7);
    tp->setWfiTimestampAdjust(true, 7, 8, 99);
    EXPECT_EQ(tp->wfi_adjust_dynamic, 0);
    EXPECT_EQ(tp->config_items.find("TS Adjust Dynamic"), nullptr);
}

TEST_F(TimestampTest, ResetWfiRestoresTheInitialThreshold) {
    wfi(20, 5, 1000);
    tp->wfi_threshold = 5000;
    tp->wfi_state = 1;
    tp->wfi_have_prev = 1;
    tp->resetWfiTimestampAdjust(false);
    EXPECT_EQ(tp->wfi_state, 0u);
    EXPECT_EQ(tp->wfi_have_prev, 0);
    EXPECT_EQ(tp->wfi_threshold, 5000u);
    tp->resetWfiTimestampAdjust(true);
    EXPECT_EQ(tp->wfi_threshold, 1000u);
}

}  // namespace
