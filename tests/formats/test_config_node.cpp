// Tests of configuration tree sections: child index, typed getters and their
// warnings, setters, copies, sorting and paths.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "formats/config/config_node.h"

namespace {

// Each message sent through the hook during a test is stored here as "code:text", so that tests
// can check both the numeric code and the formatted wording; SetUp clears it.
std::vector<std::string> g_messages;

// Message hook that the fixture installs. It formats the variadic arguments into a gen-allocated
// string, stores that text prefixed by the code and a colon, and then frees the buffer. For
// example, code 4 with a missing-attribute text is stored as "4:\"s\": is missing ...".
void capture(u32 code, const char* format, va_list args) {
    char* text = gen_vsprintf_alloc(format, args);
    g_messages.push_back(std::to_string(code) + ":" + text);
    gen_free(text);
}

// Swaps the global message hook for capture before each test and puts the previous hook back
// afterwards, so each test counts only its own messages.
class ConfigNodeTest : public ::testing::Test {
protected:
    gen_message_fn_t saved = nullptr;
    // The old hook must be saved before it is overwritten. Clearing the vector keeps an earlier
    // test's messages out of this test's counts.
    void SetUp() override {
        saved = gen_message_hook;
        gen_message_hook = capture;
        g_messages.clear();
    }
    void TearDown() override { gen_message_hook = saved; }
};

// A root section that claims to have read the given file, as a
// configuration file does.
class FileRoot : public ConfigNode {
public:
    // A null name means the root adds no segment to paths. CONFIG_NODE_ROOT is what makes pathName
    // consult soleFileRead; a plain ConfigNode with a name shows no file prefix, as PathNames
    // checks.
    explicit FileRoot(const char* file) : ConfigNode(nullptr), m_file(file) { setFlags(CONFIG_NODE_ROOT); }

protected:
    // Supplies the text that pathName(true) puts before the colon. Returning null, as
    // FileRoot(nullptr) does, makes the path begin with the section names alone.
    const char* soleFileRead() const override { return m_file; }

private:
    // Not owned: the caller's string must outlive the root.
    const char* m_file;
};

// Takes a gen-allocated string, returns a std::string copy and frees the original. A null result
// becomes "<null>", so a comparison reports it instead of dereferencing null.
std::string own(char* text) {
    std::string s = text ? text : "<null>";
    gen_free(text);
    return s;
}

// Walks the sibling list rather than the name index, so every child appears in list order,
// duplicates included. skip_hidden is passed to both the first step and each later step.
std::vector<std::string> child_names(const ConfigNode& n, bool skip_hidden = false) {
    std::vector<std::string> out;
    for (ConfigNode* c = n.firstChild(skip_hidden); c; c = c->nextSibling(skip_hidden)) out.push_back(c->name());
    return out;
}

// Follows next until null; a null text item is shown as "<null>".
std::vector<std::string> str_items(const ConfigStrItem* i) {
    std::vector<std::string> out;
    for (; i; i = i->next) out.push_back(i->text ? i->text : "<null>");
    return out;
}

// Collects each int32 item value in list order.
std::vector<i32> int_items(const ConfigIntItem* i) {
    std::vector<i32> out;
    for (; i; i = i->next) out.push_back(i->value);
    return out;
}

// A str entry does not satisfy the strict int32 getter. That getter returns the default, warns
// with the "ports.cfg:" path prefix and flags the root. The lenient getter parses "12", and the
// optional getter returns its default without adding a message.
TEST_F(ConfigNodeTest, StringPortIsMissingAsInt32ButReadLeniently) {
    FileRoot root("ports.cfg");
    root.setString("Port", "12");
    EXPECT_EQ(root.getInt32("Port", 77), 77);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "4:\"ports.cfg:\": is missing required int32 attribute \"Port\"");
    EXPECT_TRUE(root.flags() & CONFIG_NODE_MISSING_REQUIRED);
    // The flag set by the strict call stays set; reading leniently does not clear it.
    EXPECT_EQ(root.getInt32Lenient("Port", 77), 12);
    EXPECT_EQ(root.getOptInt32("Port", 5), 5);
    EXPECT_EQ(g_messages.size(), 1u);
}

