// ETMv1, ETMv3 and PTM option set-up from the trace unit's registers.
#include <gtest/gtest.h>

#include "coresight/arm_config_items.h"
#include "coresight/arm_hw_tables.h"
#include "coresight/etm_ptm_setup.h"
#include "coresight/test_arm_config_support.h"

using namespace arm_cfg_test;

namespace {

// The items of a single-core target built from the ETM template, with the
// registers the trace server read.
TraceConfigItems template_target(u32 arch, u64 cfg, u64 sys) {
    TraceConfigItems items;
    TraceConfigItemTemplate tmpl{};
    // The architecture's ETM template fills the items first, and the register values are set
    // afterwards so that they replace whatever the template put there; the capabilities-not-read
    // item is added as false so that code acting only on read capabilities goes ahead.
    TraceConfigItems_GetEtmTemplate(arch, tmpl);
    TraceConfigItems_Populate(&items, &tmpl);
    items.setNum(TCN_ETMCONFIG_REGISTER_VALUE, cfg);
    items.setNum(TCN_SYSCONFIG_REGISTER_VALUE, sys);
    items.addBool(TCN_TARGET_CAPABILITIES_NOT_READ, false, true);
    return items;
}

// The setup tests put this value in the configuration register and add further bits to it, as in
// kNewEtm | 0x800000, to turn on single features.
constexpr u64 kNewEtm = 0x20000000;  // architecture field 2

}  // namespace

// Each row gives a configuration register, an ID register and the version number that
// TraceConfigItems_ComputeEtmVersion must return; rows with the same configuration value but
// different IDs show that the ID register also decides the result.
TEST(EtmPtmSetup, EtmVersionFromTheRegisters) {
    const struct {
        u32 cfg, id, version;
    } cases[] = {
        {0x80000000, 0x210, 301}, {0x80000000, 0x4F3C, 1603}, {0x00000000, 0, 100}, {0x20000000, 0, 102},
        {0x30000000, 0, 103},     {0x40000000, 0, 102},       {0x50000000, 0, 103}, {0x60000000, 0, 106},
        {0x70000000, 0x210, 103}, {0xF0000000, 0x100, 200},
    };
    // std::hex makes a failing row print its register values in the same form as the table.
    for (const auto& k : cases)
        EXPECT_EQ(TraceConfigItems_ComputeEtmVersion(k.cfg, k.id), k.version) << std::hex << k.cfg << " " << k.id;
}

TEST(EtmPtmSetup, StoredEtmVersionWinsAndAComputedOneIsKeptPerCore) {
    // Two cores with different ID registers, 0x210 and 0x130, check that each core's version is
    // worked out from its own registers.
    TraceConfigItems items;
    items.addCoreNum(TCN_ETMCONFIG_REGISTER_VALUE, 0x80000000, 0);
    items.addCoreNum(TCN_ETM_ID_REGISTER_VALUE, 0x210, 0);
    items.addCoreNum(TCN_ETMCONFIG_REGISTER_VALUE, 0x80000000, 1);
    items.addCoreNum(TCN_ETM_ID_REGISTER_VALUE, 0x130, 1);
    EXPECT_EQ(TraceConfigItems_GetEtmVersion(&items, 0), 301u);
    // core() builds the per-core item name; the computed version is stored under that name as a
    // hidden, temporary item, so the user never sees it and it is not kept.
    const TraceConfigItem* stored = items.find(core(TCN_ETM_VERSION, 0).c_str());
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->hidden && stored->temporary);
    // Core 1 has its own registers and must not read core 0's version.
    EXPECT_EQ(TraceConfigItems_GetEtmVersion(&items, 1), 203u);

    // Once a version item exists for the core, it is returned as it is, without reading the
    // registers again: 305 comes back although the registers still give 301.
    items.setCoreNum(TCN_ETM_VERSION, 305, 0);
    EXPECT_EQ(TraceConfigItems_GetEtmVersion(&items, 0), 305u);

    // Not stored while the capabilities are not read.
    TraceConfigItems unread;
    // Single-core items use the plain item names, with no core suffix.
    unread.addNum(TCN_ETMCONFIG_REGISTER_VALUE, 0x20000000);
    unread.addBool(TCN_TARGET_CAPABILITIES_NOT_READ, true);
    // The version is still computed while the capabilities are not read, but it is only returned
    // and is not stored.
    EXPECT_EQ(TraceConfigItems_GetEtmVersion(&unread, 0), 102u);
    EXPECT_EQ(unread.find(TCN_ETM_VERSION), nullptr);
    // A single target keeps it in the plain item.
    unread.setBool(TCN_TARGET_CAPABILITIES_NOT_READ, false);
    EXPECT_EQ(TraceConfigItems_GetEtmVersion(&unread, 0), 102u);
    // 102 is stored as the number 0x66, and value() shows numbers in hex.
    EXPECT_EQ(value(unread, TCN_ETM_VERSION), "0x66");
}

