// Fuzz target for the ETMv4 instruction-trace packet parser.
//
// Trace bytes are untrusted: whatever the packets say, the parser must read
// only the bytes the stream holds, keep the element queue within its
// capacity, report protocol errors into the output and go on. The first
// input byte selects the decoder settings (64-bit target, pass/fail
// conditional results, commit option, conditional trace, VMID size, a small
// queue); bit 7 of the second byte starts the stream with an A-sync and a
// Trace Info so that short inputs reach the packets behind them. The rest
// is the instruction stream, wrapped into CoreSight formatter frames.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/gen_msg.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_packets.h"
#include "etm4/etm4_plugin.h"

namespace {

constexpr u8 kId = 0x10;

void check(bool condition) {
    if (!condition) std::abort();
}

void quiet(u32, const char*, va_list) {}

class NullClient : public TracePluginInterface {
public:
    void sendDecodeResponse(DecodeResult*) override {}
    void printToCommandPane(bool, const char*) override {}
    void printToCommandPaneOnce(int, const char*) override {}
    void notifyUserOfTraceProblem(const char*, const char*) override {}
    void sendAddTaskInfo(const TraceTaskInfo*) override {}
};

// 14 data bytes per frame after an immediate switch to the ID; the last
// frame is padded with data of the null ID (a byte that would end on an
// even slot goes behind a delayed switch).
std::vector<u8> frames(const std::vector<u8>& data) {
    std::vector<u8> out;
    size_t i = 0;
    while (i < data.size()) {
        u8 f[16] = {};
        f[0] = u8((kId << 1) | 1);
        u8 aux = 0;
        int slot = 1;
        for (; slot <= 14 && i < data.size(); slot++, i++) {
            const u8 b = data[i];
            if (slot % 2 == 0) {
                if (i + 1 == data.size() && slot < 14) {
                    f[slot] = 1;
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
        if (slot <= 14) f[slot + (slot % 2)] = 1;
        f[15] = aux;
        out.insert(out.end(), f, f + 16);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8192) return 0;
    gen_message_hook = quiet;
    const u8 control = data[0];

    NullClient client;
    TracePluginInitData init;
    init.arch = 44;
    init.corbel_tspe_max = 128;
    TracePluginETM4 p(&client, &init);
    p.setBufferSize(1 << 16);  // the packet parser writes little output: 2,048 packets
    p.createPacketRing(false);
    p.display_raw_packets = (data[1] & 0x40) ? 1 : 0;
    p.inst_trace_id = kId;
    p.data_trace_id = kId + 1;
    p.aarch64 = control & 1;
    p.plugin_info.has_64bit_addrs = control & 1;
    p.cond_pass_fail = (control >> 1) & 1;
    p.commit_mode = (control >> 2) & 1;
    p.cond_trace = (control & 8) ? 7 : 0;
    p.vmid_size = (control >> 4) & 3;
    p.max_p0_key = 32;
    p.num_cond_keys = 8;
    p.cond_key_modulus = (control & 0x40) ? 8 : 6;
    p.max_spec_depth = 32;
    const u32 capacity = (control & 0x80) ? 64 : 4096;
    p.inst_state->set_queue_size(capacity);
    p.inst_state->max_spec_depth = 32;
    p.inst_state->reset();

    std::vector<u8> stream;
    if (data[1] & 0x80) {
        stream.assign(11, 0x00);
        stream.push_back(0x80);
        stream.push_back(0x01);
        stream.push_back(0x00);
    }
    stream.insert(stream.end(), data + 2, data + size);
    if (stream.empty()) return 0;
    const std::vector<u8> raw = frames(stream);

    CoreSight_Stream_Extractor& x = p.extractor;
    p.etb_reformatter.init(raw.data(), u32(raw.size()));
    p.frame_source = &p.etb_reformatter;
    const u8 ids[1] = {kId};
    char* error = nullptr;
    check(x.setup(&p.etb_reformatter, ids, 1, false, nullptr, &p, &error));
    gen_free(error);

    // One packet per pass, as the chunk driver does; every pass consumes at
    // least one byte or ends the stream.
    for (size_t pass = 0; pass <= stream.size(); pass++) {
        p.resetDebugLine();
        p.decode_inst_packet();
        const bool had = x.has_data(kId);
        x.clear_stop();
        if (!had || !x.has_data(kId)) {
            x.rewind(kId);
            break;
        }
        x.commit(kId, false);
        check(p.inst_state->count <= capacity);
        check(p.inst_state->count == p.inst_state->processed + p.inst_state->unprocessed);
        check(p.cond_c_key < p.cond_key_modulus && p.cond_r_key < p.cond_key_modulus);
        check(p.pending_atom_count == 0);
    }
    return 0;
}
