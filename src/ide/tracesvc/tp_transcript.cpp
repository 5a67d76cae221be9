// Recording a router-mode session as a transcript.
#include "ide/tracesvc/tp_transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/gen_input_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_out.h"
#include "formats/json/js_value.h"
#include "host/standalone/transcript.h"
#include "ide/tracesvc/tp_msgset.h"
#include "ide/tracesvc/tp_said.h"

namespace {

std::string g_directory;  // "-transcript_dir"; empty: nothing is recorded
// The directory of the recordings, walked to once (at the first recording
// into it) and held, and its path.
int g_base_fd = -1;
std::string g_base;
u32 g_begun = 0;          // recordings begun (or tried) in this run
bool g_failed = false;    // a recording of the run failed
std::vector<TracePluginTranscript*> g_recorders;  // those that exist

// The directory of the n-th recording (counted from 1) into base, held
// (-1, said, when it cannot be): base itself, walked to once, and
// "connection-N" made in it through its descriptor, so that every
// recording into base lands where that one walk led.
int holdRecordingDirectory(const std::string& base, u32 n) {
    if (g_base_fd < 0 || g_base != base) {
        if (g_base_fd >= 0) close(g_base_fd);
        g_base = base;
        g_base_fd = transcript_hold_dir(base.c_str());
    }
    if (g_base_fd < 0) return -1;
    if (n == 1) return fcntl(g_base_fd, F_DUPFD_CLOEXEC, 0);
    return transcript_hold_dir_in(g_base_fd, base.c_str(), ("connection-" + std::to_string(n)).c_str());
}

// The path of the n-th recording's directory into base, for messages.
std::string recordingDirectory(const std::string& base, u32 n) {
    if (n == 1) return base;
    char* path = gen_path_join(base.c_str(), ("connection-" + std::to_string(n)).c_str());
    std::string dir = path;
    gen_free(path);
    return dir;
}

// Closes a file of the transcript; the name of a file that failed (at any
// time) and why go into *failed, unless a file before it failed.
void closeFile(gen_output_file* f, const char* name, std::string* failed) {
    if (gen_output_close(f) || !failed->empty()) return;
    *failed = std::string(name) + (f->error != 0 ? std::string(": ") + gen_open_output_reason(f->error) : std::string());
}

// The array of the n values into out, as the member name.
void u64Array(JsOut& out, const char* name, u32 n, const u64* values) {
    out.name(name);
    out.beginArray();
    for (u32 i = 0; i < n; i++) out.value(JsValue_NewUint64(values[i]));
    out.end();
}

// The message {"msg": name, ...} into out, its other members made by members.
void writeMessage(JsOut& out, const char* name, const std::function<void(JsOut&)>& members) {
    out.beginObject();
    out.member("msg", JsValue_NewString(name));
    members(out);
    out.end();
}

// Hands a piece of a message's text to the string it is kept in.
bool emitToString(void* text, const char* bytes, size_t count) {
    static_cast<std::string*>(text)->append(bytes, count);
    return true;
}

}  // namespace

void TracePluginTranscript::setDirectory(const std::string& directory) {
    g_directory = directory;
    g_begun = 0;
}

std::shared_ptr<TracePluginTranscript> TracePluginTranscript::forConnection() {
    if (g_directory.empty()) return nullptr;
    return std::shared_ptr<TracePluginTranscript>(new TracePluginTranscript(g_directory));
}

bool TracePluginTranscript::finishAll() {
    for (TracePluginTranscript* t : std::vector<TracePluginTranscript*>(g_recorders)) t->finish();
    return !g_failed;
}

TracePluginTranscript::TracePluginTranscript(const std::string& base) : m_base(base) { g_recorders.push_back(this); }

TracePluginTranscript::~TracePluginTranscript() {
    finish();
    g_recorders.erase(std::remove(g_recorders.begin(), g_recorders.end(), this), g_recorders.end());
}

