// UTString: the reference-counted, copy-on-write text type of the utility
// library.
//
// A UTString is a single pointer to NUL-terminated characters.  The
// characters live in a representation allocated through the allocator hooks
// with a header in front of them; the 64-bit word just before the characters
// holds the header size in bits 0-4 (8 for a plain representation, 24 for a
// growable one) and the reference count in bits 5 and up (one reference adds
// 32).  Copies share the representation; a string that is about to change
// makes its own growable copy first, so earlier copies never see the change.
//
// The text is never a null pointer: the null string (default-constructed,
// cleared or assigned a null text) and the empty string (an empty but
// non-null text) are two static representations holding "", told apart by
// isNull().
//
// Reference counts are plain integers: a string and its copies belong to one
// thread.
#pragma once

#include <cstdarg>

#include "base/gen_types.h"

class UTString {
public:
    // Construction, assignment, release.
    UTString();
    UTString(const char* text);             // null -> null string, "" -> empty string
    UTString(const char* text, int n);      // the first n characters (n >= 0)
    UTString(const UTString& other);        // shares the representation
    UTString(UTString&& other) noexcept;    // takes it over; other becomes the null string
    ~UTString();

    UTString& operator=(const UTString& other);
    UTString& operator=(UTString&& other) noexcept;
    UTString& operator=(const char* text) { assign(text); return *this; }

    // Drops one reference from the representation whose characters are s.
    static void release(char* s);

    void clear();                            // becomes the null string
    void assign(const char* text);           // text may lie inside this string
    void assign(const char* text, int n);
    void assignInQuotes(const char* text, int n);
    void assignInQuotes(const char* text);
    void assignConcat(const char* a, const char* b);
    void assignConcat(const char* a, const char* b, const char* c);

    // Appending; the appended text may lie inside this string's own text.
    void append(const char* text, int n);
    void append(const char* text);
    void append(const UTString& other);
    void append(char c);
    void appendInQuotes(const char* text, int n);
    void appendInQuotes(const char* text);
    // The quoted form only when the text holds a space or a quote character.
    void appendQuoted(const char* text, int n);
    void appendQuoted(const char* text);
    // Makes the text n characters longer (NUL at the new end) and returns the
    // first new position, for the caller to fill.
    char* extend(int n);

    // Changing characters (each makes the representation private first).
    void setCharAt(int i, char c);
    char replaceCharAt(int i, char c);
    void erase(int pos, int count);
    void replace(int pos, int count, const char* text);

    // Reading.
    const char* c_str() const { return m_s; }
    char operator[](int i) const { return m_s[i]; }
    int length() const;
    bool isNull() const;
    bool isEmpty() const { return m_s[0] == 0; }
    UTString substr(int pos, int count = -1) const;
    int copyTo(char* out, int max, int pos = 0) const;
    int find(char c, int from = 0) const;
    int find(const char* text, int from = 0) const;
    int rfind(const char* text, int end = -1) const;
    int hash(u32 buckets) const;
    void wrapped(UTString* out, u32 width, const char* firstPrefix, const char* nextPrefix,
                 u32* breaks = nullptr) const;
    void wrap(u32 width, const char* firstPrefix, const char* nextPrefix, u32* breaks = nullptr);

    // Comparing: the first character compares as a signed byte, the rest in
    // unsigned byte order (strcmp).  A null text counts as "".
    static int compare(const char* a, const char* b);
    int compare(const UTString& other) const { return compare(m_s, other.m_s); }
    int compare(const char* text) const { return compare(m_s, text ? text : ""); }
    bool operator<(const UTString& other) const { return compare(m_s, other.m_s) < 0; }
    bool operator<(const char* text) const { return text && compare(m_s, text) < 0; }
    bool operator==(const UTString& other) const;
    bool operator==(const char* text) const;
    bool operator!=(const UTString& other) const { return !(*this == other); }
    bool operator!=(const char* text) const { return !(*this == text); }

    // Formatted text (the system's printf forms, including %I64d and %zx).
    UTString& appendVPrintf(const char* format, va_list args);
    UTString& vprintf(const char* format, va_list args);
    UTString& printf(const char* format, ...);
    UTString& appendPrintf(const char* format, ...);

    // The header word just before the characters (header size and count).
    u64 repWord() const { return reinterpret_cast<const u64*>(m_s)[-1]; }

private:
    char* openAtEnd(int n);   // room for n more characters; see the .cpp
    void makePrivate();
    void appendRaw(const char* text, int n);
    void appendQuotedForm(const char* text, int n);

    char* m_s;
};

UTString operator+(const UTString& a, const UTString& b);
UTString operator+(const char* a, const UTString& b);
UTString operator+(const UTString& a, const char* b);
