// The records of a decode and their JSON forms.
#include "host/decode/decode_records.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include <sys/stat.h>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "formats/json/js_record.h"
#include "formats/json/js_value.h"
#include "host/decode/json_checks.h"
#include "host/decode/markers.h"

// Definitions of the replay and transcript state declared in the header. xscript_rawdata_file
// starts at 0, the value that means replay has no data file, and trace_replay_stopped starts
// empty, meaning replay has not stopped.
bool trace_replay_active = false;
int xscript_rawdata_file = 0;
gen_output_file xscript_rawdata_out;
std::string trace_replay_stopped;
OutputKeysFile xscript_output_keys;

// ---------------------------------------------------------------------------
// Initialisation record

#define INIT_FIELD(kind, member, name) JSON_RECORD_FIELD(TracePluginInitData, kind, member, name)

// Each descriptor ties a member of TracePluginInitData to its JSON key, and dotted keys such as
// "cpu_type.cpuMajorType" reach into the nested TraceCpuType as flat members. corbel_is_x86_64 has
// no entry, so it never appears in the JSON form; fromJSON sets it itself.
static const JsonFieldDescriptor init_data_fields[] = {
    INIT_FIELD(JSON_FIELD_I32, version, "version"),
    INIT_FIELD(JSON_FIELD_I32, core_num, "core_num"),
    INIT_FIELD(JSON_FIELD_I32, arch, "arch"),
    INIT_FIELD(JSON_FIELD_U32, cpu_type.cpuMajorType, "cpu_type.cpuMajorType"),
    INIT_FIELD(JSON_FIELD_U32, cpu_type.cpuMinorType, "cpu_type.cpuMinorType"),
    INIT_FIELD(JSON_FIELD_U32, cpu_type.cpuCoprocType, "cpu_type.cpuCoprocType"),
    INIT_FIELD(JSON_FIELD_BOOL, bigendian, "bigendian"),
    INIT_FIELD(JSON_FIELD_BOOL, bigendian_code, "bigendian_code"),
    INIT_FIELD(JSON_FIELD_BOOL, is_dsnap, "is_dsnap"),
    INIT_FIELD(JSON_FIELD_BOOL, supports_shmid, "supports_shmid"),
    INIT_FIELD(JSON_FIELD_I32, os, "os"),
    INIT_FIELD(JSON_FIELD_STRING, os_config_name, "os_config_name"),
    INIT_FIELD(JSON_FIELD_BOOL, have_os_config_name, "have_os_config_name"),
    INIT_FIELD(JSON_FIELD_BOOL, has_address_spaces, "has_address_spaces"),
    INIT_FIELD(JSON_FIELD_U64, dotsyscall_addr, "dotsyscall_addr"),
    INIT_FIELD(JSON_FIELD_I32, dotsyscall_inst_size, "dotsyscall_inst_size"),
    INIT_FIELD(JSON_FIELD_U64, rom_syscall_addr, "rom_syscall_addr"),
    INIT_FIELD(JSON_FIELD_U64, ASP_SockEmuCall_addr, "ASP_SockEmuCall_addr"),
    INIT_FIELD(JSON_FIELD_BOOL, is_KORVANTIS_version_10_or_later, "is_KORVANTIS_version_10_or_later"),
    INIT_FIELD(JSON_FIELD_U64, scheduler_start_addr, "scheduler_start_addr"),
    INIT_FIELD(JSON_FIELD_U64, scheduler_end_addr, "scheduler_end_addr"),
    INIT_FIELD(JSON_FIELD_U32, corbel_tspe_max, "corbel_tspe_max"),
    INIT_FIELD(JSON_FIELD_BOOL, corbel_can_accept_bytestream, "corbel_can_accept_bytestream"),
    INIT_FIELD(JSON_FIELD_BOOL, inval_mem_on_write_to_unknown, "inval_mem_on_write_to_unknown"),
    INIT_FIELD(JSON_FIELD_U32, corbel_min_bytestream_version, "corbel_min_bytestream_version"),
    INIT_FIELD(JSON_FIELD_U32, corbel_max_bytestream_version, "corbel_max_bytestream_version"),
};
// The count comes from the array's size, so adding a descriptor to init_data_fields needs no other
// change.
static const JsonRecordTable init_data_table = {
    (u32)(sizeof(init_data_fields) / sizeof(init_data_fields[0])), init_data_fields, nullptr};

// Zeroing the whole object also makes os_config_name null. This relies on the record being plain
// data apart from that one owned string.
TracePluginInitData::TracePluginInitData() {
    memset((void*)this, 0, sizeof(*this));
}

