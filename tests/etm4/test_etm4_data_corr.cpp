// Tests of the ETMv4 data-trace correlation: P1 elements matched with atoms
// by P0 key, values filled in from P2 elements, data-sync placement,
// waiting, and the Data packets output for an instruction's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gen_xswitch.h"
#include "etm4/etm4_data.h"
#include "test_etm4_packets_support.h"

using namespace etm4test;
using ::testing::ElementsAre;

namespace {

// One Data packet from the ring, reduced to the fields the tests compare. The defaulted `==` lets
// `ElementsAre` compare whole records.
struct DataOut {
    u64 address;
    u64 value;
    int access;
    int size;
    int uncorrelated;
    bool operator==(const DataOut&) const = default;
};
// Prints address, value and access in hex so a failed comparison can be read.
std::ostream& operator<<(std::ostream& os, const DataOut& d) {
    return os << std::hex << "{0x" << d.address << " 0x" << d.value << " acc 0x" << d.access << " sz " << std::dec
              << d.size << " u" << d.uncorrelated << "}";
}

// Fixture with data trace, values and addresses on, 64 value keys, P0 keys wrapping at 32,
// tracestate 0xFF, a fresh data state and `open_data` 1. P1 and P2 processing therefore starts
// synchronised.
class DataCorrTest : public PacketTest {
protected:
    void SetUp() override {
        PacketTest::SetUp();
        gen_switch_table_init();
        p->data_trace_on = 1;
        p->data_values_traced = 1;
        p->data_addrs_traced = 1;
        p->num_p1_keys = 64;
        p->max_p0_key = 32;
        p->spec_depth_sync = 1;
        p->inst_state->tracestate = 0xFF;
        p->data_state->reset();
        p->open_data = 1;
    }

    // Atoms with consecutive P0 keys from `first`; committed.
    std::vector<ETM4Element*> atoms(u32 n, u32 first = 0) {
        std::vector<ETM4Element*> out;
        for (u32 i = 0; i < n; i++) {
            ETM4Element* a = p->inst_state->add_atom_element(1, 0);
            // Keys wrap modulo `max_p0_key`. With the maximum set to 16, `atoms(24, 0)` gives keys
            // 0..15 and then 0..7.
            a->inst_key = (first + i) % p->max_p0_key;
            a->spec_state = ETM4_SPEC_COMMITTED;
            out.push_back(a);
        }
        return out;
    }

    std::vector<DataOut> data_packets() {
        std::vector<DataOut> out;
        TS_Packet_Buf* buf = p->packet_ring;
        // Walks the ring from its first packet up to the cursor in steps of `TS_Packet` and keeps
        // only Data packets.
        for (TS_Packet* q = buf->packets(); (u8*)q < buf->cursor; q++)
            if (q->type == TS_PKT_DATA)
                out.push_back({q->address, q->u.data.value, q->u.data.access, q->u.data.size, q->u.data.uncorrelated});
        return out;
    }

    std::vector<std::string> text() { return messages(); }
    bool said(const std::string& s) {
        for (const auto& m : messages())
            if (m.find(s) != std::string::npos) return true;
        return false;
    }
    // Decoder errors appear as an "E63" message followed by the text. This matches only that pair,
    // not the text alone.
    bool error63(const std::string& s) {
        const auto m = messages();
        for (size_t i = 0; i + 1 < m.size(); i++)
            if (m[i] == "E63" && m[i + 1].find(s) != std::string::npos) return true;
        return false;
    }

