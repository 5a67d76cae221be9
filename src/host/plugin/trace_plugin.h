// TracePlugin: the architecture-independent base of every trace decoder, and
// TracePluginInterface: the client side of a plug-in as the decoder sees it.
//
// The class is one declaration whose members are implemented in several
// files, one per area (trace_plugin.cpp holds construction, the virtual
// defaults, initialisation, configuration, the stop requests and the
// messages; the other areas live in trace_plugin_<area>.cpp or in the files
// named in their sections below). Objects of areas whose headers would pull
// in much (buffers, bytestream, trace CPU, OS helpers) are held by pointer.
#pragma once

#include <functional>
#include <string>

#include <cstdarg>
#include <cstdio>

#include "base/gen_io.h"
#include "base/gen_types.h"
#include "host/model/config_items.h"
#include "host/decode/decode_records.h"
#include "host/model/event_desc.h"
#include "host/decode/markers.h"
#include "host/model/opcode_cache.h"
#include "host/model/target_model.h"
#include "host/decode/tcs_id.h"
#include "host/decode/time_map.h"

struct JsValue;
struct TS_Packet;
class TS_Packet_Buf;
class TBS_Stream_Buf;
class TraceBytestreamEncoder;
class TraceBytestreamOpcodeCache;
class TracePluginCpu;
struct TraceReconstructionCheckpoint;
class OSTraceHelper;

// ---------------------------------------------------------------------------
// Capability record of a plug-in, copied whole (68 bytes) into the Configure
// and AppInfoUpdated replies. Field names are those of the messages.
struct plugin_info {
    u8 has_pcs;
    u8 functions_only;
    u8 has_access_types;
    u8 has_data_addrs;
    u8 has_data_values;
    u8 has_unexecuted;
    u8 conditional_execution_unknown;
    u8 has_cycle_counts;
    u8 has_timestamps;
    u8 timestamps_embedded_in_packets;
    u8 marker_timestamps_are_timestamps;
    u8 use_timestamp_buffer_for_cycle_counts;
    u8 has_64bit_addrs;
    u8 has_64bit_regs;
    u8 has_cache_misses;
    u8 has_gaps;
    u8 has_variable_length_instructions;
    u8 has_synchronize_timetag;
    u8 has_tids;
    u8 has_guessed_tids;
    u8 accurate_kernel_task_transitions;
    u8 has_history_support;
    u8 disabled;
    u8 write_to_unknown_addr_should_invalidate_all_mem;
    u8 use_tid_write_address;
    u8 needs_aid_tid_address;
    u8 needs_pid_aid_map;
    u8 needs_task_list;
    u8 needs_static_task_list;
    u8 needs_exception_info;
    u8 is_x86_64;
    u8 use_shmid;
    u8 supports_raw_display;
    u8 decode_empty_buffers;
    u8 can_append;
    u8 can_decode_in_parallel;
    u8 supports_shingle_decode;
    u8 supports_direct_connect;
    u8 hide_instruction_times;
    u8 dont_delay_timestamps;
    u8 timestamps_from_cycle_counts;
    u32 cycle_period;
    u32 output_buffer_size;
    u32 min_chunk_size;
    u8 can_output_bytestream;
    u32 bytestream_version;
    u32 linked_core_pid;

    // The construction defaults of a plug-in.
    void setDefaults();
};
static_assert(sizeof(plugin_info) == 68, "plugin_info is a 68-byte message record");

// ---------------------------------------------------------------------------
// The client of a plug-in: the router-side connection or the stand-alone
// driver that writes JSON to standard output.
class TracePluginInterface {
public:
    virtual void sendDecodeResponse(DecodeResult* result) = 0;
    virtual void printToCommandPane(bool error, const char* text) = 0;
    virtual void printToCommandPaneOnce(int type, const char* text) = 0;
    virtual void notifyUserOfTraceProblem(const char* message, const char* help_key) = 0;
    virtual void reportMissingOpcode(u64 address) { (void)address; }
    virtual void sendAddTaskInfo(const TraceTaskInfo* task) = 0;
    virtual bool isDisconnected() { return false; }
    // Whether the process's warnings and errors go to this client's command
    // pane (printToCommandPane) while it is connected; otherwise they go to
    // standard error.
    virtual bool diagnosticsToClient() { return true; }
    virtual ~TracePluginInterface() = default;
};

