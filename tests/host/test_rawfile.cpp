// The raw-packets text file and the debug line: the line of each packet
// kind, "Info, " lines, texts written once, failed writes, the debug line's
// limits and where it goes, and the trigger-position text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/gen_io.h"
#include "base/gen_str.h"

#include "base/gen_xswitch.h"
#include "test_decode_frame_support.h"

namespace {

class RawFileTest : public testing::Test {
protected:
    // The switch table is set up because addTriggerText depends on gen_switch_values. The plug-in
    // reports to client, which collects problems, and it gets a freshly reset packet ring, so each
    // test starts with no buffered packets.
    void SetUp() override {
        gen_switch_table_init();
        init.corbel_tspe_max = 75;
        tp = std::make_unique<ScriptPlugin>(&init);
        tp->interface = &client;
        tp->setBufferSize(0x10000);
        tp->createPacketRing(false);
        tp->packet_ring->reset();
        tp->corbel_version = 8;
    }
    void TearDown() override {
        tp.reset();
        // Removes the file that openFile made, if there is one.
        if (!path.empty()) unlink(path.c_str());
    }

    // Opens a new file as the decode frame does (buffered, appending).
    void openFile() {
        // mkstemp only reserves a unique name. The file is closed and opened again through
        // gen_output, so writes go through its buffer.
        char name[] = "/tmp/rawfileXXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        ASSERT_TRUE(gen_output_open_how(&tp->raw_packets_file, path.c_str(), "the raw packets text file",
                                        GEN_OUTPUT_APPEND | GEN_OUTPUT_BUFFERED));
    }
    // Everything written to the file so far.
    std::string fileText() {
        // The output is buffered, so it is flushed before reading; otherwise the last lines may
        // not have reached the file yet.
        EXPECT_TRUE(gen_output_flush(&tp->raw_packets_file));
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TracePluginInitData init;
    RecordingClient client;
    std::unique_ptr<ScriptPlugin> tp;
    std::string path;  // the file openFile made
};

TEST_F(RawFileTest, OneLinePerPacketKind) {
    openFile();
    TS_Packet p;
    struct Case {
        u8 type;
        const char* line;
    };
    // Instruction lines show the address, opcode, executed, cycles and timetag. Data values are
    // printed in lowercase hex without 0x, and seconds 17 with microseconds 5 appear as wall=17.5.
    // String kinds and the unknown type 7 print nothing.
    const Case cases[] = {
        {TS_PKT_INST, "Inst, 0x8000, 0xe1a00000, 1, 3, 1234\n"},
        {TS_PKT_DATA, "Data, 0x8000, deadbeef\n"},
        {TS_PKT_EVENT, "Event, Trace Disabled\n"},
        {TS_PKT_PID, "PID, 0x2a\n"},
        {TS_PKT_PREV_PID, "PrevPID, 0x2a\n"},
        {TS_PKT_EXTENDED_OPCODE, "ExtendedOpcode: TODO\n"},
        {TS_PKT_REGVAL, "RegVal: TODO\n"},
        {TS_PKT_RAW_TRACE, "RawTracePacket: TODO\n"},
        {TS_PKT_FUNCTION_EVENT, "FunctionEvent: TODO\n"},
        {TS_PKT_ADDRESS_SYNC, "AddressSync: TODO\n"},
        {TS_PKT_WALLCLOCK_SYNC, "WallClockSync, ts=1234, wall=17.5\n"},
        {TS_PKT_STRING, ""},
        {TS_PKT_STRING_CONT, ""},
        {7, ""},
    };
    std::string expected;
    for (const Case& c : cases) {
        // Cleared every round so fields set for one kind do not show up in the next.
        std::memset(&p, 0, sizeof p);
        p.type = c.type;
        p.address = 0x8000;
        switch (c.type) {
            case TS_PKT_INST:
                p.u.instr.opcode = 0xE1A00000;
                p.u.instr.executed = 1;
                p.u.instr.cycles = 3;
                p.u.instr.timetag = 1234;
                break;
            case TS_PKT_DATA: p.u.data.value = 0xDEADBEEF; break;
            case TS_PKT_EVENT: p.u.event = 1; break;
            case TS_PKT_PID:
            case TS_PKT_PREV_PID: p.u.pid.tid = 42; break;
            case TS_PKT_WALLCLOCK_SYNC:
                p.u.clock_sync.timetag = 1234;
                p.u.clock_sync.seconds = 17;
                p.u.clock_sync.microseconds = 5;
                break;
            default: break;
        }
        tp->formatPacketText(&p);
        expected += c.line;
    }
    EXPECT_EQ(fileText(), expected);
}

TEST_F(RawFileTest, TextsAreWrittenOnceAsInfoLines) {
    openFile();
    // Event 63 is printed as "Error". The long text appears once, whole, in a single Info line.
    tp->addEventPacket(63);
    tp->addTextPackets("a text longer than sixteen bytes");
    tp->info("note %d", 5);
    tp->addMarker(0x10);  // no shingle decode: no marker, no line
    EXPECT_EQ(fileText(), "Event, Error\nInfo, a text longer than sixteen bytes\nInfo, note 5\n");
}

