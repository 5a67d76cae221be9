// The ETMv4 data-trace packet parser: header dispatch, P1 (address) and P2
// (value) packets with their value-key and P0-key arithmetic, data
// synchronisation, Timestamp and the extension packets (A-sync, Trace Info,
// Discard, Overflow, numbered data sync).
//
// Every parser reads its whole packet first and checks that the stream had
// all of it (CoreSight_Stream_Extractor::has_data) before it changes keys,
// tables or queues: a packet cut off at the end of the available bytes is
// rewound by the chunk driver and parsed again later.
#include "etm4/etm4_data.h"

#include "base/gen_mem.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_packets.h"
#include "etm4/etm4_plugin.h"

// Called from p1_format1 only for codes without an L field (0 to 9 and 14), which are exactly the
// codes handled here, so the assert branch signals a caller error rather than bad trace.
i32 p1_1_lhkey_offset_from_code(u32 code) {
    switch (code) {
    case 0: return -2;
    case 1: return -1;
    case 2:
    case 5:
    case 8:
    case 14: return 1;
    case 3:
    case 6:
    case 9: return 2;
    case 4:
    case 7: return 3;
    default: GEN_ASSERT(false, "Invalid arguments to p1_1_lhkey_offset_from_code()"); return 0;
    }
}

namespace {

// Built afresh for each header byte by decode_data_packet. It binds the plugin, whose lhkey,
// rhkey, p2key, index and endian fields are the running parse state, and the data state that
// receives the elements. It also binds the extractor reading stream id.
struct DataParser {
    TracePluginETM4* p;
    ETM4DataState* st;
    CoreSight_Stream_Extractor& x;
    u8 id;

    u8 byte() { return x.next(id, false); }
    u32 payload32(u8* overrun = nullptr, u32* bits = nullptr) { return etm4_read_payload32(p, id, 32, overrun, bits); }
    // Assembles n bytes little-endian: bytes 0x34 then 0x12 with n = 2 give 0x1234. Callers pass
    // at most 8, so the shift stays below 64.
    u64 value_bytes(u32 n) {
        u64 v = 0;
        for (u32 i = 0; i < n; ++i) v |= static_cast<u64>(byte()) << (8 * i);
        return v;
    }
    // True only when every byte read so far was present. Callers return before touching keys or
    // elements when it is false, so a cut-off packet leaves no trace.
    bool complete() { return x.has_data(id); }

    // Each step wraps through etm4_key_step. P0 keys wrap modulo max_p0_key; value keys and P2
    // keys wrap modulo num_p1_keys.
    void step_lhkey(i32 d) { p->lhkey = etm4_key_step(p->lhkey, d, p->max_p0_key); }
    void step_rhkey(i32 d) { p->rhkey = etm4_key_step(p->rhkey, d, p->num_p1_keys); }
    void step_p2key(i32 d) { p->p2key = etm4_key_step(p->p2key, d, p->num_p1_keys); }
    // An explicit key is adopted as the running key only when it is below num_p1_keys. A larger
    // one still travels on the element.
    bool key_valid(u32 k) const { return k < p->num_p1_keys; }

    void address_text(u64 address, u32 entry) {
        // Addresses above 32 bits print with 16 hex digits, others with 8. The trailing rN names
        // the address register slot used for compression.
        if (address > 0xFFFFFFFFull)
            p->debugPrintf(", Addr = %016I64x", address);
        else
            p->debugPrintf(", Addr = %08I64x", address);
        p->debugPrintf(" r%d", static_cast<int>(entry));
    }

    // A P1 without address of P2 Formats 5 and 6 and of P1 Format 5 with L
    // clear: the next transfer of the same instruction.
    void next_transfer_p1() {
        // The P0 key stays put because the transfer belongs to the same instruction. The index
        // counts transfers within it and the value key advances by one.
        ++p->index;
        step_rhkey(1);
        st->add_p1_element(0, p->lhkey, static_cast<i32>(p->rhkey), static_cast<u8>(p->index));
    }

    // ----- P1 packets -----

