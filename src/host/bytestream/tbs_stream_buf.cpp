// TBS_Stream_Buf: memory, layout and the PID table.
#include "host/bytestream/tbs_stream_buf.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/gen_mem.h"
#include "base/gen_shm.h"
#include "base/gen_xswitch.h"
#include "host/bytestream/bytestream_format.h"
#include "host/decode/packet_buffer.h"

// Space reserved ahead of the stream at a time, and kept reserved beyond it
// for the records being written and those that close the stream.
static constexpr size_t kReserveChunk = size_t(1) << 20;
// The stream gets its next chunk once the cursor comes within this margin of the reserved edge.
static constexpr size_t kReserveMargin = size_t(64) << 10;
// The same below the PID table (24 bytes a task switch).
static constexpr size_t kTopChunk = size_t(64) << 10;
static constexpr size_t kTopMargin = size_t(4) << 10;

// Key and id are kept apart: the key goes to shmId and clientKey, the id to segment, which later
// reservations use.
TBS_Stream_Buf::TBS_Stream_Buf(u32 size, bool shared) {
    u8* block = nullptr;
    segment = -1;
    reserveError = 0;
    // A shared buffer asked with size 0 gets a segment of the default size instead.
    if (shared && size != 0) {
        kind = KIND_SHM_SIZED;
        u32 key = 0;
        const int id = twk_shmget(&key, size, 1);
        if (id < 0) output_buffer_failed("create", true, 0, size);
        shmId = key;
        segment = id;
        block = static_cast<u8*>(twk_shmat(id, 0));
        if (block == nullptr) output_buffer_failed("map", true, key, size);
    } else if (shared) {
        kind = KIND_SHM_DEFAULT;
        size = TBS_STREAM_BUF_DEFAULT_SHM_SIZE;
        u32 key = 0;
        const i32 id = twk_shmseg_create(&key, size, 1);
        if (id < 0) output_buffer_failed("create", true, 0, size);
        shmId = key;
        segment = id;
        block = static_cast<u8*>(twk_shmseg_attach(id, 0));
        if (block == nullptr) output_buffer_failed("map", true, key, size);
    } else {
        kind = KIND_HEAP;
        shmId = 0xFFFFFFFFu;
        // At least one byte is allocated, so size 0 still yields a block to free.
        block = static_cast<u8*>(std::calloc(size ? size : 1, 1));
        if (block == nullptr) output_buffer_failed("allocate", false, 0, size);
    }
    clientKey = shmId;
    allocation = block;
    base = block;
    u32 usable = size;
    // The marker area is taken from the block's start only when the switch is on and the block can
    // hold it; base and usable then skip it.
    if (GEN_XSWITCH(XSW_TraceSeparateMarkerStream) && size >= TRACE_MARKER_AREA_BYTES) {
        markerBase = reinterpret_cast<TracePacketMarker*>(block);
        markerCur = markerBase;
        pendingMarker = markerBase;
        markerEnd = markerBase + TRACE_MARKER_MAX;
        base += TRACE_MARKER_AREA_BYTES;
        usable -= TRACE_MARKER_AREA_BYTES;
    } else {
        markerBase = markerCur = pendingMarker = markerEnd = nullptr;
    }
    end = base + usable;
    // A heap block is there whole; a segment has nothing reserved yet.
    reservedLow = segment < 0 ? end : allocation;
    reservedTop = segment < 0 ? allocation : end;
    next = nullptr;
    openDiff = heldDiff = absSlot = nullptr;
    groupCount = 0;
    markerGroupCount = 0;
    groupTime = 0;
    remainder = 0;
    inUse = 0;
    // Called last, as placing the marks needs the reserved edges and end set above.
    reset();
}

TBS_Stream_Buf::~TBS_Stream_Buf() {
    switch (kind) {
        case KIND_SHM_SIZED: twk_shmdt(allocation); break;
        case KIND_SHM_DEFAULT: twk_shmseg_detach(allocation); break;
        default: std::free(allocation); break;
    }
}

