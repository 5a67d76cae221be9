// Hostile input through the real program (etm4_trace_plugin): command lines,
// initialisation files, transcripts, messages, program files and signals that
// a user gets wrong. Every row runs the program on the demo session with one
// mistake and checks the exit code, the key words of the message that names
// the mistake, that it ends in time, and that nothing is left behind: no
// shared-memory segment of the process and nothing in its temporary
// directory (no RNE dump above all).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <pwd.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_shm.h"
#include "base/full_targets.h"
#include "formats/json/js_value.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"
#include "host/standalone/direct_driver.h"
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
    ~Session() {
        disks.clear();  // unmounted before the directory is removed
        devices.clear();
        for (void* view : segments) twk_shmseg_detach(view);
        for (const std::string& name : shm_names) shm_unlink(name.c_str());
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::string path(const char* name) const { return dir + "/" + name; }

    // Why the row cannot run on this machine (the row is skipped), or empty.
    mutable std::string skip;
    // A raw-data segment of size bytes as a trace server makes it, data at
    // its start; it lives as long as the session. Its key.
    u32 segment(const std::string& data, u32 size) const {
        u32 key = 0;
        const i32 id = twk_shmseg_create(&key, size, 1);
        EXPECT_GE(id, 0);
        u8* view = static_cast<u8*>(twk_shmseg_attach(id, 0));
        EXPECT_NE(view, nullptr);
        if (!view) return 0;
        std::memcpy(view, data.data(), std::min<size_t>(data.size(), size));
        segments.push_back(view);
        segment_ids.push_back(id);
        segment_names.push_back("TWK_" + std::to_string(key));
        segment_names.push_back("TWK_" + std::to_string(key) + ".owner");
        return key;
    }
    // A small file system of `bytes` bytes at path("small_fs"); null, with
    // skip set, where the machine does not allow it.
    const SmallFilesystem* smallDisk(unsigned bytes) const {
        disks.push_back(std::make_unique<SmallFilesystem>(dir, bytes));
        if (disks.back()->ok()) return disks.back().get();
        skip = "a small file system cannot be mounted here (not root?)";
        return nullptr;
    }
    // A node of the full device at path(name) (false, with skip set, where
    // the machine does not allow it); removed with the session.
    bool fullDeviceAt(const std::string& name) const {
        devices.push_back(std::make_unique<FullDeviceNode>(dir, name));
        if (devices.back()->ok()) return true;
        skip = "no device node of the full device can be made here (not root?)";
        return false;
    }
    mutable std::vector<std::unique_ptr<FullDeviceNode>> devices;
    // A /dev/shm of `bytes` bytes for the program and for the segments the
    // session makes from now on (false, with skip set, where the machine
    // does not allow it); it goes with the session, after its segments.
    bool smallShm(unsigned bytes) const {
        shm_disk = std::make_unique<SmallShm>(bytes);
        if (shm_disk->ok()) return true;
        skip = "/dev/shm cannot be replaced here (not root?)";
        return false;
    }
    mutable std::unique_ptr<SmallShm> shm_disk;
    // Variables ("NAME=value") added to the program's environment.
    mutable std::vector<std::string> env;
    // Shared-memory names ("/TWK_<key>") that the session made or that a
    // program it killed left; whatever of them is still there goes with it.
    mutable std::vector<std::string> shm_names;
    // What a row's set-up leaves for its checks.
    mutable pid_t killed = 0;
    mutable u32 foreign_key = 0;
    mutable std::vector<void*> segments;
    mutable std::vector<i32> segment_ids;
    mutable std::vector<std::string> segment_names;  // in /dev/shm, marks too
    mutable std::vector<std::unique_ptr<SmallFilesystem>> disks;
    mutable std::unique_ptr<FullDeviceNode> full_device;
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
    std::string stdout_text;  // standard output alone (Stdout::Apart)
    struct rusage usage {};   // of the program, as wait4 gives it
};

// Where the program's standard output goes: the file program.out (with
// standard error), a device node of the full device made in the session
// (never the machine's own), a pipe whose reader has gone, the file
// program.stdout apart from standard error, or nowhere (closed). Standard
// error goes to program.out alone but with File.
enum class Stdout { File, FullDevice, ClosedPipe, Apart, Closed };

