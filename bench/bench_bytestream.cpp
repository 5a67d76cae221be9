// Bytestream encode and decode throughput against copying the packet array
// (the work the packet output does instead). The stream is a decode-like
// mix: loops of straight code ending in branches, a few conditional
// instructions, data accesses and events. Compare BM_Encode and BM_Decode
// with BM_CopyPackets: the ratio is the measure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "host/bytestream/bytestream.h"
#include "host/bytestream/bytestream_cpu.h"
#include "host/model/target_model.h"

namespace {

// The code region is kSize bytes at kBase; every generated instruction address is a multiple of 4
// inside it, and each opcode is read from these bytes at that address's offset.
constexpr u64 kBase = 0x40000;
constexpr u64 kSize = 0x4000;
// The packet loop stops only once this count is reached, so the last loop usually takes the total
// a little past it.
constexpr u32 kPackets = 200000;

// Answers instruction queries from the table: the target goes in the first 8 raw bytes, the flags
// in the next 2, and byte 11 is 4 for every address. Addresses not in the table get zeros apart
// from byte 11. Each call overwrites m_info, which every call returns.
class TableCpu : public TraceCpuInterface {
public:
    std::map<u64, std::pair<u16, u64>> table;  // flags, target
    TraceCpuInstructionInfo* getInstructionInfo(TS_Packet* inst) override {
        u8 raw[16] = {};
        auto it = table.find(inst->address);
        if (it != table.end()) {
            std::memcpy(raw, &it->second.second, 8);
            std::memcpy(raw + 8, &it->second.first, 2);
        }
        raw[11] = 4;
        std::memcpy(&m_info, raw, 16);
        return &m_info;
    }
    void setAddressSpace(u64) override {}
    u64 currentAddressSpace() override { return 0; }

private:
    TraceCpuInstructionInfo m_info;
};

struct World {
    std::string path;
    std::vector<u8> code;
    TraceAppInfo app;
    TraceBytestreamOpcodeCache cache;
    TableCpu cpu;
    std::vector<TS_Packet> packets;

    // The fixed seed 7 gives the same code and packet stream on every run. The code bytes are also
    // written to a temporary file named in the memory range given to the opcode cache; a failed
    // write clears the path.
    World() {
        gen_switch_table_init();
        std::mt19937_64 rng(7);
        code.resize(kSize);
        for (auto& b : code) b = u8(rng());
        char name[] = "/tmp/bench_tbs_XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            if (write(fd, code.data(), code.size()) != ssize_t(code.size())) path.clear();
            close(fd);
        }
        app.num_address_spaces = 1;
        app.as_info = new TraceAddressSpaceInfo[1];
        TraceMemRange r;
        r.addr = kBase;
        r.size = kSize;
        r.flags = TRACE_MEM_RANGE_FROM_FILE;
        r.host_exec_name = gen_strdup(path.c_str());
        app.as_info[0].addMemRanges(&r, 1);
        cache.setAppInfo(&app, false);

