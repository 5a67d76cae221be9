// Transport connections over loopback TCP and in-process: queuing, writing,
// reading, framing, closing, hostile frames and forwarding.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_transport.h"
#include "util/idle_notifier.h"

namespace {

// Hand-made frame bytes (little-endian words, then the body bytes).
std::vector<char> frameBytes(u32 hs, i32 bs, const std::string& body, u32 kind = QTP_KIND_BINARY) {
    std::vector<u32> w(hs / 4 > 2 ? hs / 4 : 2, 0);
    w[0] = hs;
    w[1] = u32(bs);
    if (w.size() > 6) w[6] = kind;
    if (w.size() > 4) w[4] = 2;
    std::vector<char> out(w.size() * 4);
    std::memcpy(out.data(), w.data(), out.size());
    out.insert(out.end(), body.begin(), body.end());
    while (out.size() % 4) out.push_back(0);
    return out;
}

QTPMessage* binaryMessage(u32 value, u32 kind = QTP_KIND_BINARY) {
    QTPMessage* m = new QTPMessage(3, 4, kind, 1, 0, QTP_FLAG_ONE_WAY, 0, 0);
    bmsg_put_u32(m, 1, value);
    return m;
}

// These tests read what a transport received from its plain inbox. The
// message-delivery layer installs its factory when its object file is linked
// into the program, which depends on the linker's choice of archive members
// (lld takes it in, GNU ld does not); without this, every transport the tests
// make could hand its messages to that layer and leave the inbox null.
struct InboxOnly : ::testing::Environment {
    void SetUp() override { QTPTransport::setDeliveryFactory(nullptr); }
};
[[maybe_unused]] ::testing::Environment* const g_inbox_only = ::testing::AddGlobalTestEnvironment(new InboxOnly);

// A transport bound to the server side of a loopback connection whose client
// side is a raw socket the test writes to directly.
struct RawPeer : ::testing::Test {
    QTPTransport* t = nullptr;
    int raw = -1;

    void SetUp() override {
        QTPStatus st;
        int port = 0;
        i32 lfd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
        ASSERT_GT(lfd, 0) << st.text;
        raw = QTPTransport::connectToServer("127.0.0.1", port, &st);
        ASSERT_GT(raw, 0) << st.text;
        i32 fd = QTPTransport::acceptClient(lfd, true, &st);
        ASSERT_GE(fd, 0) << st.text;
        t = new QTPTransport;
        ASSERT_TRUE(t->bindFD(fd, &st));
    }
    void TearDown() override {
        if (raw >= 0) ::close(raw);
        if (t) t->release();
    }
    void send(const std::vector<char>& bytes) { sendRaw(bytes.data(), bytes.size()); }
    void sendRaw(const char* p, size_t n) {
        while (n) {
            ssize_t r = ::send(raw, p, n, MSG_NOSIGNAL);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd pf{raw, POLLOUT, 0};
                poll(&pf, 1, 1000);
                continue;
            }
            ASSERT_GT(r, 0);
            p += r;
            n -= size_t(r);
        }
    }
    // Services the transport until it holds n messages or it dies.
    void pump(size_t n, int rounds = 200) {
        for (int i = 0; i < rounds && t->inbox()->count() < n && !t->isDead(); i++) t->serviceOnce(20);
    }
};

TEST_F(RawPeer, FrameArrivingOneByteAtATimeGivesOneMessage) {
    std::vector<char> f = frameBytes(44, 8, std::string("\x24\x01\x00\x00\x07\x00\x00\x00", 8));
    for (size_t i = 0; i < f.size(); i++) {
        sendRaw(&f[i], 1);
        // Wait until the byte is there, then read it.
        pollfd pf{t->waitSocket(), POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, 1000), 1);
        t->handleRead();
        ASSERT_TRUE(t->status().ok()) << t->status().text;
        EXPECT_EQ(t->inbox()->count(), i + 1 == f.size() ? 1u : 0u) << i;
        if (i < 7) {
            EXPECT_EQ(t->receiveBuffer().length, i32(i + 1));
        }
    }
    QTPMessage* m = t->inbox()->take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bmsg_get_u32(m, 1), 7u);
    m->destroy();
    EXPECT_EQ(t->receiveBuffer().length, 0);
}

TEST_F(RawPeer, SeveralFramesInOneReadAndOddSizes) {
    // header 36 + body 3 occupies 40 bytes; header 32 with no body; header 128.
    std::vector<char> all;
    for (auto f : {frameBytes(36, 3, "abc"), frameBytes(32, 0, ""), frameBytes(128, 5, "hello"),
                   frameBytes(44, 1, "z")})
        all.insert(all.end(), f.begin(), f.end());
    ASSERT_EQ(all.size(), 40u + 32u + 136u + 48u);
    send(all);
    pump(4);
    ASSERT_EQ(t->inbox()->count(), 4u);
    const u32 hs[4] = {36, 32, 128, 44};
    const char* first[4] = {"a", nullptr, "h", "z"};
    for (int i = 0; i < 4; i++) {
        QTPMessage* m = t->inbox()->take();
        EXPECT_EQ(m->header_size, hs[i]);
        if (first[i]) {
            EXPECT_EQ(m->rawBytes()[hs[i]], first[i][0]);
        }
        m->destroy();
    }
    EXPECT_TRUE(t->status().ok());
}