// Runs the program with the arguments, standard input from the file (or an
// open pipe that the callback feeds and closes when it is given), standard
// output and error into the session directory; ends it after 30 seconds.
// Fatal exits are run with the sanitizer's leak check as every other run:
// they too must end with their own exit code.
ProgramRun runProgram(const Session& s, const std::string& program, const std::vector<std::string>& args,
               const std::string& stdin_path, const std::function<void(int in, pid_t pid, const Session&)>& drive = {},
               Stdout to = Stdout::File) {
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string tmpdir = "TMPDIR=" + s.tmp;
    std::vector<std::string> extra = s.env;
    extra.push_back(tmpdir);
    // A variable the session sets replaces the test's own of that name.
    auto replaced = [&](const char* e) {
        for (const std::string& x : extra)
            if (std::strncmp(e, x.c_str(), x.find('=') + 1) == 0) return true;
        return false;
    };
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (!replaced(*e)) envp.push_back(*e);
    for (std::string& e : extra) envp.push_back(e.data());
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
    int gone[2] = {-1, -1};
    if (to == Stdout::File) {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (to == Stdout::FullDevice) {
            posix_spawn_file_actions_addopen(&actions, 1, s.full_device->path().c_str(), O_WRONLY, 0);
        } else if (to == Stdout::Apart) {
            posix_spawn_file_actions_addopen(&actions, 1, s.path("program.stdout").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else if (to == Stdout::Closed) {
            posix_spawn_file_actions_addclose(&actions, 1);
        } else {
            EXPECT_EQ(pipe2(gone, O_CLOEXEC), 0);
            close(gone[0]);  // the reader is gone before the program starts
            posix_spawn_file_actions_adddup2(&actions, gone[1], 1);
        }
    }
    ProgramRun r;
    const int rc = posix_spawn(&r.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (gone[1] >= 0) close(gone[1]);
    EXPECT_EQ(rc, 0) << program;
    if (rc != 0) return r;
    if (drive) {
        close(pipe_fds[0]);
        drive(pipe_fds[1], r.pid, s);
        if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (wait4(r.pid, &r.status, WNOHANG, &r.usage) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            r.timed_out = true;
            kill(r.pid, SIGKILL);
            wait4(r.pid, &r.status, 0, &r.usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.output = readFile(out);
    if (to == Stdout::Apart) r.stdout_text = readFile(s.path("program.stdout"));
    return r;
}

// The names the process may have given its segments: (counter << 16) | pid.
// RNE dump directories of the process, wherever its temporary directory was.
std::vector<std::string> dumpsOf(pid_t pid) {
    std::vector<std::string> dumps;
    const std::string mark = "_" + std::to_string(pid) + "_";
    for (const std::string& name : host_test::dirEntries("/tmp"))
        if (name.rfind("TWK_RNE_", 0) == 0 && name.find(mark) != std::string::npos) dumps.push_back(name);
    return dumps;
}

void expectNothingLeft(const ProgramRun& r, const Session& s) {
    EXPECT_EQ(host_test::segmentsMadeBy(r.pid), std::vector<std::string>{});
    EXPECT_EQ(host_test::dirEntries(s.tmp), std::vector<std::string>{}) << "left in the program's TMPDIR";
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
    std::string input = "";         // standard input (stand-alone rows); setup may write stdin.txt instead
    // Checks after the run: what was written before a failure is still
    // there, what is not the program's is untouched.
    std::function<void(const Session&, const ProgramRun&)> after = {};
    Stdout to = Stdout::File;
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

size_t countOf(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(word, p)) != std::string::npos; p += word.size()) n++;
    return n;
}

// The demo's raw trace data (its transcript record without the count).
std::string demoRaw() { return readFile(kFixture + "/data.bin").substr(4); }

// The records of a transcript's "data.bin", walked by their heads (a count
// and the bytes; or the count 0xFFFFFFFF of a shared record, the area's
// length, the block size and the count of its own bytes, then a block
// offset per block and those bytes): their number, or -1 when the bytes do
// not end behind a whole record.
long dataRecords(const std::string& data) {
    auto u32At = [&](size_t at) {
        u32 v = 0;
        for (int i = 3; i >= 0; i--) v = v << 8 | u8(data[at + size_t(i)]);
        return v;
    };
    long records = 0;
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) return -1;
        const u32 count = u32At(at);
        size_t size = 4 + size_t(count);
        if (count == 0xFFFFFFFFu) {
            if (data.size() - at < 20) return -1;
            const u64 length = u32At(at + 4), block = u32At(at + 8);
            const u64 own = u64(u32At(at + 12)) | u64(u32At(at + 16)) << 32;
            if (block == 0) return -1;
            size = size_t(20 + 8 * ((length + block - 1) / block) + own);
        }
        if (data.size() - at < size) return -1;
        at += size;
        records++;
    }
    return records;
}

// The demo's Decode request n times over, for the segment of key whose
// used area is max_packets bytes.
std::string decodeRequests(u32 key, u32 max_packets, int n) {
    std::string request = readFile(kFixture + "/messages.json");
    replaceAll(&request, "\"shm_key\" : 1,", "\"shm_key\" : " + std::to_string(key) + ",");
    replaceAll(&request, "\"max_packets\" : 128", "\"max_packets\" : " + std::to_string(max_packets));
    std::string all;
    for (int i = 0; i < n; i++) all += request;
    return all;
}

// Whether the program of the session has answered n Decodes, waiting for
// them up to 30 seconds (a program that never answers ends the wait).
bool waitForAnswers(const Session& s, size_t n) {
    for (int i = 0; i < 3000; i++) {
        if (countOf(readFile(s.path("program.out")), "DecodeResponse") >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs the program in stand-alone mode on one Decode of the demo's raw data,
// in a segment as the trace server hands it over, and sends it signo once
// the answer has come (its output segments exist by then).
// program and args: the program run otherwise (through prlimit, say).
ProgramRun signalledAfterTheAnswer(const Session& s, int signo, const std::string& program = TWK_PLUGIN_PROGRAM,
                                   std::vector<std::string> args = {}) {
    const std::string raw = demoRaw();
    const u32 key = s.segment(raw, u32(raw.size()));
    std::string request = readFile(kFixture + "/messages.json");
    replaceAll(&request, "\"shm_key\" : 1,", "\"shm_key\" : " + std::to_string(key) + ",");
    if (args.empty()) args = standalone(s);
    return runProgram(s, program, args, "", [&](int in, pid_t pid, const Session& session) {
        ASSERT_EQ(write(in, request.data(), request.size()), ssize_t(request.size()));
        waitForAnswers(session, 1);
        EXPECT_FALSE(host_test::segmentsMadeBy(pid).empty()) << "the output buffers are made";
        kill(pid, signo);
    });
}

// Sets the modification time of /dev/shm/<entry> a minute back, past the
// age below which the start-up sweep judges nothing.
void ageShm(const std::string& entry) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    EXPECT_EQ(utimensat(AT_FDCWD, ("/dev/shm/" + entry).c_str(), times, 0), 0) << entry;
}

bool shmExists(const std::string& entry) { return access(("/dev/shm/" + entry).c_str(), F_OK) == 0; }

// What is in /dev/shm besides the filler and the session's own segments.
std::vector<std::string> othersInShm(const Session& s) {
    std::vector<std::string> others;
    for (const std::string& name : host_test::dirEntries("/dev/shm"))
        if (name != "filler" && std::find(s.segment_names.begin(), s.segment_names.end(), name) == s.segment_names.end())
            others.push_back(name);
    return others;
}

// After a run, nothing but the filler and the session's own segments is in
// /dev/shm.
void expectNothingElseInShm(const Session& s, const ProgramRun&) {
    EXPECT_EQ(othersInShm(s), std::vector<std::string>{});
}

// The replay output of the demo's session as it is, in a session of its own
// (on the machine's own /dev/shm).
std::string demoReplayOutput() {
    Session whole;
    runProgram(whole, TWK_PLUGIN_PROGRAM, replay(whole), "/dev/null");
    return readFile(whole.path("replay_output.bin"));
}

// The demo's replay output, kept as expected.bin in the session before a
// row changes /dev/shm.
void keepExpectedReplayOutput(const Session& s) { writeFile(s.path("expected.bin"), demoReplayOutput()); }

// A decode whose output buffer cannot get its space on /dev/shm.
const std::vector<std::string> kNoShmSpace = {"Cannot reserve space in the output buffer /dev/shm/TWK_",
                                              "No space left on device", "\"stop_reason\" : 3"};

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
        // Null is none; anything but an object or null is refused by name.
        {"init file whose app_info is a number",
         [](const Session& s) {
             s.edit("init.json", "\"app_info\"", "\"app_info\" : 7, \"app_info_\"");
             return standalone(s);
         },
         1, {"\"app_info\": must be an object or null, not the integer 7"}},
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
         {"Cannot replay", "none: No such file or directory"}},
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
         1, {"is damaged", "/data.bin", "the record of decode 1 at byte 0 is cut short: 36 of its 128 bytes"}, "",
         [](const Session&, const ProgramRun& r) { EXPECT_EQ(countOf(r.output, "DecodeResponse"), 0u) << r.output; }},
        {"empty data file",
         [](const Session& s) {
             writeFile(s.path("data.bin"), "");
             return replay(s);
         },
         1, {"is damaged", "/data.bin", "the record of decode 1's raw trace data is missing"}},
        // A data file that ends before the messages: the decodes it holds
        // are replayed (their output is written whole), and the replay stops
        // at the first it lacks, without answering it. With the mark the
        // transcript says it is incomplete, without it that it is damaged.
        {"data file ending before the messages",
         [](const Session& s) {
             const std::string request = readFile(s.path("messages.json"));
             writeFile(s.path("messages.json"), request + request + request + request);
             const std::string data = readFile(s.path("data.bin"));
             writeFile(s.path("data.bin"), data + data);
             return replay(s);
         },
         1, {"is damaged", "the record of decode 3's raw trace data is missing (the file ends at byte 264)",
             "the replay stops at that decode"},
         "",
         [](const Session& s, const ProgramRun& r) {
             EXPECT_EQ(countOf(r.output, "\"stop_reason\" : 1"), 2u) << r.output;
             EXPECT_EQ(countOf(r.output, "DecodeResponse"), 2u) << r.output;
             EXPECT_EQ(countOf(r.output, "error:"), 1u) << "said once\n" << r.output;
             const std::string once = demoReplayOutput();
             EXPECT_EQ(readFile(s.path("replay_output.bin")), once + once);
         }},
        {"data file marked incomplete ending inside a record",
         [](const Session& s) {
             const std::string request = readFile(s.path("messages.json"));
             writeFile(s.path("messages.json"), request + request);
             const std::string data = readFile(s.path("data.bin"));
             writeFile(s.path("data.bin"), data + data.substr(0, 100));
             writeFile(s.path("incomplete"), "");
             return replay(s);
         },
         1, {"is incomplete", "marked \"incomplete\"", "up to the first decode without raw data",
             "the record of decode 2 at byte 132 is cut short: 96 of its 128 bytes are there"},
         "",
         [](const Session&, const ProgramRun& r) {
             EXPECT_EQ(countOf(r.output, "DecodeResponse"), 1u) << r.output;
             EXPECT_EQ(countOf(r.output, "error:"), 1u) << "said once\n" << r.output;
         }},
        // --- decode requests ---
        {"request larger than its segment", replayWithRequest("\"max_packets\" : 128", "\"max_packets\" : 1048576"), 1,
         {"Decode request refused", "\"max_packets\" 1048576 needs", "\"stop_reason\" : 3"}},
        {"chunk past max_packets", replayWithRequest("\"packet_offset\" : 0", "\"packet_offset\" : 100"), 1,
         {"reaches past \"max_packets\""}},
        {"packet_offset of 2^40", replayWithRequest("\"packet_offset\" : 0", "\"packet_offset\" : 1099511627776"), 1,
         {"\"packet_offset\" must be an integer from 0 to 4294967295"}},
        {"num_packets as a string", replayWithRequest("\"num_packets\" : 128", "\"num_packets\" : \"128\""), 1,
         {"\"num_packets\" must be an integer", "the string \"128\""}},
        // A Decode message refused for its members takes no record (as it
        // took none when recorded): the record that the edit left over is
        // named as such, without blaming either file.
        {"num_packets of -1", replayWithRequest("\"num_packets\" : 128", "\"num_packets\" : -1"), 1,
         {"\"num_packets\" must be an integer", "the integer -1",
          "is inconsistent: data.bin holds raw data of more decodes than the Decodes of messages.json took (a Decode "
          "message refused for its members takes no record)"}},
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
        // Skipped text is named once for the whole stretch, however long.
        {"a megabyte of '}' before a Decode",
         [](const Session& s) {
             writeFile(s.path("stdin.txt"), std::string(1u << 20, '}') + "\n" +
                                                decodeRequests(s.segment(demoRaw(), 30000), 30000, 1));
             return standalone(s);
         },
         1,
         {"error: JSONMessageHandler: mismatched '}' outside any message at byte offset 0 of standard input, skipped: "
          "\"}}}}", "\"... (1048576 bytes)"},
         "",
         [](const Session&, const ProgramRun& r) {
             EXPECT_LT(r.output.size(), 1024u) << "standard error stays small";
             EXPECT_EQ(countOf(r.stdout_text, "\"stop_reason\" : 1"), 1u) << r.stdout_text;
         },
         Stdout::Apart},
        // So is what is said of many small things refused, stray braces
        // between messages without a name: no more than the input and
        // 64 KiB, then counted.
        {"a megabyte of refused things before a Decode",
         [](const Session& s) {
             std::string refused;
             while (refused.size() < (1u << 20)) refused += "}{}";
             writeFile(s.path("stdin.txt"), refused + "\n" + decodeRequests(s.segment(demoRaw(), 30000), 30000, 1));
             return standalone(s);
         },
         1,
         {"error: JSONMessageHandler: mismatched '}' outside any message at byte offset 0 of standard input",
          "error: JSON message refused: it needs a string member \"msg\" naming the message\n",
          " more errors and warnings of standard input up to byte offset "},
         "",
         [](const Session&, const ProgramRun& r) {
             EXPECT_LT(r.output.size(), (1u << 20) + (64u << 10) + 1024) << "standard error stays within the bound";
             EXPECT_EQ(countOf(r.stdout_text, "\"stop_reason\" : 1"), 1u) << r.stdout_text;
         },
         Stdout::Apart},
        // And what is said of a recording's notes of what it could not hold.
        {"a megabyte of Unrecorded notes before a Decode",
         [](const Session& s) {
             std::string notes;
             while (notes.size() < (1u << 20)) notes += "{\"msg\":\"Unrecorded\"}\n";
             writeFile(s.path("stdin.txt"), notes + decodeRequests(s.segment(demoRaw(), 30000), 30000, 1));
             return standalone(s);
         },
         1,
         {"error: standard input: the recorded session's (unnamed) message could not be recorded as the session "
          "took it: (no reason given)",
          " more errors and warnings of standard input up to byte offset "},
         "",
         [](const Session&, const ProgramRun& r) {
             EXPECT_LT(r.output.size(), (1u << 20) + (64u << 10) + 1024) << "standard error stays within the bound";
             EXPECT_EQ(countOf(r.stdout_text, "\"stop_reason\" : 1"), 1u) << r.stdout_text;
         },
         Stdout::Apart},
        // And what is said of messages taken with a warning: 30,000 empty
        // symbol answers (2.3 MB of warnings before, one each, naming neither
        // the message nor its place).
        {"30,000 empty symbol answers before a Decode",
         [](const Session& s) {
             std::string answers;
             for (int i = 0; i < 30000; i++)
                 answers += "{\"msg\":\"SymbolLookupResult\",\"symbol_start_addrs\":[],\"symbol_end_addrs\":[]}\n";
             writeFile(s.path("stdin.txt"), answers + decodeRequests(s.segment(demoRaw(), 30000), 30000, 1));
             return standalone(s);
         },
         0,
         {"warning: Wrong number of address pairs in putSymbolAddresses: the SymbolLookupResult message (message 1 at "
          "byte offset 0 of standard input) has 0 for the 5 symbols the decoder asked for; the 5 symbols without one "
          "keep what they had\n",
          "(message 2 at byte offset 75 of standard input)",
          "warning: JSONMessageHandler: ", " more errors and warnings of standard input up to byte offset "},
         "",
         [](const Session&, const ProgramRun& r) {
             EXPECT_LT(r.output.size(), 30000u * 75 + (64u << 10) + 1024) << "standard error stays within the bound";
             EXPECT_EQ(countOf(r.stdout_text, "\"stop_reason\" : 1"), 1u) << r.stdout_text;
         },
         Stdout::Apart},
        {"byte-order mark before the messages",
         [](const Session& s) {
             writeFile(s.path("stdin.txt"),
                       "\xEF\xBB\xBF" + decodeRequests(s.segment(demoRaw(), 30000), 30000, 1));
             return standalone(s);
         },
         0, {"\"stop_reason\" : 1"}},
        {"byte-order mark before the recorded messages",
         [](const Session& s) {
             writeFile(s.path("messages.json"), "\xEF\xBB\xBF" + readFile(s.path("messages.json")));
             return replay(s);
         },
         0, {"\"stop_reason\" : 1"}},
        {"standard input is a directory",
         [](const Session& s) {
             mkdir(s.path("stdin.txt").c_str(), 0700);
             return standalone(s);
         },
         1, {"Cannot read standard input after its first 0 bytes: Is a directory"}},
        {"messages.json cannot be read",
         [](const Session& s) {
             // Its first byte lies at address 0 of the memory of the process
             // that reads it.
             unlink(s.path("messages.json").c_str());
             EXPECT_EQ(symlink("/proc/self/mem", s.path("messages.json").c_str()), 0);
             return replay(s);
         },
         1, {"Cannot read " , "/messages.json after its first 0 bytes: Input/output error; the replay stops there"},
         "",
         [](const Session&, const ProgramRun& r) {
             EXPECT_EQ(r.output.find("inconsistent"), std::string::npos) << r.output;
         }},
        // --- program files ---
        {"empty program file", programFile([](const std::string& p) { writeFile(p, ""); }), 1,
         {"Program file", "is empty", "ReportMissingOpcode", "\"addr\" : 65536, \"addr_hex\" : \"0x10000\""}},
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
        // A range read from its program file (flags 4) that names none.
        {"program file name that is empty",
         [](const Session& s) {
             s.edit("init.json", "\"" + s.path("demo.elf") + "\"", "\"\"");
             return replay(s);
         },
         1, {"Memory range 0x10000-0x10094 is read from its program file, but its \"host_exec_name\" is empty",
             "ReportMissingOpcode"}},
        {"program file name that is null",
         [](const Session& s) {
             s.edit("init.json", "\"" + s.path("demo.elf") + "\"", "null");
             return replay(s);
         },
         1, {"Memory range 0x10000-0x10094", "\"host_exec_name\" is empty"}},
        // --- items ---
        {"source ID without a value",
         [](const Session& s) {
             s.edit("init.json", "\"value\" : \"0x10\"", "\"comment\" : \"0x10\"");
             return standalone(s);
         },
         1, {"Failed to initialize from", "(\"CoreSight Source ID\"): missing member \"value\""}},
        // --- decodes that fail ---
        {"decode that fails",
         [](const Session& s) {
             // Code missing where the trace goes, and the decode told to stop there.
             s.edit("init.json", "\"abort_on_opcode_failure\" : false", "\"abort_on_opcode_failure\" : true");
             s.edit("init.json", "\"size\" : 148", "\"size\" : 16");
             return replay(s);
         },
         1, {"Decode failed: Unknown opcode at 0x0001004a", "\"stop_reason\" : 3"}},
        {"segment cut short by its owner",
         [](const Session& s) {
             const u32 cut = s.segment(demoRaw(), 128);
             EXPECT_EQ(ftruncate(s.segment_ids.back(), 64), 0);
             const u32 whole = s.segment(demoRaw(), 128);
             writeFile(s.path("stdin.txt"), decodeRequests(cut, 128, 1) + decodeRequests(whole, 128, 1));
             return standalone(s);
         },
         1, {"the shared-memory segment holds 64", "\"stop_reason\" : 3", "\"stop_reason\" : 1"},
         "",
         [](const Session& s, const ProgramRun&) {
             // The program goes on to the next decode (above) and leaves the
             // segments of their maker alone.
             for (void* view : s.segments) EXPECT_NE(twk_shmseg_view_size(view), 0u);
             for (const std::string& name : s.segment_names)
                 EXPECT_EQ(access(("/dev/shm/" + name).c_str(), F_OK), 0) << name;
         }},
        // --- messages on standard input ---
        {"message longer than 64 MiB",
         [](const Session& s) {
             std::string big = "{\"msg\":\"AppInfoUpdated\",\"app_info\":\"";
             big.append(64u << 20, 'x');
             big += "\"}\n{\"msg\":\"Decode\",\"params\":{\"shm_key\":7,\"max_packets\":1,\"num_packets\":1}}\n";
             writeFile(s.path("stdin.txt"), big);
             return standalone(s);
         },
         1, {"a message longer than 67108864 bytes is refused", "DecodeResponse", "\"shm_key\" 7 names no"}},
        // --- output that cannot be written ---
        {"standard output on a full device", replay, 1,
         {"Cannot write the messages to standard output: No space left on device"}, "",
         [](const Session& s, const ProgramRun& r) {
             EXPECT_EQ(countOf(r.output, "Cannot write"), 1u) << "said once\n" << r.output;
             EXPECT_GT(readFile(s.path("replay_output.bin")).size(), 0u) << "the decode output is still written";
         },
         Stdout::FullDevice},
        {"standard output whose reader has gone", replay, 1,
         {"Cannot write the messages to standard output: Broken pipe"}, "",
         [](const Session& s, const ProgramRun& r) {
             EXPECT_EQ(countOf(r.output, "Cannot write"), 1u) << "said once\n" << r.output;
             EXPECT_GT(readFile(s.path("replay_output.bin")).size(), 0u) << "the decode output is still written";
         },
         Stdout::ClosedPipe},
        {"replay_output.bin is a planted link",
         [](const Session& s) {
             writeFile(s.path("precious.bin"), "not the program's");
             EXPECT_EQ(symlink(s.path("precious.bin").c_str(), s.path("replay_output.bin").c_str()), 0);
             return replay(s);
         },
         1, {"Cannot create the replay output file", "replay_output.bin", "symbolic link, which is not followed",
             "DecodeResponse", "\"stop_reason\" : 1"},
         "",
         [](const Session& s, const ProgramRun&) {
             EXPECT_EQ(readFile(s.path("precious.bin")), "not the program's");
             struct stat st;
             EXPECT_TRUE(lstat(s.path("replay_output.bin").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
         }},
        {"replay_output.bin on a full disk",
         [](const Session& s) {
             const SmallFilesystem* small = s.smallDisk(64 * 1024);
             if (!small) return replay(s);
             const std::string disk = small->path();
             for (const char* name : {"init.json", "messages.json", "data.bin"})
                 writeFile(disk + "/" + name, readFile(s.path(name)));
             EXPECT_TRUE(fillFileSystem(disk));
             return std::vector<std::string>{"-replay", disk};
         },
         1, {"Cannot write the replay output file", "small_fs/replay_output.bin", "No space left on device",
             "DecodeResponse", "\"stop_reason\" : 1"}},
        {"transcript recorded onto a full disk",
         [](const Session& s) {
             const SmallFilesystem* small = s.smallDisk(128 * 1024);
             if (!small) return standalone(s);
             const std::string disk = small->path();
             // Eight decodes of 30000 and 29999 bytes of raw data in turn
             // (so that no record shares the blocks of the one before): the
             // fourth record no longer fits.
             const u32 key = s.segment(demoRaw(), 30000);
             std::string input;
             for (int i = 0; i < 4; i++) input += decodeRequests(key, 30000, 1) + decodeRequests(key, 29999, 1);
             writeFile(s.path("stdin.txt"), input);
             return std::vector<std::string>{"-init_file", s.path("init.json"), "-transcript_dir", disk};
         },
         1, {"Cannot write the transcript file", "small_fs/data.bin", "No space left on device"}, "",
         [](const Session& s, const ProgramRun& r) {
             EXPECT_EQ(countOf(r.output, "\"stop_reason\" : 1"), 8u) << "the decoding goes on\n" << r.output;
             EXPECT_EQ(countOf(r.output, "Cannot write"), 1u) << "said once\n" << r.output;
             // The raw-data file ends after its last whole record.
             const std::string data = readFile(s.path("small_fs/data.bin"));
             size_t records = 0, at = 0;
             for (; at < data.size(); records++) {
                 const bool first = records % 2 == 0;
                 EXPECT_EQ(data.compare(at, 4, std::string(first ? "\x30\x75\0\0" : "\x2F\x75\0\0", 4)), 0)
                     << "record " << records;
                 at += 4 + (first ? 30000 : 29999);
             }
             EXPECT_EQ(at, data.size()) << "whole records only";
             EXPECT_GE(records, 1u);
             EXPECT_LT(records, 8u);
             EXPECT_EQ(countOf(readFile(s.path("small_fs/messages.json")), "\"Decode\""), 8u);
             EXPECT_EQ(access(s.path("small_fs/incomplete").c_str(), F_OK), 0) << "marked incomplete";
             // Replayed elsewhere, it gives the decodes it holds and then
             // says that it is incomplete instead of passing for whole.
             mkdir(s.path("copy").c_str(), 0700);
             for (const char* name : {"init.json", "messages.json", "data.bin"})
                 writeFile(s.path("copy") + "/" + name, readFile(s.path("small_fs") + "/" + name));
             const ProgramRun again = runProgram(s, TWK_PLUGIN_PROGRAM, {"-replay", s.path("copy")}, "/dev/null");
             ASSERT_TRUE(WIFEXITED(again.status)) << again.output;
             EXPECT_EQ(WEXITSTATUS(again.status), 1) << again.output;
             EXPECT_NE(again.output.find("raw trace data is missing"), std::string::npos) << again.output;
             EXPECT_EQ(countOf(again.output, "DecodeResponse"), records) << again.output;
         }},
        {"event log on a full disk",
         [](const Session& s) {
             const SmallFilesystem* small = s.smallDisk(64 * 1024);
             if (!small) return replay(s);
             EXPECT_TRUE(fillFileSystem(small->path()));
             s.env.push_back("TWK_RNE_DUMP_PATH=" + small->path() + "/rne");
             return replay(s);
         },
         // A warning: the decode is whole and the exit code is that of the
         // run without the event log's files.
         0, {"warning: The event log cannot be kept in a file in", "small_fs/rne: No space left on device",
             "It is kept in memory.", "DecodeResponse", "\"stop_reason\" : 1"}, "",
         [](const Session& s, const ProgramRun& r) {
             EXPECT_EQ(countOf(r.output, "The event log cannot be kept"), 1u) << "said once\n" << r.output;
             // Neither the log's file nor a dump cut short is left on the disk.
             EXPECT_EQ(host_test::dirEntries(s.path("small_fs/rne")), std::vector<std::string>{});
             const std::string output = readFile(s.path("replay_output.bin"));
             EXPECT_FALSE(output.empty());
             s.env.clear();
             const ProgramRun plain = runProgram(s, TWK_PLUGIN_PROGRAM, replay(s), "/dev/null");
             ASSERT_TRUE(WIFEXITED(plain.status)) << plain.output;
             EXPECT_EQ(WEXITSTATUS(plain.status), 0) << plain.output;
             EXPECT_EQ(readFile(s.path("replay_output.bin")), output) << "the same decode as without the variable";
         }},
        // --- a /dev/shm too small for the output buffers ---
        // The buffers are made at their full size (64 MiB each) without
        // storage and take space as they fill; a decode whose output the
        // room left cannot hold is answered as failed, naming the buffer
        // and the reason, instead of the program dying of SIGBUS at a write,
        // and the run ends with exit code 1 leaving none of its segments.
        {"output buffers on a full /dev/shm",
         [](const Session& s) {
             if (!s.smallShm(256 * 1024)) return standalone(s);
             writeFile(s.path("stdin.txt"), decodeRequests(s.segment(demoRaw(), 30000), 30000, 1));
             EXPECT_TRUE(fillFileSystem("/dev/shm"));
             return standalone(s);
         },
         1, kNoShmSpace, "", expectNothingElseInShm},
        {"replay on a full /dev/shm",
         [](const Session& s) {
             if (!s.smallShm(256 * 1024)) return replay(s);
             EXPECT_TRUE(fillFileSystem("/dev/shm"));
             return replay(s);
         },
         1, kNoShmSpace, "", expectNothingElseInShm},
        // Room for the demo's packets, though less than the buffers' size
        // and less than the space they reserve at a time: the same output.
        {"replay on a small /dev/shm with room for the output",
         [](const Session& s) {
             keepExpectedReplayOutput(s);
             s.smallShm(64 * 1024);
             return replay(s);
         },
         0, {"\"stop_reason\" : 1"}, "",
         [](const Session& s, const ProgramRun& r) {
             EXPECT_FALSE(readFile(s.path("expected.bin")).empty());
             EXPECT_EQ(readFile(s.path("replay_output.bin")), readFile(s.path("expected.bin")));
             expectNothingElseInShm(s, r);
         }},
        {"stand-alone decode on a small /dev/shm with room for the output",
         [](const Session& s) {
             if (!s.smallShm(128 * 1024)) return standalone(s);
             writeFile(s.path("stdin.txt"), decodeRequests(s.segment(demoRaw(), 30000), 30000, 1));
             return standalone(s);
         },
         0, {"\"stop_reason\" : 1", "\"num_packets\" : 345"}, "", expectNothingElseInShm},
        {"segments of other makers and of a killed run",
         [](const Session& s) {
             // A run of the program killed outright after it made its output
             // segments (in a session of its own: it leaves its temporary
             // directory as it is).
             {
                 Session killer;
                 const ProgramRun k = signalledAfterTheAnswer(killer, SIGKILL);
                 EXPECT_TRUE(WIFSIGNALED(k.status) && WTERMSIG(k.status) == SIGKILL) << k.status;
                 s.killed = k.pid;
             }
             const std::vector<std::string> stale = host_test::segmentsMadeBy(s.killed);
             EXPECT_FALSE(stale.empty()) << "a killed run leaves its segments";
             for (const std::string& path : stale) {
                 const std::string entry = path.substr(std::strlen("/dev/shm/"));
                 EXPECT_TRUE(shmExists(entry + ".owner")) << "marked as this program's";
                 s.shm_names.push_back("/" + entry);
                 s.shm_names.push_back("/" + entry + ".owner");
                 ageShm(entry);
             }
             // Another maker's segment named like ours, under a key whose
             // process id is the killed run's, old and without a mark.
             for (u32 counter = 40; counter < 64 && s.foreign_key == 0; counter++) {
                 const u32 key = (counter << 16) | u32(s.killed);
                 const std::string name = "/TWK_" + std::to_string(key);
                 const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                 if (fd < 0) continue;
                 s.foreign_key = key;
                 s.shm_names.push_back(name);
                 EXPECT_EQ(ftruncate(fd, 4096), 0);
                 close(fd);
                 ageShm(name.substr(1));
             }
             EXPECT_NE(s.foreign_key, 0u);
             return replay(s);
         },
         0, {"DecodeResponse", "\"stop_reason\" : 1"}, "",
         [](const Session& s, const ProgramRun&) {
             const std::string foreign = "TWK_" + std::to_string(s.foreign_key);
             EXPECT_TRUE(shmExists(foreign)) << "another maker's segment stays";
             EXPECT_FALSE(shmExists(foreign + ".owner"));
             // Of the names with the killed run's process id only the other
             // maker's is left: the killed run's segments are removed.
             EXPECT_EQ(host_test::segmentsMadeBy(s.killed), std::vector<std::string>{"/dev/shm/" + foreign});
             for (const std::string& name : s.shm_names) {
                 if (name.find(".owner") != std::string::npos) {
                     EXPECT_FALSE(shmExists(name.substr(1))) << name;
                 }
             }
         }},
        {"transcript files that both fail at the first byte",
         [](const Session& s) {
             // messages.json and data.bin take nothing, so both stop at the
             // same boundary and agree with each other.
             mkdir(s.path("xs").c_str(), 0700);
             if (!s.fullDeviceAt("xs/messages.json") || !s.fullDeviceAt("xs/data.bin")) return standalone(s);
             writeFile(s.path("stdin.txt"), decodeRequests(s.segment(demoRaw(), 30000), 30000, 2));
             return std::vector<std::string>{"-init_file", s.path("init.json"), "-transcript_dir", s.path("xs")};
         },
         1, {"Cannot write the transcript file", "xs/messages.json", "xs/data.bin", "No space left on device"}, "",
         [](const Session& s, const ProgramRun& r) {
             EXPECT_EQ(countOf(r.output, "\"stop_reason\" : 1"), 2u) << "the decoding goes on\n" << r.output;
             EXPECT_EQ(countOf(r.output, "Cannot write"), 2u) << "once for each file\n" << r.output;
             EXPECT_EQ(readFile(s.path("xs/init.json")), readFile(s.path("init.json")));
             EXPECT_EQ(access(s.path("xs/incomplete").c_str(), F_OK), 0) << "marked incomplete";
         }},
        {"transcript whose mark is a planted link",
         [](const Session& s) {
             mkdir(s.path("xs").c_str(), 0700);
             writeFile(s.path("precious.bin"), "not the program's");
             EXPECT_EQ(symlink(s.path("precious.bin").c_str(), s.path("xs/incomplete").c_str()), 0);
             writeFile(s.path("stdin.txt"), decodeRequests(s.segment(demoRaw(), 30000), 30000, 1));
             return std::vector<std::string>{"-init_file", s.path("init.json"), "-transcript_dir", s.path("xs")};
         },
         1, {"Cannot record the transcript in", "xs/incomplete", "symbolic link, which is not followed",
             "\"stop_reason\" : 1"},
         "",
         [](const Session& s, const ProgramRun&) {
             // Nothing is recorded that could pass for a whole transcript.
             EXPECT_EQ(host_test::dirEntries(s.path("xs")), std::vector<std::string>{"incomplete"});
             EXPECT_EQ(readFile(s.path("precious.bin")), "not the program's");
         }},
        {"transcript cut at the same decode in both files",
         [](const Session& s) {
             // Three decodes were asked for; both files hold the first two,
             // as when a full disk cut them at the same boundary, and the
             // recording left its mark.
             const std::string request = readFile(s.path("messages.json"));
             const std::string data = readFile(s.path("data.bin"));
             writeFile(s.path("messages.json"), request + request);
             writeFile(s.path("data.bin"), data + data);
             writeFile(s.path("incomplete"), "");
             return replay(s);
         },
         1, {"is incomplete", "marked \"incomplete\"", "\"stop_reason\" : 1"}, "",
         [](const Session&, const ProgramRun& r) {
             EXPECT_EQ(countOf(r.output, "DecodeResponse"), 2u) << "what was recorded is replayed\n" << r.output;
             EXPECT_EQ(countOf(r.output, "is incomplete"), 1u) << "said once\n" << r.output;
         }},
        {"transcript recorded whole",
         [](const Session& s) {
             mkdir(s.path("xs").c_str(), 0700);
             writeFile(s.path("stdin.txt"), decodeRequests(s.segment(demoRaw(), 30000), 30000, 2));
             return std::vector<std::string>{"-init_file", s.path("init.json"), "-transcript_dir", s.path("xs")};
         },
         0, {"\"stop_reason\" : 1"}, "",
         [](const Session& s, const ProgramRun&) {
             EXPECT_NE(access(s.path("xs/incomplete").c_str(), F_OK), 0) << "no mark on a whole transcript";
             const ProgramRun again = runProgram(s, TWK_PLUGIN_PROGRAM, {"-replay", s.path("xs")}, "/dev/null");
             ASSERT_TRUE(WIFEXITED(again.status)) << again.output;
             EXPECT_EQ(WEXITSTATUS(again.status), 0) << again.output;
             EXPECT_EQ(countOf(again.output, "\"stop_reason\" : 1"), 2u) << again.output;
         }},
    };
    return table;
}

class HostileInputs : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileInputs, RefusedWithAReasonAndNothingLeft) {
    const Row& row = rows()[GetParam()];
    SCOPED_TRACE(row.name);
    Session s;
    const std::vector<std::string> args = row.setup(s);
    if (row.to == Stdout::FullDevice) {
        s.full_device = std::make_unique<FullDeviceNode>(s.dir);
        if (!s.full_device->ok()) s.skip = "no device node of the full device can be made here (not root?)";
    }
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    if (!row.input.empty() || access(s.path("stdin.txt").c_str(), F_OK) != 0) writeFile(s.path("stdin.txt"), row.input);
    const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, args, s.path("stdin.txt"), {}, row.to);
    ASSERT_FALSE(r.timed_out) << "the program hung";
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), row.exit_code) << r.output;
    for (const std::string& w : row.words) EXPECT_NE(r.output.find(w), std::string::npos) << w << "\n" << r.output;
    expectNothingLeft(r, s);
    if (row.after) row.after(s, r);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInputs, ::testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             std::string name = rows()[info.param].name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// What the program says of its command line and initialisation file goes to
