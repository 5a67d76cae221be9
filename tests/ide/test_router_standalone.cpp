// Router mode and stand-alone take the same records through the same code:
// the real program in router mode (tools/tracepeer: router, whiteboard
// server and trace server on loopback) is given symbol answers,
// configuration items and memory ranges, and what it decodes, refuses and
// says is compared with the stand-alone replay of the same records by the
// same program, and with the replay of the router session's own transcript.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "formats/json/js_value.h"
#include "host/test_temp_dir.h"
#include "ide/tracesvc/tp_records.h"
#include "util/ut_strbuf.h"
#include "demo_fixture.h"
#include "trace_session.h"

namespace {

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

// The decoder's symbol whose range bounds the exception vectors: an address
// in it is taken for an exception entry. The demo's first traced
// instruction is at 0x10000.
constexpr const char* kVectors = "__twk_exception_vectors";

// A SymbolLookupResult: the arrays as sent and the count it names (its
// arrays' length unless given).
struct Answer {
    std::vector<u64> starts, ends;
    u64 count = ~u64(0) >> 1;

    QTPValue message() const {
        QTPValue v = QTPValue::record();
        v["num_address_pairs"] = QTPValue::num(count != ~u64(0) >> 1 ? count : starts.size());
        QTPValue s = QTPValue::list(), e = QTPValue::list();
        for (u64 a : starts) s.items.push_back(QTPValue::num(a));
        for (u64 a : ends) e.items.push_back(QTPValue::num(a));
        v["start_addresses"] = s;
        v["end_addresses"] = e;
        return v;
    }
};

JsValue* addressArray(const std::vector<u64>& values) {
    JsValue* a = JsValue_NewArray();
    JsValue_ArrAddUint64s(a, values.data(), u32(values.size()));
    return a;
}

// An edit of the initialisation file that gives it the symbol answers.
std::function<void(JsValue*)> withSymbols(const std::vector<u64>& starts, const std::vector<u64>& ends) {
    return [=](JsValue* init) {
        JsValue_ObjSet(init, "symbol_start_addrs", addressArray(starts));
        JsValue_ObjSet(init, "symbol_end_addrs", addressArray(ends));
    };
}

// The configuration item of that name in a parsed initialisation file.
JsValue* initItem(JsValue* init, const char* name) {
    JsValue* config = nullptr;
    JsValue* options = nullptr;
    JsValue* items = nullptr;
    if (!JsValue_ObjGet(init, "config_data", &config) || !JsValue_ObjGet(config, "tgt_options", &options) ||
        !JsValue_ObjGet(options, "items", &items))
        return nullptr;
    for (u32 i = 0; i < items->count; i++) {
        const char* n = nullptr;
        if (JsValue_ObjGetStr(items->value.elements[i], "name", &n) && n && !strcmp(n, name))
            return items->value.elements[i];
    }
    return nullptr;
}

// A memory range that reaches past the end of the 64-bit address space:
// addr 0xfffffffffffffff0, size 0x94.
TraceMemRange rangePast2To64() {
    TraceMemRange r;
    r.addr = 0xFFFFFFFFFFFFFFF0ull;
    r.size = 0x94;
    return r;
}

// The fixture's application information with its memory ranges replaced.
TraceAppInfo appWithRanges(const TraceAppInfo& app, const std::vector<TraceMemRange>& ranges) {
    TraceAppInfo out;
    out.copy(app);
    out.as_info[0].num_mem_ranges = 0;
    out.as_info[0].addMemRanges(ranges.data(), i32(ranges.size()));
    return out;
}

// An edit of the initialisation file that leaves its address space without
// memory ranges.
void withoutRanges(JsValue* init) {
    JsValue* app = nullptr;
    JsValue* spaces = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(init, "app_info", &app) && JsValue_ObjGet(app, "as_info", &spaces));
    JsValue_ObjSet(spaces->value.elements[0], "mem_range_info", JsValue_NewArray());
}

