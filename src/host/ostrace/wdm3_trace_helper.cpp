// Task switches of multiple-ELF WD firmware from the executed address.
#include "host/ostrace/wdm3_trace_helper.h"

#include <algorithm>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"
#include "base/gen_xswitch.h"
#include "formats/config/config_file.h"
#include "host/decode/decode_records.h"
#include "host/ostrace/os_trace_util.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

namespace {
// Event number added right after the PID packet when the trace enters a special task's range (see
// instructionExecuted).
constexpr int kEventTaskStarted = 71;
}

// Frees the two strings that from_cfg_file duplicates; copying is deleted, so each string has one
// owner.
WDM3SpecialTask::~WDM3SpecialTask() {
    gen_free(name);
    gen_free(elfBasename);
}

// One configuration, built on first use, shared by load, applies and every helper.
WDM3TraceConfig& WDM3TraceConfig::get() {
    static WDM3TraceConfig config;
    return config;
}

// True only with the multiple-ELF switch on and one of the listed CPU major and minor types.
bool WDM3TraceConfig::applies(const TracePluginInitData* init) {
    if (!GEN_XSWITCH(XSW_WDMultipleELFTrace) || init->cpu_type.cpuMajorType != 24) return false;
    const u32 minor = init->cpu_type.cpuMinorType;
    return minor == 37 || minor == 54 || minor == 68;
}

// Reads the core trace file into the shared configuration; only a successful read asks the plugin
// for a static task list.
void WDM3TraceConfig::load(TracePlugin* plugin) {
    if (get().from_cfg_file(plugin)) plugin->plugin_info.needs_static_task_list = 1;
}

// Also runs before every read and after a failed one, so specialTaskCount is 0 whenever the array
// is gone.
void WDM3TraceConfig::clearSpecialTasks() {
    delete[] specialTasks;
    specialTasks = nullptr;
    specialTaskCount = 0;
}

// Looks for wd_core_<core number>.trace_config in the executable's directory; for core 2 and
// /x/fw.elf that is /x/wd_core_2.trace_config. Each child of "Special Tasks" becomes one special
// task, and "Main firmware ELF" names the main firmware. Any failure leaves loaded at 0, no
// special tasks, and an error that names the path.
bool WDM3TraceConfig::from_cfg_file(TracePlugin* plugin) {
    clearSpecialTasks();
    loaded = 0;
    // Without an executable name there is no directory to look in, so it returns before building a
    // path.
    if (plugin->exec_name == nullptr || plugin->exec_name[0] == '\0') {
        gen_warning("NULL exec_name in WDM3TraceConfig::from_cfg_file");
        return false;
    }
    char* dir = gen_path_dirname(plugin->exec_name);
    char* base = gen_sprintf_alloc("wd_core_%d.trace_config", plugin->init_data.core_num);
    char* path = gen_path_join(dir, base);
    gen_free(dir);
    gen_free(base);

    bool ok = false;
    // A file that cannot be accessed or read leaves ok false and ends at the error below.
    if (gen_vp_access(path, 4) == 0) {
        ConfigFile file("WD Core Trace Config", nullptr, false);
        if (osth_read_config(&file, path, "core trace configuration")) {
            ok = true;
            if (ConfigNode* section = file.findChild("Special Tasks")) {
                const u32 n = section->childCount(false);
                // Allocates at least one element so an empty section still gets an array; only
                // count says how many elements hold tasks.
                specialTasks = new WDM3SpecialTask[n == 0 ? 1 : n];
                i32 count = 0;
                for (ConfigNode* child = section->firstChild(false); child && ok; child = child->nextSibling(false)) {
                    WDM3SpecialTask& t = specialTasks[count++];
                    t.name = gen_strdup(child->name());
                    const u64 raw = static_cast<u64>(child->getOptInt64("ContextID", 0, true));
                    // A missing or 0 ContextID is stored as 1 below, so an explicit 1 is refused:
                    // the read fails and every task read so far is cleared.
                    if (raw == 1) {
                        gen_warning("ContextID value of 1 is not allowed in \"%s\"", path);
                        ok = false;
                        break;
                    }
                    t.rawContextId = raw;
                    t.contextId = raw == 0 ? 1 : raw;
                    const char* elf = child->getString("ELF basename", nullptr);
                    t.elfBasename = elf != nullptr ? gen_strdup(elf) : nullptr;
                }
                if (ok)
                    specialTaskCount = count;
                else
                    clearSpecialTasks();
            }
            // A missing main firmware name only warns; the read still succeeds.
            if (ok) {
                const char* main_elf = file.getOptString("Main firmware ELF", nullptr);
                if (main_elf == nullptr) gen_warning("\"Main firmware ELF\" missing from %s", path);
                mainFirmwareElf = main_elf;
            }
        }
    }
    if (!ok) {
        gen_error("The following config file must be available for WD trace features to function:\n%s\n", path);
        gen_free(path);
        return false;
    }
    gen_free(path);
    loaded = 1;
    return true;
}