// standard error, whatever standard output is (a file, closed, full), with
// the exit code the mode gives; standard output holds JSON messages only.
// Arguments that no layer takes are named in a warning; the feature switches
// (taken at start-up) and the mode's own options are not.
TEST(HostileInputsProgram, StandardOutputCarriesOnlyJson) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(const Session&)> args;
        int exit_code;
        std::vector<std::string> said;     // each on standard error
        std::vector<std::string> not_said = {};  // none on standard error
        // The run writes messages: onto a closed or full standard output
        // they fail, which is said once and makes the exit code 1.
        bool messages = true;
    };
    const std::vector<Case> cases = {
        {"no mode", [](const Session&) { return std::vector<std::string>{"-bogus"}; }, 2,
         {"Error: etm4_trace_plugin may not be run as a standalone program.\n",
          "Usage: etm4_trace_plugin -init_file FILE [-transcript_dir DIR]   (stand-alone mode",
          "\n       etm4_trace_plugin -replay DIR   (replay mode)\n",
          "\n       etm4_trace_plugin -connect_servicerouter PORT [-transcript_dir DIR]   (router mode)\n"},
         {},
         false},
        {"unusable init file",
         [](const Session& s) { return std::vector<std::string>{"-init_file", s.path("none.json")}; }, 1,
         {"Failed to initialize from " + std::string("/"), "none.json: does not exist\n"},
         {},
         false},
        {"unknown arguments after the mode",
         [](const Session& s) {
             return std::vector<std::string>{"-init_file", s.path("init.json"), "-bogus", "extra"};
         },
         0, {"warning: Ignoring the unknown argument \"-bogus\"", "warning: Ignoring the unknown argument \"extra\""}},
        {"unknown argument after a transcript directory",
         [](const Session& s) {
             mkdir(s.path("xs").c_str(), 0700);
             return std::vector<std::string>{"-init_file", s.path("init.json"), "-transcript_dir", s.path("xs"),
                                             "-bogus"};
         },
         0, {"Ignoring the unknown argument \"-bogus\""}, {"\"-transcript_dir\"", "xs\""}},
        {"transcript option without a directory",
         [](const Session& s) {
             return std::vector<std::string>{"-init_file", s.path("init.json"), "-transcript_dir"};
         },
         2, {"Error: -transcript_dir needs its argument DIR"}, {}, false},
        {"feature switches are taken at start-up",
         [](const Session& s) {
             return std::vector<std::string>{"-TWKZTracePluginSelfDebug", "-init_file", s.path("init.json"),
                                             "-TWKArgXNoSuchSwitch"};
         },
         0, {}, {"Ignoring", "TWK"}},
    };
    for (Stdout to : {Stdout::Apart, Stdout::Closed, Stdout::FullDevice}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (to == Stdout::Apart ? ", to a file" : to == Stdout::Closed
                                                                                             ? ", closed"
                                                                                             : ", full"));
            Session s;
            // A setting the demo's on-chip trace sink cannot honour: the
            // session says so once on the command pane.
            s.edit("init.json", "\"items\" : [",
                   "\"items\" : [ { \"type\" : 0, \"name\" : \"ETM Separate Streams\", \"value\" : \"On\" },");
            const std::vector<std::string> args = c.args(s);
            if (to == Stdout::FullDevice) {
                s.full_device = std::make_unique<FullDeviceNode>(s.dir);
                if (!s.full_device->ok()) continue;  // not root: the other targets still run
            }
            const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, args, "/dev/null", {}, to);
            ASSERT_FALSE(r.timed_out);
            ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
            std::vector<std::string> said = c.said;
            int exit_code = c.exit_code;
            if (c.messages && to != Stdout::Apart) {
                exit_code = 1;
                said.push_back(std::string("Cannot write the messages to standard output: ") +
                               (to == Stdout::Closed ? "Bad file descriptor" : "No space left on device"));
                EXPECT_EQ(countOf(r.output, "Cannot write"), 1u) << "said once\n" << r.output;
            }
            EXPECT_EQ(WEXITSTATUS(r.status), exit_code) << r.output;
            for (const std::string& w : said) EXPECT_NE(r.output.find(w), std::string::npos) << w << "\n" << r.output;
            for (const std::string& w : c.not_said)
                EXPECT_EQ(r.output.find(w), std::string::npos) << w << "\n" << r.output;
            // Every line of standard output is one JSON message, and the
            // messages the run writes are there: the session's one note on
            // its configuration (PrintToCommandPaneOnce), or none.
            std::istringstream lines(r.stdout_text);
            std::vector<std::string> names;
            for (std::string line; std::getline(lines, line);) {
                UTString error;
                JsValue* v = JsParse(line.c_str(), &error);
                EXPECT_TRUE(v && v->type == JS_OBJECT && !(error.c_str() && *error.c_str())) << line;
                const char* name = nullptr;
                if (v && JsValue_ObjGetStr(v, "msg", &name) && name) names.push_back(name);
                JsValue_Free(v);
            }
            if (to == Stdout::Apart) {
                EXPECT_EQ(names, c.messages ? std::vector<std::string>{"PrintToCommandPaneOnce"}
                                            : std::vector<std::string>{})
                    << r.stdout_text;
                if (c.messages) {
                    EXPECT_NE(r.stdout_text.find("\\\"ETM Separate Streams\\\" is ignored"), std::string::npos)
                        << r.stdout_text;
                }
            }
            expectNothingLeft(r, s);
        }
    }
}

