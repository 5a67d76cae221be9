// Messages per second over a loopback connection pair: transport messages
// with a small binary body, queued by one transport and cut into messages by
// the other, against writing and reading the same frame bytes on a raw
// socket pair in the same run.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_transport.h"

namespace {

const int kBatch = 256;  // messages per round trip of the loop

struct LoopbackPair {
    QTPTransport* client = nullptr;
    QTPTransport* server = nullptr;

    LoopbackPair() {
        QTPStatus st;
        int port = 0;
        i32 lfd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
        server = new QTPTransport;
        server->startListenOnFD(lfd, &st);
        client = new QTPTransport;
        client->connect("127.0.0.1", port, &st);
        while (!server->isConnected() && server->status().ok()) {
            server->serviceOnce(100);
            server->tryAccept(true, &st);
        }
    }
    ~LoopbackPair() {
        client->release();
        server->release();
    }
};

QTPMessage* makeMessage(u32 i) {
    QTPMessage* m = new QTPMessage(3, 4, QTP_KIND_BINARY, 1, 0, QTP_FLAG_ONE_WAY, 0, 0);
    bmsg_put_u32(m, 1, i);
    bmsg_put_u64(m, 2, 0x1122334455667788ull);
    bmsg_put_string(m, 3, "TraceArchPlugin.ETM4");
    return m;
}

void BM_TransportMessages(benchmark::State& state) {
    LoopbackPair pair;
    u64 received = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            QTPMessage* m = makeMessage(u32(i));
            pair.client->enqueueMessage(m);
            m->destroy();
        }
        size_t got = 0;
        while (got < size_t(kBatch)) {
            if (pair.client->hasQueuedOutput()) pair.client->handleWrite();
            pair.server->serviceOnce(pair.client->hasQueuedOutput() ? 0 : 100);
            while (QTPMessage* m = pair.server->inbox()->take()) {
                benchmark::DoNotOptimize(bmsg_get_u32(m, 1));
                m->destroy();
                got++;
            }
        }
        received += got;
    }
    state.SetItemsProcessed(i64(received));
}
BENCHMARK(BM_TransportMessages);

// Baseline: the same frame bytes written and read on raw loopback sockets,
// without framing, message objects or body reading.
void BM_RawSocketBaseline(benchmark::State& state) {
    QTPStatus st;
    int port = 0;
    i32 lfd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
    int cfd = QTPTransport::connectToServer("127.0.0.1", port, &st);
    int sfd = QTPTransport::acceptClient(lfd, true, &st);
    QTPMessage* m = makeMessage(0);
    m->finishHeader(2);
    std::vector<char> frame(m->rawBytes(), m->rawBytes() + m->frameBytes());
    m->destroy();
    std::vector<char> out;
    for (int i = 0; i < kBatch; i++) out.insert(out.end(), frame.begin(), frame.end());
    std::vector<char> in(1 << 16);
    u64 received = 0;
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        while (got < out.size()) {
            if (sent < out.size()) {
                ssize_t r = ::send(cfd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (r > 0) sent += size_t(r);
            }
            pollfd pf{sfd, POLLIN, 0};
            poll(&pf, 1, sent < out.size() ? 0 : 100);
            ssize_t r = ::recv(sfd, in.data(), in.size(), 0);
            if (r > 0) got += size_t(r);
        }
        received += kBatch;
    }
    state.SetItemsProcessed(i64(received));
    ::close(cfd);
    ::close(sfd);
}
BENCHMARK(BM_RawSocketBaseline);

}  // namespace
