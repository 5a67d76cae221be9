// Task switches of WD firmware from its context IDs, interrupt vectors and
// special tasks.
#include "host/ostrace/wd_trace_helper.h"

#include <cstring>

#include "base/gen_msg.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "host/decode/decode_records.h"
#include "host/model/event_desc.h"
#include "host/ostrace/os_trace_util.h"
#include "host/ostrace/wd_trace_config.h"
#include "host/decode/packet_buffer.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

// WDForceTIDMunging puts the core number into thread IDs even for minor type 65.
// WDFixContextIDZeroHandling lets context ID 0 resolve to a special task on resync. WDPrevPIDFixup
// enables the unknown-task fix-up in instructionExecuted.
GSWITCH_DECLARE(WDForceTIDMunging, 0);
GSWITCH_DECLARE(WDFixContextIDZeroHandling, 1);
GSWITCH_DECLARE(WDPrevPIDFixup, 1);

namespace {

// Event numbers compared with the argument of exceptionEntered.
constexpr int kEventIrq = 10;
constexpr int kEventFiq = 11;
constexpr int kEventContextSwitchDisabled = 30;  // "Trace Disabled by Context Switch"
// Each nested IRQ level keeps the low 24 bits of the IRQ context ID and adds kNestedIrqStep. For
// example, an irqContextId of 0x20 becomes 0x1000020 at one nesting level and 0x2000020 at two.
constexpr u64 kNestedIrqStep = 0x1000000;
constexpr u64 kLow24 = 0xFFFFFF;

// The first AddressSpace named `name`, or null.
TraceAddressSpaceInfo* space_named(const TraceAppInfo& info, const char* name) {
    if (name == nullptr) return nullptr;
    for (i32 i = 0; i < info.num_address_spaces; i++)
        if (info.as_info[i].name != nullptr && std::strcmp(info.as_info[i].name, name) == 0) return &info.as_info[i];
    return nullptr;
}

// An AddressSpace counts as loaded only when it has a non-empty host executable name.
bool has_program_file(const TraceAddressSpaceInfo* as) {
    return as != nullptr && as->host_exec_name != nullptr && as->host_exec_name[0] != '\0';
}

}  // namespace

WDTraceHelper::WDTraceHelper(TracePlugin* owner) : OSTraceHelper(owner) {}

WDTraceHelper::~WDTraceHelper() = default;

WDTraceConfig& WDTraceHelper::config() { return WDTraceConfig::get(); }

TraceTaskInfo* WDTraceHelper::ensureTask(u64 t, u64 aid, const char* name) {
    return osth_ensure_task(plugin, t, aid, name, "NoName");
}

// Names the task config file so the user can see where the symbol is configured.
void WDTraceHelper::warnUnresolved(const char* symbol) {
    gen_warning("Task aware trace failure: \"%s\" not found.\n\"%s\" may need to be updated!", symbol,
                config().taskConfigPath != nullptr ? config().taskConfigPath : "");
}

