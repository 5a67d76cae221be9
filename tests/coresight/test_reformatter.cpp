// The reformatter base: messages dropped near a full buffer, probe records
// and injected events delivered by type, the link-sync error, wall time, the
// ETR memory warning, the configuration items, the trace-sink value, the
// injected-event queue and the chunk bookkeeping.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/gen_xswitch.h"
#include "coresight/test_reformatter_support.h"

using namespace cstest;

TEST_F(ReformatterTest, ReportMessageNeedsRoomFor128Records) {
    TS_Packet_Buf* b = plugin->packet_ring;
    // The cursor sits 127 packet slots before the ring's end, one short of the 128 that
    // reportMessage needs, so the message is dropped and the free count stays at 127.
    b->cursor = b->end - 127 * sizeof(TS_Packet);
    plugin->reportMessage(63, "dropped %d", 1);
    EXPECT_EQ(b->freeSlots(), 127u);
    // With exactly 128 slots free the message is added, and it takes two slots, bringing the free
    // count from 128 down to 126.
    b->cursor = b->end - 128 * sizeof(TS_Packet);
    plugin->reportMessage(63, "added %d", 2);
    EXPECT_EQ(b->freeSlots(), 126u);  // the event and its text
    // The result is not checked here; the call only has to return while the ring still exists.
    TracePluginReformatter::outputRoom(plugin);
    // Once the ring is deleted, outputRoom answers 0 and reportMessage has nowhere to write, yet
    // it must return normally.
    delete plugin->packet_ring;
    plugin->packet_ring = nullptr;
    EXPECT_EQ(TracePluginReformatter::outputRoom(plugin), 0u);
    plugin->reportMessage(63, "no buffer at all");  // dropped, not a crash
    // Builds a new packet ring, so the plugin has one again after the test deleted it.
    plugin->createPacketRing(false);
}

TEST_F(ReformatterTest, InjectedEventsByType) {
    struct Case {
        std::vector<u8> rec;
        std::vector<std::string> out;
        std::vector<std::string> calls;
    };
    // Byte 0 of 0x04 marks an injected event and byte 2 holds its number. Bytes 4-7 hold a
    // big-endian value, so event 9 with 12 34 56 78 prints 0x12345678 and event 0 with 00 00 01 02
    // prints 0x00000102. Event 7 takes its HSST code from byte 7, and only 1, 2, 6 and 8 are
    // named. Event 2 with byte 3 set to 6 calls addAutotuneEvent, while byte 3 set to 5 gives
    // nothing.
    const Case cases[] = {
        {{0x04, 0, 1, 0, 0, 0, 0, 0}, {"Trace Start"}, {"traceStart"}},
        {{0x04, 0, 2, 5, 0, 0, 0, 0}, {}, {}},
        {{0x04, 0, 2, 6, 0, 0, 0, 0}, {}, {"addAutotuneEvent"}},  // its event number is checked below
        {{0x04, 0, 4, 0, 0, 0, 0, 0}, {"E63", "Trace clock is running very slowly."}, {}},
        {{0x04, 0, 9, 0, 0x12, 0x34, 0x56, 0x78}, {"E63", "Trigger Parsing Error 0x12345678"}, {}},
        {{0x04, 0, 10, 0, 0, 0, 0, 0x2A},
         {"Protocol Error", "E63", "Protocol Error", "Pod Error 0x0000002a"},
         {"protocolError"}},
        {{0x04, 0, 11, 0, 0, 0, 0, 0}, {"Injected Discontinuity Event", "E1"}, {}},
        {{0x04, 0, 0, 0, 0, 0, 1, 2}, {"Unknown Injected Event: 0 0x00000102"}, {}},
        {{0x04, 0, 8, 0, 0, 0, 0, 0}, {"Unknown Injected Event: 8 0x00000000"}, {}},
        {{0x04, 0, 200, 0, 0, 0, 0, 0}, {"Unknown Injected Event: 200 0x00000000"}, {}},
        {{0x04, 0, 7, 0, 0, 0, 0, 1}, {"Aurora link now up."}, {}},
        {{0x04, 0, 7, 0, 0, 0, 0, 2}, {"Aurora link now down."}, {}},
        {{0x04, 0, 7, 0, 0, 0, 0, 6},
         {"Protocol Error", "E63", "Protocol Error", "Aurora CRC error."},
         {"protocolError"}},
        {{0x04, 0, 7, 0, 0, 0, 0, 8}, {"Aurora Sync"}, {}},
        {{0x04, 0, 7, 0, 0, 0, 0, 0}, {"Unknown HSST Injected Event: 0."}, {}},
        {{0x04, 0, 7, 0, 0, 0, 0, 9}, {"Unknown HSST Injected Event: 9."}, {}},
        {{0x04, 0, 7, 0, 0, 0, 0, 255}, {"Unknown HSST Injected Event: 255."}, {}},
    };
    plugin->tspe_max_from_server = 1;  // the server knows the decoder's own events
    for (const Case& c : cases) {
        // Output and calls are cleared for each case, so every expectation sees only what that one
        // record produced.
        clearOutput(*plugin);
        plugin->calls.clear();
        ProbeRecord r{};
        for (size_t i = 0; i < 8; i++) r.bytes[i] = c.rec[i];
        plugin->deliverProbeRecord(&r);
        std::vector<std::string> want = c.out;
        // The autotune event's number is only known at run time, so the expected line is built
        // from plugin->autotune_event after delivery instead of from the table.
        if (!c.calls.empty() && c.calls[0] == "addAutotuneEvent") want = {"E" + std::to_string(plugin->autotune_event)};
        // Failure messages name the event number from byte 2 and the sub-code from byte 7, so a
        // failing row can be found in the table.
        EXPECT_EQ(lines(), want) << int(c.rec[2]) << "/" << int(c.rec[7]);
        EXPECT_EQ(plugin->calls, c.calls) << int(c.rec[2]) << "/" << int(c.rec[7]);
    }
    EXPECT_GE(plugin->autotune_event, 0);
    // None of these events is meant to reach the user: the client's problem list stays empty.
    EXPECT_TRUE(client.problems.empty());
}

