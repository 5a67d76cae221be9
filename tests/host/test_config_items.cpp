// Trace configuration items: typed values, choices, per-core names, list
// copying and merging, the JSON form and the record templates.
#include "host/model/config_items.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "formats/json/js_value.h"

namespace {

// Holds the text of each message sent with GEN_MSG_WARNING during a test, in order. SetUp clears
// it, so each test counts only its own warnings; messages with any other code are dropped and
// never affect the counts.
std::vector<std::string> g_warnings;

// Installed as gen_message_hook for the length of each test. It formats the message into a
// 1024-byte local buffer first, so the stored text is the final wording that the tests compare
// whole.
void capture(u32 code, const char* format, va_list args) {
    char buffer[1024];
    gen_vsnprintf(buffer, sizeof(buffer), format, args);
    if (code == GEN_MSG_WARNING) g_warnings.push_back(buffer);
}

// Each test gets a fresh, empty `list` member. The global message hook is swapped for `capture`
// around every test body, so warnings raised by the list show up in g_warnings instead of reaching
// the previous hook.
class ConfigItemsTest : public ::testing::Test {
protected:
    gen_message_fn_t saved = nullptr;
    TraceConfigItems list;

    // The hook in place is saved before it is replaced, so TearDown restores that hook and not
    // `capture` itself.
    void SetUp() override {
        saved = gen_message_hook;
        gen_message_hook = capture;
        g_warnings.clear();
    }
    void TearDown() override { gen_message_hook = saved; }

    // Puts a raw value text into an item, as a list from the wire may hold.
    static void setValueText(TraceConfigItem* item, const char* text) {
        // Frees the old value text before storing a duplicate of the new one. This bypasses the
        // typed setters, so texts that those setters would never write (such as "on", "010" or
        // "true") can be read back through the getters.
        gen_free(item->value);
        item->value = gen_strdup(text);
    }
};

// Two choices, with a parallel table of choice ints: index 0 "A" maps to 7 and index 1 "B" maps to
// 9. Because the ints differ from the indexes, the tests can tell an index apart from a choice
// int.
const char* const kAB[] = {"A", "B"};
const i32 kAB_ints[] = {7, 9};

// Value texts are written as "On" and "Off". On reading, only "On" in any letter case counts as
// true, so "1" and "true" read as false. The item name is matched ignoring case ("flag" finds
// "Flag"). A missing item reads false and gives no warning.
TEST_F(ConfigItemsTest, BoolValuesAreOnOrOffAndReadIgnoringCase) {
    TraceConfigItem* on = list.addBool("Flag", true);
    EXPECT_STREQ(on->value, "On");
    EXPECT_STREQ(list.addBool("Other", false)->value, "Off");

    struct Case {
        const char* text;
        bool expected;
    } cases[] = {{"On", true}, {"on", true}, {"ON", true}, {"Off", false}, {"0", false}, {"true", false}, {"1", false}};
    for (const Case& c : cases) {
        setValueText(list.find("Flag"), c.text);
        EXPECT_EQ(list.getBool("flag"), c.expected) << c.text;
    }
    EXPECT_FALSE(list.getBool("missing"));
    EXPECT_TRUE(g_warnings.empty());
}

// Num values are written as lower-case hex with a 0x prefix, and the full 64-bit range
// round-trips. Reading picks the base from the prefix: "010" is octal 8, "12" is decimal 12, and
// "0x10" or "0X1f" are hex 16 and 31.
TEST_F(ConfigItemsTest, NumValuesAreHexTextAndParseByPrefix) {
    EXPECT_STREQ(list.addNum("N", 255)->value, "0xff");
    EXPECT_STREQ(list.setNum("N", 0xFFFFFFFFFFFFFFFFull)->value, "0xffffffffffffffff");
    EXPECT_EQ(list.getNum("N"), 0xFFFFFFFFFFFFFFFFull);

    struct Case {
        const char* text;
        u64 expected;
    } cases[] = {{"010", 8}, {"12", 12}, {"0x10", 16}, {"0X1f", 31}};
    for (const Case& c : cases) {
        setValueText(list.find("N"), c.text);
        EXPECT_EQ(list.getNum("N"), c.expected) << c.text;
    }
    // A null value text reads as 0, the same result as a missing item.
    setValueText(list.find("N"), nullptr);
    EXPECT_EQ(list.getNum("N"), 0u);
    EXPECT_EQ(list.getNum("missing"), 0u);
}

// A getter called on an item of another type returns false, 0 or null, and emits one warning that
// names the getter and the item. A setter called on a mismatched type returns null (false for
// setChoiceInt), emits no warning, and leaves the value and the item count as they were.
TEST_F(ConfigItemsTest, GettersWarnOnTypeMismatchAndSettersRefuseSilently) {
    list.addString("S", "text");
    list.addBool("B", true);
    EXPECT_FALSE(list.getBool("S"));
    EXPECT_EQ(list.getNum("S"), 0u);
    EXPECT_EQ(list.getString("B"), nullptr);
    EXPECT_EQ(list.getChoiceInt("S"), 0);
    // Exactly four warnings, one per getter call above, in the same order as the calls.
    ASSERT_EQ(g_warnings.size(), 4u);
    EXPECT_EQ(g_warnings[0], "TraceConfigItems::getBool called on non-Bool item \"S\".");
    EXPECT_EQ(g_warnings[1], "TraceConfigItems::getNum called on non-Num item \"S\".");
    EXPECT_EQ(g_warnings[2], "TraceConfigItems::getString called on non-String non-Choice item \"B\".");
    EXPECT_EQ(g_warnings[3], "TraceConfigItems::getChoiceInt called on non-Choice item \"S\".");

    // Cleared so that any message from the setter calls below would be counted on its own.
    g_warnings.clear();
    EXPECT_EQ(list.setBool("S", true), nullptr);
    EXPECT_EQ(list.setNum("B", 1), nullptr);
    EXPECT_EQ(list.setString("B", "x"), nullptr);
    EXPECT_EQ(list.setChoice("B", "A", 2, kAB, nullptr), nullptr);
    EXPECT_FALSE(list.setChoiceInt("B", 0));
    EXPECT_EQ(list.setChoices("B", 2, kAB, "A"), nullptr);
    EXPECT_TRUE(g_warnings.empty());
    EXPECT_STREQ(list.find("S")->value, "text");
    EXPECT_STREQ(list.find("B")->value, "On");
    EXPECT_EQ(list.count, 2);
}

// A setter on a missing name adds the item, and the given value also becomes its default. On an
// existing item only the value changes. The flag argument can only turn hidden and temporary on;
// turning them off needs setHidden and setTemporary.
TEST_F(ConfigItemsTest, SettersAddMissingItemsAndOnlySetFlags) {
    TraceConfigItem* b = list.setBool("B", true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, TCI_BOOL);
    EXPECT_STREQ(b->default_value, "On");

    list.setHidden("B", true);
    // With the flag argument false, the hidden flag set just above survives, and temporary stays
    // off.
    list.setBool("B", false, false);
    b = list.find("B");
    EXPECT_STREQ(b->value, "Off");
    EXPECT_STREQ(b->default_value, "On");
    EXPECT_TRUE(b->hidden);
    EXPECT_FALSE(b->temporary);

    // A true flag argument turns on both hidden and temporary together.
    list.setBool("B", true, true);
    EXPECT_TRUE(b->hidden);
    EXPECT_TRUE(b->temporary);
    list.setHidden("B", false);
    list.setTemporary("B", false);
    // Both flags were cleared by their own setters just above; the false flag argument here leaves
    // them off.
    list.setBool("B", false, false);  // never clears flags, never sets them here
    EXPECT_FALSE(b->hidden);
    EXPECT_FALSE(b->temporary);

    // When a setter adds a new item with the flag argument true, the new item gets both flags.
    TraceConfigItem* s = list.setString("S", "v", true);
    EXPECT_TRUE(s->hidden && s->temporary);
    // Unlike the value setters, setHelpKey and setScope never add an item: on a missing name they
    // return null, and the count stays at 2.
    EXPECT_EQ(list.setHelpKey("missing", "k"), nullptr);
    EXPECT_EQ(list.setScope("missing", 3), nullptr);
    EXPECT_EQ(list.count, 2);
}

// Added without choice ints (num_choice_ints 0). setChoice matches "b" against "B" ignoring case
// but stores the text exactly as passed, and getChoiceInt then falls back to the index, 1.
TEST_F(ConfigItemsTest, ChoicesMatchIgnoringCaseAndKeepThePassedText) {
    list.addChoice("C", 2, kAB, "A");
    EXPECT_EQ(list.find("C")->num_choice_ints, 0);
    TraceConfigItem* c = list.setChoice("C", "b");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->value, "b");
    EXPECT_EQ(list.getChoiceInt("C"), 1);
    EXPECT_STREQ(list.getString("C"), "b");