// A value counts only if the whole text is consumed and the number fits the signed target width.
// Otherwise the default -5 is returned: 0xFFFFFFFF is too large for i32 but fits i64, and
// 0xFFFFFFFFFFFFFFFF fits neither.
TEST_F(ConfigNodeTest, LenientIntegersTakeWholeNumbersOnly) {
    struct Case {
        const char* text;
        i32 want32;
        i64 want64;
    } cases[] = {
        {"0x10", 16, 16},
        {"010", 8, 8},
        {"42", 42, 42},
        {"12x", -5, -5},                       // trailing text
        {"", -5, -5},                          // no number at all
        {"abc", -5, -5},                       //
        {"0xFFFFFFFF", -5, 0xFFFFFFFF},        // all ones in 32 bits
        {"0x100000000", -5, 0x100000000LL},    // too wide for 32 bits
        {"0xFFFFFFFFFFFFFFFF", -5, -5},        // all ones in 64 bits
    };
    // A fresh section for each case means no earlier case's entry can be read.
    for (const Case& c : cases) {
        ConfigNode n("s");
        n.setString("v", c.text);
        EXPECT_EQ(n.getOptInt32Lenient("v", -5), c.want32) << c.text;
        EXPECT_EQ(n.getOptInt64Lenient("v", -5, false), c.want64) << c.text;
    }
    ConfigNode n("s");
    // A str entry whose value is null reads as having no number, so the default is returned with
    // no warning.
    n.setString("nul", nullptr);
    EXPECT_EQ(n.getOptInt32Lenient("nul", 3), 3);
    EXPECT_EQ(n.getOptInt64Lenient("nul", 3, false), 3);
    n.setInt32("i", -1);
    // An int32 entry passes straight through the lenient getters. With zero extension requested,
    // -1 becomes 0xFFFFFFFF in 64 bits.
    EXPECT_EQ(n.getInt32Lenient("i", 3), -1);
    EXPECT_EQ(n.getInt64Lenient("i", 3, true), 0xFFFFFFFFLL);
    EXPECT_TRUE(g_messages.empty());
    // The required lenient forms name a missing str.
    n.setStrList("l", "x");
    // A str_list entry and an absent name are treated alike by the required lenient forms. Each
    // produces one warning naming str.
    EXPECT_EQ(n.getInt32Lenient("l", 9), 9);
    EXPECT_EQ(n.getInt64Lenient("absent", 8, false), 8);
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0], "4:\"s\": is missing required str attribute \"l\"");
    EXPECT_EQ(g_messages[1], "4:\"s\": is missing required str attribute \"absent\"");
}

// getInt64 accepts an int32 entry and extends it according to the flag: true zero-extends -1 to
// 0xFFFFFFFF, and false sign-extends it to -1. requireAttribute likewise lets an int32 satisfy an
// int64 request, but not the other way round.
TEST_F(ConfigNodeTest, Int64ReadsInt32WithChosenExtension) {
    ConfigNode n("s");
    n.setInt32("a", -1);
    n.setInt64("b", 0x123456789LL);
    EXPECT_EQ(n.getInt64("a", 0, true), 0xFFFFFFFFLL);
    EXPECT_EQ(n.getInt64("a", 0, false), -1);
    EXPECT_EQ(n.getInt64("b", 0, false), 0x123456789LL);
    EXPECT_EQ(n.requireAttribute("a", CONFIG_ATTR_INT64), n.findAttribute("a"));
    EXPECT_EQ(n.requireAttribute("b", CONFIG_ATTR_INT32), nullptr);
    // An int64 is no int32 for the 32-bit getters.
    EXPECT_EQ(n.getOptInt32("b", 4), 4);
    // For an int64 entry, attributeInt32 returns -1 rather than the low bits 0x23456789.
    // attributeInt64 reads the int32 -1 as -1, which is sign extension.
    EXPECT_EQ(ConfigNode::attributeInt32(n.findAttribute("b")), -1);
    EXPECT_EQ(ConfigNode::attributeInt64(n.findAttribute("a")), -1);
    EXPECT_EQ(g_messages.size(), 1u);
}

