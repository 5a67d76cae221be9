// Recording a router-mode session as a transcript that "-replay" plays back
// (the directory layout of the stand-alone transcripts):
//   "init.json"      Initialize, SymbolLookupResult, Configure and
//                    AppInfoUpdated when they come first, in that order
//                    (the order in which the replay sets its decoder up
//                    from the file), and the named numbered switches as
//                    they stood when the recording began
//   "messages.json"  every later message that changes what the decoder
//                    does, in the order in which the decoder took it, in
//                    the stand-alone driver's form: SymbolLookupResult,
//                    Configure, AppInfoUpdated, AddMemoryRanges, AddTaskInfo,
//                    LoadRawHeader, ValidateReconstructorSetup, Decode (when
//                    its decode runs: a message that comes while it waits
//                    is taken by the decoder before it) and ShmDone
//   "data.bin"       the raw data of every decode (written by the decode's
//                    preparation)
//   "output.bin"     the output of every decode
// The recording begins (the files are made) at the first message that does
// not go into init.json. TraceStarted (which only keeps a copy of the items
// that no decode reads) and CheckConfigItemChange (which answers on a copy
// of the items) change nothing the decoder does and are not recorded. What
// a transcript cannot hold (a second Initialize, a decoder that was not
// configured or given its application information before the recording
// began, a Configure or LoadRawHeader taken while a decode whose raw data
// was read waited to run, a decode that never ran) is written into
// messages.json as an "Unrecorded" note at its place, which the replay
// names as an error.
#pragma once

#include <string>
#include <vector>

#include "base/gen_io.h"
#include "host/decode/decode_records.h"
#include "host/model/config_items.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"

struct TPConfigureArgs;

class TracePluginTranscript {
public:
    // Records into the directory (which must exist).
    explicit TracePluginTranscript(const std::string& directory);
    ~TracePluginTranscript();

    void noteInitialize(const TracePluginInitData& init, const char* exec_name);
    void noteSymbols(i32 n, const u64* starts, const u64* ends);
    void noteConfigure(const TPConfigureArgs& in);
    void noteAppInfo(const TraceAppInfo& app);
    void noteAddMemoryRanges(u64 aid, i32 n, const TraceMemRange* ranges);
    void noteAddTaskInfo(const TraceTaskInfo& task);
    void noteLoadRawHeader(u32 bytes, const u8* header, u8 has_timestamps);
    void noteValidate(u32 seed, u32 n, const u64* starts, const u64* ends);
    void noteShmDone(u32 key);
    // The message just taken changed how a decode's raw data is read: when
    // a decode whose raw data was read already waits to run, the replay
    // (which reads it after the message) cannot read it as the session did,
    // and the transcript says so.
    void noteRawLayoutChanged(const char* name);
    // Before the decode's preparation, which appends its raw data to
    // data.bin: the recording begins if it has not. The Decode message's
    // text, which noteDecodeRun writes when the decode runs (the request's
    // owner keeps it until then); "" when nothing is recorded.
    std::string noteDecode(const DecodeRequest& request);
    // The decode of a noted request runs now / was dropped without running
    // (its raw data is in data.bin: the message is written all the same,
    // behind a note that the session did not decode it).
    void noteDecodeRun(const std::string& message);
    void noteDecodeDropped(const std::string& message);
    // The output of the decode that is answered now.
    void noteOutput(TracePlugin* decoder, const DecodeResult& result);

    // The process-wide recorder of router mode (null: none).
    static TracePluginTranscript* active();
    static void setActive(TracePluginTranscript* t);

private:
    // What init.json holds so far, in the order of the replay's set-up.
    enum class SetUp { None, Initialized, Symbols, Configured, AppInfo };

    // Begins the recording (the mark, init.json, the files) unless it has;
    // false when nothing can be recorded.
    bool begin();
    // Appended to messages.json as a line (the recording begins first); a
    // message object is freed.
    void writeLine(const std::string& text);
    void message(JsValue* js);
    // The note that what the session did at this place is not recorded.
    void unrecorded(const char* name, const std::string& why);

    std::string m_dir;
    bool m_started = false;
    SetUp m_setup = SetUp::None;
    u32 m_waiting = 0;          // noted Decodes whose decodes have not run
    char* m_mark = nullptr;     // the "incomplete" mark while recording
    bool m_init_saved = false;  // init.json was written whole
    gen_output_file m_messages;
    gen_output_file m_output;
    // The state init.json is made of.
    TracePluginInitData m_init;
    std::string m_exec;
    std::vector<u64> m_sym_starts, m_sym_ends;
    // Configure: the option bytes (reconstruct_gaps, reconstruction_aggressiveness,
    // read_target_opcodes, abort_on_opcode_failure, in_random_decompression,
    // display_raw_packets, max_gap_set), max_gap, the items and the utdl text.
    u8 m_options[7] = {};
    u32 m_max_gap = 0;
    TraceConfigItems m_items;
    std::string m_utdl;
    bool m_have_utdl = false;
    TraceAppInfo m_app;
};
