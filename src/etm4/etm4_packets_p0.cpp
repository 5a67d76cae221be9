// Instruction-trace atom, speculation, data-synchronisation, event,
// exception and conditional-instruction packets.
#include "etm4/etm4_element.h"
#include "etm4/etm4_packets.h"
#include "etm4/etm4_packets_internal.h"
#include "etm4/etm4_plugin.h"

namespace etm4pk {

namespace {

// ----- Atoms -----

void set_atoms(TracePluginETM4* p, u32 pattern, u32 count) {
    p->pending_atoms = pattern;
    p->pending_atom_count = count;
}

// Queues the pending atoms in trace order (bit 0 first). Before the number
// of speculative elements is known they are dropped.
void output_atoms(TracePluginETM4* p) {
    if (p->trace_info_seen) {
        ETM4InstructionState* st = p->inst_state;
        const u32 n = p->pending_atom_count < 32 ? p->pending_atom_count : 32;
        // A full queue emptied while the atoms are queued drops the rest of
        // the packet with it (the stream looks for the next A-sync).
        for (u32 i = 0; i < n && p->trace_info_seen; i++) {
            const u8 executed = (p->pending_atoms >> i) & 1u;
            ETM4Element* e = st->add_atom_element(executed, p->currentTimestamp());
            p->debugPrintf(executed ? "E" : "N");
            if (p->display_raw_packets && e != nullptr)
                p->debugPrintf(" ikey=%d, iser=%I64d,", static_cast<int>(e->inst_key), e->serial);
        }
    }
    p->pending_atom_count = 0;
}

// Atoms of field A of Mispredict and Cancel Format 2: none, E, EE, N.
void set_mispredict_atoms(TracePluginETM4* p, u32 a) {
    switch (a & 3u) {
    case 0: set_atoms(p, 0, 0); break;
    case 1: set_atoms(p, 0x1, 1); break;
    case 2: set_atoms(p, 0x3, 2); break;
    default: set_atoms(p, 0x0, 1); break;
    }
}

// A Cancel with Mispredict: the cancelled P0 elements go (newest first),
// the newest atom left is inverted, and the conditional instructions traced
// on the wrong path are flushed. A packet that carries atoms has queued them
// before: the trace unit folds the atoms it has not yet output into the
// packet that cancels or mispredicts, so they are older than the Cancel and
// count among the P0 elements it takes back.
void cancel_and_mispredict(TracePluginETM4* p, u32 count) {
    p->cancel_inst_queue(count);
    p->process_mispredict();
    p->inst_state->add_conditional_flush_element(false);
}

// ----- Conditional keys -----

u32 modulus(const TracePluginETM4* p) { return p->cond_key_modulus != 0 ? p->cond_key_modulus : 1; }

void instruction_key_step(TracePluginETM4* p, u32 key) {
    ETM4Element* e = p->inst_state->add_conditional_element(key);
    p->debugPrintf(" C key=%d iser=%I64d,", static_cast<int>(key), e != nullptr ? e->serial : u64(0));
}

void result_key_step(TracePluginETM4* p, u32 key, u8 result) {
    const u64 serial = p->inst_state->serial;
    ETM4Element* e = p->inst_state->add_conditional_result_element(key, result);
    p->debugPrintf(" R key=%d res=0x%x, iser=%I64d,", static_cast<int>(key), result,
                   e != nullptr ? e->serial : serial);
}

// The conditional instructions implied up to the result key RK.
void catch_up(TracePluginETM4* p) {
    const u32 m = modulus(p);
    // Keys outside the modulus never match; they are brought into range.
    p->cond_r_key %= m;
    do {
        p->cond_c_key = (p->cond_c_key + 1) % m;
        instruction_key_step(p, p->cond_c_key);
    } while (p->cond_c_key != p->cond_r_key);
}

u8 token2(TracePluginETM4* p, u32 t) {
    if (p->cond_pass_fail) {
        switch (t) {
        case 0: return 0x80;
        case 1: return 0x81;
        case 3: return 0x83;
        default:
            p->reportMessage(ETM4_MSG_PROTOCOL_ERROR, "Invalid 2-bit Pass/Fail Conditional result token %d",
                             static_cast<int>(t));
            return 0;
        }
    }
    switch (t) {
    case 0: return 0x22;
    case 1: return 0x88;
    case 2: return 0x66;
    default:
        p->reportMessage(ETM4_MSG_PROTOCOL_ERROR, "Invalid 2-bit APSR Conditional result token %d", static_cast<int>(t));
        return 0;
    }
}

u8 token4(TracePluginETM4* p, u32 t) {
    switch (t) {
    case 3: return 0xAA;
    case 7: return 0xF0;
    case 11: return 0x44;
    default:
        p->reportMessage(ETM4_MSG_PROTOCOL_ERROR, "Invalid 4-bit Conditional result token %d", static_cast<int>(t));
        return 0;
    }
}

// Result step of Formats 2 and 3: the next result key, the implied
// conditional instructions, then the result.
void next_result(TracePluginETM4* p, u8 result) {
    p->cond_r_key = (p->cond_r_key + 1) % modulus(p);
    catch_up(p);
    result_key_step(p, p->cond_r_key, result);
}

}  // namespace

// ----- Atom packets -----

void parse_atom(TracePluginETM4* p, u8 h) {
    switch (etm4_inst_packet_kind(h)) {
    case ETM4_PKT_ATOM1:
        p->debugPrintf("Atom Format 1: ");
        set_atoms(p, h & 1u, 1);
        break;
    case ETM4_PKT_ATOM2:
        p->debugPrintf("Atom Format 2: ");
        set_atoms(p, h & 3u, 2);
        break;
    case ETM4_PKT_ATOM3:
        p->debugPrintf("Atom Format 3: ");
        set_atoms(p, h & 7u, 3);
        break;
    case ETM4_PKT_ATOM4: {
        static const u8 kPatterns[4] = {0xE, 0x0, 0xA, 0x5};
        p->debugPrintf("Atom Format 4: ");
        set_atoms(p, kPatterns[h & 3u], 4);
        break;
    }
    case ETM4_PKT_ATOM5: {
        const u32 abc = (h & 3u) | ((h >> 3) & 4u);
        u32 pattern = 0;
        switch (abc) {
        case 1: pattern = 0x00; break;
        case 2: pattern = 0x0A; break;
        case 3: pattern = 0x15; break;
        default: pattern = 0x1E; break;  // 5
        }
        p->debugPrintf("Atom Format 5: ");
        set_atoms(p, pattern, 5);
        break;
    }
    default: {  // Format 6
        const u32 e_count = (h & 0x1Fu) + 3;
        u32 pattern = (1u << e_count) - 1;
        if ((h & 0x20) == 0) pattern |= 1u << e_count;
        p->debugPrintf("Atom Format 6: ");
        set_atoms(p, pattern, e_count + 1);
        break;
    }
    }
    output_atoms(p);
}

// Mispredict, Cancel Format 2 and Cancel Format 3 carry atoms that were
// traced before the Cancel and the Mispredict they signal: the atoms are
// queued first, then the Cancel takes its count back from the newest P0
// element, then the Mispredict inverts the newest atom left.
void parse_mispredict(TracePluginETM4* p, u8 h) {
    p->debugPrintf("Mispredict: ");
    set_mispredict_atoms(p, h);
    output_atoms(p);
    p->process_mispredict();
}

void parse_cancel1(TracePluginETM4* p, u8 h) {
    const bool mispredict = (h & 1) != 0;
    const u32 count = etm4_read_payload32(p, p->inst_trace_id, 32);
    if (!p->extractor.has_data(p->inst_trace_id)) return;
    p->debugPrintf("Cancel %d, ", static_cast<int>(count));
    if (mispredict) {
        p->debugPrintf("Mispredict");
        cancel_and_mispredict(p, count);
    } else {
        p->cancel_inst_queue(count);
    }
}

void parse_cancel2(TracePluginETM4* p, u8 h) {
    set_mispredict_atoms(p, h);
    output_atoms(p);
    p->debugPrintf("Cancel 1, Mispredict");
    cancel_and_mispredict(p, 1);
}

void parse_cancel3(TracePluginETM4* p, u8 h) {
    if (h & 1) {
        set_atoms(p, 1, 1);
        output_atoms(p);
    }
    const u32 cc = ((h >> 1) & 3u) + 2;
    p->debugPrintf(" Cancel %d, Mispredict", static_cast<int>(cc));
    cancel_and_mispredict(p, cc);
}

// ----- Data synchronisation markers -----

void parse_numbered_sync(TracePluginETM4* p, u8 h) {
    ETM4InstructionState* st = p->inst_state;
    const u32 number = h & 7u;
    ETM4Element* e = st->add_data_sync_element(true, number, 0);
    if (e != nullptr) st->pending_numbered_markers.push_back(e);
    p->debugPrintf("Numbered Data Sync: %d.%d iser=%I64d", static_cast<int>(number), 0,
                   e != nullptr ? e->serial : u64(0));
}

void parse_unnumbered_sync(TracePluginETM4* p, u8 h) {
    ETM4InstructionState* st = p->inst_state;
    const u32 n = h & 7u;
    if (n > 4) p->instProtocolError("Unnumbered data sync packet with > 4 atoms");
    set_atoms(p, (1u << n) - 1, n);
    output_atoms(p);
    const u32 count = st->data_sync_count + 1;
    ETM4Element* e = st->add_data_sync_element(false, st->data_sync_number, count);
    p->debugPrintf("Unnumbered Data Sync: %d.%d iser=%I64d", static_cast<int>(st->data_sync_number),
                   static_cast<int>(count), e != nullptr ? e->serial : u64(0));
}

// ----- Events, exceptions -----

void parse_event(TracePluginETM4* p, u8 h) {
    const u8 event = h & 0xF;
    if (event == 0) p->instProtocolError("Invalid Event packet. No events indicated.");
    p->inst_state->add_event_element(event);
    p->debugPrintf("Event: ");
    for (int i = 0; i < 4; i++)
        if (event & (1u << i)) p->debugPrintf("%d ", i);
    if ((event & 1) && p->trigger_is_event0) {
        const Abstract_CoreSight_Frame_Source* src = p->frame_source;
        p->addTriggerText(src != nullptr ? src->bytes_consumed() : 0, src != nullptr ? src->total_bytes() : 0);
    }
}

void parse_exception(TracePluginETM4* p) {
    CoreSight_Stream_Extractor& x = p->extractor;
    const u8 id = p->inst_trace_id;
    p->debugPrintf("Exception: ");
    const u8 b1 = x.next(id, false);
    u32 type = (b1 >> 1) & 0x1Fu;
    const u32 e_field = (b1 & 1u) | ((b1 >> 5) & 2u);
    bool serious = false;
    if (b1 & 0x80) {
        const u8 b2 = x.next(id, false);
        type |= u32(b2 & 0x1F) << 5;
        serious = (b2 & 0x20) != 0;
    }
    p->debugPrintf("Type: 0x%x", type);
    if (serious) p->debugPrintf(", Serious Fault Pending");
    if (e_field == 0 || e_field == 3)
        p->instProtocolError("Invalid E field in Exception packet 0x%x", e_field);
    else
        p->debugPrintf(" E: 0x%x ", e_field);
    // An address packet that is invalid or incomplete ends the packet: the
    // exception would otherwise carry a stale address.
    ETM4InstructionState* st = p->inst_state;
    const u64 first_serial = st->serial;
    if (!parse_address_after_exception(p, e_field == 2)) return;
    if (!x.has_data(id)) return;
    ETM4Element* e = st->add_exception_element(st->address_regs[0].address, st->address_regs[0].is,
                                               static_cast<u16>(type), p->currentTimestamp());
    // What the address packet queued is part of this exception: an Address
    // with Context gives the context the exception took, and a Cancel of
    // the exception takes it too. Serials count every element queued; a
    // queue emptied meanwhile started them again and left nothing of it.
    if (e != nullptr && e->type == ETM4_EL_EXCEPTION && e->serial > first_serial &&
        e->serial - first_serial <= ETM4_MAX_EXCEPTION_PARTS) {
        ETM4Element* part = e;
        for (u64 n = e->serial - first_serial; n != 0 && (part = st->prev_element(part)) != nullptr; n--)
            part->exception_part = etm4_can_be_exception_part(part->type) ? 1 : 0;
    }
    st->add_conditional_flush_element(false);
}

void parse_exception_return(TracePluginETM4* p) {
    p->debugPrintf("Exception Return");
    if (p->exc_return_elements) p->inst_state->add_exception_return_element();
}

// ----- Conditional instructions and results -----

void parse_cond_flush(TracePluginETM4* p) {
    p->debugPrintf("Conditional Flush iser=%I64d", p->inst_state->serial);
    p->inst_state->add_conditional_flush_element(false);
}

void parse_cond_inst1(TracePluginETM4* p) {
    const u32 key = etm4_read_payload32(p, p->inst_trace_id, p->num_cond_keys != 0 ? p->num_cond_keys : 1);
    if (!p->extractor.has_data(p->inst_trace_id)) return;
    p->debugPrintf("Conditional Instruction 1: %d", static_cast<int>(key));
    const u32 m = modulus(p);
    p->cond_c_key = key < m ? key : (p->cond_c_key + 1) % m;
    instruction_key_step(p, key);
}

void parse_cond_inst2(TracePluginETM4* p, u8 h) {
    const u32 field = h & 3u;
    const u32 m = modulus(p);
    p->debugPrintf("Conditional Instruction 2: %d", static_cast<int>(field));
    switch (field) {
    case 0:
        p->cond_c_key = (p->cond_c_key + 1) % m;
        instruction_key_step(p, p->cond_c_key);
        break;
    case 1: instruction_key_step(p, p->cond_c_key); break;
    default:
        p->cond_c_key = (p->cond_c_key + 1) % m;
        instruction_key_step(p, p->cond_c_key);
        instruction_key_step(p, p->cond_c_key);
        break;
    }
}

void parse_cond_inst3(TracePluginETM4* p) {
    const u8 b = p->extractor.next(p->inst_trace_id, false);
    if (!p->extractor.has_data(p->inst_trace_id)) return;
    const u32 n = (b >> 1) & 0x1Fu;
    const bool z = (b & 1) != 0;
    const u32 m = modulus(p);
    p->debugPrintf("Conditional Instruction 3: %d %s,", static_cast<int>(n), z ? "(Z)" : "");
    for (u32 i = 0; i < n; i++) {
        p->cond_c_key = (p->cond_c_key + 1) % m;
        instruction_key_step(p, p->cond_c_key);
    }
    if (z) instruction_key_step(p, p->cond_c_key);
}

void parse_cond_result1(TracePluginETM4* p, u8 h) {
    const u8 id = p->inst_trace_id;
    const u32 results = (h <= 0x6B) ? 2 : 1;
    const u32 k = p->num_cond_keys != 0 ? p->num_cond_keys : 1;
    // The field holds a key of K bits above a 4-bit result.
    const u32 limit = k + 4 < 32 ? k + 4 : 32;
    u32 keys[2] = {0, 0};
    u8 values[2] = {0, 0};
    for (u32 i = 0; i < results; i++) {
        const u32 field = etm4_read_payload32(p, id, limit);
        u32 result = field & 0xFu;
        keys[i] = field >> 4;
        if (p->cond_pass_fail) {
            if (result & 0xEu)
                p->reportMessage(ETM4_MSG_PROTOCOL_ERROR, "Invalid Conditional Result 1 result 0x%x", result);
            result += 0x80;
        } else {
            result += 0xF0;
        }
        values[i] = static_cast<u8>(result);
    }
    if (!p->extractor.has_data(id)) return;
    p->debugPrintf("Conditional Result 1:");
    const u32 m = modulus(p);
    for (u32 i = 0; i < results; i++) {
        p->cond_r_key = keys[i] < m ? keys[i] : (p->cond_r_key + 1) % m;
        if (h & (1u << i)) catch_up(p);
        result_key_step(p, keys[i], values[i]);
    }
}

void parse_cond_result2(TracePluginETM4* p, u8 h) {
    p->debugPrintf("Conditional Result 2:");
    const u8 result = token2(p, h & 3u);
    p->cond_r_key = (p->cond_r_key + ((h >> 2) & 1u) + 1) % modulus(p);
    catch_up(p);
    result_key_step(p, p->cond_r_key, result);
}

void parse_cond_result3(TracePluginETM4* p, u8 h) {
    const u8 b = p->extractor.next(p->inst_trace_id, false);
    if (!p->extractor.has_data(p->inst_trace_id)) return;
    p->debugPrintf("Conditional Result 3:");
    const u32 tokens = (u32(h & 0xF) << 8) | b;
    const bool flags_mode = !p->cond_pass_fail;
    u32 pos = 0;
    while (pos < 12) {
        const u32 t = tokens >> pos;
        if ((flags_mode && (t & 0xFu) == 0xF) || (pos == 10 && (t & 0xFu) == 3)) {
            pos += 4;
        } else if (flags_mode && (t & 3u) == 3) {
            pos += 4;
            next_result(p, token4(p, t & 0xFu));
        } else if (!flags_mode && (t & 3u) == 3) {
            pos += 2;
        } else {
            pos += 2;
            next_result(p, token2(p, t & 3u));
        }
    }
}

void parse_cond_result4(TracePluginETM4* p, u8 h) {
    p->debugPrintf("Conditional Result 4:");
    const u32 m = modulus(p);
    p->cond_r_key = (p->cond_r_key + m - 1) % m;
    result_key_step(p, p->cond_r_key, token2(p, h & 3u));
}

}  // namespace etm4pk