    void p1_format1(u8 h) {
        // The low nibble selects the optional fields that follow the address: L (explicit P0 key)
        // for 10 to 13 and 15, R (explicit value key) for 13 and 15, and I (index and endian) for
        // 14 and 15.
        const u32 c = h & 15u;
        u8 overrun = 0;
        u32 n = 0;
        // payload32 reports through overrun that the address spilled past 32 bits, and through n
        // how many address bits it carried.
        const u32 field = payload32(&overrun, &n);
        const bool has_l = c == 10 || c == 11 || c == 12 || c == 13 || c == 15;
        const bool has_r = c == 13 || c == 15;
        const bool has_i = c == 14 || c == 15;
        const u32 l = has_l ? payload32() : 0;
        const u32 r = has_r ? payload32() : 0;
        const u32 v = has_i ? payload32() : 0;
        // On overrun a further 32-bit little-endian word holds the upper half. It is read before
        // the completeness check, so a cut-off packet is noticed before anything changes.
        const u32 high = overrun ? x.next32le(id) : 0;
        if (!complete()) return;

        u32 entry = 0;
        u64 address;
        if (overrun) {
            n = 64;
            address = (static_cast<u64>(high) << 32) | field;
        } else {
            // Codes 5, 6, 7 and 11 decompress against register 1 and codes 8, 9 and 12 against
            // register 2. All other codes use register 0.
            if (c == 5 || c == 6 || c == 7 || c == 11)
                entry = 1;
            else if (c == 8 || c == 9 || c == 12)
                entry = 2;
            address = st->decompress_address(field, entry, n);
        }
        if (has_i && (v & 0x20)) p->dataProtocolError("Bit 5 of index field in P1F1 packet is set");

        // Without R the key is the running value key plus one, and rhkey is stepped either way.
        // Example: with num_p1_keys 8 and rhkey 7, k is 0 and rhkey becomes 0; an explicit valid R
        // then replaces it.
        u32 k = has_r ? r : etm4_key_step(p->rhkey, 1, p->num_p1_keys);
        step_rhkey(1);
        if (k >= 64) {
            p->dataProtocolError("data_read_p1_1 read rhkey %d, greater than max %d", static_cast<int>(k),
                                 static_cast<int>(ETM4_MAX_VAL_KEY));
            k = ETM4_MAX_VAL_KEY;
        }
        if (has_r && key_valid(k)) p->rhkey = k;
        if (has_l)
            p->lhkey = l;
        else
            step_lhkey(p1_1_lhkey_offset_from_code(c));
        p->index = has_i ? ((v & 31u) | ((v & ~127u) >> 2)) : 0;
        p->endian = has_i ? static_cast<u8>((v >> 6) & 1u) : 0;
        // The registers are updated before any further packet, so the next compressed address
        // decompresses against this one.
        st->update_address_regs(address, entry);

        p->debugPrintf("P1 Format 1, ");
        if (has_l || has_r || has_i)
            p->debugPrintf("(%s%s%s), ", has_l ? "L" : "", has_r ? "R" : "", has_i ? "I" : "");
        // The element carries k rather than rhkey, so an explicit key the running key did not
        // adopt still reaches correlation.
        st->add_p1_element(address, p->lhkey, static_cast<i32>(k), static_cast<u8>(p->index));
        address_text(address, entry);
        // Fewer than 32 bits means the address came compressed, so the raw field is shown as well.
        if (n < 32) p->debugPrintf(" (%d bits 0x%x)", static_cast<int>(n), field);
        p->debugPrintf(", endian = %d", static_cast<int>(p->endian));
    }

    // Formats 2, 3 and 4: a compressed address of the next instruction.
    void p1_compressed(u8 h, int format) {
        // Header bits 0 and 1 of 1 or 2 name registers 1 and 2, and 0 or 3 use register 0. Code 3
        // also steps the P0 key by 2 instead of 1.
        const u32 t = h & 3u;
        const u32 entry = t == 3 ? 0 : t;
        u64 address;
        // Format 3 takes address bits 2 to 9 from one payload byte. Format 2 takes bits 2 to 5
        // from the header. Format 4 takes bits 2 and 3 from the header and sets bit 1, so header
        // 0x64 gives 0x06. Formats 2 and 4 read nothing past the header.
        if (format == 3) {
            const u8 b = byte();
            if (!complete()) return;
            address = st->decompress_address(static_cast<u64>(b) << 2, entry, 10);
        } else if (format == 2) {
            address = st->decompress_address(h & 0x3Cu, entry, 6);
        } else {
            address = st->decompress_address((h & 0x0Cu) | 2u, entry, 4);
        }
        step_lhkey(t == 3 ? 2 : 1);
        step_rhkey(1);
        // A compressed address starts a new instruction, so the transfer index restarts at 0.
        p->index = 0;
        st->update_address_regs(address, entry);
        p->debugPrintf("P1 Format %d, ", format);
        st->add_p1_element(address, p->lhkey, static_cast<i32>(p->rhkey), 0);
        p->debugPrintf("tt = %d,", static_cast<int>(t));
        address_text(address, entry);
    }

