// The ETMv4 trace fixtures and their encoder.
//
// Each fixture under tests/etm4/fixtures/<name> holds a real program
// (demo.elf), its recorded instruction flow (flow.txt), the ETMv4 trace made
// from it by tools/etm4gen (trace.bin, frames.bin), the instructions a
// decoder must report (expected.json) and a stand-alone session to replay
// (init.json, messages.json, data.bin). The demo fixtures are an AArch32
// program recorded under qemu-arm; the a64 ones an AArch64 program recorded
// under qemu-aarch64, traced with return stack, speculation, cycle counts,
// overflows, 64-bit timestamps and Ignore packets.
//
// The first groups check the fixtures and the encoder against a small
// independent packet walker, so that a broken fixture is caught before it
// is blamed on the decoder. The last groups replay each session through the
// plug-in host and compare the decoded instructions with the expected list,
// with the trace in one chunk and cut at every byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "etm4_encoder.h"
#include "base/full_targets.h"
#include "base/gen_dirs.h"
#include "base/gen_mem.h"
#include "base/test_child_run.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/decode/ts_packet.h"
#include "host/plugin/trace_plugin.h"
#include "host/standalone/direct_driver.h"
#include "util/ut_string.h"

#include "etm4/etm4_plugin.h"
#include "etm4_fixture_support.h"
#include "etm4_replay_support.h"

namespace {

using etm4fixture::deformat;
using etm4fixture::fixture_path;
using etm4fixture::kAbsoluteTimestampAtStart;
using etm4fixture::kSeparateStreamsProbe;
using etm4fixture::make_session_dir;
using etm4fixture::probe_events;
using etm4fixture::read_bytes;
using etm4fixture::read_packets;
using etm4fixture::read_text;
using etm4fixture::separate_streams_buffer;

using etm4gen::FlowInst;
using etm4gen::Isa;
using etm4gen::Kind;

const char* const kFixtures[] = {"demo", "demo-commit"};
const char* const kA64Fixtures[] = {"a64", "a64-spec", "a64-cycles", "a64-overflow", "a64-ts64"};
// Every fixture the decoder must turn back into its flow.
const char* const kRoundTrips[] = {"demo",       "demo-commit",  "a64",     "a64-spec",
                                   "a64-cycles", "a64-overflow", "a64-ts64"};

std::vector<FlowInst> read_flow(const std::string& path) {
    std::vector<FlowInst> flow;
    std::istringstream in(read_text(path));
    std::string err;
    EXPECT_TRUE(etm4gen::read_flow(in, &flow, &err)) << path << ":" << err;
    return flow;
}

struct ExpectedEntry {
    uint64_t addr;
    bool thumb;
    bool executed;
};

std::vector<ExpectedEntry> read_expected(const std::string& path, std::vector<size_t>* gaps = nullptr) {
    std::vector<ExpectedEntry> out;
    UTString err;
    std::string text = read_text(path);
    JsValue* root = JsParse(text.c_str(), &err);
    if (!root)
        return out;
    JsValue* gap_list = nullptr;
    if (gaps && JsValue_ObjGet(root, "gaps_before", &gap_list) && JsValue_IsArray(gap_list))
        for (u32 i = 0; i < gap_list->count; i++)
            gaps->push_back(size_t(gap_list->value.elements[i]->value.integer));
    JsValue* arr = nullptr;
    if (JsValue_ObjGet(root, "instructions", &arr) && JsValue_IsArray(arr)) {
        for (u32 i = 0; i < arr->count; i++) {
            const JsValue* e = arr->value.elements[i];
            u64 addr = 0;
            u8 executed = 0;
            const char* isa = "";
            JsValue_ObjGetUint64(e, "addr", &addr);
            JsValue_ObjGetBool(e, "executed", &executed);
            JsValue_ObjGetStr(e, "isa", &isa);
            out.push_back({addr, std::string(isa) == "T32", executed != 0});
        }
    }
    JsValue_Free(root);
    return out;
}

// What a trace says, by an independent reading of the packets the encoder
// uses: the atoms in order, the addresses of the address packets (after
// expanding them against the address history) and the exception addresses.
struct Walked {
    std::vector<bool> atoms;
    std::vector<std::pair<uint64_t, Isa>> addresses;  // not counting the exception's
    std::vector<uint64_t> exceptions;
    uint32_t committed = 0;
    uint32_t timestamps = 0;
    std::string error;
};

Walked walk(const std::vector<uint8_t>& t) {
    Walked w;
    std::pair<uint64_t, Isa> hist[3] = {{0, Isa::A32}, {0, Isa::A32}, {0, Isa::A32}};
    size_t p = 0;
    auto need = [&](size_t n) {
        if (p + n > t.size()) {
            w.error = "packet runs past the end at " + std::to_string(p);
            return false;
        }
        return true;
    };
    auto push = [&](uint64_t a, Isa isa) {
        hist[2] = hist[1];
        hist[1] = hist[0];
        hist[0] = {a, isa};
    };
    auto varint = [&](uint64_t* v) {
        *v = 0;
        for (int sh = 0;; sh += 7) {
            if (!need(1))
                return false;
            uint8_t b = t[p++];
            *v |= uint64_t(b & 0x7F) << sh;
            if (!(b & 0x80))
                return true;
        }
    };
    auto long_addr = [&](Isa isa, uint64_t* a) {
        if (!need(4))
            return false;
        const uint8_t* b = &t[p];
        if (isa == Isa::T32)
            *a = (uint64_t(b[3]) << 24) | (uint64_t(b[2]) << 16) | (uint64_t(b[1]) << 8) | (uint64_t(b[0] & 0x7F) << 1);
        else
            *a = (uint64_t(b[3]) << 24) | (uint64_t(b[2]) << 16) | (uint64_t(b[1] & 0x7F) << 9) |
                 (uint64_t(b[0] & 0x7F) << 2);
        p += 4;
        return true;
    };
    // One address packet at p; false on anything else.
    auto address = [&](std::pair<uint64_t, Isa>* out) {
        if (!need(1))
            return false;
        uint8_t h = t[p++];
        uint64_t a = 0;
        if (h >= 0x90 && h <= 0x92) {
            *out = hist[h & 3];
        } else if (h == 0x95 || h == 0x96) {
            Isa isa = h == 0x96 ? Isa::T32 : Isa::A32;
            if (!need(1))
                return false;
            uint8_t b0 = t[p++];
            int lo = isa == Isa::T32 ? 1 : 2;
            a = hist[0].first & ~((uint64_t(1) << (7 + lo)) - 1);
            a |= uint64_t(b0 & 0x7F) << lo;
            if (b0 & 0x80) {
                if (!need(1))
                    return false;
                uint8_t b1 = t[p++];
                a = (a & ~(uint64_t(0xFF) << (7 + lo))) | (uint64_t(b1) << (7 + lo));
            }
            *out = {a, isa};
        } else if (h == 0x9A || h == 0x9B) {
            Isa isa = h == 0x9B ? Isa::T32 : Isa::A32;
            if (!long_addr(isa, &a))
                return false;
            *out = {a, isa};
        } else {
            w.error = "not an address packet at " + std::to_string(p - 1);
            return false;
        }
        push(out->first, out->second);
        return true;
    };
    static const uint8_t async[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    if (t.size() < 12 || !std::equal(async, async + 12, t.begin())) {
        w.error = "no A-sync at the start";
        return w;
    }
    p = 12;
    while (p < t.size() && w.error.empty()) {
        const uint8_t h = t[p];
        std::pair<uint64_t, Isa> ad;
        uint64_t v = 0;
        if (h == 0x01) {  // Trace Info with PLCTL and INFO only
            if (!need(3) || t[p + 1] != 0x01)
                return w.error = "unexpected Trace Info", w;
            p += 3;
            hist[0] = hist[1] = hist[2] = {0, Isa::A32};
        } else if (h == 0x04) {
            p++;
        } else if (h == 0x82 || h == 0x83) {
            p++;
            Isa isa = h == 0x83 ? Isa::T32 : Isa::A32;
            uint64_t a = 0;
            if (!long_addr(isa, &a) || !need(1))
                return w;
            uint8_t info = t[p++];
            if (info & 0x80)
                p += 4;
            push(a, isa);
            w.addresses.push_back({a, isa});
        } else if (h == 0x02) {
            p++;
            if (!varint(&v))
                return w;
            w.timestamps++;
        } else if (h == 0x2D) {
            p++;
            if (!varint(&v))
                return w;
            w.committed += uint32_t(v);
        } else if (h == 0x06) {
            p += 2;
            if (!address(&ad))
                return w;
            w.exceptions.push_back(ad.first);
        } else if (h == 0xF6 || h == 0xF7) {
            w.atoms.push_back(h & 1);
            p++;
        } else if (h >= 0xD8 && h <= 0xDB) {
            for (int k = 0; k < 2; k++)
                w.atoms.push_back((h >> k) & 1);
            p++;
        } else if (h >= 0xF8) {
            for (int k = 0; k < 3; k++)
                w.atoms.push_back((h >> k) & 1);
            p++;
        } else if ((h >= 0xC0 && h <= 0xD4) || (h >= 0xE0 && h <= 0xF4)) {
            for (int k = 0; k < (h & 0x1F) + 3; k++)
                w.atoms.push_back(true);
            w.atoms.push_back(!(h & 0x20));
            p++;
        } else if ((h >= 0x90 && h <= 0x92) || h == 0x95 || h == 0x96 || h == 0x9A || h == 0x9B) {
            if (!address(&ad))
                return w;
            w.addresses.push_back(ad);
        } else {
            char msg[64];
            std::snprintf(msg, sizeof msg, "unexpected header 0x%02x at %zu", h, p);
            w.error = msg;
        }
    }
    return w;
}

// What the trace must say about a flow: the atom of every branch, the
// address of the first instruction and of the target of every taken
// indirect branch, and the return address of every exception.
void expect_trace_matches_flow(const std::vector<FlowInst>& flow, const Walked& w) {
    ASSERT_EQ(w.error, "");
    std::vector<bool> atoms;
    std::vector<std::pair<uint64_t, Isa>> addrs{{flow[0].addr, flow[0].isa}};
    std::vector<uint64_t> exc;
    for (size_t i = 0; i < flow.size(); i++) {
        const FlowInst& f = flow[i];
        if (f.kind == Kind::Direct || f.kind == Kind::Indirect)
            atoms.push_back(!f.cond_failed);
        if (f.kind == Kind::Indirect && !f.cond_failed && i + 1 < flow.size())
            addrs.push_back({flow[i + 1].addr, flow[i + 1].isa});
        if (f.kind == Kind::Call) {
            exc.push_back(f.addr + f.size);
            if (i + 1 < flow.size())
                addrs.push_back({flow[i + 1].addr, flow[i + 1].isa});
        }
    }
    EXPECT_EQ(w.atoms, atoms);
    EXPECT_EQ(w.addresses, addrs);
    EXPECT_EQ(w.exceptions, exc);
}

// ---------------------------------------------------------------------------
// The checked-in fixtures agree with themselves.

// The frames carry exactly the trace under ID 16; the replay record is the
// frames behind their little-endian length.
void expect_frames_carry_trace(const std::string& name) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path(name, "trace.bin"));
    const std::vector<uint8_t> frames = read_bytes(fixture_path(name, "frames.bin"));
    const std::vector<uint8_t> data = read_bytes(fixture_path(name, "data.bin"));
    ASSERT_EQ(frames.size() % 16, 0u);
    EXPECT_EQ(deformat(frames, 16), trace);
    ASSERT_EQ(data.size(), frames.size() + 4);
    EXPECT_EQ(uint32_t(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24), frames.size());
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), data.begin() + 4));
}

TEST(Etm4Fixtures, FilesAreConsistent) {
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        const std::vector<FlowInst> flow = read_flow(fixture_path(name, "flow.txt"));
        ASSERT_GT(flow.size(), 100u);
        const std::vector<ExpectedEntry> expected = read_expected(fixture_path(name, "expected.json"));

        // The trace says what the flow did.
        expect_trace_matches_flow(flow, walk(read_bytes(fixture_path(name, "trace.bin"))));
        expect_frames_carry_trace(name);

        // The program ends in a supervisor call, so every instruction is
        // resolved; failed branches are the only unexecuted ones (no
        // conditional instruction trace).
        ASSERT_EQ(expected.size(), flow.size());
        size_t failed_branches = 0;
        for (size_t i = 0; i < flow.size(); i++) {
            EXPECT_EQ(expected[i].addr, flow[i].addr) << i;
            EXPECT_EQ(expected[i].thumb, flow[i].isa == Isa::T32) << i;
            const bool branch = flow[i].kind == Kind::Direct || flow[i].kind == Kind::Indirect;
            EXPECT_EQ(expected[i].executed, !(branch && flow[i].cond_failed)) << i;
            failed_branches += branch && flow[i].cond_failed;
        }
        EXPECT_GT(failed_branches, 0u);
        // The flow covers both instruction sets and a failed IT-block slot.
        bool a32 = false, t32 = false, failed_plain = false;
        for (const FlowInst& f : flow) {
            a32 |= f.isa == Isa::A32;
            t32 |= f.isa == Isa::T32;
            failed_plain |= f.kind == Kind::Plain && f.cond_failed;
        }
        EXPECT_TRUE(a32 && t32 && failed_plain);
    }
}

TEST(Etm4Fixtures, CommitVariantCommitsEveryElement) {
    const std::vector<FlowInst> flow = read_flow(fixture_path("demo-commit", "flow.txt"));
    const Walked w = walk(read_bytes(fixture_path("demo-commit", "trace.bin")));
    ASSERT_EQ(w.error, "");
    // Every atom and exception is committed, and never more than the
    // configured depth (8) is outstanding.
    EXPECT_EQ(w.committed, w.atoms.size() + w.exceptions.size());
    EXPECT_GT(w.timestamps, 10u);
    EXPECT_GT(flow.size(), 0u);
}

