// A trace-CPU library for ARM processors: describes A32 and Thumb
// instructions to the trace plug-in, and answers its JSON-RPC set-up
// requests ("Setup", "Configure", "Reset", "EndSession").
//
// Instruction records: size code 0 is an A32 instruction; any other size
// code is Thumb state, where an opcode with a non-zero upper halfword is a
// 32-bit instruction (first halfword in bits 31-16) and otherwise the low
// halfword is the instruction. When only the first halfword of a 32-bit
// Thumb instruction is given, the second is read through the host's code
// reader; if that fails the instruction is reported undecodable (length 0).
//
// The library offers no reconstruction: it leaves those entry points empty
// and says so in its Configure answer.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "classify_arm.h"

#define TRACECPU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------------------
// A small JSON reader for the requests (objects, arrays, strings, integers,
// booleans, null).

struct Json {
    enum Type { NUL, BOOL, INT, STR, ARR, OBJ } type = NUL;
    bool b = false;
    long long i = 0;
    std::string s;
    std::vector<std::string> names;  // object members: names[i] is the name of values[i]
    std::vector<Json> values;        // object member values, or array elements

    const Json* get(const char* name) const {
        for (size_t i = 0; i < names.size(); i++) {
            if (names[i] == name) return &values[i];
        }
        return nullptr;
    }
};

class JsonReader {
public:
    explicit JsonReader(const char* text) : p_(text) {}

    bool parse(Json* out) {
        if (!value(out, 0)) return false;
        skip();
        return true;
    }

private:
    void skip() {
        while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
    }

    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (std::strncmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    bool string(std::string* out) {
        if (*p_ != '"') return false;
        ++p_;
        while (*p_ && *p_ != '"') {
            char c = *p_++;
            if (c == '\\') {
                c = *p_++;
                switch (c) {
                    case 'n': c = '\n'; break;
                    case 't': c = '\t'; break;
                    case 'r': c = '\r'; break;
                    case 'b': c = '\b'; break;
                    case 'f': c = '\f'; break;
                    case 'u': {
                        unsigned v = 0;
                        for (int k = 0; k < 4; k++) {
                            if (!std::isxdigit((unsigned char)*p_)) return false;
                            const char h = *p_++;
                            v = v * 16 + (unsigned)(std::isdigit((unsigned char)h) ? h - '0' : (std::tolower(h) - 'a' + 10));
                        }
                        c = v < 0x80 ? (char)v : '?';
                        break;
                    }
                    case 0: return false;
                    default: break;  // \" \\ \/
                }
            }
            out->push_back(c);
        }
        if (*p_ != '"') return false;
        ++p_;
        return true;
    }

    bool value(Json* out, int depth) {
        if (depth > 64) return false;
        skip();
        if (*p_ == '{') {
            ++p_;
            out->type = Json::OBJ;
            skip();
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            for (;;) {
                skip();
                std::string name;
                if (!string(&name)) return false;
                skip();
                if (*p_++ != ':') return false;
                Json v;
                if (!value(&v, depth + 1)) return false;
                out->names.push_back(std::move(name));
                out->values.push_back(std::move(v));
                skip();
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_ == '}') {
                    ++p_;
                    return true;
                }
                return false;
            }
        }
        if (*p_ == '[') {
            ++p_;
            out->type = Json::ARR;
            skip();
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            for (;;) {
                Json v;
                if (!value(&v, depth + 1)) return false;
                out->values.push_back(std::move(v));
                skip();
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_ == ']') {
                    ++p_;
                    return true;
                }
                return false;
            }
        }
        if (*p_ == '"') {
            out->type = Json::STR;
            return string(&out->s);
        }
        if (literal("true")) {
            out->type = Json::BOOL;
            out->b = true;
            return true;
        }
        if (literal("false")) {
            out->type = Json::BOOL;
            return true;
        }
        if (literal("null")) return true;
        if (*p_ == '-' || std::isdigit((unsigned char)*p_)) {
            char* end = nullptr;
            out->type = Json::INT;
            out->i = std::strtoll(p_, &end, 10);
            if (end == p_) return false;
            p_ = end;
            // A fraction or exponent is read over; requests carry integers.
            while (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-' ||
                   std::isdigit((unsigned char)*p_))
                ++p_;
            return true;
        }
        return false;
    }

    const char* p_;
};

