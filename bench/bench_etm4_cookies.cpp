// What a cookie costs by its shape: Decodes of the demo trace (128 bytes of
// formatter frames) that carry a cookie of n conditional-instruction
// elements, timed from the cookie's text to the decode's answer (parsing,
// restoring or applying it, decoding, saving the next end cookie).
//
//   BM_EndCookieConditionals/<keys>/n:N    a request's end cookie whose
//                                          "cond_queue_*" arrays hold N
//                                          conditional instructions
//   BM_StartCookieConditionals/<keys>/n:N  a start cookie whose instruction
//                                          queue holds N conditional
//                                          instruction elements
//
// <keys> key_0: every element has key 0 (one key shared by all);
// distinct_keys: keys 0, 1, 2, ... (no two share one). The sizes are 10x apart and each family is
// fitted to O(n): the reported coefficient and RMS show whether the time
// grows linearly with the cookie, whatever its shape. BENCH_COOKIE_SIZES
// (a comma-separated list, e.g. "10000,40000,80000,159998") replaces the
// sizes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_msg.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/standalone/direct_driver.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

namespace {

void quiet(u32, const char*, va_list) {}

std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the answer of each decode: its end cookie and stop reason.
class Answer : public TracePluginInterface {
public:
    void sendDecodeResponse(DecodeResult* r) override {
        end_cookie = r->end_cookie_str ? r->end_cookie_str : "";
        stop_reason = int(r->stop_reason);
    }
    void printToCommandPane(bool, const char*) override {}
    void printToCommandPaneOnce(int, const char*) override {}
    void notifyUserOfTraceProblem(const char*, const char*) override {}
    void sendAddTaskInfo(const TraceTaskInfo*) override {}
    std::string end_cookie;
    int stop_reason = -1;
};

// The demo session (its init.json names its program by a path relative to
// the fixture), decoded in-process with state cookies on.
struct Demo {
    std::string dir;
    std::vector<u8> frames;
    TracePluginDirect* client = nullptr;
    Answer answer;
    std::string start_cookie;  // the end cookie of the first half of the trace
    std::string error;

