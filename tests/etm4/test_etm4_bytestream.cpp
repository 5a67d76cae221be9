// The bytestream of real decodes: every ETMv4 fixture and the real AArch64
// capture are decoded by the program three times, to packets, to a
// bytestream written from the packet array, and to a bytestream written
// directly by the decoder. With the plug-in's self-check on, the expanded
// stream must equal what it was written from packet for packet, the executed
// flag of every instruction included, and the direct stream must hold every
// packet of the packet decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "base/full_targets.h"
#include "host/decode/ts_packet.h"
#include "snapshot_session.h"

#include "etm4_fixture_support.h"

namespace {

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

using etm4fixture::read_text;
using etm4fixture::write_text;

std::string replaceAll(const std::string& text, const char* pattern, const char* with) {
    return std::regex_replace(text, std::regex(pattern), with);
}

struct Replay {
    std::string errors;  // stderr
    long compared = -1;  // "compared N packets against bytestream, E errors"
    long check_errors = -1;
    size_t output_bytes = 0;
    size_t reconstructed = 0;  // Data packets of a packet decode that reconstruction made
};

class BytestreamDecodeTest : public testing::TestWithParam<const char*> {
protected:
    // Removed with all it holds when the test program ends, even after a
    // failed assertion.
    void SetUp() override { dir_ = host_test::makeTempDir("twk_bstest_"); }

    // The session of the parameter in dir_/base: a fixture's files, or the
    // capture turned into a session; with reconstruct, "reconstruct_gaps" on.
    void makeSession(bool reconstruct = false) {
        const std::string name = GetParam();
        base_ = dir_ + "/base";
        if (name == "juno-uname-002") {
            const std::string from = std::string(ETM4_CAPTURE_DIR) + "/" + name;
            const std::string snap = dir_ + "/snapshot";
            ASSERT_TRUE(sh("mkdir -p '" + snap + "' && cp '" + from + "'/*.ini '" + from + "'/*.bin '" + snap + "'/"));
            for (const char* f : {"trace.bin", "libc-2.21.bin", "ld-2.21.bin"})
                ASSERT_TRUE(sh("gzip -dc '" + from + "/" + f + ".gz' > '" + snap + "/" + f + "'")) << f;
            ASSERT_TRUE(sh("mkdir -p '" + base_ + "'"));
            SnapshotSessionOptions o;
            o.snapshot_dir = snap;
            o.out_dir = base_;
            o.trace_id = 0x16;
            std::string error;
            ASSERT_TRUE(snapshot_to_session(o, &error)) << error;
        } else {
            ASSERT_TRUE(sh("mkdir -p '" + base_ + "' && cp '" + std::string(ETM4_FIXTURE_DIR) + "/" + name + "'/* '" +
                           base_ + "'/"));
        }
        // A shingle decode with timestamps (what bytestream output needs),
        // with the self-check and its figures switched on.
        std::string init = read_text(base_ + "/init.json");
        init = replaceAll(init, R"("xswitch_names" : \[\s*\])",
                          R"("xswitch_names" : [ "TraceBytestreamInPluginCheck", "TraceBytestreamStats" ])");
        init = replaceAll(init, R"("xswitch_values" : \[\s*\])", R"("xswitch_values" : [ true, true ])");
        init = replaceAll(init, R"("corbel_min_bytestream_version" : 0)", R"("corbel_min_bytestream_version" : 1)");
        init = replaceAll(init, R"("corbel_max_bytestream_version" : 0)", R"("corbel_max_bytestream_version" : 10)");
        init = replaceAll(init, R"x(("name" : "Timestamps",\s*"default_value" : "\w+",\s*"value" : )"Off")x", R"x($1"On")x");
        if (reconstruct) init = replaceAll(init, R"("reconstruct_gaps" : false)", R"("reconstruct_gaps" : true)");
        ASSERT_NE(init.find("TraceBytestreamInPluginCheck"), std::string::npos);
        write_text(base_ + "/init.json", init);
        const std::string messages = read_text(base_ + "/messages.json");
        write_text(base_ + "/messages.json", replaceAll(messages, R"("shingle" : false)", R"("shingle" : true)"));
    }

    // Replays a copy of the session: bytestream accepted or not, direct
    // encoding or not.
    Replay replay(const char* name, bool bytestream, bool direct) {
        const std::string d = dir_ + "/" + name;
        EXPECT_TRUE(sh("cp -r '" + base_ + "' '" + d + "'"));
        if (bytestream) {
            const std::string init = read_text(d + "/init.json");
            write_text(d + "/init.json", replaceAll(init, R"("corbel_can_accept_bytestream" : false)",
                                                   R"("corbel_can_accept_bytestream" : true)"));
        }
        const std::string command = "cd '" + d + "' && TWK_GSW_TracePluginDirectBytestream=" + (direct ? "1" : "0") +
                                    " '" + ETM4_PROGRAM_DIR + "/etm4_trace_plugin' -replay . >/dev/null 2>stderr.txt";
        EXPECT_TRUE(sh(command)) << read_text(d + "/stderr.txt");
        Replay r;
        r.errors = read_text(d + "/stderr.txt");
        const std::string out = read_text(d + "/replay_output.bin");
        r.output_bytes = out.size();
        for (size_t at = 0; !bytestream && at + sizeof(TS_Packet) <= out.size(); at += sizeof(TS_Packet)) {
            TS_Packet p;
            std::memcpy(&p, out.data() + at, sizeof p);
            r.reconstructed += p.type == TS_PKT_DATA && p.reconstructed;
        }
        std::smatch m;
        static const std::regex kCompared(R"(compared (\d+) packets against bytestream, (\d+) errors)");
        if (std::regex_search(r.errors, m, kCompared)) {
            r.compared = std::stol(m[1]);
            r.check_errors = std::stol(m[2]);
        }
        return r;
    }

