// Speculation of the instruction stream: P0 keys, the speculation depth,
// commit / cancel / discard / mispredict sequences and their reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "etm4_queue_test_support.h"

// Four keys (max_p0_key = 4) go to the P0 elements in queue order: E, N, P and X take 0 to 3, and
// the last E wraps back to 0.
TEST(Etm4Speculation, P0KeysWrapAndACancelGivesTheKeyBack) {
    auto p = make_etm4();
    p->max_p0_key = 4;
    auto els = fill_queue(p.get(), "EaNPXE");  // address takes no key
    EXPECT_EQ(els[0]->inst_key, 0u);
    EXPECT_EQ(els[2]->inst_key, 1u);
    EXPECT_EQ(els[3]->inst_key, 2u);
    EXPECT_EQ(els[4]->inst_key, 3u);
    EXPECT_EQ(els[5]->inst_key, 0u);
    // Five P0 elements of the six queued, all still speculative.
    EXPECT_EQ(p->inst_state->speculative_p0_count, 5u);
    // Cancelling one P0 takes the newest, the E holding key 0, and hands that key back:
    // p0_inst_key returns to 0, so the next atom reuses it.
    p->cancel_inst_queue(1);
    EXPECT_EQ(els[5]->spec_state, ETM4_SPEC_CANCELLED);
    EXPECT_EQ(p->p0_inst_key, 0u);
    ETM4Element* again = p->inst_state->add_atom_element(1, 0);
    EXPECT_EQ(again->inst_key, 0u);
}

// Each pass runs with the depth known (1) and unknown (0). Only a known depth lets a fourth P0
// past max_spec_depth = 3 force the oldest one to commit.
TEST(Etm4Speculation, DepthBeyondMaximumCommitsTheOldestOnlyOnceTheDepthIsKnown) {
    for (u8 synced : {1, 0}) {
        SCOPED_TRACE(synced);
        auto p = make_etm4();
        p->inst_state->max_spec_depth = 3;
        p->spec_depth_sync = synced;
        auto els = fill_queue(p.get(), "EEaE");
        // spec_states writes one digit per queued element, oldest first. As the table below uses
        // them, 0 is speculative, 1 committed, 2 cancelled and 3 discarded. Three P0 elements and
        // the address are at the limit, not past it, so all are speculative.
        EXPECT_EQ(spec_states(p->inst_state), "0000");
        ETM4Element* fourth = p->inst_state->add_atom_element(1, 0);
        if (synced) {
            // The oldest E commits. Three P0 elements stay speculative, the first speculative
            // pointer moves to els[1], the committed E becomes the last committed atom, and the
            // address stays speculative.
            EXPECT_EQ(spec_states(p->inst_state), "10000");
            EXPECT_EQ(p->inst_state->speculative_p0_count, 3u);
            EXPECT_EQ(p->inst_state->committed_p0_count, 1u);
            EXPECT_EQ(p->inst_state->first_speculative_p0, els[1]);
            EXPECT_EQ(p->inst_state->last_committed_atom, els[0]);
        } else {
            // With the depth unknown nothing commits, so four P0 elements stay speculative and the
            // first of them is still els[0].
            EXPECT_EQ(spec_states(p->inst_state), "00000");
            EXPECT_EQ(p->inst_state->speculative_p0_count, 4u);
            EXPECT_EQ(p->inst_state->first_speculative_p0, els[0]);
        }
        EXPECT_EQ(fourth->spec_state, ETM4_SPEC_SPECULATIVE);
        // Committing at the depth limit is not a protocol error, so neither pass leaves a report.
        EXPECT_TRUE(p->reports.empty());
    }
}

