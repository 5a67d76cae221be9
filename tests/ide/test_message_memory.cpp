// One large message from a trace server, taken by the real program in router
// mode: its peak memory grows with what the message carries (a few bytes of
// memory per byte of the message, not hundreds), the message is taken (or
// refused with its reason) at once, and another Decode of the same trace
// server is answered right after it. Each case starts the program, sets the
// demo fixture's trace up, sends the one message and then a Decode.
//
// With -transcript_dir the program records the session, the message among
// it: the message's record is written as the message is taken, within the
// same bound, and holds every element of its list.
//
// The memory figures are the program's own (its VmHWM before the message and
// after the Decode's answer). A sanitizer build's allocator keeps shadow
// memory and a quarantine beside what the program uses, so there the bounds
// are not asserted (nor the address-space limit set): the cases still run,
// with a tenth of the list elements, and take or refuse the message and
// answer the Decode.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "demo_fixture.h"
#include "host/standalone/transcript.h"
#include "host/test_temp_dir.h"
#include "ide/tracesvc/tp_records.h"
#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_retry.h"
#include "trace_server_requests.h"
#include "trace_session.h"

namespace {

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

// Whether the program's peak memory says what it uses (see above).
constexpr bool kMemoryMeasured = !GEN_ADDRESS_SANITIZER;

// A packed array field of count elements of size bytes, each element's
// bytes from fill.
void putArray(QTPMessage* m, i32 tag, size_t count, int size, u8 fill) {
    std::vector<u8> bytes(count * size_t(size), fill);
    bmsg_put_counted_array(m, tag, bytes.data(), i32(count), size);
}

struct Case {
    const char* what;
    std::function<void(TraceServerSim*, QTPMessage*)> body;
    const char* message;   // the request's name
    long boundKb;          // peak above the peak before (0: what the message may cost, below)
    rlim_t addressSpace;   // the program's address-space limit in bytes (0: none)
    const char* said;      // what the program says of the message (null: nothing asserted)
    u32 elements = 0;      // of the message's longest list
    size_t paneLines = 10;  // fewer lines than these on the trace server's pane
    // With -transcript_dir: the file that records the message (messages.json;
    // init.json where the message stands in for the set-up's own message of
    // its name), and a text that its record holds once per list element
    // (null: nothing recorded).
    const char* recordedIn = nullptr;
    const char* perElement = nullptr;
};

// The case c with the session recorded.
Case recorded(Case c, const char* in, const char* per_element) {
    c.recordedIn = in;
    c.perElement = per_element;
    return c;
}

// How often text occurs in the record of a transcript's file: the first
// line of messages.json (the recording begins with the message), the whole
// of init.json. The file is read in pieces.
size_t occurrencesInRecord(const std::string& path, const std::string& text) {
    const bool firstLine = path.size() >= 13 && path.compare(path.size() - 13, 13, "messages.json") == 0;
    std::ifstream in(path, std::ios::binary);
    std::string carry, piece(1 << 20, '\0');
    size_t count = 0;
    while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0) {
        std::string window = carry + piece.substr(0, size_t(in.gcount()));
        const size_t end = firstLine ? window.find('\n') : std::string::npos;
        if (end != std::string::npos) window.resize(end);
        for (size_t at = window.find(text); at != std::string::npos; at = window.find(text, at + 1)) count++;
        if (end != std::string::npos) break;
        // What could begin an occurrence is carried into the next window.
        const size_t keep = std::min(window.size(), text.size() - 1);
        carry = window.substr(window.size() - keep);
    }
    return count;
}

// What one message may cost at most: 32 bytes per byte it carries or 512
// per list element, whichever is more, and a few MiB besides.
long messageBoundKb(i64 bytes, u32 elements) {
    return long(std::max<i64>(32 * bytes, 512 * i64(elements)) / 1024) + 16 * 1024;
}

struct MessageMemory : ::testing::Test {
    DemoFixture demo;
    void SetUp() override { ASSERT_TRUE(demo.load()); }

