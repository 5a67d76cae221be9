// ETMv1, ETMv3 and PTM option set-up from the trace unit's registers.
#include "coresight/etm_ptm_setup.h"

#include "coresight/arm_config_internal.h"
#include "coresight/arm_config_items.h"

using arm_cfg::CoreRange;
using arm_cfg::next_row_in_mask;


// Bit 31 of the configuration register selects the source: with it set, major is ID bits 8-11 plus
// one and minor is ID bits 4-7; without it, major is 1 and minor comes from configuration bits
// 28-30.
u32 TraceConfigItems_ComputeEtmVersion(u32 cfg, u32 id) {
    u32 major, minor;
    if (cfg & 0x80000000u) {
        // The ETM has an ID register.
        major = ((id >> 8) & 15) + 1;
        minor = (id >> 4) & 15;
    } else {
        major = 1;
        // Codes 4, 5 and 7 are remapped (4 to minor 2, 5 and 7 to minor 3); the others pass
        // through as the minor number.
        switch ((cfg >> 28) & 7) {
        case 4: minor = 2; break;
        case 5:
        case 7: minor = 3; break;
        default: minor = (cfg >> 28) & 7; break;  // 0, 1, 2, 3, 6
        }
    }
    // Example: ID bits 8-11 = 2 and bits 4-7 = 1 give 3 * 100 + 1 = 301; without an ID register,
    // code 5 gives 103.
    return major * 100 + minor;
}

u32 TraceConfigItems_GetEtmVersion(TraceConfigItems* items, i32 core) {
    const u64 stored = items->getCoreNum(TCN_ETM_VERSION, core);
    // A stored zero counts as unset, so the version is then recomputed from the registers.
    if (stored != 0) return u32(stored);
    const u32 version = TraceConfigItems_ComputeEtmVersion(u32(items->getCoreNum(TCN_ETMCONFIG_REGISTER_VALUE, core)),
                                                           u32(items->getCoreNum(TCN_ETM_ID_REGISTER_VALUE, core)));
    // While the core's capabilities are unread the computed value is returned but not stored, so a
    // later call recomputes it from the registers once they are read.
    if (!items->getCoreBool(TCN_TARGET_CAPABILITIES_NOT_READ, core)) {
        // A core whose registers are per-core items keeps its version per
        // core too, so that another core never reads it as its own.
        if (items->findCore(TCN_ETMCONFIG_REGISTER_VALUE, core) != nullptr &&
            items->findCore(TCN_ETM_VERSION, core) == nullptr)
            items->addCoreNum(TCN_ETM_VERSION, version, core, true);
        else
            items->setCoreNum(TCN_ETM_VERSION, version, core, true);
    }
    return version;
}

// Does nothing until the capabilities are read; the buffer and timestamp rules run before the
// per-core rules.
void TraceConfigItems_UpdateCores(TraceConfigItems* items, const char* changed) {
    if (items->getBool(TCN_TARGET_CAPABILITIES_NOT_READ)) return;
    TraceConfigItems_UpdateBufferAndTimestamps(items, changed);
    const CoreRange range = arm_cfg::core_range(items);
    // Only with a multicore first-core item and more than one core in range are cores without
    // their own "Enable Trace" item skipped.
    const bool several = items->find(TCN_MULTICORE_FIRST_CORE) != nullptr && range.last > range.first;
    for (i32 c = range.first; c <= range.last; ++c) {
        if (several && items->findCore(TCN_ENABLE_TRACE, c) == nullptr) continue;
        TraceConfigItems_UpdateCoreCommon(items, changed, c);
    }
    TraceConfigItems_SetEtmHelpKeys(items);
}

