// Message logs of the transport endpoints: one text line at a time is
// collected in a buffer ("SEND: ", "RECV: " and "REPLY: " lines and the
// endpoint's notes) and, when complete, recorded in the event log under the
// endpoint's label and handed to the log's output: nothing (QTPLog), a file
// (QTPFileLog), a file with a time-of-day stamp before every line
// (TimestampedQTPFileLog), or standard error with the stamp
// (TimestampedQTPStdErrLog).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/gen_io.h"
#include "base/gen_types.h"

class QTPSpecClass;

class QTPLog {
public:
    enum : u32 { INITIAL_CAPACITY = 16384, SHRINK_ABOVE = 65536 };

    QTPLog();
    virtual ~QTPLog();
    QTPLog(const QTPLog&) = delete;
    QTPLog& operator=(const QTPLog&) = delete;

    // Called when a line begins.
    virtual void beginLine(QTPSpecClass* originator);
    // Called with each finished line (ending in a line feed).
    virtual void writeLine(const char* text);

    void append(const char* text);
    void appendBytes(const char* bytes, u32 count);
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vprintf(const char* format, va_list args);
    // "0x" and the value in lower-case hex without leading zeros, then ", "
    // with the comma flag.
    void hexWords(u32 value, bool comma);
    void hexWords64(u64 value, bool comma);

    void logStart(QTPSpecClass* originator);
    void logEnd(QTPSpecClass* originator);

    // When on, the buffer grows to hold a whole line; when off, a line is cut
    // at capacity - 1 characters.
    void setFullMessageMode(bool on) { m_full = on ? 1 : 0; }
    bool fullMessageMode() const { return m_full != 0; }
    // Whether the line has reached its cut (full-message mode off): nothing
    // more is appended to it, so a writer of many values may stop.
    bool isCut() const { return !m_full && m_length + 1 >= m_capacity; }

    const char* text() const { return m_buffer; }
    u32 length() const { return m_length; }
    u32 capacity() const { return m_capacity; }

    // A new text with the local time of day (caller frees with gen_free).
    static char* newTimeString();

    // Where finished lines and notes go in the event log: (channel, text).
    // Null restores the event-logging library.
    typedef void (*EventSink)(const char* channel, const char* text);
    static void setEventSink(EventSink sink);

protected:
    void appendTimestamp();

private:
    bool growFor(u32 extra);
    const char* labelOf(QTPSpecClass* originator);

    u8 m_full = 0;
    char* m_buffer;
    u32 m_capacity;
    u32 m_length = 0;
    QTPSpecClass* m_last_originator = nullptr;
    std::string m_last_label;
    bool m_have_label = false;
};

class QTPFileLog : public QTPLog {
public:
    // Creates (truncates) the file through gen_open_output; when it cannot be
    // made, that is reported and nothing is logged. Every line written to it
    // is checked: the first failure is reported once with the file and the
    // reason, and nothing more is written.
    explicit QTPFileLog(const char* path);
    QTPFileLog(FILE* file, bool owns_file);
    ~QTPFileLog() override;
    void writeLine(const char* text) override;
    FILE* file() const { return m_file; }
    bool isOpen() const { return m_file != nullptr; }

protected:
    gen_output_file m_out;  // the file made from a path (fd -1 otherwise)
    FILE* m_file;
    u8 m_owns;
};

class TimestampedQTPFileLog : public QTPFileLog {
public:
    explicit TimestampedQTPFileLog(const char* path) : QTPFileLog(path) {}
    TimestampedQTPFileLog(FILE* file, bool owns_file) : QTPFileLog(file, owns_file) {}
    void beginLine(QTPSpecClass* originator) override;
};

class TimestampedQTPStdErrLog : public QTPLog {
public:
    void beginLine(QTPSpecClass* originator) override;
    void writeLine(const char* text) override;
};