TEST_F(RawPeer, InvalidHeadersCloseTheConnection) {
    const char* const invalid = "[handleRead]: remote host sent invalid packet";
    const char* const tooLarge = "[handleRead]: remote host sent a frame above the size limit";
    struct Case {
        u32 hs;
        i32 bs;
        const char* text;
    };
    for (Case c : {Case{30, 0, invalid}, Case{34, 0, invalid}, Case{132, 0, invalid}, Case{44, -4, invalid},
                   Case{44, 0x7FFFFF00, tooLarge}, Case{44, 200 * 1024 * 1024, tooLarge},
                   Case{44, QTPTransport::maxFrameBytes() - 43, tooLarge}}) {
        if (!t->isConnected()) {
            TearDown();
            SetUp();
        }
        std::vector<char> f = frameBytes(c.hs < 44 ? 44 : c.hs, c.bs, "");
        u32 hs = c.hs;
        std::memcpy(f.data(), &hs, 4);
        send(f);
        pump(1);
        EXPECT_TRUE(t->isDead()) << c.hs << " " << c.bs;
        EXPECT_EQ(t->status().code, QTP_ERR_CONNECTION);
        EXPECT_STREQ(t->status().text, c.text);
        EXPECT_EQ(t->inbox()->count(), 0u);
        // Nothing was allocated for the claimed body.
        EXPECT_LE(t->receiveBuffer().capacity, QTPTransport::DEFAULT_CAPACITY);
    }
}

TEST_F(RawPeer, PeerClosingMidMessage) {
    std::vector<char> good = frameBytes(44, 4, "abcd");
    std::vector<char> half = frameBytes(44, 100, std::string(40, 'x'));
    half.resize(60);
    send(good);
    send(half);
    ::close(raw);
    raw = -1;
    pump(10);
    EXPECT_TRUE(t->isDead());
    EXPECT_EQ(t->status().code, QTP_ERR_CLOSED);
    EXPECT_STREQ(t->status().text, "[handleRead]: peer has closed connection");
    // The complete frame was delivered before the close; the partial one never.
    ASSERT_EQ(t->inbox()->count(), 1u);
    t->inbox()->take()->destroy();
    EXPECT_EQ(t->receiveBuffer().length, 0);
    EXPECT_EQ(t->sequenceCounter(), 1u);
}

TEST_F(RawPeer, WriteToAClosedPeerFailsWithoutASignal) {
    ::close(raw);
    raw = -1;
    QTPStatus st;
    for (int i = 0; i < 50 && t->isConnected(); i++) {
        QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
        m->body.seekWrite(QTP_HEADER_SIZE + 70000);  // above the write-at-once size
        t->enqueueMessage(m, &st);
        m->destroy();
        if (st.code) break;
        t->handleWrite(&st);
        if (st.code) break;
        usleep(1000);
    }
    EXPECT_TRUE(t->isDead());
    EXPECT_TRUE(st.code == QTP_ERR_CLOSED || st.code == QTP_ERR_CONNECTION) << st.code << " " << st.text;
}

