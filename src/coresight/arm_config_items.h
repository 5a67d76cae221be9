// ARM trace configuration items: the names of every item the ARM trace
// units, the trace server and the plug-ins exchange, the choice tables with
// their choice ints, the per-core item set of one traced core, the rules that
// keep a whole item list consistent with the trace hardware, and the checks
// of a proposed change.
//
// Item names are constant texts defined once here; code that reads or writes
// an item uses these constants. Per-core items are "<name> (Core <n>)" (see
// TraceConfigItems in host/model/config_items.h).
#pragma once

#include "base/gen_types.h"
#include "host/model/config_items.h"

// ===========================================================================
// Host item names.
// ===========================================================================
inline constexpr char TCN_BUFFER_SIZE[] = "Buffer Size";
inline constexpr char TCN_MINIMUM_BUFFER_SIZE[] = "Minimum Buffer Size";
inline constexpr char TCN_TIMESTAMPS[] = "Timestamps";
inline constexpr char TCN_CYCLE_ACCURATE[] = "Cycle Accurate";
inline constexpr char TCN_CYCLE_PERIOD[] = "Cycle Period";
inline constexpr char TCN_AVERAGE_INSTRUCTION_PERIOD[] = "Average Instruction Period";
inline constexpr char TCN_NUM_DECODERS[] = "Num Decoders";
inline constexpr char TCN_PLUGIN_REFORMAT[] = "Plugin Reformat";
inline constexpr char TCN_PLUGIN_REFORMAT_PACKET_VERIFY[] = "Plugin Reformat Packet Verify";
inline constexpr char TCN_TARGET_CAPABILITIES_NOT_READ[] = "Target Capabilities Not Read";
inline constexpr char TCN_SMOOTH_CYCLE_COUNT[] = "Smooth Cycle Count";
inline constexpr char TCN_TS_ADJUST_DYNAMIC[] = "TS Adjust Dynamic";
inline constexpr char TCN_TRACE_SYNC_ARCH[] = "TraceSyncArch";
inline constexpr char TCN_FORWARD_SPOOL_PRIORITY[] = "Forward Spool Priority";
inline constexpr char TCN_BACKWARD_SPOOL_PRIORITY[] = "Backward Spool Priority";
inline constexpr char TCN_SPOOL_MIN_BYTES[] = "Spool Min Bytes";
inline constexpr char TCN_SPOOL_MAX_BYTES_WITHOUT_DATA[] = "Spool Max Bytes Without Data";
inline constexpr char TCN_TARGET_BYTES_PER_1000_PACKETS[] = "Target Bytes per 1000 Packets";
inline constexpr char TCN_INSTRUCTION_PACKETS_PER_1000_PACKETS[] = "Instruction Packets per 1000 Packets";
inline constexpr char TCN_CORBEL_SVN_REV[] = "corbel SVN rev";
inline constexpr char TCN_CORBEL_VERSION[] = "corbel version";
inline constexpr char TCN_RETRIEVE_ON_BUFFER_FILL_UNSUPPORTED[] = "Retrieve on Buffer Fill Unsupported";
inline constexpr char TCN_TRACE_CAPABILITIES_CHANGED_OK[] = "TraceCapabilitiesChangedOK";
inline constexpr char TCN_PLUGIN_CAN_REFORMAT[] = "Plugin Can Reformat";
inline constexpr char TCN_VORNE_35614[] = "VORNE-35614";
inline constexpr char TCN_WALL_CLOCK_SYNC[] = "Wall Clock Sync";
inline constexpr char TCN_DVIS[] = "DVis";
inline constexpr char TCN_VORNE_43219[] = "VORNE-43219";
inline constexpr char TCN_T_42899[] = "T:42899";
inline constexpr char TCN_CORBEL_TSPE_MAX[] = "Corbel TSPE_MAX";
inline constexpr char TCN_TIMESTAMP_PERIOD_NUMERATOR[] = "Timestamp Period Numerator";
inline constexpr char TCN_TIMESTAMP_PERIOD_DENOMINATOR[] = "Timestamp Period Denominator";
inline constexpr char TCN_TIMESTAMPS_HOST_ENDIAN[] = "Timestamps Host Endian";
inline constexpr char TCN_PLUGIN_HANDLES_STAT_BEFORE_RUN[] = "Plugin Handles Stat Before Run";
inline constexpr char TCN_PLUGIN_SUPPORTS_INJECTED_POD_EVENT_MASK[] = "Plugin Supports Injected Pod Event Mask";
inline constexpr char TCN_HSST[] = "HSST";
inline constexpr char TCN_MULTICORE_FIRST_CORE[] = "Multicore First Core";
inline constexpr char TCN_MULTICORE_LAST_CORE[] = "Multicore Last Core";
inline constexpr char TCN_LANYARD_TRACE_SESSION[] = "Lanyard TraceSession";
inline constexpr char TCN_TRACE_ARCHITECTURE[] = "Trace Architecture";
inline constexpr char TCN_TIMESTAMPS_IN_PACKETS[] = "Timestamps in packets";
inline constexpr char TCN_ABSOLUTE_TIMESTAMPS[] = "Absolute Timestamps";
inline constexpr char TCN_NO_NEW_ITEMS_AFTER_GET_CONFIG_ITEMS[] = "No New Items After Get Config Items";
inline constexpr char TCN_PROBE_FLUSH_BEFORE_INJECT[] = "Probe Flush Before Inject";
inline constexpr char TCN_HSST_FRAME_START_BIT[] = "HSST Frame Start Bit";
inline constexpr char TCN_ALWAYS_ENABLE_QTP_TIMESTAMPS[] = "Always Enable QTP Timestamps";
inline constexpr char TCN_HSST_TAG_BYTE[] = "HSST Tag Byte";
inline constexpr char TCN_PLUGIN_MAX_MARKERS[] = "Plugin Max Markers";

