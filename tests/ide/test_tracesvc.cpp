// The TracePlugin service over a real loopback connection inside this
// process: a trace-server end (tools/tracepeer) drives a TracePluginQTP
// through the main road with the bundled demo fixture served from POSIX
// shared memory, and the decoded packets are compared byte for byte with
// the stand-alone replay of the same fixture by the program itself.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "host/plugin/trace_plugin.h"
#include "host/standalone/transcript.h"
#include "ide/tracesvc/tp_records.h"
#include "ide/tracesvc/tp_service.h"
#include "ide/tracesvc/tp_transcript.h"
#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_delivery.h"
#include "ide/transport/qtp_retry.h"
#include "demo_fixture.h"
#include "trace_server_sim.h"
#include "util/idle_notifier.h"

namespace {

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

// A log that keeps its finished lines.
struct LineLog : QTPLog {
    std::vector<std::string> lines;
    void writeLine(const char* text) override { lines.push_back(text); }
    std::string find(const std::string& prefix) const {
        for (const std::string& l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) return l;
        return "";
    }
};

void pass(int wait_ms = 20) {
    IdleNotifier* loop = IdleNotifier::get();
    loop->notifyIdle(false);
    loop->notifyTimers(false);
    loop->notifySocketActivity(wait_ms, true, false);
}

template <typename F>
bool passUntil(F done, int passes = 500) {
    for (int i = 0; i < passes && !done(); i++) pass();
    return done();
}

// An endpoint that can have its connection dropped, and its last reference
// given up, while a decode is answering (as the router client does when the
// connection ends in the middle of a decode).
struct DroppingQTP : TracePluginQTP {
    using TracePluginQTP::TracePluginQTP;
    bool dropInAnswer = false;
    bool* answered = nullptr;
    // Records the session from now on into the directory, as a connection
    // made with "-transcript_dir DIR" does; the recording ends when the
    // last holder of it (the endpoint, a waiting decode) lets it go.
    void recordInto(const std::string& dir) {
        TracePluginTranscript::setDirectory(dir);
        m_transcript = TracePluginTranscript::forConnection();
        TracePluginTranscript::setDirectory("");
    }
    void endRecording() { m_transcript.reset(); }
    void sendDecodeResponse(DecodeResult* result) override {
        if (dropInAnswer) {
            dropInAnswer = false;
            markDown();
            release();
        }
        TracePluginQTP::sendDecodeResponse(result);
        if (answered) *answered = true;
    }
    // Run when a message has been handled, before its reply is sent (the
    // limits the reply is sent under can be lowered there), and when a reply
    // could not be sent, before that is said.
    std::function<void()> handled;
    std::function<void()> replyFailed;
    void handleMessage(i32 index, const QTPValue& request, QTPValue* reply) override {
        TracePluginQTP::handleMessage(index, request, reply);
        if (handled) handled();
    }
    void replyNotSent(u32 kind, const char* name, const std::string& why, bool answered_instead) override {
        if (replyFailed) replyFailed();
        TracePluginQTP::replyNotSent(kind, name, why, answered_instead);
    }
};

struct Service : ::testing::Test {
    QTPTransport* ta = nullptr;  // trace server's end
    QTPTransport* tb = nullptr;  // plug-in's end
    QTPSocketListener* la = nullptr;
    QTPSocketListener* lb = nullptr;
    TraceServerSim* server = nullptr;
    DroppingQTP* plugin = nullptr;
    LineLog serverLog, pluginLog;
    DemoFixture demo;

    void SetUp() override {
        gen_setprogdir(ETM4_PROGRAM_DIR);
        gen_switch_table_init();
        qtp_install_delivery();
        ASSERT_TRUE(demo.load());
        QTPStatus st;
        ASSERT_TRUE(loopback_pair(&ta, &tb, &st)) << st.text;
        la = new QTPSocketListener(ta);
        lb = new QTPSocketListener(tb);
        server = new TraceServerSim;
        server->setLogs(&serverLog);
        server->attach(ta, 0, 0, 1);
        server->setHandler(new IdleConnRetryHandler(server, 10000, 20));
        plugin = new DroppingQTP(tb, 2, 1);
        plugin->setLogs(&pluginLog);
        QTPStatus sa, sb;
        plugin->sendNegotiate(true, nullptr, &sb);
        server->negotiate(server->getHandler(), &sa);
        ASSERT_EQ(sa.code, 0u) << sa.text;
        plugin->awaitTags(plugin->getHandler(), &sb);
        ASSERT_EQ(sb.code, 0u) << sb.text;
    }

    // Decodes the demo's trace as one chunk: the packets are reference.
    void expectDemoDecode(const std::vector<u8>& reference) {
        const u32 key = server->makeSegment(demo.raw);
        const u32 n = u32(demo.raw.size());
        ASSERT_TRUE(server->decode(key, 0, n, n, true, true, nullptr, true));
        ASSERT_TRUE(passUntil([&] { return !server->responses.empty(); }));
        EXPECT_EQ(TraceServerSim::readOutput(server->responses.back()), reference);
        ASSERT_TRUE(server->shmDone(server->responses.back().shm_key, true));
        server->releaseSegment();
    }

    // The demo's stand-alone decode, the reference of a decode here (empty
    // when it failed); then the trace started, whose configuration goes to
    // *configured.
    std::vector<u8> startTraceKeeping(TraceConfigItems* configured) {
        std::vector<u8> reference = demo_standalone_replay(kProgram);
        startTrace();
        if (plugin->decoder() == nullptr) return {};
        configured->assign(plugin->decoder()->config_items);
        return reference;
    }

    // A Configure of items is refused naming its item at with the problem,
    // and the decoder keeps the configuration it had.
    void expectConfigureRefused(const TraceConfigItems& items, i32 at, const std::string& problem,
                                const TraceConfigItems& configured) {
        QTPValue reply;
        const std::string said = configureSaying(items, &reply);
        EXPECT_EQ(reply.numberOf("result"), 0u);
        EXPECT_NE(said.find("Configure refused: \"tgt_options_in\": \"items\"[" + std::to_string(at) + "] (\"" +
                            items.items[at].name + "\"): " + problem),
                  std::string::npos)
            << said;
        EXPECT_TRUE(plugin->decoder()->config_items.equals(configured)) << "the configuration is kept";
    }

    // Sends a Configure of items and waits for its reply; what the program
    // said meanwhile (standard error and the command pane).
    std::string configureSaying(const TraceConfigItems& items, QTPValue* reply) {
        const size_t pane = server->commandPane.size();
        testing::internal::CaptureStderr();
        const bool sent = server->configure(items, false, 0, reply);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(sent);
        for (size_t k = pane; k < server->commandPane.size(); k++) said += server->commandPane[k];
        return said;
    }

    void TearDown() override {
        if (plugin) plugin->release();
        if (server) server->release();
        delete la;
        delete lb;
        if (ta) ta->release();
        if (tb) tb->release();
    }

    // A new temporary directory, into which the session is recorded from now
    // on (plugin->endRecording() ends the recording).
    std::string record() {
        const std::string dir = make_temp_dir("tracesvc");
        EXPECT_FALSE(dir.empty());
        plugin->recordInto(dir);
        return dir;
    }

