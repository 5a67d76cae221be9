// The ETMv4 instruction-trace packet parser, driven with hand-encoded packet
// bytes: the A-sync search, payload readers, Trace Info, Trace On,
// Timestamp, Cycle Count, Commit, the address and context packets and their
// address history, atoms, speculation packets, events, exceptions and the
// conditional-instruction packets, and the protocol errors of each.
#include <regex>

#include "etm4/test_etm4_packets_support.h"

using namespace etm4test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// ---------------------------------------------------------------------------
// Synchronisation
// ---------------------------------------------------------------------------

TEST_F(PacketTest, ASyncOfElevenZerosAndEightySynchronises) {
    auto lines = run(cat(async(), {0xF7}));
    EXPECT_EQ(lines.back(), "Inst: Atom Format 1: ");  // atoms dropped before Trace Info
    EXPECT_TRUE(p->inst_state->read_tracestate & ETM4_SYNC_ASYNC);
    EXPECT_TRUE(p->inst_state->tracestate & ETM4_SYNC_ASYNC);
    EXPECT_THAT(elems(), IsEmpty());
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PacketTest, TenZerosDoNotSynchroniseAndTheSearchMovesOnByteByByte) {
    Bytes b(10, 0x00);
    b.push_back(0x80);
    b.push_back(0x01);  // a Trace Info header before A-sync is a single skipped byte
    b.push_back(0x00);
    for (int i = 0; i < 12; i++) b.push_back(0x11);
    auto lines = run(b);
    EXPECT_FALSE(p->inst_state->read_tracestate & ETM4_SYNC_ASYNC);
    // Every byte is looked at on its own: each packet consumed one byte.
    EXPECT_EQ(lines.size(), b.size());
    for (const std::string& l : lines) EXPECT_THAT(l, HasSubstr("Waiting for A-Sync"));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PacketTest, GarbageBeforeASyncIsSkipped) {
    Bytes b = {0x01, 0x9A, 0x00, 0x00, 0x55};
    run(cat(cat(b, synced()), {0xF7}));
    EXPECT_THAT(elems(), ElementsAre("E"));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PacketTest, InvalidASyncAfterSynchronisationIsAProtocolError) {
    Bytes bad(11, 0x00);
    bad[6] = 0x01;
    bad.push_back(0x80);
    run(cat(cat(synced(), bad), {0xF7, 0xF7}));
    EXPECT_THAT(errors(), ElementsAre("Invalid A-sync"));
    // The stream is back to waiting for A-sync: the atoms behind are not parsed.
    EXPECT_THAT(elems(), IsEmpty());
    EXPECT_FALSE(p->inst_state->read_tracestate & ETM4_SYNC_ASYNC);
}

TEST_F(PacketTest, PacketCutOffAtTheEndIsNotParsed) {
    // A 32-bit Long Address with only two of its four bytes.
    run(cat(synced(), {0x9A, 0x10, 0x20}));
    EXPECT_THAT(elems(), IsEmpty());
    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_EQ(p->inst_state->address_regs[0].address, 0u);
}

TEST_F(PacketTest, UnknownHeadersAreProtocolErrors) {
    for (u8 h : {0xA0, 0xAF, 0x2C, 0x05, 0x47}) {
        SCOPED_TRACE(h);
        TearDown();
        SetUp();
        auto lines = run(cat(synced(), {h}));
        // The packet is dropped and its header byte skipped while the
        // stream looks for the next A-sync.
        EXPECT_EQ(lines.back(), "Inst: Waiting for A-Sync");
        EXPECT_THAT(errors(), ElementsAre("Unknown Packet"));
    }
}

