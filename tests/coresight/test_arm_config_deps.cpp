// The rules that tie the ARM trace configuration items to the trace hardware
// and to each other.
#include <gtest/gtest.h>

#include "coresight/arm_config_items.h"
#include "coresight/test_arm_config_support.h"

using namespace arm_cfg_test;

namespace {

// Sink values: bits 0-3 kind, 4-11 index, 12-31 base address.
constexpr u32 kSinkTpiu = 0x00000000;    // kind 0: trace port
// Under the layout above this is kind 1, index 1, base bits 0x20010; the sink test expects it to
// turn the embedded buffer On and leave the ETR items disabled.
constexpr u32 kSinkEtf = 0x20010011;     // kind 1: on-chip buffer
// Kind 3, index 2; it is the only sink here that both turns the embedded buffer On and leaves the
// three ETR items enabled.
constexpr u32 kSinkEtr = 0x20020023;     // kind 3: ETR
// Kind 5, index 3, base zero; it acts like the trace port for the embedded buffer, and on ARMv8-M
// it rules out the ATB trigger in the same way.
constexpr u32 kSinkSwo = 0x00000035;     // kind 5: serial wire to the probe

// A CoreSight target whose cores are ETMv4 trace units with every optional
// feature, items as the trace server would hold them after the plug-in's
// configuration.
TraceConfigItems etm4_target(int cores, u32 sink) {
    // Starts from an empty list, so every item the rules read is added either here or by the
    // per-core helper in the loop.
    TraceConfigItems items;
    items.addNum(TCN_MULTICORE_FIRST_CORE, 0, true);
    // Cores are numbered from 0, so a target of N cores ends at N-1; etm4_target(2, ...) gives
    // cores 0 and 1.
    items.addNum(TCN_MULTICORE_LAST_CORE, u64(cores - 1), true);
    items.addBool(TCN_ETM_HAS_TRACE_SINK, true, true);
    items.addBool(TCN_USE_TRACE_SINK, true, true);
    items.addBool(TCN_CORESIGHT_TARGET, true, true);
    // The sink's kind field in its low four bits is what the sink-dependent tests vary.
    add_sink(items, "Sink", sink);
    // The embedded-buffer switch starts Off, so a sink that needs it shows up as a change to On.
    items.addBool(TCN_USE_EMBEDDED_TRACE_BUFFER, false);
    // The ETR size, base and AXI control start enabled; the sink test expects them to stay enabled
    // only with an ETR sink.
    items.addNum(TCN_ETR_SIZE, 0x1000);
    items.addNum(TCN_ETR_BASE_ADDRESS, 0);
    items.addNum(TCN_ETR_AXICTL, 0);
    items.addBool(TCN_TIMESTAMPS_SUPPORTED, true, true);
    items.addBool(TCN_HAS_ETB, true, true);
    // Every core gets the same ETMv4 ID fields, so per-core rules differ only where a test later
    // sets a core item.
    for (int c = 0; c < cores; ++c) {
        // These are the ID fields for data trace, conditional instructions, stall control, cycle
        // counting, return stack and the ATB trigger, each set non-zero.
        items.addCoreNum(TCN_ETM4_TRCIDR0_TRCDATA, 3, c, true);
        items.addCoreNum(TCN_ETM4_TRCIDR0_TRCCOND, 1, c, true);
        items.addCoreNum(TCN_ETM4_TRCIDR3_STALLCTL, 1, c, true);
        items.addCoreNum(TCN_ETM4_TRCIDR0_TRCCCI, 1, c, true);
        items.addCoreNum(TCN_ETM4_TRCIDR0_RETSTACK, 1, c, true);
        items.addCoreNum(TCN_ETM4_TRCIDR5_ATBTRIG, 1, c, true);
        // Adds the per-core option items, such as Enable Trace, data trace and cycle accuracy,
        // under this core's number.
        TraceConfigItems_AddEtmCoreItems(&items, c, TRACE_ARCH_ETMV4, "Cortex-A53");
    }
    // Returned by value; a test that needs a second list copies it, as the settled snapshot in the
    // first test does.
    return items;
}

// Runs one dependency pass and returns true when it altered any item; changed names the item the
// user altered, or is empty for a pass with no particular change.
bool changes(TraceConfigItems& items, const char* changed) {
    return TraceConfigItems_UpdateDependencies(&items, changed);
}

}  // namespace

// The rules settle after one pass: the first pass on a fresh two-core ETR target must report a
// change, and the second must report none.
TEST(ArmConfigDeps, ASecondPassOnAConsistentListChangesNothing) {
    TraceConfigItems items = etm4_target(2, kSinkEtr);
    EXPECT_TRUE(changes(items, ""));  // the fresh list does not obey the rules yet
    // Snapshot of the list once it obeys the rules, compared with the list after the sink pass
    // below.
    const TraceConfigItems settled(items);
    EXPECT_FALSE(changes(items, ""));
    // A change of the sink gives the cores their options back, but not an
    // overflow threshold whose FIFO level cannot be configured.
    EXPECT_FALSE(changes(items, TCN_TRACE_SINK));
    // The sink pass must leave every item as it was in the snapshot, so a threshold that was
    // disabled before is still disabled after.
    EXPECT_TRUE(items.equals(settled));
    EXPECT_TRUE(disabled(items, TCN_OVERFLOW_THRESHOLD));
}

