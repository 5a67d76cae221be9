// ARM trace configuration items: the names of every item the ARM trace
// units, the trace server and the plug-ins exchange, the choice tables with
// their choice ints, the per-core item set of one traced core, the rules that
// keep a whole item list consistent with the trace hardware, and the checks
// of a proposed change.
//
// Item names are constant texts defined once (arm_config_names.inc); code
// that reads or writes an item uses these constants. Per-core items are "<name> (Core <n>)" (see
// TraceConfigItems in host/model/config_items.h).
#pragma once

#include "base/gen_types.h"
#include "host/model/config_items.h"

// The types an item may have, as masks of (1 << TCI_*), for the list of
// names below.
inline constexpr u32 TCT_ANY = 0;
inline constexpr u32 TCT_BOOL = 1u << TCI_BOOL;
inline constexpr u32 TCT_NUM = 1u << TCI_NUM;
inline constexpr u32 TCT_CHOICE = 1u << TCI_CHOICE;
inline constexpr u32 TCT_TEXT = (1u << TCI_STRING) | (1u << TCI_CHOICE);
inline constexpr u32 TCT_BOOL_OR_NUM = TCT_BOOL | TCT_NUM;

// Item names: one constant per item, made from the list in
// arm_config_names.inc.
#define TCN_NAME(constant, text, types) inline constexpr char constant[] = text;
#include "coresight/arm_config_names.inc"
#undef TCN_NAME

// Whether name is one of the item names above, or the per-core form "<name>
// (Core <n>)" of one, compared without regard to case as item lookups are.
bool TraceConfigItems_IsKnownName(const char* name);
// The types (TCT_*) that an item of one of the names above, or of its
// per-core form, must have; TCT_ANY for any other name and for the items the
// decoder passes on without reading them.
u32 TraceConfigItems_KnownTypes(const char* name);

// ===========================================================================
// Trace architecture codes (per-core Num item "Trace Architecture").
// ===========================================================================
enum : u32 {
    TRACE_ARCH_ETMV1 = 0,
    TRACE_ARCH_ETMV3_14 = 14,
    TRACE_ARCH_ETMV3_23 = 23,
    TRACE_ARCH_ETMV3_24 = 24,
    TRACE_ARCH_ETMV3 = 32,
    TRACE_ARCH_PTM = 39,
    TRACE_ARCH_ETMV4 = 44,
    TRACE_ARCH_AUXILIARY = 50,  // a trace source with its own local timestamp clock
};

// ===========================================================================
// Choice tables: rows in display order with the choice int of each row.
// ===========================================================================
inline constexpr i32 ARM_PORT_SIZE_COUNT = 16;
extern const char* const ARM_PORT_SIZE_CHOICES[ARM_PORT_SIZE_COUNT];
extern const i32 ARM_PORT_SIZE_INTS[ARM_PORT_SIZE_COUNT];

// "1 bit" [1] .. "32 bit" [32], then "1 bit" [0] (row 32, no 32-bit mask selects it).
inline constexpr i32 ARM_CS_PORT_SIZE_COUNT = 33;
extern const char* const ARM_CS_PORT_SIZE_CHOICES[ARM_CS_PORT_SIZE_COUNT];
extern const i32 ARM_CS_PORT_SIZE_INTS[ARM_CS_PORT_SIZE_COUNT];

inline constexpr i32 ARM_DATA_CAPTURE_COUNT = 4;
extern const char* const ARM_DATA_CAPTURE_CHOICES[ARM_DATA_CAPTURE_COUNT];
extern const i32 ARM_DATA_CAPTURE_INTS[ARM_DATA_CAPTURE_COUNT];

inline constexpr i32 ARM_PORT_MODE_COUNT = 8;
extern const char* const ARM_PORT_MODE_CHOICES[ARM_PORT_MODE_COUNT];
extern const i32 ARM_PORT_MODE_INTS[ARM_PORT_MODE_COUNT];

inline constexpr i32 ARM_ETMV1_PORT_MODE_COUNT = 3;
extern const char* const ARM_ETMV1_PORT_MODE_CHOICES[ARM_ETMV1_PORT_MODE_COUNT];
extern const i32 ARM_ETMV1_PORT_MODE_INTS[ARM_ETMV1_PORT_MODE_COUNT];

