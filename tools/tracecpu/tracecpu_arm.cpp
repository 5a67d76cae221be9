// A trace-CPU library for ARM processors: describes A32, Thumb and A64
// instructions to the trace plug-in, and answers its JSON-RPC set-up
// requests ("Setup", "Configure", "Reset", "EndSession").
//
// Instruction records: size code 0 is a 4-byte fetch, an A64 instruction
// when the last Configure said "AArch64" (the target runs AArch64 code),
// else an A32 instruction; any other size code is Thumb state, where an
// opcode with a non-zero upper halfword is a 32-bit instruction (first
// halfword in bits 31-16) and otherwise the low halfword is the instruction.
// A record carries no instruction set of its own, so on a target that runs
// both AArch64 and AArch32 code the 4-byte fetches of its A32 code are taken
// for A64 instructions. When only the first halfword of a 32-bit
// Thumb instruction is given, the second is read through the host's code
// reader; if that fails the instruction is reported undecodable (length 0).
//
// Reconstruction: for an AArch64 target the library keeps a model of the
// core's registers and memory through the host's callbacks (regmodel_a64):
// it works out the data accesses of loads and stores that came without
// traced data, applies executed instructions to the model, decides
// conditional branches and computes the targets of indirect ones, and says
// in its Configure answer that it supports register and gap reconstruction.
// Instructions of other instruction sets are not modelled: on an AArch64
// target such an instruction makes the host forget the registers.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "classify_arm.h"
#include "regmodel_a64.h"
#include "formats/json/js_value.h"
#include "util/ut_string.h"

#define TRACECPU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Members of a request's parameters (absent or of another type: the default).
long long intMember(const JsValue* obj, const char* name, long long dflt) {
    i64 v = 0;
    return obj != nullptr && JsValue_ObjGetInt64(obj, name, &v) ? v : dflt;
}

bool boolMember(const JsValue* obj, const char* name, bool dflt) {
    u8 v = 0;
    return obj != nullptr && JsValue_ObjGetBool(obj, name, &v) ? v != 0 : dflt;
}

// ---------------------------------------------------------------------------
// Sessions

struct Session {
    bool open = false;
    const TraceCpuHostCallbacks* host = nullptr;
    i64 client = 0;
    bool big_endian = false;
    bool big_endian_code = false;
    bool a64 = false;  // 4-byte fetches are A64 instructions
    TraceCpuType cpu_type{};
};

// The sessions by id; id 0 is never used. The id of an ended session is
// given to the next session that starts, so that a host that starts and ends
// one session after another (a decoder per trace-server connection, the
// library never unloaded) keeps the table at the most it had open at once.
std::vector<Session> g_sessions(1);
std::string g_reply;

Session* session(i64 id) {
    if (id <= 0 || id >= (i64)g_sessions.size() || !g_sessions[(size_t)id].open) return nullptr;
    return &g_sessions[(size_t)id];
}

// ---------------------------------------------------------------------------
// JSON-RPC

const char* kRegisterNames[] = {"R0", "R1", "R2",  "R3",  "R4", "R5", "R6", "R7",  "R8",
                                "R9", "R10", "R11", "R12", "SP", "LR", "PC", "CPSR"};

std::string registersJson() {
    std::string out = "[";
    for (int n = 0; n < (int)(sizeof kRegisterNames / sizeof kRegisterNames[0]); n++) {
        if (n) out += ",";
        out += "{\"Name\":\"";
        out += kRegisterNames[n];
        out += "\",\"Num\":" + std::to_string(n) + ",\"Bits\":32}";
    }
    return out + "]";
}

const char* reply(const std::string& id, const std::string& result) {
    g_reply = "{\"jsonrpc\":\"2.0\",\"result\":" + result + ",\"id\":" + id + "}";
    return g_reply.c_str();
}

const char* replyError(const std::string& id, int code, const char* message) {
    g_reply = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message +
              "\"},\"id\":" + id + "}";
    return g_reply.c_str();
}

// The parsed request, released on every way out of the dispatch.
struct Request {
    JsValue* root = nullptr;
    ~Request() { JsValue_Free(root); }
};