    // Starts the program (under the address-space limit, when one is given
    // and the build is not a sanitizer's) with the arguments.
    void start(TraceSession& s, rlim_t limit, const std::vector<std::string>& args) {
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        const bool limited = limit != 0 && kMemoryMeasured;
        if (limited) {
            rlimit lower = saved;
            lower.rlim_cur = limit;
            ASSERT_EQ(setrlimit(RLIMIT_AS, &lower), 0);
        }
        // The child takes the limit with it; this process gets its own back
        // as soon as the child runs.
        const bool started = s.start(kProgram, args);
        if (limited) setrlimit(RLIMIT_AS, &saved);
        ASSERT_TRUE(started) << s.programOutput();
        ASSERT_TRUE(s.connectTraceServer()) << s.programOutput();
    }

    // The demo trace set up, the case's message (in place of the set-up's
    // own where it stands in for it), then a Decode of the demo trace: its
    // answer must come, a full decode of the trace, and the program must stay
    // within the case's bound.
    void run(const Case& c) {
        SCOPED_TRACE(c.what);
        TraceSession s;
        // The transcript's directory goes when the case ends: the records of
        // the largest messages take hundreds of megabytes.
        struct Removed {
            std::string dir;
            ~Removed() {
                std::error_code ignored;
                if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
            }
        } transcript{c.recordedIn ? host_test::makeTempDir("msgmemory") : ""};
        const bool standsIn = c.recordedIn && !strcmp(c.recordedIn, "init.json");
        ASSERT_NO_FATAL_FAILURE(start(s, c.addressSpace,
                                      c.recordedIn ? std::vector<std::string>{"-transcript_dir", transcript.dir}
                                                   : std::vector<std::string>{}));
        TraceServerSim* t = s.trace;
        const u32 key = t->makeSegment(demo.raw);
        ASSERT_NE(key, 0u);
        long before = 0;
        std::chrono::steady_clock::time_point sent;
        i64 bytes = 0;
        const auto send = [&] {
            before = s.peakMemoryKb();
            sent = std::chrono::steady_clock::now();
            return trace_server_send_body(t, c.message, [&](QTPMessage* m) {
                c.body(t, m);
                bytes = m->body.writeOffset();
            });
        };
        if (standsIn) {
            ASSERT_TRUE(trace_server_set_up_demo(t, demo, c.message, send)) << s.programOutput();
        } else {
            ASSERT_TRUE(trace_server_set_up_demo(t, demo)) << s.programOutput();
            ASSERT_TRUE(send());
        }
        const u32 n = u32(demo.raw.size());
        const size_t answers = t->responses.size();
        ASSERT_TRUE(t->decode(key, 0, n, n, true, true, nullptr, true));
        ASSERT_TRUE(s.pumpUntil([&] { return t->responses.size() > answers; }, TraceSession::kWaitMs))
            << s.programOutput();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        const long after = s.peakMemoryKb();
        printf("%s%s (%lld bytes): peak %ld KiB before, %ld KiB after; Decode answered after %.2f s\n", c.what,
               c.recordedIn ? (standsIn ? ", recorded in init.json" : ", recorded") : "", (long long)bytes, before,
               after, seconds);
        const DecodeResult& r = t->responses.back();
        EXPECT_EQ(r.error_description, nullptr) << r.error_description << s.programOutput();
        EXPECT_GT(r.num_packets, 0u);
        std::string pane;
        for (const std::string& line : t->commandPane) pane += line + "\n";
        // What the program says of the message goes to the trace server's
        // pane, once.
        if (c.said) {
            EXPECT_NE(pane.find(c.said), std::string::npos) << pane.substr(0, 4000);
        }
        EXPECT_LT(t->commandPane.size(), c.paneLines) << pane.substr(0, 4000);
        ASSERT_TRUE(s.dropTraceServer());
        EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
        if (kMemoryMeasured) {
            ASSERT_GT(before, 0);
            EXPECT_LE(after - before, c.boundKb ? c.boundKb : messageBoundKb(bytes, c.elements))
                << s.programOutput();
        }
        if (c.recordedIn) {
            // The transcript is whole, its record of the message complete.
            EXPECT_FALSE(transcript_marked_incomplete(transcript.dir.c_str()));
            EXPECT_EQ(occurrencesInRecord(transcript.dir + "/" + c.recordedIn, c.perElement), c.elements);
        }
    }
};

