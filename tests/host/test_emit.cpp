// Packet emission: the records each emitter appends, suppression, the
// event-to-text substitution for events the trace server does not know, task
// changes through PID packets, data-trace task tracking, and the append
// step's bookkeeping of timestamps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

namespace {

// Minimal concrete plug-in with no owner interface; its decodeChunk does nothing, so these tests
// call the packet emitters directly and read the packet ring afterwards.
class TestPlugin : public TracePlugin {
public:
    explicit TestPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init) {}
    const char* getArchName() override { return "test"; }
    const char* getTargetDescription() override { return "test"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
};

// Each test gets a fresh plug-in from make(false); tests that need shingle mode or a smaller ring
// call make again, which destroys the previous plug-in and its ring.
class EmitTest : public testing::Test {
protected:
    void SetUp() override {
        // Set up before the plug-in is made; AppendStepFillsNewestMarkerNextTime later writes a
        // value into this table directly.
        gen_switch_table_init();
        make(false);
    }
    void TearDown() override { tp.reset(); }

    // A plug-in with one heap packet buffer of `slots` packets.
    void make(bool shingle, u32 slots = 256) {
        // The old plug-in is destroyed before the new one is built; both are built from the same
        // fixture-owned init data.
        tp.reset();
        tp = std::make_unique<TestPlugin>(&init);
        tp->shingle = shingle;
        // Buffer size is in bytes at 32 per packet slot, so make(false, 2) gives 64 bytes, which
        // FullBufferIsAnInternalError fills with two Inst packets; shingle mode adds a fixed 41000
        // bytes on top.
        tp->plugin_info.output_buffer_size = slots * 32 + (shingle ? 41000 : 0);
        tp->createPacketRing(false);
        tp->packet_ring->reset();
        // Starting state: no instruction timestamp, no trigger (all-ones index), and a current tid
        // of 0xFFFFFFFF, the same value PidPackets sees in the PID of an unknown task.
        tp->last_inst_timestamp = TS_NO_TIMESTAMP;
        tp->trigger_packet_idx = 0xFFFFFFFFu;
        tp->curr_tid = 0xFFFFFFFF;
        addKernelSpace();
    }

    // A copy of the packets in the ring at the time of the call, in order; later emissions need a
    // new call.
    std::vector<TS_Packet> out() const {
        const TS_Packet_Buf* b = tp->packet_ring;
        return std::vector<TS_Packet>(b->packets(), b->packets() + b->packetCount());
    }
    // The text of the String packets from index i on (the pieces joined).
    static std::string textAt(const std::vector<TS_Packet>& v, size_t i) {
        // Each piece holds at most 16 bytes with no terminator when full, so strnlen caps at 16; a
        // 17-character text comes back as 16 bytes from the String packet plus "X" from one String
        // Cont packet.
        std::string s;
        // Returning a marker string instead of asserting makes a misplaced index show up as a
        // readable mismatch in the failure message.
        if (i >= v.size() || v[i].type != TS_PKT_STRING) return "<no string>";
        do {
            s.append(reinterpret_cast<const char*>(v[i].u.rawdata), strnlen(reinterpret_cast<const char*>(v[i].u.rawdata), 16));
            i++;
        } while (i < v.size() && v[i].type == TS_PKT_STRING_CONT);
        return s;
    }
    // The kernel's address space, so that tasks of AddressSpace 0 are known.
    void addKernelSpace() {
        // Skips when the plug-in already has address spaces; after make, a fresh plug-in normally
        // has none.
        if (tp->app_info.num_address_spaces != 0) return;
        TraceAppInfo info;
        info.num_address_spaces = 1;
        info.as_info = new TraceAddressSpaceInfo[1];
        info.as_info[0]._aid_tcs_id = TCS_ID(0, TCS_ENTITY_ADDRESS_SPACE);
        tp->app_info.copy(info);
    }
    // Registers a task with the given AddressSpace and tid under the name "task"; the PID tests
    // only treat tids registered this way as known.
    void addTask(u64 aid, u64 tid) {
        TraceTaskInfo t;
        t.set(aid, tid, 0, "task", false);
        tp->app_info.addTask(t);
    }

