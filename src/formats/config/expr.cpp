// The integer expression evaluator of the configuration preprocessor.
#include "formats/config/expr.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "formats/config/preproc.h"
#include "util/ut_list.h"

namespace {

// The most arguments a function call takes. args in callFunction has one slot more that is never
// written, so the array handed to the client ends in a null pointer behind the last argument.
constexpr int kMaxArgs = 12;

// Precedences of the binary operators and the unary operands.
constexpr u32 kPrecComma = 1;
// A level accepts an operator only if its precedence is at least the level's minPrec, so higher
// binds tighter. The binary operators set theirs in nextToken: || 3, && 4, | 5, ^ 6, & 7, == and
// != 8, ordering 9, shifts 10, + and - 11, * 12.
constexpr u32 kPrecCond = 2;
// No binary operator reaches 13, so unary + and - take a single operand: -2*3 is (-2)*3.
constexpr u32 kPrecUnary = 13;
// ! parses its operand above even the unary signs, so !x*2 is (!x)*2.
constexpr u32 kPrecNot = 14;

void setOp(EvalToken* t, u32 kind, u32 prec) {
    t->kind = kind;
    t->precedence = prec;
}

// A comparison holds when the sign of left against right (-1, 0 or 1) equals sign1 or sign2. For
// example, <= passes (-1, 0), so 2 <= 2 gives sign 0 and yields 1, while != passes (-1, 1).
void setCmp(EvalToken* t, u32 prec, i8 s1, i8 s2) {
    setOp(t, EvalToken::Compare, prec);
    t->payload.cmp.sign1 = s1;
    t->payload.cmp.sign2 = s2;
}

// The flag picks between two operators sharing one kind: it is set for << and for minus.
void setFlag(EvalToken* t, u32 kind, u32 prec, bool flag) {
    setOp(t, kind, prec);
    t->payload.flag = flag;
}

// True only when the text starts with a digit and pp_size_value reads it to the terminator; a
// value such as "4+1" fails and is parsed as an expression instead.
bool wholeNumber(const char* text) {
    if (!pp_is_digit(*text)) return false;
    const char* end = text;
    pp_size_value(text, &end);
    return end != text && *end == 0;
}

}  // namespace

// Frees text the token owns, so a token reused by nextToken does not leak identifier or string
// copies.
void EvalToken::reset() {
    if (ownsText()) gen_free(payload.text);
    kind = End;
    precedence = 0;
    payload.value = 0;
}

IntegerEvaluator::IntegerEvaluator(ut_simple_integer_evaluator_client_interface* client)
    : m_client(client) {}

// Works on a copy of the position, so the caller's pointer does not move.
void IntegerEvaluator::peekToken(const char* pos, EvalToken* tok) { nextToken(&pos, tok); }

void IntegerEvaluator::nextToken(const char** pos, EvalToken* tok) {
    tok->reset();
    const char* p = pp_skip_blanks(*pos);
    // At the terminator the token stays End from reset and *pos rests on it, so further reads keep
    // returning End.
    char c = *p;
    if (!c) {
        *pos = p;
        return;
    }
    if (pp_is_ident_start(c)) {
        tok->kind = EvalToken::Ident;
        tok->payload.text = pp_ident_dup(p, &p);
        *pos = p;
        return;
    }
    if (c == '"') {
        tok->kind = EvalToken::String;
        tok->payload.text = pp_dequote_dup(p, &p);
        *pos = p;
        return;
    }
    if (pp_is_digit(c)) {
        tok->kind = EvalToken::Number;
        const char* e = p;
        tok->payload.value = pp_size_value(p, &e);
        // "0x" without hex digits reads as the digit 0 alone.
        *pos = e > p ? e : p + 1;
        return;
    }
    const char* q = p + 1;
    switch (c) {
    case '(': setOp(tok, EvalToken::LParen, 0); break;
    case ')': setOp(tok, EvalToken::RParen, 0); break;
    case ',': setOp(tok, EvalToken::Comma, kPrecComma); break;
    case ':': setOp(tok, EvalToken::Colon, kPrecCond); break;
    case '?': setOp(tok, EvalToken::Question, kPrecCond); break;
    case '|':
        if (*q == '|') {
            setOp(tok, EvalToken::OrOr, 3);
            q++;
        } else {
            setOp(tok, EvalToken::BitOr, 5);
        }
        break;
    case '&':
        if (*q == '&') {
            setOp(tok, EvalToken::AndAnd, 4);
            q++;
        } else {
            setOp(tok, EvalToken::BitAnd, 7);
        }
        break;
    case '^': setOp(tok, EvalToken::BitXor, 6); break;
    case '=':
        // A lone '=' is Invalid and *pos is left on it, so the caller's error text starts at the
        // '='.
        if (*q != '=') {
            tok->kind = EvalToken::Invalid;
            *pos = p;
            return;
        }
        setCmp(tok, 8, 0, 0);
        q++;
        break;
    case '!':
        if (*q == '=') {
            setCmp(tok, 8, -1, 1);
            q++;
        } else {
            setOp(tok, EvalToken::Not, kPrecNot);
        }
        break;
    case '<':
        if (*q == '<') {
            setFlag(tok, EvalToken::Shift, 10, true);
            q++;
        } else if (*q == '=') {
            setCmp(tok, 9, -1, 0);
            q++;
        } else {
            setCmp(tok, 9, -1, -1);
        }
        break;
    case '>':
        if (*q == '>') {
            setFlag(tok, EvalToken::Shift, 10, false);
            q++;
        } else if (*q == '=') {
            setCmp(tok, 9, 1, 0);
            q++;
        } else {
            setCmp(tok, 9, 1, 1);
        }
        break;
    case '+': setFlag(tok, EvalToken::AddSub, 11, false); break;
    case '-': setFlag(tok, EvalToken::AddSub, 11, true); break;
    case '*': setOp(tok, EvalToken::Mul, 12); break;
    // Any other character is Invalid and is not consumed.
    default:
        tok->kind = EvalToken::Invalid;
        *pos = p;
        return;
    }
    *pos = q;
}