class TracePlugin;

// The most recently constructed plug-in (null when it was destroyed); the
// message-output hook sends messages to its client.
extern TracePlugin* current_plugin;

// Pending-hold bits of a marker stop (pending_holds).
enum : u32 {
    STOP_HOLD_TS_SMOOTHING = 1,
    STOP_HOLD_CYCLE_SMOOTHING = 2,
    STOP_HOLD_WFI = 4,
};

// Entry of the symbol list (newest first). Entries come from gen_new and
// their names from gen_strdup; the destructor releases them.
struct TracePluginSymbol {
    char* name;
    u64 address;
    u64 size;
    TracePluginSymbol* next;
};

// Entry of the OS-awareness command list (newest first), allocated like the
// symbol entries; the result is released with JsValue_Free.
struct TracePluginOsaCommand {
    char* name;
    JsValue* result;
    TracePluginOsaCommand* next;
};

class TracePlugin {
public:
    // ===== Construction, virtual operations (trace_plugin.cpp) =====
    // owner: the router-side client (its TracePluginInterface part), or null;
    // the stand-alone driver sets `interface` afterwards.
    TracePlugin(TracePluginInterface* owner, const TracePluginInitData* init);
    TracePlugin(const TracePlugin&) = delete;
    TracePlugin& operator=(const TracePlugin&) = delete;

    virtual void printOnce(int type, const char* fmt, ...);
    virtual ~TracePlugin();
    virtual const char* getArchName() = 0;
    virtual bool configure();
    virtual bool checkConfigItemChange(const char* changed_name, TraceConfigItems* items_in,
                                       TraceConfigItems* items_out, char** error_text);
    virtual const char* getTargetDescription() = 0;
    virtual u32 getBytesPerUnit() = 0;
    virtual bool loadRawHeader(const u8* header, u32 length, bool has_timestamps_flag);
    virtual void appInfoUpdated();
    virtual void decodeChunk(DecodeInfo* info, DecodeResult* result) = 0;
    virtual void saveState(JsValue* cookie);
    virtual bool restoreState(JsValue* cookie);
    virtual void vaddMessage(int code, const char* fmt, va_list args);
    virtual void addMessage(int code, const char* fmt, ...);
    virtual void rawDataCopied(DecodeInfo* info);
    // Whether the decoder's 4-byte instruction fetches are A64 code (an
    // AArch64 target), as its configuration says; the trace-CPU library is
    // told so after the decoder is configured.
    virtual bool codeIsA64() const { return false; }
    // Whether name is a configuration item that the decoder, or the trace
    // server beside it, knows. Only a decoder with a list of its items can
    // tell: the base knows every name.
    virtual bool knowsConfigItem(const char* name) const {
        (void)name;
        return true;
    }
    // The types (a mask of 1 << TCI_*) that the configuration item of that
    // name must have; 0 where any is taken, as the base takes any.
    virtual u32 configItemTypes(const char* name) const {
        (void)name;
        return 0;
    }
    // The decoder's rules applied to a whole configuration: each Num item
    // (with a name and a value), in list order, checked as a change of it
    // alone is (checkConfigItemChange, with a copy of the list). False at the
    // first refused, with *refused its position and *error_text the reason
    // (gen_free, may stay null). A decoder whose rules allow it checks them
    // all in time that follows the length of the list.
    virtual bool checkConfigItems(const TraceConfigItems* items, i32* refused, char** error_text);
    // The checks of a configuration that a driver was given (a Configure
    // message, an initialisation file), made before the decoder takes any of
    // it; every driver makes them here. Every Bool, Num and Choice item has a
    // value, the list is one its JSON form gives back whole (a type from 0
    // to 4, a name and every choice a string: TraceConfigItems_CheckForm,
    // which a list read from JSON has passed already; a transcript holds the
    // list in that form), every item one of its own types (configItemTypes: an item of
    // another type would be read as Off, 0 or no choice, and the checks made
    // for its own type would pass it), a value that fits its type
    // (TraceConfigItems_CheckValues), and the decoder's rules pass the whole
    // list (checkConfigItems: ranges, widths, dependencies). False at the
    // first that fails, with the reason in *why; place is where the items
    // are in their source.
    bool checkConfiguration(const TraceConfigItems& items, const char* place, std::string* why);

