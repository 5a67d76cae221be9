// Whiteboard groups, group files, and the client over a real loopback
// connection to a whiteboard-server end (tools/tracepeer): the group
// "XSwitch" feeding the numbered switch table, bounded waits for changes,
// and the ascii bodies checked against text written by hand.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "formats/config/config_file.h"
#include "ide/transport/qtp_delivery.h"
#include "ide/transport/qtp_retry.h"
#include "ide/whiteboard/wb_client.h"
#include "util/idle_notifier.h"
#include "demo_fixture.h"
#include "whiteboard_server_sim.h"

namespace {

using Strings = std::vector<std::string>;

void pass(int wait_ms = 20) {
    IdleNotifier* loop = IdleNotifier::get();
    loop->notifyIdle(false);
    loop->notifyTimers(false);
    loop->notifySocketActivity(wait_ms, true, false);
}

// ---------------------------------------------------------------------------
// Groups

TEST(WhiteBoardGroup, SetGetDeleteAndList) {
    Group g("G");
    EXPECT_TRUE(g.setBoolValue("a", 1, false));
    EXPECT_FALSE(g.setBoolValue("a", 1, false));  // unchanged
    EXPECT_TRUE(g.setBoolValue("a", 0, false));
    EXPECT_TRUE(g.setStringValue("a", "s", false));
    EXPECT_TRUE(g.setInt32Value("n", -5, false));
    EXPECT_TRUE(g.setStringListValue("l", {"x", "y"}, false));
    EXPECT_FALSE(g.setStringListValue("l", {"x", "y"}, false));
    Strings names;
    g.getNames(&names, WB_TYPE_ALL);
    EXPECT_EQ(names, (Strings{"a", "n", "a", "l"}));  // a once per table
    g.getNames(&names, WB_TYPE_STRING);
    EXPECT_EQ(names, (Strings{"a"}));
    i32 n = 0;
    EXPECT_TRUE(g.getInt32Value("n", &n));
    EXPECT_EQ(n, -5);
    u8 b = 7;
    EXPECT_FALSE(g.getBoolValue("missing", &b));
    EXPECT_EQ(b, 7);  // untouched
    EXPECT_TRUE(g.deleteName("a", WB_TYPE_ALL, false));  // Bool and String both go
    EXPECT_FALSE(g.getBoolValue("a", &b));
    std::string s;
    EXPECT_FALSE(g.getStringValue("a", &s));
    EXPECT_FALSE(g.deleteName("a", WB_TYPE_ALL, false));
    EXPECT_FALSE(g.deleteName("n", 9, false));  // no table for type 9
    Group same("H");
    same.setInt32Value("n", -5, false);
    same.setStringListValue("l", {"x", "y"}, false);
    EXPECT_FALSE(g.merge(same));  // identical values change nothing
    same.setInt32Value("n", 6, false);
    EXPECT_TRUE(g.merge(same));
}

TEST(WhiteBoardGroup, GroupFileRoundTrips) {
    const std::string dir = make_temp_dir("wbtest");
    ASSERT_FALSE(dir.empty());
    // Written by the configuration-file writer, as the server writes them.
    const std::string path = dir + "/G.wbd";
    {
        ConfigFile f("G", nullptr, false);
        ConfigNode* bools = f.addChild("Bool");
        bools->setInt32("on", 1);
        bools->setInt32("off", 0);
        bools->setInt32("two", 2);         // not a Bool value: ignored
        bools->setString("text", "1");     // nor is a string
        ConfigNode* ints = f.addChild("Int32");
        ints->setInt32("depth", -3);
        ints->setString("word", "x");      // not an integer: -1
        ConfigNode* strings = f.addChild("String");
        strings->setString("who", "me and you");
        ConfigNode* lists = f.addChild("StringList");
        lists->setStrList("dirs", "a");
        lists->appendStrList("dirs", "b c");
        lists->setString("one", "solo");
        ASSERT_TRUE(f.write(path.c_str()));
    }
    Group g("G");
    ASSERT_TRUE(g.loadFromFile(path.c_str()));
    Strings names;
    g.getNames(&names, WB_TYPE_BOOL);
    EXPECT_EQ(names, (Strings{"off", "on"}));
    u8 b = 0;
    EXPECT_TRUE(g.getBoolValue("on", &b) && b == 1);
    i32 n = 0;
    EXPECT_TRUE(g.getInt32Value("depth", &n) && n == -3);
    EXPECT_TRUE(g.getInt32Value("word", &n) && n == -1);
    std::string s;
    EXPECT_TRUE(g.getStringValue("who", &s) && s == "me and you");
    Strings l;
    EXPECT_TRUE(g.getStringListValue("dirs", &l));
    EXPECT_EQ(l, (Strings{"a", "b c"}));
    EXPECT_TRUE(g.getStringListValue("one", &l));
    EXPECT_EQ(l, (Strings{"solo"}));

    // The same values written by hand read back the same.
    const std::string hand = dir + "/H.wbd";
    std::ofstream(hand) << "Bool {\n    off = 0\n    on = 1\n}\nInt32 {\n    depth = -3\n}\n"
                           "String {\n    who = \"me and you\"\n}\nStringList {\n    dirs = { \"a\", \"b c\" }\n}\n";
    Group h("H");
    ASSERT_TRUE(h.loadFromFile(hand.c_str()));
    for (const char* name : {"off", "on"}) {
        u8 x = 9, y = 8;
        EXPECT_TRUE(h.getBoolValue(name, &x) && g.getBoolValue(name, &y) && x == y) << name;
    }
    EXPECT_TRUE(h.getInt32Value("depth", &n) && n == -3);
    EXPECT_TRUE(h.getStringValue("who", &s) && s == "me and you");
    EXPECT_TRUE(h.getStringListValue("dirs", &l));
    EXPECT_EQ(l, (Strings{"a", "b c"}));
    EXPECT_FALSE(g.merge(h));  // nothing new: the file gave the same values

    // A missing file counts as empty; a null path is refused.
    Group e("E");
    EXPECT_TRUE(e.loadFromFile((dir + "/none.wbd").c_str()));
    e.getNames(&names, WB_TYPE_ALL);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(e.loadFromFile(nullptr));
    remove_tree(dir);
}

// ---------------------------------------------------------------------------
// The client against a server end over loopback

QTPTransport* g_client_transport = nullptr;
WhiteBoardServerSim* g_server = nullptr;

// Connects the client's endpoint to the server end and negotiates, as the
// router client's service connection would.
bool connectLoopback(QTPSpecClass* endpoint, RetryHandler*, QTPStatus* status) {
    endpoint->attach(g_client_transport, 0x100, 0x200, 0);
    endpoint->setHandler(new IdleConnRetryHandler(endpoint, 10000, 20));
    endpoint->sendNegotiate(true, nullptr, status);
    g_server->negotiate(g_server->getHandler(), status);
    if (!status->ok()) return false;
    endpoint->awaitTags(endpoint->getHandler(), status);
    return status->ok();
}

bool launchedByRouter() { return true; }

struct Client : ::testing::Test {
    QTPTransport* ta = nullptr;
    QTPTransport* tb = nullptr;
    QTPSocketListener* la = nullptr;
    QTPSocketListener* lb = nullptr;
    WhiteBoardServerSim* server = nullptr;
    std::vector<std::string> warnings;