// The fields of a LoadRawHeader with a header of n bytes.
std::function<void(TraceServerSim*, QTPMessage*)> header(size_t n) {
    return [n](TraceServerSim* t, QTPMessage* m) {
        bmsg_put_u32(m, t->tagOf("bytes"), u32(n));
        putArray(m, t->tagOf("header"), n, 1, 0x5A);
        bmsg_put_u8(m, t->tagOf("has_timestamps"), 0);
    };
}

TEST_F(MessageMemory, RawHeadersUpToTheFrameLimitCostTheirBytes) {
    // The decoder takes a header of a trace without timestamps (and keeps
    // nothing of it).
    const Case cases[] = {
        {"LoadRawHeader, 1,000 bytes", header(1000), "LoadRawHeader", 16 * 1024, 0, nullptr},
        {"LoadRawHeader, 8,000,000 bytes", header(8000000), "LoadRawHeader", 128 * 1024, 0, nullptr},
        {"LoadRawHeader, 15,000,000 bytes in 3,000,000 KiB of address space", header(15000000), "LoadRawHeader",
         128 * 1024, rlim_t(3000000) * 1024, nullptr},
    };
    for (const Case& c : cases) run(c);
}

TEST_F(MessageMemory, AMillionSymbolAddressPairsCostTheirBytes) {
    run({"SymbolLookupResult, 1,000,000 address pairs",
         [](TraceServerSim* t, QTPMessage* m) {
             const size_t pairs = 1000000;
             bmsg_put_u32(m, t->tagOf("num_address_pairs"), u32(pairs));
             putArray(m, t->tagOf("start_addresses"), pairs, 8, 0);
             putArray(m, t->tagOf("end_addresses"), pairs, 8, 0);
         },
         "SymbolLookupResult", 192 * 1024, 0, "Wrong number of address pairs in putSymbolAddresses"});
}

// The fields of an AddMemoryRanges for the demo's address space with n
// list elements, each written by element.
std::function<void(TraceServerSim*, QTPMessage*)> ranges(u64 aid, u32 n,
                                                         std::function<void(TraceServerSim*, QTPMessage*, u32)> element) {
    return [aid, n, element](TraceServerSim* t, QTPMessage* m) {
        bmsg_put_u64(m, t->tagOf("aid"), aid);
        bmsg_put_u32(m, t->tagOf("num"), n);
        bmsg_put_u32(m, QTP_TAG_STAR_COUNT, n);
        for (u32 i = 0; i < n; i++) {
            i32 pos = 0;
            bmsg_begin_struct(m, QTP_TAG_STAR_ELEMENT, &pos);
            element(t, m, i);
            bmsg_end_scope(m, pos);
        }
    };
}

TEST_F(MessageMemory, MemoryRangeListsCostWhatTheirElementsHold) {
    const u64 aid = demo.app_info.num_address_spaces > 0 ? demo.app_info.as_info[0]._aid_tcs_id.number : 0;
    // Where the memory is not measured, a tenth of the elements shows the
    // same (and keeps a sanitizer build's run short).
    const u32 share = kMemoryMeasured ? 1 : 10;
    const Case cases[] = {
        // Elements without fields: a range needs its address and its size,
        // so the first one refuses the message, named.
        {"AddMemoryRanges, 500,000 empty list elements",
         ranges(aid, 500000 / share, [](TraceServerSim*, QTPMessage*, u32) {}),
         "AddMemoryRanges", 256 * 1024, 0,
         "AddMemoryRanges refused: \"mem_ranges\"[0]: missing member \"addr\""},
        // Whole ranges are taken: about a kilobyte each while the message is
        // read.
        {"AddMemoryRanges, 100,000 ranges",
         ranges(aid, 100000 / share,
                [](TraceServerSim* t, QTPMessage* m, u32 i) {
                    trace_server_put_mem_range(m, *t, 0x80000000ull + u64(i) * 0x1000, 0x1000);
                }),
         "AddMemoryRanges", 192 * 1024, 0, nullptr},
    };
    for (const Case& c : cases) run(c);
}

// A request of the trace server written from its field list with one long
// list (see trace_server_requests.h).
std::function<void(TraceServerSim*, QTPMessage*)> listMessage(const char* name, ListMessageForm form) {
    return [name, form](TraceServerSim* t, QTPMessage* m) {
        for (i32 i = 0; i < t->sendCount(); i++)
            if (!strcmp(t->sendRow(i)->name, name))
                trace_server_put_list_message(m, *t, t->sendSpec(i).request, form);
    };
}