// What the real program answers to command lines: help on standard output
// with exit code 0; an option without its argument, a command line of no
// mode and a router port that is no port on standard error, each naming
// what is wrong, with its exit code, and nothing on standard output.
TEST(HostileInputsProgram, CommandLinesAreAnsweredOnTheirStream) {
    const std::string usage = "Usage: etm4_trace_plugin -init_file FILE [-transcript_dir DIR]   (stand-alone mode";
    struct Case {
        std::function<std::vector<std::string>(const Session&)> args;
        int exit_code;
        std::string out;  // standard output begins with it
        std::string err;  // standard error begins with it (empty: nothing there)
        std::vector<std::string> not_said = {};
    };
    const auto line = [](std::vector<std::string> args) {
        return [args](const Session&) { return args; };
    };
    const std::string port_error = "etm4_trace_plugin: error: Invalid service router port ";
    const std::vector<Case> cases = {
        {line({"-h"}), 0, usage, ""},
        {line({"--help"}), 0, usage, ""},
        {[](const Session& s) { return std::vector<std::string>{"-replay", s.dir, "--help"}; }, 0, usage, ""},
        {line({"-init_file"}), 2, "", "Error: -init_file needs its argument FILE (the initialisation file).\n" + usage},
        {line({"-replay"}), 2, "",
         "Error: -replay needs its argument DIR (the directory of the transcript to replay).\n" + usage},
        {line({"-transcript_dir"}), 2, "", "Error: -transcript_dir needs its argument DIR"},
        {[](const Session& s) { return std::vector<std::string>{"-init_file", "-replay", s.dir}; }, 2, "",
         "Error: -init_file needs its argument FILE"},
        {line({"-connect_servicerouter"}), 2, "",
         "Error: -connect_servicerouter needs its argument PORT (the service router's port).\n" + usage},
        {line({}), 2, "", "Error: etm4_trace_plugin may not be run as a standalone program.\n" + usage},
        {line({"-connect_servicerouter", "abc"}), 1, "",
         port_error + "\"abc\" given with -connect_servicerouter: a port is a number from 1 to 65535\n",
         {"port 0", "Unable to connect"}},
        {line({"-connect_servicerouter", "0"}), 1, "", port_error + "\"0\""},
        {line({"-connect_servicerouter", "65536"}), 1, "", port_error + "\"65536\""},
        {line({"-connect_servicerouter", "80x"}), 1, "", port_error + "\"80x\""},
        {line({"-connect_servicerouter", "-1"}), 1, "", port_error + "\"-1\""},
        {line({"-sr_connect_servicerouter_port", " 80"}), 1, "",
         port_error + "\" 80\" given with -sr_connect_servicerouter_port"},
    };
    for (const Case& c : cases) {
        Session s;
        const std::vector<std::string> args = c.args(s);
        std::string shown;
        for (const std::string& a : args) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, args, "/dev/null", {}, Stdout::Apart);
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), c.exit_code) << r.output;
        EXPECT_EQ(r.stdout_text.substr(0, c.out.size()), c.out) << r.stdout_text;
        if (c.out.empty()) {
            EXPECT_EQ(r.stdout_text, "");
        }
        EXPECT_EQ(r.output.substr(0, c.err.size()), c.err) << r.output;
        if (c.err.empty()) {
            EXPECT_EQ(r.output, "");
        }
        for (const std::string& w : c.not_said) EXPECT_EQ(r.output.find(w), std::string::npos) << w << "\n" << r.output;
        expectNothingLeft(r, s);
    }
}

// An output buffer that cannot be had (here: the address space is too
// tight to map it) ends the run with exit code 1 and one message naming
// the buffer and the cause; nothing is said after it, above all nothing of
// the replay output file, which was never begun, and nothing is left. The
// limits before that point stop the program at its threads (another test
// covers them).
TEST(HostileInputsProgram, AnOutputBufferThatCannotBeHadIsNamedAlone) {
#if GEN_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs more address space";
#endif
    static const std::regex alone(
        "etm4_trace_plugin: fatal: Cannot (map|create|allocate) the output buffer "
        "(/dev/shm/TWK_[0-9]+|in /dev/shm|on the heap) \\([0-9]+ bytes\\): Cannot allocate memory\n");
    int named = 0;
    for (unsigned mib = 48; mib <= 160 && named == 0; mib += 8) {
        SCOPED_TRACE(testing::Message() << "--as=" << mib << " MiB");
        Session s;
        std::vector<std::string> args = {"--as=" + std::to_string(mib << 20), "--", TWK_PLUGIN_PROGRAM};
        for (const std::string& a : replay(s)) args.push_back(a);
        const ProgramRun r = runProgram(s, "/usr/bin/prlimit", args, "/dev/null", {}, Stdout::Apart);
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        if (r.output.find("the output buffer") == std::string::npos) continue;
        named++;
        EXPECT_EQ(WEXITSTATUS(r.status), 1);
        EXPECT_TRUE(std::regex_match(r.output, alone)) << r.output;
        EXPECT_EQ(access(s.path("replay_output.bin").c_str(), F_OK), -1);
        expectNothingLeft(r, s);
    }
    EXPECT_EQ(named, 1) << "no limit made the output buffer fail";
}

