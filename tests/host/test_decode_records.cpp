// Decode records: JSON forms of the initialisation record, decode requests,
// results and overlap markers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/decode/markers.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

namespace {

// On a parse failure, the parser's message is reported as a non-fatal test failure, and null is
// still returned to the caller.
JsValue* parse(const char* text) {
    UTString error;
    JsValue* v = JsParse(text, &error);
    EXPECT_NE(v, nullptr) << error.c_str();
    return v;
}

// Names are taken in stored order, so a comparison also checks the order. obj must be an object.
std::vector<std::string> memberNames(const JsValue* obj) {
    std::vector<std::string> names;
    for (u32 i = 0; i < obj->count; i++) names.push_back(obj->value.members[i]->name);
    return names;
}

// The writer puts spaces around colons and braces, as the marker test's expected text shows.
std::string text(const JsValue* v) {
    UTStrBuf out;
    JsValue_Write(&out, v);
    return out.c_str();
}

}  // namespace

// fromJSON clears every field before reading. The values preset here (7, 0x1234, "old") show that
// absent members become zero rather than being kept, and corbel_is_x86_64 ends up 1 even though
// the JSON says false.
TEST(InitData, FromJsonClearsEverythingFirstAndAlwaysMarksX86_64) {
    TracePluginInitData d;
    d.corbel_is_x86_64 = 0;
    d.core_num = 7;
    d.os_config_name = gen_strdup("old");
    d.scheduler_end_addr = 0x1234;

    JsValue* v = parse(
        "{\"arch\":44,\"cpu_type.cpuMajorType\":16,\"cpu_type.cpuCoprocType\":3,\"bigendian_code\":true,"
        "\"os\":10,\"os_config_name\":\"pexa\",\"dotsyscall_addr\":18446744073709551615,"
        "\"dotsyscall_inst_size\":-2,\"corbel_max_bytestream_version\":6,\"corbel_is_x86_64\":false}");
    ASSERT_TRUE(d.fromJSON(v));
    JsValue_Free(v);

    EXPECT_EQ(d.corbel_is_x86_64, 1);
    EXPECT_EQ(d.core_num, 0);               // absent: cleared, not kept
    EXPECT_EQ(d.scheduler_end_addr, 0u);
    EXPECT_EQ(d.arch, 44);
    EXPECT_EQ(d.cpu_type.cpuMajorType, 16u);
    EXPECT_EQ(d.cpu_type.cpuMinorType, 0u);
    EXPECT_EQ(d.cpu_type.cpuCoprocType, 3u);
    EXPECT_EQ(d.bigendian_code, 1);
    EXPECT_EQ(d.os, 10);
    ASSERT_NE(d.os_config_name, nullptr);
    EXPECT_STREQ(d.os_config_name, "pexa");
    // 18446744073709551615 is the largest u64, so it must be read without loss, as all bits set.
    EXPECT_EQ(d.dotsyscall_addr, ~(u64)0);
    EXPECT_EQ(d.dotsyscall_inst_size, -2);
    EXPECT_EQ(d.corbel_max_bytestream_version, 6u);
}

// toJSON writes a fixed set of members in a fixed order, and reading that output back restores the
// fields set here.
TEST(InitData, JsonFormHasTheTwentySixMembersInOrderAndRoundTrips) {
    TracePluginInitData d;
    d.version = 3;
    d.arch = 44;
    // The braces fill major, minor and coproc in that order; the minor value 2 is what is checked
    // after the round trip.
    d.cpu_type = {16, 2, 1};
    d.os = 10;
    d.os_config_name = gen_strdup("cfg");
    d.has_address_spaces = 1;
    d.scheduler_start_addr = 0x8000;
    d.scheduler_end_addr = 0x9000;
    d.corbel_tspe_max = 70;
    d.corbel_can_accept_bytestream = 1;
    d.corbel_min_bytestream_version = 6;

    JsValue* v = d.toJSON();
    const std::vector<std::string> expected = {
        "version", "core_num", "arch", "cpu_type.cpuMajorType", "cpu_type.cpuMinorType",
        "cpu_type.cpuCoprocType", "bigendian", "bigendian_code", "is_dsnap", "supports_shmid", "os",
        "os_config_name", "have_os_config_name", "has_address_spaces", "dotsyscall_addr",
        "dotsyscall_inst_size", "rom_syscall_addr", "ASP_SockEmuCall_addr", "is_KORVANTIS_version_10_or_later",
        "scheduler_start_addr", "scheduler_end_addr", "corbel_tspe_max", "corbel_can_accept_bytestream",
        "inval_mem_on_write_to_unknown", "corbel_min_bytestream_version", "corbel_max_bytestream_version"};
    EXPECT_EQ(memberNames(v), expected);

    TracePluginInitData back;
    ASSERT_TRUE(back.fromJSON(v));
    JsValue_Free(v);
    EXPECT_EQ(back.version, 3);
    EXPECT_EQ(back.cpu_type.cpuMinorType, 2u);
    EXPECT_STREQ(back.os_config_name, "cfg");
    EXPECT_EQ(back.has_address_spaces, 1);
    EXPECT_EQ(back.scheduler_start_addr, 0x8000u);
    EXPECT_EQ(back.corbel_tspe_max, 70u);
    EXPECT_EQ(back.corbel_min_bytestream_version, 6u);
}

