// The separate-streams buffer: one buffer of 4 KiB of instruction-stream
// bytes and N timestamp packets, parsed into the extractor's streams and read
// back to the end of the bytes the way a decoder reads them (which delivers
// the queued records), in timestamp packets per second. Absolute packets
// become queued records in position order; delta packets only add to the
// bytes' times, the least a parser must do per packet. The cost per packet
// must not grow with N.
//
// Events: one buffer of 64 KiB of instruction-stream bytes and N events,
// N - 1 of them at an offset far beyond the bytes and one injected
// discontinuity at offset 0, in events per second: out of position order
// (the discontinuity last) the buffer is refused after one look at each
// event; in order (the discontinuity first) it is parsed and read to the
// end, the discontinuity delivered at the first byte. And M buffers of 4 KiB
// each with 1,000 such events in order, each parsed and read to the end in
// turn (the far records stay queued), in events per second. The cost per
// event must not grow with N or M.
//
// Crowded events: one buffer of 4 KiB of instruction-stream bytes and N
// events of code 9 at offset 0, read to the end as decodes read it: each
// delivered event adds its packets to the output (an Event and its text,
// three packets), which holds 524,288; when the output is full the records
// wait, and the next decode (its output empty again) goes on with them. In
// events per second, with the decodes it took; the cost per event must not
// grow with N.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/gen_mem.h"
#include "bench_reformatter.h"
#include "coresight/separate_streams.h"
#include "coresight/stream_extractor.h"

namespace {

// With separate streams. A stream delivers its records while the output
// has room.
class BenchPlugin : public BenchReformatter {
public:
    explicit BenchPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init), BenchReformatter(init) {
        separate_streams = 1;
    }
};

constexpr u8 kIds[2] = {0x10, 0x11};
constexpr u32 kStreamBytes = 4096;

