// TBS_Stream_Buf: the output buffer of a decode in bytestream mode.
//
// One block of memory, as a rule a shared-memory segment that the trace
// server maps once the decode response names it. Layout from the block's
// start:
//
//   [marker area: TRACE_MARKER_AREA_BYTES]  only with the switch
//                                           TraceSeparateMarkerStream
//   [bytestream records ...]                from `base` up to `cursor`
//   [... free ...]
//   [PID table]                             24-byte records {packet index,
//                                           tid, aid} growing down from the
//                                           end; the first in the last 24 bytes
//
// A segment is made at its full size without storage: its space is reserved
// as the stream and the PID table grow (reserveAhead), so that a full
// /dev/shm fails a reservation instead of faulting (SIGBUS) at a write.
//
// Beside the memory it keeps the counters the decode response reports and
// the bookkeeping of the direct encoder's spread instruction times.
#pragma once

#include "base/gen_types.h"
#include "host/decode/markers.h"

// Size of a segment made with size 0.
constexpr u32 TBS_STREAM_BUF_DEFAULT_SHM_SIZE = 0x200000;
// Bytes of one PID table record.
constexpr u32 TBS_PID_RECORD_BYTES = 24;

class TBS_Stream_Buf {
public:
    enum Kind : u32 {
        KIND_HEAP = 0,         // heap block
        KIND_SHM_DEFAULT = 1,  // segment of the default size
        KIND_SHM_SIZED = 2,    // segment of the requested size
    };

    // Gets the memory (a segment when shared) and lays it out. Failure to get
    // it ends the process (exit code 1).
    TBS_Stream_Buf(u32 size, bool shared);
    ~TBS_Stream_Buf();
    TBS_Stream_Buf(const TBS_Stream_Buf&) = delete;
    TBS_Stream_Buf& operator=(const TBS_Stream_Buf&) = delete;

    // Empties the stream, the markers and the PID table; the direct
    // encoder's group bookkeeping stays.
    void reset();

    // Appends a varint at the cursor.
    void putVarint(i64 v);
    // Stores the n low bytes of value at place, lowest first; returns the
    // position behind them.
    static u8* putBytes(u8* place, u64 value, u32 n);
    // Adds the PID record {packetCount - 1, tid, aid} below the table. The
    // table never grows into the stream: that is a fatal internal error.
    void pushTask(u64 tid, u64 aid);

    // Writers call spaceReserved() before each record: true while the space
    // of the next record (and of the records that close the stream, and a
    // PID record) lies reserved, reserving the next chunk when the stream or
    // the PID table has come near the end of what is reserved. False once a
    // reservation failed (reserveError holds the errno; nothing more is to
    // be written) until reset().
    bool spaceReserved() { return (cursor < reserveMark && limit > topMark) || reserveAhead(); }
    bool reserveAhead();

    // Whether n more bytes fit between the cursor and the PID table.
    bool hasRoom(u64 n) const { return u64(limit - cursor) >= n; }

    // Bytes of stream written, markers stored, PID records.
    u32 streamBytes() const { return u32(cursor - base); }
    u32 markerCount() const { return markerBase ? u32(markerCur - markerBase) : 0; }
    u32 pidCount() const { return u32((end - limit) / TBS_PID_RECORD_BYTES); }
    // Offset of the stream behind the marker area (0 without one).
    u32 streamOffset() const { return u32(base - allocation); }
    // The k-th PID record (0 = the first pushed): {index, tid, aid}.
    const u8* pidRecord(u32 k) const { return end - TBS_PID_RECORD_BYTES * (k + 1); }

    u8* base;
    u8* cursor;
    u8* end;
    u8* limit;
    u64 packetCount;
    u32 instCount;
    u32 prevPidOffset;
    TracePacketMarker* markerBase;
    TracePacketMarker* markerCur;
    TracePacketMarker* pendingMarker;
    TracePacketMarker* markerEnd;
    u8* openDiff;
    u8* heldDiff;
    u8* absSlot;
    u32 groupCount;
    u32 markerGroupCount;
    u64 groupTime;
    u64 remainder;
    u32 shmId;  // the segment's key; 0xFFFFFFFF for a heap block
    // The key the client knows the buffer by, which the answers name and
    // ShmDone compares: shmId, but in a replay the key the recorded session
    // gave out for its buffer made at the same place.
    u32 clientKey;
    u8 inUse;
    u32 kind;
    u8* allocation;
    TBS_Stream_Buf* next;
    // The segment's id (-1 for a heap block; its key is shmId); the space reserved
    // from the start (up to reservedLow) and below the end (from
    // reservedTop); the marks below which the stream and above which the
    // PID table need no new reservation; the errno of a failed one.
    i32 segment;
    u8* reservedLow;
    u8* reservedTop;
    u8* reserveMark;
    u8* topMark;
    int reserveError;

private:
    void placeReserveMarks();
    // Moves a reserved edge (reservedLow up or reservedTop down) towards
    // want, never short of least. False when not even least can be had:
    // reserveError then holds the errno and every check fails.
    bool moveReservedEdge(u8** edge, size_t want, size_t least);
};
