// Elements of the ETMv4 decoder and the ring queues of its two trace streams.
//
// The packet parsers turn every meaningful packet into one fixed-size
// element appended to the queue of its stream (ETM4InstructionState for the
// instruction-trace stream, ETM4DataState for the data-trace stream).
// Elements wait there until speculation resolves them and the queue
// processor hands them, oldest first, to program-flow reconstruction and data
// correlation; then they are freed from the front of the ring.
//
// Element pointers are plain pointers into the ring: a pointer stays valid
// until invalidate_element() frees its slot or a reset clears the queue, so
// every holder of an element pointer is cleared before its element is freed.
//
// Where the operations live:
//   ring, creators, resets, freeing       etm4_element.cpp
//   P0 keys, commit/cancel/discard,
//   mispredict, overflow handling          etm4_speculation.cpp
//   save_state / restore_state             cookies area (etm4_state.cpp)
//   add_p1_element, add_p2_element, add_data_sync_element,
//   process_global_timestamp               data-trace area (etm4_data*.cpp)
//   save_it_state / restore_it_state       conditional area (etm4_cond.cpp)
// The data stream's close_data_sync, clear_val_key_tables and
// clear_waiting_tables, pop_conditional_queue and the plain IT-state
// accessors are in etm4_element.cpp.
#pragma once

#include <cstdarg>
#include <deque>
#include <unordered_map>

#include "base/gen_types.h"
#include "host/ostrace/os_trace_helper.h"  // ITBlockState

struct JsValue;
class TracePluginETM4;
struct etm4_data;
struct ETM4Element;

// Start-cookie records: one per P0 element queued before the first full
// synchronisation of a chunk (linked from the element, owned by the
// decoder's p0_start_cookie_queue), and one per conditional element queued
// while the speculation depth is known (cond_start_cookie_queue).
struct P0CookieRecord {
    u32 key;
    u64 serial;
    u32 spec_state;        // 0 speculative, 1 output, 2 cancelled, 3 discarded
    u32 mispredict_count;  // low byte used
};
struct CondCookieRecord {
    u32 type;  // 16, 17 or 18
    u32 key;
    u8 result;
};

// ---------------------------------------------------------------------------
// Element types and speculation states
// ---------------------------------------------------------------------------
enum ETM4ElementType : u8 {
    ETM4_EL_FREE = 0,  // free slot
    ETM4_EL_EXCEPTION = 1,
    ETM4_EL_ATOM = 2,
    ETM4_EL_ADDRESS = 3,
    ETM4_EL_CONTEXT = 4,
    ETM4_EL_PLACEHOLDER = 5,
    ETM4_EL_EVENT = 6,
    ETM4_EL_TRACE_ON = 7,
    ETM4_EL_TRACE_STATE = 8,
    ETM4_EL_P1 = 9,
    ETM4_EL_P2 = 10,
    ETM4_EL_DATA_SYNC = 11,
    ETM4_EL_CANCEL = 12,
    ETM4_EL_WALLTIME = 13,
    ETM4_EL_DISCARD = 14,
    ETM4_EL_OVERFLOW = 15,
    ETM4_EL_COND_INST = 16,
    ETM4_EL_COND_RESULT = 17,
    ETM4_EL_COND_FLUSH = 18,
    ETM4_EL_RESERVED = 19,
    ETM4_EL_CYCLE_COUNT = 20,
    ETM4_EL_MARKER = 21,
    ETM4_EL_SENTINEL = 22,
    ETM4_EL_INJECTED_DISCONTINUITY = 23,
    ETM4_EL_STAT_CHANGED = 24,
    ETM4_EL_SIMULATED_STEP = 25,
    ETM4_EL_EXCEPTION_RETURN = 26,
};
constexpr u8 ETM4_EL_TYPE_MAX = 26;

enum ETM4SpecState : u8 {
    ETM4_SPEC_SPECULATIVE = 0,
    ETM4_SPEC_COMMITTED = 1,
    ETM4_SPEC_CANCELLED = 2,
    ETM4_SPEC_DISCARDED = 3,
};

