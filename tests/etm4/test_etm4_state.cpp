// Tests of the ETMv4 decoder's state cookies: a chunk split anywhere decodes
// to the same output as the whole trace when the second half starts from
// the first half's end cookie in a fresh decoder; the element queues come
// back from a cookie unchanged; a cookie the decoder cannot have written is
// reported and the decoder starts from nothing; the start cookie lists what
// it should.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "coresight/cs_timestamp.h"
#include "coresight/hssp_frame_source.h"
#include "coresight/probe_frame_source.h"
#include "etm4/etm4_data.h"
#include "etm4_queue_test_support.h"
#include "formats/json/js_value.h"
#include "host/standalone/direct_driver.h"
#include "host/decode/packet_buffer.h"
#include "host/decode/ts_packet.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

namespace {

std::string fixture_dir(const std::string& fixture) { return std::string(ETM4_FIXTURE_DIR) + "/" + fixture; }

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

JsValue* parse(const std::string& text) {
    UTString error;
    return JsParse(text.c_str(), &error);
}

std::string write_json(const JsValue* v) {
    UTStrBuf out;
    JsValue_Write(&out, v);
    return std::string(out.c_str());
}

// ---------------------------------------------------------------------------
// Chunked decoding of the recorded fixtures through the stand-alone client.

class Session {
public:
    explicit Session(const std::string& fixture) {
        char tmpl[] = "/tmp/etm4_state_XXXXXX";
        dir_ = mkdtemp(tmpl);
        const std::string fx = fixture_dir(fixture);
        std::string init = read_text(fx + "/init.json");
        for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;)
            init.replace(p, 10, "\"" + fx + "/demo.elf\"");
        std::ofstream(dir_ + "/init.json") << init;
        out_fd_ = open((dir_ + "/out.json").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        // The client may close its descriptor itself: it gets its own.
        client_ = TracePluginDirect::createFromInitFile((dir_ + "/init.json").c_str(), UT_NO_HANDLE, dup(out_fd_),
                                                        UT_NO_HANDLE);
        if (client_ != nullptr) {
            client_->setOutputFile((dir_ + "/out.bin").c_str());
            // Chunks are decoded on their own only with state cookies.
            client_->plugin->plugin_info.can_decode_in_parallel = 1;
        }
    }
    ~Session() {
        if (client_ != nullptr) {
            TracePlugin* plugin = client_->plugin;
            delete client_;
            delete plugin;
        }
        if (out_fd_ > 0) close(out_fd_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return client_ != nullptr; }

    // Decodes bytes [from, to) of the raw data; returns the response params
    // (caller frees).
    JsValue* decode(const std::vector<u8>& raw, u32 from, u32 to, bool first, bool last, const std::string& cookie) {
        DecodeInfo info;
        info.raw_data = raw.data() + from;
        info.raw_length = to - from;
        info.first_chunk = info.real_first_chunk = first;
        info.last_chunk = last;
        info.start_cookie = cookie.empty() ? nullptr : parse(cookie);
        client_->plugin->decode(&info);
        info.freeCookies();
        // The client's writer may still be busy: wait for the whole
        // response of this decode (the last one in the file).
        for (int tries = 0; tries < 200; tries++) {
            const std::string text = read_text(dir_ + "/out.json");
            const size_t start = text.rfind("{ \"msg\" : \"DecodeResponse\"");
            if (start != std::string::npos && start >= responses_at_) {
                JsValue* msg = parse(text.substr(start));
                JsValue* params = nullptr;
                if (msg != nullptr && JsValue_ObjRemove(msg, "params", &params)) {
                    JsValue_Free(msg);
                    responses_at_ = text.size();
                    return params;
                }
                JsValue_Free(msg);
            }
            usleep(10000);
        }
        JsValue* params = nullptr;
        return params;
    }

    std::string response_text() { return read_text(dir_ + "/out.json"); }

    std::vector<TS_Packet> packets() {
        const std::string bytes = read_text(dir_ + "/out.bin");
        std::vector<TS_Packet> out(bytes.size() / sizeof(TS_Packet));
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(TS_Packet));
        return out;
    }

private:
    std::string dir_;
    int out_fd_ = -1;
    size_t responses_at_ = 0;
    TracePluginDirect* client_ = nullptr;
};

std::vector<u8> fixture_raw(const std::string& fixture) {
    // data.bin: one recorded chunk, a 4-byte little-endian length and the bytes.
    const std::string d = read_text(fixture_dir(fixture) + "/data.bin");
    std::vector<u8> raw(d.begin(), d.end());
    return raw.size() > 4 ? std::vector<u8>(raw.begin() + 4, raw.end()) : std::vector<u8>();
}

std::string describe(const TS_Packet& p) {
    char b[96];
    switch (p.type) {
    case TS_PKT_INST:
        snprintf(b, sizeof b, "I %llx %x %u", (unsigned long long)p.address, p.u.instr.opcode, p.u.instr.executed);
        break;
    case TS_PKT_EVENT: snprintf(b, sizeof b, "E %u", p.u.event); break;
    default: snprintf(b, sizeof b, "T%u", p.type); break;
    }
    return b;
}

class ChunkSplit : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The trace-CPU library is found beside the program directory of the
        // build (the test programs live one level below it).
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = 0;
        std::string d = exe;
        d = d.substr(0, d.rfind('/'));
        d = d.substr(0, d.rfind('/'));
        gen_setprogdir(d.c_str());
        etm4_register_plugin();
    }
};

