// The program in router mode, end to end on loopback: the IDE's side
// (tools/tracepeer: router, whiteboard server and trace server on the one
// connection) starts the real program with -connect_servicerouter, the
// trace server drives the main road over the wire with the bundled demo
// fixture served from POSIX shared memory, and the packets are compared with
// the stand-alone decode of the same fixture by the same program.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/full_targets.h"
#include "host/decode/ts_packet.h"
#include "host/standalone/transcript.h"
#include "host/test_temp_dir.h"
#include "ide/peer_negotiate.h"
#include "ide/router/sr_proxy.h"
#include "ide/transport/qtp_delivery.h"
#include "ide/transport/qtp_retry.h"
#include "ide/tracesvc/tp_records.h"
#include "demo_fixture.h"
#include "trace_server_requests.h"
#include "trace_session.h"

namespace {

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

// What the program left behind: shared-memory segments it made (their keys
// carry its process id in the low 16 bits) and entries in its temporary
// directory. The raw-data segments of this and concurrent tests' trace
// servers have random low bits and may carry any process id there.
std::vector<std::string> leftovers(const TraceSession& session) {
    std::vector<std::string> out = session.programTempEntries();
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, "TWK_", 4) != 0) continue;
            const u32 key = u32(strtoul(e->d_name + 4, nullptr, 10));
            if (TraceServerSim::isRawSegmentKey(key)) continue;
            if ((key & 0xFFFF) == (u32(session.child) & 0xFFFF)) out.push_back(std::string("/dev/shm/") + e->d_name);
        }
        closedir(d);
    }
    return out;
}

// Writes the frame to the program over and over, reading nothing, until
// `total` bytes are written, the connection breaks or limit_ms have passed;
// the bytes written. It writes on the router's connection, or on the socket
// fd when one is given. A copy once begun is written to its end (unless the
// connection breaks or the time is up): a flood that stopped inside a frame
// would leave the program waiting for the rest of it, and whatever the test
// sent next would be read as that rest; *begun (when given) has the bytes of
// a copy begun and not finished. The program's memory mark is read all the
// while.
size_t flood(TraceSession& s, const std::vector<char>& frame, size_t total, int limit_ms, int fd = -1,
             size_t* begun = nullptr) {
    if (fd < 0) fd = s.router.transport()->waitSocket();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    size_t written = 0, at = 0;
    while ((written < total || at != 0) && std::chrono::steady_clock::now() < end) {
        s.sampleMemory();
        const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        if (n <= 0) break;
        written += size_t(n);
        at = (at + size_t(n)) % frame.size();
    }
    if (begun) *begun = at;
    return written;
}

// The bound the hostile-peer tests hold the program to: its peak resident
// memory stays under what a quiet session needs plus this, whatever the
// peer sends (hundreds of MiB) or fails to read.
constexpr long kHostileBoundKb = 160 * 1024;

// In a sanitizer build the program's allocator keeps freed memory in a
// quarantine of up to 256 MiB, which a flood fills with what the program
// itself let go; the memory tests measure the program, so they give it a
// small quarantine (nothing changes in other builds).
struct SmallQuarantine {
    std::string saved;
    bool had = false;
    SmallQuarantine() {
        const char* now = getenv("ASAN_OPTIONS");
        had = now != nullptr;
        if (had) saved = now;
        const std::string opts = (had ? saved + ":" : std::string()) + "quarantine_size_mb=8";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
    }
    ~SmallQuarantine() {
        if (had)
            setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
};

// A Decode from the trace server t of the session, and its answer (null when
// none came).
const DecodeResult* decodeOn(TraceSession& s, TraceServerSim* t, u32 key, u32 offset, u32 count, u32 max, bool first,
                             bool last, const char* cookie) {
    const size_t before = t->responses.size();
    if (!t->decode(key, offset, count, max, first, last, cookie, true)) return nullptr;
    if (!s.pumpUntil([&] { return t->responses.size() > before; }, TraceSession::kWaitMs)) return nullptr;
    return &t->responses.back();
}

struct RouterMode : ::testing::Test {
    DemoFixture demo;
    TraceSession s;

    void SetUp() override { ASSERT_TRUE(demo.load()); }

    void startAndConnect(const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(s.start(kProgram, extra)) << s.programOutput();
        ASSERT_TRUE(s.connectTraceServer()) << s.programOutput();
    }

    // Initialize (arch 44), SymbolLookupResult, Configure, AppInfoUpdated,
    // TraceStarted; from the session's trace server unless another is given,
    // with the demo fixture unless another is given.
    void startTrace(TraceServerSim* client = nullptr, const DemoFixture* fixture = nullptr) {
        TraceServerSim* t = client ? client : s.trace;
        const DemoFixture& f = fixture ? *fixture : demo;
        QTPValue reply;
        ASSERT_TRUE(t->initialize(f.init_data, f.elf.c_str(), &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u);
        EXPECT_EQ(tp_text(reply, "arch_name").value_or(""), "ETMv4");
        const size_t n = tp_items(reply, "symbols_to_lookup").size();
        ASSERT_TRUE(t->symbolLookupResult(std::vector<u64>(n, 0), std::vector<u64>(n, 0)));
        finishSetUp(t, f);
    }
    // The set-up behind Initialize and SymbolLookupResult: Configure,
    // AppInfoUpdated, TraceStarted.
    void finishSetUp(TraceServerSim* t, const DemoFixture& f) {
        QTPValue reply;
        ASSERT_TRUE(t->configure(f.items, false, 0, &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u);
        ASSERT_TRUE(t->appInfoUpdated(f.app_info, &reply));
        ASSERT_EQ(reply.numberOf("have_plugin_info"), 1u);
        ASSERT_TRUE(t->traceStarted(true));
    }

    const DecodeResult* decode(u32 key, u32 offset, u32 count, u32 max, bool first, bool last, const char* cookie,
                               TraceServerSim* client = nullptr) {
        return decodeOn(s, client ? client : s.trace, key, offset, count, max, first, last, cookie);
    }
};

TEST_F(RouterMode, MainRoadOverTheWireGivesTheStandaloneDecode) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    startAndConnect();
    // The whiteboard was joined first: the group "XSwitch", and its values
    // were asked for.
    ASSERT_GE(s.whiteboard->bodies.size(), 2u);
    EXPECT_EQ(s.whiteboard->bodies[0].rfind("RegisterGroup groupname:\"XSwitch\" ", 0), 0u);
    EXPECT_EQ(s.whiteboard->bodies[1], "RequestChangesInGroup groupname:\"XSwitch\" ");
    startTrace();
    const u32 key = s.trace->makeSegment(demo.raw);
    ASSERT_NE(key, 0u);
    const u32 n = u32(demo.raw.size());
    const DecodeResult* r = decode(key, 0, n, n, true, true, nullptr);
    ASSERT_NE(r, nullptr) << s.programOutput();
    EXPECT_EQ(TraceServerSim::readOutput(*r), reference);
    ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
    // The trace server goes: the program ends on its own, cleanly.
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    // Sent before the end: it is on this side already (a wait that does not
    // end at once means it was never sent, and the closed connection ends it).
    EXPECT_TRUE(s.router.waitFor("RequestServiceRouterDisconnect", TraceSession::kWaitMs));
    EXPECT_TRUE(leftovers(s).empty());
}

// A request whose reply, echoing its items at some 166 bytes each, is above
// the 16 MiB frame (a Configure of 110,000 items, a CheckConfigItemChange of
// 115,000) gets an error reply in its place as soon as it is handled, naming
// the message and the reason; the program says so once on the trace
// server's pane and once on standard error, and goes on serving. The sizes
// are the frame's own, so a sanitizer build (many times slower at lists
// this long) leaves this to the service tests, which lower the limit.
TEST_F(RouterMode, RepliesAboveTheFrameLimitAreAnsweredWithAnErrorAtOnce) {
    if (GEN_ADDRESS_SANITIZER) GTEST_SKIP() << "lists of 100,000 items take minutes under the sanitizers";
    startAndConnect();
    startTrace();
    struct Case {
        const char* message;
        std::vector<std::string> path;
        std::vector<std::string> fields;
        u32 items;
    } cases[] = {
        {"Configure", {"tgt_options_in", "items"}, {"type", "name", "value"}, 110000},
        {"CheckConfigItemChange", {"items_in", "items"}, {"type", "name"}, 115000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TraceServerSim* t = s.trace;
        ListMessageForm form;
        form.path = c.path;
        form.elements = c.items;
        form.elementFields = c.fields;
        i32 row = -1;
        for (i32 i = 0; i < t->sendCount(); i++)
            if (!strcmp(t->sendRow(i)->name, c.message)) row = i;
        ASSERT_GE(row, 0);
        const size_t pane = t->commandPane.size();
        const size_t said = s.programOutput().size();
        QTPValue reply;
        QTPStatus st;
        const auto sent = std::chrono::steady_clock::now();
        const bool ok = trace_server_send_body(
            t, c.message, [&](QTPMessage* m) { trace_server_put_list_message(m, *t, t->sendSpec(row).request, form); },
            &reply, &st);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        printf("%s of %u items: answered after %.2f s\n", c.message, c.items, seconds);
        EXPECT_FALSE(ok);
        EXPECT_LT(seconds, TraceSession::kWaitMs / 2000.0) << st.text;
        const QTPValue* error = reply.find("error_description");
        ASSERT_TRUE(error && !error->absent) << st.text << s.programOutput().substr(said, 2000);
        const std::string head = std::string("The reply to ") + c.message + " cannot be sent: it is ";
        EXPECT_EQ(error->text.rfind(head, 0), 0u) << error->text;
        EXPECT_NE(error->text.find(" bytes, above the frame limit of 16777216 bytes"), std::string::npos)
            << error->text;
        // Said once on the pane, once on standard error.
        const std::string line = std::string("error: The reply to ") + c.message + " (message ";
        ASSERT_TRUE(s.pumpUntil([&] { return s.paneSince(pane).find(line) != std::string::npos; }, 10000));
        const std::string paneText = s.paneSince(pane), errText = s.programOutput().substr(said);
        for (const std::string* text : {&paneText, &errText}) {
            const size_t at = text->find(line);
            EXPECT_NE(at, std::string::npos) << *text;
            EXPECT_EQ(text->find(line, at + 1), std::string::npos) << "said once";
        }
    }
    // The connection goes on serving: set up again, a Decode is answered.
    finishSetUp(s.trace, demo);
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    const DecodeResult* r = decode(key, 0, n, n, true, true, nullptr);
    ASSERT_NE(r, nullptr) << s.programOutput().substr(0, 2000);
    EXPECT_GT(r->num_packets, 0u);
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0);
}

// The router's options and "-transcript_dir DIR" are taken at start-up;
// an argument that nothing takes is named in a warning and the program
// serves as usual.
TEST_F(RouterMode, AnArgumentNothingTakesIsNamedInAWarning) {
    const std::string dir = host_test::makeTempDir("routermode");
    startAndConnect({"-transcript_dir", dir, "-bogus"});
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    const std::string out = s.programOutput();
    EXPECT_NE(out.find("warning: Ignoring the unknown argument \"-bogus\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Ignoring the unknown argument \"-transcript_dir\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Ignoring the unknown argument \"-connect_servicerouter\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Ignoring the unknown argument \"" + dir), std::string::npos) << out;
}

TEST_F(RouterMode, WithoutAWhiteBoardTheProgramServesAndEndsAlike) {
    TraceSession t(false);
    ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
    ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
    EXPECT_TRUE(t.whiteboard->bodies.empty());
    QTPValue reply;
    ASSERT_TRUE(t.trace->initialize(demo.init_data, demo.elf.c_str(), &reply));
    EXPECT_EQ(reply.numberOf("result"), 1u);
    ASSERT_TRUE(t.dropTraceServer());
    EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
}

TEST_F(RouterMode, BadDecodeRequestsAreAnsweredAndTheProgramGoesOn) {
    startAndConnect();
    startTrace();
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    // A segment nobody made, a cookie that is no JSON, a chunk beyond its
    // segment: each gets an answer with stop reason Error.
    struct Case {
        const char* what;
        u32 key, offset, count, max;
        const char* cookie;
    } cases[] = {
        {"missing segment", 0x7FFFFFF1u, 0, n, n, nullptr},
        {"malformed cookie", key, 0, n, n, "{ not json"},
        {"beyond the segment", key, 0, 0x01000000u, 0x01000000u, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DecodeResult* r = decode(c.key, c.offset, c.count, c.max, true, true, c.cookie);
        ASSERT_NE(r, nullptr) << s.programOutput();
        EXPECT_EQ(r->stop_reason, DECODE_STOP_ERROR);
        EXPECT_NE(r->error_description, nullptr);
    }
    // A segment that another user made first under a key holds a whole
    // trace, which is not taken for the trace server's: refused, naming the
    // owner (where the test may give a segment to another user).
    if (geteuid() == 0) {
        const u32 foreign = 0xA0000000u | (u32(getpid()) & 0xFFFFFF);
        const std::string name = "/TWK_" + std::to_string(foreign);
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
        const struct Unlink {
            std::string name;
            ~Unlink() { shm_unlink(name.c_str()); }
        } unlink_it{name};
        EXPECT_EQ(write(fd, demo.raw.data(), demo.raw.size()), ssize_t(demo.raw.size()));
        EXPECT_EQ(fchown(fd, 65534, 65534) | close(fd), 0);
        const DecodeResult* r = decode(foreign, 0, n, n, true, true, nullptr);
        ASSERT_NE(r, nullptr) << s.programOutput();
        EXPECT_EQ(r->stop_reason, DECODE_STOP_ERROR);
        EXPECT_EQ(r->num_packets, 0u);
        ASSERT_NE(r->error_description, nullptr);
        EXPECT_NE(std::string(r->error_description).find("/dev/shm" + name + " is owned by user "),
                  std::string::npos)
            << r->error_description;
    }
    // The program is still there and decodes.
    const DecodeResult* r = decode(key, 0, n, n, true, true, nullptr);
    ASSERT_NE(r, nullptr) << s.programOutput();
    EXPECT_GT(r->num_packets, 0u);
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
}

TEST_F(RouterMode, TraceOffAndATraceServerOfVersionSevenAnswerDecodesAtOnce) {
    startAndConnect();
    QTPValue reply;
    ASSERT_TRUE(s.trace->initialize(demo.init_data, demo.elf.c_str(), &reply));
    for (u32 version : {7u, 6u}) {
        SCOPED_TRACE(version);
        TraceConfigItems items;
        items.assign(demo.items);
        items.addBool("Enable Trace (Core 0)", false);  // the core's own switch
        items.setNum("corbel version", version);
        ASSERT_TRUE(s.trace->configure(items, false, 0, &reply));
        ASSERT_EQ(tp_field(reply, "plugin_info").numberOf("disabled"), 1u);
        // No segment behind the key: only the immediate answer touches none.
        const DecodeResult* r = decode(0x7FFFFFF2u, 0, 16, 16, true, true, nullptr);
        ASSERT_NE(r, nullptr) << s.programOutput();
        if (version >= 7) {
            EXPECT_EQ(r->shm_key, 1u);
            EXPECT_EQ(r->num_packets, 0u);
            EXPECT_EQ(r->stop_reason, 1u);  // the request's last_chunk
        } else {
            EXPECT_EQ(r->stop_reason, DECODE_STOP_ERROR);  // decoded the normal way: no segment
        }
    }
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
}

TEST_F(RouterMode, ThreeDecodesInOneWriteAnswerInOrder) {
    startAndConnect();
    startTrace();
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    for (u32 c : {n, n / 2, n / 4}) ASSERT_TRUE(s.trace->decode(key, 0, c, n, true, true, nullptr, false));
    ASSERT_TRUE(s.pumpUntil([&] { return s.trace->responses.size() == 3; }, TraceSession::kWaitMs)) << s.programOutput();
    EXPECT_GT(s.trace->responses[0].num_packets, s.trace->responses[1].num_packets);
    EXPECT_GE(s.trace->responses[1].num_packets, s.trace->responses[2].num_packets);
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
}

// The trace server's connection dropped, the router's socket closed, or a
// garbage frame from the router, each arriving together with a Decode: a
// trace server that goes is the end of the service (exit 0); a router that
// goes is a failure, said on standard error with its reason (exit 1). The
// Decode, which nobody can be answered any more, is not decoded and is
// reported on standard error as not answered.
TEST_F(RouterMode, TraceServerOrRouterGoneMidDecode) {
    enum End { Dropped, Closed, Garbage };
    struct Case {
        const char* name;
        End end;
        int status;
        const char* says;  // on standard error (null: no loss reported)
        bool unanswered;   // the Decode is reported as not answered
    } cases[] = {
        {"trace server dropped", Dropped, 0, nullptr, true},
        // The end of the socket comes behind the Decode: the decode would
        // answer nobody.
        {"router closed", Closed, 1, "error: The connection to the ServiceRouter was lost: [handleRead]", true},
        {"garbage frame", Garbage, 1,
         "error: The connection to the ServiceRouter was lost: [handleRead]: remote host sent invalid packet.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        QTPValue reply;
        ASSERT_TRUE(t.trace->initialize(demo.init_data, demo.elf.c_str(), &reply));
        ASSERT_TRUE(t.trace->configure(demo.items, false, 0, &reply));
        ASSERT_TRUE(t.trace->appInfoUpdated(demo.app_info, &reply));
        const u32 key = t.trace->makeSegment(demo.raw);
        const u32 n = u32(demo.raw.size());
        // The program is held while the Decode and the end are written, so
        // that it reads both at once. Each leaves at once; what the program
        // wrote before it was held is read before the router's socket goes,
        // so that the close ends the connection (with unread input it would
        // reset it).
        ASSERT_TRUE(t.hold()) << t.programOutput();
        ASSERT_TRUE(t.trace->decode(key, 0, n, n, true, true, nullptr, true));
        if (c.end == Dropped) {
            ASSERT_TRUE(t.dropTraceServer());
        } else {
            t.router.drain();
            if (c.end == Closed) {
                t.router.closeConnection();
            } else {
                const u32 words[11] = {30, 4, 1, 2, 9, 0, 15, 6, 0x22, 0, 1};  // header size 30
                ASSERT_TRUE(t.router.sendRaw(words, sizeof words));
            }
        }
        ASSERT_TRUE(t.resume());
        const int status = t.waitExit();
        const std::string out = t.programOutput();
        EXPECT_EQ(status, c.status) << out;
        if (c.says) {
            EXPECT_NE(out.find(c.says), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("ServiceRouter was lost"), std::string::npos) << out;
        }
        if (c.unanswered) {
            EXPECT_NE(out.find("The Decode request for segment " + std::to_string(key) + " (" + std::to_string(n) +
                               " units from offset 0) was not answered"),
                      std::string::npos)
                << out;
        }
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_TRUE(leftovers(t).empty());
    }
}

// A trace server decodes the first half of its trace; its Decode for the
// rest comes in the same read as the end of the router's connection. Nobody
// can be answered any more: the request is named on standard error as not
// answered (the run ends with exit code 1 for the lost router), whether the
// program met the end before the decode ran or as the socket hung up on its
// answer, and the transcript holds what the trace server was answered: its
// output.bin the first half, and its replay says that the rest did not
// reach the trace server (exit 1). With the router left open, or only done
// writing (shutdown SHUT_WR: it still reads), the same flow is answered,
// recorded and replayed whole, as stand-alone decodes it. Router mode once
// decoded the rest into the transcript (11,040 bytes, replayed with exit 0)
// where the trace server was answered 4,896, and named nothing; later it
// took the half-close for the end and left the rest unanswered.
TEST_F(RouterMode, ADecodeThatComesWithTheEndOfTheRouterIsNotDecodedAndIsNamed) {
    const std::vector<u8> whole = demo_standalone_replay(kProgram);
    ASSERT_FALSE(whole.empty());
    const u32 n = u32(demo.raw.size());
    enum End { Stays, HalfCloses, Closes };
    for (End end : {Stays, HalfCloses, Closes}) {
        SCOPED_TRACE(end == Closes       ? "the router's end comes with the Decode"
                     : end == HalfCloses ? "the router's writing end comes with the Decode"
                                         : "the router stays");
        const bool lost = end == Closes;
        const std::string dir = host_test::makeTempDir("routerlost");
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {"-transcript_dir", dir})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        startTrace(t.trace);
        const u32 key = t.trace->makeSegment(demo.raw);
        const DecodeResult* first = decodeOn(t, t.trace, key, 0, n / 2, n, true, false, nullptr);
        ASSERT_NE(first, nullptr) << t.programOutput();
        std::vector<u8> served = TraceServerSim::readOutput(*first);
        const std::string cookie = first->end_cookie_str ? first->end_cookie_str : "";
        ASSERT_FALSE(served.empty());
        ASSERT_TRUE(t.trace->shmDone(first->shm_key, true));
        // Held, the program reads the Decode and the end at once.
        ASSERT_TRUE(t.hold()) << t.programOutput();
        ASSERT_TRUE(t.trace->decode(key, n / 2, n - n / 2, n, false, true, cookie.c_str(), true));
        if (end == Closes) {
            t.router.drain();
            t.router.closeConnection();
        } else if (end == HalfCloses) {
            t.router.drain();
            ASSERT_EQ(shutdown(t.router.transport()->waitSocket(), SHUT_WR), 0) << strerror(errno);
        }
        ASSERT_TRUE(t.resume());
        if (!lost) {
            ASSERT_TRUE(t.pumpUntil([&] { return t.trace->responses.size() == 2; }, TraceSession::kWaitMs))
                << t.programOutput();
            if (end == Stays) {
                const std::vector<u8> rest = TraceServerSim::readOutput(t.trace->responses.back());
                served.insert(served.end(), rest.begin(), rest.end());
                ASSERT_TRUE(t.dropTraceServer());
            } else {
                // The program ends its session with the router, its output
                // segments with it, once the answer is out: what the answer
                // names is counted here, and its packets are those of the
                // transcript (below).
                EXPECT_EQ(served.size() + t.trace->responses.back().num_packets * sizeof(TS_Packet), whole.size());
                served = whole;
            }
        }
        // A router that finished writing has ended the program's session
        // with it all the same once the answer is out.
        EXPECT_EQ(t.waitExit(), end == Stays ? 0 : 1) << t.programOutput();
        const std::string out = t.programOutput();
        const std::string named = "The Decode request for segment " + std::to_string(key) + " (" +
                                  std::to_string(n - n / 2) + " units from offset " + std::to_string(n / 2) +
                                  ") was not answered";
        EXPECT_EQ(out.find(named) != std::string::npos, lost) << out;
        EXPECT_EQ(t.trace->responses.size(), lost ? 1u : 2u);
        if (!lost) {
            EXPECT_EQ(served, whole);
        }
        EXPECT_EQ(read_file_bytes(dir + "/output.bin"), served);
        EXPECT_FALSE(transcript_marked_incomplete(dir.c_str()));
        const int status = std::system((kProgram + " -replay " + dir + " >/dev/null 2>" + dir + "/replay.err").c_str());
        const std::vector<u8> said = read_file_bytes(dir + "/replay.err");
        const std::string replay_errors(said.begin(), said.end());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, lost ? 1 : 0) << replay_errors;
        if (lost) {
            // Whether the program met the end before the decode ran or as
            // its answer was sent, the replay says that nobody was answered.
            EXPECT_TRUE(replay_errors.find("the session did not decode it") != std::string::npos ||
                        replay_errors.find("its trace server did not get the answer") != std::string::npos)
                << replay_errors;
        } else {
            EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), served);
        }
    }
}