    bool initialize();
    // Why the last initialize failed ("" when it did not).
    const char* initializeError() const { return initialize_error.c_str(); }
    bool configurePlugin();
    // "Corbel TSPE_MAX" is read once per process: true when another decoder
    // of the process read it and this one's configurations passed it over.
    bool tspeMaxItemPassedOver() const;

    // The messages that the router's endpoint and the stand-alone driver
    // both take, accepted, refused and applied the one way, so that both
    // decode alike from the same records (and a replayed transcript as its
    // session did). A message refused is not taken at all: false, with the
    // reason in *why, and the decoder keeps what it had. What is taken
    // otherwise than it was given is said through say, which each driver
    // gives its bound on what is said of its input; source names the message
    // and its place there ("the SymbolLookupResult message (message 3 at
    // byte offset 120 of standard input)", "the initialisation file F").
    using SayOfMessage = std::function<void(const std::string& text)>;
    // The options of a Configure message, or of an initialisation file's
    // "config_data" (max_gap only with max_gap_set; no items: none).
    struct ConfigureSettings {
        u8 reconstruct_gaps = 0;
        u8 reconstruction_aggressiveness = 0;
        u8 read_target_opcodes = 0;
        u8 abort_on_opcode_failure = 0;
        u8 in_random_decompression = 0;
        u8 display_raw_packets = 0;
        u8 max_gap_set = 0;
        u32 max_gap = 0;
        const TraceConfigItems* items = nullptr;
        const char* utdl_string = nullptr;
    };
    // Configure: the items checked (checkConfiguration, place is where they
    // are in the source), the options and items taken, the decoder
    // configured (configurePlugin: its result in *configured), and the items
    // that nothing reads named (sayIgnoredItems, of source).
    bool takeConfiguration(const ConfigureSettings& settings, const char* place, const char* source,
                           std::string* why, const SayOfMessage& say, bool* configured);
    // Names, in a warning each, the items of the list that nothing reads:
    // those whose names the decoder does not know (a misspelt name, or one
    // of a newer trace server), which are kept, and those whose names an
    // item before them has (without regard to case). place is where the
    // list is in its source (an initialisation file or a message).
    void sayIgnoredItems(const TraceConfigItems& items, const char* place, const char* source,
                         const SayOfMessage& say) const;
    // AddTaskInfo: the task is added unless its task id is known already.
    void addTaskIfNew(const TraceTaskInfo& task);
    // LoadRawHeader: has_timestamps, then the decoder's loadRawHeader. A
    // header the decoder refuses is not taken: has_timestamps stays as it
    // was.
    bool takeRawHeader(const u8* header, u32 length, bool has_timestamps_flag, std::string* why);
    // ValidateReconstructorSetup: the pseudo-random generator seeded, the
    // device ranges [starts[i], ends[i]) added, the reconstruction
    // self-check and gap reconstruction on, and the decoder configured again
    // so that the trace-CPU library reconstructs gaps too. Arrays of
    // different lengths, whose pairs cannot be known, and a range whose end
    // lies below its start refuse the message (the arrays named in the
    // reason as starts_name and ends_name).
    bool startReconstructionCheck(u32 seed, const u64* starts, u64 num_starts, const u64* ends, u64 num_ends,
                                  const char* starts_name, const char* ends_name, std::string* why);
    // Decode: a decoder that declared it has nothing to decode (plugin_info
    // disabled: trace off for its core) is asked for nothing by a trace
    // server of version 7 or later. Such a request is answered at once, or
    // after the decodes asked for before it (answerNothingToDecode), with an
    // empty result: shm_key 1, no packets, stop reason 1 for the last chunk,
    // else 0; no raw data is read (passOverRawData when it is taken).
    static constexpr i32 kNothingToDecodeVersion = 7;
    bool nothingToDecode() const { return plugin_info.disabled && corbel_version >= kNothingToDecodeVersion; }
    void answerNothingToDecode(bool last_chunk);
    void requestStop(const char* message);
    void stopAtMarker();
    void releaseStopHold(u32 bits);
    void notifyUserOfTraceProblem(const char* message, const char* help_key);
    void reportUnknownOpcode(u64 address);
    void notifySyscallInstruction(TracePluginCpu* cpu, u64 packet_index, TS_Packet* packet);

