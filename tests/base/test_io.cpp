// File access wrappers, mapping, copies and the safe I/O functions.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/full_targets.h"
#include "base/gen_file.h"
#include "base/gen_crash_signal.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_shm.h"
#include "base/gen_tmp.h"
#include "host/test_temp_dir.h"

namespace {

struct Message {
    u32 code;
    std::string text;
};
std::vector<Message> g_messages;

void capture(u32 code, const char* format, va_list args) {
    char buf[1024] = "";
    if (format) gen_vsnprintf(buf, sizeof buf, format, args);
    g_messages.push_back({code, buf});
}

// A temporary directory and message capture for each test.
class IoTest : public ::testing::Test {
protected:
    std::string dir;
    gen_message_fn_t saved_hook = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/twk_io_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_hook = gen_message_hook;
        gen_message_hook = capture;
        g_messages.clear();
    }
    void TearDown() override {
        gen_message_hook = saved_hook;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    std::string write(const char* name, const std::string& content) const {
        std::string p = path(name);
        FILE* f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return p;
    }
    static std::string read(const std::string& p) {
        std::string s;
        FILE* f = std::fopen(p.c_str(), "rb");
        if (!f) return "<missing>";
        int c;
        while ((c = std::fgetc(f)) != EOF) s += char(c);
        std::fclose(f);
        return s;
    }
};

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(IoTest, EveryOpenIsCloseOnExec) {
    std::string p = write("a", "x");
    int fd = gen_open(p.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    close(fd);
    fd = gen_creat(path("b").c_str(), 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    close(fd);
    FILE* f = gen_fopen_noinherit(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(cloexec(fileno(f)));
    gen_set_inherit(f, true);
    EXPECT_FALSE(cloexec(fileno(f)));
    gen_set_inherit(f, false);
    EXPECT_TRUE(cloexec(fileno(f)));
    std::fclose(f);

    EXPECT_EQ(gen_open(nullptr, O_RDONLY, 0), -1);
    EXPECT_EQ(gen_fopen_noinherit(nullptr, "r"), nullptr);
    EXPECT_EQ(gen_freopen(p.c_str(), "r", nullptr), nullptr);
}

TEST_F(IoTest, StatRecordAndThirtyTwoBitForms) {
    std::string p = write("a", "hello");
    gen_stat64_t rec;
    ASSERT_EQ(gen_stat64(p.c_str(), &rec), 0);
    EXPECT_EQ(rec.size, 5);
    EXPECT_EQ(rec.size32, 5u);
    EXPECT_EQ(rec.mode & 0xF000, 0x8000u);
    EXPECT_EQ(rec.blksize, 0u);
    EXPECT_EQ(rec.reserved, 0u);
    EXPECT_EQ(gen_file_size64(p.c_str()), 5);

    // A failed stat leaves a zeroed record.
    std::memset(&rec, 0xAB, sizeof rec);
    EXPECT_EQ(gen_stat64(path("missing").c_str(), &rec), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(rec.size, 0);
    EXPECT_EQ(rec.mode, 0u);
    EXPECT_EQ(gen_file_size64(path("missing").c_str()), -1);

    // A sparse file above 4 GiB: 64-bit sizes, ERANGE from the 32-bit forms.
    std::string big = path("big");
    int fd = gen_open(big.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const i64 five_gib = i64(5) << 30;
    ASSERT_EQ(ftruncate(fd, five_gib), 0);
    EXPECT_EQ(gen_file_size64(big.c_str()), five_gib);
    EXPECT_EQ(gen_stat32(big.c_str(), &rec), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(gen_fstat32(fd, &rec), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(gen_fstat64(fd, &rec), 0);
    EXPECT_EQ(rec.size, five_gib);
    EXPECT_EQ(gen_lseek64(fd, five_gib - 1, SEEK_SET), five_gib - 1);
    close(fd);

    FILE* f = gen_fopen_noinherit(big.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gen_fseek64(f, 0, SEEK_END), 0);
    EXPECT_EQ(gen_ftell64(f), five_gib);
    std::fclose(f);
    EXPECT_EQ(gen_ftell64(nullptr), -1);
}

TEST_F(IoTest, StatOfFifoDoesNotOpenIt) {
    // Opening a FIFO for reading would block until a writer appears.
    std::string p = path("fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    gen_stat64_t rec;
    ASSERT_EQ(gen_stat64(p.c_str(), &rec), 0);
    EXPECT_EQ(rec.mode & 0xF000, u32(S_IFIFO));
    EXPECT_EQ(gen_file_size64(p.c_str()), 0);
}

TEST_F(IoTest, ReadCountsBeyondThirtyTwoBits) {
    std::string p = write("a", "0123456789abcdef");
    char* buf = static_cast<char*>(std::malloc(64));
    struct Case {
        i64 count;
        i64 got;
        bool reported;
    } cases[] = {
        {(i64(1) << 32) + 16, 16, true},
        // Cutting 2^32 to its low 32 bits would read nothing and look like EOF.
        {i64(1) << 32, 16, true},
        {16, 16, false},
        {4, 4, false},
    };
    for (const Case& c : cases) {
        g_messages.clear();
        int fd = gen_open(p.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(gen_read(fd, buf, c.count), c.got) << c.count;
        close(fd);
        ASSERT_EQ(g_messages.size(), c.reported ? 1u : 0u) << c.count;
        if (c.reported) {
            EXPECT_EQ(g_messages[0].code, 3u);
            EXPECT_EQ(g_messages[0].text, "gen_read(): count exceeds unsigned 32-bit range");
        }
    }
    EXPECT_EQ(std::memcmp(buf, "0123", 4), 0);
    errno = 0;
    EXPECT_EQ(gen_read(0, buf, -1), -1);
    EXPECT_EQ(errno, EINVAL);

    g_messages.clear();
    int fd = gen_open(path("sink").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(gen_write(fd, "abc", 3), 3);
    close(fd);
    // A closed descriptor: the count is reported before the call fails.
    EXPECT_EQ(gen_write(fd, "abc", (i64(1) << 32) + 3), -1);
    EXPECT_EQ(errno, EBADF);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].text, "gen_write(): count exceeds unsigned 32-bit range");
    std::free(buf);
}

TEST_F(IoTest, SafeReadReportsEndOfFileAndNullBuffer) {
    std::string p = write("a", "xy");
    FILE* f = gen_fopen_noinherit(p.c_str(), "rb");
    char buf[8];
    EXPECT_EQ(gen_safe_fread("a", buf, 2, 1, f), 1);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(gen_safe_fread("a", buf, 1, 1, f), 0);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].code, 102u);
    EXPECT_EQ(g_messages[0].text, "Error reading from 'a'");
    EXPECT_EQ(gen_safe_fread64(nullptr, buf, 1, 1, f), 0);
    EXPECT_EQ(g_messages.back().text, "Error reading from file");
    EXPECT_EQ(gen_safe_fread("a", nullptr, 1, 1, f), -1);
    EXPECT_EQ(g_messages.back().code, 3u);
    EXPECT_EQ(g_messages.back().text, "internal: null buffer passed to gen_safe_fread");
    EXPECT_EQ(gen_safe_fread64("a", nullptr, 1, 1, f), -1);
    EXPECT_EQ(g_messages.back().text, "internal: null buffer passed to gen_safe_fread64");

    // The allocating form returns its (zeroed) buffer in every case.
    g_messages.clear();
    ASSERT_EQ(gen_fseek64(f, 0, SEEK_SET), 0);
    char* got = static_cast<char*>(gen_safe_fread_alloc("a", f, nullptr, 4));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, "xy\0\0", 4), 0);
    EXPECT_TRUE(g_messages.empty());
    char* again = static_cast<char*>(gen_safe_fread_alloc("a", f, got, 4));
    EXPECT_EQ(again, got);
    EXPECT_EQ(g_messages.size(), 1u);
    gen_delete(got);
    std::fclose(f);
}

TEST_F(IoTest, SafeWriteAndCloseReportFailures) {
    FullDeviceNode full(dir);
    if (!full.ok()) GTEST_SKIP() << "cannot make a device node here";
    FILE* f = std::fopen(full.path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_LT(gen_safe_fwrite("full", "abc", 1, 3, f), 3);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].code, 102u);
    EXPECT_EQ(g_messages[0].text, "Error writing to 'full'");
    EXPECT_LT(gen_safe_fwrite64(nullptr, "abc", 1, 3, f), 3);
    EXPECT_EQ(g_messages.back().text, "Error writing to file");
    std::fclose(f);

    // A buffered write that fails only at close.
    g_messages.clear();
    f = std::fopen(full.path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gen_safe_fwrite("full", "abc", 1, 3, f), 3);
    EXPECT_NE(gen_safe_fclose("full", "output file", f), 0);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].text, "Error closing output file 'full'");

    g_messages.clear();
    EXPECT_EQ(gen_safe_fclose("n", "log", nullptr), -1);
    EXPECT_EQ(gen_safe_fclose("n", nullptr, nullptr), -1);
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0].code, 3u);
    EXPECT_EQ(g_messages[0].text, "Attempt to close NULL file log 'n'");
    EXPECT_EQ(g_messages[1].text, "Attempt to close NULL file n");
}

