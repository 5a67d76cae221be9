// Dependencies of the ARM trace configuration items on the trace hardware:
// the rules that bring a whole item list into line after a change.
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "coresight/arm_config_internal.h"
#include "coresight/arm_config_items.h"
#include "coresight/reformatter.h"

using arm_cfg::CoreRange;
using arm_cfg::next_row_in_mask;
using arm_cfg::OwnedText;

namespace arm_cfg {

// Reads the first and last traced core, narrows each to i32 and clamps the result to 0..255. A
// stored first core of 0xFFFFFFFF becomes -1 and then 0. If first ends up above last, every loop
// over the range runs zero times.
CoreRange core_range(const TraceConfigItems* items) {
    i64 first = i64(i32(items->getNum(TCN_MULTICORE_FIRST_CORE)));
    i64 last = i64(i32(items->getNum(TCN_MULTICORE_LAST_CORE)));
    if (first < 0) first = 0;
    if (last > 255) last = 255;
    return CoreRange{i32(first), i32(last)};
}

}  // namespace arm_cfg

namespace {

bool hands_off(const TraceConfigItems* items) { return items->getBool(TCN_HANDS_OFF_TRACE); }

// Sink kinds 0 and 5 count as probe kinds. Callers treat any other kind as an on-chip sink: it
// turns the embedded buffer flag on and gates the ATB trigger and retrieve-on-fill rules.
bool is_probe_kind(i32 kind) { return kind == 0 || kind == 5; }


}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

i32 TraceConfigItems_TraceSinkKind(const TraceConfigItems* items) {
    // The sink choice is decoded as an unsigned value. The kind is copied out before release() so
    // the returned value does not depend on the released info.
    TraceSinkInfo sink = TracePluginReformatter::decode_trace_sink(u32(items->getChoiceInt(TCN_TRACE_SINK)));
    const i32 kind = sink.kind;
    sink.release();
    return kind;
}

// Every core counts as reachable unless CoreSight paths are specified and the trace sink is in
// use. Only then is the per-path boolean consulted.
bool TraceConfigItems_CorePathAvailable(const TraceConfigItems* items, i32 core) {
    if (!items->getBool(TCN_CORESIGHT_PATHS_SPECIFIED) || !items->getBool(TCN_USE_TRACE_SINK)) return true;
    // The path item name is the path prefix, the core number and the sink choice value. Core 2
    // with sink choice 3 gives "<prefix> 2 To Sink 3".
    OwnedText name(gen_sprintf_alloc("%s %d To Sink %d", TCN_CORESIGHT_PATH_FROM_CORE, core,
                                     items->getChoiceInt(TCN_TRACE_SINK)));
    return items->getBool(name);
}

// Scans the core range and stops at the first core that is both enabled and auxiliary. An empty
// range gives false.
bool TraceConfigItems_AuxiliaryCoreTraced(const TraceConfigItems* items) {
    const CoreRange range = arm_cfg::core_range(items);
    for (i32 c = range.first; c <= range.last; ++c) {
        if (items->getCoreBool(TCN_ENABLE_TRACE, c) &&
            items->getCoreNum(TCN_TRACE_ARCHITECTURE, c) == TRACE_ARCH_AUXILIARY)
            return true;
    }
    return false;
}

// Clears the disabled flag on every option in ARM_CORE_OPTION_GROUP for this core only.
void TraceConfigItems_EnableCoreOptions(TraceConfigItems* items, i32 core) {
    for (const char* name : ARM_CORE_OPTION_GROUP) items->setCoreDisabled(name, false, core);
}

void TraceConfigItems_DisableCoreOptions(TraceConfigItems* items, i32 core) {
    for (const char* name : ARM_CORE_OPTION_GROUP) items->setCoreDisabled(name, true, core);
}

// Sets or clears the temporary flag on the same option group, for one core.
void TraceConfigItems_SetCoreOptionsTemporary(TraceConfigItems* items, bool flag, i32 core) {
    for (const char* name : ARM_CORE_OPTION_GROUP) items->setCoreTemporary(name, flag, core);
}

// Ties the core's Enable Trace item to the hands-off flag: it is disabled and temporary exactly
// while hands-off trace is on. Returns true only if either flag actually changed, and false when
// the core has no such item.
bool TraceConfigItems_UpdateEnableTraceHandsOff(TraceConfigItems* items, i32 core) {
    const TraceConfigItem* item = items->findCore(TCN_ENABLE_TRACE, core);
    if (item == nullptr) return false;
    const u8 old_disabled = item->disabled;
    const u8 old_temporary = item->temporary;
    const bool on = hands_off(items);
    items->setCoreDisabled(TCN_ENABLE_TRACE, on, core);
    // The comparison reads the pointer returned by setCoreTemporary, so both flags are compared on
    // the item as it stands after both setters.
    item = items->setCoreTemporary(TCN_ENABLE_TRACE, on, core);
    return item->disabled != old_disabled || item->temporary != old_temporary;
}

// ---------------------------------------------------------------------------
// Per-core rules
// ---------------------------------------------------------------------------

