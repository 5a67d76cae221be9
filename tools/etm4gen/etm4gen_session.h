// Writes the stand-alone session files of an ETMv4 trace (used by
// etm4gen_session, the decode benchmark and the snapshot converter):
//   init.json      the initialisation file: an ETMv4 (architecture 44)
//                  ARMv7-A core (or an ARMv8-A core in AArch64), its trace
//                  configuration items (trace ID, speculation depth,
//                  the timestamps source (CoreSight, a 100 MHz clock, or
//                  none), data trace (32 value keys), return stack and
//                  cycle counting as given, the number of P0 keys, an
//                  on-chip buffer sink) and one
//                  address space whose code range is read from the program
//                  file (an ELF or a plain memory image)
//   messages.json  one Decode message covering the whole trace
//   data.bin       the trace frames as the one raw-data record of that decode
//   decode_to_end  asks the replay to continue that decode, each time its
//                  output buffer fills, until the whole trace is decoded
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/gen_walk.h"
#include "coresight/arm_config_items.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/model/config_items.h"
#include "host/model/target_model.h"
#include "host/standalone/transcript.h"
#include "util/ut_strbuf.h"

namespace etm4gen {

struct SessionOptions {
    std::string program;  // written as given into init.json
    unsigned long long text_start = 0, text_size = 0, text_offset = 0;
    unsigned long long trace_id = 0x10, maxspec = 0;
    bool aarch64 = false, return_stack = false, cycle_counts = false;
    bool data_trace = false;        // loads and stores traced, addresses and values
    unsigned long long p0_keys = 32;  // P0 keys of the trace unit
    // "Timestamps Source": "CoreSight", the Timestamp packets of the trace
    // give the times (a 100 MHz timestamp clock: the generator's 3 ticks an
    // instruction), or "None", no times.
    std::string timestamps = "CoreSight";
};

// Why the plug-in would refuse id as the traced core's "CoreSight Source ID"
// (its own check of a changed item, whose message this is), or "" when it
// takes it.
inline std::string trace_id_refusal(unsigned long long id) {
    TraceConfigItems items;
    items.setNum(TCN_CORE_CORESIGHT_SOURCE_ID, id);
    char* why = nullptr;
    if (TraceConfigItems_ValidateChange(TCN_CORE_CORESIGHT_SOURCE_ID, &items, &why)) return "";
    std::string text = why != nullptr ? why : "refused";
    gen_free(why);
    return text;
}

// Why the options cannot make a session the plug-in decodes, or "": a trace
// ID it refuses, a program's code range that is empty or passes the top of
// the core's address space (64 bits in AArch64, else 32).
inline std::string session_options_refusal(const SessionOptions& o) {
    std::string why = trace_id_refusal(o.trace_id);
    if (!why.empty()) return "trace ID " + std::to_string(o.trace_id) + ": " + why;
    const unsigned long long top = o.aarch64 ? ~0ull : 0xFFFFFFFFull;
    if (o.text_size == 0 || o.text_start > top || o.text_size - 1 > top - o.text_start) {
        char text[160];
        std::snprintf(text, sizeof text, "the code range 0x%llx + 0x%llx bytes %s", o.text_start, o.text_size,
                      o.text_size == 0 ? "is empty"
                      : o.aarch64      ? "passes the top of the 64-bit address space"
                                       : "passes the top of the 32-bit address space of an AArch32 core");
        return text;
    }
    return "";
}

// Writes one file afresh (a link planted at its name is never written
// through); it takes its name only when written whole.
inline bool write_session_file(const std::string& path, const void* data, size_t n) {
    gen_output_file f;
    if (!gen_output_open_how(&f, path.c_str(), "the session file", GEN_OUTPUT_WHOLE | GEN_OUTPUT_OWNER_WRITES))
        return false;
    gen_output_write(&f, data, n);
    return gen_output_close(&f);
}

// Writes a replayable stand-alone session into the directory open on
// dir_fd (held by the caller, named dir in messages): init.json from the
// record, messages.json with one Decode of the whole raw data (one byte per
// trace unit), data.bin, its replay record (the length, then the bytes), and
// decode_to_end, so that the replay decodes the whole trace however many
// output buffers it fills.
// Each file is written afresh under a temporary name (a link planted at its
// name is never written through), and the four take their names together
// at the end, when all of them are whole: a run cut short (a failure, a
// termination signal, a crash) leaves no part of a session, and what had
// the names before stays as it was. Every file is made, and takes its name,
// in that one directory through its descriptor, whatever is renamed in its
// place meanwhile. Only their owner may write them,
// whatever the umask, and they are no more readable than any file of
// made_from (the files whose bytes they carry, the raw data's among them,
// their bits as fstat gave them): they are their owner's alone until they
// are whole and take those bits.
// False with a message on failure.
inline bool write_replay_session(TracePluginInit& rec, const void* raw, size_t n, int dir_fd, const std::string& dir,
                                 std::string* error, const std::vector<struct stat>& made_from = {}) {
    const char* const names[] = {"init.json", "messages.json", "data.bin", kDecodeToEndFile};
    constexpr int kFiles = int(sizeof names / sizeof names[0]);
    gen_output_file files[kFiles];
    for (int i = 0; i < kFiles; i++) {
        if (gen_output_open_at(&files[i], dir_fd, dir.c_str(), names[i], "the session file",
                               GEN_OUTPUT_WHOLE | GEN_OUTPUT_OWNER_WRITES)) {
            for (const struct stat& source : made_from)
                gen_output_readable_as(&files[i], source.st_mode, source.st_gid);
            continue;
        }
        for (int j = 0; j < i; j++) gen_output_discard(&files[j]);
        *error = "cannot write " + dir + "/" + names[i];
        return false;
    }
    rec.save(&files[0]);
    DecodeRequest req;
    req.shm_key = 1;
    req.packet_offset = 0;
    req.num_packets = u32(n);
    req.max_packets = u32(n);
    req.first_chunk = 1;
    req.real_first_chunk = 1;
    req.last_chunk = 1;
    JsValue* msg = JsValue_NewObject();
    JsValue_ObjAddStr(msg, "msg", "Decode");
    JsValue_ObjAdd(msg, "params", req.toJSON());
    UTStrBuf text;
    JsValue_Write(&text, msg);
    JsValue_Free(msg);
    gen_output_write(&files[1], text.c_str(), size_t(text.length()));
    gen_output_write(&files[1], "\n", 1);
    unsigned char length[4];
    for (int k = 0; k < 4; k++)
        length[k] = static_cast<unsigned char>(u32(n) >> (8 * k));
    gen_output_write(&files[2], length, sizeof length);
    gen_output_write(&files[2], raw, n);
    gen_output_write(&files[3], kDecodeToEndText, std::strlen(kDecodeToEndText));
    if (gen_output_close_all(files, kFiles))
        return true;
    for (int i = 0; i < kFiles; i++)
        if (files[i].error != 0) {
            *error = "cannot write " + dir + "/" + names[i];
            break;
        }
    return false;
}

// The same for the directory dir, walked to once (gen_walk_dir) and held
// while the session is written. A directory, or a link, that another
// user put in a shared directory under dir's name, below a directory of
// theirs there, or where a link of ours leads, is not written into: the
// session would be theirs to change, or go where they chose.
inline bool write_replay_session(TracePluginInit& rec, const void* raw, size_t n, const std::string& dir,
                                 std::string* error, const std::vector<struct stat>& made_from = {}) {
    gen_walk_result walk;
    const int dir_fd = gen_walk_dir(dir.c_str(), GEN_WALK_EXISTING, 0, &walk);
    if (dir_fd < 0) {
        char why[sizeof walk.level + 128];
        gen_walk_explain(&walk, why, sizeof why);
        *error = std::string(walk.refused ? "cannot write into " : "cannot write ") + dir + ": " + why;
        return false;
    }
    const bool ok = write_replay_session(rec, raw, n, dir_fd, dir, error, made_from);
    close(dir_fd);
    return ok;
}

// Writes the session files into dir, no more readable than made_from (the
// frames' file); false with a message on failure (also for options that
// session_options_refusal refuses).
inline bool write_session(const SessionOptions& o, const std::vector<unsigned char>& frames, const std::string& dir,
                          std::string* error, const std::vector<struct stat>& made_from = {}) {
    const std::string refusal = session_options_refusal(o);
    if (!refusal.empty()) {
        *error = refusal;
        return false;
    }
    TracePluginInitData init;
    init.version = 8;
    init.core_num = 0;
    init.arch = TRACE_ARCH_ETM4;
    init.cpu_type.cpuMajorType = 24;  // ARM: selects the ARM trace-CPU library
    init.os = -1;  // no operating system awareness
    init.corbel_max_bytestream_version = 0;

    TraceConfigItems items;
    if (o.aarch64) {
        items.setBool("ARMv8a", true);
        items.setBool("AArch64", true);
    } else {
        items.setBool("ARMv7a/r", true);
    }
    items.setBool("Enable Trace", true);
    items.setNum("CoreSight Source ID", o.trace_id);
    // The trace unit's Timestamp packets are CoreSight timestamps: an
    // on-chip buffer has no probe counting time beside the trace bytes.
    items.setBool("Timestamps", true);
    static const char* const source_names[] = {"None", "Trace Probe", "CoreSight"};
    static const i32 source_ints[] = {0, 1, 2};
    items.addChoice("Timestamps Source", 3, source_names, o.timestamps.c_str(), source_ints);
    if (o.timestamps == "CoreSight") items.setString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, "100 MHz");
    items.setBool("Data Trace", o.data_trace);
    items.setBool("Return Stack", o.return_stack);
    items.setBool("Cycle Accurate", o.cycle_counts);
    items.setNum("ETM4: trcidr0: commopt", 0);
    items.setNum("ETM4: trcidr8: maxspec", o.maxspec);
    items.setNum("ETM4: trcidr9: nump0key", o.p0_keys);
    if (o.data_trace) {
        items.setNum("ETM4: trcidr10: nump1key", 32);
        items.setNum("ETM4: trcidr11: nump1spc", 0);
    }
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
    as.host_exec_name = gen_strdup(o.program.c_str());
    TraceMemRange range;
    range.addr = o.text_start;
    range.size = o.text_size;
    range.flags = TRACE_MEM_RANGE_FROM_FILE;
    range.file_offset = u32(o.text_offset);
    range.file_offset_64 = o.text_offset;
    range.host_exec_name = gen_strdup(o.program.c_str());
    as.addMemRanges(&range, 1);

    TracePluginInit rec;
    rec.init_data = &init;
    rec.exec_name = gen_strdup(o.program.c_str());
    rec.config.tgt_options = &items;
    rec.config.read_target_opcodes = 0;
    rec.app_info = &app;
    return write_replay_session(rec, frames.data(), frames.size(), dir, error, made_from);
}

}  // namespace etm4gen