// The stand-alone messages of the fixture with the message (freed here)
// before its Decode.
std::string beforeTheDecode(JsValue* message) {
    UTStrBuf text;
    JsValue_Write(&text, message);
    JsValue_Free(message);
    const std::vector<u8> decode = read_file_bytes(demo_fixture("messages.json"));
    return std::string(text.c_str()) + "\n" + std::string(decode.begin(), decode.end());
}

struct RouterStandalone : ::testing::Test {
    DemoFixture demo;

    void SetUp() override { ASSERT_TRUE(demo.load()); }

    static void start(TraceSession& s, const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(s.start(kProgram, extra)) << s.programOutput();
        ASSERT_TRUE(s.connectTraceServer()) << s.programOutput();
    }

    // Initialize (a new decoder): the names of the symbols it asks for.
    std::vector<std::string> initialize(TraceSession& s) {
        QTPValue reply;
        EXPECT_TRUE(s.trace->initialize(demo.init_data, demo.elf.c_str(), &reply));
        EXPECT_EQ(reply.numberOf("result"), 1u);
        std::vector<std::string> names;
        for (const QTPValue& v : tp_items(reply, "symbols_to_lookup")) names.push_back(v.text);
        return names;
    }

    // Configure and AppInfoUpdated with the fixture's records (its memory
    // ranges replaced when given), then TraceStarted.
    void configure(TraceSession& s, const std::vector<TraceMemRange>* ranges = nullptr) {
        QTPValue reply;
        ASSERT_TRUE(s.trace->configure(demo.items, false, 0, &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u) << s.programOutput();
        ASSERT_TRUE(s.trace->appInfoUpdated(ranges ? appWithRanges(demo.app_info, *ranges) : demo.app_info, &reply));
        ASSERT_EQ(reply.numberOf("have_plugin_info"), 1u);
        ASSERT_TRUE(s.trace->traceStarted(true));
    }

    // One decode of the whole fixture (its segment given back): the packets.
    std::vector<u8> decodeAll(TraceSession& s) {
        const u32 key = s.trace->makeSegment(demo.raw);
        const u32 n = u32(demo.raw.size());
        const size_t before = s.trace->responses.size();
        EXPECT_TRUE(s.trace->decode(key, 0, n, n, true, true, nullptr, true));
        if (!s.pumpUntil([&] { return s.trace->responses.size() > before; }, TraceSession::kWaitMs)) {
            ADD_FAILURE() << "no answer: " << s.programOutput();
            return {};
        }
        const DecodeResult& r = s.trace->responses.back();
        std::vector<u8> out = TraceServerSim::readOutput(r);
        EXPECT_TRUE(s.trace->shmDone(r.shm_key, true));
        s.trace->releaseSegment();
        return out;
    }

    // What reached the trace server's command pane from line `from` on.
    static std::string paneSince(const TraceSession& s, size_t from) {
        std::string said;
        for (size_t i = from; i < s.trace->commandPane.size(); i++) said += s.trace->commandPane[i] + "\n";
        return said;
    }

    static void end(TraceSession& s) {
        ASSERT_TRUE(s.dropTraceServer());
        EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    }
};

size_t indexOf(const std::vector<std::string>& names, const char* name) {
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == name) return i;
    return names.size();
}

// The answer of a trace server that found the exception vectors at [start,
// end) and nothing else (0), for the names asked.
Answer vectorsAt(const std::vector<std::string>& names, u64 start, u64 end) {
    Answer a;
    a.starts.assign(names.size(), 0);
    a.ends.assign(names.size(), 0);
    const size_t at = indexOf(names, kVectors);
    if (at < names.size()) {
        a.starts[at] = start;
        a.ends[at] = end;
    }
    return a;
}