// The sink's kind field alone decides the outcome: the embedded buffer is On for ETF and ETR and
// Off for the trace port and SWO, and the ETR items are enabled only for the ETR.
TEST(ArmConfigDeps, TraceSinkKindDecidesEmbeddedBufferAndEtrItems) {
    const struct {
        u32 sink;
        bool embedded;
        bool etr;
    } cases[] = {
        {kSinkTpiu, false, false},
        {kSinkEtf, true, false},
        {kSinkEtr, true, true},
        {kSinkSwo, false, false},
    };
    // Each case builds a fresh one-core target, so no state carries over from the previous sink.
    for (const auto& k : cases) {
        TraceConfigItems items = etm4_target(1, k.sink);
        changes(items, TCN_TRACE_SINK);
        EXPECT_EQ(value(items, TCN_USE_EMBEDDED_TRACE_BUFFER), k.embedded ? "On" : "Off") << std::hex << k.sink;
        // All three ETR items must be disabled together unless the sink is an ETR.
        for (const char* etr_item : {TCN_ETR_SIZE, TCN_ETR_BASE_ADDRESS, TCN_ETR_AXICTL})
            EXPECT_EQ(disabled(items, etr_item), !k.etr) << etr_item << " sink " << std::hex << k.sink;
    }
}

// With DVis on, an item that becomes unavailable is hidden as well as disabled.
TEST(ArmConfigDeps, UnavailableItemsAreAlsoHiddenUnderDVis) {
    TraceConfigItems items = etm4_target(1, kSinkTpiu);
    items.addBool(TCN_DVIS, true);
    // Because the ETR size is marked temporary, the sink rule skips it, so it stays enabled and
    // shown while the other ETR items are disabled and hidden for the trace port sink.
    items.setTemporary(TCN_ETR_SIZE, true);  // a temporary ETR size is left alone
    changes(items, TCN_TRACE_SINK);
    EXPECT_TRUE(disabled(items, TCN_ETR_BASE_ADDRESS));
    EXPECT_TRUE(hidden(items, TCN_ETR_BASE_ADDRESS));
    EXPECT_FALSE(disabled(items, TCN_ETR_SIZE));
    EXPECT_FALSE(hidden(items, TCN_ETR_SIZE));
}

// The supported-sizes mask has one bit per port width, bit n standing for n+1 bits; 0x808B sets
// bits 0, 1, 3, 7 and 15, which gives the 1, 2, 4, 8 and 16 bit choices.
TEST(ArmConfigDeps, CoreSightPortSizeFollowsTheSupportedWidths) {
    const struct {
        u64 sizes;
        const char* current;
        std::vector<std::string> offered;
        const char* chosen;
    } cases[] = {
        {0, "16 bit", {"4 bit"}, "4 bit"},                            // 0 counts as 4 bits only
        {0x3, "8 bit", {"1 bit", "2 bit"}, "2 bit"},                  // no width of 4 or more
        {0x808B, "8 bit", {"1 bit", "2 bit", "4 bit", "8 bit", "16 bit"}, "8 bit"},  // current kept
        {0x808B, "32 bit", {"1 bit", "2 bit", "4 bit", "8 bit", "16 bit"}, "4 bit"}, // first of 4 or more
        {0x80000000, "1 bit", {"32 bit"}, "32 bit"},
    };
    // The current width is kept if it is still offered; otherwise the choice is the first offered
    // width of 4 bits or more, or else the last one offered, so mask 0x3 ends on 2 bit.
    for (const auto& k : cases) {
        TraceConfigItems items = etm4_target(1, kSinkTpiu);
        items.addBool(TCN_HAS_CORESIGHT, true, true);
        items.addNum(TCN_CORESIGHT_SUPPORTED_PORT_SIZES, k.sizes, true);
        items.addChoice(TCN_CORESIGHT_PORT_SIZE, ARM_CS_PORT_SIZE_COUNT, ARM_CS_PORT_SIZE_CHOICES, k.current,
                        ARM_CS_PORT_SIZE_INTS);
        // Besides the port size, the pass must turn half-rate clocking On for every mask, which is
        // checked below.
        changes(items, "");
        const TraceConfigItem* ps = items.find(TCN_CORESIGHT_PORT_SIZE);
        EXPECT_EQ(choices(ps), k.offered) << std::hex << k.sizes;
        EXPECT_STREQ(ps->value, k.chosen) << std::hex << k.sizes;
        EXPECT_FALSE(ps->disabled);
        EXPECT_FALSE(ps->hidden);  // a CoreSight target without HSST or a lone ETB
        EXPECT_EQ(value(items, TCN_HALF_RATE_CLOCKING), "On");
    }
}

