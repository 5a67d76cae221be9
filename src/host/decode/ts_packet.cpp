// Plain functions on single TS_Packet records.
#include "host/decode/ts_packet.h"

#include <cstring>

#include "base/gen_mem.h"

bool TS_Packet_has_timestamp(const TS_Packet* packet) {
    switch (packet->type) {
        case TS_PKT_INST:
        case TS_PKT_RAW_TRACE:
        case TS_PKT_FUNCTION_EVENT:
        case TS_PKT_ADDRESS_SYNC:
        case TS_PKT_WALLCLOCK_SYNC:
            return true;
        default:
            return false;
    }
}

u64 TS_Packet_get_timestamp(const TS_Packet* packet) {
    switch (packet->type) {
        case TS_PKT_INST:
            return packet->u.instr.timetag;
        case TS_PKT_FUNCTION_EVENT:
            return packet->u.fn_event.timetag;
        case TS_PKT_RAW_TRACE: {
            // Stored plus one so that 0 can mean "no time".
            u64 stored = packet->u.raw_trace_packet.timetag;
            return stored != 0 ? stored - 1 : 0;
        }
        case TS_PKT_ADDRESS_SYNC:
            return packet->u.addr_sync.timetag;
        case TS_PKT_WALLCLOCK_SYNC:
            return packet->u.clock_sync.timetag;
        default:
            return TS_NO_TIMESTAMP;
    }
}

u64* TS_Packet_get_timestamp_ptr(TS_Packet* packet) {
    if (packet->type == TS_PKT_FUNCTION_EVENT) {
        return &packet->u.fn_event.timetag;
    }
    return &packet->u.instr.timetag;
}

// Packed layout of one record: bytes 0-3, then 8-31 (24 bytes); a
// FunctionEvent leaves out 20-23 as well and ends with four zero bytes.
static void pack_one(const u8* in, u8* out) {
    u8 tmp[TS_PACKET_PACKED_SIZE];
    std::memcpy(tmp, in, 4);
    if (in[0] == TS_PKT_FUNCTION_EVENT) {
        std::memcpy(tmp + 4, in + 8, 12);    // address, fn_event.type
        std::memcpy(tmp + 16, in + 24, 8);   // fn_event.timetag
        std::memset(tmp + 24, 0, 4);
    } else {
        std::memcpy(tmp + 4, in + 8, 24);
    }
    std::memcpy(out, tmp, sizeof tmp);
}

static void unpack_one(const u8* in, u8* out) {
    u8 tmp[sizeof(TS_Packet)];
    std::memset(tmp, 0, sizeof tmp);
    std::memcpy(tmp, in, 4);
    if (in[0] == TS_PKT_FUNCTION_EVENT) {
        std::memcpy(tmp + 8, in + 4, 12);
        std::memcpy(tmp + 24, in + 16, 8);
    } else {
        std::memcpy(tmp + 8, in + 4, 24);
    }
    std::memcpy(out, tmp, sizeof tmp);
}

void TS_Packet_pack(TS_Packet* packets, u32 count) {
    // Record i moves from offset 32*i down to 28*i; going forwards never
    // overwrites a record not yet read.
    u8* bytes = reinterpret_cast<u8*>(packets);
    for (u64 i = 0; i < count; i++) {
        pack_one(bytes + i * sizeof(TS_Packet), bytes + i * TS_PACKET_PACKED_SIZE);
    }
}

void TS_Packet_unpack(const void* packed, u32 count, TS_Packet* out) {
    const u8* in = static_cast<const u8*>(packed);
    u8* dst = reinterpret_cast<u8*>(out);
    if (static_cast<const void*>(dst) == packed) {
        // In place: record i grows from 28*i to 32*i; go backwards.
        for (u64 i = count; i-- > 0;) {
            unpack_one(in + i * TS_PACKET_PACKED_SIZE, dst + i * sizeof(TS_Packet));
        }
        return;
    }
    for (u64 i = 0; i < count; i++) {
        unpack_one(in + i * TS_PACKET_PACKED_SIZE, dst + i * sizeof(TS_Packet));
    }
}

TS_Packet* TS_Packet_unpack_new(const void* packed, u32 count) {
    TS_Packet* out = static_cast<TS_Packet*>(gen_new_array(static_cast<u64>(count) * sizeof(TS_Packet)));
    TS_Packet_unpack(packed, count, out);
    return out;
}
