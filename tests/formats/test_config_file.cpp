// Tests of configuration files: statements, values, lists, options, parse
// errors, the writer in both forms, macros, includes and callbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/full_targets.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "formats/config/config_file.h"
#include "formats/config/preproc.h"

namespace {

std::vector<std::string> g_messages;

void capture(u32 code, const char* format, va_list args) {
    char* text = gen_vsprintf_alloc(format, args);
    g_messages.push_back(std::to_string(code) + ":" + text);
    gen_free(text);
}

std::string dump_string(ConfigFile& f, bool flat = false) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    ConfigFile::dump(&f, out, nullptr, flat, nullptr);
    std::fclose(out);
    std::string s(buffer, size);
    std::free(buffer);
    return s;
}

class ConfigFileTest : public ::testing::Test {
public:
    std::string dir;
    gen_message_fn_t saved = nullptr;

    static void SetUpTestSuite() {
        // The directory macros are computed once; their one-time warnings
        // (no program directory in a test) go out here.
        ConfigFile warm("warm-up", nullptr, false);
    }
    void SetUp() override {
        char tmpl[] = "/tmp/twk_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved = gen_message_hook;
        gen_message_hook = capture;
        g_messages.clear();
    }
    void TearDown() override {
        gen_message_hook = saved;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string put(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

struct ParseCase {
    const char* input;
    bool ok;
    const char* dump;     // the tree afterwards, as written back
    const char* message;  // the parse error after the location, or ""
};

void run_cases(ConfigFileTest* t, const ParseCase* cases, size_t n, void (*setup)(ConfigFile&)) {
    for (size_t i = 0; i < n; ++i) {
        const ParseCase& c = cases[i];
        g_messages.clear();
        std::string path = t->put("case.cfg", c.input);
        ConfigFile f("test", nullptr, false);
        if (setup) setup(f);
        EXPECT_EQ(f.read(path.c_str()), c.ok) << c.input;
        EXPECT_EQ(dump_string(f), c.dump) << c.input;
        if (c.message[0] || !c.ok) {
            ASSERT_EQ(g_messages.size(), 1u) << c.input;
            std::string want = "3:\"" + path + "\", ";
            EXPECT_EQ(g_messages[0].substr(0, want.size()), want) << c.input;
            std::string tail = std::string(": parse error: ") + c.message;
            EXPECT_EQ(g_messages[0].substr(g_messages[0].size() - tail.size()), tail) << c.input;
            EXPECT_TRUE(f.hasErrors());
        } else {
            EXPECT_TRUE(g_messages.empty()) << c.input << " " << g_messages[0];
            EXPECT_FALSE(f.hasErrors());
        }
    }
}

TEST_F(ConfigFileTest, StatementsAndValues) {
    const ParseCase cases[] = {
        {"a.b = 1; c = 2\n", true, "a {\n    b = 1\n    c = 2\n}\n", ""},
        {"a.b = 1\nc = 2\n", true, "c = 2\na {\n    b = 1\n}\n", ""},
        {"x { y = \"s\" } z = 3\n", true, "z = 3\nx {\n    y = \"s\"\n}\n", ""},
        {"a = 1 b = 2\n", true, "a = 1\nb = 2\n", ""},
        {"s { t { u = 1 }\nv = 2 }\nw = 3\n", true, "w = 3\ns {\n    v = 2\n    t {\n        u = 1\n    }\n}\n", ""},
        {"s { a = 1 }\ns { b = 2 }\n", true, "s {\n    a = 1\n    b = 2\n}\n", ""},  // reopened
        {"{ a = 1 }\n", true, " {\n    a = 1\n}\n", ""},  // a block without a name
        {"\"odd name\" = \"q\"\n", true, "\"odd name\" = \"q\"\n", ""},
        {"v = 4294967296\n", true, "v = 0x100000000\n", ""},
        {"v = 4294967295\n", true, "v = -1\n", ""},
        {"v = -1\n", true, "v = -1\n", ""},
        {"v = - 0x10\n", true, "v = -16\n", ""},
        {"v = -4294967296\n", true, "v = 0xffffffff00000000\n", ""},
        {"v = 010 w = 12abc\n", true, "v = 8\nw = 12\n", ""},  // octal; trailing text ignored
        {"v = yesterday\n", true, "v = 1\n", ""},
        {"a = FALSE b = nothing c = offline d = On e = TRUEish\n", true, "a = 0\nb = 0\nc = 0\nd = 1\ne = 1\n", ""},
        {"l = { \"a\", \"b\" }\nl += { \"c\" }\n", true, "l = { \"a\", \"b\", \"c\" }\n", ""},
        {"s = \"a\"\ns += \"b\"\n", true, "s = \"ab\"\n", ""},
        {"s = \"tab\\there\\\"q\\\"\"\n", true, "s = \"tab\\there\\\"q\\\"\"\n", ""},
        {"n = 1\nn += 2\n", true, "n = 1\nn = 2\n", ""},  // append adds a second entry
        {"n = 1\nn = 2\n", true, "n = 2\n", ""},
        {"; ; a = 1 ;\n", true, "a = 1\n", ""},
        {"path/to_1 = 3\n", true, "\"path/to_1\" = 3\n", ""},
        {"", true, "", ""},
    };
    run_cases(this, cases, sizeof cases / sizeof cases[0], nullptr);
}

TEST_F(ConfigFileTest, ParseErrorsStopTheReadAndKeepWhatCameBefore) {
    const ParseCase cases[] = {
        {"a = 1\n}\nb = 2\n", false, "a = 1\n", "unexpected '}'"},
        {"x {\n y = 1\n", false, "x {\n    y = 1\n}\n", "expected '}'"},
        {"v = fals\n", false, "", ""},
        {"v = x\n", false, "", ""},
        {"l = { 1, 2 }\n", false, "", "expected a string"},
        {"l = { \"a\" \"b\" }\n", false, "l = { \"a\" }\n", "expected '}'"},
        {"l = { \"a\",\n \"b\" }\n", false, "l = { \"a\" }\n", "unexpected end of line"},
        {"l = {\n\"a\" }\n", false, "", "unexpected end of line"},
        {"a\n= 1\n", false, "", "unexpected end of line"},
        {"= 1\n", false, "", "empty attribute name"},
        {"a = 1\nb =", false, "a = 1\n", "empty attribute value"},
        {"a ( 1\n", false, "", "unknown operator sequence \"(\" "},
        {"a *= 1\n", false, "", "unknown operator sequence \"*=\" "},
        {"v = -\n", false, "", "unexpected end of line"},
    };
    run_cases(this, cases, sizeof cases / sizeof cases[0], nullptr);
}

TEST_F(ConfigFileTest, Options) {
    const ParseCase int_lists[] = {
        {"l = { -1, 2, 0x10 }\nl += { 7 }\n", true, "l = { -1, 2, 16, 7 }\n", ""},
        {"l = { \"s\" }\n", true, "l = { \"s\" }\n", ""},  // a quoted first element: a string list
        {"l = { x }\n", false, "", "expected an integer or string"},
        {"l = { 1, -2 }\n", false, "l = { 1 }\n", "expected an integer"},
        {"l = { 1,\n 2 }\n", false, "l = { 1 }\n", "unexpected end of line"},
    };
    run_cases(this, int_lists, sizeof int_lists / sizeof int_lists[0], [](ConfigFile& f) { f.setIntegerLists(true); });

    const ParseCase sizes[] = {
        {"a = 4K b = 2m c = 8192M d = 3G\n", true, "a = 4096\nb = 2097152\nc = 0x200000000\nd = 3\n", ""},
    };
    run_cases(this, sizes, 1, [](ConfigFile& f) { f.setSizeSuffixes(true); });
    const ParseCase no_sizes[] = {{"a = 4K\n", true, "a = 4\n", ""}};
    run_cases(this, no_sizes, 1, nullptr);

    const ParseCase flat[] = {
        {"a = 12 b = yes c = \"q\"\n", true, "a = \"12\"\nb = \"yes\"\nc = \"q\"\n", ""},
    };
    run_cases(this, flat, 1, [](ConfigFile& f) { f.setFlat(true); });
}

TEST_F(ConfigFileTest, WriteAndReadBack) {
    ConfigFile f("Service Router", nullptr, false);
    f.setInt32("Port", 1234);
    std::string path = dir + "/port.cfg";
    ASSERT_TRUE(f.write(path.c_str()));
    EXPECT_EQ(slurp(path), "Port = 1234\n");

    ConfigFile tree("t", nullptr, false);
    tree.setString("s", "a \"quoted\"\tline\n");
    tree.setString("nul", nullptr);
    tree.setInt64("small", 5);  // an int64 that fits comes back as int32
    tree.setInt64("big", -5);
    tree.setStrList("l", "x");
    tree.appendStrList("l", "y,z");
    ConfigNode* sec = tree.addChild("sec");
    sec->setInt32("i", -7);
    sec->addChild("with space")->setString("k", "v");
    sec->addChild("inner")->addChild("deep")->setInt32("d", 0);
    std::string out = dir + "/tree.cfg";
    ASSERT_TRUE(tree.write(out.c_str()));
    ConfigFile back("t", nullptr, false);
    ASSERT_TRUE(back.read(out.c_str()));
    EXPECT_STREQ(back.getOptString("s", nullptr), "a \"quoted\"\tline\n");
    EXPECT_STREQ(back.getOptString("nul", "x"), "");
    EXPECT_EQ(ConfigNode::attributeType(back.findAttribute("small")), CONFIG_ATTR_INT32);
    EXPECT_EQ(back.getOptInt64("big", 0, false), -5);
    EXPECT_EQ(back.getChild2String("sec", "with space", "k", nullptr), std::string("v"));
    EXPECT_EQ(back.findChild3("sec", "inner", "deep")->getOptInt32("d", 9), 0);
    std::string want = dump_string(tree);
    want.replace(want.find("small = 0x5"), 11, "small = 5");
    EXPECT_EQ(dump_string(back), want);
    EXPECT_TRUE(g_messages.empty());

    // Open failures are silent; failed writes are reported.
    EXPECT_FALSE(tree.write((dir + "/no/such/dir/x.cfg").c_str()));
    EXPECT_TRUE(g_messages.empty());
    FullDeviceNode full(dir);
    if (full.ok()) {
        EXPECT_FALSE(tree.write(full.path().c_str()));
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0], "3:failed when writing " + full.path());
    }
}

// Texts that the reader would change (macro references, which it expands in
// strings, quotes, backslashes, control characters) are written escaped, so
// that a written tree reads back the same, in both forms, also with the named
// macros defined. Once "${PRICE} and ${__DIR__}" read back as "PRICE and ."
// without a word.
TEST_F(ConfigFileTest, WrittenTextsReadBackUnexpanded) {
    const char* texts[] = {
        "${PRICE} and ${__DIR__}",
        "$PRICE",
        "${UNDEFINED}",
        "cost: $5, $",
        "$${PRICE}}",
        "\\${PRICE}",
        "a \"quoted\" ${x}\\\t\n\x01",
        "",
    };
    // The file a user writes by hand for the first text: the oracle for what
    // the writer must produce.
    std::string by_hand = put("hand.cfg", "s = \"\\${PRICE} and \\${__DIR__}\"\n");
    ConfigFile hand("t", nullptr, false);
    hand.defineMacro("PRICE", "12");
    ASSERT_TRUE(hand.read(by_hand.c_str()));
    EXPECT_STREQ(hand.getOptString("s", nullptr), texts[0]);

    for (bool flat : {false, true}) {
        ConfigFile tree("t", nullptr, false);
        ConfigNode* sec = tree.addChild("sec");
        for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i)
            sec->setString(("s" + std::to_string(i)).c_str(), texts[i]);
        // A name that must be quoted, holding a reference too (block form
        // only: the flat form writes names as they are).
        if (!flat) tree.addChild("${PRICE} dir")->setString("k", "$PRICE");
        tree.setFlat(flat);
        std::string out = dir + (flat ? "/flat.cfg" : "/block.cfg");
        ASSERT_TRUE(tree.write(out.c_str()));
        if (!flat) {
            EXPECT_NE(slurp(out).find("s0 = \"\\${PRICE} and \\${__DIR__}\"\n"), std::string::npos) << slurp(out);
        }

        ConfigFile back("t", nullptr, false);
        back.defineMacro("PRICE", "12");
        back.defineMacro("x", "y");
        back.setFlat(flat);
        ASSERT_TRUE(back.read(out.c_str())) << slurp(out);
        for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
            SCOPED_TRACE(std::string(flat ? "flat: " : "block: ") + texts[i]);
            EXPECT_EQ(back.getChildString("sec", ("s" + std::to_string(i)).c_str(), nullptr),
                      std::string(texts[i]));
        }
        if (!flat) {
            EXPECT_EQ(back.getChildString("${PRICE} dir", "k", nullptr), std::string("$PRICE"));
            EXPECT_EQ(dump_string(back), dump_string(tree));
        }
    }
    EXPECT_TRUE(g_messages.empty()) << g_messages[0];
}

