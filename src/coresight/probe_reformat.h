// Probe packet reformatting: turns a trace probe's raw capture (8-byte probe
// packets, their packed variant, or the 32-byte chunks of the high-speed
// serial probe) into the byte stream of one trace ID, with a 64-bit timestamp
// per output item in a parallel array when timestamps are on.
//
// All state is one plain record, SpoolState, held (zeroed) by
// TracePluginReformatter. The operations are free functions over it. The
// output is addressed by three values the callers pass by pointer and the
// operations advance: the write position (bytes), the timestamp position (u64
// slots) and the room (items that still fit before the wrap point; it goes
// negative after a wrap).
//
// Diagnostics are printed to standard output.
//
// Also here: ArchReformatter, the per-capture strategy that the reformatter's
// reformat_data drives (subclasses in coresight/arch_reformatter.h).
#pragma once

#include "base/gen_types.h"
#include "coresight/frame_reader.h"

class TracePluginReformatter;
class ArchReformatter;

using SpoolRecordCallback = void (*)(void* context, const u8* record, u64 tick_base, u8 chunk_tag);
using SpoolChunkCallback = void (*)(void* context, u32 bytes);

// Size of the held area: 8 packets of 8 bytes on the packet road, 15 chunks
// of 32 bytes on the high-speed serial road.
constexpr u32 SPOOL_HELD_BYTES = 480;
constexpr u32 SPOOL_HELD_PACKET_BYTES = 64;
constexpr u32 HSST_CHUNK_BYTES = 32;
constexpr u32 HSST_MAX_TIMESTAMPS = 15;

// frame_index value of a stream that is not synchronised to the formatter
// frames.
constexpr u8 SPOOL_FRAME_UNSYNCED = 16;

struct SpoolState {
    u32 arch;                   // trace architecture code (39: probe records skipped)
    u8* output_base;            // resume_offset is measured from here
    u8* wrap_output;            // where writing continues when the room is used up
    u64* wrap_timestamps;       // where timestamps continue after such a wrap
    i32 resume_offset_wrapped;  // resume position measured from wrap_output
    u64 tick_base;              // current time in probe ticks
    u8 resume_unit;             // output bytes per unit of a resume position
    i32 resume_offset;          // -2 record at next packed type 9; -1 see _wrapped
    u8 resume_tracking;         // enables spool_note_resume_position
    u8 timestamps_in_data;      // every output item gets a timestamp
    u8 samples_per_packet;      // sample layout (3 or 5)
    u8 frame_index;             // 0 to 15; 16 = not synchronised
    u8 frame_bytes[15];         // bytes 0-14 of the current frame as received
    u32 frame_is_id[15];        // 1 where the frame byte is an ID
    u8 output_id;               // trace ID whose bytes are written out
    u8 itm_id;                  // trace ID of the ITM source; bit 7 = none
    u32 alternate_id;           // ID collected for alternate-ID records; bit 7 = none
    CoreSightFrameIds frame_ids;  // current ID, delayed ID and the slot it takes over
    u8 held[SPOOL_HELD_BYTES];  // packets or chunks waiting for their timestamp
    u32 opt_data_counter;       // bytes in held
    i32 period_num;             // timestamp period numerator
    i32 period_den;             // timestamp period denominator
    u8 timestamp_seen;          // a timestamp was applied since the reset
    u8 data_seen;               // a data packet was seen
    u8 large_timestamps_on;
    u8 partial_chunk[HSST_CHUNK_BYTES];          // start of a chunk the last input ended in
    u8 partial_chunk_bytes;                      // 0, 8, 16 or 24
    u64 chunk_timestamps[HSST_MAX_TIMESTAMPS];   // slots of the last timestamp chunk
    u8 num_timestamps;                           // timestamps received, not yet applied
    u8 verify_packets;          // data packets carry a sequence counter
    u32 last_sequence;
    u32 alt_sequence;           // accepted successor after one corrupted counter
    u32 sequence_max;           // counters run from 0 to this value
    u8 check_output_room;       // enables the room check of ReformatWriteBytes
    u8 quiet_unhandled;         // unhandled packets skipped silently, records become markers
    u8 collapse_start_timestamps;
    u8 records_mode;            // items are framed in records
    u32 open_record_type;       // 0 = none
    u8* open_record_length;     // where the open record's 16-bit length goes
    u16 open_record_items;
    u8 hsst_frame_start_bit;
    u8 itm_pid_port;            // ITM stimulus port whose writes are process IDs
    u8 itm_pid_pending;
    u32 itm_pid;
    u32 itm_state;              // 0 not synchronised, 1 between packets, 2 in a payload
    u32 itm_payload_size;
    u32 itm_payload_count;
    u32 itm_zero_run;
    u8 itm_port;
    u32 itm_value;
    u8 itm_error_pending;
    u8 itm_error_kind;          // 1 invalid byte, 2 packet lost, 3 overflow, 4 sync
    u8 itm_error_byte;
    u8* collected;              // owned (gen_malloc): bytes of the alternate ID
    i32 collected_capacity;
    i32 collected_count;
    void* callback_context;
    SpoolRecordCallback record_callback;  // probe records in alternative-output mode
    SpoolChunkCallback chunk_callback;    // called after each 32-byte chunk taken
    i32 core_limit;
    u8 core_filter_on;
    u8 alt_output;              // alternative-output mode
    u8 chunk_tag;               // tag byte data chunks must carry; 0 = none
    u8 resume_pending;          // an injected discontinuity was seen
    u8 frame_start_flag;        // partial packets with frame start 0 are checked too
};

