// Object lifetime helpers: deletion at exit in key order, auto-free pools
// and scoped directory changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/test_kitel_reader.h"
#include "util/ut_lifetime.h"

namespace {

// Names appended by each Tracked destructor, so the order of this vector is the order of deletion;
// each test clears it before use.
std::vector<std::string> deleted;

class Tracked : public DeleteAble {
public:
    explicit Tracked(std::string name) : name(std::move(name)) {}
    ~Tracked() override { deleted.push_back(name); }
    std::string name;
};

// Reads the calling thread's live log and keeps the text of records on the "deleteable" channel
// from index mark on, so records from earlier tests do not enter the comparison.
std::vector<std::string> deleteableLog(size_t mark) {
    std::vector<kitel_test::Record> all = kitel_test::read_live(KITEL_ThreadLog()).records;
    std::vector<std::string> out;
    for (size_t i = mark; i < all.size(); i++)
        if (all[i].channel == "deleteable") out.push_back(all[i].text);
    return out;
}

// The current record count; passing it to deleteableLog later limits the result to records written
// after this call.
size_t logMark() { return kitel_test::read_live(KITEL_ThreadLog()).records.size(); }

TEST(DeleteAble, ZapThemDeletesInKeyOrderWithEqualKeysInRegistrationOrder) {
    deleted.clear();
    size_t mark = logMark();
    // With an empty registry zap_them still logs that it was called, then logs its early return
    // instead of the normal one.
    zap_them();  // nothing registered yet
    EXPECT_EQ(deleteableLog(mark), (std::vector<std::string>{"zap_them: called", "zap_them: returning early"}));

    // Deletion goes by ascending key: -3 first, the two 1.0 keys in registration order (one-a
    // before one-b), then 2.0, giving minus, one-a, one-b, two.
    DeleteAble::deleteAtExit(new Tracked("two"), 2.0f);
    DeleteAble::deleteAtExit(new Tracked("one-a"), 1.0f);
    DeleteAble::deleteAtExit(new Tracked("one-b"), 1.0f);
    DeleteAble::deleteAtExit(nullptr, 0.5f);  // skipped
    DeleteAble::deleteAtExit(new Tracked("minus"), -3.0f);
    mark = logMark();
    zap_them();
    EXPECT_EQ(deleted, (std::vector<std::string>{"minus", "one-a", "one-b", "two"}));
    EXPECT_EQ(deleteableLog(mark), (std::vector<std::string>{"zap_them: called", "zap_them: returning"}));

    // The registry is gone: a second run deletes nothing again.
    deleted.clear();
    // After a full run the registry does not survive, so a second call finds nothing to delete.
    zap_them();
    EXPECT_TRUE(deleted.empty());
}

// Writes its text to stderr when deleted, so the death test can read the deletion order from the
// child's output.
struct Loud : DeleteAble {
    explicit Loud(const char* text, bool chain = false) : text(text), chain(chain) {}
    ~Loud() override {
        fprintf(stderr, "%s\n", text);
        // Registering while zap_them runs goes into a new round.
        if (chain) DeleteAble::deleteAtExit(new Loud("late"), 0.0f);
    }
    const char* text;
    bool chain;
};

// Runs in the child of EXPECT_EXIT; exit(0) is what triggers deletion of the registered objects,
// and the key 1 object goes before the key 5 one although it was registered later.
void registerLoudAndExit() {
    DeleteAble::deleteAtExit(new Loud("second"), 5.0f);
    DeleteAble::deleteAtExit(new Loud("first", true), 1.0f);
    exit(0);
}

TEST(DeleteAble, RegisteredObjectsAreDeletedAtExitEvenWhenRegisteredByADestructor) {
    // The pattern is matched against stderr: first and second in key order, then late, which the
    // first destructor registered during the run and which is deleted only in the following round.
    EXPECT_EXIT(registerLoudAndExit(), ::testing::ExitedWithCode(0), "first\nsecond\nlate\n");
}

// ---------------------------------------------------------------------------
// UTAutoFree
// ---------------------------------------------------------------------------

// The recording hook must not allocate: operator delete frees through it too.
void* freed_blocks[64];
// Entries filled in freed_blocks; freesOf resets it just before the pool's destructor runs, so
// only frees made while the pool goes away are counted.
size_t freed_count = 0;
gen_free_fn_t real_free = nullptr;
// Notes the address in the fixed array, then forwards to the saved free; past 64 entries addresses
// are no longer noted but blocks are still freed.
void recordingFree(void* block) {
    if (freed_count < 64) freed_blocks[freed_count++] = block;
    real_free(block);
}

class AutoFreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        real_free = gen_alloc_hooks.free_fn;
    }
    // Restores the saved hook even when a test stops inside freesOf before it switches the hook
    // back.
    void TearDown() override { gen_alloc_hooks.free_fn = real_free; }
    // Frees of the caller's blocks made through the hook while the pool goes
    // away, in order (the pool's own bookkeeping frees are left out).
    template <class F>
    std::vector<void*> freesOf(std::vector<void*> blocks, F body) {
        {
            UTAutoFree pool;
            body(pool);
            freed_count = 0;
            // Installed only after body, so frees made while filling the pool are not recorded.
            gen_alloc_hooks.free_fn = recordingFree;
        }
        // Switched back before the result vector allocates, so the vector's own frees never pass
        // through the hook.
        gen_alloc_hooks.free_fn = real_free;
        std::vector<void*> out;
        for (size_t i = 0; i < freed_count; i++)
            if (std::find(blocks.begin(), blocks.end(), freed_blocks[i]) != blocks.end()) out.push_back(freed_blocks[i]);
        return out;
    }
};