TEST_F(RawFileTest, FailedWriteIsReportedOncePerDecode) {
    // A descriptor that takes no writes.
    gen_output_file& f = tp->raw_packets_file;
    // /dev/null is opened read-only, so every write to it fails.
    f.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f.fd, 0);
    f.path = gen_strdup("/dev/null");
    f.what = "the raw packets text file";
    // Two writes fail, but only one problem reaches the client.
    tp->info("x");
    tp->writeRawPacketsText("y");
    ASSERT_EQ(client.problems.size(), 1u);
    // rfind with position 0 checks that the message starts with the given text.
    EXPECT_EQ(client.problems[0].rfind("Failed to write to raw_packets_file -1  1, ERRNO=", 0), 0u) << client.problems[0];
}

TEST_F(RawFileTest, DebugLineGoesNowhereWhileRawDisplayIsOff) {
    openFile();
    // display_raw_packets is still 0 here, so the flush writes neither a file line nor a text
    // packet.
    tp->resetDebugLine();
    tp->debugPrintf("I_ATOM");
    const u8 bytes[] = {0xF7};
    tp->flushDebugLine(bytes, 1);
    EXPECT_EQ(fileText(), "");
    EXPECT_TRUE(bufferPackets(*tp).empty());
}

TEST_F(RawFileTest, DebugLineBecomesTextWithoutFileAndInfoLineWithFile) {
    // The line starts as "[", takes the text, then "]", then each byte as " 0x" with two hex
    // digits.
    tp->display_raw_packets = 1;
    tp->resetDebugLine();
    tp->debugPrintf("ADDR %d", 7);
    const u8 bytes[] = {0x9A, 0x01};
    tp->flushDebugLine(bytes, 2);
    EXPECT_EQ(texts(bufferPackets(*tp)), (std::vector<std::string>{"[ADDR 7] 0x9a 0x01"}));
    // After the flush the line is back to "[", ready for the next one.
    EXPECT_EQ(std::string(tp->debug_line), "[");  // reset by the flush

    // Empties the ring so the final check sees only what the second flush adds.
    tp->packet_ring->reset();
    openFile();
    tp->debugPrintf("SYNC");
    tp->flushDebugLine(nullptr, 3);  // no bytes: the bracket alone
    EXPECT_EQ(fileText(), "Info, [SYNC]\n");
    EXPECT_TRUE(bufferPackets(*tp).empty());
}

TEST_F(RawFileTest, DebugLineIsCutAt255Characters) {
    tp->display_raw_packets = 1;
    openFile();
    // 300 characters do not fit. The line holds "[" and 254 x's, 255 characters in all, the most
    // it takes.
    const std::string long300(300, 'x');
    tp->debugPrintf("%s", long300.c_str());
    EXPECT_EQ(tp->debug_line_length, 255u);
    tp->debugPrintf("more");  // no room: dropped
    const u8 bytes[] = {1, 2};
    tp->flushDebugLine(bytes, 2);  // a full line gets no "]" and no bytes
    EXPECT_EQ(fileText(), "Info, [" + std::string(254, 'x') + "\n");
    // After the flush only "[" is left.
    EXPECT_EQ(tp->debug_line_length, 1u);

    // Byte texts stop where the line is full.
    tp->debugPrintf("%s", std::string(244, 'y').c_str());  // 245 with "["
    const u8 many[] = {1, 2, 3};
    tp->flushDebugLine(many, 3);  // "]" makes 246, two bytes make 256 - 1 = 255 max
    const std::string s = fileText();
    const std::string last = s.substr(s.rfind("Info, "));
    // The third byte leaves no text at all, and the second is cut to " 0x0".
    EXPECT_EQ(last, "Info, [" + std::string(244, 'y') + "] 0x01 0x0\n");
}

TEST_F(RawFileTest, TriggerTextOnlyForAWholeTraceInOneChunk) {
    DecodeInfo info;
    struct Case {
        bool sw, first, last, decoding, shown;
    };
    // Only the first case shows the text: the switch is on, a decode is running, and the chunk is
    // both the first and the last.
    const Case cases[] = {
        {true, true, true, true, true},   {false, true, true, true, false}, {true, false, true, true, false},
        {true, true, false, true, false}, {true, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << c.first << c.last << c.decoding);
        tp->packet_ring->reset();
        gen_switch_values[XSW_EtbTriggerPos] = c.sw;
        info.first_chunk = c.first;
        info.last_chunk = c.last;
        // current_decode points to the local info. It is set back to null at the end so the
        // pointer is not kept after the test.
        tp->current_decode = c.decoding ? &info : nullptr;
        tp->addTriggerText(100, 4096);
        const auto t = texts(bufferPackets(*tp));
        if (c.shown) {
            EXPECT_EQ(t, (std::vector<std::string>{"Trigger at byte 100 of 4096"}));
        } else {
            EXPECT_TRUE(t.empty());
        }
    }
    tp->current_decode = nullptr;
    // The switch is restored so that other tests start with it off.
    gen_switch_values[XSW_EtbTriggerPos] = 0;
}

}  // namespace
