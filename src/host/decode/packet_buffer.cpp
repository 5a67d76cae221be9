// Output packet buffers on the heap or in shared memory.
#include "host/decode/packet_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_shm.h"
#include "base/gen_xswitch.h"

static constexpr u32 kSlot = sizeof(TS_Packet);
// Space of a shared buffer is reserved up to this far beyond the cursor at a
// time (a call per 32768 packets).
static constexpr size_t kReserveChunk = size_t(1) << 20;
// The next chunk is reserved once the cursor comes this close to the end of
// the reserved space. Should that fail, what is left is the room that the
// decoder keeps free for the packets that close a decode (and then some).
static constexpr size_t kReserveMargin = size_t(64) << 10;

[[noreturn]] void output_buffer_failed(const char* step, bool shared, u32 key, u32 size) {
    const int error = errno != 0 ? errno : ENOMEM;
    char path[48];
    if (key != 0) {
        twk_shmseg_path(key, path, sizeof path);
    } else {
        std::snprintf(path, sizeof path, shared ? "in /dev/shm" : "on the heap");
    }
    errno = error;
    PERROR_EXIT(1, "Cannot %s the output buffer %s (%u bytes)", step, path, unsigned(size));
}

TS_Packet_Buf::TS_Packet_Buf(u32 size, bool shared, bool withMarkers) {
    firstNumber = 0;
    markerBase = markerCur = markerPass = markerEnd = nullptr;
    inUse = 0;
    frontSlotHeld = 0;
    segment = -1;
    reserveError = 0;
    const bool markers = withMarkers && GEN_XSWITCH(XSW_TraceSeparateMarkerStream);
    // A block too small for the marker area would put the packet space
    // before its own start: such a block is made just large enough to hold
    // the marker area (and no packets).
    if (markers && size < TRACE_MARKER_AREA_BYTES && !(shared && size == 0)) {
        size = TRACE_MARKER_AREA_BYTES;
    }
    if (shared) {
        u32 key = 0;
        void* view;
        if (size != 0) {
            kind = KIND_SHM_SIZED;
            int id = twk_shmget(&key, size, 1);
            if (id < 0) output_buffer_failed("create", true, 0, size);
            segment = id;
            view = twk_shmat(id, 0);
            if (view == nullptr) output_buffer_failed("map", true, key, size);
        } else {
            kind = KIND_SHM_DEFAULT;
            size = TS_PACKET_BUF_DEFAULT_SHM_SIZE;
            i32 id = twk_shmseg_create(&key, size, 1);
            if (id < 0) output_buffer_failed("create", true, 0, size);
            segment = id;
            view = twk_shmseg_attach(id, 0);
            if (view == nullptr) output_buffer_failed("map", true, key, size);
        }
        shmId = key;
        allocation = base = static_cast<u8*>(view);
    } else {
        kind = KIND_HEAP;
        shmId = 0xFFFFFFFFu;
        void* block = size != 0 ? gen_alloc_hooks.calloc_fn(1, size) : gen_alloc_hooks.calloc_fn(1, 1);
        if (block == nullptr) output_buffer_failed("allocate", false, 0, size);
        allocation = base = static_cast<u8*>(block);
    }
    clientKey = shmId;
    if (markers) {
        size -= TRACE_MARKER_AREA_BYTES;
        markerBase = markerCur = markerPass = reinterpret_cast<TracePacketMarker*>(base);
        markerEnd = markerBase + TRACE_MARKER_MAX;
        base += TRACE_MARKER_AREA_BYTES;
    }
    cursor = base;
    end = fullEnd = base + (size / kSlot) * kSlot;
    // A heap block is there whole; a segment has nothing reserved yet.
    reservedEnd = segment < 0 ? end : allocation;
    placeReserveMark();
    next = nullptr;
    lastInst = nullptr;
    lastTimestamp = TS_NO_TIMESTAMP;
}

TS_Packet_Buf::~TS_Packet_Buf() {
    switch (kind) {
        case KIND_SHM_SIZED:
            twk_shmdt(allocation);
            break;
        case KIND_SHM_DEFAULT:
            twk_shmseg_detach(allocation);
            break;
        default:
            gen_alloc_hooks.free_fn(allocation);
            break;
    }
}

