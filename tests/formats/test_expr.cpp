// Integer expression evaluator: operators, precedence and grouping, numbers,
// named values through the client, short-circuit quietness, function calls
// and syntax errors.
#include "formats/config/expr.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_preproc_helpers.h"

namespace {

using pptest::MessageCatcher;

class FakeClient : public ut_simple_integer_evaluator_client_interface {
public:
    std::map<std::string, std::string> values;
    std::vector<std::string> asked;  // names looked up
    struct Call {
        std::string name;
        std::vector<std::string> args;
        bool quiet;
    };
    std::vector<Call> calls;
    u64 callResult = 42;

    const char* identifierValue(const char* name, bool quiet) override {
        asked.push_back(name);
        auto it = values.find(name);
        if (it == values.end()) {
            if (!quiet) gen_error("macro not defined(%s) ...", name);
            return nullptr;
        }
        return it->second.c_str();
    }
    u64 callFunction(const char* name, int argc, const char* const* argv, bool quiet) override {
        Call c{name, {}, quiet};
        for (int i = 0; i < argc; i++) c.args.push_back(argv[i]);
        calls.push_back(c);
        return callResult;
    }
};

class ExprTest : public ::testing::Test {
protected:
    FakeClient client;
    IntegerEvaluator eval{&client};
    MessageCatcher catcher;

