// ServiceRouter_Proxy: offered services, routing numbers, incoming
// connection requests, the negotiator, connection records and dropping.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/gen_msg.h"
#include "base/gen_process.h"
#include "ide/router/sr_proxy.h"
#include "ide/router/sr_shared.h"
#include "util/ut_tick.h"

namespace {
bool g_service_created = false;
}

// ---------------------------------------------------------------------------
// ServiceFactory
// ---------------------------------------------------------------------------

std::vector<ServiceFactory*>& ServiceFactory::deferredFactories() {
    static std::vector<ServiceFactory*> list;
    return list;
}

ServiceFactory::ServiceFactory(const char* name, i32 instance_limit, bool deferred)
    : m_name(name ? name : ""), m_instance_limit(instance_limit) {
    ServiceRouter_Proxy::global();
    if (deferred) deferredFactories().push_back(this);
}

ServiceFactory::ServiceFactory(ServiceRouter_Proxy* proxy, const char* name, i32 instance_limit)
    : m_name(name ? name : ""), m_instance_limit(instance_limit) {
    if (proxy) proxy->registerService(this, nullptr);
}

ServiceFactory::~ServiceFactory() {
    auto& d = deferredFactories();
    d.erase(std::remove(d.begin(), d.end(), this), d.end());
    if (ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny()) p->forgetFactory(this);
}

bool ServiceFactory::canCreate() { return m_instance_limit == -1 || m_instance_count < m_instance_limit; }

QTPSpecClass* ServiceFactory::create(QTPTransport* transport, i32 service_rn, i32 remote_rn) {
    if (!canCreate()) return nullptr;
    QTPSpecClass* e = createService(transport, service_rn, remote_rn);
    if (e) {
        g_service_created = true;
        m_has_created = true;
    }
    return e;
}

bool ServiceFactory::anyServiceCreated() { return g_service_created; }

// ---------------------------------------------------------------------------
// Records and small classes
// ---------------------------------------------------------------------------

ServiceConnection::ServiceConnection(QTPSpecClass* e, i32 id_, bool shared, bool counted, SharedObjectConnection* so,
                                     DirectConnect_QTPSocketListener* l)
    : endpoint(e), id(id_), isSharedObject(shared), countedService(counted), sharedObject(so), listener(l) {
    if (endpoint) {
        endpoint->ref();
        endpoint->setDownHook(&ServiceRouter_Proxy::recordedEndpointDown);
    }
    if (listener) listener->ref();
}

ServiceConnection::~ServiceConnection() {
    if (endpoint) {
        endpoint->setDownHook(nullptr);
        endpoint->release();
    }
    delete sharedObject;
    if (listener) {
        if (QTPTransport* t = listener->transport()) t->close();
        listener->release();
    }
}

ConnectionDiedListener::ConnectionDiedListener(QTPSpecClass* endpoint) : m_endpoint(endpoint) {
    if (m_endpoint) m_endpoint->ref();
}

ConnectionDiedListener::~ConnectionDiedListener() {
    if (m_endpoint) m_endpoint->release();
}

NameValueResolver::NameValueResolver(const char* name, const char* value, bool sent_with_requests)
    : m_sent(sent_with_requests), m_name(name ? name : ""), m_value(value ? value : "") {}

DirectConnect_QTPSocketListener::DirectConnect_QTPSocketListener(QTPTransport* transport, ServiceRouter_Proxy* proxy,
                                                                 QTPLog* log)
    : QTPSocketListener(transport), m_proxy(proxy), m_log(log) {
    m_proxy->ref();
}

DirectConnect_QTPSocketListener::~DirectConnect_QTPSocketListener() {
    if (m_refs != 0) gen_fatal(1, "Improper use of reference counting on DirectConnect object.\n");
    m_proxy->release();
}

void DirectConnect_QTPSocketListener::release() {
    if (--m_refs == 0) delete this;
}

