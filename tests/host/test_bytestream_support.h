// Test support for the bytestream tests: a synthetic code image behind a
// target model, a stub instruction classifier, and message capture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "host/bytestream/bytestream.h"
#include "host/bytestream/bytestream_cpu.h"
#include "host/model/target_model.h"

namespace tbs_test {

// Collects every message that goes through the message hook.
struct Messages {
    static std::vector<std::pair<u32, std::string>>& list() {
        static std::vector<std::pair<u32, std::string>> l;
        return l;
    }
    static void hook(u32 code, const char* format, va_list args) {
        char buf[1024];
        gen_vsnprintf(buf, sizeof buf, format, args);
        list().emplace_back(code, buf);
    }
    gen_message_fn_t saved;
    Messages() : saved(gen_message_hook) {
        list().clear();
        gen_message_hook = hook;
    }
    ~Messages() { gen_message_hook = saved; }
    int count(const std::string& part) const {
        int n = 0;
        for (auto& m : list())
            if (m.second.find(part) != std::string::npos) n++;
        return n;
    }
    int countCode(u32 code) const {
        int n = 0;
        for (auto& m : list())
            if (m.first == code) n++;
        return n;
    }
};

// A program file written to a temporary path.
struct CodeFile {
    std::string path;
    explicit CodeFile(const std::vector<u8>& bytes) {
        char name[] = "/tmp/tbs_code_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
    ~CodeFile() { unlink(path.c_str()); }
};

// One address space of the synthetic target: an AID and its code bytes at
// codeBase.
struct SpaceSpec {
    u64 aid;
    bool isVirtual;
    std::vector<u8> code;
};

// A target model whose address spaces each map [base, base + code size) to a
// program file of their own.
struct SyntheticTarget {
    u64 base;
    std::vector<std::unique_ptr<CodeFile>> files;
    TraceAppInfo app;
    std::map<u64, std::vector<u8>> images;

    SyntheticTarget(u64 codeBase, const std::vector<SpaceSpec>& spaces) : base(codeBase) {
        app.num_address_spaces = i32(spaces.size());
        app.as_info = new TraceAddressSpaceInfo[spaces.size()];
        for (size_t i = 0; i < spaces.size(); i++) {
            files.emplace_back(new CodeFile(spaces[i].code));
            TraceAddressSpaceInfo& as = app.as_info[i];
            as._aid_tcs_id = TCS_ID(spaces[i].aid, TCS_ENTITY_ADDRESS_SPACE);
            as.is_virtual = spaces[i].isVirtual ? 1 : 0;
            TraceMemRange r;
            r.addr = codeBase;
            r.size = spaces[i].code.size();
            r.flags = TRACE_MEM_RANGE_FROM_FILE;
            r.host_exec_name = gen_strdup(files.back()->path.c_str());
            as.addMemRanges(&r, 1);
            images[spaces[i].aid] = spaces[i].code;
        }
    }
};

// Classification of one instruction.
struct StubInfo {
    u16 flags = 0;
    u64 target = 0;
    u8 length = 0;  // 0: 4 in CPU mode 0, else 2
};

// The trace-CPU bridge stand-in: a table from address to classification.
class StubCpu : public TraceCpuInterface {
public:
    std::map<u64, StubInfo> table;
    u64 current = 0;
    u64 lookups = 0;
    std::vector<u64> switches;

    TraceCpuInstructionInfo* getInstructionInfo(TS_Packet* inst) override {
        lookups++;
        StubInfo s;
        auto it = table.find(inst->address);
        if (it != table.end()) s = it->second;
        std::memset(&m_info, 0, sizeof m_info);
        u8 raw[16] = {};
        std::memcpy(raw, &s.target, 8);
        std::memcpy(raw + 8, &s.flags, 2);
        raw[11] = s.length ? s.length : (inst->u.instr.is16bit ? 2 : 4);
        std::memcpy(&m_info, raw, 16);
        return &m_info;
    }
    void setAddressSpace(u64 aid) override {
        current = aid;
        switches.push_back(aid);
    }
    u64 currentAddressSpace() override { return current; }

    u8 lengthOf(u64 address, u8 mode) const {
        auto it = table.find(address);
        if (it != table.end() && it->second.length) return it->second.length;
        return mode ? 2 : 4;
    }

private:
    TraceCpuInstructionInfo m_info;
};

// The opcode a reader assembles for family 0 (no special family): a
// little-endian word in CPU mode 0, a halfword in CPU modes 1 to 3.
inline u32 opcodeAt(const std::vector<u8>& image, u64 base, u64 address, u8 mode) {
    const size_t o = size_t(address - base);
    if (mode == 0) return u32(image[o]) | (u32(image[o + 1]) << 8) | (u32(image[o + 2]) << 16) | (u32(image[o + 3]) << 24);
    return u32(image[o]) | (u32(image[o + 1]) << 8);
}

inline TS_Packet zeroPacket(u8 type) {
    TS_Packet p;
    std::memset(&p, 0, sizeof p);
    p.type = type;
    return p;
}

}  // namespace tbs_test