TEST_F(ReformatterTest, InjectedEventsThatNotifyTheUser) {
    // Event 3 is output only when XSW_CoresightSyncError is set. It then counts as a protocol
    // error and raises one problem for the user.
    ProbeRecord nostart = record({0x04, 0, 3, 0, 0, 0, 0, 0});
    gen_switch_set_number(XSW_CoresightSyncError, 0);
    plugin->deliverProbeRecord(&nostart);
    EXPECT_TRUE(lines().empty());
    gen_switch_set_number(XSW_CoresightSyncError, 1);
    plugin->deliverProbeRecord(&nostart);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Protocol Error", "E63", "Protocol Error",
                                                 "Failed to find Coresight frame start."}));
    ASSERT_EQ(client.problems.size(), 1u);
    EXPECT_EQ(client.problems[0].substr(0, 25), "No Coresight Frame Start.");
    // The problem text carries "|(null)" after its message, where the Aurora problem below carries
    // a help-section name.
    EXPECT_NE(client.problems[0].find("|(null)"), std::string::npos);

    // No clock: an error only when clock loss is one; the user hears once per decode.
    ProbeRecord noclock = record({0x04, 0, 5, 0, 0, 0, 0, 0});
    clearOutput(*plugin);
    plugin->deliverProbeRecord(&noclock);
    // By default a missing clock gives one plain line and no problem.
    EXPECT_EQ(lines(), std::vector<std::string>{"No Trace Clock at Start"});
    clearOutput(*plugin);
    plugin->trace_clock_loss_is_error = 1;
    plugin->deliverProbeRecord(&noclock);
    // With trace_clock_loss_is_error set, the same record prints an E63 line instead.
    EXPECT_EQ(lines(), (std::vector<std::string>{"E63", "No Trace Clock."}));
    // The count stays at 1 because trace_problem_notified is still set from the frame-start
    // problem. Clearing it next is what lets the Aurora problem through as the second one.
    EXPECT_EQ(client.problems.size(), 1u);

    plugin->trace_problem_notified = 0;
    clearOutput(*plugin);
    ProbeRecord aurora = record({0x04, 0, 6, 0, 0, 0, 0, 0});
    plugin->deliverProbeRecord(&aurora);
    EXPECT_EQ(lines(), (std::vector<std::string>{"E63", "Aurora Link Down at Start."}));
    ASSERT_EQ(client.problems.size(), 2u);
    // The user-facing text holds two spaces in "Aurora  Link Down", unlike the output line, and
    // the test pins both forms.
    EXPECT_NE(client.problems[1].find("Aurora  Link Down at Start.\n\n"), std::string::npos);
    EXPECT_NE(client.problems[1].find("|twprobe.section.hsst_additional_considerations"), std::string::npos);
}

