// The records a router-mode recording writes of the messages its decoder
// takes, byte for byte. Stored transcripts and their replays rely on the
// text of "init.json" and "messages.json": the files a recording of the
// same messages writes must stay exactly those of the transcript stored in
// tests/ide/recorded_transcript (every message that is recorded, with
// values that test the text's form: numbers at the ends of their ranges,
// texts to be escaped and missing texts, empty and nested lists), however
// the records are written. A record that the disk cannot take whole is cut
// off again: the real program, recording on a small file system.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/full_targets.h"
#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/model/config_items.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"
#include "host/standalone/transcript.h"
#include "host/test_temp_dir.h"
#include "ide/tracesvc/tp_msgset.h"
#include "ide/tracesvc/tp_transcript.h"
#include "util/ut_string.h"
#include "demo_fixture.h"
#include "trace_server_requests.h"
#include "trace_session.h"

namespace {

const std::string kStored = std::string(TWK_TEST_SOURCE_DIR) + "/ide/recorded_transcript";
const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

std::string readFile(const std::string& path) {
    const std::vector<u8> bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The value of a JSON text (the test's own, which must parse).
struct Json {
    JsValue* v = nullptr;
    explicit Json(const char* text) {
        UTString error;
        v = JsParse(text, &error);
        EXPECT_NE(v, nullptr) << text << ": " << (error.c_str() ? error.c_str() : "");
    }
    ~Json() { JsValue_Free(v); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
};

// A decoder for the recording to ask what it read of the configuration.
class RecordedDecoder : public TracePlugin {
public:
    RecordedDecoder() : TracePlugin(nullptr, nullptr) {}
    const char* getArchName() override { return "Test"; }
    const char* getTargetDescription() override { return "test"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
};

// Two named numbered switches (one on, one off) in place of the program's
// own, for as long as it lives, so that init.json lists exactly them.
class NamedSwitches {
public:
    NamedSwitches() {
        std::memcpy(m_values, gen_switch_values, sizeof m_values);
        std::memcpy(m_names, gen_switch_names, sizeof m_names);
        std::memset(gen_switch_names, 0, sizeof gen_switch_names);
        gen_switch_names[7] = "RecordedSwitchOn";
        gen_switch_values[7] = 1;
        gen_switch_names[4000] = "Recorded \"Off\"";
        gen_switch_values[4000] = 0;
    }
    ~NamedSwitches() {
        std::memcpy(gen_switch_values, m_values, sizeof m_values);
        std::memcpy(gen_switch_names, m_names, sizeof m_names);
    }

private:
    u8 m_values[GEN_SWITCH_SLOTS];
    const char* m_names[GEN_SWITCH_SLOTS];
};

const char* const kInitData = R"({"version": 8, "core_num": 3, "arch": 44, "cpu_type.cpuMajorType": 24,
    "cpu_type.cpuMinorType": 4294967295, "bigendian": true, "os": -1, "os_config_name": "cfg \"A\"\\\tb",
    "have_os_config_name": true, "dotsyscall_addr": 18446744073709551615, "dotsyscall_inst_size": -4,
    "scheduler_start_addr": 9223372036854775808, "corbel_tspe_max": 4294967295})";

// Items of every type, their optional members present and missing, texts
// to be escaped (a byte above 0x7F among them) and missing.
const char* const kItems = R"({"items": [
      {"type": 0, "scope": 1, "name": "Flag", "value": "1", "default_value": "0", "hidden": true},
      {"type": 1, "scope": 4294967295, "name": "Quote \"q\" \\ / \u0001 \u00e9", "value": "line\nnext",
       "config_name": "cfg", "help_key": "help", "parent": "Flag", "requires_name": "Flag",
       "requires_value": "1", "temporary": true, "disabled": true},
      {"type": 2, "scope": 0, "name": "Corbel TSPE_MAX", "value": "18446744073709551615"},
      {"type": 3, "scope": 2, "name": "Pick", "value": "b", "choices": ["a", "b", ""],
       "choice_ints": [-2147483648, 0, 2147483647]},
      {"type": 4, "scope": 3, "name": "Label"},
      {"type": 1, "scope": 5, "name": null}],
    "gui_label": "Items", "config_file_child_tree_name": "tree", "help_key": "top"})";