// The system configuration value decides which port modes and sizes are offered, and no_16bit cuts
// the sizes down to 4 and 8 bits. The row with 0xC1 offers no Normal mode, so Multiplexed is
// chosen, and the old-architecture row 0x10000000 offers all three modes.
TEST(EtmPtmSetup, PortModesAndSizesFromTheSystemConfiguration) {
    const struct {
        u64 cfg, sys;
        bool no_16bit;
        std::vector<std::string> modes;
        std::vector<std::string> sizes;
        const char* size;
    } cases[] = {
        {kNewEtm, 0x25, false, {"Normal"}, {"4 bit", "8 bit", "16 bit", "24 bit", "32 bit", "48 bit"}, "16 bit"},
        {kNewEtm, 0x25, true, {"Normal"}, {"4 bit", "8 bit"}, "4 bit"},
        {kNewEtm, 0xC1, false, {"Multiplexed", "Demultiplexed"}, {"4 bit", "8 bit"}, "4 bit"},
        {kNewEtm, 0x02, false, {"Normal"}, {"4 bit", "8 bit", "16 bit"}, "16 bit"},  // mode bits 0: Normal
        {0x10000000, 0x25, false, {"Normal", "Multiplexed", "Demultiplexed"}, {"4 bit", "8 bit", "16 bit"}, "16 bit"},
    };
    for (const auto& k : cases) {
        TraceConfigItems items = template_target(TRACE_ARCH_ETMV1, k.cfg, k.sys);
        items.setBool(TCN_NO_16BIT, k.no_16bit);
        // The ITM item is added only so that the loop below can check that the update hides it.
        items.addBool(TCN_ENABLE_ITM_TRACE, false);
        TraceConfigItems_UpdateEtmPort(&items, "");
        EXPECT_EQ(choices(items.find(TCN_ETMV1_PORT_MODE)), k.modes) << std::hex << k.sys;
        EXPECT_EQ(choices(items.find(TCN_PORT_SIZE)), k.sizes) << std::hex << k.sys;
        EXPECT_EQ(value(items, TCN_PORT_SIZE), k.size) << std::hex << k.sys;
        // Multiplexed when Normal is not offered: the next supported row.
        EXPECT_EQ(value(items, TCN_ETMV1_PORT_MODE), k.modes.front());
        // In every row these options are hidden, whatever the port mode and size turn out to be.
        for (const char* name : {TCN_DATA_ONLY_TRACE, TCN_TRACE_COPROCESSOR_REGISTERS, TCN_ENABLE_ITM_TRACE})
            EXPECT_TRUE(hidden(items, name)) << name;
    }
}

// Half-rate clocking is set to On when it is the only rate supported, is left to the user when
// both rates are, and is disabled when it is not supported or NO_HALFRATE is set; overflow
// prevention can be used only with the extra feature bit in the configuration register and 0x100
// in the system configuration.
TEST(EtmPtmSetup, HalfRateClockingAndOverflowPrevention) {
    const struct {
        u64 cfg, sys;
        bool no_halfrate;
        const char* half_rate;
        bool half_rate_disabled;
        bool prevent_disabled;
    } cases[] = {
        {kNewEtm, 0x00, false, "Off", true, true},               // no half rate support
        {kNewEtm, 0x08, false, "On", true, true},                // half rate only
        {kNewEtm, 0x18, false, "Off", false, true},              // the user's choice
        {kNewEtm, 0x18, true, "Off", true, true},                // NO_HALFRATE
        {kNewEtm | 0x800000, 0x118, false, "Off", false, false}, // FIFO full level supported
        {kNewEtm | 0x800000, 0x018, false, "Off", false, true},
        {0x00000000, 0x118, false, "Off", false, true},          // old ETM
    };
    for (const auto& k : cases) {
        TraceConfigItems items = template_target(TRACE_ARCH_ETMV3, k.cfg, k.sys);
        items.setBool(TCN_NO_HALFRATE, k.no_halfrate);
        // The item is disabled before the update, so any row that expects it enabled shows that
        // the update turned it back on.
        items.setDisabled(TCN_HALF_RATE_CLOCKING, true);
        TraceConfigItems_UpdateEtmPort(&items, "");
        EXPECT_EQ(value(items, TCN_HALF_RATE_CLOCKING), k.half_rate) << std::hex << k.cfg << " " << k.sys;
        // For the old-ETM row only the value is checked, not whether the item is disabled.
        if (k.cfg != 0) {
            EXPECT_EQ(disabled(items, TCN_HALF_RATE_CLOCKING), k.half_rate_disabled) << std::hex << k.sys;
        }
        // Every row offers just the one choice; only whether it is disabled changes.
        EXPECT_EQ(choices(items.find(TCN_PREVENT_OVERFLOW_BY)), std::vector<std::string>{"Stalling CPU"});
        EXPECT_EQ(disabled(items, TCN_PREVENT_OVERFLOW_BY), k.prevent_disabled) << std::hex << k.cfg << " " << k.sys;
        // The threshold is disabled in exactly the same rows as the prevention choice.
        EXPECT_EQ(disabled(items, TCN_OVERFLOW_THRESHOLD), k.prevent_disabled);
    }
}

