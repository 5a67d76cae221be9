// Transport messages: the frame of one message (a header of eleven
// little-endian 32-bit words, the body, padding to a whole number of words),
// its kinds and flag bits, the status record of every transport operation,
// and QTPMessage, the in-memory message through which the transport builds,
// queues and parses messages.
//
//   word 0 header_size      bytes of header; written as 44, read 32..128
//   word 1 body_size        body bytes behind the header, padding excluded
//   word 2 sender_rn        sender's routing number
//   word 3 receiver_rn      receiver's routing number (forwarding key)
//   word 4 sequence         given by the sending transport when queued
//   word 5 reply_sequence   0 in a request; the answered sequence in a reply
//   word 6 kind             QTP_KIND_*; 0xFFFFFFFF in a reply
//   word 7 index            receive-table index, control message id, or -1
//   word 8 flags            QTP_FLAG_*
//   word 9 chain            origin << 16 | chain number
//   word 10 depth           nesting depth in the chain (low 16 bits)
#pragma once

#include <string>
#include <vector>

#include "base/gen_types.h"
#include "util/ut_buffer.h"

// Status of a transport or endpoint operation. The text is a constant string,
// never freed; it is "" when the code is QTP_OK.
struct QTPStatus {
    const char* text = "";
    u32 code = 0;

    void clear() {
        text = "";
        code = 0;
    }
    void set(u32 c, const char* t) {
        code = c;
        text = t;
    }
    bool ok() const { return code == 0; }
};

enum : u32 {
    QTP_OK = 0,
    QTP_ERR_CONNECTION = 1,   // connection or socket failure; virtual connection down
    QTP_ERR_STATE = 3,        // not allowed in this state, or an invalid message
    QTP_ERR_CLOSED = 5,       // the connection is closed
    QTP_ERR_TIMEOUT = 7,      // a time limit ran out
    QTP_ERR_UNSUPPORTED = 8,  // the peer does not know the message
};

// Message kinds (header word 6).
enum : u32 {
    QTP_KIND_NONE = 0,  // never queued
    QTP_KIND_DROP = 4,
    QTP_KIND_SYNC = 5,
    QTP_KIND_CHANNEL = 6,
    QTP_KIND_CONTROL = 12,
    QTP_KIND_COMMAND = 13,
    QTP_KIND_ASCII = 14,
    QTP_KIND_BINARY = 15,
    QTP_KIND_REPLY = 0xFFFFFFFFu,
};

// Control messages (header word 7 of kind 12).
enum : u32 {
    CTL_MID_NEGOTIATE = 1,
    CTL_MID_INTERFACE = 2,
    CTL_MID_SYNC = 3,
};

// Flag bits (header word 8).
enum : u32 {
    QTP_FLAG_REPLY_REQUESTED = 0x1,
    QTP_FLAG_ONE_WAY = 0x2,
    QTP_FLAG_CHAIN_BOUND = 0x4,
    QTP_FLAG_IMMEDIATE = 0x10,
    QTP_FLAG_IMMEDIATE_ROW = 0x20,
    QTP_FLAG_EXCLUSIVE = 0x40,
    QTP_FLAG_LOW_WORD_FIRST = 0x200,  // body order: 64-bit low word first, array size bytes
};

// Frame limits.
enum : int {
    QTP_HEADER_SIZE = 44,       // header this program writes
    QTP_HEADER_WORDS = 11,
    QTP_MIN_HEADER_SIZE = 32,   // accepted from a peer
    QTP_MAX_HEADER_SIZE = 128,
    QTP_MESSAGE_CAPACITY = 108, // initial capacity of a new message
};

// Bytes a frame of header plus body occupies in the stream (rounded up to 4).
inline i64 qtp_frame_span(i64 header_size, i64 body_size) { return (header_size + body_size + 3) & ~i64(3); }

// Whether a received header_size / body_size pair is acceptable.
inline bool qtp_valid_frame_sizes(i32 header_size, i32 body_size) {
    return header_size >= QTP_MIN_HEADER_SIZE && header_size <= QTP_MAX_HEADER_SIZE && (header_size & 3) == 0 &&
           body_size >= 0;
}

class QTPMessage {
public:
    // A new outgoing message: header_size 44, body_size and sequence 0, the
    // body's write position at byte 44. Allocate with new; release with
    // destroy() (or delete).
    QTPMessage(u32 sender_rn, u32 receiver_rn, u32 kind, u32 index, u32 reply_sequence, u32 flags, u32 chain,
               u32 depth);
    ~QTPMessage() = default;
    QTPMessage(const QTPMessage&) = delete;
    QTPMessage& operator=(const QTPMessage&) = delete;

    // A received message over a private copy of header_size + body_size
    // bytes. Words missing from a short header stay 0, words beyond the
    // eleventh are skipped. The read position, the binary search start and
    // the ascii search start are the first body byte, the binary search end
    // the end of the body. Null when a size is negative or their sum
    // exceeds 2 GiB; the caller has checked the sizes (qtp_valid_frame_sizes).
    static QTPMessage* fromBytes(const void* bytes, i32 header_size, i32 body_size);

    // Completes an outgoing message: stores the sequence, appends one zero
    // word at the next 4-byte boundary, sets header_size 44 and body_size to
    // the bytes behind the header, and writes the eleven words at byte 0.
    void finishHeader(u32 sequence);
    // The same with the sequence left as it is.
    void finishHeader();

    // The frame's first byte; header_size + body_size bytes are valid after
    // finishHeader (and in a received message).
    const char* rawBytes() const { return body.data(); }
    i32 frameBytes() const { return i32(header_size) + i32(body_size); }
    // The bytes an outgoing message will have as a frame once finished (the
    // body written so far and the zero word behind it).
    i64 finishedFrameBytes() const {
        const i64 written = body.writeOffset() < QTP_HEADER_SIZE ? QTP_HEADER_SIZE : body.writeOffset();
        return ((written + 3) & ~i64(3)) + 4;
    }

    // Frees the body buffer and the object.
    void destroy() { delete this; }

    // Changes the flags and keeps the body's 64-bit order in step with bit 9.
    void setFlags(u32 f);

    bool isReply() const { return reply_sequence != 0; }

    UTBuffer body;  // the whole frame from byte 0

    u32 header_size = QTP_HEADER_SIZE;
    u32 body_size = 0;
    u32 sender_rn = 0;
    u32 receiver_rn = 0;
    u32 sequence = 0;
    u32 reply_sequence = 0;
    u32 kind = 0;
    u32 index = 0;
    u32 flags = 0;
    u32 chain = 0;
    u32 depth = 0;

    u8 delayed = 0;            // delivery was postponed
    u8 warned_length = 0;      // binary reader: a field length of 0 or below was warned of
    i32 bsearch_start = 0;     // binary reader: current scope
    i32 bsearch_end = 0;
    // Binary reader: per tag searched in the open scopes, where its search
    // goes on (no field of the tag before it is left to find). The entries
    // from cursor_base on belong to the innermost scope.
    struct TagCursor {
        i32 tag;
        i32 offset;
    };
    std::vector<TagCursor> tag_cursors;
    i32 cursor_base = 0;
    // Binary reader: why the body cannot be taken as it is; empty while it
    // can.
    std::string malformed;
    i32 ascii_search_start = 0;  // ascii reader: where the next field search begins

private:
    struct Received {};
    QTPMessage(Received, int capacity);
    void writeWords();
};