void TracePluginTranscript::finish() {
    if (m_finished || !m_started) return;
    m_finished = true;
    // Every file is closed before the transcript is judged whole.
    std::string failed = m_init_saved || !m_dir.recording() ? "" : "init.json";
    gen_judged_inputs_unwatch(gen_output_source_seen, &m_output);
    closeFile(&m_messages, "messages.json", &failed);
    closeFile(&m_output, "output.bin", &failed);
    closeFile(&m_data, "data.bin", &failed);
    closeFile(&m_keys, kOutputKeysFile, &failed);
    if (!m_dir.recording()) return;  // it could not begin, which was said then
    // What is said goes to the trace server whose session it is (standard
    // error alone once that one has gone), not to whichever was served
    // last, and to standard error.
    const Serving serving(m_client);
    const SaidOnStandardError said;
    if (transcript_finish(&m_dir, failed.empty())) return;
    g_failed = true;
    // A mark that could not be removed, or was not this recording's any
    // more, was named with the reason.
    if (failed.empty()) return;
    gen_error("The transcript in %s could not be recorded whole (%s)%s", m_dir.path.c_str(), failed.c_str(),
              m_dir.mark_lost ? "" : "; it stays marked \"incomplete\"");
}

bool TracePluginTranscript::begin() {
    if (m_started) return m_dir.recording();
    m_started = true;
    const u32 n = ++g_begun;
    // Marked incomplete before anything else is written (the directory is
    // made first where it is missing); a transcript that cannot be marked is
    // not recorded. Its directory is held from then on, and every file of
    // it is made there through that descriptor.
    bool marked = false;
    {
        const SaidOnStandardError said;
        marked = transcript_mark_incomplete(holdRecordingDirectory(m_base, n), recordingDirectory(m_base, n).c_str(),
                                            &m_dir);
    }
    if (!marked) {
        g_failed = true;
        return false;
    }
    TracePluginInit init;
    TraceConfigItems items;
    items.assign(m_items);
    init.init_data = &m_init;
    init.exec_name = gen_strdup(m_exec.c_str());
    init.config.tgt_options = &items;
    init.config.reconstruct_gaps = m_options[0];
    init.config.reconstruction_aggressiveness = m_options[1];
    init.config.read_target_opcodes = m_options[2];
    init.config.abort_on_opcode_failure = m_options[3];
    init.config.in_random_decompression = m_options[4];
    init.config.display_raw_packets = m_options[5];
    init.config.max_gap_set = m_options[6];
    init.config.max_gap = m_max_gap;
    init.config.utdl_string = m_have_utdl ? gen_strdup(m_utdl.c_str()) : nullptr;
    // A configuration or application information that had not come is
    // none: the replay's decoder starts without it, as the session's did, and
    // takes it from messages.json where the session's took it.
    init.has_config = m_setup >= SetUp::Configured;
    init.app_info = &m_app;
    init.has_app_info = m_setup >= SetUp::AppInfo;
    init.num_symbols = u32(m_sym_starts.size());
    if (!m_sym_starts.empty()) {
        init.symbol_start_addrs = static_cast<u64*>(gen_calloc_checked(m_sym_starts.size(), sizeof(u64)));
        init.symbol_end_addrs = static_cast<u64*>(gen_calloc_checked(m_sym_ends.size(), sizeof(u64)));
        memcpy(init.symbol_start_addrs, m_sym_starts.data(), m_sym_starts.size() * sizeof(u64));
        memcpy(init.symbol_end_addrs, m_sym_ends.data(), m_sym_ends.size() * sizeof(u64));
        init.num_symbol_ends = init.num_symbols;
    }
    // The numbered switches as they stand (the whiteboard may have
    // changed them), so that the replay decodes under the same ones.
    std::vector<i32> named;
    for (i32 n = 1; n <= GEN_SWITCH_MAX; n++)
        if (gen_switch_name(n)) named.push_back(n);
    if (!named.empty()) {
        init.xswitch_names = static_cast<char**>(gen_calloc_checked(named.size(), sizeof(char*)));
        init.xswitch_values = static_cast<u8*>(gen_calloc_checked(named.size(), sizeof(u8)));
        for (size_t i = 0; i < named.size(); i++) {
            init.xswitch_names[i] = gen_strdup(gen_switch_name(named[i]));
            init.xswitch_values[i] = GEN_XSWITCH(named[i]) ? 1 : 0;
        }
        init.num_xswitches = init.num_xswitch_values = init.xswitch_name_slots = u32(named.size());
    }
    {
        // Why it cannot be written is said on standard error too.
        const SaidOnStandardError said;
        gen_output_file f;
        m_init_saved = transcript_open_file(m_dir, &f, "init.json", GEN_OUTPUT_WHOLE, "the initialisation file") &&
                       init.save(&f);
        if (m_init_saved)
            m_init_saved = gen_output_close(&f);
        else
            gen_output_discard(&f);
    }
    // The files that carry the bytes of an input are their owner's alone
    // until their close, which makes them no more readable than each of
    // them: data.bin than each segment recorded into it (the decoder's
    // preparation tells it), output.bin than those segments (prepareDecode)
    // and every program file the decoder reads, whose code its packets
    // copy. The messages and the keys carry what the trace server sent and
    // what the program chose.
    transcript_open_file(m_dir, &m_messages, "messages.json");
    if (transcript_open_file(m_dir, &m_output, "output.bin", GEN_OUTPUT_SOURCED))
        gen_judged_inputs_watch(gen_output_source_seen, &m_output);
    transcript_open_file(m_dir, &m_data, "data.bin", GEN_OUTPUT_SOURCED);
    transcript_open_file(m_dir, &m_keys, kOutputKeysFile);
    return true;
}

