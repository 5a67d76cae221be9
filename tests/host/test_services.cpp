// Plug-in services: cookie task state, tasks, scheduler and context-address
// look-ups, address translation, symbols, OS-awareness commands, registers,
// event descriptions, the data-trace options, output reset, buffer size and
// the program file's width.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "formats/json/js_value.h"
#include "host/model/event_desc.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"
#include "test_decode_frame_support.h"

namespace {

// Each test gets a new ScriptPlugin built from init and wired to client, so calls the plugin makes
// through its interface, such as reporting a new task, end up in client's records for the test to
// check.
class ServicesTest : public testing::Test {
protected:
    void SetUp() override {
        gen_switch_table_init();
        tp = std::make_unique<ScriptPlugin>(&init);
        tp->interface = &client;
    }
    // Resetting tp destroys the plugin while init and client, whose addresses it holds, are still
    // alive.
    void TearDown() override { tp.reset(); }

    // A heap packet buffer, as in bytestream output.
    void withBuffer() {
        // The size is set before the ring is made, because BufferSize below shows that a later
        // change of size drops packet_ring.
        tp->setBufferSize(0x4000);
        tp->createPacketRing(false);
        tp->packet_ring->reset();
    }
    // Appends one address space by copying the plugin's model out, building an address-space array
    // one entry longer, filling the new last entry and copying the whole model back into the
    // plugin.
    void addressSpace(u64 aid, bool isVirtual, u32 hwPid = 0) {
        TraceAppInfo info;
        info.copy(tp->app_info);
        TraceAddressSpaceInfo* spaces = new TraceAddressSpaceInfo[info.num_address_spaces + 1];
        for (i32 i = 0; i < info.num_address_spaces; i++) spaces[i] = info.as_info[i];
        spaces[info.num_address_spaces]._aid_tcs_id = TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE);
        spaces[info.num_address_spaces].is_virtual = isVirtual;
        spaces[info.num_address_spaces].hw_pid = hwPid;
        // The local copy's old array is released before it takes the grown one, which already
        // holds a copy of every earlier entry.
        delete[] info.as_info;
        info.as_info = spaces;
        info.num_address_spaces++;
        tp->app_info.copy(info);
    }
    // Adds a task with the u64 overload of set: AID number 0, the given thread number, life cycle
    // 0 and the name "t".
    void task(u64 tid) {
        TraceTaskInfo t;
        t.set(u64(0), tid, 0, "t", false);
        tp->app_info.addTask(t);
    }
    static std::string json(const JsValue* v) {
        UTStrBuf s;
        JsValue_Write(&s, v);
        // A null buffer text becomes an empty string, since a std::string cannot be built from a
        // null pointer.
        return s.c_str() ? s.c_str() : "";
    }

    TracePluginInitData init;
    RecordingClient client;
    std::unique_ptr<ScriptPlugin> tp;
};

// ---------------------------------------------------------------------------
// Cookie task state

TEST_F(ServicesTest, SavedCookieCarriesTaskStateOutsideShingleDecodes) {
    withBuffer();
    tp->insts(3, 1);
    tp->curr_tid = 0x21;
    tp->curr_aid = 0;
    tp->last_tid_write_address_value = 0x33;
    DecodeResult r;
    r.reset();
    r.end_cookie = JsValue_NewObject();  // replaced, not leaked
    JsValue_ObjAddInt32(r.end_cookie, "stale", 1);
    // saveCookieState writes the three task-state members into end_cookie and drops the stale
    // member; 0x33 and 0x21 appear in decimal as 51 and 33.
    tp->saveCookieState(&r);
    EXPECT_EQ(json(r.end_cookie), canonicalJson("{\"last_tid_write_address_value\":51,\"curr_tid\":33,\"curr_aid\":0}"));
    EXPECT_EQ(r.num_packets, 3u);
    // freeOwned releases the cookie before reset readies r for the second save.
    r.freeOwned();

    // With shingle set, a cookie is still made, but it stays an empty object.
    tp->shingle = 1;
    r.reset();
    tp->saveCookieState(&r);
    EXPECT_EQ(json(r.end_cookie), canonicalJson("{}"));
    r.freeOwned();
}

