// ServiceRouter_Proxy: connections to other services, and the proxy's logs.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_process.h"
#include "ide/router/sr_proxy.h"
#include "ide/router/sr_shared.h"

StringArray ServiceRouter_Proxy::resolverPairs() {
    StringArray pairs;
    for (NameValueResolver* r : m_resolvers) {
        if (!r->sentWithRequests()) continue;
        pairs.add(r->getName());
        pairs.add(r->resolve(r->getName()));
    }
    return pairs;
}

QTPTransport* ServiceRouter_Proxy::getTransport(RetryHandler* rt) {
    if (!ensureConnected(rt)) return nullptr;
    return routerTransport();
}

bool ServiceRouter_Proxy::requestServiceConnection(const char* service_name, QTPSpecClass* endpoint, bool* was_found,
                                                   bool* was_accepted, RetryHandler* rt, const char* working_dir,
                                                   bool local_only, bool no_reuse, bool client_start,
                                                   bool direct_connect, std::string* error_text) {
    if (direct_connect && !rt) return false;
    if (!ensureConnected(rt) || !routerTransport()) return false;
    u32 cookie = m_next_cookie++;
    DirectConnect_QTPSocketListener* listener = nullptr;
    int port = -1;
    if (direct_connect) {
        // The provider may connect straight to this loopback socket.
        QTPStatus st;
        i32 fd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
        if (fd <= 0) return false;
        QTPTransport* t = new QTPTransport(QTPTransport::DEFAULT_CAPACITY);
        if (!t->startListenOnFD(fd, &st)) {
            t->release();
            return false;
        }
        listener = new DirectConnect_QTPSocketListener(t, this, m_log);
        t->release();
    }
    send_RequestServiceConnection(service_name, 0xFFFFFFFFu, resolverPairs(), working_dir, local_only, cookie,
                                  no_reuse, client_start, direct_connect, u32(port), false, rt, nullptr);
    return waitForConnectionReply(service_name, endpoint, was_found, was_accepted, cookie, rt, listener, port,
                                  error_text);
}

bool ServiceRouter_Proxy::requestServiceConnectionFrom(const char* service_name, QTPSpecClass* endpoint,
                                                       i32 providing_plugin_id, RetryHandler* rt, bool direct_connect,
                                                       std::string* error_text) {
    if (direct_connect && !rt) return false;
    if (!ensureConnected(rt) || !routerTransport()) return false;
    u32 cookie = m_next_cookie++;
    send_RequestServiceConnection(service_name, u32(providing_plugin_id), resolverPairs(), nullptr, false, cookie,
                                  false, false, false, 0xFFFFFFFFu, false, rt, nullptr);
    bool found = false, accepted = false;
    bool ok = waitForConnectionReply(service_name, endpoint, &found, &accepted, cookie, rt, nullptr, -1, error_text);
    return ok && found && accepted;
}