    TracePluginInitData init;
    std::unique_ptr<TestPlugin> tp;
};

// The is16bit field holds a size code: on fixed-length CPUs it is 1 only for 2-byte instructions,
// and on variable-length CPUs it is the byte count 1 to 4, with the opcode cut to that many low
// bytes (size 3: 0xAABBCCDD becomes 0xBBCCDD); size 0 keeps the whole opcode with code 0.
TEST_F(EmitTest, InstPacketSizeCodesAndOpcodeMasking) {
    struct Case {
        bool variable;
        int size;
        u8 is16bit;
        u32 opcode;
    };
    const Case cases[] = {
        {false, 2, 1, 0xAABBCCDD},  // fixed-length CPU: a 2-byte Thumb instruction
        {false, 4, 0, 0xAABBCCDD},
        {true, 1, 1, 0xDD},
        {true, 2, 2, 0xCCDD},
        {true, 3, 3, 0xBBCCDD},
        {true, 4, 4, 0xAABBCCDD},
        {true, 0, 0, 0xAABBCCDD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "variable=" << c.variable << " size=" << c.size);
        tp->packet_ring->reset();
        tp->plugin_info.has_variable_length_instructions = c.variable;
        // Set beforehand so each case can check that emitting an Inst packet clears it.
        tp->unknown_opcode_reported = 1;
        tp->addInstPacket(0x8000, 0xAABBCCDD, c.size, 1, 7, 1234, 0);
        auto v = out();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].type, TS_PKT_INST);
        EXPECT_EQ(v[0].address, 0x8000u);
        EXPECT_EQ(v[0].u.instr.is16bit, c.is16bit);
        EXPECT_EQ(v[0].u.instr.opcode, c.opcode);
        EXPECT_EQ(v[0].u.instr.executed, 1);
        EXPECT_EQ(v[0].u.instr.cycles, 7);
        EXPECT_EQ(v[0].u.instr.timetag, 1234u);
        // After a reset the packet is in the first slot, so lastInst must point at packets(); both
        // the ring and the plug-in take its timetag as their latest timestamp.
        EXPECT_EQ(tp->packet_ring->lastInst, tp->packet_ring->packets());
        EXPECT_EQ(tp->packet_ring->lastTimestamp, 1234u);
        EXPECT_EQ(tp->last_inst_timestamp, 1234u);
        EXPECT_EQ(tp->unknown_opcode_reported, 0);
        EXPECT_EQ(tp->instruction_seen, 1);
    }
}

// While output is suppressed, every emitter tried here drops its packet and does no timestamp
// bookkeeping, except the Trigger event (number 0), which is stored and records its index while
// suppression stays on.
TEST_F(EmitTest, SuppressedOutputKeepsOnlyTheTrigger) {
    tp->output_suppressed = 1;
    tp->addInstPacket(0x100, 0, 4, 1, 0, 50, 0);
    tp->addEventPacket(63);
    tp->addTextPackets("hidden");
    EXPECT_TRUE(out().empty());
    EXPECT_EQ(tp->packet_ring->lastInst, nullptr);
    EXPECT_EQ(tp->last_inst_timestamp, TS_NO_TIMESTAMP);  // no bookkeeping at all

    tp->addEventPacket(0);  // Trigger
    auto v = out();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].type, TS_PKT_EVENT);
    EXPECT_EQ(v[0].u.event, 0u);
    EXPECT_EQ(tp->output_suppressed, 1);
    EXPECT_EQ(tp->trigger_packet_idx, 0u);

    // A second trigger keeps the first index.
    tp->output_suppressed = 0;
    // Here the Inst packet sits at index 1 and the new trigger at 2, yet trigger_packet_idx stays
    // 0.
    tp->addInstPacket(0x100, 0, 4, 1, 0, 50, 0);
    tp->addEventPacket(0);
    EXPECT_EQ(tp->trigger_packet_idx, 0u);
}

