// The per-core item set of a traced ARM core, the choice tables and the help
// keys.
#include <gtest/gtest.h>

#include <cstring>

#include "coresight/arm_config_items.h"
#include "coresight/arm_hw_tables.h"
#include "coresight/test_arm_config_support.h"

using namespace arm_cfg_test;

namespace {

// The ID-register items the trace server stores before the core's items are
// added: an ETMv4 core with data trace, conditional trace, stall control,
// cycle counting, a return stack and branch broadcast.
void add_full_etm4_registers(TraceConfigItems& items, int c) {
    items.addCoreNum(TCN_ETM4_TRCIDR0_TRCDATA, 3, c, true);
    items.addCoreNum(TCN_ETM4_TRCIDR0_TRCCOND, 1, c, true);
    items.addCoreNum(TCN_ETM4_TRCIDR3_STALLCTL, 1, c, true);
    items.addCoreNum(TCN_ETM4_TRCIDR0_TRCCCI, 1, c, true);
    items.addCoreNum(TCN_ETM4_TRCIDR0_RETSTACK, 1, c, true);
    items.addCoreNum(TCN_ETM4_TRCIDR0_TRCBB, 1, c, true);
}

}  // namespace

TEST(ArmConfigItems, FullEtm4CoreGetsItsItemsInOrderWithDefaultsAndParents) {
    TraceConfigItems items;
    add_full_etm4_registers(items, 0);
    // The count before the call marks where the core's own items start, so names(items, first)
    // leaves out the six register items stored beforehand.
    const int first = items.count;
    // The capture is created before the call so that any warning the call writes is caught, and
    // the list must stay empty.
    WarningCapture warnings;
    // The description becomes part of the group label "Core 0, Cortex-A53", which is the first
    // name expected after the six register items.
    TraceConfigItems_AddEtmCoreItems(&items, 0, TRACE_ARCH_ETMV4, "Cortex-A53");

    // Apart from the group label, TCN_SHOW_SINGLE_CORE_CORESIGHT_ID is the only name here without
    // a "(Core 0)" suffix; the test checks below that it is hidden.
    const std::vector<std::string> expected = {
        "Core 0, Cortex-A53",
        core(TCN_ENABLE_TRACE, 0),
        core(TCN_CORE_CORESIGHT_SOURCE_ID, 0),
        TCN_SHOW_SINGLE_CORE_CORESIGHT_ID,
        core(TCN_DATA_TRACE, 0),
        core(TCN_DATA_TRANSFER_TYPE, 0),
        core(TCN_UNCORRELATED_DATA, 0),
        core(TCN_DATA_ANALYSIS_SIZE, 0),
        core(TCN_CONDITIONAL_INSTRUCTIONS, 0),
        core(TCN_STALL_CPU_FOR_INSTRUCTION_TRACE, 0),
        core(TCN_STALL_CPU_FOR_DATA_TRACE, 0),
        core(TCN_PRIORITIZE_INSTRUCTION_TRACE, 0),
        core(TCN_TRACE_INVASIVENESS_LEVEL, 0),
        core(TCN_NO_CYCLE_ACCURATE, 0),
        core(TCN_CYCLE_ACCURATE, 0),
        core(TCN_CYCLE_COUNT_THRESHOLD, 0),
        core(TCN_SMOOTH_CYCLE_COUNT, 0),
        core(TCN_RETURN_STACK, 0),
        core(TCN_BRANCH_BROADCAST, 0),
        core(TCN_VMID_TRACED, 0),
        core(TCN_USE_ATBTRIG, 0),
        core(TCN_ARMV7M, 0),
        core(TCN_ARMV7AR, 0),
        core(TCN_ARMV8A, 0),
        core(TCN_ARMV8R, 0),
        core(TCN_ARMV8M, 0),
        core(TCN_AARCH64, 0),
        core(TCN_CONTEXTID_TRACED, 0),
        core(TCN_CONTEXTID_BYTES, 0),
        core(TCN_DWT_CONTROL_REGISTER_VALUE, 0),
        core(TCN_DWT_AVAILABLE, 0),
        core(TCN_TRACE_ARCHITECTURE, 0),
    };
    EXPECT_EQ(names(items, first), expected);
    EXPECT_TRUE(warnings.texts().empty());

    const std::string group = "Core 0, Cortex-A53";
    // The group is a label item, and its name is the text that the visible items below give as
    // their parent.
    EXPECT_EQ(items.find(group.c_str())->type, u32(TCI_LABEL));
    EXPECT_EQ(value(items, core(TCN_ENABLE_TRACE, 0)), "On");
    // The source ID default for core 0 is 0x2, and another test expects 0x8 for core 3; both equal
    // twice the core number plus two.
    EXPECT_EQ(value(items, core(TCN_CORE_CORESIGHT_SOURCE_ID, 0)), "0x2");
    EXPECT_TRUE(hidden(items, TCN_SHOW_SINGLE_CORE_CORESIGHT_ID));
    EXPECT_EQ(value(items, core(TCN_DATA_TRACE, 0)), "Off");  // "Data Trace Default On" is absent
    EXPECT_EQ(value(items, core(TCN_DATA_TRANSFER_TYPE, 0)), "Loads and Stores");
    EXPECT_EQ(value(items, core(TCN_UNCORRELATED_DATA, 0)), "Discard");
    EXPECT_EQ(value(items, core(TCN_DATA_ANALYSIS_SIZE, 0)), "0x7a120");
    // The analysis size item is expected with scope 2, the same scope the auxiliary core's
    // clock-frequency item gets in a later test.
    EXPECT_EQ(items.find(core(TCN_DATA_ANALYSIS_SIZE, 0).c_str())->scope, 2u);
    EXPECT_EQ(value(items, core(TCN_CONDITIONAL_INSTRUCTIONS, 0)), "All");
    EXPECT_EQ(value(items, core(TCN_TRACE_INVASIVENESS_LEVEL, 0)), "0x0");
    // TRCCCI was stored as 1, so the no-cycle-accurate capability is Off here, while a core with
    // no register items gets On.
    EXPECT_EQ(value(items, core(TCN_NO_CYCLE_ACCURATE, 0)), "Off");
    EXPECT_EQ(value(items, core(TCN_CYCLE_COUNT_THRESHOLD, 0)), "0x20");
    EXPECT_EQ(value(items, core(TCN_SMOOTH_CYCLE_COUNT, 0)), "On");
    EXPECT_EQ(value(items, core(TCN_RETURN_STACK, 0)), "On");
    EXPECT_EQ(value(items, core(TCN_BRANCH_BROADCAST, 0)), "Off");
    EXPECT_EQ(value(items, core(TCN_USE_ATBTRIG, 0)), "On");
    // 0x2c is 44, the architecture number that the template test labels "ETM4".
    EXPECT_EQ(value(items, core(TCN_TRACE_ARCHITECTURE, 0)), "0x2c");

    // Visible items hang below the group, sub-items below their option.
    const struct {
        std::string item;
        std::string parent;
    } parents[] = {
        {core(TCN_ENABLE_TRACE, 0), group},
        {core(TCN_CORE_CORESIGHT_SOURCE_ID, 0), group},
        {core(TCN_DATA_TRACE, 0), group},
        {core(TCN_DATA_TRANSFER_TYPE, 0), core(TCN_DATA_TRACE, 0)},
        {core(TCN_UNCORRELATED_DATA, 0), core(TCN_DATA_TRACE, 0)},
        {core(TCN_DATA_ANALYSIS_SIZE, 0), core(TCN_DATA_TRACE, 0)},
        {core(TCN_CYCLE_ACCURATE, 0), group},
        {core(TCN_CYCLE_COUNT_THRESHOLD, 0), core(TCN_CYCLE_ACCURATE, 0)},
        {core(TCN_SMOOTH_CYCLE_COUNT, 0), core(TCN_CYCLE_ACCURATE, 0)},
        {core(TCN_RETURN_STACK, 0), group},
    };
    // The ASSERTs stop on a missing item or parent before they are read, and EXPECT_EQ of a
    // std::string with the const char* parent compares the text, not the pointer.
    for (const auto& p : parents) {
        const TraceConfigItem* item = items.find(p.item.c_str());
        ASSERT_NE(item, nullptr) << p.item;
        ASSERT_NE(item->parent, nullptr) << p.item;
        EXPECT_EQ(p.parent, item->parent) << p.item;
    }
    // Capability items are hidden and temporary.
    for (const char* name : {TCN_NO_CYCLE_ACCURATE, TCN_VMID_TRACED, TCN_USE_ATBTRIG, TCN_TRACE_ARCHITECTURE}) {
        const TraceConfigItem* item = items.find(core(name, 0).c_str());
        EXPECT_TRUE(item->hidden && item->temporary) << name;
    }
    // Per-core help keys.
    EXPECT_STREQ(items.find(core(TCN_ENABLE_TRACE, 0).c_str())->help_key, "cfg.trace.ptm.trace_core_enable");
    EXPECT_STREQ(items.find(core(TCN_DATA_ANALYSIS_SIZE, 0).c_str())->help_key, "cfg.trace.etm.data_analysis_size");
}

