// Replay of a session longer than one output buffer, as a user runs it:
// etm4_trace_plugin -replay on a session of the long A64 loop of
// tools/etm4gen/a64_loop.h (some 5.1 M instructions, about two and a half
// 64 MiB output buffers), written by the session tools' writer. /1 decodes
// the whole trace (the session asks for its decode to be continued whenever
// the output buffer fills); /0 is the same session without that request, as
// a recorded transcript is replayed: it stops when the first buffer is full
// (2,096,898 packets) and says so (exit code 1). Items processed are the
// packets written to replay_output.bin; times are wall-clock per process
// (manual time); peak_MiB is the largest resident size a run reached.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "a64_loop.h"
#include "etm4_encoder.h"
#include "etm4gen_session.h"
#include "plugin_process.h"

namespace {

constexpr uint32_t kTurns = 200000;

struct LongSession {
    std::string dir;
    std::string error;
    LongSession() {
        char tmpl[] = "/tmp/twk_bench_replayXXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "no temporary directory";
            return;
        }
        dir = tmpl;
        const etm4gen::Program prog = etm4gen::make_loop_program(kTurns);
        etm4gen::Options o;
        o.ts_every = 64;
        o.return_stack = true;
        etm4gen::Encoder enc(o);
        if (!enc.encode(prog.flow)) {
            error = enc.error();
            return;
        }
        etm4gen::SessionOptions s;
        s.program = dir + "/code.bin";
        s.text_start = etm4gen::kLoopBase;
        s.text_size = prog.image.size();
        s.aarch64 = true;
        s.return_stack = true;
        if (!etm4gen::write_session_file(s.program, prog.image.data(), prog.image.size()))
            error = "the program image cannot be written";
        else if (!etm4gen::write_session(s, enc.frames(), dir, &error) && error.empty())
            error = "the session cannot be written";
    }
    ~LongSession() {
        for (const char* f : {"init.json", "messages.json", "data.bin", "decode_to_end", "code.bin",
                              "replay_output.bin"})
            unlink((dir + "/" + f).c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

LongSession& session() {
    static LongSession s;
    return s;
}

void BM_ReplayLongSession(benchmark::State& state) {
    LongSession& s = session();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const bool to_end = state.range(0) != 0;
    const std::string mark = s.dir + "/decode_to_end";
    if (to_end) {
        if (!etm4gen::write_session_file(mark, kDecodeToEndText, std::strlen(kDecodeToEndText))) {
            state.SkipWithError("the decode_to_end file cannot be written");
            return;
        }
    } else {
        unlink(mark.c_str());
    }
    long peak = 0;
    int64_t packets = 0;
    for (auto _ : state) {
        double seconds = 0;
        long kib = 0;
        const int code = twk_bench::run_plugin_process({"-replay", s.dir}, &seconds, &kib);
        if (code != (to_end ? 0 : 1)) {
            state.SkipWithError("the replay did not end as expected");
            break;
        }
        state.SetIterationTime(seconds);
        if (kib > peak) peak = kib;
        struct stat st;
        if (stat((s.dir + "/replay_output.bin").c_str(), &st) == 0) packets += st.st_size / 32;
    }
    state.SetItemsProcessed(packets);
    state.counters["peak_MiB"] = double(peak) / 1024.0;
    state.counters["packets"] = double(packets) / double(state.iterations() > 0 ? state.iterations() : 1);
}
BENCHMARK(BM_ReplayLongSession)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