// A queue, one packet-level operation, and what the queue looks like after.
TEST(Etm4Speculation, SequencesOfCommitCancelDiscardAndMispredict) {
    // The packet-level operation each case applies once to its freshly filled queue.
    enum Op { COMMIT, CANCEL, DISCARD, MISPREDICT };
    struct Case {
        const char* name;
        const char* queue;
        Op op;
        // How many P0 elements a Commit or Cancel takes; Discard and Mispredict do not use it.
        u32 n;
        const char* states_after;  // spec states, then a new element the operation adds
        // The speculative_p0_count expected afterwards, which also decides whether
        // first_speculative_p0 must be null.
        u32 spec_count_after;
        u8 extra_type;             // element type added at the end, 0 none
        const char* report;        // expected protocol-error report, or null
    } cases[] = {
        {"cancel 2 stops at the second P0 from the newest", "EaEc", CANCEL, 2, "2222", 0, ETM4_EL_CANCEL, nullptr},
        {"cancel 1 leaves older elements alone", "EaEc", CANCEL, 1, "0022", 1, ETM4_EL_CANCEL, nullptr},
        {"cancel more than speculative cancels what there is", "EE", CANCEL, 5, "22", 0, ETM4_EL_CANCEL,
         "cancel_inst_queue called with n = 5, speculative_p0_count = 2"},
        {"cancel of a non-spec type leaves it speculative", "Ev", CANCEL, 1, "20", 0, ETM4_EL_CANCEL, nullptr},
        {"discard without speculative elements only adds the discard", "", DISCARD, 0, "", 0, ETM4_EL_DISCARD,
         nullptr},
        {"discard resolves every speculative element", "EaPcX", DISCARD, 0, "33333", 0, ETM4_EL_DISCARD, nullptr},
        {"commit 2 commits the oldest two P0 elements", "EaEE", COMMIT, 2, "1010", 1, 0, nullptr},
        {"commit beyond the speculative ones reports the shortfall", "EE", COMMIT, 3, "11", 0, 0,
         "ETM4InstructionState::commit(3) failed to commit 1 elements"},
        {"mispredict of nothing in a synchronised stream", "a", MISPREDICT, 0, "0", 0, 0, nullptr},
    };
    // Traced on "EaEc": Cancel 1 finds the newest P0, the E at index 2, and cancels it and the
    // element after it ("0022"), leaving one speculative. Cancel 2 reaches back to the E at index
    // 0 and takes all four.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_etm4();
        fill_queue(p.get(), c.queue);
        switch (c.op) {
        case COMMIT: p->inst_state->commit(static_cast<int>(c.n)); break;
        case CANCEL: p->cancel_inst_queue(c.n); break;
        case DISCARD: p->discard_inst_queue(); break;
        case MISPREDICT: p->process_mispredict(); break;
        }
        std::string expected = c.states_after;
        // The element an operation adds, a Cancel or Discard marker, is queued newest and is
        // itself speculative, so its digit is always 0.
        if (c.extra_type) expected += '0';
        EXPECT_EQ(spec_states(p->inst_state), expected);
        if (c.extra_type) {
            EXPECT_EQ(p->inst_state->newest_element()->type, c.extra_type);
        }
        EXPECT_EQ(p->inst_state->speculative_p0_count, c.spec_count_after);
        // The pointer to the first speculative P0 must be null exactly when the count is zero, in
        // both directions.
        EXPECT_EQ(p->inst_state->first_speculative_p0 == nullptr, c.spec_count_after == 0);
        if (c.report) {
            EXPECT_TRUE(p->reported(c.report)) << c.report;
        }
        // No inconsistency of the speculation pointer in any of them.
        EXPECT_FALSE(p->reported(
            "update_first_speculative_p0_ptr(): inconsistency in speculative_p0_count and first_speculative_p0"));
    }
}

