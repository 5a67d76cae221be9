// The IDE's side of one router-mode run of the real program, on loopback:
// the router (RouterPeer, RN 1), the whiteboard server (RN 0x200, serving the
// plug-in's RN 0x100) and the trace server (RN 0x300, connecting to the
// plug-in's "TraceArchPlugin.ETM4" service) on the one connection the
// program opens, and the program itself, started as a child process with
// "-connect_servicerouter <port>".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "router_peer.h"
#include "trace_server_sim.h"
#include "whiteboard_server_sim.h"

class TraceSession {
public:
    static constexpr i32 kWhiteBoardRN = 0x200;     // the whiteboard server's end
    static constexpr i32 kWhiteBoardLocalRN = 0x100;  // the plug-in's end of it
    static constexpr i32 kTraceServerRN = 0x300;
    static constexpr u32 kTraceServerPluginId = 0x20;
    // The limit of the session's waits (the peers' replies, the program's
    // start and end): only a guard against a hang, far above what a
    // sanitizer build on a loaded machine needs.
    static constexpr int kWaitMs = 120000;

    // offer_whiteboard false: the router finds no "WhiteBoard" service.
    explicit TraceSession(bool offer_whiteboard = true);
    // Ends a program still running and removes what the session made.
    ~TraceSession();

    // Listens, starts the program with the extra arguments (its standard
    // output and error go to a file, its temporary files into a directory of
    // the session's own), accepts it and runs the router's
    // first exchange. The whiteboard server answers the program's request
    // for the "WhiteBoard" service.
    bool start(const std::string& program, const std::vector<std::string>& extra_args, int timeout_ms = kWaitMs);
    // After the program registered its service: the router hands the trace
    // server a connection to it and both ends negotiate.
    bool connectTraceServer(int timeout_ms = kWaitMs);
    // The router hands another client (a trace server of the test's own, at
    // remote_rn on the router's connection) a connection to the service for
    // the plug-in `requester`: 1 when the program accepted it and both ends
    // negotiated, 0 when the program refused it (accept 0), -1 when no
    // answer came or the negotiation failed. Call it after
    // connectTraceServer (the service's RN is known then).
    int connectClient(TraceServerSim* client, u32 requester, i32 remote_rn, int timeout_ms = kWaitMs);
    // The router reports the trace server's connection gone / that of the
    // client at remote_rn.
    bool dropTraceServer();
    bool dropClient(i32 remote_rn);
    // Services the connection until done() or the time is up.
    bool pumpUntil(const std::function<bool()>& done, int timeout_ms);
    // The trace server decodes the whole of raw (in a segment made for it,
    // given back afterwards): the packets of the answer go to *packets;
    // false when no answer came within kWaitMs.
    bool decodeWhole(const std::vector<u8>& raw, std::vector<u8>* packets);
    // What reached the trace server's command pane from line `from` on, a
    // line each.
    std::string paneSince(size_t from) const;
    // Stops the program (SIGSTOP) and waits until it is stopped, so that
    // everything written to it until resume() is read by it only then, and
    // everything it wrote before is on this side already. False when it
    // could not be stopped (it has ended: waitExit gives its status).
    bool hold();
    // Lets a held program go on (SIGCONT).
    bool resume();
    // Waits for the program to end (servicing the connection meanwhile):
    // its exit status, or -1 when it had to be killed after timeout_ms.
    int waitExit(int timeout_ms = kWaitMs);
    // The program's peak resident memory in KiB (-1: unknown): its
    // high-water mark (VmHWM), read now while it runs and at every service
    // round until it ends (the mark only grows, so the last reading before
    // the end holds the peak up to it).
    long peakMemoryKb();
    // Takes one reading of the mark (tests call it while they write).
    void sampleMemory();
    // What the program wrote to standard output and error.
    std::string programOutput() const;
    // The program's temporary directory (its TMPDIR, empty at the start) and
    // what is in it.
    std::string programTempDir() const { return m_dir + "/tmp"; }
    std::vector<std::string> programTempEntries() const;

    // Settings ("NAME=value") added to the program's environment by start.
    std::vector<std::string> env;
    RouterPeer router;
    TraceServerSim* trace = nullptr;
    WhiteBoardServerSim* whiteboard = nullptr;
    i32 serviceRN = -1;  // the program's service, from RNBlockReservedEvent
    pid_t child = -1;

private:
    std::string m_dir;  // holds the program's output
    int m_exit = -2;
    long m_peak_kb = -1;  // highest reading so far
};