    // A text that matches no choice is refused: the call returns null, emits exactly one warning,
    // and the earlier value "b" is kept.
    EXPECT_EQ(list.setChoice("C", "Z"), nullptr);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "TraceConfigItems::setChoice 'Z' is not a vaild value for 'C'.");
    EXPECT_STREQ(list.find("C")->value, "b");

    // setString does not check against the choices; getChoiceInt then warns.
    list.setString("C", "Z");
    // Cleared so that only the warning from getChoiceInt below is counted.
    g_warnings.clear();
    // The value "Z" matches no choice, so getChoiceInt returns 0 and warns, naming both the item
    // and the value.
    EXPECT_EQ(list.getChoiceInt("C"), 0);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "TraceConfigItems::getChoiceInt 'C' has invalid value 'Z'.");

    // Matching ignores case. A missing item counts as a valid choice, while an existing item that
    // is not a Choice item counts as invalid.
    EXPECT_TRUE(list.isValidChoice("C", "a"));
    EXPECT_FALSE(list.isValidChoice("C", "Z"));
    EXPECT_TRUE(list.isValidChoice("missing", "anything"));
    list.addBool("B", true);
    EXPECT_FALSE(list.isValidChoice("B", "On"));
}

// With ints present, getChoiceInt returns the int of the current choice: "B" gives 9. setChoiceInt
// looks the int up in choice_ints, so 7 selects "A", while 1 (an index but not an int in the
// table) is refused and the value is left unchanged.
TEST_F(ConfigItemsTest, ChoiceIntsMapChoicesBothWays) {
    list.addChoice("C", 2, kAB, "B", kAB_ints);
    EXPECT_EQ(list.getChoiceInt("C"), 9);
    EXPECT_TRUE(list.setChoiceInt("C", 7));
    EXPECT_STREQ(list.find("C")->value, "A");
    EXPECT_FALSE(list.setChoiceInt("C", 1));  // an index is no choice int here
    EXPECT_STREQ(list.find("C")->value, "A");

    // Without ints, setChoiceInt takes an index in the range 0 to count-1. Here 1 selects "B",
    // while 2 and -1 are refused.
    list.addChoice("Plain", 2, kAB, "A");
    EXPECT_TRUE(list.setChoiceInt("Plain", 1));
    EXPECT_STREQ(list.find("Plain")->value, "B");
    EXPECT_FALSE(list.setChoiceInt("Plain", 2));
    EXPECT_FALSE(list.setChoiceInt("Plain", -1));

    // Adding a missing choice needs choices.
    EXPECT_EQ(list.setChoice("New", "A"), nullptr);
    // Without a choice table, setChoice cannot add the missing item, so nothing is added.
    EXPECT_EQ(list.find("New"), nullptr);
    // Given a choice table and ints, setChoice adds the missing item and stores its text "Q"
    // unchecked, even though "Q" is none of the choices.
    TraceConfigItem* added = list.setChoice("New", "Q", 2, kAB, kAB_ints);
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(added->value, "Q");  // addChoice does not check the value
    EXPECT_EQ(added->num_choice_ints, 2);
}

// setChoices with three names but no new ints keeps the two old ints. Reading then never goes past
// the int table: choice index 2 has no int, so its index 2 is returned, while "b" (index 1) still
// maps to 9.
TEST_F(ConfigItemsTest, ChoiceIntsShorterThanChoicesAreNeverReadPastTheirEnd) {
    list.addChoice("C", 2, kAB, "A", kAB_ints);
    const char* three[] = {"A", "B", "C"};
    // New choices without new ints keep the old two ints.
    ASSERT_NE(list.setChoices("C", 3, three, "C"), nullptr);
    TraceConfigItem* c = list.find("C");
    EXPECT_EQ(c->num_choices, 3);
    EXPECT_EQ(c->num_choice_ints, 2);
    EXPECT_STREQ(c->default_value, "C");
    EXPECT_EQ(list.getChoiceInt("C"), 2);  // no int for the third choice: its index
    list.setChoice("C", "b");
    EXPECT_EQ(list.getChoiceInt("C"), 9);
}

// Bit i of the mask keeps row i of the table, and the choice ints are filtered in step. 0b1010
// keeps r1 and r3 with ints 11 and 13. Bit 40 lies past the four rows and is ignored. The passed
// default "r3" becomes the value, so getChoiceInt gives 13 with no warning.
TEST_F(ConfigItemsTest, ChoicesFromMaskKeepRowsOfSetBitsWithinTheTable) {
    const char* table[] = {"r0", "r1", "r2", "r3"};
    const i32 ints[] = {10, 11, 12, 13};
    list.addChoice("C", 4, table, "r0", ints);
    TraceConfigItem* c = list.setChoicesFromMask("C", 4, table, "r3", ints, 0b1010 | (1ull << 40));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->num_choices, 2);
    EXPECT_STREQ(c->choices[0], "r1");
    EXPECT_STREQ(c->choices[1], "r3");
    ASSERT_EQ(c->num_choice_ints, 2);
    EXPECT_EQ(c->choice_ints[0], 11);
    EXPECT_EQ(c->choice_ints[1], 13);
    EXPECT_EQ(list.getChoiceInt("C"), 13);
    EXPECT_TRUE(g_warnings.empty());

    // A value outside the narrowed choices is kept but warned about.
    list.setChoicesFromMask("C", 4, table, "r0", ints, 0b0110);
    // Mask 0b0110 keeps only r1 and r2, yet the passed "r0" is still stored. The single warning
    // carries getChoiceInt's wording, although only setChoicesFromMask was called.
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "TraceConfigItems::getChoiceInt 'C' has invalid value 'r0'.");
}

