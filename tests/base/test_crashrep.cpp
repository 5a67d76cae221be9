// crashrep, the crash-report tool, run as a crashed program runs it: where it
// saves a report, and what it refuses (planted links, someone else's
// directory, a FIFO instead of a report, a write that fails).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_child_run.h"
#include "host/test_temp_dir.h"

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool can_chown_to_nobody() { return geteuid() == 0; }

struct ToolRun {
    int status = -1;  // the exit code, or -1 when the tool did not exit
    std::string err;  // its standard error
};

// Runs a crash-report tool (crashrep unless tool says otherwise) with args
// and an environment of its own (HOME and TWK_CRASH_REPORT_DIR as given,
// null: unset; TMP as given). in_child runs in the child just before the
// exec (with the child's pid known to the parent through before_exec, which
// runs in the parent first). A watchdog kills a tool that hangs. Standard
// output is dropped.
ToolRun run_crashrep(const std::vector<std::string>& args, const char* home, const char* report_dir,
                 const std::string& tmp, const std::function<void()>& in_child = nullptr,
                 const std::function<void(pid_t)>& before_exec = nullptr, const char* tool_path = CRASHREP_PATH) {
    const test_child::Run run = test_child::run(
        [&] {
            if (home) {
                setenv("HOME", home, 1);
            } else {
                unsetenv("HOME");
            }
            if (report_dir) {
                setenv("TWK_CRASH_REPORT_DIR", report_dir, 1);
            } else {
                unsetenv("TWK_CRASH_REPORT_DIR");
            }
            setenv("TMP", tmp.c_str(), 1);
            unsetenv("TEMP");
            unsetenv("TMPDIR");
            if (in_child) in_child();
            int null_out = open("/dev/null", O_WRONLY);
            dup2(null_out, 1);
            std::vector<char*> argv;
            std::string tool = tool_path;
            argv.push_back(tool.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(tool.c_str(), argv.data());
            _exit(97);
        },
        before_exec);
    return {WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, run.err};
}

constexpr char kReport[] = "<troubleinfo version=\"1\">\n<error>test</error>\n</troubleinfo>\n";

class CrashRep : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/twk_crashrep_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);  // the other user may look in
        tmp_ = dir_ + "/tmp";
        mkdir(tmp_.c_str(), 0777);
        chmod(tmp_.c_str(), 01777);  // shared, like /tmp
        report_ = dir_ + "/report.xml";
        std::ofstream(report_) << kReport;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_, tmp_, report_;
};

}  // namespace

// A termination signal that comes while crashrep saves a report (a large
// one, so that the signal finds the copy half written) waits until the copy
// is whole and the report removed as asked: no saved copy is ever cut short,
// and the tool ends as the save went.
TEST_F(CrashRep, ATerminationSignalWhileTheReportIsSavedWaitsForTheCopy) {
    const std::string big = std::string(kReport) + std::string(size_t(16) << 20, ' ');
    std::ofstream(report_, std::ios::trunc) << big;
    const std::string saved_dir = dir_ + "/saved";
    std::thread signaller;
    const ToolRun r = run_crashrep({"--delete", report_}, nullptr, saved_dir.c_str(), tmp_, nullptr, [&](pid_t pid) {
        signaller = std::thread([pid, saved_dir] {
            // Once the copy has its name.
            for (int i = 0; i < 50000 && host_test::dirEntries(saved_dir).empty(); ++i) usleep(200);
            kill(pid, SIGTERM);
        });
    });
    signaller.join();
    const std::vector<std::string> saved = host_test::dirEntries(saved_dir);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(read_text(saved_dir + "/" + saved[0]) == big) << "the saved copy is cut short";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(report_));
}