void DirectConnect_QTPSocketListener::onReadable() {
    ref();
    QTPTransport* t = transport();
    t->handleRead(nullptr);
    if (t->isListening()) {
        QTPStatus st;
        bool ok = t->tryAccept(true, &st);
        std::string text;
        if (ok) {
            text = "Accepted direct connection.\n";
        } else {
            text = "Failed to accept direct connection";
            if (st.code) text += ": Error code " + std::to_string(st.code);
            if (st.text && *st.text) text += std::string(": ") + st.text;
            text += ".\n";
        }
        if (m_log) {
            m_log->logStart(m_proxy);
            m_log->append(text.c_str());
            m_log->logEnd(m_proxy);
        }
    }
    release();
}

void DirectConnect_QTPSocketListener::onPending() {
    // The transport has ended, however and by whom (the loop runs this once
    // it sees it dead, in the pass where it died or the next one), or its
    // write limit has passed, which ends it unless the peer reads after all.
    ref();
    QTPSocketListener::onPending();
    if (transport()->isDead()) m_proxy->directConnectionEnded(this);
    release();
}

// ---------------------------------------------------------------------------
// Registering services and routing numbers
// ---------------------------------------------------------------------------

bool ServiceRouter_Proxy::registerService(ServiceFactory* factory, RetryHandler* rt) {
    if (!factory) return false;
    // An unusable setting is named now, not at the first request.
    negotiationLimitMs();
    QTPTransport::writeLimitMs();
    m_connect_requested = true;
    if (m_connected) {
        StringArray names;
        names.add(factory->getName());
        QTPStatus st;
        if (!send_RegisterServiceList(names, false, rt, &st)) return false;
        m_awaiting_rn.push_back(factory);
        return true;
    }
    m_pending_factories.push_back(factory);
    if (m_startup_done) return connectOrLaunch(rt);
    return true;
}

void ServiceRouter_Proxy::msg_RNBlockReservedEvent(const RNArray& rn_list) {
    // Only the numbers that arrived are used (the record never claims more).
    i32 i = 0;
    for (; i < rn_list.count() && !m_awaiting_rn.empty(); i++) {
        i32 rn = i32(rn_list.data[size_t(i)]);
        m_factories_by_rn[rn] = m_awaiting_rn.front();
        m_reserved_rns[rn] = 1;
        m_awaiting_rn.erase(m_awaiting_rn.begin());
    }
    for (; i < rn_list.count(); i++) m_spare_rns.push_back(i32(rn_list.data[size_t(i)]));
}

i32 ServiceRouter_Proxy::serviceRNOf(const ServiceFactory* factory) const {
    for (const auto& [rn, f] : m_factories_by_rn)
        if (f == factory) return rn;
    return -1;
}

void ServiceRouter_Proxy::forgetFactory(ServiceFactory* factory) {
    for (auto it = m_factories_by_rn.begin(); it != m_factories_by_rn.end();) {
        if (it->second == factory)
            it = m_factories_by_rn.erase(it);
        else
            ++it;
    }
    for (auto* list : {&m_pending_factories, &m_awaiting_rn})
        list->erase(std::remove(list->begin(), list->end(), factory), list->end());
    m_negotiator.forgetFactory(factory);
}

i32 ServiceRouter_Proxy::countSentResolvers() const {
    i32 n = 0;
    for (NameValueResolver* r : m_resolvers)
        if (r->sentWithRequests()) n++;
    return n;
}

// ---------------------------------------------------------------------------
// Incoming connection requests
// ---------------------------------------------------------------------------

