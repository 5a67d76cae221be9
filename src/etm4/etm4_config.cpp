// TracePluginETM4: configuration from the trace configuration items.
#include "etm4/etm4_config.h"

#include "etm4/etm4_plugin.h"

TraceSinkInfo etm4_record_from_word(u32 value) {
    TraceSinkInfo info{};
    const u32 low = value & 0xF;
    switch (low) {
    case 12:
        info.kind = 0;
        info.base_address = 1;
        info.index = -1;
        break;
    case 13:
        info.kind = 0;
        info.base_address = 0xFFFFFFFF;
        info.index = -1;
        break;
    case 14:
        info.kind = 0;
        info.base_address = value & ~0xFFFu;
        info.index = -1;
        break;
    case 15:
        info.kind = 1;
        info.base_address = 0xFFFFFFFF;
        info.index = -1;
        break;
    default:
        info.kind = i32(low < 6 ? low : 6);
        info.base_address = value & ~0xFFFu;
        info.index = i16((value >> 4) & 0xFF);
        break;
    }
    return info;
}

bool TracePluginETM4::configure() { return TracePluginReformatter::configure(); }

void TracePluginETM4::appInfoUpdated() { TracePlugin::appInfoUpdated(); }

bool TracePluginETM4::checkConfigItemChange(const char* changed_name, TraceConfigItems* items_in,
                                            TraceConfigItems* items_out, char** error_text) {
    return TracePlugin::checkConfigItemChange(changed_name, items_in, items_out, error_text);
}
