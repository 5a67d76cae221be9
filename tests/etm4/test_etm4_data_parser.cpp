// Tests of the ETMv4 data-trace packet parser and the data-trace element
// creators, with hand-encoded data-trace packets wrapped in formatter frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gen_xswitch.h"
#include "etm4/etm4_data.h"
#include "test_etm4_packets_support.h"

using namespace etm4test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr u8 kDataId = 0x11;

// A-sync and a data Trace Info with PLCTL 0.
Bytes data_synced() { return cat(async(), Bytes{0x00, 0x01, 0x00}); }

// Turns on data trace with addresses and values traced and 64 P1 keys, so value keys run 0 to 63,
// and starts from an empty data queue. Each test feeds data-stream bytes through run_data, then
// checks the queue through data_elems, the parser's key registers and errors(). Parser state
// carries over from one run_data call to the next, so a test can synchronise in one call and send
// its packet in the next. Tests with case tables call TearDown and SetUp between cases to start
// each case from this state.
class DataParserTest : public PacketTest {
protected:
    void SetUp() override {
        PacketTest::SetUp();
        p->data_trace_id = kDataId;
        p->data_trace_on = 1;
        p->data_values_traced = 1;
        p->data_addrs_traced = 1;
        // With 64 keys, the parser reports any value key above 63 as beyond the maximum of 63, as
        // the capping and rejection tests below expect; tests that lower this to 16 check the
        // modulo stepping instead.
        p->num_p1_keys = 64;
        p->data_state->reset();
        gen_switch_table_init();
    }

    // Parses every complete data packet; returns the debug lines.
    std::vector<std::string> run_data(const Bytes& data) {
        // The framed bytes are kept in raw, not in a local, because the reformatter below reads
        // from raw.data() for as long as it decodes.
        raw = frames(data, kDataId);
        CoreSight_Stream_Extractor& x = p->extractor;
        // The reformatter and extractor restart at the first byte of the new frames on every call.
        // Only the stream input restarts: the parser's keys, address registers and data queue keep
        // their state.
        p->etb_reformatter.reset();
        p->etb_reformatter.init(raw.data(), u32(raw.size()));
        p->frame_source = &p->etb_reformatter;
        const u8 ids[1] = {kDataId};
        char* error = nullptr;
        // The extractor is set up to deliver only kDataId, the same ID the frames were built with,
        // so every byte the parser sees belongs to the data stream.
        x.reset(true);
        EXPECT_TRUE(x.setup(&p->etb_reformatter, ids, 1, false, nullptr, p, &error));
        gen_free(error);
        std::vector<std::string> lines;
        // Each pass parses one packet. A pass that leaves the extractor without data rewinds to
        // the last commit and ends the run, so a packet cut off at the end of the bytes leaves no
        // debug line. The guard only bounds the loop.
        for (int guard = 0; guard < 100000; guard++) {
            p->resetDebugLine();
            p->decode_data_packet();
            const bool had = x.has_data(kDataId);
            x.clear_stop();
            if (!had || !x.has_data(kDataId)) {
                x.rewind(kDataId);
                p->resetDebugLine();
                break;
            }
            lines.push_back(std::string(p->debug_line + 1));
            // Committing here moves the rewind point past the packet just parsed, so a later
            // rewind never returns to bytes that were already parsed.
            x.commit(kDataId, false);
        }
        return lines;
    }

    // The data queue, oldest first, in a compact form.
    std::vector<std::string> data_elems() {
        std::vector<std::string> out;
        ETM4DataState* st = p->data_state;
        // Walks the queue from oldest to newest. For P1 the fields are the address (a), the P0 key
        // of the instruction (l), the value key (v) and the index (i), then "np2" when no P2 is
        // awaited and "note" when the element carries a data-sync note. For P2 the fields are the
        // value key and the value in hex; "dsN.C" is a sync's number and count.
        for (ETM4Element* e = st->oldest_element(); e; e = st->next_element(e)) {
            char b[160];
            switch (e->type) {
            case ETM4_EL_P1:
                snprintf(b, sizeof b, "P1 a=%llx l=%u v=%u i=%u%s%s", (unsigned long long)e->p1.address, e->inst_key,
                         e->p1.val_key, e->p1.idx, e->p1.no_p2 ? " np2" : "", e->p1.sync ? " note" : "");
                break;
            case ETM4_EL_P2:
                snprintf(b, sizeof b, "P2 v=%u %llx", e->p2.val_key, (unsigned long long)e->p2.value);
                break;
            case ETM4_EL_DATA_SYNC: snprintf(b, sizeof b, "ds%u.%u", e->dsync.number, e->dsync.count); break;
            case ETM4_EL_OVERFLOW: snprintf(b, sizeof b, "ovf"); break;
            // Trace-state elements are left out of the list, so the expected lists never depend on
            // them.
            case ETM4_EL_TRACE_STATE: continue;
            default: snprintf(b, sizeof b, "type%u", e->type); break;
            }
            out.push_back(b);
        }
        return out;
    }