    // A header-only packet carrying 1 to 4 address-less transfers. With L each starts the next
    // instruction; without it each is the next transfer of the current one. Example: 0xFA gives n
    // = 3 and L = 0, so index rises by 1, 2, then 3.
    void p1_format5(u8 h) {
        const u32 n = (h & 3u) + 1;
        const bool l = (h & 4u) != 0;
        p->debugPrintf("P1 Format 5, p1_elems = %d, L = %d, ", static_cast<int>(n), l ? 1 : 0);
        for (u32 i = 0; i < n; ++i) {
            if (l) {
                step_lhkey(1);
                p->index = 0;
            } else {
                ++p->index;
            }
            step_rhkey(1);
            st->add_p1_element(0, p->lhkey, static_cast<i32>(p->rhkey), static_cast<u8>(p->index));
        }
    }

    // Carries an explicit value key. Header bit 0 chooses a new instruction (index 0, P0 key plus
    // 1) or the next transfer of the current one.
    void p1_format6(u8 h) {
        u32 k = payload32();
        if (!complete()) return;
        if (k >= 64) {
            p->dataProtocolError("data_read_p1_6 read rhkey %d, greater than max %d", static_cast<int>(k),
                                 static_cast<int>(ETM4_MAX_VAL_KEY));
            k = ETM4_MAX_VAL_KEY;
        }
        if (h & 1u) {
            p->index = 0;
            step_lhkey(1);
        } else {
            ++p->index;
        }
        step_rhkey(1);
        // As in Format 1, rhkey is stepped first and then replaced only by a valid explicit key,
        // while the element keeps k.
        if (key_valid(k)) p->rhkey = k;
        p->debugPrintf("P1 Format 6, ");
        st->add_p1_element(0, p->lhkey, static_cast<i32>(k), static_cast<u8>(p->index));
    }

    void p1_format7() {
        const u8 u = byte();
        if (!complete()) return;
        // Keeps the low 56 bits of register 0 and puts the payload byte in bits 56 to 63.
        const u64 address = (st->address_regs[0].address & 0x00FFFFFFFFFFFFFFull) | (static_cast<u64>(u) << 56);
        p->debugPrintf("P1 Format 7, addr_upper = %02x", u);
        st->update_address_regs(address, 0);
        p->dataProtocolError("Can't handle P1 Format 7 yet");
    }

    // ----- P2 packets -----

    void p2(u64 value, u32 key, int format) {
        p->debugPrintf("P2 Format %d, ", format);
        st->add_p2_element(value, key, 0);
    }

    void p2_format1(u8 h) {
        // Bit 3 says an explicit value key precedes the value. Bits 0 to 2 give the value size in
        // bytes, except that codes 5 and 6 stand for 6 and 8 bytes.
        const bool explicit_key = (h & 8u) != 0;
        const u32 k = explicit_key ? payload32() : 0;
        u32 s = h & 7u;
        if (s == 5)
            s = 6;
        else if (s == 6)
            s = 8;
        const u64 value = value_bytes(s);
        if (!complete()) return;
        u32 key;
        // An implicit key is the running P2 key plus one. An explicit key becomes the running key
        // only when valid; otherwise the running key still advances by one while the element keeps
        // the explicit key.
        if (!explicit_key) {
            step_p2key(1);
            key = p->p2key;
        } else {
            if (key_valid(k))
                p->p2key = k;
            else
                step_p2key(1);
            key = k;
        }
        p2(value, key, 1);
    }

