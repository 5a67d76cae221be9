// Target model: task naming and copies, memory-range growth, lookups,
// context comparison, address translation, deep copies and the JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "formats/json/js_value.h"
#include "host/model/target_model.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

namespace {

// Holds every message the hook sees as "code:text", because the hook is a plain function with
// nowhere else to put them.
std::vector<std::string> g_messages;

// Formats the message with gen_vsnprintf into at most 1023 characters plus the terminator, then
// records it after its code and a colon, as in "4:Cannot find supervisor in Trace App Info!".
void capture_hook(u32 code, const char* format, va_list args) {
    char text[1024];
    gen_vsnprintf(text, sizeof text, format, args);
    g_messages.push_back(std::to_string(code) + ":" + text);
}

// Installs capture_hook for as long as the object lives, clearing g_messages at the start, and
// reinstalls the earlier hook when it goes.
class MessageCapture {
public:
    MessageCapture() : m_old(gen_message_hook) {
        g_messages.clear();
        gen_message_hook = capture_hook;
    }
    ~MessageCapture() { gen_message_hook = m_old; }

private:
    // The hook that was installed before, which the destructor restores.
    gen_message_fn_t m_old;
};

// AS and TID build entity IDs of the address-space and thread types, which the JSON form writes as
// types 8 and 9.
constexpr TCS_ID AS(u64 n) { return TCS_ID(n, TCS_ENTITY_ADDRESS_SPACE); }
constexpr TCS_ID TID(u64 n) { return TCS_ID(n, TCS_ENTITY_THREAD); }

// Appends an address space to the model.
TraceAddressSpaceInfo& add_as(TraceAppInfo& info, u64 aid, bool isVirtual, const char* name = nullptr,
                              u32 hwPid = 0) {
    // A one-element model holds the new space, and its entry is then copied into the grown array.
    TraceAppInfo one;
    one.num_address_spaces = 1;
    one.as_info = new TraceAddressSpaceInfo[1];
    one.as_info[0]._aid_tcs_id = AS(aid);
    one.as_info[0].is_virtual = isVirtual ? 1 : 0;
    one.as_info[0].name = name ? gen_strdup(name) : nullptr;
    one.as_info[0].hw_pid = hwPid;
    // Grow by copying: the model's arrays are exactly as long as their counts.
    TraceAddressSpaceInfo* grown = new TraceAddressSpaceInfo[size_t(info.num_address_spaces) + 1];
    for (i32 i = 0; i < info.num_address_spaces; i++) grown[i] = info.as_info[i];
    grown[info.num_address_spaces] = one.as_info[0];
    delete[] info.as_info;
    info.as_info = grown;
    // The returned reference points into the array just made and holds only until the next add_as
    // replaces that array. fill_model relies on this by not adding a space after it takes app.
    return info.as_info[info.num_address_spaces++];
}

// Adds a living thread task in the given AddressSpace at life cycle 0. addTask keeps its own copy,
// so t can go out of scope.
void add_task(TraceAppInfo& info, u64 aid, u64 tid, const char* name = "t") {
    TraceTaskInfo t;
    t.set(AS(aid), TID(tid), 0, name, false);
    info.addTask(t);
}

// Builds a memory range, marked as from a file by default. The file name is duplicated, and a null
// name stays null.
TraceMemRange range(u64 addr, u64 size, u32 flags = TRACE_MEM_RANGE_FROM_FILE, const char* file = nullptr) {
    TraceMemRange r;
    r.addr = addr;
    r.size = size;
    r.flags = flags;
    r.host_exec_name = file ? gen_strdup(file) : nullptr;
    return r;
}

// Appends one virtual-to-physical map item the same way add_as appends a space. The reverse flag
// and page size matter only for reversed maps.
void add_pv(TraceAppInfo& info, u64 aid, u64 virt, u64 phys, u32 size, bool reverse = false, u32 page = 0) {
    TracePvMapItem* grown = new TracePvMapItem[size_t(info.num_map_items) + 1];
    for (i32 i = 0; i < info.num_map_items; i++) grown[i] = info.pv_map[i];
    TracePvMapItem& m = grown[info.num_map_items];
    m._aid_tcs_id = AS(aid);
    m.virt_start = virt;
    m.phys_start = phys;
    m.region_size = size;
    m.is_reverse = reverse;
    m.page_size = page;
    delete[] info.pv_map;
    info.pv_map = grown;
    info.num_map_items++;
}

std::string json_text(const JsValue* v) {
    UTStrBuf out;
    JsValue_Write(&out, v);
    return out.c_str();
}

// The text of a value made for the comparison, which is freed.
std::string json_owned(JsValue* v) {
    std::string text = json_text(v);
    JsValue_Free(v);
    return text;
}

// A failed parse is recorded as a test failure naming the text, and the null result is still
// returned.
JsValue* parse(const char* text) {
    UTString error;
    JsValue* v = JsParse(text, &error);
    EXPECT_NE(v, nullptr) << text;
    return v;
}

// ---------------------------------------------------------------------------

TEST(TraceTaskInfo, SetGeneratesNamesAndNormalisesDeadFlag) {
    TraceTaskInfo t;
    // An empty or null name gives "Task 0x" followed by the whole thread number in lower-case hex,
    // 0x123456789AB included.
    t.set(AS(1), TID(0x2A), 3, "", false);
    EXPECT_STREQ(t.name, "Task 0x2a");
    t.set(AS(1), TID(0x123456789AB), 3, nullptr, false);
    EXPECT_STREQ(t.name, "Task 0x123456789ab");
    // The unknown thread ID is named "Unnamed Task", and a true dead flag is stored as 1.
    t.set(AS(1), TSP_TID_Unknown, 3, "", true);
    EXPECT_STREQ(t.name, "Unnamed Task");
    EXPECT_EQ(t.deadInLifeCycle, 1u);
    // The u64 overload takes bare numbers: AID 4 becomes AS(4), and thread number 0xFFFFFFFF
    // becomes TSP_TID_Unknown.
    t.set(u64(4), u64(0xFFFFFFFF), 0, "", false);
    EXPECT_STREQ(t.name, "Unnamed Task");
    EXPECT_EQ(t._aid_tcs_id, AS(4));
    EXPECT_EQ(t._tid_tcs_id, TSP_TID_Unknown);

    // Renaming with its own name keeps the text.
    t.set(AS(1), TID(5), 0, "worker", false);
    t.set(t._aid_tcs_id, t._tid_tcs_id, 0, t.name, false);
    EXPECT_STREQ(t.name, "worker");

    TraceTaskInfo dead;
    dead.set(AS(1), TID(9), 2, "x", false);
    dead.deadInLifeCycle = 7;
    // Copying brings a nonzero deadInLifeCycle, 7 here, down to 1 and duplicates the name.
    TraceTaskInfo copy(dead);
    EXPECT_EQ(copy.deadInLifeCycle, 1u);
    EXPECT_NE(copy.name, dead.name);  // deep
    EXPECT_STREQ(copy.name, "x");

    // A copy of a task without name gets a generated one.
    TraceTaskInfo unnamed;
    unnamed._tid_tcs_id = TID(0x10);
    // Only the copy gets a name made from its thread number; unnamed keeps its null name, as the
    // next check shows.
    TraceTaskInfo named = unnamed;
    EXPECT_STREQ(named.name, "Task 0x10");

    // Assigning through a reference to the same object is a self-assignment, which must neither
    // generate nor drop a name.
    TraceTaskInfo& alias = unnamed;
    unnamed = alias;  // self-assignment keeps everything
    EXPECT_EQ(unnamed.name, nullptr);
}

TEST(TraceTaskInfo, EqualityAndLifeCycle) {
    TraceTaskInfo a, b;
    a.set(AS(1), TID(2), 3, "Main", false);
    // Names compare without regard to case, while the AddressSpace, the life cycle and the dead
    // flag all count.
    b.set(AS(1), TID(2), 3, "mAIN", false);
    EXPECT_TRUE(a == b);
    b.set(AS(1), TID(2), 4, "Main", false);
    EXPECT_TRUE(a != b);
    b.set(AS(2), TID(2), 3, "Main", false);
    EXPECT_TRUE(a != b);
    b.set(AS(1), TID(2), 3, "Main", true);
    EXPECT_TRUE(a != b);
    TraceTaskInfo n1, n2;
    EXPECT_TRUE(n1 == n2);  // no name equals no name

    // markDeadInLifeCycle leaves the task alive for a cycle below its own 3 and marks it dead for
    // 3 itself.
    a.markDeadInLifeCycle(2);
    EXPECT_EQ(a.deadInLifeCycle, 0u);
    a.markDeadInLifeCycle(3);
    EXPECT_EQ(a.deadInLifeCycle, 1u);
    // raiseLifeCycle ignores a lower cycle, revives the task for its own cycle and takes over a
    // higher one.
    a.raiseLifeCycle(2);  // lower: nothing
    EXPECT_EQ(a.lifeCycle, 3u);
    EXPECT_EQ(a.deadInLifeCycle, 1u);
    a.raiseLifeCycle(3);  // equal: revived
    EXPECT_EQ(a.deadInLifeCycle, 0u);
    a.raiseLifeCycle(8);
    EXPECT_EQ(a.lifeCycle, 8u);
}

TEST(TraceAddressSpaceInfo, AddMemRangesGrowsCapacityAndKeepsRanges) {
    struct Case {
        i32 count, capacity, added, expected;
    };
    // Capacity stays when count plus added fits. Otherwise it becomes the larger of twice the
    // capacity and the count needed: 3+1 fits in 4, 3+2 gives 8, 3+10 gives 13, 0+2 gives 2, and
    // 999+1 gives 1998.
    const Case cases[] = {{3, 4, 10, 13}, {3, 4, 1, 4}, {3, 4, 2, 8}, {1000, 1000, 1, 2000}, {0, 0, 2, 2}, {999, 999, 1, 1998}};
    for (const Case& c : cases) {
        TraceAddressSpaceInfo as;
        as.mem_range_info = new TraceMemRange[size_t(c.capacity)];
        as.mem_range_capacity = c.capacity;
        // Old ranges carry flag 4 and "old.elf" and new ones carry "new.elf", so each kind can be
        // told apart after the array moves.
        for (i32 i = 0; i < c.count; i++) as.mem_range_info[i] = range(u64(i) * 0x100, 0x100, 4, "old.elf");
        as.num_mem_ranges = c.count;
        std::vector<TraceMemRange> add;
        for (i32 i = 0; i < c.added; i++) add.push_back(range(0x100000 + u64(i), 1, 0, "new.elf"));
        as.addMemRanges(add.data(), c.added);
        EXPECT_EQ(as.mem_range_capacity, c.expected) << c.count << "+" << c.added;
        ASSERT_EQ(as.num_mem_ranges, c.count + c.added);
        for (i32 i = 0; i < c.count; i++) {
            ASSERT_EQ(as.mem_range_info[i].addr, u64(i) * 0x100);
            ASSERT_STREQ(as.mem_range_info[i].host_exec_name, "old.elf");
        }
        for (i32 i = 0; i < c.added; i++) {
            ASSERT_EQ(as.mem_range_info[c.count + i].addr, 0x100000 + u64(i));
            ASSERT_STREQ(as.mem_range_info[c.count + i].host_exec_name, "new.elf");
            // Each added range gets its own copy of the file name, not the caller's pointer.
            ASSERT_NE(as.mem_range_info[c.count + i].host_exec_name, add[size_t(i)].host_exec_name);
        }
    }
}

TEST(TraceAddressSpaceInfo, AddMemRangesFromItsOwnArray) {
    TraceAddressSpaceInfo as;
    TraceMemRange r = range(0x10, 0x10, 4, "self.elf");
    // Tracing the capacity: it goes from 0 to 1, then to 2 when the one range is added to itself,
    // then to 4 when both are. Each time the source lies in the array being replaced, so the
    // ranges must be read before the old array goes.
    as.addMemRanges(&r, 1);
    as.addMemRanges(as.mem_range_info, 1);  // the array moves while it is read
    as.addMemRanges(as.mem_range_info, 2);
    ASSERT_EQ(as.num_mem_ranges, 4);
    for (i32 i = 0; i < 4; i++) EXPECT_STREQ(as.mem_range_info[i].host_exec_name, "self.elf");
}

TEST(TraceAddressSpaceInfo, RangeLookupsTakeTheFirstInOrder) {
    TraceAddressSpaceInfo as;
    // Range a covers 0x1000 to 0x1100 with no flags, b covers 0x1080 to 0x1180 with flag 4, and c
    // covers 0x1000 to 0x2000 with flags 4 and 32. The first range in array order that covers the
    // address and has every flag asked for is returned.
    TraceMemRange rs[] = {range(0x1000, 0x100, 0, "a"), range(0x1080, 0x100, 4, "b"), range(0x1000, 0x1000, 4 | 32, "c")};
    as.addMemRanges(rs, 3);
    EXPECT_STREQ(as.findMemRange(0x1090)->host_exec_name, "a");
    EXPECT_STREQ(as.findMemRangeWithFlags(0x1090, 4)->host_exec_name, "b");
    // Asking for 36, that is 4 and 32, skips b, which lacks 32. At 0x1010, asking for 4 skips a,
    // which lacks it, and b, which starts later.
    EXPECT_STREQ(as.findMemRangeWithFlags(0x1090, 36)->host_exec_name, "c");
    EXPECT_STREQ(as.findMemRangeWithFlags(0x1010, 4)->host_exec_name, "c");
    // Ranges are half-open, so c ends just before 0x2000.
    EXPECT_EQ(as.findMemRange(0x2000), nullptr);  // one past the end
    EXPECT_EQ(as.findMemRange(0xFFF), nullptr);
    EXPECT_EQ(as.findMemRangeWithFlags(0x1090, 8), nullptr);

    as.hidden_ranges = new TraceHiddenRange[1];
    // A hidden range holds its start and an exclusive end, so 0x10 is hidden and 0x20 is not.
    as.hidden_ranges[0] = {0x10, 0x20};
    as.num_hidden_ranges = 1;
    EXPECT_TRUE(as.isHidden(0x10));
    EXPECT_FALSE(as.isHidden(0x20));
}

TEST(TraceAddressSpaceInfo, NewRecordHasInvalidRelocationAndKernelType) {
    TraceAddressSpaceInfo as;
    // A new record has AID number 0, and every relocation entry has both halves set to 0xFFFFFFFF.
    EXPECT_EQ(as._aid_tcs_id, AS(0));
    for (const gadr& g : as.reloc_info) {
        EXPECT_EQ(g.low, 0xFFFFFFFFu);
        EXPECT_EQ(g.high, 0xFFFFFFFFu);
    }
}

TEST(TraceAppInfo, FindAddressSpaceForTheKernel) {
    // Any message from these lookups goes to g_messages instead of the usual hook.
    MessageCapture quiet;
    {
        TraceAppInfo info;
        add_as(info, 5, true);
        add_as(info, 7, false);
        // AID 0 asks for the kernel. With no space numbered 0, the non-virtual space 7 answers,
        // while a number that is not held, such as 6, gives null.
        ASSERT_NE(info.findAddressSpace(0), nullptr);
        EXPECT_EQ(info.findAddressSpace(0)->aid(), 7u);
        EXPECT_EQ(info.findAddressSpace(5)->aid(), 5u);
        EXPECT_EQ(info.findAddressSpace(6), nullptr);
    }
    {
        TraceAppInfo info;
        add_as(info, 0, true);
        add_as(info, 7, false);
        // A space numbered 0 is found for 0, here ahead of the non-virtual 7.
        EXPECT_EQ(info.findAddressSpace(0), &info.as_info[0]);
    }
    {
        TraceAppInfo info;
        add_as(info, 3, true);
        add_as(info, 4, true);
        // With only virtual spaces and none numbered 0, there is no kernel space, so the result is
        // null.
        EXPECT_EQ(info.findAddressSpace(0), nullptr);
    }
}

TEST(TraceAppInfo, SupervisorLookups) {
    MessageCapture capture;
    TraceAppInfo info;
    add_as(info, 3, true);
    add_as(info, 0, true);   // virtual, but the kernel's ID
    add_as(info, 9, false);  // not virtual
    // The space numbered 0 is the supervisor here even though it is virtual, and no message is
    // emitted.
    EXPECT_EQ(info.findSupervisor(), &info.as_info[1]);
    EXPECT_TRUE(info.isSupervisorAid(0));
    // isSupervisorAid holds for 0 and for the non-virtual 9, but not for the virtual 3 or the
    // unknown 42.
    EXPECT_TRUE(info.isSupervisorAid(9));
    EXPECT_FALSE(info.isSupervisorAid(3));
    EXPECT_FALSE(info.isSupervisorAid(42));
    EXPECT_TRUE(g_messages.empty());

    TraceAppInfo users;
    add_as(users, 3, true);
    // Without a supervisor, null is returned and exactly one message, with code 4, is emitted.
    EXPECT_EQ(users.findSupervisor(), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "4:Cannot find supervisor in Trace App Info!");
}

TEST(TraceAppInfo, TaskLookups) {
    TraceAppInfo info;
    add_as(info, 0, false, "kernel", 0);
    add_as(info, 0x20, true, "app", 0x55);
    // The first thread number, 0x100000101, has pid 0x101 in its low 32 bits. The third task's AID
    // number, 0x1FFFFFF00, matches no space in the model.
    add_task(info, 0x20, 0x100000101);  // pid 0x101
    add_task(info, 0x20, 0x102);
    add_task(info, 0x1FFFFFF00, 0x103);

    EXPECT_EQ(info.findTask(TID(0x102)), &info.task_info[1]);
    // findTask compares the whole 64-bit number and the entity type, so pid 0x101 alone misses, as
    // does an address-space ID numbered 0x102.
    EXPECT_EQ(info.findTask(TID(0x101)), nullptr);  // whole number compared
    EXPECT_EQ(info.findTask(AS(0x102)), nullptr);   // type compared

    u64 aid = 99;
    EXPECT_TRUE(info.getTaskAid(TID(0x102), &aid));
    EXPECT_EQ(aid, 0x20u);
    aid = 99;
    // On a miss, getTaskAid leaves aid as it was.
    EXPECT_FALSE(info.getTaskAid(TID(0x999), &aid));
    EXPECT_EQ(aid, 99u);
    // getTaskAidByPid matches on the pid, the low 32 bits, so TID(0x101) finds the first task.
    EXPECT_TRUE(info.getTaskAidByPid(TID(0x101), &aid));  // pid match
    EXPECT_EQ(aid, 0x20u);
    EXPECT_TRUE(info.getTaskAidByPid(TID(0x103), &aid));
    // The AID written is likewise the pid part of the AID number, so 0x1FFFFFF00 gives 0xFFFFFF00.
    EXPECT_EQ(aid, 0xFFFFFF00u);  // the pid part of the AID number
    EXPECT_EQ(info.findAddressSpaceOfTask(TID(0x102)), &info.as_info[1]);
    // The third task's AID is not a space in the model, so no space is found for it.
    EXPECT_EQ(info.findAddressSpaceOfTask(TID(0x103)), nullptr);
    // findTaskByAid returns the first task in that AID, task_info[0], while the kernel's AID 0 has
    // no task.
    EXPECT_EQ(info.findTaskByAid(0x20), &info.task_info[0]);
    EXPECT_EQ(info.findTaskByAid(0), nullptr);

    TCS_ID id;
    // hw_pid 0x55 belongs to the "app" space, so its full address-space ID, AS(0x20), is written.
    EXPECT_TRUE(info.findAidByHwPid(0x55, &id));
    EXPECT_EQ(id, AS(0x20));
    EXPECT_FALSE(info.findAidByHwPid(0x56, &id));
    EXPECT_TRUE(info.hasTaskInfo());
}

TEST(TraceAppInfo, FindTaskPidByMaskNeedsExactlyOneMatch) {
    TraceAppInfo info;
    add_task(info, 1, 0x1234);
    add_task(info, 1, 0x5678);
    // findTaskPidByMask compares only the bits in the mask: 0x0034 and 0x1234 agree in the low
    // byte, as do 0xAB78 and 0x5678.
    EXPECT_EQ(info.findTaskPidByMask(0x0034, 0x00FF), 0x1234u);
    EXPECT_EQ(info.findTaskPidByMask(0xAB78, 0x00FF), 0x5678u);
    // Exactly one task must match: more than one match, or none, gives 0xFFFFFFFF.
    EXPECT_EQ(info.findTaskPidByMask(0x0000, 0x0000), 0xFFFFFFFFu);  // both match
    EXPECT_EQ(info.findTaskPidByMask(0x0099, 0x00FF), 0xFFFFFFFFu);  // none
    add_task(info, 2, 0x1234);                                        // same pid again
    // Two tasks with the same pid still count as two matches, so the result is 0xFFFFFFFF again.
    EXPECT_EQ(info.findTaskPidByMask(0x1234, 0xFFFF), 0xFFFFFFFFu);
}

TEST(TraceAppInfo, RegistersHiddenAddressesAndTaskInfoPresence) {
    TraceAppInfo info;
    // Task info counts as present only once a virtual space is in the model; the non-virtual
    // kernel space alone is not enough.
    EXPECT_FALSE(info.hasTaskInfo());
    add_as(info, 0, false);
    EXPECT_FALSE(info.hasTaskInfo());
    TraceAddressSpaceInfo& app = add_as(info, 4, true);
    EXPECT_TRUE(info.hasTaskInfo());
    app.hidden_ranges = new TraceHiddenRange[2];
    app.hidden_ranges[0] = {0x100, 0x200};
    app.hidden_ranges[1] = {0x400, 0x500};
    app.num_hidden_ranges = 2;
    // isHiddenAddress looks only in the hidden ranges of the given AID, and each range's end is
    // exclusive.
    EXPECT_TRUE(info.isHiddenAddress(4, 0x450));
    EXPECT_FALSE(info.isHiddenAddress(0, 0x450));
    EXPECT_FALSE(info.isHiddenAddress(4, 0x200));

    info.registers = new TraceRegisterValue[2];
    info.registers[0] = {15, 0xAAAA};
    info.registers[1] = {15, 0xBBBB};
    info.num_registers = 2;
    u32 v = 0;
    // With register 15 held twice, the first value, 0xAAAA, is returned; an absent register gives
    // false.
    EXPECT_TRUE(info.getRegister(15, &v));
    EXPECT_EQ(v, 0xAAAAu);
    EXPECT_FALSE(info.getRegister(14, &v));
}

TEST(TraceAppInfo, IsSameContext) {
    MessageCapture quiet;
    TraceAppInfo info;
    add_as(info, 2, true);
    // Space 9 is the model's only non-virtual space.
    add_as(info, 9, false);  // supervisor
    struct Case {
        u64 aid1;
        TCS_ID tid1;
        u64 aid2;
        TCS_ID tid2;
        bool same;
    };
    // The cases trace these rules: AID 0 stands for the supervisor's AID, so 0 and 9 match, and
    // TSP_TID_Unknown on either side matches any thread. AIDs not in the model (3, 4 and
    // 0xFFFFFFFF) never match, not even themselves.
    const Case cases[] = {
        {0, TSP_TID_Unknown, 9, TID(5), true},   // 0 stands for the supervisor
        {9, TID(5), 0, TID(5), true},
        {0, TID(5), 2, TID(5), false},           // 2 is not the supervisor
        {3, TID(7), 4, TID(7), false},
        {2, TID(7), 2, TID(7), true},
        {2, TID(7), 2, TID(8), false},
        {2, TID(7), 2, TSP_TID_Unknown, true},
        {0xFFFFFFFF, TSP_TID_Unknown, 0xFFFFFFFF, TSP_TID_Unknown, false},
        {2, TID(7), 0xFFFFFFFF, TID(7), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(info.isSameContext(c.aid1, c.tid1, c.aid2, c.tid2), c.same)
            << c.aid1 << "/" << c.tid1.number << " vs " << c.aid2 << "/" << c.tid2.number;
    TraceAppInfo empty;
    // An empty model has no spaces, so even identical pairs are not the same context.
    EXPECT_FALSE(empty.isSameContext(1, TID(1), 1, TID(1)));
}

TEST(TraceAppInfo, VirtualToPhysical) {
    TraceAppInfo info;
    add_pv(info, 3, 0x8000, 0x100000, 0x1000);
    add_pv(info, 3, 0x8800, 0x900000, 0x1000);  // overlaps the first: the first decides
    add_pv(info, 4, 0x8000, 0x200000, 0x1000);
    // Reversed: four pages of 0x100; virtual page p is physical page 3 - p.
    add_pv(info, 5, 0x0, 0x40000, 0x400, true, 0x100);
    add_pv(info, 6, 0x0, 0x50000, 0x400, true, 0);  // no page size: no translation
    struct Case {
        u64 address;
        u64 aid;
        bool found;
        u64 physical;
    };
    // Two traces: 0x9000 is one past the first map but inside the second (0x8800 to 0x9800),
    // giving 0x900000 + 0x800 = 0x900800. For the reversed map, 0x150 is page 1 at offset 0x50,
    // which becomes physical page 3 - 1 = 2, so 0x40000 + 0x200 + 0x50 = 0x40250.
    const Case cases[] = {
        {0x8000, 3, true, 0x100000},  {0x8FFF, 3, true, 0x100FFF}, {0x8900, 3, true, 0x100900},
        {0x9000, 3, true, 0x900800},  {0x9800, 3, false, 0},       {0x7FFF, 3, false, 0},       {0x8010, 4, true, 0x200010},
        {0x8010, 7, false, 0},        {0x0000, 5, true, 0x40300},  {0x0010, 5, true, 0x40310},
        {0x0150, 5, true, 0x40250},   {0x03FF, 5, true, 0x400FF},  {0x0400, 5, false, 0},
        {0x0010, 6, false, 0},
    };
    for (const Case& c : cases) {
        u64 phys = 0xDEAD;
        EXPECT_EQ(info.virtualToPhysical(c.address, AS(c.aid), &phys), c.found) << std::hex << c.address;
        // A miss leaves phys untouched at 0xDEAD.
        EXPECT_EQ(phys, c.found ? c.physical : 0xDEAD) << std::hex << c.address;
    }
    // Every reversed address stays inside its physical region.
    for (u64 a = 0; a < 0x400; a++) {
        u64 phys = 0;
        ASSERT_TRUE(info.virtualToPhysical(a, AS(5), &phys));
        ASSERT_GE(phys, 0x40000u);
        ASSERT_LT(phys, 0x40400u);
    }
}

// A model with one of everything, for copies and the JSON form.
void fill_model(TraceAppInfo& info) {
    // The write addresses 0x1111 and 0x2222 reappear in the JSON text as 4369 and 8738.
    info.aid_write_address = 0x1111;
    info.tid_write_address = 0x2222;
    info.first_kernel_address = 0xFFFF000000000000;
    info.trace_taskcontext_instrumentation = 1;
    // There is one reversed map item with page size 0x100 and one task, dead at life cycle 5,
    // added before the address spaces.
    add_pv(info, 3, 0x8000, 0x100000, 0x1000, true, 0x100);
    TraceTaskInfo t;
    t.set(AS(3), TID(0x77), 5, "Task A", true);
    info.addTask(t);
    add_as(info, 0, false, "kernel");
    TraceAddressSpaceInfo& app = add_as(info, 3, true, "app", 0x44);
    app.host_exec_name = gen_strdup("/bin/app");
    // The flags have the top bit set, and the model also holds a negative exception event, a
    // negative register number and an all-ones register value. These are checked again after the
    // JSON round trip.
    app.flags = 0x80000001;
    TraceMemRange rs[] = {range(0x1000, 0x200, 4, "/bin/app"), range(0x4000, 0x10, 0, nullptr)};
    // The two file offsets hold different values, which shows which one the JSON form keeps.
    rs[0].file_offset = 0x1234;
    rs[0].file_offset_64 = 0x100001234;
    app.addMemRanges(rs, 2);
    info.exceptions = new TraceExceptionInfo[1];
    info.exceptions[0] = {0x18, -3};
    info.num_exceptions = 1;
    info.osa_commands = new TraceOsaCommandInfo[1];
    info.osa_commands[0].command = gen_strdup("cmd");
    info.osa_commands[0].response = gen_strdup("resp");
    info.num_osa_commands = 1;
    info.registers = new TraceRegisterValue[1];
    info.registers[0] = {-2, 0xFFFFFFFF};
    info.num_registers = 1;
}

TEST(TraceAppInfo, CopyIsDeepAndClearKeepsAddresses) {
    TraceAppInfo a;
    fill_model(a);
    TraceAppInfo b;
    add_task(b, 9, 9);  // replaced by the copy
    b.copy(a);
    // Equal JSON text stands for equal content, and the checks after it show that the copy owns
    // its own strings.
    EXPECT_EQ(json_owned(b.toJSON()), json_owned(a.toJSON()));
    ASSERT_EQ(b.num_tasks, 1);
    EXPECT_NE(b.task_info[0].name, a.task_info[0].name);
    EXPECT_EQ(b.task_info[0].lifeCycle, 5u);
    EXPECT_EQ(b.task_info[0].deadInLifeCycle, 1u);
    EXPECT_NE(b.as_info[1].mem_range_info[0].host_exec_name, a.as_info[1].mem_range_info[0].host_exec_name);
    // The copy's range capacity equals its count, 2.
    EXPECT_EQ(b.as_info[1].mem_range_capacity, 2);
    EXPECT_NE(b.osa_commands[0].command, a.osa_commands[0].command);
    // Writing into a's file name leaves b's unchanged, because b holds its own copy.
    a.as_info[1].mem_range_info[0].host_exec_name[1] = 'X';
    EXPECT_STREQ(b.as_info[1].mem_range_info[0].host_exec_name, "/bin/app");

    b.copy(b);  // onto itself: nothing
    EXPECT_EQ(b.num_address_spaces, 2);

    // clear empties every array but keeps the write addresses, the first kernel address and the
    // instrumentation flag.
    b.clear();
    EXPECT_EQ(b.num_tasks + b.num_address_spaces + b.num_map_items + b.num_exceptions + b.num_osa_commands +
                  b.num_registers,
              0);
    EXPECT_EQ(b.aid_write_address, 0x1111u);
    EXPECT_EQ(b.first_kernel_address, 0xFFFF000000000000u);
    EXPECT_EQ(b.trace_taskcontext_instrumentation, 1);
}

// take gives what copy gives, every array taken over rather than copied:
// the model taken from is left as after clear (its addresses kept), and the
// tasks are found through the index that went with them.
TEST(TraceAppInfo, TakeHoldsWhatCopyWouldAndLeavesTheOtherCleared) {
    TraceAppInfo a;
    fill_model(a);
    const std::string whole = json_owned(a.toJSON());
    const TraceAddressSpaceInfo* spaces = a.as_info;
    // Looking a task up builds the task index, which take must hand over along with the tasks.
    ASSERT_NE(a.findTask(TID(0x77)), nullptr);  // the index is made
    TraceAppInfo b;
    add_task(b, 9, 9);  // replaced by what is taken
    b.take(a);
    EXPECT_EQ(json_owned(b.toJSON()), whole);
    // b now holds a's very address-space array.
    EXPECT_EQ(b.as_info, spaces) << "taken over, not copied";
    ASSERT_NE(b.findTask(TID(0x77)), nullptr);
    // b's own earlier task is gone, together with its index entry.
    EXPECT_EQ(b.findTask(TID(9)), nullptr);
    EXPECT_EQ(a.num_tasks + a.num_address_spaces + a.num_map_items + a.num_exceptions + a.num_osa_commands +
                  a.num_registers,
              0);
    EXPECT_TRUE(a.pv_map == nullptr && a.task_info == nullptr && a.as_info == nullptr && a.exceptions == nullptr &&
                a.osa_commands == nullptr && a.registers == nullptr);
    // a answers null after the take, with no stale index entry left behind.
    EXPECT_EQ(a.findTask(TID(0x77)), nullptr);
    EXPECT_EQ(a.aid_write_address, 0x1111u);

    b.take(b);  // from itself: nothing
    EXPECT_EQ(json_owned(b.toJSON()), whole);
}

TEST(TraceAppInfo, AddTaskAndSameTasks) {
    TraceAppInfo a;
    add_task(a, 1, 1, "one");
    add_task(a, 1, 2, "two");
    // Adding a task from the array itself appends a copy: "one" lands at index 2, and "two" keeps
    // index 1.
    a.addTask(a.task_info[0]);
    ASSERT_EQ(a.num_tasks, 3);
    EXPECT_STREQ(a.task_info[2].name, "one");
    EXPECT_STREQ(a.task_info[1].name, "two");
    // A task of the array itself, until the array has moved while the task
    // was read: each copy is whole.
    TraceAppInfo moved;
    add_task(moved, 1, 7, "seven");
    // Keeps adding the last task until the array pointer changes, that is, until a growth moves
    // the array while the task being copied lies in it. The bound of 1000 stops the loop if the
    // array never moves.
    for (const TraceTaskInfo* before = moved.task_info; moved.task_info == before;) {
        moved.addTask(moved.task_info[moved.num_tasks - 1]);
        ASSERT_LT(moved.num_tasks, 1000);
    }
    for (i32 i = 0; i < moved.num_tasks; i++) {
        EXPECT_STREQ(moved.task_info[i].name, "seven") << i;
        EXPECT_EQ(moved.task_info[i]._tid_tcs_id, TID(7)) << i;
    }
    TraceAppInfo b(a);
    // sameTasks holds for a copy, but fails when one life cycle differs or when the task counts
    // differ.
    EXPECT_TRUE(a.sameTasks(b));
    b.task_info[2].lifeCycle = 1;
    EXPECT_FALSE(a.sameTasks(b));
    TraceAppInfo c;
    add_task(c, 1, 1, "one");
    EXPECT_FALSE(a.sameTasks(c));
}

TEST(TraceAppInfo, JsonRoundTripCarriesTheJsonFields) {
    TraceAppInfo a;
    fill_model(a);
    JsValue* json = a.toJSON();
    const std::string text = json_text(json);
    // The text must start with this prefix, since rfind from position 0 matches only at the start.
    // The map's region_size 0x1000 appears as 4096.
    EXPECT_EQ(text.rfind("{ \"aid_write_address\" : 4369, \"tid_write_address\" : 8738, \"pv_map\" : [ { "
                         "\"region_size\" : 4096, ",
                         0),
              0u)
        << text;
    TraceAppInfo b;
    ASSERT_TRUE(b.fromJSON(json));
    JsValue_Free(json);
    // Reading the JSON back and writing it again gives the same text.
    EXPECT_EQ(json_owned(b.toJSON()), text);
    // Not carried: life cycles, the 32-bit file offset, hidden ranges.
    EXPECT_EQ(b.task_info[0].lifeCycle, 0u);
    EXPECT_EQ(b.task_info[0].deadInLifeCycle, 0u);
    EXPECT_EQ(b.as_info[1].mem_range_info[0].file_offset, 0u);
    // The 64-bit offset survives, as do a capacity equal to the count, the top-bit flags and the
    // negative numbers.
    EXPECT_EQ(b.as_info[1].mem_range_info[0].file_offset_64, 0x100001234u);
    EXPECT_EQ(b.as_info[1].mem_range_capacity, 2);
    EXPECT_EQ(b.as_info[1].flags, 0x80000001u);
    EXPECT_EQ(b.registers[0].regnum, -2);
    EXPECT_EQ(b.exceptions[0].event, -3);
}

TEST(TraceAppInfo, JsonDefaultsForAbsentMembers) {
    // Only a few members are given: AID number 5, one range with an address and size, one task
    // with a thread number, and an empty map item.
    JsValue* v = parse(
        "{\"as_info\":[{\"_aid_tcs_id.num\":5,\"is_virtual\":true,"
        "\"mem_range_info\":[{\"addr\":4096,\"size\":16}]}],"
        "\"task_info\":[{\"_tid_tcs_id.num\":9}],\"pv_map\":[{}]}");
    TraceAppInfo info;
    add_task(info, 1, 1);  // cleared first
    info.aid_write_address = 7;
    ASSERT_TRUE(info.fromJSON(v));
    JsValue_Free(v);
    ASSERT_EQ(info.num_address_spaces, 1);
    // An AID given only by its number is read as an address-space ID.
    EXPECT_EQ(info.as_info[0]._aid_tcs_id, AS(5));
    // Absent members take the defaults of a new record: invalid relocation, offset 0, no file name
    // and AID AS(0).
    EXPECT_EQ(info.as_info[0].reloc_info[0].low, 0xFFFFFFFFu);
    ASSERT_EQ(info.as_info[0].num_mem_ranges, 1);
    EXPECT_EQ(info.as_info[0].mem_range_info[0].file_offset, 0u);
    EXPECT_EQ(info.as_info[0].mem_range_info[0].host_exec_name, nullptr);
    ASSERT_EQ(info.num_tasks, 1);
    EXPECT_EQ(info.task_info[0]._tid_tcs_id, TID(9));
    EXPECT_EQ(info.task_info[0]._aid_tcs_id, AS(0));
    EXPECT_EQ(info.pv_map[0]._aid_tcs_id, AS(0));
    EXPECT_EQ(info.aid_write_address, 7u);  // absent member: untouched

    // Ranges read from JSON can be added to (capacity matches the count).
    TraceMemRange more = range(0x2000, 4);
    info.as_info[0].addMemRanges(&more, 1);
    EXPECT_EQ(info.as_info[0].num_mem_ranges, 2);
}

TEST(TraceAppInfo, MemoryRangeAndTaskJsonForms) {
    TraceMemRange r;
    // r starts with a name of its own, which the read replaces with "prog.elf".
    r.host_exec_name = gen_strdup("old");
    JsValue* v = parse("{\"addr\":16,\"size\":32,\"flags\":4,\"file_offset_64\":64,\"host_exec_name\":\"prog.elf\"}");
    ASSERT_TRUE(r.fromJSON(v));
    JsValue_Free(v);
    EXPECT_EQ(r.addr, 16u);
    EXPECT_EQ(r.size, 32u);
    EXPECT_EQ(r.flags, 4u);
    EXPECT_EQ(r.file_offset_64, 64u);
    EXPECT_STREQ(r.host_exec_name, "prog.elf");

    TraceAddressSpaceInfo as;
    as._aid_tcs_id = AS(6);
    as.hw_pid = 1;
    as.is_virtual = 1;
    as.addMemRanges(&r, 1);
    // An address space writes its members in this order, with type 8 for its ID, null for unset
    // names and its ranges inline. Only file_offset_64 is written for a range.
    EXPECT_EQ(json_owned(as.toJSON()),
              "{ \"_aid_tcs_id.num\" : 6, \"_aid_tcs_id.type\" : 8, \"hw_pid\" : 1, \"name\" : null, "
              "\"host_exec_name\" : null, \"is_virtual\" : true, \"flags\" : 0, \"mem_range_info\" : [ { "
              "\"addr\" : 16, \"size\" : 32, \"flags\" : 4, \"file_offset_64\" : 64, \"host_exec_name\" : "
              "\"prog.elf\" } ] }");

    TraceTaskInfo t;
    t.set(AS(2), TID(0x33), 4, "T", false);
    JsValue* tj = t.toJSON();
    // Thread number 0x33 is written as 51 with type 9, and the life cycle is not written.
    EXPECT_EQ(json_text(tj),
              "{ \"_aid_tcs_id.num\" : 2, \"_aid_tcs_id.type\" : 8, \"_tid_tcs_id.num\" : 51, "
              "\"_tid_tcs_id.type\" : 9, \"name\" : \"T\" }");
    TraceTaskInfo back;
    // back already holds a name, which fromJSON replaces with "T".
    back.name = gen_strdup("released first");
    ASSERT_TRUE(back.fromJSON(tj));
    JsValue_Free(tj);
    EXPECT_EQ(back._tid_tcs_id, TID(0x33));
    EXPECT_STREQ(back.name, "T");
}

// The task whose ID equals tid first in the array, by walking it.
const TraceTaskInfo* first_task_walked(const TraceAppInfo& info, const TCS_ID& tid) {
    // Array order decides which of several equal IDs counts, as with the repeated ID 4 read from
    // JSON below.
    for (i32 i = 0; i < info.num_tasks; i++)
        if (info.task_info[i]._tid_tcs_id == tid) return &info.task_info[i];
    return nullptr;
}

// findTask answers as a walk of the array does, for IDs of tasks 0 to n and
// one past them.
void expect_lookups_agree(const TraceAppInfo& info, u64 n, const std::string& how) {
    // Besides every ID from 1 to n, IDs 0 and n + 1 are asked, neither of which the tasks taken
    // one by one hold. A failed ASSERT returns only from this helper.
    for (u64 t = 0; t <= n + 1; t++)
        ASSERT_EQ(info.findTask(TID(t)), first_task_walked(info, TID(t))) << how << ": task " << t;
}

// What an AddTaskInfo message does with its task.
void take_task(TraceAppInfo& info, u64 tid, const char* name) {
    // A task already held keeps its first name and is not replaced.
    if (info.findTask(TID(tid)) == nullptr) add_task(info, 0, tid, name);
}

// Tasks taken as AddTaskInfo takes them, many and with repeats, are held once
// each in the order of their first arrival; and every way in which the task
// array changes afterwards, by the model or by other code, leaves findTask
// answering as a walk of the array does.
TEST(TraceAppInfo, TaskLookupFollowsTheTasksThroughEveryChange) {
    constexpr u64 kTasks = 1500;
    TraceAppInfo info;
    std::vector<u64> order;
    for (u64 i = 0; i < 3 * kTasks; i++) {
        // Two new tasks, then one that came before.
        const u64 j = i / 3;
        // Tracing the start: i = 0 and i = 1 give 1 and 2, and i = 2 gives (2 * 7919) % 2 + 1 = 1,
        // a repeat. In general, the first two of every three arrivals give the new numbers 2j + 1
        // and 2j + 2, and the third gives one already seen in 1 to 2j + 2. So the 4500 arrivals
        // hold the 3000 tasks 1 to 3000 in order.
        const u64 tid = i % 3 == 2 ? (i * 7919) % (2 * j + 2) + 1 : 2 * j + i % 3 + 1;
        const bool fresh = std::find(order.begin(), order.end(), tid) == order.end();
        take_task(info, tid, ("t" + std::to_string(tid) + (fresh ? "" : " again")).c_str());
        if (fresh) order.push_back(tid);
    }
    ASSERT_EQ(info.num_tasks, i32(order.size()));
    for (size_t i = 0; i < order.size(); i++) {
        ASSERT_EQ(info.task_info[i]._tid_tcs_id, TID(order[i])) << i;
        // No name ending in " again" appears, since a repeat never replaces the first arrival.
        ASSERT_STREQ(info.task_info[i].name, ("t" + std::to_string(order[i])).c_str()) << i;
    }
    const u64 n = u64(order.size());
    expect_lookups_agree(info, n, "taken one by one");

    TraceAppInfo older;
    // older holds the thread numbers 1, 4, 7 and so on up to n, all named "older".
    for (u64 t = 1; t <= n; t += 3) add_task(older, 0, t, "older");
    struct Change {
        const char* how;
        void (*apply)(TraceAppInfo& info, const TraceAppInfo& older);
    };
    // Some changes go through the model's own calls, while others write num_tasks or task_info
    // directly, including replacing the array with a new one of the same length.
    const Change changes[] = {
        {"copied", [](TraceAppInfo& i, const TraceAppInfo& o) { i.copy(o); }},
        {"read from JSON with a repeated ID",
         [](TraceAppInfo& i, const TraceAppInfo&) {
             JsValue* v = parse("{\"task_info\":[{\"_tid_tcs_id.num\":4,\"_tid_tcs_id.type\":9,\"name\":\"a\"},"
                                "{\"_tid_tcs_id.num\":2,\"_tid_tcs_id.type\":9},"
                                "{\"_tid_tcs_id.num\":4,\"_tid_tcs_id.type\":9,\"name\":\"b\"}]}");
             EXPECT_TRUE(i.fromJSON(v));
             JsValue_Free(v);
         }},
        {"cleared and given a new array (as a message reader does)",
         [](TraceAppInfo& i, const TraceAppInfo&) {
             i.clear();
             i.task_info = new TraceTaskInfo[3];
             i.num_tasks = 3;
             // set with bare numbers gives the thread IDs 9, 8 and 7.
             for (u64 t = 0; t < 3; t++) i.task_info[t].set(0, 9 - t, 0, "new", false);
         }},
        {"given a new array as long, made before the old one went",
         [](TraceAppInfo& i, const TraceAppInfo&) {
             // The tasks in reverse order, the last with an ID not held before.
             TraceTaskInfo* reversed = new TraceTaskInfo[size_t(i.num_tasks)];
             for (i32 t = 0; t < i.num_tasks; t++) reversed[t] = i.task_info[i.num_tasks - 1 - t];
             // TID(0) is not held before this change and the lookups do ask for 0, so a stale
             // answer for it would show.
             reversed[i.num_tasks - 1]._tid_tcs_id = TID(0);
             delete[] i.task_info;
             i.task_info = reversed;
         }},
        {"cut short in place", [](TraceAppInfo& i, const TraceAppInfo&) { i.num_tasks /= 2; }},
        {"stripped of the tasks known before", [](TraceAppInfo& i, const TraceAppInfo& o) { i.removeKnown(o); }},
        {"put behind the tasks of another", [](TraceAppInfo& i, const TraceAppInfo& o) { i.append(o); }},
    };
    for (const Change& c : changes) {
        // Each change starts from its own copy of the model, and the copy itself is checked first.
        TraceAppInfo changed(info);
        expect_lookups_agree(changed, n, std::string("copy of the model before it was ") + c.how);
        c.apply(changed, older);
        expect_lookups_agree(changed, n, c.how);
        // Tasks taken afterwards go behind, once each.
        const i32 before = changed.num_tasks;
        // No changed model holds n + 1, so it is added once, named "later". ID 2 may or may not be
        // held after the change, which is why the count is only bounded below.
        take_task(changed, n + 1, "later");
        take_task(changed, n + 1, "later again");
        take_task(changed, 2, "two");
        ASSERT_GE(changed.num_tasks, before + 1) << c.how;
        EXPECT_EQ(changed.task_info[before]._tid_tcs_id, TID(n + 1)) << c.how;
        EXPECT_STREQ(changed.task_info[before].name, "later") << c.how;
        expect_lookups_agree(changed, n, std::string(c.how) + ", then added to");
    }
}

// A task is known again exactly when its ID equals one held (an entity ID's
// own equality: all invalid IDs are one, the host-only flag counts as set or
// not).
TEST(TraceAppInfo, TaskIdsMatchAsTheIdsCompare) {
    TCS_ID host_two(5, TCS_ENTITY_THREAD);
    host_two.host_only = 2;
    TCS_ID host_one(5, TCS_ENTITY_THREAD);
    host_one.host_only = 1;
    const struct {
        TCS_ID held, asked;
    } cases[] = {
        {TID(5), TID(5)},
        {TID(5), TID(6)},
        {TID(5), AS(5)},
        {TID(0x100000005), TID(5)},
        {TCS_ID(5, TCS_ENTITY_THREAD, 1), TID(5)},
        {TCS_ID(5, TCS_ENTITY_THREAD, 1), TCS_ID(5, TCS_ENTITY_THREAD, 1)},
        {host_one, TID(5)},
        {host_one, host_two},
        {TCS_ID(5, TCS_ENTITY_INVALID), TCS_ID(6, TCS_ENTITY_INVALID, 3)},
        {TCS_ID(5, TCS_ENTITY_INVALID), TCS_ID(5, 11)},
    };
    for (const auto& c : cases) {
        TraceAppInfo info;
        add_task(info, 0, 99, "other");
        TraceTaskInfo t;
        t.set(AS(0), c.held, 0, "held", false);
        info.addTask(t);
        const TraceTaskInfo* found = info.findTask(c.asked);
        // The expected answer comes from TCS_ID's own ==, so findTask is checked against it rather
        // than against stated results. The unrelated task 99 sits first, so a match lands at index
        // 1.
        EXPECT_EQ(found, c.held == c.asked ? &info.task_info[1] : nullptr)
            << c.held.number << "/" << c.held.type << " asked as " << c.asked.number << "/" << c.asked.type;
    }
}

TEST(TcsId, EqualityAndOrder) {
    EXPECT_EQ(TCS_ID(1, 0), TCS_ID(2, 0));  // two INVALID ids are equal
    EXPECT_NE(TCS_ID(1, 9), TCS_ID(1, 8));
    // The third argument is the uniquifier and the fourth the host-only flag; a difference in
    // either makes two IDs unequal.
    EXPECT_NE(TCS_ID(1, 9, 1), TCS_ID(1, 9, 0));
    EXPECT_NE(TCS_ID(1, 9, 0, true), TCS_ID(1, 9, 0, false));
    // Order: type first, then number, uniquifier, host-only.
    EXPECT_TRUE(TCS_ID(100, 8) < TCS_ID(1, 9));
    EXPECT_TRUE(TCS_ID(1, 9) < TCS_ID(2, 9));
    EXPECT_TRUE(TCS_ID(2, 9, 0) < TCS_ID(2, 9, 1));
    EXPECT_TRUE(TCS_ID(2, 9, 0xFFFFFFFF) < TCS_ID(2, 9, 0));  // signed uniquifier
    EXPECT_TRUE(TCS_ID(2, 9, 0, false) < TCS_ID(2, 9, 0, true));
    EXPECT_FALSE(TCS_ID(2, 9) < TCS_ID(2, 9));
    // Although == treats two INVALID IDs as equal, < still orders them by number.
    EXPECT_TRUE(TCS_ID(1, 0) < TCS_ID(2, 0));  // distinct map keys
    // fromPid builds a thread ID whose number is the pid.
    EXPECT_EQ(TCS_ID::fromPid(7), TID(7));
    // tcs_number_to_pid keeps the low 32 bits, so 0x1234567890 gives 0x34567890.
    EXPECT_EQ(tcs_number_to_pid(0x1234567890), 0x34567890u);
}

}  // namespace
