// ServiceRouter_Proxy: this process's client of the IDE's service router.
// One per process (ServiceRouter_Proxy::global()). It takes its options off
// the command line, connects to the router (the one that started the
// process, a known port, or one found through the router's port file), runs
// the first exchange (negotiation, plug-in ID, environment, start cookie,
// working directory, services, persistence), offers the process's services
// and accepts the router's connection requests for them, connects the
// process to other services, forwards its logs on request and disconnects
// at the end.
//
// How a service plugs in:
//
//     class MyFactory : public ServiceFactory {
//     public:
//         MyFactory() : ServiceFactory("My.Service", -1, true) {}   // deferred
//         QTPSpecClass* createService(QTPTransport* t, i32 serviceRN, i32 remoteRN) override {
//             MyEndpoint* e = new MyEndpoint;          // one reference, handed over
//             e->attach(t, serviceRN, remoteRN, 0);    // local RN = service RN
//             return e;
//         }
//         void serviceNegotiated(QTPSpecClass* e) override { ... }  // optional
//     };
//
//     if (ServiceRouter_Proxy::hasServiceRouterArgs(argc, argv)) {
//         if (!ServiceRouter_Proxy::startup(false, &argc, argv, nullptr, false, nullptr, false, true)) exit(1);
//         MyFactory* f = new MyFactory;
//         ServiceRouter_Proxy::global()->registerService(f, nullptr);
//         while (!ServiceRouter_Proxy::global()->mainLoopShouldStop(whiteboardConnected()))
//             one pass of the event loop;                  // or Svc_EventLoop
//         const char* lost = ServiceRouter_Proxy::global()->connectionLostReason();
//         ServiceRouter_Proxy::destroyGlobal(false);
//         delete f;
//         return lost ? 1 : 0;
//     }
//
// (The program's own loop is trace_plugin_serve, host/standalone/plugin_main.h.)
//
// The router announces the service's routing number (RNBlockReservedEvent)
// after RegisterServiceList; a ConnectionRequestedEvent for that number has
// the factory create an endpoint, which the proxy accepts and negotiates in
// the background (Negotiator, on idle passes of the outermost loop); the
// factory's serviceNegotiated tells when it is usable. ConnectionDroppedEvent
// marks the endpoint down and drops it.
//
// Everything runs on the event-loop thread. Waits with a retry handler end
// by its rules; waits without one (or with a handler without a time limit)
// end after waitLimitMs() with a clear message.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/gen_types.h"
#include "ide/router/sr_msgset.h"
#include "ide/transport/qtp_log.h"
#include "ide/transport/qtp_retry.h"
#include "ide/transport/qtp_transport.h"
#include "util/idle_notifier.h"

class ServiceRouter_Proxy;
class SharedObjectConnection;

// A service offered by this process.
class ServiceFactory {
public:
    // deferred: kept in the process-wide list of deferred factories, which
    // the first exchange with the router announces. Makes the proxy when
    // none exists.
    ServiceFactory(const char* name, i32 instance_limit, bool deferred);
    // Registers with the proxy at once.
    ServiceFactory(ServiceRouter_Proxy* proxy, const char* name, i32 instance_limit);
    // Takes the factory off every list that still knows it.
    virtual ~ServiceFactory();
    ServiceFactory(const ServiceFactory&) = delete;
    ServiceFactory& operator=(const ServiceFactory&) = delete;

    virtual bool canCreate();
    // A new endpoint with one reference attached to the transport, or null.
    virtual QTPSpecClass* createService(QTPTransport* transport, i32 service_rn, i32 remote_rn) = 0;
    // The endpoint's negotiation has ended (it may be marked down).
    virtual void serviceNegotiated(QTPSpecClass* /*endpoint*/) {}

    QTPSpecClass* create(QTPTransport* transport, i32 service_rn, i32 remote_rn);
    const char* getName() const { return m_name.c_str(); }
    i32 getInstanceCount() const { return m_instance_count; }
    bool hasCreated() const { return m_has_created; }
    static bool anyServiceCreated();
    static std::vector<ServiceFactory*>& deferredFactories();

private:
    std::string m_name;
    i32 m_instance_limit;
    i32 m_instance_count = 0;
    bool m_has_created = false;
};

