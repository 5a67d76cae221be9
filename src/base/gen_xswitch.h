// The numbered switch table: the IDE-wide boolean switches that all of the
// IDE's programs share. Each switch has a fixed number (1..5751), usually a
// name, and a compiled default; reading one is a single byte load:
//
//     if (GEN_XSWITCH(XSW_TraceTSSmoothing)) ...
//
// Values come from the compiled defaults, from ".xsw" override files (one
// per program, in four configuration directories), from per-user switch
// groups ("xswitch_groups.udb"), from the stand-alone start's initialisation
// file, and, under the IDE, from the whiteboard group "XSwitch". A fixed list
// of implication rules derives some switches from others. Values that come
// from files, groups and rules are written into the table directly and never
// published; gen_switch_set publishes (or queues until the whiteboard is
// joined).
//
// This layer knows neither configuration files nor the whiteboard. Higher
// layers fill the slots of gen_xswitch_hooks: the configuration-file layer
// provides the group-file reader, the messaging layer the whiteboard client
// and the service-router proxy. With a slot empty the table behaves as in a
// process without that facility (no groups; stand-alone, no whiteboard).
//
// Main thread only.
#pragma once

#include "base/gen_types.h"

class RetryHandler;

// Number of slots (number 0 is no switch) and the highest switch number.
#define GEN_SWITCH_SLOTS 5752
#define GEN_SWITCH_MAX 5751

// The switches this program reads.
enum : i32 {
    XSW_dashRunFixes = 187,
    XSW_UseCrashrepForSignals = 219,
    XSW_WDMultipleELFTrace = 412,
    XSW_WDTaskTrace = 459,
    XSW_TraceTSSmoothing = 488,
    XSW_IntVal = 787,
    XSW_DecodeITMasData = 837,
    XSW_AbortReconOnFailedIndirectBranch = 1366,
    XSW_ETMAllowSmallTraceBuffers = 1624,
    XSW_WDSuppressToELFTransitionOnError = 2409,
    XSW_AllowTaskAwareTraceUsingDataTrace = 2423,
    XSW_TraceSeparateMarkerStream = 2431,
    XSW_GenericPExaTraceTaskAwareness = 2438,
    XSW_TraceDecodeTranscriptFull = 2440,
    XSW_IntelTaskTrace = 2443,
    XSW_PexaTraceDelayTid = 3185,
    XSW_CoresightSyncError = 3189,
    XSW_EtbTriggerPos = 4585,
    XSW_TraceDecoderBailOnSyncFailure = 5168,
    XSW_ETM4DataValueTriggers = 5170,
    XSW_TraceTSWFIAdjust = 5171,
    XSW_TraceChunkEndTimestamp = 5172,
    XSW_TraceStringBeforeError = 5173,
    XSW_CoresightTimestampIntegerMath = 5174,
    XSW_ETM4TraceToFile = 5175,
    XSW_TraceCycleSmoothing = 5176,
    XSW_ETM4TraceOnOutputsTraceDisabled = 5177,
    XSW_WDSTMTimestampAdjust = 5178,
    XSW_TracePluginZeroOutput = 5181,
    XSW_KITELLogTraceConfigItems = 5182,
    XSW_ParallelShingleDecoding = 5183,
    XSW_TraceDisabledFromInjectedStatus = 5184,
    XSW_ETM4ReturnFullRandomly = 5185,
    XSW_IgnoreZeroCoreSightTimestamp = 5186,
    XSW_AlwaysEnableQTPTimestamps = 5187,
    XSW_TraceBytestreamInPlugin = 5641,
    XSW_TraceBytestreamStats = 5642,
    XSW_TraceBytestreamInPluginCheck = 5649,
};

// The joined whiteboard group: holds the whiteboard client.
struct xswitch_group {
    void* whiteboard;
};

// Callback for Bool changes of a whiteboard group: (context, name, value).
typedef void (*xswitch_bool_callback_fn)(void* context, const char* name, u8 value);

// Slots that higher layers fill in. Every slot may stay null.
struct gen_xswitch_hooks_t {
    // Reads the switch-group file at path: true when the file was read (a
    // missing file or one that fails to parse was not). For every setting
    // that applies to user it calls xswitch_apply_group_setting.
    bool (*read_group_file)(const char* path, const char* user);

    // Whether a service-router proxy instance exists (null slot: none, the
    // stand-alone modes).
    bool (*router_present)(void);
    // The process-wide whiteboard client.
    void* (*get_whiteboard)(void);
    bool (*add_bool_callback)(void* whiteboard, const char* group, xswitch_bool_callback_fn callback);
    bool (*register_group)(void* whiteboard, const char* group, bool flag, bool use_disk, const char* file,
                           bool request_changes, bool quiet);
    bool (*set_bool_value)(void* whiteboard, const char* group, const char* name, u8 value, bool send);
    bool (*was_launched_by_service_router)(void);
    // Asks the router to set an environment variable for the programs it
    // starts.
    void (*router_set_environment)(const char* name, const char* value);
};

extern "C" {

extern gen_xswitch_hooks_t gen_xswitch_hooks;

// The value table (0 off, anything else on) and the name table (null for
// numbers without a name).
extern u8 gen_switch_values[GEN_SWITCH_SLOTS];
extern const char* gen_switch_names[GEN_SWITCH_SLOTS];

// Clears both tables and stores the compiled defaults and names.
void gen_switch_table_init(void);

// The number of a switch given by name (any case) or by decimal number
// (optionally followed by whitespace); -1 when there is none.
i32 gen_switch_lookup(const char* text);
// The name of 1 <= n <= 5751, else null.
const char* gen_switch_name(i32 n);

// Sets a switch and publishes the change (or queues it until the whiteboard
// group is joined). False for an unknown switch.
bool gen_switch_set(const char* name, u8 value);
bool gen_switch_set_number(i32 n, u8 value);

// Start-up: the switch groups, then "<program>.xsw" from the program
// directory, the site-default, installation and user configuration
// directories (each overriding the ones before).
void xswitch_load_override_files(void);
void xswitch_read_override_file(const char* path);
void xswitch_load_groups(void);
// Used by the group-file reader for each setting that applies to the user:
// sets the switch; an unknown name is reported only when report_unknown.
void xswitch_apply_group_setting(const char* name, u8 value, bool report_unknown, const char* path);

// Joins the whiteboard group "XSwitch" and publishes the queued settings;
// true when the group is joined. retry is not used.
bool xswitch_connect_whiteboard(RetryHandler* retry, bool flag, bool quiet);
// The joined group, or null.
xswitch_group* xswitch_get_group(void);
void xswitch_on_whiteboard_change(void* context, const char* name, u8 value);
void xswitch_publish(xswitch_group* group, const char* name, u8 value);
void xswitch_publish_number(xswitch_group* group, i32 n, u8 value);
// Number of settings waiting for the whiteboard.
u32 xswitch_pending_count(void);
// Deletes the group object and drops the pending settings (the process's
// end does this too); afterwards the table is as before joining.
void xswitch_release(void);

// Runs the implication rules over the value table (never publishes).
void gen_switch_apply_implications(void);

}  // extern "C"

// Reading a switch: one byte load.
#define GEN_XSWITCH(n) (gen_switch_values[(n)] != 0)