    void SetUp() override {
        qtp_install_delivery();
        gen_switch_table_init();
        QTPStatus st;
        ASSERT_TRUE(loopback_pair(&ta, &tb, &st)) << st.text;
        la = new QTPSocketListener(ta);
        lb = new QTPSocketListener(tb);
        server = new WhiteBoardServerSim;
        server->attach(ta, 0x200, 0x100, 0);
        server->setHandler(new IdleConnRetryHandler(server, 10000, 20));
        g_client_transport = tb;
        g_server = server;
        WhiteBoardService service;
        service.connect = connectLoopback;
        service.launched_by_router = launchedByRouter;
        whiteboard_set_service(service);
        whiteboard_xswitch_install();
    }

    void TearDown() override {
        xswitch_release();
        WhiteBoard::destroyWhiteBoard();
        whiteboard_set_service(WhiteBoardService());
        gen_xswitch_hooks = gen_xswitch_hooks_t();
        if (server) server->release();
        delete la;
        delete lb;
        if (ta) ta->release();
        if (tb) tb->release();
        gen_switch_table_init();
    }
};

TEST_F(Client, XSwitchGroupFeedsTheSwitchTable) {
    // A switch set before the whiteboard is joined is published on joining.
    gen_switch_set("TraceTSSmoothing", 0);
    ASSERT_EQ(xswitch_pending_count(), 1u);
    // The server holds a value for another switch; the join asks for it.
    server->bools["XSwitch"]["TraceCycleSmoothing"] = 0;
    ASSERT_TRUE(GEN_XSWITCH(XSW_TraceCycleSmoothing));

    WhiteBoard* wb = WhiteBoard::getConnectedWhiteBoard(nullptr);
    ASSERT_NE(wb, nullptr);
    int called = 0;
    std::string last;
    wb->addBoolCallback("XSwitch", [&](const std::string&, const std::string& name, u8) {
        called++;
        last = name;
    });
    IdleConnRetryHandler retry(wb, 10000, 20);
    ASSERT_TRUE(xswitch_connect_whiteboard(&retry, false, false));
    // RegisterGroup then RequestChangesInGroup, written exactly so.
    ASSERT_GE(server->bodies.size(), 2u);
    EXPECT_EQ(server->bodies[0], "RegisterGroup groupname:\"XSwitch\" broadcast_changes:0x0 use_disk:0x0 "
                                 "use_filename:null ");
    EXPECT_EQ(server->bodies[1], "RequestChangesInGroup groupname:\"XSwitch\" ");
    // The server's value reached the table; the queued one reached the server.
    EXPECT_FALSE(GEN_XSWITCH(XSW_TraceCycleSmoothing));
    for (int i = 0; i < 20 && !server->bools["XSwitch"].count("TraceTSSmoothing"); i++) pass();
    ASSERT_TRUE(server->bools["XSwitch"].count("TraceTSSmoothing"));
    EXPECT_EQ(server->bools["XSwitch"]["TraceTSSmoothing"], 0);
    EXPECT_EQ(server->bodies.back(),
              "ChangeBoolValue info:{ _group:\"XSwitch\" _name:\"TraceTSSmoothing\" _value:0x0  } ");

    // A change on the whiteboard reaches the table and the callbacks.
    ASSERT_FALSE(GEN_XSWITCH(XSW_WDTaskTrace));
    called = 0;
    ASSERT_TRUE(server->setBool("XSwitch", "WDTaskTrace", 1));
    for (int i = 0; i < 50 && !GEN_XSWITCH(XSW_WDTaskTrace); i++) pass();
    EXPECT_TRUE(GEN_XSWITCH(XSW_WDTaskTrace));
    EXPECT_EQ(called, 1);
    EXPECT_EQ(last, "WDTaskTrace");
    // Received values are not sent back.
    EXPECT_NE(server->bodies.back().find("TraceTSSmoothing"), std::string::npos);
}

// The connection counts only while it exists: once it went down without
// the process dropping it (the router dropped it), the client says so once
// and is no longer connected; the process's own drop says nothing.
TEST_F(Client, ConnectionLostIsSaidAndNoLongerCounts) {
    WhiteBoard* wb = WhiteBoard::getConnectedWhiteBoard(nullptr);
    ASSERT_NE(wb, nullptr);
    EXPECT_TRUE(wb->isConnected());
    testing::internal::CaptureStderr();
    wb->markDown();  // what the router client does on ConnectionDroppedEvent
    wb->markDown();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(wb->isConnected());
    const std::string warning =
        "warning: The connection to the WhiteBoard service was lost: switch values are no longer shared with it.\n";
    ASSERT_GE(said.size(), warning.size());
    EXPECT_EQ(said.substr(said.size() - warning.size()), warning);
    EXPECT_EQ(said.find("warning"), said.rfind("warning")) << said;  // once
    testing::internal::CaptureStderr();
    WhiteBoard::destroyWhiteBoard();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    WhiteBoard* again = WhiteBoard::getConnectedWhiteBoard(nullptr);
    ASSERT_NE(again, nullptr);
    testing::internal::CaptureStderr();
    WhiteBoard::destroyWhiteBoard();  // marks it down itself
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Client, WaitForChangesEndsAtItsLimit) {
    server->answer = false;
    WhiteBoard* wb = WhiteBoard::getConnectedWhiteBoard(nullptr);
    ASSERT_NE(wb, nullptr);
    IdleConnRetryHandler retry(wb, 300, 20);
    const u32 before = gen_error_count[4];
    EXPECT_FALSE(wb->requestChangesInGroup("G", &retry, false));
    // "Did not get changes in group." and the timeout warning.
    EXPECT_EQ(gen_error_count[4], before + 2);
    // A server that goes away ends the wait too.
    server->markDown();
    ta->close();
    IdleConnRetryHandler longer(wb, 10000, 20);
    EXPECT_FALSE(wb->requestChangesInGroup("G", &longer, true));
}

TEST_F(Client, ChangesApplyOnlyTheItemsThatArrived) {
    WhiteBoard* wb = WhiteBoard::getConnectedWhiteBoard(nullptr);
    ASSERT_NE(wb, nullptr);
    // A Changes message of two Bool items whose _count says count.
    auto changes = [](u32 count) {
        QTPValue v = QTPValue::record();
        for (const char* a : {"bool_info_array", "int32_info_array", "string_info_array", "stringlist_info_array"}) {
            QTPValue arr = QTPValue::record();
            arr["_count"] = QTPValue::num(0);
            arr["_info"] = QTPValue::list();
            v[a] = arr;
        }
        v["bool_info_array"]["_count"] = QTPValue::num(count);
        v["bool_info_array"]["_info"].items = {wb_bool_to({"G", "a", 1}), wb_bool_to({"G", "b", 2})};
        return v;
    };
    // One that claims five: refused, naming the count, and nothing of it is
    // applied.
    QTPStatus st;
    const u32 warned = gen_error_count[4];
    testing::internal::CaptureStderr();
    ASSERT_TRUE(server->sendNamed("Changes", changes(5), true, nullptr, &st));
    for (int i = 0; i < 50 && gen_error_count[4] == warned; i++) pass();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Changes refused: \"bool_info_array\": \"_count\" says 5 elements but \"_info\" has 2"),
              std::string::npos)
        << said;
    EXPECT_EQ(wb->getGroup("G", false), nullptr);
    // Its counts told true: the two are applied.
    ASSERT_TRUE(server->sendNamed("Changes", changes(2), true, nullptr, &st));
    for (int i = 0; i < 50 && !wb->getGroup("G", false); i++) pass();
    Strings names;
    ASSERT_TRUE(wb->getNames("G", WB_TYPE_BOOL, &names));
    EXPECT_EQ(names, (Strings{"a", "b"}));
    u8 b = 0;
    EXPECT_TRUE(wb->getBoolValue("G", "b", &b) && b == 1);  // 2 is true
    // A DeleteEvent of type 7 is ignored; type 0 removes the name.
    QTPValue del = QTPValue::record();
    del["group"] = QTPValue::str("G");
    del["name"] = QTPValue::str("a");
    del["type"] = QTPValue::num(7);
    ASSERT_TRUE(server->sendNamed("DeleteEvent", del, true, nullptr, &st));
    del["type"] = QTPValue::num(0);
    del["name"] = QTPValue::str("b");
    ASSERT_TRUE(server->sendNamed("DeleteEvent", del, true, nullptr, &st));
    for (int i = 0; i < 50 && wb->getBoolValue("G", "b", &b); i++) pass();
    EXPECT_TRUE(wb->getBoolValue("G", "a", &b));
    EXPECT_FALSE(wb->getBoolValue("G", "b", &b));
}