    // Requires an exact match with one of the recorded errors, not a substring, so each expected
    // message must be given in full.
    bool saw_error(const std::string& text) {
        for (const auto& e : errors())
            if (e == text) return true;
        return false;
    }
};

// ---------------------------------------------------------------------------
// Key arithmetic
// ---------------------------------------------------------------------------

TEST(DataKeys, StepIsTrueModuloForAnyKeyCount) {
    // k is the starting key, d the signed step, m the key count and want the expected result.
    struct Case {
        u32 k;
        i32 d;
        u32 m;
        u32 want;
    } cases[] = {
        {1, -2, 32, 31}, {0, -1, 32, 31}, {31, 1, 32, 0}, {5, 3, 32, 8},
        // Key counts that are not powers of two must not see the 32-bit wrap.
        {1, -2, 10, 9}, {0, -1, 12, 11}, {9, 2, 10, 1},
        {7, 1, 0, 0},  // no keys configured counts as one key
    };
    // The step is taken modulo m itself. For example, 1 - 2 with 10 keys must give 9; wrapping in
    // 32 bits first would give 4294967295, and 4294967295 mod 10 is 5. With m = 0 every result is
    // 0, as with a single key.
    for (const auto& c : cases) EXPECT_EQ(etm4_key_step(c.k, c.d, c.m), c.want) << c.k << " " << c.d << " " << c.m;
}

TEST(DataKeys, P1Format1CodeOffsets) {
    // P0-key offsets for header codes 0 to 14, indexed by code. Only codes 0 to 9 and 14 are
    // queried. For example, code 0 steps lhkey 1 back by 2 to 31 with 32 keys, as in the
    // implicit-key test below.
    const i32 want[15] = {-2, -1, 1, 2, 3, 1, 2, 3, 1, 2, 0, 0, 0, 0, 1};
    for (u32 c : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 14u}) EXPECT_EQ(p1_1_lhkey_offset_from_code(c), want[c]) << c;
    // Code 10 takes its P0 key explicitly from the packet, so asking for its offset ends the
    // process with exit code 1.
    EXPECT_EXIT(p1_1_lhkey_offset_from_code(10), ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------
// Synchronisation
// ---------------------------------------------------------------------------

TEST_F(DataParserTest, NothingButASyncIsParsedBeforeSynchronisation) {
    // Until an A-sync arrives, each byte is read as a header and skipped, producing one waiting
    // line per byte and no element.
    const auto lines = run_data(Bytes{0x20, 0x55, 0x70, 0x04});
    EXPECT_TRUE(data_elems().empty());
    ASSERT_EQ(lines.size(), 4u);  // every byte is taken as a header and skipped
    EXPECT_EQ(lines[0], "Data: Waiting for A-Sync");
}

TEST_F(DataParserTest, BrokenASyncMovesTheSearchOnByOneByte) {
    // An A-sync that breaks off at its fifth byte, then a real one.
    Bytes b{0x00, 0x00, 0x00, 0x00, 0x00, 0x42};
    // Five zero bytes broken by 0x42 are not an A-sync, so the search moves on by one byte and
    // finds the real A-sync that follows.
    b = cat(b, data_synced());
    b = cat(b, Bytes{0x21, 0xAB});  // P2 Format 1 with one byte
    const auto lines = run_data(b);
    EXPECT_THAT(lines, ::testing::Contains("Data: Waiting for A-Sync"));
    EXPECT_THAT(lines, ::testing::Contains("Data: A-sync"));
    // The ASYNC bit of read_tracestate records that the data stream is synchronised again.
    EXPECT_EQ(p->data_state->read_tracestate & ETM4_SYNC_ASYNC, ETM4_SYNC_ASYNC);
    EXPECT_THAT(data_elems(), ElementsAre("P2 v=1 ab"));
    EXPECT_TRUE(errors().empty());
}

TEST_F(DataParserTest, InvalidASyncAfterSynchronisationResynchronises) {
    Bytes b = data_synced();
    // Eleven zero bytes closed by 0x81 instead of 0x80 make an invalid A-sync after the stream was
    // already synchronised.
    b = cat(b, Bytes{0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81});
    run_data(b);
    EXPECT_TRUE(saw_error("Invalid A-sync"));
    // The invalid A-sync clears the synchronised bit, so the parser is back to waiting for an
    // A-sync.
    EXPECT_EQ(p->data_state->read_tracestate & ETM4_SYNC_ASYNC, 0);
}

TEST_F(DataParserTest, TraceInfoResetsKeysAndRejectsNonZeroPlctl) {
    // Every key and the index start non-zero, so the checks below show that the Trace Info itself
    // set each of them back to 0.
    p->lhkey = 9;
    p->rhkey = 7;
    p->p2key = 5;
    p->index = 3;
    run_data(data_synced());
    EXPECT_EQ(p->lhkey, 0u);
    EXPECT_EQ(p->rhkey, 0u);
    EXPECT_EQ(p->p2key, 0u);
    EXPECT_EQ(p->index, 0u);
    EXPECT_EQ(p->data_state->trace_info_seen, 1);
    EXPECT_TRUE(errors().empty());

    // A second Trace Info whose PLCTL byte is 0x01 instead of 0; the parser reports it with the
    // message below.
    run_data(cat(data_synced(), Bytes{0x00, 0x01, 0x01}));
    EXPECT_TRUE(saw_error("Data Trace Info PLCTL Continuation bit set"));
}

TEST_F(DataParserTest, UnknownHeadersAndFormat7Resynchronise) {
    struct Case {
        Bytes packet;
        const char* error;
    } cases[] = {
        {{0xC0}, "Data: Unknown Packet"},
        {{0x03}, "Data: Unknown Packet"},
        {{0xF5, 0x12}, "Can't handle P1 Format 7 yet"},
        {{0x3F, 1, 2, 3, 4, 5, 6, 7, 8}, "Invalid CCC field in P2 format 6 packet"},
    };
    // Each bad packet follows a valid synchronisation. The parser must report the error, drop back
    // to waiting for an A-sync and queue no element.
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        run_data(cat(data_synced(), c.packet));
        EXPECT_TRUE(saw_error(c.error)) << c.error;
        EXPECT_EQ(p->data_state->read_tracestate & ETM4_SYNC_ASYNC, 0) << c.error;
        EXPECT_TRUE(data_elems().empty()) << c.error;
    }
}