    u64 run(const char* text, bool quiet = false) { return eval.evaluate(text, quiet); }
};

struct Case {
    const char* text;
    u64 value;
};

TEST_F(ExprTest, ValuesOfWellFormedExpressions) {
    const Case cases[] = {
        {"2*3+1", 7},
        {"1+2*3", 7},
        {"(1+2)*3", 9},
        {"-2*3", u64(-6)},
        {"3 - -2", 5},
        {"+4", 4},
        {"!0", 1},
        {"!5", 0},
        {"!!7", 1},
        {"4K", 4096},
        {"2M", 2u << 20},
        {"1G", 1073741824},
        {"0x10", 16},
        {"010", 8},
        {"0", 0},
        // Comparisons are unsigned.
        {"-1 > 0", 1},
        {"1 < 2", 1},
        {"2 < 2", 0},
        {"2 <= 2", 1},
        {"3 >= 4", 0},
        {"3 > 2", 1},
        {"3 == 3", 1},
        {"3 != 3", 0},
        {"3 != 4", 1},
        // Equal precedences group from the right.
        {"10 - 3 - 2", 9},
        {"8 >> 1 >> 1", 8},
        {"1 << 4", 16},
        {"1 << 64", 1},  // shift count modulo 64
        {"0x8000000000000000 >> 63", 1},
        {"5 & 3 | 8 ^ 1", 9},
        {"6 & 3", 2},
        {"6 ^ 3", 5},
        {"1 || 0 && 0", 1},
        {"2 && 3", 1},
        {"0 || 0", 0},
        {"1, 2", 2},
        {"1 ? 5 : 6", 5},
        {"0 ? 5 : 6", 6},
        {"0 ? 1 : 0 ? 2 : 3", 3},
        {"1 ? 0 ? 7 : 8 : 9", 8},
        {"0xffffffffffffffff + 2", 1},
        {"0x100000000 * 0x100000000", 0},
        {"  7  ", 7},
        {"\t1+\t1", 2},
        // Text behind a complete expression at ')' or ':' is ignored.
        {"4 ) junk", 4},
        {"4 : 5", 4},
    };
    for (const Case& c : cases) {
        MessageCatcher::clear();
        EXPECT_EQ(run(c.text), c.value) << c.text;
        EXPECT_TRUE(MessageCatcher::texts().empty()) << c.text;
    }
}

TEST_F(ExprTest, SyntaxErrorsReportTheNearTextAndCountAsZero) {
    const struct {
        const char* text;
        const char* near;  // text of the first message
    } cases[] = {
        {"1 2", "parse error: near: \"1 2\""},
        {"3 / 2", "parse error: near: \"3 / 2\""},
        {"3 % 2", "parse error: near: \"3 % 2\""},
        {"~1", "parse error: near: \"~1\""},
        {"", "parse error: near: \"\""},
        {"(1", "parse error: near: \"(1\""},
        {"1 = 1", "parse error: near: \"1 = 1\""},
        {"\"s\"", "parse error: near: \"\"s\"\""},
        {"1 ? 2", "parse error: near: \"? 2\""},
        {"2 !", "parse error: near: \"2 !\""},
    };
    for (const auto& c : cases) {
        MessageCatcher::clear();
        EXPECT_EQ(run(c.text), 0u) << c.text;
        auto msgs = MessageCatcher::textsWithCode(GEN_MSG_ERROR);
        ASSERT_FALSE(msgs.empty()) << c.text;
        EXPECT_EQ(msgs[0], c.near) << c.text;
    }
}

TEST_F(ExprTest, ErrorInsideAnOperandLeavesTheOuterLevelGoingOn) {
    // The missing operand swallows the ')', so the parenthesis fails too and
    // counts as 0; the addition around it still runs.
    EXPECT_EQ(run("5 + (1 +)"), 5u);
    EXPECT_EQ(MessageCatcher::texts(), (std::vector<std::string>{"parse error: near: \")\"",
                                                                 "parse error: near: \"(1 +)\""}));
    MessageCatcher::clear();
    EXPECT_EQ(run("2 * 3 + (1 +) * 7"), 6u);
    MessageCatcher::clear();
    EXPECT_EQ(run("1 +"), 1u);
    EXPECT_EQ(MessageCatcher::texts(), std::vector<std::string>{"parse error: near: \"\""});
}

TEST_F(ExprTest, IdentifiersTakeTheirValuesFromTheClient) {
    client.values = {{"N", "5"}, {"S", "4K"}, {"E", "N * 2 + 1"}, {"EMPTY", ""}, {"H", "0x1f"}};
    EXPECT_EQ(run("N"), 5u);
    EXPECT_EQ(run("S"), 4096u);
    EXPECT_EQ(run("E"), 11u);   // a value that is no number is an expression
    EXPECT_EQ(run("E - N"), 6u);
    EXPECT_EQ(run("H"), 31u);
    EXPECT_EQ(run("EMPTY + 1"), 1u);
    EXPECT_TRUE(MessageCatcher::texts().empty());

    // An undefined name counts as 0 and is reported by the client.
    EXPECT_EQ(run("MISSING + 3"), 3u);
    EXPECT_EQ(MessageCatcher::texts(), std::vector<std::string>{"macro not defined(MISSING) ..."});
}

TEST_F(ExprTest, OperandsThatCannotMatterAreNotLookedUp) {
    const struct {
        const char* text;
        u64 value;
        std::vector<std::string> asked;
    } cases[] = {
        {"0 && X", 0, {}},
        {"1 || X", 1, {}},
        {"1 ? 5 : X", 5, {}},
        {"0 ? X : 6", 6, {}},
        {"0 ? 5 : X", 0, {"X"}},
        {"1 && X", 0, {"X"}},
        {"0 || X", 0, {"X"}},
        {"0 && (X + Y)", 0, {}},
    };
    for (const auto& c : cases) {
        client.asked.clear();
        MessageCatcher::clear();
        EXPECT_EQ(run(c.text), c.value) << c.text;
        EXPECT_EQ(client.asked, c.asked) << c.text;
        if (c.asked.empty()) {
            EXPECT_TRUE(MessageCatcher::texts().empty()) << c.text;
        }
    }
}

TEST_F(ExprTest, QuietEvaluationLooksNothingUpAndSaysNothing) {
    client.values = {{"X", "3"}};
    EXPECT_EQ(run("X + 1", true), 1u);
    EXPECT_EQ(run("1 2 / 3", true), 0u);
    EXPECT_TRUE(client.asked.empty());
    EXPECT_TRUE(MessageCatcher::texts().empty());
    // Functions are still called, told to be quiet.
    run("f(a)", true);
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_TRUE(client.calls[0].quiet);
}

TEST_F(ExprTest, MutuallyRecursiveValuesAreStopped) {
    client.values = {{"A", "B + 1"}, {"B", "A + 1"}};
    EXPECT_EQ(run("A"), 2u);  // the inner A counts as 0
    auto msgs = MessageCatcher::texts();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "parse error: infinite recursion");
    EXPECT_EQ(msgs[1], "parse error: near: \"A + 1\"");