// Two target-wide bools, added before the core items, switch on the data trace default and the
// invasive defaults for core 1.
TEST(ArmConfigItems, DefaultsFollowTheTargetWideDefaultItems) {
    TraceConfigItems items;
    add_full_etm4_registers(items, 1);
    items.addBool(TCN_DATA_TRACE_DEFAULT_ON, true);
    items.addBool(TCN_INVASIVE_DATATRACE_DEFAULTS, true);
    TraceConfigItems_AddEtmCoreItems(&items, 1, TRACE_ARCH_ETMV4, "A");
    EXPECT_EQ(value(items, core(TCN_DATA_TRACE, 1)), "On");
    EXPECT_EQ(value(items, core(TCN_STALL_CPU_FOR_INSTRUCTION_TRACE, 1)), "On");
    EXPECT_EQ(value(items, core(TCN_STALL_CPU_FOR_DATA_TRACE, 1)), "On");
    // With invasive defaults the invasiveness level rises from 0x0 to 0xf and both stall options
    // start On.
    EXPECT_EQ(value(items, core(TCN_TRACE_INVASIVENESS_LEVEL, 1)), "0xf");
}

// Without any ID-register items none of the gated items is made, including the PMU events and the
// capabilities-not-read flag that an ETMv3 core gets.
TEST(ArmConfigItems, BareEtm4CoreGetsOnlyTheUnconditionalItems) {
    TraceConfigItems items;
    TraceConfigItems_AddEtmCoreItems(&items, 3, TRACE_ARCH_ETMV4, "M33");
    EXPECT_EQ(value(items, core(TCN_CORE_CORESIGHT_SOURCE_ID, 3)), "0x8");
    // TRCCCI is missing, so the no-cycle-accurate capability is On, unlike the full core above.
    EXPECT_EQ(value(items, core(TCN_NO_CYCLE_ACCURATE, 3)), "On");
    for (const char* absent : {TCN_DATA_TRACE, TCN_CONDITIONAL_INSTRUCTIONS, TCN_STALL_CPU_FOR_INSTRUCTION_TRACE,
                               TCN_TRACE_INVASIVENESS_LEVEL, TCN_CYCLE_ACCURATE, TCN_RETURN_STACK,
                               TCN_BRANCH_BROADCAST, TCN_PMU_EVENT_0, TCN_TARGET_CAPABILITIES_NOT_READ})
        EXPECT_EQ(items.find(core(absent, 3).c_str()), nullptr) << absent;
}

