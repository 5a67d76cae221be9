// TracePluginETM4: the ETMv4 trace decoder object.
//
// One instance per client connection (or stand-alone run). It is a
// TracePlugin through the CoreSight reformatter base and owns everything an
// ETMv4 decode needs: the frame sources, the stream extractor, the element
// queues of the instruction and data streams, the return stack, the
// decoded-instruction cache and the STM/ITM support.
//
// The declaration is shared by every area of the decoder; each area keeps its
// members and operations in its own commented section below and implements
// them in its own source files:
//   object, configuration, chunk driver, reformatter callbacks
//                                  etm4_plugin.cpp, etm4_config.cpp,
//                                  etm4_driver.cpp, etm4_callbacks.cpp
//   instruction-trace packets      etm4_packets.h / .cpp
//   elements, queues, speculation  etm4_element.h, etm4_speculation.cpp
//   data trace and correlation     etm4_data.h / .cpp
//   cookies, queue processing      etm4_state.cpp, etm4_queue.cpp
//   instructions, flow, IT state   etm4_inst.h / .cpp
// Types of the other areas are only forward-declared here and held by
// pointer, so that this header stays cheap to include.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include "base/gen_io.h"
#include "base/gen_types.h"
#include "coresight/frame_source.h"
#include "coresight/reformatter.h"
#include "coresight/stream_extractor.h"
#include "host/plugin/trace_plugin.h"

struct JsValue;

// CoreSight front end pieces that live in headers of their own.
class QTP_CoreSight_Reformatter;
class Parallel_CoreSight_Reformatter;
class HSST_CoreSight_Reformatter;
struct CoresightTimestampState;
class TracePluginSTMSupport;

// Branch dump file written while numbered switch ETM4TraceToFile is on:
// "bbtest_<process id>.txt" in the temporary directory, so that decoders
// running at the same time each write their own.
std::string etm4_branch_dump_path();
// Message for the lowest missing synchronisation condition of a flag byte,
// or null when fully synchronised.
const char* etm4_missing_sync_text(u8 flags);
// Said when CoreSight timestamps are configured but the trace carries none,
// so that every instruction waits for a time that never comes.
inline constexpr char kTimestampsNotOutput[] = "CoreSight Timestamps are enabled, but the target is not outputting them.";

// Decoder pieces of the other areas.
struct ETM4Element;          // etm4_element.h
class ETM4StreamState;       // etm4_element.h
class ETM4InstructionState;  // etm4_element.h
class ETM4DataState;         // etm4_element.h
struct etm4_data;            // etm4_data.h
struct ETM4DecodedInst;      // etm4_inst.h: one decoded instruction
struct ETM4InstCache;        // etm4_inst.h: the decoded-instruction cache
struct P0CookieRecord;       // start-cookie record of a P0 element
struct CondCookieRecord;     // start-cookie record of a conditional element

// Trace architecture number of ETMv4 in the initialisation record.
constexpr i32 ETM4_ARCH_CODE = 44;

// Synchronisation flag bits of a stream (read flags and processed flags).
enum : u8 {
    ETM4_SYNC_ASYNC = 0x01,
    ETM4_SYNC_ADDRESS = 0x02,
    ETM4_SYNC_CONTEXT = 0x04,
    ETM4_SYNC_TIMESTAMP = 0x08,
    ETM4_SYNC_CONDITIONAL = 0x10,
    ETM4_SYNC_REESTABLISH_ADDRESS = 0x20,  // not a synchronisation condition
    ETM4_SYNC_OS_CONTEXT = 0x40,
    ETM4_SYNC_ABSOLUTE_TIMESTAMP = 0x80,
};
constexpr u8 ETM4_SYNC_FULL_MASK = 0xDF;
inline bool etm4_fully_synced(u8 flags) { return (flags & ETM4_SYNC_FULL_MASK) == ETM4_SYNC_FULL_MASK; }

// Trace event codes used for reports into the trace.
enum : int {
    ETM4_MSG_ERROR = 63,
    ETM4_MSG_PROTOCOL_ERROR = 69,
};

// Return stack depth and decoded-instruction cache geometry.
constexpr u32 ETM4_RETURN_STACK_SIZE = 15;
constexpr u32 ETM4_INST_CACHE_SLOTS = 0x20001;  // slot 0 unused
constexpr u32 ETM4_INST_CACHE_HASH = 0x20000;

