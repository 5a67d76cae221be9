// Temporary directory, temporary names, subdirectory names and exclusive
// temporary files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_file.h"
#include "base/gen_mem.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_tmp.h"

namespace {

std::string take(char* s) {
    std::string r = s ? s : "<null>";
    gen_delete(s);
    return r;
}

void touch(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fclose(f);
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The counter of a template name "tw_<7 pid digits><counter>.<ext>".
long counter_of(const std::string& path) {
    std::string b = base_name(path);
    size_t dot = b.find('.');
    return std::strtol(b.substr(10, dot - 10).c_str(), nullptr, 32);
}

// A scratch directory, removed with its contents at the end of a test, and
// the environment the temporary directory is chosen from.
class TmpTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::string(testing::TempDir()) + "twk_tmp_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        gen_remove_tree(dir_.c_str());
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        saved_hook_ = gen_tmpdir_hook;
        for (const char* name : {"TMP", "TEMP", "TMPDIR", "BUILDER_TEMPORARY_NAME"}) {
            const char* v = std::getenv(name);
            saved_env_.push_back({name, v ? v : "", v != nullptr});
        }
        unsetenv("BUILDER_TEMPORARY_NAME");
    }
    void TearDown() override {
        gen_tmpdir_hook = saved_hook_;
        for (auto& e : saved_env_) {
            if (e.set) {
                setenv(e.name, e.value.c_str(), 1);
            } else {
                unsetenv(e.name);
            }
        }
        gen_remove_tree(dir_.c_str());
    }
    std::string sub(const std::string& name) {
        std::string p = dir_ + "/" + name;
        mkdir(p.c_str(), 0700);
        return p;
    }
    struct SavedEnv {
        const char* name;
        std::string value;
        bool set;
    };
    std::string dir_;
    gen_tmpdir_fn_t saved_hook_ = nullptr;
    std::vector<SavedEnv> saved_env_;
};

std::string g_hook_dir;
const char* test_hook(const char*) { return g_hook_dir.c_str(); }

}  // namespace

TEST_F(TmpTest, DirectoryChoiceOrderAndCache) {
    std::string a = sub("a"), b = sub("b"), c = sub("c"), d = sub("d");
    std::string missing = dir_ + "/missing";
    struct Case {
        const char* tmp;
        const char* temp;
        const char* tmpdir;
        const char* hint;
        std::string expect;
    } cases[] = {
        {a.c_str(), b.c_str(), d.c_str(), c.c_str(), a},
        {nullptr, b.c_str(), d.c_str(), c.c_str(), b},
        {"", "", d.c_str(), c.c_str(), c},               // empty values count as unset
        {missing.c_str(), b.c_str(), nullptr, c.c_str(), b},  // unusable TMP is passed over
        {nullptr, nullptr, d.c_str(), missing.c_str(), d},
        {nullptr, nullptr, nullptr, missing.c_str(), "/tmp"},
    };
    for (const Case& k : cases) {
        auto put = [](const char* name, const char* v) {
            if (v) {
                setenv(name, v, 1);
            } else {
                unsetenv(name);
            }
        };
        put("TMP", k.tmp);
        put("TEMP", k.temp);
        put("TMPDIR", k.tmpdir);
        EXPECT_EQ(std::string(gen_tmpdir(k.hint)), k.expect) << "TMP=" << (k.tmp ? k.tmp : "-");
    }
    // A null hint keeps the cached choice, even when the environment changes
    // and even when the hint that made it is gone.
    setenv("TMP", a.c_str(), 1);
    gen_tmpdir(c.c_str());
    setenv("TMP", b.c_str(), 1);
    EXPECT_EQ(std::string(gen_tmpdir(nullptr)), a);
    EXPECT_EQ(std::string(gen_tmpdir(c.c_str())), b);
}