// A trace server's answers with real addresses: router mode decodes what
// stand-alone decodes from the same answers in its initialisation file, and
// the router session's transcript replays to the same bytes. Router mode
// once took the end addresses for sizes: [0xFFF8, 0xFFFC) ran to
// 0xFFF8 + 0xFFFC, held the first traced address and made an exception
// record that is not there (11,072 bytes against 11,040), and its
// transcript replayed to the stand-alone bytes, not to what it decoded.
TEST_F(RouterStandalone, SymbolAnswersDecodeAsStandaloneAndAsTheTranscriptReplays) {
    struct Case {
        const char* what;
        u64 start, end;
    } cases[] = {
        {"nothing found", 0, 0},
        {"the vectors end below the first traced address", 0xFFF8, 0xFFFC},
        {"the vectors hold the first traced address", 0xFFF8, 0x10008},
    };
    std::vector<u8> none;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = host_test::makeTempDir("routersym");
        TraceSession s;
        start(s, {"-transcript_dir", dir});
        const std::vector<std::string> names = initialize(s);
        ASSERT_LT(indexOf(names, kVectors), names.size());
        const Answer answer = vectorsAt(names, c.start, c.end);
        ASSERT_TRUE(s.trace->sendRaw("SymbolLookupResult", answer.message(), false));
        configure(s);
        const std::vector<u8> live = decodeAll(s);
        end(s);
        ASSERT_FALSE(live.empty());
        EXPECT_EQ(paneSince(s, 0), "");

        const DemoRun standalone = demo_standalone_run(kProgram, withSymbols(answer.starts, answer.ends));
        EXPECT_EQ(standalone.status, 0) << standalone.errors;
        EXPECT_EQ(live, standalone.output) << live.size() << " bytes live, " << standalone.output.size()
                                           << " stand-alone";

        EXPECT_EQ(read_file_bytes(dir + "/output.bin"), live);
        ASSERT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>" + dir + "/replay.err").c_str()), 0)
            << read_file_bytes(dir + "/replay.err").size();
        EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), live);

        // The decoder reads the range as given: one that holds no traced
        // address changes nothing, one that holds the first changes the
        // decode.
        if (c.end == 0) {
            none = live;
        } else if (c.end <= 0x10000) {
            EXPECT_EQ(live, none);
        } else {
            EXPECT_NE(live, none);
        }
    }
}

// An answer that comes after the first Decode (with the Configure that reads
// it) is a message of the transcript, and the replay decodes with it as the
// session did.
TEST_F(RouterStandalone, AnAnswerAfterTheFirstDecodeIsReplayedFromTheTranscript) {
    const std::string dir = host_test::makeTempDir("routersym");
    TraceSession s;
    start(s, {"-transcript_dir", dir});
    const std::vector<std::string> names = initialize(s);
    ASSERT_TRUE(s.trace->sendRaw("SymbolLookupResult", vectorsAt(names, 0, 0).message(), false));
    configure(s);
    std::vector<u8> live = decodeAll(s);
    const std::vector<u8> first = live;
    ASSERT_TRUE(s.trace->sendRaw("SymbolLookupResult", vectorsAt(names, 0xFFF8, 0x10008).message(), false));
    QTPValue reply;
    ASSERT_TRUE(s.trace->configure(demo.items, false, 0, &reply));
    ASSERT_EQ(reply.numberOf("result"), 1u);
    const std::vector<u8> second = decodeAll(s);
    EXPECT_NE(second, first);  // the answer counts
    live.insert(live.end(), second.begin(), second.end());
    end(s);
    EXPECT_EQ(read_file_bytes(dir + "/output.bin"), live);
    ASSERT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>/dev/null").c_str()), 0);
    EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), live);
}

