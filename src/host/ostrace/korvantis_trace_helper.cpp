// Kernel entries and task returns of the Korvantis kernel from the address
// lists of its kernel ELF.
#include "host/ostrace/korvantis_trace_helper.h"

#include <algorithm>
#include <string>

#include "base/gen_input_file.h"
#include "formats/elf/elf_reader.h"
#include "host/decode/decode_records.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

namespace {

// One w-byte word from the reader's position in the ELF's byte order; false
// at the end of the file.
bool read_word(elf_reader* r, u32 w, u64* out) {
    // Reads up to 8 bytes and fails on a short read. The ELF's byte order decides each byte's
    // shift: with w 4 and bytes 12 34 56 78, big-endian gives 0x12345678 and little-endian gives
    // 0x78563412.
    u8 b[8];
    if (r->readBytes(w, b) != w) return false;
    u64 v = 0;
    for (u32 i = 0; i < w; i++) {
        const u32 shift = r->big_endian ? 8 * (w - 1 - i) : 8 * i;
        v |= static_cast<u64>(b[i]) << shift;
    }
    *out = v;
    return true;
}

// The 0-terminated list of words at a target address; it ends at the end of
// the section that holds the address as well.
void read_list(elf_reader* r, u64 address, u32 w, std::vector<u64>* out) {
    elf_position pos;
    // If the address maps to no section, or the seek fails, `out` is left as it was.
    if (!r->addressToSectionOffset(&pos, address, -1)) return;
    if (!r->seekInSection(pos)) return;
    const u64 size = r->section_headers[pos.section].sh_size;
    // The bound keeps each word inside the section. For example, with size 0x20, offset 0x18 and w
    // 8, one word is read at 0x18, and then 0x20 + 8 > 0x20 stops the loop.
    for (u64 off = pos.offset; off + w <= size; off += w) {
        u64 v = 0;
        // A 0 word ends the list and is not stored; a short read ends it the same way.
        if (!read_word(r, w, &v) || v == 0) break;
        out->push_back(v);
    }
}

}  // namespace

KorvantisTraceHelper::KorvantisTraceHelper(TracePlugin* owner) : OSTraceHelper(owner) {
    // Only CPU major type 24 sets `active`; with 0, exceptionReturned returns true at once and
    // changes nothing.
    active = owner->init_data.cpu_type.cpuMajorType == 24 ? 1 : 0;
}

KorvantisTraceHelper::~KorvantisTraceHelper() = default;

bool KorvantisTraceHelper::init() {
    // init runs after every application-information update, so both lists are emptied first to
    // keep a repeated init from appending the same addresses again.
    entryAddresses.clear();
    returnAddresses.clear();
    const TraceAddressSpaceInfo* sup = plugin->app_info.findSupervisor();
    // A supervisor AddressSpace with a non-empty program name is required; false here makes the
    // selection delete the helper.
    if (sup == nullptr || sup->host_exec_name == nullptr || sup->host_exec_name[0] == '\0') return false;

    // The supervisor's program file, judged as every program file is.
    std::string why;
    int error = 0;
    elf_reader* r = elf_reader::fromStream(open_judged_input_file(sup->host_exec_name, &why), &error,
                                           sup->host_exec_name, true);
    if (r == nullptr) return false;
    bool ok = false;
    // Each failed check breaks out of the do-while(false) to the one destroy call below, so the
    // reader is freed on every path after it was made.
    do {
        if (r->header == nullptr || (r->header->e_type != 2 && r->header->e_type != 8)) break;
        // The word width follows the plug-in's address width, not the ELF class.
        const u32 w = plugin->plugin_info.has_64bit_addrs ? 8 : 4;
        const bool simdata = plugin->init_data.arch == 3;
        u32 index = 0;
        Elf64_Shdr* s = r->findSectionByName(&index, simdata ? ".simdata" : ".traceinfo");
        // The section must hold the two list pointers read below: words 0 and 1 of ".traceinfo",
        // or words 5 and 6 of ".simdata". With w 4, ".simdata" needs at least 28 bytes and its
        // pointers sit at bytes 20 and 24.
        if (s == nullptr || s->sh_size < u64(simdata ? 7 : 2) * w) break;
        if (!r->seekInSection(static_cast<int>(index), simdata ? 5 * w : 0)) break;
        u64 returnList = 0, entryList = 0;
        // The table holds the return-list pointer first and the entry-list pointer second.
        if (!read_word(r, w, &returnList) || !read_word(r, w, &entryList)) break;
        if (returnList == 0 && entryList == 0) break;
        if (returnList != 0) read_list(r, returnList, w, &returnAddresses);
        if (entryList != 0) read_list(r, entryList, w, &entryAddresses);
        // Success needs both lists non-empty; a 0 pointer or a list that ends at once makes init
        // fail.
        ok = !returnAddresses.empty() && !entryAddresses.empty();
    } while (false);
    elf_reader::destroy(r, 1);  // 1: the reader object too
    return ok;
}

