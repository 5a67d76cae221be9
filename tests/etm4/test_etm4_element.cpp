// Element ring queues: serials, iteration across the wrap-around, handing
// out and freeing, the full-queue reset, element creators with behaviour,
// synchronisation bytes and the address history.
#include <gtest/gtest.h>

#include "etm4_queue_test_support.h"

namespace {

// Hands out and frees the oldest n elements.
void consume(ETM4InstructionState* s, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        s->invalidate_head();
        s->invalidate_element();
    }
}

void expect_counters_consistent(const ETM4StreamState* s) {
    EXPECT_EQ(s->count, s->processed + s->unprocessed);
    if (s->processed == 0) {
        EXPECT_EQ(s->first_unprocessed, s->element_start);
    }
}

}  // namespace

TEST(Etm4Element, SerialsAndNeighboursAcrossTheWrapAround) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    s->set_queue_size(4);
    p->spec_depth_sync = 0;
    fill_queue(p.get(), "aaaa");
    EXPECT_EQ(s->oldest_element()->serial, 1u);
    consume(s, 3);
    expect_counters_consistent(s);
    fill_queue(p.get(), "aaa");  // slots 0..2 again
    EXPECT_EQ(s->count, 4u);
    EXPECT_EQ(s->element_start, 3u);
    EXPECT_EQ(s->element_end, 3u);
    std::vector<u64> serials;
    for (ETM4Element* e = s->oldest_element(); e; e = s->next_element(e)) serials.push_back(e->serial);
    EXPECT_EQ(serials, (std::vector<u64>{4, 5, 6, 7}));
    std::vector<u64> back;
    for (ETM4Element* e = s->newest_element(); e; e = s->prev_element(e)) back.push_back(e->serial);
    EXPECT_EQ(back, (std::vector<u64>{7, 6, 5, 4}));
    EXPECT_EQ(s->prev_element(s->oldest_element()), nullptr);
    EXPECT_EQ(s->next_element(s->newest_element()), nullptr);
    // Searches run across the seam of the ring.
    ETM4Element* last = s->find_last([](const ETM4Element* e) { return e->serial == 4; });
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last, s->oldest_element());
    EXPECT_EQ(s->find_prev(s->newest_element(), [](const ETM4Element* e) { return e->serial == 5; })->serial, 5u);
    EXPECT_TRUE(p->reports.empty());
}

TEST(Etm4Element, HandingOutAndFreeingKeepTheCountersConsistent) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    p->spec_depth_sync = 0;
    fill_queue(p.get(), "aca");
    s->invalidate_head();
    EXPECT_EQ(s->processed, 1u);
    EXPECT_EQ(s->first_unprocessed_element()->type, ETM4_EL_CONTEXT);
    EXPECT_EQ(s->oldest_element()->output, 1);
    expect_counters_consistent(s);
    s->invalidate_element();
    EXPECT_EQ(s->count, 2u);
    expect_counters_consistent(s);
    // Freeing an element that was never handed out keeps the first
    // unprocessed index on the new oldest element.
    s->invalidate_element();
    EXPECT_EQ(s->count, 1u);
    EXPECT_EQ(s->first_unprocessed_element(), s->oldest_element());
    expect_counters_consistent(s);
    s->invalidate_element();
    EXPECT_EQ(s->oldest_element(), nullptr);
    EXPECT_EQ(s->first_unprocessed_element(), nullptr);
    EXPECT_EQ(s->newest_element(), nullptr);
}

