// The numbered switch table: lookups, setting and publication, override
// files, switch groups, the whiteboard group and the implication rules.
#include "base/gen_xswitch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/gen_dirs.h"
#include "base/gen_input_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_str.h"

gen_xswitch_hooks_t gen_xswitch_hooks = {};

u8 gen_switch_values[GEN_SWITCH_SLOTS];
const char* gen_switch_names[GEN_SWITCH_SLOTS];

namespace {

const char kGroupName[] = "XSwitch";
const char kGroupsFile[] = "xswitch_groups.udb";
const char kValCfgEnv[] = "TWK_VAL_CFG_DIR";

// A compiled default: number, default byte, name (null: none).
struct SwitchDefault {
    i32 number;
    u8 value;
    const char* name;
};

// The rows this program knows: the switches its code reads, and the
// unnamed switches that the implication rules test or set.
const SwitchDefault kDefaults[] = {
    {187, 0, "dashRunFixes"},
    {188, 0, nullptr},
    {219, 1, "UseCrashrepForSignals"},
    {412, 0, "WDMultipleELFTrace"},
    {459, 0, "WDTaskTrace"},
    {460, 1, nullptr},
    {488, 1, "TraceTSSmoothing"},
    {787, 0, "IntVal"},
    {837, 1, "DecodeITMasData"},
    {1028, 0, nullptr},
    {1297, 0, nullptr},
    {1298, 0, nullptr},
    {1299, 0, nullptr},
    {1366, 0, "AbortReconOnFailedIndirectBranch"},
    {1558, 0, nullptr},
    {1624, 0, "ETMAllowSmallTraceBuffers"},
    {2409, 1, "WDSuppressToELFTransitionOnError"},
    {2422, 0, nullptr},
    {2423, 1, "AllowTaskAwareTraceUsingDataTrace"},
    {2431, 1, "TraceSeparateMarkerStream"},
    {2432, 0, nullptr},
    {2438, 1, "GenericPExaTraceTaskAwareness"},
    {2440, 0, "TraceDecodeTranscriptFull"},
    {2443, 0, "IntelTaskTrace"},
    {3061, 0, nullptr},
    {3185, 1, "PexaTraceDelayTid"},
    {3189, 1, "CoresightSyncError"},
    {4585, 0, "EtbTriggerPos"},
    {5168, 1, "TraceDecoderBailOnSyncFailure"},
    {5170, 1, "ETM4DataValueTriggers"},
    {5171, 1, "TraceTSWFIAdjust"},
    {5172, 1, "TraceChunkEndTimestamp"},
    {5173, 0, "TraceStringBeforeError"},
    {5174, 1, "CoresightTimestampIntegerMath"},
    {5175, 0, "ETM4TraceToFile"},
    {5176, 1, "TraceCycleSmoothing"},
    {5177, 1, "ETM4TraceOnOutputsTraceDisabled"},
    {5178, 1, "WDSTMTimestampAdjust"},
    {5181, 0, "TracePluginZeroOutput"},
    {5182, 0, "KITELLogTraceConfigItems"},
    {5183, 1, "ParallelShingleDecoding"},
    {5184, 0, "TraceDisabledFromInjectedStatus"},
    {5185, 0, "ETM4ReturnFullRandomly"},
    {5186, 1, "IgnoreZeroCoreSightTimestamp"},
    {5187, 1, "AlwaysEnableQTPTimestamps"},
    {5641, 1, "TraceBytestreamInPlugin"},
    {5642, 0, "TraceBytestreamStats"},
    {5649, 0, "TraceBytestreamInPluginCheck"},
};

// A setting made while no whiteboard group is joined.
struct PendingSetting {
    PendingSetting* next;
    char* name;
    u8 value;
};

// The group object and the pending queue live until the process ends.
struct XSwitchState {
    xswitch_group* group = nullptr;
    PendingSetting* head = nullptr;
    PendingSetting* tail = nullptr;
    u32 pending = 0;

    ~XSwitchState() { release(); }