void TraceConfigItems_UpdateCoreCommon(TraceConfigItems* items, const char* changed, i32 c) {
    // Read once so that every step below sees the same hands-off state for this core.
    const bool off_hands = hands_off(items);

    // 1. Cycle accuracy.
    if (items->getCoreBool(TCN_NO_CYCLE_ACCURATE, c)) {
        items->setCoreBool(TCN_CYCLE_ACCURATE, false, c);
        items->setCoreHidden(TCN_CYCLE_ACCURATE, true, c);
    } else {
        items->setCoreHidden(TCN_CYCLE_ACCURATE, false, c);
        items->setCoreDisabled(TCN_CYCLE_ACCURATE, off_hands, c);
    }

    // 2. FIFO overflow threshold.
    if (!items->getCoreBool(TCN_FIFO_LEVEL_CONFIGURABLE, c) || off_hands) {
        items->setCoreNum(TCN_OVERFLOW_THRESHOLD, 0, c);
        items->setCoreDisabled(TCN_OVERFLOW_THRESHOLD, true, c);
    } else {
        items->setCoreDisabled(TCN_OVERFLOW_THRESHOLD, false, c);
    }

    // The timestamps source is a target-wide item, but each core's pass rewrites its flags. Step 5
    // of TraceConfigItems_UpdateSinkAndPorts runs after the per-core loop and can disable it again
    // when only one source is offered.
    const bool has_ts_source = items->find(TCN_TIMESTAMPS_SOURCE) != nullptr;
    if (off_hands) {
        // 3. Hands-off trace takes the options away from the user.
        TraceConfigItems_DisableCoreOptions(items, c);
        TraceConfigItems_SetCoreOptionsTemporary(items, true, c);
        if (has_ts_source) {
            items->setDisabled(TCN_TIMESTAMPS_SOURCE, true);
            items->setTemporary(TCN_TIMESTAMPS_SOURCE, true);
        }
    } else {
        // 4. The options follow the path to the chosen sink.
        TraceConfigItems_SetCoreOptionsTemporary(items, false, c);
        // With no path from this core to the sink, trace for the core is switched off and its
        // options locked.
        if (!TraceConfigItems_CorePathAvailable(items, c)) {
            items->setCoreBool(TCN_ENABLE_TRACE, false, c);
            TraceConfigItems_DisableCoreOptions(items, c);
        } else if (TraceConfigItems_ChangeIsTraceSink(changed)) {
            const TraceConfigItem* enable = items->findCore(TCN_ENABLE_TRACE, c);
            // Only the value is turned on here, and only for a core whose Enable Trace item is
            // currently disabled.
            if (enable != nullptr && enable->disabled) items->setCoreBool(TCN_ENABLE_TRACE, true, c);
            TraceConfigItems_EnableCoreOptions(items, c);
            // The group includes the overflow threshold, which stays fixed
            // where the FIFO level cannot be configured (step 2); enabling it
            // here would offer a setting the hardware does not have.
            if (!items->getCoreBool(TCN_FIFO_LEVEL_CONFIGURABLE, c))
                items->setCoreDisabled(TCN_OVERFLOW_THRESHOLD, true, c);
        }
        if (has_ts_source) {
            items->setDisabled(TCN_TIMESTAMPS_SOURCE, false);
            items->setTemporary(TCN_TIMESTAMPS_SOURCE, false);
        }
    }

    // 5.
    items->setCoreUnavailable(TCN_CORESIGHT_TIMESTAMP_INTERPOLATED_BITS,
                              !items->getBool(TCN_PER_CORE_INTERPOLATED_TIMESTAMPS), c);
}

