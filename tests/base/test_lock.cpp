// Lock files: names, taking and releasing, locks held by other processes,
// stale locks of dead owners, aged locks, hard errors and release at exit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "base/gen_file.h"
#include "base/gen_lock.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"

namespace {

std::vector<std::string> g_messages;

void capture(u32 code, const char* format, va_list args) {
    char buf[1024];
    gen_vsnprintf(buf, sizeof buf, format, args);
    g_messages.push_back(std::to_string(code) + ":" + buf);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string disk_text() {
    u64 id = 0;
    gen_disk_id(&id);
    char buf[40];
    std::snprintf(buf, sizeof buf, "Disk%llx", static_cast<unsigned long long>(id));
    return buf;
}

// Writes a lock file as an owner would: pid, length, text and NUL; bytes
// keeps only the first n bytes when given.
void write_lock(const std::string& path, u32 pid, const std::string& text, long bytes = -1) {
    std::string data(8, '\0');
    u32 len = static_cast<u32>(text.size() + 1);
    for (int i = 0; i < 4; ++i) {
        data[i] = static_cast<char>(pid >> (8 * i));
        data[4 + i] = static_cast<char>(len >> (8 * i));
    }
    data += text;
    data += '\0';
    if (bytes >= 0) data.resize(static_cast<size_t>(bytes));
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Dates the file the given number of seconds before time(), the clock the
// lock code judges ages by. time() may lag gettimeofday() by up to a clock
// tick, so a date taken from gettimeofday() just after a second begins
// would make the file look a second younger than meant.
void age(const std::string& path, int seconds) {
    struct timeval tv[2] = {};
    tv[0].tv_sec = time(nullptr) - seconds;
    tv[1] = tv[0];
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

// The id of a process that has ended (and been reaped).
u32 dead_pid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return static_cast<u32>(child);
}

// Runs fn in a child process that keeps running until released; the child
// reports through a pipe when fn is done.
class Holder {
public:
    template <class Fn>
    explicit Holder(Fn fn) {
        int up[2], down[2];
        EXPECT_EQ(pipe(up), 0);
        EXPECT_EQ(pipe(down), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            char c = fn() ? 'y' : 'n';
            if (write(up[1], &c, 1) != 1) _exit(2);
            if (read(down[0], &c, 1) < 0) _exit(2);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        release_ = down[1];
        char c = 0;
        EXPECT_EQ(read(up[0], &c, 1), 1);
        close(up[0]);
        ok_ = c == 'y';
    }
    ~Holder() {
        close(release_);
        waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ok_ = false;
};

class LockTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::string(testing::TempDir()) + "twk_lock_" + std::to_string(getpid());
        gen_remove_tree(dir_.c_str());
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        file_ = dir_ + "/x.port";
        lock_ = dir_ + "/x.lock";
        saved_hook_ = gen_message_hook;
        gen_message_hook = capture;
        g_messages.clear();
    }
    void TearDown() override {
        gen_message_hook = saved_hook_;
        gen_remove_tree(dir_.c_str());
    }
    std::string dir_, file_, lock_;
    gen_message_fn_t saved_hook_ = nullptr;
};

}  // namespace

TEST(LockName, ExtensionReplacedAndTrailingSeparatorMarked) {
    struct {
        const char* path;
        const char* lock;
    } cases[] = {
        {"x.port", "x.lock"},
        {"x", "x.lock"},
        {"/data/x.port", "/data/x.lock"},
        {"C:\\data\\x.port", "C:\\data\\x.lock"},
        {"d/", "d_.lock"},
        {"d\\", "d_.lock"},
        {"C:", "C_.lock"},
    };
    for (auto& c : cases) {
        char* name = gen_lock_file_name(c.path);
        EXPECT_STREQ(name, c.lock) << c.path;
        gen_delete(name);
    }
    EXPECT_EQ(gen_lock_file_name(nullptr), nullptr);
}

TEST_F(LockTest, TakeWritesOwnerAndReleaseRemoves) {
    gen_lock_t* lock = nullptr;
    bool error = true;
    ASSERT_TRUE(gen_lockfile(file_.c_str(), &lock, 0, 60, &error));
    EXPECT_FALSE(error);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(std::string(lock->name), lock_);

    FILE* f = std::fopen(lock_.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char head[8];
    ASSERT_EQ(std::fread(head, 1, 8, f), 8u);
    u32 pid = head[0] | head[1] << 8 | head[2] << 16 | static_cast<u32>(head[3]) << 24;
    u32 len = head[4] | head[5] << 8 | head[6] << 16 | static_cast<u32>(head[7]) << 24;
    std::string text(len, '\0');
    ASSERT_EQ(std::fread(&text[0], 1, len, f), len);
    std::fclose(f);
    EXPECT_EQ(pid, static_cast<u32>(getpid()));
    EXPECT_EQ(text, disk_text() + '\0');

    // Taken by us: a second attempt fails without error, even when the
    // lock file looks old.
    age(lock_, 120);
    gen_lock_t* second = reinterpret_cast<gen_lock_t*>(1);
    EXPECT_FALSE(gen_lockfile(file_.c_str(), &second, 0, 60, &error));
    EXPECT_EQ(second, nullptr);
    EXPECT_FALSE(error);
    EXPECT_TRUE(g_messages.empty());

    EXPECT_TRUE(gen_unlockfile(lock));
    EXPECT_FALSE(exists(lock_));
    EXPECT_FALSE(gen_unlockfile(nullptr));
    // Free again once released.
    ASSERT_TRUE(gen_lockfile_wait(file_.c_str(), &lock, 0, -1));
    EXPECT_TRUE(gen_unlockfile(lock));
}

TEST_F(LockTest, HeldByLiveProcessWaitsThenGivesUp) {
    Holder holder([&] {
        gen_lock_t* l = nullptr;
        return gen_lockfile_wait(file_.c_str(), &l, 0, -1);
    });
    ASSERT_TRUE(holder.ok());
    // An old file of a live owner is never broken for its age.
    age(lock_, 3600);
    gen_lock_t* lock = nullptr;
    bool error = true;
    EXPECT_FALSE(gen_lockfile(file_.c_str(), &lock, 0, 60, &error));
    EXPECT_FALSE(error);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gen_lockfile(file_.c_str(), &lock, 1, 60, &error));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_FALSE(error);
    EXPECT_EQ(lock, nullptr);
    EXPECT_TRUE(exists(lock_));
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(LockTest, ReleasedWhenTheHolderEndsAndWaitersGetIt) {
    // A holder that exits normally releases at exit; a waiter with a limit
    // then gets the lock.
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    pid_t child = fork();
    if (child == 0) {
        gen_lock_t* l = nullptr;
        char c = gen_lockfile_wait(file_.c_str(), &l, 0, -1) ? 'y' : 'n';
        if (write(up[1], &c, 1) != 1) _exit(2);
        usleep(300 * 1000);
        std::exit(0);  // the exit handler releases the lock
    }
    close(up[1]);
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    close(up[0]);
    ASSERT_EQ(c, 'y');
    gen_lock_t* lock = nullptr;
    EXPECT_TRUE(gen_lockfile_wait(file_.c_str(), &lock, 10, -1));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(gen_unlockfile(lock));
}

TEST_F(LockTest, ForkedChildLeavesTheParentsLockAlone) {
    gen_lock_t* lock = nullptr;
    ASSERT_TRUE(gen_lockfile_wait(file_.c_str(), &lock, 0, -1));
    pid_t child = fork();
    if (child == 0) std::exit(0);  // runs the exit handler over the inherited list
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(exists(lock_));
    gen_lock_t* other = nullptr;
    EXPECT_FALSE(gen_lockfile_wait(file_.c_str(), &other, 0, 1));
    EXPECT_TRUE(gen_unlockfile(lock));
    EXPECT_FALSE(exists(lock_));
}

TEST_F(LockTest, KilledOwnersLockIsBrokenAtOnce) {
    pid_t child = fork();
    if (child == 0) {
        gen_lock_t* l = nullptr;
        if (!gen_lockfile_wait(file_.c_str(), &l, 0, -1)) _exit(1);
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(exists(lock_));
    gen_lock_t* lock = nullptr;
    bool error = true;
    EXPECT_TRUE(gen_lockfile(file_.c_str(), &lock, 0, -1, &error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(g_messages.empty());
    // The lock's own lock used on the way is gone too.
    EXPECT_FALSE(exists(lock_ + ".lock"));
    EXPECT_TRUE(gen_unlockfile(lock));
}

TEST_F(LockTest, LeftBehindFilesJudgedByOwnerAndAge) {
    const std::string here = disk_text();
    const u32 dead = dead_pid();
    const u32 live = static_cast<u32>(getppid());
    struct Case {
        const char* what;
        u32 pid;
        std::string disk;
        long bytes;       // -1: whole header
        int age_seconds;  // 0: fresh
        int max_age;
        bool taken;
        std::string warning;  // expected warning prefix, empty for none
    } cases[] = {
        {"dead owner here", dead, here, -1, 0, -1, true, ""},
        {"dead owner, other case of text", dead, "disk" + here.substr(4), -1, 0, -1, true, ""},
        {"live owner here, fresh", live, here, -1, 0, 60, false, ""},
        {"dead owner elsewhere, fresh", dead, "Disk1234abcd", -1, 0, 60, false, ""},
        {"dead owner elsewhere, old", dead, "Disk1234abcd", -1, 61, 60,
         true, "4:Breaking lock from pid " + std::to_string(dead) + ", on " + lock_ + ". It is 6"},
        {"live owner here, old, never by age", live, here, -1, 3600, -1, false, ""},
        {"four bytes, dead owner", dead, here, 4, 0, -1, false, ""},
        {"four bytes, old", dead, here, 4, 120, 60, true, "4:Breaking lock from pid "},
        {"empty file, old", 0, here, 0, 120, 60, true,
         "4:Breaking lock on " + lock_ + ". It is more than 60 seconds old.\n"},
        {"zero length field, dead owner", dead, here, 8, 0, -1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_messages.clear();
        write_lock(lock_, c.pid, c.disk, c.bytes);
        if (c.age_seconds) age(lock_, c.age_seconds);
        gen_lock_t* lock = nullptr;
        bool error = true;
        EXPECT_EQ(gen_lockfile(file_.c_str(), &lock, 0, c.max_age, &error), c.taken);
        EXPECT_FALSE(error);
        if (c.warning.empty()) {
            EXPECT_TRUE(g_messages.empty()) << g_messages[0];
        } else {
            ASSERT_EQ(g_messages.size(), 1u);
            EXPECT_EQ(g_messages[0].substr(0, c.warning.size()), c.warning);
        }
        if (lock) {
            EXPECT_TRUE(gen_unlockfile(lock));
        } else {
            unlink(lock_.c_str());
        }
    }
}

TEST_F(LockTest, HardErrors) {
    gen_lock_t* lock = reinterpret_cast<gen_lock_t*>(1);
    bool error = false;
    // The directory of the lock file does not exist.
    EXPECT_FALSE(gen_lockfile((dir_ + "/missing/x.port").c_str(), &lock, 5, 60, &error));
    EXPECT_TRUE(error);
    EXPECT_EQ(lock, nullptr);

    // A stale lock that cannot be removed (here: a directory in its place).
    ASSERT_EQ(mkdir(lock_.c_str(), 0700), 0);
    age(lock_, 120);
    error = false;
    EXPECT_FALSE(gen_lockfile(file_.c_str(), &lock, 5, 60, &error));
    EXPECT_TRUE(error);
    ASSERT_FALSE(g_messages.empty());
    EXPECT_EQ(g_messages.back(), "4:Unable to remove stale lock file: " + lock_ + " (errno=21)");
}

TEST_F(LockTest, DiskIdentityIsStable) {
    u64 a = 0, b = 1;
    EXPECT_TRUE(gen_disk_id(&a));
    EXPECT_TRUE(gen_disk_id(&b));
    EXPECT_EQ(a, b);
    // The machine's identity: the first 64 bits of /etc/machine-id where
    // there is one (read here by other means), not the root's device number.
    std::ifstream in("/etc/machine-id");
    std::string text;
    if (in >> text && text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos &&
        text != std::string(32, '0')) {
        EXPECT_EQ(a, std::stoull(text.substr(0, 16), nullptr, 16));
    } else {
        struct stat st;
        ASSERT_EQ(stat("/", &st), 0);
        EXPECT_EQ(a, static_cast<u64>(st.st_dev));
    }
}
