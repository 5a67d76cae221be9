// The register and memory model of reconstruction: register stamps and
// validity, data transfers into registers and memory, the paged memory image
// with its bound, and checkpoints that undo and redo recorded changes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/cpu/reconstruct.h"
#include "host/cpu/trace_cpu.h"

namespace {

// Access codes for a data packet. The tests combine load or store with | and the flags for an
// untraced value or address.
constexpr u8 kLoad = 0;
constexpr u8 kStore = 2;
constexpr u8 kValueUnknown = 8;
constexpr u8 kAddressUnknown = 16;

// A bridge without a library or plug-in, with registers R0..R15 (PC 15).
std::unique_ptr<TracePluginCpu> makeCpu() {
    TraceCpuType type{24, 0, 0};
    TraceCpuEntryPoints none;
    // The entry points are zeroed, as no library is passed.
    memset(&none, 0, sizeof none);
    auto cpu = std::make_unique<TracePluginCpu>(nullptr, type, nullptr, nullptr, 1, none, nullptr);
    // Register numbers equal their index here. resetReconstruction comes last because it builds
    // the register records from these descriptions.
    cpu->register_count = 16;
    cpu->registers = new TraceRegisterInfo[16];
    for (int i = 0; i < 16; i++) cpu->registers[i].num = i;
    cpu->pc_register = 15;
    cpu->resetReconstruction();
    return cpu;
}

// Zeroed first, so every field not set here is 0.
TS_Packet dataRecord(u64 address, u64 value, u8 size, u8 access) {
    TS_Packet p;
    memset(&p, 0, sizeof p);
    p.type = TS_PKT_DATA;
    p.address = address;
    p.u.data.value = value;
    p.u.data.size = size;
    p.u.data.access = access;
    return p;
}

// Assembles the four bytes little-endian, whatever the CPU's byte order. ok is true only when
// readMemory found all four bytes known.
u64 readU32(TracePluginCpu* cpu, u64 address, bool* ok) {
    u8 b[4];
    *ok = cpu->memory.readMemory(address, b, 4);
    return (u64)b[0] | ((u64)b[1] << 8) | ((u64)b[2] << 16) | ((u64)b[3] << 24);
}

TEST(ReconstructRegisters, StampsDecideWhetherAForgetApplies) {
    // valid has one bit per byte, so 0xFF means all eight bytes are known. The stamp is the packet
    // index of the last change.
    TraceRegisterRecord r{};
    r.setValue(0x1234, 10);
    r.forget(9);  // older than the value
    u64 v;
    EXPECT_EQ(r.getValue(&v), 0xFF);
    EXPECT_EQ(v, 0x1234u);
    // A forget with the same stamp applies: the value and valid drop to 0, and the stamp stays 10.
    r.forget(10);
    EXPECT_EQ(r.getValue(&v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(r.stamp, 10u);

    // setIfNewer: "no packet" never sets; an older stamp does not override.
    r.setIfNewer(7, TRACE_NO_PACKET);
    EXPECT_EQ(r.valid, 0);
    r.setValue(5, 20);
    // 19 is older than the stamp 20 and is ignored. An equal stamp of 20 does set the value.
    r.setIfNewer(6, 19);
    EXPECT_EQ(r.value, 5u);
    r.setIfNewer(6, 20);
    EXPECT_EQ(r.value, 6u);
    // setIfNewerAndFull also needs the mask to be 0xFF. 0x0F leaves the value as it is, while 0xFF
    // sets it.
    r.setIfNewerAndFull(7, 0x0F, 30);
    EXPECT_EQ(r.value, 6u);
    r.setIfNewerAndFull(7, 0xFF, 30);
    EXPECT_EQ(r.value, 7u);
}

TEST(ReconstructRegisters, LowHalfKeepsTheHighHalf) {
    TraceRegisterRecord r{};
    // The high four bytes are known, the low four are not.
    r.value = 0xAAAAAAAA00000000ULL;
    r.valid = 0xF0;
    // Only the low 32 bits of the argument, 0xFFFFFFFF, are taken. Their four valid bits join 0xF0
    // to make 0xFF.
    r.setLow32(0x11112222FFFFFFFFULL, 1);
    EXPECT_EQ(r.valid, 0xFF);
    EXPECT_EQ(r.value, 0xAAAAAAAAFFFFFFFFULL);
    // Clears the low half and its valid bits, leaving 0xAAAAAAAA00000000 with 0xF0.
    r.forgetLow32(2);
    EXPECT_EQ(r.valid, 0xF0);
    EXPECT_EQ(r.value, 0xAAAAAAAA00000000ULL);
}

TEST(ReconstructRegisters, ResetBuildsRecordsFromDescriptions) {
    TraceCpuType type{24, 0, 0};
    TraceCpuEntryPoints none{};
    TracePluginCpu cpu(nullptr, type, nullptr, nullptr, 1, none, nullptr);
    // Two descriptions, registers 15 and 3, in that order.
    cpu.register_count = 2;
    cpu.registers = new TraceRegisterInfo[2];
    cpu.registers[0].num = 15;
    cpu.registers[1].num = 3;
    cpu.pc_register = 15;
    cpu.resetReconstruction();
    // Records are made for numbers 0 to 15, one more than the highest number described. index is
    // the position of the description, so register 15 gets 0 and register 3 gets 1. Only described
    // registers record into the current checkpoint, and number 16 is out of range.
    EXPECT_EQ(cpu.reg_record_count, 16);
    EXPECT_EQ(cpu.pc_record, cpu.registerRecord(15));
    EXPECT_EQ(cpu.registerRecord(15)->index, 0);
    EXPECT_EQ(cpu.registerRecord(3)->index, 1);
    EXPECT_EQ(cpu.registerRecord(3)->recorder, &cpu.current_checkpoint);
    EXPECT_EQ(cpu.registerRecord(4)->recorder, nullptr);  // no description: never recorded
    EXPECT_EQ(cpu.registerRecord(16), nullptr);
}

// ---------------------------------------------------------------------------
// Data transfers

struct LoadCase {
    const char* name;
    bool has_64bit;
    u8 size;
    u64 value;
    // Nonzero to sign-extend a value narrower than the target.
    u8 sign_extend;
    // Nonzero to load into the low 32 bits only.
    u8 low_half;
    u64 before;
    // Per-byte valid mask of the register before the load.
    u8 before_valid;
    u64 expect;
    u8 expect_valid;
};

TEST(ReconstructTransfers, LoadsIntoRegisters) {
    // Worked: a byte 0x80 sign-extended into the low half gives 0xFFFFFF80 there. 0x12345678 is
    // kept above it, and valid becomes 0xF0 | 0x0F = 0xFF. A 32-bit target still gets all 64 bits
    // extended for a byte, but a word is not extended there.
    const LoadCase cases[] = {
        {"byte, sign-extended, 32-bit target", false, 1, 0x80, 1, 0, 0, 0, 0xFFFFFFFFFFFFFF80ULL, 0xFF},
        {"byte, sign-extended into the low half, 64-bit target", true, 1, 0x80, 1, 1, 0x1234567800000000ULL, 0xF0,
         0x12345678FFFFFF80ULL, 0xFF},
        {"byte, zero-extended", false, 1, 0x80, 0, 0, 0, 0, 0x80, 0xFF},
        {"word on a 32-bit target is not extended", false, 4, 0x80000000, 1, 0, 0, 0, 0x80000000, 0xFF},
        {"halfword, sign-extended, 64-bit target", true, 2, 0x8001, 1, 0, 0, 0, 0xFFFFFFFFFFFF8001ULL, 0xFF},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto cpu = makeCpu();
        cpu->has_64bit_addrs = c.has_64bit;
        TraceRegisterRecord* r = cpu->registerRecord(2);
        r->value = c.before;
        r->valid = c.before_valid;
        TS_Packet d = dataRecord(0x2000, c.value, c.size, kLoad);
        // Register 2 receives the loaded value, and every case starts from a fresh CPU.
        cpu->applyDataTransfer(2, &d, c.sign_extend, 1, c.low_half);
        EXPECT_EQ(r->value, c.expect);
        EXPECT_EQ(r->valid, c.expect_valid);
    }
}

TEST(ReconstructTransfers, TracedTransfersFillMemoryInTargetByteOrder) {
    auto cpu = makeCpu();
    TS_Packet d = dataRecord(0x3000, 0x11223344, 4, kStore);
    // Register -1 names none, so only the memory image is written.
    cpu->applyDataTransfer(-1, &d, 0, 0, 0);
    bool ok;
    // Little-endian by default: readU32 reads the stored bytes back as 0x11223344.
    EXPECT_EQ(readU32(cpu.get(), 0x3000, &ok), 0x11223344u);
    EXPECT_TRUE(ok);

    // A load fills memory as well. With big_endian set, the most significant byte 0x11 comes
    // first, and readDataValue reads the value back in the target's order.
    cpu->big_endian = 1;
    TS_Packet e = dataRecord(0x3010, 0x11223344, 4, kLoad);
    cpu->applyDataTransfer(-1, &e, 0, 0, 0);
    u8 b[4];
    ASSERT_TRUE(cpu->memory.readMemory(0x3010, b, 4));
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(b[3], 0x44);
    u64 v = 0;
    EXPECT_TRUE(cpu->readDataValue(0x3010, 4, &v));
    EXPECT_EQ(v, 0x11223344u);
}

TEST(ReconstructTransfers, StoreOfAnUntracedValueUsesTheRegisterWhenItsBytesAreKnown) {
    auto cpu = makeCpu();
    TraceRegisterRecord* r = cpu->registerRecord(1);
    r->value = 0xCAFEBABE;
    // Only the low four bytes of the register are known.
    r->valid = 0x0F;

    TS_Packet d = dataRecord(0x4000, 0, 4, kStore | kValueUnknown);
    // The traced value is unknown, so the register's four known bytes are stored in its place.
    cpu->applyDataTransfer(1, &d, 0, 1, 0);
    bool ok;
    EXPECT_EQ(readU32(cpu.get(), 0x4000, &ok), 0xCAFEBABEu);
    EXPECT_TRUE(ok);

    // Eight bytes are more than the register is known for: the memory there
    // is forgotten instead of written.
    TS_Packet w = dataRecord(0x4000, 0, 8, kStore | kValueUnknown);
    cpu->applyDataTransfer(1, &w, 0, 1, 0);
    u8 b[8];
    // Even the first byte, which was written before, is unknown now.
    EXPECT_FALSE(cpu->memory.readMemory(0x4000, b, 1));
}

TEST(ReconstructTransfers, UntracedValuesAndAddressesForget) {
    auto cpu = makeCpu();
    TraceRegisterRecord* r = cpu->registerRecord(0);
    r->setValue(0x55, 1);
    // The load happens at packet index 5 and makes register 0 unknown.
    cpu->current_packet_index = 5;
    TS_Packet load = dataRecord(0x5000, 0, 4, kLoad | kValueUnknown);
    cpu->applyDataTransfer(0, &load, 0, 1, 0);
    EXPECT_EQ(r->valid, 0);

    // A store of a known word: the register held it before the instruction,
    // unless the register changed at that packet or later.
    TS_Packet st = dataRecord(0x5000, 0x77, 4, kStore);
    // The register was changed at index 5, which is not before this packet, so the store leaves it
    // unknown.
    cpu->applyDataTransfer(0, &st, 0, 1, 0);
    EXPECT_EQ(r->valid, 0);
    cpu->current_packet_index = 8;
    // At index 8 the change at 5 lies before, so the register takes 0x77 with stamp 7, one below
    // the current index.
    cpu->applyDataTransfer(0, &st, 0, 1, 0);
    EXPECT_EQ(r->value, 0x77u);
    EXPECT_EQ(r->stamp, 7u);

    // A store to an unknown address clears the whole image only when the
    // aggressiveness says so.
    TS_Packet lost = dataRecord(0, 1, 4, kStore | kAddressUnknown);
    // With the default aggressiveness, the image is kept.
    cpu->applyDataTransfer(-1, &lost, 0, 0, 0);
    bool ok;
    readU32(cpu.get(), 0x5000, &ok);
    EXPECT_TRUE(ok);
    // At 4 the whole image is cleared and its pages go, as the page count of 0 shows.
    cpu->aggressiveness = 4;
    cpu->applyDataTransfer(-1, &lost, 0, 0, 0);
    readU32(cpu.get(), 0x5000, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(cpu->memory.pages.count, 0);
}

// ---------------------------------------------------------------------------
// Memory image

TEST(ReconstructMemory, ValidityIsPerByte) {
    // Built directly, without a CPU. Each memory test frees its pages with freeAll at the end.
    TraceMemoryImage m{};
    const u8 bytes[4] = {1, 2, 3, 4};
    m.writeMemory(0x10008, bytes, 4);
    u8 out[8];
    // A read succeeds only when every byte asked for is known.
    EXPECT_TRUE(m.readMemory(0x10008, out, 4));
    EXPECT_EQ(out[3], 4);
    EXPECT_FALSE(m.readMemory(0x10000, out, 1));
    EXPECT_FALSE(m.readMemory(0x10006, out, 4));  // starts before the written bytes
    EXPECT_FALSE(m.readMemory(0x2000, out, 1));   // no page

    // Forgets 0x10009 and 0x1000A only; the bytes on either side stay known.
    m.forgetMemory(0x10009, 2);
    EXPECT_TRUE(m.readMemory(0x10008, out, 1));
    EXPECT_FALSE(m.readMemory(0x10009, out, 1));
    EXPECT_TRUE(m.readMemory(0x1000B, out, 1));
    m.pages.freeAll();
}

TEST(ReconstructMemory, AccessAcrossPagesTouchesBothPagesOnly) {
    TraceMemoryImage m{};
    const u8 bytes[4] = {0xA, 0xB, 0xC, 0xD};
    // 0x1FFE to 0x2001 crosses into the next page, so two pages are made.
    m.writeMemory(0x1FFE, bytes, 4);
    EXPECT_EQ(m.pages.count, 2);
    u8 out[4];
    ASSERT_TRUE(m.readMemory(0x1FFE, out, 4));
    EXPECT_EQ(0, memcmp(out, bytes, 4));
    // 0x2002 lies in the second page but was never written.
    EXPECT_FALSE(m.readMemory(0x2002, out, 1));
    m.pages.freeAll();
}

TEST(ReconstructMemory, FoundPagesMoveOneStepForward) {
    TraceMemoryImage m{};
    const u8 b = 1;
    // Each new page goes to the front, giving 0x3000, 0x2000, 0x1000.
    for (u64 base : {0x1000, 0x2000, 0x3000}) m.writeMemory(base, &b, 1);  // front: 0x3000
    // A found page swaps with the page before it, giving 0x3000, 0x1000, 0x2000.
    ASSERT_NE(m.findPage(0x1000), nullptr);
    EXPECT_EQ(m.pages.front->base, 0x3000u);
    EXPECT_EQ(m.pages.front->next->base, 0x1000u);
    EXPECT_EQ(m.pages.back->base, 0x2000u);
    EXPECT_EQ(m.pages.back->prev->base, 0x1000u);
    // A second find moves it to the front.
    m.findPage(0x1000);
    EXPECT_EQ(m.pages.front->base, 0x1000u);
    EXPECT_EQ(m.pages.front->prev, nullptr);
    m.pages.freeAll();
}

TEST(ReconstructMemory, ThePageCountIsBounded) {
    TraceMemoryImage m{};
    const u8 b = 1;
    m.writeMemory(0, &b, 1);
    m.writeMemory(TRACE_MEM_PAGE_SIZE, &b, 1);
    // Page 0 stays at the back as the oldest page never found, and page 1 is next to it.
    for (int i = 2; i < TRACE_MEM_MAX_PAGES; i++) m.newPage((u64)i * TRACE_MEM_PAGE_SIZE);
    EXPECT_EQ(m.pages.count, TRACE_MEM_MAX_PAGES);
    EXPECT_EQ(m.pages.back->base, 0u);
    // One page over the bound drops the back page, page 0, while page 1 stays.
    m.newPage((u64)TRACE_MEM_MAX_PAGES * TRACE_MEM_PAGE_SIZE);
    EXPECT_EQ(m.pages.count, TRACE_MEM_MAX_PAGES);
    u8 out;
    EXPECT_FALSE(m.readMemory(0, &out, 1));  // the back page went
    EXPECT_TRUE(m.readMemory(TRACE_MEM_PAGE_SIZE, &out, 1));
    m.pages.freeAll();
}

// ---------------------------------------------------------------------------
// Checkpoints

TEST(ReconstructCheckpoints, UndoAndRedoMemoryAndRegisters) {
    auto cpu = makeCpu();
    const u8 old_bytes[4] = {1, 1, 1, 1};
    cpu->memory.writeMemory(0x6000, old_bytes, 4);
    cpu->registerRecord(3)->setValue(0x33, 1);

    // Changes made while a checkpoint is active are recorded in it. Activating null stops the
    // recording.
    TraceReconstructionCheckpoint* cp = TraceReconstructionCheckpoint::create(cpu.get());
    cpu->activateCheckpoint(cp);
    const u8 new_bytes[4] = {9, 9, 9, 9};
    // 0x6002 and 0x6003 held 1s, while 0x6004 and 0x6005 were unknown.
    cpu->memory.writeMemory(0x6002, new_bytes, 4);  // two old bytes, two new
    cpu->memory.writeMemory(0x6002, old_bytes, 1);  // a second change of one byte
    cpu->registerRecord(3)->setValue(0x44, 2);
    cpu->registerRecord(3)->forget(3);
    cpu->registerRecord(5)->setValue(0x55, 2);
    cpu->activateCheckpoint(nullptr);

    // undo restores the state at activation: four 1s at 0x6000, 0x6004 unknown again, register 3
    // at 0x33 with all bytes known and stamp 0, and register 5 unknown.
    cp->undo();
    u8 out[8];
    ASSERT_TRUE(cpu->memory.readMemory(0x6000, out, 4));
    EXPECT_EQ(0, memcmp(out, old_bytes, 4));
    EXPECT_FALSE(cpu->memory.readMemory(0x6004, out, 1));
    EXPECT_EQ(cpu->registerRecord(3)->value, 0x33u);
    EXPECT_EQ(cpu->registerRecord(3)->valid, 0xFF);
    EXPECT_EQ(cpu->registerRecord(3)->stamp, 0u);
    EXPECT_EQ(cpu->registerRecord(5)->valid, 0);

    // redo applies the last recorded state: 0x6002 holds the 1 from the second write, and register
    // 3 ends unknown.
    cp->redo();
    ASSERT_TRUE(cpu->memory.readMemory(0x6002, out, 4));
    const u8 expect[4] = {1, 9, 9, 9};
    EXPECT_EQ(0, memcmp(out, expect, 4));
    EXPECT_EQ(cpu->registerRecord(3)->valid, 0);  // the last change was the forget
    EXPECT_EQ(cpu->registerRecord(5)->value, 0x55u);
    // Every test here releases the checkpoints it created; with nested ones only the outer is
    // released.
    cp->release();
}

TEST(ReconstructCheckpoints, ClearThenUndoBringsBackEveryPage) {
    auto cpu = makeCpu();
    const u8 a[2] = {0xA1, 0xA2};
    cpu->memory.writeMemory(0x1000, a, 2);
    cpu->memory.writeMemory(0x9000, a, 2);

    TraceReconstructionCheckpoint* cp = TraceReconstructionCheckpoint::create(cpu.get());
    cpu->activateCheckpoint(cp);
    const u8 b[2] = {0xB1, 0xB2};
    cpu->memory.writeMemory(0x1000, b, 2);  // recorded before the clear
    cpu->memory.clearMemory();
    // Clearing the image detaches its recorder.
    EXPECT_EQ(cpu->memory.recorder, nullptr);
    cpu->memory.writeMemory(0x5000, b, 2);  // belongs to the image after the clear
    cpu->activateCheckpoint(cp);            // a cleared checkpoint records no memory
    EXPECT_EQ(cpu->memory.recorder, nullptr);
    cpu->activateCheckpoint(nullptr);

    // Undo brings back the image as it was at activation. That means 0xA1 at 0x1000 rather than
    // the recorded 0xB1, both old pages, and nothing at 0x5000.
    cp->undo();
    u8 out[2];
    ASSERT_TRUE(cpu->memory.readMemory(0x1000, out, 2));
    EXPECT_EQ(out[0], 0xA1);
    ASSERT_TRUE(cpu->memory.readMemory(0x9000, out, 2));
    EXPECT_FALSE(cpu->memory.readMemory(0x5000, out, 1));
    EXPECT_EQ(cpu->memory.pages.count, 2);

    // Redo restores the image after the clear: 0x1000 is unknown and 0x5000 holds 0xB1 0xB2.
    cp->redo();
    EXPECT_FALSE(cpu->memory.readMemory(0x1000, out, 1));
    ASSERT_TRUE(cpu->memory.readMemory(0x5000, out, 2));
    EXPECT_EQ(out[1], 0xB2);

    // Undone again after the redo: the same image as before the clear.
    cp->undo();
    ASSERT_TRUE(cpu->memory.readMemory(0x1000, out, 2));
    EXPECT_EQ(out[1], 0xA2);
    EXPECT_FALSE(cpu->memory.readMemory(0x5000, out, 1));
    cp->release();
}

TEST(ReconstructCheckpoints, InnerCheckpointsAndContextChanges) {
    auto cpu = makeCpu();
    TraceReconstructionCheckpoint* outer = TraceReconstructionCheckpoint::create(cpu.get());
    cpu->activateCheckpoint(outer);
    cpu->registerRecord(1)->setValue(1, 1);
    TS_Packet pid;
    memset(&pid, 0, sizeof pid);
    pid.type = TS_PKT_PID;
    pid.u.pid.aid = 7;
    // contextChanged takes current_aid from the packet's aid field, here 7.
    cpu->contextChanged(&pid);
    EXPECT_EQ(cpu->current_aid, 7u);

    TraceReconstructionCheckpoint* inner = TraceReconstructionCheckpoint::create(cpu.get());
    cpu->activateCheckpoint(inner);
    cpu->registerRecord(1)->setValue(2, 2);
    cpu->registerRecord(2)->setValue(2, 2);
    cpu->activateCheckpoint(nullptr);
    // Linked after both have recorded, so undoing and redoing the outer checkpoint also covers the
    // inner one.
    outer->inner = inner;

    // Undo goes back past both checkpoints: registers 1 and 2 become unknown, current_aid is 0
    // again, and the context change is flagged on outer.
    outer->undo();
    EXPECT_EQ(cpu->registerRecord(1)->valid, 0);
    EXPECT_EQ(cpu->registerRecord(2)->valid, 0);
    EXPECT_EQ(cpu->current_aid, 0u);
    EXPECT_FALSE(outer->context_changed == 0);

    // Redo applies outer's changes first and then inner's, so register 1 ends at 2 rather than 1.
    outer->redo();
    EXPECT_EQ(cpu->registerRecord(1)->value, 2u);  // the inner change comes last
    EXPECT_EQ(cpu->registerRecord(2)->value, 2u);
    EXPECT_EQ(cpu->current_aid, 7u);
    outer->release();
}

TEST(ReconstructEvents, DefaultEventHandling) {
    struct Case {
        u32 event;
        bool registers_forgotten;
        bool memory_forgotten;
    };
    // Events 1, 2, 4 and 30 to 32 forget registers and memory. Event 53 forgets registers only,
    // and 0 and 63 forget nothing.
    const Case cases[] = {
        {1, true, true}, {2, true, true}, {4, true, true}, {30, true, true}, {31, true, true},
        {32, true, true}, {53, true, false}, {0, false, false}, {63, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        auto cpu = makeCpu();
        cpu->registerRecord(4)->setValue(4, 1);
        const u8 b = 1;
        cpu->memory.writeMemory(0x100, &b, 1);
        TS_Packet e;
        memset(&e, 0, sizeof e);
        e.type = TS_PKT_EVENT;
        e.u.event = c.event;
        cpu->handleEvent(9, &e);
        EXPECT_EQ(cpu->registerRecord(4)->valid == 0, c.registers_forgotten);
        u8 out;
        // readMemory fails once the byte at 0x100 has been forgotten.
        EXPECT_EQ(!cpu->memory.readMemory(0x100, &out, 1), c.memory_forgotten);
    }
}

}  // namespace