void ServiceRouter_Proxy::msg_ConnectionRequestedEvent(u32 requesting_plugin_id, u32 requesting_plugin_pid,
                                                       u32 serviceRN, u32 remoteRN,
                                                       const StringArray& name_value_pairs, bool direct_connect,
                                                       u32 direct_connect_port, const char* direct_connect_addr) {
    const i32 id = i32(requesting_plugin_id);
    // Refused: no requester, a number no factory has (also before its block
    // arrived), or a failed creation.
    QTPStatus answer;
    auto refuse = [&] {
        answered("ConnectionAcceptedEvent",
                 send_ConnectionAcceptedEvent(serviceRN, remoteRN, false, false, nullptr, &answer), answer);
    };
    if (id == -1) {
        refuse();
        return;
    }
    auto f = m_factories_by_rn.find(i32(serviceRN));
    if (f == m_factories_by_rn.end()) {
        refuse();
        return;
    }
    ServiceFactory* factory = f->second;
    // The router tells connections apart by their pair of routing numbers
    // (a drop names only the pair), and so does the delivery of their
    // messages: a second endpoint for a pair in use would handle every
    // message of the first beside it. Only a broken router asks for one; it
    // is refused, with a warning the first time while the pair is in use.
    std::erase_if(m_pair_warned, [&](const std::pair<i32, i32>& p) { return !pairInUse(p.first, p.second); });
    if (pairInUse(i32(serviceRN), i32(remoteRN))) {
        const std::pair<i32, i32> pair{i32(serviceRN), i32(remoteRN)};
        if (std::find(m_pair_warned.begin(), m_pair_warned.end(), pair) == m_pair_warned.end()) {
            gen_warning("Refused a connection request of the plug-in %u for the service \"%s\": its routing numbers "
                        "(service 0x%x, remote 0x%x) are those of a connection in use.\n",
                        requesting_plugin_id, factory->getName(), serviceRN, remoteRN);
            m_pair_warned.push_back(pair);
        }
        refuse();
        return;
    }
    // Connections past the bound, or past the requester's share of it, are
    // refused before anything is made for them; the warning is given once
    // each time the bound (the share) is reached.
    if (openServiceConnections() >= kMaxServiceConnections) {
        if (!m_connection_bound_warned)
            gen_warning("The service \"%s\" has %d connections, its limit: further connection requests are refused.\n",
                        factory->getName(), i32(kMaxServiceConnections));
        m_connection_bound_warned = true;
        refuse();
        return;
    }
    m_connection_bound_warned = false;
    // Only requesters at their share stay on the list.
    std::erase_if(m_share_warned, [&](i32 r) { return serviceConnectionsOf(r) < kMaxConnectionsPerRequester; });
    if (serviceConnectionsOf(id) >= kMaxConnectionsPerRequester) {
        if (std::find(m_share_warned.begin(), m_share_warned.end(), id) == m_share_warned.end()) {
            gen_warning("The plug-in %u has %d connections to the service \"%s\", its share of the %d: its further "
                        "connection requests are refused.\n",
                        requesting_plugin_id, i32(kMaxConnectionsPerRequester), factory->getName(),
                        i32(kMaxServiceConnections));
            m_share_warned.push_back(id);
        }
        refuse();
        return;
    }
    QTPTransport* transport = routerTransport();
    DirectConnect_QTPSocketListener* listener = nullptr;
    QTPTransport* direct = nullptr;
    if (direct_connect) {
        // A connect to a peer-given address: bounded by the transport's
        // connect time limit.
        direct = new QTPTransport(QTPTransport::DEFAULT_CAPACITY);
        QTPStatus st;
        if (!direct_connect_addr || direct_connect_port < 1 || direct_connect_port > 65535 ||
            !direct->connect(direct_connect_addr, int(direct_connect_port), &st)) {
            direct->release();
            refuse();
            return;
        }
        listener = new DirectConnect_QTPSocketListener(direct, this, m_log);
        transport = direct;
    }
    QTPSpecClass* endpoint = factory->create(transport, i32(serviceRN), i32(remoteRN));
    if (direct) direct->release();  // the listener (and the endpoint) hold it
    if (!endpoint) {
        if (listener) {
            listener->transport()->close();
            listener->release();
        }
        refuse();
        return;
    }
    if (m_log) endpoint->setLogs(m_log);
    endpoint->setEventLogNumber(i32(requesting_plugin_pid));
    answered("ConnectionAcceptedEvent", send_ConnectionAcceptedEvent(serviceRN, remoteRN, true, false, nullptr, &answer),
             answer);
    m_negotiating.push_back(new ServiceConnection(endpoint, id, false, true, nullptr, listener));
    if (listener) listener->release();  // the record holds it
    for (i32 i = 0; i + 1 < name_value_pairs.count(); i += 2) {
        const char* n = name_value_pairs.at(i);
        const char* v = name_value_pairs.at(i + 1);
        if (n && v) m_plugin_values[{id, n}] = v;
    }
    if (id == m_plugin_id &&
        awaitsOwnConnection(factory->getName(), direct_connect, direct_connect_port, direct_connect_addr)) {
        // A connection from this process to itself: nothing to exchange.
        // (A request that only claims to be one is negotiated like any
        // other, under the same time limit.)
        endpoint->skipNegotiation();
        establish(endpoint);
        factory->serviceNegotiated(endpoint);
        endpoint->release();
        m_had_service_connection = true;
        return;
    }
    m_negotiator.add(endpoint, id, factory);
}