// A per-sink mask named after the current sink takes the place of the global one, so the global
// all-ones mask still leaves only 2 bit when the per-sink mask is 0x2.
TEST(ArmConfigDeps, PerSinkPortSizesWinAndAnEmptyValueCountsAsNone) {
    TraceConfigItems items = etm4_target(1, kSinkTpiu);
    items.addBool(TCN_HAS_CORESIGHT, true, true);
    items.addNum(TCN_CORESIGHT_SUPPORTED_PORT_SIZES, 0xFFFFFFFF, true);
    // The name carries the sink value as eight hex digits, and the trace port sink value is zero,
    // so this is the per-sink item for the sink in use.
    items.addNum("CORESIGHT_SUPPORTED_PORT_SIZES (Sink 0x00000000)", 0x2, true);
    items.addChoice(TCN_CORESIGHT_PORT_SIZE, ARM_CS_PORT_SIZE_COUNT, ARM_CS_PORT_SIZE_CHOICES, "16 bit",
                    ARM_CS_PORT_SIZE_INTS);
    changes(items, "");
    EXPECT_EQ(choices(items.find(TCN_CORESIGHT_PORT_SIZE)), std::vector<std::string>{"2 bit"});

    // A per-sink item read from JSON without a value.
    TraceConfigItem* per_sink = items.find("CORESIGHT_SUPPORTED_PORT_SIZES (Sink 0x00000000)");
    // Freeing and nulling the value gives a per-sink item that exists but has no value.
    gen_free(per_sink->value);
    per_sink->value = nullptr;
    changes(items, "");
    // A missing value reads as an empty mask, which offers only 4 bit, as mask 0 did in the
    // previous test; the global all-ones mask is not used in its place.
    EXPECT_EQ(choices(items.find(TCN_CORESIGHT_PORT_SIZE)), std::vector<std::string>{"4 bit"});
}

// None is always offered, Trace Probe only with the trace port sink, and CoreSight only when the
// target supports CoreSight timestamps.
TEST(ArmConfigDeps, TimestampsSourceOffersWhatTheTargetSupports) {
    const struct {
        u32 sink;
        bool cs_support;
        const char* current;
        std::vector<std::string> offered;
        const char* chosen;
        bool disabled;
        const char* timestamps;
    } cases[] = {
        {kSinkTpiu, true, "Trace Probe", {"None", "Trace Probe", "CoreSight"}, "Trace Probe", false, "On"},
        {kSinkEtf, true, "Trace Probe", {"None", "CoreSight"}, "CoreSight", false, "On"},   // moves on
        {kSinkEtf, false, "Trace Probe", {"None"}, "None", true, "Off"},                   // wraps to None
        {kSinkTpiu, false, "CoreSight", {"None", "Trace Probe"}, "None", false, "Off"},
    };
    // When the current source is no longer offered, the choice moves to the next offered entry
    // after it and wraps round to None: Trace Probe with an ETF becomes CoreSight when it is
    // supported, and None when it is not.
    for (const auto& k : cases) {
        TraceConfigItems items = etm4_target(1, k.sink);
        items.addBool(TCN_CORESIGHT_TIMESTAMPS_SUPPORT, k.cs_support, true);
        items.addChoice(TCN_TIMESTAMPS_SOURCE, ARM_TS_SOURCE_COUNT, ARM_TS_SOURCE_CHOICES, k.current,
                        ARM_TS_SOURCE_INTS);
        // Timestamps starts Off; the pass turns it On whenever the chosen source is not None, and
        // the source item is disabled only when None is the sole choice.
        items.addBool(TCN_TIMESTAMPS, false);
        items.addString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, "100MHz");
        changes(items, TCN_TIMESTAMPS_SOURCE);
        const TraceConfigItem* ts = items.find(TCN_TIMESTAMPS_SOURCE);
        EXPECT_EQ(choices(ts), k.offered) << k.current;
        EXPECT_STREQ(ts->value, k.chosen);
        EXPECT_EQ(bool(ts->disabled), k.disabled);
        EXPECT_EQ(value(items, TCN_TIMESTAMPS), k.timestamps);
        // The CoreSight clock is only asked for with CoreSight timestamps.
        EXPECT_EQ(disabled(items, TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY), std::string(k.chosen) != "CoreSight");
    }
}

// With paths specified, a core that has no path to the current sink has Enable Trace turned Off
// and its trace options disabled.
TEST(ArmConfigDeps, ChangingTheSinkRestoresEnableTraceAndAMissingPathTakesItAway) {
    TraceConfigItems items = etm4_target(2, kSinkEtr);
    items.addBool(TCN_CORESIGHT_PATHS_SPECIFIED, true, true);
    // Core 0 reaches the ETR, core 1 does not.
    const std::string path = " To Sink " + std::to_string(i32(kSinkEtr));
    items.addBool(("CoreSight Path From Core 0" + path).c_str(), true, true);
    // Core 0 has a path item, so after this pass it keeps Enable Trace On and enabled.
    changes(items, "");
    EXPECT_EQ(value(items, core(TCN_ENABLE_TRACE, 1)), "Off");
    for (const char* option : {TCN_ENABLE_TRACE, TCN_DATA_TRACE, TCN_CYCLE_ACCURATE, TCN_RETURN_STACK})
        EXPECT_TRUE(disabled(items, core(option, 1))) << option;
    EXPECT_FALSE(disabled(items, core(TCN_ENABLE_TRACE, 0)));
    EXPECT_EQ(value(items, core(TCN_ENABLE_TRACE, 0)), "On");

    // Now core 1 gets a path; the change of the sink gives its options back.
    items.addBool(("CoreSight Path From Core 1" + path).c_str(), true, true);
    // The changed name is given in lower case here; the On value and the enabled options expected
    // below show that it is taken as a change of the sink.
    changes(items, "trace sink");
    EXPECT_EQ(value(items, core(TCN_ENABLE_TRACE, 1)), "On");
    for (const char* option : {TCN_ENABLE_TRACE, TCN_DATA_TRACE, TCN_CYCLE_ACCURATE, TCN_RETURN_STACK})
        EXPECT_FALSE(disabled(items, core(option, 1))) << option;
}

