// The bytestream code's view of the trace-CPU bridge: the three operations
// it calls (instruction information, address-space selection and query) and
// the parts of the 16-byte instruction information record the format uses.
#pragma once

#include <cstring>

#include "base/gen_types.h"
#include "host/ts_packet.h"

#if __has_include("host/trace_cpu.h")
#include "host/trace_cpu.h"
#else
// The bridge's interface record and base class, as the bytestream code uses
// them, until the bridge's own header is part of the tree.
struct TraceCpuInstructionInfo {
    u64 target;
    u16 flags;
    u8 reserved;
    u8 length;
    u8 reserved2[4];
};
class TraceCpuInterface {
public:
    virtual ~TraceCpuInterface() = default;
    virtual TraceCpuInstructionInfo* getInstructionInfo(TS_Packet* instruction) = 0;
    virtual void setAddressSpace(u64 aid) = 0;
    virtual u64 currentAddressSpace() = 0;
};
#endif

static_assert(sizeof(TraceCpuInstructionInfo) == 16, "the instruction information is a 16-byte record");

// The used parts of an instruction information record: bytes 0-7 target
// address, 8-9 flags, 11 length.
struct TbsInstInfo {
    u64 target;
    u16 flags;
    u8 length;
};

inline TbsInstInfo tbs_inst_info(const void* record) {
    const u8* p = static_cast<const u8*>(record);
    TbsInstInfo info;
    std::memcpy(&info.target, p, 8);
    std::memcpy(&info.flags, p + 8, 2);
    info.length = p[11];
    return info;
}
