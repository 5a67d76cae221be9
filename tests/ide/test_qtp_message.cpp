// Transport message frames: finishing outgoing messages and parsing received ones.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ide/transport/qtp_message.h"

namespace {

// Reads the i-th 32-bit word, at byte offset 4*i, in host byte order. memcpy makes no assumption
// about the pointer's alignment.
u32 word(const char* p, int i) {
    u32 v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}

// Lays the header words and then the body bytes into one buffer, in the form fromBytes takes.
std::vector<char> frame(const std::vector<u32>& words, const std::vector<char>& body) {
    std::vector<char> out(words.size() * 4);
    std::memcpy(out.data(), words.data(), out.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(QtpMessage, EmptyMessageIsHeaderPlusOneZeroWord) {
    // The header is 11 words (44 bytes) and the empty body is one zero word, so the frame is 48
    // bytes. Word 0 holds 44 and word 1 holds 4. The number given to finishHeader lands in word 4.
    QTPMessage* m = new QTPMessage(7, 9, QTP_KIND_BINARY, 3, 0, QTP_FLAG_ONE_WAY, 0x00050006, 2);
    m->finishHeader(42);
    ASSERT_EQ(m->frameBytes(), 48);
    const char* p = m->rawBytes();
    const u32 expect[11] = {44, 4, 7, 9, 42, 0, QTP_KIND_BINARY, 3, QTP_FLAG_ONE_WAY, 0x00050006, 2};
    for (int i = 0; i < 11; i++) EXPECT_EQ(word(p, i), expect[i]) << "word " << i;
    EXPECT_EQ(word(p, 11), 0u);
    m->destroy();
}

TEST(QtpMessage, BodyIsPaddedToWholeWordsBeforeTheTerminator) {
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_ASCII, 0, 0, 0, 0, 0);
    m->body.putRaw("abcde");  // 5 bytes of text
    m->finishHeader(2);
    // Worked sizes: 5 bytes of text are padded to 8, then the zero word makes 12. The terminator
    // sits at word 13, that is (44 + 8) / 4.
    EXPECT_EQ(m->body_size, 12u);  // 5 text + 3 padding + zero word
    EXPECT_EQ(m->frameBytes() % 4, 0);
    EXPECT_EQ(word(m->rawBytes(), 1), 12u);
    EXPECT_EQ(std::memcmp(m->rawBytes() + 44, "abcde", 5), 0);
    EXPECT_EQ(word(m->rawBytes(), 13), 0u);
    m->destroy();
}

TEST(QtpMessage, FlagBit9SelectsTheBodyWordOrder) {
    QTPMessage* m = new QTPMessage(0, 0, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
    EXPECT_EQ(m->body.format(), 0);
    // Setting QTP_FLAG_LOW_WORD_FIRST switches the body format from 0 to 1. In ReceivedHeaderSizes
    // the same happens with flags 0x200.
    m->setFlags(QTP_FLAG_LOW_WORD_FIRST | QTP_FLAG_REPLY_REQUESTED);
    EXPECT_EQ(m->body.format(), 1);
    m->destroy();
}

TEST(QtpMessage, ReceivedHeaderSizes) {
    struct Case {
        u32 header_size;
        u32 flags_expected, chain_expected, depth_expected;
    };
    // A 32-byte header has only 8 words, so flags, chain and depth (words 8-10) read as 0. At 44
    // and 128 bytes they are read, and the 0xEEEEEEEE filler beyond word 10 is skipped. The body
    // and search offsets all start at header_size.
    for (Case c : {Case{32, 0, 0, 0}, Case{44, 0x200, 0x10002, 3}, Case{128, 0x200, 0x10002, 3}}) {
        std::vector<u32> words(c.header_size / 4, 0xEEEEEEEE);
        const u32 base[11] = {c.header_size, 8, 5, 6, 2, 0, QTP_KIND_BINARY, 4, 0x200, 0x10002, 3};
        for (size_t i = 0; i < words.size() && i < 11; i++) words[i] = base[i];
        std::vector<char> body = {'x', 'y', 'z', 0, 0, 0, 0, 0};
        std::vector<char> bytes = frame(words, body);
        QTPMessage* m = QTPMessage::fromBytes(bytes.data(), i32(c.header_size), 8);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->header_size, c.header_size);
        EXPECT_EQ(m->body_size, 8u);
        EXPECT_EQ(m->sender_rn, 5u);
        EXPECT_EQ(m->receiver_rn, 6u);
        EXPECT_EQ(m->kind, QTP_KIND_BINARY);
        EXPECT_EQ(m->flags, c.flags_expected) << c.header_size;
        EXPECT_EQ(m->chain, c.chain_expected) << c.header_size;
        EXPECT_EQ(m->depth, c.depth_expected) << c.header_size;
        EXPECT_EQ(m->body.format(), c.flags_expected ? 1 : 0);
        EXPECT_EQ(m->body.readOffset(), i32(c.header_size));
        EXPECT_EQ(m->bsearch_start, i32(c.header_size));
        EXPECT_EQ(m->bsearch_end, i32(c.header_size + 8));
        EXPECT_EQ(m->ascii_search_start, i32(c.header_size));
        EXPECT_EQ(*m->body.readPtr(), 'x');
        m->destroy();
    }
}

TEST(QtpMessage, FrameSizeChecksAndSpan) {
    // The span is header plus body, rounded up to whole words: 36 + 3 = 39 gives 40. At 44 + 4 =
    // 48 no extra word is added.
    EXPECT_EQ(qtp_frame_span(44, 1), 48);
    EXPECT_EQ(qtp_frame_span(36, 3), 40);
    EXPECT_EQ(qtp_frame_span(44, 4), 48);
    struct Case {
        i32 hs, bs;
        bool valid;
    } cases[] = {{32, 0, true}, {128, 0, true}, {44, 100, true}, {30, 0, false}, {34, 0, false},
                 {132, 0, false}, {28, 0, false}, {44, -1, false}, {0, 0, false}};
    for (const Case& c : cases) EXPECT_EQ(qtp_valid_frame_sizes(c.hs, c.bs), c.valid) << c.hs << " " << c.bs;
    EXPECT_EQ(QTPMessage::fromBytes("", -4, 0), nullptr);
    EXPECT_EQ(QTPMessage::fromBytes("", 44, -1), nullptr);
}

// The four text bytes fill the body exactly. strlen returning 4 shows the copy adds a zero byte
// after them.
TEST(QtpMessage, ReceivedTextBodyAlwaysEndsInAZeroByte) {
    // A peer that sends text without any zero byte: the copy still ends in one.
    std::vector<u32> words = {44, 4, 0, 0, 2, 0, QTP_KIND_ASCII, 0, 0, 0, 0};
    std::vector<char> bytes = frame(words, {'a', 'b', 'c', 'd'});
    QTPMessage* m = QTPMessage::fromBytes(bytes.data(), 44, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::strlen(m->rawBytes() + 44), 4u);
    m->destroy();
}

}  // namespace