// The one open for output files: an existing file is replaced by an empty one, a symbolic
// link in its place is never followed (its target keeps its bytes), and a
// FIFO that no one reads fails at once instead of holding the caller.
TEST_F(IoTest, OutputOpenFollowsNoLinkAndWaitsForNoReader) {
    const std::string existing = write("existing", "old bytes");
    int fd = gen_open_output(existing.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "writes block as usual";
    close(fd);
    EXPECT_EQ(read(existing), "");

    const std::string target = write("target", "not ours");
    const std::string link = path("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(gen_open_output(link.c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_STREQ(gen_open_output_reason(ELOOP), "it is a symbolic link, which is not followed");
    EXPECT_EQ(read(target), "not ours");
    // A dangling link would create its target: no more than a link to a file.
    const std::string dangling = path("dangling");
    ASSERT_EQ(symlink(path("made_through_link").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(gen_open_output(dangling.c_str()), -1);
    EXPECT_NE(access(path("made_through_link").c_str(), F_OK), 0);

    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(gen_open_output(fifo.c_str()), -1);
    EXPECT_EQ(errno, ENXIO);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fd = gen_open_output(fifo.c_str());
    EXPECT_GE(fd, 0) << "with a reader it opens";
    if (fd >= 0) close(fd);
    close(reader);
    EXPECT_EQ(gen_open_output(nullptr), -1);
    EXPECT_EQ(gen_open_output(""), -1);
}


// An output file is always a new file: whatever had its name is replaced,
// never written into. A hard link to a file elsewhere (planted by someone
// else, or left by a copy made with ln) keeps that file as it was; a file
// that is only read elsewhere through an open descriptor keeps its bytes; a
// directory is refused; no temporary name stays behind.
TEST_F(IoTest, OutputOpenReplacesWhatHadTheNameAndWritesIntoNoOtherFile) {
    char other_tmpl[] = "/tmp/twk_io_other_XXXXXX";
    ASSERT_NE(mkdtemp(other_tmpl), nullptr);
    const std::string other = other_tmpl;
    const std::string outside = other + "/outside";
    struct Case {
        const char* what;
        int how;            // gen_output_open_how flags
        bool buffered_io;   // through gen_fopen_output instead of a checked file
    } cases[] = {
        {"checked file", 0, false},
        {"buffered checked file", GEN_OUTPUT_BUFFERED, false},
        {"written whole", GEN_OUTPUT_WHOLE, false},
        {"written whole, buffered", GEN_OUTPUT_WHOLE | GEN_OUTPUT_BUFFERED, false},
        {"stream", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool hard : {true, false}) {
            SCOPED_TRACE(hard ? "hard link to a file elsewhere" : "a file of its own");
            ASSERT_EQ(std::system(("rm -rf '" + dir + "'/* '" + dir + "'/.[!.]*").c_str()), 0);
            FILE* o = std::fopen(outside.c_str(), "wb");
            ASSERT_NE(o, nullptr);
            std::fputs("outside", o);
            std::fclose(o);
            const std::string name = path("out.bin");
            if (hard) {
                ASSERT_EQ(link(outside.c_str(), name.c_str()), 0);
            } else {
                write("out.bin", "old bytes");
            }
            const int reader = open(name.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            if (c.buffered_io) {
                FILE* f = gen_fopen_output(name.c_str(), 0);
                ASSERT_NE(f, nullptr);
                EXPECT_GE(std::fputs("new", f), 0);
                EXPECT_EQ(std::fclose(f), 0);
            } else {
                gen_output_file f;
                ASSERT_TRUE(gen_output_open_how(&f, name.c_str(), "the test output", c.how));
                EXPECT_TRUE(gen_output_write(&f, "new", 3));
                EXPECT_TRUE(gen_output_close(&f));
            }
            EXPECT_EQ(read(name), "new");
            EXPECT_EQ(read(outside), "outside");
            char was[16] = {};
            EXPECT_GT(pread(reader, was, sizeof was - 1, 0), 0);
            EXPECT_STREQ(was, hard ? "outside" : "old bytes") << "the old file is another file";
            close(reader);
            struct stat st;
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 1u);
            const mode_t mask = umask(0);
            umask(mask);
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "a new file's mode";
            EXPECT_EQ(host_test::dirEntries(dir), std::vector<std::string>{"out.bin"});
        }
    }
    ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(gen_open_output(path("adir").c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
    gen_output_file w;
    EXPECT_FALSE(gen_output_open_how(&w, path("adir").c_str(), "the test output", GEN_OUTPUT_WHOLE));
    EXPECT_EQ(w.error, EISDIR);
    // A directory that does not exist: nothing is made.
    errno = 0;
    EXPECT_EQ(gen_open_output(path("missing/out.bin").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(host_test::dirEntries(dir), (std::vector<std::string>{"adir", "out.bin"}));
    ASSERT_EQ(std::system(("rm -rf '" + other + "'").c_str()), 0);
}

// A file written whole has its name only when it is whole: while it is
// written the name keeps what it had; a write that fails (a full file
// system), a caller that gives up, or a process that exits without closing
// it leave the old file under the name and no temporary file behind.
TEST_F(IoTest, AFileWrittenWholeTakesItsNameOnlyWhenWhole) {
    const std::string name = write("session", "old session");
    gen_output_file f;
    ASSERT_TRUE(gen_output_open_how(&f, name.c_str(), "the test output", GEN_OUTPUT_WHOLE));
    EXPECT_TRUE(gen_output_write(&f, "new session", 11));
    EXPECT_EQ(read(name), "old session") << "not yet whole";
    EXPECT_EQ(host_test::dirEntries(dir).size(), 2u) << "the file under its temporary name";
    EXPECT_TRUE(gen_output_close(&f));
    EXPECT_EQ(read(name), "new session");
    EXPECT_EQ(host_test::dirEntries(dir), std::vector<std::string>{"session"});

    // Given up by its caller.
    ASSERT_TRUE(gen_output_open_how(&f, name.c_str(), "the test output", GEN_OUTPUT_WHOLE));
    EXPECT_TRUE(gen_output_write(&f, "half", 4));
    gen_output_discard(&f);
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(read(name), "new session");
    EXPECT_EQ(host_test::dirEntries(dir), std::vector<std::string>{"session"});

    // Never closed: the process exits (as a fatal error ends it).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        gen_output_file g;
        if (!gen_output_open_how(&g, name.c_str(), "the test output", GEN_OUTPUT_WHOLE)) _exit(10);
        if (!gen_output_write(&g, "cut", 3)) _exit(11);
        std::exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read(name), "new session");
    EXPECT_EQ(host_test::dirEntries(dir), std::vector<std::string>{"session"});

    // A child made by fork that exits leaves the file of its parent alone.
    ASSERT_TRUE(gen_output_open_how(&f, name.c_str(), "the test output", GEN_OUTPUT_WHOLE));
    EXPECT_TRUE(gen_output_write(&f, "third session", 13));
    const pid_t forked = fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) std::exit(0);
    ASSERT_EQ(waitpid(forked, &status, 0), forked);
    EXPECT_TRUE(gen_output_close(&f));
    EXPECT_EQ(read(name), "third session");
    EXPECT_EQ(host_test::dirEntries(dir), std::vector<std::string>{"session"});

    SmallFilesystem small(dir);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here";
    const std::string full_name = small.path() + "/records";
    {
        FILE* o = std::fopen(full_name.c_str(), "wb");
        ASSERT_NE(o, nullptr);
        std::fputs("old records", o);
        std::fclose(o);
    }
    for (int how : {int(GEN_OUTPUT_WHOLE), GEN_OUTPUT_WHOLE | GEN_OUTPUT_BUFFERED}) {
        SCOPED_TRACE(how);
        g_messages.clear();
        gen_output_file h;
        ASSERT_TRUE(gen_output_open_how(&h, full_name.c_str(), "the test output", how));
        const std::string record(10000, 'r');
        int writes = 0;
        while (gen_output_write(&h, record.data(), record.size()) && ++writes < 100000) {
        }
        EXPECT_FALSE(gen_output_close(&h));
        EXPECT_EQ(h.error, ENOSPC);
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0].text, "Cannot write the test output " + full_name +
                                          ": No space left on device; nothing more is written to it");
        EXPECT_EQ(read(full_name), "old records");
        EXPECT_EQ(host_test::dirEntries(small.path()), std::vector<std::string>{"records"});
    }
}

// A process ended while it writes files whole, by a termination signal or
// by a crash, leaves none of them under a temporary name, however many there
// are, and what had their names before stays as it was.
TEST_F(IoTest, FilesWrittenWholeGoWhenASignalOrACrashEndsTheProcess) {
    constexpr int kFiles = 70;
    constexpr int kCrash = 0;  // the child ends itself as a crash handler does
    for (int end : {SIGTERM, SIGINT, SIGHUP, kCrash}) {
        SCOPED_TRACE(end == kCrash ? "crash" : strsignal(end));
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'/* '" + dir + "'/.[!.]*").c_str()), 0);
        const std::string name = write("session", "old session");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60);  // a watchdog, should the signal never come
            gen_output_file f[kFiles];
            for (int i = 0; i < kFiles; ++i) {
                const std::string p = i == 0 ? name : path(("out" + std::to_string(i)).c_str());
                if (!gen_output_open_how(&f[i], p.c_str(), "the test output", GEN_OUTPUT_WHOLE)) _exit(10);
                if (!gen_output_write(&f[i], "cut", 3)) _exit(11);
            }
            if (end == kCrash) gen_crash_exit(1);
            for (;;) pause();
        }
        if (end != kCrash) {
            // Once every temporary file is there (and so every name registered).
            for (int tries = 0; host_test::dirEntries(dir).size() < kFiles + 1 && tries < 6000; ++tries) usleep(10000);
            ASSERT_EQ(host_test::dirEntries(dir).size(), size_t(kFiles + 1));
            ASSERT_EQ(kill(child, end), 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (end == kCrash) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == end) << status;
        }
        EXPECT_EQ(host_test::dirEntries(dir), std::vector<std::string>{"session"});
        EXPECT_EQ(read(name), "old session");
    }
}

// A termination signal that comes while an output is opened, at any moment
// of it, finds its temporary name either not made, registered with the
// clean-ups, or renamed into place: none is ever left behind.
TEST_F(IoTest, ASignalWhileAnOutputIsOpenedLeavesNoTemporaryName) {
    for (int how : {0, int(GEN_OUTPUT_WHOLE)})
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE("how " + std::to_string(how) + " round " + std::to_string(round));
            ASSERT_EQ(std::system(("rm -rf '" + dir + "'/* '" + dir + "'/.[!.]*").c_str()), 0);
            const std::string name = write("out", "old");
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                alarm(60);  // a watchdog, should the signal never come
                twk_shm_remove_on_signals();
                if (::write(ready[1], "r", 1) != 1) _exit(10);
                for (;;) {
                    gen_output_file f;
                    if (gen_output_open_how(&f, name.c_str(), "the test output", how)) gen_output_close(&f);
                }
            }
            close(ready[1]);
            char c;
            ASSERT_EQ(::read(ready[0], &c, 1), 1);
            close(ready[0]);
            usleep(useconds_t(100 + round * 97 % 900));  // falls anywhere in the opens
            ASSERT_EQ(kill(child, SIGTERM), 0);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
            EXPECT_EQ(host_test::dirEntries(dir), std::vector<std::string>{"out"});
        }
}