// A protocol error inside a packet drops the packet there: none of its
// later bytes takes effect, and the stream looks for an A-sync from the
// byte after its header. The decode is then the same wherever a chunk
// boundary cuts the bytes.
TEST_F(PacketTest, BrokenPacketIsDroppedTheSameWhereverTheChunkIsCut) {
    struct Case {
        const char* what;
        Bytes broken;
        const char* error;
    } cases[] = {
        // A PLCTL with its continuation bit, then one announcing four
        // fields, which would take zeros of the A-sync after it.
        {"Trace Info continuation", {0x01, 0x8F, 0x0F}, "Trace Info PLCTL Continuation bit set"},
        // A count longer than 32 bits, whose reading would take the first
        // zero of the A-sync as its last byte.
        {"payload overrun", {0x2E, 0x81, 0x81, 0x81, 0x81, 0x81}, "Payload longer than 32 bits"},
        {"long address", {0x9A, 0x80, 0x00, 0x00, 0x00}, "Invalid IS0 long address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = cat(cat(cat(synced(), {0xF7}), c.broken), cat(cat(async(), {0x01, 0x00}), {0xF6, 0xF7}));
        TearDown();
        SetUp();
        run(data);
        const std::vector<std::string> whole_elems = elems(), whole_errors = errors();
        EXPECT_THAT(whole_errors, ElementsAre(c.error));
        EXPECT_THAT(whole_elems, ElementsAre("N", "E")) << "the atom before the error went with the resync";
        EXPECT_EQ(p->p0_inst_key, 2u) << "the A-sync after the broken packet was found";
        for (size_t k = 1; k < data.size(); k++) {
            TearDown();
            SetUp();
            run_chunks({Bytes(data.begin(), data.begin() + long(k)), Bytes(data.begin() + long(k), data.end())});
            EXPECT_EQ(elems(), whole_elems) << "cut after byte " << k;
            EXPECT_EQ(errors(), whole_errors) << "cut after byte " << k;
            if (HasFailure()) break;
        }
    }
}

TEST_F(PacketTest, ExtensionPackets) {
    // Discard: the speculation depth becomes known, speculative P0 elements go.
    auto lines = run(cat(async(), {0x00, 0x03, 0xF7, 0x00, 0x42}));
    EXPECT_EQ(p->trace_info_seen, 1);
    EXPECT_THAT(elems(), ElementsAre("discard", "E"));  // atoms count from the Discard on
    EXPECT_EQ(lines.back(), "Inst: Unknown Extension Packet");
    EXPECT_THAT(errors(), IsEmpty());

    TearDown();
    SetUp();
    lines = run(cat(synced(), {0x00, 0x05}));
    EXPECT_EQ(lines.back(), "Inst: Overflow");
    EXPECT_THAT(elems(), ElementsAre("discard", "ovf"));
    EXPECT_FALSE(p->inst_state->read_tracestate & ETM4_SYNC_ASYNC);
    EXPECT_EQ(p->trace_info_seen, 1);
    EXPECT_EQ(p->data_trace_active, 0);
}

// ---------------------------------------------------------------------------
// Payload readers
// ---------------------------------------------------------------------------

struct PayloadCase {
    const char* name;
    Bytes bytes;
    u32 limit;
    u64 value;
    u32 bits;
    bool overrun;
};

class PayloadTest : public PacketTest {
protected:
    // Feeds the bytes (behind a padding byte so that the stream still has
    // data afterwards) and reads one payload.
    void feed(const Bytes& b) {
        raw = frames(cat(b, {0x00, 0x00}));
        p->extractor.reset(true);
        p->etb_reformatter.reset();
        p->etb_reformatter.init(raw.data(), u32(raw.size()));
        const u8 ids[1] = {kInstId};
        char* error = nullptr;
        ASSERT_TRUE(p->extractor.setup(&p->etb_reformatter, ids, 1, false, nullptr, p, &error));
        gen_free(error);
    }
};

TEST_F(PayloadTest, ThirtyTwoBitReader) {
    const PayloadCase cases[] = {
        {"one byte", {0x05}, 32, 5, 7, false},
        {"two bytes", {0x81, 0x01}, 32, 0x81, 14, false},
        {"five bytes full", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, 0xFFFFFFFF, 32, false},
        {"masked to limit", {0xFF, 0x7F}, 10, 0x3FF, 10, false},
        {"19-bit overrun", {0x80, 0x80, 0x80, 0x01}, 19, 0, 19, true},
        {"long run keeps low bits", {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, 32, 1, 32, true},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.bytes);
        u8 overrun = 0;
        u32 bits = 0;
        EXPECT_EQ(etm4_read_payload32(p, kInstId, c.limit, &overrun, &bits), c.value);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(overrun != 0, c.overrun);
        EXPECT_EQ(p->extractor.next(kInstId, false), 0x00) << "reader consumed the wrong byte count";
    }
}

TEST_F(PayloadTest, SixtyFourBitReader) {
    const PayloadCase cases[] = {
        {"three bytes", {0xFF, 0xFF, 0x7F}, 72, 0x1FFFFF, 21, false},
        {"ninth byte 8 bits at limit 64",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFF},
         64,
         0xFF00000000000000ull,
         64,
         false},
        {"ninth byte 7 bits at limit 72",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         72,
         0x7FFFFFFFFFFFFFFFull,
         63,
         false},
        {"masked to limit", {0xFF, 0xFF, 0x03}, 16, 0xFFFF, 21, false},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.bytes);
        u8 overrun = 0;
        u32 bits = 0;
        EXPECT_EQ(etm4_read_payload64(p, kInstId, c.limit, &overrun, &bits), c.value);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(overrun != 0, c.overrun);
        EXPECT_EQ(p->extractor.next(kInstId, false), 0x00) << "reader consumed the wrong byte count";
    }
}

TEST_F(PacketTest, PayloadOverrunIsReportedOnce) {
    // Trace Info with a P0 key of seven continuation bytes.
    run(cat(synced(), {0x01, 0x02, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}));
    EXPECT_THAT(errors(), ElementsAre("Payload longer than 32 bits"));
}

// ---------------------------------------------------------------------------
// Trace Info, Trace On, Timestamp
// ---------------------------------------------------------------------------

TEST_F(PacketTest, TraceInfoFields) {
    p->cond_c_key = 5;
    p->cond_r_key = 6;
    p->data_trace_on = 1;
    auto lines = run(cat(async(), {0x01, 0x0B, 0x23, 0x07, 0x81, 0x01}));
    EXPECT_EQ(lines.back(), "Inst: Trace Info: PLCTL: 0x0b, Info: 0x23, P0 key: 7, Cycle Threshold: 0x00000081");
    EXPECT_EQ(p->p0_inst_key, 7u);
    EXPECT_EQ(p->cycle_count_threshold, 0x81u);
    EXPECT_EQ(p->cond_c_key, 0u);
    EXPECT_EQ(p->cond_r_key, 0u);
    EXPECT_EQ(p->trace_info_seen, 1);
    EXPECT_EQ(p->data_trace_active, 1);
    EXPECT_EQ(p->inst_state->trace_info_seen, 1);  // next timestamp complete
    const u8 rf = p->inst_state->read_tracestate;
    EXPECT_TRUE(rf & ETM4_SYNC_CONDITIONAL);
    EXPECT_TRUE(rf & ETM4_SYNC_REESTABLISH_ADDRESS);  // no address known yet
}

