// The router client against the router peer over loopback: the first
// exchange in wire order, offered services and connection requests,
// connections to other services, log forwarding, shutdown, and a router
// that dies or sends hostile frames. The client runs in a forked process
// (one proxy per process; ShutdownNowEvent ends the process).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "ide/sr_test_support.h"
#include "ide/transport/qtp_ascii.h"
#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_delivery.h"
#include "router_peer.h"

using namespace srtest;

namespace {

const int kWait = 10000;

struct Session : ::testing::Test {
    TempDir tmp;
    RouterPeer peer;
    void SetUp() override { ASSERT_TRUE(peer.listen(true)); }
    std::vector<std::string> args(std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"client", "-connect_servicerouter", std::to_string(peer.port())};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Sends ConnectionRequestedEvent and returns the accept flag of the answer
    // (-1 when none came).
    int request(u32 plugin_id, u32 service_rn, u32 remote_rn) {
        QTPValue v = QTPValue::record();
        v["requesting_plugin_id"] = QTPValue::num(plugin_id);
        v["requesting_plugin_pid"] = QTPValue::num(4242);
        v["serviceRN"] = QTPValue::num(service_rn);
        v["remoteRN"] = QTPValue::num(remote_rn);
        StringArray pairs;
        pairs.add("cwd");
        pairs.add("/peer/dir");
        v["name_value_pairs"] = pairs.toValue();
        if (!peer.send("ConnectionRequestedEvent", v)) return -1;
        PeerMessage m;
        if (!peer.waitFor("ConnectionAcceptedEvent", kWait, &m)) return -1;
        EXPECT_EQ(m.fields.numberOf("serviceRN"), service_rn);
        EXPECT_EQ(m.fields.numberOf("remoteRN"), remote_rn);
        return int(m.fields.numberOf("accept"));
    }
    // The router drops a service connection; the client then asks to
    // disconnect, and the router closes.
    bool dropAndFinish(u32 service_rn, u32 remote_rn) {
        QTPValue drop = QTPValue::record();
        drop["serviceRN"] = QTPValue::num(service_rn);
        drop["remoteRN"] = QTPValue::num(remote_rn);
        if (!peer.send("ConnectionDroppedEvent", drop)) return false;
        finish(peer);
        return true;
    }
    // The plug-in connects, the session starts and the service is announced.
    static bool up(RouterPeer& p) {
        return p.accept(kWait) && p.startSession(kWait) && p.waitFor("RegisterServiceList", kWait);
    }
    void finish(RouterPeer& p) {
        PeerMessage m;
        if (p.waitFor("RequestServiceRouterDisconnect", kWait, &m)) p.closeConnection();
    }
};

// The first exchange goes in the fixed order: environment settings made
// before the connection (by name), the start cookie, the working directory
// (only with a cookie when the router started the process), persistence,
// then the service list of the service registered after start-up.
TEST_F(Session, StartupInWireOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> expected;
    } cases[] = {
        {"launched by the router", {}, {}, {"PersistentService", "RegisterServiceList"}},
        {"with a start cookie",
         {"-sr_client_start_cookie", "0x2a"},
         {},
         {"StartPluginEvent", "SetWorkingDir", "PersistentService", "RegisterServiceList"}},
        {"with settings made before",
         {"-sr_client_start_cookie", "7"},
         {{"ZED", "z"}, {"ALPHA", "a"}},
         {"SetEnvironmentVariable", "SetEnvironmentVariable", "StartPluginEvent", "SetWorkingDir",
          "PersistentService", "RegisterServiceList"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouterPeer p;
        ASSERT_TRUE(p.listen(false));
        std::vector<std::string> a = {"client", "-connect_servicerouter", std::to_string(p.port())};
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        auto env = c.env;
        Child child = Child::run([&](int fd) {
            ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
            for (auto& [n, v] : env) proxy->setEnvironmentVariable(n.c_str(), v.c_str());
            return clientMain(a, nullptr, fd);
        });
        ASSERT_TRUE(p.accept(kWait));
        ASSERT_TRUE(p.startSession(kWait));
        for (size_t i = 0; i < c.expected.size(); i++) {
            PeerMessage m;
            ASSERT_TRUE(p.waitFor(nullptr, kWait, &m)) << i;
            EXPECT_EQ(m.name, c.expected[i]) << i;
            if (m.name == "PersistentService") {
                EXPECT_EQ(m.fields.numberOf("persistent"), 0u);
            }
            if (m.name == "StartPluginEvent") {
                EXPECT_EQ(m.fields.numberOf("cookie"), c.extra[1] == "0x2a" ? 42u : 7u);
                EXPECT_EQ(m.fields.numberOf("success"), 1u);
                EXPECT_STREQ(m.fields.textOf("error_message"), "");
            }
            if (m.name == "SetEnvironmentVariable") {
                EXPECT_STREQ(m.fields.textOf("variable"), i == 0 ? "ALPHA" : "ZED");
            }
            if (m.name == "RegisterServiceList") {
                StringArray names = StringArray::fromValue(m.fields.at("name_list"));
                ASSERT_EQ(names.count(), 1);
                EXPECT_STREQ(names.at(0), "Echo.Service");
            }
        }
        // The router ends the session: the client's loop ends cleanly.
        p.closeConnection();
        EXPECT_EQ(child.wait(kWait), 12) << child.text;
    }
}

// A connection request is accepted for the announced service and refused
// for a plug-in id of -1, a number no service has, and a request that comes
// before the service's number was given. The accepted one negotiates, serves,
// and when the router drops it the client asks to disconnect and ends with 0.
TEST_F(Session, ConnectionRequestsAcceptedAndRefused) {
    peer.answerRegisterServiceList = false;  // the block comes later
    Child child = Child::run([&](int fd) { return clientMain(args(), nullptr, fd); });
    ASSERT_TRUE(peer.accept(kWait));
    ASSERT_TRUE(peer.startSession(kWait));
    PeerMessage list;
    ASSERT_TRUE(peer.waitFor("RegisterServiceList", kWait, &list));
    EXPECT_EQ(request(0x20, 0x101, 0x300), 0) << "before the block arrived";
    // The block: one number for the service and a spare.
    QTPValue block = QTPValue::record();
    RNArray rns;
    rns.data = {0x101, 0x102};
    block["rn_list"] = rns.toValue();
    ASSERT_TRUE(peer.send("RNBlockReservedEvent", block));
    EXPECT_EQ(request(0xFFFFFFFFu, 0x101, 0x300), 0) << "plug-in id -1";
    EXPECT_EQ(request(0x20, 0x555, 0x300), 0) << "unknown number";
    EXPECT_EQ(request(0x20, 0x102, 0x300), 0) << "a spare number";
    EXPECT_EQ(request(0x20, 0x101, 0x300), 1) << "the service";

    EchoClient* echo = new EchoClient;
    peer.attachEndpoint(echo, 0x300, 0x101);
    QTPStatus st;
    RetryHandler* rt = new TimeoutQTPRetryHandler(peer.transport(), kWait);
    echo->negotiate(rt, &st);
    ASSERT_TRUE(st.ok()) << st.text;
    QTPValue ping = QTPValue::record();
    ping["n"] = QTPValue::num(41);
    QTPValue reply;
    EXPECT_TRUE(echo->sendNamed("Ping", ping, true, &rt, &st, &reply)) << st.text;
    EXPECT_EQ(reply.numberOf("n2"), 42u);
    delete rt;
    echo->release();

    ASSERT_TRUE(dropAndFinish(0x101, 0x300));
    EXPECT_EQ(child.wait(kWait), 0) << child.text;
    EXPECT_NE(child.text.find("negotiated 1"), std::string::npos) << child.text;
}

// A connection the router drops while its negotiation is still pending is
// not counted: the client's loop still ends when nothing is left.
TEST_F(Session, ConnectionDroppedBeforeItsNegotiationEnds) {
    Child child = Child::run([&](int fd) { return clientMain(args(), nullptr, fd); });
    ASSERT_TRUE(up(peer));
    EXPECT_EQ(request(0x20, 0x101, 0x300), 1);
    // The echo client's negotiation and the drop leave in one write.
    EchoClient* echo = new EchoClient;
    peer.attachEndpoint(echo, 0x300, 0x101);
    QTPStatus st;
    echo->sendNegotiate(false, nullptr, &st);
    echo->release();
    ASSERT_TRUE(dropAndFinish(0x101, 0x300));
    EXPECT_EQ(child.wait(kWait), 0) << child.text;
}

// ShutdownNowEvent ends the client at once with status 0.
TEST_F(Session, ShutdownNowEventEndsTheProcess) {
    Child child = Child::run([&](int fd) { return clientMain(args(), nullptr, fd); });
    ASSERT_TRUE(up(peer));
    QTPValue v = QTPValue::record();
    v["shutdown_message"] = QTPValue::str("bye");
    ASSERT_TRUE(peer.send("ShutdownNowEvent", v));
    EXPECT_EQ(child.wait(kWait), 0);
    EXPECT_EQ(child.text.find("negotiated"), std::string::npos) << "ended before its own end";
}

// Pumps the peer until the child has reported a line containing text.
bool pumpUntil(RouterPeer& peer, Child& child, const std::string& text, int timeout_ms = kWait) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        child.drain();
        if (child.text.find(text) != std::string::npos) return true;
        peer.pump(20);
    }
    return false;
}