// ---------------------------------------------------------------------------
// P1 packets
// ---------------------------------------------------------------------------

TEST_F(DataParserTest, P1Format1ImplicitKeysByHeaderCode) {
    // Each packet starts from lhkey 1 (max_p0_key 32) and an address history
    // of 0x80001000 / 0x90000000 / 0xA0000000; payload 0x05 = address bits 0-6.
    struct Case {
        // want_lhkey is the P0 key given to the P1, and want_addr is the chosen address register
        // with bits 0 to 6 replaced by the payload.
        u8 header;
        u32 want_lhkey;
        u64 want_addr;
    } cases[] = {
        {0x70, 31, 0x80001005}, {0x71, 0, 0x80001005},  {0x72, 2, 0x80001005},  {0x73, 3, 0x80001005},
        {0x74, 4, 0x80001005},  {0x75, 2, 0x90000005},  {0x78, 2, 0xA0000005},  {0x7E, 2, 0x80001005},
    };
    // Trace of the cases: codes 0 to 4 use register 0 with key steps -2, -1, +1, +2, +3, so 0x70
    // takes lhkey 1 to 31 modulo 32. Codes 5 and 8 use registers 1 and 2 with a step of +1. Code
    // 14 uses register 0 with a step of +1.
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        ETM4DataState* st = p->data_state;
        run_data(data_synced());
        st->address_regs[0].address = 0x80001000;
        st->address_regs[1].address = 0x90000000;
        st->address_regs[2].address = 0xA0000000;
        p->lhkey = 1;
        Bytes pk{c.header, 0x05};
        // Code 14 carries an index field, so a zero index byte is needed to complete the packet.
        if (c.header == 0x7E) pk.push_back(0x00);  // index field
        const auto lines = run_data(pk);
        const ETM4Element* e = st->newest_element();
        ASSERT_TRUE(e && e->type == ETM4_EL_P1) << int(c.header);
        EXPECT_EQ(e->inst_key, c.want_lhkey) << int(c.header);
        EXPECT_EQ(e->p1.address, c.want_addr) << int(c.header);
        // No packet here gives a value key explicitly, so the P1 takes the next one after rhkey,
        // and rhkey advances to it.
        EXPECT_EQ(e->p1.val_key, 1u) << int(c.header);  // rhkey 0 + 1
        EXPECT_EQ(p->rhkey, 1u);
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(), HasSubstr("P1 Format 1, ")) << int(c.header);
        EXPECT_THAT(lines.back(), HasSubstr("(7 bits 0x5)")) << int(c.header);
    }
}

TEST_F(DataParserTest, P1Format1ExplicitFieldsAndIndexDecoding) {
    run_data(data_synced());
    // Code 15: address (2 bytes, 14 bits), P0 key 6, value key 40, index
    // 0x45 (bit 6 endian, index 5).
    const auto lines = run_data(Bytes{0x7F, 0x81, 0x02, 0x06, 0x28, 0x45});
    // The address groups 0x81 and 0x02 give 0x01 | 0x02 << 7 = 0x101. The index byte 0x45 gives
    // endian bit 6 = 1 and index 5.
    EXPECT_THAT(data_elems(), ElementsAre("P1 a=101 l=6 v=40 i=5"));
    EXPECT_EQ(p->rhkey, 40u);
    EXPECT_EQ(p->endian, 1);
    EXPECT_EQ(p->index, 5u);
    EXPECT_THAT(lines.back(), HasSubstr("(LRI)"));
    EXPECT_THAT(lines.back(), HasSubstr("endian = 1"));

    // A value key beyond the key count is used but does not become rhkey.
    p->num_p1_keys = 16;
    // With 16 keys, an explicit value key of 0x30 = 48 is kept on the element.
    run_data(Bytes{0x7D, 0x01, 0x02, 0x30});
    EXPECT_EQ(p->data_state->newest_element()->p1.val_key, 48u);
    // Instead of taking 48, rhkey steps once from 40 modulo 16: (40 + 1) % 16 = 9.
    EXPECT_EQ(p->rhkey, (40u + 1u) % 16u);
}

