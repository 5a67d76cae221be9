// Directive processor: conditionals, definitions, include requests,
// messages, macro lookup order, directory macros in file names and the
// built-in functions.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_mem.h"
#include "base/gen_num.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "formats/config/preproc.h"
#include "test_preproc_helpers.h"

namespace {

using pptest::MessageCatcher;
using Msgs = std::vector<std::string>;

class DirectiveTest : public ::testing::Test {
protected:
    // Held for the whole test. Reported messages are read back through MessageCatcher's static
    // texts(), messages() and clear().
    MessageCatcher catcher;
    // Consulted after the preprocessor's own table. DefineEvalUndef shows that undef never removes
    // names from it.
    MacroTable parent;
    // Reset to nullptr after any explicit delete, so that TearDown's delete does nothing.
    simple_preprocessor* pp = nullptr;

    // Every test starts with a preprocessor that uses '%' as its directive marker, takes `parent`
    // as its parent table and has no callbacks. Tests that need other settings delete it and
    // create their own, and TearDown deletes whatever pp holds at the end.
    void SetUp() override { pp = simple_preprocessor::create('%', &parent, nullptr); }
    void TearDown() override { delete pp; }

    // Runs directive lines; returns, for each ordinary line ("text"), whether
    // it would be read.
    std::string run(const std::vector<std::string>& lines) {
        // Each read line is followed by a space, so reading "b" and then "d" gives "b d ".
        std::string read;
        for (const std::string& l : lines) {
            // Directive lines go to the preprocessor even inside a skipped branch, so it can track
            // nesting. Only plain lines consult isSkipping.
            if (l[0] == '%') {
                pp->handleDirective(l.c_str());
            } else if (!pp->isSkipping()) {
                read += l + " ";
            }
        }
        return read;
    }
    // Runs "%eval R expr" and parses the stored text of R with base 0, so "0x7" gives 7. If R is
    // not defined at all, the result is all ones.
    u64 eval(const char* expr) {
        pp->handleDirective((std::string("%eval R ") + expr).c_str());
        const char* v = pp->lookup("R", false);
        return v ? gen_strtoull(v, nullptr, 0) : ~u64(0);
    }
};

// The cases show that elif, elsif and elseif all act as else-if, that the first true branch wins,
// and that ifdef tests whether a name is defined.
TEST_F(DirectiveTest, ConditionalChainsTakeOneBranch) {
    const struct {
        std::vector<std::string> lines;
        std::string read;
    } cases[] = {
        {{"%if 0", "a", "%elif 1", "b", "%else", "c", "%endif", "d"}, "b d "},
        {{"%if 1", "a", "%elif 1", "b", "%else", "c", "%endif"}, "a "},
        {{"%if 0", "a", "%elif 0", "b", "%elsif 0", "b2", "%elseif 1", "b3", "%else", "c", "%endif"},
         "b3 "},
        {{"%if 0", "a", "%else", "c", "%endif"}, "c "},
        // A nested conditional inside a skipped branch stays inactive and
        // its endif closes it, not the outer one.
        {{"%if 0", "%if 1", "a", "%else", "b", "%endif", "c", "%else", "d", "%endif", "e"}, "d e "},
        {{"%if 1", "%if 0", "a", "%elif 1", "b", "%endif", "c", "%endif"}, "b c "},
        {{"%define X", "%ifdef X", "a", "%endif", "%ifdef Y", "b", "%else", "c", "%endif"}, "a c "},
        // Definitions in skipped branches do not happen.
        {{"%if 0", "%define Z 1", "%endif", "%ifdef Z", "a", "%endif", "b"}, "b "},
    };
    // Each case gets a fresh preprocessor with no parent, so a name defined in one case (such as
    // X) cannot affect another. After every chain, skipping must be off again.
    for (const auto& c : cases) {
        delete pp;
        pp = simple_preprocessor::create('%', nullptr, nullptr);
        EXPECT_EQ(run(c.lines), c.read) << c.lines[0] << " ... " << c.lines[1];
        EXPECT_FALSE(pp->isSkipping());
    }
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

// In the first chain the second else is reported and changes nothing, so c is still read. In the
// second chain, b and c both stay skipped.
TEST_F(DirectiveTest, MisplacedConditionalDirectivesAreReportedAndLeaveTheStateAlone) {
    EXPECT_EQ(run({"%if 0", "a", "%else", "b", "%else", "c", "%endif", "d"}), "b c d ");
    EXPECT_EQ(MessageCatcher::texts(), Msgs{"unexpected directive: else"});
    MessageCatcher::clear();
    EXPECT_EQ(run({"%if 1", "a", "%else", "b", "%else", "c", "%endif"}), "a ");
    MessageCatcher::clear();
    // With no open conditional, endif, else and elif are each reported once and ignored, so x is
    // read.
    EXPECT_EQ(run({"%endif", "%else", "%elif 1", "x"}), "x ");
    EXPECT_EQ(MessageCatcher::texts(),
              (Msgs{"unexpected directive: endif", "unexpected directive: else",
                    "unexpected directive: elif"}));
    // These messages are errors without a location.
    for (const pptest::Message& m : pptest::messages()) EXPECT_EQ(m.code, u32(GEN_MSG_ERROR));
}

// The inner if sits in a skipped branch and never looks up its name. Its endif closes only that
// inner level, so the elif belongs to the outer level and reports UNDEFINED_B.
TEST_F(DirectiveTest, SkippedBranchesAreEvaluatedQuietly) {
    run({"%if 0", "%if UNDEFINED_A", "%endif", "%elif UNDEFINED_B", "%endif"});
    // Only the elif of the active level looks its name up.
    EXPECT_EQ(MessageCatcher::texts(), Msgs{"macro not defined(UNDEFINED_B) ..."});
    MessageCatcher::clear();
    // The if branch was taken, so the elif condition is never evaluated and reports nothing.
    run({"%if 1", "%elif UNDEFINED_C", "%else", "%endif"});
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

TEST_F(DirectiveTest, UnclosedConditionalIsReportedOnDestruction) {
    // Two levels are left open. Destruction gives a single message, and it quotes the ifdef line
    // verbatim, extra spaces included.
    run({"%if 1", "%ifdef  X  "});
    delete pp;
    pp = nullptr;
    EXPECT_EQ(MessageCatcher::texts(),
              Msgs{"unclosed if or ifdef, opened on line:\n\t\"%ifdef  X  \"."});
}

// The cases show these rules. A trailing '#' comment is dropped unless it is inside quotes. Values
// are trimmed at the ends but keep their inner spaces. Tabs and extra spaces after the directive
// name are allowed. eval stores hexadecimal text, and -1 becomes the 64-bit all-ones value.
TEST_F(DirectiveTest, DefineEvalUndef) {
    run({"%define X 5 # five", "%define E", "%define S  a  b  ", "%define Q \"x # y\" # z",
         "%eval N 2*3+1", "%eval M -1", "%define   T\t7"});
    EXPECT_STREQ(pp->lookup("X", false), "5");
    EXPECT_STREQ(pp->lookup("E", false), "");
    EXPECT_STREQ(pp->lookup("S", false), "a  b");
    EXPECT_STREQ(pp->lookup("Q", false), "\"x # y\"");
    EXPECT_STREQ(pp->lookup("N", false), "0x7");
    EXPECT_STREQ(pp->lookup("M", false), "0xffffffffffffffff");
    EXPECT_STREQ(pp->lookup("T", false), "7");
    // E is defined but empty, so this is 1 + 0 * 2 = 1.
    EXPECT_EQ(eval("defined(E) + notempty(E) * 2"), 1u);
    EXPECT_TRUE(MessageCatcher::texts().empty());

    // Extra tokens after undef or ifdef give an "Unexpected token(s)" message, but the directive
    // still takes effect.
    run({"%undef X", "%undef S extra", "%ifdef E junk", "%endif"});
    EXPECT_EQ(pp->lookup("X", false), nullptr);
    EXPECT_EQ(pp->lookup("S", false), nullptr);  // executed all the same
    EXPECT_EQ(MessageCatcher::texts(),
              (Msgs{"Unexpected token(s): extra\n", "Unexpected token(s): junk\n"}));
    // Only the own table is touched by undef.
    parent.define("P", "1");
    // P is not in the own table, so undef has nothing to remove, and the lookup falls through to
    // the parent's "1".
    run({"%undef P"});
    EXPECT_STREQ(pp->lookup("P", false), "1");
}

// A case either succeeds with no message or fails with exactly one "illegal directive" message
// that quotes the whole line. The cases show four rules. Directive names are case sensitive.
// Spaces are allowed after the marker. An include needs a non-empty name that ends with the
// matching quote or bracket. A line without the leading marker is illegal.
TEST_F(DirectiveTest, IllegalDirectives) {
    const struct {
        const char* line;
        bool ok;
    } cases[] = {
        {"%frobnicate", false}, {"%", false},         {"define X 1", false},
        {"%include", false},    {"%include \"\"", false}, {"%include \"a.cfg", false},
        {"%include <a.cfg", false}, {"%include \"a\"", true}, {"% include <b.cfg>", true},
        {"%INCLUDE \"a\"", false},
    };
    for (const auto& c : cases) {
        MessageCatcher::clear();
        EXPECT_EQ(pp->handleDirective(c.line), c.ok) << c.line;
        if (c.ok) {
            EXPECT_TRUE(MessageCatcher::texts().empty()) << c.line;
        } else {
            EXPECT_EQ(MessageCatcher::texts(),
                      Msgs{std::string("illegal directive: \"") + c.line + "\""})
                << c.line;
        }
    }
    // A null line is rejected with false.
    EXPECT_FALSE(pp->handleDirective(nullptr));
}

TEST_F(DirectiveTest, IncludeRequests) {
    EXPECT_TRUE(pp->handleDirective("%include \"a.cfg\""));
    EXPECT_TRUE(pp->includePending());
    // A quoted include asks for one file. includeName holds the name without its quotes.
    EXPECT_FALSE(pp->includeMany());
    EXPECT_STREQ(pp->includeName(), "a.cfg");
    // Cleared by the next directive.
    pp->handleDirective("%define Y 1");
    EXPECT_FALSE(pp->includePending());

    // The text after the closing bracket is ignored, and no message is expected for it.
    pp->handleDirective("%include_many <conf.d/*.cfg> trailing");
    EXPECT_TRUE(pp->includePending());
    EXPECT_TRUE(pp->includeMany());
    EXPECT_STREQ(pp->includeName(), "conf.d/*.cfg");

    pp->define("__DIR__", "/base/dir");
    pp->define("SUB", "${__DIR__}/sub");
    // The name is expanded. "${__DIR__}" becomes "/base/dir". "${SUB}" becomes "${__DIR__}/sub"
    // and then "/base/dir/sub". The unknown "${NOPE}" stays as written.
    pp->handleDirective("%include \"${__DIR__}/x/${SUB}/${NOPE}.cfg\"");
    EXPECT_STREQ(pp->includeName(), "/base/dir/x//base/dir/sub/${NOPE}.cfg");
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

TEST_F(DirectiveTest, DirectoryMacrosInFileNames) {
    // The input is a heap copy made with gen_strdup, and the returned buffer is released with
    // gen_free after it is copied into a std::string.
    auto expand = [&](const char* text) {
        char* out = pp->expandDirMacros(gen_strdup(text));
        std::string s = out;
        gen_free(out);
        return s;
    };
    // Without __DIR__, the working directory.
    EXPECT_EQ(expand("${__DIR__}/f"), std::string(gen_getcwd()) + "/f");
    parent.define("__TARGET_DIR__", "/tgt");
    parent.define("__TOOLS_DIR__", "/tools");
    parent.define("__TOOLS_DEFAULTS_DIR__", "/tools/defaults");
    parent.define("__VORNE_TARGET_DIR__", "/vt");
    EXPECT_EQ(expand("${__TOOLS_DIR__}/a:${__TOOLS_DEFAULTS_DIR__}/b:${__TARGET_DIR__}"),
              "/tools/a:/tools/defaults/b:/tgt");
    EXPECT_EQ(expand("${__VORNE_TARGET_DIR__}/t"), "/vt/t");
    // The old installation macros name no directory.
    EXPECT_EQ(expand("${__VORNE_DIR__}/x"), "VORNE_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS/x");
    EXPECT_EQ(expand("${__VORNE_DEFAULTS_DIR__}/x"),
              "MACRO_VORNE_DEFAULTS_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS/x");
    EXPECT_EQ(expand("a_VORNE_DIR"), "aVORNE_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS");
    // Text with no macro, or with an unclosed "${", is returned unchanged.
    EXPECT_EQ(expand("plain/name"), "plain/name");
    EXPECT_EQ(expand("${open"), "${open");
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

// Traces of the cases follow. "${A}" gives "x${A}", where the inner A refers to itself and stays
// literal. "${B}" gives "${C}/b", then "${B}/c/b", where B stops. D gives two copies of "x${A}",
// and the final ${A} stays unexpanded. Every case must report recursion first.
TEST_F(DirectiveTest, SelfReferringMacrosInFileNamesStop) {
    parent.define("A", "x${A}");
    parent.define("B", "${C}/b");
    parent.define("C", "${B}/c");
    parent.define("D", "${A}${A}");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"${A}", "x${A}"},
        {"${B}", "${B}/c/b"},
        // Once found to refer to itself, a name is not expanded again.
        {"${D}/${A}", "x${A}x${A}/${A}"},
    };
    for (const auto& c : cases) {
        MessageCatcher::clear();
        char* out = pp->expandDirMacros(gen_strdup(c.in));
        EXPECT_STREQ(out, c.out) << c.in;
        gen_free(out);
        auto msgs = MessageCatcher::texts();
        ASSERT_FALSE(msgs.empty()) << c.in;
        EXPECT_EQ(msgs[0].rfind("macro recursion detected for: ", 0), 0u) << msgs[0];
    }

    // A value that doubles at every step (2^30 bytes at the end) is cut off.
    delete pp;
    // This fresh preprocessor has no parent. W holds two references to W1, each Wi up to W29 holds
    // two references to the next, and W30 is "z". Full expansion would produce 2^30 bytes, so the
    // result must be cut to at most 2^20 bytes, and a message is expected.
    pp = simple_preprocessor::create('%', nullptr, nullptr);
    pp->define("W", "${W1}${W1}");
    for (int i = 1; i < 30; i++) {
        std::string n = "W" + std::to_string(i), v = "${W" + std::to_string(i + 1) + "}";
        pp->define(n.c_str(), (v + v).c_str());
    }
    pp->define("W30", "z");
    MessageCatcher::clear();
    char* out = pp->expandDirMacros(gen_strdup("${W}"));
    EXPECT_FALSE(MessageCatcher::texts().empty());
    EXPECT_LE(std::strlen(out), size_t(1) << 20);
    gen_free(out);
}

// Lookup order is the own table first, then the parent, then the callbacks. A true second argument
// reports a missing name as "macro not defined(NAME) ..."; false stays silent.
TEST_F(DirectiveTest, LookupOrderOwnThenParentThenCallbacks) {
    struct Outside {
        static bool isDefined(void*, const char* n) {
            return !std::strcmp(n, "O") || !std::strcmp(n, "P") || !std::strcmp(n, "NOVAL");
        }
        static const char* getValue(void*, const char* n) {
            if (!std::strcmp(n, "NOVAL")) return nullptr;
            return !std::strcmp(n, "O") ? "outside" : "outside-p";
        }
    };
    // Only the isDefined and getValue callbacks (the third and fourth arguments) are given here.
    PreprocessorCallbacks cb(nullptr, nullptr, Outside::isDefined, Outside::getValue, nullptr,
                             nullptr, nullptr, nullptr);
    delete pp;
    pp = simple_preprocessor::create('%', &parent, &cb);
    parent.define("P", "parent-p");
    parent.define("OWN", "parent-own");
    pp->define("OWN", "own");
    EXPECT_STREQ(pp->lookup("OWN", true), "own");
    EXPECT_STREQ(pp->lookup("P", true), "parent-p");
    EXPECT_STREQ(pp->lookup("O", true), "outside");
    // The callbacks define NOVAL, but getValue returns null for it, so lookup yields "" rather
    // than null.
    EXPECT_STREQ(pp->lookup(UTString("NOVAL"), true), "");
    EXPECT_TRUE(MessageCatcher::texts().empty());
    EXPECT_EQ(pp->lookup("NONE", false), nullptr);
    EXPECT_TRUE(MessageCatcher::texts().empty());
    EXPECT_EQ(pp->lookup("NONE", true), nullptr);
    // A null name with reporting on gives an empty name in the message.
    EXPECT_EQ(pp->lookup(nullptr, true), nullptr);
    EXPECT_EQ(MessageCatcher::texts(), (Msgs{"macro not defined(NONE) ...", "macro not defined() ..."}));
}

TEST_F(DirectiveTest, MessageDirectives) {
    // info and echo report as INFO, warning as WARNING and error as ERROR. Message text is
    // trimmed, and a '#' in it is kept. The error inside the skipped branch is never reported, so
    // there are exactly four messages.
    run({"%info hello # not a comment", "%echo  e  ", "%warning w", "%error bad",
         "%if 0", "%error hidden", "%endif"});
    auto& m = pptest::messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].code, u32(GEN_MSG_INFO));
    EXPECT_EQ(m[0].text, "hello # not a comment");
    EXPECT_EQ(m[1].code, u32(GEN_MSG_INFO));
    EXPECT_EQ(m[1].text, "e");
    EXPECT_EQ(m[2].code, u32(GEN_MSG_WARNING));
    EXPECT_EQ(m[2].text, "w");
    EXPECT_EQ(m[3].code, u32(GEN_MSG_ERROR));
    EXPECT_EQ(m[3].text, "bad");
}

// Returns gen_strdup copies for two known commands and null for any other. eval_cmd turns "12\n"
// into 12, and turns both the empty string and null into 0.
char* evalCommandHook(void*, const char* command) {
    if (!std::strcmp(command, "echo 12")) return gen_strdup("12\n");
    if (!std::strcmp(command, "empty")) return gen_strdup("");
    return nullptr;
}

// Env::isDefined is false for every name, so env() results come only from getValue. "0x20" gives
// 32, an empty value gives 0, and X, which is only a macro, gives 0.
TEST_F(DirectiveTest, BuiltInFunctions) {
    pptest::ScratchDir dir;
    dir.write("present.cfg", "x");
    struct Env {
        static bool isDefined(void*, const char*) { return false; }
        static const char* getValue(void*, const char* n) {
            return !std::strcmp(n, "HOMEVAR") ? "0x20" : !std::strcmp(n, "BLANK") ? "" : nullptr;
        }
    };
    PreprocessorCallbacks cb(nullptr, nullptr, Env::isDefined, Env::getValue, evalCommandHook,
                             nullptr, nullptr, nullptr);
    delete pp;
    pp = simple_preprocessor::create('%', &parent, &cb);
    parent.define("X", "abc");
    parent.define("Y", "abc");
    parent.define("H", "0x10");
    parent.define("ZERO", "0");
    parent.define("EMPTY", "");
    // ROOT lets file_exists check that ${...} is expanded inside a quoted file name.
    parent.define("ROOT", dir.root().c_str());
    const struct {
        std::string expr;
        u64 value;
    } cases[] = {
        {"defined(X)", 1},
        {"defined(NOPE)", 0},
        {"definedtoval(H, 16)", 1},
        {"defined_to_val(H, 0x10)", 1},
        {"definedtoval(H, 17)", 0},
        {"definedtoval(NOPE, 0)", 0},
        {"env(HOMEVAR)", 32},
        {"env(BLANK)", 0},
        {"env(X)", 0},  // macros are not the environment
        {"eval_cmd(\"echo 12\")", 12},
        {"eval_cmd(\"empty\")", 0},
        {"eval_cmd(\"unknown\")", 0},
        {"fileexists(\"" + dir.path("present.cfg") + "\")", 1},
        {"file_exists(\"${ROOT}/present.cfg\")", 1},
        {"fileexists(\"" + dir.path("absent.cfg") + "\")", 0},
        {"istrue(H)", 1},
        {"is_true(ZERO)", 0},
        {"istrue(NOPE)", 0},
        {"notempty(X)", 1},
        {"notempty(EMPTY)", 0},
        {"notempty(NOPE)", 0},
        {"streq(X, abc)", 1},
        {"streq(X, Y)", 1},  // a candidate that names a macro stands for its value
        {"streq(X, \"abd\", \"abc\")", 1},
        {"streq(X, ab)", 0},
        {"strpref(X, ab)", 1},
        {"strprefix(X, \"b\", abc)", 1},
        {"strpref(X, abcd)", 0},
    };
    // definedtoval compares numbers, so "0x10" equals both 16 and 0x10. streq and strpref are true
    // if any candidate matches, and strpref tests for a prefix: "abc" starts with "ab" but not
    // with "abcd".
    for (const auto& c : cases) {
        EXPECT_EQ(eval(c.expr.c_str()), c.value) << c.expr;
    }
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

TEST_F(DirectiveTest, BadFunctionCalls) {
    const struct {
        const char* expr;
        const char* message;
    } cases[] = {
        {"defined()", "too few arguments defined"},
        {"defined(a, b)", "too many arguments defined"},
        {"streq(a)", "too few arguments streq"},
        {"nosuch(1)", "unknown function: nosuch"},
        {"DEFINED(a)", "unknown function: DEFINED"},
        {"streq(NOPE, a)", "macro not defined(NOPE) ..."},
    };
    // Each bad call evaluates to 0 and gives exactly one message. Function names are case
    // sensitive, so DEFINED is unknown.
    for (const auto& c : cases) {
        MessageCatcher::clear();
        EXPECT_EQ(eval(c.expr), 0u) << c.expr;
        EXPECT_EQ(MessageCatcher::texts(), Msgs{c.message}) << c.expr;
    }
    // Quietly, streq does not report its missing first name.
    MessageCatcher::clear();
    // The right side of "0 &&" is evaluated quietly, so the undefined NOPE gives no message.
    EXPECT_EQ(eval("0 && streq(NOPE, a)"), 0u);
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

}  // namespace