    // A record as the instruction output would fill it.
    etm4_data* fill(ETM4Element* atom, u8 n, u8 size, bool store, bool exclusive = false) {
        // A record is allocated from the pool only if the atom has none yet, so values already
        // placed by `process_p1` and `process_p2` are kept.
        if (!atom->atom.data) atom->atom.data = p->alloc_etm4_data();
        etm4_data* r = atom->atom.data;
        r->nelements = n;
        r->size = size;
        r->store = store;
        r->load = !store;
        r->exclusive = exclusive;
        return r;
    }
};

// ---------------------------------------------------------------------------
// Matching P1 and P2 elements
// ---------------------------------------------------------------------------

TEST_F(DataCorrTest, P1FollowsTheLastMatchedElementAndP2FillsTheValue) {
    // Atoms carry keys 10..13 and the last matched element is a[0]. The P1 (address 0x8000, P0 key
    // 12, value key 7, index 0) moves the match to a[2] and records the address. Value key 7 stays
    // linked to a[2] at index 0 until its P2 fills 0xCAFE and unlinks the key.
    auto a = atoms(4, 10);
    p->inst_state->last_matched_element = a[0];
    p->inst_state->lme_valid = 1;
    ETM4DataState* d = p->data_state;
    ETM4Element* p1 = d->add_p1_element(0x8000, 12, 7, 0);
    EXPECT_EQ(p->process_p1(p1), 0);
    EXPECT_EQ(p->inst_state->last_matched_element, a[2]);
    etm4_data* r = a[2]->atom.data;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->p1_count, 1);
    EXPECT_EQ(r->address, 0x8000u);
    EXPECT_EQ(d->p0_from_val_key[7], a[2]);
    EXPECT_EQ(d->index_from_val_key[7], 0u);
    EXPECT_EQ(d->p0_elements_waiting_for_val_key_read[7], a[2]);

    ETM4Element* p2 = d->add_p2_element(0xCAFE, 7, 0);
    EXPECT_EQ(p->process_p2(p2), 0);
    EXPECT_EQ(r->p2_count, 1);
    EXPECT_EQ(r->get_val(0)->value, 0xCAFEu);
    EXPECT_EQ(d->p0_from_val_key[7], nullptr);
    EXPECT_EQ(d->index_from_val_key[7], ETM4_NO_VAL_INDEX);

    // A one-element 4-byte load. With its value present, `emit_data_packets` gives one packet with
    // access flags 1, while the address-only loads in LoadMultipleWithAddressesOnly show 9.
    fill(a[2], 1, 4, false);
    EXPECT_TRUE(p->has_pending_data_values(a[2]));
    EXPECT_FALSE(p->has_missing_data_values(a[2]));
    p->emit_data_packets(r);
    EXPECT_THAT(data_packets(), ElementsAre(DataOut{0x8000, 0xCAFE, 1, 4, 0}));
}

// A P1 for P0 key 5, which no queued atom carries, returns 1 so the caller waits for more
// instruction elements.
TEST_F(DataCorrTest, P1WaitsForItsInstructionAndForAnUnfinishedValueKey) {
    auto a = atoms(2, 0);
    p->inst_state->last_matched_element = a[0];
    ETM4DataState* d = p->data_state;
    // Key 5 has not been traced yet: wait for more instruction elements.
    ETM4Element* later = d->add_p1_element(0x10, 5, 1, 0);
    EXPECT_EQ(p->process_p1(later), 1);
    // Key 2 is reused after the P2 of its first P1 was parsed: the second
    // P1 waits until that value has been filled in.
    ETM4Element* first = d->add_p1_element(0x20, 1, 2, 0);
    ETM4Element* value = d->add_p2_element(0x99, 2, 0);
    ETM4Element* reuse = d->add_p1_element(0x30, 1, 2, 1);
    // The P2 parsed after the first P1 is linked to it, so that P1 does not expect to lose its
    // value.
    EXPECT_EQ(first->p1.no_p2, 0);
    EXPECT_EQ(p->process_p1(first), 0);
    EXPECT_EQ(p->process_p1(reuse), 1);
    EXPECT_EQ(p->process_p2(value), 0);
    // Once the P2 has filled index 0, the reused key is free and the second P1 goes onto a[1] as
    // well, which makes `p1_count` 2.
    EXPECT_EQ(p->process_p1(reuse), 0);
    EXPECT_EQ(a[1]->atom.data->get_val(0)->value, 0x99u);
    EXPECT_EQ(a[1]->atom.data->p1_count, 2);

    // An atom already output frees its value key too.
    ETM4Element* third = d->add_p1_element(0x40, 1, 3, 2);
    // Value key 3 is linked to a[1]. Marking a[1] as output frees the key, so the next P1 on key 3
    // does not wait.
    ASSERT_EQ(p->process_p1(third), 0);
    a[1]->output = 1;
    EXPECT_EQ(p->process_p1(d->add_p1_element(0x50, 1, 3, 3)), 0);
}

