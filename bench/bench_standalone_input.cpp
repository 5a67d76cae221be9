// What the stand-alone driver's input costs as it grows.
//
// - BM_AddTaskInfo_Model/N: N new tasks taken into the target model the way an
//   AddTaskInfo message takes each (looked up by its ID, added when new), then
//   the same N again, which all are known already. Time per run of 2N.
// - BM_AddTaskInfo_Program/N: etm4_trace_plugin -init_file on the demo fixture
//   with N AddTaskInfo messages of new tasks on standard input, as a process.
// - BM_LargeMessage_Program/kind: the same program given one message of about
//   62 MB: 0 a LoadRawHeader of 31 million header bytes, 1 an AddMemoryRanges
//   of 730,000 ranges, 2 a ValidateReconstructorSetup of 1.5 million device
//   ranges. The counter peak_MiB is the largest resident size of the process
//   (the kernel's ru_maxrss) and peak_per_message its ratio to the message.
//
// The program runs are wall-clock per process (manual time); a run that does
// not end with exit code 0 fails the benchmark.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/model/target_model.h"
#include "plugin_process.h"

namespace {

// A directory of its own with the demo fixture's initialisation file (its
// program file pointed at the fixture's ELF); everything in it is removed at
// exit.
struct Workdir {
    std::string dir;
    std::vector<std::string> files;
    Workdir() {
        char tmpl[] = "/tmp/twk_bench_inputXXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        write("init.json", twk_bench::demo_init_json(std::string(ETM4_FIXTURE_DIR) + "/demo/"));
    }
    ~Workdir() {
        for (const std::string& f : files) unlink((dir + "/" + f).c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(path(name), std::ios::binary) << text;
        files.push_back(name);
    }
};

Workdir& workdir() {
    static Workdir w;
    return w;
}

std::string task_message(u64 tid) {
    return "{\"msg\":\"AddTaskInfo\",\"task_info\":{\"_aid_tcs_id.num\":0,\"_aid_tcs_id.type\":8,"
           "\"_tid_tcs_id.num\":" +
           std::to_string(tid) + ",\"_tid_tcs_id.type\":9,\"name\":\"task " + std::to_string(tid) + "\"}}\n";
}

// What an AddTaskInfo message does with its task.
void take_task(TraceAppInfo& model, const TraceTaskInfo& task) {
    if (!model.findTask(task._tid_tcs_id)) model.addTask(task);
}

void BM_AddTaskInfo_Model(benchmark::State& state) {
    const i64 n = state.range(0);
    std::vector<TraceTaskInfo> tasks(static_cast<size_t>(n));
    for (i64 i = 0; i < n; i++) tasks[size_t(i)].set(0, u64(i) + 1, 0, ("task " + std::to_string(i)).c_str(), false);
    for (auto _ : state) {
        TraceAppInfo model;
        for (const TraceTaskInfo& t : tasks) take_task(model, t);
        for (const TraceTaskInfo& t : tasks) take_task(model, t);
        if (model.num_tasks != n) {
            state.SkipWithError("the model does not hold each task once");
            break;
        }
        benchmark::DoNotOptimize(model.task_info);
    }
    state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(BM_AddTaskInfo_Model)->Arg(10000)->Arg(40000)->Arg(80000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void run_program(benchmark::State& state, const std::string& input, double message_bytes) {
    Workdir& w = workdir();
    if (w.dir.empty()) {
        state.SkipWithError("no work directory");
        return;
    }
    long peak = 0;
    for (auto _ : state) {
        double s = 0;
        long kib = 0;
        if (twk_bench::run_plugin_process({"-init_file", w.path("init.json")}, &s, &kib, w.path(input)) != 0) {
            state.SkipWithError("the program failed");
            break;
        }
        state.SetIterationTime(s);
        if (kib > peak) peak = kib;
    }
    state.counters["peak_MiB"] = double(peak) / 1024.0;
    if (message_bytes > 0) state.counters["peak_per_message"] = double(peak) * 1024.0 / message_bytes;
}

void BM_AddTaskInfo_Program(benchmark::State& state) {
    const i64 n = state.range(0);
    const std::string name = "tasks" + std::to_string(n) + ".json";
    Workdir& w = workdir();
    if (!w.dir.empty() && access(w.path(name).c_str(), R_OK) != 0) {
        std::string text;
        for (i64 i = 0; i < n; i++) text += task_message(u64(i) + 1);
        w.write(name, text);
    }
    run_program(state, name, 0);
}
BENCHMARK(BM_AddTaskInfo_Program)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(80000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

constexpr size_t kLargeMessage = 62000000;

// One message of about kLargeMessage bytes of the given kind.
std::string large_message(int kind) {
    std::string s;
    s.reserve(kLargeMessage + 200);
    if (kind == 0) {
        s = "{\"msg\":\"LoadRawHeader\",\"has_timestamps\":false,\"header\":[0";
        while (s.size() < kLargeMessage) s += ",0";
        s += "]}\n";
    } else if (kind == 1) {
        s = "{\"msg\":\"AddMemoryRanges\",\"aid\":0,\"mem_ranges\":[";
        for (u64 i = 0; s.size() < kLargeMessage; i++) {
            if (i > 0) s += ',';
            s += "{\"addr\":" + std::to_string(0x100000 + 16 * i) + ",\"size\":16,\"flags\":4,\"file_offset_64\":" +
                 std::to_string(16 * i) + ",\"host_exec_name\":\"demo.elf\"}";
        }
        s += "]}\n";
    } else {
        // Two arrays of the same length, the starts and the ends, each half.
        std::string starts, ends;
        for (u64 i = 0; starts.size() + ends.size() < kLargeMessage; i++) {
            if (i > 0) {
                starts += ',';
                ends += ',';
            }
            starts += std::to_string(0x10000000 + 32 * i);
            ends += std::to_string(0x10000000 + 32 * i + 16);
        }
        s = "{\"msg\":\"ValidateReconstructorSetup\",\"seed\":1,\"device_range_start_addrs\":[" + starts +
            "],\"device_range_end_addrs\":[" + ends + "]}\n";
    }
    return s;
}

void BM_LargeMessage_Program(benchmark::State& state) {
    const int kind = int(state.range(0));
    const std::string name = "large" + std::to_string(kind) + ".json";
    Workdir& w = workdir();
    if (!w.dir.empty() && access(w.path(name).c_str(), R_OK) != 0) w.write(name, large_message(kind));
    run_program(state, name, double(kLargeMessage));
}
BENCHMARK(BM_LargeMessage_Program)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
