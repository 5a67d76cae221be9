// The arch reformatters that reformat_data of TracePluginReformatter drives,
// and the two further packet tables of the probe reformatting: the sample
// table (trace-port samples written as 4-byte items) and the byte table
// (packet bytes taken as they are).
#pragma once

#include "coresight/probe_reformat.h"

// A memory image of formatter frames (type 0).
class ArchReformatterCoresightETB : public ArchReformatter {
public:
    explicit ArchReformatterCoresightETB(TracePluginReformatter* owner) : ArchReformatter(owner) {}
    void reformat(u32 length, const u8* data, u32 flags) override;
    // The image starts at a frame boundary.
    void configure() override;
    int type() override { return 0; }
};

// Table-driven 8-byte packets (type 1).
class ArchReformatterCompat : public ArchReformatter {
public:
    ArchReformatterCompat(TracePluginReformatter* owner, const SpoolPacketEntry* table)
        : ArchReformatter(owner), table(table) {}
    void reformat(u32 length, const u8* data, u32 flags) override;
    int type() override { return 1; }
    // Delivers a probe-record packet (high nibble 9) to the owner; false for
    // any other packet.
    virtual bool probeRecord(u32 length, const u8* record, u32 flags);

    const SpoolPacketEntry* table;
};

// The probe records of the 32-byte chunk road (type 2).
class ArchReformatterHSST : public ArchReformatter {
public:
    explicit ArchReformatterHSST(TracePluginReformatter* owner) : ArchReformatter(owner) {}
    void reformat(u32 length, const u8* data, u32 flags) override;
    int type() override { return 2; }
};

// The sample table: 10/14 full, 12/13 partial, 9 records.
extern const SpoolPacketEntry spool_sample_packet_table[];
// The byte table: 10/14 full, 12/13 partial, 9 probe records.
extern const SpoolPacketEntry spool_byte_packet_table[];

void ReformatFullSamples(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags);
void ReformatPartialSamples(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room,
                            u32 flags);
void ReformatSampleRecord(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags);
void ReformatFullBytes(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags);
void ReformatPartialBytes(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags);
void ReformatCopyPacketBytes(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room,
                             u32 flags, u8 byte_count);

void ReformatSamplePackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                           i32* room);
void ReformatBytePackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                         i32* room);
void ReformatSamplePacketsFlush(SpoolState* state, u8** write, u64** timestamps, i32* room);
void ReformatBytePacketsFlush(SpoolState* state, u8** write, u64** timestamps, i32* room);
