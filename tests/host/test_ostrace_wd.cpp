// WD trace configuration files, the WD and WDM3 trace helpers and the
// Pexaros task-byte layer, driven by scripted context IDs, instructions,
// address syncs and exceptions.
#include "test_ostrace_support.h"

#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/plugin/pexaros_task_bytes.h"
#include "host/ostrace/wd_trace_config.h"
#include "host/ostrace/wd_trace_helper.h"
#include "host/ostrace/wdm3_trace_helper.h"

using namespace ostest;

namespace {

const char* kTaskFile =
    "\"Task to Kernel Address\" = \"k_entry\"\n"
    "\"Context Switch Function\" = \"ctx_switch\"\n"
    "\"IRQ Vector Address\" = 0x18\n"
    "\"FIQ Vector Address\" = 0x1c\n"
    "\"IRQ Nesting Enabled\" = true\n"
    "\"IRQ ContextID\" = 0x49525121\n"
    "\"FIQ ContextID\" = 0xF0000001\n"
    "\"IRQ Handler Functions\" = { \"irq_a\", \"irq_b\" }\n"
    "\"FIQ Handler Functions\" = { \"fiq_a\" }\n";

const char* kCoreFile =
    "\"Main firmware ELF\" = \"main.elf\"\n"
    "\"Special Tasks\" {\n"
    "  modem {\n"
    "    ContextID = 0x30\n"
    "    \"ContextID on entry\" = \"*\"\n"
    "    \"Start address\" = \"modem_start\"\n"
    "    \"ELF basename\" = \"modem.elf\"\n"
    "  }\n"
    "  dsp {\n"
    "    \"Start address\" = 0x9000\n"
    "    \"ContextID on entry\" = 0x44\n"
    "    \"ELF basename\" = \"dsp.elf\"\n"
    "  }\n"
    "}\n";

class WDTest : public OsTraceTest {
protected:
    void SetUp() override {
        OsTraceTest::SetUp();
        gen_switch_values[XSW_WDTaskTrace] = 1;
        init.cpu_type.cpuMinorType = 64;
    }
    void TearDown() override {
        config().clear();
        OsTraceTest::TearDown();
    }
    // Writes the files given (null: none) beside the program ELF.
    void makeWith(const char* taskText, const char* coreText) {
        make();
        const std::string elf = privateDir() + "fw.elf";
        gen_free(tp->exec_name);
        tp->exec_name = gen_strdup(elf.c_str());
        if (taskText) writeFile(elf + ".task_trace_config", taskText);
        if (coreText) writeFile(privateDir() + "wd_core_0.trace_config", coreText);
    }
    WDTraceConfig& config() { return WDTraceConfig::get(); }