// "Core 12, " takes 9 characters, which leaves 20 for the description: "A very long processo".
TEST(ArmConfigItems, GroupLabelIsCutTo29Characters) {
    TraceConfigItems items;
    const TraceConfigItem* group =
        TraceConfigItems_AddCoreGroup(&items, 12, "A very long processor description text");
    EXPECT_STREQ(group->name, "Core 12, A very long processo");
    EXPECT_EQ(strlen(group->name), 29u);
}

// Each case sets the event-resource count, the external input selector count and the profile
// flags, then counts the PMU event items and the rows of the table they use.
TEST(ArmConfigItems, PmuEventItemsFollowTheEventResourcesAndProfile) {
    struct Case {
        u64 numevent;
        u64 numextinsel;
        bool v7;
        bool v8;
        int expected_items;
        int expected_rows;
    };
    // With selectors present the number of items is numevent + 1: 3 gives 4 and 1 gives 2, and 7
    // is cut to its low two bits, 3, so it also gives 4; numextinsel 0 gives no items at all.
    const Case cases[] = {
        {3, 1, false, true, 4, ARM_PMU_V8_COUNT},
        {3, 1, true, false, 4, ARM_PMU_V7_COUNT},
        {1, 2, false, true, 2, ARM_PMU_V8_COUNT},
        {3, 0, false, true, 0, 0},  // no external input selectors
        {7, 1, false, true, 4, ARM_PMU_V8_COUNT},  // numevent is a 2-bit field
    };
    for (const Case& k : cases) {
        TraceConfigItems items;
        // The hardware flags are stored before the call, as in the other tests, so the call must
        // read them and not add its own.
        items.addCoreBool(TCN_PMU_EVENT_TRACE, true, 0);
        items.addCoreNum(TCN_ETM4_TRCIDR0_NUMEVENT, k.numevent, 0);
        items.addCoreNum(TCN_ETM4_TRCIDR5_NUMEXTINSEL, k.numextinsel, 0);
        items.addCoreBool(TCN_ARMV7AR, k.v7, 0);
        items.addCoreBool(TCN_ARMV8A, k.v8, 0);
        WarningCapture warnings;
        TraceConfigItems_AddEtmCoreItems(&items, 0, TRACE_ARCH_ETMV4, "x");
        const char* events[] = {TCN_PMU_EVENT_0, TCN_PMU_EVENT_1, TCN_PMU_EVENT_2, TCN_PMU_EVENT_3};
        // Slots below expected_items must exist with the profile's table, the value "None" and one
        // help key shared by all four; the slots above must be absent.
        for (int i = 0; i < 4; ++i) {
            const TraceConfigItem* item = items.find(core(events[i], 0).c_str());
            if (i < k.expected_items) {
                ASSERT_NE(item, nullptr) << "numevent " << k.numevent << " item " << i;
                EXPECT_EQ(item->num_choices, k.expected_rows);
                EXPECT_STREQ(item->value, "None");
                EXPECT_STREQ(item->help_key, "cfg.trace.etm.pmu_event_03");
            } else {
                EXPECT_EQ(item, nullptr) << "numevent " << k.numevent << " item " << i;
            }
        }
        // The hardware flags stored before are kept, not shadowed by duplicates.
        EXPECT_TRUE(warnings.texts().empty()) << warnings.texts().front();
        // The stored ARMV8A keeps its own value, which is Off in the ARMv7 case.
        EXPECT_EQ(value(items, core(TCN_ARMV8A, 0)), k.v8 ? "On" : "Off");
    }
}

