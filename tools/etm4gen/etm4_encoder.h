// A small ETMv4 instruction-trace encoder: the test peer of the decoder.
//
// It takes the flow of a program (the instructions it executed, in order;
// A32, T32 or A64) and produces the instruction-trace bytes a trace unit
// would emit for it: A-sync, Trace Info, Trace On, an Address with Context
// packet, a Timestamp, then atoms for every branch (E taken, N not taken),
// an address packet after every taken indirect branch (exact match, short or
// long, 32- or 64-bit, chosen from a three-entry address history), periodic
// Timestamps, and an Exception packet for an instruction that raises one (a
// supervisor call). Options add what a busier trace unit does: Commit
// packets with a speculation depth, mispredicted atoms put right by
// Mispredict, wrong-path atoms removed by Cancel, return-stack compression
// (a return to the address a branch with link pushed carries no address),
// cycle counts (alone or carrying commits), timestamps of up to 64 bits,
// Ignore packets, and overflows (trace lost, then A-sync, Trace Info, Trace
// On and the address with context where tracing resumes).
// With data trace every load and store is a P0 element as well (an E atom),
// and a second stream under its own trace ID (the instruction stream's plus
// one) carries its transfers: a P1 packet with the data address, naming the
// instruction by its P0 key, and a P2 packet with the value, matched to the
// P1 by its value key. A numbered data synchronisation in both streams,
// between two timestamps that both streams carry, ties the first transfer
// to its place in the instruction stream; later ones follow by P0 key, or
// by an unnumbered data synchronisation where the keys wrap between two.
// It assumes no conditional instruction trace.
//
// Optionally the bytes are wrapped in 16-byte CoreSight formatter frames
// under one trace ID, as an on-chip trace buffer stores them.
//
// It also tells what a decoder must make of the trace: the list of
// instructions with address, size and whether the trace says they executed.
// Instructions after the last element the trace can resolve are left out.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace etm4gen {

enum class Isa { A32 = 0, T32 = 1, A64 = 2 };

// How an instruction takes part in the program flow.
enum class Kind {
    Plain,         // not a branch
    Direct,        // direct branch: the decoder computes the target from the opcode
    Indirect,      // indirect branch: the target travels in an address packet
    Call,          // raises a supervisor-call exception after it executes
    DirectLink,    // direct branch with link (BL): pushes the return address
    IndirectLink,  // indirect branch with link (BLR, BLX register)
};

inline bool is_branch(Kind k) { return k != Kind::Plain && k != Kind::Call; }
inline bool is_indirect(Kind k) { return k == Kind::Indirect || k == Kind::IndirectLink; }
inline bool has_link(Kind k) { return k == Kind::DirectLink || k == Kind::IndirectLink; }

// One transfer of a load or store: what the data trace reports of it.
struct DataAccess {
    bool store = false;
    uint64_t addr = 0;
    uint32_t size = 8;  // bytes: 1, 2, 4 or 8
    uint64_t value = 0;
};

struct FlowInst {
    uint64_t addr = 0;
    Isa isa = Isa::A32;
    uint32_t size = 4;
    Kind kind = Kind::Plain;
    bool cond_failed = false;  // a conditional instruction whose condition failed
    std::vector<DataAccess> data;  // the transfers of a load or store, in order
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
    uint32_t max_spec = 8;       // the trace unit's maximum speculation depth (with commits)
    uint32_t mispredict_every = 0;  // every n-th branch without link: the wrong atom, then Mispredict
    uint32_t cancel_every = 0;   // every n-th branch: wrong-path atoms after it, then Cancel
    bool return_stack = false;   // return-stack compression
    uint32_t return_stack_depth = 15;
    bool cycle_counts = false;   // Cycle Count packets (and timestamps with a cycle count)
    uint32_t cycle_threshold = 0;  // Trace Info's cycle-count threshold
    uint32_t cycles_per_inst = 1;
    uint32_t ignore_every = 0;   // an Ignore packet after every n-th packet of the flow (0: none)
    std::vector<uint32_t> overflows;  // an overflow at each of these branch numbers (counted from 1)
    uint32_t overflow_lost = 2;  // branches whose trace an overflow loses
    uint8_t exception_level = 0;
    bool non_secure = true;
    bool data_trace = false;     // loads and stores are P0 elements; their transfers go to the data stream
    uint32_t p0_keys = 32;       // number of P0 keys (the decoder's configuration must agree)
    uint32_t p1_keys = 32;       // number of value keys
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
        gaps.clear();
        stack.clear();
        packets_since_ignore = 0;
        in_flow = false;
        ts_sent = false;
        data_bytes.clear();
        data_listing.clear();
        if (flow.empty()) {
            err = "empty flow";
            return false;
        }
        if (opt.data_trace && !data_trace_possible(flow))
            return false;
        if (opt.commit_every && opt.commit_every > opt.max_spec) {
            err = "commits come later than the speculation depth allows";
            return false;
        }
        hist[0] = hist[1] = hist[2] = {0, Isa::A32};
        async();
        trace_info();
        if (opt.trace_on)
            packet("Trace On", {0x04});
        address_with_context(flow[0].addr, flow[0].isa);
        timestamp(0);
        if (opt.data_trace)
            data_stream_start();
        in_flow = true;

