// A decoder on the reformatter base for the front-end benchmarks: it decodes
// nothing itself, has an output buffer of the default size (524,288
// packets), and counts the injected events delivered to it, adding their
// packets (an Event and its text, three) when `output_events` is set.
#pragma once

#include "coresight/reformatter.h"
#include "host/decode/packet_buffer.h"

class BenchReformatter : public TracePluginReformatter {
public:
    explicit BenchReformatter(const TracePluginInitData* init)
        : TracePlugin(nullptr, init), TracePluginReformatter(nullptr, init) {
        createPacketRing(false);
    }
    const char* getArchName() override { return "bench"; }
    const char* getTargetDescription() override { return "bench"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
    void handleInjectedEvent(int type, const ProbeRecord* record) override {
        injected++;
        if (output_events) TracePluginReformatter::handleInjectedEvent(type, record);
    }
    u64 injected{};
    bool output_events{};
};