// A new file that replaces an existing one takes its permission bits, as an
// editor's save keeps them: a file made private stays private after the next
// run writes it anew.
TEST_F(IoTest, AReplacedFileKeepsItsPermissionBits) {
    const mode_t mask = umask(022);
    for (mode_t mode : {0600, 0640, 0604, 0755, 0444}) {
        for (int how : {0, int(GEN_OUTPUT_WHOLE), GEN_OUTPUT_WHOLE | GEN_OUTPUT_BUFFERED}) {
            SCOPED_TRACE(std::to_string(mode) + " how " + std::to_string(how));
            const std::string name = write("out.bin", "old");
            ASSERT_EQ(chmod(name.c_str(), mode), 0);
            gen_output_file f;
            ASSERT_TRUE(gen_output_open_how(&f, name.c_str(), "the test output", how));
            EXPECT_TRUE(gen_output_write(&f, "new", 3));
            EXPECT_TRUE(gen_output_close(&f));
            struct stat st;
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            EXPECT_EQ(read(name), "new");
            ASSERT_EQ(unlink(name.c_str()), 0);
        }
    }
    // A file whose mode changes while it is written whole: the mode it has
    // when the new file takes its place.
    const std::string name = write("out.bin", "old");
    gen_output_file f;
    ASSERT_TRUE(gen_output_open_how(&f, name.c_str(), "the test output", GEN_OUTPUT_WHOLE));
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    EXPECT_TRUE(gen_output_close(&f));
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    umask(mask);
}