const char* rpcDispatch(const char* request) {
    Request req;
    UTString error;
    if (request != nullptr) req.root = JsParse(request, &error);
    if (req.root == nullptr || req.root->type != JS_OBJECT) return replyError("null", -32700, "Parse error");
    i64 id_value = 0;
    const std::string id = JsValue_ObjGetInt64(req.root, "id", &id_value) ? std::to_string(id_value) : "null";
    const char* method_text = nullptr;
    if (!JsValue_ObjGetStr(req.root, "method", &method_text) || method_text == nullptr)
        return replyError(id, -32600, "Invalid Request");
    const std::string method = method_text;
    JsValue* params = nullptr;
    if (!JsValue_ObjGet(req.root, "params", &params) || params == nullptr || params->type != JS_OBJECT) params = nullptr;
    Session* s = session(intMember(params, "SessionID", 0));
    if (!s) return replyError(id, -32602, "Unknown session");

    if (method == "Setup") {
        if (intMember(params, "Version", 0) != 1) return replyError(id, -32602, "Unsupported version");
        return reply(id, "{}");
    }
    if (method == "Configure") {
        s->client = intMember(params, "ClientID", 0);
        s->big_endian = boolMember(params, "BigEndian", false);
        s->big_endian_code = boolMember(params, "BigEndian Code", false);
        s->a64 = boolMember(params, "AArch64", false);
        s->cpu_type.cpuMajorType = (u32)intMember(params, "CPU Major", s->cpu_type.cpuMajorType);
        s->cpu_type.cpuMinorType = (u32)intMember(params, "CPU Minor", s->cpu_type.cpuMinorType);
        s->cpu_type.cpuCoprocType = (u32)intMember(params, "CPU CoProc", s->cpu_type.cpuCoprocType);
        // An AArch64 core is modelled: its register file, and both kinds
        // of reconstruction.
        if (s->a64)
            return reply(id, "{\"Registers\":" + a64model::registersJson() + ",\"PC Register number\":" +
                                 std::to_string(a64model::kPC) +
                                 ",\"Instruction Alignment\":4,\"64 bit regs\":true,"
                                 "\"Supports register reconstruction\":true,\"Supports gap reconstruction\":true,"
                                 "\"Has Delay Slot\":false,\"Has variable length instructions\":false,"
                                 "\"Kernel uses MVA for VAS\":false}");
        return reply(id, "{\"Registers\":" + registersJson() +
                             ",\"PC Register number\":15,\"Instruction Alignment\":2,\"64 bit regs\":false,"
                             "\"Supports register reconstruction\":false,\"Supports gap reconstruction\":false,"
                             "\"Has Delay Slot\":false,\"Has variable length instructions\":false,"
                             "\"Kernel uses MVA for VAS\":false}");
    }
    if (method == "Reset") return reply(id, "true");
    if (method == "EndSession") {
        s->open = false;
        return reply(id, "null");
    }
    return replyError(id, -32601, "Method not found");
}

// ---------------------------------------------------------------------------
// Instruction description

// The instruction set and the whole opcode of an instruction record (the
// second halfword of a 32-bit Thumb instruction given by its first halfword
// alone is read through the host). False when those code bytes cannot be
// read.
bool recordInstruction(const Session& s, const TS_Packet& inst, ArmIsa* isa, u32* opcode) {
    *opcode = inst.u.instr.opcode;
    if (inst.u.instr.is16bit == 0) {
        *isa = s.a64 ? ARM_ISA_A64 : ARM_ISA_A32;
        return true;
    }
    if ((*opcode >> 16) != 0) {
        *isa = ARM_ISA_T32;
        return true;
    }
    const u32 first = *opcode & 0xFFFF;
    if (!arm_thumb_is_32bit(first)) {
        *isa = ARM_ISA_T16;
        *opcode = first;
        return true;
    }
    u8 bytes[2];
    if (!s.host || !s.host->read_code || !s.host->read_code(s.client, inst.address + 2, 2, bytes)) return false;
    const u32 second = s.big_endian_code ? (u32)((bytes[0] << 8) | bytes[1]) : (u32)(bytes[0] | (bytes[1] << 8));
    *isa = ARM_ISA_T32;
    *opcode = (first << 16) | second;
    return true;
}

