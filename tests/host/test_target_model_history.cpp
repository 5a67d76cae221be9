// Target model history operations: removing what an earlier model knew,
// carrying newer knowledge forward, appending models, dropping and
// relocating program files.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "host/model/plugin_helpers.h"
#include "host/model/target_model.h"
#include "util/ut_list.h"

namespace {

// Messages captured during one test, each stored as "<code>:<formatted text>". SetUp clears the
// list, so expectations see only the current test's messages, including any trailing newlines.
std::vector<std::string> g_messages;

// Installed as gen_message_hook. It formats the message into a local 1024-byte buffer and records
// the numeric code in front of it, so a test can compare both the message level and the exact
// wording.
void capture_hook(u32 code, const char* format, va_list args) {
    char text[1024];
    gen_vsnprintf(text, sizeof text, format, args);
    g_messages.push_back(std::to_string(code) + ":" + text);
}

// Fixture that swaps the global message hook for capture_hook before each test and puts the
// earlier hook back afterwards. Messages raised outside a test therefore go to whatever hook was
// there before.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = gen_message_hook;
        g_messages.clear();
        gen_message_hook = capture_hook;
    }
    void TearDown() override { gen_message_hook = m_old; }

private:
    // The hook in place before SetUp; TearDown restores it.
    gen_message_fn_t m_old = nullptr;
};

// Wrap bare numbers as typed address-space and thread IDs, so the test tables below can list plain
// numbers.
constexpr TCS_ID AS(u64 n) { return TCS_ID(n, TCS_ENTITY_ADDRESS_SPACE); }
constexpr TCS_ID TID(u64 n) { return TCS_ID(n, TCS_ENTITY_THREAD); }

// One address-space row. A false isVirtual marks the supervisor (kernel) space in these tests. The
// name and file may be null.
struct AsSpec {
    u64 aid;
    bool isVirtual;
    const char* name;
    u32 hwPid;
    const char* file;
};

// One task row: its owning address space, thread ID, name, life cycle number and dead flag, handed
// to TraceTaskInfo::set in that order.
struct TaskSpec {
    u64 aid;
    u64 tid;
    const char* name;
    u32 life;
    bool dead;
};

// Builds a model from the rows. Address spaces go into a newly allocated array, with their strings
// copied by gen_strdup. Tasks are added through addTask in row order. An empty space list leaves
// as_info null.
TraceAppInfo model(std::vector<AsSpec> spaces, std::vector<TaskSpec> tasks) {
    TraceAppInfo info;
    info.num_address_spaces = i32(spaces.size());
    info.as_info = spaces.empty() ? nullptr : new TraceAddressSpaceInfo[spaces.size()];
    for (size_t i = 0; i < spaces.size(); i++) {
        TraceAddressSpaceInfo& as = info.as_info[i];
        as._aid_tcs_id = AS(spaces[i].aid);
        as.is_virtual = spaces[i].isVirtual;
        as.name = gen_strdup(spaces[i].name);
        as.hw_pid = spaces[i].hwPid;
        as.host_exec_name = gen_strdup(spaces[i].file);
    }
    for (const TaskSpec& t : tasks) {
        TraceTaskInfo task;
        task.set(AS(t.aid), TID(t.tid), t.life, t.name, t.dead);
        info.addTask(task);
    }
    return info;
}

// Task names in array order, for comparing against an expected list.
std::vector<std::string> task_names(const TraceAppInfo& info) {
    std::vector<std::string> out;
    for (i32 i = 0; i < info.num_tasks; i++) out.push_back(info.task_info[i].name);
    return out;
}

// Address-space AIDs in array order.
std::vector<u64> aids(const TraceAppInfo& info) {
    std::vector<u64> out;
    for (i32 i = 0; i < info.num_address_spaces; i++) out.push_back(info.as_info[i].aid());
    return out;
}

// Appends one mapping by copying pv_map into an array one longer, filling the new last slot and
// swapping the arrays. Entries stay in insertion order, which lets the append test tell whether
// append sorted them.
void add_pv(TraceAppInfo& info, u64 aid, u64 virt, u32 size) {
    TracePvMapItem* grown = new TracePvMapItem[size_t(info.num_map_items) + 1];
    for (i32 i = 0; i < info.num_map_items; i++) grown[i] = info.pv_map[i];
    grown[info.num_map_items]._aid_tcs_id = AS(aid);
    grown[info.num_map_items].virt_start = virt;
    grown[info.num_map_items].region_size = size;
    delete[] info.pv_map;
    info.pv_map = grown;
    info.num_map_items++;
}