// With only an embedded trace buffer the buffer is turned on, and cycle-accurate trace is forced
// off and disabled even though it was asked for.
TEST(EtmPtmSetup, NoCycleAccuracyIntoAnEmbeddedBuffer) {
    TraceConfigItems items = template_target(TRACE_ARCH_ETMV3, kNewEtm, 0x25);
    items.setBool(TCN_HAS_ETB, true);
    items.setBool(TCN_ONLY_HAS_ETB, true);
    items.setBool(TCN_CYCLE_ACCURATE, true);
    TraceConfigItems_UpdateEtmPort(&items, "");
    EXPECT_EQ(value(items, TCN_USE_EMBEDDED_TRACE_BUFFER), "On");
    EXPECT_EQ(value(items, TCN_CYCLE_ACCURATE), "Off");
    EXPECT_TRUE(disabled(items, TCN_CYCLE_ACCURATE));
}

// Each SUPPORTED_MODES item is a bit mask of port sizes for one mode, and bit n picks the n-th
// size. For example 0x0F on item 1 offers "2:1" with 4, 8, 16 and 24 bit, and 0x30 on item 4
// offers "1:1" with 32 and 48 bit.
TEST(EtmPtmSetup, CapabilitiesChooseThePortModeAndSize) {
    const struct {
        u64 modes[8];
        const char* mode_before;
        const char* size_before;
        std::vector<std::string> modes_offered;
        const char* mode;
        std::vector<std::string> sizes_offered;
        const char* size;
    } cases[] = {
        // Nothing supported: only "1:3".
        {{0, 0, 0, 0, 0, 0, 0, 0}, "Dynamic", "16 bit", {"1:3"}, "1:3", {"4 bit"}, "4 bit"},
        // The current mode is kept with its sizes.
        {{0, 0x0F, 0, 0, 0x30, 0, 0, 0}, "1:1", "48 bit", {"2:1", "1:1"}, "1:1", {"32 bit", "48 bit"}, "48 bit"},
        // An unsupported mode: the first supported mode that has the current size.
        {{0, 0x0F, 0, 0, 0x30, 0, 0, 0}, "Dynamic", "48 bit", {"2:1", "1:1"}, "1:1", {"32 bit", "48 bit"}, "48 bit"},
        {{0, 0x0F, 0, 0, 0x30, 0, 0, 0}, "Dynamic", "4 bit", {"2:1", "1:1"}, "2:1",
         {"4 bit", "8 bit", "16 bit", "24 bit"}, "4 bit"},
        // No mode has the size: the last supported mode, its lowest size.
        {{0, 0x0F, 0, 0, 0x30, 0, 0, 0}, "Dynamic", "64 bit", {"2:1", "1:1"}, "1:1", {"32 bit", "48 bit"}, "32 bit"},
        // SUPPORTED_MODES_0 does not count.
        {{0xFF, 0, 0, 0, 0, 0, 0x1, 0}, "Dynamic", "16 bit", {"1:2"}, "1:2", {"4 bit"}, "4 bit"},
    };
    for (const auto& k : cases) {
        TraceConfigItems items;
        items.addNum(TCN_MULTICORE_FIRST_CORE, 0);
        items.addNum(TCN_MULTICORE_LAST_CORE, 0);
        TraceConfigItems_AddEtmCoreItems(&items, 0, TRACE_ARCH_ETMV3, "ARM11");
        items.setCoreBool(TCN_TARGET_CAPABILITIES_NOT_READ, false, 0);
        items.addChoice(TCN_PORT_MODE, ARM_PORT_MODE_COUNT, ARM_PORT_MODE_CHOICES, k.mode_before, ARM_PORT_MODE_INTS);
        items.addChoice(TCN_PORT_SIZE, ARM_PORT_SIZE_COUNT, ARM_PORT_SIZE_CHOICES, k.size_before, ARM_PORT_SIZE_INTS);
        // The port mode starts disabled, and the check after the update shows that a capability
        // update enables it again.
        items.setDisabled(TCN_PORT_MODE, true);
        const char* mode_items[] = {TCN_SUPPORTED_MODES_0, TCN_SUPPORTED_MODES_1, TCN_SUPPORTED_MODES_2,
                                    TCN_SUPPORTED_MODES_3, TCN_SUPPORTED_MODES_4, TCN_SUPPORTED_MODES_5,
                                    TCN_SUPPORTED_MODES_6, TCN_SUPPORTED_MODES_7};
        for (int m = 0; m < 8; ++m) items.addNum(mode_items[m], k.modes[m], true);
        TraceConfigItems_UpdateFromCapabilities(&items, "");
        EXPECT_EQ(choices(items.find(TCN_PORT_MODE)), k.modes_offered) << k.mode_before << " " << k.size_before;
        EXPECT_EQ(value(items, TCN_PORT_MODE), k.mode) << k.mode_before << " " << k.size_before;
        EXPECT_EQ(choices(items.find(TCN_PORT_SIZE)), k.sizes_offered) << k.mode_before << " " << k.size_before;
        EXPECT_EQ(value(items, TCN_PORT_SIZE), k.size) << k.mode_before << " " << k.size_before;
        EXPECT_FALSE(disabled(items, TCN_PORT_MODE));
        // The per-core ETMv3 rules ran as well.
        EXPECT_TRUE(hidden(items, core(TCN_DATA_ONLY_TRACE, 0)));
    }
}

