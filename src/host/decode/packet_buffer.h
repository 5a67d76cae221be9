// TS_Packet_Buf: an output buffer of TS_Packet records.
//
// The memory is a heap block or a shared-memory segment that the trace server
// maps once the decode response names its key. Layout from the block's start:
//
//   [marker area: TRACE_MARKER_AREA_BYTES]  only for shingle decoding with the
//                                           switch TraceSeparateMarkerStream
//   [packets: 32-byte TS_Packet records]    up to the last whole slot
//
// A segment is made at its full size without storage; its space is reserved
// as the buffer fills, a chunk ahead of the cursor (reserveAhead), so that a
// full /dev/shm fails a reservation instead of faulting (SIGBUS) at a write.
//
// While the front slot is held, the first packet slot is kept free for a PID
// packet that may have to go in front of everything decoded (the packets
// start one slot later until it is given back or filled).
#pragma once

#include "base/gen_types.h"
#include "host/decode/markers.h"
#include "host/decode/packet_numbers.h"
#include "host/decode/ts_packet.h"

// Default size of a shared buffer made with size 0.
constexpr u32 TS_PACKET_BUF_DEFAULT_SHM_SIZE = 0x200000;

// Ends the process (exit code 1) for an output buffer that cannot be had:
// "Cannot <step> the output buffer <where> (<size> bytes): <errno text>",
// where is the segment's path (key not 0), "in /dev/shm" for a segment not
// yet made, or "on the heap".
[[noreturn]] void output_buffer_failed(const char* step, bool shared, u32 key, u32 size);

class TS_Packet_Buf {
public:
    enum Kind : u32 {
        KIND_HEAP = 0,         // heap block
        KIND_SHM_DEFAULT = 1,  // segment of the default size
        KIND_SHM_SIZED = 2,    // segment of the requested size
    };

    // Gets the memory (a segment when shared) and lays it out. Failure to get
    // it ends the process (exit code 1).
    TS_Packet_Buf(u32 size, bool shared, bool withMarkers);
    ~TS_Packet_Buf();
    TS_Packet_Buf(const TS_Packet_Buf&) = delete;
    TS_Packet_Buf& operator=(const TS_Packet_Buf&) = delete;

    // Empties the buffer: packets and markers gone, no last timestamp. A
    // buffer cut short by a failed reservation gets its whole size back (the
    // next reservation tries again).
    void reset();

    // Writers call this before writing a packet at cursor >= reserveMark: it
    // reserves the segment's space up to a chunk beyond the cursor (the
    // marker area and the front slot with the first chunk). True when the
    // space is there (always for a heap block). False when it cannot be had:
    // reserveError then holds the reason (errno) and the buffer ends where
    // the reserved space ends (end moves back, never below the cursor), so
    // that the decoder finds it full there and every packet written lies in
    // reserved space; false again, without trying, until reset().
    bool reserveAhead();

    // Keeps the first packet slot back for a late PID packet / gives it back.
    void holdFrontSlot();
    void releaseFrontSlot();
    // Fills the held-back slot with the packet when the buffer holds packets
    // (every recorded marker then counts one more packet before it); with no
    // packets the slot is given back and the packet dropped.
    void putFrontPacket(const TS_Packet* packet);

    // The packet with that number, or null outside the buffer's packets.
    TS_Packet* packetByNumber(u64 number) const;
    // The number of a packet slot in [base, end); PacketNumber::Invalid otherwise.
    u64 numberOfPacket(const TS_Packet* packet) const;

    // Adds cycles to the last Inst packet; returns its new count (0 without one).
    u16 addCyclesToLastInst(u16 cycles);

    // Packets written, packets that still fit, markers recorded.
    u32 packetCount() const { return static_cast<u32>((cursor - base) / sizeof(TS_Packet)); }
    u32 freeSlots() const { return static_cast<u32>((end - cursor) / sizeof(TS_Packet)); }
    u32 markerCount() const { return markerBase ? static_cast<u32>(markerCur - markerBase) : 0; }
    TS_Packet* packets() const { return reinterpret_cast<TS_Packet*>(base); }
    // Offset of the first packet from the start of the block.
    u32 packetOffset() const { return static_cast<u32>(base - allocation); }

    u64 firstNumber;
    u8* base;
    u8* cursor;
    u8* end;
    TS_Packet* lastInst;
    TracePacketMarker* markerBase;
    TracePacketMarker* markerCur;
    TracePacketMarker* markerPass;
    TracePacketMarker* markerEnd;
    u32 shmId;
    // The key the client knows the buffer by, which the answers name and
    // ShmDone compares: shmId, but in a replay the key the recorded session
    // gave out for its buffer made at the same place.
    u32 clientKey;
    u8 inUse;
    u8 frontSlotHeld;
    u32 kind;
    u8* allocation;
    TS_Packet_Buf* next;
    u64 lastTimestamp;
    // Segment id of a shared buffer (-1 for a heap block), the cursor
    // position from which the next chunk is reserved, the end of the space
    // reserved so far (both cover everything in a heap block), the end of the
    // packet space at the buffer's full size, and the errno of a failed
    // reservation (0: none).
    i32 segment;
    u8* reserveMark;
    u8* reservedEnd;
    u8* fullEnd;
    int reserveError;

private:
    void placeReserveMark();
};