    // Initialize, SymbolLookupResult, Configure, AppInfoUpdated, TraceStarted;
    // before TraceStarted, `more` sends what else the test wants sent.
    void startTrace(TraceConfigItems* items = nullptr, const TraceAppInfo* app = nullptr,
                    const std::function<void()>& more = nullptr) {
        QTPValue reply;
        ASSERT_TRUE(server->initialize(demo.init_data, demo.elf.c_str(), &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u);
        EXPECT_EQ(tp_text(reply, "arch_name").value_or(""), "ETMv4");
        const size_t symbols = tp_items(reply, "symbols_to_lookup").size();
        EXPECT_EQ(reply.numberOf("num_symbols_to_lookup"), symbols);
        ASSERT_TRUE(server->symbolLookupResult(std::vector<u64>(symbols, 0), std::vector<u64>(symbols, 0)));
        ASSERT_TRUE(server->configure(items ? *items : demo.items, false, 0, &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u);
        ASSERT_TRUE(server->appInfoUpdated(app ? *app : demo.app_info, &reply));
        ASSERT_EQ(reply.numberOf("have_plugin_info"), 1u);
        if (more) more();
        ASSERT_TRUE(server->traceStarted(true));
        ASSERT_TRUE(passUntil([&] { return plugin->decoder() && plugin->decoder()->started_items.count > 0; }));
    }

    // Decodes of the whole demo trace, of its first half and of its first
    // quarter, sent without waiting for any answer (they leave in one write).
    void sendThreeDecodes() {
        const u32 key = server->makeSegment(demo.raw);
        ASSERT_NE(key, 0u);
        const u32 n = u32(demo.raw.size());
        for (u32 c : {n, n / 2, n / 4}) ASSERT_TRUE(server->decode(key, 0, c, n, true, true, nullptr, false));
    }

    // The answers to sendThreeDecodes() came in the order of the requests:
    // each shorter chunk gives fewer packets.
    void expectAnswersInRequestOrder() const {
        ASSERT_EQ(server->responses.size(), 3u);
        EXPECT_GT(server->responses[0].num_packets, server->responses[1].num_packets);
        EXPECT_GE(server->responses[1].num_packets, server->responses[2].num_packets);
    }
};

TEST_F(Service, MainRoadGivesTheStandaloneDecodeByteForByte) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    ASSERT_EQ(reference.size() % 32, 0u);

    startTrace();
    const u32 key = server->makeSegment(demo.raw);
    ASSERT_NE(key, 0u);
    const u32 n = u32(demo.raw.size());
    ASSERT_TRUE(server->decode(key, 0, n, n, true, true, nullptr, true));
    ASSERT_TRUE(passUntil([&] { return !server->responses.empty(); }));
    const DecodeResult& r = server->responses[0];
    // The last chunk decoded to its end.
    EXPECT_EQ(r.stop_reason, DECODE_STOP_FINISHED);
    EXPECT_EQ(r.num_packets * 32u, reference.size());
    EXPECT_EQ(TraceServerSim::readOutput(r), reference);
    EXPECT_EQ(plugin->pendingDecodes(), 0u);
    ASSERT_TRUE(server->shmDone(r.shm_key, true));
    // The log lines name the message and print the stop reason, the
    // architecture and the configuration items' types in decimal.
    EXPECT_NE(pluginLog.find("RECV: Initialize: init_data:{").find(" arch:44 "), std::string::npos)
        << pluginLog.find("RECV: Initialize: ");
    EXPECT_NE(pluginLog.find("RECV: Configure: ").find("{type:0 hidden:0x0 "), std::string::npos)
        << pluginLog.find("RECV: Configure: ");
    EXPECT_EQ(pluginLog.find("RECV: TraceStarted: "), "RECV: TraceStarted: \n");
    // Entity ids print in their own text form.
    EXPECT_NE(pluginLog.find("RECV: Decode: ").find(" start_tid:(Root node/INVALID ENTITY) "), std::string::npos)
        << pluginLog.find("RECV: Decode: ");
    EXPECT_NE(pluginLog.find("SEND: DecodeResponse: shm_key:0x").find("stop_reason:1,"), std::string::npos)
        << pluginLog.find("SEND: DecodeResponse: ");
    server->releaseSegment();
}

TEST_F(Service, TranscriptOfTheSessionReplaysByteForByte) {
    const std::string dir = record();
    startTrace();
    const u32 key = server->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    // Two chunks: the second continues from the first's end cookie.
    std::vector<u8> served;
    ASSERT_TRUE(server->decode(key, 0, n / 2, n, true, false, nullptr, true));
    ASSERT_TRUE(passUntil([&] { return server->responses.size() == 1; }));
    std::vector<u8> out = TraceServerSim::readOutput(server->responses[0]);
    served.insert(served.end(), out.begin(), out.end());
    ASSERT_TRUE(server->shmDone(server->responses[0].shm_key, true));
    ASSERT_TRUE(server->decode(key, n / 2, n - n / 2, n, false, true, server->responses[0].end_cookie_str, true));
    ASSERT_TRUE(passUntil([&] { return server->responses.size() == 2; }));
    out = TraceServerSim::readOutput(server->responses[1]);
    served.insert(served.end(), out.begin(), out.end());
    ASSERT_TRUE(server->shmDone(server->responses[1].shm_key, true));
    for (int i = 0; i < 3; i++) pass(1);  // the last ShmDone is handled
    EXPECT_EQ(access((dir + "/incomplete").c_str(), F_OK), 0) << "marked while it is recorded";
    plugin->endRecording();
    EXPECT_NE(access((dir + "/incomplete").c_str(), F_OK), 0) << "a whole transcript loses its mark";

    const std::vector<u8> recorded = read_file_bytes(dir + "/output.bin");
    EXPECT_EQ(recorded, served);
    ASSERT_EQ(std::system((kProgram + " -replay " + dir + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), recorded);
    EXPECT_FALSE(recorded.empty());
    remove_tree(dir);
    server->releaseSegment();
}

// A message that the decoder takes while a decode waits to run (the Decode
// was handled, its raw data read, and the decode runs in a later pass) is
// taken before that decode: the transcript holds it in front of the Decode.
// Where it changes how the raw data is read (timestamps behind the units),
// which the replay reads after it, the transcript says so and its replay
// fails; a message that leaves that as it was replays as the session went.
TEST_F(Service, MessagesTakenWhileADecodeWaitsComeBeforeItInTheTranscript) {
    struct Case {
        const char* what;
        std::function<void()> send;
        const char* recorded;  // the message in front of the second Decode
        bool noted;            // an "Unrecorded" note names it
    };
    // A one-way message is handled in the same pass as a message with a
    // reply sent behind it (whose wait runs the passes that handle both).
    const auto thenAppInfo = [&] {
        QTPValue reply;
        ASSERT_TRUE(server->appInfoUpdated(demo.app_info, &reply));
    };
    const std::vector<Case> cases = {
        {"Validate",
         [&] {
             ASSERT_TRUE(server->validateReconstructorSetup(7, {}, {}, false));
             thenAppInfo();
         },
         "ValidateReconstructorSetup", false},
        {"AddTaskInfo",
         [&] {
             TraceTaskInfo task;
             task.set(0, 0x42, 0, "worker", false);
             ASSERT_TRUE(server->addTaskInfo(task, false));
             thenAppInfo();
         },
         "AddTaskInfo", false},
        {"Configure",
         [&] {
             QTPValue reply;
             ASSERT_TRUE(server->configure(demo.items, true, 64, &reply));
         },
         "Configure", false},
        {"LoadRawHeader that leaves the timestamps as they were",
         [&] {
             QTPValue reply;
             ASSERT_TRUE(server->loadRawHeader({}, false, &reply));
         },
         "LoadRawHeader", false},
        {"LoadRawHeader that takes the timestamps from behind the units",
         [&] {
             // The ETMv4 decoder carries its timestamps in its trace; a
             // decoder that takes them beside it has a timestamp per unit
             // until the header says there are no timestamps. (A header of
             // a trace with timestamps it refuses: nothing changes then.)
             plugin->decoder()->plugin_info.timestamps_embedded_in_packets = 0;
             plugin->decoder()->plugin_info.has_timestamps = 1;
             QTPValue reply;
             ASSERT_TRUE(server->loadRawHeader({}, false, &reply));
             EXPECT_EQ(reply.numberOf("result"), 1u);
         },
         "LoadRawHeader", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = record();
        startTrace();
        const u32 key = server->makeSegment(demo.raw);
        const u32 n = u32(demo.raw.size());
        const size_t before = server->responses.size();
        ASSERT_TRUE(server->decode(key, 0, n, n, true, true, nullptr, true));
        ASSERT_TRUE(passUntil([&] { return plugin->pendingDecodes() == 1; }));
        // Sent and handled inside the waits of the sends: the decode's alarm
        // fires only in an outer pass.
        c.send();
        EXPECT_EQ(plugin->pendingDecodes(), 1u);
        ASSERT_TRUE(passUntil([&] { return server->responses.size() == before + 1; }));
        ASSERT_TRUE(server->shmDone(server->responses.back().shm_key, true));
        for (int i = 0; i < 3; i++) pass(1);
        plugin->endRecording();

        const std::vector<u8> bytes = read_file_bytes(dir + "/messages.json");
        const std::string messages(bytes.begin(), bytes.end());
        const size_t message = messages.find(std::string("\"msg\" : \"") + c.recorded + "\"");
        const size_t decode = messages.find("\"msg\" : \"Decode\"");
        ASSERT_NE(message, std::string::npos) << messages;
        EXPECT_LT(message, decode) << messages;
        EXPECT_EQ(messages.find(kUnrecordedMessage) != std::string::npos, c.noted) << messages;
        const std::string errors = dir + "/replay.err";
        const int status = std::system((kProgram + " -replay " + dir + " >/dev/null 2>" + errors).c_str());
        const std::vector<u8> said = read_file_bytes(errors);
        const std::string text(said.begin(), said.end());
        if (c.noted) {
            EXPECT_NE(status, 0) << text;
            EXPECT_NE(text.find(std::string("the recorded session's ") + c.recorded + " message could not be recorded"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(status, 0) << text;
            EXPECT_EQ(read_file_bytes(dir + "/replay_output.bin"), read_file_bytes(dir + "/output.bin"));
        }
        remove_tree(dir);
        server->releaseSegment();
    }
}

TEST_F(Service, ThreeDecodesInOneWriteAnswerInOrderOutsideTheHandlers) {
    startTrace();
    ASSERT_NO_FATAL_FAILURE(sendThreeDecodes());
    ASSERT_TRUE(passUntil([&] { return plugin->pendingDecodes() == 3 || !server->responses.empty(); }));
    // All three were handled, none answered from inside its handler.
    EXPECT_EQ(plugin->pendingDecodes(), 3u);
    EXPECT_TRUE(server->responses.empty());
    ASSERT_TRUE(passUntil([&] { return server->responses.size() == 3; }));
    expectAnswersInRequestOrder();
    EXPECT_EQ(plugin->pendingDecodes(), 0u);
}

// Three Decodes are taken; before their alarms fire the trace server stops
// reading and what the connection sends it (pane texts of 1 MiB) fills the
// queue past its bound. The decodes wait, however many passes of the loop
// run: none decodes ahead of room for its answer. Once the trace server
// reads again, every text and every answer comes, the answers in the order
// of the requests, each the decode it asked for.
TEST_F(Service, DecodesWaitUntilTheirAnswersCanBeQueuedThenAnswerInOrder) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    startTrace();
    ASSERT_NO_FATAL_FAILURE(sendThreeDecodes());
    ASSERT_TRUE(passUntil([&] { return plugin->pendingDecodes() == 3; }));
    // The trace server reads nothing from now on.
    delete la;
    la = nullptr;
    const std::string text(1 << 20, 'p');
    size_t texts = 0;
    while (!tb->isHeldBack() && texts < 64) {
        plugin->printToCommandPane(false, text.c_str());
        texts++;
    }
    ASSERT_TRUE(tb->isHeldBack());
    for (int i = 0; i < 25; i++) pass();
    EXPECT_EQ(plugin->pendingDecodes(), 3u);
    EXPECT_TRUE(server->responses.empty());
    // It reads again.
    la = new QTPSocketListener(ta);
    ASSERT_TRUE(passUntil([&] { return server->responses.size() == 3; }));
    EXPECT_EQ(server->commandPane.size(), texts);
    expectAnswersInRequestOrder();
    EXPECT_EQ(TraceServerSim::readOutput(server->responses[0]), reference);
    for (const DecodeResult& r : server->responses) EXPECT_EQ(r.error_description, nullptr);
    EXPECT_EQ(plugin->pendingDecodes(), 0u);
    EXPECT_FALSE(tb->isHeldBack());
    server->releaseSegment();
}

TEST_F(Service, RequestsWithoutADecoderGetAnswersNotCrashes) {
    // Decode, Configure, AppInfoUpdated before any Initialize.
    ASSERT_TRUE(server->decode(1, 0, 16, 16, true, true, nullptr, true));
    ASSERT_TRUE(passUntil([&] { return !server->responses.empty(); }));
    EXPECT_EQ(server->responses[0].stop_reason, DECODE_STOP_ERROR);
    EXPECT_EQ(server->responses[0].num_packets, 0u);
    EXPECT_NE(server->responses[0].error_description, nullptr);
    QTPValue reply;
    ASSERT_TRUE(server->configure(demo.items, true, 5, &reply));
    EXPECT_EQ(reply.numberOf("result"), 0u);
    ASSERT_TRUE(server->appInfoUpdated(demo.app_info, &reply));
    EXPECT_EQ(reply.numberOf("have_plugin_info"), 0u);
    // An architecture other than 44 makes no decoder; a later 44 does.
    TracePluginInitData other = demo.init_data;
    other.arch = 12;
    ASSERT_TRUE(server->initialize(other, demo.elf.c_str(), &reply));
    EXPECT_EQ(reply.numberOf("result"), 0u);
    EXPECT_EQ(plugin->decoder(), nullptr);
    ASSERT_TRUE(server->initialize(demo.init_data, demo.elf.c_str(), &reply));
    EXPECT_EQ(reply.numberOf("result"), 1u);
    EXPECT_NE(plugin->decoder(), nullptr);
}

TEST_F(Service, DisabledDecoderAnswersAtOnceFromVersionSeven) {
    for (u32 version : {7u, 6u}) {
        SCOPED_TRACE(version);
        TraceConfigItems items;
        items.assign(demo.items);
        items.addNum("corbel version", version);
        startTrace(&items);
        plugin->decoder()->plugin_info.disabled = 1;
        const size_t before = server->responses.size();
        // The segment is missing on purpose: the immediate answer touches
        // no shared memory, the normal road would need it.
        const u32 key = version >= 7 ? 0x7FFFFFF0u : server->makeSegment(demo.raw);
        ASSERT_TRUE(server->decode(key, 0, 16, 16, true, true, nullptr, true));
        if (version >= 7) {
            // Answered inside the handler: no decode is pending afterwards.
            ASSERT_TRUE(passUntil([&] { return server->responses.size() > before; }));
            EXPECT_EQ(plugin->pendingDecodes(), 0u);
            const DecodeResult& r = server->responses.back();
            EXPECT_EQ(r.shm_key, 1u);
            EXPECT_EQ(r.num_packets, 0u);
            EXPECT_EQ(r.stop_reason, 1u);  // the request's last_chunk
            EXPECT_EQ(r.start_cookie_str, nullptr);
        } else {
            ASSERT_TRUE(passUntil([&] { return server->responses.size() > before; }));
            EXPECT_NE(server->responses.back().shm_key, 1u);
        }
        server->releaseSegment();
    }
}

TEST_F(Service, ConfigureKeepsMaxGapUnlessAsked) {
    startTrace();
    TracePlugin* p = plugin->decoder();
    p->max_gap = 77;
    QTPValue reply;
    ASSERT_TRUE(server->configure(demo.items, false, 5, &reply));
    EXPECT_EQ(p->max_gap, 77u);
    ASSERT_TRUE(server->configure(demo.items, true, 5, &reply));
    EXPECT_EQ(p->max_gap, 5u);
    // Configure's reply carries the counts both named and as arrays.
    EXPECT_EQ(reply.numberOf("num_registers"), tp_field(reply, "registers").count());
    EXPECT_EQ(reply.numberOf("num_osa_commands"), tp_items(reply, "osa_commands").size());
}

// The names the decoder asks the trace server about reach it: the symbols
// to look up in Initialize's reply, the OS-awareness commands in
// Configure's, each name once with its count. (Lost, the trace server looks
// nothing up, the decoder goes without the kernel's layout and task table,
// and the copies of the names are never freed.) The names are the ETMv4
// decoder's and the task helper's, written out here.
TEST_F(Service, RepliesNameTheSymbolsAndCommandsTheDecoderAsksFor) {
    const std::vector<std::string> etm4 = {"Trace_ARMv8_CONTEXTIDR_Format", "Trace_ASP_FIRSTKERNELADDRESS",
                                           "Trace_ASP_LOG2PAGESIZE", "ARM64_ReturnToKernel",
                                           "__twk_exception_vectors"};
    struct Case {
        const char* what;
        i32 os;
        size_t symbols;
        std::vector<std::string> some;  // among the symbols besides the decoder's own
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"no task awareness", -1, 5, {}, {}},
        {"task trace of os 10: its 64 index symbols, two switch symbols and one more; its task-table command",
         10,
         5 + 67,
         {"px_kernel_task_trace_index_00", "px_kernel_task_trace_index_3f", "px_cpu_task_return",
          "px_cpu_task_switch", "__twkINTERTpx_cpu_task_switch"},
         {"get_task_table"}},
    };
    auto texts = [](const QTPValue& reply, const char* name) {
        std::vector<std::string> out;
        for (const QTPValue& v : tp_items(reply, name)) out.push_back(v.text);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TracePluginInitData init = demo.init_data;
        init.os = c.os;
        QTPValue reply;
        ASSERT_TRUE(server->initialize(init, demo.elf.c_str(), &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u);
        const std::vector<std::string> symbols = texts(reply, "symbols_to_lookup");
        EXPECT_EQ(symbols.size(), c.symbols);
        EXPECT_EQ(reply.numberOf("num_symbols_to_lookup"), c.symbols);
        EXPECT_EQ(std::adjacent_find(symbols.begin(), symbols.end()), symbols.end()) << "a name twice";
        std::vector<std::string> wanted = etm4;
        wanted.insert(wanted.end(), c.some.begin(), c.some.end());
        for (const std::string& name : wanted)
            EXPECT_TRUE(std::binary_search(symbols.begin(), symbols.end(), name)) << name;

        ASSERT_TRUE(server->symbolLookupResult(std::vector<u64>(symbols.size(), 0),
                                               std::vector<u64>(symbols.size(), 0)));
        ASSERT_TRUE(server->configure(demo.items, false, 0, &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u);
        EXPECT_EQ(texts(reply, "osa_commands"), c.commands);
        EXPECT_EQ(reply.numberOf("num_osa_commands"), c.commands.size());
    }
}

TEST_F(Service, SecondInitializeCancelsPendingDecodesWithAnAnswer) {
    startTrace();
    const u32 key = server->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    ASSERT_TRUE(server->decode(key, 0, n, n, true, true, nullptr, false));
    QTPValue init = QTPValue::record();
    init["init_data"] = tp_init_data_to(demo.init_data);
    init["exec_name"] = QTPValue::str(demo.elf.c_str());
    // Initialize right behind the Decode: the old decoder goes before its
    // alarm fires; the request gets an error answer instead of a decode by a
    // deleted decoder.
    QTPValue reply;
    QTPStatus st;
    ASSERT_TRUE(server->sendNamed("Initialize", init, true, nullptr, &st, &reply));
    EXPECT_EQ(reply.numberOf("result"), 1u);
    ASSERT_TRUE(passUntil([&] { return !server->responses.empty(); }));
    for (int i = 0; i < 5; i++) pass(1);
    ASSERT_EQ(server->responses.size(), 1u);
    EXPECT_EQ(server->responses[0].stop_reason, DECODE_STOP_ERROR);
}

// The decoder serves its connection alone: when the endpoint goes, its
// pending decodes are cancelled unanswered and the decoder is deleted with
// its output segments, so that a process serving one connection after
// another does not keep the decoders of those that went.
TEST_F(Service, EndpointGoneCancelsItsDecodesAndDeletesTheDecoder) {
    startTrace();
    const u32 key = server->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    ASSERT_TRUE(server->decode(key, 0, n, n, true, true, nullptr, true));
    ASSERT_TRUE(passUntil([&] { return server->responses.size() == 1; }));
    const std::string output = "/dev/shm/TWK_" + std::to_string(server->responses[0].shm_key);
    EXPECT_EQ(access(output.c_str(), F_OK), 0) << output;
    ASSERT_TRUE(server->decode(key, 0, n, n, true, true, nullptr, false));
    ASSERT_TRUE(passUntil([&] { return plugin->pendingDecodes() == 1; }));
    EXPECT_EQ(current_plugin, plugin->decoder());
    plugin->markDown();
    plugin->release();
    plugin = nullptr;
    EXPECT_EQ(current_plugin, nullptr);
    EXPECT_NE(access(output.c_str(), F_OK), 0) << output << " outlived its decoder";
    for (int i = 0; i < 5; i++) pass(1);
    EXPECT_EQ(server->responses.size(), 1u);
    server->releaseSegment();
}

TEST_F(Service, EndpointReleasedWhileItsDecodeAnswersLivesUntilTheAnswerIsDone) {
    startTrace();
    const u32 key = server->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    bool answered = false;
    plugin->answered = &answered;
    plugin->dropInAnswer = true;
    ASSERT_TRUE(server->decode(key, 0, n, n, true, true, nullptr, true));
    ASSERT_TRUE(passUntil([&] { return answered; }));
    plugin = nullptr;  // its last reference went with the answer
    for (int i = 0; i < 3; i++) pass(1);
    EXPECT_TRUE(server->responses.empty());  // the connection was down
    EXPECT_EQ(current_plugin, nullptr);      // the decoder went once it had answered
    server->releaseSegment();
}

// A named count that says more than its list or array carries refuses the
// message, naming it, and nothing of it is taken (these three were once taken
// as far as their elements went); its counts told true, the same ranges are
// taken.
TEST_F(Service, NamedCountsNeverReachPastTheElements) {
    startTrace();
    testing::internal::CaptureStderr();
    // SymbolLookupResult claiming 1000 pairs with two of each.
    QTPValue v = QTPValue::record();
    v["num_address_pairs"] = QTPValue::num(1000);
    QTPValue a = QTPValue::list();
    a.items = {QTPValue::num(1), QTPValue::num(2)};
    v["start_addresses"] = a;
    v["end_addresses"] = a;
    ASSERT_TRUE(server->sendRaw("SymbolLookupResult", v, true));
    // AddMemoryRanges claiming 50 ranges with one.
    QTPValue m = QTPValue::record();
    m["aid"] = QTPValue::num(demo.app_info.as_info[0].aid());
    m["num"] = QTPValue::num(50);
    QTPValue ranges = QTPValue::list();
    TraceMemRange r;
    r.addr = 0x40000;
    r.size = 0x10;
    r.file_offset = 0x1000;
    ranges.items.push_back(tp_mem_range_to(r));
    m["mem_ranges"] = ranges;
    const i32 before = plugin->decoder()->app_info.as_info[0].num_mem_ranges;
    ASSERT_TRUE(server->sendRaw("AddMemoryRanges", m, true));
    // LoadRawHeader claiming 4096 header bytes with 3: its reply holds zeros.
    QTPValue h = QTPValue::record();
    h["bytes"] = QTPValue::num(4096);
    QTPValue bytes = QTPValue::list();
    bytes.items = {QTPValue::num(1), QTPValue::num(2), QTPValue::num(3)};
    h["header"] = bytes;
    h["has_timestamps"] = QTPValue::num(0);
    QTPValue reply;
    QTPStatus st;
    ASSERT_TRUE(server->sendNamed("LoadRawHeader", h, true, nullptr, &st, &reply));
    EXPECT_EQ(reply.numberOf("result"), 0u);
    const std::string said = testing::internal::GetCapturedStderr();
    for (const char* refusal : {
             "SymbolLookupResult refused: \"num_address_pairs\" says 1000 elements but \"start_addresses\" has 2",
             "AddMemoryRanges refused: \"num\" says 50 elements but \"mem_ranges\" has 1",
             "LoadRawHeader refused: \"bytes\" says 4096 elements but \"header\" has 3"})
        EXPECT_NE(said.find(refusal), std::string::npos) << said;
    ASSERT_EQ(plugin->decoder()->app_info.as_info[0].num_mem_ranges, before);
    m["num"] = QTPValue::num(1);
    ASSERT_TRUE(server->sendRaw("AddMemoryRanges", m, true));
    ASSERT_TRUE(server->sendNamed("LoadRawHeader", h, true, nullptr, &st, &reply));  // handled behind it
    const TraceAddressSpaceInfo& as = plugin->decoder()->app_info.as_info[0];
    ASSERT_EQ(as.num_mem_ranges, before + 1);
    // A missing 64-bit file offset takes the 32-bit one.
    EXPECT_EQ(as.mem_range_info[before].file_offset_64, 0x1000u);
}

// A memory range that reaches past 2^64 names addresses that do not exist.
// AppInfoUpdated and AddMemoryRanges that hold one are refused whole,
// naming it, as stand-alone refuses the messages: the decoder keeps the
// ranges it had (one that ends at 2^64 exactly and one of size 0 among
// them, in their order), AppInfoUpdated's reply has no plugin_info, and the
// decode is the stand-alone decode of the fixture.
TEST_F(Service, RangesReachingPastTheAddressSpaceAreRefusedByName) {
    const std::vector<u8> reference = demo_standalone_replay(kProgram);
    ASSERT_FALSE(reference.empty());
    ASSERT_EQ(demo.app_info.num_address_spaces, 1);
    ASSERT_EQ(demo.app_info.as_info[0].num_mem_ranges, 1);
    const TraceMemRange& code = demo.app_info.as_info[0].mem_range_info[0];
    TraceMemRange wrapping = code;
    wrapping.addr = 0xFFFFFFFFFFFFFFF0ull;
    wrapping.size = code.addr + code.size + 0x10;
    wrapping.file_offset = 0;
    wrapping.file_offset_64 = 0;
    TraceMemRange top;
    top.addr = 0xFFFFFFFFFFFFFFF0ull;
    top.size = 0x10;
    TraceMemRange empty;
    empty.addr = ~u64(0);
    const std::string problem = "addr 0xfffffffffffffff0 and size 0x100a4 reach past the end of the 64-bit address space";
    struct Case {
        const char* message;
        std::vector<TraceMemRange> in_app_info, refused_app_info, added;
        std::string named;
        std::vector<u64> kept;
    } cases[] = {
        {"AppInfoUpdated", {code, top, empty}, {wrapping, code, top, empty}, {},
         "AppInfoUpdated refused: \"app_info\": \"as_info\"[0]: \"mem_range_info\"[0]: " + problem,
         {code.addr, top.addr, empty.addr}},
        {"AddMemoryRanges", {code}, {}, {wrapping, top, empty},
         "AddMemoryRanges refused: \"mem_ranges\"[0]: " + problem, {code.addr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TraceAppInfo app;
        app.copy(demo.app_info);
        TraceAddressSpaceInfo& as = app.as_info[0];
        as.num_mem_ranges = 0;
        as.addMemRanges(c.in_app_info.data(), i32(c.in_app_info.size()));
        auto add = [&] {
            if (!c.refused_app_info.empty()) {
                TraceAppInfo refused;
                refused.copy(demo.app_info);
                refused.as_info[0].num_mem_ranges = 0;
                refused.as_info[0].addMemRanges(c.refused_app_info.data(), i32(c.refused_app_info.size()));
                QTPValue reply;
                ASSERT_TRUE(server->appInfoUpdated(refused, &reply));
                EXPECT_EQ(reply.numberOf("have_plugin_info"), 0u);
                EXPECT_FALSE(reply.at("plugin_info").items.empty());
                for (const QTPValue& v : reply.at("plugin_info").items) EXPECT_EQ(v.number, 0u);
            }
            if (c.added.empty()) return;
            QTPValue m = QTPValue::record();
            m["aid"] = QTPValue::num(as.aid());
            m["num"] = QTPValue::num(c.added.size());
            QTPValue ranges = QTPValue::list();
            for (const TraceMemRange& r : c.added) ranges.items.push_back(tp_mem_range_to(r));
            m["mem_ranges"] = ranges;
            ASSERT_TRUE(server->sendRaw("AddMemoryRanges", m, true));
        };
        testing::internal::CaptureStderr();
        startTrace(nullptr, &app, add);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        const TraceAddressSpaceInfo& kept = plugin->decoder()->app_info.as_info[0];
        ASSERT_EQ(kept.num_mem_ranges, i32(c.kept.size()));
        for (size_t i = 0; i < c.kept.size(); i++) EXPECT_EQ(kept.mem_range_info[i].addr, c.kept[i]);

        const u32 key = server->makeSegment(demo.raw);
        const u32 n = u32(demo.raw.size());
        const size_t before = server->responses.size();
        ASSERT_TRUE(server->decode(key, 0, n, n, true, true, nullptr, true));
        ASSERT_TRUE(passUntil([&] { return server->responses.size() > before; }));
        EXPECT_EQ(TraceServerSim::readOutput(server->responses.back()), reference);
        ASSERT_TRUE(server->shmDone(server->responses.back().shm_key, true));
        server->releaseSegment();
    }
}

// A Configure whose items include a Bool, Num or Choice item without a value
// (read as Off, 0 or no choice: "CoreSight Source ID" so decoded the demo to
// 1 packet instead of 345, "Trace Sink" to 67, "ARMv7a/r" to 349, each with
// result 1) is refused as the stand-alone doors refuse it: the reply's result
// is 0, an error names the item (on standard error here; the program's
// message hook gives it to the trace server's command pane), and the decoder
// keeps the configuration it had, so that the next decode is the fixture's.
// A String or Label item may have no value.
TEST_F(Service, ConfigureWithAnItemWithoutAValueIsRefusedByName) {
    TraceConfigItems configured;
    const std::vector<u8> reference = startTraceKeeping(&configured);
    ASSERT_FALSE(reference.empty());
    size_t refused = 0;
    for (i32 i = 0; i < demo.items.count; i++) {
        const TraceConfigItem& item = demo.items.items[i];
        if (item.type != TCI_BOOL && item.type != TCI_NUM && item.type != TCI_CHOICE) continue;
        const char* kind = item.type == TCI_BOOL ? "Bool" : item.type == TCI_NUM ? "Num" : "Choice";
        SCOPED_TRACE(item.name);
        TraceConfigItems items;
        items.assign(demo.items);
        gen_free(items.items[i].value);
        items.items[i].value = nullptr;
        expectConfigureRefused(items, i, std::string("\"value\" is null (a ") + kind + " item needs one)", configured);
        refused++;
    }
    EXPECT_GE(refused, 12u);

    TraceConfigItems items;
    items.assign(demo.items);
    items.addItem(TCI_STRING, "IET Output File", nullptr, false);
    items.addItem(TCI_LABEL, "Core 0, ETM", nullptr, false);
    QTPValue reply;
    ASSERT_TRUE(server->configure(items, false, 0, &reply));
    EXPECT_EQ(reply.numberOf("result"), 1u);

    expectDemoDecode(reference);
}

// A Configure that gives a known item another type than its own (taken for
// that type, its checks skipped: "CoreSight Source ID" as a String decoded
// the demo to 1 packet, "Trace Sink" as a Num to 67) is refused as one
// without a value is, naming the item and both types; the decoder keeps its
// configuration.
TEST_F(Service, ConfigureWithAKnownItemOfAnotherTypeIsRefusedByName) {
    TraceConfigItems configured;
    const std::vector<u8> reference = startTraceKeeping(&configured);
    ASSERT_FALSE(reference.empty());
    const struct {
        const char* name;
        u32 type;
        const char* value;
        const char* problem;
    } cases[] = {
        {"CoreSight Source ID", TCI_STRING, "0x10", "has type 1 (String), but its type is 2 (Num)"},
        {"CoreSight Source ID", TCI_CHOICE, "0x10", "has type 3 (Choice), but its type is 2 (Num)"},
        {"CoreSight Source ID", TCI_LABEL, nullptr, "has type 4 (Label), but its type is 2 (Num)"},
        {"Trace Sink", TCI_NUM, "15", "has type 2 (Num), but its type is 3 (Choice)"},
        {"ARMv7a/r", TCI_NUM, "1", "has type 2 (Num), but its type is 0 (Bool)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as type " + std::to_string(c.type));
        TraceConfigItems items;
        items.assign(demo.items);
        TraceConfigItem* item = items.find(c.name);
        ASSERT_NE(item, nullptr);
        const i32 at = i32(item - items.items);
        item->type = c.type;
        gen_free(item->value);
        item->value = c.value ? gen_strdup(c.value) : nullptr;
        expectConfigureRefused(items, at, c.problem, configured);
    }

    expectDemoDecode(reference);
}

// A Configure with a Choice item that is not whole is refused as in the
// stand-alone modes, naming the item; the decoder keeps its configuration.
// "Trace Sink" without its choice numbers read as the place of its choice
// (0, a probe: the demo decoded to 67 packets with result 1); without
// choices, or of a value none of them, it read as 0 with a warning at each
// read. An item read as text, or not read, may have no numbers. An item of
// the name of an item before it (names are compared without regard to case)
// is named in a warning beside that one: "CORESIGHT SOURCE ID" 0x11 before
// the real item was read, and the demo decoded to 1 packet, with nothing
// said about the other.
TEST_F(Service, ConfigureWithAChoiceItemThatIsNotWholeIsRefusedByName) {
    TraceConfigItems configured;
    const std::vector<u8> reference = startTraceKeeping(&configured);
    ASSERT_FALSE(reference.empty());
    const struct {
        const char* what;
        const char* name;
        std::vector<const char*> choices;
        std::vector<i32> ints;
        const char* value;
        const char* problem;  // null: taken
    } cases[] = {
        {"no numbers", "Trace Sink", {"ETB"}, {}, "ETB",
         "has no choice numbers (\"choice_ints\" is missing or empty) for its 1 choice: the decoder reads this item "
         "by the number its choice stands for"},
        {"two numbers for one choice", "Trace Sink", {"ETB"}, {15, 3}, "ETB",
         "\"choice_ints\" has 2 entries for 1 choices"},
        {"no choices", "Trace Sink", {}, {}, "ETB",
         "is a Choice item without choices (\"choices\" is missing or empty), so no value can be one of them"},
        {"a value none of its choices", "Trace Sink", {"ETB"}, {15}, "TPIU", "\"TPIU\" is not one of its choices \"ETB\""},
        {"no numbers, Timestamps Source", "Timestamps Source", {"None", "Trace Probe", "CoreSight"}, {}, "None",
         "has no choice numbers (\"choice_ints\" is missing or empty) for its 3 choices"},
        {"an item read as text without numbers", "IET Output File", {"x"}, {}, "x", nullptr},
        {"an unknown item without numbers", "Trace Snk", {"A", "B"}, {}, "b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceConfigItems items;
        items.assign(demo.items);
        items.removeItem(c.name);
        TraceConfigItem* item = items.addChoice(c.name, i32(c.choices.size()), c.choices.data(), c.value,
                                                c.ints.empty() ? nullptr : c.ints.data());
        if (!c.ints.empty() && c.ints.size() != c.choices.size()) {
            gen_free(item->choice_ints);
            item->choice_ints = static_cast<i32*>(gen_calloc_checked(c.ints.size(), sizeof(i32)));
            for (size_t k = 0; k < c.ints.size(); k++) item->choice_ints[k] = c.ints[k];
            item->num_choice_ints = i32(c.ints.size());
        }
        const i32 at = items.count - 1;
        if (c.problem != nullptr) {
            expectConfigureRefused(items, at, c.problem, configured);
            continue;
        }
        QTPValue reply;
        const std::string said = configureSaying(items, &reply);
        EXPECT_EQ(reply.numberOf("result"), 1u) << said;
    }

    // Items that repeat a name: each is named beside the one before it, as
    // stand-alone names them.
    TraceConfigItems items;
    items.addNum("CORESIGHT SOURCE ID", 0x11);
    for (i32 i = 0; i < demo.items.count; i++) items.addCopy(&demo.items.items[i]);
    items.addNum("coresight source id", 0x12);
    const char* const probe[] = {"DSTREAM"};
    const i32 probe_int[] = {13};
    items.addChoice("TRACE SINK", 1, probe, "DSTREAM", probe_int);
    QTPValue reply;
    std::string said = configureSaying(items, &reply);
    EXPECT_EQ(reply.numberOf("result"), 1u);
    i32 second = -1;
    for (i32 i = 1; i < items.count && second < 0; i++)
        if (gen_strieq(items.items[i].name, "CoreSight Source ID")) second = i;
    ASSERT_GT(second, 0);
    EXPECT_NE(said.find(std::string("Ignoring the configuration item \"") + items.items[second].name +
                        "\" (\"tgt_options_in\": \"items\"[" + std::to_string(second) +
                        "]) of the Configure message (message "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(" of the trace server's messages): the item \"CORESIGHT SOURCE ID\" (\"items\"[0]) before it "
                        "has the same name (names are compared without regard to case), and only the first item of a "
                        "name is read"),
              std::string::npos)
        << said;
    // Each is named (under the bound on what is said of the messages).
    for (const char* name : {"coresight source id", "TRACE SINK"})
        EXPECT_NE(said.find(std::string("Ignoring the configuration item \"") + name + "\""), std::string::npos)
            << said;

    // The configuration of the demo decodes as before, and the list the
    // decoder gives back is taken back whole, as a trace server sends it
    // with its next Configure.
    ASSERT_TRUE(server->configure(demo.items, false, 0, &reply));
    EXPECT_EQ(reply.numberOf("result"), 1u);
    TraceConfigItems returned;
    tp_config_items_from(reply["tgt_options_out"], &returned);
    i32 choices = 0;
    for (i32 i = 0; i < returned.count; i++) choices += returned.items[i].type == TCI_CHOICE;
    EXPECT_EQ(choices, 2) << "\"Trace Sink\" and \"Timestamps Source\"";
    said = configureSaying(returned, &reply);
    EXPECT_EQ(reply.numberOf("result"), 1u) << said;
    expectDemoDecode(reference);
}

// ---------------------------------------------------------------------------
// The set itself.

TEST(TracePluginSet, ConvertersMatchTheSpecStrings) {
    std::vector<std::string> problems;
    EXPECT_TRUE(tp_check_converters(kTracePluginReceive, TP_RECEIVE_COUNT, kTracePluginSend, TP_SEND_COUNT,
                                    &problems));
    for (const std::string& p : problems) ADD_FAILURE() << p;

    // A spec that renamed a field the converters use is caught.
    QTPMessageEntry drifted[TP_RECEIVE_COUNT];
    memcpy(drifted, kTracePluginReceive, sizeof drifted);
    std::string spec = drifted[TP_Decode].spec;
    spec.replace(spec.find("last_chunk"), 10, "last_chunkx");
    drifted[TP_Decode].spec = spec.c_str();
    problems.clear();
    EXPECT_FALSE(tp_check_converters(drifted, TP_RECEIVE_COUNT, kTracePluginSend, TP_SEND_COUNT, &problems));
    bool named = false;
    for (const std::string& p : problems) named = named || p.find("last_chunk") != std::string::npos;
    EXPECT_TRUE(named);
}

TEST(TracePluginSet, DictionaryHas243NamesWithTheFixedStarTags) {
    struct Plug : TracePlugin_plugin_Impl {
        void Initialize(const TracePluginInitData&, const char*, TPInitializeReply*) override {}
        void SymbolLookupResult(const std::vector<u64>&, const std::vector<u64>&) override {}
        void Configure(TPConfigureArgs&, TPConfigureReply*) override {}
        void AppInfoUpdated(const TraceAppInfo&, TPAppInfoReply*) override {}
        void AddMemoryRanges(u64, i32, TraceMemRange*) override {}
        void AddTaskInfo(const TraceTaskInfo&) override {}
        void Decode(const TPDecodeArgs&) override {}
        void ShmDone(u32) override {}
        void LoadRawHeader(u32, const u8*, u8, TPItemsReply*) override {}
        void ValidateReconstructorSetup(u32, const std::vector<u64>&, const std::vector<u64>&) override {}
        void CheckConfigItemChange(const char*, TraceConfigItems&, TPItemsReply*) override {}
        void TraceStarted() override {}
    };
    Plug* p = new Plug;
    const std::vector<std::string>& d = p->dictionary();
    ASSERT_EQ(d.size(), 243u);
    EXPECT_EQ(d.front(), "ASP_SockEmuCall_addr");
    EXPECT_EQ(d[1], "_aid_tcs_id");
    EXPECT_EQ(d.back(), "write_to_unknown_addr_should_invalidate_all_mem");
    EXPECT_EQ(d[22], "cannot_trigger_immediately");
    EXPECT_EQ(d[23], "changed_item_name");
    EXPECT_STREQ(p->className(), "TracePlugin_plugin_Impl");
    p->release();
}

// Hand-encoded: a reloc_info entry is a struct of two words, low half
// first; the log prints it as sixteen hex digits, high half first.
TEST(TracePluginSet, RelocEntriesAreTwoWordsLowFirst) {
    TraceServerSim* s = new TraceServerSim;
    s->skipNegotiation();
    QTPSpecField f;
    f.name = "text";
    f.type = QTPFieldType::Opaque;
    QTPValue v;
    v.kind = QTPValue::Entity;
    v.entity.number = 0x0000000100000002ull;
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
    s->putOpaque(m, f, 7, v);
    m->finishHeader(2);
    const u8* b = reinterpret_cast<const u8*>(m->rawBytes()) + m->header_size;
    const u32 expect[4] = {(7u << 8) | 0x40, 8, 2, 1};
    u32 got[4];
    memcpy(got, b, sizeof got);
    for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], expect[i]) << i;
    QTPMessage* r = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
    QTPValue back;
    s->getOpaque(r, f, 7, &back);
    EXPECT_EQ(back.entity.number, 0x0000000100000002ull);
    LineLog log;
    QTPValue rec = QTPValue::record();
    rec["text"] = v;
    std::vector<QTPSpecField> fields(1);
    fields[0].name = "text";
    fields[0].type = QTPFieldType::Opaque;
    log.logStart(s);
    s->logMessageFields(&log, fields, rec);
    log.logEnd(s);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].find("text:0000000100000002"), std::string::npos) << log.lines[0];
    m->destroy();
    r->destroy();
    s->release();
}

// The first frame of an immediate answer as it goes on the wire, against
// bytes written by hand from the frame and body formats. Tags are the
// indices of the names in the byte-sorted list of the 243 field names.
TEST(TracePluginWire, EmptyDecodeResponseMatchesHandEncodedBytes) {
    qtp_install_delivery();
    QTPStatus st;
    int port = 0;
    const i32 lfd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
    ASSERT_GT(lfd, 0) << st.text;
    const i32 raw = QTPTransport::connectToServer("127.0.0.1", port, &st);
    ASSERT_GT(raw, 0) << st.text;
    const i32 fd = QTPTransport::acceptClient(lfd, true, &st);
    ASSERT_GE(fd, 0) << st.text;
    QTPTransport* t = new QTPTransport;
    ASSERT_TRUE(t->bindFD(fd, &st)) << st.text;
    TracePluginQTP* p = new TracePluginQTP(t, 0x101, 0x300);
    t->release();  // the endpoint holds its own reference
    p->skipNegotiation();
    DecodeResult r;
    r.reset();
    r.shm_key = 1;
    r.stop_reason = 1;
    ASSERT_TRUE(p->send_DecodeResponse(r, true, nullptr, &st)) << st.text;

    enum : u32 { U8 = 0x21, U32 = 0x24, U64 = 0x28, STR = 0x10 };
    auto h = [](u32 tag, u32 type) { return (tag << 8) | type; };
    const std::vector<u32> body = {
        h(192, U32), 1,     // shm_key
        h(155, U32), 0,     // num_packets
        h(200, U32), 0,     // start_offset
        h(198, STR), 0,     // start_cookie: absent
        h(57, U32),  0,     // end_offset
        h(55, STR),  0,     // end_cookie: absent
        h(56, U8),   0,     // end_cookie_not_valid (one byte, aligned to 4)
        h(205, U32), 1,     // stop_reason
        h(159, U64), 0, 0,  // opcode_miss_addr
        h(160, U64), 0, 0,  // opcode_miss_aid
        h(59, STR),  0,     // error_description: absent
        h(101, U8),  0,     // have_secondary_sync
        h(136, U8),  0,     // need_secondary_sync
        h(152, U32), 0,     // num_markers
        h(165, U32), 0,     // packet_offset
        h(17, U32),  0,     // bytestream_bytes
        0,                  // end of the body
    };
    std::vector<u8> got;
    const size_t want = 44 + body.size() * 4;
    for (int i = 0; i < 100 && got.size() < want; i++) {
        pollfd pfd{raw, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        u8 buf[4096];
        const ssize_t n = read(raw, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    ASSERT_EQ(got.size(), want);
    u32 words[11];
    memcpy(words, got.data(), sizeof words);
    EXPECT_EQ(words[0], 44u);                  // header size
    EXPECT_EQ(words[1], body.size() * 4);      // body size
    EXPECT_EQ(words[2], 0x101u);               // sender
    EXPECT_EQ(words[3], 0x300u);               // receiver
    EXPECT_EQ(words[4], 2u);                   // the first sequence of a connection
    EXPECT_EQ(words[5], 0u);                   // no reply
    EXPECT_EQ(words[6], 15u);                  // binary group message
    EXPECT_EQ(words[7], 1u);                   // DecodeResponse
    EXPECT_EQ(words[8], 0x22u);                // one-way, immediate
    std::vector<u32> gotBody((got.size() - 44) / 4);
    memcpy(gotBody.data(), got.data() + 44, gotBody.size() * 4);
    EXPECT_EQ(gotBody, body);
    p->markDown();
    p->release();
    close(raw);
}

// Every request of the set that has a reply gets one, or an error reply in
// its place that names the message and why, at once: its reply fits, or the
// reply is above the frame limit, or the send queue refuses it (a peer that
// does not read). A reply that cannot be sent is said once on the trace
// server's pane and once on standard error, and the connection goes on
// serving: the next Decode is answered. The limits are lowered only while
// the handled message's reply is sent.
enum class ReplyWay { Fits, AboveFrameLimit, QueueFull };

struct UnsentReply {
    const char* message;
    ReplyWay way;
};

void PrintTo(const UnsentReply& c, std::ostream* os) {
    static const char* const way[] = {"fits", "above the frame limit", "refused by a full send queue"};
    *os << c.message << ", its reply " << way[int(c.way)];
}

struct UnsentReplies : Service, ::testing::WithParamInterface<UnsentReply> {
    gen_message_fn_t savedHook = nullptr;

    void SetUp() override {
        Service::SetUp();
        // What the plug-in says goes to the served trace server's pane, and
        // with what ends the run to standard error as well, as in the program.
        savedHook = gen_message_hook;
        gen_message_hook = trace_output_hook;
        server->setHandler(new IdleConnRetryHandler(server, kLimitMs, 20));
    }
    void TearDown() override {
        gen_message_hook = savedHook;
        QTPTransport::setMaxFrameBytes(0);
        QTPTransport::setMaxQueuedBytes(0);
        Service::TearDown();
    }
    static constexpr int kLimitMs = 30000;  // the trace server's wait

    // The request `message`, sent with its reply awaited.
    bool request(const char* message, QTPValue* reply, QTPStatus* st) {
        QTPValue v = QTPValue::record();
        const std::string name = message;
        if (name == "Initialize") {
            v["init_data"] = tp_init_data_to(demo.init_data);
            v["exec_name"] = tp_text_value(demo.elf.c_str());
        } else if (name == "Configure") {
            v["tgt_options_in"] = tp_config_items_to(demo.items);
        } else if (name == "AppInfoUpdated") {
            v["app_info"] = tp_app_info_to(demo.app_info);
        } else if (name == "LoadRawHeader") {
            const u8 header[4] = {1, 2, 3, 4};
            v["bytes"] = QTPValue::num(sizeof header);
            v["header"] = QTPValue::packed(header, sizeof header, 1);
        } else if (name == "CheckConfigItemChange") {
            v["changed_item_name"] = tp_text_value(demo.items.items[0].name);
            v["items_in"] = tp_config_items_to(demo.items);
        } else {
            ADD_FAILURE() << "no request written for " << name << ", a message with a reply";
        }
        return server->sendNamed(message, v, true, nullptr, st, reply);
    }
};

TEST_P(UnsentReplies, EveryRequestIsAnsweredAtOnce) {
    const UnsentReply c = GetParam();
    startTrace();
    bool lowered = false;
    plugin->handled = [&] {
        if (c.way == ReplyWay::Fits || lowered) return;
        lowered = true;
        // Room for an error reply, not for the reply (the smallest,
        // AppInfoUpdated's, is 440 bytes).
        if (c.way == ReplyWay::AboveFrameLimit)
            QTPTransport::setMaxFrameBytes(400);
        else
            QTPTransport::setMaxQueuedBytes(64);
    };
    plugin->replyFailed = [] {
        QTPTransport::setMaxFrameBytes(0);
        QTPTransport::setMaxQueuedBytes(0);
    };
    const size_t pane = server->commandPane.size();
    QTPValue reply;
    QTPStatus st;
    testing::internal::CaptureStderr();
    const auto sent = std::chrono::steady_clock::now();
    const bool ok = request(c.message, &reply, &st);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    // What is said after the error reply has left reaches the pane soon.
    passUntil([&] { return c.way == ReplyWay::Fits || server->commandPane.size() > pane; });
    const std::string stderrText = testing::internal::GetCapturedStderr();
    std::string paneText;
    for (size_t k = pane; k < server->commandPane.size(); k++) paneText += server->commandPane[k];
    plugin->handled = nullptr;
    plugin->replyFailed = nullptr;
    EXPECT_LT(seconds, kLimitMs / 2000.0) << "the wait ends well within the trace server's limit";

    const std::string said = std::string("The reply to ") + c.message + " (message ";
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    if (c.way == ReplyWay::Fits) {
        EXPECT_TRUE(ok) << st.text;
        EXPECT_FALSE(reply.has("error_description"));
        EXPECT_EQ(count(paneText + stderrText, "cannot be sent"), 0u) << paneText << stderrText;
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(st.code, u32(QTP_ERR_STATE)) << st.text;
        const std::string why = c.way == ReplyWay::AboveFrameLimit
                                    ? " bytes, above the frame limit of 400 bytes"
                                    : "the send queue, which holds at most 64 bytes, cannot take it: it is ";
        const char* error = reply.has("error_description") ? reply.textOf("error_description") : nullptr;
        ASSERT_NE(error, nullptr) << "an error reply";
        EXPECT_EQ(std::string(error).rfind(std::string("The reply to ") + c.message + " cannot be sent: ", 0), 0u)
            << error;
        EXPECT_NE(std::string(error).find(why), std::string::npos) << error;
        // Its own fields read as absent: a failed request.
        for (const char* f : {"result", "have_plugin_info"}) {
            if (reply.find(f)) {
                EXPECT_EQ(reply.numberOf(f), 0u) << f;
            }
        }
        // A trace server reads why a change check failed where it reads it
        // for a refused change.
        if (std::string(c.message) == "CheckConfigItemChange") {
            EXPECT_STREQ(reply.textOf("error_string"), error);
        }
        EXPECT_EQ(count(paneText, said), 1u) << paneText;
        EXPECT_EQ(count(stderrText, said), 1u) << stderrText;
        EXPECT_NE(paneText.find(why), std::string::npos) << paneText;
        EXPECT_NE(paneText.find("the trace server is answered with an error instead"), std::string::npos)
            << paneText;
    }
    // The connection goes on serving.
    startTrace();
    const u32 key = server->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    ASSERT_TRUE(server->decode(key, 0, n, n, true, true, nullptr, true));
    ASSERT_TRUE(passUntil([&] { return !server->responses.empty(); }));
    EXPECT_GT(server->responses.back().num_packets, 0u);
    EXPECT_EQ(server->responses.back().error_description, nullptr);
}

// The messages with a reply, from the set's own table.
std::vector<UnsentReply> everyReplyEveryWay() {
    std::vector<UnsentReply> cases;
    for (const QTPMessageEntry& row : kTracePluginReceive)
        if (row.flags & QTP_ROW_REPLY)
            for (ReplyWay w : {ReplyWay::Fits, ReplyWay::AboveFrameLimit, ReplyWay::QueueFull})
                cases.push_back({row.name, w});
    return cases;
}

std::string unsentReplyName(const ::testing::TestParamInfo<UnsentReply>& i) {
    static const char* const way[] = {"Fits", "AboveFrameLimit", "QueueFull"};
    return std::string(i.param.message) + "_" + way[int(i.param.way)];
}

INSTANTIATE_TEST_SUITE_P(EveryReplyOfTheSet, UnsentReplies, ::testing::ValuesIn(everyReplyEveryWay()), unsentReplyName);

// The trace server's end writes its frames the same way: a ShmDone.
TEST(TracePluginWire, TraceServerShmDoneMatchesHandEncodedBytes) {
    qtp_install_delivery();
    QTPStatus st;
    QTPTransport* a = nullptr;
    QTPTransport* b = nullptr;
    ASSERT_TRUE(loopback_pair(&a, &b, &st)) << st.text;
    TraceServerSim* sim = new TraceServerSim;
    sim->attach(a, 0x300, 0x101, 0);
    a->release();
    sim->skipNegotiation();
    ASSERT_TRUE(sim->shmDone(0x1234, true));
    const i32 fd = b->waitSocket();
    std::vector<u8> got;
    for (int i = 0; i < 100 && got.size() < 56; i++) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        u8 buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    const u32 expect[14] = {44, 12, 0x300, 0x101, 2, 0, 15, 8 /* ShmDone */, 0x2, 0, 0,
                            (192u << 8) | 0x24 /* shm_key */, 0x1234, 0};
    ASSERT_EQ(got.size(), sizeof expect);
    u32 words[14];
    memcpy(words, got.data(), sizeof words);
    for (int i = 0; i < 14; i++) {
        if (i == 9 || i == 10) continue;  // call chain and depth
        EXPECT_EQ(words[i], expect[i]) << "word " << i;
    }
    sim->markDown();
    sim->release();
    b->release();
}

}  // namespace