// A peer that finishes writing (shutdown SHUT_WR) after a whole frame and
// half of another, while 8 MiB wait to be sent to it: the whole frame is
// taken, the half never; nothing more is read, and the transport stays
// open, writing, while the peer reads nothing and then everything. Queued
// messages count as written once their last byte is out; once nothing is
// queued and nobody keeps the connection open for an answer still to come,
// it closes as a peer's close does, and the peer sees the end.
TEST_F(RawPeer, APeerThatFinishedWritingGetsEverythingQueuedBeforeTheClose) {
    constexpr int kMessages = 8, kBody = 1024 * 1024;
    QTPSendMark first, last;
    for (int i = 0; i < kMessages; i++) {
        QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, QTP_FLAG_ONE_WAY, 0, 0);
        m->body.seekWrite(QTP_HEADER_SIZE + kBody);
        ASSERT_NE(t->enqueueMessage(m), 0u);
        m->destroy();
        (i == 0 ? first : last) = t->lastQueuedMark();
    }
    std::vector<char> half = frameBytes(44, 100, std::string(100, 'x'));
    half.resize(60);
    send(frameBytes(44, 4, "abcd"));
    send(half);
    ASSERT_EQ(shutdown(raw, SHUT_WR), 0);
    t->keepOpen();  // an answer is still to come
    for (int i = 0; i < 20; i++) t->serviceOnce(10);
    EXPECT_TRUE(t->readEnded());
    EXPECT_FALSE(t->wantsRead());
    ASSERT_TRUE(t->isConnected()) << t->status().text;
    EXPECT_EQ(t->inbox()->count(), 1u);
    EXPECT_EQ(t->sendState(last), QTPSendState::Queued);
    // The peer reads everything.
    size_t got = 0;
    char buf[65536];
    while (t->hasQueuedOutput() && !t->isDead()) {
        t->serviceOnce(1);
        ssize_t n;
        while ((n = recv(raw, buf, sizeof buf, MSG_DONTWAIT)) > 0) got += size_t(n);
    }
    EXPECT_EQ(t->sendState(first), QTPSendState::Written);
    EXPECT_EQ(t->sendState(last), QTPSendState::Written);
    t->serviceOnce(1);
    EXPECT_TRUE(t->isConnected()) << "kept open";
    t->letClose();
    t->serviceOnce(1);
    EXPECT_TRUE(t->isDead());
    EXPECT_EQ(t->status().code, QTP_ERR_CLOSED);
    EXPECT_STREQ(t->status().text, "[handleRead]: peer has closed connection");
    EXPECT_EQ(t->sendState(last), QTPSendState::Written);
    ssize_t n;
    while ((n = recv(raw, buf, sizeof buf, 0)) > 0) got += size_t(n);
    EXPECT_EQ(n, 0);  // the end, after everything
    EXPECT_EQ(got, size_t(kMessages) * (QTP_HEADER_SIZE + kBody + 4));
    t->inbox()->take()->destroy();
}

// Messages a connection ends on unwritten are said on standard error, by
// name and with the reason, and count as lost; one written before stays
// written.
TEST_F(RawPeer, MessagesLeftUnwrittenByTheEndAreNamed) {
    QTPSendMark small, big;
    {
        const QTPSendName named("Small");
        QTPMessage* m = binaryMessage(1);
        ASSERT_NE(t->enqueueMessage(m), 0u);
        m->destroy();
        small = t->lastQueuedMark();
        t->handleWrite();
    }
    {
        const QTPSendName named("Big");
        for (int i = 0; i < 2; i++) {
            QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, QTP_FLAG_ONE_WAY, 0, 0);
            m->body.seekWrite(QTP_HEADER_SIZE + 8 * 1024 * 1024);
            ASSERT_NE(t->enqueueMessage(m), 0u);
            m->destroy();
            big = t->lastQueuedMark();
        }
    }
    EXPECT_EQ(t->sendState(small), QTPSendState::Written);
    // The peer resets its connection without reading.
    const linger l{1, 0};
    setsockopt(raw, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(raw);
    raw = -1;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50 && !t->isDead(); i++) t->serviceOnce(20);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(t->isDead());
    EXPECT_EQ(t->sendState(big), QTPSendState::Lost);
    EXPECT_EQ(t->sendState(small), QTPSendState::Written);
    EXPECT_NE(said.find(" queued for 127.0.0.1 were not written: Big (2 times); the connection ended first: "
                        "[handleWrite]: "),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Small"), std::string::npos) << said;
}