// PMU event names, number 0 ("None") first, are the configuration's choice
// tables: ARM_PMU_V7_CHOICES for cpuMinorType 65, ARM_PMU_V8_CHOICES for 73
// and 64.
constexpr u32 ETM4_PMU_MAX_EVENTS = 43;

// The factory: a TracePluginETM4 for an initialisation record of
// architecture 44, null for any other.
TracePlugin* createTracePluginETM4(TracePluginInterface* owner, const TracePluginInitData* init);
// Registers the factory with the host and the capability JSON as the
// version-information provider (also done by a static initialiser; calling
// it again is harmless).
void etm4_register_plugin();

class TracePluginETM4 : public TracePluginReformatter {
public:
    TracePluginETM4(TracePluginInterface* owner, const TracePluginInitData* init);
    ~TracePluginETM4() override;
    TracePluginETM4(const TracePluginETM4&) = delete;
    TracePluginETM4& operator=(const TracePluginETM4&) = delete;

    // =======================================================================
    // Object (etm4_plugin.cpp)
    // =======================================================================
    const char* getArchName() override;
    const char* getTargetDescription() override;  // new copy (gen_free)
    u32 getBytesPerUnit() override;
    // New JSON object with the decoder's capabilities (caller frees).
    static JsValue* capabilities();

    // Return stack helpers (only act while the return stack is enabled).
    void clear_return_stack();
    void record_last_popped(u64 address, u32 is);

    // Element predicates used as queue-search callbacks.
    static bool is_p0_element(const ETM4Element* e);
    static bool is_speculative_element(const ETM4Element* e);

    // Frame sources and extractor.
    CoreSight_Stream_Extractor extractor;
    Parallel_CoreSight_Reformatter* parallel_reformatter{};  // owned
    HSST_CoreSight_Reformatter* hsst_reformatter{};          // owned
    ETB_CoreSight_Reformatter etb_reformatter;
    Random_Decomp_CoreSight_Reformatter random_reformatter;
    CoresightTimestampState* cs_timestamps{};                // owned
    TracePluginSTMSupport* stm{};                            // owned; STM/ITM streams and file writer

    // Element queues of the two ETMv4 streams.
    ETM4InstructionState* inst_state{};  // owned
    ETM4DataState* data_state{};         // owned

    // Sentinel elements (type 22): "no element attached" after a P1 was
    // dropped as cancelled / after a data-trace loss. Owned.
    ETM4Element* cancelled_sentinel{};
    ETM4Element* lost_sentinel{};

    // Event codes registered at construction.
    i32 ev_exception[6]{};     // System Error, Instruction Fault, Data Fault,
                               // Instruction Debug, Data Debug, Alignment
    i32 ev_resource[4]{};      // "Event 0" to "Event 3"
    i32 ev_data_analysis_overflow{};
    i32 ev_replay_prediction{};
    i32 ev_replay_ecc{};
    i32 pmu_event_codes[ETM4_PMU_MAX_EVENTS]{};  // by PMU event number; 0 unused
    u32 pmu_event_count{};                       // names registered (42, 26 or 0)

    // =======================================================================
    // Configuration (etm4_config.cpp)
    // =======================================================================
    bool configure() override;
    bool codeIsA64() const override { return aarch64 != 0; }
    void appInfoUpdated() override;
    bool checkConfigItemChange(const char* changed_name, TraceConfigItems* items_in, TraceConfigItems* items_out,
                               char** error_text) override;
    // The same checks for every item at once (TraceConfigItems_ValidateItems).
    bool checkConfigItems(const TraceConfigItems* items, i32* refused, char** error_text) override;

    // Parts of configure that reach into other areas' objects.
    void readContextSymbols();
    void applyQueueSizes();       // instruction-queue size into the instruction stream
    void applyStreamSettings();   // trace IDs, speculation depth, speed-up flags into the streams
    u32 configureSTM();           // STM/ITM streams; returns how many were configured
    void configureTimestamps();   // CoreSight timestamp state and smoothing
    // Timestamp source kind of the CoreSight timestamp state: 1 CoreSight
    // timestamps in the trace, 2 probe timestamps, anything else none.
    u32 ts_source_kind() const;