TEST(ArmConfigItems, DataTraceSubItemsAreAddedOnce) {
    TraceConfigItems items;
    // Without TCN_HAS_DATA_ADDRESS_VALUE only the transfer-type and uncorrelated-data items are
    // made.
    TraceConfigItems_AddDataTraceItems(&items, 2, "P");
    EXPECT_EQ(names(items), (std::vector<std::string>{core(TCN_DATA_TRANSFER_TYPE, 2), core(TCN_UNCORRELATED_DATA, 2)}));

    items.addBool(TCN_HAS_DATA_ADDRESS_VALUE, true);
    WarningCapture warnings;
    // The second call finds its two items already there, so it adds no copies and writes no
    // warnings.
    TraceConfigItems_AddDataTraceItems(&items, 2, "P");
    EXPECT_TRUE(warnings.texts().empty());
    // 4 is the two earlier items, plus the HAS_DATA_ADDRESS_VALUE bool, plus the one new
    // data-address-value item.
    EXPECT_EQ(items.count, 4);
    const TraceConfigItem* dav = items.find(core(TCN_DATA_ADDRESS_VALUE, 2).c_str());
    ASSERT_NE(dav, nullptr);
    EXPECT_STREQ(dav->value, "Addresses and Values");
    // The third argument of the call, "P", becomes the parent of the new item.
    EXPECT_STREQ(dav->parent, "P");
    EXPECT_EQ(dav->choice_ints[0], 1);
}

