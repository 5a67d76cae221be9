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
#include "util/ut_string.h"
#include "demo_fixture.h"
#include "trace_session.h"

namespace {

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

// The decoder's symbol whose range bounds the exception vectors: an address
// in it is taken for an exception entry. The demo's first traced
// instruction is at 0x10000.
constexpr const char* kVectors = "__twk_exception_vectors";

// A list of numbers, as a message field.
QTPValue numberList(const std::vector<u64>& numbers) {
    QTPValue list = QTPValue::list();
    for (u64 n : numbers) list.items.push_back(QTPValue::num(n));
    return list;
}

// A SymbolLookupResult: the arrays as sent and the count it names (its
// arrays' length unless given).
struct Answer {
    std::vector<u64> starts, ends;
    u64 count = ~u64(0) >> 1;

    QTPValue message() const {
        QTPValue v = QTPValue::record();
        v["num_address_pairs"] = QTPValue::num(count != ~u64(0) >> 1 ? count : starts.size());
        v["start_addresses"] = numberList(starts);
        v["end_addresses"] = numberList(ends);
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

// An edit of the initialisation file that gives the configuration item of
// that name (of the type) the value, adding the item when the file has none.
std::function<void(JsValue*)> withItem(const char* name, i32 type, const char* value) {
    return [=](JsValue* init) {
        JsValue* config = nullptr;
        JsValue* options = nullptr;
        JsValue* items = nullptr;
        ASSERT_TRUE(JsValue_ObjGet(init, "config_data", &config) && JsValue_ObjGet(config, "tgt_options", &options) &&
                    JsValue_ObjGet(options, "items", &items));
        for (u32 i = 0; i < items->count; i++) {
            const char* n = nullptr;
            if (JsValue_ObjGetStr(items->value.elements[i], "name", &n) && n && !strcmp(n, name)) {
                JsValue_ObjSet(items->value.elements[i], "value", JsValue_NewString(value));
                return;
            }
        }
        JsValue* item = JsValue_NewObject();
        JsValue_ObjAddInt32(item, "type", type);
        JsValue_ObjAddInt32(item, "scope", 0);
        JsValue_ObjAddStr(item, "name", name);
        JsValue_ObjAddStr(item, "value", value);
        JsValue_ArrAdd(items, item);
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

// The stand-alone messages of the fixture (the demo's unless another is
// named) with the message (freed here) before its Decode.
std::string beforeTheDecode(JsValue* message, const char* fixture = "demo") {
    UTStrBuf text;
    JsValue_Write(&text, message);
    JsValue_Free(message);
    const std::vector<u8> decode = read_file_bytes(fixture_file(fixture, "messages.json"));
    return std::string(text.c_str()) + "\n" + std::string(decode.begin(), decode.end());
}

struct RouterStandalone : ::testing::Test {
    DemoFixture demo;
    // The fixture the router session serves: the demo's unless a test
    // chooses another.
    const DemoFixture* served = &demo;

    void SetUp() override { ASSERT_TRUE(demo.load()); }

    static void start(TraceSession& s, const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(s.start(kProgram, extra)) << s.programOutput();
        ASSERT_TRUE(s.connectTraceServer()) << s.programOutput();
    }

    // Initialize (a new decoder): the names of the symbols it asks for.
    std::vector<std::string> initialize(TraceSession& s) {
        QTPValue reply;
        EXPECT_TRUE(s.trace->initialize(served->init_data, served->elf.c_str(), &reply));
        EXPECT_EQ(reply.numberOf("result"), 1u);
        std::vector<std::string> names;
        for (const QTPValue& v : tp_items(reply, "symbols_to_lookup")) names.push_back(v.text);
        return names;
    }

    // Configure and AppInfoUpdated with the fixture's records (its memory
    // ranges, its items replaced when given), then TraceStarted.
    void configure(TraceSession& s, const std::vector<TraceMemRange>* ranges = nullptr,
                   const TraceConfigItems* items = nullptr) {
        QTPValue reply;
        ASSERT_TRUE(s.trace->configure(items ? *items : served->items, false, 0, &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u) << s.programOutput();
        ASSERT_TRUE(
            s.trace->appInfoUpdated(ranges ? appWithRanges(served->app_info, *ranges) : served->app_info, &reply));
        ASSERT_EQ(reply.numberOf("have_plugin_info"), 1u);
        ASSERT_TRUE(s.trace->traceStarted(true));
    }

    // One decode of the whole fixture (its segment given back): the packets.
    std::vector<u8> decodeAll(TraceSession& s) {
        std::vector<u8> out;
        EXPECT_TRUE(s.decodeWhole(served->raw, &out)) << "no answer: " << s.programOutput();
        return out;
    }

    // What reached the trace server's command pane from line `from` on.
    static std::string paneSince(const TraceSession& s, size_t from) { return s.paneSince(from); }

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
        // The order docs/init-file.md gives for the initialisation file's
        // pairs (a target without an OS helper): pair 0 is the vectors'.
        EXPECT_EQ(names, (std::vector<std::string>{kVectors, "ARM64_ReturnToKernel", "Trace_ASP_LOG2PAGESIZE",
                                                   "Trace_ASP_FIRSTKERNELADDRESS", "Trace_ARMv8_CONTEXTIDR_Format"}));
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
// taken as far as they go; arrays of different lengths (which end belongs
// to which start is not known) and a pair whose end lies below its start
// refuse the whole answer, named, and the symbols keep what they had. A
// count of pairs other than its arrays hold (the router form's own: the
// stand-alone forms have none) refuses the answer too. Router mode once took
// five pairs of five starts and six ends without a word (22,112 bytes),
// where the initialisation file took them with a warning and a stand-alone
// message was refused.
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
        int standalone_status;              // -1: stand-alone has no such form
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
    const std::string below = std::string(pair) + "%start[" + std::to_string(at) +
                              "] (0x10008), the range of the symbol \"" + kVectors + "\"";
    // Refused after a good answer, which stays; stand-alone refuses the
    // same arrays in its initialisation file (exit 255), naming them as
    // its own, and in a message (exit 1).
    const DemoRun good = demo_standalone_run(kProgram, withSymbols(holding.starts, holding.ends));
    ASSERT_EQ(good.status, 0) << good.errors;
    const auto refused = [&](const char* what, const Answer& bad, std::string reason) {
        std::string router = "SymbolLookupResult refused: " + reason;
        for (const char* name : {"start", "end"}) {
            const std::string from = std::string("%") + name;
            const std::string to = std::string("\"") + name + "_addresses\"";
            for (size_t p; (p = router.find(from)) != std::string::npos;) router.replace(p, from.size(), to);
            const std::string own = std::string("\"symbol_") + name + "_addrs\"";
            for (size_t p; (p = reason.find(from)) != std::string::npos;) reason.replace(p, from.size(), own);
        }
        cases.push_back({what, {holding, bad}, bad.starts, bad.ends, router, 255, good.output});
        const DemoRun file = demo_standalone_run(kProgram, withSymbols(bad.starts, bad.ends));
        EXPECT_EQ(file.status, 255) << file.errors;
        EXPECT_NE(file.errors.find(reason), std::string::npos) << file.errors;
        EXPECT_TRUE(file.output.empty());
        JsValue* message = JsValue_NewObject();
        JsValue_ObjAddStr(message, "msg", "SymbolLookupResult");
        JsValue_ObjAdd(message, "symbol_start_addrs", addressArray(bad.starts));
        JsValue_ObjAdd(message, "symbol_end_addrs", addressArray(bad.ends));
        const std::string messages = beforeTheDecode(message);
        const DemoRun sent = demo_standalone_run(kProgram, withSymbols(holding.starts, holding.ends), &messages);
        EXPECT_EQ(sent.status, 1) << sent.errors;
        EXPECT_NE(
            sent.errors.find("SymbolLookupResult message refused: " + reason + " (message 1 at byte offset 0 of "),
            std::string::npos)
            << sent.errors;
        EXPECT_EQ(sent.output, good.output);
    };
    refused("an end below its start", vectorsAt(names, 0x10008, 0xFFF8), "%end" + below);
    for (const u64 count : {u64(0xFFFFFFFFu), u64(n - 1), u64(0)}) {
        Answer a = holding;
        a.count = count;
        cases.push_back({"a count other than the pairs", {holding, a}, {}, {},
                         "SymbolLookupResult refused: \"num_address_pairs\" says " + std::to_string(count) +
                             " elements but \"start_addresses\" has " + std::to_string(n),
                         -1, good.output});
    }
    {
        Answer a = holding;
        a.ends.push_back(0);
        refused("one end address more than start addresses", a,
                "%start has " + std::to_string(n) + " addresses but %end " + std::to_string(n + 1) + ", so which end "
                "belongs to which start is not known");
    }
    {
        Answer a = holding;
        a.ends.pop_back();
        refused("one end address fewer than start addresses", a,
                "%start has " + std::to_string(n) + " addresses but %end " + std::to_string(n - 1) + ", so which end "
                "belongs to which start is not known");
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

// An item that stand-alone refuses in its initialisation file (exit 255) for
// its form, a type other than 0 to 4, a name or a choice that is no string,
// refuses the set-up Configure in router mode for the same reason (result 0,
// the reason on the trace server's pane): the decoder is left unconfigured,
// and the transcript, which holds no configuration either, replays to what
// the session decoded (exit 0). Router mode once took such an item with a
// warning at most and decoded the demo whole, and its transcript's replay
// could not start ("Failed to initialize from .../init.json", exit 255). An
// unknown item of a good form is taken and named in both modes alike.
TEST_F(RouterStandalone, ASetUpConfigureWithAnItemOfABadFormIsRefusedAsStandaloneRefusesIt) {
    const struct {
        const char* what;
        const char* item;
        const char* refusal;  // null: taken
    } cases[] = {
        {"an unknown String item", R"({"type": 1, "scope": 0, "name": "Zork", "value": "x"})", nullptr},
        {"an item of type 7", R"({"type": 7, "scope": 0, "name": "Zork"})",
         "(\"Zork\"): \"type\" must be an integer from 0 to 4, not the integer 7"},
        {"an item whose name is null", R"({"type": 1, "scope": 0, "name": null, "value": "x"})",
         "]: \"name\" must be a string, not null"},
        {"a Choice item with a null choice",
         R"({"type": 3, "scope": 0, "name": "Timestamps Source", "value": "None", "choices": ["None", null],
             "choice_ints": [0, 1]})",
         "(\"Timestamps Source\"): \"choices\"[1] must be a string, not null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UTString error;
        JsValue* js = JsParse(c.item, &error);
        ASSERT_NE(js, nullptr);
        TraceConfigItem item;
        TraceConfigItem_FromJson(&item, js);  // as far as it goes, as a message carries it
        JsValue_Free(js);
        TraceConfigItems items;
        items.assign(demo.items);
        items.addCopy(&item);
        TraceConfigItem_Release(&item);

        const std::string dir = host_test::makeTempDir("routerform");
        TraceSession s;
        start(s, {"-transcript_dir", dir});
        initialize(s);
        QTPValue reply;
        ASSERT_TRUE(s.trace->configure(items, false, 0, &reply));
        EXPECT_EQ(reply.numberOf("result"), c.refusal ? 0u : 1u);
        ASSERT_TRUE(s.trace->appInfoUpdated(demo.app_info, &reply));
        ASSERT_TRUE(s.trace->traceStarted(true));
        const std::vector<u8> live = decodeAll(s);
        const std::string said = paneSince(s, 0);
        end(s);

        const DemoRun standalone = demo_standalone_run(kProgram, [&](JsValue* init) {
            JsValue* config = nullptr;
            JsValue* options = nullptr;
            JsValue* list = nullptr;
            ASSERT_TRUE(JsValue_ObjGet(init, "config_data", &config) &&
                        JsValue_ObjGet(config, "tgt_options", &options) && JsValue_ObjGet(options, "items", &list));
            UTString e;
            JsValue_ArrAdd(list, JsParse(c.item, &e));
        });
        if (c.refusal == nullptr) {
            EXPECT_EQ(standalone.status, 0) << standalone.errors;
            EXPECT_EQ(live, standalone.output) << live.size() << " bytes live, " << standalone.output.size()
                                               << " stand-alone";
            EXPECT_NE(said.find("Ignoring the unknown configuration item \"Zork\""), std::string::npos) << said;
        } else {
            EXPECT_EQ(standalone.status, 255) << standalone.errors;
            EXPECT_NE(standalone.errors.find(c.refusal), std::string::npos) << standalone.errors;
            EXPECT_NE(said.find("Configure refused: \"tgt_options_in\": \"items\"["), std::string::npos) << said;
            EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
        }

        // The transcript replays to what the session decoded, and refuses
        // nothing.
        EXPECT_FALSE(transcript_marked_incomplete(dir.c_str()));
        EXPECT_EQ(read_file_bytes(dir + "/output.bin"), live);
        EXPECT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>" + dir + "/replay.err").c_str()), 0)
            << read_file_bytes(dir + "/replay.err").size();
        EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), live);
    }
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
                EXPECT_FALSE(reply.at("plugin_info").items.empty());
                for (const QTPValue& v : reply.at("plugin_info").items) EXPECT_EQ(v.number, 0u);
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

// How many times the text holds what.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A decoder whose trace is off for its core ("Enable Trace (Core 0)" Off)
// has nothing to decode: a trace server of version 7 or later is answered at
// once with an empty answer (shm_key 1, no packets, stop reason 1 for the
// last chunk) in router mode, stand-alone and the replay of the router
// session's transcript alike, and no raw data is read; an older one has its
// request decoded as usual, in both modes alike. The stand-alone session's
// data file holds the request's raw data (as one recorded before such
// requests read none does): its replay passes over it. Stand-alone once
// decoded 345 packets where router mode answered with none.
TEST_F(RouterStandalone, ADecoderWithNothingToDecodeIsAnsweredAtOnceAsStandalone) {
    const struct {
        const char* what;
        bool trace;
        u64 version;
        bool at_once;
    } cases[] = {
        {"trace off, version 7", false, 7, true},
        {"trace off, version 6", false, 6, false},
        {"trace on, version 7", true, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceConfigItems items;
        items.assign(demo.items);
        items.addBool("Enable Trace (Core 0)", c.trace);
        items.addNum("corbel version", c.version);
        const std::string dir = host_test::makeTempDir("routeroff");
        TraceSession s;
        start(s, {"-transcript_dir", dir});
        initialize(s);
        configure(s, nullptr, &items);
        const std::vector<u8> live = decodeAll(s);
        ASSERT_EQ(s.trace->responses.size(), 1u);
        const DecodeResult& r = s.trace->responses.back();
        if (c.at_once) {
            EXPECT_EQ(r.shm_key, 1u);
            EXPECT_EQ(r.num_packets, 0u);
            EXPECT_EQ(r.stop_reason, 1u);  // the last chunk
            EXPECT_TRUE(live.empty());
        } else {
            EXPECT_FALSE(live.empty());
        }
        EXPECT_EQ(paneSince(s, 0), "");
        end(s);

        char version[24];
        snprintf(version, sizeof version, "0x%llx", static_cast<unsigned long long>(c.version));
        const DemoRun standalone = demo_standalone_run(kProgram, [&](JsValue* init) {
            withItem("Enable Trace (Core 0)", TCI_BOOL, c.trace ? "On" : "Off")(init);
            withItem("corbel version", TCI_NUM, version)(init);
        });
        EXPECT_EQ(standalone.status, 0) << standalone.errors;
        EXPECT_EQ(live, standalone.output) << live.size() << " bytes live, " << standalone.output.size()
                                           << " stand-alone";
        EXPECT_EQ(countOf(standalone.answers, "\"msg\" : \"DecodeResponse\""), 1u) << standalone.answers;
        if (c.at_once) {
            EXPECT_EQ(countOf(standalone.answers, "\"shm_key\" : 1,"), 1u) << standalone.answers;
            EXPECT_EQ(countOf(standalone.answers, "\"num_packets\" : 0,"), 1u) << standalone.answers;
            EXPECT_EQ(countOf(standalone.answers, "\"stop_reason\" : 1,"), 1u) << standalone.answers;
        }

        // The transcript holds the request, and its replay answers it as the
        // session did.
        EXPECT_EQ(read_file_bytes(dir + "/output.bin"), live);
        ASSERT_EQ(std::system((kProgram + " -replay " + dir + " >" + dir + "/replay.out 2>/dev/null").c_str()), 0);
        EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), live);
        const std::vector<u8> replayed = read_file_bytes(dir + "/replay.out");
        EXPECT_EQ(countOf(std::string(replayed.begin(), replayed.end()), "\"msg\" : \"DecodeResponse\""), 1u);
    }
}

// Whether a decoder has anything to decode is decided when its request's
// turn comes, as the replay of the session's transcript (which holds the
// messages in the order the decoder took them) decides it: a request that
// comes behind a decode still waiting to run waits its turn, and its answer
// follows that decode's. Two Decodes with the trace turned off and on again
// between them, read at once, are both decoded, in order. Router mode once
// answered the second at once, empty, before the first.
TEST_F(RouterStandalone, ARequestBehindAWaitingDecodeIsAnsweredInItsTurn) {
    TraceConfigItems on, off;
    on.assign(demo.items);
    on.addNum("corbel version", 7);
    off.assign(on);
    off.addBool("Enable Trace (Core 0)", false);
    const std::string dir = host_test::makeTempDir("routeroff");
    TraceSession s;
    start(s, {"-transcript_dir", dir});
    initialize(s);
    configure(s, nullptr, &on);
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    ASSERT_TRUE(s.hold()) << s.programOutput();
    QTPValue reply;
    ASSERT_TRUE(s.trace->decode(key, 0, n, n, true, true, nullptr, true));
    const auto configureWith = [&](const TraceConfigItems& items) {
        QTPValue v = QTPValue::record();
        v["tgt_options_in"] = tp_config_items_to(items);
        return s.trace->queueRaw("Configure", v);
    };
    ASSERT_TRUE(configureWith(off));
    ASSERT_TRUE(s.trace->decode(key, 0, n, n, true, true, nullptr, true));
    ASSERT_TRUE(configureWith(on));
    ASSERT_TRUE(s.trace->traceStarted(true));
    ASSERT_TRUE(s.resume());
    ASSERT_TRUE(s.pumpUntil([&] { return s.trace->responses.size() >= 2; }, TraceSession::kWaitMs))
        << s.programOutput();
    std::vector<u8> live;
    for (const DecodeResult& r : s.trace->responses) {
        EXPECT_EQ(r.num_packets, 345u);
        const std::vector<u8> out = TraceServerSim::readOutput(r);
        live.insert(live.end(), out.begin(), out.end());
        ASSERT_TRUE(s.trace->shmDone(r.shm_key, true));
    }
    s.trace->releaseSegment();
    end(s);
    EXPECT_EQ(read_file_bytes(dir + "/output.bin"), live);
    ASSERT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>/dev/null").c_str()), 0);
    EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), live);
}

// The two arrays of device ranges of a ValidateReconstructorSetup pair up
// only when they have one length, and a range whose end lies below its start
// is none: such a message is refused by name, with its place and the counts,
// in router mode as stand-alone refuses it (exit 1), and the decoder does
// without the check, as without the message. Router mode once took the
// first range of two starts and one end silently, and dropped a reversed
// range without a word.
TEST_F(RouterStandalone, ValidateReconstructorSetupIsRefusedAsStandaloneRefusesIt) {
    const char* const fixture = "a64-recon";  // a trace whose decode the check changes
    DemoFixture recon(fixture);
    ASSERT_TRUE(recon.load());
    served = &recon;
    const DemoRun plain = demo_standalone_run(kProgram, nullptr, nullptr, fixture);
    ASSERT_EQ(plain.status, 0) << plain.errors;
    struct Case {
        const char* what;
        std::vector<u64> starts, ends;
        std::string refusal;  // "" when taken
    } cases[] = {
        {"a range", {0x40000}, {0x40100}, ""},
        {"no ranges", {}, {}, ""},
        {"two starts and one end", {0x40000, 0x50000}, {0x40100},
         "\"device_range_start_addrs\" has 2 addresses but \"device_range_end_addrs\" 1, so which end belongs to "
         "which start is not known"},
        {"a range whose end lies below its start", {0x40000, 0x50100}, {0x40100, 0x50000},
         "\"device_range_end_addrs\"[1] (0x50000) lies below \"device_range_start_addrs\"[1] (0x50100)"},
    };
    TraceSession s;
    start(s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        initialize(s);
        configure(s);
        const size_t pane = s.trace->commandPane.size();
        QTPValue v = QTPValue::record();
        v["seed"] = QTPValue::num(7);
        v["num_device_ranges"] = QTPValue::num(c.starts.size());
        v["device_range_start_addrs"] = numberList(c.starts);
        v["device_range_end_addrs"] = numberList(c.ends);
        ASSERT_TRUE(s.trace->sendRaw("ValidateReconstructorSetup", v, false));
        const std::vector<u8> live = decodeAll(s);
        const std::string said = paneSince(s, pane);

        JsValue* message = JsValue_NewObject();
        JsValue_ObjAddStr(message, "msg", "ValidateReconstructorSetup");
        JsValue_ObjAddInt32(message, "seed", 7);
        JsValue_ObjAdd(message, "device_range_start_addrs", addressArray(c.starts));
        JsValue_ObjAdd(message, "device_range_end_addrs", addressArray(c.ends));
        const std::string messages = beforeTheDecode(message, fixture);
        const DemoRun standalone = demo_standalone_run(kProgram, nullptr, &messages, fixture);
        EXPECT_EQ(live, standalone.output) << live.size() << " bytes live, " << standalone.output.size()
                                           << " stand-alone";
        if (c.refusal.empty()) {
            EXPECT_EQ(said, "");
            EXPECT_EQ(standalone.status, 0) << standalone.errors;
            EXPECT_NE(live, plain.output) << "the check changes the decode";
            continue;
        }
        EXPECT_EQ(live, plain.output);
        EXPECT_NE(said.find("ValidateReconstructorSetup refused: " + c.refusal + " (message "), std::string::npos)
            << said;
        EXPECT_NE(said.find(" of the trace server's messages)"), std::string::npos) << said;
        EXPECT_EQ(standalone.status, 1) << standalone.errors;
        EXPECT_NE(standalone.errors.find("ValidateReconstructorSetup message refused: " + c.refusal +
                                         " (message 1 at byte offset 0 of "),
                  std::string::npos)
            << standalone.errors;
    }
    end(s);
}

// A Configure item of a name the decoder does not know is kept and named in
// a warning, with its place, in router mode as stand-alone names it; so is an
// item of the name of an item before it. Router mode once took the unknown
// item without a word.
TEST_F(RouterStandalone, ConfigureNamesTheItemsNothingReadsAsStandalone) {
    TraceConfigItems items;
    items.assign(demo.items);
    items.addBool("Cycle Acurate", true);
    items.addNum("coresight source id", 0x12);
    const i32 unknown = items.count - 2;
    const std::string misspelt = "Ignoring the unknown configuration item \"Cycle Acurate\" (";
    const std::string repeated = "Ignoring the configuration item \"coresight source id\" (";
    TraceSession s;
    start(s);
    initialize(s);
    configure(s, nullptr, &items);
    const std::string said = paneSince(s, 0);
    EXPECT_NE(said.find(misspelt + "\"tgt_options_in\": \"items\"[" + std::to_string(unknown) +
                        "]) of the Configure message (message 2 at byte offset "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(repeated + "\"tgt_options_in\": \"items\"[" + std::to_string(unknown + 1) +
                        "]) of the Configure message"),
              std::string::npos)
        << said;
    EXPECT_EQ(countOf(said, "Ignoring"), 2u) << said;
    const std::vector<u8> live = decodeAll(s);
    end(s);

    const DemoRun standalone = demo_standalone_run(kProgram, [](JsValue* init) {
        withItem("Cycle Acurate", TCI_BOOL, "On")(init);
        withItem("coresight source id", TCI_NUM, "0x12")(init);
    });
    EXPECT_EQ(standalone.status, 0) << standalone.errors;
    EXPECT_NE(standalone.errors.find(misspelt + "\"config_data\": \"tgt_options\": \"items\"["), std::string::npos)
        << standalone.errors;
    EXPECT_NE(standalone.errors.find(repeated), std::string::npos) << standalone.errors;
    EXPECT_EQ(live, standalone.output) << live.size() << " bytes live, " << standalone.output.size() << " stand-alone";
}

// A raw header the decoder refuses (the ETMv4 decoder takes none of a trace
// with timestamps) is answered with result 0 and said, and neither taken nor
// recorded: the decoder reads no timestamps behind the units, and decodes
// as without the message, in router mode, stand-alone (exit 1) and the replay
// of the router session's transcript alike. Router mode once took the flag
// while it answered result 0, and recorded the message.
TEST_F(RouterStandalone, ARefusedRawHeaderIsNeitherTakenNorRecorded) {
    const DemoRun plain = demo_standalone_run(kProgram, nullptr);
    ASSERT_EQ(plain.status, 0) << plain.errors;
    const std::string refusal = "the decoder takes no raw header of a trace with timestamps (\"has_timestamps\" true)";
    for (bool has_timestamps : {false, true}) {
        SCOPED_TRACE(has_timestamps ? "with timestamps" : "without timestamps");
        const std::string dir = host_test::makeTempDir("routerhdr");
        TraceSession s;
        start(s, {"-transcript_dir", dir});
        initialize(s);
        configure(s);
        QTPValue reply;
        ASSERT_TRUE(s.trace->loadRawHeader({}, has_timestamps, &reply));
        EXPECT_EQ(reply.numberOf("result"), has_timestamps ? 0u : 1u);
        const std::vector<u8> live = decodeAll(s);
        const std::string said = paneSince(s, 0);
        end(s);
        EXPECT_EQ(live, plain.output) << live.size() << " bytes live";
        if (has_timestamps) {
            EXPECT_NE(said.find("LoadRawHeader refused: " + refusal + " (message 5 at byte offset "), std::string::npos)
                << said;
        } else {
            EXPECT_EQ(said, "");
        }

        JsValue* message = JsValue_NewObject();
        JsValue_ObjAddStr(message, "msg", "LoadRawHeader");
        JsValue_ObjAdd(message, "header", JsValue_NewArray());
        JsValue_ObjAddBool(message, "has_timestamps", has_timestamps);
        const std::string messages = beforeTheDecode(message);
        const DemoRun standalone = demo_standalone_run(kProgram, nullptr, &messages);
        EXPECT_EQ(standalone.status, has_timestamps ? 1 : 0) << standalone.errors;
        EXPECT_EQ(live, standalone.output) << live.size() << " bytes live, " << standalone.output.size()
                                           << " stand-alone";
        if (has_timestamps) {
            EXPECT_NE(standalone.errors.find("LoadRawHeader message refused: " + refusal), std::string::npos)
                << standalone.errors;
        }

        const std::vector<u8> recorded = read_file_bytes(dir + "/messages.json");
        EXPECT_EQ(countOf(std::string(recorded.begin(), recorded.end()), "LoadRawHeader"), has_timestamps ? 0u : 1u);
        ASSERT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>/dev/null").c_str()), 0);
        EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), live);
    }
}

// What router mode says of the trace server's messages is bounded by them
// as stand-alone bounds what it says of its input: 2,000 empty symbol
// answers, each answering none of the symbols asked, are said only as far as
// the messages and 64 KiB go, each naming the message and its place, and the
// rest is counted when the connection ends.
TEST_F(RouterStandalone, WhatIsSaidOfTheMessagesIsBoundedByThem) {
    constexpr u64 kMessages = 2000;
    TraceSession s;
    start(s);
    const std::vector<std::string> names = initialize(s);
    for (u64 i = 0; i < kMessages; i++) ASSERT_TRUE(s.trace->sendRaw("SymbolLookupResult", Answer().message(), false));
    configure(s);
    const std::vector<u8> live = decodeAll(s);
    EXPECT_FALSE(live.empty());
    const std::string said = paneSince(s, 0);
    end(s);
    const std::string wrong = "Wrong number of address pairs in putSymbolAddresses: the SymbolLookupResult message ";
    EXPECT_NE(said.find(wrong + "(message 2 at byte offset "), std::string::npos) << said.substr(0, 400);
    EXPECT_NE(said.find(" of the trace server's messages) has 0 for the " + std::to_string(names.size()) +
                        " symbols the decoder asked for; the " + std::to_string(names.size()) +
                        " symbols without one keep what they had"),
              std::string::npos)
        << said.substr(0, 400);
    // Each message is at most 128 bytes on the wire; each warning about
    // twice that.
    const u64 warned = countOf(said, wrong);
    EXPECT_LT(said.size(), kMessages * 128 + (64u << 10)) << warned << " warnings";
    EXPECT_LT(warned, kMessages);
    // The count of what was not said, at the connection's end at the latest.
    const std::string output = s.programOutput() + said;
    u64 counted = 0;
    const std::string note = "TracePluginQTP: ";
    for (size_t at = output.find(note); at != std::string::npos; at = output.find(note, at + 1))
        counted += strtoull(output.c_str() + at + note.size(), nullptr, 10);
    EXPECT_EQ(warned + counted, kMessages) << s.programOutput();
}

}  // namespace