WDM3TraceHelper::WDM3TraceHelper(TracePlugin* owner) : OSTraceHelper(owner) {}

WDM3TraceHelper::~WDM3TraceHelper() { gen_free(ranges); }

TraceTaskInfo* WDM3TraceHelper::ensureTask(u64 t, u64 aid, const char* name) {
    return osth_ensure_task(plugin, t, aid, name, nullptr);
}

// Adds the System task, then matches address spaces by name. The main firmware takes the last
// match, because that loop has no break. Each special task takes its first match and counts as
// loaded only when that space has a host program file. Tasks without a match keep aid 0. Ranges
// are built only after a successful read.
bool WDM3TraceHelper::init() {
    WDM3TraceConfig& c = WDM3TraceConfig::get();
    plugin->findOrAddTask(OSTH_TID_SYSTEM, "System");
    const TraceAppInfo& info = plugin->app_info;
    mainFirmwareAid = 0;
    for (i32 i = 0; i < info.num_address_spaces; i++) {
        const TraceAddressSpaceInfo& as = info.as_info[i];
        if (as.name != nullptr && !c.mainFirmwareElf.isNull() && std::strcmp(as.name, c.mainFirmwareElf.c_str()) == 0)
            mainFirmwareAid = as.aid();
    }
    for (i32 k = 0; k < c.specialTaskCount; k++) {
        WDM3SpecialTask& t = c.specialTasks[k];
        t.aid = 0;
        t.elfLoaded = 0;
        for (i32 i = 0; i < info.num_address_spaces; i++) {
            const TraceAddressSpaceInfo& as = info.as_info[i];
            if (as.name != nullptr && t.elfBasename != nullptr && std::strcmp(as.name, t.elfBasename) == 0) {
                t.aid = as.aid();
                t.elfLoaded = as.host_exec_name != nullptr && as.host_exec_name[0] != '\0';
                break;
            }
        }
    }
    if (c.loaded) rebuildRanges();
    return true;
}

// A new decode forgets the marked task and the dynamic-task mask, so ranges come only from ids
// below 32 until the next context ID.
void WDM3TraceHelper::decodeStarted(const DecodeInfo* info) {
    OSTraceHelper::decodeStarted(info);
    markedTask = OSTH_TID_UNKNOWN;
    contextMask = 0;
    if (WDM3TraceConfig::get().loaded) rebuildRanges();
}

// The context ID is a mask, and an unchanged mask does nothing. For mask 0x5, tasks 32 and 34 are
// ensured. Each is named and placed in a special task's address space when one has that context
// ID, otherwise in the main firmware's with no name. The ranges are rebuilt because the mask
// decides which ids of 32 and above count.
void WDM3TraceHelper::contextIdChanged(u64 mask, u64) {
    if (mask == contextMask) return;
    contextMask = mask;
    if (plugin->display_raw_packets) plugin->addTextPackets("TIDTraced(0x%I64x)", mask);
    WDM3TraceConfig& c = WDM3TraceConfig::get();
    for (u32 i = 0; i < 32; i++) {
        if ((mask & (1ULL << i)) == 0) continue;
        // Bit i stands for the dynamic task i + 32; ensureTask keeps the task
        // when the target model already has it.
        const u64 t = i + 32;
        const WDM3SpecialTask* special = nullptr;
        for (i32 k = 0; k < c.specialTaskCount && special == nullptr; k++)
            if (c.specialTasks[k].contextId == t) special = &c.specialTasks[k];
        if (special != nullptr)
            ensureTask(t, special->aid, special->name);
        else
            ensureTask(t, mainFirmwareAid, nullptr);
    }
    if (c.loaded) rebuildRanges();
}

