// Event table, memory-access type names, trigger capabilities and the
// named-value list.
#include "host/model/event_desc.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"

namespace {

// Warnings that capture collects during a fixture test. SetUp empties it, so each test sees only
// the warnings its own calls raised.
std::vector<std::string> g_warnings;

// Installed as gen_message_hook by SetUp. It formats each message into a 1024-byte buffer, where
// longer text is cut, and keeps only those whose code is GEN_MSG_WARNING.
void capture(u32 code, const char* format, va_list args) {
    char buffer[1024];
    gen_vsnprintf(buffer, sizeof(buffer), format, args);
    if (code == GEN_MSG_WARNING) g_warnings.push_back(buffer);
}

class EventTableTest : public ::testing::Test {
protected:
    gen_message_fn_t saved = nullptr;
    // Zero-initialised so every record starts empty. TearDown releases whatever texts the last
    // initTSPEInfo left in it.
    TraceEventDescription table[TRACE_EVENT_TABLE_SIZE] = {};

    void SetUp() override {
        // The previous hook is saved here and put back in TearDown, so capture sees only messages
        // from the test body and from the release.
        saved = gen_message_hook;
        gen_message_hook = capture;
        g_warnings.clear();
    }
    void TearDown() override {
        TraceEventTable_Release(table);
        gen_message_hook = saved;
    }

