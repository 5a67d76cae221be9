// UTStrBuf: a string builder owning its storage alone.
//
// The storage runs from begin to capacity end; the text is the characters
// from the read position to the write position, where a NUL always stands.
// Every byte from the write position to the end of the storage is zero
// (storage is zeroed when made or grown, and shortening zeroes what it gives
// up), so the text stays NUL-terminated whatever is appended.  Appending
// operations keep one byte free for the terminator; the beginning of the
// text can be consumed by moving the read position.  Positions and lengths
// are counted from the read position.
#pragma once

#include <cstdarg>

#include "base/gen_types.h"

class UTString;

class UTStrBuf {
public:
    UTStrBuf();                              // 8 bytes of storage, empty text
    explicit UTStrBuf(int capacity);         // at least 1 byte
    UTStrBuf(const char* text);              // storage exactly one byte longer than the text
    UTStrBuf(const char* text, int n);       // at most n characters
    UTStrBuf(const UTStrBuf& other);         // the other's unread text
    UTStrBuf(const UTString& text);
    ~UTStrBuf();

    UTStrBuf& operator=(const UTStrBuf& other);
    void assign(const char* text);           // text must not lie inside this builder

    // Hands the unread text (moved to the front of the storage) to the
    // caller, who releases it through the allocator's free hook.  The builder
    // must only be destroyed afterwards; with destroy set, this heap-allocated
    // builder is deleted here.
    char* detach(bool destroy = false);

    // Appending.
    void appendChar(char c);                 // a NUL is ignored
    char* appendNul();                       // a NUL separator; returns its position
    void appendN(const char* text, int n);   // at most n characters, stopping at a NUL
    void append(const char* text);
    void append(const UTString& text);
    void appendInQuotes(const char* text);
    void appendInQuotes(const char* text, int n);
    void appendQuoted(const char* text);     // quoted only when needsQuoting
    void appendQuoted(const char* text, int n);
    static bool needsQuoting(const char* text, int n = -1);

    // Formatting (the system's printf forms); a NUL produced by the format is
    // dropped.
    void printf(const char* format, ...);
    void vprintf(const char* format, va_list args);
    static int formatSink(UTStrBuf* buf, char c);

    // Storage.
    void grow(int need);
    void reserve(int n);
    void clear();

    // Consuming and editing.
    char firstChar() const { return *m_read; }
    char lastChar() const { return m_write > m_read ? m_write[-1] : 0; }
    void skipOne();
    void skip(int n);
    void chop();
    void trimLeft();
    void trimRight();
    void erase(int pos, int count);
    UTStrBuf substr(int pos, int count = -1) const;
    int copyTo(char* out, int max, int pos = 0) const;
    int find(char c, int from = 0) const;
    int find(const char* text) const;

    // Reading.
    const char* c_str() const { return m_read; }      // the unread text
    int length() const { return int(m_write - m_read); }
    bool isEmpty() const { return m_write == m_read; }
    int capacity() const { return int(m_capEnd - m_begin); }
    const char* storage() const { return m_begin; }    // begin of the storage

private:
    void setStorage(const char* text, int n, int capacity);
    void ensureRoom(int n);                  // room for n more characters and the NUL

    char* m_begin;
    char* m_capEnd;
    char* m_read;
    char* m_write;
};
