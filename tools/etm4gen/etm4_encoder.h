// A small ETMv4 instruction-trace encoder: the test peer of the decoder.
//
// It takes the flow of a program (the instructions it executed, in order)
// and produces the instruction-trace bytes a trace unit configured plainly
// would emit for it: A-sync, Trace Info, Trace On, an Address with Context
// packet, a Timestamp, then atoms for every branch (E taken, N not taken),
// an address packet after every taken indirect branch (exact match, short or
// long, chosen from a three-entry address history), periodic Timestamps, and
// an Exception packet for an instruction that raises one (a supervisor call).
// The configuration it assumes: no return-stack compression, no conditional
// instruction trace, no cycle counting, no data trace, maximum speculation
// depth 0 unless commit packets are asked for.
//
// Optionally the bytes are wrapped in 16-byte CoreSight formatter frames
// under one trace ID, as an on-chip trace buffer stores them.
//
// It also tells what a decoder must make of the trace: the list of
// instructions with address, size and whether the trace says they executed.
// Instructions after the last element the trace can resolve are left out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace etm4gen {

enum class Isa { A32 = 0, T32 = 1 };

// How an instruction takes part in the program flow.
enum class Kind {
    Plain,     // not a branch
    Direct,    // direct branch: the decoder computes the target from the opcode
    Indirect,  // indirect branch: the target travels in an address packet
    Call,      // raises a supervisor-call exception after it executes
};

struct FlowInst {
    uint64_t addr = 0;
    Isa isa = Isa::A32;
    uint32_t size = 4;
    Kind kind = Kind::Plain;
    bool cond_failed = false;  // a conditional instruction whose condition failed
};

struct ExpectedInst {
    uint64_t addr;
    uint32_t size;
    bool executed;
};

struct Options {
    uint8_t trace_id = 0x10;
    uint32_t context_id = 0;     // 0: the Address with Context packet carries none
    bool context_id_present = false;
    bool trace_on = true;
    uint32_t ts_every = 16;      // a Timestamp after every n-th branch (0: only the first)
    uint64_t ts_start = 0x1000;  // first timestamp
    uint32_t ts_per_inst = 3;    // timestamp ticks per instruction
    uint32_t commit_every = 0;   // a Commit packet after every n-th P0 element (0: none)
    uint8_t exception_level = 0;
    bool non_secure = true;
};

class Encoder {
public:
    explicit Encoder(Options o) : opt(o) {}

    // Encodes the whole flow. Returns false (with a message in error()) when
    // the flow cannot be traced, e.g. it is empty.
    bool encode(const std::vector<FlowInst>& flow) {
        bytes.clear();
        listing.clear();
        expected.clear();
        if (flow.empty()) {
            err = "empty flow";
            return false;
        }
        hist[0] = hist[1] = hist[2] = {0, Isa::A32};
        async();
        trace_info();
        if (opt.trace_on)
            packet("Trace On", {0x04});
        address_with_context(flow[0].addr, flow[0].isa);
        timestamp(0);

        size_t resolved = 0;  // instructions up to here are certain in the trace
        uint32_t branches = 0, uncommitted = 0;
        for (size_t i = 0; i < flow.size(); i++) {
            const FlowInst& in = flow[i];
            const bool last = i + 1 == flow.size();
            if (in.kind == Kind::Plain) {
                // Without conditional instruction trace a failed condition is
                // not visible: the decoder reports the instruction executed.
                continue;
            }
            if (in.kind == Kind::Call) {
                flush_atoms();
                exception_call(in.addr + in.size, in.isa);
                uncommitted++;  // an exception is a P0 element as well
                for (; resolved <= i; resolved++)
                    expected.push_back({flow[resolved].addr, flow[resolved].size, true});
                if (!last)
                    address(flow[i + 1].addr, flow[i + 1].isa);
                continue;
            }
            const bool taken = !in.cond_failed;
            atoms.push_back(taken);
            uncommitted++;
            for (; resolved < i; resolved++)
                expected.push_back({flow[resolved].addr, flow[resolved].size, true});
            expected.push_back({in.addr, in.size, taken});
            resolved = i + 1;
            branches++;
            if (taken && in.kind == Kind::Indirect && !last) {
                flush_atoms();
                address(flow[i + 1].addr, flow[i + 1].isa);
            }
            if (opt.commit_every && uncommitted >= opt.commit_every) {
                flush_atoms();
                commit_all(uncommitted);
            }
            if (opt.ts_every && branches % opt.ts_every == 0 && !last) {
                flush_atoms();
                timestamp(i + 1);
            }
        }
        flush_atoms();
        commit_all(uncommitted);
        timestamp(flow.size());
        return true;
    }

