// Delivery rules of the transport: deliverability under call chains, chain
// words of requests and replies, replies that come before the wait, one-way
// sends, unclaimed messages.
#include <gtest/gtest.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "base/gen_msg.h"
#include "ide/transport/qtp_delivery.h"

namespace {

struct CallStateReset : ::testing::Test {
    void SetUp() override { qtp_install_delivery(); }
    void TearDown() override {
        QTPCallState& s = qtp_call_state();
        s.stack.clear();
        s.base.chain = 0;
        s.messageDepth = s.sendingDepth = s.exclusiveCount = 0;
    }
};

QTPMessage* msg(u32 flags, u32 chain, u32 depth, u32 reply_sequence = 0) {
    return new QTPMessage(2, 1, QTP_KIND_BINARY, 0, reply_sequence, flags, chain, depth);
}

TEST_F(CallStateReset, DeliverabilityTable) {
    struct Case {
        const char* what;
        i32 messageDepth, sendingDepth, exclusive;
        bool haveTop;
        u32 flags, chain, depth, reply;
        bool expect;
    };
    // The top entry, when present, is chain 0x00010005 at depth 2.
    const Case cases[] = {
        {"not nested", 0, 0, 0, false, QTP_FLAG_CHAIN_BOUND, 0x99, 1, 0, true},
        {"blocking write", 0, 1, 0, false, 0, 0, 1, 0, false},
        {"reply while nested", 1, 0, 0, true, QTP_FLAG_CHAIN_BOUND, 0x99, 1, 7, true},
        {"plain request while nested", 1, 0, 0, true, 0, 0x99, 1, 0, true},
        {"chain-bound, other chain", 1, 0, 0, true, QTP_FLAG_CHAIN_BOUND, 0x00010006, 3, 0, false},
        {"chain-bound, same chain deeper", 1, 0, 0, true, QTP_FLAG_CHAIN_BOUND, 0x00010005, 3, 0, true},
        {"chain-bound, same chain not deeper", 1, 0, 0, true, QTP_FLAG_CHAIN_BOUND, 0x00010005, 2, 0, false},
        {"chain-bound, no stack", 1, 0, 0, false, QTP_FLAG_CHAIN_BOUND, 0x00010005, 3, 0, false},
        {"chain-bound but immediate", 1, 0, 0, true, QTP_FLAG_CHAIN_BOUND | QTP_FLAG_IMMEDIATE, 0x42, 1, 0, true},
        {"exclusive wait, other chain", 1, 0, 1, true, 0, 0x42, 9, 0, false},
        {"exclusive wait, call back", 1, 0, 1, true, 0, 0x00010005, 3, 0, true},
        {"exclusive wait, immediate", 1, 0, 1, true, QTP_FLAG_IMMEDIATE, 0x42, 1, 0, true},
    };
    QTPTransport* t = new QTPTransport;
    for (const Case& c : cases) {
        QTPCallState& s = qtp_call_state();
        s.stack.clear();
        if (c.haveTop) s.stack.push_back(QTPChainEntry{1, 5, 2, 0});
        s.messageDepth = c.messageDepth;
        s.sendingDepth = c.sendingDepth;
        s.exclusiveCount = c.exclusive;
        QTPMessage* m = msg(c.flags, c.chain, c.depth, c.reply);
        EXPECT_EQ(t->isDeliverable(m), c.expect) << c.what;
        m->destroy();
    }
    // A request at the depth of a reply still in the reply list from the
    // same sender waits behind it.
    QTPCallState& s = qtp_call_state();
    s.messageDepth = 1;
    s.sendingDepth = s.exclusiveCount = 0;
    t->deliver(msg(0, 0x99, 4, 33));  // no listener: kept as a reply
    QTPMessage* m = msg(0, 0x99, 4);
    EXPECT_FALSE(t->isDeliverable(m));
    m->depth = 5;
    EXPECT_TRUE(t->isDeliverable(m));
    m->destroy();
    t->release();
}

TEST_F(CallStateReset, ChainWordsOfRequestsAndReplies) {
    QTPTransport* t = new QTPTransport;
    QTPTransport::setChainOrigin(0x12);
    QTPMessage* r1 = t->newRequest(1, 2, QTP_KIND_BINARY, 0, QTP_FLAG_ONE_WAY);
    QTPMessage* r2 = t->newRequest(1, 2, QTP_KIND_BINARY, 0, QTP_FLAG_ONE_WAY);
    EXPECT_EQ(r1->chain >> 16, 0x12u);
    EXPECT_EQ(r1->depth, 1u);
    EXPECT_EQ((r2->chain & 0xFFFF), (r1->chain & 0xFFFF) + 1);  // a new chain each
    // Inside a handler of message r2: requests continue its chain one deeper,
    // replies keep its depth.
    qtp_push_chain(r2);
    QTPMessage* n = t->newRequest(1, 2, QTP_KIND_BINARY, 0, QTP_FLAG_ONE_WAY);
    QTPMessage* rep = t->newReply(1, 2, 77, 0);
    EXPECT_EQ(n->chain, r2->chain);
    EXPECT_EQ(n->depth, 2u);
    EXPECT_EQ(rep->chain, r2->chain);
    EXPECT_EQ(rep->depth, 1u);
    EXPECT_EQ(rep->kind, QTP_KIND_REPLY);
    EXPECT_EQ(rep->index, 0xFFFFFFFFu);
    EXPECT_EQ(rep->reply_sequence, 77u);
    qtp_pop_chain();
    EXPECT_EQ(qtp_call_state().base.chain, 0u);
    for (QTPMessage* m : {r1, r2, n, rep}) m->destroy();
    QTPTransport::setChainOrigin(0);
    t->release();
}

TEST_F(CallStateReset, RepliesOneWaySendsAndUnclaimedMessages) {
    QTPTransport* a = new QTPTransport;
    QTPTransport* b = new QTPTransport;
    ASSERT_TRUE(QTPTransport::linkDirect(a, b));
    // A one-way send leaves depth and chain stack as they were.
    QTPStatus st;
    QTPMessage* m = a->newRequest(1, 2, QTP_KIND_BINARY, 3, QTP_FLAG_ONE_WAY);
    u32 seq = a->sendMessage(m, nullptr, &st);
    m->destroy();
    EXPECT_NE(seq, 0u);
    EXPECT_EQ(qtp_message_depth(), 0);
    EXPECT_TRUE(qtp_call_state().stack.empty());
    // Nobody listens on b: the request stays unclaimed until claimed.
    b->serviceOnce(0, nullptr);
    QTPMessageDelivery* db = qtp_message_delivery(b);
    ASSERT_EQ(db->unclaimed.size(), 1u);
    struct Counter : ResponseListener {
        int n = 0;
        bool handle(QTPMessage*, bool owned) override {
            EXPECT_TRUE(owned);
            n++;
            return true;
        }
        const char* groupName() override { return "g"; }
        const char* messageName(u32, u32) override { return nullptr; }
    } counter;
    b->addListener(1, 2, &counter, QTP_KIND_BINARY);
    EXPECT_FALSE(b->claimMessage(1, 2, QTP_KIND_ASCII));
    EXPECT_TRUE(b->claimMessage(1, 2, QTP_KIND_BINARY));
    EXPECT_EQ(counter.n, 1);
    EXPECT_TRUE(db->unclaimed.empty());
    b->removeListener(&counter);

    // A request with a reply whose reply is already there: returned at once.
    QTPMessage* q = a->newRequest(1, 2, QTP_KIND_BINARY, 3, QTP_FLAG_REPLY_REQUESTED);
    seq = a->sendMessage(q, nullptr, &st);
    q->destroy();
    EXPECT_EQ(qtp_message_depth(), 1);  // held for the wait
    QTPMessage* rep = b->newReply(2, 1, seq, 0);
    b->enqueueAndFlush(rep, 2, &st);
    rep->destroy();
    a->serviceOnce(0, nullptr);
    ASSERT_EQ(qtp_message_delivery(a)->replies.size(), 1u);
    QTPMessage* got = a->awaitResponse(seq, nullptr, nullptr, &st);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->reply_sequence, seq);
    got->destroy();
    EXPECT_EQ(qtp_message_depth(), 0);
    EXPECT_TRUE(qtp_call_state().stack.empty());

