// JSON writers: string literals, the compact form and the indented form, of a
// value tree and of a value made piece by piece (js_out.h).
#include <cstring>

#include "formats/json/js_out.h"
#include "formats/json/js_value.h"
#include "util/ut_strbuf.h"

namespace {

// Collects output in a block and hands it on in large pieces, so that each
// character does not cost a call: to a string builder, or to an emit
// function (JsTextOut). Once the emit function has failed nothing more is
// handed to it.
class Sink {
public:
    Sink(JsTextOut::Emit emit, void* context, char* block, size_t size)
        : m_emit(emit), m_context(context), m_block(block), m_size(size) {}
    explicit Sink(UTStrBuf* out) : Sink(append, out, m_local, sizeof m_local) {}
    ~Sink() { flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(char c) {
        if (m_used == m_size) flush();
        m_block[m_used++] = c;
    }
    void put(const char* text, size_t n) {
        if (n > m_size - m_used) {
            flush();
            if (n >= m_size) {
                hand(text, n);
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
        if (m_used > 0) hand(m_block, m_used);
        m_used = 0;
    }
    bool ok() const { return m_ok; }

private:
    static bool append(void* out, const char* text, size_t n) {
        static_cast<UTStrBuf*>(out)->appendN(text, int(n));
        return true;
    }
    void hand(const char* text, size_t n) {
        if (m_ok) m_ok = m_emit(m_context, text, n);
    }

    JsTextOut::Emit m_emit;
    void* m_context;
    char* m_block;
    size_t m_size;
    size_t m_used = 0;
    bool m_ok = true;
    char m_local[1024];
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

// The layout of an object's or array's text, shared by the writers of a
// whole tree and of a value made piece by piece: the opening bracket, what
// goes before each element or member, and the closing bracket. depth is the
// container's own level.
struct Layout {
    i32 indent;
    bool tight;

    void open(Sink& out, bool object) const {
        out.put(object ? '{' : '[');
        if (!tight) out.put(' ');
        if (indent > 0) out.put('\n');
    }
    // Before the element or member number i (counted from 0).
    void item(Sink& out, u32 i, i32 depth) const {
        if (i > 0) {
            out.put(',');
            if (!tight) out.put(' ');
            if (indent > 0) out.put('\n');
        }
        out.spaces(indent > 0 ? size_t(depth + 1) * size_t(indent) : 0);
    }
    void name(Sink& out, const char* text) const {
        write_quoted(out, text);
        out.put(" : ", 3);
    }
    void close(Sink& out, bool object, i32 depth) const {
        if (indent > 0) {
            out.put('\n');
            out.spaces(size_t(depth) * size_t(indent));
        } else {
            out.put(' ');
        }
        out.put(object ? '}' : ']');
    }
};

void write_value(Sink& out, const JsValue* v, const Layout& layout, i32 depth) {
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
    layout.open(out, object);
    for (u32 i = 0; i < v->count; i++) {
        layout.item(out, i, depth);
        const JsValue* item;
        if (object) {
            const JsMember* m = v->value.members[i];
            layout.name(out, m->name);
            item = m->value;
        } else {
            item = v->value.elements[i];
        }
        write_value(out, item, layout, depth + 1);
    }
    layout.close(out, object, depth);
}

}  // namespace

void JsValue_WriteQuoted(UTStrBuf* out, const char* text) {
    Sink sink(out);
    write_quoted(sink, text);
}

void JsValue_Write(UTStrBuf* out, const JsValue* v) {
    Sink sink(out);
    write_value(sink, v, Layout{0, false}, 0);
}

void JsValue_WritePretty(UTStrBuf* out, const JsValue* v, i32 indent, i32 depth, bool tight) {
    Sink sink(out);
    write_value(sink, v, Layout{indent, tight}, depth < 0 ? 0 : depth);
}

// ---------------------------------------------------------------------------
// Values made piece by piece

void JsOut::members(JsValue* obj) {
    if (obj != nullptr && obj->type == JS_OBJECT) {
        for (u32 i = 0; i < obj->count; i++) {
            JsMember* m = obj->value.members[i];
            JsValue* v = m->value;
            m->value = nullptr;
            member(m->name, v);
        }
    }
    JsValue_Free(obj);
}

JsTreeOut::~JsTreeOut() { JsValue_Free(m_root); }

void JsTreeOut::begin(bool object) { open(object ? JsValue_NewObject() : JsValue_NewArray()); }

void JsTreeOut::name(const char* name) { m_name = name; }

bool JsTreeOut::place(JsValue* v) {
    bool placed = false;
    if (m_open.empty()) {
        if (m_root == nullptr) {
            m_root = v;
            placed = true;
        }
    } else if (m_open.back() == nullptr) {
        placed = false;  // in a container that had no place itself
    } else if (m_open.back()->type == JS_OBJECT) {
        placed = JsValue_ObjAdd(m_open.back(), m_name, v);
    } else {
        placed = JsValue_ArrAdd(m_open.back(), v);
    }
    m_name = nullptr;
    // A value with no place (a second root, a member without a name) would
    // only leak.
    if (!placed) JsValue_Free(v);
    return placed;
}

void JsTreeOut::open(JsValue* container) { m_open.push_back(place(container) ? container : nullptr); }

void JsTreeOut::value(JsValue* v) { place(v != nullptr ? v : JsValue_NewNull()); }

void JsTreeOut::end() {
    if (!m_open.empty()) m_open.pop_back();
}

JsValue* JsTreeOut::take() {
    JsValue* v = m_root;
    m_root = nullptr;
    m_open.clear();
    return v;
}

struct JsTextOut::State {
    // One open object or array: its kind and the items written into it.
    struct Open {
        bool object;
        u32 items;
    };
    State(Emit emit, void* context, i32 indent, i32 depth, bool tight)
        : block(new char[kBlock]), sink(emit, context, block.get(), kBlock), layout{indent, tight},
          depth(depth < 0 ? 0 : depth) {}

    std::unique_ptr<char[]> block;
    Sink sink;
    Layout layout;
    i32 depth;                // the level of the value written first
    std::vector<Open> open;   // innermost last

    // Before the next value: in an array, what goes before an element; in
    // an object, its member's name has put it there already.
    i32 next() {
        if (open.empty()) return depth;
        const i32 level = depth + i32(open.size()) - 1;
        if (!open.back().object) layout.item(sink, open.back().items++, level);
        return level + 1;
    }
};

JsTextOut::JsTextOut(Emit emit, void* context, i32 indent, i32 depth, bool tight)
    : m(new State(emit, context, indent, depth, tight)) {}

JsTextOut::~JsTextOut() { finish(); }

void JsTextOut::begin(bool object) {
    m->next();
    m->layout.open(m->sink, object);
    m->open.push_back({object, 0});
}

void JsTextOut::name(const char* name) {
    if (m->open.empty() || !m->open.back().object) return;
    m->layout.item(m->sink, m->open.back().items++, m->depth + i32(m->open.size()) - 1);
    m->layout.name(m->sink, name);
}

void JsTextOut::value(JsValue* v) {
    write_value(m->sink, v, m->layout, m->next());
    JsValue_Free(v);
}

void JsTextOut::end() {
    if (m->open.empty()) return;
    const bool object = m->open.back().object;
    m->open.pop_back();
    m->layout.close(m->sink, object, m->depth + i32(m->open.size()));
}

bool JsTextOut::finish() {
    m->sink.flush();
    return m->sink.ok();
}
