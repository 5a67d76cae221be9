// TraceBytestreamEncoder: writes the bytestream of a decode into a
// TBS_Stream_Buf.
//
// Two ways of working, fixed at construction:
//  - packet-array encoding (encodePackets): the whole TS_Packet array of a
//    decode is encoded at its end, looking ahead for instruction runs,
//    repeated runs, data runs and exact time differences;
//  - direct encoding: the decoder hands over every packet as it makes it
//    (encodeInstruction, encodeDataValues, preparePacket + encodePacket,
//    addMarker, finish); instruction times are then spread evenly between
//    the points where the trace's time changes.
//
// Every marker starts a new segment in which writer and reader state begin
// afresh, so that a reader may start at any marker's byte offset.
#pragma once

#include <vector>

#include "base/gen_types.h"
#include "host/bytestream/bytestream_format.h"
#include "host/decode/decode_records.h"
#include "host/decode/markers.h"
#include "host/decode/ts_packet.h"

class TBS_Stream_Buf;
class TraceBytestreamOpcodeCache;
class TraceCpuInterface;

class TraceBytestreamEncoder {
public:
    // "No task" and "no address space" values of the task memory.
    static constexpr u64 kNoTid = 0xFFFFFFFDull;
    static constexpr u64 kNoAid = 0xFFFFFFFFull;

    TraceBytestreamEncoder(bool trackAddressSpaces, bool hasTids, u64 kernelAid, const TraceCpuType& cpuType,
                           TraceCpuInterface* cpu, bool direct);
    TraceBytestreamEncoder(const TraceBytestreamEncoder&) = delete;
    TraceBytestreamEncoder& operator=(const TraceBytestreamEncoder&) = delete;

    // Forgets the task of earlier chunks (first chunk of a trace).
    void forgetTask();
    // Starts a new segment: every reader-visible state back to its initial
    // value; a known address space is recovered at the next packet.
    void reset();

    // Packet-array encoding of a whole decode, with its markers (in order of
    // packet index).
    void encodePackets(TS_Packet* packets, u32 count, TracePacketMarker* markers, u32 markerCount);
    // Writes the packet at *cursor (and the run starting there) and moves the
    // cursor past what was written; end bounds runs and the time look-ahead.
    void encodePacket(TS_Packet** cursor, TS_Packet* end);

    // --- direct encoding ---
    void preparePacket(TS_Packet* packet);
    // opcode: what the trace-CPU library describes, for an instruction that
    // was not executed (a conditional one carries that in a mask bit).
    void encodeInstruction(u64 address, u8 cpuMode, u8 executed, u16 cycles, u64 time, u32 opcode = 0);
    void encodeDataValues(u8 count, u32 access, u64 address, u8 size, const u64* values, u8 uncorrelated);
    void addMarker(TracePacketMarker* marker);
    void finish(TBS_Stream_Buf* buffer);
    // With keep set, direct encoding also keeps a copy of every packet it
    // encodes (instructions with their given times), which the self-check
    // compares the expanded stream with.
    void keepEncoded(bool keep);
    const std::vector<TS_Packet>& encodedPackets() const { return encoded; }

    // --- state (fields in the order of the design) ---
    u8 trackAddressSpaces;
    u8 hasTids;
    u64 kernelAid;
    u64 curTid;
    u64 curAid;
    u8 haveLastTime;
    u64 lastTime;
    u64 lastInstAddr;
    u64 lastDataAddr;
    u64 linkAddr;
    TraceBytestreamOpcodeCache* opcodeCache;
    TraceCpuType cpuType;
    u8 haveAbsTime;
    u64 lastAbsTime;
    u8 haveTimeDiff;
    u64 timeDiff;
    u8 haveCpuMode;
    u8 cpuMode;
    TS_Packet* packets;
    TraceBytestreamRun lastRun;
    u32 repeatCount;
    u64 savedTid;
    u64 savedAid;
    u8 recoverAid;
    TraceCpuInterface* cpu;
    TBS_Stream_Buf* out;
    u8 direct;
    // The address space whose code the reader uses: that of the last PID
    // record (a PrevPID names the task that ran before, not the code that
    // follows). This is what a new segment recovers.
    u64 codeAid;

private:
    bool keep = false;
    std::vector<TS_Packet> encoded;
    // A not-executed instruction whose execution a reader takes from a mask
    // bit: the trace-CPU library calls it conditional.
    bool notExecutedNeedsMask(TS_Packet* p);
    // Record writing: room is checked before every record, so nothing is
    // ever written past the PID table.
    void need(u64 bytes);
    void put8(u8 v);
    void put64(u64 v);
    void putVar(i64 v);
    void writeRunHeader(const TraceBytestreamRun& run);
    // One instruction as an Inst record, or as a masked run of length 0
    // when its not-executed bit needs a mask; sets run.mask then.
    void writeSingleInst(TS_Packet* p, TraceBytestreamRun& run);

    void flushRepeats();
    // Warns once per process that a time was lower than the one before.
    static void warnBackwards();
    void setCpuMode();
    TraceBytestreamRun describe(const TS_Packet* p) const;
    void trackTime(u64 t);
    void storeMarker(const TracePacketMarker* marker);

    bool findRun(TS_Packet* p, TS_Packet* end, TraceBytestreamRun* run);
    bool encodeRun(TS_Packet* p, TS_Packet* end, TS_Packet** last);
    void encodeSingle(TS_Packet* p);
    bool encodeDataRun(TS_Packet* p, TS_Packet* end, TS_Packet** last);
    void encodeData(const TS_Packet* p);
    void writeDataRun(u8 access, u8 size, u8 uncorrelated, u64 address, u32 n, const u64* values,
                      const TS_Packet* packets);

    void closeTimeDiff(u64 t, bool final);
    void advanceTime(u64 t, bool instruction);
    void openTimeDiff();
};