    // A loaded task file with every symbol resolved, and the helper.
    void makeHelper(bool nesting = true) {
        std::string text = kTaskFile;
        if (!nesting) text.replace(text.find("true"), 4, "false");
        makeWith(text.c_str(), nullptr);
        WDTraceConfig::load(tp.get());
        ASSERT_EQ(config().taskConfigLoaded, 1);
        resolve("k_entry", 0x400, 4);
        resolve("ctx_switch", 0x500, 0x40);
        resolve("irq_a", 0x600, 0x20);
        resolve("irq_b", 0x700, 0x20);
        resolve("fiq_a", 0x800, 0x20);
        helper = std::make_unique<WDTraceHelper>(tp.get());
        ASSERT_TRUE(helper->init());
        addTask(0, 0x100, "t100");
        addTask(0, 0x200, "t200");
    }
    std::unique_ptr<WDTraceHelper> helper;
};

// ---------------------------------------------------------------------------
// Configuration files

TEST_F(WDTest, TaskFileIsReadAndItsSymbolsRegistered) {
    makeWith(kTaskFile, nullptr);
    WDTraceConfig::load(tp.get());
    WDTraceConfig& c = config();
    EXPECT_EQ(c.loaded, 1);
    EXPECT_EQ(c.taskConfigLoaded, 1);
    EXPECT_EQ(c.irqNestingEnabled, 1);
    EXPECT_EQ(c.irqVectorAddress, 0x18u);
    EXPECT_EQ(c.irqContextId, 0x49525121u);
    EXPECT_EQ(c.fiqContextId, 0xF0000001u);  // a 32-bit value with the top bit set stays positive
    EXPECT_EQ(symbolNames(), (std::vector<std::string>{"k_entry", "ctx_switch", "irq_a", "irq_b", "fiq_a"}));
    EXPECT_EQ(tp->plugin_info.needs_static_task_list, 1);
}

TEST_F(WDTest, TaskFileErrors) {
    struct Case {
        const char* drop;  // a line of the task file left out or changed
        const char* replacement;
        const char* message;
    } cases[] = {
        {"\"IRQ Vector Address\" = 0x18\n", "", "IRQ Vector Address"},
        {"\"FIQ ContextID\" = 0xF0000001\n", "\"FIQ ContextID\" = 0\n", ""},
        {"\"FIQ Handler Functions\" = { \"fiq_a\" }\n", "", "FIQ Handler Functions"},
        {"\"Task to Kernel Address\" = \"k_entry\"\n", "", "Task to Kernel Address"},
    };
    for (const Case& c : cases) {
        messages().clear();
        std::string text = kTaskFile;
        text.replace(text.find(c.drop), std::strlen(c.drop), c.replacement);
        makeWith(text.c_str(), nullptr);
        EXPECT_FALSE(config().from_task_cfg_file(tp.get())) << c.drop;
        EXPECT_EQ(config().loaded, 0);
        if (c.message[0]) {
            EXPECT_TRUE(hasMessage(c.message)) << c.message;
        }
    }
}

TEST_F(WDTest, CoreFileAloneNeedsMultipleElfTrace) {
    // Switch off: the core file is not read and both paths are named.
    makeWith(nullptr, kCoreFile);
    EXPECT_FALSE(config().from_task_cfg_file(tp.get()));
    EXPECT_TRUE(hasMessage("At least one of the following config files must be available"));
    EXPECT_TRUE(hasMessage("wd_core_0.trace_config"));
    EXPECT_TRUE(hasMessage("fw.elf.task_trace_config"));

    gen_switch_values[XSW_WDMultipleELFTrace] = 1;
    messages().clear();
    WDTraceConfig::load(tp.get());
    WDTraceConfig& c = config();
    EXPECT_EQ(c.loaded, 1);
    EXPECT_EQ(c.taskConfigLoaded, 0);
    EXPECT_EQ(c.taskConfigPath, nullptr);
    EXPECT_STREQ(c.mainFirmwareElf.c_str(), "main.elf");
    ASSERT_EQ(c.specialTaskCount, 2);
    EXPECT_STREQ(c.specialTasks[0].name, "modem");
    EXPECT_EQ(c.specialTasks[0].contextId, 0x30u);
    EXPECT_EQ(c.specialTasks[0].hasEntryContextId, 0);  // "*": any
    EXPECT_STREQ(c.specialTasks[0].startSymbol, "modem_start");
    EXPECT_EQ(c.specialTasks[1].contextId, 1u);  // no ContextID
    EXPECT_EQ(c.specialTasks[1].rawContextId, 0u);
    EXPECT_EQ(c.specialTasks[1].hasEntryContextId, 1);
    EXPECT_EQ(c.specialTasks[1].entryContextId, 0x44u);
    EXPECT_EQ(c.specialTasks[1].startAddress, 0x9000u);
    EXPECT_FALSE(hasMessage("is invalid"));
    // Only the special task's start symbol: the task file was not read.
    EXPECT_EQ(symbolNames(), (std::vector<std::string>{"modem_start"}));
}

TEST_F(WDTest, CoreFileWithContextIdOneHasNoSpecialTasks) {
    gen_switch_values[XSW_WDMultipleELFTrace] = 1;
    // The modem's entry ID is invalid (warned, read on); the DSP's ContextID
    // 1 ends the read.
    std::string core = kCoreFile;
    core.replace(core.find("\"*\""), 3, "\"any\"");
    core.replace(core.find("    \"Start address\" = 0x9000"), 0, "    ContextID = 1\n");
    makeWith(kTaskFile, core.c_str());
    EXPECT_TRUE(config().from_task_cfg_file(tp.get()));
    EXPECT_EQ(config().specialTaskCount, 0);
    EXPECT_TRUE(hasMessage("ContextID value of 1 is not allowed in"));
    EXPECT_TRUE(hasMessage("\"ContextID on entry\" property for \"modem\""));
}

// A task or core trace file that is there but cannot be used (empty,
// comments only, a directory, a FIFO) is an error that names it and the
// reason, and counts as missing: without another usable file the load
// fails; with one, it goes on with that one.
TEST_F(WDTest, UnusableFilesAreErrorsNamingThemAndCountAsMissing) {
    for (const UnusableShape& u : kUnusable) {
        SCOPED_TRACE(u.what);
        const std::string task = privateDir() + "fw.elf.task_trace_config";
        const std::string core = privateDir() + "wd_core_0.trace_config";
        auto error = [&](const char* which, const std::string& path) {
            return "3:Failed to read " + std::string(which) + " trace configuration from \"" + path + "\": " +
                   u.reason;
        };

        // The task file alone.
        gen_switch_values[XSW_WDMultipleELFTrace] = 0;
        makeWith(nullptr, nullptr);
        placeUnusable(task, u.shape);
        EXPECT_FALSE(config().from_task_cfg_file(tp.get()));
        EXPECT_EQ(config().loaded, 0);
        EXPECT_EQ(errors(), std::vector<std::string>{error("task", task)});

        // Beside a usable core file, which serves alone.
        removeFiles();
        messages().clear();
        gen_switch_values[XSW_WDMultipleELFTrace] = 1;
        makeWith(nullptr, kCoreFile);
        placeUnusable(task, u.shape);
        EXPECT_TRUE(config().from_task_cfg_file(tp.get()));
        EXPECT_EQ(config().loaded, 1);
        EXPECT_EQ(config().taskConfigLoaded, 0);
        EXPECT_EQ(config().specialTaskCount, 2);
        EXPECT_EQ(errors(), std::vector<std::string>{error("task", task)});

        // An unusable core file beside a usable task file.
        removeFiles();
        messages().clear();
        makeWith(kTaskFile, nullptr);
        placeUnusable(core, u.shape);
        EXPECT_TRUE(config().from_task_cfg_file(tp.get()));
        EXPECT_EQ(config().taskConfigLoaded, 1);
        EXPECT_EQ(config().specialTaskCount, 0);
        EXPECT_EQ(errors(), std::vector<std::string>{error("core", core)});
        removeFiles();
        messages().clear();
    }
}

// ---------------------------------------------------------------------------
// WD helper

TEST_F(WDTest, InitResolvesTheKernelSymbolsAndMakesTheInterruptTasks) {
    makeHelper();
    EXPECT_EQ(helper->kernelEntryAddress, 0x400u);
    EXPECT_EQ(helper->contextSwitchStart, 0x500u);
    EXPECT_EQ(helper->contextSwitchEnd, 0x540u);
    EXPECT_TRUE(helper->irqHandlerRanges.contains(0x710));
    EXPECT_FALSE(helper->irqHandlerRanges.contains(0x720));
    EXPECT_EQ(tp->tid_high_bits, 0u);  // core 0
    ASSERT_NE(task(0x49525121), nullptr);
    EXPECT_STREQ(task(0x49525121)->name, "!QRI");
    ASSERT_NE(task(0xF0000001), nullptr);
    EXPECT_STREQ(task(0xF0000001)->name, "NoName");  // no printable byte first
    ASSERT_NE(task(0xFFFFFFFE), nullptr);
    EXPECT_STREQ(task(0xFFFFFFFE)->name, "System");

    // An unresolved handler is reported and ends its list.
    resolve("irq_a", 0, 0);
    helper->irqHandlerRanges.clear();
    ASSERT_TRUE(helper->init());
    EXPECT_TRUE(hasMessage("Task aware trace failure: \"irq_a\" not found."));
    EXPECT_TRUE(helper->irqHandlerRanges.empty());
}

TEST_F(WDTest, ContextIdTakesEffectAtTheExceptionReturn) {
    makeHelper();
    DecodeInfo info;
    helper->decodeStarted(&info);
    helper->contextIdChanged(0x100, 1000);
    run(helper.get(), 0x1000);  // re-established from the context ID
    helper->exceptionEntered(12);
    helper->contextIdChanged(0x200, 1100);
    EXPECT_TRUE(helper->exceptionReturned());
    EXPECT_FALSE(helper->exceptionReturned());
    run(helper.get(), 0x510);   // still inside the context-switch function
    run(helper.get(), 0x2000);
    run(helper.get(), 0x400);   // kernel entry
    EXPECT_EQ(trace(), "P100 Pfffffffe P200 Pfffffffe");
}

TEST_F(WDTest, ResyncChoosesTheTaskFromTheAddress) {
    struct Case {
        u64 contextId;
        u64 address;
        const char* expected;
    } cases[] = {
        {0x100, 0x810, "Pf0000001"},          // in an FIQ handler
        {0x100, 0x610, "P49525121"},          // in an IRQ handler
        {0x49525121, 0x610, "P49525121"},     // already the IRQ id: the task itself
        {0x100, 0x10, "Pfffffffe"},           // below the IRQ vector
        {0x100, 0x520, "Pfffffffe"},          // in the context-switch function
        {0x100, 0x3000, "P100"},
        {0, 0x3000, "Pfffffffe"},             // context ID 0
    };
    for (const Case& c : cases) {
        makeHelper();
        DecodeInfo info;
        helper->decodeStarted(&info);
        helper->contextIdChanged(c.contextId, 0);
        clearOutput();
        run(helper.get(), c.address);
        EXPECT_EQ(trace(), c.expected) << std::hex << c.contextId << " at " << c.address;
    }
}

TEST_F(WDTest, NestedIrqsRunUnderTasksOfTheirOwn) {
    makeHelper();
    const u64 irq = 0x49525121;
    tp->addPidPacket(irq, 0, true, false);
    helper->exceptionEntered(10);  // IRQ inside IRQ handling
    ASSERT_NE(task(irq + 0x1000000), nullptr);
    EXPECT_STREQ(task(irq + 0x1000000)->name, "!QRJ");
    run(helper.get(), 0x3000);
    EXPECT_TRUE(helper->exceptionReturned());
    EXPECT_EQ(trace(), "P49525121 P4a525121 P49525121");

    // Without nesting the IRQ id is kept.
    makeHelper(false);
    tp->addPidPacket(irq, 0, true, false);
    helper->exceptionEntered(10);
    EXPECT_EQ(trace(), "P49525121");
}

TEST_F(WDTest, FiqReturnsToTheInterruptedTask) {
    makeHelper();
    tp->addPidPacket(0x100, 0, true, false);
    helper->exceptionEntered(11);
    run(helper.get(), 0x3000);
    EXPECT_TRUE(helper->exceptionReturned());
    EXPECT_EQ(trace(), "P100 Pf0000001 P100");

    // From the unknown task a 0 is pushed: the return stays pending.
    clearOutput();
    tp->addPidPacket(0xFFFFFFFF, 0, true, false);
    helper->exceptionEntered(11);
    run(helper.get(), 0x3004);
    EXPECT_TRUE(helper->exceptionReturned());
    EXPECT_EQ(helper->returnPending, 1);
    EXPECT_EQ(trace(), "Pffffffff Pf0000001");
}

TEST_F(WDTest, WithoutTheTaskFileInstructionsAndExceptionsDoNothing) {
    gen_switch_values[XSW_WDMultipleELFTrace] = 1;
    makeWith(nullptr, kCoreFile);
    WDTraceConfig::load(tp.get());
    ASSERT_EQ(config().taskConfigLoaded, 0);
    WDTraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    run(&h, 0x10);
    h.exceptionEntered(10);
    EXPECT_TRUE(h.exceptionReturned());
    EXPECT_TRUE(h.exceptionReturned());
    EXPECT_EQ(trace(), "");
}

TEST_F(WDTest, SpecialTaskStartsAndUnloadedElfs) {
    gen_switch_values[XSW_WDMultipleELFTrace] = 1;
    makeWith(kTaskFile, kCoreFile);
    WDTraceConfig::load(tp.get());
    ASSERT_EQ(config().specialTaskCount, 2);
    addSpace(3, "modem.elf", "/fw/modem.elf", true);
    addSpace(4, "dsp.elf", nullptr, true);  // known but not loaded
    resolve("modem_start", 0x7000, 0x10);
    WDTraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    EXPECT_EQ(config().specialTasks[0].aid, 3u);
    EXPECT_EQ(config().specialTasks[0].elfLoaded, 1);
    EXPECT_EQ(config().specialTasks[0].startAddress, 0x7000u);

    DecodeInfo info;
    h.decodeStarted(&info);
    h.contextIdChanged(0x30, 500);
    h.addressSync(0x7000, 600);  // the modem's start: its task in its AddressSpace
    ASSERT_FALSE(out().empty());
    EXPECT_EQ(trace(), "P30");
    EXPECT_EQ(out().back().u.pid.aid, 3u);

    // The DSP's start with the wrong context ID is not taken; with 0x44 it
    // is, and its ELF is not loaded: marked and suppressed, warned once.
    clearOutput();
    h.addressSync(0x9000, 700);
    EXPECT_EQ(trace(), "");
    h.contextIdChanged(0x44, 800);
    h.addressSync(0x9000, 900);
    EXPECT_EQ(trace(), "P1 R E30");
    EXPECT_EQ(tp->output_suppressed, 1);
    EXPECT_TRUE(hasMessage("Traced execution in dsp.elf, but it was not loaded"));
    messages().clear();
    tp->output_suppressed = 0;
    h.addressSync(0x9000, 950);
    EXPECT_FALSE(hasMessage("Traced execution in dsp.elf"));
}

// Execution in an ELF that the configuration does not name is warned about
// with a description of what it is, never with an empty name.
TEST_F(WDTest, UnloadedElfWarningsNameWhatTheyMean) {
    gen_switch_values[XSW_WDMultipleELFTrace] = 1;
    // The main firmware, which no "Main firmware ELF" names (only the core
    // file, whose one special task has no "ELF basename").
    makeWith(nullptr, "\"Special Tasks\" {\n  dsp {\n    ContextID = 0x44\n    \"Start address\" = 0x9000\n  }\n}\n");
    WDTraceConfig::load(tp.get());
    ASSERT_EQ(config().loaded, 1);
    WDTraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    DecodeInfo info;
    h.decodeStarted(&info);
    messages().clear();
    h.contextIdChanged(0x100, 500);
    h.addressSync(0x1234, 600);
    EXPECT_TRUE(hasMessage("Traced execution in the main firmware ELF (no \"Main firmware ELF\" is configured), but"));
    // The special task (in a new trace, so that AddressSpace 0 is warned
    // about again): its ELF is described by the task.
    h.decodeStarted(&info);
    messages().clear();
    h.contextIdChanged(0x44, 700);
    h.addressSync(0x9000, 800);
    EXPECT_TRUE(hasMessage("Traced execution in the ELF of special task \"dsp\" (it has no \"ELF basename\"), but"));
    EXPECT_FALSE(hasMessage("Traced execution in , "));
}

TEST_F(WDTest, SameContextIdIsIgnoredEvenAfterAGap) {
    makeHelper();
    DecodeInfo info;
    helper->decodeStarted(&info);
    helper->contextIdChanged(0x100, 0);
    run(helper.get(), 0x1000);
    helper->traceGap();
    helper->contextIdChanged(0x100, 0);  // the same ID: no new processing
    EXPECT_EQ(helper->currentContextId, 0x100u);
    run(helper.get(), 0x1004);           // the gap's resync uses the ID still current
    EXPECT_EQ(trace(), "P100");
    tp->addPidPacket(0x200, 0, true, false);
    helper->traceGap();
    run(helper.get(), 0x1008);
    EXPECT_EQ(trace(), "P100 P200 P100");
}

TEST_F(WDTest, ShingleDecodeResyncMarksThePreviousTaskUnknown) {
    makeHelper();
    tp->shingle = 1;
    DecodeInfo info;
    info.real_first_chunk = 0;
    tp->current_decode = &info;
    helper->decodeStarted(&info);
    helper->contextIdChanged(0x100, 0);
    run(helper.get(), 0x1000);
    EXPECT_EQ(tp->prevpid_fixup_pending, 1);
    EXPECT_EQ(trace(), "Pffffffff");

    // The first chunk of the whole trace has nothing before it to fix up.
    makeHelper();
    tp->shingle = 1;
    info.real_first_chunk = 1;
    tp->current_decode = &info;
    helper->decodeStarted(&info);
    helper->contextIdChanged(0x100, 0);
    run(helper.get(), 0x1000);
    EXPECT_EQ(tp->prevpid_fixup_pending, 0);
    EXPECT_EQ(trace(), "P100");
    tp->current_decode = nullptr;
}

TEST_F(WDTest, DecoderErrorSuppressesUntilTheNextElfTransition) {
    gen_switch_values[XSW_WDMultipleELFTrace] = 1;
    makeWith(kTaskFile, kCoreFile);
    WDTraceConfig::load(tp.get());
    addSpace(3, "modem.elf", "/fw/modem.elf", true);
    resolve("modem_start", 0x7000, 0x10);
    WDTraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    DecodeInfo info;
    h.decodeStarted(&info);
    h.contextIdChanged(0x100, 0);
    run(&h, 0x1000);
    tp->events[63].protocol_error = 1;
    h.errorEvent(63);  // a protocol error: ignored
    EXPECT_EQ(tp->output_suppressed, 0);
    h.contextIdChanged(0x30, 0);  // the modem's ID, not yet switched to
    tp->curr_aid = 3;
    h.errorEvent(64);
    EXPECT_EQ(trace(), "P100 P30 E30");
    EXPECT_EQ(tp->output_suppressed, 1);
    EXPECT_TRUE(hasMessage("Decoder error at transition to /fw/modem.elf."));
    clearOutput();
    h.errorEvent(64);  // already suppressed
    EXPECT_EQ(trace(), "");
}

TEST_F(WDTest, ItStateIsKeptPerTask) {
    makeHelper();
    tp->display_raw_packets = 1;
    helper->contextIdChanged(0x100, 0);
    tp->curr_tid = 0x100;
    const u8 conds[4] = {1, 2, 3, 4};
    EXPECT_TRUE(helper->saveItState(3, conds, 0x1234));
    u8 count = 0, out_conds[7] = {};
    bool restored = false;
    // Restored under another context ID: not restored, and the entry of that
    // id is what gets dropped.
    helper->contextIdChanged(0x200, 0);
    EXPECT_TRUE(helper->restoreItState(&count, out_conds, 0x1234, &restored));
    EXPECT_FALSE(restored);
    helper->contextIdChanged(0x100, 0);
    EXPECT_TRUE(helper->restoreItState(&count, out_conds, 0x1234, &restored));
    EXPECT_TRUE(restored);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out_conds[2], 3);
    EXPECT_TRUE(helper->restoreItState(&count, out_conds, 0x1234, &restored));  // used up
    EXPECT_FALSE(restored);
    std::vector<std::string> t = texts();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[1], "Saved IT State tid=0x100 addr=0x1234 count=3 conds=0x1230");
    // A count beyond the record's seven conditions is cut to seven.
    const u8 many[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_TRUE(helper->saveItState(200, many, 0x50));
    EXPECT_EQ(helper->itStates[0x100].count, 7);
}