        size_t resolved = 0;  // instructions up to here are certain in the trace
        uint32_t branches = 0, uncommitted = 0, plain_branches = 0;
        size_t next_overflow = 0;
        for (size_t i = 0; i < flow.size(); i++) {
            const FlowInst& in = flow[i];
            const bool last = i + 1 == flow.size();
            if (in.kind == Kind::Plain && opt.data_trace && !in.data.empty()) {
                // A load or store: an E atom, and its transfers in the data
                // stream under the atom's P0 key.
                atoms.push_back(true);
                for (; resolved <= i; resolved++)
                    expected.push_back({flow[resolved].addr, flow[resolved].size, true});
                transfers(in.data, p0_key, i);
                next_p0();
                continue;
            }
            if (in.kind == Kind::Plain) {
                // Without conditional instruction trace a failed condition is
                // not visible: the decoder reports the instruction executed.
                continue;
            }
            if (in.kind != Kind::Call && next_overflow < opt.overflows.size() &&
                branches + 1 == opt.overflows[next_overflow]) {
                // The trace of this branch and of the next ones is lost; the
                // decoder stops at the last element before the overflow and
                // goes on where tracing resumes.
                next_overflow++;
                flush_atoms();
                commit_all(uncommitted, i);
                size_t j = i;
                for (uint32_t lost = 0; j < flow.size(); j++) {
                    if (is_branch(flow[j].kind) || flow[j].kind == Kind::Call)
                        if (++lost > opt.overflow_lost)
                            break;
                }
                // Resume after the last lost P0 instruction.
                size_t k = j;
                while (k > i && !(is_branch(flow[k - 1].kind) || flow[k - 1].kind == Kind::Call))
                    k--;
                if (k >= flow.size())
                    break;  // nothing traced after the overflow
                branches += opt.overflow_lost;
                overflow(flow[k].addr, flow[k].isa, k);
                resolved = k;
                i = k - 1;
                continue;
            }
            if (in.kind == Kind::Call) {
                flush_atoms();
                exception_call(in.addr + in.size, in.isa);
                uncommitted++;  // an exception is a P0 element as well
                next_p0();
                for (; resolved <= i; resolved++)
                    expected.push_back({flow[resolved].addr, flow[resolved].size, true});
                if (!last)
                    address(flow[i + 1].addr, flow[i + 1].isa);
                if (opt.commit_every && uncommitted >= opt.commit_every) {
                    // Exceptions in a row must not outrun the speculation depth.
                    flush_atoms();
                    commit_all(uncommitted, i);
                }
                continue;
            }
            const bool taken = !in.cond_failed;
            branches++;
            // Only direct branches without link are mispredicted or followed
            // by a wrong path: the return stack follows the atoms as traced.
            const bool plain_direct = in.kind == Kind::Direct;
            const bool mispredict = opt.commit_every && opt.mispredict_every && plain_direct &&
                                    ++plain_branches % opt.mispredict_every == 0;
            const bool cancel = opt.commit_every && opt.cancel_every && plain_direct &&
                                branches % opt.cancel_every == 0 && uncommitted + 1 < opt.max_spec;
            uncommitted++;
            if (cancel) {
                // Wrong-path atoms after this branch, cancelled again; every
                // other time the branch's own atom was wrong as well, and the
                // cancel carries the mispredict that puts it right.
                const uint32_t room = opt.max_spec - uncommitted;
                const bool with_mispredict = (branches / opt.cancel_every) % 2 == 1;
                uint32_t wrong = 1 + branches % 5;
                if (wrong > room)
                    wrong = room;
                const bool short_form = with_mispredict && wrong >= 2 && wrong <= 5;
                atoms.push_back(with_mispredict ? !taken : taken);
                for (uint32_t w = 0; w < wrong; w++)
                    atoms.push_back(((i + w) & 1) != 0);
                flush_atoms();
                if (short_form) {
                    packet("Cancel Format 3", {uint8_t(0x38 | ((wrong - 2) << 1))});
                } else {
                    std::vector<uint8_t> b{uint8_t(with_mispredict ? 0x2F : 0x2E)};
                    put_varint(b, wrong);
                    packet("Cancel Format 1", b);
                }
            } else if (mispredict) {
                atoms.push_back(!taken);
                flush_atoms();
                packet("Mispredict", {0x30});
            } else {
                atoms.push_back(taken);
            }
            next_p0();
            for (; resolved < i; resolved++)
                expected.push_back({flow[resolved].addr, flow[resolved].size, true});
            expected.push_back({in.addr, in.size, taken});
            resolved = i + 1;
            if (taken && has_link(in.kind))
                push_return(in.addr + in.size, in.isa);
            if (taken && is_indirect(in.kind) && !last) {
                const FlowInst& to = flow[i + 1];
                if (in.kind == Kind::Indirect && opt.return_stack && !stack.empty() && stack.back().addr == to.addr &&
                    stack.back().isa == to.isa) {
                    stack.pop_back();  // the decoder takes the target from its own return stack
                } else {
                    flush_atoms();
                    address(to.addr, to.isa);
                }
            }
            commit_if_due(uncommitted, i, branches);
            if (opt.ts_every && branches % opt.ts_every == 0 && !last) {
                flush_atoms();
                timestamp(i + 1);
            }
        }
        flush_atoms();
        commit_all(uncommitted, flow.size());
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
    // The data-trace stream (empty without data trace) and its trace ID.
    const std::vector<uint8_t>& dataTrace() const { return data_bytes; }
    uint8_t dataTraceId() const { return uint8_t(opt.trace_id + 1); }
    const std::string& dataPacketListing() const { return data_listing; }
    const std::vector<ExpectedInst>& expectedInsts() const { return expected; }
    // Positions in the expected list where trace was lost (an overflow).
    const std::vector<size_t>& gapsInExpected() const { return gaps; }
    const std::string& packetListing() const { return listing; }
    const std::string& error() const { return err; }

private:
    struct HistEntry {
        uint64_t addr;
        Isa isa;
    };

