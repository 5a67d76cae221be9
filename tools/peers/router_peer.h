// A stand-in for the IDE's service router, for tests and by hand: it listens
// on 127.0.0.1 (port 0, so the system picks one), writes the router's port
// file, accepts one plug-in connection and plays the router's side of the
// "ServiceRouter" message set over it (RN 1 here, RN 2 in the plug-in),
// speaking the real wire format through the project's transport.
//
// It records every message the plug-in sends, in order, and answers what a
// router answers: PluginId when asked to start the session, an
// RNBlockReservedEvent for every RegisterServiceList, and a
// ConnectionReplyEvent for every RequestServiceConnection (from the service
// providers registered with addService, "not found" otherwise).
//
// Other roles (a trace server, a whiteboard server) live beside it on the
// same connection: attachEndpoint puts their endpoints on the plug-in's
// transport under their own RNs, and addService makes the router hand them
// out. pump() services everything the peer owns.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ide/transport/qtp_msgset.h"
#include "ide/transport/qtp_transport.h"

class RouterPeer;
class ServiceRouterPortFile;

// One message received from the plug-in.
struct PeerMessage {
    std::string name;
    QTPValue fields;
    u32 headerFlags = 0;
};

// The router's side of the set: its receive table is the plug-in's send
// table and the other way round; same field-name dictionary.
class RouterSideSet : public QTPGeneratedSet {
public:
    explicit RouterSideSet(RouterPeer* peer);
    i32 defaultLocalRN() override { return 1; }
    i32 defaultRemoteRN() override { return 2; }
    void handleBinaryMessage(QTPMessage* message, QTPMessage* reply, i32 index) override;
    void handleMessage(i32 index, const QTPValue& request, QTPValue* reply) override;
    const char* errorReplyField() const override;

private:
    RouterPeer* m_peer;
    u32 m_flags = 0;
};

class RouterPeer {
public:
    // Answers a RequestServiceConnection for one service: fill the reply
    // fields (serviceName and client_cookie are set already) and return
    // true to send it; false sends nothing (the provider answers later, or
    // never).
    using ServiceProvider = std::function<bool(RouterPeer& peer, const QTPValue& request, QTPValue* reply)>;
    // Answers a request with a reply (GetEnvironmentVariable, ...).
    using RequestAnswer = std::function<void(const PeerMessage& request, QTPValue* reply)>;

    RouterPeer();
    virtual ~RouterPeer();
    RouterPeer(const RouterPeer&) = delete;
    RouterPeer& operator=(const RouterPeer&) = delete;

    // Listens on 127.0.0.1 port 0; with write_port_file the port file of the
    // zone (null: none) names this process and the port.
    bool listen(bool write_port_file, const char* zone = nullptr);
    int port() const { return m_port; }
    const std::string& portFilePath() const;
    // Accepts the plug-in's connection (false when none came in time).
    bool accept(int timeout_ms);

    // Sends the router's negotiation and waits for the plug-in's.
    bool negotiate(int timeout_ms);
    // negotiate, then PluginId(pluginId).
    bool startSession(int timeout_ms);
    bool sendPluginId(u32 id);

    // One service round of the plug-in connection (at most ms).
    void pump(int ms);
    // Reads and handles everything that has arrived, without waiting: what
    // the plug-in has written is taken before the connection is closed (a
    // socket closed with unread input resets the connection instead of
    // ending it).
    void drain();
    // Pumps until the next not yet taken message with that name has come
    // (null name: any message); false after timeout_ms.
    bool waitFor(const char* name, int timeout_ms, PeerMessage* out = nullptr);
    // Pumps until the connection is gone; false after timeout_ms.
    bool waitForClose(int timeout_ms);
    // Everything received so far, oldest first, and the names in order.
    const std::vector<PeerMessage>& received() const { return m_received; }
    std::vector<std::string> receivedNames() const;

    // Sends a message of the router's send table.
    bool send(const char* name, const QTPValue& fields, QTPStatus* status = nullptr);
    // Writes bytes to the socket as they are (hostile frames), all of them
    // unless the connection breaks or, with a deadline (milliseconds of
    // CLOCK_MONOTONIC), the time is up. `each` runs while the socket is full.
    bool sendRaw(const void* bytes, size_t count, i64 deadline_ms = -1, const std::function<void()>& each = {});
    // The bytes of one message of the router's send table as the router
    // writes it, with its own sequence number; nothing is sent. With them a
    // test writes to the socket while reading nothing (a peer that floods).
    std::vector<char> frame(const char* name, const QTPValue& fields, u32 sequence);
    void closeConnection();
    bool connected() const;

    // The fields of a ConnectionRequestedEvent from the plug-in `requester`
    // for the service `service_rn`, its end at `remote_rn` (no pairs, no
    // direct connection).
    static QTPValue connectionRequest(u32 requester, u32 service_rn, u32 remote_rn);
    // A router that keeps handing out connections: ConnectionRequestedEvent
    // for the service after the service, each with a remote RN of its own
    // counting up from first_remote_rn, `count` of them or until limit_ms
    // have passed or the connection breaks. With read_output the plug-in's
    // messages are read (and recorded) between the requests; without it
    // nothing is read at all (a peer that never reads), and the frames go
    // straight to the socket. `each` runs between writes. The requests
    // written.
    size_t floodConnectionRequests(u32 requester, u32 service_rn, u32 first_remote_rn, size_t count, bool read_output,
                                   int limit_ms, const std::function<void()>& each = {});

    // Behaviour.
    u32 pluginId = 0x10;        // what startSession sends
    u32 nextServiceRN = 0x101;  // RNs handed out for RegisterServiceList
    u32 extraRNs = 0;           // spare RNs added to every block
    bool answerRegisterServiceList = true;
    bool answerServiceRequests = true;
    // The provider may also return nothing: then the reply is always sent.
    template <class F>
    void addService(const std::string& name, F provider) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, RouterPeer&, const QTPValue&, QTPValue*>>)
            m_services[name] = [provider](RouterPeer& peer, const QTPValue& request, QTPValue* reply) mutable {
                provider(peer, request, reply);
                return true;
            };
        else
            m_services[name] = ServiceProvider(std::move(provider));
    }
    void onRequest(const std::string& name, RequestAnswer answer) { m_answers[name] = std::move(answer); }

    // Other roles on the plug-in connection.
    void attachEndpoint(QTPSpecClass* endpoint, i32 local_rn, i32 remote_rn);
    QTPTransport* transport() const { return m_transport; }
    RouterSideSet* router() const { return m_router; }

    // Called for every received message after it is recorded; the base
    // gives the automatic answers above.
    virtual void handle(const PeerMessage& message, QTPValue* reply);

private:
    friend class RouterSideSet;
    i32 m_listen_fd = -1;
    int m_port = 0;
    std::unique_ptr<ServiceRouterPortFile> m_port_file;
    QTPTransport* m_transport = nullptr;
    RouterSideSet* m_router = nullptr;
    std::vector<PeerMessage> m_received;
    std::vector<bool> m_taken_flags;
    std::map<std::string, ServiceProvider> m_services;
    std::map<std::string, RequestAnswer> m_answers;
    std::vector<QTPSpecClass*> m_endpoints;
};