TEST_F(Client, SettersSendOnlyChangesAndReportRefusedSends) {
    WhiteBoard* wb = WhiteBoard::getWhiteBoard();  // not connected
    EXPECT_FALSE(wb->setBoolValue("G", "x", 1, true));  // applied, send refused
    u8 b = 0;
    EXPECT_TRUE(wb->getBoolValue("G", "x", &b) && b == 1);
    EXPECT_TRUE(wb->setBoolValue("G", "x", 1, true));  // unchanged: nothing to send
    EXPECT_TRUE(wb->setBoolValue("G", "y", 1, false));
    EXPECT_FALSE(wb->requestChangesInGroup("G", nullptr, true));
    WhiteBoard::destroyWhiteBoard();
    // Connected: string lists are written with their count.
    wb = WhiteBoard::getConnectedWhiteBoard(nullptr);
    ASSERT_NE(wb, nullptr);
    EXPECT_TRUE(wb->setStringListValue("G", "l", {}, true));
    EXPECT_TRUE(wb->setStringListValue("G", "l", {"p q"}, true));
    for (int i = 0; i < 50 && server->bodies.size() < 2; i++) pass();
    ASSERT_EQ(server->bodies.size(), 2u);
    EXPECT_EQ(server->bodies[0],
              "ChangeStringListValue info:{ _group:\"G\" _name:\"l\" _value:(0x0 )[  ]  } ");
    EXPECT_EQ(server->bodies[1],
              "ChangeStringListValue info:{ _group:\"G\" _name:\"l\" _value:(0x1 )[ \"p q\"  ]  } ");
}