long long intMember(const Json* obj, const char* name, long long dflt) {
    const Json* v = obj ? obj->get(name) : nullptr;
    return v && v->type == Json::INT ? v->i : dflt;
}

bool boolMember(const Json* obj, const char* name, bool dflt) {
    const Json* v = obj ? obj->get(name) : nullptr;
    return v && v->type == Json::BOOL ? v->b : dflt;
}

// ---------------------------------------------------------------------------
// Sessions

struct Session {
    bool open = false;
    const TraceCpuHostCallbacks* host = nullptr;
    i64 client = 0;
    bool big_endian_code = false;
    TraceCpuType cpu_type{};
};

std::vector<Session> g_sessions(1);  // id 0 is never used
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

const char* rpcDispatch(const char* request) {
    Json req;
    if (!request || !JsonReader(request).parse(&req) || req.type != Json::OBJ)
        return replyError("null", -32700, "Parse error");
    const Json* idv = req.get("id");
    const std::string id = idv && idv->type == Json::INT ? std::to_string(idv->i) : "null";
    const Json* method = req.get("method");
    if (!method || method->type != Json::STR) return replyError(id, -32600, "Invalid Request");
    const Json* params = req.get("params");
    Session* s = session(intMember(params, "SessionID", 0));
    if (!s) return replyError(id, -32602, "Unknown session");

    if (method->s == "Setup") {
        if (intMember(params, "Version", 0) != 1) return replyError(id, -32602, "Unsupported version");
        return reply(id, "{}");
    }
    if (method->s == "Configure") {
        s->client = intMember(params, "ClientID", 0);
        s->big_endian_code = boolMember(params, "BigEndian Code", false);
        s->cpu_type.cpuMajorType = (u32)intMember(params, "CPU Major", s->cpu_type.cpuMajorType);
        s->cpu_type.cpuMinorType = (u32)intMember(params, "CPU Minor", s->cpu_type.cpuMinorType);
        s->cpu_type.cpuCoprocType = (u32)intMember(params, "CPU CoProc", s->cpu_type.cpuCoprocType);
        return reply(id, "{\"Registers\":" + registersJson() +
                             ",\"PC Register number\":15,\"Instruction Alignment\":2,\"64 bit regs\":false,"
                             "\"Supports register reconstruction\":false,\"Supports gap reconstruction\":false,"
                             "\"Has Delay Slot\":false,\"Has variable length instructions\":false,"
                             "\"Kernel uses MVA for VAS\":false}");
    }
    if (method->s == "Reset") return reply(id, "true");
    if (method->s == "EndSession") {
        s->open = false;
        return reply(id, "null");
    }
    return replyError(id, -32601, "Method not found");
}

// ---------------------------------------------------------------------------
// Instruction description

void describe(i64 id, const TS_Packet* inst, TraceCpuInstructionInfo* info) {
    std::memset(info, 0, sizeof *info);
    Session* s = session(id);
    if (!s || !inst) return;
    const u32 opcode = inst->u.instr.opcode;
    if (inst->u.instr.is16bit == 0) {
        arm_classify(ARM_ISA_A32, opcode, inst->address, info);
        return;
    }
    if ((opcode >> 16) != 0) {
        arm_classify(ARM_ISA_T32, opcode, inst->address, info);
        return;
    }
    const u32 first = opcode & 0xFFFF;
    if (!arm_thumb_is_32bit(first)) {
        arm_classify(ARM_ISA_T16, first, inst->address, info);
        return;
    }
    u8 bytes[2];
    if (!s->host || !s->host->read_code || !s->host->read_code(s->client, inst->address + 2, 2, bytes)) return;
    const u32 second = s->big_endian_code ? (u32)((bytes[0] << 8) | bytes[1]) : (u32)(bytes[0] | (bytes[1] << 8));
    arm_classify(ARM_ISA_T32, (first << 16) | second, inst->address, info);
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
    g_sessions.push_back(s);
    std::memset(entries, 0, sizeof *entries);
    entries->rpc = rpcDispatch;
    entries->describe = describe;
    return (i64)(g_sessions.size() - 1);
}