    TraceSinkInfo sink{};
    // Architecture profile.
    u8 armv7m{}, armv7ar{}, armv8a{}, armv8r{}, armv8m{}, aarch64{};
    // Feature switches read at configuration.
    u8 new_data_sync{};
    u8 clear_ts_seen_after_trace_on{};
    u8 exc_return_elements{};      // ETM4M7PexaTraceSupport
    u8 m7_exc_return_elements{};   // that switch and ARMv7-M
    u8 cond_pass_fail{};           // conditional results are pass/fail
    // (the separate-streams setting is the reformatter's `separate_streams`)
    u8 inst_trace_id{};
    u8 data_trace_id{};
    u8 data_trace_on{};
    u8 loads_traced{}, stores_traced{};
    u8 ignore_data{};
    u8 data_addrs_traced{}, data_values_traced{};
    u8 data_filtering{};
    u8 write_invalidation{};
    u32 cond_trace{};              // "Conditional Instructions": 0 off, 7 all
    u32 inst_queue_size{};
    u32 uncorrelated_data{};       // 0 Discard, 1 Output, 2 Error
    u32 vmid_size{};
    u32 max_spec_depth{};          // TRCIDR8.MAXSPEC (applied to the instruction stream)
    u32 num_cond_keys{32};         // TRCIDR12.NUMCONDKEY, at least 1
    u32 cond_key_modulus{32};      // NUMCONDKEY - NUMCONDSPC, at least 1
    u8 timestamps_on{};
    u8 iet_decode_only{};
    u8 pending_ts_speedup{};
    u8 probe_flush_before_inject{};
    u32 contextid_format{};
    u64 first_kernel_address{};
    u64 log2_page_size{};
    u64 return_to_kernel_start{}, return_to_kernel_end{};
    u64 exc_vector_start{}, exc_vector_end{};
    i32 event_resource_codes[4]{}; // IDE event per ETMv4 event resource
    u8 trigger_is_event0{1};

    // =======================================================================
    // Decode-chunk driver (etm4_driver.cpp)
    // =======================================================================
    void decodeChunk(DecodeInfo* info, DecodeResult* result) override;
    u8 next_stream_id();
    void resyncInstructionStream();
    void resyncDataStream();
    void instProtocolError(const char* fmt, ...);
    void dataProtocolError(const char* fmt, ...);
    void invalidEndCookie(DecodeResult* result);
    void finishSTMOutput();
    void openBranchDump();
    void dumpBranchAddress(u64 address);
    void dumpAtom(bool executed);
    void dumpException(u64 address, u32 type);
    void closeBranchDump();
    // Debug line convention: raw-packets file, else String packets when raw
    // packets are displayed, else nowhere.
    void debugLog(const char* fmt, ...);
    // Applies the chunk's end cookie to the queued speculative elements;
    // false when the queue processing stopped with an opcode error.
    bool applyEndCookie(const JsValue* end_cookie);
    // Refuses the request's end cookie when the decode of the chunk after
    // this one cannot have written it for this chunk (said in the trace and
    // to the user): the chunk is then decoded to its end without it.
    void refuseEndCookieThatDoesNotFit(DecodeInfo* info);
    // Says that a start or end cookie was refused, in the trace and to the
    // user.
    void sayCookieRefused(const std::string& text);

    // One entry of the stream list handed to the extractor.
    struct StreamEntry {
        u8 id;
        u32 margin;
    };
    // Instruction stream (margin 13), data stream (9) when data is traced,
    // STM/ITM streams (1); only the STM/ITM streams with "IET Decode Only".
    u32 buildStreamList(StreamEntry* list);
    // Initialises and returns the frame source of the sink (null when it
    // cannot be made; the chunk then ends with an error).
    Abstract_CoreSight_Frame_Source* chooseFrameSource(const u8* data, u32 length, bool probe_timestamps);
    bool parseSeparateStreams(const u8* data, u32 length, const u8* ids, bool* overflow, char** error);
    // A timestamp packet cut at the end of a buffer that will not be
    // completed (`why`) is dropped and said, so that the bytes that wait for
    // it are decoded without it. False when none was held.
    bool dropCutTimestamp(const char* why);
    // A trace ends with its last chunk, and a new one starts with nothing of
    // the one before: what the front end still holds of a trace (the
    // streams' bytes and queued probe records, the frame sources' frames and
    // records, captured words) is dropped, at the end of a trace decoded to
    // its end or at the first chunk of the next (`new_trace`). In
    // separate-streams mode what is dropped is said, a warning per stream.
    void dropWhatWaits(bool new_trace);
    void resetTimestampState(bool hard);
    void startSTMStreams();
    u32 stmStreamCount() const;
    u8 stmStreamId(u32 index) const;
    Abstract_CoreSight_Frame_Source* initProbeSource(const u8* data, u32 length, bool probe_timestamps);
    bool runSTMStream(u8 id);      // false when no STM/ITM stream has the ID
    void finishSTMStreams();
    u64 stmLastTimestamp() const;  // largest last timestamp of the STM/ITM streams
    void discardSpeculative();     // discards every speculative element left
    void addChunkEndTimestamp(DecodeInfo* info, DecodeResult* result);
    void endOfTraceFlush();        // data-correlation end of trace

