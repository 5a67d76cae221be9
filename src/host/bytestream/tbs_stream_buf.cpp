// TBS_Stream_Buf: memory, layout and the PID table.
#include "host/bytestream/tbs_stream_buf.h"

#include <cstdlib>

#include "base/gen_mem.h"
#include "base/gen_shm.h"
#include "base/gen_xswitch.h"
#include "host/bytestream/bytestream_format.h"

TBS_Stream_Buf::TBS_Stream_Buf(u32 size, bool shared) {
    u8* block = nullptr;
    if (shared && size != 0) {
        kind = KIND_SHM_SIZED;
        u32 key = 0;
        const int id = twk_shmget(&key, size, 1);
        if (id < 0) PERROR_EXIT(1, "TBS_Stream_Buf::TBS_Stream_Buf shmget failed");
        shmId = u32(id);
        block = static_cast<u8*>(twk_shmat(id, 0));
        if (block == nullptr) PERROR_EXIT(1, "TBS_Stream_Buf::TBS_Stream_Buf shmat failed");
    } else if (shared) {
        kind = KIND_SHM_DEFAULT;
        size = TBS_STREAM_BUF_DEFAULT_SHM_SIZE;
        u32 key = 0;
        const i32 id = twk_shmseg_create(&key, size, 1);
        if (id < 0) PERROR_EXIT(1, "TBS_Stream_Buf::TBS_Stream_Buf shmget2 failed");
        shmId = u32(id);
        block = static_cast<u8*>(twk_shmseg_attach(id, 0));
        if (block == nullptr) PERROR_EXIT(1, "TBS_Stream_Buf::TBS_Stream_Buf shmat2 failed");
    } else {
        kind = KIND_HEAP;
        shmId = 0xFFFFFFFFu;
        block = static_cast<u8*>(std::calloc(size ? size : 1, 1));
        if (block == nullptr) PERROR_EXIT(1, "TBS_Stream_Buf::TBS_Stream_Buf alloc failed");
    }
    allocation = block;
    base = block;
    u32 usable = size;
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
    next = nullptr;
    openDiff = heldDiff = absSlot = nullptr;
    groupCount = 0;
    markerGroupCount = 0;
    groupTime = 0;
    remainder = 0;
    inUse = 0;
    reset();
}

TBS_Stream_Buf::~TBS_Stream_Buf() {
    switch (kind) {
        case KIND_SHM_SIZED: twk_shmdt(allocation); break;
        case KIND_SHM_DEFAULT: twk_shmseg_detach(allocation); break;
        default: std::free(allocation); break;
    }
}

void TBS_Stream_Buf::reset() {
    cursor = base;
    markerCur = markerBase;
    pendingMarker = markerBase;
    limit = end;
    packetCount = 0;
    instCount = 0;
    prevPidOffset = 0;
}

void TBS_Stream_Buf::putVarint(i64 v) {
    GEN_ASSERT(hasRoom(TBS_VARINT_MAX), "plugin alt_packets buffer filled.");
    cursor = tbs_put_varint(cursor, v);
}

u8* TBS_Stream_Buf::putBytes(u8* place, u64 value, u32 n) { return tbs_put_le(place, value, n); }

void TBS_Stream_Buf::pushTask(u64 tid, u64 aid) {
    // The table must stay above the stream: a record that would overlap the
    // written records would corrupt them.
    GEN_ASSERT(hasRoom(TBS_PID_RECORD_BYTES), "plugin alt_packets buffer filled.");
    limit -= TBS_PID_RECORD_BYTES;
    tbs_put_le(limit, packetCount - 1, 8);
    tbs_put_le(limit + 8, tid, 8);
    tbs_put_le(limit + 16, aid, 8);
}