TEST_F(DataParserTest, P1Format1ValueKeyAboveLimitIsCapped) {
    run_data(data_synced());
    // 0x46 is value key 70, above the maximum of 63 for 64 keys.
    run_data(Bytes{0x7D, 0x01, 0x02, 0x46});  // value key 70
    EXPECT_TRUE(saw_error("data_read_p1_1 read rhkey 70, greater than max 63"));
    const ETM4Element* e = p->data_state->newest_element();
    ASSERT_TRUE(e && e->type == ETM4_EL_P1);
    // Besides the error, the P1 is still queued, with its value key capped at 63.
    EXPECT_EQ(e->p1.val_key, 63u);
}

TEST_F(DataParserTest, P1Format1IndexBit5IsAProtocolError) {
    run_data(data_synced());
    // An index byte of 0x20 has bit 5 set, which the parser reports as a protocol error.
    run_data(Bytes{0x7E, 0x01, 0x20});
    EXPECT_TRUE(saw_error("Bit 5 of index field in P1F1 packet is set"));
}

TEST_F(DataParserTest, P1Format1AddressBeyond32BitsTakesTheHighWord) {
    run_data(data_synced());
    // Five full groups with the continuation still set, a last group, then
    // the high word 0x00000012.
    run_data(Bytes{0x72, 0xF8, 0xFF, 0xFF, 0xFF, 0x8F, 0x00, 0x12, 0x00, 0x00, 0x00});
    // The groups 0x78, 0x7F, 0x7F, 0x7F and 0x0F fill bits 0 to 31 with 0xFFFFFFF8. The closing
    // 0x00 byte is followed by the high word 0x12 in little-endian order, giving 0x12FFFFFFF8.
    const ETM4Element* e = p->data_state->newest_element();
    ASSERT_TRUE(e && e->type == ETM4_EL_P1);
    // The full 64-bit address also becomes address register 0, so later compressed addresses are
    // relative to it.
    EXPECT_EQ(e->p1.address, 0x12FFFFFFF8ull);
    EXPECT_EQ(p->data_state->address_regs[0].address, 0x12FFFFFFF8ull);
}

TEST_F(DataParserTest, CompressedAddressFormats) {
    struct Case {
        Bytes packet;
        u64 want_addr;
        u32 want_lhkey;
    } cases[] = {
        {{0xBC}, (0x12345678ull & ~0x3Full) | 0x3C, 1},           // Format 2, entry 0
        {{0xBF}, (0x12345678ull & ~0x3Full) | 0x3C, 2},           // Format 2, t = 3: entry 0, key step 2
        {{0x15, 0xFF}, 0x20000000ull | 0x3FC, 1},               // Format 3, entry 1
        {{0x6E}, 0x30000000ull | 0x0E, 1},                      // Format 4, entry 2
    };
    // Trace of the cases: 0xBC puts header bits 2 to 5 (0b1111) into address bits 2 to 5 of
    // register 0, giving 0x12345640 | 0x3C = 0x1234567C. Format 3 puts the byte 0xFF into bits 2
    // to 9 of register 1, giving 0x3FC. Format 4 puts 0x0E into the low bits of register 2.
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        run_data(data_synced());
        ETM4DataState* st = p->data_state;
        st->address_regs[0].address = 0x12345678;
        st->address_regs[1].address = 0x20000000;
        st->address_regs[2].address = 0x30000000;
        run_data(c.packet);
        const ETM4Element* e = st->newest_element();
        ASSERT_TRUE(e && e->type == ETM4_EL_P1) << int(c.packet[0]);
        EXPECT_EQ(e->p1.address, c.want_addr) << int(c.packet[0]);
        EXPECT_EQ(e->inst_key, c.want_lhkey) << int(c.packet[0]);
        EXPECT_EQ(e->p1.idx, 0);
        // Whichever register a packet used, the address it produced becomes register 0.
        EXPECT_EQ(st->address_regs[0].address, c.want_addr);
    }
}