void TraceConfigItems_UpdateEtmPort(TraceConfigItems* items, const char* changed) {
    const u32 cfg = u32(items->getNum(TCN_ETMCONFIG_REGISTER_VALUE));
    const u32 sys = u32(items->getNum(TCN_SYSCONFIG_REGISTER_VALUE));

    // 1.
    TraceConfigItems_UpdateSinkAndPorts(items, changed);
    // Sinks and ports are updated before the cores, and both before the port options below.
    TraceConfigItems_UpdateCores(items, changed);

    // 2. No cycle accuracy into an embedded buffer.
    if (items->getBool(TCN_USE_EMBEDDED_TRACE_BUFFER)) {
        items->setBool(TCN_CYCLE_ACCURATE, false);
        items->setDisabled(TCN_CYCLE_ACCURATE, true);
    } else if (!items->getBool(TCN_NO_CYCLE_ACCURATE)) {
        // With no-cycle-accurate set, the item's disabled state is left as it was.
        items->setDisabled(TCN_CYCLE_ACCURATE, false);
    }

    // 3. Supported port modes and sizes.
    const bool old_etm = ((cfg >> 28) & 7) < 2;
    u64 modes, sizes;
    if (old_etm) {
        modes = 7;
        sizes = 7;  // 4, 8 and 16 bits
    } else {
        // Port modes come from system configuration bits 5-7; an empty mask falls back to row 0.
        modes = (sys >> 5) & 7;
        if (modes == 0) modes = 1;
        // System configuration bits 0-2 = n give the lowest n+1 size rows: n = 2 gives (2 << 2) -
        // 1 = 7.
        sizes = (u64(2) << (sys & 7)) - 1;
    }

    // 4.
    const i32 mode_row = next_row_in_mask(items->getChoiceInt(TCN_ETMV1_PORT_MODE), modes, ARM_ETMV1_PORT_MODE_COUNT);
    items->setChoicesFromMask(TCN_ETMV1_PORT_MODE, ARM_ETMV1_PORT_MODE_COUNT, ARM_ETMV1_PORT_MODE_CHOICES,
                              ARM_ETMV1_PORT_MODE_CHOICES[mode_row], ARM_ETMV1_PORT_MODE_INTS, modes);

    // 5.
    if (items->getBool(TCN_NO_16BIT)) {
        // Only the two lowest size rows survive; a mask holding only row 2 (4) becomes 0 and then
        // row 0.
        sizes &= 3;
        if (sizes == 0) sizes = 1;
    }
    const i32 size_row = next_row_in_mask(items->getChoiceInt(TCN_PORT_SIZE), sizes, ARM_PORT_SIZE_COUNT);
    items->setChoicesFromMask(TCN_PORT_SIZE, ARM_PORT_SIZE_COUNT, ARM_PORT_SIZE_CHOICES,
                              ARM_PORT_SIZE_CHOICES[size_row], ARM_PORT_SIZE_INTS, sizes);

    // 6. Half-rate clocking.
    if (old_etm) {
        items->setBool(TCN_HALF_RATE_CLOCKING, false);
    } else if (!(sys & 0x8) || items->getBool(TCN_NO_HALFRATE)) {
        items->setBool(TCN_HALF_RATE_CLOCKING, false);
        items->setDisabled(TCN_HALF_RATE_CLOCKING, true);
    } else if (!(sys & 0x10)) {
        items->setBool(TCN_HALF_RATE_CLOCKING, true);
        items->setDisabled(TCN_HALF_RATE_CLOCKING, true);
    } else {
        items->setDisabled(TCN_HALF_RATE_CLOCKING, false);  // the user's choice
    }

    // 7. Overflow prevention by stalling only.
    items->setChoicesFromMask(TCN_PREVENT_OVERFLOW_BY, ARM_OVERFLOW_COUNT, ARM_OVERFLOW_CHOICES, "Stalling CPU",
                              ARM_OVERFLOW_INTS, 1);
    // Both overflow items stay usable only when configuration bit 23 and system bit 8 are both
    // set.
    const bool fifo = (cfg & 0x800000u) != 0 && (sys & 0x100u) != 0;
    items->setDisabled(TCN_PREVENT_OVERFLOW_BY, !fifo);
    items->setDisabled(TCN_OVERFLOW_THRESHOLD, !fifo);

    // 8.
    items->setHidden(TCN_DATA_ONLY_TRACE, true);
    items->setHidden(TCN_TRACE_COPROCESSOR_REGISTERS, true);
    items->setHidden(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, true);
    items->setHidden(TCN_ENABLE_ITM_TRACE, true);
    items->setHidden(TCN_ITM_SOURCE_ID, true);
}