// Without HOME and TWK_CRASH_REPORT_DIR the report goes into
// twk_crash_reports in the temporary directory, which must be this user's
// own: it is made 0700 (or made so), and a link or someone else's directory
// in its place is refused, naming it; the report is then kept.
TEST_F(CrashRep, DefaultTemporaryDirectoryIsPrivate) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& elsewhere)> plant;
        bool other_user;
        const char* error;  // null: saved
    } cases[] = {
        {"nothing there", [](const std::string&, const std::string&) {}, false, nullptr},
        {"our own directory, open to all",
         [](const std::string& d, const std::string&) {
             mkdir(d.c_str(), 0777);
             chmod(d.c_str(), 0777);
         },
         false, nullptr},
        {"a link to another directory",
         [](const std::string& d, const std::string& elsewhere) {
             mkdir(elsewhere.c_str(), 0777);
             (void)!symlink(elsewhere.c_str(), d.c_str());
         },
         false, "not a directory (or a symbolic link)"},
        {"another user's directory",
         [](const std::string& d, const std::string&) {
             mkdir(d.c_str(), 0777);
             chmod(d.c_str(), 0777);
             (void)!chown(d.c_str(), 65534, 65534);
         },
         true, "it belongs to another user"},
    };
    for (const Case& c : cases) {
        if (c.other_user && !can_chown_to_nobody()) {
            fprintf(stderr, "skipped: %s (needs root)\n", c.what);
            continue;
        }
        std::string reports = tmp_ + "/twk_crash_reports";
        std::string elsewhere = dir_ + "/elsewhere";
        std::error_code ec;
        std::filesystem::remove_all(reports, ec);
        std::filesystem::remove_all(elsewhere, ec);
        std::ofstream(report_) << kReport;
        c.plant(reports, elsewhere);
        ToolRun r = run_crashrep({"--delete", report_}, nullptr, nullptr, tmp_);
        if (!c.error) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            struct stat st;
            ASSERT_EQ(lstat(reports.c_str(), &st), 0) << c.what;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
            std::vector<std::string> saved = host_test::dirEntries(reports);
            ASSERT_EQ(saved.size(), 1u) << c.what;
            EXPECT_EQ(r.err, "Crash report saved as " + reports + "/" + saved[0] + "\n") << c.what;
            EXPECT_EQ(read_text(reports + "/" + saved[0]), kReport) << c.what;
            ASSERT_EQ(lstat((reports + "/" + saved[0]).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
            EXPECT_FALSE(exists(report_)) << c.what;  // --delete, once saved
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err, "crashrep: cannot use " + reports + ": " + c.error + "\n") << c.what;
            EXPECT_EQ(read_text(report_), kReport) << c.what;  // kept
            EXPECT_TRUE(host_test::dirEntries(elsewhere).empty()) << c.what;
            if (c.other_user) {
                EXPECT_TRUE(host_test::dirEntries(reports).empty()) << c.what;
            }
        }
    }
}

// In a directory others may write to (one named by TWK_CRASH_REPORT_DIR), a
// link planted under the name the saved report would take is neither
// followed nor removed: the report is saved afresh under the next name.
TEST_F(CrashRep, SavedReportNeverGoesThroughAPlantedLink) {
    std::string shared = dir_ + "/shared";
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 01777);
    std::vector<std::string> planted;
    auto plant = [&](pid_t pid) {
        // The names of the next few seconds, for this very process.
        long long now = static_cast<long long>(time(nullptr));
        for (long long t = now; t < now + 4; ++t) {
            std::string name = shared + "/crash_" + std::to_string(t) + "_" + std::to_string(pid) + ".xml";
            std::string target = dir_ + "/target_" + std::to_string(t);
            ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
            planted.push_back(name);
        }
    };
    ToolRun r = run_crashrep({report_}, nullptr, shared.c_str(), tmp_, nullptr, plant);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err.rfind("Crash report saved as " + shared + "/crash_", 0), 0u) << r.err;
    std::string saved = r.err.substr(22, r.err.size() - 23);
    EXPECT_NE(saved.find("_1.xml"), std::string::npos) << saved;
    EXPECT_EQ(read_text(saved), kReport);
    for (const std::string& name : planted) {
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
    for (const std::string& e : host_test::dirEntries(dir_)) EXPECT_EQ(e.rfind("target_", 0), std::string::npos) << e;
    EXPECT_EQ(read_text(report_), kReport);  // no --delete: kept
}