// Includes that cannot be read make the read fail, with one message each;
// files that include themselves, directly or through others, are found at
// once; and a chain of distinct files stops at a fixed depth instead of
// running out of descriptors.
TEST_F(ConfigFileTest, FailedAndCyclicIncludesFailTheRead) {
    put("self.cfg", "a = 1;\n%include \"self.cfg\"\nb = 2;\n");
    put("ping.cfg", "p = 1;\n%include \"pong.cfg\"\n");
    put("pong.cfg", "q = 1;\n%include \"ping.cfg\"\n");
    put("missing.cfg", "a = 1;\n%include \"nothere.cfg\"\nb = 2;\n");
    const int chain = PreprocessedReader::kMaxIncludeDepth + 6;
    for (int i = 0; i < chain; ++i) {
        put("chain" + std::to_string(i) + ".cfg",
            "v" + std::to_string(i) + " = 1;\n%include \"chain" + std::to_string(i + 1) + ".cfg\"\n");
    }
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"missing.cfg", "could not open"},
        {"self.cfg", "includes itself"},
        {"ping.cfg", "includes itself"},
        {"chain0.cfg", "includes nested more than 64 deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        g_messages.clear();
        ConfigFile f("t", nullptr, false);
        EXPECT_FALSE(f.read((dir + "/" + c.file).c_str()));
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_NE(g_messages[0].find(c.message), std::string::npos) << g_messages[0];
    }
    // The same file twice, one after the other, is no cycle.
    put("twice.cfg", "%include \"leaf.cfg\"\n%include \"leaf.cfg\"\n");
    put("leaf.cfg", "x = 1;\n");
    g_messages.clear();
    ConfigFile f("t", nullptr, false);
    EXPECT_TRUE(f.read((dir + "/twice.cfg").c_str()));
    EXPECT_TRUE(g_messages.empty());
}

