// Per-process deletable directories and data files, in a temporary directory
// of the test's own (the temporary-directory hook points there).
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_procdir.h"
#include "base/gen_tmp.h"

namespace {

std::string g_tmp;

const char* test_tmpdir(const char*) { return g_tmp.c_str(); }
const char* no_tmpdir(const char*) { return nullptr; }

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A length-prefixed record as it lies in a data file.
std::string record(const std::string& bytes) {
    u32 n = static_cast<u32>(bytes.size());
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + bytes;
}

// A process id that has ended.
int dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A live process other than this one, ended by the destructor.
struct LiveChild {
    pid_t pid;
    LiveChild() {
        pid = fork();
        if (pid == 0) {
            for (;;) pause();
        }
    }
    ~LiveChild() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

std::vector<std::string> take(void** records, u32 count) {
    std::vector<std::string> out;
    for (u32 i = 0; i < count; ++i) {
        out.push_back(std::string(static_cast<const char*>(records[i]), 2));  // two-byte records
        gen_free(records[i]);
    }
    gen_free(records);
    return out;
}

class ProcDir : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/twk_procdir_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_tmp = tmpl;
        gen_tmpdir_hook = test_tmpdir;
        unsetenv("XDG_RUNTIME_DIR");
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + g_tmp + "'";
        (void)!system(cmd.c_str());
    }
    void SetUp() override {
        root_ = gen_get_deletable_root();
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)!system(cmd.c_str());
    }
    std::string root_;
    const std::string self_ = std::to_string(getpid());
};

}  // namespace

TEST_F(ProcDir, RootsLieInTheTemporaryDirectory) {
    EXPECT_EQ(root_.rfind(g_tmp + "/TWKSD_", 0), 0u) << root_;
    EXPECT_EQ(root_.back(), '/');
    std::string session = gen_get_session_data_root();
    EXPECT_EQ(session.rfind(g_tmp + "/TWKSessionData_", 0), 0u) << session;
    EXPECT_EQ(session.back(), '/');
    EXPECT_STREQ(gen_deletable_prefix(), "TWKSD_");
    EXPECT_TRUE(gen_path_in_deletable_root((root_ + "1_1/x").c_str()));
    EXPECT_FALSE(gen_path_in_deletable_root((g_tmp + "/other").c_str()));
}

// Directories are numbered by the process-wide counter, carry the marker
// file, and pass over names that are already taken.
TEST_F(ProcDir, CreateNumbersDirectoriesAndMarksThem) {
    char* a = gen_create_deletable_dir("x", 0777, -1);
    ASSERT_NE(a, nullptr);
    std::string first = a;
    gen_free(a);
    std::string stem = root_ + self_ + "_x_";
    ASSERT_EQ(first.rfind(stem, 0), 0u) << first;
    int n = std::stoi(first.substr(stem.size()));
    EXPECT_TRUE(exists(first + "/dont_delete"));
    // A plain file holding the next name is passed over too.
    write_bytes(stem + std::to_string(n + 1), "");
    char* b = gen_create_deletable_dir("x", 0777, -1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b), stem + std::to_string(n + 2));
    gen_free(b);
    char* c = gen_create_deletable_dir(nullptr, 0700, 1234);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c), root_ + "1234_" + std::to_string(n + 3));
    gen_free(c);
}

