// Test fixture of the ETMv4 instruction-trace packet parser: a decoder whose
// instruction stream is fed from hand-encoded packet bytes wrapped in
// CoreSight formatter frames, a packet loop like the chunk driver's
// (complete packets are committed, a packet cut off at the end is rewound),
// and readable forms of the queued elements, the debug lines and the
// messages written into the output.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_switch.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_packets.h"
#include "etm4/etm4_plugin.h"
#include "host/decode/packet_buffer.h"
#include "host/decode/ts_packet.h"

namespace etm4test {

using Bytes = std::vector<u8>;

constexpr u8 kInstId = 0x10;

// Eleven 0x00 bytes and 0x80.
inline Bytes async() {
    Bytes b(11, 0x00);
    b.push_back(0x80);
    return b;
}
// A-sync and a Trace Info without fields: the parser is synchronised and
// knows the speculation depth.
inline Bytes synced() {
    Bytes b = async();
    b.push_back(0x01);
    b.push_back(0x00);
    return b;
}
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Wraps the bytes of one trace ID into 16-byte formatter frames: slot 0
// switches to the ID, slots 1 to 14 carry data (an even slot holds bit 0 of
// its byte in the auxiliary byte 15). The last frame is padded with data of
// the null ID 0.
inline Bytes frames(const Bytes& data, u8 id = kInstId) {
    Bytes out;
    size_t i = 0;
    while (i < data.size()) {
        u8 f[16] = {};
        f[0] = u8((id << 1) | 1);
        u8 aux = 0;
        int slot = 1;
        for (; slot <= 14 && i < data.size(); slot++, i++) {
            const u8 b = data[i];
            if (slot % 2 == 0) {
                if (i + 1 == data.size() && slot < 14) {
                    // Last byte on an even slot: a delayed switch to ID 0
                    // there, the byte itself in the following odd slot.
                    f[slot] = u8((0 << 1) | 1);
                    aux |= u8(1 << (slot / 2));
                    f[slot + 1] = b;
                    slot += 2;
                    i++;
                    break;
                }
                f[slot] = u8(b & 0xFE);
                if (b & 1) aux |= u8(1 << (slot / 2));
            } else {
                f[slot] = b;
            }
        }
        if (slot <= 14) {
            if (slot % 2 == 1) slot++;  // an ID needs an even slot; the odd one is ID 0 data
            if (slot <= 14) f[slot] = u8((0 << 1) | 1);
        }
        f[15] = aux;
        out.insert(out.end(), f, f + 16);
    }
    return out;
}

class Client : public TracePluginInterface {
public:
    std::vector<std::string> problems;
    void sendDecodeResponse(DecodeResult*) override {}
    void printToCommandPane(bool, const char*) override {}
    void printToCommandPaneOnce(int, const char*) override {}
    void notifyUserOfTraceProblem(const char* message, const char*) override { problems.push_back(message); }
    void sendAddTaskInfo(const TraceTaskInfo*) override {}
};

class PacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.problems.clear();
        init.arch = 44;
        init.corbel_tspe_max = 128;  // the client knows every event code
        p = new TracePluginETM4(&client, &init);
        p->setBufferSize(1 << 20);
        p->createPacketRing(false);
        p->display_raw_packets = 1;
        p->inst_trace_id = kInstId;
        p->data_trace_id = 0x11;
        p->max_p0_key = 32;
        p->max_spec_depth = 32;
        p->aarch64 = 1;
        p->inst_state->set_queue_size(4096);
        p->inst_state->max_spec_depth = 32;
        p->inst_state->reset();
    }
    void TearDown() override { delete p; }

    // Parses every complete packet of `data`; returns the debug lines.
    std::vector<std::string> run(const Bytes& data) { return run_chunks({data}); }

    // The same over chunks that arrive one after another, as the decode
    // driver sees them: a packet cut off at the end of a chunk is rewound
    // and parsed whole with the next; a packet whose parse raised the
    // extractor's stop flag is rewound and parsed again at once.
    std::vector<std::string> run_chunks(const std::vector<Bytes>& chunks) {
        CoreSight_Stream_Extractor& x = p->extractor;
        x.reset(true);  // no bytes of an earlier run
        std::vector<std::string> lines;
        for (const Bytes& data : chunks) {
            raw = frames(data);
            p->etb_reformatter.reset();
            p->etb_reformatter.init(raw.data(), u32(raw.size()));
            p->frame_source = &p->etb_reformatter;
            const u8 ids[1] = {kInstId};
            char* error = nullptr;
            EXPECT_TRUE(x.setup(&p->etb_reformatter, ids, 1, false, nullptr, p, &error));
            gen_free(error);
            for (int guard = 0; guard < 100000; guard++) {
                p->resetDebugLine();
                p->decode_inst_packet();
                const bool stopped = x.stop != 0;
                x.clear_stop();
                if (!x.has_data(kInstId)) {
                    x.rewind(kInstId);
                    p->resetDebugLine();
                    break;
                }
                if (stopped) {
                    x.rewind(kInstId);
                    continue;
                }
                lines.push_back(std::string(p->debug_line + 1));
                x.commit(kInstId, false);
            }
        }
        return lines;
    }

    // The queued elements of the instruction stream, oldest first (trace
    // state elements left out).
    std::vector<std::string> elems() {
        std::vector<std::string> out;
        ETM4InstructionState* st = p->inst_state;
        for (ETM4Element* e = st->oldest_element(); e; e = st->next_element(e)) {
            char b[128];
            switch (e->type) {
            case ETM4_EL_ATOM: snprintf(b, sizeof b, "%s", e->atom.executed ? "E" : "N"); break;
            case ETM4_EL_PLACEHOLDER: snprintf(b, sizeof b, "P"); break;
            case ETM4_EL_ADDRESS:
                snprintf(b, sizeof b, "addr 0x%llx is%u f%u", (unsigned long long)e->addr.address, e->addr.is,
                         e->addr.flags);
                break;
            case ETM4_EL_CONTEXT:
                snprintf(b, sizeof b, "ctx 0x%02x 0x%x 0x%x", e->ctx.info_byte, e->ctx.context_id, e->ctx.vmid);
                break;
            case ETM4_EL_EXCEPTION:
                snprintf(b, sizeof b, "exc 0x%llx is%u t%u", (unsigned long long)e->exc.address, e->exc.is,
                         e->exc.exception_type);
                break;
            case ETM4_EL_EVENT: snprintf(b, sizeof b, "ev%u", e->event.event); break;
            case ETM4_EL_TRACE_ON: snprintf(b, sizeof b, "on"); break;
            case ETM4_EL_CYCLE_COUNT: snprintf(b, sizeof b, "cyc%u", e->cycles.cycle_count); break;
            case ETM4_EL_OVERFLOW: snprintf(b, sizeof b, "ovf"); break;
            case ETM4_EL_CANCEL: snprintf(b, sizeof b, "cancel"); break;
            case ETM4_EL_DISCARD: snprintf(b, sizeof b, "discard"); break;
            case ETM4_EL_COND_INST: snprintf(b, sizeof b, "C%u", e->cond.cond_c_key); break;
            case ETM4_EL_COND_RESULT:
                snprintf(b, sizeof b, "R%u=0x%02x", e->cond_result.cond_r_key, e->cond_result.result);
                break;
            case ETM4_EL_COND_FLUSH: snprintf(b, sizeof b, "F"); break;
            case ETM4_EL_EXCEPTION_RETURN: snprintf(b, sizeof b, "eret"); break;
            case ETM4_EL_DATA_SYNC: snprintf(b, sizeof b, "ds%u.%u", e->dsync.number, e->dsync.count); break;
            case ETM4_EL_TRACE_STATE: continue;
            default: snprintf(b, sizeof b, "type%u", e->type); break;
            }
            out.push_back(b);
        }
        return out;
    }

    // Messages written into the output: "E<code>" for an Event packet, the
    // text of String packets joined.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        TS_Packet_Buf* buf = p->packet_ring;
        if (buf == nullptr) return out;
        for (TS_Packet* q = buf->packets(); (u8*)q < buf->cursor; q++) {
            std::string piece((const char*)q->u.rawdata, strnlen((const char*)q->u.rawdata, 16));
            if (q->type == TS_PKT_EVENT)
                out.push_back("E" + std::to_string(q->u.event));
            else if (q->type == TS_PKT_STRING)
                out.push_back(piece);
            else if (q->type == TS_PKT_STRING_CONT && !out.empty())
                out.back() += piece;
        }
        return out;
    }

    // The texts of the protocol errors reported.
    std::vector<std::string> errors() {
        std::vector<std::string> m = messages(), out;
        for (size_t i = 0; i + 1 < m.size(); i++)
            if (m[i] == "E69") out.push_back(m[i + 1]);
        return out;
    }

    Client client;
    TracePluginInitData init;
    TracePluginETM4* p = nullptr;
    Bytes raw;
};

}  // namespace etm4test
