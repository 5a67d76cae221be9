// Sorted map lookups against std::map, with the access patterns of the
// opcode caches: sequential addresses, a small loop executed again and
// again, and random addresses.  Compare each SortedMap line with the std::map
// line of the same pattern (the ratio is the goal, not the absolute time).
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "util/sorted_map.h"

namespace {

constexpr u64 kEntries = 100000;
constexpr u64 kStride = 16;  // keys are block starts 16 apart
constexpr size_t kQueries = 1 << 16;

enum Pattern { Sequential = 0, Looping = 1, Random = 2 };

// Query addresses: inside the blocks (for floor) or exactly at their starts
// (for find).
std::vector<u64> makeQueries(int pattern, bool exact) {
    std::mt19937_64 rng(42);
    std::vector<u64> q(kQueries);
    for (size_t i = 0; i < kQueries; i++) {
        u64 block;
        switch (pattern) {
            case Sequential: block = i % kEntries; break;
            case Looping: block = 5000 + i % 48; break;  // a 48-block loop body
            default: block = rng() % kEntries; break;
        }
        q[i] = block * kStride + (exact ? 0 : rng() % kStride);
    }
    return q;
}

struct SortedMapAdapter {
    SortedMap<u64, u64> m;
    void insert(u64 k, u64 v) { m.insert(k, v); }
    u64 floor(u64 k) {
        auto it = m.floor(k);
        return it == m.end() ? 0 : it->value;
    }
    u64 find(u64 k) {
        auto* n = m.find(k);
        return n ? n->value : 0;
    }
};

struct StdMapAdapter {
    std::map<u64, u64> m;
    void insert(u64 k, u64 v) { m.emplace(k, v); }
    u64 floor(u64 k) {
        auto it = m.upper_bound(k);
        return it == m.begin() ? 0 : std::prev(it)->second;
    }
    u64 find(u64 k) {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    }
};

template <class Map>
void fill(Map& map) {
    for (u64 i = 0; i < kEntries; i++) map.insert(i * kStride, i);
}

template <class Map>
void BM_Floor(benchmark::State& state) {
    Map map;
    fill(map);
    std::vector<u64> queries = makeQueries(int(state.range(0)), false);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.floor(queries[i]));
        i = (i + 1) & (kQueries - 1);
    }
    state.SetItemsProcessed(i64(state.iterations()));
}

template <class Map>
void BM_Find(benchmark::State& state) {
    Map map;
    fill(map);
    std::vector<u64> queries = makeQueries(int(state.range(0)), true);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(queries[i]));
        i = (i + 1) & (kQueries - 1);
    }
    state.SetItemsProcessed(i64(state.iterations()));
}

template <class Map>
void BM_InsertAscending(benchmark::State& state) {
    for (auto _ : state) {
        Map map;
        fill(map);
        benchmark::DoNotOptimize(map.find(0));
    }
    state.SetItemsProcessed(i64(state.iterations() * kEntries));
}

void patterns(benchmark::internal::Benchmark* b) {
    b->ArgName("pattern(0seq,1loop,2rand)");
    b->Arg(Sequential)->Arg(Looping)->Arg(Random);
}

BENCHMARK(BM_Floor<SortedMapAdapter>)->Apply(patterns);
BENCHMARK(BM_Floor<StdMapAdapter>)->Apply(patterns);
BENCHMARK(BM_Find<SortedMapAdapter>)->Apply(patterns);
BENCHMARK(BM_Find<StdMapAdapter>)->Apply(patterns);
BENCHMARK(BM_InsertAscending<SortedMapAdapter>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertAscending<StdMapAdapter>)->Unit(benchmark::kMillisecond);

}  // namespace