// Copy construction and assignment each duplicate os_config_name. Writing into a's text changes
// neither copy. Self-assignment must not free the text before it is copied.
TEST(InitData, CopiesOwnTheirConfigurationName) {
    TracePluginInitData a;
    a.os_config_name = gen_strdup("first");
    a.core_num = 2;
    TracePluginInitData b(a);
    TracePluginInitData c;
    c.os_config_name = gen_strdup("replaced");
    c = a;
    ASSERT_NE(b.os_config_name, a.os_config_name);
    ASSERT_NE(c.os_config_name, a.os_config_name);
    a.os_config_name[0] = 'X';
    EXPECT_STREQ(b.os_config_name, "first");
    EXPECT_STREQ(c.os_config_name, "first");
    EXPECT_EQ(c.core_num, 2);
    TracePluginInitData& same = c;
    // Through a reference, so the compiler does not flag the self-assignment.
    c = same;  // self-assignment keeps the text
    EXPECT_STREQ(c.os_config_name, "first");
}

// Only flat, dotted keys are read. Fields with no member in the JSON keep their earlier values,
// which is why stop_address and the id's type and uniquifier survive.
TEST(DecodeRequestJson, ReadsTheFlatMembersAndLeavesWhatIsMissing) {
    DecodeRequest r;
    r.target_state.start_tid = TCS_ID(5, TCS_ENTITY_THREAD, 9, true);
    r.target_state.stop_address = 0xABC;
    JsValue* v = parse(
        "{\"shm_key\":17,\"packet_offset\":4,\"num_packets\":100,\"max_packets\":4096,\"trigger_packet\":12,"
        "\"target_state.start_halted\":true,\"target_state.start_address\":4096,"
        "\"target_state.start_tid.num\":77,\"first_chunk\":true,\"last_chunk\":true,\"shingle\":true,"
        "\"start_cookie\":\"{\\\"a\\\":1}\",\"end_cookie\":\"\",\"last_timestamp\":99,"
        "\"last_timestamp_set\":true,\"bytes_to_end\":123456789012,"
        "\"target_state\":{\"start_user\":true}}");
    ASSERT_TRUE(r.fromJSON(v));
    JsValue_Free(v);
    EXPECT_EQ(r.shm_key, 17u);
    EXPECT_EQ(r.packet_offset, 4u);
    EXPECT_EQ(r.num_packets, 100u);
    EXPECT_EQ(r.max_packets, 4096u);
    EXPECT_EQ(r.trigger_packet, 12u);
    EXPECT_EQ(r.target_state.start_halted, 1);
    EXPECT_EQ(r.target_state.start_address, 4096u);
    EXPECT_EQ(r.target_state.start_user, 0);  // a nested object is not a dotted key
    EXPECT_EQ(r.target_state.start_tid.number, 77u);
    // No type member: the constructed id keeps its type and the fields that
    // have no JSON form.
    EXPECT_EQ(r.target_state.start_tid.type, (u32)TCS_ENTITY_THREAD);
    EXPECT_EQ(r.target_state.start_tid.uniquifier, 9u);
    EXPECT_EQ(r.target_state.stop_address, 0xABCu);
    EXPECT_EQ(r.first_chunk, 1);
    // real_first_chunk has no member here, so it keeps its value of 0.
    EXPECT_EQ(r.real_first_chunk, 0);
    EXPECT_EQ(r.last_chunk, 1);
    EXPECT_EQ(r.shingle, 1);
    EXPECT_STREQ(r.start_cookie, "{\"a\":1}");
    ASSERT_NE(r.end_cookie, nullptr);
    // An empty cookie string is kept as empty text, not null. By contrast, the absent
    // secondary_sync_cookie stays null.
    EXPECT_STREQ(r.end_cookie, "");
    EXPECT_EQ(r.secondary_sync_cookie, nullptr);
    EXPECT_EQ(r.last_timestamp, 99u);
    EXPECT_EQ(r.bytes_to_end, 123456789012u);

    // Reading again into the same request replaces the cookie texts.
    JsValue* again = parse("{\"start_cookie\":\"{}\"}");
    ASSERT_TRUE(r.fromJSON(again));
    JsValue_Free(again);
    EXPECT_STREQ(r.start_cookie, "{}");
}