TEST_F(EmitTest, TextIsCutInto16BytePieces) {
    // An empty formatted text emits no packet at all.
    tp->addTextPackets("%s", "");
    EXPECT_TRUE(out().empty());

    tp->addTextPackets("%s", "0123456789abcdef");  // exactly 16: no terminator
    auto v = out();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].type, TS_PKT_STRING);
    EXPECT_EQ(0, std::memcmp(v[0].u.rawdata, "0123456789abcdef", 16));

    tp->packet_ring->reset();
    // The 17th character spills into a String Cont packet padded with zeros after it.
    tp->addTextPackets("%s%c", "0123456789abcdef", 'X');  // 17
    v = out();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].type, TS_PKT_STRING_CONT);
    EXPECT_EQ(v[1].u.rawdata[0], 'X');
    for (int i = 1; i < 16; i++) EXPECT_EQ(v[1].u.rawdata[i], 0) << i;

    tp->packet_ring->reset();
    // The %I64x conversion handles the 64-bit argument; the result is 20 characters, so textAt
    // joins two pieces.
    tp->addTextPackets("aid=0x%I64x n=%d", u64(0x1234567890ULL), 5);
    EXPECT_EQ(textAt(out(), 0), "aid=0x1234567890 n=5");
}

TEST_F(EmitTest, RawTextPackets) {
    // Versions below 7 drop raw text packets entirely, with no placeholder.
    tp->corbel_version = 6;  // too old a trace server: nothing
    tp->addRawTextPacket("abc", 10, false);
    EXPECT_TRUE(out().empty());

    tp->corbel_version = 7;
    // A null text still yields one packet: length 0 with bit 64 set, which marks the first piece
    // of a text.
    tp->addRawTextPacket(nullptr, 11, false);
    auto v = out();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].type, TS_PKT_RAW_TRACE);
    EXPECT_EQ(v[0].u.raw_trace_packet.size, 64);
    EXPECT_EQ(v[0].u.raw_trace_packet.timetag, 11u);
    EXPECT_EQ(tp->last_inst_timestamp, 11u);  // taken when none was set

    tp->packet_ring->reset();
    // Ten characters split 7 + 3; bit 64 is on the first piece only, and the true argument sets
    // bit 128 on both pieces; last_inst_timestamp keeps 11 because it was already set.
    tp->addRawTextPacket("0123456789", 20, true);
    v = out();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].u.raw_trace_packet.size, 7 | 64 | 128);
    EXPECT_EQ(0, std::memcmp(v[0].u.raw_trace_packet.data, "0123456", 7));
    EXPECT_EQ(v[1].u.raw_trace_packet.size, 3 | 128);
    EXPECT_EQ(0, std::memcmp(v[1].u.raw_trace_packet.data, "789", 3));
    EXPECT_EQ(v[1].u.raw_trace_packet.timetag, 20u);
    EXPECT_EQ(tp->last_inst_timestamp, 11u);

    // Formatted form: timetag is the last instruction time plus one, marked
    // unless raw packets are displayed.
    tp->packet_ring->reset();
    tp->display_raw_packets = 1;
    tp->addRawTextPacketf("%d", 42);
    v = out();
    ASSERT_EQ(v.size(), 1u);
    // The timetag field is 12 (11 + 1) while TS_Packet_get_timestamp reads 11, so the two values
    // differ by one here.
    EXPECT_EQ(v[0].u.raw_trace_packet.timetag, 12u);
    EXPECT_EQ(v[0].u.raw_trace_packet.size, 2 | 64);
    EXPECT_EQ(TS_Packet_get_timestamp(&v[0]), 11u);
}

// Counts above 7 are cut to 7; a negative count still emits a packet, with size 0 and the given
// timetag.
TEST_F(EmitTest, RawTraceBytesAreCutToSeven) {
    const u8 bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    tp->addRawTracePacket(10, bytes, 0);
    tp->addRawTracePacket(-3, bytes, 5);
    auto v = out();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].u.raw_trace_packet.size, 7);
    EXPECT_EQ(0, std::memcmp(v[0].u.raw_trace_packet.data, bytes, 7));
    EXPECT_EQ(v[1].u.raw_trace_packet.size, 0);
    EXPECT_EQ(v[1].u.raw_trace_packet.timetag, 5u);
}