void TraceConfigItems_UpdateEtm4Core(TraceConfigItems* items, const char*, i32 c) {
    // Path availability and data trace are read once, before any of the steps below change items.
    const bool path = TraceConfigItems_CorePathAvailable(items, c);
    const bool data_trace = items->getCoreBool(TCN_DATA_TRACE, c);

    // 1. Data trace sub-items.
    if (path) {
        items->setCoreUnavailable(TCN_UNCORRELATED_DATA, !data_trace, c);
        items->setCoreUnavailable(TCN_DATA_ANALYSIS_SIZE, !data_trace, c);
        items->setCoreUnavailable(TCN_DATA_TRANSFER_TYPE, !data_trace, c);
        items->setCoreUnavailable(TCN_DATA_ADDRESS_VALUE, !data_trace, c);
    }
    // 2.
    if (hands_off(items)) items->setCoreDisabled(TCN_DATA_TRANSFER_TYPE, true, c);

    // 3. Conditional instruction trace follows the traced data transfers.
    if (items->findCore(TCN_CONDITIONAL_INSTRUCTIONS, c) != nullptr) {
        // Any transfer type outside 0..3 is treated as row 3.
        i32 t = items->getCoreChoiceInt(TCN_DATA_TRANSFER_TYPE, c);
        if (t < 0 || t > 3) t = 3;  // not a transfer type: both
        // With data trace on, the allowed rows are row t plus rows 3 and 4 (0x18). With t = 1 the
        // mask is 0x1A, offering rows 1, 3 and 4. With data trace off, all five rows (0x1F) are
        // offered.
        const u64 mask = data_trace ? ((u64(1) << t) | 0x18) : 0x1F;
        // The current choice is read before setCoreChoicesFromMask rebuilds the list, so the
        // user's selection can be restored afterwards.
        const i32 before = items->getCoreChoiceInt(TCN_CONDITIONAL_INSTRUCTIONS, c);
        items->setCoreChoicesFromMask(TCN_CONDITIONAL_INSTRUCTIONS, ARM_COND_INST_COUNT, ARM_COND_INST_CHOICES,
                                      "All", ARM_COND_INST_INTS, mask, c);
        // The stored value 7 maps to row 4, which both masks always allow. Any other value is used
        // as the row index itself.
        i32 row = before == 7 ? 4 : before;
        // An out-of-range or no longer allowed row falls back to row t, and row t is always in the
        // mask. For example, before = 2 with t = 1 and data trace on falls back to row 1.
        if (row < 0 || row > 4 || !((mask >> row) & 1u)) row = t;
        items->setCoreChoice(TCN_CONDITIONAL_INSTRUCTIONS, ARM_COND_INST_CHOICES[row], c);
    }

    // 4. Cycle counting options.
    if (path) {
        // Threshold and smoothing are offered only with cycle-accurate trace. When it is off,
        // their values are left untouched.
        const bool ca = items->getCoreBool(TCN_CYCLE_ACCURATE, c);
        items->setCoreUnavailable(TCN_CYCLE_COUNT_THRESHOLD, !ca, c);
        items->setCoreUnavailable(TCN_SMOOTH_CYCLE_COUNT, !ca, c);
        if (ca) {
            // A threshold above 200 forces smoothing on and locks it. For example, 256 locks
            // smoothing on, while 200 leaves it free.
            const bool large = items->getCoreNum(TCN_CYCLE_COUNT_THRESHOLD, c) > 200;
            if (large) items->setCoreBool(TCN_SMOOTH_CYCLE_COUNT, true, c);
            items->setCoreDisabled(TCN_SMOOTH_CYCLE_COUNT, large, c);
        }
    }

    // 5. ATB trigger: needs the hardware and, on ARMv8-M, an on-chip sink.
    if (items->findCore(TCN_USE_ATBTRIG, c) != nullptr) {
        // Use ATB trigger follows the core's ID register field, so any user setting is overwritten
        // on every pass. An ARMv8-M core additionally needs a non-probe sink.
        bool on = items->getCoreNum(TCN_ETM4_TRCIDR5_ATBTRIG, c) != 0;
        if (on && items->getCoreBool(TCN_ARMV8M, c)) on = !is_probe_kind(TraceConfigItems_TraceSinkKind(items));
        items->setCoreBool(TCN_USE_ATBTRIG, on, c);
    }
}