// The name index holds the most recently added child of each name, while the list keeps every
// child in the order it was added.
TEST_F(ConfigNodeTest, DuplicateChildNamesAndTheIndex) {
    ConfigNode root(nullptr);
    ConfigNode* first = root.addChild("Core");
    root.addChild("Other");
    ConfigNode* second = root.addChild("Core");
    // Lookup goes through the index, so of the two "Core" children the later one is found.
    EXPECT_EQ(root.findChild("Core"), second);
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"Core", "Other", "Core"}));
    EXPECT_EQ(root.findChild(""), nullptr);
    EXPECT_EQ(root.findChild(nullptr), nullptr);

    // Removing the indexed one makes the earlier one of that name findable.
    EXPECT_EQ(root.removeChild(second, false), second);
    EXPECT_EQ(second->parent(), nullptr);
    EXPECT_EQ(root.findChild("Core"), first);
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"Core", "Other"}));
    delete second;
    // With three of a name, removing the last makes the middle one findable.
    ConfigNode* a1 = root.addChild("Dup");
    ConfigNode* a2 = root.addChild("Dup");
    ConfigNode* a3 = root.addChild("Dup");
    // With true, the child is deleted, and the index falls back to the nearest earlier child of
    // that name, a2 here.
    root.removeChild(a3, true);
    EXPECT_EQ(root.findChild("Dup"), a2);
    // removeChildByName removes whichever child the index holds. Repeated calls therefore remove
    // Dup children from last to first until none is left.
    root.removeChildByName("Dup", true);
    EXPECT_EQ(root.findChild("Dup"), a1);
    root.removeChildByName("Dup", true);
    EXPECT_EQ(root.findChild("Dup"), nullptr);

    // Removing an unindexed one keeps the indexed one of the same name.
    ConfigNode* third = root.addChild("Core");
    // first is not the indexed Core, since third is. Removing it leaves the index on third; with
    // true the child is deleted and null is returned.
    EXPECT_EQ(root.removeChild(first, true), nullptr);
    EXPECT_EQ(root.findChild("Core"), third);
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"Other", "Core"}));

    // A child of another section is returned unchanged; last_child is fixed.
    ConfigNode stranger("x");
    // A node with another parent is neither unlinked nor deleted; the same pointer comes back.
    // Here it lives on the stack, so deleting it would be an error.
    EXPECT_EQ(root.removeChild(&stranger, true), &stranger);
    root.removeChildByName("Core", true);
    // Removing Core, the last child, must move the tail back to Other. Otherwise the next addChild
    // would not link Tail into the walk.
    root.addChild("Tail");
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"Other", "Tail"}));
}

// findOrAddChild returns the existing child instead of adding a second one. findChild2 and
// findChild3 return null if any level is missing. replaceChild puts a fresh, empty section in
// place of the old one, leaving the child count at 1.
TEST_F(ConfigNodeTest, FindAddReplaceAndNestedLookups) {
    ConfigNode root(nullptr);
    ConfigNode* a = root.findOrAddChild("a");
    EXPECT_EQ(root.findOrAddChild("a"), a);
    ConfigNode* b = a->addChild("b");
    ConfigNode* c = b->addChild("c");
    EXPECT_EQ(root.findChild2("a", "b"), b);
    EXPECT_EQ(root.findChild3("a", "b", "c"), c);
    EXPECT_EQ(root.findChild3("a", "x", "c"), nullptr);
    b->setInt32("n", 3);
    ConfigNode* fresh = a->replaceChild("b");
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(a->findChild("b"), fresh);
    EXPECT_FALSE(fresh->hasAttribute("n"));
    EXPECT_EQ(a->childCount(false), 1u);
    // An unnamed child is listed but not indexed.
    ConfigNode* anon = root.addChild(nullptr);
    EXPECT_STREQ(anon->name(), "");
    EXPECT_EQ(root.childCount(false), 2u);
}