// The transcript holds the answers the decoder holds at the first Decode:
// an answer of fewer pairs replaces only as many (an empty one none), and an
// Initialize makes a decoder that has no answer yet. Each replays to what
// the session decoded.
TEST_F(RouterStandalone, TheTranscriptHoldsTheAnswersTheDecoderHolds) {
    struct Case {
        const char* what;
        bool empty;  // an empty answer follows the one with the vectors
        bool again;  // then Initialize again
        bool holds;  // the decode has the vectors at the first traced address
    } cases[] = {
        {"an empty answer after one", true, false, true},
        {"Initialize again after an answer", false, true, false},
    };
    const DemoRun none = demo_standalone_run(kProgram, nullptr);
    ASSERT_EQ(none.status, 0) << none.errors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = host_test::makeTempDir("routersym");
        TraceSession s;
        start(s, {"-transcript_dir", dir});
        const std::vector<std::string> names = initialize(s);
        const Answer holding = vectorsAt(names, 0xFFF8, 0x10008);
        ASSERT_TRUE(s.trace->sendRaw("SymbolLookupResult", holding.message(), false));
        if (c.empty) {
            ASSERT_TRUE(s.trace->sendRaw("SymbolLookupResult", Answer().message(), false));
        }
        if (c.again) initialize(s);
        configure(s);
        const std::vector<u8> live = decodeAll(s);
        end(s);
        if (c.holds) {
            EXPECT_NE(live, none.output);
        } else {
            EXPECT_EQ(live, none.output);
        }
        ASSERT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>/dev/null").c_str()), 0);
        EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), live);
    }
}

// Answers a trace server should not send stay harmless, and router mode
// treats each as stand-alone treats the same arrays in its initialisation
// file: a count unlike the names asked is said and the pairs given are
// taken as far as they go; a count beyond the arrays reads no further than
// they do; a pair whose end lies below its start refuses the whole answer,
// named, and the symbols keep what they had.
TEST_F(RouterStandalone, HostileSymbolAnswersStayHarmlessAndAsStandalone) {
    TraceSession s;
    start(s);
    const std::vector<std::string> names = initialize(s);
    const size_t n = names.size();
    const size_t at = indexOf(names, kVectors);
    ASSERT_LT(at, n);
    ASSERT_LT(at + 1, n);  // an answer that stops after it is shorter than the list
    const Answer holding = vectorsAt(names, 0xFFF8, 0x10008);
    const std::string wrong = "Wrong number of address pairs in putSymbolAddresses";

    struct Case {
        const char* what;
        std::vector<Answer> sent;           // in order
        std::vector<u64> starts, ends;      // the same answer in the initialisation file
        std::string says;                   // in the command pane and on stand-alone's standard error
        int standalone_status;
        std::vector<u8> expected;           // the decode when not stand-alone's
    };
    std::vector<Case> cases;
    {
        Answer a = holding;
        a.starts.resize(at + 1);
        a.ends.resize(at + 1);
        cases.push_back({"fewer pairs than names", {a}, a.starts, a.ends, wrong, 0, {}});
    }
    {
        Answer a = holding;
        a.starts.resize(n + 3, 0x40);
        a.ends.resize(n + 3, 0x80);
        cases.push_back({"more pairs than names", {a}, a.starts, a.ends, wrong, 0, {}});
    }
    {
        Answer a = holding;
        a.ends.pop_back();
        std::vector<u64> starts = a.starts;
        starts.pop_back();
        cases.push_back({"one end address fewer than start addresses", {a}, starts, a.ends, wrong, 0, {}});
    }
    {
        Answer a = holding;
        a.count = 0xFFFFFFFFu;
        cases.push_back({"a count of all ones", {a}, a.starts, a.ends, "", 0, {}});
    }
    {
        Answer a;
        a.starts.assign(n, ~u64(0));
        a.ends.assign(n, ~u64(0));
        cases.push_back({"every address all ones", {a}, a.starts, a.ends, "", 0, {}});
    }
    {
        const Answer a = vectorsAt(names, 0, ~u64(0));
        cases.push_back({"the vectors spanning every address", {a}, a.starts, a.ends, "", 0, {}});
    }
    char pair[160];
    snprintf(pair, sizeof pair, "[%zu] (0xfff8) lies below ", at);
    std::string below = std::string(pair) + "%s[" + std::to_string(at) + "] (0x10008), the range of the symbol \"" +
                        kVectors + "\"";
    {
        // Refused after a good answer, which stays.
        const Answer bad = vectorsAt(names, 0x10008, 0xFFF8);
        std::string router = "SymbolLookupResult refused: \"end_addresses\"" + below;
        router.replace(router.find("%s"), 2, "\"start_addresses\"");
        std::string standalone = "\"symbol_end_addrs\"" + below;
        standalone.replace(standalone.find("%s"), 2, "\"symbol_start_addrs\"");
        const DemoRun good = demo_standalone_run(kProgram, withSymbols(holding.starts, holding.ends));
        ASSERT_EQ(good.status, 0) << good.errors;
        cases.push_back({"an end below its start", {holding, bad}, bad.starts, bad.ends, router, 255, good.output});
        // Stand-alone names the same pair by its initialisation file's arrays.
        const DemoRun refused = demo_standalone_run(kProgram, withSymbols(bad.starts, bad.ends));
        EXPECT_EQ(refused.status, 255) << refused.errors;
        EXPECT_NE(refused.errors.find(standalone), std::string::npos) << refused.errors;
        EXPECT_TRUE(refused.output.empty());
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t pane = s.trace->commandPane.size();
        initialize(s);
        for (const Answer& a : c.sent) ASSERT_TRUE(s.trace->sendRaw("SymbolLookupResult", a.message(), false));
        configure(s);
        const std::vector<u8> live = decodeAll(s);
        ASSERT_FALSE(live.empty()) << s.programOutput();
        const std::string said = paneSince(s, pane);
        if (c.says.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        }
        if (c.standalone_status != 0) {
            EXPECT_EQ(live, c.expected);
            continue;
        }
        const DemoRun standalone = demo_standalone_run(kProgram, withSymbols(c.starts, c.ends));
        EXPECT_EQ(standalone.status, 0) << standalone.errors;
        if (!c.says.empty()) {
            EXPECT_NE(standalone.errors.find(c.says), std::string::npos) << standalone.errors;
        }
        EXPECT_EQ(live, standalone.output) << live.size() << " bytes live, " << standalone.output.size()
                                           << " stand-alone";
    }
    end(s);
}

