// UTBuffer: growable byte buffer with typed put and get operations.
//
// The storage runs from begin to end; bytes are written at the write position
// and read from the read position (begin <= read <= write <= end).  Positions
// are exchanged as offsets from begin; a buffer holds less than 2 GiB.
//
// Layout of values (the message transport's wire format; host little-endian
// byte order; "aligned to n" moves the position up to the next offset from
// begin that n divides, skipping bytes without writing them):
//   u8                      1 byte
//   u16                     aligned to 2, 2 bytes
//   u32, float              aligned to 4, 4 bytes
//   u64, double             two u32: format flag 0 high word first, 1 low first
//   raw text                the characters, no length, no NUL, no alignment
//   string                  u32 length counting the NUL, then the characters
//                           and the NUL unaligned; null is the u32 0 alone
//   array                   format flag 1 only: one byte of element width;
//                           then, aligned to 2 (width 2) or 4 (widths 4, 8),
//                           the elements; width 8 as two u32 in u64 order
//   counted array           u32 element count, then the array
//
// Reads never fail: a value that does not fit before the write position gives
// zeros (or the bytes that remain, for u16 and u32) and leaves the read
// position at the write position.  Counts and lengths read from the data are
// bounded by the bytes that remain, so hostile values are refused without
// allocating or reading past the data.
#pragma once

#include "base/gen_types.h"

class UTBuffer {
public:
    UTBuffer();                              // no storage yet
    explicit UTBuffer(int capacity);         // zeroed storage
    UTBuffer(const void* bytes, int n);      // a copy, all readable
    ~UTBuffer();
    UTBuffer(const UTBuffer&) = delete;
    UTBuffer& operator=(const UTBuffer&) = delete;

    // State.
    char* data() const { return m_begin; }
    const char* readPtr() const { return m_read; }
    char* writePtr() const { return m_write; }
    int readOffset() const { return int(m_read - m_begin); }
    int writeOffset() const { return int(m_write - m_begin); }
    int capacity() const { return int(m_end - m_begin); }
    int readable() const { return int(m_write - m_read); }
    u8 format() const { return m_format; }
    void setFormat(u8 format) { m_format = format; }
    bool pendingCR() const { return m_pendingCR != 0; }

    // Positions (each returns the previous offset where stated).
    int seekRead(int offset);
    int seekWrite(int offset);               // grows when beyond the storage
    int skipRead(int delta);
    void limitRead(int n);
    void readLast(int n);
    int compact();                           // returns the bytes dropped
    char* grow(int need);                    // returns the write pointer

    // Sequential puts.
    void putU8(u8 v);
    void putU16(u16 v);
    void putU32(u32 v);
    void putU64(u64 v);
    void putFloat(float v);
    void putDouble(double v);
    void putRaw(const char* text);
    void putString(const char* text);        // text may be null
    void putArray(const void* elements, int count, int width);
    void putCountedArray(const void* elements, int count, int width);

    // Puts at a running offset; the write position stays where it is.
    void putU32At(int* offset, u32 v);
    void putU64At(int* offset, u64 v);
    void putArrayAt(int* offset, const void* elements, int count, int width);

    // Sequential gets.
    u8 getU8();
    u16 getU16();
    u32 getU32();
    u64 getU64();
    float getFloat();
    double getDouble();
    char* getString();                       // allocated copy, or null
    const char* getStringInPlace();          // into the storage, or null
    void getArray(void* out, int count, int width);
    void* getCountedArray(int* count, int width);  // allocated, or null

    // Gets at a running offset; the read position stays where it is.
    u8 getU8At(int* offset);
    u16 getU16At(int* offset);
    u32 getU32At(int* offset);
    u64 getU64At(int* offset);
    float getFloatAt(int* offset);
    double getDoubleAt(int* offset);
    char* getStringAt(int* offset);
    const char* getStringInPlaceAt(int* offset);
    void getArrayAt(int* offset, void* out, int count, int width);
    void* getCountedArrayAt(int* offset, int* count, int width);
    // The elements of width bytes that the counted array whose count word is
    // at offset holds, whatever its count says.
    u64 countedArrayRoomAt(int offset, int width) const;

    // Text helpers.
    char* readLine(bool takeRest);
    int appendText(const void* bytes, int n);
    int crlfToLf(int from);
    int lfToCrlf(int from);

private:
    void ensureRoom(i64 need);               // room for need more bytes at write
    void alignWrite(int n);
    void putBytes(const void* bytes, i64 n);
    void putArrayBody(const void* elements, int count, int width);

    // Reading cores over a running offset bounded by the write position.
    u8 readU8(int* off) const;
    u16 readU16(int* off) const;
    u32 readU32(int* off) const;
    u64 readU64(int* off) const;
    const char* readStringPlace(int* off, u32* length) const;
    void readArray(int* off, void* out, int count, int width) const;
    void* readCountedArray(int* off, int* count, int width) const;

    char* m_begin = nullptr;
    char* m_read = nullptr;
    char* m_write = nullptr;
    char* m_end = nullptr;
    u8 m_format = 0;
    u8 m_pendingCR = 0;
};
