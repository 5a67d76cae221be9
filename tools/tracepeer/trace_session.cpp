// The IDE's side of one router-mode run of the real program.
#include "trace_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ide/transport/qtp_retry.h"
#include "util/ut_spawn.h"

extern char** environ;

namespace {

i64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TraceSession::TraceSession(bool offer_whiteboard) {
    trace = new TraceServerSim;
    whiteboard = new WhiteBoardServerSim;
    char tmpl[] = "/tmp/tracesessXXXXXX";
    if (const char* d = mkdtemp(tmpl)) m_dir = d;
    if (!offer_whiteboard) return;
    // The whiteboard is found through the router: attach its server end and
    // let the negotiation start from this side as well.
    router.addService("WhiteBoard", [this](RouterPeer& peer, const QTPValue&, QTPValue* reply) {
        peer.attachEndpoint(whiteboard, kWhiteBoardRN, kWhiteBoardLocalRN);
        whiteboard->setHandler(new TimeoutQTPRetryHandler(peer.transport(), kWaitMs));
        QTPStatus st;
        whiteboard->sendNegotiate(false, nullptr, &st);
        (*reply)["localRN"] = QTPValue::num(u32(kWhiteBoardLocalRN));
        (*reply)["wasFound"] = QTPValue::num(1);
        (*reply)["wasAccepted"] = QTPValue::num(1);
        (*reply)["serviceRN"] = QTPValue::num(u32(kWhiteBoardRN));
        (*reply)["plugin_id"] = QTPValue::num(0x30);
        (*reply)["plugin_pid"] = QTPValue::num(u32(getpid()));
    });
}

TraceSession::~TraceSession() {
    if (child > 0 && m_exit == -2) {
        // Asked to end, the program removes its shared-memory segments
        // (killed outright it would leave them behind); a held program is let
        // go so that it can. One that does not end is killed.
        kill(child, SIGTERM);
        kill(child, SIGCONT);
        ut_wait_for_child(child, "etm4_trace_plugin", 10000, false, true, nullptr);
    }
    trace->releaseSegment();
    trace->release();
    whiteboard->release();
    if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
}

bool TraceSession::start(const std::string& program, const std::vector<std::string>& extra_args, int timeout_ms) {
    if (!router.listen(false) || m_dir.empty()) return false;
    std::vector<std::string> args = {program, "-connect_servicerouter", std::to_string(router.port())};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment, with the program's temporary directory of its own.
    mkdir(programTempDir().c_str(), 0700);
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; e++)
        if (strncmp(*e, "TMPDIR=", 7) != 0) vars.push_back(*e);
    vars.push_back("TMPDIR=" + programTempDir());
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = m_dir + "/output.txt";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&child, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        child = -1;
        return false;
    }
    return router.accept(timeout_ms) && router.startSession(timeout_ms);
}

bool TraceSession::decodeWhole(const std::vector<u8>& raw, std::vector<u8>* packets) {
    packets->clear();
    const u32 key = trace->makeSegment(raw);
    const u32 n = u32(raw.size());
    const size_t before = trace->responses.size();
    if (!trace->decode(key, 0, n, n, true, true, nullptr, true) ||
        !pumpUntil([&] { return trace->responses.size() > before; }, kWaitMs))
        return false;
    const DecodeResult& r = trace->responses.back();
    *packets = TraceServerSim::readOutput(r);
    const bool done = trace->shmDone(r.shm_key, true);
    trace->releaseSegment();
    return done;
}

std::string TraceSession::paneSince(size_t from) const {
    std::string said;
    for (size_t i = from; i < trace->commandPane.size(); i++) said += trace->commandPane[i] + "\n";
    return said;
}

bool TraceSession::pumpUntil(const std::function<bool()>& done, int timeout_ms) {
    const i64 end = nowMs() + timeout_ms;
    while (!done()) {
        if (nowMs() >= end) return false;
        sampleMemory();
        router.pump(20);
    }
    return true;
}

bool TraceSession::connectTraceServer(int timeout_ms) {
    // The program registers its service once the whiteboard is joined.
    if (!router.waitFor("RegisterServiceList", timeout_ms)) return false;
    pumpUntil([] { return false; }, 50);  // the block goes out with the answer
    serviceRN = i32(router.nextServiceRN - 1);
    return connectClient(trace, kTraceServerPluginId, kTraceServerRN, timeout_ms) == 1;
}

int TraceSession::connectClient(TraceServerSim* client, u32 requester, i32 remote_rn, int timeout_ms) {
    if (!client->isAttached()) {
        router.attachEndpoint(client, remote_rn, serviceRN);
        client->setHandler(new TimeoutQTPRetryHandler(router.transport(), kWaitMs));
    }
    const QTPValue req = RouterPeer::connectionRequest(requester, u32(serviceRN), u32(remote_rn));
    if (!router.send("ConnectionRequestedEvent", req)) return -1;
    // The program's answer to this request (answers to earlier ones may
    // still be untaken).
    PeerMessage accepted;
    do {
        if (!router.waitFor("ConnectionAcceptedEvent", timeout_ms, &accepted)) return -1;
    } while (accepted.fields.numberOf("remoteRN") != u64(u32(remote_rn)));
    if (accepted.fields.numberOf("accept") != 1) return 0;
    QTPStatus st;
    client->sendNegotiate(true, nullptr, &st);
    client->awaitTags(client->getHandler(), &st);
    return st.ok() && client->isNegotiated() ? 1 : -1;
}

bool TraceSession::dropTraceServer() { return dropClient(kTraceServerRN); }

bool TraceSession::dropClient(i32 remote_rn) {
    QTPValue v = QTPValue::record();
    v["serviceRN"] = QTPValue::num(u32(serviceRN));
    v["remoteRN"] = QTPValue::num(u32(remote_rn));
    return router.send("ConnectionDroppedEvent", v);
}

bool TraceSession::hold() {
    if (child <= 0 || m_exit != -2 || kill(child, SIGSTOP) != 0) return false;
    // kill() returns before the signal has taken effect: until the program
    // is seen stopped it may still be inside a read or a write.
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child, &status, WUNTRACED);
    } while (r < 0 && errno == EINTR);
    if (r != child) return false;
    if (WIFSTOPPED(status)) return true;
    m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

bool TraceSession::resume() { return child > 0 && m_exit == -2 && kill(child, SIGCONT) == 0; }

int TraceSession::waitExit(int timeout_ms) {
    if (child <= 0) return -1;
    if (m_exit != -2) return m_exit;
    const i64 end = nowMs() + timeout_ms;
    int status = 0;
    while (true) {
        sampleMemory();
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (nowMs() >= end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            m_exit = -1;
            return -1;
        }
        router.pump(20);
    }
    m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_exit;
}

// The mark of the program itself: the peak that the kernel reports for a
// spawned child at its end (ru_maxrss) also counts the spawning process's
// memory from before the exec, so it is read from /proc instead.
void TraceSession::sampleMemory() {
    if (child <= 0 || m_exit != -2) return;
    std::ifstream in("/proc/" + std::to_string(child) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) != 0) continue;
        const long kb = std::strtol(line.c_str() + 6, nullptr, 10);
        if (kb > m_peak_kb) m_peak_kb = kb;
        return;
    }
}

long TraceSession::peakMemoryKb() {
    sampleMemory();
    return m_peak_kb;
}

std::vector<std::string> TraceSession::programTempEntries() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(programTempDir().c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

std::string TraceSession::programOutput() const {
    std::ifstream in(m_dir + "/output.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
