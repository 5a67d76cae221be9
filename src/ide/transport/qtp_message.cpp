// Transport message objects: making, finishing and parsing frames.
#include "ide/transport/qtp_message.h"

#include <climits>
#include <cstring>

namespace {

inline void storeLE32(char* p, u32 v) {
    p[0] = char(v);
    p[1] = char(v >> 8);
    p[2] = char(v >> 16);
    p[3] = char(v >> 24);
}

inline u32 loadLE32(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}

}  // namespace

QTPMessage::QTPMessage(u32 sender, u32 receiver, u32 kind_, u32 index_, u32 reply_seq, u32 flags_, u32 chain_,
                       u32 depth_)
    : body(QTP_MESSAGE_CAPACITY),
      sender_rn(sender),
      receiver_rn(receiver),
      reply_sequence(reply_seq),
      kind(kind_),
      index(index_),
      chain(chain_),
      depth(depth_) {
    setFlags(flags_);
    body.seekWrite(QTP_HEADER_SIZE);
    bsearch_start = bsearch_end = ascii_search_start = QTP_HEADER_SIZE;
}

QTPMessage::QTPMessage(Received, int capacity) : body(capacity) {}

void QTPMessage::setFlags(u32 f) {
    flags = f;
    body.setFormat((f & QTP_FLAG_LOW_WORD_FIRST) ? 1 : 0);
}

QTPMessage* QTPMessage::fromBytes(const void* bytes, i32 hsize, i32 bsize) {
    if (hsize < 0 || bsize < 0 || i64(hsize) + bsize > i64(INT_MAX) - 8) return nullptr;
    int n = hsize + bsize;
    // Four zero bytes stay behind the copy (outside the readable data), so a
    // text body always ends in a zero byte even when the peer sent none.
    QTPMessage* m = new QTPMessage(Received{}, n + 4);
    if (n > 0) std::memcpy(m->body.data(), bytes, size_t(n));
    m->body.seekWrite(n);

    u32 words[QTP_HEADER_WORDS] = {};
    int count = hsize <= QTP_HEADER_SIZE ? hsize / 4 : QTP_HEADER_WORDS;
    for (int i = 0; i < count; i++) words[i] = loadLE32(m->body.data() + 4 * i);
    words[0] = u32(hsize);
    words[1] = u32(bsize);
    m->header_size = words[0];
    m->body_size = words[1];
    m->sender_rn = words[2];
    m->receiver_rn = words[3];
    m->sequence = words[4];
    m->reply_sequence = words[5];
    m->kind = words[6];
    m->index = words[7];
    m->chain = words[9];
    m->depth = words[10];
    m->setFlags(words[8]);

    m->body.seekRead(hsize);
    m->bsearch_start = hsize;
    m->bsearch_end = n;
    m->ascii_search_start = hsize;
    return m;
}

void QTPMessage::writeWords() {
    char* p = body.data();
    const u32 words[QTP_HEADER_WORDS] = {header_size, body_size, sender_rn, receiver_rn, sequence, reply_sequence,
                                         kind,        index,     flags,     chain,       depth};
    for (int i = 0; i < QTP_HEADER_WORDS; i++) storeLE32(p + 4 * i, words[i]);
}

void QTPMessage::finishHeader(u32 seq) {
    sequence = seq;
    finishHeader();
}

void QTPMessage::finishHeader() {
    // The zero word ends a binary field list and terminates an ascii text.
    // An outgoing message's write position is never below the header.
    if (body.writeOffset() < QTP_HEADER_SIZE) body.seekWrite(QTP_HEADER_SIZE);
    body.putU32(0);
    header_size = QTP_HEADER_SIZE;
    body_size = u32(body.writeOffset() - QTP_HEADER_SIZE);
    writeWords();
}
