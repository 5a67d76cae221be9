// Tests of the ETMv4 queue processing: what is held back (speculation,
// missing timestamps), what is dropped without output, and the handlers
// whose output or state a fault would change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "etm4_queue_test_support.h"
#include "host/decode/packet_buffer.h"
#include "host/decode/ts_packet.h"

namespace {

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        p = make_etm4();
        p->setBufferSize(1 << 16);
        p->createPacketRing(false);
        p->inst_state->tracestate = 0xDF;
        p->inst_state->read_tracestate = 0xDF;
        p->instruction_seen = 0;
    }

    // Event packets as "E<n>" and texts, in output order.
    std::vector<std::string> output() {
        std::vector<std::string> out;
        TS_Packet_Buf* buf = p->packet_ring;
        for (TS_Packet* q = buf->packets(); (u8*)q < buf->cursor; q++) {
            std::string piece((const char*)q->u.rawdata, strnlen((const char*)q->u.rawdata, 16));
            if (q->type == TS_PKT_EVENT)
                out.push_back("E" + std::to_string(q->u.event));
            else if (q->type == TS_PKT_STRING)
                out.push_back(piece);
            else if (q->type == TS_PKT_STRING_CONT && !out.empty())
                out.back() += piece;
            else
                out.push_back("T" + std::to_string(q->type));
        }
        return out;
    }

    ETM4Element* committed(ETM4Element* e) {
        if (e->spec_state == ETM4_SPEC_SPECULATIVE) p->inst_state->commit(e);
        return e;
    }

    std::unique_ptr<RecordingETM4> p;
};

TEST_F(QueueTest, SpeculativeHeadHoldsEverythingBehindIt) {
    ETM4InstructionState* s = p->inst_state;
    fill_queue(p.get(), "EvE");
    EXPECT_TRUE(p->process_queues(false));
    EXPECT_EQ(s->unprocessed, 3u);
    // A flush does not pass a speculative head either.
    EXPECT_TRUE(p->process_queues(true));
    EXPECT_EQ(s->unprocessed, 3u);
    EXPECT_TRUE(output().empty());
}

TEST_F(QueueTest, MissingTimestampsHoldTheQueuesAndStopNearCapacity) {
    ETM4InstructionState* s = p->inst_state;
    s->set_queue_size(300);
    s->tracestate = 0xDF & ~ETM4_SYNC_TIMESTAMP;
    s->seen_timestamp = 0;
    for (int i = 0; i < 150; i++) s->add_trace_on_element();
    EXPECT_TRUE(p->process_queues(false));
    EXPECT_EQ(s->unprocessed, 150u);
    EXPECT_FALSE(p->stop_requested);
    for (int i = 0; i < 60; i++) s->add_trace_on_element();
    EXPECT_TRUE(p->process_queues(false));
    EXPECT_EQ(s->unprocessed, 210u);
    EXPECT_TRUE(p->stop_requested);
    ASSERT_NE(p->stop_message, nullptr);
    EXPECT_STREQ(p->stop_message, "CoreSight Timestamps are enabled, but the target is not outputting them.");
}

TEST_F(QueueTest, ElementsWithoutOutputAreRemoved) {
    ETM4InstructionState* s = p->inst_state;
    p->cond_trace = 7;
    committed(s->add_placeholder_element());
    s->add_cancel_element();
    s->add_conditional_element(1);
    s->add_conditional_result_element(1, 1);
    p->data_state->add_trace_state_element(ETM4_SYNC_TIMESTAMP, 0);
    EXPECT_TRUE(p->process_queues(false));
    EXPECT_EQ(s->unprocessed, 0u);
    EXPECT_EQ(p->data_state->unprocessed, 0u);
    EXPECT_TRUE(output().empty());
    EXPECT_TRUE(p->reports.empty());
}

TEST_F(QueueTest, UnknownTypesAreReportedAndDropped) {
    p->inst_state->add_reserved_element();
    p->data_state->add_event_element(1);
    EXPECT_TRUE(p->process_queues(false));
    EXPECT_TRUE(p->reported("emit_inst_element() unknown element type 19"));
    EXPECT_TRUE(p->reported("emit_data_element() unknown element type 6"));
    EXPECT_EQ(p->inst_state->unprocessed, 0u);
    EXPECT_EQ(p->data_state->unprocessed, 0u);
}

TEST_F(QueueTest, InjectedDiscontinuityDuplicates) {
    p->addEventPacket(5);
    p->inst_state->add_injected_discontinuity_element(5, 0);
    p->process_queues(false);
    EXPECT_EQ(output(), (std::vector<std::string>{"E5"}));
    p->inst_state->add_injected_discontinuity_element(5, 1);
    p->process_queues(false);
    EXPECT_EQ(output(), (std::vector<std::string>{"E5", "E5"}));
}