// A socket listener for the transport of a direct connection: accepts the
// provider's connection when it comes, and tells the proxy when the
// transport has ended (the peer closed or crashed, or this process closed
// it, for a bad frame among others), so that the connection goes at once.
class DirectConnect_QTPSocketListener : public QTPSocketListener {
public:
    DirectConnect_QTPSocketListener(QTPTransport* transport, ServiceRouter_Proxy* proxy, QTPLog* log);
    void onReadable() override;
    void onPending() override;
    void ref() { m_refs++; }
    void release();

private:
    ~DirectConnect_QTPSocketListener() override;
    ServiceRouter_Proxy* m_proxy;
    i32 m_refs = 1;
    QTPLog* m_log;
};

// The record of one connection of the proxy.
struct ServiceConnection {
    QTPSpecClass* endpoint = nullptr;  // one reference held
    i32 id = -1;
    bool isSharedObject = false;
    bool countedService = false;
    SharedObjectConnection* sharedObject = nullptr;       // owned
    DirectConnect_QTPSocketListener* listener = nullptr;  // one reference held

    ServiceConnection(QTPSpecClass* e, i32 id, bool shared, bool counted, SharedObjectConnection* so,
                      DirectConnect_QTPSocketListener* l);
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;
};

class ConnectionDiedListener {
public:
    explicit ConnectionDiedListener(QTPSpecClass* endpoint = nullptr);  // takes a reference
    virtual ~ConnectionDiedListener();
    virtual void connectionDied(QTPSpecClass* /*endpoint*/) {}
    virtual bool removeWhenDied() { return false; }
    QTPSpecClass* endpoint() const { return m_endpoint; }

private:
    QTPSpecClass* m_endpoint;
};

class SRProxyShutdownListener {
public:
    explicit SRProxyShutdownListener(u64 value = 0) : m_value(value) {}
    virtual ~SRProxyShutdownListener() {}
    virtual void proxyShuttingDown(ServiceRouter_Proxy* proxy) = 0;
    u64 value() const { return m_value; }

private:
    u64 m_value;
};

// A name whose value accompanies connection requests and answers the
// router's forwarded value requests ("cwd").
class NameValueResolver {
public:
    NameValueResolver(const char* name, const char* value, bool sent_with_requests);
    virtual ~NameValueResolver() {}
    virtual const char* getName() { return m_name.c_str(); }
    virtual bool matches(const char* name) { return name && name == m_name; }
    virtual const char* resolve(const char* name) { return matches(name) ? m_value.c_str() : nullptr; }
    bool sentWithRequests() const { return m_sent; }

private:
    bool m_sent;
    std::string m_name;
    std::string m_value;
};

// Completes the negotiation of accepted service endpoints on idle passes of
// the outermost loop, closes those that run out of time, and ends the
// connections whose endpoints ended them (a refused negotiation, during or
// after the first): outside the delivery that ended them, whose transport
// must not be closed under it.
class Negotiator : public Idler {
public:
    explicit Negotiator(ServiceRouter_Proxy* proxy) : m_proxy(proxy) {}
    ~Negotiator();
    void add(QTPSpecClass* endpoint, i32 requesting_plugin_id, ServiceFactory* factory);
    void idle(IdleNotifier* notifier) override;
    bool runInNestedLoop() override { return false; }
    size_t pendingCount() const { return m_pending.size(); }
    // A factory going away is forgotten by the pending entries.
    void forgetFactory(ServiceFactory* factory);
    // The endpoint's negotiation ends (its record has left the negotiating
    // list): the factory is told, and the entry's reference released. False
    // when it has no entry.
    bool drop(QTPSpecClass* endpoint);
    // The connection of the endpoint is ended at the next idle pass.
    void endLater(QTPSpecClass* endpoint);

private:
    struct Pending {
        QTPSpecClass* endpoint;  // the creation reference
        i32 id;
        ServiceFactory* factory;
        i32 since;  // tick of its acceptance (ut_tick_ms)
    };
    // Registered with the event loop while there is work.
    void watch();
    void unwatchWhenIdle(IdleNotifier* notifier);
    ServiceRouter_Proxy* m_proxy;
    std::vector<Pending> m_pending;
    std::vector<QTPSpecClass*> m_ended;  // one reference each
    bool m_registered = false;
};