// ---------------------------------------------------------------------------
// WDM3

class WDM3Test : public OsTraceTest {
protected:
    void SetUp() override {
        OsTraceTest::SetUp();
        gen_switch_values[XSW_WDMultipleELFTrace] = 1;
        init.cpu_type.cpuMinorType = 37;
    }
    void TearDown() override {
        WDM3TraceConfig::get().clearSpecialTasks();
        WDM3TraceConfig::get().loaded = 0;
        OsTraceTest::TearDown();
    }
    void makeWith(const char* coreText) {
        make();
        const std::string elf = privateDir() + "m3.elf";
        gen_free(tp->exec_name);
        tp->exec_name = gen_strdup(elf.c_str());
        if (coreText) writeFile(privateDir() + "wd_core_0.trace_config", coreText);
    }
    void addRange(TraceAddressSpaceInfo* as, u64 addr, u64 size, u32 flags) {
        TraceMemRange r;
        r.addr = addr;
        r.size = size;
        r.flags = flags;
        as->addMemRanges(&r, 1);
    }
};

// A core trace file with two special tasks, boot (context ID 5) and radio
// (0x1f), beside the main firmware.
const char kBootAndRadio[] =
    "\"Main firmware ELF\" = \"main.elf\"\n"
    "\"Special Tasks\" {\n"
    "  boot { ContextID = 0x5\n \"ELF basename\" = \"boot.elf\" }\n"
    "  radio { ContextID = 0x1f\n \"ELF basename\" = \"radio.elf\" }\n"
    "}\n";

