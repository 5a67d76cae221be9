// The bridge to the trace-CPU library: loading, set-up requests, the host
// callbacks, the instruction-description cache and the per-instruction calls.
#include "host/cpu/trace_cpu.h"

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_shlib.h"
#include "base/gen_str.h"
#include "host/cpu/plugin_desc.h"
#include "host/plugin/trace_plugin.h"

// ---------------------------------------------------------------------------
// Register descriptions

TraceRegisterInfo& TraceRegisterInfo::operator=(const TraceRegisterInfo& other) {
    if (this == &other) return *this;
    // The new name is duplicated before the old one is freed, so each record always owns a string
    // of its own and the destructor frees one string per record; the self-assignment check above
    // only skips a needless duplicate.
    char* copy = gen_strdup(other.name);
    gen_free(name);
    name = copy;
    num = other.num;
    fake = other.fake;
    parent_num = other.parent_num;
    bits = other.bits;
    bit_offset = other.bit_offset;
    external_num = other.external_num;
    low_num = other.low_num;
    high_num = other.high_num;
    return *this;
}

// Frees the name owned since operator= or TraceRegisterInfo_FromJson duplicated it.
TraceRegisterInfo::~TraceRegisterInfo() { gen_free(name); }

bool TraceRegisterInfo_FromJson(TraceRegisterInfo* r, const JsValue* obj) {
    const char* name = nullptr;
    if (!JsValue_ObjGetStr(obj, "Name", &name)) {
        gen_warning("TraceRegisterInfo: missing name");
        return false;
    }
    // The old name is replaced as soon as "Name" is found, so a record that then fails on "Num"
    // keeps the new name alongside its earlier number.
    gen_free(r->name);
    r->name = gen_strdup(name);
    if (!JsValue_ObjGetInt32(obj, "Num", &r->num)) {
        gen_warning("TraceRegisterInfo: missing num");
        return false;
    }
    u8 fake = 0;
    // Fake counts only when the member is present and true; an absent "Fake" sets fake to 0 rather
    // than keeping the record's earlier value.
    r->fake = JsValue_ObjGetBool(obj, "Fake", &fake) && fake ? 1 : 0;
    // external_num defaults to num and is overwritten only for a fake register that carries
    // "External Num"; e.g. Num 5 without Fake gives external_num 5.
    r->external_num = r->num;
    if (r->fake) {
        // The results of these reads are not checked: an absent member leaves the field as it was,
        // on a fresh record parent_num -1 and bit_offset 0.
        JsValue_ObjGetInt32(obj, "Parent Num", &r->parent_num);
        JsValue_ObjGetInt32(obj, "Bit Offset", &r->bit_offset);
        JsValue_ObjGetInt32(obj, "External Num", &r->external_num);
    }
    // Bits, Low Num and High Num are optional for every register; a fresh record keeps 32, -1 and
    // -1, and -1 is what registerHalves reads as "not split".
    JsValue_ObjGetInt32(obj, "Bits", &r->bits);
    JsValue_ObjGetInt32(obj, "Low Num", &r->low_num);
    JsValue_ObjGetInt32(obj, "High Num", &r->high_num);
    return true;
}

TraceRegisterInfo* TraceRegisterInfo_FromJsonArray(const JsValue* array, i32* count) {
    *count = 0;
    // A non-array gives null with count 0, so callers must test the pointer before indexing.
    if (!JsValue_IsArray(array)) return nullptr;
    const i32 n = (i32)array->count;
    // At least one record is allocated so new[] never gets a zero count; an empty array yields one
    // default record with count 0, which the caller still releases with delete[].
    TraceRegisterInfo* records = new TraceRegisterInfo[n > 0 ? n : 1];
    for (i32 i = 0; i < n; i++) {
        // A failing element does not stop the loop or shrink the count; it is still reported as
        // one of the n records.
        if (!TraceRegisterInfo_FromJson(&records[i], array->value.elements[i])) {
            // The element keeps the defaults (num 0), apart from a name read.
            records[i].num = 0;
        }
    }
    *count = n;
    return records;
}