        // Loops of 8 to 40 instructions ending in an indirect branch; every
        // fifth instruction conditional.
        u64 t = 1000;
        while (packets.size() < kPackets) {
            // The word index stays below kSize/4 - 64, so the branch at start + 4*body (body at
            // most 39) and its 4 opcode bytes fit. For example, the largest index, 4031, puts the
            // branch at kBase + 16124 + 156 = kBase + 16280, below kSize.
            const u64 start = kBase + (rng() % (kSize / 4 - 64)) * 4;
            const u32 body = 8 + u32(rng() % 32);
            // The instruction after the body (k == body) is the indirect branch, and k = 0, 5, 10,
            // ... are conditional. A later loop overlapping these addresses overwrites their
            // entries.
            cpu.table[start + 4 * body] = {TCI_INDIRECT_BRANCH, 0};
            for (u32 k = 0; k < body; k += 5) cpu.table[start + 4 * k] = {TCI_CONDITIONAL, 0};
            const u32 passes = 1 + u32(rng() % 20);
            for (u32 p = 0; p < passes; p++) {
                for (u32 k = 0; k <= body; k++) {
                    TS_Packet x;
                    std::memset(&x, 0, sizeof x);
                    x.type = TS_PKT_INST;
                    x.address = start + 4 * k;
                    // The time tag is raised by 2 before each instruction packet takes it, so the
                    // tags strictly increase.
                    x.u.instr.timetag = t += 2;
                    const size_t o = size_t(x.address - kBase);
                    x.u.instr.opcode = u32(code[o]) | (u32(code[o + 1]) << 8) | (u32(code[o + 2]) << 16) |
                                       (u32(code[o + 3]) << 24);
                    // Conditional instructions execute with odd 3 in 4, and all the others always
                    // execute.
                    x.u.instr.executed = (k % 5 == 0) ? u8(rng() % 4 != 0) : 1;
                    packets.push_back(x);
                    // Each pass adds one data access after its fourth instruction.
                    if (k == 3) {
                        TS_Packet d;
                        std::memset(&d, 0, sizeof d);
                        d.type = TS_PKT_DATA;
                        d.address = 0x20000000 + (rng() % 256) * 4;
                        d.u.data.access = 1;
                        d.u.data.size = 4;
                        d.u.data.value = rng() % 1000;
                        packets.push_back(d);
                    }
                }
            }
            // After all the passes, one event packet closes the loop.
            TS_Packet e;
            std::memset(&e, 0, sizeof e);
            e.type = TS_PKT_EVENT;
            e.u.event = 5;
            packets.push_back(e);
        }
    }
    ~World() { unlink(path.c_str()); }
};

// The function-local static builds the world once, on first use, outside any timed loop, and every
// benchmark shares it.
World& world() {
    static World w;
    return w;
}

void BM_CopyPackets(benchmark::State& state) {
    World& w = world();
    std::vector<TS_Packet> out(w.packets.size());
    for (auto _ : state) {
        std::memcpy(out.data(), w.packets.data(), w.packets.size() * sizeof(TS_Packet));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(i64(state.iterations()) * i64(w.packets.size()));
}
BENCHMARK(BM_CopyPackets);

void BM_Encode(benchmark::State& state) {
    World& w = world();
    TBS_Stream_Buf buf(16 << 20, false);
    TraceBytestreamEncoder enc(false, true, 0, TraceCpuType{0, 0, 0}, &w.cpu, false);
    enc.out = &buf;
    for (auto _ : state) {
        // Both the buffer and the encoder are reset, so each iteration encodes the whole array
        // from scratch at the buffer's start.
        buf.reset();
        enc.reset();
        enc.encodePackets(w.packets.data(), u32(w.packets.size()), nullptr, 0);
        benchmark::DoNotOptimize(buf.cursor);
    }
    state.SetItemsProcessed(i64(state.iterations()) * i64(w.packets.size()));
    // The ratio uses the stream size from the last iteration's encode.
    state.counters["bytes_per_packet"] = double(buf.streamBytes()) / double(w.packets.size());
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
    World& w = world();
    TBS_Stream_Buf buf(16 << 20, false);
    TraceBytestreamEncoder enc(false, true, 0, TraceCpuType{0, 0, 0}, &w.cpu, false);
    enc.out = &buf;
    // The stream is encoded once, outside the timed loop, so only decoding is timed.
    enc.encodePackets(w.packets.data(), u32(w.packets.size()), nullptr, 0);
    std::vector<TS_Packet> out(w.packets.size());
    TraceBytestreamDecoder dec;
    dec.setup(0, &w.cache, &w.cpu, TraceCpuType{0, 0, 0}, nullptr, nullptr);
    u64 n = 0;
    for (auto _ : state) {
        // Decode advances in and o, so the decoder and both pointers are reset before each pass.
        dec.reset();
        const u8* in = buf.base;
        TS_Packet* o = out.data();
        n = dec.decode({0, 1}, &in, buf.cursor, &o, out.data() + out.size());
        benchmark::DoNotOptimize(o);
    }
    // Only the last iteration's count is checked. It must equal the original packet count.
    if (n != w.packets.size()) state.SkipWithError("the stream did not expand to its packets");
    state.SetItemsProcessed(i64(state.iterations()) * i64(w.packets.size()));
}
BENCHMARK(BM_Decode);

}  // namespace
