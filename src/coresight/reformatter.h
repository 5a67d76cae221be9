// TracePluginReformatter: the layer between TracePlugin and a CoreSight-style
// decoder. It holds the probe spool state and the reformat buffer with its
// queue of probe-injected events, implements the operations through which the
// frame sources, the stream extractor and the arch reformatters report what
// the probe put into the trace stream, and reads the reformatter-related
// configuration items.
//
// Also here: ProbeRecord (the probe's 8-byte injected record) and
// TraceSinkInfo (the decoded "Trace Sink" choice value).
#pragma once

#include <cstdarg>

#include "base/gen_types.h"
#include "host/plugin/trace_plugin.h"

struct SpoolState;      // coresight/probe_reformat.h
class ArchReformatter;  // coresight/probe_reformat.h

// ---------------------------------------------------------------------------
// The probe's 8-byte record injected between trace bytes. Multi-byte values
// are big-endian.
//   byte 0 bits 0-3: record type; bits 4-7: packet type of the carrier
//   byte 1: core number (bits 0-6); first byte of the 56-bit value (types 5, 6)
//   byte 2: event type (4), alternate ID (11), ITM kind (10), code high (9)
//   byte 3: status (0, 2), register (2, 3), subtype (4), code low (9), ...
//   bytes 4-7: 32-bit value; bytes 1-7: 56-bit value (types 5, 6)
struct ProbeRecord {
    u8 bytes[8];

    u8 type() const { return bytes[0] & 0x0F; }
    // Big-endian u32 of bytes 4-7.
    u32 value() const {
        return (u32(bytes[4]) << 24) | (u32(bytes[5]) << 16) | (u32(bytes[6]) << 8) | u32(bytes[7]);
    }
    // Big-endian 56-bit value of bytes 1-7.
    u64 value56() const {
        u64 v = 0;
        for (int i = 1; i < 8; i++) v = (v << 8) | bytes[i];
        return v;
    }
};
static_assert(sizeof(ProbeRecord) == 8, "a probe record is 8 bytes");

// Record types of a ProbeRecord.
enum : u8 {
    PROBE_REC_STATUS = 0,
    PROBE_REC_TRIGGER = 1,
    PROBE_REC_STATUS_REG = 2,
    PROBE_REC_REG_INFO = 3,
    PROBE_REC_EVENT = 4,
    PROBE_REC_WALLTIME = 5,
    PROBE_REC_ABS_TIMESTAMP = 6,
    PROBE_REC_CAPTURED_DATA = 9,
    PROBE_REC_ITM = 10,
    PROBE_REC_ALT_TRACE_ID = 11,
};

// Injected-event types (record byte 2 of a type-4 record).
enum : u8 {
    PROBE_EVENT_TRACE_START = 1,
    PROBE_EVENT_AUTOTUNE = 2,            // with subtype (byte 3) 6
    PROBE_EVENT_NO_FRAME_START = 3,
    PROBE_EVENT_SLOW_CLOCK = 4,
    PROBE_EVENT_NO_CLOCK = 5,
    PROBE_EVENT_AURORA_DOWN = 6,
    PROBE_EVENT_AURORA = 7,
    PROBE_EVENT_TRIGGER_PARSE = 9,
    PROBE_EVENT_POD_ERROR = 10,
    PROBE_EVENT_DISCONTINUITY = 11,
};
constexpr u8 PROBE_AUTOTUNE_SUBTYPE = 6;

// ---------------------------------------------------------------------------
// The decoded value of the choice item "Trace Sink":
//   bits 0-3 kind, bits 4-11 index, bits 12-31 base address;
//   low nibbles 12 to 15 are special values (see decode_trace_sink).
struct TraceSinkInfo {
    i16 index;
    u32 base_address;
    i32 kind;       // 0 to 6; 3 is the ETR
    u64 reserved64;
    u16 reserved16;
    u8 reserved8;
    u32 reserved32a;
    u32 reserved32b;
    u8* buffer;     // owned; null from decode_trace_sink

    // Releases the owned buffer.
    void release();
};

constexpr i32 TRACE_SINK_KIND_ETR = 3;

// One entry of the injected-event queue: the reformat-buffer position at
// which the record was injected and the record itself.
struct InjectedEventEntry {
    u64 position;
    ProbeRecord record;
    InjectedEventEntry* next;
};

// A word captured by the probe (record type 9).
struct CapturedDataWord {
    u32 value;
    u32 second;
};

// "HSST Frame Start Bit": a Bool item (On/Off) or a Num item (non-zero is
// on); trace servers send either form.
bool hsstFrameStartBit(const TraceConfigItems& items);

// Size of the reformat buffer in bytes (one u64 timestamp per byte beside it).
constexpr u32 REFORMAT_BUFFER_SIZE = 0x300000;
// Captured words kept for the step that takes them: more than a decoder
// attaches to one step (the ETMv4 decoder's data records carry 32), so that
// records that never reach a step hold no more than this.
constexpr u32 REFORMAT_CAPTURED_MAX = 256;
// Output room (packets, or bytes of a direct bytestream) below which no
// further queued probe record is delivered, from a separate-streams stream, a
// probe capture's frame source or the injected-event queue: a delivery adds a
// few packets (an event and its text), and the decoder ends a chunk with
// Output Full below the same room, so that however many records lie at one
// position the output never overruns; those held back wait for the next
// decode.
constexpr u32 CS_RECORD_MIN_ROOM = 256;

// Message codes used when reporting into the trace.
enum : int {
    REFORMAT_MSG_FIFO_OVERFLOW = 2,
    REFORMAT_MSG_ERROR = 63,
    REFORMAT_MSG_PROTOCOL_ERROR = 69,
};