void describe(i64 id, const TS_Packet* inst, TraceCpuInstructionInfo* info) {
    std::memset(info, 0, sizeof *info);
    Session* s = session(id);
    if (!s || !inst) return;
    ArmIsa isa;
    u32 opcode;
    if (!recordInstruction(*s, *inst, &isa, &opcode)) return;
    arm_classify(isa, opcode, inst->address, info);
}

// ---------------------------------------------------------------------------
// Reconstruction (entry points 3, 4, 5, 6 and 10)

// The model's view of the session when the record is an A64 instruction.
bool a64Record(i64 id, const TS_Packet* inst, a64model::Host* h) {
    Session* s = session(id);
    if (!s || !inst || !s->a64 || inst->u.instr.is16bit != 0 || !s->host) return false;
    h->cb = s->host;
    h->client = s->client;
    h->big_endian = s->big_endian;
    return true;
}

int decide(i64 id, u64 index, const TS_Packet* inst) {
    a64model::Host h;
    if (a64Record(id, inst, &h)) return a64model::decide(h, index, inst);
    // Code that is not modelled: a conditional instruction cannot be decided.
    TraceCpuInstructionInfo info;
    describe(id, inst, &info);
    return (info.flags & TCI_CONDITIONAL) ? TCI_UNDECIDABLE : TCI_EXECUTED;
}

bool indirectTarget(i64 id, u64 index, const TS_Packet* inst, bool has_data, u64* next_pc, u8* thumb) {
    (void)has_data;
    a64model::Host h;
    return a64Record(id, inst, &h) && a64model::indirectTarget(h, index, inst, next_pc, thumb);
}

u8 reconstructData(i64 id, u64 index, TS_Packet* records, int room, int flags) {
    (void)flags;
    a64model::Host h;
    if (!records || !a64Record(id, &records[0], &h)) return 0;
    return a64model::reconstructData(h, index, records, room);
}

bool execute(i64 id, u64 index, const TS_Packet* inst, const TS_Packet* data, int count) {
    a64model::Host h;
    if (a64Record(id, inst, &h)) return a64model::execute(h, index, inst, data, count);
    // Not modelled: what it did to the registers is unknown; memory it may
    // have written is known only where the trace shows it.
    Session* s = session(id);
    if (!s || !s->host) return false;
    TraceCpuInstructionInfo info;
    describe(id, inst, &info);
    if (info.flags & TCI_TRANSFERS_DATA) {
        s->host->forget_memory(s->client);
        for (int i = 0; data && i < count; i++) s->host->apply_data_transfer(s->client, -1, &data[i], 0, 0, 0);
    }
    return false;
}

void notExecuted(i64 id, u64 index, const TS_Packet* inst) {
    a64model::Host h;
    if (a64Record(id, inst, &h)) a64model::notExecuted(h, index, inst);
}

}  // namespace

TRACECPU_EXPORT i64 initTraceCpuPlugin(const char* path, const TraceCpuType* cpu_type,
                                        const TraceCpuHostCallbacks* host, TraceCpuEntryPoints* entries) {
    (void)path;
    if (!entries || !host) return 0;
    Session s;
    s.open = true;
    s.host = host;
    if (cpu_type) s.cpu_type = *cpu_type;
    size_t id = 1;
    while (id < g_sessions.size() && g_sessions[id].open) id++;
    if (id == g_sessions.size())
        g_sessions.push_back(s);
    else
        g_sessions[id] = s;
    std::memset(entries, 0, sizeof *entries);
    entries->rpc = rpcDispatch;
    entries->describe = describe;
    entries->decide = decide;
    entries->indirect_target = indirectTarget;
    entries->reconstruct_data = reconstructData;
    entries->execute = execute;
    entries->not_executed = notExecuted;
    return (i64)id;
}