// Every list of the application information, with an empty and a missing
// text and an empty list among them.
const char* const kAppInfo = R"({"aid_write_address": 4096, "tid_write_address": 18446744073709551615,
    "pv_map": [{"region_size": 4294967295, "phys_start": 2147483648, "virt_start": 65536, "page_size": 4096,
                "is_reverse": 255, "_aid_tcs_id.num": 2, "_aid_tcs_id.type": -1}],
    "task_info": [{"_aid_tcs_id.num": 2, "_aid_tcs_id.type": 1, "_tid_tcs_id.num": 66, "_tid_tcs_id.type": 2,
                   "name": "w\u00f6rker"}, {"_tid_tcs_id.num": 18446744073709551615, "name": null}],
    "as_info": [{"_aid_tcs_id.num": 0, "_aid_tcs_id.type": 1, "hw_pid": 4294967295, "name": "kernel",
                 "host_exec_name": "C:\\dir\\prog.elf", "is_virtual": false, "flags": -1,
                 "mem_range_info": [{"addr": 65536, "size": 4096, "flags": 4, "file_offset_64": 52,
                                     "host_exec_name": "prog.elf"},
                                    {"addr": 18446744073709547520, "size": 4096, "flags": 0,
                                     "host_exec_name": null}]},
                {"_aid_tcs_id.num": 7, "name": "", "is_virtual": true, "mem_range_info": []}],
    "exceptions": [{"address": 8, "event": -3}],
    "trace_taskcontext_instrumentation": true,
    "osa_commands": [{"command": "ps", "response": "a\tb\r\n\u007f"}],
    "registers": [{"regnum": -1, "value": 4294967295}],
    "first_kernel_address": 9223372036854775808})";

const char* const kRanges = R"([{"addr": 131072, "size": 256, "flags": 1, "file_offset_64": 18446744073709551615,
    "host_exec_name": "lib \"x\".so"}, {"addr": 0, "size": 0, "flags": 4294967295, "host_exec_name": null}])";

const char* const kTask = R"({"_aid_tcs_id.num": 7, "_aid_tcs_id.type": 1, "_tid_tcs_id.num": 9, "_tid_tcs_id.type": 2,
    "name": "task\\one"})";

const char* const kRequest = R"({"shm_key": 4294967295, "packet_offset": 1, "num_packets": 2, "max_packets": 3,
    "trigger_packet": 4, "target_state.start_halted": true, "target_state.start_address": 18446744073709551615,
    "target_state.start_user": false, "target_state.start_tid.num": 9223372036854775808,
    "target_state.start_tid.type": 2, "target_state.stop_halted": true, "first_chunk": true,
    "real_first_chunk": false, "last_chunk": true, "shingle": false, "sparse": true,
    "start_cookie": "{\"etm4\": [1, 2]}", "end_cookie": null, "secondary_sync_cookie": "",
    "last_timestamp": 18446744073709551615, "last_timestamp_set": true, "bytes_to_end": 0})";

// A Configure's arguments: options, the items and the utdl text (none when
// utdl is null).
void configureArgs(TPConfigureArgs* in, u8 option, const char* utdl) {
    in->reconstruct_gaps = option;
    in->reconstruction_aggressiveness = 255;
    in->read_target_opcodes = 1;
    in->abort_on_opcode_failure = 0;
    in->in_random_decompression = 1;
    in->display_raw_packets = 0;
    in->set_max_gap = 1;
    in->max_gap = 4294967295u;
    Json items(kItems);
    ASSERT_TRUE(TraceConfigItems_FromJson(&in->tgt_options_in, items.v));
    if (utdl) in->utdl_string_in = utdl;
}

