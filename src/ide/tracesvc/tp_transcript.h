// Recording a router-mode session as a transcript that "-replay" plays back
// (the directory layout of the stand-alone transcripts). Each connection of
// a trace server is recorded apart, so that its transcript replays alone to
// what that trace server was answered: the first connection whose recording
// begins into the directory "-transcript_dir" names, each later one into a
// directory "connection-N" in it (N = 2, 3, ... in the order in which the
// recordings begin), made as that one is. A transcript holds:
//   "init.json"      Initialize, SymbolLookupResult, Configure and
//                    AppInfoUpdated when they come first, in that order
//                    (the order in which the replay sets its decoder up
//                    from the file; a configuration or application
//                    information that had not come when the recording
//                    began is null there, and the replay's decoder starts
//                    without it, as the session's did), and the named
//                    numbered switches as they stood when the recording
//                    began
//   "messages.json"  every later message that changes what the decoder
//                    does, in the order in which the decoder took it, in
//                    the stand-alone driver's form: SymbolLookupResult,
//                    Configure, AppInfoUpdated, AddMemoryRanges, AddTaskInfo,
//                    LoadRawHeader, ValidateReconstructorSetup, Decode (when
//                    its decode runs: a message that comes while it waits
//                    is taken by the decoder before it) and ShmDone
//   "data.bin"       the raw data of every decode (written by the decode's
//                    preparation)
//   "output.bin"     the output of every decode whose answer was written
//                    whole to the trace server's socket
// data.bin and output.bin are their owner's alone while they are recorded,
// and then no more readable than every shared-memory segment whose raw data
// was recorded, output.bin than every program file the decoder read too.
// The recording begins (the files are made) at the first message that does
// not go into init.json, and ends when the connection ends. TraceStarted
// (which only keeps a copy of the items that no decode reads) and
// CheckConfigItemChange (which answers on a copy of the items) change
// nothing the decoder does and are not recorded, nor is a message the
// decoder refused. What a transcript cannot hold (a second decoder of the
// connection, a Configure or LoadRawHeader taken while a decode whose raw
// data was read waited to run, a decode that never ran, a decode whose
// answer the connection's socket hung up on or that was never written
// whole) is written into
// messages.json as an "Unrecorded" note at its place, which the replay
// names as an error.
//
// A recording that cannot begin (its directory refused) or cannot write
// every file whole is said on standard error as well as to its trace
// server, and the run ends with exit code 1.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_io.h"
#include "host/decode/decode_records.h"
#include "host/model/config_items.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"
#include "host/standalone/transcript.h"

class JsOut;
struct TPConfigureArgs;

class TracePluginTranscript {
public:
    // "-transcript_dir DIR": the directory the recordings of the
    // connections made from now on go into, the first of them into DIR
    // itself ("": nothing is recorded).
    static void setDirectory(const std::string& directory);
    // The recorder of a new connection: null when nothing is recorded. The
    // endpoint and its decodes hold it; it ends with the last of them.
    static std::shared_ptr<TracePluginTranscript> forConnection();
    // At the end of the run: ends every recording still going. False when
    // any recording of the run failed (it could not begin, or a file of it
    // could not be written whole).
    static bool finishAll();

    ~TracePluginTranscript();
    TracePluginTranscript(const TracePluginTranscript&) = delete;
    TracePluginTranscript& operator=(const TracePluginTranscript&) = delete;

    // The client of the connection recorded: what is said of the recording
    // goes to its trace server (null: to whichever client the program serves
    // then). The connection's endpoint sets it and, before it goes, ends
    // the recording.
    void setClient(TracePluginInterface* client) { m_client = client; }
    // Ends the recording: the files are closed and the mark removed when
    // every file was written whole. Once.
    void finish();

    void noteInitialize(const TracePluginInitData& init, const char* exec_name);
    void noteSymbols(i32 n, const u64* starts, const u64* ends);
    // A Configure the decoder took (after it took it).
    void noteConfigure(const TPConfigureArgs& in, const TracePlugin* decoder);
    // The application information the decoder took: where init.json is to
    // hold it, it is taken over from app (left empty) rather than copied.
    void noteAppInfo(TraceAppInfo&& app);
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
    // The decode's preparation (TracePlugin::prepareDecode), its raw data
    // recorded into this transcript's data.bin.
    void* prepareDecode(TracePlugin* decoder, DecodeRequest* request, DecodeInfo* info);
    // A decode answered without its raw data (TracePlugin::passOverRawData):
    // its empty record goes into this transcript's data.bin.
    void passOverRawData(TracePlugin* decoder);
    // The decode itself (TracePlugin::decode), the keys of the output
    // buffers it makes recorded into this transcript's output_keys.txt.
    void runDecode(TracePlugin* decoder, DecodeInfo* info);
    // The decode of a noted request runs now / was dropped without running
    // (its raw data is in data.bin: the message is written all the same,
    // behind a note that the session did not decode it).
    void noteDecodeRun(const std::string& message);
    void noteDecodeDropped(const std::string& message);
    // The output of the decode that was answered now.
    void noteOutput(TracePlugin* decoder, const DecodeResult& result);
    // The same, from a copy taken when the answer was queued.
    void noteOutputBytes(const std::vector<u8>& output);
    // A decode that ran was not answered: its connection's socket hung up
    // on its answer, or the connection ended before the answer was written
    // whole.
    void noteAnswerLost();

private:
    // Records into the directory of -transcript_dir (see setDirectory).
    explicit TracePluginTranscript(const std::string& base);
    // What init.json holds so far, in the order of the replay's set-up.
    enum class SetUp { None, Initialized, Symbols, Configured, AppInfo };

    // Begins the recording (its directory, the mark, init.json, the files)
    // unless it has; false when nothing can be recorded.
    bool begin();
    // Appended to messages.json as a line (the recording begins first): a
    // message's text made before, or the message {"msg": name, ...} whose
    // other members `members` makes, written as it is made (see
    // transcript_write_record).
    void writeLine(const std::string& text);
    void message(const char* name, const std::function<void(JsOut&)>& members);
    // The note that what the session did at this place is not recorded.
    void unrecorded(const char* name, const std::string& why);

    TracePluginInterface* m_client = nullptr;
    std::string m_base;   // the directory of -transcript_dir
    TranscriptDir m_dir;  // chosen, held and marked when the recording begins
    bool m_started = false;
    bool m_finished = false;
    SetUp m_setup = SetUp::None;
    u32 m_waiting = 0;          // noted Decodes whose decodes have not run
    bool m_init_saved = false;  // init.json was written whole
    gen_output_file m_messages;
    gen_output_file m_output;
    gen_output_file m_data;
    gen_output_file m_keys;
    // While it lives, this transcript's data.bin and output_keys.txt stand
    // in for the process's raw-data and output-keys files, which the
    // decoder records into.
    struct Recording {
        explicit Recording(TracePluginTranscript* t);
        ~Recording();
        TracePluginTranscript* t;
    };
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