// A duplicate is detected ignoring case. It is still added (count 2) with one warning, and find
// returns the first item whichever letter case is asked for.
TEST_F(ConfigItemsTest, DuplicateNamesWarnButAreAddedAndFindReturnsTheFirst) {
    TraceConfigItem* first = list.addString("X", "first");
    (void)first;
    list.addString("x", "second");
    EXPECT_EQ(list.count, 2);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "TraceConfigItems::addItem: there is already an item named \"x\".");
    EXPECT_STREQ(list.find("X")->value, "first");
    EXPECT_STREQ(list.find("x")->value, "first");

    g_warnings.clear();
    // With allow_new cleared, an add still goes through but emits a warning.
    list.allow_new = 0;
    list.addBool("Late", true);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "TraceConfigItems::addItem: \"Late\" added when new items are not allowed.");
    EXPECT_NE(list.find("Late"), nullptr);
}

// The first add allocates room for 20 items, so twenty adds fit exactly. The 21st add doubles the
// capacity to 40, and both the old and the new items read back correctly.
TEST_F(ConfigItemsTest, ArrayGrowsFromTwentyByDoublingAndAdoptsItsCountAsCapacity) {
    char name[16];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(name, sizeof(name), "i%d", i);
        list.addNum(name, static_cast<u64>(i));
    }
    EXPECT_EQ(list.capacity, 20);
    list.addNum("i20", 20);
    EXPECT_EQ(list.capacity, 40);
    EXPECT_EQ(list.count, 21);
    EXPECT_EQ(list.getNum("i0"), 0u);
    EXPECT_EQ(list.getNum("i20"), 20u);

    // A list with items but no recorded capacity (as from the wire).
    TraceConfigItems wire;
    // This list holds three items but a capacity of 0. The add takes the count, 3, as the capacity
    // and doubles it to 6, keeping the old items in place and appending after them.
    wire.items = static_cast<TraceConfigItem*>(gen_calloc_checked(3, sizeof(TraceConfigItem)));
    for (int i = 0; i < 3; ++i) {
        std::snprintf(name, sizeof(name), "w%d", i);
        wire.items[i].name = gen_strdup(name);
    }
    wire.count = 3;
    wire.addBool("more", true);
    EXPECT_EQ(wire.capacity, 6);
    EXPECT_STREQ(wire.items[2].name, "w2");
    EXPECT_STREQ(wire.items[3].name, "more");
}

// addCoreBool adds its own item named "Trace (Core 3)". getCoreBool for core 2 has no per-core
// item, so it reads the plain "Trace" (false). findCore has no such fallback and returns null for
// core 2.
TEST_F(ConfigItemsTest, PerCoreOperationsPreferTheCoreItemAndFallBackToThePlainOne) {
    list.addBool("Trace", false);
    list.addCoreBool("Trace", true, 3);
    EXPECT_NE(list.find("Trace (Core 3)"), nullptr);
    EXPECT_TRUE(list.getCoreBool("Trace", 3));
    EXPECT_FALSE(list.getCoreBool("Trace", 2));
    EXPECT_NE(list.findCore("Trace", 3), nullptr);
    EXPECT_EQ(list.findCore("Trace", 2), nullptr);

    // Setters change the per-core item when it exists, else the plain one.
    list.setCoreBool("Trace", true, 2);
    // Core 2 has no item of its own, so setCoreBool changed the plain "Trace" to true.
    EXPECT_TRUE(list.getBool("Trace"));
    // Core 3 has its own item, so only that item changes, and the plain "Trace" stays true.
    list.setCoreBool("Trace", false, 3);
    EXPECT_FALSE(list.getCoreBool("Trace", 3));
    EXPECT_TRUE(list.getBool("Trace"));

    // The per-core item is added before the plain one; lookups do not depend on that order.
    list.addCoreNum("Size", 0x20, 1);
    list.addNum("Size", 0x10);
    EXPECT_EQ(list.getCoreNum("Size", 1), 0x20u);
    EXPECT_EQ(list.getCoreNum("Size", 0), 0x10u);
    // The returned item is the per-core one, and the true flag argument sets both hidden and
    // temporary on it.
    TraceConfigItem* r = list.setCoreNum("Size", 0x30, 1, true);
    EXPECT_STREQ(r->name, "Size (Core 1)");
    EXPECT_TRUE(r->hidden && r->temporary);

    // setCoreChoice never adds and returns the per-core item only.
    int before = list.count;
    EXPECT_EQ(list.setCoreChoice("Mode", "A", 0), nullptr);
    EXPECT_EQ(list.count, before);
    list.addChoice("Mode", 2, kAB, "A");
    // Only the plain "Mode" exists, so its value becomes "B", but the call still returns null
    // because setCoreChoice returns only a per-core item.
    EXPECT_EQ(list.setCoreChoice("Mode", "B", 0), nullptr);
    EXPECT_STREQ(list.getString("Mode"), "B");
    // The per-core item carries ints, so "b" maps to 9 for core 0. Core 5 has no item and falls
    // back to the plain "Mode" ("B", no ints), which gives index 1.
    list.addCoreChoice("Mode", 2, kAB, "A", kAB_ints, 0);
    TraceConfigItem* mode0 = list.setCoreChoice("Mode", "b", 0);
    ASSERT_NE(mode0, nullptr);
    EXPECT_STREQ(mode0->name, "Mode (Core 0)");
    EXPECT_EQ(list.getCoreChoiceInt("Mode", 0), 9);
    EXPECT_EQ(list.getCoreChoiceInt("Mode", 5), 1);

    // setCoreParent has no fallback.
    EXPECT_EQ(list.setCoreParent("Trace", 2, "Parent"), nullptr);
    // No per-core item exists for core 2, so setCoreParent returns null and the plain item's
    // parent stays null.
    EXPECT_EQ(list.find("Trace")->parent, nullptr);
    ASSERT_NE(list.setCoreParent("Trace", 3, "Parent"), nullptr);
    EXPECT_STREQ(list.find("Trace (Core 3)")->parent, "Parent");
}