// The first four bytes are skipped, so counts of 4 or less emit nothing; 17 bytes leave 13, split
// 12 + 1, and the last piece carries op[16] = 16.
TEST_F(EmitTest, ExtendedOpcodesSkipTheFirstFourBytes) {
    u8 op[17];
    for (int i = 0; i < 17; i++) op[i] = static_cast<u8>(i);
    tp->addExtendedOpcodePackets(4, op);
    tp->addExtendedOpcodePackets(0, op);
    EXPECT_TRUE(out().empty());
    tp->addExtendedOpcodePackets(17, op);
    auto v = out();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].type, TS_PKT_EXTENDED_OPCODE);
    EXPECT_EQ(v[0].u.extended_opcode.num_bytes, 12u);
    EXPECT_EQ(0, std::memcmp(v[0].u.extended_opcode.data, op + 4, 12));
    EXPECT_EQ(v[1].u.extended_opcode.num_bytes, 1u);
    EXPECT_EQ(v[1].u.extended_opcode.data[0], 16);
}

TEST_F(EmitTest, DataPacketsAtConsecutiveAddresses) {
    const u64 values[3] = {0x11, 0x22, 0x33};
    // Arguments are count, access, start address, size, values and the uncorrelated flag; each
    // value's address advances by the size, giving 0x2000, 0x2004 and 0x2008.
    tp->addDataPackets(3, 9, 0x2000, 4, values, 1);
    tp->addDataPacket(2, 0x3000, 16, 5, 0);  // refused: above 8 bytes
    auto v = out();
    ASSERT_EQ(v.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(v[i].type, TS_PKT_DATA);
        EXPECT_EQ(v[i].address, 0x2000u + 4u * i);
        EXPECT_EQ(v[i].u.data.value, values[i]);
        EXPECT_EQ(v[i].u.data.access, 9);
        EXPECT_EQ(v[i].u.data.size, 4);
        EXPECT_EQ(v[i].u.data.uncorrelated, 1);
        EXPECT_EQ(v[i].reconstructed, 0);
    }
}

// The 16 register bytes are read as checked below: value from bytes 0-7, register number from
// bytes 8-11, size at byte 12 and access at byte 13; a wall-clock sync needs both the
// wall_clock_sync setting and a nonzero trace time.
TEST_F(EmitTest, SyncFunctionAndRegisterPackets) {
    tp->addAddressSyncPacket(0x4000, 99);
    tp->addFunctionEventPacket(3, 0x5000, 77);
    const u8 reg[16] = {1, 0, 0, 0, 0, 0, 0, 0, 13, 0, 0, 0, 4, 2, 0, 0};
    tp->addRegValPacket(reg);
    tp->addWallClockSyncPacket(5, 6, 100);  // item off: nothing
    tp->wall_clock_sync = 1;
    tp->addWallClockSyncPacket(5, 6, 0);  // no trace time: nothing
    tp->addWallClockSyncPacket(0x1122334455ULL, 0x1ABCDEF, 100);
    auto v = out();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].type, TS_PKT_ADDRESS_SYNC);
    EXPECT_EQ(v[0].address, 0x4000u);
    EXPECT_EQ(TS_Packet_get_timestamp(&v[0]), 99u);
    EXPECT_EQ(v[1].type, TS_PKT_FUNCTION_EVENT);
    EXPECT_EQ(v[1].u.fn_event.type, 3u);
    EXPECT_EQ(TS_Packet_get_timestamp(&v[1]), 77u);
    EXPECT_EQ(v[2].type, TS_PKT_REGVAL);
    EXPECT_EQ(v[2].u.regval.value, 1u);
    EXPECT_EQ(v[2].u.regval.regnum, 13u);
    EXPECT_EQ(v[2].u.regval.size, 4);
    EXPECT_EQ(v[2].u.regval.access, 2);
    EXPECT_EQ(v[3].type, TS_PKT_WALLCLOCK_SYNC);
    EXPECT_EQ(v[3].address, 0u);
    EXPECT_EQ(v[3].u.clock_sync.timetag, 100u);
    EXPECT_EQ(u64(v[3].u.clock_sync.seconds), 0x1122334455ULL);
    // Only the low 24 bits of the microseconds survive, so 0x1ABCDEF reads back as 0xABCDEF.
    EXPECT_EQ(u64(v[3].u.clock_sync.microseconds), 0xABCDEFu);
    EXPECT_EQ(tp->packet_ring->lastTimestamp, 100u);
}