// Connections to the service are accepted up to the bound, being
// negotiated or established (here for two plug-ins, each within its share);
// past it they are refused with one warning, also for a third plug-in. A
// connection that goes frees its place (the next request is accepted), and
// reaching the bound again warns again.
TEST_F(Session, ConnectionsPastTheBoundAreRefusedWithAWarning) {
    Child child = Child::run([&](int fd) {
        dup2(fd, 2);
        return clientMain(args(), nullptr, fd);
    });
    ASSERT_TRUE(up(peer));
    const u32 bound = u32(ServiceRouter_Proxy::kMaxServiceConnections);
    // The first one negotiates and is established; the others stay in
    // negotiation (nobody answers theirs).
    ASSERT_EQ(request(0x20, 0x101, 0x300), 1);
    EchoClient* echo = new EchoClient;
    peer.attachEndpoint(echo, 0x300, 0x101);
    QTPStatus st;
    RetryHandler* rt = new TimeoutQTPRetryHandler(peer.transport(), kWait);
    echo->negotiate(rt, &st);
    delete rt;
    echo->release();
    ASSERT_TRUE(st.ok()) << st.text;
    for (u32 i = 1; i < bound; i++) ASSERT_EQ(request(0x20 + i % 2, 0x101, 0x300 + i), 1) << i;
    EXPECT_EQ(request(0x22, 0x101, 0x300 + bound), 0);
    EXPECT_EQ(request(0x22, 0x101, 0x300 + bound + 1), 0);
    const std::string warning = "warning: The service \"Echo.Service\" has " + std::to_string(bound) +
                                " connections, its limit: further connection requests are refused.\n";
    ASSERT_TRUE(pumpUntil(peer, child, warning));
    // One in negotiation goes, then the established one: each frees a place.
    for (u32 gone : {0x301u, 0x300u}) {
        QTPValue drop = QTPValue::record();
        drop["serviceRN"] = QTPValue::num(0x101);
        drop["remoteRN"] = QTPValue::num(gone);
        ASSERT_TRUE(peer.send("ConnectionDroppedEvent", drop));
        EXPECT_EQ(request(0x22, 0x101, 0x500 + gone), 1) << gone;
        EXPECT_EQ(request(0x22, 0x101, 0x600 + gone), 0) << gone;
    }
    QTPValue v = QTPValue::record();
    v["shutdown_message"] = QTPValue::str("bye");
    ASSERT_TRUE(peer.send("ShutdownNowEvent", v));
    EXPECT_EQ(child.wait(kWait), 0);
    size_t warnings = 0;
    for (size_t at = child.text.find(warning); at != std::string::npos; at = child.text.find(warning, at + 1))
        warnings++;
    EXPECT_EQ(warnings, 3u) << child.text;
}