    // Wraps the bytes in 16-byte formatter frames under the trace ID; the
    // last frame is filled up with trace ID 0 (no source).
    std::vector<uint8_t> frames() const {
        std::vector<uint8_t> out;
        size_t pos = 0;
        bool first = true;
        while (pos < bytes.size()) {
            uint8_t f[16] = {0};
            uint8_t aux = 0;
            int slot = 0;
            if (first) {
                f[0] = uint8_t((opt.trace_id << 1) | 1);  // ID applies from byte 1 on
                slot = 1;
                first = false;
            }
            bool padded = false;
            for (; slot < 15; slot++) {
                if (pos >= bytes.size()) {
                    if (!padded && (slot & 1) == 0) {
                        f[slot] = 0x01;  // trace ID 0: the rest of the frame is padding
                        padded = true;
                    } else {
                        f[slot] = 0;
                    }
                    continue;
                }
                if ((slot & 1) == 0 && slot < 14 && pos + 1 == bytes.size()) {
                    // The last byte would leave an odd slot behind it, which
                    // cannot hold an ID: switch to ID 0 here with the change
                    // delayed by one byte and put the last byte after it.
                    f[slot] = 0x01;
                    aux = uint8_t(aux | (1 << (slot / 2)));
                    f[++slot] = bytes[pos++];
                    padded = true;
                    continue;
                }
                uint8_t d = bytes[pos++];
                if (slot & 1) {
                    f[slot] = d;
                } else {
                    f[slot] = uint8_t(d & 0xFE);
                    aux = uint8_t(aux | ((d & 1) << (slot / 2)));
                }
            }
            f[15] = aux;
            out.insert(out.end(), f, f + 16);
        }
        return out;
    }

    const std::vector<uint8_t>& trace() const { return bytes; }
    const std::vector<ExpectedInst>& expectedInsts() const { return expected; }
    const std::string& packetListing() const { return listing; }
    const std::string& error() const { return err; }

private:
    struct HistEntry {
        uint64_t addr;
        Isa isa;
    };

    void packet(const char* name, const std::vector<uint8_t>& b) {
        char line[64];
        std::snprintf(line, sizeof line, "%06zx  %-28s", bytes.size(), name);
        listing += line;
        for (uint8_t x : b) {
            std::snprintf(line, sizeof line, " %02x", x);
            listing += line;
        }
        listing += "\n";
        bytes.insert(bytes.end(), b.begin(), b.end());
    }

    static void put_varint(std::vector<uint8_t>& b, uint64_t v) {
        do {
            uint8_t x = uint8_t(v & 0x7F);
            v >>= 7;
            if (v)
                x |= 0x80;
            b.push_back(x);
        } while (v);
    }

    void async() {
        std::vector<uint8_t> b(11, 0x00);
        b.push_back(0x80);
        packet("A-sync", b);
    }

    void trace_info() {
        // PLCTL: INFO present; INFO 0 (no cycle counting, no conditional
        // trace, no data trace). Key, speculation depth and threshold absent.
        packet("Trace Info", {0x01, 0x01, 0x00});
    }

    void address_with_context(uint64_t a, Isa isa) {
        std::vector<uint8_t> b{uint8_t(isa == Isa::T32 ? 0x83 : 0x82)};
        long_address_bytes(b, a, isa);
        uint8_t info = uint8_t((opt.exception_level & 3) | (opt.non_secure ? 0x20 : 0));
        if (opt.context_id_present)
            info |= 0x80;
        b.push_back(info);
        if (opt.context_id_present)
            for (int k = 0; k < 4; k++)
                b.push_back(uint8_t(opt.context_id >> (8 * k)));
        push_history(a, isa);
        packet("Address with Context", b);
    }

    static void long_address_bytes(std::vector<uint8_t>& b, uint64_t a, Isa isa) {
        if (isa == Isa::T32) {
            b.push_back(uint8_t((a >> 1) & 0x7F));
            b.push_back(uint8_t(a >> 8));
        } else {
            b.push_back(uint8_t((a >> 2) & 0x7F));
            b.push_back(uint8_t((a >> 9) & 0x7F));
        }
        b.push_back(uint8_t(a >> 16));
        b.push_back(uint8_t(a >> 24));
    }

    void push_history(uint64_t a, Isa isa) {
        hist[2] = hist[1];
        hist[1] = hist[0];
        hist[0] = {a, isa};
    }

