// The bytestream code's view of the trace-CPU bridge: the three operations
// it calls (instruction information, address-space selection and query) and
// the parts of the 16-byte instruction information record the format uses.
#pragma once

#include <cstring>

#include "base/gen_types.h"
#include "host/decode/ts_packet.h"

#include "host/cpu/trace_cpu.h"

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