// A ring that runs empty takes its next element at the front again, so
// that a stream whose elements go as they come keeps to the first slots
// (and their pages); one that still holds an element carries on behind it.
TEST(Etm4Element, ARingThatRunsEmptyStartsAgainAtItsFront) {
    struct Case {
        u32 kept;          // elements left in the queue after each round
        u32 touched;       // slots written after 100 rounds
    } cases[] = {{0, 3}, {1, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        auto p = make_etm4();
        ETM4InstructionState* s = p->inst_state;
        s->set_queue_size(1000);
        p->spec_depth_sync = 0;
        for (int round = 0; round < 100; ++round) {
            fill_queue(p.get(), "aaa");
            consume(s, s->count - c.kept);
            expect_counters_consistent(s);
        }
        EXPECT_EQ(s->touched, c.touched);
        fill_queue(p.get(), "a");
        EXPECT_EQ(s->index_of(s->newest_element()), c.kept == 0 ? 0u : c.touched);
        // Serials go on across the restart.
        EXPECT_EQ(s->newest_element()->serial, 301u);
        EXPECT_TRUE(p->reports.empty());
    }
}

TEST(Etm4ElementDeathTest, FreeingAnEmptyQueueEndsTheProcess) {
    auto p = make_etm4();
    EXPECT_EXIT(p->inst_state->invalidate_element(), ::testing::ExitedWithCode(1),
                "invalidate_element\\(\\): element already invalid");
}

TEST(Etm4Element, FullQueueDiscardsTheStreamsAndThePacketBeingParsed) {
    for (u8 data_on : {0, 1}) {
        SCOPED_TRACE(data_on);
        auto p = make_etm4();
        p->data_trace_on = data_on;
        ETM4InstructionState* s = p->inst_state;
        s->set_queue_size(4);
        auto els = fill_queue(p.get(), "EEaE");
        EXPECT_EQ(s->speculative_p0_count, 3u);
        ETM4Element* e = s->add_atom_element(0, 0);
        EXPECT_TRUE(p->reported("Element queue full. Discarding instruction queue"));
        EXPECT_EQ(p->reported("Element queue full. Discarding data queue"), data_on == 1);
        EXPECT_EQ(s->count, 1u);
        EXPECT_EQ(s->oldest_element(), e);
        EXPECT_EQ(e->serial, 1u);  // the stream was reset
        // The element belongs to the packet that is dropped with the queue:
        // it is queued discarded, with no P0 key, so that nothing waits on
        // it, and the parse of its packet stops.
        EXPECT_EQ(e->spec_state, ETM4_SPEC_DISCARDED);
        EXPECT_EQ(s->speculative_p0_count, 0u);
        EXPECT_EQ(s->first_speculative_p0, nullptr);
        EXPECT_EQ(p->extractor.stop, 1);
        expect_counters_consistent(s);
        // The next element is an ordinary one again.
        ETM4Element* next = s->add_atom_element(1, 0);
        EXPECT_EQ(next->spec_state, ETM4_SPEC_SPECULATIVE);
        EXPECT_EQ(s->speculative_p0_count, 1u);
        EXPECT_EQ(s->first_speculative_p0, next);
        EXPECT_EQ(s->atom_count, 2u);
        expect_counters_consistent(s);
    }
}

TEST(Etm4Element, DataQueueFullAlsoResetsTheInstructionQueue) {
    auto p = make_etm4();
    p->data_trace_on = 1;
    p->data_state->set_queue_size(2);
    fill_queue(p.get(), "Ea");
    p->data_state->add_overflow_element();
    p->data_state->add_overflow_element();
    ETM4Element* e = p->data_state->add_overflow_element();
    EXPECT_TRUE(p->reported("Element queue full. Discarding data queue"));
    EXPECT_EQ(p->data_state->count, 1u);
    EXPECT_EQ(p->data_state->oldest_element(), e);
    EXPECT_EQ(p->inst_state->count, 0u);
}

TEST(Etm4Element, FreeingTheFirstSpeculativeP0LeavesNoDanglingPointer) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    auto els = fill_queue(p.get(), "EaE");
    s->invalidate_element();  // the never handed-out speculative atom
    EXPECT_TRUE(p->reported("invalidate_element(): invalidating first speculative p0 iser=1"));
    EXPECT_TRUE(p->reported("invalidate_element(): element is speculative iser=1"));
    EXPECT_EQ(s->speculative_p0_count, 1u);
    EXPECT_EQ(s->first_speculative_p0, els[2]);
    EXPECT_EQ(s->atom_count, 1u);
    p->inst_state->commit(1);
    EXPECT_EQ(els[2]->spec_state, ETM4_SPEC_COMMITTED);
}

TEST(Etm4Element, DuplicateEventsAreFilteredOnlyWhenAdjacent) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    ETM4Element* a = s->add_event_element(5);
    EXPECT_EQ(s->add_event_element(5), a);
    EXPECT_EQ(s->count, 1u);
    s->add_event_element(6);
    s->add_event_element(5);
    EXPECT_EQ(s->count, 3u);
}

// Elements that share a key wait in the order they came. The conditional
// queue takes them from its front; a result then reaches only those of its
// key still waiting (never one the queue took, nor one of a key with the
// same low bits), however many share the key.
TEST(Etm4Element, ConditionalElementsSharingAKeyWaitInOrder) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    p->cond_trace = 7;
    std::vector<ETM4Element*> zeros;
    for (int i = 0; i < 20; i++) zeros.push_back(s->add_conditional_element(0));
    ETM4Element* k32 = s->add_conditional_element(32);
    EXPECT_EQ(s->cond_pending_count(0), 20u);
    s->pop_conditional_queue();
    s->pop_conditional_queue();
    EXPECT_FALSE(ETM4InstructionState::cond_pending(zeros[0]));
    EXPECT_FALSE(ETM4InstructionState::cond_pending(zeros[1]));
    EXPECT_EQ(s->cond_pending_count(0), 18u);
    s->add_conditional_result_element(0, 0x5);
    EXPECT_EQ(zeros[0]->cond.result, 0);
    EXPECT_EQ(zeros[1]->cond.result, 0);
    for (size_t i = 2; i < zeros.size(); i++) ASSERT_EQ(zeros[i]->cond.result, 0x5) << i;
    EXPECT_EQ(k32->cond.result, 0);
    EXPECT_EQ(s->cond_pending_total(), 1u);
    // A new element of the key waits for the next result alone.
    ETM4Element* late = s->add_conditional_element(0);
    s->add_conditional_result_element(0, 0x3);
    EXPECT_EQ(late->cond.result, 0x3);
    EXPECT_EQ(zeros[2]->cond.result, 0x5);
    EXPECT_EQ(s->cond_pending_total(), 1u);
}

