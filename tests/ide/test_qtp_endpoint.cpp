// Message-group endpoints over a real loopback connection between two
// endpoints of this process: negotiation, request/reply, call chains,
// postponed delivery, waits with time limits, peer death, logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ide/line_log.h"
#include "ide/peer_negotiate.h"
#include "ide/transport/qtp_ascii.h"
#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_delivery.h"
#include "ide/transport/qtp_endpoint.h"
#include "ide/transport/qtp_msgset.h"
#include "ide/transport/qtp_retry.h"
#include "util/idle_notifier.h"

namespace {

// Side A sends Add, Ask, B_only, F_only, List; receives Back, Ping.
const QTPMessageEntry kSendA[] = {
    {"Add", "x:%u4% y:%u8% name:%str% | sum:%u8% echo:%str% ", 0, QTP_ROW_REPLY},
    {"Ask", "q:%u4% | a:%u4% ", 1, QTP_ROW_REPLY},
    {"B_only", "z:%u4% ", 2, QTP_ROW_ONE_WAY},
    {"F_only", "z:%u4% ", 3, QTP_ROW_ONE_WAY},
    {"List", "claim:%u4% | n:%u4% xs:*(n)[%u4% ] ", 4, QTP_ROW_REPLY},
};
const QTPMessageEntry kRecvA[] = {
    {"Back", "v:%u4% | w:%u4% ", 0, QTP_ROW_REPLY},
    {"Ping", "n:%u4% ", 1, QTP_ROW_ONE_WAY | QTP_ROW_CHAIN_BOUND},
};
// Side B receives Add, Ask, E_extra (so A sees an extra row), List; sends
// Back, Ping.
const QTPMessageEntry kRecvB[] = {
    {"Add", "x:%u4% y:%u8% name:%str% | sum:%u8% echo:%str% ", 0, QTP_ROW_REPLY},
    {"Ask", "q:%u4% | a:%u4% ", 1, QTP_ROW_REPLY},
    {"E_extra", "k:%u4% ", 2, QTP_ROW_ONE_WAY},
    {"List", "claim:%u4% | n:%u4% xs:*(n)[%u4% ] ", 3, QTP_ROW_REPLY},
};
const QTPMessageEntry kSendB[] = {
    {"Back", "v:%u4% | w:%u4% ", 0, QTP_ROW_REPLY | QTP_ROW_CHAIN_BOUND},
    {"Ping", "n:%u4% ", 1, QTP_ROW_ONE_WAY},
};

struct SideA : QTPGeneratedSet {
    std::vector<std::string> seen;
    SideA() : QTPGeneratedSet("T", "client", Binary, kRecvA, 2, kSendA, 5) {}
    void handleMessage(i32 index, const QTPValue& req, QTPValue* reply) override {
        seen.push_back(receiveName(index));
        if (index == 0) (*reply)["w"] = QTPValue::num(req.numberOf("v") * 10);
    }
};

struct SideB : QTPGeneratedSet {
    QTPGeneratedSet* callBack = nullptr;  // Ask calls Back on the peer
    u32 backAnswer = 0;
    QTPStatus backStatus;
    SideB() : QTPGeneratedSet("T", "plugin", Binary, kRecvB, 4, kSendB, 2) {}
    void handleMessage(i32 index, const QTPValue& req, QTPValue* reply) override {
        if (index == 3) {  // List: two numbers, under the count asked for
            (*reply)["n"] = QTPValue::num(req.numberOf("claim"));
            QTPValue xs = QTPValue::list();
            xs.items = {QTPValue::num(1), QTPValue::num(2)};
            (*reply)["xs"] = xs;
        } else if (index == 0) {
            (*reply)["sum"] = QTPValue::num(req.numberOf("x") + req.numberOf("y"));
            const QTPValue* n = req.find("name");
            (*reply)["echo"] = QTPValue::str(n && !n->absent ? (n->text + "!").c_str() : nullptr);
        } else if (index == 1) {
            QTPValue back = QTPValue::record();
            back["v"] = QTPValue::num(req.numberOf("q"));
            QTPValue got;
            sendNamed("Back", back, true, nullptr, &backStatus, &got);
            backAnswer = u32(got.numberOf("w"));
            (*reply)["a"] = QTPValue::num(backAnswer + 1);
        }
    }
    u32 handleCommandMessage(QTPMessage*, QTPMessage*, i32, u32 action) override { return action + 2; }
};

struct Pair : ::testing::Test {
    QTPTransport* ta = nullptr;
    QTPTransport* tb = nullptr;
    QTPSocketListener* la = nullptr;
    QTPSocketListener* lb = nullptr;
    SideA* a = nullptr;
    SideB* b = nullptr;
    LineLog logA, logB;