// The fake-only members are written only for a fake register, as TraceRegisterInfo_FromJson reads
// them, so a record survives a round trip; a non-fake record comes back with external_num equal to
// num.
JsValue* TraceRegisterInfo_ToJson(const TraceRegisterInfo* r) {
    JsValue* obj = JsValue_NewObject();
    JsValue_ObjAddStr(obj, "Name", r->name);
    JsValue_ObjAddInt32(obj, "Num", r->num);
    JsValue_ObjAddInt32(obj, "Bits", r->bits);
    JsValue_ObjAddInt32(obj, "Low Num", r->low_num);
    JsValue_ObjAddInt32(obj, "High Num", r->high_num);
    if (r->fake) {
        JsValue_ObjAddBool(obj, "Fake", 1);
        JsValue_ObjAddInt32(obj, "Parent Num", r->parent_num);
        JsValue_ObjAddInt32(obj, "Bit Offset", r->bit_offset);
        JsValue_ObjAddInt32(obj, "External Num", r->external_num);
    }
    return obj;
}

JsValue* TraceRegisterInfo_ToJsonArray(const TraceRegisterInfo* records, i32 count) {
    JsValue* arr = JsValue_NewArray();
    // Each record becomes one element, in order; count 0 gives an empty array.
    for (i32 i = 0; i < count; i++) JsValue_ArrAdd(arr, TraceRegisterInfo_ToJson(&records[i]));
    return arr;
}

// ---------------------------------------------------------------------------
// Instruction lengths by CPU family

u32 get_trace_inst_len(const TraceCpuType& cpu_type, const TS_Packet* inst) {
    // Indexed by the top four bits of the opcode, so opcode >> 28 is always 0..15 and stays inside
    // the table.
    static const u8 kFamily16Lengths[16] = {2, 4, 2, 4, 2, 4, 2, 4, 2, 2, 2, 2, 2, 2, 2, 2};
    const u8 code = inst->u.instr.is16bit;
    const u32 opcode = inst->u.instr.opcode;
    switch (cpu_type.cpuMajorType) {
        case 3: case 4: case 14: case 17: case 21: case 36: case 39: case 46: case 52:
            // For these families the packet's size code already is the length in bytes.
            return code;
        case 50:
            return 4;
        case 10: case 24: case 25:
            // A zero size code means a 4-byte fetch; otherwise an opcode with nothing above bit 15
            // is 2 bytes, e.g. opcode 0x0000B580 gives 2 and 0xF0008000 gives 4.
            if (code == 0) return 4;
            return (opcode >> 16) == 0 ? 2 : 4;
        case 16:
            if (code == 0) return 4;
            // E.g. opcode 0x10000000 has top nibble 1 and reads the table's second entry, 4.
            return kFamily16Lengths[opcode >> 28];
        default:
            // An unknown family is reported, yet the caller still gets 4 so decoding can go on.
            gen_error("Need to implement get_trace_inst_len()");
            return 4;
    }
}

// ---------------------------------------------------------------------------
// TraceCpuInterface

TraceCpuInterface::TraceCpuInterface(const TraceCpuType& type, void* lib, JrService* service, i64 session,
                                     const TraceCpuEntryPoints& entries, void (*reset_fn)(i64))
    : cpu_type(type), library(lib), rpc(service), session_id(session), entry_points(entries),
      reset_function(reset_fn) {}

TraceCpuInterface::~TraceCpuInterface() {
    // Without a JSON-RPC channel no session is ended; the library itself is not unloaded here.
    if (!rpc) return;
    JsValue* params = JsValue_NewObject();
    JsValue_ObjAddInt64(params, "SessionID", session_id);
    JsValue* result = nullptr;
    // The reply is freed unread; a failing "EndSession" is not reported.
    JrSendRequest(rpc, "EndSession", params, &result);
    JsValue_Free(result);
    // rpc is owned by this object and is deleted only after its last request.
    delete rpc;
    rpc = nullptr;
}

void TraceCpuInterface::reset() {
    // A reset function announced in the "Setup" reply takes precedence; the "Reset" request is
    // sent only when none was given.
    if (reset_function) {
        reset_function(session_id);
        return;
    }
    if (!rpc) return;
    JsValue* params = JsValue_NewObject();
    JsValue_ObjAddInt64(params, "SessionID", session_id);
    JsValue* result = nullptr;
    if (!JrSendRequest(rpc, "Reset", params, &result)) gen_warning("TRACE_CPU_RPC_RESET failed.");
    JsValue_Free(result);
}

// ---------------------------------------------------------------------------
// Host callbacks

