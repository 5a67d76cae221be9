// Event-log writing speed: ns per record for the common record kinds, against
// a baseline that only copies the same bytes into a buffer, and the number of
// heap allocations made while logging (counted by wrapping the C allocator of
// this program; reported as "allocs" per record).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "base/kitel.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
// Allocations made by the calling thread.
thread_local unsigned long long g_allocs = 0;
}

extern "C" void* malloc(size_t n) {
    ++g_allocs;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    ++g_allocs;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    ++g_allocs;
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

// Runs the loop body and reports allocations per record.
template <typename F>
void run(benchmark::State& state, F body) {
    KITEL_ThreadLog();  // the log itself is made once, outside the measurement
    unsigned long long before = g_allocs;
    for (auto _ : state) body();
    unsigned long long allocs = g_allocs - before;
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.counters["allocs_total"] = static_cast<double>(allocs);
}

const char kText[] = "IdleNotifier: timer expired";

// Baseline: copy the channel and text of a string record into a ring buffer.
void BM_Baseline_CopyToBuffer(benchmark::State& state) {
    static char ring[1 << 20];
    size_t pos = 0;
    const char* volatile chan_v = "bench";
    const char* volatile text_v = kText;
    run(state, [&] {
        const char* chan = chan_v;
        const char* text = text_v;
        size_t c = strlen(chan), t = strlen(text);
        if (pos + c + t + 32 > sizeof ring) pos = 0;
        memcpy(ring + pos, chan, c + 1);
        memcpy(ring + pos + 8, text, t + 1);
        pos += (c / 4 + 1) * 4 + (t / 4 + 1) * 4 + 12;
        benchmark::DoNotOptimize(ring[pos]);
    });
}
BENCHMARK(BM_Baseline_CopyToBuffer);

void BM_LogString(benchmark::State& state) {
    run(state, [] { KITEL_LogString("bench", kText); });
}
BENCHMARK(BM_LogString);

void BM_LogUInt32(benchmark::State& state) {
    unsigned v = 0;
    run(state, [&] { KITEL_LogUInt32("count", v++); });
}
BENCHMARK(BM_LogUInt32);

void BM_LogPrintfShort(benchmark::State& state) {
    int v = 0;
    run(state, [&] { KITEL_LogPrintf("fmt", "decode chunk %d of %s", v++, "trace"); });
}
BENCHMARK(BM_LogPrintfShort);

// The system's own length modifiers go through the same stack buffer.
void BM_LogPrintfI64(benchmark::State& state) {
    unsigned long long v = 0x123456789ull;
    run(state, [&] { KITEL_LogPrintf("fmt", "address %I64x size %zu", v++, static_cast<size_t>(64)); });
}
BENCHMARK(BM_LogPrintfI64);

// Texts of 128 characters or more are formatted on the heap: one allocation
// per record (this also shows that the allocation counter works).
void BM_LogPrintfLong(benchmark::State& state) {
    static const char* const long_text =
        "a text long enough to leave the stack buffer of the formatter, which holds 127 characters; "
        "so this record takes the heap path every single time";
    run(state, [] { KITEL_LogPrintf("fmt", "%s.", long_text); });
}
BENCHMARK(BM_LogPrintfLong);

void BM_ScopeEnterLeave(benchmark::State& state) {
    run(state, [] {
        KITEL_EnterScope(&KITEL_StackScope, "Decode");
        KITEL_LeaveScope(&KITEL_StackScope);
    });
}
BENCHMARK(BM_ScopeEnterLeave);

// Several threads logging at once: each writes its own ring without locks.
void BM_LogStringThreads(benchmark::State& state) {
    run(state, [] { KITEL_LogString("bench", kText); });
}
BENCHMARK(BM_LogStringThreads)->Threads(4)->UseRealTime();

}  // namespace
