// Message logs of the transport endpoints.
#include "ide/transport/qtp_log.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/kitel.h"
#include "ide/transport/qtp_ascii.h"
#include "ide/transport/qtp_endpoint.h"

namespace {

// Shared by every QTPLog in the process and set through setEventSink; while it is null, lines and
// notes go to KITEL_LogString.
QTPLog::EventSink g_sink = nullptr;

// Finished lines from logEnd and the leftover-data notes from logStart both reach the event log
// through here.
void record(const char* channel, const char* text) {
    if (g_sink)
        g_sink(channel, text);
    else
        KITEL_LogString(channel, text);
}

// The buffer starts as an empty text of capacity bytes, zero-filled.
char* allocBuffer(u32 capacity) {
    char* b = static_cast<char*>(gen_calloc_checked(capacity, 1));
    b[0] = 0;
    return b;
}

}  // namespace

void QTPLog::setEventSink(EventSink sink) { g_sink = sink; }

// Every log starts with a 16384-byte buffer and an empty line; logEnd returns an outgrown
// full-mode buffer to this size.
QTPLog::QTPLog() : m_buffer(allocBuffer(INITIAL_CAPACITY)), m_capacity(INITIAL_CAPACITY) {}

QTPLog::~QTPLog() { gen_free(m_buffer); }

// The base log writes no output of its own, so a plain QTPLog only records its lines in the event
// log.
void QTPLog::beginLine(QTPSpecClass*) {}
void QTPLog::writeLine(const char*) {}

// Makes room so that capacity - 1 >= length + extra (full-message mode only).
bool QTPLog::growFor(u32 extra) {
    // Counted in 64 bits so that a length and an extra near the u32 limit cannot wrap. Example:
    // length 16000, extra 500, capacity 16384 gives need 16501, and the capacity doubles once to
    // 32768.
    u64 need = u64(m_length) + extra + 1;
    if (need <= m_capacity) return true;
    // need is below 2^33, so doubling a u64 from at least 1 ends.
    u64 cap = m_capacity != 0 ? m_capacity : 1;
    while (cap < need) cap *= 2;
    // Above 2^31 - 1 bytes the buffer is left as it is and false is returned, so the caller falls
    // back to cutting the line.
    if (cap > 0x7FFFFFFFu) return false;
    char* b = static_cast<char*>(gen_realloc_checked(m_buffer, i64(cap)));
    if (!b) return false;
    m_buffer = b;
    m_capacity = u32(cap);
    return true;
}

void QTPLog::appendBytes(const char* bytes, u32 count) {
    if (!bytes || count == 0) return;
    // In full-message mode the buffer is grown first; if growing fails, the cut below still
    // applies.
    if (m_full) growFor(count);
    // A line that has reached capacity - 1 characters takes no more bytes, and the rest is dropped
    // without notice.
    if (m_length >= m_capacity - 1) return;
    u32 room = m_capacity - 1 - m_length;
    // Only the bytes that fit are copied, so a cut line keeps the leading part of the text.
    u32 n = count < room ? count : room;
    memcpy(m_buffer + m_length, bytes, n);
    m_length += n;
    m_buffer[m_length] = 0;
}

void QTPLog::append(const char* text) {
    if (!text) return;
    appendBytes(text, u32(strlen(text)));
}

void QTPLog::vprintf(const char* format, va_list args) {
    if (!format) return;
    // Only cut mode stops at a full buffer; full-message mode goes on, because the buffer can
    // still grow.
    if (!m_full && m_length >= m_capacity - 1) return;
    va_list copy;
    // The first formatting pass uses up args, so the retry after growing needs its own copy.
    va_copy(copy, args);
    u32 room = m_capacity - m_length;
    int n = gen_vsnprintf(m_buffer + m_length, room, format, args);
    // On a formatting error the text is ended again at the unchanged length, so any partial output
    // is dropped.
    if (n < 0) {
        m_buffer[m_length] = 0;
    } else if (u32(n) < room) {
        m_length += u32(n);
    } else if (m_full && growFor(u32(n))) {
        n = gen_vsnprintf(m_buffer + m_length, m_capacity - m_length, format, copy);
        if (n >= 0) m_length += u32(n);
        m_buffer[m_length] = 0;
    } else {
        // Cut at the buffer's end.
        m_length = m_capacity - 1;
        m_buffer[m_length] = 0;
    }
    va_end(copy);
}