TEST_F(AutoFreeTest, EachBlockIsFreedOnceInAddressOrder) {
    char* a = gen_strdup("a");
    char* b = gen_strdup("b");
    std::vector<void*> expect = {a, b};
    // The pool frees in ascending address order, so the expectation is sorted by address rather
    // than by add order (b was added first).
    if (expect[1] < expect[0]) std::swap(expect[0], expect[1]);
    std::vector<void*> got = freesOf({a, b}, [&](UTAutoFree& pool) {
        EXPECT_EQ(pool.add(b), b);
        EXPECT_EQ(pool.add(a), a);
        pool.add(a);  // twice: freed once
        EXPECT_EQ(pool.add(static_cast<void*>(nullptr)), nullptr);
        // Two entries: the repeated a and the null pointer did not add any.
        EXPECT_EQ(pool.size(), 2u);
    });
    EXPECT_EQ(got, expect);
}

TEST_F(AutoFreeTest, ArraysJoinWithTheirElements) {
    // Four zeroed slots with three filled, so the last stays null and ends the array for a count
    // of -1.
    char** strs = static_cast<char**>(gen_calloc_checked(4, sizeof(char*)));
    for (int i = 0; i < 3; i++) strs[i] = gen_strdup("s");
    std::vector<void*> expect = {strs, strs[0], strs[1], strs[2]};
    std::sort(expect.begin(), expect.end());
    std::vector<void*> got = freesOf(expect, [&](UTAutoFree& pool) {
        EXPECT_EQ(pool.addArray(strs, -1), strs);  // up to the null entry
        // Three strings plus the array itself make four entries.
        EXPECT_EQ(pool.size(), 4u);
        EXPECT_EQ(pool.addArray(static_cast<char**>(nullptr), 3), nullptr);
    });
    EXPECT_EQ(got, expect);

    // A counted array: null elements are skipped, the rest and the array join.
    void** arr = static_cast<void**>(gen_calloc_checked(3, sizeof(void*)));
    // arr[1] stays null from the calloc; with an explicit count of 3 it is skipped, so the pool
    // holds arr, arr[0] and arr[2].
    arr[0] = gen_strdup("x");
    arr[2] = gen_strdup("y");
    got = freesOf({arr, arr[0], arr[2]}, [&](UTAutoFree& pool) {
        pool.addArray(arr, 3);
        EXPECT_EQ(pool.size(), 3u);
    });
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(AutoFreeTest, RemovedAndReleasedBlocksStayWithTheCaller) {
    char* keep = gen_strdup("keep");
    char* go = gen_strdup("go");
    char* also = gen_strdup("also");
    std::vector<void*> got = freesOf({keep, go, also}, [&](UTAutoFree& pool) {
        pool.add(keep);
        pool.add(go);
        // remove takes keep out of the pool without freeing it, so only go is freed when the pool
        // goes; removing null changes nothing.
        pool.remove(keep);
        pool.remove(nullptr);
    });
    EXPECT_EQ(got, std::vector<void*>{go});
    got = freesOf({keep, go, also}, [&](UTAutoFree& pool) {
        pool.add(also);
        // releaseAll empties the pool without freeing anything, so also survives and is still
        // readable below.
        pool.releaseAll();
        EXPECT_EQ(pool.size(), 0u);
    });
    EXPECT_TRUE(got.empty());
    EXPECT_STREQ(keep, "keep");
    EXPECT_STREQ(also, "also");
    // Both kept blocks belong to the caller again, so the test frees them itself.
    gen_free(keep);
    gen_free(also);
}

// ---------------------------------------------------------------------------
// UTChangeDir
// ---------------------------------------------------------------------------

std::string cwd() {
    char buf[4096];
    // Returns an empty string when getcwd fails, for example on a path longer than buf.
    return getcwd(buf, sizeof buf) ? buf : "";
}

class ChangeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so tmpl then names the created directory.
        char tmpl[] = "/tmp/ut_lifetime_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        start = cwd();
        ASSERT_EQ(chdir(root.c_str()), 0);
        // The working directory changed through chdir directly, so the value gen_getcwd caches is
        // dropped before anything reads it.
        gen_getcwd_forget();
        // Taken from getcwd rather than root, so comparisons with cwd() use the same spelling of
        // the path.
        home = cwd();
    }
    void TearDown() override {
        if (chdir(start.c_str()) != 0) ADD_FAILURE() << "could not go back";
        gen_getcwd_forget();
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
    }
    std::string root, start, home;
};