// A Configure whose items the decoder's rules or the value checks refuse is
// refused in router mode for the reason stand-alone gives for the same items
// in its initialisation file (exit 255): the reply's result is 0, the
// reason reaches the command pane, and the decoder keeps its configuration.
// "CoreSight Source ID" = "0x110" was once taken, cut to 8 bits (0x10)
// without a word.
TEST_F(RouterStandalone, ConfigureRefusesWhatStandaloneRefusesForTheSameReason) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    const struct {
        const char* name;
        const char* value;
        const char* reason;
    } cases[] = {
        {"CoreSight Source ID", "0x110",
         "configuration item \"CoreSight Source ID\" = \"0x110\": CoreSight Source ID must be between 1 and 0x6f "
         "inclusive"},
        {"CoreSight Source ID", "0",
         "configuration item \"CoreSight Source ID\" = \"0\": CoreSight Source ID must be between 1 and 0x6f "
         "inclusive"},
        {"CoreSight Source ID", "0x1g",
         "configuration item \"CoreSight Source ID\": \"0x1g\" is not an unsigned number (decimal, 0x hexadecimal "
         "or 0 octal) of at most 64 bits"},
        {"ARMv7a/r", "Yes", "configuration item \"ARMv7a/r\": \"Yes\" is neither On nor Off"},
    };
    TraceSession s;
    start(s);
    initialize(s);
    configure(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        TraceConfigItems items;
        items.assign(demo.items);
        TraceConfigItem* item = items.find(c.name);
        ASSERT_NE(item, nullptr);
        gen_free(item->value);
        item->value = gen_strdup(c.value);
        const size_t pane = s.trace->commandPane.size();
        QTPValue reply;
        ASSERT_TRUE(s.trace->configure(items, false, 0, &reply));
        EXPECT_EQ(reply.numberOf("result"), 0u);
        // The reason was sent before the reply.
        const std::string said = paneSince(s, pane);
        EXPECT_NE(said.find(std::string("Configure refused: ") + c.reason), std::string::npos) << said;

        const DemoRun standalone = demo_standalone_run(kProgram, [&](JsValue* init) {
            JsValue* i = initItem(init, c.name);
            ASSERT_NE(i, nullptr);
            JsValue_ObjSet(i, "value", JsValue_NewString(c.value));
        });
        EXPECT_EQ(standalone.status, 255) << standalone.errors;
        EXPECT_NE(standalone.errors.find(c.reason), std::string::npos) << standalone.errors;
    }
    // The decoder kept the configuration it had.
    EXPECT_EQ(decodeAll(s), reference);
    end(s);
}