    void packet(const char* name, const std::vector<uint8_t>& b) {
        raw_packet(name, b);
        if (in_flow && opt.ignore_every && ++packets_since_ignore == opt.ignore_every) {
            packets_since_ignore = 0;
            raw_packet("Ignore", {0x70});
        }
    }

    void raw_packet(const char* name, const std::vector<uint8_t>& b) { append_packet(bytes, listing, name, b); }

    // Appends a packet to a stream and its line to the stream's listing.
    static void append_packet(std::vector<uint8_t>& out, std::string& list, const char* name,
                              const std::vector<uint8_t>& b) {
        char line[64];
        std::snprintf(line, sizeof line, "%06zx  %-28s", out.size(), name);
        list += line;
        for (uint8_t x : b) {
            std::snprintf(line, sizeof line, " %02x", x);
            list += line;
        }
        list += "\n";
        out.insert(out.end(), b.begin(), b.end());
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
        // PLCTL: INFO present; INFO: cycle counting (bit 0) as asked, no
        // conditional trace, no data trace. Key and speculation depth absent
        // (0); the cycle-count threshold when cycle counting.
        if (opt.cycle_counts) {
            std::vector<uint8_t> b{0x01, 0x09, 0x01};
            put_varint(b, opt.cycle_threshold);
            packet("Trace Info", b);
        } else {
            packet("Trace Info", {0x01, 0x01, 0x00});
        }
        hist[0] = hist[1] = hist[2] = {0, Isa::A32};
        ts_sent = false;
    }