// A peer that does not read gets at most the send queue's limit: sends past
// it are refused with a reason (and one warning), nothing grows; once the
// peer reads again, sends go through. A frame the peer would refuse is not
// queued at all.
TEST_F(RawPeer, SendQueueIsBoundedWhenThePeerDoesNotRead) {
    const i32 body = 15 * 1024 * 1024;  // just under the frame limit
    auto message = [](i32 bytes) {
        QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, QTP_FLAG_ONE_WAY, 0, 0);
        m->body.seekWrite(QTP_HEADER_SIZE + bytes);
        return m;
    };
    QTPStatus st;
    int queued = 0, refused = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; i++) {
        QTPMessage* m = message(body);
        if (t->enqueueMessage(m, &st) != 0) {
            queued++;
        } else {
            refused++;
            EXPECT_EQ(st.code, QTP_ERR_STATE);
            EXPECT_STREQ(st.text, "[enqueueMessage]: send queue full: the peer does not read");
        }
        m->destroy();
        EXPECT_LE(t->sendQueue().length, QTPTransport::maxQueuedBytes());
        EXPECT_LE(t->sendQueue().capacity, QTPTransport::maxQueuedBytes() + QTPTransport::DEFAULT_CAPACITY);
    }
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t->isConnected());
    EXPECT_LE(queued, 3);  // two fit beside what the socket took
    EXPECT_GE(refused, 37);
    size_t told = 0;
    for (size_t at = warned.find("does not read them"); at != std::string::npos;
         at = warned.find("does not read them", at + 1))
        told++;
    EXPECT_EQ(told, 1u) << warned;

    // Above the frame limit: refused whatever the queue holds.
    QTPMessage* huge = message(QTPTransport::maxFrameBytes());
    const i32 before = t->sendQueue().length;
    EXPECT_EQ(t->enqueueMessage(huge, &st), 0u);
    EXPECT_STREQ(st.text, "[enqueueMessage]: message above the frame size limit");
    EXPECT_EQ(t->sendQueue().length, before);
    huge->destroy();

    // A message queued as reserved (an error reply standing in for a reply
    // refused so) may take the reserve beyond the limit, and no more: small
    // ones go in until it is used up, one larger than the reserve never.
    auto fill = [&](bool reserved) {
        int n = 0;
        while (n < 100000) {
            QTPMessage* small = message(1000);  // a frame of 1048 bytes
            const bool in = t->enqueueMessage(small, &st, reserved) != 0;
            small->destroy();
            if (!in) break;
            n++;
        }
        return n;
    };
    fill(false);
    const i32 full = t->sendQueue().length;
    QTPMessage* large = message(QTPTransport::RESERVED_QUEUE_ROOM);
    EXPECT_EQ(t->enqueueMessage(large, &st, true), 0u);
    large->destroy();
    const int reserved = fill(true);
    EXPECT_STREQ(st.text, "[enqueueMessage]: send queue full: the peer does not read");
    EXPECT_GE(reserved, QTPTransport::RESERVED_QUEUE_ROOM / 1048 - 1);
    EXPECT_LE(t->sendQueue().length - full, QTPTransport::RESERVED_QUEUE_ROOM);
    EXPECT_LE(t->sendQueue().length, QTPTransport::maxQueuedBytes() + QTPTransport::RESERVED_QUEUE_ROOM);

    // The peer reads everything: the queue drains and sends are taken again.
    std::vector<char> sink(1 << 20);
    for (int i = 0; i < 20000 && t->sendQueue().length > 0; i++) {
        t->handleWrite(&st);
        ASSERT_TRUE(st.ok()) << st.text;
        while (::recv(raw, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    }
    EXPECT_EQ(t->sendQueue().length, 0);
    QTPMessage* m = message(body);
    EXPECT_NE(t->enqueueMessage(m, &st), 0u) << st.text;
    m->destroy();
}

// The frames of a byte stream (whole ones from its start): for each, the
// first word of its body.
std::vector<u32> firstBodyWords(const std::vector<char>& stream) {
    std::vector<u32> out;
    size_t at = 0;
    while (stream.size() - at >= 8) {
        u32 hs, bs;
        memcpy(&hs, &stream[at], 4);
        memcpy(&bs, &stream[at + 4], 4);
        const size_t span = (size_t(hs) + bs + 3) & ~size_t(3);
        if (stream.size() - at < span) break;
        u32 word = 0;
        if (bs >= 8) memcpy(&word, &stream[at + hs + 4], 4);  // behind the field header
        out.push_back(word);
        at += span;
    }
    return out;
}

// A peer of the transport under test that reads what it sends, as the raw
// socket's other end.
std::vector<char> readAvailable(int fd, size_t most = SIZE_MAX) {
    std::vector<char> got;
    char buf[65536];
    while (got.size() < most) {
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, most - got.size()), MSG_DONTWAIT);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// A delivery that answers each message at once, as a message handler does:
// it takes the message's value and queues an answer of kAnswerBytes that
// begins with it. It notes the longest queue a message was taken with.
struct Answering : QTPDelivery {
    static constexpr i32 kAnswerBytes = 4000000;  // more than the socket takes in two
    static std::vector<u32> taken;
    static int refused;
    static i32 longestQueue;
    void deliver(QTPTransport* t, QTPMessage* m) override {
        const u32 value = bmsg_get_u32(m, 1);
        m->destroy();
        taken.push_back(value);
        longestQueue = std::max(longestQueue, t->sendQueue().length);
        QTPMessage* a = binaryMessage(value);
        a->body.seekWrite(QTP_HEADER_SIZE + kAnswerBytes);
        if (t->enqueueMessage(a) == 0) refused++;
        a->destroy();
    }
};
std::vector<u32> Answering::taken;
int Answering::refused = 0;
i32 Answering::longestQueue = 0;

struct AnsweringPeer : RawPeer {
    void SetUp() override {
        Answering::taken.clear();
        Answering::refused = 0;
        Answering::longestQueue = 0;
        // Room for one answer behind a queue of 8 KiB: the transport holds
        // its reader back above that.
        QTPTransport::setMaxFrameBytes(4 * 1024 * 1024);
        QTPTransport::setMaxQueuedBytes(4 * 1024 * 1024 + 8 * 1024);
        QTPTransport::setDeliveryFactory([](QTPTransport*) -> QTPDelivery* { return new Answering; });
        RawPeer::SetUp();
        QTPTransport::setDeliveryFactory(nullptr);
    }
    void TearDown() override {
        RawPeer::TearDown();
        QTPTransport::setMaxFrameBytes(0);
        QTPTransport::setMaxQueuedBytes(0);
    }
};

// Five requests arrive in one write, each answered with 4,000,000 bytes, and
// the peer reads nothing: once the answers fill the queue past its bound the
// transport takes no other request, nor reads, however long it is serviced.
// Every request is taken with the queue at most at the bound (so that its
// answer can be queued), and no answer is refused. What ends the wait: the
// peer reads again (every request is then taken and answered, in order), or
// the peer closes (the transport closes, the rest never taken).
TEST_F(AnsweringPeer, ARequestIsTakenOnlyWhileItsAnswerCanBeQueued) {
    EXPECT_EQ(QTPTransport::holdBackBytes(), 8 * 1024);
    for (bool readsAgain : {true, false}) {
        SCOPED_TRACE(readsAgain ? "the peer reads again" : "the peer closes");
        if (!readsAgain) {
            TearDown();
            SetUp();
        }
        std::vector<char> requests;
        for (u32 i = 1; i <= 5; i++) {
            QTPMessage* m = binaryMessage(i);
            m->finishHeader(2 + i);
            requests.insert(requests.end(), m->rawBytes(), m->rawBytes() + m->frameBytes());
            m->destroy();
        }
        send(requests);
        for (int i = 0; i < 50; i++) t->serviceOnce(10);
        // What the socket takes of the answers decides how many go before
        // the queue passes the bound; the rest wait.
        const std::vector<u32> before = Answering::taken;
        ASSERT_GE(before.size(), 1u);
        ASSERT_LT(before.size(), 5u);
        for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(before[i], u32(i + 1));
        EXPECT_TRUE(t->isHeldBack());
        EXPECT_FALSE(t->wantsRead());
        EXPECT_FALSE(t->hasBufferedInput());
        EXPECT_GT(t->sendQueue().length, QTPTransport::holdBackBytes());
        EXPECT_TRUE(t->isConnected());
        if (readsAgain) {
            std::vector<char> stream;
            for (int i = 0; i < 2000 && firstBodyWords(stream).size() < 5; i++) {
                const std::vector<char> got = readAvailable(raw);
                stream.insert(stream.end(), got.begin(), got.end());
                t->serviceOnce(got.empty() ? 5 : 0);
            }
            EXPECT_EQ(Answering::taken, std::vector<u32>({1, 2, 3, 4, 5}));
            EXPECT_EQ(firstBodyWords(stream), std::vector<u32>({1, 2, 3, 4, 5}));
            EXPECT_FALSE(t->isHeldBack());
            EXPECT_TRUE(t->isConnected());
        } else {
            ::close(raw);
            raw = -1;
            for (int i = 0; i < 100 && !t->isDead(); i++) t->serviceOnce(10);
            EXPECT_TRUE(t->isDead());
            EXPECT_FALSE(t->isHeldBack());
            EXPECT_EQ(Answering::taken, before);
        }
        EXPECT_EQ(Answering::refused, 0);
        EXPECT_LE(Answering::longestQueue, QTPTransport::holdBackBytes());
    }
}

// A peer that reads nothing of what waits to be sent to it for the write
// limit is dropped: the transport closes with the reason (kept as its close
// status), serviced on its own or by the event loop, whose listener lets go
// of it. A peer that reads slowly (some 6 MB/s of 28 MB queued), but reads,
// is not dropped however long it takes; nor is one that read while this
// process left the transport alone past the limit (stopped, say): the next
// service finds the socket writable and writes.
TEST_F(RawPeer, APeerThatReadsNothingForTheWriteLimitIsDropped) {
    const int limitMs = 1000;
    QTPTransport::setWriteLimitMs(limitMs);
    const std::string why = "[handleWrite]: the peer has read nothing of what waits to be sent to it for 1000 ms, "
                            "the write limit";
    struct Case {
        const char* name;
        bool eventLoop;  // serviced by the event loop, else by serviceOnce
        enum { Never, Slowly, WhileLeftAlone } reads;
    } cases[] = {
        {"never reads", false, Case::Never},
        {"never reads, event loop", true, Case::Never},
        {"reads slowly", false, Case::Slowly},
        {"reads while the transport is left alone", false, Case::WhileLeftAlone},
        {"reads while the transport is left alone, event loop", true, Case::WhileLeftAlone},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            RawPeer::TearDown();
            RawPeer::SetUp();
        }
        first = false;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 7; i++) {
            QTPMessage* m = binaryMessage(u32(i));
            m->body.seekWrite(QTP_HEADER_SIZE + 4 * 1024 * 1024);
            ASSERT_NE(t->enqueueMessage(m), 0u);
            m->destroy();
        }
        QTPSocketListener* l = c.eventLoop ? new QTPSocketListener(t) : nullptr;
        IdleNotifier* loop = IdleNotifier::get();
        auto elapsedMs = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                .count();
        };
        auto service = [&](int ms) {
            if (l)
                loop->notifySocketActivity(ms, true, false);
            else
                t->serviceOnce(ms);
        };
        const i32 queued = t->sendQueue().length;
        if (c.reads == Case::WhileLeftAlone) {
            // Only the peer runs, past the limit (counted from the last
            // write, which queuing did): it reads all there is.
            while (!t->writeLimitPassed() && elapsedMs() < 5 * limitMs) {
                readAvailable(raw);
                usleep(10000);
            }
            readAvailable(raw);
            ASSERT_TRUE(t->writeLimitPassed());
            service(0);
            EXPECT_TRUE(t->isConnected()) << t->closeStatus().text;
            EXPECT_FALSE(t->writeLimitPassed());
            EXPECT_LT(t->sendQueue().length, queued);
            if (l) {
                EXPECT_TRUE(l->isRegistered());
                delete l;
            }
            continue;
        }
        // A peer that reads slowly is watched for three limits; one that
        // never reads must be dropped after one, and is given ten before the
        // test gives up, so that a loaded machine does not fail it.
        const int watchMs = c.reads == Case::Slowly ? 3 * limitMs : 10 * limitMs;
        while (!t->isDead() && elapsedMs() < watchMs) {
            if (c.reads == Case::Slowly) readAvailable(raw, 256 * 1024);
            service(20);
            if (c.reads == Case::Slowly) usleep(20000);
        }
        if (c.reads == Case::Slowly) {
            EXPECT_TRUE(t->isConnected()) << t->closeStatus().text;
            EXPECT_GT(t->sendQueue().length, 0);
            EXPECT_LT(t->sendQueue().length, queued);
        } else {
            EXPECT_TRUE(t->isDead());
            EXPECT_GE(elapsedMs(), limitMs);
            EXPECT_EQ(t->closeStatus().code, QTP_ERR_TIMEOUT);
            EXPECT_EQ(std::string(t->closeStatus().text), why);
        }
        if (l) {
            EXPECT_FALSE(l->isRegistered());
            delete l;
        }
    }
    QTPTransport::setWriteLimitMs(0);
    EXPECT_EQ(QTPTransport::writeLimitMs(), int(QTPTransport::DEFAULT_WRITE_LIMIT_MS));
}