// The reserved edges are kept, so space reserved once needs no new reservation after a reset.
void TBS_Stream_Buf::reset() {
    cursor = base;
    markerCur = markerBase;
    pendingMarker = markerBase;
    limit = end;
    packetCount = 0;
    instCount = 0;
    prevPidOffset = 0;
    reserveError = 0;
    placeReserveMarks();
}

void TBS_Stream_Buf::placeReserveMarks() {
    if (reserveError != 0) {
        // Every check fails: nothing more is written.
        reserveMark = base;
        topMark = end;
        return;
    }
    // The mark sits a margin below the reserved edge, not below allocation; once reserved up to
    // limit it is limit. E.g. edge at cursor + 64 KiB + 1 MiB puts the mark 1 MiB past the cursor.
    reserveMark = reservedLow >= limit ? limit : reservedLow - std::min(kReserveMargin, size_t(reservedLow - allocation));
    // Mirror rule for the PID table: a margin above reservedTop, at most end; cursor once reserved
    // down to the stream.
    topMark = reservedTop <= cursor ? cursor : reservedTop + std::min(kTopMargin, size_t(end - reservedTop));
}

bool TBS_Stream_Buf::moveReservedEdge(u8** edge, size_t want, size_t least) {
    const i64 got = twk_shmseg_reserve_toward(segment, size_t(*edge - allocation), want, least);
    if (got < 0) {
        // ENOSPC stands in when errno is 0, since a nonzero reserveError is what marks the
        // failure.
        reserveError = errno != 0 ? errno : ENOSPC;
        placeReserveMarks();
        return false;
    }
    *edge = allocation + got;
    return true;
}

bool TBS_Stream_Buf::reserveAhead() {
    if (reserveError != 0) return false;
    // The stream: a chunk beyond the cursor, at least the margin.
    if (cursor >= reserveMark && reservedLow < limit) {
        const size_t have = size_t(reservedLow - allocation);
        const size_t top = size_t(limit - allocation);
        const size_t at = size_t(cursor - allocation);
        // Both targets stop at limit; least keeps at least the margin beyond the cursor.
        const size_t want = std::min(at + kReserveMargin + kReserveChunk, top);
        const size_t least = std::min(at + kReserveMargin, top);
        if (want > have && !moveReservedEdge(&reservedLow, want, least)) return false;
    }
    // The PID table: a chunk below its lowest record, at least the margin.
    if (limit <= topMark && reservedTop > cursor) {
        const size_t have = size_t(reservedTop - allocation);
        const size_t bottom = size_t(cursor - allocation);
        const size_t at = size_t(limit - allocation);
        // E.g. limit at offset 200 KiB, cursor at 10 KiB: want is 132 KiB, least 196 KiB; neither
        // goes below the cursor.
        const size_t want = at > bottom + kTopMargin + kTopChunk ? at - kTopMargin - kTopChunk : bottom;
        const size_t least = at > bottom + kTopMargin ? at - kTopMargin : bottom;
        // The table's edge moves down, so only a lower target needs a reservation.
        if (want < have && !moveReservedEdge(&reservedTop, want, least)) return false;
    }
    placeReserveMarks();
    return true;
}

void TBS_Stream_Buf::putVarint(i64 v) {
    // Room for the longest varint is checked, whatever v's actual size.
    GEN_ASSERT(hasRoom(TBS_VARINT_MAX), "plugin alt_packets buffer filled.");
    cursor = tbs_put_varint(cursor, v);
}

u8* TBS_Stream_Buf::putBytes(u8* place, u64 value, u32 n) { return tbs_put_le(place, value, n); }

void TBS_Stream_Buf::pushTask(u64 tid, u64 aid) {
    // The table must stay above the stream: a record that would overlap the
    // written records would corrupt them.
    GEN_ASSERT(hasRoom(TBS_PID_RECORD_BYTES), "plugin alt_packets buffer filled.");
    // The table grows downward; limit always points at its lowest record.
    limit -= TBS_PID_RECORD_BYTES;
    tbs_put_le(limit, packetCount - 1, 8);
    tbs_put_le(limit + 8, tid, 8);
    tbs_put_le(limit + 16, aid, 8);
}
