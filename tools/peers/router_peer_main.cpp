// router_peer: a stand-in service router on the command line.
//
//   router_peer [-zone Z] [-plugin_id N] [-no_port_file] [-timeout S] [-- program args...]
//
// Listens on 127.0.0.1 (a port the system picks), writes the port file
// (unless -no_port_file), prints "port N", and with a program given starts
// it with "-connect_servicerouter N" after its name. It accepts one plug-in,
// runs the router's side of the session and prints one line per message the
// plug-in sends, until the plug-in disconnects or -timeout seconds (default
// 60) have passed: then it sends ShutdownNowEvent, and a program it started
// that has not ended five seconds later is killed. The exit status is the
// program's (or 0), 2 for bad arguments, 3 when no plug-in connected.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_init.h"
#include "router_peer.h"

namespace {

int usage() {
    fprintf(stderr, "usage: router_peer [-zone Z] [-plugin_id N] [-no_port_file] [-timeout S] [-- program args...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    gen_init(&argc, argv, 0, 0);
    const char* zone = nullptr;
    bool portFile = true;
    int timeoutS = 60;
    u32 pluginId = 0x10;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "-zone" && i + 1 < argc) {
            zone = argv[++i];
        } else if (a == "-plugin_id" && i + 1 < argc) {
            pluginId = u32(strtoul(argv[++i], nullptr, 0));
        } else if (a == "-timeout" && i + 1 < argc) {
            timeoutS = atoi(argv[++i]);
        } else if (a == "-no_port_file") {
            portFile = false;
        } else {
            return usage();
        }
    }
    RouterPeer peer;
    peer.pluginId = pluginId;
    if (!peer.listen(portFile, zone)) {
        fprintf(stderr, "router_peer: cannot listen or write the port file\n");
        return 3;
    }
    printf("port %d\n", peer.port());
    fflush(stdout);
    pid_t child = -1;
    if (i < argc) {
        std::string port = std::to_string(peer.port());
        std::vector<char*> args;
        args.push_back(argv[i]);
        args.push_back(const_cast<char*>("-connect_servicerouter"));
        args.push_back(const_cast<char*>(port.c_str()));
        for (int k = i + 1; k < argc; k++) args.push_back(argv[k]);
        args.push_back(nullptr);
        child = fork();
        if (child == 0) {
            execvp(args[0], args.data());
            perror("router_peer: exec");
            _exit(127);
        }
    }
    if (!peer.accept(timeoutS * 1000) || !peer.startSession(timeoutS * 1000)) {
        fprintf(stderr, "router_peer: no plug-in connected\n");
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        return 3;
    }
    // The plug-in serves until it is told to stop: the session ends at the
    // time limit as a router's shutdown would end it.
    auto now_ms = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return i64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    const i64 deadline = now_ms() + i64(timeoutS) * 1000;
    bool shutdownSent = false;
    size_t shown = 0;
    while (peer.connected()) {
        if (!shutdownSent && now_ms() >= deadline) {
            QTPValue v = QTPValue::record();
            v["shutdown_message"] = QTPValue::str("router_peer: time limit reached");
            peer.send("ShutdownNowEvent", v);
            shutdownSent = true;
        } else if (shutdownSent && now_ms() >= deadline + 5000) {
            peer.closeConnection();
            break;
        }
        peer.pump(200);
        for (; shown < peer.received().size(); shown++) {
            const PeerMessage& m = peer.received()[shown];
            printf("RECV: %s\n", m.name.c_str());
            fflush(stdout);
            if (m.name == "RequestServiceRouterDisconnect") peer.closeConnection();
        }
    }
    if (child > 0) {
        // A program that does not end after its connection went is stopped.
        int status = 0;
        pid_t r = 0;
        for (int waited = 0; waited < 5000 && (r = waitpid(child, &status, WNOHANG)) == 0; waited += 50) usleep(50000);
        if (r == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return 1;
        }
        if (r == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return 0;
}