TEST_F(WDM3Test, TasksFollowTheExecutedAddress) {
    makeWith(kBootAndRadio);
    WDM3TraceConfig::load(tp.get());
    ASSERT_EQ(WDM3TraceConfig::get().loaded, 1);
    EXPECT_EQ(tp->plugin_info.needs_static_task_list, 1);
    TraceAddressSpaceInfo* boot = addSpace(7, "boot.elf", "/fw/boot.elf", false);
    addRange(boot, 0x1000, 0x100, 1);
    addRange(boot, 0x3000, 0x100, 0);  // flag bit 0 clear: never an entry
    TraceAddressSpaceInfo* radio = addSpace(8, "radio.elf", "/fw/radio.elf", false);
    addRange(radio, 0x2000, 0x100, 1);
    addTask(7, 5);
    addTask(8, 0x1f);
    WDM3TraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    EXPECT_GE(h.rangeCount, 2);  // candidate 0 stands for the first special task's id 5

    run(&h, 0x1010);
    run(&h, 0x1020);   // same task: nothing
    run(&h, 0x3010);   // no entry: the main firmware's code, no longer the task's
    run(&h, 0x3020);   // still the main firmware's: nothing
    run(&h, 0x2010);
    run(&h, 0x9000);   // outside every range
    EXPECT_EQ(trace(), "P5 E71 Pffffffff P1f E71 Pffffffff");
    EXPECT_EQ(out().back().u.pid.aid, 0u);  // the main firmware's AddressSpace (none here: 0)

    // Address sync into a loaded ELF ends the suppression and selects it.
    tp->output_suppressed = 1;
    h.addressSync(0x1004, 0);
    EXPECT_EQ(tp->output_suppressed, 0);
    EXPECT_EQ(tp->curr_aid, 7u);
    // Back outside every special task: the main firmware's address space
    // (none here: 0), so that its code is read there again.
    h.addressSync(0x9000, 0);
    EXPECT_EQ(tp->curr_aid, 0u);
    h.addressSync(0x2004, 0);
    EXPECT_EQ(tp->curr_aid, 8u);
}

