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

#include <dirent.h>
#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "etm4_encoder.h"
#include "etm4_fixture_support.h"
#include "base/gen_mem.h"
#include "base/gen_xswitch.h"
#include "host/decode/ts_packet.h"
#include "snapshot_session.h"

namespace {

using Bytes = std::vector<uint8_t>;
using etm4fixture::bool_item;
using etm4fixture::inst_times;
using etm4fixture::SwitchValue;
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
    const size_t chunks[] = {0, 16, 48};
    etm4fixture::FixtureRows table;
    for (size_t chunk : chunks) table.add("a64", frames, chunk, items, etm4fixture::Decoders::one, etm4fixture::small_outputs);
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    for (size_t n = 0; n < outs.size(); n++) {
        SCOPED_TRACE("chunk " + std::to_string(chunks[n]));
        EXPECT_EQ(insts(outs[n].packets), expected);
    }
}

// An Ignore packet (header 0x70) carries nothing and may come between any two
// packets, also between an Exception packet and the address packet that
// completes it. The loop runs once (E), an exception is taken at 400108 (a
// supervisor call, type 2, E field 1: the address that follows is the
// preferred return address, so 400104 executes and 400108 does not), the
// handler is entered at 400100 and runs the loop once more (E, N). Every
// instruction is there however many Ignore packets come before the address
// and wherever the trace server cuts the trace; and no protocol error is
// reported.
TEST(Etm4Handwritten, IgnorePacketsBeforeAnExceptionsAddressAreSkipped) {
    const Bytes kException = {0x06, (2 << 1) | 1};
    // Long Address, 64-bit IS0, 0x400108: A[8:2] = 0x42, A[15:9] = 0,
    // A[23:16] = 0x40, the upper bytes 0.
    const Bytes kLongAddress400108 = {0x9D, 0x42, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes kIgnore = {0x70};
    std::vector<Inst> expected = loop({true});
    expected.push_back({0x400104, true});
    for (const Inst& i : loop({true, false})) expected.push_back(i);
    etm4fixture::FixtureRows table;
    std::vector<std::string> names;
    for (size_t ignores : {0, 1, 3}) {
        Bytes between;
        for (size_t i = 0; i < ignores; i++) between.insert(between.end(), kIgnore.begin(), kIgnore.end());
        const Bytes trace = cat({async(), kTraceInfo, kTraceOn, kAddress400100, kE, kException, between,
                                 kLongAddress400108, kAddress400100, kE, kN});
        const Bytes frames = etm4gen::frames_one_byte_each(trace, kTraceId);
        for (size_t chunk : {size_t(0), size_t(16), size_t(48)}) {
            table.add("a64", frames, chunk, {}, etm4fixture::Decoders::one, etm4fixture::small_outputs);
            names.push_back(std::to_string(ignores) + " Ignore packets, chunks of " + std::to_string(chunk));
        }
    }
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    for (size_t n = 0; n < outs.size(); n++) {
        SCOPED_TRACE(names[n]);
        EXPECT_EQ(insts(outs[n].packets), expected);
        EXPECT_EQ(etm4fixture::texts(outs[n].packets), std::vector<std::string>{});
    }
}

// The report of the synchronisation a trace never reached is about the whole
// trace: it is given when no instruction was output, once, on the last
// chunk, wherever the trace server cut the trace and whichever process
// decoded the chunks. A trace that was decoded and then lost its
// synchronisation to an Overflow at its very end reports nothing, also when
// the last chunk holds only the Overflow. A trace that configures CoreSight
// timestamps but carries none says that instead.
TEST(Etm4Handwritten, MissingSyncIsReportedForTheWholeTraceWhereverItIsCut) {
    const Bytes kOverflow = {0x05};
    const Bytes kDecodable = cat({async(), kTraceInfo, kTraceOn, kAddress400100, kE, kN});
    struct Case {
        const char* what;
        Bytes trace;
        std::vector<std::string> reports;
        std::vector<std::string> items;
    } cases[] = {
        {"decoded, then an overflow", cat({kDecodable, kOverflow}), {}, {}},
        {"no A-sync", cat({kTraceInfo, kTraceOn, kAddress400100, kE, kN}), {"No A-sync Found"}, {}},
        {"no address", cat({async(), kTraceInfo, kTraceOn, kE, kN}), {"No Address Found"}, {}},
        // Every instruction waits for a CoreSight timestamp the trace never
        // carries, also after the end of the trace has lost the other
        // synchronisation.
        {"CoreSight timestamps configured, none traced",
         kDecodable,
         {"CoreSight Timestamps are enabled, but the target is not outputting them."},
         {etm4fixture::timestamps_source_item("CoreSight")}},
        {"CoreSight timestamps configured, none traced, then an overflow",
         cat({kDecodable, kOverflow}),
         {"CoreSight Timestamps are enabled, but the target is not outputting them."},
         {etm4fixture::timestamps_source_item("CoreSight")}},
    };
    etm4fixture::FixtureRows table;
    std::vector<std::pair<std::string, const Case*>> rows;  // each row's name and case
    for (const Case& c : cases) {
        const Bytes frames = etm4gen::frames_one_byte_each(c.trace, kTraceId);  // 16 bytes a trace byte
        for (size_t chunk : {size_t(0), size_t(16), size_t(32), frames.size() - 16})
            for (etm4fixture::Decoders d : {etm4fixture::Decoders::one, etm4fixture::Decoders::fresh_per_chunk}) {
                table.add("a64", frames, chunk, c.items, d, etm4fixture::small_outputs);
                rows.emplace_back(std::string(c.what) + ", chunks of " + std::to_string(chunk) +
                                      (d == etm4fixture::Decoders::one ? "" : ", a new decoder for each"),
                                  &c);
            }
    }
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    for (size_t n = 0; n < outs.size(); n++) {
        SCOPED_TRACE(rows[n].first);
        std::vector<std::string> reports;
        for (const std::string& t : etm4fixture::texts(outs[n].packets))
            if ((t.rfind("No ", 0) == 0 && t.size() > 6 && t.compare(t.size() - 6, 6, " Found") == 0) ||
                t.rfind("CoreSight Timestamps", 0) == 0)
                reports.push_back(t);
        EXPECT_EQ(reports, rows[n].second->reports);
    }
}

}  // namespace