// Earlier Cancel markers stay speculative, and elements already cancelled are passed over: each
// Cancel of one takes the newest P0 still speculative.
TEST(Etm4Speculation, ASecondCancelCancelsOnlyWhatIsStillSpeculative) {
    auto p = make_etm4();
    fill_queue(p.get(), "EEE");
    p->cancel_inst_queue(1);
    // The newest E is cancelled and its marker queued after it, still speculative.
    EXPECT_EQ(spec_states(p->inst_state), "0020");
    p->cancel_inst_queue(1);
    // The middle E is cancelled. The E cancelled before stays at 2 and the first marker at 0, and
    // a second marker is queued.
    EXPECT_EQ(spec_states(p->inst_state), "02200") << "the middle atom, not the one already cancelled";
    EXPECT_EQ(p->inst_state->speculative_p0_count, 1u);
    p->cancel_inst_queue(1);
    // The third Cancel takes the oldest E; all three markers remain speculative.
    EXPECT_EQ(spec_states(p->inst_state), "222000");
    EXPECT_EQ(p->inst_state->speculative_p0_count, 0u);
    EXPECT_EQ(p->inst_state->first_speculative_p0, nullptr);
    // Serials count from 1, so iser=3 is the atom the first Cancel already took; no second cancel
    // of it may be attempted.
    EXPECT_FALSE(p->reported("cancel() called on non-speculative element iser=3"));
    // Each Cancel found its one P0, so no shortfall is reported.
    EXPECT_FALSE(p->reported("cancel_inst_queue failed to cancel 1 elements"));
}

// A mispredict toggles the executed flag of the newest atom that is not cancelled, committed or
// not, and counts every toggle.
TEST(Etm4Speculation, MispredictFlipsTheNewestLiveAtomAndCountsIt) {
    auto p = make_etm4();
    auto els = fill_queue(p.get(), "NEa");
    // Committing the element itself commits only the E. The older N stays speculative, which the
    // Cancel below relies on.
    p->inst_state->commit(els[1]);
    p->process_mispredict();  // the committed E atom is the newest live one
    EXPECT_EQ(els[1]->atom.executed, 0);
    EXPECT_EQ(els[1]->atom.mispredict_count, 1);
    EXPECT_EQ(els[0]->atom.mispredict_count, 0);
    p->process_mispredict();
    // A second mispredict flips it back to executed while the count keeps rising.
    EXPECT_EQ(els[1]->atom.executed, 1);
    EXPECT_EQ(els[1]->atom.mispredict_count, 2);
    // A cancelled atom is no longer a target. The Cancel takes the newest
    // speculative atom (the N), never the committed E.
    p->cancel_inst_queue(1);
    EXPECT_EQ(els[0]->spec_state, ETM4_SPEC_CANCELLED);
    EXPECT_EQ(els[1]->spec_state, ETM4_SPEC_COMMITTED);
    // The cancelled N is skipped: the E is flipped again to not executed and its count reaches 3,
    // while the N is untouched.
    p->process_mispredict();
    EXPECT_EQ(els[0]->atom.executed, 0);
    EXPECT_EQ(els[0]->atom.mispredict_count, 0);
    EXPECT_EQ(els[1]->atom.executed, 0);
    EXPECT_EQ(els[1]->atom.mispredict_count, 3);
}

// With spec_depth_sync = 0 every operation below is ignored. No state changes, the mispredict
// leaves the E executed, and no Cancel or Discard marker is queued, so two elements remain.
TEST(Etm4Speculation, NothingHappensWhileTheDepthIsUnknown) {
    auto p = make_etm4();
    p->spec_depth_sync = 0;
    auto els = fill_queue(p.get(), "EE");
    p->cancel_inst_queue(1);
    p->discard_inst_queue();
    p->process_mispredict();
    p->inst_state->commit(1);
    EXPECT_EQ(spec_states(p->inst_state), "00");
    EXPECT_EQ(els[1]->atom.executed, 1);
    EXPECT_EQ(p->inst_state->count, 2u);
}

