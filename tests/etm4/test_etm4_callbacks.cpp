// The reformatter callbacks of the ETMv4 decoder, reached the way the front
// end reaches them: probe records delivered through the reformatter base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "coresight/probe_reformat.h"
#include "etm4/etm4_data.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_inst.h"
#include "etm4/etm4_plugin.h"
#include "host/decode/packet_buffer.h"
#include "host/decode/ts_packet.h"
#include "test_etm4_packets_support.h"

namespace {

ProbeRecord record(u8 type, u8 b2, u8 b3, u32 value) {
    ProbeRecord r{};
    r.bytes[0] = type;
    r.bytes[2] = b2;
    r.bytes[3] = b3;
    r.bytes[4] = u8(value >> 24);
    r.bytes[5] = u8(value >> 16);
    r.bytes[6] = u8(value >> 8);
    r.bytes[7] = u8(value);
    return r;
}

class CallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        init.arch = ETM4_ARCH_CODE;
        init.corbel_tspe_max = 128;
        p = new TracePluginETM4(&client, &init);
        p->setBufferSize(1 << 20);
        p->createPacketRing(false);
        p->inst_state->set_queue_size(1024);
        p->inst_state->reset();
    }
    void TearDown() override { delete p; }

    void deliver(const ProbeRecord& r) { p->deliverProbeRecord(&r); }
    std::vector<u8> element_types() {
        std::vector<u8> out;
        for (ETM4Element* e = p->inst_state->oldest_element(); e; e = p->inst_state->next_element(e))
            if (e->type != ETM4_EL_TRACE_STATE) out.push_back(e->type);
        return out;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        TS_Packet_Buf* buf = p->packet_ring;
        for (TS_Packet* q = buf->packets(); (u8*)q < buf->cursor; q++) {
            if (q->type == TS_PKT_EVENT) out.push_back("E" + std::to_string(q->u.event));
            if (q->type == TS_PKT_STRING)
                out.push_back(std::string((const char*)q->u.rawdata, strnlen((const char*)q->u.rawdata, 16)));
            if (q->type == TS_PKT_STRING_CONT && !out.empty())
                out.back() += std::string((const char*)q->u.rawdata, strnlen((const char*)q->u.rawdata, 16));
        }
        return out;
    }

    etm4test::Client client;
    TracePluginInitData init;
    TracePluginETM4* p = nullptr;
};

TEST_F(CallbackTest, ReformatterIsSetUpForEtmv4ProbeCaptures) {
    p->resetSpool();  // resets the spool state, then runs the decoder's configureReformatter
    EXPECT_EQ(p->spool->arch, 44u);
    EXPECT_EQ(p->spool->quiet_unhandled, 1);
    EXPECT_EQ(p->spool->sequence_max, 250u) << "not the reset value 32748";
    EXPECT_EQ(p->reformat_threshold, 30u);
}

TEST_F(CallbackTest, ProbeResetOfTheTracePathIsAnOverflowWithResynchronisation) {
    ETM4InstructionState* s = p->inst_state;
    s->read_tracestate = ETM4_SYNC_FULL_MASK;
    p->trace_info_seen = 1;
    p->spec_depth_sync = 1;
    s->add_atom_element(1, 0);
    deliver(record(PROBE_REC_EVENT, PROBE_EVENT_AUTOTUNE, PROBE_AUTOTUNE_SUBTYPE, 0));
    EXPECT_EQ(messages(), (std::vector<std::string>{"E" + std::to_string(p->autotune_event)}));
    EXPECT_EQ(element_types(), (std::vector<u8>{ETM4_EL_OVERFLOW})) << "the queue started over with the overflow";
    EXPECT_EQ(s->read_tracestate & ETM4_SYNC_ASYNC, 0) << "resynchronised: an A-sync is needed again";
    EXPECT_EQ(p->trace_info_seen, 1);
    EXPECT_EQ(p->extractor.stop, 1) << "the packet being parsed is read again";
    // Another subtype is no reset.
    p->extractor.clear_stop();
    p->packet_ring->reset();
    deliver(record(PROBE_REC_EVENT, PROBE_EVENT_AUTOTUNE, 5, 0));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(p->extractor.stop, 0);
}

