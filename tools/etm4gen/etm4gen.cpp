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
#include "etm4_encoder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

bool parse_num(const std::string& s, uint64_t* v) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && end && *end == 0;
}

bool read_flow(const char* path, std::vector<etm4gen::FlowInst>* flow, std::string* err) {
    std::ifstream in(path);
    if (!in) {
        *err = std::string("cannot open ") + path;
        return false;
    }
    if (!etm4gen::read_flow(in, flow, err)) {
        *err = std::string(path) + ":" + *err;
        return false;
    }
    return true;
}

bool write_file(const char* path, const void* data, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(n));
    return bool(out);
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
    const char *flow_path = nullptr, *trace_path = nullptr, *frames_path = nullptr, *expected_path = nullptr,
               *listing_path = nullptr, *data_path = nullptr, *data_listing_path = nullptr;
    etm4gen::Options opt;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](uint64_t* v) {
            if (i + 1 >= argc || !parse_num(argv[i + 1], v)) {
                std::cerr << "etm4gen: " << a << " needs a number\n";
                std::exit(2);
            }
            i++;
        };
        auto path = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "etm4gen: " << a << " needs a path\n";
                std::exit(2);
            }
            return argv[++i];
        };
        uint64_t v = 0;
        if (a == "--flow") flow_path = path();
        else if (a == "--trace") trace_path = path();
        else if (a == "--frames") frames_path = path();
        else if (a == "--expected") expected_path = path();
        else if (a == "--listing") listing_path = path();
        else if (a == "--trace-id") {
            value(&v);
            if (v < 1 || v > 0x6F) {
                std::cerr << "etm4gen: trace ID must be 1 to 0x6F\n";
                return 2;
            }
            opt.trace_id = uint8_t(v);
        } else if (a == "--ts-every") { value(&v); opt.ts_every = uint32_t(v); }
        else if (a == "--context-id") { value(&v); opt.context_id = uint32_t(v); opt.context_id_present = true; }
        else if (a == "--commit-every") { value(&v); opt.commit_every = uint32_t(v); }
        else if (a == "--max-spec") { value(&v); opt.max_spec = uint32_t(v); }
        else if (a == "--mispredict-every") { value(&v); opt.mispredict_every = uint32_t(v); }
        else if (a == "--cancel-every") { value(&v); opt.cancel_every = uint32_t(v); }
        else if (a == "--return-stack") opt.return_stack = true;
        else if (a == "--cycle-counts") opt.cycle_counts = true;
        else if (a == "--cycle-threshold") { value(&v); opt.cycle_threshold = uint32_t(v); }
        else if (a == "--ts-start") { value(&v); opt.ts_start = v; }
        else if (a == "--ignore-every") { value(&v); opt.ignore_every = uint32_t(v); }
        else if (a == "--overflow") { value(&v); opt.overflows.push_back(uint32_t(v)); }
        else if (a == "--overflow-lost") { value(&v); opt.overflow_lost = uint32_t(v); }
        else if (a == "--no-trace-on") opt.trace_on = false;
        else if (a == "--data-trace") opt.data_trace = true;
        else if (a == "--p0-keys") { value(&v); opt.p0_keys = uint32_t(v); }
        else if (a == "--data-out") data_path = path();
        else if (a == "--data-listing") data_listing_path = path();
        else return usage();
    }
    if (!flow_path)
        return usage();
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
    bool ok = true;
    if (trace_path)
        ok &= write_file(trace_path, enc.trace().data(), enc.trace().size());
    if (frames_path) {
        std::vector<uint8_t> fr = opt.data_trace ? etm4gen::frames_interleaved(enc.trace(), opt.trace_id,
                                                                               enc.dataTrace(), enc.dataTraceId(), 14)
                                                 : enc.frames();
        ok &= write_file(frames_path, fr.data(), fr.size());
    }
    if (expected_path) {
        std::string js = expected_json(flow, enc.expectedInsts(), enc.gapsInExpected(), opt.trace_id);
        ok &= write_file(expected_path, js.data(), js.size());
    }
    if (listing_path)
        ok &= write_file(listing_path, enc.packetListing().data(), enc.packetListing().size());
    if (data_path)
        ok &= write_file(data_path, enc.dataTrace().data(), enc.dataTrace().size());
    if (data_listing_path)
        ok &= write_file(data_listing_path, enc.dataPacketListing().data(), enc.dataPacketListing().size());
    if (!ok) {
        std::cerr << "etm4gen: writing an output failed\n";
        return 1;
    }
    std::cerr << "etm4gen: " << flow.size() << " instructions, " << enc.trace().size() << " trace bytes, "
              << enc.expectedInsts().size() << " expected instructions\n";
    return 0;
}
