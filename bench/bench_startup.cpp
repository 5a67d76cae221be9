// Start-up of the program on a small decode: etm4_trace_plugin -replay on a
// copy of the demo fixture's session (a few hundred instructions), as a
// whole process, against the same program started without a decode (it
// prints its version information and ends with exit code 0), which is the
// cost of loading the program at all. A run that does not end with exit
// code 0 fails the benchmark.
// Times are wall-clock per process (manual time); the counter peak_MiB is
// the largest resident size a run reached (the kernel's ru_maxrss).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_process.h"

namespace {

// The demo session in a fresh directory, its program file pointed at the
// fixture's ELF; removed at exit.
struct Session {
    std::string dir;
    Session() {
        char tmpl[] = "/tmp/twk_bench_startupXXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        const std::string fixture = std::string(ETM4_FIXTURE_DIR) + "/demo/";
        std::ofstream(dir + "/init.json") << twk_bench::demo_init_json(fixture);
        std::ofstream(dir + "/messages.json") << twk_bench::read_file_text(fixture + "messages.json");
        std::ofstream(dir + "/data.bin", std::ios::binary) << twk_bench::read_file_text(fixture + "data.bin");
    }
    ~Session() {
        if (dir.empty()) return;
        for (const char* f : {"init.json", "messages.json", "data.bin", "replay_output.bin"})
            unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
};

void measure(benchmark::State& state, const std::vector<std::string>& args) {
    long peak = 0;
    for (auto _ : state) {
        double s = 0;
        long kib = 0;
        if (twk_bench::run_plugin_process(args, &s, &kib) != 0) {
            state.SkipWithError("the program failed");
            break;
        }
        state.SetIterationTime(s);
        if (kib > peak) peak = kib;
    }
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

void BM_StartupDemoDecode(benchmark::State& state) {
    Session session;
    if (session.dir.empty()) {
        state.SkipWithError("no session directory");
        return;
    }
    measure(state, {"-replay", session.dir});
}
BENCHMARK(BM_StartupDemoDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// Baseline: the same program, loaded and ended without a decode.
void BM_StartupNoDecode(benchmark::State& state) { measure(state, {"-XTracePluginVersionInfo"}); }
BENCHMARK(BM_StartupNoDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