// Two passes over the 64 candidate ids. The first sums the memory ranges of each candidate's
// address space to size the array; the second fills it. Ids below 32 always count, and an id k of
// 32 or more counts only when bit k − 32 of contextMask is set. Candidate 0 stands for the first
// special task's context ID when there is one.
void WDM3TraceHelper::rebuildRanges() {
    WDM3TraceConfig& c = WDM3TraceConfig::get();
    const TraceAppInfo& info = plugin->app_info;

    auto candidate = [&](u32 k, u64* id) {
        if (k >= 32 && (contextMask & (1ULL << (k - 32))) == 0) return false;
        *id = (k == 0 && c.specialTaskCount > 0) ? c.specialTasks[0].contextId : k;
        return true;
    };

    u32 total = 0;
    for (u32 k = 0; k < 64; k++) {
        u64 id = 0;
        if (!candidate(k, &id)) continue;
        if (const TraceAddressSpaceInfo* as = info.findAddressSpaceOfTask(TCS_ID(id, TCS_ENTITY_THREAD)))
            total += static_cast<u32>(as->num_mem_ranges);
    }
    gen_free(ranges);
    // At least one element, so ranges is never null even when no range is counted.
    ranges = static_cast<WDM3TaskRange*>(gen_new(sizeof(WDM3TaskRange) * (total == 0 ? 1 : total)));
    std::memset(ranges, 0xAA, sizeof(WDM3TaskRange) * (total == 0 ? 1 : total));

    i32 n = 0;
    for (u32 k = 0; k < 64; k++) {
        u64 id = 0;
        if (!candidate(k, &id)) continue;
        const TraceAddressSpaceInfo* as = info.findAddressSpaceOfTask(TCS_ID(id, TCS_ENTITY_THREAD));
        if (as == nullptr) continue;
        WDM3SpecialTask* special = nullptr;
        for (i32 s = 0; s < c.specialTaskCount && special == nullptr; s++)
            if ((c.specialTasks[s].contextId & 0xFFFFFFFFULL) == id) special = &c.specialTasks[s];
        // Only special tasks give ranges, matched on the low 32 bits of their context ID.
        if (special == nullptr) continue;
        // n < total keeps the fill inside the counted size.
        for (i32 r = 0; r < as->num_mem_ranges && static_cast<u32>(n) < total; r++) {
            const TraceMemRange& m = as->mem_range_info[r];
            // Only ranges with flag bit 0 set count; in a virtual address space, only ranges of
            // the space's own program file count.
            if ((m.flags & 1) == 0) continue;
            if (as->is_virtual && !gen_strieq(m.host_exec_name, as->host_exec_name)) continue;
            ranges[n++] = {static_cast<u32>(m.addr), static_cast<u32>(m.size), static_cast<u32>(id), special};
        }
    }
    // The cache and the code window are reset because they refer to the old array; the sort by
    // start serves the binary search in locate.
    rangeCount = n;
    lastRange = nullptr;
    windowLength = 0;
    forgetCodeWindow();
    std::sort(ranges, ranges + n, [](const WDM3TaskRange& a, const WDM3TaskRange& b) { return a.start < b.start; });
}