TEST_F(DataParserTest, P1Format5AndFormat6) {
    run_data(data_synced());
    // 0xFF is P1 Format 5 for four transfers, each of a new instruction, so the P0 key and the
    // value key both step from 1 to 4. The address registers are still 0, so each address is 0.
    run_data(Bytes{0xFF});  // four P1s, each a new instruction
    EXPECT_THAT(data_elems(),
                ElementsAre("P1 a=0 l=1 v=1 i=0", "P1 a=0 l=2 v=2 i=0", "P1 a=0 l=3 v=3 i=0", "P1 a=0 l=4 v=4 i=0"));
    p->data_state->reset();
    p->lhkey = 0;
    p->rhkey = 0;
    p->index = 0;
    // 0xFB is four transfers of one instruction: lhkey stays at 0 while the index counts 1 to 4.
    run_data(cat(data_synced(), Bytes{0xFB}));  // four transfers of one instruction
    EXPECT_THAT(data_elems(),
                ElementsAre("P1 a=0 l=0 v=1 i=1", "P1 a=0 l=0 v=2 i=2", "P1 a=0 l=0 v=3 i=3", "P1 a=0 l=0 v=4 i=4"));

    // Format 6: explicit value key; h & 1 starts a new instruction.
    run_data(Bytes{0xF7, 0x0A});
    // h & 1 set moves to a new instruction, from lhkey 0 to 1, and takes the explicit value key 10
    // as rhkey.
    EXPECT_EQ(data_elems().back(), "P1 a=0 l=1 v=10 i=0");
    EXPECT_EQ(p->rhkey, 10u);
    // A key above 63 resynchronises the data stream; the P1 gets key 63.
    run_data(Bytes{0xF6, 0x50});
    // 0x50 is value key 80. With h & 1 clear the transfer stays on instruction 1, with index 1.
    EXPECT_TRUE(saw_error("data_read_p1_6 read rhkey 80, greater than max 63"));
    // After the error, the queue holds only this P1, with its value key capped at 63.
    EXPECT_THAT(data_elems(), ElementsAre("P1 a=0 l=1 v=63 i=1"));
}

// ---------------------------------------------------------------------------
// P2 packets
// ---------------------------------------------------------------------------

TEST_F(DataParserTest, P2Format1ValueSizes) {
    struct Case {
        u8 header;
        u32 bytes;
    } cases[] = {{0x20, 0}, {0x21, 1}, {0x24, 4}, {0x25, 6}, {0x26, 8}, {0x27, 7}};
    // The low three bits of the header select the size: codes 0, 1 and 4 give 0, 1 and 4 bytes,
    // code 5 gives 6 bytes, code 6 gives 8 bytes and code 7 gives 7 bytes.
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        Bytes pk{c.header};
        for (u32 i = 0; i < c.bytes; i++) pk.push_back(u8(0x11 * (i + 1)));
        // If the parser took too many or too few value bytes, the last line would not be this Data
        // Event.
        pk.push_back(0x04);  // a following Data Event packet proves the length
        const auto lines = run_data(cat(data_synced(), pk));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Data: Data Event") << int(c.header);
        const ETM4Element* e = p->data_state->newest_element();
        ASSERT_TRUE(e && e->type == ETM4_EL_P2);
        u64 want = 0;
        // The payload bytes 0x11, 0x22 and so on are read in little-endian order, the first byte
        // lowest.
        for (u32 i = 0; i < c.bytes; i++) want |= u64(0x11 * (i + 1) & 0xFF) << (8 * i);
        EXPECT_EQ(e->p2.value, want) << int(c.header);
        EXPECT_EQ(e->p2.val_key, 1u);
    }
}

TEST_F(DataParserTest, P2KeyArithmetic) {
    struct Case {
        Bytes packet;
        u32 start;
        u32 want_key;
        u64 want_value;
    } cases[] = {
        {{0x29, 0x07, 0xAA}, 3, 7, 0xAA},        // Format 1, explicit valid key
        {{0x29, 0x27, 0xAA}, 3, 39, 0xAA},       // Format 1, explicit key of another range
        {{0x30}, 3, 5, 0},                       // Format 2, +2
        {{0x34, 0x12}, 3, 6, 0x12},              // Format 2, +3
        {{0x36, 0x12}, 3, 2, 0x12},              // Format 2, -1
        {{0x37, 0x12, 0x34}, 0, 63, 0x3412},     // Format 2, -1 from 0 wraps
        {{0x43, 1, 2, 3, 4}, 3, 8, 0x04030201},  // Format 3, c + 2
        {{0x49, 1, 2, 3, 4}, 10, 3, 0x04030201}, // Format 3, c - 8
        {{0x12}, 3, 4, 3},                       // Format 4: value (h & 3) + 1
    };
    // Each case sets p2key to start after synchronising, then checks the key chosen relative to
    // it. For example, Format 2 with -1 from 0 wraps to 63 with 64 keys, and its two bytes read as
    // 0x3412.
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        run_data(data_synced());
        // The key is set after the Trace Info run, because the Trace Info resets p2key to 0.
        p->p2key = c.start;
        run_data(c.packet);
        const ETM4Element* e = p->data_state->newest_element();
        ASSERT_TRUE(e && e->type == ETM4_EL_P2) << int(c.packet[0]);
        EXPECT_EQ(e->p2.val_key, c.want_key) << int(c.packet[0]);
        EXPECT_EQ(e->p2.value, c.want_value) << int(c.packet[0]);
    }
}