    void p2_format2(u8 h) {
        // Both tables are indexed by header bits 0 to 2, giving the value bytes and the P2-key
        // step. Example: 0x33 reads no bytes and steps by +3; 0x36 reads one byte and steps by -1.
        static const u8 sizes[8] = {0, 1, 2, 0, 1, 2, 1, 2};
        static const i8 steps[8] = {2, 2, 2, 3, 3, 3, -1, -1};
        const u32 c = h & 7u;
        const u64 value = value_bytes(sizes[c]);
        if (!complete()) return;
        step_p2key(steps[c]);
        p2(value, p->p2key, 2);
    }

    void p2_format3(u8 h) {
        // Bit 4 chooses 8 or 4 value bytes. Bits 0 to 3 give the key step: c+2 (2 to 9) with bit 3
        // clear, c-8 (-8 to -1) with it set, so 0x4B steps by -5.
        const u64 value = value_bytes((h & 0x10u) ? 8 : 4);
        if (!complete()) return;
        const i32 c = h & 7;
        step_p2key((h & 8u) ? c - 8 : c + 2);
        p2(value, p->p2key, 3);
    }

    void p2_format4(u8 h) {
        // Header-only: the value 1 to 4 comes from the low two bits, and the key steps by one.
        step_p2key(1);
        p2((h & 3u) + 1u, p->p2key, 4);
    }

    void p2_format5(u8 h) {
        const u64 value = value_bytes((h & 4u) ? 8 : 4);
        if (!complete()) return;
        p->debugPrintf("P2 Format 5, ");
        // The value is preceded by 1 to 4 address-less transfers of the current instruction (low
        // two bits plus one). Its key is the running P2 key plus one.
        for (u32 i = 0; i <= (h & 3u); ++i) next_transfer_p1();
        step_p2key(1);
        st->add_p2_element(value, p->p2key, 0);
    }

    // Two 32-bit values. Codes 0 to 4 first add that many next-transfer P1 elements. Codes 5 and 6
    // add none and step the key by 2 or 3 for the first value. The second value always takes the
    // following key.
    void p2_format6(u8 h) {
        const u32 w1 = x.next32le(id);
        const u32 w2 = x.next32le(id);
        if (!complete()) return;
        const u32 c = h & 7u;
        if (c == 7) {
            p->dataProtocolError("Invalid CCC field in P2 format 6 packet");
            return;
        }
        p->debugPrintf("P2 Format 6, ");
        if (c < 5)
            for (u32 i = 0; i < c; ++i) next_transfer_p1();
        step_p2key(c == 5 ? 2 : c == 6 ? 3 : 1);
        st->add_p2_element(w1, p->p2key, 0);
        step_p2key(1);
        st->add_p2_element(w2, p->p2key, 0);
    }

    // ----- synchronisation and extension packets -----

    void unnumbered_sync() {
        // The count is one past data_sync_count; this parser does not store it back.
        const u32 count = st->data_sync_count + 1;
        st->last_was_data_sync = 1;
        p->debugPrintf("Unnumbered Data Sync: %d.%d dser=%I64d", static_cast<int>(st->data_sync_number),
                       static_cast<int>(count), st->serial);
        st->add_data_sync_element(false, st->data_sync_number, count);
    }