TEST_F(QueueTest, AddressAfterMispredictToNIsIgnored) {
    p->cur_pc = 0x1000;
    p->last_atom_was_mispredicted_to_n = 1;
    p->inst_state->add_address_element(0x2000, 0, 0, 0);
    p->inst_state->add_address_element(0x3000, 0, 0, 0);
    p->process_queues(false);
    EXPECT_EQ(p->cur_pc, 0x1000u);
    p->last_atom_was_mispredicted_to_n = 0;
    p->inst_state->add_address_element(0x4000, 1, 0, 0);
    p->process_queues(false);
    EXPECT_EQ(p->cur_pc, 0x4000u);
    EXPECT_EQ(p->cur_is, 1u);
}

TEST_F(QueueTest, OneInferredExceptionPerTraceOn) {
    // ARM vector table at 0: 0x08 is the SVC entry (event 60).
    p->exc_vector_start = 0;
    p->exc_vector_end = 0x20;
    ETM4InstructionState* s = p->inst_state;
    s->add_trace_on_element();
    s->add_address_element(0x08, 0, 0, 0);
    s->add_address_element(0x08, 0, 0, 0);
    p->process_queues(false);
    EXPECT_EQ(output(), (std::vector<std::string>{"E60"}));
    // In AArch64 state none is inferred.
    s->add_trace_on_element();
    s->add_address_element(0x08, 2, 0, 0);
    p->process_queues(false);
    EXPECT_EQ(output(), (std::vector<std::string>{"E60"}));
}

TEST_F(QueueTest, EveryOverflowIsAGap) {
    // Trace was lost at each overflow, also at one that comes while nothing
    // has been output since the last gap (the code address already lost).
    p->can_output_disabled = 3;
    p->inst_state->add_overflow_element();
    p->inst_state->add_overflow_element();
    p->process_queues(false);
    EXPECT_EQ(output(), (std::vector<std::string>{"E2", "E2"}));
    EXPECT_EQ(p->can_output_disabled, 0u);
    EXPECT_EQ(p->overflow_seen, 1);
}

TEST_F(QueueTest, EventBitsAndTheTriggerOnce) {
    // Host events stand in for the configured ones.
    for (int n = 0; n < 4; n++) p->event_resource_codes[n] = 10 + n;
    p->trigger_is_event0 = 1;
    p->inst_state->add_event_element(0x5);
    p->inst_state->add_event_element(0x1);
    p->process_queues(false);
    EXPECT_EQ(output(), (std::vector<std::string>{"E0", "E10", "E12", "E10"}));
    EXPECT_EQ(p->triggered, 1);
}

TEST_F(QueueTest, ConditionalFlushConsumesTheConditionalQueue) {
    p->cond_trace = 7;
    ETM4InstructionState* s = p->inst_state;
    s->tracestate &= ~ETM4_SYNC_CONDITIONAL;
    s->add_conditional_element(2);
    s->add_conditional_result_element(2, 1);
    ETM4Element* flush = committed(s->add_conditional_flush_element(true));
    p->process_queues(false);
    EXPECT_TRUE(s->conditional_queue.empty());
    EXPECT_TRUE(s->tracestate & ETM4_SYNC_CONDITIONAL);
    EXPECT_TRUE(p->reports.empty());

    // A flush that is no longer queued is reported with its serial.
    flush = committed(s->add_conditional_flush_element(true));
    s->remove_from_conditional_queue(flush);
    const u64 serial = flush->serial;
    p->process_queues(false);
    EXPECT_TRUE(p->reported("Conditional flush iser=" + std::to_string(serial) + " not found in conditional queue",
                            ETM4_MSG_ERROR));
}

// Korvantis context tracking: a context element that only changes the
// context ID reports a task change at exception level 0 but not above.
TEST_F(QueueTest, ContextIdChangeReportsTaskOnlyAtLevelZero) {
    struct Case {
        u8 level;
        bool reported;
    };
    for (const Case tc : {Case{1, false}, Case{0, true}}) {
        SCOPED_TRACE(int(tc.level));
        SetUp();
        p->init_data.os = 0;
        p->plugin_info.has_tids = 1;
        p->contextid_format = 1;
        ETM4InstructionState* s = p->inst_state;
        // First context (non-secure): the system task (context ID all
        // ones), in sync.
        s->add_context_element(u8(0xA0 | tc.level), 0xFFFFFFFFu, 0, 0);
        p->process_queues(false);
        ASSERT_TRUE(s->tracestate & ETM4_SYNC_OS_CONTEXT);
        p->packet_ring->reset();
        // Context ID 0 means "before the MMU": reported when looked at.
        s->add_context_element(u8(0xA0 | tc.level), 0, 0, 0);
        p->process_queues(false);
        bool found = false;
        for (const std::string& m : output()) found |= m == "trace before MMU init not supported.";
        EXPECT_EQ(found, tc.reported);
    }
}

}  // namespace
