// UTString: reference-counted, copy-on-write text.
//
// Representation layout (all allocated zeroed through gen_alloc_hooks):
//   plain:    [word][characters][NUL]                    header 8
//   growable: [end][capacity end][word][characters ...]  header 24
// The word holds the header size in bits 0-4 and the reference count, in
// units of 32, above them.  A growable representation is changed in place
// only while it has exactly one reference (word 56).
#include "util/ut_string.h"

#include <climits>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"

namespace {

// The reference count sits above the 5-bit header size, so adding 32 adds one reference. A plain
// string with one reference has the word 8 + 32 = 40, and release reads the count as word >> 5.
constexpr u64 kRef = 32;         // one reference in the header word
constexpr u64 kPlainHeader = 8;
constexpr u64 kGrowHeader = 24;
constexpr u64 kPlainOne = kPlainHeader + kRef;   // 40
constexpr u64 kGrowOne = kGrowHeader + kRef;     // 56

// The null string and the empty string: static plain representations with
// one permanent reference, so they are never freed.
struct alignas(8) StaticRep {
    u64 word;
    char text[8];
};
// These are two separate objects so that isNull can tell the null string from the empty one by
// address. Each user adds a reference on top of the permanent one, so release only ever decrements
// them.
StaticRep g_nullRep = {kPlainOne, {}};
StaticRep g_emptyRep = {kPlainOne, {}};

// The word sits at s - 8 in both kinds. Growable ones also keep the end pointer at s - 24 and the
// capacity end at s - 16, so endOf and capEndOf have meaning only for them.
inline u64& wordOf(char* s) { return reinterpret_cast<u64*>(s)[-1]; }
inline char*& endOf(char* s) { return reinterpret_cast<char**>(s)[-3]; }
inline char*& capEndOf(char* s) { return reinterpret_cast<char**>(s)[-2]; }
inline bool isGrowable(char* s) { return (wordOf(s) & 31) == kGrowHeader; }
// This equals 56 only for a growable header with exactly one reference, so a plain or shared
// representation is never edited in place.
inline bool isPrivateGrowable(char* s) { return wordOf(s) == kGrowOne; }

inline char* addRef(char* s) {
    wordOf(s) += kRef;
    return s;
}
inline char* nullRep() { return addRef(g_nullRep.text); }
inline char* emptyRep() { return addRef(g_emptyRep.text); }

inline int lengthOf(char* s) {
    // A growable representation records its end, so its length is a pointer difference; a plain
    // one is measured with strlen.
    return isGrowable(s) ? int(endOf(s) - s) : int(std::strlen(s));
}

[[noreturn]] void tooLong(u64 n) {
    gen_fatal(3, "UTString: a text of %I64u characters is too long\n", n);
}

// A plain representation holding n characters of text.
char* newPlain(const char* text, u64 n) {
    // Lengths are int elsewhere, so anything beyond INT_MAX is fatal. The block holds the header,
    // the characters and the NUL: 8 + 5 + 1 = 14 bytes for five characters.
    if (n > u64(INT_MAX)) tooLong(n);
    char* block = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, n + kPlainHeader + 1));
    char* s = block + kPlainHeader;
    wordOf(s) = kPlainOne;
    std::memcpy(s, text, n);
    s[n] = 0;
    return s;
}

// A growable representation made for need bytes (text length plus one):
// room for 2 * need + 7 characters, the end at need - 1.
char* newGrowable(u64 need) {
    if (need > u64(INT_MAX)) tooLong(need);
    // Example: need 10 (nine characters) gives room 27, the end at s + 9 and the capacity end at s
    // + 27, leaving zeroed spare bytes for appends in place.
    u64 room = 2 * need + 7;
    char* block = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, room + kGrowHeader));
    char* s = block + kGrowHeader;
    wordOf(s) = kGrowOne;
    endOf(s) = s + need - 1;
    capEndOf(s) = s + room;
    return s;
}

