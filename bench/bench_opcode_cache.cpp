// Opcode cache lookups on the decoder's hot path: sequential instruction
// fetches through a code region and loops (inside one block and across a
// block boundary), against a plain std::map of 1 KiB blocks with the same
// access patterns.  All blocks are cached before timing starts.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/gen_str.h"
#include "host/model/opcode_cache.h"
#include "host/model/target_model.h"

namespace {

constexpr u64 kBase = 0x80000;
constexpr u64 kCodeBytes = 256 * 1024;

struct Fixture {
    std::string file;
    TraceAppInfo info;
    TraceOpcodeCache cache;
    std::map<u64, std::array<u8, 1024>> plain;

    Fixture() {
        char tmpl[] = "/tmp/bench_opcXXXXXX";
        const int fd = mkstemp(tmpl);
        file = tmpl;
        std::vector<u8> bytes(kCodeBytes);
        for (u64 i = 0; i < kCodeBytes; i++) bytes[i] = u8(i * 13 + 7);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
        close(fd);
        info.num_address_spaces = 1;
        info.as_info = new TraceAddressSpaceInfo[1];
        TraceMemRange r;
        r.addr = kBase;
        r.size = kCodeBytes;
        r.flags = TRACE_MEM_RANGE_FROM_FILE;
        r.host_exec_name = gen_strdup(file.c_str());
        info.as_info[0].addMemRanges(&r, 1);
        cache.setAppInfo(&info, false);
        for (u64 a = kBase; a < kBase + kCodeBytes; a += 1024) {
            benchmark::DoNotOptimize(cache.peek32(a));
            auto& block = plain[a];
            for (u64 i = 0; i < 1024; i++) block[i] = bytes[a - kBase + i];
        }
    }
    ~Fixture() { unlink(file.c_str()); }

    // The baseline: a floor lookup in the map on every fetch.
    u32 plainPeek32(u64 address) {
        auto it = plain.upper_bound(address);
        if (it == plain.begin()) return 0;
        --it;
        const u64 off = address - it->first;
        if (off + 4 > 1024) return 0;  // spanning blocks: not needed by the patterns below
        const u8* p = it->second.data() + off;
        return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Sequential 4-byte fetches through the whole region.
void BM_Sequential_OpcodeCache(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        u32 sum = 0;
        for (u64 a = kBase; a < kBase + kCodeBytes; a += 4) sum += f.cache.peek32(a);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * i64(kCodeBytes / 4));
}
BENCHMARK(BM_Sequential_OpcodeCache);

void BM_Sequential_StdMap(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        u32 sum = 0;
        for (u64 a = kBase; a < kBase + kCodeBytes; a += 4) sum += f.plainPeek32(a);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * i64(kCodeBytes / 4));
}
BENCHMARK(BM_Sequential_StdMap);

// A loop of 64 instructions; arg 0 keeps it inside one block, arg 1 puts it
// across a block boundary, so every other fetch changes block.
u64 loopStart(i64 arg) { return arg == 0 ? kBase + 0x4100 : kBase + 0x4400 - 128; }

void BM_Loop_OpcodeCache(benchmark::State& state) {
    Fixture& f = fixture();
    const u64 start = loopStart(state.range(0));
    for (auto _ : state) {
        u32 sum = 0;
        for (int iter = 0; iter < 64; iter++)
            for (u64 a = start; a < start + 256; a += 4) sum += f.cache.peek32(a);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 64 * 64);
}
BENCHMARK(BM_Loop_OpcodeCache)->Arg(0)->Arg(1);

void BM_Loop_StdMap(benchmark::State& state) {
    Fixture& f = fixture();
    const u64 start = loopStart(state.range(0));
    for (auto _ : state) {
        u32 sum = 0;
        for (int iter = 0; iter < 64; iter++)
            for (u64 a = start; a < start + 256; a += 4) sum += f.plainPeek32(a);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 64 * 64);
}
BENCHMARK(BM_Loop_StdMap)->Arg(0)->Arg(1);

}  // namespace