// A window of addresses that share the last answer avoids the search: a − windowStart wraps to a
// huge value when a lies below the start, so one compare covers both ends. Example: with ranges
// [0x1000,+0x100) and [0x2000,+0x100), a = 0x1080 hits range 0 with window [0x1000,0x1100). a =
// 0x1800 finds none with window [0x1100,0x2000).
WDM3TaskRange* WDM3TraceHelper::locate(u64 address) {
    const u64 a = static_cast<u32>(address);
    if (a - windowStart < windowLength) return lastRange;
    // The last range starting at or below a answers; the addresses from its
    // start up to the next range's start have the same answer.
    i32 lo = 0, hi = rangeCount;
    while (lo < hi) {
        const i32 mid = lo + (hi - lo) / 2;
        if (ranges[mid].start <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    // With no later range, the window runs to the top of the 32-bit space.
    const u64 next = lo < rangeCount ? ranges[lo].start : 1ULL << 32;
    u64 from = 0, to = next;
    lastRange = nullptr;
    if (lo > 0) {
        WDM3TaskRange* r = &ranges[lo - 1];
        const u64 end = u64(r->start) + r->length;
        if (a < end) {
            lastRange = r;
            from = r->start;
            // With overlapping ranges, the window stops at the next start, so a search decides
            // beyond it.
            to = std::min(end, next);
        } else {
            from = end;
        }
    }
    windowStart = from;
    windowLength = to - from;
    return lastRange;
}

WDM3TaskRange* WDM3TraceHelper::findRange(u64 address) {
    WDM3TaskRange* r = locate(address);
    if (r == nullptr && plugin->display_raw_packets)
        for (i32 i = 0; i < rangeCount; i++)
            plugin->addTextPackets("TH am %d 0x%08x 0x%x 0x%x", i, ranges[i].start, ranges[i].length, ranges[i].tid);
    return r;
}

// Hit or miss, the address space follows the lookup, and the code window keeps the upper 32 bits
// of the address.
void WDM3TraceHelper::chooseCodeAddressSpace(u64 address) {
    const WDM3TaskRange* r = locate(address);
    plugin->setCurrentAddressSpace(r != nullptr ? r->task->aid : mainFirmwareAid);
    // Set after the change, which forgets the window.
    codeWindowStart = (address & ~0xFFFFFFFFULL) + windowStart;
    codeWindowLength = windowLength;
}

void WDM3TraceHelper::instructionExecuted(const TS_Packet* inst) {
    exceptionReturnSeen = 0;
    WDM3TaskRange* r = findRange(inst->address);
    if (r == nullptr) {
        // The main firmware's code, after a special task's (a call into the
        // firmware, a branch, running on past the end of the range): no
        // longer marked as the task's.
        if (markedTask != OSTH_TID_UNKNOWN && static_cast<u32>(markedTask) == static_cast<u32>(plugin->curr_tid)) {
            // The comparison is in 32 bits; when the current task is no longer the marked one, no
            // packet is added.
            markedTask = OSTH_TID_UNKNOWN;
            plugin->addPidPacket(OSTH_TID_UNKNOWN, mainFirmwareAid, true, false);
        }
        return;
    }
    // Marked as the task's, by this change or already (the start task).
    markedTask = r->task->contextId;
    // When the task is already current, nothing is added; otherwise a PID packet for its context
    // ID and address space comes first, then the task-started event.
    if (static_cast<u32>(r->tid) == static_cast<u32>(plugin->curr_tid)) return;
    plugin->addPidPacket(r->task->contextId, r->task->aid, true, false);
    plugin->addEventPacket(kEventTaskStarted);
}

// A sync into a range whose ELF is loaded ends suppressed output, after resetting the WFI
// timestamp adjustment and the smoothing. The code address space is chosen on every sync.
void WDM3TraceHelper::addressSync(u64 address, u64) {
    const WDM3TaskRange* r = findRange(address);
    if (r != nullptr && r->task->elfLoaded && plugin->output_suppressed) {
        plugin->resetWfiTimestampAdjust(false);
        plugin->resetTimestampSmoothing(false);
        plugin->output_suppressed = 0;
    }
    chooseCodeAddressSpace(address);
}

// Exception entry changes nothing here.
void WDM3TraceHelper::exceptionEntered(int) {}