namespace {

// A fixture's packet listing read by hand from the architecture: the value
// of every Timestamp packet, and the timestamp in force at every P0 element
// (each atom of an atom packet, each exception).
//
// A Timestamp packet carries, after its header, up to eight bytes of seven
// bits (bit 7 continues) and a ninth of eight (a cycle count may follow); a
// packet replaces only the low bits it carries. The atom count of an atom
// packet is its format's (1, 2, 3, 4 or 5); format 6 gives COUNT + 3 E atoms
// and one more (COUNT in header bits 4-0). Elements before the first
// Timestamp packet take the first timestamp, which stamps everything queued.
struct Listing {
    std::vector<uint64_t> timestamps;  // one per packet, in trace order
    std::vector<uint64_t> p0_ticks;    // one per P0 element
};

Listing read_listing(const std::string& fixture) {
    Listing out;
    std::istringstream in(etm4fixture::read_text(etm4fixture::fixture_path(fixture, "packets.txt")));
    std::string line;
    uint64_t value = 0;
    size_t before_first = 0;  // P0 elements before the first timestamp
    while (std::getline(in, line)) {
        // "offset  name  bytes": the name ends at two spaces.
        const size_t name_at = line.find_first_not_of(' ', line.find(' '));
        if (name_at == std::string::npos) continue;
        const size_t name_end = line.find("  ", name_at);
        const std::string name = line.substr(name_at, name_end - name_at);
        std::istringstream bytes(name_end == std::string::npos ? "" : line.substr(name_end));
        std::vector<unsigned> b;
        unsigned x;
        while (bytes >> std::hex >> x) b.push_back(x);
        if (name == "Timestamp") {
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
            if (out.timestamps.empty()) out.p0_ticks.assign(before_first, value);
            out.timestamps.push_back(value);
        } else if (name == "Cancel Format 1" && b.size() > 1) {
            // The newest speculative P0 elements were not executed.
            const size_t n = b[1];
            if (out.timestamps.empty())
                before_first -= std::min(n, before_first);
            else
                out.p0_ticks.resize(out.p0_ticks.size() - std::min(n, out.p0_ticks.size()));
        } else if (name.rfind("Atom Format ", 0) == 0 || name == "Exception") {
            size_t n = 1;
            if (name != "Exception") {
                n = std::stoul(name.substr(12));
                if (n == 6) n = (b.at(0) & 0x1F) + 4;
            }
            if (out.timestamps.empty())
                before_first += n;
            else
                out.p0_ticks.insert(out.p0_ticks.end(), n, value);
        }
    }
    return out;
}

std::vector<uint64_t> listed_timestamps(const std::string& fixture) { return read_listing(fixture).timestamps; }

// The time each instruction of the recorded flow must have with timestamp
// smoothing off: the time of the P0 element that traces it, at
// `ps_per_tick` picoseconds a tick. A P0 element ends at a branch (an atom)
// or at a supervisor call (the exception taken after it), and with data
// trace also at every load and store.
std::vector<uint64_t> flow_times(const std::string& fixture, uint64_t ps_per_tick, bool data_trace = false) {
    std::vector<etm4gen::FlowInst> flow;
    std::istringstream in(etm4fixture::read_text(etm4fixture::fixture_path(fixture, "flow.txt")));
    std::string err;
    EXPECT_TRUE(etm4gen::read_flow(in, &flow, &err)) << err;
    const Listing listing = read_listing(fixture);
    std::vector<uint64_t> out;
    size_t element = 0;
    for (const etm4gen::FlowInst& f : flow) {
        if (element >= listing.p0_ticks.size()) break;  // untraced: no P0 element left
        out.push_back(listing.p0_ticks[element] * ps_per_tick);
        if (etm4gen::is_branch(f.kind) || f.kind == etm4gen::Kind::Call || (data_trace && !f.data.empty()))
            element++;
    }
    return out;
}

// Two clock frequencies of the CoreSight timestamps, and the picoseconds of
// a tick at each.
struct Freq {
    const char* text;
    uint64_t ps_per_tick;
};
const Freq kFreqs[] = {{"100 MHz", 10000}, {"25 MHz", 40000}};

// Each fixture decoded whole with CoreSight timestamps at each frequency of
// kFreqs, in one child: a row a fixture and frequency, in that order.
std::vector<etm4fixture::RowOutput> decode_at_each_frequency(const std::vector<const char*>& fixtures) {
    etm4fixture::FixtureRows table;
    for (const char* fixture : fixtures)
        for (const Freq& f : kFreqs)
            table.add(fixture, etm4fixture::read_bytes(etm4fixture::fixture_path(fixture, "frames.bin")), 0,
                      {bool_item("Timestamps", true), etm4fixture::timestamps_source_item("CoreSight"),
                       text_item("CoreSight Timestamp Clock Frequency", f.text)},
                      etm4fixture::Decoders::one, etm4fixture::small_outputs);
    return table.decode();
}

// Decoded with CoreSight timestamps and timestamp smoothing on (the
// product's default), every fixture that carries Timestamp packets gives
// times that never go back and that lie between the first
// and the last timestamp converted at the clock frequency (picoseconds per
// tick = 10^12 / f); each timestamp that opens a window with instructions
// is the time of the first instruction in it, so every converted timestamp
// (but the last few, which may lose their instructions to the end of the
// trace) appears among the instruction times.
TEST(Etm4Timetags, InstructionTimesAreTheConvertedTimestampsOfTheirWindows) {
    const SwitchValue smoothing(XSW_TraceTSSmoothing, 1);
    const std::vector<const char*> fixtures = {"a64", "a64-cycles", "a64-spec", "a64-overflow", "demo", "demo-commit"};
    const std::vector<etm4fixture::RowOutput> outs = decode_at_each_frequency(fixtures);
    size_t row = 0;
    for (const char* fixture : fixtures) {
        const std::vector<uint64_t> ts = listed_timestamps(fixture);
        ASSERT_FALSE(ts.empty()) << fixture;
        for (const Freq& f : kFreqs) {
            SCOPED_TRACE(std::string(fixture) + " at " + f.text);
            const std::vector<TS_Packet>& out = outs[row++].packets;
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

// With timestamp smoothing off nothing spreads the times: every instruction
// has exactly the converted timestamp of its P0 element's window, worked out
// by hand from the packet listing and the recorded flow, at both clock
// frequencies; also with speculation (elements cancelled again) and with
// data trace (every load and store a P0 element).
TEST(Etm4Timetags, WithoutSmoothingEveryInstructionHasItsWindowsTimestamp) {
    const SwitchValue no_smoothing(XSW_TraceTSSmoothing, 0);
    const std::vector<const char*> fixtures = {"a64", "a64-cycles", "a64-spec", "a64-data", "demo", "demo-commit"};
    const std::vector<etm4fixture::RowOutput> outs = decode_at_each_frequency(fixtures);
    size_t row = 0;
    for (const char* fixture : fixtures) {
        for (const Freq& f : kFreqs) {
            SCOPED_TRACE(std::string(fixture) + " at " + f.text);
            const bool data_trace = fixture == std::string("a64-data");
            const std::vector<uint64_t> expected = flow_times(fixture, f.ps_per_tick, data_trace);
            const std::vector<uint64_t> times = inst_times(outs[row++].packets);
            ASSERT_GT(times.size(), 300u);
            ASSERT_LE(times.size(), expected.size());
            for (size_t i = 0; i < times.size(); i++) ASSERT_EQ(times[i], expected[i]) << "instruction " << i;
        }
    }
}

// A trace server decodes a trace in chunks, each Decode given the end cookie
// of the one before (and perhaps a decoder of its own). A Timestamp packet
// carries only the low bits that changed since the last one: the rest, and
// the time the elements queued before the next packet take, must come
// through the cookie. Every chunk size, cutting frames and packets anywhere,
// gives every instruction the converted timestamp of its window as read by
// hand from the listing, the same as one whole decode. a64-ts64 has 64-bit
// timestamps near the top of the counter, whose upper bytes come only in
// the first packet: a 2 THz clock (half a picosecond a tick) keeps their
// times below the limit of times, and the integer conversion (the product's
// default; a double would round them to 2048 ticks) keeps every tick.
TEST(Etm4Timetags, ChunksChainedByTheEndCookieGiveEveryInstructionItsWindowsTimestamp) {
    const SwitchValue no_smoothing(XSW_TraceTSSmoothing, 0);
    const SwitchValue integer_math(XSW_CoresightTimestampIntegerMath, 1);
    struct Case {
        const char* fixture;
        const char* freq;
        uint64_t ps, ticks;  // ps picoseconds per `ticks` ticks
    } cases[] = {{"a64", "1 GHz", 1000, 1}, {"a64-cycles", "1 GHz", 1000, 1}, {"a64-ts64", "2000 GHz", 1, 2}};
    const size_t chunks[] = {16, 32, 48, 64, 100, 256};
    const etm4fixture::Decoders ways[] = {etm4fixture::Decoders::one, etm4fixture::Decoders::fresh_per_chunk};
    etm4fixture::FixtureRows table;
    for (const Case& c : cases) {
        const Bytes frames = etm4fixture::read_bytes(etm4fixture::fixture_path(c.fixture, "frames.bin"));
        const std::vector<std::string> items = {bool_item("Timestamps", true),
                                                etm4fixture::timestamps_source_item("CoreSight"),
                                                text_item("CoreSight Timestamp Clock Frequency", c.freq)};
        table.add(c.fixture, frames, 0, items, etm4fixture::Decoders::one, etm4fixture::small_outputs);
        for (size_t chunk : chunks)
            for (auto decoders : ways) table.add(c.fixture, frames, chunk, items, decoders, etm4fixture::small_outputs);
    }
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    size_t row = 0;
    for (const Case& c : cases) {
        std::vector<uint64_t> expected = flow_times(c.fixture, 1);
        for (uint64_t& t : expected) t = uint64_t((unsigned __int128)t * c.ps / c.ticks);
        const std::vector<uint64_t> whole = inst_times(outs[row++].packets);
        ASSERT_GT(whole.size(), 300u) << c.fixture;
        ASSERT_LE(whole.size(), expected.size()) << c.fixture;
        expected.resize(whole.size());
        ASSERT_EQ(whole, expected) << c.fixture << " decoded whole";
        for (size_t chunk : chunks) {
            for (auto decoders : ways) {
                SCOPED_TRACE(std::string(c.fixture) + " in chunks of " + std::to_string(chunk) +
                             (decoders == etm4fixture::Decoders::one ? " bytes, one decoder" : " bytes, fresh decoders"));
                const std::vector<uint64_t> times = inst_times(outs[row++].packets);
                EXPECT_EQ(times.size(), whole.size()) << "instructions";
                EXPECT_EQ(etm4fixture::times_differing(times, whole), "");
            }
        }
    }
}

// A trace snapshot as a real capture's is written, in dir/snapshot: one
// core with the memory image `image` at `address`, one ETMv4 source of
// trace ID 0x10 with the register lines `regs`, and an on-chip buffer
// holding `frames`. trace_ini_more is added to trace.ini.
void write_snapshot(const std::string& dir, const Bytes& image, uint64_t address, const Bytes& frames,
                    const std::string& regs, const std::string& trace_ini_more = "") {
    const std::string snap = dir + "/snapshot";
    ASSERT_EQ(mkdir(snap.c_str(), 0700), 0);
    std::ofstream(snap + "/demo.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    std::ofstream(snap + "/trace.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(frames.data()), std::streamsize(frames.size()));
    char dump[160];
    std::snprintf(dump, sizeof dump, "[dump1]\nfile=demo.bin\naddress=0x%llx\nlength=0x%llx\n",
                  static_cast<unsigned long long>(address), static_cast<unsigned long long>(image.size()));
    std::ofstream(snap + "/snapshot.ini") << "[snapshot]\nversion=1.0\n\n[device_list]\ndevice0=cpu_0.ini\n"
                                             "device1=device_1.ini\n\n[trace]\nmetadata=trace.ini\n";
    std::ofstream(snap + "/trace.ini") << "[trace_buffers]\nbuffers=buffer0\n\n[buffer0]\nname=ETB_0\n"
                                          "file=trace.bin\nformat=coresight\n\n[source_buffers]\nETM_0=ETB_0\n\n"
                                          "[core_trace_sources]\ncpu_0=ETM_0\n\n"
                                       << trace_ini_more;
    std::ofstream(snap + "/cpu_0.ini") << "[device]\nname=cpu_0\nclass=core\ntype=Cortex-A53\n\n" << dump;
    std::ofstream(snap + "/device_1.ini") << "[device]\nname=ETM_0\nclass=trace_source\ntype=ETM4\n\n[regs]\n"
                                             "TRCTRACEIDR(0x010)=0x00000010\n"
                                          << regs;
}

// The snapshot of a real capture, written around the a64 fixture's trace: its
// ETM's TRCCONFIGR has TS (bit 11) set and TRCIDR0.TSSIZE says 48-bit
// timestamps, the core's memory image is the program's loadable segment
// (read from the ELF program header).
void write_a64_snapshot(const std::string& dir, const std::string& trace_ini_more = "") {
    // The memory image: the ELF's one PT_LOAD segment.
    const Bytes elf = etm4fixture::read_bytes(etm4fixture::fixture_path("a64", "demo.elf"));
    ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
    uint64_t load_vaddr = 0, load_offset = 0, load_size = 0;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        ASSERT_LE(eh.e_phoff + (i + 1) * sizeof ph, elf.size());
        std::memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type != PT_LOAD) continue;
        load_vaddr = ph.p_vaddr, load_offset = ph.p_offset, load_size = ph.p_filesz;
    }
    ASSERT_GT(load_size, 0u);
    // TRCCONFIGR: TS; TRCIDR0: TSSIZE 6 (48 bits) in bits 28-24; the a64
    // fixture's configuration otherwise (no speculation, 32 P0 keys).
    write_snapshot(dir, Bytes(elf.begin() + long(load_offset), elf.begin() + long(load_offset + load_size)),
                   load_vaddr, etm4fixture::read_bytes(etm4fixture::fixture_path("a64", "frames.bin")),
                   "TRCCONFIGR(0x004)=0x00000800\nTRCIDR0(0x078)=0x06000EA1\nTRCIDR2(0x07A)=0x00000000\n"
                   "TRCIDR8(0x060)=0x00000000\nTRCIDR9(0x061)=0x00000020\n",
                   trace_ini_more);
}

// Converts dir/snapshot into the session dir/session (made when missing) of
// trace ID 0x10; the converter's result.
bool convert_snapshot(const std::string& dir, std::string* error) {
    SnapshotSessionOptions o;
    o.snapshot_dir = dir + "/snapshot";
    o.out_dir = dir + "/session";
    o.trace_id = kTraceId;
    if (mkdir(o.out_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + o.out_dir;
        return false;
    }
    return snapshot_to_session(o, error);
}

const char kNoFrequencyText[] = "CoreSight Timestamp Frequency is not set. Times assume a 100 MHz timestamp clock.";

// The snapshot selects CoreSight timestamps; with [timestamp] frequency= (in
// Hz) times are at that clock, without it they assume 100 MHz and the trace
// says so once. Every instruction has the converted timestamp of its P0
// element (smoothing off).
TEST(Etm4Timetags, ASnapshotWithTimestampsEnabledDecodesWithCoreSightTimes) {
    const SwitchValue no_smoothing(XSW_TraceTSSmoothing, 0);
    struct Case {
        const char* what;
        const char* trace_ini_more;
        const char* item;  // "CoreSight Timestamp Clock Frequency" in init.json, null: none
        uint64_t ps_per_tick;
        long no_frequency_texts;
    } cases[] = {
        {"no [timestamp]", "", nullptr, 10000, 1},
        {"[timestamp] without a frequency", "[timestamp]\n", nullptr, 10000, 1},
        {"25 MHz", "[timestamp]\nfrequency=25000000\n", "25000000 Hz", 40000, 0},
        {"100 MHz", "[timestamp]\nFrequency = 100000000\n", "100000000 Hz", 10000, 0},
    };
    std::vector<etm4fixture::DecodeRow> rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = host_test::makeTempDir("etm4snap");
        write_a64_snapshot(dir, c.trace_ini_more);
        std::string error;
        ASSERT_TRUE(convert_snapshot(dir, &error)) << error;
        const std::string init = etm4fixture::read_text(dir + "/session/init.json");
        EXPECT_NE(init.find("\"Timestamps Source\""), std::string::npos);
        const size_t item = init.find("\"CoreSight Timestamp Clock Frequency\"");
        if (c.item == nullptr) {
            EXPECT_EQ(item, std::string::npos);
        } else {
            ASSERT_NE(item, std::string::npos);
            EXPECT_NE(init.find(std::string("\"") + c.item + "\"", item), std::string::npos) << init.substr(item, 200);
        }
        rows.push_back({dir + "/session", {etm4fixture::read_bytes(dir + "/snapshot/trace.bin")}});
    }

    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (size_t n = 0; n < std::size(cases); n++) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        const std::vector<TS_Packet>& out = outs[n].packets;
        const std::vector<uint64_t> times = inst_times(out);
        const std::vector<uint64_t> expected = flow_times("a64", c.ps_per_tick);
        ASSERT_GT(times.size(), 300u);
        ASSERT_LE(times.size(), expected.size());
        for (size_t i = 0; i < times.size(); i++) ASSERT_EQ(times[i], expected[i]) << "instruction " << i;
        const std::vector<std::string> texts = etm4fixture::texts(out);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kNoFrequencyText), c.no_frequency_texts);
    }
}

// A timestamp clock frequency that is no whole number of hertz, or one the
// plug-in would refuse for the item (below 10 kHz, above 4 GHz), is an error
// that names the file and the key; no session file is written.
TEST(Etm4Timetags, ABadSnapshotTimestampFrequencyIsNamed) {
    for (const char* bad : {"abc", "25 MHz", "0", "-25000000", "2.5e7", "9999", "5000000000",
                            "99999999999999999999999"}) {
        SCOPED_TRACE(bad);
        const std::string dir = host_test::makeTempDir("etm4snap");
        write_a64_snapshot(dir, std::string("[timestamp]\nfrequency=") + bad + "\n");
        std::string error;
        EXPECT_FALSE(convert_snapshot(dir, &error));
        EXPECT_NE(error.find(dir + "/snapshot/trace.ini: [timestamp] frequency=" + bad + ": "), std::string::npos)
            << error;
        EXPECT_NE(access((dir + "/session/init.json").c_str(), F_OK), 0) << "nothing is written";
    }
}

// A session that cannot be written whole (here data.bin, a directory planted
// in the way, cannot be created) is not left half-made: the files written
// before it are removed again.
TEST(Etm4Timetags, ASnapshotSessionThatCannotBeWrittenWholeIsRemoved) {
    const std::string dir = host_test::makeTempDir("etm4snap");
    write_a64_snapshot(dir);
    ASSERT_EQ(mkdir((dir + "/session").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/session/data.bin").c_str(), 0700), 0);
    std::string error;
    EXPECT_FALSE(convert_snapshot(dir, &error));
    EXPECT_NE(error.find("data.bin"), std::string::npos) << error;
    for (const char* name : {"init.json", "messages.json"})
        EXPECT_NE(access((dir + "/session/" + name).c_str(), F_OK), 0) << name;
}


// A conversion ended by SIGTERM, SIGINT or SIGHUP while it writes the
// session (a trace buffer of 64 MiB, a sparse file, lasts long enough: its
// data.bin takes hundreds of milliseconds to write, the signal comes within
// a few of its first bytes; reading the buffer before that takes longer)
// leaves no file under a temporary name and no session that looks whole:
// a session directory it made goes, and one that held a session before
// holds that session as it was.
TEST(Etm4Timetags, ASnapshotConversionEndedByASignalLeavesNoPartOfASession) {
    const std::vector<std::string> files = {"data.bin", "decode_to_end", "init.json", "messages.json"};
    for (bool existed : {false, true})
        for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(existed ? "a session there before, " : "a new session, ") + strsignal(signo));
            const std::string dir = host_test::makeTempDir("etm4snap");
            write_a64_snapshot(dir);
            ASSERT_EQ(truncate((dir + "/snapshot/trace.bin").c_str(), off_t(64) << 20), 0);
            const std::string out = dir + "/session";
            if (existed) {
                ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
                for (const std::string& f : files) std::ofstream(out + "/" + f) << "old " << f;
            }
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                alarm(60);  // a watchdog, should the test never send the signal
                execl(SNAPSHOT2SESSION_PROGRAM, "snapshot2session", (dir + "/snapshot").c_str(), "0x10", out.c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            // Once data.bin is being written under its temporary name.
            bool writing = false;
            for (int i = 0; i < 30000 && !writing; i++) {
                for (const std::string& name : host_test::dirEntries(out))
                    writing = writing || name.rfind(".data.bin.", 0) == 0;
                if (!writing) usleep(1000);
            }
            EXPECT_TRUE(writing) << "data.bin never came";
            kill(child, signo);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
            if (existed) {
                EXPECT_EQ(host_test::dirEntries(out), files);
                for (const std::string& f : files) EXPECT_EQ(etm4fixture::read_text(out + "/" + f), "old " + f);
            } else {
                EXPECT_NE(access(out.c_str(), F_OK), 0) << "the session directory stays";
                EXPECT_EQ(host_test::dirEntries(out), std::vector<std::string>{});
            }
            std::filesystem::remove_all(dir);
        }
}

// The session writers, snapshot2session and etm4gen_session, never write
// through a link planted at the name of a session file. A hard link to a
// file elsewhere is replaced by the new file, and the session is the same as
// one written without the link; a symbolic link is refused (exit code 1,
// the file named on standard error) and no half-made session stays. The
// file elsewhere keeps its bytes in every case.
TEST(SessionWriters, LinksPlantedAtSessionFilesAreNeverWrittenThrough) {
    const std::string dir = host_test::makeTempDir("etm4links");
    write_a64_snapshot(dir);
    const std::string frames = etm4fixture::fixture_path("a64", "frames.bin");
    struct Tool {
        const char* name;
        std::function<std::string(const std::string& out)> command;
    } tools[] = {
        {"snapshot2session",
         [&](const std::string& out) {
             return "'" SNAPSHOT2SESSION_PROGRAM "' '" + dir + "/snapshot' 0x10 '" + out + "'";
         }},
        {"etm4gen_session",
         [&](const std::string& out) {
             return "'" ETM4GEN_SESSION_PROGRAM "' --frames '" + frames +
                    "' --elf demo.elf --text-start 0x400000 --text-size 0x1000 --text-offset 0x1000 --aarch64 1 "
                    "--out '" + out + "'";
         }},
    };
    const std::vector<std::string> files = {"data.bin", "decode_to_end", "init.json", "messages.json"};
    const std::string outside = host_test::makeTempDir("etm4links") + "/outside";
    int n = 0;
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.name);
        const std::string clean = dir + "/clean" + std::to_string(n++);
        ASSERT_EQ(mkdir(clean.c_str(), 0700), 0);
        ASSERT_EQ(std::system((tool.command(clean) + " 2>/dev/null").c_str()), 0);
        ASSERT_EQ(host_test::dirEntries(clean), files);
        for (const std::string& name : files) {
            for (bool hard : {true, false}) {
                SCOPED_TRACE(name + (hard ? ", hard link" : ", symbolic link"));
                const std::string out = dir + "/s" + std::to_string(n++);
                ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
                std::ofstream(outside) << "outside bytes";
                const std::string planted = out + "/" + name;
                ASSERT_EQ(hard ? link(outside.c_str(), planted.c_str()) : symlink(outside.c_str(), planted.c_str()),
                          0);
                const int status = std::system((tool.command(out) + " 2>'" + out + ".err'").c_str());
                ASSERT_TRUE(WIFEXITED(status));
                const std::string err = etm4fixture::read_text(out + ".err");
                EXPECT_EQ(etm4fixture::read_text(outside), "outside bytes");
                if (hard) {
                    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
                    EXPECT_EQ(host_test::dirEntries(out), files) << "no temporary file stays";
                    for (const std::string& f : files)
                        EXPECT_EQ(etm4fixture::read_text(out + "/" + f), etm4fixture::read_text(clean + "/" + f)) << f;
                    struct stat st;
                    ASSERT_EQ(stat(outside.c_str(), &st), 0);
                    EXPECT_EQ(st.st_nlink, 1u) << "the planted link was replaced";
                } else {
                    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
                    EXPECT_NE(err.find(planted + ": it is a symbolic link, which is not followed"), std::string::npos)
                        << err;
                    EXPECT_EQ(host_test::dirEntries(out), std::vector<std::string>{name}) << "only the link stays";
                    struct stat st;
                    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
                    EXPECT_TRUE(S_ISLNK(st.st_mode));
                }
                unlink(outside.c_str());
            }
        }
    }
}