// AddMemoryRanges with a range that reaches past 2^64 beside a good one:
// refused whole, by name, in router mode as stand-alone refuses it (exit 1),
// so that both decode alike from the same records. Router mode once left
// out only the bad range and kept the good one (11,040 bytes against
// stand-alone's 288).
TEST_F(RouterStandalone, AddMemoryRangesWithARangePast2To64IsRefusedWholeAsStandalone) {
    const TraceMemRange& code = demo.app_info.as_info[0].mem_range_info[0];
    const TraceMemRange wrapping = rangePast2To64();
    const std::string problem =
        "\"mem_ranges\"[1]: addr 0xfffffffffffffff0 and size 0x94 reach past the end of the 64-bit address space";
    struct Case {
        const char* what;
        std::vector<TraceMemRange> added;
        std::string says;
        int standalone_status;
    } cases[] = {
        {"the code range alone", {code}, "", 0},
        {"the code range and one past 2^64", {code, wrapping}, problem, 1},
    };
    TraceSession s;
    start(s);
    const u64 aid = demo.app_info.as_info[0].aid();
    const std::vector<TraceMemRange> no_ranges;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t pane = s.trace->commandPane.size();
        initialize(s);
        configure(s, &no_ranges);
        QTPValue m = QTPValue::record();
        m["aid"] = QTPValue::num(aid);
        m["num"] = QTPValue::num(c.added.size());
        QTPValue ranges = QTPValue::list();
        for (const TraceMemRange& r : c.added) ranges.items.push_back(tp_mem_range_to(r));
        m["mem_ranges"] = ranges;
        ASSERT_TRUE(s.trace->sendRaw("AddMemoryRanges", m, false));
        const std::vector<u8> live = decodeAll(s);
        const std::string said = paneSince(s, pane);

        // Stand-alone: the same records, the ranges in a message before the
        // Decode.
        JsValue* message = JsValue_NewObject();
        JsValue_ObjAddStr(message, "msg", "AddMemoryRanges");
        JsValue_ObjAddUint64(message, "aid", aid);
        JsValue* list = JsValue_NewArray();
        for (const TraceMemRange& r : c.added) JsValue_ArrAdd(list, r.toJSON());
        JsValue_ObjAdd(message, "mem_ranges", list);
        const std::string messages = beforeTheDecode(message);
        const DemoRun standalone = demo_standalone_run(kProgram, withoutRanges, &messages);
        EXPECT_EQ(standalone.status, c.standalone_status) << standalone.errors;
        EXPECT_EQ(live, standalone.output) << live.size() << " bytes live, " << standalone.output.size()
                                           << " stand-alone";
        if (c.says.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find("AddMemoryRanges refused: " + c.says), std::string::npos) << said;
            EXPECT_NE(standalone.errors.find("AddMemoryRanges message refused: " + c.says), std::string::npos)
                << standalone.errors;
        }
    }
    end(s);
}