void TraceConfigItems_UpdateFromCapabilities(TraceConfigItems* items, const char* changed) {
    // 1.
    if (items->getBool(TCN_MIXED_CORESIGHT_CONFIG)) {
        TraceConfigItems_UpdateDependencies(items, changed);
        return;
    }
    // 2. Nothing is known about any core yet.
    const CoreRange range = arm_cfg::core_range(items);
    // The loop stops at the first core whose capabilities have been read.
    bool any_read = false;
    for (i32 c = range.first; c <= range.last && !any_read; ++c)
        any_read = !items->getCoreBool(TCN_TARGET_CAPABILITIES_NOT_READ, c);
    if (!any_read) return;

    // 3.
    TraceConfigItems_UpdateCores(items, changed);
    TraceConfigItems_UpdateEtbPort(items, changed);
    for (i32 c = range.first; c <= range.last; ++c) TraceConfigItems_UpdateEtm3Core(items, changed, c);
    const bool cs_target = items->getBool(TCN_CORESIGHT_TARGET);
    TraceConfigItems_UpdateSinkAndPorts(items, changed);
    // With an embedded buffer or a CoreSight target the port mode and size are not touched.
    if (items->getBool(TCN_USE_EMBEDDED_TRACE_BUFFER) || cs_target) return;

    // 4. Port mode: SUPPORTED_MODES_k holds the port sizes of mode row k.
    static const char* const kModeItems[8] = {TCN_SUPPORTED_MODES_0, TCN_SUPPORTED_MODES_1, TCN_SUPPORTED_MODES_2,
                                              TCN_SUPPORTED_MODES_3, TCN_SUPPORTED_MODES_4, TCN_SUPPORTED_MODES_5,
                                              TCN_SUPPORTED_MODES_6, TCN_SUPPORTED_MODES_7};
    u64 mode_sizes[8];
    u64 m = 0;
    for (i32 k = 0; k < 8; ++k) {
        mode_sizes[k] = items->getNum(kModeItems[k]);
        // Row 0 never enters the mode mask, even when its item holds sizes.
        if (k >= 1 && mode_sizes[k] != 0) m |= u64(1) << k;
    }
    i32 mode;
    // With no sizes for rows 1-7, only row 5 is offered and selected.
    if (m == 0) {
        m = u64(1) << 5;  // "1:3"
        mode = 5;
    } else {
        mode = items->getChoiceInt(TCN_PORT_MODE);
        // An invalid current mode is replaced by the first row whose sizes include the current
        // port size, else by the last row with sizes: rows 2 and 4 with the size only in row 4
        // give 4.
        if (mode < 0 || mode > 7 || !((m >> mode) & 1u)) {
            const i32 size_int = items->getChoiceInt(TCN_PORT_SIZE);
            // A size outside 0-63 gives b = 0, so the last row with sizes is chosen.
            const u64 b = size_int >= 0 && size_int < 64 ? u64(1) << size_int : 0;
            for (i32 k = 1; k < 8; ++k) {
                if (mode_sizes[k] == 0) continue;
                mode = k;
                if (mode_sizes[k] & b) break;
            }
        }
    }
    items->setChoicesFromMask(TCN_PORT_MODE, ARM_PORT_MODE_COUNT, ARM_PORT_MODE_CHOICES, ARM_PORT_MODE_CHOICES[mode],
                              ARM_PORT_MODE_INTS, m);
    items->setDisabled(TCN_PORT_MODE, false);

    // 5. Port sizes of the chosen mode.
    u64 s = mode_sizes[mode] & 0xFFFF;
    if (s == 0) s = 1;
    i32 size_row = items->getChoiceInt(TCN_PORT_SIZE);
    // An invalid current size moves to the lowest allowed row: s = 0b1100 gives row 2; s is never
    // zero, so the loop ends.
    if (size_row < 0 || size_row > 15 || !((s >> size_row) & 1u)) {
        size_row = 0;
        while (!((s >> size_row) & 1u)) ++size_row;
    }
    items->setChoicesFromMask(TCN_PORT_SIZE, ARM_PORT_SIZE_COUNT, ARM_PORT_SIZE_CHOICES,
                              ARM_PORT_SIZE_CHOICES[size_row], ARM_PORT_SIZE_INTS, s);
    items->setDisabled(TCN_PORT_SIZE, false);
}

void TraceConfigItems_UpdatePtmFromCapabilities(TraceConfigItems* items, const char* changed) {
    if (items->getBool(TCN_MIXED_CORESIGHT_CONFIG)) {
        TraceConfigItems_UpdateDependencies(items, changed);
        return;
    }
    // Unlike the ETMv3 path, this checks one global capabilities item rather than every core.
    if (items->getBool(TCN_TARGET_CAPABILITIES_NOT_READ)) return;
    TraceConfigItems_UpdateSinkAndPorts(items, changed);
    TraceConfigItems_UpdateCores(items, changed);
    TraceConfigItems_UpdateEtbPort(items, changed);
    const CoreRange range = arm_cfg::core_range(items);
    for (i32 c = range.first; c <= range.last; ++c) TraceConfigItems_UpdatePtmCore(items, changed, c);
    // Runs after every core in range has had its PTM rules applied.
    TraceConfigItems_AddInferBranchTarget(items);
}
