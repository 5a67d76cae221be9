// ARM trace configuration items: choice tables, the per-core item set of one
// traced core and the help keys.
#include "coresight/arm_config_items.h"

#include <cstring>

#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "coresight/arm_config_internal.h"

// The switch tested in step 18 of TraceConfigItems_AddEtmCoreItems; the "Interpolated Bits" item
// of each core is added only while it is set.
GSWITCH_DECLARE(CoresightTimestampInterpolator, 0);

// ---------------------------------------------------------------------------
// Choice tables
// ---------------------------------------------------------------------------

const char* const ARM_PORT_SIZE_CHOICES[ARM_PORT_SIZE_COUNT] = {
    "4 bit",    "8 bit",    "16 bit",   "24 bit",   "32 bit",   "48 bit",         "64 bit",        "Reserved",
    "1 bit",    "2 bit",    "Reserved", "Reserved", "Reserved", "Reserved",       "User defined 1", "User defined 2",
};
// Each choice int equals its row, so the "Reserved" rows keep their slots and rows 8 and 9 ("1
// bit", "2 bit") map to ints 8 and 9, not to the bit counts.
const i32 ARM_PORT_SIZE_INTS[ARM_PORT_SIZE_COUNT] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

const char* const ARM_CS_PORT_SIZE_CHOICES[ARM_CS_PORT_SIZE_COUNT] = {
    "1 bit",  "2 bit",  "3 bit",  "4 bit",  "5 bit",  "6 bit",  "7 bit",  "8 bit",  "9 bit",
    "10 bit", "11 bit", "12 bit", "13 bit", "14 bit", "15 bit", "16 bit", "17 bit", "18 bit",
    "19 bit", "20 bit", "21 bit", "22 bit", "23 bit", "24 bit", "25 bit", "26 bit", "27 bit",
    "28 bit", "29 bit", "30 bit", "31 bit", "32 bit", "1 bit",
};
// Rows 0..31 have int row+1, e.g. "16 bit" is row 15 with int 16; only the final "1 bit" row maps
// to 0.
const i32 ARM_CS_PORT_SIZE_INTS[ARM_CS_PORT_SIZE_COUNT] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 0,
};

const char* const ARM_DATA_CAPTURE_CHOICES[ARM_DATA_CAPTURE_COUNT] = {
    "No Data (PC Trace Only)", "Data Values Only", "Data Addresses Only", "Data Addresses and Values"};
// Choice ints equal the rows.
const i32 ARM_DATA_CAPTURE_INTS[ARM_DATA_CAPTURE_COUNT] = {0, 1, 2, 3};

const char* const ARM_PORT_MODE_CHOICES[ARM_PORT_MODE_COUNT] = {
    "Dynamic", "2:1", "Reserved", "Implementation Defined", "1:1", "1:3", "1:2", "1:4"};
// Choice ints equal the rows, "Reserved" included.
const i32 ARM_PORT_MODE_INTS[ARM_PORT_MODE_COUNT] = {0, 1, 2, 3, 4, 5, 6, 7};

const char* const ARM_ETMV1_PORT_MODE_CHOICES[ARM_ETMV1_PORT_MODE_COUNT] = {"Normal", "Multiplexed",
                                                                            "Demultiplexed"};
const i32 ARM_ETMV1_PORT_MODE_INTS[ARM_ETMV1_PORT_MODE_COUNT] = {0, 1, 2};

const char* const ARM_OVERFLOW_CHOICES[ARM_OVERFLOW_COUNT] = {"Stalling CPU", "Suppressing Data Trace"};
const i32 ARM_OVERFLOW_INTS[ARM_OVERFLOW_COUNT] = {0, 1};

const char* const ARM_TS_SOURCE_CHOICES[ARM_TS_SOURCE_COUNT] = {"None", "Trace Probe", "CoreSight"};
// These ints match TS_SOURCE_NONE, TS_SOURCE_PROBE and TS_SOURCE_CORESIGHT in the header.
const i32 ARM_TS_SOURCE_INTS[ARM_TS_SOURCE_COUNT] = {0, 1, 2};

const char* const ARM_DATA_TRANSFER_CHOICES[ARM_DATA_TRANSFER_COUNT] = {"Loads", "Stores", "Loads and Stores"};
// Ints start at 1, so the int is the row plus one; "Loads and Stores" is row 2 with int 3, the
// default used by TraceConfigItems_AddDataTraceItems.
const i32 ARM_DATA_TRANSFER_INTS[ARM_DATA_TRANSFER_COUNT] = {1, 2, 3};

const char* const ARM_DATA_ADDR_VALUE_CHOICES[ARM_DATA_ADDR_VALUE_COUNT] = {"Addresses Only", "Values Only",
                                                                            "Addresses and Values"};