TEST_P(ChunkSplit, SecondHalfFromEndCookieEqualsOneChunk) {
    const std::string fixture = GetParam();
    const std::vector<u8> raw = fixture_raw(fixture);
    ASSERT_EQ(raw.size() % 16, 0u);

    std::vector<std::string> whole;
    {
        Session s(fixture);
        ASSERT_TRUE(s.ok());
        JsValue_Free(s.decode(raw, 0, u32(raw.size()), true, true, ""));
        for (const TS_Packet& p : s.packets()) whole.push_back(describe(p));
    }
    ASSERT_GT(whole.size(), 10u);

    // Every frame boundary of the chunk: the split falls before, inside and
    // after the synchronisation and in the middle of packets.
    for (u32 split = 16; split < raw.size(); split += 16) {
        SCOPED_TRACE("split at " + std::to_string(split));
        std::vector<std::string> got;
        std::string cookie;
        {
            Session first(fixture);
            ASSERT_TRUE(first.ok());
            JsValue* r = first.decode(raw, 0, split, true, false, "");
            ASSERT_NE(r, nullptr) << first.response_text();
            const char* text = nullptr;
            ASSERT_TRUE(JsValue_ObjGetStr(r, "end_cookie_str", &text));
            cookie = text;
            JsValue_Free(r);
            for (const TS_Packet& p : first.packets()) got.push_back(describe(p));
        }
        JsValue* c = parse(cookie);
        ASSERT_NE(c, nullptr);
        JsValue* inst = nullptr;
        EXPECT_TRUE(JsValue_ObjGet(c, "instruction_state", &inst)) << "state cookies are written";
        JsValue_Free(c);
        {
            // A fresh decoder: only what the cookie carries survives.
            Session second(fixture);
            ASSERT_TRUE(second.ok());
            JsValue_Free(second.decode(raw, split, u32(raw.size()), false, true, cookie));
            for (const TS_Packet& p : second.packets()) got.push_back(describe(p));
        }
        EXPECT_EQ(got, whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ChunkSplit, ::testing::Values("demo", "demo-commit"));

// ---------------------------------------------------------------------------
// Save and restore of the decoder object.

std::unique_ptr<RecordingETM4> cookie_decoder() {
    auto p = make_etm4();
    p->plugin_info.can_decode_in_parallel = 1;
    p->cond_trace = 7;
    p->inst_state->tracestate = p->inst_state->read_tracestate = 0xDF;
    return p;
}

// A decoder with one element of nearly every kind in its instruction queue,
// in every speculation state, and some flow state.
std::unique_ptr<RecordingETM4> populated_decoder() {
    auto p = cookie_decoder();
    ETM4InstructionState* s = p->inst_state;
    s->add_address_element(0x8000, 1, 2, 77);
    s->invalidate_head();  // handed out already: its output flag is saved
    s->add_context_element(0xA1, 0x1234, 3, 78)->exception_part = 1;  // the exception's Address with Context
    s->add_exception_element(0x9000, 0, 0x0C, 79);
    ETM4Element* atom = s->add_atom_element(1, 80);
    etm4_data* d = p->alloc_etm4_data();
    d->nelements = 2;
    d->p1_count = 2;
    d->p2_count = 1;
    d->inst_key = atom->inst_key;
    d->store = 1;
    d->size = 4;
    d->address = 0x2000;
    d->max_index = 2;
    *d->get_val(0) = etm4_data_val{1, 1, 0, 0, 5, 6, 0x2000, 0xAB, 7, 4, 0};
    *d->get_val(1) = etm4_data_val{1, 0, 0, 0, 8, 0, 0x2004, 0, 9, 4, 0};
    atom->atom.data = d;
    s->add_walltime_element(3000001, 81);
    s->add_event_element(5);
    s->add_trace_on_element();
    s->add_trace_state_element(ETM4_SYNC_TIMESTAMP, ETM4_SYNC_CONDITIONAL);
    s->add_cycle_count_element(42);
    s->add_marker_element(0x5555);
    s->add_injected_discontinuity_element(17, 1);
    s->add_stat_changed_element(3, 0x8888);
    s->add_simulated_step_element(0x7001, 82);
    s->add_exception_return_element();
    s->add_conditional_element(4);
    s->add_conditional_result_element(4, 1);
    s->add_conditional_flush_element(true);
    s->add_placeholder_element();
    s->add_atom_element(0, 83);
    s->add_atom_element(1, 84);
    p->process_mispredict();   // the newest atom: mispredict count 1
    p->cancel_inst_queue(1);   // cancels it again, adds a cancel marker
    s->add_atom_element(1, 85);
    s->commit(s->first_speculative_p0);
    p->discard_inst_queue();   // the rest is discarded, a discard element added
    s->add_atom_element(0, 86);  // speculative at save time
    s->cycle_count = 9;
    s->condition_state = 0x5;
    // The last timestamp, whose upper bits the next Timestamp packet keeps.
    s->have_timestamp = 1;
    s->raw_timestamp = 0xFFFFFFFFFFFFF048ull;
    s->converted_timestamp = 0x7FFFFFFFFFFFF824ull;
    s->seen_timestamp = s->seen_timestamp2 = 1;
    // A conversion stopped by an overflow, said in the trace.
    p->cs_timestamps->last_time = 0x123456789ull;
    p->cs_timestamps->overflowed = 1;
    p->cs_timestamps->overflow_ticks = 0xFFFFFFFFFFFFF000ull;
    p->cs_timestamps->overflow_reported = 1;
    s->address_regs[1] = {0x4444, 1};
    p->cur_pc = 0x8010;
    p->cur_is = 1;
    p->stack_pcs[0] = 0x100;
    p->stack_pcs[1] = 0x200;
    p->stack_iss[1] = 1;
    p->stacksize = 2;
    p->sp = 2;
    p->pending_unconditional_branch_n_err = 1;
    p->pending_unconditional_branch_n_pc = 0x3333;
    p->can_output_disabled = 12;
    p->cond_c_key = 6;
    p->cond_r_key = 5;
    return p;
}

std::string saved(TracePluginETM4* p) {
    JsValue* c = JsValue_NewObject();
    p->saveState(c);
    std::string text = write_json(c);
    JsValue_Free(c);
    return text;
}

std::vector<std::string> types_and_states(ETM4StreamState* s) {
    std::vector<std::string> out;
    for (ETM4Element* e = s->oldest_element(); e; e = s->next_element(e))
        out.push_back(std::to_string(e->type) + "/" + std::to_string(e->spec_state) + (e->output ? "o" : ""));
    return out;
}

TEST(Etm4State, RestoredDecoderSavesTheSameCookie) {
    auto a = populated_decoder();
    const std::string cookie = saved(a.get());
    ASSERT_NE(cookie.find("\"elem_queue\""), std::string::npos);

    auto b = cookie_decoder();
    JsValue* c = parse(cookie);
    EXPECT_TRUE(b->restoreState(c));
    JsValue_Free(c);
    EXPECT_TRUE(b->reports.empty()) << b->reports.front().text;

    // Same types, states, output flags, payloads, keys and order; same flow
    // state and front-end state.
    EXPECT_EQ(saved(b.get()), cookie);
    EXPECT_EQ(types_and_states(b->inst_state), types_and_states(a->inst_state));
    EXPECT_EQ(b->inst_state->serial, a->inst_state->serial);
    EXPECT_EQ(b->inst_state->speculative_p0_count, a->inst_state->speculative_p0_count);
    EXPECT_EQ(b->inst_state->committed_p0_count, a->inst_state->committed_p0_count);
    EXPECT_EQ(b->inst_state->atom_count, a->inst_state->atom_count);
    ASSERT_NE(b->inst_state->first_speculative_p0, nullptr);
    EXPECT_EQ(b->inst_state->first_speculative_p0->type, ETM4_EL_ATOM);
    EXPECT_EQ(b->inst_state->first_speculative_p0->spec_state, ETM4_SPEC_SPECULATIVE);
    EXPECT_EQ(b->p0_inst_key, a->p0_inst_key);
    EXPECT_EQ(b->inst_state->conditional_queue.size(), a->inst_state->conditional_queue.size());
    EXPECT_EQ(b->inst_state->have_timestamp, 1);
    EXPECT_EQ(b->inst_state->raw_timestamp, 0xFFFFFFFFFFFFF048ull);
    EXPECT_EQ(b->inst_state->converted_timestamp, 0x7FFFFFFFFFFFF824ull);
    EXPECT_EQ(b->inst_state->seen_timestamp, 1);
    EXPECT_EQ(b->inst_state->seen_timestamp2, 1);
    EXPECT_EQ(b->inst_state->trace_info_seen, 0);
    EXPECT_EQ(b->cs_timestamps->last_time, 0x123456789ull);
    EXPECT_EQ(b->cs_timestamps->overflowed, 1);
    EXPECT_EQ(b->cs_timestamps->overflow_ticks, 0xFFFFFFFFFFFFF000ull);
    EXPECT_EQ(b->cs_timestamps->overflow_reported, 1);
    EXPECT_EQ(b->time_stopped, 1) << "its time stopped where the conversion did";
    EXPECT_EQ(b->time_stopped_at, 0x123456789ull);

    // The data record comes back whole, with the count of slots whose value
    // never comes worked out again.
    ETM4Element* atom = b->inst_state->find_first([](const ETM4Element* e) { return e->type == ETM4_EL_ATOM; });
    ASSERT_NE(atom, nullptr);
    ASSERT_NE(atom->atom.data, nullptr);
    EXPECT_EQ(atom->atom.data->max_index, 2);
    EXPECT_EQ(atom->atom.data->get_val(0)->value, 0xABu);
    EXPECT_EQ(atom->atom.data->get_val(1)->val_key, 9u);
}

// A cookie written before the stream's timestamp was saved in it is read
// as before: the timestamp as a reset leaves it (none yet, the next packet
// taken whole only after a Trace Info), whether one was seen as the decoder
// had it, and nothing is reported.
TEST(Etm4State, CookieWithoutTheTimestampIsRead) {
    JsValue* c = parse(saved(populated_decoder().get()));
    ASSERT_NE(c, nullptr);
    JsValue* inst = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(c, "instruction_state", &inst));
    for (const char* key : {"have_timestamp", "raw_timestamp", "converted_timestamp", "trace_info_seen", "seen_timestamp"})
        EXPECT_TRUE(JsValue_ObjRemove(inst, key, nullptr)) << key;
    for (const u8 seen : {0, 1}) {
        SCOPED_TRACE(seen ? "a decoder that has seen a timestamp" : "a fresh decoder");
        auto p = cookie_decoder();
        ETM4InstructionState* s = p->inst_state;
        s->have_timestamp = s->trace_info_seen = 1;
        s->raw_timestamp = s->converted_timestamp = 0x1234;
        s->seen_timestamp = s->seen_timestamp2 = seen;
        EXPECT_TRUE(p->restoreState(c));
        EXPECT_TRUE(p->reports.empty()) << p->reports.front().text;
        EXPECT_EQ(s->count, populated_decoder()->inst_state->count) << "the queue is restored";
        EXPECT_EQ(s->have_timestamp, 0);
        EXPECT_EQ(s->raw_timestamp, 0u);
        EXPECT_EQ(s->converted_timestamp, 0u);
        EXPECT_EQ(s->trace_info_seen, 0);
        EXPECT_EQ(s->seen_timestamp, seen);
        EXPECT_EQ(s->seen_timestamp2, seen);
    }
    JsValue_Free(c);
}

TEST(Etm4State, DataRecordCountsSlotsWithoutValue) {
    auto p = cookie_decoder();
    etm4_data* d = p->alloc_etm4_data();
    d->nelements = 2;
    d->p1_count = 2;
    d->p2_count = 2;
    d->p2_not_present_count = 1;
    d->max_index = 2;
    *d->get_val(0) = etm4_data_val{1, 1, 0, 1, 1, 0, 0, 0, 3, 4, 0};
    *d->get_val(1) = etm4_data_val{1, 1, 0, 0, 2, 3, 0, 5, 4, 4, 0};
    JsValue* o = d->save_json();
    etm4_data* back = p->alloc_etm4_data();
    ASSERT_TRUE(back->load_json(o));
    EXPECT_EQ(back->p2_not_present_count, 1);
    JsValue_Free(o);
    p->free_etm4_data(d);
    p->free_etm4_data(back);
}

TEST(Etm4State, CookiesDisabledWriteAndReadNothing) {
    auto p = populated_decoder();
    p->plugin_info.can_decode_in_parallel = 0;
    JsValue* empty = JsValue_NewObject();
    p->saveState(empty);
    EXPECT_EQ(empty->count, 0u);
    JsValue_Free(empty);
    const u32 queued = p->inst_state->count;
    JsValue* c = JsValue_NewObject();
    JsValue_ObjAddUint64(c, "cur_pc", 0x1);
    EXPECT_TRUE(p->restoreState(c));
    JsValue_Free(c);
    EXPECT_EQ(p->cur_pc, 0x8010u);
    EXPECT_EQ(p->inst_state->count, queued);
}

TEST(Etm4State, NoCookieStartsFromNothing) {
    auto p = populated_decoder();
    p->spec_depth_sync = 1;
    EXPECT_TRUE(p->restoreState(nullptr));
    EXPECT_EQ(p->inst_state->count, 0u);
    EXPECT_EQ(p->inst_state->speculative_p0_count, 0u);
    EXPECT_EQ(p->cur_pc, 0u);
    EXPECT_EQ(p->stacksize, 0);
    EXPECT_EQ(p->sp, 0);
    EXPECT_EQ(p->stack_pcs[1], 0u);
    EXPECT_EQ(p->spec_depth_sync, 0);
    EXPECT_EQ(p->p0_inst_key, 0u);
    EXPECT_EQ(p->can_output_disabled, 0u);
    EXPECT_EQ(p->pending_unconditional_branch_n_err, 0);
    EXPECT_FALSE(etm4_fully_synced(p->inst_state->tracestate));
}

// Cookies this decoder cannot have written: each is reported, and the
// decoder starts from nothing instead of taking any part of it.
TEST(Etm4State, InvalidCookieIsReportedAndResynchronises) {
    const std::string good = saved(populated_decoder().get());
    using Mutation = std::function<void(JsValue*)>;
    auto member = [](JsValue* obj, const char* name) {
        JsValue* v = nullptr;
        JsValue_ObjGet(obj, name, &v);
        return v;
    };
    auto queue = [&](JsValue* c) { return member(member(c, "instruction_state"), "elem_queue"); };
    auto first_atom_data = [&](JsValue* c) {
        JsValue* q = queue(c);
        for (u32 i = 0; i < q->count; i++) {
            JsValue* d = member(q->value.elements[i], "data");
            if (d != nullptr) return d;
        }
        return static_cast<JsValue*>(nullptr);
    };
    struct Case {
        const char* what;
        Mutation mutate;
    };
    const Case cases[] = {
        {"return-stack index past the stack", [](JsValue* c) { JsValue_ObjSet(c, "sp", JsValue_NewInt64(15)); }},
        {"return-stack size past the stack", [](JsValue* c) { JsValue_ObjSet(c, "stacksize", JsValue_NewInt64(16)); }},
        {"negative integer", [](JsValue* c) { JsValue_ObjSet(c, "can_output_disabled", JsValue_NewInt64(-1)); }},
        {"instruction set", [](JsValue* c) { JsValue_ObjSet(c, "cur_is", JsValue_NewInt64(3)); }},
        {"P0 key beyond the key count", [](JsValue* c) { JsValue_ObjSet(c, "p0_inst_key", JsValue_NewInt64(64)); }},
        {"integer for a boolean", [](JsValue* c) { JsValue_ObjSet(c, "spec_depth_sync", JsValue_NewInt64(1)); }},
        // The entry is replaced, never changed in place: the parser shares
        // its small integers between all the values it makes.
        {"return-stack entry", [&](JsValue* c) {
             JsValue* pcs = member(c, "stack_pcs");
             JsValue_ArrAdd(pcs, JsValue_NewInt64(1));
             JsValue_Free(pcs->value.elements[3]);
             pcs->value.elements[3] = JsValue_NewString("0x100");
         }},
        {"stream state not an object", [](JsValue* c) { JsValue_ObjSet(c, "instruction_state", JsValue_NewString("x")); }},
        {"front end not an object", [](JsValue* c) { JsValue_ObjSet(c, "buf", JsValue_NewBool(1)); }},
        {"probe source without its ring", [](JsValue* c) { JsValue_ObjSet(c, "parallel_reformatter", parse("{\"cur_frame_offset\":0}")); }},
        // Records that wait for a position, queued out of position order.
        {"probe records out of ring order", [](JsValue* c) {
             JsValue_ObjSet(c, "parallel_reformatter",
                            parse("{\"frames\":[],\"timestamps\":[],\"cur_frame_offset\":0,\"frame_write_offset\":0,"
                                  "\"cur_frame_size\":0,\"tstamp_write_offset\":0,\"trace_bytes_per_packet\":[],"
                                  "\"frame_ends\":[],\"injected_data_q\":[{\"data\":[4,0,9,0,0,0,0,0],\"offset\":9},"
                                  "{\"data\":[4,0,11,0,0,0,0,0],\"offset\":4}]}"));
         }},
        {"stream records out of position order", [](JsValue* c) {
             JsValue_ObjSet(c, "buf", parse("{\"num_streams\":1,\"streams\":[{\"stream_id\":16,"
                                            "\"pending_records\":[1000,0,0,0,0,3,0,0,0,0]}]}"));
         }},
        {"queue not an array", [&](JsValue* c) { JsValue_ObjSet(member(c, "instruction_state"), "elem_queue", JsValue_NewInt64(5)); }},
        {"element not an object", [&](JsValue* c) { JsValue_ArrAdd(queue(c), JsValue_NewInt64(7)); }},
        {"element without type", [&](JsValue* c) { JsValue_ObjRemove(queue(c)->value.elements[2], "type", nullptr); }},
        {"speculation state", [&](JsValue* c) { JsValue_ObjSet(queue(c)->value.elements[2], "spec_state", JsValue_NewInt64(4)); }},
        {"exception instruction set", [&](JsValue* c) { JsValue_ObjSet(queue(c)->value.elements[2], "is", JsValue_NewInt64(9)); }},
        {"data slot count past the slots", [&](JsValue* c) { JsValue_ObjSet(first_atom_data(c), "max_index", JsValue_NewInt64(33)); }},
        {"fewer data slots than max_index", [&](JsValue* c) { JsValue_ObjSet(first_atom_data(c), "vals", JsValue_NewArray()); }},
        {"data value key", [&](JsValue* c) { JsValue_ObjSet(member(first_atom_data(c), "vals")->value.elements[0], "val_key", JsValue_NewInt64(64)); }},
        {"timestamp not an integer", [&](JsValue* c) { JsValue_ObjSet(member(c, "instruction_state"), "raw_timestamp", JsValue_NewString("1")); }},
        {"integer for the timestamp flag", [&](JsValue* c) { JsValue_ObjSet(member(c, "instruction_state"), "seen_timestamp", JsValue_NewInt64(1)); }},
        {"integer for the conversion's stop", [](JsValue* c) { JsValue_ObjSet(c, "timestamp_overflowed", JsValue_NewInt64(0)); }},
        {"address history entry", [&](JsValue* c) {
             JsValue* regs = member(member(c, "instruction_state"), "address_regs");
             JsValue_Free(regs->value.elements[1]);
             regs->value.elements[1] = JsValue_NewNull();
         }},
        {"more elements than the queue takes", [&](JsValue* c) {
             JsValue* q = queue(c);
             while (q->count < 64) JsValue_ArrAdd(q, parse("{\"type\":6,\"spec_state\":1,\"output\":false,\"event\":1}"));
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        JsValue* c = parse(good);
        ASSERT_NE(c, nullptr);
        tc.mutate(c);
        auto p = populated_decoder();
        EXPECT_TRUE(p->restoreState(c));
        JsValue_Free(c);
        ASSERT_EQ(p->reports.size(), 1u);
        EXPECT_EQ(p->reports[0].code, ETM4_MSG_ERROR);
        EXPECT_EQ(p->reports[0].text.rfind("Invalid start cookie (", 0), 0u) << p->reports[0].text;
        EXPECT_EQ(p->inst_state->count, 0u);
        EXPECT_EQ(p->cur_pc, 0u);
        EXPECT_EQ(p->sp, 0);
        EXPECT_EQ(p->stacksize, 0);
        EXPECT_FALSE(etm4_fully_synced(p->inst_state->tracestate));
        EXPECT_EQ(p->cs_timestamps->overflowed, 1) << "the conversion as it was";
    }

    // Not an object at all.
    auto p = populated_decoder();
    JsValue* arr = JsValue_NewArray();
    EXPECT_TRUE(p->restoreState(arr));
    JsValue_Free(arr);
    ASSERT_EQ(p->reports.size(), 1u);
    EXPECT_EQ(p->inst_state->count, 0u);
}

// The elements that an exception's address packet queued keep that mark in
// the cookie; a mark on an element of another kind, which no packet makes,
// is not taken.
TEST(Etm4State, OnlyAddressesContextsAndTraceStatesArePartOfAnException) {
    auto a = cookie_decoder();
    ETM4InstructionState* s = a->inst_state;
    s->add_context_element(0x20, 0, 0, 1)->exception_part = 1;
    s->add_address_element(0x9000, 0, 2, 1)->exception_part = 1;
    s->add_event_element(2)->exception_part = 1;
    s->add_exception_element(0x9000, 0, 2, 1);
    auto b = cookie_decoder();
    JsValue* c = parse(saved(a.get()));
    EXPECT_TRUE(b->restoreState(c));
    JsValue_Free(c);
    std::vector<int> parts;
    for (ETM4Element* e = b->inst_state->oldest_element(); e; e = b->inst_state->next_element(e))
        parts.push_back(e->exception_part);
    EXPECT_EQ(parts, (std::vector<int>{1, 1, 0, 0}));
}

TEST(Etm4State, UnexpectedElementTypesAreSkipped) {
    const std::string good = saved(populated_decoder().get());
    JsValue* c = parse(good);
    JsValue* inst = nullptr;
    JsValue* q = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(c, "instruction_state", &inst));
    ASSERT_TRUE(JsValue_ObjGet(inst, "elem_queue", &q));
    const u32 before = q->count;
    // Free slot, sentinel, beyond the last type, and a data-stream type in
    // the instruction queue.
    for (int type : {0, 22, 27, 9})
        JsValue_ArrAdd(q, parse("{\"type\":" + std::to_string(type) + ",\"spec_state\":1,\"output\":false}"));
    auto p = cookie_decoder();
    EXPECT_TRUE(p->restoreState(c));
    JsValue_Free(c);
    for (int type : {0, 22, 27, 9})
        EXPECT_TRUE(p->reported("Unexpected element type " + std::to_string(type) + " in restore_elem_queue()"));
    EXPECT_EQ(p->reports.size(), 4u);
    EXPECT_EQ(p->inst_state->count, before);
}

// What a start cookie hands in, part by part, at the most its part holds in
// the decoder's mode and one more: the most is taken whole, one more is
// reported as an invalid cookie naming the part and both sizes, and the
// decoder starts from nothing. (Beyond the most they used to be taken: a
// formatter-frame stream of up to 2,359,296 bytes, which a decode then moved
// after every packet, waiting records without bound; or left out unsaid.)
// A JSON array of n copies of a value.
JsValue* array_of(u32 n, u8 value) {
    const std::vector<u8> v(n, value);
    JsValue* a = JsValue_NewArray();
    JsValue_ArrAddUint8s(a, v.data(), n);
    return a;
}

TEST(Etm4State, EachPartOfACookieHoldsNoMoreThanItsModeHolds) {
    auto with_size = [](JsValue* obj, const char* key, u64 n) { JsValue_ObjSet(obj, key, JsValue_NewUint64(n)); };
    // "buf" with one stream of trace ID 0x10 (the decoder's) holding n bytes
    // of Ignore packets.
    auto stream_bytes = [&](u32 n) {
        return [=](JsValue* c) {
            JsValue* one = parse("{\"stream_id\":16}");
            JsValue_ObjSet(one, "rewind_buffer", array_of(n, 0x70));
            JsValue_ObjSet(one, "rewind_tstamp_buffer", array_of(n, 0));
            with_size(one, "rewind_size", n);
            JsValue* buf = parse("{\"num_streams\":1,\"streams\":[]}");
            JsValue* streams = nullptr;
            JsValue_ObjGet(buf, "streams", &streams);
            JsValue_ArrAdd(streams, one);
            JsValue_ObjSet(c, "buf", buf);
        };
    };
    // The same stream holding n waiting records (an event of code 9 each, all
    // at its first byte).
    auto stream_records = [](u32 n) {
        return [=](JsValue* c) {
            std::vector<u64> fields;
            for (u32 i = 0; i < n; i++) fields.insert(fields.end(), {0, 0x0400090000000000ull, 0, 0, 0});
            JsValue* r = JsValue_NewArray();
            JsValue_ArrAddUint64s(r, fields.data(), u32(fields.size()));
            JsValue* buf = parse("{\"num_streams\":1,\"streams\":[{\"stream_id\":16}]}");
            JsValue* streams = nullptr;
            JsValue_ObjGet(buf, "streams", &streams);
            JsValue_ObjSet(streams->value.elements[0], "pending_records", r);
            JsValue_ObjSet(c, "buf", buf);
        };
    };
    // A probe source's saved state, changed by `edit`.
    auto probe = [](const char* key, std::function<void(JsValue*)> edit) {
        return [=](JsValue* c) {
            auto p = make_etm4();
            JsValue* o = std::string(key) == "hsst_reformatter" ? HSST_CoreSight_Reformatter(p.get()).save()
                                                                : Parallel_CoreSight_Reformatter(p.get()).save();
            edit(o);
            JsValue_ObjSet(c, key, o);
        };
    };
    auto injected = [](u32 n) {
        return [=](JsValue* o) {
            JsValue* q = JsValue_NewArray();
            for (u32 i = 0; i < n; i++) JsValue_ArrAdd(q, parse("{\"data\":[4,0,9,0,0,0,0,0],\"offset\":0}"));
            JsValue_ObjSet(o, "injected_data_q", q);
        };
    };
    auto held = [&](const char* count_key, const char* bytes_key, u32 n) {
        return [=](JsValue* o) {
            JsValue_ObjSet(o, bytes_key, array_of(n, 0x5A));
            with_size(o, count_key, n);
        };
    };
    auto ring = [&](u32 n) { return [=](JsValue* o) { with_size(o, "cur_frame_size", n); }; };
    auto etb = [](u32 n) {
        return [=](JsValue* c) {
            JsValue* o = parse("{\"frame_end\":15}");
            JsValue_ObjSet(o, "frame", array_of(n, 0x5A));
            JsValue_ObjSet(o, "frame_size", JsValue_NewUint64(n));
            JsValue_ObjSet(c, "etb_reformatter", o);
        };
    };
    using Check = std::function<u64(RecordingETM4*)>;
    const Check stream_size = [](RecordingETM4* p) { return u64(p->extractor.bytes_held(0x10)); };
    const Check stream_waiting = [](RecordingETM4* p) {
        return p->extractor.stream(0x10) != nullptr ? u64(p->extractor.stream(0x10)->pending.count) : 0;
    };
    const Check parallel_waiting = [](RecordingETM4* p) { return u64(p->parallel_reformatter->pending.count); };
    const Check parallel_held = [](RecordingETM4* p) { return u64(p->parallel_reformatter->held_count); };
    const Check hsst_held = [](RecordingETM4* p) { return u64(p->hsst_reformatter->held_count); };
    const Check etb_held = [](RecordingETM4* p) { return u64(p->etb_reformatter.frame_size); };
    struct Case {
        const char* what;
        bool separate;
        std::function<void(JsValue*)> at_most, beyond;
        u64 most;
        Check taken;  // what the decoder holds after the most (null: not looked at)
        std::string refused;  // the reason for one more
    };
    const std::string stream = "\"buf\": the stream of trace ID 0x10 holds ";
    const auto bytes_beyond = [&](u32 n, u32 most, const char* mode) {
        return stream + std::to_string(n) + " bytes (\"rewind_buffer\", \"rewind_size\"), more than the " +
               std::to_string(most) + " bytes a stream holds " + mode;
    };
    const std::string records_beyond =
        stream + "65537 waiting probe records (\"pending_records\"), more than the 65536 a cookie keeps";
    const char* const frames = "in formatter frames";
    const auto parallel = [&](std::function<void(JsValue*)> edit) { return probe("parallel_reformatter", edit); };
    const auto hsst = [&](std::function<void(JsValue*)> edit) { return probe("hsst_reformatter", edit); };
    const Case cases[] = {
        {"stream bytes, formatter frames", false, stream_bytes(256), stream_bytes(257), 256, stream_size,
         bytes_beyond(257, 256, frames)},
        {"100,000 stream bytes (as a trace server handed them), formatter frames", false, stream_bytes(256),
         stream_bytes(100000), 256, stream_size, bytes_beyond(100000, 256, frames)},
        {"2,400,000 stream bytes (as a trace server handed them), formatter frames", false, stream_bytes(256),
         stream_bytes(2400000), 256, stream_size, bytes_beyond(2400000, 256, frames)},
        {"stream bytes, separate streams", true, stream_bytes(0x240000), stream_bytes(0x240001), 0x240000, stream_size,
         bytes_beyond(0x240001, 0x240000, "with separate streams")},
        {"waiting records, separate streams", true, stream_records(65536), stream_records(65537), 65536,
         stream_waiting, records_beyond},
        {"waiting records, formatter frames", false, stream_records(65536), stream_records(65537), 65536,
         stream_waiting, records_beyond},
        {"injected records of the probe", false, parallel(injected(65536)), parallel(injected(65537)), 65536,
         parallel_waiting,
         "\"parallel_reformatter\": 65537 injected data records (\"injected_data_q\"), more than the 65536 a cookie "
         "keeps"},
        {"held bytes of a parallel packet", false, parallel(held("parallel_buf_count", "parallel_buf", 7)),
         parallel(held("parallel_buf_count", "parallel_buf", 8)), 7, parallel_held,
         "\"parallel_reformatter\": \"parallel_buf_count\" is 8, not less than the 8 bytes of a packet"},
        {"held bytes of a high-speed serial packet", false, hsst(held("hsst_buf_count", "hsst_buf", 31)),
         hsst(held("hsst_buf_count", "hsst_buf", 32)), 31, hsst_held,
         "\"hsst_reformatter\": \"hsst_buf_count\" is 32, not less than the 32 bytes of a packet"},
        {"the probe's frame ring", false, parallel(ring(511)), parallel(ring(512)), 0, nullptr,
         "\"parallel_reformatter\": the ring holds 512 bytes (\"frames\", \"cur_frame_size\"), more than 511"},
        {"the on-chip buffer's held frame", false, etb(16), etb(17), 16, etb_held,
         "\"etb_reformatter\": \"frame_size\" is 17, more than the 16 bytes of a frame"},
    };
    const std::string good = saved(populated_decoder().get());
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        for (const bool beyond : {false, true}) {
            JsValue* c = parse(good);
            ASSERT_NE(c, nullptr);
            (beyond ? tc.beyond : tc.at_most)(c);
            auto p = populated_decoder();
            p->separate_streams = tc.separate;
            EXPECT_TRUE(p->restoreState(c));
            JsValue_Free(c);
            if (!beyond) {
                EXPECT_TRUE(p->reports.empty()) << p->reports[0].text;
                EXPECT_NE(p->inst_state->count, 0u) << "the queues come back";
                if (tc.taken) {
                    EXPECT_EQ(tc.taken(p.get()), tc.most);
                }
                continue;
            }
            EXPECT_EQ(p->reports.size(), 1u);
            if (p->reports.size() != 1) continue;
            EXPECT_EQ(p->reports[0].code, ETM4_MSG_ERROR);
            EXPECT_EQ(p->reports[0].text, "Invalid start cookie (" + tc.refused + "); decoding resynchronises");
            EXPECT_EQ(p->inst_state->count, 0u);
            EXPECT_EQ(p->extractor.num_streams, 0u) << "no stream of the cookie is kept";
            EXPECT_FALSE(etm4_fully_synced(p->inst_state->tracestate));
        }
    }
}

// Conditional elements of an end cookie are queued at once: as many as the
// instruction queue has room for are taken, more are reported and left out
// (they used to overflow the queue, which resynchronised both streams).
TEST(Etm4State, EndCookieConditionalsBeyondTheQueueAreLeftOut) {
    for (const bool beyond : {false, true}) {
        SCOPED_TRACE(beyond ? "one more than the room" : "the room");
        auto p = populated_decoder();
        const u32 before = p->inst_state->count;
        const u32 room = p->inst_state->capacity - before - 1;
        const u32 n = room + (beyond ? 1 : 0);
        // Conditionals still open at the end: what stays queued is not said.
        JsValue* c = parse("{\"possible_incomplete_conditionals\":true}");
        JsValue_ObjAdd(c, "cond_queue_types", array_of(n, ETM4_EL_COND_INST));
        JsValue_ObjAdd(c, "cond_queue_keys", array_of(n, 3));
        JsValue_ObjAdd(c, "cond_queue_results", array_of(n, 0));
        p->applyEndCookie(c);
        JsValue_Free(c);
        if (!beyond) {
            EXPECT_TRUE(p->reports.empty()) << p->reports[0].text;
            continue;
        }
        ASSERT_EQ(p->reports.size(), 1u);
        EXPECT_EQ(p->reports[0].text, "end cookie has " + std::to_string(n) +
                                          " conditional elements (\"cond_queue_types\"), more than the " +
                                          std::to_string(room) + " the instruction queue has room for");
    }
}

// The P0 elements an end cookie says were cancelled or discarded go as the
// packets took them: with every element after the oldest of them (an
// address and a context here, whose execution state is taken back), in runs
// of one kind from the newest. A P0 element older than one that stands is
// resolved on its own. The queue: atom, context into AArch32, address,
// atom, address; the cookie gives the fates of the two atoms, oldest first.
// (While the speculation depth is unknown the queue is not processed, so
// that what the cookie left can be looked at.)
TEST(Etm4State, EndCookieTakesAwayWhatCameAfterTheP0ElementsItCancels) {
    const struct {
        const char* what;
        u32 fates[2];
        const char* states;
        u8 execution_state;
    } cases[] = {
        {"the newer cancelled", {1, 2}, "10022", ETM4_EXEC_AARCH32},
        {"both cancelled", {2, 2}, "22222", ETM4_EXEC_AARCH64},
        {"the newer cancelled, the older discarded", {3, 2}, "33322", ETM4_EXEC_AARCH64},
        {"both discarded", {3, 3}, "33333", ETM4_EXEC_AARCH64},
        {"the newer still speculative", {2, 0}, "20000", ETM4_EXEC_AARCH32},
        {"the newer committed, the older cancelled", {2, 1}, "20010", ETM4_EXEC_AARCH32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = make_etm4();
        ETM4InstructionState* s = p->inst_state;
        s->execution_state = ETM4_EXEC_AARCH64;
        fill_queue(p.get(), "E");
        s->add_context_element(0x21, 0, 0, 0)->ctx.state_before = ETM4_EXEC_AARCH64;
        s->execution_state = ETM4_EXEC_AARCH32;
        fill_queue(p.get(), "aEa");
        p->spec_depth_sync = 0;
        JsValue* cookie = parse("{\"possible_incomplete_conditionals\":true,\"p0_queue\":[{\"key\":0,\"spec_state\":" +
                                std::to_string(c.fates[0]) + "},{\"key\":1,\"spec_state\":" +
                                std::to_string(c.fates[1]) + "}]}");
        ASSERT_NE(cookie, nullptr);
        p->applyEndCookie(cookie);
        JsValue_Free(cookie);
        EXPECT_EQ(spec_states(s), c.states);
        EXPECT_EQ(s->execution_state, c.execution_state);
        EXPECT_EQ(s->speculative_p0_count, c.fates[1] == 0 ? 1u : 0u);
        EXPECT_TRUE(p->reports.empty()) << p->reports[0].text;
    }
}

TEST(Etm4State, StartCookieListsElementsBeforeSynchronisation) {
    auto p = cookie_decoder();
    ETM4InstructionState* s = p->inst_state;
    s->read_tracestate = 0;  // not synchronised yet: P0 elements are recorded
    DecodeInfo info;
    info.last_chunk = 1;
    DecodeResult result;
    result.reset();
    p->cur_info = &info;
    p->cur_result = &result;
    p->start_cookie_saved = 0;

    // Nothing queued before synchronisation: no queue members at all.
    p->save_start_cookie();
    p->write_start_cookie();
    ASSERT_NE(result.start_cookie, nullptr);
    JsValue* v = nullptr;
    EXPECT_FALSE(JsValue_ObjGet(result.start_cookie, "p0_queue", &v));
    EXPECT_FALSE(JsValue_ObjGet(result.start_cookie, "cond_queue_types", &v));
    EXPECT_FALSE(JsValue_ObjGet(result.start_cookie, "cond_queue_keys", &v));
    EXPECT_FALSE(JsValue_ObjGet(result.start_cookie, "cond_queue_results", &v));
    u8 incomplete = 0;
    EXPECT_TRUE(JsValue_ObjGetBool(result.start_cookie, "possible_incomplete_conditionals", &incomplete));
    EXPECT_EQ(incomplete, 1);

    // Three P0 elements: one output, one mispredicted and cancelled, one
    // left speculative; and a conditional pair.
    p->start_cookie_saved = 0;
    p->free_start_cookie_queues();
    ETM4Element* first = s->add_placeholder_element();
    s->add_atom_element(1, 0);
    s->add_atom_element(1, 0);
    p->process_mispredict();
    p->cancel_inst_queue(1);
    s->add_conditional_element(3);
    s->add_conditional_result_element(3, 2);
    s->commit(first);
    EXPECT_EQ(p->emit_inst_element(first), 0u);
    p->save_start_cookie();
    p->write_start_cookie();
    JsValue* q = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(result.start_cookie, "p0_queue", &q));
    ASSERT_EQ(q->count, 3u);
    const u32 want_state[3] = {1, 0, 2};
    const u8 want_mispredicts[3] = {0, 0, 1};
    for (u32 i = 0; i < 3; i++) {
        u32 st = 9, key = 99;
        u8 m = 9;
        JsValue_ObjGetUint32(q->value.elements[i], "spec_state", &st);
        JsValue_ObjGetUint32(q->value.elements[i], "key", &key);
        JsValue_ObjGetUint8(q->value.elements[i], "mispredict_count", &m);
        EXPECT_EQ(st, want_state[i]) << i;
        EXPECT_EQ(m, want_mispredicts[i]) << i;
        EXPECT_EQ(key, i) << "P0 keys in queue order";
    }
    JsValue* types = nullptr;
    JsValue* results = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(result.start_cookie, "cond_queue_types", &types));
    ASSERT_TRUE(JsValue_ObjGet(result.start_cookie, "cond_queue_results", &results));
    ASSERT_EQ(types->count, 2u);
    EXPECT_EQ(types->value.elements[0]->value.integer, 16);
    EXPECT_EQ(types->value.elements[1]->value.integer, 17);
    EXPECT_EQ(results->value.elements[1]->value.integer, 2);
    result.freeOwned();
    p->cur_info = nullptr;
    p->cur_result = nullptr;
}

}  // namespace
