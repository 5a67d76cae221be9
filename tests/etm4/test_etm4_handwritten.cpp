// ETMv4 trace written by hand from the architecture, decoded through the
// plug-in host against the AArch64 example program of the a64 fixture, with
// the instructions it must give worked out by hand from the program's code:
//
//   400100 mov  x0, #0
//   400104 add  x0, x0, x1
//   400108 subs x1, x1, #1
//   40010c b.ne 400104
//   400110 ret
//
// An E atom on the b.ne runs the loop body 400104-40010c once more; an N
// atom leaves it (the ret then needs an atom of its own, which these traces
// never give).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "etm4/etm4_plugin.h"
#include "etm4_encoder.h"
#include "etm4_fixture_support.h"
#include "host/decode/ts_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using etm4fixture::bool_item;
using etm4fixture::decode_in_chunks;
using etm4fixture::text_item;

constexpr uint8_t kTraceId = 0x10;  // the a64 fixture's "CoreSight Source ID"

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A-sync: eleven 0x00 and 0x80.
Bytes async() {
    Bytes b(11, 0x00);
    b.push_back(0x80);
    return b;
}
const Bytes kTraceInfo = {0x01, 0x00};  // no sections: speculation depth 0, P0 key 0
const Bytes kTraceOn = {0x04};
// Address with Context, 64-bit IS0, address 0x400100: A[8:2] = 0x40,
// A[15:9] = 0, A[23:16] = 0x40, the upper bytes 0; context info 0x30
// (AArch64, non-secure, EL0), no context ID or VMID.
const Bytes kAddress400100 = {0x85, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30};
const Bytes kE = {0xF7};  // Atom Format 1, E
const Bytes kN = {0xF6};  // Atom Format 1, N
Bytes commit(uint8_t n) { return {0x2D, n}; }

struct Inst {
    uint64_t addr;
    bool executed;
    bool operator==(const Inst& o) const { return addr == o.addr && executed == o.executed; }
};
std::ostream& operator<<(std::ostream& os, const Inst& i) {
    return os << std::hex << "0x" << i.addr << (i.executed ? "" : " (not taken)");
}

// The loop entered at 400100 and its b.ne resolved by the given atoms.
std::vector<Inst> loop(const std::vector<bool>& atoms) {
    std::vector<Inst> out = {{0x400100, true}};
    for (bool e : atoms) {
        out.push_back({0x400104, true});
        out.push_back({0x400108, true});
        out.push_back({0x40010c, e});
    }
    return out;
}

std::vector<Inst> insts(const std::vector<TS_Packet>& packets) {
    std::vector<Inst> out;
    for (const TS_Packet& p : packets)
        if (p.type == TS_PKT_INST) out.push_back({p.address, p.u.instr.executed != 0});
    return out;
}

// Data trace on with the smallest element queue (1,000 elements) and a
// speculation depth larger than the queue (2,048): 45 Format 6 atom packets
// of 24 E atoms each (header 0xD4: 0x14 + 3 E atoms, then one more E as
// bit 5 is clear) fill the queue in the middle of the 42nd packet. The
// queue and that packet are dropped; decoding goes on at the next A-sync,
// after which two atoms are committed.
TEST(Etm4Handwritten, FullQueueInsideAnAtomPacketResumesAtTheNextSync) {
    const Bytes atoms(45, 0xD4);
    const Bytes trace = cat({async(), kTraceInfo, kTraceOn, kAddress400100, atoms, async(), kTraceInfo, kTraceOn,
                             kAddress400100, kE, kN, commit(2)});
    const std::vector<std::string> items = {bool_item("Data Trace", true), text_item("Data Analysis Size", "1000", 2),
                                            text_item("ETM4: trcidr8: maxspec", "0x800", 2)};
    const std::vector<Inst> expected = loop({true, false});
    const Bytes frames = etm4gen::frames_one_byte_each(trace, kTraceId);
    for (size_t chunk : {size_t(0), size_t(16), size_t(48)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const std::vector<TS_Packet> out = decode_in_chunks("a64", frames, chunk, items);
        EXPECT_EQ(insts(out), expected);
    }
}

// The report of the synchronisation a trace never reached is about the whole
// trace: it is given when no instruction was output, once, on the last
// chunk, wherever the trace server cut the trace and whichever process
// decoded the chunks. A trace that was decoded and then lost its
// synchronisation to an Overflow at its very end reports nothing, also when
// the last chunk holds only the Overflow.
TEST(Etm4Handwritten, MissingSyncIsReportedForTheWholeTraceWhereverItIsCut) {
    const Bytes kOverflow = {0x05};
    struct Case {
        const char* what;
        Bytes trace;
        std::vector<std::string> reports;
    } cases[] = {
        {"decoded, then an overflow", cat({async(), kTraceInfo, kTraceOn, kAddress400100, kE, kN, kOverflow}), {}},
        {"no A-sync", cat({kTraceInfo, kTraceOn, kAddress400100, kE, kN}), {"No A-sync Found"}},
        {"no address", cat({async(), kTraceInfo, kTraceOn, kE, kN}), {"No Address Found"}},
    };
    for (const Case& c : cases) {
        const Bytes frames = etm4gen::frames_one_byte_each(c.trace, kTraceId);  // 16 bytes a trace byte
        for (size_t chunk : {size_t(0), size_t(16), size_t(32), frames.size() - 16})
            for (etm4fixture::Decoders d : {etm4fixture::Decoders::one, etm4fixture::Decoders::fresh_per_chunk}) {
                SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk) +
                             (d == etm4fixture::Decoders::one ? "" : ", a new decoder for each"));
                std::vector<std::string> reports;
                for (const std::string& t : etm4fixture::texts(decode_in_chunks("a64", frames, chunk, {}, {}, d)))
                    if (t.rfind("No ", 0) == 0 && t.size() > 6 && t.compare(t.size() - 6, 6, " Found") == 0)
                        reports.push_back(t);
                EXPECT_EQ(reports, c.reports);
            }
    }
}

}  // namespace