// A new file that replaces another always belongs to its writer. A file of
// the writer's own hands on its permission bits and its group. A file of
// another user's (planted under the output's name in a shared directory)
// hands on no bit wider than a new file would get, and its group only when
// the writer belongs to it; where the group is not kept the new file gets
// the writer's group, or a setgid directory's, and that group no more than
// others, so that no group reads what only the old one could.
TEST_F(IoTest, AReplacedFileBelongsToItsWriter) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other users and groups need root";
    constexpr uid_t kOtherUser = 4321, kNobody = 65534;
    constexpr gid_t kOtherGroup = 5432, kDirGroup = 6543, kNone = gid_t(-1);
    // A setgid directory of another group, which the user below may write.
    ASSERT_EQ(chown(dir.c_str(), uid_t(-1), kDirGroup), 0);
    ASSERT_EQ(chmod(dir.c_str(), 02777), 0);
    struct Case {
        const char* name;
        uid_t maker;         // who writes the new file (umask 022: a new file is 0644)
        gid_t maker_group;   // a group the maker belongs to besides its own, or kNone
        uid_t old_uid;       // the replaced file's owner, group and mode
        gid_t old_gid;
        mode_t mode, kept;   // what the new file has
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"another's, open to all", 0, kNone, kOtherUser, kOtherGroup, 0666, 0644, 0, kDirGroup},
        {"another's, private", 0, kNone, kOtherUser, kOtherGroup, 0600, 0600, 0, kDirGroup},
        {"another's, group not the writer's", 0, kNone, kOtherUser, kOtherGroup, 0640, 0600, 0, kDirGroup},
        {"another's, group the writer's", 0, kNone, kOtherUser, 0, 0660, 0640, 0, 0},
        // Others may write the directory: a file of the writer's own there
        // may have been linked in, and hands on no wider bits.
        {"the writer's own", 0, kNone, 0, kOtherGroup, 0666, 0644, 0, kOtherGroup},
        {"the writer's own, private", 0, kNone, 0, kOtherGroup, 0600, 0600, 0, kOtherGroup},
        {"not root: another's, group not the writer's", kNobody, kNone, kOtherUser, kOtherGroup, 0640, 0600, kNobody,
         kDirGroup},
        {"not root: another's, others read", kNobody, kNone, kOtherUser, kOtherGroup, 0664, 0644, kNobody, kDirGroup},
        {"not root: another's, group the writer's", kNobody, kOtherGroup, kOtherUser, kOtherGroup, 0660, 0640, kNobody,
         kOtherGroup},
        {"not root: own, group it may not give", kNobody, kNone, kNobody, kOtherGroup, 0640, 0600, kNobody, kDirGroup},
    };
    for (const Case& c : cases)
        for (int how : {0, int(GEN_OUTPUT_WHOLE)}) {
            SCOPED_TRACE(std::string(c.name) + " how " + std::to_string(how));
            const std::string name = write("out.bin", "old");
            ASSERT_EQ(chown(name.c_str(), c.old_uid, c.old_gid), 0);
            ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                umask(022);
                const gid_t groups[1] = {c.maker_group};
                if (c.maker != 0 && (setgroups(c.maker_group == kNone ? 0 : 1, groups) != 0 || setgid(c.maker) != 0 ||
                                     setuid(c.maker) != 0))
                    _exit(10);
                gen_output_file f;
                if (!gen_output_open_how(&f, name.c_str(), "the test output", how)) _exit(11);
                _exit(gen_output_write(&f, "new", 3) && gen_output_close(&f) ? 0 : 12);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            struct stat st;
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            EXPECT_EQ(read(name), "new");
            EXPECT_EQ(st.st_mode & 0777, c.kept);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
            ASSERT_EQ(unlink(name.c_str()), 0);
        }
}

// In a shared directory (one that its group or others may write, sticky as
// /tmp or not) a name that another user put there is not the writer's: a
// FIFO of theirs is not written into (they would read the output), a file
// of theirs not appended to, a link of theirs not followed, whatever the
// flags; the open fails with EEXIST and its reason. Nor is any FIFO there
// written into, the writer's own too (another user may have linked it in
// from elsewhere), nor a file of two links appended to, unless the user
// named the path for it (a child's output). Another user's FIFO in a
// directory that only its owner may write, and the writer's own file of
// one link in a shared one, are opened as before.
TEST_F(IoTest, AnotherUsersNameInASharedDirectoryIsNeitherWrittenNorFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
    constexpr uid_t kOther = 4321;
    enum Kind { kFifo, kFile, kTwoLinks, kLink };
    struct Case {
        const char* what;
        mode_t dir_mode;
        Kind kind;
        uid_t owner;
        int how;
        bool opens;
    } cases[] = {
        {"another's FIFO", 01777, kFifo, kOther, 0, false},
        {"another's FIFO, for a file written whole", 01777, kFifo, kOther, GEN_OUTPUT_WHOLE, false},
        {"another's FIFO, appended to", 01777, kFifo, kOther, GEN_OUTPUT_APPEND, false},
        {"another's FIFO, named by a user", 01777, kFifo, kOther, GEN_OUTPUT_FOLLOW_LINKS, false},
        {"another's file, appended to", 01777, kFile, kOther, GEN_OUTPUT_APPEND, false},
        {"another's link, named by a user", 01777, kLink, kOther, GEN_OUTPUT_FOLLOW_LINKS, false},
        {"another's link, appended through", 01777, kLink, kOther, GEN_OUTPUT_APPEND | GEN_OUTPUT_FOLLOW_LINKS,
         false},
        {"another's FIFO, not sticky", 0777, kFifo, kOther, 0, false},
        {"another's FIFO where the group may write", 02770, kFifo, kOther, 0, false},
        {"another's FIFO where the group may write, written whole", 02770, kFifo, kOther, GEN_OUTPUT_WHOLE, false},
        {"another's file where the group may write, appended to", 02770, kFile, kOther, GEN_OUTPUT_APPEND, false},
        {"the writer's own FIFO", 01777, kFifo, 0, 0, false},
        {"the writer's own FIFO where the group may write", 02770, kFifo, 0, GEN_OUTPUT_WHOLE, false},
        {"the writer's own file of two links, appended to", 02770, kTwoLinks, 0, GEN_OUTPUT_APPEND, false},
        {"the writer's own FIFO, named by the user", 01777, kFifo, 0, GEN_OUTPUT_FOLLOW_LINKS, true},
        {"the writer's own file, appended to", 01777, kFile, 0, GEN_OUTPUT_APPEND, true},
        {"the writer's own file of two links, written", 02770, kTwoLinks, 0, 0, true},
        {"another's FIFO where the directory is not shared", 0755, kFifo, kOther, 0, true},
        {"another's file where the directory is not shared", 0755, kFile, kOther, GEN_OUTPUT_APPEND, true},
    };
    const std::string target = write("target", "old");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("target", "old");
        const std::string sub = "d" + std::to_string(n++);
        ASSERT_EQ(mkdir(path(sub.c_str()).c_str(), 0700), 0);
        ASSERT_EQ(chmod(path(sub.c_str()).c_str(), c.dir_mode), 0);
        const std::string name = path((sub + "/out").c_str());
        int reader = -1;
        if (c.kind == kFifo) {
            ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
            reader = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        } else if (c.kind == kFile) {
            write((sub + "/out").c_str(), "");
        } else if (c.kind == kTwoLinks) {
            ASSERT_EQ(link(write("linked", "").c_str(), name.c_str()), 0);
        } else {
            ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        }
        ASSERT_EQ(lchown(name.c_str(), c.owner, c.owner), 0);
        g_messages.clear();
        gen_output_file f;
        errno = 0;
        const bool opened = gen_output_open_how(&f, name.c_str(), "the test output", c.how);
        EXPECT_EQ(opened, c.opens);
        if (opened) {
            EXPECT_TRUE(gen_output_write(&f, "new", 3));
            EXPECT_TRUE(gen_output_close(&f));
        } else {
            EXPECT_EQ(f.error, EEXIST);
            ASSERT_EQ(g_messages.size(), 1u);
            EXPECT_EQ(g_messages[0].text, "Cannot create the test output " + name +
                                              ": the name is taken by a link or a file not of this user's, "
                                              "which is left alone");
        }
        std::string got;
        if (reader >= 0) {
            char buf[16];
            const ssize_t k = ::read(reader, buf, sizeof buf);
            if (k > 0) got.assign(buf, size_t(k));
            close(reader);
        } else if (c.kind == kFile || c.kind == kTwoLinks) {
            got = read(name);
        }
        if (c.kind != kLink) {
            EXPECT_EQ(got, c.opens ? "new" : "") << "what the name's owner gets";
        }
        EXPECT_EQ(read(target), "old");
        if (c.kind == kTwoLinks) {
            EXPECT_EQ(read(path("linked")), "") << "the file linked in";
            unlink(path("linked").c_str());
        }
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner) << "left as it was";
    }
}