// Applies the ETMv3 rules from the core's configuration, system configuration and ID register
// values. Step 5 runs last, so simple trace options override the earlier steps.
void TraceConfigItems_UpdateEtm3Core(TraceConfigItems* items, const char*, i32 c) {
    const u64 cfg = items->getCoreNum(TCN_ETMCONFIG_REGISTER_VALUE, c);
    const u64 sys = items->getCoreNum(TCN_SYSCONFIG_REGISTER_VALUE, c);
    const u64 id = items->getCoreNum(TCN_ETM_ID_REGISTER_VALUE, c);
    const u64 dtns = items->getCoreNum(TCN_DATA_TRACE_NOT_SUPPORTED, c);
    const bool off_hands = hands_off(items);

    // 1. Data capture choices the hardware supports.
    const u64 allowed = (dtns ^ 3) & 3;
    u64 m = 0;
    for (u64 r = 0; r < 4; ++r)
        if ((r & ~allowed) == 0) m |= u64(1) << r;
    if (m == 0) m = 1;
    // The row to select is chosen by next_row_in_mask from the current choice and m, before the
    // list is rebuilt.
    const i32 dc_row = next_row_in_mask(items->getCoreChoiceInt(TCN_DATA_CAPTURE, c), m, ARM_DATA_CAPTURE_COUNT);
    items->setCoreChoicesFromMask(TCN_DATA_CAPTURE, ARM_DATA_CAPTURE_COUNT, ARM_DATA_CAPTURE_CHOICES,
                                  ARM_DATA_CAPTURE_CHOICES[dc_row], ARM_DATA_CAPTURE_INTS, m, c);
    // With only row 0 possible, there is nothing to choose, so the item is hidden.
    items->setCoreHidden(TCN_DATA_CAPTURE, m == 1, c);
    // The bit mask 10 tests rows 1 and 3, the same rows for which step 3 leaves coprocessor trace
    // enabled. With m = 5, both coprocessor items are hidden.
    const bool no_values = (m & 10) == 0;
    items->setCoreHidden(TCN_TRACE_COPROCESSOR_REGISTERS, no_values, c);
    items->setCoreHidden(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, no_values, c);

    // 2. Data-only trace.
    if (m == 1 || ((id >> 4) & 15) == 0 || items->getCoreBool(TCN_NO_DATA_ONLY, c)) {
        items->setCoreBool(TCN_DATA_ONLY_TRACE, false, c);
        items->setCoreHidden(TCN_DATA_ONLY_TRACE, true, c);
    } else {
        items->setCoreHidden(TCN_DATA_ONLY_TRACE, false, c);
    }
    // The capture row is read again after the rebuild above, so the later steps see the row
    // actually selected.
    const i32 dc = items->getCoreChoiceInt(TCN_DATA_CAPTURE, c);
    if (dc == 0) {
        items->setCoreDisabled(TCN_DATA_ONLY_TRACE, true, c);
        items->setCoreBool(TCN_DATA_ONLY_TRACE, false, c);
    } else {
        items->setCoreDisabled(TCN_DATA_ONLY_TRACE, false, c);
    }

    // 3. Coprocessor register trace needs data values.
    if (dc == 0 || dc == 2) {
        items->setCoreBool(TCN_TRACE_COPROCESSOR_REGISTERS, false, c);
        items->setCoreDisabled(TCN_TRACE_COPROCESSOR_REGISTERS, true, c);
    } else if (!off_hands) {
        items->setCoreDisabled(TCN_TRACE_COPROCESSOR_REGISTERS, false, c);
    }
    if (!items->getCoreBool(TCN_TRACE_COPROCESSOR_REGISTERS, c)) {
        items->setCoreBool(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, false, c);
        items->setCoreDisabled(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, true, c);
    } else if (!off_hands) {
        items->setCoreDisabled(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, false, c);
    }

    // 4. Overflow prevention.
    const bool offered = ((cfg >> 23) & 1) != 0 && (sys & 0x100) != 0;
    u64 pmask;
    i32 prow;
    // Three cases. If offered with capture row 0, only row 0 is allowed. If offered otherwise,
    // rows 0 and 1 are allowed and the current choice is kept via next_row_in_mask. If not
    // offered, only row 1 is allowed.
    if (offered && dc == 0) {
        pmask = 1;
        prow = 0;
    } else if (offered) {
        pmask = 3;
        prow = next_row_in_mask(items->getCoreChoiceInt(TCN_PREVENT_OVERFLOW_BY, c), pmask, ARM_OVERFLOW_COUNT);
    } else {
        pmask = 2;
        prow = 1;
    }
    items->setCoreChoicesFromMask(TCN_PREVENT_OVERFLOW_BY, ARM_OVERFLOW_COUNT, ARM_OVERFLOW_CHOICES,
                                  ARM_OVERFLOW_CHOICES[prow], ARM_OVERFLOW_INTS, pmask, c);
    // The choice and threshold are locked when prevention is not offered and capture row is 0, or
    // under hands-off.
    const bool lock = (!offered && dc == 0) || off_hands;
    items->setCoreDisabled(TCN_PREVENT_OVERFLOW_BY, lock, c);
    items->setCoreDisabled(TCN_OVERFLOW_THRESHOLD, lock, c);

    // 5. Simple trace options fix the rest.
    if (items->getBool(TCN_SIMPLE_TRACE_OPTIONS)) {
        // The source ID becomes the core number plus one, so core 0 gets 1 and core 3 gets 4.
        items->setCoreNum(TCN_CORE_CORESIGHT_SOURCE_ID, u64(c + 1), c);
        items->setCoreHidden(TCN_CORE_CORESIGHT_SOURCE_ID, true, c);
        items->setCoreBool(TCN_DATA_ONLY_TRACE, false, c);
        items->setCoreHidden(TCN_DATA_ONLY_TRACE, true, c);
        items->setCoreBool(TCN_TRACE_COPROCESSOR_REGISTERS, true, c);
        items->setCoreHidden(TCN_TRACE_COPROCESSOR_REGISTERS, true, c);
        items->setCoreBool(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, true, c);
        items->setCoreHidden(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, true, c);
        items->setCoreBool(TCN_BREAK_ON_TRIGGER, false, c);
        items->setCoreHidden(TCN_BREAK_ON_TRIGGER, true, c);
        items->setCoreNum(TCN_ASIC_CONTROL, 0, c);
        items->setCoreHidden(TCN_ASIC_CONTROL, true, c);
        items->setCoreHidden(TCN_PREVENT_OVERFLOW_BY, true, c);
        items->setCoreNum(TCN_OVERFLOW_THRESHOLD, 0, c);
        items->setCoreHidden(TCN_OVERFLOW_THRESHOLD, true, c);
    }
}

// Hides the ETMv3-only items for a PTM core. Nothing here unhides them.
void TraceConfigItems_UpdatePtmCore(TraceConfigItems* items, const char*, i32 c) {
    items->setCoreHidden(TCN_PREVENT_OVERFLOW_BY, true, c);
    items->setCoreHidden(TCN_DATA_CAPTURE, true, c);
    items->setCoreHidden(TCN_DATA_ONLY_TRACE, true, c);
    items->setCoreHidden(TCN_TRACE_COPROCESSOR_REGISTERS, true, c);
    items->setCoreHidden(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, true, c);
}