TEST_F(DataParserTest, P2Format1ExplicitInvalidKeyIsRejectedByTheCreator) {
    run_data(data_synced());
    // The explicit key 0x50 is 80, outside 0 to 63.
    run_data(Bytes{0x29, 0x50, 0xAA});
    // The element carries the explicit key 80, which the creator refuses.
    EXPECT_TRUE(data_elems().empty());
    EXPECT_THAT(errors(), ::testing::Contains("Invalid p2 val_key 80"));

    // A key beyond the key count but below 64: the element keeps it, p2key
    // only advances.
    p->num_p1_keys = 16;
    // With 16 keys, the explicit key 39 is below 64 and so is accepted, even though it is beyond
    // the key count.
    p->p2key = 3;
    run_data(Bytes{0x29, 0x27, 0xAA});
    EXPECT_THAT(data_elems(), ElementsAre("P2 v=39 aa"));
    // p2key only steps from 3 to 4; it does not take 39.
    EXPECT_EQ(p->p2key, 4u);
}

TEST_F(DataParserTest, P2Formats5And6AddTransfersOfTheCurrentInstruction) {
    run_data(data_synced());
    p->lhkey = 4;
    // Format 6 with c = 2 adds two P1s of the current instruction, lhkey 4, with indices 1 and 2.
    // Each is followed by a 4-byte P2 carrying the same value key.
    run_data(Bytes{0x3A, 1, 0, 0, 0, 2, 0, 0, 0});  // Format 6, c = 2
    EXPECT_THAT(data_elems(), ElementsAre("P1 a=0 l=4 v=1 i=1", "P1 a=0 l=4 v=2 i=2", "P2 v=1 1", "P2 v=2 2"));

    // Format 5 adds two more P1s of instruction 4 with value keys 3 and 4, but only one 4-byte
    // value, which goes to key 3: 0xDEADBEEF in little-endian order.
    run_data(Bytes{0x19, 0xEF, 0xBE, 0xAD, 0xDE});  // Format 5, two P1s, 4 bytes
    const auto el = data_elems();
    ASSERT_EQ(el.size(), 7u);
    EXPECT_EQ(el[4], "P1 a=0 l=4 v=3 i=3");
    EXPECT_EQ(el[5], "P1 a=0 l=4 v=4 i=4");
    EXPECT_EQ(el[6], "P2 v=3 deadbeef");
}

TEST_F(DataParserTest, IncompletePacketHasNoEffect) {
    run_data(data_synced());
    p->p2key = 5;
    p->rhkey = 6;
    // Both calls end inside a packet, so run_data rewinds them. The key checks below show that
    // neither packet changed any state.
    run_data(Bytes{0x43, 1, 2});        // P2 Format 3 cut after two of four bytes
    run_data(Bytes{0x7F, 0x81, 0x02});  // P1 Format 1 cut inside its fields
    EXPECT_TRUE(data_elems().empty());
    EXPECT_EQ(p->p2key, 5u);
    EXPECT_EQ(p->rhkey, 6u);
    EXPECT_TRUE(errors().empty());
}

// ---------------------------------------------------------------------------
// Data syncs, overflow and the P1 data-sync note
// ---------------------------------------------------------------------------

TEST_F(DataParserTest, FirstP1AfterADataSyncCarriesItsNote) {
    run_data(data_synced());
    // The numbered sync 3 is followed by two Format 2 P1s, then an unnumbered sync, counted as
    // 3.1, and two more P1s. Only the first P1 after each sync is marked as carrying the note.
    run_data(Bytes{0x00, 0x17, 0xBC, 0xBC, 0x01, 0xBC, 0xBC});  // numbered 3, two P1, unnumbered, two P1
    EXPECT_THAT(data_elems(), ElementsAre("ds3.0", "P1 a=3c l=1 v=1 i=0 note", "P1 a=3c l=2 v=2 i=0", "ds3.1",
                                          "P1 a=3c l=3 v=3 i=0 note", "P1 a=3c l=4 v=4 i=0"));
    // Finds the sync counted 1 and takes the element after it. Its note must point back to that
    // sync, number 3 with count 1.
    const ETM4Element* p1 = p->data_state->next_element(p->data_state->find_first(
        [](const ETM4Element* e) { return e->type == ETM4_EL_DATA_SYNC && e->dsync.count == 1; }));
    ASSERT_TRUE(p1 && p1->p1.sync);
    EXPECT_EQ(p1->p1.sync->number, 3u);
    EXPECT_EQ(p1->p1.sync->count, 1u);
}

