// Event descriptions and trigger capabilities.
//
// Event packets carry an event number; the event table gives each number its
// text and the flags that tell the IDE and the host how to treat it. Numbers
// 0 to 74 are fixed (their meaning never changes), 75 to 127 hold the default
// "Invalid event" description, and 128 to 255 are registered by the decoder
// and arrive here as a JSON object keyed by the decimal event number.
//
// TraceTriggerCaps tells the trace server what a decoder can trigger and
// filter on; the Configure reply carries it.
#pragma once

#include "base/gen_types.h"

// One event. The texts of registered events are owned by the table; the
// fixed texts and the default text are constants.
struct TraceEventDescription {
    const char* text;
    u8 hidden;
    u8 error;
    u8 protocol_error;  // an error of the trace protocol (the decoder resynchronises)
    u8 exception;       // a processor exception or interrupt
    i32 discontinuity;  // TRACE_EVENT_FLOW_*
};

// Discontinuity kinds.
enum : i32 {
    TRACE_EVENT_FLOW_CONTINUES = 0,
    TRACE_EVENT_FLOW_TRACE_LOST = 1,  // treated like "FIFO Overflow"
    TRACE_EVENT_FLOW_BROKEN = 2,      // treated like "Trace Disabled"
};

constexpr u32 TRACE_EVENT_TABLE_SIZE = 256;
constexpr u32 TRACE_EVENT_FIXED_COUNT = 75;     // numbers 0 .. 74
constexpr u32 TRACE_EVENT_FIRST_REGISTERED = 128;

// Fixed event numbers that the host itself refers to.
enum : u32 {
    TRACE_EVENT_TRIGGER = 0,
    TRACE_EVENT_TRACE_DISABLED = 1,
    TRACE_EVENT_FIFO_OVERFLOW = 2,
    TRACE_EVENT_ERROR = 63,
    TRACE_EVENT_WARNING = 64,
    TRACE_EVENT_PROTOCOL_ERROR = 69,
    TRACE_EVENT_MARKER = 72,
    TRACE_EVENT_TRACE_MISSING = 73,
    TRACE_EVENT_NOT_DECODED = 74,
};

// The text of numbers that hold the default description.
extern const char* const TRACE_EVENT_DEFAULT_TEXT;  // "Invalid event"

// Builds the table (TRACE_EVENT_TABLE_SIZE records): the fixed descriptions,
// the default description for 75 .. 255 (releasing texts of an earlier build),
// then the registered descriptions of json_text (may be null). The table must
// start zeroed (or hold an earlier build).
void initTSPEInfo(TraceEventDescription* table, const char* json_text);
// Frees the registered texts of records 75 .. 255 and resets them to the
// default description.
void TraceEventTable_Release(TraceEventDescription* table);
// A new owned copy of the text of the event (never null), or
// "Invalid event number: %d (0x%x)" for numbers from 256.
char* TraceEventTable_Text(const TraceEventDescription* table, u32 number);
// The discontinuity of the event; 2 for numbers from 256.
i32 TraceEventTable_Discontinuity(const TraceEventDescription* table, u32 number);
// Display text of a data access's type byte (a constant text).
const char* TraceMemoryAccessTypeName(u8 type, bool hit_known);

// ---------------------------------------------------------------------------
// Trigger capabilities
// ---------------------------------------------------------------------------

struct TraceTriggerEvent {
    char* name;
    char* internal_name;  // findEvent's key
    char* default_value;
    u8 edge_event;
    u32 simple_trigger_mask;  // 15 by default
    u32 resource_mask;        // 15 by default
};

struct TraceTriggerException {
    char* name;
    u64 address;
};

class TraceTriggerCaps {
public:
    i32 events_num = 0;
    TraceTriggerEvent* events = nullptr;
    i32 exceptions_num = 0;
    TraceTriggerException* exceptions = nullptr;
    u8 supports_triggering = 1;
    u8 supports_filtering = 1;
    u8 supports_pc_range_filtering = 1;
    u8 cannot_trigger_immediately = 0;
    u8 has_counter = 0;
    u8 has_sequencer = 0;
    u8 supports_address_bitmasks = 0;
    u8 supports_data_values = 0;
    u8 supports_access_sizes = 0;
    u8 supports_limited_access_sizes = 0;
    u8 supports_data_bitmasks = 0;
    i32 external_input_num = 0;
    i32 mmd_num = 0;
    u8 function_plus_callees_needs_delay = 0;
    u8 use_custom_utdl = 0;

    TraceTriggerCaps() = default;
    TraceTriggerCaps(const TraceTriggerCaps& other);
    TraceTriggerCaps& operator=(const TraceTriggerCaps& other);  // assign
    ~TraceTriggerCaps();

    // Every field of other, with deep copies of the two arrays.
    void assign(const TraceTriggerCaps& other);
    void clearEvents();
    // Appends an event with copies of the three texts.
    void addEvent(const char* name, const char* internal_name, const char* default_value, bool edge_event = false,
                  u32 simple_trigger_mask = 15, u32 resource_mask = 15);
    // First event whose internal_name equals the text exactly, or null.
    TraceTriggerEvent* findEvent(const char* internal_name) const;
    void clearExceptions();
    void addException(const char* name, u64 address);
};

// ---------------------------------------------------------------------------
// Named 64-bit values
// ---------------------------------------------------------------------------

struct TraceNamedValue {
    char* name;
    u64 value;
    u16 id;       // 0xFFFF when added
    u16 flags;    // 0 when added
    u16 extra;    // 0 when added
    u16 reserved;
    u64 reserved2;
};

class TraceNamedValueList {
public:
    i32 count = 0;
    i32 capacity = 0;
    TraceNamedValue* values = nullptr;

    // The list stops growing once a full array holds this many records.
    static constexpr i32 GROWTH_LIMIT = 500000;

    TraceNamedValueList() = default;
    TraceNamedValueList(const TraceNamedValueList& other);
    TraceNamedValueList& operator=(const TraceNamedValueList& other);
    ~TraceNamedValueList();

    void clear();
    // Appends (name copied); ignored silently when the list is full and at
    // the growth limit.
    void add(const char* name, u64 value);
};
