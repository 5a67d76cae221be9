// The task info file: the binary form of a whole target model
// (TraceAppInfo::writeTaskInfoFile / TraceAppInfo::readTaskInfoFile).
//
// Values of two or more bytes are written little-endian; the reader is told
// by its caller when the file has the other byte order.  Strings are a u16
// length and that many bytes.  The reader accepts every older layout of the
// file (versions 0 to 6, task tags 1001 to 1003, address-space records 1001
// to 1005 or without a head).
#pragma once

#include <cstdio>

#include "base/gen_types.h"
#include "host/model/target_model.h"

// Where the reader takes its bytes from.
class TaskInfoSource {
public:
    virtual ~TaskInfoSource() = default;
    // The next byte (0 past the end of the data).
    virtual u8 readByte() = 0;
    // Moves the read position; the reader only steps back 4 bytes from the
    // current position (offset -4, origin SEEK_CUR).
    virtual void skip(i64 offset, int origin) = 0;
    // Asked for a memory range whose flags carry TRACE_MEM_RANGE_RESOLVE: on
    // true the range's program file becomes a copy of *name and *offset is
    // added to its 32-bit file offset.
    virtual bool resolveFile(const char** name, u64* offset) = 0;
    // True once a byte beyond the end of the data was asked for; the reader
    // then stops and answers false instead of building records of zeros.
    virtual bool overrun() const { return false; }
};

// A source over bytes in memory (not copied).  resolveFile answers false.
class TaskInfoMemorySource : public TaskInfoSource {
public:
    TaskInfoMemorySource(const u8* data, u64 size) : m_data(data), m_size(size) {}
    u8 readByte() override;
    void skip(i64 offset, int origin) override;
    bool resolveFile(const char**, u64*) override { return false; }
    bool overrun() const override { return m_pos > m_size; }
    u64 position() const { return m_pos; }

private:
    const u8* m_data;
    u64 m_size;
    u64 m_pos = 0;
};

// A source over an open binary file stream (not closed by the source).
// resolveFile answers false.
class TaskInfoFileSource : public TaskInfoSource {
public:
    explicit TaskInfoFileSource(FILE* f) : m_file(f) {}
    u8 readByte() override;
    void skip(i64 offset, int origin) override;
    bool resolveFile(const char**, u64*) override { return false; }
    bool overrun() const override { return m_past_end > 0; }

private:
    FILE* m_file;
    u64 m_past_end = 0;  // bytes asked for beyond the end of the file
};

enum : u32 {
    TASK_INFO_FILE_VERSION = 6,
    TASK_INFO_TASK_TAG = 1003,
    TASK_INFO_AS_VERSION = 1005,
    TASK_INFO_AS_MAGIC = 0xAB0CD0EFu,
};