// Trace-state element flag that survives a cancel (the timestamp condition).
constexpr u8 ETM4_TRACE_STATE_TIMESTAMP = 0x08;
// Trace-state element set flag that exempts it from cancel/discard.
constexpr u8 ETM4_TRACE_STATE_NOT_SPEC = 0x80;

// Value keys of data trace run 0..63; 33 is "no slot" in index tables.
constexpr u32 ETM4_NUM_VAL_KEYS = 64;
constexpr u32 ETM4_NO_VAL_INDEX = 33;
constexpr u32 ETM4_NUM_SYNC_NUMBERS = 8;
constexpr u32 ETM4_IT_LEVELS = 4;

// Queue sizes.
constexpr u32 ETM4_DATA_QUEUE_SIZE = 80000;
constexpr u32 ETM4_DATA_QUEUE_SIZE_LEGACY = 40000;
constexpr u32 ETM4_INST_QUEUE_SIZE = 160000;
constexpr u32 ETM4_INST_QUEUE_SIZE_SEPARATE = 320000;
constexpr u32 ETM4_INST_QUEUE_SIZE_LIMIT = 50000000;
// Freeing is forced this close to capacity; waiting masks drop this close.
constexpr u32 ETM4_QUEUE_FORCE_RELEASE_MARGIN = 50;
constexpr u32 ETM4_QUEUE_WAIT_MASK_MARGIN = 100;

// Type predicates.
inline bool etm4_is_p0_type(u8 type) {
    return type == ETM4_EL_EXCEPTION || type == ETM4_EL_ATOM || type == ETM4_EL_PLACEHOLDER;
}

// ---------------------------------------------------------------------------
// Element record
// ---------------------------------------------------------------------------

// Data-synchronisation note carried by the first P1 after a data sync.
struct ETM4DataSyncNote {
    u8 opens_window;
    u8 first_after_timestamp;
    u32 number;
    u32 count;
    u64 timestamp_before;
    u64 timestamp_after;
    u64 window_before;  // current numbered window of the stream
    u64 window_after;
};

struct ETM4ExceptionPayload {
    u64 address;
    u32 is;
    u16 exception_type;
};
struct ETM4AtomPayload {
    u8 executed;          // 1 = E, 0 = N
    u8 mispredict_count;
    u8 condition_done;    // conditional handling of the instruction done
    u8 data_lost;         // data correlation gave up on this atom
    etm4_data* data;      // the instruction's data transfers, or null (owned)
};
struct ETM4AddressPayload {
    u64 address;
    u32 is;
    u32 flags;
};
struct ETM4ContextPayload {
    u32 context_id;
    u32 vmid;
    u8 info_byte;
    // The parser's execution state before this context (ETM4_EXEC_*): what
    // stands again when a Cancel or Discard takes the context away.
    u8 state_before;
};
struct ETM4EventPayload {
    u8 event;
};
struct ETM4TraceStatePayload {
    u8 set_flags;
    u8 clear_flags;
};
struct ETM4P1Payload {
    u8 no_p2;
    u8 idx;
    u32 val_key;
    u64 superseded_by;  // serial of the P1 that reused the value key
    u64 address;
    ETM4DataSyncNote* sync;  // owned, or null
};
struct ETM4P2Payload {
    u32 val_key;
    u64 value;
    u8 value_unknown;
};
struct ETM4DataSyncPayload {
    u8 opens_window;
    u8 first_after_timestamp;
    u32 number_link;  // 2 alone since the last timestamp, 1 paired, 0 closed alone
    u32 number;
    u32 count;
    u64 timestamp_before;
    u64 timestamp_after;
    u64 prev_window_before;  // previous window of this number
    u64 prev_window_after;
};
struct ETM4WalltimePayload {
    u64 walltime;
};
struct ETM4CondInstPayload {
    u32 cond_c_key;
    u8 result;
    u8 discarded;
    u8 value_unknown;
    // Still waiting for its result: listed in the stream's chain of its key
    // (older and newer element of the same key waiting, or null).
    u8 pending;
    ETM4Element* older_pending;
    ETM4Element* newer_pending;
};
struct ETM4CondResultPayload {
    u32 cond_r_key;
    u8 result;
};
struct ETM4CycleCountPayload {
    u32 cycle_count;
};
struct ETM4MarkerPayload {
    u64 value;
};
struct ETM4DiscontinuityPayload {
    u32 tspe_event;
    u8 allow_duplicate;
};
struct ETM4StatChangedPayload {
    u32 stat;
    u64 pc;
};
struct ETM4SimulatedStepPayload {
    u64 address;
    etm4_data* data;  // owned, or null
};