TEST(Etm4Element, ConditionalElementsAndTheirKeyBuckets) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    EXPECT_EQ(s->add_conditional_flush_element(false), nullptr);  // conditional trace off
    EXPECT_EQ(s->count, 0u);
    p->cond_trace = 7;
    ETM4Element* c3 = s->add_conditional_element(3);
    ETM4Element* c35 = s->add_conditional_element(35);
    ETM4Element* c3b = s->add_conditional_element(3);
    EXPECT_EQ(s->cond_pending_count(3), 2u);
    EXPECT_EQ(s->cond_pending_count(35), 1u);
    // A result reaches every element of its key that waits, and only those
    // (35 shares the low five bits of 3).
    s->add_conditional_result_element(3, 0x9);
    EXPECT_EQ(c3->cond.result, 0x9);
    EXPECT_EQ(c3b->cond.result, 0x9);
    EXPECT_EQ(c35->cond.result, 0);
    EXPECT_EQ(s->cond_pending_count(3), 0u);
    EXPECT_EQ(s->cond_pending_total(), 1u);
    EXPECT_TRUE(ETM4InstructionState::cond_pending(c35));
    EXPECT_FALSE(ETM4InstructionState::cond_pending(c3));
    // A flush that is not quiet first records the conditional sync flag.
    s->add_conditional_flush_element(false);
    EXPECT_TRUE(s->read_tracestate & ETM4_SYNC_CONDITIONAL);
    EXPECT_EQ(s->conditional_queue.size(), 4u);
    // Freeing the unresolved conditional element reports it and unlinks it.
    consume(s, 1);  // c3 (resolved)
    s->invalidate_head();
    s->invalidate_element();  // c35, still unresolved
    EXPECT_TRUE(p->reported("Invalidating unresolved conditional element", ETM4_MSG_ERROR));
    EXPECT_EQ(s->cond_pending_total(), 0u);
    EXPECT_EQ(s->conditional_queue.front(), c3b);
}

TEST(Etm4Element, ReleaseStopsAtElementsStillNeeded) {
    auto p = make_etm4();
    p->cond_trace = 7;
    p->spec_depth_sync = 0;
    ETM4InstructionState* s = p->inst_state;
    fill_queue(p.get(), "aa");
    ETM4Element* c = s->add_conditional_element(1);
    fill_queue(p.get(), "a");
    for (int i = 0; i < 4; ++i) s->invalidate_head();
    s->release_processed_elements();
    EXPECT_EQ(s->oldest_element(), c);  // the conditional queue still needs it
    EXPECT_EQ(s->processed, 2u);
    // Close to capacity the release is forced and the queue front dropped.
    s->set_queue_size(8);
    p->cond_trace = 7;
    fill_queue(p.get(), "a");
    s->add_conditional_element(2);
    fill_queue(p.get(), "a");
    for (int i = 0; i < 3; ++i) s->invalidate_head();
    s->release_processed_elements();
    EXPECT_EQ(s->count, 0u);
    EXPECT_TRUE(p->reported("Invalidating part of conditional_queue."));
    EXPECT_TRUE(s->conditional_queue.empty());
}

