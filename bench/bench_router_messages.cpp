// The real program in router mode, served by the project's router and trace
// server peers, takes one large message from a trace server and then a
// Decode of the demo trace. Each benchmark starts the program, sets the demo
// up, sends its message and the Decode, and reports:
//   time (manual)  seconds from the message to the Decode's answer
//   peak_mib       the program's peak resident memory above its peak before
//   message_mib, elements, peak_per_byte, peak_per_element
//   packets        of the Decode's answer
//   program_cpu_s  the program's processor time over the same while (on a
//                  loaded machine the time above is more than it)
// BM_Router/Other/...: the Decode comes from a second trace server of the
// same program while the message of the first is read.
// .../recorded: the program records the session (-transcript_dir into a
// directory of the benchmark's own, removed afterwards), the message among it.
//
// The lists are written from the messages' field lists
// (trace_server_requests.h): in their order, reversed, behind a field nobody
// reads, with fields left out; elements empty, whole or of a few fields.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "demo_fixture.h"
#include "ide/transport/qtp_body.h"
#include "trace_server_requests.h"
#include "trace_session.h"

namespace {

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

// A process's processor time (user and system) in seconds, -1 unknown.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields behind the command's closing parenthesis: utime and stime
    // are the 12th and 13th of them.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; i++)
        if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

struct Row {
    const char* message;
    std::function<void(TraceServerSim*, QTPMessage*)> body;
    u32 elements;
    bool recorded = false;  // with -transcript_dir
};

// A directory of the benchmark's own for a transcript, removed with all it
// holds when it goes ("" when none could be made).
struct TranscriptDir {
    std::string path;
    TranscriptDir() {
        char tmpl[] = "/tmp/twk_bench_transcript_XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TranscriptDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// A trace server's second connection to the program.
struct OtherClient {
    static constexpr u32 kRequester = TraceSession::kTraceServerPluginId + 9;
    static constexpr i32 kRN = 0x400;
    TraceServerSim* sim = new TraceServerSim;
    ~OtherClient() { sim->release(); }
};

void runRow(benchmark::State& state, const Row& row, bool other_decodes) {
    DemoFixture demo;
    if (!demo.load()) {
        state.SkipWithError("the demo fixture cannot be read");
        return;
    }
    for (auto _ : state) {
        TraceSession s;
        OtherClient other;
        const TranscriptDir transcript;
        if (row.recorded && transcript.path.empty()) {
            state.SkipWithError("no directory for the transcript");
            break;
        }
        const std::vector<std::string> args =
            row.recorded ? std::vector<std::string>{"-transcript_dir", transcript.path} : std::vector<std::string>{};
        if (!s.start(kProgram, args) || !s.connectTraceServer() || !trace_server_set_up_demo(s.trace, demo) ||
            (other_decodes && s.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN) != 1)) {
            state.SkipWithError(("the program cannot be set up: " + s.programOutput()).c_str());
            break;
        }
        TraceServerSim* t = s.trace;
        TraceServerSim* decoder = other_decodes ? other.sim : t;
        const u32 key = decoder->makeSegment(demo.raw);
        const long before = s.peakMemoryKb();
        const double cpuBefore = cpuSeconds(s.child);
        const auto sent = std::chrono::steady_clock::now();
        i64 bytes = 0;
        const bool queued = trace_server_send_body(t, row.message, [&](QTPMessage* m) {
            row.body(t, m);
            bytes = m->body.writeOffset();
        });
        const u32 n = u32(demo.raw.size());
        const size_t answers = decoder->responses.size();
        const bool answered = queued && decoder->decode(key, 0, n, n, true, true, nullptr, true) &&
                              s.pumpUntil([&] { return decoder->responses.size() > answers; }, 3600 * 1000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        const long after = s.peakMemoryKb();
        state.counters["program_cpu_s"] = cpuSeconds(s.child) - cpuBefore;
        state.SetIterationTime(seconds);
        const double peak = double(after - before) * 1024.0;
        state.counters["answered"] = answered ? 1 : 0;
        state.counters["packets"] = answered ? double(decoder->responses.back().num_packets) : 0;
        state.counters["peak_mib"] = peak / double(1 << 20);
        state.counters["message_mib"] = double(bytes) / double(1 << 20);
        state.counters["elements"] = double(row.elements);
        state.counters["peak_per_byte"] = bytes > 0 ? peak / double(bytes) : 0;
        state.counters["peak_per_element"] = row.elements ? peak / double(row.elements) : 0;
        s.dropTraceServer();
        s.waitExit();
    }
}

ListMessageForm form(ListOrder order, std::vector<std::string> path, u32 elements) {
    ListMessageForm f;
    f.order = order;
    f.path = std::move(path);
    f.elements = elements;
    return f;
}

// The request `message` written from its field list.
std::function<void(TraceServerSim*, QTPMessage*)> written(const char* message, ListMessageForm f,
                                                          bool behind_unknown = false) {
    return [message, f, behind_unknown](TraceServerSim* t, QTPMessage* m) {
        if (behind_unknown) bmsg_put_u32(m, 0x7FF0, 0);
        for (i32 i = 0; i < t->sendCount(); i++)
            if (!strcmp(t->sendRow(i)->name, message)) trace_server_put_list_message(m, *t, t->sendSpec(i).request, f);
    };
}

// AddMemoryRanges of n elements, "num" before "aid" or not, each range
// whole or empty.
std::function<void(TraceServerSim*, QTPMessage*)> ranges(u32 n, bool num_first, bool whole, bool behind_unknown) {
    return [=](TraceServerSim* t, QTPMessage* m) {
        if (behind_unknown) bmsg_put_u32(m, 0x7FF0, 0);
        if (num_first) bmsg_put_u32(m, t->tagOf("num"), n);
        bmsg_put_u64(m, t->tagOf("aid"), 1);
        if (!num_first) bmsg_put_u32(m, t->tagOf("num"), n);
        bmsg_put_u32(m, QTP_TAG_STAR_COUNT, n);
        for (u32 i = 0; i < n; i++) {
            i32 pos = 0;
            bmsg_begin_struct(m, QTP_TAG_STAR_ELEMENT, &pos);
            if (whole) trace_server_put_mem_range(m, *t, 0x80000000ull + u64(i) * 0x1000, 0x1000);
            bmsg_end_scope(m, pos);
        }
    };
}

// SymbolLookupResult whose two arrays say their elements are of 0 bytes:
// counts as large as the bytes behind them.
std::function<void(TraceServerSim*, QTPMessage*)> sizeZeroPairs(u32 n) {
    return [n](TraceServerSim* t, QTPMessage* m) {
        m->setFlags(m->flags | QTP_FLAG_LOW_WORD_FIRST);
        bmsg_put_u32(m, t->tagOf("num_address_pairs"), n);
        for (const char* name : {"start_addresses", "end_addresses"}) {
            i32 pos = 0;
            bmsg_begin_array(m, t->tagOf(name), &pos);
            m->body.putU32(n);
            m->body.putU8(0);
            for (u32 i = 0; i < n; i++) m->body.putU8(0);
            bmsg_end_scope(m, pos);
        }
    };
}

const int kRegistered = [] {
    const u32 big = 200000;
    struct Named {
        std::string name;
        Row row;
    };
    // String items of a name and a value; items of a name.
    ListMessageForm strings = form(ListOrder::InOrder, {"tgt_options_in", "items"}, 280000);
    strings.elementFields = {"type", "name", "value"};
    ListMessageForm checkStrings = strings;
    checkStrings.path = {"items_in", "items"};
    checkStrings.elements = 400000;
    checkStrings.elementFields = {"type", "name"};
    ListMessageForm emptyItems = form(ListOrder::InOrder, {"tgt_options_in", "items"}, 1999990);
    emptyItems.emptyElements = true;
    ListMessageForm emptySpaces = form(ListOrder::InOrder, {"app_info", "as_info"}, 1999990);
    emptySpaces.emptyElements = true;
    ListMessageForm tasksOnly = form(ListOrder::InOrder, {"app_info", "task_info"}, 20000);
    tasksOnly.emptyElements = true;
    ListMessageForm choices = form(ListOrder::InOrder, {"tgt_options_in", "items", "choices"}, 40000);
    ListMessageForm bigChoicesReversed = choices;
    bigChoicesReversed.order = ListOrder::Reversed;
    bigChoicesReversed.elements = big;
    const std::vector<Named> rows = {
        // Time: lists out of order.
        {"AddMemoryRanges/40000_empty/in_order", {"AddMemoryRanges", ranges(40000, false, false, false), 40000}},
        {"AddMemoryRanges/20000_empty/behind_unknown", {"AddMemoryRanges", ranges(20000, false, false, true), 20000}},
        {"AddMemoryRanges/40000_empty/behind_unknown", {"AddMemoryRanges", ranges(40000, false, false, true), 40000}},
        {"AddMemoryRanges/80000_empty/behind_unknown", {"AddMemoryRanges", ranges(80000, false, false, true), 80000}},
        {"AddMemoryRanges/40000_whole/num_first", {"AddMemoryRanges", ranges(40000, true, true, false), 40000}},
        {"AddMemoryRanges/40000_whole/in_order", {"AddMemoryRanges", ranges(40000, false, true, false), 40000}},
        {"AddMemoryRanges/200000_whole/num_first", {"AddMemoryRanges", ranges(big, true, true, false), big}},
        {"AddMemoryRanges/200000_empty/behind_unknown", {"AddMemoryRanges", ranges(big, false, false, true), big}},
        {"AppInfoUpdated/20000_empty_tasks/only_num_tasks",
         {"AppInfoUpdated",
          [](TraceServerSim* t, QTPMessage* m) {
              i32 pos = 0;
              bmsg_begin_struct(m, t->tagOf("app_info"), &pos);
              bmsg_put_u32(m, t->tagOf("num_tasks"), 20000);
              bmsg_put_u32(m, QTP_TAG_STAR_COUNT, 20000);
              for (u32 i = 0; i < 20000; i++) {
                  i32 e = 0;
                  bmsg_begin_struct(m, QTP_TAG_STAR_ELEMENT, &e);
                  bmsg_end_scope(m, e);
              }
              bmsg_end_scope(m, pos);
          },
          20000}},
        {"AppInfoUpdated/200000_empty_tasks/reversed",
         {"AppInfoUpdated", written("AppInfoUpdated", [&] {
              ListMessageForm f = tasksOnly;
              f.order = ListOrder::Reversed;
              f.elements = big;
              return f;
          }()), big}},
        {"Configure/40000_choices/in_order", {"Configure", written("Configure", choices), 40000}},
        {"Configure/200000_choices/reversed", {"Configure", written("Configure", bigChoicesReversed), big}},
        // Memory: at or near the frame limit.
        {"Configure/280000_string_items/in_order", {"Configure", written("Configure", strings), 280000}},
        {"CheckConfigItemChange/400000_items/in_order",
         {"CheckConfigItemChange", written("CheckConfigItemChange", checkStrings), 400000}},
        {"AppInfoUpdated/1999990_empty_spaces/in_order",
         {"AppInfoUpdated", written("AppInfoUpdated", emptySpaces), 1999990}},
        {"Configure/1999990_empty_items/in_order", {"Configure", written("Configure", emptyItems), 1999990}},
        {"AddMemoryRanges/16MiB_whole/num_first",
         {"AddMemoryRanges", ranges((16u << 20) / 80, true, true, true), (16u << 20) / 80}},
        {"SymbolLookupResult/16MiB_size_zero", {"SymbolLookupResult", sizeZeroPairs((16u << 20) / 2 - 4096), 0}},
        // Memory with the session recorded: the message's record is written
        // as the message is taken.
        {"AppInfoUpdated/1000000_empty_spaces/recorded",
         {"AppInfoUpdated", written("AppInfoUpdated", [&] {
              ListMessageForm f = emptySpaces;
              f.elements = 1000000;
              return f;
          }()), 1000000, true}},
        {"AppInfoUpdated/1999990_empty_spaces/recorded",
         {"AppInfoUpdated", written("AppInfoUpdated", emptySpaces), 1999990, true}},
        {"Configure/280000_string_items/recorded", {"Configure", written("Configure", strings), 280000, true}},
    };
    for (const Named& r : rows) {
        benchmark::RegisterBenchmark(("BM_Router/" + r.name).c_str(),
                                     [row = r.row](benchmark::State& s) { runRow(s, row, false); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_Router/Other/AddMemoryRanges/40000_empty/behind_unknown",
                                 [](benchmark::State& s) {
                                     runRow(s, {"AddMemoryRanges", ranges(40000, false, false, true), 40000}, true);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    return 0;
}();

}  // namespace