TEST_F(RawPeer, StatusOutParameterAndKindZero) {
    u32 before = t->sequenceCounter();
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_NONE, 0, 0, 0, 0, 0);
    QTPStatus st;
    EXPECT_EQ(t->enqueueMessage(m, &st), 0u);
    EXPECT_EQ(st.code, QTP_ERR_STATE);
    EXPECT_STREQ(st.text, "[enqueueMessage]: invalid message header");
    EXPECT_EQ(t->sequenceCounter(), before);
    EXPECT_EQ(t->sendQueue().length, 0);
    m->destroy();
    // Operations refused in the connected state.
    EXPECT_FALSE(t->connect("127.0.0.1", 1, &st));
    EXPECT_STREQ(st.text, "[connect]: Already connected");
    EXPECT_FALSE(t->bindFD(99, &st));
    EXPECT_STREQ(st.text, "[bindFD]: Already bound");
    EXPECT_FALSE(t->tryAccept(true, &st));
    EXPECT_STREQ(st.text, "[tryAccept]: Already connected");
}

// Two transports connected over loopback.
struct Pair : ::testing::Test {
    QTPTransport* client = nullptr;
    QTPTransport* server = nullptr;
    int port = 0;

    void SetUp() override {
        QTPStatus st;
        i32 lfd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
        ASSERT_GT(lfd, 0);
        server = new QTPTransport;
        ASSERT_TRUE(server->startListenOnFD(lfd, &st));
        client = new QTPTransport;
        ASSERT_TRUE(client->connect("127.0.0.1", port, &st)) << st.text;
        for (int i = 0; i < 100 && !server->isConnected(); i++) {
            server->serviceOnce(20);
            server->tryAccept(true, &st);
        }
        ASSERT_TRUE(server->isConnected());
        ASSERT_FALSE(server->isListening());
    }
    void TearDown() override {
        client->release();
        server->release();
    }
    void exchange(size_t want, int rounds = 2000) {
        for (int i = 0; i < rounds && server->inbox()->count() < want; i++) {
            if (client->hasQueuedOutput()) client->handleWrite();
            server->serviceOnce(client->hasQueuedOutput() ? 0 : 10);
        }
    }
};