// The byte copy also copies the other record's os_config_name pointer, so it is replaced by a
// private duplicate. Without that, both records would free the same text when destroyed.
TracePluginInitData::TracePluginInitData(const TracePluginInitData& other) {
    memcpy((void*)this, (const void*)&other, sizeof(*this));
    os_config_name = gen_strdup(other.os_config_name);
}

// The duplicate is taken before the old text is freed and before memcpy overwrites the pointer.
// Freeing after the memcpy would free the other record's text instead of this one's.
TracePluginInitData& TracePluginInitData::operator=(const TracePluginInitData& other) {
    if (this != &other) {
        char* copy = gen_strdup(other.os_config_name);
        gen_free(os_config_name);
        memcpy((void*)this, (const void*)&other, sizeof(*this));
        os_config_name = copy;
    }
    return *this;
}

TracePluginInitData::~TracePluginInitData() {
    clear();
}

// Leaves the record as the constructor makes it, so the destructor and fromJSON can both reuse it.
void TracePluginInitData::clear() {
    gen_free(os_config_name);
    memset((void*)this, 0, sizeof(*this));
}

bool TracePluginInitData::checkJSON(const JsValue* obj, const char* where, std::string* error) {
    return json_check_record(obj, &init_data_table, where, error);
}

// Clearing first means members missing from obj end up zero and the old os_config_name is
// released. corbel_is_x86_64 is set after the clear because the table cannot fill it, so every
// record read from JSON carries 1 there.
bool TracePluginInitData::fromJSON(const JsValue* obj) {
    clear();
    corbel_is_x86_64 = 1;
    return json_deserialize(obj, &init_data_table, this);
}

// Written through the same table as fromJSON, so a round trip keeps exactly the table's fields and
// drops corbel_is_x86_64.
JsValue* TracePluginInitData::toJSON() const {
    return json_serialize(&init_data_table, this);
}

// ---------------------------------------------------------------------------
// Decode request

#define REQ_FIELD(kind, member, name) JSON_RECORD_FIELD(DecodeRequest, kind, member, name)

// The member target_state.start_tid.number travels under the key "target_state.start_tid.num", so
// member name and key differ here. target_state.stop_address has no entry and never travels in
// JSON.
static const JsonFieldDescriptor request_fields[] = {
    REQ_FIELD(JSON_FIELD_U32, shm_key, "shm_key"),
    REQ_FIELD(JSON_FIELD_U32, packet_offset, "packet_offset"),
    REQ_FIELD(JSON_FIELD_U32, num_packets, "num_packets"),
    REQ_FIELD(JSON_FIELD_U32, max_packets, "max_packets"),
    REQ_FIELD(JSON_FIELD_U32, trigger_packet, "trigger_packet"),
    REQ_FIELD(JSON_FIELD_BOOL, target_state.start_halted, "target_state.start_halted"),
    REQ_FIELD(JSON_FIELD_U64, target_state.start_address, "target_state.start_address"),
    REQ_FIELD(JSON_FIELD_BOOL, target_state.start_user, "target_state.start_user"),
    REQ_FIELD(JSON_FIELD_U64, target_state.start_tid.number, "target_state.start_tid.num"),
    REQ_FIELD(JSON_FIELD_U32, target_state.start_tid.type, "target_state.start_tid.type"),
    REQ_FIELD(JSON_FIELD_BOOL, target_state.stop_halted, "target_state.stop_halted"),
    REQ_FIELD(JSON_FIELD_BOOL, first_chunk, "first_chunk"),
    REQ_FIELD(JSON_FIELD_BOOL, real_first_chunk, "real_first_chunk"),
    REQ_FIELD(JSON_FIELD_BOOL, last_chunk, "last_chunk"),
    REQ_FIELD(JSON_FIELD_BOOL, shingle, "shingle"),
    REQ_FIELD(JSON_FIELD_BOOL, sparse, "sparse"),
    REQ_FIELD(JSON_FIELD_STRING, start_cookie, "start_cookie"),
    REQ_FIELD(JSON_FIELD_STRING, end_cookie, "end_cookie"),
    REQ_FIELD(JSON_FIELD_STRING, secondary_sync_cookie, "secondary_sync_cookie"),
    REQ_FIELD(JSON_FIELD_U64, last_timestamp, "last_timestamp"),
    REQ_FIELD(JSON_FIELD_BOOL, last_timestamp_set, "last_timestamp_set"),
    REQ_FIELD(JSON_FIELD_U64, bytes_to_end, "bytes_to_end"),
};
static const JsonRecordTable request_table = {
    (u32)(sizeof(request_fields) / sizeof(request_fields[0])), request_fields, nullptr};

