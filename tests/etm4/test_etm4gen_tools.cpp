// The trace generator's programs, etm4gen and etm4gen_session, run as a user
// runs them: an option out of its range is a usage error (exit status 2)
// that names it, and nothing is written; the edges of every range are
// taken, and a session at the edge of the trace IDs decodes as any other;
// an input that is no regular file is refused at once; the outputs are
// whole or not there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/test_child_run.h"
#include "etm4_fixture_support.h"
#include "host/test_temp_dir.h"

namespace {

using Args = std::vector<std::string>;

struct Outcome {
    int exit_code = -1;  // -1 when the program did not exit by itself (the watchdog ended it)
    std::string err;
};

// Runs the program with the arguments, under the 20-second watchdog of
// test_child::run.
Outcome run(const char* program, const Args& args) {
    const test_child::Run r = test_child::run([&] {
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(97);
    });
    return {WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.err};
}

Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kFlow = etm4fixture::fixture_path("a64", "flow.txt");
const std::string kFrames = etm4fixture::fixture_path("a64", "frames.bin");
const std::string kElf = etm4fixture::fixture_path("a64", "demo.elf");

// etm4gen of the a64 flow, with its frames and expected list into dir.
Args gen_args(const std::string& dir) {
    return {"--flow", kFlow, "--frames", dir + "/frames.bin", "--expected", dir + "/expected.json"};
}

// etm4gen_session of frames for the a64 program (.text: 0x1f4 bytes at
// 0x400000, file offset 0x1000), into dir.
Args session_args(const std::string& frames, const std::string& dir) {
    return {"--frames", frames, "--elf", kElf, "--aarch64", "1", "--text-start", "0x400000", "--text-size", "0x1f4",
            "--text-offset", "0x1000", "--out", dir};
}

struct BadOption {
    bool session;     // etm4gen_session, else etm4gen
    Args args;        // after the usual ones, so that they take the last word
    const char* said; // on standard error
};

TEST(Etm4genTools, BadOptionsAreUsageErrorsNamingTheOption) {
    const char* const id_range = "CoreSight Source ID must be between 1 and 0x6f inclusive";
    const BadOption cases[] = {
        {false, {"--p0-keys", "0"}, "--p0-keys 0: not a number from 0x1 to 0xffffffff"},
        {false, {"--p0-keys", "4294967296"}, "--p0-keys 4294967296: not a number from 0x1 to 0xffffffff"},
        {false, {"--data-trace", "--p0-keys", "3"}, "--p0-keys 3: data trace needs 4 or more P0 keys"},
        {false, {"--trace-id", "0"}, id_range},
        {false, {"--trace-id", "0x70"}, id_range},
        {false, {"--trace-id", "0x10x"}, "--trace-id 0x10x: not a number"},
        {false, {"--ts-every", "-1"}, "--ts-every -1: not a number from 0x0 to 0xffffffff"},
        {false, {"--ts-every", " 16"}, "--ts-every  16: not a number"},
        {false, {"--ts-every", ""}, "--ts-every : not a number"},
        {false, {"--ts-start", "18446744073709551616"}, "--ts-start 18446744073709551616: not a number"},
        {false, {"--context-id", "0x100000000"}, "--context-id 0x100000000: not a number from 0x0 to 0xffffffff"},
        {false, {"--max-spec", "4294967296"}, "--max-spec 4294967296"},
        {false, {"--commit-every", "9", "--max-spec", "8"}, "--commit-every 9: more than the speculation depth"},
        {false, {"--mispredict-every", "4294967296"}, "--mispredict-every 4294967296"},
        {false, {"--cancel-every", "4294967296"}, "--cancel-every 4294967296"},
        {false, {"--ignore-every", "4294967296"}, "--ignore-every 4294967296"},
        {false, {"--cycle-threshold", "0x1000"}, "--cycle-threshold 0x1000: not a number from 0 to 4095"},
        {false, {"--overflow", "0"}, "--overflow 0: not a number from 0x1"},
        {false, {"--overflow", "20", "--overflow", "21"}, "--overflow 21: comes within the branches"},
        {false, {"--overflow", "20", "--overflow", "10"}, "--overflow 10: comes within the branches"},
        {false, {"--overflow-lost", "0"}, "--overflow-lost 0: not a number from 0x1"},
        {false, {"--ts-every"}, "--ts-every: needs a number"},
        {false, {"--frames"}, "--frames: needs a path"},
        {false, {"--bogus"}, "unknown option --bogus"},
        {true, {"--trace-id", "0"}, id_range},
        {true, {"--trace-id", "0x70"}, id_range},
        {true, {"--trace-id", "16x"}, "--trace-id 16x: not a number"},
        {true, {"--maxspec", "4294967296"}, "--maxspec 4294967296: not a number from 0x0 to 0xffffffff"},
        {true, {"--p0-keys", "0"}, "--p0-keys 0: not a number from 0x1 to 0xffffffff"},
        {true, {"--aarch64", "2"}, "--aarch64 2: not a number from 0 to 1"},
        {true, {"--data-trace", "yes"}, "--data-trace yes: not a number from 0 to 1"},
        {true, {"--return-stack", "-1"}, "--return-stack -1: not a number from 0 to 1"},
        {true, {"--cycle-counts", "1x"}, "--cycle-counts 1x: not a number from 0 to 1"},
        {true, {"--timestamps", "Trace Probe"}, "--timestamps Trace Probe: neither CoreSight nor None"},
        {true, {"--text-size", "0"}, "--text-size 0: not a number from 0x1"},
        {true, {"--text-start", "0x1_0000"}, "--text-start 0x1_0000: not a number"},
        {true, {"--text-offset", "-16"}, "--text-offset -16: not a number"},
        // 2^64 - 16 with 148 bytes of code: the range would wrap to address 0x83.
        {true, {"--text-start", "18446744073709551600", "--text-size", "148"},
         "the code range 0xfffffffffffffff0 + 0x94 bytes passes the top of the 64-bit address space"},
        {true, {"--aarch64", "0", "--text-start", "0xffffff00", "--text-size", "0x101"},
         "the code range 0xffffff00 + 0x101 bytes passes the top of the 32-bit address space"},
        {true, {"--bogus", "1"}, "unknown option --bogus"},
        {true, {"stray"}, "stray is no option"},
        {true, {"--out"}, "--out: needs a value"},
    };
    for (const BadOption& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " '" + a + "'";
        SCOPED_TRACE((c.session ? "etm4gen_session" : "etm4gen") + shown);
        const std::string dir = host_test::makeTempDir("etm4gen");
        const Outcome o = c.session ? run(ETM4GEN_SESSION_PROGRAM, session_args(kFrames, dir) + c.args)
                                    : run(ETM4GEN_PROGRAM, gen_args(dir) + c.args);
        EXPECT_EQ(o.exit_code, 2) << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_EQ(host_test::dirEntries(dir), std::vector<std::string>{}) << "nothing is written";
    }
}

// The Inst packets' addresses and executed flags, in order.
std::vector<std::pair<uint64_t, bool>> instructions(const std::vector<TS_Packet>& packets) {
    std::vector<std::pair<uint64_t, bool>> out;
    for (const TS_Packet& p : packets)
        if (p.type == TS_PKT_INST) out.emplace_back(p.address, p.u.instr.executed != 0);
    return out;
}

// Replays the session in dir with the plug-in; its output packets.
std::vector<TS_Packet> replay(const std::string& dir) {
    const int status = std::system(("'" ETM4_PROGRAM_DIR "/etm4_trace_plugin' -replay '" + dir + "' >'" + dir +
                                    "/responses.json' 2>&1")
                                       .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << etm4fixture::read_text(dir + "/responses.json");
    return etm4fixture::read_packets(dir + "/replay_output.bin");
}

// The first and last trace IDs the plug-in takes go through both tools, and
// the session decodes to what the bundled a64 session (trace ID 16) gives.
TEST(Etm4genTools, SessionsAtTheEdgesOfTheTraceIdsDecode) {
    const auto bundled = instructions(replay(etm4fixture::make_session_dir("a64")));
    ASSERT_GT(bundled.size(), 300u);
    for (const char* id : {"1", "0x6f"}) {
        SCOPED_TRACE(std::string("trace ID ") + id);
        const std::string dir = host_test::makeTempDir("etm4gen");
        const Outcome gen = run(ETM4GEN_PROGRAM, gen_args(dir) + Args{"--trace-id", id});
        ASSERT_EQ(gen.exit_code, 0) << gen.err;
        const Outcome session =
            run(ETM4GEN_SESSION_PROGRAM, session_args(dir + "/frames.bin", dir) + Args{"--trace-id", id});
        ASSERT_EQ(session.exit_code, 0) << session.err;
        EXPECT_EQ(instructions(replay(dir)), bundled);
    }
}

// Every range taken to its edges: the tools write what they are asked for.
TEST(Etm4genTools, OptionsAtTheEdgesOfTheirRangesAreTaken) {
    const Args gen_cases[] = {
        {"--p0-keys", "1"},
        {"--p0-keys", "0xffffffff"},
        {"--data-trace", "--p0-keys", "4"},
        {"--cycle-counts", "--cycle-threshold", "0xfff"},
        {"--ts-start", "0xffffffffffffffff", "--ts-every", "0xffffffff"},
        {"--context-id", "0xffffffff"},
        {"--commit-every", "8", "--max-spec", "8"},
        {"--ignore-every", "1", "--mispredict-every", "0xffffffff", "--cancel-every", "0xffffffff"},
    };
    for (const Args& args : gen_cases) {
        SCOPED_TRACE("etm4gen " + args[0] + " " + args[1]);
        const std::string dir = host_test::makeTempDir("etm4gen");
        const Outcome o = run(ETM4GEN_PROGRAM, gen_args(dir) + args);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(host_test::dirEntries(dir), (std::vector<std::string>{"expected.json", "frames.bin"}));
    }
    // Overflows as close together as the encoder meets them: the next one
    // right at the first branch traced again. Both lose trace.
    {
        const std::string dir = host_test::makeTempDir("etm4gen");
        const Outcome o =
            run(ETM4GEN_PROGRAM, gen_args(dir) + Args{"--overflow", "5", "--overflow-lost", "2", "--overflow", "7"});
        EXPECT_EQ(o.exit_code, 0) << o.err;
        const std::string expected = etm4fixture::read_text(dir + "/expected.json");
        const size_t gaps = expected.find("\"gaps_before\": [");
        ASSERT_NE(gaps, std::string::npos) << expected;
        const std::string list = expected.substr(gaps, expected.find(']', gaps) - gaps);
        EXPECT_EQ(std::count(list.begin(), list.end(), ','), 1) << list << ": two gaps";
    }
    const Args session_cases[] = {
        // Code up to the very last address of each address space.
        {"--text-start", "0xffffffffffffff00", "--text-size", "0x100"},
        {"--aarch64", "0", "--text-start", "0xffffff00", "--text-size", "0x100"},
        {"--text-start", "0", "--text-size", "0xffffffffffffffff"},
        {"--p0-keys", "0xffffffff", "--maxspec", "0xffffffff"},
        {"--data-trace", "1", "--return-stack", "0", "--cycle-counts", "1", "--timestamps", "None"},
    };
    for (const Args& args : session_cases) {
        SCOPED_TRACE("etm4gen_session " + args[0] + " " + args[1]);
        const std::string dir = host_test::makeTempDir("etm4gen");
        const Outcome o = run(ETM4GEN_SESSION_PROGRAM, session_args(kFrames, dir) + args);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(host_test::dirEntries(dir),
                  (std::vector<std::string>{"data.bin", "decode_to_end", "init.json", "messages.json"}));
    }
}

// A FIFO given as the flow or the frames is refused before anything would
// wait for a writer, as are a directory, a device and a missing file; the
// watchdog would end a tool that blocked (exit code -1 here).
TEST(Etm4genTools, InputsThatAreNoRegularFilesAreRefusedAtOnce) {
    const std::string dir = host_test::makeTempDir("etm4gen");
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const struct {
        std::string path;
        const char* why;
    } inputs[] = {
        {fifo, "is a FIFO, not a regular file"},
        {dir, "is a directory, not a regular file"},
        {"/dev/zero", "is a character device, not a regular file"},
        {dir + "/missing", "does not exist"},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.path);
        const Outcome gen = run(ETM4GEN_PROGRAM, {"--flow", input.path, "--frames", out + "/frames.bin"});
        EXPECT_EQ(gen.exit_code, 1) << gen.err;
        EXPECT_NE(gen.err.find(input.path + ": " + input.why), std::string::npos) << gen.err;
        const Outcome session = run(ETM4GEN_SESSION_PROGRAM, session_args(input.path, out));
        EXPECT_EQ(session.exit_code, 1) << session.err;
        EXPECT_NE(session.err.find(input.path + ": " + input.why), std::string::npos) << session.err;
        EXPECT_EQ(host_test::dirEntries(out), std::vector<std::string>{});
    }
}

// etm4gen's outputs are a set: when one cannot be written (a FIFO without a
// reader or whose reader goes, a full device), none of the others takes its name, and what had
// the name before stays.
TEST(Etm4genTools, OutputsAreWrittenWholeOrNotAtAll) {
    const std::string dir = host_test::makeTempDir("etm4gen");
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string listing = dir + "/packets.txt";
    etm4fixture::write_text(listing, "the listing before");
    const struct {
        std::string frames;
        const char* why;
    } cases[] = {
        {fifo, "it is a FIFO that no one reads"},
        {"/dev/full", "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const Outcome o = run(ETM4GEN_PROGRAM, {"--flow", kFlow, "--trace", dir + "/trace.bin", "--listing", listing,
                                                "--frames", c.frames, "--expected", dir + "/expected.json"});
        EXPECT_EQ(o.exit_code, 1) << o.err;
        EXPECT_NE(o.err.find(c.frames + ": " + c.why), std::string::npos) << o.err;
        EXPECT_EQ(host_test::dirEntries(dir), (std::vector<std::string>{"fifo", "packets.txt"}));
        EXPECT_EQ(etm4fixture::read_text(listing), "the listing before");
    }
    // The expected list (47 KB) into a FIFO whose reader goes at its first
    // bytes: the broken pipe is named, and no output takes its name.
    Outcome o;
    {
        const etm4fixture::FifoReaderThatLeaves reader(dir + "/gone");
        o = run(ETM4GEN_PROGRAM, {"--flow", kFlow, "--trace", dir + "/trace.bin", "--listing", listing, "--frames",
                                  dir + "/frames.bin", "--expected", dir + "/gone"});
    }
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_NE(o.err.find(dir + "/gone: Broken pipe"), std::string::npos) << o.err;
    EXPECT_EQ(host_test::dirEntries(dir), (std::vector<std::string>{"fifo", "gone", "packets.txt"}));
    EXPECT_EQ(etm4fixture::read_text(listing), "the listing before");
}