// Trace on an auxiliary core is allowed only with a path to the sink and CoreSight as the
// timestamps source. Otherwise it is switched off and both its items are locked.
void TraceConfigItems_UpdateAuxiliaryCore(TraceConfigItems* items, const char*, i32 c) {
    if (TraceConfigItems_CorePathAvailable(items, c) &&
        items->getChoiceInt(TCN_TIMESTAMPS_SOURCE) == TS_SOURCE_CORESIGHT) {
        items->setCoreDisabled(TCN_ENABLE_TRACE, false, c);
        items->setCoreDisabled(TCN_CORE_CORESIGHT_SOURCE_ID, false, c);
    } else {
        items->setCoreDisabled(TCN_ENABLE_TRACE, true, c);
        items->setCoreBool(TCN_ENABLE_TRACE, false, c);
        items->setCoreDisabled(TCN_CORE_CORESIGHT_SOURCE_ID, true, c);
    }
}

// Here h is the index of an HTM unit passed by the caller, not a loop core. A missing output item
// leaves the ID and data items unchanged.
void TraceConfigItems_UpdateHtm(TraceConfigItems* items, const char*, i32 h) {
    if (items->findCore(TCN_HTM_OUTPUT_ENABLED, h) == nullptr) return;
    const bool off = !items->getCoreBool(TCN_HTM_OUTPUT_ENABLED, h);
    // The ID and data-address items are locked whenever HTM output is off.
    items->setCoreDisabled(TCN_HTM_CORESIGHT_ID, off, h);
    items->setCoreDisabled(TCN_HTM_DATA_ADDRESS_VALUE, off, h);
}

// ---------------------------------------------------------------------------
// Target-wide rules
// ---------------------------------------------------------------------------