// A connection reply that hands out the routing-number pair (local, service).
void handOut(QTPValue* r, u32 local, u32 service) {
    (*r)["wasFound"] = QTPValue::num(1);
    (*r)["wasAccepted"] = QTPValue::num(1);
    (*r)["localRN"] = QTPValue::num(local);
    (*r)["serviceRN"] = QTPValue::num(service);
}

// A direct provider's side: a TCP connection to the port that a connection
// request offers for direct connection.
int connectToDirectPort(const QTPValue& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(u16(request.numberOf("direct_connect_port")));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "direct connect";
    return fd;
}

// A connection to another service: made and used, or refused with the
// router's text, or given up with the text of what ended the wait. One
// handed out whose provider never negotiates is given the negotiation time
// limit (1 s here) and dropped on both sides: the router is told to drop it
// and gets its routing number back.
TEST_F(Session, ConnectionsToAnotherService) {
    enum Handler { None, Short, Loop };
    // The sockets of direct providers that stay silent, closed after each case.
    static std::vector<int> silent;
    struct Case {
        const char* name;
        Handler handler;
        bool direct;
        std::function<bool(RouterPeer&, const QTPValue&, QTPValue*)> provider;  // null: no answer
        const char* expected;
        bool dropped = false;  // the router is told to drop (0x400, 0x500) and gets 0x400 back
    } cases[] = {
        {"found and accepted", None, false,
         [](RouterPeer& peer, const QTPValue&, QTPValue* r) {
             EchoServer* server = new EchoServer;
             peer.attachEndpoint(server, 0x500, 0x400);
             QTPStatus st;
             server->sendNegotiate(true, nullptr, &st);
             server->release();
             handOut(r, 0x400, 0x500);
             (*r)["plugin_id"] = QTPValue::num(0x30);
             (*r)["plugin_pid"] = QTPValue::num(99);
             return true;
         },
         "result 1 found 1 accepted 1 error  ping 8"},
        {"not found", None, false,
         [](RouterPeer&, const QTPValue&, QTPValue* r) {
             (*r)["error_msg"] = QTPValue::str("No such service.");
             return true;
         },
         "result 0 found 0 accepted 0 error No such service."},
        {"refused", None, false,
         [](RouterPeer&, const QTPValue&, QTPValue* r) {
             (*r)["wasFound"] = QTPValue::num(1);
             (*r)["error_msg"] = QTPValue::str("Refused by the provider.");
             return true;
         },
         "result 0 found 1 accepted 0 error Refused by the provider."},
        {"router dies", None, false, [](RouterPeer& peer, const QTPValue&, QTPValue*) {
             peer.closeConnection();
             return false;
         },
         "result 0 found 0 accepted 0 error Transport died while waiting for connection."},
        {"no answer", Short, false, nullptr, "result 0 found 0 accepted 0 error Timed out while waiting for connection."},
        {"the pair of the router connection", None, false,
         [](RouterPeer&, const QTPValue&, QTPValue* r) {
             handOut(r, 2, 1);
             return true;
         },
         "result 0 found 1 accepted 1 error The ServiceRouter gave the connection the routing numbers of one in use "
         "(0x2, 0x1)."},
        {"router refuses itself", None, false,
         [](RouterPeer& peer, const QTPValue&, QTPValue*) {
             // A second router negotiation with its tags out of order: the
             // client refuses it and marks its router endpoint down.
             std::string text = "name:router vstamp:\"1\" flags:0x0 tags:(0x2 )[ b a  ] msgs:(0x0 )[  ] ";
             QTPMessage* m = peer.transport()->newRequest(1, 2, QTP_KIND_CONTROL, CTL_MID_NEGOTIATE, QTP_FLAG_ONE_WAY);
             ascii_put_raw(m, text.c_str());
             QTPStatus st;
             peer.transport()->enqueueAndFlush(m, 2, &st);
             m->destroy();
             return false;
         },
         "result 0 found 0 accepted 0 error Connection was marked down while waiting for connection."},
        {"direct provider connects and dies", Loop, true,
         [](RouterPeer&, const QTPValue& q, QTPValue*) {
             int fd = connectToDirectPort(q);
             usleep(100000);
             close(fd);
             return false;
         },
         "result 0 found 0 accepted 0 error Connection transport died while waiting for connection."},
        {"direct provider connects and never negotiates", Loop, true,
         [](RouterPeer&, const QTPValue& q, QTPValue* r) {
             int fd = connectToDirectPort(q);
             silent.push_back(fd);
             usleep(100000);  // the client takes the connection meanwhile
             handOut(r, 0x400, 0x500);
             return true;
         },
         "result 0 found 1 accepted 1 error awaitNegotiate: timed out waiting for reply.", true},
        {"provider through the router never negotiates", Loop, false,
         [](RouterPeer&, const QTPValue&, QTPValue* r) {
             handOut(r, 0x400, 0x500);
             return true;
         },
         "result 0 found 1 accepted 1 error awaitNegotiate: timed out waiting for reply.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Rig {
            RouterPeer peer;
            std::vector<std::string> args() {
                return {"client", "-connect_servicerouter", std::to_string(peer.port())};
            }
        } s;
        ASSERT_TRUE(s.peer.listen(false));
        if (c.provider) {
            auto provider = c.provider;
            s.peer.addService("Other", [provider](RouterPeer& peer, const QTPValue& q, QTPValue* r) {
                return provider(peer, q, r);
            });
        } else {
            s.peer.onRequest("RequestServiceConnection", [](const PeerMessage&, QTPValue*) {});
        }
        Handler handler = c.handler;
        bool direct = c.direct;
        Child child = Child::run([&](int fd) {
            dup2(fd, 2);
            setenv(ServiceRouter_Proxy::kNegotiationLimitVariable, "1000", 1);
            return clientMain(s.args(), [handler, direct](ServiceRouter_Proxy* p, int out) {
                EchoClient* e = new EchoClient;
                RetryHandler* rt = nullptr;
                if (handler == Short) rt = new TimeoutQTPRetryHandler(p->routerTransport(), 300);
                if (handler == Loop) rt = new IdleConnRetryHandler(p, 5000, 20);
                bool found = false, accepted = false;
                std::string error;
                bool ok = p->requestServiceConnection("Other", e, &found, &accepted, rt, nullptr, false, false, false,
                                                      direct, &error);
                std::string line = "result " + std::to_string(ok) + " found " + std::to_string(found) +
                                   " accepted " + std::to_string(accepted) + " error " + error;
                if (ok) {
                    QTPValue ping = QTPValue::record(), reply;
                    ping["n"] = QTPValue::num(7);
                    QTPStatus st;
                    e->sendNamed("Ping", ping, true, nullptr, &st, &reply);
                    line += " ping " + std::to_string(reply.numberOf("n2"));
                    p->dropServiceConnection(e, nullptr, true);
                }
                report(out, line);
                delete rt;
                e->release();
            }, fd, false);
        });
        ASSERT_TRUE(s.peer.accept(kWait));
        ASSERT_TRUE(s.peer.startSession(kWait));
        PeerMessage request;
        ASSERT_TRUE(s.peer.waitFor("RequestServiceConnection", kWait, &request));
        EXPECT_STREQ(request.fields.textOf("serviceName"), "Other");
        EXPECT_EQ(request.fields.numberOf("providingPluginID"), 0xFFFFFFFFu);
        StringArray pairs = StringArray::fromValue(request.fields.at("name_value_pairs"));
        ASSERT_EQ(pairs.count(), 2);
        EXPECT_STREQ(pairs.at(0), "cwd");
        EXPECT_EQ(request.fields.numberOf("direct_connect_port"), direct ? request.fields.numberOf("direct_connect_port") : 0xFFFFFFFFu);
        EXPECT_TRUE(pumpUntil(s.peer, child, "result")) << child.text;
        EXPECT_NE(child.text.find(c.expected), std::string::npos) << child.text;
        if (c.dropped) {
            PeerMessage drop, release;
            ASSERT_TRUE(s.peer.waitFor("DropServiceConnection", kWait, &drop));
            EXPECT_EQ(drop.fields.numberOf("localRN"), 0x400u);
            EXPECT_EQ(drop.fields.numberOf("serviceRN"), 0x500u);
            ASSERT_TRUE(s.peer.waitFor("ReleaseRN", kWait, &release));
            EXPECT_EQ(release.fields.numberOf("rn"), 0x400u);
            EXPECT_NE(child.text.find("warning: Closed the connection to the service \"Other\" that did not negotiate "
                                      "within 1000 ms.\n"),
                      std::string::npos)
                << child.text;
        }
        s.peer.closeConnection();
        EXPECT_NE(child.wait(kWait), -1);
        for (int fd : silent) close(fd);
        silent.clear();
    }
}