inline bool needsQuotes(const char* text, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (c == ' ' || c == '"' || c == '\'') return true;
    }
    return false;
}

// The length is two enclosing quotes plus one escape per backslash or double quote, so a"b needs 3
// + 2 + 1 = 6.
inline size_t quotedLength(const char* text, size_t n) {
    size_t q = n + 2;
    for (size_t i = 0; i < n; i++)
        if (text[i] == '\\' || text[i] == '"') q++;
    return q;
}

// Writes the quoted form of n characters at out; returns the end.
char* writeQuoted(char* out, const char* text, size_t n) {
    *out++ = '"';
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (c == '\\' || c == '"') *out++ = '\\';
        *out++ = c;
    }
    *out++ = '"';
    return out;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction, assignment, release
// ---------------------------------------------------------------------------

UTString::UTString() : m_s(nullRep()) {}

UTString::UTString(const char* text) {
    if (!text)
        m_s = nullRep();
    else if (!*text)
        m_s = emptyRep();
    else
        m_s = newPlain(text, std::strlen(text));
}

// A non-positive n or a leading NUL gives the empty string; otherwise exactly n bytes are copied
// as given.
UTString::UTString(const char* text, int n) {
    if (!text)
        m_s = nullRep();
    else if (n <= 0 || !*text)
        m_s = emptyRep();
    else
        m_s = newPlain(text, u64(n));
}

UTString::UTString(const UTString& other) : m_s(addRef(other.m_s)) {}

// The moved-from string holds its own null reference, so its destructor still releases exactly
// one.
UTString::UTString(UTString&& other) noexcept : m_s(other.m_s) { other.m_s = nullRep(); }

UTString::~UTString() { release(m_s); }

void UTString::release(char* s) {
    u64& w = wordOf(s);
    // With more than one reference, only ours is dropped. Otherwise this was the last one, and the
    // block starts header-size bytes (the low five bits) before the characters.
    if ((w >> 5) > 1) {
        w -= kRef;
    } else {
        gen_alloc_hooks.free_fn(s - (w & 31));
    }
}

void UTString::clear() {
    char* old = m_s;
    m_s = nullRep();
    release(old);
}

UTString& UTString::operator=(const UTString& other) {
    if (m_s != other.m_s) {
        char* old = m_s;
        m_s = addRef(other.m_s);
        release(old);
    }
    return *this;
}

UTString& UTString::operator=(UTString&& other) noexcept {
    if (this != &other) {
        char* old = m_s;
        m_s = other.m_s;
        other.m_s = nullRep();
        release(old);
    }
    return *this;
}

// The fresh representation is built while the old one is still alive. Text pointing into the old
// one is therefore read before fresh's destructor releases it.
void UTString::assign(const char* text) {
    if (text == m_s) return;
    char* old = m_s;
    UTString fresh(text);
    m_s = fresh.m_s;
    fresh.m_s = old;  // released by fresh's destructor
}

void UTString::assign(const char* text, int n) {
    char* old = m_s;
    UTString fresh(text, n);
    m_s = fresh.m_s;
    fresh.m_s = old;
}

void UTString::assignInQuotes(const char* text, int n) {
    char* old = m_s;
    // Unlike the appending forms, a null text or n below 1 gives the null string. An empty text
    // gives the empty string, not a pair of quotes.
    if (!text || n < 1) {
        m_s = nullRep();
    } else if (!*text) {
        m_s = emptyRep();
    } else {
        // Quoting stops at the first NUL within n. For say "hi" with n 8, len is 8 and q is 12.
        size_t len = strnlen(text, size_t(n));
        size_t q = quotedLength(text, len);
        if (q > size_t(INT_MAX)) tooLong(q);
        char* block = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, q + kPlainHeader + 1));
        char* s = block + kPlainHeader;
        wordOf(s) = kPlainOne;
        *writeQuoted(s, text, len) = 0;
        m_s = s;
    }
    release(old);
}

void UTString::assignInQuotes(const char* text) {
    if (text) assignInQuotes(text, int(std::strlen(text)));
}