TEST_F(ServicesTest, RestoredCookieTaskState) {
    // Space 0 is the non-virtual kernel space and 5 is a virtual one, the space every case starts
    // in.
    addressSpace(0, false);
    addressSpace(5, true);
    struct Case {
        const char* cookie;  // null: no cookie
        bool shingle;
        u64 tid, aid, written;
    };
    // In each case the cookie decides every member it names and absent members keep their start
    // values. With no cookie, the thread and the last value reset to 0xFFFFFFFF and the AID to 0.
    // A shingle decode ignores the cookie altogether.
    const Case cases[] = {
        {"{\"curr_tid\":7,\"curr_aid\":5,\"last_tid_write_address_value\":8}", false, 7, 5, 8},
        {"{\"curr_tid\":7}", false, 7, 5, 0x44},  // a missing AddressSpace keeps the current one
        {nullptr, false, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        {"{\"curr_tid\":7,\"curr_aid\":0}", true, 0x99, 5, 0x44},  // shingle decodes read nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie ? c.cookie : "no cookie");
        tp->shingle = c.shingle;
        // Every case starts from the same state (thread 0x99, AID 5, last value 0x44), so a member
        // the restore leaves alone still shows its start value.
        tp->curr_tid = 0x99;
        tp->setCurrentAddressSpace(5);
        tp->last_tid_write_address_value = 0x44;
        UTString err;
        JsValue* cookie = c.cookie ? JsParse(c.cookie, &err) : nullptr;
        // restoreCookieState is expected to return true in every case, with or without a cookie.
        EXPECT_TRUE(tp->restoreCookieState(cookie));
        EXPECT_EQ(tp->curr_tid, c.tid);
        EXPECT_EQ(tp->curr_aid, c.aid);
        EXPECT_EQ(tp->last_tid_write_address_value, c.written);
        // The plugin keeps the very pointer passed in rather than a copy, and the test frees the
        // cookie itself after each case.
        EXPECT_EQ(tp->restored_cookie, cookie);
        JsValue_Free(cookie);
    }
}

// ---------------------------------------------------------------------------
// Tasks

TEST_F(ServicesTest, FindOrAddTaskAddsAndReportsOnlyNewTasks) {
    // A thread number already known is neither added nor reported again, so its name stays
    // "System". A null name gets the generated "Task 0x10" in lower-case hex.
    tp->findOrAddTask(0xFFFFFFFE, "System");
    tp->findOrAddTask(0xFFFFFFFE, "System again");
    tp->findOrAddTask(0x10, nullptr);
    ASSERT_EQ(client.tasks.size(), 2u);
    EXPECT_EQ(client.tasks[0], (std::pair<u64, std::string>(0xFFFFFFFE, "System")));
    EXPECT_EQ(client.tasks[1], (std::pair<u64, std::string>(0x10, "Task 0x10")));
    EXPECT_EQ(tp->app_info.num_tasks, 2);
    // kernelTidForCore puts the core number above the low 32 bits holding 0xFFFFFFFE, so core 3
    // gives 0x3FFFFFFFE.
    EXPECT_EQ(TracePlugin::kernelTidForCore(3), 0x3FFFFFFFEull);
}

TEST_F(ServicesTest, SwitchToSchedulerOnlyInsideTheSchedulerRange) {
    withBuffer();
    tp->plugin_info.has_tids = 1;
    tp->init_data.scheduler_start_addr = 0x1000;
    tp->init_data.scheduler_end_addr = 0x2000;
    tp->curr_tid = 0x5;
    tp->pid_put = 1;
    // The scheduler range is half-open: addresses 0x1000 to 0x1FFF switch, while 0x2000 does not
    // switch and emits no packet.
    EXPECT_FALSE(tp->switchToSchedulerIfInRange(0x2000));  // the end is outside
    EXPECT_EQ(tp->packet_ring->packetCount(), 0u);
    EXPECT_TRUE(tp->switchToSchedulerIfInRange(0x1000));
    // The scheduler's task is the System task 0xFFFFFFFE, and switching to it puts at least one
    // packet into the ring.
    EXPECT_EQ(tp->curr_tid, 0xFFFFFFFEu);
    const u32 after = tp->packet_ring->packetCount();
    EXPECT_GE(after, 1u);
    EXPECT_TRUE(tp->switchToSchedulerIfInRange(0x1FFF));  // already the System task: no packet
    EXPECT_EQ(tp->packet_ring->packetCount(), after);

    tp->curr_aid = 3;
    // Switching while curr_aid is not the kernel's AID fails an assertion. EXPECT_EXIT runs the
    // call in a child process and expects exit code 1 with that condition in its output.
    EXPECT_EXIT(tp->switchToSchedulerIfInRange(0x1000), testing::ExitedWithCode(1), "curr_aid == TSP_AID_Kernel");
}

TEST_F(ServicesTest, TaskByContextAddress) {
    // The setup holds a scheduler at 0x1000 to 0x2000, a kernel.elf code range at 0x80000 to
    // 0x90000, an opcode_data range at 0x90000 to 0xA0000, and tasks with thread numbers 0x40000
    // and 0x90100.
    tp->init_data.scheduler_start_addr = 0x1000;
    tp->init_data.scheduler_end_addr = 0x2000;
    addressSpace(0, false);
    TraceMemRange code;
    code.addr = 0x80000;
    code.size = 0x10000;
    code.flags = TRACE_MEM_RANGE_FROM_FILE;
    code.host_exec_name = gen_strdup("/x/kernel.elf");
    TraceMemRange opcodes = code;
    opcodes.addr = 0x90000;
    gen_free(opcodes.host_exec_name);
    opcodes.host_exec_name = gen_strdup("/y/opcode_data");
    tp->app_info.as_info[0].addMemRanges(&code, 1);
    tp->app_info.as_info[0].addMemRanges(&opcodes, 1);
    task(0x40000);
    task(0x90100);

    struct Case {
        u64 address, value;
        bool force, result;
        u64 tid;
    };
    // The value is read as a context address: a task is found when its number n satisfies n <
    // value < n + 0x1000. For example, 0x40010 lies 0x10 above 0x40000. With no such task the
    // result is true with 0xFFFFFFFF, and a value inside program code gives false and leaves tid
    // untouched.
    const Case cases[] = {
        {0x0FFF, 0x40010, false, false, 0},           // outside the scheduler
        {0x0FFF, 0x40010, true, true, 0x40000},       // forced
        {0x1800, 0x40010, false, true, 0x40000},      // n < value < n + 0x1000
        {0x1800, 0x40000, false, true, 0xFFFFFFFF},   // value == n is not inside
        {0x1800, 0x41000, false, true, 0xFFFFFFFF},   // n + 0x1000 is not inside
        {0x1800, 0x80010, false, false, 0},           // points into program code
        {0x1800, 0x90110, false, true, 0x90100},      // the opcode data file does not count as code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.value);
        u64 tid = 0;
        // An address outside the scheduler range gives false unless force is set, in which case
        // the value is still matched against the tasks.
        EXPECT_EQ(tp->findTaskByContextAddress(c.address, c.value, &tid, c.force), c.result);
        EXPECT_EQ(tid, c.tid);
    }
}

TEST_F(ServicesTest, VirtualToPhysicalWithProcessNumbersInKernelAddresses) {
    // Space 0x20 is virtual and carries hw_pid 3, which the process-number cases below lead to.
    addressSpace(0, false);
    addressSpace(0x20, true, 3);  // process 2 in kernel addresses
    TracePvMapItem maps[2];
    // Map 0 covers virtual 0 to 0x2000000 at physical 0x40000000, and map 1 covers 0x8000 to
    // 0x9000 at 0x1000, both for space 0x20. Since map 0 also covers map 1's range and comes
    // first, it decides.
    maps[0].region_size = 0x2000000;
    maps[0].virt_start = 0;
    maps[0].phys_start = 0x40000000;
    maps[0]._aid_tcs_id = TCS_ID(0x20, TCS_ENTITY_ADDRESS_SPACE);
    maps[1].region_size = 0x1000;
    maps[1].virt_start = 0x8000;
    maps[1].phys_start = 0x1000;
    maps[1]._aid_tcs_id = TCS_ID(0x20, TCS_ENTITY_ADDRESS_SPACE);
    TraceAppInfo info;
    info.copy(tp->app_info);
    info.num_map_items = 2;
    info.pv_map = new TracePvMapItem[2]{maps[0], maps[1]};
    tp->app_info.copy(info);

    struct Case {
        u32 cpuMajor;
        u8 korvantis10, mva;
        u64 address, aid;
        bool ok;
        u64 out;
    };
    // The process number sits in bits 25 and up, so proc2 is process 2 with offset 0x123.
    const u64 proc2 = (2ull << 25) | 0x123;
    // Tracing proc2 on CPU type 24: process 2 is expected to reach the space with hw_pid 3, ID
    // 0x20, and offset 0x123 goes through map 0 to 0x40000000 + 0x123 = 0x40000123. With no
    // matching space, on other CPU types, or on KORVANTIS 10 and later without kernel_uses_mva,
    // the address comes back unchanged with true.
    const Case cases[] = {
        {24, 0, 0, proc2, 0, true, 0x40000123},        // process 2 -> AddressSpace with hw_pid 3
        {24, 0, 0, 0x123, 0, true, 0x123},             // process 0: the address stands
        {24, 0, 0, (5ull << 25) | 4, 0, true, (5ull << 25) | 4},  // no such process
        {24, 1, 0, proc2, 0, true, proc2},              // newer kernels without MVA
        {24, 1, 1, proc2, 0, true, 0x40000123},         // ... unless the trace CPU says so
        {16, 0, 0, proc2, 0, true, proc2},              // other CPUs
        {16, 0, 0, 0x8010, 0x20, true, 0x40008010},     // other AddressSpaces: the map (first match)
        {16, 0, 0, 0x3000000, 0x20, false, 0},          // not mapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cpuMajor << " " << std::hex << c.address);
        tp->init_data.cpu_type.cpuMajorType = c.cpuMajor;
        tp->init_data.is_KORVANTIS_version_10_or_later = c.korvantis10;
        tp->kernel_uses_mva = c.mva;
        u64 out = 0;
        EXPECT_EQ(tp->virtualToPhysical(c.address, c.aid, &out), c.ok);
        EXPECT_EQ(out, c.out);
    }
}

// ---------------------------------------------------------------------------
// Symbols, OS-awareness commands, registers

TEST_F(ServicesTest, SymbolsAreSentNewestFirstAndAnsweredInThatOrder) {
    int count = 0;
    // With nothing queued, symbolsToLookup returns null and a count of 0.
    EXPECT_EQ(tp->symbolsToLookup(&count), nullptr);
    EXPECT_EQ(count, 0);
    tp->addSymbolToLookup("first");
    tp->addSymbolToLookup("second");
    tp->addSymbolToLookup("Third");
    // Names come back newest first, each name and the array allocated for the caller to release
    // with gen_free.
    char** names = tp->symbolsToLookup(&count);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[0], "Third");
    EXPECT_STREQ(names[1], "second");
    EXPECT_STREQ(names[2], "first");
    for (int i = 0; i < count; i++) gen_free(names[i]);
    gen_free(names);

    const u64 addrs[] = {0x300, 0x200, 0x100};
    const u64 sizes[] = {3, 2, 1};
    // Addresses and sizes answer the names in the order they were handed out: 0x300 with size 3
    // for "Third", 0x200 for "second" and 0x100 for "first".
    tp->putSymbolAddresses(3, addrs, sizes);
    u64 size = 0;
    EXPECT_EQ(tp->getSymbolAddr("third", &size), 0x300u);  // case does not matter
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(tp->getSymbolAddr("FIRST", nullptr), 0x100u);
    // An unknown name gives all ones, ~0ull.
    EXPECT_EQ(tp->getSymbolAddr("missing", &size), ~0ull);

    // A short answer is read only as far as it goes.
    const u64 one[] = {0x999};
    tp->putSymbolAddresses(1, one, one);
    // With a single value, only the first name in that order, "Third", gets 0x999, while "second"
    // keeps 0x200.
    EXPECT_EQ(tp->getSymbolAddr("Third", nullptr), 0x999u);
    EXPECT_EQ(tp->getSymbolAddr("second", nullptr), 0x200u);
}