// Hands-off trace disables each listed core option and marks it temporary, and turning hands-off
// trace off clears the marks again.
TEST(ArmConfigDeps, HandsOffTraceTakesTheCoreOptionsAway) {
    TraceConfigItems items = etm4_target(1, kSinkTpiu);
    items.addChoice(TCN_TIMESTAMPS_SOURCE, ARM_TS_SOURCE_COUNT, ARM_TS_SOURCE_CHOICES, "None", ARM_TS_SOURCE_INTS);
    items.addBool(TCN_HANDS_OFF_TRACE, true);
    changes(items, TCN_HANDS_OFF_TRACE);
    for (const char* option : {TCN_ENABLE_TRACE, TCN_CORE_CORESIGHT_SOURCE_ID, TCN_CYCLE_ACCURATE, TCN_DATA_TRACE,
                               TCN_DATA_TRANSFER_TYPE, TCN_CONDITIONAL_INSTRUCTIONS, TCN_DATA_ANALYSIS_SIZE}) {
        const TraceConfigItem* item = items.find(core(option, 0).c_str());
        ASSERT_NE(item, nullptr) << option;
        EXPECT_TRUE(item->disabled && item->temporary) << option;
    }
    const TraceConfigItem* ts = items.find(TCN_TIMESTAMPS_SOURCE);
    // The timestamps source is marked temporary as well; whether it is disabled is not checked
    // here.
    EXPECT_TRUE(ts->temporary);
    // The overflow threshold is forced to zero and disabled.
    EXPECT_EQ(value(items, TCN_OVERFLOW_THRESHOLD), "0x0");
    EXPECT_TRUE(disabled(items, TCN_OVERFLOW_THRESHOLD));

    // Turning it off clears the temporary flags.
    items.setBool(TCN_HANDS_OFF_TRACE, false);
    changes(items, TCN_HANDS_OFF_TRACE);
    EXPECT_FALSE(items.find(core(TCN_DATA_TRACE, 0).c_str())->temporary);
    EXPECT_FALSE(items.find(TCN_TIMESTAMPS_SOURCE)->temporary);
    EXPECT_FALSE(disabled(items, core(TCN_CYCLE_ACCURATE, 0)));

    // The Enable Trace helper reports whether it changed a flag.
    items.setBool(TCN_HANDS_OFF_TRACE, true);
    // The first call changes core 0's flags and reports true; the second finds nothing left to
    // change and reports false, so the helper reports only real changes.
    EXPECT_TRUE(TraceConfigItems_UpdateEnableTraceHandsOff(&items, 0));
    EXPECT_FALSE(TraceConfigItems_UpdateEnableTraceHandsOff(&items, 0));
    EXPECT_FALSE(TraceConfigItems_UpdateEnableTraceHandsOff(&items, 5));  // no such core item
}

// A threshold above 200 turns smoothing On and locks it, while 200 itself leaves smoothing free.
TEST(ArmConfigDeps, CycleCountThresholdAbove200ForcesSmoothing) {
    const struct {
        bool cycle_accurate;
        u64 threshold;
        bool smooth_on;
        bool smooth_disabled;
    } cases[] = {
        {true, 201, true, true},
        {true, 200, false, false},
        {false, 201, false, true},  // unavailable without cycle accuracy
    };
    // Without cycle accuracy, the threshold and smoothing are both disabled, and smoothing stays
    // Off even at 201.
    for (const auto& k : cases) {
        TraceConfigItems items = etm4_target(1, kSinkTpiu);
        items.setCoreBool(TCN_CYCLE_ACCURATE, k.cycle_accurate, 0);
        items.setCoreNum(TCN_CYCLE_COUNT_THRESHOLD, k.threshold, 0);
        items.setCoreBool(TCN_SMOOTH_CYCLE_COUNT, false, 0);
        // The changed name is the core's own item name as built by core().
        changes(items, core(TCN_CYCLE_COUNT_THRESHOLD, 0).c_str());
        EXPECT_EQ(value(items, core(TCN_SMOOTH_CYCLE_COUNT, 0)), k.smooth_on ? "On" : "Off") << k.threshold;
        EXPECT_EQ(disabled(items, core(TCN_SMOOTH_CYCLE_COUNT, 0)), k.smooth_disabled) << k.threshold;
        EXPECT_EQ(disabled(items, core(TCN_CYCLE_COUNT_THRESHOLD, 0)), !k.cycle_accurate);
    }
}

