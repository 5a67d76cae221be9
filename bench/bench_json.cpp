// JSON parse and compact write against nlohmann::json on the same texts.
//
// Two inputs: a cookie-like object of about 2 KB (nested state records with
// 64-bit addresses, names and flags, as the decoders save between chunks)
// and an array of about 1 MB. After the runs, the ratio of our time to
// nlohmann's is printed for each pair (below 1.0 means faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "formats/json/js_value.h"
#include "run.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

namespace {

std::string make_cookie() {
    std::string s = "{\"version\":3,\"arch\":\"ETM4\",\"chunk\":1234567,\"traceIds\":[16,17,18,19],";
    s += "\"cores\":[";
    for (int c = 0; c < 4; c++) {
        if (c > 0) s += ",";
        s += "{\"id\":" + std::to_string(16 + c) +
             ",\"addr\":18446744073709486080,\"context\":4294967295,\"vmid\":0,\"isa\":\"A64\","
             "\"synced\":true,\"inSpec\":false,\"timestamp\":81985529216486895,\"cycles\":1048576,"
             "\"returnStack\":[4096,8192,12288,-1],\"pending\":{\"p0\":12,\"p1\":-7,\"label\":"
             "\"branch \\\"taken\\\"\"}}";
    }
    s += "],\"comment\":\"caf\\u00e9 state\\n\",\"options\":{\"cycleAccurate\":true,"
         "\"dataTrace\":false,\"returnStackEnabled\":true,\"branchBroadcast\":false}}";
    return s;
}

// Elements are appended until the text reaches 1 << 20 = 1048576 bytes, so it ends just over 1 MB.
// The element kind cycles with i % 4: a number, a string, an object or a two-element array with
// null. i * 2654435761u is unsigned and wraps; for i = 4 it gives 10617743044 mod 2^32 =
// 2027808452.
std::string make_array() {
    std::string s = "[";
    for (int i = 0; s.size() < (1u << 20); i++) {
        if (i > 0) s += ",";
        switch (i % 4) {
        case 0: s += std::to_string(i * 2654435761u); break;
        case 1: s += "\"sym_" + std::to_string(i) + "\""; break;
        case 2: s += "{\"pc\":" + std::to_string(4096 + i) + ",\"taken\":true}"; break;
        default: s += "[" + std::to_string(-i) + ",null]"; break;
        }
    }
    s += "]";
    return s;
}

// Both texts are built once, on the first call; 0 selects the cookie, and any other value selects
// the array.
const std::string& text_of(int which) {
    static const std::string cookie = make_cookie();
    static const std::string array = make_array();
    return which == 0 ? cookie : array;
}

// Freeing happens inside the loop, so each timed iteration covers both parse and free. Bytes
// processed are the input size times the iterations.
void BM_Parse_Twk(benchmark::State& state) {
    const std::string& text = text_of(int(state.range(0)));
    UTString error;
    for (auto _ : state) {
        JsValue* v = JsParse(text.c_str(), &error);
        benchmark::DoNotOptimize(v);
        JsValue_Free(v);
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}

// v is destroyed at the end of each iteration, so its freeing is timed too, as in BM_Parse_Twk.
void BM_Parse_Nlohmann(benchmark::State& state) {
    const std::string& text = text_of(int(state.range(0)));
    for (auto _ : state) {
        nlohmann::json v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}

// The parse happens once, outside the timed loop. Bytes count the written output, not the input,
// because compact output can be shorter than the input text.
void BM_Write_Twk(benchmark::State& state) {
    UTString error;
    JsValue* v = JsParse(text_of(int(state.range(0))).c_str(), &error);
    i64 bytes = 0;
    for (auto _ : state) {
        UTStrBuf out;
        JsValue_Write(&out, v);
        bytes += out.length();
        benchmark::DoNotOptimize(out.c_str());
    }
    JsValue_Free(v);
    state.SetBytesProcessed(bytes);
}

// dump() with no arguments writes compact text, matching the compact write of BM_Write_Twk.
void BM_Write_Nlohmann(benchmark::State& state) {
    nlohmann::json v = nlohmann::json::parse(text_of(int(state.range(0))));
    i64 bytes = 0;
    for (auto _ : state) {
        std::string out = v.dump();
        bytes += i64(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(bytes);
}

// Argument 0: the 2 KB cookie; 1: the 1 MB array.
BENCHMARK(BM_Parse_Twk)->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_Nlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Twk)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Nlohmann)->Arg(0)->Arg(1);

// The time per iteration of each run, kept for the ratios.
std::map<std::string, double>& times() {
    // Keyed by run name, such as BM_Parse_Twk/0, with adjusted real time as the value.
    static std::map<std::string, double> t;
    return t;
}

void printRatios() {
    std::printf("\nratio of time, ours / nlohmann::json (below 1.0 is faster):\n");
    for (const char* op : {"Parse", "Write"}) {
        for (const char* arg : {"0", "1"}) {
            auto ours = times().find(std::string("BM_") + op + "_Twk/" + arg);
            auto theirs = times().find(std::string("BM_") + op + "_Nlohmann/" + arg);
            // A pair is skipped if either run is missing or if nlohmann's time is not positive,
            // which also avoids dividing by zero; for example, 2.0 against 4.0 prints 0.500.
            if (ours == times().end() || theirs == times().end() || theirs->second <= 0) continue;
            std::printf("  %s %-14s %.3f\n", op, arg[0] == '0' ? "cookie 2 KB" : "array 1 MB",
                        ours->second / theirs->second);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("cookie: %zu bytes, array: %zu bytes\n", text_of(0).size(), text_of(1).size());
    // The flush makes the sizes appear before any benchmark output.
    std::fflush(stdout);
    return twk_bench::run(
        argc, argv,
        [](const twk_bench::Run& r) {
            // Only iteration runs with at least one iteration are recorded, so aggregate rows do
            // not overwrite the time kept for a name.
            if (r.run_type == twk_bench::Run::RT_Iteration && r.iterations > 0)
                times()[r.benchmark_name()] = r.GetAdjustedRealTime();
        },
        printRatios);
}
