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
#include <optional>
#include <string>
#include <vector>

#include "ide/line_log.h"
#include "ide/sr_test_support.h"
#include "ide/transport/qtp_body.h"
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

// ---------------------------------------------------------------------------
// The message set itself
// ---------------------------------------------------------------------------

// Records every handler call as a line.
struct Recorder : ServiceRouter_plugin_Impl {
    std::vector<std::string> calls;
    static std::string t(const char* s) { return s ? std::string("\"") + s + "\"" : "null"; }
    static std::string arr(const StringArray& a) {
        std::string r = "[";
        for (i32 i = 0; i < a.count(); i++) r += t(a.at(i)) + (i + 1 < a.count() ? "," : "");
        return r + "]";
    }
    void msg_RequestLogDump(const char* r, bool tr, const char*, const char*, u64 size) override {
        calls.push_back("RequestLogDump " + t(r) + " " + std::to_string(tr) + " " + std::to_string(size));
    }
    void msg_LocationEvent(const char* h, u32 p) override { calls.push_back("LocationEvent " + t(h) + " " + std::to_string(p)); }
    void msg_PluginId(u32 id) override { calls.push_back("PluginId " + std::to_string(id)); }
    void msg_ConnectionRequestedEvent(u32 id, u32, u32 s, u32 r, const StringArray& pairs, bool, u32, const char* a) override {
        calls.push_back("ConnectionRequestedEvent " + std::to_string(id) + " " + std::to_string(s) + " " +
                        std::to_string(r) + " " + arr(pairs) + " " + t(a));
    }
    void msg_ConnectionDroppedEvent(u32 s, u32 r) override {
        calls.push_back("ConnectionDroppedEvent " + std::to_string(s) + " " + std::to_string(r));
    }
    void msg_ConnectionReplyEvent(const char* n, u32, bool f, bool, bool a, u32, u32, u32, const char* so, u32 c,
                                  const char* e) override {
        calls.push_back("ConnectionReplyEvent " + t(n) + " " + std::to_string(f) + std::to_string(a) + " " + t(so) +
                        " " + std::to_string(c) + " " + t(e));
    }
    void msg_PluginIdForServiceReplyEvent(u32, const char*, u32, bool) override { calls.push_back("PluginIdForServiceReplyEvent"); }
    void msg_RNBlockReservedEvent(const RNArray& rns) override {
        std::string r = "RNBlockReservedEvent";
        for (u32 rn : rns.data) r += " " + std::to_string(rn);
        calls.push_back(r);
    }
    void msg_PluginConnectedEvent(u32, u32, const char*) override { calls.push_back("PluginConnectedEvent"); }
    void msg_ForwardedRequestValueOfNameOnPlugin(u32, u32, const char* n) override {
        calls.push_back("ForwardedRequestValueOfNameOnPlugin " + t(n));
    }
    void msg_ValueOfNameOnPluginEvent(u32, const char*, const char*) override { calls.push_back("ValueOfNameOnPluginEvent"); }
    void msg_StartPlugin(const StringArray& args, u32 cookie, const char* wd, const StringArray& envs) override {
        calls.push_back("StartPlugin " + arr(args) + " " + std::to_string(cookie) + " " + t(wd) + " " + arr(envs));
    }
    void msg_StartLogging(bool full) override { calls.push_back("StartLogging " + std::to_string(full)); }
    void msg_ShutdownNowEvent(const char* m) override { calls.push_back("ShutdownNowEvent " + t(m)); }
    void refuseMessage(i32 index, const std::string& why) override {
        calls.push_back(std::string(receiveTable()[index].name) + " refused: " + why);
    }
};

TEST(ServiceRouterSet, TablesAndDictionaryAreTheSetsOwn) {
    Recorder* set = new Recorder;
    EXPECT_EQ(set->dictionary(), kDictionary);
    // The fixed star-array tags fall on two names of the set.
    EXPECT_EQ(set->tagOf("error_msg"), 22);
    EXPECT_EQ(set->tagOf("errors"), 23);
    ASSERT_EQ(set->receiveCount(), i32(kPluginReceives.size()));
    for (size_t i = 0; i < kPluginReceives.size(); i++) {
        EXPECT_STREQ(set->receiveTable()[i].name, kPluginReceives[i].c_str());
        EXPECT_EQ(set->receiveTable()[i].flags, 0x12u);
    }
    ASSERT_EQ(set->sendCount(), i32(kPluginSends.size()));
    for (size_t i = 0; i < kPluginSends.size(); i++) {
        EXPECT_STREQ(set->sendRow(i32(i))->name, kPluginSends[i].first.c_str());
        EXPECT_EQ(set->sendRow(i32(i))->flags, kPluginSends[i].second);
    }
    EXPECT_STREQ(set->className(), "ServiceRouter_plugin_Impl");
    set->release();
}

// RegisterServiceList with three names: the count under the tag of "count",
// again under tag 22, and three texts under tag 23, inside "name_list".
TEST(ServiceRouterSet, RegisterServiceListBodyMatchesHandEncodedBytes) {
    Recorder* set = new Recorder;
    StringArray names;
    for (const char* n : {"A", "Bc", "Def.G"}) names.add(n);
    QTPValue r = QTPValue::record();
    r["name_list"] = names.toValue();
    QTPSpecMessage spec;
    ASSERT_TRUE(qtp_spec_parse(kServiceRouterPluginSend[9].spec, &spec, nullptr));
    QTPMessage* m = new QTPMessage(2, 1, QTP_KIND_BINARY, 9, 0, 0x2, 0, 1);
    set->writeFields(m, spec.request, r);
    m->finishHeader(2);
    std::vector<u8> got(m->rawBytes() + 44, m->rawBytes() + 44 + m->body_size);
    m->destroy();

    std::vector<u8> inner;
    field32(&inner, tagOf("count"), 3);
    field32(&inner, 22, 3);
    // Every field starts at a multiple of four; the struct's length ends with
    // its last byte, before the padding of whatever follows.
    for (std::string n : {"A", "Bc", "Def.G"}) {
        while (inner.size() % 4) inner.push_back(0);
        putWord(&inner, 23 << 8 | 0x10);
        putWord(&inner, u32(n.size() + 1));
        for (char ch : n) inner.push_back(u8(ch));
        inner.push_back(0);
    }
    std::vector<u8> want;
    putWord(&want, tagOf("name_list") << 8 | 0x40);
    putWord(&want, u32(inner.size()));
    want.insert(want.end(), inner.begin(), inner.end());
    while (want.size() % 4) want.push_back(0);
    putWord(&want, 0);
    EXPECT_EQ(got, want);
    set->release();
}