namespace {

// The client id is the TracePluginCpu pointer sent as "ClientID" by configure, so every callback
// below assumes the library was configured by a bridge that is still alive.
TracePluginCpu* bridge(i64 client) { return reinterpret_cast<TracePluginCpu*>(client); }

bool cbReadCode(i64 client, u64 address, i32 size, u8* out) {
    return bridge(client)->readCodeMemory(address, size, out);
}

// The address argument is ignored; an unknown register reads as 0 with the result 0.
u8 cbGetRegister(i64 client, u64, u32 reg, u64* value) {
    TraceRegisterRecord* r = bridge(client)->registerRecord(reg);
    if (!r) {
        *value = 0;
        return 0;
    }
    return r->getValue(value);
}

void cbSetRegister(i64 client, u64 packet_index, u32 reg, u64 value) {
    // Register numbers outside the records are ignored silently, here and in the callbacks below.
    if (TraceRegisterRecord* r = bridge(client)->registerRecord(reg)) r->setValue(value, packet_index);
}

void cbSetRegisterIfNewer(i64 client, u64 packet_index, u32 reg, u64 value) {
    if (TraceRegisterRecord* r = bridge(client)->registerRecord(reg)) r->setIfNewer(value, packet_index);
}

void cbForgetRegister(i64 client, u64 packet_index, u32 reg) {
    if (TraceRegisterRecord* r = bridge(client)->registerRecord(reg)) r->forget(packet_index);
}

void cbSetRegisterPart(i64 client, u64 packet_index, u32 reg, u64 value, u8 mask) {
    TraceRegisterRecord* r = bridge(client)->registerRecord(reg);
    if (!r) return;
    // Only two masks act: 0x0F writes the low 32 bits, 0xFF the whole value; any other mask leaves
    // the register unchanged.
    if (mask == 0x0F) {
        r->setLow32(value, packet_index);
    } else if (mask == 0xFF) {
        r->setValue(value, packet_index);
    }
}

void cbSetRegisterIfNewerAndFull(i64 client, u64 packet_index, u32 reg, u64 value, u8 mask) {
    if (TraceRegisterRecord* r = bridge(client)->registerRecord(reg)) r->setIfNewerAndFull(value, mask, packet_index);
}

void cbForgetRegisterPart(i64 client, u64 packet_index, u32 reg, u8 mask) {
    TraceRegisterRecord* r = bridge(client)->registerRecord(reg);
    if (!r) return;
    // Unlike the setter above, only 0x0F is partial here: every other mask, including ones the
    // setter ignores, forgets the whole register.
    if (mask == 0x0F) {
        r->forgetLow32(packet_index);
    } else {
        r->forget(packet_index);
    }
}

void cbApplyDataTransfer(i64 client, i32 reg, const TS_Packet* data, u8 sign_extend, u8 register_involved,
                         u8 low_half) {
    bridge(client)->applyDataTransfer(reg, data, sign_extend, register_involved, low_half);
}

// The first u64 argument is not used; the read goes to the bridge's memory model.
bool cbReadData(i64 client, u64, u64 address, u8 size, u64* value) {
    return bridge(client)->readDataValue(address, size, value);
}

// Drops the whole memory image, not a range.
void cbForgetMemory(i64 client) { bridge(client)->memory.clearMemory(); }

int cbReserved(i64) { return 0; }

// The initialiser is positional, so its order must follow the fields of TraceCpuHostCallbacks; the
// first slot, the message hook, stays null until hostCallbacks fills it.
TraceCpuHostCallbacks g_callbacks = {
    nullptr,         cbReadCode,          cbGetRegister,        cbSetRegister,
    cbSetRegisterIfNewer, cbForgetRegister, cbSetRegisterPart, cbSetRegisterIfNewerAndFull,
    cbForgetRegisterPart, cbApplyDataTransfer, cbReadData,    cbForgetMemory,
    cbReserved,
};

}  // namespace

const TraceCpuHostCallbacks* TracePluginCpu::hostCallbacks() {
    // One table is shared by every bridge; bridges are told apart only by the client id each
    // callback receives.
    g_callbacks.message = gen_message_hook;
    return &g_callbacks;
}

// ---------------------------------------------------------------------------
// Loading

