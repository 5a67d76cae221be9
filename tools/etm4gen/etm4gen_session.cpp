// etm4gen_session: writes the stand-alone session files of a trace fixture.
//
//   etm4gen_session --frames FRAMES --elf NAME --text-start A --text-size N
//                   --text-offset O --out DIR [--trace-id N] [--maxspec N]
//                   [--aarch64 1] [--return-stack 1] [--cycle-counts 1]
//
// DIR receives what a recorded stand-alone session holds, so that the
// plug-in replays it with "-replay DIR":
//   init.json      the initialisation file: an ETMv4 (architecture 44)
//                  ARMv7-A core (or, with --aarch64, an ARMv8-A core in
//                  AArch64), its trace configuration items (trace ID,
//                  speculation depth, timestamps on, no data trace, return
//                  stack and cycle counting as given, an on-chip buffer
//                  sink) and one address space whose code range is read
//                  from the program file NAME
//   messages.json  one Decode message covering the whole trace
//   data.bin       the trace frames as the one raw-data record of that decode
// NAME is written as given; a test or script that moves the fixture points
// it to the real file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_str.h"
#include "formats/json/js_value.h"
#include "host/model/config_items.h"
#include "host/decode/decode_records.h"
#include "host/model/target_model.h"
#include "host/standalone/transcript.h"
#include "util/ut_strbuf.h"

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

bool write_file(const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

int usage() {
    std::fprintf(stderr,
                 "usage: etm4gen_session --frames FRAMES --elf NAME --text-start A --text-size N --text-offset O\n"
                 "                       --out DIR [--trace-id N] [--maxspec N] [--aarch64 1] [--return-stack 1]\n"
                 "                       [--cycle-counts 1]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char *frames_path = nullptr, *elf = nullptr, *out = nullptr;
    unsigned long long text_start = 0, text_size = 0, text_offset = 0, trace_id = 0x10, maxspec = 0;
    unsigned long long aarch64 = 0, return_stack = 0, cycle_counts = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--frames") frames_path = v;
        else if (a == "--elf") elf = v;
        else if (a == "--out") out = v;
        else if (a == "--text-start") text_start = std::strtoull(v, nullptr, 0);
        else if (a == "--text-size") text_size = std::strtoull(v, nullptr, 0);
        else if (a == "--text-offset") text_offset = std::strtoull(v, nullptr, 0);
        else if (a == "--trace-id") trace_id = std::strtoull(v, nullptr, 0);
        else if (a == "--maxspec") maxspec = std::strtoull(v, nullptr, 0);
        else if (a == "--aarch64") aarch64 = std::strtoull(v, nullptr, 0);
        else if (a == "--return-stack") return_stack = std::strtoull(v, nullptr, 0);
        else if (a == "--cycle-counts") cycle_counts = std::strtoull(v, nullptr, 0);
        else return usage();
    }
    if (argc % 2 == 0 || !frames_path || !elf || !out || !text_size)
        return usage();
    std::vector<unsigned char> frames;
    if (!read_file(frames_path, &frames) || frames.empty()) {
        std::fprintf(stderr, "etm4gen_session: cannot read %s\n", frames_path);
        return 1;
    }

    TracePluginInitData init;
    init.version = 8;
    init.core_num = 0;
    init.arch = TRACE_ARCH_ETM4;
    init.cpu_type.cpuMajorType = 24;  // ARM: selects the ARM trace-CPU library
    init.os = -1;  // no operating system awareness
    init.corbel_max_bytestream_version = 0;

    TraceConfigItems items;
    if (aarch64) {
        items.setBool("ARMv8a", true);
        items.setBool("AArch64", true);
    } else {
        items.setBool("ARMv7a/r", true);
    }
    items.setBool("Enable Trace", true);
    items.setNum("CoreSight Source ID", trace_id);
    items.setBool("Timestamps", true);
    items.setBool("Data Trace", false);
    items.setBool("Return Stack", return_stack != 0);
    items.setBool("Cycle Accurate", cycle_counts != 0);
    items.setNum("ETM4: trcidr0: commopt", 0);
    items.setNum("ETM4: trcidr8: maxspec", maxspec);
    items.setNum("ETM4: trcidr9: nump0key", 32);
    items.setNum("ETM4: trcidr2: vmidsize", 0);
    // The on-chip buffer sink: the raw data is a memory image of 16-byte
    // formatter frames.
    static const char* const sink_names[] = {"ETB"};
    static const i32 sink_ints[] = {15};
    items.addChoice("Trace Sink", 1, sink_names, "ETB", sink_ints);

    TraceAppInfo app;
    app.num_address_spaces = 1;
    app.as_info = new TraceAddressSpaceInfo[1];
    TraceAddressSpaceInfo& as = app.as_info[0];
    as.name = gen_strdup("demo");
    as.host_exec_name = gen_strdup(elf);
    TraceMemRange range;
    range.addr = text_start;
    range.size = text_size;
    range.flags = TRACE_MEM_RANGE_FROM_FILE;
    range.file_offset = u32(text_offset);
    range.file_offset_64 = text_offset;
    range.host_exec_name = gen_strdup(elf);
    as.addMemRanges(&range, 1);

    TracePluginInit rec;
    rec.init_data = &init;
    rec.exec_name = gen_strdup(elf);
    rec.config.tgt_options = &items;
    rec.config.read_target_opcodes = 0;
    rec.app_info = &app;
    const std::string dir = out;
    if (!rec.save((dir + "/init.json").c_str())) {
        std::fprintf(stderr, "etm4gen_session: writing init.json failed\n");
        return 1;
    }

    DecodeRequest req;
    req.shm_key = 1;
    req.packet_offset = 0;
    req.num_packets = u32(frames.size());  // one byte per trace unit
    req.max_packets = u32(frames.size());
    req.first_chunk = 1;
    req.real_first_chunk = 1;
    req.last_chunk = 1;
    JsValue* msg = JsValue_NewObject();
    JsValue_ObjAddStr(msg, "msg", "Decode");
    JsValue_ObjAdd(msg, "params", req.toJSON());
    UTStrBuf text;
    JsValue_Write(&text, msg);
    JsValue_Free(msg);
    const std::string messages = std::string(text.c_str(), size_t(text.length())) + "\n";
    if (!write_file(dir + "/messages.json", messages.data(), messages.size())) {
        std::fprintf(stderr, "etm4gen_session: writing messages.json failed\n");
        return 1;
    }

    std::vector<unsigned char> data;
    const u32 n = u32(frames.size());
    for (int k = 0; k < 4; k++)
        data.push_back(static_cast<unsigned char>(n >> (8 * k)));
    data.insert(data.end(), frames.begin(), frames.end());
    if (!write_file(dir + "/data.bin", data.data(), data.size())) {
        std::fprintf(stderr, "etm4gen_session: writing data.bin failed\n");
        return 1;
    }
    return 0;
}