    // ===== Decode requests (trace_plugin_input.cpp) =====
    // Copies the chunk's raw data (and timestamps) out of the raw-data
    // segment into the info, which owns the copy, and parses the cookies.
    // Nothing stays attached: the result, once the view to detach, is always
    // null. A request that cannot be decoded (no such segment, a chunk beyond
    // the segment's bytes, a segment cut short by its owner, a cookie that is
    // no JSON) leaves its reason in the info's error. A transcript being
    // recorded takes a record of the raw data read, or of the refusal when
    // none could be read; replay refuses a decode whose record is a refusal
    // with the recorded text.
    void* prepareDecode(DecodeRequest* request, DecodeInfo* info);
    // Whether a raw-data segment holds a timestamp (u64) per unit behind its
    // units, as the preparation reads it.
    bool usesTimestampBuffer() const;
    // A decode that reads no raw data still has its record in a transcript's
    // data file, so that every decode has one (a transcript recorded before
    // such decodes read none holds their raw data): recording writes an
    // empty record, replay passes over the next one. False when the replay
    // finds no record: it stops there (trace_replay_stopped says why).
    bool passOverRawData();

    // ===== Decode frame (trace_plugin_decode.cpp) =====
    // Decodes the prepared input and answers; an input with an error is
    // answered with that error (answerDecodeError) and not decoded.
    void decode(DecodeInfo* info);
    // Reports the text as an error and answers the decode request with stop
    // reason Error, the text as its description and no output.
    void answerDecodeError(const char* text);
    bool bytestreamOutput();
    bool directBytestream();

    // ===== Output buffers (trace_plugin_buffers.cpp) =====
    void createPacketRing(bool shared);
    void createBytestreamRing(bool shared);
    // Each shared output buffer made: its key goes into the transcript being
    // recorded; in the replay of one that holds its session's keys, the key
    // of the session's buffer made at the same place becomes client_key.
    static void noteBufferMade(u32 shm_id, u32* client_key);
    void freeOutputBuffers();
    void shmDone(u32 key);
    // Reserves the next chunk of a shared packet buffer's space (when the
    // cursor has reached its reserve mark). Where the space cannot be had
    // the failure is reported once, naming the segment and the reason, and
    // the decode is asked to stop, so that it is answered as failed; false
    // then.
    bool reserveOutputSpace(TS_Packet_Buf* buf);
    // Makes the result a failure, naming the segment and the reason, when
    // the bytestream buffer's space could not be reserved (its stream ends
    // there); reported here, once per decode.
    void failForBytestreamSpace(DecodeResult* result);
    u32 outputRecordCount();
    u32 outputItemCount();
    bool hasOutput();
    // The output an answer reports, as the trace server reads it: of the
    // output buffer that the answer's key names, its bytestream bytes (with
    // bytestream output) or the packets it counts, from the offset it gives.
    // Nothing for an answer that names no buffer of this plug-in or reports
    // no output (a refused decode, an emptied answer), whatever the buffers
    // hold. What the records of a session (a transcript's output, a
    // replay's) hold of each answer.
    struct AnsweredOutput {
        const u8* bytes = nullptr;
        size_t length = 0;
    };
    AnsweredOutput answeredOutput(const DecodeResult& result) const;

