// Router mode of the program.
#include "ide/tracesvc/tp_router.h"

#include <cstring>
#include <string>

#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "ide/tracesvc/tp_service.h"
#include "ide/tracesvc/tp_transcript.h"
#include "ide/whiteboard/wb_client.h"

// Registers under TRACE_PLUGIN_SERVICE_NAME; the router then calls createService for each
// connection it hands to this program.
TracePlugin_ServiceFactory::TracePlugin_ServiceFactory() : ServiceFactory(TRACE_PLUGIN_SERVICE_NAME, -1, true) {}

QTPSpecClass* TracePlugin_ServiceFactory::createService(QTPTransport* transport, i32 service_rn, i32 remote_rn) {
    return new TracePluginQTP(transport, service_rn, remote_rn);
}

namespace {

TracePlugin_ServiceFactory* g_factory = nullptr;
// Starts true so that a run with no recordings does not report a failure; destroyGlobal overwrites
// it with the result of finishing the recordings.
bool g_recordings_whole = true;  // every recording of the run was whole

// ---- the whiteboard's service connection ----

bool wbConnect(QTPSpecClass* endpoint, RetryHandler* retry, QTPStatus* status) {
    ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny();
    // Without a router there is nothing to connect through, so this fails without touching status.
    if (!p) return false;
    bool found = false, accepted = false;
    std::string why;
    const bool ok = p->requestServiceConnection("WhiteBoard", endpoint, &found, &accepted, retry, nullptr, false,
                                                false, false, false, &why);
    // The status is set only on failure and only when the caller passed one; the router's reason
    // is preferred, with a fixed text when it gave none.
    if (!ok && status) status->set(QTP_ERR_CONNECTION, why.empty() ? "WhiteBoard service not connected" : why.c_str());
    return ok;
}

void wbDrop(QTPSpecClass* endpoint) {
    if (ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny()) p->dropServiceConnection(endpoint, nullptr, true);
}

bool wbLaunchedByRouter() {
    ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny();
    return p && p->wasLaunchedByServiceRouter();
}

// ---- the table ----

bool hasArgs(int argc, char** argv) { return ServiceRouter_Proxy::hasServiceRouterArgs(argc, argv); }

// "-transcript_dir DIR" among the arguments left after the router's own
// records the sessions (see tp_transcript.h).
void takeTranscriptOption(int* argc, char** argv) {
    // Stops one short of argc so that the option always has a value after it; only the first
    // occurrence is taken.
    for (int i = 1; i + 1 < *argc; i++) {
        if (!argv[i] || strcmp(argv[i], "-transcript_dir") != 0) continue;
        TracePluginTranscript::setDirectory(argv[i + 1]);
        // Shifts the tail left by two, including the terminating argv[argc]; with argc 5 and the
        // option at 2, argv[2] gets argv[4], argv[3] gets argv[5], and argc becomes 3.
        for (int j = i; j + 2 <= *argc; j++) argv[j] = argv[j + 2];
        *argc -= 2;
        return;
    }
}

bool startup(int* argc, char** argv) {
    WhiteBoardService service;
    service.connect = wbConnect;
    service.drop = wbDrop;
    service.launched_by_router = wbLaunchedByRouter;
    whiteboard_set_service(service);
    if (!ServiceRouter_Proxy::startup(false, argc, argv, nullptr, false, nullptr, false, true)) return false;
    // Runs after the router's start-up so that only the arguments it left behind are searched.
    takeTranscriptOption(argc, argv);
    return true;
}

void connectWhiteBoard(RetryHandler* retry) { WhiteBoard::getConnectedWhiteBoard(retry); }

void registerTraceService() {
    g_factory = new TracePlugin_ServiceFactory;
    ServiceRouter_Proxy::global()->registerService(g_factory, nullptr);
}

bool serviceEnded() {
    ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny();
    // With no router there is no main loop to keep running, so serving counts as ended.
    if (!p) return true;
    // The whiteboard's connection counts only while it exists: once the
    // router has dropped it, it is no reason to stop serving.
    WhiteBoard* wb = WhiteBoard::existing();
    return p->mainLoopShouldStop(wb && wb->isConnected());
}

const char* routerLost() {
    ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny();
    return p ? p->connectionLostReason() : nullptr;
}

void destroyGlobal() {
    xswitch_release();
    WhiteBoard::destroyWhiteBoard();
    ServiceRouter_Proxy::destroyGlobal(false);
    // The factory is deleted only after the router it was registered with has been destroyed.
    delete g_factory;
    g_factory = nullptr;
    // The recordings of connections still open end with the run.
    g_recordings_whole = TracePluginTranscript::finishAll();
    // Empties the whiteboard's slots, since the functions they pointed at rely on the router just
    // destroyed.
    whiteboard_set_service(WhiteBoardService());
}

bool recordingFailed() { return !g_recordings_whole; }

// The numbered switch table's router slots.
bool routerPresent() { return ServiceRouter_Proxy::globalIfAny() != nullptr; }

void routerSetEnvironment(const char* name, const char* value) {
    if (ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny()) p->setEnvironmentVariable(name, value);
}

// Positional, so the order must follow the members of TracePluginRouter.
const TracePluginRouter kRouter = {hasArgs,      startup,    connectWhiteBoard, registerTraceService,
                                   serviceEnded, routerLost, destroyGlobal,     recordingFailed};

}  // namespace

const TracePluginRouter* tracesvc_router() {
    // Runs before anything else is installed, so a converter naming a field its spec string lacks
    // is caught first.
    tp_verify_converters();
    whiteboard_xswitch_install();
    gen_xswitch_hooks.router_present = routerPresent;
    gen_xswitch_hooks.router_set_environment = routerSetEnvironment;
    return &kRouter;
}