// The raw form of a default access control list for a directory (what
// setfacl -d writes): owner rw, the named user 4005 rw, owning group r, mask
// r, others rw. A new file in the directory gets it with the mode 0646: the
// named user may then only read it, since the mask says so.
std::string default_acl_narrow_mask() {
    struct Entry {
        u16 tag, perm;
        u32 id;
    } entries[] = {{0x01, 6, ~0u}, {0x02, 6, 4005}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 6, ~0u}};
    std::string raw(4, '\0');
    raw[0] = 2;  // the version
    for (const Entry& e : entries) raw.append(reinterpret_cast<const char*>(&e), sizeof e);
    return raw;
}

// In a shared directory (sticky as /tmp, or one its group may write) even a file of the writer's own
// that the new file replaces hands on no bit wider than a new file gets:
// another user may have put it there as a hard link to a file of the
// writer's elsewhere that is open to all. Narrower bits are kept. And no
// replaced file widens what a new file's access control list gives: the
// group bits, which are its mask, stay as narrow as a new file's.
TEST_F(IoTest, AReplacedFileInASharedDirectoryIsNoWiderThanANewOne) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
    constexpr uid_t kOther = 4321;
    const mode_t mask = umask(022);
    struct Case {
        const char* what;
        mode_t dir_mode;
        bool acl;         // the directory has default_acl_narrow_mask
        bool hard_link;   // the old file is a hard link to a file elsewhere
        uid_t old_owner;  // its owner and group
        mode_t old_mode, kept;
    } cases[] = {
        {"the writer's file, linked in from elsewhere", 01777, false, true, 0, 0666, 0644},
        {"the writer's own file there, open to all", 01777, false, false, 0, 0666, 0644},
        {"the writer's own file there, private", 01777, false, false, 0, 0600, 0600},
        {"the writer's own file there, with less for others", 01777, false, false, 0, 0640, 0640},
        {"the writer's own file where the group may write", 02775, false, false, 0, 0666, 0644},
        {"the writer's own file where the directory is not shared", 0755, false, false, 0, 0666, 0666},
        {"another's file under an access control list", 01777, true, false, kOther, 0666, 0646},
        {"another's file under an access control list, not shared", 0755, true, false, kOther, 0666, 0646},
    };
    const std::string elsewhere = write("elsewhere", "open to all");
    int n = 0;
    for (const Case& c : cases)
        for (int how : {0, int(GEN_OUTPUT_WHOLE)}) {
            SCOPED_TRACE(std::string(c.what) + " how " + std::to_string(how));
            const std::string sub = "d" + std::to_string(n++);
            ASSERT_EQ(mkdir(path(sub.c_str()).c_str(), 0700), 0);
            ASSERT_EQ(chmod(path(sub.c_str()).c_str(), c.dir_mode), 0);
            if (c.acl) {
                const std::string acl = default_acl_narrow_mask();
                if (setxattr(path(sub.c_str()).c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
                    // A file system without access control lists cannot show it.
                    if (errno != EOPNOTSUPP) ADD_FAILURE() << "setting the list: " << strerror(errno);
                    continue;
                }
            }
            const std::string name = path((sub + "/out.bin").c_str());
            if (c.hard_link) {
                ASSERT_EQ(chmod(elsewhere.c_str(), c.old_mode), 0);
                ASSERT_EQ(link(elsewhere.c_str(), name.c_str()), 0);
            } else {
                write((sub + "/out.bin").c_str(), "old");
                ASSERT_EQ(chown(name.c_str(), c.old_owner, c.old_owner), 0);
                ASSERT_EQ(chmod(name.c_str(), c.old_mode), 0);
            }
            gen_output_file f;
            ASSERT_TRUE(gen_output_open_how(&f, name.c_str(), "the test output", how));
            EXPECT_TRUE(gen_output_write(&f, "new", 3));
            EXPECT_TRUE(gen_output_close(&f));
            struct stat st;
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.kept);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(read(name), "new");
            EXPECT_EQ(read(elsewhere), "open to all");
        }
    umask(mask);
}