TEST_F(DataCorrTest, WithoutSynchronisationP1AndP2AreDropped) {
    auto a = atoms(2);
    // With `open_data` 0, both elements are dropped silently: no record, no messages.
    p->open_data = 0;
    ETM4Element* p1 = p->data_state->add_p1_element(0x10, 1, 3, 0);
    EXPECT_EQ(p->process_p1(p1), 0);
    EXPECT_EQ(a[1]->atom.data, nullptr);
    ETM4Element* p2 = p->data_state->add_p2_element(1, 3, 0);
    EXPECT_EQ(p->process_p2(p2), 0);
    EXPECT_TRUE(messages().empty());
}

TEST_F(DataCorrTest, NoLastMatchedElementLosesP1sUntilTheNextNote) {
    // No last matched element is set and `lme_valid` is clear. The P1 is counted lost, value key 3
    // is linked to `cancelled_sentinel`, and the instruction side's data sync closes.
    atoms(2);
    ETM4DataState* d = p->data_state;
    ETM4Element* p1 = d->add_p1_element(0x10, 1, 3, 0);
    EXPECT_EQ(p->process_p1(p1), 0);
    EXPECT_EQ(d->p1_lost, 1);
    EXPECT_EQ(d->p0_from_val_key[3], p->cancelled_sentinel);
    EXPECT_EQ(p->open_data, 0);  // the instruction side closed its data sync
    ETM4Element* p2 = d->add_p2_element(0x55, 3, 0);
    // `open_data` is reopened so the P2 reaches the cancelled-sentinel path instead of the
    // unsynchronised drop shown in WithoutSynchronisationP1AndP2AreDropped.
    p->open_data = 1;
    EXPECT_EQ(p->process_p2(p2), 0);
    EXPECT_EQ(d->p0_from_val_key[3], nullptr);
    EXPECT_TRUE(said("Discarding P2 element as cancelled"));
}

TEST_F(DataCorrTest, ReusedValueKeyCountsTheEarlierValueAsNotPresent) {
    auto a = atoms(2);
    p->inst_state->last_matched_element = a[0];
    ETM4DataState* d = p->data_state;
    ETM4Element* p1 = d->add_p1_element(0x10, 0, 9, 0);
    ASSERT_EQ(p->process_p1(p1), 0);
    // A later P1 reuses key 9 before the P2 of the first came.
    d->add_p1_element(0x20, 1, 9, 0);
    // Queuing the second P1 on key 9 is enough, without processing it, to settle the first. Index
    // 0 of a[0] now counts as a P2 that will not come, and the key is unlinked.
    etm4_data* r = a[0]->atom.data;
    EXPECT_EQ(r->p2_count, 1);
    EXPECT_EQ(r->p2_not_present_count, 1);
    EXPECT_EQ(r->get_val(0)->p2_not_present, 1);
    EXPECT_EQ(d->p0_from_val_key[9], nullptr);
    EXPECT_EQ(d->index_from_val_key[9], ETM4_NO_VAL_INDEX);
    p->explain_data_packets(r);
    EXPECT_TRUE(said("Data Discarded (no P2): idx=0"));
}

TEST_F(DataCorrTest, TransferIndexBeyondTheRecordIsReportedNotFatal) {
    // Index 40 lies beyond the 32 values a record holds (indices 0..31). The P1 is reported under
    // E63 and returns 0, so decoding goes on, and the atom gets no record.
    auto a = atoms(1, 4);
    p->inst_state->last_matched_element = a[0];
    ETM4Element* p1 = p->data_state->add_p1_element(0x10, 4, 1, 40);
    EXPECT_EQ(p->process_p1(p1), 0);
    EXPECT_TRUE(error63("has transfer index 40 beyond 31"));
    EXPECT_EQ(a[0]->atom.data, nullptr);
}

TEST_F(DataCorrTest, P2WithoutLinkedAtom) {
    // A P2 on a key with no linked atom is an E63 error. A P2 on a key linked to `lost_sentinel`
    // is discarded with a message, and the link is cleared.
    ETM4DataState* d = p->data_state;
    d->p0_from_val_key[4] = nullptr;
    ETM4Element* p2 = d->add_p2_element(1, 4, 0);
    EXPECT_EQ(p->process_p2(p2), 0);
    EXPECT_TRUE(error63("No P0 element for P2 element with vkey=4"));

    d->p0_from_val_key[5] = p->lost_sentinel;
    EXPECT_EQ(p->process_p2(d->add_p2_element(1, 5, 0)), 0);
    EXPECT_TRUE(said("Discarding P2 element because the linked P1 was lost due to overflow"));
    EXPECT_EQ(d->p0_from_val_key[5], nullptr);
}