    u8 opcode_error{};
    u64 missing_opcode_addr{};
    u8 start_cookie_saved{};
    DecodeInfo* cur_info{};
    DecodeResult* cur_result{};
    Abstract_CoreSight_Frame_Source* frame_source{};
    u8 flush_in_progress{};
    u8 end_of_chunk{};
    u32 max_inst_queue{};
    u32 max_data_queue{};
    u8 sched_counter{};
    u8 end_cookie_applied{};
    u8 no_source_notice{};  // the trace's want of the configured source was told
    u8 inst_output_seen{};  // an instruction was output since the trace's first chunk
    // Instructions followed but not output since the trace's first chunk
    // because no absolute timestamp had come (separate streams).
    u64 insts_before_absolute{};
    u8 ss_overflow{};              // a separate-streams section did not fit
    u8 start_halted{};
    u64 start_address{};
    gen_output_file branch_dump;  // open (fd >= 0) while the dump is written

    // =======================================================================
    // Reformatter callbacks (etm4_callbacks.cpp)
    // =======================================================================
    u64 convertTimestamp(u64 ticks) override;
    void configureReformatter() override;
    void triggerExternal(bool with_text) override;
    void probeTrigger() override;
    void addMarker(u64 value) override;
    void absoluteTimestampSeen(u64 timestamp) override;
    void statusChanged(u32 status, u32 pc) override;
    void statusChangedEx(u32 status, u32 pc) override;
    void traceStart() override;
    void probeWalltime(const ProbeRecord* record) override;
    void protocolError() override;
    void notify_injected_discontinuity() override;
    void addAutotuneEvent() override;  // the probe reset the trace path
    void probeDataCaptured(u32 value) override;
    bool acceptsWalltime() override;
    u64 currentTimestamp() override;

    // Pieces of the callbacks that reach into other areas' objects.
    u64 convertCoresightTimestamp(u64 raw);
    u64 ticksToTime(u64 ticks);
    void setReformatParameters();    // architecture code 44 and the reformat limits
    void attachCapturedData(ETM4Element* step);  // probe-captured words as the step's data record
    void clearSTMPending();
    void clearPendingException();
    bool targetPoweredOff();         // clears the host's target-powered-off flag; true when it was set
    void skipDataToDiscontinuity();  // separate streams: data stream to its oldest injected discontinuity

    u8 trigger_added{};
    u32 insts_since_break{};
    // Time at an injected discontinuity, in timestamp ticks with the offset
    // below applied; valid until the next full timestamp decides whether the
    // counter restarted.
    u64 discontinuity_timestamp{};
    u8 discontinuity_timestamp_valid{};
    // Added to every CoreSight timestamp once a counter restarted after a
    // discontinuity, so that times go on from where they were.
    u64 timestamp_offset{};
    u8 data_resync_request{};

    // =======================================================================
    // Instruction-trace packets (etm4_packets.cpp)
    // =======================================================================
    void decode_inst_packet();

    u8 trace_info_seen{};
    u8 data_trace_active{};
    u32 cycle_count_threshold{};
    u32 cond_c_key{};
    u32 cond_r_key{};
    u32 consecutive_event_count{};
    u32 pending_atoms{};
    u32 pending_atom_count{};