// Ints are the rows plus one; "Addresses and Values" (int 3) is the default in
// TraceConfigItems_AddDataTraceItems.
const i32 ARM_DATA_ADDR_VALUE_INTS[ARM_DATA_ADDR_VALUE_COUNT] = {1, 2, 3};

const char* const ARM_UNCORRELATED_CHOICES[ARM_UNCORRELATED_COUNT] = {"Discard", "Output", "Error"};
const i32 ARM_UNCORRELATED_INTS[ARM_UNCORRELATED_COUNT] = {0, 1, 2};

const char* const ARM_COND_INST_CHOICES[ARM_COND_INST_COUNT] = {"None", "Loads", "Stores", "Loads and Stores",
                                                                "All"};
// Not the row: "All" is row 4 but has int 7, the value step 8 gives a core by default.
const i32 ARM_COND_INST_INTS[ARM_COND_INST_COUNT] = {0, 1, 2, 3, 7};

const char* const ARM_INFER_BRANCH_CHOICES[ARM_INFER_BRANCH_COUNT] = {"Never", "Direct Branches",
                                                                      "Direct Branches and Return Addresses"};
// Row 2 (int 2) is the default that TraceConfigItems_AddInferBranchTarget gives.
const i32 ARM_INFER_BRANCH_INTS[ARM_INFER_BRANCH_COUNT] = {0, 1, 2};

// Its 43 rows are used for each PMU event item of a core flagged ARMv7-A/R in step 14.
const char* const ARM_PMU_V7_CHOICES[ARM_PMU_V7_COUNT] = {
    "None",
    "Software Increment",
    "Instruction Cache Miss",
    "Data Cache Miss",
    "Data Cache Access",
    "Data Read",
    "Data Write",
    "Exception",
    "Exception Return",
    "Context ID Write",
    "PC Write",
    "Immediate Branch",
    "Nonexception Return",
    "Unaligned Load or Store",
    "Branch Mispredicted",
    "Predictable Branches",
    "Instruction Cache Access",
    "IRQ Interrupt Cycle Count",
    "FIQ Interrupt Cycle Count",
    "Parity Error on PRED",
    "Parity Error on BTAC",
    "Detected ECC Errors on ITCM",
    "Detected ECC Errors on DTCM",
    "Detected ECC Errors on Inst Cache",
    "Detected ECC Errors on Data Cache",
    "Correctable ECC Errors on Slave, Data Write",
    "Correctable ECC Errors on Peripheral Master, Data Read",
    "Correctable ECC Errors on Master 0 Bus, Data Read",
    "Correctable ECC Errors on Master 1 Bus, Data Read",
    "Detected ECC errors on SCU RAM",
    "STREX Passed",
    "STREX Failed",
    "Literal Pool in TCM Region",
    "DMB Stall",
    "ITCM Access",
    "DTCM Access",
    "Data Eviction",
    "SCU Coherency Operation (CCB Request)",
    "Instruction Cache Dependent Stall",
    "Data Cache Dependent Stall",
    "Non-Cacheable No Peripheral Dependent Stall",
    "Non-Cacheable Peripheral Dependent Stall",
    "Data Cache High Priority Dependent Stall",
};
// Row 0 "None" is 0, rows 1-6 are events 4-9, rows 7-42 events 16-51.
const i32 ARM_PMU_V7_INTS[ARM_PMU_V7_COUNT] = {
    0,  4,  5,  6,  7,  8,  9,  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
};

// Its 27 rows are used for each PMU event item of a core flagged ARMv8-A in step 14.
const char* const ARM_PMU_V8_CHOICES[ARM_PMU_V8_COUNT] = {
    "None",
    "L1 Inst Cache Refill",
    "L1 Inst TLB Refill",
    "L1 Data Cache Refill",
    "L1 Data Cache Access",
    "L1 Data TLB Refill",
    "Load Retired",
    "Store Retired",
    "Instruction Retired",
    "Two Instructions Retired",
    "Exception Taken",
    "Exception Return",
    "Context ID Write",
    "PC Write",
    "Immediate Branch",
    "Unaligned Load or Store",
    "Branch Mispredicted",
    "Branch Predicted",
    "Data Mem Access",
    "L1 Inst Cache Access",
    "L1 Data Cache Write-Back",
    "L2 Data Cache Access",
    "L2 Data Cache Refill",
    "L2 Data Cache Write-Back",
    "L1 Inst Cache Mem Error",
    "L1 Data Cache Mem Error",
    "TLB Memory Error",
};
// Row 0 "None" is 0, rows 1-26 are events 4-29.
const i32 ARM_PMU_V8_INTS[ARM_PMU_V8_COUNT] = {
    0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
};