TEST_F(DataCorrTest, UncorrelatedValueFollowsTheSetting) {
    struct Case {
        u32 setting;
        bool overflow;
        size_t packets;
        bool error;
    } cases[] = {{0, false, 0, false}, {1, false, 1, false}, {2, false, 0, true}, {1, true, 0, false}};
    // Value key 6 is linked to a[0], then the atom is released before its P2, so the open value
    // moves to `uncorrelated[6]`. Setting 0 drops it, 1 emits a packet flagged uncorrelated, and 2
    // reports E63 instead. With `overflow_seen`, setting 1 emits nothing and turns
    // `uncorrelated_data` to 0. Every case frees the slot.
    for (const auto& c : cases) {
        // A fresh decoder per case keeps the packets and messages of one case from counting in the
        // next.
        TearDown();
        SetUp();
        p->uncorrelated_data = c.setting;
        p->overflow_seen = c.overflow;
        auto a = atoms(1);
        p->inst_state->last_matched_element = a[0];
        ETM4DataState* d = p->data_state;
        ASSERT_EQ(p->process_p1(d->add_p1_element(0x4000, 0, 6, 0)), 0);
        // No instruction output has filled the size, so it is set here, and the packet takes its
        // size 2 from it.
        a[0]->atom.data->get_val(0)->size = 2;
        // The atom is released before its value comes.
        p->inst_state->invalidate_head();
        p->inst_state->invalidate_element();
        EXPECT_TRUE(d->uncorrelated[6].in_use);
        EXPECT_EQ(d->p0_from_val_key[6], nullptr);
        EXPECT_EQ(p->process_p2(d->add_p2_element(0x77, 6, 0)), 0);
        const auto out = data_packets();
        ASSERT_EQ(out.size(), c.packets) << c.setting;
        if (c.packets) {
            EXPECT_EQ(out[0], (DataOut{0x4000, 0x77, 0, 2, 1}));
        }
        EXPECT_EQ(error63("Uncorrelated data:  address=0000000000004000 value=0000000000000077 vkey=6"), c.error);
        EXPECT_FALSE(d->uncorrelated[6].in_use);
        if (c.overflow) {
            EXPECT_EQ(p->uncorrelated_data, 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// Output of a record
// ---------------------------------------------------------------------------

TEST_F(DataCorrTest, LoadMultipleWithAddressesOnly) {
    // With values not traced, four P1s on the atom with key 3 (value keys 10..13, indices 0..3,
    // addresses 4 apart) complete the record. None counts as missing, and each gives an
    // address-only packet.
    p->data_values_traced = 0;
    auto a = atoms(1, 3);
    p->inst_state->last_matched_element = a[0];
    ETM4DataState* d = p->data_state;
    for (u8 i = 0; i < 4; i++) ASSERT_EQ(p->process_p1(d->add_p1_element(0x2000 + 4 * i, 3, 10 + i, i)), 0);
    etm4_data* r = fill(a[0], 4, 4, false);
    EXPECT_FALSE(p->has_missing_data_values(a[0]));
    p->emit_data_packets(r);
    EXPECT_THAT(data_packets(), ElementsAre(DataOut{0x2000, 0, 9, 4, 0}, DataOut{0x2004, 0, 9, 4, 0},
                                            DataOut{0x2008, 0, 9, 4, 0}, DataOut{0x200C, 0, 9, 4, 0}));

    // Addresses not traced: address 0 and flag 0x10.
    p->packet_ring->cursor = (u8*)p->packet_ring->packets();
    // The cursor was rewound to the start of the ring so that only this second output is read.
    p->data_addrs_traced = 0;
    p->emit_data_packets(r);
    for (const auto& o : data_packets()) {
        EXPECT_EQ(o.address, 0u);
        EXPECT_EQ(o.access, 0x19);
    }
}

TEST_F(DataCorrTest, StoreExclusiveStatusDecidesTheOutput) {
    struct Case {
        u64 status;
        bool show_failed;
        int flags;      // of the one store output, -1 for none
    } cases[] = {{0, false, 2}, {1, false, -1}, {1, true, 2 | 4}, {0, true, 2}};
    // Index 1 of a store-exclusive record holds the status, and it never becomes a packet of its
    // own. Status 0 outputs the store with flags 2. Status 1 outputs nothing unless
    // `show_failed_stores` is on, which adds 4.
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        p->show_failed_stores = c.show_failed;
        etm4_data* r = p->alloc_etm4_data();
        r->nelements = 2;
        r->size = 4;
        r->store = 1;
        r->exclusive = 1;
        r->address = 0x3000;
        r->max_index = 2;
        etm4_data_val* v0 = r->get_val(0);
        v0->p1_set = v0->p2_set = 1;
        v0->value = 0x1234;
        etm4_data_val* st = r->get_val(1);
        st->p1_set = st->p2_set = 1;
        st->value = c.status;
        p->emit_data_packets(r);
        const auto out = data_packets();
        if (c.flags < 0) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], (DataOut{0x3000, 0x1234, c.flags, 4, 0}));
        }
        // This record belongs to no atom, so it goes back to the pool here.
        p->free_etm4_data(r);
    }
}