TEST_F(ServicesTest, OsaCommandsTakeParsedAnswers) {
    tp->addOsaCommand("get_task_table");
    tp->addOsaCommand("other");
    // A repeated command is held only once, so three additions give a count of 2. "other", added
    // second, comes first in the list.
    tp->addOsaCommand("get_task_table");
    int count = 0;
    char** names = tp->osaCommandNames(&count);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "other");
    for (int i = 0; i < count; i++) gen_free(names[i]);
    gen_free(names);

    TraceOsaCommandInfo answers[3];
    answers[0].command = gen_strdup("get_task_table");
    answers[0].response = gen_strdup("{\"tasks\":[1,2]}");
    answers[1].command = gen_strdup("other");
    answers[1].response = gen_strdup("{not json");
    answers[2].command = gen_strdup("unknown");
    answers[2].response = gen_strdup("{}");
    // Each response is parsed as JSON. A response that does not parse leaves no answer, and an
    // answer for a command that was never added is dropped.
    tp->putOsaAnswers(3, answers);
    ASSERT_NE(tp->getOsaAnswer("get_task_table"), nullptr);
    EXPECT_EQ(json(tp->getOsaAnswer("get_task_table")), canonicalJson("{\"tasks\":[1,2]}"));
    EXPECT_EQ(tp->getOsaAnswer("other"), nullptr);
    EXPECT_EQ(tp->getOsaAnswer("unknown"), nullptr);
    EXPECT_EQ(tp->getOsaAnswer("GET_TASK_TABLE"), nullptr);  // names are case-sensitive

    // An empty response clears an earlier answer.
    gen_free(answers[0].response);
    answers[0].response = gen_strdup("");
    tp->putOsaAnswers(1, answers);
    EXPECT_EQ(tp->getOsaAnswer("get_task_table"), nullptr);
}