// ---------------------------------------------------------------------------
// The encoder's choices, on small flows.

std::vector<uint8_t> encode(const std::vector<FlowInst>& flow, etm4gen::Options o = {}) {
    o.ts_every = 0;
    etm4gen::Encoder e(o);
    EXPECT_TRUE(e.encode(flow));
    return e.trace();
}

// The packets after the fixed preamble (A-sync, Trace Info, Trace On,
// Address with Context, first Timestamp) and before the final Timestamp.
std::vector<uint8_t> body(const std::vector<uint8_t>& t) {
    size_t p = 12 + 3 + 1;
    p += 1 + 4 + 1;  // Address with Context without context ID
    p += 1;          // Timestamp header
    while (t[p] & 0x80)
        p++;
    p++;
    size_t end = t.size() - 1;
    while (t[end - 1] & 0x80)
        end--;
    end -= 1;  // header of the final Timestamp
    return std::vector<uint8_t>(t.begin() + long(p), t.begin() + long(end));
}

FlowInst ins(uint64_t a, Isa isa, uint32_t size, Kind k = Kind::Plain, bool failed = false) {
    FlowInst f;
    f.addr = a;
    f.isa = isa;
    f.size = size;
    f.kind = k;
    f.cond_failed = failed;
    return f;
}

TEST(Etm4GenEncoder, AddressPacketChoice) {
    struct Case {
        const char* what;
        uint64_t target;
        Isa isa;
        std::vector<uint8_t> packet;
    };
    // Start at 0x8000_1000 (A32); an indirect branch at 0x8000_1004 goes to
    // the target. Entry 0 of the history is then 0x8000_1000 A32.
    const Case cases[] = {
        {"same address: exact match 0", 0x80001000, Isa::A32, {0x90}},
        {"A32 within 512 bytes: one-byte short", 0x800011FC, Isa::A32, {0x95, 0x7F}},
        {"A32 within 128 KiB: two-byte short", 0x80011000, Isa::A32, {0x95, 0x80, 0x88}},
        {"T32 within 256 bytes: one-byte short", 0x800010F2, Isa::T32, {0x96, 0x79}},
        {"T32 within 64 KiB: two-byte short", 0x8000A002, Isa::T32, {0x96, 0x81, 0xA0}},
        {"far A32: long", 0x40000000, Isa::A32, {0x9A, 0x00, 0x00, 0x00, 0x40}},
        {"far T32: long", 0x12345678, Isa::T32, {0x9B, 0x3C, 0x56, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FlowInst> flow{ins(0x80001000, Isa::A32, 4), ins(0x80001004, Isa::A32, 4, Kind::Indirect),
                                   ins(c.target, c.isa, c.isa == Isa::T32 ? 2 : 4)};
        std::vector<uint8_t> expect{0xF7};  // the E atom
        expect.insert(expect.end(), c.packet.begin(), c.packet.end());
        const std::vector<uint8_t> t = encode(flow);
        EXPECT_EQ(body(t), expect);
        // And the independent reading expands it to the target.
        expect_trace_matches_flow(flow, walk(t));
    }
}

TEST(Etm4GenEncoder, AtomPacking) {
    struct Case {
        const char* what;
        std::string atoms;  // E/N per direct branch
        std::vector<uint8_t> packets;
    };
    const Case cases[] = {
        {"one E", "E", {0xF7}},
        {"one N", "N", {0xF6}},
        {"E N", "EN", {0xD9}},
        {"three", "NEN", {0xFA}},
        {"three E then N: format 6", "EEEN", {0xE0}},
        {"four E: format 6", "EEEE", {0xC0}},
        {"23 E then N", std::string(23, 'E') + "N", {0xF4}},
        {"24 E then N: 23 E and E, then N", std::string(24, 'E') + "N", {0xD4, 0xF6}},
        {"E E then N N", "EENN", {0xFB, 0xF6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FlowInst> flow;
        uint64_t a = 0x1000;
        for (char x : c.atoms) {
            // A branch to the next instruction either way keeps the flow simple.
            flow.push_back(ins(a, Isa::T32, 2, Kind::Direct, x == 'N'));
            a += 2;
        }
        flow.push_back(ins(a, Isa::T32, 2));
        const std::vector<uint8_t> t = encode(flow);
        EXPECT_EQ(body(t), c.packets);
        expect_trace_matches_flow(flow, walk(t));
    }
}

// The packets of the flow itself, from the encoder's listing: everything
// after the first Timestamp and before the last one, as (name, bytes).
std::vector<std::pair<std::string, std::vector<uint8_t>>> flow_packets(const etm4gen::Encoder& e) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
    std::istringstream in(e.packetListing());
    std::string line;
    while (std::getline(in, line)) {
        std::string name = line.substr(8, 28);
        name.erase(name.find_last_not_of(' ') + 1);
        std::vector<uint8_t> bytes;
        std::istringstream hex(line.substr(36));
        unsigned b;
        while (hex >> std::hex >> b)
            bytes.push_back(uint8_t(b));
        all.push_back({name, bytes});
    }
    size_t first = 0;
    while (first < all.size() && all[first].first != "Timestamp")
        first++;
    size_t last = all.size();
    while (last > first + 1 && all[last - 1].first != "Timestamp")
        last--;
    return {all.begin() + long(std::min(first + 1, all.size())), all.begin() + long(last > first + 1 ? last - 1 : first + 1)};
}

std::vector<uint8_t> joined(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& packets) {
    std::vector<uint8_t> out;
    for (const auto& p : packets)
        out.insert(out.end(), p.second.begin(), p.second.end());
    return out;
}

// The A64 forms and the options, against bytes worked out by hand from the
// ETMv4 packet formats.
TEST(Etm4GenEncoder, A64AndOptionPacketsByHand) {
    const auto x = [](uint64_t a, Kind k = Kind::Plain, bool failed = false) { return ins(a, Isa::A64, 4, k, failed); };
    etm4gen::Options plain;
    plain.ts_every = 0;
    etm4gen::Options rs = plain;
    rs.return_stack = true;
    etm4gen::Options spec = plain;
    spec.commit_every = 4;
    spec.max_spec = 8;
    etm4gen::Options mispredict = spec;
    mispredict.mispredict_every = 1;
    etm4gen::Options cancel = spec;
    cancel.cancel_every = 2;
    etm4gen::Options cycles = spec;
    cycles.commit_every = 1;
    cycles.cycle_counts = true;
    etm4gen::Options cycles10 = cycles;
    cycles10.cycles_per_inst = 10;
    etm4gen::Options cycles100 = cycles;
    cycles100.cycles_per_inst = 100;
    etm4gen::Options ignore = plain;
    ignore.ignore_every = 1;
    etm4gen::Options depth2 = spec;
    depth2.commit_every = 2;
    depth2.max_spec = 2;
    struct Case {
        const char* what;
        etm4gen::Options opt;
        std::vector<FlowInst> flow;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"A64 far target: 64-bit Long Address, upper word little-endian",
         plain,
         {x(0x400000, Kind::Indirect), x(0xFFFF000000001000)},
         {0xF7, 0x9D, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
        {"A64 same upper word: 32-bit Long Address IS0",
         plain,
         {x(0x7F00400000, Kind::Indirect), x(0x7F12345678 & ~uint64_t(3))},
         {0xF7, 0x9A, 0x1E, 0x2B, 0x34, 0x12}},
        {"A64 near: one-byte Short Address IS0",
         plain,
         {x(0x400000, Kind::Indirect), x(0x400100)},
         {0xF7, 0x95, 0x40}},
        {"return without the return stack: an address",
         plain,
         {x(0x400000, Kind::DirectLink), x(0x400100, Kind::Indirect), x(0x400004)},
         {0xDB, 0x95, 0x01}},
        {"return to the pushed address with the return stack: no address",
         rs,
         {x(0x400000, Kind::DirectLink), x(0x400100, Kind::Indirect), x(0x400004)},
         {0xDB}},
        {"BLR pushes too; a BR elsewhere keeps its address and the entry",
         rs,
         {x(0x400000, Kind::IndirectLink), x(0x400200, Kind::Indirect), x(0x400300, Kind::Indirect), x(0x400004)},
         {0xF7, 0x95, 0x80, 0x01, 0xF7, 0x95, 0x40, 0xF7}},
        {"mispredicted branch: the wrong atom, then Mispredict; one Commit",
         mispredict,
         {x(0x1000, Kind::Direct), x(0x2000)},
         {0xF6, 0x30, 0x2D, 0x01}},
        {"wrong path after a mispredicted branch: Cancel Format 3 of three",
         cancel,
         {x(0x1000, Kind::Direct), x(0x1004, Kind::Direct), x(0x1008)},
         {0xFD, 0xDA, 0x3A, 0x2D, 0x02}},
        {"cycle count 1 carrying a commit of 1: Format 3",
         cycles,
         {x(0x1000, Kind::Direct), x(0x2000)},
         {0xF7, 0x11}},
        {"cycle count 10: Format 2",
         cycles10,
         {x(0x1000, Kind::Direct), x(0x2000)},
         {0xF7, 0x0C, 0x0A}},
        {"cycle count 100: Format 1 with commit and count",
         cycles100,
         {x(0x1000, Kind::Direct), x(0x2000)},
         {0xF7, 0x0E, 0x01, 0x64}},
        {"exceptions in a row are committed within the speculation depth",
         depth2,
         {x(0x1000, Kind::Call), x(0x2000, Kind::Call), x(0x3000, Kind::Call), x(0x4000)},
         {0x06, 0x05, 0x95, 0x01, 0x95, 0x80, 0x10, 0x06, 0x05, 0x95, 0x01, 0x95, 0x80, 0x18, 0x2D, 0x02,
          0x06, 0x05, 0x95, 0x01, 0x95, 0x80, 0x20, 0x2D, 0x01}},
        {"Ignore after every packet of the flow",
         ignore,
         {x(0x1000, Kind::Direct), x(0x2000, Kind::Direct), x(0x3000)},
         {0xDB, 0x70}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        etm4gen::Encoder e(c.opt);
        ASSERT_TRUE(e.encode(c.flow));
        EXPECT_EQ(joined(flow_packets(e)), c.bytes);
    }
}

TEST(Etm4GenEncoder, SixtyFourBitTimestampsAndOverflowByHand) {
    etm4gen::Options o;
    o.ts_every = 1;
    o.ts_start = 0xFFFFFFFFFFFFFF00;
    o.ts_per_inst = 1;
    const auto x = [](uint64_t a, Kind k = Kind::Plain) { return ins(a, Isa::A64, 4, k); };
    etm4gen::Encoder e(o);
    ASSERT_TRUE(e.encode({x(0x400000, Kind::Direct), x(0x400100, Kind::Direct), x(0x400200)}));
    // The first timestamp whole: eight 7-bit groups with continuation, the
    // ninth byte bits 56 to 63; the next ones only the changed low group.
    const std::vector<uint8_t> first{0x02, 0x80, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<uint8_t>& t = e.trace();
    EXPECT_NE(std::search(t.begin(), t.end(), first.begin(), first.end()), t.end());
    EXPECT_EQ(joined(flow_packets(e)), (std::vector<uint8_t>{0xF7, 0x02, 0x01, 0xF7, 0x02, 0x02}));

    // An overflow at the second branch, losing it: Overflow, then A-sync,
    // Trace Info, Trace On and the context where tracing resumes.
    etm4gen::Options ov;
    ov.ts_every = 0;
    ov.overflows = {2};
    ov.overflow_lost = 1;
    etm4gen::Encoder f(ov);
    ASSERT_TRUE(f.encode({x(0x400000, Kind::Direct), x(0x400100, Kind::Direct), x(0x400200, Kind::Direct),
                          x(0x400300)}));
    std::vector<std::string> names;
    std::istringstream in(f.packetListing());
    for (std::string line; std::getline(in, line);) {
        std::string name = line.substr(8, 28);
        names.push_back(name.erase(name.find_last_not_of(' ') + 1));
    }
    const std::vector<std::string> want{"A-sync", "Trace Info", "Trace On", "Address with Context", "Timestamp",
                                        "Atom Format 1", "Overflow", "A-sync", "Trace Info", "Trace On",
                                        "Address with Context", "Timestamp", "Atom Format 1", "Timestamp"};
    EXPECT_EQ(names, want);
    // The second branch is lost; the plain instruction after the last
    // branch is resolved by nothing.
    EXPECT_EQ(f.gapsInExpected(), (std::vector<size_t>{1}));
    ASSERT_EQ(f.expectedInsts().size(), 2u);
    EXPECT_EQ(f.expectedInsts()[1].addr, 0x400200u);
}

TEST(Etm4GenEncoder, RandomFlowsReadBack) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; round++) {
        std::vector<FlowInst> flow;
        uint64_t a = 0x10000 + (rng() % 0x1000) * 2;
        Isa isa = Isa::T32;
        const int n = 1 + int(rng() % 60);
        for (int i = 0; i < n; i++) {
            const uint32_t size = isa == Isa::T32 ? (rng() % 2 ? 2 : 4) : 4;
            Kind k = Kind::Plain;
            switch (rng() % 6) {
            case 0: k = Kind::Direct; break;
            case 1: k = Kind::Indirect; break;
            default: break;
            }
            const bool failed = k != Kind::Plain && rng() % 3 == 0;
            flow.push_back(ins(a, isa, size, k, failed));
            if (k == Kind::Plain || failed) {
                a += size;
            } else {
                // Near or far, in either instruction set.
                isa = rng() % 4 == 0 ? Isa::A32 : Isa::T32;
                const uint64_t span = rng() % 3 == 0 ? 0xFFFFFF : 0x3FF;
                a = (a + (rng() % span)) & 0xFFFFFFFF;
                a &= isa == Isa::T32 ? ~uint64_t(1) : ~uint64_t(3);
            }
        }
        etm4gen::Options o;
        o.ts_every = 1 + rng() % 5;
        o.commit_every = rng() % 2 ? 3 : 0;
        etm4gen::Encoder e(o);
        ASSERT_TRUE(e.encode(flow));
        SCOPED_TRACE("round " + std::to_string(round));
        expect_trace_matches_flow(flow, walk(e.trace()));
        EXPECT_EQ(deformat(e.frames(), o.trace_id), e.trace());
        if (HasFailure())
            break;
    }
}

// ---------------------------------------------------------------------------
// Decoding the fixtures through the host's stand-alone path.

TEST(Etm4FixturesDecode, InstructionsMatchExpected) {
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        const std::string dir = make_session_dir(name);
        ASSERT_FALSE(dir.empty());
        etm4replay::replay_session(dir);
        std::vector<ExpectedEntry> got;
        for (const TS_Packet& pk : read_packets(dir + "/replay_output.bin"))
            if (pk.type == TS_PKT_INST)
                got.push_back({pk.address, false, pk.u.instr.executed != 0});
        const std::vector<ExpectedEntry> expected = read_expected(fixture_path(name, "expected.json"));
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].addr, expected[i].addr) << "instruction " << i;
            EXPECT_EQ(got[i].executed, expected[i].executed) << "instruction " << i;
            if (HasFailure())
                break;
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

// ---------------------------------------------------------------------------
// Every fixture decoded back to its flow, whole and cut at every byte.

// One line per output packet: instructions with address and execution,
// other packets by type and first payload word.
std::vector<std::string> describe(const std::vector<TS_Packet>& packets) {
    std::vector<std::string> out;
    for (const TS_Packet& p : packets) {
        char b[96];
        if (p.type == TS_PKT_INST)
            std::snprintf(b, sizeof b, "I %llx %u", static_cast<unsigned long long>(p.address), p.u.instr.executed);
        else
            std::snprintf(b, sizeof b, "T%u %u", p.type, p.type == TS_PKT_EVENT ? p.u.event : 0u);
        out.push_back(b);
    }
    return out;
}

TEST(Etm4A64Fixtures, FilesAreConsistent) {
    for (const char* name : kA64Fixtures) {
        SCOPED_TRACE(name);
        const std::vector<FlowInst> flow = read_flow(fixture_path(name, "flow.txt"));
        ASSERT_GT(flow.size(), 500u);
        expect_frames_carry_trace(name);
        // The recorded flow has what the fixtures are for: every kind of
        // branch, taken and not, supervisor calls and the ERETs of their
        // handler, all in A64.
        size_t kinds[6] = {}, failed = 0, returns_from_calls = 0;
        for (const FlowInst& f : flow) {
            EXPECT_EQ(f.isa, Isa::A64);
            kinds[int(f.kind)]++;
            failed += f.cond_failed;
        }
        for (int k = 0; k < 6; k++)
            EXPECT_GT(kinds[k], 0u) << "kind " << k;
        EXPECT_GT(failed, 10u);
        // Each supervisor call but the last (the exit) runs the handler,
        // whose indirect branch (the ERET) returns after the call.
        for (size_t i = 0; i + 1 < flow.size(); i++) {
            if (flow[i].kind != Kind::Call)
                continue;
            size_t j = i + 1;
            while (j + 1 < flow.size() && flow[j].kind == Kind::Plain)
                j++;
            EXPECT_EQ(flow[j].kind, Kind::Indirect);
            EXPECT_EQ(flow[j + 1].addr, flow[i].addr + 4);
            returns_from_calls++;
        }
        EXPECT_GE(returns_from_calls, 2u);
    }
}

TEST(Etm4FixturesDecode, WholeAndCutAtEveryByteMatchTheFlow) {
    // Each fixture whole (its own frames, one chunk), and the same trace one
    // byte to a frame, each frame its own chunk: the decode is cut between
    // every two trace bytes and must not change.
    etm4fixture::FixtureRows table;
    for (const char* name : kRoundTrips) {
        table.add(name, read_bytes(fixture_path(name, "frames.bin")), 0, {}, etm4fixture::Decoders::one,
                  etm4fixture::small_outputs);
        table.add(name, etm4gen::frames_one_byte_each(read_bytes(fixture_path(name, "trace.bin")), 16), 16, {},
                  etm4fixture::Decoders::one, etm4fixture::small_outputs);
    }
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    size_t row = 0;
    for (const char* name : kRoundTrips) {
        SCOPED_TRACE(name);
        std::vector<size_t> gaps;
        const std::vector<ExpectedEntry> expected = read_expected(fixture_path(name, "expected.json"), &gaps);
        ASSERT_GT(expected.size(), 300u);
        const std::vector<TS_Packet>& whole = outs[row++].packets;
        std::vector<ExpectedEntry> got;
        std::vector<size_t> events_at;  // instructions output before each non-instruction packet
        for (const TS_Packet& p : whole) {
            if (p.type == TS_PKT_INST)
                got.push_back({p.address, false, p.u.instr.executed != 0});
            else
                events_at.push_back(got.size());
        }
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].addr, expected[i].addr) << "instruction " << i;
            ASSERT_EQ(got[i].executed, expected[i].executed) << "instruction " << i;
        }
        // Every overflow leaves a mark where the trace was lost.
        for (size_t g : gaps)
            EXPECT_NE(std::find(events_at.begin(), events_at.end(), g), events_at.end()) << "gap before " << g;

        EXPECT_EQ(describe(outs[row++].packets), describe(whole)) << "cut at every byte";
    }
}