struct ETM4Element {
    u8 type;                     // ETM4ElementType; 0 marks a free slot
    u8 spec_state;               // ETM4SpecState
    u8 data_closed;              // a data sync closed this instruction's data
    u8 data_closed_by_overflow;
    u8 output;                   // handed to the queue processor
    u32 inst_key;                // P0 key (P0 elements; P1: key of its instruction)
    u64 serial;                  // from 1 within the stream
    u64 timestamp;               // converted timestamp, 0 while none
    P0CookieRecord* cookie_record;  // start-cookie record or null
    union {
        ETM4ExceptionPayload exc;
        ETM4AtomPayload atom;
        ETM4AddressPayload addr;
        ETM4ContextPayload ctx;
        ETM4EventPayload event;
        ETM4TraceStatePayload tstate;
        ETM4P1Payload p1;
        ETM4P2Payload p2;
        ETM4DataSyncPayload dsync;
        ETM4WalltimePayload walltime;
        ETM4CondInstPayload cond;
        ETM4CondResultPayload cond_result;
        ETM4CycleCountPayload cycles;
        ETM4MarkerPayload marker;
        ETM4DiscontinuityPayload disc;
        ETM4StatChangedPayload stat;
        ETM4SimulatedStepPayload step;
    };
};

// Element kinds that cancel and discard act on: the P0 elements and what
// belongs to the program's point between them (addresses, contexts,
// exception returns, trace on, conditional flushes, and the synchronisation
// they reach, but for a timestamp's). One that came after a P0 element
// taken away is taken away with it. Events, cycle counts, timestamps, data
// synchronisation markers, conditional instructions and results (settled by
// the conditional flushes), and what the probe or the host adds (markers,
// wall-clock times, status changes, simulated steps, injected
// discontinuities) are not speculative and stay.
inline bool etm4_is_spec_element(const ETM4Element* e) {
    switch (e->type) {
    case ETM4_EL_EXCEPTION:
    case ETM4_EL_ATOM:
    case ETM4_EL_ADDRESS:
    case ETM4_EL_CONTEXT:
    case ETM4_EL_PLACEHOLDER:
    case ETM4_EL_TRACE_ON:
    case ETM4_EL_COND_FLUSH:
    case ETM4_EL_EXCEPTION_RETURN:
        return true;
    case ETM4_EL_TRACE_STATE:
        return (e->tstate.set_flags & ETM4_TRACE_STATE_NOT_SPEC) == 0;
    default:
        return false;
    }
}
inline bool etm4_is_p0_element(const ETM4Element* e) { return etm4_is_p0_type(e->type); }
// An atom or placeholder that is speculative or committed (mispredict target).
inline bool etm4_is_live_atom_or_placeholder(const ETM4Element* e) {
    return (e->type == ETM4_EL_ATOM || e->type == ETM4_EL_PLACEHOLDER) && e->spec_state <= ETM4_SPEC_COMMITTED;
}

// Plain predicate form accepted by the find operations (any callable works).
using ETM4ElementPredicate = bool (*)(const ETM4Element*);

// ---------------------------------------------------------------------------
// Stream states
// ---------------------------------------------------------------------------
struct ETM4AddressReg {
    u64 address;
    u32 is;
};

