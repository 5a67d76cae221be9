// Task info file: round trips through the writer and reader, older layouts,
// byte-swapped files, file resolution and damaged input.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "formats/json/js_value.h"
#include "host/model/task_info_file.h"
#include "util/ut_strbuf.h"

namespace {

// Each message that reaches the hook is stored as its code, a colon and the formatted text; SetUp
// clears the list so each test sees only its own messages.
std::vector<std::string> g_messages;

// Formats into a fixed 1024-byte buffer before storing, so code 4 with its text gives "4:Bad task
// info file version".
void capture_hook(u32 code, const char* format, va_list args) {
    char text[1024];
    gen_vsnprintf(text, sizeof text, format, args);
    g_messages.push_back(std::to_string(code) + ":" + text);
}

class TaskInfoFileTest : public ::testing::Test {
protected:
    // The current hook is saved before it is replaced, so TearDown can put it back after the test.
    void SetUp() override {
        m_old = gen_message_hook;
        g_messages.clear();
        gen_message_hook = capture_hook;
    }
    void TearDown() override { gen_message_hook = m_old; }

private:
    gen_message_fn_t m_old = nullptr;
};

// Tag a raw number with its entity kind, so that ids read back compare equal in both number and
// kind.
constexpr TCS_ID AS(u64 n) { return TCS_ID(n, TCS_ENTITY_ADDRESS_SPACE); }
constexpr TCS_ID TID(u64 n) { return TCS_ID(n, TCS_ENTITY_THREAD); }

// Builds file bytes by hand, little-endian unless big is set.
struct Bytes {
    // The bytes built so far, in the order the reader will see them.
    std::vector<u8> b;
    // When set, every later value is written most significant byte first, as a big-endian writer
    // would.
    bool big = false;
    // Appends the low n bytes of v: byte i is v >> (8*i) when little-endian, or the reverse order
    // when big, so put(0x1234, 2) gives 34 12 or 12 34.
    Bytes& put(u64 v, int n) {
        for (int i = 0; i < n; i++) b.push_back(u8(v >> (8 * (big ? n - 1 - i : i))));
        return *this;
    }
    Bytes& u8v(u8 v) { return put(v, 1); }
    Bytes& u16v(u16 v) { return put(v, 2); }
    Bytes& u32v(u32 v) { return put(v, 4); }
    Bytes& u64v(u64 v) { return put(v, 8); }
    // A u16 length and then the characters with no terminator: "one" gives 03 00 'o' 'n' 'e'
    // little-endian.
    Bytes& str(const char* s) {
        u16v(u16(std::string(s).size()));
        for (const char* p = s; *p; p++) b.push_back(u8(*p));
        return *this;
    }
};

// The writer fills a temporary file; after the flush, ftell at the end gives the size, and rewind
// moves back to the start so the whole file is read into the vector.
std::vector<u8> write_bytes(const TraceAppInfo& info) {
    FILE* f = std::tmpfile();
    info.writeTaskInfoFile(f);
    std::fflush(f);
    std::vector<u8> out(size_t(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

// The model becomes JSON text so that two whole models compare as strings; the JsValue is freed
// once it is written.
std::string json_text(const TraceAppInfo& info) {
    JsValue* v = info.toJSON();
    UTStrBuf out;
    JsValue_Write(&out, v);
    JsValue_Free(v);
    return out.c_str();
}

// Fills every section the file holds: the pv map, a named task and one without a name, a kernel
// and an application address space with ranges, hidden ranges, events and relocation, exceptions,
// OSA commands and a register.
TraceAppInfo full_model() {
    TraceAppInfo info;
    info.aid_write_address = 0x1122334455667788;
    info.tid_write_address = 0x99;
    info.first_kernel_address = 0xFFFFFF8000000000;
    info.trace_taskcontext_instrumentation = 1;
    info.num_map_items = 2;
    info.pv_map = new TracePvMapItem[2];
    info.pv_map[0]._aid_tcs_id = AS(0x100000003);
    info.pv_map[0].region_size = 0x1000;
    info.pv_map[0].phys_start = 0x80000000;
    info.pv_map[0].virt_start = 0x4000;
    info.pv_map[0].page_size = 0x100;
    info.pv_map[0].is_reverse = 1;
    // The second pv item keeps default values except for its AID.
    info.pv_map[1]._aid_tcs_id = AS(4);
    TraceTaskInfo t;
    // Life cycle 5 and the final true read back as lifeCycle 5 and deadInLifeCycle 1.
    t.set(AS(0x100000003), TID(0x200000077), 5, "Task A", true);
    info.addTask(t);
    // A task without name, placed directly (addTask would name it).
    TraceTaskInfo* grown = new TraceTaskInfo[2];
    // The first task is copied out before the old array is deleted, since the copy reads from it.
    grown[0] = info.task_info[0];
    grown[1]._aid_tcs_id = AS(0);
    grown[1]._tid_tcs_id = TID(8);
    delete[] info.task_info;
    info.task_info = grown;
    info.num_tasks = 2;

    info.num_address_spaces = 2;
    info.as_info = new TraceAddressSpaceInfo[2];
    // The kernel space keeps its default AID and has no relocation set.
    TraceAddressSpaceInfo& k = info.as_info[0];
    k.name = gen_strdup("kernel");
    k.host_exec_name = gen_strdup("/boot/kernel.elf");
    TraceAddressSpaceInfo& a = info.as_info[1];
    a._aid_tcs_id = AS(0x100000003);
    a.hw_pid = 0x42;
    a.is_virtual = 1;
    a.flags = 0xF00D;
    a.name = gen_strdup("app");
    TraceMemRange rs[2];
    rs[0].addr = 0x10000;
    rs[0].size = 0x2000;
    rs[0].flags = 4;
    rs[0].file_offset = 1;  // not written: file_offset_64 is
    rs[0].file_offset_64 = 0x1234567800000100;
    rs[0].host_exec_name = gen_strdup("/bin/app");
    rs[1].addr = 0x20000;
    rs[1].size = 0x10;
    a.addMemRanges(rs, 2);
    a.num_hidden_ranges = 1;
    a.hidden_ranges = new TraceHiddenRange[1];
    a.hidden_ranges[0] = {0x10100, 0x10200};
    a.num_event_addrs = 2;
    a.event_addrs = new TraceEventAddr[2];
    a.event_addrs[0] = {0x10004, 1, 2};
    // Type 0xFFFF and subtype 0x8000 check that the full 16 bits of each survive.
    a.event_addrs[1] = {0x10008, 0xFFFF, 0x8000};
    a.has_reloc_info = 1;
    // Each entry differs, e.g. i = 2 gives low 0x3000 and high 2, so a swapped or shifted entry
    // shows.
    for (int i = 0; i < TRACE_RELOC_COUNT; i++) a.reloc_info[i] = {u32(0x1000 * (i + 1)), u32(i)};

    info.num_exceptions = 1;
    info.exceptions = new TraceExceptionInfo[1];
    info.exceptions[0] = {0xFFFF0008, 12};
    info.num_osa_commands = 2;
    info.osa_commands = new TraceOsaCommandInfo[2];
    info.osa_commands[0].command = gen_strdup("tasklist");
    info.osa_commands[0].response = gen_strdup("1 2 3");
    // A command with no response; it reads back as null.
    info.osa_commands[1].command = gen_strdup("empty");
    info.num_registers = 1;
    info.registers = new TraceRegisterValue[1];
    info.registers[0] = {13, 0xCAFEF00D};
    return info;
}

TEST_F(TaskInfoFileTest, WriteThenReadGivesTheModelBack) {
    const TraceAppInfo info = full_model();
    const std::vector<u8> bytes = write_bytes(info);
    // The header: addresses, counts, then the version word of version 6.
    ASSERT_GE(bytes.size(), 32u);
    // The low byte of aid_write_address comes first, since the file is little-endian.
    EXPECT_EQ(bytes[0], 0x88);
    // Offset 24 follows the two u64 addresses and two u32 counts; the version word 0x80000006 is
    // stored as 06 00 00 80, its top bit marking it as a version.
    EXPECT_EQ(bytes[24], 0x06);
    EXPECT_EQ(bytes[27], 0x80);

    // What reading gives: the task without name has an empty one.
    TraceAppInfo expected(info);
    gen_delete(expected.task_info[1].name);
    expected.task_info[1].name = gen_strdup("");

    TaskInfoMemorySource source(bytes.data(), bytes.size());
    TraceAppInfo back;
    // No swapping, and default address-space record version 0.
    ASSERT_TRUE(back.readTaskInfoFile(&source, false, 0));
    // The reader consumed exactly the bytes written, with nothing left over.
    EXPECT_EQ(source.position(), bytes.size());
    EXPECT_EQ(json_text(back), json_text(expected));
    EXPECT_EQ(back.first_kernel_address, info.first_kernel_address);
    EXPECT_EQ(back.pv_map[0].is_reverse, 1);
    EXPECT_EQ(back.pv_map[0].page_size, 0x100u);
    ASSERT_EQ(back.num_tasks, 2);
    EXPECT_EQ(back.task_info[0].lifeCycle, 5u);
    EXPECT_EQ(back.task_info[0].deadInLifeCycle, 1u);
    EXPECT_STREQ(back.task_info[1].name, "");  // no name reads back empty
    const TraceAddressSpaceInfo& a = back.as_info[1];
    EXPECT_EQ(a.mem_range_info[0].file_offset, 0x100u);  // low half of the 64-bit offset
    EXPECT_EQ(a.mem_range_info[0].file_offset_64, 0x1234567800000100u);
    EXPECT_EQ(a.mem_range_info[1].host_exec_name, nullptr);
    // The range array read back is sized to its count.
    EXPECT_EQ(a.mem_range_capacity, 2);
    ASSERT_EQ(a.num_hidden_ranges, 1);
    EXPECT_EQ(a.hidden_ranges[0].end, 0x10200u);
    ASSERT_EQ(a.num_event_addrs, 2);
    EXPECT_EQ(a.event_addrs[1].address, 0x10008u);
    EXPECT_EQ(a.event_addrs[1].type, 0xFFFF);
    EXPECT_EQ(a.event_addrs[1].subtype, 0x8000);
    EXPECT_EQ(a.has_reloc_info, 1);
    for (int i = 0; i < TRACE_RELOC_COUNT; i++) {
        EXPECT_EQ(a.reloc_info[i].low, u32(0x1000 * (i + 1)));
        EXPECT_EQ(a.reloc_info[i].high, u32(i));
    }
    EXPECT_EQ(a.flags, 0xF00Du);
    EXPECT_EQ(back.as_info[0].has_reloc_info, 0);
    // The kernel space had no relocation, and its entries read as 0xFFFFFFFF.
    EXPECT_EQ(back.as_info[0].reloc_info[0].low, 0xFFFFFFFFu);
    EXPECT_EQ(back.osa_commands[1].response, nullptr);

    // The same through a file source.
    FILE* f = std::tmpfile();
    // The same bytes go into a temporary file and are rewound, so the file source must produce the
    // same model as the memory source.
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    TaskInfoFileSource fileSource(f);
    TraceAppInfo fromFile;
    ASSERT_TRUE(fromFile.readTaskInfoFile(&fileSource, false, 0));
    std::fclose(f);
    EXPECT_EQ(json_text(fromFile), json_text(expected));
}

TEST_F(TaskInfoFileTest, LargeModelsCrossTheWriteBuffer) {
    TraceAppInfo info;
    info.num_address_spaces = 1;
    info.as_info = new TraceAddressSpaceInfo[1];
    // 3000 ranges, each third one with a long program name, make the written data large.
    std::vector<TraceMemRange> rs(3000);
    for (size_t i = 0; i < rs.size(); i++) {
        rs[i].addr = i * 0x100;
        rs[i].size = 0x100;
        rs[i].file_offset_64 = i;
        rs[i].host_exec_name = gen_strdup(i % 3 ? "/a/b" : "/very/long/program/file/name.elf");
    }
    info.as_info[0].addMemRanges(rs.data(), i32(rs.size()));
    // A name longer than the length field can say is cut, and what follows
    // in the file still reads.
    std::string huge(70000, 'x');
    info.as_info[0].name = gen_strdup(huge.c_str());
    info.first_kernel_address = 0xABCDEF;
    const std::vector<u8> bytes = write_bytes(info);
    TaskInfoMemorySource source(bytes.data(), bytes.size());
    TraceAppInfo back;
    ASSERT_TRUE(back.readTaskInfoFile(&source, false, 0));
    ASSERT_EQ(back.as_info[0].num_mem_ranges, 3000);
    for (i32 i = 0; i < 3000; i++) {
        ASSERT_EQ(back.as_info[0].mem_range_info[i].addr, u64(i) * 0x100);
        ASSERT_STREQ(back.as_info[0].mem_range_info[i].host_exec_name, rs[size_t(i)].host_exec_name);
    }
    // 65535 is the largest length a u16 field holds, so only that many characters come back.
    EXPECT_EQ(std::string(back.as_info[0].name), huge.substr(0, 65535));
    // Read after the cut name, this field shows the stream stayed in step.
    EXPECT_EQ(back.first_kernel_address, 0xABCDEFu);
}

TEST_F(TaskInfoFileTest, VersionZeroFileGetsASystemTask) {
    Bytes f;
    // Since 1 lacks the top bit, it is taken as the address-space count and the file as version 0.
    f.u64v(0x10).u64v(0x20).u32v(0).u32v(2).u32v(1);  // no version word: 1 address space
    // Version 0 tasks have no tag and no life cycle.
    f.u32v(0x11).u32v(0).str("one");                   // TID, AID, name
    f.u32v(0x12).u32v(0).str("");
    // Address space without head (default record version 0).
    f.u32v(7).u32v(0x99).u8v(0).u32v(1).str("k").str("/k.elf");
    // Address, size, flags 1, a u32 file offset 0x40 and the program name.
    f.u64v(0x8000).u64v(0x100).u32v(1).u32v(0x40).str("/k.elf");
    TaskInfoMemorySource source(f.b.data(), f.b.size());
    TraceAppInfo info;
    ASSERT_TRUE(info.readTaskInfoFile(&source, false, 0));
    // Two tasks from the file plus a System task, added because none was present, tied to the
    // file's address space 7.
    ASSERT_EQ(info.num_tasks, 3);
    EXPECT_EQ(info.task_info[0]._tid_tcs_id, TID(0x11));
    EXPECT_STREQ(info.task_info[1].name, "");
    EXPECT_EQ(info.task_info[1].lifeCycle, 0u);
    EXPECT_STREQ(info.task_info[2].name, "System");
    EXPECT_EQ(info.task_info[2]._tid_tcs_id, TSP_TID_System);
    EXPECT_EQ(info.task_info[2]._aid_tcs_id, AS(7));
    ASSERT_EQ(info.num_address_spaces, 1);
    const TraceAddressSpaceInfo& as = info.as_info[0];
    EXPECT_EQ(as.hw_pid, 0x99u);
    EXPECT_EQ(as.num_hidden_ranges, 0);
    EXPECT_EQ(as.num_event_addrs, 0);
    EXPECT_EQ(as.has_reloc_info, 0);
    // Records without relocation data leave every entry at 0xFFFFFFFF.
    EXPECT_EQ(as.reloc_info[4].high, 0xFFFFFFFFu);
    EXPECT_EQ(as.flags, 0u);
    ASSERT_EQ(as.num_mem_ranges, 1);
    // Below record version 1003 the reader adds the from-file flag to the stored flags.
    EXPECT_EQ(as.mem_range_info[0].flags, 1u | TRACE_MEM_RANGE_FROM_FILE);
    // A single u32 offset fills both the 32-bit and the 64-bit field.
    EXPECT_EQ(as.mem_range_info[0].file_offset, 0x40u);
    EXPECT_EQ(as.mem_range_info[0].file_offset_64, 0x40u);
    EXPECT_EQ(info.num_exceptions, 0);

    // With a System task already present, none is added.
    Bytes g;
    // Read into the same model again: one task and an address-space count of 0.
    g.u64v(0).u64v(0).u32v(0).u32v(1).u32v(0);
    g.u32v(0xFFFFFFFE).u32v(0).str("Sys");
    TaskInfoMemorySource gs(g.b.data(), g.b.size());
    ASSERT_TRUE(info.readTaskInfoFile(&gs, false, 0));
    // The task with TID 0xFFFFFFFE counts as System, so none is added and the earlier tasks are
    // gone.
    EXPECT_EQ(info.num_tasks, 1);
}

TEST_F(TaskInfoFileTest, OlderRecordVersions) {
    // File version 2 with tags 1001 and 1002; address-space records 1001 and
    // 1003 with heads, and one without head read with default 1002.
    Bytes f;
    // One pv item, two tasks, version 2 and three address spaces.
    f.u64v(0).u64v(0).u32v(1).u32v(2).u32v(0x80000002).u32v(3);
    f.u32v(5).u32v(0x1000).u64v(0x2000).u64v(0x3000).u32v(0x100).u8v(0);  // pv item, u32 AID
    // Each task has a u16 tag; 1001 holds AID, TID, life cycle and name.
    f.u16v(1001).u32v(5).u32v(0x21).u32v(3).str("t1001");
    // 1002 adds a u32 dead flag before the name.
    f.u16v(1002).u32v(5).u32v(0x22).u32v(4).u32v(1).str("t1002");
    // 1001: u32 offsets, hidden ranges and events, no relocation, no flags.
    f.u32v(TASK_INFO_AS_MAGIC).u16v(1001).u32v(5).u32v(0).u8v(1).u32v(1).str("a").str("");
    f.u64v(0x100).u64v(0x10).u32v(0).u32v(0x30).str("a.elf");
    // One hidden range, then one event with type 3 and subtype 4.
    f.u32v(1).u64v(1).u64v(2);
    f.u32v(1).u64v(0x104).u16v(3).u16v(4);
    // 1003: u32 offset giving both, relocation and flags.
    f.u32v(TASK_INFO_AS_MAGIC).u16v(1003).u32v(6).u32v(0).u8v(1).u32v(1).str("b").str("");
    f.u64v(0x200).u64v(0x10).u32v(0).u32v(0x100).str("b.elf");
    // No hidden ranges and no events.
    f.u32v(0).u32v(0);
    // Relocation present; each entry is a u64 whose high half becomes high and low half low, so
    // 0x100000002 gives low 2 and high 1.
    f.u8v(1).u64v(0x100000002).u64v(0).u64v(0).u64v(0).u64v(0);
    f.u32v(0x55);
    // No head: default 1002 (hidden ranges, events, relocation; no flags).
    f.u32v(7).u32v(0).u8v(0).u32v(0).str("c").str("");
    f.u32v(0).u32v(0).u8v(0).u64v(0).u64v(0).u64v(0).u64v(0).u64v(0);
    f.u32v(1).u64v(0x18).u32v(3).u8v(0);  // exceptions (file version >= 1)
    TaskInfoMemorySource source(f.b.data(), f.b.size());
    TraceAppInfo info;
    // 1002 is the default version for address-space records without a head.
    ASSERT_TRUE(info.readTaskInfoFile(&source, false, 1002));
    EXPECT_EQ(source.position(), f.b.size());
    EXPECT_EQ(info.pv_map[0]._aid_tcs_id, AS(5));
    ASSERT_EQ(info.num_tasks, 2);
    EXPECT_EQ(info.task_info[0]._tid_tcs_id, TID(0x21));
    EXPECT_EQ(info.task_info[0].lifeCycle, 3u);
    // A 1001 task has no dead flag, so it stays 0.
    EXPECT_EQ(info.task_info[0].deadInLifeCycle, 0u);
    EXPECT_EQ(info.task_info[1].deadInLifeCycle, 1u);
    ASSERT_EQ(info.num_address_spaces, 3);
    EXPECT_EQ(info.as_info[0].mem_range_info[0].flags, TRACE_MEM_RANGE_FROM_FILE);  // added below 1003
    EXPECT_EQ(info.as_info[0].num_hidden_ranges, 1);
    EXPECT_EQ(info.as_info[0].event_addrs[0].subtype, 4);
    EXPECT_EQ(info.as_info[0].host_exec_name, nullptr);  // length 0: no string
    EXPECT_EQ(info.as_info[1].mem_range_info[0].flags, 0u);
    EXPECT_EQ(info.as_info[1].mem_range_info[0].file_offset, 0x100u);
    EXPECT_EQ(info.as_info[1].mem_range_info[0].file_offset_64, 0x100u);
    EXPECT_EQ(info.as_info[1].reloc_info[0].low, 2u);
    EXPECT_EQ(info.as_info[1].reloc_info[0].high, 1u);
    EXPECT_EQ(info.as_info[1].flags, 0x55u);
    EXPECT_EQ(info.as_info[2]._aid_tcs_id, AS(7));
    EXPECT_EQ(info.as_info[2].has_reloc_info, 0);
    EXPECT_EQ(info.as_info[2].reloc_info[0].low, 0u);  // read from the record
    EXPECT_EQ(info.num_exceptions, 1);
    EXPECT_EQ(info.num_osa_commands, 0);  // file version 2 has none
}

TEST_F(TaskInfoFileTest, SwappedFilesReverseEveryValue) {
    TraceAppInfo info = full_model();
    std::vector<u8> le = write_bytes(info);
    // A big-endian writer's header, read with swap set.
    Bytes f;
    f.big = true;
    // Eight raw bytes that, read swapped, must give 0x0102030405060708.
    f.b = {1, 2, 3, 4, 5, 6, 7, 8};
    // Zero pv items, one task, version 6 and no address spaces, all big-endian.
    f.u64v(0x99).u32v(0).u32v(1).u32v(0x80000006).u32v(0);
    // Tag 1003: u64 AID and TID, life cycle 7, dead flag 0 and a name whose length is swapped too.
    f.u16v(1003).u64v(3).u64v(0x1234).u32v(7).u32v(0).str("big");
    // The remaining sections are empty, and first_kernel_address comes last.
    f.u32v(0).u8v(0).u32v(0).u32v(0).u64v(0xFEDCBA9876543210);
    TaskInfoMemorySource source(f.b.data(), f.b.size());
    TraceAppInfo back;
    ASSERT_TRUE(back.readTaskInfoFile(&source, true, 0));
    EXPECT_EQ(back.aid_write_address, 0x0102030405060708u);
    EXPECT_EQ(back.tid_write_address, 0x99u);
    ASSERT_EQ(back.num_tasks, 1);
    EXPECT_EQ(back.task_info[0]._tid_tcs_id, TID(0x1234));
    EXPECT_EQ(back.task_info[0].lifeCycle, 7u);
    EXPECT_STREQ(back.task_info[0].name, "big");
    EXPECT_EQ(back.first_kernel_address, 0xFEDCBA9876543210u);
    // A little-endian file read as swapped is not the same model.
    TaskInfoMemorySource wrong(le.data(), le.size());
    TraceAppInfo garbled;
    (void)garbled.readTaskInfoFile(&wrong, true, 0);
    // Read swapped, 0x1122334455667788 becomes 0x8877665544332211.
    EXPECT_NE(garbled.aid_write_address, info.aid_write_address);
}

// A source that resolves program files of ranges flagged for it.
class ResolvingSource : public TaskInfoMemorySource {
public:
    using TaskInfoMemorySource::TaskInfoMemorySource;
    // Every call sets the name and an offset of 0x10, but only the first call reports success.
    bool resolveFile(const char** name, u64* offset) override {
        calls++;
        *name = "/resolved/prog.elf";
        *offset = 0x10;
        return calls == 1;
    }
    int calls = 0;
};

TEST_F(TaskInfoFileTest, RangesFlaggedForResolutionAskTheSource) {
    TraceAppInfo info;
    info.num_address_spaces = 1;
    info.as_info = new TraceAddressSpaceInfo[1];
    TraceMemRange rs[3];
    // rs[0] and rs[2] carry the resolve flag, so the source is asked twice and rs[1] not at all.
    rs[0].flags = TRACE_MEM_RANGE_RESOLVE | 4;
    rs[0].file_offset_64 = 0x1000;
    rs[0].host_exec_name = gen_strdup("unresolved");
    rs[1].flags = 4;  // not asked
    rs[2].flags = TRACE_MEM_RANGE_RESOLVE;
    rs[2].file_offset_64 = 0x2000;
    rs[2].host_exec_name = gen_strdup("kept");
    info.as_info[0].addMemRanges(rs, 3);
    const std::vector<u8> bytes = write_bytes(info);
    ResolvingSource source(bytes.data(), bytes.size());
    TraceAppInfo back;
    ASSERT_TRUE(back.readTaskInfoFile(&source, false, 0));
    EXPECT_EQ(source.calls, 2);
    const TraceMemRange* r = back.as_info[0].mem_range_info;
    EXPECT_STREQ(r[0].host_exec_name, "/resolved/prog.elf");
    // The resolved 0x10 is added to the 32-bit offset, 0x1000 + 0x10 = 0x1010, while the 64-bit
    // offset keeps the written value.
    EXPECT_EQ(r[0].file_offset, 0x1010u);
    EXPECT_EQ(r[0].file_offset_64, 0x1000u);
    EXPECT_STREQ(r[2].host_exec_name, "kept");  // the source answered false
    // After a false answer, the offset the source set is ignored.
    EXPECT_EQ(r[2].file_offset, 0x2000u);
}

TEST_F(TaskInfoFileTest, DamagedInputEndsTheReadWithFalse) {
    TraceAppInfo info;
    // A null source fails at once.
    EXPECT_FALSE(info.readTaskInfoFile(nullptr, false, 0));

    // A bad task tag: a warning; what was read stays.
    Bytes bad;
    // Two tasks announced: one valid 1003 task, then the unknown tag 999.
    bad.u64v(0).u64v(0).u32v(0).u32v(2).u32v(0x80000006).u32v(0);
    bad.u16v(1003).u64v(1).u64v(2).u32v(0).u32v(0).str("ok");
    bad.u16v(999);
    TaskInfoMemorySource badSource(bad.b.data(), bad.b.size());
    EXPECT_FALSE(info.readTaskInfoFile(&badSource, false, 0));
    // Exactly one message, with code 4.
    EXPECT_EQ(g_messages, std::vector<std::string>{"4:Bad task info file version"});
    ASSERT_EQ(info.num_tasks, 1);
    EXPECT_STREQ(info.task_info[0].name, "ok");

    // An address-space record of a newer version: false, silently.
    g_messages.clear();
    Bytes newer;
    // One address-space record whose version 1006 is newer than the reader knows.
    newer.u64v(0).u64v(0).u32v(0).u32v(0).u32v(0x80000006).u32v(1);
    newer.u32v(TASK_INFO_AS_MAGIC).u16v(1006);
    TaskInfoMemorySource newerSource(newer.b.data(), newer.b.size());
    EXPECT_FALSE(info.readTaskInfoFile(&newerSource, false, 0));
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(info.num_tasks, 0);  // cleared first
    EXPECT_EQ(info.num_address_spaces, 0);

    // Counts far beyond the data: the read stops at the end of the data.
    const std::vector<u8> whole = write_bytes(full_model());
    // Every prefix, from empty upward in steps of 7, must fail, since each one lacks data the
    // header promises.
    for (size_t cut = 0; cut < whole.size(); cut += 7) {
        TaskInfoMemorySource part(whole.data(), cut);
        TraceAppInfo partial;
        ASSERT_FALSE(partial.readTaskInfoFile(&part, false, 0)) << cut;
    }
    for (size_t cut = 0; cut < whole.size(); cut += 13) {
        FILE* f = std::tmpfile();
        std::fwrite(whole.data(), 1, cut, f);
        std::rewind(f);
        TaskInfoFileSource part(f);
        TraceAppInfo partial;
        // The same through the file source, with default record version 1005.
        EXPECT_FALSE(partial.readTaskInfoFile(&part, false, 1005)) << cut;
        std::fclose(f);
    }
    // An address-space record without head that the data cuts short: the
    // step back over the missing magic must not hide the end of the data.
    Bytes shortRecord;
    // After the count of one, only two bytes remain: too few for a magic word.
    shortRecord.u64v(0).u64v(0).u32v(0).u32v(0).u32v(0x80000006).u32v(1).u16v(7);
    TaskInfoMemorySource shortSource(shortRecord.b.data(), shortRecord.b.size());
    EXPECT_FALSE(info.readTaskInfoFile(&shortSource, false, 1005));
    EXPECT_EQ(info.num_address_spaces, 1);  // kept as far as it was read
    EXPECT_EQ(info.as_info[0]._aid_tcs_id, AS(7));

    Bytes huge;
    // Counts of 0xFFFFFFFF for pv items, tasks and address spaces, with only four bytes after
    // them.
    huge.u64v(0).u64v(0).u32v(0xFFFFFFFF).u32v(0xFFFFFFFF).u32v(0x80000006).u32v(0xFFFFFFFF);
    huge.u32v(1);
    TaskInfoMemorySource hugeSource(huge.b.data(), huge.b.size());
    EXPECT_FALSE(info.readTaskInfoFile(&hugeSource, false, 0));
    // The failed read leaves no pv items.
    EXPECT_EQ(info.num_map_items, 0);
}

}  // namespace