// An AArch64 core that runs AArch32 code (a 32-bit program under a 64-bit
// kernel): the trace says when the code is A32 or Thumb, and the decoder
// follows the demo programs' A32 and Thumb code to their flow whether the core
// is described as an ARMv7 one or as an AArch64 one. The trace-CPU library
// takes 4-byte records of an AArch64 core for A64, so an A32 BLX read that way
// would be missed.
TEST(Etm4FixturesDecode, AArch32CodeOfAnAArch64CoreMatchesTheFlow) {
    const std::vector<std::string> aarch64 = {etm4fixture::bool_item("ARMv8a", true),
                                              etm4fixture::bool_item("AArch64", true)};
    // Each fixture as an AArch64 core, then as described.
    etm4fixture::FixtureRows table;
    for (const char* name : kFixtures) {
        const std::vector<uint8_t> frames = read_bytes(fixture_path(name, "frames.bin"));
        table.add(name, frames, 0, aarch64);
        table.add(name, frames, 0);
    }
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    size_t row = 0;
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        const std::vector<ExpectedEntry> expected = read_expected(fixture_path(name, "expected.json"));
        const std::vector<TS_Packet>& packets = outs[row++].packets;
        const std::vector<TS_Packet>& described = outs[row++].packets;
        std::vector<ExpectedEntry> got;
        for (const TS_Packet& p : packets)
            if (p.type == TS_PKT_INST) got.push_back({p.address, false, p.u.instr.executed != 0});
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].addr, expected[i].addr) << "instruction " << i;
            ASSERT_EQ(got[i].executed, expected[i].executed) << "instruction " << i;
        }
        // Events included: nothing is lost or added.
        EXPECT_EQ(describe(packets), describe(described));
    }
}

// ---------------------------------------------------------------------------
// Settings an on-chip sink cannot honour: probe timestamps and separate
// streams come only from a trace probe. The program, replaying the a64
// session with the fixture's on-chip buffer (ETB), says so once on its
// command pane, and still decodes the trace.

TEST(Etm4FixturesDecode, ProbeSettingsOnAnOnChipSinkAreSaidOnce) {
    const std::string kProbeTimes = "Timestamps come from the trace probe, but the trace sink has none";
    // As the JSON message writes it.
    const std::string kSeparate = R"(\"ETM Separate Streams\" is ignored: the trace sink is not a trace probe.)";
    struct Case {
        const char* what;
        std::vector<std::string> items;
        int probe_times, separate;  // how often each is said
        bool without_source = false;  // the fixture's "Timestamps Source" taken out
    } cases[] = {
        {"probe timestamps", {etm4fixture::timestamps_source_item("Trace Probe")}, 1, 0},
        {"separate streams",
         {etm4fixture::bool_item("ETM Separate Streams", true), etm4fixture::timestamps_source_item("CoreSight")},
         0,
         1},
        // "Timestamps" On without a source selects the probe's.
        {"timestamps without a source", {}, 1, 0, true},
        {"CoreSight timestamps, no separate streams", {etm4fixture::timestamps_source_item("CoreSight")}, 0, 0},
        // The fixture's own items take no times from the trace.
        {"the fixture's timestamps", {}, 0, 0},
    };
    const size_t flow = read_expected(fixture_path("a64", "expected.json")).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = make_session_dir("a64", c.items);
        ASSERT_FALSE(dir.empty());
        if (c.without_source) {
            std::string init = read_text(dir + "/init.json");
            const size_t name = init.find("\"name\" : \"Timestamps Source\"");
            ASSERT_NE(name, std::string::npos);
            const size_t from = init.rfind('{', name), to = init.find("}, ", name) + 3;
            init.erase(from, to - from);
            std::ofstream(dir + "/init.json") << init;
        }
        std::system((std::string("'") + ETM4_PROGRAM_DIR + "/etm4_trace_plugin' -replay '" + dir + "' > '" + dir +
                     "/stdout.txt' 2>/dev/null")
                        .c_str());
        const std::string out = read_text(dir + "/stdout.txt");
        auto count = [&out](const std::string& text) {
            int n = 0;
            for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
            return n;
        };
        EXPECT_EQ(count(kProbeTimes), c.probe_times) << out;
        EXPECT_EQ(count(kSeparate), c.separate) << out;
        if (c.probe_times + c.separate != 0) {
            EXPECT_NE(out.find("PrintToCommandPaneOnce"), std::string::npos);
        }
        size_t insts = 0;
        for (const TS_Packet& p : read_packets(dir + "/replay_output.bin")) insts += p.type == TS_PKT_INST;
        EXPECT_EQ(insts, flow);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

// ---------------------------------------------------------------------------
// Separate streams: the probe hands the decoder the trace bytes of each
// stream in buffers of length-prefixed sections instead of formatter frames.

// Decoded from a trace probe that separates the streams, each fixture's
// trace, in one buffer or cut into buffers of a few bytes anywhere (inside
// packets too), gives the recorded flow; a buffer whose section lengths run
// past its end is refused with its reason, in the answer and in the trace.
// The items of a trace probe that separates the streams.
const std::vector<std::string> kSeparateStreamsItems = {
    etm4fixture::bool_item("ETM Separate Streams", true),
    "{\"type\":3,\"scope\":0,\"name\":\"Trace Sink\",\"default_value\":\"DSTREAM\",\"value\":\"DSTREAM\","
    "\"choices\":[\"DSTREAM\"],\"choice_ints\":[13]}"};

TEST(Etm4FixturesDecode, SeparateStreamsBuffersMatchTheFlow) {
    const std::vector<std::string>& items = kSeparateStreamsItems;
    const char* const names[] = {"demo", "a64", "a64-spec", "a64-overflow"};
    const size_t pieces[] = {0, 7, 61};
    // Each fixture in buffers of its trace bytes, then in one buffer whose
    // instruction section claims one byte more than the buffer holds.
    std::vector<std::string> dirs;
    std::vector<etm4fixture::DecodeRow> rows;
    for (const char* name : names) {
        const std::vector<uint8_t> trace = read_bytes(fixture_path(name, "trace.bin"));
        dirs.push_back(make_session_dir(name, items));
        for (size_t piece : pieces) {
            std::vector<std::vector<uint8_t>> chunks;
            for (const std::vector<uint8_t>& bytes : etm4fixture::cut(trace, piece))
                chunks.push_back(separate_streams_buffer(bytes, chunks.empty()));
            rows.push_back({dirs.back(), chunks});
        }
        std::vector<uint8_t> bad = separate_streams_buffer(trace, true);
        bad[4] = uint8_t(bad[4] + 1);
        rows.push_back({dirs.back(), {bad}});
    }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (const std::string& dir : dirs) std::system(("rm -rf '" + dir + "'").c_str());
    size_t row = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::vector<ExpectedEntry> expected = read_expected(fixture_path(name, "expected.json"));
        for (size_t piece : pieces) {
            SCOPED_TRACE("buffers of " + std::to_string(piece) + " trace bytes");
            const size_t chunks = rows[row].chunks.size();
            const std::vector<etm4fixture::ChunkResult>& results = outs[row].results;
            const std::vector<TS_Packet>& out = outs[row++].packets;
            std::vector<ExpectedEntry> got;
            for (const TS_Packet& p : out)
                if (p.type == TS_PKT_INST) got.push_back({p.address, false, p.u.instr.executed != 0});
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_EQ(got[i].addr, expected[i].addr) << "instruction " << i;
                ASSERT_EQ(got[i].executed, expected[i].executed) << "instruction " << i;
            }
            ASSERT_EQ(results.size(), chunks);
            for (size_t i = 0; i < results.size(); i++)
                EXPECT_EQ(results[i].stop_reason, i + 1 < results.size() ? DECODE_STOP_NORMAL : DECODE_STOP_FINISHED)
                    << i << " " << results[i].error_description;
        }

        // The instruction section claims one byte more than the buffer holds.
        const std::vector<etm4fixture::ChunkResult>& results = outs[row].results;
        const std::vector<TS_Packet>& out = outs[row++].packets;
        const char* const kReason = "Invalid trace data buffer. Total size in headers is larger than buffer.";
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].stop_reason, 3);
        EXPECT_EQ(results[0].error_description, kReason);
        const std::vector<std::string> texts = etm4fixture::texts(out);
        EXPECT_NE(std::find(texts.begin(), texts.end(), kReason), texts.end());
        for (const TS_Packet& p : out) EXPECT_NE(p.type, TS_PKT_INST) << "nothing is decoded";
    }
}

