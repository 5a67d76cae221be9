// Hostile input through the real program (etm4_trace_plugin): command lines,
// initialisation files, transcripts, messages, program files and signals that
// a user gets wrong. Every row runs the program on the demo session with one
// mistake and checks the exit code, the key words of the message that names
// the mistake, that it ends in time, and that nothing is left behind: no
// shared-memory segment of the process and nothing in its temporary
// directory (no RNE dump above all).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/gen_shm.h"
#include "host/test_temp_dir.h"

#ifdef TWK_PLUGIN_PROGRAM

extern char** environ;

namespace {

const std::string kFixture = std::string(ETM4_FIXTURE_DIR) + "/demo";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void replaceAll(std::string* text, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = text->find(from, p)) != std::string::npos; p += to.size()) text->replace(p, from.size(), to);
}

// The demo session in a fresh directory: init.json (naming the copy of the
// program file), messages.json, data.bin, demo.elf; and an empty directory
// that serves as the program's TMPDIR.
struct Session {
    std::string dir = host_test::makeTempDir("hostile");
    std::string tmp = dir + "/tmp";
    Session() {
        mkdir(tmp.c_str(), 0700);
        std::string init = readFile(kFixture + "/init.json");
        replaceAll(&init, "\"demo.elf\"", "\"" + dir + "/demo.elf\"");
        writeFile(dir + "/init.json", init);
        writeFile(dir + "/messages.json", readFile(kFixture + "/messages.json"));
        writeFile(dir + "/data.bin", readFile(kFixture + "/data.bin"));
        writeFile(dir + "/demo.elf", readFile(kFixture + "/demo.elf"));
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    void edit(const char* name, const std::string& from, const std::string& to) const {
        std::string text = readFile(path(name));
        EXPECT_NE(text.find(from), std::string::npos) << from;
        replaceAll(&text, from, to);
        writeFile(path(name), text);
    }
};

struct ProgramRun {
    int status = 0;  // as waitpid gives it
    pid_t pid = 0;
    bool timed_out = false;
    std::string output;  // standard output and standard error
};

// Runs the program with the arguments, standard input from the file (or an
// open pipe that the callback feeds and closes when it is given), standard
// output and error into the session directory; ends it after 30 seconds.
ProgramRun runProgram(const Session& s, const std::string& program, const std::vector<std::string>& args,
               const std::string& stdin_path, const std::function<void(int in, pid_t pid, const Session&)>& drive = {},
               bool fatal = false) {
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string tmpdir = "TMPDIR=" + s.tmp;
    // A fatal error ends the process through the library's exit, after which
    // releasing memory does nothing by design: the sanitizer's leak check
    // would count what the exit handlers give back, so it is off for those.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0 && (!fatal || std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0))
            envp.push_back(*e);
    envp.push_back(tmpdir.data());
    if (fatal) envp.push_back(asan_options.data());
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (drive) {
        EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    }
    const std::string out = s.path("program.out");
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ProgramRun r;
    const int rc = posix_spawn(&r.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    if (rc != 0) return r;
    if (drive) {
        close(pipe_fds[0]);
        drive(pipe_fds[1], r.pid, s);
        if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(r.pid, &r.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            r.timed_out = true;
            kill(r.pid, SIGKILL);
            waitpid(r.pid, &r.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.output = readFile(out);
    return r;
}

// The names the process may have given its segments: (counter << 16) | pid.
std::vector<std::string> leftSegments(pid_t pid) {
    std::vector<std::string> left;
    for (u32 counter = 0; counter < 64; counter++) {
        const std::string name = "/dev/shm/TWK_" + std::to_string((counter << 16) | u32(pid));
        if (access(name.c_str(), F_OK) == 0) left.push_back(name);
    }
    return left;
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// RNE dump directories of the process, wherever its temporary directory was.
std::vector<std::string> dumpsOf(pid_t pid) {
    std::vector<std::string> dumps;
    const std::string mark = "_" + std::to_string(pid) + "_";
    for (const std::string& name : entriesOf("/tmp"))
        if (name.rfind("TWK_RNE_", 0) == 0 && name.find(mark) != std::string::npos) dumps.push_back(name);
    return dumps;
}

void expectNothingLeft(const ProgramRun& r, const Session& s) {
    EXPECT_EQ(leftSegments(r.pid), std::vector<std::string>{});
    EXPECT_EQ(entriesOf(s.tmp), std::vector<std::string>{}) << "left in the program's TMPDIR";
    EXPECT_EQ(dumpsOf(r.pid), std::vector<std::string>{});
    EXPECT_EQ(r.output.find("RNE logs"), std::string::npos) << r.output;
}

// An ELF header for x86-64 (e_machine 62) followed by some bytes.
std::string x86Program() {
    std::string elf(256, '\x90');
    elf.replace(0, 16, std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16));
    elf[16] = 2;
    elf[17] = 0;
    elf[18] = 62;
    elf[19] = 0;
    return elf;
}

struct Row {
    const char* name;
    // Changes the session; returns the program's arguments.
    std::function<std::vector<std::string>(const Session&)> setup;
    int exit_code;
    std::vector<std::string> words;  // each must appear in the output
    std::string input = "";         // standard input (stand-alone rows)
};

std::vector<std::string> replay(const Session& s) { return {"-replay", s.dir}; }
std::vector<std::string> standalone(const Session& s) { return {"-init_file", s.path("init.json")}; }

// A replay whose recorded Decode request has `from` replaced by `to`.
std::function<std::vector<std::string>(const Session&)> replayWithRequest(std::string from, std::string to) {
    return [from, to](const Session& s) {
        s.edit("messages.json", from, to);
        return replay(s);
    };
}

// The demo's one item with the value 0x10 is "CoreSight Source ID".
std::function<std::vector<std::string>(const Session&)> sourceId(const std::string& value) {
    return [value](const Session& s) {
        s.edit("init.json", "\"value\" : \"0x10\"", "\"value\" : \"" + value + "\"");
        return replay(s);
    };
}

std::function<std::vector<std::string>(const Session&)> programFile(std::function<void(const std::string&)> make) {
    return [make](const Session& s) {
        unlink(s.path("demo.elf").c_str());
        make(s.path("demo.elf"));
        return replay(s);
    };
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"the demo session as recorded", replay, 0, {"DecodeResponse", "\"stop_reason\" : 1"}},
        // --- command lines ---
        {"no arguments", [](const Session&) { return std::vector<std::string>{}; }, 2,
         {"may not be run as a standalone program", "Usage:"}},
        {"unknown argument", [](const Session&) { return std::vector<std::string>{"-bogus"}; }, 2, {"Usage:"}},
        {"-init_file without a file", [](const Session&) { return std::vector<std::string>{"-init_file"}; }, 2,
         {"Usage:"}},
        // --- initialisation files ---
        {"missing init file", [](const Session& s) { return std::vector<std::string>{"-init_file", s.path("none.json")}; },
         1, {"Failed to initialize from", "none.json", "does not exist"}},
        {"init file is a directory", [](const Session& s) { return std::vector<std::string>{"-init_file", s.dir}; }, 1,
         {"is a directory"}},
        {"init file is a FIFO",
         [](const Session& s) {
             mkfifo(s.path("fifo.json").c_str(), 0600);
             return std::vector<std::string>{"-init_file", s.path("fifo.json")};
         },
         1, {"is a FIFO"}},
        {"empty init file",
         [](const Session& s) {
             writeFile(s.path("init.json"), "");
             return standalone(s);
         },
         1, {"Failed to initialize from", "not a JSON text"}},
        {"truncated init file",
         [](const Session& s) {
             writeFile(s.path("init.json"), readFile(s.path("init.json")).substr(0, 300));
             return standalone(s);
         },
         1, {"not a JSON text"}},
        {"init file without app_info",
         [](const Session& s) {
             s.edit("init.json", "\"app_info\"", "\"app_info_\"");
             return standalone(s);
         },
         1, {"missing member \"app_info\""}},
        {"architecture without a decoder",
         [](const Session& s) {
             s.edit("init.json", "\"arch\" : 44", "\"arch\" : 7");
             return standalone(s);
         },
         1, {"\"arch\" 7 is no trace architecture"}},
        {"architecture as a string",
         [](const Session& s) {
             s.edit("init.json", "\"arch\" : 44", "\"arch\" : \"44\"");
             return standalone(s);
         },
         1, {"\"arch\" must be an integer", "the string \"44\""}},
        {"source ID that is no number", sourceId("banana"), 255,
         {"CoreSight Source ID", "\"banana\" is not an unsigned number"}},
        {"source ID out of range", sourceId("0x1000"), 255, {"CoreSight Source ID must be between 1 and 0x6f"}},
        {"source ID that the trace does not hold", sourceId("0x20"), 0,
         {"No trace of CoreSight Source ID 0x20", "belong to other trace IDs (the last 0x10)"}},
        // --- transcripts ---
        {"replay of a missing directory",
         [](const Session& s) { return std::vector<std::string>{"-replay", s.path("none")}; }, 255,
         {"Failed to initialize from", "does not exist"}},
        {"replay without messages.json",
         [](const Session& s) {
             unlink(s.path("messages.json").c_str());
             return replay(s);
         },
         255, {"Failed to open", "messages.json", "does not exist"}},
        {"short data file",
         [](const Session& s) {
             writeFile(s.path("data.bin"), readFile(s.path("data.bin")).substr(0, 40));
             return replay(s);
         },
         255, {"Transcript data file", "is truncated"}},
        {"empty data file",
         [](const Session& s) {
             writeFile(s.path("data.bin"), "");
             return replay(s);
         },
         255, {"Transcript data file", "is missing"}},
        // --- decode requests ---
        {"request larger than its segment", replayWithRequest("\"max_packets\" : 128", "\"max_packets\" : 1048576"), 1,
         {"Decode request refused", "\"max_packets\" 1048576 needs", "\"stop_reason\" : 3"}},
        {"chunk past max_packets", replayWithRequest("\"packet_offset\" : 0", "\"packet_offset\" : 100"), 1,
         {"reaches past \"max_packets\""}},
        {"packet_offset of 2^40", replayWithRequest("\"packet_offset\" : 0", "\"packet_offset\" : 1099511627776"), 1,
         {"\"packet_offset\" must be an integer from 0 to 4294967295"}},
        {"num_packets as a string", replayWithRequest("\"num_packets\" : 128", "\"num_packets\" : \"128\""), 1,
         {"\"num_packets\" must be an integer", "the string \"128\""}},
        {"num_packets of -1", replayWithRequest("\"num_packets\" : 128", "\"num_packets\" : -1"), 1,
         {"\"num_packets\" must be an integer", "the integer -1"}},
        {"params that is no object",
         [](const Session& s) {
             writeFile(s.path("messages.json"), "{\"msg\":\"Decode\",\"params\":7}\n");
             return replay(s);
         },
         1, {"\"params\": must be an object"}},
        {"three decodes without ShmDone",
         [](const Session& s) {
             // A trace server of version 8 on, which never gets a held buffer.
             s.edit("init.json", "\"items\" : [",
                    "\"items\" : [ { \"type\" : 2, \"name\" : \"corbel version\", \"value\" : \"0x8\" },");
             const std::string request = readFile(s.path("messages.json"));
             const std::string data = readFile(s.path("data.bin"));
             writeFile(s.path("messages.json"), request + request + request);
             writeFile(s.path("data.bin"), data + data + data);
             return replay(s);
         },
         1, {"every output buffer is still held by the client", "\"stop_reason\" : 3"}},
        // --- messages on standard input ---
        {"malformed message", standalone, 1, {"JsParse error"}, "{\"msg\":]}\n"},
        {"unbalanced brace", standalone, 1, {"mismatched '}'"}, "}\n"},
        {"input ending inside a message", standalone, 1, {"the input ends inside a message"},
         "{\"msg\":\"ShmDone\",\"shm_key\":"},
        {"unknown message", standalone, 1, {"unknown message \"Decod\""}, "{\"msg\":\"Decod\"}\n"},
        {"message without a name", standalone, 1, {"needs a string member \"msg\""}, "{\"params\":{}}\n"},
        {"request before a JSON error is answered", standalone, 1, {"DecodeResponse", "\"shm_key\" 7 names no"},
         "{\"msg\":\"Decode\",\"params\":{\"shm_key\":7,\"max_packets\":1,\"num_packets\":1}}}"},
        // --- program files ---
        {"empty program file", programFile([](const std::string& p) { writeFile(p, ""); }), 1,
         {"Program file", "is empty", "ReportMissingOpcode"}},
        {"program file is a directory", programFile([](const std::string& p) { mkdir(p.c_str(), 0700); }), 1,
         {"Program file", "is a directory"}},
        {"program file is a FIFO", programFile([](const std::string& p) { mkfifo(p.c_str(), 0600); }), 1,
         {"Program file", "is a FIFO"}},
        {"truncated program file",
         programFile([](const std::string& p) { writeFile(p, readFile(kFixture + "/demo.elf").substr(0, 200)); }), 1,
         {"Program file", "is 200 bytes long"}},
        {"another machine's program", programFile([](const std::string& p) { writeFile(p, x86Program()); }), 1,
         {"Program file", "is an ELF file for machine 62 (x86-64)"}},
        {"missing program file", programFile([](const std::string&) {}), 1, {"Program file", "does not exist"}},
    };
    return table;
}

class HostileInputs : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileInputs, RefusedWithAReasonAndNothingLeft) {
    const Row& row = rows()[GetParam()];
    SCOPED_TRACE(row.name);
    Session s;
    const std::vector<std::string> args = row.setup(s);
    writeFile(s.path("stdin.txt"), row.input);
    const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, args, s.path("stdin.txt"), {}, row.exit_code == 255);
    ASSERT_FALSE(r.timed_out) << "the program hung";
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), row.exit_code) << r.output;
    for (const std::string& w : row.words) EXPECT_NE(r.output.find(w), std::string::npos) << w << "\n" << r.output;
    expectNothingLeft(r, s);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInputs, ::testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             std::string name = rows()[info.param].name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Without the trace-CPU library beside it the program names the library it
