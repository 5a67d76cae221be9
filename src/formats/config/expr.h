// IntegerEvaluator: the 64-bit integer expressions of the configuration
// preprocessor's if, elif and eval directives.
//
// The evaluator knows no names: identifiers and function calls are answered
// by a client (the preprocessor).  All arithmetic is unsigned 64-bit, modulo
// 2^64.  Operators, loosest first: ','; '?:'; '||'; '&&'; '|'; '^'; '&';
// '==' '!='; '<' '<=' '>' '>='; '<<' '>>'; '+' '-'; '*'; unary '+' '-' '!'.
// Equal precedences group from the right (10 - 3 - 2 is 9).  There is no
// division, remainder or complement.  Syntax errors are reported with
// gen_error and count as 0; evaluation never stops the caller.
#pragma once

#include "base/gen_types.h"

class UTStringList;

// What the evaluator asks its owner.  identifierValue gives the text of a
// named value (null when there is none; with quiet clear the client reports
// an undefined name); callFunction computes a built-in function of argc
// argument texts.
class ut_simple_integer_evaluator_client_interface {
public:
    virtual const char* identifierValue(const char* name, bool quiet) = 0;
    virtual u64 callFunction(const char* name, int argc, const char* const* argv, bool quiet) = 0;

protected:
    ~ut_simple_integer_evaluator_client_interface() = default;
};

// One lexical token of an expression.
struct EvalToken {
    enum Kind : u32 {
        End = 0,
        Invalid = 1,
        Ident = 2,
        String = 3,
        Number = 4,
        LParen = 5,
        RParen = 6,
        Comma = 7,
        Colon = 8,
        Question = 9,
        OrOr = 10,
        AndAnd = 11,
        BitOr = 12,
        BitXor = 13,
        BitAnd = 14,
        Compare = 15,
        Shift = 16,
        AddSub = 17,
        Mul = 18,
        Not = 19,
    };

    u32 kind = End;
    u32 precedence = 0;
    // Identifier or string: the allocated text (owned).  Number: the value.
    // Compare: the two accepted signs of (left <=> right).  Shift: left
    // shift.  AddSub: minus.
    union {
        char* text;
        u64 value;
        struct {
            i8 sign1;
            i8 sign2;
        } cmp;
        bool flag;
    } payload{};

    EvalToken() = default;
    EvalToken(const EvalToken&) = delete;
    EvalToken& operator=(const EvalToken&) = delete;
    ~EvalToken() { reset(); }
    void reset();  // frees an owned text; kind 0
    bool ownsText() const { return kind == Ident || kind == String; }
};

class IntegerEvaluator {
public:
    explicit IntegerEvaluator(ut_simple_integer_evaluator_client_interface* client);
    ~IntegerEvaluator() = default;

    // The value of an expression; quiet evaluates without name lookups and
    // without messages.  Text after a complete expression is ignored when the
    // next token is ')' or ':'.
    u64 evaluate(const char* text, bool quiet);

    // One level of the precedence climb: an operand and every following
    // operator of at least minPrec.  *pos moves behind what was read.
    u64 parse(const char** pos, u32 minPrec, UTStringList* recursion, bool quiet);

    // The lexer: reads one token at *pos (nextToken moves *pos behind it,
    // peekToken leaves it).  Blanks and tabs before the token are skipped.
    static void nextToken(const char** pos, EvalToken* tok);
    static void peekToken(const char* pos, EvalToken* tok);

    // Parentheses, unary operators and expression-valued names nested
    // deeper than this end the evaluation with an error (and the value 0)
    // instead of exhausting the stack.
    static constexpr int kMaxNesting = 256;

private:
    u64 parseLevel(const char** pos, u32 minPrec, UTStringList* recursion, bool quiet);
    u64 operand(const char** pos, UTStringList* recursion, bool quiet, bool* ok);
    u64 callFunction(const char** pos, const char* name, bool quiet, bool* ok);
    u64 identifier(const char* name, const char* start, UTStringList* recursion, bool quiet);
    void nearError(const char* at);

    ut_simple_integer_evaluator_client_interface* m_client;
    int m_depth = 0;           // levels of parse() active
    bool m_too_deep = false;   // the nesting limit was hit: unwinding
};