// With data trace on, None is dropped from the conditional choices and the list starts with the
// transfer type's own entry; a value that is no longer offered becomes that first entry, while one
// still offered, such as All, is kept.
TEST(ArmConfigDeps, ConditionalInstructionsFollowTheDataTransferType) {
    const struct {
        bool data_trace;
        const char* transfer;
        const char* before;
        std::vector<std::string> offered;
        const char* after;
    } cases[] = {
        {true, "Stores", "None", {"Stores", "Loads and Stores", "All"}, "Stores"},
        {true, "Stores", "All", {"Stores", "Loads and Stores", "All"}, "All"},
        {true, "Loads", "Stores", {"Loads", "Loads and Stores", "All"}, "Loads"},
        {false, "Loads", "None", {"None", "Loads", "Stores", "Loads and Stores", "All"}, "None"},
    };
    for (const auto& k : cases) {
        TraceConfigItems items = etm4_target(1, kSinkTpiu);
        items.setCoreBool(TCN_DATA_TRACE, k.data_trace, 0);
        items.setCoreChoice(TCN_DATA_TRANSFER_TYPE, k.transfer, 0);
        items.setCoreChoice(TCN_CONDITIONAL_INSTRUCTIONS, k.before, 0);
        changes(items, "");
        const TraceConfigItem* ci = items.find(core(TCN_CONDITIONAL_INSTRUCTIONS, 0).c_str());
        EXPECT_EQ(choices(ci), k.offered) << k.transfer << " " << k.before;
        EXPECT_STREQ(ci->value, k.after);
        // The data sub-items are offered only with data trace.
        EXPECT_EQ(disabled(items, core(TCN_UNCORRELATED_DATA, 0)), !k.data_trace);
    }
}

// The ATB trigger goes On only when the ID field reports it; on an ARMv8-M core the sink must also
// be on-chip, and SWO counts as off-chip.
TEST(ArmConfigDeps, AtbTriggerNeedsTheHardwareAndOnArmv8mAnOnChipSink) {
    const struct {
        u64 atbtrig;
        bool v8m;
        u32 sink;
        bool on;
    } cases[] = {
        {1, false, kSinkTpiu, true},
        {0, false, kSinkEtf, false},
        {1, true, kSinkTpiu, false},
        {1, true, kSinkSwo, false},
        {1, true, kSinkEtf, true},
    };
    for (const auto& k : cases) {
        TraceConfigItems items = etm4_target(1, k.sink);
        items.setCoreNum(TCN_ETM4_TRCIDR5_ATBTRIG, k.atbtrig, 0);
        items.setCoreBool(TCN_ARMV8M, k.v8m, 0);
        changes(items, "");
        EXPECT_EQ(value(items, core(TCN_USE_ATBTRIG, 0)), k.on ? "On" : "Off") << k.atbtrig << k.v8m << k.sink;
    }
}

// The flag is set only when the sink is on-chip and every core is M-profile; in the first case
// core 0 is ARMv8-M and core 1 is ARMv7-M.
TEST(ArmConfigDeps, RetrieveOnBufferFillIsUnsupportedForMProfileCoresOnChip) {
    const struct {
        u32 sink;
        bool m_profile_core1;
        bool unsupported;
    } cases[] = {
        {kSinkEtf, true, true},
        {kSinkEtf, false, false},  // every core must be an M-profile ETMv4
        {kSinkTpiu, true, false},
    };
    for (const auto& k : cases) {
        TraceConfigItems items = etm4_target(2, k.sink);
        items.addBool(TCN_RETRIEVE_ON_BUFFER_FILL_UNSUPPORTED, false);
        items.setCoreBool(TCN_ARMV8M, true, 0);
        items.setCoreBool(TCN_ARMV7M, k.m_profile_core1, 1);
        changes(items, "");
        EXPECT_EQ(value(items, TCN_RETRIEVE_ON_BUFFER_FILL_UNSUPPORTED), k.unsupported ? "On" : "Off");
    }
}

// A target that has only an ETB and does not use a trace sink must have the embedded buffer forced
// On and locked, with the buffer size capped at the ETB's bytes, from 0x800000 down to 0x4000.
TEST(ArmConfigDeps, EmbeddedBufferLimitsTheBufferSize) {
    TraceConfigItems items = etm4_target(1, kSinkEtf);
    items.setBool(TCN_USE_TRACE_SINK, false);
    items.addBool(TCN_ONLY_HAS_ETB, true, true);
    items.addNum(TCN_ETB_BYTES, 0x4000, true);
    items.addNum(TCN_BUFFER_SIZE, 0x800000);
    items.setNum(TCN_ETR_SIZE, 0);
    // This starts On; with the embedded buffer the pass must force it Off and hide it.
    items.addBool(TCN_TRACE_THROUGH_POWER_ON_RESET, true);
    changes(items, "");
    EXPECT_EQ(value(items, TCN_USE_EMBEDDED_TRACE_BUFFER), "On");
    EXPECT_TRUE(disabled(items, TCN_USE_EMBEDDED_TRACE_BUFFER));
    EXPECT_EQ(value(items, TCN_BUFFER_SIZE), "0x4000");
    EXPECT_EQ(value(items, TCN_TRACE_THROUGH_POWER_ON_RESET), "Off");
    EXPECT_TRUE(hidden(items, TCN_TRACE_THROUGH_POWER_ON_RESET));
    // Without a timestamps source the probe's timestamps cannot go into the buffer.
    EXPECT_EQ(value(items, TCN_TIMESTAMPS), "Off");
    EXPECT_TRUE(disabled(items, TCN_TIMESTAMPS));

    // Nothing of this while the capabilities are not read.
    TraceConfigItems unread = etm4_target(1, kSinkEtf);
    unread.setBool(TCN_USE_TRACE_SINK, false);
    unread.addBool(TCN_TARGET_CAPABILITIES_NOT_READ, true, true);
    unread.addNum(TCN_BUFFER_SIZE, 0x800000);
    unread.addNum(TCN_ETB_BYTES, 0x4000, true);
    changes(unread, "");
    EXPECT_EQ(value(unread, TCN_BUFFER_SIZE), "0x800000");
}