TracePluginCpu* TracePluginCpu::load(TracePlugin* plugin, const TraceCpuType& cpu_type, std::string* why) {
    std::string scratch;
    // reason refers either to the caller's string or to a local one, so the steps below can write
    // it without testing why.
    std::string& reason = why != nullptr ? *why : scratch;
    const char* path = findTraceCpuPluginFile(cpu_type, &reason);
    if (!path) {
        gen_error("%s", reason.c_str());
        return nullptr;
    }

    void* library = twk_open_shared_library(path);
    if (!library) {
        const char* system_text = gen_shared_library_error();
        gen_warning("Failed to open trace CPU plugin: %s", path);
        gen_warning("%s", system_text ? system_text : "");
        // The reason repeats both warnings in one line: the path and the system's text.
        reason = std::string("Failed to open trace CPU plugin: ") + path + ": " + (system_text ? system_text : "");
        return nullptr;
    }

    const TraceCpuHostCallbacks* callbacks = hostCallbacks();
    TraceCpuEntryPoints entries;
    // Zeroing leaves every entry point the library does not fill null, and the per-instruction
    // wrappers test each one before calling it.
    memset(&entries, 0, sizeof entries);

    void* init = twk_get_shared_library_func_ptr(library, TRACE_CPU_INIT_NAME);
    // Unlike a missing or unopenable library, a missing init export, a failed initialisation or a
    // missing dispatch function is checked by assertion instead of returned as null.
    GEN_ASSERT(init != nullptr, "initTraceCpuPlugin not exported from trace CPU plugin: %s", path);

    // The library gets a pointer to a copy, so whatever it does with it leaves the caller's
    // cpu_type as it was.
    TraceCpuType type_copy = cpu_type;
    // A session of 0 means initialisation failed.
    const i64 session = reinterpret_cast<TraceCpuInitFn>(init)(path, &type_copy, callbacks, &entries);
    GEN_ASSERT(session != 0, "Failed to initialize trace CPU plugin: %s", path);
    GEN_ASSERT(entries.rpc != nullptr, "trace CPU plugin does not provide a JSON RPC dispatch function: %s", path);

    // The service is handed to the bridge, which deletes it in the base destructor after
    // "EndSession".
    JrService* rpc = new JrService;
    JrServiceInit(rpc, entries.rpc);
    JsValue* params = JsValue_NewObject();
    JsValue_ObjAddInt64(params, "SessionID", session);
    JsValue_ObjAddInt32(params, "Version", 1);
    JsValue* setup = nullptr;
    GEN_ASSERT(JrSendRequest(rpc, "Setup", params, &setup), "TRACE_CPU_RPC_SETUP failed.");

    i64 reset_address = 0;
    void (*reset_fn)(i64) = nullptr;
    // The reply carries the reset function as an integer address; absent or 0 leaves reset_fn
    // null, so reset() sends the request instead.
    if (setup && JsValue_ObjGetInt64(setup, "Reset function", &reset_address) && reset_address != 0)
        reset_fn = reinterpret_cast<void (*)(i64)>(reset_address);

    TracePluginCpu* cpu = new TracePluginCpu(plugin, cpu_type, library, rpc, session, entries, reset_fn);
    JsValue_Free(setup);
    return cpu;
}

TracePluginCpu::TracePluginCpu(TracePlugin* owner, const TraceCpuType& type, void* lib, JrService* service,
                               i64 session, const TraceCpuEntryPoints& entry_table, void (*reset_fn)(i64))
    : TraceCpuInterface(type, lib, service, session, entry_table, reset_fn), plugin(owner) {
    // A bridge without a plug-in keeps all system-call addresses at 0, which disables every match
    // in notifySyscall.
    if (plugin) {
        const TracePluginInitData& init = plugin->init_data;
        has_address_spaces = init.has_address_spaces;
        syscall_address = init.dotsyscall_addr;
        // The end is the address just past the system-call instruction, e.g. 0x1000 with size 4
        // gives 0x1004.
        syscall_end = init.dotsyscall_addr + (u64)(i64)init.dotsyscall_inst_size;
        rom_syscall_address = init.rom_syscall_addr;
        sockemu_address = init.ASP_SockEmuCall_addr;
    }
    current_address_space = 0;
    memset(&scratch, 0, sizeof scratch);
    // With address ~0 the scratch entry fails the same() test of lookup for any instruction not at
    // that address.
    scratch.address = ~0ULL;
    // current never becomes null: it starts at scratch, and lookup and resetCursors only ever set
    // it to an entry or back to scratch.
    current = &scratch;
    // A page block: only the entries handed out take memory.
    entries = static_cast<TraceCpuInfoCacheEntry*>(gen_pages_calloc(kCacheEntries, sizeof(TraceCpuInfoCacheEntry)));
    // Needs entries allocated first; it creates the map of address space 0 and, with entry_count
    // 0, zeroes one entry.
    flushCache();
}