// The router drops the whiteboard's connection mid-session: the program
// says the whiteboard is gone and goes on serving its trace server (the
// next Decode is answered) until that one goes.
TEST_F(RouterMode, WhiteboardDroppedMidSessionTheTraceServerIsStillServed) {
    startAndConnect();
    startTrace();
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    const DecodeResult* r = decode(key, 0, n, n, true, true, nullptr);
    ASSERT_NE(r, nullptr) << s.programOutput();
    ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
    QTPValue v = QTPValue::record();
    v["serviceRN"] = QTPValue::num(u32(TraceSession::kWhiteBoardLocalRN));
    v["remoteRN"] = QTPValue::num(u32(TraceSession::kWhiteBoardRN));
    ASSERT_TRUE(s.router.send("ConnectionDroppedEvent", v));
    // Said where the user sees it: the trace server's command pane.
    const std::string gone = "The connection to the WhiteBoard service was lost";
    auto told = [&] {
        for (const std::string& line : s.trace->commandPane)
            if (line.find(gone) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(s.pumpUntil(told, TraceSession::kWaitMs)) << s.programOutput();
    r = decode(key, 0, n, n, true, true, nullptr);
    ASSERT_NE(r, nullptr) << s.programOutput();
    EXPECT_GT(r->num_packets, 0u);
    ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    // The connection the router dropped is not dropped a second time.
    for (const PeerMessage& m : s.router.received()) {
        if (m.name == "DropServiceConnection") {
            EXPECT_NE(m.fields.numberOf("localRN"), u64(TraceSession::kWhiteBoardLocalRN));
        }
    }
}

TEST_F(RouterMode, WhiteboardChangeToAnXSwitchItemReachesTheProgramsSwitchTable) {
    startAndConnect();
    startTrace();
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    // The switch that empties every decode's output, set on the whiteboard
    // and cleared again: the decodes follow it.
    for (u8 zero : {1, 0}) {
        ASSERT_TRUE(s.whiteboard->setBool("XSwitch", "TracePluginZeroOutput", zero));
        const DecodeResult* r = decode(key, 0, n, n, true, true, nullptr);
        ASSERT_NE(r, nullptr) << s.programOutput();
        if (zero)
            EXPECT_EQ(r->num_packets, 0u);
        else
            EXPECT_GT(r->num_packets, 0u);
        ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
    }
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
}

TEST_F(RouterMode, TranscriptRecordedInRouterModeReplaysByteForByte) {
    const std::string dir = host_test::makeTempDir("routermode");
    startAndConnect({"-transcript_dir", dir});
    // A switch the whiteboard changed before the decodes is part of the
    // session: the replay decodes under it too.
    ASSERT_TRUE(s.whiteboard->setBool("XSwitch", "TraceTSSmoothing", 0));
    startTrace();
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    std::vector<u8> served;
    const DecodeResult* r = decode(key, 0, n / 2, n, true, false, nullptr);
    ASSERT_NE(r, nullptr) << s.programOutput();
    std::vector<u8> out = TraceServerSim::readOutput(*r);
    served.insert(served.end(), out.begin(), out.end());
    const std::string cookie = r->end_cookie_str ? r->end_cookie_str : "";
    ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
    r = decode(key, n / 2, n - n / 2, n, false, true, cookie.c_str());
    ASSERT_NE(r, nullptr) << s.programOutput();
    out = TraceServerSim::readOutput(*r);
    served.insert(served.end(), out.begin(), out.end());
    ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
    ASSERT_TRUE(s.dropTraceServer());
    ASSERT_EQ(s.waitExit(), 0) << s.programOutput();

    EXPECT_EQ(read_file_bytes(dir + "/output.bin"), served);
    {
        TracePluginInitRecords recorded;
        ASSERT_TRUE(recorded.init.load((dir + "/init.json").c_str()));
        const TracePluginInit& rec = recorded.init;
        int found = -1;
        for (u32 i = 0; i < rec.num_xswitches; i++)
            if (!strcmp(rec.xswitch_names[i], "TraceTSSmoothing")) found = int(rec.xswitch_values[i]);
        EXPECT_EQ(found, 0);  // recorded as the whiteboard left it
    }
    const std::string replay_errors = host_test::makeTempDir("routermode") + "/replay.err";
    ASSERT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>" + replay_errors).c_str()), 0);
    EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), served);
    EXPECT_FALSE(served.empty());
    // Everything the recording wrote (the initialisation file, the messages)
    // is known to the reader of the transcript: nothing is named as unknown.
    const std::vector<u8> errors = read_file_bytes(replay_errors);
    EXPECT_EQ(std::string(errors.begin(), errors.end()), "");
}

// A transcript directory still to be made at the end of a chain of links
// through another user's link in a shared directory (root's link -> their
// link -> a directory of root's they chose) is not recorded into: nothing
// is made where the chain leads, and the session decodes as without it.
TEST_F(RouterMode, ATranscriptIsNotRecordedThroughAnotherUsersLink) {
    if (geteuid() != 0) GTEST_SKIP() << "names of another user need root";
    const std::string top = host_test::makeTempDir("routermode"), shared = top + "/shared", target = top + "/target";
    ASSERT_EQ(chmod(top.c_str(), 0755) | mkdir(shared.c_str(), 0755) | chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), (shared + "/theirs").c_str()), 0);
    ASSERT_EQ(lchown((shared + "/theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink((shared + "/theirs").c_str(), (top + "/chain").c_str()), 0);
    startAndConnect({"-transcript_dir", top + "/chain/new"});
    startTrace();
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    const DecodeResult* r = decode(key, 0, n, n, true, true, nullptr);
    ASSERT_NE(r, nullptr) << s.programOutput();
    EXPECT_GT(r->num_packets, 0u);
    ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
    ASSERT_TRUE(s.dropTraceServer());
    s.waitExit();
    EXPECT_EQ(host_test::dirEntries(target), std::vector<std::string>{});
}

// A transcript directory that nobody's group may write (setgid, not
// sticky) where nobody put a FIFO of theirs, which they read, as data.bin:
// the session is served, nothing of it goes into the FIFO, the transcript
// stays marked "incomplete" and the program ends with exit code 1. With
// nothing planted (the control) the transcript is whole and the exit code 0.
TEST_F(RouterMode, ATranscriptFileAnotherUserTookInItsDirectoryGetsNothing) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "another user needs root and setpriv";
    for (bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "nobody's FIFO as data.bin" : "nothing planted");
        const std::string top = host_test::makeTempDir("routermode"), dir = top + "/xs", fifo = dir + "/data.bin";
        ASSERT_EQ(chmod(top.c_str(), 0755) | mkdir(dir.c_str(), 0755) | chown(dir.c_str(), 0, 65534) |
                      chmod(dir.c_str(), 02775),
                  0);
        int reader = -1;
        if (planted) {
            ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups mkfifo -m 666 '" + fifo + "'")
                                      .c_str()),
                      0);
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // as nobody would
            ASSERT_GE(reader, 0);
        }
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {"-transcript_dir", dir})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        startTrace(t.trace);
        const u32 n = u32(demo.raw.size());
        const DecodeResult* r = decodeOn(t, t.trace, t.trace->makeSegment(demo.raw), 0, n, n, true, true, nullptr);
        ASSERT_NE(r, nullptr) << t.programOutput();
        const std::vector<u8> served = TraceServerSim::readOutput(*r);
        ASSERT_TRUE(t.trace->shmDone(r->shm_key, true));
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), planted ? 1 : 0) << t.programOutput();
        EXPECT_FALSE(served.empty());
        EXPECT_EQ(transcript_marked_incomplete(dir.c_str()), planted);
        if (!planted) continue;
        EXPECT_NE(t.programOutput().find("The transcript in " + dir +
                                         " could not be recorded whole (data.bin: the name is taken by a link or a "
                                         "file not of this user's, which is left alone); it stays marked "
                                         "\"incomplete\""),
                  std::string::npos)
            << t.programOutput();
        char buf[64];
        EXPECT_EQ(read(reader, buf, sizeof buf), 0) << "nobody read the raw trace";
        close(reader);
    }
}

// ---- a router transcript replays as its session decoded, whatever the
// trace server sent and when ----

// Messages a trace server sends at one place of a session.
using SessionMessages = std::function<void(TraceServerSim&, const DemoFixture&)>;

// One router session recorded with -transcript_dir, and its replay.
struct RecordedRun {
    std::vector<u8> live;      // the packets the trace server was served
    std::vector<u8> replayed;  // the replay's output
    int replay_status = -1;
    std::string replay_errors;
    std::string messages;  // the transcript's messages.json
};

// A step of a session's set-up behind its Initialize.
enum class SetUpStep { Symbols, Configure, AppInfo, Header, Task, Started };
using SetUp = std::vector<SetUpStep>;
// The order in which a trace server usually sets its decoder up.
const SetUp kUsualSetUp = {SetUpStep::Symbols, SetUpStep::Configure, SetUpStep::AppInfo, SetUpStep::Started};

// A session on a fixture: Initialize and the set-up, `before`, a decode of
// the first half of the trace, ShmDone, `between`, a decode of the rest,
// ShmDone (with one_decode: `before` and one decode of the whole trace).
// With while_waiting, `between` comes right behind the second Decode, both
// read at once, so that the decoder takes it while that decode waits to run.
struct RecordedSession {
    const char* what;
    const char* fixture;
    SessionMessages before, between;
    bool while_waiting;
    std::vector<const char*> recorded;  // messages messages.json must hold
    bool one_decode = false;
    SetUp setup = kUsualSetUp;
};

void finishRun(TraceSession& s, const std::string& dir, RecordedRun* run);

// A task of the fixture's first address space.
TraceTaskInfo fixtureTask(const DemoFixture& f, u64 tid) {
    TraceTaskInfo task;
    const u64 aid = f.app_info.num_address_spaces > 0 ? f.app_info.as_info[0]._aid_tcs_id.number : 0;
    task.set(aid, tid, 0, "worker", false);
    return task;
}

// Runs the session with a transcript, then replays the transcript.
void recordAndReplay(const RecordedSession& c, RecordedRun* run) {
    const SessionMessages& before = c.before;
    const SessionMessages& between = c.between;
    const bool while_waiting = c.while_waiting;
    DemoFixture f(c.fixture);
    ASSERT_TRUE(f.load()) << c.fixture;
    const std::string dir = host_test::makeTempDir("routertranscript");
    TraceSession s;
    ASSERT_TRUE(s.start(kProgram, {"-transcript_dir", dir})) << s.programOutput();
    ASSERT_TRUE(s.connectTraceServer()) << s.programOutput();
    TraceServerSim& t = *s.trace;
    QTPValue reply;
    ASSERT_TRUE(t.initialize(f.init_data, f.elf.c_str(), &reply));
    const size_t symbols = tp_items(reply, "symbols_to_lookup").size();
    for (SetUpStep step : c.setup) {
        switch (step) {
        case SetUpStep::Symbols:
            ASSERT_TRUE(t.symbolLookupResult(std::vector<u64>(symbols, 0), std::vector<u64>(symbols, 0)));
            break;
        case SetUpStep::Configure:
            ASSERT_TRUE(t.configure(f.items, false, 0, &reply));
            ASSERT_EQ(reply.numberOf("result"), 1u);
            break;
        case SetUpStep::AppInfo:
            ASSERT_TRUE(t.appInfoUpdated(f.app_info, &reply));
            ASSERT_EQ(reply.numberOf("have_plugin_info"), 1u);
            break;
        case SetUpStep::Header:
            ASSERT_TRUE(t.loadRawHeader({}, false, &reply));
            ASSERT_EQ(reply.numberOf("result"), 1u);
            break;
        case SetUpStep::Task:
            ASSERT_TRUE(t.addTaskInfo(fixtureTask(f, 0x42), true));
            break;
        case SetUpStep::Started:
            ASSERT_TRUE(t.traceStarted(true));
            break;
        }
    }
    if (before) before(t, f);

    const u32 key = t.makeSegment(f.raw);
    const u32 n = u32(f.raw.size());
    auto served = [&](size_t count) {
        return s.pumpUntil([&] { return t.responses.size() >= count; }, TraceSession::kWaitMs);
    };
    ASSERT_TRUE(t.decode(key, 0, c.one_decode ? n : n / 2, n, true, c.one_decode, nullptr, true));
    ASSERT_TRUE(served(1)) << s.programOutput();
    std::vector<u8> out = TraceServerSim::readOutput(t.responses[0]);
    run->live.insert(run->live.end(), out.begin(), out.end());
    ASSERT_TRUE(t.shmDone(t.responses[0].shm_key, true));
    if (c.one_decode) return finishRun(s, dir, run);
    const std::string cookie = t.responses[0].end_cookie_str ? t.responses[0].end_cookie_str : "";
    if (while_waiting) {
        ASSERT_TRUE(s.hold()) << s.programOutput();
        ASSERT_TRUE(t.decode(key, n / 2, n - n / 2, n, false, true, cookie.c_str(), true));
        if (between) between(t, f);
        ASSERT_TRUE(s.resume());
    } else {
        if (between) between(t, f);
        ASSERT_TRUE(t.decode(key, n / 2, n - n / 2, n, false, true, cookie.c_str(), true));
    }
    ASSERT_TRUE(served(2)) << s.programOutput();
    out = TraceServerSim::readOutput(t.responses[1]);
    run->live.insert(run->live.end(), out.begin(), out.end());
    ASSERT_TRUE(t.shmDone(t.responses[1].shm_key, true));
    finishRun(s, dir, run);
}

// Replays the transcript in dir into run (its messages.json too).
void replayTranscript(const std::string& dir, RecordedRun* run) {
    const std::vector<u8> messages = read_file_bytes(dir + "/messages.json");
    run->messages.assign(messages.begin(), messages.end());
    const std::string errors = dir + "/replay.err";
    const int status = std::system((kProgram + " -replay " + dir + " >/dev/null 2>" + errors).c_str());
    run->replay_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run->replayed = read_file_bytes(dir + "/replay_output.bin");
    const std::vector<u8> said = read_file_bytes(errors);
    run->replay_errors.assign(said.begin(), said.end());
}

// The replay gave what the trace server was served, byte for byte, said
// nothing and ended with exit code 0; its messages.json holds the named
// messages and no note of anything it could not hold.
void expectReplayedAsServed(const RecordedRun& run, const std::vector<u8>& served,
                            const std::vector<const char*>& recorded = {}) {
    EXPECT_EQ(run.replayed, served) << served.size() << " bytes served, " << run.replayed.size() << " replayed";
    for (const char* name : recorded)
        EXPECT_NE(run.messages.find(std::string("\"msg\" : \"") + name + "\""), std::string::npos) << run.messages;
    EXPECT_EQ(run.messages.find(kUnrecordedMessage), std::string::npos) << run.messages;
    EXPECT_EQ(run.replay_status, 0) << run.replay_errors;
    EXPECT_EQ(run.replay_errors, "");
}

// The trace server goes, the program ends, and the transcript is replayed.
void finishRun(TraceSession& s, const std::string& dir, RecordedRun* run) {
    ASSERT_TRUE(s.dropTraceServer());
    ASSERT_EQ(s.waitExit(), 0) << s.programOutput();
    EXPECT_EQ(s.programOutput().find("Sanitizer"), std::string::npos) << s.programOutput();
    EXPECT_EQ(read_file_bytes(dir + "/output.bin"), run->live);
    replayTranscript(dir, run);
}

// Every message of the set that changes what the decoder does, before the
// first Decode, between two Decodes, and while a Decode waits to run: the
// transcript holds each at its place, and its replay gives the trace server's
// packets byte for byte, saying nothing.
TEST(RouterTranscript, EveryMessageThatChangesTheDecodeIsReplayedWhereverItCame) {
    const SessionMessages validate = [](TraceServerSim& t, const DemoFixture&) {
        ASSERT_TRUE(t.validateReconstructorSetup(7, {}, {}, true));
    };
    const SessionMessages validate_range = [](TraceServerSim& t, const DemoFixture&) {
        ASSERT_TRUE(t.validateReconstructorSetup(7, {0x10000}, {0x10100}, true));
    };
    const SessionMessages task = [](TraceServerSim& t, const DemoFixture& f) {
        ASSERT_TRUE(t.addTaskInfo(fixtureTask(f, 0x42), true));
    };
    const SessionMessages header = [](TraceServerSim& t, const DemoFixture&) {
        QTPValue reply;
        ASSERT_TRUE(t.loadRawHeader({}, false, &reply));
        EXPECT_EQ(reply.numberOf("result"), 1u);
    };
    // The decoder refuses it (result 0): it is neither taken nor recorded.
    const SessionMessages timestamps = [](TraceServerSim& t, const DemoFixture&) {
        QTPValue reply;
        ASSERT_TRUE(t.loadRawHeader({0xA5}, true, &reply));
        EXPECT_EQ(reply.numberOf("result"), 0u);
    };
    const SessionMessages ranges = [](TraceServerSim& t, const DemoFixture& f) {
        TraceMemRange r;
        r.addr = 0x7F000000;
        r.size = 0x1000;
        r.file_offset = 0x40;
        r.host_exec_name = gen_strdup(f.elf.c_str());
        const u64 aid = f.app_info.num_address_spaces > 0 ? f.app_info.as_info[0]._aid_tcs_id.number : 0;
        ASSERT_TRUE(t.addMemoryRanges(aid, {r}, true));
    };
    const SessionMessages reconfigure = [](TraceServerSim& t, const DemoFixture& f) {
        QTPValue reply;
        ASSERT_TRUE(t.configure(f.items, true, 64, &reply));
    };
    const SessionMessages all = [&](TraceServerSim& t, const DemoFixture& f) {
        for (const SessionMessages* m : {&ranges, &task, &header, &validate_range}) (*m)(t, f);
    };
    const std::vector<RecordedSession> cases = {
        {"Validate before the only Decode", "a64-recon", validate, nullptr, false, {"ValidateReconstructorSetup"}, true},
        {"Validate with a device range before the only Decode", "a64-recon", validate_range, nullptr, false,
         {"ValidateReconstructorSetup"}, true},
        {"Validate on an overflowing trace before the only Decode", "a64-overflow", validate, nullptr, false,
         {"ValidateReconstructorSetup"}, true},
        {"Validate before the first Decode", "a64-recon", validate, nullptr, false, {"ValidateReconstructorSetup"}},
        {"Validate with a device range", "a64-recon", validate_range, nullptr, false, {"ValidateReconstructorSetup"}},
        {"Validate on an overflowing trace", "a64-overflow", validate, nullptr, false, {"ValidateReconstructorSetup"}},
        {"Validate between the Decodes", "a64-recon", nullptr, validate, false, {"ValidateReconstructorSetup"}},
        {"Validate while the second Decode waits", "a64-recon", nullptr, validate, true,
         {"ValidateReconstructorSetup"}},
        {"AddTaskInfo, LoadRawHeader before and between", "a64-recon", all, [&](TraceServerSim& t, const DemoFixture& f) {
             task(t, f);
             header(t, f);
         }, false, {"AddTaskInfo", "LoadRawHeader", "AddMemoryRanges"}},
        {"a header with timestamps, refused, between the Decodes", "demo", nullptr, timestamps, false, {}},
        {"Configure and AddMemoryRanges between the Decodes", "demo", ranges,
         [&](TraceServerSim& t, const DemoFixture& f) {
             reconfigure(t, f);
             ranges(t, f);
         },
         false, {"Configure", "AddMemoryRanges"}},
        {"AddTaskInfo and AddMemoryRanges while a Decode waits", "demo", nullptr,
         [&](TraceServerSim& t, const DemoFixture& f) {
             task(t, f);
             ranges(t, f);
             validate(t, f);
         },
         true, {"AddTaskInfo", "AddMemoryRanges", "ValidateReconstructorSetup"}},
    };
    for (const RecordedSession& c : cases) {
        SCOPED_TRACE(c.what);
        RecordedRun run;
        recordAndReplay(c, &run);
        ASSERT_FALSE(run.live.empty());
        expectReplayedAsServed(run, run.live, c.recorded);
    }
}