// What the library makes is made owner-only and then widened, and ends with
// the bits that the system itself gives what open(2) and mkdir(2) make with
// the same mode, umask and directory: each maker is held against a file or
// directory made beside it by the system call. Under a default access
// control list the umask does not count and the list narrows the mode (one
// that gives others nothing leaves them nothing, whatever the umask).
TEST_F(IoTest, WhatIsMadeEndsWithTheBitsTheSystemGivesItsMode) {
    struct Entry {
        u16 tag, perm;
        u32 id;
    };
    // A list of the owner's, a named user's, the group's, the mask and others.
    const auto acl = [](u16 group, u16 mask, u16 other) {
        const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 7, 4005}, {0x04, group, ~0u}, {0x10, mask, ~0u},
                                 {0x20, other, ~0u}};
        std::string raw(4, '\0');
        raw[0] = 2;
        for (const Entry& e : entries) raw.append(reinterpret_cast<const char*>(&e), sizeof e);
        return raw;
    };
    const struct {
        const char* what;
        std::string acl;  // "": none
    } dirs[] = {
        {"no access control list", ""},
        {"a list whose mask gives the group read", acl(7, 4, 5)},
        {"a list that gives others nothing", acl(5, 7, 0)},
    };
    struct Maker {
        const char* what;
        bool dir;
        int mode;  // the mode the maker is asked for
        std::function<bool(const std::string& path)> make;
    };
    const Maker makers[] = {
        {"gen_open", false, 0666,
         [](const std::string& p) {
             const int fd = gen_open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
             return fd >= 0 && close(fd) == 0;
         }},
        {"gen_open of an executable", false, 0755,
         [](const std::string& p) {
             const int fd = gen_open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
             return fd >= 0 && close(fd) == 0;
         }},
        {"gen_fopen_noinherit", false, 0666,
         [](const std::string& p) {
             FILE* f = gen_fopen_noinherit(p.c_str(), "a");
             return f != nullptr && std::fclose(f) == 0;
         }},
        {"gen_mkstemp_mode", false, 0644,
         [](const std::string& p) {
             std::string tmpl = p + ".XXXXXX";
             const int fd = gen_mkstemp_mode(tmpl.data(), O_RDWR, 0644);
             return fd >= 0 && close(fd) == 0 && rename(tmpl.c_str(), p.c_str()) == 0;
         }},
        {"an output file", false, 0666,
         [](const std::string& p) {
             gen_output_file f;
             return gen_output_open(&f, p.c_str(), "the test output") && gen_output_close(&f);
         }},
        {"gen_mkdir", true, 0777, [](const std::string& p) { return gen_mkdir(p.c_str(), 0777) == 0; }},
        {"gen_mkdir_at of a private directory", true, 0700,
         [](const std::string& p) { return gen_mkdir_at(AT_FDCWD, p.c_str(), 0700) == 0; }},
    };
    const mode_t saved = umask(0);
    int n = 0;
    for (const auto& d : dirs)
        for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(027), mode_t(077)}) {
            const std::string sub = path(("d" + std::to_string(n++)).c_str());
            ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
            if (!d.acl.empty() &&
                setxattr(sub.c_str(), "system.posix_acl_default", d.acl.data(), d.acl.size(), 0) != 0) {
                if (errno != EOPNOTSUPP) ADD_FAILURE() << "setting the list: " << strerror(errno);
                continue;  // a file system without the lists cannot show it
            }
            umask(mask);
            int m = 0;
            for (const Maker& k : makers) {
                SCOPED_TRACE(testing::Message() << k.what << ", " << d.what << ", umask " << std::oct << mask);
                const std::string made = sub + "/made" + std::to_string(m), by_system = sub + "/sys" + std::to_string(m);
                ++m;
                ASSERT_TRUE(k.make(made));
                if (k.dir) {
                    ASSERT_EQ(mkdir(by_system.c_str(), mode_t(k.mode)), 0);
                } else {
                    const int fd = open(by_system.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(k.mode));
                    ASSERT_GE(fd, 0);
                    close(fd);
                }
                struct stat got, want;
                ASSERT_EQ(lstat(made.c_str(), &got), 0);
                ASSERT_EQ(lstat(by_system.c_str(), &want), 0);
                EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
            }
        }
    umask(saved);
}

// An output made from a file (a replay's from the raw trace) is no more
// readable than that file, whatever the umask gives a new file and
// whatever the file it replaces had: its group and others get no bit the
// source does not give them, and a group other than the source's only what
// the source gives all. A private output stays private. While it is
// written, before all of its sources are known, it is its owner's alone.
TEST_F(IoTest, AnOutputIsNoMoreReadableThanWhatItIsMadeFrom) {
    const mode_t mask = umask(022);
    const gid_t own = getegid(), another = own + 1;
    struct Case {
        const char* what;
        mode_t source;
        gid_t source_gid;
        mode_t old;  // of the file it replaces; 0: none
        mode_t kept;
    } cases[] = {
        {"a private source", 0600, own, 0, 0600},
        {"a source its group may read", 0640, own, 0, 0640},
        {"a source another group may read", 0640, another, 0, 0600},
        {"a source all may read, another group", 0644, another, 0, 0644},
        {"a source all may read (the control)", 0644, own, 0, 0644},
        {"a private source over an output open to all", 0600, own, 0644, 0600},
        {"a source open to all over a private output", 0644, own, 0600, 0600},
    };
    for (const Case& c : cases)
        for (int how : {int(GEN_OUTPUT_SOURCED), int(GEN_OUTPUT_WHOLE)}) {
            SCOPED_TRACE(std::string(c.what) + " how " + std::to_string(how));
            const std::string name = path("out.bin");
            unlink(name.c_str());
            if (c.old != 0) {
                ASSERT_EQ(chmod(write("out.bin", "old").c_str(), c.old), 0);
            }
            gen_output_file f;
            ASSERT_TRUE(gen_output_open_how(&f, name.c_str(), "the test output", how | GEN_OUTPUT_OWNER_WRITES));
            gen_output_readable_as(&f, c.source, c.source_gid);
            struct stat st;
            ASSERT_EQ(fstat(f.fd, &st), 0);
            EXPECT_EQ(st.st_mode & 0077, 0u) << "while it is written";
            EXPECT_TRUE(gen_output_write(&f, "new", 3));
            EXPECT_TRUE(gen_output_close(&f));
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.kept);
            EXPECT_EQ(read(name), "new");
        }
    umask(mask);
}

// Files closed together take their names together, and only when every one
// of them is whole; when one fails (a full file system) none does, and every
// name keeps what it had.
TEST_F(IoTest, FilesClosedTogetherTakeTheirNamesTogether) {
    const char* names[3] = {"init.json", "messages.json", "data.bin"};
    gen_output_file f[3];
    for (int i = 0; i < 3; ++i) {
        write(names[i], "old");
        ASSERT_TRUE(gen_output_open_how(&f[i], path(names[i]).c_str(), "the test output", GEN_OUTPUT_WHOLE));
        EXPECT_TRUE(gen_output_write(&f[i], "new", 3));
    }
    EXPECT_EQ(host_test::dirEntries(dir).size(), 6u) << "three files under temporary names";
    EXPECT_EQ(read(path(names[0])), "old");
    EXPECT_TRUE(gen_output_close_all(f, 3));
    for (const char* n : names) EXPECT_EQ(read(path(n)), "new") << n;
    EXPECT_EQ(host_test::dirEntries(dir), (std::vector<std::string>{"data.bin", "init.json", "messages.json"}));

    SmallFilesystem small(dir);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here";
    for (int i = 0; i < 3; ++i) {
        const std::string p = small.path() + "/" + names[i];
        FILE* o = std::fopen(p.c_str(), "wb");
        ASSERT_NE(o, nullptr);
        std::fputs("old", o);
        std::fclose(o);
        ASSERT_TRUE(gen_output_open_how(&f[i], p.c_str(), "the test output", GEN_OUTPUT_WHOLE));
        EXPECT_TRUE(gen_output_write(&f[i], "new", 3));
    }
    const std::string record(10000, 'r');
    for (int writes = 0; gen_output_write(&f[2], record.data(), record.size()) && writes < 100000; ++writes) {
    }
    EXPECT_FALSE(gen_output_close_all(f, 3));
    EXPECT_EQ(f[2].error, ENOSPC);
    for (const char* n : names) EXPECT_EQ(read(small.path() + "/" + n), "old") << n;
    EXPECT_EQ(host_test::dirEntries(small.path()), (std::vector<std::string>{"data.bin", "init.json", "messages.json"}));
}