    Demo() {
        const std::string fixture = std::string(ETM4_FIXTURE_DIR) + "/demo";
        frames = read_file(fixture + "/frames.bin");
        std::ifstream in(fixture + "/init.json");
        std::string init((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;)
            init.replace(p, 10, "\"" + fixture + "/demo.elf\"");
        char tmpl[] = "/tmp/twk_bench_cookiesXXXXXX";
        if (frames.size() != 128 || !mkdtemp(tmpl)) {
            error = "no demo trace or no temporary directory";
            return;
        }
        dir = tmpl;
        std::ofstream(dir + "/init.json") << init;
        gen_setprogdir(ETM4_PROGRAM_DIR);
        etm4_register_plugin();
        gen_message_hook = quiet;
        client = TracePluginDirect::createFromInitFile((dir + "/init.json").c_str(), UT_NO_HANDLE,
                                                       open("/dev/null", O_WRONLY), UT_NO_HANDLE);
        if (client == nullptr) {
            error = "the demo session does not start";
            return;
        }
        client->plugin->plugin_info.can_decode_in_parallel = 1;
        client->plugin->interface = &answer;
        decode(0, 64, true, false, nullptr, nullptr);
        start_cookie = answer.end_cookie;
        if (start_cookie.empty()) error = "the first half of the demo trace gives no end cookie";
    }
    ~Demo() {
        if (client != nullptr) {
            TracePlugin* plugin = client->plugin;
            plugin->interface = client;
            delete client;
            delete plugin;
        }
        unlink((dir + "/init.json").c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }

    // One Decode of frames [from, to) with the cookies' texts (null: none).
    void decode(size_t from, size_t to, bool first, bool last, const std::string* start, const std::string* end) {
        TracePlugin* plugin = client->plugin;
        DecodeInfo info;
        info.raw_data = frames.data() + from;
        info.raw_length = u32(to - from);
        info.first_chunk = info.real_first_chunk = first;
        info.last_chunk = last;
        UTString why;
        if (start != nullptr) info.start_cookie = JsParse(start->c_str(), &why);
        if (end != nullptr) info.end_cookie = JsParse(end->c_str(), &why);
        plugin->decode(&info);
        info.freeCookies();
        plugin->shmDone(plugin->packet_ring->shmId);
    }
};

Demo& demo() {
    static Demo d;
    return d;
}

std::string joined(const std::vector<u64>& values) {
    std::string text;
    for (const u64 v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
    return "[" + text + "]";
}

// Keys 0, 0, 0, ... or 0, 1, 2, ...
std::vector<u64> keys_of(bool distinct, u64 n) {
    std::vector<u64> keys(n, 0);
    if (distinct)
        for (u64 i = 0; i < n; i++) keys[i] = i;
    return keys;
}

void BM_EndCookieConditionals(benchmark::State& state, bool distinct) {
    Demo& d = demo();
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    const u64 n = u64(state.range(0));
    // The later decode synchronised in the chunk's last frame, having seen n
    // conditional instructions before; none closed.
    const std::string cookie = "{\"frame_offset\": 0, \"frame_start_buffer_offset\": 16, "
                               "\"possible_incomplete_conditionals\": true, \"cond_queue_types\": " +
                               joined(std::vector<u64>(n, ETM4_EL_COND_INST)) +
                               ", \"cond_queue_keys\": " + joined(keys_of(distinct, n)) +
                               ", \"cond_queue_results\": " + joined(std::vector<u64>(n, 0)) + "}";
    for (auto _ : state) d.decode(0, d.frames.size(), true, true, nullptr, &cookie);
    if (d.answer.stop_reason != DECODE_STOP_NORMAL && d.answer.stop_reason != DECODE_STOP_FINISHED)
        state.SkipWithError("the decode did not end normally");
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(i64(state.iterations()) * i64(n));
}

void BM_StartCookieConditionals(benchmark::State& state, bool distinct) {
    Demo& d = demo();
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    const u64 n = u64(state.range(0));
    UTString why;
    JsValue* cookie = JsParse(d.start_cookie.c_str(), &why);
    JsValue *inst = nullptr, *queue = nullptr;
    if (cookie == nullptr || !JsValue_ObjGet(cookie, "instruction_state", &inst) ||
        !JsValue_ObjGet(inst, "elem_queue", &queue) || !JsValue_IsArray(queue)) {
        JsValue_Free(cookie);
        return state.SkipWithError("the end cookie has no instruction queue");
    }
    const std::vector<u64> keys = keys_of(distinct, n);
    for (u64 i = 0; i < n; i++) {
        JsValue* e = JsValue_NewObject();
        JsValue_ObjAddUint32(e, "type", ETM4_EL_COND_INST);
        JsValue_ObjAddUint32(e, "spec_state", 0);
        JsValue_ObjAddBool(e, "output", false);
        JsValue_ObjAddUint32(e, "cond_c_key", u32(keys[i]));
        JsValue_ObjAddUint8(e, "result", 0);
        JsValue_ArrAdd(queue, e);
    }
    UTStrBuf text;
    JsValue_Write(&text, cookie);
    JsValue_Free(cookie);
    const std::string start = text.c_str();
    for (auto _ : state) d.decode(64, d.frames.size(), false, true, &start, nullptr);
    if (d.answer.stop_reason != DECODE_STOP_NORMAL && d.answer.stop_reason != DECODE_STOP_FINISHED)
        state.SkipWithError("the decode did not end normally");
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(i64(state.iterations()) * i64(n));
}

std::vector<i64> sizes() {
    std::vector<i64> out;
    if (const char* env = std::getenv("BENCH_COOKIE_SIZES")) {
        for (const char* p = env; *p;) {
            char* end = nullptr;
            const long long v = std::strtoll(p, &end, 10);
            if (end == p) break;
            if (v > 0) out.push_back(v);
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (out.empty()) out = {1000, 10000, 100000};
    return out;
}

const bool registered = [] {
    for (const bool distinct : {false, true}) {
        const std::string keys = distinct ? "/distinct_keys" : "/key_0";
        for (auto* b : {benchmark::RegisterBenchmark(("BM_EndCookieConditionals" + keys).c_str(),
                                                     BM_EndCookieConditionals, distinct),
                        benchmark::RegisterBenchmark(("BM_StartCookieConditionals" + keys).c_str(),
                                                     BM_StartCookieConditionals, distinct)}) {
            b->ArgName("n");
            for (const i64 n : sizes()) b->Arg(n);
            b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
        }
    }
    return true;
}();

}  // namespace