// The single-core source ID is shown on a CoreSight target unless multicore is supported and
// showing it was not requested; on a target that is not CoreSight it is always hidden.
TEST(ArmConfigDeps, SingleCoreSourceIdAndItmItemsFollowTheTarget) {
    const struct {
        bool cs_target;
        bool show_single;
        bool multicore;
        bool hidden;
    } cases[] = {
        {true, false, false, false},
        {false, false, false, true},
        {true, false, true, true},   // plug-in and trace server handle cores
        {true, true, true, false},   // shown on request
        {false, true, false, true},
    };
    for (const auto& k : cases) {
        TraceConfigItems items = etm4_target(1, kSinkTpiu);
        items.setBool(TCN_CORESIGHT_TARGET, k.cs_target);
        items.setBool(TCN_SHOW_SINGLE_CORE_CORESIGHT_ID, k.show_single);
        // Both multicore flags get the same value in every case, so these cases do not tell the
        // two flags apart.
        items.addBool(TCN_ETM4_PLUGIN_SUPPORTS_MULTICORE, k.multicore);
        items.addBool(TCN_ETM4_LANYARD_SUPPORTS_MULTICORE, k.multicore);
        items.addNum(TCN_CORESIGHT_SOURCE_ID, 0x10);
        items.addBool(TCN_ENABLE_ITM_TRACE, true);
        items.addNum(TCN_ITM_SOURCE_ID, 1);
        items.addBool(TCN_ENABLE_ITM_PID, false);
        items.addNum(TCN_ITM_PID_PORT, 0);
        changes(items, "");
        EXPECT_EQ(hidden(items, TCN_CORESIGHT_SOURCE_ID), k.hidden)
            << k.cs_target << k.show_single << k.multicore;
        // Whether the ITM source ID is shown depends only on the CoreSight target flag.
        EXPECT_EQ(hidden(items, TCN_ITM_SOURCE_ID), !k.cs_target);
        EXPECT_FALSE(disabled(items, TCN_ITM_SOURCE_ID));
        EXPECT_TRUE(disabled(items, TCN_ITM_PID_PORT));  // needs ITM PIDs
    }
}

// Works on a single ETMv3 core without etm4_target and calls the ETMv3 core rule directly.
TEST(ArmConfigDeps, Etmv3CoreDataCaptureAndOverflowPrevention) {
    const struct {
        u64 dtns;      // data trace not supported: bit 0 values, bit 1 addresses
        u64 cfg, sys;  // overflow prevention offered with cfg bit 23 and sys bit 8
        const char* capture_before;
        std::vector<std::string> captures;
        const char* capture_after;
        std::vector<std::string> prevent;
        bool prevent_disabled;
        bool coprocessor_hidden;
    } cases[] = {
        {0, 0x800000, 0x100, "Data Values Only",
         {"No Data (PC Trace Only)", "Data Values Only", "Data Addresses Only", "Data Addresses and Values"},
         "Data Values Only", {"Stalling CPU", "Suppressing Data Trace"}, false, false},
        {1, 0, 0, "Data Values Only", {"No Data (PC Trace Only)", "Data Addresses Only"}, "Data Addresses Only",
         {"Suppressing Data Trace"}, false, true},
        {3, 0x800000, 0x100, "Data Addresses and Values", {"No Data (PC Trace Only)"}, "No Data (PC Trace Only)",
         {"Stalling CPU"}, false, true},
        {3, 0, 0, "Data Addresses and Values", {"No Data (PC Trace Only)"}, "No Data (PC Trace Only)",
         {"Suppressing Data Trace"}, true, true},
    };
    for (const auto& k : cases) {
        TraceConfigItems items;
        TraceConfigItems_AddEtmCoreItems(&items, 0, TRACE_ARCH_ETMV3, "ARM11");
        // Bit 0 removes the value captures and bit 1 the address captures; with dtns 1 only
        // PC-only and addresses-only remain, so a current values-only capture falls to addresses
        // only.
        items.setCoreNum(TCN_DATA_TRACE_NOT_SUPPORTED, k.dtns, 0);
        // Stalling is offered only when both register bits are set; suppressing is dropped only
        // when stalling remains and no data capture does, and when neither is really available the
        // overflow items are disabled.
        items.setCoreNum(TCN_ETMCONFIG_REGISTER_VALUE, k.cfg, 0);
        items.setCoreNum(TCN_SYSCONFIG_REGISTER_VALUE, k.sys, 0);
        items.setCoreChoice(TCN_DATA_CAPTURE, k.capture_before, 0);
        TraceConfigItems_UpdateEtm3Core(&items, "", 0);
        const TraceConfigItem* dc = items.find(core(TCN_DATA_CAPTURE, 0).c_str());
        EXPECT_EQ(choices(dc), k.captures) << "dtns " << k.dtns;
        EXPECT_STREQ(dc->value, k.capture_after);
        // A single capture choice hides the item, as happens when both dtns bits are set.
        EXPECT_EQ(bool(dc->hidden), k.captures.size() == 1);
        EXPECT_EQ(choices(items.find(core(TCN_PREVENT_OVERFLOW_BY, 0).c_str())), k.prevent) << "dtns " << k.dtns;
        EXPECT_EQ(disabled(items, core(TCN_PREVENT_OVERFLOW_BY, 0)), k.prevent_disabled);
        EXPECT_EQ(disabled(items, core(TCN_OVERFLOW_THRESHOLD, 0)), k.prevent_disabled);
        // Coprocessor register trace is hidden whenever dtns is non-zero.
        EXPECT_EQ(hidden(items, core(TCN_TRACE_COPROCESSOR_REGISTERS, 0)), k.coprocessor_hidden);
        // Without data values there is no coprocessor register trace.
        const bool values = std::string(k.capture_after) == "Data Values Only" ||
                            std::string(k.capture_after) == "Data Addresses and Values";
        EXPECT_EQ(disabled(items, core(TCN_TRACE_COPROCESSOR_REGISTERS, 0)), !values);
        EXPECT_TRUE(disabled(items, core(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, 0)));  // registers Off
        // "No Data Only" is On by default: data-only trace is never offered.
        EXPECT_TRUE(hidden(items, core(TCN_DATA_ONLY_TRACE, 0)));
    }
}

