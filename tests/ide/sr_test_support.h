// Shared pieces of the router-client tests: a private temporary directory
// for the port file, a client process forked from the test (the proxy is
// one per process, and ShutdownNowEvent ends its process), and a small echo
// service for the client to offer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/gen_tmp.h"
#include "host/standalone/plugin_main.h"
#include "ide/router/sr_proxy.h"
#include "ide/transport/qtp_msgset.h"

namespace srtest {

// The temporary directory of the test: $TMP points here while it lives.
struct TempDir {
    std::string path;
    std::string savedTmp;
    bool hadTmp = false;
    TempDir() {
        char tmpl[] = "/tmp/twk_srtest_XXXXXX";
        path = mkdtemp(tmpl);
        if (const char* t = getenv("TMP")) {
            hadTmp = true;
            savedTmp = t;
        }
        setenv("TMP", path.c_str(), 1);
        gen_tmpdir(path.c_str());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (hadTmp)
            setenv("TMP", savedTmp.c_str(), 1);
        else
            unsetenv("TMP");
        gen_tmpdir("");
    }
};

// An echo service: "Ping n" answers "n2 = n + 1".
const QTPMessageEntry kEchoServerRecv[] = {{"Ping", "n:%u4% | n2:%u4% ", 0, QTP_ROW_REPLY}};
const QTPMessageEntry kEchoNone[] = {{"Unused", "", 0, QTP_ROW_ONE_WAY}};

struct EchoServer : QTPGeneratedSet {
    EchoServer() : QTPGeneratedSet("Echo", "server", Binary, kEchoServerRecv, 1, kEchoNone, 1) {}
    void handleMessage(i32, const QTPValue& request, QTPValue* reply) override {
        (*reply)["n2"] = QTPValue::num(request.numberOf("n") + 1);
    }
};

struct EchoClient : QTPGeneratedSet {
    EchoClient() : QTPGeneratedSet("Echo", "client", Binary, kEchoNone, 1, kEchoServerRecv, 1) {}
    void handleMessage(i32, const QTPValue&, QTPValue*) override {}
};

struct EchoFactory : ServiceFactory {
    int negotiated = 0;
    EchoFactory() : ServiceFactory("Echo.Service", -1, true) {}
    QTPSpecClass* createService(QTPTransport* t, i32 service_rn, i32 remote_rn) override {
        EchoServer* e = new EchoServer;
        e->attach(t, service_rn, remote_rn, 0);
        return e;
    }
    void serviceNegotiated(QTPSpecClass*) override { negotiated++; }
};

// A forked client process; what it writes to report() the test reads.
struct Child {
    pid_t pid = -1;
    int readFd = -1;
    std::string text;

    // Runs body in a child process; its result is the exit status.
    static Child run(const std::function<int(int reportFd)>& body) {
        int fds[2];
        if (pipe(fds) != 0) abort();
        fflush(nullptr);
        Child c;
        c.pid = fork();
        if (c.pid == 0) {
            close(fds[0]);
            int code = body(fds[1]);
            close(fds[1]);
            exit(code);
        }
        close(fds[1]);
        c.readFd = fds[0];
        fcntl(c.readFd, F_SETFL, O_NONBLOCK);
        return c;
    }
    void drain() {
        char buf[4096];
        ssize_t n;
        while (readFd >= 0 && (n = read(readFd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    }
    // The exit status (-1 after the time limit, when the child is killed;
    // 128 + signal for a signal). meanwhile (if any) runs between the looks,
    // in place of a short sleep.
    int wait(int timeout_ms, const std::function<void()>& meanwhile = nullptr) {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        while (true) {
            drain();
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                drain();
                close(readFd);
                readFd = -1;
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (ms > timeout_ms) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
                return -1;
            }
            if (meanwhile)
                meanwhile();
            else
                usleep(10000);
        }
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (readFd >= 0) close(readFd);
    }
};

inline void report(int fd, const std::string& line) {
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) < 0) abort();
}

// The client's side of a session: start-up with the arguments, the echo
// service, then the hook (may be null), the main loop and the end. The exit
// status: 0 clean, 11 start-up failed, 12 the connection was lost.
inline int clientMain(std::vector<std::string> args, const std::function<void(ServiceRouter_Proxy*, int)>& hook,
                      int reportFd, bool offerService = true) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = int(args.size());
    if (!ServiceRouter_Proxy::startup(false, &argc, argv.data(), nullptr, false, nullptr, false, true)) {
        ServiceRouter_Proxy::destroyGlobal(false);
        return 11;
    }
    EchoFactory* factory = nullptr;
    if (offerService) {
        factory = new EchoFactory;
        ServiceRouter_Proxy::global()->registerService(factory, nullptr);
    }
    if (hook) hook(ServiceRouter_Proxy::global(), reportFd);
    // The program's own main loop, with the proxy's stop rule (no whiteboard).
    static const TracePluginRouter kLoop = {
        nullptr, nullptr, nullptr, nullptr,
        [] {
            ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny();
            return !p || p->mainLoopShouldStop(false);
        },
        [] {
            ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny();
            return p ? p->connectionLostReason() : static_cast<const char*>(nullptr);
        },
        nullptr, nullptr};
    bool clean = trace_plugin_serve(&kLoop) == 0;
    if (factory) report(reportFd, "negotiated " + std::to_string(factory->negotiated));
    ServiceRouter_Proxy::destroyGlobal(false);
    delete factory;
    return clean ? 0 : 12;
}

}  // namespace srtest
