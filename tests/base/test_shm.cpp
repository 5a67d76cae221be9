// Shared-memory segments: keys, create/open by key, views, release, and a
// second process that reads a segment given only its key.
#include "base/gen_shm.h"
#include "base/gen_shm_internal.h"
#include "base/gen_msg.h"
#include "base/test_child_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <pwd.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr u32 kSize = 8192;
const char* kKeyVar = "TWK_SHM_TEST_KEY";

bool name_exists(u32 key) {
    char name[32];
    snprintf(name, sizeof name, "/dev/shm/TWK_%u", key);
    return access(name, F_OK) == 0;
}

// The mark beside a segment this program made.
std::string mark_path(u32 key) { return "/dev/shm/TWK_" + std::to_string(key) + ".owner"; }
bool mark_exists(u32 key) { return access(mark_path(key).c_str(), F_OK) == 0; }

// The descriptors this process has open and what they name.
std::map<int, std::string> openFiles() {
    std::map<int, std::string> files;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (struct dirent* e = readdir(dir)) {
            const int fd = atoi(e->d_name);
            char target[256];
            const ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
            if (e->d_name[0] == '.' || fd == own || n < 0) continue;
            files[fd] = std::string(target, static_cast<size_t>(n));
        }
        closedir(dir);
    }
    return files;
}

// The keys a stale-segment test may judge.
std::set<u32> g_selected;

// Sets the segment's modification time a minute back.
void age(u32 key) {
    char name[32];
    snprintf(name, sizeof name, "/dev/shm/TWK_%u", key);
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    EXPECT_EQ(utimensat(AT_FDCWD, name, times, 0), 0) << name;
}

// Fills a view with a pattern that depends on the key and the position.
void write_pattern(u8* p, u32 size, u32 key) {
    for (u32 i = 0; i < size; ++i) p[i] = static_cast<u8>((i * 7u) ^ key);
}

bool has_pattern(const u8* p, u32 size, u32 key) {
    for (u32 i = 0; i < size; ++i)
        if (p[i] != static_cast<u8>((i * 7u) ^ key)) return false;
    return true;
}

// The permission column of /proc/self/maps for the mapping that starts at addr.
std::string map_perms(const void* addr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    char start[32];
    snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(addr));
    while (std::getline(maps, line))
        if (line.rfind(start, 0) == 0) {
            std::istringstream fields(line);
            std::string range, perms;
            fields >> range >> perms;
            return perms;
        }
    return "";
}

std::string g_messages;

void capture_message(u32 code, const char* format, va_list args) {
    char text[512];
    gen_vsnprintf(text, sizeof text, format, args);
    g_messages += std::to_string(code) + ":" + text + "\n";
}

// A child process makes a segment, never detaches it and ends, through its
// exit handlers or without them; the segment's key (0 when that failed).
u32 segmentOfAChild(bool exit_handlers) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pid_t child = fork();
    if (child == 0) {
        twk_shm_set_key_state(0, 0);
        u32 key = 0;
        if (twk_shmseg_create(&key, kSize, 1) < 0) _exit(2);
        if (write(fds[1], &key, sizeof key) != sizeof key) _exit(3);
        if (exit_handlers) exit(0);
        _exit(0);
    }
    close(fds[1]);
    u32 key = 0;
    if (child < 0 || read(fds[0], &key, sizeof key) != (ssize_t)sizeof key) key = 0;
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return key;
}

class ShmTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_hook_ = gen_message_hook;
        gen_message_hook = capture_message;
        g_messages.clear();
        twk_shm_set_key_state(0, 0);
    }
    void TearDown() override { gen_message_hook = saved_hook_; }
    gen_message_fn_t saved_hook_ = nullptr;
};