// Hidden children sit at the first, a middle and the last position, so skipping is exercised at
// both ends of the list as well as between visible children.
TEST_F(ConfigNodeTest, HiddenChildrenAreSkippedOnRequest) {
    ConfigNode root(nullptr);
    root.addChild("h1")->addFlags(CONFIG_NODE_HIDDEN);
    root.addChild("v1");
    root.addChild("h2")->addFlags(CONFIG_NODE_HIDDEN);
    root.addChild("v2");
    root.addChild("h3")->addFlags(CONFIG_NODE_HIDDEN);
    EXPECT_EQ(root.childCount(true), 2u);
    EXPECT_EQ(root.childCount(false), 5u);
    EXPECT_EQ(child_names(root, true), (std::vector<std::string>{"v1", "v2"}));
}

// pathName(true) puts the root's file and a colon first, while false leaves them out. Segments are
// joined with dots, a root yields an empty string, and a root without a file gives the section
// names alone.
TEST_F(ConfigNodeTest, PathNames) {
    FileRoot root("f");
    ConfigNode* b = root.addChild("a")->addChild("b");
    EXPECT_EQ(own(b->pathName(true)), "f:a.b");
    EXPECT_EQ(own(b->pathName(false)), "a.b");
    EXPECT_EQ(own(root.pathName(false)), "");
    FileRoot none(nullptr);
    EXPECT_EQ(own(none.addChild("x")->pathName(true)), "x");
    // A plain tree: no root flag, so no file; a named top is part of the path.
    ConfigNode top("top");
    EXPECT_EQ(own(top.addChild("k")->pathName(true)), "top.k");
}

// add* always appends another entry, whereas set* and get* act on the first entry of a name. set*
// returns true when it replaced an entry and false when it created one.
TEST_F(ConfigNodeTest, AddKeepsDuplicatesSetReplacesTheFirst) {
    ConfigNode n("s");
    n.addInt32("x", 1);
    n.addInt32("x", 2);
    EXPECT_EQ(n.attributeCount(), 2u);
    EXPECT_EQ(n.getInt32("x", 0), 1);
    EXPECT_TRUE(n.setString("x", "t"));  // the first entry changes type
    EXPECT_STREQ(n.getString("x", nullptr), "t");
    EXPECT_FALSE(n.setInt64("y", 5));
    EXPECT_EQ(n.attributeCount(), 3u);
    EXPECT_TRUE(n.removeAttribute("x"));
    EXPECT_EQ(n.getInt32("x", 0), 2);  // the later entry moved up
    // After the first x is removed, the remaining entries are x(2) and y in that order, so x is
    // first.
    EXPECT_EQ(ConfigNode::attributeName(n.firstAttribute()), std::string("x"));
    EXPECT_TRUE(n.removeAttribute("x"));
    EXPECT_TRUE(n.removeAttribute("y"));
    EXPECT_FALSE(n.removeAttribute("y"));
    EXPECT_EQ(n.attributeCount(), 0u);
    EXPECT_EQ(n.firstAttribute(), nullptr);
    n.setInt32("z", 9);  // the array comes back after being freed
    EXPECT_EQ(n.getOptInt32("z", 0), 9);
    EXPECT_TRUE(g_messages.empty());
}