// A buffer whose events are out of position order (a discontinuity at
// offset 0 behind records at a far offset) is refused naming the first out
// of order, in the answer and in the trace, and nothing of it is decoded;
// the same events in position order decode the trace as a buffer without
// them does, the discontinuity taking effect at the first byte. (Such a
// buffer was decoded, and every byte read searched all its events again.)
TEST(Etm4FixturesDecode, SeparateStreamsEventsOutOfPositionOrderAreRefused) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path("demo", "trace.bin"));
    const std::vector<ExpectedEntry> expected = read_expected(fixture_path("demo", "expected.json"));
    const std::vector<uint8_t> far = probe_events(0xFFFFFF00u, 9, 200, 0);
    std::vector<uint8_t> out_of_order = far, in_order = probe_events(0, 11);
    for (const uint8_t b : probe_events(0, 11)) out_of_order.push_back(b);
    for (const uint8_t b : far) in_order.push_back(b);
    const struct {
        const char* name;
        std::vector<uint8_t> events;
        std::string error;  // empty: decoded
    } cases[] = {
        {"a discontinuity behind records at a far offset", out_of_order,
         "Invalid trace data buffer. Event record 201 of 201 names offset 0x0 of the instruction stream, before the "
         "offset 0xffffff00 of the record before it: events come in the order of their offsets."},
        {"the same in position order", in_order, ""},
        {"no events", {}, ""},
    };
    const std::string dir = make_session_dir("demo", kSeparateStreamsItems);
    ASSERT_FALSE(dir.empty());
    std::vector<etm4fixture::DecodeRow> rows;
    for (const auto& c : cases) rows.push_back({dir, {separate_streams_buffer(trace, kAbsoluteTimestampAtStart, c.events)}});
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (size_t n = 0; n < std::size(cases); n++) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        const std::vector<etm4fixture::ChunkResult>& results = outs[n].results;
        const std::vector<TS_Packet>& out = outs[n].packets;
        ASSERT_EQ(results.size(), 1u);
        std::vector<ExpectedEntry> got;
        for (const TS_Packet& p : out)
            if (p.type == TS_PKT_INST) got.push_back({p.address, false, p.u.instr.executed != 0});
        if (!c.error.empty()) {
            EXPECT_EQ(results[0].stop_reason, 3);
            EXPECT_EQ(results[0].error_description, c.error);
            const std::vector<std::string> texts = etm4fixture::texts(out);
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.error), texts.end());
            EXPECT_TRUE(got.empty()) << "nothing is decoded";
            continue;
        }
        EXPECT_EQ(results[0].stop_reason, DECODE_STOP_FINISHED) << results[0].error_description;
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].addr, expected[i].addr) << "instruction " << i;
            ASSERT_EQ(got[i].executed, expected[i].executed) << "instruction " << i;
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A timestamp packet of a trace probe that separates the streams, at its
// position in the instruction stream: a delta (advance byte, LEB128 ticks)
// adds to the time from that byte on, an absolute one (0xFF 0x00, advance,
// record type 6, 56-bit big-endian ticks) sets it.
struct ProbeTimestamp {
    size_t pos;
    bool absolute;
    uint64_t ticks;
};

// A trace's bytes cut into separate-streams buffers of `piece` bytes (all in
// one for 0) with its timestamp packets. A packet at a cut goes to the end of
// the buffer before it when `at_end` (the byte count is a valid position),
// else to the start of the buffer after it; the last `cut` bytes of each
// buffer's timestamp section (less than its last packet) go to the next one.
std::vector<std::vector<uint8_t>> probe_timestamped_buffers(const std::vector<uint8_t>& trace,
                                                            const std::vector<ProbeTimestamp>& packets, size_t piece,
                                                            bool at_end, size_t cut) {
    const size_t step = piece != 0 ? piece : trace.size();
    std::vector<std::vector<uint8_t>> inst, ts;
    std::vector<size_t> last_packet;
    for (size_t start = 0; start < trace.size(); start += step) {
        const size_t end = std::min(trace.size(), start + step);
        const bool first = start == 0, last = end == trace.size();
        inst.emplace_back(trace.begin() + long(start), trace.begin() + long(end));
        std::vector<uint8_t> t;
        size_t at = start, length = 0;
        for (const ProbeTimestamp& p : packets) {
            const bool mine = at_end ? (p.pos > start || (first && p.pos == start)) && p.pos <= end
                                     : p.pos >= start && (p.pos < end || (last && p.pos == end));
            if (!mine) continue;
            for (; p.pos - at > 0xFE; at += 0xFE) t.insert(t.end(), {0xFE, 0x00});
            const size_t before = t.size();
            const uint8_t advance = uint8_t(p.pos - at);
            at = p.pos;
            if (p.absolute) {
                t.insert(t.end(), {0xFF, 0x00, advance, 0x06});
                for (int k = 6; k >= 0; k--) t.push_back(uint8_t(p.ticks >> (8 * k)));
            } else {
                t.push_back(advance);
                uint64_t v = p.ticks;
                do {
                    t.push_back(uint8_t((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
                    v >>= 7;
                } while (v != 0);
            }
            length = t.size() - before;
        }
        ts.push_back(t);
        last_packet.push_back(length);
    }
    for (size_t b = 0; b + 1 < ts.size(); b++) {
        const size_t k = last_packet[b] > 1 ? std::min(cut, last_packet[b] - 1) : 0;
        ts[b + 1].insert(ts[b + 1].begin(), ts[b].end() - long(k), ts[b].end());
        ts[b].resize(ts[b].size() - k);
    }
    std::vector<std::vector<uint8_t>> out;
    for (size_t b = 0; b < inst.size(); b++) out.push_back(separate_streams_buffer(inst[b], ts[b]));
    return out;
}

// Timed by the probe and cut into buffers anywhere, with timestamp packets
// at a buffer's end (timing the next buffer's first byte) or at the start of
// the next, and with the timestamp section cut between buffers (absolute
// packets too), the a64 trace gives every instruction the time it has from
// one buffer, decoded by one decoder or by a fresh one per buffer from the
// end cookie. Each time is the probe's time at a byte of the trace, worked
// out from the packets as written, at the "Timestamp Period" of 5/2
// picoseconds a tick (with the integer conversion, the product's default).
// (A delta at the end of a buffer's bytes used to be lost.)
TEST(Etm4FixturesDecode, SeparateStreamsProbeTimesAcrossBuffersAreThoseOfOneBuffer) {
    const etm4fixture::SwitchValue integer_math(XSW_CoresightTimestampIntegerMath, 1);
    const std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    std::vector<ProbeTimestamp> packets = {{0, true, 1000}};
    for (size_t p = 5; p < trace.size(); p += 13) packets.push_back({p, false, p % 5 == 0 ? 0x4000 + p : 0x35 + p * 7});
    for (size_t p = 100; p < trace.size(); p += 100) packets.push_back({p, true, 0x100000 + p * 1000});
    packets.push_back({trace.size(), false, 5});
    std::stable_sort(packets.begin(), packets.end(),
                     [](const ProbeTimestamp& a, const ProbeTimestamp& b) { return a.pos < b.pos; });
    // The probe's time at each byte.
    std::vector<uint64_t> at_byte;
    uint64_t now = 0;
    size_t next = 0;
    for (size_t p = 0; p <= trace.size(); p++) {
        for (; next < packets.size() && packets[next].pos == p; next++)
            now = packets[next].absolute ? packets[next].ticks : now + packets[next].ticks;
        at_byte.push_back(now * 5 / 2);
    }

    const std::vector<std::string> items = {
        etm4fixture::bool_item("ETM Separate Streams", true),
        "{\"type\":3,\"scope\":0,\"name\":\"Trace Sink\",\"default_value\":\"DSTREAM\",\"value\":\"DSTREAM\","
        "\"choices\":[\"DSTREAM\"],\"choice_ints\":[12]}",
        etm4fixture::bool_item("Timestamps", true), etm4fixture::timestamps_source_item("Trace Probe"),
        etm4fixture::text_item("Timestamp Period Numerator", "5", 2),
        etm4fixture::text_item("Timestamp Period Denominator", "2", 2)};
    const std::string dir = make_session_dir("a64", items);
    ASSERT_FALSE(dir.empty());
    // Buffers of 7 and 31 bytes end at deltas, of 50 and 100 at absolute
    // packets (cut into the next buffer when bytes move on).
    const struct {
        size_t piece;
        bool at_end;
        size_t cut;  // timestamp bytes moved on to the next buffer
    } cases[] = {{7, true, 0}, {7, false, 0}, {31, true, 0}, {31, true, 1}, {50, true, 5}, {100, true, 0}, {100, false, 5}};
    const etm4fixture::Decoders ways[] = {etm4fixture::Decoders::one, etm4fixture::Decoders::fresh_per_chunk};
    std::vector<etm4fixture::DecodeRow> rows = {{dir, probe_timestamped_buffers(trace, packets, 0, false, 0)}};
    for (const auto& c : cases)
        for (auto decoders : ways)
            rows.push_back({dir, probe_timestamped_buffers(trace, packets, c.piece, c.at_end, c.cut), decoders});
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    std::system(("rm -rf '" + dir + "'").c_str());
    const std::vector<uint64_t> whole = etm4fixture::inst_times(outs[0].packets);
    EXPECT_EQ(whole.size(), read_expected(fixture_path("a64", "expected.json")).size());
    for (size_t i = 0; i < whole.size(); i++) {
        ASSERT_NE(std::find(at_byte.begin(), at_byte.end(), whole[i]), at_byte.end()) << "instruction " << i;
        if (i > 0) {
            ASSERT_LE(whole[i - 1], whole[i]) << "instruction " << i;
        }
    }
    EXPECT_GT(std::set<uint64_t>(whole.begin(), whole.end()).size(), 20u);

    size_t row = 1;
    for (const auto& c : cases) {
        for (auto decoders : ways) {
            SCOPED_TRACE("buffers of " + std::to_string(c.piece) + " bytes, packets at a cut " +
                         (c.at_end ? "at the end" : "at the start") + ", " + std::to_string(c.cut) +
                         " timestamp bytes moved on, " +
                         (decoders == etm4fixture::Decoders::one ? "one decoder" : "fresh decoders"));
            const std::vector<uint64_t> got = etm4fixture::inst_times(outs[row++].packets);
            EXPECT_EQ(got.size(), whole.size()) << "instructions";
            EXPECT_EQ(etm4fixture::times_differing(got, whole), "");
        }
    }
}

// The flow of a fixture `times` over, as its Inst packets must give it.
void expect_flow(const char* name, const std::vector<TS_Packet>& packets, size_t times) {
    const std::vector<ExpectedEntry> expected = read_expected(fixture_path(name, "expected.json"));
    std::vector<ExpectedEntry> got;
    for (const TS_Packet& p : packets)
        if (p.type == TS_PKT_INST) got.push_back({p.address, false, p.u.instr.executed != 0});
    ASSERT_EQ(got.size(), expected.size() * times);
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].addr, expected[i % expected.size()].addr) << "instruction " << i;
        ASSERT_EQ(got[i].executed, expected[i % expected.size()].executed) << "instruction " << i;
    }
}

void expect_a64_flow(const std::vector<TS_Packet>& packets, size_t times) { expect_flow("a64", packets, times); }

// The a64 fixture's trace followed by Ignore packets (0x70) up to `size`
// bytes: a stream section of any size that decodes to the fixture's flow.
std::vector<uint8_t> a64_trace_padded(size_t size) {
    std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    if (trace.size() < size) trace.resize(size, 0x70);
    return trace;
}

// What the plug-in did running or replaying a session as a user runs it.
struct SessionReplay {
    int exit_code = -1;
    std::string err;
    // Of each DecodeResponse, in order.
    std::vector<long long> stops, end_offsets, counts;
    std::vector<TS_Packet> packets;
};

