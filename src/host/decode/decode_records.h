// Records that cross between the trace server and a decoder: the
// initialisation record, one decode request with the target's state, the
// prepared input of a decode and its result, plus their JSON forms (used by
// the stand-alone driver and the initialisation file).
#pragma once

#include <cstdio>
#include <string>

#include "base/gen_io.h"
#include "base/gen_types.h"
#include "host/decode/tcs_id.h"

struct JsValue;
struct TracePacketMarker;

// Size of the raw-data segment opened by key, and of the replay buffer.
constexpr u32 TS_TRANSFER_BUF_SIZE = 0x200000;

// Architecture number that selects the ETMv4 decoder.
constexpr i32 TRACE_ARCH_ETM4 = 44;

struct TraceCpuType {
    u32 cpuMajorType;
    u32 cpuMinorType;
    u32 cpuCoprocType;
};

// The plug-in's initialisation record (the Initialize message's init_data).
struct TracePluginInitData {
    i32 version;
    i32 core_num;
    i32 arch;
    TraceCpuType cpu_type;
    u8 bigendian;
    u8 bigendian_code;
    u8 corbel_is_x86_64;
    u8 is_dsnap;
    u8 supports_shmid;
    i32 os;
    char* os_config_name;  // owned
    u8 have_os_config_name;
    u8 has_address_spaces;
    u64 dotsyscall_addr;
    i32 dotsyscall_inst_size;
    u64 rom_syscall_addr;
    u64 ASP_SockEmuCall_addr;
    u8 is_KORVANTIS_version_10_or_later;
    u64 scheduler_start_addr;
    u64 scheduler_end_addr;
    u32 corbel_tspe_max;
    u8 corbel_can_accept_bytestream;
    u8 inval_mem_on_write_to_unknown;
    u32 corbel_min_bytestream_version;
    u32 corbel_max_bytestream_version;

    TracePluginInitData();
    TracePluginInitData(const TracePluginInitData& other);
    TracePluginInitData& operator=(const TracePluginInitData& other);
    ~TracePluginInitData();

    // Frees the owned string and zeroes every field.
    void clear();
    // Reading first clears the record and sets corbel_is_x86_64 (the JSON
    // form has no such member), then fills the members present.
    bool fromJSON(const JsValue* obj);
    // As DecodeRequest::checkJSON, for the initialisation record.
    static bool checkJSON(const JsValue* obj, const char* where, std::string* error);
    JsValue* toJSON() const;
};

struct target_state {
    u8 start_halted;
    u64 start_address;
    u8 start_user;
    TCS_ID start_tid;
    u8 stop_halted;
    u64 stop_address;

    target_state() : start_halted(0), start_address(0), start_user(0), stop_halted(0), stop_address(0) {}
};

// One Decode message.
struct DecodeRequest {
    u32 shm_key;
    u32 packet_offset;
    u32 num_packets;
    u32 max_packets;
    u32 trigger_packet;
    struct target_state target_state;
    u8 first_chunk;
    u8 real_first_chunk;
    u8 last_chunk;
    u8 shingle;
    u8 sparse;
    char* start_cookie;            // owned JSON texts; null or empty when absent
    char* end_cookie;
    char* secondary_sync_cookie;
    u64 last_timestamp;
    u8 last_timestamp_set;
    u64 bytes_to_end;

    DecodeRequest();
    ~DecodeRequest();
    DecodeRequest(const DecodeRequest&) = delete;
    DecodeRequest& operator=(const DecodeRequest&) = delete;

    // Frees the three cookie texts (they stay null).
    void freeCookies();
    bool fromJSON(const JsValue* obj);
    // Whether obj's members have the types and ranges of the request's
    // fields (for input from outside, before fromJSON); false with a text
    // naming the first that has not, placed by where.
    static bool checkJSON(const JsValue* obj, const char* where, std::string* error);
    JsValue* toJSON() const;
};