// Iteration follows insertion order. typeName gives the five type names, and an empty string for
// codes outside them, such as 5 and 200.
TEST_F(ConfigNodeTest, AttributeIterationAndTypeNames) {
    ConfigNode n("s");
    n.setString("a", "x");
    n.setInt32("b", 1);
    n.setStrList("c", "p");
    n.setInt32List("d", 7);
    n.setInt64("e", 1LL << 40);
    std::vector<std::string> seen;
    for (ConfigAttribute* e = n.firstAttribute(); e; e = n.nextAttribute(e)) {
        seen.push_back(std::string(ConfigNode::attributeName(e)) + ":" +
                       ConfigNode::typeName(ConfigNode::attributeType(e)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a:str", "b:int32", "c:str_list", "d:int32_list", "e:int64"}));
    EXPECT_STREQ(ConfigNode::typeName(5), "");
    EXPECT_STREQ(ConfigNode::typeName(200), "");
}

// appendString concatenates onto a str entry, replaces an entry of another type with the new text,
// and creates a missing entry, in which case it returns false. appendStrList likewise turns a str
// entry into a one-item list.
TEST_F(ConfigNodeTest, AppendingSetters) {
    ConfigNode n("s");
    n.setString("s", "a");
    EXPECT_TRUE(n.appendString("s", "b"));
    EXPECT_STREQ(n.getOptString("s", nullptr), "ab");
    n.setInt32("t", 4);
    n.appendString("t", "txt");  // another type becomes a str
    EXPECT_STREQ(n.getOptString("t", nullptr), "txt");
    EXPECT_FALSE(n.appendString("u", "new"));
    EXPECT_STREQ(n.getOptString("u", nullptr), "new");

    n.setStrList("l", "a");
    n.appendStrList("l", "b");
    n.appendStrList("l", "c");
    EXPECT_EQ(str_items(n.getStrList("l")), (std::vector<std::string>{"a", "b", "c"}));
    n.setStrList("l", "z");  // set drops the old items
    EXPECT_EQ(str_items(n.getStrList("l")), (std::vector<std::string>{"z"}));
    n.setString("m", "was a string");
    n.appendStrList("m", "item");
    EXPECT_EQ(str_items(n.getOptStrList("m")), (std::vector<std::string>{"item"}));

    n.appendInt32List("i", 1);
    n.appendInt32List("i", -2);
    n.addInt32List("i", 9);  // a second entry; lookups see the first
    EXPECT_EQ(int_items(n.getInt32List("i")), (std::vector<i32>{1, -2}));
    // Seven entries: s, t, u, l, m and the two i entries.
    EXPECT_EQ(n.attributeCount(), 7u);
    EXPECT_TRUE(g_messages.empty());
}

// Each setter is given a pointer into the same entry's current value, and the value must come out
// unchanged. copyAttributes from a section to itself with overwrite must also leave its three
// entries as they were.
TEST_F(ConfigNodeTest, SettersTakeTheEntrysOwnValueSafely) {
    ConfigNode n("s");
    n.setString("s", "same");
    n.setString("s", n.getOptString("s", nullptr));
    EXPECT_STREQ(n.getOptString("s", nullptr), "same");
    n.setStrList("l", "a");
    n.appendStrList("l", "b");
    n.setStrListFrom("l", n.getOptStrList("l"));
    EXPECT_EQ(str_items(n.getOptStrList("l")), (std::vector<std::string>{"a", "b"}));
    n.setInt32List("i", 3);
    n.appendInt32List("i", 4);
    n.setInt32ListFrom("i", n.getOptInt32List("i"));
    EXPECT_EQ(int_items(n.getOptInt32List("i")), (std::vector<i32>{3, 4}));
    n.copyAttributes(&n, true);
    EXPECT_STREQ(n.getOptString("s", nullptr), "same");
    EXPECT_EQ(n.attributeCount(), 3u);
}

// For a str, attributeToBool accepts yes, on, 1 and true. Case is ignored, as True and ON show,
// and leading spaces are allowed, but trailing spaces and extra characters are not. An int32 is
// true when it is nonzero, and an int64 always reads false here.
TEST_F(ConfigNodeTest, BoolAndArgvViews) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {{"yes", true}, {"  ON", true}, {"1", true},   {"True", true}, {"yes ", false},
                 {"no", false}, {"0", false},   {"", false},   {"onx", false}, {"2", false}};
    ConfigNode n("s");
    for (const Case& c : cases) {
        n.setString("b", c.text);
        EXPECT_EQ(ConfigNode::attributeToBool(n.findAttribute("b")), c.want) << c.text;
    }
    n.setInt32("i", 2);
    EXPECT_TRUE(ConfigNode::attributeToBool(n.findAttribute("i")));
    n.setInt64("w", 1);
    EXPECT_FALSE(ConfigNode::attributeToBool(n.findAttribute("w")));
    EXPECT_TRUE(n.getOptBool("i", false));
    EXPECT_TRUE(n.getOptBool("w", true));  // not an int32: the default

    n.setStrList("l", "x");
    n.appendStrList("l", "y");
    u32 count = 99;
    // With false, the array points into the list items and ends with a null pointer, so only the
    // array is freed. count receives the number of items.
    char** argv = ConfigNode::attributeToArgv(false, &count, n.findAttribute("l"));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(argv[0], n.getOptStrList("l")->text);  // points into the tree
    EXPECT_EQ(argv[2], nullptr);
    gen_free(argv);
    // With true, the single str "2" left by the last case is copied, so the caller frees both the
    // string and the array.
    argv = ConfigNode::attributeToArgv(true, &count, n.findAttribute("b"));
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(argv[0], "2");
    EXPECT_NE(argv[0], n.getOptString("b", nullptr));
    gen_free(argv[0]);
    gen_free(argv);
    // An int32 entry gives no array and sets count to 0.
    EXPECT_EQ(ConfigNode::attributeToArgv(true, &count, n.findAttribute("i")), nullptr);
    EXPECT_EQ(count, 0u);
}

// A drive letter and colon not followed by a slash or backslash draws a warning when read. A colon
// later in the path does not, and a default value is checked in the same way.
TEST_F(ConfigNodeTest, FilenameCheck) {
    ConfigNode n("s");
    n.setString("ok1", "C:/dir");
    n.setString("ok2", "C:\\dir");
    n.setString("ok3", "dir/C:x");
    n.setString("bad", "C:dir");
    EXPECT_STREQ(n.getFilename("ok1", nullptr), "C:/dir");
    n.getFilename("ok2", nullptr);
    n.getOptFilename("ok3", nullptr);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_STREQ(n.getOptFilename("bad", nullptr), "C:dir");
    n.getOptFilename("absent", "d:x");  // the default is tested too
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0], "4:filename attribute \"bad\" appears to not have been backslashed \"C:dir\"");
    EXPECT_EQ(g_messages[1], "4:filename attribute \"absent\" appears to not have been backslashed \"d:x\"");
}