    // ===== Packet emission (trace_plugin_emit.cpp) =====
    // False when the packet was dropped: the packet buffer's space ran out
    // after a failed reservation (the decode is failing then).
    bool appendPacket(TS_Packet* packet);
    void addInstPacket(u64 address, u32 opcode, int size, u8 executed, u16 cycles, u64 timestamp,
                       u8 reconstructed);
    void addDataPackets(u8 count, int access, u64 address, u8 size, const u64* values, u8 uncorrelated);
    void addDataPacket(int access, u64 address, u8 size, u64 value, u8 uncorrelated);
    void addRegValPacket(const void* regval);
    void addEventPacket(int event);
    void addFunctionEventPacket(u32 type, u64 address, u64 timestamp);
    void addPidPacket(u64 tid, u64 aid, bool setAddressSpace, bool force);
    void insertPidPacket(u64 tid, u64 aid, bool force);
    void addPrevPidPacket(bool insertOnly);
    void addRawTextPacket(const char* text, u64 timetag, bool mark);
    void addRawTextPacketf(const char* fmt, ...);
    void addRawTracePacket(int count, const u8* bytes, u64 timetag);
    void addTextPackets(const char* fmt, ...);
    void addExtendedOpcodePackets(int length, const u8* opcode);
    void addAddressSyncPacket(u64 address, u64 timestamp);
    void addWallClockSyncPacket(u64 seconds, u32 microseconds, u64 timestamp);
    bool hasPacketOutput();
    void trackTaskWrite(const TS_Packet* data);

    // ===== Markers and overlap detection (trace_plugin_markers.cpp) =====
    void addMarker(u64 value);

    // ===== Raw-packet text file and debug line (trace_plugin_rawfile.cpp) =====
    bool rawPacketsFileOpen() const { return raw_packets_file.isOpen(); }
    // Writes out and closes the file (a failure is reported), which then
    // takes no more of the program files read.
    void closeRawPacketsFile();
    void writeRawPacketsText(const char* text);
    void info(const char* fmt, ...);
    void formatPacketText(const TS_Packet* packet);
    void resetDebugLine();
    void debugPrintf(const char* fmt, ...);
    void flushDebugLine(const u8* bytes, u32 count);
    void addTriggerText(u32 byte, u32 total);

    // ===== Services: task state, symbols, client queries (trace_plugin_services.cpp) =====
    // Name lists (symbolsToLookup, osaCommandNames) and the register list
    // (registersToRead) are new copies: release each name and the array
    // with gen_free. Null when the list is empty (the count is then left as
    // it was).
    void saveCookieState(DecodeResult* result);
    bool restoreCookieState(JsValue* start_cookie);
    void setCurrentAddressSpace(u64 aid);
    void addTaskInfo(const TraceTaskInfo* task);
    // The ranges of an AddMemoryRanges message, from any driver, appended to
    // the address space aid. A range that reaches past the end of the 64-bit
    // address space refuses the whole message: false, with the reason in
    // *why naming it by its place in "mem_ranges", and nothing is added. No
    // address space aid: said (say), and the ranges are ignored.
    bool addMemoryRanges(u64 aid, const TraceMemRange* ranges, i32 count, const char* source, std::string* why,
                         const SayOfMessage& say);
    // The application information of an AppInfoUpdated message or an
    // initialisation file, from any driver: it replaces app_info and
    // appInfoUpdated runs. A memory range that reaches past the end of the
    // 64-bit address space refuses the whole record: false, with the reason
    // in *why naming the range by its place in "app_info", and app_info
    // stays as it was.
    bool updateAppInfo(const TraceAppInfo& app, std::string* why);
    void findOrAddTask(u64 tid, const char* name);
    static u64 kernelTidForCore(u32 core);
    bool switchToSchedulerIfInRange(u64 address);
    bool findTaskByContextAddress(u64 address, u64 value, u64* tid, bool force);
    bool virtualToPhysical(u64 address, u64 aid, u64* out);
    void addSymbolToLookup(const char* name);
    char** symbolsToLookup(int* count);
    // The i-th address and size to the i-th symbol, for the first count
    // symbols (putSymbolRanges says when the count is not theirs).
    void putSymbolAddresses(int count, const u64* addresses, const u64* sizes);
    // The answer to the symbol look-up as the trace server's message and the
    // initialisation file carry it: [start, end) ranges, in the order of
    // symbolsToLookup, taken by putSymbolAddresses as addresses and sizes
    // (end - start). Every driver hands its answer over here, so that the
    // same answer gives the decoder the same ranges. Arrays of different
    // lengths, whose pairs cannot be known, and a pair whose end lies below
    // its start (no range) refuse the whole answer: false with the reason in
    // *why (the arrays named as starts_name and ends_name are in the source,
    // a pair by its place in them and its symbol), and the symbols keep what
    // they had. A number of pairs other than that of the symbols is said
    // (say); the pairs given are taken.
    bool putSymbolRanges(const u64* starts, u64 num_starts, const u64* ends, u64 num_ends, const char* starts_name,
                         const char* ends_name, const char* source, std::string* why, const SayOfMessage& say);
    u64 getSymbolAddr(const char* name, u64* size);
    void addOsaCommand(const char* command);
    char** osaCommandNames(int* count);
    void putOsaAnswers(int count, const TraceOsaCommandInfo* pairs);
    JsValue* getOsaAnswer(const char* command);
    void addRegisterToRead(u32 regnum);
    u32* registersToRead(int* count);
    int addEventDescription(const char* string, bool hidden, bool error, bool protocol_error,
                            bool exception, int discontinuity);
    bool dataTraceOption(bool dflt);
    bool dataTraceOffOption(bool dflt);
    bool traceOption(bool dflt);
    void resetOutput();
    void setBufferSize(u32 bytes);
    int execElfClass();