// Replaces the base behaviour without calling it, so no PID change is made here. The task stays
// unknown until a context packet sets pendingTid.
void KorvantisTraceHelper::decodeStarted(const DecodeInfo*) {
    returnPending = 0;
    contextSeen = 0;
    interruptedKernelTask = 0;
    nesting = 0;
    pendingTid = OSTH_TID_UNKNOWN;
}

// The id only becomes pending: the switch to it happens at the next kernel return in
// instructionExecuted or at the outermost exception return. Any output suppression set by
// instructionExecuted ends here.
void KorvantisTraceHelper::contextIdChanged(u64 id, u64) {
    pendingTid = id;
    contextSeen = 1;
    plugin->output_suppressed = 0;
}

bool KorvantisTraceHelper::kernelTask(u64 tid) const {
    // The unknown task counts as a kernel task, and an id without a task record does not.
    // Otherwise the test is whether the task's AddressSpace is the supervisor's.
    if (tid == OSTH_TID_UNKNOWN) return true;
    u64 aid = 0;
    const TraceAppInfo& info = plugin->app_info;
    const TraceTaskInfo* task = info.findTask(TCS_ID(tid, TCS_ENTITY_THREAD));
    if (task == nullptr) return false;
    aid = task->_aid_tcs_id.number;
    return info.isSupervisorAid(aid);
}

bool KorvantisTraceHelper::isEntry(u64 a) const {
    // A linear search over the list init read; it runs for each instruction not in the system
    // task.
    return std::find(entryAddresses.begin(), entryAddresses.end(), a) != entryAddresses.end();
}

bool KorvantisTraceHelper::isReturn(u64 a) const {
    return std::find(returnAddresses.begin(), returnAddresses.end(), a) != returnAddresses.end();
}

// The code before the first task change of this decode ran in an unknown
// task: the trace server fixes the previous chunk's task up from here.
void KorvantisTraceHelper::markPrevPid() {
    if (!plugin->pid_put && plugin->last_inst_timestamp != TS_NO_TIMESTAMP) {
        plugin->prevpid_fixup_pending = 1;
        plugin->insertPidPacket(OSTH_TID_UNKNOWN, 0, false);
    }
}