TEST(EtmPtmSetup, CapabilitiesLeaveThePortAloneWhenItIsNotUsed) {
    // The three runs are: capabilities not read, a target with only an embedded buffer, and a
    // CoreSight target. Only the embedded-buffer run changes the port mode, to a single Dynamic
    // choice; the other two keep "1:4" with every choice still offered.
    for (const char* which : {"unread", "etb", "coresight"}) {
        TraceConfigItems items;
        TraceConfigItems_AddEtmCoreItems(&items, 0, TRACE_ARCH_ETMV3, "ARM11");
        const std::string w = which;
        if (w != "unread") items.setCoreBool(TCN_TARGET_CAPABILITIES_NOT_READ, false, 0);
        if (w == "etb") {
            items.addBool(TCN_HAS_ETB, true);
            items.addBool(TCN_ONLY_HAS_ETB, true);
        }
        if (w == "coresight") items.addBool(TCN_CORESIGHT_TARGET, true);
        items.addChoice(TCN_PORT_MODE, ARM_PORT_MODE_COUNT, ARM_PORT_MODE_CHOICES, "1:4", ARM_PORT_MODE_INTS);
        items.addNum(TCN_SUPPORTED_MODES_1, 0xF);
        TraceConfigItems_UpdateFromCapabilities(&items, "");
        EXPECT_EQ(value(items, TCN_PORT_MODE), w == "etb" ? "Dynamic" : "1:4") << which;
        EXPECT_EQ(items.find(TCN_PORT_MODE)->num_choices, w == "etb" ? 1 : ARM_PORT_MODE_COUNT) << which;
    }
}