TEST_F(ShmTest, KeysComeFromCounterAndPid) {
    struct Case {
        u16 counter;
        u32 pid;
        u32 first, second;
    } cases[] = {
        {0, 1234, 1234, (1u << 16) | 1234},
        // The pid is ORed in whole: above 0xFFFF it overlaps the counter.
        {0, 0x10001, 0x10001, 0x10001},
        {2, 0x10001, 0x30001, 0x30001},
        // 0xFFFFFFFF is never a key: the counter moves past it and wraps.
        {0xFFFF, 0xFFFF, 0xFFFF, 0x1FFFF},
        {0xFFFE, 0xFFFF, 0xFFFEFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        twk_shm_set_key_state(c.counter, c.pid);
        EXPECT_EQ(twk_shm_make_key(), c.first) << c.counter << "/" << c.pid;
        EXPECT_EQ(twk_shm_make_key(), c.second) << c.counter << "/" << c.pid;
    }
}

TEST_F(ShmTest, FirstKeyOfAProcessIsItsPid) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A fresh child takes its own pid at its first key.
        twk_shm_set_key_state(0, 0);
        u32 keys[2] = {twk_shm_make_key(), twk_shm_make_key()};
        u32 pid = static_cast<u32>(getpid());
        bool ok = keys[0] == pid && keys[1] == ((1u << 16) | pid);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ShmTest, TwoViewsOfOneSegmentAndRelease) {
    const std::map<int, std::string> files = openFiles();
    u32 key = 0;
    i32 id = twk_shmseg_create(&key, kSize, 1);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(name_exists(key));
    EXPECT_TRUE(mark_exists(key));
    // The maker keeps its mark open while the segment lives; programs it
    // starts do not inherit it (they would keep the mark locked).
    int mark_fd = -1;
    for (const auto& [fd, target] : openFiles())
        if (target == mark_path(key)) mark_fd = fd;
    ASSERT_GE(mark_fd, 0);
    EXPECT_NE(fcntl(mark_fd, F_GETFD) & FD_CLOEXEC, 0);

    auto* a = static_cast<u8*>(twk_shmseg_attach(id, 0));
    auto* b = static_cast<u8*>(twk_shmat(id, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    write_pattern(a, kSize, key);
    EXPECT_TRUE(has_pattern(b, kSize, key));  // both views show the same memory

    // The first view is only unmapped; the segment stays, reachable by key.
    EXPECT_EQ(twk_shmseg_detach(a), 0);
    EXPECT_TRUE(name_exists(key));
    EXPECT_TRUE(has_pattern(b, kSize, key));

    // Detaching the view recorded last releases the segment, its name and
    // its mark.
    EXPECT_EQ(twk_shmdt(b), 0);
    EXPECT_FALSE(name_exists(key));
    EXPECT_FALSE(mark_exists(key));
    // The id is gone from the table: it cannot be attached any more.
    EXPECT_EQ(twk_shmseg_attach(id, 1), nullptr);
    EXPECT_EQ(openFiles(), files) << "the segment's and its mark's descriptors are closed";
}

// A segment opened by key that cannot be mapped (an empty one: a trace
// server's segment made but not yet sized) fails its attach with EINVAL,
// whatever errno held before, and is let go by twk_shmseg_close: its
// descriptor is closed, and its name, which is not this process's, stays.
// Close releases only a segment without a view: one with a view is released
// by its detach.
TEST_F(ShmTest, AnOpenedSegmentThatCannotBeMappedIsLetGo) {
    const std::map<int, std::string> files = openFiles();
    const u32 key = 0xE1000000u | (u32(getpid()) & 0xFFFFFF);
    char path[48];
    twk_shmseg_path(key, path, sizeof path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    const struct Made {
        const char* path;
        ~Made() { unlink(path); }
    } made{path};
    close(fd);
    const i32 id = twk_shmseg_open(key, nullptr);
    ASSERT_GE(id, 0);
    errno = EAGAIN;
    EXPECT_EQ(twk_shmseg_attach(id, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = EAGAIN;
    EXPECT_EQ(twk_shmseg_close(id), 0);
    EXPECT_EQ(errno, EAGAIN) << "kept";
    EXPECT_EQ(openFiles(), files) << "its descriptor is closed";
    EXPECT_TRUE(name_exists(key));
    EXPECT_EQ(twk_shmseg_close(id), -1) << "once";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(twk_shmseg_close(-1), -1);

    u32 own = 0;
    const i32 mapped = twk_shmseg_create(&own, kSize, 1);
    ASSERT_GE(mapped, 0);
    void* view = twk_shmseg_attach(mapped, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(twk_shmseg_close(mapped), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(fcntl(mapped, F_GETFD) >= 0, true) << "still open";
    EXPECT_EQ(twk_shmseg_detach(view), 0);
    EXPECT_FALSE(name_exists(own));
    EXPECT_EQ(openFiles(), files);
    EXPECT_EQ(g_messages, "");
}

TEST_F(ShmTest, ReadOnlyAttachMapsWithoutWrite) {
    u32 key = 0;
    i32 id = twk_shmget(&key, kSize, 1);
    ASSERT_GE(id, 0);
    void* w = twk_shmat(id, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(map_perms(w), "rw-s");
    void* r = twk_shmat(id, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(map_perms(r), "r--s");
    EXPECT_EQ(twk_shmdt(w), 0);
    EXPECT_EQ(twk_shmdt(r), 0);
    EXPECT_FALSE(name_exists(key));
}

TEST_F(ShmTest, OpeningFailures) {
    // A key that nobody created: -1 and no name left behind.
    u32 key = 0xFFFF0000u | static_cast<u32>(getpid() & 0xFFFF);
    ASSERT_FALSE(name_exists(key));
    EXPECT_EQ(twk_shmseg_create(&key, kSize, 0), -1);
    EXPECT_FALSE(name_exists(key));

    EXPECT_EQ(twk_shmseg_create(nullptr, kSize, 1), -1);
    EXPECT_EQ(twk_shmseg_create(&key, 0, 1), -1);  // a segment needs a size
    EXPECT_EQ(twk_shmseg_attach(-1, 0), nullptr);
    EXPECT_EQ(twk_shmseg_attach(0, 1), nullptr);  // stdin is no segment
    EXPECT_EQ(g_messages, "");
}

// What has a segment's name in /dev/shm without being a segment (another
// user may plant a FIFO there) is refused at once, with what it is: a FIFO
// that the opener may only read would otherwise hold the open until a writer
// came. The opener is another user than the planter where the test may
// change users; a watchdog ends an opener that blocks.
TEST_F(ShmTest, WhatIsNoSegmentIsRefusedWithoutBlocking) {
    const bool root = geteuid() == 0;
    constexpr uid_t kPlanter = 65534;
    struct Case {
        const char* name;
        mode_t type, mode;
        int status;        // the opener's exit status
        const char* text;  // what it writes: the reason, or the error's text
    } cases[] = {
        {"FIFO that the opener may only read", S_IFIFO, 0444, 1, "is a FIFO, not a regular file"},
        {"FIFO open to all", S_IFIFO, 0666, 1, "is a FIFO, not a regular file"},
        {"directory", S_IFDIR, 0555, 1, "is a directory, not a regular file"},
        {"symbolic link", S_IFLNK, 0777, 1, "is a symbolic link, not a regular file"},
        // Root's: a segment of another user would be refused for that.
        {"segment that the opener may only read", S_IFREG, 0444, 0, ""},
    };
    u32 index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 key = 0x80000000u | (index++ << 24) | (u32(getpid()) & 0xFFFFFF);
        char path[48];
        twk_shmseg_path(key, path, sizeof path);
        ASSERT_FALSE(name_exists(key)) << path;
        int made = -1;
        if (c.type == S_IFIFO) made = mkfifo(path, c.mode);
        if (c.type == S_IFDIR) made = mkdir(path, c.mode);
        if (c.type == S_IFLNK) made = symlink("/dev/null", path);
        if (c.type == S_IFREG) {
            made = open(path, O_WRONLY | O_CREAT | O_EXCL, c.mode);
            if (made >= 0) made = ftruncate(made, kSize) | close(made);
        }
        ASSERT_EQ(made, 0) << path << ": " << strerror(errno);
        const struct Planted {
            const char* path;
            bool dir;
            ~Planted() { dir ? rmdir(path) : unlink(path); }
        } planted{path, c.type == S_IFDIR};
        // mkfifo and mkdir take the umask off.
        EXPECT_EQ(c.type == S_IFLNK ? 0 : chmod(path, c.mode), 0);
        EXPECT_EQ(root && c.type != S_IFREG ? lchown(path, kPlanter, kPlanter) : 0, 0);
        const test_child::Run r = test_child::run([&] {
            test_child::become_another_user();
            const char* why = nullptr;
            const i32 id = twk_shmseg_open(key, &why);
            const int err = errno;
            std::fputs(id >= 0 ? "" : why ? why : strerror(err), stderr);
            if (id >= 0) _exit(twk_shmseg_attach(id, 1) != nullptr ? 0 : 12);
            _exit(why ? (err == ENODEV ? 1 : 13) : 2);
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.status) << r.status;
        EXPECT_EQ(r.err, c.text);
    }
}

// A segment is opened only when it belongs to the opener's own user or to
// root: anyone may take a name in /dev/shm first, and what they put there
// would be read as the trace server's. The refusal names the owner.
TEST_F(ShmTest, ASegmentOfAnotherUserIsRefusedNamingItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "segments of other users need root";
    const passwd* nobody = getpwuid(65534);
    const std::string refusal = "is owned by user " + std::string(nobody ? nobody->pw_name + std::string(" ") : "") +
                                "(uid 65534), not by this program's user or root";
    struct Case {
        const char* name;
        uid_t owner, opener;
        bool opened;
    } cases[] = {
        {"another user's, opened by root", 65534, 0, false},
        {"another user's, opened by a third user", 65534, 4321, false},
        {"the opener's own", 4321, 4321, true},
        {"root's, opened by another user", 0, 4321, true},
        {"root's, opened by root", 0, 0, true},
    };
    u32 index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 key = 0x90000000u | (index++ << 24) | (u32(getpid()) & 0xFFFFFF);
        char path[48];
        twk_shmseg_path(key, path, sizeof path);
        ASSERT_FALSE(name_exists(key)) << path;
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
        const struct Made {
            const char* path;
            ~Made() { unlink(path); }
        } made{path};
        u8 pattern[kSize];
        write_pattern(pattern, kSize, key);
        EXPECT_EQ(write(fd, pattern, kSize), ssize_t(kSize));
        EXPECT_EQ(fchown(fd, c.owner, c.owner) | close(fd), 0);
        const test_child::Run r = test_child::run([&] {
            if (c.opener != 0 && (setgroups(0, nullptr) != 0 || setgid(c.opener) != 0 || setuid(c.opener) != 0))
                _exit(10);
            const char* why = nullptr;
            const i32 id = twk_shmseg_open(key, &why);
            const int err = errno;
            if (id < 0) {
                std::fputs(why ? why : strerror(err), stderr);
                _exit(err == EPERM ? 1 : 13);
            }
            const auto* view = static_cast<const u8*>(twk_shmseg_attach(id, 1));
            _exit(view && has_pattern(view, kSize, key) ? 0 : 12);
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == (c.opened ? 0 : 1)) << r.status;
        EXPECT_EQ(r.err, c.opened ? "" : refusal);
        EXPECT_EQ(g_messages, "");
    }
}

TEST_F(ShmTest, DetachOfUnknownAddressOnlyUnmaps) {
    u32 key = 0;
    i32 id = twk_shmseg_create(&key, kSize, 1);
    ASSERT_GE(id, 0);
    int local = 0;
    EXPECT_EQ(twk_shmseg_detach(&local), -1);
    // A null address must not release the segment that was never attached.
    EXPECT_EQ(twk_shmseg_detach(nullptr), -1);
    EXPECT_TRUE(name_exists(key));
    void* v = twk_shmseg_attach(id, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(twk_shmseg_detach(v), 0);
    EXPECT_FALSE(name_exists(key));
}

TEST_F(ShmTest, TakenKeyMovesOnToTheNextCounterValue) {
    // With a pid above 0xFFFF, counters 0 and 1 give the same key.
    u32 pid = 0x10000u | static_cast<u32>(getpid());
    twk_shm_set_key_state(0, pid);
    u32 k1 = 0, k2 = 0;
    i32 id1 = twk_shmseg_create(&k1, kSize, 1);
    twk_shm_set_key_state(1, pid);
    i32 id2 = twk_shmseg_create(&k2, kSize, 1);
    ASSERT_GE(id1, 0);
    ASSERT_GE(id2, 0);
    EXPECT_EQ(k1, pid);
    EXPECT_EQ(k2, (2u << 16) | pid);
    void* v1 = twk_shmat(id1, 0);
    void* v2 = twk_shmat(id2, 0);
    EXPECT_EQ(twk_shmdt(v1), 0);
    EXPECT_EQ(twk_shmdt(v2), 0);
    EXPECT_FALSE(name_exists(k1));
    EXPECT_FALSE(name_exists(k2));
}

TEST_F(ShmTest, CreateStopsWhenNoKeyIsFree) {
    // With all upper pid bits set every counter value gives the same key, so
    // once that name exists no key is free.
    u32 pid = 0xFFFF0000u | static_cast<u32>(getpid() & 0xFFFE);
    twk_shm_set_key_state(0, pid);
    u32 k1 = 0, k2 = 0;
    i32 id1 = twk_shmseg_create(&k1, kSize, 1);
    ASSERT_GE(id1, 0);
    EXPECT_EQ(twk_shmseg_create(&k2, kSize, 1), -1);
    EXPECT_EQ(k2, pid);  // the last key tried
    EXPECT_NE(g_messages.find("3:twk_shmseg_create: no free key"), std::string::npos)
        << g_messages;
    void* v = twk_shmat(id1, 0);
    EXPECT_EQ(twk_shmdt(v), 0);
    EXPECT_FALSE(name_exists(k1));
}

TEST_F(ShmTest, NamesAreRemovedAtExitOnlyByTheirMaker) {
    u32 mine = 0;
    i32 id = twk_shmseg_create(&mine, kSize, 1);
    ASSERT_GE(id, 0);
    // The child makes a segment, never detaches it, and exits normally.
    const u32 child_key = segmentOfAChild(true);
    ASSERT_NE(child_key, 0u);
    EXPECT_FALSE(name_exists(child_key));  // removed at the child's exit
    EXPECT_FALSE(mark_exists(child_key));
    EXPECT_TRUE(name_exists(mine));        // the parent's survives the child
    void* v = twk_shmat(id, 0);
    EXPECT_EQ(twk_shmdt(v), 0);
    EXPECT_FALSE(name_exists(mine));
}

// Runs in a second process started by the test below, given only the key.
TEST(ShmChildProcess, ReadsPatternByKey) {
    const char* text = getenv(kKeyVar);
    if (!text) GTEST_SKIP() << "runs only as the second process of CrossProcess";
    u32 key = static_cast<u32>(strtoul(text, nullptr, 10));
    i32 id = twk_shmseg_create(&key, 0, 0);
    ASSERT_GE(id, 0);
    auto* p = static_cast<const u8*>(twk_shmseg_attach(id, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(map_perms(p), "r--s");
    EXPECT_TRUE(has_pattern(p, kSize, key));
    EXPECT_EQ(twk_shmseg_detach(const_cast<u8*>(p)), 0);
    // Opening is not owning: the maker's name is still there.
    EXPECT_TRUE(name_exists(key));
    printf("child verified key %u\n", key);
}

TEST_F(ShmTest, CrossProcess) {
    u32 key = 0;
    i32 id = twk_shmseg_create(&key, kSize, 1);
    ASSERT_GE(id, 0);
    auto* p = static_cast<u8*>(twk_shmseg_attach(id, 0));
    ASSERT_NE(p, nullptr);
    write_pattern(p, kSize, key);

    char out_path[] = "/tmp/twk_shm_child_XXXXXX";
    int out_fd = mkstemp(out_path);
    ASSERT_GE(out_fd, 0);
    close(out_fd);

    std::string key_env = std::string(kKeyVar) + "=" + std::to_string(key);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, kKeyVar, strlen(kKeyVar)) != 0) envp.push_back(*e);
    envp.push_back(key_env.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ShmChildProcess.ReadsPatternByKey";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_TRUNC, 0);
    pid_t child = 0;
    int rc = posix_spawn(&child, exe, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    std::ifstream in(out_path);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(out_path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("child verified key " + std::to_string(key)), std::string::npos)
        << output;

    EXPECT_EQ(twk_shmseg_detach(p), 0);
    EXPECT_FALSE(name_exists(key));
}

TEST_F(ShmTest, ViewSizeIsTheSegmentsSize) {
    u32 key = 0;
    i32 id = twk_shmseg_create(&key, kSize, 1);
    ASSERT_GE(id, 0);
    void* v = twk_shmseg_attach(id, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(twk_shmseg_view_size(v), kSize);
    // Addresses that are no view of a segment have no size.
    EXPECT_EQ(twk_shmseg_view_size(static_cast<u8*>(v) + 1), 0u);
    EXPECT_EQ(twk_shmseg_view_size(nullptr), 0u);
    EXPECT_EQ(twk_shmseg_detach(v), 0);
    EXPECT_EQ(twk_shmseg_view_size(v), 0u);
}

// However many segments the process holds: two as the plug-in's two output
// buffers, 80 as 40 connections of the router that have each decoded.
TEST_F(ShmTest, TerminationSignalsRemoveTheProcessesSegments) {
    constexpr unsigned kMost = 80;
    for (unsigned count : {2u, kMost})
        for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::to_string(count) + " segments, " + strsignal(signo));
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child makes its segments and waits to be ended.
                alarm(60);  // a watchdog, should the signal never come
                twk_shm_set_key_state(0, 0);
                twk_shm_remove_on_signals();
                u32 keys[kMost] = {};
                for (unsigned i = 0; i < count; ++i)
                    if (twk_shmseg_create(&keys[i], kSize, 1) < 0) _exit(2);
                if (write(fds[1], keys, sizeof keys) != sizeof keys) _exit(3);
                for (;;) pause();
            }
            close(fds[1]);
            u32 keys[kMost] = {};
            ASSERT_EQ(read(fds[0], keys, sizeof keys), (ssize_t)sizeof keys);
            close(fds[0]);
            for (unsigned i = 0; i < count; ++i) EXPECT_TRUE(name_exists(keys[i]) && mark_exists(keys[i])) << i;
            kill(child, signo);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // The signal still ends the process as it would have.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
            unsigned left = 0;
            for (unsigned i = 0; i < count; ++i) {
                left += name_exists(keys[i]) + mark_exists(keys[i]);
                if (name_exists(keys[i])) shm_unlink(("/TWK_" + std::to_string(keys[i])).c_str());
                if (mark_exists(keys[i])) unlink(mark_path(keys[i]).c_str());
            }
            EXPECT_EQ(left, 0u) << "segments and marks left behind";
        }
}

// A clean-up signal ignored when the process starts (nohup, trap '' HUP)
// stays ignored: the segments and marks stay, and the process goes on; a
// signal that is not ignored still removes them and ends the process.
TEST_F(ShmTest, SignalsIgnoredAtStartStayIgnored) {
    for (int ignored : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(ignored));
        const int other = ignored == SIGTERM ? SIGINT : SIGTERM;
        int to_parent[2], to_child[2];
        ASSERT_EQ(pipe(to_parent), 0);
        ASSERT_EQ(pipe(to_child), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(ignored, SIG_IGN);
            twk_shm_set_key_state(0, 0);
            twk_shm_remove_on_signals();
            u32 key = 0;
            if (twk_shmseg_create(&key, kSize, 1) < 0) _exit(2);
            if (write(to_parent[1], &key, sizeof key) != sizeof key) _exit(3);
            // Told to go on after the ignored signal: it says its segment is
            // still usable, then waits for the next.
            char go = 0;
            if (read(to_child[0], &go, 1) != 1) _exit(4);
            const u32 alive = name_exists(key) && mark_exists(key) ? key : 0;
            if (write(to_parent[1], &alive, sizeof alive) != sizeof alive) _exit(5);
            for (;;) pause();
        }
        close(to_parent[1]);
        close(to_child[0]);
        u32 key = 0;
        ASSERT_EQ(read(to_parent[0], &key, sizeof key), (ssize_t)sizeof key);
        ASSERT_EQ(kill(child, ignored), 0);
        // A signal sent to a process is taken before it runs on.
        ASSERT_EQ(write(to_child[1], "g", 1), 1);
        u32 alive = 0;
        ASSERT_EQ(read(to_parent[0], &alive, sizeof alive), (ssize_t)sizeof alive);
        EXPECT_EQ(alive, key) << "the segment or its mark was removed";
        EXPECT_TRUE(name_exists(key));
        EXPECT_TRUE(mark_exists(key));
        kill(child, other);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == other) << status;
        EXPECT_FALSE(name_exists(key));
        EXPECT_FALSE(mark_exists(key));
        close(to_parent[0]);
        close(to_child[1]);
    }
}

// A handler of the program's own that lets the process go on after a
// clean-up signal: the names went with the signal, and the release later
// does not remove them a second time, when another maker may have made a
// segment under that name meanwhile.
TEST_F(ShmTest, NamesRemovedByASignalAreNotRemovedAgain) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGTERM, [](int) {});
        twk_shm_set_key_state(0, 0);
        twk_shm_remove_on_signals();
        u32 key = 0;
        const i32 id = twk_shmseg_create(&key, kSize, 1);
        if (id < 0) _exit(2);
        void* view = twk_shmseg_attach(id, 0);
        if (!view) _exit(3);
        raise(SIGTERM);
        if (name_exists(key) || mark_exists(key)) _exit(4);
        // Another maker takes the name.
        const std::string name = "/TWK_" + std::to_string(key);
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) _exit(5);
        close(fd);
        const bool kept = twk_shmseg_detach(view) == 0 && name_exists(key);
        shm_unlink(name.c_str());
        _exit(kept ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: left by the signal, 6: another maker's segment removed";
}

TEST_F(ShmTest, StaleSegmentsOfEndedProcessesAreRemoved) {
    // The child ends without its exit handlers, as a killed process would.
    const u32 stale = segmentOfAChild(false);
    ASSERT_NE(stale, 0u);
    ASSERT_TRUE(name_exists(stale));
    // Only the test's own segments are looked at, never other processes'.
    g_selected = {stale};
    auto only_selected = [](u32 key) { return g_selected.count(key) != 0; };
    // Only segments unchanged for a while are judged: this one is too new.
    EXPECT_EQ(twk_shm_remove_stale_selected(only_selected), 0);
    EXPECT_TRUE(name_exists(stale));
    age(stale);

    // A segment of this running process is kept, however old.
    u32 mine = 0;
    i32 id = twk_shmseg_create(&mine, kSize, 1);
    ASSERT_GE(id, 0);
    age(mine);
    g_selected = {stale, mine};
    // The program sweeps /dev/shm as it starts, and tests running beside
    // this one start it: such a sweep may hold the stale segment's mark at
    // this moment, or remove the segment first. The sweep is repeated until
    // the segment has gone; it went once, by this sweep or by theirs.
    int removed = twk_shm_remove_stale_selected(only_selected);
    for (int i = 0; i < 200 && removed == 0 && name_exists(stale); i++) {
        usleep(10000);
        removed += twk_shm_remove_stale_selected(only_selected);
    }
    EXPECT_LE(removed, 1);
    EXPECT_FALSE(name_exists(stale));
    EXPECT_FALSE(mark_exists(stale));
    EXPECT_TRUE(name_exists(mine));
    EXPECT_TRUE(mark_exists(mine));
    void* v = twk_shmat(id, 0);
    EXPECT_EQ(twk_shmdt(v), 0);
    EXPECT_FALSE(name_exists(mine));
}

// A segment of this program's making, by a child that is then killed
// outright (SIGKILL: no exit handler, no signal handler runs); its key, and
// the child's pid in *pid.
u32 segmentOfAKilledChild(pid_t* pid) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pid_t child = fork();
    if (child == 0) {
        twk_shm_set_key_state(0, 0);
        twk_shm_remove_on_signals();
        u32 key = 0;
        if (twk_shmseg_create(&key, kSize, 1) < 0) _exit(2);
        if (write(fds[1], &key, sizeof key) != sizeof key) _exit(3);
        for (;;) pause();
    }
    close(fds[1]);
    u32 key = 0;
    if (child < 0 || read(fds[0], &key, sizeof key) != (ssize_t)sizeof key) key = 0;
    close(fds[0]);
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    *pid = child;
    return key;
}

// A segment made the way a trace server or a user makes one: a plain shared
// memory object under a "TWK_<key>" name, here by a child process that ends.
bool foreignSegment(u32 key) {
    pid_t child = fork();
    if (child == 0) {
        const std::string name = "/TWK_" + std::to_string(key);
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        _exit(fd >= 0 && ftruncate(fd, kSize) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The start-up sweep removes only what this program made and what a killed
// process left: segments of other makers stay, whatever their key or age.
TEST_F(ShmTest, SweepRemovesOnlyThisProgramsSegmentsOfEndedMakers) {
    pid_t dead = 0;
    // Left by a process killed outright: removed (the recovery).
    const u32 killed = segmentOfAKilledChild(&dead);
    ASSERT_NE(killed, 0u);
    ASSERT_TRUE(name_exists(killed));
    ASSERT_TRUE(mark_exists(killed));

    // Another maker's segments, under keys whose pid bits name the dead
    // process (the sweep once took every such key for a leftover of its own).
    const u32 foreign = (7u << 16) | u32(dead);
    ASSERT_FALSE(name_exists(foreign));
    ASSERT_TRUE(foreignSegment(foreign));
    // A random key, as the trace server's raw-data segments have.
    const u32 random_key = 0xA5000000u | (u32(getpid()) & 0xFFFF) << 4 | 0x9;
    ASSERT_FALSE(name_exists(random_key));
    ASSERT_TRUE(foreignSegment(random_key));

    // A second killed process's segment whose name another maker then took:
    // its mark is left over and does not describe the segment there now.
    pid_t dead2 = 0;
    const u32 retaken = segmentOfAKilledChild(&dead2);
    ASSERT_NE(retaken, 0u);
    ASSERT_EQ(unlink(("/dev/shm/TWK_" + std::to_string(retaken)).c_str()), 0);
    ASSERT_TRUE(foreignSegment(retaken));

    // A third whose maker's id now names a running process (process 1,
    // which started long before): its start time tells the two apart.
    pid_t dead3 = 0;
    const u32 reused = segmentOfAKilledChild(&dead3);
    ASSERT_NE(reused, 0u);
    std::string mark = readText(mark_path(reused));
    const std::string was = "pid=" + std::to_string(dead3) + " ";
    ASSERT_NE(mark.find(was), std::string::npos) << mark;
    mark.replace(mark.find(was), was.size(), "pid=1 ");
    std::ofstream(mark_path(reused), std::ios::trunc) << mark;

    // A mark alone: its segment went, its maker ended.
    pid_t dead4 = 0;
    const u32 orphan = segmentOfAKilledChild(&dead4);
    ASSERT_NE(orphan, 0u);
    ASSERT_EQ(unlink(("/dev/shm/TWK_" + std::to_string(orphan)).c_str()), 0);

    // This running process's own segment.
    u32 mine = 0;
    i32 id = twk_shmseg_create(&mine, kSize, 1);
    ASSERT_GE(id, 0);
    // And one whose mark names an ended process: its maker's lock on the
    // mark, not the process id, tells that it runs.
    u32 renamed = 0;
    i32 renamed_id = twk_shmseg_create(&renamed, kSize, 1);
    ASSERT_GE(renamed_id, 0);
    mark = readText(mark_path(renamed));
    const std::string self = "pid=" + std::to_string(getpid()) + " ";
    ASSERT_NE(mark.find(self), std::string::npos) << mark;
    mark.replace(mark.find(self), self.size(), "pid=" + std::to_string(dead) + " ");
    std::ofstream(mark_path(renamed), std::ios::trunc) << mark;

    for (u32 key : {killed, foreign, random_key, retaken, reused, mine, renamed}) age(key);
    g_selected = {killed, foreign, random_key, retaken, reused, orphan, mine, renamed};
    auto only_selected = [](u32 key) { return g_selected.count(key) != 0; };

    struct Row {
        const char* what;
        u32 key;
        bool segment_stays, mark_stays;
    } rows[] = {
        {"killed maker", killed, false, false},
        {"another maker, key naming a dead pid", foreign, true, false},
        {"another maker, random key", random_key, true, false},
        {"name retaken by another maker", retaken, true, false},
        {"maker's id reused by a running process", reused, false, false},
        {"mark without segment", orphan, false, false},
        {"running maker", mine, true, true},
        {"running maker, mark naming an ended process", renamed, true, true},
    };
    // A sweep of a program that a test beside this one starts may hold a
    // mark at this moment, or remove some of them first: the sweep is
    // repeated until everything that is to go has gone. Two segments go,
    // by this sweep or by theirs.
    auto left = [&rows] {
        for (const Row& r : rows)
            if ((!r.segment_stays && name_exists(r.key)) || (!r.mark_stays && mark_exists(r.key))) return true;
        return false;
    };
    int removed = twk_shm_remove_stale_selected(only_selected);
    for (int i = 0; i < 200 && left(); i++) {
        usleep(10000);
        removed += twk_shm_remove_stale_selected(only_selected);
    }
    EXPECT_LE(removed, 2);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(name_exists(r.key), r.segment_stays);
        EXPECT_EQ(mark_exists(r.key), r.mark_stays);
    }

    for (i32 own : {id, renamed_id}) EXPECT_EQ(twk_shmdt(twk_shmat(own, 0)), 0);
    for (u32 key : {foreign, random_key, retaken}) shm_unlink(("/TWK_" + std::to_string(key)).c_str());
    for (u32 key : {killed, foreign, random_key, retaken, reused, orphan, mine, renamed}) {
        EXPECT_FALSE(name_exists(key));
        EXPECT_FALSE(mark_exists(key));
    }
}


// A maker that gets the key of a mark left alone takes the mark over: it
// then names the new maker and is kept as long as that maker runs.
TEST_F(ShmTest, MakerTakesOverALeftoverMark) {
    pid_t dead = 0;
    const u32 left = segmentOfAKilledChild(&dead);
    ASSERT_NE(left, 0u);
    ASSERT_EQ(unlink(("/dev/shm/TWK_" + std::to_string(left)).c_str()), 0);
    ASSERT_TRUE(mark_exists(left));

    twk_shm_set_key_state(0, static_cast<u32>(dead));
    u32 key = 0;
    i32 id = twk_shmseg_create(&key, kSize, 1);
    ASSERT_GE(id, 0);
    EXPECT_EQ(key, left);
    EXPECT_NE(readText(mark_path(key)).find("pid=" + std::to_string(getpid()) + " "), std::string::npos);
    age(key);
    g_selected = {key};
    EXPECT_EQ(twk_shm_remove_stale_selected([](u32 k) { return g_selected.count(k) != 0; }), 0);
    EXPECT_TRUE(name_exists(key));
    EXPECT_TRUE(mark_exists(key));
    EXPECT_EQ(twk_shmdt(twk_shmat(id, 0)), 0);
    EXPECT_FALSE(name_exists(key));
    EXPECT_FALSE(mark_exists(key));
}

// What happens in the gap of a sweep, between judging the leftovers of a key
// stale and removing them: another process sweeps the same leftovers, and
// then a live process makes its segment under the keys of the dead maker (a
// process that got the dead maker's pid makes the same keys).
struct Gap {
    pid_t dead = 0;           // whose leftovers are swept
    int other_removed = -1;   // what the other sweeper removed
    pid_t maker = 0;          // the live maker
    u32 maker_key = 0;        // and its segment's key
    int release = -1;         // closing it makes the live maker end
} g_gap;

bool selectedKey(u32 key) { return g_selected.count(key) != 0; }

void actInTheGap(u32) {
    twk_shm_set_sweep_hook(nullptr);  // the processes in the gap sweep plainly
    int result[2], release[2];
    if (pipe(result) != 0) return;
    pid_t sweeper = fork();
    if (sweeper == 0) {
        const int removed = twk_shm_remove_stale_selected(selectedKey);
        _exit(write(result[1], &removed, sizeof removed) == sizeof removed ? 0 : 1);
    }
    if (sweeper > 0 && waitpid(sweeper, nullptr, 0) == sweeper &&
        read(result[0], &g_gap.other_removed, sizeof(int)) != sizeof(int))
        g_gap.other_removed = -1;
    if (pipe(release) != 0) return;
    g_gap.maker = fork();
    if (g_gap.maker == 0) {
        close(release[1]);
        twk_shm_set_key_state(0, static_cast<u32>(g_gap.dead));
        u32 key = 0;
        if (twk_shmseg_create(&key, kSize, 1) < 0) _exit(2);
        if (write(result[1], &key, sizeof key) != sizeof key) _exit(3);
        char byte;
        while (read(release[0], &byte, 1) > 0) {
        }
        exit(0);  // its exit handlers release the segment
    }
    close(release[0]);
    g_gap.release = release[1];
    if (g_gap.maker < 0 || read(result[0], &g_gap.maker_key, sizeof(u32)) != sizeof(u32)) g_gap.maker_key = 0;
    close(result[0]);
    close(result[1]);
}

// A sweep removes only the leftovers it judged: neither another sweeper that
// removes them first nor a live maker that takes their key meanwhile makes it
// remove the live maker's segment or its mark.
TEST_F(ShmTest, SweepRemovesNothingThatALiveMakerTookInItsGap) {
    struct Case {
        const char* what;
        bool segment_left;  // else only its mark is left
    } cases[] = {
        {"segment and mark of a killed maker", true},
        {"mark alone of a killed maker", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_gap = Gap{};
        const u32 stale = segmentOfAKilledChild(&g_gap.dead);
        ASSERT_NE(stale, 0u);
        if (c.segment_left)
            age(stale);
        else
            ASSERT_EQ(unlink(("/dev/shm/TWK_" + std::to_string(stale)).c_str()), 0);
        g_selected.clear();
        for (u32 counter = 0; counter < 4; ++counter) g_selected.insert(counter << 16 | u32(g_gap.dead));

        twk_shm_set_sweep_hook(actInTheGap);
        const int removed = twk_shm_remove_stale_selected(selectedKey);
        twk_shm_set_sweep_hook(nullptr);
        ASSERT_NE(g_gap.maker_key, 0u) << "the live maker made its segment";

        // The leftover segment is removed once, by one of the sweepers.
        EXPECT_EQ(removed + g_gap.other_removed, c.segment_left ? 1 : 0);
        EXPECT_TRUE(name_exists(g_gap.maker_key)) << "the live segment stays";
        EXPECT_TRUE(mark_exists(g_gap.maker_key)) << "and its mark";
        EXPECT_NE(readText(mark_path(g_gap.maker_key)).find("pid=" + std::to_string(g_gap.maker) + " "),
                  std::string::npos)
            << "naming the live maker";
        if (g_gap.maker_key != stale) {
            EXPECT_FALSE(name_exists(stale));
            EXPECT_FALSE(mark_exists(stale));
        }

        // The live maker removes its own segment when it ends.
        close(g_gap.release);
        int status = 0;
        ASSERT_EQ(waitpid(g_gap.maker, &status, 0), g_gap.maker);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (u32 key : g_selected) {
            EXPECT_FALSE(name_exists(key)) << key;
            EXPECT_FALSE(mark_exists(key)) << key;
            shm_unlink(("/TWK_" + std::to_string(key)).c_str());
            shm_unlink(("/TWK_" + std::to_string(key) + ".owner").c_str());
        }
    }
}

}  // namespace
