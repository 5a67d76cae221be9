// The bytestream opcode cache: its program file stays open between misses
// in the same file, a failed open leaves none open, and it never disturbs
// the decoder's own opcode cache.
#include <gtest/gtest.h>

#include "test_bytestream_support.h"

using namespace tbs_test;

namespace {

std::vector<u8> pattern(u8 seed, size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = u8(seed + i * 13);
    return v;
}

TEST(BytestreamOpcodeCache, KeepsItsFileOpenAcrossMissesInTheSameFile) {
    SyntheticTarget t(0x4000, {{0, false, pattern(1, 0x1000)}, {3, true, pattern(2, 0x1000)}});
    TraceBytestreamOpcodeCache c;
    c.setAppInfo(&t.app, false);
    u32 len = 4;
    const u8* p = c.read(0x4010, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], t.images[0][0x10]);
    p = c.read(0x4C00, &len);  // another block, the same file
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[1], t.images[0][0xC01]);
    EXPECT_EQ(c.fileOpenCount(), 1u);
    EXPECT_TRUE(c.hasOpenFile());

    // A miss in another file closes the first and opens the second.
    ASSERT_TRUE(c.selectAddressSpace(TCS_ID(3, TCS_ENTITY_ADDRESS_SPACE)));
    len = 4;
    p = c.read(0x4010, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], t.images[3][0x10]);
    EXPECT_EQ(c.fileOpenCount(), 2u);

    // A file that cannot be opened leaves none open; the next miss in the
    // first file opens it again.
    gen_free(t.app.as_info[1].mem_range_info[0].host_exec_name);
    t.app.as_info[1].mem_range_info[0].host_exec_name = gen_strdup("/nonexistent/dir/prog.elf");
    len = 4;
    EXPECT_EQ(c.read(0x4800, &len), nullptr);
    EXPECT_FALSE(c.hasOpenFile());
    ASSERT_TRUE(c.selectAddressSpace(TCS_ID(0, TCS_ENTITY_ADDRESS_SPACE)));
    len = 4;
    p = c.read(0x4400, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], t.images[0][0x400]);
    EXPECT_EQ(c.fileOpenCount(), 3u);

    // reset closes it.
    c.reset();
    EXPECT_FALSE(c.hasOpenFile());
    EXPECT_EQ(c.cachedBytes(), 0u);
}

TEST(BytestreamOpcodeCache, LeavesTheDecodersCacheAlone) {
    SyntheticTarget t(0x4000, {{0, false, pattern(5, 0x2000)}, {3, true, pattern(6, 0x2000)}});
    TraceOpcodeCache decoderCache;
    TraceBytestreamOpcodeCache c;
    decoderCache.setAppInfo(&t.app, false);
    c.setAppInfo(&t.app, false);
    bool miss = true;
    const u32 word = decoderCache.peek32(0x4100, &miss);
    EXPECT_FALSE(miss);
    const u32 blocks = decoderCache.blockCount();
    TraceAddressSpaceInfo* as = decoderCache.currentAddressSpace();

    Messages m;
    EXPECT_TRUE(c.selectAddressSpace(TCS_ID(3, TCS_ENTITY_ADDRESS_SPACE)));
    for (u64 a = 0x4000; a < 0x6000; a += 0x200) {
        u32 len = 4;
        EXPECT_NE(c.read(a, &len), nullptr);
    }
    EXPECT_FALSE(c.selectAddressSpace(TCS_ID(5, TCS_ENTITY_ADDRESS_SPACE)));
    EXPECT_EQ(m.count("TraceBytestreamOpcodeCache: Encountered unknown AddressSpace 0x5."), 1);

    EXPECT_EQ(decoderCache.blockCount(), blocks);
    EXPECT_EQ(decoderCache.currentAddressSpace(), as);
    EXPECT_EQ(decoderCache.peek32(0x4100, &miss), word);
    EXPECT_EQ(swapHalfwords(0x12345678u), 0x56781234u);
}

}  // namespace