bool ServiceRouter_Proxy::waitForConnectionReply(const char* service_name, QTPSpecClass* endpoint, bool* was_found,
                                                 bool* was_accepted, u32 cookie, RetryHandler* rt,
                                                 DirectConnect_QTPSocketListener* listener, int direct_port,
                                                 std::string* error_text) {
    if (was_found) *was_found = false;
    if (was_accepted) *was_accepted = false;
    if (error_text) error_text->clear();
    auto dropListener = [&] {
        if (listener) {
            listener->transport()->close();
            listener->release();
            listener = nullptr;
        }
    };
    QTPTransport* connection = listener ? listener->transport() : routerTransport();
    if ((listener && !rt) || !connection) {
        dropListener();
        return false;
    }
    const std::string name = service_name ? service_name : "";
    auto find = [&]() -> i32 {
        for (size_t i = 0; i < m_connection_replies.size(); i++)
            if (m_connection_replies[i].serviceName == name && m_connection_replies[i].clientCookie == cookie)
                return i32(i);
        return -1;
    };
    // Waits may nest: each takes its own entry off again.
    m_awaited_connections.push_back(AwaitedConnection{name, listener ? direct_port : -1});
    const size_t awaitedAt = m_awaited_connections.size() - 1;
    WaitEnd end = waitUntil([&] { return find() >= 0; }, rt, connection);
    m_awaited_connections.erase(m_awaited_connections.begin() + ptrdiff_t(awaitedAt));
    i32 at = find();
    if (at < 0) {
        const char* why = "Timed out while waiting for connection.";
        if (!isTransportAlive())
            why = "Transport died while waiting for connection.";
        else if (connection->isDead())
            why = "Connection transport died while waiting for connection.";
        else if (end == WaitEnd::EndpointDown)
            why = "Connection was marked down while waiting for connection.";
        if (error_text) *error_text = why;
        dropListener();
        return false;
    }
    ConnectionReply reply = std::move(m_connection_replies[size_t(at)]);
    m_connection_replies.erase(m_connection_replies.begin() + at);
    if (was_found) *was_found = reply.wasFound;
    if (was_accepted) *was_accepted = reply.wasAccepted;
    if (!reply.wasFound || (!reply.wasAccepted && !reply.isSharedObject)) {
        if (error_text && reply.errorText) *error_text = *reply.errorText;
        dropListener();
        return false;
    }
    if (m_log) endpoint->setLogs(m_log);
    if (reply.isSharedObject) {
        dropListener();
        SharedObjectConnection* so = new SharedObjectConnection;
        if (!reply.sharedObjectName || !so->load(reply.sharedObjectName->c_str(), name.c_str(), endpoint)) {
            gen_error("Unable to setup connection to shared object service.\n");
            delete so;
            return false;
        }
        m_established.push_back(new ServiceConnection(endpoint, -1, true, false, so, nullptr));
        return true;
    }
    // The router tells connections apart by their pair of routing numbers,
    // and so does the delivery of their messages: a pair that cannot be
    // one of a new connection of this process is refused at once, with the
    // reason, rather than used.
    const bool inUse = pairInUse(reply.localRN, reply.serviceRN);
    const bool equal = reply.localRN == reply.serviceRN;
    if (inUse || equal) {
        // In use: a second endpoint for the pair would handle every message
        // of the first beside it; only a broken router hands one out.
        // Equal: both ends would carry one number, the connection would be
        // taken for one to a service of this process and its messages would
        // come back to it.
        char why[200];
        snprintf(why, sizeof why,
                 inUse ? "The ServiceRouter gave the connection the routing numbers of one in use (0x%x, 0x%x)."
                       : "The ServiceRouter gave the connection two equal routing numbers (0x%x, 0x%x).",
                 u32(reply.localRN), u32(reply.serviceRN));
        gen_warning("Refused the connection to the service \"%s\": %s\n", name.c_str(), why);
        if (error_text) *error_text = why;
        if (!inUse) {
            // The router holds the connection it handed out: it is dropped,
            // and the local number given back unless this process uses it.
            // (A pair in use stays with the connection that has it.)
            send_DropServiceConnection(u32(reply.localRN), u32(reply.serviceRN), false, nullptr, nullptr);
            const bool ours = isReservedRN(reply.localRN) || (isAttached() && localRN() == reply.localRN) ||
                              std::find(m_spare_rns.begin(), m_spare_rns.end(), reply.localRN) != m_spare_rns.end();
            if (!ours) sendReleaseRN(reply.localRN, nullptr);
        }
        dropListener();
        return false;
    }
    m_reserved_rns[reply.localRN] = 1;
    QTPTransport* t = routerTransport();
    if (listener) {
        if (listener->transport()->isListening())
            dropListener();  // the provider came through the router after all
        else
            t = listener->transport();
    }
    endpoint->attach(t, reply.localRN, reply.serviceRN, reply.pluginPid);
    QTPStatus st;
    // The provider is given at most the time any connection is given to
    // negotiate.
    int limit = 0;
    if (isReservedRN(reply.serviceRN))
        endpoint->skipNegotiation();  // a service of this same process
    else
        limit = negotiateBounded(endpoint, rt, &st, negotiationLimitMs());
    if (!st.ok()) {
        if (error_text) *error_text = st.text;
        // Said before the peers are told, so that whoever sees the drop can
        // already read why.
        if (st.code == QTP_ERR_TIMEOUT)
            gen_warning("Closed the connection to the service \"%s\" that did not negotiate within %d ms.\n",
                        name.c_str(), limit);
        else
            gen_warning("Closed the connection to the service \"%s\": its negotiation failed: %s.\n", name.c_str(),
                        st.text);
        // The router and the provider hold the connection handed out: it is
        // dropped on both sides, as a connection of this process that goes.
        endpoint->markDown();
        send_DropServiceConnection(u32(reply.localRN), u32(reply.serviceRN), false, nullptr, nullptr);
        sendReleaseRN(reply.localRN, nullptr);
        dropListener();
        return false;
    }
    m_established.push_back(new ServiceConnection(endpoint, reply.pluginId, false, false, nullptr, listener));
    if (listener) listener->release();  // the record holds it
    return true;
}