class TracePluginReformatter : public virtual TracePlugin {
public:
    // The derived decoder constructs the TracePlugin part itself (virtual
    // base); a class deriving directly passes owner and init through.
    TracePluginReformatter(TracePluginInterface* owner, const TracePluginInitData* init);
    ~TracePluginReformatter() override;

    // ===== Virtual operations (slot order) =====
    bool configure() override;
    // The ARM item names (arm_config_items.h) and their per-core forms.
    bool knowsConfigItem(const char* name) const override;
    // Their types (TraceConfigItems_KnownTypes).
    u32 configItemTypes(const char* name) const override;
    virtual u64 convertTimestamp(u64 ticks);
    virtual void configureReformatter();
    virtual bool linkSyncError();
    virtual void handleInjectedEvent(int type, const ProbeRecord* record);
    virtual void triggerExternal(bool with_text);
    virtual void probeTrigger();
    virtual void reportMessage(int code, const char* fmt, ...);
    virtual void addMarker(u64 value);
    virtual void absoluteTimestampSeen(u64 timestamp);
    virtual void statusChanged(u32 status, u32 pc);
    virtual void statusChangedEx(u32 status, u32 pc);
    virtual void regInfo(u8 reg, u32 value);
    virtual void traceStart();
    virtual void probeWalltime(const ProbeRecord* record);
    virtual void protocolError();
    virtual void notify_injected_discontinuity();
    virtual void addAutotuneEvent();
    virtual void probeDataCaptured(u32 value);
    virtual void itmStimulus(u8 port, u32 value);
    virtual void alternateTraceId(u8 id, const u8* bytes, u8 count);
    virtual bool acceptsWalltime();
    virtual u64 currentTimestamp();

    // ===== Non-virtual operations =====
    // Clears the per-plug-in state: unformatted count, link-sync-error flag,
    // spool (resetSpool), buffer positions, ready flag, absolute-timestamp
    // flag, queued events and the memory-warning flag.
    void reset();
    // Resets the spool state, then calls configureReformatter.
    void resetSpool();
    // Reformats one chunk of raw probe data into the reformat buffer through
    // the attached arch reformatter.
    void reformat_data(DecodeInfo* info);
    // Allocates the reformat buffer and its timestamps (27 MB) the first time
    // reformat_data needs them; a decoder that never reformats never has them.
    void allocateReformatBuffer();
    // Closes a chunk of reformat_data: sets the result's end offset and the
    // ready-for-more-data flag.
    void logReformatResult(DecodeInfo* info, DecodeResult* result, u32 formatted);
    // Queues a record at the current write position (arch reformatters).
    void queueInjectedEvent(const ProbeRecord* record);
    // Delivers every queued record positioned at or before position, while
    // the output has CS_RECORD_MIN_ROOM; those held back wait for the next
    // call.
    void deliverQueuedEvents(const u8* position);
    // Releases every queued record undelivered.
    void clearInjectedEvents();
    // Takes ownership of the arch reformatter.
    void setArchReformatter(ArchReformatter* reformatter);
    void setCoreFilter(bool on);
    // Free room of the plug-in's current output buffer: bytes in direct-
    // bytestream mode, else 32-byte packet records; 0 without a buffer.
    static u32 outputRoom(TracePlugin* plugin);
    static TraceSinkInfo decode_trace_sink(u32 value);

    // Delivers one probe record by type (types 0 to 5 and 9; the others are
    // ignored): the delivery shared by the queued events, the probe frame
    // sources' pending records and the separate-streams records.
    void deliverProbeRecord(const ProbeRecord* record);
    // Forgets the captured words (a step took them, or the trace ended).
    void clearCapturedData() {
        captured_count = 0;
        captured_beyond = 0;
    }
    // Writes a line to the raw-packet file, or as String packets when raw
    // packets are displayed, else nowhere. As String packets a line, like a
    // reported message, is dropped when the output has room for fewer than
    // 128 records: the probe sources log while they read, outside the
    // decode loop's room check.
    void logLine(const char* fmt, ...);
    void vlogLine(const char* fmt, va_list args);

    // =======================================================================
    // Data members.
    // =======================================================================
    SpoolState* spool{};          // owned, zeroed at construction
    u32 reformat_buffer_size{};
    u8 ready_for_more_data{};
    u8* reformat_buffer{};        // owned, reformat_buffer_size bytes once allocated
    u8* write_pos{};
    u8* read_pos{};
    u64* timestamp_buffer{};      // owned, one per reformat-buffer byte
    u64* timestamp_write_pos{};
    u32 unformatted_bytes{};
    i32 room{};                   // reformat-buffer items still free (arch reformatters)
    u32 reformat_threshold{};
    u8 trace_clock_loss_is_error{};
    // Set by the decoder from its configuration: absolute probe timestamps
    // can be used (read by the probe sources and the stream extractor).
    u8 absolute_timestamps_usable{};
    u8 reformatting_on{};
    InjectedEventEntry* event_queue_head{};
    InjectedEventEntry* event_queue_tail{};
    u8 link_sync_error_reported{};
    i32 autotune_event{};
    // Words captured by the probe since the last step that took them: the
    // first REFORMAT_CAPTURED_MAX kept, those beyond only counted.
    CapturedDataWord* captured_data{};   // allocator hooks
    u32 captured_count{};
    u32 captured_capacity{};
    u32 captured_beyond{};
    u8 hsst_frame_start_bit{};
    u8 hsst_tag_byte{};
    u8 separate_streams{};
    u8 absolute_timestamp_seen{};
    u8 extra_timestamp_checks{};
    u8 etr_sink{};
    u64 etr_base_address{};
    u64 etr_size{};
    u8 etr_size_from_section{};
    u8 memory_warning_given{};
    ArchReformatter* arch_reformatter{};  // owned
};