// Whatever order a trace server sets its decoder up in (a header, a task or
// the application information before the configuration, symbols answered
// after it, a decoder never configured or never given its application
// information), the transcript holds it as the decoder took it: its replay
// gives the trace server's packets byte for byte and says nothing.
TEST(RouterTranscript, ASetUpInAnyOrderReplaysAsTheDecoderTookIt) {
    using S = SetUpStep;
    const std::vector<RecordedSession> cases = {
        {"LoadRawHeader before Configure", "demo", nullptr, nullptr, false, {"LoadRawHeader", "Configure"}, false,
         {S::Symbols, S::Header, S::Configure, S::AppInfo, S::Started}},
        {"AddTaskInfo before Configure", "demo", nullptr, nullptr, false, {"AddTaskInfo", "Configure"}, false,
         {S::Symbols, S::Task, S::Configure, S::AppInfo, S::Started}},
        {"AppInfoUpdated before Configure", "demo", nullptr, nullptr, false, {"AppInfoUpdated", "Configure"}, false,
         {S::Symbols, S::AppInfo, S::Configure, S::Started}},
        {"Configure, SymbolLookupResult, AppInfoUpdated", "demo", nullptr, nullptr, false,
         {"SymbolLookupResult", "AppInfoUpdated"}, false, {S::Configure, S::Symbols, S::AppInfo, S::Started}},
        {"AppInfoUpdated before the symbols", "a64-recon", nullptr, nullptr, false, {"SymbolLookupResult"}, false,
         {S::AppInfo, S::Symbols, S::Configure, S::Started}},
        {"never configured", "demo", nullptr, nullptr, false, {}, false, {S::Symbols, S::AppInfo, S::Started}},
        {"never given its application information", "demo", nullptr, nullptr, false, {}, false,
         {S::Symbols, S::Configure, S::Started}},
        {"only initialised", "demo", nullptr, nullptr, false, {}, true, {}},
    };
    for (const RecordedSession& c : cases) {
        SCOPED_TRACE(c.what);
        RecordedRun run;
        recordAndReplay(c, &run);
        expectReplayedAsServed(run, run.live, c.recorded);
    }
}

// What a transcript cannot hold (a new decoder) is noted at its place: the
// replay names it as an error and fails, rather than pass for the session's
// decode. The answers to the new decoder's symbols are recorded all the same.
TEST(RouterTranscript, WhatATranscriptCannotHoldIsSaidByItsReplay) {
    const SessionMessages again = [](TraceServerSim& t, const DemoFixture& f) {
        QTPValue reply;
        ASSERT_TRUE(t.initialize(f.init_data, f.elf.c_str(), &reply));
        const size_t n = tp_items(reply, "symbols_to_lookup").size();
        ASSERT_TRUE(t.symbolLookupResult(std::vector<u64>(n, 0), std::vector<u64>(n, 0)));
        ASSERT_TRUE(t.configure(f.items, false, 0, &reply));
        ASSERT_TRUE(t.appInfoUpdated(f.app_info, &reply));
    };
    struct Case {
        RecordedSession session;
        std::vector<const char*> said;  // the messages the replay names
    };
    const std::vector<Case> cases = {
        {{"a second Initialize between the Decodes", "demo", nullptr, again, false, {"SymbolLookupResult"}},
         {"Initialize"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session.what);
        RecordedRun run;
        recordAndReplay(c.session, &run);
        for (const char* name : c.session.recorded)
            EXPECT_NE(run.messages.find(std::string("\"msg\" : \"") + name + "\""), std::string::npos) << run.messages;
        EXPECT_NE(run.replay_status, 0) << run.replay_errors;
        for (const char* name : c.said)
            EXPECT_NE(run.replay_errors.find(std::string("the recorded session's ") + name +
                                             " message could not be recorded as the session took it"),
                      std::string::npos)
                << run.replay_errors;
    }
}

}  // namespace

namespace {

// A quiet session's peak memory: the baseline of the hostile-peer bounds.
long quietPeakKb(const std::string& program) {
    static long peak = -1;
    if (peak >= 0) return peak;
    SmallQuarantine quarantine;
    TraceSession q;
    if (!q.start(program, {}) || !q.connectTraceServer() || !q.dropTraceServer() || q.waitExit() != 0) return -1;
    peak = q.peakMemoryKb();
    return peak;
}

// Asks the program for a value until one answer comes (within kWaitMs),
// which tells that it has worked through what came before and takes
// messages again. False when no answer came or the request could not be
// sent.
bool askUntilAnswered(TraceSession& s) {
    QTPValue ask = QTPValue::record();
    ask["requesting_plugin_id"] = QTPValue::num(TraceSession::kTraceServerPluginId);
    ask["my_plugin_id"] = QTPValue::num(s.router.pluginId);
    ask["name"] = QTPValue::str("cwd");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TraceSession::kWaitMs);
    while (s.router.connected() && std::chrono::steady_clock::now() < until) {
        if (!s.router.send("ForwardedRequestValueOfNameOnPlugin", ask)) return false;
        if (s.router.waitFor("ValueOfNameOnPluginResponseEvent", 1000)) return true;
    }
    return false;
}

// A router that writes without reading: requests each answered with a
// message of some 60 KB, which the router never takes. The program queues the
// answers until the queue passes its bound, then reads no more from the
// router (the flood stalls), and drops it once nothing has been read for the
// write limit (2 s here), with the reason and exit code 1; its memory never
// follows the flood.
TEST_F(RouterMode, RouterThatWritesWithoutReadingIsDroppedAtTheWriteLimit) {
    const long quiet = quietPeakKb(kProgram);
    ASSERT_GT(quiet, 0);
    s.env = {std::string(QTPTransport::kWriteLimitVariable) + "=2000"};
    {
        SmallQuarantine quarantine;
        startAndConnect();
    }
    QTPValue v = QTPValue::record();
    v["requesting_plugin_id"] = QTPValue::num(TraceSession::kTraceServerPluginId);
    v["my_plugin_id"] = QTPValue::num(s.router.pluginId);
    v["name"] = QTPValue::str(std::string(60000, 'n').c_str());
    const std::vector<char> frame = s.router.frame("ForwardedRequestValueOfNameOnPlugin", v, 0x7000);
    ASSERT_FALSE(frame.empty());
    const size_t total = size_t(512) << 20;
    const auto began = std::chrono::steady_clock::now();
    const size_t written = flood(s, frame, total, TraceSession::kWaitMs);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const int status = s.waitExit();
    const std::string out = s.programOutput();
    const long peak = s.peakMemoryKb();
    printf("flood: %zu MiB written in %.1f s, peak %ld KiB (quiet %ld KiB)\n", written >> 20, seconds, peak, quiet);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("error: The connection to the ServiceRouter was lost: [handleWrite]: the peer has read nothing "
                       "of what waits to be sent to it for 2000 ms, the write limit.\n"),
              std::string::npos)
        << out;
    // Stalled far from the end of the flood, and dropped long before the
    // flood's own time limit.
    EXPECT_LT(written, size_t(64) << 20);
    EXPECT_LT(seconds, TraceSession::kWaitMs / 4000.0);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, quiet + kHostileBoundKb);
}

// A peer that stops reading the program's output while it goes on sending:
// every message the program receives is logged to the router (StartLogging),
// each line a message of its own of some 60 KB. Once what waits for the
// router passes the queue's bound, the program reads no more from it (the
// peer's writes stall), and its memory stays bounded; once the peer reads
// again, the line of every message that the program took comes, none
// refused, and it serves as before.
TEST_F(RouterMode, PeerThatStopsReadingIsHeldBackAndGetsEveryLineOnceItReads) {
    const long quiet = quietPeakKb(kProgram);
    ASSERT_GT(quiet, 0);
    {
        SmallQuarantine quarantine;
        startAndConnect();
    }
    QTPValue logging = QTPValue::record();
    logging["log_full_message"] = QTPValue::num(1);
    ASSERT_TRUE(s.router.send("StartLogging", logging));
    QTPValue v = QTPValue::record();
    v["hostname"] = QTPValue::str(std::string(60000, 'h').c_str());
    v["port"] = QTPValue::num(1);
    const std::vector<char> frame = s.router.frame("LocationEvent", v, 0x7000);
    ASSERT_FALSE(frame.empty());
    const size_t total = size_t(384) << 20;
    size_t begun = 0;
    const size_t written = flood(s, frame, total, 10000, -1, &begun);
    const long peakDuring = s.peakMemoryKb();
    printf("stops reading: %zu MiB written in 10 s, peak %ld KiB (quiet %ld KiB)\n", written >> 20, peakDuring,
           quiet);
    EXPECT_LT(written, size_t(64) << 20);  // held back: the program stopped reading
    EXPECT_GT(peakDuring, 0);
    EXPECT_LT(peakDuring, quiet + kHostileBoundKb);
    // The peer reads again, and finishes the message it had begun.
    const int fd = s.router.transport()->waitSocket();
    for (size_t at = begun; at != 0 && at < frame.size();) {
        s.router.pump(0);
        const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) at += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        else usleep(1000);
    }
    const size_t sent = (written + (begun ? frame.size() - begun : 0)) / frame.size();
    auto lines = [&] {
        size_t n = 0;
        for (const PeerMessage& m : s.router.received())
            if (m.name == "LogMessageEvent" && m.fields.textOf("message") &&
                strstr(m.fields.textOf("message"), "RECV: LocationEvent"))
                n++;
        return n;
    };
    ASSERT_TRUE(s.pumpUntil([&] { return lines() >= sent; }, TraceSession::kWaitMs))
        << lines() << " of " << sent << s.programOutput().substr(0, 2000);
    EXPECT_EQ(lines(), sent);
    // Once its queue has drained, it answers as before and ends cleanly.
    ASSERT_TRUE(askUntilAnswered(s)) << s.programOutput().substr(0, 2000);
    startTrace();
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    EXPECT_EQ(s.programOutput().find("are refused: "), std::string::npos) << s.programOutput().substr(0, 2000);
    EXPECT_EQ(s.programOutput().find("could not be sent"), std::string::npos) << s.programOutput().substr(0, 2000);
    EXPECT_LT(s.peakMemoryKb(), quiet + kHostileBoundKb);
}

// The program's answers to the connection requests for the remote RNs
// [first, end): how many it accepted and how many it refused.
struct Answers {
    size_t accepted = 0, refused = 0;
};
Answers answersFor(const RouterPeer& router, u32 first, u32 end) {
    Answers a;
    for (const PeerMessage& m : router.received()) {
        if (m.name != "ConnectionAcceptedEvent") continue;
        const u64 rn = m.fields.numberOf("remoteRN");
        if (rn < first || rn >= end) continue;
        (m.fields.numberOf("accept") == 1 ? a.accepted : a.refused)++;
    }
    return a;
}

// How often `text` occurs in `out`.
size_t occurrences(const std::string& out, const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
}

// How often the program said `text`: on standard error, or in the command
// pane of one of the trace servers, where its warnings go once one of them
// is served.
size_t said(const TraceSession& t, const std::string& text, std::initializer_list<const TraceServerSim*> clients) {
    size_t n = occurrences(t.programOutput(), text);
    for (const TraceServerSim* c : clients)
        for (const std::string& line : c->commandPane) n += occurrences(line, text);
    return n;
}

// The warnings of the connection bound and of one requester's share.
std::string boundWarning() {
    return "warning: The service \"TraceArchPlugin.ETM4\" has " +
           std::to_string(ServiceRouter_Proxy::kMaxServiceConnections) +
           " connections, its limit: further connection requests are refused.\n";
}
std::string shareWarning(u32 requester) {
    return "warning: The plug-in " + std::to_string(requester) + " has " +
           std::to_string(ServiceRouter_Proxy::kMaxConnectionsPerRequester) +
           " connections to the service \"TraceArchPlugin.ETM4\", its share of the " +
           std::to_string(ServiceRouter_Proxy::kMaxServiceConnections) +
           ": its further connection requests are refused.\n";
}

// The setting of the time limit of a negotiation (milliseconds).
std::string negotiationLimit(int ms) { return "TWK_SR_NEGOTIATION_LIMIT_MS=" + std::to_string(ms); }

// Another trace server than the session's own, for another requester.
struct OtherClient {
    static constexpr u32 kRequester = TraceSession::kTraceServerPluginId + 9;
    static constexpr i32 kRN = 0x400;
    TraceServerSim* sim = new TraceServerSim;
    ~OtherClient() { sim->release(); }
};

// Starts the program with the arguments and connects the session's trace
// server, then the other client.
void startWithOtherClient(TraceSession& t, OtherClient& other, const std::vector<std::string>& args) {
    ASSERT_TRUE(t.start(kProgram, args)) << t.programOutput();
    ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
    ASSERT_EQ(t.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 1) << t.programOutput();
}

// A router that keeps handing out connections to the program's service,
// reading the program's answers or never reading anything, for one plug-in
// and then for another: the program accepts connections up to its bound
// (the first plug-in up to its share) and refuses the rest (accept 0) with
// one warning each, its memory stays bounded, the trace server connected
// first is served all along, and once the router has gone the program ends
// promptly however many connections are open.
TEST_F(RouterMode, RouterFloodingConnectionRequestsMeetsTheConnectionBound) {
    const long quiet = quietPeakKb(kProgram);
    ASSERT_GT(quiet, 0);
    struct Case {
        const char* name;
        bool reads;
    } cases[] = {{"reads its answers", true}, {"never reads", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        // The connections the flood leaves idle stay open all through it:
        // the time limit of their negotiation is not under test here.
        t.env = {negotiationLimit(600000)};
        {
            SmallQuarantine quarantine;
            ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
            ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        }
        const size_t count = 20000;
        const u32 first = TraceSession::kTraceServerPluginId + 1, second = first + 1;
        const auto began = std::chrono::steady_clock::now();
        size_t sent = 0;
        for (u32 requester : {first, second})
            sent += t.router.floodConnectionRequests(requester, u32(t.serviceRN), u32(0x10000 + sent), count / 2,
                                                     c.reads, 60000, [&] { t.sampleMemory(); });
        const double floodS = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // A request asked until one answer comes tells that the program has
        // handled the whole flood (and, when the router never read, that
        // its queue for the router takes messages again).
        ASSERT_TRUE(askUntilAnswered(t)) << t.programOutput().substr(0, 2000);
        // The trace server connected before the flood is still served.
        QTPValue reply;
        ASSERT_TRUE(t.trace->initialize(demo.init_data, demo.elf.c_str(), &reply)) << t.programOutput().substr(0, 2000);
        EXPECT_EQ(reply.numberOf("result"), 1u);
        if (c.reads) {
            const Answers a = answersFor(t.router, 0x10000, u32(0x10000 + count));
            EXPECT_EQ(a.accepted + a.refused, sent);
            EXPECT_EQ(answersFor(t.router, 0x10000, u32(0x10000 + count / 2)).accepted,
                      size_t(ServiceRouter_Proxy::kMaxConnectionsPerRequester));
            EXPECT_EQ(a.accepted, size_t(ServiceRouter_Proxy::kMaxServiceConnections - 1));
        }
        const long peak = t.peakMemoryKb();
        // The router goes; the program follows it at once.
        t.router.closeConnection();
        const auto closed = std::chrono::steady_clock::now();
        const int status = t.waitExit(30000);
        const double endS = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
        const std::string out = t.programOutput();
        printf("%s: %zu requests in %.1f s, peak %ld KiB (quiet %ld KiB), ended %.1f s after the router, status %d\n",
               c.name, sent, floodS, peak, quiet, endS, status);
        EXPECT_EQ(sent, count);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, quiet + kHostileBoundKb);
        EXPECT_EQ(status, 1) << out.substr(0, 2000);
        EXPECT_LT(endS, 10.0);
        // Each said once: the first plug-in met its share, the second the
        // bound of all.
        EXPECT_EQ(occurrences(out, shareWarning(first)), 1u) << out.substr(0, 2000);
        EXPECT_EQ(occurrences(out, boundWarning()), 1u) << out.substr(0, 2000);
        EXPECT_EQ(out.find(shareWarning(second)), std::string::npos) << out.substr(0, 2000);
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out.substr(0, 2000);
        EXPECT_TRUE(leftovers(t).empty());
    }
}