void ServiceRouter_Proxy::establish(QTPSpecClass* endpoint) {
    if (ServiceConnection* rec = takeRecord(m_negotiating, endpoint)) {
        m_established.push_back(rec);
        m_established_service_connections++;
    }
}

ServiceConnection* ServiceRouter_Proxy::takeRecord(std::vector<ServiceConnection*>& list, QTPSpecClass* endpoint) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->endpoint == endpoint) {
            ServiceConnection* c = *it;
            list.erase(it);
            return c;
        }
    }
    return nullptr;
}

ServiceConnection* ServiceRouter_Proxy::findRecord(QTPSpecClass* endpoint) const {
    return findRecordIf([&](const ServiceConnection* c) { return c->endpoint == endpoint; });
}

i32 ServiceRouter_Proxy::findConnectionId(QTPSpecClass* endpoint) const {
    const ServiceConnection* c = findRecord(endpoint);
    return c ? c->id : -1;
}

bool ServiceRouter_Proxy::pairInUse(i32 local_rn, i32 remote_rn) const {
    if (isAttached() && localRN() == local_rn && remoteRN() == remote_rn) return true;
    return findRecordIf([&](const ServiceConnection* c) {
        return c->endpoint && c->endpoint->localRN() == local_rn && c->endpoint->remoteRN() == remote_rn;
    }) != nullptr;
}

i32 ServiceRouter_Proxy::serviceConnectionsOf(i32 id) const {
    i32 n = 0;
    for (const ServiceConnection* c : m_negotiating)
        if (c->id == id) n++;
    for (const ServiceConnection* c : m_established)
        if (c->countedService && c->id == id) n++;
    return n;
}

bool ServiceRouter_Proxy::awaitsOwnConnection(const char* service, bool direct, u32 direct_port,
                                              const char* direct_addr) const {
    // Its own listening sockets are on the loopback address.
    in_addr a{};
    const bool loopback = direct_addr && (!strcmp(direct_addr, "localhost") ||
                                          (inet_pton(AF_INET, direct_addr, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127));
    for (const AwaitedConnection& w : m_awaited_connections) {
        if (!service || w.service != service) continue;
        if (!direct || (loopback && w.port > 0 && u32(w.port) == direct_port)) return true;
    }
    return false;
}

i32 ServiceRouter_Proxy::negotiationLimitMs() {
    if (m_negotiation_limit_ms > 0) return m_negotiation_limit_ms;
    m_negotiation_limit_ms = i32(gen_getenv_ms(kNegotiationLimitVariable, i32(kNegotiationLimitMs),
                                               i32(kMaxNegotiationLimitMs), "connections are", "to negotiate"));
    return m_negotiation_limit_ms;
}

QTPSpecClass* ServiceRouter_Proxy::findEndpointById(i32 id) const {
    const ServiceConnection* c = findRecordIf([&](const ServiceConnection* r) { return r->id == id; });
    return c ? c->endpoint : nullptr;
}

// ---------------------------------------------------------------------------
// Negotiator
// ---------------------------------------------------------------------------

Negotiator::~Negotiator() {
    if (m_registered)
        if (IdleNotifier* n = IdleNotifier::get()) n->removeIdler(this);
    for (Pending& p : m_pending) p.endpoint->release();
    for (QTPSpecClass* e : m_ended) e->release();
}

void Negotiator::watch() {
    if (m_registered) return;
    if (IdleNotifier* n = IdleNotifier::get()) {
        n->addIdler(this);
        m_registered = true;
    }
}

void Negotiator::unwatchWhenIdle(IdleNotifier* notifier) {
    if (!m_pending.empty() || !m_ended.empty() || !m_registered) return;
    if (notifier) notifier->removeIdler(this);
    m_registered = false;
}

void Negotiator::add(QTPSpecClass* endpoint, i32 requesting_plugin_id, ServiceFactory* factory) {
    QTPStatus st;
    endpoint->sendNegotiate(false, nullptr, &st);
    if (!st.ok()) {
        // Nothing will ever complete it: the connection ends at once, so that
        // it holds neither a slot nor the process's shutdown.
        gen_warning("failed to negotiate - %s\n", st.text);
        m_proxy->endConnection(endpoint, {});
        endpoint->release();
        return;
    }
    watch();
    m_pending.push_back(Pending{endpoint, requesting_plugin_id, factory, ut_tick_ms()});
}

bool Negotiator::drop(QTPSpecClass* endpoint) {
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.endpoint == endpoint; });
    if (it == m_pending.end()) return false;
    const Pending p = *it;
    m_pending.erase(it);
    if (p.factory) p.factory->serviceNegotiated(endpoint);
    // One that ended before its peer negotiated was never a service
    // connection: it does not end a process that waits for its first client.
    if (endpoint->isNegotiated()) m_proxy->m_had_service_connection = true;
    endpoint->release();
    unwatchWhenIdle(IdleNotifier::get());
    return true;
}