// A session file that is a FIFO whose reader goes while the session is
// written (a trace of 256 KiB fills the pipe) fails the write: both session
// writers name the file and the broken pipe (exit code 1) and leave no other
// session file, not even under a temporary name.
TEST(SessionWriters, ASessionFileWhoseReaderGoesIsNamedAndNoPartStays) {
    const std::string dir = host_test::makeTempDir("etm4pipe");
    write_a64_snapshot(dir);
    const std::string trace = dir + "/snapshot/trace.bin";
    ASSERT_EQ(truncate(trace.c_str(), off_t(256) << 10), 0);
    const std::string tools[] = {
        "'" SNAPSHOT2SESSION_PROGRAM "' '" + dir + "/snapshot' 0x10 ",
        "'" ETM4GEN_SESSION_PROGRAM "' --frames '" + trace +
            "' --elf demo.elf --text-start 0x400000 --text-size 0x1000 --text-offset 0x1000 --aarch64 1 --out ",
    };
    int n = 0;
    for (const std::string& tool : tools) {
        SCOPED_TRACE(tool);
        const std::string out = dir + "/s" + std::to_string(n++);
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        int status = 0;
        {
            const etm4fixture::FifoReaderThatLeaves reader(out + "/data.bin");
            status = std::system((tool + "'" + out + "' 2>'" + out + ".err'").c_str());
        }
        const std::string err = etm4fixture::read_text(out + ".err");
        ASSERT_TRUE(WIFEXITED(status)) << status << " " << err;
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
        EXPECT_NE(err.find(out + "/data.bin: Broken pipe"), std::string::npos) << err;
        EXPECT_EQ(host_test::dirEntries(out), std::vector<std::string>{"data.bin"});
    }
}

// The sessions the tools make decode without a note about their
// timestamps: each bundled fixture takes no times from its trace
// ("Timestamps Source" None), and a session of etm4gen_session takes the
// trace's CoreSight timestamps at 100 MHz by default (or none when asked),
// which the instructions then carry. Every note of the program is a
// warning or a PrintToCommandPaneOnce message: none may be there.
TEST(SessionWriters, BundledAndGeneratedSessionsDecodeWithoutATimestampsNote) {
    const auto expect_quiet_replay = [](const std::string& dir) {
        const int status = std::system(("'" ETM4_PROGRAM_DIR "/etm4_trace_plugin' -replay '" + dir + "' > '" + dir +
                                        "/said.txt' 2>&1")
                                           .c_str());
        const std::string said = etm4fixture::read_text(dir + "/said.txt");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
        EXPECT_NE(said.find("DecodeResponse"), std::string::npos) << said;
        for (const char* note : {"PrintToCommandPaneOnce", "Timestamps come from", "warning"})
            EXPECT_EQ(said.find(note), std::string::npos) << said;
    };
    size_t fixtures = 0;
    for (const std::string& name : host_test::dirEntries(ETM4_FIXTURE_DIR)) {
        if (access(etm4fixture::fixture_path(name, "init.json").c_str(), F_OK) != 0) continue;
        SCOPED_TRACE(name);
        expect_quiet_replay(etm4fixture::make_session_dir(name));
        fixtures++;
    }
    EXPECT_GE(fixtures, 20u);

    const SwitchValue no_smoothing(XSW_TraceTSSmoothing, 0);
    const std::string frames = etm4fixture::fixture_path("a64", "frames.bin");
    const std::string sources[] = {"", "CoreSight", "None"};
    std::vector<etm4fixture::DecodeRow> rows;
    for (const std::string& source : sources) {
        SCOPED_TRACE("--timestamps " + source);
        const std::string dir = host_test::makeTempDir("etm4gen");
        ASSERT_EQ(std::system(("'" ETM4GEN_SESSION_PROGRAM "' --frames '" + frames + "' --elf '" +
                               etm4fixture::fixture_path("a64", "demo.elf") +
                               "' --text-start 0x400000 --text-size 500 --text-offset 0x1000 --aarch64 1 " +
                               (source.empty() ? "" : "--timestamps " + source) + " --out '" + dir + "'")
                                  .c_str()),
                  0);
        expect_quiet_replay(dir);
        rows.push_back({dir, {etm4fixture::read_bytes(frames)}});
    }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (size_t n = 0; n < std::size(sources); n++) {
        const std::string& source = sources[n];
        SCOPED_TRACE("--timestamps " + source);
        const std::vector<uint64_t> times = inst_times(outs[n].packets);
        const std::vector<uint64_t> expected =
            source == "None" ? std::vector<uint64_t>(times.size(), 0) : flow_times("a64", 10000);
        ASSERT_GT(times.size(), 300u);
        ASSERT_LE(times.size(), expected.size());
        for (size_t i = 0; i < times.size(); i++) ASSERT_EQ(times[i], expected[i]) << "instruction " << i;
    }
    // "Trace Probe" is no choice for an on-chip buffer: the tool refuses it.
    const std::string dir = host_test::makeTempDir("etm4gen");
    const int status = std::system(("'" ETM4GEN_SESSION_PROGRAM "' --frames '" + frames +
                                    "' --elf demo.elf --text-size 500 --timestamps 'Trace Probe' --out '" + dir +
                                    "' 2>/dev/null")
                                       .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_EQ(host_test::dirEntries(dir), std::vector<std::string>{});
}

// A copy of a snapshot whose files were not unpacked (the bundled capture
// keeps them compressed) is named with what to do: the missing trace buffer
// or memory image has its ".gz" beside it. Nothing is left behind.
TEST(Etm4Timetags, ASnapshotFileLeftCompressedIsNamedWithItsGz) {
    for (const auto& [file, what] :
         {std::pair("trace.bin", "the trace buffer"), std::pair("demo.bin", "the memory image")}) {
        SCOPED_TRACE(file);
        const std::string dir = host_test::makeTempDir("etm4snap");
        write_a64_snapshot(dir);
        const std::string path = dir + "/snapshot/" + file;
        ASSERT_EQ(std::system(("gzip '" + path + "'").c_str()), 0);
        const int status = std::system(("'" SNAPSHOT2SESSION_PROGRAM "' '" + dir + "/snapshot' 0x10 '" + dir +
                                        "/session' 2> '" + dir + "/stderr'")
                                           .c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(etm4fixture::read_text(dir + "/stderr"),
                  std::string("snapshot2session: cannot read ") + what + " " + path + ": does not exist, but " + path +
                      ".gz is there: unpack it first (gunzip -k '" + path + ".gz')\n");
        EXPECT_NE(access((dir + "/session").c_str(), F_OK), 0) << "nothing is left behind";
    }
}

// The converter reads only regular files of a sane size: a trace buffer,
// trace description or memory image that is a device (/dev/zero never
// ends), a FIFO (no writer: reading it would block for ever), a directory or
// a file over the limit (1 GiB for the buffer, 1 MiB for an INI file; sparse
// files here) ends the program with status 1 and a message naming the file,
// and the session directory it created is gone again.
TEST(Etm4Timetags, SnapshotFilesThatAreNoRegularFilesAreRefused) {
    const std::string files = host_test::makeTempDir("etm4snap");
    const std::string fifo = files + "/fifo", subdir = files + "/subdir", big = files + "/big.bin",
                      big_ini = files + "/big.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    for (const auto& [path, size] : {std::pair(big, (off_t(1) << 30) + 1), std::pair(big_ini, (off_t(1) << 20) + 1)}) {
        std::ofstream(path).close();
        ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
    }
    struct Case {
        const char* what;
        std::string file, key, path;  // file's key is set to path
        const char* why;              // in the message
    } cases[] = {
        {"buffer /dev/zero", "trace.ini", "file", "/dev/zero", "is a character device"},
        {"buffer FIFO", "trace.ini", "file", fifo, "is a FIFO"},
        {"buffer directory", "trace.ini", "file", subdir, "is a directory"},
        {"buffer over 1 GiB", "trace.ini", "file", big, "1073741825 bytes, more than the 1073741824"},
        {"metadata /dev/zero", "snapshot.ini", "metadata", "/dev/zero", "is a character device"},
        {"metadata FIFO", "snapshot.ini", "metadata", fifo, "is a FIFO"},
        {"metadata directory", "snapshot.ini", "metadata", subdir, "is a directory"},
        {"metadata over 1 MiB", "snapshot.ini", "metadata", big_ini, "1048577 bytes, more than the 1048576"},
        {"memory image /dev/zero", "cpu_0.ini", "file", "/dev/zero", "is a character device"},
        {"memory image FIFO", "cpu_0.ini", "file", fifo, "is a FIFO"},
    };
    // A converter that reads /dev/zero regardless stops at an allocation
    // failure instead of taking the machine's memory (not under the address
    // sanitizer, which reserves more address space than that).
#if GEN_ADDRESS_SANITIZER
    const std::string limit;
#else
    const std::string limit = "ulimit -v 4194304; ";
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = host_test::makeTempDir("etm4snap");
        write_a64_snapshot(dir);
        ASSERT_EQ(std::system(("sed -i 's|^" + c.key + "=.*|" + c.key + "=" + c.path + "|' '" + dir + "/snapshot/" +
                               c.file + "'")
                                  .c_str()),
                  0);
        // timeout: a converter that blocks on the FIFO fails instead of hanging.
        const int status = std::system((limit + "timeout 60 '" SNAPSHOT2SESSION_PROGRAM "' '" + dir + "/snapshot' 0x10 '" +
                                        dir + "/session' 2> '" + dir + "/stderr'")
                                           .c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string message = etm4fixture::read_text(dir + "/stderr");
        EXPECT_NE(message.find(c.path + ": " + c.why), std::string::npos) << message;
        EXPECT_NE(access((dir + "/session").c_str(), F_OK), 0) << "nothing is left behind";
    }
}

// A memory image is judged as the replay of the session will judge it. In
// a snapshot directory that others can write (its group, nobody's, may),
// an image that another user put there, another user's link, or root's own
// link to another user's file in a sticky directory is refused, named with
// the reason (exit code 1), and no session is left; before, the session was
// made and its replay then refused the image. Root's own image, and root's
// own link to its own image elsewhere, are taken (the controls), and their
// sessions replay. The replay refuses the taken image for the same reason
// once it is another user's.
TEST(Etm4Timetags, AMemoryImageIsJudgedAsTheReplayWillJudgeIt) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    constexpr uid_t kNobody = 65534;
    enum Plant { kOwn, kOwnLink, kTheirs, kTheirLink, kOwnLinkToTheirs };
    const std::string theirs =
        "is user nobody's (uid 65534) in a directory that others can write, who may have put it there";
    struct Case {
        const char* what;
        Plant plant;
        std::string refusal;  // after "<image>: "; "" when taken
    } cases[] = {
        {"root's own image", kOwn, ""},
        {"root's own link to its own image elsewhere", kOwnLink, ""},
        {"an image of another user's", kTheirs, theirs},
        {"another user's link to root's image", kTheirLink,
         "is a symbolic link of user nobody's (uid 65534) in a directory that others can write, which is not "
         "followed: whoever put it there chose where it leads"},
        {"root's own link to another user's image in a sticky directory", kOwnLinkToTheirs, "leads to %, which " + theirs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = host_test::makeTempDir("etm4snap");
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        write_a64_snapshot(dir);
        const std::string snap = dir + "/snapshot", image = snap + "/demo.bin", out = dir + "/session";
        ASSERT_EQ(chown(snap.c_str(), 0, kNobody) | chmod(snap.c_str(), 02775), 0);
        std::string elsewhere;
        if (c.plant == kOwnLink || c.plant == kTheirLink || c.plant == kOwnLinkToTheirs) {
            const std::string place = dir + (c.plant == kOwnLinkToTheirs ? "/sticky" : "/private");
            ASSERT_EQ(mkdir(place.c_str(), c.plant == kOwnLinkToTheirs ? 01777 : 0700), 0);
            ASSERT_EQ(chmod(place.c_str(), c.plant == kOwnLinkToTheirs ? 01777 : 0700), 0);
            elsewhere = place + "/demo.bin";
            ASSERT_EQ(rename(image.c_str(), elsewhere.c_str()), 0);
            ASSERT_EQ(symlink(elsewhere.c_str(), image.c_str()), 0);
        }
        if (c.plant == kTheirs || c.plant == kTheirLink) {
            ASSERT_EQ(lchown(image.c_str(), kNobody, kNobody), 0);
        } else if (c.plant == kOwnLinkToTheirs) {
            ASSERT_EQ(chown(elsewhere.c_str(), kNobody, kNobody), 0);
        }
        const int status = std::system(("'" SNAPSHOT2SESSION_PROGRAM "' '" + snap + "' 0x10 '" + out + "' 2> '" + dir +
                                        "/stderr'")
                                           .c_str());
        ASSERT_TRUE(WIFEXITED(status));
        const std::string said = etm4fixture::read_text(dir + "/stderr");
        if (!c.refusal.empty()) {
            EXPECT_EQ(WEXITSTATUS(status), 1) << said;
            std::string refusal = c.refusal;
            if (refusal.find('%') != std::string::npos) refusal.replace(refusal.find('%'), 1, elsewhere);
            EXPECT_EQ(said, "snapshot2session: cannot read the memory image " + image + ": " + refusal + "\n");
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing is left behind";
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << said;
        const auto replay = [&] {
            return std::system(("'" ETM4_PROGRAM_DIR "/etm4_trace_plugin' -replay '" + out + "' > /dev/null 2> '" +
                                dir + "/replay.err'")
                                   .c_str());
        };
        const int replayed = replay();
        EXPECT_TRUE(WIFEXITED(replayed) && WEXITSTATUS(replayed) == 0) << etm4fixture::read_text(dir + "/replay.err");
        if (c.plant != kOwn) continue;
        ASSERT_EQ(chown(image.c_str(), kNobody, kNobody), 0);
        const int refused = replay();
        const std::string err = etm4fixture::read_text(dir + "/replay.err");
        EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 1) << err;
        EXPECT_NE(err.find("Program file " + image + " " + theirs), std::string::npos) << err;
    }
}

// a64-ts64 counts from near the top of 64 bits: its first timestamp,
// 0xFFFFFFFFFFFFF000 ticks, times 10,000 ps a tick does not fit in 64 bits.
// The conversion stops there: every instruction keeps the last good time (0,
// none was converted before), the trace says once why, and the decode goes
// on (every instruction of the flow is output), whole or cut into chunks.
TEST(Etm4Timetags, AFirstTimestampThatOverflowsTheConversionIsReportedOnce) {
    const std::vector<uint64_t> ts = listed_timestamps("a64-ts64");
    ASSERT_FALSE(ts.empty());
    ASSERT_EQ(ts.front(), 0xFFFFFFFFFFFFF000ull);
    const size_t flow = flow_times("a64-ts64", 1).size();
    const Bytes frames = etm4fixture::read_bytes(etm4fixture::fixture_path("a64-ts64", "frames.bin"));
    const std::vector<std::string> items = {bool_item("Timestamps", true),
                                            etm4fixture::timestamps_source_item("CoreSight"),
                                            text_item("CoreSight Timestamp Clock Frequency", "100 MHz")};
    const size_t chunks[] = {0, 256};
    etm4fixture::FixtureRows table;
    for (size_t chunk : chunks) table.add("a64-ts64", frames, chunk, items, etm4fixture::Decoders::one, etm4fixture::small_outputs);
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    for (size_t n = 0; n < outs.size(); n++) {
        SCOPED_TRACE("chunk " + std::to_string(chunks[n]));
        const std::vector<TS_Packet>& out = outs[n].packets;
        const std::vector<uint64_t> times = inst_times(out);
        EXPECT_EQ(times.size(), flow);
        for (size_t i = 0; i < times.size(); i++) ASSERT_EQ(times[i], 0u) << "instruction " << i;
        const std::vector<std::string> texts = etm4fixture::texts(out);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Timestamp overflow. Disabling timestamp calculations."), 1)
            << "texts: " << texts.size();
        // The report is an error event (63) followed by its text.
        for (size_t i = 0; i + 1 < out.size(); i++) {
            if (out[i + 1].type == TS_PKT_STRING &&
                std::strncmp(reinterpret_cast<const char*>(out[i + 1].u.rawdata), "Timestamp overflow", 16) == 0) {
                EXPECT_TRUE(out[i].type == TS_PKT_EVENT && out[i].u.event == 63);
            }
        }
    }
}

constexpr uint64_t kLastTick = 1844674297419792ull;

// The a64 flow's trace with a timestamp every 4 P0 elements, from 999 ticks
// before the last tick that fits at 100 MHz: at 3 ticks an instruction, past
// it a third of the way in.
Bytes frames_passing_the_last_tick() {
    std::vector<etm4gen::FlowInst> flow;
    std::istringstream in(etm4fixture::read_text(etm4fixture::fixture_path("a64", "flow.txt")));
    std::string err;
    EXPECT_TRUE(etm4gen::read_flow(in, &flow, &err)) << err;
    etm4gen::Options o;
    o.ts_every = 4;
    o.ts_start = kLastTick - 999;
    etm4gen::Encoder enc(o);
    EXPECT_TRUE(enc.encode(flow)) << enc.error();
    return enc.frames();
}

// How often a decode's standard error said that the time stopped at a
// timestamp overflow.
size_t overflows_said(const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find("Timestamp overflow:", at)) != std::string::npos; at++) n++;
    return n;
}