TEST_F(DataCorrTest, NullRecordsAreReported) {
    // Null records produce an E63 report from each function.
    p->emit_data_packets(nullptr);
    p->explain_data_packets(nullptr);
    EXPECT_TRUE(error63("Null data in emit_data_packets()"));
    EXPECT_TRUE(error63("Null data in explain_data_packets()"));
}

TEST_F(DataCorrTest, RecordPoolReusesClearedRecords) {
    // A freed record is the next one handed out, and it comes back cleared. `get_val(32)` ends the
    // process with exit code 1, since indices stop at 31. `free_all_etm4_data` empties the free
    // list.
    etm4_data* r = p->alloc_etm4_data();
    r->nelements = 3;
    r->get_val(5)->value = 9;
    p->free_etm4_data(r);
    etm4_data* again = p->alloc_etm4_data();
    EXPECT_EQ(again, r);
    EXPECT_EQ(again->nelements, 0);
    EXPECT_EQ(again->peek_val(5), nullptr);
    EXPECT_EXIT(again->get_val(32), ::testing::ExitedWithCode(1), "");
    p->free_etm4_data(again);
    p->free_all_etm4_data();
    EXPECT_EQ(p->data_free_list, nullptr);
}

// ---------------------------------------------------------------------------
// Placing data-sync notes and the last matched element
// ---------------------------------------------------------------------------

TEST_F(DataCorrTest, NoteMatchingTheFirstInstructionDataSync) {
    // The instruction queue holds keys 0..2, data sync 2.0, then keys 3 and 4. The data side's
    // matching sync is followed directly by a P1 for key 1, so that P1 carries the sync. It
    // matches the first data sync in the queue, which becomes the overflow guard, and key 1 is
    // placed on a[1].
    auto a = atoms(3, 0);  // keys 0, 1, 2
    ETM4Element* ds = p->inst_state->add_data_sync_element(true, 2, 0);
    atoms(2, 3);
    ETM4DataState* d = p->data_state;
    d->add_data_sync_element(true, 2, 0);
    d->last_was_data_sync = 1;
    ETM4Element* p1 = d->add_p1_element(0x10, 1, 4, 0);
    ASSERT_NE(p1->p1.sync, nullptr);
    EXPECT_EQ(p->process_p1(p1), 0);
    EXPECT_EQ(p->inst_state->data_overflow_guard, ds);
    EXPECT_EQ(p->inst_state->last_matched_element, a[1]);
    EXPECT_NE(a[1]->atom.data, nullptr);
    EXPECT_EQ(p->open_data, 1);
    EXPECT_TRUE(said("sync from start of queue"));
}

TEST_F(DataCorrTest, NoteWithAnotherSyncAtTheQueueStartIsLost) {
    // The queue starts with data sync 1, but the note is for sync 2. The P1 is reported under E63,
    // counted lost, and data sync closes.
    atoms(2);
    p->inst_state->add_data_sync_element(true, 1, 0);
    ETM4DataState* d = p->data_state;
    d->add_data_sync_element(true, 2, 0);
    d->last_was_data_sync = 1;
    ETM4Element* p1 = d->add_p1_element(0x10, 1, 4, 0);
    EXPECT_EQ(p->process_p1(p1), 0);
    EXPECT_TRUE(error63("Insufficient Data Analysis Size to correlate data sync 2.0"));
    EXPECT_EQ(d->p1_lost, 1);
    EXPECT_EQ(p->open_data, 0);
}

