// Event log in mapped files: every scenario runs in a fresh process, since the
// ring size and the mapped-log decision are taken once per process.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/kitel.h"
#include "base/kitel_internal.h"
#include "base/test_kitel_reader.h"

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