// The branch dump (numbered switch ETM4TraceToFile) has a predictable name in
// the shared temporary directory, "bbtest_<pid>.txt". What someone planted
// there first is never written: a link or another user's file (the program
// running as a third user, who cannot remove it from the sticky directory)
// is named in an error and the dump is left out, the decode going on whole;
// a stale file of the program's own user is replaced by a fresh dump.
TEST(HostileInputsProgram, BranchDumpNeverWritesAPlantedFile) {
    struct Case {
        const char* name;
        const char* plant;  // shell command planting at "$t"; "$v" is the victim file
        bool other_users;   // planted by uid 65534, the program run as uid 65533
        bool refused;
    } cases[] = {
        {"planted link", "echo keep > \"$v\" && ln -s \"$v\" \"$t\"", false, true},
        {"another user's file",
         "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo keep > \"$1\" && chmod 666 \"$1\"' sh "
         "\"$t\"",
         true, true},
        {"stale file of the same user", "echo keep > \"$t\"", false, false},
    };
    // The wrapper plants under the name of the process it then becomes.
    const std::string script =
        "t=\"$TMPDIR/bbtest_$$.txt\"; v=\"$1\"; eval \"$2\" || exit 99; shift 2; "
        "if [ \"$1\" = other ]; then shift; exec setpriv --reuid=65533 --regid=65533 --clear-groups \"$@\"; fi; "
        "shift; exec \"$@\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_users && (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)) {
            std::printf("skipped: %s (needs root and setpriv)\n", c.name);
            continue;
        }
        Session s;
        s.edit("init.json", "\"xswitch_names\" : [ ", "\"xswitch_names\" : [ \"ETM4TraceToFile\"");
        s.edit("init.json", "\"xswitch_values\" : [ ", "\"xswitch_values\" : [ true");
        // A shared temporary directory as /tmp is one; the session the
        // replaying user's to write in (a replay reads from a directory
        // that others can write only files of its user's own).
        ASSERT_EQ(chmod(s.tmp.c_str(), 01777), 0);
        ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
        if (c.other_users) {
            ASSERT_EQ(chown(s.dir.c_str(), 65533, 65533), 0);
        }
        const std::string victim = s.path("victim.txt");
        const ProgramRun r =
            runProgram(s, "/bin/sh",
                       {"-c", script, "sh", victim, c.plant, c.other_users ? "other" : "same", TWK_PLUGIN_PROGRAM,
                        "-replay", s.dir},
                       "/dev/null");
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        const std::string dump = s.tmp + "/bbtest_" + std::to_string(r.pid) + ".txt";
        EXPECT_NE(r.output.find("DecodeResponse"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\"stop_reason\" : 1"), std::string::npos) << "the decode goes on\n" << r.output;
        EXPECT_EQ(host_test::dirEntries(s.tmp), std::vector<std::string>{"bbtest_" + std::to_string(r.pid) + ".txt"});
        EXPECT_EQ(host_test::segmentsMadeBy(r.pid), std::vector<std::string>{});
        if (c.refused) {
            EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
            EXPECT_EQ(countOf(r.output, "Cannot create the branch dump file " + dump +
                                            ": the name is taken by a link or a file not of this user's"),
                      1u)
                << r.output;
            EXPECT_EQ(readFile(c.other_users ? dump : victim), "keep\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
            const std::string text = readFile(dump);
            EXPECT_EQ(text.rfind("0x", 0), 0u) << text;
            EXPECT_NE(text.find("\nE\n"), std::string::npos) << text;
            struct stat st;
            ASSERT_EQ(lstat(dump.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

// Without the trace-CPU library beside it the program names the library it
// looked for and where.
TEST(HostileInputsProgram, MissingTraceCpuLibraryIsNamed) {
    Session s;
    const std::string copy = s.path("etm4_trace_plugin");
    std::filesystem::copy_file(TWK_PLUGIN_PROGRAM, copy);
    chmod(copy.c_str(), 0700);
    writeFile(s.path("stdin.txt"), "");
    const ProgramRun r = runProgram(s, copy, replay(s), s.path("stdin.txt"));
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 255) << r.output;
    EXPECT_NE(r.output.find("no trace-CPU library for CPU major type 24"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(s.dir), std::string::npos) << "where it was looked for\n" << r.output;
    expectNothingLeft(r, s);
}

// A transcript record as a sparse file holds it: its count claims far more
// than any decode reads, and the file is that long, but almost all of it is a
// hole. The decode reads only its chunk: the demo's 128 bytes at the start of
// the record, which decode as the demo does, or 128 bytes of the hole, which
// read as zeros. Memory stays near that of a plain replay whatever the
// record claims (the whole record took 1.5 GB and more).
TEST(HostileInputsProgram, ReplayMemoryDoesNotFollowWhatARecordClaims) {
    Session plain;
    const ProgramRun demo = runProgram(plain, TWK_PLUGIN_PROGRAM, replay(plain), "/dev/null");
    ASSERT_TRUE(WIFEXITED(demo.status) && WEXITSTATUS(demo.status) == 0) << demo.output;
    const std::string demo_output = readFile(plain.path("replay_output.bin"));
    ASSERT_FALSE(demo_output.empty());

    struct Case {
        u32 claimed;
        u32 packet_offset;  // of the decode's chunk in the record
    };
    for (const Case& c : {Case{3u << 29, 0}, Case{0xFFFFFFFCu, 0}, Case{3u << 29, 1u << 30}}) {
        SCOPED_TRACE(testing::Message() << "record of " << c.claimed << " bytes, chunk at " << c.packet_offset);
        Session s;
        std::string record = {char(c.claimed), char(c.claimed >> 8), char(c.claimed >> 16), char(c.claimed >> 24)};
        writeFile(s.path("data.bin"), record + demoRaw());
        ASSERT_EQ(truncate(s.path("data.bin").c_str(), 4 + off_t(c.claimed)), 0);
        s.edit("messages.json", "\"max_packets\" : 128", "\"max_packets\" : " + std::to_string(c.claimed));
        s.edit("messages.json", "\"packet_offset\" : 0", "\"packet_offset\" : " + std::to_string(c.packet_offset));
        const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, replay(s), "/dev/null");
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
        EXPECT_EQ(countOf(r.output, "\"stop_reason\" : 1"), 1u) << r.output;
        EXPECT_LT(r.usage.ru_maxrss, 256L * 1024) << "KiB at the peak";
        if (c.packet_offset == 0) {
            EXPECT_EQ(readFile(s.path("replay_output.bin")), demo_output);
        }
        expectNothingLeft(r, s);
    }
}

// A shared record of "data.bin" (see dataRecords) whose blocks repeat or
// overlap is refused, naming the record, before the replay reserves any
// memory for its decode: records of 528 KiB and 1 MiB that claim 4 GiB -
// 4 KiB in 64 KiB blocks drawn from 64 KiB (or 192 KiB) of their own bytes
// (such a record took 4.27 GB and ran for minutes). They are replayed
// under an address-space limit far below what they claim. Beside them, a
// record whose blocks lie apart (its first among its own bytes, its short
// last one in the record before it) is decoded as the session was. Each
// session's first decode is the demo's, from a whole record of 4 KiB.
TEST(HostileInputsProgram, ASharedRecordWhoseBlocksRepeatOrOverlapIsRefusedBeforeItsMemory) {
    const std::string raw = demoRaw();
    const std::string once = demoReplayOutput();
    ASSERT_EQ(raw.size(), 128u);
    ASSERT_FALSE(once.empty());
    auto le = [](u64 v, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += char(u8(v >> (8 * i)));
        return out;
    };
    std::string first;  // the whole record: the demo's raw data 32 times over
    for (int i = 0; i < 32; i++) first += raw;
    const u64 second = 4 + first.size();  // where the shared record begins
    struct Case {
        const char* what;
        u32 length, block;
        u64 own_bytes;
        std::function<u64(u64 block, u64 own)> at;  // where a block lies, given where its own bytes begin
        u32 chunk_at, chunk;                        // the decode's units
        std::string refused;                        // "": replayed
    };
    const u32 most = 0xFFFFF000u;
    const u64 own_of_most = second + 20 + 8 * 65536;
    const std::vector<Case> cases = {
        {"every block at the same bytes", most, 64 << 10, 64 << 10, [](u64, u64 own) { return own; }, 0, most,
         "the record of decode 2 at byte 4100 is damaged: blocks 0 and 1 both lie at byte " +
             std::to_string(own_of_most)},
        {"each block 2 bytes behind the one before", most, 64 << 10, (64 << 10) + 2 * 65535,
         [](u64 i, u64 own) { return own + 2 * i; }, 0, most,
         "the record of decode 2 at byte 4100 is damaged: block 1 at byte " + std::to_string(own_of_most + 2) +
             " overlaps block 0 (bytes " + std::to_string(own_of_most) + " to " +
             std::to_string(own_of_most + 65535) + ")"},
        {"blocks apart", 4096 + 128, 4096, 4096, [](u64 i, u64 own) { return i == 0 ? own : 4; }, 4096, 128, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        const u64 blocks = (u64(c.length) + c.block - 1) / c.block;
        const u64 own = second + 20 + 8 * blocks;
        std::string data = le(first.size(), 4) + first + le(0xFFFFFFFFu, 4) + le(c.length, 4) + le(c.block, 4) +
                           le(c.own_bytes, 8);
        for (u64 i = 0; i < blocks; i++) data += le(c.at(i, own), 8);
        for (u64 n = 0; n < c.own_bytes; n += raw.size()) data += raw.substr(0, size_t(c.own_bytes - n));
        ASSERT_EQ(data.size(), own + c.own_bytes);
        writeFile(s.path("data.bin"), data);
        std::string decode = readFile(kFixture + "/messages.json");
        replaceAll(&decode, "\"max_packets\" : 128", "\"max_packets\" : 4096");
        std::string decode2 = decode;
        replaceAll(&decode2, "\"packet_offset\" : 0", "\"packet_offset\" : " + std::to_string(c.chunk_at));
        replaceAll(&decode2, "\"num_packets\" : 128", "\"num_packets\" : " + std::to_string(c.chunk));
        replaceAll(&decode2, "\"max_packets\" : 4096", "\"max_packets\" : " + std::to_string(c.length));
        writeFile(s.path("messages.json"), decode + decode2);

        std::vector<std::string> args;
#if !GEN_ADDRESS_SANITIZER  // which needs far more address space
        args = {"--as=" + std::to_string(1u << 30), "--"};
#endif
        args.push_back(TWK_PLUGIN_PROGRAM);
        for (const std::string& a : replay(s)) args.push_back(a);
        const ProgramRun r = runProgram(s, "/usr/bin/prlimit", args, "/dev/null");
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        if (c.refused.empty()) {
            EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
            EXPECT_EQ(countOf(r.output, "\"stop_reason\" : 1"), 2u) << r.output;
            EXPECT_TRUE(readFile(s.path("replay_output.bin")) == once + once) << "both decodes, as the demo's";
        } else {
            EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
            EXPECT_NE(r.output.find("Transcript " + s.dir + " is damaged"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(c.refused), std::string::npos) << r.output;
            EXPECT_EQ(countOf(r.output, "\"stop_reason\" : 1"), 1u) << "the first decode is answered\n" << r.output;
            EXPECT_TRUE(readFile(s.path("replay_output.bin")) == once) << "the first decode's output, nothing more";
        }
        expectNothingLeft(r, s);
    }
}

// Runs the program in stand-alone mode on the input that make_input builds
// from the demo's Decode request (one line, for a segment of the session):
// from a file with the session recorded, and written into a pipe in pieces
// of 1, 7 and 1021 bytes; then replays the recording. check judges each run
// (given the request and what the errors call the input), after these
// checks: every run ends with exit code 1 (something was refused), answers
// decodes Decodes, each decoded whole, and leaves nothing behind; the
// recording holds one record for each of them, and none for what was
// refused, and its replay gives their output.
void runEveryWay(const std::function<std::string(const std::string& request)>& make_input, int decodes,
                 const std::function<void(const ProgramRun&, const std::string& request, const std::string& input)>&
                     check) {
    const std::string raw = demoRaw();
    const std::string once = demoReplayOutput();
    std::string request;
    auto judge = [&](const ProgramRun& r, const std::string& input) {
        ASSERT_FALSE(r.timed_out) << "the program hung";
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << "an error occurred\n" << r.output;
        EXPECT_EQ(countOf(r.output, "DecodeResponse"), size_t(decodes)) << r.output;
        EXPECT_EQ(countOf(r.output, "\"stop_reason\" : 1"), size_t(decodes)) << r.output;
        check(r, request, input);
    };
    // 0: standard input from a file, in one piece, and the session
    // recorded; else written into a pipe in pieces of that many bytes.
    for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(1021)}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece);
        Session s;
        request = decodeRequests(s.segment(raw, u32(raw.size())), u32(raw.size()), 1);
        const std::string input = make_input(request);
        std::vector<std::string> args = standalone(s);
        ProgramRun r;
        if (piece == 0) {
            writeFile(s.path("stdin.txt"), input);
            args.insert(args.end(), {"-transcript_dir", s.path("xs")});
            r = runProgram(s, TWK_PLUGIN_PROGRAM, args, s.path("stdin.txt"));
        } else {
            r = runProgram(s, TWK_PLUGIN_PROGRAM, args, "", [&](int in, pid_t, const Session&) {
                for (size_t from = 0; from < input.size(); from += piece) {
                    const size_t n = std::min(piece, input.size() - from);
                    ASSERT_EQ(write(in, input.data() + from, n), ssize_t(n));
                }
            });
        }
        judge(r, "standard input");
        expectNothingLeft(r, s);
        if (piece != 0) continue;

        ASSERT_EQ(dataRecords(readFile(s.path("xs/data.bin"))), decodes)
            << "one record for each Decode answered, none for what was refused";
        const ProgramRun replayed = runProgram(s, TWK_PLUGIN_PROGRAM, {"-replay", s.path("xs")}, "/dev/null");
        judge(replayed, s.path("xs") + "/messages.json");
        for (const char* blame : {"inconsistent", "incomplete", "damaged"})
            EXPECT_EQ(replayed.output.find(blame), std::string::npos) << replayed.output;
        std::string expected;
        for (int i = 0; i < decodes; i++) expected += once;
        EXPECT_TRUE(readFile(s.path("xs/replay_output.bin")) == expected) << "the output of every decode";
        expectNothingLeft(replayed, s);
    }
}

// One bad message among the Decodes on standard input is refused alone,
// named by its number and place in the input, and every Decode around it is
// answered, however the bytes arrive: in one write, byte by byte or in
// pieces of odd sizes. The bad message takes no record of "data.bin", so the
// replay of the session recorded from the same input refuses it again and
// answers the same Decodes from their own records.
TEST(HostileInputsProgram, ABadMessageIsRefusedAloneAndEveryGoodOneAnswered) {
    constexpr int kDecodes = 20;
    // The demo's Decode request (for a segment that no run makes: answered
    // with an error, should it be handled) inside a message.
    std::string nested = readFile(kFixture + "/messages.json");
    nested.erase(nested.find_last_not_of('\n') + 1);
    struct Case {
        const char* name;
        std::string line;  // the bad one
        int before;        // Decodes before it
        std::string error;  // behind "error: JSONMessageHandler: ", "@" standing for its place
        size_t errors = 1;  // the errors said (its rest named apart)
    };
    const std::vector<Case> cases = {
        {"number with a fraction", "{\"msg\":\"Decode\",\"params\":{\"num_packets\":1.5}}", 0,
         "message 1 at @ refused: JsParse error: Error: numbers with a fraction or exponent are not accepted, got "
         "'1.5'"},
        {"syntax error", "{\"msg\":]}", 0,
         "message 1 at @ refused: JsParse error: Error: unexpected character ']', expected a value"},
        {"stray closing brace", "}", 0, "mismatched '}' outside any message at @, skipped: \"}\"\n"},
        {"text outside any message", "hello", 0, "text outside any message at @, skipped: \"hello\"\n"},
        {"syntax error between the Decodes", "{\"msg\":\"Decode\",\"params\":{\"x\":]}}", 7, "message 8 at @ refused"},
        {"a string cut by its line end", "{\"msg\":\"Decode\",\"params\":{\"x\":\"abc}}", 7,
         "message 8 at @ refused: a string in it is not closed before the line end"},
        // Its quote put back, the Note would carry a whole Decode; cut, the
        // Decode is no message of its own.
        {"a message carrying a Decode, a quote left out", "{\"msg\":\"Note\",\"text\":\"x,\"inner\":" + nested + "}",
         3, "message 4 at @ refused: a string in it is not closed before the line end"},
        {"a line cut short in a string, its braces left open", "{\"msg\":\"Decode\",\"params\":{\"x\":\"ab", 7,
         "message 8 at @ refused: a string in it is not closed before the line end"},
        // The last character of the cut string is its text, not where a
        // value of the refused message begins: the Decode on the next line
        // is a message.
        {"a string cut behind a ','", "{\"msg\":\"Note\",\"text\":\"abc,", 0,
         "message 1 at @ refused: a string in it is not closed before the line end"},
        {"a string cut behind a ':'", "{\"msg\":\"Note\",\"text\":\"abc:", 7,
         "message 8 at @ refused: a string in it is not closed before the line end"},
        {"a string cut behind a '['", "{\"msg\":\"Decode\",\"params\":{\"x\":\"[", 19,
         "message 20 at @ refused: a string in it is not closed before the line end"},
        // Ended by the brace of a string whose opening quote is missing:
        // what follows, the Decode among it, is its rest.
        {"a message ended early, carrying a Decode",
         "{\"msg\":\"Note\",\"text\":c } d\", \"inner\":" + nested + "}", 3, "message 4 at @ refused: JsParse error",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runEveryWay(
            [&](const std::string& request) {
                std::string input;
                for (int i = 0; i < kDecodes; i++) input += (i == c.before ? c.line + "\n" : "") + request;
                return input;
            },
            kDecodes,
            // The run answered all the Decodes and named the bad message
            // (alone) at its place in the input.
            [&](const ProgramRun& r, const std::string& request, const std::string& input) {
                std::string error = c.error;
                const u64 at = u64(c.before) * request.size();
                replaceAll(&error, "@", "byte offset " + std::to_string(at) + " of " + input);
                EXPECT_NE(r.output.find("error: JSONMessageHandler: " + error), std::string::npos) << error << "\n"
                                                                                                  << r.output;
                EXPECT_EQ(countOf(r.output, "error: ") - countOf(r.output, "JsParse error: "), c.errors)
                    << "the only errors\n"
                    << r.output;
            });
    }
}

// A pretty-printed message that a line end cuts is refused, and nothing of
// it is acted on: the Decode it carries, indented or at column 0, is skipped
// with the rest of it, and every Decode behind it is answered. So is the
// input that ends in such a message.
TEST(HostileInputsProgram, NothingOfAMessageThatALineEndCutsIsActedOn) {
    constexpr int kDecodes = 5;
    // The request written as a program would write it, indented by 2.
    auto pretty = [](const std::string& request) {
        UTString error;
        JsValue* v = JsParse(request.c_str(), &error);
        EXPECT_NE(v, nullptr) << request;
        UTStrBuf text;
        JsValue_WritePretty(&text, v, 2, 0, false);
        JsValue_Free(v);
        return std::string(text.c_str()) + "\n";
    };
    // Where the request goes in the Note: indented; at column 0; at column 0
    // behind a member whose brace the cut string hid.
    enum Layout { kIndented, kColumn0, kBehindAHiddenBrace };
    // A Note whose "text" lost its closing quote, carrying the request (for
    // the session's segment: decoded and answered, should it be handled).
    auto note = [&](const std::string& request, Layout layout) {
        std::string inner = pretty(request);
        inner.pop_back();
        if (layout == kColumn0) return "{\n  \"msg\": \"Note\",\n  \"text\": \"x,\n  \"inner\":\n" + inner + "\n}\n";
        if (layout == kBehindAHiddenBrace)
            return "{\n  \"msg\": \"Note\",\n  \"text\": \"x, \"more\": {\"a\": 1,\n  \"b\": 2\n  }, \"inner\":\n" + inner +
                   "\n}\n";
        replaceAll(&inner, "\n", "\n  ");
        return "{\n  \"msg\": \"Note\",\n  \"text\": \"x,\n  \"inner\": " + inner + "\n}\n";
    };
    struct Case {
        const char* name;
        Layout layout;
        bool at_the_end;  // after the Decodes, without its closing brace
    };
    for (const Case& c : {Case{"nested Decode indented", kIndented, false},
                          Case{"nested Decode at column 0", kColumn0, false},
                          Case{"nested Decode at column 0 behind a hidden brace", kBehindAHiddenBrace, false},
                          Case{"at the end, never closed", kIndented, true}}) {
        SCOPED_TRACE(c.name);
        runEveryWay(
            [&](const std::string& request) {
                std::string decodes;
                for (int i = 0; i < kDecodes; i++) decodes += pretty(request);
                if (!c.at_the_end) return note(request, c.layout) + decodes;
                std::string bad = note(request, c.layout);
                return decodes + bad.substr(0, bad.size() - 2);
            },
            kDecodes,
            [&](const ProgramRun& r, const std::string& request, const std::string& input) {
                const u64 at = c.at_the_end ? kDecodes * pretty(request).size() : 0;
                const std::string message = "message " + std::to_string(c.at_the_end ? kDecodes + 1 : 1) +
                                            " at byte offset " + std::to_string(at) + " of " + input;
                EXPECT_NE(r.output.find("error: JSONMessageHandler: " + message + " refused: a string in it is not "
                                        "closed before the line end"),
                          std::string::npos)
                    << r.output;
                EXPECT_NE(r.output.find("error: JSONMessageHandler: the rest of " +
                                        message.substr(0, message.find(" at ")) + " (refused above) at byte offset"),
                          std::string::npos)
                    << r.output;
                EXPECT_EQ(countOf(r.output, "error: "), 2u) << r.output;
            });
    }
}

// A trace server sends a Decode and waits for its answer before it sends
// the next. Behind a one-line message that a line end cuts in a string,
// whatever the string's last character, each Decode is answered before the
// next is sent.
TEST(HostileInputsProgram, EachDecodeBehindACutLineIsAnsweredBeforeTheNextIsSent) {
    const std::string raw = demoRaw();
    for (const char* ending : {",", ":", "[", "{", "c"}) {
        SCOPED_TRACE(ending);
        Session s;
        const std::string request = decodeRequests(s.segment(raw, u32(raw.size())), u32(raw.size()), 1);
        const std::string cut = std::string("{\"msg\":\"Note\",\"text\":\"ab") + ending + "\n";
        const ProgramRun r =
            runProgram(s, TWK_PLUGIN_PROGRAM, standalone(s), "", [&](int in, pid_t, const Session& session) {
                for (size_t n = 1; n <= 2; n++) {
                    const std::string sent = (n == 1 ? cut : "") + request;
                    ASSERT_EQ(write(in, sent.data(), sent.size()), ssize_t(sent.size()));
                    ASSERT_TRUE(waitForAnswers(session, n))
                        << "Decode " << n << " is not answered\n" << readFile(session.path("program.out"));
                }
            });
        ASSERT_FALSE(r.timed_out) << "the program hung";
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << "the cut message is refused\n" << r.output;
        EXPECT_EQ(countOf(r.output, "\"stop_reason\" : 1"), 2u) << r.output;
        EXPECT_EQ(countOf(r.output, "error: "), 1u) << r.output;
        expectNothingLeft(r, s);
    }
}

// Standard input that cannot be read ends the run with an error that names
// it, and what came before is answered: a socket whose peer went with bytes
// it had not read ("Connection reset by peer") after a Decode; a standard
// input that the program was started without (which no file it opens may
// become).
TEST(HostileInputsProgram, StandardInputThatCannotBeReadFailsTheRun) {
    struct Case {
        const char* name;
        bool closed;       // else a socket, reset after a Decode
        const char* why;   // the system's reason
    };
    for (const Case& c : {Case{"socket reset", false, "Connection reset by peer"},
                          Case{"closed", true, "Bad file descriptor"}}) {
        SCOPED_TRACE(c.name);
        Session s;
        const std::string request = decodeRequests(s.segment(demoRaw(), 30000), 30000, 1);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The program's end, pair[0], is inherited by the shell that makes
        // it the program's standard input.
        ASSERT_EQ(write(pair[0], "x", 1), 1);
        ASSERT_EQ(write(pair[1], request.data(), request.size()), ssize_t(request.size()));
        close(pair[1]);
        const std::string command =
            "exec \"$0\" -init_file \"$1\" " + (c.closed ? std::string("<&-") : "<&" + std::to_string(pair[0]));
        const ProgramRun r =
            runProgram(s, "/bin/sh", {"-c", command, TWK_PLUGIN_PROGRAM, s.path("init.json")}, "/dev/null");
        close(pair[0]);
        ASSERT_FALSE(r.timed_out) << "the program hung";
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
        const size_t read = c.closed ? 0 : request.size();
        EXPECT_EQ(countOf(r.output, "\"stop_reason\" : 1"), read ? 1u : 0u) << r.output;
        EXPECT_NE(r.output.find("error: Cannot read standard input after its first " + std::to_string(read) +
                                " bytes: " + c.why),
                  std::string::npos)
            << r.output;
        expectNothingLeft(r, s);
    }
}

// The initialisation file is bounded as a message on standard input is: a
// larger one is refused by name before it is read, however large it claims
// to be (a sparse file included); one of exactly the bound is taken.
TEST(HostileInputsProgram, InitialisationFileIsBoundedAsAMessageIs) {
    const u64 bound = JSONMessageHandler::kMaxMessageBytes;
    struct Case {
        u64 size;
        bool sparse;  // else padded with spaces behind the JSON text
        int exit_code;
    };
    for (const Case& c : {Case{bound, false, 0}, Case{bound + 1, false, 1}, Case{3ull << 30, true, 1}}) {
        SCOPED_TRACE(c.size);
        Session s;
        if (c.sparse) {
            ASSERT_EQ(truncate(s.path("init.json").c_str(), off_t(c.size)), 0);
        } else {
            std::string text = readFile(s.path("init.json"));
            text.append(c.size - text.size(), ' ');
            writeFile(s.path("init.json"), text);
        }
        const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, standalone(s), "/dev/null");
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), c.exit_code) << r.output;
        if (c.exit_code != 0) {
            EXPECT_EQ(r.output, "Failed to initialize from " + s.path("init.json") + ": is " + std::to_string(c.size) +
                                    " bytes long, more than the 67108864 bytes an initialisation file may hold\n");
            EXPECT_LT(r.usage.ru_maxrss, 256L * 1024) << "KiB at the peak: nothing of the file was read";
        }
        expectNothingLeft(r, s);
    }
}