TEST_F(ServicesTest, RegistersAreListedOnce) {
    int count = 0;
    EXPECT_EQ(tp->registersToRead(&count), nullptr);
    tp->addRegisterToRead(15);
    tp->addRegisterToRead(13);
    // Unlike symbols, registers keep the order of first addition (15, then 13), and the repeated
    // 15 is held once.
    tp->addRegisterToRead(15);
    u32* regs = tp->registersToRead(&count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(regs[0], 15u);
    EXPECT_EQ(regs[1], 13u);
    gen_free(regs);
}

TEST_F(ServicesTest, EventDescriptionsFeedTheEventTable) {
    // Numbers are handed out from 128. The table checks below show the boolean arguments are, in
    // order: hidden, error, protocol_error, exception and discontinuity.
    EXPECT_EQ(tp->addEventDescription("My Event", false, true, true, false, 1), 128);
    EXPECT_EQ(tp->addEventDescription("Hidden", true, false, false, true, 0), 129);
    UTStrBuf text;
    JsValue_Write(&text, tp->event_descriptions);
    TraceEventDescription table[TRACE_EVENT_TABLE_SIZE] = {};
    // The descriptions' JSON text is what initTSPEInfo reads to fill the table slots by number.
    initTSPEInfo(table, text.c_str());
    EXPECT_STREQ(table[128].text, "My Event");
    EXPECT_EQ(table[128].error, 1);
    EXPECT_EQ(table[128].protocol_error, 1);
    EXPECT_EQ(table[128].exception, 0);
    EXPECT_EQ(table[128].discontinuity, 1);
    EXPECT_EQ(table[129].hidden, 1);
    EXPECT_EQ(table[129].exception, 1);
    // TraceEventTable_Release frees what initTSPEInfo put into the table.
    TraceEventTable_Release(table);

    // Numbers 128 to 255 allow 128 descriptions in all, and the next one is refused with -1.
    for (int n = 130; n <= 255; n++) EXPECT_EQ(tp->addEventDescription("e", false, false, false, false, 0), n);
    EXPECT_EQ(tp->addEventDescription("one too many", false, false, false, false, 0), -1);
}

// ---------------------------------------------------------------------------
// Data-trace options

TEST_F(ServicesTest, DataTraceOptionsOfTheOptionString) {
    struct Case {
        const char* options;  // null: none
        i32 version;
        bool dflt;
        bool data, dataOff, trace;
    };
    // From version 8, when a string is given, each result is true only for an option that appears
    // in it, whatever dflt says; ":data=off" beats ":data", and ":data=on" sets neither. Below 8,
    // only the data options are read and trace takes dflt. With no string, version 7 gives dflt
    // for all three, while version 8 with dflt true gives data false and the other two true.
    const Case cases[] = {
        {"mode=x:data", 8, false, true, false, false},
        {":data:data=off", 8, true, false, true, false},
        {":data=offset", 8, false, true, false, false},     // not the whole option ":data=off"
        {":data=on", 8, true, false, false, false},
        {": data = off\n% comment", 8, false, false, true, false},  // white space and comments go
        {":trace:data", 8, false, true, false, true},
        {":trace=off", 8, true, false, false, false},
        {":data=off", 7, true, false, true, true},           // below 8 only the data option is read
        {nullptr, 7, true, true, true, true},                // no string before 8: the default
        {nullptr, 8, true, false, true, true},               // from 8 on data trace is off
        {nullptr, 7, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.options ? c.options : "(none)") << " v" << c.version);
        // The previous case's string is freed before the next copy replaces it.
        gen_free(tp->utdl_string);
        tp->utdl_string = c.options ? gen_strdup(c.options) : nullptr;
        tp->corbel_version = c.version;
        EXPECT_EQ(tp->dataTraceOption(c.dflt), c.data);
        EXPECT_EQ(tp->dataTraceOffOption(c.dflt), c.dataOff);
        EXPECT_EQ(tp->traceOption(c.dflt), c.trace);
    }
}