// Per-core names are built at full length, with no fixed buffer limit: a 300-character name plus "
// (Core -2147483648)" for the smallest i32 core number is found whole.
TEST_F(ConfigItemsTest, CoreNamesOfLongNamesAndLargeCoresAreWhole) {
    std::string longName(300, 'n');
    list.addCoreString(longName.c_str(), "v", -2147483647 - 1);
    std::string expected = longName + " (Core -2147483648)";
    ASSERT_NE(list.find(expected.c_str()), nullptr);
    EXPECT_STREQ(list.getCoreString(longName.c_str(), -2147483647 - 1), "v");

    char buffer[12];
    // With a 12-byte buffer the formatter keeps 11 characters plus the terminator, giving "Name
    // (Core ". A 32-byte buffer holds the whole name.
    EXPECT_STREQ(TraceConfigItems_FormatCoreName(buffer, sizeof(buffer), "Name", 12), "Name (Core ");
    char big[32];
    EXPECT_STREQ(TraceConfigItems_FormatCoreName(big, sizeof(big), "Name", 12), "Name (Core 12)");
}

// setUnavailable sets disabled, but hidden stays off while no "DVis" item exists. Once a "DVis"
// Bool item is On, marking an item unavailable also hides it. A missing name gives null.
TEST_F(ConfigItemsTest, UnavailableHidesOnlyWhenDVisIsOn) {
    list.addBool("Item", true);
    list.addCoreBool("Item", true, 1);
    EXPECT_NE(list.setUnavailable("Item", true), nullptr);
    EXPECT_TRUE(list.find("Item")->disabled);
    EXPECT_FALSE(list.find("Item")->hidden);

    list.addBool("DVis", true);
    list.setCoreUnavailable("Item", true, 1);
    TraceConfigItem* core = list.findCore("Item", 1);
    EXPECT_TRUE(core->disabled);
    EXPECT_TRUE(core->hidden);
    // Making the plain item available again leaves it neither disabled nor hidden.
    list.setUnavailable("Item", false);
    EXPECT_FALSE(list.find("Item")->disabled);
    EXPECT_FALSE(list.find("Item")->hidden);
    EXPECT_EQ(list.setUnavailable("missing", true), nullptr);
}

// An item with no requires_name always meets its requirement. Otherwise the named item is found
// ignoring case, and its value must match requires_value ignoring case ("a" matches "A"). A
// disabled item, or one whose named item has been removed, does not meet its requirement.
TEST_F(ConfigItemsTest, RequirementsFollowTheNamedItemsValue) {
    list.addChoice("Mode", 2, kAB, "A");
    TraceConfigItem* dep = list.addBool("Dep", true);
    EXPECT_TRUE(list.isRequirementMet(dep));
    dep->requires_name = gen_strdup("mode");
    dep->requires_value = gen_strdup("a");
    EXPECT_TRUE(list.isRequirementMet(dep));
    list.setChoice("Mode", "B");
    EXPECT_FALSE(list.isRequirementMet(dep));
    list.setChoice("Mode", "A");
    dep->disabled = 1;
    EXPECT_FALSE(list.isRequirementMet(dep));
    dep->disabled = 0;
    list.removeItem("Mode");
    EXPECT_FALSE(list.isRequirementMet(list.find("Dep")));
}

// The copy constructor sets capacity to the item count (2) and duplicates every string and array:
// the choices, each choice text and the parent all sit at new addresses. Changing the original
// afterwards leaves the copy's value "A" alone.
TEST_F(ConfigItemsTest, CopiesAreDeepAndAssignKeepsAllowNew) {
    list.gui_label = gen_strdup("Label");
    list.help_key = gen_strdup("help");
    list.addChoice("C", 2, kAB, "A", kAB_ints)->parent = gen_strdup("P");
    list.addString("S", "s");

    TraceConfigItems copy(list);
    EXPECT_EQ(copy.capacity, 2);
    EXPECT_TRUE(copy.equals(list));
    EXPECT_STREQ(copy.gui_label, "Label");
    EXPECT_NE(copy.find("C")->choices, list.find("C")->choices);
    EXPECT_NE(copy.find("C")->choices[0], list.find("C")->choices[0]);
    EXPECT_NE(copy.find("C")->parent, list.find("C")->parent);

    list.setChoice("C", "B");
    EXPECT_STREQ(copy.find("C")->value, "A");
    EXPECT_FALSE(copy.equals(list));

    // assign replaces every item, dropping "Old", and makes the list equal to the source, yet it
    // keeps the target's own allow_new of 0.
    TraceConfigItems target;
    target.allow_new = 0;
    target.addBool("Old", true);
    target.assign(list);
    EXPECT_EQ(target.allow_new, 0);
    EXPECT_EQ(target.find("Old"), nullptr);
    EXPECT_TRUE(target.equals(list));

    // Assigning a list to itself, through assign or through operator= via an alias, must not free
    // the items before copying them, so the choice texts are still readable afterwards.
    target.assign(target);  // no effect
    EXPECT_TRUE(target.equals(list));
    TraceConfigItems& alias = target;
    target = alias;
    EXPECT_STREQ(target.find("C")->choices[1], "B");
}

// Each case changes one aspect of a fresh copy of `a`, and equality is checked in both directions.
// Letter case of a value, help key, scope, temporary and default do not count; value, hidden,
// disabled, choice ints or texts, type and extra items do.
TEST_F(ConfigItemsTest, EqualityComparesValuesChoicesAndFlagsOnly) {
    TraceConfigItems a;
    a.addChoice("C", 2, kAB, "A", kAB_ints);
    a.addBool("B", true);

    struct Case {
        const char* what;
        void (*change)(TraceConfigItems&);
        bool equal;
    } cases[] = {
        {"value case", [](TraceConfigItems& l) { l.setChoice("C", "a"); }, true},
        {"help key", [](TraceConfigItems& l) { l.setHelpKey("C", "k"); }, true},
        {"scope", [](TraceConfigItems& l) { l.setScope("C", 4); }, true},
        {"temporary", [](TraceConfigItems& l) { l.setTemporary("B", true); }, true},
        {"default", [](TraceConfigItems& l) { gen_free(l.find("B")->default_value); l.find("B")->default_value = nullptr; }, true},
        {"value", [](TraceConfigItems& l) { l.setBool("B", false); }, false},
        {"hidden", [](TraceConfigItems& l) { l.setHidden("B", true); }, false},
        {"disabled", [](TraceConfigItems& l) { l.setDisabled("C", true); }, false},
        {"choice int", [](TraceConfigItems& l) { l.find("C")->choice_ints[1] = 8; }, false},
        {"choice text", [](TraceConfigItems& l) { l.find("C")->choices[1][0] = 'X'; }, false},
        {"type", [](TraceConfigItems& l) { l.find("B")->type = TCI_STRING; }, false},
        {"extra item", [](TraceConfigItems& l) { l.addBool("Z", true); }, false},
    };
    for (const Case& c : cases) {
        TraceConfigItems b(a);
        c.change(b);
        EXPECT_EQ(b.equals(a), c.equal) << c.what;
        EXPECT_EQ(a.equals(b), c.equal) << c.what;
    }
    // Order does not matter.
    TraceConfigItems reversed;
    // The same items added in the opposite order still compare equal, so items are matched by name
    // and not by position.
    reversed.addBool("B", true);
    reversed.addChoice("C", 2, kAB, "A", kAB_ints);
    EXPECT_TRUE(reversed.equals(a));

    // The last argument of itemDiffers says whether flags are ignored: with true, a changed hidden
    // flag is no difference; with false, it is one.
    TraceConfigItems flagged(a);
    flagged.setHidden("B", true);
    EXPECT_FALSE(TraceConfigItems::itemDiffers(flagged.find("B"), a.find("B"), true));
    EXPECT_TRUE(TraceConfigItems::itemDiffers(flagged.find("B"), a.find("B"), false));
}