// An empty text reaches operand with an End token and yields 0, with a parse error unless quiet.
// The recursion list is fresh for each call.
u64 IntegerEvaluator::evaluate(const char* text, bool quiet) {
    if (!text) text = "";
    UTStringList recursion;
    const char* pos = text;
    return parse(&pos, 0, &recursion, quiet);
}

void IntegerEvaluator::nearError(const char* at) {
    // After the nesting limit the unwinding levels have nothing to add.
    if (m_too_deep) return;
    gen_error("parse error: near: \"%s\"", at);
}

// Each argument must be one identifier, string or number token, passed as text and never
// evaluated; for example, f(x, "a b", 7) passes x, a b and 7. On failure the texts are freed, *ok
// is false and the result is 0.
u64 IntegerEvaluator::callFunction(const char** pos, const char* name, bool quiet, bool* ok) {
    // *pos is behind the opening parenthesis.
    char* args[kMaxArgs + 1] = {};
    int argc = 0;
    EvalToken tok;
    u64 result = 0;
    const char* last = *pos;  // start of the last token consumed
    bool good = true;

    // An empty list "()" is consumed at once, and the client is called with argc 0.
    peekToken(*pos, &tok);
    if (tok.kind == EvalToken::RParen) {
        nextToken(pos, &tok);
    } else {
        for (;;) {
            // last marks the start of each token read, so the error points at the one that broke
            // the list.
            last = pp_skip_blanks(*pos);
            nextToken(pos, &tok);
            if (tok.kind != EvalToken::Ident && tok.kind != EvalToken::String &&
                tok.kind != EvalToken::Number) {
                good = false;
                break;
            }
            if (argc == kMaxArgs) {
                if (!quiet) gen_error("parse error: too many arguments");
                good = false;
                break;
            }
            // Numbers reach the client as signed decimal text of the token's value.
            if (tok.kind == EvalToken::Number) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(tok.payload.value));
                args[argc++] = gen_strdup_printf("%s", buf);
            } else {
                // Take the text over from the token.
                args[argc++] = tok.payload.text;
                tok.payload.text = nullptr;
                tok.kind = EvalToken::End;
            }
            last = pp_skip_blanks(*pos);
            nextToken(pos, &tok);
            if (tok.kind == EvalToken::RParen) break;
            if (tok.kind != EvalToken::Comma) {
                good = false;
                break;
            }
        }
    }
    if (good) {
        // Without a client, every well-formed call yields 0.
        result = m_client ? m_client->callFunction(name, argc, args, quiet) : 0;
    } else if (!quiet) {
        nearError(last);
    }
    // The argument texts are freed once the client returns, whatever the outcome.
    for (int i = 0; i < argc; i++) gen_free(args[i]);
    *ok = good;
    return good ? result : 0;
}

u64 IntegerEvaluator::identifier(const char* name, const char* start, UTStringList* recursion,
                                  bool quiet) {
    // Quiet operands are parsed only to move past them, so no lookup happens and the name reads 0.
    // An unset or empty value also reads 0.
    if (quiet || !m_client) return 0;
    const char* text = m_client->identifierValue(name, false);
    if (!text || !*text) return 0;
    if (wholeNumber(text)) return pp_size_value(text);
    // Any other value is an expression of its own.
    if (recursion->find(text)) {
        gen_error("parse error: infinite recursion");
        nearError(start);
        return 0;
    }
    // Evaluate the list's own copy: the client's text may change meanwhile.
    UTStringListNode* node = recursion->prepend(text);
    const char* inner = node->text.c_str();
    u64 v = parse(&inner, 0, recursion, quiet);
    // Erasing on return limits the check to one chain, so "A+A" expands A twice without an error.
    recursion->erase(node);
    return v;
}