// ---------------------------------------------------------------------------

TEST_F(HistoryTest, RemoveKnownTasks) {
    // Four tasks, all in address space 1; the first and the fourth share TID 1.
    TraceAppInfo fresh = model({}, {{1, 1, "a", 0, false}, {1, 2, "b", 0, false}, {1, 3, "c", 0, false}, {1, 1, "a2", 0, false}});
    // A model with no tasks: removing what it knows keeps all four tasks and prints nothing.
    TraceAppInfo noTasks = model({{0, false, "k", 0, nullptr}}, {});
    fresh.removeKnown(noTasks);
    EXPECT_EQ(task_names(fresh), (std::vector<std::string>{"a", "b", "c", "a2"}));

    // The old model knows TIDs 1 and 3, so only "b" (TID 2) survives. Every task with a known TID
    // is removed whether or not the names agree, including both fresh tasks that share TID 1.
    // Warnings follow the order of the fresh tasks.
    TraceAppInfo old = model({}, {{1, 1, "A", 0, false}, {1, 3, "other", 0, false}});
    fresh.removeKnown(old);
    EXPECT_EQ(task_names(fresh), (std::vector<std::string>{"b"}));
    // "a" equals "A" ignoring case: no warning; "c" and "a2" differ.
    EXPECT_EQ(g_messages, (std::vector<std::string>{
                              "4:Task \"c\" has same TID as previously traced task \"other\".\n",
                              "4:Task \"a2\" has same TID as previously traced task \"A\".\n"}));
}

TEST_F(HistoryTest, RemoveKnownAddressSpaces) {
    // One space per case against the old model. Supervisor 0 faces old supervisor 4, which has a
    // different AID. AID 5 is identical, 6 is renamed, 7 has a null name against an empty one, 8
    // is user space where old had the kernel, and 9 is unknown to the old model.
    TraceAppInfo fresh = model({{0, false, "kernel", 0, nullptr},
                                {5, true, "app", 7, nullptr},
                                {6, true, "renamed", 8, nullptr},
                                {7, true, nullptr, 9, nullptr},
                                {8, true, "user", 0, nullptr},
                                {9, true, "new", 0, nullptr}},
                               {});
    TraceAppInfo old = model({{4, false, "old kernel", 0, nullptr},
                              {5, true, "app", 7, nullptr},
                              {6, true, "old name", 8, nullptr},
                              {7, true, "", 9, nullptr},
                              {8, false, "was kernel", 0, nullptr}},
                             {});
    fresh.removeKnown(old);
    // Only AID 9 is kept, so the supervisor is removed even though its AID differs from the old
    // supervisor's.
    EXPECT_EQ(aids(fresh), (std::vector<u64>{9}));
    // The null-versus-empty name of AID 7 raises no warning. The kernel-AID message carries no
    // trailing newline, unlike the rename message.
    EXPECT_EQ(g_messages,
              (std::vector<std::string>{
                  "4:AddressSpace \"renamed\" has same AID as previously traced AddressSpace \"old name\".\n",
                  "4:AID: 0x8 is a user space AID, but was previously the kernel AID"}));
}

TEST_F(HistoryTest, RemoveKnownPairsSupervisorsWithSupervisors) {
    // A supervisor of this model whose counterpart (the other's supervisor)
    // is found, and a user space whose counterpart by AID is a supervisor.
    TraceAppInfo fresh = model({{3, false, "k", 0, nullptr}, {0, true, "v0", 0, nullptr}}, {});
    TraceAppInfo old = model({{3, true, "user3", 0, nullptr}, {0, false, "k0", 0, nullptr}}, {});
    // Both spaces are removed with no message, unlike the AID 8 case in the test above.
    fresh.removeKnown(old);
    EXPECT_EQ(fresh.num_address_spaces, 0);
    EXPECT_TRUE(g_messages.empty());  // both supervisors: silent
}