// ===========================================================================
// ARM item names.
// ===========================================================================
inline constexpr char TCN_DATA_CAPTURE[] = "Data Capture";
inline constexpr char TCN_BREAK_ON_TRIGGER[] = "Break on Trigger";
inline constexpr char TCN_TRACE_COPROCESSOR_REGISTERS[] = "Trace Coprocessor Registers";
inline constexpr char TCN_HALF_RATE_CLOCKING[] = "Half Rate Clocking";
inline constexpr char TCN_OVERFLOW_THRESHOLD[] = "Overflow Threshold";
inline constexpr char TCN_PORT_SIZE[] = "Port Size";
inline constexpr char TCN_ETMV1_PORT_MODE[] = "ETMv1 Port Mode";
inline constexpr char TCN_PORT_MODE[] = "Port Mode";
inline constexpr char TCN_CONTEXTID_TRACED[] = "ContextID Traced";
inline constexpr char TCN_CONTEXTID_BYTES[] = "ContextID Bytes";
inline constexpr char TCN_TRACE_THROUGH_POWER_ON_RESET[] = "Trace Through Power-on Reset";
inline constexpr char TCN_USE_EMBEDDED_TRACE_BUFFER[] = "Use Embedded Trace Buffer";
inline constexpr char TCN_FILTER_TRACE_OF_COPROCESSOR_REGISTERS[] = "Filter Trace of Coprocessor Registers";
inline constexpr char TCN_DATA_ONLY_TRACE[] = "Data Only Trace";
inline constexpr char TCN_PREVENT_OVERFLOW_BY[] = "Prevent Overflow by";
inline constexpr char TCN_ASIC_CONTROL[] = "ASIC Control";
inline constexpr char TCN_CORESIGHT_PORT_SIZE[] = "CoreSight Port Size";
// The same text twice: the plain (single-core) item and the per-core item.
inline constexpr char TCN_CORESIGHT_SOURCE_ID[] = "CoreSight Source ID";
inline constexpr char TCN_CORE_CORESIGHT_SOURCE_ID[] = "CoreSight Source ID";
inline constexpr char TCN_VMID_TRACED[] = "VMID Traced";
inline constexpr char TCN_TRACE_SINK[] = "Trace Sink";
inline constexpr char TCN_USE_TRACE_SINK[] = "Use Trace Sink";
inline constexpr char TCN_ETR_SIZE[] = "ETR Size";
inline constexpr char TCN_ETR_BASE_ADDRESS[] = "ETR Base Address";
inline constexpr char TCN_ETR_AXICTL[] = "ETR AXICTL";
inline constexpr char TCN_ETR_AXICTL_FROM_PROBE[] = "ETR AXICTL from probe";
inline constexpr char TCN_ETR_BASE_ADDRESS_FROM_PROBE[] = "ETR Base Address from probe";
inline constexpr char TCN_ETR_SIZE_FROM_PROBE[] = "ETR Size from probe";
inline constexpr char TCN_ETR_BASE_ADDRESS_FROM_SECTION[] = "ETR Base Address from .twk_etr_buffer";
inline constexpr char TCN_ETR_SIZE_FROM_SECTION[] = "ETR Size from .twk_etr_buffer";
inline constexpr char TCN_ADJUST_LARGE_TIMESTAMPS_TO_WFI[] = "Adjust Large Timestamps to WFI";
inline constexpr char TCN_TIMESTAMP_THRESHOLD[] = "Timestamp Threshold";
inline constexpr char TCN_INSTRUCTIONS_BEFORE_WFI[] = "Instructions Before WFI";
inline constexpr char TCN_INSTRUCTIONS_AFTER_WFI[] = "Instructions After WFI";
inline constexpr char TCN_IET_OUTPUT_FILE[] = "IET Output File";
inline constexpr char TCN_IET_OUTPUT_ENABLED[] = "IET Output Enabled";
inline constexpr char TCN_IET_CORESIGHT_ID[] = "IET CoreSight Id";
inline constexpr char TCN_IET_CORESIGHT_IDS[] = "IET CoreSight Ids";
inline constexpr char TCN_IET_DECODE_ONLY[] = "IET Decode Only";
inline constexpr char TCN_STM_OUTPUT_FILE[] = "STM Output File";
inline constexpr char TCN_STM_OUTPUT_ENABLED[] = "STM Output Enabled";
inline constexpr char TCN_STM_CORESIGHT_ID[] = "STM CoreSight Id";
inline constexpr char TCN_STM_RAW_DATA_PACKET[] = "STM Raw Data Packet";
inline constexpr char TCN_STM_SEPARATE_PLUGIN[] = "STM Separate Plugin";
inline constexpr char TCN_HTM_OUTPUT_ENABLED[] = "HTM Output Enabled";
inline constexpr char TCN_HTM_CORESIGHT_ID[] = "HTM CoreSight ID";
inline constexpr char TCN_HTM_DATA_ADDRESS_VALUE[] = "HTM Data Address/Value";
inline constexpr char TCN_HTM_CORE[] = "HTM Core";
inline constexpr char TCN_DATA_TRACE[] = "Data Trace";
inline constexpr char TCN_DATA_TRANSFER_TYPE[] = "Data Transfer Type";
inline constexpr char TCN_HAS_DATA_ADDRESS_VALUE[] = "Has Data Address/Value";
inline constexpr char TCN_DATA_ADDRESS_VALUE[] = "Data Address/Value";
inline constexpr char TCN_UNCORRELATED_DATA[] = "Uncorrelated Data";
inline constexpr char TCN_DATA_ANALYSIS_SIZE[] = "Data Analysis Size";
inline constexpr char TCN_CONDITIONAL_INSTRUCTIONS[] = "Conditional Instructions";
inline constexpr char TCN_DATA_TRACE_DEFAULT_ON[] = "Data Trace Default On";
inline constexpr char TCN_INVASIVE_DATATRACE_DEFAULTS[] = "Invasive Datatrace Defaults";
inline constexpr char TCN_ETM4_DATA_FILTERING[] = "ETM4 Data Filtering";
inline constexpr char TCN_STALL_CPU_FOR_INSTRUCTION_TRACE[] = "Stall CPU For Instruction Trace";
inline constexpr char TCN_STALL_CPU_FOR_DATA_TRACE[] = "Stall CPU For Data Trace";
inline constexpr char TCN_TRACE_INVASIVENESS_LEVEL[] = "Trace Invasiveness Level";
inline constexpr char TCN_PRIORITIZE_INSTRUCTION_TRACE[] = "Prioritize Instruction Trace";
inline constexpr char TCN_CYCLE_COUNT_THRESHOLD[] = "Cycle Count Threshold";
inline constexpr char TCN_PMU_EVENT_TRACE[] = "PMU Event Trace";
inline constexpr char TCN_RETURN_STACK[] = "Return Stack";
inline constexpr char TCN_BRANCH_BROADCAST[] = "Branch Broadcast";
inline constexpr char TCN_TRIGGER_ON_HALT[] = "Trigger on Halt";
inline constexpr char TCN_USE_ATBTRIG[] = "Use ATBTRIG";
inline constexpr char TCN_PMU_EVENT_0[] = "PMU Event 0";
inline constexpr char TCN_PMU_EVENT_1[] = "PMU Event 1";
inline constexpr char TCN_PMU_EVENT_2[] = "PMU Event 2";
inline constexpr char TCN_PMU_EVENT_3[] = "PMU Event 3";
// The ETMv4 ID-register field items (their table is in arm_hw_tables.h).
inline constexpr char TCN_ETM4_TRCIDR0_INSTP0[] = "ETM4: trcidr0: instp0";
inline constexpr char TCN_ETM4_TRCIDR0_TRCDATA[] = "ETM4: trcidr0: trcdata";
inline constexpr char TCN_ETM4_TRCIDR0_TRCBB[] = "ETM4: trcidr0: trcbb";
inline constexpr char TCN_ETM4_TRCIDR0_TRCCOND[] = "ETM4: trcidr0: trccond";
inline constexpr char TCN_ETM4_TRCIDR0_TRCCCI[] = "ETM4: trcidr0: trccci";
inline constexpr char TCN_ETM4_TRCIDR0_RETSTACK[] = "ETM4: trcidr0: retstack";
inline constexpr char TCN_ETM4_TRCIDR0_NUMEVENT[] = "ETM4: trcidr0: numevent";
inline constexpr char TCN_ETM4_TRCIDR0_CONDTYPE[] = "ETM4: trcidr0: condtype";
inline constexpr char TCN_ETM4_TRCIDR0_TRCEXDATA[] = "ETM4: trcidr0: trcexdata";
inline constexpr char TCN_ETM4_TRCIDR0_TSSIZE[] = "ETM4: trcidr0: tssize";
inline constexpr char TCN_ETM4_TRCIDR0_COMMOPT[] = "ETM4: trcidr0: commopt";
inline constexpr char TCN_ETM4_TRCIDR2_VMIDSIZE[] = "ETM4: trcidr2: vmidsize";
inline constexpr char TCN_ETM4_TRCIDR3_CCITMIN[] = "ETM4: trcidr3: ccitmin";
inline constexpr char TCN_ETM4_TRCIDR3_NOOVERFLOW[] = "ETM4: trcidr3: nooverflow";
inline constexpr char TCN_ETM4_TRCIDR3_STALLCTL[] = "ETM4: trcidr3: stallctl";
inline constexpr char TCN_ETM4_TRCIDR4_NUMACPAIRS[] = "ETM4: trcidr4: numacpairs";
inline constexpr char TCN_ETM4_TRCIDR4_NUMDVC[] = "ETM4: trcidr4: numdvc";
inline constexpr char TCN_ETM4_TRCIDR4_SUPPDAC[] = "ETM4: trcidr4: suppdac";
inline constexpr char TCN_ETM4_TRCIDR4_NUMSSCC[] = "ETM4: trcidr4: numsscc";
inline constexpr char TCN_ETM4_TRCIDR5_NUMSEQSTATE[] = "ETM4: trcidr5: numseqstate";
inline constexpr char TCN_ETM4_TRCIDR5_NUMEXTINSEL[] = "ETM4: trcidr5: numextinsel";
inline constexpr char TCN_ETM4_TRCIDR5_NUMEXTIN[] = "ETM4: trcidr5: numextin";
inline constexpr char TCN_ETM4_TRCIDR5_ATBTRIG[] = "ETM4: trcidr5: atbtrig";
inline constexpr char TCN_ETM4_TRCIDR5_NUMCNTR[] = "ETM4: trcidr5: numcntr";
inline constexpr char TCN_ETM4_TRCIDR8_MAXSPEC[] = "ETM4: trcidr8: maxspec";
inline constexpr char TCN_ETM4_TRCIDR9_NUMP0KEY[] = "ETM4: trcidr9: nump0key";
inline constexpr char TCN_ETM4_TRCIDR10_NUMP1KEY[] = "ETM4: trcidr10: nump1key";
inline constexpr char TCN_ETM4_TRCIDR11_NUMP1SPC[] = "ETM4: trcidr11: nump1spc";
inline constexpr char TCN_ETM4_TRCIDR12_NUMCONDKEY[] = "ETM4: trcidr12: numcondkey";
inline constexpr char TCN_ETM4_TRCIDR13_NUMCONDSPC[] = "ETM4: trcidr13: numcondspc";
inline constexpr char TCN_HAS_ETM4_TRIGGER_PARSER[] = "Has ETM4 Trigger Parser";
inline constexpr char TCN_ENABLE_ITM_TRACE[] = "Enable ITM Trace";
inline constexpr char TCN_ITM_SOURCE_ID[] = "ITM Source ID";
inline constexpr char TCN_ENABLE_ITM_PID[] = "Enable ITM PID";
inline constexpr char TCN_ITM_PID_PORT[] = "ITM PID Port";
inline constexpr char TCN_ETMV3_PACKET_INJECTION[] = "ETMv3 Packet Injection";
inline constexpr char TCN_ETMV1_EXTERNAL_TRIGGER_INJECTION[] = "ETMv1 External Trigger Injection";
inline constexpr char TCN_ETMV3_EXTERNAL_TRIGGER_INJECTION[] = "ETMv3 External Trigger Injection";
inline constexpr char TCN_ETMV3_INTERLEAVED_DATA_SUPPORTED_TS[] = "ETMv3 Interleaved Data Supported (TS)";
inline constexpr char TCN_ETMCONFIG_REGISTER_VALUE[] = "ETMConfig register value";
inline constexpr char TCN_SYSCONFIG_REGISTER_VALUE[] = "SysConfig register value";
inline constexpr char TCN_ETM_ID_REGISTER_VALUE[] = "ETM ID register value";
inline constexpr char TCN_DOES_TTR[] = "DOES_TTR";
inline constexpr char TCN_HAS_ETB[] = "HAS_ETB";
inline constexpr char TCN_ONLY_HAS_ETB[] = "ONLY_HAS_ETB";
inline constexpr char TCN_ETB_BYTES[] = "ETB_BYTES";
inline constexpr char TCN_FIFO_BYTES[] = "FIFO_BYTES";
inline constexpr char TCN_FIFO_LEVEL_CONFIGURABLE[] = "FIFO_LEVEL_CONFIGURABLE";
inline constexpr char TCN_SUPPORTED_MODE_MASK[] = "SUPPORTED_MODE_MASK";
inline constexpr char TCN_SUPPORTED_MODES_0[] = "SUPPORTED_MODES_0";
inline constexpr char TCN_SUPPORTED_MODES_1[] = "SUPPORTED_MODES_1";
inline constexpr char TCN_SUPPORTED_MODES_2[] = "SUPPORTED_MODES_2";
inline constexpr char TCN_SUPPORTED_MODES_3[] = "SUPPORTED_MODES_3";
inline constexpr char TCN_SUPPORTED_MODES_4[] = "SUPPORTED_MODES_4";
inline constexpr char TCN_SUPPORTED_MODES_5[] = "SUPPORTED_MODES_5";
inline constexpr char TCN_SUPPORTED_MODES_6[] = "SUPPORTED_MODES_6";
inline constexpr char TCN_SUPPORTED_MODES_7[] = "SUPPORTED_MODES_7";
inline constexpr char TCN_NO_16BIT[] = "NO_16BIT";
inline constexpr char TCN_NO_HALFRATE[] = "NO_HALFRATE";
inline constexpr char TCN_NO_DEMUX[] = "NO_DEMUX";
inline constexpr char TCN_NO_MULTIPLEXED[] = "NO_MULTIPLEXED";
inline constexpr char TCN_HAS_CORESIGHT[] = "HAS_CORESIGHT";
inline constexpr char TCN_CORESIGHT_TARGET[] = "CoreSight Target";
inline constexpr char TCN_CORESIGHT_SUPPORTED_PORT_SIZES[] = "CORESIGHT_SUPPORTED_PORT_SIZES";
inline constexpr char TCN_TIMESTAMPS_SUPPORTED[] = "Timestamps Supported";
inline constexpr char TCN_NO_CYCLE_ACCURATE[] = "No Cycle Accurate";
inline constexpr char TCN_ARMV7M[] = "ARMv7m";
inline constexpr char TCN_ARMV7AR[] = "ARMv7a/r";
inline constexpr char TCN_ARMV8A[] = "ARMv8a";
inline constexpr char TCN_ARMV8R[] = "ARMv8r";
inline constexpr char TCN_ARMV8M[] = "ARMv8m";
inline constexpr char TCN_AARCH64[] = "AArch64";
inline constexpr char TCN_BRANCH_ADDRESS_MVA[] = "Branch Address MVA";
inline constexpr char TCN_ETMV3_PACKET_INJECT[] = "ETMv3 Packet Inject";
inline constexpr char TCN_DWT_CONTROL_REGISTER_VALUE[] = "DWT Control register value";
inline constexpr char TCN_DATA_TRACE_NOT_SUPPORTED[] = "Data Trace Not Supported";
inline constexpr char TCN_DWT_AVAILABLE[] = "DWT Available";
inline constexpr char TCN_ETMV3_INTERLEAVED_DATA_SUPPORTED_MP[] = "ETMv3 Interleaved Data Supported (MP)";
inline constexpr char TCN_NO_DATA_ONLY[] = "No Data Only";
inline constexpr char TCN_TEEVT_DEFAULT_ON[] = "TEEVT Default On";
inline constexpr char TCN_ETM_VERSION[] = "ETM Version";
inline constexpr char TCN_ETM_HAS_TRACE_SINK[] = "ETM Has Trace Sink";
inline constexpr char TCN_ETMCONFIG_EXTENSION_REGISTER_VALUE[] = "ETMConfig Extension Register Value";
inline constexpr char TCN_CORESIGHT_TIMESTAMPS_SUPPORT[] = "CoreSight Timestamps Support";
inline constexpr char TCN_CORESIGHT_TIMESTAMPS_EVENT_SUPPORT[] = "CoreSight Timestamps Event Support";
inline constexpr char TCN_SHOW_SINGLE_CORE_CORESIGHT_ID[] = "Show Single Core CoreSight ID";
inline constexpr char TCN_CORESIGHT_PATHS_SPECIFIED[] = "CoreSight Paths Specified";
inline constexpr char TCN_CORESIGHT_PATH_FROM_CORE[] = "CoreSight Path From Core";
inline constexpr char TCN_CORESIGHT_SINK_DISABLED_REASON[] = "CoreSight Sink Disabled Reason";
inline constexpr char TCN_NO_TPIU_REGS[] = "NO_TPIU_REGS";
inline constexpr char TCN_DELTA_TIMESTAMPS[] = "DELTA_TIMESTAMPS";
inline constexpr char TCN_NO_4BIT_TSTAMP_PACKING[] = "NO_4BIT_TSTAMP_PACKING";
inline constexpr char TCN_ETM_BUFFER_SIZE_MAX[] = "ETM_BUFFER_SIZE_MAX";
inline constexpr char TCN_CORESIGHT_TRACE_SOURCE_ID[] = "CoreSight Trace Source ID";
inline constexpr char TCN_STALL_THRESHHOLD[] = "Stall Threshhold";
inline constexpr char TCN_PREVENT_OVERFLOW_BY_SUPPRESSING_DATA_TRACE[] = "Prevent Overflow by Suppressing Data Trace";
inline constexpr char TCN_PTM_PLUGIN_SUPPORTS_MULTICORE[] = "PTM Plugin Supports Multicore";
inline constexpr char TCN_PTM_PLUGIN_SUPPORTS_TIMESTAMPS_SOURCE[] = "PTM Plugin Supports Timestamps Source";
inline constexpr char TCN_PTM_LANYARD_SUPPORTS_MULTICORE[] = "PTM Lanyard Supports Multicore";
inline constexpr char TCN_ETM3_PLUGIN_SUPPORTS_MULTICORE[] = "ETM3 Plugin Supports Multicore";
inline constexpr char TCN_ETM3_PLUGIN_SUPPORTS_TIMESTAMPS_SOURCE[] = "ETM3 Plugin Supports Timestamps Source";
inline constexpr char TCN_ETM3_LANYARD_SUPPORTS_MULTICORE[] = "ETM3 Lanyard Supports Multicore";
inline constexpr char TCN_ETM4_PLUGIN_SUPPORTS_MULTICORE[] = "ETM4 Plugin Supports Multicore";
inline constexpr char TCN_ETM4_PLUGIN_SUPPORTS_TIMESTAMPS_SOURCE[] = "ETM4 Plugin Supports Timestamps Source";
inline constexpr char TCN_ETM4_LANYARD_SUPPORTS_MULTICORE[] = "ETM4 Lanyard Supports Multicore";
inline constexpr char TCN_ETM4_LANYARD_DISABLES_QTP_TIMESTAMPS[] =
    "ETM4 Lanyard disables QTP timestamps when CoreSight timestamps enabled";