// The quoted form adds surrounding quotes and escapes the inner quote; the escaped form only
// escapes it. Both return gen-allocated copies, which own frees.
TEST_F(ConfigNodeTest, QuotedAndEscapedCopies) {
    ConfigNode n("s");
    n.setString("q", "a\"b");
    EXPECT_EQ(own(n.getStringQuoted("q", nullptr)), "\"a\\\"b\"");
    EXPECT_EQ(own(n.getStringEscaped("q", nullptr)), "a\\\"b");
}

// Child getters look up the child first and quietly return the default if it is missing. Only a
// required getter on a child that exists warns, and the flag is set on that child, not on the
// caller.
TEST_F(ConfigNodeTest, ChildGettersWarnOnlyWhenTheChildExists) {
    ConfigNode root(nullptr);
    ConfigNode* c = root.addChild("c");
    c->setString("s", "v");
    c->setInt32("i", -2);
    c->addChild("d")->setInt64("w", 1LL << 33);
    EXPECT_STREQ(root.getChildString("c", "s", nullptr), "v");
    EXPECT_EQ(root.getChildInt32("c", "i", 0), -2);
    EXPECT_EQ(root.getChildInt64("c", "i", 0), -2);  // sign-extended
    EXPECT_EQ(root.getChild2Int64("c", "d", "w", 0), 1LL << 33);
    // The int32 -2 is nonzero, so it reads as true.
    EXPECT_TRUE(root.getChildOptBool("c", "i", false));
    EXPECT_STREQ(root.getChildString("nochild", "s", "dd"), "dd");
    EXPECT_EQ(root.getChild2Int32("c", "nochild", "w", 6), 6);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(root.getChildOptInt32("c", "absent", 5), 5);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(root.getChildInt32("c", "absent", 5), 5);
    // w is an int64, so the str getter warns and reports the path "c.d".
    EXPECT_STREQ(root.getChild2String("c", "d", "w", "x"), "x");
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0], "4:\"c\": is missing required int32 attribute \"absent\"");
    EXPECT_EQ(g_messages[1], "4:\"c.d\": is missing required str attribute \"w\"");
    EXPECT_TRUE(c->flags() & CONFIG_NODE_MISSING_REQUIRED);
    EXPECT_FALSE(root.flags() & CONFIG_NODE_MISSING_REQUIRED);
}