TEST_F(HistoryTest, UpdateFromLearnsTheKernelId) {
    TraceAppInfo acc = model({{0, false, "kernel", 0, nullptr}, {5, true, "app", 0, nullptr}},
                             {{0, 1, "idle", 0, false}, {5, 2, "main", 0, false}});
    // The newer model's supervisor has AID 0x40. The accumulated supervisor takes that ID and
    // name, tasks of old AID 0 move to 0x40, and tasks of AS 5 keep their AID. That change makes
    // updateFrom return true.
    TraceAppInfo newer = model({{0x40, false, "Kernel v2", 0, nullptr}}, {});
    EXPECT_TRUE(acc.updateFrom(newer));
    EXPECT_EQ(acc.as_info[0]._aid_tcs_id, AS(0x40));
    EXPECT_STREQ(acc.as_info[0].name, "Kernel v2");
    EXPECT_EQ(acc.task_info[0]._aid_tcs_id, AS(0x40));
    EXPECT_EQ(acc.task_info[1]._aid_tcs_id, AS(5));

    // A supervisor ID that is already known: nothing changes, answer false.
    TraceAppInfo again = model({{0x41, false, "Kernel v3", 0, nullptr}}, {});
    // The learned ID sticks: 0x41 does not replace 0x40.
    EXPECT_FALSE(acc.updateFrom(again));
    EXPECT_EQ(acc.as_info[0]._aid_tcs_id, AS(0x40));
}

TEST_F(HistoryTest, UpdateFromRenamesUserSpacesWithoutReportingAChange) {
    // Cases by AID: 5 gets a new name and hw_pid 44, 6 has a name differing only in case, 7 has a
    // different name and another hw_pid, and supervisor 0x10 is offered the name "k".
    TraceAppInfo acc = model({{0x10, false, "kernel", 0, nullptr},
                              {5, true, "app", 0, nullptr},
                              {6, true, "APP6", 12, nullptr},
                              {7, true, "seven", 3, nullptr}},
                             {});
    TraceAppInfo newer = model({{0x10, false, "k", 0, nullptr},
                                {5, true, "app v2", 44, nullptr},
                                {6, true, "app6", 12, nullptr},
                                {7, true, "SEVEN?", 4, nullptr}},
                               {});
    // Renaming is not reported as a change, so the result is false even though AS 5 took a new
    // name and hw_pid. Only AS 5 produces a message, with code 5.
    EXPECT_FALSE(acc.updateFrom(newer));
    EXPECT_STREQ(acc.as_info[1].name, "app v2");
    EXPECT_EQ(acc.as_info[1].hw_pid, 44u);
    EXPECT_STREQ(acc.as_info[2].name, "APP6");  // equal ignoring case
    EXPECT_STREQ(acc.as_info[3].name, "seven");  // another hw_pid: kept
    EXPECT_EQ(acc.as_info[3].hw_pid, 3u);
    EXPECT_STREQ(acc.as_info[0].name, "kernel");  // supervisors are not renamed
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0],
              "5:AddressSpace \"app v2\" has same AddressSpace ID as previously traced AddressSpace \"app\".\n"
              "Assuming they are the same AddressSpace with a new name");
}

TEST_F(HistoryTest, UpdateFromCarriesTaskLifeCycles) {
    // TIDs 1 and 0xFFFFFFFE are absent from the newer model. TID 3 is dead here but alive there
    // with life cycle 4. TID 4 is alive here but dead there. TID 5 has the lower life cycle 2
    // there.
    TraceAppInfo acc = model({}, {{1, 1, "gone", 2, false},
                                  {1, 0xFFFFFFFE, "System", 0, false},
                                  {1, 3, "alive", 1, true},
                                  {1, 4, "died", 5, false},
                                  {1, 5, "newer", 9, false}});
    TraceAppInfo newer = model({}, {{1, 3, "Renamed", 4, false}, {1, 4, "x", 6, true}, {1, 5, "NEWER", 2, false}});
    EXPECT_TRUE(acc.updateFrom(newer));
    EXPECT_EQ(acc.task_info[0].deadInLifeCycle, 1u);  // missing from newer
    EXPECT_EQ(acc.task_info[1].deadInLifeCycle, 0u);  // the System task never dies
    EXPECT_EQ(acc.task_info[2].lifeCycle, 4u);
    EXPECT_EQ(acc.task_info[2].deadInLifeCycle, 0u);
    EXPECT_STREQ(acc.task_info[2].name, "Renamed");
    EXPECT_EQ(acc.task_info[3].lifeCycle, 5u);  // the other's is dead: untouched
    EXPECT_STREQ(acc.task_info[3].name, "died");
    EXPECT_EQ(acc.task_info[4].lifeCycle, 9u);  // not lowered
    EXPECT_STREQ(acc.task_info[4].name, "newer");

    // When the only match is a dead task, nothing changes and updateFrom returns false.
    TraceAppInfo onlyDead = model({}, {{1, 3, "x", 0, true}});
    TraceAppInfo acc2 = model({}, {{1, 3, "x", 0, false}});
    EXPECT_FALSE(acc2.updateFrom(onlyDead));
}