    void release() {
        while (PendingSetting* p = head) {
            head = p->next;
            gen_delete(p->name);
            gen_delete(p);
        }
        tail = nullptr;
        pending = 0;
        gen_delete(group);
        group = nullptr;
    }
};

XSwitchState g_state;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void queue_pending(const char* name, u8 value) {
    auto* p = static_cast<PendingSetting*>(gen_alloc_hooks.calloc_fn(1, sizeof(PendingSetting)));
    p->name = gen_strdup(name);
    p->value = value;
    if (g_state.tail) {
        g_state.tail->next = p;
    } else {
        g_state.head = p;
    }
    g_state.tail = p;
    ++g_state.pending;
}

bool router_present() { return gen_xswitch_hooks.router_present && gen_xswitch_hooks.router_present(); }

void set_on(i32 n) { gen_switch_values[n] = 1; }
bool on(i32 n) { return gen_switch_values[n] != 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Table
// ---------------------------------------------------------------------------

void gen_switch_table_init(void) {
    std::memset(gen_switch_values, 0, sizeof gen_switch_values);
    std::memset(gen_switch_names, 0, sizeof gen_switch_names);
    for (const SwitchDefault& d : kDefaults) {
        gen_switch_values[d.number] = d.value;
        // A number named twice keeps the later name.
        gen_switch_names[d.number] = d.name;
    }
}

i32 gen_switch_lookup(const char* text) {
    if (!text || !text[0]) return -1;
    const char* p = text;
    i64 n = 0;
    while (*p >= '0' && *p <= '9') {
        // Stop counting once out of range, so that no long digit string can
        // wrap around into a valid number.
        if (n <= GEN_SWITCH_MAX) n = n * 10 + (*p - '0');
        ++p;
    }
    const char* rest = p;
    while (is_space(*rest)) ++rest;
    if (!*rest) {
        // Digits (possibly none) followed by whitespace only.
        return n <= GEN_SWITCH_MAX ? i32(n) : -1;
    }
    for (i32 i = 0; i < GEN_SWITCH_SLOTS; ++i) {
        if (gen_switch_names[i] && gen_strieq(gen_switch_names[i], text)) return i;
    }
    return -1;
}

const char* gen_switch_name(i32 n) { return n >= 1 && n <= GEN_SWITCH_MAX ? gen_switch_names[n] : nullptr; }

bool gen_switch_set(const char* name, u8 value) {
    i32 n = gen_switch_lookup(name);
    if (n < 0) return false;
    if (gen_switch_values[n] == value) return true;
    gen_switch_values[n] = value;
    if (g_state.group) {
        xswitch_publish(g_state.group, name, value);
    } else {
        queue_pending(name, value);
    }
    return true;
}

bool gen_switch_set_number(i32 n, u8 value) {
    const char* name = gen_switch_name(n);
    return name ? gen_switch_set(name, value) : false;
}

// ---------------------------------------------------------------------------
// Override files and groups
// ---------------------------------------------------------------------------

namespace {

// An override file holds a few lines of switch settings; a larger one is
// refused rather than read, so that a huge file or one that keeps growing
// takes neither time nor memory.
constexpr u64 kMaxOverrideFileBytes = 1u << 20;

// Sets the switches named by one line of an override file: "name value",
// '#' beginning a comment line.
void xswitch_apply_override_line(char* line, const char* path) {
    char* p = line;
    while (is_space(*p)) ++p;
    if (!*p || *p == '#') return;
    char* name = p;
    while (*p && !is_space(*p)) ++p;
    if (!*p) return;
    *p++ = '\0';
    while (is_space(*p)) ++p;
    if (!*p) return;
    // The value reads as a decimal number (optional sign, digits); text
    // that does not begin with one counts as 0. Only zero or non-zero
    // matters, so long digit runs cannot overflow anything.
    if (*p == '+' || *p == '-') ++p;
    u8 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (*p != '0') value = 1;
    }
    i32 n = gen_switch_lookup(name);
    if (n < 0) {
        gen_warning("Ignoring unknown option \"%s\" in \"%s\"", name, path);
        return;
    }
    gen_switch_values[n] = value;
}

}  // namespace

void xswitch_read_override_file(const char* path) {
    if (!path) return;
    // A missing file is the usual case and says nothing; one that cannot be
    // reached (a home directory that cannot be searched, as after a sudo
    // that keeps HOME) is only a warning. Anything else that is not a
    // regular file (a FIFO would block for ever, /dev/zero never ends) or
    // cannot be read is refused by name, and none of its settings is taken.
    std::string why;
    FILE* in = open_input_file(path, &why);
    if (!in) {
        if (errno == ENOENT) return;
        if (const int unreachable = gen_input_file_unreachable(path)) {
            gen_warning("The switch override file %s cannot be reached: %s; it is passed over", path,
                        strerror(unreachable));
        } else {
            gen_error("The switch override file %s %s; its settings are not used", path, why.c_str());
        }
        return;
    }
    std::string text(kMaxOverrideFileBytes + 1, '\0');
    const size_t got = std::fread(text.data(), 1, text.size(), in);
    const bool failed = std::ferror(in) != 0;
    const int read_errno = errno;
    std::fclose(in);
    if (failed) {
        gen_error("The switch override file %s cannot be read: %s; its settings are not used", path,
                  strerror(read_errno));
        return;
    }
    if (got > kMaxOverrideFileBytes) {
        gen_error("The switch override file %s is longer than %llu bytes; its settings are not used", path,
                  (unsigned long long)kMaxOverrideFileBytes);
        return;
    }
    text.resize(got);
    // Lines end at LF, CR LF or CR.
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        xswitch_apply_override_line(line.data(), path);
        begin = end + 1;
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') begin++;
    }
}

void xswitch_apply_group_setting(const char* name, u8 value, bool report_unknown, const char* path) {
    i32 n = gen_switch_lookup(name);
    if (n < 0) {
        if (report_unknown) gen_warning("Ignoring unknown option \"%s\" in \"%s\"", name ? name : "", path ? path : "");
        return;
    }
    gen_switch_values[n] = value;
}

