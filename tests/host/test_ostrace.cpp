// Operating-system trace helpers: the base behaviour, the choice of helper,
// and the Pexa, Korvantis and Intel helpers driven by scripted instruction,
// context-ID and exception sequences.
#include "test_ostrace_support.h"

#include "base/gen_switch.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/ostrace/intel_trace_helper.h"
#include "host/ostrace/korvantis_trace_helper.h"
#include "host/ostrace/os_trace_select.h"
#include "host/ostrace/pexa_trace_helper.h"
#include "host/ostrace/wd_trace_helper.h"
#include "host/ostrace/wdm3_trace_helper.h"

using namespace ostest;

namespace {

// ---------------------------------------------------------------------------
// Base behaviour

TEST_F(OsTraceTest, BaseDecodeStartedNamesTheStartTaskOnlyWhenHalted) {
    make();
    addTask(0, 0x42);
    // Each case pairs start_halted with the record decodeStarted must write: a halted start names
    // start task 0x42 as P42, while a running start gives the unknown task Pffffffff.
    struct {
        u8 halted;
        const char* expected;
    } cases[] = {{1, "P42"}, {0, "Pffffffff"}};
    for (const auto& c : cases) {
        // Output is cleared for each case so that trace() holds only what this decodeStarted call
        // wrote.
        clearOutput();
        tp->curr_tid = 7;
        OSTraceHelper h(tp.get());
        DecodeInfo info;
        info.target_state.start_halted = c.halted;
        info.target_state.start_tid = TCS_ID(0x42, TCS_ENTITY_THREAD);
        h.decodeStarted(&info);
        EXPECT_EQ(trace(), c.expected) << "halted " << int(c.halted);
    }
}

TEST_F(OsTraceTest, BaseExceptionReturnIsHandledOncePerInstruction) {
    make();
    OSTraceHelper h(tp.get());
    // The first call after construction answers the decoder's event 65 with true. A second call
    // before any instruction is the instruction's own classification and returns false, so one
    // return is handled once.
    EXPECT_TRUE(h.exceptionReturned());   // event 65
    EXPECT_FALSE(h.exceptionReturned());  // the instruction's own classification
    // Executing an instruction re-arms the latch, so the next exceptionReturned is true again.
    run(&h, 0x100);
    EXPECT_TRUE(h.exceptionReturned());
    u64 end = 99;
    // The base helper has no vector range: it returns 0, writes 0 through end, and also takes a
    // null end pointer.
    EXPECT_EQ(h.getExceptionVectorRange(&end), 0u);
    EXPECT_EQ(end, 0u);
    EXPECT_EQ(h.getExceptionVectorRange(nullptr), 0u);
    EXPECT_EQ(h.pendingContextId(), 0xFFFFFFFFu);
    EXPECT_TRUE(h.beforeException());
    bool restored = true;
    u8 count = 0, conds[7] = {};
    // The base helper keeps no IT state, so both save and restore report false.
    EXPECT_FALSE(h.saveItState(1, conds, 0x10));
    EXPECT_FALSE(h.restoreItState(&count, conds, 0x10, &restored));
}

TEST_F(OsTraceTest, BaseMarksSystemAtExceptionsAndKernelEntryAndUnknownAtGaps) {
    make();
    addTask(0, 5);
    OSTraceHelper h(tp.get());
    run(&h, 0);  // no kernel entry address set: an instruction at 0 is nothing special
    EXPECT_EQ(trace(), "");
    // With kernelEntryAddress at 0x800, executing 0x800 gives the system record Pfffffffe.
    // traceGap then gives unknown Pffffffff, the PID packet gives P5, and exceptionEntered returns
    // to Pfffffffe.
    h.kernelEntryAddress = 0x800;
    run(&h, 0x800);
    h.traceGap();
    tp->addPidPacket(5, 0, true, false);
    h.exceptionEntered(10);
    EXPECT_EQ(trace(), "Pfffffffe Pffffffff P5 Pfffffffe");
}

// ---------------------------------------------------------------------------
// Choice of helper

TEST_F(OsTraceTest, HelperChoiceFollowsTheTestsInOrder) {
    // Each row sets the four helper switches, the os and the CPU minor type, then names the helper
    // type that ostrace_create_helper must return.
    struct Case {
        int os;
        u32 minor;
        bool generic, wd, wdm3, intel;
        const char* expected;  // "pexa", "wd", "wdm3", "intel", "none"
    } cases[] = {
        {10, 64, true, true, true, true, "pexa"},    // os 10 always gives Pexa
        {10, 64, false, true, false, false, "pexa"},  // ... also with the Pexa switch off when another test holds
        {0, 37, false, true, true, true, "wdm3"},    // WDM3 is tried before WD
        {0, 64, false, true, true, true, "wd"},
        {0, 64, false, false, false, true, "intel"},
        {0, 64, false, false, false, false, "none"},
    };
    for (const Case& c : cases) {
        gen_switch_values[XSW_GenericPExaTraceTaskAwareness] = c.generic;
        gen_switch_values[XSW_WDTaskTrace] = c.wd;
        gen_switch_values[XSW_WDMultipleELFTrace] = c.wdm3;
        gen_switch_values[XSW_IntelTaskTrace] = c.intel;
        init.os = c.os;
        init.cpu_type.cpuMinorType = c.minor;
        make();
        // The caller owns the returned helper, which is deleted at the end of each iteration.
        OSTraceHelper* h = ostrace_create_helper(tp.get());
        // The dynamic_cast chain maps the returned object to a name. "?" marks an object of none
        // of the listed types, which no row expects.
        std::string kind = h == nullptr                                   ? "none"
                           : dynamic_cast<PexaTraceHelper*>(h) != nullptr ? "pexa"
                           : dynamic_cast<WDM3TraceHelper*>(h) != nullptr ? "wdm3"
                           : dynamic_cast<WDTraceHelper*>(h) != nullptr   ? "wd"
                           : dynamic_cast<IntelTraceHelper*>(h) != nullptr ? "intel"
                                                                           : "?";
        EXPECT_EQ(kind, c.expected) << "os " << c.os << " minor " << c.minor;
        // ostrace_candidate_applies must agree with creation: it is true exactly when some helper
        // was made.
        EXPECT_EQ(ostrace_candidate_applies(tp.get()), kind != "none") << "os " << c.os << " minor " << c.minor;
        delete h;
    }
}

TEST_F(OsTraceTest, PexaSetUpRegistersTheTaskTableCommandAndItsSymbols) {
    init.os = 10;
    make();
    // Set-up registers 64 indexed marker names, then three named symbols in order, plus one OSA
    // command.
    ostrace_prepare_initialize(tp.get());
    std::vector<std::string> names = symbolNames();
    // Sixty-four markers, index 00 through 3f in two hex digits, are followed by
    // px_cpu_task_return, px_cpu_task_switch and the __twkINTERT form of the switch symbol.
    ASSERT_EQ(names.size(), 64u + 3u);
    EXPECT_EQ(names[0], "px_kernel_task_trace_index_00");
    EXPECT_EQ(names[63], "px_kernel_task_trace_index_3f");
    EXPECT_EQ(names[64], "px_cpu_task_return");
    EXPECT_EQ(names[65], "px_cpu_task_switch");
    EXPECT_EQ(names[66], "__twkINTERTpx_cpu_task_switch");
    int count = 0;
    char** cmds = tp->osaCommandNames(&count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(cmds[0], "get_task_table");
    // Each command name and the array holding them are released with gen_free.
    for (int i = 0; i < count; i++) gen_free(cmds[i]);
    gen_free(cmds);

    // kernelHasTaskTrace stays false until the first marker name resolves to an address.
    EXPECT_FALSE(PexaTraceHelper::kernelHasTaskTrace(tp.get()));
    resolve("px_kernel_task_trace_index_00", 0x4000);
    EXPECT_TRUE(PexaTraceHelper::kernelHasTaskTrace(tp.get()));
}

// ---------------------------------------------------------------------------
// Pexa kernel

class PexaTest : public OsTraceTest {
protected:
    void SetUp() override {
        OsTraceTest::SetUp();
        // init.os 10 selects the Pexa kernel for every test in this fixture.
        init.os = 10;
    }
    // A plug-in whose task table lists the ids, with marker i at 0x1000 + 0x10 i.
    void makeWithTable(const std::vector<u64>& tids, bool delay) {
        // The delay switch also decides whether px_cpu_task_return is resolved, at 0x3000, further
        // down.
        gen_switch_values[XSW_PexaTraceDelayTid] = delay;
        make();
        PexaTraceHelper::addSymbolsToLookup(tp.get());
        std::string json = "{\"task_table\":[";
        for (size_t i = 0; i < tids.size(); i++) {
            json += (i ? "," : "") + std::to_string(tids[i]);
            // Only the first 64 indexes have marker names, so entries past 63 get no address. The
            // 65-entry table in InitNeedsACompleteTaskTable relies on this.
            if (i < 64) {
                char name[64];
                // %.2x gives two lowercase hex digits, so index 10 becomes _0a, matching the names
                // from addSymbolsToLookup.
                std::snprintf(name, sizeof name, "px_kernel_task_trace_index_%.2x", int(i));
                resolve(name, 0x1000 + 0x10 * i);
            }
            addTask(0, tids[i]);
        }
        json += "]}";
        // For ids {1, 2} the reply is {"task_table":[1,2]}, stored as the answer to
        // get_task_table.
        answer(json.c_str());
        resolve("px_cpu_task_switch", 0x2000);
        if (delay) resolve("px_cpu_task_return", 0x3000);
        helper = std::make_unique<PexaTraceHelper>(tp.get());
    }
    void answer(const char* json) {
        TraceOsaCommandInfo pair;
        pair.command = gen_strdup("get_task_table");
        pair.response = gen_strdup(json);
        tp->putOsaAnswers(1, &pair);
    }
    std::unique_ptr<PexaTraceHelper> helper;
};

TEST_F(PexaTest, InitNeedsACompleteTaskTable) {
    makeWithTable({1, 2}, false);
    EXPECT_TRUE(helper->init());
    // Two tasks put markers at 0x1000 and 0x1010, which become the lowest and highest. delayTid
    // stays 0 with the delay switch off.
    EXPECT_EQ(helper->taskCount, 2);
    EXPECT_EQ(helper->lowestMarker, 0x1000u);
    EXPECT_EQ(helper->highestMarker, 0x1010u);
    EXPECT_EQ(helper->taskSwitchAddress, 0x2000u);
    EXPECT_EQ(helper->delayTid, 0);

    // init must fail for an empty table, for a reply without task_table, and for a table whose
    // index 1 marker has address 0.
    answer("{\"task_table\":[]}");
    EXPECT_FALSE(helper->init());
    answer("{\"other\":[1]}");
    EXPECT_FALSE(helper->init());
    resolve("px_kernel_task_trace_index_01", 0);  // not resolved
    answer("{\"task_table\":[1,2]}");
    EXPECT_FALSE(helper->init());

    // 65 entries: index 64 has no registered marker name.
    std::vector<u64> many;
    // These are ids 100 to 164. Index 64 has no marker, so init fails with a message naming
    // px_kernel_task_trace_index_40, which is 64 in hex.
    for (u64 i = 0; i < 65; i++) many.push_back(100 + i);
    makeWithTable(many, false);
    EXPECT_FALSE(helper->init());
    EXPECT_TRUE(hasMessage("px_kernel_task_trace_index_40"));
}

TEST_F(PexaTest, MarkerThenExceptionReturnSwitchesTask) {
    makeWithTable({0x11, 0x22, 0x33}, false);
    // Index 2's marker is moved onto 0x1010, the address of index 1. Executing 0x1010 must then
    // select 0x22, the lower index.
    resolve("px_kernel_task_trace_index_02", 0x1010);  // same marker as index 1: index 1 wins
    ASSERT_TRUE(helper->init());
    tp->addPidPacket(0x11, 0, true, false);
    helper->exceptionEntered(10);      // pushes 0x11, system
    // The marker does not switch at once. The new task appears only at the following exception
    // return, as E65 P22.
    run(helper.get(), 0x1010);         // marker of 0x22 replaces the stack
    EXPECT_TRUE(helper->exceptionReturned());
    EXPECT_FALSE(helper->exceptionReturned());  // the same return reported twice
    helper->exceptionEntered(10);
    // 0x480 is no marker, so this return restores 0x22, the task pushed at the exception entry
    // just before.
    run(helper.get(), 0x480);
    EXPECT_TRUE(helper->exceptionReturned());   // back to the interrupted task
    helper->exceptionEntered(10);
    run(helper.get(), 0x500);
    helper->traceGap();                         // empties the stack
    helper->exceptionEntered(10);
    run(helper.get(), 0x504);
    EXPECT_TRUE(helper->exceptionReturned());
    // The trace reads as follows. P11, then entry gives Pfffffffe, the return gives E65 P22, then
    // entry and return give Pfffffffe E65 P22. Next comes entry, then the gap Pffffffff, then
    // entry again. The last return finds an empty stack and gives E65 Pffffffff.
    EXPECT_EQ(trace(), "P11 Pfffffffe E65 P22 Pfffffffe E65 P22 Pfffffffe Pffffffff Pfffffffe E65 Pffffffff");
}

TEST_F(PexaTest, SchedulerEntryMarksSystemOnce) {
    makeWithTable({0x11}, false);
    ASSERT_TRUE(helper->init());
    tp->addPidPacket(0x11, 0, true, false);
    // Executing the switch address twice in a row yields only one system record after P11.
    run(helper.get(), 0x2000);
    run(helper.get(), 0x2000);
    EXPECT_EQ(trace(), "P11 Pfffffffe");
}

TEST_F(PexaTest, DelayedReturnWaitsForTheFirstInstructionOutsideTheReturnCode) {
    makeWithTable({0x11, 0x22}, true);
    ASSERT_TRUE(helper->init());
    // With the delay switch on and px_cpu_task_return resolved, delayTid is 1.
    EXPECT_EQ(helper->delayTid, 1);
    tp->addPidPacket(0x11, 0, true, false);
    helper->exceptionEntered(10);
    run(helper.get(), 0x1010);
    // With the delay on, the return is not reported here. Neither E65 nor P22 is written while the
    // next instruction is in the return code at 0x3000.
    EXPECT_FALSE(helper->exceptionReturned());  // the decoder's event 65 waits
    run(helper.get(), 0x3000);                  // still in the return code
    EXPECT_EQ(trace(), "P11 Pfffffffe");
    // The first instruction outside the return code, 0x600, finally writes E65 and switches to
    // 0x22.
    run(helper.get(), 0x600);
    EXPECT_EQ(trace(), "P11 Pfffffffe E65 P22");

    // A return followed at once by a new exception: event 65, the exception's
    // event, then the system; the interrupted task stays on the stack.
    clearOutput();
    // A new exception arrives while a delayed return is pending. exceptionReturned still reports
    // false and beforeException reports true.
    helper->exceptionEntered(10);
    EXPECT_FALSE(helper->exceptionReturned());
    EXPECT_TRUE(helper->beforeException());
    tp->addEventPacket(10);
    helper->exceptionEntered(10);
    // E65 is flushed before the exception's own event E10. Since the task is already the system,
    // no second PID record follows.
    EXPECT_EQ(trace(), "Pfffffffe E65 E10");  // already the system: no second PID
    run(helper.get(), 0x3000);
    // Inside the return code the second return again waits. Then 0x700 writes E65 and restores
    // P22, which stayed on the stack.
    EXPECT_TRUE(helper->exceptionReturned() == false);
    run(helper.get(), 0x700);
    EXPECT_EQ(trace(), "Pfffffffe E65 E10 E65 P22");
}

// ---------------------------------------------------------------------------
// Korvantis

// A little-endian ELF32 file: .traceinfo at 0x1000 with the two list
// addresses, .lists at 0x2000 with the given words.
std::string korvantis_elf(const std::string& path, u16 type, std::vector<u32> traceinfo, std::vector<u32> lists) {
    // This is the 52-byte ELF32 header: e_type at 16, machine 40 at 18, version 1 at 20, header
    // size 52, program header entry size 32 and section header entry size 40. The section header
    // offset, a count of 4 and the string-table index 3 are patched in once the layout is known.
    std::vector<u8> b(52, 0);
    // put writes n little-endian bytes at a fixed offset, while app appends them at the end.
    auto put = [&](size_t at, u64 v, int n) {
        for (int i = 0; i < n; i++) b[at + i] = u8(v >> (8 * i));
    };
    auto app = [&](u64 v, int n) {
        for (int i = 0; i < n; i++) b.push_back(u8(v >> (8 * i)));
    };
    const char ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    put(16, type, 2);
    put(18, 40, 2);
    put(20, 1, 4);
    put(40, 52, 2);
    put(42, 32, 2);
    put(46, 40, 2);
    // The traceinfo words follow the header directly and the lists words follow them. Their file
    // offsets are kept for the section headers.
    const u32 ti_off = u32(b.size());
    for (u32 w : traceinfo) app(w, 4);
    const u32 li_off = u32(b.size());
    for (u32 w : lists) app(w, 4);
    // .traceinfo sits at name offset 1, .lists at 12 and .shstrtab at 19. The explicit length
    // keeps the embedded NUL bytes that a plain char* constructor would stop at.
    const std::string names = std::string("\0.traceinfo\0.lists\0.shstrtab\0", 30);
    const u32 str_off = u32(b.size());
    b.insert(b.end(), names.begin(), names.end());
    while (b.size() % 4) b.push_back(0);
    const u32 sh_off = u32(b.size());
    // Entry 0 is the null section. .traceinfo (loaded at 0x1000) and .lists (at 0x2000) are
    // allocated PROGBITS, and .shstrtab is a string table.
    struct Sh {
        u32 name, type, flags, addr, off, size;
    } sh[4] = {{0, 0, 0, 0, 0, 0},
               {1, 1, 2, 0x1000, ti_off, u32(traceinfo.size() * 4)},
               {12, 1, 2, 0x2000, li_off, u32(lists.size() * 4)},
               {19, 3, 0, 0, str_off, u32(names.size())}};
    // Each header is ten words: name, type, flags, address, offset, size, link 0, info 0,
    // alignment (1 for the string table, else 4) and entry size 0.
    for (const Sh& s : sh) {
        app(s.name, 4);
        app(s.type, 4);
        app(s.flags, 4);
        app(s.addr, 4);
        app(s.off, 4);
        app(s.size, 4);
        app(0, 4);
        app(0, 4);
        app(s.type == 3 ? 1 : 4, 4);
        app(0, 4);
    }
    put(32, sh_off, 4);
    put(48, 4, 2);
    put(50, 3, 2);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return path;
}

class KorvantisTest : public OsTraceTest {
protected:
    // Return list at 0x2000 {0x8100, 0x8200}, entry list at 0x200c {0x9000}.
    void makeKernel(u16 type = 2, std::vector<u32> traceinfo = {0x2000, 0x200c},
                    std::vector<u32> lists = {0x8100, 0x8200, 0, 0x9000, 0}) {
        init.os = 0;
        make();
        path = stem("kernel.elf");
        files.push_back(path);
        korvantis_elf(path, type, traceinfo, lists);
        // The first address space's program path is replaced so that the helper reads its kernel
        // table from the file just written.
        gen_free(tp->app_info.as_info[0].host_exec_name);
        tp->app_info.as_info[0].host_exec_name = gen_strdup(path.c_str());
        helper = std::make_unique<KorvantisTraceHelper>(tp.get());
    }
    std::string path;
    std::unique_ptr<KorvantisTraceHelper> helper;
};

TEST_F(KorvantisTest, InitReadsTheKernelTraceTable) {
    makeKernel();
    // active is already 1 after construction, before init has read anything.
    EXPECT_EQ(helper->active, 1);
    ASSERT_TRUE(helper->init());
    EXPECT_EQ(helper->returnAddresses, (std::vector<u64>{0x8100, 0x8200}));
    EXPECT_EQ(helper->entryAddresses, (std::vector<u64>{0x9000}));
}

TEST_F(KorvantisTest, InitFailsWithoutAUsableTable) {
    // Each case breaks one thing: ELF type 1, a one-word .traceinfo, both list addresses 0, an
    // entry list that is only its terminator, or an entry list at 0x7000 that no section covers.
    struct Case {
        const char* what;
        u16 type;
        std::vector<u32> traceinfo;
        std::vector<u32> lists;
    } cases[] = {
        {"relocatable", 1, {0x2000, 0x200c}, {0x8100, 0, 0x9000, 0}},
        {"short section", 2, {0x2000}, {0x8100, 0, 0x9000, 0}},
        {"both words 0", 2, {0, 0}, {0x8100, 0}},
        {"empty entry list", 2, {0x2000, 0x2008}, {0x8100, 0, 0}},
        {"list outside every section", 2, {0x2000, 0x7000}, {0x8100, 0}},
    };
    for (const Case& c : cases) {
        makeKernel(c.type, c.traceinfo, c.lists);
        EXPECT_FALSE(helper->init()) << c.what;
    }
    // No program file for the supervisor.
    makeKernel();
    // Clearing the path leaves init with no program file to read.
    gen_free(tp->app_info.as_info[0].host_exec_name);
    tp->app_info.as_info[0].host_exec_name = nullptr;
    EXPECT_FALSE(helper->init());
}

// The helper choice takes the Korvantis helper for os 0 when the plug-in
// reports task ids and no other helper's test holds; it keeps it only when
// its kernel table can be read, and then says that kernel task transitions
// are accurate.
TEST_F(KorvantisTest, TheHelperChoiceTakesItForOsZeroWithTaskIds) {
    // All four other switches are off, so only the Korvantis test can pick a helper.
    gen_switch_set_number(XSW_GenericPExaTraceTaskAwareness, 0);
    gen_switch_set_number(XSW_WDTaskTrace, 0);
    gen_switch_set_number(XSW_WDMultipleELFTrace, 0);
    gen_switch_set_number(XSW_IntelTaskTrace, 0);
    struct Case {
        const char* what;
        int os;
        u8 has_tids;
        u16 elf_type;  // 1: a relocatable file, whose table is not read
        bool chosen;
        int accurate;  // accurate_kernel_task_transitions after, -1: as it was
    } cases[] = {
        {"os 0 with task ids", 0, 1, 2, true, 1},
        {"an unusable kernel table", 0, 1, 1, false, 0},
        {"no task ids", 0, 0, 2, false, -1},
        {"another os", 1, 1, 2, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeKernel(c.elf_type);
        tp->init_data.os = c.os;
        tp->plugin_info.has_tids = c.has_tids;
        // can_decode_in_parallel starts at 1 so that the check shows a chosen helper clears it,
        // while unchosen rows keep 1.
        tp->plugin_info.can_decode_in_parallel = 1;
        const int accurate_before = tp->plugin_info.accurate_kernel_task_transitions;
        ostrace_select_helper(tp.get());
        EXPECT_EQ(dynamic_cast<KorvantisTraceHelper*>(tp->os_helper) != nullptr, c.chosen);
        EXPECT_EQ(tp->os_helper != nullptr, c.chosen);
        // A chosen helper sets accurate_kernel_task_transitions to 1 and an unusable table sets it
        // to 0. Rows that never reach the table leave it unchanged.
        EXPECT_EQ(tp->plugin_info.accurate_kernel_task_transitions, c.accurate < 0 ? accurate_before : c.accurate);
        EXPECT_EQ(tp->plugin_info.can_decode_in_parallel, c.chosen ? 0 : 1);
        delete tp->os_helper;
        tp->os_helper = nullptr;
    }
}

TEST_F(KorvantisTest, ListWithoutTerminatorEndsAtItsSection) {
    // The entry list at 0x2008 has no 0 before .lists ends at 0x2010, so both 0x9000 and 0x9100
    // are read.
    makeKernel(2, {0x2000, 0x2008}, {0x8100, 0, 0x9000, 0x9100});
    ASSERT_TRUE(helper->init());
    EXPECT_EQ(helper->entryAddresses, (std::vector<u64>{0x9000, 0x9100}));
}

TEST_F(KorvantisTest, KernelEntryAndReturnToAKernelTask) {
    makeKernel();
    ASSERT_TRUE(helper->init());
    addTask(0, 0x77);  // a task of the kernel's AddressSpace
    DecodeInfo info;
    helper->decodeStarted(&info);
    helper->contextIdChanged(0x77, 0);
    tp->addPidPacket(0x77, 0, true, false);
    // 0x9000 is in the entry list, so the task becomes the system task, Pfffffffe.
    run(helper.get(), 0x9000);        // kernel entry
    run(helper.get(), 0x9004);        // in the kernel: nothing
    // A 4-byte instruction at 0x80FC is followed by 0x8100, a return address. The return becomes
    // pending while curr_tid is still the system task.
    run(helper.get(), 0x80FC);        // the next instruction is a return address
    EXPECT_EQ(tp->curr_tid, 0xFFFFFFFEu);
    run(helper.get(), 0x8100);        // resumes the pending task
    EXPECT_EQ(trace(), "P77 Pfffffffe P77");
}

TEST_F(KorvantisTest, InstructionSizeForTheReturnTest) {
    struct Case {
        u8 is16;
        u32 opcode;
        u64 address;
        bool pending;
    } cases[] = {
        {1, 0x0000BF00, 0x80FE, true},   // 2-byte instruction
        {1, 0xF0008000, 0x80FC, true},   // upper opcode bits: counts as 4 bytes
        {1, 0xF0008000, 0x80FE, false},
        {0, 0x0, 0x80FC, true},
    };
    for (const Case& c : cases) {
        makeKernel();
        ASSERT_TRUE(helper->init());
        tp->curr_tid = 0xFFFFFFFF;
        // With 16-bit Thumb, 0xBF00 is 2 bytes, so 0x80FE reaches 0x8100. An opcode with upper
        // bits set counts as 4 bytes, so 0x80FC reaches 0x8100 but 0x80FE reaches 0x8102. An ARM
        // instruction is always 4 bytes.
        TS_Packet p = inst(c.address, c.is16, c.opcode);
        helper->instructionExecuted(&p);
        EXPECT_EQ(helper->returnPending != 0, c.pending) << std::hex << c.address << " " << c.opcode;
    }
}

TEST_F(KorvantisTest, NestedExceptionsRestoreOnlyAtTheOutermostReturn) {
    makeKernel();
    ASSERT_TRUE(helper->init());
    addTask(0, 0x77);
    DecodeInfo info;
    helper->decodeStarted(&info);
    helper->contextIdChanged(0x77, 0);
    tp->addPidPacket(0x77, 0, true, false);
    // The first entry saves task 0x77 and marks the system task. The nested entry only raises
    // nesting, to 2.
    helper->exceptionEntered(10);  // interrupts a kernel-AddressSpace task
    helper->exceptionEntered(10);  // nested: only deepens
    EXPECT_EQ(helper->nesting, 2);
    EXPECT_TRUE(helper->exceptionReturned());
    // The repeated call for the same instruction is latched and does not lower nesting a second
    // time.
    EXPECT_TRUE(helper->exceptionReturned());  // same instruction: latched, no count
    EXPECT_EQ(helper->nesting, 1);
    // The task is not restored while nesting is still 1.
    run(helper.get(), 0x9100);
    EXPECT_EQ(trace(), "P77 Pfffffffe");
    // The outermost return brings nesting to 0 and restores P77.
    EXPECT_TRUE(helper->exceptionReturned());
    EXPECT_EQ(helper->nesting, 0);
    EXPECT_EQ(trace(), "P77 Pfffffffe P77");
}

TEST_F(KorvantisTest, InstructionOutsideTheKernelSpaceCancelsAPendingReturn) {
    makeKernel();
    ASSERT_TRUE(helper->init());
    addSpace(5, "app", nullptr, true);
    run(helper.get(), 0x80FC);
    ASSERT_EQ(helper->returnPending, 1);
    // Switching the current AddressSpace to 5, an app space outside the kernel, makes the next
    // instruction clear returnPending.
    tp->curr_aid = 5;
    run(helper.get(), 0x400);
    EXPECT_EQ(helper->returnPending, 0);
}

// ---------------------------------------------------------------------------
// Intel

class IntelTest : public OsTraceTest {
protected:
    void SetUp() override {
        OsTraceTest::SetUp();
        // The Intel switch is turned on for every test in this fixture.
        gen_switch_values[XSW_IntelTaskTrace] = 1;
    }
    // The program ELF's path, and its task trace file with the given text.
    void makeWithFile(const char* text) {
        make();
        const std::string elf = stem("intel.elf");
        gen_free(tp->exec_name);
        tp->exec_name = gen_strdup(elf.c_str());
        // The configuration file is the ELF path plus .task_trace_config. A null text writes no
        // file, which is the missing-file case.
        if (text) writeFile(elf + ".task_trace_config", text);
    }
    IntelTraceConfig& config() { return IntelTraceConfig::get(); }
};

TEST_F(IntelTest, TaskTraceFileIsReadAndChecked) {
    struct Case {
        const char* text;
        bool ok;
        const char* message;
    } cases[] = {
        {"Tasks { idle = 1\n \"net rx\" = 0x80000002 }\n", true, ""},
        {"Tasks { a = 1\n b = 1 }\n", false, "contains multiple entries for TID 1."},
        {"Tasks { a = \"x\" }\n", false, "contains an attribute that does not have an integer value."},
        {"Other = 1\n", false, "is missing required \"Tasks\" section."},
        {nullptr, false, "must be present for task aware trace support"},
    };
    // Each case clears messages and removes the files it wrote, so no case sees another's output.
    for (const Case& c : cases) {
        messages().clear();
        makeWithFile(c.text);
        EXPECT_EQ(config().from_task_cfg_file(tp.get()), c.ok) << (c.text ? c.text : "no file");
        if (c.message[0]) {
            EXPECT_TRUE(hasMessage(c.message)) << c.message;
        }
        for (const auto& f : files) unlink(f.c_str());
        files.clear();
    }
    makeWithFile("Tasks { idle = 1\n \"net rx\" = 0x80000002 }\n");
    ASSERT_TRUE(config().from_task_cfg_file(tp.get()));
    // Listed ids return their names, including a quoted name with a space, while an unlisted id
    // gets the form "Task 9".
    EXPECT_STREQ(config().taskName(1), "idle");
    EXPECT_STREQ(config().taskName(0x80000002), "net rx");
    EXPECT_STREQ(config().taskName(9), "Task 9");
}

TEST_F(IntelTest, UnusableTaskTraceFileIsAnErrorNamingIt) {
    // Each unusable shape is placed at the configuration path. Loading fails, loaded stays 0, and
    // exactly one error names the path with the shape's reason.
    for (const UnusableShape& u : kUnusable) {
        SCOPED_TRACE(u.what);
        makeWithFile(nullptr);
        const std::string path = placeUnusable(std::string(tp->exec_name) + ".task_trace_config", u.shape);
        EXPECT_FALSE(config().from_task_cfg_file(tp.get()));
        EXPECT_EQ(config().loaded, 0);
        EXPECT_EQ(errors(),
                  std::vector<std::string>{"3:Failed to read task trace configuration from \"" + path + "\": " + u.reason});
        removeFiles();
        messages().clear();
    }
}

TEST_F(IntelTest, SwitchOnInterruptReturn) {
    makeWithFile("Tasks { idle = 1\n worker = 2 }\n");
    IntelTraceConfig::load(tp.get());
    ASSERT_EQ(config().loaded, 1);
    init.core_num = 1;
    tp->init_data.core_num = 1;
    IntelTraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    // With one core, tid_high_bits is 1<<32 and each context ID becomes (1<<32)|id. The system
    // task 0xFFFFFFFE stays unqualified.
    EXPECT_EQ(tp->tid_high_bits, 1ULL << 32);
    ASSERT_NE(task(0xFFFFFFFE), nullptr);  // never combined with the high part

    DecodeInfo info;
    h.decodeStarted(&info);
    // contextIdChanged creates the combined task with its configured name, while id 7, which is
    // not in the file, gets "Task 7".
    h.contextIdChanged(2, 0);
    ASSERT_NE(task((1ULL << 32) | 2), nullptr);
    EXPECT_STREQ(task((1ULL << 32) | 2)->name, "worker");
    run(&h, 0x100);  // re-established from the context ID
    h.contextIdChanged(7, 0);
    EXPECT_STREQ(task((1ULL << 32) | 7)->name, "Task 7");
    // A new context ID takes effect only at an exception return. After 0x200 the trace is P2 P7,
    // and exceptionEntered adds nothing.
    run(&h, 0x104);  // no switch yet
    EXPECT_TRUE(h.exceptionReturned());
    EXPECT_FALSE(h.exceptionReturned());
    run(&h, 0x200);
    h.exceptionEntered(10);  // no task change at exception entry
    EXPECT_EQ(trace(), "P2 P7");
    u64 end = 0;
    // The Intel helper returns 0 and writes 0x20 through end.
    EXPECT_EQ(h.getExceptionVectorRange(&end), 0u);
    EXPECT_EQ(end, 0x20u);
}

TEST_F(IntelTest, MissingContextIdsAreReportedAndLeaveTheTaskUnknown) {
    makeWithFile("Tasks { idle = 1 }\n");
    IntelTraceConfig::load(tp.get());
    IntelTraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    DecodeInfo info;
    h.decodeStarted(&info);
    // With no context ID, the first instructions give only the unknown record Pffffffff.
    run(&h, 0x100);
    run(&h, 0x104);
    EXPECT_EQ(trace(), "Pffffffff");
    // Exception returns without a context ID: the task stays unknown, with
    // no error about a task 0xffffffffffffffff.
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(h.exceptionReturned());
        run(&h, 0x200 + 4 * i);
    }
    EXPECT_EQ(trace(), "Pffffffff");
    for (const std::string& t : texts()) EXPECT_EQ(t.find("unknown Task"), std::string::npos) << t;
}

TEST_F(IntelTest, SchedulerModeWithAnUnresolvedSchedulerMakesNoTasks) {
    // With IntelTaskTraceSwitchOnRFI at 0, switches are tied to the scheduler function named in
    // the file instead of to exception returns.
    setSwitch("IntelTaskTraceSwitchOnRFI", 0);
    makeWithFile("\"Scheduler Function Name\" = \"sched\"\nTasks { idle = 1 }\n");
    IntelTraceConfig::load(tp.get());
    // sched is known by name but has no address, so init still succeeds with a failure message,
    // and contextIdChanged creates no task.
    ASSERT_NE(find("sched"), nullptr);
    IntelTraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    EXPECT_TRUE(hasMessage("Task aware trace failure: \"sched\" not found."));
    DecodeInfo info;
    h.decodeStarted(&info);
    h.contextIdChanged(1, 0);
    EXPECT_EQ(task(1), nullptr);
    run(&h, 0x100);
    EXPECT_EQ(trace(), "Pffffffff");

    // Resolved: the switch happens after the scheduler's last instruction.
    resolve("sched", 0x5000, 0x40);
    ASSERT_TRUE(h.init());
    EXPECT_EQ(h.schedulerLastInsn, 0x503Cu);
    h.decodeStarted(&info);
    h.contextIdChanged(1, 0);
    run(&h, 0x100);
    h.contextIdChanged(2, 0);
    // Context 2 takes effect only after 0x503C runs, so the trace gains P1 at 0x100 and P2 at
    // 0x104.
    run(&h, 0x503C);
    run(&h, 0x104);
    EXPECT_EQ(trace(), "Pffffffff P1 P2");
    // The switch is set back to 1 after the checks.
    setSwitch("IntelTaskTraceSwitchOnRFI", 1);
}

}  // namespace