TEST_F(DataParserTest, OverflowQueuesAnOverflowAndClearsWaitingTables) {
    run_data(data_synced());
    // After this P1 with value key 1, slot 1 of the waiting table holds it until its P2 arrives.
    run_data(Bytes{0xBC});
    ASSERT_NE(p->data_state->p1_elements_waiting_for_val_key_read[1], nullptr);
    // The overflow packet queues an "ovf" element, empties the waiting slots so no later P2 is
    // matched to an older P1, and sets window_open.
    run_data(Bytes{0x00, 0x05});
    EXPECT_EQ(data_elems().back(), "ovf");
    EXPECT_EQ(p->data_state->p1_elements_waiting_for_val_key_read[1], nullptr);
    EXPECT_EQ(p->data_state->window_open, 1);
}

TEST_F(DataParserTest, DataTimestampReachesTheDataStream) {
    run_data(data_synced());
    // After a Trace Info the timestamp is taken as a full value: the group 0x85 with continuation
    // gives 5 and the group 0x01 gives 1 << 7, so the value is 0x85.
    run_data(Bytes{0x02, 0x85, 0x01});  // full value after Trace Info: 0x85 = 5 | (1 << 7)
    EXPECT_EQ(p->data_state->raw_timestamp, 0x85u);
    EXPECT_EQ(p->data_state->have_timestamp, 1);
    // The value goes only to the data stream's state; the instruction stream's timestamp stays 0.
    EXPECT_EQ(p->inst_state->raw_timestamp, 0u);
}

// ---------------------------------------------------------------------------
// Element creators
// ---------------------------------------------------------------------------

TEST_F(DataParserTest, CreatorsRejectValueKeysBeyond63) {
    ETM4DataState* st = p->data_state;
    // The arguments here are address, P0 key, value key and index. A value key must lie between 0
    // and 63: 64 and -1 are refused with a null result.
    EXPECT_EQ(st->add_p1_element(0x100, 0, 64, 0), nullptr);
    EXPECT_EQ(st->add_p1_element(0x100, 0, -1, 0), nullptr);
    EXPECT_EQ(st->add_p2_element(7, 64, 0), nullptr);
    EXPECT_EQ(st->count, 0u);
    // A refused element is not queued, and each refusal logs its own error, in call order.
    EXPECT_THAT(errors(), ElementsAre("Invalid p1 val_key 64", "Invalid p1 val_key -1", "Invalid p2 val_key 64"));
}

TEST_F(DataParserTest, ReusedValueKeySupersedesTheWaitingP1) {
    ETM4DataState* st = p->data_state;
    ETM4Element* a = st->add_p1_element(0x100, 1, 5, 0);
    // Value key 5 is reused while the first P1 still waits in slot 5 of the waiting table.
    ETM4Element* b = st->add_p1_element(0x200, 2, 5, 0);
    EXPECT_EQ(a->p1.no_p2, 1);
    // The first P1 no longer waits for a P2 and records the serial of the element that replaced
    // it, while slot 5 now points to b.
    EXPECT_EQ(a->p1.superseded_by, b->serial);
    EXPECT_EQ(b->p1.no_p2, 0);
    EXPECT_EQ(st->p1_elements_waiting_for_val_key_read[5], b);
    // The P2 ends the wait.
    st->add_p2_element(9, 5, 0);
    // A P2 with value key 5 empties slot 5.
    EXPECT_EQ(st->p1_elements_waiting_for_val_key_read[5], nullptr);
}

TEST_F(DataParserTest, WithoutDataValuesNoP1Waits) {
    // With data values not traced, no P2 can come, so a new P1 is marked no_p2 and never enters
    // the waiting table.
    p->data_values_traced = 0;
    ETM4Element* a = p->data_state->add_p1_element(0x100, 1, 5, 0);
    EXPECT_EQ(a->p1.no_p2, 1);
    EXPECT_EQ(p->data_state->p1_elements_waiting_for_val_key_read[5], nullptr);
}

TEST_F(DataParserTest, NumberedSyncsOfOneNumberArePairedUntilATimestamp) {
    ETM4DataState* st = p->data_state;
    st->read_tracestate |= ETM4_SYNC_TIMESTAMP;
    // The ETM4_SYNC_TIMESTAMP bit is set first. The first sync of number 3 gets a number_link of 2
    // and opens the window.
    ETM4Element* a = st->add_data_sync_element(true, 3, 0);
    EXPECT_EQ(a->dsync.number_link, 2u);
    EXPECT_EQ(a->dsync.opens_window, 1);
    // A second sync of number 3 before any timestamp pairs with the first: both links become 1. It
    // does not open a new window, because the first one is still open.
    ETM4Element* b = st->add_data_sync_element(true, 3, 0);
    EXPECT_EQ(a->dsync.number_link, 1u);
    EXPECT_EQ(b->dsync.number_link, 1u);
    EXPECT_EQ(b->dsync.opens_window, 0);  // the window of the first is still open

    // A sync of a different number, 5, starts with a number_link of 2 of its own.
    ETM4Element* c = st->add_data_sync_element(true, 5, 0);
    EXPECT_EQ(c->dsync.number_link, 2u);
    // The timestamp closes the window. Sync 5, still unpaired, drops to a link of 0, the pair of
    // number 3 keep their link of 1, and window_after[5] records 0x1000.
    st->process_global_timestamp(0x1000, 0);
    EXPECT_EQ(c->dsync.number_link, 0u);  // closed alone
    EXPECT_EQ(b->dsync.number_link, 1u);
    EXPECT_EQ(st->window_open, 0);
    EXPECT_EQ(st->window_after[5], 0x1000u);

    // The next sync of number 5 sees the previous window {0, 0x1000}.
    ETM4Element* d = st->add_data_sync_element(true, 5, 0);
    // The next sync of number 5 takes 0x1000 as its timestamp_before and as the end of the
    // previous window, and starts again with a link of 2.
    EXPECT_EQ(d->dsync.timestamp_before, 0x1000u);
    EXPECT_EQ(d->dsync.prev_window_after, 0x1000u);
    EXPECT_EQ(d->dsync.number_link, 2u);
}