TEST_F(TmpTest, TemplateNamesCarryPidAndRisingCounter) {
    g_hook_dir = dir_;
    gen_tmpdir_hook = test_hook;
    char buf[GEN_TMPNAM_BUFSIZE];
    ASSERT_EQ(gen_tmpnam(nullptr, buf, "tmp"), buf);
    std::string first = buf;
    EXPECT_EQ(first.substr(0, dir_.size() + 1), dir_ + "/");
    std::string b = base_name(first);
    ASSERT_EQ(b.substr(0, 3), "tw_");
    // Seven base-32 places, leading zeros kept, hold the process id.
    EXPECT_EQ(std::strtol(b.substr(3, 7).c_str(), nullptr, 32), getpid());
    EXPECT_EQ(b.substr(b.size() - 4), ".tmp");

    // Names that exist are passed over; the counter is shared by all calls.
    long c = counter_of(first);
    auto with_counter = [&](long n) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%lx", n);  // < 10 so hex == base 32
        return dir_ + "/" + b.substr(0, 10) + digits + ".tmp";
    };
    ASSERT_LT(c + 3, 10);
    touch(with_counter(c + 1));
    touch(with_counter(c + 2));
    std::string next = take(gen_tmpnam_in_tmpdir(nullptr, nullptr, ".tmp", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(next, with_counter(c + 3));

    // '.tmp' and 'tmp' give the same form; no extension ends at the '.'.
    std::string none = take(gen_tmpnam_in_tmpdir(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(none.back(), '.');
    EXPECT_EQ(none.find(".."), std::string::npos);
}

TEST_F(TmpTest, FirstNamesOfAFreshProcess) {
    // Each child starts the counter afresh.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    g_hook_dir = dir_;
    gen_tmpdir_hook = test_hook;
    EXPECT_EXIT(
        {
            char buf[GEN_TMPNAM_BUFSIZE];
            gen_tmpnam(nullptr, buf, "tmp");
            char pid[8];
            unsigned p = static_cast<unsigned>(getpid());
            for (int i = 0; i < 7; ++i) pid[i] = "0123456789abcdefghijklmnopqrstuv"[(p >> (30 - 5 * i)) & 31];
            pid[7] = 0;
            std::string want = dir_ + "/tw_" + pid + "1.tmp";
            gen_remove_tree(dir_.c_str());  // the child's own scratch directory
            std::exit(want == buf ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // With a builder name, the name as it stands comes first; when taken,
    // counter names replace the whole base name.
    setenv("BUILDER_TEMPORARY_NAME", "work", 1);
    touch(dir_ + "/work.tmp");
    EXPECT_EXIT(
        {
            std::string a = take(gen_tmpnam_beside((dir_ + "/x").c_str(), "tmp"));
            std::string b = take(gen_tmpnam_beside((dir_ + "/x").c_str(), ".tmp"));
            std::string c = take(gen_tmpnam_beside((dir_ + "/x").c_str(), "dat"));
            gen_remove_tree(dir_.c_str());
            std::exit(a == dir_ + "/1.tmp" && b == dir_ + "/2.tmp" && c == dir_ + "/work.dat" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(TmpTest, RelatedNamesSettleOneByOne) {
    setenv("BUILDER_TEMPORARY_NAME", "job.", 1);  // a trailing '.' is not doubled
    std::string d = dir_;
    char out1[GEN_TMPNAM_BUFSIZE], out2[GEN_TMPNAM_BUFSIZE], out3[GEN_TMPNAM_BUFSIZE];
    ASSERT_EQ(gen_tmpnam_core(d.c_str(), out1, "a", out2, "b", out3, "c"), out1);
    EXPECT_EQ(std::string(out1), d + "/job.a");
    EXPECT_EQ(std::string(out2), d + "/job.b");
    EXPECT_EQ(std::string(out3), d + "/job.c");

    // A taken third name moves on to a counter name; the names settled
    // before it stay as they were.
    touch(d + "/job.c");
    ASSERT_EQ(gen_tmpnam_core(d.c_str(), out1, "a", out2, "b", out3, "c"), out1);
    EXPECT_EQ(std::string(out1), d + "/job.a");
    EXPECT_EQ(std::string(out2), d + "/job.b");
    std::string third = base_name(out3);
    EXPECT_NE(third, "job.c");
    EXPECT_EQ(third.substr(third.size() - 2), ".c");

    // A pair: the second name is tested in the second directory.
    std::string other = sub("other");
    touch(other + "/job.b");
    g_hook_dir = d;
    gen_tmpdir_hook = test_hook;
    ASSERT_EQ(gen_tmpnam_pair(nullptr, out1, "a", other.c_str(), "b"), out1);
    EXPECT_EQ(std::string(out1), d + "/job.a");
    // The second directory applies to that one call only.
    touch(d + "/job.b");
    ASSERT_EQ(gen_tmpnam_core(d.c_str(), out1, "a", out2, "b", nullptr, nullptr), out1);
    EXPECT_EQ(std::string(out1), d + "/job.a");
    EXPECT_EQ(base_name(out2).find("job."), std::string::npos);
}

TEST_F(TmpTest, LongNamesNeverOverrunCallerBuffers) {
    std::string deep = dir_ + "/" + std::string(230, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    struct Guarded {
        char buf[GEN_TMPNAM_BUFSIZE];
        char guard[16];
    } g;
    std::memset(&g, 0x5A, sizeof g);
    EXPECT_EQ(gen_tmpnam_core(deep.c_str(), g.buf, "extension", nullptr, nullptr, nullptr, nullptr), nullptr);
    for (char c : g.guard) ASSERT_EQ(c, 0x5A);
    // An allocated result has room for any length.
    std::string name = take(gen_tmpnam_core(deep.c_str(), nullptr, "extension", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(name.substr(0, deep.size()), deep);
    // A one-letter builder name replaced by a four-digit counter still fits
    // the allocated result.
    setenv("BUILDER_TEMPORARY_NAME", "w", 1);
    touch(dir_ + "/w.x");
    for (int i = 0; i < 40; ++i) take(gen_tmpnam_core(dir_.c_str(), nullptr, "y", nullptr, nullptr, nullptr, nullptr));
    std::string counted = take(gen_tmpnam_core(dir_.c_str(), nullptr, "x", nullptr, nullptr, nullptr, nullptr));
    EXPECT_NE(counted, dir_ + "/w.x");
    EXPECT_EQ(counted.substr(counted.size() - 2), ".x");
}

TEST_F(TmpTest, BesideAFile) {
    std::string in_sub = take(gen_tmpnam_beside((sub("s") + "/f.txt").c_str(), "bak"));
    EXPECT_EQ(in_sub.substr(0, dir_.size() + 3), dir_ + "/s/");
    std::string bare = take(gen_tmpnam_beside("f.txt", "bak"));
    EXPECT_EQ(bare.find('/'), std::string::npos);  // the current directory
    g_hook_dir = dir_;
    gen_tmpdir_hook = test_hook;
    std::string in_tmp = take(gen_tmpnam_beside(nullptr, "bak"));
    EXPECT_EQ(in_tmp.substr(0, dir_.size() + 1), dir_ + "/");
}

TEST_F(TmpTest, SubdirectoryNamesCountThroughLettersThenDigits) {
    g_hook_dir = dir_;
    gen_tmpdir_hook = test_hook;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "tw%04X", static_cast<unsigned>(getpid()) & 0xFFFF);
    std::string head = dir_ + "/" + prefix;
    EXPECT_EQ(take(gen_tmp_subdir_name(nullptr)), head + "aa");
    const std::string order = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct Step {
        std::string last_taken;
        std::string expect;
    } steps[] = {{"aa", "ab"}, {"az", "a0"}, {"a9", "ba"}, {"99", "<exhausted>"}};
    size_t taken = 0;  // names made so far, in counting order
    for (const Step& s : steps) {
        for (;; ++taken) {
            std::string two = {order[taken / 36], order[taken % 36]};
            ASSERT_EQ(mkdir((head + two).c_str(), 0700), 0);
            if (two == s.last_taken) {
                ++taken;
                break;
            }
        }
        char* got = gen_tmp_subdir_name(nullptr);
        EXPECT_EQ(got ? base_name(got).substr(6) : std::string("<exhausted>"), s.expect);
        gen_delete(got);
    }
    EXPECT_EQ(gen_make_tmp_subdir(nullptr, 0700), nullptr);
}

TEST_F(TmpTest, MakeSubdirectory) {
    g_hook_dir = dir_;
    gen_tmpdir_hook = test_hook;
    std::string made = take(gen_make_tmp_subdir(nullptr, 0750));
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(take(gen_make_tmp_subdir(nullptr, 0750)), made);
    g_hook_dir = dir_ + "/missing";
    EXPECT_EQ(gen_make_tmp_subdir(nullptr, 0700), nullptr);
}

TEST_F(TmpTest, MkstempCreatesExclusivelyOrLeavesTemplate) {
    std::string t = dir_ + "/fileXXXXXX";
    char a[256], b[256];
    std::strcpy(a, t.c_str());
    std::strcpy(b, t.c_str());
    int fa = gen_mkstemp(a);
    int fb = gen_mkstemp(b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(std::string(a).substr(0, t.size() - 6), t.substr(0, t.size() - 6));
    struct stat st;
    ASSERT_EQ(stat(a, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fa);
    close(fb);

    // Failures leave the template as it was.
    for (std::string bad : {dir_ + "/missing/fileXXXXXX", dir_ + "/shortXXXXX"}) {
        char c[256];
        std::strcpy(c, bad.c_str());
        EXPECT_EQ(gen_mkstemp(c), -1) << bad;
        EXPECT_EQ(std::string(c), bad);
        EXPECT_EQ(gen_mkstemp_fopen(c, "w"), nullptr);
        EXPECT_EQ(std::string(c), bad);
    }

    char d[256];
    std::strcpy(d, t.c_str());
    FILE* f = gen_mkstemp_fopen(d, "w+");
    ASSERT_NE(f, nullptr);
    std::fputs("data", f);
    std::fclose(f);
    EXPECT_EQ(gen_file_size(d), 4);
}