TEST_F(Pair, MessagesArriveInOrderWithSequencesFromTwo) {
    for (u32 i = 0; i < 3; i++) {
        QTPMessage* m = binaryMessage(100 + i);
        EXPECT_EQ(client->enqueueMessage(m), 2 + i);
        m->destroy();
    }
    EXPECT_TRUE(client->sentAny());
    EXPECT_EQ(client->lastSentKind(), QTP_KIND_BINARY);
    exchange(3);
    ASSERT_EQ(server->inbox()->count(), 3u);
    for (u32 i = 0; i < 3; i++) {
        QTPMessage* m = server->inbox()->take();
        EXPECT_EQ(m->sequence, 2 + i);
        EXPECT_EQ(m->sender_rn, 3u);
        EXPECT_EQ(m->receiver_rn, 4u);
        EXPECT_EQ(bmsg_get_u32(m, 1), 100 + i);
        m->destroy();
    }
    EXPECT_STREQ(server->peerAddress(), "127.0.0.1");
    EXPECT_STREQ(client->localAddress(), "127.0.0.1");
}

TEST_F(Pair, DropSyncAndChannelKinds) {
    for (u32 kind : {u32(QTP_KIND_DROP), u32(QTP_KIND_SYNC), u32(QTP_KIND_CHANNEL), u32(QTP_KIND_ASCII)}) {
        QTPMessage* m = binaryMessage(1, kind);
        client->enqueueMessage(m);
        m->destroy();
    }
    exchange(1);
    for (int i = 0; i < 20; i++) server->serviceOnce(5);
    EXPECT_EQ(server->inbox()->count(), 1u);
    ASSERT_EQ(server->inbox()->syncPairs().size(), 1u);
    EXPECT_EQ(server->inbox()->syncPairs().front(), std::make_pair(3u, 4u));
    server->inbox()->take()->destroy();
}