// A connection to its own service that the client asks for is the client
// on both ends: the router's request naming the client itself is
// established at once, without negotiation, while the client waits for that
// connection. The same request when the client asks for nothing can only
// come from another (a broken router): it is negotiated like any other.
TEST_F(Session, ARequestNamingTheClientItselfSkipsNegotiationOnlyWhileItAsked) {
    peer.addService("Echo.Service", [](RouterPeer& p, const QTPValue&, QTPValue* r) {
        QTPValue req = RouterPeer::connectionRequest(p.pluginId, 0x101, 0x400);
        p.send("ConnectionRequestedEvent", req);
        handOut(r, 0x400, 0x101);
        (*r)["plugin_id"] = QTPValue::num(p.pluginId);
        (*r)["plugin_pid"] = QTPValue::num(1);
        return true;
    });
    Child child = Child::run([&](int fd) {
        return clientMain(args(), [](ServiceRouter_Proxy* p, int out) {
            EchoClient* e = new EchoClient;
            bool found = false, accepted = false;
            std::string error;
            const bool ok = p->requestServiceConnection("Echo.Service", e, &found, &accepted, nullptr, nullptr, false,
                                                        false, false, false, &error);
            report(out, "own result " + std::to_string(ok) + " established " +
                            std::to_string(p->getEstablishedServiceConnections()) + " negotiating " +
                            std::to_string(p->negotiatingConnections().size()) + " " + error);
            e->release();
        }, fd);
    });
    ASSERT_TRUE(up(peer));
    EXPECT_TRUE(pumpUntil(peer, child, "own result")) << child.text;
    EXPECT_NE(child.text.find("own result 1 established 1 negotiating 0 "), std::string::npos) << child.text;
    PeerMessage own;
    ASSERT_TRUE(peer.waitFor("ConnectionAcceptedEvent", kWait, &own));
    EXPECT_EQ(own.fields.numberOf("remoteRN"), 0x400u);
    EXPECT_EQ(own.fields.numberOf("accept"), 1u);
    EXPECT_EQ(request(peer.pluginId, 0x101, 0x401), 1);
    // The client's negotiation comes for the second one only.
    QTPMessageDelivery* d = qtp_message_delivery(peer.transport());
    auto negotiationTo = [&](u32 rn) {
        for (const QTPMessage* m : d->unclaimed)
            if (m->kind == QTP_KIND_CONTROL && m->sender_rn == 0x101 && m->receiver_rn == rn) return true;
        return false;
    };
    for (int i = 0; i < kWait / 20 && !negotiationTo(0x401); i++) peer.pump(20);
    EXPECT_TRUE(negotiationTo(0x401));
    EXPECT_FALSE(negotiationTo(0x400));
    QTPValue v = QTPValue::record();
    v["shutdown_message"] = QTPValue::str("bye");
    ASSERT_TRUE(peer.send("ShutdownNowEvent", v));
    EXPECT_EQ(child.wait(kWait), 0);
}