// Every kind of element the instruction queue holds, queued after a P0
// element that a Cancel or a Discard takes away: what belongs to the
// program's point after it goes with it (an exception return among them);
// what is not speculative (events, cycle counts, data synchronisation
// markers, conditional instructions and results, and what the probe or the
// host adds) stays. The kinds are those of the element type numbers, so a
// new one needs a row here.
TEST(Etm4Speculation, WhatACancelOrDiscardTakesAwayAfterTheOldestP0ItTakes) {
    using Make = ETM4Element* (*)(ETM4InstructionState*);
    // taken says whether a Cancel or Discard that reaches the atom queued before this element also
    // resolves it, with the same state; elements of rows with false stay speculative.
    const struct {
        u8 type;
        Make make;
        bool taken;
    } rows[] = {
        {ETM4_EL_EXCEPTION, [](ETM4InstructionState* s) { return s->add_exception_element(0x1000, 0, 3, 0); }, true},
        {ETM4_EL_ATOM, [](ETM4InstructionState* s) { return s->add_atom_element(0, 0); }, true},
        {ETM4_EL_ADDRESS, [](ETM4InstructionState* s) { return s->add_address_element(0x2000, 0, 0, 0); }, true},
        {ETM4_EL_CONTEXT, [](ETM4InstructionState* s) { return s->add_context_element(0x31, 7, 0, 0); }, true},
        {ETM4_EL_PLACEHOLDER, [](ETM4InstructionState* s) { return s->add_placeholder_element(); }, true},
        {ETM4_EL_EVENT, [](ETM4InstructionState* s) { return s->add_event_element(2); }, false},
        {ETM4_EL_TRACE_ON, [](ETM4InstructionState* s) { return s->add_trace_on_element(); }, true},
        {ETM4_EL_TRACE_STATE, [](ETM4InstructionState* s) { return s->add_trace_state_element(ETM4_SYNC_CONTEXT, 0); },
         true},
        {ETM4_EL_DATA_SYNC, [](ETM4InstructionState* s) { return s->add_data_sync_element(true, 1, 0); }, false},
        {ETM4_EL_CANCEL, [](ETM4InstructionState* s) { return s->add_cancel_element(); }, false},
        {ETM4_EL_WALLTIME, [](ETM4InstructionState* s) { return s->add_walltime_element(5, 0); }, false},
        {ETM4_EL_DISCARD, [](ETM4InstructionState* s) { return s->add_discard_element(); }, false},
        {ETM4_EL_OVERFLOW, [](ETM4InstructionState* s) { return s->add_overflow_element(); }, false},
        {ETM4_EL_COND_INST, [](ETM4InstructionState* s) { return s->add_conditional_element(3); }, false},
        {ETM4_EL_COND_RESULT, [](ETM4InstructionState* s) { return s->add_conditional_result_element(3, 0x22); },
         false},
        {ETM4_EL_COND_FLUSH, [](ETM4InstructionState* s) { return s->add_conditional_flush_element(true); }, true},
        {ETM4_EL_RESERVED, [](ETM4InstructionState* s) { return s->add_reserved_element(); }, false},
        {ETM4_EL_CYCLE_COUNT, [](ETM4InstructionState* s) { return s->add_cycle_count_element(9); }, false},
        {ETM4_EL_MARKER, [](ETM4InstructionState* s) { return s->add_marker_element(0x55); }, false},
        {ETM4_EL_INJECTED_DISCONTINUITY,
         [](ETM4InstructionState* s) { return s->add_injected_discontinuity_element(17, 1); }, false},
        {ETM4_EL_STAT_CHANGED, [](ETM4InstructionState* s) { return s->add_stat_changed_element(3, 0x8888); }, false},
        {ETM4_EL_SIMULATED_STEP, [](ETM4InstructionState* s) { return s->add_simulated_step_element(0x7000, 0); },
         false},
        {ETM4_EL_EXCEPTION_RETURN, [](ETM4InstructionState* s) { return s->add_exception_return_element(); }, true},
    };
    // Every type number up to ETM4_EL_TYPE_MAX is looked up, so a type with no row fails the
    // assertion below.
    for (u8 type = 1; type <= ETM4_EL_TYPE_MAX; type++) {
        // Data addresses and values are queued in the data stream; a
        // sentinel is never queued.
        if (type == ETM4_EL_P1 || type == ETM4_EL_P2 || type == ETM4_EL_SENTINEL) continue;
        SCOPED_TRACE("element type " + std::to_string(type));
        const auto row =
            std::find_if(std::begin(rows), std::end(rows), [type](const auto& r) { return r.type == type; });
        ASSERT_NE(row, std::end(rows)) << "no row for this element type";
        for (const u8 how : {ETM4_SPEC_CANCELLED, ETM4_SPEC_DISCARDED}) {
            SCOPED_TRACE(how == ETM4_SPEC_CANCELLED ? "Cancel" : "Discard");
            auto p = make_etm4();
            p->cond_trace = 7;
            ETM4InstructionState* s = p->inst_state;
            // First a committed atom that neither operation may touch, then a speculative atom
            // that is the oldest P0 taken, then the element under test.
            ETM4Element* stays = s->add_atom_element(1, 0);
            s->commit(stays);
            ETM4Element* taken = s->add_atom_element(1, 0);
            ETM4Element* e = row->make(s);
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(e->type, type);
            // A P0 element under test is itself the newest P0, so the Cancel must take two to
            // reach the atom before it; other kinds need only one.
            if (how == ETM4_SPEC_CANCELLED)
                p->cancel_inst_queue(etm4_is_p0_type(type) ? 2 : 1);
            else
                p->discard_inst_queue();
            EXPECT_EQ(stays->spec_state, ETM4_SPEC_COMMITTED);
            EXPECT_EQ(taken->spec_state, how);
            EXPECT_EQ(e->spec_state, row->taken ? how : u8(ETM4_SPEC_SPECULATIVE));
            // Either way no speculative P0 is left, whether or not the element under test counted
            // as one.
            EXPECT_EQ(s->speculative_p0_count, 0u);
            EXPECT_TRUE(p->reports.empty()) << p->reports[0].text;
        }
    }
}

