// Reading speed of the configuration-file reader (ConfigFile::read) on files
// of different shapes, in bytes of file per second:
//   statements  - 1 MiB of ordinary lines ("k123 = 0x7b  # note")
//   long_line   - one 8 MiB comment line followed by 40,000 empty lines
//   long_16MiB  - one 8 MiB comment line followed by 8 MiB of empty lines,
//                 a file just inside the bound of what one file may make
//   long_string - one 4 MiB string value followed by 200,000 short statements
// The cost of a read must follow the bytes read: a long line early in a file
// must not make every later line as dear as itself.
//
// include_chain reads a chain of 21 files, each including the next twice:
// the reader refuses it once it has opened its bound of files, and the time
// is that of the refusal.
//
// ConfigureItems takes a configuration of the trace items (the demo's items
// and N more) the way a Configure message or an initialisation file is taken:
// read from its JSON text, each item's type and value checked, each Num item
// checked by the decoder's rules as a change of it alone would be, the names
// looked up among the known ones and the list copied into the decoder, in
// items per second. Its time must follow N: /1000 and /10000 take the same
// time per item. The items are new Num items ("Extra Num 7"), or, for
// copies, N copies of one known item ("CoreSight Source ID (Core 0)").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/gen_msg.h"
#include "base/gen_mem.h"
#include "coresight/arm_config_items.h"
#include "formats/config/config_file.h"
#include "host/model/config_items.h"
#include "run.h"

namespace {

void quiet(u32, const char*, va_list) {}

// The files of every shape, written once into a temporary directory that
// goes when the program ends.
struct Files {
    std::string dir;
    Files() {
        char tmpl[] = "/tmp/twk_bench_configXXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        std::string s;
        for (int i = 0; s.size() < (1u << 20); ++i) s += "k" + std::to_string(i) + " = 0x7b  # note\n";
        write("statements", s);
        const std::string line = "#" + std::string((8u << 20) - 2, 'c') + "\n";
        write("long_line", line + std::string(40000, '\n'));
        write("long_16MiB", line + std::string((8u << 20) - 64, '\n'));
        s = "big = \"" + std::string(4u << 20, 's') + "\"\n";
        for (int i = 0; i < 200000; ++i) s += "k" + std::to_string(i) + " = 1\n";
        write("long_string", s);
        for (int i = 0; i < 21; ++i) {
            const std::string next = "f" + std::to_string(i + 1) + ".cfg";
            write("f" + std::to_string(i) + ".cfg", "%include \"" + next + "\"\n%include \"" + next + "\"\n");
        }
        write("f21.cfg", "a = 1\n");
    }
    ~Files() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
    std::string path(const char* name) const { return dir + "/" + name; }
};

const Files& files() {
    static const Files f;
    return f;
}

const char* const kShapes[] = {"statements", "long_line", "long_16MiB", "long_string"};

void BM_ReadConfig(benchmark::State& state) {
    const char* shape = kShapes[state.range(0)];
    state.SetLabel(shape);
    if (files().dir.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = files().path(shape);
    const auto size = std::filesystem::file_size(path);
    for (auto _ : state) {
        ConfigFile f("bench", nullptr, false);
        if (!f.read(path.c_str())) {
            state.SkipWithError("the file was not read");
            return;
        }
        benchmark::DoNotOptimize(f.attributeCount());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(size));
}
BENCHMARK(BM_ReadConfig)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_IncludeChainRefused(benchmark::State& state) {
    if (files().dir.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = files().path("f0.cfg");
    gen_message_hook = quiet;  // the refusal's error message
    for (auto _ : state) {
        ConfigFile f("bench", nullptr, false);
        if (f.read(path.c_str())) {
            state.SkipWithError("the include chain was not refused");
            break;
        }
    }
    gen_message_hook = nullptr;
}
BENCHMARK(BM_IncludeChainRefused)->Unit(benchmark::kMillisecond);

// The demo's items and n more, as JSON text.
std::string itemsText(i32 n, bool copies) {
    std::string s =
        "{\"items\":[{\"type\":0,\"name\":\"ARMv7a/r\",\"value\":\"On\"},"
        "{\"type\":0,\"name\":\"Enable Trace\",\"value\":\"On\"},"
        "{\"type\":2,\"name\":\"CoreSight Source ID\",\"value\":\"0x10\"},"
        "{\"type\":0,\"name\":\"Timestamps\",\"value\":\"On\"},"
        "{\"type\":3,\"name\":\"Timestamps Source\",\"value\":\"None\",\"choices\":[\"None\",\"Trace Probe\","
        "\"CoreSight\"],\"choice_ints\":[0,1,2]},"
        "{\"type\":2,\"name\":\"ETM4: trcidr8: maxspec\",\"value\":\"0x0\"},"
        "{\"type\":2,\"name\":\"ETM4: trcidr9: nump0key\",\"value\":\"0x20\"},"
        "{\"type\":3,\"name\":\"Trace Sink\",\"value\":\"ETB\",\"choices\":[\"ETB\"],\"choice_ints\":[15]}";
    for (i32 i = 0; i < n; i++) {
        s += copies ? ",{\"type\":2,\"name\":\"CoreSight Source ID (Core 0)\",\"value\":\"0x10\"}"
                    : ",{\"type\":2,\"name\":\"Extra Num " + std::to_string(i) + "\",\"value\":\"0x" +
                          std::to_string(i) + "\"}";
    }
    return s + "],\"gui_label\":null}";
}

void configureItems(benchmark::State& state, bool copies) {
    const i32 n = i32(state.range(0));
    const std::string text = itemsText(n, copies);
    gen_message_hook = quiet;
    TraceConfigItems configured;
    for (auto _ : state) {
        TraceConfigItems items;
        std::string why;
        i32 refused = -1;
        char* error = nullptr;
        const bool ok = TraceConfigItems_FromJsonText(&items, text.c_str()) &&
                        TraceConfigItems_CheckTypes(&items, "\"tgt_options\"", TraceConfigItems_KnownTypes, &why) &&
                        TraceConfigItems_CheckValues(&items, &why) &&
                        TraceConfigItems_ValidateItems(&items, &refused, &error);
        gen_free(error);
        if (!ok) {
            state.SkipWithError("the configuration was refused");
            break;
        }
        i32 known = 0;
        for (i32 i = 0; i < items.count; i++) known += TraceConfigItems_IsKnownName(items.items[i].name) ? 1 : 0;
        benchmark::DoNotOptimize(known);
        configured.assign(items);
        TraceConfigItems_UpdateDependencies(&configured, nullptr);
    }
    gen_message_hook = nullptr;
    state.SetItemsProcessed(i64(state.iterations()) * (n + 8));
}

void BM_ConfigureItems(benchmark::State& state) { configureItems(state, false); }
BENCHMARK(BM_ConfigureItems)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ConfigureItemCopies(benchmark::State& state) { configureItems(state, true); }
BENCHMARK(BM_ConfigureItemCopies)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