// After StartLogging the client's log lines reach the router as
// LogMessageEvent with their prefix; the forwarding itself is not logged.
TEST_F(Session, LogsAreForwardedOnRequest) {
    Child child = Child::run([&](int fd) { return clientMain(args(), nullptr, fd); });
    ASSERT_TRUE(up(peer));
    QTPValue v = QTPValue::record();
    v["log_full_message"] = QTPValue::num(0);
    ASSERT_TRUE(peer.send("StartLogging", v));
    // Something to log: a value request the client answers.
    QTPValue q = QTPValue::record();
    q["requesting_plugin_id"] = QTPValue::num(5);
    q["my_plugin_id"] = QTPValue::num(peer.pluginId);
    q["name"] = QTPValue::str("cwd");
    ASSERT_TRUE(peer.send("ForwardedRequestValueOfNameOnPlugin", q));
    PeerMessage answer;
    ASSERT_TRUE(peer.waitFor("ValueOfNameOnPluginResponseEvent", kWait, &answer));
    EXPECT_STREQ(answer.fields.textOf("name"), "cwd");
    ASSERT_NE(answer.fields.textOf("value"), nullptr);
    EXPECT_EQ(answer.fields.numberOf("requesting_plugin_id"), 5u);
    std::vector<std::string> lines;
    PeerMessage m;
    while (peer.waitFor("LogMessageEvent", 500, &m)) lines.push_back(m.fields.textOf("message"));
    ASSERT_GE(lines.size(), 2u);
    bool sawRecv = false, sawSend = false;
    for (const std::string& l : lines) {
        // "<time>: <program>(<pid>): <endpoint>(<local>,<remote>): <line>"
        EXPECT_NE(l.find("): QTP__ServiceRouter [2,1](2,1): "), std::string::npos) << l;
        EXPECT_EQ(l.find("LogMessageEvent"), std::string::npos) << l;
        sawRecv = sawRecv || l.find("RECV: ForwardedRequestValueOfNameOnPlugin") != std::string::npos;
        sawSend = sawSend || l.find("SEND: ValueOfNameOnPluginResponseEvent") != std::string::npos;
    }
    EXPECT_TRUE(sawRecv);
    EXPECT_TRUE(sawSend);
    peer.closeConnection();
    EXPECT_EQ(child.wait(kWait), 12);
}