    std::string dir_, base_;
};

TEST_P(BytestreamDecodeTest, ExpandsToThePacketsItWasWrittenFrom) {
    makeSession();
    const Replay packets = replay("packets", false, false);
    ASSERT_EQ(packets.output_bytes % 32, 0u);
    const long n = long(packets.output_bytes / 32);
    ASSERT_GT(n, 20);
    EXPECT_EQ(packets.compared, -1) << "no bytestream in a packet decode";

    const Replay array = replay("array", true, false);
    EXPECT_EQ(array.errors.find("error:"), std::string::npos) << array.errors;
    EXPECT_EQ(array.check_errors, 0);
    EXPECT_EQ(array.compared, n);

    const Replay direct = replay("direct", true, true);
    EXPECT_EQ(direct.errors.find("error:"), std::string::npos) << direct.errors;
    EXPECT_EQ(direct.check_errors, 0);
    // Nothing of the packet decode is missing and nothing is added: the real
    // capture ends unsynchronised after thousands of instructions, which
    // must not bring a missing-synchronisation report ("No A-sync Found")
    // into the direct stream alone.
    EXPECT_EQ(direct.compared, n);
}

// With "reconstruct_gaps" on, the accesses that reconstruction works out for
// loads and stores without data trace are written into the bytestream like
// traced ones and read back as written (the self-check once compared the
// reconstructed mark, which no record carries, and failed the decode).
class ReconstructedBytestreamTest : public BytestreamDecodeTest {};

TEST_P(ReconstructedBytestreamTest, ReconstructedAccessesExpandAsWritten) {
    makeSession(true);
    const Replay packets = replay("packets", false, false);
    const long n = long(packets.output_bytes / 32);
    EXPECT_GT(packets.reconstructed, 100u);

    const Replay array = replay("array", true, false);
    EXPECT_EQ(array.errors.find("error:"), std::string::npos) << array.errors;
    EXPECT_EQ(array.check_errors, 0);
    EXPECT_EQ(array.compared, n);
}

// On a full /dev/shm the bytestream buffer (a 64 MiB segment that takes
// space as its stream grows) gets no room: the decode, written from the
// packet array or directly, is answered as failed with the buffer and the
// reason named, the run ends with exit code 1 instead of dying of SIGBUS at
// its first write, and none of its segments is left.
class BytestreamFullShmTest : public BytestreamDecodeTest {};

TEST_P(BytestreamFullShmTest, AFullDevShmFailsTheDecodeWithItsReason) {
    makeSession();
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "from the packet array");
        const std::string d = dir_ + (direct ? "/direct" : "/array");
        ASSERT_TRUE(sh("cp -r '" + base_ + "' '" + d + "'"));
        write_text(d + "/init.json", replaceAll(read_text(d + "/init.json"), R"("corbel_can_accept_bytestream" : false)",
                                                R"("corbel_can_accept_bytestream" : true)"));
        SmallShm shm(256 * 1024);
        if (!shm.ok()) GTEST_SKIP() << "/dev/shm cannot be replaced here (not root?)";
        ASSERT_TRUE(fillFileSystem("/dev/shm"));
        const int status = std::system(("cd '" + d + "' && TWK_GSW_TracePluginDirectBytestream=" + (direct ? "1" : "0") +
                                        " '" + ETM4_PROGRAM_DIR + "/etm4_trace_plugin' -replay . >responses.json "
                                        "2>stderr.txt").c_str());
        const std::string errors = read_text(d + "/stderr.txt");
        ASSERT_TRUE(WIFEXITED(status)) << errors;
        EXPECT_EQ(WEXITSTATUS(status), 1) << errors;
        EXPECT_NE(errors.find("error: Cannot reserve space in the output buffer /dev/shm/TWK_"), std::string::npos)
            << errors;
        EXPECT_NE(errors.find("No space left on device"), std::string::npos) << errors;
        EXPECT_NE(read_text(d + "/responses.json").find("\"stop_reason\" : 3"), std::string::npos);
        EXPECT_TRUE(sh("test \"$(ls -A /dev/shm)\" = filler")) << "only the filler is left in /dev/shm";
    }
}

INSTANTIATE_TEST_SUITE_P(Decodes, BytestreamFullShmTest, testing::Values("a64"));

INSTANTIATE_TEST_SUITE_P(Decodes, ReconstructedBytestreamTest, testing::Values("a64-recon", "juno-uname-002"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             std::string s = i.param;
                             for (char& c : s)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return s;
                         });

INSTANTIATE_TEST_SUITE_P(Decodes, BytestreamDecodeTest,
                         testing::Values("demo", "demo-commit", "a64", "a64-spec", "a64-cycles", "a64-overflow",
                                         "a64-ts64", "a64-data", "a64-recon", "a64-recon-data", "a64-simd-data", "os-a64", "os-t32",
                                         "juno-uname-002"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             std::string s = i.param;
                             for (char& c : s)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return s;
                         });

}  // namespace