void TraceConfigItems_UpdateSinkAndPorts(TraceConfigItems* items, const char* changed) {
    // Applies the target-wide sink, port, source ID, timestamps source and ITM rules. It ends by
    // running the HTM rule for the unit named by the target-wide HTM core item.
    const bool has_sink = items->getBool(TCN_ETM_HAS_TRACE_SINK);

    // 1. The trace sink decides between trace port, on-chip buffer and ETR.
    if (has_sink) {
        const i32 kind = TraceConfigItems_TraceSinkKind(items);
        // The embedded buffer flag is derived from the sink kind only while the sink is in use.
        // Otherwise TraceConfigItems_UpdateBufferAndTimestamps decides it.
        if (items->getBool(TCN_USE_TRACE_SINK)) items->setBool(TCN_USE_EMBEDDED_TRACE_BUFFER, !is_probe_kind(kind));
        const bool not_etr = kind != TRACE_SINK_KIND_ETR;
        const TraceConfigItem* etr_size = items->find(TCN_ETR_SIZE);
        // An ETR size item marked temporary keeps its availability. The base address and AXI
        // control items always follow the sink kind.
        if (etr_size != nullptr && !etr_size->temporary) items->setUnavailable(TCN_ETR_SIZE, not_etr);
        items->setUnavailable(TCN_ETR_BASE_ADDRESS, not_etr);
        items->setUnavailable(TCN_ETR_AXICTL, not_etr);
    }

    // 2. Port options.
    const bool cs_target = items->getBool(TCN_CORESIGHT_TARGET);
    items->setHidden(TCN_PORT_MODE, cs_target);
    items->setHidden(TCN_PORT_SIZE, cs_target);
    // The CoreSight port width is shown only for a CoreSight target that has neither HSST nor an
    // ETB as its only buffer.
    items->setHidden(TCN_CORESIGHT_PORT_SIZE,
                     !(cs_target && !items->getBool(TCN_HSST) && !items->getBool(TCN_ONLY_HAS_ETB)));

    // 3. The single-core CoreSight source ID.
    if (items->getBool(TCN_SHOW_SINGLE_CORE_CORESIGHT_ID)) {
        items->setHidden(TCN_CORESIGHT_SOURCE_ID, !cs_target);
    } else {
        const bool multicore =
            (items->getBool(TCN_PTM_PLUGIN_SUPPORTS_MULTICORE) && items->getBool(TCN_PTM_LANYARD_SUPPORTS_MULTICORE)) ||
            (items->getBool(TCN_ETM3_PLUGIN_SUPPORTS_MULTICORE) &&
             items->getBool(TCN_ETM3_LANYARD_SUPPORTS_MULTICORE)) ||
            (items->getBool(TCN_ETM4_PLUGIN_SUPPORTS_MULTICORE) &&
             items->getBool(TCN_ETM4_LANYARD_SUPPORTS_MULTICORE)) ||
            items->getBool(TCN_STM_SEPARATE_PLUGIN);
        // When any trace type is multicore-capable in both plugin and Lanyard, or STM has a
        // separate plugin, the single source ID is hidden for every target.
        items->setHidden(TCN_CORESIGHT_SOURCE_ID, multicore ? true : !cs_target);
    }

    // 4. CoreSight trace ports.
    if (items->getBool(TCN_HAS_CORESIGHT)) {
        // A CoreSight trace port fixes half-rate clocking and, when the choices exist, sets port
        // mode "Dynamic" and port size "32 bit".
        items->setBool(TCN_HALF_RATE_CLOCKING, true);
        items->setHidden(TCN_HALF_RATE_CLOCKING, true);
        if (items->find(TCN_PORT_MODE) != nullptr && items->isValidChoice(TCN_PORT_MODE, "Dynamic"))
            items->setChoice(TCN_PORT_MODE, "Dynamic");
        if (items->find(TCN_PORT_SIZE) != nullptr && items->isValidChoice(TCN_PORT_SIZE, "32 bit"))
            items->setChoice(TCN_PORT_SIZE, "32 bit");

        u64 sizes = items->getNum(TCN_CORESIGHT_SUPPORTED_PORT_SIZES);
        if (has_sink) {
            // A per-sink override item is looked up by name. Sink choice 3 gives "<name> (Sink
            // 0x00000003)". When that item exists, it replaces the target-wide sizes.
            OwnedText per_sink(gen_sprintf_alloc("%s (Sink 0x%08x)", TCN_CORESIGHT_SUPPORTED_PORT_SIZES,
                                                 u32(items->getChoiceInt(TCN_TRACE_SINK))));
            if (items->find(per_sink) != nullptr) sizes = items->getNum(per_sink);
        }
        // One bit per width of 1 to 32 bits.
        sizes &= 0xFFFFFFFFu;
        // The empty-mask fallback 8 sets bit 3, which offers width 4 only.
        if (sizes == 0) sizes = 8;
        i32 width = items->getChoiceInt(TCN_CORESIGHT_PORT_SIZE);
        // An invalid or unsupported width is replaced by the first supported width of 4 or more.
        // If none exists, the highest supported width below 4 is used. For example, sizes 0b1010
        // give 4, sizes 0b0011 give 2, and sizes 0x80 give 8.
        if (width < 1 || width > 32 || !((sizes >> (width - 1)) & 1u)) {
            for (i32 bit = 0; bit < 32; ++bit) {
                if (!((sizes >> bit) & 1u)) continue;
                width = bit + 1;
                if (width >= 4) break;
            }
        }
        // Because sizes is never zero here, width always lies in 1..32, so width - 1 is a valid
        // choice index.
        items->setChoicesFromMask(TCN_CORESIGHT_PORT_SIZE, ARM_CS_PORT_SIZE_COUNT, ARM_CS_PORT_SIZE_CHOICES,
                                  ARM_CS_PORT_SIZE_CHOICES[width - 1], ARM_CS_PORT_SIZE_INTS, sizes);
        items->setDisabled(TCN_CORESIGHT_PORT_SIZE, items->getBool(TCN_USE_EMBEDDED_TRACE_BUFFER));
    }

    // 5. Timestamp sources the target can offer.
    if (items->find(TCN_TIMESTAMPS_SOURCE) != nullptr) {
        // Bit 0 is always offered. Bit 2 is added with CoreSight timestamp support, and bit 1 only
        // when trace goes off-chip and no auxiliary core is traced. A mask of exactly 1 leaves
        // nothing to choose, so the item is disabled.
        u64 mask = 1;
        if (items->getBool(TCN_CORESIGHT_TIMESTAMPS_SUPPORT)) mask |= 4;
        if (!items->getBool(TCN_USE_EMBEDDED_TRACE_BUFFER) && !TraceConfigItems_AuxiliaryCoreTraced(items))
            mask |= 2;
        const i32 row = next_row_in_mask(items->getChoiceInt(TCN_TIMESTAMPS_SOURCE), mask, ARM_TS_SOURCE_COUNT);
        items->setChoicesFromMask(TCN_TIMESTAMPS_SOURCE, ARM_TS_SOURCE_COUNT, ARM_TS_SOURCE_CHOICES,
                                  ARM_TS_SOURCE_CHOICES[row], ARM_TS_SOURCE_INTS, mask);
        items->setDisabled(TCN_TIMESTAMPS_SOURCE, mask == 1);
    }

    // 6. Instrumentation trace.
    if (!cs_target) {
        items->setHidden(TCN_ENABLE_ITM_TRACE, true);
        items->setHidden(TCN_ITM_SOURCE_ID, true);
        items->setHidden(TCN_ENABLE_ITM_PID, true);
        items->setHidden(TCN_ITM_PID_PORT, true);
    }
    const bool itm = items->getBool(TCN_ENABLE_ITM_TRACE);
    items->setDisabled(TCN_ITM_SOURCE_ID, !itm);
    items->setDisabled(TCN_ENABLE_ITM_PID, !itm);
    // The PID port needs both ITM trace and ITM PID enabled.
    items->setDisabled(TCN_ITM_PID_PORT, !(itm && items->getBool(TCN_ENABLE_ITM_PID)));

    // 7.
    if (items->find(TCN_HTM_CORE) != nullptr)
        TraceConfigItems_UpdateHtm(items, changed, i32(items->getNum(TCN_HTM_CORE)));
}