TEST(EtmPtmSetup, MixedConfigurationRunsTheDependencyRulesOnly) {
    // Each update changes the items it is given, so every run builds its own fresh copy from the
    // same starting state.
    auto build = [] {
        TraceConfigItems items;
        items.addBool(TCN_MIXED_CORESIGHT_CONFIG, true);
        items.addNum(TCN_MULTICORE_FIRST_CORE, 0);
        items.addNum(TCN_MULTICORE_LAST_CORE, 1);
        TraceConfigItems_AddEtmCoreItems(&items, 0, TRACE_ARCH_ETMV3, "ARM11");
        TraceConfigItems_AddEtmCoreItems(&items, 1, TRACE_ARCH_PTM, "A9");
        items.setCoreBool(TCN_TARGET_CAPABILITIES_NOT_READ, false, 0);
        items.setCoreBool(TCN_TARGET_CAPABILITIES_NOT_READ, false, 1);
        items.addNum(TCN_SUPPORTED_MODES_1, 0xF);
        return items;
    };
    TraceConfigItems expected = build();
    // With a mixed CoreSight configuration, both capability updates must leave the items exactly
    // as the plain dependency update does, so none of the port or PTM rules apply.
    TraceConfigItems_UpdateDependencies(&expected, "x");
    TraceConfigItems etm3 = build();
    TraceConfigItems_UpdateFromCapabilities(&etm3, "x");
    EXPECT_TRUE(etm3.equals(expected));
    TraceConfigItems ptm = build();
    TraceConfigItems_UpdatePtmFromCapabilities(&ptm, "x");
    EXPECT_TRUE(ptm.equals(expected));
    // The PTM branch-target option is not added in the mixed case.
    EXPECT_EQ(ptm.find(TCN_INFER_BRANCH_TARGET), nullptr);
}

TEST(EtmPtmSetup, PtmHidesDataOptionsAndOffersBranchTargetInference) {
    TraceConfigItems items;
    TraceConfigItems_AddEtmCoreItems(&items, 0, TRACE_ARCH_PTM, "A9");
    items.addBool(TCN_TARGET_CAPABILITIES_NOT_READ, true);
    TraceConfigItems_UpdatePtmFromCapabilities(&items, "");
    // Nothing is changed while the capabilities are not read, so the branch-target option does not
    // exist yet.
    EXPECT_EQ(items.find(TCN_INFER_BRANCH_TARGET), nullptr);  // capabilities not read

    items.setBool(TCN_TARGET_CAPABILITIES_NOT_READ, false);
    items.addBool(TCN_DATA_ONLY_TRACE, false);
    items.addChoice(TCN_DATA_CAPTURE, ARM_DATA_CAPTURE_COUNT, ARM_DATA_CAPTURE_CHOICES, "Data Values Only",
                    ARM_DATA_CAPTURE_INTS);
    // Once the capabilities are read, the data options are hidden, the branch-target option is
    // added with its default value, half-rate clocking is On, and the core's enable item gets the
    // PTM help key.
    TraceConfigItems_UpdatePtmFromCapabilities(&items, "");
    EXPECT_TRUE(hidden(items, TCN_DATA_ONLY_TRACE));
    EXPECT_TRUE(hidden(items, TCN_DATA_CAPTURE));
    EXPECT_EQ(value(items, TCN_INFER_BRANCH_TARGET), "Direct Branches and Return Addresses");
    EXPECT_EQ(value(items, TCN_HALF_RATE_CLOCKING), "On");
    EXPECT_STREQ(items.find(core(TCN_ENABLE_TRACE, 0).c_str())->help_key, "cfg.trace.ptm.trace_core_enable");
}

TEST(EtmPtmSetup, CoreUpdatesSkipCoresWithoutTheirOwnItemsOnMulticoreTargets) {
    // On this two-core target only core 1 has per-core items, so the per-core rules run on core 1
    // alone.
    TraceConfigItems items;
    items.addNum(TCN_MULTICORE_FIRST_CORE, 0);
    items.addNum(TCN_MULTICORE_LAST_CORE, 1);
    items.addCoreBool(TCN_ENABLE_TRACE, true, 1);
    items.addCoreBool(TCN_NO_CYCLE_ACCURATE, true, 1);
    items.addCoreBool(TCN_CYCLE_ACCURATE, true, 1);
    items.addBool(TCN_NO_CYCLE_ACCURATE, true);
    items.addBool(TCN_CYCLE_ACCURATE, true);
    TraceConfigItems_UpdateCores(&items, "");
    // On core 1, NO_CYCLE_ACCURATE turns cycle-accurate trace off.
    EXPECT_EQ(value(items, core(TCN_CYCLE_ACCURATE, 1)), "Off");
    // The plain items would belong to core 0, which has no items of its own, so they are left
    // alone.
    EXPECT_EQ(value(items, TCN_CYCLE_ACCURATE), "On");  // core 0 was skipped

    // A single-core target runs its core on the plain items.
    items.setNum(TCN_MULTICORE_LAST_CORE, 0);
    TraceConfigItems_UpdateCores(&items, "");
    EXPECT_EQ(value(items, TCN_CYCLE_ACCURATE), "Off");
}