    // The shortest address packet the decoder can expand to (a, isa).
    void address(uint64_t a, Isa isa) {
        for (int t = 0; t < 3; t++) {
            if (hist[t].addr == a && hist[t].isa == isa) {
                push_history(a, isa);
                packet("Exact Match Address", {uint8_t(0x90 | t)});
                return;
            }
        }
        const uint64_t base = hist[0].addr;
        if (isa == Isa::T32) {
            if ((a >> 8) == (base >> 8)) {
                push_history(a, isa);
                packet("Short Address IS1", {0x96, uint8_t((a >> 1) & 0x7F)});
                return;
            }
            if ((a >> 16) == (base >> 16)) {
                push_history(a, isa);
                packet("Short Address IS1", {0x96, uint8_t(0x80 | ((a >> 1) & 0x7F)), uint8_t(a >> 8)});
                return;
            }
        } else {
            if ((a >> 9) == (base >> 9)) {
                push_history(a, isa);
                packet("Short Address IS0", {0x95, uint8_t((a >> 2) & 0x7F)});
                return;
            }
            if ((a >> 17) == (base >> 17)) {
                push_history(a, isa);
                packet("Short Address IS0", {0x95, uint8_t(0x80 | ((a >> 2) & 0x7F)), uint8_t(a >> 9)});
                return;
            }
        }
        std::vector<uint8_t> b{uint8_t(isa == Isa::T32 ? 0x9B : 0x9A)};
        long_address_bytes(b, a, isa);
        push_history(a, isa);
        packet(isa == Isa::T32 ? "Long Address IS1" : "Long Address IS0", b);
    }

    void timestamp(size_t inst_index) {
        const uint64_t ts = opt.ts_start + uint64_t(inst_index) * opt.ts_per_inst;
        std::vector<uint8_t> b{0x02};
        if (!ts_sent) {
            put_varint(b, ts);  // the first after Trace Info is taken whole
        } else {
            // Send only as many low 7-bit groups as needed: the decoder keeps
            // the bits above them from the previous timestamp.
            int groups = 1;
            while (groups < 9 && (ts >> (7 * groups)) != (last_ts >> (7 * groups)))
                groups++;
            uint64_t v = ts;
            for (int g = 0; g < groups; g++) {
                uint8_t x = uint8_t(v & 0x7F);
                v >>= 7;
                if (g + 1 < groups)
                    x |= 0x80;
                b.push_back(x);
            }
        }
        ts_sent = true;
        last_ts = ts;
        packet("Timestamp", b);
    }

    void exception_call(uint64_t return_addr, Isa isa) {
        // Type 2 (call), E = 1: the address that follows is the preferred
        // return address; the instructions before it executed.
        const uint8_t type = 2;
        std::vector<uint8_t> b{0x06, uint8_t((type << 1) | 1)};
        packet("Exception", b);
        address(return_addr, isa);
    }

    void commit_all(uint32_t& uncommitted) {
        if (!opt.commit_every || !uncommitted)
            return;
        std::vector<uint8_t> b{0x2D};
        put_varint(b, uncommitted);
        packet("Commit", b);
        uncommitted = 0;
    }

    // Emits the pending atoms, oldest first: runs of E atoms through Format 6,
    // the rest three, two or one at a time.
    void flush_atoms() {
        size_t i = 0;
        while (i < atoms.size()) {
            size_t e = 0;
            while (i + e < atoms.size() && atoms[i + e])
                e++;
            // Format 6: (header & 0x1F) + 3 E atoms (field 0 to 0x14), then
            // one more atom, E or N.
            const bool run_then_more = e >= 3 && i + e < atoms.size();
            const bool run_to_end = e >= 4 && i + e == atoms.size();
            if (run_then_more || run_to_end) {
                size_t n = run_then_more ? e : e - 1;
                if (n > 0x14 + 3)
                    n = 0x14 + 3;
                const bool lastE = atoms[i + n];
                packet("Atom Format 6", {uint8_t(0xC0 | (n - 3) | (lastE ? 0 : 0x20))});
                i += n + 1;
                continue;
            }
            size_t left = atoms.size() - i;
            if (left >= 3) {
                uint8_t h = uint8_t(0xF8 | (atoms[i] ? 1 : 0) | (atoms[i + 1] ? 2 : 0) | (atoms[i + 2] ? 4 : 0));
                packet("Atom Format 3", {h});
                i += 3;
            } else if (left == 2) {
                uint8_t h = uint8_t(0xD8 | (atoms[i] ? 1 : 0) | (atoms[i + 1] ? 2 : 0));
                packet("Atom Format 2", {h});
                i += 2;
            } else {
                packet("Atom Format 1", {uint8_t(0xF6 | (atoms[i] ? 1 : 0))});
                i += 1;
            }
        }
        atoms.clear();
    }

    Options opt;
    std::vector<uint8_t> bytes;
    std::vector<bool> atoms;
    std::vector<ExpectedInst> expected;
    std::string listing;
    std::string err;
    HistEntry hist[3];
    bool ts_sent = false;
    uint64_t last_ts = 0;
};

}  // namespace etm4gen