// Without a temporary directory nothing is made (in a fresh process, where
// no root is cached yet).
// The user's runtime directory is preferred to the shared temporary
// directory; the root is private (0700), and a root someone else made there
// is not used.
TEST(ProcDirRuntime, RootIsPrivateAndPrefersTheRuntimeDirectory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char tmpl[] = "/tmp/twk_procdir_rt_XXXXXX";
            if (!mkdtemp(tmpl)) _exit(2);
            std::string runtime = tmpl;
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            std::string root = gen_get_deletable_root();
            bool ok = root.rfind(runtime + "/TWKSD_", 0) == 0;
            char* dir = gen_create_deletable_dir("x", 0700, -1);
            struct stat st;
            ok = ok && dir != nullptr && stat(root.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700;
            gen_free(dir);
            // A root that another user owns (made as root here, when possible).
            std::string cmd = "rm -rf '" + root + "'";
            ok = ok && system(cmd.c_str()) == 0 && mkdir(root.c_str(), 0777) == 0;
            if (chown(root.c_str(), 4242, 4242) == 0) {
                ok = ok && gen_create_deletable_dir("x", 0700, -1) == nullptr &&
                     gen_set_deletable_data("x", 1, "a") == -1;
            }
            cmd = "rm -rf '" + runtime + "'";
            ok = system(cmd.c_str()) == 0 && ok;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ProcDirNoTemp, NoTemporaryDirectory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            gen_tmpdir_hook = no_tmpdir;
            bool ok = gen_get_deletable_root() == nullptr && gen_create_deletable_dir("x", 0777, -1) == nullptr &&
                      gen_set_deletable_data("x", 1, "a") == -1;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Internal error: Could not find TWK user directory\\.");
}

// Cleaning removes the entries of ended processes and this process's own,
// keeps those of live processes, directories with an alternate mark of a
// live process, and every data file.
TEST_F(ProcDir, CleaningKeepsOnlyWhatLiveProcessesOwn) {
    LiveChild live;
    const std::string alive = std::to_string(live.pid);
    const std::string dead = std::to_string(dead_pid());
    ASSERT_EQ(mkdir(root_.c_str(), 0777), 0);
    struct Entry {
        std::string name;
        bool dir;
        std::string alternate;  // an ALTERNATE_PID_ mark inside
        bool kept;
    } table[] = {
        {dead + "_1", true, "", false},
        {alive + "_1", true, "", true},
        {self_ + "_1", true, "", false},
        {dead + "_keep_2", true, alive, true},
        {dead + "_3", true, dead, false},
        {self_ + "_4", true, self_, false},
        {"PID_" + alive + "_file", false, "", true},
        {"PID_" + dead + "_file", false, "", false},
        {"junk", false, "", false},
        {"DATA_PID_" + dead + "_x_", false, "", true},
    };
    for (const Entry& e : table) {
        std::string path = root_ + e.name;
        if (e.dir) {
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
            write_bytes(path + "/dont_delete", "");
            if (!e.alternate.empty()) {
                int pid = std::stoi(e.alternate);
                ASSERT_TRUE(gen_add_deletable_alternate_pid(path.c_str(), pid));
                EXPECT_TRUE(exists(path + "/ALTERNATE_PID_" + e.alternate));
            }
        } else {
            write_bytes(path, "data");
        }
    }
    EXPECT_TRUE(gen_clean_deletable_root(root_.c_str()));
    for (const Entry& e : table) EXPECT_EQ(exists(root_ + e.name), e.kept) << e.name;
}

TEST_F(ProcDir, CleaningRemovesAnEmptiedRootAndAcceptsAMissingOne) {
    EXPECT_TRUE(gen_clean_deletable_dirs());  // nothing there
    char* d = gen_create_deletable_dir_self("t", 0777);
    ASSERT_NE(d, nullptr);
    gen_free(d);
    EXPECT_TRUE(gen_clean_deletable_dirs());
    EXPECT_FALSE(exists(root_));
    EXPECT_FALSE(gen_clean_deletable_root("/"));  // never the file-system root
}

// Removing a record: the first match goes, the file goes with its last
// record, and a damaged length never reads past the end.
TEST_F(ProcDir, RemovingRecords) {
    const std::string file = root_ + "DATA_PID_" + self_ + "_log_";
    ASSERT_EQ(gen_set_deletable_data("log", 3, "one"), 0);
    ASSERT_EQ(gen_set_deletable_data("log", 3, "two"), 0);
    EXPECT_EQ(read_text(file), record("one") + record("two"));
    EXPECT_EQ(gen_remove_deletable_data("log", 3, "six"), -1);
    EXPECT_EQ(gen_remove_deletable_data("log", 3, "one"), 0);
    EXPECT_EQ(read_text(file), record("two"));
    EXPECT_EQ(gen_remove_deletable_data("log", 3, "two"), 0);
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(gen_remove_deletable_data("log", 3, "two"), -1);  // no file

    write_bytes(file, record("ok") + std::string("\xff\xff\xff\x7f", 4) + "xy");
    EXPECT_EQ(gen_remove_deletable_data("log", 2, "xy"), -1);
    EXPECT_EQ(gen_remove_deletable_data("log", 2, "ok"), 0);
    EXPECT_EQ(gen_delete_deletable_data_file("log"), 0);
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(gen_delete_deletable_data_file("log"), -1);
}

// Reading: one buffer per record of exactly its length; a record cut short
// or with a length past the end is left out.
TEST_F(ProcDir, ReadingADataFile) {
    ASSERT_EQ(mkdir(root_.c_str(), 0777), 0);
    std::string path = root_ + "f";
    struct Case {
        std::string bytes;
        std::vector<std::string> records;
    } cases[] = {
        {record("ab") + record("") + record("cde"), {"ab", "", "cde"}},
        {record("ab") + record("cde").substr(0, 5), {"ab"}},
        {record("ab") + std::string("\x00\x00\x00\x80", 4), {"ab"}},
        {"", {}},
        {"\x01\x00", {}},
    };
    for (const Case& c : cases) {
        write_bytes(path, c.bytes);
        u32 count = 99;
        void** records = gen_read_deletable_data_file(path.c_str(), &count, false);
        ASSERT_EQ(count, c.records.size());
        EXPECT_EQ(records == nullptr, c.records.empty());
        for (u32 i = 0; i < count; ++i)
            EXPECT_EQ(std::string(static_cast<const char*>(records[i]), c.records[i].size()), c.records[i]);
        for (u32 i = 0; i < count; ++i) gen_free(records[i]);
        gen_free(records);
        EXPECT_TRUE(exists(path));
    }
    u32 count = 99;
    EXPECT_EQ(gen_read_deletable_data_file(path.c_str(), &count, true), nullptr);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(gen_read_deletable_data_file(path.c_str(), &count, true), nullptr);
    EXPECT_EQ(count, 0u);
}

// Every block comes from the allocator table and goes back to it: with
// replaced routines, nothing is released behind their back (a block freed
// with the standard free would stay counted) and nothing foreign reaches them.
namespace {
std::set<void*>* g_table_blocks = nullptr;
int g_foreign_frees = 0;
gen_alloc_hooks_t g_saved_hooks;
bool g_in_table = false;  // the set's own nodes come through the table too
void note(void* added, void* removed) {
    if (g_in_table) return;
    g_in_table = true;
    if (removed && !g_table_blocks->erase(removed)) ++g_foreign_frees;
    if (added) g_table_blocks->insert(added);
    g_in_table = false;
}
void* table_calloc(u64 count, u64 size) {
    void* p = g_saved_hooks.calloc_fn(count, size);
    note(p, nullptr);
    return p;
}
void* table_realloc(void* block, i64 size) {
    bool own = !g_in_table;
    void* p = g_saved_hooks.realloc_fn(block, size);
    if (own) note(p, block);
    return p;
}
void table_free(void* block) {
    note(nullptr, block);
    g_saved_hooks.free_fn(block);
}
}  // namespace

TEST_F(ProcDir, EveryBlockGoesThroughTheAllocatorTable) {
    char* warm = gen_create_deletable_dir("warm", 0700, -1);  // one-time values first
    ASSERT_NE(warm, nullptr);
    gen_delete(warm);
    std::set<void*> blocks;
    g_table_blocks = &blocks;
    g_foreign_frees = 0;
    g_saved_hooks = gen_alloc_hooks;
    gen_alloc_hooks = {table_calloc, table_realloc, table_free};
    char* dir = gen_create_deletable_dir("x", 0700, -1);
    bool made = dir != nullptr;
    gen_delete(dir);
    bool added = gen_add_deletable_alternate_pid(root_.c_str(), 7);
    bool stored = gen_set_deletable_data("tbl", 2, "ab") == 0;
    u32 count = 0;
    void** records = gen_collect_deletable_data("tbl", &count);
    for (u32 i = 0; i < count; ++i) gen_delete(records[i]);
    gen_delete(records);
    gen_alloc_hooks = g_saved_hooks;
    g_table_blocks = nullptr;
    EXPECT_TRUE(made && added && stored);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(blocks.empty()) << blocks.size() << " blocks not returned to the table";
    EXPECT_EQ(g_foreign_frees, 0);
}

TEST_F(ProcDir, DataFileNames) {
    struct Case {
        const char* name;
        int pid;
        const char* expected;
    } cases[] = {
        {"x", 12, "DATA_PID_12_x_"},
        {"trace", 2147483647, "DATA_PID_2147483647_trace_"},
        {"t", -2147483647 - 1, "DATA_PID_-2147483648_t_"},
        {"", 5, "DATA_PID_5__"},
    };
    for (const Case& c : cases) {
        char* name = gen_deletable_data_file_name(c.name, c.pid);
        EXPECT_STREQ(name, c.expected);
        gen_free(name);
    }
}

// Collecting takes the files of ended writers and of this process whose
// name matches (the second token only, without regard to case), removes
// them, and leaves those of live writers.
TEST_F(ProcDir, CollectingTakesEndedWritersFiles) {
    LiveChild live;
    int dead = dead_pid();
    ASSERT_EQ(gen_set_deletable_data_pid("trace", 2, "d1", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("trace", 2, "d2", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("TRACE", 2, "s1", -1), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("trace", 2, "l1", live.pid), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("other", 2, "o1", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("my_data", 2, "m1", dead), 0);
    u32 count = 0;
    void** records = gen_collect_deletable_data("trace", &count);
    std::vector<std::string> got = take(records, count);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"d1", "d2", "s1"}));
    EXPECT_FALSE(exists(root_ + "DATA_PID_" + std::to_string(dead) + "_trace_"));
    EXPECT_TRUE(exists(root_ + "DATA_PID_" + std::to_string(live.pid) + "_trace_"));
    EXPECT_EQ(gen_collect_deletable_data("my_data", &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(exists(root_ + "DATA_PID_" + std::to_string(dead) + "_my_data_"));
}

std::vector<std::string> g_seen;
void* g_kept = nullptr;
void remember(const void* rec, void** slot) {
    g_seen.push_back(std::string(static_cast<const char*>(rec), 2));
    if (!g_kept) {
        g_kept = *slot;  // the callback takes this record over
        *slot = nullptr;
    }
}

// Walking both roots: every record reaches the callback, files go away.
TEST_F(ProcDir, WalkingBothRoots) {
    int dead = dead_pid();
    ASSERT_EQ(gen_set_deletable_data_pid("w", 2, "a1", dead), 0);
    std::string session = gen_get_session_data_root();
    mkdir(session.c_str(), 0777);
    write_bytes(session + "DATA_PID_" + std::to_string(dead) + "_w_", record("b1") + record("b2"));
    g_seen.clear();
    EXPECT_EQ(gen_foreach_deletable_data("w", remember), 3);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a1", "b1", "b2"}));
    ASSERT_NE(g_kept, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(g_kept), 2), "a1");
    gen_free(g_kept);
    EXPECT_FALSE(exists(session));  // emptied roots are removed
    EXPECT_FALSE(exists(root_));
}

namespace {

std::string g_warnings;

void capture_warning(u32, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    g_warnings += std::string(text) + "\n";
}

// A directory's entries, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Somebody's files that cleaning must never reach: entries that the cleaner
// would take for leftovers were they in the root.
std::vector<std::string> plantVictim(const std::string& dir, const std::string& dead) {
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/" + dead + "_1").c_str(), 0700);
    write_bytes(dir + "/" + dead + "_1/work", "work");
    write_bytes(dir + "/junk", "precious");
    write_bytes(dir + "/DATA_PID_" + dead + "_x_", record("v1"));
    return listing(dir);
}

}  // namespace

// The roots have predictable names in the temporary directory. A symbolic
// link planted under such a name is never followed: nothing it leads to is
// removed, read or written, and the cleaning says so and fails.
TEST_F(ProcDir, PlantedLinkInPlaceOfARootIsNeverFollowed) {
    const std::string dead = std::to_string(dead_pid());
    const std::string victim = g_tmp + "/victim";
    const std::vector<std::string> before = plantVictim(victim, dead);
    std::string bare = root_.substr(0, root_.size() - 1);
    ASSERT_EQ(symlink(victim.c_str(), bare.c_str()), 0);
    std::string session = gen_get_session_data_root();
    std::string session_bare = session.substr(0, session.size() - 1);
    ASSERT_EQ(symlink(victim.c_str(), session_bare.c_str()), 0);

    gen_message_fn_t saved = gen_message_hook;
    gen_message_hook = capture_warning;
    g_warnings.clear();
    EXPECT_FALSE(gen_clean_deletable_root(root_.c_str()));
    EXPECT_FALSE(gen_clean_deletable_dirs());
    EXPECT_FALSE(gen_clean_deletable_root(session.c_str()));
    u32 count = 7;
    EXPECT_EQ(gen_collect_deletable_data("x", &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(gen_foreach_deletable_data("x", nullptr), 0);
    EXPECT_EQ(gen_remove_deletable_data("x", 2, "v1"), -1);
    EXPECT_EQ(gen_delete_deletable_data_file("x"), -1);
    EXPECT_EQ(gen_create_deletable_dir("x", 0700, -1), nullptr);
    gen_message_hook = saved;

    EXPECT_EQ(listing(victim), before);
    EXPECT_EQ(read_text(victim + "/junk"), "precious");
    EXPECT_EQ(read_text(victim + "/" + dead + "_1/work"), "work");
    EXPECT_NE(g_warnings.find("'" + root_ + "' is a symbolic link; nothing in it is removed"), std::string::npos)
        << g_warnings;
    // The links themselves stay too: they are not this program's to remove.
    struct stat st;
    EXPECT_EQ(lstat(bare.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(bare.c_str());
    unlink(session_bare.c_str());
    std::string cmd = "rm -rf '" + victim + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// Inside a root of this user, links are removed as links, and what another
// user owns there stays; a root of another user is not cleaned at all.
TEST_F(ProcDir, CleaningRemovesLinksNotTargetsAndOnlyThisUsersEntries) {
    const std::string dead = std::to_string(dead_pid());
    const std::string victim = g_tmp + "/victim";
    const std::vector<std::string> before = plantVictim(victim, dead);
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    // Links under names the cleaner removes: one to a directory, one to a
    // file, one inside a directory it removes whole.
    ASSERT_EQ(symlink(victim.c_str(), (root_ + dead + "_2").c_str()), 0);
    ASSERT_EQ(symlink((victim + "/junk").c_str(), (root_ + "junk").c_str()), 0);
    ASSERT_EQ(mkdir((root_ + dead + "_3").c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim.c_str(), (root_ + dead + "_3/inner").c_str()), 0);
    EXPECT_TRUE(gen_clean_deletable_root(root_.c_str()));
    EXPECT_FALSE(exists(root_));  // emptied and removed
    EXPECT_EQ(listing(victim), before);
    EXPECT_EQ(read_text(victim + "/junk"), "precious");
    EXPECT_EQ(read_text(victim + "/" + dead + "_1/work"), "work");

    // Ownership needs another user id: made as root, where the test runs so.
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + dead + "_4").c_str(), 0700), 0);
    if (chown((root_ + dead + "_4").c_str(), 4242, 4242) != 0) {
        std::string cmd = "rm -rf '" + root_ + "' '" + victim + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        GTEST_SKIP() << "no other user's files can be made here";
    }
    write_bytes(root_ + dead + "_5", "mine");
    EXPECT_TRUE(gen_clean_deletable_root(root_.c_str()));
    EXPECT_TRUE(exists(root_ + dead + "_4"));
    EXPECT_FALSE(exists(root_ + dead + "_5"));
    // The whole root another user's: left alone.
    ASSERT_EQ(chown(root_.c_str(), 4242, 4242), 0);
    write_bytes(root_ + dead + "_6", "theirs");
    gen_message_fn_t saved = gen_message_hook;
    gen_message_hook = capture_warning;
    g_warnings.clear();
    EXPECT_FALSE(gen_clean_deletable_root(root_.c_str()));
    gen_message_hook = saved;
    EXPECT_TRUE(exists(root_ + dead + "_6"));
    EXPECT_NE(g_warnings.find("belongs to another user"), std::string::npos) << g_warnings;
    std::string cmd = "rm -rf '" + root_ + "' '" + victim + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// The data file is the process's own: a link planted under its name is not
// followed (its target keeps its bytes) and the failure names the file and
// the reason.
TEST_F(ProcDir, DataFileRefusesAPlantedLink) {
    ASSERT_EQ(gen_set_deletable_data("links", 2, "ok"), 0);  // makes the root
    char* name = gen_deletable_data_file_name("links", getpid());
    const std::string file = root_ + name;
    gen_delete(name);
    ASSERT_EQ(unlink(file.c_str()), 0);
    const std::string victim = g_tmp + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
    g_warnings.clear();
    gen_message_fn_t saved = gen_message_hook;
    gen_message_hook = capture_warning;
    EXPECT_EQ(gen_set_deletable_data("links", 2, "no"), -1);
    gen_message_hook = saved;
    EXPECT_EQ(g_warnings, "Internal error: Data file '" + file +
                              "' could not be opened: it is a symbolic link, which is not followed\n");
    std::ifstream in(victim);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "keep");
    unlink(file.c_str());
    unlink(victim.c_str());
}