void TS_Packet_Buf::reset() {
    if (reserveError != 0) {
        reserveError = 0;
        end = fullEnd;
        placeReserveMark();
    }
    cursor = base;
    markerCur = markerPass = markerBase;
    lastTimestamp = TS_NO_TIMESTAMP;
    firstNumber = 0;
}

void TS_Packet_Buf::placeReserveMark() {
    if (reservedEnd >= end) {
        // Everything reserved: the mark is the end, which the writers'
        // check of a full buffer catches anyway.
        reserveMark = end;
        return;
    }
    // Below the mark a packet at the cursor always lies in reserved space.
    const size_t reserved = static_cast<size_t>(reservedEnd - allocation);
    if (reserved >= kReserveMargin + kSlot && reservedEnd - kReserveMargin > cursor) {
        reserveMark = reservedEnd - kReserveMargin;
    } else {
        // Less than a margin ahead (a nearly full /dev/shm): the space is
        // used up before the next try.
        reserveMark = reserved >= kSlot ? reservedEnd - kSlot : allocation;
    }
}

bool TS_Packet_Buf::reserveAhead() {
    if (reserveError != 0) return false;
    const size_t size = static_cast<size_t>(end - allocation);
    const size_t have = static_cast<size_t>(reservedEnd - allocation);
    const size_t at = static_cast<size_t>(cursor - allocation);
    const size_t want = std::min(at + kReserveMargin + kReserveChunk, size);
    // Where a whole chunk is not to be had, as much as there is, down to the
    // packet at the cursor: a decode that fits the room left is not failed.
    const size_t least = std::min(at + kSlot, size);
    if (want > have) {
        const i64 got = twk_shmseg_reserve_toward(segment, have, want, least);
        if (got >= 0) {
            reservedEnd = allocation + got;
            placeReserveMark();
            return true;
        }
        reserveError = errno != 0 ? errno : ENOSPC;
        // The packet space ends with the last whole slot reserved.
        u8* const packetStart = markerBase != nullptr ? allocation + TRACE_MARKER_AREA_BYTES : allocation;
        u8* last = packetStart;
        if (reservedEnd > packetStart) last += static_cast<size_t>(reservedEnd - packetStart) / kSlot * kSlot;
        end = last > cursor ? last : cursor;
        reserveMark = end;
        return false;
    }
    placeReserveMark();
    return true;
}

void TS_Packet_Buf::holdFrontSlot() {
    // A buffer without any packet space has no slot to hold.
    if (frontSlotHeld || base >= end) return;
    base += kSlot;
    cursor = base;
    frontSlotHeld = 1;
}

void TS_Packet_Buf::releaseFrontSlot() {
    if (!frontSlotHeld) return;
    base -= kSlot;
    cursor = base;
    frontSlotHeld = 0;
}

void TS_Packet_Buf::putFrontPacket(const TS_Packet* packet) {
    if (!frontSlotHeld) return;
    frontSlotHeld = 0;
    const bool hasPackets = cursor != base;
    base -= kSlot;
    if (!hasPackets) {
        cursor = base;
        return;
    }
    std::memcpy(base, packet, kSlot);
    // One more packet now lies before every recorded marker.
    for (TracePacketMarker* m = markerBase; m != nullptr && m < markerCur; m++) {
        m->start_pnum++;
        m->byte_offset += kSlot;
    }
}

TS_Packet* TS_Packet_Buf::packetByNumber(u64 number) const {
    if (number < firstNumber) return nullptr;
    if (number - firstNumber >= packetCount()) return nullptr;
    return packets() + (number - firstNumber);
}

u64 TS_Packet_Buf::numberOfPacket(const TS_Packet* packet) const {
    const u8* p = reinterpret_cast<const u8*>(packet);
    if (p < base || p >= end) return PacketNumber::Invalid.value();
    return firstNumber + static_cast<u64>(p - base) / kSlot;
}

u16 TS_Packet_Buf::addCyclesToLastInst(u16 cycles) {
    if (lastInst == nullptr || lastInst->type != TS_PKT_INST) return 0;
    lastInst->u.instr.cycles = static_cast<u16>(lastInst->u.instr.cycles + cycles);
    return lastInst->u.instr.cycles;
}