// Before code is read the address chooses its AddressSpace: a special
// task's inside its range, the main firmware's outside every range, whatever
// the AddressSpace was. A choice holds up to the edges of its range or gap;
// when something else changes the AddressSpace, the next read chooses again.
TEST_F(WDM3Test, CodeIsReadInTheAddressSpaceOfItsRange) {
    makeWith(kBootAndRadio);
    WDM3TraceConfig::load(tp.get());
    addSpace(9, "main.elf", "/fw/main.elf", false);
    addRange(addSpace(7, "boot.elf", "/fw/boot.elf", false), 0x1000, 0x100, 1);
    addRange(addSpace(8, "radio.elf", "/fw/radio.elf", false), 0x1100, 0x100, 1);  // right after boot's
    addTask(7, 5);
    addTask(8, 0x1f);
    tp->opcode_cache.setAppInfo(&tp->app_info, false);
    // The plug-in owns it and tells it of AddressSpace changes.
    tp->os_helper = new WDM3TraceHelper(tp.get());
    WDM3TraceHelper& h = *static_cast<WDM3TraceHelper*>(tp->os_helper);
    ASSERT_TRUE(h.init());

    const struct {
        u64 address;
        u64 aid;
    } reads[] = {
        {0x0FFC, 9},                 // below every range
        {0x1000, 7},   {0x10FC, 7},  // boot's first and last word
        {0x1100, 8},   {0x11FC, 8},  // radio's, right after
        {0x1200, 9},                 // past radio's end
        {0x1004, 7},                 // back by a branch
        {0xFFFFFFFC, 9},             // the top of the 32-bit space
        {0x100001010, 7},            // compared in 32 bits
    };
    for (const auto& r : reads) {
        h.selectCodeAddressSpace(r.address);
        EXPECT_EQ(tp->curr_aid, r.aid) << std::hex << r.address;
        ASSERT_NE(tp->opcode_cache.currentAddressSpace(), nullptr);
        EXPECT_EQ(tp->opcode_cache.currentAddressSpace()->aid(), r.aid) << std::hex << r.address;
        // The choice holds for the address...
        EXPECT_LT(r.address - h.codeWindowStart, h.codeWindowLength) << std::hex << r.address;
    }
    // ...and only up to the edge of its range.
    h.selectCodeAddressSpace(0x1080);
    EXPECT_EQ(h.codeWindowStart, 0x1000u);
    EXPECT_EQ(h.codeWindowLength, 0x100u);

    // Something else (a trace gap's task change) puts the plug-in in
    // AddressSpace 0: the next read in the same range chooses the task's
    // again.
    tp->setCurrentAddressSpace(0);
    h.selectCodeAddressSpace(0x1084);
    EXPECT_EQ(tp->curr_aid, 7u);
}