void UTString::assignConcat(const char* a, const char* b) { assignConcat(a, b, nullptr); }

void UTString::assignConcat(const char* a, const char* b, const char* c) {
    // Null parts count as empty. All three null gives the null string; some part non-null but a
    // total of 0 gives the empty string. For "ab", null, "c" the total is 3.
    bool anyText = a || b || c;
    size_t la = a ? std::strlen(a) : 0, lb = b ? std::strlen(b) : 0, lc = c ? std::strlen(c) : 0;
    u64 total = u64(la) + lb + lc;
    char* old = m_s;
    if (total == 0) {
        m_s = anyText ? emptyRep() : nullRep();
    } else {
        if (total > u64(INT_MAX)) tooLong(total);
        char* block = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, total + kPlainHeader + 1));
        char* s = block + kPlainHeader;
        wordOf(s) = kPlainOne;
        if (la) std::memcpy(s, a, la);
        if (lb) std::memcpy(s + la, b, lb);
        if (lc) std::memcpy(s + la + lb, c, lc);
        s[total] = 0;
        m_s = s;
    }
    release(old);  // after the copy: the parts may lie inside the old text
}

UTString operator+(const UTString& a, const UTString& b) {
    // c_str is never null, so two null strings concatenate to the empty string.
    UTString r;
    r.assignConcat(a.c_str(), b.c_str());
    return r;
}

UTString operator+(const char* a, const UTString& b) {
    UTString r;
    r.assignConcat(a, b.c_str());
    return r;
}

UTString operator+(const UTString& a, const char* b) {
    UTString r;
    r.assignConcat(a.c_str(), b);
    return r;
}

// ---------------------------------------------------------------------------
// Copy on write
// ---------------------------------------------------------------------------

// Opens n more characters at the end and returns the first of them.  The
// previous representation keeps this string's reference until the caller
// releases it, so text taken from it stays valid while the caller copies:
// in place, the count gains one reference (56 -> 88) that the caller's
// release takes away again.
char* UTString::openAtEnd(int n) {
    if (n < 0) n = 0;
    char* s = m_s;
    // The in-place test is strict so the new NUL lands inside the block. The extra reference
    // balances the caller's release of old, which here is the same representation.
    if (isPrivateGrowable(s) && endOf(s) + n < capEndOf(s)) {
        char* pos = endOf(s);
        pos[n] = 0;
        endOf(s) = pos + n;
        wordOf(s) += kRef;
        return pos;
    }
    // Otherwise the text moves to a new growable representation: length 5 and n 3 give need 9 and
    // room 25. Old is left for the caller to release.
    u64 len = u64(lengthOf(s));
    char* fresh = newGrowable(len + u64(n) + 1);
    std::memcpy(fresh, s, len);
    fresh[len + n] = 0;
    m_s = fresh;
    return fresh + len;
}

void UTString::makePrivate() {
    char* s = m_s;
    if (isPrivateGrowable(s)) return;
    u64 len = u64(lengthOf(s));
    // A plain or shared representation is copied to a fresh sole-owned growable one, so other
    // copies keep the unchanged text.
    char* fresh = newGrowable(len + 1);
    std::memcpy(fresh, s, len);
    m_s = fresh;
    release(s);
}

// ---------------------------------------------------------------------------
// Appending
// ---------------------------------------------------------------------------

void UTString::appendRaw(const char* text, int n) {
    char* old = m_s;
    // The source may lie inside the text. In place, it ends at or before the old end, so it cannot
    // overlap the new room; on a new representation, old is released only after the copy.
    char* pos = openAtEnd(n);
    std::memcpy(pos, text, size_t(n));
    release(old);
}

void UTString::appendQuotedForm(const char* text, int n) {
    size_t len = strnlen(text, size_t(n));
    size_t q = quotedLength(text, len);
    if (q > size_t(INT_MAX)) tooLong(q);
    char* old = m_s;
    char* pos = openAtEnd(int(q));
    writeQuoted(pos, text, len);
    release(old);
}