// Base names without the core suffix; TCN_DATA_TRANSFER_TYPE and TCN_DATA_ADDRESS_VALUE appear at
// rows 13-14 and again at rows 23-24.
const char* const ARM_CORE_OPTION_GROUP[ARM_CORE_OPTION_GROUP_COUNT] = {
    TCN_ENABLE_TRACE,
    TCN_CORE_CORESIGHT_SOURCE_ID,
    TCN_CYCLE_ACCURATE,
    TCN_DATA_CAPTURE,
    TCN_DATA_ONLY_TRACE,
    TCN_TRACE_COPROCESSOR_REGISTERS,
    TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS,
    TCN_OVERFLOW_THRESHOLD,
    TCN_PREVENT_OVERFLOW_BY,
    TCN_BREAK_ON_TRIGGER,
    TCN_ASIC_CONTROL,
    TCN_INFER_BRANCH_TARGET,
    TCN_DATA_TRACE,
    TCN_DATA_TRANSFER_TYPE,
    TCN_DATA_ADDRESS_VALUE,
    TCN_STALL_CPU_FOR_INSTRUCTION_TRACE,
    TCN_STALL_CPU_FOR_DATA_TRACE,
    TCN_TRACE_INVASIVENESS_LEVEL,
    TCN_PRIORITIZE_INSTRUCTION_TRACE,
    TCN_RETURN_STACK,
    TCN_CYCLE_COUNT_THRESHOLD,
    TCN_SMOOTH_CYCLE_COUNT,
    TCN_CONDITIONAL_INSTRUCTIONS,
    TCN_DATA_TRANSFER_TYPE,
    TCN_DATA_ADDRESS_VALUE,
    TCN_UNCORRELATED_DATA,
    TCN_DATA_ANALYSIS_SIZE,
};

// ---------------------------------------------------------------------------
// Known item names
// ---------------------------------------------------------------------------

namespace {

// One row of the known-name table: a name constant and the item types allowed for it.
struct ListedName {
    // Points at the header's constant for this name, not at a copy of its text.
    const char* name;
    // TCT_ANY (0) puts no limit on the type.
    u32 types;  // TCT_*
};

// Each TCN_NAME line of the .inc becomes {constant, types}; the text argument is dropped because
// the constant already holds it.
#define TCN_NAME(constant, text, types) {constant, types},
// In .inc order; lookups scan it from the start, so with duplicate names the first entry wins.
const ListedName kItemNames[] = {
#include "coresight/arm_config_names.inc"
};
#undef TCN_NAME

// Matches exactly the first `length` characters of name: the listed name must have that length and
// compare equal without regard to case. So a prefix such as "Enable" never matches "Enable Trace".
const ListedName* listedName(const char* name, size_t length) {
    // A linear scan that measures every listed name on each call.
    for (const ListedName& known : kItemNames)
        if (std::strlen(known.name) == length && gen_strnieq(known.name, name, i64(length))) return &known;
    return nullptr;
}

// The entry of a listed name, or of the name whose per-core form "<name>
// (Core <n>)" name is; null for any other.
const ListedName* knownName(const char* name) {
    // No name: not known, and TraceConfigItems_KnownTypes then gives TCT_ANY.
    if (name == nullptr) return nullptr;
    const size_t length = std::strlen(name);
    // A whole listed name is tried first, before any per-core suffix is looked for.
    if (const ListedName* known = listedName(name, length)) return known;
    static const char kCore[] = " (Core ";
    // The first " (Core " splits the name, so a name with two such suffixes is refused, because
    // the digit check meets ") (Core ".
    const char* open = std::strstr(name, kCore);
    // The name must end in ')'; the length test guards the read of name[length - 1].
    if (open == nullptr || length < 2 || name[length - 1] != ')') return nullptr;
    // Example: for "Enable Trace (Core 3)", digits points at "3)" and the base is the first 12
    // characters, "Enable Trace".
    const char* digits = open + sizeof kCore - 1;
    // "Name (Core )" has no digits and is refused.
    if (digits == name + length - 1) return nullptr;
    // Only decimal digits are allowed between the prefix and ')': no sign and no spaces, though
    // leading zeros such as "(Core 007)" pass and the count of digits is not limited.
    for (const char* p = digits; p < name + length - 1; p++)
        if (*p < '0' || *p > '9') return nullptr;
    // Only the base name is looked up, so the per-core form takes the types of its base.
    return listedName(name, size_t(open - name));
}

}  // namespace

// Any name that knownName resolves, in its plain or per-core form, counts as known.
bool TraceConfigItems_IsKnownName(const char* name) { return knownName(name) != nullptr; }

u32 TraceConfigItems_KnownTypes(const char* name) {
    const ListedName* known = knownName(name);
    // TCT_ANY comes both for unknown names and for listed names whose types are 0, so this result
    // cannot tell the two apart.
    return known != nullptr ? known->types : TCT_ANY;
}