    // The same value used twice side by side is no recursion.
    MessageCatcher::clear();
    client.values = {{"T", "1 + 1"}, {"U", "T * T"}};
    EXPECT_EQ(run("U + T"), 6u);
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

TEST_F(ExprTest, FunctionCallsPassTheirArgumentsAsTexts) {
    EXPECT_EQ(run("f(a, \"x y\", 7) + 1"), 43u);
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0].name, "f");
    EXPECT_EQ(client.calls[0].args, (std::vector<std::string>{"a", "x y", "7"}));
    EXPECT_FALSE(client.calls[0].quiet);

    client.calls.clear();
    EXPECT_EQ(run("g()"), 42u);
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_TRUE(client.calls[0].args.empty());

    // Numbers go in signed decimal, escapes of strings resolved.
    client.calls.clear();
    run("h(0xffffffffffffffff, 0x10, \"a\\tb\")");
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0].args, (std::vector<std::string>{"-1", "16", "a\tb"}));
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

TEST_F(ExprTest, MalformedCallsAreErrors) {
    EXPECT_EQ(run("f(1,2,3,4,5,6,7,8,9,10,11,12)"), 42u);
    EXPECT_TRUE(MessageCatcher::texts().empty());

    EXPECT_EQ(run("f(1,2,3,4,5,6,7,8,9,10,11,12,13)"), 0u);
    auto msgs = MessageCatcher::texts();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "parse error: too many arguments");
    EXPECT_EQ(msgs[1].rfind("parse error: near: \"13)", 0), 0u) << msgs[1];

    for (const char* bad : {"f(a b)", "f(1,)", "f((1))", "f(1", "f(,)"}) {
        MessageCatcher::clear();
        client.calls.clear();
        EXPECT_EQ(run(bad), 0u) << bad;
        EXPECT_TRUE(client.calls.empty()) << bad;
        EXPECT_FALSE(MessageCatcher::texts().empty()) << bad;
    }
}

TEST(ExprLexer, TokenKindsAndPrecedences) {
    const struct {
        const char* text;
        u32 kind;
        u32 prec;
        int consumed;
    } cases[] = {
        {"", EvalToken::End, 0, 0},
        {"  ", EvalToken::End, 0, 2},
        {"=", EvalToken::Invalid, 0, 0},
        {"/", EvalToken::Invalid, 0, 0},
        {"ab_1+", EvalToken::Ident, 0, 4},
        {"\"q\"x", EvalToken::String, 0, 3},
        {"12K;", EvalToken::Number, 0, 3},
        {"(", EvalToken::LParen, 0, 1},
        {")", EvalToken::RParen, 0, 1},
        {",", EvalToken::Comma, 1, 1},
        {":", EvalToken::Colon, 2, 1},
        {"?", EvalToken::Question, 2, 1},
        {"||", EvalToken::OrOr, 3, 2},
        {"&&", EvalToken::AndAnd, 4, 2},
        {"|", EvalToken::BitOr, 5, 1},
        {"^", EvalToken::BitXor, 6, 1},
        {"&", EvalToken::BitAnd, 7, 1},
        {"==", EvalToken::Compare, 8, 2},
        {"!=", EvalToken::Compare, 8, 2},
        {"<=", EvalToken::Compare, 9, 2},
        {">", EvalToken::Compare, 9, 1},
        {"<<", EvalToken::Shift, 10, 2},
        {"-", EvalToken::AddSub, 11, 1},
        {"*", EvalToken::Mul, 12, 1},
        {"!x", EvalToken::Not, 14, 1},
    };
    for (const auto& c : cases) {
        EvalToken tok;
        const char* p = c.text;
        IntegerEvaluator::nextToken(&p, &tok);
        EXPECT_EQ(tok.kind, c.kind) << c.text;
        if (c.prec) {
            EXPECT_EQ(tok.precedence, c.prec) << c.text;
        }
        EXPECT_EQ(p - c.text, c.consumed) << c.text;
    }
    EvalToken tok;
    const char* s = "0x";  // no hex digits: the 0 alone, never a standstill
    const char* p = s;
    IntegerEvaluator::nextToken(&p, &tok);
    EXPECT_EQ(tok.kind, u32(EvalToken::Number));
    EXPECT_EQ(p, s + 1);
}