// Sends its finished lines to the router as LogMessageEvent.
class ForwardingQTPLog : public QTPLog {
public:
    explicit ForwardingQTPLog(ServiceRouter_Proxy* proxy) : m_proxy(proxy) {}
    void beginLine(QTPSpecClass* originator) override;
    void writeLine(const char* text) override;

private:
    ServiceRouter_Proxy* m_proxy;
    bool m_forwarding = false;
};

// The reply of GetPluginIdForService.
struct PluginIdForServiceRecord {
    std::string serviceName;
    i32 pluginId = -1;
    bool found = false;
};

class ServiceRouter_Proxy : public ServiceRouter_plugin_Impl {
public:
    // -- process-wide -----------------------------------------------------
    // The proxy, made when there is none / null when there is none.
    static ServiceRouter_Proxy* global();
    static ServiceRouter_Proxy* globalIfAny();
    static bool hasServiceRouterArgs(int argc, char** argv);
    static bool startup(bool persistent, int* argc, char** argv, const char* name, bool is_private,
                        RetryHandler* rt, bool connect, bool may_launch);
    static void destroyGlobal(bool wait_for_children);
    static void setAbnormalShutdown(bool on);
    // The stop rule of a service program's main loop: the router connection
    // is gone, or the process has had a service connection and none is left
    // but the whiteboard's (whiteboard_connected: that one exists now).
    bool mainLoopShouldStop(bool whiteboard_connected);
    // Why the router connection was lost (the failure that closed its
    // transport); null while it is alive or after this process asked to
    // disconnect.
    const char* connectionLostReason();
    // Limit of the waits that have no retry handler with a time limit.
    static int waitLimitMs();
    static void setWaitLimitMs(int ms);  // 0: the default
    enum { DEFAULT_WAIT_LIMIT_MS = 60000 };

    // -- options ------------------------------------------------------------
    static bool isServiceRouterOption(int argc, char** argv, int index, int* taken);
    bool parseArgs(int* argc, char** argv);
    bool checkArgs();

    // -- state --------------------------------------------------------------
    bool isAlive();
    bool hadServiceConnection() const { return m_had_service_connection; }
    i32 getNumConnections() const { return i32(m_established.size() + m_negotiating.size()); }
    bool wasLaunchedByServiceRouter() const { return m_launched_by_router; }
    bool isConnected() const { return m_connected; }
    void disconnect(RetryHandler* rt);
    void setWaitForChildren(bool on) { m_wait_for_children = on; }

    // -- connecting (sr_connect.cpp) -------------------------------------------
    bool connectOrLaunch(RetryHandler* rt);
    bool ensureConnected(RetryHandler* rt);
    bool connectToRouter(const char* host, u32 port, i32 event_log_number);
    bool launchServiceRouter(RetryHandler* rt, bool is_private);
    bool startupMe(bool persistent, RetryHandler* rt);
    bool attachToTransport(bool persistent, QTPTransport* transport, RetryHandler* rt);
    bool connectToHost(bool persistent, const char* host, u32 port, RetryHandler* rt);
    bool shutdownRouter(const char* message);

    // -- first exchange -----------------------------------------------------
    bool initializeConnection(bool persistent, RetryHandler* rt);
    bool waitForPluginId(RetryHandler* rt);
    void setEnvironmentVariable(const char* name, const char* value);
    bool setPersistent(bool persistent, RetryHandler* rt, QTPStatus* status);
    bool isPersistent() const { return m_persistent; }