TEST_F(ReformatterTest, OtherRecordTypes) {
    struct Case {
        std::vector<u8> rec;
        std::vector<std::string> out;
        std::vector<std::string> calls;
    };
    // 0x90 takes the status from byte 3 and a big-endian pc from bytes 4-7, so 0x10 in byte 6
    // gives 0x00001000. 0x92 with byte 3 set to 0x23 gives status 35 and also register info for
    // register 3, the low nibble. 0x93 with 0xF4 names register 4. 0x91 adds "Trigger type:
    // External" only when byte 7 is 0. 0x96, 0x97 and 0x9F produce nothing.
    const Case cases[] = {
        {{0x90, 0, 0, 3, 0, 0, 0x10, 0}, {"Status Changed to 3, pc=0x00001000"}, {}},
        {{0x91, 0, 0, 0, 0, 0, 0, 0}, {"E0", "Trigger type: External"}, {}},
        {{0x91, 0, 0, 0, 0, 0, 0, 1}, {"E0"}, {}},
        {{0x92, 0, 0, 0x23, 0, 0, 0, 7},
         {"Status Changed to 35, pc=0x00000007", "Reg Info (3) == 0x00000007"},
         {"statusChangedEx 35 7", "regInfo 3 7"}},
        {{0x93, 0, 0, 0xF4, 0, 0, 1, 0}, {"Reg Info (4) == 0x00000100"}, {"regInfo 4 256"}},
        {{0x96, 0, 0, 0, 0, 0, 0, 9}, {}, {}},
        {{0x97, 1, 2, 3, 4, 5, 6, 7}, {}, {}},
        {{0x9A, 0, 0, 1, 0, 0, 0, 9}, {}, {}},  // ITM: only through the queue
        {{0x9B, 0, 0x22, 1, 0, 0, 0, 9}, {}, {}},
        {{0x9F, 0, 0, 0, 0, 0, 0, 0}, {}, {}},
    };
    for (const Case& c : cases) {
        clearOutput(*plugin);
        plugin->calls.clear();
        ProbeRecord r{};
        for (size_t i = 0; i < 8; i++) r.bytes[i] = c.rec[i];
        plugin->deliverProbeRecord(&r);
        // Failure messages name the record type from byte 0.
        EXPECT_EQ(lines(), c.out) << int(c.rec[0]);
        EXPECT_EQ(plugin->calls, c.calls) << int(c.rec[0]);
    }
}

TEST_F(ReformatterTest, CapturedDataWords) {
    // Bytes 2-3 give a code: 1 keeps a word, 2 adds a second value to the last kept word and 3
    // ends the run. Bytes 4-7 carry the value.
    ProbeRecord first = record({0x09, 0, 0, 1, 0, 0, 0, 0x11});
    ProbeRecord second = record({0x09, 0, 0, 2, 0, 0, 0, 0x22});
    ProbeRecord done = record({0x09, 0, 0, 3, 0, 0, 0, 0x33});
    ProbeRecord other = record({0x09, 0, 1, 1, 0, 0, 0, 0x44});  // code 0x101
    // A second value with no word kept before it is ignored, and the count stays at 0.
    plugin->deliverProbeRecord(&second);  // nothing to complete yet
    EXPECT_EQ(plugin->captured_count, 0u);
    for (int i = 0; i < 20; i++) plugin->deliverProbeRecord(&first);
    plugin->deliverProbeRecord(&second);
    // Code 0x101 neither keeps a word nor completes one, so the count stays at 20.
    plugin->deliverProbeRecord(&other);
    ASSERT_EQ(plugin->captured_count, 20u);
    EXPECT_EQ(plugin->captured_data[19].value, 0x11u);
    EXPECT_EQ(plugin->captured_data[19].second, 0x22u);
    // Only the most recent word, index 19, receives the second value 0x22; earlier words keep 0.
    EXPECT_EQ(plugin->captured_data[18].second, 0u);
    plugin->deliverProbeRecord(&done);
    // The step reports the ending record's value, 0x33 = 51, together with the number of kept
    // words. It then empties the list.
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"probeDataCaptured 51 n=20"});
    EXPECT_EQ(plugin->captured_count, 0u);
}

