// The separate-streams buffer: one buffer of 4 KiB of instruction-stream
// bytes and N timestamp packets, parsed into the extractor's streams and read
// back to the end of the bytes the way a decoder reads them (which delivers
// the queued records), in timestamp packets per second. Absolute packets
// become queued records in position order; delta packets only add to the
// bytes' times, the least a parser must do per packet. The cost per packet
// must not grow with N.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/gen_mem.h"
#include "coresight/reformatter.h"
#include "coresight/separate_streams.h"
#include "coresight/stream_extractor.h"

namespace {

class BenchPlugin : public TracePluginReformatter {
public:
    BenchPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init), TracePluginReformatter(nullptr, init) {
        separate_streams = 1;
    }
    const char* getArchName() override { return "bench"; }
    const char* getTargetDescription() override { return "bench"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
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

void BM_SeparateStreamsAbsoluteTimestamps(benchmark::State& state) { runParser(state, true); }
BENCHMARK(BM_SeparateStreamsAbsoluteTimestamps)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

void BM_SeparateStreamsDeltaTimestamps(benchmark::State& state) { runParser(state, false); }
BENCHMARK(BM_SeparateStreamsDeltaTimestamps)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

}  // namespace