    // -- offered services -------------------------------------------------------
    bool registerService(ServiceFactory* factory, RetryHandler* rt);
    bool dropServiceConnection(QTPSpecClass* endpoint, RetryHandler* rt, bool force);
    void addConnectionDiedListener(ConnectionDiedListener* l) { m_died_listeners.push_back(l); }
    bool removeConnectionDiedListener(ConnectionDiedListener* l);
    void addShutdownListener(SRProxyShutdownListener* l) { m_shutdown_listeners.push_back(l); }
    bool removeShutdownListener(SRProxyShutdownListener* l);
    void addNameValueResolver(NameValueResolver* r) { m_resolvers.push_back(r); }
    i32 countSentResolvers() const;
    i32 getEstablishedServiceConnections() const { return m_established_service_connections; }
    // The most connections to this process's services open at once (being
    // negotiated or established): each holds a service endpoint and its
    // buffers, so a router that asks for more is refused rather than let the
    // process grow without end. A trace server needs one per session.
    static constexpr i32 kMaxServiceConnections = 64;
    // The most of them that one requesting plug-in may hold, so that another
    // is served at once. A requester is told apart by the plug-in ID the
    // router gives in its request: the router's own name for the connected
    // plug-in, the ID every record of its connections keeps.
    static constexpr i32 kMaxConnectionsPerRequester = kMaxServiceConnections / 2;
    // A connection that has not negotiated this long after it was accepted
    // is closed and its slot freed: a requester that never negotiates holds
    // no slot for longer. TWK_SR_NEGOTIATION_LIMIT_MS (milliseconds, 1 to
    // kMaxNegotiationLimitMs) sets another limit.
    static constexpr i32 kNegotiationLimitMs = 10000;
    static constexpr i32 kMaxNegotiationLimitMs = 3600000;
    static constexpr const char* kNegotiationLimitVariable = "TWK_SR_NEGOTIATION_LIMIT_MS";
    // The limit in force, read from the environment when first asked for.
    i32 negotiationLimitMs();
    // Connections to this process's services being negotiated or
    // established.
    i32 openServiceConnections() const { return i32(m_negotiating.size()) + m_established_service_connections; }
    i32 findConnectionId(QTPSpecClass* endpoint) const;
    QTPSpecClass* findEndpointById(i32 id) const;
    // Connections to this process's services that the plug-in `id` holds
    // (being negotiated or established).
    i32 serviceConnectionsOf(i32 id) const;
    // Whether a connection of the proxy (its own to the router among them)
    // has that pair of routing numbers.
    bool pairInUse(i32 local_rn, i32 remote_rn) const;
    // The service RN of a factory, -1 before its block arrived.
    i32 serviceRNOf(const ServiceFactory* factory) const;
    const std::vector<i32>& spareRNs() const { return m_spare_rns; }
    bool isReservedRN(i32 rn) const { return m_reserved_rns.count(rn) != 0; }
    void forgetFactory(ServiceFactory* factory);

    // -- connections to other services -----------------------------------------
    bool requestServiceConnection(const char* service_name, QTPSpecClass* endpoint, bool* was_found,
                                  bool* was_accepted, RetryHandler* rt, const char* working_dir, bool local_only,
                                  bool no_reuse, bool client_start, bool direct_connect,
                                  std::string* error_text);
    bool requestServiceConnectionFrom(const char* service_name, QTPSpecClass* endpoint, i32 providing_plugin_id,
                                      RetryHandler* rt, bool direct_connect, std::string* error_text);
    void setLog(QTPLog* log);
    QTPLog* getLog() const { return m_log; }
    bool isTransportAlive() const;
    QTPTransport* getTransport(RetryHandler* rt);
    QTPTransport* routerTransport() const { return QTPSpecClass::getTransport(); }