// A directory named by TWK_CRASH_REPORT_DIR that another user put in a
// shared directory, or a link of theirs there, is refused as another user's:
// the report would go where they chose. So is one below such a level, and
// one that a link of this user's own leads to through such a level, there
// already or still to be made; the level is named. The report is kept, and
// nothing is saved there or where the link leads. A link of this user's own
// to its own directory is followed.
TEST_F(CrashRep, AReportDirectoryAnotherUserPutThereIsRefused) {
    if (!can_chown_to_nobody()) GTEST_SKIP() << "names of other users need root";
    const std::string planted = tmp_ + "/reports", ours = dir_ + "/ours", our_link = dir_ + "/ourlink";
    const std::string on_way = planted + " on its way is another user's in a shared directory, who can swap what "
                                         "lies below it";
    struct Case {
        const char* what;
        bool link;           // a link to a directory of ours, else a directory open to all
        bool another;        // given to another user
        const char* named;   // TWK_CRASH_REPORT_DIR, with $P for the planted name and $L for our link to it
        std::string said;    // after "cannot use <named>: "; empty: saved
    } cases[] = {
        {"another user's link", true, true, "$P", "it belongs to another user"},
        {"another user's directory", false, true, "$P", "it belongs to another user"},
        {"another user's directory a level up", false, true, "$P/deeper", on_way},
        {"our link to another user's directory", false, true, "$L", on_way},
        {"a directory to make below our link to another user's directory", false, true, "$L/new", on_way},
        {"our link to another user's link to our directory", true, true, "$L", on_way},
        {"this user's own link", true, false, "$P", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove(planted, ec);
        std::filesystem::remove_all(planted, ec);
        std::filesystem::remove_all(ours, ec);
        std::filesystem::remove(our_link, ec);
        ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
        ASSERT_EQ(symlink(planted.c_str(), our_link.c_str()), 0);
        if (c.link) {
            ASSERT_EQ(symlink(ours.c_str(), planted.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
            ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
        }
        if (c.another) {
            ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
        }
        std::string named = c.named;
        named.replace(0, 2, named[1] == 'P' ? planted : our_link);
        ToolRun r = run_crashrep({report_}, nullptr, named.c_str(), tmp_);
        if (c.said.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(host_test::dirEntries(ours).size(), 1u) << "saved where the link leads";
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "crashrep: cannot use " + named + ": " + c.said + "\n");
        EXPECT_EQ(read_text(report_), kReport);
        EXPECT_TRUE(host_test::dirEntries(ours).empty());
        if (!c.link) {
            EXPECT_TRUE(host_test::dirEntries(planted).empty());
        }
    }
}

// What is not a report is refused at once, without waiting on a FIFO; a
// save that cannot be written whole (a file-size limit stands in for a full
// disk; the tool is not ended by SIGXFSZ) leaves no partial copy and keeps
// the report although --delete was given.
TEST_F(CrashRep, RefusesWhatIsNoReportAndKeepsAReportItCannotSave) {
    std::string fifo = dir_ + "/fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string reports = dir_ + "/reports";
    ToolRun r = run_crashrep({"--delete", fifo}, nullptr, reports.c_str(), tmp_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "crashrep: cannot read " + fifo + ": not a regular file\n");
    EXPECT_TRUE(exists(fifo));

    r = run_crashrep({"--delete", dir_ + "/missing.xml"}, nullptr, reports.c_str(), tmp_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "crashrep: cannot read " + dir_ + "/missing.xml: No such file or directory\n");

    // A report file that was armed but never written, and bytes that are no
    // report, are not saved as reports.
    for (const char* text : {"", "\x7f" "ELF\x02\x01 not a report"}) {
        const std::string other = dir_ + "/other.xml";
        std::ofstream(other, std::ios::trunc) << text;
        const std::pair<const char*, std::vector<std::string>> runs[] = {{CRASHREP_PATH, {"--delete", other}},
                                                                         {CRASHFMT_PATH, {other}}};
        for (const auto& [tool, args] : runs) {
            r = run_crashrep(args, nullptr, reports.c_str(), tmp_, nullptr, nullptr, tool);
            EXPECT_EQ(r.status, 1) << tool << " " << text;
            EXPECT_NE(r.err.find(": cannot read " + other + ": not a crash report (it does not begin with <troubleinfo)\n"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(exists(other));
        }
    }
    EXPECT_TRUE(host_test::dirEntries(reports).empty());

    auto limit_file_size = [] {
        struct rlimit limit = {16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    r = run_crashrep({"--delete", report_}, nullptr, reports.c_str(), tmp_, limit_file_size);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("crashrep: cannot write " + reports + "/crash_"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the report stays in " + report_ + "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(host_test::dirEntries(reports).empty());
    EXPECT_EQ(read_text(report_), kReport);
}

// crashfmt refuses what crashrep refuses, at once (a FIFO that no one
// writes, a file larger than a report), and reads a hostile report in time
// and memory proportional to its size: thousands of unclosed frames, or
// thousands of modules and frames, in a file of 1.4 MB. The watchdog turns
// a hang into a failure.
TEST_F(CrashRep, CrashfmtRefusesWhatIsNoReportAndStaysBoundedOnHostileOnes) {
    std::string fifo = dir_ + "/fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string large = dir_ + "/large.xml";
    std::ofstream(large).close();
    ASSERT_EQ(truncate(large.c_str(), (64 << 20) + 1), 0);
    for (const std::string& refused : {fifo, large}) {
        ToolRun r = run_crashrep({refused}, nullptr, nullptr, tmp_, nullptr, nullptr, CRASHFMT_PATH);
        EXPECT_EQ(r.status, 1) << refused;
        EXPECT_EQ(r.err.rfind("crashfmt: cannot read " + refused + ": ", 0), 0u) << r.err;
    }

    struct Case {
        const char* what;
        std::string text;
    };
    std::string modules_and_frames = "<troubleinfo version=\"1\">\n<stacktrace>\n";
    for (int i = 0; i < 12000; ++i)
        modules_and_frames += "<frame><addr>0x" + std::to_string(1000000 + i * 16) + "</addr></frame>\n";
    modules_and_frames += "</stacktrace>\n<loadedmodules>\n";
    for (int i = 0; i < 12000; ++i)
        modules_and_frames += "<module><name>m</name><start>0x" + std::to_string(1000000 + i * 16) +
                              "</start><size>0x8</size></module>\n";
    modules_and_frames += "</loadedmodules>\n</troubleinfo>\n";
    std::string unclosed = "<troubleinfo version=\"1\">\n<stacktrace>\n";
    for (int i = 0; i < 200000; ++i) unclosed += "<frame>";
    const Case cases[] = {
        {"unclosed frames, one close at the end", unclosed + "</frame>\n"},
        {"unclosed frames, no close", unclosed},
        {"12000 modules and 12000 frames", modules_and_frames},
    };
    for (const Case& c : cases) {
        std::ofstream(report_, std::ios::trunc) << c.text;
        ToolRun r = run_crashrep({"--noxml", report_}, nullptr, nullptr, tmp_, nullptr, nullptr, CRASHFMT_PATH);
        struct rusage after;
        getrusage(RUSAGE_CHILDREN, &after);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        // The largest child so far, sanitizer included: far below what the
        // quadratic reading took (1.37 GB for a tenth of this input).
        EXPECT_LT(after.ru_maxrss, 256 * 1024) << c.what << " (KiB)";
    }
}

// crashfmt names a frame's module only from an address it reads whole: an
// address or module place that a NUL byte, a stray character or too many
// digits spoil names no module, where the part in front of the fault used
// to be taken as the address.
TEST_F(CrashRep, CrashfmtNamesAModuleOnlyFromAWholeAddress) {
    struct Case {
        const char* what;
        std::string addr, start;
        const char* named;  // what follows the address, or null for no module
    };
    const std::string nul("\0", 1);
    const Case cases[] = {
        {"whole address and start", "0x0000000000401010", "0x400000", " prog+0x1010\n"},
        {"capital digits", "0x401A10", "0X400000", " prog+0x1a10\n"},
        {"NUL in the address", "0x401" + nul + "010", "0x400000", nullptr},
        {"letter after the address", "0x401010g", "0x400000", nullptr},
        {"17 digits", "0x00000000000401010", "0x400000", nullptr},
        {"no 0x", "401010", "0x400000", nullptr},
        {"NUL in the module's start", "0x401010", "0x40" + nul + "0000", nullptr},
        {"empty address", "", "0x400000", nullptr},
    };
    for (const Case& c : cases) {
        std::ofstream(report_, std::ios::trunc | std::ios::binary)
            << "<troubleinfo version=\"1\">\n<stacktrace>\n<frame><addr>" << c.addr
            << "</addr></frame>\n</stacktrace>\n<loadedmodules>\n<module><name>prog</name><start>" << c.start
            << "</start><size>0x2000</size></module>\n</loadedmodules>\n</troubleinfo>\n";
        ToolRun r =
            run_crashrep({"--stderr", "--noxml", report_}, nullptr, nullptr, tmp_, nullptr, nullptr, CRASHFMT_PATH);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        const std::string frame = "  #0 " + c.addr;
        if (c.named)
            EXPECT_NE(r.err.find(frame + c.named), std::string::npos) << c.what << ": " << r.err;
        else
            EXPECT_NE(r.err.find(frame + "\n"), std::string::npos) << c.what << ": " << r.err;
    }
}

// What crashfmt says of the signal: a fault with its access, a signal sent
// by another process with its sender (or without one the report does not
// name); a "<sent>" anywhere but in the signal element, or a cut-short
// report, gives no sender.
TEST_F(CrashRep, CrashfmtTellsAFaultFromASentSignal) {
    struct Case {
        const char* what;
        std::string body;
        std::string says;
    };
    const std::string head = "<troubleinfo version=\"1\">\n<signal><signo>EXCEPTION_ACCESS_VIOLATION</signo>"
                             "<addr>0x00007f0000001000</addr>";
    const std::string crashed = "crashed: EXCEPTION_ACCESS_VIOLATION";
    const std::string at = " at 0x00007f0000001000";
    const Case cases[] = {
        {"fault", head + "<access>write</access><addr>0x0000000000000010</addr></signal>\n</troubleinfo>\n",
         at + " (write of 0x0000000000000010)\n"},
        {"sent with its sender", head + "<sent><pid>4242</pid></sent></signal>\n</troubleinfo>\n",
         at + " (sent by process 4242)\n"},
        {"sent without a sender", head + "<sent/></signal>\n</troubleinfo>\n", at + " (sent by a process)\n"},
        {"sent only in a command", head + "</signal>\n<cmdlog>\n<cmd>&lt;sent/&gt; <sent><pid>1</pid></sent></cmd>\n"
                                          "</cmdlog>\n</troubleinfo>\n", at + "\n"},
        {"cut short in the signal", head + "<sent><pid>4242</pid>", "\n"},
    };
    for (const Case& c : cases) {
        std::ofstream(report_, std::ios::trunc | std::ios::binary) << c.body;
        ToolRun r =
            run_crashrep({"--stderr", "--noxml", report_}, nullptr, nullptr, tmp_, nullptr, nullptr, CRASHFMT_PATH);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(crashed + c.says), std::string::npos) << c.what << ": " << r.err;
    }
}