// clone copies the name, the attributes and the children deeply, and the copy has no parent. Of
// the flags, 0xFF becomes 0xBF, so 0x40 is dropped. Later changes to the source do not reach the
// copy, and the copied children are indexed and parented to the copy.
TEST_F(ConfigNodeTest, CloneIsDeepAndDetached) {
    ConfigNode root(nullptr);
    ConfigNode* src = root.addChild("src");
    src->setFlags(0xFF);
    src->setStrList("l", "a");
    src->setString("s", "t");
    src->addChild("k")->setInt32("v", 1);
    ConfigNode* copy = src->clone();
    EXPECT_EQ(copy->parent(), nullptr);
    EXPECT_EQ(copy->flags(), 0xBF);  // the open bit is not copied
    EXPECT_STREQ(copy->name(), "src");
    src->appendStrList("l", "b");
    src->setString("s", "changed");
    src->findChild("k")->setInt32("v", 2);
    EXPECT_EQ(str_items(copy->getOptStrList("l")), (std::vector<std::string>{"a"}));
    EXPECT_STREQ(copy->getOptString("s", nullptr), "t");
    ASSERT_NE(copy->findChild("k"), nullptr);  // children are indexed
    EXPECT_EQ(copy->findChild("k")->getOptInt32("v", 0), 1);
    EXPECT_EQ(copy->findChild("k")->parent(), copy);
    delete copy;
}

// copySubtree adds the copy as a child of the receiver, using the given name or src's own name
// when null, and the copy's flags come out 0. With false, only attributes are copied, duplicates
// included. Since deep is added last, the index now finds it rather than src.
TEST_F(ConfigNodeTest, CopySubtreeCopiesAttributesAndOptionallyChildren) {
    ConfigNode root(nullptr);
    ConfigNode* src = root.addChild("src");
    src->setFlags(CONFIG_NODE_HIDDEN | 1);
    src->addInt32("dup", 1);
    src->addInt32("dup", 2);
    src->addChild("k")->setString("v", "x");

    ConfigNode* flat = root.copySubtree(src, false, "flat");
    EXPECT_EQ(flat->flags(), 0);
    EXPECT_EQ(flat->attributeCount(), 2u);  // duplicate entries are kept
    EXPECT_EQ(flat->childCount(false), 0u);
    ConfigNode* deep = root.copySubtree(src, true, nullptr);
    EXPECT_STREQ(deep->name(), "src");
    EXPECT_EQ(root.findChild("src"), deep);
    EXPECT_STREQ(deep->getChildOptString("k", "v", nullptr), "x");

    // Copying a section below itself copies it as it was before the copy.
    ConfigNode* again = src->copySubtree(src, true, "self");
    EXPECT_EQ(child_names(*src), (std::vector<std::string>{"k", "self"}));
    EXPECT_EQ(child_names(*again), (std::vector<std::string>{"k"}));
    // The copy of src placed under k holds k and self, but the copied k has no children. The copy
    // therefore reflects k before "loop" was added to it.
    ConfigNode* below = src->findChild("k")->copySubtree(src, true, "loop");
    EXPECT_EQ(child_names(*below), (std::vector<std::string>{"k", "self"}));
    EXPECT_EQ(child_names(*below->findChild("k")), (std::vector<std::string>{}));
}

