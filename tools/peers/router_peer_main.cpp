// router_peer: a stand-in service router on the command line.
//
//   router_peer [-zone Z] [-plugin_id N] [-no_port_file] [-timeout S] [-- program args...]
//
// Listens on 127.0.0.1 (a port the system picks), writes the port file
// (unless -no_port_file), prints "port N", and with a program given starts
// it with "-connect_servicerouter N" after its name. It accepts one plug-in,
// runs the router's side of the session and prints one line per message the
// plug-in sends, until the plug-in disconnects. The exit status is the
// program's (or 0), 2 for bad arguments, 3 when no plug-in connected.
#include <sys/wait.h>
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
        if (child > 0) waitpid(child, nullptr, 0);
        return 3;
    }
    size_t shown = 0;
    while (peer.connected()) {
        peer.pump(200);
        for (; shown < peer.received().size(); shown++) {
            const PeerMessage& m = peer.received()[shown];
            printf("RECV: %s\n", m.name.c_str());
            fflush(stdout);
            if (m.name == "RequestServiceRouterDisconnect") peer.closeConnection();
        }
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return 0;
}
