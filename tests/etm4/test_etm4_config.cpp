// Pure configuration rules of the ETMv4 decoder: the sink descriptor, the
// instruction-queue size and the missing-synchronisation messages.
#include <gtest/gtest.h>

#include "etm4/etm4_config.h"
#include "etm4/etm4_plugin.h"

TEST(Etm4SinkDescriptor, DecodesSpecialAndPlainValues) {
    struct Case {
        u32 value;
        i32 kind;
        u32 address;
        i16 index;
    } cases[] = {
        {0x0000000C, 0, 1, -1},
        {0x1234500D, 0, 0xFFFFFFFF, -1},
        {0x1234567E, 0, 0x12345000, -1},
        {0xABCDEF0F, 1, 0xFFFFFFFF, -1},
        {0x20000253, 3, 0x20000000, 0x25},
        {0x40000FF5, 5, 0x40000000, 0xFF},
        {0x80001019, 6, 0x80001000, 0x01},  // kind capped at 6
        {0x00000000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const TraceSinkInfo s = etm4_record_from_word(c.value);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.base_address, c.address);
        EXPECT_EQ(s.index, c.index);
        EXPECT_EQ(s.buffer, nullptr);
    }
}

TEST(Etm4QueueSize, DefaultsAndCap) {
    EXPECT_EQ(etm4_inst_queue_size(0, true, true), 320000u);
    EXPECT_EQ(etm4_inst_queue_size(0, true, false), 160000u);
    EXPECT_EQ(etm4_inst_queue_size(5000, false, false), 160000u);  // data trace off ignores the item
    EXPECT_EQ(etm4_inst_queue_size(5000, true, false), 5000u);
    EXPECT_EQ(etm4_inst_queue_size(60000000, true, true), 50000000u);
    // A value beyond 32 bits must not wrap below the cap.
    EXPECT_EQ(etm4_inst_queue_size(0x100000010ull, true, false), 50000000u);
}

TEST(Etm4MissingSync, ReportsLowestMissingConditionInOrder) {
    struct Case {
        u8 flags;
        const char* text;
    } cases[] = {
        {0x00, "No A-sync Found"},
        {0xFE, "No A-sync Found"},
        {0x01, "No Address Found"},
        {0x03, "No Context Found"},
        {0x07, "No OS Context Found"},          // OS context checked before conditional and timestamp
        {0x47, "No Conditional Sync Found"},
        {0x57, "No Timestamp Found"},
        {0x5F, "No Absolute Timestamp Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        ASSERT_NE(etm4_missing_sync_text(c.flags), nullptr);
        EXPECT_STREQ(etm4_missing_sync_text(c.flags), c.text);
    }
    // Bit 5 is not a synchronisation condition.
    EXPECT_EQ(etm4_missing_sync_text(0xDF), nullptr);
    EXPECT_TRUE(etm4_fully_synced(0xDF));
    EXPECT_FALSE(etm4_fully_synced(0xBF));
}
