// Shared-object services and the service-connection retry handler.
#include "ide/router/sr_shared.h"

#include "base/gen_msg.h"
#include "base/gen_shlib.h"
#include "base/kitel.h"
#include "ide/router/sr_proxy.h"

namespace {

// Connections by id, so that the static drive function, which libraries only know as a plain
// function pointer, can find its live connection; the map is constructed on first use.
std::map<i32, SharedObjectConnection*>& registry() {
    static std::map<i32, SharedObjectConnection*> map;
    return map;
}
// Pre-incremented, so connection ids start at 1 and 0 marks a connection whose load never got that
// far.
i32 g_connection_counter = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Requesting side
// ---------------------------------------------------------------------------

SharedObjectConnection::~SharedObjectConnection() {
    // Unregistering comes before the shutdown call, so drive calls the library makes while
    // shutting down find no entry and do nothing.
    registry().erase(m_connection_id);
    // Skipped when load failed before initialize returned a handle, or initialize returned -1.
    if (m_shutdown && m_service_handle != -1) m_shutdown(m_service_handle);
    if (m_endpoint) m_endpoint->release();
    if (m_transport) m_transport->release();
}

void SharedObjectConnection::drive(i32 connection_id) {
    auto it = registry().find(connection_id);
    if (it == registry().end()) return;
    QTPTransport* t = it->second->m_transport;
    // Holding a reference keeps the transport alive for the whole of handleRead.
    if (t && t->wantsRead()) {
        t->ref();
        t->handleRead(nullptr);
        t->release();
    }
}

bool SharedObjectConnection::load(const char* library_path, const char* service_name, QTPSpecClass* endpoint) {
    if (!library_path || !endpoint) return false;
    m_endpoint = endpoint;
    // This reference is taken before anything can fail, so the destructor releases it whatever the
    // outcome of load.
    m_endpoint->ref();
    // As given, then with the platform's extension.
    for (std::string name : {std::string(library_path), std::string(library_path) + ".so"}) {
        m_library = twk_open_shared_library(name.c_str());
        if (m_library) {
            m_library_path = name;
            break;
        }
    }
    if (!m_library) return false;
    // The four entry points, in this order; the first one missing refuses
    // the library.
    const struct {
        const char* name;
        const char* missing;
    } entries[] = {
        {"initializeService", "Failed to get pointer to initialize function.\n"},
        {"shutdownService", "Failed to get pointer to shutdownService function.\n"},
        {"negotiate", "Failed to get pointer to negotiate function.\n"},
        {"driveIdle", "Failed to get pointer to driveIdle function.\n"},
    };
    void* found[4] = {};
    // Stops at the first missing symbol, so only that one is reported, and no function pointer is
    // stored unless all four were found.
    for (int i = 0; i < 4; i++) {
        found[i] = twk_get_shared_library_func_ptr(m_library, entries[i].name);
        if (!found[i]) {
            gen_error("%s", entries[i].missing);
            return false;
        }
    }
    m_initialize = reinterpret_cast<SharedObjectInitializeFn>(found[0]);
    m_shutdown = reinterpret_cast<SharedObjectHandleFn>(found[1]);
    m_negotiate = reinterpret_cast<SharedObjectNegotiateFn>(found[2]);
    m_drive_idle = reinterpret_cast<SharedObjectHandleFn>(found[3]);
    m_transport = new QTPTransport(QTPTransport::DEFAULT_CAPACITY);
    // The id must exist before initialize, because initialize receives it together with drive.
    m_connection_id = ++g_connection_counter;
    i32 *start, *length, *capacity;
    char** bytes;
    // These are this side's buffer pointers, handed to the library so that it can read this side's
    // send queue; the library returns its own through ps, pl, pc and pb.
    m_transport->directBuffers(&start, &length, &capacity, &bytes);
    QTPKickFn read_by_id = nullptr;
    i32 id = 0;
    // Fails without printing a message.
    if (!QTPTransport::directCallback(m_transport, &read_by_id, &id)) return false;
    i32 *ps = nullptr, *pl = nullptr, *pc = nullptr;
    char** pb = nullptr;
    QTPKickFn peer_read = nullptr;
    i32 peer_id = 0;
    m_service_handle = m_initialize(service_name, start, length, capacity, bytes, read_by_id, id, &ps, &pl, &pc, &pb,
                                    &peer_read, &peer_id, &SharedObjectConnection::drive, m_connection_id,
                                    m_library_path.c_str());
    // Registered even when the handle is -1, so the destructor's erase always has a matching
    // entry. Drive calls made during initialize itself find nothing.
    registry()[m_connection_id] = this;
    if (m_service_handle == -1) {
        gen_error("Unable to get handle to shared object transport.\n");
        return false;
    }
    if (!ps || !pl || !pc || !pb) {
        gen_error("Unable to initialize loopback pair.\n");
        return false;
    }
    // Completes the pair: this transport now reads the library transport's send queue.
    m_transport->bindDirect(ps, pl, pc, pb, peer_read, peer_id);
    // Mirrors the library side, which creates its endpoint with the numbers swapped (2, 1).
    endpoint->attach(m_transport, 1, 2, 0);
    QTPStatus st;
    endpoint->sendNegotiate(true, nullptr, &st);
    if (!st.ok()) {
        gen_warning("failed to negotiate - %s\n", st.text);
        return false;
    }
    // The library processes the negotiation request that was just queued; false here fails load
    // without a message.
    if (!m_negotiate(m_service_handle)) return false;
    endpoint->awaitTags(nullptr, &st);
    return true;
}

// ---------------------------------------------------------------------------
// Library side
// ---------------------------------------------------------------------------

HostFuncListener::HostFuncListener(SharedObjectDriveFn drive, i32 connection_id, QTPTransport* transport)
    : m_drive(drive), m_connection_id(connection_id), m_transport(transport) {
    // Released in the destructor, so the transport outlives the listener.
    m_transport->ref();
    // With no notifier the listener is never registered, and nothing calls onReadable.
    if (IdleNotifier* n = IdleNotifier::get()) n->addSocketListener(this);
}

HostFuncListener::~HostFuncListener() {
    if (IdleNotifier* n = IdleNotifier::get()) n->removeSocketListener(this);
    m_transport->release();
}

void HostFuncListener::onReadable() {
    // Lets the requesting side read first, then this side, so one event drains both directions.
    if (m_drive) m_drive(m_connection_id);
    if (m_transport->wantsRead()) m_transport->handleRead(nullptr);
}

SharedObjectServiceHost::~SharedObjectServiceHost() {
    while (!m_services.empty()) shutdownService(m_services.begin()->first);
}

i32 SharedObjectServiceHost::initializeService(const char* service_name, i32* start, i32* length, i32* capacity,
                                               char** bytes, QTPKickFn read_by_id, i32 id, i32** out_start,
                                               i32** out_length, i32** out_capacity, char*** out_bytes,
                                               QTPKickFn* out_read_by_id, i32* out_id, SharedObjectDriveFn drive,
                                               i32 connection_id) {
    std::vector<ServiceFactory*>& factories = ServiceFactory::deferredFactories();
    // With no deferred factories the call returns -1 before allocating anything.
    if (factories.empty()) return -1;
    QTPTransport* t = new QTPTransport(QTPTransport::DEFAULT_CAPACITY);
    // Reads the requesting side's queue through the pointers it passed in; the out-parameters give
    // it this transport's pointers for the other direction.
    t->bindDirect(start, length, capacity, bytes, read_by_id, id);
    t->directBuffers(out_start, out_length, out_capacity, out_bytes);
    QTPTransport::directCallback(t, out_read_by_id, out_id);
    ServiceFactory* factory = nullptr;
    for (ServiceFactory* f : factories)
        if (service_name && std::string(f->getName()) == service_name) {
            factory = f;
            break;
        }
    QTPSpecClass* endpoint = factory ? factory->create(t, 2, 1) : nullptr;
    if (!endpoint) {
        t->release();
        return -1;
    }
    // Handles start at 1 and are never reused, so -1 cannot collide with a valid handle.
    i32 handle = ++m_counter;
    HostedService s{endpoint, new HostFuncListener(drive, connection_id, t), drive, connection_id};
    m_services[handle] = s;
    // Drops the creation reference; the listener holds its own reference from its constructor.
    t->release();
    return handle;
}

void SharedObjectServiceHost::shutdownService(i32 handle) {
    auto it = m_services.find(handle);
    if (it == m_services.end()) return;
    it->second.endpoint->release();
    // Deleting the listener also removes it from the idle notifier.
    delete it->second.listener;
    m_services.erase(it);
}

// Null for a handle that is unknown or already shut down.
QTPSpecClass* SharedObjectServiceHost::getEndpoint(i32 handle) const {
    auto it = m_services.find(handle);
    return it == m_services.end() ? nullptr : it->second.endpoint;
}

QTPTransport* SharedObjectServiceHost::getTransport(i32 handle) const {
    QTPSpecClass* e = getEndpoint(handle);
    return e ? e->getTransport() : nullptr;
}

void SharedObjectServiceHost::driveIdle(i32 handle) {
    auto it = m_services.find(handle);
    if (it == m_services.end()) return;
    QTPTransport* t = it->second.endpoint->getTransport();
    if (!t) return;
    // Reads any input first. If that leaves output queued, drive asks the requesting side to read
    // it.
    if (t->wantsRead()) t->handleRead(nullptr);
    if (t->hasQueuedOutput() && it->second.drive) it->second.drive(it->second.connection_id);
}

// ---------------------------------------------------------------------------
// ServiceConnRetryHandler
// ---------------------------------------------------------------------------

ServiceConnRetryHandler::ServiceConnRetryHandler(QTPSpecClass* endpoint, int ms, ServiceRouter_Proxy* proxy)
    : QTPRetryHandler(proxy ? proxy->getTransport(nullptr) : nullptr, 1000000 + ms), m_endpoint(endpoint) {}

ServiceConnRetryHandler::ServiceConnRetryHandler(QTPSpecClass* endpoint, int ms, QTPTransport* transport)
    : QTPRetryHandler(transport, 1000000 + ms), m_endpoint(endpoint) {}

bool ServiceConnRetryHandler::retryOp() {
    // A disconnected endpoint ends the retries at once with false; otherwise the base handler
    // decides.
    if (m_endpoint && m_endpoint->isDisconnected()) {
        KITEL_LogString("retryOp", "bool ServiceConnRetryHandler::retryOp(): Connection down");
        return false;
    }
    return QTPRetryHandler::retryOp();
}