// A start task that is a special task is marked as the task's: leaving its
// range for the main firmware's code is marked too.
TEST_F(WDM3Test, LeavingTheStartTasksRangeIsMarked) {
    makeWith(
        "\"Main firmware ELF\" = \"main.elf\"\n"
        "\"Special Tasks\" {\n  boot { ContextID = 0x5\n \"ELF basename\" = \"boot.elf\" }\n}\n");
    WDM3TraceConfig::load(tp.get());
    addSpace(9, "main.elf", "/fw/main.elf", false);
    addRange(addSpace(7, "boot.elf", "/fw/boot.elf", false), 0x1000, 0x100, 1);
    addTask(7, 5);
    WDM3TraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    DecodeInfo info;
    info.target_state.start_halted = 1;
    info.target_state.start_tid = TCS_ID(5, TCS_ENTITY_THREAD);
    h.decodeStarted(&info);
    clearOutput();
    run(&h, 0x1000);  // the start task's code: nothing
    run(&h, 0x4000);
    EXPECT_EQ(trace(), "Pffffffff");
    EXPECT_EQ(out().back().u.pid.aid, 9u);
}

TEST_F(WDM3Test, ContextMaskCreatesDynamicTasks) {
    makeWith("\"Main firmware ELF\" = \"main.elf\"\n");
    WDM3TraceConfig::load(tp.get());
    addSpace(9, "main.elf", "/fw/main.elf", false);
    WDM3TraceHelper h(tp.get());
    ASSERT_TRUE(h.init());
    EXPECT_EQ(h.mainFirmwareAid, 9u);
    h.contextIdChanged(0x1 | (1u << 1), 0);
    ASSERT_NE(task(32), nullptr);
    EXPECT_EQ(task(32)->_aid_tcs_id.number, 9u);
    ASSERT_NE(task(33), nullptr);
    EXPECT_STREQ(task(33)->name, "!");

    // Task 2 exists already: bit 2 still makes dynamic task 34, whose
    // execution is then marked.
    addTask(9, 2);
    h.contextIdChanged(1u << 2, 0);
    ASSERT_NE(task(34), nullptr);
    EXPECT_EQ(task(34)->_aid_tcs_id.number, 9u);
}