TEST_F(DataCorrTest, UnplacedNoteWaitsUntilTheNextDataSync) {
    atoms(2);
    // Nothing in the instruction queue matches the recorded data-side sync. `process_p1` returns 1
    // with correlation pending, and stays pending on a second try.
    p->open_data = 0;
    ETM4DataState* d = p->data_state;
    ETM4Element* ds = d->add_data_sync_element(true, 2, 0);
    // The data side has handed out the numbered sync; its window is open.
    ds->dsync.number_link = 0;
    ds->dsync.timestamp_before = 0x100;
    p->record_data_side_data_sync(ds);
    d->last_was_data_sync = 1;
    d->datasync_timestamp_before = 0x100;
    ETM4Element* p1 = d->add_p1_element(0x10, 1, 4, 0);
    EXPECT_EQ(p->process_p1(p1), 1);
    EXPECT_EQ(d->datasync_correlation_pending, 1);
    EXPECT_EQ(p->process_p1(p1), 1);  // still pending
    // A data sync queued in the instruction stream ends the wait.
    p->inst_state->add_data_sync_element(true, 2, 0);
    // Queuing the instruction-side data sync alone clears the pending flag, before any further
    // `process_p1`.
    EXPECT_EQ(d->datasync_correlation_pending, 0);
}

TEST_F(DataCorrTest, NoteWithoutHistoryIsDiscarded) {
    // No data-side sync has been recorded, so the note cannot be placed. The P1 is discarded with
    // an E63 report and returns 0.
    p->open_data = 0;
    ETM4DataState* d = p->data_state;
    d->last_was_data_sync = 1;
    ETM4Element* p1 = d->add_p1_element(0x10, 1, 4, 0);
    EXPECT_EQ(p->process_p1(p1), 0);
    EXPECT_TRUE(error63("output_numbered_datasyncs is empty when processing P1 after datasync"));
}

TEST_F(DataCorrTest, NoteIsPlacedByOverlappingTimestampWindows) {
    // On the instruction side, sync 4 lies between timestamps 0x1000 and 0x1100. On the data side,
    // the matching sync lies between 0x1010 and 0x1090, inside that window, so the note is placed
    // by timestamps.
    ETM4InstructionState* is = p->inst_state;
    atoms(3, 0);  // keys 0, 1, 2
    is->read_tracestate |= ETM4_SYNC_TIMESTAMP;
    is->process_global_timestamp(0x1000, 0);
    ETM4Element* ds = is->add_data_sync_element(true, 4, 0);
    is->pending_numbered_markers.push_back(ds);
    is->process_global_timestamp(0x1100, 0);  // closes the window [0x1000, 0x1100]
    EXPECT_EQ(ds->dsync.timestamp_after, 0x1100u);
    ds->dsync.first_after_timestamp = 1;

    ETM4DataState* d = p->data_state;
    p->open_data = 0;
    d->read_tracestate |= ETM4_SYNC_TIMESTAMP;
    d->process_global_timestamp(0x1010, 0);
    ETM4Element* dds = d->add_data_sync_element(true, 4, 0);
    d->process_global_timestamp(0x1090, 0);
    d->last_was_data_sync = 1;
    ETM4Element* p1 = d->add_p1_element(0x10, 1, 4, 0);
    ASSERT_EQ(p1->p1.sync->timestamp_after, 0x1090u);
    dds->dsync.number_link = 0;
    p->record_data_side_data_sync(dds);

    EXPECT_EQ(p->process_p1(p1), 0);
    EXPECT_EQ(is->data_overflow_guard, ds);
    EXPECT_TRUE(said("sync from timestamps"));
    EXPECT_EQ(p->open_data, 1);
    // Markers queued before the matched sync are used up by the placement.
    EXPECT_TRUE(is->pending_numbered_markers.empty() || is->pending_numbered_markers.front()->serial >= ds->serial);
    // Keys other than the P1's now drop the P2s of earlier P1s.
    EXPECT_EQ(d->p0_from_val_key[9], p->lost_sentinel);
}