    // -- requests to the router (sr_requests.cpp) ------------------------------
    bool getLocation(std::string* host, u32* port, RetryHandler* rt);
    bool getConnectedPluginInfo(RetryHandler* rt, ConnectedPluginInfoList* list);
    i32 getNumPersistentServices(RetryHandler* rt, u32* total);
    bool waitForPersistentPluginsToExit(RetryHandler* rt, int time_limit_ms);
    bool reportExtraPersistentServices(RetryHandler* rt);
    i32 getPluginIdForService(const char* service_name, const char* working_dir, RetryHandler* rt,
                              bool start_if_not_running, bool* found);
    i32 launchPluginCommand(const char* command_line, RetryHandler* rt, bool client_start, std::string* error_text);
    i32 launchPlugin(const std::vector<std::string>& argv, RetryHandler* rt, bool client_start,
                     std::string* error_text, const char* working_dir);
    i32 connectPlugin(const char* host, u32 port, RetryHandler* rt, std::string* error_text);
    i32 waitForPluginConnected(u32 cookie, RetryHandler* rt, std::string* error_text);
    // Copies: a later ValueOfNameOnPluginEvent may replace the stored value.
    std::optional<std::string> getValueOfNameOnPlugin(i32 plugin_id, const char* name, RetryHandler* rt);
    std::optional<std::string> getPluginWorkingDir(i32 plugin_id, RetryHandler* rt);
    std::optional<std::string> resolvePathForPlugin(i32 plugin_id, const char* path, RetryHandler* rt);
    std::optional<std::string> resolvePathForConnection(QTPSpecClass* endpoint, const char* path, RetryHandler* rt);
    std::optional<std::string> getEnvironmentVariable(const char* name);
    void dumpPluginLog(i32 plugin_id, const char* reason, bool trace, const char* trace_file,
                       const char* history_dir, u64 history_buf_size);
    void debugPlugin(const char* plugin_name, bool do_debug);
    std::vector<i32> getStartedPluginPids() const;
    bool forgetStartedPlugin(i32 pid);
    const char* getZone() const { return m_zone.empty() ? nullptr : m_zone.c_str(); }
    const char* getRouterDirectory() const { return m_router_dir.empty() ? nullptr : m_router_dir.c_str(); }
    i32 getPluginId() const { return m_plugin_id; }
    u32 getRouterPort() const { return m_router_port; }
    const std::string& getRouterHost() const { return m_router_host; }

    // -- handlers -----------------------------------------------------------
    void msg_RequestLogDump(const char* reason, bool trace, const char* trace_filename, const char* history_dir,
                            u64 history_buf_size) override;
    void msg_LocationEvent(const char* hostname, u32 port) override;
    void msg_PluginId(u32 plugin_id) override;
    void msg_ConnectionRequestedEvent(u32 requesting_plugin_id, u32 requesting_plugin_pid, u32 serviceRN,
                                      u32 remoteRN, const StringArray& name_value_pairs, bool direct_connect,
                                      u32 direct_connect_port, const char* direct_connect_addr) override;
    void msg_ConnectionDroppedEvent(u32 serviceRN, u32 remoteRN) override;
    void msg_ConnectionReplyEvent(const char* serviceName, u32 localRN, bool wasFound, bool is_shared_object,
                                  bool wasAccepted, u32 serviceRN, u32 plugin_id, u32 plugin_pid,
                                  const char* shared_object_name, u32 client_cookie, const char* error_msg) override;
    void msg_PluginIdForServiceReplyEvent(u32 cookie, const char* service_name, u32 plugin_id, bool found) override;
    void msg_RNBlockReservedEvent(const RNArray& rn_list) override;
    void msg_PluginConnectedEvent(u32 cookie, u32 pluginID, const char* errors) override;
    void msg_ForwardedRequestValueOfNameOnPlugin(u32 requesting_plugin_id, u32 my_plugin_id,
                                                 const char* name) override;
    void msg_ValueOfNameOnPluginEvent(u32 plugin_id, const char* name, const char* value) override;
    void msg_StartPlugin(const StringArray& args, u32 cookie, const char* working_dir,
                         const StringArray& envs) override;
    void msg_StartLogging(bool log_full_message) override;
    void msg_ShutdownNowEvent(const char* shutdown_message) override;

    // -- option values (for tests and callers) ---------------------------------
    const char* routerLogFile() const { return m_router_log.empty() ? nullptr : m_router_log.c_str(); }
    bool isPrivateRouter() const { return m_private_router; }
    bool isNewRouter() const { return m_new_router; }
    bool hasClientStartCookie() const { return m_has_client_start_cookie; }
    u32 clientStartCookie() const { return m_client_start_cookie; }
    const std::vector<std::string>& debugFormat() const { return m_debug_format; }
    const char* debugPluginName() const { return m_debug_plugin ? m_debug_plugin->c_str() : nullptr; }