    // TraceEventTable_Text returns an allocated string that the caller frees with gen_free.
    // Copying it into std::string lets tests compare it after the free.
    std::string text(u32 number) {
        char* t = TraceEventTable_Text(table, number);
        std::string s = t;
        gen_free(t);
        return s;
    }
    // The record every number without a description must hold: the default text, not hidden, error
    // and exception set, protocol_error clear and discontinuity 0.
    void expectDefault(u32 number) {
        const TraceEventDescription& e = table[number];
        EXPECT_EQ(e.text, TRACE_EVENT_DEFAULT_TEXT) << number;
        EXPECT_FALSE(e.hidden) << number;
        EXPECT_TRUE(e.error) << number;
        EXPECT_FALSE(e.protocol_error) << number;
        EXPECT_TRUE(e.exception) << number;
        EXPECT_EQ(e.discontinuity, 0) << number;
    }
};

TEST_F(EventTableTest, FixedDescriptionsAndDefaultsWithoutJson) {
    // A null JSON text fills only the fixed descriptions. Every other entry keeps the default
    // record.
    initTSPEInfo(table, nullptr);
    struct Case {
        u32 number;
        const char* text;
        u8 hidden, error, protocol_error, exception;
        i32 discontinuity;
    } cases[] = {
        {0, "Trigger", 0, 0, 0, 0, 0},
        {1, "Trace Disabled", 0, 0, 0, 0, 2},
        {2, "FIFO Overflow", 0, 0, 0, 0, 1},
        {4, "Reset", 0, 0, 0, 1, 0},
        {12, "Error: Invalid 5 Packet Address Broadcast!", 0, 1, 1, 0, 0},
        {20, "Error: Invalid trace data!  No Synchronizing Event.", 0, 1, 1, 0, 0},
        {30, "Trace Disabled by Context Switch", 0, 0, 0, 0, 1},
        {31, "Error: Trace is no longer synchronized.  Resynchronizing.", 0, 1, 0, 0, 2},
        {37, "Uncorrelated Data Start", 1, 0, 0, 0, 0},
        {53, "Register's Invalidated", 1, 0, 0, 0, 0},
        {62, "System Tick", 0, 0, 0, 1, 0},
        {69, "Protocol Error", 0, 1, 1, 0, 0},
        {72, "Marker", 0, 0, 0, 0, 0},
        {73, "Some trace may be missing for this core", 0, 1, 0, 0, 2},
        {74, "Some trace could not be decoded.", 0, 0, 0, 0, 2},
    };
    // Each row checks all six fields. The streamed number names the failing record.
    for (const Case& c : cases) {
        const TraceEventDescription& e = table[c.number];
        EXPECT_STREQ(e.text, c.text) << c.number;
        EXPECT_EQ(e.hidden, c.hidden) << c.number;
        EXPECT_EQ(e.error, c.error) << c.number;
        EXPECT_EQ(e.protocol_error, c.protocol_error) << c.number;
        EXPECT_EQ(e.exception, c.exception) << c.number;
        EXPECT_EQ(e.discontinuity, c.discontinuity) << c.number;
    }
    // Every fixed number has some text. Every number from TRACE_EVENT_FIXED_COUNT to the table end
    // holds the default record.
    for (u32 n = 0; n < TRACE_EVENT_FIXED_COUNT; ++n) EXPECT_NE(table[n].text, nullptr) << n;
    for (u32 n = TRACE_EVENT_FIXED_COUNT; n < TRACE_EVENT_TABLE_SIZE; ++n) expectDefault(n);
    // A number inside the table but past the fixed ones reads as "Invalid event" through the
    // lookup.
    EXPECT_EQ(text(100), "Invalid event");
    EXPECT_EQ(text(72), "Marker");
}

TEST_F(EventTableTest, RegisteredEventsStopAtTheFirstMissingNumber) {
    // JSON entries are taken from 128 upward while the numbers run on. Here 129 is absent, so 130
    // is never read: 129 and 130 keep the defaults, and no warning is raised for the skipped
    // entry.
    initTSPEInfo(table,
                 R"({"128":{"string":"Mine","hidden":true,"error":false,"protocol_error":true,)"
                 R"("exception":false,"discontinuity":1},"130":{"string":"Lost"}})");
    EXPECT_STREQ(table[128].text, "Mine");
    EXPECT_TRUE(table[128].hidden);
    EXPECT_FALSE(table[128].error);
    EXPECT_TRUE(table[128].protocol_error);
    EXPECT_FALSE(table[128].exception);
    EXPECT_EQ(table[128].discontinuity, 1);
    expectDefault(129);
    expectDefault(130);
    EXPECT_TRUE(g_warnings.empty());
}

TEST_F(EventTableTest, OmittedFlagsKeepDefaultsExceptProtocolErrorAndDiscontinuity) {
    // Entry 128 gives only a string: hidden stays false, error and exception stay true,
    // protocol_error false, discontinuity 0. Entry 129 gives flags but no string.
    initTSPEInfo(table, R"({"128":{"string":"Partial"},"129":{"hidden":true,"discontinuity":2}})");
    const TraceEventDescription& e = table[128];
    EXPECT_STREQ(e.text, "Partial");
    EXPECT_FALSE(e.hidden);
    EXPECT_TRUE(e.error);
    EXPECT_TRUE(e.exception);
    EXPECT_FALSE(e.protocol_error);
    EXPECT_EQ(e.discontinuity, 0);
    // No "string": the record has no text, but readers still get one.
    EXPECT_EQ(table[129].text, nullptr);
    // A record whose text is null reads as an empty string through TraceEventTable_Text.
    EXPECT_EQ(text(129), "");
    EXPECT_EQ(table[129].discontinuity, 2);
}

TEST_F(EventTableTest, RebuildingFreesEarlierTextsAndBadJsonLeavesDefaults) {
    initTSPEInfo(table, R"({"128":{"string":"First"},"129":{"string":"Second"}})");
    // A second build replaces the first. 128 takes the new text, and 129, absent from the new
    // JSON, falls back to the default record.
    initTSPEInfo(table, R"({"128":{"string":"Again"}})");
    EXPECT_STREQ(table[128].text, "Again");
    expectDefault(129);

    // Truncated JSON raises exactly one warning and leaves 128, registered by the build before, at
    // its defaults.
    initTSPEInfo(table, "{\"128\": ");
    ASSERT_EQ(g_warnings.size(), 1u);
    // rfind with position 0 returns 0 only when the warning begins with that prefix.
    EXPECT_EQ(g_warnings[0].rfind("initTSPEInfo JsParse error: ", 0), 0u) << g_warnings[0];
    expectDefault(128);
    // Under a leak checker this test also shows that no text is lost.
}

TEST_F(EventTableTest, LookupsBeyondTheTableAreRefused) {
    initTSPEInfo(table, nullptr);
    // Numbers past the table get a text naming the number in decimal and hex: 300 gives "300
    // (0x12c)". 256 is already refused.
    EXPECT_EQ(text(300), "Invalid event number: 300 (0x12c)");
    EXPECT_EQ(text(256), "Invalid event number: 256 (0x100)");
    // An out-of-range number reports discontinuity 2. Number 2 (FIFO Overflow) reports its fixed
    // 1, and 255, the last entry, the default 0.
    EXPECT_EQ(TraceEventTable_Discontinuity(table, 300), 2);
    EXPECT_EQ(TraceEventTable_Discontinuity(table, 2), 1);
    EXPECT_EQ(TraceEventTable_Discontinuity(table, 255), 0);
}

// With hit_known, bit 0x80 turns a read into a miss, and 0x06 gives "Failed Write". Without it
// only "R" or "W" is named. Low bits 3 are invalid, and 0 (as in 0xFC) is "Unknown".
TEST(MemoryAccessTypeName, ByTheLowBitsAndTheHitFlags) {
    struct Case {
        u8 type;
        bool hit_known;
        const char* expected;
    } cases[] = {
        {0x81, true, "R, Miss"}, {0x01, true, "R, Hit"}, {0x05, false, "R"},       {0x81, false, "R"},
        {0x06, true, "Failed Write"}, {0x02, true, "W"}, {0x82, false, "W"},        {0x03, true, "Invalid Memory Access Type"},
        {0x00, true, "Unknown"}, {0xFC, false, "Unknown"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(TraceMemoryAccessTypeName(c.type, c.hit_known), c.expected) << int(c.type) << c.hit_known;
}

// ---------------------------------------------------------------------------
// Trigger capabilities
// ---------------------------------------------------------------------------

TEST(TriggerCaps, ConstructionDefaults) {
    TraceTriggerCaps caps;
    EXPECT_EQ(caps.events_num, 0);
    EXPECT_EQ(caps.events, nullptr);
    EXPECT_TRUE(caps.supports_triggering);
    EXPECT_TRUE(caps.supports_filtering);
    EXPECT_TRUE(caps.supports_pc_range_filtering);
    EXPECT_FALSE(caps.cannot_trigger_immediately);
    EXPECT_FALSE(caps.supports_data_bitmasks);
    EXPECT_EQ(caps.external_input_num, 0);
    // The three-string form sets both masks to 15 and edge_event to false.
    caps.addEvent("Name", "internal", "default");
    EXPECT_EQ(caps.events[0].simple_trigger_mask, 15u);
    EXPECT_EQ(caps.events[0].resource_mask, 15u);
    EXPECT_FALSE(caps.events[0].edge_event);
}

TEST(TriggerCaps, AddingKeepsOrderAndOwnsCopies) {
    TraceTriggerCaps caps;
    std::string name = "n0";
    // The trailing arguments are edge_event, simple_trigger_mask and resource_mask in order. For
    // example, 7 and 8 on the fourth event give resource_mask 8.
    caps.addEvent(name.c_str(), "i0", "d0", true, 1, 2);
    caps.addEvent("n1", "i1", "d1");
    caps.addEvent("n2", "i2", nullptr);
    // The array and first name are taken before the fourth add. Growth moves the array and its
    // copied names, so pointers held across addEvent go stale.
    TraceTriggerEvent* old = caps.events;
    char* oldName = caps.events[0].name;
    caps.addEvent("n3", "i3", "d3", false, 7, 8);
    ASSERT_EQ(caps.events_num, 4);
    EXPECT_NE(caps.events, old);
    EXPECT_NE(caps.events[0].name, oldName);
    EXPECT_NE(caps.events[0].name, name.c_str());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(caps.events[i].internal_name, "i" + std::to_string(i));
    EXPECT_STREQ(caps.events[0].default_value, "d0");
    EXPECT_EQ(caps.events[2].default_value, nullptr);
    EXPECT_TRUE(caps.events[0].edge_event);
    EXPECT_EQ(caps.events[0].simple_trigger_mask, 1u);
    EXPECT_EQ(caps.events[3].resource_mask, 8u);

    // findEvent compares internal_name exactly and returns a pointer into events, or null.
    EXPECT_EQ(caps.findEvent("i2"), &caps.events[2]);
    EXPECT_EQ(caps.findEvent("I2"), nullptr);  // case matters
    EXPECT_EQ(caps.findEvent("n2"), nullptr);  // only the internal name counts

    caps.addException("Reset", 0);
    caps.addException("IRQ", 0x18);
    ASSERT_EQ(caps.exceptions_num, 2);
    EXPECT_STREQ(caps.exceptions[1].name, "IRQ");
    EXPECT_EQ(caps.exceptions[1].address, 0x18u);

    // clearEvents frees the array and zeroes the count, so later lookups find nothing.
    caps.clearEvents();
    EXPECT_EQ(caps.events_num, 0);
    EXPECT_EQ(caps.events, nullptr);
    EXPECT_EQ(caps.findEvent("i0"), nullptr);
    caps.clearExceptions();
    EXPECT_EQ(caps.exceptions_num, 0);
}

TEST(TriggerCaps, AssignCopiesEveryFieldDeeplyAndSurvivesSelfAssignment) {
    TraceTriggerCaps src;
    src.addEvent("n", "i", "d", true, 3, 4);
    src.addException("e", 0x100);
    src.supports_filtering = 0;
    src.has_counter = 1;
    src.mmd_num = 4;
    src.use_custom_utdl = 1;

    TraceTriggerCaps dst;
    dst.addEvent("old", "old", "old");
    dst.addEvent("old2", "old2", "old2");
    // assign replaces dst's two events rather than appending. Every string is copied anew, so
    // clearing src afterwards leaves dst whole.
    dst.assign(src);
    EXPECT_EQ(dst.events_num, 1);
    EXPECT_STREQ(dst.events[0].name, "n");
    EXPECT_NE(dst.events[0].name, src.events[0].name);
    EXPECT_NE(dst.exceptions[0].name, src.exceptions[0].name);
    EXPECT_EQ(dst.exceptions[0].address, 0x100u);
    EXPECT_EQ(dst.events[0].resource_mask, 4u);
    EXPECT_FALSE(dst.supports_filtering);
    EXPECT_TRUE(dst.has_counter);
    EXPECT_EQ(dst.mmd_num, 4);
    EXPECT_TRUE(dst.use_custom_utdl);

    src.clearEvents();
    EXPECT_STREQ(dst.events[0].internal_name, "i");

    // Self-assignment must keep the single event intact.
    dst.assign(dst);
    ASSERT_EQ(dst.events_num, 1);
    EXPECT_STREQ(dst.events[0].internal_name, "i");
    // The copy constructor copies exceptions deeply too.
    TraceTriggerCaps copy(dst);
    EXPECT_STREQ(copy.exceptions[0].name, "e");
}

// ---------------------------------------------------------------------------
// Named values
// ---------------------------------------------------------------------------

TEST(NamedValueList, GrowsFromFiveByDoublingAndStopsAtItsLimit) {
    TraceNamedValueList list;
    // The first add allocates 5 slots. Each value gets id 0xFFFF and zero flags and extra.
    list.add("a", 1);
    EXPECT_EQ(list.capacity, 5);
    EXPECT_STREQ(list.values[0].name, "a");
    EXPECT_EQ(list.values[0].value, 1u);
    EXPECT_EQ(list.values[0].id, 0xFFFF);
    EXPECT_EQ(list.values[0].flags, 0);
    EXPECT_EQ(list.values[0].extra, 0);
    // The sixth value doubles the capacity from 5 to 10.
    for (int i = 1; i < 6; ++i) list.add("x", static_cast<u64>(i));
    EXPECT_EQ(list.capacity, 10);
    EXPECT_EQ(list.count, 6);

    // The copy owns its own names, so clearing the original leaves "a" readable in the copy.
    TraceNamedValueList copy(list);
    EXPECT_EQ(copy.count, 6);
    EXPECT_NE(copy.values[0].name, list.values[0].name);
    EXPECT_EQ(copy.values[5].value, 5u);
    list.clear();
    EXPECT_EQ(list.count, 0);
    EXPECT_STREQ(copy.values[0].name, "a");

    TraceNamedValueList big;
    // Capacity doubles 5, 10, 20, and so on up to 655360 (5·2^17) and stops there. The adds past
    // it are dropped, so 700000 adds keep 655360 values, the last holding 655359. Null names are
    // accepted.
    for (int i = 0; i < 700000; ++i) big.add(nullptr, static_cast<u64>(i));
    EXPECT_EQ(big.count, 655360);
    EXPECT_EQ(big.capacity, 655360);
    EXPECT_EQ(big.values[655359].value, 655359u);
}

}  // namespace