void ServiceRouter_Proxy::msg_ConnectionReplyEvent(const char* serviceName, u32 localRN, bool wasFound,
                                                   bool is_shared_object, bool wasAccepted, u32 serviceRN,
                                                   u32 plugin_id, u32 plugin_pid, const char* shared_object_name,
                                                   u32 client_cookie, const char* error_msg) {
    // Replies nobody asked for are not kept without limit: a reply is only
    // of use to a wait for its cookie, and cookies run in order.
    if (client_cookie >= m_next_cookie) return;
    ConnectionReply r;
    r.serviceName = serviceName ? serviceName : "";
    r.localRN = i32(localRN);
    r.wasFound = wasFound;
    r.isSharedObject = is_shared_object;
    r.wasAccepted = wasAccepted;
    r.serviceRN = i32(serviceRN);
    r.pluginId = i32(plugin_id);
    r.pluginPid = i32(plugin_pid);
    if (shared_object_name) r.sharedObjectName = shared_object_name;
    r.clientCookie = client_cookie;
    if (error_msg) r.errorText = error_msg;
    for (ConnectionReply& old : m_connection_replies)
        if (old.clientCookie == client_cookie && old.serviceName == r.serviceName) {
            old = std::move(r);
            return;
        }
    m_connection_replies.push_back(std::move(r));
}

// ---------------------------------------------------------------------------
// Logs
// ---------------------------------------------------------------------------

void ServiceRouter_Proxy::setLog(QTPLog* log) {
    if (log == m_log) return;
    // Every holder is pointed at the new log before the old one goes.
    QTPLog* old = m_log;
    m_log = log;
    if (m_log_full_messages && m_log) m_log->setFullMessageMode(true);
    if (isAttached() || old) setLogs(m_log);
    for (const auto* list : {&m_negotiating, &m_established})
        for (ServiceConnection* c : *list)
            if (c->endpoint) c->endpoint->setLogs(m_log);
    delete old;
}

void ServiceRouter_Proxy::msg_StartLogging(bool log_full_message) {
    ForwardingQTPLog* log = new ForwardingQTPLog(this);
    log->setFullMessageMode(log_full_message);
    setLog(log);
}

void ForwardingQTPLog::beginLine(QTPSpecClass* originator) {
    char* when = QTPLog::newTimeString();
    printf("%s: %s(%d): %s(%d,%d): ", when ? when : "", gen_getprogname(), gen_getpid(),
           originator ? originator->label() : "", originator ? originator->localRN() : 0,
           originator ? originator->remoteRN() : 0);
    gen_free(when);
}

void ForwardingQTPLog::writeLine(const char* text) {
    // Sending the line may log again (other endpoints on this log): those
    // lines are not forwarded, or one line would forward itself for ever.
    if (m_forwarding) return;
    m_forwarding = true;
    std::string line = text ? text : "";
    m_proxy->send_LogMessageEvent(line.c_str(), false, nullptr, nullptr);
    m_forwarding = false;
}