// Write flags.
constexpr u32 SPOOL_WF_TIMESTAMP = 1;        // a timestamp after each item
constexpr u32 SPOOL_WF_WRAP_TIMESTAMPS = 4;  // a wrap also moves the timestamp position
constexpr u32 SPOOL_WF_HOST_ORDER = 8;       // timestamps in host byte order, not big-endian
constexpr u32 SPOOL_WF_RECORDS = 16;         // record framing (with records_mode)
constexpr u32 SPOOL_WF_FLUSH = 32;           // high-speed serial: hand out without timestamps
constexpr u32 SPOOL_WF_NO_WRAP = 64;         // never wrap

// Record types of the record framing.
constexpr u32 SPOOL_RECORD_DATA = 1;
constexpr u32 SPOOL_RECORD_MARKER = 2;

// A packet handler: consumes the packet at *packet (advancing it).
using SpoolPacketHandler = void (*)(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room,
                                    u32 flags);
// Packet table entry; a table ends with an entry of type 0.
struct SpoolPacketEntry {
    u8 type;
    SpoolPacketHandler handler;
};

// The CoreSight packet table: 10/14 full, 12/13 partial, 9 probe record.
extern const SpoolPacketEntry spool_coresight_packet_table[];

// ---------------------------------------------------------------------------
// The per-capture reformatting strategy.
class ArchReformatter {
public:
    explicit ArchReformatter(TracePluginReformatter* owner);
    virtual ~ArchReformatter();

    virtual void reformat(u32 length, const u8* data, u32 flags) = 0;
    virtual void configure();
    // The owner's linkSyncError.
    virtual bool linkSyncError();
    // 0 whole chunks, 1 8-byte packet walk, 2 32-byte chunk road.
    virtual int type() = 0;

    void setCoreFilter(bool on) { core_filter = on ? 1 : 0; }

    TracePluginReformatter* owner;  // not owned
    u8 core_filter{};
};

// ---------------------------------------------------------------------------
// 8-byte probe packets.

void spool_reset_state(SpoolState* state);

void ReformatWriteBytes(SpoolState* state, const u8* items, u8 count, u32 size, u8** write, u64** timestamps,
                        i32* room, u32 flags, u32 record_type);
void ReformatOpenRecord(SpoolState* state, u8** write, u64** timestamps, i32* room, u32 flags, u32 record_type);
void ReformatCloseRecord(SpoolState* state);

void ReformatTimestampPackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                              i32* room, const SpoolPacketEntry* table, ArchReformatter* arch);
void ReformatFlushTimestampPackets(SpoolState* state, u8** write, u64** timestamps, i32* room,
                                   const SpoolPacketEntry* table, ArchReformatter* arch);
// timestamp_kind: 0 none, 1 small, 2 large (the timestamp packet at *packet).
void ReformatDispatchPackets(SpoolState* state, u8 held_count, u8 delta_skip, const u8** packet, u8** write,
                             u64** timestamps, i32* room, const SpoolPacketEntry* table, u32 flags,
                             i32 timestamp_kind, ArchReformatter* arch);
void ReformatSkipPacket(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags);

void ReformatFullPacket(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags);
void ReformatPartialPacket(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room,
                           u32 flags);
void ReformatProbeRecord(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags);

void CheckFrameStart(SpoolState* state, u8 header, const u8* bytes, bool full);
// Feeds trace-port bytes through the formatter-frame state; writes[j] is the
// write position of ids[j].
void ReformatCoreSightFrame(SpoolState* state, const u8* bytes, u8** writes, u64** timestamps, i32* room,
                            i32 count, u32 flags, u8 id_count, const u8* ids);

void ParseItmByte(SpoolState* state, u8 byte);
void CollectAlternateByte(SpoolState* state, u8 byte);
void EmitItmPidRecord(SpoolState* state, ArchReformatter* arch, u32 flags);
void EmitItmErrorRecord(SpoolState* state, ArchReformatter* arch, u32 flags);
void EmitAlternateIdRecords(SpoolState* state, ArchReformatter* arch, u32 flags);

void ReformatPackedPackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                           i32* room);
void ReformatPackedWord(SpoolState* state, u16 word, bool frame_start, i32* room, u8** write, u64** timestamps);

void VerifyPacketSequence(SpoolState* state, u32 counter);
void spool_note_resume_position(SpoolState* state, u8* write, i32 room);

// Entry points of the CoreSight packet table.
void ReformatCoreSightPackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                              i32* room);
void ReformatCoreSightPacketsFlush(SpoolState* state, u8** write, u64** timestamps, i32* room);

// ---------------------------------------------------------------------------
// 32-byte chunks of the high-speed serial probe.

using HSSTChunkHandler = void (*)(SpoolState* state, const u8* chunk, u8** write, u64** timestamps, i32* room,
                                  ArchReformatter* arch, u32 flags);

void HSSTReformatBuffer(SpoolState* state, u32 units, const u8* data, u8** write, u64** timestamps, i32* room,
                        HSSTChunkHandler handler, ArchReformatter* arch);
void HSSTHoldChunk(SpoolState* state, const u8* chunk, u8** write, u64** timestamps, i32* room,
                   HSSTChunkHandler handler, ArchReformatter* arch, u32 flags);
void HaldenHSSTReformatTimestampDispatch(SpoolState* state, u8** write, u64** timestamps, i32* room,
                                         HSSTChunkHandler handler, ArchReformatter* arch, u32 flags);
void HSSTReformatChunk(SpoolState* state, const u8* chunk, u8** write, u64** timestamps, i32* room,
                       ArchReformatter* arch, u32 flags);
void HSSTReformatTimestamps(SpoolState* state, u8** write, u64** timestamps, i32* room, ArchReformatter* arch);

void HSSTReformat(SpoolState* state, u32 units, const u8* data, u8** write, u64** timestamps, i32* room);
void HSSTReformatFlush(SpoolState* state, u8** write, u64** timestamps, i32* room);