TEST_F(HistoryTest, AppendPutsTheOtherFirstAndMergesMappings) {
    TraceAppInfo mine = model({{0, false, "k", 0, nullptr}}, {{0, 1, "mine", 0, false}});
    add_pv(mine, 3, 0x1800, 0x100);
    add_pv(mine, 1, 0x5000, 0x100);
    TraceAppInfo other = model({{5, true, "o", 0, nullptr}}, {{5, 2, "theirs", 0, false}});
    add_pv(other, 3, 0x1000, 0x1000);  // overlaps 0x1800 of AID 3: refused
    add_pv(other, 4, 0x1000, 0x1000);  // AID 4: taken
    add_pv(other, 4, 0x1F00, 0x200);   // overlaps the one just taken: refused
    add_pv(other, 1, 0x100, 0x10);     // taken
    // Overlap is checked per AID. AID 3's 0x1000..0x2000 covers the existing 0x1800, and AID 4's
    // 0x1F00..0x2100 overlaps the 0x1000..0x2000 just taken. AID 1's 0x100..0x110 does not reach
    // 0x5000.
    mine.append(other);
    EXPECT_EQ(task_names(mine), (std::vector<std::string>{"theirs", "mine"}));
    EXPECT_EQ(aids(mine), (std::vector<u64>{5, 0}));
    ASSERT_EQ(mine.num_map_items, 4);
    // The merged map is ordered by AID, then by virtual start: AID 1 lists 0x100 before 0x5000.
    const std::pair<u64, u64> expected[] = {{1, 0x100}, {1, 0x5000}, {3, 0x1800}, {4, 0x1000}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(mine.pv_map[i]._aid_tcs_id.number, expected[i].first) << i;
        EXPECT_EQ(mine.pv_map[i].virt_start, expected[i].second) << i;
    }

    // Nothing taken over: the order stays as it was.
    TraceAppInfo unsorted = model({}, {});
    // Added out of AID order. The only incoming item, at 0x108, overlaps AID 9's 0x100..0x110 and
    // is refused, so AID 9 stays first.
    add_pv(unsorted, 9, 0x100, 0x10);
    add_pv(unsorted, 2, 0x100, 0x10);
    TraceAppInfo clash = model({}, {});
    add_pv(clash, 9, 0x108, 0x10);
    unsorted.append(clash);
    ASSERT_EQ(unsorted.num_map_items, 2);
    EXPECT_EQ(unsorted.pv_map[0]._aid_tcs_id.number, 9u);
}

TEST_F(HistoryTest, RemoveProgramFilesTakesTheirTasksAlong) {
    // AS 6 has the same base name as AS 5 but another directory, and AS 7 has no file.
    TraceAppInfo info = model({{0, false, "k", 0, "/nonexistent/dir/kernel.elf"},
                               {5, true, "a", 0, "/nonexistent/dir/app.elf"},
                               {6, true, "b", 0, "/nonexistent/other/app.elf"},
                               {7, true, "c", 0, nullptr}},
                              {{5, 1, "t1", 0, false}, {6, 2, "t2", 0, false}, {7, 3, "t3", 0, false}});
    UTStringList names;
    names.append("/nonexistent/dir/app.elf");
    names.append("/nonexistent/dir/missing.elf");
    // Only AS 5's path matches a listed name exactly, so AS 5 and its task t1 go. The listed name
    // that no space uses changes nothing.
    info.removeProgramFiles(names);
    EXPECT_EQ(aids(info), (std::vector<u64>{0, 6, 7}));
    EXPECT_EQ(task_names(info), (std::vector<std::string>{"t2", "t3"}));
}