// A checked output file reports its first failure once, with the file and
// the reason, writes nothing more, and says so at close; a record that could
// not be written whole can be cut off again.
TEST_F(IoTest, CheckedOutputFileReportsItsFirstFailureOnce) {
    FullDeviceNode full(dir);
    if (!full.ok()) GTEST_SKIP() << "cannot make a device node here";
    gen_output_file f;
    ASSERT_TRUE(gen_output_open(&f, full.path().c_str(), "the test output"));
    EXPECT_TRUE(gen_output_write(&f, "", 0));
    EXPECT_FALSE(gen_output_write(&f, "abc", 3));
    EXPECT_FALSE(gen_output_write(&f, "def", 3));
    EXPECT_FALSE(gen_output_close(&f));
    EXPECT_EQ(f.error, ENOSPC);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].code, 3u);
    EXPECT_EQ(g_messages[0].text, "Cannot write the test output " + full.path() +
                                      ": No space left on device; nothing more is written to it");

    g_messages.clear();
    const std::string target = write("target", "not ours");
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
    gen_output_file g;
    EXPECT_FALSE(gen_output_open(&g, path("link").c_str(), "the test output"));
    EXPECT_FALSE(gen_output_write(&g, "x", 1));
    EXPECT_FALSE(gen_output_close(&g));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].text,
              "Cannot create the test output " + path("link") + ": it is a symbolic link, which is not followed");
    EXPECT_EQ(read(target), "not ours");

    SmallFilesystem small(dir);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here";
    g_messages.clear();
    gen_output_file h;
    ASSERT_TRUE(gen_output_open(&h, (small.path() + "/records").c_str(), "the test output"));
    const std::string record(10000, 'r');
    u64 whole = 0;
    while (gen_output_write(&h, record.data(), record.size())) whole = h.written;
    EXPECT_GT(whole, 0u);
    EXPECT_TRUE(gen_output_truncate(&h, whole));
    EXPECT_FALSE(gen_output_close(&h));
    EXPECT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(read(small.path() + "/records").size(), whole) << "the whole records stay, the cut one goes";
}

// The ways of opening an output file: appending keeps the bytes and refuses a
// link as the plain open does; a path a user named for a child's output
// follows its link and may be /dev/null; the stream form is close-on-exec.
TEST_F(IoTest, OutputOpenAppendsAndFollowsLinksOnlyWhenAsked) {
    const std::string log = write("log", "first\n");
    const std::string target = write("target", "not ours");
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
    struct Case {
        const char* what;
        std::string file;
        int how;
        bool opens;
        std::string log_after, target_after;
    } cases[] = {
        {"append to a file", log, GEN_OUTPUT_APPEND, true, "first\nmore", "not ours"},
        {"append through a link", path("link"), GEN_OUTPUT_APPEND, false, "first\n", "not ours"},
        {"truncate through a link", path("link"), 0, false, "first\n", "not ours"},
        {"a user's link, appended", path("link"), GEN_OUTPUT_APPEND | GEN_OUTPUT_FOLLOW_LINKS, true, "first\n",
         "not oursmore"},
        {"a user's link, truncated", path("link"), GEN_OUTPUT_FOLLOW_LINKS, true, "first\n", "more"},
        {"/dev/null named by a user", "/dev/null", GEN_OUTPUT_FOLLOW_LINKS, true, "first\n", "not ours"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("log", "first\n");
        write("target", "not ours");
        errno = 0;
        FILE* f = gen_fopen_output(c.file.c_str(), c.how);
        EXPECT_EQ(f != nullptr, c.opens);
        if (f) {
            EXPECT_TRUE(cloexec(fileno(f)));
            EXPECT_GE(std::fputs("more", f), 0);
            EXPECT_EQ(std::fclose(f), 0);
        } else {
            EXPECT_EQ(errno, ELOOP);
        }
        EXPECT_EQ(read(log), c.log_after);
        EXPECT_EQ(read(target), c.target_after);
    }
}

// A buffered checked file finds a failure when its buffer goes out (at a
// flush or the close), reports it once with the file and the reason, and
// drops what it still holds; formatted text takes the library's formats.
TEST_F(IoTest, BufferedOutputFileReportsTheFailureOfItsBuffer) {
    gen_output_file f;
    ASSERT_TRUE(gen_output_open_how(&f, path("text").c_str(), "the test output", GEN_OUTPUT_BUFFERED));
    ASSERT_NE(f.stream, nullptr);
    EXPECT_TRUE(gen_output_printf(&f, "0x%I64x %s\n", (u64)0x123456789aULL, "end"));
    EXPECT_EQ(read(path("text")), "") << "held in the buffer";
    EXPECT_TRUE(gen_output_flush(&f));
    EXPECT_EQ(read(path("text")), "0x123456789a end\n");
    EXPECT_TRUE(gen_output_close(&f));
    EXPECT_TRUE(g_messages.empty());

    // Opening quietly leaves the words to the caller.
    const std::string target = write("target", "not ours");
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
    EXPECT_FALSE(gen_output_open_how(&f, path("link").c_str(), "the test output",
                                     GEN_OUTPUT_BUFFERED | GEN_OUTPUT_QUIET_OPEN));
    EXPECT_EQ(f.error, ELOOP);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(read(target), "not ours");

    FullDeviceNode full(dir);
    if (!full.ok()) GTEST_SKIP() << "cannot make a device node here";
    for (bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "failure at a flush" : "failure at the close");
        g_messages.clear();
        gen_output_file g;
        ASSERT_TRUE(gen_output_open_how(&g, full.path().c_str(), "the test output", GEN_OUTPUT_BUFFERED));
        EXPECT_TRUE(gen_output_write(&g, "abc", 3)) << "fits in the buffer";
        if (flush) {
            EXPECT_FALSE(gen_output_flush(&g));
            EXPECT_FALSE(gen_output_write(&g, "def", 3)) << "nothing more after a failure";
        }
        EXPECT_FALSE(gen_output_close(&g));
        EXPECT_EQ(g.error, ENOSPC);
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0].text, "Cannot write the test output " + full.path() +
                                          ": No space left on device; nothing more is written to it");
    }
}

TEST_F(IoTest, FatalOpensAndSeeks) {
    gen_message_hook = saved_hook;  // the fatal texts go to standard error
    std::string d = path("sub");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    EXPECT_EXIT(gen_fopen_or_die(d.c_str(), "object file", "rb"), ::testing::ExitedWithCode(1),
                "fatal: Unable to open object file '" + d + "' for input: Is a directory");
    std::string nowhere = path("no/such");
    EXPECT_EXIT(gen_fopen_or_die(nowhere.c_str(), nullptr, "wb"), ::testing::ExitedWithCode(1),
                "Unable to open " + nowhere + " for output: No such file or directory");

    std::string p = write("a", "abc");
    FILE* f = gen_fopen_or_die(p.c_str(), "log", "a");
    EXPECT_EQ(gen_ftell64(f), 3);
    EXPECT_TRUE(cloexec(fileno(f)));
    std::fclose(f);

    f = gen_fopen_noinherit(p.c_str(), "rb");
    EXPECT_EQ(gen_safe_fseek("a", f, 2, SEEK_SET), 0);
    EXPECT_EXIT(gen_safe_fseek("a", f, -5, SEEK_SET), ::testing::ExitedWithCode(1),
                "seek failed to -5 in 'a'");
    EXPECT_EXIT(gen_safe_fseek64(nullptr, f, -16, SEEK_SET), ::testing::ExitedWithCode(1),
                "seek failed to 0xfffffffffffffff0 in file");
    std::fclose(f);
}