TEST_F(WDM3Test, CoreFileErrors) {
    makeWith("\"Special Tasks\" {\n a { ContextID = 1\n \"ELF basename\" = \"a.elf\" }\n}\n");
    EXPECT_FALSE(WDM3TraceConfig::get().from_cfg_file(tp.get()));
    EXPECT_TRUE(hasMessage("ContextID value of 1 is not allowed in"));
    EXPECT_TRUE(hasMessage("The following config file must be available for WD trace features to function"));
    EXPECT_EQ(WDM3TraceConfig::get().specialTaskCount, 0);

    for (const auto& f : files) unlink(f.c_str());
    files.clear();
    messages().clear();
    makeWith(nullptr);
    EXPECT_FALSE(WDM3TraceConfig::get().from_cfg_file(tp.get()));
    EXPECT_TRUE(hasMessage("The following config file must be available"));
}

// An unusable core trace file is named with the reason, then reported as
// missing.
TEST_F(WDM3Test, UnusableCoreFileIsAnErrorNamingIt) {
    for (const UnusableShape& u : kUnusable) {
        SCOPED_TRACE(u.what);
        makeWith(nullptr);
        const std::string core = placeUnusable(privateDir() + "wd_core_0.trace_config", u.shape);
        EXPECT_FALSE(WDM3TraceConfig::get().from_cfg_file(tp.get()));
        EXPECT_EQ(WDM3TraceConfig::get().loaded, 0);
        ASSERT_EQ(errors().size(), 2u) << ::testing::PrintToString(messages());
        EXPECT_EQ(errors()[0], "3:Failed to read core trace configuration from \"" + core + "\": " + u.reason);
        EXPECT_EQ(errors()[1].find("3:The following config file must be available"), 0u);
        removeFiles();
        messages().clear();
    }
}

// ---------------------------------------------------------------------------
// Pexaros task-byte layer

class PexarosPlugin : public TracePluginPexaros {
public:
    explicit PexarosPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init), TracePluginPexaros(nullptr, init) {}
    const char* getArchName() override { return "test"; }
    const char* getTargetDescription() override { return "test"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
};

