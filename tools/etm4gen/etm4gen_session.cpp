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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "etm4gen_session.h"

namespace {

bool read_file(const char* path, std::vector<unsigned char>* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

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
    const char *frames_path = nullptr, *out = nullptr;
    etm4gen::SessionOptions o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        const unsigned long long n = std::strtoull(v, nullptr, 0);
        if (a == "--frames") frames_path = v;
        else if (a == "--elf") o.program = v;
        else if (a == "--out") out = v;
        else if (a == "--text-start") o.text_start = n;
        else if (a == "--text-size") o.text_size = n;
        else if (a == "--text-offset") o.text_offset = n;
        else if (a == "--trace-id") o.trace_id = n;
        else if (a == "--maxspec") o.maxspec = n;
        else if (a == "--aarch64") o.aarch64 = n != 0;
        else if (a == "--return-stack") o.return_stack = n != 0;
        else if (a == "--cycle-counts") o.cycle_counts = n != 0;
        else if (a == "--data-trace") o.data_trace = n != 0;
        else if (a == "--p0-keys") o.p0_keys = n;
        // An on-chip buffer holds no probe timestamps: "Trace Probe" is no choice.
        else if (a == "--timestamps" && (std::string(v) == "CoreSight" || std::string(v) == "None")) o.timestamps = v;
        else return usage();
    }
    if (argc % 2 == 0 || !frames_path || o.program.empty() || !out || !o.text_size)
        return usage();
    std::vector<unsigned char> frames;
    if (!read_file(frames_path, &frames) || frames.empty()) {
        std::fprintf(stderr, "etm4gen_session: cannot read %s\n", frames_path);
        return 1;
    }
    std::string error;
    if (!etm4gen::write_session(o, frames, out, &error)) {
        std::fprintf(stderr, "etm4gen_session: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
