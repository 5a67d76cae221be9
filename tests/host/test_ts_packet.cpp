// TS_Packet: the fixed little-endian layout as the trace server reads it,
// timestamp access per kind, and the packed 28-byte form.
#include "host/decode/ts_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/gen_mem.h"

namespace {

// Reads eight bytes as a little-endian u64, whatever the host's byte order: the loop starts at
// p[7], so p[7] ends in the top byte. For example, bytes 08 07 06 05 04 03 02 01 give
// 0x0102030405060708.
u64 load64(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

const u8* bytes(const TS_Packet& p) { return reinterpret_cast<const u8*>(&p); }

TEST(TsPacketLayout, FieldsLandAtTheirByteOffsets) {
    TS_Packet p;
    // Zeroing first makes every byte not written below equal 0, so the byte checks see only the
    // fields that are set.
    std::memset(&p, 0, sizeof p);
    p.type = TS_PKT_INST;
    p.reconstructed = 1;
    p.address = 0x1122334455667788ULL;
    p.u.instr.timetag = 0x0102030405060708ULL;
    p.u.instr.opcode = 0xAABBCCDD;
    p.u.instr.is16bit = 1;
    p.u.instr.executed = 1;
    p.u.instr.cycles = 0x1234;
    const u8* b = bytes(p);
    // Byte 0 is the type, so this expects TS_PKT_INST to be 0. Byte 1 is reconstructed, and bytes
    // 8 to 15 hold the address with its lowest byte first.
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[8], 0x88);
    EXPECT_EQ(b[15], 0x11);
    EXPECT_EQ(load64(b + 16), 0x0102030405060708ULL);
    // The opcode sits at bytes 24 to 27, lowest byte first. Next come is16bit at 28, executed at
    // 29, and the cycles at 30 and 31.
    EXPECT_EQ(b[24], 0xDD);
    EXPECT_EQ(b[27], 0xAA);
    EXPECT_EQ(b[28], 1);
    EXPECT_EQ(b[29], 1);
    EXPECT_EQ(b[30], 0x34);
    EXPECT_EQ(b[31], 0x12);
}

TEST(TsPacketLayout, WallClockWordHoldsSecondsLowAndSubSecondsHigh) {
    TS_Packet p;
    std::memset(&p, 0, sizeof p);
    p.type = TS_PKT_WALLCLOCK_SYNC;
    // Both fields share the word at offset 24. 0xFFFFFFFFFF fills the low 40 bits, and 0xABCDEF
    // shifted up by 40 fills the rest.
    p.u.clock_sync.seconds = 0xFFFFFFFFFFULL;  // 40 bits
    p.u.clock_sync.microseconds = 0xABCDEF;     // 24 bits
    EXPECT_EQ(load64(bytes(p) + 24), 0xABCDEFFFFFFFFFFFULL);
    p.u.clock_sync.seconds = 5;
    p.u.clock_sync.microseconds = 1;
    // Small values show no field spills into the other: 5 seconds stay low, and 1 sub-second lands
    // at bit 40.
    EXPECT_EQ(load64(bytes(p) + 24), (1ULL << 40) | 5);
}

TEST(TsPacketTimestamp, PerKind) {
    struct Case {
        u8 type;
        bool has;
        u64 stored;  // at the kind's time word
        u64 expected;
    };
    // A raw trace stores its time plus one, with 0 meaning none, so 101 reads back as 100 and both
    // 0 and 1 read 0. Kinds without a time still take a write through the pointer, but report
    // false and TS_NO_TIMESTAMP.
    const Case cases[] = {
        {TS_PKT_INST, true, 500, 500},
        {TS_PKT_RAW_TRACE, true, 0, 0},  // no time
        {TS_PKT_RAW_TRACE, true, 1, 0},  // time 0, stored plus one
        {TS_PKT_RAW_TRACE, true, 101, 100},
        {TS_PKT_FUNCTION_EVENT, true, 77, 77},
        {TS_PKT_ADDRESS_SYNC, true, 9, 9},
        {TS_PKT_WALLCLOCK_SYNC, true, 10, 10},
        {TS_PKT_DATA, false, 5, TS_NO_TIMESTAMP},
        {TS_PKT_EVENT, false, 5, TS_NO_TIMESTAMP},
        {TS_PKT_STRING, false, 5, TS_NO_TIMESTAMP},
        {TS_PKT_STRING_CONT, false, 5, TS_NO_TIMESTAMP},
        {TS_PKT_PID, false, 5, TS_NO_TIMESTAMP},
        {TS_PKT_PREV_PID, false, 5, TS_NO_TIMESTAMP},
        {TS_PKT_EXTENDED_OPCODE, false, 5, TS_NO_TIMESTAMP},
        {TS_PKT_REGVAL, false, 5, TS_NO_TIMESTAMP},
    };
    for (const Case& c : cases) {
        TS_Packet p;
        std::memset(&p, 0, sizeof p);
        p.type = c.type;
        *TS_Packet_get_timestamp_ptr(&p) = c.stored;
        // The rows have no names, so a failure prints the type number to tell which row failed.
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(TS_Packet_has_timestamp(&p), c.has);
        EXPECT_EQ(TS_Packet_get_timestamp(&p), c.expected);
    }
}

TEST(TsPacketTimestamp, FunctionEventTimeWordIsAtOffset24) {
    TS_Packet p;
    std::memset(&p, 0, sizeof p);
    p.type = TS_PKT_FUNCTION_EVENT;
    p.u.fn_event.type = 0x55;
    *TS_Packet_get_timestamp_ptr(&p) = 0x0A0B;
    EXPECT_EQ(load64(bytes(p) + 24), 0x0A0BULL);
    // The write through the time pointer leaves fn_event.type as it was, so that field lies
    // outside bytes 24 to 31.
    EXPECT_EQ(p.u.fn_event.type, 0x55u);  // not overwritten
    EXPECT_EQ(TS_Packet_get_timestamp(&p), 0x0A0BULL);
}

// Fills every byte of a record with a recognisable value.
TS_Packet patterned(u8 type, u8 seed) {
    TS_Packet p;
    u8* b = reinterpret_cast<u8*>(&p);
    // Byte i gets seed + i, so a byte copied from the wrong offset shows up. Byte 0 is then set to
    // the type, because pack handles each kind by that byte.
    for (int i = 0; i < 32; i++) b[i] = static_cast<u8>(seed + i);
    b[0] = type;
    return p;
}

TEST(TsPacketPacked, PackDropsBytes4To7AndFunctionEventType) {
    std::vector<TS_Packet> v = {patterned(TS_PKT_INST, 0x10), patterned(TS_PKT_FUNCTION_EVENT, 0x40),
                                patterned(TS_PKT_DATA, 0x80)};
    const std::vector<TS_Packet> orig = v;
    // Packing works in place and leaves 28-byte records, so record r starts at 28 * r. Bytes 0 to
    // 3 are kept and bytes 4 to 7 dropped. For a function event, source bytes 8 to 19 and 24 to 31
    // move up, and four zero bytes close the record.
    TS_Packet_pack(v.data(), 3);
    const u8* out = reinterpret_cast<const u8*>(v.data());
    for (int r = 0; r < 3; r++) {
        const u8* src = bytes(orig[r]);
        const u8* rec = out + 28 * r;
        SCOPED_TRACE(r);
        EXPECT_EQ(0, std::memcmp(rec, src, 4));
        if (src[0] == TS_PKT_FUNCTION_EVENT) {
            EXPECT_EQ(0, std::memcmp(rec + 4, src + 8, 12));
            EXPECT_EQ(0, std::memcmp(rec + 16, src + 24, 8));
            // Shifting right by 32 keeps just rec[24] to rec[27].
            EXPECT_EQ(0u, load64(rec + 20) >> 32);  // four closing zero bytes
        } else {
            EXPECT_EQ(0, std::memcmp(rec + 4, src + 8, 24));
        }
    }

    // Unpacking gives the records back with zero in the bytes left out.
    std::vector<TS_Packet> back(3);
    TS_Packet_unpack(v.data(), 3, back.data());
    for (int r = 0; r < 3; r++) {
        TS_Packet want = orig[r];
        // Unpacking gives back 32-byte records with bytes 4 to 7 zeroed, and for a function event
        // its unused field zeroed too.
        std::memset(reinterpret_cast<u8*>(&want) + 4, 0, 4);
        if (want.type == TS_PKT_FUNCTION_EVENT) want.u.fn_event.unused = 0;
        EXPECT_EQ(0, std::memcmp(&want, &back[r], 32)) << r;
    }

    // This form makes the array itself, and the test releases it with gen_delete_array.
    TS_Packet* fresh = TS_Packet_unpack_new(v.data(), 3);
    EXPECT_EQ(0, std::memcmp(fresh, back.data(), 3 * 32));
    gen_delete_array(fresh);
}

}  // namespace
