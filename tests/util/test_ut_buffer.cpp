/*
 * Exercises UTBuffer, a growable byte buffer with separate read and write offsets, by writing
 * typed values and then comparing the exact bytes or reading the values back. Puts pad with zero
 * bytes to each value's alignment. The format flag given to setFormat changes the word order of
 * 64-bit values and whether arrays carry a width byte. Short reads return what remains and leave
 * the read offset at the data's end, and counts read from the data are checked against the bytes
 * left. Blocks returned by getString, getCountedArray and readLine belong to the caller and go
 * back through gen_alloc_hooks.free_fn.
 */
#include "util/ut_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/gen_mem.h"

namespace {

using Bytes = std::vector<u8>;

// The bytes from the start of storage up to the write offset; bytes past the write offset are
// never compared.
Bytes written(const UTBuffer& b) {
    return Bytes(reinterpret_cast<const u8*>(b.data()), reinterpret_cast<const u8*>(b.writePtr()));
}

// Golden layouts of every typed put, in a zeroed buffer (so skipped
// alignment bytes read as zero), under both format flags where it matters.
TEST(UTBuffer, PutLayouts) {
    // Array sources captured by reference in the array cases; they outlive every lambda because
    // the loop runs in this same scope.
    const u16 u16s[3] = {0x0102, 0x0304, 0x0506};
    // Under flag 0 a 64-bit value is written as its high 32-bit word, then its low word, each
    // little-endian, so 0x0000000100000002 becomes 1,0,0,0,2,0,0,0. Under flag 1 it is plain
    // little-endian: 2,0,0,0,1,0,0,0.
    const u64 u64s[2] = {0x0000000100000002ULL, 0xAABBCCDD11223344ULL};
    const u32 u32s[2] = {1, 2};
    // Under flag 1 an array puts a width byte before its aligned elements: after 0xEE the u16
    // array has width 2 at offset 1, where flag 0 leaves a zero pad byte. Strings are a u32 length
    // that counts the NUL (4 for "abc", 1 for "", 0 for null).
    struct Case {
        const char* name;
        u8 format;
        std::function<void(UTBuffer&)> put;
        Bytes expected;
    } cases[] = {
        {"u8 then u32", 0, [](UTBuffer& b) { b.putU8(1); b.putU32(2); },
         {1, 0, 0, 0, 2, 0, 0, 0}},
        {"u8 then u16", 0, [](UTBuffer& b) { b.putU8(9); b.putU16(0xA1B2); }, {9, 0, 0xB2, 0xA1}},
        {"u64 flag 0", 0, [](UTBuffer& b) { b.putU64(0x0000000100000002ULL); },
         {1, 0, 0, 0, 2, 0, 0, 0}},
        {"u64 flag 1", 1, [](UTBuffer& b) { b.putU64(0x0000000100000002ULL); },
         {2, 0, 0, 0, 1, 0, 0, 0}},
        {"float", 0, [](UTBuffer& b) { b.putFloat(1.0f); }, {0, 0, 0x80, 0x3F}},
        {"double flag 0", 0, [](UTBuffer& b) { b.putDouble(1.0); },
         {0, 0, 0xF0, 0x3F, 0, 0, 0, 0}},
        {"double flag 1", 1, [](UTBuffer& b) { b.putDouble(1.0); },
         {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"raw", 0, [](UTBuffer& b) { b.putRaw("xy"); b.putU8(7); }, {'x', 'y', 7}},
        {"string", 0, [](UTBuffer& b) { b.putString("abc"); }, {4, 0, 0, 0, 'a', 'b', 'c', 0}},
        {"null string", 0, [](UTBuffer& b) { b.putString(nullptr); }, {0, 0, 0, 0}},
        {"empty string", 0, [](UTBuffer& b) { b.putString(""); }, {1, 0, 0, 0, 0}},
        {"string is unaligned", 0, [](UTBuffer& b) { b.putString("a"); b.putU8(5); },
         {2, 0, 0, 0, 'a', 0, 5}},
        {"u16 array flag 1 after a byte", 1,
         [&](UTBuffer& b) { b.putU8(0xEE); b.putArray(u16s, 3, 2); },
         {0xEE, 2, 2, 1, 4, 3, 6, 5}},
        {"u16 array flag 0", 0, [&](UTBuffer& b) { b.putU8(0xEE); b.putArray(u16s, 3, 2); },
         {0xEE, 0, 2, 1, 4, 3, 6, 5}},
        {"u64 array flag 0", 0, [&](UTBuffer& b) { b.putArray(u64s, 2, 8); },
         {1, 0, 0, 0, 2, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA, 0x44, 0x33, 0x22, 0x11}},
        {"u64 array flag 1", 1, [&](UTBuffer& b) { b.putArray(u64s, 2, 8); },
         {8, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}},
        {"width 3 writes zeros", 1, [&](UTBuffer& b) { b.putArray(u16s, 2, 3); },
         {3, 0, 0, 0, 0, 0, 0}},
        {"counted u32 array flag 1", 1, [&](UTBuffer& b) { b.putCountedArray(u32s, 2, 4); },
         {2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
        {"counted byte array flag 0", 0, [&](UTBuffer& b) { b.putCountedArray("hi", 2, 1); },
         {2, 0, 0, 0, 'h', 'i'}},
    };
    // Each case gets a fresh 64-byte zeroed buffer, with the flag set before any put, so padding
    // from one case cannot show up in the next.
    for (const Case& c : cases) {
        UTBuffer b(64);
        b.setFormat(c.format);
        c.put(b);
        EXPECT_EQ(written(b), c.expected) << c.name;
    }
}

// Each put is followed by its matching get under both flags, so the gets must skip exactly the
// padding and width bytes the puts wrote. readable() being 0 at the end shows nothing was left
// over or overrun.
TEST(UTBuffer, GetsReadBackEveryPut) {
    for (u8 format : {0, 1}) {
        UTBuffer b;
        b.setFormat(format);
        const u16 u16s[3] = {1, 0xFFFF, 3};
        const u64 u64s[2] = {0x123456789ABCDEF0ULL, 5};
        b.putU8(0xAB);
        b.putU16(0xBEEF);
        b.putU32(0xDEADBEEF);
        b.putU64(0x0102030405060708ULL);
        b.putFloat(-2.5f);
        b.putDouble(3.25);
        b.putString("hello");
        b.putString(nullptr);
        b.putString("");
        b.putArray(u16s, 3, 2);
        b.putCountedArray(u64s, 2, 8);
        b.putCountedArray(nullptr, 0, 4);  // keeps its width byte under flag 1
        b.putU8(0x5A);

        // The offset forms read the same without moving the read position.
        int off = 0;
        // The offset forms advance the caller's offset, applying the same alignment as the plain
        // gets.
        EXPECT_EQ(b.getU8At(&off), 0xAB);
        EXPECT_EQ(b.getU16At(&off), 0xBEEF);
        EXPECT_EQ(b.readOffset(), 0);

        EXPECT_EQ(b.getU8(), 0xAB);
        EXPECT_EQ(b.getU16(), 0xBEEF);
        EXPECT_EQ(b.getU32(), 0xDEADBEEFu);
        EXPECT_EQ(b.getU64(), 0x0102030405060708ULL);
        EXPECT_EQ(b.getFloat(), -2.5f);
        EXPECT_EQ(b.getDouble(), 3.25);
        // getString returns a fresh copy for the caller to free. The null string reads back as
        // nullptr and the empty one as "", so the two stay distinct.
        char* s = b.getString();
        EXPECT_STREQ(s, "hello");
        gen_alloc_hooks.free_fn(s);
        EXPECT_EQ(b.getString(), nullptr);
        // Points into the buffer itself, so nothing is freed.
        EXPECT_STREQ(b.getStringInPlace(), "");
        u16 got16[3];
        b.getArray(got16, 3, 2);
        EXPECT_EQ(std::memcmp(got16, u16s, sizeof got16), 0);
        int count = -1;
        // Allocates the elements, sets count, and hands the block to the caller.
        u64* got64 = static_cast<u64*>(b.getCountedArray(&count, 8));
        ASSERT_EQ(count, 2);
        EXPECT_EQ(got64[0], u64s[0]);
        EXPECT_EQ(got64[1], u64s[1]);
        gen_alloc_hooks.free_fn(got64);
        // A zero count yields nullptr and count 0, yet still consumes the width byte that flag 1
        // wrote, as the following 0x5A read shows.
        EXPECT_EQ(b.getCountedArray(&count, 4), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(b.getU8(), 0x5A) << "format " << int(format);
        EXPECT_EQ(b.readable(), 0);
    }
}

// A put past capacity grows the storage. The expected 223 equals 2 × 108 plus the u32's 4 bytes
// and 3 alignment bytes. Offset 104 is already aligned, so the write ends at 108.
TEST(UTBuffer, GrowthRule) {
    UTBuffer empty;
    empty.putU8(1);
    EXPECT_EQ(empty.capacity(), 15);
    UTBuffer b(108);
    b.seekWrite(104);
    b.putU32(7);  // room for 4 bytes and up to 3 of alignment
    EXPECT_EQ(b.capacity(), 223);
    EXPECT_EQ(b.writeOffset(), 108);
    // Bytes added by growth are zero.
    for (int i = 108; i < 223; i++) ASSERT_EQ(b.data()[i], 0);
}

TEST(UTBuffer, ShortReadsGiveWhatRemains) {
    struct Case {
        Bytes data;
        int width;  // 2: getU16, 4: getU32
        u32 expected;
    } cases[] = {
        {{1, 2, 3}, 4, 0},        // three bytes: 0
        {{0x34, 0x12}, 4, 0x1234},  // two bytes: a u16
        {{0x77}, 4, 0x77},        // one byte
        {{}, 4, 0},
        {{0x66}, 2, 0x66},
        {{}, 2, 0},
    };
    // With fewer bytes left than the read's width, exactly two remaining bytes are read as a u16,
    // one as a u8, and anything else gives 0. In every case the read offset moves to the write
    // offset.
    for (const Case& c : cases) {
        UTBuffer b(c.data.data(), int(c.data.size()));
        u32 v = c.width == 4 ? b.getU32() : b.getU16();
        EXPECT_EQ(v, c.expected) << c.data.size() << " bytes, width " << c.width;
        EXPECT_EQ(b.readOffset(), b.writeOffset());
    }
    UTBuffer b(Bytes{1}.data(), 1);
    EXPECT_EQ(b.getU8(), 1);
    // Past the end every get returns 0.
    EXPECT_EQ(b.getU8(), 0);
    EXPECT_EQ(b.getU64(), 0u);

    // A u16 after one byte is aligned past the end: nothing remains.
    UTBuffer a(Bytes{1, 2}.data(), 2);
    a.getU8();
    // Aligning to 2 after one byte moves the offset to 2, the end, so nothing is read.
    EXPECT_EQ(a.getU16(), 0);
    EXPECT_EQ(a.readOffset(), 2);

    // Offset forms with offsets outside the data are short reads too.
    int off = 100;
    // An offset outside the data, positive or negative, reads 0 and is set to the write offset, 1
    // here.
    EXPECT_EQ(b.getU32At(&off), 0u);
    EXPECT_EQ(off, b.writeOffset());
    off = -8;
    EXPECT_EQ(b.getU16At(&off), 0u);
    EXPECT_EQ(off, b.writeOffset());
}

TEST(UTBuffer, StringsFromTheWire) {
    struct Case {
        const char* name;
        Bytes data;
        const char* copy;     // getString
        const char* inPlace;  // getStringInPlace
        // Where the read offset must end. A bad length consumes everything, but a zero length
        // consumes only its 4-byte word.
        int readAfter;
    } cases[] = {
        {"length past the data", {9, 0, 0, 0, 'a', 'b', 0}, nullptr, nullptr, 7},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, nullptr, nullptr, 6},
        {"zero length", {0, 0, 0, 0, 'a'}, nullptr, nullptr, 4},
        {"no terminator", {2, 0, 0, 0, 'a', 'b', 'c'}, "ab", nullptr, 6},
        {"terminated", {3, 0, 0, 0, 'a', 'b', 0, 'z'}, "ab", "ab", 7},
        {"short length word", {3, 0}, nullptr, nullptr, 2},
    };
    for (const Case& c : cases) {
        UTBuffer b1(c.data.data(), int(c.data.size()));
        char* s = b1.getString();
        // The copy needs only the declared length to fit: length 2 over 'a','b','c' gives "ab".
        // The in-place form needs a NUL at the declared end, so it returns nullptr. Both end at 4
        // + 2 = 6.
        if (c.copy)
            EXPECT_STREQ(s, c.copy) << c.name;
        else
            EXPECT_EQ(s, nullptr) << c.name;
        gen_alloc_hooks.free_fn(s);
        EXPECT_EQ(b1.readOffset(), c.readAfter) << c.name;

        // A second buffer over the same bytes, because the first one has already consumed them.
        UTBuffer b2(c.data.data(), int(c.data.size()));
        const char* p = b2.getStringInPlace();
        if (c.inPlace)
            EXPECT_STREQ(p, c.inPlace) << c.name;
        else
            EXPECT_EQ(p, nullptr) << c.name;
        EXPECT_EQ(b2.readOffset(), c.readAfter) << c.name;
    }
}

TEST(UTBuffer, ArrayWidthConversion) {
    const u32 values[4] = {0x11223344, 0xAABBCCDD, 5, 0xFFFFFFFF};
    UTBuffer b;
    b.setFormat(1);
    // Under flag 1 each array records wire width 4, so a reader can convert to any width the
    // caller asks for.
    b.putArray(values, 4, 4);
    b.putArray(values, 4, 4);
    b.putArray(values, 4, 4);

    u64 wide[4];
    // Widening zero-extends: 0xAABBCCDD read at width 8 stays 0xAABBCCDD.
    b.getArray(wide, 4, 8);
    EXPECT_EQ(wide[0], 0x11223344u);
    EXPECT_EQ(wide[1], 0xAABBCCDDu);  // zero extension, never sign extension
    EXPECT_EQ(wide[3], 0xFFFFFFFFu);
    u8 narrow[4];
    // Narrowing keeps the low byte, so 0x11223344 becomes 0x44.
    b.getArray(narrow, 4, 1);
    EXPECT_EQ(narrow[0], 0x44);
    EXPECT_EQ(narrow[1], 0xDD);
    EXPECT_EQ(narrow[3], 0xFF);
    // More elements asked for than remain: the rest is zeroed and the read
    // position ends at the data's end.
    u32 more[6];
    std::memset(more, 0xCC, sizeof more);
    // Only four elements remain, so slots 4 and 5 are zeroed over the 0xCC fill.
    b.getArray(more, 6, 4);
    EXPECT_EQ(more[2], 5u);
    EXPECT_EQ(more[3], 0xFFFFFFFFu);
    EXPECT_EQ(more[4], 0u);
    EXPECT_EQ(more[5], 0u);
    EXPECT_EQ(b.readable(), 0);

    // Wire width 8 read narrower under flag 1: the low bytes.
    UTBuffer c;
    c.setFormat(1);
    const u64 big[2] = {0x1122334455667788ULL, 0x99};
    c.putArray(big, 2, 8);
    u32 low[2];
    // 0x1122334455667788 read at width 4 gives its low word, 0x55667788.
    c.getArray(low, 2, 4);
    EXPECT_EQ(low[0], 0x55667788u);
    EXPECT_EQ(low[1], 0x99u);
}

// Counts that come from the data are bounded by the bytes that remain: no
// huge or overflowing allocation, no read past the data (ASan checks both).
TEST(UTBuffer, HostileCountsFailCleanly) {
    struct Case {
        const char* name;
        u8 format;
        u32 count;
        int width;
    } cases[] = {
        {"0x40000001 x 4, flag 0", 0, 0x40000001u, 4},  // 32-bit size would wrap to 4
        {"0x40000001 x 4, flag 1", 1, 0x40000001u, 4},
        {"0x20000001 x 8", 0, 0x20000001u, 8},
        {"all ones x 8", 1, 0xFFFFFFFFu, 8},
        {"one too many", 0, 3, 4},
        {"one too many bytes", 1, 9, 1},
    };
    // Each case writes a count, the width byte under flag 1, then 8 data bytes, and every count
    // needs more than 8. With 32-bit size arithmetic, 0x20000001 × 8 would wrap to exactly 8 and
    // pass.
    for (const Case& c : cases) {
        UTBuffer b;
        b.setFormat(c.format);
        b.putU32(c.count);
        if (c.format) b.putU8(u8(c.width));
        for (int i = 0; i < 8; i++) b.putU8(u8(i));  // two u32 or eight bytes of data
        // 77 shows that the refusal writes 0 to count.
        int count = 77;
        void* mem = b.getCountedArray(&count, c.width);
        EXPECT_EQ(mem, nullptr) << c.name;
        EXPECT_EQ(count, 0) << c.name;
        // A refused array still consumes the rest of the data.
        EXPECT_EQ(b.readable(), 0) << c.name;
    }
    // Exactly what remains is accepted.
    UTBuffer ok;
    ok.putU32(2);
    ok.putU32(10);
    ok.putU32(20);
    int count = 0;
    // 2 × 4 = 8 bytes with exactly 8 remaining is accepted, so the bound is not off by one.
    u32* got = static_cast<u32*>(ok.getCountedArray(&count, 4));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(got[1], 20u);
    gen_alloc_hooks.free_fn(got);
}

TEST(UTBuffer, PutsAtAnOffsetLeaveTheWritePosition) {
    UTBuffer b;
    b.setFormat(1);
    for (int i = 0; i < 4; i++) b.putU32(0);
    b.putU8(0xEE);
    int off = 1;
    // putU32At from offset 1 aligns to 4, writes bytes 4..7 and leaves off at 8; putU64At then
    // fills 8..15. Neither moves the write offset.
    b.putU32At(&off, 0x01020304);
    EXPECT_EQ(off, 8);
    b.putU64At(&off, 0x0000000A0000000BULL);
    EXPECT_EQ(off, 16);
    EXPECT_EQ(b.writeOffset(), 17);
    EXPECT_EQ(written(b), (Bytes{0, 0, 0, 0, 4, 3, 2, 1, 0xB, 0, 0, 0, 0xA, 0, 0, 0, 0xEE}));
    const u16 pair[2] = {0x1111, 0x2222};
    int at = 40;  // beyond the storage: grows
    // The width byte lands at 40 and the elements, aligned to 2, at 42..45, so at ends at 46.
    b.putArrayAt(&at, pair, 2, 2);
    EXPECT_EQ(at, 46);
    EXPECT_EQ(b.writeOffset(), 17);
    EXPECT_EQ(u8(b.data()[40]), 2);
    EXPECT_EQ(u8(b.data()[42]), 0x11);
}

TEST(UTBuffer, Positions) {
    const char text[] = "0123456789";
    UTBuffer b(text, 10);
    // Seeking past the data clamps to the write offset, 10.
    EXPECT_EQ(b.seekRead(20), 0);
    EXPECT_EQ(b.readOffset(), 10);
    b.seekRead(2);
    // A negative skip clamps at 0.
    EXPECT_EQ(b.skipRead(-5), 2);
    EXPECT_EQ(b.readOffset(), 0);
    b.skipRead(50);
    EXPECT_EQ(b.readOffset(), 10);
    // Sets the read offset to 10 − 3 = 7; for 30 it clamps to 0.
    b.readLast(3);
    EXPECT_EQ(b.readOffset(), 7);
    b.readLast(30);
    EXPECT_EQ(b.readOffset(), 0);
    b.seekRead(4);
    // Moves the write offset to read + n, 4 + 2 = 6. With 100 it goes back only to 10.
    b.limitRead(2);
    EXPECT_EQ(b.writeOffset(), 6);
    b.limitRead(100);
    EXPECT_EQ(b.writeOffset(), 10);
    // Drops the 4 bytes already read, shifts the rest to the front and returns 4.
    EXPECT_EQ(b.compact(), 4);
    EXPECT_EQ(b.readOffset(), 0);
    EXPECT_EQ(b.writeOffset(), 6);
    EXPECT_EQ(std::string(b.data(), 6), "456789");
    // Returns 6 and grows the storage to hold offset 30.
    EXPECT_EQ(b.seekWrite(30), 6);
    EXPECT_GE(b.capacity(), 30);
    b.seekRead(25);
    b.seekWrite(3);  // the read position never stays behind the data
    EXPECT_EQ(b.readOffset(), 3);
}

TEST(UTBuffer, TextHelpers) {
    UTBuffer b;
    // A trailing CR is stored but marked pending. When the next append starts with LF, the pair
    // becomes one LF: "a\r" then "\nb" gives "a\nb", and the call returns 3, the new write offset.
    b.appendText("a\r", 2);
    EXPECT_EQ(written(b), (Bytes{'a', '\r'}));
    EXPECT_TRUE(b.pendingCR());
    EXPECT_EQ(b.appendText("\nb", 2), 3);
    EXPECT_EQ(written(b), (Bytes{'a', '\n', 'b'}));
    EXPECT_FALSE(b.pendingCR());
    // Only a CR directly before LF is folded. Lone CRs stay, and a final CR is pending again.
    b.appendText("\r\rc\r\n\r", 6);
    EXPECT_EQ(std::string(b.data(), size_t(b.writeOffset())), "a\nb\r\rc\n\r");
    EXPECT_TRUE(b.pendingCR());

    UTBuffer lines;
    lines.appendText("x\r", 2);
    EXPECT_EQ(lines.readable(), 2);
    // The reader takes everything, then the storage is compacted: the
    // tentative carriage return is gone when the line feed arrives.
    lines.seekRead(lines.writeOffset());
    lines.compact();
    lines.appendText("\ny", 2);
    EXPECT_EQ(std::string(lines.data(), size_t(lines.writeOffset())), "\ny");

    Bytes raw = {'x', '\r', '\n', 'y'};
    UTBuffer r(raw.data(), 4);
    // A line ends at LF and keeps the CR before it. Without the flag, an unterminated last line
    // stays unread at offset 3; with the flag, it is returned.
    char* l1 = r.readLine(false);
    EXPECT_STREQ(l1, "x\r");
    gen_alloc_hooks.free_fn(l1);
    EXPECT_EQ(r.readLine(false), nullptr);
    EXPECT_EQ(r.readOffset(), 3);
    char* l2 = r.readLine(true);
    EXPECT_STREQ(l2, "y");
    gen_alloc_hooks.free_fn(l2);
    EXPECT_EQ(r.readLine(true), nullptr);

    UTBuffer n("a\0b\n", 4);
    // The NUL inside the line ends the returned text as a C string.
    char* n1 = n.readLine(false);
    EXPECT_STREQ(n1, "a");
    gen_alloc_hooks.free_fn(n1);

    UTBuffer lf("a\nb\n", 4);
    // Turns each LF from the given offset onward into CR LF and returns the new write offset: two
    // LFs make 4 bytes into 6.
    EXPECT_EQ(lf.lfToCrlf(0), 6);
    EXPECT_EQ(std::string(lf.data(), 6), "a\r\nb\r\n");
    EXPECT_EQ(lf.lfToCrlf(5), 7);  // only the last line feed
    EXPECT_EQ(std::string(lf.data(), 7), "a\r\nb\r\r\n");

    // Under format flag 1 a text still gets no width byte.
    UTBuffer f;
    f.setFormat(1);
    f.appendText("ab", 2);
    EXPECT_EQ(written(f), (Bytes{'a', 'b'}));
}

}  // namespace