void UTString::append(const char* text, int n) {
    if (!text || n < 1) return;
    appendRaw(text, n);
}

void UTString::append(const char* text) {
    if (!text) return;
    // An empty text appends nothing, so a null string stays null.
    size_t n = std::strlen(text);
    if (n > size_t(INT_MAX)) tooLong(n);
    if (n) appendRaw(text, int(n));
}

void UTString::append(const UTString& other) {
    // other may be this string itself: "ab" appended to itself gives "abab".
    int n = other.length();
    if (n) appendRaw(other.m_s, n);
}

void UTString::append(char c) {
    // A NUL is ignored, since it would cut the text short of its recorded end.
    if (c) appendRaw(&c, 1);
}

void UTString::appendInQuotes(const char* text, int n) {
    if (!text || n < 1) return;
    appendQuotedForm(text, n);
}

void UTString::appendInQuotes(const char* text) {
    if (text) appendInQuotes(text, int(std::strlen(text)));
}

void UTString::appendQuoted(const char* text, int n) {
    if (!text || n < 1) return;
    // Texts needing no quotes go in unchanged, backslashes included.
    size_t len = strnlen(text, size_t(n));
    if (needsQuotes(text, len))
        appendQuotedForm(text, int(len));
    else if (len)
        appendRaw(text, int(len));
}

void UTString::appendQuoted(const char* text) {
    if (text) appendQuoted(text, int(std::strlen(text)));
}

char* UTString::extend(int n) {
    char* old = m_s;
    char* pos = openAtEnd(n);
    release(old);
    return pos;
}

// ---------------------------------------------------------------------------
// Changing characters
// ---------------------------------------------------------------------------

void UTString::setCharAt(int i, char c) { replaceCharAt(i, c); }

char UTString::replaceCharAt(int i, char c) {
    // An out-of-range index returns 0 and leaves the sharing untouched.
    if (i < 0 || i >= length()) return 0;
    makePrivate();
    char prev = m_s[i];
    // Example: for "abcd", i 1 and c NUL, the tail is zeroed, the end moves to s + 1 and 'b' is
    // returned.
    m_s[i] = c;
    if (!c) {
        // The NUL truncates: clear the cut-off tail so that no stale text
        // remains behind the new end.
        char* end = endOf(m_s);
        std::memset(m_s + i, 0, size_t(end - (m_s + i)));
        endOf(m_s) = m_s + i;
    }
    return prev;
}

void UTString::erase(int pos, int count) {
    int len = length();
    // A count of -1 means through the end. Any other negative count, a zero count or a position
    // outside the text changes nothing.
    if (count == 0 || pos < 0 || pos >= len || count < -1) return;
    makePrivate();
    // Example: "abcdef" with pos 1 and count 2 moves "def" down, zeroes the last two bytes and
    // leaves "adef".
    int removed = (count == -1 || count > len - pos) ? len - pos : count;
    char* s = m_s;
    std::memmove(s + pos, s + pos + removed, size_t(len - pos - removed));
    std::memset(s + len - removed, 0, size_t(removed));
    endOf(s) = s + len - removed;
}