// A Cancel over trace-state elements: one carrying a timestamp stays speculative and keeps only
// its timestamp flag, one without is cancelled, and one marked not speculative is left as it was.
TEST(Etm4Speculation, CancelledTimestampTraceStateKeepsOnlyThatFlag) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    auto els = fill_queue(p.get(), "E");
    ETM4Element* ts = s->add_trace_state_element(ETM4_SYNC_TIMESTAMP | ETM4_SYNC_ADDRESS, ETM4_SYNC_CONTEXT);
    ETM4Element* plain = s->add_trace_state_element(ETM4_SYNC_ADDRESS, 0);
    ETM4Element* exempt = s->add_trace_state_element(ETM4_TRACE_STATE_NOT_SPEC | ETM4_SYNC_ADDRESS, 0);
    s->add_atom_element(1, 0);
    // The two P0 elements are els[0] and the last atom, so Cancel 2 reaches back to els[0] and all
    // three trace states lie inside what it takes.
    p->cancel_inst_queue(2);
    EXPECT_EQ(els[0]->spec_state, ETM4_SPEC_CANCELLED);
    EXPECT_EQ(ts->spec_state, ETM4_SPEC_SPECULATIVE);
    EXPECT_EQ(ts->tstate.set_flags, ETM4_SYNC_TIMESTAMP);
    EXPECT_EQ(plain->spec_state, ETM4_SPEC_CANCELLED);
    EXPECT_EQ(exempt->spec_state, ETM4_SPEC_SPECULATIVE);
}

// Cancelling a conditional flush also takes it off the conditional queue, where adding it had put
// it.
TEST(Etm4Speculation, CancelledConditionalFlushLeavesTheConditionalQueue) {
    auto p = make_etm4();
    p->cond_trace = 7;
    ETM4InstructionState* s = p->inst_state;
    auto els = fill_queue(p.get(), "Ef");
    ASSERT_NE(els[1], nullptr);
    ASSERT_EQ(s->conditional_queue.size(), 1u);
    s->cancel(els[1]);
    EXPECT_TRUE(s->conditional_queue.empty());
    EXPECT_EQ(els[1]->spec_state, ETM4_SPEC_CANCELLED);
    // A flush the queue does not list is reported by its serial.
    ETM4Element* f = s->add_conditional_flush_element(true);
    // Emptying the queue by hand leaves the flush unlisted, so cancel() cannot find it and reports
    // its serial.
    s->conditional_queue.clear();
    s->cancel(f);
    EXPECT_TRUE(p->reported("Unable to find cancelled flush iser=" + std::to_string(f->serial)));
}

