// The program entry of the trace plug-in and its start-up modes: router mode
// (served through the IDE's service router), stand-alone from an
// initialisation file with JSON messages on standard input (optionally
// recording a transcript), and replay of a recorded transcript.
#pragma once

#include "base/gen_types.h"

struct JsValue;
class RetryHandler;

// What router mode needs of the messaging layer. The messaging layer
// registers one of these (trace_plugin_set_router) during its static
// initialisation; without one the process has no router mode.
struct TracePluginRouter {
    // True when the command line asks for a router connection.
    bool (*hasServiceRouterArgs)(int argc, char** argv);
    // Creates the process-wide router client, takes its options off the
    // command line, connects and registers; false on failure.
    bool (*startup)(int* argc, char** argv);
    // Connects the whiteboard client through the router (failure is not fatal).
    void (*connectWhiteBoard)(RetryHandler* retry);
    // Creates the service factory of "TraceArchPlugin.ETM4" and hands it to
    // the router client, which owns it from then on.
    void (*registerTraceService)();
    // The stop rule of the main loop: true once the router connection is
    // gone, or once a client has been served and no connection is left but
    // the whiteboard's (while that one exists).
    bool (*serviceEnded)();
    // Why the router connection was lost (its transport's failure); null
    // while it lives or when this process asked to disconnect.
    const char* (*routerLost)();
    // Disconnects and deletes the router client.
    void (*destroyGlobal)();
    // After destroyGlobal: whether a recording of the run ("-transcript_dir")
    // failed, which was said when it did; the run then ends with exit code
    // 1. Null: nothing is recorded.
    bool (*recordingFailed)();
};

void trace_plugin_set_router(const TracePluginRouter* router);
const TracePluginRouter* trace_plugin_get_router();

// Returns a new JSON object describing the plug-in's capabilities; the
// decoder registers it during static initialisation. Null: none.
typedef JsValue* (*trace_version_info_fn)();
extern trace_version_info_fn version_info_provider;

// The name of the one service the plug-in offers.
extern const char* const TRACE_PLUGIN_SERVICE_NAME;  // "TraceArchPlugin.ETM4"

// The whole entry: starts the library (gen_init) and runs trace_plugin_run.
int trace_plugin_main(int argc, char** argv);

// Everything after the library's start: switch table, message hooks, the
// version option and the chosen mode. Returns the process's exit code.
int trace_plugin_run(int* argc, char** argv);

// One pass of the event loop: idle callbacks, due timers, then a wait of at
// most 1000 ms for socket and handle activity.
void trace_plugin_loop_pass();

// The main loop of router mode: passes of the event loop until the router
// says the service has ended. 0 when it ended because the clients are gone;
// 1 when the router connection was lost, with "The connection to the
// ServiceRouter was lost: <reason>." reported first as an error that ends
// the run (on standard error, whatever client is served).
int trace_plugin_serve(const TracePluginRouter* router);

// True when one of the arguments before the last is a router option
// ("-connect_servicerouter", "-sr_connect_servicerouter_host",
// "-sr_connect_servicerouter_port").
bool trace_plugin_has_router_args(int argc, char** argv);