// ---------------------------------------------------------------------------
// Help keys
// ---------------------------------------------------------------------------

namespace {

// Help keys of the global items. Some keys are shared: both port-size items use one key, and so do
// both port-mode items.
const TraceConfigHelpKeyPair kEtmHelpKeys[] = {
    {TCN_PORT_SIZE, "cfg.trace.etm.port_size"},
    {TCN_CORESIGHT_PORT_SIZE, "cfg.trace.etm.port_size"},
    {TCN_CORESIGHT_SOURCE_ID, "cfg.trace.etm.coresight_source_id"},
    {TCN_HALF_RATE_CLOCKING, "cfg.trace.etm.half_rate_clocking"},
    {TCN_USE_EMBEDDED_TRACE_BUFFER, "cfg.trace.etm.use_embedded_trace_buffer"},
    {TCN_TRACE_SINK, "cfg.trace.etm.trace_sink"},
    {TCN_TIMESTAMPS, "cfg.trace.etm.use_timestamps"},
    {TCN_CYCLE_ACCURATE, "cfg.trace.etm.cycle_accurate"},
    {TCN_DATA_CAPTURE, "cfg.trace.etm.data_capture"},
    {TCN_OVERFLOW_THRESHOLD, "cfg.trace.etm.overflow_threshold"},
    {TCN_PREVENT_OVERFLOW_BY, "cfg.trace.etm.prevent_overflow_by"},
    {TCN_TRACE_THROUGH_POWER_ON_RESET, "cfg.trace.etm.trace_through_power_on_reset"},
    {TCN_TRACE_COPROCESSOR_REGISTERS, "cfg.trace.etm.trace_coprocessor_registers"},
    {TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, "cfg.trace.etm.filter_trace_of_coprocessor_registers"},
    {TCN_BREAK_ON_TRIGGER, "cfg.trace.etm.break_on_trigger"},
    {TCN_DATA_ONLY_TRACE, "cfg.trace.etm.data_only_trace"},
    {TCN_ASIC_CONTROL, "cfg.trace.etm.ASIC_value"},
    {TCN_PORT_MODE, "cfg.trace.etm.port_mode"},
    {TCN_ETMV1_PORT_MODE, "cfg.trace.etm.port_mode"},
    {TCN_ETR_SIZE, "cfg.trace.etm.etr_size"},
    {TCN_ETR_BASE_ADDRESS, "cfg.trace.etm.etr_base_address"},
    {TCN_ETR_AXICTL, "cfg.trace.etm.etr_axictl"},
    {TCN_TIMESTAMPS_SOURCE, "cfg.trace.etm.timestamps_source"},
    {TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, "cfg.trace.etm.coresight_timestamps_clk_freq"},
    {TCN_CORESIGHT_TIMESTAMP_GENERATION_PERIOD, "cfg.trace.etm.coresight_timestamps_gen_period"},
    {TCN_ADJUST_LARGE_TIMESTAMPS_TO_WFI, "cfg.trace.etm.adjust_timestamps_wfi"},
    {TCN_INSTRUCTIONS_AFTER_WFI, "cfg.trace.etm.instructions_after_wfi"},
    {TCN_INSTRUCTIONS_BEFORE_WFI, "cfg.trace.etm.instructions_before_wfi"},
    {TCN_TIMESTAMP_THRESHOLD, "cfg.trace.etm.timestamp_threshold"},
};

// Help keys set per core by TraceConfigItems_SetCoreHelpKeys. All four PMU event items share one
// key, and the source-ID key is the same one the global item uses.
const TraceConfigHelpKeyPair kCoreHelpKeys[] = {
    {TCN_ENABLE_TRACE, "cfg.trace.ptm.trace_core_enable"},
    {TCN_CORE_CORESIGHT_SOURCE_ID, "cfg.trace.etm.coresight_source_id"},
    {TCN_CYCLE_ACCURATE, "cfg.trace.etm.cycle_accurate"},
    {TCN_DATA_CAPTURE, "cfg.trace.etm.data_capture"},
    {TCN_DATA_ONLY_TRACE, "cfg.trace.etm.data_only_trace"},
    {TCN_TRACE_COPROCESSOR_REGISTERS, "cfg.trace.etm.trace_coprocessor_registers"},
    {TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, "cfg.trace.etm.filter_trace_of_coprocessor_registers"},
    {TCN_OVERFLOW_THRESHOLD, "cfg.trace.etm.overflow_threshold"},
    {TCN_PREVENT_OVERFLOW_BY, "cfg.trace.etm.prevent_overflow_by"},
    {TCN_BREAK_ON_TRIGGER, "cfg.trace.etm.break_on_trigger"},
    {TCN_ASIC_CONTROL, "cfg.trace.etm.ASIC_value"},
    {TCN_DATA_TRACE, "cfg.trace.etm.data_trace"},
    {TCN_DATA_ANALYSIS_SIZE, "cfg.trace.etm.data_analysis_size"},
    {TCN_UNCORRELATED_DATA, "cfg.trace.etm.uncorrelated_data"},
    {TCN_DATA_TRANSFER_TYPE, "cfg.trace.etm.data_transfer_type"},
    {TCN_STALL_CPU_FOR_INSTRUCTION_TRACE, "cfg.trace.etm.stall_cpu_instruction_trace"},
    {TCN_STALL_CPU_FOR_DATA_TRACE, "cfg.trace.etm.stall_cpu_data_trace"},
    {TCN_TRACE_INVASIVENESS_LEVEL, "cfg.trace.etm.trace_invasiveness_level"},
    {TCN_PRIORITIZE_INSTRUCTION_TRACE, "cfg.trace.etm.prioritize_instruction_trace"},
    {TCN_DATA_ADDRESS_VALUE, "cfg.trace.etm.data_address_value"},
    {TCN_CONDITIONAL_INSTRUCTIONS, "cfg.trace.etm.conditional_instructions"},
    {TCN_CYCLE_COUNT_THRESHOLD, "cfg.trace.etm.cycle_count_threshold"},
    {TCN_RETURN_STACK, "cfg.trace.etm.return_stack"},
    {TCN_SMOOTH_CYCLE_COUNT, "cfg.trace.etm.smooth_cycle_count"},
    {TCN_AUXILIARY_CORE, "cfg.trace.etm.auxilliary_core"},
    {TCN_PMU_EVENT_0, "cfg.trace.etm.pmu_event_03"},
    {TCN_PMU_EVENT_1, "cfg.trace.etm.pmu_event_03"},
    {TCN_PMU_EVENT_2, "cfg.trace.etm.pmu_event_03"},
    {TCN_PMU_EVENT_3, "cfg.trace.etm.pmu_event_03"},
};

// Indexed by event resource 0..3; step 14 masks its bound with 3, so the index stays in range.
const char* const kPmuEventNames[4] = {TCN_PMU_EVENT_0, TCN_PMU_EVENT_1, TCN_PMU_EVENT_2, TCN_PMU_EVENT_3};

using arm_cfg::core_name;
using arm_cfg::OwnedText;

// Adders of per-core items with a parent (null: none).
void add_bool(TraceConfigItems* items, const char* name, bool value, i32 core, const char* parent) {
    items->addCoreBool(name, value, core);
    // The parent is set by item name and core after the item exists; parent is a full name, either
    // the group label or a "<name> (Core <n>)" text.
    if (parent != nullptr) items->setCoreParent(name, core, parent);
}

void add_num(TraceConfigItems* items, const char* name, u64 value, i32 core, const char* parent) {
    items->addCoreNum(name, value, core);
    if (parent != nullptr) items->setCoreParent(name, core, parent);
}

void add_choice(TraceConfigItems* items, const char* name, i32 count, const char* const* choices,
                const i32* ints, const char* value, i32 core, const char* parent) {
    items->addCoreChoice(name, count, choices, value, ints, core);
    if (parent != nullptr) items->setCoreParent(name, core, parent);
}

// A hidden, temporary per-core capability item.
void add_hidden_bool(TraceConfigItems* items, const char* name, bool value, i32 core) {
    // The trailing true is the flag that makes the per-core item hidden and temporary.
    items->addCoreBool(name, value, core, true);
}

void add_hidden_num(TraceConfigItems* items, const char* name, u64 value, i32 core) {
    items->addCoreNum(name, value, core, true);
}

// The core's hardware flags may already have been stored by the trace server
// (the PMU step reads them); a second item of the same name would only be a
// shadowed duplicate, so an existing per-core item is kept as it is.
void add_hidden_bool_once(TraceConfigItems* items, const char* name, bool value, i32 core) {
    // An existing item keeps its value even when `value` differs, e.g. a stored "Trace
    // Architecture" is not replaced by the arch argument.
    if (items->findCore(name, core) == nullptr) add_hidden_bool(items, name, value, core);
}

void add_hidden_num_once(TraceConfigItems* items, const char* name, u64 value, i32 core) {
    if (items->findCore(name, core) == nullptr) add_hidden_num(items, name, value, core);
}

}  // namespace