// The first commit resolves the element. Each later commit, cancel or discard of it is reported by
// serial and leaves the speculative count at 0 and the pointer null.
TEST(Etm4Speculation, ResolvingAnElementTwiceIsReportedAndKeepsCountersSane) {
    auto p = make_etm4();
    auto els = fill_queue(p.get(), "E");
    p->inst_state->commit(els[0]);
    p->inst_state->commit(els[0]);
    EXPECT_TRUE(p->reported("commit() called on non-speculative element iser=1"));
    p->inst_state->cancel(els[0]);
    EXPECT_TRUE(p->reported("cancel() called on non-speculative element iser=1"));
    p->inst_state->discard(els[0]);
    EXPECT_TRUE(p->reported("discard() called on non-speculative element iser=1"));
    EXPECT_EQ(p->inst_state->speculative_p0_count, 0u);  // never wraps below zero
    EXPECT_EQ(p->inst_state->first_speculative_p0, nullptr);
}

TEST(Etm4Speculation, DiscardMarksPendingConditionalsAndForgetsTheLastCommittedAtom) {
    auto p = make_etm4();
    p->cond_trace = 7;
    ETM4InstructionState* s = p->inst_state;
    auto els = fill_queue(p.get(), "E");
    s->commit(els[0]);
    ETM4Element* c1 = s->add_conditional_element(3);
    ETM4Element* c2 = s->add_conditional_element(35);  // same bucket
    s->add_atom_element(1, 0);
    // Before the discard, the committed E is still the last committed atom; the newer atom is
    // speculative.
    EXPECT_EQ(s->last_committed_atom, els[0]);
    p->discard_inst_queue();
    // The discard marks both pending conditionals as discarded, so none stays pending, and it
    // forgets the last committed atom.
    EXPECT_EQ(c1->cond.discarded, 1);
    EXPECT_EQ(c2->cond.discarded, 1);
    EXPECT_EQ(s->cond_pending_total(), 0u);
    EXPECT_EQ(s->last_committed_atom, nullptr);
    // With conditional trace on the discard element joins the conditional queue.
    EXPECT_EQ(s->conditional_queue.back(), s->newest_element());
    EXPECT_EQ(s->newest_element()->type, ETM4_EL_DISCARD);
}

// On the data stream every speculation operation is refused with a report naming it, and the
// element stays speculative.
TEST(Etm4Speculation, DataStreamRefusesSpeculationOperations) {
    auto p = make_etm4();
    ETM4DataState* d = p->data_state;
    ETM4Element* e = d->add_overflow_element();
    d->cancel(e);
    d->discard(e);
    d->commit(2);
    d->commit(e);
    EXPECT_TRUE(p->reported("cancel() called on invalid stream"));
    EXPECT_TRUE(p->reported("discard() called on invalid stream"));
    EXPECT_TRUE(p->reported("commit(2) called on invalid stream"));
    EXPECT_TRUE(p->reported("commit() called on invalid stream"));
    EXPECT_EQ(e->spec_state, ETM4_SPEC_SPECULATIVE);
}

// Creating an element meant for the other stream is fatal: each call exits with code 1 and prints
// its own name, with the parentheses escaped for the regular expression.
TEST(Etm4SpeculationDeathTest, InstructionOnlyCreatorsEndTheProcessOnTheDataStream) {
    auto p = make_etm4();
    EXPECT_EXIT(p->data_state->add_atom_element(1, 0), ::testing::ExitedWithCode(1), "add_atom_element\\(\\)");
    EXPECT_EXIT(p->inst_state->add_p1_element(0, 0, 0, 0), ::testing::ExitedWithCode(1), "add_p1_element\\(\\)");
}

TEST(Etm4Speculation, DataOverflowEventsFollowTheOverflowState) {
    auto p = make_etm4();
    ETM4InstructionState* s = p->inst_state;
    s->start_data_overflow(true);
    EXPECT_EQ(s->data_overflow_state, 0u);  // data trace off: nothing
    p->data_trace_on = 1;
    // Once data_trace_on is set, start_data_overflow moves the state to 1 even with a false
    // argument, and end_data_overflow returns it to 0.
    s->start_data_overflow(false);
    EXPECT_EQ(s->data_overflow_state, 1u);
    s->end_data_overflow();
    EXPECT_EQ(s->data_overflow_state, 0u);
}