    void address_with_context(uint64_t a, Isa isa) {
        std::vector<uint8_t> b{uint8_t(isa == Isa::A64 ? 0x85 : isa == Isa::T32 ? 0x83 : 0x82)};
        long_address_bytes(b, a, isa);
        if (isa == Isa::A64)
            high_address_bytes(b, a);
        uint8_t info = uint8_t((opt.exception_level & 3) | (opt.non_secure ? 0x20 : 0) | (isa == Isa::A64 ? 0x10 : 0));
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

    // Bits 32 to 63 of a 64-bit form, little-endian.
    static void high_address_bytes(std::vector<uint8_t>& b, uint64_t a) {
        for (int k = 4; k < 8; k++)
            b.push_back(uint8_t(a >> (8 * k)));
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
        // A short address keeps entry 0's instruction set (A64 stays A64)
        // and the bits above the ones it carries.
        const bool same_kind = isa == Isa::T32 || (hist[0].isa == Isa::A64) == (isa == Isa::A64);
        if (isa == Isa::T32 && hist[0].isa != Isa::A64) {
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
        } else if (isa != Isa::T32 && same_kind) {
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
        if (isa == Isa::A64) {
            if (hist[0].isa != Isa::A64) {
                // Only the context's SF bit enters AArch64.
                address_with_context(a, isa);
                return;
            }
            const bool same_high = (a >> 32) == (base >> 32);
            std::vector<uint8_t> b{uint8_t(same_high ? 0x9A : 0x9D)};
            long_address_bytes(b, a, isa);
            if (!same_high)
                high_address_bytes(b, a);
            push_history(a, isa);
            packet(same_high ? "Long Address IS0" : "Long Address 64 IS0", b);
            return;
        }
        if (hist[0].isa == Isa::A64) {
            address_with_context(a, isa);  // leaving AArch64 takes a context too
            return;
        }
        std::vector<uint8_t> b{uint8_t(isa == Isa::T32 ? 0x9B : 0x9A)};
        long_address_bytes(b, a, isa);
        push_history(a, isa);
        packet(isa == Isa::T32 ? "Long Address IS1" : "Long Address IS0", b);
    }

    // A timestamp payload of n bytes: 7 bits a byte with a continuation
    // bit, except that a ninth byte carries bits 56 to 63 whole.
    static void put_timestamp(std::vector<uint8_t>& b, uint64_t v, int n) {
        for (int g = 0; g < n; g++) {
            if (g == 8) {
                b.push_back(uint8_t(v >> 56));
                break;
            }
            uint8_t x = uint8_t((v >> (7 * g)) & 0x7F);
            if (g + 1 < n)
                x |= 0x80;
            b.push_back(x);
        }
    }

    // Bytes needed so that the value and last agree above the bits sent.
    static int timestamp_bytes(uint64_t v, uint64_t last) {
        int n = 1;
        while (n < 9 && (v >> (7 * n)) != (last >> (7 * n)))
            n++;
        return n;
    }

    void timestamp(size_t inst_index) {
        const uint64_t ts = opt.ts_start + uint64_t(inst_index) * opt.ts_per_inst;
        std::vector<uint8_t> b{uint8_t(opt.cycle_counts ? 0x03 : 0x02)};
        // The first after Trace Info is taken whole; later ones send only as
        // many low groups as changed, the decoder keeps the bits above them.
        put_timestamp(b, ts, timestamp_bytes(ts, ts_sent ? last_ts : 0));
        if (opt.cycle_counts)
            put_varint(b, cycles_since(inst_index));
        ts_sent = true;
        last_ts = ts;
        packet("Timestamp", b);
    }

    // Cycles since the last cycle count: a fixed number per instruction,
    // kept within the 20 bits of a count.
    uint32_t cycles_since(size_t inst_index) {
        uint64_t n = uint64_t(inst_index > cycle_mark ? inst_index - cycle_mark : 0) * opt.cycles_per_inst;
        cycle_mark = inst_index;
        return uint32_t(n > 0xFFFFF ? 0xFFFFF : n);
    }

    void overflow(uint64_t resume, Isa isa, size_t resume_index) {
        // Recovering, the trace unit synchronises again: A-sync and Trace
        // Info, then Trace On and where tracing resumes.
        raw_packet("Overflow", {0x00, 0x05});
        gaps.push_back(expected.size());
        stack.clear();
        async();
        trace_info();
        packet("Trace On", {0x04});
        address_with_context(resume, isa);
        cycle_mark = resume_index;
        timestamp(resume_index);
    }

    void push_return(uint64_t a, Isa isa) {
        if (!opt.return_stack)
            return;
        if (stack.size() == opt.return_stack_depth)
            stack.erase(stack.begin());
        stack.push_back({a, isa});
    }

    void exception_call(uint64_t return_addr, Isa isa) {
        // Type 2 (call), E = 1: the address that follows is the preferred
        // return address; the instructions before it executed.
        const uint8_t type = 2;
        std::vector<uint8_t> b{0x06, uint8_t((type << 1) | 1)};
        packet("Exception", b);
        address(return_addr, isa);
    }

    void commit_if_due(uint32_t& uncommitted, size_t inst_index, uint32_t branches) {
        if (opt.commit_every && uncommitted >= opt.commit_every) {
            flush_atoms();
            commit_all(uncommitted, inst_index);
        } else if (opt.cycle_counts && !opt.commit_every && branches % 7 == 0) {
            flush_atoms();
            cycle_count(0, cycles_since(inst_index + 1));
        }
    }

    void commit_all(uint32_t& uncommitted, size_t inst_index) {
        if (!opt.commit_every || !uncommitted)
            return;
        if (opt.cycle_counts) {
            cycle_count(uncommitted, cycles_since(inst_index + 1));
        } else {
            std::vector<uint8_t> b{0x2D};
            put_varint(b, uncommitted);
            packet("Commit", b);
        }
        uncommitted = 0;
    }

    // A cycle count, carrying a commit of n elements: the shortest of
    // Formats 3, 2 and 1 (commit field present: TRCIDR0.COMMOPT 0).
    void cycle_count(uint32_t commit, uint32_t cycles) {
        const uint32_t c = cycles > opt.cycle_threshold ? cycles - opt.cycle_threshold : 0;
        if (commit >= 1 && commit <= 4 && c <= 3) {
            packet("Cycle Count Format 3", {uint8_t(0x10 | ((commit - 1) << 2) | c)});
        } else if (commit >= 1 && commit <= 16 && c <= 15) {
            packet("Cycle Count Format 2", {0x0C, uint8_t(((commit - 1) << 4) | c)});
        } else {
            std::vector<uint8_t> b{0x0E};
            put_varint(b, commit);
            put_varint(b, c);
            packet("Cycle Count Format 1", b);
        }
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

    // ----- Data trace -----

    bool data_trace_possible(const std::vector<FlowInst>& flow) {
        if (opt.commit_every || !opt.overflows.empty()) {
            err = "data trace is encoded without speculation and overflows";
            return false;
        }
        if (opt.p0_keys < 4 || opt.p1_keys < 2 || opt.p1_keys > 64) {
            err = "data trace needs 4 or more P0 keys and 2 to 64 value keys";
            return false;
        }
        for (const FlowInst& f : flow) {
            if (!f.data.empty()) {
                if (f.kind != Kind::Plain || f.data.size() > 32) {
                    err = "a load or store must be a plain instruction with 1 to 32 transfers";
                    return false;
                }
                for (const DataAccess& d : f.data)
                    if (d.size != 1 && d.size != 2 && d.size != 4 && d.size != 8) {
                        err = "transfer sizes are 1, 2, 4 or 8 bytes";
                        return false;
                    }
            }
        }
        return true;
    }

    void next_p0() {
        p0_key = (p0_key + 1) % opt.p0_keys;
        p0_count++;
    }

    void data_packet(const char* name, const std::vector<uint8_t>& b) {
        append_packet(data_bytes, data_listing, name, b);
    }

    // A-sync, Trace Info (PLCTL 0: all keys 0) and the first timestamp, whole.
    void data_stream_start() {
        std::vector<uint8_t> b(11, 0x00);
        b.push_back(0x80);
        data_packet("A-sync", b);
        data_packet("Trace Info", {0x00, 0x01, 0x00});
        data_ts_sent = false;
        data_timestamp(opt.ts_start);
        p0_key = lhkey = rhkey = 0;
        p0_count = 0;
        dregs[0] = dregs[1] = dregs[2] = 0;
        data_synced = false;
    }

    void data_timestamp(uint64_t ts) {
        std::vector<uint8_t> b{0x02};
        put_timestamp(b, ts, timestamp_bytes(ts, data_ts_sent ? data_last_ts : 0));
        data_ts_sent = true;
        data_last_ts = ts;
        data_packet("Timestamp", b);
    }

    // The transfers of the load or store with P0 key `key`. The first one is
    // placed by a numbered data synchronisation in both streams right after
    // its atom, with a timestamp in both streams after it. A transfer names
    // its instruction by P0 key only, found as the first P0 element with
    // that key after the instruction of the transfer before; when as many
    // P0 elements as there are keys lie between the two, an unnumbered data
    // synchronisation in both streams right after the atom places it.
    void transfers(const std::vector<DataAccess>& data, uint32_t key, size_t inst_index) {
        const bool first = !data_synced;
        if (first) {
            flush_atoms();
            packet("Numbered Data Sync", {0x20});
            data_packet("Numbered Data Sync", {0x00, 0x11});
            data_synced = true;
        } else if (p0_count - last_data_p0 >= opt.p0_keys) {
            flush_atoms();
            packet("Unnumbered Data Sync", {0x28});
            data_packet("Unnumbered Data Sync", {0x01});
        }
        last_data_p0 = p0_count;
        for (size_t idx = 0; idx < data.size(); idx++) {
            p1(data[idx].addr, key, uint32_t(idx));
            p2(data[idx].value, data[idx].size);
        }
        if (first) {
            timestamp(inst_index + 1);
            data_timestamp(last_ts);
        }
    }

    // The first transfer of an instruction one P0 key after the last (two
    // with register 0) at a word address that differs from an address
    // register only in bits 2 to 5 (Format 2: in the header) or 2 to 9
    // (Format 3: one byte) takes one or two bytes. Anything else is P1
    // Format 1: the shortest address field against the three address
    // registers, the P0 key as an offset from the last one (codes for +1 to
    // +3) or explicit, and for a transfer after the first of an instruction
    // its index (code 15: explicit P0 key, value key and index).
    void p1(uint64_t a, uint32_t key, uint32_t idx) {
        if (idx == 0 && (a & 3) == 0 && p1_compressed(a, key))
            return;
        uint32_t entry = 0, nbytes = 0;
        for (uint32_t nb = 1; nb <= 5 && !nbytes; nb++) {
            const uint32_t bits = nb * 7 < 32 ? nb * 7 : 32;
            const uint64_t high = ~((uint64_t(1) << bits) - 1);
            for (uint32_t e = 0; e < (idx ? 1u : 3u) && !nbytes; e++)
                if ((dregs[e] & high) == (a & high)) {
                    entry = e;
                    nbytes = nb;
                }
        }
        const bool wide = nbytes == 0;  // the whole 64 bits: five bytes, a sixth, then bits 32 to 63
        if (wide)
            entry = 0;
        const uint32_t d = (key + opt.p0_keys - lhkey) % opt.p0_keys;
        uint8_t code;
        if (idx)
            code = 15;
        else if (entry == 0)
            code = d >= 1 && d <= 3 ? uint8_t(1 + d) : 10;
        else if (entry == 1)
            code = d >= 1 && d <= 3 ? uint8_t(4 + d) : 11;
        else
            code = d >= 1 && d <= 2 ? uint8_t(7 + d) : 12;
        std::vector<uint8_t> b{uint8_t(0x70 | code)};
        const uint32_t field = uint32_t(a);
        const uint32_t n = wide ? 6 : nbytes;
        for (uint32_t k = 0; k < n; k++) {
            uint8_t x = k < 5 ? uint8_t((field >> (7 * k)) & 0x7F) : 0;
            if (k + 1 < n)
                x |= 0x80;
            b.push_back(x);
        }
        const uint32_t vkey = (rhkey + 1) % opt.p1_keys;
        if (code >= 10 && code != 14)
            put_varint(b, key);
        if (code == 13 || code == 15)
            put_varint(b, vkey);
        if (code == 14 || code == 15)
            put_varint(b, idx);  // bits 0 to 4; bit 6 (big-endian) clear
        if (wide)
            for (int k = 4; k < 8; k++)
                b.push_back(uint8_t(a >> (8 * k)));
        rhkey = vkey;
        lhkey = key;
        update_dregs(a, entry);
        data_packet("P1 Format 1", b);
    }

    bool p1_compressed(uint64_t a, uint32_t key) {
        const uint32_t d = (key + opt.p0_keys - lhkey) % opt.p0_keys;
        for (uint32_t bits : {6u, 10u})
            for (uint32_t t = 0; t < 4; t++) {
                const uint32_t entry = t == 3 ? 0 : t;
                const uint64_t high = ~((uint64_t(1) << bits) - 1);
                if (d != (t == 3 ? 2u : 1u) || (dregs[entry] & high) != (a & high))
                    continue;
                if (bits == 6)
                    data_packet("P1 Format 2", {uint8_t(0x80 | (a & 0x3C) | t)});
                else
                    data_packet("P1 Format 3", {uint8_t(0x14 | t), uint8_t(a >> 2)});
                rhkey = (rhkey + 1) % opt.p1_keys;
                lhkey = key;
                update_dregs(a, entry);
                return true;
            }
        return false;
    }

    // The decoder's address registers after a P1 with the given entry.
    void update_dregs(uint64_t a, uint32_t entry) {
        if (entry == 0 && (a >> 6) != (dregs[0] >> 6)) {
            dregs[2] = dregs[1];
            dregs[1] = dregs[0];
        } else if (entry == 1) {
            dregs[1] = dregs[0];
        } else if (entry == 2) {
            dregs[2] = dregs[1];
            dregs[1] = dregs[0];
        }
        dregs[0] = a;
    }

    // P2 Format 1 without a key (the next value key): 1, 2, 4 or 8 bytes.
    void p2(uint64_t v, uint32_t size) {
        std::vector<uint8_t> b{uint8_t(0x20 | (size == 8 ? 6 : size))};
        for (uint32_t k = 0; k < size; k++)
            b.push_back(uint8_t(v >> (8 * k)));
        data_packet("P2 Format 1", b);
    }

    Options opt;
    std::vector<uint8_t> bytes;
    std::vector<bool> atoms;
    std::vector<ExpectedInst> expected;
    std::string listing;
    std::string err;
    HistEntry hist[3];
    std::vector<HistEntry> stack;  // return stack, newest last
    std::vector<size_t> gaps;
    bool ts_sent = false;
    bool in_flow = false;
    uint32_t packets_since_ignore = 0;
    size_t cycle_mark = 0;
    uint64_t last_ts = 0;
    std::vector<uint8_t> data_bytes;
    std::string data_listing;
    uint32_t p0_key = 0;  // the P0 key of the next P0 element
    uint64_t p0_count = 0, last_data_p0 = 0;  // P0 elements so far; the number of the last load or store
    uint32_t lhkey = 0, rhkey = 0;  // the data stream's last P0 key and value key
    uint64_t dregs[3] = {0, 0, 0};  // the data stream's address registers
    bool data_synced = false;
    bool data_ts_sent = false;
    uint64_t data_last_ts = 0;
};

// Trace bytes one to a frame: the frame switches to the trace ID, carries
// one byte and switches to ID 0 for the rest, so that every frame boundary
// falls between two trace bytes (a decode cut at every byte).
inline std::vector<uint8_t> frames_one_byte_each(const std::vector<uint8_t>& trace, uint8_t trace_id) {
    std::vector<uint8_t> out;
    for (uint8_t b : trace) {
        uint8_t f[16] = {0};
        f[0] = uint8_t((trace_id << 1) | 1);
        f[1] = b;
        f[2] = 0x01;
        out.insert(out.end(), f, f + 16);
    }
    return out;
}

// Reads a flow file: one executed instruction a line,
//   I <address> <A|T|X> <size> <kind> [fail]
// each load or store followed by one line per transfer,
//   D <r|w> <address> <size> <value>
// Lines starting with '#' and empty lines are skipped; numbers are decimal
// or 0x-hex. False with the line in *err on a line it cannot read.
inline bool read_flow(std::istream& in, std::vector<FlowInst>* flow, std::string* err) {
    auto num = [](const std::string& t, uint64_t* v) {
        if (t.empty())
            return false;
        char* end = nullptr;
        errno = 0;
        *v = std::strtoull(t.c_str(), &end, 0);
        return errno == 0 && end && *end == 0;
    };
    std::string line;
    for (int lineno = 1; std::getline(in, line); lineno++) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::string tag, f1, f2, f3, f4, f5;
        ls >> tag >> f1 >> f2 >> f3 >> f4 >> f5;
        uint64_t a = 0, sz = 0, v = 0;
        bool ok = false;
        if (tag == "D") {
            ok = !flow->empty() && (f1 == "r" || f1 == "w") && num(f2, &a) && num(f3, &sz) && num(f4, &v) &&
                 f5.empty() && (sz == 1 || sz == 2 || sz == 4 || sz == 8);
            if (ok)
                flow->back().data.push_back({f1 == "w", a, uint32_t(sz), v});
        } else if (tag == "I") {
            FlowInst fi;
            ok = num(f1, &a) && num(f3, &sz) && (sz == 2 || sz == 4) &&
                 (f2 == "A" || f2 == "T" || (f2 == "X" && sz == 4)) && f4.size() == 1 && (f5.empty() || f5 == "fail");
            fi.addr = a;
            fi.size = uint32_t(sz);
            fi.isa = f2 == "T" ? Isa::T32 : f2 == "X" ? Isa::A64 : Isa::A32;
            fi.cond_failed = f5 == "fail";
            switch (ok ? f4[0] : 0) {
            case 'n': fi.kind = Kind::Plain; break;
            case 'b': fi.kind = Kind::Direct; break;
            case 'i': fi.kind = Kind::Indirect; break;
            case 'l': fi.kind = Kind::DirectLink; break;
            case 'k': fi.kind = Kind::IndirectLink; break;
            case 'x': fi.kind = Kind::Call; break;
            default: ok = false;
            }
            if (ok)
                flow->push_back(fi);
        }
        if (!ok) {
            *err = std::to_string(lineno) + ": bad flow line: " + line;
            return false;
        }
    }
    return true;
}

// Two streams in formatter frames, each frame carrying up to `per_frame`
// bytes (1 to 14) of one of them: the frame opens with that stream's trace
// ID and switches to ID 0 after its bytes. The stream that is further
// behind (by the share of its bytes already framed) goes next, so that the
// streams keep in step as a trace unit emits them.
inline std::vector<uint8_t> frames_interleaved(const std::vector<uint8_t>& a, uint8_t id_a,
                                               const std::vector<uint8_t>& b, uint8_t id_b, size_t per_frame) {
    std::vector<uint8_t> out;
    size_t pa = 0, pb = 0;
    while (pa < a.size() || pb < b.size()) {
        const bool take_a =
            pb >= b.size() || (pa < a.size() && double(pa) / double(a.size()) <= double(pb) / double(b.size()));
        const std::vector<uint8_t>& src = take_a ? a : b;
        size_t& pos = take_a ? pa : pb;
        const size_t n = std::min(per_frame, src.size() - pos);
        uint8_t f[16] = {0};
        uint8_t aux = 0;
        f[0] = uint8_t(((take_a ? id_a : id_b) << 1) | 1);  // the ID applies from byte 1 on
        size_t slot = 1;
        bool switched = false;
        for (size_t k = 0; k < n; k++, slot++) {
            const uint8_t d = src[pos++];
            if ((slot & 1) == 0 && k + 1 == n && slot < 14) {
                // The last byte would leave an odd slot behind it, which
                // cannot hold an ID: switch to ID 0 here, delayed by one byte.
                f[slot] = 0x01;
                aux = uint8_t(aux | (1 << (slot / 2)));
                f[++slot] = d;
                switched = true;
                break;
            }
            if (slot & 1) {
                f[slot] = d;
            } else {
                f[slot] = uint8_t(d & 0xFE);
                aux = uint8_t(aux | ((d & 1) << (slot / 2)));
            }
        }
        if (!switched && slot < 15)
            f[slot] = 0x01;  // trace ID 0 for the rest of the frame
        f[15] = aux;
        out.insert(out.end(), f, f + 16);
    }
    return out;
}

}  // namespace etm4gen
