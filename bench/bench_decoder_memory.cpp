// The program's memory as trace-server connections come and go, in router
// mode on loopback with the project's peers (tools/tracepeer): every
// connection initialises its own decoder, decodes the bundled demo fixture
// in one chunk as many times as asked (each time handing the output buffer
// back with ShmDone) and is dropped by the router. One connection of its own,
// which never initialises a decoder, stays open all along, so that the
// program keeps serving between the others.
//
// The figures are the program's anonymous resident memory (RssAnon of
// /proc/PID/status, in KiB), read after the program has handled everything
// sent before (the decoder-less connection's Configure is answered at once,
// in order after the messages before it). The last argument of each
// benchmark is the size of the program's event log in KiB (0: its default
// of 10 MiB): the log is a ring that takes memory as it fills, with every
// connection's messages, until it is full; a small one shows what is left
// beside it.
//
// BM_ConnectionCycles/N/LOG: one connection at a time, N times over.
//   first_kib: after the first connection has gone; last_kib: after the
//   last; growth_per_cycle_kib: (last - first) / (N - 1);
//   late_growth_per_cycle_kib: the same over the second half of the cycles.
// BM_ManyConnections/C/D/R/LOG: C connections open at once, each doing D
//   decodes, dropped together; R rounds.
//   start_kib: before the first round; open_kib: the most with C decoders
//   live (after their decodes); per_decoder_kib: (open - start) / C;
//   dropped_kib: after the last round's drops; dropped_max_kib: the most
//   after the drops of any round.
// BM_InitializeSessions/N/LOG: N short sessions one after the other, each
//   connecting, initialising a decoder and being dropped (no decode), as a
//   trace server does that starts and gives up. The program must keep its
//   size: after_2000_kib, after_6000_kib, after_10000_kib (those reached)
//   and last_kib: RssAnon after so many sessions; growth_after_2000_kib:
//   last - after_2000. With a small event log (LOG 256 or less) and 10,000
//   sessions or more, a growth of more than 100 KiB after the first 2,000
//   fails the benchmark.
//
// Times are of the whole run and mean little; the counters are the result.
#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "demo_fixture.h"
#include "ide/tracesvc/tp_records.h"
#include "trace_session.h"

namespace {

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

// RssAnon of a process in KiB; -1 when it cannot be read.
long rss_anon_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
    return -1;
}

// A router-mode run of the program with its decoder-less anchor connection
// (the session's own trace server) and the demo's raw trace in a segment.
struct Run {
    DemoFixture demo;
    TraceSession session;
    u32 key = 0;
    i32 next_rn = 0x1000;
    std::string error;

    bool start(int64_t log_kib) {
        if (!demo.load()) return fail("the demo fixture cannot be read");
        if (log_kib > 0) session.env.push_back("TWK_KITEL_LOG_SIZE=" + std::to_string(log_kib) + "K");
        if (!session.start(kProgram, {}) || !session.connectTraceServer()) return fail("the program did not start");
        key = session.trace->makeSegment(demo.raw);
        return key != 0 || fail("no raw-data segment");
    }
    bool fail(const std::string& why) {
        if (error.empty()) error = why + ": " + session.programOutput().substr(0, 500);
        return false;
    }

    // A new connection with an initialised, configured decoder.
    TraceServerSim* connect() {
        TraceServerSim* c = new TraceServerSim;
        const i32 rn = next_rn++;
        QTPValue reply;
        bool ok = session.connectClient(c, TraceSession::kTraceServerPluginId + 1, rn) == 1 &&
                  c->initialize(demo.init_data, demo.elf.c_str(), &reply) && reply.numberOf("result") == 1;
        if (ok) {
            const size_t n = tp_items(reply, "symbols_to_lookup").size();
            ok = c->symbolLookupResult(std::vector<u64>(n, 0), std::vector<u64>(n, 0)) &&
                 c->configure(demo.items, false, 0, &reply) && reply.numberOf("result") == 1 &&
                 c->appInfoUpdated(demo.app_info, &reply) && c->traceStarted(true);
        }
        if (!ok) {
            c->release();
            fail("a connection could not be set up");
            return nullptr;
        }
        rns.push_back(rn);
        clients.push_back(c);
        return c;
    }
    // One whole decode of the demo trace on the connection, its output
    // handed back.
    bool decode(TraceServerSim* c) {
        const size_t before = c->responses.size();
        const u32 n = u32(demo.raw.size());
        if (!c->decode(key, 0, n, n, true, true, nullptr, true) ||
            !session.pumpUntil([&] { return c->responses.size() > before; }, TraceSession::kWaitMs))
            return fail("a decode was not answered");
        const DecodeResult& r = c->responses.back();
        if (r.num_packets == 0) return fail("a decode gave no packets");
        return c->shmDone(r.shm_key, true) || fail("ShmDone could not be sent");
    }
    // A new connection that initialises a decoder and nothing else.
    bool connectAndInitialize() {
        TraceServerSim* c = new TraceServerSim;
        const i32 rn = next_rn++;
        QTPValue reply;
        const bool ok = session.connectClient(c, TraceSession::kTraceServerPluginId + 1, rn) == 1 &&
                        c->initialize(demo.init_data, demo.elf.c_str(), &reply) && reply.numberOf("result") == 1;
        rns.push_back(rn);
        clients.push_back(c);
        return ok || fail("a connection could not be initialised");
    }
    // The router drops every connection made by connect().
    bool dropAll() {
        for (i32 rn : rns)
            if (!session.dropClient(rn)) return fail("a connection could not be dropped");
        rns.clear();
        for (TraceServerSim* c : clients) c->release();
        clients.clear();
        return true;
    }
    // RssAnon once the program has handled everything sent so far.
    long settledRss() {
        QTPValue reply;
        if (!session.trace->configure(demo.items, false, 0, &reply)) {
            fail("the anchor connection was not answered");
            return -1;
        }
        return rss_anon_kib(session.child);
    }
    bool end() {
        if (!session.dropTraceServer()) return fail("the anchor connection could not be dropped");
        return session.waitExit() == 0 || fail("the program did not end cleanly");
    }

