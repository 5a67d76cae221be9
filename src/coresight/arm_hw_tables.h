// ARM trace hardware tables and the item queries of the ETMv4 plug-in:
// the ETMv4 ID-register fields that the trace server stores as per-core
// items, the item template of the ETM/PTM configuration and capability
// records, and the questions the decoder asks of its item list (is a core
// traced, which timestamps apply, where the ETR buffer lies, which PMU events
// are traced).
#pragma once

#include "base/gen_types.h"
#include "host/model/config_items.h"

// One field of an ETMv4 ID register; its item holds the field's value per core.
struct EtmIdRegisterField {
    const char* item_name;      // "ETM4: trcidr0: instp0"
    const char* field_name;     // "trcidr0_instp0"
    const char* register_name;  // "trcidr0"
    u8 width;
    u8 lowest_bit;
};

inline constexpr i32 ETM4_ID_REGISTER_FIELD_COUNT = 30;
extern const EtmIdRegisterField ETM4_ID_REGISTER_FIELDS[ETM4_ID_REGISTER_FIELD_COUNT];

// The first field whose item name equals name (ignoring case), or null.
const EtmIdRegisterField* TraceConfigItems_FindIdRegisterField(const char* name);

// Scopes of the ETM template: fields of the configuration record (1) and of
// the capability record (2).
enum : i32 { ETM_TEMPLATE_SCOPE_CONFIG = 1, ETM_TEMPLATE_SCOPE_CAPS = 2 };
inline constexpr i32 ETM_TEMPLATE_ENTRY_COUNT = 57;

// Fills tmpl for the architecture code (entry 0 is the port-mode entry of that
// architecture); the template's help key is left as it was. Returns true.
// The entries are static and stay valid.
bool TraceConfigItems_GetEtmTemplate(u32 arch, TraceConfigItemTemplate& tmpl);

// The core's per-core "Enable Trace" exists and is Off.
bool TraceConfigItems_IsCoreTraceDisabled(const TraceConfigItems* items, i32 core);
// The core's "Enable Trace" and "Lanyard TraceSession" are both On.
bool TraceConfigItems_IsCoreInSession(const TraceConfigItems* items, i32 core);
// "Absolute Timestamps" is On and every core in the session has a plug-in
// that supports them.
bool TraceConfigItems_AbsoluteTimestampsUsable(const TraceConfigItems* items);
// The timestamps come from the trace probe.
bool TraceConfigItems_UsesProbeTimestamps(const TraceConfigItems* items);
// Base address of the ETR buffer: from the program's ETR buffer section,
// from the probe per sink, or the configured one.
u64 TraceConfigItems_GetEtrBaseAddress(const TraceConfigItems* items);
// Sets the hidden "Minimum Buffer Size" (and for an ETR sink "Buffer Size").
void TraceConfigItems_UpdateMinimumBufferSize(TraceConfigItems* items);

// PMU event item i (0 to 3) of the core: low 8 bits of its choice int, and
// whether that is non-zero / zero.
u8 TraceConfigItems_GetPmuEvent(const TraceConfigItems* items, i32 i, i32 core);
bool TraceConfigItems_PmuEventSet(const TraceConfigItems* items, i32 i, i32 core);
bool TraceConfigItems_PmuEventUnset(const TraceConfigItems* items, i32 i, i32 core);
// Row of an event number in the core's PMU event table (ARMv7-A/R when the
// core's "ARMv7a/r" is On, else ARMv8-A); 0 when not found.
u8 TraceConfigItems_PmuEventIndex(const TraceConfigItems* items, u32 event, i32 core);
