// Task switches from context IDs with an Intel task trace file.
#include "host/ostrace/intel_trace_helper.h"

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_viewpath.h"
#include "base/gen_xswitch.h"
#include "formats/config/config_file.h"
#include "host/ostrace/os_trace_util.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

GSWITCH_DECLARE(IntelTaskTraceSwitchOnRFI, 1);

// One shared instance serves load, init, contextIdChanged and instructionExecuted.
IntelTraceConfig& IntelTraceConfig::get() {
    static IntelTraceConfig config;
    return config;
}

bool IntelTraceConfig::applies() { return GEN_XSWITCH(XSW_IntelTaskTrace); }

// The scheduler symbol is queued for lookup only when the config loaded and switches happen at the
// scheduler's end, i.e. the switch is off.
void IntelTraceConfig::load(TracePlugin* plugin) {
    IntelTraceConfig& c = get();
    if (c.from_task_cfg_file(plugin) && !GSWITCH(IntelTaskTraceSwitchOnRFI) && c.schedulerFunction != nullptr)
        plugin->addSymbolToLookup(c.schedulerFunction);
}

// Pointers are reset after freeing so clear can run again, as from_task_cfg_file and the
// destructor both call it.
void IntelTraceConfig::clear() {
    gen_free(taskConfigPath);
    taskConfigPath = nullptr;
    gen_free(schedulerFunction);
    schedulerFunction = nullptr;
    tasks.clear();
    loaded = 0;
}

// Starts with clear(), so every failure returns false with loaded 0 and possibly part of the table
// filled. Example path: program "fw.elf" gives "fw.elf.task_trace_config". The scheduler name is
// required only when not switching on interrupt return.
bool IntelTraceConfig::from_task_cfg_file(TracePlugin* plugin) {
    clear();
    if (plugin->exec_name == nullptr || plugin->exec_name[0] == '\0') return false;
    taskConfigPath = gen_strcat2(plugin->exec_name, ".task_trace_config");
    if (gen_vp_access(taskConfigPath, 4) != 0) {
        gen_error("The following config file must be present for task aware trace support for VORAD to function:\n%s\n",
                  taskConfigPath);
        return false;
    }
    ConfigFile file("Intel Task Trace Config", nullptr, false);
    if (!osth_read_config(&file, taskConfigPath, "task trace configuration")) return false;
    if (!GSWITCH(IntelTaskTraceSwitchOnRFI)) {
        const char* s = file.getString("Scheduler Function Name", nullptr);
        if (s == nullptr) {
            gen_error("%s is missing required \"Scheduler Function Name\" attribute.", taskConfigPath);
            return false;
        }
        schedulerFunction = gen_strdup(s);
    }
    ConfigNode* section = file.findChild("Tasks");
    if (section == nullptr) {
        gen_error("%s is missing required \"Tasks\" section.", taskConfigPath);
        return false;
    }
    for (ConfigAttribute* e = section->firstAttribute(); e; e = section->nextAttribute(e)) {
        const u8 type = ConfigNode::attributeType(e);
        if (type != CONFIG_ATTR_INT32 && type != CONFIG_ATTR_INT64) {
            gen_error("\"Tasks\" section in \"%s\" contains an attribute that does not have an integer value.",
                      taskConfigPath);
            return false;
        }
        // Task ids are unsigned: a 32-bit value with its top bit set names
        // the same id as the context ID the firmware writes.
        const u64 id = type == CONFIG_ATTR_INT32 ? static_cast<u64>(static_cast<u32>(ConfigNode::attributeInt64(e)))
                                                 : static_cast<u64>(ConfigNode::attributeInt64(e));
        // A repeated id is an error rather than an override; after the cast, a 32-bit -1 and a
        // 64-bit 0xFFFFFFFF count as the same id.
        if (!tasks.emplace(id, ConfigNode::attributeName(e)).second) {
            gen_error("\"Tasks\" section in \"%s\" contains multiple entries for TID %I64d.", taskConfigPath, id);
            return false;
        }
    }
    loaded = 1;
    return true;
}

// Unknown ids are stored, so later lookups return the same pointer; std::map nodes do not move, so
// pointers stay valid until clear(). Example: id 42 gives "Task 42".
const char* IntelTraceConfig::taskName(u64 id) {
    auto it = tasks.find(id);
    if (it == tasks.end()) {
        char* text = gen_sprintf_alloc("Task %I64d", id);
        it = tasks.emplace(id, text).first;
        gen_free(text);
    }
    return it->second.c_str();
}