ListMessageForm listForm(ListOrder order, std::vector<std::string> path, u32 elements, bool empty = false) {
    ListMessageForm f;
    f.order = order;
    f.path = std::move(path);
    f.elements = elements;
    f.emptyElements = empty;
    return f;
}

// Lists of configuration items, address spaces and memory ranges, their
// fields in any order: each costs what it carries, and the next Decode is
// answered. Items and ranges are told apart by their names and addresses.
TEST_F(MessageMemory, ListsInAnyOrderCostWhatTheyCarry) {
    const u32 share = kMemoryMeasured ? 1 : 10;
    const u32 small = 250000 / share, whole = 60000 / share, empty = 1000000 / share, ranges = 100000 / share;
    const std::vector<std::string> configItems = {"tgt_options_in", "items"};
    const std::vector<std::string> checkItems = {"items_in", "items"};
    const std::vector<std::string> spaces = {"app_info", "as_info"};
    // String items of a name and a value.
    auto strings = [&](ListOrder order, const std::vector<std::string>& path) {
        ListMessageForm f = listForm(order, path, small);
        f.elementFields = {"type", "name", "value"};
        return f;
    };
    // Ranges of the demo's address space.
    const u64 aid = demo.app_info.num_address_spaces > 0 ? demo.app_info.as_info[0]._aid_tcs_id.number : 0;
    auto memRanges = [&](ListOrder order) {
        ListMessageForm f = listForm(order, {"mem_ranges"}, ranges);
        f.numbers = {{"aid", aid}, {"num", ranges}, {"size", 0x1000}};
        return f;
    };
    // The decoder names each item it does not know, once.
    const Case cases[] = {
        {"Configure, 250,000 String items", listMessage("Configure", strings(ListOrder::InOrder, configItems)),
         "Configure", 0, 0, nullptr, small, small + 10},
        {"Configure, 250,000 String items, reversed",
         listMessage("Configure", strings(ListOrder::Reversed, configItems)), "Configure", 0, 0, nullptr, small,
         small + 10},
        {"Configure, 60,000 items of every field, every second one left out",
         listMessage("Configure", listForm(ListOrder::LeftOut, configItems, whole)), "Configure", 0, 0, nullptr,
         whole, whole + 10},
        {"Configure, 1,000,000 empty items",
         listMessage("Configure", listForm(ListOrder::InOrder, configItems, empty, true)), "Configure", 0, 0,
         nullptr, empty},
        {"CheckConfigItemChange, 250,000 String items",
         listMessage("CheckConfigItemChange", strings(ListOrder::InOrder, checkItems)), "CheckConfigItemChange", 0,
         0, nullptr, small},
        {"CheckConfigItemChange, 250,000 String items, reversed",
         listMessage("CheckConfigItemChange", strings(ListOrder::Reversed, checkItems)), "CheckConfigItemChange",
         0, 0, nullptr, small},
        {"AppInfoUpdated, 1,000,000 empty address spaces",
         listMessage("AppInfoUpdated", listForm(ListOrder::InOrder, spaces, empty, true)), "AppInfoUpdated", 0, 0,
         nullptr, empty},
        {"AppInfoUpdated, 1,000,000 empty address spaces, reversed",
         listMessage("AppInfoUpdated", listForm(ListOrder::Reversed, spaces, empty, true)), "AppInfoUpdated", 0, 0,
         nullptr, empty},
        {"AddMemoryRanges, 100,000 ranges, reversed", listMessage("AddMemoryRanges", memRanges(ListOrder::Reversed)),
         "AddMemoryRanges", 0, 0, nullptr, ranges},
        // Without their count the ranges are refused, naming it.
        {"AddMemoryRanges, 100,000 ranges, every second field left out",
         listMessage("AddMemoryRanges", memRanges(ListOrder::LeftOut)), "AddMemoryRanges", 0, 0,
         "AddMemoryRanges refused: missing member \"num\"", ranges},
    };
    for (const Case& c : cases) run(c);
}