TEST_F(PacketTest, TraceInfoClearsTheAddressHistory) {
    run(cat(synced(), {0x9A, 0x04, 0x02, 0x03, 0x04, 0x01, 0x00}));
    EXPECT_EQ(p->inst_state->address_regs[0].address, 0u);
    EXPECT_EQ(p->inst_state->address_regs[1].address, 0u);
}

TEST_F(PacketTest, TraceInfoSpecAddsPlaceholdersThatTakeTheKeysUpToKey) {
    // KEY 5, SPEC 3.
    run(cat(async(), {0x01, 0x06, 0x05, 0x03, 0xF7}));
    EXPECT_THAT(elems(), ElementsAre("P", "P", "P", "E"));
    std::vector<u32> keys;
    for (ETM4Element* e = p->inst_state->oldest_element(); e; e = p->inst_state->next_element(e))
        if (etm4_is_p0_element(e)) keys.push_back(e->inst_key);
    EXPECT_THAT(keys, ElementsAre(2u, 3u, 4u, 5u));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PacketTest, TraceInfoSpecErrors) {
    // Deeper than the maximum speculation depth.
    p->inst_state->max_spec_depth = 2;
    run(cat(async(), {0x01, 0x04, 0x03}));
    EXPECT_THAT(errors(), ElementsAre("Trace Info Spec is 3, which is more elements than max speculative depth 2."));

    // A second Trace Info whose SPEC does not match what was traced.
    TearDown();
    SetUp();
    run(cat(synced(), {0x01, 0x04, 0x03}));
    EXPECT_THAT(errors(),
                ElementsAre("Trace Info Spec is 3, which does not match the number of elements than have been traced 0."));
}

TEST_F(PacketTest, TraceInfoContinuationBitsAreErrors) {
    run(cat(async(), {0x01, 0x80, 0x00}));
    EXPECT_THAT(errors(), ElementsAre("Trace Info PLCTL Continuation bit set"));
}

TEST_F(PacketTest, TraceOn) {
    p->inst_state->seen_timestamp = 1;
    p->inst_state->seen_timestamp2 = 1;
    p->clear_ts_seen_after_trace_on = 1;
    p->data_trace_active = 1;
    auto lines = run(cat(synced(), {0x04}));
    EXPECT_EQ(lines.back(), "Inst: Trace On, iser=1");
    EXPECT_THAT(elems(), ElementsAre("on"));
    EXPECT_EQ(p->data_trace_active, 0);
    EXPECT_EQ(p->inst_state->seen_timestamp, 0);
}