// One plug-in asks for every connection the program could hold (beside the
// working trace server) and negotiates none: it gets its share, the rest is
// refused with one warning, and another plug-in is accepted and served at
// once, as the trace server is. A place it frees is its own again.
TEST_F(RouterMode, OnePluginGetsAtMostItsShareAndAnotherIsServedAtOnce) {
    struct Case {
        const char* name;
        u32 asked;
    } cases[] = {{"asks for all of them", u32(ServiceRouter_Proxy::kMaxServiceConnections)},
                 {"asks for all beside the working one", u32(ServiceRouter_Proxy::kMaxServiceConnections - 1)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        const u32 greedy = TraceSession::kTraceServerPluginId + 1;
        ASSERT_EQ(t.router.floodConnectionRequests(greedy, u32(t.serviceRN), 0x10000, c.asked, true, 60000),
                  size_t(c.asked));
        OtherClient other;
        EXPECT_EQ(t.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 1) << t.programOutput();
        const Answers a = answersFor(t.router, 0x10000, 0x10000 + c.asked);
        EXPECT_EQ(a.accepted, size_t(ServiceRouter_Proxy::kMaxConnectionsPerRequester));
        EXPECT_EQ(a.refused, c.asked - a.accepted);
        for (TraceServerSim* served : {other.sim, t.trace}) {
            QTPValue reply;
            ASSERT_TRUE(served->initialize(demo.init_data, demo.elf.c_str(), &reply)) << t.programOutput();
            EXPECT_EQ(reply.numberOf("result"), 1u);
        }
        EXPECT_EQ(occurrences(t.programOutput(), shareWarning(greedy)), 1u) << t.programOutput();
        // One of its connections goes: it is given one more, and reaching its
        // share again is said again.
        ASSERT_TRUE(t.dropClient(0x10000));
        ASSERT_EQ(t.router.floodConnectionRequests(greedy, u32(t.serviceRN), 0x18000, 2, true, 60000), 2u);
        ASSERT_TRUE(askUntilAnswered(t));
        const Answers again = answersFor(t.router, 0x18000, 0x18002);
        EXPECT_EQ(again.accepted, 1u);
        EXPECT_EQ(again.refused, 1u);
        EXPECT_EQ(said(t, shareWarning(greedy), {t.trace, other.sim}), 2u) << t.programOutput();
        EXPECT_EQ(said(t, boundWarning(), {t.trace, other.sim}), 0u) << t.programOutput();
        ASSERT_TRUE(t.dropClient(OtherClient::kRN));
        ASSERT_TRUE(t.dropTraceServer());
        t.router.closeConnection();
        t.waitExit();
    }
}

// Connections that never negotiate hold their slots only for the time
// limit (shortened here): two plug-ins fill every slot beside the working
// trace server and leave their connections idle; a third plug-in is refused
// at once, the idle connections are closed once their time is up (the
// router is told to drop each, a warning says so), and the third is then
// accepted and served, as the trace server is all along.
TEST_F(RouterMode, ConnectionsThatNeverNegotiateAreClosedAfterTheTimeLimit) {
    constexpr int kLimitMs = 1000;
    s.env = {negotiationLimit(kLimitMs)};
    startAndConnect();
    const long before = s.peakMemoryKb();
    const u32 share = u32(ServiceRouter_Proxy::kMaxConnectionsPerRequester);
    const u32 idle = u32(ServiceRouter_Proxy::kMaxServiceConnections - 1);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(s.router.floodConnectionRequests(0x41, u32(s.serviceRN), 0x10000, share, true, 60000), share);
    ASSERT_EQ(s.router.floodConnectionRequests(0x42, u32(s.serviceRN), 0x20000, idle - share, true, 60000),
              idle - share);
    ASSERT_TRUE(askUntilAnswered(s));
    EXPECT_EQ(answersFor(s.router, 0x10000, 0x30000).accepted, idle);
    const long held = s.peakMemoryKb();
    OtherClient other;
    EXPECT_EQ(s.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 0);  // every slot is held
    // The router is told to drop each idle connection.
    std::set<u64> closed;
    auto allClosed = [&] {
        for (const PeerMessage& m : s.router.received())
            if (m.name == "DropServiceConnection" && m.fields.numberOf("localRN") == u64(s.serviceRN))
                closed.insert(m.fields.numberOf("serviceRN"));
        return closed.size() >= idle;
    };
    ASSERT_TRUE(s.pumpUntil(allClosed, TraceSession::kWaitMs)) << s.programOutput();
    const double freedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    printf("%u idle connections: %ld KiB more (%ld KiB each); closed %.2f s after they were asked for (limit %d ms)\n",
           idle, held - before, (held - before) / long(idle), freedS, kLimitMs);
    EXPECT_EQ(closed.size(), size_t(idle));
    EXPECT_EQ(closed.count(u64(TraceSession::kTraceServerRN)), 0u);
    EXPECT_GE(freedS * 1000, kLimitMs);  // none before its time
    EXPECT_EQ(s.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 1) << s.programOutput();
    for (TraceServerSim* served : {other.sim, s.trace}) {
        QTPValue reply;
        ASSERT_TRUE(served->initialize(demo.init_data, demo.elf.c_str(), &reply)) << s.programOutput();
        EXPECT_EQ(reply.numberOf("result"), 1u);
    }
    const std::string out = s.programOutput();
    EXPECT_NE(out.find("warning: Closed "), std::string::npos) << out;
    EXPECT_NE(out.find(" to the service \"TraceArchPlugin.ETM4\" that did not negotiate within " +
                       std::to_string(kLimitMs) + " ms.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(occurrences(out, boundWarning()), 1u) << out;
    // Both served clients go: the program ends as usual.
    ASSERT_TRUE(s.dropClient(OtherClient::kRN));
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
}

// A time limit that is no number of milliseconds in range is named at
// start-up and the program serves with its own: the negotiation limit and
// the write limit.
TEST_F(RouterMode, AnUnusableTimeLimitIsNamedAtStartUp) {
    struct Limit {
        const char* variable;
        const char* withDefault;  // what the warning says is used instead
    } limits[] = {
        {"TWK_SR_NEGOTIATION_LIMIT_MS", "connections are given 10000 ms to negotiate"},
        {QTPTransport::kWriteLimitVariable, "a peer is given 300000 ms to read what is sent to it"},
    };
    for (const Limit& l : limits) {
        for (const char* value : {"10s", "0", "3600001", "99999999999999999999"}) {
            SCOPED_TRACE(std::string(l.variable) + "=" + value);
            TraceSession t;
            t.env = {std::string(l.variable) + "=" + value};
            ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
            ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
            EXPECT_NE(t.programOutput().find(std::string("warning: Ignoring ") + l.variable + "=\"" + value +
                                             "\": not a number of milliseconds from 1 to 3600000; " + l.withDefault +
                                             ".\n"),
                      std::string::npos)
                << t.programOutput();
            ASSERT_TRUE(t.dropTraceServer());
            EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
        }
    }
}

// A frame that claims 200 MB: refused at its header, before its body is
// buffered; the router is dropped with the reason.
TEST_F(RouterMode, FrameOf200MegabytesIsRefusedAtItsHeader) {
    const long quiet = quietPeakKb(kProgram);
    ASSERT_GT(quiet, 0);
    {
        SmallQuarantine quarantine;
        startAndConnect();
    }
    const u32 words[11] = {44, 200u * 1000 * 1000, 1, 2, 0x7000, 0, 15, 6, 0x22, 0, 1};
    std::vector<char> head(reinterpret_cast<const char*>(words), reinterpret_cast<const char*>(words) + sizeof words);
    std::vector<char> body(1 << 20, 'b');
    ASSERT_EQ(flood(s, head, head.size(), TraceSession::kWaitMs), head.size());
    const size_t written = flood(s, body, size_t(200) * 1000 * 1000, TraceSession::kWaitMs);
    const int status = s.waitExit();
    const long peak = s.peakMemoryKb();
    printf("200 MB frame: %zu MiB of its body written, peak %ld KiB (quiet %ld KiB)\n", written >> 20, peak, quiet);
    EXPECT_EQ(status, 1) << s.programOutput();
    EXPECT_NE(s.programOutput().find("error: The connection to the ServiceRouter was lost: [handleRead]: remote host "
                                     "sent a frame above the size limit.\n"),
              std::string::npos)
        << s.programOutput();
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, quiet + 32 * 1024);
}

// A connection that goes takes its decoder with it (the decoder's output
// segment is removed at once), while the trace server still connected
// decodes on as before: the decoders share nothing that the one going could
// take along (the trace-CPU library's sessions, the current plug-in).
TEST_F(RouterMode, ADroppedConnectionsDecoderGoesAndTheOtherDecodesOn) {
    startAndConnect();
    OtherClient other;
    ASSERT_EQ(s.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 1) << s.programOutput();
    startTrace();
    startTrace(other.sim);
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    const DecodeResult* r = decode(key, 0, n, n, true, true, nullptr);
    ASSERT_NE(r, nullptr) << s.programOutput();
    const std::vector<u8> packets = TraceServerSim::readOutput(*r);
    EXPECT_FALSE(packets.empty());
    ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
    r = decode(key, 0, n, n, true, true, nullptr, other.sim);
    ASSERT_NE(r, nullptr) << s.programOutput();
    EXPECT_EQ(TraceServerSim::readOutput(*r), packets);
    const std::string output = "/dev/shm/TWK_" + std::to_string(r->shm_key);
    ASSERT_EQ(access(output.c_str(), F_OK), 0) << output;

    ASSERT_TRUE(s.dropClient(OtherClient::kRN));
    // Answered only once the program has handled the drop before it.
    QTPValue reply;
    ASSERT_TRUE(s.trace->appInfoUpdated(demo.app_info, &reply));
    EXPECT_NE(access(output.c_str(), F_OK), 0) << output << " outlived the connection";
    r = decode(key, 0, n, n, true, true, nullptr);
    ASSERT_NE(r, nullptr) << s.programOutput();
    EXPECT_EQ(TraceServerSim::readOutput(*r), packets);
    ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    EXPECT_TRUE(leftovers(s).empty());
}

// The packets of a decode's answer appended to `served`; false when no
// answer came.
bool takeAnswer(const DecodeResult* r, std::vector<u8>* served) {
    if (!r) return false;
    const std::vector<u8> out = TraceServerSim::readOutput(*r);
    served->insert(served->end(), out.begin(), out.end());
    return true;
}

// Each trace server's session is recorded apart, so that each replays alone
// to what that server was served: the first whose recording begins into the
// directory named, each later one into a directory "connection-N" of its
// own in it, in the order in which their recordings begin. A server that
// only initialises touches nobody's record, and one whose connection ends
// leaves a whole transcript while the program serves on.
TEST_F(RouterMode, EachTraceServersSessionIsRecordedApartAndReplaysAlone) {
    DemoFixture recon("a64-recon");
    ASSERT_TRUE(recon.load());
    const u32 n = u32(demo.raw.size());
    const u32 m = u32(recon.raw.size());
    // The transcript in dir holds `served` in its output.bin and replays to
    // it.
    auto replaysTo = [](const std::string& dir, const std::vector<u8>& served) {
        SCOPED_TRACE(dir);
        EXPECT_FALSE(served.empty());
        EXPECT_EQ(read_file_bytes(dir + "/output.bin"), served);
        RecordedRun run;
        replayTranscript(dir, &run);
        expectReplayedAsServed(run, served);
    };

    {
        SCOPED_TRACE("a second server that only initialises, between the first one's SymbolLookupResult and "
                     "Configure");
        const std::string dir = host_test::makeTempDir("routerapart");
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {"-transcript_dir", dir})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        OtherClient other;
        ASSERT_EQ(t.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 1) << t.programOutput();
        QTPValue reply;
        ASSERT_TRUE(t.trace->initialize(demo.init_data, demo.elf.c_str(), &reply));
        const size_t symbols = tp_items(reply, "symbols_to_lookup").size();
        // Symbols at the program's first instructions (the exception vectors
        // among them) add a packet to its decode, so that losing them shows.
        ASSERT_TRUE(
            t.trace->symbolLookupResult(std::vector<u64>(symbols, 0x10000), std::vector<u64>(symbols, 0x10010)));
        ASSERT_TRUE(other.sim->initialize(recon.init_data, recon.elf.c_str(), &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u);
        finishSetUp(t.trace, demo);
        std::vector<u8> served;
        const DecodeResult* r = decodeOn(t, t.trace, t.trace->makeSegment(demo.raw), 0, n, n, true, true, nullptr);
        ASSERT_TRUE(takeAnswer(r, &served)) << t.programOutput();
        ASSERT_TRUE(t.trace->shmDone(r->shm_key, true));
        ASSERT_TRUE(t.dropClient(OtherClient::kRN));
        ASSERT_TRUE(t.dropTraceServer());
        ASSERT_EQ(t.waitExit(), 0) << t.programOutput();
        EXPECT_EQ(served.size(), 346u * 32) << "the symbols add a packet";
        replaysTo(dir, served);
        EXPECT_EQ(host_test::dirEntries(dir),
                  (std::vector<std::string>{"data.bin", "init.json", "messages.json", "output.bin", "output_keys.txt",
                                            "replay.err", "replay_output.bin"}));
    }
    {
        SCOPED_TRACE("two servers that both configure and decode, the one set up last recorded first");
        const std::string dir = host_test::makeTempDir("routerapart");
        const std::string second = dir + "/connection-2";
        TraceSession t;
        OtherClient other;
        ASSERT_NO_FATAL_FAILURE(startWithOtherClient(t, other, {"-transcript_dir", dir}));
        startTrace(t.trace);
        startTrace(other.sim, &recon);
        const u32 demo_key = t.trace->makeSegment(demo.raw);
        const u32 recon_key = other.sim->makeSegment(recon.raw);
        std::vector<u8> demo_served, recon_served;
        std::vector<u32> demo_answer_keys, recon_answer_keys;
        // The other server's recording begins first: it takes the directory.
        const DecodeResult* r = decodeOn(t, other.sim, recon_key, 0, m / 2, m, true, false, nullptr);
        ASSERT_TRUE(takeAnswer(r, &recon_served)) << t.programOutput();
        recon_answer_keys.push_back(r->shm_key);
        const std::string cookie = r->end_cookie_str ? r->end_cookie_str : "";
        ASSERT_TRUE(other.sim->shmDone(r->shm_key, true));
        r = decodeOn(t, t.trace, demo_key, 0, n / 2, n, true, false, nullptr);
        ASSERT_TRUE(takeAnswer(r, &demo_served)) << t.programOutput();
        demo_answer_keys.push_back(r->shm_key);
        const std::string demo_cookie = r->end_cookie_str ? r->end_cookie_str : "";
        ASSERT_TRUE(t.trace->shmDone(r->shm_key, true));
        r = decodeOn(t, other.sim, recon_key, m / 2, m - m / 2, m, false, true, cookie.c_str());
        ASSERT_TRUE(takeAnswer(r, &recon_served)) << t.programOutput();
        recon_answer_keys.push_back(r->shm_key);
        ASSERT_TRUE(other.sim->shmDone(r->shm_key, true));
        // Its connection ends: its transcript is whole at once.
        ASSERT_TRUE(t.dropClient(OtherClient::kRN));
        QTPValue reply;
        ASSERT_TRUE(t.trace->appInfoUpdated(demo.app_info, &reply));  // answered once the drop was handled
        EXPECT_FALSE(transcript_marked_incomplete(dir.c_str()));
        EXPECT_TRUE(transcript_marked_incomplete(second.c_str()));
        r = decodeOn(t, t.trace, demo_key, n / 2, n - n / 2, n, false, true, demo_cookie.c_str());
        ASSERT_TRUE(takeAnswer(r, &demo_served)) << t.programOutput();
        demo_answer_keys.push_back(r->shm_key);
        ASSERT_TRUE(t.trace->shmDone(r->shm_key, true));
        ASSERT_TRUE(t.dropTraceServer());
        ASSERT_EQ(t.waitExit(), 0) << t.programOutput();
        EXPECT_NE(demo_served, recon_served);
        replaysTo(dir, recon_served);
        replaysTo(second, demo_served);
        // Each transcript holds the keys of its own server's output buffers
        // only, which its answers named.
        auto keysOf = [](const std::string& d) {
            std::set<u32> keys;
            const std::vector<u8> bytes = read_file_bytes(d + "/output_keys.txt");
            std::istringstream in(std::string(bytes.begin(), bytes.end()));
            for (u32 k; in >> k;) keys.insert(k);
            return keys;
        };
        const std::set<u32> recon_keys = keysOf(dir), demo_keys = keysOf(second);
        EXPECT_FALSE(recon_keys.empty());
        EXPECT_FALSE(demo_keys.empty());
        for (u32 k : recon_answer_keys) EXPECT_TRUE(recon_keys.count(k)) << k;
        for (u32 k : demo_answer_keys) EXPECT_TRUE(demo_keys.count(k)) << k;
        for (u32 k : recon_keys) EXPECT_FALSE(demo_keys.count(k)) << k;
    }
}

// The directory of -transcript_dir is walked to once, at the first
// recording, and held: a later connection's "connection-N" is made in it
// through its descriptor, and each transcript's mark is removed where it
// was made. Moved away after the first recording began, with a link put in
// its place to a directory that holds a cut transcript's mark, it still
// receives both transcripts whole, and the other directory is left as it
// was (its mark once went, and the second transcript went there).
TEST_F(RouterMode, RecordingsGoWhereTheFirstWalkLedWhateverIsPutInItsPlace) {
    const std::string top = host_test::makeTempDir("routermoved");
    const std::string dir = top + "/transcript", moved = top + "/moved", cut = top + "/cut";
    ASSERT_EQ(mkdir(cut.c_str(), 0755), 0);
    { std::ofstream(cut + "/incomplete") << ""; }
    TraceSession t;
    OtherClient other;
    ASSERT_NO_FATAL_FAILURE(startWithOtherClient(t, other, {"-transcript_dir", dir}));
    startTrace(t.trace);
    startTrace(other.sim);
    const u32 n = u32(demo.raw.size());
    std::vector<u8> first_served, second_served;
    // The other server's recording begins first: it takes the directory.
    const DecodeResult* r = decodeOn(t, other.sim, other.sim->makeSegment(demo.raw), 0, n, n, true, true, nullptr);
    ASSERT_TRUE(takeAnswer(r, &first_served)) << t.programOutput();
    ASSERT_TRUE(other.sim->shmDone(r->shm_key, true));
    ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(cut.c_str(), dir.c_str()), 0);
    r = decodeOn(t, t.trace, t.trace->makeSegment(demo.raw), 0, n, n, true, true, nullptr);
    ASSERT_TRUE(takeAnswer(r, &second_served)) << t.programOutput();
    ASSERT_TRUE(t.trace->shmDone(r->shm_key, true));
    ASSERT_TRUE(t.dropClient(OtherClient::kRN));
    ASSERT_TRUE(t.dropTraceServer());
    EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
    EXPECT_EQ(host_test::dirEntries(cut), std::vector<std::string>{"incomplete"});
    for (const std::string& d : {moved, moved + "/connection-2"}) {
        SCOPED_TRACE(d);
        EXPECT_FALSE(transcript_marked_incomplete(d.c_str()));
        RecordedRun run;
        replayTranscript(d, &run);
        expectReplayedAsServed(run, d == moved ? first_served : second_served);
    }
}

// An Initialize the program refuses (a processor family without a trace-CPU
// library, an architecture it does not decode) leaves the connection as it
// was, and the trace server's pane says so: the decoder it had takes the
// messages behind it and decodes as before, or, without one before, the
// connection has none and its Decodes are answered with an error until an
// Initialize is taken. The session's transcript replays it byte for byte.
TEST_F(RouterMode, ARefusedInitializeLeavesTheDecoderItHadOrNone) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    struct Case {
        const char* what;
        bool had_decoder;
        u32 cpu_major;
        i32 arch;
        const char* why;
    };
    const u32 arm = demo.init_data.cpu_type.cpuMajorType;
    const Case cases[] = {
        {"a processor family without a library, over a decoder", true, 99, 44,
         "no trace-CPU library for CPU major type 99"},
        {"an architecture it does not decode, over a decoder", true, arm, 45,
         "\"init_data\": \"arch\" 45 is no trace architecture this program decodes"},
        {"a processor family without a library, first", false, 99, 44, "no trace-CPU library for CPU major type 99"},
        {"an architecture it does not decode, first", false, arm, 45,
         "\"init_data\": \"arch\" 45 is no trace architecture this program decodes"},
    };
    const u32 n = u32(demo.raw.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = host_test::makeTempDir("routerinit");
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {"-transcript_dir", dir})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        const u32 key = t.trace->makeSegment(demo.raw);
        std::vector<u8> served;
        auto decodeWhole = [&]() -> const DecodeResult* {
            const DecodeResult* r = decodeOn(t, t.trace, key, 0, n, n, true, true, nullptr);
            if (!takeAnswer(r, &served)) return nullptr;
            if (r->num_packets > 0) t.trace->shmDone(r->shm_key, true);
            return r;
        };
        if (c.had_decoder) {
            startTrace(t.trace);
            const DecodeResult* r = decodeWhole();
            ASSERT_NE(r, nullptr) << t.programOutput();
            EXPECT_EQ(TraceServerSim::readOutput(*r), reference);
        }
        TracePluginInitData refused = demo.init_data;
        refused.cpu_type.cpuMajorType = c.cpu_major;
        refused.arch = c.arch;
        QTPValue reply;
        const size_t said = t.trace->commandPane.size();
        ASSERT_TRUE(t.trace->initialize(refused, demo.elf.c_str(), &reply));
        EXPECT_EQ(reply.numberOf("result"), 0u);
        std::string pane;
        for (size_t i = said; i < t.trace->commandPane.size(); i++) pane += t.trace->commandPane[i];
        EXPECT_NE(pane.find(std::string("error: Initialize refused: ") + c.why), std::string::npos) << pane;
        EXPECT_NE(pane.find(c.had_decoder ? "; the connection keeps the decoder it had" : "; the connection has no decoder"),
                  std::string::npos)
            << pane;
        // What follows reaches the decoder the connection has, or none.
        ASSERT_TRUE(t.trace->configure(demo.items, false, 0, &reply));
        EXPECT_EQ(reply.numberOf("result"), c.had_decoder ? 1u : 0u);
        ASSERT_TRUE(t.trace->appInfoUpdated(demo.app_info, &reply));
        EXPECT_EQ(reply.numberOf("have_plugin_info"), c.had_decoder ? 1u : 0u);
        const DecodeResult* r = decodeWhole();
        ASSERT_NE(r, nullptr) << t.programOutput();
        if (c.had_decoder) {
            EXPECT_EQ(TraceServerSim::readOutput(*r), reference);
        } else {
            EXPECT_EQ(r->stop_reason, DECODE_STOP_ERROR);
            EXPECT_EQ(r->num_packets, 0u);
            // An Initialize it takes gives the connection its decoder.
            startTrace(t.trace);
            r = decodeWhole();
            ASSERT_NE(r, nullptr) << t.programOutput();
            EXPECT_EQ(TraceServerSim::readOutput(*r), reference);
        }
        ASSERT_TRUE(t.dropTraceServer());
        ASSERT_EQ(t.waitExit(), 0) << t.programOutput();
        RecordedRun run;
        replayTranscript(dir, &run);
        EXPECT_EQ(read_file_bytes(dir + "/output.bin"), served);
        expectReplayedAsServed(run, served);
    }
}

// A transcript that cannot be recorded (its directory is another user's in
// a shared directory, or a file is in its place, also where a second trace
// server's transcript goes; a file system that fills) is said on standard
// error and on that trace server's pane, with the reason; the sessions are
// served as ever, nothing is written where the directory was refused, a
// transcript recorded beside it is whole, and the run ends with exit code 1.
TEST_F(RouterMode, ATranscriptThatCannotBeRecordedEndsTheRunWithExitCodeOne) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    const std::string top = host_test::makeTempDir("routernorecord");
    const std::string shared = top + "/shared", theirs = shared + "/theirs", file = top + "/file";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    { std::ofstream(file) << "not a directory\n"; }
    SmallFilesystem small(top, 16 * 1024);
    struct Case {
        const char* what;
        std::string dir;
        std::string said;  // in the pane and on standard error
        bool refused;      // nothing is written there
        bool second = false;  // a second trace server's transcript fails (the first's in dir is whole)
    };
    const std::string ours = top + "/ours", second = ours + "/connection-2";
    ASSERT_EQ(mkdir(ours.c_str(), 0755), 0);
    { std::ofstream(second) << "not a directory\n"; }
    std::vector<Case> cases = {
        {"a file in its place", file, "Cannot record the transcript in " + file + ": it is not a directory", true},
        {"a file where the second trace server's goes", ours,
         "Cannot record the transcript in " + second + ": it is not a directory", true, true},
    };
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        cases.push_back({"another user's directory in a shared directory", theirs,
                         "Cannot record the transcript in " + theirs + ": ", true});
    }
    if (small.ok())
        cases.push_back({"a file system that fills", small.path() + "/transcript",
                         "The transcript in " + small.path() + "/transcript could not be recorded whole", false});
    // A device in its place is written where it is: one whose writes fail,
    // as its "init.json", is named with the reason.
    const std::string full_init = top + "/full_init";
    ASSERT_EQ(mkdir(full_init.c_str(), 0700), 0);
    FullDeviceNode full(full_init, "init.json");
    if (full.ok())
        cases.push_back({"a device that is full as its init.json", full_init,
                         "Cannot write the initialisation file " + full.path() + ": No space left on device", false});
    const u32 n = u32(demo.raw.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {"-transcript_dir", c.dir})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        OtherClient other;
        std::vector<TraceServerSim*> servers = {t.trace};
        if (c.second) {
            ASSERT_EQ(t.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 1) << t.programOutput();
            servers.push_back(other.sim);
        }
        // Set up last, the first server's decoder is the one made last: what
        // concerns the second is said to the second all the same.
        for (auto it = servers.rbegin(); it != servers.rend(); ++it) startTrace(*it);
        for (TraceServerSim* server : servers) {
            const DecodeResult* r = decodeOn(t, server, server->makeSegment(demo.raw), 0, n, n, true, true, nullptr);
            ASSERT_NE(r, nullptr) << t.programOutput();
            EXPECT_EQ(TraceServerSim::readOutput(*r), reference);
            ASSERT_TRUE(server->shmDone(r->shm_key, true));
        }
        std::string pane;
        for (const std::string& line : servers.back()->commandPane) pane += line;
        if (c.second) {
            ASSERT_TRUE(t.dropClient(OtherClient::kRN));
        }
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 1) << t.programOutput();
        EXPECT_NE(t.programOutput().find(c.said), std::string::npos) << t.programOutput();
        if (c.refused) {
            EXPECT_NE(pane.find(c.said), std::string::npos) << pane;
            if (c.dir == theirs) {
                EXPECT_TRUE(host_test::dirEntries(theirs).empty());
            }
            if (c.second) {
                EXPECT_FALSE(transcript_marked_incomplete(ours.c_str()));
                EXPECT_EQ(read_file_bytes(ours + "/output.bin"), reference);
            }
        } else {
            EXPECT_TRUE(transcript_marked_incomplete(c.dir.c_str()));
        }
    }
}

// What is said of a connection's transcript when it ends ("could not be
// recorded whole") is said of that connection: on standard error, and to
// its trace server while it can be told, never to another trace server
// whose decoder was made later. It once went to the pane of the decoder
// made last.
TEST_F(RouterMode, TheEndOfATranscriptIsSaidOfItsOwnConnection) {
    const std::string dir = host_test::makeTempDir("routerxend");
    FullDeviceNode full(dir, "init.json");
    if (!full.ok()) GTEST_SKIP() << "a device node needs root";
    const u32 n = u32(demo.raw.size());
    TraceSession t;
    OtherClient other;
    ASSERT_NO_FATAL_FAILURE(startWithOtherClient(t, other, {"-transcript_dir", dir}));
    // The first trace server's recording begins first (into dir, whose
    // init.json cannot be written); the other's decoder is made last.
    startTrace(t.trace);
    ASSERT_NE(decodeOn(t, t.trace, t.trace->makeSegment(demo.raw), 0, n, n, true, true, nullptr), nullptr);
    startTrace(other.sim);
    ASSERT_NE(decodeOn(t, other.sim, other.sim->makeSegment(demo.raw), 0, n, n, true, true, nullptr), nullptr);
    ASSERT_TRUE(t.dropTraceServer());
    // Behind the drop, so that whatever the drop made the program say has
    // been said before this answer.
    ASSERT_NE(decodeOn(t, other.sim, other.sim->makeSegment(demo.raw), 0, n, n, true, true, nullptr), nullptr);
    const std::string whole = "The transcript in " + dir + " could not be recorded whole";
    std::string pane;
    for (const std::string& line : other.sim->commandPane) pane += line;
    EXPECT_EQ(pane.find(whole), std::string::npos) << pane;
    ASSERT_TRUE(t.dropClient(OtherClient::kRN));
    EXPECT_EQ(t.waitExit(), 1) << t.programOutput();
    EXPECT_EQ(occurrences(t.programOutput(), whole), 1u) << t.programOutput();
}

}  // namespace