IntelTraceHelper::IntelTraceHelper(TracePlugin* owner) : OSTraceHelper(owner) {}

IntelTraceHelper::~IntelTraceHelper() = default;

// The scheduler's last instruction is taken as 4 bytes before the symbol's end, e.g. a range
// 0x1000 to 0x1040 gives 0x103C. If the symbol is not found the value stays all ones and no
// scheduler switch ever fires.
bool IntelTraceHelper::init() {
    IntelTraceConfig& c = IntelTraceConfig::get();
    switchOnRfi = GSWITCH(IntelTaskTraceSwitchOnRFI) ? 1 : 0;
    if (!switchOnRfi) {
        schedulerLastInsn = ~0ULL;
        if (c.loaded && c.schedulerFunction != nullptr) {
            u64 end = 0;
            const u64 start = osth_symbol_range(plugin, c.schedulerFunction, &end);
            if (!osth_resolved(start) || start == end)
                gen_error("Task aware trace failure: \"%s\" not found.\n\"%s\" may need to be updated!",
                          c.schedulerFunction, c.taskConfigPath != nullptr ? c.taskConfigPath : "");
            else
                schedulerLastInsn = end - 4;
        }
    }
    // The core number goes into the upper 32 bits, e.g. core 2 gives 0x200000000.
    plugin->tid_high_bits = static_cast<u64>(static_cast<u32>(plugin->init_data.core_num)) << 32;
    plugin->findOrAddTask(OSTH_TID_SYSTEM, "System");
    return true;
}

// A new decode knows no context ID; the first instruction sets the task.
void IntelTraceHelper::decodeStarted(const DecodeInfo*) {
    resyncPending = 1;
    currentContextId = ~0ULL;
    switchPending = 0;
}

// After a gap the task is set again at the next instruction from the last context ID seen.
void IntelTraceHelper::traceGap() { resyncPending = 1; }

// Only records the id and creates its task; the switch waits for a resync or for the instruction
// after an interrupt return or the scheduler's end. Tasks are created only while one of those
// switch mechanisms is active.
void IntelTraceHelper::contextIdChanged(u64 id, u64) {
    if (id == currentContextId) return;
    currentContextId = id;
    if (plugin->display_raw_packets) plugin->addTextPackets("TIDTraced(0x%I64x)", id);
    if (switchOnRfi || schedulerLastInsn != ~0ULL) {
        const char* name = IntelTraceConfig::get().taskName(id);
        osth_ensure_task(plugin, id, 0, name, nullptr);
    }
}

void IntelTraceHelper::instructionExecuted(const TS_Packet* inst) {
    exceptionReturnSeen = 0;
    if (resyncPending) {
        resyncPending = 0;
        if (currentContextId == ~0ULL) {
            plugin->notifyUserOfTraceProblem(
                "ContextID trace is not present. Task switches will not be marked in the trace.", nullptr);
            pidChange(OSTH_TID_UNKNOWN);
        } else if (IntelTraceConfig::get().loaded && (switchOnRfi || schedulerLastInsn != ~0ULL)) {
            pidChange(currentContextId);
        } else {
            pidChange(OSTH_TID_UNKNOWN);
        }
    }
    // Flagging the scheduler's last instruction and switching at the next one keeps that last
    // instruction in the old task.
    if (!switchOnRfi && inst->address == schedulerLastInsn) {
        switchPending = 1;
    } else if (switchPending) {
        switchPending = 0;
        // Without any context ID there is no task to switch to: the task
        // stays unknown (all ones is no task id).
        if (currentContextId != ~0ULL) pidChange(currentContextId);
    }
}

void IntelTraceHelper::exceptionEntered(int) {}

bool IntelTraceHelper::exceptionReturned() {
    // When latchExceptionReturn accepts the return, the next instruction applies the current
    // context ID, whichever switch mode is set.
    if (!latchExceptionReturn()) return false;
    switchPending = 1;
    return true;
}

u64 IntelTraceHelper::getExceptionVectorRange(u64* end) {
    // Reports start 0 and end 0x20.
    if (end != nullptr) *end = 0x20;
    return 0;
}