void TracePluginTranscript::writeLine(const std::string& text) {
    if (!begin()) return;
    transcript_write_record(&m_messages, text, "\n");
}

void TracePluginTranscript::message(const char* name, const std::function<void(JsOut&)>& members) {
    if (!begin()) return;
    transcript_write_record(&m_messages, 0, "\n", [&](JsOut& out) { writeMessage(out, name, members); });
}

void TracePluginTranscript::unrecorded(const char* name, const std::string& why) {
    message(kUnrecordedMessage, [&](JsOut& out) {
        out.member("message", JsValue_NewString(name));
        out.member("reason", JsValue_NewString(why.c_str()));
    });
}

void TracePluginTranscript::noteRawLayoutChanged(const char* name) {
    if (m_waiting == 0) return;
    unrecorded(name, "it changed how a decode's raw data is read (the size of a unit or the timestamps behind the "
                     "units) while a decode whose raw data had been read already waited to run; the replay reads "
                     "that raw data after it, as it set");
}

void TracePluginTranscript::noteInitialize(const TracePluginInitData& init, const char* exec_name) {
    if (m_started) {
        unrecorded("Initialize", "it gave the session a new decoder, which a transcript cannot hold; the replay goes "
                                 "on with the decoder it set up from init.json");
        return;
    }
    // A new decoder: nothing that was kept for the one before counts.
    m_init = init;
    m_exec = exec_name ? exec_name : "";
    m_setup = SetUp::Initialized;
    // The new decoder has no answer to its symbols yet.
    m_sym_starts.clear();
    m_sym_ends.clear();
    memset(m_options, 0, sizeof m_options);
    m_max_gap = 0;
    m_items.clear();
    m_utdl.clear();
    m_have_utdl = false;
    m_app.clear();
}