// looked for and where.
TEST(HostileInputsProgram, MissingTraceCpuLibraryIsNamed) {
    Session s;
    const std::string copy = s.path("etm4_trace_plugin");
    std::filesystem::copy_file(TWK_PLUGIN_PROGRAM, copy);
    chmod(copy.c_str(), 0700);
    writeFile(s.path("stdin.txt"), "");
    const ProgramRun r = runProgram(s, copy, replay(s), s.path("stdin.txt"), {}, true);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 255) << r.output;
    EXPECT_NE(r.output.find("no trace-CPU library for CPU major type 24"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(s.dir), std::string::npos) << "where it was looked for\n" << r.output;
    expectNothingLeft(r, s);
}

// A stand-alone run ended by SIGTERM, SIGINT or SIGHUP after it made its
// output segments removes them.
TEST(HostileInputsProgram, TerminationSignalsLeaveNoSegments) {
    const std::string data = readFile(kFixture + "/data.bin");
    ASSERT_GT(data.size(), 4u);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        Session s;
        // The raw data of the demo's Decode, in a segment as the trace
        // server would hand it over.
        u32 key = 0;
        const i32 id = twk_shmseg_create(&key, u32(data.size() - 4), 1);
        ASSERT_GE(id, 0);
        u8* raw = static_cast<u8*>(twk_shmseg_attach(id, 0));
        ASSERT_NE(raw, nullptr);
        std::memcpy(raw, data.data() + 4, data.size() - 4);
        std::string request = readFile(kFixture + "/messages.json");
        replaceAll(&request, "\"shm_key\" : 1,", "\"shm_key\" : " + std::to_string(key) + ",");
        const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, standalone(s), "",
                                 [&](int in, pid_t pid, const Session& session) {
                                     ASSERT_EQ(write(in, request.data(), request.size()), ssize_t(request.size()));
                                     // Wait for the answer: the output segments exist by then.
                                     for (int i = 0; i < 3000; i++) {
                                         if (readFile(session.path("program.out")).find("DecodeResponse") !=
                                             std::string::npos)
                                             break;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     }
                                     EXPECT_FALSE(leftSegments(pid).empty()) << "the output buffers are made";
                                     kill(pid, signo);
                                 });
        twk_shmseg_detach(raw);
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == signo) << r.status << "\n" << r.output;
        expectNothingLeft(r, s);
    }
}

}  // namespace

#endif  // TWK_PLUGIN_PROGRAM