// Execution state of the current context as the instruction-trace parser
// has read it (SF bit of the last Context or Address with Context packet).
enum : u8 {
    ETM4_EXEC_UNKNOWN = 0,  // no context since the stream was reset
    ETM4_EXEC_AARCH32 = 1,
    ETM4_EXEC_AARCH64 = 2,
};

class ETM4StreamState {
public:
    ETM4StreamState(TracePluginETM4* owner, u32 capacity);
    virtual ~ETM4StreamState();
    ETM4StreamState(const ETM4StreamState&) = delete;
    ETM4StreamState& operator=(const ETM4StreamState&) = delete;

    // ===== Virtual operations (slot order) =====
    virtual void set_queue_size(u32 n);                                       // 0
    virtual JsValue* save_state();                                           // 1 (cookies)
    virtual void restore_state(const JsValue* state);                        // 2 (cookies)
    virtual ETM4Element* add_address_element(u64 address, u32 is, u32 flags, u64 timestamp) = 0;  // 3
    virtual ETM4Element* push_element(ETM4Element* e);                      // 4
    virtual bool update_read_tracestate(u8 set, u8 clear);                   // 5
    virtual void cancel(ETM4Element* e);                                     // 6
    virtual void discard(ETM4Element* e);                                    // 7
    virtual void commit(int n);                                              // 8
    virtual void commit(ETM4Element* e);                                     // 9
    virtual void reset_after_overflow();                                     // 10
    virtual void close_data_sync(u8 flag);                                   // 11
    virtual void reset();                                                    // 12
    virtual void invalidate_head();                                          // 13
    virtual void invalidate_element();                                       // 14
    virtual ETM4Element* add_discard_element();                              // 15
    virtual void add_p0_element(ETM4Element* e);                             // 16
    virtual ETM4Element* add_placeholder_element();                          // 17
    virtual ETM4Element* add_atom_element(u8 executed, u64 timestamp);       // 18
    virtual ETM4Element* add_walltime_element(u64 walltime, u64 timestamp);  // 19
    virtual ETM4Element* add_exception_element(u64 address, u32 is, u16 type, u64 timestamp);  // 20
    virtual ETM4Element* add_exception_return_element();                     // 21
    virtual ETM4Element* add_conditional_element(u32 key);                   // 22
    virtual ETM4Element* add_conditional_result_element(u32 key, u8 result); // 23
    virtual ETM4Element* add_conditional_flush_element(bool quiet);          // 24
    virtual ETM4Element* add_simulated_step_element(u64 address, u64 timestamp);  // 25
    virtual ETM4Element* add_stat_changed_element(u32 stat, u64 pc);         // 26
    virtual ETM4Element* add_p1_element(u64 address, u32 inst_key, i32 val_key, u8 idx);  // 27
    virtual ETM4Element* add_p2_element(u64 value, u32 val_key, u8 value_unknown);        // 28

    // ===== Ring access =====
    // Takes the next slot (resetting the streams first when the ring is
    // full); the slot is zero-filled and carries the next serial.
    ETM4Element* alloc_element();
    ETM4Element* oldest_element() const;
    ETM4Element* first_unprocessed_element() const;
    ETM4Element* newest_element() const;
    ETM4Element* next_element(const ETM4Element* e);
    ETM4Element* prev_element(const ETM4Element* e);

    template <class Pred>
    ETM4Element* find_first(Pred pred) {
        for (ETM4Element* e = oldest_element(); e; e = next_element(e))
            if (pred(e)) return e;
        return nullptr;
    }
    template <class Pred>
    ETM4Element* find_first_unprocessed(Pred pred) {
        for (ETM4Element* e = first_unprocessed_element(); e; e = next_element(e))
            if (pred(e)) return e;
        return nullptr;
    }
    template <class Pred>
    ETM4Element* find_last(Pred pred) {
        for (ETM4Element* e = newest_element(); e; e = prev_element(e))
            if (pred(e)) return e;
        return nullptr;
    }
    template <class Pred>
    ETM4Element* find_next(const ETM4Element* from, Pred pred) {
        for (ETM4Element* e = next_element(from); e; e = next_element(e))
            if (pred(e)) return e;
        return nullptr;
    }
    template <class Pred>
    ETM4Element* find_prev(const ETM4Element* from, Pred pred) {
        for (ETM4Element* e = prev_element(from); e; e = prev_element(e)) {
            if (e->type == ETM4_EL_FREE) return nullptr;
            if (pred(e)) return e;
        }
        return nullptr;
    }