void Negotiator::endLater(QTPSpecClass* endpoint) {
    if (std::find(m_ended.begin(), m_ended.end(), endpoint) != m_ended.end()) return;
    endpoint->ref();
    m_ended.push_back(endpoint);
    watch();
}

void Negotiator::forgetFactory(ServiceFactory* factory) {
    for (Pending& p : m_pending)
        if (p.factory == factory) p.factory = nullptr;
}

void Negotiator::idle(IdleNotifier* notifier) {
    std::vector<QTPSpecClass*> ended;
    ended.swap(m_ended);
    for (QTPSpecClass* e : ended) {
        m_proxy->endConnection(e, {.why = "its endpoint went down"});
        e->release();
    }
    const i32 now = ut_tick_ms();
    const i32 limit = m_proxy->negotiationLimitMs();
    i32 expired = 0;
    const char* service = nullptr;
    // Ending one connection takes its entry (and only its) off the list:
    // each endpoint is looked for again before it is looked at.
    std::vector<QTPSpecClass*> endpoints;
    for (const Pending& p : m_pending) endpoints.push_back(p.endpoint);
    for (QTPSpecClass* e : endpoints) {
        auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.endpoint == e; });
        if (it == m_pending.end()) continue;
        if (!e->isVirtualUp()) {
            m_proxy->endConnection(e, {.why = "its endpoint went down"});
        } else if (e->isNegotiated()) {
            // Established before its factory hears of it, so that an end
            // the factory brings about finds it there.
            m_proxy->establish(e);
            drop(e);
        } else if (ut_tick_diff(now, it->since) >= limit) {
            // Its requester has let the time pass: the slot is freed (one
            // warning for all of them, below).
            if (it->factory) service = it->factory->getName();
            m_proxy->endConnection(e, {});
            expired++;
        }
    }
    if (expired > 0)
        gen_warning(expired == 1 ? "Closed %d connection to the service \"%s\" that did not negotiate within %d ms.\n"
                                 : "Closed %d connections to the service \"%s\" that did not negotiate within %d ms.\n",
                    expired, service ? service : "", limit);
    unwatchWhenIdle(notifier);
}

// ---------------------------------------------------------------------------
// Dropping connections
// ---------------------------------------------------------------------------

void ServiceRouter_Proxy::notifyConnectionDied(QTPSpecClass* endpoint) {
    std::vector<ConnectionDiedListener*> snapshot = m_died_listeners;
    for (ConnectionDiedListener* l : snapshot) l->connectionDied(endpoint);
    for (ConnectionDiedListener* l : snapshot)
        if (l->endpoint() == endpoint && l->removeWhenDied()) removeConnectionDiedListener(l);
}