void TraceConfigItems_UpdateBufferAndTimestamps(TraceConfigItems* items, const char*) {
    // Until target capabilities have been read, none of the buffer or timestamp rules apply.
    if (items->getBool(TCN_TARGET_CAPABILITIES_NOT_READ)) return;

    // 1.
    items->setBool(TCN_TRACE_THROUGH_POWER_ON_RESET, false);
    items->setHidden(TCN_TRACE_THROUGH_POWER_ON_RESET, true);

    // 2. The embedded trace buffer, unless the trace sink decides it.
    if (!(items->getBool(TCN_ETM_HAS_TRACE_SINK) && items->getBool(TCN_USE_TRACE_SINK))) {
        if (!items->getBool(TCN_HAS_ETB)) {
            items->setBool(TCN_USE_EMBEDDED_TRACE_BUFFER, false);
            items->setDisabled(TCN_USE_EMBEDDED_TRACE_BUFFER, true);
        } else if (items->getBool(TCN_ONLY_HAS_ETB)) {
            items->setBool(TCN_USE_EMBEDDED_TRACE_BUFFER, true);
            items->setDisabled(TCN_USE_EMBEDDED_TRACE_BUFFER, true);
        } else {
            items->setDisabled(TCN_USE_EMBEDDED_TRACE_BUFFER, false);
        }
    }

    const bool supported = items->getBool(TCN_TIMESTAMPS_SUPPORTED);
    if (items->find(TCN_TIMESTAMPS_SOURCE) != nullptr) {
        // 3. The source decides.
        const i32 source = items->getChoiceInt(TCN_TIMESTAMPS_SOURCE);
        // With a supported, non-none source, timestamps are forced on, and the CoreSight-specific
        // items are offered only for the CoreSight source. Otherwise timestamps are forced off.
        if (supported && source != TS_SOURCE_NONE) {
            items->setBool(TCN_TIMESTAMPS, true);
            const bool not_cs = source != TS_SOURCE_CORESIGHT;
            items->setUnavailable(TCN_CORESIGHT_TIMESTAMP_GENERATION_PERIOD, not_cs);
            items->setUnavailable(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, not_cs);
            items->setUnavailable(TCN_PER_CORE_INTERPOLATED_TIMESTAMPS, not_cs);
        } else {
            items->setBool(TCN_TIMESTAMPS, false);
            items->setUnavailable(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, true);
            items->setUnavailable(TCN_CORESIGHT_TIMESTAMP_GENERATION_PERIOD, true);
            items->setUnavailable(TCN_PER_CORE_INTERPOLATED_TIMESTAMPS, false);
        }
    } else {
        // 4. Probe timestamps only, and not into an on-chip buffer.
        if (supported && !items->getBool(TCN_USE_EMBEDDED_TRACE_BUFFER)) {
            items->setDisabled(TCN_TIMESTAMPS, false);
        } else {
            items->setBool(TCN_TIMESTAMPS, false);
            items->setDisabled(TCN_TIMESTAMPS, true);
        }
        if (!supported) items->setHidden(TCN_TIMESTAMPS, true);
    }

    // 5. An embedded buffer limits the buffer size.
    if (items->getBool(TCN_USE_EMBEDDED_TRACE_BUFFER) && items->getNum(TCN_ETR_SIZE) == 0) {
        const u64 etb = items->getNum(TCN_ETB_BYTES);
        if (items->getNum(TCN_BUFFER_SIZE) > etb) items->setNum(TCN_BUFFER_SIZE, etb);
    }
}

// When tracing into an embedded buffer, port mode is reduced to row 0 (mask 1) and port size to
// row 4 (mask 0x10), and both are locked. The CoreSight port width is locked too.
void TraceConfigItems_UpdateEtbPort(TraceConfigItems* items, const char*) {
    if (items->getBool(TCN_TARGET_CAPABILITIES_NOT_READ)) return;
    items->setBool(TCN_HALF_RATE_CLOCKING, true);
    items->setHidden(TCN_HALF_RATE_CLOCKING, true);
    if (items->getBool(TCN_USE_EMBEDDED_TRACE_BUFFER)) {
        items->setChoicesFromMask(TCN_PORT_MODE, ARM_PORT_MODE_COUNT, ARM_PORT_MODE_CHOICES, "Dynamic",
                                  ARM_PORT_MODE_INTS, 1);
        items->setDisabled(TCN_PORT_MODE, true);
        items->setChoicesFromMask(TCN_PORT_SIZE, ARM_PORT_SIZE_COUNT, ARM_PORT_SIZE_CHOICES, "32 bit",
                                  ARM_PORT_SIZE_INTS, 0x10);
        items->setDisabled(TCN_PORT_SIZE, true);
        items->setDisabled(TCN_CORESIGHT_PORT_SIZE, true);
    }
}