// A Changes message answering for another group is applied but does not end
// a wait for changes of one group; only the group's own answer (or the time
// limit) does.
TEST_F(Client, ChangesForAnotherGroupDoNotEndAGroupsWait) {
    WhiteBoard* wb = WhiteBoard::getConnectedWhiteBoard(nullptr);
    ASSERT_NE(wb, nullptr);
    server->bools["Other"]["o"] = 1;
    server->bools["G"]["g"] = 1;
    // Sent ahead of the request, so it arrives inside the wait.
    server->answer = false;
    ASSERT_TRUE(server->changes("Other"));
    IdleConnRetryHandler retry(wb, 300, 20);
    const u32 before = gen_error_count[4];
    EXPECT_FALSE(wb->requestChangesInGroup("G", &retry, false));
    EXPECT_EQ(gen_error_count[4], before + 2);  // the timeout warnings
    u8 b = 0;
    EXPECT_TRUE(wb->getBoolValue("Other", "o", &b) && b == 1);  // still applied

    // With the server answering, the wait ends at G's own answer, not at the
    // other group's message ahead of it: G's value is there on return.
    server->answer = true;
    ASSERT_TRUE(server->changes("Other"));
    IdleConnRetryHandler longer(wb, 10000, 20);
    EXPECT_TRUE(wb->requestChangesInGroup("G", &longer, false));
    EXPECT_TRUE(wb->getBoolValue("G", "g", &b) && b == 1);
    // An answer without items (a group with no values) ends the wait, and
    // a wait for all changes ends at any group's message.
    EXPECT_TRUE(wb->requestChangesInGroup("Empty", &longer, false));
    EXPECT_TRUE(wb->requestAllChanges(&longer));
}