u64 IntegerEvaluator::operand(const char** pos, UTStringList* recursion, bool quiet, bool* ok) {
    const char* start = pp_skip_blanks(*pos);
    EvalToken tok;
    nextToken(pos, &tok);
    *ok = true;
    switch (tok.kind) {
    // Inside parentheses parsing restarts at precedence 0, so even a comma may appear. Without a
    // closing ')', control falls to the error below.
    case EvalToken::LParen: {
        u64 v = parse(pos, 0, recursion, quiet);
        EvalToken close;
        peekToken(*pos, &close);
        if (close.kind == EvalToken::RParen) {
            nextToken(pos, &close);
            return v;
        }
        break;
    }
    case EvalToken::Number: return tok.payload.value;
    case EvalToken::Ident: {
        EvalToken next;
        peekToken(*pos, &next);
        if (next.kind == EvalToken::LParen) {
            nextToken(pos, &next);
            bool good = true;
            u64 v = callFunction(pos, tok.payload.text, quiet, &good);
            // callFunction has already reported its error, so only *ok is passed on.
            if (!good) {
                *ok = false;
                return 0;
            }
            return v;
        }
        return identifier(tok.payload.text, start, recursion, quiet);
    }
    case EvalToken::AddSub: {
        bool minus = tok.payload.flag;
        u64 v = parse(pos, kPrecUnary, recursion, quiet);
        // Minus wraps modulo 2^64: -1 gives all 64 bits set.
        return minus ? u64(0) - v : v;
    }
    case EvalToken::Not: return parse(pos, kPrecNot, recursion, quiet) == 0 ? 1 : 0;
    default: break;
    }
    // Strings, operators other than + - ! and the end of text cannot begin an operand.
    if (!quiet) nearError(start);
    *ok = false;
    return 0;
}

u64 IntegerEvaluator::parse(const char** pos, u32 minPrec, UTStringList* recursion, bool quiet) {
    // A top-level call clears the flag an earlier expression may have left after hitting the
    // limit.
    if (m_depth == 0) m_too_deep = false;
    if (m_too_deep) return 0;
    // Depth grows with parentheses, unary operators and identifier expansions, since each calls
    // parse again through operand.
    if (m_depth >= kMaxNesting) {
        m_too_deep = true;
        // Reported even when quiet: the value of the whole expression is lost.
        gen_error("parse error: expression nested more than %d deep", kMaxNesting);
        return 0;
    }
    ++m_depth;
    u64 value = parseLevel(pos, minPrec, recursion, quiet);
    --m_depth;
    // Once the limit is hit, every enclosing call returns 0 as well.
    return m_too_deep ? 0 : value;
}

