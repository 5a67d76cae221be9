// ServiceRouter_Proxy: finding and connecting to the router.
#include "base/gen_msg.h"
#include "ide/router/sr_portfile.h"
#include "ide/router/sr_proxy.h"

namespace {

const char* kLoopback = "127.0.0.1";

// Accepts 1 through 65535: port 0 or 70000 is refused with an error before any transport is made.
bool validPort(u32 port) { return port >= 1 && port <= 65535; }

}  // namespace

bool ServiceRouter_Proxy::connectToRouter(const char* host, u32 port, i32 event_log_number) {
    if (!validPort(port)) {
        gen_error("Invalid service router port %u: a port is a number from 1 to 65535.", port);
        return false;
    }
    // The listener wraps the new transport; on a failed connect the listener is deleted before
    // this function's own reference is released.
    QTPTransport* t = new QTPTransport(QTPTransport::DEFAULT_CAPACITY);
    QTPSocketListener* listener = new QTPSocketListener(t);
    QTPStatus st;
    if (!t->connect(host, int(port), &st)) {
        delete listener;
        t->release();
        return false;
    }
    // Only a successful connect replaces the previous listener, so a failed attempt leaves the
    // earlier one in place.
    delete m_router_listener;
    m_router_listener = listener;
    attach(t, 2, 1, event_log_number);
    t->release();  // the endpoint and the socket listener hold it
    return true;
}

// Always fails, so every launch path in connectOrLaunch and startupMe ends in its failure branch.
bool ServiceRouter_Proxy::launchServiceRouter(RetryHandler*, bool) {
    gen_error("A non-IDE application attempts to launch svc_router");
    return false;
}

bool ServiceRouter_Proxy::connectOrLaunch(RetryHandler* rt) {
    // A nested call made while a connection is under way answers false; the restorer puts back the
    // previous flag value on every return.
    if (m_connecting) return false;
    ScopedFlagRestore restore(&m_connecting, m_connecting);
    m_connecting = 1;

    if (m_launched_by_router && (m_new_router || m_private_router))
        gen_warning("Incompatible options specified, defaulting to connecting to launching ServiceRouter.\n");
    // When launching is not allowed, a request for a new or private router gives up before any
    // connection is tried.
    if (!m_may_launch_router && (m_new_router || m_private_router)) return false;

    ServiceRouterFileLock lock;
    bool existing = false;
    const char* zone = getZone();
    // Four paths: back to the launching router, a private launch, a given port on loopback, or the
    // port read from the router files under the lock.
    if (m_launched_by_router) {
        // The router that started the process is always reached on the
        // loopback address; "-sr_connect_servicerouter_host" is only kept.
        if (!connectToRouter(kLoopback, m_router_port, 0)) {
            gen_error("Unable to connect to ServiceRouter who launched us.\n");
            return false;
        }
    } else {
        if (m_new_router) removeServiceRouterFiles(zone, m_name ? m_name->c_str() : nullptr, getRouterDirectory());
        if (m_private_router) {
            if (!launchServiceRouter(rt, true)) {
                gen_warning("Unable to launch private service router.\n");
                return false;
            }
        } else if (m_router_port != 0) {
            if (!connectToRouter(kLoopback, m_router_port, 0)) {
                gen_warning("Unable to connect to service router on 127.0.0.1 port %d.\n", int(m_router_port));
                return false;
            }
        } else {
            const char* name = m_name ? m_name->c_str() : nullptr;
            // The lock stays held through reading the port and any launch, and on success is
            // released only after initializeConnection at 538.
            if (!lockServiceRouterFiles(&lock, zone, name, getRouterDirectory())) {
                gen_error("Unable to lock service router file.\n");
                return false;
            }
            i32 port = readServiceRouterPort(zone, name, getRouterDirectory());
            // Port 0 means the files name no router; a launch is then the only way on, and a
            // warning is given only when launching was allowed.
            if (port == 0) {
                if (!m_may_launch_router || !launchServiceRouter(rt, false)) {
                    unlockServiceRouterFiles(&lock);
                    if (m_may_launch_router) gen_warning("Unable to launch service router.\n");
                    return false;
                }
                unlockServiceRouterFiles(&lock);
            } else if (connectToRouter(kLoopback, u32(port), 0)) {
                existing = true;
            } else if (!m_may_launch_router || !launchServiceRouter(rt, false)) {
                unlockServiceRouterFiles(&lock);
                if (m_may_launch_router) gen_warning("Unable to connect to a running or launch a new servicerouter.\n");
                return false;
            }
        }
    }

    bool ok = initializeConnection(m_persistent, rt);
    unlockServiceRouterFiles(&lock);
    if (ok) return true;
    if (existing && m_may_launch_router) {
        // The file named a router that would not talk: start afresh (which
        // this program cannot do, so it ends in the launch failure).
        gen_warning("Unable to connect to existing service router, attempting to start our own...\n");
        const char* name = m_name ? m_name->c_str() : nullptr;
        if (!lockServiceRouterFiles(&lock, zone, name, getRouterDirectory())) {
            gen_error("Unable to lock service router file.\n");
            return false;
        }
        // The files are removed so that a later lookup does not read the port of the router that
        // would not initialise.
        removeServiceRouterFiles(zone, name, getRouterDirectory());
        if (!launchServiceRouter(rt, false)) {
            unlockServiceRouterFiles(&lock);
            gen_warning("Unable to launch new servicerouter.\n");
            return false;
        }
        unlockServiceRouterFiles(&lock);
        if (!initializeConnection(m_persistent, rt)) {
            gen_warning("Failed to initialize new service router.\n");
            return false;
        }
        return true;
    }
    gen_warning("Unable to initialize service router.\n");
    return false;
}

