// Event log in mapped files: every scenario runs in a fresh process, since the
// ring size and the mapped-log decision are taken once per process.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/full_targets.h"
#include "base/kitel.h"
#include "base/kitel_internal.h"
#include "base/test_kitel_reader.h"
#include "host/test_temp_dir.h"

namespace {

u32 my_tid() { return static_cast<u32>(syscall(SYS_gettid)); }

off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string make_temp_dir() {
    char tmpl[] = "/tmp/twk_kitel_map_XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

void remove_tree(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cleanup failed\n");
}

#define CHECK_OR_EXIT(cond)                                              \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            _exit(1);                                                    \
        }                                                                \
    } while (0)

// Logs in a thread with mapped logs on; checks the file while the thread
// runs, its resizing, and that the thread's end dumps the log and removes the
// mapped file.
void mapped_scenario() {
    std::string dir = make_temp_dir();
    CHECK_OR_EXIT(!dir.empty());
    std::string logs = dir + "/logs";
    setenv("TWK_RNE_DUMP_PATH", logs.c_str(), 1);
    setenv("TWK_KITEL_LOG_SIZE", "64k", 1);
    unsetenv("TWK_KITEL_NO_MAP_LOGS");
    std::string prefix = logs + "/" + std::to_string(getpid()) + "_";
    u32 tid = 0;
    std::thread t([&] {
        tid = my_tid();
        KITEL_LogString("m", "first");
        std::string map = prefix + std::to_string(tid) + "_map.rne";
        CHECK_OR_EXIT(KITEL_RingSize() == 65536);
        CHECK_OR_EXIT(file_size(map) == 65536 + KITEL_HEADER_SIZE);
        // The file is the log: header and ring in one mapping.
        kitel_test::Log log = kitel_test::parse(kitel_test::read_file(map));
        CHECK_OR_EXIT(log.ok);
        CHECK_OR_EXIT(log.thread_id == tid);
        CHECK_OR_EXIT(!log.records.empty() && log.records.back().text == "first");

        KITEL_RewriteMappedLogs(131072);
        CHECK_OR_EXIT(KITEL_RingSize() == 131072);
        CHECK_OR_EXIT(file_size(map) == 131072 + KITEL_HEADER_SIZE);
        kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
        CHECK_OR_EXIT(h->write_pos == h->ring_start);
        CHECK_OR_EXIT(h->limit == h->ring_start + 131072 - KITEL_LIMIT_RESERVE);
        CHECK_OR_EXIT(h->thread_id == tid);
        KITEL_LogString("m", "after resize");
        log = kitel_test::parse(kitel_test::read_file(map));
        CHECK_OR_EXIT(log.ok);
        CHECK_OR_EXIT(log.records.size() >= 1 && log.records.back().text == "after resize");
        KITEL_SetDumpDirectory(dir.c_str());
    });
    t.join();
    std::string map = prefix + std::to_string(tid) + "_map.rne";
    CHECK_OR_EXIT(file_size(map) == -1);  // removed at the thread's end
    std::string dump = dir + "/" + std::to_string(getpid()) + "_" + std::to_string(tid) + ".rne";
    kitel_test::Log log = kitel_test::parse(kitel_test::read_file(dump));
    CHECK_OR_EXIT(log.ok);
    CHECK_OR_EXIT(log.records.size() == 1 && log.records[0].text == "after resize");
    remove_tree(dir);
    fprintf(stderr, "SCENARIO-OK\n");
    _exit(0);
}

// Logs without mapped files: the variable that turns them off, an empty dump
// path, and a dump path where no file can be made (heap logs instead).
void heap_scenario(const char* path, bool no_map) {
    std::string dir = make_temp_dir();
    CHECK_OR_EXIT(!dir.empty());
    std::string logs = path ? path : dir;
    setenv("TWK_RNE_DUMP_PATH", logs.c_str(), 1);
    if (no_map) setenv("TWK_KITEL_NO_MAP_LOGS", "1", 1);
    unsetenv("TWK_KITEL_LOG_SIZE");
    setenv("TWK_KITEL_LOG_BYTES", "40000", 1);
    errno = EBADF;
    KITEL_LogString("h", "heap");
    CHECK_OR_EXIT(errno == EBADF);
    CHECK_OR_EXIT(KITEL_RingSize() == 40000);
    kitel_test::Log log = kitel_test::read_live(KITEL_ThreadLog());
    CHECK_OR_EXIT(log.ok && !log.records.empty() && log.records.back().text == "heap");
    std::string map = logs + "/" + std::to_string(getpid()) + "_" + std::to_string(my_tid()) + "_map.rne";
    CHECK_OR_EXIT(file_size(map) == -1);
    remove_tree(dir);
    fprintf(stderr, "SCENARIO-OK\n");
    _exit(0);
}

// Fills the file system of dir until it takes no more bytes.
void fill_up(const std::string& dir) {
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CHECK_OR_EXIT(fd >= 0);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
}