bool WDTraceHelper::init() {
    WDTraceConfig& c = config();
    const TracePluginInitData& id = plugin->init_data;
    // Except for minor type 65 without the force switch, bits 32 to 63 of every thread ID carry
    // the core number. For example, core 3 gives 0x300000000 | tid.
    if (!(id.cpu_type.cpuMinorType == 65 && !GSWITCH(WDForceTIDMunging)))
        plugin->tid_high_bits = static_cast<u64>(static_cast<u32>(id.core_num)) << 32;

    plugin->findOrAddTask(OSTH_TID_SYSTEM, "System");

    if (c.taskConfigLoaded) {
        // An unresolved symbol only warns; init still returns true.
        kernelEntryAddress = plugin->getSymbolAddr(c.taskToKernelSymbol.c_str(), nullptr);
        if (!osth_resolved(kernelEntryAddress)) warnUnresolved(c.taskToKernelSymbol.c_str());

        u64 end = 0;
        const u64 start = osth_symbol_range(plugin, c.contextSwitchSymbol.c_str(), &end);
        contextSwitchStart = start;
        contextSwitchEnd = end;
        // An empty range counts as unresolved.
        if (!osth_resolved(start) || start == end) warnUnresolved(c.contextSwitchSymbol.c_str());

        struct {
            UTStringList* names;
            TimeMap* ranges;
        } lists[2] = {{&c.irqHandlerFunctions, &irqHandlerRanges}, {&c.fiqHandlerFunctions, &fiqHandlerRanges}};
        for (auto& l : lists) {
            for (UTStringListNode* n = l.names->head(); n; n = n->next) {
                u64 fend = 0;
                const u64 fstart = osth_symbol_range(plugin, n->text.c_str(), &fend);
                // The first unresolved handler ends that list. Handlers listed after it are not
                // added, so their code is not recognised on resync.
                if (!osth_resolved(fstart) || fstart == fend) {
                    warnUnresolved(n->text.c_str());
                    break;
                }
                l.ranges->add(fstart, fend);
            }
        }
        ensureTask(c.irqContextId, 0, nullptr);
        ensureTask(c.fiqContextId, 0, nullptr);
    }

    const TraceAppInfo& info = plugin->app_info;
    mainFirmwareAid = 0;
    // The last AddressSpace whose name matches wins. An aid of 0 means none matched.
    for (i32 i = 0; i < info.num_address_spaces; i++) {
        const TraceAddressSpaceInfo& as = info.as_info[i];
        if (as.name != nullptr && !c.mainFirmwareElf.isNull() && std::strcmp(as.name, c.mainFirmwareElf.c_str()) == 0)
            mainFirmwareAid = as.aid();
    }
    // Having both a task file and a matching main firmware ELF is reported as inconsistent, but
    // init continues.
    if (c.taskConfigLoaded && mainFirmwareAid != 0)
        gen_warning("Inconsistency in WD trace config files!\n%s has a .task_trace_config file but \"Main firwmare "
                    "ELF\" is %s",
                    plugin->exec_name != nullptr ? plugin->exec_name : "", c.mainFirmwareElf.c_str());

    // Binds each special task to the AddressSpace named by its ELF basename. When none matches,
    // aid is 0 and elfLoaded is 0.
    for (i32 i = 0; i < c.specialTaskCount; i++) {
        WDSpecialTask& t = c.specialTasks[i];
        const TraceAddressSpaceInfo* as = space_named(info, t.elfBasename);
        t.aid = as != nullptr ? as->aid() : 0;
        t.elfLoaded = has_program_file(as) ? 1 : 0;
        if (t.startSymbol != nullptr) {
            u64 end = 0;
            const u64 address = osth_symbol_range(plugin, t.startSymbol, &end);
            // All ones, or an all-zero range, counts as unresolved. The warning is given only when
            // the task's ELF is loaded.
            if (address == ~0ULL || (address == 0 && end == 0)) {
                t.startAddress = ~0ULL;
                if (t.elfLoaded) gen_warning("Start address symbol for %s (%s) could not be resolved.", t.name, t.startSymbol);
            } else {
                t.startAddress = address;
            }
        }
    }
    return true;
}

void WDTraceHelper::decodeStarted(const DecodeInfo*) {
    // Each decode starts unsynchronised. All-ones IDs match no real value, so the first context ID
    // seen is always processed. warnedAids is emptied so that each decode warns once per
    // AddressSpace.
    taskResyncPending = 1;
    currentTid = ~0ULL;
    currentContextId = ~0ULL;
    returnPending = 0;
    startPending = 0;
    tidStack.clear();
    warnedAids.clear();
}

void WDTraceHelper::traceGap() {
    // After a gap the current task is unknown, but the last context ID and the warnings already
    // given are kept.
    taskResyncPending = 1;
    startPending = 0;
    tidStack.clear();
}