TEST(TranscriptRecords, EveryMessageIsRecordedAsTheStoredTranscriptHoldsIt) {
    const NamedSwitches switches;
    const std::string dir = host_test::makeTempDir("tprecords");
    TracePluginTranscript::setDirectory(dir);
    std::shared_ptr<TracePluginTranscript> first = TracePluginTranscript::forConnection();
    std::shared_ptr<TracePluginTranscript> second = TracePluginTranscript::forConnection();
    std::shared_ptr<TracePluginTranscript> third = TracePluginTranscript::forConnection();
    TracePluginTranscript::setDirectory("");
    ASSERT_TRUE(first && second && third);
    // "Corbel TSPE_MAX" is read by the decoder configured first in the
    // process: until `reader` is, the decoder's items are recorded as
    // they are; afterwards the item is recorded as 0.
    RecordedDecoder decoder, reader;

    TracePluginInitData init;
    {
        Json js(kInitData);
        ASSERT_TRUE(init.fromJSON(js.v));
    }
    // The application information as the decoder takes it (a copy of the
    // message's), for each note that takes it over.
    const auto appInfo = [](TraceAppInfo&& app) -> TraceAppInfo&& {
        Json js(kAppInfo);
        TraceAppInfo given;
        EXPECT_TRUE(given.fromJSON(js.v));
        app.copy(given);
        return std::move(app);
    };
    std::vector<TraceMemRange> ranges(2);
    {
        Json js(kRanges);
        for (u32 i = 0; i < 2; i++) ASSERT_TRUE(ranges[i].fromJSON(js.v->value.elements[i]));
    }
    TraceTaskInfo task;
    {
        Json js(kTask);
        ASSERT_TRUE(task.fromJSON(js.v));
    }
    DecodeRequest request;
    {
        Json js(kRequest);
        ASSERT_TRUE(request.fromJSON(js.v));
    }
    const u64 starts[] = {0x10000, 0xFFFFFFFFFFFFFFF0ull, 0};
    const u64 ends[] = {0x10100, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull};
    const u8 header[] = {0, 0x5A, 0xFF, 0x80};

    // The first connection: the set-up goes into init.json (the symbols in
    // two answers, the second over the first's first pair), then every
    // message that messages.json records, the notes among them.
    TPConfigureArgs configure;
    ASSERT_NO_FATAL_FAILURE(configureArgs(&configure, 1, "utdl \"text\"\n"));
    first->noteInitialize(init, "C:\\dir\\prog \"v2\".elf");
    first->noteSymbols(3, starts, ends);
    first->noteSymbols(1, ends, ends);
    first->noteConfigure(configure, &decoder);
    first->noteAppInfo(appInfo(TraceAppInfo()));
    first->noteShmDone(9);  // before the first decode: nothing to record
    first->noteSymbols(3, ends, ends);
    first->noteSymbols(0, starts, ends);
    TPConfigureArgs later;
    ASSERT_NO_FATAL_FAILURE(configureArgs(&later, 0, nullptr));
    first->noteConfigure(later, &decoder);
    ASSERT_FALSE(decoder.tspeMaxItemPassedOver());
    reader.configurePlugin();
    ASSERT_TRUE(decoder.tspeMaxItemPassedOver());
    first->noteConfigure(later, &decoder);
    first->noteAppInfo(appInfo(TraceAppInfo()));
    first->noteAppInfo(TraceAppInfo());
    first->noteAddMemoryRanges(0xFFFFFFFFFFFFFFFFull, 2, ranges.data());
    first->noteAddMemoryRanges(1, 0, ranges.data());
    first->noteAddTaskInfo(task);
    first->noteLoadRawHeader(sizeof header, header, 1);
    first->noteLoadRawHeader(0, header, 0);
    first->noteValidate(0xFFFFFFFFu, 3, starts, ends);
    first->noteValidate(0, 0, starts, ends);
    const std::string decode = first->noteDecode(request);
    first->noteRawLayoutChanged("LoadRawHeader");
    first->noteDecodeRun(decode);
    first->noteAnswerLost();
    first->noteShmDone(0xFFFFFFFFu);
    first->noteDecodeDropped(first->noteDecode(DecodeRequest()));
    first->noteInitialize(init, nullptr);
    first->finish();

    // The second: Initialize alone before its recording begins (no
    // configuration or application information in init.json), an
    // AppInfoUpdated before any Configure, then a Decode.
    TracePluginInitData bare;
    second->noteInitialize(bare, nullptr);
    second->noteAppInfo(appInfo(TraceAppInfo()));
    second->noteDecodeRun(second->noteDecode(request));
    second->finish();
    // The third: configured (the item recorded as 0 in init.json), no
    // application information before its Decode.
    third->noteInitialize(init, "prog");
    third->noteConfigure(configure, &decoder);
    third->noteDecodeRun(third->noteDecode(request));
    third->finish();
    first.reset();
    second.reset();
    third.reset();

    struct File {
        std::string recorded, stored;
    };
    const File files[] = {
        {dir + "/init.json", kStored + "/init.json"},
        {dir + "/messages.json", kStored + "/messages.json"},
        {dir + "/connection-2/init.json", kStored + "/connection-2/init.json"},
        {dir + "/connection-2/messages.json", kStored + "/connection-2/messages.json"},
        {dir + "/connection-3/init.json", kStored + "/connection-3/init.json"},
        {dir + "/connection-3/messages.json", kStored + "/connection-3/messages.json"},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.recorded);
        const std::string stored = readFile(f.stored);
        ASSERT_FALSE(stored.empty()) << f.stored;
        EXPECT_EQ(readFile(f.recorded), stored);
    }
    for (const char* d : {"", "/connection-2", "/connection-3"})
        EXPECT_FALSE(transcript_marked_incomplete((dir + d).c_str())) << d;
}