// Runs the program with `args` in a child, standard input from `in` and
// standard output into dir/answers.json: its exit code, standard error and
// answers (the packets are left to the caller).
SessionReplay run_program(const std::string& dir, const std::vector<std::string>& args,
                          const std::string& in = "/dev/null") {
    SessionReplay out;
    const std::string answers = dir + "/answers.json";
    const test_child::Run r = test_child::run([&] {
        const int to = open(answers.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int from = open(in.c_str(), O_RDONLY);
        if (to < 0 || from < 0 || dup2(to, 1) < 0 || dup2(from, 0) < 0) _exit(96);
        std::vector<char*> argv{const_cast<char*>("etm4_trace_plugin")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ETM4_PROGRAM_DIR "/etm4_trace_plugin", argv.data());
        _exit(97);
    });
    out.exit_code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    out.err = r.err;
    const std::string text = read_text(answers);
    for (const auto& [key, list] : {std::pair<std::string, std::vector<long long>*>{"\"stop_reason\" : ", &out.stops},
                                    {"\"end_offset\" : ", &out.end_offsets},
                                    {"\"num_packets\" : ", &out.counts}})
        for (size_t k = text.find(key); k != std::string::npos; k = text.find(key, k + 1))
            list->push_back(std::atoll(text.c_str() + k + key.size()));
    return out;
}

// The a64 session of a probe that separates the streams, its one decode (the
// last chunk) of `buffer`, replayed with decode_to_end.
SessionReplay replay_separate_streams(const std::vector<uint8_t>& buffer) {
    const std::string dir = make_session_dir("a64", kSeparateStreamsProbe);
    EXPECT_FALSE(dir.empty());
    std::vector<uint8_t> data(4);
    for (int i = 0; i < 4; i++) data[i] = uint8_t(buffer.size() >> (8 * i));
    data.insert(data.end(), buffer.begin(), buffer.end());
    std::ofstream(dir + "/data.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    std::string messages = read_text(dir + "/messages.json");
    const std::string n = std::to_string(buffer.size());
    const std::string units = "\"num_packets\" : 336, \"max_packets\" : 336";
    const size_t at = messages.find(units);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        messages.replace(at, units.size(), "\"num_packets\" : " + n + ", \"max_packets\" : " + n);
    etm4fixture::write_text(dir + "/messages.json", messages);
    etm4fixture::write_text(dir + "/decode_to_end", "yes\n");
    SessionReplay out = run_program(dir, {"-replay", dir});
    out.packets = read_packets(dir + "/replay_output.bin");
    std::system(("rm -rf '" + dir + "'").c_str());
    return out;
}

// One Decode as a trace server sends it: the raw data of its segment, and
// whether it is the first and the last chunk of its trace.
struct ServerDecode {
    std::vector<uint8_t> raw;
    bool first, last;
};

// The demo session with `items`, run as a user runs it: stand-alone, each
// Decode's raw data in a segment as a trace server makes it, recording a
// transcript; then the transcript replayed, as recorded or, with `to_end`,
// continued to the end of its trace as a trace server continues a full
// output. What both answered; the packets are the replay's.
std::pair<SessionReplay, SessionReplay> run_and_replay(const std::vector<std::string>& items,
                                                       const std::vector<ServerDecode>& decodes, bool to_end) {
    const std::string dir = make_session_dir("demo", items);
    EXPECT_FALSE(dir.empty());
    const std::string request = read_text(dir + "/messages.json");
    host_test::ShmPlants segments;
    std::string messages;
    for (size_t i = 0; i < decodes.size(); i++) {
        const ServerDecode& d = decodes[i];
        const uint32_t key = segments.plant(0x40000000u + uint32_t(getpid() & 0xFFFF) * 16u + uint32_t(i), S_IFREG,
                                            d.raw);
        std::string m = request;
        const std::string n = std::to_string(d.raw.size());
        const auto flag = [](bool on) { return on ? "true" : "false"; };
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"\"shm_key\" : 1,", "\"shm_key\" : " + std::to_string(key) + ","},
                 {"\"num_packets\" : 128, \"max_packets\" : 128",
                  "\"num_packets\" : " + n + ", \"max_packets\" : " + n},
                 {"\"first_chunk\" : true, \"real_first_chunk\" : true, \"last_chunk\" : true",
                  std::string("\"first_chunk\" : ") + flag(d.first) + ", \"real_first_chunk\" : " + flag(d.first) +
                      ", \"last_chunk\" : " + flag(d.last)}}) {
            const size_t at = m.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) m.replace(at, from.size(), to);
        }
        messages += m.back() == '\n' ? m : m + "\n";
    }
    etm4fixture::write_text(dir + "/requests.json", messages);
    const std::string transcript = dir + "/transcript";
    std::pair<SessionReplay, SessionReplay> runs;
    runs.first = run_program(dir, {"-init_file", dir + "/init.json", "-transcript_dir", transcript},
                             dir + "/requests.json");
    if (to_end) etm4fixture::write_text(transcript + "/decode_to_end", "yes\n");
    runs.second = run_program(dir, {"-replay", transcript});
    runs.second.packets = read_packets(transcript + "/replay_output.bin");
    std::system(("rm -rf '" + dir + "'").c_str());
    return runs;
}

// A stream section is appended whole or not at all, and a stream holds
// 0x240000 bytes. One that fits decodes to the flow whatever its size; one
// larger than a stream can ever hold ends the decode with an error naming
// its size and the limit, takes none of the buffer, and the replay says that
// it stopped before the end of its trace (it used to answer Normal having
// decoded nothing).
TEST(Etm4FixturesDecode, SeparateStreamsSectionAgainstTheStreamLimit) {
    const size_t kLimit = 0x240000;
    for (size_t size : {kLimit - 1, kLimit, kLimit + 1, size_t(2496000)}) {
        SCOPED_TRACE("a section of " + std::to_string(size) + " bytes");
        const std::vector<uint8_t> buffer = separate_streams_buffer(a64_trace_padded(size), true);
        const SessionReplay r = replay_separate_streams(buffer);
        if (size <= kLimit) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.stops, std::vector<long long>{DECODE_STOP_FINISHED});
            EXPECT_EQ(r.end_offsets, std::vector<long long>{0});
            expect_a64_flow(r.packets, 1);
            continue;
        }
        const std::string reason = "Invalid trace data buffer. The section of trace ID 0x10 holds " +
                                   std::to_string(size) + " bytes, more than the 2359296 bytes a stream can hold.";
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.stops, std::vector<long long>{DECODE_STOP_ERROR});
        EXPECT_EQ(r.end_offsets, std::vector<long long>{(long long)buffer.size()}) << "none of the buffer is taken";
        EXPECT_THAT(r.err, testing::HasSubstr("stopped before the end of its trace: its last decode ended with stop "
                                              "reason 3 (Error: " + reason + "); it decoded 0 of the " +
                                              std::to_string(buffer.size()) + " bytes of trace it was given"));
        const std::vector<std::string> said = etm4fixture::texts(r.packets);
        EXPECT_NE(std::find(said.begin(), said.end(), reason), said.end());
        expect_a64_flow(r.packets, 0);
    }
}

// A buffer that does not fit beside the bytes its stream still holds waits
// while those are decoded. Held bytes that decode to no packet (Ignore
// packets here) are decoded, and the buffer is then appended and decoded in
// the same decode; held bytes that cannot be decoded (the start of a packet
// the buffer completes) leave room for a section up to the limit less their
// count, and a section beyond that is refused by name. Both used to be
// answered Normal, the buffer undecoded.
TEST(Etm4FixturesDecode, SeparateStreamsBufferBesideHeldBytes) {
    const size_t kLimit = 0x240000;
    const std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    const std::string dir = make_session_dir("a64", kSeparateStreamsProbe);
    ASSERT_FALSE(dir.empty());
    std::vector<etm4fixture::DecodeRow> rows;

    // 2,000,000 unread Ignore packets in the instruction stream (as a decode
    // that stopped with a full output leaves them in its end cookie) before
    // a buffer whose section of 400,000 bytes then does not fit: they are
    // decoded, and the buffer after them.
    const auto hold_ignores = [](JsValue* cookie) { ASSERT_TRUE(etm4fixture::hold_ignores(cookie, 2000000)); };
    rows.push_back({dir,
                    {separate_streams_buffer(trace, true), separate_streams_buffer(a64_trace_padded(400000), false)},
                    etm4fixture::Decoders::one,
                    {},
                    hold_ignores});

    // The first buffer ends 4 bytes into the Address with Context packet at
    // byte 16; the second holds the rest of the trace and Ignore packets.
    const size_t kCut = 20, kHeld = 4;
    const size_t sizes[] = {kLimit - kHeld, kLimit - kHeld + 1};
    for (size_t size : sizes) {
        std::vector<uint8_t> rest(trace.begin() + kCut, trace.end());
        rest.resize(size, 0x70);
        rows.push_back(
            {dir, {separate_streams_buffer({trace.begin(), trace.begin() + kCut}, true), separate_streams_buffer(rest, false)}});
    }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    std::system(("rm -rf '" + dir + "'").c_str());

    const std::vector<etm4fixture::ChunkResult>& both_results = outs[0].results;
    ASSERT_EQ(both_results.size(), 2u);
    EXPECT_EQ(both_results[0].stop_reason, DECODE_STOP_NORMAL);
    EXPECT_EQ(both_results[1].stop_reason, DECODE_STOP_FINISHED) << both_results[1].error_description;
    expect_a64_flow(outs[0].packets, 2);

    for (size_t n = 0; n < std::size(sizes); n++) {
        const size_t size = sizes[n];
        SCOPED_TRACE("a section of " + std::to_string(size) + " bytes");
        const std::vector<etm4fixture::ChunkResult>& results = outs[1 + n].results;
        const std::vector<TS_Packet>& out = outs[1 + n].packets;
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].stop_reason, DECODE_STOP_NORMAL);
        if (size <= kLimit - kHeld) {
            EXPECT_EQ(results[1].stop_reason, DECODE_STOP_FINISHED) << results[1].error_description;
            expect_a64_flow(out, 1);
        } else {
            EXPECT_EQ(results[1].stop_reason, DECODE_STOP_ERROR);
            EXPECT_EQ(results[1].error_description,
                      "Invalid trace data buffer. The section of trace ID 0x10 holds " + std::to_string(size) +
                          " bytes, which do not fit beside the 4 bytes its stream still holds: a stream can hold "
                          "2359296 bytes.");
            expect_a64_flow(out, 0);
        }
    }
}

// A start cookie holds no more of a stream than the stream holds in the
// decoder's mode: 256 bytes in formatter frames, 2,359,296 with separate
// streams. A trace whose second decode starts from a cookie whose
// instruction stream holds the most (its bytes behind Ignore packets)
// decodes to its flow; a byte more, or the sizes a trace server was seen to
// hand (100,000 and 2,400,000 bytes in formatter frames), is answered as an
// invalid cookie naming the stream and both sizes, and the decode goes on
// from nothing. (The bytes used to be taken: a decode in formatter frames
// then moved them after every packet, 22 s for 400,000 bytes and more than
// 300 s for 2,400,000.)
TEST(Etm4FixturesDecode, AStartCookieHoldsNoMoreOfAStreamThanItsModeHolds) {
    const std::vector<uint8_t> a64 = read_bytes(fixture_path("a64", "trace.bin"));
    const std::vector<std::vector<uint8_t>> separate = {
        separate_streams_buffer(a64, true), separate_streams_buffer(std::vector<uint8_t>(16, 0x70), false)};
    const std::vector<std::vector<uint8_t>> frames =
        etm4fixture::cut(read_bytes(fixture_path("demo", "frames.bin")), 48);
    const struct {
        const char* fixture;
        const std::vector<std::string> items;
        const std::vector<std::vector<uint8_t>>& chunks;
        size_t most;
        std::vector<size_t> beyond;
        const char* mode;
    } cases[] = {
        {"demo", {}, frames, 256, {257, 100000, 2400000}, "in formatter frames"},
        {"a64", kSeparateStreamsProbe, separate, 0x240000, {0x240001}, "with separate streams"},
    };
    // Each case's stream of the most bytes, then of more.
    const auto sizes_of = [](const auto& c) {
        std::vector<size_t> sizes = c.beyond;
        sizes.insert(sizes.begin(), c.most);
        return sizes;
    };
    std::vector<std::string> dirs;
    std::vector<etm4fixture::DecodeRow> rows;
    for (const auto& c : cases) {
        dirs.push_back(make_session_dir(c.fixture, c.items));
        ASSERT_FALSE(dirs.back().empty());
        for (const size_t total : sizes_of(c))
            rows.push_back({dirs.back(), c.chunks, etm4fixture::Decoders::one, {},
                            [total](JsValue* cookie) { ASSERT_TRUE(etm4fixture::hold_ignores(cookie, total)); }});
    }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (const std::string& dir : dirs) std::system(("rm -rf '" + dir + "'").c_str());
    size_t row = 0;
    for (const auto& c : cases) {
        for (const size_t total : sizes_of(c)) {
            SCOPED_TRACE(std::string(c.fixture) + ", a stream of " + std::to_string(total) + " bytes");
            const std::vector<etm4fixture::ChunkResult>& results = outs[row].results;
            const std::vector<TS_Packet>& out = outs[row++].packets;
            ASSERT_EQ(results.size(), c.chunks.size());
            EXPECT_EQ(results.back().stop_reason, DECODE_STOP_FINISHED) << results.back().error_description;
            const std::vector<std::string> said = etm4fixture::texts(out);
            const auto invalid = std::find_if(said.begin(), said.end(), [](const std::string& text) {
                return text.starts_with("Invalid start cookie");
            });
            if (total == c.most) {
                EXPECT_EQ(invalid, said.end()) << *invalid;
                expect_flow(c.fixture, out, 1);
                continue;
            }
            EXPECT_NE(invalid, said.end());
            if (invalid == said.end()) continue;
            EXPECT_THAT(*invalid, testing::MatchesRegex(
                                      "Invalid start cookie \\(\"buf\": the stream of trace ID 0x[0-9a-f]+ holds " +
                                      std::to_string(total) + " bytes \\(\"rewind_buffer\", \"rewind_size\"\\), "
                                      "more than the " + std::to_string(c.most) + " bytes a stream holds " + c.mode +
                                      "\\); decoding resynchronises"));
        }
    }
}