namespace {

// A peer that takes direct connections and never negotiates on them: a
// loopback listening socket whose accepted connections stay open, the test
// writing on them what it likes.
struct SilentDirectPeer {
    int listenFd = -1;
    int port = 0;
    std::vector<int> accepted;
    SilentDirectPeer() {
        QTPStatus st;
        listenFd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
    }
    ~SilentDirectPeer() {
        for (int fd : accepted) close(fd);
        if (listenFd > 0) close(listenFd);
    }
    // Takes the connections that have come in.
    void acceptWaiting() {
        while (listenFd > 0) {
            pollfd p{listenFd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1) return;
            QTPStatus st;
            const int fd = QTPTransport::acceptClient(listenFd, false, &st);
            if (fd < 0) return;
            accepted.push_back(fd);
        }
    }
    // How many of the accepted connections the program has closed: what it
    // wrote on one (its negotiation) is read away, then the read meets the
    // end.
    size_t closedByProgram() const {
        size_t n = 0;
        for (int fd : accepted) {
            char buf[4096];
            ssize_t got;
            while ((got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            if (got == 0) n++;
        }
        return n;
    }
    // A request of the plug-in `requester` for a direct connection to this
    // peer.
    QTPValue request(u32 requester, u32 service_rn, u32 remote_rn) const {
        QTPValue req = RouterPeer::connectionRequest(requester, service_rn, remote_rn);
        req["direct_connect"] = QTPValue::num(1);
        req["direct_connect_port"] = QTPValue::num(u32(port));
        req["direct_connect_addr"] = QTPValue::str("127.0.0.1");
        return req;
    }
};

// Asks for a connection to the program's service (directly to the peer, or
// on the router's connection without one) and waits for the answer, taking
// the peer's connection meanwhile: the accept flag, -1 when none came.
int askConnection(TraceSession& s, SilentDirectPeer* peer, u32 requester, u32 remote_rn) {
    const QTPValue req = peer ? peer->request(requester, u32(s.serviceRN), remote_rn)
                              : RouterPeer::connectionRequest(requester, u32(s.serviceRN), remote_rn);
    if (!s.router.send("ConnectionRequestedEvent", req)) return -1;
    int accept = -1;
    s.pumpUntil(
        [&] {
            if (peer) peer->acceptWaiting();
            for (const PeerMessage& m : s.router.received())
                if (m.name == "ConnectionAcceptedEvent" && m.fields.numberOf("remoteRN") == remote_rn)
                    accept = int(m.fields.numberOf("accept"));
            return accept >= 0;
        },
        TraceSession::kWaitMs);
    return accept;
}

// Connections whose peer never negotiates are closed after the time limit
// however they were made: through the router, or directly to a peer that
// takes the connection and stays silent, and also when the request names
// the program itself as the requester (which, when the program asked for no
// connection, it cannot be): each is closed (the direct socket too), the
// router told to drop it, a warning says so, and the slots they held serve
// another client, as the trace server is served all along. Two plug-ins
// holding every slot beside the trace server's keep another out only until
// then.
TEST_F(RouterMode, SilentConnectionsAreClosedAfterTheTimeLimitHoweverMade) {
    const u32 self = RouterPeer().pluginId;  // the plug-in ID the program is given
    struct Case {
        const char* name;
        bool direct;
        u32 count;
        u32 requester, second;  // the first kMaxConnectionsPerRequester from requester, the rest from second
        int limitMs;
    } cases[] = {
        {"direct, another plug-in", true, 3, 0x41, 0x41, 1000},
        {"direct, naming the program", true, 3, self, self, 1000},
        {"through the router, naming the program", false, 3, self, self, 1000},
        {"direct, two plug-ins fill every slot", true, u32(ServiceRouter_Proxy::kMaxServiceConnections - 1), self,
         0x42, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        t.env = {negotiationLimit(c.limitMs)};
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        SilentDirectPeer peer;
        ASSERT_GT(peer.port, 0);
        const u32 first = 0x10000;
        const auto began = std::chrono::steady_clock::now();
        for (u32 i = 0; i < c.count; i++) {
            const u32 requester = i < u32(ServiceRouter_Proxy::kMaxConnectionsPerRequester) ? c.requester : c.second;
            ASSERT_EQ(askConnection(t, c.direct ? &peer : nullptr, requester, first + i), 1) << i << t.programOutput();
        }
        OtherClient other;
        if (c.count == u32(ServiceRouter_Proxy::kMaxServiceConnections - 1)) {
            const int answer = t.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN);
            // Refused for certain while none of them can have expired.
            if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(c.limitMs))
                EXPECT_EQ(answer, 0);
            else
                printf("%s: asking took longer than the limit; the refusal is not checked\n", c.name);
        }
        std::set<u64> dropped;
        auto allClosed = [&] {
            peer.acceptWaiting();
            for (const PeerMessage& m : t.router.received())
                if (m.name == "DropServiceConnection" && m.fields.numberOf("localRN") == u64(t.serviceRN))
                    dropped.insert(m.fields.numberOf("serviceRN"));
            // The warning comes after the last drop.
            return dropped.size() >= c.count && (!c.direct || peer.closedByProgram() == c.count) &&
                   said(t, " that did not negotiate within ", {t.trace}) != 0;
        };
        ASSERT_TRUE(t.pumpUntil(allClosed, TraceSession::kWaitMs)) << t.programOutput();
        const double closedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        printf("%s: %u closed %.2f s after they were asked for (limit %d ms)\n", c.name, c.count, closedS, c.limitMs);
        EXPECT_EQ(dropped, [&] {
            std::set<u64> all;
            for (u32 i = 0; i < c.count; i++) all.insert(first + i);
            return all;
        }());
        EXPECT_EQ(peer.accepted.size(), c.direct ? size_t(c.count) : 0u);
        EXPECT_GE(closedS * 1000, c.limitMs);  // none before its time
        EXPECT_NE(said(t, " to the service \"TraceArchPlugin.ETM4\" that did not negotiate within " +
                              std::to_string(c.limitMs) + " ms.\n",
                       {t.trace}),
                  0u)
            << t.programOutput();
        // Another client is served now, as the trace server is.
        if (!other.sim->isNegotiated()) {
            EXPECT_EQ(t.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 1) << t.programOutput();
        }
        for (TraceServerSim* served : {other.sim, t.trace}) {
            QTPValue reply;
            ASSERT_TRUE(served->initialize(demo.init_data, demo.elf.c_str(), &reply)) << t.programOutput();
            EXPECT_EQ(reply.numberOf("result"), 1u);
        }
        ASSERT_TRUE(t.dropClient(OtherClient::kRN));
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
    }
}

// The program's own connection to the whiteboard, handed out by the router
// to a provider that never negotiates: it is given the time limit of any
// connection, then dropped on both sides (the router is told to drop it and
// gets its routing number back) with a warning, and the program serves its
// trace server without a whiteboard and ends as usual.
TEST_F(RouterMode, AWhiteboardThatNeverNegotiatesIsClosedAfterTheTimeLimit) {
    constexpr int kLimitMs = 1000;
    TraceSession t(false);
    t.env = {negotiationLimit(kLimitMs)};
    t.router.addService("WhiteBoard", [](RouterPeer&, const QTPValue&, QTPValue* reply) {
        (*reply)["localRN"] = QTPValue::num(u32(TraceSession::kWhiteBoardLocalRN));
        (*reply)["wasFound"] = QTPValue::num(1);
        (*reply)["wasAccepted"] = QTPValue::num(1);
        (*reply)["serviceRN"] = QTPValue::num(u32(TraceSession::kWhiteBoardRN));
        (*reply)["plugin_id"] = QTPValue::num(0x30);
        (*reply)["plugin_pid"] = QTPValue::num(u32(getpid()));
    });
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
    PeerMessage drop, release;
    ASSERT_TRUE(t.router.waitFor("DropServiceConnection", TraceSession::kWaitMs, &drop)) << t.programOutput();
    const double droppedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    printf("the silent whiteboard was dropped %.2f s after the start (limit %d ms)\n", droppedS, kLimitMs);
    EXPECT_EQ(drop.fields.numberOf("localRN"), u64(TraceSession::kWhiteBoardLocalRN));
    EXPECT_EQ(drop.fields.numberOf("serviceRN"), u64(TraceSession::kWhiteBoardRN));
    ASSERT_TRUE(t.router.waitFor("ReleaseRN", TraceSession::kWaitMs, &release)) << t.programOutput();
    EXPECT_EQ(release.fields.numberOf("rn"), u64(TraceSession::kWhiteBoardLocalRN));
    EXPECT_GE(droppedS * 1000, kLimitMs);  // not before its time
    EXPECT_NE(t.programOutput().find("warning: Closed the connection to the service \"WhiteBoard\" that did not "
                                     "negotiate within " +
                                     std::to_string(kLimitMs) + " ms.\n"),
              std::string::npos)
        << t.programOutput();
    ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
    QTPValue reply;
    ASSERT_TRUE(t.trace->initialize(demo.init_data, demo.elf.c_str(), &reply)) << t.programOutput();
    EXPECT_EQ(reply.numberOf("result"), 1u);
    ASSERT_TRUE(t.dropTraceServer());
    EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
}

// A frame as a peer writes it: the 11 header words and a body of `body`
// zero bytes (a multiple of 4).
std::vector<char> rawFrame(u32 sender_rn, u32 receiver_rn, u32 kind, u32 index, u32 reply_sequence, u32 body) {
    const u32 words[11] = {44, body, sender_rn, receiver_rn, 0x7000, reply_sequence, kind, index, 0, 0, 1};
    std::vector<char> frame(sizeof words + body, 0);
    memcpy(frame.data(), words, sizeof words);
    return frame;
}

// Whether everything written on these sockets has left this side.
bool nothingQueued(const std::vector<int>& fds) {
    for (int fd : fds) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) return false;
    }
    return true;
}

// Replies nobody waits for and messages to a pair nobody listens on, each
// of 15 MiB, from the router or from a peer on a direct connection: the
// program keeps only a few MiB of them (one warning says it drops them), its
// memory stays bounded, and it serves on as before.
TEST_F(RouterMode, StrayRepliesAndMessagesToNobodyAreBoundedByBytes) {
    const long quiet = quietPeakKb(kProgram);
    ASSERT_GT(quiet, 0);
    const u32 body = 15u << 20;
    const size_t count = 16;
    struct Case {
        const char* name;
        bool direct;
        bool reply;
    } cases[] = {
        {"replies from the router", false, true},
        {"messages to nobody from the router", false, false},
        {"replies from a direct peer", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        t.env = {negotiationLimit(600000)};  // the direct connection stays while it is flooded
        {
            SmallQuarantine quarantine;
            ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
            ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        }
        SilentDirectPeer peer;
        int fd = -1;
        u32 from = 1, to = 2;
        if (c.direct) {
            ASSERT_EQ(askConnection(t, &peer, 0x41, 0x10000), 1) << t.programOutput();
            ASSERT_EQ(peer.accepted.size(), 1u);
            fd = peer.accepted[0];
            from = 0x10000;
            to = u32(t.serviceRN);
        }
        const std::vector<char> frame = c.reply ? rawFrame(from, to, QTP_KIND_REPLY, 0xFFFFFFFFu, 0x7FFF0000u, body)
                                                : rawFrame(0x777, 0x778, QTP_KIND_BINARY, 3, 0, body);
        const size_t written = flood(t, frame, count * frame.size(), TraceSession::kWaitMs, fd);
        ASSERT_EQ(written, count * frame.size());
        // Once the program answers on the router's connection it has read
        // what came before there; on the direct one, the last frames have
        // left this side when nothing is queued on it any more.
        if (fd >= 0) {
            ASSERT_TRUE(t.pumpUntil([&] { return nothingQueued({fd}); }, TraceSession::kWaitMs));
        }
        ASSERT_TRUE(askUntilAnswered(t)) << t.programOutput().substr(0, 2000);
        QTPValue reply;
        ASSERT_TRUE(t.trace->initialize(demo.init_data, demo.elf.c_str(), &reply)) << t.programOutput();
        EXPECT_EQ(reply.numberOf("result"), 1u);
        const long peak = t.peakMemoryKb();
        printf("%s: %zu of %u MiB, peak %ld KiB (quiet %ld KiB)\n", c.name, count, body >> 20, peak, quiet);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, quiet + kHostileBoundKb);
        const std::string dropping = std::string("warning: Dropping ") + (c.reply ? "unanswered reply" : "unclaimed") +
                                     " messages: more than " +
                                     std::to_string(c.reply ? QTPMessageDelivery::maxUnansweredReplyBytes()
                                                            : QTPMessageDelivery::maxUnclaimedBytes()) +
                                     " bytes of them are kept (1 dropped so far).";
        EXPECT_EQ(said(t, dropping, {t.trace}), 1u) << t.programOutput().substr(0, 2000);
        if (c.direct) {
            ASSERT_TRUE(t.dropClient(0x10000));
        }
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 0) << t.programOutput().substr(0, 2000);
    }
}

// Peers on as many direct connections as the program takes, each sending a
// reply nobody waits for and a message to a pair nobody listens on, of
// 4 MiB each: what all connections hold together stays within one bound
// (one warning says it drops them), every connection lets go of the
// buffers its frames needed, the program's memory stays bounded, and it
// serves on and ends as before.
TEST_F(RouterMode, StrayMessagesOfManyConnectionsAreBoundedTogether) {
    const long quiet = quietPeakKb(kProgram);
    ASSERT_GT(quiet, 0);
    const u32 body = (4u << 20) - 44;
    const u32 count = u32(ServiceRouter_Proxy::kMaxServiceConnections - 1);
    const u32 share = u32(ServiceRouter_Proxy::kMaxConnectionsPerRequester);
    const u32 first = 0x10000;
    TraceSession t;
    t.env = {negotiationLimit(600000)};  // the direct connections stay while they send
    {
        SmallQuarantine quarantine;
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
    }
    SilentDirectPeer peer;
    for (u32 i = 0; i < count; i++)
        ASSERT_EQ(askConnection(t, &peer, i < share ? 0x41 : 0x42, first + i), 1) << i << t.programOutput();
    ASSERT_EQ(peer.accepted.size(), size_t(count));
    const std::vector<char> nobody = rawFrame(0x777, 0x778, QTP_KIND_BINARY, 3, 0, body);
    for (u32 i = 0; i < count; i++) {
        const int fd = peer.accepted[i];
        const std::vector<char> reply = rawFrame(first + i, u32(t.serviceRN), QTP_KIND_REPLY, 0xFFFFFFFFu, 0x7FFF0000u, body);
        ASSERT_EQ(flood(t, reply, reply.size(), TraceSession::kWaitMs, fd), reply.size());
        ASSERT_EQ(flood(t, nobody, nobody.size(), TraceSession::kWaitMs, fd), nobody.size());
    }
    // Everything has left this side once nothing is queued on any socket.
    ASSERT_TRUE(t.pumpUntil([&] { return nothingQueued(peer.accepted); }, TraceSession::kWaitMs));
    ASSERT_TRUE(askUntilAnswered(t)) << t.programOutput().substr(0, 2000);
    QTPValue reply;
    ASSERT_TRUE(t.trace->initialize(demo.init_data, demo.elf.c_str(), &reply)) << t.programOutput();
    EXPECT_EQ(reply.numberOf("result"), 1u);
    const long peak = t.peakMemoryKb();
    printf("%u connections, 2 frames of 4 MiB each: peak %ld KiB (quiet %ld KiB)\n", count, peak, quiet);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, quiet + kHostileBoundKb);
    EXPECT_EQ(said(t,
                   " messages: more than " + std::to_string(QTPMessageDelivery::maxHeldBytesTotal()) +
                       " bytes of them on all connections are kept (1 dropped so far).",
                   {t.trace}),
              1u)
        << t.programOutput().substr(0, 2000);
    for (u32 i = 0; i < count; i++) ASSERT_TRUE(t.dropClient(i32(first + i)));
    ASSERT_TRUE(t.dropTraceServer());
    EXPECT_EQ(t.waitExit(), 0) << t.programOutput().substr(0, 2000);
}

// A second request for the pair of routing numbers of a connection in use
// (only a broken router sends one, from the same plug-in or another, here
// before the trace server negotiates) is refused with a warning naming the
// pair: the one endpoint of the pair answers every request once and decodes
// as before, one drop of the pair ends it, and the pair asked for anew after
// its drop is accepted and served.
TEST_F(RouterMode, ASecondRequestForAPairInUseIsRefused) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    ASSERT_TRUE(s.start(kProgram, {})) << s.programOutput();
    ASSERT_TRUE(s.router.waitFor("RegisterServiceList", TraceSession::kWaitMs)) << s.programOutput();
    s.pumpUntil([] { return false; }, 50);  // the block goes out with the answer
    s.serviceRN = i32(s.router.nextServiceRN - 1);
    const u32 pair[2] = {u32(s.serviceRN), u32(TraceSession::kTraceServerRN)};
    s.router.attachEndpoint(s.trace, TraceSession::kTraceServerRN, s.serviceRN);
    s.trace->setHandler(new TimeoutQTPRetryHandler(s.router.transport(), TraceSession::kWaitMs));
    const u32 requesters[] = {TraceSession::kTraceServerPluginId, TraceSession::kTraceServerPluginId, 0x41u};
    for (u32 i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(
            s.router.send("ConnectionRequestedEvent", RouterPeer::connectionRequest(requesters[i], pair[0], pair[1])));
        PeerMessage answer;
        ASSERT_TRUE(s.router.waitFor("ConnectionAcceptedEvent", TraceSession::kWaitMs, &answer)) << s.programOutput();
        EXPECT_EQ(answer.fields.numberOf("remoteRN"), pair[1]);
        EXPECT_EQ(answer.fields.numberOf("accept"), i == 0 ? 1u : 0u);
    }
    QTPStatus st;
    s.trace->sendNegotiate(true, nullptr, &st);
    s.trace->awaitTags(s.trace->getHandler(), &st);
    ASSERT_TRUE(st.ok() && s.trace->isNegotiated()) << s.programOutput();
    char warning[200];
    snprintf(warning, sizeof warning,
             "warning: Refused a connection request of the plug-in %u for the service \"TraceArchPlugin.ETM4\": its "
             "routing numbers (service 0x%x, remote 0x%x) are those of a connection in use.\n",
             TraceSession::kTraceServerPluginId, pair[0], pair[1]);
    EXPECT_EQ(said(s, warning, {s.trace}), 1u) << s.programOutput();
    startTrace();
    // Each Decode is answered once, with the packets of the stand-alone decode.
    const u32 key = s.trace->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    auto decodeEach = [&](int times) {
        const size_t before = s.trace->responses.size();
        for (int i = 0; i < times; i++) {
            const DecodeResult* r = decode(key, 0, n, n, true, true, nullptr);
            ASSERT_NE(r, nullptr) << s.programOutput();
            EXPECT_EQ(TraceServerSim::readOutput(*r), reference) << i;
            ASSERT_TRUE(s.trace->shmDone(r->shm_key, true));
        }
        // A request answered after them: a second answer to any would be
        // here.
        QTPValue reply;
        ASSERT_TRUE(s.trace->configure(demo.items, false, 0, &reply));
        EXPECT_EQ(s.trace->responses.size(), before + size_t(times));
    };
    decodeEach(5);
    // No request had a second reply (it would be kept here, as nobody waits
    // for it).
    EXPECT_TRUE(qtp_message_delivery(s.router.transport())->replies.empty());
    // The pair goes (another client keeps the program serving) and is asked
    // for anew: accepted and served.
    OtherClient other;
    ASSERT_EQ(s.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 1) << s.programOutput();
    ASSERT_TRUE(s.dropTraceServer());
    ASSERT_EQ(s.connectClient(s.trace, TraceSession::kTraceServerPluginId, TraceSession::kTraceServerRN), 1)
        << s.programOutput();
    startTrace();
    decodeEach(2);
    // One drop of each ends the program.
    ASSERT_TRUE(s.dropClient(OtherClient::kRN));
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
}

}  // namespace

namespace {

// The program's resident anonymous memory in KiB (-1: unknown).
long rssAnonKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
    return -1;
}