TEST(DataCorrWindows, OverlapTests) {
    // `timestamps_overlap` takes the instruction before/after and data before/after values. A zero
    // before or after value fails unless relaxed. The by-128 test needs at least that much
    // overlap: 100..200 against 150..300 overlaps by 50 and fails, while 100..400 against 150..300
    // overlaps by 150 and passes.
    struct Case {
        bool relaxed;
        u64 itb, ita, dtb, dta;
        bool overlap, by128;
    } cases[] = {
        {false, 100, 400, 150, 300, true, true},
        {false, 100, 200, 150, 300, true, false},  // overlap of 50
        {false, 100, 200, 201, 300, false, false},
        {false, 0, 400, 150, 300, false, false},   // no before value
        {true, 0, 400, 0, 300, true, true},        // accepted while resynchronising
        {false, 100, 0, 150, 300, false, false},   // no after value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TracePluginETM4::timestamps_overlap(c.relaxed, c.itb, c.ita, c.dtb, c.dta), c.overlap) << c.itb;
        EXPECT_EQ(TracePluginETM4::timestamps_overlap_by_128(c.relaxed, c.itb, c.ita, c.dtb, c.dta), c.by128) << c.itb;
    }
}

TEST_F(DataCorrTest, FirstMatchMarksAtomsHalfTheKeySpaceBackAsLost) {
    p->max_p0_key = 16;
    auto a = atoms(24, 0);  // keys 0..15, 0..7
    // `lme_valid` 0 means no earlier match, so this first `set_last_matched_element` marks the
    // older atoms as `data_lost` and makes `lme_valid` 1.
    p->inst_state->lme_valid = 0;
    // First match at the second key 5 (a[21]); target key (8 + 5 + 1) % 16 = 14
    // is a[14]: every atom before it has lost its data.
    p->set_last_matched_element(a[21], nullptr);
    for (int i = 0; i < 24; i++) EXPECT_EQ(a[i]->atom.data_lost, i < 14 ? 1 : 0) << i;
    EXPECT_EQ(p->inst_state->lme_valid, 1);
}

// ---------------------------------------------------------------------------
// Waiting for data
// ---------------------------------------------------------------------------

TEST_F(DataCorrTest, DataWaitIsBounded) {
    // `data_wait_check` returns true to wait. a[0], behind the last match a[2], waits with the P2
    // bit set in the waiting mask. An atom whose data is lost never waits.
    auto a = atoms(3);
    bool overflow = true;
    p->inst_state->last_matched_element = a[2];
    EXPECT_TRUE(p->data_wait_check(a[0], &overflow));
    EXPECT_FALSE(overflow);
    EXPECT_NE(p->inst_state->waiting_type_mask & (1u << ETM4_EL_P2), 0u);

    a[0]->atom.data_lost = 1;
    EXPECT_FALSE(p->data_wait_check(a[0], &overflow));
    a[0]->atom.data_lost = 0;

    // The data stream has moved far beyond the atom.
    auto more = atoms(4 * 32 + 2);
    // 130 more atoms, over four times the 32-key space, put the match far past a[0]. The check
    // stops waiting without reporting overflow.
    p->inst_state->last_matched_element = more.back();
    EXPECT_FALSE(p->data_wait_check(a[0], &overflow));
    EXPECT_FALSE(overflow);

    // A nearly full queue cannot wait.
    p->inst_state->last_matched_element = a[2];
    // With room for only 100 more data elements, the check stops waiting and reports overflow.
    p->data_state->set_queue_size(p->data_state->count + 100);
    EXPECT_FALSE(p->data_wait_check(a[0], &overflow));
    EXPECT_TRUE(overflow);
}

TEST_F(DataCorrTest, OverflowResetQueuesAnOverflow) {
    // `overflow_reset` appends an overflow element to the instruction queue. It also sets
    // `trace_info_seen`, clears `data_trace_active` and opens the window.
    atoms(2);
    p->overflow_reset();
    const ETM4Element* last = p->inst_state->newest_element();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->type, ETM4_EL_OVERFLOW);
    EXPECT_EQ(p->trace_info_seen, 1);
    EXPECT_EQ(p->data_trace_active, 0);
    EXPECT_EQ(p->inst_state->window_open, 1);
}

}  // namespace
