// etm4gen_session: writes the stand-alone session files of a trace fixture.
//
//   etm4gen_session --frames FRAMES --elf NAME --text-start A --text-size N
//                   --text-offset O --out DIR [--trace-id N] [--maxspec N]
//                   [--aarch64 1] [--return-stack 1] [--cycle-counts 1]
//                   [--data-trace 1] [--p0-keys N] [--timestamps CoreSight|None]
//
// DIR receives what a recorded stand-alone session holds (etm4gen_session.h),
// so that the plug-in replays it with "-replay DIR". NAME is written as
// given; a test or script that moves the fixture points it to the real file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/gen_msg.h"
#include "etm4gen_session.h"
#include "etm4gen_tool.h"

namespace {

constexpr const char* kTool = "etm4gen_session";

int usage() {
    std::fprintf(stderr,
                 "usage: etm4gen_session --frames FRAMES --elf NAME --text-start A --text-size N --text-offset O\n"
                 "                       --out DIR [--trace-id N] [--maxspec N] [--aarch64 1] [--return-stack 1]\n"
                 "                       [--cycle-counts 1] [--data-trace 1] [--p0-keys N]\n"
                 "                       [--timestamps CoreSight|None]   (default CoreSight: the trace's Timestamp\n"
                 "                       packets give the times, a 100 MHz clock; None: no times)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The output files' own messages name the tool.
    gen_setprogname(kTool);
    etm4gen::writes_fail_without_reader();
    const char *frames_path = nullptr, *out = nullptr;
    etm4gen::SessionOptions o;
    bool have_size = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        const char* option = argv[i];
        if (a.rfind("--", 0) != 0) {
            std::fprintf(stderr, "%s: %s is no option\n", kTool, option);
            return usage();
        }
        if (i + 1 >= argc) etm4gen::option_error(kTool, option, nullptr, "needs a value");
        const char* v = argv[i + 1];
        auto number = [&](uint64_t lo, uint64_t hi) { return etm4gen::option_number(kTool, option, v, lo, hi); };
        auto flag = [&]() { return number(0, 1) != 0; };
        if (a == "--frames") frames_path = v;
        else if (a == "--elf") o.program = v;
        else if (a == "--out") out = v;
        else if (a == "--text-start") o.text_start = number(0, UINT64_MAX);
        else if (a == "--text-size") { o.text_size = number(1, UINT64_MAX); have_size = true; }
        else if (a == "--text-offset") o.text_offset = number(0, UINT64_MAX);
        else if (a == "--trace-id") {
            o.trace_id = number(0, UINT64_MAX);
            // The trace IDs the plug-in takes as a "CoreSight Source ID".
            const std::string refusal = etm4gen::trace_id_refusal(o.trace_id);
            if (!refusal.empty()) etm4gen::option_error(kTool, option, v, refusal.c_str());
        }
        // The plug-in reads the ID-register fields as 32-bit numbers.
        else if (a == "--maxspec") o.maxspec = number(0, UINT32_MAX);
        else if (a == "--aarch64") o.aarch64 = flag();
        else if (a == "--return-stack") o.return_stack = flag();
        else if (a == "--cycle-counts") o.cycle_counts = flag();
        else if (a == "--data-trace") o.data_trace = flag();
        else if (a == "--p0-keys") o.p0_keys = number(1, UINT32_MAX);
        // An on-chip buffer holds no probe timestamps: "Trace Probe" is no choice.
        else if (a == "--timestamps") {
            if (std::string(v) != "CoreSight" && std::string(v) != "None")
                etm4gen::option_error(kTool, option, v, "neither CoreSight nor None");
            o.timestamps = v;
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", kTool, option);
            return usage();
        }
    }
    const char* missing = !frames_path     ? "--frames"
                          : o.program.empty() ? "--elf"
                          : !out              ? "--out"
                          : !have_size        ? "--text-size"
                                              : nullptr;
    if (missing != nullptr) {
        std::fprintf(stderr, "%s: %s is needed\n", kTool, missing);
        return usage();
    }
    // A code range the plug-in cannot hold, named with the options that give it.
    const std::string refusal = etm4gen::session_options_refusal(o);
    if (!refusal.empty()) etm4gen::option_error(kTool, "--text-start/--text-size", nullptr, refusal.c_str());
    std::string frames, error;
    // The session is no more readable than the frames it holds.
    struct stat frames_file;
    if (!etm4gen::read_input_file(frames_path, &frames, &error, &frames_file) || frames.empty()) {
        std::fprintf(stderr, "%s: %s\n", kTool, error.empty() ? (std::string(frames_path) + ": empty").c_str()
                                                              : error.c_str());
        return 1;
    }
    if (!etm4gen::write_session(o, std::vector<unsigned char>(frames.begin(), frames.end()), out, &error,
                                {frames_file})) {
        std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
        return 1;
    }
    return 0;
}