    // =======================================================================
    // Speculation (etm4_speculation.cpp)
    // =======================================================================
    bool cancel_inst_queue(u32 n);
    bool discard_inst_queue();
    // Takes away, newest first, every element still speculative down to and
    // including the n-th speculative P0 element: each is cancelled (`how`
    // ETM4_SPEC_CANCELLED) or discarded (ETM4_SPEC_DISCARDED), and a context
    // taken away puts back the execution state that stood before it. `say`
    // puts each P0 element on the debug line. Returns how many of the n P0
    // elements were not there.
    u32 take_away_newest(u32 n, u8 how, bool say);
    void process_mispredict();
    void new_inst_address(u64 address, u32 is, u32 flags, bool add_element);
    void reset_data_queue();

    u32 p0_inst_key{};
    u32 max_p0_key{1};             // TRCIDR9.NUMP0KEY, at least 1
    u8 spec_depth_sync{};
    u8 p0_inst_key_sync{};
    u8 commit_mode{};
    std::map<u64, u64> pending_cs_timestamps;

    // =======================================================================
    // Data-trace packets and correlation (etm4_data.cpp)
    // =======================================================================
    void decode_data_packet();
    etm4_data* alloc_etm4_data();
    void free_etm4_data(etm4_data* record);
    void free_all_etm4_data();
    void overflow_reset();

    u32 lhkey{};
    u32 rhkey{};
    u32 p2key{};
    u32 index{};
    u8 endian{};
    u32 num_p1_keys{1};            // NUMP1KEY - NUMP1SPC, at least 1
    u8 open_data{};                // data stream lined up with the instruction stream
    u8 data_first_chunk{};
    etm4_data* data_free_list{};   // pooled records
    u8 show_failed_stores{};       // output the transfers of a failed store-exclusive (flag 4)

    // Correlation (etm4_data_corr.cpp); see etm4_data.h. Results: 0 the
    // element is consumed, 1 it waits at the head of its queue.
    int process_p1(ETM4Element* p1);
    int process_p2(ETM4Element* p2);
    void link_p1_to_p0(ETM4Element* p1, ETM4Element* p0);
    void discard_p1(ETM4Element* p1);
    int find_p0_by_lme(ETM4Element* p1, ETM4Element** p0);
    void set_last_matched_element(ETM4Element* p0, ETM4Element* p1);
    int correlate_datasync_with_history(ETM4Element* p1, ETM4Element** p0);
    int correlate_datasync_by_window(ETM4Element* p1, ETM4Element** p0);
    static bool timestamps_overlap(bool relaxed, u64 itb, u64 ita, u64 dtb, u64 dta);
    static bool timestamps_overlap_by_128(bool relaxed, u64 itb, u64 ita, u64 dtb, u64 dta);
    // True when the atom's output is to wait for its data elements; sets
    // *overflow when a queue is too full to wait.
    bool data_wait_check(ETM4Element* atom, bool* overflow);
    void emit_data_packets(etm4_data* record);
    void explain_data_packets(etm4_data* record);
    bool has_pending_data_values(const ETM4Element* atom) const;
    bool has_missing_data_values(const ETM4Element* atom) const;
    static bool data_element_incomplete(const ETM4Element* atom);
    void unlink_data_value(ETM4Element* atom, u32 slot);
    void unlink_data_values(ETM4Element* atom);
    void trim_pending_numbered_markers(u64 serial);
    // Data-side bookkeeping of a data-sync element handed out by the queue
    // processing: its timestamp before becomes the data stream's last
    // data-sync timestamp; a numbered one joins its number's history (the
    // two newest are kept).
    void record_data_side_data_sync(const ETM4Element* sync);

    // =======================================================================
    // Cookies (etm4_state.cpp)
    // =======================================================================
    void saveState(JsValue* cookie) override;
    bool restoreState(JsValue* cookie) override;
    void save_start_cookie();
    void write_start_cookie();
    void free_start_cookie_queues();

    u8 frame_offset_at_sync{};
    u32 frame_start_buffer_offset{};
    std::deque<P0CookieRecord*> p0_start_cookie_queue;
    std::deque<CondCookieRecord*> cond_start_cookie_queue;
    u8 conditionals_closed{};

    // =======================================================================
    // Queue processing (etm4_queue.cpp)
    // =======================================================================
    bool process_queues(bool flush);
    // One step of each queue; false when a handler stopped the decode.
    bool drain_data_queue();
    bool drain_inst_queue(bool* stop);
    // Dispatchers: 0 done, 1 not yet (stays at the head), 2 stop the
    // decode, 3 stop draining for now.
    u32 emit_inst_element(ETM4Element* e);
    u32 emit_data_element(ETM4Element* e);
    // Reports the task and address space the current context selects
    // (Korvantis targets with task tracking).
    void emit_pid(bool from_flow);
    bool has_two_markers();

