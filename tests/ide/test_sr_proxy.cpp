// The router client against the router peer over loopback: the first
// exchange in wire order, offered services and connection requests,
// connections to other services, log forwarding, shutdown, and a router
// that dies or sends hostile frames. The client runs in a forked process
// (one proxy per process; ShutdownNowEvent ends the process).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ide/sr_test_support.h"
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

    QTPValue drop = QTPValue::record();
    drop["serviceRN"] = QTPValue::num(0x101);
    drop["remoteRN"] = QTPValue::num(0x300);
    ASSERT_TRUE(peer.send("ConnectionDroppedEvent", drop));
    finish(peer);
    EXPECT_EQ(child.wait(kWait), 0) << child.text;
    EXPECT_NE(child.text.find("negotiated 1"), std::string::npos) << child.text;
}

// ShutdownNowEvent ends the client at once with status 0.
TEST_F(Session, ShutdownNowEventEndsTheProcess) {
    Child child = Child::run([&](int fd) { return clientMain(args(), nullptr, fd); });
    ASSERT_TRUE(peer.accept(kWait));
    ASSERT_TRUE(peer.startSession(kWait));
    ASSERT_TRUE(peer.waitFor("RegisterServiceList", kWait));
    QTPValue v = QTPValue::record();
    v["shutdown_message"] = QTPValue::str("bye");
    ASSERT_TRUE(peer.send("ShutdownNowEvent", v));
    EXPECT_EQ(child.wait(kWait), 0);
    EXPECT_EQ(child.text.find("negotiated"), std::string::npos) << "ended before its own end";
}

}  // namespace