    void extension() {
        const u8 e = byte();
        if (!complete()) return;
        const bool async_seen = (st->read_tracestate & ETM4_SYNC_ASYNC) != 0;
        // Before A-sync only extension type 0x00 is examined; every other type is dropped
        // silently.
        if (!async_seen && e != 0x00) return;
        if (e == 0x00) {
            // A-sync is ten further bytes: nine 0x00 and then 0x80.
            u8 rest[10];
            for (u8& r : rest) r = byte();
            if (!complete()) return;
            bool ok = rest[9] == 0x80;
            for (int i = 0; i < 9 && ok; ++i) ok = rest[i] == 0x00;
            // A bad pattern is a protocol error once synchronised. Before that, the sync flags are
            // preset and the search goes on.
            if (!ok) {
                if (st->tracestate & ETM4_SYNC_ASYNC) {
                    p->dataProtocolError("Invalid A-sync");
                } else {
                    p->debugPrintf("Waiting for A-sync");
                    st->preset_sync_flags(false);
                }
            } else {
                p->debugPrintf("A-sync");
                st->tracestate |= ETM4_SYNC_ASYNC;
                st->update_read_tracestate(ETM4_SYNC_ASYNC, 0);
            }
        } else if (e == 0x01) {
            p->debugPrintf("Trace Info: ");
            const u8 plctl = byte();
            if (!complete()) return;
            if (plctl != 0) p->dataProtocolError("Data Trace Info PLCTL Continuation bit set");
            // Trace Info restarts every running key and the transfer index at 0, so the following
            // packets count from a known point.
            p->lhkey = p->rhkey = p->index = p->p2key = 0;
            p->debugPrintf("PLCTL: 0x%02x", plctl);
            st->trace_info_seen = 1;
        } else if (e == 0x03) {
            p->debugPrintf("Discard");
        } else if (e == 0x05) {
            // Overflow drops the partial read sync, queues an overflow element, and empties the
            // tables of elements waiting for matches before reopening the window.
            p->debugPrintf("Overflow dser=%I64d", st->serial);
            st->preset_read_tracestate(false);
            st->add_overflow_element();
            st->clear_waiting_tables();
            st->window_open = 1;
        } else if ((e & 0xF1u) == 0x11u) {
            const u32 m = (e >> 1) & 7u;
            st->last_was_data_sync = 1;
            const u64 serial = st->serial;
            st->add_data_sync_element(true, m, 0);
            p->debugPrintf("Numbered Data Sync %d.%d, dser=%I64d", static_cast<int>(m), 0, serial);
        } else {
            p->debugPrintf("Unknown Extension Packet");
        }
    }
};

}  // namespace

// Decodes one packet at the next byte of the data-trace stream and dispatches it by header
// pattern. Each parser returns early, leaving state unchanged, when the stream ran out mid-packet.
void TracePluginETM4::decode_data_packet() {
    const u8 id = data_trace_id;
    const u8 h = extractor.next(id, true);
    if (!extractor.has_data(id) || data_state == nullptr) return;
    DataParser d{this, data_state, extractor, id};
    ETM4DataState* st = data_state;
    debugPrintf("Data: ");
    const bool had_async = (st->read_tracestate & ETM4_SYNC_ASYNC) != 0;
    // Until A-sync every header except 0x00 is skipped.
    if (!had_async && h != 0x00) {
        debugPrintf("Waiting for A-Sync");
        return;
    }
    if (h == 0x00) {
        d.extension();
        // The extension bytes were all present yet gave no A-sync. Rewinding and consuming one
        // byte moves the next attempt to the following offset, so the A-sync search slides byte by
        // byte.
        if (extractor.has_data(id) && !had_async && !(st->tracestate & ETM4_SYNC_ASYNC)) {
            // Not A-synchronised yet: move the search on by one byte.
            resetDebugLine();
            debugPrintf("Data: Waiting for A-Sync");
            extractor.rewind(id);
            extractor.next(id, false);
        }
        return;
    }
    // The header patterns are disjoint, so their order does not matter. For example, 0x10 to 0x13
    // are P2 Format 4, 0x14 to 0x17 P1 Format 3 and 0x18 to 0x1F P2 Format 5.
    if ((h & 0xF0) == 0x70) return d.p1_format1(h);
    if ((h & 0xC0) == 0x80) return d.p1_compressed(h, 2);
    if ((h & 0xFC) == 0x14) return d.p1_compressed(h, 3);
    if ((h & 0xF0) == 0x60) return d.p1_compressed(h, 4);
    if ((h & 0xF8) == 0xF8) return d.p1_format5(h);
    if ((h & 0xFE) == 0xF6) return d.p1_format6(h);
    if (h == 0xF5) return d.p1_format7();
    if ((h & 0xF0) == 0x20) return d.p2_format1(h);
    if ((h & 0xF8) == 0x30) return d.p2_format2(h);
    if ((h & 0xE0) == 0x40) return d.p2_format3(h);
    if ((h & 0xFC) == 0x10) return d.p2_format4(h);
    if ((h & 0xF8) == 0x18) return d.p2_format5(h);
    if ((h & 0xF8) == 0x38) return d.p2_format6(h);
    if (h == 0x01) return d.unnumbered_sync();
    if (h == 0x02) return etm4_parse_timestamp(this, st, id, h);
    if (h == 0x04) {
        debugPrintf("Data Event");
        return;
    }
    debugPrintf("Unknown");
    dataProtocolError("Data: Unknown Packet");
}