// How often `text` occurs in `out`.
size_t occurrences(const std::string& out, const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
}

// A record larger than what is left of the disk: the file keeps its whole
// records and nothing of that one, takes nothing more, and the transcript
// stays marked incomplete, which is said once, as for any file of a
// transcript that could not be written whole.
TEST(TranscriptRecords, ARecordTheDiskCannotTakeWholeIsCutOffAgain) {
    const std::string top = host_test::makeTempDir("tprecordsfull");
    SmallFilesystem small(top, 64 * 1024);
    if (!small.ok()) GTEST_SKIP() << "a small file system needs root";
    const std::string dir = small.path() + "/transcript";
    DemoFixture demo;
    ASSERT_TRUE(demo.load());
    TraceSession s;
    ASSERT_TRUE(s.start(kProgram, {"-transcript_dir", dir})) << s.programOutput();
    ASSERT_TRUE(s.connectTraceServer()) << s.programOutput();
    TraceServerSim* t = s.trace;
    ASSERT_TRUE(trace_server_set_up_demo(t, demo)) << s.programOutput();
    // The recording begins with a small record...
    TraceTaskInfo task;
    task.set(0, 0x42, 0, "worker", false);
    ASSERT_TRUE(t->addTaskInfo(task, true)) << s.programOutput();
    // ... then application information of some 600 KB of text: the demo's
    // address space and 4,000 more.
    TraceAppInfo big;
    big.copy(demo.app_info);
    const i32 more = 4000;
    TraceAddressSpaceInfo* spaces = new TraceAddressSpaceInfo[size_t(big.num_address_spaces + more)];
    for (i32 i = 0; i < big.num_address_spaces; i++) spaces[i] = big.as_info[i];
    for (i32 i = 0; i < more; i++) {
        TraceAddressSpaceInfo& as = spaces[big.num_address_spaces + i];
        as._aid_tcs_id.number = 0x1000 + u64(i);
        as.is_virtual = 1;
        as.name = gen_strdup("an address space with a name of some length");
    }
    delete[] big.as_info;
    big.as_info = spaces;
    big.num_address_spaces += more;
    QTPValue reply;
    ASSERT_TRUE(t->appInfoUpdated(big, &reply)) << s.programOutput();
    EXPECT_EQ(reply.numberOf("have_plugin_info"), 1u);
    // The session goes on: its Decode is answered.
    const u32 key = t->makeSegment(demo.raw);
    const u32 n = u32(demo.raw.size());
    ASSERT_TRUE(t->decode(key, 0, n, n, true, true, nullptr, true));
    ASSERT_TRUE(s.pumpUntil([&] { return !t->responses.empty(); }, TraceSession::kWaitMs)) << s.programOutput();
    EXPECT_GT(t->responses.back().num_packets, 0u);
    ASSERT_TRUE(t->shmDone(t->responses.back().shm_key, true));
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 1) << s.programOutput();

    const std::string messages = readFile(dir + "/messages.json");
    EXPECT_EQ(messages.find("{ \"msg\" : \"AddTaskInfo\""), 0u) << messages.substr(0, 200);
    EXPECT_EQ(occurrences(messages, "\n"), 1u) << messages.size() << " bytes: " << messages.substr(0, 400);
    EXPECT_EQ(messages.back(), '\n');
    EXPECT_TRUE(transcript_marked_incomplete(dir.c_str()));
    // Said once each, where the program says things then: the failed write
    // to the trace server whose message it was recording, the transcript
    // left incomplete on standard error once that one has gone.
    const std::string failed = "Cannot write the transcript file " + dir + "/messages.json: No space left on device";
    const std::string whole =
        "The transcript in " + dir + " could not be recorded whole (messages.json: No space left on device)";
    std::string said = s.programOutput();
    for (const std::string& line : t->commandPane) said += line + "\n";
    EXPECT_EQ(occurrences(said, failed), 1u) << said;
    EXPECT_EQ(occurrences(said, whole), 1u) << said;
}

}  // namespace