// Adds a temporary directory for each test. TearDown unlinks the files made by file(), then
// removes the directory, before restoring the message hook.
class RelocateTest : public HistoryTest {
protected:
    void SetUp() override {
        HistoryTest::SetUp();
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
        // afterwards it holds the directory's path.
        char tmpl[] = "/tmp/p4relocXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        for (const std::string& f : m_files) unlink(f.c_str());
        rmdir(m_dir.c_str());
        HistoryTest::TearDown();
    }
    // Creates an empty file in the temporary directory, records it for removal and returns its
    // full path.
    std::string file(const char* name) {
        std::string p = m_dir + "/" + name;
        FILE* f = std::fopen(p.c_str(), "w");
        std::fclose(f);
        m_files.push_back(p);
        return p;
    }
    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST_F(RelocateTest, FindsProgramFilesBesideThePath) {
    const std::string kernel = file("kernel");
    const std::string app = file("app");
    // Only "kernel" and "app" exist in the directory. The supervisor's "kernel.elf" does not match
    // by base name, yet it is given the passed path. AS 6 and 7 share the missing "/old/lost".
    TraceAppInfo info = model({{0, false, "k", 0, "/old/place/kernel.elf"},
                               {5, true, "a", 0, "/old/app"},
                               {6, true, "b", 0, "/old/lost"},
                               {7, true, "c", 0, "/old/lost"}},
                              {});
    // Ranges: one naming the supervisor's file (may take the path), one not.
    TraceMemRange rs[2];
    // An upper-case spelling of the supervisor's file. The expectations show that this range is
    // rewritten to the kernel path, so the match ignores case.
    rs[0].host_exec_name = gen_strdup("/OLD/PLACE/KERNEL.ELF");
    rs[1].host_exec_name = gen_strdup("/old/place/driver.ko");
    info.as_info[0].addMemRanges(rs, 2);

    // The directory of the given path is searched by base name for the other spaces' files, for
    // example "/old/app" becomes "<dir>/app". "lost" is reported once even though two spaces name
    // it, and the directory is printed with a trailing slash.
    char* report = info.relocateProgramFiles(kernel.c_str(), nullptr);
    EXPECT_EQ(std::string(info.as_info[0].host_exec_name), kernel);  // supervisor takes the path
    EXPECT_EQ(std::string(info.as_info[0].mem_range_info[0].host_exec_name), kernel);
    EXPECT_EQ(std::string(info.as_info[1].host_exec_name), app);
    EXPECT_STREQ(info.as_info[2].host_exec_name, "/old/lost");
    ASSERT_NE(report, nullptr);
    // The range name counts as missing only once an address-space name is.
    EXPECT_EQ(std::string(report), "Cannot find 'lost' in directory '" + m_dir + "/'\n");
    gen_delete(report);

    // With no path and no map, or an empty path and an empty map, nothing is searched and the
    // report is null.
    EXPECT_EQ(info.relocateProgramFiles(nullptr, nullptr), nullptr);
    TracePathMap empty;
    EXPECT_EQ(info.relocateProgramFiles("", &empty), nullptr);
}

TEST_F(RelocateTest, MissingNamesAreListedOnceInOrder) {
    const std::string kernel = m_dir + "/kernel";  // not readable: not created
    // AS 5 and 6 name the same file.
    TraceAppInfo info = model({{0, false, "k", 0, "/old/kernel.elf"}, {5, true, "a", 0, "/old/a"}, {6, true, "b", 0, "/old/a"}},
                              {});
    TraceMemRange r;
    r.host_exec_name = gen_strdup("/old/lib.so");
    info.as_info[1].addMemRanges(&r, 1);
    // Missing names are reported in order of first appearance and without duplicates: the
    // supervisor's own base name first, then 'a', then the range file of AS 5.
    char* report = info.relocateProgramFiles(kernel.c_str(), nullptr);
    ASSERT_NE(report, nullptr);
    const std::string d = m_dir + "/";
    EXPECT_EQ(std::string(report), "Cannot find 'kernel.elf' in directory '" + d + "'\nCannot find 'a' in directory '" +
                                       d + "'\nCannot find 'lib.so' in directory '" + d + "'\n");
    gen_delete(report);
}

TEST_F(RelocateTest, PrefixMapRewritesNames) {
    TracePathMap map;
    map.add("/build", "/home/me/build");
    // Only the supervisor's file starts with the mapped prefix.
    TraceAppInfo info = model({{0, false, "k", 0, "/build/kernel"}, {5, true, "a", 0, "/elsewhere/app"}}, {});
    TraceMemRange r;
    r.host_exec_name = gen_strdup("/build/lib/x.so");
    info.as_info[1].addMemRanges(&r, 1);
    // With only a map, "/build" is replaced at the start of each matching name, including range
    // names. "/elsewhere/app" is left alone and reported missing, with an empty directory because
    // no path was given.
    char* report = info.relocateProgramFiles(nullptr, &map);
    EXPECT_STREQ(info.as_info[0].host_exec_name, "/home/me/build/kernel");
    EXPECT_STREQ(info.as_info[1].host_exec_name, "/elsewhere/app");
    EXPECT_STREQ(info.as_info[1].mem_range_info[0].host_exec_name, "/home/me/build/lib/x.so");
    ASSERT_NE(report, nullptr);
    EXPECT_STREQ(report, "Cannot find 'app' in directory ''\n");
    gen_delete(report);
}

}  // namespace