// The unsupported flag is set only when the sink is not a probe kind and every core in the range
// is ETMv4 with ARMv8-M or ARMv7-M. The first core that fails clears it. An empty range leaves it
// set for a non-probe sink.
void TraceConfigItems_UpdateRetrieveOnBufferFill(TraceConfigItems* items, const char*) {
    if (items->find(TCN_RETRIEVE_ON_BUFFER_FILL_UNSUPPORTED) == nullptr) return;
    bool on = !is_probe_kind(TraceConfigItems_TraceSinkKind(items));
    if (on) {
        const CoreRange range = arm_cfg::core_range(items);
        for (i32 c = range.first; c <= range.last; ++c) {
            const bool m_profile = items->getCoreBool(TCN_ARMV8M, c) || items->getCoreBool(TCN_ARMV7M, c);
            if (items->getCoreNum(TCN_TRACE_ARCHITECTURE, c) != TRACE_ARCH_ETMV4 || !m_profile) {
                on = false;
                break;
            }
        }
    }
    items->setBool(TCN_RETRIEVE_ON_BUFFER_FILL_UNSUPPORTED, on);
}

// The architecture scan runs before the target-wide rules. Sinks, ports and timestamps always run,
// the ETB port rule only with an ETMv3 or PTM core, and the retrieve rule only with an ETMv4 core.
void TraceConfigItems_UpdateGlobal(TraceConfigItems* items, const char* changed) {
    bool etm3 = false, ptm = false, etm4 = false;
    const CoreRange range = arm_cfg::core_range(items);
    for (i32 c = range.first; c <= range.last; ++c) {
        const u64 arch = items->getCoreNum(TCN_TRACE_ARCHITECTURE, c);
        etm3 |= arch == TRACE_ARCH_ETMV3;
        ptm |= arch == TRACE_ARCH_PTM;
        etm4 |= arch == TRACE_ARCH_ETMV4;
    }
    TraceConfigItems_UpdateSinkAndPorts(items, changed);
    TraceConfigItems_UpdateBufferAndTimestamps(items, changed);
    if (etm3 || ptm) TraceConfigItems_UpdateEtbPort(items, changed);
    if (etm4) TraceConfigItems_UpdateRetrieveOnBufferFill(items, changed);
}

// Returns true when gen_strieq reports a match between the changed item's name and the trace sink
// item's name.
bool TraceConfigItems_ChangeIsTraceSink(const char* changed) { return gen_strieq(changed, TCN_TRACE_SINK) != 0; }

// A copy of the whole item list is taken first, so the result can report whether any rule changed
// anything. Per core, the common rules run before the architecture rules, which can then read
// their results. The target-wide rules run after all cores.
bool TraceConfigItems_UpdateDependencies(TraceConfigItems* items, const char* changed) {
    const TraceConfigItems before(*items);
    const CoreRange range = arm_cfg::core_range(items);
    for (i32 c = range.first; c <= range.last; ++c) {
        const u64 arch = items->getCoreNum(TCN_TRACE_ARCHITECTURE, c);
        if (items->findCore(TCN_ENABLE_TRACE, c) != nullptr) TraceConfigItems_UpdateCoreCommon(items, changed, c);
        switch (arch) {
        case TRACE_ARCH_ETMV3: TraceConfigItems_UpdateEtm3Core(items, changed, c); break;
        case TRACE_ARCH_PTM: TraceConfigItems_UpdatePtmCore(items, changed, c); break;
        case TRACE_ARCH_ETMV4: TraceConfigItems_UpdateEtm4Core(items, changed, c); break;
        case TRACE_ARCH_AUXILIARY: TraceConfigItems_UpdateAuxiliaryCore(items, changed, c); break;
        default: break;
        }
        // The per-core HTM item holds an HTM unit index. That index, not c, is passed to
        // TraceConfigItems_UpdateHtm.
        if (items->findCore(TCN_HTM_CORE, c) != nullptr) {
            OwnedText htm(arm_cfg::core_name(TCN_HTM_CORE, c));
            TraceConfigItems_UpdateHtm(items, changed, i32(items->getNum(htm)));
        }
    }
    TraceConfigItems_UpdateGlobal(items, changed);
    return !items->equals(before);
}

void TraceConfigItems_UpdateTimestampsSourceScope(const TraceConfigItems* at_start, TraceConfigItems* proposed,
                                                  const char* changed) {
    // Only acts when always-enabled QTP timestamps are set, the changed item is the timestamps
    // source, and that item exists.
    if (!proposed->getBool(TCN_ALWAYS_ENABLE_QTP_TIMESTAMPS) || !gen_strieq(changed, TCN_TIMESTAMPS_SOURCE) ||
        proposed->find(TCN_TIMESTAMPS_SOURCE) == nullptr)
        return;
    const bool now_cs = proposed->getChoiceInt(TCN_TIMESTAMPS_SOURCE) == TS_SOURCE_CORESIGHT;
    const bool was_cs = at_start->getChoiceInt(TCN_TIMESTAMPS_SOURCE) == TS_SOURCE_CORESIGHT;
    // Scope 0 is used only when the source has just become CoreSight; every other case uses 2. For
    // example, a non-CoreSight source at start changed to CoreSight gives 0, while CoreSight both
    // before and after gives 2.
    proposed->setScope(TCN_TIMESTAMPS_SOURCE, now_cs && !was_cs ? 0 : 2);
}