// The prepared input of one decode.
struct DecodeInfo {
    u32 raw_length;
    const u8* raw_data;
    u32 timestamp_length;
    const u64* timestamps;
    u32 trigger_packet;
    struct target_state target_state;
    u8 first_chunk;
    u8 real_first_chunk;
    u8 last_chunk;
    u64 last_timestamp;
    u8 last_timestamp_set;
    u64 bytes_to_end;
    JsValue* start_cookie;          // owned, null when absent
    JsValue* end_cookie;
    JsValue* secondary_sync_cookie;
    // Why the request cannot be decoded (owned), or null. A decode of an
    // input with an error answers with that error and decodes nothing.
    char* error;
    // The decode's own copy of its raw data and timestamps (owned), which
    // raw_data and timestamps point into; null when they point elsewhere
    // (the replay buffer) or there are none.
    u8* input_copy;
    // The permission bits and group of the shared-memory segment the raw
    // data was read from, or of a replay's "data.bin" (no bit for its group
    // or others when they could not be read); raw_source_known is false
    // when it came from neither.
    bool raw_source_known;
    u32 raw_source_mode;
    u32 raw_source_gid;

    DecodeInfo();
    ~DecodeInfo();
    DecodeInfo(const DecodeInfo&) = delete;
    DecodeInfo& operator=(const DecodeInfo&) = delete;
    // Frees the three parsed cookies (they become null).
    void freeCookies();
    // Sets the error text (printf format; the first error is kept).
    void setError(const char* format, ...);
    // Frees the input copy; the raw data and timestamps become empty.
    void releaseInput();
    // The raw data is read from the segment or file open on fd: its bits
    // and group become the raw source's.
    void noteRawSource(int fd);
    // out carries this decode's raw data or what is decoded from it (a
    // transcript's raw-data file, a copy of the output, the raw-packets text
    // file, the STM output): it is made no more readable than the segment
    // or file the raw data was read from (gen_output_readable_as). Nothing
    // changes for raw data read from none.
    void limitReaders(gen_output_file* out) const;
};

// Stop reasons of a decode.
enum : u32 {
    DECODE_STOP_NORMAL = 0,
    DECODE_STOP_FINISHED = 1,
    DECODE_STOP_OPCODE_MISS = 2,
    DECODE_STOP_ERROR = 3,
    DECODE_STOP_OUTPUT_FULL = 4,
};

// The result of one decode, sent as DecodeResponse. Plain record: the decode
// frame zeroes it and owns what its pointers hold.
struct DecodeResult {
    u32 shm_key;
    u32 num_packets;
    u32 start_offset;
    JsValue* start_cookie;
    char* start_cookie_str;
    u32 end_offset;
    JsValue* end_cookie;
    char* end_cookie_str;
    u8 end_cookie_not_valid;
    u32 stop_reason;
    u64 opcode_miss_addr;
    u64 opcode_miss_aid;
    char* error_description;
    u8 have_secondary_sync;
    u8 need_secondary_sync;
    u32 num_markers;
    u32 packet_offset;
    u32 bytestream_bytes;
    u32 trigger_packet_idx;
    u32 num_pids;
    i32 fixup_prevpid_offset;

    // Every field zero, fixup_prevpid_offset -1 (what the decode frame hands
    // to the decoder).
    void reset();
    // Frees the cookie values, the cookie texts and the error text.
    void freeOwned();
    JsValue* toJSON() const;
    bool fromJSON(const JsValue* obj);
};

// The overlap-marker JSON form ("timestamp", "start_pnum") read into a
// 40-byte marker record; the other fields are left as they are.
bool overlap_marker_from_json(const JsValue* obj, TracePacketMarker* marker);
bool overlap_marker_check_json(const JsValue* obj, const char* where, std::string* error);
JsValue* overlap_marker_to_json(const TracePacketMarker* marker);

// Replay and transcript state of the raw data: the replay flag, the
// descriptor of the transcript's data file read in replay (0 when none), the
// same file while a transcript is recorded (closed when none), which the
// transcript code sets; and, once replay has met a decode whose record the
// data file lacks (it ends before the record or inside it), why: the replay
// stops at that decode. Empty otherwise.
extern bool trace_replay_active;
extern int xscript_rawdata_file;
extern gen_output_file xscript_rawdata_out;
extern std::string trace_replay_stopped;

// The keys of the output buffers that a session made, one decimal number a
// line in the order they were made: written while a transcript is recorded,
// read by its replay, whose buffer made at the same place takes the key as
// the one the answers name and ShmDone compares. A transcript without the
// file (recorded before it was kept, or made by a tool) is replayed as it
// always was: ShmDone frees the buffer in use first, whatever its key.
struct OutputKeysFile {
    gen_output_file out;  // while recording (closed when not)
    FILE* in = nullptr;   // in replay; null without the file
    std::string path;     // of in
    u32 taken = 0;        // keys read so far
    bool failed = false;  // a key could not be read (said once)
};
extern OutputKeysFile xscript_output_keys;