// The words kept for the step that takes them are bounded: beyond
// REFORMAT_CAPTURED_MAX they are counted, not kept, and a second word then
// completes none of those kept (it belongs to a word not kept); the step
// forgets them all. (The list grew with every word of a trace whose step
// never came.)
TEST_F(ReformatterTest, CapturedWordsAreBounded) {
    for (u32 i = 0; i < REFORMAT_CAPTURED_MAX + 5; i++) {
        // Bytes 4-7 carry i in big-endian order, so each kept word's value equals its position in
        // the list.
        ProbeRecord word = record({0x09, 0, 0, 1, u8(i >> 24), u8(i >> 16), u8(i >> 8), u8(i)});
        plugin->deliverProbeRecord(&word);
    }
    EXPECT_EQ(plugin->captured_count, REFORMAT_CAPTURED_MAX);
    EXPECT_EQ(plugin->captured_beyond, 5u);
    // Storage never grows past the bound, however many words arrive.
    EXPECT_LE(plugin->captured_capacity, REFORMAT_CAPTURED_MAX);
    EXPECT_EQ(plugin->captured_data[REFORMAT_CAPTURED_MAX - 1].value, REFORMAT_CAPTURED_MAX - 1);
    ProbeRecord second = record({0x09, 0, 0, 2, 0, 0, 0, 0x22});
    plugin->deliverProbeRecord(&second);
    // The last kept word is not completed: after words beyond the bound, the second value belongs
    // to a word that was only counted.
    EXPECT_EQ(plugin->captured_data[REFORMAT_CAPTURED_MAX - 1].second, 0u);
    ProbeRecord done = record({0x09, 0, 0, 3, 0, 0, 0, 0x33});
    plugin->deliverProbeRecord(&done);
    // n counts kept words only; the 5 words beyond the bound are not included. The step also
    // clears captured_beyond.
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"probeDataCaptured 51 n=256"});
    EXPECT_EQ(plugin->captured_count, 0u);
    EXPECT_EQ(plugin->captured_beyond, 0u);
}