// A read that would hang ends the test program (SIGALRM) instead of the
// test run; a generous limit, far above what any case here takes.
struct Watchdog {
    explicit Watchdog(unsigned seconds) { alarm(seconds); }
    ~Watchdog() { alarm(0); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
};

// Only regular files are read. A FIFO (which would block the open for good),
// a device that never ends (/dev/zero, directly or through a link) and a
// directory are refused at once with the reason: as the main file (quietly,
// the reason kept for the caller) and through an include (an error naming the
// file, and the input ends there).
TEST_F(ConfigFileTest, OnlyRegularFilesAreReadAndNoneBlocks) {
    const std::string fifo = dir + "/fifo.cfg", link = dir + "/zero.cfg", sub = dir + "/sub.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {fifo, "is a FIFO, not a regular file"},
        {"/dev/zero", "is a character device, not a regular file"},
        {link, "is a character device, not a regular file"},
        {sub, "is a directory, not a regular file"},
        {dir + "/absent.cfg", "does not exist"},
    };
    Watchdog watchdog(120);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        g_messages.clear();
        ConfigFile direct("t", nullptr, false);
        EXPECT_FALSE(direct.read(c.path.c_str()));
        EXPECT_TRUE(direct.openFailed());
        EXPECT_STREQ(direct.openError(), c.reason);
        EXPECT_TRUE(g_messages.empty());