// difference compares items at equal positions and returns null when none differ. Otherwise it
// returns a new list, owned by the caller, holding copies of the differing items of `other` plus
// the items `other` has beyond this list's count. With flags ignored, that is N and Extra.
TEST_F(ConfigItemsTest, DifferenceComparesPositionByPosition) {
    list.addBool("A", true);
    list.addNum("N", 1);
    TraceConfigItems other(list);
    EXPECT_EQ(list.difference(other, false), nullptr);

    other.setNum("N", 2);
    other.setHidden("A", true);
    other.addString("Extra", "e");
    TraceConfigItems* d = list.difference(other, true);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->count, 2);
    EXPECT_STREQ(d->items[0].name, "N");
    // The value is compared by address as well as text, to confirm it is an own duplicate and not
    // a pointer into `other`.
    EXPECT_STREQ(d->items[0].value, "0x2");
    EXPECT_NE(d->items[0].value, other.items[1].value);
    EXPECT_STREQ(d->items[1].name, "Extra");
    EXPECT_TRUE(d->allow_new);
    delete d;

    d = list.difference(other, false);
    ASSERT_NE(d, nullptr);
    // With flags counted, the hidden change on A adds A as a third differing item.
    EXPECT_EQ(d->count, 3);  // the flag change counts now
    delete d;

    // The same items in another order differ position by position.
    TraceConfigItems swapped;
    // Same names in swapped positions: both positions differ, so both items are reported.
    swapped.addNum("N", 1);
    swapped.addBool("A", true);
    d = list.difference(swapped, false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count, 2);
    delete d;
}

// mergeFrom replaces an item whose name matches ignoring case, in place, with the other's item,
// taking over its name text "swap" and its type Num. Items with no match are appended as copies.
// Merging a list into itself changes nothing.
TEST_F(ConfigItemsTest, MergeReplacesByNameAndAppendsTheRest) {
    list.addBool("Keep", true);
    list.addBool("Swap", true);
    TraceConfigItems other;
    other.addNum("swap", 5);
    other.addString("New", "n");
    list.mergeFrom(other);
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(list.items[0].name, "Keep");
    EXPECT_STREQ(list.items[1].name, "swap");
    EXPECT_EQ(list.items[1].type, TCI_NUM);
    EXPECT_EQ(list.getNum("Swap"), 5u);
    EXPECT_STREQ(list.items[2].name, "New");
    EXPECT_NE(list.items[2].value, other.items[1].value);

    list.mergeFrom(list);
    EXPECT_EQ(list.count, 3);
}

TEST_F(ConfigItemsTest, RemoveClosesTheGapAndAddCopyCopiesFromTheListItself) {
    list.addBool("A", true);
    list.addBool("B", true);
    list.addBool("C", true);
    // Removal matches the name ignoring case and shifts the later items down to close the gap. A
    // second removal of the same name finds nothing and returns false.
    EXPECT_TRUE(list.removeItem("b"));
    EXPECT_FALSE(list.removeItem("b"));
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.items[0].name, "A");
    EXPECT_STREQ(list.items[1].name, "C");

    // Filling the array to its capacity makes the next add move it; a copy
    // of an item of the list itself must survive that.
    TraceConfigItems full;
    char name[16];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(name, sizeof(name), "n%d", i);
        full.addString(name, name);
    }
    // After 20 adds the array is full, so this add must move the array; the source pointer points
    // into that old array. The new item must still carry the source's name and value text.
    TraceConfigItem* copy = full.addCopy(&full.items[0]);
    EXPECT_STREQ(copy->name, "n0");
    EXPECT_STREQ(copy->value, "n0");
    EXPECT_EQ(full.count, 21);
}

// hasVisibleItems is false for an empty list and for a list holding only hidden items; the third
// argument of addBool hides "A". setHelpKeys skips the pair for a missing name without adding an
// item.
TEST_F(ConfigItemsTest, HelpKeysAndVisibility) {
    EXPECT_FALSE(list.hasVisibleItems());
    list.addBool("A", true, true);
    EXPECT_FALSE(list.hasVisibleItems());
    list.addBool("B", true);
    EXPECT_TRUE(list.hasVisibleItems());

    const TraceConfigHelpKeyPair pairs[] = {{"A", "help.a"}, {"missing", "x"}, {"B", "help.b"}};
    list.setHelpKeys(pairs, 3);
    EXPECT_STREQ(list.find("A")->help_key, "help.a");
    EXPECT_STREQ(list.find("B")->help_key, "help.b");
    list.setConfigName("A", "cfg");
    list.setParent("A", "B");
    EXPECT_STREQ(list.find("A")->config_name, "cfg");
    EXPECT_STREQ(list.find("A")->parent, "B");
}

// ---------------------------------------------------------------------------
// JSON form
// ---------------------------------------------------------------------------

std::string json_text(const TraceConfigItems& l) {
    // The text comes on the heap and must be released with gen_free, so it is copied into a
    // std::string before being freed.
    char* text = TraceConfigItems_ToJsonText(&l);
    std::string s = text;
    gen_free(text);
    return s;
}

TEST_F(ConfigItemsTest, JsonOfAnEmptyListHoldsOnlyTheLabel) {
    // Even with no items, the object holds exactly one member, and that member is gui_label.
    JsValue* obj = TraceConfigItems_ToJson(&list);
    ASSERT_EQ(obj->count, 1u);
    EXPECT_STREQ(obj->value.members[0]->name, "gui_label");
    JsValue_Free(obj);
}

// Members are written in a fixed order: type, scope, then the hidden and disabled flags only when
// set, name, parent, requires_name and requires_value, default_value, value, choices and
// choice_ints. The list's gui_label and help_key follow the items. requires_value is written as
// null when only requires_name is set.
TEST_F(ConfigItemsTest, ItemJsonWritesMembersInOrderAndOnlyWhenSet) {
    TraceConfigItem* c = list.addChoice("C", 2, kAB, "A", kAB_ints);
    c->scope = 2;
    c->hidden = 1;
    c->disabled = 1;
    c->parent = gen_strdup("P");
    c->requires_name = gen_strdup("R");
    list.gui_label = gen_strdup("G");
    list.help_key = gen_strdup("H");
    EXPECT_EQ(json_text(list),
              "{ \"items\" : [ { \"type\" : 3, \"scope\" : 2, \"hidden\" : true, \"disabled\" : true, "
              "\"name\" : \"C\", \"parent\" : \"P\", \"requires_name\" : \"R\", \"requires_value\" : null, "
              "\"default_value\" : \"A\", \"value\" : \"A\", \"choices\" : [ \"A\", \"B\" ], "
              "\"choice_ints\" : [ 7, 9 ] } ], \"gui_label\" : \"G\", \"help_key\" : \"H\" }");
    // A requirement without a value reads back as such, not as a text.
    TraceConfigItems back;
    // Read back, the missing requires_value stays null rather than becoming a text.
    EXPECT_TRUE(TraceConfigItems_FromJsonText(&back, json_text(list).c_str()));
    EXPECT_STREQ(back.find("C")->requires_name, "R");
    EXPECT_EQ(back.find("C")->requires_value, nullptr);

    TraceConfigItems bare;
    // A Label item with no value and no flags is written with only its type, scope and name. An
    // empty gui_label is written as "", not omitted.
    bare.addItem(TCI_LABEL, "L", nullptr, false);
    bare.gui_label = gen_strdup("");
    EXPECT_EQ(json_text(bare), "{ \"items\" : [ { \"type\" : 4, \"scope\" : 0, \"name\" : \"L\" } ], \"gui_label\" : \"\" }");
}