// The dump path on a full disk: no log can have its file there. Every log
// is kept in memory and works; the warning comes once, whichever thread
// finds it first; nothing is left on the disk, not even the dump, which
// cannot be written whole there.
void full_disk_scenario() {
    std::string dir = make_temp_dir();
    CHECK_OR_EXIT(!dir.empty());
    {
        SmallFilesystem small(dir, 256 * 1024);
        CHECK_OR_EXIT(small.ok());
        std::string logs = small.path() + "/logs";
        CHECK_OR_EXIT(mkdir(logs.c_str(), 0700) == 0);
        fill_up(small.path());
        setenv("TWK_RNE_DUMP_PATH", logs.c_str(), 1);
        setenv("TWK_KITEL_LOG_SIZE", "64k", 1);
        unsetenv("TWK_KITEL_NO_MAP_LOGS");
        errno = EBADF;
        KITEL_LogString("f", "in memory");
        CHECK_OR_EXIT(errno == EBADF);
        kitel_test::Log log = kitel_test::read_live(KITEL_ThreadLog());
        CHECK_OR_EXIT(log.ok && !log.records.empty() && log.records.back().text == "in memory");
        std::thread t([] {
            for (int i = 0; i < 2000; i++) KITEL_LogPrintf("f", "record %d of a thread kept in memory", i);
            kitel_test::Log l = kitel_test::read_live(KITEL_ThreadLog());
            CHECK_OR_EXIT(l.ok && !l.records.empty());
        });
        t.join();
        CHECK_OR_EXIT(host_test::dirEntries(logs).empty());
        // A dump that the disk cannot hold whole is not left behind.
        KITEL_DumpThreadLog(logs.c_str());
        CHECK_OR_EXIT(host_test::dirEntries(logs).empty());
        CHECK_OR_EXIT(host_test::dirEntries(small.path()) == std::vector<std::string>({"filler", "logs"}));
    }
    remove_tree(dir);
    fprintf(stderr, "SCENARIO-OK\n");
    _exit(0);
}

// Room for a log's file but not for its growth: the log keeps its size and
// its file, and writing all around its ring raises no SIGBUS.
void no_room_to_grow_scenario() {
    std::string dir = make_temp_dir();
    CHECK_OR_EXIT(!dir.empty());
    {
        SmallFilesystem small(dir, 256 * 1024);
        CHECK_OR_EXIT(small.ok());
        setenv("TWK_RNE_DUMP_PATH", small.path().c_str(), 1);
        setenv("TWK_KITEL_LOG_SIZE", "64k", 1);
        unsetenv("TWK_KITEL_NO_MAP_LOGS");
        KITEL_LogString("g", "first");
        std::string map = small.path() + "/" + std::to_string(getpid()) + "_" + std::to_string(my_tid()) + "_map.rne";
        CHECK_OR_EXIT(file_size(map) == 65536 + KITEL_HEADER_SIZE);
        KITEL_RewriteMappedLogs(1 << 20);
        CHECK_OR_EXIT(KITEL_RingSize() == 65536);
        CHECK_OR_EXIT(file_size(map) == 65536 + KITEL_HEADER_SIZE);
        const std::string text(1000, 'x');
        for (int i = 0; i < 1000; i++) KITEL_LogString("g", text.c_str());
        KITEL_LogString("g", "last");
        kitel_test::Log log = kitel_test::parse(kitel_test::read_file(map));
        CHECK_OR_EXIT(log.ok && !log.records.empty() && log.records.back().text == "last");
        // Growing where there is room still works.
        KITEL_RewriteMappedLogs(131072);
        CHECK_OR_EXIT(KITEL_RingSize() == 131072);
        CHECK_OR_EXIT(file_size(map) == 131072 + KITEL_HEADER_SIZE);
        for (int i = 0; i < 1000; i++) KITEL_LogString("g", text.c_str());
    }
    remove_tree(dir);
    fprintf(stderr, "SCENARIO-OK\n");
    _exit(0);
}

bool can_mount_small_filesystem() {
    std::string dir = make_temp_dir();
    bool ok = false;
    {
        SmallFilesystem probe(dir);
        ok = probe.ok();
    }
    remove_tree(dir);
    return ok;
}

}  // namespace

TEST(KitelMapped, ThreadLogLivesInMappedFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mapped_scenario(), testing::ExitedWithCode(0), "SCENARIO-OK");
}

TEST(KitelMapped, HeapLogsWhenMappingIsOffOrImpossible) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(heap_scenario(nullptr, true), testing::ExitedWithCode(0), "SCENARIO-OK");
    EXPECT_EXIT(heap_scenario("", false), testing::ExitedWithCode(0), "SCENARIO-OK");
    EXPECT_EXIT(heap_scenario("/proc/no/such/dir", false), testing::ExitedWithCode(0), "SCENARIO-OK");
}

TEST(KitelMapped, FullDiskKeepsLogsInMemoryAndSaysSoOnce) {
    if (!can_mount_small_filesystem()) GTEST_SKIP() << "a small file system cannot be mounted here (not root?)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(full_disk_scenario(), testing::ExitedWithCode(0),
                "^warning: The event log cannot be kept in a file in [^\n]*/small_fs/logs: No space left on "
                "device\\. It is kept in memory\\.\nSCENARIO-OK\n$");
}

TEST(KitelMapped, LogWithoutRoomToGrowKeepsItsSize) {
    if (!can_mount_small_filesystem()) GTEST_SKIP() << "a small file system cannot be mounted here (not root?)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(no_room_to_grow_scenario(), testing::ExitedWithCode(0), "^SCENARIO-OK\n$");
}