TracePluginCpu::~TracePluginCpu() {
    // Register descriptions and records are released before the cache, and the base destructor
    // sends "EndSession" only after all of this.
    delete[] registers;
    registers = nullptr;
    register_count = 0;
    releaseRegisterRecords();
    for (auto& m : maps) delete m.second;
    maps.clear();
    current_map = nullptr;
    // The recorder is detached before the pages it records into are freed.
    memory.recorder = nullptr;
    memory.pages.freeAll();
    // Cursors handed out by addCursor are deleted here, so no caller may use one after the bridge
    // is gone.
    for (TraceCpuInfoCursor* c : cursors) delete c;
    cursors.clear();
    gen_pages_free(entries, kCacheEntries, sizeof(TraceCpuInfoCacheEntry));
    entries = nullptr;
}

bool TracePluginCpu::configure(const TraceCpuType& type, bool big, bool big_code, bool reconstruct, i32 aggr,
                               const ::plugin_info& info, bool a64, u8* kernel_mva) {
    cpu_type = type;
    big_endian = big;
    big_endian_code = big_code;
    reconstruct_gaps = reconstruct;
    aggressiveness = aggr;
    has_64bit_addrs = info.has_64bit_addrs;

    JsValue* params = JsValue_NewObject();
    JsValue_ObjAddInt64(params, "SessionID", session_id);
    // The library hands this pointer back as the client id of every host callback.
    JsValue_ObjAddInt64(params, "ClientID", reinterpret_cast<i64>(this));
    JsValue_ObjAddInt32(params, "CPU Major", (i32)type.cpuMajorType);
    JsValue_ObjAddInt32(params, "CPU Minor", (i32)type.cpuMinorType);
    JsValue_ObjAddInt32(params, "CPU CoProc", (i32)type.cpuCoprocType);
    JsValue_ObjAddBool(params, "BigEndian", big);
    JsValue_ObjAddBool(params, "BigEndian Code", big_code);
    JsValue_ObjAddBool(params, "64 bit addrs", info.has_64bit_addrs);
    // Quiet follows the plug-in's random-decompression state, and is false without a plug-in.
    JsValue_ObjAddBool(params, "Quiet", plugin ? plugin->in_random_decompression : 0);
    JsValue_ObjAddBool(params, "Reconstruct gaps", reconstruct);
    JsValue_ObjAddInt32(params, "Reconstruction aggressiveness", aggr);
    JsValue_ObjAddBool(params, "AArch64", a64);
    // Descriptions made for the other instruction set must not answer again.
    if ((a64_code != 0) != a64) {
        a64_code = a64 ? 1 : 0;
        flushCache();
    }

    JsValue* result = nullptr;
    if (!rpc || !JrSendRequest(rpc, "Configure", params, &result)) {
        // params are freed here only when no request was sent.
        if (!rpc) JsValue_Free(params);
        gen_warning("TRACE_CPU_RPC_CONFIGURE failed.");
        JsValue_Free(result);
        return false;
    }
    JsValue* regs = nullptr;
    GEN_ASSERT(result && JsValue_ObjGet(result, "Registers", &regs) && JsValue_IsArray(regs),
               "trace CPU plugin did not provide register information.");
    // The previous descriptions are replaced by those of this reply.
    delete[] registers;
    registers = TraceRegisterInfo_FromJsonArray(regs, &register_count);

    // These members are optional: an absent one leaves the value from the previous Configure or
    // the default.
    JsValue_ObjGetInt32(result, "PC Register number", &pc_register);
    JsValue_ObjGetInt32(result, "Instruction Alignment", &instruction_alignment);
    JsValue_ObjGetBool(result, "64 bit regs", &regs_64bit);
    JsValue_ObjGetBool(result, "Supports register reconstruction", &supports_register_reconstruction);
    JsValue_ObjGetBool(result, "Supports gap reconstruction", &supports_gap_reconstruction);
    JsValue_ObjGetBool(result, "Has Delay Slot", &has_delay_slot);
    JsValue_ObjGetBool(result, "Has variable length instructions", &has_variable_length_instructions);
    JsValue_ObjGetBool(result, "Kernel uses MVA for VAS", &kernel_uses_mva);
    // The caller's copy of the flag is written only when a pointer is given.
    if (kernel_mva) *kernel_mva = kernel_uses_mva;
    JsValue_Free(result);
    return true;
}

// ---------------------------------------------------------------------------
// Instruction-description cache