// A task trace configuration file of nested macros, each ten times the one
// before, whose 800 lines each stay below the bound of one line but would
// make 800 MB together. With WDTaskTrace on, the program refuses the file,
// naming it and the bound, and the run ends with exit code 1; the fuzz
// replay of the configuration reader refuses it likewise. Both run under a
// memory limit (not under the address sanitizer, which reserves more address
// space than that) and a CPU-time limit.
TEST(HostileInputsProgram, ConfigurationMacrosPastTheBoundAreRefused) {
#if GEN_ADDRESS_SANITIZER
    const std::vector<std::string> limits = {"--cpu=60"};
#else
    const std::vector<std::string> limits = {"--cpu=60", "--as=" + std::to_string(512u << 20)};
#endif
    std::string text = "%define M0 " + std::string(100, 'x') + "\n";
    for (int i = 1; i <= 4; ++i) {
        text += "%define M" + std::to_string(i);
        for (int k = 0; k < 10; ++k) text += " ${M" + std::to_string(i - 1) + "}";
        text += "\n";
    }
    for (int i = 0; i < 800; ++i) text += "k" + std::to_string(i) + " = \"${M4}\"\n";
    const std::string bound = "more than 16777216 bytes of text";
    auto limited = [&](const std::vector<std::string>& command) {
        std::vector<std::string> args = limits;
        args.push_back("--");
        args.insert(args.end(), command.begin(), command.end());
        return args;
    };
    for (const bool replayed : {true, false}) {
        SCOPED_TRACE(replayed ? "replay" : "stand-alone");
        Session s;
        s.edit("init.json", "\"cpu_type.cpuMinorType\" : 0", "\"cpu_type.cpuMinorType\" : 64");
        s.edit("init.json", "\"xswitch_names\" : [ \n\n  ]", "\"xswitch_names\" : [ \"WDTaskTrace\" ]");
        s.edit("init.json", "\"xswitch_values\" : [ \n\n  ]", "\"xswitch_values\" : [ true ]");
        const std::string config = s.path("demo.elf.task_trace_config");
        writeFile(config, text);
        writeFile(s.path("stdin.txt"), "");
        std::vector<std::string> command = {TWK_PLUGIN_PROGRAM};
        for (const std::string& a : replayed ? replay(s) : standalone(s)) command.push_back(a);
        const auto began = std::chrono::steady_clock::now();
        const ProgramRun r = runProgram(s, "/usr/bin/prlimit", limited(command), s.path("stdin.txt"));
        printf("%s: %.2f s\n", replayed ? "replay" : "stand-alone",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
        EXPECT_NE(r.output.find("error: \"" + config + "\" is refused: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(bound), std::string::npos) << r.output;
        expectNothingLeft(r, s);
    }
    Session s;
    mkdir(s.path("corpus").c_str(), 0700);
    writeFile(s.path("corpus/macros.cfg"), text);
    writeFile(s.path("stdin.txt"), "");
    const ProgramRun r =
        runProgram(s, "/usr/bin/prlimit", limited({TWK_REPLAY_CONFIG_PROGRAM, s.path("corpus")}), s.path("stdin.txt"));
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("replayed 1 inputs"), std::string::npos) << r.output;
}

// With WD task tracing on, a task trace file that is there but cannot be
// used (empty, comments only, a directory, a FIFO, /dev/zero through a link
// or through an include) counts as a missing one: the run ends in time with
// exit code 1 and an error that names the file and the reason, stand-alone
// and in a replay; and the warnings of the replay's decode describe the ELF
// they mean instead of printing an empty name.
TEST(HostileInputsProgram, UnusableTaskTraceConfigurationFailsTheRun) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> place;
        const char* reason;
    } cases[] = {
        {"missing", [](const std::string&) {}, nullptr},
        {"empty", [](const std::string& p) { writeFile(p, ""); }, "it holds no settings"},
        {"comments only", [](const std::string& p) { writeFile(p, "# none\n\n  # here\n"); }, "it holds no settings"},
        {"a directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, "is a directory, not a regular file"},
        {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "is a FIFO, not a regular file"},
        {"a link to /dev/zero", [](const std::string& p) { EXPECT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "is a character device, not a regular file"},
        {"an include of /dev/zero", [](const std::string& p) { writeFile(p, "%include \"/dev/zero\"\n"); },
         "it has errors (reported above)"},
    };
    for (const bool replayed : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(replayed ? "replay, " : "stand-alone, ") + c.what);
            Session s;
            s.edit("init.json", "\"cpu_type.cpuMinorType\" : 0", "\"cpu_type.cpuMinorType\" : 64");
            s.edit("init.json", "\"xswitch_names\" : [ \n\n  ]", "\"xswitch_names\" : [ \"WDTaskTrace\" ]");
            s.edit("init.json", "\"xswitch_values\" : [ \n\n  ]", "\"xswitch_values\" : [ true ]");
            const std::string config = s.path("demo.elf.task_trace_config");
            c.place(config);
            writeFile(s.path("stdin.txt"), "");
            const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, replayed ? replay(s) : standalone(s), s.path("stdin.txt"));
            ASSERT_FALSE(r.timed_out);
            ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.output;
            EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
            const std::string error =
                c.reason ? "error: Failed to read task trace configuration from \"" + config + "\": " + c.reason
                         : "error: At least one of the following config files must be available for WD trace "
                           "features to function:\n" + config + "\n";
            EXPECT_NE(r.output.find(error), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find(" in , but"), std::string::npos) << r.output;
            if (replayed) {  // the recorded decode runs the helper
                EXPECT_NE(r.output.find("Traced execution in the main firmware ELF (no \"Main firmware ELF\" is "
                                        "configured)"),
                          std::string::npos)
                    << r.output;
            }
            expectNothingLeft(r, s);
        }
    }
}

// The smallest address-space limit, in MiB, under which the program is
// loaded at all. It follows the sizes of the program and of the machine's
// shared libraries; below it the dynamic loader gives up (exit 127) before
// any of the program's code runs.
unsigned loadableAddressSpaceMib() {
    for (unsigned mib = 4; mib <= 256; mib++) {
        Session s;
        const ProgramRun r =
            runProgram(s, "/usr/bin/prlimit", {"--as=" + std::to_string(mib << 20), "--", TWK_PLUGIN_PROGRAM, "-h"},
                       "/dev/null");
        if (!r.timed_out && WIFEXITED(r.status) && WEXITSTATUS(r.status) != 127) return mib;
    }
    return 0;
}

// Under a tight address-space limit a thread the program needs (the readers
// and writers of the standard streams, the I/O service thread) cannot be
// made, and a block of memory may not be had either. Whatever runs out first,
// the program ends with a documented exit code and a message that names it,
// never by an uncaught exception (SIGABRT) or a pure virtual call; across the
// limits tried at least one run names a thread that could not be started.
// The limits start where the program can be loaded, which differs between
// machines. Not under the address sanitizer, which reserves more address
// space than any of these limits.
TEST(HostileInputsProgram, TightAddressSpaceEndsWithADocumentedExitCode) {
#if GEN_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs more address space";
#endif
    const unsigned floor_mib = loadableAddressSpaceMib();
    ASSERT_GT(floor_mib, 0u) << "the program is not loaded under 256 MiB of address space";
    int threads_named = 0;
    for (unsigned mib = floor_mib; mib <= floor_mib + 40; mib += 4) {
        SCOPED_TRACE(testing::Message() << "--as=" << mib << " MiB");
        Session s;
        std::vector<std::string> args = {"--as=" + std::to_string(mib << 20), "--", TWK_PLUGIN_PROGRAM};
        for (const std::string& a : replay(s)) args.push_back(a);
        const ProgramRun r = runProgram(s, "/usr/bin/prlimit", args, "/dev/null");
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.output;
        EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("pure virtual"), std::string::npos) << r.output;
        const int code = WEXITSTATUS(r.status);
        EXPECT_TRUE(code == 1 || code == 3 || code == 255) << code << "\n" << r.output;
        if (code == 3) {
            static const std::regex thread_line(
                "fatal: Cannot start the (I/O service thread|thread that (reads|writes) descriptor [0-2]): "
                "Resource temporarily unavailable\n");
            const bool thread = std::regex_search(r.output, thread_line);
            EXPECT_TRUE(thread || r.output.find("fatal: Out of memory") != std::string::npos) << r.output;
            if (thread) ++threads_named;
        }
        expectNothingLeft(r, s);
    }
    EXPECT_GT(threads_named, 0);
}

// Under a file-size limit (RLIMIT_FSIZE, set by prlimit before the program
// starts) a file that would pass it is a write error, never the end of the
// process by SIGXFSZ. With the event log in files, a log larger than the
// limit is kept in memory (said once) and the replay gives the output of a
// run without the limit; a limit below the size of the output buffer ends
// the replay with an error that gives the reason. No log file is left,
// empty or not; only the dump of the log at exit.
TEST(HostileInputsProgram, FileSizeLimitIsAWriteError) {
    struct Case {
        const char* what;
        const char* fsize;
        int exit_code;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"the event log (128 MiB) past the limit (64 MiB)", "67108864", 0,
         {"warning: The event log cannot be kept in a file in", "rne: File too large. It is kept in memory.",
          "DecodeResponse", "\"stop_reason\" : 1"}},
        {"the output buffer (64 MiB) past the limit (8 MiB)", "8388608", 1,
         {"It is kept in memory.", "fatal: Cannot create the output buffer in /dev/shm (67108864 bytes): File too large"}},
    };
    const std::string expected = demoReplayOutput();
    ASSERT_FALSE(expected.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.env = {"TWK_RNE_DUMP_PATH=" + s.path("rne"), "TWK_KITEL_LOG_SIZE=128M"};
        std::vector<std::string> args = {std::string("--fsize=") + c.fsize, "--", TWK_PLUGIN_PROGRAM};
        for (const std::string& a : replay(s)) args.push_back(a);
        const ProgramRun r = runProgram(s, "/usr/bin/prlimit", args, "/dev/null");
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), c.exit_code) << r.output;
        for (const std::string& w : c.words) EXPECT_NE(r.output.find(w), std::string::npos) << w << "\n" << r.output;
        EXPECT_EQ(countOf(r.output, "The event log cannot be kept"), 1u) << r.output;
        if (c.exit_code == 0) {
            EXPECT_EQ(readFile(s.path("replay_output.bin")), expected);
        }
        const std::vector<std::string> logs = host_test::dirEntries(s.path("rne"));
        EXPECT_EQ(logs, std::vector<std::string>{std::to_string(r.pid) + "_" + std::to_string(r.pid) + ".rne"});
        expectNothingLeft(r, s);
    }
}