bool ServiceRouter_Proxy::ensureConnected(RetryHandler* rt) {
    // Already connected: nothing is done; otherwise the full lookup and launch of connectOrLaunch
    // runs.
    if (m_connected) return true;
    return connectOrLaunch(rt);
}

bool ServiceRouter_Proxy::startupMe(bool persistent, RetryHandler* rt) {
    if (m_connected) {
        gen_error("Instance of ServiceRouter_Proxy already started when startupMe called.\n");
        return false;
    }
    // persistent is stored before the launch, so it is kept even when the launch fails.
    m_persistent = persistent;
    if (!launchServiceRouter(rt, true)) {
        gen_warning("Unable to launch service router.\n");
        return false;
    }
    if (!initializeConnection(persistent, rt)) {
        gen_warning("Unable to initialize service router.\n");
        return false;
    }
    return true;
}

bool ServiceRouter_Proxy::attachToTransport(bool persistent, QTPTransport* transport, RetryHandler* rt) {
    // The transport is attached before the listener is made for it; the previous listener, if any,
    // is deleted first.
    attach(transport, 2, 1, 0);
    delete m_router_listener;
    m_router_listener = new QTPSocketListener(transport);
    if (!initializeConnection(persistent, rt)) {
        gen_warning("Warning: Unable to initialize service router.\n");
        return false;
    }
    return true;
}

bool ServiceRouter_Proxy::connectToHost(bool persistent, const char* host, u32 port, RetryHandler* rt) {
    // The port is checked by connectToRouter, so an out-of-range port fails here with its error
    // and this warning.
    if (!connectToRouter(host, port, 0)) {
        gen_warning("Unable to connect to specified service router.\n");
        return false;
    }
    if (!initializeConnection(persistent, rt)) {
        gen_warning("Unable to initialize service router.\n");
        return false;
    }
    return true;
}

bool ServiceRouter_Proxy::shutdownRouter(const char* message) {
    // May connect or launch first; true means the shutdown message was sent, not that the router
    // has stopped.
    if (!ensureConnected(nullptr)) return false;
    send_ShutdownNow(message, true, nullptr, nullptr);
    return true;
}