TEST_F(DataParserTest, TimestampsThatAreIgnored) {
    ETM4DataState* st = p->data_state;
    st->read_tracestate &= u8(~ETM4_SYNC_TIMESTAMP);
    // The mask marks a partial value, which replaces only the low byte. With the synchronised bit
    // clear and no full value seen yet, it has nothing to apply to and is dropped.
    st->process_global_timestamp(0x34, ~u64(0xFF));  // partial before any full value
    EXPECT_EQ(st->raw_timestamp, 0u);
    EXPECT_EQ(st->have_timestamp, 0);
    // A zero timestamp is not taken and does not count as an error.
    st->process_global_timestamp(0, 0);  // zero, IgnoreZeroCoreSightTimestamp on
    EXPECT_EQ(st->have_timestamp, 0);
    EXPECT_TRUE(errors().empty());
    st->process_global_timestamp(0x1234, 0);
    st->process_global_timestamp(0x56, ~u64(0xFF));  // partial after a full one replaces the low bits
    // Once the full value 0x1234 is known, the partial 0x56 replaces its low byte: 0x1234 becomes
    // 0x1256.
    EXPECT_EQ(st->raw_timestamp, 0x1256u);
}

TEST_F(DataParserTest, PendingQueueGetsTheNextTimestampAsTimestampAfter) {
    ETM4DataState* st = p->data_state;
    // With the pending queue in use, each data sync and each P1 note waits in the queue until the
    // next timestamp fills in its timestamp_after.
    st->pending_cs_timestamp_queue_in_use = 1;
    st->read_tracestate |= ETM4_SYNC_TIMESTAMP;
    // seen_timestamp is set so that 0x100 is not treated as the stream's first timestamp.
    st->seen_timestamp = 1;  // not the first timestamp of the stream
    st->process_global_timestamp(0x100, 0);
    ETM4Element* ds = st->add_data_sync_element(true, 2, 0);
    // last_was_data_sync makes the next P1 carry a note of the sync. The note copies the sync's
    // timestamp_before, 0x100, and both enter the queue.
    st->last_was_data_sync = 1;
    ETM4Element* p1 = st->add_p1_element(0x10, 0, 1, 0);
    ASSERT_EQ(st->pending_cs_timestamp_queue.size(), 2u);
    EXPECT_EQ(ds->dsync.timestamp_before, 0x100u);
    EXPECT_EQ(p1->p1.sync->timestamp_before, 0x100u);
    EXPECT_EQ(p1->p1.sync->first_after_timestamp, 0);

    st->datasync_correlation_pending = 1;
    // With a correlation pending, the timestamp 0x200 empties the queue. It gives the sync and the
    // note their timestamp_after, marks the sync as the first after a timestamp and clears the
    // pending flag.
    st->process_global_timestamp(0x200, 0);
    EXPECT_TRUE(st->pending_cs_timestamp_queue.empty());
    EXPECT_EQ(ds->dsync.timestamp_after, 0x200u);
    EXPECT_EQ(ds->dsync.first_after_timestamp, 1);
    EXPECT_EQ(p1->p1.sync->timestamp_after, 0x200u);
    EXPECT_EQ(st->datasync_correlation_pending, 0);
    EXPECT_EQ(st->datasync_timestamp_after, 0x200u);

    // A note made after the window closed keeps the first timestamp after
    // its data sync when later timestamps come.
    st->last_was_data_sync = 1;
    // A note made after the window closed takes 0x200, the value recorded at correlation, as its
    // timestamp_after.
    ETM4Element* late = st->add_p1_element(0x20, 0, 2, 0);
    EXPECT_EQ(late->p1.sync->timestamp_after, 0x200u);
    EXPECT_EQ(late->p1.sync->first_after_timestamp, 1);
    // The later timestamp 0x300 must not replace the 0x200 the note already holds.
    st->process_global_timestamp(0x300, 0);
    EXPECT_EQ(late->p1.sync->timestamp_after, 0x200u);
}

}  // namespace