    void SetUp() override {
        qtp_install_delivery();
        QTPStatus st;
        int port = 0;
        i32 lfd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
        ASSERT_GT(lfd, 0) << st.text;
        ta = new QTPTransport;
        ASSERT_TRUE(ta->connect("127.0.0.1", port, &st)) << st.text;
        i32 fd = QTPTransport::acceptClient(lfd, true, &st);
        ASSERT_GE(fd, 0) << st.text;
        tb = new QTPTransport;
        ASSERT_TRUE(tb->bindFD(fd, &st)) << st.text;
        la = new QTPSocketListener(ta);
        lb = new QTPSocketListener(tb);
        a = new SideA;
        b = new SideB;
        a->setLogs(&logA);
        b->setLogs(&logB);
        a->attach(ta, 0, 0, 1);
        b->attach(tb, 2, 1, 2);
        // Waits run the event loop, so the other side is serviced meanwhile.
        a->setHandler(new IdleConnRetryHandler(a, 5000, 20));
        b->setHandler(new IdleConnRetryHandler(b, 5000, 20));
    }
    void negotiate() {
        QTPStatus sa, sb;
        b->sendNegotiate(true, nullptr, &sb);
        a->negotiate(a->getHandler(), &sa);
        ASSERT_EQ(sa.code, 0u) << sa.text;
        b->awaitTags(b->getHandler(), &sb);
        ASSERT_EQ(sb.code, 0u) << sb.text;
    }
    // B sends two Pings (chain-bound on A) while A pretends to be inside a
    // handler of another chain, so both are postponed; the pretence stays
    // until leaveChain.
    void postponeTwoPings() {
        for (u32 v : {1u, 2u}) {
            QTPMessage* m = tb->newRequest(2, 1, QTP_KIND_BINARY, 1, QTP_FLAG_ONE_WAY);
            bmsg_put_u32(m, b->tagOf("n"), v);
            QTPStatus st;
            ASSERT_NE(tb->enqueueAndFlush(m, 2, &st), 0u);
            m->destroy();
        }
        qtp_raise_message_depth();
        qtp_call_state().stack.push_back(QTPChainEntry{0, 999, 1, 0});
        for (int i = 0; i < 20 && a->delayedCount() < 2; i++) ta->serviceOnce(100, nullptr);
    }
    void leaveChain() {
        qtp_call_state().stack.pop_back();
        qtp_lower_message_depth();
    }
    void TearDown() override {
        if (a) a->release();
        if (b) b->release();
        delete la;
        delete lb;
        if (ta) ta->release();
        if (tb) tb->release();
        EXPECT_EQ(qtp_message_depth(), 0);
        EXPECT_TRUE(qtp_call_state().stack.empty());
    }
};

TEST_F(Pair, NegotiationMatchesMessagesAndTags) {
    negotiate();
    EXPECT_STREQ(a->label(), "QTP__T [1,2]");
    EXPECT_STREQ(a->peerRole(), "plugin");
    EXPECT_STREQ(a->peerVersionStamp(), "1");
    // A sends Add, Ask, B_only, F_only; B receives Add, Ask, E_extra.
    EXPECT_EQ(a->sendRow("Add")->id, 0u);
    EXPECT_EQ(a->sendRow("Ask")->id, 1u);
    EXPECT_EQ(a->sendRow("B_only")->id, 0xFFFFFFFFu);
    EXPECT_EQ(a->sendRow("F_only")->id, 0xFFFFFFFFu);
    ASSERT_EQ(a->extraCount(), 1);
    EXPECT_STREQ(a->extraRow(0)->name, "E_extra");
    EXPECT_EQ(a->extraRow(0)->id, 2u);
    // Field names each side has: the tag maps point at the peer's indexes.
    for (i32 i = 0; i < a->tagCount(); i++) {
        i32 p = a->peerTag(i);
        i32 expect = b->tagOf(a->tags()[i]);
        EXPECT_EQ(p, expect) << a->tags()[i];
    }
    EXPECT_TRUE(logA.has("RECV: CTL_MID_NEGOTIATE from service T. localRN: 0x1, remoteRN: 0x2: "
                         "name: \"plugin\", vstamp: \"1\", flags: 0\n"));
    // A message the peer does not know is refused before anything is sent.
    QTPStatus st;
    QTPValue z = QTPValue::record();
    EXPECT_FALSE(a->sendNamed("B_only", z, true, nullptr, &st));
    EXPECT_EQ(st.code, 8u);
    EXPECT_STREQ(st.text, "[send]: sending a message the other side does not support");
    EXPECT_TRUE(logA.has("SEND FAILED: B_only ([send]: sending a message the other side does not support)\n"));
}

TEST_F(Pair, RequestWithReplyAndLogLines) {
    negotiate();
    QTPValue req = QTPValue::record();
    req["x"] = QTPValue::num(2);
    req["y"] = QTPValue::num(0x100000000ull);
    req["name"] = QTPValue::str("hi");
    QTPValue reply;
    QTPStatus st;
    ASSERT_TRUE(a->sendNamed("Add", req, true, nullptr, &st, &reply)) << st.text;
    EXPECT_EQ(reply.numberOf("sum"), 0x100000002ull);
    EXPECT_EQ(reply.find("echo")->text, "hi!");
    EXPECT_TRUE(logA.has("SEND: Add: x:0x2, y:0x100000000, name:\"hi\"\n"));
    EXPECT_TRUE(logA.has("RECV: Add: sum:0x100000002, echo:\"hi!\"\n"));
    EXPECT_TRUE(logB.has("RECV: Add: x:0x2, y:0x100000000, name:\"hi\"\n"));
    EXPECT_TRUE(logB.has("REPLY: Add: sum:0x100000002, echo:\"hi!\"\n"));
    // An absent text travels as absent and logs as two double quotes.
    req["name"] = QTPValue::str(nullptr);
    ASSERT_TRUE(a->sendNamed("Add", req, true, nullptr, &st, &reply)) << st.text;
    EXPECT_TRUE(reply.find("echo")->absent);
    EXPECT_TRUE(logB.has("REPLY: Add: sum:0x100000002, echo:\"\"\n"));
    EXPECT_EQ(a->busyCount(), 0);
    EXPECT_EQ(b->busyCount(), 0);
}

// A reply is held to its counts as a request is: one whose count says
// other than its list holds is not taken (its fields stay zero), the send
// fails with the reason, and it is said, naming the count.
TEST_F(Pair, RepliesWhoseCountsDisagreeWithTheirListsAreNotTaken) {
    negotiate();
    for (const u32 claim : {2u, 5u}) {
        SCOPED_TRACE(claim);
        QTPValue req = QTPValue::record();
        req["claim"] = QTPValue::num(claim);
        QTPValue reply;
        QTPStatus st;
        testing::internal::CaptureStderr();
        const bool taken = a->sendNamed("List", req, true, nullptr, &st, &reply);
        const std::string said = testing::internal::GetCapturedStderr();
        if (claim == 2) {
            EXPECT_TRUE(taken) << st.text;
            EXPECT_EQ(reply.find("xs")->items.size(), 2u);
            EXPECT_EQ(said, "");
            continue;
        }
        EXPECT_FALSE(taken);
        EXPECT_STREQ(st.text, "[send]: the reply cannot be taken");
        EXPECT_EQ(reply.numberOf("n"), 0u);
        EXPECT_TRUE(reply.find("xs")->items.empty());
        EXPECT_NE(said.find("T_client_Impl: the reply to List refused: \"n\" says 5 elements but \"xs\" has 2"),
                  std::string::npos)
            << said;
    }
    EXPECT_EQ(a->busyCount(), 0);
}

TEST_F(Pair, CallBackInsideHandlerFollowsTheCallChain) {
    negotiate();
    // Ask makes B call Back on A while A waits for Ask's reply: the nested
    // request is handled inside A's wait. (Both ends share this process's
    // chain stack, so the chain-bound rule is tested apart.)
    QTPValue req = QTPValue::record();
    req["q"] = QTPValue::num(4);
    QTPValue reply;
    QTPStatus st;
    ASSERT_TRUE(a->sendNamed("Ask", req, true, nullptr, &st, &reply)) << st.text;
    EXPECT_EQ(b->backStatus.code, 0u) << b->backStatus.text;
    EXPECT_EQ(b->backAnswer, 40u);
    EXPECT_EQ(reply.numberOf("a"), 41u);
    ASSERT_EQ(a->seen.size(), 1u);
    EXPECT_EQ(a->seen[0], "Back");
    EXPECT_EQ(a->delayedCount(), 0);
}

TEST_F(Pair, ChainBoundMessageOutsideTheChainIsPostponedThenDelivered) {
    negotiate();
    i32 refsBefore = a->refCount();
    postponeTwoPings();
    EXPECT_EQ(a->delayedCount(), 2);
    EXPECT_TRUE(a->seen.empty());
    EXPECT_EQ(a->refCount(), refsBefore + 1);  // the postponed messages hold the endpoint
    leaveChain();
    EXPECT_TRUE(ta->hasBufferedInput());
    ta->parseMessages();
    ASSERT_EQ(a->seen.size(), 2u);
    EXPECT_EQ(a->seen[1], "Ping");
    EXPECT_EQ(a->delayedCount(), 0);
    EXPECT_EQ(a->refCount(), refsBefore);
}

TEST_F(Pair, WaitWithTimeLimitAndPeerDeath) {
    negotiate();
    // A handler that only services A's own transport: B never answers.
    RetryHandler* rt = new TimeoutQTPRetryHandler(ta, 300);
    QTPValue req = QTPValue::record();
    QTPValue reply;
    reply["stale"] = QTPValue::num(1);
    QTPStatus st;
    EXPECT_FALSE(a->sendNamed("Ask", req, true, &rt, &st, &reply));
    EXPECT_EQ(st.code, 7u);
    EXPECT_STREQ(st.text, "[awaitResponse]: reached timeout while waiting to receive response");
    EXPECT_EQ(reply.find("stale"), nullptr);
    EXPECT_EQ(reply.numberOf("a"), 0u);
    delete rt;
    EXPECT_EQ(qtp_message_depth(), 0);

    // The peer goes away during the wait: code 5, reply fields cleared.
    delete lb;
    lb = nullptr;
    tb->close();
    QTPStatus st2;
    EXPECT_FALSE(a->sendNamed("Ask", req, true, nullptr, &st2, &reply));
    EXPECT_EQ(st2.code, 5u) << st2.text;
    EXPECT_EQ(reply.numberOf("a"), 0u);
}

TEST_F(Pair, MarkDownRefusesSendsAndStopsIdleWaits) {
    negotiate();
    a->markDown();
    EXPECT_TRUE(a->isDisconnected());
    QTPStatus st;
    QTPValue req = QTPValue::record();
    EXPECT_FALSE(a->sendNamed("Add", req, true, nullptr, &st));
    EXPECT_EQ(st.code, 1u);
    EXPECT_STREQ(st.text, "[send]: virtual connection is down");
    IdleConnRetryHandler h(a, 100000, 10);
    h.start();
    EXPECT_FALSE(h.retryOp());
    QTP_RetryCondition c(a);
    EXPECT_FALSE(c.check());
}

TEST_F(Pair, UnknownIndexAndCommandReplies) {
    negotiate();
    // Binary message with index 20 on a side with 3 receive rows.
    QTPMessage* m = ta->newRequest(1, 2, QTP_KIND_BINARY, 20, QTP_FLAG_ONE_WAY);
    QTPStatus st;
    ASSERT_NE(ta->enqueueAndFlush(m, 2, &st), 0u);
    m->destroy();
    // Command message with a reply: "__ret" carries the handler's result.
    QTPMessage* c = ta->newRequest(1, 2, QTP_KIND_COMMAND, 0xFFFFFFFFu, QTP_FLAG_REPLY_REQUESTED);
    ascii_put_token(c, "Ask");
    ascii_put_field_u32(c, "__action", 5);
    u32 seq = ta->sendMessage(c, nullptr, &st);
    c->destroy();
    ASSERT_NE(seq, 0u);
    QTPMessage* r = ta->awaitResponse(seq, a->getHandler(), nullptr, &st);
    ASSERT_NE(r, nullptr) << st.text;
    EXPECT_EQ(ascii_get_field_u32(r, "__ret"), 7u);
    r->destroy();
    EXPECT_TRUE(logB.has("RECV: T_plugin_Impl: Received unknown message ID: 20\n"));
}

TEST_F(Pair, NegotiationThatArrivedBeforeAttachIsClaimed) {
    // B's negotiation reaches A's transport while A listens under other RNs.
    a->attach(ta, 7, 8, 1);
    QTPStatus st;
    b->sendNegotiate(true, nullptr, &st);
    for (int i = 0; i < 20 && qtp_message_delivery(ta)->unclaimed.empty(); i++) ta->serviceOnce(100, nullptr);
    ASSERT_EQ(qtp_message_delivery(ta)->unclaimed.size(), 1u);
    a->attach(ta, 1, 2, 1);
    EXPECT_STREQ(a->label(), "QTP__T [1,2]");
    EXPECT_STREQ(a->sendLabel(0), "T[1,2]::send_Add");
    a->awaitTags(a->getHandler(), &st);
    EXPECT_EQ(st.code, 0u) << st.text;
    EXPECT_TRUE(a->isNegotiated());
    EXPECT_TRUE(qtp_message_delivery(ta)->unclaimed.empty());
}

// The tag and message maps come from walking the peer's lists beside the
// own sorted ones: a peer list out of order is refused, not half-mapped.
TEST_F(Pair, NegotiationListsOutOfOrderAreRefused) {
    struct Case {
        const char* name;
        std::vector<const char*> tags;
        std::vector<const char*> msgs;
        const char* problem;  // null: accepted
    } cases[] = {
        {"sorted", {"echo", "name", "sum", "w"}, {"Back", "Ping"}, nullptr},
        {"tags swapped", {"name", "echo", "sum"}, {"Back", "Ping"}, "its tags are not in sorted order (\"name\" before \"echo\")"},
        {"tag twice", {"echo", "echo"}, {"Back"}, "its tags are not in sorted order (\"echo\" before \"echo\")"},
        {"msgs swapped", {"echo"}, {"Ping", "Back"}, "its messages are not in sorted order (\"Ping\" before \"Back\")"},
    };
    int round = 0;
    for (const Case& c : cases) {
        // Each on a pair of its own: a refused endpoint takes no later
        // negotiation.
        if (round > 0) {
            TearDown();
            SetUp();
        }
        std::string role = "peer" + std::to_string(++round);
        ASSERT_TRUE(sendPeerNegotiate(tb, 2, 1, role.c_str(), c.tags, c.msgs));
        for (int i = 0; i < 50 && role != a->peerRole(); i++) ta->serviceOnce(50, nullptr);
        ASSERT_EQ(role, a->peerRole()) << c.name;
        if (!c.problem) {
            EXPECT_FALSE(a->isDisconnected()) << c.name;
            EXPECT_STREQ(a->negotiationError(), "") << c.name;
            EXPECT_EQ(a->peerTag(a->tagOf("sum")), 2) << c.name;
            EXPECT_EQ(a->sendRow("Add")->id, 0xFFFFFFFFu) << c.name;  // the peer does not receive it
        } else {
            EXPECT_TRUE(a->isDisconnected()) << c.name;
            EXPECT_NE(std::string(a->negotiationError()).find(c.problem), std::string::npos)
                << c.name << ": " << a->negotiationError();
            EXPECT_NE(std::string(a->negotiationError()).find("Negotiation of T refused"), std::string::npos);
        }
        QTPStatus ws;
        a->awaitTags(nullptr, &ws);  // never hangs: refused or already negotiated
    }
}

// A refused negotiation ends the negotiation wait with the reason, at once.
TEST_F(Pair, RefusedNegotiationEndsTheWait) {
    ASSERT_TRUE(sendPeerNegotiate(tb, 2, 1, "peer", {"z", "a"}));
    QTPStatus st;
    RetryHandler* rt = new TimeoutQTPRetryHandler(ta, 60000);
    a->awaitTags(rt, &st);
    delete rt;
    EXPECT_EQ(st.code, 3u);
    EXPECT_STREQ(st.text, "[awaitTags]: negotiation refused: the peer's name lists are not in sorted order");
    EXPECT_FALSE(a->isNegotiated());
}

// An endpoint whose negotiation was refused cannot find the peer's fields:
// nothing the peer sends afterwards reaches a handler (which would read
// every field as 0), whether or not it asks for a reply.
TEST_F(Pair, RefusedEndpointDeliversNothing) {
    ASSERT_TRUE(sendPeerNegotiate(tb, 2, 1, "peer", {"w", "n"}));
    QTPStatus st;
    for (int i = 0; i < 50 && *a->negotiationError() == 0; i++) ta->serviceOnce(50, nullptr);
    ASSERT_NE(*a->negotiationError(), 0);
    // B goes on as if the negotiation had worked: a Ping, then a Back that
    // waits for its reply.
    b->skipNegotiation();
    QTPValue ping = QTPValue::record();
    ping["n"] = QTPValue::num(7);
    ASSERT_TRUE(b->sendNamed("Ping", ping, true, nullptr, &st)) << st.text;
    QTPValue back = QTPValue::record();
    back["v"] = QTPValue::num(3);
    RetryHandler* rt = new TimeoutQTPRetryHandler(tb, 300);
    QTPValue got;
    b->sendNamed("Back", back, true, &rt, &st, &got);
    delete rt;
    EXPECT_NE(st.code, 0u);  // no reply: A is down
    for (int i = 0; i < 5; i++) ta->serviceOnce(20, nullptr);
    EXPECT_TRUE(a->seen.empty()) << a->seen.front();
    EXPECT_EQ(a->delayedCount(), 0);
}

// A refusal is final: a good negotiation the peer sends after it (before
// the connection is ended) neither takes the refusal back nor lets the
// peer's later messages reach a handler.
TEST_F(Pair, ARefusedEndpointTakesNoLaterNegotiation) {
    ASSERT_TRUE(sendPeerNegotiate(tb, 2, 1, "peer", {"w", "n"}));
    for (int i = 0; i < 50 && *a->negotiationError() == 0; i++) ta->serviceOnce(50, nullptr);
    const std::string refused = a->negotiationError();
    ASSERT_FALSE(refused.empty());
    QTPStatus st;
    b->sendNegotiate(false, nullptr, &st);
    ASSERT_EQ(st.code, 0u) << st.text;
    b->skipNegotiation();
    QTPValue ping = QTPValue::record();
    ping["n"] = QTPValue::num(7);
    ASSERT_TRUE(b->sendNamed("Ping", ping, true, nullptr, &st)) << st.text;
    for (int i = 0; i < 10; i++) ta->serviceOnce(20, nullptr);
    EXPECT_EQ(a->negotiationError(), refused);
    EXPECT_FALSE(a->isNegotiated());
    EXPECT_TRUE(a->seen.empty()) << a->seen.front();
}

// Postponed messages whose connection goes away are dropped with their hold
// on the endpoint, whether the endpoint is marked down or the transport
// closes.
TEST_F(Pair, PostponedMessagesAreDroppedWhenTheConnectionGoes) {
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "transport closed" : "endpoint marked down");
        if (byClose) SetUp();  // a fresh pair: the first round marked A down
        negotiate();
        i32 refsBefore = a->refCount();
        postponeTwoPings();
        ASSERT_EQ(a->delayedCount(), 2);
        EXPECT_EQ(a->refCount(), refsBefore + 1);
        if (byClose)
            ta->close();
        else
            a->markDown();
        EXPECT_EQ(a->delayedCount(), 0);
        EXPECT_EQ(a->refCount(), refsBefore);
        EXPECT_TRUE(qtp_message_delivery(ta)->delayed.empty());
        leaveChain();
        EXPECT_TRUE(a->seen.empty());
        if (!byClose) TearDown();
    }
}

