// A small decoder for the stand-alone driver's tests and for the fixture
// program tools/hostfix/hostfix_plugin: every raw byte b becomes an Inst
// packet at base + 4 * b, where base is the configuration item "Test Base"
// plus the address of the symbol "test_symbol" plus 0x100 per address space
// of the application information, so that Configure, the symbol answers and
// AppInfoUpdated all show in the output. A byte 0xFE reports a trace problem,
// 0xFD prints a command-pane text, 0xFC ends the decode in front of it with
// stop reason Normal (the bytes from it on left over in the end offset, as a
// decoder that ends short without saying so answers).
//
// Its trace CPU answers the set-up requests itself, so that it initialises
// without a trace-CPU library.
#pragma once

#include <cstring>

#include "base/gen_mem.h"
#include "formats/json/jsonrpc.h"
#include "host/decode/decode_records.h"
#include "host/standalone/direct_driver.h"
#include "host/decode/packet_buffer.h"
#include "host/cpu/trace_cpu.h"
#include "host/plugin/trace_plugin.h"

namespace driver_test {

// Architecture number under which the decoder is registered.
constexpr i32 kTestArch = 77;

inline const char* fakeTraceCpuRpc(const char* request) {
    (void)request;
    return "{\"jsonrpc\": \"2.0\", \"result\": {\"Registers\": []}, \"id\": 0}";
}

class DriverTestDecoder : public TracePlugin {
public:
    DriverTestDecoder(TracePluginInterface* owner, const TracePluginInitData* init) : TracePlugin(owner, init) {
        setBufferSize(0x10000);
        addSymbolToLookup("test_symbol");
        JrService* rpc = new JrService;
        JrServiceInit(rpc, fakeTraceCpuRpc);
        TraceCpuEntryPoints entries;
        memset(&entries, 0, sizeof entries);
        entries.rpc = fakeTraceCpuRpc;
        trace_cpu = new TracePluginCpu(this, init_data.cpu_type, nullptr, rpc, 1, entries, nullptr);
    }

    const char* getArchName() override { return "Test"; }
    const char* getTargetDescription() override { return "test target"; }
    u32 getBytesPerUnit() override { return 1; }
    bool configure() override {
        configure_count++;
        return true;
    }
    void appInfoUpdated() override {
        TracePlugin::appInfoUpdated();
        app_info_updates++;
    }

    void decodeChunk(DecodeInfo* info, DecodeResult* result) override {
        u64 size = 0;
        const u64 base = config_items.getNum("Test Base") + symbolAddress() + 0x100u * (u64)app_info.num_address_spaces;
        result->end_offset = 0;
        for (u32 i = 0; i < info->raw_length; i++) {
            const u8 b = info->raw_data[i];
            if (b == 0xFC) {
                result->end_offset = info->raw_length - i;
                break;
            }
            if (b == 0xFE) notifyUserOfTraceProblem("test problem", "test_help");
            if (b == 0xFD && interface) interface->printToCommandPane(false, "test text");
            addInstPacket(base + 4u * b, 0xE1A00000u | b, 4, 1, 0, i, 0);
        }
        (void)size;
        result->num_packets = packet_ring->packetCount();
        result->stop_reason = DECODE_STOP_NORMAL;
        decodes++;
    }

    u64 symbolAddress() {
        for (const TracePluginSymbol* s = symbols_to_lookup; s; s = s->next) {
            if (!strcmp(s->name, "test_symbol")) return s->address;
        }
        return 0;
    }

    int configure_count = 0;
    int app_info_updates = 0;
    int decodes = 0;
};

inline TracePlugin* createDriverTestDecoder(TracePluginInterface* owner, const TracePluginInitData* init) {
    return new DriverTestDecoder(owner, init);
}

inline void registerDriverTestDecoder() {
    trace_decoder_register(kTestArch, createDriverTestDecoder);
}

}  // namespace driver_test