// Group names whose file would lie outside the whiteboard directory: no
// file name is made for them, and registering one kept on disk is refused
// before anything is sent or read.
TEST_F(Client, GroupNamesLeavingTheWhiteBoardDirectoryAreRefused) {
    const std::string dir = make_temp_dir("wbnames");
    ASSERT_FALSE(dir.empty());
    setenv("TWK_VAL_CFG_DIR", dir.c_str(), 1);
    gen_setuserconfigdir(dir.c_str());
    const std::string wbdir = getWhiteBoardDirectory();
    ASSERT_EQ(wbdir, dir + "/WhiteBoard");
    struct Case {
        const char* name;
        bool safe;
    };
    const Case cases[] = {
        {"G", true},         {"team/G", true},     {"..G", true},         {"G..", true},
        {"../escape", false}, {"a/../../x", false}, {"a/../b", false},    {"/tmp/x", false},
        {"..", false},       {"a/..", false},      {"a//../../x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(whiteboardGroupNameSafe(c.name), c.safe) << c.name;
        const std::string file = getWhiteBoardFileName(c.name);
        if (c.safe)
            EXPECT_EQ(file, wbdir + "/" + c.name + ".wbd");
        else
            EXPECT_EQ(file, "") << c.name;
    }

    // A file where "../escape" would lead holds a value: it is never read.
    std::ofstream(dir + "/escape.wbd") << "Bool {\n    x = 1\n}\n";
    mkdir((wbdir + "/team").c_str(), 0755);
    std::ofstream(wbdir + "/team/G.wbd") << "Bool {\n    y = 1\n}\n";
    WhiteBoard* wb = WhiteBoard::getConnectedWhiteBoard(nullptr);
    ASSERT_NE(wb, nullptr);
    const u32 errors = gen_error_count[3];
    EXPECT_FALSE(wb->registerGroup("../escape", false, true, nullptr, false, false));
    EXPECT_EQ(gen_error_count[3], errors + 1);
    EXPECT_EQ(wb->getGroup("../escape", false), nullptr);
    for (int i = 0; i < 5; i++) pass();
    EXPECT_TRUE(server->bodies.empty());  // nothing went to the server
    // A name inside the directory is kept on disk as before.
    u8 b = 0;
    EXPECT_TRUE(wb->registerGroup("team/G", false, true, nullptr, false, false));
    EXPECT_TRUE(wb->getBoolValue("team/G", "y", &b) && b == 1);
    unsetenv("TWK_VAL_CFG_DIR");
    remove_tree(dir);
}

// A whole frame of the client, as it goes on the wire, against bytes
// written by hand: the header (kind 14, one-way, the peer's index of the
// message) and the ascii body with its zero padding.
TEST(WhiteBoardWire, RegisterGroupFrameMatchesHandEncodedBytes) {
    qtp_install_delivery();
    QTPStatus st;
    QTPTransport* a = nullptr;
    QTPTransport* b = nullptr;
    ASSERT_TRUE(loopback_pair(&a, &b, &st)) << st.text;
    WhiteBoard* wb = WhiteBoard::getWhiteBoard();
    wb->attach(a, 0x100, 0x200, 0);
    a->release();
    wb->skipNegotiation();
    ASSERT_TRUE(wb->send_RegisterGroup("G", true, false, nullptr, true, nullptr, &st)) << st.text;
    const std::string text = "RegisterGroup groupname:\"G\" broadcast_changes:0x1 use_disk:0x0 use_filename:null ";
    std::vector<u8> body(text.begin(), text.end());
    body.resize((body.size() + 3) / 4 * 4 + 4, 0);  // the end word at the next 4-byte boundary
    const u32 header[9] = {44, u32(body.size()), 0x100, 0x200, 2, 0, 14, 5 /* RegisterGroup */, 0x2};
    std::vector<u8> got;
    const i32 fd = b->waitSocket();
    for (int i = 0; i < 100 && got.size() < 44 + body.size(); i++) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        u8 buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    ASSERT_EQ(got.size(), 44 + body.size());
    u32 words[9];
    memcpy(words, got.data(), sizeof words);
    for (int i = 0; i < 9; i++) EXPECT_EQ(words[i], header[i]) << "word " << i;
    EXPECT_EQ(std::vector<u8>(got.begin() + 44, got.end()), body);
    wb->markDown();
    WhiteBoard::destroyWhiteBoard();
    b->release();
}

}  // namespace