TEST(DecodeRequestJson, WritesTwentyTwoMembers) {
    DecodeRequest r;
    r.target_state.start_tid = TCS_ID(3, TCS_ENTITY_THREAD);
    r.secondary_sync_cookie = gen_strdup("{}");
    JsValue* v = r.toJSON();
    // 22 members. Positions 8 and 9 show that the thread id is written as two members: its number
    // first, then its type.
    EXPECT_EQ(v->count, 22u);
    const std::vector<std::string> names = memberNames(v);
    EXPECT_EQ(names.front(), "shm_key");
    EXPECT_EQ(names[8], "target_state.start_tid.num");
    EXPECT_EQ(names[9], "target_state.start_tid.type");
    EXPECT_EQ(names.back(), "bytes_to_end");
    u32 type = 0;
    EXPECT_TRUE(JsValue_ObjGetUint32(v, "target_state.start_tid.type", &type));
    EXPECT_EQ(type, (u32)TCS_ENTITY_THREAD);
    JsValue_Free(v);
}

TEST(DecodeResultJson, ResetAndTheNineteenMembers) {
    DecodeResult r;
    // Filling every byte with 0xA5 first shows that reset sets each checked field itself, rather
    // than relying on zeroed memory.
    memset((void*)&r, 0xA5, sizeof(r));
    r.reset();
    // After reset, this field is -1, not 0.
    EXPECT_EQ(r.fixup_prevpid_offset, -1);
    EXPECT_EQ(r.start_cookie, nullptr);
    EXPECT_EQ(r.error_description, nullptr);
    EXPECT_EQ(r.num_packets, 0u);

    r.shm_key = 9;
    r.num_packets = 1000;
    r.stop_reason = DECODE_STOP_OPCODE_MISS;
    r.opcode_miss_addr = 0xFFFFFFFF80001000ull;
    // The escaped quotes must survive both writing and reading back.
    r.error_description = gen_strdup("bad \"sync\"");
    r.end_cookie_str = gen_strdup("{\"x\":2}");
    r.num_markers = 3;
    r.fixup_prevpid_offset = 64;
    JsValue* v = r.toJSON();
    const std::vector<std::string> expected = {
        "shm_key", "num_packets", "start_offset", "start_cookie_str", "end_offset", "end_cookie_str",
        "end_cookie_not_valid", "stop_reason", "opcode_miss_addr", "opcode_miss_aid", "error_description",
        "have_secondary_sync", "need_secondary_sync", "num_markers", "packet_offset", "bytestream_bytes",
        "trigger_packet_idx", "num_pids", "fixup_prevpid_offset"};
    EXPECT_EQ(memberNames(v), expected);

    DecodeResult back;
    back.reset();
    ASSERT_TRUE(back.fromJSON(v));
    JsValue_Free(v);
    // The stop reason travels as a plain number; DECODE_STOP_OPCODE_MISS is read back as 2.
    EXPECT_EQ(back.stop_reason, 2u);
    EXPECT_EQ(back.opcode_miss_addr, 0xFFFFFFFF80001000ull);
    EXPECT_STREQ(back.error_description, "bad \"sync\"");
    EXPECT_STREQ(back.end_cookie_str, "{\"x\":2}");
    EXPECT_EQ(back.fixup_prevpid_offset, 64);
    // freeOwned releases the owned strings and sets the pointers to null, as the check on r shows.
    back.freeOwned();
    r.freeOwned();
    EXPECT_EQ(r.error_description, nullptr);
}

// Only timestamp and start_pnum are read and written. Other members in the JSON are ignored, and
// the marker's other fields keep what they held.
TEST(OverlapMarkerJson, OnlyValueAndPacketNumberTravel) {
    TracePacketMarker m;
    // Zeroing first gives the untouched fields known values to compare against.
    memset(&m, 0, sizeof(m));
    m.prev_timetag = 5;
    m.next_timetag = ~(u64)0;
    JsValue* v = parse("{\"timestamp\":1000,\"start_pnum\":42,\"prev_timetag\":7,\"byte_offset\":3}");
    ASSERT_TRUE(overlap_marker_from_json(v, &m));
    JsValue_Free(v);
    EXPECT_EQ(m.timestamp, 1000u);
    EXPECT_EQ(m.start_pnum, 42u);
    EXPECT_EQ(m.prev_timetag, 5u);
    EXPECT_EQ(m.byte_offset, 0u);
    EXPECT_EQ(m.next_timetag, ~(u64)0);

    JsValue* out = overlap_marker_to_json(&m);
    EXPECT_EQ(text(out), "{ \"timestamp\" : 1000, \"start_pnum\" : 42 }");
    JsValue_Free(out);
}