    // The records (for tests and the whiteboard client).
    size_t connectionReplyCount() const { return m_connection_replies.size(); }
    const std::vector<ServiceConnection*>& establishedConnections() const { return m_established; }
    const std::vector<ServiceConnection*>& negotiatingConnections() const { return m_negotiating; }
    Negotiator* negotiator() { return &m_negotiator; }

private:
    friend class Negotiator;
    friend struct ServiceConnection;
    friend class ForwardingQTPLog;
    friend class ServiceFactory;
    ServiceRouter_Proxy();
    ~ServiceRouter_Proxy() override;

    struct ConnectionReply {
        std::string serviceName;
        i32 localRN = 0;
        bool wasFound = false;
        bool isSharedObject = false;
        bool wasAccepted = false;
        i32 serviceRN = 0;
        i32 pluginId = -1;
        i32 pluginPid = 0;
        std::optional<std::string> sharedObjectName;
        u32 clientCookie = 0;
        std::optional<std::string> errorText;
    };

    // A bounded wait of the proxy: one nested message level, the endpoint's
    // condition, rounds of the handler (or of the router transport); done is
    // tested first in every round. Returns why it ended.
    enum class WaitEnd { Done, TransportDead, EndpointDown, Refused, TimedOut };
    WaitEnd waitUntil(const std::function<bool()>& done, RetryHandler* rt, QTPTransport* also = nullptr);

    int sendWaitLimitMs() override { return waitLimitMs(); }
    // Negotiates an endpoint; a wait without a time limit gets the proxy's,
    // and none waits longer than limit_ms when that is above 0. The time
    // limit the wait had. A refusal of the peer's lists has the endpoint's
    // reason as the status text.
    int negotiateBounded(QTPSpecClass* endpoint, RetryHandler* rt, QTPStatus* status, int limit_ms = -1);
    // direct_port: the port of the listener's socket (the provider may
    // connect there), -1 without one.
    bool waitForConnectionReply(const char* service_name, QTPSpecClass* endpoint, bool* was_found,
                                bool* was_accepted, u32 cookie, RetryHandler* rt,
                                DirectConnect_QTPSocketListener* listener, int direct_port, std::string* error_text);
    // Whether a connection request for the service that names this process
    // as the requester can be its own: only while it waits for the reply to
    // a request of its own for that service, and for a direct connection
    // only to the port it listens on for that.
    bool awaitsOwnConnection(const char* service, bool direct, u32 direct_port, const char* direct_addr) const;
    void notifyConnectionDied(QTPSpecClass* endpoint);
    friend class DirectConnect_QTPSocketListener;
    // How a connection ends (endConnection).
    struct Ending {
        bool tellRouter = true;  // false: the router ended it, and knows
        bool wait = false;       // the DropServiceConnection waits with rt
        RetryHandler* rt = nullptr;
        const char* why = nullptr;  // named in a warning; null: none
        bool unlisted = false;      // also for an endpoint without a record
    };
    // The one way a connection of the proxy ends, however it ends: its
    // record leaves its list (its slot is free), the endpoint is marked
    // down, the router is told to drop it unless it said so (once: the
    // record is gone then), a number of this process's own is given back,
    // its negotiation ends, the listeners are told that it died, the record
    // goes (closing a direct socket), and last the reason is warned of.
    // False, doing nothing, for an endpoint without a record unless
    // `unlisted` is set (the connection has ended already).
    bool endConnection(QTPSpecClass* endpoint, const Ending& how);
    // The endpoint hook of every record (QTPSpecClass::setDownHook): an
    // endpoint marked down while its record is listed ended the connection
    // itself, which is ended at the next idle pass.
    static void recordedEndpointDown(QTPSpecClass* endpoint);
    // The first record in the established, then the negotiating list that
    // `match` takes; null when none does.
    template <class Match>
    ServiceConnection* findRecordIf(Match match) const {
        for (const auto* list : {&m_established, &m_negotiating})
            for (ServiceConnection* c : *list)
                if (match(c)) return c;
        return nullptr;
    }
    // The record of the endpoint; null when it has none.
    ServiceConnection* findRecord(QTPSpecClass* endpoint) const;
    // The transport of a direct connection has ended: the connection ends,
    // a failure named. Nothing when no record holds the listener (the
    // connection ended already).
    void directConnectionEnded(DirectConnect_QTPSocketListener* listener);
    ServiceConnection* takeRecord(std::vector<ServiceConnection*>& list, QTPSpecClass* endpoint);
    // The endpoint's connection has negotiated: its record moves from the
    // negotiating to the established list, where it is counted.
    void establish(QTPSpecClass* endpoint);
    void sendReleaseRN(i32 rn, RetryHandler* rt);
    // An answer that the router (or a plug-in through it) waits for, sent
    // (sent: what its send returned): one that could not be sent is said on
    // standard error, naming it and why, as nothing else can tell of it.
    void answered(const char* message, bool sent, const QTPStatus& status);
    StringArray resolverPairs();
    u32 nextProcessCookie();
    bool lockAndRead(u32* port, struct ServiceRouterFileLock* lock, bool* held);