// A trace whose timestamps pass, part-way, the largest time the output holds
// (2^64 - 2^40 ps; at 100 MHz the last tick that fits is 1,844,674,297,419,792):
// the times stop at the last good one, the trace says why once, and standard
// error says it too, once, with how many of the decode's instructions were
// given the stopped time, which the packets behind the trace's report show.
// A trace whose first timestamp overflows, decoded in chunks, has it said
// once for the whole trace: every instruction of the decode that says it has
// the stopped time.
TEST(Etm4Timetags, ATimeStoppedByAnOverflowIsSaidOnStandardErrorOnceWithItsCounts) {
    const SwitchValue no_smoothing(XSW_TraceTSSmoothing, 0);
    const Bytes frames = frames_passing_the_last_tick();
    const std::vector<std::string> items = {bool_item("Timestamps", true),
                                            etm4fixture::timestamps_source_item("CoreSight"),
                                            text_item("CoreSight Timestamp Clock Frequency", "100 MHz")};
    const Bytes ts64 = etm4fixture::read_bytes(etm4fixture::fixture_path("a64-ts64", "frames.bin"));
    etm4fixture::FixtureRows table;
    table.add("a64", frames, 0, items, etm4fixture::Decoders::one, etm4fixture::small_outputs);
    table.add("a64-ts64", ts64, 256, items, etm4fixture::Decoders::one, etm4fixture::small_outputs);
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    ASSERT_EQ(outs.size(), 2u);
    const std::vector<TS_Packet>& out = outs[0].packets;
    const std::string& said = outs[0].err;
    // The time stops at the last good one, the largest of all (times never
    // go back); the instructions behind the trace's report given it.
    uint64_t stopped = 0, output = 0, given = 0;
    for (const TS_Packet& p : out)
        if (p.type == TS_PKT_INST) stopped = std::max(stopped, p.u.instr.timetag);
    EXPECT_GT(stopped, (kLastTick - 999) * 10000);
    EXPECT_LE(stopped, kLastTick * 10000);
    size_t reports = 0;
    for (const TS_Packet& p : out) {
        if (p.type == TS_PKT_STRING &&
            std::strncmp(reinterpret_cast<const char*>(p.u.rawdata), "Timestamp overflow", 16) == 0)
            reports++;
        if (p.type != TS_PKT_INST) continue;
        output++;
        if (reports != 0 && p.u.instr.timetag == stopped) given++;
    }
    ASSERT_EQ(reports, 1u);
    EXPECT_GT(given, output / 3);
    EXPECT_NE(said.find("warning: Timestamp overflow: the trace's timestamp 0x"), std::string::npos) << said;
    EXPECT_NE(said.find("stays at the last good one, " + std::to_string(stopped) + " ps: from there on, " +
                        std::to_string(given) + " of the " + std::to_string(output) +
                        " instructions output by this decode were given that time"),
              std::string::npos)
        << said;
    EXPECT_EQ(overflows_said(said), 1u) << said;

    const std::string& said64 = outs[1].err;
    EXPECT_EQ(overflows_said(said64), 1u) << said64;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said64, m, std::regex("timestamp 0xfffffffffffff000 is past .* last good one, 0 ps: "
                                                        "from there on, ([0-9]+) of the ([0-9]+) instructions")))
        << said64;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_NE(m[1], "0");
}

