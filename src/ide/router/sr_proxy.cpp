// ServiceRouter_Proxy: creation, options, start-up, the first exchange with
// the router, liveness, shutdown and the proxy's waits.
#include "ide/router/sr_proxy.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_switch.h"
#include "ide/router/sr_shared.h"
#include "ide/transport/qtp_delivery.h"
#include "util/ut_command.h"
#include "util/ut_spawn.h"
#include "util/ut_tick.h"

// Environment settings made before the connection are kept and passed on
// after the plug-in ID has arrived.
GSWITCH_DECLARE(DelaySvcRouterEnvVarPassing, 1);

namespace {

// The one proxy that global() creates on first use. It is cleared by destroyGlobal, and by the
// destructor when the proxy being destroyed is this one, so a later global() builds a fresh proxy.
ServiceRouter_Proxy* g_proxy = nullptr;
// When set, the destructor prints an "Abnormal servicerouter proxy shutdown" line to stderr if
// disconnect never ran on that proxy.
bool g_abnormal_shutdown = false;
// The limit shared by every wait of the process: waitUntil, waitForPluginId and negotiateBounded
// all read it. setWaitLimitMs turns any non-positive value back into DEFAULT_WAIT_LIMIT_MS.
int g_wait_limit_ms = ServiceRouter_Proxy::DEFAULT_WAIT_LIMIT_MS;

// A number as the options give it: decimal, hex after "0x", octal after 0.
u32 readNumber(const char* text) { return u32(strtoul(text, nullptr, 0)); }

// A router port as the options give it: a number as above from 1 to 65535,
// nothing before or after it. False for anything else.
bool readPort(const char* text, u32* port) {
    // The leading-digit test matters because strtoull would skip blanks and accept a sign. "-1"
    // would wrap to a huge value and "+80" would read as 80. Base 0 still applies, so "0x50" gives
    // 80 and "080" gives octal 64.
    if (!text || !isdigit(static_cast<unsigned char>(*text))) return false;  // no sign, no blank
    // errno is cleared so that only an ERANGE from this strtoull call is seen.
    errno = 0;
    char* end = nullptr;
    // The value is read as 64 bits so that an overlong number fails the range check instead of
    // being truncated into range. *end != 0 rejects trailing text, as in "80x".
    const unsigned long long n = strtoull(text, &end, 0);
    if (errno != 0 || *end != 0 || n < 1 || n > 65535) return false;
    *port = u32(n);
    return true;
}

// Gives the absolute form of a path, or the path unchanged when gen_abs_path gives null.
std::string fullPath(const char* path) {
    char* p = gen_abs_path(path);
    std::string r = p ? p : path;
    gen_free(p);
    return r;
}

// The option table: name, whether it takes a value.
struct Option {
    const char* name;
    bool value;
};
// The options that isServiceRouterOption recognises, matched by exact string. Options marked with
// a value take two argv slots, the others one.
const Option kOptions[] = {
    {"-connect_servicerouter", true},
    {"-sr_connect_servicerouter_host", true},
    {"-sr_connect_servicerouter_port", true},
    {"-sr_log", true},
    {"-sr_log_router", true},
    {"-sr_log_all", true},
    {"-sr_log_full_message", false},
    {"-sr_log_router_internal", true},
    {"-sr_zone", true},
    {"-sr_client_start_cookie", true},
    {"-sr_shared", false},
    {"-sr_private", false},
    {"-sr_reuse", false},
    {"-sr_new", false},
    {"-sr_debug", true},
    {"-sr_stop_debug", true},
    {"-sr_debugger", true},
    {"-sr_debugger_opts", true},
    {"-sr_debug_startup", false},
    {"-sr_debug_debugger", true},
    {"-sr_debug_debugger_opts", true},
    {"-sr_dir", true},
    {"-sr_debug_format", true},
};

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide
// ---------------------------------------------------------------------------

ServiceRouter_Proxy* ServiceRouter_Proxy::global() {
    // Created on the first call. Later calls return the same object until destroyGlobal, or the
    // destructor, clears g_proxy.
    if (!g_proxy) g_proxy = new ServiceRouter_Proxy;
    return g_proxy;
}

// Unlike global(), this never creates a proxy.
ServiceRouter_Proxy* ServiceRouter_Proxy::globalIfAny() { return g_proxy; }

// Stops at once when the router link is dead. Otherwise it stops only after a service connection
// has existed and the count has fallen to what remains: 0, or 1 when the whiteboard's own
// connection is still counted. Example: with whiteboard_connected true, one connection left means
// stop.
bool ServiceRouter_Proxy::mainLoopShouldStop(bool whiteboard_connected) {
    if (!isAlive()) return true;
    return m_had_service_connection && getNumConnections() <= (whiteboard_connected ? 1 : 0);
}

// Null while alive and after an orderly disconnect, so a requested shutdown is never reported as a
// lost connection.
const char* ServiceRouter_Proxy::connectionLostReason() {
    if (isAlive() || m_shutdown_notified) return nullptr;
    // The router's own negotiation refused (a later one, on the live socket).
    if (*negotiationError()) return negotiationError();
    // Prefers the transport's close text when its status records a failure, otherwise gives a
    // fixed generic reason.
    QTPTransport* t = routerTransport();
    return t && !t->closeStatus().ok() ? t->closeStatus().text : "the connection was closed";
}

int ServiceRouter_Proxy::waitLimitMs() { return g_wait_limit_ms; }
void ServiceRouter_Proxy::setWaitLimitMs(int ms) { g_wait_limit_ms = ms > 0 ? ms : DEFAULT_WAIT_LIMIT_MS; }
void ServiceRouter_Proxy::setAbnormalShutdown(bool on) { g_abnormal_shutdown = on; }

// Only the three connect options count here. The loop stops before the last argument because an
// option there would have no value.
bool ServiceRouter_Proxy::hasServiceRouterArgs(int argc, char** argv) {
    if (!argv) return false;
    // The last argument is not examined: an option there has no value.
    for (int i = 0; i < argc - 1; i++) {
        if (!argv[i]) continue;
        if (!strcmp(argv[i], "-connect_servicerouter") || !strcmp(argv[i], "-sr_connect_servicerouter_host") ||
            !strcmp(argv[i], "-sr_connect_servicerouter_port"))
            return true;
    }
    return false;
}

// Runs once per process. The steps run in order: record the flags, strip the router options from
// argv, stop on a bad port, announce the log, start the startup debugger, then connect or launch
// if asked.
bool ServiceRouter_Proxy::startup(bool persistent, int* argc, char** argv, const char* name, bool is_private,
                                  RetryHandler* rt, bool connect, bool may_launch) {
    ServiceRouter_Proxy* p = global();
    // A second call returns true without reconnecting, even when the first call failed.
    if (p->m_startup_called) return true;
    p->m_startup_called = true;
    p->m_persistent = persistent;
    p->m_private_router = is_private;
    p->m_connect_requested = connect;
    p->m_may_launch_router = may_launch;
    p->parseArgs(argc, argv);
    // A port that is no port was named: no router is tried.
    if (p->m_bad_port) {
        p->m_startup_done = true;
        return false;
    }
    if (p->m_log) {
        p->m_log->logStart(p);
        p->m_log->append("Created global ServiceRouter_Proxy.\n");
        p->m_log->logEnd(p);
    }
    // Needs both the debugger and its options; checkArgs has already warned when only one was
    // given.
    if (p->m_debug_startup && p->m_startup_debugger && p->m_startup_debugger_opts)
        ut_debug_self_in_ide(p->m_startup_debugger->c_str(), p->m_startup_debugger_opts->c_str());
    if (name) p->m_name = name;
    // Factories waiting to be registered, or being launched by the router, force a connection even
    // when the caller passed connect false.
    if (!ServiceFactory::deferredFactories().empty() || p->m_launched_by_router) p->m_connect_requested = true;
    if (p->m_connect_requested) {
        bool ok = p->connectOrLaunch(rt);
        p->m_startup_done = true;
        return ok;
    }
    p->m_startup_done = true;
    return true;
}

// disconnect runs first, so listeners are told and the router gets its disconnect request while
// the proxy is still reachable. g_proxy is then cleared and the reference is dropped with release,
// so any holder of a reference keeps the object.
void ServiceRouter_Proxy::destroyGlobal(bool wait_for_children) {
    ServiceRouter_Proxy* p = g_proxy;
    if (!p) return;
    p->disconnect(nullptr);
    p->setWaitForChildren(wait_for_children);
    g_proxy = nullptr;
    p->release();
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

bool ServiceRouter_Proxy::isServiceRouterOption(int argc, char** argv, int index, int* taken) {
    // taken is 0 on every false return.
    if (taken) *taken = 0;
    if (!argv || index < 0 || index >= argc || !argv[index]) return false;
    for (const Option& o : kOptions) {
        if (strcmp(argv[index], o.name) != 0) continue;
        // A value option counts only with its value; "-sr_log_full_message"
        // only when another argument follows it as well.
        bool needsNext = o.value || !strcmp(o.name, "-sr_log_full_message");
        // Example: with argc 3, "-sr_zone" at index 2 has no value, so it is not taken and is left
        // for the program.
        if (needsNext && index + 1 >= argc) return false;
        if (taken) *taken = o.value ? 2 : 1;
        return true;
    }
    return false;
}

// Scanning starts at 1, so argv[0] is never examined. i is not advanced after a removal, because
// the next argument has shifted into slot i.
bool ServiceRouter_Proxy::parseArgs(int* argc, char** argv) {
    if (!argc || !argv) return true;
    int i = 1;
    while (i < *argc) {
        int taken = 0;
        if (!isServiceRouterOption(*argc, argv, i, &taken)) {
            i++;
            continue;
        }
        const char* opt = argv[i];
        // Null for options without a value.
        const char* v = taken == 2 ? argv[i + 1] : nullptr;
        if (!strcmp(opt, "-connect_servicerouter") || !strcmp(opt, "-sr_connect_servicerouter_port")) {
            // Either connect option marks the process as started by the router, even when its port
            // turns out to be bad.
            m_launched_by_router = true;
            if (!readPort(v, &m_router_port)) {
                gen_error("Invalid service router port \"%s\" given with %s: a port is a number from 1 to 65535",
                          v, opt);
                // A bad port clears the port and sets m_bad_port, which makes startup return false
                // without trying any router.
                m_router_port = 0;
                m_bad_port = true;
            }
        } else if (!strcmp(opt, "-sr_connect_servicerouter_host")) {
            m_launched_by_router = true;
            m_router_host = v;
        } else if (!strcmp(opt, "-sr_log") || !strcmp(opt, "-sr_log_router") || !strcmp(opt, "-sr_log_all")) {
            // "-sr_log_router" and "-sr_log_all" name a file for the router to write, so they
            // force a private router. "-sr_log" logs in this process.
            bool routerLog = strcmp(opt, "-sr_log") != 0;
            if (routerLog) m_private_router = true;
            // Only the first of the three log options takes effect; later ones are warned about
            // and dropped. Their private-router effect above still applies.
            if (m_log_chosen) {
                gen_warning("Not legal to specify multiple types of servicerouter logging. Ignoring %s\n", opt);
            } else {
                m_log_chosen = true;
                if (routerLog) {
                    m_router_log = fullPath(v);
                } else if (!strcmp(v, "-")) {
                    setLog(new TimestampedQTPStdErrLog);
                } else {
                    TimestampedQTPFileLog* log = new TimestampedQTPFileLog(fullPath(v).c_str());
                    // A file log that failed to open is deleted, leaving no log. m_log_chosen
                    // stays true, so a later log option is still ignored.
                    if (log->isOpen())
                        setLog(log);
                    else
                        delete log;
                }
            }
        } else if (!strcmp(opt, "-sr_log_full_message")) {
            m_log_full_messages = true;
        } else if (!strcmp(opt, "-sr_log_router_internal")) {
            m_router_internal_log = fullPath(v);
            m_private_router = true;
        } else if (!strcmp(opt, "-sr_zone")) {
            // Options apply in argv order, so for pairs such as -sr_shared/-sr_private and
            // -sr_reuse/-sr_new the last one wins. For example, "-sr_debug x -sr_shared" ends with
            // a shared router.
            m_zone = v;
        } else if (!strcmp(opt, "-sr_client_start_cookie")) {
            // Base-0 number with no check: text that is not a number gives cookie 0 but still
            // marks a cookie as present.
            m_client_start_cookie = readNumber(v);
            m_has_client_start_cookie = true;
        } else if (!strcmp(opt, "-sr_shared")) {
            m_private_router = false;
        } else if (!strcmp(opt, "-sr_private")) {
            m_private_router = true;
        } else if (!strcmp(opt, "-sr_reuse")) {
            m_new_router = false;
        } else if (!strcmp(opt, "-sr_new")) {
            m_new_router = true;
        } else if (!strcmp(opt, "-sr_debug")) {
            m_debug_plugin = v;
            m_private_router = true;
        } else if (!strcmp(opt, "-sr_stop_debug")) {
            m_stop_debug = true;
            m_debug_plugin = v;
        } else if (!strcmp(opt, "-sr_debugger")) {
            m_debugger = v;
        } else if (!strcmp(opt, "-sr_debugger_opts")) {
            m_debugger_opts = v;
        } else if (!strcmp(opt, "-sr_debug_startup")) {
            m_debug_startup = true;
        } else if (!strcmp(opt, "-sr_debug_debugger")) {
            m_startup_debugger = v;
        } else if (!strcmp(opt, "-sr_debug_debugger_opts")) {
            m_startup_debugger_opts = v;
        } else if (!strcmp(opt, "-sr_dir")) {
            m_router_dir = fullPath(v);
        } else if (!strcmp(opt, "-sr_debug_format")) {
            // Every white-space character ends a word: adjacent ones give
            // empty words.
            m_debug_format.clear();
            std::string word;
            for (const char* p = v;; p++) {
                if (*p == 0 || strchr(" \t\n\r\f", *p)) {
                    m_debug_format.push_back(word);
                    word.clear();
                    if (*p == 0) break;
                } else {
                    word += *p;
                }
            }
        }
        // Take the option and its value off the vector.
        for (int k = i; k + taken <= *argc; k++) argv[k] = argv[k + taken];
        *argc -= taken;
        // The shift copies argv[*argc] down as well, so the list stays null-terminated. Example:
        // argc 5, i 1, taken 2 moves argv[3..5] to argv[1..3] and leaves argc 3.
        argv[*argc] = nullptr;
    }
    // Applied after the loop, so full-message mode holds whichever order "-sr_log_full_message"
    // and the log option came in.
    if (m_log_full_messages && m_log) m_log->setFullMessageMode(true);
    return checkArgs();
}

// Checks every rule rather than stopping at the first, so all the warnings are printed. It only
// warns and returns false; it changes no option.
bool ServiceRouter_Proxy::checkArgs() {
    bool ok = true;
    if (m_debugger && !m_debug_plugin) {
        gen_warning("Must specify -sr_debug for -sr_debugger to have meaning.");
        ok = false;
    }
    if (m_debugger_opts && !m_debug_plugin) {
        gen_warning("Must specify -sr_debug for -sr_debugger_opts to have meaning.");
        ok = false;
    }
    if (m_debug_startup && (!m_startup_debugger || !m_startup_debugger_opts)) {
        gen_warning("Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup is passed.");
        ok = false;
    }
    if ((m_startup_debugger || m_startup_debugger_opts) && !m_debug_startup) {
        gen_warning("Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts.");
        ok = false;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

ServiceRouter_Proxy::ServiceRouter_Proxy() : m_negotiator(this) {
    // The "cwd" resolver holds the directory as it was at construction, or empty text when
    // gen_getcwd gives null.
    const char* cwd = gen_getcwd();
    m_resolvers.push_back(new NameValueResolver("cwd", cwd ? cwd : "", true));
}

ServiceRouter_Proxy::~ServiceRouter_Proxy() {
    if (m_log) {
        m_log->logStart(this);
        m_log->append("Destroying ServiceRouter_Proxy.\n");
        m_log->logEnd(this);
    }
    // Connections are dropped without messages to the router. Each endpoint is marked down and
    // detached from the proxy's log before that log is deleted below.
    m_factories_by_rn.clear();
    // Connections go without telling the router.
    for (auto* list : {&m_negotiating, &m_established}) {
        while (!list->empty()) {
            ServiceConnection* c = list->front();
            list->erase(list->begin());
            if (c->endpoint) {
                c->endpoint->markDown();
                // Whoever still holds the endpoint must not reach the
                // proxy's log after it is gone.
                if (m_log && c->endpoint->sendLog() == m_log) c->endpoint->setLogs(nullptr);
            }
            delete c;
        }
    }
    // The endpoint itself must not keep pointing at a log being deleted.
    setLogs(nullptr);
    delete m_log;
    m_log = nullptr;
    delete m_router_listener;
    m_router_listener = nullptr;
    if (QTPTransport* t = routerTransport()) t->close();
    for (NameValueResolver* r : m_resolvers) delete r;
    m_resolvers.clear();
    for (const StartedPlugin& s : m_started_plugins) {
        std::string label = "plugin";
        if (!s.name.empty()) label += " " + s.name;
        // The wait is up to 30 s per started plug-in when waiting for children, otherwise 0.
        ut_wait_for_child(s.pid, label.c_str(), m_wait_for_children ? 30000 : 0, m_wait_for_children,
                          m_wait_for_children, nullptr);
        delete s.command;
    }
    m_started_plugins.clear();
    // Covers destruction through a release that did not go through destroyGlobal.
    if (g_proxy == this) g_proxy = nullptr;
    if (!m_shutdown_notified && g_abnormal_shutdown)
        fprintf(stderr, "%s: Abnormal servicerouter proxy shutdown.\n", gen_getprogname());
}

// ---------------------------------------------------------------------------
// State and shutdown
// ---------------------------------------------------------------------------

bool ServiceRouter_Proxy::isAlive() {
    // Counts as alive before any connection, so nothing reports a loss before connecting.
    // Afterwards, both the transport and the virtual endpoint must be up.
    if (!m_connected) return true;
    QTPTransport* t = routerTransport();
    return t && !t->isDead() && isVirtualUp();
}

// Unlike isAlive, this looks only at the transport, whether or not a connection was made.
bool ServiceRouter_Proxy::isTransportAlive() const {
    QTPTransport* t = routerTransport();
    return t && !t->isDead();
}

void ServiceRouter_Proxy::disconnect(RetryHandler* rt) {
    // The list is swapped out first, so each listener is called once and a second disconnect
    // notifies nobody. A listener removing itself during the callback touches the empty member
    // list, not the one being walked.
    std::vector<SRProxyShutdownListener*> listeners;
    listeners.swap(m_shutdown_listeners);
    for (SRProxyShutdownListener* l : listeners) l->proxyShuttingDown(this);
    m_shutdown_notified = true;
    // The disconnect request waits until written, and is sent only on a live, connected link.
    if (isAlive() && m_connected) send_RequestServiceRouterDisconnect(true, rt, nullptr);
}

bool ServiceRouter_Proxy::removeShutdownListener(SRProxyShutdownListener* l) {
    for (auto it = m_shutdown_listeners.begin(); it != m_shutdown_listeners.end(); ++it)
        if (*it == l) {
            m_shutdown_listeners.erase(it);
            return true;
        }
    return false;
}

bool ServiceRouter_Proxy::removeConnectionDiedListener(ConnectionDiedListener* l) {
    for (auto it = m_died_listeners.begin(); it != m_died_listeners.end(); ++it)
        if (*it == l) {
            m_died_listeners.erase(it);
            return true;
        }
    return false;
}

// Ends the process with status 0 whatever the message says.
void ServiceRouter_Proxy::msg_ShutdownNowEvent(const char*) { gen_exit(0); }

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------

ServiceRouter_Proxy::WaitEnd ServiceRouter_Proxy::waitUntil(const std::function<bool()>& done, RetryHandler* rt,
                                                            QTPTransport* also) {
    // An already true condition returns Done even when no transport exists.
    QTPTransport* t = routerTransport();
    if (done()) return WaitEnd::Done;
    if (!t || t->isDead()) return WaitEnd::TransportDead;
    if (!rt) rt = getHandler();
    // The references keep the proxy and its transport alive if a handler run during the wait
    // releases them; both are released on every way out.
    MessageDepthGuard depth;
    ref();
    t->ref();
    QTP_RetryCondition cond(this);
    bool installed = rt && rt->installCondition(&cond);
    // A handler without a time limit (or none) still does not wait for ever:
    // for this wait it gets the proxy's limit.
    const int savedLimit = rt ? rt->getTimeLimit() : -1;
    const bool bounded = !rt || savedLimit < 0;
    if (rt && bounded) rt->setTimeLimit(g_wait_limit_ms);
    if (rt) rt->start();
    const i32 start = ut_tick_ms();
    WaitEnd end = WaitEnd::Done;
    while (true) {
        if (done()) {
            end = WaitEnd::Done;
            break;
        }
        if (t->isDead() || (also && also->isDead())) {
            end = WaitEnd::TransportDead;
            break;
        }
        if (isDisconnected() || !isVirtualUp()) {
            end = WaitEnd::EndpointDown;
            break;
        }
        const i32 spent = ut_tick_diff(ut_tick_ms(), start);
        if (bounded && spent >= g_wait_limit_ms) {
            end = WaitEnd::TimedOut;
            break;
        }
        if (rt) {
            if (!rt->retryOp()) {
                // A refusal that comes after the proxy's limit has passed is reported as TimedOut.
                end = bounded && ut_tick_diff(ut_tick_ms(), start) >= g_wait_limit_ms ? WaitEnd::TimedOut
                                                                                     : WaitEnd::Refused;
                break;
            }
            rt->wait();
        } else {
            // Example: with limit 30000 and 25000 ms spent, one service call waits at most 5000
            // ms; no call waits more than 10000.
            t->serviceOnce(std::min(10000, g_wait_limit_ms - spent), nullptr);
        }
    }
    // Undone in reverse order of setup, which restores the handler's own limit.
    if (rt) rt->finish();
    if (rt && bounded) rt->setTimeLimit(savedLimit);
    if (installed) rt->removeCondition(&cond);
    t->release();
    release();
    return end;
}

// The limit is the handler's own, or the proxy's when the handler has none, lowered to limit_ms
// when that is positive and smaller. Example: handler -1, proxy 60000, limit_ms 10000 gives 10000.
// The handler's limit is restored afterwards.
int ServiceRouter_Proxy::negotiateBounded(QTPSpecClass* endpoint, RetryHandler* rt, QTPStatus* status,
                                          int limit_ms) {
    TimeoutQTPRetryHandler own(endpoint->getTransport(), g_wait_limit_ms);
    RetryHandler* h = rt ? rt : &own;
    const int saved = h->getTimeLimit();
    int limit = saved < 0 ? g_wait_limit_ms : saved;
    if (limit_ms > 0 && limit_ms < limit) limit = limit_ms;
    h->setTimeLimit(limit);
    endpoint->negotiate(h, status);
    h->setTimeLimit(saved);
    // A refused negotiation is told with its reason (the endpoint's text,
    // kept while the endpoint lives).
    if (status && !status->ok() && *endpoint->negotiationError())
        status->set(status->code, endpoint->negotiationError());
    return limit;
}

// ---------------------------------------------------------------------------
// The first exchange
// ---------------------------------------------------------------------------

bool ServiceRouter_Proxy::initializeConnection(bool persistent, RetryHandler* rt) {
    // Logs are attached before negotiating so that the whole first exchange is logged.
    if (m_log) setLogs(m_log);
    QTPStatus st;
    negotiateBounded(this, rt, &st);
    if (!st.ok()) {
        gen_warning("Negotiation with ServiceRouter failed during initialization: %s.\n", st.text);
        return false;
    }
    // From here isAlive checks the transport, and setEnvironmentVariable and setPersistent send at
    // once instead of keeping values.
    m_connected = true;
    if (!waitForPluginId(rt)) return false;
    // Kept settings go out without waiting; m_pending_env is not emptied here.
    if (GSWITCH(DelaySvcRouterEnvVarPassing))
        for (const auto& [name, value] : m_pending_env)
            send_SetEnvironmentVariable(name.c_str(), value.c_str(), false, rt, nullptr);
    if (m_has_client_start_cookie) {
        QTPStatus s;
        if (!send_StartPluginEvent(m_client_start_cookie, true, "", false, rt, &s)) {
            gen_error("Unable to give the ServiceRouter the client start cookie.\n");
            return false;
        }
    }
    // Skipped only when the router started this process without a client start cookie.
    if (!m_launched_by_router || m_has_client_start_cookie) {
        QTPStatus s;
        if (!send_SetWorkingDir(gen_getcwd(), false, nullptr, &s)) {
            gen_error("Unable to send our working directory to the ServiceRouter.\n");
            return false;
        }
    }
    // Names go out in the same order that their factories are appended to m_awaiting_rn. Pending
    // factories are emptied; the deferred list is not.
    std::vector<ServiceFactory*>& deferred = ServiceFactory::deferredFactories();
    if (!deferred.empty() || !m_pending_factories.empty()) {
        StringArray names;
        for (ServiceFactory* f : deferred) {
            names.add(f->getName());
            m_awaiting_rn.push_back(f);
        }
        for (ServiceFactory* f : m_pending_factories) {
            names.add(f->getName());
            m_awaiting_rn.push_back(f);
        }
        m_pending_factories.clear();
        QTPStatus s;
        if (!send_RegisterServiceList(names, false, rt, &s)) {
            gen_error("Failed to send list of available services.\n");
            return false;
        }
    }
    // Sent without waiting, and its result is not looked at. do_debug is false when -sr_stop_debug
    // was given.
    if (m_debug_plugin || m_debugger || m_debugger_opts || !m_debug_format.empty()) {
        StringArray format;
        for (const std::string& w : m_debug_format) format.add(w.c_str());
        send_DebugPlugin(m_debug_plugin ? m_debug_plugin->c_str() : nullptr, !m_stop_debug,
                         m_debugger ? m_debugger->c_str() : nullptr, m_debugger_opts ? m_debugger_opts->c_str() : nullptr,
                         format, false, nullptr, nullptr);
    }
    // Only a non-persistent plug-in tells the router its persistence during start-up.
    if (!persistent) {
        QTPStatus s;
        if (!setPersistent(false, rt, &s)) return false;
    }
    return true;
}

bool ServiceRouter_Proxy::waitForPluginId(RetryHandler* rt) {
    if (m_plugin_id != -1) return true;
    // Ends when msg_PluginId stores the ID, or on transport death, endpoint down, refusal or the
    // proxy's limit.
    WaitEnd end = waitUntil([this] { return m_plugin_id != -1; }, rt);
    if (end == WaitEnd::TimedOut)
        gen_warning("Timed out after %d ms waiting for the plug-in ID from the ServiceRouter.", g_wait_limit_ms);
    return m_plugin_id != -1;
}

void ServiceRouter_Proxy::msg_PluginId(u32 plugin_id) {
    // Only the low 16 bits become the chain origin: plug-in ID 0x12345 gives 0x2345.
    m_plugin_id = i32(plugin_id);
    QTPTransport::setChainOrigin(u16(plugin_id & 0xFFFF));
}

void ServiceRouter_Proxy::setEnvironmentVariable(const char* name, const char* value) {
    if (!name) return;
    // Kept for later only while the switch is on and no connection exists. A later value for the
    // same name replaces the earlier one, and a null value is kept as empty text.
    if (!GSWITCH(DelaySvcRouterEnvVarPassing) || m_connected) {
        send_SetEnvironmentVariable(name, value, false, nullptr, nullptr);
        return;
    }
    m_pending_env[name] = value ? value : "";
}

// The flag is recorded even when not connected. When connected it is queued without waiting, so
// the result reports the queuing, not the router's answer.
bool ServiceRouter_Proxy::setPersistent(bool persistent, RetryHandler* rt, QTPStatus* status) {
    m_persistent = persistent;
    if (!m_connected) return true;
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    send_PersistentService(persistent, false, rt, st);
    return st->ok();
}
