// The parts of the router client that need no router: command-line options,
// the router's port file, values handed out, shared-object loading, the
// service-connection retry handler and the service event loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_msg.h"
#include "ide/router/sr_portfile.h"
#include "ide/router/sr_eventloop.h"
#include "ide/router/sr_proxy.h"
#include "ide/router/sr_shared.h"
#include "ide/sr_test_support.h"

using namespace srtest;

namespace {

std::vector<std::string> g_messages;
void keep(u32, const char* format, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, args);
    g_messages.push_back(buf);
}

struct Messages {
    gen_message_fn_t saved;
    Messages() : saved(gen_message_hook) {
        g_messages.clear();
        gen_message_hook = keep;
    }
    ~Messages() { gen_message_hook = saved; }
    int count(const std::string& part) const {
        int n = 0;
        for (const std::string& m : g_messages)
            if (m.find(part) != std::string::npos) n++;
        return n;
    }
};

// Parses a vector through a fresh proxy; what is left comes back.
struct Parsed {
    std::vector<std::string> left;
    ServiceRouter_Proxy* proxy;
};
Parsed parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = int(args.size());
    ServiceRouter_Proxy* p = ServiceRouter_Proxy::global();
    p->parseArgs(&argc, argv.data());
    Parsed r{{}, p};
    for (int i = 0; i < argc; i++) r.left.push_back(argv[size_t(i)]);
    EXPECT_EQ(argv[size_t(argc)], nullptr);
    return r;
}

struct Options : ::testing::Test {
    TempDir tmp;
    void TearDown() override { ServiceRouter_Proxy::destroyGlobal(false); }
};

TEST_F(Options, RouterArgumentsAreFoundBeforeTheLastArgument) {
    struct Case {
        std::vector<const char*> argv;
        bool expected;
    } cases[] = {
        {{"prog", "-connect_servicerouter", "5000"}, true},
        {{"prog", "-sr_connect_servicerouter_host", "h"}, true},
        {{"prog", "-sr_connect_servicerouter_port", "1", "x"}, true},
        {{"prog", "x", "-connect_servicerouter"}, false},  // the last one is not examined
        {{"prog", "-sr_zone", "z"}, false},
        {{"prog", "-Connect_servicerouter", "5000"}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(ServiceRouter_Proxy::hasServiceRouterArgs(int(argv.size()), argv.data()), c.expected)
            << c.argv[1];
    }
}

TEST_F(Options, OptionsAreTakenOffTheCommandLine) {
    Messages msgs;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> left;
    } cases[] = {
        {"zone and new router around a plain argument", {"prog", "-sr_zone", "z", "x", "-sr_new"}, {"prog", "x"}},
        {"a value option without its value stays", {"prog", "x", "-sr_zone"}, {"prog", "x", "-sr_zone"}},
        {"full-message logging needs an argument after it", {"prog", "-sr_log_full_message"}, {"prog", "-sr_log_full_message"}},
        {"full-message logging with one after it", {"prog", "-sr_log_full_message", "y"}, {"prog", "y"}},
        {"port and cookie numbers", {"prog", "-connect_servicerouter", "0x1f", "a", "-sr_client_start_cookie", "010"}, {"prog", "a"}},
        {"every flag option", {"prog", "-sr_shared", "-sr_private", "-sr_reuse", "-sr_new", "-sr_debug_startup", "b"}, {"prog", "b"}},
        {"the program name is never an option", {"-sr_new"}, {"-sr_new"}},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.argv);
        EXPECT_EQ(p.left, c.left) << c.name;
        if (std::string(c.name) == "zone and new router around a plain argument") {
            EXPECT_STREQ(p.proxy->getZone(), "z");
            EXPECT_TRUE(p.proxy->isNewRouter());
        }
        if (std::string(c.name) == "port and cookie numbers") {
            EXPECT_EQ(p.proxy->getRouterPort(), 31u);
            EXPECT_TRUE(p.proxy->wasLaunchedByServiceRouter());
            EXPECT_TRUE(p.proxy->hasClientStartCookie());
            EXPECT_EQ(p.proxy->clientStartCookie(), 8u);  // octal
        }
        ServiceRouter_Proxy::destroyGlobal(false);
    }
}