// A time stopped by an overflow stays stopped across chunks: decoded in
// chunks by one decoder or by a fresh one per chunk from the end cookie,
// the trace that passes the last tick part-way and a64-ts64, whose first
// timestamp overflows, give every instruction the time one decode gives
// (the last good one from the overflow on), and the trace says the overflow
// once; standard error says it once for one decoder (a decoder of its own
// says how many of its instructions were given the stopped time).
TEST(Etm4Timetags, ATimeStoppedByAnOverflowStaysStoppedAcrossChunks) {
    const SwitchValue no_smoothing(XSW_TraceTSSmoothing, 0);
    const SwitchValue integer_math(XSW_CoresightTimestampIntegerMath, 1);
    const std::vector<std::string> items = {bool_item("Timestamps", true),
                                            etm4fixture::timestamps_source_item("CoreSight"),
                                            text_item("CoreSight Timestamp Clock Frequency", "100 MHz")};
    const struct {
        const char* fixture;
        Bytes frames;
    } traces[] = {{"a64", frames_passing_the_last_tick()},
                  {"a64-ts64", etm4fixture::read_bytes(etm4fixture::fixture_path("a64-ts64", "frames.bin"))}};
    const size_t chunks[] = {16, 64, 256};
    const etm4fixture::Decoders ways[] = {etm4fixture::Decoders::one, etm4fixture::Decoders::fresh_per_chunk};
    etm4fixture::FixtureRows table;
    for (const auto& t : traces) {
        table.add(t.fixture, t.frames, 0, items, etm4fixture::Decoders::one, etm4fixture::small_outputs);
        for (size_t chunk : chunks)
            for (auto decoders : ways) table.add(t.fixture, t.frames, chunk, items, decoders, etm4fixture::small_outputs);
    }
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    size_t row = 0;
    for (const auto& t : traces) {
        const std::vector<uint64_t> whole = inst_times(outs[row++].packets);
        ASSERT_GT(whole.size(), 300u);
        for (size_t chunk : chunks) {
            for (auto decoders : ways) {
                SCOPED_TRACE(std::string(t.fixture) + " in chunks of " + std::to_string(chunk) +
                             (decoders == etm4fixture::Decoders::one ? " bytes, one decoder" : " bytes, fresh decoders"));
                const etm4fixture::RowOutput& out = outs[row++];
                const std::vector<uint64_t> times = inst_times(out.packets);
                EXPECT_EQ(times.size(), whole.size());
                EXPECT_EQ(etm4fixture::times_differing(times, whole), "");
                const std::vector<std::string> texts = etm4fixture::texts(out.packets);
                EXPECT_EQ(std::count(texts.begin(), texts.end(), "Timestamp overflow. Disabling timestamp calculations."),
                          1);
                if (decoders == etm4fixture::Decoders::one) {
                    EXPECT_EQ(overflows_said(out.err), 1u) << out.err;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The instruction set of an address packet is that of the execution state
// the current context gives (the SF bit of the last Context or Address with
// Context packet): an IS0 address is A64 in AArch64 state and A32 in AArch32
// state, an IS1 address is T32, and in AArch64 state a protocol error.
//
// The code image holds one word, 0xEA000000, from 0x2e00 to 0x3200, which
// means something else in each instruction set (aarch64-linux-gnu-objdump -b
// binary -m aarch64, -m arm, -m arm -M force-thumb):
//   A64  ands x0, x0, x0       no branch: from 0x2e10 the flow runs on to the
//                              end of the image, 252 instructions
//   A32  b <address + 8>       the atoms E E N E take 0x2e10, 0x2e18, 0x2e20
//                              (N: an error) and 0x2e24
//   T32  movs r0, r0 (2 bytes at 0x2e10), then and.w r0, r0, r0 every 4 bytes
// so the instructions decoded after an address of 0x2e10 say in which
// instruction set it was taken.

constexpr uint64_t kCodeStart = 0x2e00, kCodeEnd = 0x3200, kEntry = 0x2e10;

enum class Iset { A64, A32, T32, Refused };  // Refused: "IS1 not supported in AArch64"

struct Step {
    uint64_t addr;
    bool thumb;
    bool executed;
    bool operator==(const Step& o) const { return addr == o.addr && thumb == o.thumb && executed == o.executed; }
};
std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << std::hex << "0x" << s.addr << (s.thumb ? " T32" : "") << (s.executed ? "" : " (not executed)");
}

std::vector<Step> steps(const std::vector<TS_Packet>& packets) {
    std::vector<Step> out;
    for (const TS_Packet& p : packets)
        if (p.type == TS_PKT_INST) out.push_back({p.address, p.u.instr.is16bit != 0, p.u.instr.executed != 0});
    return out;
}

// What the code image gives from kEntry with the atoms E E N E.
std::vector<Step> steps_of(Iset iset) {
    std::vector<Step> out;
    switch (iset) {
    case Iset::A64:
        for (uint64_t a = kEntry; a < kCodeEnd; a += 4) out.push_back({a, false, true});
        break;
    case Iset::A32:
        out = {{0x2e10, false, true}, {0x2e18, false, true}, {0x2e20, false, false}, {0x2e24, false, true}};
        break;
    case Iset::T32:
        out.push_back({kEntry, true, true});
        for (uint64_t a = kEntry + 2; a + 4 <= kCodeEnd; a += 4) out.push_back({a, true, true});
        break;
    case Iset::Refused:
        break;
    }
    return out;
}

const Bytes kAtomsEENE = {0xF7, 0xF7, 0xF6, 0xF7};
// 0x2e10 as an IS0 address: A[8:2] = 0x04, A[15:9] = 0x17, the rest 0; as an
// IS1 address: A[7:1] = 0x08, A[15:8] = 0x2e.
const Bytes kLong64Is0 = {0x9D, 0x04, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kLong32Is0 = {0x9A, 0x04, 0x17, 0x00, 0x00};
const Bytes kShortIs0 = {0x95, 0x84, 0x17};
const Bytes kLong64Is1 = {0x9E, 0x08, 0x2E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kShortIs1 = {0x96, 0x88, 0x2E};
// Address with Context, 64-bit IS0, 0x2e10, AArch64 (non-secure EL1).
const Bytes kA64AddressWithContext = {0x85, 0x04, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31};
// Context with information: non-secure EL1, in AArch64 state (SF) or not.
Bytes context(bool sf) { return {0x81, uint8_t(sf ? 0x31 : 0x21)}; }

// Each kind of address packet, after A-sync, Trace Info and Trace On, with
// the Context packet `ctx` before it.
struct AddressKind {
    const char* what;
    Bytes (*trace)(const Bytes& ctx);
    bool is1;
    // What history entry 0 gives (the only rule before any context, and on a
    // core without AArch64): A64 stays A64, else the packet's IS.
    Iset by_history;
};

const Bytes kStart = cat({async(), kTraceInfo, kTraceOn});

const AddressKind kAddressKinds[] = {
    {"Long Address, 64-bit IS0", [](const Bytes& c) { return cat({kStart, c, kLong64Is0, kAtomsEENE}); }, false,
     Iset::A32},
    {"Long Address, 32-bit IS0", [](const Bytes& c) { return cat({kStart, c, kLong32Is0, kAtomsEENE}); }, false,
     Iset::A32},
    {"Short Address IS0", [](const Bytes& c) { return cat({kStart, c, kShortIs0, kAtomsEENE}); }, false,
     Iset::A32},
    // Tag 0: the address before the context, taken again with its IS.
    {"Exact Match of an IS0 address given before the context",
     [](const Bytes& c) { return cat({kStart, kLong64Is0, c, {0x90}, kAtomsEENE}); }, false, Iset::A32},
    {"Exact Match of an IS1 address given before the context",
     [](const Bytes& c) { return cat({kStart, kLong64Is1, c, {0x90}, kAtomsEENE}); }, true, Iset::T32},
    {"Exact Match of an A64 address",
     [](const Bytes& c) { return cat({kStart, kA64AddressWithContext, c, {0x90}, kAtomsEENE}); }, false,
     Iset::A64},
    // Type 2, E = 2: the address is queued too.
    {"Short Address IS0 after an Exception packet",
     [](const Bytes& c) { return cat({kStart, c, {0x06, 0x44}, kShortIs0, kAtomsEENE}); }, false, Iset::A32},
    {"Short Address IS0 after an A64 address",
     [](const Bytes& c) { return cat({kStart, kA64AddressWithContext, c, kShortIs0, kAtomsEENE}); }, false,
     Iset::A64},
    {"Long Address, 64-bit IS1", [](const Bytes& c) { return cat({kStart, c, kLong64Is1, kAtomsEENE}); }, true,
     Iset::T32},
    {"Short Address IS1", [](const Bytes& c) { return cat({kStart, c, kShortIs1, kAtomsEENE}); }, true,
     Iset::T32},
    // Trace Info clears the address history, not the state the context gave.
    {"Long Address, 64-bit IS0, after a Trace Info that follows the context",
     [](const Bytes& c) { return cat({kStart, c, kTraceInfo, kLong64Is0, kAtomsEENE}); }, false, Iset::A32},
};

Iset expected_iset(const AddressKind& k, bool sf, bool aarch64_core) {
    if (!aarch64_core) return k.by_history;
    if (k.is1) return sf ? Iset::Refused : Iset::T32;
    return sf ? Iset::A64 : Iset::A32;
}

// Sessions over the code image: a core with the "AArch64" flag and one
// without, both fed CoreSight frames from an on-chip buffer, and the AArch64
// core fed by a trace probe that separates the streams. `code_before` is
// more code, placed right below kCodeStart; `max_spec` is the trace unit's
// maximum speculation depth (TRCIDR8).
struct IsetSessions {
    std::string dir, aarch64, aarch32, probe;
    explicit IsetSessions(const Bytes& code_before = {}, uint32_t max_spec = 0) {
        dir = host_test::makeTempDir("etm4iset");
        Bytes image = code_before;
        for (uint64_t a = kCodeStart; a < kCodeEnd; a += 4) image.insert(image.end(), {0x00, 0x00, 0x00, 0xEA});
        char spec[40];
        std::snprintf(spec, sizeof spec, "TRCIDR8(0x060)=0x%08x\n", max_spec);
        write_snapshot(dir, image, kCodeStart - code_before.size(), etm4gen::frames_one_byte_each(kStart, kTraceId),
                       std::string("TRCCONFIGR(0x004)=0x00000000\nTRCIDR0(0x078)=0x28000EA1\nTRCIDR2(0x07A)=0x00000000\n") +
                           spec + "TRCIDR9(0x061)=0x00000020\n");
        std::string error;
        EXPECT_TRUE(convert_snapshot(dir, &error)) << error;
        aarch64 = dir + "/session";
        const std::string init = etm4fixture::read_text(aarch64 + "/init.json");
        aarch32 = dir + "/aarch32";
        probe = dir + "/probe";
        for (const auto& [d, items] : {std::pair(aarch32, std::vector<std::string>{bool_item("AArch64", false)}),
                                       std::pair(probe, etm4fixture::kSeparateStreamsProbe)}) {
            EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
            etm4fixture::write_text(d + "/init.json", etm4fixture::with_items(init, items));
        }
    }
    ~IsetSessions() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// The trace as it reaches the decoder, whole or one trace byte a chunk (so
// that every packet boundary, the one between the Context and the address
// among them, is crossed only by the end cookie). With `whole_first`, its
// first bytes are one chunk all the same: the synchronisation that starts
// every trace here (kStart), whose every cut other tests decode, and which
// would cost a decoder a byte in each row.
std::vector<Bytes> chunks_of(const Bytes& trace, bool probe, bool byte_each, size_t whole_first = 0) {
    whole_first = byte_each ? std::min(whole_first, trace.size()) : 0;
    std::vector<Bytes> pieces;
    if (whole_first != 0) pieces.emplace_back(trace.begin(), trace.begin() + whole_first);
    for (const Bytes& piece : etm4fixture::cut({trace.begin() + whole_first, trace.end()}, byte_each ? 1 : 0))
        pieces.push_back(piece);
    std::vector<Bytes> out;
    for (const Bytes& piece : pieces)
        out.push_back(probe ? etm4fixture::separate_streams_buffer(piece, out.empty())
                            : etm4gen::frames_one_byte_each(piece, kTraceId));
    return out;
}

// Every kind of address packet, after a Context packet with SF set and with
// it clear, on a core with the "AArch64" flag and on one without it, whole
// and chunk by chunk, each chunk decoded by a new decoder from the end
// cookie of the one before; the AArch64 core also through a trace probe's
// separate streams. A core without the flag takes the instruction set from
// the address history as before.
TEST(Etm4AddressInstructionSet, EveryAddressPacketFollowsTheCurrentContext) {
    IsetSessions sessions;
    const struct {
        const char* what;
        const std::string& dir;
        bool aarch64_core;
        bool probe;
    } setups[] = {{"AArch64 core", sessions.aarch64, true, false},
                  {"core without AArch64", sessions.aarch32, false, false},
                  {"AArch64 core, separate streams", sessions.probe, true, true}};
    std::vector<etm4fixture::DecodeRow> rows;
    std::vector<std::pair<std::string, Iset>> wants;  // each row's name and instruction set
    for (const auto& setup : setups)
        for (const AddressKind& kind : kAddressKinds)
            for (bool sf : {true, false})
                for (bool byte_each : {false, true}) {
                    rows.push_back({setup.dir, chunks_of(kind.trace(context(sf)), setup.probe, byte_each, kStart.size()),
                                    byte_each ? etm4fixture::Decoders::fresh_per_chunk : etm4fixture::Decoders::one,
                                    etm4fixture::small_outputs});
                    wants.emplace_back(std::string(setup.what) + ", " + kind.what + (sf ? ", SF set" : ", SF clear") +
                                           (byte_each ? ", a chunk per trace byte" : ", whole"),
                                       expected_iset(kind, sf, setup.aarch64_core));
                }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (size_t n = 0; n < rows.size(); n++) {
        SCOPED_TRACE(wants[n].first);
        const Iset want = wants[n].second;
        EXPECT_EQ(steps(outs[n].packets), steps_of(want));
        const std::vector<std::string> texts = etm4fixture::texts(outs[n].packets);
        const auto said = [&texts](const char* t) { return std::count(texts.begin(), texts.end(), std::string(t)); };
        EXPECT_EQ(said("IS1 not supported in AArch64"), want == Iset::Refused ? 1 : 0);
        EXPECT_EQ(said("N Atom for unconditional branch at 0x2e20"), want == Iset::A32 ? 1 : 0);
    }
}

// A cookie of a decoder that did not keep the execution state lacks it: it
// still loads, and until the next context the address history decides
// (after Trace Info an IS0 address is A32).
TEST(Etm4AddressInstructionSet, ACookieWithoutTheExecutionStateStillLoads) {
    IsetSessions sessions;
    const Bytes trace = kAddressKinds[0].trace(context(true));
    // The cookies are edited in the decoding child: it notes the state each
    // one held, and a cookie without the state ends it.
    const std::string notes = sessions.dir + "/states.txt";
    const auto drop_state = [&notes](JsValue* cookie) {
        JsValue *inst = nullptr, *state = nullptr;
        if (!JsValue_ObjGet(cookie, "instruction_state", &inst) || !JsValue_ObjGet(inst, "execution_state", &state) ||
            state->type != JS_INT)
            std::exit(3);
        std::ofstream(notes, std::ios::app) << state->value.integer << "\n";
        JsValue_ObjRemove(inst, "execution_state", nullptr);
    };
    const std::vector<TS_Packet> out =
        etm4fixture::decode_dir_chunks(sessions.aarch64, chunks_of(trace, false, true),
                                       etm4fixture::Decoders::fresh_per_chunk, etm4fixture::small_outputs, nullptr, testing::_,
                                       drop_state);
    // Unknown (0) up to the Context packet; AArch64 (2) in the one cookie
    // written between it and the address; unknown again after that, as the
    // state was dropped.
    std::string states = etm4fixture::read_text(notes);
    std::replace(states.begin(), states.end(), '\n', ' ');
    EXPECT_THAT(states, testing::MatchesRegex("(0 )+2 (0 )+"));
    EXPECT_EQ(steps(out), steps_of(Iset::A32));
    for (const std::string& t : etm4fixture::texts(out)) EXPECT_EQ(t.find("cookie"), std::string::npos) << t;
}


// ---------------------------------------------------------------------------
// A Cancel or a Discard that takes a context away: what the addresses after
// it mean is decided by the context that still stands.
//
// More code below the address probe of 0x2e00-0x3200 (its words checked with
// aarch64-linux-gnu-objdump -b binary -m aarch64 / -m arm); every other word
// from 0x2000 is an A64 nop (strle r2, [r3, #-31] as A32):
//   0x2000 A64 b.eq 0x2040 | 0x2004 nop | 0x2008 br x1 | 0x2040 eret
//          0x2080-0x208c nop | 0x2090 ret
//   0x2100, 0x2110, ... 0x2140 A64 b.eq (each to the next, 0x10 on; the
//          three nops between run when it is not taken)
//   0x2180 A64 b.eq 0x2190 | 0x2190 nop | 0x2194 wfi | 0x21c0 b.eq 0x21d0
//   0x2200 A32 beq 0x2240 | 0x2204 bx r0 | 0x2240 bx r0
//   0x2300 A32 bx r0 | 0x2340 nop (mov r0, r0) | 0x2344 bx r1
//          0x2380, 0x2384 nop | 0x2388 bx lr
//   0x2500 A64 nop | 0x2504 br x1 | 0x2540 nop | 0x2544 eret

constexpr uint64_t kMoreCode = 0x2000;

Bytes more_code() {
    Bytes image;
    const auto word = [&image](uint64_t at, uint32_t w) {
        for (int i = 0; i < 4; i++) image[size_t(at - kMoreCode) + size_t(i)] = uint8_t(w >> (8 * i));
    };
    image.resize(kCodeStart - kMoreCode);
    for (uint64_t a = kMoreCode; a < kCodeStart; a += 4) word(a, 0xD503201F);
    const uint32_t nop64 = 0xD503201F, br_x1 = 0xD61F0020, eret = 0xD69F03E0, ret = 0xD65F03C0;
    const uint32_t nop32 = 0xE1A00000, bx_r0 = 0xE12FFF10, bx_r1 = 0xE12FFF11, bx_lr = 0xE12FFF1E;
    word(0x2000, 0x54000200);  // b.eq 0x2040
    word(0x2004, nop64);
    word(0x2008, br_x1);
    word(0x2040, eret);
    word(0x2090, ret);
    for (uint64_t a = 0x2100; a <= 0x2140; a += 0x10) word(a, 0x54000080);  // b.eq a + 0x10
    word(0x2180, 0x54000080);                                             // b.eq 0x2190
    word(0x2194, 0xD503207F);                                             // wfi
    word(0x21c0, 0x54000080);                                             // b.eq 0x21d0
    word(0x2200, 0x0A00000E);  // beq 0x2240
    word(0x2204, bx_r0);
    word(0x2240, bx_r0);
    word(0x2300, bx_r0);
    word(0x2340, nop32);
    word(0x2344, bx_r1);
    word(0x2380, nop32);
    word(0x2384, nop32);
    word(0x2388, bx_lr);
    word(0x2500, nop64);
    word(0x2504, br_x1);
    word(0x2540, nop64);
    word(0x2544, eret);
    return image;
}

// Address packets written from the format: IS0 addresses carry bits 8:2 and
// 15:9 in seven-bit bytes, IS1 addresses bits 7:1 and 15:8; then bits 23:16
// and 31:24, and in the 64-bit forms the upper word, little-endian.
Bytes address_bytes(uint8_t header, uint64_t a, bool is1, bool is64) {
    Bytes b = {header};
    if (is1)
        b.insert(b.end(), {uint8_t((a >> 1) & 0x7F), uint8_t(a >> 8)});
    else
        b.insert(b.end(), {uint8_t((a >> 2) & 0x7F), uint8_t((a >> 9) & 0x7F)});
    b.insert(b.end(), {uint8_t(a >> 16), uint8_t(a >> 24)});
    if (is64)
        for (int i = 4; i < 8; i++) b.push_back(uint8_t(a >> (8 * i)));
    return b;
}
Bytes long32(uint64_t a) { return address_bytes(0x9A, a, false, false); }
Bytes long64(uint64_t a) { return address_bytes(0x9D, a, false, true); }
// Address with Context, IS0, with context information `info` (no context ID,
// no VMID).
Bytes with_context32(uint64_t a, uint8_t info) { return cat({address_bytes(0x82, a, false, false), {info}}); }
Bytes with_context64(uint64_t a, uint8_t info) { return cat({address_bytes(0x85, a, false, true), {info}}); }
// Context information: non-secure, EL0 or EL1, SF (bit 4) for AArch64.
constexpr uint8_t kAArch64EL1 = 0x31, kAArch64EL0 = 0x30, kAArch32EL1 = 0x21, kAArch32EL0 = 0x20;
Bytes cancel1(uint8_t n, bool mispredict) { return {uint8_t(mispredict ? 0x2F : 0x2E), n}; }
// Exception, type 2 (a call), E = 1: the address that follows is the return
// address and is not queued.
const Bytes kException = {0x06, 0x05};

// Instructions executed at the addresses, none of them Thumb.
std::vector<Step> executed(std::initializer_list<uint64_t> addrs) {
    std::vector<Step> out;
    for (uint64_t a : addrs) out.push_back({a, false, true});
    return out;
}

struct ProgramRow {
    const char* what;
    Bytes trace;  // after A-sync, Trace Info and Trace On
    std::vector<Step> want;
};

// Programs of the code image in which a branch was traced speculatively into
// a new context that a Cancel then took away, with the instructions the code
// gives for them; and as controls the same without a context taken away.
std::vector<ProgramRow> program_rows() {
    std::vector<Step> row1 = {{0x2000, false, false}};
    for (const Step& s : executed({0x2004, 0x2008, 0x2080, 0x2084, 0x2088, 0x208c, 0x2090})) row1.push_back(s);
    const std::vector<Step> row2 = executed({0x2300, 0x2340, 0x2344, 0x2380, 0x2384, 0x2388});
    const std::vector<Step> row3 = executed({0x2500, 0x2504, 0x2540, 0x2544, 0x2540, 0x2544});
    // A b.eq traced taken into its eret, which returned into AArch32; a
    // Cancel with Mispredict makes the b.eq not taken.
    const auto eret_into = [](uint8_t info) {
        return cat({with_context64(0x2000, kAArch64EL1), kE, kE, with_context32(0x2300, info), kE, long32(0x2340),
                    cancel1(2, true), kE, long64(0x2080), kE, long64(0x2000), commit(3)});
    };
    // A32 code takes an exception into AArch64, which a Cancel takes away.
    const auto exception_into = [](uint8_t info) {
        return cat({with_context32(0x2300, kAArch32EL0), kE, long32(0x2340), commit(1), kException, {0x95, 0x51},
                    with_context64(0x2400, info), kE, long64(0x2500), cancel1(2, false), kE, long32(0x2380), kE,
                    long32(0x2300), commit(2)});
    };
    // An eret traced into AArch32 (a Context packet and an address), taken
    // away; the eret then returns to 0x2540, given by a Long Address or
    // as history entry 1.
    const auto eret_cancelled = [](const Bytes& last_address) {
        return cat({with_context64(0x2500, kAArch64EL1), kE, long64(0x2540), commit(1), kE, context(false),
                    long32(0x2300), kE, cancel1(2, false), kE, last_address, kE, commit(2)});
    };
    return {
        {"an eret into AArch32 cancelled with Mispredict", eret_into(kAArch32EL0), row1},
        {"an exception into AArch64 cancelled", exception_into(kAArch64EL1), row2},
        {"a Context packet into AArch32 cancelled", eret_cancelled(long64(0x2540)), row3},
        {"a Context packet into AArch32 cancelled, then an Exact Match", eret_cancelled({0x91}), row3},
        // Controls.
        {"an eret that stays in AArch64 cancelled with Mispredict", eret_into(kAArch64EL0), row1},
        {"an exception that stays in AArch32 cancelled", exception_into(kAArch32EL1), row2},
        {"a Context packet into AArch32 committed",
         cat({with_context64(0x2500, kAArch64EL1), kE, long64(0x2540), commit(1), kE, context(false), long32(0x2300),
              kE, long32(0x2340), kE, commit(3)}),
         executed({0x2500, 0x2504, 0x2540, 0x2544, 0x2300, 0x2340, 0x2344})},
        {"AArch32 code with a Cancel",
         cat({with_context32(0x2300, kAArch32EL0), kE, long32(0x2340), commit(1), kE, long32(0x2380), cancel1(1, false),
              kE, long32(0x2380), kE, long32(0x2300), commit(2)}),
         row2},
    };
}

// The programs, decoded whole and one trace byte a chunk with a new decoder
// for each chunk (the Cancel then comes in a later Decode than the context
// it takes away, which only the end cookie carries), from an on-chip
// buffer's frames, and whole from a probe's separate streams.
TEST(Etm4CancelledContext, AddressesAfterACancelAreReadInTheContextThatStands) {
    IsetSessions sessions(more_code(), 16);
    std::vector<etm4fixture::DecodeRow> rows;
    std::vector<std::pair<std::string, std::vector<Step>>> wants;  // each row's name and instructions
    for (const ProgramRow& row : program_rows())
        for (bool probe : {false, true})
            for (bool byte_each : {false, true}) {
                // What the cookies carry does not depend on how the bytes
                // came; separate streams cut at every byte are decoded by
                // EveryAddressPacketFollowsTheCurrentContext.
                if (probe && byte_each) continue;
                rows.push_back({probe ? sessions.probe : sessions.aarch64,
                                chunks_of(cat({kStart, row.trace}), probe, byte_each, kStart.size()),
                                byte_each ? etm4fixture::Decoders::fresh_per_chunk : etm4fixture::Decoders::one,
                                etm4fixture::small_outputs});
                wants.emplace_back(std::string(row.what) + (probe ? ", separate streams" : ", frames") +
                                       (byte_each ? ", a chunk per trace byte" : ", whole"),
                                   row.want);
            }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (size_t n = 0; n < rows.size(); n++) {
        SCOPED_TRACE(wants[n].first);
        EXPECT_EQ(steps(outs[n].packets), wants[n].second);
        EXPECT_EQ(etm4fixture::texts(outs[n].packets), std::vector<std::string>{});
    }
}

// What a Cancel or Discard takes away, after a conditional branch traced in
// one execution state: a change into the other one, and the P0 elements it
// came with.
struct StateChange {
    const char* what;
    Bytes (*trace)(bool into_aarch64, int p0_elements);
};
// Each one's addresses are 0x2e10, so that history entry 0 is 0x2e10 (in the
// instruction set the new state gave it) for the address packets after it.
Bytes and_atoms(Bytes b, int n) {
    for (int i = 0; i < n; i++) b.insert(b.end(), kE.begin(), kE.end());
    return b;
}
const StateChange kStateChanges[] = {
    {"a Context packet and a Long Address",
     [](bool sf, int n) { return and_atoms(cat({kE, context(sf), kLong32Is0}), n - 1); }},
    {"a 32-bit Address with Context",
     [](bool sf, int n) { return and_atoms(cat({kE, with_context32(kEntry, sf ? kAArch64EL1 : kAArch32EL1)}), n - 1); }},
    {"an exception and its 64-bit Address with Context",
     [](bool sf, int n) {
         return and_atoms(cat({kException, kShortIs0, with_context64(kEntry, sf ? kAArch64EL1 : kAArch32EL1)}), n - 1);
     }},
    {"an exception return (an E atom) and its 64-bit Address with Context",
     [](bool sf, int n) { return and_atoms(cat({kE, with_context64(kEntry, sf ? kAArch64EL0 : kAArch32EL0)}), n - 1); }},
};

// What takes the change away: each Cancel format, with and without
// Mispredict, of the P0 elements the change came with, and a Discard (the
// branch before it committed first).
struct TakeAway {
    const char* what;
    Bytes packet;
    int p0_elements;
    bool mispredict;
    bool discard;
};
const TakeAway kTakeAways[] = {
    {"Cancel Format 1 of 2", cancel1(2, false), 2, false, false},
    {"Cancel Format 1 of 3 with Mispredict", cancel1(3, true), 3, true, false},
    {"Cancel Format 2 (1, Mispredict)", {0x34}, 1, true, false},
    {"Cancel Format 3 (3, Mispredict)", {0x3A}, 3, true, false},
    {"Discard", {0x00, 0x03}, 2, false, true},
};

// The address packets after it, each the target of a branch that ends at
// 0x2e10 (or of an exception there): the P0 elements they add and their IS.
struct AddressAfter {
    const char* what;
    Bytes trace;
    int p0_elements;
    bool is1;
};
const AddressAfter kAddressesAfter[] = {
    {"Long Address, 64-bit IS0", cat({kE, kLong64Is0}), 1, false},
    {"Long Address, 32-bit IS0", cat({kE, kLong32Is0}), 1, false},
    {"Long Address, 64-bit IS1", cat({kE, kLong64Is1}), 1, true},
    {"Long Address, 32-bit IS1", cat({kE, {0x9B, 0x08, 0x2E, 0x00, 0x00}}), 1, true},
    {"Short Address IS0", cat({kE, kShortIs0}), 1, false},
    {"Short Address IS1", cat({kE, kShortIs1}), 1, true},
    {"Exact Match of entry 0", cat({kE, {0x90}}), 1, false},
    {"Short Address IS0 after an Exception packet", cat({kE, {0x06, 0x44}, kShortIs0}), 2, false},
};

// Every state change, taken away by every Cancel format and by a Discard,
// from AArch64 and from AArch32, then every kind of address packet: the
// address is read in the state before the change (IS1 is refused in
// AArch64), and the code there decodes so; the branch before the change
// gives its instructions as the code image has them, not taken where a
// Mispredict came. From an on-chip buffer's frames and from a probe's
// separate streams.
TEST(Etm4CancelledContext, EveryCancelAndDiscardPutsBackTheStateForEveryAddressPacket) {
    IsetSessions sessions(more_code(), 16);
    const struct {
        const char* what;
        bool aarch64;
        Bytes start;
        std::vector<Step> taken, not_taken;  // the branch at the start and the one after it
    } starts[] = {
        {"from AArch64", true, with_context64(0x2000, kAArch64EL1), executed({0x2000, 0x2040}),
         {{0x2000, false, false}, {0x2004, false, true}, {0x2008, false, true}}},
        {"from AArch32", false, with_context32(0x2200, kAArch32EL1), executed({0x2200, 0x2240}),
         {{0x2200, false, false}, {0x2204, false, true}}},
    };
    // The probe's separate streams hand the decoder the same packets as the
    // frames do, whole: each start, change and take-away goes through them
    // once, with the kinds of address after it taken in turn.
    std::vector<etm4fixture::DecodeRow> rows;
    std::vector<std::pair<std::string, std::vector<Step>>> wants;  // each row's name and instructions
    std::vector<bool> refused;
    size_t turn = 0;
    for (const auto& start : starts)
        for (const StateChange& change : kStateChanges)
            for (const TakeAway& away : kTakeAways) {
                const AddressAfter& through_probe = kAddressesAfter[turn++ % std::size(kAddressesAfter)];
                for (const AddressAfter& after : kAddressesAfter)
                    for (bool probe : {false, true}) {
                        if (probe && &after != &through_probe) continue;
                        const Bytes trace =
                            cat({kStart, start.start, kE, away.discard ? commit(1) : Bytes{},
                                 change.trace(!start.aarch64, away.p0_elements), away.packet, after.trace, kAtomsEENE,
                                 commit(uint8_t((away.discard ? 0 : 1) + after.p0_elements + 4))});
                        const Iset iset = after.is1 ? (start.aarch64 ? Iset::Refused : Iset::T32)
                                                    : (start.aarch64 ? Iset::A64 : Iset::A32);
                        // A refused address resynchronises the stream: what
                        // was committed before it is all there is (the first
                        // branch, committed before a Discard).
                        std::vector<Step> want = away.mispredict ? start.not_taken : start.taken;
                        if (iset == Iset::Refused) want.resize(away.discard ? 1 : 0);
                        for (const Step& s : steps_of(iset)) want.push_back(s);
                        rows.push_back({probe ? sessions.probe : sessions.aarch64, chunks_of(trace, probe, false),
                                        etm4fixture::Decoders::one, etm4fixture::small_outputs});
                        wants.emplace_back(std::string(start.what) + ", " + change.what + ", " + away.what + ", " +
                                               after.what + (probe ? ", separate streams" : ", frames"),
                                           want);
                        refused.push_back(iset == Iset::Refused);
                    }
            }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (size_t n = 0; n < rows.size(); n++) {
        SCOPED_TRACE(wants[n].first);
        EXPECT_EQ(steps(outs[n].packets), wants[n].second);
        const std::vector<std::string> texts = etm4fixture::texts(outs[n].packets);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "IS1 not supported in AArch64"), refused[n] ? 1 : 0);
    }
}


// A cookie of a decoder that did not keep, with each context element, the
// state before it still loads; a Cancel that takes such a context away then
// leaves the state unknown (until the next context the address history
// decides), never the state of the context taken away.
TEST(Etm4CancelledContext, ACookieWithoutTheStateBeforeAContextStillLoads) {
    IsetSessions sessions(more_code(), 16);
    const ProgramRow row = program_rows()[2];
    // The cookies are edited in the decoding child: it notes the state each
    // one held and drops the state before every context element.
    const std::string notes = sessions.dir + "/states.txt";
    const auto drop_state_before = [&notes](JsValue* cookie) {
        JsValue *inst = nullptr, *state = nullptr, *queue = nullptr;
        if (!JsValue_ObjGet(cookie, "instruction_state", &inst) || !JsValue_ObjGet(inst, "execution_state", &state) ||
            state->type != JS_INT || !JsValue_ObjGet(inst, "elem_queue", &queue))
            std::exit(3);
        std::ofstream(notes, std::ios::app) << state->value.integer << "\n";
        for (u32 i = 0; i < queue->count; i++) JsValue_ObjRemove(queue->value.elements[i], "execution_state_before", nullptr);
    };
    const std::vector<TS_Packet> out =
        etm4fixture::decode_dir_chunks(sessions.aarch64, chunks_of(cat({kStart, row.trace}), false, true),
                                       etm4fixture::Decoders::fresh_per_chunk, etm4fixture::small_outputs, nullptr, testing::_,
                                       drop_state_before);
    // Unknown (0) up to the Address with Context, AArch64 (2) up to the
    // Context packet, AArch32 (1) up to the Cancel, unknown after it.
    std::string states = etm4fixture::read_text(notes);
    std::replace(states.begin(), states.end(), '\n', ' ');
    EXPECT_THAT(states, testing::MatchesRegex("(0 )+(2 )+(1 )+(0 )+"));
    // History entry 0 was the A32 address in the context taken away: the
    // eret's return address is read as A32, and the A64 code there runs on
    // as A32 up to the first A32 branch, the b at 0x2e00.
    std::vector<Step> want = executed({0x2500, 0x2504, 0x2540, 0x2544});
    for (uint64_t a = 0x2540; a <= kCodeStart; a += 4) want.push_back({a, false, true});
    EXPECT_EQ(steps(out), want);
    for (const std::string& t : etm4fixture::texts(out)) EXPECT_EQ(t.find("cookie"), std::string::npos) << t;
}

// ---------------------------------------------------------------------------
// Code below the address probe for the end of a speculative trace and for
// one address run in both instruction sets (checked with
// aarch64-linux-gnu-objdump -b binary -m aarch64 / -m arm):
//   0x2c00 add x0, x0, #1 | 0x2c04 subs x1, x1, #1 | 0x2c08 b.ne 0x2c00
//   0x2c0c ret
//   0x2d00 A64: ands x1, x0, x0 | nop    | b 0x2d10       | (undefined) | ret
//          A32: b 0x2d0c        | strle  | strne          | bx lr       | ldrble
//          (0x2d00 to 0x2d10)

constexpr uint64_t kLowCode = 0x2c00;

Bytes low_code() {
    Bytes image(kCodeStart - kLowCode, 0);
    const auto word = [&image](uint64_t at, uint32_t w) {
        for (int i = 0; i < 4; i++) image[size_t(at - kLowCode) + size_t(i)] = uint8_t(w >> (8 * i));
    };
    word(0x2c00, 0x91000400);  // add x0, x0, #1
    word(0x2c04, 0xF1000421);  // subs x1, x1, #1
    word(0x2c08, 0x54FFFFC1);  // b.ne 0x2c00
    word(0x2c0c, 0xD65F03C0);  // ret
    word(0x2d00, 0xEA000001);  // A64 ands x1, x0, x0; A32 b 0x2d0c
    word(0x2d04, 0xD503201F);  // A64 nop; A32 strle r2, [r3, #-31]
    word(0x2d08, 0x14000002);  // A64 b 0x2d10; A32 strne r0, [r0], #-2
    word(0x2d0c, 0xE12FFF1E);  // A32 bx lr
    word(0x2d10, 0xD65F03C0);  // A64 ret
    return image;
}

Bytes repeated(const Bytes& b, int n) {
    Bytes out;
    for (int i = 0; i < n; i++) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The loop at 0x2c00 run the given number of times, each time taken back.
std::vector<Step> loop_runs(int n) {
    std::vector<Step> out;
    for (int i = 0; i < n; i++)
        for (uint64_t a : {0x2c00, 0x2c04, 0x2c08}) out.push_back({a, false, true});
    return out;
}

// A trace unit that traces speculatively (up to 4 P0 elements uncommitted)
// whose last P0 elements are never committed: neither by a Commit packet
// nor by the depth rule, which commits the oldest ones only when more than
// 4 are outstanding. At the end of the trace they are discarded; only the
// committed iterations of the loop at 0x2c00 are output. Whole, one trace
// byte a Decode (one decoder, and a new decoder for each Decode from the
// end cookie of the one before), from a probe's separate streams, and
// with the decoder stopping with a full buffer again and again, each stop
// continued from its end cookie (by the same decoder, and by a new one).
TEST(Etm4EndOfTrace, WhatIsNeverCommittedIsNotOutput) {
    IsetSessions sessions(low_code(), 4);
    // Trace Info with SPEC: the 4 elements that stand uncommitted.
    const Bytes resync = cat({async(), {0x01, 0x04, 4}});
    const struct {
        const char* what;
        Bytes trace;
        int committed;
    } rows[] = {
        // 3 E, 2 committed; 8 E, 5 committed by the depth rule; 1
        // committed: 3 left.
        {"two Commits and the depth rule", cat({repeated(kE, 3), commit(2), repeated(kE, 8), commit(1)}), 8},
        // 2 committed by the depth rule, 2 more after the Trace Info, 1 by
        // the Commit: 3 left.
        {"a Trace Info between", cat({repeated(kE, 6), resync, repeated(kE, 2), commit(1)}), 5},
        // The exception (its return address 0x2c04) is left.
        {"an exception left", cat({repeated(kE, 2), commit(2), kException, long64(0x2c04)}), 2},
        {"nothing committed, as many as the depth", repeated(kE, 4), 0},
        // Controls.
        {"all committed", cat({repeated(kE, 3), commit(3)}), 3},
        {"the depth rule alone", repeated(kE, 10), 6},
    };
    const auto full_often = [](TracePlugin*, size_t) { gen_switch_values[XSW_ETM4ReturnFullRandomly] = 1; };
    struct Way {
        const char* what;
        bool probe, byte_each;
        etm4fixture::Decoders decoders;
        bool continue_full;
    };
    // The continued ones last: the switch stays set for the rows after them.
    const Way ways[] = {
        {"whole", false, false, etm4fixture::Decoders::one, false},
        {"a Decode per trace byte", false, true, etm4fixture::Decoders::one, false},
        {"a Decode per trace byte, each by a new decoder", false, true, etm4fixture::Decoders::fresh_per_chunk, false},
        {"separate streams", true, false, etm4fixture::Decoders::one, false},
        {"stopped full and continued", false, false, etm4fixture::Decoders::one, true},
        {"stopped full and continued, each by a new decoder", false, false, etm4fixture::Decoders::fresh_per_chunk,
         true},
    };
    std::vector<etm4fixture::DecodeRow> table;
    std::vector<std::string> names;
    for (const Way& way : ways)
        for (const auto& row : rows) {
            table.push_back({way.probe ? sessions.probe : sessions.aarch64,
                             chunks_of(cat({kStart, with_context64(kLowCode, kAArch64EL1), row.trace}), way.probe,
                                       way.byte_each),
                             way.decoders, way.continue_full ? full_often : std::function<void(TracePlugin*, size_t)>{},
                             {}, way.continue_full});
            names.push_back(std::string(way.what) + ", " + row.what);
        }
    const std::vector<etm4fixture::RowOutput> out = etm4fixture::decode_rows(table);
    ASSERT_EQ(out.size(), table.size());
    for (size_t i = 0; i < out.size(); i++) {
        SCOPED_TRACE(names[i]);
        const auto& row = rows[i % std::size(rows)];
        EXPECT_EQ(steps(out[i].packets), loop_runs(row.committed));
        EXPECT_EQ(etm4fixture::texts(out[i].packets), std::vector<std::string>{});
        EXPECT_EQ(out[i].results.back().stop_reason, DECODE_STOP_FINISHED);
    }
    // Each continued way did stop with a full buffer.
    for (size_t way = 0; way < std::size(ways); way++) {
        if (!ways[way].continue_full) continue;
        size_t full = 0;
        for (size_t i = way * std::size(rows); i < (way + 1) * std::size(rows); i++)
            for (const etm4fixture::ChunkResult& r : out[i].results) full += r.stop_reason == DECODE_STOP_OUTPUT_FULL;
        EXPECT_GE(full, 3u) << ways[way].what;
    }
}

// One address run in one instruction set and later entered in the other,
// on a trace unit that does not trace speculatively: each visit is the code
// as its own instruction set reads it (the objdump listing above), however
// the decoder cached the first one. The Exact Match takes the address
// given in AArch32 state again after a Context packet into AArch64. The
// controls enter the address in one state only.
TEST(Etm4InstructionSetCache, OneAddressIsReadInTheInstructionSetOfEachVisit) {
    IsetSessions sessions(low_code(), 0);
    const Bytes a32 = with_context32(0x2d00, kAArch32EL1), a64 = with_context64(0x2d00, kAArch64EL1);
    const Bytes ee = cat({kE, kE});
    const std::vector<Step> as_a32 = executed({0x2d00, 0x2d0c});
    const std::vector<Step> as_a64 = executed({0x2d00, 0x2d04, 0x2d08, 0x2d10});
    const auto both = [](const std::vector<Step>& first, const std::vector<Step>& second) {
        std::vector<Step> out = first;
        out.insert(out.end(), second.begin(), second.end());
        return out;
    };
    const struct {
        const char* what;
        Bytes trace;
        std::vector<Step> want;
    } rows[] = {
        {"A32, then A64", cat({a32, ee, a64, ee}), both(as_a32, as_a64)},
        {"A64, then A32", cat({a64, ee, a32, ee}), both(as_a64, as_a32)},
        {"A32, then an Exact Match of it in AArch64", cat({a32, ee, context(true), {0x90}, ee}), both(as_a32, as_a64)},
        // Controls.
        {"A32 twice", cat({a32, ee, a32, ee}), both(as_a32, as_a32)},
        {"A64 twice", cat({a64, ee, a64, ee}), both(as_a64, as_a64)},
        {"A32, then an Exact Match of it in AArch32", cat({a32, ee, {0x90}, ee}), both(as_a32, as_a32)},
    };
    std::vector<etm4fixture::DecodeRow> table;
    for (bool probe : {false, true})
        for (const auto& row : rows)
            table.push_back({probe ? sessions.probe : sessions.aarch64, chunks_of(cat({kStart, row.trace}), probe, false)});
    const std::vector<etm4fixture::RowOutput> out = etm4fixture::decode_rows(table);
    ASSERT_EQ(out.size(), table.size());
    for (size_t i = 0; i < out.size(); i++) {
        const auto& row = rows[i % std::size(rows)];
        SCOPED_TRACE(std::string(row.what) + (i < std::size(rows) ? ", frames" : ", separate streams"));
        EXPECT_EQ(steps(out[i].packets), row.want);
        EXPECT_EQ(etm4fixture::texts(out[i].packets), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------
// Mispredict, Cancel and their atoms, and what a Cancel takes away, against
// the b.eq chain from 0x2100 (each branch to the one 0x10 on, with three
// nops between that run when it is not taken) and the code at 0x2180.

// The instructions of the chain from 0x2100 for the atoms, in order: each
// b.eq (not executed for an N, after which the next atom runs the three
// nops before its branch).
std::vector<Step> chain(const std::string& atoms) {
    std::vector<Step> out;
    uint64_t at = 0x2100;
    for (size_t i = 0; i < atoms.size(); i++, at += 0x10) {
        if (i > 0 && atoms[i - 1] == 'N')
            for (uint64_t nop = at - 0xc; nop < at; nop += 4) out.push_back({nop, false, true});
        out.push_back({at, false, atoms[i] == 'E'});
    }
    return out;
}

Bytes atoms_of(const std::string& atoms) {
    Bytes out;
    for (const char a : atoms) out.push_back(a == 'E' ? kE[0] : kN[0]);
    return out;
}

Bytes joined(const std::vector<Bytes>& pieces) {
    Bytes out;
    for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

// The instructions of a trace whose rows each start at `start`, row by row:
// a row ends where the next one comes to `start`.
std::vector<std::vector<Step>> rows_from(const std::vector<Step>& steps, uint64_t start) {
    std::vector<std::vector<Step>> out;
    for (const Step& s : steps) {
        if (out.empty() || s.addr == start) out.emplace_back();
        out.back().push_back(s);
    }
    return out;
}

// The pieces of a trace in frames, a chunk a piece: each boundary between
// two pieces is crossed by the end cookie.
std::vector<Bytes> chunk_a_piece(const std::vector<Bytes>& pieces) {
    std::vector<Bytes> out;
    for (const Bytes& piece : pieces)
        if (!piece.empty()) out.push_back(etm4gen::frames_one_byte_each(piece, kTraceId));
    return out;
}

// Every Mispredict, Cancel Format 2 and Cancel Format 3 packet, after atoms
// traced before it: the atoms the packet carries are older than its Cancel
// and its Mispredict (a trace unit folds the atoms it has not yet output
// into the packet that cancels or mispredicts). They are queued, the Cancel
// takes its count back from the newest, then the Mispredict inverts the
// newest atom left; the atoms that stand are those of the chain's branches.
// A Cancel Format 1 with Mispredict as a control.
TEST(Etm4SpeculationPackets, TheAtomsOfACancelOrMispredictComeBeforeIt) {
    IsetSessions sessions(more_code(), 16);
    const struct {
        const char* what;
        const char* before;
        Bytes packet;
        const char* stand;
    } rows[] = {
        {"Mispredict", "EE", {0x30}, "EN"},
        {"Mispredict with an E atom", "EE", {0x31}, "EEN"},
        {"Mispredict with two E atoms", "NE", {0x32}, "NEEN"},
        {"Mispredict with an N atom", "EE", {0x33}, "EEE"},
        {"Cancel Format 2", "ENE", {0x34}, "EE"},
        {"Cancel Format 2 with an E atom", "EEE", {0x35}, "EEN"},
        {"Cancel Format 2 with two E atoms", "NEE", {0x36}, "NEEN"},
        {"Cancel Format 2 with an N atom", "EEN", {0x37}, "EEE"},
        {"Cancel Format 3 of 2", "EEE", {0x38}, "N"},
        {"Cancel Format 3 of 2 with an E atom", "EEE", {0x39}, "EN"},
        {"Cancel Format 3 of 3", "NEEE", {0x3A}, "E"},
        {"Cancel Format 3 of 3 with an E atom", "EEEE", {0x3B}, "EN"},
        {"Cancel Format 3 of 4", "EEEEE", {0x3C}, "N"},
        {"Cancel Format 3 of 4 with an E atom", "ENEEE", {0x3D}, "EE"},
        {"Cancel Format 3 of 5", "EEEEEE", {0x3E}, "N"},
        {"Cancel Format 3 of 5 with an E atom", "EEEEEE", {0x3F}, "EN"},
        {"Cancel Format 1 of 2 with Mispredict", "EEE", cancel1(2, true), "N"},
    };
    // The rows one after another in one trace: each starts at the b.eq at
    // 0x2100 and ends with an E atom on the next branch of the chain (an
    // address right after an atom a Mispredict made N is not taken) and a
    // Commit of what stands, so that the next row's Cancel finds only its
    // own atoms. Decoded whole from frames and from a probe's separate
    // streams, and cut around every packet, each part continued from the end
    // cookie of the one before. (A decoder costs more to make than these
    // decodes: the sanitizers' build takes a tenth of a second for one.)
    std::vector<Bytes> pieces = {kStart};
    for (const auto& row : rows)
        for (const Bytes& piece : {with_context64(0x2100, kAArch64EL1), atoms_of(row.before), row.packet,
                                   cat({kE, commit(uint8_t(std::string(row.stand).size() + 1))})})
            pieces.push_back(piece);
    const Bytes trace = joined(pieces);
    const char* const hows[] = {"frames, whole", "separate streams, whole", "frames, cut around every packet"};
    const std::vector<etm4fixture::RowOutput> out = etm4fixture::decode_rows(
        {{sessions.aarch64, chunks_of(trace, false, false), etm4fixture::Decoders::fresh_per_chunk},
         {sessions.probe, chunks_of(trace, true, false), etm4fixture::Decoders::fresh_per_chunk},
         {sessions.aarch64, chunk_a_piece(pieces), etm4fixture::Decoders::one}});
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < out.size(); i++) {
        SCOPED_TRACE(hows[i]);
        const std::vector<std::vector<Step>> got = rows_from(steps(out[i].packets), 0x2100);
        ASSERT_EQ(got.size(), std::size(rows));
        for (size_t r = 0; r < got.size(); r++)
            EXPECT_EQ(got[r], chain(rows[r].stand + std::string("E"))) << rows[r].what;
        EXPECT_EQ(etm4fixture::texts(out[i].packets), std::vector<std::string>{});
    }
}

size_t events_of(const std::vector<TS_Packet>& out, u32 event) {
    return size_t(std::count_if(out.begin(), out.end(),
                                [event](const TS_Packet& p) { return p.type == TS_PKT_EVENT && p.u.event == event; }));
}
constexpr u32 kReturnFromException = 65;
const Bytes kExceptionReturn = {0x07};

// An Exception Return packet traced after a P0 element that a Cancel or a
// Discard takes away goes with it: no "Return From Exception" event is said
// for it. One traced before the oldest P0 element taken away stays.
TEST(Etm4SpeculationPackets, AnExceptionReturnAfterWhatACancelTakesGoesWithIt) {
    IsetSessions sessions(more_code(), 16);
    const struct {
        const char* what;
        Bytes trace;
        size_t events;
    } rows[] = {
        {"after the P0 elements a Cancel takes", cat({kE, kE, kExceptionReturn, kE, cancel1(2, false), commit(1)}), 0},
        {"before them", cat({kE, kExceptionReturn, kE, kE, cancel1(2, false), commit(1)}), 1},
        {"after the P0 elements a Cancel Format 3 takes", cat({kE, kE, kExceptionReturn, kE, {0x38}, commit(1)}), 0},
        {"after the P0 element a Discard takes", cat({kE, commit(1), kE, kExceptionReturn, {0x00, 0x03}}), 0},
        {"committed", cat({kE, kExceptionReturn, kE, commit(2)}), 1},
    };
    std::vector<etm4fixture::DecodeRow> table;
    for (const auto& row : rows)
        for (bool byte_each : {false, true})
            table.push_back({sessions.aarch64,
                             chunks_of(cat({kStart, with_context64(0x2100, kAArch64EL1), row.trace}), false, byte_each),
                             byte_each ? etm4fixture::Decoders::fresh_per_chunk : etm4fixture::Decoders::one,
                             etm4fixture::small_outputs});
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(table);
    size_t n = 0;
    for (const auto& row : rows)
        for (bool byte_each : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (byte_each ? ", a chunk per trace byte" : ", whole"));
            const std::vector<TS_Packet>& out = outs[n++].packets;
            EXPECT_EQ(events_of(out, kReturnFromException), row.events);
            EXPECT_EQ(etm4fixture::texts(out), std::vector<std::string>{});
        }
}

// An exception whose own address packet is an Address with Context: the
// context is part of the exception. A Cancel or a Discard that takes the
// exception away takes the context too, and the execution state it set: the
// A64 code after it is read as A64 (b.eq 0x2100 and 0x2110 taken, the Long
// Address to a b.eq of the chain). The exception's address a Long Address
// with the Address with Context after it, as a control; and the exception
// committed, whose context stands: the Long Address after it is read as A32
// (the beq at 0x2200). Whole, and a chunk a packet (the Exception packet
// cut after its header), each continued from the end cookie of the one
// before, so that the context waits for its exception there too.
TEST(Etm4SpeculationPackets, ACancelledExceptionTakesTheContextOfItsAddress) {
    IsetSessions sessions(more_code(), 16);
    const Bytes discard = {0x00, 0x03};
    // The trace's packets after the start; the Exception packet in two
    // pieces, its header and its address packet.
    const struct {
        const char* what;
        std::vector<Bytes> pieces;
        std::vector<Step> want;
    } rows[] = {
        {"its Long Address, an Address with Context after it, cancelled",
         {kException, long32(0x2300), with_context32(0x2300, kAArch32EL1), cancel1(1, false), kE, long32(0x2140), kE,
          commit(2)},
         executed({0x2100, 0x2110, 0x2140})},
        {"its Address with Context, cancelled",
         {kException, with_context32(0x2300, kAArch32EL1), cancel1(1, false), kE, long32(0x2130), kE, commit(2)},
         executed({0x2100, 0x2110, 0x2130})},
        {"its Address with Context, discarded",
         {kException, with_context32(0x2300, kAArch32EL1), discard, long32(0x2120), kE, commit(1)},
         executed({0x2100, 0x2120})},
        {"its Address with Context, committed",
         {kException, with_context32(0x2110, kAArch32EL1), commit(1), long32(0x2200), kE, commit(1)},
         executed({0x2100, 0x2200})},
    };
    // The rows one after another in one trace, each from the b.eq at 0x2100
    // in AArch64. The control comes first, as a row decoded wrong can leave
    // the decoder's state wrong for the rows after it; and each row's Long
    // Address leads to code no row before it decoded, so that none is read
    // from what the decoder kept of an earlier row.
    std::vector<Bytes> pieces = {kStart};
    for (const auto& row : rows) {
        pieces.push_back(cat({with_context64(0x2100, kAArch64EL1), kE, commit(1)}));
        pieces.insert(pieces.end(), row.pieces.begin(), row.pieces.end());
    }
    const char* const hows[] = {"whole", "a chunk a packet"};
    const std::vector<etm4fixture::RowOutput> out = etm4fixture::decode_rows(
        {{sessions.aarch64, chunks_of(joined(pieces), false, false), etm4fixture::Decoders::fresh_per_chunk},
         {sessions.aarch64, chunk_a_piece(pieces), etm4fixture::Decoders::one}});
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < out.size(); i++) {
        SCOPED_TRACE(hows[i]);
        const std::vector<std::vector<Step>> got = rows_from(steps(out[i].packets), 0x2100);
        ASSERT_EQ(got.size(), std::size(rows));
        for (size_t r = 0; r < got.size(); r++) EXPECT_EQ(got[r], rows[r].want) << rows[r].what;
        EXPECT_EQ(etm4fixture::texts(out[i].packets), std::vector<std::string>{});
    }
}

// A trace cut in two and decoded side by side: the first part ends with a
// speculative E atom on the b.eq at 0x2180 (after one committed) and what came
// after it; the second part starts where the trace unit synchronised again
// (A-sync, a Trace Info that keeps the one speculative element, an Address
// with Context into AArch32), and then cancels that atom, so that all that
// came after it is taken away, and goes on at 0x21c0 in AArch64. The first
// part, decoded up to where the second synchronised, learns of the Cancel only
// from its end cookie, and must take away the same: its output and that of the
// second part are those of the whole trace decoded at once. What came after
// the atom: a Trace On and an address (which, standing, would give the code
// from the b.eq's target up to the wfi as run before trace went off), an
// Exception Return and an Address with Context (whose Return From Exception
// event would be said), and an Address with Context into AArch32 (which would
// leave the first part's state in AArch32).
TEST(Etm4SpeculationPackets, AnEndCookieTakesAwayWhatTheCancelAfterTheChunkTakes) {
    IsetSessions sessions(more_code(), 16);
    const struct {
        const char* what;
        Bytes after;
    } rows[] = {
        {"a Trace On and a Long Address", cat({kTraceOn, long64(0x2500)})},
        {"an Exception Return and an Address with Context",
         cat({kExceptionReturn, with_context64(0x2500, kAArch64EL0)})},
        {"an Address with Context into AArch32", with_context32(0x2300, kAArch32EL0)},
    };
    // Trace Info with the P0 key 2 and one speculative element.
    const Bytes trace_info = {0x01, 0x06, 0x02, 0x01};
    const Bytes second = cat({async(), trace_info, with_context32(0x2300, kAArch32EL1), cancel1(1, false),
                              with_context64(0x21c0, kAArch64EL1), kE, commit(1)});
    const std::vector<Step> want = executed({0x2180, 0x21c0});
    // Each row decoded whole, then side by side.
    std::vector<etm4fixture::DecodeRow> table;
    for (const auto& row : rows) {
        const Bytes first = cat({kStart, with_context64(0x2180, kAArch64EL1), kE, commit(1), kE, row.after});
        table.push_back({sessions.aarch64, chunks_of(cat({first, second}), false, false), etm4fixture::Decoders::one,
                         etm4fixture::small_outputs});
        table.push_back({sessions.aarch64,
                         {etm4gen::frames_one_byte_each(first, kTraceId), etm4gen::frames_one_byte_each(second, kTraceId)},
                         etm4fixture::Decoders::side_by_side,
                         etm4fixture::small_outputs});
    }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(table);
    for (size_t r = 0; r < std::size(rows); r++) {
        SCOPED_TRACE(rows[r].what);
        const std::vector<TS_Packet>& whole = outs[2 * r].packets;
        EXPECT_EQ(steps(whole), want);
        const std::string& first_end = outs[2 * r + 1].end_cookie;
        const std::vector<TS_Packet>& side_by_side = outs[2 * r + 1].packets;
        EXPECT_EQ(steps(side_by_side), want);
        EXPECT_EQ(events_of(whole, kReturnFromException), 0u);
        EXPECT_EQ(events_of(side_by_side, kReturnFromException), 0u);
        EXPECT_EQ(etm4fixture::texts(side_by_side), etm4fixture::texts(whole));
        // The first part ends where the committed b.eq left the code, in
        // AArch64.
        UTString error;
        JsValue* cookie = JsParse(first_end.c_str(), &error);
        JsValue* inst = nullptr;
        u8 state = 0;
        u64 pc = 0;
        EXPECT_TRUE(JsValue_ObjGet(cookie, "instruction_state", &inst) &&
                    JsValue_ObjGetUint8(inst, "execution_state", &state) && JsValue_ObjGetUint64(cookie, "cur_pc", &pc))
            << first_end;
        EXPECT_EQ(state, ETM4_EXEC_AARCH64);
        EXPECT_EQ(pc, 0x2190u);
        JsValue_Free(cookie);
    }
}

}  // namespace
