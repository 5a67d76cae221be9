// The plug-in base: construction defaults, the configure step, the
// application-information update, stop requests, reports to the client and
// messages into the trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

namespace {

// Client stub that keeps only what the tests check: print-once text as "type:text", trace problems
// as "message|help key", and the addresses reported as missing opcodes. The other callbacks drop
// their input.
class RecordingClient : public TracePluginInterface {
public:
    std::vector<std::string> once;
    std::vector<std::string> problems;
    std::vector<u64> missing;

    void sendDecodeResponse(DecodeResult*) override {}
    void printToCommandPane(bool, const char*) override {}
    void printToCommandPaneOnce(int type, const char* text) override {
        once.push_back(std::to_string(type) + ":" + text);
    }
    // The help key may be null, and building a std::string from a null pointer is undefined, so
    // "(null)" is recorded in its place; TraceProblemIsToldOncePerConfiguration expects that text.
    void notifyUserOfTraceProblem(const char* message, const char* help_key) override {
        problems.push_back(std::string(message) + "|" + (help_key ? help_key : "(null)"));
    }
    void reportMissingOpcode(u64 address) override { missing.push_back(address); }
    void sendAddTaskInfo(const TraceTaskInfo*) override {}
};

// A decoder that sets the capabilities a real one would in its configure.
class TestPlugin : public TracePlugin {
public:
    TestPlugin(TracePluginInterface* owner, const TracePluginInitData* init) : TracePlugin(owner, init) {}
    const char* getArchName() override { return "Test"; }
    const char* getTargetDescription() override { return "test target"; }
    u32 getBytesPerUnit() override { return unit; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
    bool configure() override {
        configure_calls++;
        plugin_info.has_timestamps = with_timestamps;
        plugin_info.timestamps_embedded_in_packets = embedded;
        plugin_info.has_gaps = has_gaps;
        plugin_info.supports_shingle_decode = 1;
        return configure_result;
    }

    // Returned by getBytesPerUnit.
    u32 unit = 1;
    int configure_calls = 0;
    // Returned by configure, so a test can make the decoder's configure step fail.
    bool configure_result = true;
    // Copied into plugin_info on each configure call: timestamps, timestamps embedded in packets,
    // and gaps.
    u8 with_timestamps = 1;
    u8 embedded = 0;
    u8 has_gaps = 0;
};

// Offers a bytestream whose version range is exactly 6..6. A tspe_max of 0 acts as "not given by
// the server": ConstructionDefaultsAndTheCurrentPlugin expects the plug-in's own 66 with
// tspe_max_from_server 0, and 90 kept with the flag 1.
TracePluginInitData initData(u32 tspe_max = 80) {
    TracePluginInitData d;
    d.arch = 44;
    d.corbel_tspe_max = tspe_max;
    d.corbel_can_accept_bytestream = 1;
    d.corbel_min_bytestream_version = 6;
    d.corbel_max_bytestream_version = 6;
    return d;
}

// Walks the ring from its first packet up to cursor. Cursor is a byte pointer, so each packet
// pointer is cast to u8* for the comparison. Tests call createPacketRing before this.
std::vector<TS_Packet> packetsOf(TracePlugin& p) {
    std::vector<TS_Packet> out;
    TS_Packet_Buf* b = p.packet_ring;
    for (TS_Packet* q = b->packets(); (u8*)q < b->cursor; q++) out.push_back(*q);
    return out;
}

// A string packet holds up to 16 bytes of text, and a full piece has no terminator, so strnlen
// caps the length at 16. Longer messages come as several packets that the tests join back
// together.
std::string stringOf(const TS_Packet& p) {
    return std::string((const char*)p.u.rawdata, strnlen((const char*)p.u.rawdata, 16));
}

class PluginTest : public ::testing::Test {
protected:
    // The switch table is reset before each test, and again in TearDown, so a switch that one test
    // sets with gen_switch_set_number cannot reach the next test.
    void SetUp() override {
        gen_switch_table_init();
        gen_switch_values[5183] = 1;  // ParallelShingleDecoding, on by default for this program
    }
    void TearDown() override { gen_switch_table_init(); }
    RecordingClient client;
};

}  // namespace

TEST_F(PluginTest, ConstructionDefaultsAndTheCurrentPlugin) {
    TracePluginInitData d = initData(0);
    d.os_config_name = gen_strdup("os cfg");
    TestPlugin* a = new TestPlugin(&client, &d);
    // Constructing a plug-in makes it the current one; b below replaces a.
    EXPECT_EQ(current_plugin, a);
    EXPECT_EQ(a->interface, &client);
    // The 0 passed in is replaced by 66, and tspe_max_from_server records that the server gave no
    // value.
    EXPECT_EQ(a->init_data.corbel_tspe_max, 66u);
    EXPECT_EQ(a->tspe_max_from_server, 0);
    // The plug-in holds its own copy of the config name, not the caller's pointer.
    ASSERT_NE(a->init_data.os_config_name, d.os_config_name);
    EXPECT_STREQ(a->init_data.os_config_name, "os cfg");
    EXPECT_EQ(a->plugin_info.has_pcs, 1);
    EXPECT_EQ(a->plugin_info.has_access_types, 1);
    EXPECT_EQ(a->plugin_info.accurate_kernel_task_transitions, 1);
    EXPECT_EQ(a->plugin_info.can_decode_in_parallel, 1);
    EXPECT_EQ(a->plugin_info.dont_delay_timestamps, 1);
    EXPECT_EQ(a->plugin_info.supports_raw_display, 0);
    EXPECT_EQ(a->plugin_info.has_tids, 0);
    EXPECT_EQ(a->plugin_info.output_buffer_size, 0x1000000u);
    EXPECT_EQ(a->max_gap, 40u);
    EXPECT_EQ(a->next_decoder_event, 128);
    EXPECT_EQ(a->debug_line_length, 1u);
    EXPECT_STREQ(a->debug_line, "[");
    EXPECT_STREQ(a->events[2].text, "FIFO Overflow");

    TracePluginInitData e = initData(90);
    TestPlugin* b = new TestPlugin(nullptr, &e);
    EXPECT_EQ(b->init_data.corbel_tspe_max, 90u);
    EXPECT_EQ(b->tspe_max_from_server, 1);
    EXPECT_EQ(b->interface, nullptr);
    EXPECT_EQ(current_plugin, b);

    delete a;  // not the current one: the newer plug-in stays current
    EXPECT_EQ(current_plugin, b);
    delete b;
    // Deleting the current plug-in leaves no current one.
    EXPECT_EQ(current_plugin, nullptr);
}

TEST_F(PluginTest, TspeMaxItemIsReadOncePerProcessAndNeverOverridesTheServer) {
    TracePluginInitData from_server = initData(90);
    TestPlugin s(&client, &from_server);
    s.config_items.setNum("Corbel TSPE_MAX", 120);
    s.configurePlugin();
    // A value from the server (90) is kept even when the config item asks for 120.
    EXPECT_EQ(s.init_data.corbel_tspe_max, 90u);

    TracePluginInitData d = initData(0);
    TestPlugin a(&client, &d);
    a.config_items.setNum("Corbel TSPE_MAX", 100);
    a.configurePlugin();
    // With no server value, the item's 100 is taken.
    EXPECT_EQ(a.init_data.corbel_tspe_max, 100u);

    TestPlugin b(&client, &d);
    b.config_items.setNum("Corbel TSPE_MAX", 110);
    b.configurePlugin();
    // The item was already read once in this process (by a), so b keeps the default 66 and ignores
    // its own 110.
    EXPECT_EQ(b.init_data.corbel_tspe_max, 66u);
}

TEST_F(PluginTest, BytestreamOfferFollowsVersionsTimestampsAndSwitch) {
    struct Case {
        u32 min, max;
        u8 timestamps;
        u8 dont_delay;
        bool switch_on;
        u8 expected;
    };
    // The bytestream is offered only when the server's version range includes 6 and timestamps,
    // dont_delay_timestamps and the switch are all on. For example, 4..8 contains 6 and gives 1,
    // while 7..7 and 5..5 give 0.
    const Case cases[] = {
        {6, 6, 1, 1, true, 1},  {7, 7, 1, 1, true, 0},  {5, 5, 1, 1, true, 0}, {4, 8, 1, 1, true, 1},
        {6, 6, 0, 1, true, 0},  {6, 6, 1, 0, true, 0},  {6, 6, 1, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " ts " << (int)c.timestamps << " dd "
                                        << (int)c.dont_delay << " sw " << c.switch_on);
        TracePluginInitData d = initData();
        d.corbel_min_bytestream_version = c.min;
        d.corbel_max_bytestream_version = c.max;
        TestPlugin p(&client, &d);
        p.with_timestamps = c.timestamps;
        p.plugin_info.dont_delay_timestamps = c.dont_delay;
        gen_switch_set_number(XSW_TraceBytestreamInPlugin, c.switch_on ? 1 : 0);
        EXPECT_TRUE(p.configurePlugin());
        EXPECT_EQ(p.plugin_info.can_output_bytestream, c.expected);
        // The version is 6 whether or not the bytestream is offered.
        EXPECT_EQ(p.plugin_info.bytestream_version, 6u);
        // Overlap decoding needs the bytestream.
        EXPECT_EQ(p.plugin_info.supports_shingle_decode, c.expected);
    }
}

TEST_F(PluginTest, ConfigureStepSettlesDecoderAnswers) {
    TracePluginInitData d = initData();
    {
        TestPlugin p(&client, &d);
        p.configure_result = false;
        p.trace_problem_notified = 1;
        p.missing_opcode_reported = 1;
        p.config_items.setNum("corbel version", 9);
        p.config_items.setBool("Wall Clock Sync", true);
        // The decoder's false is passed on. The reported flags are cleared, and the corbel version
        // and wall-clock items are read into their fields, all in the same call.
        EXPECT_FALSE(p.configurePlugin());
        EXPECT_EQ(p.configure_calls, 1);
        EXPECT_EQ(p.trace_problem_notified, 0);
        EXPECT_EQ(p.missing_opcode_reported, 0);
        EXPECT_EQ(p.corbel_version, 9);
        EXPECT_EQ(p.wall_clock_sync, 1);
        EXPECT_EQ(p.t42899, 0);
    }
    {
        // Without timestamps: no smoothing, the WFI adjust back to its
        // defaults, no bytestream.
        TestPlugin p(&client, &d);
        p.with_timestamps = 0;
        p.ts_smoothing_mode = 2;
        p.wfi_adjust_enabled = 1;
        p.wfi_insts_before = 7;
        p.wfi_threshold = 11;
        p.cycle_smoothing = 1;
        p.configurePlugin();
        EXPECT_EQ(p.ts_smoothing_mode, 0u);
        EXPECT_EQ(p.wfi_adjust_enabled, 0);
        EXPECT_EQ(p.wfi_insts_before, 20u);
        EXPECT_EQ(p.wfi_insts_after, 5u);
        EXPECT_EQ(p.wfi_threshold, 3000000u);
        EXPECT_EQ(p.wfi_initial_threshold, 3000000u);
        EXPECT_EQ(p.cycle_smoothing, 0);
        EXPECT_EQ(p.plugin_info.can_output_bytestream, 0);
    }
    {
        // Gap reconstruction only when the decoder reports gaps, and always
        // in random decompression (which also rules out overlap decoding).
        TestPlugin p(&client, &d);
        p.reconstruct_gaps = 1;
        p.configurePlugin();
        // No gaps are reported by the decoder, so the requested reconstruction is turned off.
        EXPECT_EQ(p.reconstruct_gaps, 0);
        p.has_gaps = 1;
        p.reconstruct_gaps = 1;
        p.configurePlugin();
        EXPECT_EQ(p.reconstruct_gaps, 1);
        p.has_gaps = 0;
        p.reconstruct_gaps = 0;
        p.in_random_decompression = 1;
        p.configurePlugin();
        // In random decompression, gaps are reconstructed even though none are reported.
        EXPECT_EQ(p.reconstruct_gaps, 1);
        EXPECT_EQ(p.plugin_info.supports_shingle_decode, 0);
    }
    {
        // Overlap decoding is turned off with init-data os 10, and also with the switch that SetUp
        // turns on set back to 0, even though configure sets it.
        TracePluginInitData pexa = initData();
        pexa.os = 10;
        TestPlugin p(&client, &pexa);
        p.configurePlugin();
        EXPECT_EQ(p.plugin_info.supports_shingle_decode, 0);
        TestPlugin q(&client, &d);
        gen_switch_values[5183] = 0;
        q.configurePlugin();
        EXPECT_EQ(q.plugin_info.supports_shingle_decode, 0);
    }
}

TEST_F(PluginTest, TimestampsInPacketsItemForOldTraceServers) {
    TracePluginInitData d = initData();
    for (int version : {7, 8}) {
        TestPlugin p(&client, &d);
        p.embedded = 1;
        p.config_items.setNum("corbel version", (u64)version);
        p.configurePlugin();
        TraceConfigItem* item = p.config_items.find("Timestamps in packets");
        // Only for corbel version 7 or lower is a hidden, temporary "Timestamps in packets" item
        // added and set true; at version 8 the item is absent.
        if (version <= 7) {
            ASSERT_NE(item, nullptr);
            EXPECT_TRUE(p.config_items.getBool("Timestamps in packets"));
            EXPECT_EQ(item->hidden, 1);
            EXPECT_EQ(item->temporary, 1);
        } else {
            EXPECT_EQ(item, nullptr);
        }
    }
}

TEST_F(PluginTest, FirstStopRequestWins) {
    TracePluginInitData d = initData();
    TestPlugin p(&client, &d);
    p.requestStop("first");
    p.requestStop("second");
    EXPECT_EQ(p.stop_requested, 1);
    // A later request neither changes the flag nor replaces the first message.
    EXPECT_STREQ(p.stop_message, "first");
}

TEST_F(PluginTest, MarkerStopWaitsForHeldOutput) {
    TracePluginInitData d = initData();
    TestPlugin p(&client, &d);
    p.stopAtMarker();
    EXPECT_EQ(p.stop_requested, 1);  // nothing held: at once
    EXPECT_EQ(p.pending_holds, 0u);

    TestPlugin q(&client, &d);
    TS_Packet slot{};
    q.ts_run_start = &slot;
    q.cycle_run_start = &slot;
    q.wfi_state = 1;
    q.ts_mode1_hold = 1;
    // ts_run_start, cycle_run_start and wfi_state each add a hold, giving pending_holds 7, and the
    // stop waits. ts_mode1_hold is cleared at the same time.
    q.stopAtMarker();
    EXPECT_EQ(q.stop_requested, 0);
    EXPECT_EQ(q.pending_holds, 7u);
    EXPECT_EQ(q.ts_mode1_hold, 0);
    q.stopAtMarker();  // already waiting: unchanged
    EXPECT_EQ(q.pending_holds, 7u);
    // The stop fires only when the last hold bit is released. Here that happens on the second
    // call, which clears the cycle-smoothing hold.
    q.releaseStopHold(STOP_HOLD_TS_SMOOTHING | STOP_HOLD_WFI);
    EXPECT_EQ(q.stop_requested, 0);
    q.releaseStopHold(STOP_HOLD_CYCLE_SMOOTHING);
    EXPECT_EQ(q.pending_holds, 0u);
    EXPECT_EQ(q.stop_requested, 1);

    // Holds drain all the time; without a marker stop waiting that is no stop.
    TestPlugin r(&client, &d);
    r.releaseStopHold(STOP_HOLD_CYCLE_SMOOTHING);
    EXPECT_EQ(r.stop_requested, 0);

    // In direct-bytestream mode the WFI adjust holds nothing back.
    TestPlugin s(&client, &d);
    s.direct_bytestream = 1;
    s.wfi_state = 2;
    s.stopAtMarker();
    // The non-zero wfi_state adds no hold here, so the stop is at once.
    EXPECT_EQ(s.stop_requested, 1);
}

TEST_F(PluginTest, TraceProblemIsToldOncePerConfiguration) {
    TracePluginInitData d = initData();
    TestPlugin p(&client, &d);
    p.notifyUserOfTraceProblem("lost sync", "help.key");
    p.notifyUserOfTraceProblem("again", nullptr);
    ASSERT_EQ(client.problems.size(), 1u);
    EXPECT_EQ(client.problems[0], "lost sync|help.key");
    // configurePlugin clears trace_problem_notified, so the next problem reaches the client again
    // with a null help key.
    p.configurePlugin();
    p.notifyUserOfTraceProblem("after configure", nullptr);
    ASSERT_EQ(client.problems.size(), 2u);
    EXPECT_EQ(client.problems[1], "after configure|(null)");
}

TEST_F(PluginTest, UnknownOpcodeReports) {
    TracePluginInitData d = initData();
    TestPlugin p(&client, &d);
    p.createPacketRing(false);

    p.reportUnknownOpcode(0x1000);
    p.reportUnknownOpcode(0x2000);
    std::vector<TS_Packet> pk = packetsOf(p);
    // The second report, at 0x2000, adds no packets. "Unknown opcode at 0x1000" is 24 characters
    // and fills 16+8; the 39-character loss-of-sync text fills 16+16+7.
    ASSERT_EQ(pk.size(), 7u);  // event 47, its text in 2 pieces, event 31, its text in 3 pieces
    EXPECT_EQ(pk[0].type, TS_PKT_EVENT);
    EXPECT_EQ(pk[0].u.event, 47u);
    EXPECT_EQ(pk[1].type, TS_PKT_STRING);
    EXPECT_EQ(stringOf(pk[1]) + stringOf(pk[2]), "Unknown opcode at 0x1000");
    EXPECT_EQ(pk[3].type, TS_PKT_EVENT);
    EXPECT_EQ(pk[3].u.event, 31u);
    EXPECT_EQ(stringOf(pk[4]) + stringOf(pk[5]) + stringOf(pk[6]), "Lost address sync through unknown code.");
    ASSERT_EQ(client.missing.size(), 1u);
    EXPECT_EQ(client.missing[0], 0x1000u);

    // An instruction in between re-arms the trace messages, not the client.
    p.addInstPacket(0x1004, 0, 4, 1, 0, 5, 0);
    p.reportUnknownOpcode(0x3000);
    // The instruction packet plus fresh messages, so more than one packet was added. The client
    // still heard only of 0x1000.
    EXPECT_GT(packetsOf(p).size(), pk.size() + 1);
    EXPECT_EQ(client.missing.size(), 1u);

    // A new configuration tells the client again.
    p.configurePlugin();
    p.reportUnknownOpcode(0x4000);
    ASSERT_EQ(client.missing.size(), 2u);
    EXPECT_EQ(client.missing[1], 0x4000u);
}

TEST_F(PluginTest, UnknownOpcodeIsSilentWhenOpcodesAreReadOrOutputIsSuppressed) {
    TracePluginInitData d = initData();
    for (int which = 0; which < 3; which++) {
        TestPlugin p(&client, &d);
        p.createPacketRing(false);
        // Each of the three settings on its own silences both the trace messages and the client
        // report, and leaves unknown_opcode_reported at 0.
        if (which == 0) p.abort_on_opcode_failure = 1;
        if (which == 1) p.read_target_opcodes = 1;
        if (which == 2) p.output_suppressed = 1;
        p.reportUnknownOpcode(0x1000);
        EXPECT_TRUE(packetsOf(p).empty()) << which;
        EXPECT_EQ(p.unknown_opcode_reported, 0) << which;
    }
    EXPECT_TRUE(client.missing.empty());
}

TEST_F(PluginTest, MessagesGoIntoTheTraceEventFirstUnlessSwitched) {
    TracePluginInitData d = initData();
    for (bool string_first : {false, true}) {
        gen_switch_set_number(XSW_TraceStringBeforeError, string_first ? 1 : 0);
        TestPlugin p(&client, &d);
        p.createPacketRing(false);
        // The format is printf-style, so "%%" becomes "%". "bad packet 5%" is 13 characters and
        // fits one string packet.
        p.addMessage(63, "bad %s %d%%", "packet", 5);
        std::vector<TS_Packet> pk = packetsOf(p);
        ASSERT_EQ(pk.size(), 2u);
        const TS_Packet& ev = string_first ? pk[1] : pk[0];
        const TS_Packet& str = string_first ? pk[0] : pk[1];
        EXPECT_EQ(ev.type, TS_PKT_EVENT);
        EXPECT_EQ(ev.u.event, 63u);
        EXPECT_EQ(str.type, TS_PKT_STRING);
        EXPECT_EQ(stringOf(str), "bad packet 5%");
    }
}

TEST_F(PluginTest, PrintOnceAndBaseDefaults) {
    TracePluginInitData d = initData();
    TestPlugin p(&client, &d);
    // The %I64x conversion takes a u64 and prints lower-case hex without a prefix: 0x1F becomes
    // "1f".
    p.printOnce(3, "value %I64x", (u64)0x1F);
    ASSERT_EQ(client.once.size(), 1u);
    EXPECT_EQ(client.once[0], "3:value 1f");
    // The base loadRawHeader accepts unless its last argument is true; restoreState and
    // checkConfigItemChange accept.
    EXPECT_TRUE(p.loadRawHeader(nullptr, 0, false));
    EXPECT_FALSE(p.loadRawHeader(nullptr, 0, true));
    EXPECT_TRUE(p.restoreState(nullptr));
    EXPECT_TRUE(p.checkConfigItemChange("x", nullptr, nullptr, nullptr));

    TestPlugin q(nullptr, &d);  // no client yet: nothing to tell
    q.printOnce(1, "dropped");
    EXPECT_EQ(client.once.size(), 1u);
}

TEST_F(PluginTest, TaskAwarenessFromDataWritesFollowsTheTaskList) {
    TracePluginInitData d = initData();
    TestPlugin p(&client, &d);
    p.app_info.tid_write_address = 0x20001000;
    TraceTaskInfo task;
    task.set(0, 5, 0, "t5", false);
    p.app_info.addTask(task);
    // A write address for the thread ID together with at least one task turns on both TIDs and
    // their tracking from data writes.
    p.appInfoUpdated();
    EXPECT_EQ(p.plugin_info.has_tids, 1);
    EXPECT_EQ(p.plugin_info.use_tid_write_address, 1);

    // The tasks are gone: the earlier decision is withdrawn.
    TraceAppInfo empty;
    empty.tid_write_address = 0x20001000;
    p.app_info.copy(empty);
    p.appInfoUpdated();
    EXPECT_EQ(p.plugin_info.has_tids, 0);
    EXPECT_EQ(p.plugin_info.use_tid_write_address, 0);

    // Not with several address spaces, nor with the switch off.
    TracePluginInitData spaces = initData();
    spaces.has_address_spaces = 1;
    TestPlugin q(&client, &spaces);
    q.app_info.tid_write_address = 0x20001000;
    q.app_info.addTask(task);
    q.appInfoUpdated();
    EXPECT_EQ(q.plugin_info.use_tid_write_address, 0);

    // The switch is reset by TearDown, so turning it off here affects only r.
    gen_switch_set_number(XSW_AllowTaskAwareTraceUsingDataTrace, 0);
    TestPlugin r(&client, &d);
    r.app_info.tid_write_address = 0x20001000;
    r.app_info.addTask(task);
    r.appInfoUpdated();
    EXPECT_EQ(r.plugin_info.use_tid_write_address, 0);
}

TEST_F(PluginTest, KernelAddressSpaceIsTheFirstSupervisor) {
    TracePluginInitData d = initData();
    d.has_address_spaces = 1;
    TestPlugin p(&client, &d);
    TraceAddressSpaceInfo spaces[3];
    spaces[0]._aid_tcs_id = TCS_ID(7, TCS_ENTITY_ADDRESS_SPACE);
    spaces[0].is_virtual = 1;
    spaces[1]._aid_tcs_id = TCS_ID(9, TCS_ENTITY_ADDRESS_SPACE);
    spaces[2]._aid_tcs_id = TCS_ID(11, TCS_ENTITY_ADDRESS_SPACE);
    p.app_info.as_info = new TraceAddressSpaceInfo[3];
    for (int i = 0; i < 3; i++) p.app_info.as_info[i] = spaces[i];
    p.app_info.num_address_spaces = 3;
    p.kernel_aid = 99;
    // kernel_aid becomes the ID of the first space not marked virtual, here the second entry with
    // ID 9; the old 99 is dropped.
    p.appInfoUpdated();
    EXPECT_EQ(p.kernel_aid, 9u);

    TracePluginInitData flat = initData();
    TestPlugin q(&client, &flat);
    q.kernel_aid = 99;
    // Without address spaces, kernel_aid is reset to 0.
    q.appInfoUpdated();
    EXPECT_EQ(q.kernel_aid, 0u);
}