void TraceConfigItems_SetEtmHelpKeys(TraceConfigItems* items) {
    // The count comes from the array size, so rows added to kEtmHelpKeys need no other change.
    items->setHelpKeys(kEtmHelpKeys, i32(sizeof kEtmHelpKeys / sizeof kEtmHelpKeys[0]));
}

void TraceConfigItems_SetCoreHelpKeys(TraceConfigItems* items, i32 core) {
    // Keys are set per core, each by item name and key text.
    for (const TraceConfigHelpKeyPair& pair : kCoreHelpKeys) items->setCoreHelpKey(pair.name, pair.key, core);
}

// ---------------------------------------------------------------------------
// Item sets
// ---------------------------------------------------------------------------

TraceConfigItem* TraceConfigItems_AddCoreGroup(TraceConfigItems* items, i32 core, const char* label) {
    // The group's name is limited to 29 characters.
    char name[30];
    // A 30-byte buffer holds 29 characters plus the terminator. "Core 1, " takes 8 of them and
    // leaves 21 for the label (20 from core 10 on); a null label gives just "Core 1, ".
    gen_snprintf(name, sizeof name, "Core %d, %s", core, label != nullptr ? label : "");
    // The returned pointer may move when further items are added, which is why callers copy its
    // name at once.
    return items->addItem(TCI_LABEL, name, nullptr, false);
}