    // ===== Reconstruction (trace_plugin_reconstruct.cpp) =====
    void reconstruct_prev_inst();
    TS_Packet* nextCorrelatedData(u64 index, u64* out_index);
    bool reconstructGap(u64 target, u8 target_executed);
    int searchGapPath(u64 pc, u8 thumb, u64 target, u8 target_executed, TS_Packet* records, u64 index,
                      int decision, i32* count, TraceReconstructionCheckpoint** out_checkpoint, int depth);
    // How often the program, going on from the gap's target at pc, comes to
    // the target again within budget records (the model is left as it was);
    // index: the number of the gap's records before the target.
    int gapTargetRecurs(u64 pc, u8 thumb, u64 target, u8 target_executed, u64 index, i32 budget, int depth);
    bool dataValuesMatch(const TS_Packet* reconstructed, const TS_Packet* traced, bool high_half);
    void checkReconstruction(const TS_Packet* packets, int count);

    // ===== Timestamp treatment (trace_plugin_time.cpp) =====
    void setTimestampSmoothing(u32 mode);
    void setWfiTimestampAdjust(bool enable, u32 insts_before, u32 insts_after, u64 threshold);
    void setCycleSmoothing(bool on);
    void wfiAdjust(u64* timestamp);
    void closeTimestampRun(u64 time, bool from_instruction);
    void enterWfi();
    void flushSmoothing();
    void leaveWfiState();
    void cycleSmoothing(u16 cycles);
    void resetTimestampSmoothing(bool after_gap);
    void resetWfiTimestampAdjust(bool restore_threshold);
    void fixTimestamps(TS_Packet* packets, u32 count);
    // A timestamp of the trace whose time the output cannot hold (past
    // 2^64 - 2^40 ps) stops the decoder's time at the last good one, time,
    // for the rest of the trace: the decoder says so here, with the
    // timestamp's ticks, and says when its time goes on again (timeResumed).
    // The instructions output with the stopped time are counted, and said
    // once a trace on the message output, at the end of the first decode
    // that output any (sayStoppedTime).
    void timeStopped(u64 ticks, u64 time);
    void timeResumed();
    void sayStoppedTime();

    // ===== Bytestream output (trace_plugin_bytestream.cpp) =====
    // Drops the bytestream reader's instruction-information maps (they come
    // back empty on the next self-check); the destructor and a new target
    // model call it.
    void releaseBytestreamInstInfo();