// With simple trace options, core 2's source ID becomes 0x3, ASIC control goes from 7 to 0,
// coprocessor register trace turns On, and these options are hidden.
TEST(ArmConfigDeps, Etmv3SimpleTraceOptionsFixTheCoreOptions) {
    TraceConfigItems items;
    TraceConfigItems_AddEtmCoreItems(&items, 2, TRACE_ARCH_ETMV3, "ARM11");
    items.addBool(TCN_SIMPLE_TRACE_OPTIONS, true);
    items.setCoreNum(TCN_ASIC_CONTROL, 7, 2);
    TraceConfigItems_UpdateEtm3Core(&items, "", 2);
    EXPECT_EQ(value(items, core(TCN_CORE_CORESIGHT_SOURCE_ID, 2)), "0x3");
    EXPECT_EQ(value(items, core(TCN_ASIC_CONTROL, 2)), "0x0");
    EXPECT_EQ(value(items, core(TCN_TRACE_COPROCESSOR_REGISTERS, 2)), "On");
    for (const char* option : {TCN_CORE_CORESIGHT_SOURCE_ID, TCN_ASIC_CONTROL, TCN_BREAK_ON_TRIGGER,
                               TCN_PREVENT_OVERFLOW_BY, TCN_OVERFLOW_THRESHOLD, TCN_DATA_ONLY_TRACE})
        EXPECT_TRUE(hidden(items, core(option, 2))) << option;
}

// An auxiliary core can be traced only with CoreSight timestamps: with that source its Enable
// Trace stays On and Trace Probe is withdrawn, while with the probe source its Enable Trace is
// turned Off and disabled.
TEST(ArmConfigDeps, AuxiliaryCoreNeedsCoreSightTimestamps) {
    for (const char* source : {"CoreSight", "Trace Probe"}) {
        TraceConfigItems items;
        items.addNum(TCN_MULTICORE_FIRST_CORE, 0);
        items.addNum(TCN_MULTICORE_LAST_CORE, 1);
        items.addChoice(TCN_TIMESTAMPS_SOURCE, ARM_TS_SOURCE_COUNT, ARM_TS_SOURCE_CHOICES, source, ARM_TS_SOURCE_INTS);
        items.addBool(TCN_CORESIGHT_TIMESTAMPS_SUPPORT, true);
        TraceConfigItems_AddEtmCoreItems(&items, 0, TRACE_ARCH_ETMV4, "A53");
        TraceConfigItems_AddEtmCoreItems(&items, 1, TRACE_ARCH_AUXILIARY, "DSP");
        const bool cs = std::string(source) == "CoreSight";
        // Before the pass the auxiliary core counts as traced for both sources.
        EXPECT_TRUE(TraceConfigItems_AuxiliaryCoreTraced(&items));
        changes(items, "");
        EXPECT_EQ(disabled(items, core(TCN_ENABLE_TRACE, 1)), !cs) << source;
        EXPECT_EQ(value(items, core(TCN_ENABLE_TRACE, 1)), cs ? "On" : "Off") << source;
        // A traced auxiliary core rules out probe timestamps; once it is not
        // traced they are offered again.
        if (cs) {
            EXPECT_EQ(choices(items.find(TCN_TIMESTAMPS_SOURCE)), (std::vector<std::string>{"None", "CoreSight"}));
        } else {
            // Once the pass has turned its Enable Trace Off it no longer counts as traced, and the
            // probe source stays chosen.
            EXPECT_FALSE(TraceConfigItems_AuxiliaryCoreTraced(&items));
            EXPECT_EQ(value(items, TCN_TIMESTAMPS_SOURCE), "Trace Probe");
        }
    }
}

