// ARM trace hardware tables and the item queries of the ETMv4 plug-in.
#include "coresight/arm_hw_tables.h"

#include <array>

#include "base/gen_str.h"
#include "coresight/arm_config_internal.h"
#include "coresight/arm_config_items.h"

// ---------------------------------------------------------------------------
// ETMv4 ID-register fields
// ---------------------------------------------------------------------------

#define ETM4_FIELD(reg, field, lowest, width) \
    {"ETM4: " #reg ": " #field, #reg "_" #field, #reg, u8(width), u8(lowest)}

// Each entry names one ETMv4 ID-register field: its per-core item name, its field and register
// names, and its bit span. For example, `ETM4_FIELD(trcidr0, tssize, 24, 4)` covers bits 24 to 27
// of trcidr0. An entry with lowest 0 and width 32 spans the whole register.
const EtmIdRegisterField ETM4_ID_REGISTER_FIELDS[ETM4_ID_REGISTER_FIELD_COUNT] = {
    ETM4_FIELD(trcidr0, instp0, 1, 2),       ETM4_FIELD(trcidr0, trcdata, 3, 2),
    ETM4_FIELD(trcidr0, trcbb, 5, 1),        ETM4_FIELD(trcidr0, trccond, 6, 1),
    ETM4_FIELD(trcidr0, trccci, 7, 1),       ETM4_FIELD(trcidr0, retstack, 9, 1),
    ETM4_FIELD(trcidr0, numevent, 10, 2),    ETM4_FIELD(trcidr0, condtype, 12, 2),
    ETM4_FIELD(trcidr0, trcexdata, 17, 1),   ETM4_FIELD(trcidr0, tssize, 24, 4),
    ETM4_FIELD(trcidr0, commopt, 29, 1),     ETM4_FIELD(trcidr2, vmidsize, 10, 4),
    ETM4_FIELD(trcidr3, ccitmin, 0, 12),     ETM4_FIELD(trcidr3, nooverflow, 31, 1),
    ETM4_FIELD(trcidr3, stallctl, 26, 1),    ETM4_FIELD(trcidr4, numacpairs, 0, 4),
    ETM4_FIELD(trcidr4, numdvc, 4, 4),       ETM4_FIELD(trcidr4, suppdac, 8, 1),
    ETM4_FIELD(trcidr4, numsscc, 20, 4),     ETM4_FIELD(trcidr5, numseqstate, 25, 3),
    ETM4_FIELD(trcidr5, numextinsel, 9, 3),  ETM4_FIELD(trcidr5, numextin, 0, 8),
    ETM4_FIELD(trcidr5, atbtrig, 22, 1),     ETM4_FIELD(trcidr5, numcntr, 28, 3),
    ETM4_FIELD(trcidr8, maxspec, 0, 32),     ETM4_FIELD(trcidr9, nump0key, 0, 32),
    ETM4_FIELD(trcidr10, nump1key, 0, 32),   ETM4_FIELD(trcidr11, nump1spc, 0, 32),
    ETM4_FIELD(trcidr12, numcondkey, 0, 32), ETM4_FIELD(trcidr13, numcondspc, 0, 32),
};

#undef ETM4_FIELD

// Walks the table in order and compares item names without regard to case, so the first match
// wins. The pointer it returns points into the static table and stays valid for the program's
// lifetime.
const EtmIdRegisterField* TraceConfigItems_FindIdRegisterField(const char* name) {
    for (const EtmIdRegisterField& field : ETM4_ID_REGISTER_FIELDS)
        if (gen_strieq(field.item_name, name)) return &field;
    // No field's item name matched.
    return nullptr;
}

// ---------------------------------------------------------------------------
// ETM item template
// ---------------------------------------------------------------------------

namespace {

using Entry = TraceConfigItemTemplateEntry;
// Short aliases that keep the template rows narrow: S1 marks a field of the configuration record,
// and S2 marks a field of the capability record.
constexpr i32 S1 = ETM_TEMPLATE_SCOPE_CONFIG;
constexpr i32 S2 = ETM_TEMPLATE_SCOPE_CAPS;

// Builds a one-unit boolean entry whose value is its default. This is the only builder that can
// set the hidden flag; the choice and table pointers stay null.
constexpr Entry boolean(const char* name, const char* config_name, i32 scope, i32 offset, u32 value, u8 hidden = 0) {
    return Entry{name, config_name, TCI_BOOL, scope, offset, 1, value, 0, nullptr, nullptr, nullptr, hidden};
}

// Builds a number entry of the given size with a default value. Number entries are never hidden.
constexpr Entry number(const char* name, const char* config_name, i32 scope, i32 offset, i32 size, u32 value) {
    return Entry{name, config_name, TCI_NUM, scope, offset, size, value, 0, nullptr, nullptr, nullptr, 0};
}

// Choice entries always use the configuration scope and size 1. The `row` argument is stored in
// the value slot as the default row. `choices` and `ints` are parallel arrays with `count` rows
// each.
constexpr Entry choice(const char* name, const char* config_name, i32 offset, u32 row, i32 count,
                       const char* const* choices, const i32* ints) {
    return Entry{name, config_name, TCI_CHOICE, S1, offset, 1, row, count, choices, ints, nullptr, 0};
}

using EntryTable = std::array<Entry, ETM_TEMPLATE_ENTRY_COUNT>;

// Only entry 0 differs between the two tables: ETMv1 gets its own port-mode list. The list must
// hold exactly ETM_TEMPLATE_ENTRY_COUNT entries. One entry too many does not compile, while one
// too few leaves a value-initialized entry at the end.
EntryTable make_entries(bool etmv1) {
    // Among the defaults, "Buffer Bytes" starts at 0x800000 (8 MiB) and the CoreSight source ID at
    // 1. The five configuration booleans whose last argument is 1 are the hidden ones.
    return EntryTable{{
        etmv1 ? choice(TCN_ETMV1_PORT_MODE, "Port Mode", 12, 0, ARM_ETMV1_PORT_MODE_COUNT, ARM_ETMV1_PORT_MODE_CHOICES,
                       ARM_ETMV1_PORT_MODE_INTS)
              : choice(TCN_PORT_MODE, "Port Mode", 12, 0, ARM_PORT_MODE_COUNT, ARM_PORT_MODE_CHOICES,
                       ARM_PORT_MODE_INTS),
        choice(TCN_PORT_SIZE, nullptr, 11, 2, ARM_PORT_SIZE_COUNT, ARM_PORT_SIZE_CHOICES, ARM_PORT_SIZE_INTS),
        choice(TCN_CORESIGHT_PORT_SIZE, "Coresight Port Size", 36, 15, ARM_CS_PORT_SIZE_COUNT,
               ARM_CS_PORT_SIZE_CHOICES, ARM_CS_PORT_SIZE_INTS),
        number(TCN_CORESIGHT_SOURCE_ID, "CoreSight Trace Source ID", S1, 40, 1, 1),
        boolean(TCN_HALF_RATE_CLOCKING, nullptr, S1, 8, 0),
        boolean(TCN_USE_EMBEDDED_TRACE_BUFFER, "Use ETB", S1, 25, 0),
        boolean(TCN_TIMESTAMPS, "Use Time Tags", S1, 9, 0),
        boolean(TCN_CYCLE_ACCURATE, nullptr, S1, 4, 0),
        choice(TCN_DATA_CAPTURE, "Capture Data", 5, 3, ARM_DATA_CAPTURE_COUNT, ARM_DATA_CAPTURE_CHOICES,
               ARM_DATA_CAPTURE_INTS),
        number(TCN_OVERFLOW_THRESHOLD, "FIFO Full level", S1, 10, 1, 0),
        choice(TCN_PREVENT_OVERFLOW_BY, "Suppress Data", 28, 1, ARM_OVERFLOW_COUNT, ARM_OVERFLOW_CHOICES,
               ARM_OVERFLOW_INTS),
        boolean(TCN_TRACE_THROUGH_POWER_ON_RESET, "Trace Through Reset", S1, 24, 0),
        boolean(TCN_TRACE_COPROCESSOR_REGISTERS, "Trace Coprocessor", S1, 7, 0),
        boolean(TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, "Filter CPRT", S1, 26, 0),
        boolean(TCN_BREAK_ON_TRIGGER, nullptr, S1, 6, 0),
        boolean(TCN_DATA_ONLY_TRACE, "Data Only", S1, 27, 0),
        number(TCN_ASIC_CONTROL, nullptr, S1, 32, 4, 0),
        number(TCN_BUFFER_SIZE, "Buffer Bytes", S1, 20, 4, 0x800000),
        boolean(TCN_CONTEXTID_TRACED, nullptr, S1, 13, 0, 1),
        boolean(TCN_ETMV3_PACKET_INJECTION, nullptr, S1, 41, 1, 1),
        boolean(TCN_ETMV1_EXTERNAL_TRIGGER_INJECTION, nullptr, S1, 39, 0, 1),
        boolean(TCN_ETMV3_EXTERNAL_TRIGGER_INJECTION, nullptr, S1, 42, 0, 1),
        boolean(TCN_ETMV3_INTERLEAVED_DATA_SUPPORTED_TS, nullptr, S1, 43, 0, 1),
        number(TCN_ETMCONFIG_REGISTER_VALUE, nullptr, S2, 40, 4, 0),
        number(TCN_SYSCONFIG_REGISTER_VALUE, nullptr, S2, 44, 4, 0),
        number(TCN_ETM_ID_REGISTER_VALUE, nullptr, S2, 48, 4, 0),
        boolean(TCN_DOES_TTR, nullptr, S2, 60, 0),
        boolean(TCN_HAS_ETB, nullptr, S2, 61, 0),
        boolean(TCN_ONLY_HAS_ETB, nullptr, S2, 62, 0),
        number(TCN_ETB_BYTES, nullptr, S2, 64, 4, 0),
        number(TCN_FIFO_BYTES, nullptr, S2, 68, 4, 0),
        boolean(TCN_FIFO_LEVEL_CONFIGURABLE, nullptr, S2, 72, 0),
        number(TCN_SUPPORTED_MODES_0, nullptr, S2, 74, 2, 0),
        number(TCN_SUPPORTED_MODES_1, nullptr, S2, 76, 2, 0),
        number(TCN_SUPPORTED_MODES_2, nullptr, S2, 78, 2, 0),
        number(TCN_SUPPORTED_MODES_3, nullptr, S2, 80, 2, 0),
        number(TCN_SUPPORTED_MODES_4, nullptr, S2, 82, 2, 0),
        number(TCN_SUPPORTED_MODES_5, nullptr, S2, 84, 2, 0),
        number(TCN_SUPPORTED_MODES_6, nullptr, S2, 86, 2, 0),
        number(TCN_SUPPORTED_MODES_7, nullptr, S2, 88, 2, 0),
        boolean(TCN_NO_16BIT, nullptr, S2, 90, 0),
        boolean(TCN_NO_HALFRATE, nullptr, S2, 91, 0),
        boolean(TCN_NO_DEMUX, nullptr, S2, 92, 0),
        boolean(TCN_NO_MULTIPLEXED, nullptr, S2, 93, 0),
        boolean(TCN_HAS_CORESIGHT, nullptr, S2, 94, 0),
        number(TCN_CORESIGHT_SUPPORTED_PORT_SIZES, nullptr, S2, 96, 4, 0),
        boolean(TCN_TIMESTAMPS_SUPPORTED, nullptr, S2, 52, 1),
        boolean(TCN_NO_CYCLE_ACCURATE, nullptr, S2, 114, 0),
        boolean(TCN_ARMV7M, nullptr, S2, 104, 0),
        boolean(TCN_BRANCH_ADDRESS_MVA, nullptr, S2, 112, 0),
        boolean(TCN_ETMV3_PACKET_INJECT, nullptr, S2, 113, 0),
        number(TCN_DWT_CONTROL_REGISTER_VALUE, nullptr, S2, 108, 4, 0),
        number(TCN_DATA_TRACE_NOT_SUPPORTED, nullptr, S2, 115, 1, 0),
        number(TCN_DWT_AVAILABLE, nullptr, S2, 116, 4, 0),
        boolean(TCN_ETMV3_INTERLEAVED_DATA_SUPPORTED_MP, nullptr, S2, 120, 0),
        boolean(TCN_NO_DATA_ONLY, nullptr, S2, 121, 0),
        number(TCN_ETM_BUFFER_SIZE_MAX, nullptr, S2, 56, 4, 0),
    }};
}

// Both tables are built once during static initialization, which is why the template pointers
// handed out below stay valid.
const EntryTable kEntries = make_entries(false);
const EntryTable kEntriesEtmV1 = make_entries(true);

// Indexed by the PMU event queries, which reject any index outside 0 to 3 before reading it.
const char* const kPmuEventNames[4] = {TCN_PMU_EVENT_0, TCN_PMU_EVENT_1, TCN_PMU_EVENT_2, TCN_PMU_EVENT_3};

}  // namespace

// Worked example: for TRACE_ARCH_ETMV3_23 this sets the label "ETMv3", the child tree "ETM Config"
// and the general entry table. Any code not listed in the switch gets the label "ETM".
bool TraceConfigItems_GetEtmTemplate(u32 arch, TraceConfigItemTemplate& tmpl) {
    switch (arch) {
    case TRACE_ARCH_ETMV1: tmpl.gui_label = "ETMv1"; break;
    case TRACE_ARCH_ETMV3_14:
    case TRACE_ARCH_ETMV3_23:
    case TRACE_ARCH_ETMV3: tmpl.gui_label = "ETMv3"; break;
    case TRACE_ARCH_PTM: tmpl.gui_label = "PTM"; break;
    case TRACE_ARCH_ETMV4: tmpl.gui_label = "ETM4"; break;
    default: tmpl.gui_label = "ETM"; break;
    }
    // PTM and ETMv4 each get their own configuration subtree name; every other architecture shares
    // "ETM Config".
    tmpl.config_file_child_tree_name =
        arch == TRACE_ARCH_PTM ? "PTM Config" : arch == TRACE_ARCH_ETMV4 ? "ETM4 Config" : "ETM Config";
    // Only ETMv1 selects the table whose port-mode entry uses the ETMv1 choices.
    tmpl.entries = arch == TRACE_ARCH_ETMV1 ? kEntriesEtmV1.data() : kEntries.data();
    tmpl.count = ETM_TEMPLATE_ENTRY_COUNT;
    // There is no failure path; the help key in tmpl is left untouched.
    return true;
}

// ---------------------------------------------------------------------------
// Item queries
// ---------------------------------------------------------------------------

bool TraceConfigItems_IsCoreTraceDisabled(const TraceConfigItems* items, i32 core) {
    // Looks up the core's own copy of the item. If it is absent, the core counts as not disabled.
    const TraceConfigItem* item = items->findCore(TCN_ENABLE_TRACE, core);
    // Reads the value through the found item's name, so the per-core item is the one consulted.
    return item != nullptr && !items->getBool(item->name);
}

bool TraceConfigItems_IsCoreInSession(const TraceConfigItems* items, i32 core) {
    // Both per-core flags must be On; the second is read only when the first is On.
    return items->getCoreBool(TCN_ENABLE_TRACE, core) && items->getCoreBool(TCN_LANYARD_TRACE_SESSION, core);
}

bool TraceConfigItems_AbsoluteTimestampsUsable(const TraceConfigItems* items) {
    // The global switch is checked first; when it is Off, no core is examined.
    if (!items->getBool(TCN_ABSOLUTE_TIMESTAMPS)) return false;
    // The core bounds are cut to 8 bits, so a configured 260 becomes 4. If first ends up above
    // last, the loop does not run and the result is true.
    const i32 first = u8(items->getNum(TCN_MULTICORE_FIRST_CORE));
    const i32 last = u8(items->getNum(TCN_MULTICORE_LAST_CORE));
    for (i32 c = first; c <= last; ++c) {
        // Cores outside the session never block absolute timestamps.
        if (!TraceConfigItems_IsCoreInSession(items, c)) continue;
        const char* capability = nullptr;
        // Picks the capability item of the plug-in that decodes this core's architecture.
        switch (items->getCoreNum(TCN_TRACE_ARCHITECTURE, c)) {
        case TRACE_ARCH_PTM: capability = TCN_PTM_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS; break;
        case TRACE_ARCH_ETMV3_14:
        case TRACE_ARCH_ETMV3_23:
        case TRACE_ARCH_ETMV3_24:
        case TRACE_ARCH_ETMV3: capability = TCN_ETM3_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS; break;
        case TRACE_ARCH_ETMV4: capability = TCN_ETM4_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS; break;
        default: break;
        }
        // An architecture with no capability item, such as ETMv1, does not block. One session core
        // whose plug-in lacks support makes the whole answer false.
        if (capability != nullptr && !items->getBool(capability)) return false;
    }
    return true;
}

bool TraceConfigItems_UsesProbeTimestamps(const TraceConfigItems* items) {
    // An explicit source choice takes precedence. Only without it does the older "Timestamps"
    // boolean decide.
    if (items->find(TCN_TIMESTAMPS_SOURCE) != nullptr)
        return items->getChoiceInt(TCN_TIMESTAMPS_SOURCE) == TS_SOURCE_PROBE;
    return items->getBool(TCN_TIMESTAMPS);
}

u64 TraceConfigItems_GetEtrBaseAddress(const TraceConfigItems* items) {
    // A non-zero section size, not the base address, decides that the section's address is used.
    if (items->getNum(TCN_ETR_SIZE_FROM_SECTION) != 0) return items->getNum(TCN_ETR_BASE_ADDRESS_FROM_SECTION);
    const TraceConfigItem* from_probe =
        items->findCore(TCN_ETR_BASE_ADDRESS_FROM_PROBE, items->getChoiceInt(TCN_TRACE_SINK));
    // Falls back to the configured address only when the probe gave no item for that sink.
    if (from_probe != nullptr) return items->getNum(from_probe->name);
    return items->getNum(TCN_ETR_BASE_ADDRESS);
}

void TraceConfigItems_UpdateMinimumBufferSize(TraceConfigItems* items) {
    constexpr u64 kProbeMinimum = 0x100000;  // 1 MiB
    if (items->getBool(TCN_USE_TRACE_SINK)) {
        const TraceConfigItem* sink = items->find(TCN_TRACE_SINK);
        // With no sink item, the function returns without touching the minimum size or its hidden
        // and temporary flags.
        if (sink == nullptr) return;
        // The sink is classified by substrings of its text. "ETR @" is tested first, so a value
        // containing both "ETR @" and "TPIU" counts as an ETR.
        const char* value = sink->value;
        if (gen_strstr(value, "ETR @") != nullptr) {
            // Sizes are 64-bit: the checks accept an ETR of up to 4 GiB.
            u64 size = items->getNum(TCN_ETR_SIZE_FROM_SECTION);
            // The ETR size follows the same precedence as the base address: first the section,
            // then the probe for this sink, then the configured size.
            if (size == 0) {
                const TraceConfigItem* from_probe =
                    items->findCore(TCN_ETR_SIZE_FROM_PROBE, items->getChoiceInt(TCN_TRACE_SINK));
                if (from_probe != nullptr) size = items->getNum(from_probe->name);
            }
            if (size == 0) size = items->getNum(TCN_ETR_SIZE);
            // Example: a section size of 0 and a probe size of 0x400000 set both the minimum and
            // the buffer size to 4 MiB.
            if (size != 0) {
                items->setNum(TCN_MINIMUM_BUFFER_SIZE, size);
                items->setNum(TCN_BUFFER_SIZE, size);
            } else {
                // No ETR size known anywhere: a buffer of 0 bytes would be
                // useless, so the buffer size stays as configured.
                items->setNum(TCN_MINIMUM_BUFFER_SIZE, items->getNum(TCN_BUFFER_SIZE));
            }
        } else if (gen_strstr(value, "Trace Probe") == nullptr && gen_strstr(value, "TPIU") == nullptr) {
            // An on-chip buffer: everything it holds is needed.
            items->setNum(TCN_MINIMUM_BUFFER_SIZE, items->getNum(TCN_BUFFER_SIZE));
            // This early return repeats the closing flag updates because it skips the end of the
            // function.
            items->setHidden(TCN_MINIMUM_BUFFER_SIZE, true);
            items->setTemporary(TCN_MINIMUM_BUFFER_SIZE, true);
            return;
        } else {
            // A probe or TPIU sink only needs the fixed probe minimum.
            items->setNum(TCN_MINIMUM_BUFFER_SIZE, kProbeMinimum);
        }
    } else {
        // Without a sink, an embedded trace buffer needs its whole configured size; otherwise the
        // probe minimum applies.
        items->setNum(TCN_MINIMUM_BUFFER_SIZE, items->getBool(TCN_USE_EMBEDDED_TRACE_BUFFER)
                                                   ? items->getNum(TCN_BUFFER_SIZE)
                                                   : kProbeMinimum);
    }
    // Reached by every branch except the missing sink and the on-chip early return. It marks the
    // item hidden and temporary.
    items->setHidden(TCN_MINIMUM_BUFFER_SIZE, true);
    items->setTemporary(TCN_MINIMUM_BUFFER_SIZE, true);
}

u8 TraceConfigItems_GetPmuEvent(const TraceConfigItems* items, i32 i, i32 core) {
    // Any index outside 0 to 3 reads as event 0.
    if (i < 0 || i > 3) return 0;
    // Only the low 8 bits are kept, so a choice int of 0x111 yields 0x11.
    return u8(items->getCoreChoiceInt(kPmuEventNames[i], core));
}

bool TraceConfigItems_PmuEventSet(const TraceConfigItems* items, i32 i, i32 core) {
    // Tests the full choice int against 0, before any 8-bit cut.
    if (i < 0 || i > 3) return false;
    return items->getCoreChoiceInt(kPmuEventNames[i], core) != 0;
}

bool TraceConfigItems_PmuEventUnset(const TraceConfigItems* items, i32 i, i32 core) {
    // An out-of-range index counts as unset, because the set test returns false for it.
    return !TraceConfigItems_PmuEventSet(items, i, core);
}

u8 TraceConfigItems_PmuEventIndex(const TraceConfigItems* items, u32 event, i32 core) {
    // The core's "ARMv7a/r" flag selects the table pair; the rows and ints must come from the same
    // pair.
    const bool v7 = items->getCoreBool(TCN_ARMV7AR, core);
    const i32* ints = v7 ? ARM_PMU_V7_INTS : ARM_PMU_V8_INTS;
    const i32 rows = v7 ? ARM_PMU_V7_COUNT : ARM_PMU_V8_COUNT;
    // Linear search comparing as unsigned, so a negative table value matches only its 32-bit wrap.
    // Example: an event at ints[3] returns 3.
    for (i32 row = 0; row < rows; ++row)
        if (u32(ints[row]) == event) return u8(row);
    // No row matched. This is the same value as a match in row 0.
    return 0;
}