// An AppInfoUpdated whose memory ranges include one that reaches past 2^64
// is refused whole, by name, in router mode as stand-alone refuses the
// message (exit 1) and the initialisation file that holds the same record
// (exit 255), for the same reason: the reply has no plugin_info, the decoder
// keeps the ranges it had, and nothing of the message reaches the
// transcript, which replays to what the session decoded. Ranges that end at
// 2^64 exactly or are empty are taken. Router mode once left out only the
// bad range and kept the good one (11,040 bytes against stand-alone's 288).
TEST_F(RouterStandalone, AppInfoUpdatedWithARangePast2To64IsRefusedWholeAsStandalone) {
    const TraceMemRange& code = demo.app_info.as_info[0].mem_range_info[0];
    const TraceMemRange wrapping = rangePast2To64();
    TraceMemRange top;
    top.addr = 0xFFFFFFFFFFFFFFF0ull;
    top.size = 0x10;
    TraceMemRange empty;
    empty.addr = ~u64(0);
    const std::string reason =
        "\"app_info\": \"as_info\"[0]: \"mem_range_info\"[1]: addr 0xfffffffffffffff0 and size 0x94 reach past the "
        "end of the 64-bit address space";
    struct Case {
        const char* what;
        std::vector<TraceMemRange> ranges;
        bool refused;
    } cases[] = {
        {"the code range alone", {code}, false},
        {"the code range, one ending at 2^64 and an empty one", {code, top, empty}, false},
        {"the code range and one past 2^64", {code, wrapping}, true},
        {"the code range and one past 2^64 among good ones", {code, wrapping, top, empty}, true},
    };
    const std::vector<TraceMemRange> no_ranges;
    const std::vector<TraceMemRange> code_only = {code};
    const DemoRun full = demo_standalone_run(kProgram, nullptr);
    ASSERT_EQ(full.status, 0) << full.errors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TraceAppInfo app = appWithRanges(demo.app_info, c.ranges);
        const std::string dir = host_test::makeTempDir("routerapp");
        TraceSession s;
        start(s, {"-transcript_dir", dir});
        initialize(s);
        configure(s, &no_ranges);
        // Before the first Decode (init.json), then after it (messages.json)
        // on the code range that an accepted message gave.
        std::vector<u8> live;
        std::vector<std::vector<u8>> decodes;
        for (int round = 0; round < 2; round++) {
            if (round == 1) {
                QTPValue reply;
                ASSERT_TRUE(s.trace->appInfoUpdated(appWithRanges(demo.app_info, code_only), &reply));
                ASSERT_EQ(reply.numberOf("have_plugin_info"), 1u);
            }
            const size_t pane = s.trace->commandPane.size();
            QTPValue reply;
            ASSERT_TRUE(s.trace->appInfoUpdated(app, &reply));
            const std::string said = paneSince(s, pane);
            if (c.refused) {
                EXPECT_EQ(reply.numberOf("have_plugin_info"), 0u);
                EXPECT_FALSE(reply.at("plugin_info").values.empty());
                for (const QTPValue& v : reply.at("plugin_info").values) EXPECT_EQ(v.number, 0u);
                EXPECT_NE(said.find("AppInfoUpdated refused: " + reason), std::string::npos) << said;
            } else {
                EXPECT_EQ(reply.numberOf("have_plugin_info"), 1u);
                EXPECT_EQ(said, "");
            }
            decodes.push_back(decodeAll(s));
            live.insert(live.end(), decodes.back().begin(), decodes.back().end());
        }
        end(s);
        // Refused, the decoder kept what it had: no ranges at first (a
        // decode without code), then the code range.
        EXPECT_EQ(decodes[1], full.output);
        if (c.refused) {
            EXPECT_NE(decodes[0], full.output);
        } else {
            EXPECT_EQ(decodes[0], full.output);
        }

        // Stand-alone: the same records, the record in a message before the
        // Decode, then in the initialisation file.
        JsValue* message = JsValue_NewObject();
        JsValue_ObjAddStr(message, "msg", "AppInfoUpdated");
        JsValue_ObjAdd(message, "app_info", app.toJSON());
        const std::string messages = beforeTheDecode(message);
        const DemoRun standalone = demo_standalone_run(kProgram, withoutRanges, &messages);
        EXPECT_EQ(standalone.status, c.refused ? 1 : 0) << standalone.errors;
        EXPECT_EQ(decodes[0], standalone.output) << decodes[0].size() << " bytes live, " << standalone.output.size()
                                                 << " stand-alone";
        const DemoRun from_init = demo_standalone_run(kProgram, [&](JsValue* init) {
            JsValue_ObjSet(init, "app_info", app.toJSON());
        });
        EXPECT_EQ(from_init.status, c.refused ? 255 : 0) << from_init.errors;
        if (c.refused) {
            EXPECT_NE(standalone.errors.find("AppInfoUpdated message refused: " + reason), std::string::npos)
                << standalone.errors;
            EXPECT_NE(from_init.errors.find(reason), std::string::npos) << from_init.errors;
            EXPECT_TRUE(from_init.output.empty());
        } else {
            EXPECT_EQ(from_init.output, full.output);
        }

        // The transcript replays what the session decoded, and refuses
        // nothing.
        EXPECT_EQ(read_file_bytes(dir + "/output.bin"), live);
        EXPECT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>" + dir + "/replay.err").c_str()), 0);
        const std::vector<u8> err = read_file_bytes(dir + "/replay.err");
        EXPECT_EQ(std::string(err.begin(), err.end()).find("refused"), std::string::npos);
        EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), live);
    }
}