TEST_F(Pair, LargeBurstIsWrittenInChunksAndBuffersShrinkAfterwards) {
    const int body = 5 * 1024 * 1024;
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
    std::string big(size_t(body), 'q');
    for (int i = 0; i < body; i += 4096) big[size_t(i)] = char('a' + (i / 4096) % 26);
    m->body.putRaw(big.c_str());
    client->enqueueMessage(m);
    m->destroy();
    EXPECT_GT(client->sendQueue().capacity, body);
    exchange(1, 20000);
    ASSERT_EQ(server->inbox()->count(), 1u);
    EXPECT_EQ(client->sendQueue().length, 0);
    // Both fall back to their first size, as the transport of an idle
    // connection keeps no burst's buffer.
    EXPECT_EQ(client->sendQueue().capacity, client->sendQueue().initial);
    EXPECT_EQ(server->receiveBuffer().capacity, server->receiveBuffer().initial);
    EXPECT_EQ(server->receiveBuffer().initial, i32(QTPTransport::DEFAULT_CAPACITY));
    QTPMessage* r = server->inbox()->take();
    EXPECT_EQ(std::memcmp(r->rawBytes() + 44, big.data(), big.size()), 0);
    r->destroy();
}

TEST_F(Pair, ListeningTransportServesExactlyOneClient) {
    QTPStatus st;
    QTPTransport* second = new QTPTransport;
    EXPECT_FALSE(second->connect("127.0.0.1", port, &st));
    EXPECT_EQ(st.code, QTP_ERR_CONNECTION);
    EXPECT_STREQ(st.text, "[ConnectToServer]: connection refused");
    second->release();
}

TEST_F(Pair, ClosingResetsAndTheTransportCanBeReused) {
    QTPMessage* m = binaryMessage(1);
    client->enqueueMessage(m);
    m->destroy();
    client->close();
    EXPECT_TRUE(client->isDead());
    EXPECT_EQ(client->sendQueue().length, 0);
    EXPECT_EQ(client->sequenceCounter(), 1u);
    EXPECT_EQ(client->peerAddress(), nullptr);
    QTPStatus st;
    client->serviceOnce(0, &st);
    EXPECT_STREQ(st.text, "[serviceOnce]: not bound and not listening.");
    // The server sees the orderly close.
    for (int i = 0; i < 100 && !server->isDead(); i++) server->serviceOnce(10);
    EXPECT_EQ(server->status().code, QTP_ERR_CLOSED);
}

TEST(QtpTransport, ConnectErrors) {
    QTPStatus st;
    QTPTransport* t = new QTPTransport;
    EXPECT_FALSE(t->connect("no.such.host.invalid", 1, &st));
    EXPECT_STREQ(st.text, "[connectToServer]: Unable to resolve host");
    t->release();
}

// A connect that gets no answer gives up after the connect time limit
// instead of holding the thread: a listener whose queue is full drops the
// connection requests that follow.
TEST(QtpTransport, ConnectGivesUpAfterItsTimeLimit) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    ASSERT_EQ(::listen(lfd, 0), 0);
    int port = ntohs(sa.sin_port);
    QTPTransport::setConnectTimeout(300);
    std::vector<i32> filled;
    QTPStatus st;
    // Fill the listener's queue; the first refused connect ends the loop.
    for (int i = 0; i < 16; i++) {
        i32 fd = QTPTransport::connectToServer("127.0.0.1", port, &st);
        if (fd == 0) break;
        filled.push_back(fd);
    }
    EXPECT_EQ(st.code, 7u);
    EXPECT_STREQ(st.text, "[ConnectToServer]: timed out waiting for the connection");
    EXPECT_LT(filled.size(), 16u);
    QTPTransport::setConnectTimeout(0);
    EXPECT_EQ(QTPTransport::connectTimeout(), int(QTPTransport::DEFAULT_CONNECT_TIMEOUT_MS));
    for (i32 fd : filled) close(fd);
    close(lfd);
}