    // Sync packets are recorded as pairs; channel and drop kinds vanish.
    a->deliver(new QTPMessage(5, 6, QTP_KIND_SYNC, 0, 0, 0, 0, 0));
    a->deliver(new QTPMessage(5, 6, QTP_KIND_DROP, 0, 0, 0, 0, 0));
    EXPECT_TRUE(qtp_message_delivery(a)->takeSyncPair(5, 6));
    EXPECT_FALSE(qtp_message_delivery(a)->takeSyncPair(5, 6));
    a->release();
    b->release();
}

std::vector<std::string> g_warnings;
void keepWarnings(u32, const char* format, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    g_warnings.push_back(buf);
}

// While it lives, warnings are kept in g_warnings (empty at first); at its
// end the bounds on held messages are the defaults again.
struct KeptWarnings {
    gen_message_fn_t saved = gen_message_hook;
    KeptWarnings() {
        gen_message_hook = keepWarnings;
        g_warnings.clear();
    }
    ~KeptWarnings() {
        gen_message_hook = saved;
        QTPMessageDelivery::setLimits(0, 0);
        QTPMessageDelivery::setByteLimits(0, 0);
    }
};

// Messages nobody claims and replies nobody waits for are kept only up to a
// bound; beyond it the oldest goes, with a warning. Awaited replies stay.
TEST_F(CallStateReset, UnclaimedMessagesAndUnansweredRepliesAreBounded) {
    KeptWarnings kept;
    QTPMessageDelivery::setLimits(8, 4);
    QTPTransport* t = new QTPTransport;
    QTPMessageDelivery* d = qtp_message_delivery(t);
    ASSERT_NE(d, nullptr);
    for (u32 i = 0; i < 20; i++) t->deliver(new QTPMessage(2, 1, QTP_KIND_BINARY, i, 0, 0, 0, 0));
    ASSERT_EQ(d->unclaimed.size(), 8u);
    EXPECT_EQ(d->unclaimed.front()->index, 12u);  // the oldest went first
    EXPECT_EQ(d->droppedUnclaimed, 12u);
    d->awaited.insert(100);
    t->deliver(new QTPMessage(2, 1, QTP_KIND_REPLY, 0, 100, 0, 0, 0));
    for (u32 i = 0; i < 10; i++) t->deliver(new QTPMessage(2, 1, QTP_KIND_REPLY, 0, 200 + i, 0, 0, 0));
    EXPECT_EQ(d->replies.size(), 5u);  // four unanswered and the awaited one
    EXPECT_EQ(d->droppedReplies, 6u);
    QTPMessage* r = d->takeReply(100);
    ASSERT_NE(r, nullptr);
    r->destroy();
    EXPECT_EQ(d->replies.front()->reply_sequence, 206u);
    // One warning for the first drop of each kind, not one per message.
    ASSERT_EQ(g_warnings.size(), 2u);
    EXPECT_NE(g_warnings[0].find("Dropping unclaimed messages: more than 8 are kept"), std::string::npos);
    EXPECT_NE(g_warnings[1].find("Dropping unanswered reply messages: more than 4 are kept"), std::string::npos);
    QTPMessageDelivery::setLimits(0, 0);
    EXPECT_EQ(QTPMessageDelivery::maxUnclaimed(), size_t(QTPMessageDelivery::DEFAULT_MAX_UNCLAIMED));
    t->release();
}