void TracePluginCpu::resetCursors() {
    // Clearing the successor keeps lookup from following a link made before the reset.
    scratch.next = nullptr;
    current = &scratch;
    for (TraceCpuInfoCursor* c : cursors) c->current = &scratch;
}

TraceCpuInfoCursor* TracePluginCpu::addCursor() {
    // A new cursor starts at scratch; the bridge owns it until its destructor.
    TraceCpuInfoCursor* c = new TraceCpuInfoCursor{&scratch, this};
    cursors.push_back(c);
    return c;
}

void TracePluginCpu::flushCache() {
    resetCursors();
    // Every address space's map is dropped, not only the current one, because they all point into
    // the one entry pool.
    for (auto& m : maps) delete m.second;
    maps.clear();
    current_map = new std::unordered_map<u64, TraceCpuInfoCacheEntry*>();
    maps[current_address_space] = current_map;
    // Entries are handed out in order, and the one at entry_count may hold
    // a description that was not kept: only those can be dirty. The rest of
    // the zeroed block stays untouched, and unmapped until it is needed.
    const i32 dirty = entry_count < kCacheEntries ? entry_count + 1 : kCacheEntries;
    entry_count = 0;
    memset(static_cast<void*>(entries), 0, sizeof(TraceCpuInfoCacheEntry) * size_t(dirty));
}

void TracePluginCpu::switchAddressSpace(u64 aid) {
    if (aid == current_address_space) return;
    // The library is reset before the switch, so its state never carries over from one address
    // space to another.
    reset();
    // The scratch entry's successor belongs to the old address space.
    resetCursors();
    current_address_space = aid;
    // Maps are kept per address space while entries come from the shared pool, so returning to an
    // earlier space finds its descriptions again.
    auto it = maps.find(aid);
    if (it == maps.end()) {
        current_map = new std::unordered_map<u64, TraceCpuInfoCacheEntry*>();
        maps[aid] = current_map;
    } else {
        current_map = it->second;
    }
}

void TracePluginCpu::setAddressSpace(u64 aid) {
    // The plug-in is told first; the direct call below still switches if the plug-in did not.
    if (plugin) plugin->setCurrentAddressSpace(aid);
    // The plug-in hands the change on to switchAddressSpace; make sure of it.
    switchAddressSpace(aid);
}

TraceCpuInfoCacheEntry* TracePluginCpu::lookup(TS_Packet* inst) {
    // An entry serves only the bytes and the instruction set it was made
    // of: one address run as A32 and later as T32 (or rewritten) is
    // described anew.
    const u64 address = inst->address;
    const u32 opcode = inst->u.instr.opcode;
    const u8 size_code = inst->u.instr.is16bit;
    auto same = [&](const TraceCpuInfoCacheEntry* e) {
        return e->address == address && e->opcode == opcode && e->size_code == size_code;
    };
    // The same instruction again costs only the compare.
    if (same(current)) return current;
    // The successor recorded last time serves straight-line code without a map search.
    if (current->next && same(current->next)) {
        current = current->next;
        return current;
    }
    auto it = current_map->find(address);
    // An entry at this address made of other bytes or another size code falls through and is
    // described anew; its map slot is then overwritten.
    if (it != current_map->end() && same(it->second)) {
        // Linking records this entry as the successor, so the next pass over the same path takes
        // the fast test above.
        current->next = it->second;
        current = it->second;
        return current;
    }

    // A full pool flushes everything, so an info pointer obtained before this point refers to an
    // entry that will be reused.
    if (entry_count == kCacheEntries) flushCache();
    TraceCpuInfoCacheEntry* e = &entries[entry_count];
    // The description starts from zero, so fields the library leaves unset read as 0.
    memset(&e->info, 0, sizeof e->info);
    // The flag is tested right after describe, so it must start at 0 for this call.
    memory_read_failed = 0;
    describe_calls++;
    // Without a describe entry the info stays all zero, length 0, and is still cached because no
    // read failed.
    if (entry_points.describe) entry_points.describe(session_id, inst, &e->info);
    // An entry is kept unless a read failed and no length came back, e.g. a failed read with
    // length 4 is still cached.
    if (!memory_read_failed || e->info.length != 0) {
        (*current_map)[address] = e;
        current->next = e;
        e->address = address;
        e->opcode = opcode;
        e->size_code = size_code;
        e->next = nullptr;
        current = e;
        entry_count++;
    } else {
        // Code bytes were missing: not cached, asked again next time.
        memset(&scratch.info, 0, sizeof scratch.info);
        // The entry at entry_count is not counted and is reused by the next description;
        // flushCache zeroes it as the possibly dirty one.
        scratch.next = nullptr;
        current = &scratch;
    }
    return current;
}