// A stand-alone run ended by SIGTERM, SIGINT or SIGHUP after it made its
// output segments removes them.
TEST(HostileInputsProgram, TerminationSignalsLeaveNoSegments) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        Session s;
        const ProgramRun r = signalledAfterTheAnswer(s, signo);
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == signo) << r.status << "\n" << r.output;
        expectNothingLeft(r, s);
    }
}

// The demo session's decode n times over: a replay that lasts (10,000
// decodes take about a second and write 110 MB).
void repeatDecodes(const Session& s, int n) {
    const std::string request = readFile(s.path("messages.json")), record = readFile(s.path("data.bin"));
    std::string requests, records;
    for (int i = 0; i < n; i++) {
        requests += request;
        records += record;
    }
    writeFile(s.path("messages.json"), requests);
    writeFile(s.path("data.bin"), records);
}

// The hidden names in dir (a file under its temporary name).
std::vector<std::string> hiddenIn(const std::string& dir) {
    std::vector<std::string> hidden;
    for (const std::string& name : host_test::dirEntries(dir))
        if (name[0] == '.') hidden.push_back(name);
    return hidden;
}

// A replay ended by SIGTERM, SIGINT or SIGHUP while it writes its output
// leaves no file under a temporary name, and the replay output of the run
// before stays as it was.
// Runs program with args (a replay of the session) and sends it signo once
// the output's temporary file is there and has output in it.
ProgramRun signalledDuringTheOutput(const Session& s, int signo, const std::string& program,
                                    const std::vector<std::string>& args) {
    size_t cut_short = 0;
    return runProgram(s, program, args, "", [&](int, pid_t pid, const Session&) {
        for (int i = 0; i < 3000 && cut_short == 0; i++) {
            for (const std::string& name : hiddenIn(s.dir)) {
                struct stat st;
                if (stat(s.path(name.c_str()).c_str(), &st) == 0) cut_short = size_t(st.st_size);
            }
            if (cut_short == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(cut_short, 0u) << "no temporary output file came";
        kill(pid, signo);
    });
}

TEST(HostileInputsProgram, TerminationSignalsDuringAReplayLeaveNoTemporaryFile) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        Session s;
        repeatDecodes(s, 10000);
        writeFile(s.path("replay_output.bin"), "the output of the run before");
        const ProgramRun r = signalledDuringTheOutput(s, signo, TWK_PLUGIN_PROGRAM, replay(s));
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == signo) << r.status << "\n" << r.output;
        EXPECT_EQ(hiddenIn(s.dir), std::vector<std::string>{});
        EXPECT_EQ(readFile(s.path("replay_output.bin")), "the output of the run before");
        expectNothingLeft(r, s);
    }
}

// A crash of a stand-alone run or a replay (a fault signal, here sent from
// outside; outside router mode no crash report is armed) removes the output
// segments and the output's temporary file, as a termination signal does,
// and still ends the process by the signal, as without the clean-up. The
// program runs without core dumps, so that it leaves none behind.
TEST(HostileInputsProgram, CrashesLeaveNoSegmentsOrTemporaryFile) {
    auto withoutCore = [](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--core=0", "--", TWK_PLUGIN_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    // By the signal; in a sanitizer build the sanitizer's handler, which had
    // the signal before, may take it after the clean-up and exit with 1.
    auto endedBy = [](const ProgramRun& r, int signo) {
        return (WIFSIGNALED(r.status) && WTERMSIG(r.status) == signo) ||
               (GEN_ADDRESS_SANITIZER && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1);
    };
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        SCOPED_TRACE(strsignal(signo));
        {
            SCOPED_TRACE("stand-alone, after its output segments were made");
            Session s;
            const ProgramRun r = signalledAfterTheAnswer(s, signo, "/usr/bin/prlimit", withoutCore(standalone(s)));
            EXPECT_TRUE(endedBy(r, signo)) << r.status << "\n" << r.output;
            expectNothingLeft(r, s);
        }
        SCOPED_TRACE("replay, while it writes its output");
        Session s;
        repeatDecodes(s, 10000);
        writeFile(s.path("replay_output.bin"), "the output of the run before");
        const ProgramRun r = signalledDuringTheOutput(s, signo, "/usr/bin/prlimit", withoutCore(replay(s)));
        EXPECT_TRUE(endedBy(r, signo)) << r.status << "\n" << r.output;
        EXPECT_EQ(hiddenIn(s.dir), std::vector<std::string>{});
        EXPECT_EQ(readFile(s.path("replay_output.bin")), "the output of the run before");
        expectNothingLeft(r, s);
    }
}

// A replay output that the user made private (or gave any other mode)
// keeps its permission bits when the next replay writes it anew.
TEST(HostileInputsProgram, AReplayOutputKeepsItsPermissionBits) {
    for (mode_t mode : {0600, 0640, 0644, 0400}) {
        SCOPED_TRACE(std::to_string(mode));
        Session s;
        writeFile(s.path("replay_output.bin"), "the output of the run before");
        ASSERT_EQ(chmod(s.path("replay_output.bin").c_str(), mode), 0);
        const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, replay(s), "/dev/null");
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.output;
        struct stat st;
        ASSERT_EQ(stat(s.path("replay_output.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_GT(st.st_size, 100) << "the new output";
    }
}

// Other users: tests that plant as uid 65534 or run the program as another
// user need root and setpriv.
bool canChangeUsers() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

// The program run as uid with the arguments.
std::vector<std::string> asUser(uid_t uid, std::vector<std::string> args) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups", TWK_PLUGIN_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Runs the shell command as uid 65534 (nobody), the arguments as $1, $2, ...;
// whether it succeeded.
bool asNobody(const std::string& command, const std::vector<std::string>& args) {
    std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "' sh";
    for (const std::string& a : args) line += " '" + a + "'";
    return std::system(line.c_str()) == 0;
}

// A replay output that another user planted under its name first (the
// session in a shared directory, as /tmp is one) is replaced by a file of
// the user who replays, with the mode of a new file: the planter can
// neither rewrite the output nor read more of it than of any new file.
TEST(HostileInputsProgram, APlantedReplayOutputBecomesTheReplayersOwn) {
    if (!canChangeUsers()) GTEST_SKIP() << "needs root and setpriv";
    Session s;
    ASSERT_EQ(chmod(s.dir.c_str(), 01777), 0);
    const std::string out = s.path("replay_output.bin");
    ASSERT_TRUE(asNobody("echo planted > \"$1\" && chmod 666 \"$1\"", {out}));
    const mode_t mask = umask(022);  // the program's, inherited
    umask(mask);
    const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, replay(s), "/dev/null");
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.output;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(readFile(out), demoReplayOutput());
}

// A directory that another user may write, as the session's: sticky (as
// /tmp), or a project directory its group may write, setgid, of nobody's
// group (not sticky: its sharers may also rename and remove).
struct SharedDir {
    const char* what;
    mode_t mode;
    gid_t group;
};
const SharedDir kSharedDirs[] = {{"sticky, open to all", 01777, 0},
                                 {"its group may write, not sticky", 02775, 65534}};

void shareDir(const std::string& dir, const SharedDir& d) {
    ASSERT_EQ(chown(dir.c_str(), uid_t(-1), d.group), 0);
    ASSERT_EQ(chmod(dir.c_str(), d.mode), 0);
}

// Where another user took the replay output's name in a shared directory
// with a FIFO that they read, nothing is written into it, sticky or not:
// the replay says why and ends with exit code 1, and the reader gets
// nothing. Where they made it a hard link to a file of the replayer's that
// is open to all, the new output has no more than a new file's mode, and
// that file is left as it was. With nothing planted the replay writes its
// output there.
TEST(HostileInputsProgram, AReplayOutputNameAnotherUserTookGivesThemNothing) {
    if (!canChangeUsers()) GTEST_SKIP() << "needs root and setpriv";
    const mode_t mask = umask(022);  // the program's, inherited
    umask(mask);
    enum Plant { kFifo, kHardLink, kNothing };
    for (const SharedDir& d : kSharedDirs)
        for (Plant plant : {kFifo, kHardLink, kNothing}) {
            SCOPED_TRACE(std::string(d.what) + (plant == kFifo ? ": a FIFO" : plant == kHardLink ? ": a hard link" : ": nothing"));
            Session s;
            shareDir(s.dir, d);
            const std::string out = s.path("replay_output.bin"), wide = s.path("wide.bin");
            int reader = -1;
            if (plant == kFifo) {
                ASSERT_TRUE(asNobody("mkfifo -m 666 \"$1\"", {out}));
                reader = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // as the planter would
                ASSERT_GE(reader, 0);
            } else if (plant == kHardLink) {
                writeFile(wide, "open to all");
                ASSERT_EQ(chmod(wide.c_str(), 0666), 0);
                ASSERT_TRUE(asNobody("ln \"$1\" \"$2\"", {wide, out}));
            }
            const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, replay(s), "/dev/null");
            ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
            struct stat st;
            ASSERT_EQ(lstat(out.c_str(), &st), 0);
            if (plant == kFifo) {
                EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
                EXPECT_EQ(countOf(r.output, "error: Cannot create the replay output file " + out +
                                                ": the name is taken by a link or a file not of this user's, which is "
                                                "left alone"),
                          1u)
                    << r.output;
                char buf[64];
                EXPECT_EQ(read(reader, buf, sizeof buf), 0) << "the planter read the output";
                close(reader);
                EXPECT_TRUE(S_ISFIFO(st.st_mode));
            } else {
                EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
                EXPECT_EQ(st.st_uid, geteuid());
                EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
                EXPECT_EQ(readFile(out), demoReplayOutput());
                if (plant == kHardLink) {
                    EXPECT_EQ(readFile(wide), "open to all");
                }
            }
            expectNothingLeft(r, s);
        }
}

// A transcript directory that others may write (sticky or not) where
// another user put a FIFO of theirs, which they read, under the name of a
// file of the transcript: nothing of the session is written into it. The
// recording names the file, keeps the "incomplete" mark and ends with exit
// code 1; the transcript's other files are written, and its replay says
// that it is incomplete. A FIFO in place of the mark itself stops the
// recording before it begins. With nothing planted the transcript is whole
// and replays.
TEST(HostileInputsProgram, ATranscriptFileNameAnotherUserTookGivesThemNothing) {
    if (!canChangeUsers()) GTEST_SKIP() << "needs root and setpriv";
    const char* const names[] = {"data.bin", "messages.json", "init.json", "output_keys.txt", "incomplete", nullptr};
    const std::string raw = demoRaw();
    for (const SharedDir& d : kSharedDirs)
        for (const char* name : names) {
            SCOPED_TRACE(std::string(d.what) + ": " + (name ? name : "nothing planted"));
            Session s;
            ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
            const std::string xs = s.path("xs");
            ASSERT_EQ(mkdir(xs.c_str(), 0755), 0);
            shareDir(xs, d);
            const std::string fifo = name ? xs + "/" + name : "";
            int reader = -1;
            if (name) {
                ASSERT_TRUE(asNobody("mkfifo -m 666 \"$1\"", {fifo}));
                reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // as the planter would
                ASSERT_GE(reader, 0);
            }
            writeFile(s.path("stdin.txt"), decodeRequests(s.segment(raw, u32(raw.size())), u32(raw.size()), 1));
            std::vector<std::string> args = standalone(s);
            args.insert(args.end(), {"-transcript_dir", xs});
            const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, args, s.path("stdin.txt"));
            ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
            const ProgramRun replayed = runProgram(s, TWK_PLUGIN_PROGRAM, {"-replay", xs}, "/dev/null");
            if (!name) {
                EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
                EXPECT_EQ(host_test::dirEntries(xs), (std::vector<std::string>{"data.bin", "init.json", "messages.json",
                                                                              "output_keys.txt", "replay_output.bin"}));
                EXPECT_EQ(WEXITSTATUS(replayed.status), 0) << replayed.output;
                EXPECT_EQ(readFile(xs + "/replay_output.bin"), demoReplayOutput());
                continue;
            }
            EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
            const std::string taken = "the name is taken by a link or a file not of this user's, which is left alone";
            const std::string said = std::string(name) == "incomplete"
                                         ? "Cannot record the transcript in " + xs + ": its mark " + fifo +
                                               " cannot be made: " + taken
                                         : "Cannot create the transcript file " + fifo + ": " + taken;
            EXPECT_EQ(countOf(r.output, said), 1u) << r.output;
            char buf[64];
            EXPECT_EQ(read(reader, buf, sizeof buf), 0) << "the planter read the session";
            close(reader);
            struct stat st;
            ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(st.st_uid, 65534u);
            if (std::string(name) == "incomplete") continue;
            EXPECT_EQ(lstat((xs + "/incomplete").c_str(), &st), 0) << "the transcript stays marked incomplete";
            EXPECT_NE(WEXITSTATUS(replayed.status), 0) << replayed.output;
            EXPECT_NE(replayed.output.find("incomplete"), std::string::npos) << replayed.output;
        }
}

