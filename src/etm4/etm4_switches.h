// Feature switches of the ETMv4 decoder, declared once here so that every
// decoder source that reads one shares the same record (include this header
// instead of declaring the switch again).
#pragma once

#include "base/gen_switch.h"

GSWITCH_DECLARE(ETM4NewDataSync, 1);
GSWITCH_DECLARE(ETM4CoresightTimestampsClearAfterTraceOn, 1);
GSWITCH_DECLARE(ETM4M7PexaTraceSupport, 1);
GSWITCH_DECLARE(ETM4IgnoreData, 0);
GSWITCH_DECLARE(ETM4PendingCSTimestampSpeedup, 1);
GSWITCH_DECLARE(AllowShingleDecodeWithoutSeparateStreams, 0);
GSWITCH_DECLARE(ETM4BetterDataSyncAfterInjectedStatus, 1);
GSWITCH_DECLARE(ETM4FilterDuplicateEvents, 1);
GSWITCH_DECLARE(ETM4LegacyDataQueueSize, 0);