TEST_F(ChangeDirTest, CreatesChangesAndComesBack) {
    {
        // The true flag creates the missing a, b and c; the directory in effect before the change
        // is remembered.
        UTChangeDir cd("a/b/c", true);  // relative: against the working directory
        EXPECT_FALSE(cd.failed());
        EXPECT_EQ(cwd(), home + "/a/b/c");
        EXPECT_STREQ(cd.rememberedDirectory(), home.c_str());
        EXPECT_STREQ(gen_getcwd(), (home + "/a/b/c").c_str());  // the cache follows
        // A later change moves again but keeps the remembered directory, so the destructor still
        // returns to home.
        cd.change("..", false);
        EXPECT_FALSE(cd.failed());
        EXPECT_EQ(cwd(), home + "/a/b");
    }
    EXPECT_EQ(cwd(), home);
    struct stat st;
    // The directories made by the first change remain after the scope ends.
    EXPECT_EQ(stat((home + "/a/b/c").c_str(), &st), 0);
}

TEST_F(ChangeDirTest, AMissingDirectoryFailsAndTheDestructorStillComesBack) {
    {
        UTChangeDir outer("sub", true);
        ASSERT_FALSE(outer.failed());
        {
            // With false the missing directory is not created, so the change fails and the working
            // directory stays at sub.
            UTChangeDir cd("missing", false);
            EXPECT_TRUE(cd.failed());
            EXPECT_EQ(cwd(), home + "/sub");
            struct stat st;
            EXPECT_NE(stat("missing", &st), 0);  // not created
            cd.change(home.c_str(), false);  // a later good change clears the flag
            EXPECT_FALSE(cd.failed());
            EXPECT_EQ(cwd(), home);
        }
        // The inner destructor returns to sub, the directory it remembered, not to home where its
        // last change led.
        EXPECT_EQ(cwd(), home + "/sub");
    }
    EXPECT_EQ(cwd(), home);
}

TEST_F(ChangeDirTest, NullDirectoryChangesNothing) {
    {
        // A null directory neither changes the working directory nor sets the failure flag.
        UTChangeDir cd(nullptr, true);
        EXPECT_FALSE(cd.failed());
        EXPECT_EQ(cwd(), home);
        cd.change(nullptr, false);
        EXPECT_FALSE(cd.failed());
        ASSERT_EQ(mkdir("elsewhere", 0700), 0);
        ASSERT_EQ(chdir("elsewhere"), 0);  // moved behind its back
        gen_getcwd_forget();
    }
    // The destructor returns to the remembered home even though the working directory was moved
    // outside the object.
    EXPECT_EQ(cwd(), home);
    {
        UTChangeDir plain;
        EXPECT_FALSE(plain.failed());
        EXPECT_STREQ(plain.rememberedDirectory(), home.c_str());
    }
}

}  // namespace