TEST_F(PacketTest, TimestampFieldWidths) {
    // First Timestamp after Trace Info: three bytes are the whole value.
    auto lines = run(cat(synced(), {0x02, 0x81, 0x82, 0x03}));
    EXPECT_THAT(lines.back(), HasSubstr(", 0xc101(21), cyc 0"));
    EXPECT_EQ(p->inst_state->trace_info_seen, 0);

    // Later: a three-byte field replaces only the low 21 bits (the field is
    // masked to them); with 0x03 a cycle count follows.
    lines = run({0x03, 0xFF, 0xFF, 0x7F, 0x85, 0x01});
    EXPECT_THAT(lines.back(), HasSubstr(", 0x1fffff(21), cyc 133"));

    // A full 64-bit value: the ninth byte holds bits 56 to 63 (its bit 7
    // is bit 63, not a continuation), so the atom after it is an atom; a
    // cycle count of 20 bits follows in full.
    lines = run({0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x80, 0x80, 0x20, 0xF7});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr(", 0x81ffffffffffffff(64), cyc 524288"));
    EXPECT_EQ(p->inst_state->raw_timestamp, 0x81ffffffffffffffull);
    EXPECT_THAT(lines.back(), HasSubstr("Inst: Atom Format 1: E"));
    EXPECT_THAT(errors(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Cycle Count and Commit
// ---------------------------------------------------------------------------

TEST_F(PacketTest, CycleCountFormats) {
    struct Case {
        const char* name;
        u8 commit_mode;
        Bytes bytes;
        const char* line;
        std::vector<std::string> elements;
        int commits;
    } cases[] = {
        {"format 1 with commit", 0, {0x0E, 0x02, 0x05}, "Inst: Cycle Count 1: Commit 2, cyc 5", {"cyc5"}, 2},
        {"format 1 unknown count", 0, {0x0F, 0x01}, "Inst: Cycle Count 1: Commit 1, cyc 0", {}, 1},
        {"format 1 commit option", 1, {0x0E, 0x06}, "Inst: Cycle Count 1: Commit 0, cyc 6", {"cyc6"}, 0},
        {"format 1 20-bit count", 1, {0x0E, 0x80, 0x80, 0x20}, "Inst: Cycle Count 1: Commit 0, cyc 524288",
         {"cyc524288"}, 0},
        {"format 2", 0, {0x0C, 0x27}, "Inst: Cycle Count 2: Commit 3, cyc 7", {"cyc7"}, 3},
        {"format 2 from depth", 0, {0x0D, 0x3F}, "Inst: Cycle Count 2: Commit 20, cyc 15", {"cyc15"}, 20},
        {"format 3", 0, {0x1E}, "Inst: Cycle Count 3: Commit 4, cyc 2", {"cyc2"}, 4},
        {"format 3 zero count", 0, {0x10}, "Inst: Cycle Count 3: Commit 1, cyc 0", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        p->commit_mode = c.commit_mode;
        auto lines = run(cat(cat(synced(), {0xD4}), c.bytes));  // 24 speculative atoms first
        EXPECT_EQ(lines.back(), c.line);
        std::vector<std::string> other;
        int committed = 0;
        for (ETM4Element* e = p->inst_state->oldest_element(); e; e = p->inst_state->next_element(e))
            if (e->type == ETM4_EL_ATOM && e->spec_state == ETM4_SPEC_COMMITTED) committed++;
        for (const std::string& e : elems())
            if (e != "E") other.push_back(e);
        EXPECT_EQ(other, c.elements);
        EXPECT_EQ(committed, c.commits);
        EXPECT_THAT(errors(), IsEmpty());
    }
}

TEST_F(PacketTest, CycleCountAddsTheThreshold) {
    run(cat(async(), {0x01, 0x08, 0x10, 0x13}));
    EXPECT_THAT(elems(), ElementsAre("cyc19"));
}

TEST_F(PacketTest, CycleCountFormat3WithCommitOptionIsAnError) {
    p->commit_mode = 1;
    run(cat(synced(), {0x14, 0x00}));
    EXPECT_THAT(errors(), ElementsAre("Invalid Cycle Count Format 3 packet for TRCIDR0.COMMOP=1"));
}

TEST_F(PacketTest, CommitCommitsTheOldestSpeculativeAtoms) {
    run(cat(synced(), {0xFF, 0x2D, 0x02}));
    ETM4Element* e = p->inst_state->oldest_element();
    std::vector<int> states;
    for (; e; e = p->inst_state->next_element(e))
        if (e->type == ETM4_EL_ATOM) states.push_back(e->spec_state);
    EXPECT_THAT(states, ElementsAre(1, 1, 0));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PacketTest, CommitErrors) {
    auto lines = run(cat(synced(), {0x2D, 0x00, 0xF7}));
    EXPECT_THAT(errors(), ElementsAre("Invalid Commit packet. 0 instructions committed"));
    EXPECT_EQ(lines.back(), "Inst: Waiting for A-Sync");  // consumed whole, resynchronised

    TearDown();
    SetUp();
    run(cat(synced(), {0x2D, 0x21}));
    EXPECT_THAT(errors(), ElementsAre("Invalid Commit packet. 33 instructions committed. Max Speculation Depth is 32"));

    TearDown();
    SetUp();
    run(cat(synced(), {0x2D, 0x81, 0x80, 0x80, 0x80, 0x01}));
    EXPECT_THAT(errors(), ElementsAre("Commit Count longer than 32 bits"));
}

// ---------------------------------------------------------------------------
// Address and context packets
// ---------------------------------------------------------------------------

TEST_F(PacketTest, LongAddressForms) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* element;
    } cases[] = {
        {"32-bit IS0", {0x9A, 0x04, 0x02, 0x03, 0x80}, "addr 0x80030410 is0 f2"},
        {"32-bit IS1", {0x9B, 0x04, 0x82, 0x03, 0x80}, "addr 0x80038208 is1 f2"},
        {"64-bit IS0", {0x9D, 0x04, 0x02, 0x03, 0x80, 0x78, 0x56, 0x34, 0x12}, "addr 0x1234567880030410 is0 f2"},
        {"64-bit IS1", {0x9E, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "addr 0x100000002 is1 f2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        run(cat(synced(), c.bytes));
        EXPECT_THAT(elems(), ElementsAre(c.element));
        EXPECT_THAT(errors(), IsEmpty());
    }
}

TEST_F(PacketTest, LongAddressBeforeTraceInfoIsNotMarkedFull) {
    run(cat(async(), {0x9A, 0x04, 0x02, 0x03, 0x80}));
    EXPECT_THAT(elems(), ElementsAre("addr 0x80030410 is0 f0"));
}

TEST_F(PacketTest, LongAddressInA64) {
    // After a 64-bit address in A64 (Address with Context, SF set), a
    // 32-bit IS0 Long Address keeps the upper half and stays A64.
    Bytes a64 = {0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10};
    run(cat(cat(synced(), a64), {0x9A, 0x04, 0x02, 0x03, 0x80}));
    auto e = elems();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], "ctx 0x10 0x0 0x0");
    EXPECT_EQ(e[1], "addr 0x100000000 is2 f2");
    EXPECT_EQ(e[2], "addr 0x180030410 is2 f0");

    // An IS1 Long Address there is an error.
    TearDown();
    SetUp();
    run(cat(cat(synced(), a64), {0x9B, 0x04, 0x02, 0x03, 0x80}));
    EXPECT_THAT(errors(), ElementsAre("IS1 not supported in AArch64"));
}

TEST_F(PacketTest, InvalidLongAddressBytes) {
    run(cat(synced(), {0x9A, 0x84, 0x02, 0x03, 0x80}));
    EXPECT_THAT(errors(), ElementsAre("Invalid IS0 long address"));
    TearDown();
    SetUp();
    run(cat(synced(), {0x9B, 0x84, 0x02, 0x03, 0x80}));
    EXPECT_THAT(errors(), ElementsAre("Invalid IS1 long address"));
    EXPECT_EQ(p->inst_state->address_regs[0].address, 0u);
}

TEST_F(PacketTest, ShortAddressReplacesTheLowBits) {
    Bytes a32 = {0x9A, 0x0D, 0x09, 0x00, 0x80};  // 0x80001234, A32
    auto lines = run(cat(cat(synced(), a32), {0x95, 0x05}));
    EXPECT_EQ(lines.back(), "Inst: Short Address:, 0x80001214");
    EXPECT_EQ(elems().back(), "addr 0x80001214 is0 f0");

    TearDown();
    SetUp();
    run(cat(cat(synced(), a32), {0x95, 0x85, 0xAB}));  // bits 9 to 16 from the second byte
    EXPECT_EQ(elems().back(), "addr 0x80015614 is0 f0");

    TearDown();
    SetUp();
    run(cat(cat(synced(), a32), {0x96, 0x85, 0xAB}));  // T32: bits 1-7 and 8-15
    EXPECT_EQ(elems().back(), "addr 0x8000ab0a is1 f0");
}

TEST_F(PacketTest, ShortAddressIS0AfterT32BecomesA32) {
    Bytes t32 = {0x9B, 0x1A, 0x12, 0x00, 0x80};  // 0x80001234, T32
    run(cat(cat(synced(), t32), {0x95, 0x01}));
    EXPECT_EQ(elems().back(), "addr 0x80001204 is0 f0");
}

TEST_F(PacketTest, ExactMatchRepeatsAHistoryEntry) {
    Bytes a = {0x9A, 0x00, 0x00, 0x00, 0x10};  // 0x10000000
    Bytes b = {0x9A, 0x00, 0x00, 0x00, 0x20};  // 0x20000000
    run(cat(cat(cat(synced(), a), b), {0x91}));
    EXPECT_EQ(elems().back(), "addr 0x10000000 is0 f0");
    const ETM4AddressReg* r = p->inst_state->address_regs;
    EXPECT_EQ(r[0].address, 0x10000000u);
    EXPECT_EQ(r[1].address, 0x20000000u);
    EXPECT_EQ(r[2].address, 0x10000000u);

    TearDown();
    SetUp();
    run(cat(synced(), {0x93}));
    EXPECT_THAT(errors(), ElementsAre("Invalid Exact Match Address Tag"));
}

TEST_F(PacketTest, SixtyFourBitAddressOnA32OnlyTarget) {
    p->aarch64 = 0;
    p->plugin_info.has_64bit_addrs = 0;
    run(cat(synced(), {0x9D, 0x04, 0x02, 0x03, 0x80, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_THAT(errors(), ElementsAre("64-bit address read on non-64-bit target"));
    EXPECT_EQ(p->inst_state->address_regs[0].address, 0u);
}

TEST_F(PacketTest, ContextPackets) {
    p->vmid_size = 1;
    auto lines = run(cat(synced(), {0x80, 0x81, 0xC2, 0x33, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(lines[lines.size() - 2], "Inst: Context: No change");
    EXPECT_EQ(lines.back(), "Inst: Context: Context info: 0xc2 VMID: 0x33 Context ID: 0x12345678");
    EXPECT_THAT(elems(), ElementsAre("ctx 0xc2 0x12345678 0x33"));
    EXPECT_TRUE(p->inst_state->read_tracestate & ETM4_SYNC_CONTEXT);

    TearDown();
    SetUp();
    run(cat(synced(), {0x81, 0x0C, 0x00}));
    EXPECT_THAT(errors(), ElementsAre("Invalid context information byte 0x0c"));
    EXPECT_THAT(elems(), IsEmpty());
}

TEST_F(PacketTest, AddressWithContext) {
    // 32-bit IS1 with a context ID, AArch32.
    run(cat(synced(), {0x83, 0x04, 0x82, 0x03, 0x80, 0x80, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_THAT(elems(), ElementsAre("ctx 0x80 0x11223344 0x0", "addr 0x80038208 is1 f2"));

    const struct {
        u8 header;
        Bytes rest;
        const char* error;
    } bad[] = {
        {0x84, {}, "IS3 not supported"},
        {0x87, {}, "IS3 not supported"},
        {0x83, {0x04, 0x02, 0x03, 0x80, 0x10}, "IS1 not supported in AArch-64"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.error);
        TearDown();
        SetUp();
        Bytes b = synced();
        b.push_back(c.header);
        run(cat(cat(b, c.rest), {0x00, 0x00}));
        EXPECT_THAT(errors(), ElementsAre(c.error));
    }
}

// ---------------------------------------------------------------------------
// Atoms and speculation
// ---------------------------------------------------------------------------

std::string atomString(TracePluginETM4* p, ETM4InstructionState* st) {
    (void)p;
    std::string s;
    for (ETM4Element* e = st->oldest_element(); e; e = st->next_element(e))
        if (e->type == ETM4_EL_ATOM) s += e->atom.executed ? 'E' : 'N';
    return s;
}

TEST_F(PacketTest, AtomFormats) {
    const struct {
        u8 header;
        const char* atoms;
    } cases[] = {
        {0xF6, "N"},     {0xF7, "E"},          {0xD8, "NN"},     {0xDA, "NE"},       {0xFD, "ENE"},
        {0xDC, "NEEE"},  {0xDD, "NNNN"},       {0xDE, "NENE"},   {0xDF, "ENEN"},     {0xD5, "NNNNN"},
        {0xD6, "NENEN"}, {0xD7, "ENENE"},      {0xF5, "NEEEE"},  {0xC0, "EEEE"},     {0xE0, "EEEN"},
        {0xC1, "EEEEE"}, {0xD4, "EEEEEEEEEEEEEEEEEEEEEEEE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        TearDown();
        SetUp();
        run(cat(synced(), {c.header}));
        EXPECT_EQ(atomString(p, p->inst_state), c.atoms);
        EXPECT_THAT(errors(), IsEmpty());
    }
}

TEST_F(PacketTest, AtomsBeforeTraceInfoAreDropped) {
    run(cat(cat(async(), {0xF7, 0xDF}), {0x01, 0x00, 0xF6}));
    EXPECT_EQ(atomString(p, p->inst_state), "N");
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PacketTest, AfterAProtocolErrorSpeculationWaitsForTheNextTraceInfo) {
    // An unknown header resynchronises the stream; behind the next A-sync a
    // Commit comes before any Trace Info: the speculation depth is unknown
    // again, so it has nothing to act on and is not a failed commit.
    run(cat(cat(synced(), {0xF7, 0xA0}), cat(async(), {0x2D, 0x01})));
    EXPECT_THAT(errors(), ElementsAre("Unknown Packet"));
    for (const std::string& m : messages()) EXPECT_THAT(m, Not(HasSubstr("failed to commit")));
    EXPECT_EQ(p->spec_depth_sync, 0);
    EXPECT_EQ(p->p0_inst_key, 0u);
    EXPECT_THAT(elems(), IsEmpty());
    // The next Trace Info makes the depth known again.
    run(cat(synced(), {0xF7, 0x2D, 0x01}));
    EXPECT_EQ(p->spec_depth_sync, 1);
    EXPECT_EQ(atomString(p, p->inst_state), "E");
}

TEST_F(PacketTest, AtomDebugTextCarriesKeysAndSerials) {
    auto lines = run(cat(synced(), {0xDB}));
    EXPECT_EQ(lines.back(), "Inst: Atom Format 2: E ikey=0, iser=1,E ikey=1, iser=2,");
}

// The atoms that a Mispredict, Cancel Format 2 or Cancel Format 3 packet
// carries come before its Cancel and its Mispredict: they are queued first
// (keys 5 and 6 after the five E atoms of keys 0 to 4), the Cancel takes its
// count back from the newest P0 element, then the Mispredict inverts the
// newest atom left. What stands, oldest first: atoms with their keys, "|"
// the cancel marker, "F" the conditional flush.
TEST_F(PacketTest, CancelAndMispredictPackets) {
    const struct {
        const char* name;
        Bytes bytes;
        const char* stands;
        const char* line;  // serials as "#"
    } cases[] = {
        {"cancel format 1", {0x2E, 0x02}, "E0 E1 E2 |", "Cancel 2, (cancel ikey=4, iser=#), (cancel ikey=3, iser=#), "},
        {"cancel format 1 with mispredict", {0x2F, 0x01}, "E0 E1 E2 N3 | F",
         "Cancel 1, Mispredict(cancel ikey=4, iser=#), "},
        {"cancel format 2", {0x34}, "E0 E1 E2 N3 | F", "Cancel 1, Mispredict(cancel ikey=4, iser=#), "},
        {"cancel format 2 E atom", {0x35}, "E0 E1 E2 E3 N4 | F",
         "E ikey=5, iser=#,Cancel 1, Mispredict(cancel ikey=5, iser=#), "},
        {"cancel format 2 E E atoms", {0x36}, "E0 E1 E2 E3 E4 N5 | F",
         "E ikey=5, iser=#,E ikey=6, iser=#,Cancel 1, Mispredict(cancel ikey=6, iser=#), "},
        {"cancel format 2 N atom", {0x37}, "E0 E1 E2 E3 N4 | F",
         "N ikey=5, iser=#,Cancel 1, Mispredict(cancel ikey=5, iser=#), "},
        {"cancel format 3 of 2", {0x38}, "E0 E1 N2 | F",
         " Cancel 2, Mispredict(cancel ikey=4, iser=#), (cancel ikey=3, iser=#), "},
        {"cancel format 3 of 2 with an E atom", {0x39}, "E0 E1 E2 N3 | F",
         "E ikey=5, iser=#, Cancel 2, Mispredict(cancel ikey=5, iser=#), (cancel ikey=4, iser=#), "},
        {"cancel format 3 of 5 with an E atom", {0x3F}, "N0 | F",
         "E ikey=5, iser=#, Cancel 5, Mispredict(cancel ikey=5, iser=#), (cancel ikey=4, iser=#), "
         "(cancel ikey=3, iser=#), (cancel ikey=2, iser=#), (cancel ikey=1, iser=#), "},
        {"mispredict", {0x30}, "E0 E1 E2 E3 N4", "Mispredict: "},
        {"mispredict with an E atom", {0x31}, "E0 E1 E2 E3 E4 N5", "Mispredict: E ikey=5, iser=#,"},
        {"mispredict with E E atoms", {0x32}, "E0 E1 E2 E3 E4 E5 N6", "Mispredict: E ikey=5, iser=#,E ikey=6, iser=#,"},
        {"mispredict with an N atom", {0x33}, "E0 E1 E2 E3 E4 E5", "Mispredict: N ikey=5, iser=#,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        p->cond_trace = 7;  // conditional flushes are only queued with conditional trace
        const std::vector<std::string> lines = run(cat(cat(synced(), {0xC1}), c.bytes));
        std::string stands;
        for (ETM4Element* e = p->inst_state->oldest_element(); e; e = p->inst_state->next_element(e)) {
            if (e->spec_state == ETM4_SPEC_CANCELLED) continue;
            if (e->type == ETM4_EL_ATOM)
                stands += std::string(e->atom.executed ? "E" : "N") + std::to_string(e->inst_key) + " ";
            else if (e->type == ETM4_EL_CANCEL)
                stands += "| ";
            else if (e->type == ETM4_EL_COND_FLUSH)
                stands += "F ";
        }
        if (!stands.empty()) stands.pop_back();
        EXPECT_EQ(stands, c.stands);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(std::regex_replace(lines.back(), std::regex("iser=[0-9]+"), "iser=#"),
                  std::string("Inst: ") + c.line);
        EXPECT_THAT(errors(), IsEmpty());
    }
}

TEST_F(PacketTest, DataSynchronisationMarkers) {
    auto lines = run(cat(synced(), {0x23, 0x2A, 0x29}));
    EXPECT_THAT(lines[lines.size() - 3], HasSubstr("Numbered Data Sync: 3.0 iser="));
    EXPECT_THAT(lines.back(), HasSubstr("Unnumbered Data Sync: "));
    // The unnumbered markers carry their atoms before them.
    EXPECT_EQ(atomString(p, p->inst_state), "EEE");
    // The numbered marker is remembered as pending (when the stream made it).
    size_t numbered = 0;
    for (ETM4Element* e = p->inst_state->oldest_element(); e; e = p->inst_state->next_element(e))
        if (e->type == ETM4_EL_DATA_SYNC && e->dsync.count == 0) numbered++;
    EXPECT_EQ(p->inst_state->pending_numbered_markers.size(), numbered);
    EXPECT_THAT(errors(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Events and exceptions
// ---------------------------------------------------------------------------

TEST_F(PacketTest, EventBitsAndRuns) {
    auto lines = run(cat(synced(), {0x75, 0x72}));
    EXPECT_EQ(lines[lines.size() - 2], "Inst: Event: 0 2 ");
    EXPECT_THAT(elems(), ElementsAre("ev5", "ev2"));
    EXPECT_THAT(client.problems, IsEmpty());

    TearDown();
    SetUp();
    run(cat(synced(), {0x72, 0x72, 0x72, 0x72, 0x72, 0x72, 0x72, 0xF7, 0x72}));
    EXPECT_THAT(client.problems,
                ElementsAre("4 Consecutive Event Packets.\n\nCheck that your triggers are configured correctly."));

    // Five in a row are no problem.
    TearDown();
    SetUp();
    run(cat(synced(), {0x72, 0x72, 0x72, 0x72, 0x72, 0xF7, 0x72}));
    EXPECT_THAT(client.problems, IsEmpty());
}

TEST_F(PacketTest, IgnorePacketChangesNothing) {
    // 0x70 is the Ignore packet (padding), not an Event without bits: the
    // atoms around it are kept and the stream stays synchronised.
    auto lines = run(cat(synced(), {0xF7, 0x70, 0x70, 0xF6}));
    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_THAT(elems(), ElementsAre("E", "N"));
    EXPECT_EQ(lines[lines.size() - 2], "Inst: Ignore");
    EXPECT_EQ(etm4_inst_packet_kind(0x70), ETM4_PKT_IGNORE);
    EXPECT_EQ(etm4_inst_packet_kind(0x71), ETM4_PKT_EVENT);
}

TEST_F(PacketTest, ExceptionWithAddress) {
    p->cond_trace = 7;
    Bytes base = {0x9A, 0x00, 0x00, 0x00, 0x10};  // 0x10000000 A32
    // E = 2 (B1 bit 6): the address is queued; type 3 (B1 bits 1-5).
    run(cat(cat(synced(), base), {0x06, 0x46, 0x9A, 0x20, 0x00, 0x00, 0x20}));
    EXPECT_THAT(elems(), ElementsAre("addr 0x10000000 is0 f2", "addr 0x20000080 is0 f2", "exc 0x20000080 is0 t3", "F"));

    // E = 1: the history takes the address, no address element; a second
    // byte extends the type.
    TearDown();
    SetUp();
    p->cond_trace = 7;
    auto lines = run(cat(cat(synced(), base), {0x06, 0x87, 0x21, 0x95, 0x01}));
    EXPECT_THAT(elems(), ElementsAre("addr 0x10000000 is0 f2", "exc 0x10000004 is0 t35", "F"));
    EXPECT_EQ(p->inst_state->address_regs[0].address, 0x10000004u);
    EXPECT_EQ(lines.back(), "Inst: Exception: Type: 0x23, Serious Fault Pending E: 0x1 Short Address:, 0x10000004");
}

TEST_F(PacketTest, ExceptionErrors) {
    run(cat(synced(), {0x06, 0x04, 0x95, 0x01}));
    EXPECT_THAT(errors(), ElementsAre("Invalid E field in Exception packet 0x0"));

    TearDown();
    SetUp();
    run(cat(synced(), {0x06, 0x03, 0xF7, 0x00}));
    EXPECT_THAT(errors(), ElementsAre("Unexpected header 0xf7. Expected address packet"));
    EXPECT_THAT(elems(), IsEmpty());
}

TEST_F(PacketTest, ExceptionReturn) {
    p->exc_return_elements = 1;
    run(cat(synced(), {0x07}));
    EXPECT_THAT(elems(), ElementsAre("eret"));
    TearDown();
    SetUp();
    p->exc_return_elements = 0;
    run(cat(synced(), {0x07}));
    EXPECT_THAT(elems(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Conditional instructions and results
// ---------------------------------------------------------------------------

class ConditionalTest : public PacketTest {
protected:
    void SetUp() override {
        PacketTest::SetUp();
        p->cond_trace = 7;
        p->num_cond_keys = 8;
        p->cond_key_modulus = 8;
    }
    // Conditional elements only.
    std::vector<std::string> conds() {
        std::vector<std::string> out;
        for (const std::string& e : elems())
            if (e[0] == 'C' || e[0] == 'R' || e == "F") out.push_back(e);
        return out;
    }
};

TEST_F(ConditionalTest, InstructionFormats) {
    const struct {
        const char* name;
        Bytes bytes;
        std::vector<std::string> out;
        u32 ck;
    } cases[] = {
        {"format 1 in range", {0x6C, 0x03}, {"C3"}, 3},
        {"format 1 key at modulus", {0x6C, 0x09}, {"C9"}, 1},
        {"format 2 next", {0x40}, {"C1"}, 1},
        {"format 2 same", {0x41}, {"C0"}, 0},
        {"format 2 twice", {0x42}, {"C1", "C1"}, 1},
        {"format 3", {0x6D, 0x07}, {"C1", "C2", "C3", "C3"}, 3},
        {"format 3 wraps", {0x6D, 0x12}, {"C1", "C2", "C3", "C4", "C5", "C6", "C7", "C0", "C1"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        run(cat(synced(), c.bytes));
        EXPECT_EQ(conds(), c.out);
        EXPECT_EQ(p->cond_c_key, c.ck);
    }
}

TEST_F(ConditionalTest, ResultFormatsInConditionFlagMode) {
    const struct {
        const char* name;
        Bytes bytes;
        std::vector<std::string> out;
    } cases[] = {
        {"format 1 with CI", {0x6F, 0x35}, {"C1", "C2", "C3", "R3=0xf5"}},
        {"format 1 without CI", {0x6E, 0x34, 0x6F, 0x24}, {"R3=0xf4", "C1", "C2", "R2=0xf4"}},
        {"format 1 two results", {0x68, 0x11, 0x22}, {"R1=0xf1", "R2=0xf2"}},
        {"format 2", {0x49}, {"C1", "R1=0x88"}},
        {"format 2 skip", {0x4E}, {"C1", "C2", "R2=0x66"}},
        {"format 3 2-bit tokens", {0x50, 0x24}, {"C1", "R1=0x22", "C2", "R2=0x88", "C3", "R3=0x66", "C4", "R4=0x22",
                                                "C5", "R5=0x22", "C6", "R6=0x22"}},
        {"format 3 4-bit token and skip", {0x5F, 0xF7}, {"C1", "R1=0xf0"}},
        {"format 4", {0x44}, {"R7=0x22"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        run(cat(synced(), c.bytes));
        EXPECT_EQ(conds(), c.out);
        EXPECT_THAT(messages(), IsEmpty());
    }
}

TEST_F(ConditionalTest, ResultFormatsInPassFailMode) {
    p->cond_pass_fail = 1;
    // Format 3, token 3 skipped: tokens (low first) 1, 3, 0, then zeros.
    run(cat(synced(), {0x50, 0x0D}));
    auto c = conds();
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(c[0], "C1");
    EXPECT_EQ(c[1], "R1=0x81");
    EXPECT_EQ(c[2], "C2");
    EXPECT_EQ(c[3], "R2=0x80");
    EXPECT_EQ(c.size(), 2u * 5u);  // five results: one token of six skipped

    TearDown();
    SetUp();
    p->cond_pass_fail = 1;
    run(cat(synced(), {0x6E, 0x11}));
    EXPECT_THAT(conds(), ElementsAre("R1=0x81"));
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(ConditionalTest, InvalidResultTokensAreReportedWithoutResynchronisation) {
    p->cond_pass_fail = 1;
    run(cat(synced(), {0x4A, 0xF7}));
    EXPECT_THAT(messages(), ElementsAre("E69", "Invalid 2-bit Pass/Fail Conditional result token 2"));
    EXPECT_EQ(atomString(p, p->inst_state), "E");  // still synchronised

    // Format 3: the first token is 2, the others 0.
    TearDown();
    SetUp();
    p->cond_pass_fail = 1;
    run(cat(synced(), {0x50, 0x02}));
    EXPECT_THAT(messages(), ElementsAre("E69", "Invalid 2-bit Pass/Fail Conditional result token 2"));
    EXPECT_EQ(conds().size(), 12u);  // six results, the invalid one as result 0

    TearDown();
    SetUp();
    p->cond_pass_fail = 1;
    run(cat(synced(), {0x6E, 0x12}));
    EXPECT_THAT(messages(), ElementsAre("E69", "Invalid Conditional Result 1 result 0x2"));
}

TEST_F(ConditionalTest, FlushAndFormat4WrapsToTheLastKey) {
    auto lines = run(cat(synced(), {0x43, 0x46}));
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr("Conditional Flush iser="));
    EXPECT_THAT(conds(), ElementsAre("F", "R7=0x66"));
    EXPECT_EQ(p->cond_r_key, 7u);
}

}  // namespace
