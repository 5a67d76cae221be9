// etm4gen: turns an instruction flow into ETMv4 instruction trace.
//
//   etm4gen --flow FLOW [--trace OUT] [--frames OUT] [--expected OUT]
//           [--listing OUT] [--trace-id N] [--ts-every N] [--ts-start N]
//           [--context-id N] [--commit-every N] [--max-spec N]
//           [--mispredict-every N] [--cancel-every N] [--return-stack]
//           [--cycle-counts] [--cycle-threshold N] [--ignore-every N]
//           [--overflow BRANCH]... [--overflow-lost N] [--no-trace-on]
//           [--data-trace] [--p0-keys N] [--data-out OUT] [--data-listing OUT]
//
// FLOW is a text file, one executed instruction a line, in execution order:
//
//   I <address> <A|T|X> <size> <kind> [fail]
//   D <r|w> <address> <size> <value>
//
// A A32, T T32, X A64. kind: n (not a branch), b (direct branch), i
// (indirect branch), l (direct branch with link), k (indirect branch with
// link), x (raises a supervisor-call exception). "fail" marks a conditional
// instruction whose condition failed (a branch not taken). D lines follow a
// load or store, one per transfer: r load, w store, the data address, the
// size in bytes and the value. Lines starting
// with '#' and empty lines are skipped. Numbers may be decimal or 0x-hex.
//
// Outputs: --trace the raw ETMv4 bytes, --frames the same in 16-byte
// CoreSight formatter frames, --expected the instructions a decoder must
// report (JSON, with the positions where an overflow lost trace),
// --listing one line per packet. With --data-trace loads and stores are P0
// elements and their transfers go to a data-trace stream under the next
// trace ID: --data-out its raw bytes, --data-listing its packets, and
// --frames carries both streams.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/gen_io.h"
#include "base/gen_msg.h"
#include "etm4_encoder.h"
#include "etm4gen_tool.h"
#include "etm4gen_session.h"

