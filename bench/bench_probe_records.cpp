// Crowded records in a probe capture: N probe records (injected events of
// code 9) before the first of four formatter frames, in the parallel format
// (8-byte packets) and the high-speed serial one (32-byte packets), read
// through the probe frame source and the extractor the way decodes read
// them: each delivered record adds its packets to the output (an Event and
// its text, three packets), which holds 524,288; when the output is full
// the records wait, and the next decode (its output empty, the source and
// the extractor going on with the rest of the capture) delivers them. In
// records per second, with the decodes it took; the cost per record must
// not grow with N.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_reformatter.h"
#include "coresight/hssp_frame_source.h"
#include "coresight/probe_frame_source.h"
#include "coresight/stream_extractor.h"

namespace {

constexpr u8 kId = 0x10;

// Four frames of trace ID 0x10 in the packets of a format: 7 trace bytes to
// a packet of 8, or 31 to one of 32, the header naming the byte a frame
// starts at.
std::vector<u8> framePackets(u32 packet) {
    std::vector<u8> frames;
    for (u32 k = 0; k < 4; k++) {
        frames.push_back(u8((kId << 1) | 1));
        for (u32 i = 1; i < 15; i++) frames.push_back(u8((k * 16 + i) * 2));
        frames.push_back(0);
    }
    const u32 per = packet - 1;
    std::vector<u8> out;
    for (u32 at = 0; at < frames.size(); at += per) {
        u32 start = 0;
        while (start < per && (at + start) % 16 != 0) start++;
        std::vector<u8> p(packet, 0);
        if (packet == 8)
            p[0] = u8(0xA0 | (start < per ? start : 15));
        else
            p[0] = u8(((start / 4) << 5) | ((start % 4 + 1) % 4));
        for (u32 j = 0; j < per && at + j < frames.size(); j++) p[1 + j] = frames[at + j];
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

template <class Source>
void runCrowded(benchmark::State& state, u32 packet) {
    const u32 n = u32(state.range(0));
    std::vector<u8> capture;
    for (u32 i = 0; i < n; i++) {
        std::vector<u8> p(packet, 0);
        u8* r = packet == 8 ? &p[0] : &p[4];
        if (packet == 32) p[0] = 0x80;
        const u8 record[8] = {0x94, 0, 9, 0, u8(i >> 24), u8(i >> 16), u8(i >> 8), u8(i)};
        for (int k = 0; k < 8; k++) r[k] = record[k];
        capture.insert(capture.end(), p.begin(), p.end());
    }
    const std::vector<u8> frames = framePackets(packet);
    capture.insert(capture.end(), frames.begin(), frames.end());
    TracePluginInitData init;
    init.arch = 44;
    BenchReformatter plugin(&init);
    plugin.output_events = true;
    Source source(&plugin);
    CoreSight_Stream_Extractor ex;
    const u8 ids[1] = {kId};
    u64 sum = 0, decodes = 0;
    for (auto _ : state) {
        // A new trace each time.
        source.reset();
        ex.reset(true);
        size_t from = 0;
        for (;;) {
            plugin.packet_ring->reset();
            source.init(capture.data() + from, u32(capture.size() - from), false, false, &plugin, false, &ex);
            if (!ex.setup(&source, ids, 1, false, nullptr, &plugin, nullptr)) {
                state.SkipWithError("extractor set-up failed");
                return;
            }
            // As the decoder clears it after the packet it stopped.
            ex.clear_stop();
            decodes++;
            for (;;) {
                const u8 b = ex.next(kId, false);
                if (!ex.has_data(kId)) break;
                sum += b;
                ex.commit(kId, false);
            }
            if (!ex.output_full()) break;
            from = capture.size() - source.bytes_remaining();
        }
    }
    if (plugin.injected != state.iterations() * u64(n)) {
        state.SkipWithError("the records were not delivered once each");
        return;
    }
    benchmark::DoNotOptimize(sum);
    state.counters["decodes"] = double(decodes) / double(state.iterations());
    state.SetItemsProcessed(i64(state.iterations()) * n);
    state.SetBytesProcessed(i64(state.iterations()) * i64(capture.size()));
}

void BM_ParallelCaptureCrowdedRecords(benchmark::State& state) {
    runCrowded<Parallel_CoreSight_Reformatter>(state, 8);
}
BENCHMARK(BM_ParallelCaptureCrowdedRecords)->Arg(1000)->Arg(170000)->Arg(800000)->Unit(benchmark::kMillisecond);

void BM_HsstCaptureCrowdedRecords(benchmark::State& state) { runCrowded<HSST_CoreSight_Reformatter>(state, 32); }
BENCHMARK(BM_HsstCaptureCrowdedRecords)->Arg(1000)->Arg(170000)->Arg(800000)->Unit(benchmark::kMillisecond);

}  // namespace