// A trace server on a direct connection: the socket the program connected
// to the test's listening socket, with a trace server's endpoint on it.
struct DirectClient {
    QTPTransport* transport = nullptr;
    TraceServerSim* sim = nullptr;
    i32 rn = 0;
    DirectClient() = default;
    DirectClient(const DirectClient&) = delete;
    DirectClient& operator=(const DirectClient&) = delete;
    ~DirectClient() {
        if (sim) sim->release();
        if (transport) {
            transport->close();
            transport->release();
        }
    }
    int fd() const { return transport ? transport->waitSocket() : -1; }
    // Closes the socket with a reset, as the system does for a process that
    // dies with input it never read.
    void reset() {
        const linger l{1, 0};
        setsockopt(fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        transport->setNoShutdown(true);
        transport->close();
    }
};

// The router asks the program for a direct connection of the plug-in
// `requester` to `peer`; the connection that comes in becomes `client`'s
// and both ends negotiate. 1 when the program accepted and both ends
// negotiated, 0 when it refused, -1 when no answer came or the negotiation
// failed.
int connectDirect(TraceSession& s, SilentDirectPeer* peer, DirectClient* client, u32 requester, i32 remote_rn) {
    const size_t before = peer->accepted.size();
    const int answer = askConnection(s, peer, requester, u32(remote_rn));
    if (answer != 1) return answer;
    if (!s.pumpUntil([&] { peer->acceptWaiting(); return peer->accepted.size() > before; }, TraceSession::kWaitMs))
        return -1;
    const int fd = peer->accepted.back();
    peer->accepted.pop_back();  // the client's transport has it now
    client->transport = new QTPTransport(QTPTransport::DEFAULT_CAPACITY);
    QTPStatus st;
    if (!client->transport->bindFD(fd, &st)) return -1;
    client->rn = remote_rn;
    client->sim = new TraceServerSim;
    client->sim->attach(client->transport, remote_rn, s.serviceRN, 0);
    client->sim->setHandler(new TimeoutQTPRetryHandler(client->transport, TraceSession::kWaitMs));
    client->sim->sendNegotiate(true, nullptr, &st);
    client->sim->awaitTags(client->sim->getHandler(), &st);
    return st.ok() && client->sim->isNegotiated() ? 1 : -1;
}

// The remote RNs in the router's DropServiceConnection messages for the
// program's service, each with how often it was named.
std::map<u64, int> dropsOf(const TraceSession& s) {
    std::map<u64, int> out;
    for (const PeerMessage& m : s.router.received())
        if (m.name == "DropServiceConnection" && m.fields.numberOf("localRN") == u64(s.serviceRN))
            out[m.fields.numberOf("serviceRN")]++;
    return out;
}

// Pumps until the router has been told to drop each of the connections at
// [first, first + count); then, once the program has answered a request
// sent after that (it has handled what came before), the drops it sent.
bool awaitDrops(TraceSession& s, u64 first, u32 count, std::map<u64, int>* drops) {
    auto all = [&] {
        const std::map<u64, int> d = dropsOf(s);
        for (u64 rn = first; rn < first + count; rn++)
            if (!d.count(rn)) return false;
        return true;
    };
    if (!s.pumpUntil(all, TraceSession::kWaitMs) || !askUntilAnswered(s)) return false;
    *drops = dropsOf(s);
    return true;
}

// Direct clients whose connection ends (the client closes its socket, or
// resets it as a crashed process would, or sends a frame the program
// refuses, on which the program closes it), 70 of them one after the other
// from one plug-in, more than the program holds at once and more than one
// plug-in's share: each is accepted, each connection gives its slot, its
// endpoint and its decoder back as it ends, the router is told to drop each
// once (a failure is named in a warning), and the program's memory is what
// it was. The router's own drops of the pairs afterwards change nothing:
// every slot is free once, another client is served, and the program ends
// as usual.
TEST_F(RouterMode, DirectConnectionsThatEndGiveTheirSlotBackAndTheRouterIsTold) {
    enum End { Close, Reset, BadFrame };
    struct Case {
        const char* name;
        End end;
        bool initialize;  // the client has the program make a decoder first
        const char* warning;  // the reason named, null: none
    } cases[] = {
        {"the client closes its socket", Close, true, nullptr},
        {"the client resets its socket", Reset, true,
         "[handleRead] read failed, closing connection, caused by: Virtual circuit reset"},
        {"the program closes it for a bad frame", BadFrame, false, "[handleRead]: remote host sent invalid packet"},
    };
    const u32 count = 70, requester = 0x41, first = 0x10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        t.env = {negotiationLimit(600000)};  // the connections the bound is checked with stay open
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        startTrace(t.trace);
        const long rssBefore = rssAnonKb(t.child);
        SilentDirectPeer peer;
        ASSERT_GT(peer.port, 0);
        for (u32 i = 0; i < count; i++) {
            DirectClient client;
            ASSERT_EQ(connectDirect(t, &peer, &client, requester, i32(first + i)), 1) << i << t.programOutput();
            if (c.initialize) {
                QTPValue reply;
                ASSERT_TRUE(client.sim->initialize(demo.init_data, demo.elf.c_str(), &reply)) << i;
                ASSERT_EQ(reply.numberOf("result"), 1u);
            }
            if (c.end == Reset) {
                client.reset();
            } else if (c.end == BadFrame) {
                std::vector<char> bad = rawFrame(first + i, u32(t.serviceRN), QTP_KIND_BINARY, 0, 0, 0);
                bad[0] = 8;  // a header of 8 bytes: no frame has one
                ASSERT_EQ(flood(t, bad, bad.size(), TraceSession::kWaitMs, client.fd()), bad.size());
                // The program closes the connection: what it wrote is read away, then the end.
                ASSERT_TRUE(t.pumpUntil(
                    [&] {
                        char buf[4096];
                        ssize_t got;
                        while ((got = recv(client.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                        }
                        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                    },
                    TraceSession::kWaitMs))
                    << i;
            }
        }  // the client closes what is left of its end
        std::map<u64, int> drops;
        ASSERT_TRUE(awaitDrops(t, first, count, &drops)) << t.programOutput().substr(0, 4000);
        const long rssAfter = rssAnonKb(t.child);
        printf("%s: %u accepted, %zu pairs dropped, RssAnon %ld -> %ld KiB\n", c.name, count, drops.size(), rssBefore,
               rssAfter);
        std::map<u64, int> once;
        for (u32 i = 0; i < count; i++) once[first + i] = 1;
        EXPECT_EQ(drops, once);
        // What 70 decoders and connections held is given back (a connection
        // kept would hold a decoder of some hundred KiB). AddressSanitizer
        // keeps freed memory in its quarantine, so only other builds can
        // tell.
        EXPECT_GT(rssBefore, 0);
        if (!GEN_ADDRESS_SANITIZER) {
            EXPECT_LT(rssAfter, rssBefore + 2048);
        }
        // Each connection closed for a failure is named with it, once.
        const std::string closed = "warning: The direct connection of the plug-in " + std::to_string(requester) +
                                   " to the service \"TraceArchPlugin.ETM4\" was closed: ";
        EXPECT_EQ(said(t, closed, {t.trace}), c.warning ? size_t(count) : 0u) << t.programOutput().substr(0, 4000);
        if (c.warning) {
            EXPECT_EQ(said(t, closed + c.warning + ".\n", {t.trace}), size_t(count))
                << t.programOutput().substr(0, 4000);
        }
        // The router drops the pairs as well (as it does once told): nothing
        // is freed a second time, and nothing more is sent for them.
        for (u32 i = 0; i < count; i++) ASSERT_TRUE(t.dropClient(i32(first + i)));
        ASSERT_TRUE(askUntilAnswered(t));
        EXPECT_EQ(dropsOf(t), once);
        // Another client is served at once, and the slots beside it and the
        // trace server are free once: the router is given exactly those.
        OtherClient other;
        ASSERT_EQ(t.connectClient(other.sim, OtherClient::kRequester, OtherClient::kRN), 1) << t.programOutput();
        const u32 free = u32(ServiceRouter_Proxy::kMaxServiceConnections - 2);
        const u32 share = u32(ServiceRouter_Proxy::kMaxConnectionsPerRequester);
        ASSERT_EQ(t.router.floodConnectionRequests(0x42, u32(t.serviceRN), 0x20000, share, true, 60000), share);
        ASSERT_EQ(t.router.floodConnectionRequests(0x43, u32(t.serviceRN), 0x20000 + share, free + 1 - share, true, 60000),
                  free + 1 - share);
        ASSERT_TRUE(askUntilAnswered(t));
        const Answers a = answersFor(t.router, 0x20000, 0x20000 + free + 1);
        EXPECT_EQ(a.accepted, size_t(free));
        EXPECT_EQ(a.refused, 1u);
        QTPValue reply;
        ASSERT_TRUE(other.sim->initialize(demo.init_data, demo.elf.c_str(), &reply)) << t.programOutput();
        EXPECT_EQ(reply.numberOf("result"), 1u);
        for (u32 i = 0; i < free; i++) ASSERT_TRUE(t.dropClient(i32(0x20000 + i)));
        ASSERT_TRUE(t.dropClient(OtherClient::kRN));
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 0) << t.programOutput().substr(0, 4000);
        EXPECT_EQ(t.programOutput().find("Sanitizer"), std::string::npos) << t.programOutput().substr(0, 4000);
        EXPECT_TRUE(leftovers(t).empty());
    }
}


// Serves the direct client's socket until done() (false after kWaitMs).
bool pumpClient(TraceSession& s, DirectClient& client, const std::function<bool()>& done) {
    return s.pumpUntil(
        [&] {
            if (!client.transport->isDead()) client.transport->serviceOnce(0);
            return done();
        },
        TraceSession::kWaitMs);
}

// A direct client asks for three decodes at once and reads every answer
// (each the stand-alone decode); then its connection ends, the client
// closing its socket or the router dropping the connection first: the
// answers are all there, the connection and its output segments go, and
// the router is told to drop it once when only the socket said it, never
// when the router said it first. The trace server is served on, and the
// program ends as usual.
TEST_F(RouterMode, ADirectClientThatEndsAfterItsLastAnswerHadEveryAnswer) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    struct Case {
        const char* name;
        bool routerFirst;
    } cases[] = {{"the client closes its socket", false}, {"the router drops it first", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        SilentDirectPeer peer;
        DirectClient client;
        const i32 rn = 0x10000;
        ASSERT_EQ(connectDirect(t, &peer, &client, 0x41, rn), 1) << t.programOutput();
        startTrace(client.sim);
        const u32 key = client.sim->makeSegment(demo.raw);
        ASSERT_NE(key, 0u);
        const u32 n = u32(demo.raw.size());
        for (int i = 0; i < 3; i++) ASSERT_TRUE(client.sim->decode(key, 0, n, n, true, true, nullptr, i == 2));
        ASSERT_TRUE(pumpClient(t, client, [&] { return client.sim->responses.size() >= 3; })) << t.programOutput();
        std::vector<std::string> outputs;
        for (const DecodeResult& r : client.sim->responses) {
            EXPECT_EQ(TraceServerSim::readOutput(r), reference);
            outputs.push_back("/dev/shm/TWK_" + std::to_string(r.shm_key));
        }
        if (c.routerFirst) {
            ASSERT_TRUE(t.dropClient(rn));
            // The program closes the socket.
            ASSERT_TRUE(pumpClient(t, client, [&] { return client.transport->isDead(); })) << t.programOutput();
            ASSERT_TRUE(askUntilAnswered(t));
        } else {
            client.transport->close();
            std::map<u64, int> drops;
            ASSERT_TRUE(awaitDrops(t, u64(rn), 1, &drops)) << t.programOutput();
        }
        const std::map<u64, int> expected = c.routerFirst ? std::map<u64, int>() : std::map<u64, int>({{u64(rn), 1}});
        EXPECT_EQ(dropsOf(t), expected);
        EXPECT_EQ(client.sim->responses.size(), 3u);
        for (const std::string& o : outputs) EXPECT_NE(access(o.c_str(), F_OK), 0) << o << " outlived the connection";
        EXPECT_EQ(t.programOutput().find("was closed: "), std::string::npos) << t.programOutput();
        EXPECT_EQ(t.programOutput().find("was not answered"), std::string::npos) << t.programOutput();
        startTrace(t.trace);
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
        EXPECT_TRUE(leftovers(t).empty());
    }
}

// A direct client killed (SIGKILL) with decodes of its own under way: once
// its first answer has come, it asks for twenty more at once while the
// program is held, and dies; the program then meets the requests and the
// end of the connection together. The connection goes at once with its
// pending decodes and its decoder (its output segment is removed), the
// router is told to drop it once, and the next client of the same plug-in
// is accepted and decodes as the stand-alone program does.
TEST_F(RouterMode, ADirectClientKilledMidDecodeCostsNothing) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    startAndConnect();
    SilentDirectPeer peer;
    DirectClient client;
    ASSERT_EQ(connectDirect(s, &peer, &client, 0x41, 0x10000), 1) << s.programOutput();
    startTrace(client.sim);
    const u32 key = client.sim->makeSegment(demo.raw);
    ASSERT_NE(key, 0u);
    const u32 n = u32(demo.raw.size());
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The client, alone with its socket: one decode, the first answer's
        // output segment told, then twenty decodes when told to, and it
        // waits to be killed.
        close(up[0]);
        close(down[1]);
        if (!client.sim->decode(key, 0, n, n, true, true, nullptr, true)) _exit(2);
        while (client.sim->responses.empty()) {
            if (client.transport->isDead()) _exit(3);
            client.transport->serviceOnce(100);
        }
        const u32 out = client.sim->responses[0].shm_key;
        char go = 0;
        if (write(up[1], &out, sizeof out) != sizeof out || read(down[0], &go, 1) != 1) _exit(4);
        for (int i = 0; i < 20; i++)
            if (!client.sim->decode(key, 0, n, n, true, true, nullptr, i == 19)) _exit(5);
        if (write(up[1], &out, sizeof out) != sizeof out) _exit(6);
        for (;;) pause();
    }
    close(up[1]);
    close(down[0]);
    client.transport->setNoShutdown(true);  // the socket stays the child's
    client.transport->close();
    auto told = [&](u32* out) {
        pollfd p{up[0], POLLIN, 0};
        return poll(&p, 1, TraceSession::kWaitMs) == 1 && read(up[0], out, sizeof *out) == sizeof *out;
    };
    u32 outKey = 0, again = 0;
    const bool answered = told(&outKey);
    const bool held = answered && s.hold();
    const bool asked = held && write(down[1], "g", 1) == 1 && told(&again);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(up[0]);
    close(down[1]);
    if (held) s.resume();
    ASSERT_TRUE(answered && held && asked) << answered << held << asked << s.programOutput();
    std::map<u64, int> drops;
    ASSERT_TRUE(awaitDrops(s, 0x10000, 1, &drops)) << s.programOutput();
    EXPECT_EQ(drops, (std::map<u64, int>{{0x10000, 1}}));
    const std::string output = "/dev/shm/TWK_" + std::to_string(outKey);
    EXPECT_NE(access(output.c_str(), F_OK), 0) << output << " outlived the connection";
    // What was asked for after the death is not decoded for nobody: each
    // such request is named as unanswered.
    const size_t gone = occurrences(s.programOutput(), "was not answered: the connection to the trace server is gone.");
    printf("killed with 20 decodes asked for: %zu named as unanswered, %zu answers failed\n", gone,
           occurrences(s.programOutput(), "its DecodeResponse could not be sent"));
    EXPECT_GE(gone, 1u) << s.programOutput();
    DirectClient next;
    ASSERT_EQ(connectDirect(s, &peer, &next, 0x41, 0x10001), 1) << s.programOutput();
    startTrace(next.sim);
    ASSERT_TRUE(next.sim->decode(key, 0, n, n, true, true, nullptr, true));
    ASSERT_TRUE(pumpClient(s, next, [&] { return !next.sim->responses.empty(); })) << s.programOutput();
    EXPECT_EQ(TraceServerSim::readOutput(next.sim->responses[0]), reference);
    next.transport->close();
    ASSERT_TRUE(awaitDrops(s, 0x10001, 1, &drops)) << s.programOutput();
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    EXPECT_EQ(s.programOutput().find("Sanitizer"), std::string::npos) << s.programOutput();
    EXPECT_TRUE(leftovers(s).empty());
}

// A negotiation with its tag list out of order ("name" before "echo"), as a
// client sends it on `transport` from its end `from` to the program's end
// `to`; the program refuses it with kTagsOutOfOrder.
bool sendTagsOutOfOrder(QTPTransport* transport, u32 from, u32 to) {
    return sendPeerNegotiate(transport, from, to, "client", {"name", "echo"});
}
const std::string kTagsOutOfOrder =
    "Negotiation of TracePlugin refused: its tags are not in sorted order (\"name\" before \"echo\")";

// The warning of a connection of the plug-in `requester` that the program
// closed for `why`.
std::string closedWarning(bool direct, u32 requester, const std::string& why) {
    return std::string("warning: The ") + (direct ? "direct " : "") + "connection of the plug-in " +
           std::to_string(requester) + " to the service \"TraceArchPlugin.ETM4\" was closed: " + why + ".\n";
}

// A client whose connection goes before it negotiated, the program's first:
// it closes its direct socket, the router drops it, or the program refuses
// its negotiation (through the router or directly). The router is told to
// drop it once unless it said so itself, and the program, which has served
// nobody yet, goes on waiting for its first client, then serves it.
TEST_F(RouterMode, AClientGoneBeforeItNegotiatedDoesNotEndTheService) {
    enum End { SocketClosed, RouterDrops, Refused };
    struct Case {
        const char* name;
        bool direct;
        End end;
    } cases[] = {
        {"its direct socket closes", true, SocketClosed},
        {"the router drops it", false, RouterDrops},
        {"its negotiation is refused, through the router", false, Refused},
        {"its negotiation is refused, directly", true, Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.router.waitFor("RegisterServiceList", TraceSession::kWaitMs)) << t.programOutput();
        t.pumpUntil([] { return false; }, 50);  // the block goes out with the answer
        t.serviceRN = i32(t.router.nextServiceRN - 1);
        SilentDirectPeer peer;
        const u32 rn = 0x10000;
        ASSERT_EQ(askConnection(t, c.direct ? &peer : nullptr, 0x41, rn), 1) << t.programOutput();
        DirectClient client;
        if (c.direct) {
            ASSERT_TRUE(t.pumpUntil([&] { peer.acceptWaiting(); return !peer.accepted.empty(); }, TraceSession::kWaitMs));
            if (c.end == SocketClosed) {
                close(peer.accepted.back());
            } else {
                client.transport = new QTPTransport(QTPTransport::DEFAULT_CAPACITY);
                QTPStatus st;
                ASSERT_TRUE(client.transport->bindFD(peer.accepted.back(), &st)) << st.text;
            }
            peer.accepted.pop_back();
        }
        if (c.end == RouterDrops) {
            ASSERT_TRUE(t.dropClient(i32(rn)));
        } else if (c.end == Refused) {
            ASSERT_TRUE(sendTagsOutOfOrder(c.direct ? client.transport : t.router.transport(), rn, u32(t.serviceRN)));
        }
        std::map<u64, int> drops;
        if (c.end == RouterDrops) {
            ASSERT_TRUE(askUntilAnswered(t)) << t.programOutput();
            drops = dropsOf(t);
        } else {
            ASSERT_TRUE(awaitDrops(t, rn, 1, &drops)) << t.programOutput();
        }
        const std::map<u64, int> told = c.end == RouterDrops ? std::map<u64, int>() : std::map<u64, int>{{rn, 1}};
        EXPECT_EQ(drops, told);
        EXPECT_EQ(occurrences(t.programOutput(), kTagsOutOfOrder), c.end == Refused ? 1u : 0u) << t.programOutput();
        if (c.end == Refused) {
            EXPECT_EQ(occurrences(t.programOutput(), closedWarning(c.direct, 0x41, kTagsOutOfOrder)), 1u)
                << t.programOutput();
        }
        ASSERT_EQ(t.connectClient(t.trace, TraceSession::kTraceServerPluginId, TraceSession::kTraceServerRN), 1)
            << t.programOutput();
        startTrace(t.trace);
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
    }
}

// Clients whose negotiation the program refuses (their tag list is out of
// order), at their first negotiation or at a second one after the first was
// accepted, through the router or directly: more of them one after the other
// from one plug-in than its share. Each connection ends everywhere: the
// router is told to drop it exactly once, a direct socket is closed, the
// warning names the connection and the reason once, and its slot is free
// again (each of them is accepted). The router's own drops of the pairs
// afterwards change nothing, and the trace server is served on.
TEST_F(RouterMode, RefusedNegotiationsEndTheirConnectionsEverywhere) {
    struct Case {
        const char* name;
        bool direct;
        bool second;  // refused at a second negotiation
    } cases[] = {
        {"through the router, at its first negotiation", false, false},
        {"through the router, at a second negotiation", false, true},
        {"direct, at its first negotiation", true, false},
        {"direct, at a second negotiation", true, true},
    };
    const u32 requester = 0x41, first = 0x10000;
    const u32 count = u32(ServiceRouter_Proxy::kMaxConnectionsPerRequester) + 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        startTrace(t.trace);
        SilentDirectPeer peer;
        ASSERT_GT(peer.port, 0);
        std::vector<TraceServerSim*> sims;  // the clients through the router that negotiated
        for (u32 i = 0; i < count; i++) {
            const u32 rn = first + i;
            DirectClient client;
            QTPTransport* on = t.router.transport();
            if (c.direct && c.second) {
                ASSERT_EQ(connectDirect(t, &peer, &client, requester, i32(rn)), 1) << i << t.programOutput();
                on = client.transport;
            } else if (c.direct) {
                ASSERT_EQ(askConnection(t, &peer, requester, rn), 1) << i << t.programOutput();
                ASSERT_TRUE(t.pumpUntil([&] { peer.acceptWaiting(); return !peer.accepted.empty(); },
                                        TraceSession::kWaitMs));
                client.transport = new QTPTransport(QTPTransport::DEFAULT_CAPACITY);
                QTPStatus st;
                ASSERT_TRUE(client.transport->bindFD(peer.accepted.back(), &st)) << st.text;
                peer.accepted.pop_back();
                on = client.transport;
            } else if (c.second) {
                sims.push_back(new TraceServerSim);
                ASSERT_EQ(t.connectClient(sims.back(), requester, i32(rn)), 1) << i << t.programOutput();
            } else {
                ASSERT_EQ(askConnection(t, nullptr, requester, rn), 1) << i << t.programOutput();
            }
            ASSERT_TRUE(sendTagsOutOfOrder(on, rn, u32(t.serviceRN)));
            // Told to the router; a direct socket is closed by the program.
            ASSERT_TRUE(t.pumpUntil(
                [&] {
                    if (c.direct && !client.transport->isDead()) client.transport->serviceOnce(0);
                    return dropsOf(t).count(rn) && (!c.direct || client.transport->isDead());
                },
                TraceSession::kWaitMs))
                << i << t.programOutput();
        }
        std::map<u64, int> drops;
        ASSERT_TRUE(awaitDrops(t, first, count, &drops)) << t.programOutput().substr(0, 4000);
        std::map<u64, int> once;
        for (u32 i = 0; i < count; i++) once[first + i] = 1;
        EXPECT_EQ(drops, once);
        const Answers a = answersFor(t.router, first, first + count);
        EXPECT_EQ(a.accepted, size_t(count));
        const std::string warning = closedWarning(c.direct, requester, kTagsOutOfOrder);
        EXPECT_EQ(said(t, warning, {t.trace}), size_t(count)) << t.programOutput().substr(0, 4000);
        EXPECT_EQ(said(t, kTagsOutOfOrder, {t.trace}), size_t(count)) << t.programOutput().substr(0, 4000);
        printf("%s: %u refused, %zu pairs told to the router, %zu warnings\n", c.name, count, drops.size(),
               said(t, warning, {t.trace}));
        // The router drops the pairs as well: nothing more is sent for them.
        for (u32 i = 0; i < count; i++) ASSERT_TRUE(t.dropClient(i32(first + i)));
        ASSERT_TRUE(askUntilAnswered(t));
        EXPECT_EQ(dropsOf(t), once);
        QTPValue reply;
        ASSERT_TRUE(t.trace->initialize(demo.init_data, demo.elf.c_str(), &reply)) << t.programOutput();
        EXPECT_EQ(reply.numberOf("result"), 1u);
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 0) << t.programOutput().substr(0, 4000);
        for (TraceServerSim* sim : sims) sim->release();
        EXPECT_EQ(t.programOutput().find("Sanitizer"), std::string::npos) << t.programOutput().substr(0, 4000);
        EXPECT_TRUE(leftovers(t).empty());
    }
}