// Separate streams take the time of their bytes from the probe's absolute
// timestamps, and output instructions from the first one on. A trace whose
// only buffer carries none decodes to no instruction; the end of the trace
// says why, in the trace and on standard error, with the count of the
// instructions followed without it (it used to say nothing beside the trace's
// text). With the timestamp the same buffer gives the flow.
TEST(Etm4FixturesDecode, SeparateStreamsTraceWithoutAbsoluteTimestampSaysSo) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    const SessionReplay with = replay_separate_streams(separate_streams_buffer(trace, true));
    EXPECT_EQ(with.exit_code, 0);
    EXPECT_EQ(with.err, "");
    expect_a64_flow(with.packets, 1);

    const SessionReplay without = replay_separate_streams(separate_streams_buffer(trace, false));
    EXPECT_EQ(without.exit_code, 0);
    EXPECT_EQ(without.stops, std::vector<long long>{DECODE_STOP_FINISHED});
    EXPECT_THAT(without.err,
                testing::HasSubstr("warning: No instruction of this trace was output: its buffers carried no "
                                   "absolute timestamp of the trace probe, and with \"ETM Separate Streams\" "
                                   "instructions are output from the first one on (710 instructions were followed "
                                   "without it)"));
    const std::vector<std::string> said = etm4fixture::texts(without.packets);
    EXPECT_NE(std::find(said.begin(), said.end(), "No Absolute Timestamp Found"), said.end());
    expect_a64_flow(without.packets, 0);
}

// The probe's absolute timestamp: advance, then the record (type 6, a 56-bit
// big-endian time).
std::vector<uint8_t> absolute_timestamp(uint8_t advance, uint64_t time) {
    std::vector<uint8_t> v{0xFF, 0x00, advance, 0x06};
    for (int k = 6; k >= 0; k--) v.push_back(uint8_t(time >> (8 * k)));
    return v;
}

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// How a trace's buffers reach the decoder: one decoder that keeps its state
// between decodes (a trace server that does not decode in parallel), one
// that restores its state from each start cookie, or a new decoder for each
// buffer that knows only the end cookie of the one before.
struct BufferWay {
    const char* name;
    etm4fixture::Decoders decoders;
    std::function<void(TracePlugin*, size_t)> before_chunk;
};
const BufferWay kBufferWays[] = {
    {"one decoder keeping its state", etm4fixture::Decoders::one,
     [](TracePlugin* p, size_t) { p->plugin_info.can_decode_in_parallel = 0; }},
    {"one decoder restored from each cookie", etm4fixture::Decoders::one, {}},
    {"a decoder a buffer", etm4fixture::Decoders::fresh_per_chunk, {}},
};

// A buffer whose timestamps run past its data is refused and takes nothing:
// the answer says so (stop reason 3 with the reason, none of its bytes
// taken), and when the trace server sends its bytes again the trace decodes
// to the recorded flow. (Its stream bytes used to be appended before the
// refusal: sent again they were decoded twice, 775 instructions instead of
// 710; not sent again, they were decoded all the same.)
TEST(Etm4FixturesDecode, SeparateStreamsRefusedBufferTakesNothing) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    const size_t kFrom = 200, kTo = 240;
    const std::vector<uint8_t> middle(trace.begin() + kFrom, trace.begin() + kTo);
    const struct {
        std::vector<uint8_t> ts;
        std::string reason;
    } cases[] = {
        {{0x10, 0x01, 60, 0x01}, "Timestamp past end of data"},
        {joined({0x10, 0x01}, absolute_timestamp(60, 2000)), "Absolute timestamp past end of data"},
    };
    const std::string dir = make_session_dir("a64", kSeparateStreamsProbe);
    ASSERT_FALSE(dir.empty());
    std::vector<etm4fixture::DecodeRow> rows;
    for (const auto& c : cases)
        for (const BufferWay& way : kBufferWays)
            rows.push_back({dir,
                            {separate_streams_buffer({trace.begin(), trace.begin() + kFrom}, true),
                             separate_streams_buffer(middle, c.ts), separate_streams_buffer(middle, false),
                             separate_streams_buffer({trace.begin() + kTo, trace.end()}, false)},
                            way.decoders,
                            way.before_chunk});
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    std::system(("rm -rf '" + dir + "'").c_str());
    size_t row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::vector<uint8_t> bad = separate_streams_buffer(middle, c.ts);
        for (const BufferWay& way : kBufferWays) {
            SCOPED_TRACE(way.name);
            const std::vector<etm4fixture::ChunkResult>& results = outs[row].results;
            const std::vector<TS_Packet>& out = outs[row++].packets;
            ASSERT_EQ(results.size(), 4u);
            EXPECT_EQ(results[1].stop_reason, DECODE_STOP_ERROR);
            EXPECT_EQ(results[1].error_description, c.reason);
            EXPECT_EQ(results[3].stop_reason, DECODE_STOP_FINISHED);
            expect_a64_flow(out, 1);
        }

        // Alone, the buffer is answered with its reason and as not taken.
        const SessionReplay r = replay_separate_streams(joined(bad, {}));
        EXPECT_EQ(r.stops, std::vector<long long>{DECODE_STOP_ERROR});
        EXPECT_EQ(r.end_offsets, std::vector<long long>{(long long)bad.size()});
        EXPECT_THAT(r.err, testing::HasSubstr("it decoded 0 of the " + std::to_string(bad.size()) + " bytes"));
        const std::vector<std::string> said = etm4fixture::texts(r.packets);
        EXPECT_NE(std::find(said.begin(), said.end(), c.reason), said.end());
    }
}

// Instructions before the probe's first absolute timestamp have no time and
// are not output; when the timestamp comes later in the trace (in a later
// buffer, or further into one) the instructions after it are the tail of the
// recorded flow, and those followed before it are said with their count.
// (They used to be dropped without a word.)
TEST(Etm4FixturesDecode, SeparateStreamsInstructionsBeforeTheAbsoluteTimestampAreSaid) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    const std::vector<ExpectedEntry> expected = read_expected(fixture_path("a64", "expected.json"));
    const size_t kAt = 120;  // the first 120 bytes of the trace hold 192 of its 710 instructions
    const size_t kBefore = 192;
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> buffers;
    } cases[] = {
        {"in the second buffer",
         {separate_streams_buffer({trace.begin(), trace.begin() + kAt}, false),
          separate_streams_buffer({trace.begin() + kAt, trace.end()}, true)}},
        {"at byte 120 of the only buffer", {separate_streams_buffer(trace, absolute_timestamp(kAt, 1000))}},
    };
    const std::string dir = make_session_dir("a64", kSeparateStreamsProbe);
    ASSERT_FALSE(dir.empty());
    std::vector<etm4fixture::DecodeRow> rows;
    for (const auto& c : cases)
        for (const BufferWay& way : kBufferWays) rows.push_back({dir, c.buffers, way.decoders, way.before_chunk});
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    size_t row = 0;
    for (const auto& c : cases) {
        for (const BufferWay& way : kBufferWays) {
            SCOPED_TRACE(std::string(c.name) + ", " + way.name);
            EXPECT_THAT(outs[row].err,
                        testing::HasSubstr("warning: " + std::to_string(kBefore) +
                                           " instructions of this trace were followed and not output: they came "
                                           "before an absolute timestamp of the trace probe, and with \"ETM Separate "
                                           "Streams\" instructions are output from one on\n"));
            const std::vector<TS_Packet>& out = outs[row++].packets;
            std::vector<uint64_t> got;
            for (const TS_Packet& p : out)
                if (p.type == TS_PKT_INST) got.push_back(p.address);
            ASSERT_EQ(got.size(), expected.size() - kBefore);
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_EQ(got[i], expected[kBefore + i].addr) << "instruction " << i;
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A timestamp packet cut between two buffers is held and completed by the
// next one, as the bytes of a cut trace packet are: with the probe's
// absolute timestamp cut anywhere, the trace decodes to the recorded flow,
// nothing said (it used to decode to no instruction, with a warning that
// the trace carried no absolute timestamp), however the buffers reach the
// decoder (every cut with one decoder, a few with the others); an event of
// the first buffer beyond the bytes that wait is delivered once. A packet
// the trace ends inside is said to be dropped.
TEST(Etm4FixturesDecode, SeparateStreamsTimestampPacketCutBetweenBuffersIsHeld) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    const std::vector<uint8_t>& abs = kAbsoluteTimestampAtStart;
    // An injected event at byte 150: "Trace clock is running very slowly."
    const std::vector<uint8_t> slow_clock{150, 0, 0, 0, 0x04, 0, 4, 0, 0, 0, 0, 0};
    const std::string dir = make_session_dir("a64", kSeparateStreamsProbe);
    ASSERT_FALSE(dir.empty());
    std::vector<etm4fixture::DecodeRow> rows;
    std::vector<std::pair<std::string, bool>> names;  // each row's, and whether its trace has the event
    for (const BufferWay& way : kBufferWays) {
        for (size_t at : {size_t(120), trace.size()}) {
            for (size_t k = 1; k < abs.size(); k++) {
                if (&way != &kBufferWays[0] && k != 2 && k != 7) continue;
                rows.push_back(
                    {dir,
                     {separate_streams_buffer({trace.begin(), trace.begin() + at}, {abs.begin(), abs.begin() + k},
                                              at > 150 ? slow_clock : std::vector<uint8_t>{}),
                      separate_streams_buffer({trace.begin() + at, trace.end()}, {abs.begin() + k, abs.end()})},
                     way.decoders,
                     way.before_chunk});
                names.emplace_back(std::string(way.name) + ", trace cut at " + std::to_string(at) +
                                       ", the timestamp after " + std::to_string(k) + " bytes",
                                   at > 150);
            }
        }
    }
    // The trace ends inside the packet.
    rows.push_back({dir, {separate_streams_buffer(trace, {abs.begin(), abs.begin() + 7})}});
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    std::system(("rm -rf '" + dir + "'").c_str());
    for (size_t n = 0; n < names.size(); n++) {
        SCOPED_TRACE(names[n].first);
        EXPECT_THAT(outs[n].err, testing::Not(testing::HasSubstr("warning")));
        expect_a64_flow(outs[n].packets, 1);
        const std::vector<std::string> said = etm4fixture::texts(outs[n].packets);
        EXPECT_EQ(std::count(said.begin(), said.end(), "Trace clock is running very slowly."), names[n].second ? 1 : 0);
    }
    EXPECT_THAT(outs.back().err,
                testing::AllOf(testing::HasSubstr("warning: The trace ended inside a timestamp packet of the trace "
                                                  "probe: its first 7 bytes were dropped\n"),
                               testing::HasSubstr("(710 instructions were followed without it)")));
    expect_a64_flow(outs.back().packets, 0);
}

// A cut packet not completed before the bytes that wait for it fill their
// stream is given up: they are decoded, and the buffer that did not fit
// beside them (answered as not taken, beside their packets) when it comes
// again. (Else the buffer could only be refused, and every one after it.)
TEST(Etm4FixturesDecode, SeparateStreamsCutTimestampPacketGivenUpWhenItsStreamFills) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    const std::vector<uint8_t>& abs = kAbsoluteTimestampAtStart;
    const std::string dir = make_session_dir("a64", kSeparateStreamsProbe);
    ASSERT_FALSE(dir.empty());
    std::vector<etm4fixture::ChunkResult> results;
    const std::vector<uint8_t> ignores = separate_streams_buffer(std::vector<uint8_t>(0x240000 - 100, 0x70), {});
    const std::vector<TS_Packet> filled = etm4fixture::decode_dir_chunks(
        dir, {separate_streams_buffer(trace, {abs.begin(), abs.begin() + 5}), ignores, ignores},
        etm4fixture::Decoders::one, {}, &results,
        testing::AllOf(testing::HasSubstr("warning: A timestamp packet of the trace probe cut at the end of a buffer "
                                          "was not completed before its stream filled: its first 5 bytes were "
                                          "dropped\n"),
                       testing::HasSubstr("(710 instructions were followed without it)")));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].stop_reason, DECODE_STOP_OUTPUT_FULL) << results[1].error_description;
    EXPECT_EQ(results[2].stop_reason, DECODE_STOP_FINISHED) << results[2].error_description;
    expect_a64_flow(filled, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// With probe timestamps, a delta packet cut between two buffers gives the
// instructions the times of the uncut one: a delta of 0x185 at byte 64 and
// one of 0x7FFF at byte 112 (cut), and one at byte 16 of the second buffer.
TEST(Etm4FixturesDecode, SeparateStreamsCutDeltaPacketKeepsTheTimes) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    const std::vector<uint8_t>& abs = kAbsoluteTimestampAtStart;
    std::vector<std::string> items = kSeparateStreamsProbe;
    items.push_back(etm4fixture::timestamps_source_item("Trace Probe"));
    const std::string dir = make_session_dir("a64", items);
    ASSERT_FALSE(dir.empty());
    const size_t kAt = 150;
    const std::vector<uint8_t> first(trace.begin(), trace.begin() + kAt), second(trace.begin() + kAt, trace.end());
    const std::vector<uint8_t> cut_packet{0x30, 0xFF, 0xFF, 0x01}, after{0x10, 0x83, 0x01};
    const std::vector<uint8_t> ts = joined(joined(abs, {0x40, 0x85, 0x03}), cut_packet);
    const auto times = [](const std::vector<TS_Packet>& packets) {
        std::vector<uint64_t> t;
        for (const TS_Packet& p : packets)
            if (p.type == TS_PKT_INST) t.push_back(p.u.instr.timetag);
        return t;
    };
    // The trace with the deltas, without them, then with the delta cut
    // after each of its bytes.
    std::vector<etm4fixture::DecodeRow> rows = {
        {dir, {separate_streams_buffer(first, ts), separate_streams_buffer(second, after)}},
        {dir, {separate_streams_buffer(first, abs), separate_streams_buffer(second, {})}}};
    const size_t kCutFrom = ts.size() - cut_packet.size() + 1;
    for (size_t k = kCutFrom; k < ts.size(); k++)
        rows.push_back({dir,
                        {separate_streams_buffer(first, {ts.begin(), ts.begin() + k}),
                         separate_streams_buffer(second, joined({ts.begin() + k, ts.end()}, after))}});
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    std::system(("rm -rf '" + dir + "'").c_str());
    const std::vector<TS_Packet>& whole = outs[0].packets;
    expect_a64_flow(whole, 1);
    ASSERT_NE(times(whole), times(outs[1].packets)) << "the deltas give the instructions their times";
    for (size_t k = kCutFrom; k < ts.size(); k++) {
        SCOPED_TRACE("delta cut after " + std::to_string(k - (ts.size() - cut_packet.size())) + " bytes");
        const std::vector<TS_Packet>& out = outs[2 + k - kCutFrom].packets;
        expect_a64_flow(out, 1);
        EXPECT_EQ(times(out), times(whole));
    }
}