void QTPLog::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void QTPLog::hexWords(u32 value, bool comma) { printf(comma ? "0x%x, " : "0x%x", value); }

void QTPLog::hexWords64(u64 value, bool comma) {
    printf(comma ? "0x%llx, " : "0x%llx", static_cast<unsigned long long>(value));
}

const char* QTPLog::labelOf(QTPSpecClass* o) {
    if (!o) return "NULL originator";
    // The label is cached by originator pointer alone, so label() runs again only when another
    // endpoint logs or nothing is cached yet. The returned pointer stays valid until the next
    // call.
    if (o != m_last_originator || !m_have_label) {
        m_last_originator = o;
        m_last_label = o->label();
        m_have_label = true;
    }
    return m_last_label.c_str();
}

void QTPLog::logStart(QTPSpecClass* o) {
    // Text left over from a line that was never ended is reported under the originator's label and
    // under QTPLogError, then thrown away.
    if (m_length != 0) {
        const char* note = "logStart called but still have log data";
        record(o ? o->label() : "NULL originator", note);
        record("QTPLogError", note);
        m_length = 0;
        m_buffer[0] = 0;
    }
    // beginLine runs after the reset, so a timestamping log puts its stamp at the very start of
    // the new line.
    beginLine(o);
}

void QTPLog::logEnd(QTPSpecClass* o) {
    m_buffer[m_length] = 0;
    // The event log receives the line without its final line feed; that character is put back
    // right after recording.
    bool had_lf = m_length > 0 && m_buffer[m_length - 1] == '\n';
    if (had_lf) m_buffer[m_length - 1] = 0;
    record(labelOf(o), m_buffer);
    if (had_lf) {
        m_buffer[m_length - 1] = '\n';
    } else if (m_length < m_capacity - 1 || (m_full && growFor(1))) {
        m_buffer[m_length++] = '\n';
        m_buffer[m_length] = 0;
    } else {
        m_buffer[m_length - 1] = '\n';
    }
    writeLine(m_buffer);
    m_length = 0;
    m_buffer[0] = 0;
    // After a long full-mode line, a buffer above 65536 bytes is replaced by a new 16384-byte one,
    // so a single large message does not keep the memory.
    if (m_full && m_capacity > SHRINK_ABOVE) {
        gen_free(m_buffer);
        m_buffer = allocBuffer(INITIAL_CAPACITY);
        m_capacity = INITIAL_CAPACITY;
    }
}

void QTPLog::appendTimestamp() {
    // One static buffer serves every log object.
    static char stamp[1024];
    format_local_time(stamp, sizeof stamp, ": ");
    append(stamp);
}

char* QTPLog::newTimeString() { return new_local_time_string(); }

QTPFileLog::QTPFileLog(const char* path) : m_file(nullptr), m_owns(1) {
    // If the file cannot be opened, m_file stays null and nothing is written. If it opens, the
    // stream belongs to m_out and is closed through gen_output_close, not fclose.
    if (gen_output_open_how(&m_out, path, "the transport log", GEN_OUTPUT_BUFFERED)) m_file = m_out.stream;
}
QTPFileLog::QTPFileLog(FILE* file, bool owns_file) : m_file(file), m_owns(owns_file ? 1 : 0) {}
QTPFileLog::~QTPFileLog() {
    // A log made from a path is closed through m_out; a log given a FILE closes it only when it
    // owns it.
    if (m_out.isOpen()) {
        gen_output_close(&m_out);
    } else if (m_file && m_owns) {
        fclose(m_file);
    }
}
void QTPFileLog::writeLine(const char* text) {
    if (m_out.isOpen()) {
        // Flushed only after a successful write, so every line reaches the file as soon as it is
        // logged.
        if (gen_output_write(&m_out, text, strlen(text))) gen_output_flush(&m_out);
    } else if (m_file) {
        fputs(text, m_file);
        fflush(m_file);
    }
}

void TimestampedQTPFileLog::beginLine(QTPSpecClass*) { appendTimestamp(); }

void TimestampedQTPStdErrLog::beginLine(QTPSpecClass*) { appendTimestamp(); }
void TimestampedQTPStdErrLog::writeLine(const char* text) {
    fputs(text, stderr);
    fflush(stderr);
}