// A session directory that another user put in a shared directory (as /tmp
// is one), or a link of theirs there, is not written into: the session
// would be theirs to change before it is replayed, or go where they chose
// (a link to a directory of ours would have its files replaced). Nor is one
// of ours below a directory of theirs there, which they can swap for a link
// at any time, named as it is or through a link of ours that leads there;
// nor one that a link of ours leads to through a directory or link of theirs.
// The tool says why and writes nothing there.
TEST(Etm4genTools, ASessionDirectoryAnotherUserPutThereIsNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "names of other users need root";
    const std::string dir = host_test::makeTempDir("etm4gen");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string ours = dir + "/ours", lvl = dir + "/lvl", lvl2 = dir + "/lvl2";
    ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
    etm4fixture::write_text(ours + "/init.json", "ours");
    const std::string taken = "the name is taken by a link or a file not of this user's, which is left alone";
    enum Kind { kLink, kDirectory, kBelowTheirs, kOurLinkBelowTheirs, kOurLinkToTheirs, kOurLinkToTheirLink };
    const std::string on_way = " on its way is another user's in a shared directory, who can swap what lies below it";
    const std::string lvl3 = dir + "/lvl3", their_link = dir + "/their_link";
    struct Case {
        const char* name;
        Kind kind;
        std::string out;     // the session directory
        std::string theirs;  // what another user owns
        std::string reason;
    } cases[] = {
        {"a link", kLink, dir + "/out", dir + "/out", taken},
        {"a directory", kDirectory, dir + "/out", dir + "/out", taken},
        {"ours below theirs", kBelowTheirs, lvl + "/out", lvl,
         lvl + " on its way is another user's in a shared directory, who can swap what lies below it"},
        {"a link of ours to ours below theirs", kOurLinkBelowTheirs, dir + "/ourlink", lvl2,
         lvl2 + " on its way is another user's in a shared directory, who can swap what lies below it"},
        {"a link of ours to theirs", kOurLinkToTheirs, dir + "/ourlink2", lvl3, lvl3 + on_way},
        {"a link of ours to a link of theirs to ours", kOurLinkToTheirLink, dir + "/ourlink3", their_link,
         their_link + on_way},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rmdir(c.out.c_str());
        unlink(c.out.c_str());
        int made = 0;
        if (c.kind == kLink) made = symlink(ours.c_str(), c.out.c_str());
        if (c.kind == kDirectory) made = mkdir(c.out.c_str(), 0777);
        if (c.kind == kBelowTheirs) made = mkdir(lvl.c_str(), 0755) | mkdir(c.out.c_str(), 0755);
        if (c.kind == kOurLinkBelowTheirs)
            made = mkdir(lvl2.c_str(), 0755) | mkdir((lvl2 + "/out").c_str(), 0755) |
                   symlink((lvl2 + "/out").c_str(), c.out.c_str());
        if (c.kind == kOurLinkToTheirs) made = mkdir(lvl3.c_str(), 0777) | symlink(lvl3.c_str(), c.out.c_str());
        if (c.kind == kOurLinkToTheirLink)
            made = symlink(ours.c_str(), their_link.c_str()) | symlink(their_link.c_str(), c.out.c_str());
        ASSERT_EQ(made, 0);
        ASSERT_EQ(lchown(c.theirs.c_str(), 65534, 65534), 0);
        const Outcome o = run(ETM4GEN_SESSION_PROGRAM, session_args(kFrames, c.out));
        EXPECT_EQ(o.exit_code, 1) << o.err;
        EXPECT_NE(o.err.find("cannot write into " + c.out + ": " + c.reason), std::string::npos) << o.err;
        EXPECT_EQ(host_test::dirEntries(ours), std::vector<std::string>{"init.json"});
        EXPECT_EQ(etm4fixture::read_text(ours + "/init.json"), "ours");
        if (c.kind != kLink && c.kind != kOurLinkToTheirLink) {
            EXPECT_EQ(host_test::dirEntries(c.out), std::vector<std::string>{});
        }
        if (c.kind == kOurLinkBelowTheirs) {
            EXPECT_EQ(host_test::dirEntries(lvl2 + "/out"), std::vector<std::string>{});
        }
    }
}