void section(std::vector<u8>& out, const std::vector<u8>& bytes) {
    const u32 n = u32(bytes.size());
    for (int i = 0; i < 4; i++) out.push_back(u8(n >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The buffer: no events, the instruction bytes (Ignore packets), no data
// bytes, and n timestamp packets spread over the bytes, several to a byte.
std::vector<u8> makeBuffer(u32 n, bool absolute) {
    std::vector<u8> ts;
    u32 pos = 0;
    for (u32 i = 0; i < n; i++) {
        const u8 advance = pos < kStreamBytes && i % 8 == 0 ? 1 : 0;
        pos += advance;
        if (absolute) {
            // Probe record type 6 with a rising 56-bit time, big-endian.
            const u64 t = 1000 + u64(i);
            ts.insert(ts.end(), {0xFF, 0x00, advance, 0x06});
            for (int k = 6; k >= 0; k--) ts.push_back(u8(t >> (8 * k)));
        } else {
            ts.insert(ts.end(), {advance, 0x85, 0x01});  // a two-byte LEB128 delta
        }
    }
    std::vector<u8> out;
    section(out, {});
    section(out, std::vector<u8>(kStreamBytes, 0x70));
    section(out, {});
    section(out, ts);
    return out;
}

void runParser(benchmark::State& state, bool absolute) {
    const u32 n = u32(state.range(0));
    const std::vector<u8> buffer = makeBuffer(n, absolute);
    TracePluginInitData init;
    init.arch = 44;
    BenchPlugin plugin(&init);
    CoreSight_Stream_Extractor ex;
    if (!ex.setup(nullptr, kIds, 2, false, nullptr, &plugin, nullptr)) {
        state.SkipWithError("extractor set-up failed");
        return;
    }
    u64 sum = 0;
    for (auto _ : state) {
        bool overflow = false;
        char* error = nullptr;
        const bool ok = SeparateStreams::parse(&ex, buffer.data(), u32(buffer.size()), 2, kIds, overflow, false, &error);
        gen_free(error);
        if (!ok || overflow) {
            state.SkipWithError("the buffer was refused");
            return;
        }
        for (;;) {
            const u8 b = ex.next(kIds[0], false);
            if (!ex.has_data(kIds[0])) break;
            sum += b;
        }
        // A new trace each time: the same times rise again.
        ex.reset(true);
        ex.setup(nullptr, kIds, 2, false, nullptr, &plugin, nullptr);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(i64(state.iterations()) * n);
    state.SetBytesProcessed(i64(state.iterations()) * i64(buffer.size()));
}

// An event record: offset, then the probe's injected event `code`.
void event(std::vector<u8>& out, u32 offset, u8 code) {
    for (int i = 0; i < 4; i++) out.push_back(u8(offset >> (8 * i)));
    for (const u8 b : {u8(0x04), u8(0x00), code, u8(0x00), u8(0x00), u8(0x00), u8(0x00), u8(0x00)}) out.push_back(b);
}

// A buffer of `bytes` Ignore packets and the events.
std::vector<u8> eventBuffer(const std::vector<u8>& events, u32 bytes) {
    std::vector<u8> out;
    section(out, events);
    section(out, std::vector<u8>(bytes, 0x70));
    section(out, {});
    section(out, {});
    return out;
}

// A buffer of `bytes` Ignore packets and n events: n - 1 at a far offset
// and an injected discontinuity at offset 0, first (in order) or last.
std::vector<u8> makeEventBuffer(u32 n, u32 bytes, bool in_order) {
    std::vector<u8> events;
    if (in_order) event(events, 0, 11);
    for (u32 i = 1; i < n; i++) event(events, 0xFFFFFF00u, 9);
    if (!in_order) event(events, 0, 11);
    return eventBuffer(events, bytes);
}

// Reads the instruction stream to its end, through the stops that delivered
// discontinuities raise.
void readToEnd(CoreSight_Stream_Extractor& ex, u64& sum) {
    for (;;) {
        const u8 b = ex.next(kIds[0], true);
        if (!ex.has_data(kIds[0])) break;
        sum += b;
    }
}

// Parses each buffer in turn and reads the instruction stream to its end;
// false when a buffer is refused.
bool parseAndRead(CoreSight_Stream_Extractor& ex, const std::vector<std::vector<u8>>& buffers, u64& sum) {
    for (const std::vector<u8>& buffer : buffers) {
        bool overflow = false;
        char* error = nullptr;
        const bool ok = SeparateStreams::parse(&ex, buffer.data(), u32(buffer.size()), 2, kIds, overflow, false, &error);
        gen_free(error);
        if (!ok || overflow) return false;
        readToEnd(ex, sum);
    }
    return true;
}

void runEvents(benchmark::State& state, const std::vector<std::vector<u8>>& buffers, bool refused, u64 events) {
    TracePluginInitData init;
    init.arch = 44;
    BenchPlugin plugin(&init);
    CoreSight_Stream_Extractor ex;
    u64 sum = 0;
    u64 bytes = 0;
    for (const std::vector<u8>& b : buffers) bytes += b.size();
    for (auto _ : state) {
        // A new trace each time.
        ex.reset(true);
        if (!ex.setup(nullptr, kIds, 2, false, nullptr, &plugin, nullptr)) {
            state.SkipWithError("extractor set-up failed");
            return;
        }
        if (parseAndRead(ex, buffers, sum) == refused) {
            state.SkipWithError(refused ? "the buffer was taken" : "a buffer was refused");
            return;
        }
    }
    if (!refused && plugin.injected != state.iterations() * buffers.size()) {
        state.SkipWithError("the discontinuities were not delivered once each");
        return;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(i64(state.iterations() * events));
    state.SetBytesProcessed(i64(state.iterations() * bytes));
}

void BM_SeparateStreamsEventsOutOfOrder(benchmark::State& state) {
    const u32 n = u32(state.range(0));
    runEvents(state, {makeEventBuffer(n, 65536, false)}, true, n);
}
BENCHMARK(BM_SeparateStreamsEventsOutOfOrder)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SeparateStreamsEventsInOrder(benchmark::State& state) {
    const u32 n = u32(state.range(0));
    runEvents(state, {makeEventBuffer(n, 65536, true)}, false, n);
}
BENCHMARK(BM_SeparateStreamsEventsInOrder)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SeparateStreamsFarEventsOverBuffers(benchmark::State& state) {
    const u32 m = u32(state.range(0));
    const std::vector<std::vector<u8>> buffers(m, makeEventBuffer(1000, 4096, true));
    runEvents(state, buffers, false, u64(m) * 1000);
}
BENCHMARK(BM_SeparateStreamsFarEventsOverBuffers)->Arg(10)->Arg(40)->Arg(160)->Unit(benchmark::kMillisecond);

void BM_SeparateStreamsCrowdedEvents(benchmark::State& state) {
    const u32 n = u32(state.range(0));
    std::vector<u8> events;
    for (u32 i = 0; i < n; i++) event(events, 0, 9);
    const std::vector<std::vector<u8>> buffers{eventBuffer(events, kStreamBytes)};
    TracePluginInitData init;
    init.arch = 44;
    BenchPlugin plugin(&init);
    plugin.output_events = true;
    CoreSight_Stream_Extractor ex;
    u64 sum = 0, decodes = 0;
    for (auto _ : state) {
        // A new trace each time.
        ex.reset(true);
        plugin.packet_ring->reset();
        if (!ex.setup(nullptr, kIds, 2, false, nullptr, &plugin, nullptr) || !parseAndRead(ex, buffers, sum)) {
            state.SkipWithError("the buffer was refused");
            return;
        }
        for (decodes++; ex.output_full(); decodes++) {
            // The next decode, its output empty.
            plugin.packet_ring->reset();
            ex.setup(nullptr, kIds, 2, false, nullptr, &plugin, nullptr);
            ex.clear_stop();
            readToEnd(ex, sum);
        }
    }
    if (plugin.injected != state.iterations() * u64(n)) {
        state.SkipWithError("the events were not delivered once each");
        return;
    }
    benchmark::DoNotOptimize(sum);
    state.counters["decodes"] = double(decodes) / double(state.iterations());
    state.SetItemsProcessed(i64(state.iterations()) * n);
    state.SetBytesProcessed(i64(state.iterations()) * i64(buffers[0].size()));
}
BENCHMARK(BM_SeparateStreamsCrowdedEvents)->Arg(1000)->Arg(180000)->Arg(700000)->Unit(benchmark::kMillisecond);

void BM_SeparateStreamsAbsoluteTimestamps(benchmark::State& state) { runParser(state, true); }
BENCHMARK(BM_SeparateStreamsAbsoluteTimestamps)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

void BM_SeparateStreamsDeltaTimestamps(benchmark::State& state) { runParser(state, false); }
BENCHMARK(BM_SeparateStreamsDeltaTimestamps)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

}  // namespace
