// Messages per second over a loopback connection pair: transport messages
// with a small binary body, queued by one transport and cut into messages by
// the other, against writing and reading the same frame bytes on a raw
// socket pair in the same run.
//
// Then one large TracePlugin message read and taken by the plug-in's end of
// the set (LoadRawHeader, SymbolLookupResult, AddMemoryRanges, each about
// 16 MiB): the time per MiB of the message (bytes_per_second) and the peak
// memory that reading and taking it adds (peak_mib: the process's resident
// high-water mark, reset before each message, above what it held before).
//
// And every message of the set that carries a list, its list grown until
// the message is 1 MiB or 16 MiB, its fields (at every level) in the order
// of the message's field list, in reverse, and with every second one left
// out: BM_List/<message>/<order>/<size>. The time per MiB must not grow with
// the size in any order; peak_per_byte and peak_per_element tell the memory
// that one byte and one element of the message cost.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ide/tracesvc/tp_msgset.h"
#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_delivery.h"
#include "ide/transport/qtp_transport.h"
#include "trace_server_requests.h"
#include "trace_server_sim.h"

namespace {

const int kBatch = 256;  // messages per round trip of the loop

struct LoopbackPair {
    QTPTransport* client = nullptr;
    QTPTransport* server = nullptr;

    // The server's messages are read from its plain inbox: the pair is made
    // without the message delivery (which the sets of the later benchmarks
    // install, and which this program links in), then that is installed
    // again.
    LoopbackPair() {
        QTPTransport::setDeliveryFactory(nullptr);
        QTPStatus st;
        int port = 0;
        i32 lfd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
        server = new QTPTransport;
        server->startListenOnFD(lfd, &st);
        client = new QTPTransport;
        qtp_install_delivery();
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

// ---- one large message ----

// The process's resident memory in KiB: its high-water mark or its present
// size.
long residentKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

// Starts a new high-water mark at the present size.
bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

// The plug-in's end of the set, taking what the handlers get as the
// service takes it: the header's bytes read where they are, the address
// pairs as they arrived, the ranges appended to an address space.
struct TakingSet : TracePlugin_plugin_Impl {
    TraceAddressSpaceInfo space;
    u64 sum = 0;
    void Initialize(const TracePluginInitData&, const char*, TPInitializeReply*) override {}
    void SymbolLookupResult(const std::vector<u64>& starts, const std::vector<u64>& ends) override {
        sum += starts.size() + ends.size();
    }
    void Configure(TPConfigureArgs&, TPConfigureReply*) override {}
    void AppInfoUpdated(const TraceAppInfo&, TPAppInfoReply*) override {}
    void AddMemoryRanges(u64, i32 num, TraceMemRange* ranges) override {
        space.addMemRanges(ranges, num);
        sum += u64(space.num_mem_ranges);
    }
    void AddTaskInfo(const TraceTaskInfo&) override {}
    void Decode(const TPDecodeArgs&) override {}
    void ShmDone(u32) override {}
    void LoadRawHeader(u32 bytes, const u8* header, u8, TPItemsReply*) override {
        for (u32 i = 0; i < bytes; i++) sum += header[i];
    }
    void ValidateReconstructorSetup(u32, const std::vector<u64>&, const std::vector<u64>&) override {}
    void CheckConfigItemChange(const char*, TraceConfigItems&, TPItemsReply*) override {}
    void TraceStarted() override {}
};

constexpr size_t kMessageBytes = size_t(16) << 20;

// Reads and takes the message that body writes (about 16 MiB), once per
// iteration, each time from a fresh copy of its bytes (reading marks the
// fields it has found).
void readAndTake(benchmark::State& state, i32 index, const std::function<void(TakingSet*, QTPMessage*)>& body) {
    TakingSet* set = new TakingSet;
    set->skipNegotiation();  // the writer is this set: tags map to themselves
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, u32(index), 0, QTP_FLAG_ONE_WAY, 0, 0);
    body(set, m);
    m->finishHeader(2);
    const std::vector<char> frame(m->rawBytes(), m->rawBytes() + m->frameBytes());
    const i32 header_size = i32(m->header_size), body_size = i32(m->body_size);
    m->destroy();
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        set->space = TraceAddressSpaceInfo();
        QTPMessage* r = QTPMessage::fromBytes(frame.data(), header_size, body_size);
        // What earlier messages freed goes back to the system, so that what
        // this one takes shows in the high-water mark.
        malloc_trim(0);
        const long before = residentKb("VmRSS:");
        if (!resetPeak()) {
            state.SkipWithError("the peak memory cannot be reset (/proc/self/clear_refs)");
            r->destroy();
            break;
        }
        state.ResumeTiming();
        set->handleBinaryMessage(r, nullptr, index);
        state.PauseTiming();
        peak = std::max(peak, residentKb("VmHWM:") - before);
        r->destroy();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(set->sum);
    state.SetBytesProcessed(i64(state.iterations()) * i64(frame.size()));
    state.counters["peak_mib"] = double(peak) / 1024.0;
    state.counters["message_mib"] = double(frame.size()) / double(1 << 20);
    set->release();
}

void BM_LoadRawHeader16MiB(benchmark::State& state) {
    readAndTake(state, TP_LoadRawHeader, [](TakingSet* s, QTPMessage* m) {
        const size_t n = kMessageBytes - 64;
        std::vector<u8> header(n, 0x5A);
        bmsg_put_u32(m, s->tagOf("bytes"), u32(n));
        bmsg_put_counted_array(m, s->tagOf("header"), header.data(), i32(n), 1);
        bmsg_put_u8(m, s->tagOf("has_timestamps"), 0);
    });
}
BENCHMARK(BM_LoadRawHeader16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SymbolLookupResult16MiB(benchmark::State& state) {
    readAndTake(state, TP_SymbolLookupResult, [](TakingSet* s, QTPMessage* m) {
        const size_t pairs = (kMessageBytes - 64) / 16;
        std::vector<u64> addresses(pairs, 0x80000000ull);
        bmsg_put_u32(m, s->tagOf("num_address_pairs"), u32(pairs));
        bmsg_put_counted_array(m, s->tagOf("start_addresses"), addresses.data(), i32(pairs), 8);
        bmsg_put_counted_array(m, s->tagOf("end_addresses"), addresses.data(), i32(pairs), 8);
    });
}
BENCHMARK(BM_SymbolLookupResult16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddMemoryRanges16MiB(benchmark::State& state) {
    readAndTake(state, TP_AddMemoryRanges, [](TakingSet* s, QTPMessage* m) {
        // Whole ranges of 72 bytes each on the wire.
        const u32 n = u32((kMessageBytes - 64) / 72);
        bmsg_put_u64(m, s->tagOf("aid"), 1);
        bmsg_put_u32(m, s->tagOf("num"), n);
        bmsg_put_u32(m, QTP_TAG_STAR_COUNT, n);
        for (u32 i = 0; i < n; i++) {
            i32 pos = 0;
            bmsg_begin_struct(m, QTP_TAG_STAR_ELEMENT, &pos);
            trace_server_put_mem_range(m, *s, 0x80000000ull + u64(i) * 0x1000, 0x1000);
            bmsg_end_scope(m, pos);
        }
    });
}
BENCHMARK(BM_AddMemoryRanges16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- every list-bearing message, in three orders and two sizes ----

void BM_List(benchmark::State& state, i32 index, std::vector<std::string> path, ListOrder order, size_t mib) {
    TakingSet* sizing = new TakingSet;
    sizing->skipNegotiation();
    ListMessageForm form;
    form.order = order;
    form.path = path;
    const std::vector<QTPSpecField>& fields = sizing->receiveSpec(index).request;
    form.elements = trace_server_list_elements_for(*sizing, fields, form, i64(mib << 20));
    sizing->release();
    readAndTake(state, index, [&](TakingSet* s, QTPMessage* m) {
        trace_server_put_list_message(m, *s, s->receiveSpec(index).request, form);
    });
    const double peak = double(state.counters["peak_mib"]) * double(1 << 20);
    state.counters["elements"] = double(form.elements);
    state.counters["peak_per_byte"] = peak / (double(state.counters["message_mib"]) * double(1 << 20));
    state.counters["peak_per_element"] = peak / double(form.elements);
}

// The messages that carry a list, and the way to their list.
const struct {
    const char* name;
    i32 index;
    std::vector<std::string> path;
} kListMessages[] = {
    {"AddMemoryRanges", TP_AddMemoryRanges, {"mem_ranges"}},
    {"AppInfoUpdated.as_info", TP_AppInfoUpdated, {"app_info", "as_info"}},
    {"AppInfoUpdated.mem_range_info", TP_AppInfoUpdated, {"app_info", "as_info", "mem_range_info"}},
    {"AppInfoUpdated.task_info", TP_AppInfoUpdated, {"app_info", "task_info"}},
    {"CheckConfigItemChange", TP_CheckConfigItemChange, {"items_in", "items"}},
    {"Configure.items", TP_Configure, {"tgt_options_in", "items"}},
    {"Configure.choices", TP_Configure, {"tgt_options_in", "items", "choices"}},
    {"LoadRawHeader", TP_LoadRawHeader, {"header"}},
    {"SymbolLookupResult", TP_SymbolLookupResult, {"start_addresses|end_addresses"}},
    {"ValidateReconstructorSetup", TP_ValidateReconstructorSetup,
     {"device_range_start_addrs|device_range_end_addrs"}},
};

const int kRegistered = [] {
    const struct {
        ListOrder order;
        const char* name;
    } orders[] = {{ListOrder::InOrder, "in_order"}, {ListOrder::Reversed, "reversed"}, {ListOrder::LeftOut, "left_out"}};
    for (const auto& msg : kListMessages)
        for (const auto& o : orders)
            for (size_t mib : {size_t(1), size_t(16)}) {
                const std::string name = std::string("BM_List/") + msg.name + "/" + o.name + "/" +
                                         std::to_string(mib) + "MiB";
                benchmark::RegisterBenchmark(name.c_str(), BM_List, msg.index, msg.path, o.order, mib)
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(mib > 1 ? 2 : 5);
            }
    return 0;
}();

}  // namespace