// The values of the injected events of code 9 ("Trigger Parsing Error") in
// the packets, in order.
std::vector<uint32_t> trigger_parsing_errors(const std::vector<TS_Packet>& packets) {
    static const std::string kText = "Trigger Parsing Error 0x";
    std::vector<uint32_t> values;
    for (const std::string& t : etm4fixture::texts(packets))
        if (t.rfind(kText, 0) == 0) values.push_back(uint32_t(std::stoul(t.substr(kText.size()), nullptr, 16)));
    return values;
}

// Records crowded at one position fill the output as instructions do: the
// decode stops with Output Full before it overruns, and the decodes that go
// on from its end cookie, each by a decoder of its own that knows only the
// cookie, deliver the rest, each once and in order, and then the trace.
// (Every record at the read position was delivered in one go: a full output
// ended the program.) Here with output buffers of 2,048 packets, three of
// them to an event.
TEST(Etm4FixturesDecode, SeparateStreamsCrowdedRecordsGoOnFromTheCookie) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path("a64", "trace.bin"));
    const std::string dir = make_session_dir("a64", kSeparateStreamsProbe);
    ASSERT_FALSE(dir.empty());
    const struct {
        const char* name;
        uint32_t events;
        std::vector<int> stops;  // of the buffer's decode and those going on from it
    } cases[] = {
        {"room for all", 100, {DECODE_STOP_NORMAL, DECODE_STOP_NORMAL, DECODE_STOP_FINISHED}},
        {"the records fit one output, the trace the next", 500,
         {DECODE_STOP_OUTPUT_FULL, DECODE_STOP_NORMAL, DECODE_STOP_FINISHED}},
        {"the records fill one output and go on in the next", 1000,
         {DECODE_STOP_OUTPUT_FULL, DECODE_STOP_OUTPUT_FULL, DECODE_STOP_NORMAL, DECODE_STOP_FINISHED}},
    };
    using etm4fixture::Decoders;
    const Decoders ways[] = {Decoders::one, Decoders::fresh_per_chunk};
    std::vector<etm4fixture::DecodeRow> rows;
    for (const auto& c : cases)
        for (const Decoders decoders : ways) {
            std::vector<std::vector<uint8_t>> chunks(c.stops.size());
            chunks[0] = separate_streams_buffer(trace, kAbsoluteTimestampAtStart, probe_events(0, 9, c.events));
            rows.push_back({dir, chunks, decoders,
                            [](TracePlugin* p, size_t) { p->setBufferSize(2048 * sizeof(TS_Packet)); }});
        }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    std::system(("rm -rf '" + dir + "'").c_str());
    size_t row = 0;
    for (const auto& c : cases) {
        for (const Decoders decoders : ways) {
            SCOPED_TRACE(std::string(c.name) + (decoders == Decoders::one ? ", one decoder" : ", fresh ones"));
            const std::vector<etm4fixture::ChunkResult>& results = outs[row].results;
            const std::vector<TS_Packet>& out = outs[row++].packets;
            std::vector<int> stops;
            for (const etm4fixture::ChunkResult& r : results) stops.push_back(r.stop_reason);
            EXPECT_EQ(stops, c.stops);
            std::vector<uint32_t> all(c.events);
            for (uint32_t i = 0; i < c.events; i++) all[i] = i;
            EXPECT_EQ(trigger_parsing_errors(out), all);
            expect_a64_flow(out, 1);
        }
    }
}

// Formatter frames as a parallel trace port capture: 8-byte data packets
// (type 10) of 7 trace bytes each, the low nibble naming the byte that
// begins a frame (15: none); the last packet filled up with zero bytes.
std::vector<uint8_t> parallel_capture(const std::vector<uint8_t>& frames) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < frames.size(); at += 7) {
        uint8_t start = 15;
        for (size_t j = 0; j < 7 && at + j < frames.size(); j++)
            if ((at + j) % 16 == 0) {
                start = uint8_t(j);
                break;
            }
        out.push_back(uint8_t(0xA0 | start));
        for (size_t j = 0; j < 7; j++) out.push_back(at + j < frames.size() ? frames[at + j] : 0);
    }
    return out;
}