void UTString::replace(int pos, int count, const char* text) {
    int len = length();
    // pos may equal the length, which appends. A negative count inserts, a count past the end is
    // clipped, and a null text only deletes. For "hello", 1, 3, "EY" the result is "hEYo".
    if (pos < 0 || pos > len) return;
    if (count < 0) count = 0;
    if (count > len - pos) count = len - pos;
    if (!text) text = "";
    size_t tlen = std::strlen(text);
    u64 newLen = u64(len) - u64(count) + tlen;
    // Always built into a new private representation: the text may lie
    // inside this string, and the old one is released only afterwards.
    char* old = m_s;
    char* fresh = newGrowable(newLen + 1);
    std::memcpy(fresh, old, size_t(pos));
    std::memcpy(fresh + pos, text, tlen);
    std::memcpy(fresh + pos + tlen, old + pos + count, size_t(len - pos - count));
    m_s = fresh;
    release(old);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

int UTString::length() const { return lengthOf(m_s); }

// This compares addresses, so an empty text in another representation, such as one left by erase,
// is not null.
bool UTString::isNull() const { return m_s == g_nullRep.text; }

UTString UTString::substr(int pos, int count) const {
    int len = length();
    // An out-of-range pos or a zero count gives the null string, while the whole text shares this
    // representation. "abcdef" with pos 2 and count 10 clips to "cdef".
    if (pos < 0 || pos >= len || count == 0) return UTString();
    if (pos == 0 && (count < 0 || count >= len)) return *this;
    int n = (count < 0 || count >= len - pos) ? len - pos : count;
    return UTString(m_s + pos, n);
}

int UTString::copyTo(char* out, int max, int pos) const {
    int len = length();
    if (pos < 0) pos = 0;
    if (pos > len) pos = len;
    // The count includes the terminator; max -1 means no limit and other negatives copy nothing.
    // For "abc" at pos 1, max -1 copies 3 bytes ("bc" and the NUL), and max 2 copies "bc" with no
    // NUL.
    int n = len + 1 - pos;
    if (max != -1 && max < n) n = max < 0 ? 0 : max;
    std::memcpy(out, m_s + pos, size_t(n));
    return n;
}

int UTString::find(char c, int from) const {
    int len = length();
    if (from < 0) from = 0;
    if (from > len) return -1;
    // A NUL is found at the terminator, at index length.
    if (!c) return len;
    const void* p = std::memchr(m_s + from, c, size_t(len - from));
    return p ? int(static_cast<const char*>(p) - m_s) : -1;
}

int UTString::find(const char* text, int from) const {
    if (!text) return -1;
    int len = length();
    if (from < 0) from = 0;
    if (from > len) return -1;
    const char* p = std::strstr(m_s + from, text);
    return p ? int(p - m_s) : -1;
}

int UTString::rfind(const char* text, int end) const {
    if (!text) return -1;
    int len = length();
    if (end == -1) end = len;
    if (end < 0 || end > len) return -1;
    int tlen = int(std::strlen(text));
    if (tlen > end) return -1;
    // The match must finish by end. For "abcabc" and "bc", end -1 becomes 6 and start 4 matches;
    // with end 4, start 2 fails and start 1 matches.
    for (int start = end - tlen; start >= 0; start--)
        if (std::memcmp(m_s + start, text, size_t(tlen)) == 0) return start;
    return -1;
}

int UTString::hash(u32 buckets) const {
    u32 h = 0;
    // Each byte up to the NUL shifts in four bits. Any top nibble is folded into bits 4-7 and
    // cleared, keeping h within 28 bits. Zero buckets give 0.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(m_s); *p; p++) {
        h = (h << 4) + *p;
        u32 g = h & 0xF0000000u;
        if (g) {
            h ^= g >> 24;
            h &= ~g;
        }
    }
    return buckets ? int(h % buckets) : 0;
}

