// JSON writers: string literals, the compact form and the indented form.
#include <cstring>

#include "formats/json/js_value.h"
#include "util/ut_strbuf.h"

namespace {

// Collects output in a small local block and hands it to the builder in
// large pieces, so that each character does not cost a builder call.
class Sink {
public:
    explicit Sink(UTStrBuf* out) : m_out(out) {}
    ~Sink() { flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(char c) {
        if (m_used == sizeof m_block) flush();
        m_block[m_used++] = c;
    }
    void put(const char* text, size_t n) {
        if (n > sizeof m_block - m_used) {
            flush();
            if (n >= sizeof m_block) {
                m_out->appendN(text, int(n));
                return;
            }
        }
        std::memcpy(m_block + m_used, text, n);
        m_used += n;
    }
    void spaces(size_t n) {
        while (n > 0) {
            static const char blanks[] = "                                ";
            size_t k = n < sizeof blanks - 1 ? n : sizeof blanks - 1;
            put(blanks, k);
            n -= k;
        }
    }
    void flush() {
        if (m_used > 0) m_out->appendN(m_block, int(m_used));
        m_used = 0;
    }

private:
    UTStrBuf* m_out;
    size_t m_used = 0;
    char m_block[1024];
};

// Escape texts by byte; an empty entry means the byte is written as it is.
struct EscapeTable {
    char text[256][7];
    constexpr EscapeTable() : text() {
        const char* hex = "0123456789abcdef";
        for (int b = 0; b < 256; b++) {
            if (b < 0x20 || b >= 0x7F) {
                const char esc[7] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15], 0};
                for (int i = 0; i < 7; i++) text[b][i] = esc[i];
            }
        }
        set('\b', 'b');
        set('\t', 't');
        set('\n', 'n');
        set('\f', 'f');
        set('\r', 'r');
        set('"', '"');
        set('\\', '\\');
    }
    constexpr void set(unsigned char b, char letter) {
        for (int i = 0; i < 7; i++) text[b][i] = 0;
        text[b][0] = '\\';
        text[b][1] = letter;
    }
};

constexpr EscapeTable kEscapes;

void write_quoted(Sink& out, const char* text) {
    if (text == nullptr) text = "(null)";
    out.put('"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* run = p;
    for (; *p != 0; p++) {
        const char* esc = kEscapes.text[*p];
        if (esc[0] == 0) continue;
        out.put(reinterpret_cast<const char*>(run), size_t(p - run));
        out.put(esc, esc[1] == 'u' ? 6 : 2);
        run = p + 1;
    }
    out.put(reinterpret_cast<const char*>(run), size_t(p - run));
    out.put('"');
}

void write_int(Sink& out, i64 n, bool is_unsigned) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    const bool negative = n < 0 && !is_unsigned;
    u64 magnitude = negative ? 0 - static_cast<u64>(n) : static_cast<u64>(n);
    do {
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    out.put(p, size_t(end - p));
}

void write_value(Sink& out, const JsValue* v, i32 indent, i32 depth, bool tight) {
    if (v == nullptr) {
        out.put("null", 4);
        return;
    }
    switch (v->type) {
    case JS_BOOL:
        if (v->value.boolean != 0) {
            out.put("true", 4);
        } else {
            out.put("false", 5);
        }
        return;
    case JS_INT:
        write_int(out, v->value.integer, v->count != 0);
        return;
    case JS_STRING:
        write_quoted(out, v->value.string);
        return;
    case JS_OBJECT:
    case JS_ARRAY:
        break;
    default:
        out.put("null", 4);
        return;
    }
    const bool object = v->type == JS_OBJECT;
    const size_t inner = indent > 0 ? size_t(depth + 1) * size_t(indent) : 0;
    out.put(object ? '{' : '[');
    if (!tight) out.put(' ');
    if (indent > 0) out.put('\n');
    for (u32 i = 0; i < v->count; i++) {
        if (i > 0) {
            out.put(',');
            if (!tight) out.put(' ');
            if (indent > 0) out.put('\n');
        }
        out.spaces(inner);
        const JsValue* item;
        if (object) {
            const JsMember* m = v->value.members[i];
            write_quoted(out, m->name);
            out.put(" : ", 3);
            item = m->value;
        } else {
            item = v->value.elements[i];
        }
        write_value(out, item, indent, depth + 1, tight);
    }
    if (indent > 0) {
        out.put('\n');
        out.spaces(size_t(depth) * size_t(indent));
    } else {
        out.put(' ');
    }
    out.put(object ? '}' : ']');
}

}  // namespace

void JsValue_WriteQuoted(UTStrBuf* out, const char* text) {
    Sink sink(out);
    write_quoted(sink, text);
}

void JsValue_Write(UTStrBuf* out, const JsValue* v) {
    Sink sink(out);
    write_value(sink, v, 0, 0, false);
}

void JsValue_WritePretty(UTStrBuf* out, const JsValue* v, i32 indent, i32 depth, bool tight) {
    Sink sink(out);
    write_value(sink, v, indent, depth < 0 ? 0 : depth, tight);
}
