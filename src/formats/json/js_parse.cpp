// JSON parser: recursive descent over a NUL-terminated text.
//
// Errors are collected as lines "Error: <message>"; an error ends the
// construct being parsed and each enclosing one in turn, except that a failed
// member value of an object adds a line naming the member and parsing goes on
// behind it. Quoted pieces of the input in error texts are cut to
// JS_ERROR_CONTEXT bytes, and nesting is limited to JS_MAX_DEPTH levels.
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/gen_mem.h"
#include "formats/json/js_internal.h"
#include "formats/json/js_value.h"
#include "util/ut_string.h"

namespace {

// Objects with more members than this get a name index while parsing, so
// that a long object with distinct names is not parsed in quadratic time.
constexpr u32 kIndexFrom = 16;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The UTF-8 encoding of U+FEFF, which some editors put before a text.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number formed by four hexadecimal digits at p, or -1.
inline long hex4(const char* p) {
    long v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_value(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

char* put_utf8(char* out, unsigned long cp) {
    if (cp < 0x800) {
        *out++ = char(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        *out++ = char(0xE0 | (cp >> 12));
        *out++ = char(0x80 | ((cp >> 6) & 0x3F));
    } else {
        *out++ = char(0xF0 | (cp >> 18));
        *out++ = char(0x80 | ((cp >> 12) & 0x3F));
        *out++ = char(0x80 | ((cp >> 6) & 0x3F));
    }
    *out++ = char(0x80 | (cp & 0x3F));
    return out;
}

class Parser {
public:
    explicit Parser(const char* text) : m_cur(text), m_end(text + std::strlen(text)) {}

    JsValue* parseValue();
    const std::string& errors() const { return m_errors; }

private:
    // The character at the cursor after whitespace, or 0 at the end.
    char peek() {
        while (is_space(*m_cur)) m_cur++;
        return *m_cur;
    }
    bool atEnd() const { return m_cur >= m_end; }

    // Takes the expected character or records "expected '<c>' <where>, got '<rest>'".
    bool consume(char expected, const char* where);

    // A string literal's text as it stands between its quotes.
    struct StringLiteral {
        const char* begin;
        size_t length;
        bool escaped;
    };

    JsValue* parseInteger();
    JsValue* parseWord();
    bool scanString(StringLiteral* literal);
    bool decodeString(const StringLiteral& literal, char* out);
    JsValue* parseArray();
    JsValue* parseObject();
    bool enter();

    void error(std::string_view message);
    // message pieces around the offending character and the rest of the text.
    void errorAt(const char* before, const char* after);
    void appendContext(std::string& line, const char* text, size_t n);
    void appendRest(std::string& line) { appendContext(line, m_cur, size_t(m_end - m_cur)); }

    std::string m_errors;
    const char* m_cur;
    const char* m_end;
    u32 m_depth = 0;
};

void Parser::error(std::string_view message) {
    if (!m_errors.empty()) m_errors += '\n';
    m_errors += "Error: ";
    m_errors += message;
}

void Parser::appendContext(std::string& line, const char* text, size_t n) {
    if (n > JS_ERROR_CONTEXT) {
        line.append(text, JS_ERROR_CONTEXT);
        line += "...";
    } else {
        line.append(text, n);
    }
}

void Parser::errorAt(const char* before, const char* after) {
    std::string line = before;
    line += *m_cur;
    line += after;
    appendRest(line);
    line += '\'';
    error(line);
}

bool Parser::consume(char expected, const char* where) {
    if (peek() == expected && !atEnd()) {
        m_cur++;
        return true;
    }
    std::string line = "expected '";
    line += expected;
    line += "' ";
    line += where;
    line += ", got '";
    appendRest(line);
    line += '\'';
    error(line);
    return false;
}

JsValue* Parser::parseValue() {
    char c = peek();
    if (atEnd()) {
        error("unexpected end of input, expected a value");
        return nullptr;
    }
    if (is_digit(c) || c == '-') return parseInteger();
    switch (c) {
    case 't':
    case 'f':
    case 'n':
        return parseWord();
    case '"': {
        StringLiteral literal;
        if (!scanString(&literal)) return nullptr;
        JsValue* v = js_new_string_room(literal.length);
        if (decodeString(literal, v->value.string)) return v;
        JsValue_Free(v);
        return nullptr;
    }
    case '[':
        return parseArray();
    case '{':
        return parseObject();
    default:
        // A UTF-8 byte-order mark is named as such, not quoted as three
        // bytes that no terminal shows.
        if (std::strncmp(m_cur, kByteOrderMark, 3) == 0) {
            error("the UTF-8 byte-order mark (bytes EF BB BF) is not accepted, expected a value");
            return nullptr;
        }
        errorAt("unexpected character '", "', expected a value, got: '");
        return nullptr;
    }
}

JsValue* Parser::parseInteger() {
    const char* start = m_cur;
    bool negative = *m_cur == '-';
    if (negative) {
        m_cur++;
        if (!is_digit(*m_cur)) {
            std::string line = "expected a digit after '-', got '";
            appendRest(line);
            line += '\'';
            error(line);
            return nullptr;
        }
    }
    u64 magnitude = 0;
    bool overflow = false;
    for (; is_digit(*m_cur); m_cur++) {
        unsigned digit = unsigned(*m_cur - '0');
        if (magnitude > 0x1999999999999999u || (magnitude == 0x1999999999999999u && digit > 5)) {
            overflow = true;  // the remaining digits are still consumed
        } else if (!overflow) {
            magnitude = magnitude * 10 + digit;
        }
    }
    // The only number is an integer: a fraction or an exponent is refused
    // as what it is, the whole number consumed, instead of being cut at the
    // point (a silently different value) or failing on the point as a stray
    // character.
    if (*m_cur == '.' || *m_cur == 'e' || *m_cur == 'E') {
        const char* number = start;
        if (*m_cur == '.')
            for (m_cur++; is_digit(*m_cur); m_cur++) {
            }
        if (*m_cur == 'e' || *m_cur == 'E') {
            m_cur++;
            if (*m_cur == '+' || *m_cur == '-') m_cur++;
            for (; is_digit(*m_cur); m_cur++) {
            }
        }
        std::string line = "numbers with a fraction or exponent are not accepted, got '";
        appendContext(line, number, size_t(m_cur - number));
        line += '\'';
        error(line);
        return nullptr;
    }
    if (overflow) {
        error("integer value out of range");
        return nullptr;
    }
    if (negative) {
        if (magnitude > 0x8000000000000000u) {
            error("negative integer value out of range");
            return nullptr;
        }
        magnitude = 0 - magnitude;
    } else if (magnitude > 0x7FFFFFFFFFFFFFFFu) {
        // Above the largest i64: an unsigned quantity such as a 64-bit address.
        return JsValue_NewUint64(magnitude);
    }
    if (JsValue* shared = js_shared_int(static_cast<i64>(magnitude))) return shared;
    return JsValue_NewInt64(static_cast<i64>(magnitude));
}

// true, false and null, matched as a prefix.
JsValue* Parser::parseWord() {
    if (*m_cur == 'n') {
        if (std::strncmp(m_cur, "null", 4) == 0) {
            m_cur += 4;
            return js_shared_null();
        }
        std::string line = "unable to parse null, got '";
        appendRest(line);
        line += '\'';
        error(line);
        return nullptr;
    }
    if (std::strncmp(m_cur, "true", 4) == 0) {
        m_cur += 4;
        return js_shared_bool(true);
    }
    if (std::strncmp(m_cur, "false", 5) == 0) {
        m_cur += 5;
        return js_shared_bool(false);
    }
    std::string line = "unable to parse Boolean, got '";
    appendRest(line);
    line += '\'';
    error(line);
    return nullptr;
}

// A string literal at the cursor, taken up to its closing quote: false with
// the error recorded when it is not closed.
bool Parser::scanString(StringLiteral* literal) {
    if (!consume('"', "at beginning of string")) return false;
    const char* begin = m_cur;
    const char* p = begin;
    bool escaped = false;
    for (;;) {
        char c = *p;
        if (c == '"') break;
        if (c == '\\') {
            escaped = true;
            if (p[1] == 0) p++;  // at the end: unterminated
            else p += 2;
            continue;
        }
        if (c == 0) {
            m_cur = p;
            error("unterminated string constant");
            return false;
        }
        p++;
    }
    m_cur = p + 1;
    *literal = StringLiteral{begin, size_t(p - begin), escaped};
    return true;
}

// Writes the text of a scanned literal to out, which has room for its
// length (decoding never makes a text longer than its literal) and is
// terminated by the caller; false with the error recorded when the literal
// holds an escape that is refused.
//
// Escapes: \n \t \r \b \f give the control characters; \u with four
// hexadecimal digits gives the byte itself for code points up to 0xFF (the
// writer's escape of any byte), the UTF-8 form for higher code points (a
// surrogate pair as one code point, a lone surrogate as U+FFFD); \u without
// four digits gives the letter u; any other escaped byte gives itself.
// A NUL code point (\u0000) is refused: a text ends at its first NUL, so the
// string would be read as a shorter one, or, with the NUL dropped, as
// another ("0x1\u00000" as "0x10").
bool Parser::decodeString(const StringLiteral& literal, char* out) {
    const char* begin = literal.begin;
    const char* p = begin + literal.length;
    if (!literal.escaped) {
        std::memcpy(out, begin, literal.length);
        return true;
    }
    for (const char* s = begin; s < p;) {
        char c = *s++;
        if (c != '\\') {
            *out++ = c;
            continue;
        }
        char e = *s++;
        switch (e) {
        case 'n': *out++ = '\n'; break;
        case 't': *out++ = '\t'; break;
        case 'r': *out++ = '\r'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'u': {
            long cp = hex4(s);
            if (cp < 0) {
                *out++ = 'u';
                break;
            }
            if (cp == 0) {
                std::string line = "\\u0000 (a NUL character) is not accepted in a string, got '\"";
                appendContext(line, begin, size_t(p - begin));
                line += "\"'";
                error(line);
                return false;
            }
            s += 4;
            if (cp <= 0xFF) {
                *out++ = char(cp);
                break;
            }
            unsigned long code = static_cast<unsigned long>(cp);
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                long low = cp <= 0xDBFF && s[0] == '\\' && s[1] == 'u' ? hex4(s + 2) : -1;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    code = 0x10000 + ((static_cast<unsigned long>(cp) - 0xD800) << 10) +
                           (static_cast<unsigned long>(low) - 0xDC00);
                    s += 6;
                } else {
                    code = 0xFFFD;
                }
            }
            out = put_utf8(out, code);
            break;
        }
        default:
            *out++ = e;
            break;
        }
    }
    return true;
}

bool Parser::enter() {
    if (m_depth >= JS_MAX_DEPTH) {
        error("arrays and objects nested deeper than 512 levels");
        return false;
    }
    m_depth++;
    return true;
}

JsValue* Parser::parseArray() {
    if (!enter()) return nullptr;
    if (!consume('[', "at beginning of array")) {
        m_depth--;
        return nullptr;
    }
    enum { kStart, kAfterValue, kAfterComma } state = kStart;
    JsValue* arr = JsValue_NewArray();
    for (;;) {
        char c = peek();
        if (atEnd()) {
            error("unexpected end of input while parsing array");
            break;
        }
        if (state == kAfterValue) {
            if (c == ',') {
                m_cur++;
                state = kAfterComma;
                continue;
            }
            if (c == ']') {
                m_cur++;
                m_depth--;
                js_fit_slots(arr);
                return arr;
            }
            errorAt("unexpected '", "' after value in array contents, got '");
            break;
        }
        if (state == kStart && c == ']') {
            m_cur++;
            m_depth--;
            return arr;
        }
        if (state == kStart && c == ',') {
            errorAt("unexpected '", "' at beginning of array contents, got '");
            break;
        }
        if (state == kAfterComma && (c == ',' || c == ']')) {
            errorAt("unexpected '", "' after comma in array contents, got '");
            break;
        }
        JsValue* v = parseValue();
        if (v == nullptr) break;
        JsValue_ArrAdd(arr, v);
        state = kAfterValue;
    }
    m_depth--;
    JsValue_Free(arr);
    return nullptr;
}

JsValue* Parser::parseObject() {
    if (!enter()) return nullptr;
    if (!consume('{', "at beginning of object")) {
        m_depth--;
        return nullptr;
    }
    enum { kStart, kAfterName, kAfterColon, kAfterValue, kAfterComma } state = kStart;
    JsValue* obj = JsValue_NewObject();
    // The member whose name was read, until its value is.
    JsMember* member = nullptr;
    // Index of member names, made once the object grows long.
    std::unordered_map<std::string_view, u32>* index = nullptr;
    bool complete = false;
    for (;;) {
        char c = peek();
        if (atEnd()) {
            error("unexpected end of input while parsing object");
            break;
        }
        if (state == kAfterName) {
            if (!consume(':', "after name in object contents")) break;
            state = kAfterColon;
            continue;
        }
        if (state == kAfterValue) {
            if (c == ',') {
                m_cur++;
                state = kAfterComma;
                continue;
            }
            if (c == '}') {
                m_cur++;
                complete = true;
                break;
            }
            errorAt("unexpected '", "' after value in object contents, got '");
            break;
        }
        if (state == kAfterColon) {
            if (c == ',' || c == '}') {
                errorAt("unexpected '", "' after colon in object contents, got '");
                break;
            }
            JsValue* v = parseValue();
            const char* name = member->name;
            if (v == nullptr) {
                std::string line = "failed to set '";
                appendContext(line, name, std::strlen(name));
                line += "' property in object";
                error(line);
            } else {
                // A repeated name replaces the earlier value in its place.
                JsMember* existing = nullptr;
                if (index != nullptr) {
                    auto it = index->find(std::string_view(name));
                    if (it != index->end()) existing = obj->value.members[it->second];
                } else {
                    for (u32 i = 0; i < obj->count; i++) {
                        if (std::strcmp(obj->value.members[i]->name, name) == 0) {
                            existing = obj->value.members[i];
                            break;
                        }
                    }
                }
                if (existing != nullptr) {
                    JsValue_Free(existing->value);
                    existing->value = v;
                } else {
                    member->value = v;
                    js_append_member(obj, member);
                    member = nullptr;
                    if (index != nullptr) {
                        index->emplace(std::string_view(name), obj->count - 1);
                    } else if (obj->count > kIndexFrom) {
                        index = new std::unordered_map<std::string_view, u32>();
                        for (u32 i = 0; i < obj->count; i++) {
                            index->emplace(std::string_view(obj->value.members[i]->name), i);
                        }
                    }
                }
            }
            js_free_member(member);
            member = nullptr;
            state = kAfterValue;
            continue;
        }
        // kStart or kAfterComma
        if (c == '"') {
            StringLiteral literal;
            if (!scanString(&literal)) break;
            member = js_new_member_room(literal.length);
            if (!decodeString(literal, member->name)) break;
            state = kAfterName;
            continue;
        }
        if (state == kStart && c == '}') {
            m_cur++;
            complete = true;
            break;
        }
        if (state == kStart) {
            errorAt("unexpected '", "' at beginning of object contents, got '");
        } else {
            errorAt("unexpected '", "' after comma in object contents, got '");
        }
        break;
    }
    delete index;
    js_free_member(member);
    m_depth--;
    if (complete) {
        js_fit_slots(obj);
        return obj;
    }
    JsValue_Free(obj);
    return nullptr;
}

}  // namespace

JsValue* JsParse(const char* text, UTString* error) {
    Parser parser(text != nullptr ? text : "");
    JsValue* v = parser.parseValue();
    if (!parser.errors().empty()) {
        JsValue_Free(v);
        if (error != nullptr) error->assign(parser.errors().c_str());
        return nullptr;
    }
    if (error != nullptr) error->clear();
    return v;
}