// ---------------------------------------------------------------------------
// Output reset, buffer size, program file

TEST_F(ServicesTest, ResetOutputDiscardsEverythingThatPointsIntoTheBuffer) {
    withBuffer();
    // With both smoothing modes on, the instructions and the event leave ts_run_start and
    // cycle_run_start set, as the assertions check. These pointers into the buffer must go with
    // the packets.
    tp->ts_smoothing_mode = 2;
    tp->cycle_smoothing = 1;
    tp->insts(3, 100);
    tp->addEventPacket(0);
    ASSERT_NE(tp->ts_run_start, nullptr);
    ASSERT_NE(tp->cycle_run_start, nullptr);
    tp->resetOutput();
    EXPECT_EQ(tp->packet_ring->packetCount(), 0u);
    EXPECT_EQ(tp->packet_ring->lastInst, nullptr);
    // trigger_packet_idx returns to 0xFFFFFFFF, meaning no trigger packet.
    EXPECT_EQ(tp->trigger_packet_idx, 0xFFFFFFFFu);
    EXPECT_EQ(tp->ts_run_start, nullptr);
    EXPECT_EQ(tp->cycle_run_start, nullptr);
    EXPECT_FALSE(tp->hasOutput());
}

TEST_F(ServicesTest, BufferSize) {
    struct Case {
        u32 asked, stored;
    };
    // Sizes of 0x4000000 and 0x100000 are stored as asked, while 0x4000001, one above, is stored
    // as 0x4B40000.
    const Case cases[] = {{0x4000000, 0x4000000}, {0x4000001, 0x4B40000}, {0x100000, 0x100000}};
    for (const Case& c : cases) {
        tp->setBufferSize(c.asked);
        EXPECT_EQ(tp->plugin_info.output_buffer_size, c.stored);
    }
    withBuffer();
    TS_Packet_Buf* before = tp->packet_ring;
    // Setting the size the ring was made with keeps packet_ring, but any other size drops it to
    // null, so the ring must be made again.
    tp->setBufferSize(0x4000);  // unchanged: the buffers stay
    EXPECT_EQ(tp->packet_ring, before);
    tp->setBufferSize(0x8000);
    EXPECT_EQ(tp->packet_ring, nullptr);
}