TEST_F(IoTest, MapRegionsAtUnalignedOffsets) {
    const u64 gran = gen_map_granularity();
    std::string content(gran * 3, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + 1);
    std::string p = write("m", content);

    const u64 offset = gran + 100;
    gen_mapped_region* region = nullptr;
    char* at = static_cast<char*>(gen_map_file_region(p.c_str(), 50, offset, true, false, &region));
    ASSERT_NE(at, nullptr);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->size, 150u);
    EXPECT_EQ(at - static_cast<char*>(region->view), 100);
    EXPECT_EQ(std::memcmp(at, content.data() + offset, 50), 0);
    EXPECT_EQ(gen_unmap_region(region), 0);

    // Length 0 maps up to the end of the file.
    at = static_cast<char*>(gen_map_file_region(p.c_str(), 0, offset, true, false, &region));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(region->size, gran * 2);
    gen_unmap_region(region);

    // Read-only past the end fails instead of faulting later.
    EXPECT_EQ(gen_map_file_region(p.c_str(), gran, gran * 3, true, false, &region), nullptr);
    EXPECT_EQ(region, nullptr);

    // Copy-on-write changes stay private; a shared writable map reaches the file.
    at = static_cast<char*>(gen_map_file_region(p.c_str(), 10, 0, false, true, &region));
    ASSERT_NE(at, nullptr);
    at[0] = 'Z';
    gen_unmap_region(region);
    EXPECT_EQ(read(p)[0], content[0]);
    at = static_cast<char*>(gen_map_file_region(p.c_str(), 10, 0, false, false, &region));
    ASSERT_NE(at, nullptr);
    at[0] = 'Z';
    gen_unmap_region(region);
    EXPECT_EQ(read(p)[0], 'Z');

    // A writable map past the end extends the file.
    at = static_cast<char*>(gen_map_file_region(p.c_str(), 10, gran * 3, false, false, &region));
    ASSERT_NE(at, nullptr);
    at[9] = 'E';
    gen_unmap_region(region);
    EXPECT_EQ(gen_file_size64(p.c_str()), i64(gran * 3 + 10));

    EXPECT_EQ(gen_map_handle_region(-1, 10, 0, true, false, &region), nullptr);
    EXPECT_EQ(gen_unmap_region(nullptr), -1);
}

// A writable map that extends a file on a disk without room for the new part
// fails at once, and the file keeps its size, instead of a SIGBUS at the
// first write into it; where the disk has room the new part is all there.
TEST_F(IoTest, MapPastTheEndOfAFullDiskFails) {
    SmallFilesystem small(dir);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here";
    const std::string p = small.path() + "/mapped";
    const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "head", 4), 4);
    gen_mapped_region* region = nullptr;
    errno = 0;
    EXPECT_EQ(gen_map_handle_region(fd, 1 << 20, 0, false, false, &region), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(region, nullptr);
    EXPECT_EQ(gen_file_size64(p.c_str()), 4);

    char* at = static_cast<char*>(gen_map_handle_region(fd, 32 * 1024, 0, false, false, &region));
    ASSERT_NE(at, nullptr);
    std::memset(at + 4, 'w', 32 * 1024 - 4);
    EXPECT_EQ(std::memcmp(at, "head", 4), 0);
    EXPECT_EQ(gen_unmap_region(region), 0);
    ::close(fd);
    EXPECT_EQ(read(p), "head" + std::string(32 * 1024 - 4, 'w'));
}

TEST_F(IoTest, CopyFileCopiesContentAndMode) {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += char('a' + i % 26);
    std::string from = write("from", data);
    ASSERT_EQ(chmod(from.c_str(), 0640), 0);
    std::string to = write("to", "old longer content that must go away entirely");
    ASSERT_EQ(gen_copy_file(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(read(to), data);
    gen_stat64_t rec;
    ASSERT_EQ(gen_stat64(to.c_str(), &rec), 0);
    EXPECT_EQ(rec.mode & 0777, 0640u);
    EXPECT_EQ(gen_copy_file(path("missing").c_str(), to.c_str()), -1);
    EXPECT_EQ(read(to), data);
    EXPECT_EQ(gen_copy_file(from.c_str(), path("no/dir/x").c_str()), -1);
}

TEST_F(IoTest, CopyFileFailuresAreErrorsAndLeaveNoPartialTarget) {
    // A read error (reading a directory) is a failure, not a complete copy.
    std::string d = path("sub");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    std::string to = path("to");
    EXPECT_EQ(gen_copy_file(d.c_str(), to.c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_NE(access(to.c_str(), F_OK), 0);

    std::string from = write("from", "data");
    // Copying a file onto itself (even under another name) keeps it intact.
    std::string link = path("link");
    ASSERT_EQ(::link(from.c_str(), link.c_str()), 0);
    EXPECT_EQ(gen_copy_file(from.c_str(), link.c_str()), -1);
    EXPECT_EQ(read(from), "data");
}

TEST_F(IoTest, SameFileTests) {
    std::string a = write("a", "1");
    std::string b = write("b", "1");
    std::string hard = path("hard");
    ASSERT_EQ(::link(a.c_str(), hard.c_str()), 0);
    EXPECT_TRUE(gen_same_file_by_path(a.c_str(), hard.c_str()));
    EXPECT_FALSE(gen_same_file_by_path(a.c_str(), b.c_str()));
    std::string dotted = dir + "/./sub/../a";
    EXPECT_TRUE(gen_same_file_by_path(a.c_str(), dotted.c_str()));
    std::string ghost1 = dir + "/x/../ghost/";
    std::string ghost2 = dir + "/ghost";
    EXPECT_TRUE(gen_same_file_by_path(ghost1.c_str(), ghost2.c_str()));
    EXPECT_TRUE(gen_same_file_by_path(nullptr, nullptr));
    EXPECT_FALSE(gen_same_file_by_path(a.c_str(), nullptr));
    EXPECT_EQ(gen_same_file_by_path_u8(a.c_str(), hard.c_str()), 1);
    // By name: differing base names answer false without asking the system.
    EXPECT_FALSE(gen_same_file_by_name(a.c_str(), hard.c_str()));
    EXPECT_FALSE(gen_same_file_by_name("a/x.c", "b/y.c"));
    EXPECT_FALSE(gen_same_file_by_name("x.c", "X.C"));
    gen_path_set_separator('\\');
    EXPECT_TRUE(gen_same_file_by_name("x.c", "X.C"));
    gen_path_set_separator('/');

    EXPECT_EQ(gen_link_file(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(gen_symlink_file(a.c_str(), b.c_str()), -1);
}

}  // namespace