    // ===== Transcript recording and replay (trace_plugin_transcript.cpp) =====
    // init_text: the initialisation file's text as the run read it, which
    // becomes the transcript's "init.json", no more readable than the file
    // it was read from (init_read, from fstat, when it is known); likewise
    // "messages.json" than the client's input (input_read), where that is a
    // file. The raw-data file and the output copy are no more readable than
    // each segment whose raw data they carry, the output copy than each
    // program file too.
    static void setupTranscript(const char* directory, const std::string& init_text,
                                TracePluginInterface* client, const struct stat* init_read = nullptr,
                                const struct stat* input_read = nullptr);
    // At the end of a recording, once the transcript's files are closed:
    // when every file was written whole, the transcript's "incomplete" mark
    // is removed. False when the transcript stays marked incomplete (the
    // failure that caused it was reported when it happened).
    static bool finishTranscript(TracePluginInterface* client);
    static void setupReplay(const char* directory);

    // =======================================================================
    // Data members, in declaration order.
    // =======================================================================

    // --- base ---
    TraceBytestreamEncoder* encoder{};
    u8 trace_problem_notified{};
    u8 missing_opcode_reported{};
    u8 unknown_opcode_reported{};
    // Said once per decode: gaps are left as gaps because the trace-CPU
    // library cannot reconstruct them.
    u8 gap_reconstruction_refused_reported{};
    // Set while gapTargetRecurs walks on from a gap's target.
    u8 gap_search_continuing{};
    // During a gap search: the instructions on the current walk before the
    // present searchGapPath call, and the most the walk may hold (0: no
    // limit; the instructions a gap may hold, or what is left of them
    // walking on from the target).
    i32 gap_way_insts{};
    i32 gap_insts_limit{};
    u8 instruction_seen{};
    u8 tspe_max_from_server{};
    u8 tspe_max_item_taken{};  // this decoder read "Corbel TSPE_MAX"
    i32 next_decoder_event{};
    JsValue* event_descriptions{};
    TraceEventDescription events[TRACE_EVENT_TABLE_SIZE]{};
    u32 debug_line_length{};
    char debug_line[256]{};
    u8 exec_elf_class_computed{};
    i32 exec_elf_class{};
    u8 stop_requested{};
    // The target was reported powered off; the decoder notes trace coming
    // back after it and clears the flag.
    u8 target_powered_off{};
    u32 pending_holds{};
    char* stop_message{};
    TracePluginInitData init_data;
    char* exec_name{};
    TraceAppInfo app_info;
    u64 kernel_aid{};
    TraceConfigItems config_items;
    TraceConfigItems started_items;
    i32 corbel_version{};
    char* utdl_string{};

    // --- Configure options ---
    u8 shingle{};
    u8 sparse{};
    u8 reconstruct_gaps{};
    u8 reconstruction_aggressiveness{};
    u8 read_target_opcodes{};
    u8 abort_on_opcode_failure{};
    u8 display_raw_packets{};
    char* raw_packets_text_dir{};
    gen_output_file raw_packets_file;  // open (fd >= 0) during a decode that writes it
    u8 raw_packets_write_failed{};   // a failed write was reported in this decode
    u8 output_suppressed{};
    u8 pid_put{};
    u8 reset_output_at_first_pid{};
    u32 max_gap{};
    u8 in_random_decompression{};

    // --- reconstruction self-check ---
    u8 validate_reconstruction{};
    u32 validation_gap{};
    u32 validation_seed{};
    u8 device_ranges_given{};
    TimeMap device_ranges;
    u32 gaps_reconstructed{};
    u32 gaps_failed{};

    u8 wall_clock_sync{};
    u8 t42899{};
    u8 direct_bytestream{};
    u8 direct_bytestream_capable{};
    TraceTriggerCaps trigger_caps;
    ::plugin_info plugin_info{};
    TraceOpcodeCache opcode_cache;
    TraceBytestreamOpcodeCache* bytestream_opcode_cache{};

    // Instruction-information maps of the bytestream reader (its own type).
    struct InstInfoMaps {
        u32 size_limit = 0x28000;
        void* maps[2] = {nullptr, nullptr};  // owned by the bytestream reader
    } inst_info_maps;