// Nesting is bounded: 50,000 parentheses (or unary operators, or names whose
// values nest) once exhausted the stack; beyond the bound the evaluation ends
// with one error and the value 0. Nesting within the bound still works.
TEST_F(ExprTest, NestingIsBounded) {
    const int deep = 50000;
    const int fine = IntegerEvaluator::kMaxNesting - 10;
    auto wrap = [](int n, const std::string& open, const std::string& inner, const std::string& close) {
        std::string t;
        for (int i = 0; i < n; ++i) t += open;
        t += inner;
        for (int i = 0; i < n; ++i) t += close;
        return t;
    };
    struct Case {
        std::string text;
        u64 value;
        bool error;
    } cases[] = {
        {wrap(fine, "(", "7", ")"), 7, false},
        {wrap(deep, "(", "7", ")"), 0, true},
        {wrap(deep, "-", "7", ""), 0, true},
        {wrap(deep, "!", "0", ""), 0, true},
        {"1 + " + wrap(deep, "(", "1", ")") + " + 1", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        MessageCatcher::clear();
        EXPECT_EQ(run(c.text.c_str()), c.value);
        auto msgs = MessageCatcher::texts();
        if (c.error) {
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_NE(msgs[0].find("expression nested more than"), std::string::npos) << msgs[0];
        } else {
            EXPECT_TRUE(msgs.empty());
        }
    }
    // A name whose value names another, and so on, deeper than the bound.
    for (int i = 0; i < 400; ++i) client.values["V" + std::to_string(i)] = "1 + V" + std::to_string(i + 1);
    MessageCatcher::clear();
    EXPECT_EQ(run("V0"), 0u);
    ASSERT_EQ(MessageCatcher::texts().size(), 1u);
    // The evaluator is usable again afterwards.
    MessageCatcher::clear();
    EXPECT_EQ(run("(1 + 2) * 3"), 9u);
    EXPECT_TRUE(MessageCatcher::texts().empty());
}

// A long flat chain is no nesting: 300 (or 100,000) terms in a row evaluate
// without the nesting error and without exhausting the stack, grouping from
// the right as a short chain does. Once 300 terms failed with "nested more
// than 256 deep".
TEST_F(ExprTest, LongFlatChainsAreNoNesting) {
    auto chain = [](int n, const std::string& term, const std::string& op) {
        std::string t = term;
        for (int i = 1; i < n; ++i) t += " " + op + " " + term;
        return t;
    };
    struct Case {
        std::string text;
        u64 value;
    } cases[] = {
        {chain(300, "1", "+"), 300},
        {chain(100000, "1", "+"), 100000},
        // From the right: 1 - (1 - (1 - ...)) is 0 for an even count, 1 for an odd one.
        {chain(300, "1", "-"), 0},
        {chain(301, "1", "-"), 1},
        {chain(100001, "1", "-"), 1},
        {chain(300, "2 * 3", "+"), 1800},
        {chain(300, "(1)", "|"), 1},
        {chain(300, "1", "==") , 1},  // 1 == (1 == (... == 1)) stays 1
        {chain(300, "0", ","), 0},
        {chain(300, "0 ? 5", ":") + " : 9", 9},
        {"1 ? " + chain(300, "7", "+") + " : 0", 2100},
        // Nesting within the chain still counts, and stays within the bound.
        {chain(300, "((1))", "+"), 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30) + "... (" + std::to_string(c.text.size()) + " bytes)");
        MessageCatcher::clear();
        EXPECT_EQ(run(c.text.c_str()), c.value);
        EXPECT_TRUE(MessageCatcher::texts().empty()) << MessageCatcher::texts()[0];
    }
    // Short-circuit quietness carries along a chain: after a true term of
    // "||", the undefined names to its right are not asked for.
    client.asked.clear();
    MessageCatcher::clear();
    EXPECT_EQ(run(("0 || 1 || " + chain(300, "UNDEFINED", "||")).c_str()), 1u);
    EXPECT_TRUE(client.asked.empty());
    EXPECT_TRUE(MessageCatcher::texts().empty());
    // A syntax error at the end of a long chain is still found; the missing
    // operand counts as 0, as in a short chain ("1 + 1 +" is 2).
    MessageCatcher::clear();
    EXPECT_EQ(run((chain(300, "1", "+") + " +").c_str()), 300u);
    ASSERT_EQ(MessageCatcher::texts().size(), 1u);
    EXPECT_NE(MessageCatcher::texts()[0].find("parse error: near"), std::string::npos);
}

}  // namespace