// A router that dies in the middle of a message, or sends frames no router
// sends, ends the client quickly with a clear message.
TEST_F(Session, BrokenRouterEndsTheClientCleanly) {
    struct Case {
        const char* name;
        std::function<void(RouterPeer&)> act;
        const char* message;
        int status;
    } cases[] = {
        {"dies after half a header",
         [](RouterPeer& p) {
             u32 words[3] = {44, 12, 1};
             p.sendRaw(words, 10);
             p.closeConnection();
         },
         "The connection to the ServiceRouter was lost: [handleRead]: peer has closed connection.", 12},
        {"dies in the body",
         [](RouterPeer& p) {
             u32 words[13] = {44, 400, 1, 2, 9, 0, 15, 6, 0x22, 0, 1, 0x2b24, 5};
             p.sendRaw(words, sizeof words);
             p.closeConnection();
         },
         "The connection to the ServiceRouter was lost: [handleRead]: peer has closed connection.", 12},
        {"claims a 2 GB body",
         [](RouterPeer& p) {
             u32 words[11] = {44, 0x7FFFFFF0, 1, 2, 9, 0, 15, 6, 0x22, 0, 1};
             p.sendRaw(words, sizeof words);
         },
         "The connection to the ServiceRouter was lost: [handleRead]: remote host sent a frame above the size limit.",
         12},
        {"odd header size",
         [](RouterPeer& p) {
             u32 words[11] = {30, 4, 1, 2, 9, 0, 15, 6, 0x22, 0, 1};
             p.sendRaw(words, sizeof words);
         },
         "The connection to the ServiceRouter was lost: [handleRead]: remote host sent invalid packet.", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouterPeer p;
        ASSERT_TRUE(p.listen(false));
        std::vector<std::string> a = {"client", "-connect_servicerouter", std::to_string(p.port())};
        Child child = Child::run([&](int fd) {
            int save = dup(2);
            dup2(fd, 2);  // the warning goes to the test
            int r = clientMain(a, nullptr, fd);
            dup2(save, 2);
            return r;
        });
        ASSERT_TRUE(up(p));
        c.act(p);
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(child.wait(kWait), c.status) << child.text;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        EXPECT_LT(t1.tv_sec - t0.tv_sec, 5) << "ends without waiting for a time limit";
        EXPECT_NE(child.text.find(c.message), std::string::npos) << child.text;
    }
}

// Floods and lying counts from the router cost bounded memory and time and
// change nothing they should not.
TEST_F(Session, HostileMessagesAreBounded) {
    Child child = Child::run([&](int fd) {
        return clientMain(args(), [](ServiceRouter_Proxy* p, int out) {
            // Run the loop until the router says stop, then report.
            IdleNotifier* loop = IdleNotifier::get();
            for (int i = 0; i < 500 && p->getPluginId() != 0x99; i++) loop->notifySocketActivity(20, true, false);
            QTPMessageDelivery* d = qtp_message_delivery(p->routerTransport());
            report(out, "unclaimed " + std::to_string(d->unclaimed.size()) + " dropped " +
                            std::to_string(d->droppedUnclaimed) + " spares " + std::to_string(p->spareRNs().size()) +
                            " service " + std::to_string(p->isReservedRN(0x101)));
        }, fd);
    });
    ASSERT_TRUE(up(peer));
    // Five thousand messages to an endpoint nobody has.
    for (u32 i = 0; i < 5000; i++) {
        QTPMessage* m = peer.transport()->newRequest(7, 8, QTP_KIND_BINARY, 0, QTP_FLAG_ONE_WAY);
        QTPStatus st;
        peer.transport()->enqueueMessage(m, &st);
        m->destroy();
        if (i % 500 == 0) peer.pump(0);
    }
    // An RN block that claims a thousand numbers and carries two (the
    // service has its number already): refused, no spares, not a thousand.
    QTPMessage* m = peer.transport()->newRequest(1, 2, QTP_KIND_BINARY, 8, QTP_FLAG_ONE_WAY | 0x20);
    i32 pos = 0;
    bmsg_begin_struct(m, peer.router()->tagOf("rn_list"), &pos);
    bmsg_put_u32(m, peer.router()->tagOf("count"), 1000);
    u32 rns[2] = {0x101, 0x102};
    bmsg_put_counted_array(m, peer.router()->tagOf("data"), rns, 2, 4);
    bmsg_end_scope(m, pos);
    QTPStatus st;
    peer.transport()->enqueueMessage(m, &st);
    m->destroy();
    ASSERT_TRUE(peer.sendPluginId(0x99));
    EXPECT_TRUE(pumpUntil(peer, child, "unclaimed")) << child.text;
    EXPECT_NE(child.text.find("unclaimed 1024 dropped 3976 spares 0 service 1"), std::string::npos) << child.text;
    peer.closeConnection();
    EXPECT_EQ(child.wait(kWait), 12);
}

// A router that reads nothing does not hold a waiting send for ever: with
// the queue filled, the send ends at the wait limit with a reason.
TEST_F(Session, WaitingSendToARouterThatDoesNotReadEndsAtTheLimit) {
    Child child = Child::run([&](int fd) {
        return clientMain(args(), [](ServiceRouter_Proxy* p, int out) {
            ServiceRouter_Proxy::setWaitLimitMs(300);
            const std::string line(1 << 20, 'l');
            QTPStatus st;
            int queued = 0;
            while (queued < 100 && p->send_LogMessageEvent(line.c_str(), false, nullptr, &st)) queued++;
            timespec t0{}, t1{};
            clock_gettime(CLOCK_MONOTONIC, &t0);
            p->send_ValueOfNameOnPluginResponseEvent(1, 2, "cwd", "/x", true, nullptr, &st);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            const long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
            report(out, "waited " + std::string(ms < 5000 ? "briefly" : "long") + " code " + std::to_string(st.code) +
                            " " + st.text + " after " + std::to_string(queued < 100 ? 1 : 0));
            ServiceRouter_Proxy::setWaitLimitMs(0);
        }, fd);
    });
    ASSERT_TRUE(up(peer));
    // Nothing is read until the client reports.
    for (int i = 0; i < 1000 && child.text.find("waited") == std::string::npos; i++) {
        usleep(10000);
        child.drain();
    }
    EXPECT_NE(child.text.find("waited briefly code 7 [sendMessage]: reached timeout while waiting to send message "
                              "after 1"),
              std::string::npos)
        << child.text;
    peer.closeConnection();
    EXPECT_EQ(child.wait(kWait), 12);
}

// Requests that wait for the router's reply get its values.
TEST_F(Session, RequestsWithRepliesGetTheRoutersValues) {
    peer.onRequest("NumPersistentServices", [](const PeerMessage&, QTPValue* reply) {
        (*reply)["num_persistent"] = QTPValue::num(2);
        (*reply)["num_total"] = QTPValue::num(5);
    });
    peer.onRequest("GetEnvironmentVariable", [](const PeerMessage& m, QTPValue* reply) {
        (*reply)["value"] = QTPValue::str((std::string("value of ") + m.fields.textOf("variable")).c_str());
    });
    Child child = Child::run([&](int fd) {
        return clientMain(args(), [](ServiceRouter_Proxy* p, int out) {
            u32 total = 0;
            i32 persistent = p->getNumPersistentServices(nullptr, &total);
            std::optional<std::string> v = p->getEnvironmentVariable("HOME_DIR");
            report(out, "persistent " + std::to_string(persistent) + " of " + std::to_string(total) + ", " +
                            v.value_or("none"));
        }, fd);
    });
    ASSERT_TRUE(up(peer));
    EXPECT_TRUE(pumpUntil(peer, child, "persistent")) << child.text;
    EXPECT_NE(child.text.find("persistent 2 of 5, value of HOME_DIR"), std::string::npos) << child.text;
    PeerMessage m;
    ASSERT_TRUE(peer.waitFor("GetEnvironmentVariable", kWait, &m));
    // A request with a reply from an immediate row travels with 0x21 (the
    // receiving endpoint adds 0x10 from its own row before handling it).
    EXPECT_EQ(m.headerFlags & ~u32(QTP_FLAG_IMMEDIATE), 0x21u);
    peer.closeConnection();
    EXPECT_EQ(child.wait(kWait), 12);
}

// Every request of the set that has a reply (the router answers them) ends
// at once: with the reply, or with the error reply that the router sends in
// place of one it cannot send (above the frame limit, or refused by its
// send queue, here with a limit lowered below the reply). The client says
// what the router answered instead, once each, and goes on.
TEST_F(Session, RequestsWhoseRepliesCannotBeSentEndAtOnce) {
    // The messages of the set with a reply, from its table: each is asked
    // below.
    std::vector<std::string> withReply;
    for (i32 i = 0; i < kServiceRouterPluginSendCount; i++)
        if (kServiceRouterPluginSend[i].flags & QTP_ROW_REPLY) withReply.push_back(kServiceRouterPluginSend[i].name);
    EXPECT_EQ(withReply, (std::vector<std::string>{"GetConnectedPluginInfo", "GetEnvironmentVariable",
                                                   "NumPersistentServices"}));
    // Each request is asked twice: the first reply fits, the second cannot
    // be sent.
    std::map<std::string, int> asked;
    struct RestoreQueue {
        ~RestoreQueue() { QTPTransport::setMaxQueuedBytes(0); }
    } restore;
    const std::string big((17 << 20), 'v');  // above the 16 MiB frame
    peer.onRequest("NumPersistentServices", [&](const PeerMessage&, QTPValue* reply) {
        (*reply)["num_persistent"] = QTPValue::num(1);
        (*reply)["num_total"] = QTPValue::num(3);
        if (asked["NumPersistentServices"]++ == 1) QTPTransport::setMaxQueuedBytes(32);
    });
    peer.onRequest("GetEnvironmentVariable", [&](const PeerMessage&, QTPValue* reply) {
        (*reply)["value"] = QTPValue::str(asked["GetEnvironmentVariable"]++ == 0 ? "short" : big.c_str());
    });
    peer.onRequest("GetConnectedPluginInfo", [&](const PeerMessage&, QTPValue* reply) {
        // Two plug-ins, or twenty with executables of 1 MiB names.
        const bool fits = asked["GetConnectedPluginInfo"]++ == 0;
        const std::string exec = fits ? "tool" : std::string(1 << 20, 'x');
        QTPValue list = QTPValue::list();
        for (u32 i = 0; i < (fits ? 2u : 20u); i++) {
            QTPValue e = QTPValue::record();
            e["_exec"] = QTPValue::str(exec.c_str());
            e["_pluginID"] = QTPValue::num(i);
            list.items.push_back(std::move(e));
        }
        QTPValue info = QTPValue::record();
        info["count"] = QTPValue::num(list.items.size());
        info["data"] = std::move(list);
        (*reply)["plugin_info"] = std::move(info);
    });
    Child child = Child::run([&](int fd) {
        dup2(fd, 2);
        return clientMain(args(), [](ServiceRouter_Proxy* p, int out) {
            for (int round = 0; round < 2; round++) {
                timespec t0{}, t1{};
                clock_gettime(CLOCK_MONOTONIC, &t0);
                u32 total = 0;
                const i32 persistent = p->getNumPersistentServices(nullptr, &total);
                const std::optional<std::string> value = p->getEnvironmentVariable("NAME");
                ConnectedPluginInfoList list;
                const bool info = p->getConnectedPluginInfo(nullptr, &list);
                clock_gettime(CLOCK_MONOTONIC, &t1);
                const long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
                // Well within the client's wait limit for each of the three.
                report(out, "round " + std::to_string(round) + ": persistent " + std::to_string(persistent) + " of " +
                                std::to_string(total) + ", value " + value.value_or("none") + ", plug-ins " +
                                (info ? std::to_string(list.count()) : "none") + ", " +
                                (ms < ServiceRouter_Proxy::DEFAULT_WAIT_LIMIT_MS / 2 ? "at once" : "late"));
            }
        }, fd);
    });
    ASSERT_TRUE(up(peer));
    ASSERT_TRUE(pumpUntil(peer, child, "round 1")) << child.text;
    EXPECT_NE(child.text.find("round 0: persistent 1 of 3, value short, plug-ins 2, at once"), std::string::npos)
        << child.text;
    EXPECT_NE(child.text.find("round 1: persistent -1 of 0, value none, plug-ins none, at once"), std::string::npos)
        << child.text;
    struct Said {
        const char* message;
        const char* why;
    } said[] = {
        {"NumPersistentServices", "the send queue, which holds at most 32 bytes, cannot take it: it is 64 bytes"},
        {"GetEnvironmentVariable", "bytes, above the frame limit of 16777216 bytes"},
        {"GetConnectedPluginInfo", "bytes, above the frame limit of 16777216 bytes"},
    };
    for (const Said& w : said) {
        SCOPED_TRACE(w.message);
        const std::string line = std::string(w.message) + " was not answered: The reply to " + w.message +
                                 " cannot be sent: ";
        const size_t at = child.text.find(line);
        ASSERT_NE(at, std::string::npos) << child.text;
        EXPECT_EQ(child.text.find(line, at + 1), std::string::npos) << "said once";
        EXPECT_NE(child.text.find(w.why, at), std::string::npos) << child.text;
    }
    peer.closeConnection();
    EXPECT_EQ(child.wait(kWait), 12);
}

// A message without a reply whose sender asks for no status (a variable
// passed on to the router) and that cannot be sent, above the frame limit,
// is said, naming it and why, once however often it fails; what fits still
// goes.
TEST_F(Session, AMessageThatCannotBeSentIsSaidOnce) {
    Child child = Child::run([&](int fd) {
        dup2(fd, 2);
        return clientMain(args(), [](ServiceRouter_Proxy* p, int out) {
            const std::string big((17 << 20), 'v');  // above the 16 MiB frame
            p->setEnvironmentVariable("BIG", big.c_str());
            p->setEnvironmentVariable("BIG", big.c_str());
            p->setEnvironmentVariable("SMALL", "fits");
            report(out, "sent");
        }, fd);
    });
    ASSERT_TRUE(up(peer));
    ASSERT_TRUE(pumpUntil(peer, child, "sent")) << child.text;
    PeerMessage m;
    ASSERT_TRUE(peer.waitFor("SetEnvironmentVariable", kWait, &m)) << child.text;
    EXPECT_STREQ(m.fields.textOf("variable"), "SMALL");
    EXPECT_FALSE(peer.waitFor("SetEnvironmentVariable", 200, &m)) << "only the one that fits arrives";
    const std::string line = "SetEnvironmentVariable could not be sent: [enqueueMessage]: message above the frame size "
                             "limit.";
    const size_t at = child.text.find(line);
    ASSERT_NE(at, std::string::npos) << child.text;
    EXPECT_EQ(child.text.find(line, at + 1), std::string::npos) << "said once";
    peer.closeConnection();
    EXPECT_EQ(child.wait(kWait), 12);
}

// A router that stays silent no longer holds start-up for ever: without its
// negotiation or without the plug-in ID, start-up fails after the wait limit
// with a message.
TEST_F(Session, SilentRouterEndsStartupAfterTheLimit) {
    struct Case {
        const char* name;
        bool negotiate;
        const char* message;
    } cases[] = {
        {"no negotiation", false,
         "Negotiation with ServiceRouter failed during initialization: awaitNegotiate: timed out waiting for reply."},
        {"no plug-in ID", true, "Timed out after 300 ms waiting for the plug-in ID from the ServiceRouter."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouterPeer p;
        ASSERT_TRUE(p.listen(false));
        std::vector<std::string> a = {"client", "-connect_servicerouter", std::to_string(p.port())};
        Child child = Child::run([&](int fd) {
            dup2(fd, 2);
            ServiceRouter_Proxy::setWaitLimitMs(300);
            return clientMain(a, nullptr, fd);
        });
        ASSERT_TRUE(p.accept(kWait));
        if (c.negotiate) {
            ASSERT_TRUE(p.negotiate(kWait));
        }
        int status = child.wait(kWait, [&] { p.pump(10); });
        EXPECT_EQ(status, 11);
        EXPECT_NE(child.text.find(c.message), std::string::npos) << child.text;
        EXPECT_NE(child.text.find("Unable to initialize service router."), std::string::npos);
    }
}

// A service endpoint whose negotiation cannot even be sent is dropped at
// once: it holds neither a connection count nor the end of the process.
TEST_F(Session, ServiceThatCannotNegotiateIsDropped) {
    struct DownFactory : ServiceFactory {
        DownFactory() : ServiceFactory("Echo.Service", -1, true) {}
        QTPSpecClass* createService(QTPTransport* t, i32 service_rn, i32 remote_rn) override {
            EchoServer* e = new EchoServer;
            e->attach(t, service_rn, remote_rn, 0);
            e->markDown();
            return e;
        }
    };
    Child child = Child::run([&](int fd) {
        dup2(fd, 2);
        return clientMain(args(), [](ServiceRouter_Proxy* p, int out) {
            DownFactory* f = new DownFactory;
            p->registerService(f, nullptr);
            IdleNotifier* loop = IdleNotifier::get();
            for (int i = 0; i < 500 && p->getPluginId() != 0x99; i++) loop->notifySocketActivity(20, true, false);
            report(out, "connections " + std::to_string(p->getNumConnections()));
            delete f;
        }, fd, false);
    });
    ASSERT_TRUE(up(peer));
    EXPECT_EQ(request(0x20, 0x101, 0x300), 1);
    ASSERT_TRUE(peer.sendPluginId(0x99));
    EXPECT_TRUE(pumpUntil(peer, child, "connections")) << child.text;
    EXPECT_NE(child.text.find("connections 0"), std::string::npos) << child.text;
    EXPECT_NE(child.text.find("failed to negotiate - [sendNegotiate]: virtual connection is down"), std::string::npos)
        << child.text;
    peer.closeConnection();
    EXPECT_EQ(child.wait(kWait), 12);
}

}  // namespace