    u8 exception_level{};
    u8 secure{};
    u32 context_id{};
    u32 vmid{};
    u8 warn_vm_trace{}, warn_secure_trace{}, warn_el3_trace{};
    u64 wfi_candidate[2]{};
    u64 saved_aid{};
    u8 inferred_exception_done{};
    u8 overflow_seen{};
    u8 triggered{};

    // =======================================================================
    // Instructions, program flow, IT state (etm4_inst.cpp, etm4_flow.cpp,
    // etm4_cond.cpp)
    // =======================================================================
    // Fetch and classification; the record is the object's own and is
    // overwritten by the next call. Null when the code cannot be read.
    ETM4DecodedInst* get_instruction(u64 address, u32 is, bool report_missing);
    // Forgets every cached run (construction state; cookie restore).
    void clear_inst_cache();

    // Program-flow walk: results 0 done, 1 retry later, 2 stop the decode,
    // 3 stop draining.
    int output_atom(ETM4Element* atom);
    int output_exception(ETM4Element* exception);
    void emit_inferred_exception(u64 address);
    void output_instruction(u64 address, u32 is, const ETM4DecodedInst* inst, bool executed, u64 timestamp);
    // True when the exception halted the core (debug entry).
    bool output_exception_event(u16 type, bool save_it, u64 preferred_return);
    u64 find_wfi(bool follow_branches, u64 stop_address);
    void output_to_wfi(u64 wfi_address, u32 limit, u64 timestamp);
    void push_return_stack(u64 address, u32 is);
    void pop_return_stack();
    // At the P0 element after a taken indirect branch that no address
    // element followed: the target from the return stack, else the
    // address is lost (one gap) until the next address element.
    void resolve_indirect_target();

    // Conditional-instruction trace.
    void annotate_conditional(u64 address, u32 is, ETM4DecodedInst* inst);
    void update_condition_state_from_IT(u32 opcode);
    u8 flags_needed_for_condition(u8 condition);  // reports a check on AL
    // 0 decided (passed set), 1 not yet known.
    int check_condition(u8 condition, bool* passed);
    bool process_c_element(u8 condition);         // APSR results
    bool process_c_element_pf(bool* passed);      // pass/fail results
    void clear_condition_flags(u64 address, ETM4Element* element);
    // The per-instruction IT-state advance of the instruction output.
    void advance_it_state();

    // Owner of the decoded-instruction cache (allocated on first use) and
    // of the record get_instruction returns.
    struct InstCacheOwner {
        ETM4InstCache* cache{};
        ETM4DecodedInst* record{};
        InstCacheOwner() = default;
        InstCacheOwner(const InstCacheOwner&) = delete;
        InstCacheOwner& operator=(const InstCacheOwner&) = delete;
        ~InstCacheOwner();
        ETM4InstCache* get();          // allocates when needed
        ETM4DecodedInst* decoded();    // allocates when needed
    };

    u64 cur_pc{};
    u32 cur_is{};
    u8 return_stack_on{};
    u64 stack_pcs[ETM4_RETURN_STACK_SIZE]{};
    u32 stack_iss[ETM4_RETURN_STACK_SIZE]{};
    u8 stacksize{};
    u8 sp{};
    u64 last_popped_pc{};
    u32 last_popped_is{};
    u8 pop_stack_on_next_p0{};
    u8 last_atom_was_mispredicted_to_n{};
    u8 pending_unconditional_branch_n_err{};
    u64 pending_unconditional_branch_n_pc{};
    u8 trace_disabled_if_not_wfi{};
    u8 check_for_disabled_at_halt{};
    u64 check_for_disabled_at_halt_pc{};
    u32 can_output_disabled{};
    u8 add_dotsyscall_packet{};
    u32 dotsyscall_opcode{};
    u8 exception_return_seen{};
    InstCacheOwner inst_cache;     // the 131,073-slot cache and its hash index
    u64 last_decoded_address{};
    u32 last_decoded_is{};
    u8 reuse_decode{};
    u64 cache_hits{};              // runs replayed from the cache (statistics)
};