void xswitch_load_groups(void) {
    if (!gen_xswitch_hooks.read_group_file) return;
    char* user = gen_get_user_name();
    if (!user) return;
    const char* dirs[3] = {gen_getuserconfigdir(false, nullptr), gen_getinstallconfigdir(4),
                           gen_getsitedefaultconfigdir(4)};
    for (const char* dir : dirs) {
        if (!dir) continue;
        char* path = gen_path_join(dir, kGroupsFile);
        bool read = gen_xswitch_hooks.read_group_file(path, user);
        gen_delete(path);
        if (read) break;
    }
    gen_delete(user);
}

void xswitch_load_override_files(void) {
    xswitch_load_groups();
    const char* program = gen_getprogname();
    if (!program) return;
    char* file = gen_path_set_extension(program, ".xsw");
    const char* dirs[4] = {gen_progdir_alias(), gen_getsitedefaultconfigdir(4), gen_getinstallconfigdir(4),
                           gen_getuserconfigdir(false, nullptr)};
    for (const char* dir : dirs) {
        if (!dir) continue;
        char* path = gen_path_join(dir, file);
        xswitch_read_override_file(path);
        gen_delete(path);
    }
    gen_delete(file);
}

// ---------------------------------------------------------------------------
// Whiteboard
// ---------------------------------------------------------------------------

bool xswitch_connect_whiteboard(RetryHandler* /*retry*/, bool flag, bool quiet) {
    if (g_state.group) return true;
    const gen_xswitch_hooks_t& h = gen_xswitch_hooks;
    void* whiteboard = h.get_whiteboard ? h.get_whiteboard() : nullptr;
    if (!router_present() || !whiteboard) return false;
    if (h.add_bool_callback) h.add_bool_callback(whiteboard, kGroupName, xswitch_on_whiteboard_change);
    bool request_changes = h.was_launched_by_service_router && h.was_launched_by_service_router();
    if (!h.register_group || !h.register_group(whiteboard, kGroupName, flag, false, nullptr, request_changes, quiet)) {
        return false;
    }
    auto* group = static_cast<xswitch_group*>(gen_alloc_hooks.calloc_fn(1, sizeof(xswitch_group)));
    group->whiteboard = whiteboard;
    g_state.group = group;
    while (PendingSetting* p = g_state.head) {
        i32 n = gen_switch_lookup(p->name);
        if (n >= 0) gen_switch_values[n] = p->value;
        xswitch_publish(group, p->name, p->value);
        g_state.head = p->next;
        if (!g_state.head) g_state.tail = nullptr;
        --g_state.pending;
        gen_delete(p->name);
        gen_delete(p);
    }
    return true;
}

xswitch_group* xswitch_get_group(void) { return g_state.group; }

u32 xswitch_pending_count(void) { return g_state.pending; }

void xswitch_release(void) { g_state.release(); }

void xswitch_on_whiteboard_change(void* /*context*/, const char* name, u8 value) {
    i32 n = gen_switch_lookup(name);
    if (n >= 1 && n <= GEN_SWITCH_MAX && gen_switch_values[n] != value) gen_switch_values[n] = value;
    gen_switch_apply_implications();
}

void xswitch_publish(xswitch_group* group, const char* name, u8 value) {
    if (!group || !group->whiteboard || !gen_xswitch_hooks.set_bool_value) return;
    gen_xswitch_hooks.set_bool_value(group->whiteboard, kGroupName, name, value, true);
}

void xswitch_publish_number(xswitch_group* group, i32 n, u8 value) {
    const char* name = gen_switch_name(n);
    if (name) xswitch_publish(group, name, value);
}

// ---------------------------------------------------------------------------
// Implications
// ---------------------------------------------------------------------------

void gen_switch_apply_implications(void) {
    if (on(1299)) {
        set_on(187);
        set_on(1297);
        set_on(1298);
        set_on(1028);
    }
    if (on(187) || on(787)) {
        set_on(188);
        set_on(XSW_AbortReconOnFailedIndirectBranch);
    }
    if (on(188) && !on(1558) && !gen_getenv_nonempty(kValCfgEnv)) {
        // Validation runs keep their configuration beside the working
        // directory; programs started later (also by the router) follow.
        char* dir = gen_path_join(gen_getcwd(), "val_cfg");
        if (!gen_setenv(kValCfgEnv, dir)) gen_error("Failed to set environment variable %s", kValCfgEnv);
        if (router_present() && gen_xswitch_hooks.router_set_environment) {
            gen_xswitch_hooks.router_set_environment(kValCfgEnv, dir);
        }
        gen_delete(dir);
    }
    if (on(460)) {
        set_on(2432);
        set_on(2422);
    }
    if (on(2432)) {
        set_on(5183);
        set_on(XSW_TraceSeparateMarkerStream);
    }
    if (on(2422)) {
        set_on(XSW_TraceBytestreamInPlugin);
        set_on(3061);
    }
}