// Without overwrite, only names the destination lacks are added, so s and l keep their old values
// and types. With overwrite, each source entry replaces the destination's, including the str list
// over the int32 list, giving five entries.
TEST_F(ConfigNodeTest, CopyAttributesWithAndWithoutOverwrite) {
    ConfigNode src("a");
    src.setString("s", "new");
    src.setInt32("i", 1);
    src.setInt64("w", 1LL << 40);
    src.setStrList("l", "x");
    src.appendStrList("l", "y");
    src.setInt32List("n", 5);
    ConfigNode dst("b");
    dst.setString("s", "old");
    dst.setInt32List("l", 3);
    dst.copyAttributes(&src, false);
    EXPECT_STREQ(dst.getOptString("s", nullptr), "old");
    EXPECT_EQ(int_items(dst.getOptInt32List("l")), (std::vector<i32>{3}));
    EXPECT_EQ(dst.getOptInt32("i", 0), 1);
    EXPECT_EQ(dst.getOptInt64("w", 0, false), 1LL << 40);
    EXPECT_EQ(int_items(dst.getOptInt32List("n")), (std::vector<i32>{5}));
    dst.copyAttributes(&src, true);
    EXPECT_STREQ(dst.getOptString("s", nullptr), "new");
    EXPECT_EQ(str_items(dst.getOptStrList("l")), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(dst.attributeCount(), 5u);
}

// Children are ordered by key1 and then by key2, and ties fall back to the name: b and d both have
// k1 "b" and come out as b, d. Without key1, the sort is by name alone, with "C" before "a" unless
// case is ignored.
TEST_F(ConfigNodeTest, SortChildren) {
    struct Spec {
        const char* name;
        const char* k1;
        const char* k2;
    } kids[] = {{"d", "b", "1"}, {"a", nullptr, "2"}, {"C", "A", "1"}, {"b", "b", "0"}, {"e", "a", nullptr}};
    auto make = [&](ConfigNode& root) {
        for (const Spec& s : kids) {
            ConfigNode* c = root.addChild(s.name);
            if (s.k1) c->setString("k1", s.k1);
            if (s.k2) c->setString("k2", s.k2);
        }
    };
    struct Case {
        const char* key1;
        const char* key2;
        bool ignore_case;
        bool fallback;
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, nullptr, false, false, {"C", "a", "b", "d", "e"}},
        {nullptr, nullptr, true, false, {"a", "b", "C", "d", "e"}},
        {nullptr, "k2", false, false, {"C", "a", "b", "d", "e"}},  // key2 alone is ignored
        {"k1", nullptr, false, false, {"a", "C", "e", "b", "d"}},  // null first, then A < a < b
        {"k1", nullptr, true, false, {"a", "C", "e", "b", "d"}},
        {"k1", nullptr, false, true, {"C", "a", "e", "b", "d"}},   // a's missing key becomes "a"
        {"k1", "k2", false, false, {"a", "C", "e", "b", "d"}},     // b: "0" < d: "1"
        {"k1", "k2", false, true, {"a", "C", "e", "b", "d"}},      // a's first key becomes "2"
    };
    for (const Case& c : cases) {
        ConfigNode root(nullptr);
        make(root);
        root.sortChildren(c.key1, c.key2, c.ignore_case, c.fallback);
        EXPECT_EQ(child_names(root), c.want) << (c.key1 ? c.key1 : "-") << (c.key2 ? c.key2 : "-")
                                              << c.ignore_case << c.fallback;
        root.addChild("z");  // last_child follows the new order
        EXPECT_EQ(child_names(root).back(), "z");
    }
    ConfigNode one(nullptr);
    one.addChild("x");
    one.sortChildrenByName();
    EXPECT_EQ(child_names(one), (std::vector<std::string>{"x"}));
}

// Every "A" child moves ahead of the rest. The pos values show the moved children end up in
// reverse of their old order (4, 2, 0), while X1 and Y3 keep theirs.
TEST_F(ConfigNodeTest, MoveChildrenToFront) {
    ConfigNode root(nullptr);
    for (const char* n : {"A", "X", "A", "Y", "A"}) root.addChild(n)->setInt32("pos", 0);
    int pos = 0;
    for (ConfigNode* c = root.firstChild(false); c; c = c->nextSibling(false)) c->setInt32("pos", pos++);
    root.moveChildrenToFront("A");
    std::vector<std::string> got;
    for (ConfigNode* c = root.firstChild(false); c; c = c->nextSibling(false)) {
        got.push_back(std::string(c->name()) + std::to_string(c->getOptInt32("pos", -1)));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"A4", "A2", "A0", "X1", "Y3"}));
    // The tail must follow the reordering, or Z would not come last.
    root.addChild("Z");
    EXPECT_EQ(child_names(root).back(), "Z");
}

// 300000 nested levels plus 100000 side children, one on every third level. Freeing them with one
// recursive call per level could exhaust the stack.
TEST_F(ConfigNodeTest, VeryDeepTreeIsDeletedWithoutRecursion) {
    auto* root = new ConfigNode(nullptr);
    ConfigNode* n = root;
    for (int i = 0; i < 300000; ++i) {
        n = n->addChild("d");
        n->setInt32("i", i);
        if (i % 3 == 0) n->addChild("side")->setString("s", "x");
    }
    delete root;
}

}  // namespace