        const std::string main = put("main.cfg", "a = 1\n%include \"" + c.path + "\"\nb = 2\n");
        ConfigFile included("t", nullptr, false);
        EXPECT_FALSE(included.read(main.c_str()));
        EXPECT_FALSE(included.openFailed());
        EXPECT_EQ(included.getOptInt32("a", 0), 1);
        EXPECT_FALSE(included.hasAttribute("b"));
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_NE(g_messages[0].find("could not open \"" + c.path + "\" (" + c.reason + ")"), std::string::npos)
            << g_messages[0];
    }
}

// Every byte read counts toward the bound of what one main file may make, as
// it is read, whatever it is: a file of NUL bytes, one line without end, and
// a device that an opening hook of the caller hands over (past the check for
// regular files) all end at the bound with an error naming the main file.
FILE* open_dev_zero(void*, const char*, const char*) { return std::fopen("/dev/zero", "r"); }

TEST_F(ConfigFileTest, EveryByteReadCountsTowardTheBound) {
    const u64 past = PreprocessedReader::kMaxTotalBytes + 4096;
    const std::string nuls = put("nuls.cfg", "");
    ASSERT_EQ(truncate(nuls.c_str(), off_t(past)), 0);  // sparse: takes no disk
    const std::string line = put("line.cfg", "# " + std::string(past, 'x'));
    PreprocessorCallbacks zero(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, open_dev_zero, nullptr);
    const struct {
        const char* what;
        std::string path;
        PreprocessorCallbacks* callbacks;
    } cases[] = {
        {"NUL bytes", nuls, nullptr},
        {"one endless line", line, nullptr},
        {"/dev/zero from the caller's hook", put("hooked.cfg", ""), &zero},
    };
    Watchdog watchdog(120);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_messages.clear();
        ConfigFile f("t", c.callbacks, false);
        EXPECT_FALSE(f.read(c.path.c_str()));
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_NE(g_messages[0].find("\"" + c.path + "\" is refused: with its macros and includes it makes more than " +
                                     std::to_string(PreprocessedReader::kMaxTotalBytes) + " bytes of text"),
                  std::string::npos)
            << g_messages[0];
    }
}