// An ETMv3 core gets a four-row data capture choice, its own register and capability flags, and no
// USE_ATBTRIG item.
TEST(ArmConfigItems, Etmv3CoreGetsDataCaptureAndRegisterItems) {
    TraceConfigItems items;
    TraceConfigItems_AddEtmCoreItems(&items, 0, TRACE_ARCH_ETMV3, "ARM11");
    const TraceConfigItem* dc = items.find(core(TCN_DATA_CAPTURE, 0).c_str());
    ASSERT_NE(dc, nullptr);
    EXPECT_STREQ(dc->value, "Data Addresses and Values");
    EXPECT_EQ(dc->num_choices, 4);
    EXPECT_EQ(value(items, core(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, 0)), "On");
    EXPECT_EQ(value(items, core(TCN_PREVENT_OVERFLOW_BY, 0)), "Suppressing Data Trace");
    EXPECT_EQ(value(items, core(TCN_FIFO_LEVEL_CONFIGURABLE, 0)), "On");
    EXPECT_EQ(value(items, core(TCN_TARGET_CAPABILITIES_NOT_READ, 0)), "On");
    EXPECT_EQ(value(items, core(TCN_NO_DATA_ONLY, 0)), "On");
    EXPECT_EQ(value(items, core(TCN_TEEVT_DEFAULT_ON, 0)), "On");  // set after being added Off
    EXPECT_EQ(value(items, core(TCN_CYCLE_ACCURATE, 0)), "Off");
    // 0x20 is 32, the architecture number that the template test labels "ETMv3".
    EXPECT_EQ(value(items, core(TCN_TRACE_ARCHITECTURE, 0)), "0x20");
    EXPECT_EQ(items.find(core(TCN_USE_ATBTRIG, 0).c_str()), nullptr);

    // A PTM core has no cycle-accurate item of its own; an auxiliary core gets
    // its local clock frequency.
    TraceConfigItems ptm;
    TraceConfigItems_AddEtmCoreItems(&ptm, 0, TRACE_ARCH_PTM, "A9");
    EXPECT_EQ(ptm.find(core(TCN_CYCLE_ACCURATE, 0).c_str()), nullptr);
    TraceConfigItems aux;
    // On the auxiliary core the local clock frequency is a string item that starts empty, with
    // scope 2.
    TraceConfigItems_AddEtmCoreItems(&aux, 1, TRACE_ARCH_AUXILIARY, "DSP");
    const TraceConfigItem* freq = aux.find(core(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, 1).c_str());
    ASSERT_NE(freq, nullptr);
    EXPECT_EQ(freq->type, u32(TCI_STRING));
    EXPECT_STREQ(freq->value, "");
    EXPECT_EQ(freq->scope, 2u);
    EXPECT_STREQ(aux.find(core(TCN_AUXILIARY_CORE, 1).c_str())->help_key, "cfg.trace.etm.auxilliary_core");
}

// SetEtmHelpKeys gives keys only to items that already exist and creates none, so the count stays
// 3.
TEST(ArmConfigItems, HelpKeysGoToExistingItemsOnly) {
    TraceConfigItems items;
    items.addNum(TCN_CORESIGHT_PORT_SIZE, 0);
    items.addBool(TCN_TIMESTAMPS, false);
    items.addNum(TCN_CORESIGHT_SOURCE_ID, 0);
    TraceConfigItems_SetEtmHelpKeys(&items);
    EXPECT_EQ(items.count, 3);
    EXPECT_STREQ(items.find(TCN_CORESIGHT_PORT_SIZE)->help_key, "cfg.trace.etm.port_size");
    EXPECT_STREQ(items.find(TCN_TIMESTAMPS)->help_key, "cfg.trace.etm.use_timestamps");
    EXPECT_STREQ(items.find(TCN_CORESIGHT_SOURCE_ID)->help_key, "cfg.trace.etm.coresight_source_id");

    // Per-core keys fall back to the plain item.
    TraceConfigItems_SetCoreHelpKeys(&items, 4);
    // No "(Core 4)" items exist, and the per-core pass adds none of its own.
    EXPECT_EQ(items.count, 3);

    // The second call finds the item and adds nothing, so the count goes from 3 to 4 and not to 5.
    TraceConfigItems_AddInferBranchTarget(&items);
    TraceConfigItems_AddInferBranchTarget(&items);
    EXPECT_EQ(items.count, 4);
    const TraceConfigItem* ibt = items.find(TCN_INFER_BRANCH_TARGET);
    EXPECT_STREQ(ibt->value, "Direct Branches and Return Addresses");
    EXPECT_STREQ(ibt->help_key, "cfg.trace.ptm.infer_branch_target");
}

