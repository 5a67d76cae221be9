// Shared fixtures of the CoreSight front-end tests: a recording client, a
// decoder built on the reformatter base that records the operations it is
// called with, packet readers and a builder of formatter frames.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/gen_xswitch.h"
#include "coresight/reformatter.h"
#include "host/decode/packet_buffer.h"
#include "host/decode/ts_packet.h"

namespace cstest {

class RecordingClient : public TracePluginInterface {
public:
    std::vector<std::string> once;
    std::vector<std::string> problems;

    void sendDecodeResponse(DecodeResult*) override {}
    void printToCommandPane(bool, const char*) override {}
    void printToCommandPaneOnce(int type, const char* text) override {
        once.push_back(std::to_string(type) + ":" + text);
    }
    void notifyUserOfTraceProblem(const char* message, const char* help_key) override {
        problems.push_back(std::string(message) + "|" + (help_key ? help_key : "(null)"));
    }
    void sendAddTaskInfo(const TraceTaskInfo*) override {}
};

inline TracePluginInitData initData(i32 core = 0) {
    TracePluginInitData d;
    d.arch = 44;
    d.core_num = core;
    return d;
}

// A decoder on the reformatter base. Optionally records the calls of the
// operations a decoder overrides (the base behaviour still runs).
class TestReformatter : public TracePluginReformatter {
public:
    TestReformatter(TracePluginInterface* owner, const TracePluginInitData* init)
        : TracePlugin(owner, init), TracePluginReformatter(owner, init) {}

    const char* getArchName() override { return "Test"; }
    const char* getTargetDescription() override { return "test target"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}

    void probeTrigger() override {
        calls.push_back("probeTrigger");
        TracePluginReformatter::probeTrigger();
    }
    u64 convertTimestamp(u64 ticks) override { return ticks * time_scale; }
    void traceStart() override {
        calls.push_back("traceStart");
        TracePluginReformatter::traceStart();
    }
    void statusChangedEx(u32 status, u32 pc) override {
        calls.push_back("statusChangedEx " + std::to_string(status) + " " + std::to_string(pc));
        TracePluginReformatter::statusChangedEx(status, pc);
    }
    void regInfo(u8 reg, u32 value) override {
        calls.push_back("regInfo " + std::to_string(reg) + " " + std::to_string(value));
        TracePluginReformatter::regInfo(reg, value);
    }
    void protocolError() override {
        calls.push_back("protocolError");
        TracePluginReformatter::protocolError();
    }
    void addAutotuneEvent() override {
        calls.push_back("addAutotuneEvent");
        TracePluginReformatter::addAutotuneEvent();
    }
    void probeDataCaptured(u32 value) override {
        calls.push_back("probeDataCaptured " + std::to_string(value) + " n=" + std::to_string(captured_count));
        TracePluginReformatter::probeDataCaptured(value);
    }
    void absoluteTimestampSeen(u64 t) override { calls.push_back("absoluteTimestampSeen " + std::to_string(t)); }
    void itmStimulus(u8 port, u32 value) override {
        calls.push_back("itmStimulus " + std::to_string(port) + " " + std::to_string(value));
    }
    void alternateTraceId(u8 id, const u8* bytes, u8 count) override {
        calls.push_back("alternateTraceId " + std::to_string(id) + " " + std::to_string(bytes[0]) + " " +
                        std::to_string(count));
    }
    bool acceptsWalltime() override { return accepts_walltime; }
    u64 currentTimestamp() override { return current_ts; }

    std::vector<std::string> calls;
    u64 time_scale = 1;
    bool accepts_walltime = false;
    u64 current_ts = 0;
};

inline std::vector<TS_Packet> packetsOf(TracePlugin& p) {
    std::vector<TS_Packet> out;
    TS_Packet_Buf* b = p.packet_ring;
    if (b == nullptr) return out;
    for (TS_Packet* q = b->packets(); (u8*)q < b->cursor; q++) out.push_back(*q);
    return out;
}

// The output as lines: "E<n>" for an Event packet, the joined text of a
// String packet and its continuations, "W<s>.<us>@<t>" for a wall-clock sync.
inline std::vector<std::string> linesOf(TracePlugin& p) {
    std::vector<std::string> out;
    for (const TS_Packet& q : packetsOf(p)) {
        std::string piece((const char*)q.u.rawdata, strnlen((const char*)q.u.rawdata, 16));
        if (q.type == TS_PKT_EVENT)
            out.push_back("E" + std::to_string(q.u.event));
        else if (q.type == TS_PKT_STRING)
            out.push_back(piece);
        else if (q.type == TS_PKT_STRING_CONT && !out.empty())
            out.back() += piece;
        else if (q.type == TS_PKT_WALLCLOCK_SYNC)
            out.push_back("W" + std::to_string(u64(q.u.clock_sync.seconds)) + "." +
                          std::to_string(u64(q.u.clock_sync.microseconds)) + "@" +
                          std::to_string(q.u.clock_sync.timetag));
        else
            out.push_back("T" + std::to_string(q.type));
    }
    return out;
}

inline void clearOutput(TracePlugin& p) { p.packet_ring->cursor = p.packet_ring->base; }

inline ProbeRecord record(std::initializer_list<u8> bytes) {
    ProbeRecord r{};
    size_t i = 0;
    for (u8 b : bytes) r.bytes[i++] = b;
    return r;
}

// Fixture: a test decoder with a packet buffer, raw packets shown as text.
class ReformatterTest : public ::testing::Test {
protected:
    void SetUp() override {
        gen_switch_table_init();
        data = initData();
        plugin = new TestReformatter(&client, &data);
        plugin->createPacketRing(false);
        plugin->display_raw_packets = 1;
    }
    void TearDown() override {
        delete plugin;
        gen_switch_table_init();
    }
    std::vector<std::string> lines() { return linesOf(*plugin); }

    RecordingClient client;
    TracePluginInitData data;
    TestReformatter* plugin = nullptr;
};

// ---------------------------------------------------------------------------
// Formatter frames. A frame is written as 15 byte slots and the auxiliary
// byte; these helpers name the slot contents.

struct Frame {
    u8 b[16] = {};
};

// An ID byte for an even slot.
constexpr u8 idByte(u8 id) { return u8((id << 1) | 1); }

}  // namespace cstest