// A NUL byte in a line refuses the file, naming the file, the line and the
// byte: the read fails and keeps what came before. Once the byte was dropped,
// so that "0x1<NUL>0" was read as 0x10 and a name or string lost a byte
// without a word. The same holds in an included file, in a comment and in a
// line continued with a backslash (the byte counted in the joined line).
TEST_F(ConfigFileTest, NulBytesRefuseTheFileByTheirPlace) {
    const std::string nul(1, '\0');
    const std::string inc = put("inc.cfg", "i = 1\nj = 0x1" + nul + "0\n");
    const struct {
        const char* what;
        std::string text;
        const char* dump;  // what was read before
        std::string file;  // the file named; empty: the main file
        int line;
        int byte;
    } cases[] = {
        {"number", "a = 1\nv = 0x1" + nul + "0\nb = 2\n", "a = 1\n", "", 2, 8},
        {"string", "s = \"ab" + nul + "c\"\n", "", "", 1, 8},
        {"name", "n" + nul + "ame = 1\n", "", "", 1, 2},
        {"comment", "a = 1\n# note" + nul + "\nb = 2\n", "a = 1\n", "", 2, 7},
        {"continued line", "a = 1\nb = \\\n0x1" + nul + "0\n", "a = 1\n", "", 2, 8},
        {"last line without its end", "a = 1\nb = 2" + nul, "a = 1\n", "", 2, 6},
        {"included file", "a = 1\n%include \"inc.cfg\"\nb = 2\n", "a = 1\ni = 1\n", inc, 2, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_messages.clear();
        const std::string path = put("nul.cfg", c.text);
        ConfigFile f("t", nullptr, false);
        EXPECT_FALSE(f.read(path.c_str()));
        EXPECT_EQ(dump_string(f), c.dump);
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0], "3:\"" + (c.file.empty() ? path : c.file) + "\", line " + std::to_string(c.line) +
                                     ": error: the line holds a NUL byte (byte " + std::to_string(c.byte) +
                                     " of it), which no text has");
    }
}