void UTString::wrapped(UTString* out, u32 width, const char* firstPrefix, const char* nextPrefix,
                       u32* breaks) const {
    if (!firstPrefix) firstPrefix = "";
    if (!nextPrefix) nextPrefix = "";
    // Lines are kept to width - 1 columns; room is what remains after the current prefix.
    long w = width ? long(width) - 1 : 0;
    UTString result(firstPrefix);
    long room = w - long(std::strlen(firstPrefix));
    u32 count = 0;
    const char* rest = m_s;
    long restLen = length();
    while (restLen > 0) {
        long brk = -1;
        bool lineFeed = false;
        long candidate = -1;
        // Never look at the last character of the rest.
        for (long i = 0; i < restLen - 1; i++) {
            char c = rest[i];
            // A line feed always breaks. Within room the last blank is remembered; past room, that
            // blank wins, or else the first later blank breaks an overlong word.
            if (c == '\n') {
                brk = i;
                lineFeed = true;
                break;
            }
            if (i < room) {
                if (isBlank(c)) candidate = i;
            } else {
                if (candidate >= 0) break;
                if (isBlank(c)) {
                    brk = i;
                    break;
                }
            }
        }
        if (brk < 0) brk = candidate;
        // Example: width 11, no prefixes, "aaa bbb ccc" gives room 10 and candidate 7, so the
        // lines are "aaa bbb" then "ccc", with one break.
        if (brk < 0 || (!lineFeed && restLen <= room)) {
            result.append(rest, int(restLen));
            break;
        }
        result.append(rest, int(brk));
        result.append('\n');
        result.append(nextPrefix);
        // The blank or line feed at brk is replaced by the line feed and the next prefix.
        rest += brk + 1;
        restLen -= brk + 1;
        room = w - long(std::strlen(nextPrefix));
        count++;
    }
    if (breaks) *breaks = count;
    *out = result;
}

void UTString::wrap(u32 width, const char* firstPrefix, const char* nextPrefix, u32* breaks) {
    // A separate result is needed because wrapped reads this string's own text.
    UTString result;
    wrapped(&result, width, firstPrefix, nextPrefix, breaks);
    *this = result;
}

// ---------------------------------------------------------------------------
// Comparing
// ---------------------------------------------------------------------------

int UTString::compare(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    // The first bytes compare signed, so a byte of 0x80 or above sorts before 'a', unlike in
    // strcmp.
    if (a[0] != b[0]) return int(static_cast<signed char>(a[0])) - int(static_cast<signed char>(b[0]));
    if (!a[0]) return 0;
    return std::strcmp(a + 1, b + 1);
}

bool UTString::operator==(const UTString& other) const {
    return m_s == other.m_s || compare(m_s, other.m_s) == 0;
}

bool UTString::operator==(const char* text) const {
    if (text == m_s) return true;
    // A null text equals both the null and the empty string.
    if (!text) return m_s[0] == 0;
    return compare(m_s, text) == 0;
}

// ---------------------------------------------------------------------------
// Formatted text
// ---------------------------------------------------------------------------

// Two passes: count the characters, then format them.  They are formatted
// into a scratch area first (on the stack for short texts) because an
// argument may point into this string's own text, which an in-place append
// would overwrite at its terminator.  A NUL character produced by the format
// (%c with 0) is dropped, so that the text and its length stay consistent.
UTString& UTString::appendVPrintf(const char* format, va_list args) {
    if (!format) return *this;
    va_list counting;
    va_copy(counting, args);
    // Each pass consumes its own va_copy, because a va_list cannot be reread.
    int n = gen_vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (n <= 0) return *this;
    char small[256];
    // A result of n 255 plus its NUL fits the stack buffer; n 256 takes a 257-byte heap block.
    char* tmp = size_t(n) < sizeof small
                    ? small
                    : static_cast<char*>(gen_alloc_hooks.calloc_fn(1, u64(n) + 1));
    va_list writing;
    va_copy(writing, args);
    gen_vsnprintf(tmp, size_t(n) + 1, format, writing);
    va_end(writing);
    int kept = 0;
    // NULs are compacted out: "a%cb" with 0 gives n 3 and keeps "ab".
    for (int i = 0; i < n; i++)
        if (tmp[i]) tmp[kept++] = tmp[i];
    if (kept) appendRaw(tmp, kept);
    if (tmp != small) gen_alloc_hooks.free_fn(tmp);
    return *this;
}

UTString& UTString::vprintf(const char* format, va_list args) {
    // The old text stays alive while formatting: an argument may be it.
    char* old = m_s;
    // When the format yields nothing, the string ends as the null string.
    m_s = nullRep();
    appendVPrintf(format, args);
    release(old);
    return *this;
}

UTString& UTString::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    return *this;
}

UTString& UTString::appendPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    appendVPrintf(format, args);
    va_end(args);
    return *this;
}