// Every field set here survives a write and a read, and rewriting the read list gives identical
// text. The earlier "stale" item is dropped, the count and capacity both become 3, and a help_key
// that was never set stays null.
TEST_F(ConfigItemsTest, JsonTextRoundTripsEveryField) {
    TraceConfigItem* c = list.addChoice("Mode", 2, kAB, "B", kAB_ints);
    c->scope = 7;
    c->temporary = 1;
    c->config_name = gen_strdup("mode_cfg");
    c->help_key = gen_strdup("help.mode");
    c->requires_name = gen_strdup("Enable");
    c->requires_value = gen_strdup("On");
    list.addNum("Size", 0x1234, true);
    list.addItem(TCI_LABEL, "Core 0, ETM", nullptr, false);
    list.gui_label = gen_strdup("Trace");
    list.config_file_child_tree_name = gen_strdup("tree");

    std::string text = json_text(list);
    TraceConfigItems back;
    back.addBool("stale", true);
    ASSERT_TRUE(TraceConfigItems_FromJsonText(&back, text.c_str()));
    EXPECT_EQ(back.count, 3);
    EXPECT_EQ(back.capacity, 3);
    EXPECT_TRUE(back.equals(list));
    EXPECT_EQ(json_text(back), text);
    const TraceConfigItem* m = back.find("Mode");
    EXPECT_EQ(m->scope, 7u);
    EXPECT_TRUE(m->temporary);
    EXPECT_STREQ(m->requires_value, "On");
    EXPECT_STREQ(m->config_name, "mode_cfg");
    EXPECT_EQ(back.getChoiceInt("Mode"), 9);
    EXPECT_EQ(back.getNum("Size"), 0x1234u);
    EXPECT_STREQ(back.config_file_child_tree_name, "tree");
    EXPECT_EQ(back.help_key, nullptr);
}

TEST_F(ConfigItemsTest, JsonReadingReportsMissingRequiredMembersButKeepsTheRest) {
    // Each text holds one item. A missing required member (gui_label, type, name, or
    // requires_value when requires_name is given) or a choices or choice_ints element of the wrong
    // kind makes reading return false, but the item is still added.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"gui_label":"G","items":[{"type":0,"name":"B","value":"On"}]})", true},
        {R"({"items":[{"type":0,"name":"B","value":"On"}]})", false},                          // no gui_label
        {R"({"gui_label":"G","items":[{"name":"B","value":"On"}]})", false},                   // no type
        {R"({"gui_label":"G","items":[{"type":0,"value":"On"}]})", false},                     // no name
        {R"({"gui_label":"G","items":[{"type":0,"name":"B","requires_name":"X"}]})", false},   // no requires_value
        {R"({"gui_label":"G","items":[{"type":3,"name":"B","choices":["A",1]}]})", false},     // bad element
        {R"({"gui_label":"G","items":[{"type":3,"name":"B","choice_ints":[1,"x"]}]})", false}, // bad element
    };
    for (const Case& c : cases) {
        TraceConfigItems l;
        EXPECT_EQ(TraceConfigItems_FromJsonText(&l, c.text), c.ok) << c.text;
        EXPECT_EQ(l.count, 1) << c.text;
    }
    // An item with no name is still read, and its other members, such as the value "On", are kept.
    TraceConfigItems l;
    TraceConfigItems_FromJsonText(&l, R"({"gui_label":"G","items":[{"type":0,"value":"On"}]})");
    EXPECT_STREQ(l.items[0].value, "On");

    // A Label item carries no value.
    TraceConfigItem label;
    // For a Label item, the value and default_value given in the JSON are not kept.
    JsValue* obj = JsParse(R"({"type":4,"name":"L","value":"v","default_value":"d"})", nullptr);
    ASSERT_NE(obj, nullptr);
    EXPECT_TRUE(TraceConfigItem_FromJson(&label, obj));
    EXPECT_EQ(label.value, nullptr);
    EXPECT_EQ(label.default_value, nullptr);
    TraceConfigItem_Release(&label);
    JsValue_Free(obj);
}

// A list that did not come as JSON (from a message: each item read as far
// as it goes) is refused for its form in the words its JSON text is
// refused in, so that no list is taken whose JSON form (a transcript's)
// would be refused; a choice that is none is null in that form, not the
// text "(null)".
TEST_F(ConfigItemsTest, AListIsCheckedInItsJsonFormAsItsJsonTextIs) {
    // The cases are a valid Choice item, an unknown type 7, a null name and a null choice text.
    // For each, checking the JSON text and checking the list read from that same text must both
    // give the same result and the same message.
    const char* const cases[] = {
        R"({"type":3,"scope":0,"name":"Mode","value":"A","choices":["A","B"],"choice_ints":[1,2]})",
        R"({"type":7,"scope":0,"name":"Zork"})",
        R"({"type":1,"scope":0,"name":null,"value":"x"})",
        R"({"type":3,"scope":0,"name":"Zork","value":"A","choices":["A",null]})",
    };
    for (const char* item : cases) {
        SCOPED_TRACE(item);
        const std::string text = std::string(R"({"gui_label":null,"items":[)") + item + "]}";
        JsValue* js = JsParse(text.c_str(), nullptr);
        ASSERT_NE(js, nullptr);
        std::string from_text, from_list;
        const bool text_ok = TraceConfigItems_CheckJson(js, "P", &from_text);
        TraceConfigItems l;
        TraceConfigItems_FromJson(&l, js);
        JsValue_Free(js);
        ASSERT_EQ(l.count, 1);
        EXPECT_EQ(TraceConfigItems_CheckForm(&l, "P", &from_list), text_ok);
        EXPECT_EQ(from_list, from_text);
        char* written = TraceConfigItems_ToJsonText(&l);
        // Writing the list back must never produce the text "(null)" for a missing choice or name.
        EXPECT_EQ(std::string(written).find("(null)"), std::string::npos) << written;
        gen_free(written);
    }
}