TEST(ArmConfigItems, ChoiceTablesCarryTheirChoiceInts) {
    // PMU tables: "None" is 0, then the event numbers with the gap of the
    // ARMv7-A/R table after row 6.
    EXPECT_EQ(ARM_PMU_V7_INTS[0], 0);
    // Rows 1 to 6 hold 4 to 9 and row 7 jumps to 16, so the event numbers 10 to 15 have no row;
    // row 42 holds 51.
    EXPECT_EQ(ARM_PMU_V7_INTS[1], 4);
    EXPECT_EQ(ARM_PMU_V7_INTS[6], 9);
    EXPECT_EQ(ARM_PMU_V7_INTS[7], 16);
    EXPECT_EQ(ARM_PMU_V7_INTS[42], 51);
    EXPECT_STREQ(ARM_PMU_V7_CHOICES[42], "Data Cache High Priority Dependent Stall");
    EXPECT_EQ(ARM_PMU_V8_INTS[26], 29);
    EXPECT_STREQ(ARM_PMU_V8_CHOICES[26], "TLB Memory Error");
    // CoreSight port size: the width is the choice int; the 33rd row is 0.
    EXPECT_STREQ(ARM_CS_PORT_SIZE_CHOICES[15], "16 bit");
    // Each port-size row index is the width minus one: row 15 is "16 bit" with the int 16.
    EXPECT_EQ(ARM_CS_PORT_SIZE_INTS[15], 16);
    EXPECT_EQ(ARM_CS_PORT_SIZE_INTS[32], 0);
    EXPECT_EQ(ARM_COND_INST_INTS[4], 7);
    EXPECT_STREQ(ARM_PORT_SIZE_CHOICES[14], "User defined 1");
}