// start_tid is not named here and is left to its own default constructor inside target_state.
DecodeRequest::DecodeRequest()
    : shm_key(0), packet_offset(0), num_packets(0), max_packets(0), trigger_packet(0), first_chunk(0),
      real_first_chunk(0), last_chunk(0), shingle(0), sparse(0), start_cookie(nullptr),
      end_cookie(nullptr), secondary_sync_cookie(nullptr), last_timestamp(0), last_timestamp_set(0),
      bytes_to_end(0) {}

// The three cookie texts are the only owned storage, which is why copying is deleted in the
// header.
DecodeRequest::~DecodeRequest() {
    freeCookies();
}

// The pointers are nulled after freeing so that a later fromJSON or the destructor does not free
// the same texts again.
void DecodeRequest::freeCookies() {
    gen_free(start_cookie);
    gen_free(end_cookie);
    gen_free(secondary_sync_cookie);
    start_cookie = end_cookie = secondary_sync_cookie = nullptr;
}

bool DecodeRequest::checkJSON(const JsValue* obj, const char* where, std::string* error) {
    return json_check_record(obj, &request_table, where, error);
}

bool DecodeRequest::fromJSON(const JsValue* obj) {
    // Texts already held would be overwritten by the reader: release them.
    freeCookies();
    // Cookies absent from obj stay null after the freeCookies above.
    return json_deserialize(obj, &request_table, this);
}

JsValue* DecodeRequest::toJSON() const {
    return json_serialize(&request_table, this);
}

// ---------------------------------------------------------------------------
// Decode info and result

DecodeInfo::DecodeInfo()
    : raw_length(0), raw_data(nullptr), timestamp_length(0), timestamps(nullptr), trigger_packet(0),
      first_chunk(0), real_first_chunk(0), last_chunk(0), last_timestamp(0), last_timestamp_set(0),
      bytes_to_end(0), start_cookie(nullptr), end_cookie(nullptr), secondary_sync_cookie(nullptr), error(nullptr),
      input_copy(nullptr), raw_source_known(false), raw_source_mode(0), raw_source_gid(0) {}

// raw_data and timestamps are not freed here; they point into input_copy or into the replay
// buffer, neither of which they own.
DecodeInfo::~DecodeInfo() {
    gen_free(error);
    gen_free(input_copy);
}

// The pointers are cleared together with the copy because they may point into it. The lengths go
// to zero so readers see an empty input rather than a dangling one. When the data lives in the
// replay buffer, that buffer itself is left alone.
void DecodeInfo::releaseInput() {
    gen_free(input_copy);
    input_copy = nullptr;
    raw_data = nullptr;
    raw_length = 0;
    timestamps = nullptr;
    timestamp_length = 0;
}

// The mask keeps only the permission bits and drops the file-type bits; for example, a segment
// with st_mode 0100640 gives 0640. If fstat fails, raw_source_known is still set, but with mode 0,
// so limitReaders then withholds every permission bit.
void DecodeInfo::noteRawSource(int fd) {
    // Bits that cannot be read give the group and others nothing.
    struct stat st;
    const bool seen = fstat(fd, &st) == 0;
    raw_source_known = true;
    raw_source_mode = seen ? u32(st.st_mode & 0777) : 0;
    raw_source_gid = seen ? u32(st.st_gid) : 0;
}

// Nothing is changed unless noteRawSource has run for this decode.
void DecodeInfo::limitReaders(gen_output_file* out) const {
    if (raw_source_known) gen_output_readable_as(out, raw_source_mode, raw_source_gid);
}

// Returning early keeps the first cause, so later failures of the same request neither replace nor
// leak it. The message is formatted only when it will actually be kept.
void DecodeInfo::setError(const char* format, ...) {
    if (error != nullptr) return;
    va_list args;
    va_start(args, format);
    error = gen_vsprintf_alloc(format, args);
    va_end(args);
}

// These are parsed JsValue trees, unlike the request's cookies, which are texts, so they are
// released with JsValue_Free rather than gen_free.
void DecodeInfo::freeCookies() {
    JsValue_Free(start_cookie);
    JsValue_Free(end_cookie);
    JsValue_Free(secondary_sync_cookie);
    start_cookie = end_cookie = secondary_sync_cookie = nullptr;
}