// A decoder whose only AppInfoUpdated was refused has no application
// information, as an initialisation file without memory ranges gives it:
// it decodes what stand-alone decodes from that file (no code). Its
// transcript's init.json gives none either ("app_info" null), so that the
// replay's decoder is without, as the session's was, and decodes alike.
TEST_F(RouterStandalone, ADecoderWhoseOnlyAppInfoUpdatedWasRefusedDecodesWithoutCode) {
    const TraceMemRange& code = demo.app_info.as_info[0].mem_range_info[0];
    const TraceMemRange wrapping = rangePast2To64();
    const std::string dir = host_test::makeTempDir("routerapp");
    TraceSession s;
    start(s, {"-transcript_dir", dir});
    initialize(s);
    QTPValue reply;
    ASSERT_TRUE(s.trace->configure(demo.items, false, 0, &reply));
    ASSERT_EQ(reply.numberOf("result"), 1u);
    ASSERT_TRUE(s.trace->appInfoUpdated(appWithRanges(demo.app_info, {code, wrapping}), &reply));
    EXPECT_EQ(reply.numberOf("have_plugin_info"), 0u);
    ASSERT_TRUE(s.trace->traceStarted(true));
    const std::vector<u8> live = decodeAll(s);
    end(s);
    const DemoRun standalone = demo_standalone_run(kProgram, withoutRanges);
    EXPECT_EQ(standalone.status, 0) << standalone.errors;
    EXPECT_FALSE(live.empty());
    EXPECT_EQ(live, standalone.output) << live.size() << " bytes live, " << standalone.output.size() << " stand-alone";
    const std::vector<u8> init = read_file_bytes(dir + "/init.json");
    EXPECT_NE(std::string(init.begin(), init.end()).find("\"app_info\" : null"), std::string::npos)
        << std::string(init.begin(), init.end());
    EXPECT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>" + dir + "/replay.err").c_str()), 0);
    const std::vector<u8> err = read_file_bytes(dir + "/replay.err");
    EXPECT_EQ(std::string(err.begin(), err.end()), "");
    EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), live);
}

}  // namespace