// Only the first of the three logging options counts; a later one is taken
// off with a warning, and a router log still makes the router private.
TEST_F(Options, OneKindOfRouterLogging) {
    Messages msgs;
    std::string f1 = tmp.path + "/f1.log", f2 = tmp.path + "/f2.log";
    Parsed p = parse({"prog", "-sr_log", f1, "-sr_log_all", f2});
    EXPECT_EQ(p.left, std::vector<std::string>{"prog"});
    EXPECT_EQ(msgs.count("Not legal to specify multiple types of servicerouter logging."), 1);
    EXPECT_EQ(msgs.count("Ignoring -sr_log_all"), 1);
    EXPECT_TRUE(p.proxy->isPrivateRouter());
    EXPECT_NE(p.proxy->getLog(), nullptr);
    EXPECT_EQ(p.proxy->routerLogFile(), nullptr);
    struct stat st{};
    EXPECT_EQ(stat(f1.c_str(), &st), 0) << "the first file is the log";
    EXPECT_NE(stat(f2.c_str(), &st), 0);
}

TEST_F(Options, DebugFormatWordsAndDebugOptionChecks) {
    Messages msgs;
    Parsed p = parse({"prog", "-sr_debug_format", "a  b"});
    EXPECT_EQ(p.proxy->debugFormat(), (std::vector<std::string>{"a", "", "b"}));
    ServiceRouter_Proxy::destroyGlobal(false);
    msgs.count("");
    g_messages.clear();
    parse({"prog", "-sr_debugger", "gdb", "-sr_debugger_opts", "-q", "-sr_debug_debugger", "d"});
    EXPECT_EQ(msgs.count("Must specify -sr_debug for -sr_debugger to have meaning."), 1);
    EXPECT_EQ(msgs.count("Must specify -sr_debug for -sr_debugger_opts to have meaning."), 1);
    EXPECT_EQ(msgs.count("Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts."), 1);
}

