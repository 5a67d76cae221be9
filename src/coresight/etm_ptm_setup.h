// Set-up of the user-visible options of ETMv1, ETMv3 and PTM trace units from
// their configuration code, system configuration and ID registers, which the
// trace server stores as hidden items: supported port modes and sizes,
// half-rate clocking, data capture and overflow prevention, and the ETM
// version number. They share the dependency rules of arm_config_items.h.
#pragma once

#include "base/gen_types.h"
#include "host/model/config_items.h"

// ETM version major * 100 + minor from the configuration code register and
// the ID register.
u32 TraceConfigItems_ComputeEtmVersion(u32 config_register, u32 id_register);
// The core's stored "ETM Version", else the version computed from its
// registers (stored as its "ETM Version" once the capabilities are read).
u32 TraceConfigItems_GetEtmVersion(TraceConfigItems* items, i32 core);

// Buffer and timestamp rules, the common per-core rules and the help keys.
void TraceConfigItems_UpdateCores(TraceConfigItems* items, const char* changed);
// Single ETMv1/ETMv3 targets (plain register items).
void TraceConfigItems_UpdateEtmPort(TraceConfigItems* items, const char* changed);
// ETMv3 targets, per core.
void TraceConfigItems_UpdateFromCapabilities(TraceConfigItems* items, const char* changed);
// PTM targets.
void TraceConfigItems_UpdatePtmFromCapabilities(TraceConfigItems* items, const char* changed);