    // Fields.
    u32 m_next_cookie = 0;
    i32 m_plugin_id = -1;
    bool m_connected = false;
    bool m_persistent = false;
    std::map<std::string, std::string> m_pending_env;
    u8 m_connecting = 0;
    bool m_connect_requested = false;
    bool m_startup_done = false;
    bool m_launched_by_router = false;
    bool m_may_launch_router = true;
    bool m_startup_called = false;
    bool m_wait_for_children = false;
    std::string m_zone;
    u32 m_client_start_cookie = 0;
    bool m_has_client_start_cookie = false;
    std::optional<std::string> m_name;
    bool m_had_service_connection = false;
    i32 m_established_service_connections = 0;
    std::map<i32, ServiceFactory*> m_factories_by_rn;
    std::vector<ServiceFactory*> m_pending_factories;
    std::vector<ServiceFactory*> m_awaiting_rn;
    Negotiator m_negotiator;
    std::vector<ServiceConnection*> m_established;
    std::vector<ServiceConnection*> m_negotiating;
    std::map<std::pair<i32, std::string>, std::string> m_plugin_values;
    std::map<i32, u8> m_reserved_rns;
    std::vector<NameValueResolver*> m_resolvers;
    std::vector<ConnectionDiedListener*> m_died_listeners;
    std::vector<SRProxyShutdownListener*> m_shutdown_listeners;
    std::vector<ConnectionReply> m_connection_replies;
    // The requests of this process whose reply is being waited for: the
    // service and the port each listens on for a direct connection (-1:
    // none).
    struct AwaitedConnection {
        std::string service;
        int port;
    };
    std::vector<AwaitedConnection> m_awaited_connections;
    std::vector<i32> m_spare_rns;
    std::map<u32, std::pair<i32, std::optional<std::string>>> m_plugin_connect_replies;
    std::map<std::pair<i32, std::string>, std::optional<std::string>> m_name_value_replies;
    std::map<u32, PluginIdForServiceRecord> m_service_plugin_replies;
    QTPLog* m_log = nullptr;
    bool m_private_router = false;
    bool m_new_router = false;
    struct StartedPlugin {
        class UTCommand* command;  // owned
        i32 pid;
        std::string name;
    };
    std::vector<StartedPlugin> m_started_plugins;
    u32 m_router_port = 0;
    bool m_bad_port = false;  // the options named a port that is no port
    std::string m_router_host;
    std::optional<std::string> m_debug_plugin;
    bool m_stop_debug = false;
    std::optional<std::string> m_debugger;
    std::optional<std::string> m_debugger_opts;
    std::vector<std::string> m_debug_format;
    bool m_debug_startup = false;
    std::optional<std::string> m_startup_debugger;
    std::optional<std::string> m_startup_debugger_opts;
    std::string m_router_dir;
    std::string m_router_log;
    std::string m_router_internal_log;
    bool m_log_full_messages = false;
    bool m_log_chosen = false;  // one of the three logging options took effect
    QTPSocketListener* m_router_listener = nullptr;
    bool m_shutdown_notified = false;
    bool m_connection_bound_warned = false;  // since the bound was last reached
    // Requesters warned of reaching their share since they last did.
    std::vector<i32> m_share_warned;
    // Pairs of routing numbers whose second request was warned of since the
    // pair was last free.
    std::vector<std::pair<i32, i32>> m_pair_warned;
    i32 m_negotiation_limit_ms = 0;  // 0: not read yet
};