class PexarosTest : public OsTraceTest {
protected:
    void SetUp() override {
        OsTraceTest::SetUp();
        init.os = 10;
        px = std::make_unique<PexarosPlugin>(&init);
        px->plugin_info.output_buffer_size = 256 * 32;
        px->createPacketRing(false);
        px->packet_ring->reset();
        px->last_inst_timestamp = TS_NO_TIMESTAMP;
        px->trigger_packet_idx = 0xFFFFFFFFu;
        px->curr_tid = 0xFFFFFFFF;
        TraceAppInfo info;
        info.num_address_spaces = 1;
        info.as_info = new TraceAddressSpaceInfo[1];
        px->app_info.copy(info);
        for (TracePluginSymbol* s = px->symbols_to_lookup; s; s = s->next) {
            unsigned v = 0;
            std::sscanf(s->name, "px_kernel_task_trace_byte_%02x", &v);
            s->address = 0x10000 + 0x10 * v;
            s->size = 0x10;
        }
        TraceTaskInfo t;
        t.set(0u, 0x11223344u, 0, "a", false);
        px->app_info.addTask(t);
        t.set(0u, 0x11227788u, 0, "b", false);
        px->app_info.addTask(t);
        t.set(0u, 0xFFFFFFFEu, 0, "System", false);
        px->app_info.addTask(t);
        px->appInfoUpdated();
    }
    void TearDown() override {
        px.reset();
        OsTraceTest::TearDown();
    }
    void bytes(std::initializer_list<u32> values) {
        for (u32 v : values) EXPECT_TRUE(px->byteExecuted(0x10000 + 0x10 * v));
    }
    std::vector<u64> pids() const {
        std::vector<u64> v;
        const TS_Packet_Buf* b = px->packet_ring;
        for (const TS_Packet* p = b->packets(); p != b->packets() + b->packetCount(); p++)
            if (p->type == TS_PKT_PID) v.push_back(p->u.pid.tid);
        return v;
    }
    std::unique_ptr<PexarosPlugin> px;
};

TEST_F(PexarosTest, BytesAssembleATaskIdMatchedUnderTheirMask) {
    ASSERT_EQ(px->bytesFound, 1);
    EXPECT_EQ(px->plugin_info.has_tids, 1);
    EXPECT_FALSE(px->byteExecuted(0x20000));
    bytes({0x44, 0x33, 0x22, 0x11});
    EXPECT_EQ(px->nextTid, 0x11223344u);
    EXPECT_TRUE(px->commitTid());
    EXPECT_FALSE(px->commitTid());  // nothing collected
    bytes({0x44, 0x33, 0x22, 0x11});
    EXPECT_FALSE(px->commitTid());  // already current
    // Two bytes: only the top two bytes count; both tasks match.
    bytes({0x22, 0x11});
    EXPECT_TRUE(px->commitTid());
    bytes({0x77, 0x22, 0x11});
    EXPECT_TRUE(px->commitTid());
    EXPECT_EQ(pids(), (std::vector<u64>{0x11223344u, 0xFFFFFFFFu, 0x11227788u}));
}

TEST_F(PexarosTest, TooManyBytesGiveTheUnknownTaskUntilReset) {
    bytes({1, 2, 3, 4, 5});
    EXPECT_TRUE(px->commitTid());
    EXPECT_TRUE(px->commitTid());
    EXPECT_EQ(px->tidCount, 5u);
    px->resetTids();
    EXPECT_FALSE(px->commitTid());
    int events = 0;
    const TS_Packet_Buf* b = px->packet_ring;
    for (const TS_Packet* p = b->packets(); p != b->packets() + b->packetCount(); p++)
        if (p->type == TS_PKT_EVENT && p->u.event == 63) events++;
    EXPECT_EQ(events, 2);
}

TEST_F(PexarosTest, ExceptionsAndCookieState) {
    bytes({0x44, 0x33, 0x22, 0x11});
    px->commitTid();
    px->exceptionEntered();
    px->exceptionEntered();
    JsValue* saved = px->saveTidState();
    EXPECT_TRUE(px->tidExceptionStack.empty());
    JsValue* again = px->saveTidState();
    u32 size = 9;
    EXPECT_TRUE(JsValue_ObjGetUint32(again, "px_tid_exception_stack_size", &size));
    EXPECT_EQ(size, 0u);
    JsValue_Free(again);

    ASSERT_TRUE(px->restoreTidState(saved));
    EXPECT_EQ(px->tidExceptionStack, (std::vector<u64>{0x11223344u, 0xFFFFFFFEu}));
    JsValue_Free(saved);
    px->exceptionReturned();  // back to the system (top of the stack)
    px->exceptionReturned();
    px->exceptionReturned();  // empty: unknown
    EXPECT_EQ(pids(), (std::vector<u64>{0x11223344u, 0xFFFFFFFEu, 0x11223344u, 0xFFFFFFFFu}));

    JsValue* bad = JsValue_NewObject();
    JsValue_ObjAddUint32(bad, "px_next_tid", 1);
    JsValue_ObjAddUint32(bad, "px_tid_count", 1);
    JsValue_ObjAddBool(bad, "px_task_trace_bytes_found", 1);
    EXPECT_FALSE(px->restoreTidState(bad));  // no stack size
    JsValue_ObjAddUint32(bad, "px_tid_exception_stack_size", 2);
    EXPECT_FALSE(px->restoreTidState(bad));  // no stack
    JsValue_Free(bad);
}

TEST_F(PexarosTest, UnresolvedMarkersTurnTheLayerOff) {
    for (TracePluginSymbol* s = px->symbols_to_lookup; s; s = s->next) s->address = s->size = 0;
    px->appInfoUpdated();
    EXPECT_EQ(px->bytesFound, 0);
    EXPECT_EQ(px->plugin_info.has_tids, 0);
    EXPECT_FALSE(px->byteExecuted(0));
    px->exceptionEntered();
    px->traceStarted();
    EXPECT_TRUE(pids().empty());
}

}  // namespace