// A refused negotiation that the router's drop of the connection, the
// peer's close of its direct socket or a good negotiation follows at once
// (the program reads both together, before it ends the refused connection):
// the connection ends once, the router is told to drop it only when it did
// not say so itself, and the warning names the connection and the refusal
// once, whichever end came first. The refusal is not taken back.
TEST_F(RouterMode, ARefusedNegotiationIsSaidWhateverEndFollowsIt) {
    enum Then { RouterDrops, SocketCloses, NegotiatesAgain };
    struct Case {
        const char* name;
        bool direct;
        bool second;  // refused at a second negotiation
        Then then;
    } cases[] = {
        {"through the router, at its first negotiation, the router drops it", false, false, RouterDrops},
        {"through the router, at a second negotiation, the router drops it", false, true, RouterDrops},
        {"direct, at a second negotiation, its socket closes", true, true, SocketCloses},
        {"through the router, at a second negotiation, a good one follows", false, true, NegotiatesAgain},
        {"direct, at a second negotiation, a good one follows", true, true, NegotiatesAgain},
    };
    const u32 requester = 0x41, rn = 0x10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        startTrace(t.trace);
        SilentDirectPeer peer;
        DirectClient client;
        TraceServerSim* sim = nullptr;
        if (c.direct) {
            ASSERT_EQ(connectDirect(t, &peer, &client, requester, i32(rn)), 1) << t.programOutput();
        } else if (c.second) {
            sim = new TraceServerSim;
            ASSERT_EQ(t.connectClient(sim, requester, i32(rn)), 1) << t.programOutput();
        } else {
            ASSERT_EQ(askConnection(t, nullptr, requester, rn), 1) << t.programOutput();
        }
        ASSERT_TRUE(t.hold()) << t.programOutput();
        ASSERT_TRUE(sendTagsOutOfOrder(c.direct ? client.transport : t.router.transport(), rn, u32(t.serviceRN)));
        if (c.then == RouterDrops) {
            ASSERT_TRUE(t.dropClient(i32(rn)));
        } else if (c.then == SocketCloses) {
            client.transport->close();
        } else {
            QTPStatus st;
            (c.direct ? client.sim : sim)->sendNegotiate(false, nullptr, &st);
            ASSERT_TRUE(st.ok()) << st.text;
        }
        ASSERT_TRUE(t.resume());
        std::map<u64, int> drops;
        if (c.then == RouterDrops) {
            ASSERT_TRUE(askUntilAnswered(t)) << t.programOutput();
            drops = dropsOf(t);
        } else {
            ASSERT_TRUE(awaitDrops(t, rn, 1, &drops)) << t.programOutput();
        }
        const std::map<u64, int> told = c.then == RouterDrops ? std::map<u64, int>() : std::map<u64, int>{{rn, 1}};
        EXPECT_EQ(drops, told);
        EXPECT_EQ(said(t, closedWarning(c.direct, requester, kTagsOutOfOrder), {t.trace}), 1u) << t.programOutput();
        EXPECT_EQ(said(t, kTagsOutOfOrder, {t.trace}), 1u) << t.programOutput();
        QTPValue reply;
        ASSERT_TRUE(t.trace->initialize(demo.init_data, demo.elf.c_str(), &reply)) << t.programOutput();
        EXPECT_EQ(reply.numberOf("result"), 1u);
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
        if (sim) sim->release();
        EXPECT_EQ(t.programOutput().find("Sanitizer"), std::string::npos) << t.programOutput();
    }
}

// The router connection is lost while the trace server set up through the
// router and, last, two direct clients are served: the router's socket
// closes, or the program refuses a later negotiation of the router's own.
// The program ends with exit 1 and says why on standard error, as it does
// without direct clients, whichever client's pane gets it as well.
TEST_F(RouterMode, ALostRouterIsSaidOnStandardErrorWhoeverWasServedLast) {
    struct Case {
        const char* name;
        u32 directClients;
        bool refused;  // the router's negotiation is refused, its socket stays open
        std::string says;
    } cases[] = {
        {"the socket closes, no direct client", 0, false, "The connection to the ServiceRouter was lost: "},
        {"the socket closes, two direct clients", 2, false, "The connection to the ServiceRouter was lost: "},
        {"refused negotiation, two direct clients", 2, true,
         "The connection to the ServiceRouter was lost: Negotiation of ServiceRouter refused: its tags are not in "
         "sorted order (\"name\" before \"echo\").\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t;
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        startTrace(t.trace);
        SilentDirectPeer peer;
        DirectClient clients[2];
        for (u32 i = 0; i < c.directClients; i++) {
            ASSERT_EQ(connectDirect(t, &peer, &clients[i], 0x41, i32(0x10000 + i)), 1) << t.programOutput();
            startTrace(clients[i].sim);
        }
        if (c.refused) {
            ASSERT_TRUE(sendTagsOutOfOrder(t.router.transport(), 1, 2));
        } else {
            // What the program wrote is read first, so that the close ends
            // the connection (with unread input it would reset it).
            t.router.drain();
            t.router.closeConnection();
        }
        EXPECT_EQ(t.waitExit(), 1) << t.programOutput();
        EXPECT_EQ(occurrences(t.programOutput(), "error: " + c.says), 1u) << t.programOutput();
        EXPECT_EQ(t.programOutput().find("Sanitizer"), std::string::npos) << t.programOutput();
        EXPECT_TRUE(leftovers(t).empty());
    }
}

// The whiteboard's connection handed out with a pair of routing numbers the
// program cannot use: two equal numbers, or the pair of a connection in
// use (the router's own). The program refuses it at once with a warning
// naming the pair, tells the router to drop a pair that is not in use and
// gives back a local number that is not its own, never touches a pair in
// use, and starts up at once to serve its trace server without a whiteboard.
TEST_F(RouterMode, AWhiteboardPairThatCannotBeUsedIsRefusedAtOnce) {
    struct Case {
        const char* name;
        u32 local, service;
        const char* why;
        bool dropped, released;
    } cases[] = {
        {"two equal numbers", 0x200, 0x200, "two equal routing numbers (0x200, 0x200)", true, true},
        {"two equal numbers, the router connection's own", 2, 2, "two equal routing numbers (0x2, 0x2)", true, false},
        {"the router connection's pair", 2, 1, "the routing numbers of one in use (0x2, 0x1)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSession t(false);
        // No time limit of the program's own ends the start-up early.
        t.env = {negotiationLimit(600000)};
        t.router.addService("WhiteBoard", [&](RouterPeer&, const QTPValue&, QTPValue* reply) {
            (*reply)["localRN"] = QTPValue::num(c.local);
            (*reply)["wasFound"] = QTPValue::num(1);
            (*reply)["wasAccepted"] = QTPValue::num(1);
            (*reply)["serviceRN"] = QTPValue::num(c.service);
            (*reply)["plugin_id"] = QTPValue::num(0x30);
            (*reply)["plugin_pid"] = QTPValue::num(u32(getpid()));
        });
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        const double startS = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        printf("%s: the trace server was connected %.2f s after the start\n", c.name, startS);
        startTrace(t.trace);
        size_t drops = 0, releases = 0;
        for (const PeerMessage& m : t.router.received()) {
            if (m.name == "DropServiceConnection") {
                drops++;
                EXPECT_EQ(m.fields.numberOf("localRN"), c.local);
                EXPECT_EQ(m.fields.numberOf("serviceRN"), c.service);
            } else if (m.name == "ReleaseRN") {
                releases++;
                EXPECT_EQ(m.fields.numberOf("rn"), c.local);
            }
        }
        EXPECT_EQ(drops, c.dropped ? 1u : 0u);
        EXPECT_EQ(releases, c.released ? 1u : 0u);
        const std::string out = t.programOutput();
        EXPECT_EQ(occurrences(out, std::string("warning: Refused the connection to the service \"WhiteBoard\": The "
                                               "ServiceRouter gave the connection ") +
                                       c.why + ".\n"),
                  1u)
            << out;
        EXPECT_EQ(out.find("Whiteboard timeout expired"), std::string::npos) << out;
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
    }
}

// ---- a trace server that reads slowly ----

i32 sendRowOf(TraceServerSim* t, const char* name) {
    for (i32 i = 0; i < t->sendCount(); i++)
        if (!strcmp(t->sendRow(i)->name, name)) return i;
    return -1;
}

// Queues the request `name` of the trace server t, its body written by
// `body`, without waiting and without reading anything: its sequence, 0 when
// it was not queued. A reply it asks for is kept when it comes, as one
// waited for, until it is taken.
u32 queueRequest(TraceServerSim* t, const char* name, const std::function<void(QTPMessage*)>& body) {
    const i32 row = sendRowOf(t, name);
    QTPTransport* tr = t->getTransport();
    if (row < 0 || !tr) return 0;
    const bool reply = (t->sendRow(row)->flags & QTP_ROW_REPLY) != 0 || t->sendSpec(row).hasReplyPart;
    QTPMessage* m = tr->newRequest(u32(t->localRN()), u32(t->remoteRN()), QTP_KIND_BINARY, t->sendRow(row)->id,
                                   reply ? QTP_FLAG_REPLY_REQUESTED : QTP_FLAG_ONE_WAY);
    body(m);
    const u32 seq = tr->enqueueMessage(m);
    m->destroy();
    if (seq && reply) qtp_message_delivery(tr)->awaited.insert(seq);
    return seq;
}

// The burst of the trace server t that reads slowly, queued at once: two
// CheckConfigItemChange of 100,000 items and one of 36,388 (replies of 16.0,
// 16.0 and 5.8 MB: more than the program's send queue holds at once; fewer
// items under the sanitizers, where lists this long take minutes, still more
// than the queue holds before the program holds the reader back), then
// `appInfos` AppInfoUpdated and a Decode of the demo's trace in the segment
// `key`. The requests with a reply, in order: their sequences and names
// (none 0 when all were queued).
std::vector<std::pair<u32, const char*>> queueBurst(TraceServerSim* t, const DemoFixture& demo, u32 appInfos,
                                                    u32 key) {
    std::vector<std::pair<u32, const char*>> asked;
    const i32 change = sendRowOf(t, "CheckConfigItemChange"), app = sendRowOf(t, "AppInfoUpdated");
    if (change < 0 || app < 0) return {{0, "the rows"}};
    ListMessageForm form;
    form.path = {"items_in", "items"};
    form.elementFields = {"type", "name"};
    for (u32 items : {100000u, 100000u, 36388u}) {
        form.elements = GEN_ADDRESS_SANITIZER ? items * 2 / 5 : items;
        auto body = [&](QTPMessage* m) { trace_server_put_list_message(m, *t, t->sendSpec(change).request, form); };
        asked.emplace_back(queueRequest(t, "CheckConfigItemChange", body), "CheckConfigItemChange");
    }
    QTPValue info = QTPValue::record();
    info["app_info"] = tp_app_info_to(demo.app_info);
    for (u32 i = 0; i < appInfos; i++) {
        auto body = [&](QTPMessage* m) { t->writeFields(m, t->sendSpec(app).request, info); };
        asked.emplace_back(queueRequest(t, "AppInfoUpdated", body), "AppInfoUpdated");
    }
    const u32 n = u32(demo.raw.size());
    if (!t->decode(key, 0, n, n, true, true, nullptr, false)) asked.emplace_back(0, "Decode");
    return asked;
}

// Writes what the transport has queued for ms milliseconds, reading nothing
// (`meanwhile` runs between the writes).
void writeOnly(QTPTransport* t, int ms, const std::function<void()>& meanwhile) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{t->waitSocket(), POLLOUT, 0};
        if (t->hasQueuedOutput() && !t->isDead() && poll(&p, 1, 1) == 1) t->handleWrite();
        if (meanwhile) meanwhile();
        if (!t->hasQueuedOutput()) usleep(1000);
    }
}

// A trace server that decodes the demo's trace (n units in the segment
// `key`) again and again, its connection serviced by `service` alone: each
// answer must be the stand-alone decode's packets. When the program may end
// meanwhile, `programEnded` waits for that end: an answer whose output
// cannot be read is then taken as sent just before the program ended and
// removed its segments, and no more is asked.
struct RepeatedDecodes {
    TraceServerSim* t;
    u32 key, n;
    const std::vector<u8>& reference;
    std::function<void()> service;
    std::function<bool()> programEnded = nullptr;
    size_t answered = 0;
    bool asking = false, over = false;
    void step() {
        service();
        if (asking && t->responses.size() > answered) {
            const DecodeResult& r = t->responses.back();
            const std::vector<u8> out = TraceServerSim::readOutput(r);
            asking = false;
            if (out.empty() && programEnded && programEnded()) {
                over = true;
                return;
            }
            EXPECT_EQ(out, reference) << "answer " << answered << ": " << r.num_packets << " packets in segment "
                                      << r.shm_key << ", stop reason " << r.stop_reason << ", error "
                                      << (r.error_description ? r.error_description : "none");
            EXPECT_TRUE(t->shmDone(r.shm_key, false));
            answered++;
        }
        if (!asking && !over && !t->getTransport()->isDead())
            asking = t->decode(key, 0, n, n, true, true, nullptr, false);
    }
};

// What a trace server that read slowly was answered: its requests with a
// reply, and its Decode.
struct SlowAnswers {
    size_t replies = 0, errorReplies = 0, none = 0;
    bool inOrder = true;  // the replies came in the order asked
    bool decodeAnswered = false;
};

// Takes the replies that the trace server t was sent for the requests
// `asked` (sequence, name).
SlowAnswers takeAnswers(TraceServerSim* t, const std::vector<std::pair<u32, const char*>>& asked) {
    SlowAnswers a;
    QTPMessageDelivery* d = qtp_message_delivery(t->getTransport());
    std::vector<u32> came, expected;
    for (QTPMessage* r : d->replies) came.push_back(r->reply_sequence);
    for (const auto& [seq, name] : asked) {
        QTPMessage* r = d->takeReply(seq);
        d->awaited.erase(seq);
        if (!r) {
            a.none++;
            continue;
        }
        expected.push_back(seq);
        QTPValue reply;
        QTPStatus st;
        (t->takeReply(sendRowOf(t, name), r, &reply, &st) ? a.replies : a.errorReplies)++;
        r->destroy();
    }
    a.inOrder = came == expected;
    a.decodeAnswered = !t->responses.empty();
    return a;
}

// The two trace servers of a slow-reader session: the session's own on the
// router's connection and a direct client; `slow` is the one that reads
// slowly, `other` the other, each serviced alone by its service function.
struct TwoTraceServers {
    SilentDirectPeer peer;
    DirectClient client;
    TraceServerSim* slow = nullptr;
    TraceServerSim* other = nullptr;
    std::function<void()> serviceOther;
    bool connect(TraceSession& t, bool slowIsDirect) {
        if (connectDirect(t, &peer, &client, 0x41, 0x10000) != 1) return false;
        slow = slowIsDirect ? client.sim : t.trace;
        other = slowIsDirect ? t.trace : client.sim;
        if (slowIsDirect)
            serviceOther = [&t] { t.router.pump(0); };
        else
            serviceOther = [this] {
                if (!client.transport->isDead()) client.transport->serviceOnce(0);
            };
        return true;
    }
};

// A trace server sends its burst (queueBurst: requests whose replies are more
// than the program's send queue holds, AppInfoUpdated messages and a Decode)
// at once, reads nothing for 10 s, then everything. The program takes the
// connection's requests only while their answers can be queued: once the
// peer reads, every request is answered, none with an error reply, in the
// order asked, and the Decode with the stand-alone decode's packets; nothing
// is said of an answer that could not be sent. The other trace server (direct
// when the slow one is on the router's connection, and the other way round)
// is served all the while: it decodes again and again.
TEST_F(RouterMode, ATraceServerThatReadsSlowlyGetsEveryAnswerInOrderAndTheOtherIsServedMeanwhile) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    struct Case {
        const char* name;
        bool direct;  // the slow trace server is the direct client
        u32 appInfos;
    } cases[] = {
        {"on the router's connection, with 400 AppInfoUpdated", false, 400},
        {"on the router's connection, the three large requests alone", false, 0},
        {"on a direct connection, with 400 AppInfoUpdated", true, 400},
    };
    // Each row is a program of its own; they run side by side.
    struct Row {
        explicit Row(const Case& c) : c(c) {}
        Case c;
        TraceSession t;
        TwoTraceServers two;
        std::vector<std::pair<u32, const char*>> asked;
        size_t said = 0;  // of the program's output, before the burst
        std::unique_ptr<RepeatedDecodes> other;
        bool came = false;  // every answer has come
        double readS = 0;
    };
    std::vector<std::unique_ptr<Row>> rows;
    for (const Case& c : cases) {
        rows.emplace_back(new Row(c));
        Row& r = *rows.back();
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(r.t.start(kProgram, {})) << r.t.programOutput();
        ASSERT_TRUE(r.t.connectTraceServer()) << r.t.programOutput();
        ASSERT_TRUE(r.two.connect(r.t, c.direct)) << r.t.programOutput();
        TraceServerSim* slow = r.two.slow;
        startTrace(slow);
        startTrace(r.two.other);
        const u32 slowKey = slow->makeSegment(demo.raw), otherKey = r.two.other->makeSegment(demo.raw);
        ASSERT_TRUE(slowKey && otherKey);
        r.asked = queueBurst(slow, demo, c.appInfos, slowKey);
        for (const auto& a : r.asked) ASSERT_NE(a.first, 0u) << a.second;
        r.said = r.t.programOutput().size();
        r.other.reset(new RepeatedDecodes{r.two.other, otherKey, u32(demo.raw.size()), reference, r.two.serviceOther});
    }

    // Nothing is read for 10 s; the other trace servers decode meanwhile.
    const auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(10000);
    while (std::chrono::steady_clock::now() < pause) {
        bool wrote = false;
        for (auto& r : rows) {
            QTPTransport* t = r->two.slow->getTransport();
            pollfd p{t->waitSocket(), POLLOUT, 0};
            if (t->hasQueuedOutput() && !t->isDead() && poll(&p, 1, 0) == 1) {
                t->handleWrite();
                wrote = true;
            }
            r->other->step();
        }
        if (!wrote) usleep(1000);
    }
    for (auto& r : rows) {
        SCOPED_TRACE(r->c.name);
        EXPECT_TRUE(r->two.slow->responses.empty());
        EXPECT_GE(r->other->answered, 1u) << r->t.programOutput().substr(r->said);
    }

    // Then everything is read.
    auto allCame = [](Row& r) {
        r.other->step();
        if (r.c.direct && !r.two.client.transport->isDead()) r.two.client.transport->serviceOnce(0);
        QTPMessageDelivery* d = qtp_message_delivery(r.two.slow->getTransport());
        size_t replies = 0;
        for (QTPMessage* m : d->replies) replies += m->reply_sequence != 0;
        return replies >= r.asked.size() && !r.two.slow->responses.empty();
    };
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + std::chrono::milliseconds(60000);
    for (bool all = false; !all && std::chrono::steady_clock::now() < until;) {
        all = true;
        for (auto& r : rows) {
            if (r->came) continue;
            r->t.sampleMemory();
            r->t.router.pump(0);
            r->came = allCame(*r);
            r->readS = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            all = all && r->came;
        }
        usleep(500);
    }
    for (auto& row : rows) {
        Row& r = *row;
        SCOPED_TRACE(r.c.name);
        TraceServerSim* slow = r.two.slow;
        const SlowAnswers a = takeAnswers(slow, r.asked);
        const std::string out = r.t.programOutput().substr(r.said);
        printf("%s: %zu requests with a reply: %zu replies, %zu error replies, %zu none; the Decode %s; read in "
               "%.1f s; the other decoded %zu times meanwhile; said: %zu replies that cannot be sent, %zu Decodes "
               "not answered\n",
               r.c.name, r.asked.size(), a.replies, a.errorReplies, a.none,
               a.decodeAnswered ? "answered" : "not answered", r.readS, r.other->answered,
               occurrences(out, "cannot be sent"), occurrences(out, "was not answered"));
        EXPECT_EQ(a.replies, r.asked.size());
        EXPECT_EQ(a.errorReplies, 0u);
        EXPECT_EQ(a.none, 0u);
        EXPECT_TRUE(a.inOrder);
        EXPECT_TRUE(a.decodeAnswered);
        if (a.decodeAnswered) {
            EXPECT_EQ(slow->responses[0].error_description, nullptr) << slow->responses[0].error_description;
            EXPECT_EQ(TraceServerSim::readOutput(slow->responses[0]), reference);
        }
        for (const char* bad : {"cannot be sent", "was not answered", "are refused"})
            EXPECT_EQ(out.find(bad), std::string::npos) << out.substr(0, 2000);

        ASSERT_TRUE(r.t.dropClient(r.two.client.rn));
        ASSERT_TRUE(r.t.dropTraceServer());
        EXPECT_EQ(r.t.waitExit(), 0) << r.t.programOutput().substr(0, 3000);
        EXPECT_TRUE(leftovers(r.t).empty());
    }
}