inline constexpr i32 ARM_OVERFLOW_COUNT = 2;
extern const char* const ARM_OVERFLOW_CHOICES[ARM_OVERFLOW_COUNT];
extern const i32 ARM_OVERFLOW_INTS[ARM_OVERFLOW_COUNT];

inline constexpr i32 ARM_TS_SOURCE_COUNT = 3;
extern const char* const ARM_TS_SOURCE_CHOICES[ARM_TS_SOURCE_COUNT];
extern const i32 ARM_TS_SOURCE_INTS[ARM_TS_SOURCE_COUNT];
enum : i32 { TS_SOURCE_NONE = 0, TS_SOURCE_PROBE = 1, TS_SOURCE_CORESIGHT = 2 };

inline constexpr i32 ARM_DATA_TRANSFER_COUNT = 3;
extern const char* const ARM_DATA_TRANSFER_CHOICES[ARM_DATA_TRANSFER_COUNT];
extern const i32 ARM_DATA_TRANSFER_INTS[ARM_DATA_TRANSFER_COUNT];

inline constexpr i32 ARM_DATA_ADDR_VALUE_COUNT = 3;
extern const char* const ARM_DATA_ADDR_VALUE_CHOICES[ARM_DATA_ADDR_VALUE_COUNT];
extern const i32 ARM_DATA_ADDR_VALUE_INTS[ARM_DATA_ADDR_VALUE_COUNT];

inline constexpr i32 ARM_UNCORRELATED_COUNT = 3;
extern const char* const ARM_UNCORRELATED_CHOICES[ARM_UNCORRELATED_COUNT];
extern const i32 ARM_UNCORRELATED_INTS[ARM_UNCORRELATED_COUNT];

inline constexpr i32 ARM_COND_INST_COUNT = 5;
extern const char* const ARM_COND_INST_CHOICES[ARM_COND_INST_COUNT];
extern const i32 ARM_COND_INST_INTS[ARM_COND_INST_COUNT];

inline constexpr i32 ARM_INFER_BRANCH_COUNT = 3;
extern const char* const ARM_INFER_BRANCH_CHOICES[ARM_INFER_BRANCH_COUNT];
extern const i32 ARM_INFER_BRANCH_INTS[ARM_INFER_BRANCH_COUNT];

inline constexpr i32 ARM_PMU_V7_COUNT = 43;
extern const char* const ARM_PMU_V7_CHOICES[ARM_PMU_V7_COUNT];
extern const i32 ARM_PMU_V7_INTS[ARM_PMU_V7_COUNT];

inline constexpr i32 ARM_PMU_V8_COUNT = 27;
extern const char* const ARM_PMU_V8_CHOICES[ARM_PMU_V8_COUNT];
extern const i32 ARM_PMU_V8_INTS[ARM_PMU_V8_COUNT];

// The per-core options that "Hands Off Trace" takes away from the user (27
// entries; two names occur twice).
inline constexpr i32 ARM_CORE_OPTION_GROUP_COUNT = 27;
extern const char* const ARM_CORE_OPTION_GROUP[ARM_CORE_OPTION_GROUP_COUNT];

// ===========================================================================
// Item sets and help keys.
// ===========================================================================

// Adds the items of one traced core (architecture code arch, group label
// text) and sets the core's help keys.
void TraceConfigItems_AddEtmCoreItems(TraceConfigItems* items, i32 core, u32 arch, const char* label);
// Adds the Label item "Core <core>, <label>" (cut to 29 characters) that is
// the parent of the core's visible items.
TraceConfigItem* TraceConfigItems_AddCoreGroup(TraceConfigItems* items, i32 core, const char* label);
// Adds the data-trace sub-items of an ETMv4 core that do not exist yet.
void TraceConfigItems_AddDataTraceItems(TraceConfigItems* items, i32 core, const char* parent);
// Adds "Infer Branch Target" when it does not exist.
void TraceConfigItems_AddInferBranchTarget(TraceConfigItems* items);
void TraceConfigItems_SetEtmHelpKeys(TraceConfigItems* items);
void TraceConfigItems_SetCoreHelpKeys(TraceConfigItems* items, i32 core);

// ===========================================================================
// Dependencies of the items on the trace hardware.
// ===========================================================================