// Run as a user runs it, stand-alone and through the replay of what that
// run recorded: records crowded at one position never overrun the output
// (the decode stops with Output Full, the next goes on and delivers the
// rest, each once), and a trace ends with its last chunk: what its buffers
// left waiting beyond its bytes is said and dropped, and the trace after it
// (a first chunk) decodes as it does alone; so does the trace after one
// whose last chunk never came (what that one left is said then) and the
// trace after a probe capture that ended inside a frame. (700,000 events
// ended the program with "assertion: plugin packet buffer filled."; the
// trace after one with a record past its end got that record, a
// discontinuity stopping it at its first bytes or an event adding its
// packets; the trace after a capture that ended inside a frame lost its own
// frames.)
TEST(Etm4FixturesDecode, SeparateStreamsRecordsNeverOverrunTheOutputNorReachTheNextTrace) {
    const std::vector<uint8_t> trace = read_bytes(fixture_path("demo", "trace.bin"));
    const std::vector<uint8_t> frames = read_bytes(fixture_path("demo", "frames.bin"));
    std::vector<uint8_t> aligned;  // the frames 7 times: whole packets of whole frames
    for (int i = 0; i < 7; i++) aligned.insert(aligned.end(), frames.begin(), frames.end());
    const std::vector<std::string> probe = {etm4fixture::bool_item("ETM Separate Streams", false),
                                            kSeparateStreamsProbe[1]};
    const auto events = [&](const std::vector<uint8_t>& ev) {
        return separate_streams_buffer(trace, kAbsoluteTimestampAtStart, ev);
    };
    const std::vector<uint8_t> clean = events({});
    const uint32_t end = uint32_t(trace.size());
    const std::string kEnded = "warning: The trace ended with its last chunk: dropped 1 probe record (";
    const std::string kWaited = ") that waited in the stream of trace ID 0x10, never decoded\n";
    const struct {
        const char* name;
        std::vector<std::string> items;
        std::vector<ServerDecode> decodes;
        bool to_end;
        std::vector<long long> stops, replayed;  // stand-alone, replay
        std::vector<long long> counts;           // of the replay's answers (none: not compared)
        uint32_t events;                         // of code 9 in the replay's output
        size_t insts;                            // in the replay's output
        std::string said;                        // on standard error (none: nothing dropped)
    } cases[] = {
        {"700,000 events at the first byte", kSeparateStreamsProbe, {{events(probe_events(0, 9, 700000)), true, true}},
         true, {DECODE_STOP_OUTPUT_FULL}, {DECODE_STOP_OUTPUT_FULL, DECODE_STOP_FINISHED}, {}, 700000, 344, ""},
        {"1,000 events at the first byte", kSeparateStreamsProbe, {{events(probe_events(0, 9, 1000)), true, true}},
         false, {DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED}, {3345}, 1000, 344, ""},
        {"an event at the end of A, then B", kSeparateStreamsProbe,
         {{events(probe_events(end, 9)), true, true}, {clean, true, true}}, false,
         {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {348, 345}, 1,
         688, ""},
        {"an event 1 byte past the end of A, then B", kSeparateStreamsProbe,
         {{events(probe_events(end + 1, 9)), true, true}, {clean, true, true}}, false,
         {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {345, 345}, 0,
         688, kEnded + "1 injected event" + kWaited},
        {"an event 40 bytes past the end of A, then B", kSeparateStreamsProbe,
         {{events(probe_events(end + 40, 9)), true, true}, {clean, true, true}}, false,
         {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {345, 345}, 0,
         688, kEnded + "1 injected event" + kWaited},
        {"a discontinuity 1 byte past the end of A, then B", kSeparateStreamsProbe,
         {{events(probe_events(end + 1, 11)), true, true}, {clean, true, true}}, false,
         {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {345, 345}, 0,
         688, kEnded + "1 injected discontinuity" + kWaited},
        {"a discontinuity 40 bytes past the end of A, then B", kSeparateStreamsProbe,
         {{events(probe_events(end + 40, 11)), true, true}, {clean, true, true}}, false,
         {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {345, 345}, 0,
         688, kEnded + "1 injected discontinuity" + kWaited},
        {"a discontinuity past the end of A, whose last chunk never came, then B", kSeparateStreamsProbe,
         {{events(probe_events(end + 1, 11)), true, false}, {clean, true, true}}, false,
         {DECODE_STOP_NORMAL, DECODE_STOP_FINISHED}, {DECODE_STOP_NORMAL, DECODE_STOP_FINISHED}, {345, 345}, 0, 688,
         "warning: A new trace starts with a first chunk: dropped 1 probe record (1 injected discontinuity) that "
         "waited in the stream of trace ID 0x10 from the trace before it, never decoded\n"},
        {"words captured at the end of A for a step that never came, then B", kSeparateStreamsProbe,
         {{events(etm4fixture::probe_records(end, {0x09, 0, 0, 1}, 2)), true, true}, {clean, true, true}}, false,
         {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {345, 345}, 0,
         688,
         "warning: The trace ended with its last chunk: dropped 2 words captured by the trace probe that waited for "
         "the step they belong to\n"},
        {"a probe capture A ending with a whole frame, then B", probe,
         {{parallel_capture(aligned), true, true}, {parallel_capture(aligned), true, true}}, false,
         {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {2421, 2421}, 0,
         7 * 688, ""},
        {"a probe capture A ending inside a frame, then B", probe,
         {{parallel_capture(frames), true, true}, {parallel_capture(frames), true, true}}, false,
         {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED, DECODE_STOP_FINISHED}, {345, 345}, 0,
         688, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#if GEN_ADDRESS_SANITIZER
        // Some 20 s under the sanitizers: SeparateStreamsCrowdedRecordsGoOnFromTheCookie
        // fills outputs of 2,048 packets with records there.
        if (c.events > 100000) continue;
#endif
        const auto [run, replay] = run_and_replay(c.items, c.decodes, c.to_end);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.stops, c.stops);
        EXPECT_EQ(replay.exit_code, 0) << replay.err;
        EXPECT_EQ(replay.stops, c.replayed);
        if (!c.counts.empty()) {
            EXPECT_EQ(replay.counts, c.counts);
            EXPECT_EQ(run.counts, c.counts) << "as the run answered";
        }
        std::vector<uint32_t> all(c.events);
        for (uint32_t i = 0; i < c.events; i++) all[i] = i;
        EXPECT_EQ(trigger_parsing_errors(replay.packets), all);
        size_t insts = 0;
        for (const TS_Packet& p : replay.packets) insts += p.type == TS_PKT_INST;
        EXPECT_EQ(insts, c.insts);
        for (const SessionReplay* r : {&run, &replay}) {
            if (c.said.empty())
                EXPECT_EQ(r->err.find("dropped"), std::string::npos) << r->err;
            else
                EXPECT_THAT(r->err, testing::HasSubstr(c.said));
        }
    }
}

// Formatter frames as a high-speed serial probe capture: 32-byte data
// packets of 31 trace bytes each, the header naming the byte that begins a
// frame; a shorter last packet names its byte count in byte 31 (and, below
// 16 bytes, holds no frame start).
std::vector<uint8_t> hsst_capture(const std::vector<uint8_t>& frames) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < frames.size(); at += 31) {
        const size_t n = std::min<size_t>(31, frames.size() - at);
        size_t start = 0;
        while (start < n && (at + start) % 16 != 0) start++;
        if (start == n) start = 0;
        uint8_t p[32] = {};
        // The frame start is ((h >> 5) & 3) * 4 + (((h & 3) + 3) % 4).
        p[0] = uint8_t(((start / 4) << 5) | ((start % 4 + 1) % 4));
        std::memcpy(p + 1, &frames[at], n);
        if (n < 31) {
            p[0] |= 0x04;
            p[31] = uint8_t(n);
        }
        out.insert(out.end(), p, p + 32);
    }
    return out;
}

// A probe capture format: the items that select it, its capture of
// formatter frames, and its packets that carry the probe's 8-byte records
// (8 bytes of type 9 in the parallel format; 32 bytes of header 0x80, the
// record in bytes 4-11, in the high-speed serial one).
struct ProbeFormat {
    const char* name;
    std::vector<std::string> items;
    std::vector<uint8_t> (*capture)(const std::vector<uint8_t>& frames);
    size_t packet;     // bytes of a packet
    size_t at_record;  // where a record lies in its packet
};

const ProbeFormat kProbeFormats[] = {
    {"parallel", {etm4fixture::bool_item("ETM Separate Streams", false), kSeparateStreamsProbe[1]}, parallel_capture,
     8, 0},
    {"high-speed serial",
     {etm4fixture::bool_item("ETM Separate Streams", false), kSeparateStreamsProbe[1],
      etm4fixture::bool_item("HSST", true)},
     hsst_capture, 32, 4},
};

// `count` records of a probe format, each the 4 bytes of `head` (as the
// probe's record begins: its type in the low nibble of the first) and a
// 32-bit value (big-endian), the values rising from `value`.
std::vector<uint8_t> capture_records(const ProbeFormat& f, const std::vector<uint8_t>& head, uint32_t count,
                                     uint32_t value = 0) {
    std::vector<uint8_t> out(f.packet * count, 0);
    for (uint32_t n = 0; n < count; n++) {
        uint8_t* p = &out[f.packet * n];
        if (f.packet == 32) p[0] = 0x80;
        std::memcpy(p + f.at_record, head.data(), 4);
        for (int i = 0; i < 4; i++) p[f.at_record + 4 + i] = uint8_t((value + n) >> (8 * (3 - i)));
    }
    return out;
}

// Injected events of code 9 ("Trigger Parsing Error") and a trace start
// (code 1), as a probe's records begin.
const std::vector<uint8_t> kTriggerParsingError = {0x94, 0, 9, 0};
const std::vector<uint8_t> kTraceStart = {0x94, 0, 1, 0};

// The Inst packets, whole.
std::vector<std::string> inst_packets(const std::vector<TS_Packet>& packets) {
    std::vector<std::string> out;
    for (const TS_Packet& p : packets)
        if (p.type == TS_PKT_INST) out.emplace_back(reinterpret_cast<const char*>(&p), sizeof p);
    return out;
}

// How many packets at the start of `a` are those of `b`, byte for byte.
size_t packets_alike(const std::vector<TS_Packet>& a, const std::vector<TS_Packet>& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && std::memcmp(&a[n], &b[n], sizeof(TS_Packet)) == 0) n++;
    return n;
}

// Records crowded in a probe capture fill the output as instructions do, in
// either probe format, run as a user runs it (stand-alone, then the replay
// of what that run recorded, continued to the end of its trace): the decode
// stops with Output Full before it overruns and the next goes on, every
// record output once and in order and the instructions those of the clean
// capture. (800,000 records ended the program with "assertion: plugin
// packet buffer filled.", in router mode every session with it.)
TEST(Etm4FixturesDecode, ProbeCaptureRecordsNeverOverrunTheOutput) {
    const std::vector<uint8_t> frames = read_bytes(fixture_path("demo", "frames.bin"));
    for (const ProbeFormat& f : kProbeFormats) {
        SCOPED_TRACE(f.name);
        const auto [clean_run, clean] = run_and_replay(f.items, {{f.capture(frames), true, true}}, false);
        ASSERT_EQ(clean.exit_code, 0) << clean.err;
        expect_flow("demo", clean.packets, 1);
        const struct {
            uint32_t records;
            std::vector<long long> stops, replayed;  // stand-alone, replay
        } cases[] = {
            {800000, {DECODE_STOP_OUTPUT_FULL}, {DECODE_STOP_OUTPUT_FULL, DECODE_STOP_FINISHED}},
            {1000, {DECODE_STOP_FINISHED}, {DECODE_STOP_FINISHED}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.records) + " records before the first frame");
#if GEN_ADDRESS_SANITIZER
            // Left to the Release build: ProbeCaptureRecordsGoOnFromTheCookie
            // fills small outputs with records under the sanitizers.
            if (c.records > 100000) continue;
#endif
            const auto [run, replay] = run_and_replay(
                f.items, {{joined(capture_records(f, kTriggerParsingError, c.records), f.capture(frames)), true, true}},
                true);
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.stops, c.stops);
            EXPECT_EQ(replay.exit_code, 0) << replay.err;
            EXPECT_EQ(replay.stops, c.replayed);
            std::vector<uint32_t> all(c.records);
            for (uint32_t i = 0; i < c.records; i++) all[i] = i;
            EXPECT_EQ(trigger_parsing_errors(replay.packets), all);
            EXPECT_EQ(inst_packets(replay.packets), inst_packets(clean.packets));
            EXPECT_EQ(replay.packets.size(), clean.packets.size() + 3 * size_t(c.records)) << "nothing else is said";
        }
    }
}

// Records fill outputs of 2,048 packets wherever they wait in a probe
// capture: before the first frame, between frames, after the last (delivered
// when the capture runs out), more of them than a source keeps waiting (the
// oldest go out ahead of their frame) and before a trace start (delivered
// when the source resynchronises). Each decode goes on from the end cookie
// of the one before with the rest of the capture, by the same decoder or by
// one of its own that knows only the cookie, as a trace server continues a
// full output: every record is output once and in order, and the packets
// are those of the capture decoded into one output, in their order (whose
// instructions, where no trace start resynchronises, are those of the clean
// capture). (Every record at a position was delivered in one go: a full
// output ended the program.)
TEST(Etm4FixturesDecode, ProbeCaptureRecordsGoOnFromTheCookie) {
    using etm4fixture::Decoders;
    const std::vector<uint8_t> frames = read_bytes(fixture_path("demo", "frames.bin"));
    const auto small_output = [](TracePlugin* p, size_t) { p->setBufferSize(2048 * sizeof(TS_Packet)); };
    for (const ProbeFormat& f : kProbeFormats) {
        const std::vector<uint8_t> capture = f.capture(frames);
        const size_t packets = capture.size() / f.packet;
        const auto at_packet = [&](size_t n, const std::vector<uint8_t>& records) {
            std::vector<uint8_t> out(capture.begin(), capture.begin() + f.packet * n);
            out = joined(out, records);
            return joined(out, {capture.begin() + f.packet * n, capture.end()});
        };
        const std::vector<uint8_t> events = capture_records(f, kTriggerParsingError, 3000);
        const struct {
            const char* name;
            std::vector<uint8_t> raw;
            uint32_t events;
            bool resyncs;
        } cases[] = {
            {"before the first frame", at_packet(0, events), 3000, false},
            {"between frames", at_packet(packets / 2, events), 3000, false},
            {"after the last frame", at_packet(packets, events), 3000, false},
            {"more than a source keeps waiting", at_packet(0, capture_records(f, kTriggerParsingError, 5000)), 5000,
             false},
            {"before a trace start", at_packet(packets / 2, joined(events, capture_records(f, kTraceStart, 1))), 3000,
             true},
        };
        // The clean capture, then each case in one output, and then in
        // small outputs by one decoder and by fresh ones.
        const std::string dir = make_session_dir("demo", f.items);
        ASSERT_FALSE(dir.empty());
        std::vector<etm4fixture::DecodeRow> rows = {{dir, {capture}}};
        for (const auto& c : cases) {
            rows.push_back({dir, {c.raw}});
            for (const Decoders decoders : {Decoders::one, Decoders::fresh_per_chunk})
                rows.push_back({dir, {c.raw}, decoders, small_output, {}, true});
        }
        const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
        std::system(("rm -rf '" + dir + "'").c_str());
        size_t row = 0;
        const std::vector<TS_Packet>& clean = outs[row++].packets;
        expect_flow("demo", clean, 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ", records " + c.name);
            const std::vector<TS_Packet>& one = outs[row++].packets;
            std::vector<uint32_t> all(c.events);
            for (uint32_t i = 0; i < c.events; i++) all[i] = i;
            ASSERT_EQ(trigger_parsing_errors(one), all) << "in one output";
            if (!c.resyncs) {
                EXPECT_EQ(inst_packets(one), inst_packets(clean));
            }
            for (const Decoders decoders : {Decoders::one, Decoders::fresh_per_chunk}) {
                SCOPED_TRACE(decoders == Decoders::one ? "one decoder" : "fresh ones");
                EXPECT_THAT(outs[row].err, testing::Not(testing::HasSubstr("warning")));
                const std::vector<etm4fixture::ChunkResult>& results = outs[row].results;
                const std::vector<TS_Packet>& out = outs[row++].packets;
                ASSERT_GT(results.size(), 3u) << "the records fill several outputs";
                for (size_t i = 0; i + 1 < results.size(); i++)
                    EXPECT_EQ(results[i].stop_reason, DECODE_STOP_OUTPUT_FULL) << "decode " << i;
                EXPECT_EQ(results.back().stop_reason, DECODE_STOP_FINISHED);
                EXPECT_EQ(trigger_parsing_errors(out), all);
                EXPECT_EQ(out.size(), one.size());
                EXPECT_EQ(packets_alike(out, one), one.size()) << "the packets of one output, in its order";
            }
        }
    }
}

// With raw packets shown, the lines a probe source logs while it reads go
// into the output beside the reported messages, and drop as those do when
// the output is nearly full: a capture whose data packets misplace their
// frame start again and again (each a protocol error, a resynchronisation
// and a line) fills outputs of 2,048 packets, each decode ending with Output
// Full and the next going on with the rest of the capture, and the frames
// after them decode as the clean capture does, in either probe format. (The
// lines were written whatever the room: the output overran and ended the
// program.)
TEST(Etm4FixturesDecode, ProbeCaptureLinesNeverOverrunTheOutput) {
    const std::vector<uint8_t> frames = read_bytes(fixture_path("demo", "frames.bin"));
    const auto shown = [](TracePlugin* p, size_t) { p->display_raw_packets = 1; };
    const auto shown_small = [](TracePlugin* p, size_t) {
        p->display_raw_packets = 1;
        p->setBufferSize(2048 * sizeof(TS_Packet));
    };
    // Each format's clean capture, then the one with misplaced frame starts.
    std::vector<std::string> dirs;
    std::vector<etm4fixture::DecodeRow> rows;
    for (const ProbeFormat& f : kProbeFormats) {
        // A data packet whose frame starts at its first byte: the first after
        // a resynchronisation takes it, the next misplaces it.
        const std::vector<uint8_t> one = f.capture(std::vector<uint8_t>(f.packet - 1, 0));
        std::vector<uint8_t> misplaced;
        for (int i = 0; i < 2000; i++) misplaced = joined(misplaced, one);
        dirs.push_back(make_session_dir("demo", f.items));
        ASSERT_FALSE(dirs.back().empty());
        rows.push_back({dirs.back(), {f.capture(frames)}, etm4fixture::Decoders::one, shown});
        rows.push_back({dirs.back(), {joined(misplaced, f.capture(frames))}, etm4fixture::Decoders::one, shown_small,
                        {}, true});
    }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (const std::string& dir : dirs) std::system(("rm -rf '" + dir + "'").c_str());
    size_t row = 0;
    for (const ProbeFormat& f : kProbeFormats) {
        SCOPED_TRACE(f.name);
        const std::vector<TS_Packet>& clean = outs[row++].packets;
        const std::vector<etm4fixture::ChunkResult>& results = outs[row].results;
        const std::vector<TS_Packet>& out = outs[row++].packets;
        ASSERT_GT(results.size(), 1u);
        for (size_t i = 0; i + 1 < results.size(); i++)
            EXPECT_EQ(results[i].stop_reason, DECODE_STOP_OUTPUT_FULL) << "decode " << i;
        EXPECT_EQ(results.back().stop_reason, DECODE_STOP_FINISHED);
        EXPECT_EQ(inst_packets(out), inst_packets(clean));
        const std::vector<std::string> said = etm4fixture::texts(out);
        EXPECT_GT(std::count(said.begin(), said.end(), "Protocol Error"), 100);
    }
}

// A decode whose packets do not fit the room left on /dev/shm (the output
// buffers are 64 MiB segments that take space as they fill) ends where the
// space ran out: it is answered as failed, naming the buffer and the reason,
// the packets it gives are those of the decode with room up to there, and
// the process lives on to exit as usual (no SIGBUS at a write into a page
// that could not be had), leaving none of its segments.
TEST(Etm4FixturesDecode, OutputBeyondTheRoomOnDevShmFailsTheDecode) {
    const std::vector<uint8_t> data = read_bytes(fixture_path("a64", "data.bin"));
    ASSERT_GT(data.size(), 4u);
    std::vector<uint8_t> raw;  // the fixture's frames 100 times over: over 2 MiB of packets
    for (int i = 0; i < 100; i++) raw.insert(raw.end(), data.begin() + 4, data.end());
    const std::string dir = make_session_dir("a64");
    ASSERT_FALSE(dir.empty());
    std::vector<etm4fixture::ChunkResult> results;
    const std::vector<TS_Packet> whole =
        etm4fixture::decode_dir_chunks(dir, {raw}, etm4fixture::Decoders::one, {}, &results);
    ASSERT_GT(whole.size() * sizeof(TS_Packet), size_t(2) << 20);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].stop_reason, DECODE_STOP_FINISHED);
    {
        SmallShm shm(1u << 20);
        if (!shm.ok()) GTEST_SKIP() << "/dev/shm cannot be replaced here (not root?)";
        const std::vector<TS_Packet> part = etm4fixture::decode_dir_chunks(
            dir, {raw}, etm4fixture::Decoders::one, {}, &results,
            testing::HasSubstr("error: Cannot reserve space in the output buffer /dev/shm/TWK_"));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].stop_reason, DECODE_STOP_ERROR);
        EXPECT_THAT(results[0].error_description,
                    testing::MatchesRegex("Cannot reserve space in the output buffer /dev/shm/TWK_[0-9]+: No space "
                                          "left on device"));
        EXPECT_GT(part.size() * sizeof(TS_Packet), size_t(512) << 10) << "the room there was is used";
        ASSERT_LT(part.size(), whole.size());
        for (size_t i = 0; i < part.size(); i++)
            ASSERT_EQ(std::memcmp(&part[i], &whole[i], sizeof(TS_Packet)), 0) << "packet " << i;
        EXPECT_EQ(std::system("test -z \"$(ls -A /dev/shm)\""), 0) << "nothing is left in /dev/shm";
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
