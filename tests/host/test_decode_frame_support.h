// A tiny decoder for tests of the decode frame and the plug-in services: its
// chunk routine runs a script given by the test, and a client that records
// what the plug-in sends.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "host/decode/decode_records.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"
#include "formats/json/js_value.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

// Keeps a copy of one DecodeResult's fields that outlives the result itself. A null cookie or
// error pointer becomes an empty string, so has_error is what tells a missing error apart from an
// error whose text is empty.
struct RecordedResponse {
    u32 shm_key = 0;
    u32 num_packets = 0;
    u32 stop_reason = 0;
    u32 num_markers = 0;
    u32 packet_offset = 0;
    u32 trigger_packet_idx = 0;
    i32 fixup_prevpid_offset = 0;
    std::string start_cookie;
    std::string end_cookie;
    std::string error;
    bool has_error = false;
};

// Stands in as the plug-in's client. Each callback appends what it is given to a public vector, in
// call order, and a null text becomes an empty string.
class RecordingClient : public TracePluginInterface {
public:
    // The cookie and error texts are copied into std::string, so a record stays valid after the
    // caller frees or reuses r.
    void sendDecodeResponse(DecodeResult* r) override {
        RecordedResponse x;
        x.shm_key = r->shm_key;
        x.num_packets = r->num_packets;
        x.stop_reason = r->stop_reason;
        x.num_markers = r->num_markers;
        x.packet_offset = r->packet_offset;
        x.trigger_packet_idx = r->trigger_packet_idx;
        x.fixup_prevpid_offset = r->fixup_prevpid_offset;
        x.start_cookie = r->start_cookie_str ? r->start_cookie_str : "";
        x.end_cookie = r->end_cookie_str ? r->end_cookie_str : "";
        // The flag is taken from the pointer, not the text, so an error given as "" still counts
        // as an error.
        x.has_error = r->error_description != nullptr;
        x.error = r->error_description ? r->error_description : "";
        responses.push_back(x);
    }
    // Both pane callbacks append to the same vector and drop their first argument, so a test
    // cannot tell a "once" message from an ordinary one.
    void printToCommandPane(bool, const char* text) override { pane.push_back(text ? text : ""); }
    void printToCommandPaneOnce(int, const char* text) override { pane.push_back(text ? text : ""); }
    void notifyUserOfTraceProblem(const char* message, const char*) override {
        problems.push_back(message ? message : "");
    }
    void sendAddTaskInfo(const TraceTaskInfo* task) override {
        // Of the task, only its id number and its name (empty when null) are kept.
        tasks.push_back({task->_tid_tcs_id.number, task->name ? task->name : ""});
    }

    std::vector<RecordedResponse> responses;
    std::vector<std::string> pane;
    std::vector<std::string> problems;
    std::vector<std::pair<u64, std::string>> tasks;
};

// A plug-in of one byte per unit. Its decodeChunk counts each call and runs the test's script, if
// one is set. The other overrides only remember what the frame passed them.
class ScriptPlugin : public TracePlugin {
public:
    using Script = std::function<void(ScriptPlugin&, DecodeInfo*, DecodeResult*)>;

    explicit ScriptPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init) {}
    const char* getArchName() override { return "script"; }
    const char* getTargetDescription() override { return "script target"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo* info, DecodeResult* result) override {
        // The count goes up even when no script is set.
        chunks++;
        if (script) script(*this, info, result);
    }
    void rawDataCopied(DecodeInfo* info) override {
        // Both the address and a copy of the bytes are kept, so a test can check where the frame's
        // copy lay as well as what it held.
        copied_from = info->raw_data;
        copied_bytes.assign(info->raw_data, info->raw_data + info->raw_length);
    }
    bool restoreState(JsValue* cookie) override {
        // Only the pointer is kept, and the call always reports success.
        restored_cookie = cookie;
        return true;
    }

    // The end of a chunk as a decoder ends it: every packet valid, the given
    // reason.
    void finish(DecodeResult* result, u32 reason) {
        // outputItemCount() is the number of packets added so far in this chunk, so all of them
        // are reported as valid.
        result->num_packets = outputItemCount();
        result->stop_reason = reason;
    }
    void insts(int n, u64 timestamp, u64 address = 0x1000) {
        // Addresses step by 4 and all packets share one timestamp. For example, insts(3, 50) adds
        // packets at 0x1000, 0x1004 and 0x1008, each at time 50.
        for (int i = 0; i < n; i++) addInstPacket(address + 4 * static_cast<u64>(i), 0xE1A00000, 4, 1, 0, timestamp, 0);
    }

    Script script;
    int chunks = 0;
    const u8* copied_from = nullptr;
    std::vector<u8> copied_bytes;
    JsValue* restored_cookie = nullptr;
};

// The packets of the current packet buffer.
inline std::vector<TS_Packet> bufferPackets(const TracePlugin& tp) {
    const TS_Packet_Buf* b = tp.packet_ring;
    // With no packet ring, the result is an empty list rather than a dereference of null.
    if (b == nullptr) return {};
    return std::vector<TS_Packet>(b->packets(), b->packets() + b->packetCount());
}

// The text of the String packet at index i and its continuations.
inline std::string textAt(const std::vector<TS_Packet>& v, size_t i) {
    std::string s;
    // An index out of range, or a packet that is not a String, yields this marker text instead of
    // failing.
    if (i >= v.size() || v[i].type != TS_PKT_STRING) return "<no string>";
    do {
        // Each packet carries at most 16 bytes. strnlen stops at a NUL or at 16, so a full piece
        // without a NUL is still read whole. For example, a 20-character text takes 16 bytes from
        // the first packet and 4 from its continuation.
        s.append(reinterpret_cast<const char*>(v[i].u.rawdata),
                 strnlen(reinterpret_cast<const char*>(v[i].u.rawdata), 16));
        i++;
    } while (i < v.size() && v[i].type == TS_PKT_STRING_CONT);
    return s;
}

// Every text of the packets, in order.
inline std::vector<std::string> texts(const std::vector<TS_Packet>& v) {
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].type == TS_PKT_STRING) out.push_back(textAt(v, i));
    return out;
}

// Event numbers of the packets, in order.
inline std::vector<u32> eventsOf(const std::vector<TS_Packet>& v) {
    std::vector<u32> out;
    for (const TS_Packet& p : v)
        if (p.type == TS_PKT_EVENT) out.push_back(p.u.event);
    return out;
}

// The library's compact text of a JSON text (member order kept).
inline std::string canonicalJson(const char* text) {
    UTString error;
    JsValue* v = JsParse(text, &error);
    // A text that does not parse gives this marker, so a comparison fails instead of crashing.
    if (v == nullptr) return "<bad json>";
    UTStrBuf out;
    JsValue_Write(&out, v);
    JsValue_Free(v);
    // The buffer's text may be null; that case becomes an empty string.
    return out.c_str() ? out.c_str() : "";
}