void ServiceRouter_Proxy::sendReleaseRN(i32 rn, RetryHandler* rt) {
    m_reserved_rns.erase(rn);
    send_ReleaseRN(u32(rn), false, rt, nullptr);
}

void ServiceRouter_Proxy::msg_ConnectionDroppedEvent(u32 serviceRN, u32 remoteRN) {
    const ServiceConnection* rec = findRecordIf([&](const ServiceConnection* c) {
        return c->endpoint && u32(c->endpoint->localRN()) == serviceRN && u32(c->endpoint->remoteRN()) == remoteRN;
    });
    if (rec) endConnection(rec->endpoint, {.tellRouter = false});
}

void ServiceRouter_Proxy::directConnectionEnded(DirectConnect_QTPSocketListener* listener) {
    // The record that holds the listener; none when the connection has
    // ended already (and closed the socket).
    const ServiceConnection* rec =
        findRecordIf([&](const ServiceConnection* c) { return c->listener == listener; });
    if (!rec) return;
    // A peer that closes its socket says nothing more; one that was closed
    // for a failure (a bad frame, a reset, a flood) has it named.
    const QTPStatus& why = listener->transport()->closeStatus();
    // Not waited for, as at the time limit: a router that does not read
    // holds up nothing here.
    endConnection(rec->endpoint, {.why = !why.ok() && why.code != QTP_ERR_CLOSED ? why.text : nullptr});
}

void ServiceRouter_Proxy::recordedEndpointDown(QTPSpecClass* endpoint) {
    // The proxy's own ends take the record off its list before they mark
    // the endpoint down: one still listed went down by itself.
    ServiceRouter_Proxy* p = globalIfAny();
    if (p && p->findRecord(endpoint)) p->m_negotiator.endLater(endpoint);
}

bool ServiceRouter_Proxy::endConnection(QTPSpecClass* endpoint, const Ending& how) {
    if (!endpoint) return false;
    bool fromEstablished = false;
    ServiceConnection* rec = takeRecord(m_established, endpoint);
    if (rec)
        fromEstablished = true;
    else
        rec = takeRecord(m_negotiating, endpoint);
    if (!rec && !how.unlisted) return false;
    endpoint->ref();
    // The slot is free from here on.
    if (rec && rec->countedService && fromEstablished) m_established_service_connections--;
    endpoint->markDown();
    if (how.tellRouter)
        send_DropServiceConnection(u32(endpoint->localRN()), u32(endpoint->remoteRN()), how.wait, how.rt, nullptr);
    if (rec && !rec->countedService)
        sendReleaseRN(endpoint->localRN(), how.rt);
    else if (rec && !fromEstablished)
        m_negotiator.drop(endpoint);  // its negotiation ends with it
    notifyConnectionDied(endpoint);
    const i32 id = rec ? rec->id : -1;
    const bool direct = rec && rec->listener;
    // A refused negotiation is what ended the connection, whichever end
    // comes first (the idle pass, the router's drop or the peer's close
    // that follow it): its reason is said.
    const char* why = rec && *endpoint->negotiationError() ? endpoint->negotiationError() : how.why;
    delete rec;
    // Said last: the warning may wait for its own sending.
    if (why) {
        auto f = m_factories_by_rn.find(endpoint->localRN());
        gen_warning("The %sconnection of the plug-in %d to the service \"%s\" was closed: %s.\n", direct ? "direct " : "",
                    id, f != m_factories_by_rn.end() ? f->second->getName() : endpoint->groupName(), why);
    }
    endpoint->release();
    return true;
}

bool ServiceRouter_Proxy::dropServiceConnection(QTPSpecClass* endpoint, RetryHandler* rt, bool force) {
    if (!endpoint) return false;
    if (!force && endpoint->busyCount() > 0) return false;
    return endConnection(endpoint, {.wait = true, .rt = rt, .unlisted = true});
}