    // Index of an element within the ring (for diagnostics and cookies).
    u32 index_of(const ETM4Element* e) const { return static_cast<u32>(e - elements); }
    // One unsigned comparison: an address below the ring wraps to a large offset.
    bool in_ring(const ETM4Element* e) const {
        return elements && reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(elements) <
                               uintptr_t(capacity) * sizeof(ETM4Element);
    }

    void clear_queue();
    void clear_address_regs();
    u64 decompress_address(u64 bits, u32 entry, u32 width) const;
    void update_address_regs(u64 address, u32 code);
    void add_address(u64 address, u32 is, u32 flags, bool add_element);
    void process_global_timestamp(u64 bits, u64 keep_mask);  // data-trace area
    void mark_waiting_type(u8 type);
    void preset_read_tracestate(bool drop_absolute);
    void preset_tracestate(bool drop_absolute);
    void preset_sync_flags(bool drop_absolute);
    // The flags that do not apply to this configuration.
    u8 preset_flags(u8 old_flags, bool drop_absolute) const;

    // Creators of the types without a virtual slot.
    ETM4Element* add_trace_state_element(u8 set, u8 clear);
    ETM4Element* add_trace_on_element();
    ETM4Element* add_reserved_element();
    ETM4Element* add_marker_element(u64 value);
    ETM4Element* add_context_element(u8 info_byte, u32 context_id, u32 vmid, u64 timestamp);
    ETM4Element* add_event_element(u8 event);
    ETM4Element* add_data_sync_element(bool numbered, u32 number, u32 count);  // data-trace area
    ETM4Element* add_cancel_element();
    ETM4Element* add_overflow_element();
    ETM4Element* add_cycle_count_element(u32 count);
    ETM4Element* add_injected_discontinuity_element(u32 event, u8 allow_duplicate);

    // Report into the trace through the owner (code 69 protocol error, 63
    // error); a stream without owner ignores reports.
    void report(int code, const char* fmt, ...);
    void debug(const char* fmt, ...);
    bool is_instruction_stream() const { return kind == 0; }

    // ===== Members =====
    // Ring queue.
    ETM4Element* elements{};  // owned zeroed block of `capacity` slots, null until the first element
    u32 capacity{};
    u32 touched{};  // slots [0, touched) may be in use or hold stale bytes; the rest are zero
    u32 element_start{};
    u32 first_unprocessed{};
    u32 element_end{};
    u32 count{};
    u32 processed{};
    u32 unprocessed{};

    TracePluginETM4* owner{};
    u8 kind{};  // 0 instruction stream, 1 data stream
    u8 trace_id{};
    u8 read_tracestate{};
    u8 tracestate{};
    u64 serial{1};
    u8 trace_info_seen{};  // next timestamp is taken as a full value
    ETM4AddressReg address_regs[3]{};

    // Data synchronisation and CoreSight timestamp windows.
    u32 data_sync_number{};
    u32 data_sync_count{};
    u64 datasync_timestamp_before{};
    u64 datasync_timestamp_after{};
    u64 cur_window_before{};
    u64 cur_window_after{};
    ETM4Element* last_data_sync_of_number[ETM4_NUM_SYNC_NUMBERS]{};
    u64 window_before[ETM4_NUM_SYNC_NUMBERS]{};
    u64 window_after[ETM4_NUM_SYNC_NUMBERS]{};
    u8 opens_window{};
    u8 window_open{};
    u8 have_timestamp{};
    u64 raw_timestamp{};
    u64 converted_timestamp{};
    u8 seen_timestamp{};
    u8 seen_timestamp2{};