// Each sub-item is added only when the core lacks it, so repeated calls keep existing values and
// add no duplicates.
void TraceConfigItems_AddDataTraceItems(TraceConfigItems* items, i32 core, const char* parent) {
    if (items->findCore(TCN_DATA_TRANSFER_TYPE, core) == nullptr)
        add_choice(items, TCN_DATA_TRANSFER_TYPE, ARM_DATA_TRANSFER_COUNT, ARM_DATA_TRANSFER_CHOICES,
                   ARM_DATA_TRANSFER_INTS, "Loads and Stores", core, parent);
    // The address/value choice also requires the global bool TCN_HAS_DATA_ADDRESS_VALUE.
    if (items->getBool(TCN_HAS_DATA_ADDRESS_VALUE) && items->findCore(TCN_DATA_ADDRESS_VALUE, core) == nullptr)
        add_choice(items, TCN_DATA_ADDRESS_VALUE, ARM_DATA_ADDR_VALUE_COUNT, ARM_DATA_ADDR_VALUE_CHOICES,
                   ARM_DATA_ADDR_VALUE_INTS, "Addresses and Values", core, parent);
    if (items->findCore(TCN_UNCORRELATED_DATA, core) == nullptr)
        add_choice(items, TCN_UNCORRELATED_DATA, ARM_UNCORRELATED_COUNT, ARM_UNCORRELATED_CHOICES,
                   ARM_UNCORRELATED_INTS, "Discard", core, parent);
}

void TraceConfigItems_AddInferBranchTarget(TraceConfigItems* items) {
    // Adds the item once; a later call changes neither its value nor its help key.
    if (items->find(TCN_INFER_BRANCH_TARGET) != nullptr) return;
    items->addChoice(TCN_INFER_BRANCH_TARGET, ARM_INFER_BRANCH_COUNT, ARM_INFER_BRANCH_CHOICES,
                     "Direct Branches and Return Addresses", ARM_INFER_BRANCH_INTS);
    items->setHelpKey(TCN_INFER_BRANCH_TARGET, "cfg.trace.ptm.infer_branch_target");
}