// The cost of a read follows the bytes read: a long line early in a file
// does not make each of the many short lines after it as dear as itself
// (an 8 MiB comment then a million empty lines; a 4 MiB string value then
// 100,000 statements, each a new attribute). The watchdog only stops a read
// that would take hours; the speed itself is measured by bench_config.
TEST_F(ConfigFileTest, LongLineThenManyShortOnesIsReadWhole) {
    const struct {
        const char* what;
        std::string text;
        const char* last;  // the attribute set by the file's last line
    } cases[] = {
        {"comment", "#" + std::string(8u << 20, 'c') + "\n" + std::string(1000000, '\n') + "last = 7\n", "last"},
        {"string", [] {
             std::string t = "big = \"" + std::string(4u << 20, 's') + "\"\n";
             for (int i = 0; i < 100000; ++i) t += "k" + std::to_string(i) + " = 7\n";
             return t;
         }(),
         "k99999"},
    };
    Watchdog watchdog(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_messages.clear();
        ConfigFile f("t", nullptr, false);
        EXPECT_TRUE(f.read(put("long.cfg", c.text).c_str()));
        EXPECT_EQ(f.getOptInt32(c.last, 0), 7);
        EXPECT_TRUE(g_messages.empty());
    }
}

// A chain of 21 files, each including the next twice, would open 2^21 files.
// The read is refused once it has opened its bound of files, with an error
// naming the main file and the bound, long before the bound of text.
TEST_F(ConfigFileTest, IncludeBombIsRefusedAtTheBoundOfFiles) {
    for (int i = 0; i < 21; ++i) {
        const std::string next = "f" + std::to_string(i + 1) + ".cfg";
        put("f" + std::to_string(i) + ".cfg", "%include \"" + next + "\"\n%include \"" + next + "\"\n");
    }
    put("f21.cfg", "a = 1\n");
    const std::string main = dir + "/f0.cfg";
    Watchdog watchdog(120);
    ConfigFile f("t", nullptr, false);
    EXPECT_FALSE(f.read(main.c_str()));
    EXPECT_EQ(f.filesRead()->count(), u32(PreprocessedReader::kMaxFilesOpened));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_NE(g_messages[0].find("\"" + main + "\" is refused: with its includes it opens more than " +
                                 std::to_string(PreprocessedReader::kMaxFilesOpened) + " files"),
              std::string::npos)
        << g_messages[0];
}

TEST_F(ConfigFileTest, FlatDump) {
    ConfigFile f("t", nullptr, false);
    f.setInt32("top", 1);
    ConfigNode* a = f.addChild("a");
    a->setString("s", "q\"");
    a->setString("n", nullptr);
    a->setInt64("w", 1LL << 36);
    a->setStrList("l", "x");
    a->addChild("b")->setInt32("c", -3);
    EXPECT_EQ(dump_string(f, true),
              "top=1\na.s=\"q\\\"\"\na.n=\"\"\na.w=0x1000000000\na.l=...\na.b.c=-3\n");
    f.setFlat(true);
    std::string path = dir + "/flat.cfg";
    ASSERT_TRUE(f.write(path.c_str()));
    EXPECT_EQ(slurp(path), dump_string(f, true));
}

