// End-to-end ETMv4 decode speed: a long A64 trace from the encoder
// (tools/etm4gen) decoded by the plug-in host in-process, from the raw
// formatter frames to Inst packets in the shared-memory output segment,
// against a baseline that only copies the same number of packets into the
// same segment. Items processed are instructions output (one packet each).
//
// The program is a loop of real A64 code in a memory image: twelve ALU
// instructions, a BL to a seven-instruction function ending in RET, a TBZ
// taken every other time, a CBNZ back; 25 or 26 instructions and four P0
// elements a turn, with the return stack on. The trace is one chunk whose
// output fits one segment; the segment is handed back (ShmDone) after every
// decode. BM_DecodeA64/0 keeps the segments, /1 makes new ones for every
// decode, so that every packet lands on a page touched for the first time,
// as in the first pass of a long decode.
//
// BM_DecodeA64Reconstruct decodes a second loop, with loads and stores on a
// stack and a static buffer it sets up itself, with reconstruction off (/0)
// and on (/1: "reconstruct_gaps", the ARM trace-CPU library models the core
// and works out every untraced access): the ratio of the two is the cost of
// reconstruction.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_msg.h"
#include "etm4/etm4_plugin.h"
#include "a64_loop.h"
#include "etm4_encoder.h"
#include "etm4gen_session.h"
#include "host/decode/decode_records.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/standalone/direct_driver.h"

namespace {

constexpr u64 kBase = etm4gen::kLoopBase;
constexpr u64 kFunc = etm4gen::kLoopFunc;
constexpr u32 kTurns = 60000;  // about 1.5 M instructions

using etm4gen::a64_bl;
using etm4gen::a64_cbnz_x0;
using etm4gen::a64_inst;
using etm4gen::little_endian_image;
using etm4gen::Program;

Program make_program() { return etm4gen::make_loop_program(kTurns); }

// The loop of BM_DecodeA64Reconstruct: SP and x5 set up once (ADRP/ADD),
// then a turn of stores and loads (offset, pair, pre- and post-indexed on the
// stack), arithmetic on the loaded values, a call that saves and restores its
// frame, and a CBNZ back; 18 instructions and 14 accesses a turn.
Program make_data_program() {
    Program p;
    std::vector<u32> words(0x140 / 4, 0xD503201F);  // NOP
    auto put = [&](u64 addr, u32 op) { words[(addr - kBase) / 4] = op; };
    const u32 setup[] = {
        0xB0000009,  // ADRP x9, kBase + 0x1000
        0x9120013F,  // ADD sp, x9, #0x800
        0xB0000005,  // ADRP x5, kBase + 0x1000
    };
    const u32 turn[] = {
        0x91000421,                   // ADD x1, x1, #1
        0xF90004A1,                   // STR x1, [x5, #8]
        0xF94004A6,                   // LDR x6, [x5, #8]
        0xA90118A1,                   // STP x1, x6, [x5, #16]
        0xA94120A7,                   // LDP x7, x8, [x5, #16]
        0x8B0800E2,                   // ADD x2, x7, x8
        0xF81F0FE2,                   // STR x2, [sp, #-16]!
        0xF84107E3,                   // LDR x3, [sp], #16
        0xB90020A3,                   // STR w3, [x5, #32]
        0x394080A4,                   // LDRB w4, [x5, #32]
    };
    const u64 loop = kBase + 4 * 3;
    u64 a = kBase;
    for (u32 w : setup) put((a += 4) - 4, w);
    for (u32 w : turn) put((a += 4) - 4, w);
    const u64 bl = a, sub = a + 4, cbnz = a + 8;
    put(bl, a64_bl(bl, kFunc));
    put(sub, 0xD1000400);  // SUB x0, x0, #1
    put(cbnz, a64_cbnz_x0(cbnz, loop));
    put(kFunc, 0xA9BF7BFD);       // STP x29, x30, [sp, #-16]!
    put(kFunc + 4, 0x910003FD);   // MOV x29, sp
    put(kFunc + 8, 0x91000463);   // ADD x3, x3, #1
    put(kFunc + 12, 0xA8C17BFD);  // LDP x29, x30, [sp], #16
    put(kFunc + 16, 0xD65F03C0);  // RET
    p.image = little_endian_image(words);

    auto inst = [&](u64 at, etm4gen::Kind k, bool failed = false) { p.flow.push_back(a64_inst(at, k, failed)); };
    for (u64 i = 0; i < 3; i++) inst(kBase + 4 * i, etm4gen::Kind::Plain);
    for (u32 x0 = kTurns; x0 != 0; x0--) {
        for (u64 i = 0; i < sizeof turn / sizeof turn[0]; i++) inst(loop + 4 * i, etm4gen::Kind::Plain);
        inst(bl, etm4gen::Kind::DirectLink);
        for (u64 i = 0; i < 4; i++) inst(kFunc + 4 * i, etm4gen::Kind::Plain);
        inst(kFunc + 16, etm4gen::Kind::Indirect);
        inst(sub, etm4gen::Kind::Plain);
        inst(cbnz, etm4gen::Kind::Direct, x0 == 1);
    }
    inst(cbnz + 4, etm4gen::Kind::Plain);
    return p;
}

void quiet(u32, const char*, va_list) {}

struct Fixture {
    std::string dir;
    std::vector<u8> frames;
    size_t instructions = 0;
    TracePluginDirect* client = nullptr;
    std::string error;