void WDTraceHelper::contextIdChanged(u64 id, u64 timestamp) {
    // A repeated context ID is dropped, so processContextId sees only changes.
    if (id == currentContextId) return;
    currentContextId = id;
    if (plugin->display_raw_packets) plugin->addTextPackets("TIDTraced(0x%I64x)", id);
    processContextId(id, timestamp);
}

void WDTraceHelper::processContextId(u64 id, u64 timestamp) {
    WDTraceConfig& c = config();
    // 0 is mapped to 1 in the same way as contextId in the config. For example, ids 0 and 1 both
    // give task 1.
    const u64 t = id == 0 ? 1 : id;
    if (t == currentTid && t == plugin->curr_tid) return;
    currentTid = t;

    // With no configuration and no ELF there is nothing to decode against, so decoding is stopped.
    if (!c.loaded && (plugin->exec_name == nullptr || plugin->exec_name[0] == '\0')) {
        plugin->requestStop("Unable to decode trace because no ELF file is bound to the core.");
        return;
    }

    // The lookup includes tid_high_bits, so tasks of different cores stay apart.
    TraceTaskInfo* task = plugin->app_info.findTask(TCS_ID(plugin->tid_high_bits | t, TCS_ENTITY_THREAD));
    WDSpecialTask* special = c.specialByContextId(t);
    u64 aid = mainFirmwareAid;
    const char* name = nullptr;
    if (special != nullptr) {
        aid = special->aid;
        name = special->name;
        // A start is awaited when switching into a loaded special task, unless its entry context
        // ID is configured and equals the raw ID. addressSync then enters the task.
        if (plugin->curr_tid != t && special->elfLoaded &&
            (!special->hasEntryContextId || special->rawContextId != special->entryContextId))
            startPending = 1;
    }
    if (task == nullptr) task = ensureTask(t, aid, name);

    // Without a task file, a switch into the main firmware is shown as an unloaded ELF. A zero
    // timestamp only suppresses output. When output is already suppressed there, or a resync is
    // pending, addressSync marks the switch later.
    if (!c.taskConfigLoaded && task != nullptr && task->_aid_tcs_id.number == mainFirmwareAid) {
        if ((plugin->output_suppressed && plugin->curr_aid == mainFirmwareAid) || taskResyncPending) {
            // The switch is marked once the task is re-established.
        } else if (timestamp == 0) {
            plugin->output_suppressed = 1;
        } else {
            enterUnloadedElf(t, mainFirmwareAid, timestamp, nullptr);
        }
        return;
    }

    // An unloaded special task whose start symbol did not resolve is entered at once, because
    // addressSync can never match an all-ones start address.
    if (special != nullptr && !special->elfLoaded && special->startSymbol != nullptr && special->startAddress == ~0ULL) {
        if (timestamp == 0)
            plugin->output_suppressed = 1;
        else
            enterUnloadedElf(t, special->aid, timestamp, special);
    }
}

void WDTraceHelper::addressSync(u64 address, u64 timestamp) {
    WDTraceConfig& c = config();
    for (i32 i = 0; i < c.specialTaskCount; i++) {
        WDSpecialTask& t = c.specialTasks[i];
        // A match on a configured start address takes priority. When an entry context ID is set,
        // it must equal the current raw context ID, and only the first match is used.
        if (t.startAddress == address && (!t.hasEntryContextId || t.entryContextId == currentContextId)) {
            enterSpecialTask(&t, timestamp);
            return;
        }
    }
    // Otherwise, after a resync or while a start is awaited, the raw context ID chooses a special
    // task. Without a task file, the code falls back to the main firmware as an unloaded ELF.
    if (taskResyncPending || startPending) {
        startPending = 0;
        if (WDSpecialTask* t = c.specialByRawContextId(currentContextId)) {
            enterSpecialTask(t, timestamp);
        } else if (!c.taskConfigLoaded) {
            enterUnloadedElf(currentTid, mainFirmwareAid, timestamp, nullptr);
            taskResyncPending = 0;
        }
    }
}