TEST_F(EmitTest, EventsTheServerDoesNotKnowBecomeText) {
    // With 66 announced, events 0-65 pass as Event packets; higher numbers are replaced according
    // to their description.
    ASSERT_EQ(tp->init_data.corbel_tspe_max, 66u);
    // Beyond the announced count, below 128.
    // (Texts of numbers from 75 on belong to the table.)
    tp->events[100] = TraceEventDescription{gen_strdup("Custom exception"), 0, 0, 0, 1, 0};
    tp->events[101] = TraceEventDescription{gen_strdup("Custom loss"), 0, 1, 0, 0, 1};

    // The exception description becomes Interrupt (25) followed by its name as text; the loss
    // description becomes Error (63) followed by FIFO Overflow (2).
    tp->addEventPacket(65);  // known: an Event packet
    tp->addEventPacket(100);
    tp->addEventPacket(101);
    auto v = out();
    ASSERT_GE(v.size(), 1u);
    EXPECT_EQ(v[0].type, TS_PKT_EVENT);
    EXPECT_EQ(v[0].u.event, 65u);
    ASSERT_EQ(v[1].type, TS_PKT_EVENT);
    EXPECT_EQ(v[1].u.event, 25u);  // Interrupt
    EXPECT_EQ(textAt(v, 2), "Custom exception");
    size_t i = 2;
    while (i < v.size() && v[i].type != TS_PKT_EVENT) i++;
    ASSERT_LT(i + 1, v.size());
    EXPECT_EQ(v[i].u.event, 63u);      // Error
    EXPECT_EQ(v[i + 1].type, TS_PKT_EVENT);
    EXPECT_EQ(v[i + 1].u.event, 2u);   // FIFO Overflow
    for (const TS_Packet& p : v) {
        if (p.type == TS_PKT_EVENT) {
            EXPECT_LT(p.u.event, 66u);
        }
    }
}

// With only 20 announced, even the Interrupt substitute (25) is above the limit, so it is written
// as the text "Interrupt" followed by the event's own name, and no Event packet appears.
TEST_F(EmitTest, SubstitutesHiddenByASmallEventCountDoNotRecurse) {
    // With an announced count below the substitutes themselves, an exception
    // event must still end (as text) instead of substituting forever.
    init.corbel_tspe_max = 20;
    make(false);
    ASSERT_EQ(tp->tspe_max_from_server, 1);
    tp->events[30] = TraceEventDescription{"Custom exception", 0, 0, 0, 1, 0};
    ASSERT_TRUE(tp->events[25].exception);
    tp->addEventPacket(30);
    auto v = out();
    ASSERT_FALSE(v.empty());
    for (const TS_Packet& p : v) EXPECT_NE(p.type, TS_PKT_EVENT);
    EXPECT_EQ(textAt(v, 0), "Interrupt");
    EXPECT_EQ(textAt(v, 1), "Custom exception");
    // Registered events are output when the server announced its count.
    tp->packet_ring->reset();
    // Event 200 has no description set in this test and passes through unchanged, although it is
    // far above 20.
    tp->addEventPacket(200);
    v = out();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].u.event, 200u);
}

// An Error event (63) sets the flag, the next text clears it, and a non-error event leaves it at
// 0.
TEST_F(EmitTest, ErrorEventMarksTheFollowingTextOnly) {
    tp->addEventPacket(63);
    EXPECT_EQ(tp->last_packet_was_error, 1);
    tp->addTextPackets("why");
    EXPECT_EQ(tp->last_packet_was_error, 0);
    tp->addEventPacket(65);
    EXPECT_EQ(tp->last_packet_was_error, 0);
}

// A marker pushed with an unset next_timetag is filled by the first Inst packet that follows it
// (500) and kept on later ones; Data and Event packets leave it unset, while the ring's
// lastTimestamp follows every Inst.
TEST_F(EmitTest, AppendStepFillsNewestMarkerNextTime) {
    make(true);
    TS_Packet_Buf* b = tp->packet_ring;
    ASSERT_NE(b->markerBase, nullptr);
    *b->markerCur++ = TracePacketMarker{1, 0, 0, 0, TS_NO_TIMESTAMP, TS_NO_TIMESTAMP};
    const u64 vals[1] = {1};
    tp->addDataPackets(1, 0, 0x10, 4, vals, 0);
    tp->addEventPacket(65);
    EXPECT_EQ(b->markerBase[0].next_timetag, TS_NO_TIMESTAMP);
    tp->addInstPacket(0x100, 0, 4, 1, 0, 500, 0);
    EXPECT_EQ(b->markerBase[0].next_timetag, 500u);
    tp->addInstPacket(0x104, 0, 4, 1, 0, 600, 0);
    EXPECT_EQ(b->markerBase[0].next_timetag, 500u);
    EXPECT_EQ(b->lastTimestamp, 600u);

    // Without the switch the timestamps are not tracked.
    gen_switch_values[XSW_TraceSeparateMarkerStream] = 0;
    // With XSW_TraceSeparateMarkerStream at 0, this Inst leaves lastTimestamp at 600.
    tp->addInstPacket(0x108, 0, 4, 1, 0, 700, 0);
    EXPECT_EQ(b->lastTimestamp, 600u);
}