TEST(Etm4Element, ReadTracestateReachesTheProcessingPositionInOrder) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    s->preset_sync_flags(true);
    // Without CoreSight timestamps, conditional trace or an OS, the preset
    // holds the timestamp, conditional and absolute-timestamp flags.
    EXPECT_EQ(s->read_tracestate, ETM4_SYNC_TIMESTAMP | ETM4_SYNC_CONDITIONAL | ETM4_SYNC_ABSOLUTE_TIMESTAMP);
    // Empty queue: the processing position follows at once.
    EXPECT_FALSE(s->update_read_tracestate(ETM4_SYNC_ASYNC, 0));
    EXPECT_EQ(s->tracestate, s->read_tracestate);
    EXPECT_EQ(s->count, 0u);
    // With queued elements a trace-state element carries the change.
    fill_queue(p.get(), "a");
    EXPECT_FALSE(s->update_read_tracestate(ETM4_SYNC_ADDRESS, 0));
    EXPECT_TRUE(s->update_read_tracestate(ETM4_SYNC_CONTEXT | ETM4_SYNC_OS_CONTEXT, 0));
    EXPECT_FALSE(s->update_read_tracestate(ETM4_SYNC_CONTEXT, 0));  // already full
    EXPECT_TRUE(etm4_fully_synced(s->read_tracestate));
    EXPECT_FALSE(etm4_fully_synced(s->tracestate));
    EXPECT_EQ(queue_types(s), (std::vector<int>{ETM4_EL_ADDRESS, ETM4_EL_TRACE_STATE, ETM4_EL_TRACE_STATE,
                                                ETM4_EL_TRACE_STATE}));
    s->update_read_tracestate(ETM4_SYNC_ADDRESS, ETM4_SYNC_ADDRESS);
    EXPECT_TRUE(p->reported("update_read_tracestate(): Can't set and clear the same flag"));
    // A reset that keeps absolute timestamps keeps bit 7 as it was.
    p->separate_streams = 1;
    s->read_tracestate = ETM4_SYNC_ABSOLUTE_TIMESTAMP;
    s->preset_read_tracestate(false);
    EXPECT_TRUE(s->read_tracestate & ETM4_SYNC_ABSOLUTE_TIMESTAMP);
    s->preset_read_tracestate(true);
    EXPECT_FALSE(s->read_tracestate & ETM4_SYNC_ABSOLUTE_TIMESTAMP);
}

TEST(Etm4Element, AddressHistoryAndDecompression) {
    auto p = make_etm4();
    ETM4StreamState* s = p->data_state;
    struct Step {
        u64 address;
        u32 code;
        u64 r0, r1, r2;
    } steps[] = {
        {0x1000, 0, 0x1000, 0, 0},
        {0x1020, 0, 0x1020, 0, 0},        // same 64-byte block: no shift
        {0x2000, 0, 0x2000, 0x1020, 0},
        {0x3000, 1, 0x3000, 0x2000, 0},   // entry 1 takes entry 0
        {0x4000, 2, 0x4000, 0x3000, 0x2000},
        {0x5000, 9, 0x5000, 0x3000, 0x2000},  // bad code: reported, entry 0 still set
    };
    for (const Step& st : steps) {
        s->update_address_regs(st.address, st.code);
        EXPECT_EQ(s->address_regs[0].address, st.r0);
        EXPECT_EQ(s->address_regs[1].address, st.r1);
        EXPECT_EQ(s->address_regs[2].address, st.r2);
    }
    EXPECT_TRUE(p->reported("update_address_regs() reg is 9"));
    EXPECT_EQ(s->decompress_address(0x34, 1, 8), 0x3034u);
    EXPECT_EQ(s->decompress_address(0xABCDEF0123456789ull, 0, 64), 0xABCDEF0123456789ull);

    // add_address shifts the history and, while the address is to be
    // re-established, flags the element and restores address sync.
    ETM4InstructionState* is = p->inst_state;
    is->read_tracestate = ETM4_SYNC_REESTABLISH_ADDRESS;
    is->add_address(0x8000, 1, 0, true);
    EXPECT_EQ(is->address_regs[0].address, 0x8000u);
    EXPECT_EQ(is->address_regs[0].is, 1u);
    ETM4Element* e = is->oldest_element();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, ETM4_EL_ADDRESS);
    EXPECT_EQ(e->addr.flags, 2u);
    EXPECT_TRUE(is->read_tracestate & ETM4_SYNC_ADDRESS);
    is->add_address(0x9000, 0, 0, false);
    EXPECT_EQ(is->count, 2u);  // the trace-state element only
    EXPECT_EQ(is->address_regs[1].address, 0x8000u);
}

TEST(Etm4Element, ResetStartsTheStreamOver) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    p->cond_trace = 7;
    fill_queue(p.get(), "EaX");
    s->add_conditional_element(4);
    s->last_matched_element = s->oldest_element();
    s->reset();
    EXPECT_EQ(s->count, 0u);
    EXPECT_EQ(s->speculative_p0_count, 0u);
    EXPECT_EQ(s->first_speculative_p0, nullptr);
    EXPECT_EQ(s->last_matched_element, nullptr);
    EXPECT_TRUE(s->conditional_queue.empty());
    EXPECT_EQ(s->cond_pending_total(), 0u);
    EXPECT_EQ(s->add_placeholder_element()->serial, 1u);
    // The data stream's reset leaves its value-key tables at "lost".
    p->data_state->reset();
    EXPECT_EQ(p->data_state->p0_from_val_key[0], p->lost_sentinel);
    EXPECT_EQ(p->data_state->index_from_val_key[63], ETM4_NO_VAL_INDEX);
}