// A replay's output is no more readable than the raw trace it is decoded
// from, whatever the umask and whatever an older output allowed: a
// transcript recorded under umask 077 (data.bin 0600) whose directory was
// opened later, replayed under umask 022, gives a private output, as does
// a session whose data.bin was made private after an output open to all.
// The group reads it only where it may read the trace; others likewise.
// Nor is it more readable than the program file whose code its Inst
// packets copy, which the replay reads only as it decodes.
TEST(HostileInputsProgram, AReplayOutputIsNoMoreReadableThanTheRawTrace) {
    struct Case {
        const char* what;
        mode_t data, older, out;  // data.bin's mode, an older output's (0: none), the output's
        mode_t record_mask = 0;   // else the session is recorded under this umask first
        mode_t program = 0644;    // the program file's mode
    } cases[] = {
        {"the program file private, data.bin open to all", 0644, 0, 0600, 0, 0600},
        {"the program file for its group, data.bin open to all", 0644, 0, 0640, 0, 0640},
        {"data.bin open to all (the control)", 0644, 0, 0644},
        {"data.bin private", 0600, 0, 0600},
        {"data.bin for its group", 0640, 0, 0640},
        {"data.bin private, an older output open to all", 0600, 0644, 0600},
        {"data.bin open to all, an older output private", 0644, 0600, 0600},
        {"a transcript recorded under umask 077", 0, 0, 0600, 077},
        {"a transcript recorded under umask 022 (the control)", 0, 0, 0644, 022},
    };
    const std::string raw = demoRaw();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        std::string dir = s.dir;
        if (c.record_mask != 0) {
            // A segment open to all, so that the umask alone decides what
            // the recording's data.bin allows.
            const u32 key = s.segment(raw, u32(raw.size()));
            char segment[64];
            twk_shmseg_path(key, segment, sizeof segment);
            ASSERT_EQ(chmod(segment, 0644), 0) << segment;
            writeFile(s.path("stdin.txt"), decodeRequests(key, u32(raw.size()), 1));
            std::vector<std::string> args = standalone(s);
            dir = s.path("xs");
            args.insert(args.end(), {"-transcript_dir", dir});
            const mode_t mask = umask(c.record_mask);
            const ProgramRun recorded = runProgram(s, TWK_PLUGIN_PROGRAM, args, s.path("stdin.txt"));
            umask(mask);
            ASSERT_TRUE(WIFEXITED(recorded.status) && WEXITSTATUS(recorded.status) == 0) << recorded.output;
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // opened later
        } else {
            ASSERT_EQ(chmod(s.path("data.bin").c_str(), c.data), 0);
        }
        ASSERT_EQ(chmod(s.path("demo.elf").c_str(), c.program), 0);
        if (c.older != 0) {
            writeFile(dir + "/replay_output.bin", "older");
            ASSERT_EQ(chmod((dir + "/replay_output.bin").c_str(), c.older), 0);
        }
        const mode_t mask = umask(022);
        const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, {"-replay", dir}, "/dev/null");
        umask(mask);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
        struct stat st;
        ASSERT_EQ(stat((dir + "/replay_output.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.out);
        EXPECT_EQ(readFile(dir + "/replay_output.bin"), demoReplayOutput());
    }
}

// The raw-packets text file of a decode carries its raw trace and the code
// of the program files read, as the output does: it is no more readable
// than "data.bin" and the program file (it once ended 0644 whatever they
// allowed).
TEST(HostileInputsProgram, TheRawPacketsTextFileIsNoMoreReadableThanTheTraceAndCode) {
    struct Case {
        const char* what;
        mode_t data, program, text;
    } cases[] = {
        {"data.bin and the program file open to all (the control)", 0644, 0644, 0644},
        {"data.bin private", 0600, 0644, 0600},
        {"data.bin for its group", 0640, 0644, 0640},
        {"the program file private", 0644, 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        const std::string text_dir = s.path("text");
        ASSERT_EQ(mkdir(text_dir.c_str(), 0755), 0);
        std::string init = readFile(s.path("init.json"));
        replaceAll(&init, "\"display_raw_packets\" : false", "\"display_raw_packets\" : true");
        replaceAll(&init, "\"raw_packets_text_dir\" : null", "\"raw_packets_text_dir\" : \"" + text_dir + "\"");
        writeFile(s.path("init.json"), init);
        // The text file is written for a decode that may overlap the one
        // before ("shingle").
        std::string messages = readFile(s.path("messages.json"));
        replaceAll(&messages, "\"shingle\" : false", "\"shingle\" : true");
        writeFile(s.path("messages.json"), messages);
        ASSERT_EQ(chmod(s.path("data.bin").c_str(), c.data), 0);
        ASSERT_EQ(chmod(s.path("demo.elf").c_str(), c.program), 0);
        const mode_t mask = umask(022);
        const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, {"-replay", s.dir}, "/dev/null");
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(text_dir)) names.push_back(e.path().string());
        umask(mask);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
        ASSERT_EQ(names.size(), 1u);
        struct stat st;
        ASSERT_EQ(stat(names[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.text) << names[0];
        EXPECT_NE(readFile(names[0]).find("Info, [Inst: A-sync]"), std::string::npos);
    }
}

// A transcript directory that another user put in a shared directory, or
// a link of theirs there, is not recorded into: the transcript would be
// theirs to change before it is replayed, or go where they chose (a link
// to a directory of the recorder's would have its files replaced). The
// run says why and ends with exit code 1, and nothing is written there. Nor
// is a transcript directory made below another user's directory there (they
// could swap it for a link at any time), nor where a link of the recorder's
// own leads into a directory of theirs or through a link of theirs, whether
// the transcript directory is there or still to be made. A link of the
// recorder's own to its own directory is followed as before.
TEST(HostileInputsProgram, ATranscriptDirectoryAnotherUserPutThereIsNotUsed) {
    if (!canChangeUsers()) GTEST_SKIP() << "needs root and setpriv";
    struct Case {
        const char* what;
        const char* plant;  // as nobody; $1 the transcript directory, $2 the recorder's own directory
        bool recorded;
        const char* below = "";  // the transcript directory below $1
        bool own_link = false;   // the transcript directory is the recorder's link to $1
    } cases[] = {
        {"another user's link to the recorder's directory", "ln -s \"$2\" \"$1\"", false},
        {"another user's directory, open to all", "mkdir -m 777 \"$1\"", false},
        {"below another user's directory", "mkdir -m 755 \"$1\"", false, "/sub"},
        {"the recorder's own link", "", true},
        {"the recorder's own link to another user's directory", "mkdir -m 777 \"$1\"", false, "", true},
        {"a directory to make below the recorder's own link to another user's directory", "mkdir -m 777 \"$1\"",
         false, "/new", true},
        {"the recorder's own link to another user's link to the recorder's directory", "ln -s \"$2\" \"$1\"", false,
         "", true},
        {"a directory to make there", "ln -s \"$2\" \"$1\"", false, "/new", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        ASSERT_EQ(chmod(s.dir.c_str(), 01777), 0);
        const std::string theirs = s.path("xs"), xs = (c.own_link ? s.path("link") : theirs) + c.below,
                          mine = s.path("mine");
        ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
        writeFile(mine + "/init.json", "the recorder's own");
        if (*c.plant) {
            ASSERT_TRUE(asNobody(c.plant, {theirs, mine}));
            if (c.own_link) {
                ASSERT_EQ(symlink(theirs.c_str(), s.path("link").c_str()), 0);
            }
        } else {
            ASSERT_EQ(symlink(mine.c_str(), xs.c_str()), 0);
        }
        const ProgramRun r = runProgram(s, TWK_PLUGIN_PROGRAM, {"-init_file", s.path("init.json"), "-transcript_dir", xs},
                                        "/dev/null");
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        if (c.recorded) {
            EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
            EXPECT_NE(readFile(mine + "/init.json"), "the recorder's own") << "recorded there";
            EXPECT_EQ(host_test::dirEntries(mine),
                      (std::vector<std::string>{"data.bin", "init.json", "messages.json", "output_keys.txt"}));
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
        const std::string why = *c.below || c.own_link ? theirs + " on its way is another user's in a shared directory, who can "
                                                     "swap what lies below it"
                                         : "the name is taken by a link or a file not of this user's, which is left "
                                           "alone";
        EXPECT_EQ(countOf(r.output, "error: Cannot record the transcript in " + xs + ": " + why), 1u) << r.output;
        EXPECT_EQ(readFile(mine + "/init.json"), "the recorder's own");
        EXPECT_EQ(host_test::dirEntries(mine), std::vector<std::string>{"init.json"});
        struct stat st;
        ASSERT_EQ(lstat(theirs.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(host_test::dirEntries(theirs), std::vector<std::string>{});
        }
    }
}

// A Decode whose raw-data segment name another user has taken first in
// /dev/shm is refused at once (stop reason 3), naming what is there: a FIFO
// that the program may only read (it never waits there for a writer), or a
// segment of theirs holding a whole trace, which would otherwise be decoded
// as the trace server's; root's own segment is read by every user.
TEST(HostileInputsProgram, WhatAnotherUserPutUnderASegmentsNameIsRefusedAtOnce) {
    if (!canChangeUsers()) GTEST_SKIP() << "needs root and setpriv";
    const passwd* nobody = getpwuid(65534);
    const std::string owner = "is owned by user " + std::string(nobody ? nobody->pw_name + std::string(" ") : "") +
                              "(uid 65534), not by this program's user or root";
    struct Case {
        const char* name;
        bool fifo;
        uid_t maker;   // who owns what has the name
        uid_t runner;  // who runs the program (0: root itself)
        const char* refusal;  // null: the segment is decoded
    } cases[] = {
        {"a FIFO that the program may only read", true, 65534, 65533, "is a FIFO, not a regular file"},
        {"another user's segment, read by root", false, 65534, 0, owner.c_str()},
        {"another user's segment, read by a third user", false, 65534, 65533, owner.c_str()},
        {"root's segment, read by another user", false, 0, 65533, nullptr},
    };
    u32 index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(s.tmp.c_str(), 01777), 0);
        s.env.push_back("HOME=" + s.dir);  // a home every user may search
        const std::string raw = demoRaw();
        const u32 key = 0xC0000000u | (index++ << 24) | (u32(getpid()) & 0xFFFFFF);
        const std::string name = "/dev/shm/TWK_" + std::to_string(key);
        if (c.fifo) {
            ASSERT_EQ(mkfifo(name.c_str(), 0444), 0) << name;
        } else {
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
            ASSERT_GE(fd, 0) << name;
            EXPECT_EQ(write(fd, raw.data(), raw.size()), ssize_t(raw.size()));
            close(fd);
        }
        s.shm_names.push_back(name.substr(std::strlen("/dev/shm")));
        ASSERT_EQ(chmod(name.c_str(), 0444) | chown(name.c_str(), c.maker, c.maker), 0);
        std::string request = readFile(kFixture + "/messages.json");
        replaceAll(&request, "\"shm_key\" : 1,", "\"shm_key\" : " + std::to_string(key) + ",");
        writeFile(s.path("stdin.txt"), request);
        const ProgramRun r = c.runner == 0 ? runProgram(s, TWK_PLUGIN_PROGRAM, standalone(s), s.path("stdin.txt"))
                                           : runProgram(s, "/usr/bin/setpriv", asUser(c.runner, standalone(s)),
                                                        s.path("stdin.txt"));
        ASSERT_FALSE(r.timed_out) << "the program waits on the FIFO\n" << r.output;
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        if (c.refusal) {
            EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
            EXPECT_EQ(countOf(r.output, "\"shm_key\" " + std::to_string(key) +
                                            " names no shared-memory segment that can be read: " + name + " " +
                                            c.refusal),
                      1u)
                << r.output;
            EXPECT_NE(r.output.find("\"stop_reason\" : 3"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("\"num_packets\" : 345"), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
            EXPECT_NE(r.output.find("\"num_packets\" : 345"), std::string::npos) << r.output;
        }
        expectNothingLeft(r, s);
    }
}

// Run by another user with a HOME that this user cannot search (as after a
// sudo that keeps HOME), the numbered-switch files there cannot be looked
// for: each is named in a warning, and the run is whole and succeeds.
TEST(HostileInputsProgram, AHomeThatCannotBeSearchedIsOnlyWarnedAbout) {
    if (!canChangeUsers()) GTEST_SKIP() << "needs root and setpriv";
    Session s;
    // The session the replaying user's to write in (a replay reads from a
    // directory that others can write only files of its user's own).
    ASSERT_EQ(chown(s.dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(s.tmp.c_str(), 01777), 0);
    const std::string home = s.path("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    s.env.push_back("HOME=" + home);
    const ProgramRun r = runProgram(s, "/usr/bin/setpriv", asUser(65534, replay(s)), "/dev/null");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_EQ(countOf(r.output, "warning: The switch group file " + home +
                                    "/TWK/xswitch_groups.udb cannot be reached: Permission denied; it is passed over"),
              1u)
        << r.output;
    EXPECT_EQ(countOf(r.output, "warning: The switch override file " + home +
                                    "/TWK/etm4_trace_plugin.xsw cannot be reached: Permission denied; it is passed over"),
              1u)
        << r.output;
    EXPECT_EQ(countOf(r.output, ": error:"), 0u) << r.output;
    EXPECT_EQ(readFile(s.path("replay_output.bin")), demoReplayOutput());
    expectNothingLeft(r, s);
}

// Started with SIGHUP ignored (as nohup starts it), the program keeps
// ignoring it: a SIGHUP after its output segments were made leaves them and
// their marks in place, and the program goes on serving (the next Decode is
// answered) and ends as usual, removing them then.
TEST(HostileInputsProgram, IgnoredHangUpLeavesTheSegmentsInPlace) {
    Session s;
    const std::string raw = demoRaw();
    const u32 key = s.segment(raw, u32(raw.size()));
    std::string request = readFile(kFixture + "/messages.json");
    replaceAll(&request, "\"shm_key\" : 1,", "\"shm_key\" : " + std::to_string(key) + ",");
    std::vector<std::string> args = {TWK_PLUGIN_PROGRAM};
    for (const std::string& a : standalone(s)) args.push_back(a);
    std::vector<std::string> during;
    const ProgramRun r = runProgram(s, "/usr/bin/nohup", args, "", [&](int in, pid_t pid, const Session& session) {
        auto answered = [&](size_t n) { return waitForAnswers(session, n); };
        ASSERT_EQ(write(in, request.data(), request.size()), ssize_t(request.size()));
        ASSERT_TRUE(answered(1)) << readFile(session.path("program.out"));
        const std::vector<std::string> made = host_test::segmentsMadeBy(pid);
        ASSERT_FALSE(made.empty()) << "the output buffers are made";
        ASSERT_EQ(kill(pid, SIGHUP), 0);
        // The signal has been taken by the time the next Decode is answered.
        ASSERT_EQ(write(in, request.data(), request.size()), ssize_t(request.size()));
        ASSERT_TRUE(answered(2)) << readFile(session.path("program.out"));
        EXPECT_EQ(host_test::segmentsMadeBy(pid), made);
        for (const std::string& path : made) EXPECT_EQ(access((path + ".owner").c_str(), F_OK), 0) << path;
        during = made;
    });  // standard input ends: the program ends
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_FALSE(during.empty());
    for (const std::string& path : during) EXPECT_NE(access((path + ".owner").c_str(), F_OK), 0) << path;
    expectNothingLeft(r, s);
}

}  // namespace

#endif  // TWK_PLUGIN_PROGRAM