// Example 2 * 3 + 4: level 0 reads 2 and sees * (12), so it pushes a level with minPrec 12. That
// level reads 3, but + (11) is below 12, so it returns 3. Level 0 makes 6, then takes + and pushes
// a level for 4, giving 10.
u64 IntegerEvaluator::parseLevel(const char** pos, u32 minPrec, UTStringList* recursion, bool quiet) {
    // Equal precedences group from the right, so in a flat chain such as
    // 1 + 1 + 1 ... every operator waits for the whole rest of the chain as
    // its right operand. The waiting levels are kept here rather than on the
    // call stack: a chain is no nesting, so its length meets neither the
    // nesting bound nor the end of the stack.
    struct Level {
        u32 minPrec;
        // quiet of the operands this level reads; errors and identifier lookups are muted when
        // set.
        bool quiet;
        const char* last = nullptr;  // start of the last token this level consumed
        u64 value = 0;
        u32 op = EvalToken::End;     // the operator waiting for its right operand
        // Keeps the comparison signs or the shift/minus flag of op until the right operand
        // arrives.
        decltype(EvalToken::payload) payload{};
        bool inElse = false;         // '?': the value behind ':' is awaited
        u64 thenValue = 0;
        Level(u32 prec, bool q) : minPrec(prec), quiet(q) {}
    };
    std::vector<Level> levels;
    levels.emplace_back(minPrec, quiet);
    bool needOperand = true;
    u64 result = 0;
    for (;;) {
        {
            Level& l = levels.back();
            if (needOperand) {
                needOperand = false;
                l.last = pp_skip_blanks(*pos);
                bool ok = true;
                l.value = operand(pos, recursion, l.quiet, &ok);
                // Hitting the nesting limit abandons every waiting level at once.
                if (m_too_deep) return 0;
                // A failed operand ends this level with 0, which becomes the right operand of the
                // level below.
                if (!ok) {
                    result = 0;
                    goto finished;
                }
            }
            EvalToken op;
            peekToken(*pos, &op);
            switch (op.kind) {
            // These end the level with its value and stay unread: ')' for the enclosing
            // parenthesis, ':' for the waiting '?' level.
            case EvalToken::End:
            case EvalToken::RParen:
            case EvalToken::Colon:
                result = l.value;
                goto finished;
            // A token that can only begin an operand cannot follow one.
            case EvalToken::Invalid:
            case EvalToken::LParen:
            case EvalToken::Ident:
            case EvalToken::String:
            case EvalToken::Number:
            case EvalToken::Not:
                if (!l.quiet) nearError(l.last);
                result = 0;
                goto finished;
            default: break;
            }
            // A weaker operator closes this level; a level below with a lower minPrec picks it up.
            if (op.precedence < l.minPrec) {
                result = l.value;
                goto finished;
            }
            // The right side of || or && and the then-branch of ?: are still parsed when their
            // value cannot count, but quietly, so identifiers read 0 and errors stay silent.
            bool rightQuiet = l.quiet;
            if (!rightQuiet) {
                if (op.kind == EvalToken::Question) rightQuiet = l.value == 0;
                else if (op.kind == EvalToken::OrOr) rightQuiet = l.value != 0;
                else if (op.kind == EvalToken::AndAnd) rightQuiet = l.value == 0;
            }
            l.last = pp_skip_blanks(*pos);
            nextToken(pos, &op);
            l.op = op.kind;
            l.payload = op.payload;
            l.inElse = false;
            const u32 prec = op.precedence;
            // emplace_back may reallocate the vector, and the reference l would then dangle.
            levels.emplace_back(prec, rightQuiet);  // l is not used after this
            needOperand = true;
            continue;
        }
    finished:
        // The innermost level has its result: it is the right operand of the
        // level below.
        levels.pop_back();
        if (levels.empty()) return result;
        Level& l = levels.back();
        // The then-branch has ended at ':', so the '?' level needs that colon and an else-branch
        // at kPrecCond. Thus a ? b : c ? d : e groups as a ? b : (c ? d : e).
        if (l.op == EvalToken::Question && !l.inElse) {
            EvalToken colon;
            peekToken(*pos, &colon);
            if (colon.kind != EvalToken::Colon) {
                if (!l.quiet) nearError(l.last);
                result = 0;
                // Finishing again with 0 pops the '?' level too, handing 0 to the level below.
                goto finished;
            }
            l.last = pp_skip_blanks(*pos);
            nextToken(pos, &colon);
            l.thenValue = result;
            l.inElse = true;
            // A true condition makes the else-branch the unused one, so it is parsed quietly.
            const bool elseQuiet = l.quiet || l.value != 0;
            levels.emplace_back(kPrecCond, elseQuiet);
            needOperand = true;
            continue;
        }
        const u64 right = result;
        u64& value = l.value;
        switch (l.op) {
        case EvalToken::Comma: value = right; break;
        // The '?' level combines only here, after the else value has arrived.
        case EvalToken::Question: value = value != 0 ? l.thenValue : right; break;
        case EvalToken::OrOr: value = (value != 0 || right != 0) ? 1 : 0; break;
        case EvalToken::AndAnd: value = (value != 0 && right != 0) ? 1 : 0; break;
        case EvalToken::BitOr: value |= right; break;
        case EvalToken::BitXor: value ^= right; break;
        case EvalToken::BitAnd: value &= right; break;
        case EvalToken::Compare: {
            // Values compare as unsigned 64-bit numbers.
            int sign = value == right ? 0 : (value < right ? -1 : 1);
            value = (sign == l.payload.cmp.sign1 || sign == l.payload.cmp.sign2) ? 1 : 0;
            break;
        }
        case EvalToken::Shift:
            // Masking the count keeps the shift defined for large counts: 1 << 65 yields 2.
            value = l.payload.flag ? value << (right & 63) : value >> (right & 63);
            break;
        // Sums and differences wrap modulo 2^64, as does the product below.
        case EvalToken::AddSub: value = l.payload.flag ? value - right : value + right; break;
        case EvalToken::Mul: value *= right; break;
        default: break;
        }
        // Clearing op lets the next pass, with needOperand false, peek the operator after the
        // combined value.
        l.op = EvalToken::End;
    }
}