void TracePluginTranscript::noteSymbols(i32 n, const u64* starts, const u64* ends) {
    const u32 count = u32(n > 0 ? n : 0);
    if (!m_started && (m_setup == SetUp::Initialized || m_setup == SetUp::Symbols)) {
        // As the decoder takes it: the pairs given replace the first ones,
        // the symbols after them keep what an earlier answer gave.
        if (m_sym_starts.size() < count) {
            m_sym_starts.resize(count, 0);
            m_sym_ends.resize(count, 0);
        }
        std::copy(starts, starts + count, m_sym_starts.begin());
        std::copy(ends, ends + count, m_sym_ends.begin());
        m_setup = SetUp::Symbols;
        return;
    }
    // A later answer (the replay configures its decoder after it gives it
    // the symbols of init.json) is a message, in the members of the
    // initialisation file.
    message("SymbolLookupResult", [&](JsOut& out) {
        u64Array(out, "symbol_start_addrs", count, starts);
        u64Array(out, "symbol_end_addrs", count, ends);
    });
}

void TracePluginTranscript::noteConfigure(const TPConfigureArgs& in, const TracePlugin* decoder) {
    const u8 options[7] = {in.reconstruct_gaps,        in.reconstruction_aggressiveness, in.read_target_opcodes,
                           in.abort_on_opcode_failure, in.in_random_decompression,       in.display_raw_packets,
                           in.set_max_gap};
    // "Corbel TSPE_MAX" is read once per process. Where another decoder of
    // the process read it, this one passed it over; the replay, a process of
    // its own, would read it: it is recorded as 0, which it passes over too.
    const char* const tspe_max = "Corbel TSPE_MAX";
    const bool tspe_passed_over = decoder->tspeMaxItemPassedOver() && in.tgt_options_in.find(tspe_max);
    if (!m_started && (m_setup == SetUp::Initialized || m_setup == SetUp::Symbols)) {
        memcpy(m_options, options, sizeof m_options);
        m_max_gap = in.max_gap;
        m_items.assign(in.tgt_options_in);
        if (tspe_passed_over) m_items.setNum(tspe_max, 0);
        m_have_utdl = in.utdl_string_in.has_value();
        m_utdl = in.utdl_string_in.value_or("");
        m_setup = SetUp::Configured;
        return;
    }
    // The message's own items, or a copy of them where the item changes.
    TraceConfigItems changed;
    if (tspe_passed_over) {
        changed.assign(in.tgt_options_in);
        changed.setNum(tspe_max, 0);
    }
    ::config_data record;
    // Only read: the record is written.
    record.tgt_options = const_cast<TraceConfigItems*>(tspe_passed_over ? &changed : &in.tgt_options_in);
    record.reconstruct_gaps = options[0];
    record.reconstruction_aggressiveness = options[1];
    record.read_target_opcodes = options[2];
    record.abort_on_opcode_failure = options[3];
    record.in_random_decompression = options[4];
    record.display_raw_packets = options[5];
    record.max_gap_set = options[6];
    record.max_gap = in.max_gap;
    record.utdl_string = in.utdl_string_in ? gen_strdup(in.utdl_string_in->c_str()) : nullptr;
    message("Configure", [&](JsOut& out) {
        out.name("params");
        record.writeJSON(out);
    });
}

void TracePluginTranscript::noteAppInfo(TraceAppInfo&& app) {
    // init.json holds it only behind the configuration: the replay gives its
    // decoder the application information after configuring it, and a
    // decoder that took it unconfigured is noted when the recording begins.
    if (!m_started && m_setup == SetUp::Configured) {
        m_app.take(app);
        m_setup = SetUp::AppInfo;
        return;
    }
    message("AppInfoUpdated", [&](JsOut& out) {
        out.name("app_info");
        app.writeJSON(out);
    });
}

void TracePluginTranscript::noteAddMemoryRanges(u64 aid, i32 n, const TraceMemRange* ranges) {
    message("AddMemoryRanges", [&](JsOut& out) {
        out.member("aid", JsValue_NewUint64(aid));
        out.name("mem_ranges");
        out.beginArray();
        for (i32 i = 0; i < n; i++) out.value(ranges[i].toJSON());
        out.end();
    });
}

void TracePluginTranscript::noteAddTaskInfo(const TraceTaskInfo& task) {
    message("AddTaskInfo", [&](JsOut& out) { out.member("task_info", task.toJSON()); });
}