TraceCpuInstructionInfo* TracePluginCpu::getInstructionInfo(TS_Packet* inst) { return &lookup(inst)->info; }

bool TracePluginCpu::transfersData(TS_Packet* inst) { return (lookup(inst)->info.flags & TCI_TRANSFERS_DATA) != 0; }

bool TracePluginCpu::isIndirectBranch(TS_Packet* inst) {
    return (lookup(inst)->info.flags & TCI_INDIRECT_BRANCH) != 0;
}

bool TracePluginCpu::getDirectTarget(TS_Packet* inst, u64* target, u8* thumb) {
    const TraceCpuInfoCacheEntry* e = lookup(inst);
    *target = e->info.target;
    *thumb = (e->info.flags & TCI_TARGET_THUMB) ? 1 : 0;
    return (e->info.flags & TCI_DIRECT_BRANCH) != 0;
}

// True only when every bit of bits is set, e.g. TCI_CALL alone fails the TCI_CALL |
// TCI_CONDITIONAL test.
static bool allBits(u16 flags, u16 bits) { return (flags & bits) == bits; }

// These predicates read current, the description of the last lookup, so the same instruction must
// have been looked up just before; inst supplies only the executed flag.
bool TracePluginCpu::isExecutedCall(const TS_Packet* inst) const {
    return (current->info.flags & TCI_CALL) && inst->u.instr.executed;
}
bool TracePluginCpu::isExecutedReturn(const TS_Packet* inst) const {
    return (current->info.flags & TCI_RETURN) && inst->u.instr.executed;
}
bool TracePluginCpu::isConditional() const { return (current->info.flags & TCI_CONDITIONAL) != 0; }
bool TracePluginCpu::isConditionalIndirect() const {
    return allBits(current->info.flags, TCI_INDIRECT_BRANCH | TCI_CONDITIONAL);
}
bool TracePluginCpu::isConditionalCall() const { return allBits(current->info.flags, TCI_CALL | TCI_CONDITIONAL); }
bool TracePluginCpu::isConditionalReturn() const { return allBits(current->info.flags, TCI_RETURN | TCI_CONDITIONAL); }
bool TracePluginCpu::isExecutedExceptionReturn(const TS_Packet* inst) const {
    return (current->info.flags & TCI_EXCEPTION_RETURN) && inst->u.instr.executed;
}
bool TracePluginCpu::isExecutedSoftwareInterrupt(const TS_Packet* inst) const {
    return (current->info.flags & TCI_SOFTWARE_INTERRUPT) && inst->u.instr.executed;
}

// ---------------------------------------------------------------------------
// Per-instruction operations of the library

bool TracePluginCpu::query2(u64 a, u64 b) { return entry_points.query2 ? entry_points.query2(session_id, a, b) : false; }

void TracePluginCpu::handleEvent(u64 packet_index, TS_Packet* event) {
    // The library gets the first chance; a true answer means it handled the event and the host's
    // default below is skipped.
    if (entry_points.event && entry_points.event(session_id, packet_index, event)) return;
    switch (event->u.event) {
        case 1:   // Trace Disabled
        case 2:   // FIFO Overflow
        case 4:   // Reset
        case 30:  // Trace Disabled by Context Switch
        case 31:
        case 32:
            forgetAll();
            break;
        case 53:  // Register's Invalidated
            forgetRegisters();
            break;
        default:
            break;
    }
}

void TracePluginCpu::specialAddress(u64 packet_index, TS_Packet* inst) {
    if (entry_points.special_address) entry_points.special_address(session_id, packet_index, inst);
}

void TracePluginCpu::notifySyscall(u64 packet_index, TS_Packet* inst) {
    const u64 a = inst->address;
    // The system-call address counts only in address-space id 0 and sets syscall_seen, which is
    // not cleared here; e.g. with 0x1000 and size 4, passing 0x1000 first stops a later 0x1004
    // from being passed on.
    if (syscall_address != 0 && a == syscall_address && current_aid == 0) {
        syscall_seen = 1;
        specialAddress(packet_index, inst);
    } else if (syscall_address != 0 && a == syscall_end && !syscall_seen) {
        specialAddress(packet_index, inst);
    } else if ((rom_syscall_address != 0 && a == rom_syscall_address) ||
               (sockemu_address != 0 && a == sockemu_address)) {
        specialAddress(packet_index, inst);
    }
}