TEST_F(EmitTest, PidPackets) {
    tp->addPidPacket(5, 0, true, false);  // neither tids nor address spaces: nothing
    EXPECT_TRUE(out().empty());

    // The high bits are ORed into the emitted tid, so tid 5 goes out as 0x300000005 and matches
    // the registered task.
    tp->plugin_info.has_tids = 1;
    tp->tid_high_bits = 0x300000000ULL;
    addTask(0, 0x300000005ULL);
    tp->addPidPacket(5, 0, true, false);
    auto v = out();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].type, TS_PKT_PID);
    EXPECT_EQ(v[0].u.pid.tid, 0x300000005ULL);
    EXPECT_EQ(v[0].u.pid.aid, 0u);
    EXPECT_EQ(tp->curr_tid, 5u);  // kept without the high part
    EXPECT_EQ(tp->pid_put, 1);

    tp->addPidPacket(5, 0, true, false);  // same task again: nothing
    EXPECT_EQ(out().size(), 1u);
    tp->addPidPacket(5, 0, true, true);  // unless forced
    EXPECT_EQ(out().size(), 2u);

    // An unknown task is announced in the trace and becomes the unknown task.
    tp->packet_ring->reset();
    // The 44-character announcement needs three 16-byte pieces; the PID then carries 0xFFFFFFFF
    // while curr_tid still records 9.
    tp->addPidPacket(9, 0, true, false);
    v = out();
    ASSERT_EQ(v.size(), 5u) << "event 42, its text in three pieces, the PID";
    EXPECT_EQ(v[0].type, TS_PKT_EVENT);
    EXPECT_EQ(v[0].u.event, 42u);
    EXPECT_EQ(textAt(v, 1), "Adding PID for unknown Task. tid=0x300000009");
    EXPECT_EQ(v[4].type, TS_PKT_PID);
    EXPECT_EQ(v[4].u.pid.tid, 0xFFFFFFFFu);
    EXPECT_EQ(tp->curr_tid, 9u);

    // The special ids never get the high part.
    tp->packet_ring->reset();
    tp->addPidPacket(0xFFFFFFFF, 0, true, false);
    v = out();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].u.pid.tid, 0xFFFFFFFFu);
}

// In shingle mode, a task change after an instruction timestamp exists puts a PrevPID naming the
// outgoing task (2) before the new PID, giving PID 1, PID 2, Inst, PrevPID 2, PID 1.
TEST_F(EmitTest, PrevPidBeforeLaterPidsOfAShingleDecode) {
    make(true);
    tp->plugin_info.has_tids = 1;
    addTask(0, 1);
    addTask(0, 2);
    tp->addPidPacket(1, 0, true, false);
    tp->addPidPacket(2, 0, true, false);  // no instruction time yet: no PrevPID
    tp->addInstPacket(0x100, 0, 4, 1, 0, 10, 0);
    tp->addPidPacket(1, 0, true, false);
    auto v = out();
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[3].type, TS_PKT_PREV_PID);
    EXPECT_EQ(v[3].u.pid.tid, 2u);
    EXPECT_EQ(v[4].type, TS_PKT_PID);
    EXPECT_EQ(v[4].u.pid.tid, 1u);

    tp->addPrevPidPacket(true);  // insert-only: nothing appended
    EXPECT_EQ(out().size(), 5u);
    // Without insert-only, the PrevPID is appended and names the current task, 1.
    tp->addPrevPidPacket(false);
    v = out();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[5].type, TS_PKT_PREV_PID);
    EXPECT_EQ(v[5].u.pid.tid, 1u);
}