    explicit Fixture(const Program& prog) {
        char tmpl[] = "/tmp/twk_bench_decodeXXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "no temporary directory";
            return;
        }
        dir = tmpl;
        etm4gen::Options o;
        o.ts_every = 64;
        o.return_stack = true;
        etm4gen::Encoder enc(o);
        if (!enc.encode(prog.flow)) {
            error = enc.error();
            return;
        }
        frames = enc.frames();
        instructions = enc.expectedInsts().size();
        etm4gen::SessionOptions s;
        s.program = dir + "/code.bin";
        s.text_start = kBase;
        s.text_size = prog.image.size();
        s.aarch64 = true;
        s.return_stack = true;
        if (!etm4gen::write_session_file(s.program, prog.image.data(), prog.image.size()) ||
            !etm4gen::write_session(s, frames, dir, &error))
            return;
        gen_setprogdir(ETM4_PROGRAM_DIR);  // the trace-CPU library lies beside the program
        etm4_register_plugin();
        gen_message_hook = quiet;
        client = TracePluginDirect::createFromInitFile((dir + "/init.json").c_str(), UT_NO_HANDLE,
                                                       open("/dev/null", O_WRONLY), UT_NO_HANDLE);
        if (client == nullptr) error = "the session does not start";
    }
    ~Fixture() {
        if (client != nullptr) {
            TracePlugin* plugin = client->plugin;
            delete client;
            delete plugin;
        }
        for (const char* f : {"init.json", "messages.json", "data.bin", "decode_to_end", "code.bin"}) unlink((dir + "/" + f).c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }

    // One decode of the whole trace; the number of Inst packets output (and
    // of Data packets in *data).
    size_t decode(size_t* data = nullptr) {
        TracePlugin* plugin = client->plugin;
        DecodeInfo info;
        info.raw_data = frames.data();
        info.raw_length = u32(frames.size());
        info.first_chunk = info.real_first_chunk = 1;
        info.last_chunk = 1;
        plugin->decode(&info);
        info.freeCookies();
        const TS_Packet_Buf* out = plugin->packet_ring;
        size_t insts = 0;
        size_t accesses = 0;
        for (u32 i = 0, n = out->packetCount(); i < n; i++) {
            insts += out->packets()[i].type == TS_PKT_INST;
            accesses += out->packets()[i].type == TS_PKT_DATA;
        }
        if (data) *data = accesses;
        plugin->shmDone(out->shmId);
        return insts;
    }
};

Fixture& fixture() {
    static Fixture f(make_program());
    return f;
}

Fixture& data_fixture() {
    static Fixture f(make_data_program());
    return f;
}

void BM_DecodeA64(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.client == nullptr) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const bool fresh_segments = state.range(0) != 0;
    for (auto _ : state) {
        if (fresh_segments) f.client->plugin->freeOutputBuffers();
        if (f.decode() != f.instructions) {
            state.SkipWithError("the decode does not give back the flow");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.instructions));
}
BENCHMARK(BM_DecodeA64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Baseline: the same number of Inst packets copied one by one into the
// same output segment, nothing decoded.
void BM_CopyPacketsA64(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.client == nullptr) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const bool fresh_segments = state.range(0) != 0;
    TS_Packet p;
    std::memset(&p, 0, sizeof p);
    p.type = TS_PKT_INST;
    for (auto _ : state) {
        TracePlugin* plugin = f.client->plugin;
        if (fresh_segments) plugin->freeOutputBuffers();
        if (plugin->packet_ring == nullptr) plugin->createPacketRing(true);
        TS_Packet_Buf* out = plugin->packet_ring;
        out->reset();
        for (size_t i = 0; i < f.instructions && out->cursor < out->end; i++) {
            p.address = kBase + 4 * (i & 63);
            std::memcpy(out->cursor, &p, sizeof p);
            out->cursor += sizeof p;
        }
        benchmark::DoNotOptimize(out->cursor);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.instructions));
}
BENCHMARK(BM_CopyPacketsA64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The loop with loads and stores, reconstruction off (/0) or on (/1); with
// it on every access of the flow comes out as a reconstructed Data packet.
void BM_DecodeA64Reconstruct(benchmark::State& state) {
    Fixture& f = data_fixture();
    if (f.client == nullptr) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    TracePlugin* plugin = f.client->plugin;
    const bool on = state.range(0) != 0;
    plugin->reconstruct_gaps = on ? 1 : 0;
    const size_t want_data = on ? size_t(kTurns) * 14 : 0;
    for (auto _ : state) {
        size_t data = 0;
        if (f.decode(&data) != f.instructions || data != want_data) {
            state.SkipWithError("the decode does not give back the flow and its accesses");
            break;
        }
    }
    plugin->reconstruct_gaps = 0;
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.instructions));
}
BENCHMARK(BM_DecodeA64Reconstruct)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
