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
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/gen_msg.h"
#include "formats/config/config_file.h"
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

}  // namespace