// With the front slot held, an inserted PID goes to index 0 once something has been output, and
// every index after it moves up by one.
TEST_F(EmitTest, InsertedPidGoesInFrontAndShiftsMarkersAndTrigger) {
    make(true);
    tp->plugin_info.has_tids = 1;
    tp->curr_aid = 0;
    TS_Packet_Buf* b = tp->packet_ring;
    b->holdFrontSlot();

    tp->insertPidPacket(7, 0, false);  // nothing output yet: nothing
    EXPECT_EQ(b->frontSlotHeld, 1);

    tp->addInstPacket(0x100, 0, 4, 1, 0, 10, 0);
    tp->addEventPacket(0);  // trigger at index 1
    *b->markerCur++ = TracePacketMarker{5, 64, 0, 2, 10, TS_NO_TIMESTAMP};
    tp->addInstPacket(0x104, 0, 4, 1, 0, 11, 0);
    ASSERT_EQ(tp->trigger_packet_idx, 1u);

    tp->insertPidPacket(7, 99, false);
    auto v = out();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].type, TS_PKT_PID);
    EXPECT_EQ(v[0].u.pid.tid, 7u);
    EXPECT_EQ(v[0].u.pid.aid, 0u);  // the current AddressSpace, not the argument
    EXPECT_EQ(v[2].type, TS_PKT_EVENT);
    EXPECT_EQ(tp->trigger_packet_idx, 2u);
    // The marker's start moves from 2 to 3, so it still points at the 0x104 Inst; the trigger
    // index likewise moves from 1 to 2.
    EXPECT_EQ(b->markerBase[0].start_pnum, 3u);
    EXPECT_EQ(v[b->markerBase[0].start_pnum].address, 0x104u);
    EXPECT_EQ(tp->pid_put, 1);

    tp->insertPidPacket(8, 0, true);  // slot used up: nothing
    EXPECT_EQ(out().size(), 4u);
}

// Writes to tid_write_address whose value names a registered task switch tasks through PID
// packets; last_tid_write_address_value is used to drop repeated values.
TEST_F(EmitTest, TaskSwitchesSeenThroughDataTrace) {
    tp->plugin_info.has_tids = 1;
    tp->plugin_info.use_tid_write_address = 1;
    tp->app_info.tid_write_address = 0x9000;
    addTask(0, 0x1234);
    addTask(0, 0x5678);
    tp->last_tid_write_address_value = 0;

    const u64 other[1] = {0x5678};
    tp->addDataPackets(1, 0, 0x9004, 4, other, 0);  // another address: no task change
    tp->addDataPackets(1, 0, 0x9000, 4, other, 0);
    tp->addDataPackets(1, 0, 0x9000, 4, other, 0);  // same value again: nothing
    const u64 low[1] = {0x34};
    tp->addDataPackets(1, 0, 0x9000, 1, low, 0);  // a one-byte write matches the low byte
    const u64 unknown[1] = {0};
    tp->addDataPackets(1, 8, 0x9000, 4, unknown, 0);  // value not known
    const u64 none[1] = {0x4321};
    tp->addDataPackets(1, 0, 0x9000, 4, none, 0);  // no such task: nothing

    std::vector<u64> pids;
    for (const TS_Packet& p : out()) {
        if (p.type == TS_PKT_PID) pids.push_back(p.u.pid.tid);
    }
    // Expected order: 0x5678 from the first write to 0x9000, 0x1234 from the one-byte write of
    // 0x34, then 0xFFFFFFFF for the write with access 8; the write of 0x4321 adds nothing.
    EXPECT_EQ(pids, (std::vector<u64>{0x5678, 0x1234, 0xFFFFFFFF}));
    EXPECT_EQ(tp->last_tid_write_address_value, 0xFFFFFFFFu);
}

// Two 32-byte slots hold the two Inst packets; the third packet makes the process exit with code 1
// and the given message, checked in a death-test child.
TEST_F(EmitTest, FullBufferIsAnInternalError) {
    make(false, 2);
    tp->addInstPacket(0x100, 0, 4, 1, 0, 1, 0);
    tp->addInstPacket(0x104, 0, 4, 1, 0, 2, 0);
    EXPECT_EXIT(tp->addEventPacket(65), testing::ExitedWithCode(1), "plugin packet buffer filled.");
}

}  // namespace