TEST_F(ReformatterTest, LinkSyncErrorReportsOnceOrNotAtAll) {
    // With XSW_TraceDecoderBailOnSyncFailure off, the error is not fatal and prints nothing.
    gen_switch_set_number(XSW_TraceDecoderBailOnSyncFailure, 0);
    EXPECT_FALSE(plugin->linkSyncError());
    EXPECT_TRUE(lines().empty());
    gen_switch_set_number(XSW_TraceDecoderBailOnSyncFailure, 1);
    EXPECT_TRUE(plugin->linkSyncError());
    // A second call still answers true but prints nothing more: the message appears once.
    EXPECT_TRUE(plugin->linkSyncError());
    EXPECT_EQ(lines(), (std::vector<std::string>{"E63", "Unrecoverable trace link synchronization error"}));
    // reset re-arms the message, so the next error prints its two lines again.
    plugin->reset();
    clearOutput(*plugin);
    EXPECT_TRUE(plugin->linkSyncError());
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(ReformatterTest, WallTimeOnlyWhenAccepted) {
    plugin->wall_clock_sync = 1;
    // Bytes 5-7 hold 0x16E360 = 1,500,000 microseconds, which prints as 1.500000 seconds stamped
    // with current_ts 777.
    ProbeRecord wt = record({0x05, 0, 0, 0, 0, 0x16, 0xE3, 0x60});  // 1,500,000 us
    plugin->current_ts = 777;
    plugin->deliverProbeRecord(&wt);
    // wall_clock_sync alone is not enough; nothing is output until accepts_walltime is set as
    // well.
    EXPECT_TRUE(lines().empty());
    plugin->accepts_walltime = true;
    plugin->deliverProbeRecord(&wt);
    EXPECT_EQ(lines(), std::vector<std::string>{"W1.500000@777"});
    // The value spans bytes 1-7.
    clearOutput(*plugin);
    // 0x01 in byte 1 is the top byte of a 56-bit value, giving 2^48 = 281,474,976,710,656
    // microseconds, or 281474976.710656 seconds.
    ProbeRecord big = record({0x05, 0x01, 0, 0, 0, 0, 0, 0});  // 2^48 us
    plugin->deliverProbeRecord(&big);
    EXPECT_EQ(lines(), std::vector<std::string>{"W281474976.710656@777"});
}

TEST_F(ReformatterTest, ProtocolErrorWarnsOnceAboutEtrMemory) {
    // With no ETR sink configured, a protocol error warns about nothing.
    plugin->protocolError();
    EXPECT_TRUE(client.once.empty());
    const char* sinks[] = {"ETR"};
    const i32 values[] = {0x20003};
    plugin->config_items.addChoice("Trace Sink", 1, sinks, "ETR", values);
    plugin->config_items.addNum("ETR Base Address", 0x80000000);
    plugin->config_items.addNum("ETR Size", 0x1000);
    // configure reads the "Trace Sink" choice value 0x20003 as an ETR sink and takes the base
    // address from "ETR Base Address".
    ASSERT_TRUE(plugin->configure());
    EXPECT_EQ(plugin->etr_sink, 1);
    EXPECT_EQ(plugin->etr_base_address, 0x80000000u);
    plugin->protocolError();
    plugin->protocolError();
    // Two protocol errors give a single warning, and its text quotes the configured base address.
    ASSERT_EQ(client.once.size(), 1u);
    EXPECT_EQ(client.once[0], "-65535:Errors in trace retrieved from memory starting at 0x80000000 may be caused by "
                              "memory conflicts. See documentation on .twk_etr_buffer in the Tarnwick Probe manual "
                              "for more information");
    // reset re-arms the warning, so the next protocol error gives it again.
    plugin->reset();
    plugin->protocolError();
    EXPECT_EQ(client.once.size(), 2u);

    // With the size from the section: its base address, and no warning.
    plugin->config_items.addNum("ETR Size from .twk_etr_buffer", 0x400);
    plugin->config_items.addNum("ETR Base Address from .twk_etr_buffer", 0x90000000);
    plugin->reset();
    ASSERT_TRUE(plugin->configure());
    // When the section items are present, the base address comes from the section, while etr_size
    // stays at the plain item's 0x1000 rather than taking the section's 0x400.
    EXPECT_EQ(plugin->etr_base_address, 0x90000000u);
    EXPECT_EQ(plugin->etr_size, 0x1000u);
    EXPECT_EQ(plugin->etr_size_from_section, 1);
    plugin->protocolError();
    // A size taken from the section suppresses the warning, so the count stays at 2.
    EXPECT_EQ(client.once.size(), 2u);
}

TEST_F(ReformatterTest, TraceSinkValues) {
    struct Case {
        u32 value;
        i32 kind;
        u32 base;
        i16 index;
    };
    // 0x12345 splits into kind 5 from the low nibble, index 0x34 from bits 4-11, and base 0x12000
    // from the bits above. Low nibbles 7 and B both give kind 6 with base and index 0. The C, D, E
    // and F rows give index -1 with the bases listed.
    const Case cases[] = {
        {0x12345, 5, 0x12000, 0x34}, {0xABCDE003, 3, 0xABCDE000, 0x00}, {0x00000FF1, 1, 0, 0xFF},
        {0x7, 6, 0, 0},              {0xB, 6, 0, 0},                    {0x1000C, 0, 1, -1},
        {0x1000D, 0, 0xFFFFFFFF, -1}, {0x5432E, 0, 0x54000, -1},         {0x1F, 1, 0xFFFFFFFF, -1},
    };
    for (const Case& c : cases) {
        TraceSinkInfo s = TracePluginReformatter::decode_trace_sink(c.value);
        EXPECT_EQ(s.kind, c.kind) << std::hex << c.value;
        EXPECT_EQ(s.base_address, c.base) << std::hex << c.value;
        EXPECT_EQ(s.index, c.index) << std::hex << c.value;
        // Decoding allocates no buffer, and release is still called on every result.
        EXPECT_EQ(s.buffer, nullptr);
        s.release();
    }
}

TEST_F(ReformatterTest, ConfigureSetsCapabilitiesAndReadsItems) {
    TraceConfigItems& items = plugin->config_items;
    items.addBool("Plugin Reformat", true);
    items.addNum("HSST Frame Start Bit", 3);
    items.addBool("HSST Tag Byte", false);
    items.addBool("ETM Separate Streams", true);
    ASSERT_TRUE(plugin->configure());
    const TraceConfigItem* can = items.find("Plugin Can Reformat");
    ASSERT_NE(can, nullptr);
    EXPECT_TRUE(items.getBool("Plugin Can Reformat"));
    // All three capability items that configure adds are hidden and temporary.
    EXPECT_TRUE(can->hidden && can->temporary);
    const TraceConfigItem* mask = items.find("Plugin Supports Injected Pod Event Mask");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(items.getNum("Plugin Supports Injected Pod Event Mask"), 64u);
    EXPECT_TRUE(mask->hidden && mask->temporary);
    const TraceConfigItem* stat = items.find("Plugin Handles Stat Before Run");
    ASSERT_NE(stat, nullptr);
    EXPECT_TRUE(stat->hidden && stat->temporary);
    EXPECT_EQ(plugin->reformatting_on, 1);
    EXPECT_EQ(plugin->plugin_info.timestamps_embedded_in_packets, 1);
    // The Num value 3 is stored as 1.
    EXPECT_EQ(plugin->hsst_frame_start_bit, 1);
    // An Off tag-byte item leaves the field at its value of 0.
    EXPECT_EQ(plugin->hsst_tag_byte, 0);  // Off keeps the value
    EXPECT_EQ(plugin->separate_streams, 1);
    // Without a "Trace Sink" item, etr_sink stays 0.
    EXPECT_EQ(plugin->etr_sink, 0);
    EXPECT_EQ(plugin->plugin_info.can_decode_in_parallel, 0);

    // The tag byte by core number.
    for (i32 core : {29, 30}) {
        TracePluginInitData d = initData(core);
        TestReformatter p(&client, &d);
        p.config_items.addBool("HSST Tag Byte", true);
        p.configure();
        // The tag byte depends on the core number: core 29 gives 'M' and core 30 gives 'S'.
        EXPECT_EQ(p.hsst_tag_byte, core == 29 ? 'M' : 'S');
    }
}

// "HSST Frame Start Bit" arrives as a Num item or as an On/Off item; both
// forms reach the frame source and the spool.
TEST_F(ReformatterTest, HsstFrameStartBitIsReadInBothItemForms) {
    struct Case {
        const char* what;
        bool is_bool;
        bool on;
        u64 num;
        u8 expected;
    } cases[] = {{"On", true, true, 0, 1}, {"Off", true, false, 0, 0}, {"1", false, false, 1, 1}, {"0", false, false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TracePluginInitData d = initData(0);
        TestReformatter p(&client, &d);
        if (c.is_bool)
            p.config_items.addBool("HSST Frame Start Bit", c.on);
        else
            p.config_items.addNum("HSST Frame Start Bit", c.num);
        ASSERT_TRUE(p.configure());
        EXPECT_EQ(p.hsst_frame_start_bit, c.expected);
        // hsstFrameStartBit, read straight from the items, must agree with the field set by
        // configure for all four item forms.
        EXPECT_EQ(hsstFrameStartBit(p.config_items), c.expected == 1);
    }
}

TEST_F(ReformatterTest, QueuedEventsWaitForTheirPosition) {
    plugin->allocateReformatBuffer();
    u8* base = plugin->reformat_buffer;
    // Each event is queued at the current write_pos and is delivered only once delivery reaches
    // that position.
    plugin->write_pos = base + 10;
    ProbeRecord start = record({0x94, 0, 1, 0, 0, 0, 0, 0});
    plugin->queueInjectedEvent(&start);
    plugin->write_pos = base + 20;
    ProbeRecord alt = record({0x9B, 0, 0x21, 0x02, 0xAA, 0xBB, 0xCC, 0xDD});
    plugin->queueInjectedEvent(&alt);
    ProbeRecord itm = record({0x9A, 0, 0, 0x25, 0, 0, 0, 0x44});
    plugin->queueInjectedEvent(&itm);

    // Position 9 is before the first event at position 10, so nothing is delivered.
    plugin->deliverQueuedEvents(base + 9);
    EXPECT_TRUE(plugin->calls.empty());
    plugin->deliverQueuedEvents(base + 10);
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"traceStart"});
    plugin->deliverQueuedEvents(base + 20);
    // Both events at position 20 arrive in queue order. The ITM call carries 5 from byte 3's 0x25
    // and 68 from byte 7's 0x44.
    EXPECT_EQ(plugin->calls,
              (std::vector<std::string>{"traceStart", "alternateTraceId 33 170 3", "itmStimulus 5 68"}));
    EXPECT_EQ(plugin->event_queue_head, nullptr);

    // ITM errors; with both ITM switches off the records are dropped.
    struct Itm {
        u8 code;
        std::vector<std::string> out;
    };
    const Itm itms[] = {
        {1, {"E63", "Invalid ITM byte 0x44"}},
        {2, {"E63", "ITM packet lost due to due to processing limitation"}},
        {3, {"E2", "ITM overflow"}},
        {4, {"ITM sync"}},
        {0, {"E63", "ITM unhandled error 0"}},
        {9, {"E63", "ITM unhandled error 9"}},
    };
    for (const Itm& c : itms) {
        clearOutput(*plugin);
        // Byte 2 set to 1 marks an ITM error, with its code in byte 3. Codes 1-4 are named, and
        // every other code is reported as unhandled.
        ProbeRecord e = record({0x9A, 0, 1, c.code, 0, 0, 0x01, 0x44});
        plugin->queueInjectedEvent(&e);
        // Delivering up to the current write_pos reaches the event just queued there.
        plugin->deliverQueuedEvents(plugin->write_pos);
        EXPECT_EQ(lines(), c.out) << int(c.code);
    }
    gen_switch_set_number(XSW_DecodeITMasData, 0);
    gen_switch_set_number(XSW_WDMultipleELFTrace, 0);
    clearOutput(*plugin);
    plugin->calls.clear();
    plugin->queueInjectedEvent(&itm);
    plugin->deliverQueuedEvents(plugin->write_pos);
    // With both switches off the ITM record gives no call, yet it still leaves the queue.
    EXPECT_TRUE(plugin->calls.empty());
    EXPECT_EQ(plugin->event_queue_head, nullptr);

    // reset releases what is still queued.
    plugin->queueInjectedEvent(&start);
    plugin->reset();
    EXPECT_EQ(plugin->event_queue_head, nullptr);
}