namespace {

// The Timestamp packets of a fixture's packet listing, read by hand from the
// architecture: after the header, up to eight bytes of seven bits (bit 7
// continues) and a ninth of eight; a packet replaces only the low bits it
// carries. One value per packet, in trace order.
std::vector<uint64_t> listed_timestamps(const std::string& fixture) {
    std::vector<uint64_t> out;
    std::istringstream in(etm4fixture::read_text(etm4fixture::fixture_path(fixture, "packets.txt")));
    std::string line;
    uint64_t value = 0;
    while (std::getline(in, line)) {
        const size_t at = line.find("Timestamp ");
        if (at == std::string::npos) continue;
        std::istringstream bytes(line.substr(at + 10));
        std::vector<unsigned> b;
        unsigned x;
        while (bytes >> std::hex >> x) b.push_back(x);
        uint64_t bits = 0;
        unsigned shift = 0;
        for (size_t i = 1; i < b.size(); i++) {
            if (i == 9) {
                bits |= uint64_t(b[i]) << 56;
                shift = 64;
                break;
            }
            bits |= uint64_t(b[i] & 0x7F) << shift;
            shift += 7;
            if ((b[i] & 0x80) == 0) break;
        }
        const uint64_t keep = shift >= 64 ? 0 : ~((uint64_t(1) << shift) - 1);
        value = (value & keep) | bits;
        out.push_back(value);
    }
    return out;
}

// Decoded with CoreSight timestamps, every fixture that carries Timestamp
// packets gives times that never go back and that lie between the first
// and the last timestamp converted at the clock frequency (picoseconds per
// tick = 10^12 / f); each timestamp that opens a window with instructions
// is the time of the first instruction in it, so every converted timestamp
// (but the last few, which may lose their instructions to the end of the
// trace) appears among the instruction times.
TEST(Etm4Timetags, InstructionTimesAreTheConvertedTimestampsOfTheirWindows) {
    struct Freq {
        const char* text;
        uint64_t ps_per_tick;
    } freqs[] = {{"100 MHz", 10000}, {"25 MHz", 40000}};
    for (const char* fixture : {"a64", "a64-cycles", "a64-spec", "a64-overflow", "demo", "demo-commit"}) {
        const std::vector<uint64_t> ts = listed_timestamps(fixture);
        ASSERT_FALSE(ts.empty()) << fixture;
        const Bytes frames = etm4fixture::read_bytes(etm4fixture::fixture_path(fixture, "frames.bin"));
        for (const Freq& f : freqs) {
            SCOPED_TRACE(std::string(fixture) + " at " + f.text);
            const std::vector<std::string> items = {bool_item("Timestamps", true),
                                                    etm4fixture::timestamps_source_item("CoreSight"),
                                                    text_item("CoreSight Timestamp Clock Frequency", f.text)};
            const std::vector<TS_Packet> out = decode_in_chunks(fixture, frames, 0, items);
            std::vector<uint64_t> times;
            for (const TS_Packet& p : out)
                if (p.type == TS_PKT_INST) times.push_back(p.u.instr.timetag);
            ASSERT_FALSE(times.empty());
            EXPECT_EQ(times.front(), ts.front() * f.ps_per_tick);
            for (size_t i = 1; i < times.size(); i++)
                ASSERT_LE(times[i - 1], times[i]) << "instruction " << i;
            const uint64_t last = *std::max_element(ts.begin(), ts.end()) * f.ps_per_tick;
            EXPECT_LE(times.back(), last + times.size()) << "past the last timestamp";
            size_t found = 0;
            for (uint64_t t : ts) found += std::count(times.begin(), times.end(), t * f.ps_per_tick) != 0;
            EXPECT_GE(found + 2, ts.size()) << found << " of " << ts.size() << " timestamps seen";
        }
    }
}

}  // namespace