// The same burst from a trace server that never reads again: the program
// drops its connection once nothing of what waits for it has been read for
// the write limit (2 s here), and says so. A direct connection goes alone
// (a warning names it and the reason, the router is told to drop it) and the
// trace server on the router's connection is served before, meanwhile and
// after; the router's connection takes every connection with it, the run
// ending with exit code 1 and the reason, while the direct trace server is
// served until then. The program's memory stays bounded throughout.
TEST_F(RouterMode, ATraceServerThatNeverReadsAgainIsDroppedAtTheWriteLimitAndThatIsSaid) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    const long quiet = quietPeakKb(kProgram);
    ASSERT_GT(quiet, 0);
    const int limitMs = 2000;
    const std::string why = "[handleWrite]: the peer has read nothing of what waits to be sent to it for " +
                            std::to_string(limitMs) + " ms, the write limit";
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "on a direct connection" : "on the router's connection");
        TraceSession t;
        t.env = {std::string(QTPTransport::kWriteLimitVariable) + "=" + std::to_string(limitMs)};
        {
            SmallQuarantine quarantine;
            ASSERT_TRUE(t.start(kProgram, {})) << t.programOutput();
        }
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        TwoTraceServers two;
        ASSERT_TRUE(two.connect(t, direct)) << t.programOutput();
        startTrace(two.slow);
        startTrace(two.other);
        const u32 slowKey = two.slow->makeSegment(demo.raw), otherKey = two.other->makeSegment(demo.raw);
        ASSERT_TRUE(slowKey && otherKey);
        const auto asked = queueBurst(two.slow, demo, 400, slowKey);
        for (const auto& a : asked) ASSERT_NE(a.first, 0u) << a.second;
        RepeatedDecodes other{two.other, otherKey, u32(demo.raw.size()), reference, two.serviceOther};
        // Losing the router's connection ends the program, and with it the
        // output of a Decode it answered just before.
        if (!direct) other.programEnded = [&] { return t.waitExit() == 1; };
        auto decodeOther = [&] {
            other.step();
            t.sampleMemory();
        };
        QTPTransport* slowTransport = two.slow->getTransport();
        const auto began = std::chrono::steady_clock::now();
        // Written, never read, until the program has dropped the connection.
        const std::string ended = direct ? closedWarning(true, 0x41, why)
                                         : "error: The connection to the ServiceRouter was lost: " + why + ".\n";
        // Said on standard error, or on the pane of the trace server served
        // last.
        auto saidEnd = [&] { return said(t, ended, {t.trace, two.client.sim}); };
        while (saidEnd() == 0 &&
               std::chrono::steady_clock::now() - began < std::chrono::milliseconds(TraceSession::kWaitMs))
            writeOnly(slowTransport, 100, decodeOther);
        const double droppedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const std::string out = t.programOutput();
        printf("%s: dropped %.1f s after the burst; the other decoded %zu times; peak %ld KiB (quiet %ld KiB)\n",
               direct ? "direct" : "router", droppedS, other.answered, t.peakMemoryKb(), quiet);
        // Once; what ends the run is on standard error whatever else has it.
        EXPECT_EQ(direct ? saidEnd() : occurrences(out, ended), 1u) << out.substr(0, 3000);
        EXPECT_GE(droppedS, limitMs / 1000.0);
        EXPECT_GE(other.answered, 1u);
        EXPECT_LT(t.peakMemoryKb(), quiet + kHostileBoundKb);
        EXPECT_TRUE(two.slow->responses.empty());
        if (direct) {
            // The program closed the socket; the router was told to drop the
            // connection; the other trace server is served on.
            std::map<u64, int> drops;
            ASSERT_TRUE(awaitDrops(t, u64(two.client.rn), 1, &drops)) << t.programOutput();
            EXPECT_EQ(drops, (std::map<u64, int>{{u64(two.client.rn), 1}}));
            const size_t before = other.answered;
            ASSERT_TRUE(t.pumpUntil(
                [&] {
                    decodeOther();
                    return other.answered > before;
                },
                TraceSession::kWaitMs));
            ASSERT_TRUE(t.dropTraceServer());
            EXPECT_EQ(t.waitExit(), 0) << t.programOutput().substr(0, 3000);
        } else {
            EXPECT_EQ(t.waitExit(), 1) << out.substr(0, 3000);
        }
        EXPECT_TRUE(leftovers(t).empty());
    }
}
// ---- a peer that has finished writing ----

// Writes what the transport has queued until nothing is (the program reads
// it as it takes the messages), reading nothing, then, with halfClose,
// shuts the socket's writing side down: the peer has finished writing and
// still reads. False when the queue did not drain or the shutdown failed.
bool writeAll(TraceSession& t, QTPTransport* tr, bool halfClose) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TraceSession::kWaitMs);
    while (tr->hasQueuedOutput() && !tr->isDead() && std::chrono::steady_clock::now() < until) {
        t.sampleMemory();
        pollfd p{tr->waitSocket(), POLLOUT, 0};
        if (poll(&p, 1, 10) == 1) tr->handleWrite();
    }
    const bool drained = !tr->hasQueuedOutput();
    return drained && !tr->isDead() && (!halfClose || shutdown(tr->waitSocket(), SHUT_WR) == 0);
}

// A row of the half-close table, and the session that runs it: a program
// of its own, its slow trace server (on the router's connection or direct)
// and the other one.
struct HalfCloseCase {
    const char* name;
    bool direct;       // the slow trace server is the direct client
    bool decodeFirst;  // its Decode before its CheckConfigItemChange
    u32 items;         // of its CheckConfigItemChange (0: none is sent)
    bool halfClose;    // it shuts its writing side down
};
struct HalfCloseRow {
    explicit HalfCloseRow(const HalfCloseCase& c) : c(c) {}
    HalfCloseCase c;
    TraceSession t;
    TwoTraceServers two;
    std::vector<std::pair<u32, const char*>> asked;
    u32 slowKey = 0, otherKey = 0;
    std::unique_ptr<RepeatedDecodes> other;
    // What it was answered, taken as soon as everything came (its end
    // follows at once, and with it the connection's replies and output).
    bool answered = false;
    SlowAnswers answers;
    DecodeResult decodeAnswer{};
    // The slow trace server's transport, and how it and the other are
    // serviced.
    QTPTransport* slowTransport() const { return two.slow->getTransport(); }
    void serviceSlow() {
        if (c.direct) {
            if (!two.client.transport->isDead()) two.client.transport->serviceOnce(0);
        } else {
            t.router.pump(0);
        }
    }
    bool allAnswered() {
        QTPMessageDelivery* d = qtp_message_delivery(slowTransport());
        size_t replies = 0;
        for (QTPMessage* r : d->replies) replies += r->reply_sequence != 0;
        return replies >= asked.size() && !two.slow->responses.empty();
    }
    // Services the slow trace server once and takes its answers once all
    // have come. They are taken before the connection is serviced again:
    // the service that reads its end closes it, and the close throws away
    // replies not taken.
    void step() {
        if (answered) return;
        serviceSlow();
        if (allAnswered()) {
            answers = takeAnswers(two.slow, asked);
            decodeAnswer = two.slow->responses[0];
            answered = true;
        }
    }
    // Takes the answers before waiting for the program's end (which
    // services the router's connection): they were written before it ended.
    bool programEnded() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TraceSession::kWaitMs);
        while (!answered && !slowTransport()->isDead() && std::chrono::steady_clock::now() < until) {
            step();
            usleep(500);
        }
        return t.waitExit() == 1;
    }
};

// A trace server queues its requests (a Decode and a CheckConfigItemChange
// whose reply is more than the sockets take at once: 16 MB for 100,000
// items, above the 10 MiB at which the program holds its reader back, so
// that the Decode waits for the peer to read; 6.4 MB for 40,000, which the
// Decode's answer follows), writes them all, shuts its writing side down,
// reads nothing for 1.5 s, then reads everything. It gets every answer,
// the reply and the Decode's (the stand-alone decode's packets), and only
// then does its connection end: a direct one is closed by the program and
// the router told to drop it, once, while the trace server on the router's
// connection is served throughout and the program goes on; the router's
// connection ends the run as the router's end always does (exit code 1,
// said on standard error) once its answers are written, and takes the
// direct trace server (served meanwhile) with it. Nothing is said lost.
// The controls: the same without the half-close (the connection stays),
// and a half-closed Decode alone. The program once closed the connection
// at the end of file, and its close threw away what was queued: the large
// reply, or both answers, never came, and nothing was said.
TEST_F(RouterMode, APeerThatFinishedWritingGetsEveryAnswerQueuedForItBeforeItsConnectionEnds) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    // Lists this long are slow to build under the sanitizers: the large
    // reply is there only just above the hold-back bound, the smaller only
    // just above what the sockets take.
    const u32 large = GEN_ADDRESS_SANITIZER ? 70000 : 100000, small = GEN_ADDRESS_SANITIZER ? 30000 : 40000;
    const HalfCloseCase cases[] = {
        {"direct: Decode, then CheckConfigItemChange (large)", true, true, large, true},
        {"router's connection: Decode, then CheckConfigItemChange (large)", false, true, large, true},
        {"direct: CheckConfigItemChange (small), then Decode", true, false, small, true},
        {"router's connection: CheckConfigItemChange (small), then Decode", false, false, small, true},
        {"control, direct: Decode, then CheckConfigItemChange (large), no half-close", true, true, large, false},
        {"control, router's connection: a half-closed Decode alone", false, true, 0, true},
    };
    std::vector<std::unique_ptr<HalfCloseRow>> rows;
    for (const HalfCloseCase& c : cases) rows.emplace_back(new HalfCloseRow(c));
    const u32 n = u32(demo.raw.size());
    // Each row is a program of its own; they run side by side.
    for (auto& row : rows) {
        HalfCloseRow& r = *row;
        SCOPED_TRACE(r.c.name);
        ASSERT_TRUE(r.t.start(kProgram, {})) << r.t.programOutput();
        ASSERT_TRUE(r.t.connectTraceServer()) << r.t.programOutput();
        ASSERT_TRUE(r.two.connect(r.t, r.c.direct)) << r.t.programOutput();
        // The slow trace server's socket takes 64 KiB (the system doubles
        // it), not the megabytes it would grow to: what the program queues
        // beyond that and its own socket's 4 MiB waits for the peer to read.
        const int taken = 65536;
        ASSERT_EQ(setsockopt(r.slowTransport()->waitSocket(), SOL_SOCKET, SO_RCVBUF, &taken, sizeof taken), 0);
        startTrace(r.two.slow);
        startTrace(r.two.other);
        r.slowKey = r.two.slow->makeSegment(demo.raw);
        r.otherKey = r.two.other->makeSegment(demo.raw);
        ASSERT_TRUE(r.slowKey && r.otherKey);
        r.other.reset(new RepeatedDecodes{r.two.other, r.otherKey, n, reference, r.two.serviceOther});
        // Losing the router's connection ends the program, and with it the
        // output of a Decode it answered just before.
        if (!r.c.direct) r.other->programEnded = [&r] { return r.programEnded(); };
    }
    for (auto& row : rows) {
        HalfCloseRow& r = *row;
        SCOPED_TRACE(r.c.name);
        TraceServerSim* slow = r.two.slow;
        const i32 change = sendRowOf(slow, "CheckConfigItemChange");
        ASSERT_GE(change, 0);
        ListMessageForm form;
        form.path = {"items_in", "items"};
        form.elementFields = {"type", "name"};
        form.elements = r.c.items;
        auto askChange = [&] {
            if (r.c.items == 0) return;
            auto body = [&](QTPMessage* m) {
                trace_server_put_list_message(m, *slow, slow->sendSpec(change).request, form);
            };
            r.asked.emplace_back(queueRequest(slow, "CheckConfigItemChange", body), "CheckConfigItemChange");
        };
        if (!r.c.decodeFirst) askChange();
        ASSERT_TRUE(slow->decode(r.slowKey, 0, n, n, true, true, nullptr, false));
        if (r.c.decodeFirst) askChange();
        for (const auto& a : r.asked) ASSERT_NE(a.first, 0u) << a.second;
        ASSERT_TRUE(writeAll(r.t, r.slowTransport(), r.c.halfClose)) << r.t.programOutput();
    }
    // Nothing is read for 1.5 s, and until every other trace server whose
    // slow one waits for a large answer has been answered once (on a loaded
    // machine its first decode may take longer than the pause): the other
    // trace servers decode meanwhile.
    auto otherSteps = [&] {
        for (auto& r : rows) r->other->step();
    };
    auto othersServed = [&] {
        for (auto& r : rows)
            if (r->c.items != 0 && r->other->answered == 0) return false;
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto pause = start + std::chrono::milliseconds(1500);
    const auto served = start + std::chrono::milliseconds(TraceSession::kWaitMs);
    while (std::chrono::steady_clock::now() < pause ||
           (!othersServed() && std::chrono::steady_clock::now() < served)) {
        otherSteps();
        usleep(1000);
    }
    // (A Decode alone is answered at once: its answer fits in the sockets.)
    for (auto& r : rows) {
        if (r->c.items != 0) {
            EXPECT_TRUE(r->two.slow->responses.empty()) << r->c.name;
        }
    }
    // Then everything is read.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TraceSession::kWaitMs);
    auto allDone = [&] {
        for (auto& r : rows)
            if (!r->answered) return false;
        return true;
    };
    while (!allDone() && std::chrono::steady_clock::now() < until) {
        for (auto& r : rows) {
            if (r->answered) continue;
            r->step();
            r->other->step();
            r->t.sampleMemory();
        }
        usleep(500);
    }
    // What each got, all told before any is judged.
    for (auto& r : rows) {
        const SlowAnswers a = r->answered ? r->answers : takeAnswers(r->two.slow, r->asked);
        printf("%s: %zu of %zu replies, the Decode %s\n", r->c.name, a.replies, r->asked.size(),
               a.decodeAnswered ? "answered" : "not answered");
    }
    for (auto& row : rows) {
        HalfCloseRow& r = *row;
        SCOPED_TRACE(r.c.name);
        const SlowAnswers& a = r.answers;
        ASSERT_TRUE(r.answered) << r.t.programOutput().substr(0, 3000);
        EXPECT_EQ(a.replies, r.asked.size());
        EXPECT_EQ(a.errorReplies, 0u);
        // The stand-alone decode's packets (counted: the connection, and
        // the output segments with it, may have gone by now).
        const DecodeResult& answer = r.decodeAnswer;
        EXPECT_EQ(answer.error_description, nullptr) << answer.error_description;
        EXPECT_EQ(answer.num_packets * sizeof(TS_Packet), reference.size());
        if (r.c.items != 0) {
            EXPECT_GE(r.other->answered, 1u) << "the other trace server was served meanwhile";
        }
        if (r.c.direct) {
            // A direct connection ends alone, once its answers are out (a
            // control that has not finished writing stays); the router is
            // told to drop it once, nothing is said of it, and the program
            // serves the trace server on the router's connection on.
            DirectClient& c = r.two.client;
            if (r.c.halfClose) {
                ASSERT_TRUE(pumpClient(r.t, c, [&] { return c.transport->isDead(); })) << r.t.programOutput();
                std::map<u64, int> drops;
                ASSERT_TRUE(awaitDrops(r.t, u64(c.rn), 1, &drops)) << r.t.programOutput();
                EXPECT_EQ(drops, (std::map<u64, int>{{u64(c.rn), 1}}));
            } else {
                r.t.pumpUntil([] { return false; }, 200);
                EXPECT_FALSE(c.transport->isDead());
                ASSERT_TRUE(r.t.dropClient(c.rn));
            }
            const size_t before = r.other->answered;
            ASSERT_TRUE(r.t.pumpUntil(
                [&] {
                    r.other->step();
                    return r.other->answered > before;
                },
                TraceSession::kWaitMs));
            ASSERT_TRUE(r.t.dropTraceServer());
            EXPECT_EQ(r.t.waitExit(), 0) << r.t.programOutput().substr(0, 3000);
        } else {
            // The router's connection ends the run once its answers are
            // written; the direct trace server's connection goes with it.
            EXPECT_EQ(r.t.waitExit(), 1) << r.t.programOutput().substr(0, 3000);
            EXPECT_NE(r.t.programOutput().find(
                          "error: The connection to the ServiceRouter was lost: [handleRead]: peer has closed "
                          "connection.\n"),
                      std::string::npos)
                << r.t.programOutput().substr(0, 3000);
            DirectClient& c = r.two.client;
            EXPECT_TRUE(pumpClient(r.t, c, [&] { return c.transport->isDead(); }));
        }
        const std::string out = r.t.programOutput();
        const std::string slowDecode = "The Decode request for segment " + std::to_string(r.slowKey);
        for (const std::string& bad : {slowDecode, std::string("not written"), std::string("was closed: "),
                                       std::string("cannot be sent")})
            EXPECT_EQ(out.find(bad), std::string::npos) << out.substr(0, 3000);
        EXPECT_TRUE(leftovers(r.t).empty());
    }
}
// A trace server on a direct connection, its session recorded, queues a
// CheckConfigItemChange whose reply (6.4 MB) the sockets do not take at
// once and a Decode behind it, writes them and shuts its writing side down,
// and then never reads: it resets its connection once the Decode has been
// decoded, or reads nothing until the write limit (1 s here). The
// DecodeResponse queued behind the reply is never written: the program says
// on standard error which messages were lost and that the Decode was not
// answered, the transcript's output.bin does not hold the decode's output,
// and its replay says the trace server did not get the answer (exit code 1).
// The recording once counted an answer as given once it was queued.
TEST_F(RouterMode, AnAnswerThatWasNeverWrittenIsNotRecordedAsAnswered) {
    struct Case {
        const char* name;
        bool reset;  // the peer resets its connection; otherwise the write limit ends it
    } cases[] = {{"the peer resets", true}, {"the write limit", false}};
    const u32 items = GEN_ADDRESS_SANITIZER ? 30000 : 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = host_test::makeTempDir("neverwritten");
        TraceSession t;
        t.env = {std::string(QTPTransport::kWriteLimitVariable) + "=1000"};
        ASSERT_TRUE(t.start(kProgram, {"-transcript_dir", dir})) << t.programOutput();
        ASSERT_TRUE(t.connectTraceServer()) << t.programOutput();
        SilentDirectPeer peer;
        DirectClient client;
        ASSERT_EQ(connectDirect(t, &peer, &client, 0x41, 0x10000), 1) << t.programOutput();
        TraceServerSim* slow = client.sim;
        // Its socket takes 64 KiB (doubled by the system), not megabytes.
        const int taken = 65536;
        ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &taken, sizeof taken), 0);
        startTrace(slow);
        const u32 key = slow->makeSegment(demo.raw);
        ASSERT_NE(key, 0u);
        const u32 n = u32(demo.raw.size());
        const i32 change = sendRowOf(slow, "CheckConfigItemChange");
        ASSERT_GE(change, 0);
        ListMessageForm form;
        form.path = {"items_in", "items"};
        form.elementFields = {"type", "name"};
        form.elements = items;
        ASSERT_NE(queueRequest(slow, "CheckConfigItemChange",
                               [&](QTPMessage* m) {
                                   trace_server_put_list_message(m, *slow, slow->sendSpec(change).request, form);
                               }),
                  0u);
        ASSERT_TRUE(slow->decode(key, 0, n, n, true, true, nullptr, false));
        ASSERT_TRUE(writeAll(t, client.transport, true)) << t.programOutput();
        // The decode has run (its Decode is recorded as it runs), and its
        // answer is queued behind the reply.
        ASSERT_TRUE(t.pumpUntil(
            [&] {
                const std::vector<u8> m = read_file_bytes(dir + "/messages.json");
                return std::string(m.begin(), m.end()).find("\"Decode\"") != std::string::npos;
            },
            TraceSession::kWaitMs))
            << t.programOutput();
        if (c.reset) client.reset();
        // Queued and not written, or (the reset met as it was queued) not
        // sent: named as not answered, once.
        const std::string notAnswered = "The Decode request for segment " + std::to_string(key) + " (" +
                                        std::to_string(n) + " units from offset 0) was not answered: its "
                                        "DecodeResponse ";
        ASSERT_TRUE(t.pumpUntil([&] { return t.programOutput().find(notAnswered) != std::string::npos; },
                                TraceSession::kWaitMs))
            << t.programOutput();
        EXPECT_TRUE(slow->responses.empty());
        ASSERT_TRUE(t.dropTraceServer());
        EXPECT_EQ(t.waitExit(), 0) << t.programOutput();
        const std::string out = t.programOutput();
        EXPECT_EQ(occurrences(out, notAnswered), 1u) << out;
        // What was lost, named, with the reason.
        const size_t lost = out.find(" queued for 127.0.0.1 were not written: the reply to CheckConfigItemChange, "
                                     "DecodeResponse; the connection ended first: ");
        EXPECT_NE(lost, std::string::npos) << out;
        if (!c.reset) {
            EXPECT_NE(out.find("the write limit", lost), std::string::npos) << out;
        }
        // The transcript holds no output for it, and its replay says so.
        EXPECT_TRUE(read_file_bytes(dir + "/output.bin").empty());
        EXPECT_FALSE(transcript_marked_incomplete(dir.c_str()));
        const int status =
            std::system((kProgram + " -replay " + dir + " >/dev/null 2>" + dir + "/replay.err").c_str());
        const std::vector<u8> said = read_file_bytes(dir + "/replay.err");
        const std::string replayErrors(said.begin(), said.end());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << replayErrors;
        EXPECT_NE(replayErrors.find("its trace server did not get the answer"), std::string::npos) << replayErrors;
        EXPECT_TRUE(leftovers(t).empty());
    }
}
}  // namespace