// A received message with a body of `body` bytes (a multiple of 4).
QTPMessage* received(u32 kind, u32 index, u32 reply_sequence, u32 body) {
    std::vector<u32> words(11 + body / 4, 0);
    const u32 header[11] = {44, body, 2, 1, 9, reply_sequence, kind, index, 0, 0, 0};
    std::copy(header, header + 11, words.begin());
    return QTPMessage::fromBytes(words.data(), 44, i32(body));
}

// The frame bytes of the messages of a list.
u64 bytesOf(const std::deque<QTPMessage*>& list) {
    u64 n = 0;
    for (const QTPMessage* m : list) n += m->frameBytes();
    return n;
}

// Unclaimed messages and unanswered replies are also bounded by their bytes:
// beyond the bound the oldest go, with a warning naming the byte bound; the
// one just received stays whatever its size (a reply may come just before
// its wait), and replies being waited for are never dropped.
TEST_F(CallStateReset, HeldMessagesAreBoundedByBytes) {
    KeptWarnings kept;
    QTPMessageDelivery::setByteLimits(4096, 4096);
    QTPTransport* t = new QTPTransport;
    QTPMessageDelivery* d = qtp_message_delivery(t);
    ASSERT_NE(d, nullptr);
    struct Step {
        u32 body;
        size_t kept;  // messages held afterwards
    };
    // Frames are 44 bytes of header plus the body.
    const Step steps[] = {
        {1000, 1}, {1000, 2}, {1000, 3},
        {1000, 3},  // 4176 bytes: the oldest goes
        {8000, 1},  // bigger than the bound alone: only it stays
        {4, 1},     // 8092 bytes: the big one goes
    };
    // The same sequence for messages nobody listens for and for replies.
    for (bool replies : {false, true}) {
        SCOPED_TRACE(replies ? "replies" : "unclaimed");
        const std::deque<QTPMessage*>& list = replies ? d->replies : d->unclaimed;
        u32 i = 0;
        for (const Step& st : steps) {
            SCOPED_TRACE(i);
            t->deliver(replies ? received(QTP_KIND_REPLY, 0xFFFFFFFFu, 300 + i, st.body)
                               : received(QTP_KIND_BINARY, i, 0, st.body));
            EXPECT_EQ(list.size(), st.kept);
            EXPECT_EQ(replies ? list.back()->reply_sequence : list.back()->index, replies ? 300 + i : i);
            i++;
        }
        EXPECT_LE(bytesOf(list), 4096u);
        if (!replies) {
            EXPECT_EQ(d->unclaimedBytes, bytesOf(list));
        }
    }
    EXPECT_EQ(d->droppedUnclaimed, 5u);
    EXPECT_EQ(d->droppedReplies, 5u);
    // A claimed message is no longer counted.
    struct Taker : ResponseListener {
        bool handle(QTPMessage*, bool) override { return true; }
        const char* groupName() override { return "g"; }
        const char* messageName(u32, u32) override { return nullptr; }
    } taker;
    t->addListener(2, 1, &taker, QTP_KIND_BINARY);
    EXPECT_TRUE(t->claimMessage(2, 1, QTP_KIND_BINARY));
    EXPECT_EQ(d->unclaimedBytes, bytesOf(d->unclaimed));
    t->removeListener(&taker);
    // A reply being waited for is kept beside any number of bytes of others.
    d->awaited.insert(77);
    t->deliver(received(QTP_KIND_REPLY, 0xFFFFFFFFu, 77, 4000));
    for (u32 k = 0; k < 3; k++) t->deliver(received(QTP_KIND_REPLY, 0xFFFFFFFFu, 400 + k, 4000));
    QTPMessage* r = d->takeReply(77);
    ASSERT_NE(r, nullptr);
    r->destroy();
    EXPECT_EQ(d->replies.size(), 1u);
    EXPECT_EQ(d->replies.front()->reply_sequence, 402u);
    ASSERT_EQ(g_warnings.size(), 2u);
    EXPECT_NE(g_warnings[0].find("Dropping unclaimed messages: more than 4096 bytes of them are kept (1 dropped so far)"),
              std::string::npos)
        << g_warnings[0];
    EXPECT_NE(g_warnings[1].find("Dropping unanswered reply messages: more than 4096 bytes of them are kept"),
              std::string::npos)
        << g_warnings[1];
    QTPMessageDelivery::setByteLimits(0, 0);
    EXPECT_EQ(QTPMessageDelivery::maxUnclaimedBytes(), size_t(QTPMessageDelivery::DEFAULT_MAX_UNCLAIMED_BYTES));
    t->release();
}

}  // namespace