// Each message that a transcript records, recorded: its record costs no
// more than the message is allowed to, in messages.json and, for the
// set-up's Configure and AppInfoUpdated, in init.json.
TEST_F(MessageMemory, RecordedMessagesCostWhatTheyCarry) {
    const u32 share = kMemoryMeasured ? 1 : 10;
    const u32 empty = 1000000 / share, small = 250000 / share, ranged = 100000 / share, pairs = 500000 / share;
    const size_t bytes = 8000000 / share;
    const std::vector<std::string> spaces = {"app_info", "as_info"};
    ListMessageForm strings = listForm(ListOrder::InOrder, {"tgt_options_in", "items"}, small);
    strings.elementFields = {"type", "name", "value"};
    const Case emptySpaces = {"AppInfoUpdated, 1,000,000 empty address spaces",
                              listMessage("AppInfoUpdated", listForm(ListOrder::InOrder, spaces, empty, true)),
                              "AppInfoUpdated", 0, 0, nullptr, empty};
    const Case stringItems = {"Configure, 250,000 String items", listMessage("Configure", strings), "Configure", 0, 0,
                              nullptr, small, small + 10};
    const u64 aid = demo.app_info.num_address_spaces > 0 ? demo.app_info.as_info[0]._aid_tcs_id.number : 0;
    const Case cases[] = {
        recorded(emptySpaces, "messages.json", "\"hw_pid\""),
        recorded(emptySpaces, "init.json", "\"hw_pid\""),
        recorded(stringItems, "messages.json", "\"scope\""),
        recorded(stringItems, "init.json", "\"scope\""),
        recorded({"AddMemoryRanges, 100,000 ranges",
                  ranges(aid, ranged,
                         [](TraceServerSim* t, QTPMessage* m, u32 i) {
                             trace_server_put_mem_range(m, *t, 0x80000000ull + u64(i) * 0x1000, 0x1000);
                         }),
                  "AddMemoryRanges", 0, 0, nullptr, ranged},
                 "messages.json", "\"file_offset_64\""),
        // Each byte of the header is an element of the record's list.
        recorded({"LoadRawHeader, 8,000,000 bytes", header(bytes), "LoadRawHeader", 128 * 1024, 0, nullptr, u32(bytes)},
                 "messages.json", " 90"),
        recorded({"ValidateReconstructorSetup, 500,000 device ranges",
                  [=](TraceServerSim* t, QTPMessage* m) {
                      bmsg_put_u32(m, t->tagOf("seed"), 7);
                      bmsg_put_u32(m, t->tagOf("num_device_ranges"), pairs);
                      putArray(m, t->tagOf("device_range_start_addrs"), pairs, 8, 0x11);
                      putArray(m, t->tagOf("device_range_end_addrs"), pairs, 8, 0x22);
                  },
                  "ValidateReconstructorSetup", 0, 0, nullptr, pairs},
                 "messages.json", "2459565876494606882"),
    };
    for (const Case& c : cases) run(c);
}

// Counts that say more elements than a message carries make no room for
// them: an AppInfoUpdated whose six lists each say 2^32 - 1 elements and
// carry none, beside 16 MB of a text nobody reads, is refused at once,
// naming its first list, within a few times its bytes and under an address
// space far below what room for the elements said would take. It once
// reserved room for what the counts said (1,313 MiB more at its peak) and
// ended the program out of memory.
TEST_F(MessageMemory, ListsThatSayMoreThanTheyCarryMakeNoRoomForIt) {
    run({"AppInfoUpdated, six lists of 4294967295 elements carrying none, beside 16 MB of text",
         [](TraceServerSim* t, QTPMessage* m) {
             const u32 all = 0xFFFFFFFFu;
             i32 pos = 0;
             bmsg_begin_struct(m, t->tagOf("app_info"), &pos);
             for (const char* count : {"num_map_items", "num_tasks", "num_address_spaces", "num_exceptions",
                                       "num_osa_commands", "num_registers"}) {
                 bmsg_put_u32(m, t->tagOf(count), all);
                 bmsg_put_u32(m, QTP_TAG_STAR_COUNT, all);
             }
             const std::string text(16000000, 't');
             bmsg_put_string(m, 0x7FF0, text.c_str());
             bmsg_end_scope(m, pos);
         },
         "AppInfoUpdated", 96 * 1024, rlim_t(700000) * 1024,
         "AppInfoUpdated refused: \"app_info\": \"pv_map\": a list of 4294967295 elements that carries 0"});
}

}  // namespace