// While this side waits, what the peer sends is postponed; a peer that goes
// on sending past the bound (on the count or on the bytes) is dropped with a
// reason, and the postponed messages go with it, so memory stays bounded.
TEST_F(Pair, PeerThatFloodsAWaitingSideIsDropped) {
    struct Case {
        const char* name;
        size_t count, bytes;  // limits (0: default)
        size_t padding;       // extra bytes per message
    } cases[] = {{"count", 8, 0, 0}, {"bytes", 0, 4096, 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        negotiate();
        QTPMessageDelivery::setDelayedLimits(c.count, c.bytes);
        const i32 refsBefore = a->refCount();
        // The messages are made outside A's pretended call chain.
        std::vector<QTPMessage*> pings;
        const std::string pad(c.padding, 'p');
        for (u32 v = 0; v < 40; v++) {
            QTPMessage* m = tb->newRequest(2, 1, QTP_KIND_BINARY, 1, QTP_FLAG_ONE_WAY);
            bmsg_put_u32(m, b->tagOf("n"), v);
            if (!pad.empty()) bmsg_put_string(m, 0x7FFF, pad.c_str());  // a field A does not know
            pings.push_back(m);
        }
        qtp_raise_message_depth();
        qtp_call_state().stack.push_back(QTPChainEntry{0, 999, 1, 0});
        for (QTPMessage* m : pings) {
            if (!tb->isConnected()) {
                m->destroy();
                continue;
            }
            QTPStatus st;
            tb->enqueueAndFlush(m, 2, &st);
            m->destroy();
            if (ta->isConnected()) ta->serviceOnce(10, nullptr);
        }
        for (int i = 0; i < 100 && ta->isConnected(); i++) ta->serviceOnce(10, nullptr);
        leaveChain();
        QTPMessageDelivery::setDelayedLimits(0, 0);
        EXPECT_TRUE(ta->isDead());
        EXPECT_STREQ(ta->closeStatus().text, "[deliver]: too many messages from the peer are waiting to be handled");
        QTPMessageDelivery* d = qtp_message_delivery(ta);
        EXPECT_TRUE(d->delayed.empty());
        EXPECT_EQ(d->delayedBytes, 0u);
        EXPECT_EQ(a->delayedCount(), 0);
        EXPECT_EQ(a->refCount(), refsBefore);
        EXPECT_TRUE(a->seen.empty());
    }
}

TEST(QtpEndpoint, SendChecksBeforeAttachAndNegotiation) {
    qtp_install_delivery();
    SideA* a = new SideA;
    EXPECT_EQ(std::string(a->label()).rfind("Uninitialized QTPSpecClass: 0x", 0), 0u);
    EXPECT_STREQ(a->receiveLabel(0), "T[?,?]::msg_Back");
    QTPStatus st;
    QTPValue req = QTPValue::record();
    EXPECT_FALSE(a->sendNamed("Add", req, true, nullptr, &st));
    EXPECT_STREQ(st.text, "Attempted send on NULL transport.");
    QTPTransport* t = new QTPTransport;
    a->attach(t, 0, 0, 0);
    EXPECT_FALSE(a->sendNamed("Add", req, true, nullptr, &st));
    EXPECT_STREQ(st.text, "Attempted send before negotiation is complete.");
    a->skipNegotiation();
    EXPECT_FALSE(a->sendNamed("Add", req, true, nullptr, &st));
    EXPECT_EQ(st.code, 5u);
    EXPECT_STREQ(st.text, "[send]: physical connection is down");
    a->awaitTags(nullptr, &st);  // already negotiated: returns at once
    a->sendNegotiate(true, nullptr, &st);
    a->release();
    t->release();
}

}  // namespace