namespace {

constexpr const char* kTool = "etm4gen";

bool read_flow(const char* path, std::vector<etm4gen::FlowInst>* flow, std::string* err) {
    std::string text;
    if (!etm4gen::read_input_file(path, &text, err))
        return false;
    std::istringstream in(text);
    if (!etm4gen::read_flow(in, flow, err)) {
        *err = std::string(path) + ":" + *err;
        return false;
    }
    return true;
}

std::string expected_json(const std::vector<etm4gen::FlowInst>& flow, const std::vector<etm4gen::ExpectedInst>& list,
                          const std::vector<size_t>& gaps, unsigned trace_id) {
    std::string s = "{\n  \"trace_id\": " + std::to_string(trace_id) + ",\n  \"gaps_before\": [";
    for (size_t g = 0; g < gaps.size(); g++)
        s += (g ? ", " : "") + std::to_string(gaps[g]);
    s += "],\n  \"instructions\": [\n";
    size_t f = 0;
    for (size_t i = 0; i < list.size(); i++) {
        // The flow is in the same order; find the entry for the ISA.
        while (f < flow.size() && flow[f].addr != list[i].addr)
            f++;
        const etm4gen::Isa fi = f < flow.size() ? flow[f].isa : etm4gen::Isa::A32;
        const char* isa = fi == etm4gen::Isa::T32 ? "T32" : fi == etm4gen::Isa::A64 ? "A64" : "A32";
        if (f < flow.size())
            f++;
        char line[128];
        std::snprintf(line, sizeof line, "    {\"addr\": %llu, \"isa\": \"%s\", \"size\": %u, \"executed\": %s}%s\n",
                      static_cast<unsigned long long>(list[i].addr), isa, list[i].size,
                      list[i].executed ? "true" : "false", i + 1 < list.size() ? "," : "");
        s += line;
    }
    s += "  ]\n}\n";
    return s;
}

int usage() {
    std::cerr << "usage: etm4gen --flow FLOW [--trace OUT] [--frames OUT] [--expected OUT] [--listing OUT]\n"
                 "               [--trace-id N] [--ts-every N] [--ts-start N] [--context-id N] [--commit-every N]\n"
                 "               [--max-spec N] [--mispredict-every N] [--cancel-every N] [--return-stack]\n"
                 "               [--cycle-counts] [--cycle-threshold N] [--ignore-every N] [--overflow BRANCH]...\n"
                 "               [--overflow-lost N] [--no-trace-on] [--data-trace] [--p0-keys N]\n"
                 "               [--data-out OUT] [--data-listing OUT]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The output files' own messages name the tool.
    gen_setprogname(kTool);
    etm4gen::writes_fail_without_reader();
    const char *flow_path = nullptr, *trace_path = nullptr, *frames_path = nullptr, *expected_path = nullptr,
               *listing_path = nullptr, *data_path = nullptr, *data_listing_path = nullptr;
    etm4gen::Options opt;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char* option = argv[i];
        auto number = [&](uint64_t lo, uint64_t hi) {
            if (i + 1 >= argc)
                etm4gen::option_error(kTool, option, nullptr, "needs a number");
            return etm4gen::option_number(kTool, option, argv[++i], lo, hi);
        };
        auto u32_number = [&](uint64_t lo) { return uint32_t(number(lo, UINT32_MAX)); };
        auto path = [&]() -> const char* {
            if (i + 1 >= argc)
                etm4gen::option_error(kTool, option, nullptr, "needs a path");
            return argv[++i];
        };
        if (a == "--flow") flow_path = path();
        else if (a == "--trace") trace_path = path();
        else if (a == "--frames") frames_path = path();
        else if (a == "--expected") expected_path = path();
        else if (a == "--listing") listing_path = path();
        else if (a == "--trace-id") {
            // The trace IDs the plug-in takes as a "CoreSight Source ID".
            const uint64_t id = number(0, UINT64_MAX);
            const std::string refusal = etm4gen::trace_id_refusal(id);
            if (!refusal.empty())
                etm4gen::option_error(kTool, option, argv[i], refusal.c_str());
            opt.trace_id = uint8_t(id);
        } else if (a == "--ts-every") opt.ts_every = u32_number(0);
        else if (a == "--context-id") { opt.context_id = u32_number(0); opt.context_id_present = true; }
        else if (a == "--commit-every") opt.commit_every = u32_number(0);
        else if (a == "--max-spec") opt.max_spec = u32_number(0);
        else if (a == "--mispredict-every") opt.mispredict_every = u32_number(0);
        else if (a == "--cancel-every") opt.cancel_every = u32_number(0);
        else if (a == "--return-stack") opt.return_stack = true;
        else if (a == "--cycle-counts") opt.cycle_counts = true;
        // The threshold field of the trace unit's cycle-count control register holds 12 bits.
        else if (a == "--cycle-threshold") opt.cycle_threshold = uint32_t(number(0, 0xFFF));
        else if (a == "--ts-start") opt.ts_start = number(0, UINT64_MAX);
        else if (a == "--ignore-every") opt.ignore_every = u32_number(0);
        // Branches are counted from 1: an overflow at branch 0 would never come.
        else if (a == "--overflow") opt.overflows.push_back(u32_number(1));
        else if (a == "--overflow-lost") opt.overflow_lost = u32_number(1);
        else if (a == "--no-trace-on") opt.trace_on = false;
        else if (a == "--data-trace") opt.data_trace = true;
        // P0 keys count modulo their number: at least one.
        else if (a == "--p0-keys") opt.p0_keys = u32_number(1);
        else if (a == "--data-out") data_path = path();
        else if (a == "--data-listing") data_listing_path = path();
        else {
            std::cerr << "etm4gen: unknown option " << a << "\n";
            return usage();
        }
    }
    if (!flow_path) {
        std::cerr << "etm4gen: --flow is needed\n";
        return usage();
    }
    // Options that only make sense together. The encoder meets the overflows
    // in order, each after the branches the one before lost.
    for (size_t k = 1; k < opt.overflows.size(); k++)
        if (uint64_t(opt.overflows[k]) < uint64_t(opt.overflows[k - 1]) + opt.overflow_lost)
            etm4gen::option_error(kTool, "--overflow", std::to_string(opt.overflows[k]).c_str(),
                                  "comes within the branches the overflow before it loses (--overflow-lost); give "
                                  "them in increasing order");
    if (opt.commit_every > opt.max_spec)
        etm4gen::option_error(kTool, "--commit-every", std::to_string(opt.commit_every).c_str(),
                              "more than the speculation depth (--max-spec)");
    if (opt.data_trace && opt.p0_keys < 4)
        etm4gen::option_error(kTool, "--p0-keys", std::to_string(opt.p0_keys).c_str(),
                              "data trace needs 4 or more P0 keys");
    std::vector<etm4gen::FlowInst> flow;
    std::string err;
    if (!read_flow(flow_path, &flow, &err)) {
        std::cerr << "etm4gen: " << err << "\n";
        return 1;
    }
    etm4gen::Encoder enc(opt);
    if (!enc.encode(flow)) {
        std::cerr << "etm4gen: " << enc.error() << "\n";
        return 1;
    }
    std::vector<uint8_t> frames;
    if (frames_path)
        frames = opt.data_trace ? etm4gen::frames_interleaved(enc.trace(), opt.trace_id, enc.dataTrace(),
                                                              enc.dataTraceId(), 14)
                                : enc.frames();
    const std::string expected =
        expected_path ? expected_json(flow, enc.expectedInsts(), enc.gapsInExpected(), opt.trace_id) : "";
    // The outputs asked for, written as a set: each is made under a
    // temporary name, and they take their names together when all are
    // whole; a failure leaves none of them and what had their names before.
    struct Output {
        const char* path;
        const char* what;
        const void* data;
        size_t size;
    };
    const Output wanted[] = {
        {trace_path, "the trace file", enc.trace().data(), enc.trace().size()},
        {frames_path, "the frames file", frames.data(), frames.size()},
        {expected_path, "the expected list", expected.data(), expected.size()},
        {listing_path, "the packet listing", enc.packetListing().data(), enc.packetListing().size()},
        {data_path, "the data-trace file", enc.dataTrace().data(), enc.dataTrace().size()},
        {data_listing_path, "the data-trace listing", enc.dataPacketListing().data(), enc.dataPacketListing().size()},
    };
    gen_output_file files[std::size(wanted)];
    size_t open = 0;
    bool ok = true;
    for (const Output& w : wanted) {
        if (w.path == nullptr)
            continue;
        if (!gen_output_open_how(&files[open], w.path, w.what, GEN_OUTPUT_WHOLE | GEN_OUTPUT_OWNER_WRITES)) {
            ok = false;
            break;
        }
        gen_output_write(&files[open++], w.data, w.size);
    }
    if (!ok) {
        for (size_t k = 0; k < open; k++)
            gen_output_discard(&files[k]);
    } else {
        ok = gen_output_close_all(files, open);
    }
    if (!ok) {
        std::cerr << "etm4gen: the outputs could not be written whole; none took its name\n";
        return 1;
    }
    std::cerr << "etm4gen: " << flow.size() << " instructions, " << enc.trace().size() << " trace bytes, "
              << enc.expectedInsts().size() << " expected instructions\n";
    return 0;
}
