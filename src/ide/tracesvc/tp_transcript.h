// Recording a router-mode session as a transcript that "-replay" plays back
// (the directory layout of the stand-alone transcripts):
//   "init.json"      Initialize, SymbolLookupResult, Configure and
//                    AppInfoUpdated as they stood at the first Decode, and
//                    the named numbered switches as they stood then
//   "messages.json"  the later messages that the stand-alone driver takes
//                    (Decode, ShmDone, Configure, AppInfoUpdated,
//                    AddMemoryRanges, ValidateReconstructorSetup,
//                    SymbolLookupResult), as JSON
//   "data.bin"       the raw data of every decode (written by the decode's
//                    preparation)
//   "output.bin"     the output of every decode
// AddTaskInfo, LoadRawHeader and CheckConfigItemChange have no stand-alone
// form and are not recorded.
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
    void noteValidate(u32 seed, u32 n, const u64* starts, const u64* ends);
    void noteShmDone(u32 key);
    // Before the decode's preparation: on the first, init.json is written
    // and the files opened (the preparation then appends the raw data).
    void noteDecode(const DecodeRequest& request);
    // The output of the decode that is answered now.
    void noteOutput(TracePlugin* decoder, const DecodeResult& result);

    // The process-wide recorder of router mode (null: none).
    static TracePluginTranscript* active();
    static void setActive(TracePluginTranscript* t);

private:
    void message(JsValue* js);  // appended to messages.json, then freed
    void configureMessage(JsValue* params);

    std::string m_dir;
    bool m_started = false;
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