// Handlers see only what arrived: a message whose count field or list
// count says other than the entries it carries is refused, naming them, and
// calls nothing; an index beyond the table calls nothing.
TEST(ServiceRouterSet, HandlersSeeOnlyTheEntriesThatArrived) {
    LineLog log;
    Recorder* set = new Recorder;
    set->skipNegotiation();
    set->setLogs(&log);
    auto body = [&](u32 index, const std::function<void(QTPMessage*)>& fill) {
        QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, index, 0, 0x22, 0, 1);
        fill(m);
        m->finishHeader(2);
        QTPMessage* r = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
        m->destroy();
        set->handleBinaryMessage(r, nullptr, i32(index));
        r->destroy();
    };
    // A record of a count field (count: none) and a list that says listed
    // entries and carries items.
    auto strings = [&](QTPMessage* m, const char* field, std::optional<u32> count, u32 listed,
                       std::vector<const char*> items) {
        i32 pos = 0;
        bmsg_begin_struct(m, i32(tagOf(field)), &pos);
        if (count) bmsg_put_u32(m, i32(tagOf("count")), *count);
        bmsg_put_u32(m, 22, listed);
        for (const char* s : items) bmsg_put_string(m, 23, s);
        bmsg_end_scope(m, pos);
    };
    auto startPlugin = [&](std::optional<u32> count, u32 listed, std::vector<const char*> envs) {
        body(12, [&](QTPMessage* m) {
            strings(m, "args", 2, 2, {"prog", nullptr});
            bmsg_put_u32(m, i32(tagOf("cookie")), 9);
            strings(m, "envs", count, listed, envs);
        });
    };
    startPlugin(2, 2, {"A", "1"});       // counts and entries agree
    startPlugin(2, 3, {"A", "1", "B"});  // the count field says fewer
    startPlugin(7, 7, {"A", "1"});       // both counts say more than it carries
    startPlugin(std::nullopt, 1, {"A"});  // a count field left out, with an entry
    startPlugin(std::nullopt, 0, {});    // and without one: nothing to count
    body(2, [&](QTPMessage* m) {  // ConnectionRequestedEvent: pairs claim 5, carry 3
        bmsg_put_u32(m, i32(tagOf("requesting_plugin_id")), 4);
        bmsg_put_u32(m, i32(tagOf("serviceRN")), 0x101);
        bmsg_put_u32(m, i32(tagOf("remoteRN")), 0x300);
        strings(m, "name_value_pairs", 5, 3, {"cwd", "/d", "x"});
    });
    auto rnBlock = [&](u32 count, u32 said, u32 carried) {
        body(8, [&](QTPMessage* m) {
            i32 pos = 0;
            bmsg_begin_struct(m, i32(tagOf("rn_list")), &pos);
            bmsg_put_u32(m, i32(tagOf("count")), count);
            const u32 rns[2] = {7, 8};
            bmsg_put_counted_array(m, i32(tagOf("data")), rns, i32(carried), 4);
            if (said != carried) {  // the array's own count
                const int at = m->body.writeOffset() - 4 - 4 * i32(carried);
                int off = at;
                m->body.putU32At(&off, said);
            }
            bmsg_end_scope(m, pos);
        });
    };
    rnBlock(1000, 2, 2);  // the count field says 1000
    rnBlock(2, 1000, 2);  // the array says 1000
    rnBlock(2, 2, 2);
    body(1, [&](QTPMessage* m) {  // ConnectionReplyEvent without its texts
        bmsg_put_u8(m, i32(tagOf("wasFound")), 1);
        bmsg_put_u32(m, i32(tagOf("client_cookie")), 3);
    });
    body(14, [&](QTPMessage*) {});
    std::vector<std::string> want = {
        "StartPlugin [\"prog\",null] 9 null [\"A\",\"1\"]",
        "StartPlugin refused: \"envs\": \"count\" says 2 elements but \"data\" has 3",
        "StartPlugin refused: \"envs\": \"data\": a list of 7 elements that carries 2",
        "StartPlugin refused: \"envs\": missing member \"count\"",
        "StartPlugin [\"prog\",null] 9 null []",
        "ConnectionRequestedEvent refused: \"name_value_pairs\": \"count\" says 5 elements but \"data\" has 3",
        "RNBlockReservedEvent refused: \"rn_list\": \"count\" says 1000 elements but \"data\" has 2",
        "RNBlockReservedEvent refused: \"rn_list\": \"data\": a counted array of 1000 elements of 4 bytes each "
        "that carries 2",
        "RNBlockReservedEvent 7 8",
        "ConnectionReplyEvent null 10 null 3 null",
    };
    EXPECT_EQ(set->calls, want);
    EXPECT_TRUE(log.has("RECV: ServiceRouter_plugin_Impl: Received unknown message ID: 14\n"));
    set->release();
}

}  // namespace
