// Process entry of the trace plug-in.
#include "etm4/etm4_plugin.h"
#include "formats/config/config_file.h"
#include "host/standalone/plugin_main.h"
#include "ide/tracesvc/tp_router.h"
#include "util/ut_log.h"

int main(int argc, char** argv) {
    // The decoder and the log-statistics timer register themselves from
    // static initialisers; naming them here links their object files in.
    etm4_register_plugin();
    (void)&logStatsTimer;
    // Router mode: the service-router client, the TracePlugin service and
    // the whiteboard, registered here rather than from a static initialiser
    // so that the linker cannot drop them.
    trace_plugin_set_router(tracesvc_router());
    // The numbered switch table reads per-user switch groups through the
    // configuration-file reader.
    config_xswitch_install();
    return trace_plugin_main(argc, argv);
}
