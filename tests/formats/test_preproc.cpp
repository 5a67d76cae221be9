// Configuration preprocessor reader: logical lines, tokens, macro expansion,
// includes, conditionals, locations and messages; the text helpers and the
// macro table.
#include "formats/config/preproc.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "test_preproc_helpers.h"
#include "util/ut_list.h"

namespace {

using pptest::MessageCatcher;
using pptest::ScratchDir;
using Tokens = std::vector<std::string>;

// Each test gets a scratch directory, a catcher of the messages sent, and a macro table given to
// readers as their parent.
class ReaderTest : public ::testing::Test {
protected:
    ScratchDir dir;
    MessageCatcher catcher;
    MacroTable parent;

    // All tokens of a file; "|" marks each line end seen by atEndOfLine.
    Tokens readAll(const std::string& path, bool wordMode = true,
                   const PreprocessorCallbacks* cb = nullptr) {
        // First argument false: errors are reported and reading goes on, not ending the process as
        // the strict reader does.
        PreprocessedReader r(false, wordMode, &parent, cb);
        EXPECT_TRUE(r.open(path.c_str()));
        return drain(r);
    }
    // Reads until atEndOfInput, then checks that one more nextToken gives null.
    static Tokens drain(PreprocessedReader& r) {
        Tokens out;
        while (!r.atEndOfInput()) {
            out.push_back(r.nextToken());
            if (r.atEndOfLine()) out.push_back("|");
        }
        EXPECT_EQ(r.nextToken(), nullptr);
        return out;
    }
    // Each call writes main.cfg again, replacing what a previous call wrote.
    Tokens readText(const std::string& text, bool wordMode = true) {
        return readAll(dir.write("main.cfg", text), wordMode);
    }
};

TEST_F(ReaderTest, LogicalLinesJoinContinuationsAndKeepTheFirstLineNumber) {
    std::string path = dir.write("main.cfg", "a = \\\n1\nb = 2\r\nc = 3\rd = \\\r\n4\n");
    PreprocessedReader r(false, true, nullptr, nullptr);
    ASSERT_TRUE(r.open(path.c_str()));
    EXPECT_STREQ(r.nextToken(), "a");
    // The location is the quoted path with the line where the token's logical line starts.
    EXPECT_EQ(r.location(), "\"" + path + "\", line 1");
    EXPECT_STREQ(r.nextToken(), "=");
    EXPECT_STREQ(r.nextToken(), "1");  // joined without a separator
    EXPECT_TRUE(r.atEndOfLine());
    EXPECT_STREQ(r.nextToken(), "b");
    EXPECT_EQ(r.location(), "\"" + path + "\", line 3");
    // Drops the rest of the line, here "= 2".
    r.skipLine();
    EXPECT_STREQ(r.nextToken(), "c");  // CR LF counted as one line end
    EXPECT_EQ(r.location(), "\"" + path + "\", line 4");
    r.skipLine();
    EXPECT_STREQ(r.nextToken(), "d");  // a lone CR ends a line too
    EXPECT_EQ(r.location(), "\"" + path + "\", line 5");
    EXPECT_STREQ(r.nextToken(), "=");
    EXPECT_STREQ(r.nextToken(), "4");
    EXPECT_EQ(r.nextToken(), nullptr);
    // Past the end, the location names the file and says At end of source.
    EXPECT_EQ(r.location(), "\"" + path + "\", At end of source");
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

TEST_F(ReaderTest, ErrorsNameTheFirstPhysicalLineOfALogicalLine) {
    std::string path = dir.write("main.cfg", "\n\na = \\\n  1\n");
    PreprocessedReader r(false, true, nullptr, nullptr);
    ASSERT_TRUE(r.open(path.c_str()));
    r.nextToken();
    r.nextToken();
    r.nextToken();
    EXPECT_FALSE(r.errorSeen());
    // error takes printf-style arguments.
    r.error("bad %s", "value");
    EXPECT_TRUE(r.errorSeen());
    r.warning("odd");
    auto msgs = pptest::messages();
    ASSERT_EQ(msgs.size(), 2u);
    // Each message carries its kind as the code and the location as the start of its text.
    EXPECT_EQ(msgs[0].code, u32(GEN_MSG_ERROR));
    EXPECT_EQ(msgs[0].text, "\"" + path + "\", line 3: error: bad value");
    EXPECT_EQ(msgs[1].code, u32(GEN_MSG_WARNING));
    EXPECT_EQ(msgs[1].text, "\"" + path + "\", line 3: warning: odd");
}

TEST_F(ReaderTest, StrictReaderEndsTheProcessOnError) {
    std::string path = dir.write("main.cfg", "x\n");
    // The hook is set inside the block, so only the child process of the death test changes it;
    // the exit code must be 1 and the output must contain the message.
    EXPECT_EXIT(
        {
            gen_message_hook = gen_domessage;
            PreprocessedReader r(true, true, nullptr, nullptr);
            r.open(path.c_str());
            r.nextToken();
            r.error("stop");
        },
        ::testing::ExitedWithCode(1), "line 1: error: stop");
}

TEST_F(ReaderTest, TokensInWordModeAndOperatorMode) {
    // Word mode keeps path/to_1 as one token, operator mode splits it at the slash; a number stops
    // before letters; compound operators stay whole; # outside quotes starts a comment; a line
    // with nothing but a comment or blanks gives no token and so no |; an unclosed quote stays one
    // token; % and $ alone are tokens.
    const struct {
        const char* line;
        bool wordMode;
        Tokens tokens;
    } cases[] = {
        {"path/to_1 += 3", true, {"path/to_1", "+=", "3", "|"}},
        {"path/to_1 += 3", false, {"path", "/", "to_1", "+=", "3", "|"}},
        {"x=0x1F;y", true, {"x", "=", "0x1F", ";", "y", "|"}},
        {"x=0x1Fz", false, {"x", "=", "0x1F", "z", "|"}},
        {"a&&b &= c||d |= e ++ -- -= %= *= /= ^=", false,
         {"a", "&&", "b", "&=", "c", "||", "d", "|=", "e", "++", "--", "-=", "%=", "*=", "/=", "^=",
          "|"}},
        {"<=>!{}[](),.;~", true,
         {"<", "=", ">", "!", "{", "}", "[", "]", "(", ")", ",", ".", ";", "~", "|"}},
        {"s = \"a b\\\" # c\" # note", true, {"s", "=", "\"a b\\\" # c\"", "|"}},
        {"a = 1 # note", true, {"a", "=", "1", "|"}},
        {"# note", true, {}},
        {"   ", true, {}},
        {"a = %b", true, {"a", "=", "%", "b", "|"}},
        {"u = \"open", true, {"u", "=", "\"open", "|"}},
        {"$ x", true, {"$", "x", "|"}},
    };
    for (const auto& c : cases) {
        // Each line is given its own line end, so every line with tokens ends with |.
        EXPECT_EQ(readText(std::string(c.line) + "\n", c.wordMode), c.tokens) << c.line;
    }
    // None of these lines gives a message, not even the unclosed quote.
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

TEST_F(ReaderTest, MacroReferencesExpandInLinesAndStrings) {
    parent.define("X", "1 2");
    parent.define("Q", "say \"hi\"\tnow");
    // NESTED refers to X, so it expands in two steps.
    parent.define("NESTED", "<${X}>");
    parent.define("EMPTY", "");
    // Outside a string an expansion is split into tokens; inside a string both ${X} and $X expand,
    // and quotes and tabs from the value are escaped; a lone $, an unclosed ${ and an escaped \${
    // stay as written; an empty macro leaves no token.
    const struct {
        const char* line;
        Tokens tokens;
    } cases[] = {
        {"v = ${X}", {"v", "=", "1", "2", "|"}},
        {"v = ${X} end", {"v", "=", "1", "2", "end", "|"}},
        {"\"${X}/y\"", {"\"1 2/y\"", "|"}},
        {"\"$X/y\"", {"\"1 2/y\"", "|"}},
        {"\"pre${NESTED}\"", {"\"pre<1 2>\"", "|"}},
        {"\"${Q}\"", {"\"say \\\"hi\\\"\\tnow\"", "|"}},
        {"\"a$\"", {"\"a$\"", "|"}},
        {"\"${X\"", {"\"${X\"", "|"}},
        {"${NESTED}", {"<", "1", "2", ">", "|"}},
        {"a ${EMPTY} b", {"a", "b", "|"}},
        {"\"\\${X}\"", {"\"\\${X}\"", "|"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readText(std::string(c.line) + "\n"), c.tokens) << c.line;
    }
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

// Macros that each repeat the one before ten times: ten lines would expand to
// a gigabyte. The expansion of a line is bounded; beyond the bound the input
// ends with an error. Deeply nested macros end it the same way.
TEST_F(ReaderTest, MacroExpansionIsBounded) {
    // M0 is one long word; each later Mi repeats M(i-1) ten times, so M9 would grow tenfold at
    // each level.
    std::string text = "%define M0 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
    for (int i = 1; i < 10; ++i) {
        std::string prev = "${M" + std::to_string(i - 1) + "}";
        text += "%define M" + std::to_string(i);
        for (int k = 0; k < 10; ++k) text += " " + prev;
        text += "\n";
    }
    // Each Ni is defined as the name of N(i-1), five levels past kMaxMacroNesting, and the line
    // refers to the deepest one.
    std::string nested = "%define N0 end\n";
    for (int i = 1; i <= PreprocessedReader::kMaxMacroNesting + 5; ++i) {
        nested += "%define N" + std::to_string(i) + " N" + std::to_string(i - 1) + "\n";
    }
    struct Case {
        const char* what;
        std::string input;
        const char* message;
    } cases[] = {
        {"in a string", text + "v = \"${M9}\"\nafter\n", "macro expansion of one line longer than"},
        {"as tokens", text + "v = ${M9}\nafter\n", "macro expansion of one line longer than"},
        {"nested", nested + "v = \"${N" + std::to_string(PreprocessedReader::kMaxMacroNesting + 5) + "}\"\n",
         "macros nested more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MessageCatcher::clear();
        PreprocessedReader r(false, true, &parent, nullptr);
        ASSERT_TRUE(r.open(dir.write("main.cfg", c.input).c_str()));
        size_t longest = 0;
        bool after = false;
        // Reads to the end, tracking the longest token and whether the line after the bad one was
        // ever reached.
        while (const char* t = r.nextToken()) {
            longest = std::max(longest, std::strlen(t));
            after = after || std::strcmp(t, "after") == 0;
        }
        EXPECT_TRUE(r.errorSeen());
        EXPECT_FALSE(after);
        // Whatever was handed out before the error stays within twice kMaxExpansionBytes.
        EXPECT_LE(longest, size_t(2 * PreprocessedReader::kMaxExpansionBytes));
        auto msgs = MessageCatcher::texts();
        // One message only, with the text of the bound that was hit.
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_NE(msgs[0].find(c.message), std::string::npos) << msgs[0];
    }
}

// Every line stays below the bound of one line, but together they make
// far more text: lines that each expand a macro of 1 MB, and files that
// include the next one twice over (2^20 readings of the last). The text the
// reader makes in total is bounded; past the bound the file is refused with
// an error that names it and the bound.
TEST_F(ReaderTest, TotalTextIsBounded) {
    // M0 is 100 bytes; four tenfold levels make M4 about 100 * 10^4 = 1,000,000 bytes, and 100
    // lines each use it once.
    std::string macros = "%define M0 " + std::string(100, 'x') + "\n";
    for (int i = 1; i <= 4; ++i) {
        macros += "%define M" + std::to_string(i);
        for (int k = 0; k < 10; ++k) macros += " ${M" + std::to_string(i - 1) + "}";
        macros += "\n";
    }
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "k" + std::to_string(i) + " = \"${M4}\"\n";
    // Each of the 20 files includes the next twice, so the leaf of 20000 bytes would be read 2^20
    // times.
    const int levels = 20;
    for (int i = 0; i < levels; ++i) {
        const std::string next = "f" + std::to_string(i + 1) + ".cfg";
        dir.write("f" + std::to_string(i) + ".cfg", "a = 1\n%include \"" + next + "\"\n%include \"" + next + "\"\n");
    }
    dir.write("f" + std::to_string(levels) + ".cfg", "leaf = \"" + std::string(20000, 'y') + "\"\n");
    struct Case {
        const char* what;
        std::string input;
    } cases[] = {
        {"lines of macros", macros + lines + "after\n"},
        {"includes", "%include \"f0.cfg\"\nafter\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MessageCatcher::clear();
        const std::string path = dir.write("main.cfg", c.input);
        PreprocessedReader r(false, true, &parent, nullptr);
        ASSERT_TRUE(r.open(path.c_str()));
        // Bytes of all tokens handed out, summed over the whole input.
        u64 total = 0;
        bool after = false;
        while (const char* t = r.nextToken()) {
            total += std::strlen(t);
            after = after || std::strcmp(t, "after") == 0;
        }
        EXPECT_TRUE(r.errorSeen());
        EXPECT_FALSE(after);
        // Even the text handed out before the refusal stays within kMaxTotalBytes.
        EXPECT_LE(total, PreprocessedReader::kMaxTotalBytes);
        auto msgs = MessageCatcher::texts();
        ASSERT_EQ(msgs.size(), 1u);
        // The message names the quoted file and the bound in bytes.
        EXPECT_NE(msgs[0].find("\"" + path + "\" is refused: with its macros and includes it makes more than " +
                               std::to_string(PreprocessedReader::kMaxTotalBytes) + " bytes of text"),
                  std::string::npos)
            << msgs[0];
    }
}

TEST_F(ReaderTest, UndefinedAndRecursiveMacros) {
    // Outside a string an undefined reference is reported and left as its
    // name; the plain form in a string is left as written without a word.
    EXPECT_EQ(readText("v = ${X}\n\"$X\" \"${Y}\"\n"),
              (Tokens{"v", "=", "X", "|", "\"$X\"", "\"Y\"", "|"}));
    // Undefined names give these messages, one for X and one for Y; the $X form inside the string
    // gives none.
    EXPECT_EQ(MessageCatcher::texts(),
              (std::vector<std::string>{"macro not defined(X) ...", "macro not defined(Y) ..."}));

    MessageCatcher::clear();
    // A refers to itself; B and C refer to each other.
    parent.define("A", "${A}");
    parent.define("B", "x ${C}");
    parent.define("C", "${B}");
    Tokens t = readText("a = ${A}\nb = ${B}\n\"${A}\"\n");
    // Inside a string the recursive reference stays as written.
    EXPECT_EQ(t, (Tokens{"a", "=", "A", "|", "b", "=", "x", "B", "|", "\"${A}\"", "|"}));
    auto msgs = MessageCatcher::texts();
    // One message each for A and B outside strings, and one for A inside the string.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_NE(msgs[0].find("line 1: error: macro recursion detected for: \"A\""),
              std::string::npos)
        << msgs[0];
    EXPECT_NE(msgs[1].find("macro recursion detected for: \"B\""), std::string::npos);
    EXPECT_NE(msgs[2].find("macro recursion detected for: \"A\""), std::string::npos);
}

TEST_F(ReaderTest, EarlierTokensOfALineStayValidWhateverItsExpansionsGrowTo) {
    // Each reference expands to 3000 bytes; 40 of them outgrow any one
    // reservation for the line.
    parent.define("BIG", ("\"" + std::string(3000, 'x') + "\"").c_str());
    std::string line;
    for (int i = 0; i < 40; i++) line += "t" + std::to_string(i) + " ${BIG} ";
    std::string path = dir.write("main.cfg", line + "\nnext\n");
    PreprocessedReader r(false, true, &parent, nullptr);
    ASSERT_TRUE(r.open(path.c_str()));
    // Pointers from earlier nextToken calls are kept and checked only after the whole line has
    // been read.
    std::vector<const char*> toks;
    do {
        toks.push_back(r.nextToken());
    } while (!r.atEndOfLine());
    // 40 names plus 40 expansions.
    ASSERT_EQ(toks.size(), 80u);
    // Nothing of the line moved: every token still reads as cut.
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(std::string(toks[2 * i]), "t" + std::to_string(i));
        EXPECT_EQ(std::strlen(toks[2 * i + 1]), 3002u);
    }
    // The next line still reads normally after the long one.
    EXPECT_STREQ(r.nextToken(), "next");
}

TEST_F(ReaderTest, DirectivesAndConditionalsSelectLines) {
    // X is 1, so yes is read; inside it %if 0 fails and its %else gives inner; %elif and %else are
    // skipped because the first branch was taken; NOPE is not defined, so the include of a missing
    // file and the undefined reference below are never looked at. A directive may have blanks
    // before it.
    Tokens t = readText(
        "   %define X 1\n"
        "%if X == 1\n"
        "  yes\n"
        "%if 0\n"
        "  no1\n"
        "%else\n"
        "  inner\n"
        "%endif\n"
        "%elif 1\n"
        "  no2\n"
        "%else\n"
        "  no3\n"
        "%endif\n"
        "%ifdef NOPE\n"
        "%include \"missing.cfg\"\n"
        "  no4 ${UNDEF}\n"
        "%endif\n"
        "after\n");
    // The skipped branches leave no token and no message.
    EXPECT_EQ(t, (Tokens{"yes", "|", "inner", "|", "after", "|"}));
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

TEST_F(ReaderTest, IncludesAreRelativeToTheIncludingFile) {
    dir.write("sub/inc.cfg",
              "in_sub \"${__DIR__}\"\n%include \"deeper/d.cfg\"\nback_in_sub \"${__DIR__}\"\n");
    // A last line without a line end still ends with |.
    dir.write("sub/deeper/d.cfg", "deep \"${__DIR__}\"");  // no final line end
    std::string main = dir.write("main.cfg", "%include \"sub/inc.cfg\"\nmain \"${__DIR__}\"\n");
    Tokens t = readAll(main);
    // __DIR__ is the directory of the file being read, and it comes back to the includer's
    // directory once an include ends.
    std::string root = dir.root();
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    EXPECT_EQ(t, (Tokens{"in_sub", q(root + "/sub"), "|", "deep", q(root + "/sub/deeper"), "|",
                         "back_in_sub", q(root + "/sub"), "|", "main", q(root), "|"}));

    // filesRead lists the main file first, then the includes in the order they were opened.
    PreprocessedReader r(false, true, nullptr, nullptr);
    ASSERT_TRUE(r.open(main.c_str()));
    drain(r);
    std::vector<std::string> files;
    for (const UTString& s : *r.filesRead()) files.push_back(s.c_str());
    EXPECT_EQ(files, (std::vector<std::string>{main, root + "/sub/inc.cfg",
                                               root + "/sub/deeper/d.cfg"}));
}

TEST_F(ReaderTest, BareMainFileNameHasTheWorkingDirectoryAsItsDirectory) {
    dir.write("main.cfg", "d ${__DIR__}\n%include \"${__DIR__}/inc.cfg\"\n");
    dir.write("inc.cfg", "included\n");
    // getcwd with a null buffer allocates the name, which is released with free below.
    char* cwd = getcwd(nullptr, 0);
    // The working directory is changed so the bare name main.cfg is found, and restored before the
    // checks.
    ASSERT_EQ(chdir(dir.root().c_str()), 0);
    Tokens t = readAll("main.cfg");
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    // For a bare name __DIR__ is ".", and an include built from it still resolves.
    EXPECT_EQ(t, (Tokens{"d", ".", "|", "included", "|"}));
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

TEST_F(ReaderTest, IncludeManyReadsMatchingFilesInPathOrder) {
    // Written out of order: the reading order below comes from the names, not from the writing.
    dir.write("conf.d/b.cfg", "b \"${__DIR__}\"\n");
    dir.write("conf.d/a.cfg", "a\n");
    dir.write("conf.d/c.txt", "not_me\n");
    // sub.cfg fits the pattern but is a directory, so it is not read; c.txt does not fit the
    // pattern; files inside subdirectories are not read.
    dir.write("conf.d/sub.cfg/x.cfg", "nor_me\n");  // a directory named *.cfg
    dir.write("conf.d/CVS/d.cfg", "nor_me\n");
    std::string main =
        dir.write("main.cfg", "%include_many \"conf.d/*.cfg\"\nmain \"${__DIR__}\"\n");
    // a comes before b, and __DIR__ inside b is conf.d.
    EXPECT_EQ(readAll(main), (Tokens{"a", "|", "b", "\"" + dir.path("conf.d") + "\"", "|", "main",
                                     "\"" + dir.root() + "\"", "|"}));
    EXPECT_TRUE(MessageCatcher::texts().empty());

    // No match changes nothing.
    std::string none = dir.write("none.cfg", "%include_many \"conf.d/*.xyz\"\nafter\n");
    // No matching file is not an error, and reading goes on.
    EXPECT_EQ(readAll(none), (Tokens{"after", "|"}));
}

TEST_F(ReaderTest, FailedIncludesEndTheInput) {
    const struct {
        const char* directive;
        std::string message;
    } cases[] = {
        {"%include \"nothere.cfg\"", "error: could not open \"" + dir.path("nothere.cfg") + "\" "},
        {"%include_many \"conf.d/x.cfg\"", "error: Unsupported format for include_multi"},
        {"%include_many \"nodir/*.cfg\"",
         "error: could not open directory \"" + dir.path("nodir") + "\" "},
    };
    // An included file that itself includes a missing file.
    std::string inner = dir.write("inner.cfg", "i1\n%include \"nothere.cfg\"\ni2\n");
    for (const auto& c : cases) {
        MessageCatcher::clear();
        std::string main = dir.write("main.cfg", "before\n" + std::string(c.directive) + "\nafter\n");
        PreprocessedReader r(false, true, nullptr, nullptr);
        ASSERT_TRUE(r.open(main.c_str()));
        // Only the line before the directive is read; after never is.
        EXPECT_EQ(drain(r), (Tokens{"before", "|"})) << c.directive;
        auto msgs = MessageCatcher::texts();
        ASSERT_EQ(msgs.size(), 1u) << c.directive;
        EXPECT_NE(msgs[0].find(c.message), std::string::npos) << msgs[0];
        EXPECT_TRUE(r.errorSeen());
        // After the failure the reader is at the end of the main file.
        EXPECT_EQ(r.location(), "\"" + main + "\", At end of source");
    }
    // From an included file: nothing of the includer is read afterwards.
    MessageCatcher::clear();
    std::string main = dir.write("main.cfg", "m1\n%include \"inner.cfg\"\nm2\n");
    // After the inner failure neither i2 nor the includer's m2 is read.
    EXPECT_EQ(readAll(main), (Tokens{"m1", "|", "i1", "|"}));
    EXPECT_EQ(MessageCatcher::texts().size(), 1u);
}

TEST_F(ReaderTest, OpenFailsQuietlyAndOnlyOnce) {
    PreprocessedReader r(false, true, nullptr, nullptr);
    // A file that cannot be opened gives false without a message.
    EXPECT_FALSE(r.open(dir.path("missing.cfg").c_str()));
    EXPECT_TRUE(MessageCatcher::texts().empty());
    // Before a successful open the location is empty.
    EXPECT_STREQ(r.location(), "");
    std::string path = dir.write("main.cfg", "x\n");
    EXPECT_TRUE(r.open(path.c_str()));
    // A reader opens one file only; a second open fails even for a good path.
    EXPECT_FALSE(r.open(path.c_str()));
}

TEST_F(ReaderTest, UnclosedConditionalIsReportedWhenTheReaderEnds) {
    std::string path = dir.write("main.cfg", "%if 1\nx\n");
    {
        PreprocessedReader r(false, true, nullptr, nullptr);
        ASSERT_TRUE(r.open(path.c_str()));
        drain(r);
        // Reaching the end does not report the open %if.
        EXPECT_TRUE(MessageCatcher::texts().empty());
    }
    // The report comes when the reader is destroyed and quotes the line that opened the
    // conditional.
    EXPECT_EQ(MessageCatcher::texts(),
              std::vector<std::string>{"unclosed if or ifdef, opened on line:\n\t\"%if 1\"."});
}

TEST_F(ReaderTest, DefinitionsOfTheFilesLandInTheReadersOwnTable) {
    // %eval computes A+1 and stores it as hex text, 0x2.
    std::string path = dir.write("main.cfg", "%define A 1\n%eval B A+1\nx\n");
    PreprocessedReader r(false, true, &parent, nullptr);
    ASSERT_TRUE(r.open(path.c_str()));
    drain(r);
    EXPECT_STREQ(r.macroTable()->lookup("A"), "1");
    EXPECT_STREQ(r.macroTable()->lookup("B"), "0x2");
    // Definitions from the file go into the reader's own table, never into the parent.
    EXPECT_EQ(parent.lookup("A"), nullptr);
    // copyFrom is how the file's definitions reach the parent.
    parent.copyFrom(r.macroTable());
    EXPECT_STREQ(parent.lookup("B"), "0x2");
}

TEST_F(ReaderTest, PullingHelpers) {
    // One line exercising every helper, then a second line k2 x.
    std::string path = dir.write("main.cfg", "key = \"a\\tb\\x41\\101\" 12 ; rest of it\nk2 x\n");
    PreprocessedReader r(false, true, nullptr, nullptr);
    ASSERT_TRUE(r.open(path.c_str()));
    // A failed accept consumes nothing, so the next accept still sees key.
    EXPECT_FALSE(r.accept("kex"));
    EXPECT_TRUE(r.accept("key"));
    // acceptEither returns 2 when the second choice matched.
    EXPECT_EQ(r.acceptEither("==", "="), 2);
    const char* s = r.nextToken();
    // Unescapes \t, hex \x41 and octal \101; the last two both give A.
    EXPECT_STREQ(r.dequoteToken(s), "a\tbAA");
    // Gives null when the next token is the one named and leaves it in place, so expectNumber
    // still reads 12.
    EXPECT_EQ(r.nextTokenUnless("12"), nullptr);
    EXPECT_EQ(r.expectNumber(), 12u);
    // ";" is the second choice: nothing is consumed, and expect then takes it.
    EXPECT_STREQ(r.nextTokenUnless("x", ";"), nullptr);
    EXPECT_TRUE(r.expect(";"));
    // The rest of the line comes without the blank that led it.
    EXPECT_STREQ(r.restOfLine(), "rest of it");
    EXPECT_TRUE(r.atEndOfLine());
    EXPECT_STREQ(r.textUntil(' '), "k2");
    // A token that is not quoted cannot be dequoted.
    EXPECT_EQ(r.dequoteToken("k2"), nullptr);
    EXPECT_TRUE(MessageCatcher::texts().empty());
    // A failed expect and a number missing at the end of the line each give an error; the second
    // message shows nothing was left to read.
    EXPECT_FALSE(r.expect("y"));
    EXPECT_EQ(r.expectNumber(), 0u);
    auto msgs = MessageCatcher::texts();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_NE(msgs[0].find("expected \"y\", got \"x\""), std::string::npos);
    EXPECT_NE(msgs[1].find("expected a number, got \"\""), std::string::npos);
}

TEST_F(ReaderTest, DequoteOnlyTheNewestStringToken) {
    std::string path = dir.write("main.cfg", "\"a\\n\" \"b\"\n");
    PreprocessedReader r(false, true, nullptr, nullptr);
    ASSERT_TRUE(r.open(path.c_str()));
    const char* first = r.nextToken();
    const char* second = r.nextToken();
    // Only the newest string token can be dequoted; the older one gives null and keeps its
    // escapes.
    EXPECT_EQ(r.dequoteToken(first), nullptr);
    EXPECT_STREQ(first, "\"a\\n\"");
    EXPECT_STREQ(r.dequoteToken(second), "b");
}

// Callback record whose hooks count and answer from fields.
struct Hooks {
    // One entry per filter call: including file, path and depth.
    std::vector<std::string> filtered;
    // One entry per open call: path and mode.
    std::vector<std::string> opened;
    // A path containing this text is refused by filter; empty refuses nothing.
    std::string skip;
    // Counts calls of release.
    int released = 0;
    // Only OUT counts as defined, and its value is outside.
    static bool isDefined(void*, const char* name) { return std::strcmp(name, "OUT") == 0; }
    static const char* getValue(void*, const char* name) {
        return std::strcmp(name, "OUT") == 0 ? "outside" : nullptr;
    }
    // Returns false, refusing the include, when the path contains skip.
    static bool filter(void* ctx, const char* including, const char* path, int depth) {
        Hooks* h = static_cast<Hooks*>(ctx);
        h->filtered.push_back(std::string(including ? including : "<null>") + " " + path + " " +
                              std::to_string(depth));
        return h->skip.empty() || std::strstr(path, h->skip.c_str()) == nullptr;
    }
    // Records the mode asked for, but always opens the file for reading.
    static FILE* open(void* ctx, const char* path, const char* mode) {
        static_cast<Hooks*>(ctx)->opened.push_back(std::string(path) + " " + mode);
        return fopen(path, "r");
    }
    static void release(void* ctx) { static_cast<Hooks*>(ctx)->released++; }
};

TEST_F(ReaderTest, CallbacksFilterIncludesOpenFilesAndSupplyMacros) {
    Hooks h;
    h.skip = "skipped";
    std::string main;
    {
        // release runs when cb itself goes out of scope, not when the reader inside readAll ends,
        // as the two checks of released show.
        PreprocessorCallbacks cb(&h, Hooks::release, Hooks::isDefined, Hooks::getValue, nullptr,
                                 Hooks::filter, Hooks::open, nullptr);
        dir.write("inc.cfg", "inc\n");
        dir.write("skipped.cfg", "never\n");
        main = dir.write("main.cfg",
                         "%include \"inc.cfg\"\n%include \"skipped.cfg\"\nv ${OUT}\n");
        // The skipped file is never read, and OUT comes from getValue.
        EXPECT_EQ(readAll(main, true, &cb), (Tokens{"inc", "|", "v", "outside", "|"}));
        EXPECT_EQ(h.released, 0);
    }
    EXPECT_EQ(h.released, 1);
    // filter is asked only about includes, each at depth 1, with the main file as the includer.
    EXPECT_EQ(h.filtered, (std::vector<std::string>{main + " " + dir.path("inc.cfg") + " 1",
                                                    main + " " + dir.path("skipped.cfg") + " 1"}));
    // open is used for the main file and for the accepted include, both with mode rt; the refused
    // file is never opened.
    EXPECT_EQ(h.opened, (std::vector<std::string>{main + " rt", dir.path("inc.cfg") + " rt"}));
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

std::string takeText(char* s) {
    // A null result becomes <null>; the text is copied before it is released with gen_free.
    std::string out = s ? s : "<null>";
    gen_free(s);
    return out;
}

// The result points at the blanks before a # outside quotes, or at the end of the text; single and
// double quotes both hide #, and an escaped quote does not end a string. Example: a = 1 # c gives
// 5, the blank after 1.
TEST(PreprocText, CommentStart) {
    const struct {
        const char* text;
        size_t pos;
    } cases[] = {
        {"a = 1 # c", 5},       {"a=1#c", 3},           {"no comment", 10},
        {"\"#\" # c", 3},        {"'#' # c", 3},         {"\"it's # x\" #", 10},
        {"'say \"#' #", 8},     {"\"a\\\"#\" #", 6},    {"# all", 0},
        {"x \t # y", 1},        {"\"unterminated #", 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(size_t(pp_comment_start(c.text) - c.text), c.pos) << c.text;
    }
}

TEST(PreprocText, WordsIdentifiersAndNumbers) {
    const char* end = nullptr;
    // A word runs up to a blank, and end points at what follows it.
    EXPECT_EQ(takeText(pp_word_dup("dir/file_1 x", &end)), "dir/file_1");
    EXPECT_STREQ(end, " x");
    // A quoted word comes back without its quotes.
    EXPECT_EQ(takeText(pp_word_dup("\"a b\" x", &end)), "a b");
    EXPECT_STREQ(end, " x");
    EXPECT_EQ(takeText(pp_ident_dup("_a1.b", &end)), "_a1");
    EXPECT_STREQ(end, ".b");
    // An identifier cannot start with a digit, so the result is empty.
    EXPECT_EQ(takeText(pp_ident_dup("1a", &end)), "");
    EXPECT_TRUE(pp_is_word_start('"'));
    EXPECT_TRUE(pp_is_word_start('7'));
    EXPECT_FALSE(pp_is_word_start('-'));

    // K, M and G (also k) multiply by powers of 1024, 0x marks hex and a leading 0 marks octal;
    // the end comes after the suffix. Example: 0x10K is 16 * 1024 = 16384 over 5 chars, and 3M
    // stops before the comma.
    const struct {
        const char* text;
        u64 value;
        size_t len;
    } sizes[] = {
        {"4K", 4096, 2}, {"3M,", 3u << 20, 2}, {"1G", 1u << 30, 2},
        {"0x10K", 16384, 5}, {"010", 8, 3}, {"12k", 12, 2},
    };
    for (const auto& c : sizes) {
        EXPECT_EQ(pp_size_value(c.text, &end), c.value) << c.text;
        EXPECT_EQ(size_t(end - c.text), c.len) << c.text;
    }
    // pp_hex_value reads hex without a prefix; pp_number_value accepts 0x; pp_number_end stops at
    // the first letter.
    EXPECT_EQ(pp_hex_value("ff", &end), 255u);
    EXPECT_EQ(pp_number_value("0x1f"), 31u);
    EXPECT_EQ(size_t(pp_number_end("123abc") - "123abc"), 3u);
}

TEST(PreprocText, QuotingAndEscapes) {
    EXPECT_EQ(takeText(pp_quote("a\"b\n")), "\"a\\\"b\\n\"");
    EXPECT_EQ(takeText(pp_quote("")), "\"\"");
    // A backslash, tab and single quote are escaped by name; the byte 0x01 stays raw after a
    // backslash.
    EXPECT_EQ(takeText(pp_quote("\\\t'\x01")), "\"\\\\\\t\\'\\\x01\"");
    // Reads only up to the closing quote and ignores what follows; text without a leading quote
    // gives null.
    EXPECT_EQ(takeText(pp_dequote_dup("\"a\\tb\\x41\\101\"rest", nullptr)), "a\tbAA");
    EXPECT_EQ(pp_dequote_dup("x", nullptr), nullptr);

    // \x takes the hex digits that follow, so \x4G gives byte 4 then G, and \x with none gives x;
    // octal needs a first digit 0-3, so \0618 gives 1 then 8 and \7 gives 7; an unknown escape
    // gives its letter; a trailing backslash is kept; reading stops at the closing quote.
    const struct {
        const char* quoted;
        std::string plain;
    } cases[] = {
        {"\"\\a\\b\\f\\n\\r\\t\\v\"", "\a\b\f\n\r\t\v"},
        {"\"\\\\\\?\\'\\\"\"", "\\?'\""},
        {"\"\\x4a\\x4G\"", "J\x04G"},  // \x4 then 'G'
        {"\"\\x\"", "x"},
        {"\"\\101\\0618\\7\"", "A187"},  // octal only from 0-3
        {"\"\\q\"", "q"},
        {"\"tail\\", "tail\\"},
        {"\"stop\" more", "stop"},
    };
    for (const auto& c : cases) {
        char buf[64];
        // Returns a pointer to the NUL it wrote; 64 bytes is enough for every case here.
        char* nul = pp_unescape(buf, c.quoted);
        EXPECT_EQ(std::string(buf), c.plain) << c.quoted;
        EXPECT_EQ(nul, buf + c.plain.size()) << c.quoted;
    }
    // Round trip of every byte value that is not NUL.
    std::string all;
    // Every byte from 1 to 255, NUL excluded, must survive pp_quote followed by pp_dequote_dup.
    for (int i = 1; i < 256; i++) all += char(i);
    char* q = pp_quote(all.c_str());
    char* back = pp_dequote_dup(q, nullptr);
    EXPECT_EQ(std::string(back), all);
    gen_free(q);
    gen_free(back);
}

TEST(PreprocText, ReplaceAll) {
    // The input is taken over and the result released by takeText; the replacement is not scanned
    // again, so a replacement containing the pattern does not loop.
    EXPECT_EQ(takeText(pp_replace_all(gen_strdup("a${X}b${X}"), "${X}", "${X}${X}")),
              "a${X}${X}b${X}${X}");
    EXPECT_EQ(takeText(pp_replace_all(gen_strdup("abc"), "x", "y")), "abc");
    // A null replacement leaves the text unchanged.
    EXPECT_EQ(takeText(pp_replace_all(gen_strdup("abc"), "b", nullptr)), "abc");
    // Matches are taken left to right without overlap: aa becomes b and the last a stays.
    EXPECT_EQ(takeText(pp_replace_all(gen_strdup("aaa"), "aa", "b")), "ba");
    EXPECT_EQ(pp_replace_all(nullptr, "a", "b"), nullptr);
}

// ---------------------------------------------------------------------------
// Macro table
// ---------------------------------------------------------------------------

TEST(MacroTableTest, DefineLookupUndefineAndCopy) {
    // A table from create is released with destroy; the one below lives on the stack.
    MacroTable* t = MacroTable::create();
    t->define("A", "1");
    t->define("B", nullptr);
    // Name and value are cut to the given lengths, giving Na and val.
    t->define("Name", 2, "value", 3);
    EXPECT_STREQ(t->lookup("A"), "1");
    EXPECT_STREQ(t->lookup("B"), "");  // defined without a value
    EXPECT_STREQ(t->lookup("Na"), "val");
    EXPECT_EQ(t->lookup("a"), nullptr);  // case-sensitive
    // The length limits the name looked up to A.
    EXPECT_STREQ(t->lookup("Axyz", 1), "1");
    t->define("A", "2");
    EXPECT_STREQ(t->lookup(UTString("A")), "2");
    // Defining A again replaced it, so there are still 3 entries.
    EXPECT_EQ(t->size(), 3u);
    t->undefine("A");
    // Undefining an absent name does nothing.
    t->undefine("nothing");
    EXPECT_EQ(t->lookup("A"), nullptr);

    MacroTable other;
    other.define("B", "from other");
    other.define("C", "3");
    t->copyFrom(&other);
    // Copying from null does nothing.
    t->copyFrom(nullptr);
    // copyFrom adds only names that are missing: B keeps its empty value and C is added.
    EXPECT_STREQ(t->lookup("B"), "");  // existing entries keep their values
    EXPECT_STREQ(t->lookup("C"), "3");
    std::vector<std::string> names;
    for (auto& n : t->entries()) names.push_back(n.key.c_str());
    // entries come in name order, B, C, Na, not in the order they were defined.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "Na"}));
    MacroTable::destroy(t);
}

}  // namespace