void WDTraceHelper::enterSpecialTask(WDSpecialTask* task, u64 timestamp) {
    // Calling processContextId first records the switch and creates the task. It may set
    // startPending, which is cleared below.
    processContextId(task->rawContextId, timestamp);
    if (task->elfLoaded) {
        if (plugin->output_suppressed) {
            // Leaving suppression resets the timestamp adjustments so that none carry over from
            // the suppressed stretch.
            plugin->resetWfiTimestampAdjust(false);
            plugin->resetTimestampSmoothing(false);
            plugin->output_suppressed = 0;
        }
        plugin->addPidPacket(task->contextId, task->aid, true, false);
    } else {
        enterUnloadedElf(task->contextId, task->aid, timestamp, task);
    }
    taskResyncPending = 0;
    startPending = 0;
}

void WDTraceHelper::enterUnloadedElf(u64 t, u64 aid, u64 timestamp, const WDSpecialTask* special) {
    // Output is unsuppressed just long enough to emit the task, the switch time and the disabled
    // event, then suppressed again. The marker therefore appears but the ELF's own trace does not.
    plugin->output_suppressed = 0;
    plugin->addPidPacket(t, aid, true, false);
    plugin->addRawTextPacket("Time of Context Switch", timestamp, false);
    plugin->addEventPacket(kEventContextSwitchDisabled);
    plugin->output_suppressed = 1;
    plugin->resetWfiTimestampAdjust(false);
    // insert returns true only the first time an aid is seen, so there is one warning per
    // AddressSpace per decode.
    if (warnedAids.insert(aid).second) {
        // An ELF the configuration does not name is described instead.
        const char* elf = special != nullptr ? special->elfBasename : config().mainFirmwareElf.c_str();
        UTString name;
        if (elf != nullptr && elf[0] != '\0') {
            name = elf;
        } else if (special != nullptr) {
            name.printf("the ELF of special task \"%s\" (it has no \"ELF basename\")", special->name);
        } else {
            name = "the main firmware ELF (no \"Main firmware ELF\" is configured)";
        }
        gen_warning("Traced execution in %s, but it was not loaded in VORNE.\nInstruction and data trace in %s cannot "
                    "be decoded properly and will be skipped.\n",
                    name.c_str(), name.c_str());
    }
}

void WDTraceHelper::instructionExecuted(const TS_Packet* inst) {
    WDTraceConfig& c = config();
    if (!c.taskConfigLoaded) return;
    const u64 a = inst->address;

    // Resync checks run in this order: context ID 0, FIQ handler code, IRQ handler code, addresses
    // below the IRQ vector, the context-switch function, and finally the current task. The vector
    // addresses themselves are excluded from the handler checks.
    if (taskResyncPending) {
        taskResyncPending = 0;
        if (currentContextId == 0) {
            u64 tid = OSTH_TID_SYSTEM;
            u64 aid = 0;
            if (GSWITCH(WDFixContextIDZeroHandling)) {
                if (WDSpecialTask* t = c.specialByContextId(currentTid)) {
                    tid = t->contextId;
                    aid = t->aid;
                }
            }
            plugin->addPidPacket(tid, aid, true, false);
        } else if (currentContextId != c.fiqContextId && a != c.fiqVectorAddress && fiqHandlerRanges.contains(a)) {
            pidChange(c.fiqContextId);
        } else if (currentContextId != c.irqContextId && a != c.irqVectorAddress && irqHandlerRanges.contains(a)) {
            pidChange(c.irqContextId);
        } else if (a < c.irqVectorAddress) {
            pidChange(OSTH_TID_SYSTEM);
        } else if (inContextSwitch(a)) {
            pidChange(OSTH_TID_SYSTEM);
        } else {
            WDSpecialTask* t = c.specialByContextId(currentTid);
            const u64 aid = t != nullptr ? t->aid : 0;
            const bool real_first = plugin->current_decode != nullptr && plugin->current_decode->real_first_chunk;
            // Applies only to a non-special task when no task has been put yet and this is not the
            // real first chunk. The task becomes unknown and a previous-PID fix-up is flagged.
            // With packets already buffered, the task is inserted before them.
            if (GSWITCH(WDPrevPIDFixup) && plugin->shingle && t == nullptr && !plugin->pid_put && !real_first) {
                plugin->prevpid_fixup_pending = 1;
                if (plugin->packet_ring != nullptr && plugin->packet_ring->packetCount() > 0) {
                    plugin->insertPidPacket(OSTH_TID_UNKNOWN, 0, true);
                    plugin->curr_tid = OSTH_TID_UNKNOWN;
                } else {
                    pidChange(OSTH_TID_UNKNOWN);
                }
            } else {
                plugin->addPidPacket(currentTid, aid, true, false);
            }
        }
    } else if (returnPending && !inContextSwitch(a)) {
        returnPending = 0;
        pidChange(currentTid);
    }

    // Every instruction clears exceptionReturnSeen, so exceptionEntered sees it set only for an
    // exception taken straight after a return.
    exceptionReturnSeen = 0;
    // Reaching the kernel entry in AddressSpace 0 switches to System, except in IRQ context.
    if (plugin->curr_aid == 0 && a == kernelEntryAddress && currentContextId != c.irqContextId)
        pidChange(OSTH_TID_SYSTEM);
}