TEST_F(ConfigFileTest, MacrosOfTheFileObject) {
    ConfigFile f("t", nullptr, false);
    f.defineMacro("X", "1 2");
    f.defineMacroAssignment("A=b=c");
    f.defineMacroAssignment("B");
    f.defineIntMacro("N", -42);
    ConfigNode src("m");
    src.setString("S", "str");
    src.setInt32("I", 3);
    f.defineMacrosFromNode(&src);
    EXPECT_STREQ(f.macroValue("A", false), "b=c");
    EXPECT_STREQ(f.macroValue("B", false), "");
    EXPECT_STREQ(f.macroValue("N", false), "-42");
    EXPECT_STREQ(f.macroValue("S", false), "str");
    EXPECT_STREQ(f.macroValue("I", false), "");
    EXPECT_EQ(f.macroValue("nope", false), nullptr);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(f.macroValue("nope", true), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "3:macro not defined(nope) ...");
    EXPECT_NE(f.macroValue("__TARGET_DIR__", false), nullptr);  // directory macros are there

    // Reads see the macros; with keep_macros the files' own definitions
    // are kept afterwards, without replacing names already present.
    std::string path = put("m.cfg", "%define X 9\n%define Y 7\nv = ${X}\nl = { \"${A}\" }\n");
    f.setKeepMacros(true);
    ASSERT_TRUE(f.read(path.c_str()));
    EXPECT_EQ(f.getOptInt32("v", 0), 9);  // the file's own definition comes first
    EXPECT_STREQ(f.getOptStrList("l")->text, "b=c");
    EXPECT_STREQ(f.macroValue("Y", false), "7");
    EXPECT_STREQ(f.macroValue("X", false), "1 2");
    ConfigFile other("o", nullptr, false);
    other.copyMacrosFrom(&f);
    other.copyMacrosFrom(nullptr);
    EXPECT_STREQ(other.macroValue("Y", false), "7");
    ConfigFile forget("t", nullptr, false);
    ASSERT_TRUE(forget.read(path.c_str()));
    EXPECT_EQ(forget.macroValue("Y", false), nullptr);
}

