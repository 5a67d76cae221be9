// The first frames of the router client and of the router peer, checked
// against bytes written here by hand from the wire format (header words,
// ascii negotiation body, tagged binary fields) rather than by the
// project's encoder, so that a mistake shared by both sides shows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ide/sr_test_support.h"
#include "router_peer.h"

using namespace srtest;

namespace {

// The field-name dictionary and the two tables of the set, as the set's
// description lists them.
const std::vector<std::string> kDictionary = {
    "_exec", "_onSameHostAsCaller", "_persistent", "_pid", "_pluginID", "accept", "args", "argv",
    "client_cookie", "client_start", "cookie", "count", "data", "debug_format", "debugger", "debugger_opts",
    "direct_connect", "direct_connect_addr", "direct_connect_port", "do_debug", "envs", "error_message",
    "error_msg", "errors", "found", "history_buf_size", "history_dir", "host", "hostname", "is_shared_object",
    "localRN", "local_only", "log_full_message", "message", "my_plugin_id", "name", "name_list",
    "name_value_pairs", "no_reuse", "num_persistent", "num_total", "persistent", "pluginID", "plugin_id",
    "plugin_info", "plugin_name", "plugin_pid", "port", "providingPluginID", "reason", "remoteRN",
    "requesting_plugin_id", "requesting_plugin_pid", "rn", "rn_list", "serviceName", "serviceRN", "service_name",
    "shared_object_name", "shutdown_message", "startup_if_not_running", "success", "trace", "trace_filename",
    "value", "variable", "wasAccepted", "wasFound", "working_dir"};
const std::vector<std::string> kPluginReceives = {
    "ConnectionDroppedEvent", "ConnectionReplyEvent", "ConnectionRequestedEvent",
    "ForwardedRequestValueOfNameOnPlugin", "LocationEvent", "PluginConnectedEvent", "PluginId",
    "PluginIdForServiceReplyEvent", "RNBlockReservedEvent", "RequestLogDump", "ShutdownNowEvent", "StartLogging",
    "StartPlugin", "ValueOfNameOnPluginEvent"};
const std::vector<std::pair<std::string, u32>> kPluginSends = {
    {"ConnectionAcceptedEvent", 0x2}, {"DebugPlugin", 0x2}, {"DropServiceConnection", 0x2},
    {"DumpPluginLog", 0x12}, {"GetConnectedPluginInfo", 0x1}, {"GetEnvironmentVariable", 0x11},
    {"LogMessageEvent", 0x2}, {"NumPersistentServices", 0x1}, {"PersistentService", 0x2},
    {"RegisterServiceList", 0x2}, {"ReleaseRN", 0x2}, {"RequestLocation", 0x2}, {"RequestPluginConnect", 0x2},
    {"RequestPluginIdForService", 0x2}, {"RequestPluginLaunch", 0x2}, {"RequestServiceConnection", 0x2},
    {"RequestServiceRouterDisconnect", 0x2}, {"RequestValueOfNameOnPlugin", 0x2}, {"ReserveRNBlock", 0x2},
    {"SetEnvironmentVariable", 0x2}, {"SetWorkingDir", 0x2}, {"ShutdownNow", 0x2}, {"StartPluginEvent", 0x2},
    {"ValueOfNameOnPluginResponseEvent", 0x2}};

u32 tagOf(const std::string& name) {
    for (size_t i = 0; i < kDictionary.size(); i++)
        if (kDictionary[i] == name) return u32(i);
    ADD_FAILURE() << name;
    return 0;
}

std::string hex(u32 v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// "name:role vstamp:"1" flags:0x0 tags:(0xN )[ t ... ] msgs:(0xM )[ { id:.. name:.. flags:.. } ... ] ":
// every item ends in a space, and a struct or array closes with " } " or
// " ] ", so two spaces stand before each closing bracket.
std::string negotiateText(const std::string& role, const std::vector<std::pair<std::string, u32>>& rows) {
    std::string s = "name:" + role + " vstamp:\"1\" flags:0x0 tags:(" + hex(u32(kDictionary.size())) + " )[ ";
    for (const std::string& t : kDictionary) s += t + " ";
    s += " ] msgs:(" + hex(u32(rows.size())) + " )[ ";
    for (size_t i = 0; i < rows.size(); i++)
        s += "{ id:" + hex(u32(i)) + " name:" + rows[i].first + " flags:" + hex(rows[i].second) + "  } ";
    s += " ] ";
    return s;
}

void putWord(std::vector<u8>* out, u32 v) {
    for (int i = 0; i < 4; i++) out->push_back(u8(v >> (8 * i)));
}

// A frame: eleven little-endian header words, the body padded to four bytes
// with zeros, and one zero word that ends it (counted in body_size).
std::vector<u8> frame(u32 sender, u32 receiver, u32 sequence, u32 kind, u32 index, u32 flags, u32 chain,
                      const std::vector<u8>& body) {
    std::vector<u8> b = body;
    while (b.size() % 4) b.push_back(0);
    putWord(&b, 0);
    std::vector<u8> f;
    for (u32 w : {44u, u32(b.size()), sender, receiver, sequence, 0u, kind, index, flags, chain, 1u}) putWord(&f, w);
    f.insert(f.end(), b.begin(), b.end());
    return f;
}

std::vector<u8> bytesOf(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

// A 32-bit field: header (tag << 8 | 0x24) and the value.
void field32(std::vector<u8>* body, u32 tag, u32 value) {
    putWord(body, tag << 8 | 0x24);
    putWord(body, value);
}

struct RawSocket {
    int fd = -1;
    ~RawSocket() {
        if (fd >= 0) close(fd);
    }
    bool readExact(std::vector<u8>* out, size_t n, int timeout_ms = 10000) {
        out->resize(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            ssize_t r = read(fd, out->data() + got, n - got);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    // One whole frame (header and body as the header sizes them).
    bool readFrame(std::vector<u8>* out) {
        std::vector<u8> head;
        if (!readExact(&head, 8)) return false;
        u32 hs, bs;
        memcpy(&hs, head.data(), 4);
        memcpy(&bs, head.data() + 4, 4);
        std::vector<u8> rest;
        if (!readExact(&rest, hs + ((bs + 3) & ~3u) - 8)) return false;
        *out = head;
        out->insert(out->end(), rest.begin(), rest.end());
        return true;
    }
    void writeAll(const std::vector<u8>& b) { ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }
};

u32 wordAt(const std::vector<u8>& f, int i) {
    u32 v;
    memcpy(&v, f.data() + 4 * i, 4);
    return v;
}

// Compares all but the chain word (its chain number depends on what the
// process sent before).
void expectFrame(const std::vector<u8>& got, const std::vector<u8>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what << "\n" << std::string(got.begin() + 44, got.end()) << "\n"
                                       << std::string(want.begin() + 44, want.end());
    for (int w = 0; w < 11; w++) {
        if (w == 9) continue;
        EXPECT_EQ(wordAt(got, w), wordAt(want, w)) << what << ": header word " << w;
    }
    EXPECT_EQ(std::string(got.begin() + 44, got.end()), std::string(want.begin() + 44, want.end())) << what;
}

// The router peer's negotiation and PluginId, as a plug-in sees them.
TEST(ServiceRouterWire, PeerFirstFramesMatchHandEncodedBytes) {
    RouterPeer peer;
    ASSERT_TRUE(peer.listen(false));
    RawSocket plugin;
    plugin.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(u16(peer.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(plugin.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(peer.accept(5000));

    // The plug-in's side of the negotiation, by hand.
    std::vector<std::pair<std::string, u32>> rows;
    for (const std::string& n : kPluginReceives) rows.push_back({n, 0x12});
    plugin.writeAll(frame(2, 1, 2, 12, 1, 0x2, 0, bytesOf(negotiateText("plugin", rows))));
    ASSERT_TRUE(peer.negotiate(5000));
    ASSERT_TRUE(peer.sendPluginId(0x1234));

    std::vector<u8> got;
    ASSERT_TRUE(plugin.readFrame(&got));
    expectFrame(got, frame(1, 2, 2, 12, 1, 0x2, 0, bytesOf(negotiateText("router", kPluginSends))), "NEGOTIATE");
    ASSERT_TRUE(plugin.readFrame(&got));
    std::vector<u8> body;
    field32(&body, tagOf("plugin_id"), 0x1234);
    // PluginId is the plug-in's row 6; immediate rows travel with 0x20.
    expectFrame(got, frame(1, 2, 3, 15, 6, 0x22, 0, body), "PluginId");
}

// The client's negotiation and, after a hand-made router negotiation and
// PluginId, its PersistentService.
TEST(ServiceRouterWire, ClientFirstFramesMatchHandEncodedBytes) {
    TempDir tmp;
    QTPStatus st;
    int port = 0;
    i32 lfd = QTPTransport::getListenSocketAnyPort(&port, &st, true);
    ASSERT_GT(lfd, 0);
    Child child = Child::run([&](int fd) {
        return clientMain({"client", "-connect_servicerouter", std::to_string(port)}, nullptr, fd, false);
    });
    RawSocket router;
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    router.fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_GE(router.fd, 0);

    std::vector<u8> got;
    ASSERT_TRUE(router.readFrame(&got));
    std::vector<std::pair<std::string, u32>> rows;
    for (const std::string& n : kPluginReceives) rows.push_back({n, 0x12});
    expectFrame(got, frame(2, 1, 2, 12, 1, 0x2, 0, bytesOf(negotiateText("plugin", rows))), "NEGOTIATE");

    router.writeAll(frame(1, 2, 2, 12, 1, 0x2, 0, bytesOf(negotiateText("router", kPluginSends))));
    std::vector<u8> body;
    field32(&body, tagOf("plugin_id"), 0x77);
    router.writeAll(frame(1, 2, 3, 15, 6, 0x22, 0, body));

    // PersistentService(0): the router's id 8, one u8 field in a word.
    ASSERT_TRUE(router.readFrame(&got));
    std::vector<u8> want;
    putWord(&want, tagOf("persistent") << 8 | 0x21);
    putWord(&want, 0);
    expectFrame(got, frame(2, 1, 3, 15, 8, 0x2, 0, want), "PersistentService");
    EXPECT_EQ(wordAt(got, 9) >> 16, 0x77u) << "the chain origin is the plug-in id";
    close(router.fd);
    router.fd = -1;
    EXPECT_EQ(child.wait(10000), 12) << child.text;
}

}  // namespace
