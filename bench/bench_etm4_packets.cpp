// ETMv4 instruction-trace packet parsing rate against pulling the same
// bytes through the stream extractor packet by packet without parsing them
// (the floor that any parser pays). The stream is a decode-like mix: atom
// runs, short and long addresses, exceptions, timestamps, cycle counts,
// commits, context changes and events, behind an A-sync and a Trace Info.
// Compare BM_ParsePackets with BM_PullBytes: both report packets per
// second; the ratio is the measure.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <random>
#include <vector>

#include "base/gen_msg.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_packets.h"
#include "etm4/etm4_plugin.h"

namespace {

constexpr u8 kId = 0x10;

void quiet(u32, const char*, va_list) {}

class NullClient : public TracePluginInterface {
public:
    void sendDecodeResponse(DecodeResult*) override {}
    void printToCommandPane(bool, const char*) override {}
    void printToCommandPaneOnce(int, const char*) override {}
    void notifyUserOfTraceProblem(const char*, const char*) override {}
    void sendAddTaskInfo(const TraceTaskInfo*) override {}
};

struct Stream {
    std::vector<u8> bytes;
    std::vector<u32> packet_sizes;  // for the baseline
};

Stream makeStream(u32 packets) {
    Stream s;
    auto add = [&s](std::initializer_list<u8> b) {
        for (u8 byte : b) s.bytes.push_back(byte);
        s.packet_sizes.push_back(u32(b.size()));
    };
    add({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80});  // A-sync
    add({0x01, 0x0E, 0x00, 0x00, 0x10});           // Trace Info: key, spec, cycle threshold
    add({0x9A, 0x04, 0x02, 0x03, 0x10});           // Long Address
    std::mt19937 rng(7);
    for (u32 i = 0; i < packets; i++) {
        const u32 r = rng() % 100;
        if (r < 45) {
            static const u8 atoms[] = {0xF7, 0xF6, 0xFB, 0xDB, 0xC3, 0xE2, 0xDC, 0xD6};
            add({atoms[rng() % 8]});
        } else if (r < 60) {
            add({0x95, u8(rng() & 0x7F)});
        } else if (r < 66) {
            add({0x95, u8(0x80 | (rng() & 0x7F)), u8(rng())});
        } else if (r < 70) {
            add({0x9A, u8(rng() & 0x7F), u8(rng() & 0x7F), u8(rng()), 0x10});
        } else if (r < 75) {
            add({0x2D, u8(1 + rng() % 8)});
        } else if (r < 82) {
            add({u8(0x10 | (rng() & 0xF))});  // Cycle Count Format 3
        } else if (r < 86) {
            add({0x0C, u8(rng())});
        } else if (r < 90) {
            add({0x02, u8(0x80 | (rng() & 0x7F)), u8(rng() & 0x7F)});
        } else if (r < 94) {
            add({0x06, 0x46, 0x95, u8(rng() & 0x7F)});  // Exception with a Short Address
        } else if (r < 97) {
            add({0x81, 0x81, 0x78, 0x56, 0x34, 0x12});  // Context with a context ID
        } else {
            add({u8(0x71 + (rng() & 3))});  // Event
        }
    }
    return s;
}

// 14 data bytes per frame after an immediate switch to the ID (the stream
// length is padded to whole frames with Cycle Count bytes, which parse).
std::vector<u8> frames(std::vector<u8> data) {
    while (data.size() % 14 != 0) data.push_back(0x10);
    std::vector<u8> out;
    for (size_t i = 0; i < data.size(); i += 14) {
        u8 f[16] = {};
        f[0] = u8((kId << 1) | 1);
        u8 aux = 0;
        for (int slot = 1; slot <= 14; slot++) {
            const u8 b = data[i + size_t(slot) - 1];
            if (slot % 2 == 0) {
                f[slot] = u8(b & 0xFE);
                if (b & 1) aux |= u8(1 << (slot / 2));
            } else {
                f[slot] = b;
            }
        }
        f[15] = aux;
        out.insert(out.end(), f, f + 16);
    }
    return out;
}

struct Fixture {
    NullClient client;
    TracePluginInitData init;
    TracePluginETM4* p;
    Stream stream;
    std::vector<u8> raw;

    explicit Fixture(u32 packets) {
        gen_message_hook = quiet;
        init.arch = 44;
        init.corbel_tspe_max = 128;
        p = new TracePluginETM4(&client, &init);
        p->setBufferSize(1 << 20);
        p->createPacketRing(false);
        p->inst_trace_id = kId;
        p->data_trace_id = kId + 1;
        p->aarch64 = 1;
        p->max_p0_key = 32;
        p->max_spec_depth = 32;
        p->inst_state->set_queue_size(1 << 16);
        p->inst_state->max_spec_depth = 32;
        stream = makeStream(packets);
        raw = frames(stream.bytes);
    }
    ~Fixture() { delete p; }

    void start() {
        p->inst_state->reset();
        p->trace_info_seen = 0;
        p->extractor.reset(true);
        p->etb_reformatter.reset();
        p->etb_reformatter.init(raw.data(), u32(raw.size()));
        const u8 ids[1] = {kId};
        char* error = nullptr;
        p->extractor.setup(&p->etb_reformatter, ids, 1, false, nullptr, p, &error);
        gen_free(error);
    }
};

constexpr u32 kPackets = 50000;

void BM_ParsePackets(benchmark::State& state) {
    Fixture f(kPackets);
    CoreSight_Stream_Extractor& x = f.p->extractor;
    u64 parsed = 0;
    for (auto _ : state) {
        f.start();
        for (;;) {
            f.p->decode_inst_packet();
            const bool had = x.has_data(kId);
            x.clear_stop();
            if (!had || !x.has_data(kId)) break;
            x.commit(kId, false);
            parsed++;
            // Nothing drains the queue here; keep it from running full.
            if (f.p->inst_state->count > 60000) f.p->inst_state->reset_speculation(false);
        }
    }
    state.counters["packets/s"] = benchmark::Counter(double(parsed), benchmark::Counter::kIsRate);
    state.counters["errors"] = double(f.p->outputRecordCount());
}

void BM_PullBytes(benchmark::State& state) {
    Fixture f(kPackets);
    CoreSight_Stream_Extractor& x = f.p->extractor;
    u64 pulled = 0;
    for (auto _ : state) {
        f.start();
        for (u32 n : f.stream.packet_sizes) {
            benchmark::DoNotOptimize(x.next(kId, true));
            for (u32 i = 1; i < n; i++) benchmark::DoNotOptimize(x.next(kId, false));
            if (!x.has_data(kId)) break;
            x.commit(kId, false);
            pulled++;
        }
    }
    state.counters["packets/s"] = benchmark::Counter(double(pulled), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_PullBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePackets)->Unit(benchmark::kMillisecond);
