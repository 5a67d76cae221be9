// Splitting CoreSight formatter frames by trace ID: a memory image of 1 MiB
// of frames carrying three interleaved trace IDs, read packet by packet from
// the fullest stream the way a decoder does, in bytes per second; against
// memcpy of the same data and against a plain loop that only classifies the
// frame bytes (no streams), in the same run. Also the set-up cost of 34
// streams and of building the front end of a decoder.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "coresight/frame_source.h"
#include "coresight/reformatter.h"
#include "coresight/stream_extractor.h"
#include "formats/json/js_value.h"

namespace {

class BenchPlugin : public TracePluginReformatter {
public:
    BenchPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init), TracePluginReformatter(nullptr, init) {}
    const char* getArchName() override { return "bench"; }
    const char* getTargetDescription() override { return "bench"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
};

const u8 kIds[3] = {0x10, 0x11, 0x2A};

// Frames with an ID change every few bytes, always at an even slot.
std::vector<u8> makeFrames(size_t bytes) {
    std::mt19937 rng(7);
    std::vector<u8> out;
    out.reserve(bytes);
    while (out.size() < bytes) {
        u8 f[16] = {};
        u8 aux = 0;
        for (int slot = 0; slot < 15; slot++) {
            if ((slot & 1) == 0 && rng() % 4 == 0) {
                f[slot] = u8((kIds[rng() % 3] << 1) | 1);
            } else {
                u8 b = u8(rng());
                if ((slot & 1) == 0) {
                    f[slot] = u8(b & 0xFE);
                    aux |= u8((b & 1) << (slot / 2));
                } else {
                    f[slot] = b;
                }
            }
        }
        f[15] = aux;
        out.insert(out.end(), f, f + 16);
    }
    return out;
}

const std::vector<u8>& frames() {
    static const std::vector<u8> data = makeFrames(1 << 20);
    return data;
}

void BM_ExtractStreams(benchmark::State& state) {
    const std::vector<u8>& data = frames();
    TracePluginInitData init;
    init.arch = 44;
    BenchPlugin plugin(&init);
    ETB_CoreSight_Reformatter etb;
    CoreSight_Stream_Extractor ex;
    u64 sum = 0;
    for (auto _ : state) {
        etb.reset();
        ex.reset(false);
        etb.init(data.data(), u32(data.size()));
        ex.setup(&etb, kIds, 3, false, nullptr, &plugin, nullptr);
        while (!ex.all_streams_done()) {
            u8 id = ex.fullest_stream_id();
            for (int k = 0; k < 4; k++) {
                u8 b = ex.next(id, false);
                if (!ex.has_data(id)) break;
                sum += b;
            }
            ex.commit(id, false);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(i64(state.iterations()) * i64(data.size()));
}
BENCHMARK(BM_ExtractStreams)->Unit(benchmark::kMillisecond);

// The set-up cost of many streams: 34 trace IDs (the most an extractor
// keeps) set up on a 4 KiB chunk that carries a few bytes of each, read to the
// end, the extractor built and destroyed each time, as a decoder's first
// decode does. The streams' storage is what this measures.
void BM_SetupManyStreams(benchmark::State& state) {
    u8 ids[CS_MAX_STREAMS];
    for (u32 i = 0; i < CS_MAX_STREAMS; i++) ids[i] = u8(0x10 + i);
    std::vector<u8> chunk;
    for (u32 f = 0; chunk.size() < 4096; f++) {
        u8 fr[16] = {u8((ids[f % CS_MAX_STREAMS] << 1) | 1)};
        for (int i = 1; i < 15; i++) fr[i] = u8(i * 2);
        chunk.insert(chunk.end(), fr, fr + 16);
    }
    TracePluginInitData init;
    init.arch = 44;
    BenchPlugin plugin(&init);
    u64 sum = 0;
    for (auto _ : state) {
        ETB_CoreSight_Reformatter etb;
        CoreSight_Stream_Extractor ex;
        etb.init(chunk.data(), u32(chunk.size()));
        ex.setup(&etb, ids, u8(CS_MAX_STREAMS), false, nullptr, &plugin, nullptr);
        for (u32 i = 0; i < CS_MAX_STREAMS; i++) {
            for (;;) {
                u8 b = ex.next(ids[i], false);
                if (!ex.has_data(ids[i])) break;
                sum += b;
            }
            ex.commit(ids[i], false);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(i64(state.iterations()) * i64(chunk.size()));
}
BENCHMARK(BM_SetupManyStreams)->Unit(benchmark::kMicrosecond);

// Building and destroying the front end's part of a decoder (the reformatter
// base with its spool and buffers).
void BM_BuildFrontEnd(benchmark::State& state) {
    TracePluginInitData init;
    init.arch = 44;
    for (auto _ : state) {
        BenchPlugin* plugin = new BenchPlugin(&init);
        benchmark::DoNotOptimize(plugin);
        delete plugin;
    }
}
BENCHMARK(BM_BuildFrontEnd)->Unit(benchmark::kMicrosecond);

// A decode handed a stream in its start cookie: the stream restored from the
// cookie (N bytes of Ignore packets) and read to its end the way a decoder
// reads it, two-byte packets, each committed, in bytes per second. With
// separate streams a stream holds up to 2,359,296 bytes, the cookie's most.
// In formatter frames a stream holds 256 bytes and a cookie that gives more
// is refused; a stream beyond them is one that separate streams left when
// the mode changed, read here in formatter frames. The time per byte must
// not grow with N in either mode.
void runCookieStream(benchmark::State& state, bool separate) {
    const u32 n = u32(state.range(0));
    const std::vector<u8> bytes(n, 0x70);
    const std::vector<u64> deltas(n, 0);
    JsValue* stream = JsValue_NewObject();
    JsValue_ObjAddUint8(stream, "stream_id", kIds[0]);
    JsValue_ObjAddUint32(stream, "rewind_size", n);
    JsValue* b = JsValue_NewArray();
    JsValue_ArrAddUint8s(b, bytes.data(), n);
    JsValue_ObjAdd(stream, "rewind_buffer", b);
    JsValue* d = JsValue_NewArray();
    JsValue_ArrAddUint64s(d, deltas.data(), n);
    JsValue_ObjAdd(stream, "rewind_tstamp_buffer", d);
    JsValue* cookie = JsValue_NewObject();
    JsValue_ObjAddUint8(cookie, "num_streams", 1);
    JsValue* streams = JsValue_NewArray();
    JsValue_ArrAdd(streams, stream);
    JsValue_ObjAdd(cookie, "streams", streams);

    TracePluginInitData init;
    init.arch = 44;
    BenchPlugin plugin(&init);
    u64 sum = 0;
    for (auto _ : state) {
        CoreSight_Stream_Extractor ex;
        ex.owner = &plugin;
        plugin.separate_streams = 1;
        if (!ex.load(cookie)) {
            state.SkipWithError(ex.load_error);
            break;
        }
        plugin.separate_streams = separate;
        ex.setup(nullptr, kIds, 1, false, nullptr, &plugin, nullptr);
        u32 read = 0;
        for (;;) {
            const u8 first = ex.next(kIds[0], false);
            if (!ex.has_data(kIds[0])) break;
            sum += first + ex.next(kIds[0], false);
            read += 2;
            ex.commit(kIds[0], false);
        }
        if (read != n) {
            state.SkipWithError("the stream was not read to its end");
            break;
        }
    }
    JsValue_Free(cookie);
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(i64(state.iterations()) * i64(n));
}

void BM_CookieStreamSeparateStreams(benchmark::State& state) { runCookieStream(state, true); }
BENCHMARK(BM_CookieStreamSeparateStreams)
    ->Arg(100000)
    ->Arg(400000)
    ->Arg(CS_STREAM_CAPACITY)
    ->Unit(benchmark::kMillisecond);

void BM_CookieStreamLeftByAModeChange(benchmark::State& state) { runCookieStream(state, false); }
BENCHMARK(BM_CookieStreamLeftByAModeChange)->Arg(25000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

void BM_BaselineMemcpy(benchmark::State& state) {
    const std::vector<u8>& data = frames();
    std::vector<u8> copy(data.size());
    for (auto _ : state) {
        memcpy(copy.data(), data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(data.size()));
}
BENCHMARK(BM_BaselineMemcpy)->Unit(benchmark::kMillisecond);

// The least any deformatter must do: look at every frame byte once and sort
// it into an ID's output.
void BM_BaselineClassifyBytes(benchmark::State& state) {
    const std::vector<u8>& data = frames();
    std::vector<u8> out[128];
    for (auto& o : out) o.reserve(data.size());
    for (auto _ : state) {
        for (auto& o : out) o.clear();
        u8 id = 127;
        for (size_t f = 0; f + 16 <= data.size(); f += 16) {
            const u8* p = data.data() + f;
            const u8 aux = p[15];
            for (int i = 0; i < 15; i++) {
                u8 b = p[i];
                if (i & 1) {
                    out[id].push_back(b);
                } else if (b & 1) {
                    id = u8(b >> 1);
                } else {
                    out[id].push_back(u8(b | ((aux >> (i / 2)) & 1)));
                }
            }
        }
        benchmark::DoNotOptimize(out[kIds[0]].data());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(data.size()));
}
BENCHMARK(BM_BaselineClassifyBytes)->Unit(benchmark::kMillisecond);

}  // namespace
