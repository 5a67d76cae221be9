// Binary message bodies: field writers and the tag search of the readers.
#include "ide/transport/qtp_body.h"

#include <cstring>
#include <string>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_switch.h"

// Mark a found field as consumed (its tag becomes -1), so that a later
// search for the same tag finds the next field with it (star-form arrays).
GSWITCH_DECLARE(FixOutOfOrderQTPTagFinding, 1);

namespace {

inline void putHeader(QTPMessage* m, i32 tag, u32 type) { m->body.putU32(u32(tag) << 8 | type); }

// Moves the end of the readable data, never beyond the message's data.
void setLimit(QTPMessage* m, i64 offset) {
    UTBuffer& b = m->body;
    i64 cap = b.capacity();
    if (offset > cap) offset = cap;
    if (offset < 0) offset = 0;
    b.seekWrite(int(offset));
}

// Nothing readable from the read position on.
inline u32 missing(QTPMessage* m) {
    m->body.seekWrite(m->body.readOffset());
    return 0;
}

// A whole u32 at the (4-aligned) read position, or false.
bool readWord(UTBuffer& b, u32* out) {
    int off = (b.readOffset() + 3) & ~3;
    if (i64(off) + 4 > b.writeOffset()) {
        b.seekRead(b.writeOffset());
        return false;
    }
    *out = b.getU32At(&off);
    b.seekRead(off);
    return true;
}

// A field at the reader: its header, where the header is and the length of
// its value (for a string: the length of its bytes, the reader is behind the
// length word).
struct Field {
    u32 header = 0;
    int at = 0;
    i64 length = 0;
    u32 valueClass() const { return (header >> 4) & 0xF; }
    i32 tag() const { return i32(header) >> 8; }
};

// Reads the header (and the length word) of the next field of the open
// scope; false at its end.
bool nextField(QTPMessage* m, Field* f) {
    UTBuffer& b = m->body;
    if (!readWord(b, &f->header) || f->header == 0) return false;
    f->at = b.readOffset() - 4;
    f->length = f->header & 0xF;
    if (f->length == 0) {
        u32 len;
        if (!readWord(b, &len)) return false;
        f->length = i32(len);
        // Once per message: a message of many such fields (empty list
        // elements) would otherwise say it for each, and for each search
        // that passes over it.
        if (f->valueClass() != 1 && f->length <= 0 && !m->warned_length) {
            m->warned_length = 1;
            gen_warning("findTag: Length is %d\n", int(f->length));
        }
        // A negative length would move the reader backwards: the rest of
        // the scope is treated as empty.
        if (f->length < 0) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

void bmsg_put_string(QTPMessage* m, i32 tag, const char* text) {
    putHeader(m, tag, QTP_BT_STRING);
    m->body.putString(text);
}

void bmsg_put_u8(QTPMessage* m, i32 tag, u8 v) {
    putHeader(m, tag, QTP_BT_U8);
    m->body.putU8(v);
}

void bmsg_put_u16(QTPMessage* m, i32 tag, u16 v) {
    putHeader(m, tag, QTP_BT_U16);
    m->body.putU16(v);
}

void bmsg_put_u32(QTPMessage* m, i32 tag, u32 v) {
    putHeader(m, tag, QTP_BT_U32);
    m->body.putU32(v);
}

void bmsg_put_u64(QTPMessage* m, i32 tag, u64 v) {
    putHeader(m, tag, QTP_BT_U64);
    m->body.putU64(v);
}

void bmsg_put_float(QTPMessage* m, i32 tag, float v) {
    putHeader(m, tag, QTP_BT_FLOAT);
    m->body.putFloat(v);
}

void bmsg_put_double(QTPMessage* m, i32 tag, double v) {
    putHeader(m, tag, QTP_BT_DOUBLE);
    m->body.putDouble(v);
}

static void beginScope(QTPMessage* m, i32 tag, u32 type, i32* position) {
    putHeader(m, tag, type);
    m->body.putU32(0);
    *position = m->body.writeOffset();
}

void bmsg_begin_struct(QTPMessage* m, i32 tag, i32* position) { beginScope(m, tag, QTP_BT_STRUCT, position); }
void bmsg_begin_struct(QTPMessage* m, i32* position) { beginScope(m, QTP_TAG_ANONYMOUS, QTP_BT_STRUCT, position); }
void bmsg_begin_array(QTPMessage* m, i32 tag, i32* position) { beginScope(m, tag, QTP_BT_ARRAY, position); }
void bmsg_begin_array(QTPMessage* m, i32* position) { beginScope(m, QTP_TAG_ANONYMOUS, QTP_BT_ARRAY, position); }

void bmsg_end_scope(QTPMessage* m, i32 position) {
    int off = position - 4;
    m->body.putU32At(&off, u32(m->body.writeOffset() - position));
}

void bmsg_put_counted_array(QTPMessage* m, i32 tag, const void* elements, i32 count, i32 element_size) {
    i32 pos;
    beginScope(m, tag, QTP_BT_ARRAY, &pos);
    m->body.putCountedArray(elements, count, element_size);
    bmsg_end_scope(m, pos);
}

void bmsg_put_raw_array(QTPMessage* m, i32 tag, const void* elements, i32 count, i32 element_size) {
    i32 pos;
    beginScope(m, tag, QTP_BT_ARRAY, &pos);
    m->body.putArray(elements, count, element_size);
    bmsg_end_scope(m, pos);
}

// ---------------------------------------------------------------------------
// The tag search
// ---------------------------------------------------------------------------

// Each search of a tag goes on where the last search of that tag in the same
// scope stopped (the tag's cursor): fields before it are other tags' or
// found already, so every field of a scope is passed over at most once per
// tag looked for in it, whatever order the peer wrote them in and whichever
// it left out. A scope's cursors live while it is open (bmsg_open_struct to
// bmsg_close_struct).
static QTPMessage::TagCursor* cursorOf(QTPMessage* m, i32 tag) {
    std::vector<QTPMessage::TagCursor>& c = m->tag_cursors;
    if (m->cursor_base < 0 || size_t(m->cursor_base) > c.size()) m->cursor_base = i32(c.size());
    for (size_t i = size_t(m->cursor_base); i < c.size(); i++)
        if (c[i].tag == tag) return &c[i];
    c.push_back({tag, m->bsearch_start});
    return &c.back();
}

// The search of findTag; with consume clear it marks nothing and moves no
// search start (the caller restores the reader).
static u32 searchTag(QTPMessage* m, i32 tag, bool consume) {
    UTBuffer& b = m->body;
    const i32 S = m->bsearch_start;
    const i32 E = m->bsearch_end;
    const bool inOrder = b.readOffset() == S;
    setLimit(m, E);
    b.seekRead(S);
    if (tag == QTP_TAG_UNKNOWN) return missing(m);

    QTPMessage::TagCursor* cursor = cursorOf(m, tag);
    if (cursor->offset > S) b.seekRead(cursor->offset < E ? cursor->offset : E);
    const int firstField = (S + 3) & ~3;
    // Nothing of the tag from here on in this scope.
    auto none = [&] {
        cursor->offset = E;
        return missing(m);
    };
    while (true) {
        Field f;
        if (!nextField(m, &f)) return none();
        const u32 h = f.header;
        const int headerOff = f.at;
        i64 v = f.length;
        if (f.tag() != tag) {
            b.skipRead(int(v));
            continue;
        }
        const bool marked = consume && GSWITCH(FixOutOfOrderQTPTagFinding);
        if (marked) {
            u32 consumed = 0xFFFFFF00u | (h & 0xFF);
            int off = headerOff;
            b.putU32At(&off, consumed);
        }
        if (f.valueClass() == 1) {
            b.skipRead(-4);
            v += 4;
        }
        // A field never reaches beyond its scope, whatever its length says.
        i64 end = i64(b.readOffset()) + v;
        if (end > E) end = E;
        setLimit(m, end);
        // A field marked found is passed by the next search of its tag; one
        // that stays is found again.
        cursor->offset = marked ? i32(end) : headerOff;
        if (consume && inOrder && headerOff == firstField) m->bsearch_start = i32(end);
        return h;
    }
}

u32 findTag(QTPMessage* m, i32 tag) { return searchTag(m, tag, true); }

bool bmsg_has_field(QTPMessage* m, i32 tag) {
    UTBuffer& b = m->body;
    const int read = b.readOffset();
    const int write = b.writeOffset();
    const bool found = searchTag(m, tag, false) != 0;
    b.seekWrite(write);
    b.seekRead(read);
    return found;
}

u32 bmsg_count_fields(QTPMessage* m, i32 tag, u32 most) {
    if (most == 0 || tag == QTP_TAG_UNKNOWN) return 0;
    UTBuffer& b = m->body;
    const int read = b.readOffset();
    const int write = b.writeOffset();
    const i32 S = m->bsearch_start;
    const i32 E = m->bsearch_end;
    setLimit(m, E);
    // From where the next search of the tag would begin.
    const i32 cursor = cursorOf(m, tag)->offset;
    b.seekRead(cursor > S ? (cursor < E ? cursor : E) : S);
    u32 n = 0;
    Field f;
    while (n < most && nextField(m, &f)) {
        if (f.tag() == tag) n++;
        b.skipRead(int(f.length));
    }
    b.seekWrite(write);
    b.seekRead(read);
    return n;
}

void bmsg_note_malformed(QTPMessage* m, const std::string& why) {
    if (m->malformed.empty()) m->malformed = why;
}

u32 findTagQuiet(QTPMessage* m, i32 tag) {
    findTag(m, tag);
    return 0;
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

u8 bmsg_get_u8(QTPMessage* m, i32 tag) {
    findTag(m, tag);
    return m->body.getU8();
}

u16 bmsg_get_u16(QTPMessage* m, i32 tag) {
    findTag(m, tag);
    return m->body.getU16();
}

u32 bmsg_get_u32(QTPMessage* m, i32 tag) {
    findTag(m, tag);
    return m->body.getU32();
}

u64 bmsg_get_u64(QTPMessage* m, i32 tag) {
    findTag(m, tag);
    return m->body.getU64();
}

float bmsg_get_float(QTPMessage* m, i32 tag) {
    findTag(m, tag);
    return m->body.getFloat();
}

double bmsg_get_double(QTPMessage* m, i32 tag) {
    findTag(m, tag);
    return m->body.getDouble();
}

// The string value at the reader: its bytes and length, or null.
static const char* stringPlace(QTPMessage* m, i32 tag, u32* length) {
    if (!findTag(m, tag)) return nullptr;
    UTBuffer& b = m->body;
    u32 len;
    if (!readWord(b, &len) || len == 0) return nullptr;
    if (u64(len) > u64(b.readable())) {
        b.seekRead(b.writeOffset());
        return nullptr;
    }
    const char* p = b.readPtr();
    b.skipRead(int(len));
    *length = len;
    return p;
}

char* bmsg_get_string(QTPMessage* m, i32 tag) {
    u32 len = 0;
    const char* p = stringPlace(m, tag, &len);
    if (!p) return nullptr;
    char* copy = static_cast<char*>(gen_calloc_checked(1, u64(len) + 1));
    std::memcpy(copy, p, len);
    return copy;
}

const char* bmsg_get_string_in_place(QTPMessage* m, i32 tag) {
    u32 len = 0;
    const char* p = stringPlace(m, tag, &len);
    // Handed out as a C string, so it must end in its zero byte.
    if (!p || p[len - 1] != 0) return nullptr;
    return p;
}

// The field found last becomes the open scope; saved keeps the enclosing one.
static void enterField(QTPMessage* m, QTPBodyScope* saved) {
    saved->start = m->bsearch_start;
    saved->end = m->bsearch_end;
    saved->cursors = m->cursor_base;
    m->bsearch_start = m->body.readOffset();
    m->bsearch_end = m->body.writeOffset();
    m->cursor_base = i32(m->tag_cursors.size());
}

bool bmsg_open_struct(QTPMessage* m, QTPBodyScope* saved, i32 tag) {
    const bool found = findTag(m, tag) != 0;
    enterField(m, saved);
    return found;
}

void bmsg_open_struct(QTPMessage* m, QTPBodyScope* saved) { bmsg_open_struct(m, saved, QTP_TAG_ANONYMOUS); }

void bmsg_close_struct(QTPMessage* m, const QTPBodyScope& saved) {
    setLimit(m, m->bsearch_end);
    m->body.seekRead(m->bsearch_end);
    m->bsearch_start = saved.start;
    m->bsearch_end = saved.end;
    if (m->cursor_base >= 0 && size_t(m->cursor_base) <= m->tag_cursors.size())
        m->tag_cursors.resize(size_t(m->cursor_base));
    m->cursor_base = saved.cursors;
}

void* bmsg_get_counted_array(QTPMessage* m, i32 tag, i32* count, i32 element_size) {
    *count = 0;
    if (!findTag(m, tag)) return nullptr;
    QTPBodyScope saved;
    enterField(m, &saved);
    UTBuffer& b = m->body;
    int off = b.readOffset();
    const u32 said = b.getU32At(&off);
    // A body in the low-word-first order says the size of its elements; any
    // other than a number's makes the count meaningless (a size of 0 would
    // let a few bytes claim any count).
    const u32 wire = m->flags & QTP_FLAG_LOW_WORD_FIRST ? b.getU8At(&off) : u32(element_size);
    auto refuse = [&](const std::string& why) {
        bmsg_note_malformed(m, "a counted array of " + std::to_string(said) + " elements of " + std::to_string(wire) +
                                   (wire == 1 ? " byte each" : " bytes each") + why);
        bmsg_close_struct(m, saved);
        return nullptr;
    };
    if (said > 0 && wire != 1 && wire != 2 && wire != 4 && wire != 8)
        return refuse(" (an element is of 1, 2, 4 or 8 bytes)");
    // Its count must not say more than it carries.
    const u64 room = b.countedArrayRoomAt(b.readOffset(), element_size);
    if (said > room) return refuse(" that carries " + std::to_string(room));
    int n = 0;
    void* elements = m->body.getCountedArray(&n, element_size);
    *count = elements ? n : 0;
    bmsg_close_struct(m, saved);
    return elements;
}

void bmsg_get_raw_array(QTPMessage* m, i32 tag, void* destination, i32 count, i32 element_size) {
    findTag(m, tag);
    m->body.getArray(destination, count, element_size);
}