void KorvantisTraceHelper::instructionExecuted(const TS_Packet* inst) {
    // Nothing is tracked while the plug-in's current AddressSpace is not 0, and a return seen
    // earlier is dropped.
    if (plugin->curr_aid != 0) {
        returnPending = 0;
        return;
    }
    // Clearing the latch lets exceptionReturned count at most one return per executed instruction.
    exceptionReturnSeen = 0;

    // The previous instruction ended at a return address, so this is the first instruction back in
    // a task.
    if (returnPending) {
        returnPending = 0;
        interruptedKernelTask = 0;
        // In shingle mode, if no context packet has come in this decode and no id is pending,
        // output is reset and suppressed until contextIdChanged lifts it.
        if (plugin->shingle && !contextSeen && pendingTid == OSTH_TID_UNKNOWN) {
            plugin->resetOutput();
            plugin->output_suppressed = 1;
        }
        // A pending id that is not a kernel task is not switched to.
        if (!kernelTask(pendingTid)) pendingTid = OSTH_TID_UNKNOWN;
        if (!(plugin->curr_tid == pendingTid && pendingTid != OSTH_TID_UNKNOWN)) {
            // The switch happens only from the system or unknown task. For example, with curr_tid
            // system and pending 5 a kernel task, this calls pidChange(5); with curr_tid already 5
            // it does nothing.
            if (plugin->curr_tid == OSTH_TID_SYSTEM || plugin->curr_tid == OSTH_TID_UNKNOWN) pidChange(pendingTid);
        }
    }

    const u64 a = inst->address;
    if (plugin->curr_tid != OSTH_TID_SYSTEM) {
        // Entry addresses are tested only outside the system task. From the unknown task, the
        // earlier code is first marked for the previous-task fixup.
        if (isEntry(a)) {
            if (plugin->curr_tid == OSTH_TID_UNKNOWN) markPrevPid();
            pidChange(OSTH_TID_SYSTEM);
            return;
        }
        // In a known task only entries matter; return addresses are checked only in the system or
        // unknown task.
        if (plugin->curr_tid != OSTH_TID_UNKNOWN) return;
    }

    u64 size;
    // With variable-length instructions, the is16bit field is taken as the size itself. Otherwise
    // the size is 4 unless the instruction is 16-bit with no opcode bits above bit 15.
    if (plugin->plugin_info.has_variable_length_instructions)
        size = inst->u.instr.is16bit;
    else if (inst->u.instr.is16bit == 0 || (inst->u.instr.opcode >> 16) != 0)
        size = 4;
    else
        size = 2;
    // Return-list entries are the address after the returning instruction: a 2-byte instruction at
    // 0x1000 matches 0x1002. curr_tid is set directly and the packet inserted, so the next
    // instruction finds returnPending set.
    if (isReturn(a + size)) {
        returnPending = 1;
        plugin->curr_tid = OSTH_TID_SYSTEM;
        plugin->insertPidPacket(OSTH_TID_SYSTEM, 0, false);
    }
}

void KorvantisTraceHelper::exceptionEntered(int) {
    returnPending = 0;
    // An exception inside kernel handling only deepens the nesting.
    if (plugin->curr_tid == OSTH_TID_SYSTEM) {
        nesting++;
        return;
    }
    nesting = 0;
    if (plugin->curr_aid == 0) {
        interruptedKernelTask = 1;
        if (plugin->curr_tid == OSTH_TID_UNKNOWN) {
            // From the unknown task, the interrupted code counts as a kernel task only if a
            // context packet was seen in this decode.
            interruptedKernelTask = contextSeen;
            markPrevPid();
        }
        // The task to come back to is the pending id when the current task is unknown and that id
        // is a kernel task; otherwise it is the current task.
        if (plugin->curr_tid == OSTH_TID_UNKNOWN && contextSeen && kernelTask(pendingTid))
            interruptedTid = pendingTid;
        else
            interruptedTid = plugin->curr_tid;
    }
    pidChange(OSTH_TID_SYSTEM);
    nesting++;
}

bool KorvantisTraceHelper::exceptionReturned() {
    // The latch limits this to one decrement per instruction. From nesting 2, two returns on two
    // different instructions are needed to reach 0.
    if (!active || nesting == 0 || exceptionReturnSeen) return true;
    exceptionReturnSeen = 1;
    nesting--;
    if (nesting == 0 && interruptedKernelTask) {
        interruptedKernelTask = 0;
        // At the outermost return, the switch back happens only if the pending id is still the
        // interrupted task and no kernel return is under way. Always returns true, so the event is
        // output.
        if (plugin->curr_tid == OSTH_TID_SYSTEM && !returnPending && pendingTid == interruptedTid)
            pidChange(pendingTid);
    }
    return true;
}

void KorvantisTraceHelper::traceGap() {
    // The base is not called: a gap forgets the nesting and makes no PID change to the unknown
    // task.
    interruptedKernelTask = 0;
    nesting = 0;
}