// Applies every rule; true when the list differs afterwards.
bool TraceConfigItems_UpdateDependencies(TraceConfigItems* items, const char* changed);
// The rules read the changed item's name only to tell a change of the trace
// sink from any other: whether `changed` names that. Two names for which it
// gives the same answer bring a list into the same line.
bool TraceConfigItems_ChangeIsTraceSink(const char* changed);
// The scope of "Timestamps Source" in the proposed list after a change of it.
void TraceConfigItems_UpdateTimestampsSourceScope(const TraceConfigItems* at_start, TraceConfigItems* proposed,
                                                  const char* changed);
// Whether the core has a path to the chosen trace sink.
bool TraceConfigItems_CorePathAvailable(const TraceConfigItems* items, i32 core);
// Whether some traced core of the multicore range is an auxiliary core.
bool TraceConfigItems_AuxiliaryCoreTraced(const TraceConfigItems* items);
// The trace sink's kind from the "Trace Sink" choice int (0 and 5: trace
// port to the probe, 3: ETR, others on-chip buffers).
i32 TraceConfigItems_TraceSinkKind(const TraceConfigItems* items);

void TraceConfigItems_UpdateCoreCommon(TraceConfigItems* items, const char* changed, i32 core);
void TraceConfigItems_UpdateEtm4Core(TraceConfigItems* items, const char* changed, i32 core);
void TraceConfigItems_UpdateEtm3Core(TraceConfigItems* items, const char* changed, i32 core);
void TraceConfigItems_UpdatePtmCore(TraceConfigItems* items, const char* changed, i32 core);
void TraceConfigItems_UpdateAuxiliaryCore(TraceConfigItems* items, const char* changed, i32 core);
void TraceConfigItems_UpdateHtm(TraceConfigItems* items, const char* changed, i32 htm_core);
void TraceConfigItems_UpdateGlobal(TraceConfigItems* items, const char* changed);
void TraceConfigItems_UpdateSinkAndPorts(TraceConfigItems* items, const char* changed);
void TraceConfigItems_UpdateBufferAndTimestamps(TraceConfigItems* items, const char* changed);
void TraceConfigItems_UpdateEtbPort(TraceConfigItems* items, const char* changed);
void TraceConfigItems_UpdateRetrieveOnBufferFill(TraceConfigItems* items, const char* changed);
// Disables "Enable Trace" of the core and makes it temporary exactly when
// "Hands Off Trace" is On; true when either flag changed.
bool TraceConfigItems_UpdateEnableTraceHandsOff(TraceConfigItems* items, i32 core);

void TraceConfigItems_EnableCoreOptions(TraceConfigItems* items, i32 core);
void TraceConfigItems_DisableCoreOptions(TraceConfigItems* items, i32 core);
void TraceConfigItems_SetCoreOptionsTemporary(TraceConfigItems* items, bool flag, i32 core);

// ===========================================================================
// Change checks and value parsers.
// ===========================================================================

// True when the change of item `changed` in the proposed list is acceptable;
// otherwise false and *error = a new text (gen_free) naming the problem. A
// known item of a type not its own (TraceConfigItems_KnownTypes) is refused
// first, so that no check is passed by an item claiming another type.
bool TraceConfigItems_ValidateChange(const char* changed, const TraceConfigItems* items, char** error);
// Each Num item of a whole list (with a name and a value), in list order,
// checked as a change of it alone is: a copy of the list brought into line
// with the change (TraceConfigItems_UpdateDependencies), then
// TraceConfigItems_ValidateChange. True when all pass; otherwise false at the
// first refused, with *refused its position and *error the reason (gen_free).
// The time it takes follows the length of the list.
bool TraceConfigItems_ValidateItems(const TraceConfigItems* items, i32* refused, char** error);
// Per-core CoreSight source IDs of the multicore range must be unique.
bool TraceConfigItems_CheckUniqueSourceIds(const char* changed, const TraceConfigItems* items, char** error);
// "<decimal digits><unit>" with unit GHz, MHz, kHz or Hz (exact case) ->
// frequency in Hz; white space may stand among the digits.
bool TraceConfigItems_ParseFrequency(const char* text, u64* hz, bool* overflow);
// Comma-separated list of at most 32 numbers (C notation) -> their low 8 bits.
inline constexpr i32 TRACE_CONFIG_MAX_IDS = 32;
bool TraceConfigItems_ParseIdList(const char* text, i32* count, u8 ids[TRACE_CONFIG_MAX_IDS]);