    u32 waiting_type_mask{};
    // The element being allocated when a full queue was emptied: the packet
    // it belongs to is dropped with the queue, so it is queued as discarded.
    u8 drop_next_push{};
    std::deque<ETM4Element*> pending_cs_timestamp_queue;
    u8 pending_cs_timestamp_queue_in_use{};

protected:
    // Queue full: resynchronises both streams and makes sure this ring is
    // empty afterwards.
    void handle_queue_full();
    // Frees what an element owns (data records, data-sync notes) before
    // its slot is zero-filled.
    void release_element_payload(ETM4Element* e);
    // Clears pointers of the other stream that point into this ring.
    virtual void forget_ring_pointers() {}
};

class ETM4InstructionState : public ETM4StreamState {
public:
    explicit ETM4InstructionState(TracePluginETM4* owner, u32 capacity = 0);
    ~ETM4InstructionState() override;

    void set_queue_size(u32 n) override;
    JsValue* save_state() override;
    void restore_state(const JsValue* state) override;
    ETM4Element* add_address_element(u64 address, u32 is, u32 flags, u64 timestamp) override;
    ETM4Element* push_element(ETM4Element* e) override;
    bool update_read_tracestate(u8 set, u8 clear) override;
    void cancel(ETM4Element* e) override;
    void discard(ETM4Element* e) override;
    void commit(int n) override;
    void commit(ETM4Element* e) override;
    void reset_after_overflow() override;
    void close_data_sync(u8 flag) override;
    void reset() override;
    void invalidate_head() override;
    void invalidate_element() override;
    ETM4Element* add_discard_element() override;
    void add_p0_element(ETM4Element* e) override;
    ETM4Element* add_placeholder_element() override;
    ETM4Element* add_atom_element(u8 executed, u64 timestamp) override;
    ETM4Element* add_walltime_element(u64 walltime, u64 timestamp) override;
    ETM4Element* add_exception_element(u64 address, u32 is, u16 type, u64 timestamp) override;
    ETM4Element* add_exception_return_element() override;
    ETM4Element* add_conditional_element(u32 key) override;
    ETM4Element* add_conditional_result_element(u32 key, u8 result) override;
    ETM4Element* add_conditional_flush_element(bool quiet) override;
    ETM4Element* add_simulated_step_element(u64 address, u64 timestamp) override;
    ETM4Element* add_stat_changed_element(u32 stat, u64 pc) override;

    // Speculation upkeep.
    void update_first_speculative_p0_ptr();
    void reset_speculation(bool output_markers);
    void start_data_overflow(bool output_event);
    void end_data_overflow();
    // Frees handed-out elements from the front while they are no longer needed.
    void release_processed_elements();
    bool can_release_head() const;
    // True while a conditional instruction element waits for its result.
    static bool cond_pending(const ETM4Element* e) { return e->cond.pending != 0; }
    // How many conditional instruction elements with this key wait.
    size_t cond_pending_count(u32 key) const;
    // Conditional instruction elements waiting for a result, of any key.
    size_t cond_pending_total() const { return cond_pending_elements; }
    // Takes a waiting element out of its key's chain (nothing when it waits
    // no more).
    void cond_pending_remove(ETM4Element* e);
    // Every waiting element is marked discarded and waits no more.
    void cond_pending_discard_all();
    // Removes an element from the conditional queue; false when absent.
    bool remove_from_conditional_queue(const ETM4Element* e);
    // An atom whose data record still lacks values of its P1 elements.
    static bool atom_data_incomplete(const ETM4Element* e);
    // Drops the conditional queue's front (and its key-bucket entry).
    void pop_conditional_queue();

    // IT-block state (conditional-trace area).
    u8 get_it_state() const { return it_stack[it_level & (ETM4_IT_LEVELS - 1)].count; }
    void set_it_state(u8 count);
    u8 get_it_condition(u32 slot) const;
    void set_it_condition(u32 slot, u8 condition);
    void reset_it_state();
    void save_it_state(u64 return_address);
    void restore_it_state(u64 address);