TEST_F(ConfigFileTest, FilesReadIncludesAndPaths) {
    std::string main_path = put("main.cfg", "a { b { c = 1 } }\n");
    ConfigFile one("t", nullptr, false);
    ASSERT_TRUE(one.read(main_path.c_str()));
    EXPECT_EQ(one.filesRead()->count(), 1u);
    ConfigNode* b = one.findChild2("a", "b");
    char* path = b->pathName(true);
    EXPECT_EQ(std::string(path), main_path + ":a.b");
    gen_free(path);
    one.getInt32("c", 0);  // missing in the root: the location names the file
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "4:\"" + main_path + ":\": is missing required int32 attribute \"c\"");

    put("inc.cfg", "i = 2\n");
    std::string with_include = put("with.cfg", "%include \"inc.cfg\"\nj = 3\n");
    ConfigFile two("t", nullptr, false);
    ASSERT_TRUE(two.read(with_include.c_str()));
    EXPECT_EQ(two.getOptInt32("i", 0), 2);
    EXPECT_EQ(two.getOptInt32("j", 0), 3);
    ASSERT_EQ(two.filesRead()->count(), 2u);
    EXPECT_EQ(std::string(two.filesRead()->tail()->text.c_str()), dir + "/inc.cfg");
    path = two.addChild("k")->pathName(true);
    EXPECT_STREQ(path, "k");  // two files: no file name
    gen_free(path);

    // Reading again adds to the same tree; later assignments win.
    std::string later = put("later.cfg", "j = 4\nnew = 5\n");
    ASSERT_TRUE(two.read(later.c_str()));
    EXPECT_EQ(two.getOptInt32("j", 0), 4);
    EXPECT_EQ(two.getOptInt32("i", 0), 2);
    EXPECT_EQ(two.filesRead()->count(), 3u);

    // A missing main file: false, no message, and the file object has errors.
    g_messages.clear();
    ConfigFile missing("t", nullptr, false);
    EXPECT_FALSE(missing.read((dir + "/absent.cfg").c_str()));
    EXPECT_TRUE(missing.hasErrors());
    EXPECT_TRUE(missing.openFailed());
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(ConfigFileTest, ReadIntoStaysInsideTheTarget) {
    ConfigFile f("t", nullptr, false);
    ConfigNode* target = f.addChild("target");
    std::string ok = put("ok.cfg", "x { y = 1 }\nz = 2\n");
    ASSERT_TRUE(f.readInto(ok.c_str(), target));
    EXPECT_EQ(target->getChildOptInt32("x", "y", 0), 1);
    EXPECT_EQ(target->getOptInt32("z", 0), 2);
    std::string stray = put("stray.cfg", "a = 1\n}\nb = 2\n");
    EXPECT_FALSE(f.readInto(stray.c_str(), target));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_NE(g_messages[0].find("unexpected '}'"), std::string::npos);
    EXPECT_FALSE(f.hasAttribute("b"));
    EXPECT_EQ(f.attributeCount(), 0u);
}

// Callbacks that record what the configuration file asks of them.
struct Recorder {
    std::vector<std::string> filtered;
    int dumps = 0;
    int opens = 0;
    int releases = 0;
    std::string refuse;
};

bool rec_filter(void* context, const char* including, const char* path, int depth) {
    auto* r = static_cast<Recorder*>(context);
    r->filtered.push_back(std::string(including ? including : "-") + "|" + path + "|" + std::to_string(depth));
    return r->refuse != path;
}
FILE* rec_open(void* context, const char* path, const char* mode) {
    static_cast<Recorder*>(context)->opens++;
    return std::fopen(path, mode);
}
void rec_dump(void* context) { static_cast<Recorder*>(context)->dumps++; }
void rec_release(void* context) { static_cast<Recorder*>(context)->releases++; }

TEST_F(ConfigFileTest, Callbacks) {
    Recorder rec;
    std::string path = put("c.cfg", "a = 1\ns { t { } }\n");
    rec.refuse = dir + "/refused.cfg";
    {
        auto* cb = new PreprocessorCallbacks(&rec, rec_release, nullptr, nullptr, nullptr, rec_filter, rec_open,
                                             rec_dump);
        ConfigFile f("t", cb, true);
        ASSERT_TRUE(f.read(path.c_str()));
        EXPECT_EQ(f.getOptInt32("a", 0), 1);
        // A refused file counts as read and changes nothing.
        EXPECT_TRUE(f.read(rec.refuse.c_str()));
        EXPECT_FALSE(f.hasErrors());
        ASSERT_EQ(rec.filtered.size(), 2u);
        EXPECT_EQ(rec.filtered[0], "-|" + path + "|0");
        int opens = rec.opens;
        ASSERT_TRUE(f.write((dir + "/out.cfg").c_str()));
        EXPECT_EQ(rec.opens, opens + 1);
        EXPECT_EQ(rec.dumps, 3);  // root, s, t
        EXPECT_EQ(rec.releases, 0);
    }
    EXPECT_EQ(rec.releases, 1);  // owned callbacks are deleted with the file
}

TEST_F(ConfigFileTest, WireOrderIsLittleEndian) {
    u8 bytes[4] = {0x78, 0x56, 0x34, 0x12};
    u32 word;
    std::memcpy(&word, bytes, 4);
    EXPECT_EQ(ut_wire_to_host_u32(word), 0x12345678u);
}

}  // namespace