    std::vector<i32> rns;
    std::vector<TraceServerSim*> clients;
};

void BM_ConnectionCycles(benchmark::State& state) {
    const int cycles = int(state.range(0));
    for (auto _ : state) {
        Run run;
        std::vector<long> rss;  // after each cycle
        bool ok = run.start(state.range(1));
        for (int i = 0; ok && i < cycles; i++) {
            TraceServerSim* c = run.connect();
            ok = c && run.decode(c) && run.dropAll();
            rss.push_back(ok ? run.settledRss() : -1);
            ok = ok && rss.back() > 0;
        }
        ok = ok && run.end();
        if (ok && cycles < 2) ok = run.fail("growth needs two cycles or more");
        if (!ok) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        const size_t half = rss.size() / 2, last = rss.size() - 1;
        state.counters["first_kib"] = double(rss[0]);
        state.counters["last_kib"] = double(rss[last]);
        state.counters["growth_per_cycle_kib"] = double(rss[last] - rss[0]) / double(last);
        state.counters["late_growth_per_cycle_kib"] = double(rss[last] - rss[half]) / double(last - half);
    }
}
BENCHMARK(BM_ConnectionCycles)->Args({90, 0})->Args({90, 256})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InitializeSessions(benchmark::State& state) {
    const int sessions = int(state.range(0));
    const int64_t log_kib = state.range(1);
    const int marks[] = {2000, 6000, 10000};
    for (auto _ : state) {
        Run run;
        bool ok = run.start(log_kib);
        std::vector<std::pair<int, long>> at;  // (sessions done, RssAnon) at each mark
        long last = -1;
        for (int i = 1; ok && i <= sessions; i++) {
            ok = run.connectAndInitialize() && run.dropAll();
            const bool mark = std::find(std::begin(marks), std::end(marks), i) != std::end(marks);
            if (ok && (mark || i == sessions)) {
                last = run.settledRss();
                ok = last > 0;
                if (mark) at.emplace_back(i, last);
            }
        }
        ok = ok && run.end();
        if (!ok) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        for (const auto& [n, kib] : at) state.counters["after_" + std::to_string(n) + "_kib"] = double(kib);
        state.counters["last_kib"] = double(last);
        if (!at.empty() && at[0].first == marks[0]) {
            const long growth = last - at[0].second;
            state.counters["growth_after_2000_kib"] = double(growth);
            if (sessions >= 10000 && log_kib > 0 && log_kib <= 256 && growth > 100) {
                std::string why = "RssAnon grew by " + std::to_string(growth) + " KiB after session 2000 (KiB:";
                for (const auto& [n, kib] : at) why += " " + std::to_string(kib) + " after " + std::to_string(n) + ",";
                why += " " + std::to_string(last) + " at the end)";
                state.SkipWithError(why.c_str());
                return;
            }
        }
    }
}
BENCHMARK(BM_InitializeSessions)
    ->Args({10000, 256})
    ->Args({18000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ManyConnections(benchmark::State& state) {
    const int count = int(state.range(0)), decodes = int(state.range(1)), rounds = int(state.range(2));
    for (auto _ : state) {
        Run run;
        bool ok = run.start(state.range(3));
        const long start = ok ? run.settledRss() : -1;
        long open = 0, dropped = -1, dropped_max = 0;
        for (int round = 0; ok && round < rounds; round++) {
            for (int i = 0; ok && i < count; i++) ok = run.connect() != nullptr;
            for (int d = 0; ok && d < decodes; d++)
                for (TraceServerSim* c : run.clients) ok = ok && run.decode(c);
            if (ok) open = std::max(open, run.settledRss());
            ok = ok && run.dropAll();
            dropped = ok ? run.settledRss() : -1;
            dropped_max = std::max(dropped_max, dropped);
            ok = ok && start > 0 && dropped > 0;
        }
        ok = ok && run.end();
        if (!ok) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        state.counters["start_kib"] = double(start);
        state.counters["open_kib"] = double(open);
        state.counters["per_decoder_kib"] = double(open - start) / count;
        state.counters["dropped_kib"] = double(dropped);
        state.counters["dropped_max_kib"] = double(dropped_max);
    }
}
BENCHMARK(BM_ManyConnections)
    ->Args({30, 30, 3, 0})
    ->Args({30, 30, 3, 256})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