    u32 max_spec_depth{};
    // ETM4_EXEC_*: what an IS0 or IS1 address packet means (A64, or A32 and
    // T32). It is the state of the last context given that still stands: a
    // Cancel or Discard that takes context elements away puts back the state
    // that stood before the oldest of them. It is kept across Trace Info
    // (which clears the address history, not the core's state); a reset of
    // the stream makes it unknown.
    u8 execution_state{};
    ETM4Element* data_overflow_guard{};   // current data-sync marker (guard pointer)
    ETM4Element* last_matched_element{};
    u8 lme_valid{};
    u32 cycle_count{};
    u8 condition_state{};
    u8 condition_unknown{};
    std::deque<ETM4Element*> correlation_queue;  // front never freed before correlation drops it
    std::deque<ETM4Element*> pending_numbered_markers;
    u32 speculative_p0_count{};
    u32 committed_p0_count{};
    u32 atom_count{};
    ETM4Element* first_speculative_p0{};
    ETM4Element* last_committed_atom{};
    ETM4Element* first_data_sync{};
    ITBlockState it_stack[ETM4_IT_LEVELS];
    u8 it_level{};
    u8 it_valid{};
    u8 it_countdown{4};
    u32 data_overflow_state{};  // 0 none, 1 noted, 2 set by instruction output
    u8 data_corr_flag1{};
    u8 data_corr_flag2{};
    std::deque<ETM4Element*> conditional_queue;
    // The conditional instruction elements that wait for their result, by
    // key: a chain through the elements, oldest first. A result finds the
    // elements of its key at once, however many share it or its low bits.
    struct CondChain {
        ETM4Element* oldest;
        ETM4Element* newest;
        size_t length;
    };
    std::unordered_map<u32, CondChain> cond_chains;
    size_t cond_pending_elements{};

protected:
    void forget_ring_pointers() override;
    // Frees an atom's data record after handing its unmatched values to the
    // uncorrelated-value table and unlinking it from the value-key tables.
    void release_atom_data(ETM4Element* e);
};

// Uncorrelated-value entry per value key (filled when an atom is released
// with a P1 whose P2 never came).
struct ETM4UncorrelatedValue {
    u8 in_use;
    u64 p1_serial;
    u64 address;
    u8 size;
};

class ETM4DataState : public ETM4StreamState {
public:
    explicit ETM4DataState(TracePluginETM4* owner, u32 capacity = ETM4_DATA_QUEUE_SIZE);
    ~ETM4DataState() override;

    JsValue* save_state() override;
    void restore_state(const JsValue* state) override;
    ETM4Element* add_address_element(u64 address, u32 is, u32 flags, u64 timestamp) override;
    void reset_after_overflow() override;
    void close_data_sync(u8 flag) override;
    void reset() override;
    void invalidate_element() override;
    ETM4Element* add_p1_element(u64 address, u32 inst_key, i32 val_key, u8 idx) override;  // data-trace area
    ETM4Element* add_p2_element(u64 value, u32 val_key, u8 value_unknown) override;         // data-trace area

    void clear_val_key_tables();
    void clear_waiting_tables();

    u8 last_was_data_sync{};
    u8 overflow_seen{};
    ETM4Element* p1_elements_waiting_for_val_key_read[ETM4_NUM_VAL_KEYS]{};
    ETM4Element* p0_elements_waiting_for_val_key_read[ETM4_NUM_VAL_KEYS]{};
    ETM4Element* p0_from_val_key[ETM4_NUM_VAL_KEYS]{};
    u32 index_from_val_key[ETM4_NUM_VAL_KEYS]{};
    // Correlation fields (data-trace area).
    u64 corr_value{};
    u8 datasync_correlation_pending{};
    u8 p1_lost{};
    std::deque<ETM4DataSyncPayload> output_numbered_datasyncs[ETM4_NUM_SYNC_NUMBERS];
    ETM4UncorrelatedValue uncorrelated[ETM4_NUM_VAL_KEYS]{};

protected:
    void forget_ring_pointers() override;
};