// The HTM items sit under the HTM core number and are disabled while that core's output is Off;
// switching the output On makes the next pass report a change and enable them.
TEST(ArmConfigDeps, HtmOptionsFollowTheirOutputSwitch) {
    TraceConfigItems items;
    items.addNum(TCN_HTM_CORE, 2);
    items.addCoreBool(TCN_HTM_OUTPUT_ENABLED, false, 2);
    items.addCoreNum(TCN_HTM_CORESIGHT_ID, 0x20, 2);
    items.addCoreBool(TCN_HTM_DATA_ADDRESS_VALUE, true, 2);
    changes(items, "");
    EXPECT_TRUE(disabled(items, core(TCN_HTM_CORESIGHT_ID, 2)));
    EXPECT_TRUE(disabled(items, core(TCN_HTM_DATA_ADDRESS_VALUE, 2)));
    items.setCoreBool(TCN_HTM_OUTPUT_ENABLED, true, 2);
    EXPECT_TRUE(changes(items, ""));
    EXPECT_FALSE(disabled(items, core(TCN_HTM_CORESIGHT_ID, 2)));
}

// The scope is changed only when always-enable-QTP is on and the changed item is the timestamps
// source, the lower-case name included; a switch to CoreSight from another source sets 0, and a
// start value of CoreSight sets 2 whatever is proposed.
TEST(ArmConfigDeps, TimestampsSourceScopeMarksANewSwitchToCoreSight) {
    const struct {
        bool always_qtp;
        const char* changed;
        const char* at_start;
        const char* proposed;
        u32 scope;
    } cases[] = {
        {true, TCN_TIMESTAMPS_SOURCE, "Trace Probe", "CoreSight", 0},
        {true, "timestamps source", "None", "CoreSight", 0},
        {true, TCN_TIMESTAMPS_SOURCE, "CoreSight", "CoreSight", 2},
        {true, TCN_TIMESTAMPS_SOURCE, "CoreSight", "Trace Probe", 2},
        {false, TCN_TIMESTAMPS_SOURCE, "Trace Probe", "CoreSight", 7},  // untouched
        {true, TCN_TIMESTAMPS, "Trace Probe", "CoreSight", 7},
    };
    for (const auto& k : cases) {
        TraceConfigItems start, proposed;
        start.addChoice(TCN_TIMESTAMPS_SOURCE, ARM_TS_SOURCE_COUNT, ARM_TS_SOURCE_CHOICES, k.at_start,
                        ARM_TS_SOURCE_INTS);
        proposed.addChoice(TCN_TIMESTAMPS_SOURCE, ARM_TS_SOURCE_COUNT, ARM_TS_SOURCE_CHOICES, k.proposed,
                           ARM_TS_SOURCE_INTS);
        // The scope starts at 7, so a 7 left afterwards means the rule did not touch it.
        proposed.setScope(TCN_TIMESTAMPS_SOURCE, 7);
        proposed.addBool(TCN_ALWAYS_ENABLE_QTP_TIMESTAMPS, k.always_qtp);
        TraceConfigItems_UpdateTimestampsSourceScope(&start, &proposed, k.changed);
        EXPECT_EQ(proposed.find(TCN_TIMESTAMPS_SOURCE)->scope, k.scope) << k.at_start << " -> " << k.proposed;
    }
}

// A core path is available when paths are not specified or no trace sink is in use; otherwise only
// when the item for that core and sink exists with the value On.
TEST(ArmConfigDeps, CorePathItemNameCarriesCoreAndSinkNumbers) {
    TraceConfigItems items;
    // The sink value 49 appears in decimal in the path name below.
    add_sink(items, "ETB", 49);
    EXPECT_TRUE(TraceConfigItems_CorePathAvailable(&items, 2));  // paths not specified
    items.addBool(TCN_CORESIGHT_PATHS_SPECIFIED, true);
    items.addBool(TCN_USE_TRACE_SINK, true);
    EXPECT_FALSE(TraceConfigItems_CorePathAvailable(&items, 2));  // missing reads as Off
    items.addBool("CoreSight Path From Core 2 To Sink 49", true);
    EXPECT_TRUE(TraceConfigItems_CorePathAvailable(&items, 2));
    EXPECT_FALSE(TraceConfigItems_CorePathAvailable(&items, 1));
    items.setBool(TCN_USE_TRACE_SINK, false);
    EXPECT_TRUE(TraceConfigItems_CorePathAvailable(&items, 1));
}

// A last core of 0x7FFFFFFF must not make the pass or the auxiliary-core check run for ever; both
// must return, and no auxiliary core is reported as traced.
TEST(ArmConfigDeps, ANonsenseCoreRangeStaysBounded) {
    TraceConfigItems items = etm4_target(1, kSinkTpiu);
    items.setNum(TCN_MULTICORE_LAST_CORE, 0x7FFFFFFF);  // 2^31 cores would take for ever
    changes(items, "");
    EXPECT_FALSE(TraceConfigItems_AuxiliaryCoreTraced(&items));
}