void WDTraceHelper::exceptionEntered(int event) {
    WDTraceConfig& c = config();
    if (plugin->output_suppressed || !c.taskConfigLoaded) return;
    const u64 cur = plugin->curr_tid;
    if (event == kEventIrq) {
        // An IRQ taken inside an IRQ level, where the low 24 bits match, goes one level deeper,
        // for example from 0x20 to 0x1000020. At the base level with a return already latched and
        // pending, it stays at the base level.
        if (c.irqNestingEnabled && (cur & kLow24) == (c.irqContextId & kLow24) &&
            !(cur == c.irqContextId && exceptionReturnSeen && returnPending)) {
            const u64 t = cur + kNestedIrqStep;
            ensureTask(t, 0, nullptr);
            pidChange(t);
        } else {
            pidChange(c.irqContextId);
        }
    } else if (event == kEventFiq) {
        // Pushes the interrupted task for exceptionReturned. A 0 is pushed when a return is
        // pending or the task is unknown, so the return falls through to the later rules.
        tidStack.push_back(returnPending || cur == OSTH_TID_UNKNOWN ? 0 : cur);
        pidChange(c.fiqContextId);
    } else {
        pidChange(OSTH_TID_SYSTEM);
    }
    // Any exception cancels a pending return.
    returnPending = 0;
}

bool WDTraceHelper::exceptionReturned() {
    WDTraceConfig& c = config();
    if (plugin->output_suppressed || !c.taskConfigLoaded) return true;
    // A false from latchExceptionReturn is passed on without changing any state.
    if (!latchExceptionReturn()) return false;
    if (!tidStack.empty()) {
        const u64 t = tidStack.back();
        tidStack.pop_back();
        if (t != 0) {
            pidChange(t);
            return true;
        }
    }
    const u64 cur = plugin->curr_tid;
    // A nested IRQ return steps down one level, for example from 0x2000020 to 0x1000020. At the
    // base level the switch waits in returnPending until instructionExecuted resolves it.
    if (c.irqNestingEnabled && cur != c.irqContextId && (cur & kLow24) == (c.irqContextId & kLow24)) {
        pidChange(cur - kNestedIrqStep);
        return true;
    }
    returnPending = 1;
    return true;
}