// The decoder tells the items it knows by one list of names. Every name that
// its own code makes must be in it (else a user would be warned of an item
// the decoder reads), and a near miss must not.
TEST(ArmConfigItems, KnownNamesCoverEveryItemTheCodeMakes) {
    // Matching ignores case, but the "(Core N)" suffix needs a space before it, at least one digit
    // and the closing bracket at the very end; a misspelling or a trailing space fails.
    struct Case {
        const char* name;
        bool known;
    } cases[] = {
        {"Cycle Accurate", true},
        {"cycle ACCURATE", true},  // item lookups ignore case
        {"Cycle Accurate (Core 0)", true},
        {"Cycle Accurate (Core 12)", true},
        {"ETM4: trcidr0: commopt", true},
        {"ETM4 Lanyard disables QTP timestamps when CoreSight timestamps enabled", true},
        // Names the host reads by their text rather than their constant.
        {"DVis", true},
        {"TS Adjust Dynamic", true},
        {"Wall Clock Sync", true},
        {"T:42899", true},
        {"Corbel TSPE_MAX", true},
        {"Timestamps in packets", true},
        {"Cycle Acurate", false},
        {"Cycle Accurate ", false},
        {"Cycle", false},
        {"", false},
        {"Cycle Accurate (Core )", false},
        {"Cycle Accurate (Core 1", false},
        {"Cycle Accurate (Core x)", false},
        {"Cycle Accurate (core 1)x", false},
        {"Cycle Acurate (Core 1)", false},
        {" (Core 1)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(TraceConfigItems_IsKnownName(c.name), c.known) << c.name;
    // A null name is never known.
    EXPECT_FALSE(TraceConfigItems_IsKnownName(nullptr));

    // The per-core sets of every architecture, with data trace, and the
    // ID-register field items.
    TraceConfigItems items;
    // Each architecture goes to its own core, 0 to 7, and each core gets the full register set so
    // that the gated items are made too.
    const u32 archs[] = {TRACE_ARCH_ETMV1,  TRACE_ARCH_ETMV3_14, TRACE_ARCH_ETMV3_23, TRACE_ARCH_ETMV3_24,
                         TRACE_ARCH_ETMV3,  TRACE_ARCH_PTM,      TRACE_ARCH_ETMV4,    TRACE_ARCH_AUXILIARY};
    i32 core = 0;
    for (u32 arch : archs) {
        add_full_etm4_registers(items, core);
        TraceConfigItems_AddEtmCoreItems(&items, core, arch, "core");
        // A null parent is passed for the data-trace sub-items.
        TraceConfigItems_AddDataTraceItems(&items, core, nullptr);
        core++;
    }
    TraceConfigItems_AddInferBranchTarget(&items);
    // The dependencies are updated before the scan, so any item that step makes is checked as
    // well.
    TraceConfigItems_UpdateDependencies(&items, nullptr);
    // The floor keeps the scan from passing on an item set that is nearly empty.
    ASSERT_GT(items.count, 100);
    for (i32 i = 0; i < items.count; i++) {
        // Labels are skipped because group names hold free description text, such as "Core 0,
        // core".
        if (items.items[i].type == TCI_LABEL) continue;
        EXPECT_TRUE(TraceConfigItems_IsKnownName(items.items[i].name)) << items.items[i].name;
    }
    // Names from the ID-register table and from every architecture's template must be known as
    // well.
    for (const EtmIdRegisterField& field : ETM4_ID_REGISTER_FIELDS)
        EXPECT_TRUE(TraceConfigItems_IsKnownName(field.item_name)) << field.item_name;
    for (u32 arch : archs) {
        TraceConfigItemTemplate tmpl{};
        ASSERT_TRUE(TraceConfigItems_GetEtmTemplate(arch, tmpl));
        for (i32 i = 0; i < tmpl.count; i++)
            EXPECT_TRUE(TraceConfigItems_IsKnownName(tmpl.entries[i].name)) << tmpl.entries[i].name;
    }
}

// The type each known name must have is the type the code makes its items
// with: every item of the per-core sets, of the ETM templates and of the
// ID-register fields has a type its name takes; a few names by hand.
TEST(ArmConfigItems, KnownTypesAreTheTypesTheCodeMakesItemsWith) {
    // KnownTypes returns a mask of TCT_ values; names that are misspelt or have a bad suffix get
    // TCT_ANY, as "Cycle Acurate" and "(Core x)" show.
    const struct {
        const char* name;
        u32 types;
    } cases[] = {
        {"CoreSight Source ID", TCT_NUM},
        {"coresight source id (Core 3)", TCT_NUM},
        {"Trace Sink", TCT_CHOICE},
        {"Timestamps", TCT_BOOL},
        {"CoreSight Timestamp Clock Frequency", TCT_TEXT},
        {"Local Timestamp Clock Frequency (Core 1)", TCT_TEXT},
        {"HSST Frame Start Bit", TCT_BOOL_OR_NUM},
        {"PMU Event 2 (Core 0)", TCT_CHOICE},
        {"DVis", TCT_BOOL},
        {"Core Specific Options", TCT_ANY},
        {"Cycle Acurate", TCT_ANY},
        {"CoreSight Source ID (Core x)", TCT_ANY},
    };
    for (const auto& c : cases) EXPECT_EQ(TraceConfigItems_KnownTypes(c.name), c.types) << c.name;
    // A null name also gives TCT_ANY.
    EXPECT_EQ(TraceConfigItems_KnownTypes(nullptr), TCT_ANY);

    TraceConfigItems items;
    const u32 archs[] = {TRACE_ARCH_ETMV1,  TRACE_ARCH_ETMV3_14, TRACE_ARCH_ETMV3_23, TRACE_ARCH_ETMV3_24,
                         TRACE_ARCH_ETMV3,  TRACE_ARCH_PTM,      TRACE_ARCH_ETMV4,    TRACE_ARCH_AUXILIARY};
    i32 core = 0;
    for (u32 arch : archs) {
        add_full_etm4_registers(items, core);
        TraceConfigItems_AddEtmCoreItems(&items, core, arch, "core");
        TraceConfigItems_AddDataTraceItems(&items, core, nullptr);
        core++;
    }
    TraceConfigItems_AddInferBranchTarget(&items);
    TraceConfigItems_UpdateDependencies(&items, nullptr);
    // An item's TCI_ type is used as a bit number in the mask, so a name takes a type when its bit
    // is set or when the name takes any type.
    auto takes = [](const char* name, u32 type) {
        const u32 own = TraceConfigItems_KnownTypes(name);
        return own == TCT_ANY || (own & (1u << type)) != 0;
    };
    // Unlike the known-name scan, this scan does not skip labels.
    for (i32 i = 0; i < items.count; i++)
        EXPECT_TRUE(takes(items.items[i].name, items.items[i].type)) << items.items[i].name;
    for (const EtmIdRegisterField& field : ETM4_ID_REGISTER_FIELDS)
        EXPECT_EQ(TraceConfigItems_KnownTypes(field.item_name), TCT_NUM) << field.item_name;
    for (u32 arch : archs) {
        TraceConfigItemTemplate tmpl{};
        ASSERT_TRUE(TraceConfigItems_GetEtmTemplate(arch, tmpl));
        for (i32 i = 0; i < tmpl.count; i++)
            EXPECT_TRUE(takes(tmpl.entries[i].name, u32(tmpl.entries[i].type))) << tmpl.entries[i].name;
    }
}