TEST(QtpTransport, InProcessPair) {
    QTPTransport* a = new QTPTransport;
    QTPTransport* b = new QTPTransport;
    ASSERT_TRUE(QTPTransport::linkDirect(a, b));
    EXPECT_TRUE(a->isConnected() && a->isDirect());
    EXPECT_FALSE(a->wantsWrite());
    for (u32 i = 0; i < 2; i++) {
        QTPMessage* m = binaryMessage(i + 10);
        a->enqueueMessage(m);
        m->destroy();
    }
    EXPECT_TRUE(b->wantsRead());
    a->kick();  // the peer reads at once
    EXPECT_FALSE(b->wantsRead());
    EXPECT_EQ(a->sendQueue().length, 0);
    ASSERT_EQ(b->inbox()->count(), 2u);
    for (u32 i = 0; i < 2; i++) {
        QTPMessage* m = b->inbox()->take();
        EXPECT_EQ(bmsg_get_u32(m, 1), i + 10);
        m->destroy();
    }
    a->release();
    b->release();
}

// Delivery layer hook: what a factory-made delivery sees.
struct Recorder : QTPDelivery {
    static int delivered, resets;
    void deliver(QTPTransport*, QTPMessage* m) override {
        delivered++;
        m->destroy();
    }
    void connectionReset(QTPTransport*) override { resets++; }
};
int Recorder::delivered = 0;
int Recorder::resets = 0;

TEST(QtpTransport, DeliveryFactoryAndForwarding) {
    QTPTransport::setDeliveryFactory([](QTPTransport*) -> QTPDelivery* { return new Recorder; });
    QTPTransport* a = new QTPTransport;
    QTPTransport* b = new QTPTransport;
    QTPTransport::setDeliveryFactory(nullptr);
    QTPTransport* c = new QTPTransport;  // forwarding target, drained by d
    QTPTransport* d = new QTPTransport;
    ASSERT_TRUE(QTPTransport::linkDirect(c, d));
    EXPECT_NE(c->inbox(), nullptr);
    EXPECT_EQ(a->inbox(), nullptr);
    ASSERT_TRUE(QTPTransport::linkDirect(a, b));
    struct Fwd : QTPForwarder {
        QTPTransport* to;
        QTPTransport* forwardTarget(u32 rn) override { return rn == 77 ? to : nullptr; }
    } fwd;
    fwd.to = c;
    b->setForwarder(&fwd);
    QTPMessage* m1 = new QTPMessage(1, 77, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
    m1->body.seekWrite(i32(QTP_HEADER_SIZE) + i32(QTPTransport::FORWARD_BLOCK));  // large enough to block
    a->enqueueMessage(m1);
    m1->destroy();
    QTPMessage* m2 = binaryMessage(5);  // receiver 4: delivered here
    a->enqueueMessage(m2);
    m2->destroy();
    a->kick();
    EXPECT_EQ(Recorder::delivered, 1);
    EXPECT_GT(c->sendQueue().length, QTPTransport::FORWARD_BLOCK);
    EXPECT_TRUE(b->isBlocked());
    EXPECT_FALSE(b->wantsRead());
    // Once the target's queue has drained, its next write lifts the block.
    d->handleRead();
    EXPECT_EQ(d->inbox()->count(), 1u);
    EXPECT_TRUE(b->isBlocked());
    c->handleWrite();
    EXPECT_FALSE(b->isBlocked());
    b->close();
    EXPECT_EQ(Recorder::resets, 1);
    a->release();
    b->release();
    c->release();
    d->release();
}

TEST_F(Pair, EventLoopListenerServicesAndLetsGoOfADeadTransport) {
    QTPSocketListener* l = new QTPSocketListener(server);
    EXPECT_EQ(server->refCount(), 2);
    QTPMessage* m = binaryMessage(9);
    client->enqueueMessage(m);
    m->destroy();
    client->handleWrite();
    IdleNotifier* loop = IdleNotifier::get();
    for (int i = 0; i < 100 && server->inbox()->count() == 0; i++) loop->notifySocketActivity(20, true, false);
    ASSERT_EQ(server->inbox()->count(), 1u);
    server->inbox()->take()->destroy();
    client->close();
    for (int i = 0; i < 100 && l->isRegistered(); i++) loop->notifySocketActivity(20, true, false);
    EXPECT_TRUE(server->isDead());
    EXPECT_FALSE(l->isRegistered());
    delete l;
    EXPECT_EQ(server->refCount(), 1);
}

}  // namespace
