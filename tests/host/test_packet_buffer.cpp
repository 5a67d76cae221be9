// TS_Packet_Buf: layout with and without the marker area, heap and shared
// placement, the held-back front slot and packet numbering.
#include "host/decode/packet_buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/full_targets.h"
#include "base/gen_shm.h"
#include "base/gen_xswitch.h"

namespace {

class PacketBufferTest : public testing::Test {
protected:
    void SetUp() override { gen_switch_table_init(); }
    void TearDown() override { gen_switch_table_init(); }

    static TS_Packet inst(u64 addr) {
        TS_Packet p;
        std::memset(&p, 0, sizeof p);
        p.type = TS_PKT_INST;
        p.address = addr;
        return p;
    }
    static void append(TS_Packet_Buf& b, const TS_Packet& p) {
        ASSERT_LT(b.cursor, b.end);
        std::memcpy(b.cursor, &p, sizeof p);
        b.cursor += sizeof p;
    }
};

TEST_F(PacketBufferTest, LayoutWithAndWithoutMarkerArea) {
    struct Case {
        u32 size;
        bool shared;
        bool markers;
        bool switchOn;
        u32 offset;    // of the first packet
        u32 capacity;  // packets
        u32 kind;
    };
    const Case cases[] = {
        {16777216, false, true, true, 41000, 523006, TS_Packet_Buf::KIND_HEAP},
        {16777216, false, true, false, 0, 524288, TS_Packet_Buf::KIND_HEAP},  // switch off: no area
        {16777216, false, false, true, 0, 524288, TS_Packet_Buf::KIND_HEAP},
        {1000, false, false, true, 0, 31, TS_Packet_Buf::KIND_HEAP},  // rounded down to whole slots
        {65536, true, true, true, 41000, (65536 - 41000) / 32, TS_Packet_Buf::KIND_SHM_SIZED},
        {0, true, false, true, 0, 0x200000 / 32, TS_Packet_Buf::KIND_SHM_DEFAULT},
        {0, true, true, true, 41000, (0x200000 - 41000) / 32, TS_Packet_Buf::KIND_SHM_DEFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " shared=" << c.shared << " markers=" << c.markers
                                        << " switch=" << c.switchOn);
        gen_switch_values[XSW_TraceSeparateMarkerStream] = c.switchOn;
        TS_Packet_Buf b(c.size, c.shared, c.markers);
        EXPECT_EQ(b.kind, c.kind);
        EXPECT_EQ(b.packetOffset(), c.offset);
        EXPECT_EQ(b.freeSlots(), c.capacity);
        EXPECT_EQ(b.cursor, b.base);
        EXPECT_EQ(b.lastTimestamp, TS_NO_TIMESTAMP);
        EXPECT_EQ(b.firstNumber, 0u);
        EXPECT_EQ(b.lastInst, nullptr);
        if (c.offset != 0) {
            EXPECT_EQ(reinterpret_cast<u8*>(b.markerBase), b.allocation);
            EXPECT_EQ(b.markerEnd - b.markerBase, 1025);
            EXPECT_EQ(b.markerPass, b.markerBase);
        } else {
            EXPECT_EQ(b.markerBase, nullptr);
            EXPECT_EQ(b.markerCount(), 0u);
        }
        if (c.shared) {
            EXPECT_NE(b.shmId, 0xFFFFFFFFu);
            // The trace server maps the segment by its key and sees the packets.
            TS_Packet p = inst(0xC0FFEE);
            append(b, p);
            u32 key = b.shmId;
            i32 id = twk_shmseg_create(&key, 0, 0);
            ASSERT_GE(id, 0);
            u8* view = static_cast<u8*>(twk_shmseg_attach(id, 1));
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(0, std::memcmp(view + c.offset, &p, sizeof p));
            twk_shmseg_detach(view);
        } else {
            EXPECT_EQ(b.shmId, 0xFFFFFFFFu);
        }
    }
}

TEST_F(PacketBufferTest, BlockSmallerThanMarkerAreaStaysInsideItsMemory) {
    // A buffer size below the marker area must not put the packet space
    // before the block (the size would wrap around).
    TS_Packet_Buf b(4096, false, true);
    EXPECT_EQ(b.packetOffset(), 41000u);
    EXPECT_EQ(b.freeSlots(), 0u);
    b.holdFrontSlot();  // no slot to hold
    EXPECT_EQ(b.frontSlotHeld, 0);
    EXPECT_EQ(b.base, b.end);
}

TEST_F(PacketBufferTest, ResetEmptiesPacketsAndMarkers) {
    TS_Packet_Buf b(0x10000, false, true);
    append(b, inst(1));
    b.markerCur += 2;
    b.markerPass = b.markerBase + 1;
    b.lastTimestamp = 5;
    b.firstNumber = 9;
    b.reset();
    EXPECT_EQ(b.packetCount(), 0u);
    EXPECT_EQ(b.markerCount(), 0u);
    EXPECT_EQ(b.markerPass, b.markerBase);
    EXPECT_EQ(b.lastTimestamp, TS_NO_TIMESTAMP);
    EXPECT_EQ(b.firstNumber, 0u);
}

TEST_F(PacketBufferTest, FrontSlotFilledInFrontOfPacketsAndMarkers) {
    TS_Packet_Buf b(0x10000, false, true);
    u8* const start = b.base;
    b.holdFrontSlot();
    b.holdFrontSlot();  // second hold changes nothing
    EXPECT_EQ(b.base, start + 32);
    EXPECT_EQ(b.frontSlotHeld, 1);

    append(b, inst(0x100));
    append(b, inst(0x104));
    // A marker recorded after the first packet.
    *b.markerCur++ = TracePacketMarker{7, 32, 0, 1, 0, TS_NO_TIMESTAMP};

    TS_Packet pid;
    std::memset(&pid, 0, sizeof pid);
    pid.type = TS_PKT_PID;
    pid.u.pid.tid = 42;
    b.putFrontPacket(&pid);
    EXPECT_EQ(b.frontSlotHeld, 0);
    EXPECT_EQ(b.base, start);
    ASSERT_EQ(b.packetCount(), 3u);
    EXPECT_EQ(b.packets()[0].type, TS_PKT_PID);
    EXPECT_EQ(b.packets()[0].u.pid.tid, 42u);
    EXPECT_EQ(b.packets()[1].address, 0x100u);
    // The marker still names the packet after it, by number and by offset.
    EXPECT_EQ(b.markerBase[0].start_pnum, 2u);
    EXPECT_EQ(b.markerBase[0].byte_offset, 64u);
    EXPECT_EQ(b.packets()[b.markerBase[0].start_pnum].address, 0x104u);

    // Not held any more: a further packet is ignored.
    b.putFrontPacket(&pid);
    EXPECT_EQ(b.packetCount(), 3u);
}

TEST_F(PacketBufferTest, FrontSlotOnEmptyBufferDropsThePacket) {
    TS_Packet_Buf b(4096, false, false);
    u8* const start = b.base;
    b.holdFrontSlot();
    TS_Packet pid;
    std::memset(&pid, 0, sizeof pid);
    pid.type = TS_PKT_PID;
    b.putFrontPacket(&pid);
    EXPECT_EQ(b.base, start);
    EXPECT_EQ(b.cursor, start);
    EXPECT_EQ(b.packetCount(), 0u);
    EXPECT_EQ(b.frontSlotHeld, 0);

    b.holdFrontSlot();
    append(b, inst(1));
    b.releaseFrontSlot();  // giving it back discards what was written
    EXPECT_EQ(b.base, start);
    EXPECT_EQ(b.cursor, start);
    b.releaseFrontSlot();
    EXPECT_EQ(b.base, start);
}

TEST_F(PacketBufferTest, PacketNumbersAndLookup) {
    TS_Packet_Buf b(4096, false, false);
    for (u64 a = 0; a < 3; a++) append(b, inst(a));
    b.firstNumber = 100;
    EXPECT_EQ(b.packetByNumber(99), nullptr);
    ASSERT_NE(b.packetByNumber(100), nullptr);
    EXPECT_EQ(b.packetByNumber(102)->address, 2u);
    EXPECT_EQ(b.packetByNumber(103), nullptr);  // beyond the written packets

    EXPECT_EQ(b.numberOfPacket(b.packets() + 2), 102u);
    EXPECT_EQ(b.numberOfPacket(b.packets() + 10), 110u);  // unwritten slot of the buffer
    EXPECT_EQ(b.numberOfPacket(b.packets() - 1), PacketNumber::Invalid.value());
    EXPECT_EQ(b.numberOfPacket(reinterpret_cast<TS_Packet*>(b.end)), PacketNumber::Invalid.value());
}

TEST_F(PacketBufferTest, CyclesGoToTheLastInstOnly) {
    TS_Packet_Buf b(4096, false, false);
    EXPECT_EQ(b.addCyclesToLastInst(5), 0);
    append(b, inst(1));
    b.lastInst = b.packets();
    b.lastInst->u.instr.cycles = 3;
    EXPECT_EQ(b.addCyclesToLastInst(4), 7);
    EXPECT_EQ(b.packets()[0].u.instr.cycles, 7);
    b.lastInst->type = TS_PKT_DATA;
    EXPECT_EQ(b.addCyclesToLastInst(4), 0);
}

// A 64 MiB shared buffer (the size the ETMv4 decoder asks for) on a /dev/shm
// of its own, filled as the decoder's emitter does: a write below the
// reserve mark, reserveAhead at or above it. The segment takes space only as
// far as it is filled (and a chunk ahead), never at its full size; where
// /dev/shm has less room than the packets need, they go as far as the room
// goes, the buffer then ends with ENOSPC where the reserved space ends, and
// no write touches a page that was not reserved (that would raise SIGBUS and
// end the test). reset() gives the buffer its whole size back.
TEST_F(PacketBufferTest, SharedSpaceIsReservedAsTheBufferFills) {
    constexpr u32 kSize = 0x4000000;
    struct Case {
        const char* name;
        unsigned shm;     // size of /dev/shm
        bool full;        // filled up before the buffer is made
        u32 packets;      // packets to write
        bool fits;
    };
    const Case cases[] = {
        {"room for every packet", 8u << 20, false, (3u << 20) / 32, true},
        {"room for a part", 512u << 10, false, kSize / 32, false},
        {"no room at all", 64u << 10, true, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallShm shm(c.shm);
        if (!shm.ok()) GTEST_SKIP() << "/dev/shm cannot be replaced here (not root?)";
        if (c.full) {
            EXPECT_TRUE(fillFileSystem("/dev/shm"));
        }
        const u64 usedBefore = fileSystemBytesUsed("/dev/shm");
        TS_Packet_Buf b(kSize, true, false);
        EXPECT_EQ(b.freeSlots(), kSize / 32) << "made at its full size";
        EXPECT_LT(fileSystemBytesUsed("/dev/shm") - usedBefore, 64u << 10) << "made without taking its space";
        u32 written = 0;
        for (; written < c.packets; written++) {
            if (b.cursor >= b.reserveMark && !b.reserveAhead() && b.cursor >= b.end) break;
            ASSERT_LT(b.cursor, b.end);
            append(b, inst(written));
        }
        for (u32 i = 0; i < written; i++) ASSERT_EQ(b.packets()[i].address, i) << "packet " << i;
        if (c.fits) {
            EXPECT_EQ(written, c.packets);
            EXPECT_EQ(b.reserveError, 0);
            // What was written and at most a chunk and a margin ahead.
            EXPECT_LE(fileSystemBytesUsed("/dev/shm") - usedBefore,
                      u64(written) * 32 + (1u << 20) + (64u << 10) + 8192);
        } else {
            EXPECT_EQ(b.reserveError, ENOSPC);
            EXPECT_EQ(b.freeSlots(), 0u) << "the buffer ends where the reserved space ends";
            // The room there was is used, not only whole chunks of it.
            if (c.full) {
                EXPECT_EQ(written, 0u);
            } else {
                EXPECT_GE(u64(written) * 32, u64(c.shm) - (64u << 10));
            }
            EXPECT_FALSE(b.reserveAhead()) << "no new try until reset";
            b.reset();
            EXPECT_EQ(b.reserveError, 0);
            EXPECT_EQ(b.freeSlots(), kSize / 32);
        }
    }
}

// A heap buffer is there whole: its mark is its end, and reserveAhead has
// nothing to do.
TEST_F(PacketBufferTest, HeapBufferNeedsNoReservation) {
    TS_Packet_Buf b(1000, false, false);
    EXPECT_EQ(b.reserveMark, b.end);
    b.cursor = b.end;
    EXPECT_TRUE(b.reserveAhead());
    EXPECT_EQ(b.end, b.fullEnd);
}

}  // namespace