TEST_F(ServicesTest, ExecElfClassIsWorkedOutOnce) {
    char path[] = "/tmp/p5elfXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // This is an ELF identification: class byte 2 is 64-bit (ELFCLASS64), data byte 1 is
    // little-endian and version byte 1 follows; the remaining bytes are zero.
    const unsigned char ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    ASSERT_EQ(write(fd, ident, sizeof ident), (ssize_t)sizeof ident);
    close(fd);
    tp->exec_name = gen_strdup(path);
    EXPECT_EQ(tp->execElfClass(), 64);
    unlink(path);
    // The class is kept from the first call, so it still answers 64 after the file is gone.
    EXPECT_EQ(tp->execElfClass(), 64);  // remembered

    ScriptPlugin other(&init);
    other.exec_name = gen_strdup("/nonexistent/program.elf");
    // A missing file and an unset exec_name both give -1.
    EXPECT_EQ(other.execElfClass(), -1);
    ScriptPlugin unnamed(&init);
    EXPECT_EQ(unnamed.execElfClass(), -1);

    // A program file that is no regular file has no class, at once: a FIFO
    // (whose open would wait for a writer for good) or a directory.
    char dir[] = "/tmp/p5elfdirXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/program.elf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO and then the directory itself are tried, each with a new plugin, so no remembered
    // class can answer instead.
    for (const std::string& name : {fifo, std::string(dir)}) {
        SCOPED_TRACE(name);
        ScriptPlugin special(&init);
        special.exec_name = gen_strdup(name.c_str());
        EXPECT_EQ(special.execElfClass(), -1);
    }
    unlink(fifo.c_str());
    rmdir(dir);
}

}  // namespace