void TracePluginCpu::advancePc(u64 packet_index, TS_Packet* inst) {
    // When the library advances the PC itself the host model is not touched.
    if (entry_points.advance_pc) {
        entry_points.advance_pc(session_id, packet_index, inst);
        return;
    }
    // The length is that of this instruction, whatever was looked up last.
    if (pc_record) pc_record->setValue(inst->address + lookup(inst)->info.length, packet_index);
}

int TracePluginCpu::decideExecution(u64 packet_index, const TS_Packet* inst) {
    // Without the entry point every instruction counts as executed.
    return entry_points.decide ? entry_points.decide(session_id, packet_index, inst) : TCI_EXECUTED;
}

bool TracePluginCpu::indirectTarget(u64 packet_index, const TS_Packet* inst, bool has_data, u64* next_pc,
                                    u8* thumb) {
    // An absent entry point gives false without touching next_pc or thumb.
    if (!entry_points.indirect_target) return false;
    return entry_points.indirect_target(session_id, packet_index, inst, has_data, next_pc, thumb);
}

u8 TracePluginCpu::reconstructData(u64 packet_index, TS_Packet* records, int room) {
    if (!entry_points.reconstruct_data) return 0;
    const u8 n = entry_points.reconstruct_data(session_id, packet_index, records, room, 0);
    // The library's count is capped at room, e.g. 7 reported with room 5 gives 5.
    return n > room ? (u8)room : n;
}

bool TracePluginCpu::executeInstruction(u64 packet_index, const TS_Packet* inst, const TS_Packet* data, int count) {
    // An absent entry point counts as success.
    if (!entry_points.execute) return true;
    return entry_points.execute(session_id, packet_index, inst, data, count);
}

void TracePluginCpu::notExecuted(u64 packet_index, const TS_Packet* inst) {
    if (entry_points.not_executed) entry_points.not_executed(session_id, packet_index, inst);
}

// ---------------------------------------------------------------------------
// Register descriptions

static const TraceRegisterInfo* findDescription(const TraceRegisterInfo* regs, i32 count, i32 num) {
    // A linear search; with duplicate numbers the first description wins.
    for (i32 i = 0; i < count; i++) {
        if (regs[i].num == num) return &regs[i];
    }
    return nullptr;
}

// An unknown register counts as complete; otherwise one mask bit is needed per byte, at most 8:
// bits 32 needs 0x0F, bits 64 needs 0xFF, bits 0 needs nothing.
bool TracePluginCpu::isRegisterValueComplete(i32 num, u8 mask) const {
    const TraceRegisterInfo* d = findDescription(registers, register_count, num);
    if (!d) return true;
    i32 bytes = d->bits / 8;
    if (bytes > 8) bytes = 8;
    if (bytes < 0) bytes = 0;
    const u32 need = (1u << bytes) - 1;
    return (mask & need) == need;
}

void TracePluginCpu::registerHalves(i32 num, i32* low, i32* high) const {
    *low = *high = num;
    const TraceRegisterInfo* d = findDescription(registers, register_count, num);
    if (!d) return;
    if (d->low_num != -1) *low = d->low_num;
    if (d->high_num != -1) *high = d->high_num;
}

i32 TracePluginCpu::wholeRegister(i32 part, bool* is_high) const {
    *is_high = false;
    // The first register naming part as a half wins, its low half tested before its high; with no
    // match part itself comes back with is_high false.
    for (i32 i = 0; i < register_count; i++) {
        if (registers[i].low_num == part) return registers[i].num;
        if (registers[i].high_num == part) {
            *is_high = true;
            return registers[i].num;
        }
    }
    return part;
}

void TracePluginCpu::setRegisterIfNewerAndFull(i32 num, u64 value, u8 mask, u64 packet_index) {
    // Negative numbers are ignored, and so are those outside the records.
    if (num < 0) return;
    if (TraceRegisterRecord* r = registerRecord((u32)num)) r->setIfNewerAndFull(value, mask, packet_index);
}

TraceRegisterRecord* TracePluginCpu::registerRecord(u32 num) {
    // The unsigned compare also rejects every number while no records exist, since the count is
    // then 0.
    return num < (u32)reg_record_count ? &reg_records[num] : nullptr;
}