    TracePluginSymbol* symbols_to_lookup{};
    TracePluginOsaCommand* osa_commands{};
    u32 register_count{};
    u32* registers{};   // allocator hooks (gen_realloc_checked / gen_free)

    // --- output buffers ---
    TS_Packet_Buf* packet_ring{};
    TBS_Stream_Buf* bytestream_ring{};

    // --- overlap markers ---
    u32 overlap_marker_count{};
    TracePacketMarker* overlap_markers{};     // owned array of 40-byte records
    TracePacketMarker* overlap_marker_pos{};
    u8 overlap_merge_pending{};

    TracePluginInterface* interface{};

    u8 markers_last_decode{};
    TracePacketMarker last_marker{};
    u32 packets_after_last_marker{};
    u32 packets_without_marker{};

    // --- task state ---
    u64 last_tid_write_address_value{};
    u64 curr_tid{};
    u64 curr_aid{};
    u64 tid_high_bits{};

    // --- trace CPU ---
    TracePluginCpu* trace_cpu{};
    // On an AArch64 core, a second session of the trace-CPU library
    // configured for AArch32 code. An instruction record cannot say its
    // instruction set, so trace_cpu takes every 4-byte record of such a core
    // for A64; the ETMv4 decoder, which knows from the trace when the core
    // runs A32 code (an AArch32 program under a 64-bit kernel), asks this
    // session about it instead.
    TracePluginCpu* trace_cpu_aarch32{};
    void* trace_cpu_session{};
    std::string initialize_error;
    DecodeInfo* current_decode{};
    u8 reconstruction_supported{};
    u8 kernel_uses_mva{};
    u8 gap_reconstruction_supported{};
    u8 prevpid_fixup_pending{};
    OSTraceHelper* os_helper{};

    // --- emitter state ---
    TS_Packet* inst_to_reconstruct{};
    u64 last_inst_timestamp{};
    u8 last_packet_was_error{};

    // --- timestamp treatment ---
    u32 ts_smoothing_mode{};
    TS_Packet* ts_run_start{};
    u32 ts_run_count{};
    u64 ts_run_time{};
    u64 ts_run_raw_time{};
    TS_Packet* ts_prev_run_start{};
    u32 ts_prev_run_count{};
    u64 ts_prev_run_time{};
    u32 ts_runs_closed{};
    u8 ts_after_gap{};
    u8 ts_mode1_hold{};
    u8 wfi_adjust_enabled{};
    u8 wfi_adjust_dynamic{};
    u32 wfi_insts_before{};
    u32 wfi_insts_after{};
    u64 wfi_threshold{};
    u64 wfi_initial_threshold{};
    u32 wfi_state{};
    u8 wfi_have_prev{};
    u64 wfi_prev_time{};
    u64 wfi_held_time{};
    u32 wfi_count{};
    TS_Packet* wfi_position{};
    u8 cycle_smoothing{};
    TS_Packet* cycle_run_start{};
    u32 cycle_run_count{};
    u8 fix_have_last{};
    u64 fix_last_time{};
    u8 time_stopped{};
    u8 time_stopped_said{};
    u64 time_stopped_ticks{};
    u64 time_stopped_at{};
    u64 decode_insts{};          // instructions output by the current decode
    u64 decode_insts_stopped{};  // of them, those given the stopped time

    u32 trigger_packet_idx{};
};

// The message-output routine that main installs as the library's message
// hook and assertion-message hook: messages go to the served client (below)
// or else the current plug-in's client while one is connected, else to the
// library's default routine; a message that gives the reason the run ends
// (gen_message_ends_run) goes to the default routine as well.
void trace_output_hook(u32 code, const char* format, va_list args);
// The client whose message is handled, or whose decode runs, on this thread
// (null: none): what is said meanwhile concerns its trace server. Set and
// restored by whoever serves it (router mode serves several clients).
extern thread_local TracePluginInterface* trace_served_client;
// The same routing for a given client (null: the default routine).
void trace_output_route(TracePluginInterface* client, u32 code, const char* format, va_list args);