TEST_F(CallbackTest, CapturedDataWordsBecomeTheSimulatedStepsRecord) {
    struct Case {
        const char* what;
        u8 data_trace;
        bool record;
    } cases[] = {{"data trace on", 1, true}, {"data trace off", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        p->data_trace_on = c.data_trace;
        deliver(record(PROBE_REC_CAPTURED_DATA, 0, 1, 0x20001000));  // address
        deliver(record(PROBE_REC_CAPTURED_DATA, 0, 2, 0x11111111));  // its value
        deliver(record(PROBE_REC_CAPTURED_DATA, 0, 1, 0x20001004));
        deliver(record(PROBE_REC_CAPTURED_DATA, 0, 2, 0x22222222));
        deliver(record(PROBE_REC_CAPTURED_DATA, 0, 3, 0x8001));      // the step
        ETM4Element* step = p->inst_state->newest_element();
        ASSERT_NE(step, nullptr);
        ASSERT_EQ(step->type, ETM4_EL_SIMULATED_STEP);
        EXPECT_EQ(step->step.address, 0x8001u);
        EXPECT_EQ(p->captured_count, 0u) << "the words are used once";
        if (!c.record) {
            EXPECT_EQ(step->step.data, nullptr);
            continue;
        }
        etm4_data* d = step->step.data;
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->nelements, 2);
        EXPECT_EQ(d->address, 0x20001000u);
        EXPECT_EQ(d->get_val(0)->address, 0x20001000u);
        EXPECT_EQ(d->get_val(0)->value, 0x11111111u);
        EXPECT_EQ(d->get_val(1)->address, 0x20001004u);
        EXPECT_EQ(d->get_val(1)->value, 0x22222222u);
        EXPECT_EQ(d->get_val(1)->size, 4);
        EXPECT_TRUE(d->get_val(1)->p1_set && d->get_val(1)->p2_set && d->get_val(1)->probe_captured);
    }
}

TEST_F(CallbackTest, DiscontinuityAfterPowerOffAndPendingExceptionEffects) {
    p->target_powered_off = 1;
    p->exception_return_seen = 1;
    p->add_dotsyscall_packet = 1;
    p->check_for_disabled_at_halt = 1;
    p->notify_injected_discontinuity();
    const std::vector<std::string> m = messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "Trace Reenabled after Target Power On"), m.end());
    EXPECT_EQ(p->target_powered_off, 0);
    EXPECT_EQ(p->exception_return_seen, 0);
    EXPECT_EQ(p->add_dotsyscall_packet, 0);
    EXPECT_EQ(p->check_for_disabled_at_halt, 0);
    // Without the power-off the text does not come.
    p->packet_ring->reset();
    p->notify_injected_discontinuity();
    for (const std::string& t : messages()) EXPECT_NE(t, "Trace Reenabled after Target Power On");
}

// A status change that the probe injects with its register record is a
// trace break only while no instruction was output since the last one: the
// status-changed element (and with "Probe Flush Before Inject" the Trace
// Disabled event it brings) comes before the first instruction, never after.
TEST_F(CallbackTest, InjectedStatusQueuesOnlyBeforeTheFirstInstructionSinceABreak) {
    ETM4InstructionState* s = p->inst_state;
    s->tracestate = s->read_tracestate = ETM4_SYNC_FULL_MASK;
    auto stat_elements = [&] {
        int n = 0;
        for (u8 t : element_types()) n += t == ETM4_EL_STAT_CHANGED;
        return n;
    };
    deliver(record(PROBE_REC_STATUS_REG, 0, 1, 0x100));
    EXPECT_EQ(stat_elements(), 1) << "no instruction yet";

    ETM4DecodedInst r{};
    r.opcode = 0xd503201f;  // A64 NOP
    r.size = 4;
    p->output_instruction(0x400100, 0, &r, true, 0);
    deliver(record(PROBE_REC_STATUS_REG, 0, 1, 0x100));
    EXPECT_EQ(stat_elements(), 1) << "an instruction was output since the break";

    p->notify_injected_discontinuity();  // a trace break
    deliver(record(PROBE_REC_STATUS_REG, 0, 1, 0x100));
    EXPECT_EQ(stat_elements(), 1) << "the break emptied the queue; the new status is queued again";
    // The plain status record (type 0) always queues its element.
    deliver(record(PROBE_REC_STATUS, 0, 1, 0x100));
    EXPECT_EQ(stat_elements(), 2);
}

// After an injected discontinuity the first full timestamp tells whether
// the counter restarted: a value below the time reached before is counted on
// from that time (also by the later, partial timestamps), a larger one is
// taken as it is.
TEST_F(CallbackTest, TimestampsGoOnFromTheDiscontinuityWhenTheCounterRestarted) {
    struct Case {
        const char* what;
        u64 after;     // first full timestamp after the discontinuity
        u64 expected;  // its time
    } cases[] = {{"restarted", 0x40, 0x1000 + 0x40}, {"went on", 0x1800, 0x1800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ETM4InstructionState* s = p->inst_state;
        s->process_global_timestamp(0x1000, 0);
        EXPECT_EQ(s->converted_timestamp, 0x1000u);
        p->notify_injected_discontinuity();
        s = p->inst_state;
        s->process_global_timestamp(c.after, 0);
        EXPECT_EQ(s->converted_timestamp, c.expected);
        // A partial timestamp (low 7 bits) keeps the offset.
        s->update_read_tracestate(ETM4_SYNC_TIMESTAMP, 0);
        s->process_global_timestamp(0x7F, ~u64{0x7F});
        EXPECT_EQ(s->converted_timestamp, (c.expected & ~u64{0x7F}) + 0x7F);
        // A second discontinuity with a second restart goes on from there.
        const u64 reached = s->converted_timestamp;
        p->notify_injected_discontinuity();
        p->inst_state->process_global_timestamp(0x10, 0);
        EXPECT_EQ(p->inst_state->converted_timestamp, reached + 0x10);
    }
}

}  // namespace