// Without a connection the proxy counts as alive, and a second start-up
// changes nothing.
TEST_F(Options, StartupActsOnce) {
    std::vector<std::string> args = {"prog", "-sr_zone", "one"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = 3;
    EXPECT_TRUE(ServiceRouter_Proxy::startup(false, &argc, argv.data(), "n", false, nullptr, false, true));
    EXPECT_EQ(argc, 1);
    std::vector<std::string> again = {"prog", "-sr_zone", "two"};
    std::vector<char*> argv2;
    for (std::string& a : again) argv2.push_back(a.data());
    argv2.push_back(nullptr);
    int argc2 = 3;
    EXPECT_TRUE(ServiceRouter_Proxy::startup(false, &argc2, argv2.data(), "n", false, nullptr, false, true));
    EXPECT_EQ(argc2, 3);
    EXPECT_STREQ(ServiceRouter_Proxy::global()->getZone(), "one");
    EXPECT_TRUE(ServiceRouter_Proxy::global()->isAlive());
}

// A router port outside 1..65535 is refused before any connect.
// A port that is no TCP port, or no number at all, is named as given and no
// router is tried.
TEST_F(Options, RouterPortOutsideTheTcpRangeIsRefused) {
    Messages msgs;
    for (const char* port : {"70000", "0", "abc", "80x", "-1", ""}) {
        std::vector<std::string> args = {"prog", "-connect_servicerouter", port};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = 3;
        EXPECT_FALSE(ServiceRouter_Proxy::startup(false, &argc, argv.data(), nullptr, false, nullptr, false, true));
        EXPECT_EQ(msgs.count(std::string("Invalid service router port \"") + port +
                             "\" given with -connect_servicerouter: a port is a number from 1 to 65535"),
                  1)
            << port;
        ServiceRouter_Proxy::destroyGlobal(false);
    }
    EXPECT_EQ(msgs.count("Unable to connect to ServiceRouter who launched us."), 0);
}

// ---------------------------------------------------------------------------
// Port file
// ---------------------------------------------------------------------------

std::string userDir(const TempDir& t) { return t.path + "/svc-" + std::to_string(unsigned(getuid())); }

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

TEST_F(Options, PortFileIsWrittenInAPrivateDirectoryAndRead) {
    ServiceRouterPortFile file(4321, nullptr, nullptr, nullptr);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.path(), userDir(tmp) + "/svc");
    struct stat st{};
    ASSERT_EQ(stat(userDir(tmp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(readServiceRouterPort("", nullptr, nullptr), 4321);
    ServiceRouterPortFile zoned(77, "zone1", nullptr, nullptr);
    EXPECT_EQ(zoned.path(), userDir(tmp) + "/svc_zone1");
    EXPECT_EQ(readServiceRouterPort("zone1", nullptr, nullptr), 77);
    // Nested locks: only the outermost takes and drops the lock file.
    EXPECT_TRUE(file.lock());
    EXPECT_TRUE(file.lock());
    EXPECT_TRUE(file.unlock());
    EXPECT_EQ(stat((userDir(tmp) + "/svc.lock").c_str(), &st), 0);
    EXPECT_TRUE(file.unlock());
    EXPECT_NE(stat((userDir(tmp) + "/svc.lock").c_str(), &st), 0);
    file.remove();
    EXPECT_EQ(readServiceRouterPort("", nullptr, nullptr), 0);
}

// Each zone has a lock file of its own, named after the whole zone: zones
// that differ only after a dot ("a.b", "a.c") do not wait for each other, and
// the lock files of zones without a dot keep their names. A zone whose port
// file would be another zone's lock file is refused.
TEST_F(Options, EachZoneLocksItsOwnFile) {
    Messages msgs;
    struct Case {
        const char* zone;
        const char* lock_file;
    } cases[] = {{"a.b", "svc_a.b.lock"}, {"a.c", "svc_a.c.lock"}, {"a", "svc_a.lock"},
                 {"zone1", "svc_zone1.lock"}, {"", "svc.lock"}};
    std::vector<std::unique_ptr<ServiceRouterPortFile>> files;
    for (const Case& c : cases) {
        files.push_back(std::make_unique<ServiceRouterPortFile>(5000, c.zone, nullptr, nullptr));
        ASSERT_TRUE(files.back()->ok()) << c.zone;
        // All are held at once: none waits for another's lock.
        EXPECT_TRUE(files.back()->lock()) << c.zone;
    }
    struct stat st{};
    for (const Case& c : cases)
        EXPECT_EQ(stat((userDir(tmp) + "/" + c.lock_file).c_str(), &st), 0) << c.zone;
    // The router's lock of the same zone is the one the proxy waits for.
    ServiceRouterFileLock other;
    EXPECT_TRUE(lockServiceRouterFiles(&other, "a.d", nullptr, nullptr));
    EXPECT_EQ(stat((userDir(tmp) + "/svc_a.d.lock").c_str(), &st), 0);
    EXPECT_TRUE(unlockServiceRouterFiles(&other));
    for (auto& f : files) EXPECT_TRUE(f->unlock());
    for (const Case& c : cases)
        EXPECT_NE(stat((userDir(tmp) + "/" + c.lock_file).c_str(), &st), 0) << c.zone;

    EXPECT_EQ(serviceRouterFileName("a.lock"), "");
    EXPECT_EQ(msgs.count("Invalid service router zone name \"a.lock\""), 1);
    EXPECT_FALSE(ServiceRouterPortFile(5000, "a.lock", nullptr, nullptr).ok());
}

// A file that cannot name a live router on a real port gives no port.
TEST_F(Options, PortFileThatNamesNoLiveRouterGivesNoPort) {
    Messages msgs;
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    std::string pid = std::to_string(getpid());
    struct Case {
        const char* name;
        std::string text;
        i32 expected;
    } cases[] = {
        {"live router", "Port = 5555\nPid = " + pid + "\n", 5555},
        {"ended process", "Port = 5555\nPid = " + std::to_string(dead) + "\n", 0},
        {"port beyond 65535", "Port = 70000\nPid = " + pid + "\n", 0},
        {"port 0", "Port = 0\nPid = " + pid + "\n", 0},
        {"negative port", "Port = -5\nPid = " + pid + "\n", 0},
        {"no pid", "Port = 5555\n", 0},
        {"not a number", "Port = \"x\"\nPid = " + pid + "\n", 0},
    };
    ASSERT_FALSE(serviceRouterDirectory().empty());
    for (const Case& c : cases) {
        writeFile(userDir(tmp) + "/svc", c.text);
        EXPECT_EQ(readServiceRouterPort("", nullptr, nullptr), c.expected) << c.name;
    }
    EXPECT_GE(msgs.count("holds port 70000, which is not a TCP port"), 1);
}

// The directory must be this user's own: a directory open to others is
// closed, a link planted in its place is refused.
TEST_F(Options, PortFileDirectoryMustBePrivate) {
    Messages msgs;
    std::string dir = userDir(tmp);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    chmod(dir.c_str(), 0777);
    EXPECT_EQ(serviceRouterDirectory(), dir);
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    rmdir(dir.c_str());
    std::string elsewhere = tmp.path + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
    EXPECT_EQ(serviceRouterDirectory(), "");
    EXPECT_EQ(msgs.count("is not a directory of this user"), 1);
    EXPECT_EQ(serviceRouterFileName("a/../../b"), "");
}

// Values from the router are handed out as copies: a later message that
// replaces the stored value does not change what a caller already holds.
TEST_F(Options, PluginValuesAreCopies) {
    ServiceRouter_Proxy* p = ServiceRouter_Proxy::global();
    p->msg_ValueOfNameOnPluginEvent(5, "k", "v1");
    std::optional<std::string> held = p->getValueOfNameOnPlugin(5, "k", nullptr);
    p->msg_ValueOfNameOnPluginEvent(5, "k", "v2");
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, "v1");
    EXPECT_EQ(p->getValueOfNameOnPlugin(5, "k", nullptr).value_or(""), "v2");
    // The name/value pairs of a connection request are values of the
    // requesting plug-in; a request for an unknown number is refused (there
    // is no router here, so nothing is sent).
    StringArray pairs;
    for (const char* x : {"cwd", "/w", "odd"}) pairs.add(x);
    p->msg_ConnectionRequestedEvent(7, 1, 0x999, 2, pairs, false, 0, nullptr);
    EXPECT_FALSE(p->getValueOfNameOnPlugin(7, "cwd", nullptr)) << "refused before anything was stored";
}

// ---------------------------------------------------------------------------
// Shared-object services, retry handler, service event loop
// ---------------------------------------------------------------------------

// A library is looked up as given, then with ".so"; one without the entry
// points is refused with the message for the first one missing.
TEST_F(Options, SharedObjectLibraryLookup) {
    Messages msgs;
    std::string path = TWK_TESTLIB_PATH;
    ASSERT_EQ(path.substr(path.size() - 3), ".so");
    struct Case {
        std::string path;
        int refusals;  // "Failed to get pointer to initialize function." seen so far
    } cases[] = {
        {path, 1},
        {path.substr(0, path.size() - 3), 2},  // found on the second try
        {tmp.path + "/no_such_library", 2},    // not found: no message
    };
    for (const Case& c : cases) {
        QTPSpecClass* e = new EchoClient;
        SharedObjectConnection so;
        EXPECT_FALSE(so.load(c.path.c_str(), "Echo", e)) << c.path;
        EXPECT_EQ(msgs.count("Failed to get pointer to initialize function."), c.refusals) << c.path;
        if (c.path != tmp.path + "/no_such_library") {
            EXPECT_EQ(so.libraryPath(), path);
        }
        e->release();
    }
    SharedObjectConnection::drive(12345);  // no such connection: nothing happens
}

TEST_F(Options, ServiceConnRetryHandlerGivesUpWhenItsEndpointIsDown) {
    QTPTransport* a = new QTPTransport;
    QTPTransport* b = new QTPTransport;
    ASSERT_TRUE(QTPTransport::linkDirect(a, b));
    EchoClient* e = new EchoClient;
    ServiceConnRetryHandler h(e, 100000, a);
    h.start();
    EXPECT_TRUE(h.retryOp()) << "connected, within its time";
    e->markDown();
    EXPECT_FALSE(h.retryOp()) << "the endpoint is down, long before the time limit";
    h.finish();
    e->release();
    a->release();
    b->release();
}

TEST_F(Options, ServiceEventLoopExitRulesAndSleepTime) {
    struct Cond : ExitCondition {
        bool can, must;
        Cond(bool c, bool m, bool global) : ExitCondition(global), can(c), must(m) {}
        bool canExit() override { return can; }
        bool mustExit() override { return must; }
    };
    {
        Svc_EventLoop loop;
        EXPECT_TRUE(loop.shouldExit()) << "nothing disagrees";
        EXPECT_EQ(loop.getSleepTime(), 1000);
    }
    Cond global(false, false, true);
    Svc_EventLoop loop;  // takes the global condition
    EXPECT_FALSE(loop.shouldExit());
    Cond must(false, true, false);
    loop.addExitCondition(&must);
    EXPECT_TRUE(loop.shouldExit()) << "a must-exit condition wins over a disagreeing one";
    loop.removeExitCondition(&must);
    global.can = true;
    static bool allow = false;
    loop.addExitFunction([] { return allow; });
    EXPECT_FALSE(loop.shouldExit());
    allow = true;
    EXPECT_TRUE(loop.shouldExit());
    struct Sleep : SleepTime {
        Sleep() : SleepTime(1) {}
        i32 getSleepTime() override { return 7; }
    } sleep;
    EXPECT_EQ(loop.getSleepTime(), 7);
    loop.setSleepFunction([](Svc_EventLoop*) { return i32(9); });
    EXPECT_EQ(loop.getSleepTime(), 9);
}

}  // namespace