inline constexpr char TCN_ETM4_PLUGIN_SUPPORTS_2MB_BUFFERS[] = "ETM4 Plugin Supports 2MB Buffers";
inline constexpr char TCN_ETM3_PLUGIN_SUPPORTS_2MB_BUFFERS[] = "ETM3 Plugin Supports 2MB Buffers";
inline constexpr char TCN_ETM4_PLUGIN_SUPPORTS_SEPARATE_STREAMS[] = "ETM4 Plugin Supports Separate Streams";
inline constexpr char TCN_ETM3_PLUGIN_SUPPORTS_SEPARATE_STREAMS[] = "ETM3 Plugin Supports Separate Streams";
inline constexpr char TCN_PTM_PLUGIN_SUPPORTS_SEPARATE_STREAMS[] = "PTM Plugin Supports Separate Streams";
inline constexpr char TCN_ETM_SEPARATE_STREAMS[] = "ETM Separate Streams";
inline constexpr char TCN_PLUGIN_SEPARATE_STREAMS_VERSION[] = "Plugin Separate Streams Version";
inline constexpr char TCN_ETM3_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS[] = "ETM3 Plugin Supports Absolute Timestamps";
inline constexpr char TCN_PTM_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS[] = "PTM Plugin Supports Absolute Timestamps";
inline constexpr char TCN_ETM4_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS[] = "ETM4 Plugin Supports Absolute Timestamps";
inline constexpr char TCN_ETM4_PLUGIN_SUPPORTS_ALWAYS_ENABLE_QTP_TIMESTAMPS[] =
    "ETM4 Plugin Supports Always Enable QTP Timestamps";