// When the text does not parse, exactly one warning is emitted and the list is emptied, including
// its gui_label: the earlier contents are lost even though reading failed.
TEST_F(ConfigItemsTest, JsonTextThatDoesNotParseLeavesAnEmptyList) {
    list.addBool("B", true);
    list.gui_label = gen_strdup("G");
    EXPECT_FALSE(TraceConfigItems_FromJsonText(&list, "{\"gui_label\": "));
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "TraceConfigItems JsParse error");
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.gui_label, nullptr);
}

// ---------------------------------------------------------------------------
// Templates
// ---------------------------------------------------------------------------

struct Record {
    // The field sizes 1, 2, 4 and 8 match the sizes given in the scope-1 entries below. Only a
    // scope-2 entry points at `untouched`, so conversions for scope 1 leave it alone.
    u8 enable;
    u16 mode;
    u32 size;
    u64 address;
    u32 untouched;
};

const char* const kModes[] = {"Off", "Fast", "Slow"};
// Parallel to kModes. A Record mode of 0x8001 is read as "Fast", and the int 5 belongs to the
// default "Slow".
const i32 kModeInts[] = {0, 0x8001, 5};

// As the tests below show, each entry gives the item name, config name, type, scope, offset and
// size in the record, the default (an index for a Choice), the number of choices, the choices and
// ints, the parent, and a last field that hides a String item. Scope 2 gives a hidden, temporary
// item with no config name; scope 3 gives a hidden item only.
const TraceConfigItemTemplateEntry kEntries[] = {
    {"Enable", "enable", TCI_BOOL, 1, offsetof(Record, enable), 1, 1, 0, nullptr, nullptr, "Parent", 0},
    {"Mode", "mode", TCI_CHOICE, 1, offsetof(Record, mode), 2, 2, 3, kModes, kModeInts, nullptr, 0},
    {"Size", "size", TCI_NUM, 1, offsetof(Record, size), 4, 0x100, 0, nullptr, nullptr, nullptr, 0},
    {"Address", "address", TCI_NUM, 1, offsetof(Record, address), 8, 0, 0, nullptr, nullptr, nullptr, 0},
    {"Internal", "internal", TCI_NUM, 2, offsetof(Record, untouched), 4, 3, 0, nullptr, nullptr, nullptr, 0},
    {"Buffer Size", "bufsize", TCI_NUM, 3, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    {"Heading", nullptr, TCI_LABEL, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    {"Name", nullptr, TCI_STRING, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, 1},
};
// The count is worked out from the array's size, so adding an entry needs no other change.
const TraceConfigItemTemplate kTemplate = {"Label", "tree", "help", kEntries,
                                           static_cast<i32>(sizeof(kEntries) / sizeof(kEntries[0]))};

// Populate with no template returns false. Otherwise it adds each missing entry with its default
// and leaves an existing item, such as "Size" with its 0x40 and no config name, untouched. The
// list's gui_label "Mine" is kept, while help_key and the tree name are taken from the template.
TEST_F(ConfigItemsTest, PopulateAddsMissingItemsWithTheirDefaults) {
    EXPECT_FALSE(TraceConfigItems_Populate(&list, nullptr));
    list.addNum("Size", 0x40);
    list.gui_label = gen_strdup("Mine");
    ASSERT_TRUE(TraceConfigItems_Populate(&list, &kTemplate));
    EXPECT_EQ(list.count, 8);
    EXPECT_EQ(list.getNum("Size"), 0x40u);  // existing items are left alone
    EXPECT_EQ(list.find("Size")->config_name, nullptr);
    EXPECT_TRUE(list.getBool("Enable"));
    EXPECT_STREQ(list.find("Enable")->config_name, "enable");
    EXPECT_STREQ(list.find("Enable")->parent, "Parent");
    EXPECT_STREQ(list.getString("Mode"), "Slow");
    EXPECT_EQ(list.getChoiceInt("Mode"), 5);
    const TraceConfigItem* internal = list.find("Internal");
    EXPECT_TRUE(internal->hidden && internal->temporary);
    EXPECT_EQ(internal->config_name, nullptr);
    EXPECT_TRUE(list.find("Buffer Size")->hidden);
    EXPECT_FALSE(list.find("Buffer Size")->temporary);
    EXPECT_EQ(list.find("Heading")->type, TCI_LABEL);
    EXPECT_EQ(list.find("Name")->value, nullptr);
    EXPECT_TRUE(list.find("Name")->hidden);
    EXPECT_STREQ(list.gui_label, "Mine");
    EXPECT_STREQ(list.help_key, "help");
    EXPECT_STREQ(list.config_file_child_tree_name, "tree");
}

// FromStruct reads each scope-1 field at its offset and size into its item: mode 0x8001 becomes
// "Fast" through the choice ints. "Internal" is scope 2 and keeps its default 3. ToStruct writes
// the same fields back and leaves the 0xEE fill in `untouched`.
TEST_F(ConfigItemsTest, RecordsRoundTripThroughItemsOfTheirScope) {
    TraceConfigItems_Populate(&list, &kTemplate);
    Record in = {0, 0x8001, 0xCAFEF00D, 0x123456789ABCDEF0ull, 77};
    ASSERT_TRUE(TraceConfigItems_FromStruct(&list, 1, &in, &kTemplate));
    EXPECT_FALSE(list.getBool("Enable"));
    EXPECT_STREQ(list.getString("Mode"), "Fast");
    EXPECT_EQ(list.getNum("Size"), 0xCAFEF00Du);
    EXPECT_EQ(list.getNum("Address"), 0x123456789ABCDEF0ull);
    EXPECT_EQ(list.getNum("Internal"), 3u);  // another scope

    Record out;
    std::memset(&out, 0xEE, sizeof(out));
    ASSERT_TRUE(TraceConfigItems_ToStruct(&list, 1, &out, &kTemplate));
    EXPECT_EQ(out.enable, 0);
    EXPECT_EQ(out.mode, 0x8001);
    EXPECT_EQ(out.size, 0xCAFEF00Du);
    EXPECT_EQ(out.address, 0x123456789ABCDEF0ull);
    EXPECT_EQ(out.untouched, 0xEEEEEEEEu);
    EXPECT_TRUE(g_warnings.empty());

    // A missing item is skipped with a warning.
    list.removeItem("Size");
    // With "Size" removed, ToStruct skips that field, so its earlier 1 stays, and emits one
    // warning naming the item.
    out.size = 1;
    TraceConfigItems_ToStruct(&list, 1, &out, &kTemplate);
    EXPECT_EQ(out.size, 1u);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "TraceConfigItems_ToStruct: No Config item with the name \"Size\"");

    // A choice that the existing item does not offer leaves it unchanged.
    TraceConfigItems other;
    // The existing "Mode" offers only "Off". FromStruct still succeeds, but it neither selects
    // "Fast" nor replaces the item's choices.
    const char* onlyOff[] = {"Off"};
    other.addChoice("Mode", 1, onlyOff, "Off");
    Record fast = in;
    ASSERT_TRUE(TraceConfigItems_FromStruct(&other, 1, &fast, &kTemplate));
    EXPECT_STREQ(other.getString("Mode"), "Off");
    EXPECT_EQ(other.find("Mode")->num_choices, 1);
}

// A long list finds its items through an index of their names. Whatever
// happens to the list (adds of new names and of names it has in another case,
// items without a name, removals, merges, copies, a reading of its JSON form,
// an array filled behind the operations' back), every lookup finds what a scan
// from the first item finds: the first item of the name, or none.
TEST_F(ConfigItemsTest, LookupsInLongListsFindTheFirstItemOfTheName) {
    // An xorshift step with a fixed seed, so every run performs the same sequence of operations.
    u64 seed = 0x2545F4914F6CDD1Dull;
    auto next = [&](u32 n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return u32(seed % n);
    };
    // One time in three the name is spelled in upper case, which is the same name under matching
    // that ignores case, so adds and merges keep meeting names the list already holds.
    auto name = [&](u32 k) {
        std::string text = "Item " + std::to_string(k);
        if (next(3) == 0) text = "ITEM " + std::to_string(k);  // the same name
        return text;
    };
    // The reference lookup: a linear scan that ignores case and returns the first matching item.
    // find must return exactly this pointer.
    auto scan = [](const TraceConfigItems& items, const char* n) -> const TraceConfigItem* {
        for (i32 i = 0; i < items.count; i++)
            if (gen_strieq(items.items[i].name, n)) return &items.items[i];
        return nullptr;
    };
    // Checks every name the test can produce, the null name (unnamed Label items) and "Item",
    // which is never added because generated names always carry a number.
    auto agree = [&](const TraceConfigItems& items, const char* what) {
        SCOPED_TRACE(what);
        for (u32 k = 0; k < 400; k++) {
            const std::string n = "item " + std::to_string(k);
            ASSERT_EQ(items.find(n.c_str()), scan(items, n.c_str())) << n;
        }
        ASSERT_EQ(items.find(nullptr), scan(items, nullptr));
        ASSERT_EQ(items.find("Item"), nullptr);
    };
    TraceConfigItems items;
    // About two steps in three add a Num item. The rest remove a name, rarely add an unnamed Label
    // (1 in 120), merge five items, or rarely copy and assign (1 in 240), so the list keeps
    // growing.
    for (int step = 0; step < 3000; step++) {
        switch (next(12)) {
        case 0:
            items.removeItem(name(next(400)).c_str());
            break;
        case 1:
            if (next(10) == 0) items.addItem(TCI_LABEL, nullptr, nullptr, false);
            break;
        case 2: {
            TraceConfigItems other;
            for (int i = 0; i < 5; i++) other.addNum(name(next(400)).c_str(), u64(i));
            items.mergeFrom(other);
            break;
        }
        case 3:
            if (next(20) == 0) {
                TraceConfigItems copy(items);
                agree(copy, "a copy");
                items.assign(copy);
            }
            break;
        default:
            items.addNum(name(next(400)).c_str(), u64(step));
            break;
        }
        // Lookups are checked every 97 steps, so a broken index is caught close to the operation
        // that broke it.
        if (step % 97 == 0) agree(items, "after the operations");
    }
    // Makes sure the list has grown long, so the lookups go through the name index rather than a
    // short list.
    ASSERT_GT(items.count, 500);
    agree(items, "at the end");

    // Read from its JSON form, then with its count cut behind the operations'
    // back, and indexed anew.
    char* text = TraceConfigItems_ToJsonText(&items);
    TraceConfigItems read;
    ASSERT_TRUE(TraceConfigItems_FromJsonText(&read, text));
    gen_free(text);
    agree(read, "read from its JSON form");
    // Lowering the count without notice hides the last seven items, and find must then stop
    // finding them. After the count is restored, reindex rebuilds the index from the whole array.
    read.count -= 7;
    agree(read, "the count cut");
    read.count += 7;
    read.reindex();
    agree(read, "indexed anew");
}

// Template errors end the process with exit code 1 and a message. This happens for a record int
// that matches no choice int, for a default index 3 with only 3 choices, and for a field size of
// 3, which ToStruct does not support.
TEST(ConfigItemsDeathTest, TemplateErrorsEndTheProcess) {
    Record in = {1, 0x1234, 0, 0, 0};  // no choice has the int 0x1234
    EXPECT_EXIT(
        {
            TraceConfigItems l;
            TraceConfigItems_FromStruct(&l, 1, &in, &kTemplate);
        },
        ::testing::ExitedWithCode(1), "Illegal value for \"Mode\"(.|\n)*assertion: TraceConfigItems_FromStruct: failed to add item.");

    const TraceConfigItemTemplateEntry bad_default[] = {
        {"Mode", nullptr, TCI_CHOICE, 1, 0, 0, 3, 3, kModes, nullptr, nullptr, 0}};
    const TraceConfigItemTemplate t1 = {nullptr, nullptr, nullptr, bad_default, 1};
    EXPECT_EXIT(
        {
            TraceConfigItems l;
            TraceConfigItems_Populate(&l, &t1);
        },
        ::testing::ExitedWithCode(1), "assertion: TraceConfigItems_Populate: default_value out of range.");

    const TraceConfigItemTemplateEntry bad_size[] = {{"N", nullptr, TCI_NUM, 1, 0, 3, 0, 0, nullptr, nullptr, nullptr, 0}};
    const TraceConfigItemTemplate t2 = {nullptr, nullptr, nullptr, bad_size, 1};
    EXPECT_EXIT(
        {
            TraceConfigItems l;
            l.addNum("N", 1);
            u64 r = 0;
            TraceConfigItems_ToStruct(&l, 1, &r, &t2);
        },
        ::testing::ExitedWithCode(1), "assertion: TraceConfigItems_ToStruct: unsupported size.");
}

// ---------------------------------------------------------------------------
// Number texts
// ---------------------------------------------------------------------------

TEST(ConfigItemsNumberText, CopiesOneNumberWithoutSurroundingWhiteSpace) {
    // The result is a heap copy of one unsigned number with the surrounding white space removed.
    // The call gives null for a unit suffix, empty or blank text, a sign, a leading non-digit, two
    // numbers, or a bare "0x", and null input also gives null.
    struct Case {
        const char* text;
        const char* expected;  // null: rejected
    } cases[] = {
        {"  0x1F  ", "0x1F"}, {"42", "42"},      {"\t010\n", "010"}, {"12kHz", nullptr}, {"", nullptr},
        {"   ", nullptr},     {"-5", nullptr},   {"x10", nullptr},   {"1 2", nullptr},   {"0x", nullptr},
    };
    for (const Case& c : cases) {
        char* r = TraceConfigItems_ParseNumberText(c.text);
        if (c.expected == nullptr)
            EXPECT_EQ(r, nullptr) << c.text;
        else
            EXPECT_STREQ(r, c.expected) << c.text;
        gen_free(r);
    }
    EXPECT_EQ(TraceConfigItems_ParseNumberText(nullptr), nullptr);
}

}  // namespace