void WDTraceHelper::errorEvent(int event) {
    WDTraceConfig& c = config();
    // Acts only with both switches on. Nothing is done while resyncing or suppressed, or for
    // events flagged as protocol errors. The index is bounds-checked first.
    if (!GEN_XSWITCH(XSW_WDMultipleELFTrace) || !GEN_XSWITCH(XSW_WDSuppressToELFTransitionOnError)) return;
    if (taskResyncPending || plugin->output_suppressed) return;
    if (event >= 0 && static_cast<u32>(event) < TRACE_EVENT_TABLE_SIZE && plugin->events[event].protocol_error) return;

    bool found = false;
    // If the plugin has not yet switched to the special task of the current raw ID, it switches
    // there first. The warning then blames the transition rather than the whole ELF.
    if (plugin->curr_tid != currentTid) {
        if (WDSpecialTask* t = c.specialByRawContextId(currentContextId)) {
            plugin->addPidPacket(t->contextId, t->aid, true, false);
            found = true;
        }
    }
    const TraceAddressSpaceInfo* as = plugin->app_info.findAddressSpace(plugin->curr_aid);
    if (as == nullptr) return;
    if (found) {
        if (has_program_file(as))
            gen_warning("Decoder error at transition to %s.\nLikely causes are ELF mismatch with code on the target "
                        "OR\nincorrect \"Start address\" value in the .trace_config file for the core.\nSuppressing "
                        "trace output until the next ELF transition.",
                        as->host_exec_name);
    } else {
        gen_warning("Decoder error in trace of %s.\nLikely cause is ELF mismatch with code on the target.\n"
                    "Suppressing trace output until the next ELF transition.",
                    as->host_exec_name != nullptr ? as->host_exec_name : "");
    }
    // Output stays suppressed until enterSpecialTask clears it at the next ELF transition.
    plugin->addEventPacket(kEventContextSwitchDisabled);
    plugin->output_suppressed = 1;
}

void WDTraceHelper::resetItState() { itStates.clear(); }

bool WDTraceHelper::saveItState(u8 count, const u8* conditions, u64 address) {
    ITBlockState s;
    // At most 7 conditions are kept.
    s.count = count > 7 ? 7 : count;
    for (u8 i = 0; i < s.count; i++) s.conditions[i] = conditions[i];
    s.address = address;
    // One state per task: a later save for the same curr_tid replaces the earlier one.
    itStates[plugin->curr_tid] = s;
    if (plugin->display_raw_packets)
        plugin->addTextPackets("Saved IT State tid=0x%I64x addr=0x%I64x count=%d conds=0x%1x%1x%1x%1x", plugin->curr_tid,
                               address, static_cast<int>(count), s.conditions[0], s.conditions[1], s.conditions[2],
                               s.conditions[3]);
    return true;
}

bool WDTraceHelper::restoreItState(u8* count, u8* conditions, u64 address, bool* restored) {
    // A state is restored only for currentTid at the same address. The entry is erased either way,
    // so each saved state is used at most once.
    auto it = itStates.find(currentTid);
    if (it != itStates.end() && it->second.address == address) {
        *restored = true;
        *count = it->second.count;
        for (u8 i = 0; i < it->second.count; i++) conditions[i] = it->second.conditions[i];
        if (plugin->display_raw_packets)
            plugin->addTextPackets("Restore IT State tid=0x%I64x addr=0x%I64x count=%d, conds=0x%1x%1x%1x%1x", currentTid,
                                   address, static_cast<int>(it->second.count), it->second.conditions[0],
                                   it->second.conditions[1], it->second.conditions[2], it->second.conditions[3]);
    } else {
        *restored = false;
        if (plugin->display_raw_packets)
            plugin->addTextPackets("Failed Restore IT State tid=0x%I64x addr=%I64x", currentTid, address);
    }
    if (it != itStates.end()) itStates.erase(it);
    return true;
}

u64 WDTraceHelper::getExceptionVectorRange(u64* end) {
    // The vector range is fixed at 0 to 0x20 and does not depend on the configuration.
    if (end != nullptr) *end = 0x20;
    return 0;
}