// Queued events crowded at one position go out while the output has room
// for what one adds, the rest waiting in order for the next delivery: an
// output of 512 packets never overruns, and every event comes once. (All
// were delivered in one go: the output overran and ended the program.)
TEST_F(ReformatterTest, QueuedEventsWaitForOutputRoom) {
    // The ring holds only 512 packets, far fewer than 1000 events produce, so delivery must stop
    // when the output fills.
    plugin->setBufferSize(512 * sizeof(TS_Packet));
    plugin->createPacketRing(false);
    plugin->allocateReformatBuffer();
    plugin->write_pos = plugin->reformat_buffer + 10;
    for (u32 i = 0; i < 1000; i++) {
        // Event 9 with value i makes every message unique, so order and duplicates can be checked.
        ProbeRecord e = record({0x94, 0, 9, 0, 0, 0, u8(i >> 8), u8(i)});
        plugin->queueInjectedEvent(&e);
    }
    std::vector<std::string> said;
    // The cap of 100 deliveries stops the loop if the queue stalls; an empty queue ends it
    // earlier.
    for (int delivery = 0; delivery < 100 && plugin->event_queue_head != nullptr; delivery++) {
        clearOutput(*plugin);
        plugin->deliverQueuedEvents(plugin->write_pos);
        const std::vector<std::string> out = lines();
        ASSERT_FALSE(out.empty()) << "each delivery with an empty output gives some";
        for (const std::string& l : out)
            if (l.rfind("Trigger Parsing Error", 0) == 0) said.push_back(l);
    }
    // All 1000 events came out exactly once, in the order they were queued.
    ASSERT_EQ(said.size(), 1000u);
    for (u32 i = 0; i < 1000; i++) {
        char want[40];
        std::snprintf(want, sizeof want, "Trigger Parsing Error 0x%08x", unsigned(i));
        ASSERT_EQ(said[i], want) << i;
    }
}