// Only the string forms of the cookies are in this table; start_cookie and end_cookie, the JsValue
// pointers, never travel.
#define RES_FIELD(kind, member, name) JSON_RECORD_FIELD(DecodeResult, kind, member, name)

static const JsonFieldDescriptor result_fields[] = {
    RES_FIELD(JSON_FIELD_U32, shm_key, "shm_key"),
    RES_FIELD(JSON_FIELD_U32, num_packets, "num_packets"),
    RES_FIELD(JSON_FIELD_U32, start_offset, "start_offset"),
    RES_FIELD(JSON_FIELD_STRING, start_cookie_str, "start_cookie_str"),
    RES_FIELD(JSON_FIELD_U32, end_offset, "end_offset"),
    RES_FIELD(JSON_FIELD_STRING, end_cookie_str, "end_cookie_str"),
    RES_FIELD(JSON_FIELD_BOOL, end_cookie_not_valid, "end_cookie_not_valid"),
    RES_FIELD(JSON_FIELD_U32, stop_reason, "stop_reason"),
    RES_FIELD(JSON_FIELD_U64, opcode_miss_addr, "opcode_miss_addr"),
    RES_FIELD(JSON_FIELD_U64, opcode_miss_aid, "opcode_miss_aid"),
    RES_FIELD(JSON_FIELD_STRING, error_description, "error_description"),
    RES_FIELD(JSON_FIELD_BOOL, have_secondary_sync, "have_secondary_sync"),
    RES_FIELD(JSON_FIELD_BOOL, need_secondary_sync, "need_secondary_sync"),
    RES_FIELD(JSON_FIELD_U32, num_markers, "num_markers"),
    RES_FIELD(JSON_FIELD_U32, packet_offset, "packet_offset"),
    RES_FIELD(JSON_FIELD_U32, bytestream_bytes, "bytestream_bytes"),
    RES_FIELD(JSON_FIELD_U32, trigger_packet_idx, "trigger_packet_idx"),
    RES_FIELD(JSON_FIELD_U32, num_pids, "num_pids"),
    RES_FIELD(JSON_FIELD_I32, fixup_prevpid_offset, "fixup_prevpid_offset"),
};
static const JsonRecordTable result_table = {
    (u32)(sizeof(result_fields) / sizeof(result_fields[0])), result_fields, nullptr};

// reset overwrites the pointers without freeing what they hold, so freeOwned must run first on a
// record that owns anything. fixup_prevpid_offset is set after the memset because the zeroing
// would otherwise leave it at 0 instead of -1.
void DecodeResult::reset() {
    memset((void*)this, 0, sizeof(*this));
    fixup_prevpid_offset = -1;
}

// Nulling every pointer after freeing lets reset or a second freeOwned follow without freeing
// twice.
void DecodeResult::freeOwned() {
    JsValue_Free(start_cookie);
    JsValue_Free(end_cookie);
    gen_free(start_cookie_str);
    gen_free(end_cookie_str);
    gen_free(error_description);
    start_cookie = end_cookie = nullptr;
    start_cookie_str = end_cookie_str = error_description = nullptr;
}

JsValue* DecodeResult::toJSON() const {
    return json_serialize(&result_table, this);
}

// Reads only the members listed in result_fields; the start_cookie and end_cookie values are not
// touched.
bool DecodeResult::fromJSON(const JsValue* obj) {
    return json_deserialize(obj, &result_table, this);
}

// ---------------------------------------------------------------------------
// Overlap markers: only the marker value and the packet number travel.

static const JsonFieldDescriptor marker_fields[] = {
    JSON_RECORD_FIELD(TracePacketMarker, JSON_FIELD_U64, timestamp, "timestamp"),
    JSON_RECORD_FIELD(TracePacketMarker, JSON_FIELD_U64, start_pnum, "start_pnum"),
};
// The count 2 is written out by hand, so it must be changed whenever an entry is added to
// marker_fields.
static const JsonRecordTable marker_table = {2, marker_fields, nullptr};

// Fills only timestamp and start_pnum, leaving the rest of the marker record as it was.
bool overlap_marker_from_json(const JsValue* obj, TracePacketMarker* marker) {
    return json_deserialize(obj, &marker_table, marker);
}

// Checks obj against the same two fields that overlap_marker_from_json reads, so it is meant to
// run before that call.
bool overlap_marker_check_json(const JsValue* obj, const char* where, std::string* error) {
    return json_check_record(obj, &marker_table, where, error);
}

// Writes only the two fields in marker_table.
JsValue* overlap_marker_to_json(const TracePacketMarker* marker) {
    return json_serialize(&marker_table, marker);
}