void TraceConfigItems_AddEtmCoreItems(TraceConfigItems* items, i32 core, u32 arch, const char* label) {
    const i32 c = core;
    // Step 1: the group; its name is copied because item pointers move.
    TraceConfigItem* group_item = TraceConfigItems_AddCoreGroup(items, c, label);
    // Every parent link below uses this copy; it is freed when the function returns.
    OwnedText group(gen_strdup(group_item->name));

    // Steps 2-4.
    add_bool(items, TCN_ENABLE_TRACE, true, c, group);
    // Default IDs are even and distinct per core: core 0 gets 2, core 3 gets 8.
    add_num(items, TCN_CORE_CORESIGHT_SOURCE_ID, u64(c + 1) * 2, c, group);
    // This global flag is set to false each time a core is added.
    items->setBool(TCN_SHOW_SINGLE_CORE_CORESIGHT_ID, false, true);

    // Step 5: ETMv3.
    if (arch == TRACE_ARCH_ETMV3) {
        add_choice(items, TCN_DATA_CAPTURE, ARM_DATA_CAPTURE_COUNT, ARM_DATA_CAPTURE_CHOICES, ARM_DATA_CAPTURE_INTS,
                   "Data Addresses and Values", c, group);
        add_bool(items, TCN_DATA_ONLY_TRACE, false, c, group);
        add_bool(items, TCN_TRACE_COPROCESSOR_REGISTERS, false, c, group);
        add_bool(items, TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS, true, c, group);
        add_num(items, TCN_OVERFLOW_THRESHOLD, 0, c, group);
        add_choice(items, TCN_PREVENT_OVERFLOW_BY, ARM_OVERFLOW_COUNT, ARM_OVERFLOW_CHOICES, ARM_OVERFLOW_INTS,
                   "Suppressing Data Trace", c, group);
        add_bool(items, TCN_BREAK_ON_TRIGGER, false, c, group);
        add_num(items, TCN_ASIC_CONTROL, 0, c, group);
        // Hidden FIFO capability items, added only for ETMv3 cores.
        add_hidden_num(items, TCN_FIFO_BYTES, 0, c);
        add_hidden_bool(items, TCN_FIFO_LEVEL_CONFIGURABLE, true, c);
    }

    // Step 6: register values and capabilities of the older trace units.
    if (arch != TRACE_ARCH_ETMV4) {
        // Taken by every architecture except ETMv4, including ETMv1, PTM and auxiliary cores.
        add_hidden_bool(items, TCN_TARGET_CAPABILITIES_NOT_READ, true, c);
        add_hidden_num(items, TCN_ETMCONFIG_REGISTER_VALUE, 0, c);
        add_hidden_num(items, TCN_ETMCONFIG_EXTENSION_REGISTER_VALUE, 0, c);
        add_hidden_num(items, TCN_SYSCONFIG_REGISTER_VALUE, 0, c);
        add_hidden_num(items, TCN_ETM_ID_REGISTER_VALUE, 0, c);
        add_hidden_bool(items, TCN_NO_TPIU_REGS, false, c);
        add_hidden_num(items, TCN_DATA_TRACE_NOT_SUPPORTED, 0, c);
        // ETMv4 adds this item in step 10 instead, so each core gets it exactly once, either here
        // or there.
        add_hidden_bool(items, TCN_NO_CYCLE_ACCURATE, false, c);
        add_hidden_bool(items, TCN_NO_DATA_ONLY, true, c);
        add_hidden_bool(items, TCN_TEEVT_DEFAULT_ON, false, c);
        add_hidden_bool(items, TCN_BRANCH_ADDRESS_MVA, false, c);
        // The item is added as false and then set, so it reads true after this step.
        items->setCoreBool(TCN_TEEVT_DEFAULT_ON, true, c);
    }

    if (arch == TRACE_ARCH_ETMV4) {
        // The ETMv4 ID fields are read from per-core items stored before this call, ahead of any
        // item this branch adds.
        const u64 trcdata = items->getCoreNum(TCN_ETM4_TRCIDR0_TRCDATA, c);
        const u64 trccond = items->getCoreNum(TCN_ETM4_TRCIDR0_TRCCOND, c);
        const u64 stallctl = items->getCoreNum(TCN_ETM4_TRCIDR3_STALLCTL, c);
        const u64 trccci = items->getCoreNum(TCN_ETM4_TRCIDR0_TRCCCI, c);
        // This global bool gives the defaults of every stall item in step 9 and picks the
        // invasiveness level.
        const bool invasive = items->getBool(TCN_INVASIVE_DATATRACE_DEFAULTS);

        // Step 7: data trace.
        if (trcdata != 0) {
            // The default comes from the global TCN_DATA_TRACE_DEFAULT_ON bool.
            add_bool(items, TCN_DATA_TRACE, items->getBool(TCN_DATA_TRACE_DEFAULT_ON), c, group);
            // The data-trace sub-items nest under "Data Trace (Core <c>)" rather than under the
            // group.
            OwnedText data_parent(core_name(TCN_DATA_TRACE, c));
            TraceConfigItems_AddDataTraceItems(items, c, data_parent);
            add_num(items, TCN_DATA_ANALYSIS_SIZE, 500000, c, data_parent);
            items->setCoreScope(TCN_DATA_ANALYSIS_SIZE, 2, c);
        }
        // Step 8: conditional instruction trace.
        if (trccond != 0)
            add_choice(items, TCN_CONDITIONAL_INSTRUCTIONS, ARM_COND_INST_COUNT, ARM_COND_INST_CHOICES,
                       ARM_COND_INST_INTS, "All", c, group);
        // Step 9: stall control.
        if (stallctl != 0) {
            add_bool(items, TCN_STALL_CPU_FOR_INSTRUCTION_TRACE, invasive, c, group);
            // Stalling for data trace and prioritizing instructions need data trace as well as
            // stall control.
            if (trcdata != 0) {
                add_bool(items, TCN_STALL_CPU_FOR_DATA_TRACE, invasive, c, group);
                add_bool(items, TCN_PRIORITIZE_INSTRUCTION_TRACE, invasive, c, group);
            }
            // 15 when invasive defaults are on, else 0.
            add_num(items, TCN_TRACE_INVASIVENESS_LEVEL, invasive ? 15 : 0, c, group);
        }
        // Step 10: cycle counting.
        add_hidden_bool(items, TCN_NO_CYCLE_ACCURATE, trccci == 0, c);
        if (trccci != 0) {
            add_bool(items, TCN_CYCLE_ACCURATE, false, c, group);
            // Threshold and smoothing nest under "Cycle Accurate (Core <c>)"; their defaults are
            // 32 and On.
            OwnedText ca_parent(core_name(TCN_CYCLE_ACCURATE, c));
            add_num(items, TCN_CYCLE_COUNT_THRESHOLD, 32, c, ca_parent);
            add_bool(items, TCN_SMOOTH_CYCLE_COUNT, true, c, ca_parent);
        }
        // Steps 11-13.
        if (items->getCoreNum(TCN_ETM4_TRCIDR0_RETSTACK, c) != 0) add_bool(items, TCN_RETURN_STACK, true, c, group);
        // Added only when the TRCBB field is set, and off by default.
        if (items->getCoreNum(TCN_ETM4_TRCIDR0_TRCBB, c) != 0) add_bool(items, TCN_BRANCH_BROADCAST, false, c, group);
        add_hidden_bool(items, TCN_VMID_TRACED, false, c);

        // Step 14: PMU events, one item per event resource (numevent is a
        // 2-bit field: at most four). A core that claims both profiles gets
        // the ARMv7-A/R items first.
        if (items->getCoreBool(TCN_PMU_EVENT_TRACE, c) && items->getCoreNum(TCN_ETM4_TRCIDR5_NUMEXTINSEL, c) != 0) {
            // Example: NUMEVENT 2 gives last 2 and three items, PMU Event 0..2; NUMEVENT 0 gives
            // one item.
            const u64 last = items->getCoreNum(TCN_ETM4_TRCIDR0_NUMEVENT, c) & 3;
            // The ARMV7AR and ARMV8A flags are read here, before step 19 adds fallbacks for them,
            // so only flags stored before this call can bring PMU items.
            if (items->getCoreBool(TCN_ARMV7AR, c)) {
                for (u64 i = 0; i <= last; ++i)
                    add_choice(items, kPmuEventNames[i], ARM_PMU_V7_COUNT, ARM_PMU_V7_CHOICES, ARM_PMU_V7_INTS,
                               "None", c, group);
            }
            if (items->getCoreBool(TCN_ARMV8A, c)) {
                for (u64 i = 0; i <= last; ++i)
                    add_choice(items, kPmuEventNames[i], ARM_PMU_V8_COUNT, ARM_PMU_V8_CHOICES, ARM_PMU_V8_INTS,
                               "None", c, group);
            }
        }
        // Step 15.
        add_hidden_bool(items, TCN_USE_ATBTRIG, true, c);
    }

    // Step 16.
    if (arch != TRACE_ARCH_PTM && arch != TRACE_ARCH_ETMV4) add_bool(items, TCN_CYCLE_ACCURATE, false, c, group);

    // Step 17: auxiliary core with its own timestamp clock.
    if (arch == TRACE_ARCH_AUXILIARY) {
        add_hidden_num(items, TCN_AUXILIARY_CORE, 0, c);
        // The local clock frequency starts as an empty text under the group.
        items->addCoreString(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, "", c);
        items->setCoreScope(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, 2, c);
        items->setCoreParent(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, c, group);
    }

    // Step 18.
    if (GSWITCH(CoresightTimestampInterpolator)) {
        add_num(items, TCN_CORESIGHT_TIMESTAMP_INTERPOLATED_BITS, 0, c, group);
        items->setCoreScope(TCN_CORESIGHT_TIMESTAMP_INTERPOLATED_BITS, 2, c);
    }

    // Step 19: the core's architecture flags, last.
    add_hidden_bool_once(items, TCN_ARMV7M, false, c);
    // Each flag falls back to false only if the core has none stored yet; flags stored before this
    // call are kept.
    add_hidden_bool_once(items, TCN_ARMV7AR, false, c);
    add_hidden_bool_once(items, TCN_ARMV8A, false, c);
    add_hidden_bool_once(items, TCN_ARMV8R, false, c);
    add_hidden_bool_once(items, TCN_ARMV8M, false, c);
    add_hidden_bool_once(items, TCN_AARCH64, false, c);
    add_hidden_bool_once(items, TCN_CONTEXTID_TRACED, false, c);
    add_hidden_num_once(items, TCN_CONTEXTID_BYTES, 0, c);
    add_hidden_num_once(items, TCN_DWT_CONTROL_REGISTER_VALUE, 0, c);
    add_hidden_num_once(items, TCN_DWT_AVAILABLE, 0, c);
    // Holds arch unless a value was stored already, in which case the stored value stays.
    add_hidden_num_once(items, TCN_TRACE_ARCHITECTURE, arch, c);

    // Step 20.
    TraceConfigItems_SetCoreHelpKeys(items, c);
}