// A session is written by its owner alone, whatever the umask (000 once
// made its files 0666, and in a project directory that a group may write
// another user could change its init.json before the replay), and is no
// more readable than the frames it holds: its group and others get no bit
// that the frames' file does not give them.
TEST(Etm4genTools, ASessionIsItsOwnersAloneAndNoMoreReadableThanItsFrames) {
    const std::string dir = host_test::makeTempDir("etm4gen");
    ASSERT_EQ(chmod(dir.c_str(), 02775), 0);  // a project directory its group may write
    const std::string frames = dir + "/frames.bin";
    etm4fixture::write_text(frames, etm4fixture::read_text(kFrames));
    const struct {
        mode_t mask, frames, files;
    } cases[] = {
        {022, 0644, 0644},  // the control
        {000, 0644, 0644}, {002, 0644, 0644}, {022, 0600, 0600}, {002, 0640, 0640}, {000, 0604, 0604},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask << ", frames " << c.frames);
        const std::string out = dir + "/s" + std::to_string(n++);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        ASSERT_EQ(chmod(frames.c_str(), c.frames), 0);
        const mode_t mask = umask(c.mask);
        const Outcome o = run(ETM4GEN_SESSION_PROGRAM, session_args(frames, out));
        umask(mask);
        ASSERT_EQ(o.exit_code, 0) << o.err;
        etm4fixture::expect_session_files(out, c.files);
    }
}

}  // namespace