inline constexpr char TCN_LANYARDE_SETS_ETM4_CONDTYPE[] = "Lanyarde sets ETM4 CONDTYPE";
inline constexpr char TCN_CORE_SPECIFIC_OPTIONS[] = "Core Specific Options";
inline constexpr char TCN_ENABLE_TRACE[] = "Enable Trace";
inline constexpr char TCN_TIMESTAMPS_SOURCE[] = "Timestamps Source";
inline constexpr char TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY[] = "CoreSight Timestamp Clock Frequency";
inline constexpr char TCN_CORESIGHT_TIMESTAMP_GENERATION_PERIOD[] = "CoreSight Timestamp Generation Period";
inline constexpr char TCN_PER_CORE_INTERPOLATED_TIMESTAMPS[] = "Per Core Interpolated Timestamps";
inline constexpr char TCN_CORESIGHT_TIMESTAMP_INTERPOLATED_BITS[] = "CoreSight Timestamp Interpolated Bits";
inline constexpr char TCN_MIXED_CORESIGHT_CONFIG[] = "Mixed Coresight Config";
inline constexpr char TCN_SIMPLE_TRACE_OPTIONS[] = "Simple Trace Options";
inline constexpr char TCN_HANDS_OFF_TRACE[] = "Hands Off Trace";
inline constexpr char TCN_HANDS_OFF_TRACE_REFRESH[] = "Hands Off Trace Refresh";
inline constexpr char TCN_AUXILIARY_CORE[] = "Auxiliary Core";
inline constexpr char TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY[] = "Local Timestamp Clock Frequency";
inline constexpr char TCN_PLUGIN_SUPPORTS_ZP700_PERIODIC_FLUSH[] = "Plugin Supports ZP700 Periodic Flush";
// PTM only.
inline constexpr char TCN_INFER_BRANCH_TARGET[] = "Infer Branch Target";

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
// otherwise false and *error = a new text (gen_free) naming the problem.
bool TraceConfigItems_ValidateChange(const char* changed, const TraceConfigItems* items, char** error);
// Per-core CoreSight source IDs of the multicore range must be unique.
bool TraceConfigItems_CheckUniqueSourceIds(const char* changed, const TraceConfigItems* items, char** error);
// "<decimal digits><unit>" with unit GHz, MHz, kHz or Hz (exact case) ->
// frequency in Hz; white space may stand among the digits.
bool TraceConfigItems_ParseFrequency(const char* text, u64* hz, bool* overflow);
// Comma-separated list of at most 32 numbers (C notation) -> their low 8 bits.
inline constexpr i32 TRACE_CONFIG_MAX_IDS = 32;
bool TraceConfigItems_ParseIdList(const char* text, i32* count, u8 ids[TRACE_CONFIG_MAX_IDS]);
