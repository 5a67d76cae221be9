// Instruction-trace address and context packets: Long Address, Short
// Address, Exact Match Address, Context and Address with Context, and the
// address packet that follows an Exception packet.
//
// Every address packet ends in TracePluginETM4::new_inst_address (through
// add_inst_address), which pushes the three-entry address history (entry 0
// newest) and, with the queue flag, queues an address element.
#include "etm4/etm4_element.h"
#include "etm4/etm4_packets.h"
#include "etm4/etm4_packets_internal.h"
#include "etm4/etm4_plugin.h"

namespace etm4pk {

namespace {

constexpr u64 kUpperHalf = 0xFFFFFFFF00000000ull;

// The common last step of every address packet. An address element queued
// while the address was to be re-established (read flag bit 5, set by Trace
// Info and by the flow reconstruction) restores the address; the request is
// then dropped so that only that one element is marked full.
void add_inst_address(TracePluginETM4* p, u64 address, u32 is, u32 flags, bool queue) {
    ETM4InstructionState* st = p->inst_state;
    const bool reestablish = queue && (st->read_tracestate & ETM4_SYNC_REESTABLISH_ADDRESS) != 0;
    p->new_inst_address(address, is, flags, queue);
    if (reestablish && (st->read_tracestate & ETM4_SYNC_ADDRESS) != 0 &&
        (st->read_tracestate & ETM4_SYNC_REESTABLISH_ADDRESS) != 0)
        st->update_read_tracestate(0, ETM4_SYNC_REESTABLISH_ADDRESS);
}

// The instruction set of an address whose IS field is `is_field` (0 or 1);
// false (reported) for IS1 in AArch64 state. On a core that can be in
// AArch64 state the current context tells the execution state: IS0 is A64
// in AArch64 state and A32 in AArch32 state, IS1 is T32. Until a context is
// given, and on a core without AArch64, history entry 0
// stands for it: an A64 entry keeps A64.
bool address_is(TracePluginETM4* p, u32 is_field, u32* is) {
    const u8 state = p->inst_state->execution_state;
    const bool aarch64 = p->aarch64 && state != ETM4_EXEC_UNKNOWN ? state == ETM4_EXEC_AARCH64
                                                                   : p->inst_state->address_regs[0].is == ETM4_IS_A64;
    if (!aarch64) {
        *is = is_field;
        return true;
    }
    if (is_field == 1) {
        p->instProtocolError("IS%d not supported in AArch64", 1);
        return false;
    }
    *is = ETM4_IS_A64;
    return true;
}

// The address bytes of a Long Address or Address with Context packet for
// instruction-set field `is_field` (0 or 1), with the upper word for the
// 64-bit forms. False (reported) when a byte is malformed.
bool read_address_bytes(TracePluginETM4* p, u32 is_field, bool is64, u64* out) {
    CoreSight_Stream_Extractor& x = p->extractor;
    const u8 id = p->inst_trace_id;
    u8 b[4];
    for (u8& v : b) v = x.next(id, false);
    u64 addr;
    if (is_field == 1) {
        if (b[0] & 0x80) {
            p->instProtocolError("Invalid IS1 long address");
            return false;
        }
        addr = (u64(b[3]) << 24) | (u64(b[2]) << 16) | (u64(b[1]) << 8) | (u64(b[0]) << 1);
    } else {
        if ((b[0] & 0x80) || (b[1] & 0x80)) {
            p->instProtocolError("Invalid IS0 long address");
            return false;
        }
        addr = (u64(b[3]) << 24) | (u64(b[2]) << 16) | (u64(b[1]) << 9) | (u64(b[0]) << 2);
    }
    if (is64) {
        addr |= u64(x.next32le(id)) << 32;
        p->debugPrintf("Addr: %016I64x", addr);
    } else {
        p->debugPrintf("Addr: %08I64x", addr);
    }
    *out = addr;
    return true;
}

// The context information that follows a Context header 0x81 or the address
// of an Address with Context packet. Queues a context element and marks the
// context known once complete; false when the information byte is invalid.
bool read_context_info(TracePluginETM4* p, u8* info_out) {
    CoreSight_Stream_Extractor& x = p->extractor;
    const u8 id = p->inst_trace_id;
    const u8 info = x.next(id, false);
    p->debugPrintf(" Context info: 0x%02x", info);
    if (info & 0x0C) {
        p->instProtocolError("Invalid context information byte 0x%02x", info);
        return false;
    }
    u32 vmid = 0, context_id = 0;
    if (info & 0x40) {
        // The VMID size is a byte count; only the low four bytes have a place.
        for (u32 i = 0; i < p->vmid_size; i++) {
            const u8 v = x.next(id, false);
            if (i < 4) vmid |= u32(v) << (8 * i);
        }
        p->debugPrintf(" VMID: 0x%02x", vmid);
    }
    if (info & 0x80) {
        context_id = x.next32le(id);
        p->debugPrintf(" Context ID: 0x%08x", context_id);
    }
    if (x.has_data(id)) {
        ETM4InstructionState* st = p->inst_state;
        const u8 before = st->execution_state;
        ETM4Element* e = st->add_context_element(info, context_id, vmid, p->currentTimestamp());
        e->ctx.state_before = before;
        st->update_read_tracestate(ETM4_SYNC_CONTEXT, 0);
        st->execution_state = (info & 0x10) ? ETM4_EXEC_AARCH64 : ETM4_EXEC_AARCH32;
    }
    *info_out = info;
    return true;
}

}  // namespace

bool parse_long_address(TracePluginETM4* p, u8 h, bool queue) {
    ETM4InstructionState* st = p->inst_state;
    const bool is64 = h == 0x9D || h == 0x9E;
    const u32 is_field = (h == 0x9B || h == 0x9E) ? 1 : 0;
    u32 is;
    if (!address_is(p, is_field, &is)) return false;
    p->debugPrintf("Long Address: ");
    u64 addr = 0;
    if (!read_address_bytes(p, is_field, is64, &addr)) return false;
    if (!p->extractor.has_data(p->inst_trace_id)) return false;
    u32 flags;
    if (is == ETM4_IS_A64 && !is64) {
        addr = (addr & ~kUpperHalf) | (st->address_regs[0].address & kUpperHalf);
        flags = 0;
    } else {
        flags = p->trace_info_seen ? 2 : 0;
    }
    add_inst_address(p, addr, is, flags, queue);
    return true;
}

bool parse_short_address(TracePluginETM4* p, u8 h, bool queue) {
    ETM4InstructionState* st = p->inst_state;
    CoreSight_Stream_Extractor& x = p->extractor;
    const u8 id = p->inst_trace_id;
    u32 is;
    if (!address_is(p, h == 0x96 ? 1 : 0, &is)) return false;
    p->debugPrintf("Short Address:");
    const u8 b0 = x.next(id, false);
    u64 addr = st->address_regs[0].address;
    if (is == ETM4_IS_T32) {
        addr = (addr & ~u64(0xFF)) | (u64(b0 & 0x7F) << 1);
        if (b0 & 0x80) {
            const u8 b1 = x.next(id, false);
            addr = (addr & ~u64(0xFF00)) | (u64(b1) << 8);
        }
    } else {
        addr = (addr & ~u64(0x1FF)) | (u64(b0 & 0x7F) << 2);
        if (b0 & 0x80) {
            const u8 b1 = x.next(id, false);
            addr = (addr & ~(u64(0xFF) << 9)) | (u64(b1) << 9);
        }
    }
    if (!x.has_data(id)) return false;
    add_inst_address(p, addr, is, 0, queue);
    p->debugPrintf(", 0x%llx", static_cast<unsigned long long>(st->address_regs[0].address));
    return true;
}

bool parse_exact_address(TracePluginETM4* p, u8 h, bool queue) {
    const u32 tag = h & 3u;
    p->debugPrintf("Exact Match Address: Tag: %d", static_cast<int>(tag));
    if (tag == 3) {
        p->instProtocolError("Invalid Exact Match Address Tag");
        return false;
    }
    // Copied first: the push below moves the entries.
    const ETM4AddressReg entry = p->inst_state->address_regs[tag];
    u32 is = entry.is;
    // The entry's IS field, read in the current execution state (an A64
    // entry has IS 0); before any context the entry's instruction set as it is.
    if (p->aarch64 && p->inst_state->execution_state != ETM4_EXEC_UNKNOWN &&
        !address_is(p, entry.is == ETM4_IS_T32 ? 1 : 0, &is))
        return false;
    add_inst_address(p, entry.address, is, 0, queue);
    return true;
}

void parse_context(TracePluginETM4* p, u8 h) {
    p->debugPrintf("Context:");
    if (h == 0x80) {
        p->debugPrintf(" No change");
        return;
    }
    u8 info = 0;
    read_context_info(p, &info);
}

bool parse_address_with_context(TracePluginETM4* p, u8 h, bool queue) {
    ETM4InstructionState* st = p->inst_state;
    if (h == 0x84 || h == 0x87) {
        p->instProtocolError("IS%d not supported", 3);
        return false;
    }
    const bool is64 = (h & 0x04) != 0;
    const u32 is_field = is64 ? u32(h - 0x85) : u32(h - 0x82);
    p->debugPrintf("Address with Context: ");
    u64 addr = 0;
    if (!read_address_bytes(p, is_field, is64, &addr)) return false;
    u8 info = 0;
    if (!read_context_info(p, &info)) return false;
    if (!p->extractor.has_data(p->inst_trace_id)) return false;
    u32 is = is_field;
    if (info & 0x10) {
        if (is_field == 1) {
            p->instProtocolError("IS%d not supported in AArch-64", 1);
            return false;
        }
        is = ETM4_IS_A64;
    }
    if ((info & 0x10) == 0 || is64)
        add_inst_address(p, addr, is, 2, queue);
    else
        add_inst_address(p, (addr & ~kUpperHalf) | (st->address_regs[0].address & kUpperHalf), ETM4_IS_A64, 0, queue);
    return true;
}

bool parse_address_after_exception(TracePluginETM4* p, bool queue) {
    // Ignore packets carry nothing and may come between any two packets, also
    // before the address that completes an Exception packet: they are passed
    // over here as the dispatch passes them over elsewhere.
    u8 h = p->extractor.next(p->inst_trace_id, false);
    while (etm4_inst_packet_kind(h) == ETM4_PKT_IGNORE && p->extractor.has_data(p->inst_trace_id)) {
        p->debugPrintf("Ignore ");
        h = p->extractor.next(p->inst_trace_id, false);
    }
    switch (etm4_inst_packet_kind(h)) {
    case ETM4_PKT_ADDR_CONTEXT: return parse_address_with_context(p, h, queue);
    case ETM4_PKT_LONG_ADDRESS: return parse_long_address(p, h, queue);
    case ETM4_PKT_SHORT_ADDRESS: return parse_short_address(p, h, queue);
    case ETM4_PKT_EXACT_ADDRESS: return parse_exact_address(p, h, queue);
    default:
        p->instProtocolError("Unexpected header 0x%02x. Expected address packet", h);
        return false;
    }
}

}  // namespace etm4pk