void TracePluginTranscript::noteLoadRawHeader(u32 bytes, const u8* header, u8 has_timestamps) {
    message("LoadRawHeader", [&](JsOut& out) {
        out.name("header");
        out.beginArray();
        for (u32 i = 0; i < bytes; i++) out.value(JsValue_NewInt64(header[i]));
        out.end();
        out.member("has_timestamps", JsValue_NewBool(has_timestamps != 0));
    });
}

void TracePluginTranscript::noteValidate(u32 seed, u32 n, const u64* starts, const u64* ends) {
    message("ValidateReconstructorSetup", [&](JsOut& out) {
        out.member("seed", JsValue_NewInt64(seed));
        u64Array(out, "device_range_start_addrs", n, starts);
        u64Array(out, "device_range_end_addrs", n, ends);
    });
}

void TracePluginTranscript::noteShmDone(u32 key) {
    // Before the first decode there is no output buffer to give back.
    if (!m_started) return;
    message("ShmDone", [&](JsOut& out) { out.member("shm_key", JsValue_NewInt64(key)); });
}

TracePluginTranscript::Recording::Recording(TracePluginTranscript* transcript) : t(transcript) {
    std::swap(t->m_data, xscript_rawdata_out);
    std::swap(t->m_keys, xscript_output_keys.out);
}

TracePluginTranscript::Recording::~Recording() {
    std::swap(t->m_data, xscript_rawdata_out);
    std::swap(t->m_keys, xscript_output_keys.out);
}

void* TracePluginTranscript::prepareDecode(TracePlugin* decoder, DecodeRequest* request, DecodeInfo* info) {
    // The preparation records into the process's raw-data file: this
    // transcript's data.bin takes its place while it runs.
    const Recording recording(this);
    void* view = decoder->prepareDecode(request, info);
    // output.bin holds what is decoded from the segment.
    info->limitReaders(&m_output);
    return view;
}

void TracePluginTranscript::passOverRawData(TracePlugin* decoder) {
    const Recording recording(this);
    decoder->passOverRawData();
}

void TracePluginTranscript::runDecode(TracePlugin* decoder, DecodeInfo* info) {
    const Recording recording(this);
    decoder->decode(info);
}

std::string TracePluginTranscript::noteDecode(const DecodeRequest& request) {
    if (!begin()) return "";
    std::string text;
    {
        JsTextOut out(emitToString, &text);
        writeMessage(out, "Decode", [&](JsOut& o) { o.member("params", request.toJSON()); });
    }
    m_waiting++;
    return text;
}

void TracePluginTranscript::noteDecodeRun(const std::string& message) {
    if (message.empty()) return;
    if (m_waiting > 0) m_waiting--;
    writeLine(message);
}

void TracePluginTranscript::noteDecodeDropped(const std::string& message) {
    if (message.empty()) return;
    if (m_waiting > 0) m_waiting--;
    unrecorded("Decode", "the session did not decode it: its connection ended, or its decoder was replaced, before "
                         "the decode ran; its raw data is recorded, and the replay decodes it");
    writeLine(message);
}

void TracePluginTranscript::noteOutput(TracePlugin* decoder, const DecodeResult& result) {
    if (!m_output.isOpen() || !decoder) return;
    const TracePlugin::AnsweredOutput out = decoder->answeredOutput(result);
    if (out.length != 0) gen_output_write(&m_output, out.bytes, out.length);
}

void TracePluginTranscript::noteOutputBytes(const std::vector<u8>& output) {
    if (!m_output.isOpen() || output.empty()) return;
    gen_output_write(&m_output, output.data(), output.size());
}

void TracePluginTranscript::noteAnswerLost() {
    unrecorded("Decode", "the session decoded it, but its trace server did not get the answer (the connection ended "
                         "as it was sent, or before it was written whole): the output of its decode is not in "
                         "output.bin, and the replay decodes it");
}