TEST_F(ReformatterTest, ChunkBookkeeping) {
    plugin->allocateReformatBuffer();
    struct Case {
        u32 formatted;
        u32 stop;
        u8 last;
        u32 end_offset;
        u8 ready;
        bool finished;
    };
    plugin->reformat_threshold = 30;
    plugin->unformatted_bytes = 5;
    // With threshold 30, 31 formatted bytes under a normal stop give end_offset 1000 and not
    // ready, while 30 bytes give end_offset 5 (unformatted_bytes) and ready. Output-full,
    // opcode-miss and error stops are never ready. A last chunk or a finished stop resets both
    // buffer positions to the start.
    const Case cases[] = {
        {31, DECODE_STOP_NORMAL, 0, 1000, 0, false},    {30, DECODE_STOP_NORMAL, 0, 5, 1, false},
        {0, DECODE_STOP_OUTPUT_FULL, 0, 1000, 0, false}, {0, DECODE_STOP_OPCODE_MISS, 0, 1000, 0, false},
        {0, DECODE_STOP_NORMAL, 1, 5, 1, true},          {10, DECODE_STOP_FINISHED, 0, 5, 1, true},
        {500, DECODE_STOP_ERROR, 0, 1000, 0, false},
    };
    for (const Case& c : cases) {
        plugin->write_pos = plugin->reformat_buffer + 100;
        DecodeInfo info;
        info.raw_length = 1000;
        info.last_chunk = c.last;
        DecodeResult result{};
        result.stop_reason = c.stop;
        clearOutput(*plugin);
        plugin->logReformatResult(&info, &result, c.formatted);
        EXPECT_EQ(result.end_offset, c.end_offset) << c.formatted << "/" << c.stop;
        EXPECT_EQ(plugin->ready_for_more_data, c.ready) << c.formatted << "/" << c.stop;
        if (c.finished) {
            EXPECT_EQ(plugin->read_pos, plugin->reformat_buffer);
            EXPECT_EQ(plugin->write_pos, plugin->reformat_buffer);
            EXPECT_EQ(lines().back(), "Reformat: finished chunk");
        } else {
            // Never before the buffer start, whatever the count says.
            u32 f = c.formatted > 100 ? 100 : c.formatted;
            EXPECT_EQ(plugin->read_pos, plugin->write_pos - f);
        }
    }
    clearOutput(*plugin);
    plugin->write_pos = plugin->reformat_buffer + 100;
    DecodeInfo info;
    info.raw_length = 64;
    DecodeResult result{};
    // 0x1E = 30 is within the threshold, so the log line reports the chunk as ready for more data,
    // with stop reason 0 from the zeroed result.
    plugin->logReformatResult(&info, &result, 0x1E);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Reformat: 0x1e formatted bytes, 0x5 unformatted bytes, stop reason 0, ready for more data."});
}

TEST_F(ReformatterTest, ReformatDataRefusesWhatItCannotHold) {
    DecodeInfo info;
    std::vector<u8> big(REFORMAT_BUFFER_SIZE + 8);
    info.raw_data = big.data();
    info.raw_length = u32(big.size());
    info.first_chunk = 1;
    info.last_timestamp_set = 1;
    info.last_timestamp = 4800000;  // x 61 / 480000
    // The input is 8 bytes larger than REFORMAT_BUFFER_SIZE, so it is refused and reported before
    // any buffer is set up.
    plugin->reformat_data(&info);
    EXPECT_EQ(lines(), (std::vector<std::string>{"E63", "Too much data.", "E63",
                                                 "Internal Error: Reformatter not set up"}));
    // write_pos still equals reformat_buffer, which the last check shows is null.
    EXPECT_EQ(plugin->write_pos, plugin->reformat_buffer);
    EXPECT_EQ(plugin->reformat_buffer_size, REFORMAT_BUFFER_SIZE);
    // Nothing was reformatted: the buffer was never needed.
    EXPECT_EQ(plugin->reformat_buffer, nullptr);
}
