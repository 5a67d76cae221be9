// QTPTransport: connections, the send queue and receive buffer, framing,
// servicing, closing, in-process connections and forwarding.
#include "ide/transport/qtp_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_switch.h"
#include "util/idle_notifier.h"
#include "util/ut_retry.h"

// Hold a reference on the transport while frames are delivered, so that a
// handler dropping the last other reference does not destroy it underneath.
GSWITCH_DECLARE(RefTransportForDeliver, 1);

// Holds a reference for the length of an operation that may close the
// transport: closing drops postponed messages, which may release the last
// endpoint holding the transport, and the operation still reads its fields
// afterwards. The last release happens when the operation returns. The
// outermost operation says what a close left unwritten, with the reason the
// operation gave it.
struct QTPTransportHold {
    // Each hold adds a reference and one level of depth, so nested operations can be told apart
    // from the outermost one.
    explicit QTPTransportHold(QTPTransport* t) : t(t) {
        t->ref();
        t->m_hold_depth++;
    }
    // Order matters: the close status is noted while the transport is still alive, only the
    // outermost hold (depth back to 0) says the lost-message text, and release comes last because
    // it may delete the transport.
    ~QTPTransportHold() {
        t->noteCloseStatus();
        if (--t->m_hold_depth == 0 && !t->m_lost.empty()) t->sayLost();
        t->release();
    }
    QTPTransport* t;
};

namespace {

using Hold = QTPTransportHold;

// The name given to each record queued while a QTPSendName is in scope; null makes the loss report
// call it "a message".
const char* g_send_name = nullptr;

int g_connect_timeout_ms = QTPTransport::DEFAULT_CONNECT_TIMEOUT_MS;

// Monotonic, so the write limit and the connect deadline are not moved by changes to the wall
// clock.
u64 monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000 + u64(ts.tv_nsec) / 1000000;
}

// ---------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------

struct Registry {
    // Maps ids to live transports. cache/cacheId is a one-entry memo for lookup; ids start at 1
    // and grow by one, so a cacheId of 0 matches no transport.
    std::map<i32, QTPTransport*> byId;
    i32 nextId = 1;
    i32 cacheId = 0;
    QTPTransport* cache = nullptr;
};

Registry& registry() {
    // Never deleted: a transport destroyed at any point of process exit can still remove itself
    // from it.
    static Registry* r = new Registry;  // lives until the process ends
    return *r;
}

// When null, or when it returns null, each new transport gets a QTPInboxDelivery.
QTPDeliveryFactory g_factory = nullptr;

i32 g_max_frame = QTPTransport::DEFAULT_MAX_FRAME;
i32 g_max_queued = QTPTransport::DEFAULT_MAX_QUEUED;
// Read from the environment by writeLimitMs on first use; setWriteLimitMs overrides it.
int g_write_limit_ms = 0;  // 0: not read yet

// The status text of a transport dropped at the write limit. A status holds
// a constant text: each limit's text is made once and kept.
const char* writeLimitText(int ms) {
    // Map nodes are never erased or moved, so each text keeps its address for the rest of the
    // process. Example: 30000 makes "...for 30000 ms, the write limit" once, and every later drop
    // at that limit gets the same pointer.
    static std::map<int, std::string>* texts = new std::map<int, std::string>;  // lives until the process ends
    std::string& text = (*texts)[ms];
    if (text.empty())
        text = "[handleWrite]: the peer has read nothing of what waits to be sent to it for " + std::to_string(ms) +
               " ms, the write limit";
    return text.c_str();
}

// ---------------------------------------------------------------------------
// Socket error texts
// ---------------------------------------------------------------------------

#define QTP_ERR_ROW(e, text) {e, "[handleWrite]: " text, "[handleRead] read failed, closing connection, caused by: " text}

// One row per errno: the text handleWrite and handleRead put in the status when that error closes
// the connection.
struct ErrRow {
    int error;
    const char* write_text;
    const char* read_text;
};

// Several errors share a text (EINPROGRESS and EALREADY, ENOTSOCK and EBADF, ENOBUFS and ENOMEM);
// an errno not listed here gets the generic text of the caller.
const ErrRow kErrRows[] = {
    QTP_ERR_ROW(EINTR, "Call cancelled"),
    QTP_ERR_ROW(EACCES, "Cannot broadcast"),
    QTP_ERR_ROW(EFAULT, "Page fault"),
    QTP_ERR_ROW(EINVAL, "Socket is not bound"),
    QTP_ERR_ROW(EINPROGRESS, "Call in progress"),
    QTP_ERR_ROW(EALREADY, "Call in progress"),
    QTP_ERR_ROW(ENOTSOCK, "Not a valid socket"),
    QTP_ERR_ROW(EBADF, "Not a valid socket"),
    QTP_ERR_ROW(EMSGSIZE, "Too big for message-type socket"),
    QTP_ERR_ROW(EOPNOTSUPP, "Operation not supported"),
    QTP_ERR_ROW(ENETDOWN, "Network subsystem has failed"),
    QTP_ERR_ROW(ENETRESET, "Keep-alive failed"),
    QTP_ERR_ROW(ECONNABORTED, "Virtual circuit terminated"),
    QTP_ERR_ROW(ECONNRESET, "Virtual circuit reset"),
    QTP_ERR_ROW(ENOBUFS, "No buffer space is available"),
    QTP_ERR_ROW(ENOMEM, "No buffer space is available"),
    QTP_ERR_ROW(ENOTCONN, "Not connected"),
    QTP_ERR_ROW(ESHUTDOWN, "The socket has been shut down"),
    QTP_ERR_ROW(ETIMEDOUT, "Low-level timeout failure"),
    QTP_ERR_ROW(EHOSTUNREACH, "Host unreachable"),
};

// Linear search; the first row with a matching errno wins.
const ErrRow* findErr(int error) {
    for (const ErrRow& r : kErrRows)
        if (r.error == error) return &r;
    return nullptr;
}

// Both names are checked, since a platform may give them different values.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Address reuse and no Nagle delay, so small frames leave at once; a failure to set either is
// ignored.
void setSocketOptions(int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The flag is added to what the descriptor has; when F_GETFL fails the descriptor is left
// unchanged.
void setNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Close-on-exec, so child processes do not inherit the socket.
void setNoInherit(int fd) {
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// Goes to standard error with the program name (empty when there is none), the descriptor and the
// raw errno.
void reportSocketFailure(const char* what, int fd, int error) {
    const char* prog = gen_getprogname();
    std::fprintf(stderr, "%s: %s of socket %d failed with error: %d\n", prog ? prog : "", what, fd, error);
}

// A buffer of n bytes from the allocator hooks (zeroed).
char* newBytes(i32 n) { return static_cast<char*>(gen_calloc_checked(1, u64(n > 0 ? n : 1))); }

// An emptied queue that grew for a burst falls back to its first size: a
// connection that is idle keeps no more than that, however large the
// frames it carried, so that many connections do not each keep a burst's
// buffer.
void shrinkEmpty(QTPByteQueue& q) {
    // Only a queue that is empty and larger than its first size is replaced. Example: initial
    // 4096, grown to 1048576 for a burst and then drained: the big buffer is freed and a fresh
    // zeroed 4096-byte one takes its place.
    if (q.length != 0 || q.capacity <= q.initial) return;
    gen_free(q.bytes);
    q.bytes = newBytes(q.initial);
    q.capacity = q.initial;
}

bool isDottedQuad(const char* s) {
    int parts = 0;
    while (true) {
        if (*s < '0' || *s > '9') return false;
        int v = 0, digits = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + (*s++ - '0');
            if (++digits > 3 || v > 255) return false;
        }
        parts++;
        if (*s == 0) return parts == 4;
        if (*s != '.' || parts == 4) return false;
        s++;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Names of queued messages
// ---------------------------------------------------------------------------

QTPSendName::QTPSendName(const char* name) : m_outer(g_send_name) { g_send_name = name; }
// Restores the name that was in force outside, so nested scopes form a stack.
QTPSendName::~QTPSendName() { g_send_name = m_outer; }

// Equal texts give the same pointer, and the pointer stays valid for the process's life, so it can
// be stored where a const char* is expected.
const char* qtp_interned_name(const std::string& text) {
    static std::set<std::string>* names = new std::set<std::string>;  // lives until the process ends
    return names->insert(text).first->c_str();
}

// ---------------------------------------------------------------------------
// Inbox delivery
// ---------------------------------------------------------------------------

QTPInboxDelivery::~QTPInboxDelivery() {
    // Messages never taken are owned by the inbox and destroyed with it.
    for (QTPMessage* m : m_inbox) m->destroy();
}

// Drop messages are destroyed; a sync records its sender and receiver numbers at the front, so the
// newest comes first; channels are refused with a warning. Every other kind waits in the inbox in
// arrival order.
void QTPInboxDelivery::deliver(QTPTransport*, QTPMessage* m) {
    switch (m->kind) {
    case QTP_KIND_DROP:
        m->destroy();
        return;
    case QTP_KIND_SYNC:
        m_sync.emplace_front(m->sender_rn, m->receiver_rn);
        m->destroy();
        return;
    case QTP_KIND_CHANNEL:
        gen_warning("Channels are not supported.");
        m->destroy();
        return;
    default:
        m_inbox.push_back(m);
    }
}

// First in, first out; null when empty. The caller owns the message it gets.
QTPMessage* QTPInboxDelivery::take() {
    if (m_inbox.empty()) return nullptr;
    QTPMessage* m = m_inbox.front();
    m_inbox.pop_front();
    return m;
}

// ---------------------------------------------------------------------------
// Construction and lifetime
// ---------------------------------------------------------------------------

QTPTransport::QTPTransport(i32 initial_capacity) {
    // Capacities below twice READ_ROOM are raised to it. Both queues start at this size, and
    // initial is the size shrinkEmpty and resetBuffers return to.
    if (initial_capacity < READ_ROOM * 2) initial_capacity = READ_ROOM * 2;
    m_send.initial = m_send.capacity = initial_capacity;
    m_send.bytes = newBytes(initial_capacity);
    m_recv.initial = m_recv.capacity = initial_capacity;
    m_recv.bytes = newBytes(initial_capacity);
    m_delivery = g_factory ? g_factory(this) : nullptr;
    if (!m_delivery) m_delivery = new QTPInboxDelivery;
    Registry& r = registry();
    // Each transport takes the next id; readById and directCallback find it through this map.
    m_id = r.nextId++;
    r.byId[m_id] = this;
}

QTPTransport::~QTPTransport() {
    // Also clears the lookup cache when it points here, so lookup never returns a freed transport.
    if (m_connected || m_listening) close();
    unblockAll();
    Registry& r = registry();
    r.byId.erase(m_id);
    if (r.cache == this) {
        r.cache = nullptr;
        r.cacheId = 0;
    }
    delete m_delivery;
    gen_free(m_send.bytes);
    gen_free(m_recv.bytes);
}

// After release has started the delete, ref and release do nothing: the destructor's close makes a
// Hold, and without this guard its release would delete the transport a second time.
void QTPTransport::ref() {
    if (m_destroyed) return;
    m_refs++;
}

void QTPTransport::release() {
    if (m_destroyed) return;
    // The transport deletes itself when the count drops below 1; nothing of it may be touched
    // after that.
    if (--m_refs < 1) {
        m_destroyed = 1;
        delete this;
    }
}

// The descriptor to poll: the connected socket, else the listening one, else -1.
i32 QTPTransport::waitSocket() const {
    if (m_connected) return m_socket;
    if (m_listening) return m_listen_socket;
    return -1;
}

void QTPTransport::setDeliveryFactory(QTPDeliveryFactory factory) { g_factory = factory; }

QTPInboxDelivery* QTPTransport::inbox() const { return dynamic_cast<QTPInboxDelivery*>(m_delivery); }

i32 QTPTransport::maxFrameBytes() { return g_max_frame; }

// Example: 0 or below restores DEFAULT_MAX_FRAME, 10 becomes 64, 100000 stays 100000.
void QTPTransport::setMaxFrameBytes(i32 bytes) { g_max_frame = bytes <= 0 ? DEFAULT_MAX_FRAME : bytes < 64 ? 64 : bytes; }

i32 QTPTransport::maxQueuedBytes() { return g_max_queued; }

void QTPTransport::setMaxQueuedBytes(i32 bytes) { g_max_queued = bytes <= 0 ? DEFAULT_MAX_QUEUED : bytes; }

// The send-queue length above which a reader is held back: FORWARD_BLOCK, or less when the queue
// limit leaves less than that above one largest frame, but never below 1. Example: max queued 100
// and max frame 100 give room 0, so 1.
i32 QTPTransport::holdBackBytes() {
    const i64 room = i64(g_max_queued) - g_max_frame;
    return i32(std::max<i64>(1, std::min<i64>(FORWARD_BLOCK, room)));
}

// A value of 0 means not read yet: the environment is read once, with DEFAULT_WRITE_LIMIT_MS as
// default and MAX_WRITE_LIMIT_MS as cap.
int QTPTransport::writeLimitMs() {
    if (g_write_limit_ms > 0) return g_write_limit_ms;
    g_write_limit_ms = gen_getenv_ms(kWriteLimitVariable, int(DEFAULT_WRITE_LIMIT_MS), int(MAX_WRITE_LIMIT_MS),
                                     "a peer is", "to read what is sent to it");
    return g_write_limit_ms;
}

void QTPTransport::setWriteLimitMs(int ms) {
    // 0 or below restores the default; anything above the maximum is cut to it.
    g_write_limit_ms = ms <= 0 ? DEFAULT_WRITE_LIMIT_MS : std::min<int>(ms, MAX_WRITE_LIMIT_MS);
}

// Only socket connections with bytes queued count. m_write_waiting_since is set when the queue
// stops being empty and again after each partial write, so the limit runs from the last progress,
// not from the first byte queued.
bool QTPTransport::writeLimitPassed() const {
    return m_connected && !m_direct && m_send.length > 0 && m_write_waiting_since != 0 &&
           monotonicMs() - m_write_waiting_since >= u64(writeLimitMs());
}

bool QTPTransport::dropOnWriteLimit() {
    if (!writeLimitPassed()) return false;
    Hold hold(this);
    // The time may have passed with this process stopped rather than the
    // peer: a socket that is writable again is written, not dropped. (A
    // write tried regardless could take a few bytes into the socket's own
    // buffer from a peer that reads nothing, and would put the drop off
    // for ever.)
    pollfd p{m_socket, POLLOUT, 0};
    // If the write makes progress, the waiting time restarts and the check below returns false; if
    // it closes the transport, isDead reports the drop.
    if (poll(&p, 1, 0) == 1) handleWrite(nullptr);
    if (isDead()) return true;
    if (!writeLimitPassed()) return false;
    close(nullptr);
    // Set after close, since close clears m_status.
    m_status.set(QTP_ERR_TIMEOUT, writeLimitText(writeLimitMs()));
    return true;
}

// Repeated lookups of the same id skip the map; a missing id leaves the cache as it was.
QTPTransport* QTPTransport::lookup(i32 id) {
    Registry& r = registry();
    if (r.cache && r.cacheId == id) return r.cache;
    auto it = r.byId.find(id);
    if (it == r.byId.end()) return nullptr;
    r.cache = it->second;
    r.cacheId = id;
    return it->second;
}

// The number of transports constructed and not yet destroyed.
int QTPTransport::liveCount() { return int(registry().byId.size()); }

// ---------------------------------------------------------------------------
// Sockets without a transport
// ---------------------------------------------------------------------------

void QTPTransport::setConnectTimeout(int ms) { g_connect_timeout_ms = ms > 0 ? ms : DEFAULT_CONNECT_TIMEOUT_MS; }
int QTPTransport::connectTimeout() { return g_connect_timeout_ms; }

// Returns the connected descriptor, or 0 with status set on failure. A numeric IPv4 address is
// used as it is; anything else is resolved, taking the first IPv4 result. A null host fails as
// unresolvable.
i32 QTPTransport::connectToServer(const char* host, int port, QTPStatus* status) {
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    st->clear();
    in_addr addr{};
    if (!host || inet_pton(AF_INET, host, &addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (!host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            st->set(QTP_ERR_CONNECTION, "[connectToServer]: Unable to resolve host");
            return 0;
        }
        addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        st->set(QTP_ERR_CONNECTION, "[ConnectToServer]: connection failed");
        return 0;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(u16(port));
    sa.sin_addr = addr;
    // The connect itself runs non-blocking under a time limit: a peer-given
    // address that never answers must not freeze the one thread.
    setNonBlocking(fd);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // EINTR from connect also leads to the wait. Each retry of an interrupted poll recomputes what
    // is left. Example: a 5000 ms limit interrupted after 1200 ms polls again for 3800.
    if (rc < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        pollfd pfd{};
        pfd.fd = fd;
        pfd.events = POLLOUT;
        u64 deadline = monotonicMs() + u64(g_connect_timeout_ms);
        int prc;
        while (true) {
            u64 now = monotonicMs();
            int left = now >= deadline ? 0 : int(deadline - now);
            prc = poll(&pfd, 1, left);
            if (prc < 0 && errno == EINTR) continue;
            break;
        }
        // poll returning 0 means the limit passed before the socket became writable.
        if (prc == 0) {
            ::close(fd);
            st->set(QTP_ERR_TIMEOUT, "[ConnectToServer]: timed out waiting for the connection");
            return 0;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR gives the connect's own outcome; it is copied into errno so the failure branch
        // below handles both cases the same way.
        if (prc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno ? errno : EIO;
        rc = err ? -1 : 0;
        errno = err;
    }
    // The failed descriptor is closed, and only address-in-use and refused get texts of their own.
    if (rc < 0) {
        int e = errno;
        ::close(fd);  // never used again
        if (e == EADDRINUSE) {
            st->set(QTP_ERR_CONNECTION, "[ConnectToServer]: address in use");
        } else if (e == ECONNREFUSED) {
            st->set(QTP_ERR_CONNECTION, "[ConnectToServer]: connection refused");
        } else {
            st->set(QTP_ERR_CONNECTION, "[ConnectToServer]: connection failed");
        }
        return 0;
    }
    // The connected descriptor is returned non-blocking, close-on-exec, with reuse and no-delay
    // set.
    setNonBlocking(fd);
    setNoInherit(fd);
    setSocketOptions(fd);
    return fd;
}

// Returns the listening descriptor, or 0 with status set. With chosen given, the port actually
// bound is read back, which is how a port of 0 gets its system-chosen port. The backlog is 5.
static i32 makeListenSocket(int port, QTPStatus* st, bool loopback_only, int* chosen) {
    st->clear();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        st->set(QTP_ERR_CONNECTION, "[QTPTransport::getListenSocket]: Could not create listen socket");
        return 0;
    }
    setSocketOptions(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(u16(port));
    sa.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        ::close(fd);
        st->set(QTP_ERR_CONNECTION, "[QTPTransport::getListenSocket]: Could not bind to port.");
        return 0;
    }
    if (::listen(fd, 5) < 0) {
        ::close(fd);
        st->set(QTP_ERR_CONNECTION, "[QTPTransport::getListenSocket]: Could not listen on socket");
        return 0;
    }
    setNoInherit(fd);
    if (chosen) {
        socklen_t len = sizeof sa;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
            ::close(fd);
            st->set(QTP_ERR_CONNECTION, "[QTPTransport::getListenSocket] Failed to getsockname.");
            return 0;
        }
        *chosen = ntohs(sa.sin_port);
    }
    return fd;
}

// Binds to all interfaces unless loopback_only; a null status still gets a local one, so
// makeListenSocket always has somewhere to write.
i32 QTPTransport::getListenSocket(int port, QTPStatus* status, bool loopback_only) {
    QTPStatus local;
    return makeListenSocket(port, status ? status : &local, loopback_only, nullptr);
}

// *port is 0 when no socket was made.
i32 QTPTransport::getListenSocketAnyPort(int* port, QTPStatus* status, bool loopback_only) {
    QTPStatus local;
    int chosen = 0;
    i32 fd = makeListenSocket(0, status ? status : &local, loopback_only, &chosen);
    if (port) *port = fd ? chosen : 0;
    return fd;
}

// Unlike the other socket helpers, failure returns -1. An accept interrupted by a signal is
// retried. With close_listen the listening socket is closed once a client is taken.
i32 QTPTransport::acceptClient(i32 listen_socket, bool close_listen, QTPStatus* status) {
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    st->clear();
    int fd;
    do {
        fd = accept4(listen_socket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        st->set(QTP_ERR_CONNECTION, "[acceptClient]: Could not accept");
        return -1;
    }
    setNonBlocking(fd);
    setNoInherit(fd);
    if (close_listen) ::close(listen_socket);
    setSocketOptions(fd);
    return fd;
}

// Shutdown errors that only mean the peer or connection is already gone are not reported; close
// always runs.
void QTPTransport::closeSocket(i32 fd, bool no_shutdown) {
    if (fd < 0) return;
    if (!no_shutdown && shutdown(fd, SHUT_RDWR) < 0) {
        int e = errno;
        if (e != ENOTCONN && e != ECONNRESET && e != ECONNABORTED && e != ENETRESET && e != EINVAL)
            reportSocketFailure("shutdown", fd, e);
    }
    if (::close(fd) < 0) reportSocketFailure("close", fd, errno);
}

// ---------------------------------------------------------------------------
// Connection operations
// ---------------------------------------------------------------------------

bool QTPTransport::connect(const char* host, int port, QTPStatus* status) {
    // Each operation clears m_status and ends with finishStatus(status); its own result is read
    // from m_status.
    m_status.clear();
    if (m_connected) {
        m_status.set(QTP_ERR_STATE, "[connect]: Already connected");
    } else if (m_listening) {
        m_status.set(QTP_ERR_STATE, "[connect]: Already listening as server");
    } else {
        // On success a new connection starts: beginConnection advances the connection number that
        // send marks are checked against.
        i32 fd = connectToServer(host, port, &m_status);
        if (m_status.ok()) {
            m_socket = fd;
            m_connected = 1;
            m_close_status.clear();
            beginConnection();
        }
    }
    finishStatus(status);
    return m_status.ok();
}

// Only records the listening socket; accepting happens later through tryAccept, once handleRead
// has marked an accept as pending.
bool QTPTransport::startListenOnFD(i32 listen_socket, QTPStatus* status) {
    m_status.clear();
    if (m_connected) {
        m_status.set(QTP_ERR_STATE, "[startListenOnFD]: Already connected");
    } else if (m_listening) {
        m_status.set(QTP_ERR_STATE, "[startListenOnFD]: Already listening as server");
    } else {
        m_listening = 1;
        m_listen_socket = listen_socket;
        m_accept_pending = 0;
    }
    finishStatus(status);
    return m_status.ok();
}

// With a retry handler each round waits, then tries to accept, and stops on an accept, an error or
// a refusal from retryOp. Without one it services in 10 s steps until a client arrives or an error
// occurs, with no time limit. Neither accepted nor failed ends as a timeout.
bool QTPTransport::listenOnFD(i32 listen_socket, bool close_listen, RetryHandler* retry, QTPStatus* status) {
    bool accepted = false;
    if (startListenOnFD(listen_socket, nullptr)) {
        if (retry) {
            retry->start();
            while (true) {
                retry->wait();
                if (m_status.ok()) accepted = tryAccept(close_listen, nullptr);
                if (accepted || !m_status.ok()) break;
                if (!retry->retryOp()) break;
            }
            retry->finish();
        } else {
            do {
                serviceOnce(10000, nullptr);
                if (m_status.ok()) accepted = tryAccept(close_listen, nullptr);
            } while (!accepted && m_status.ok());
        }
        if (!accepted && m_status.ok()) m_status.set(QTP_ERR_TIMEOUT, "[listenOnFD]: timed out waiting for client");
    }
    finishStatus(status);
    return accepted;
}

// Listens on all interfaces, and passes close_listen as true so the listening socket is closed
// once a client is accepted.
bool QTPTransport::listen(int port, RetryHandler* retry, QTPStatus* status) {
    m_status.clear();
    bool ok = false;
    if (m_connected) {
        m_status.set(QTP_ERR_STATE, "[listen]: Already connected");
    } else if (m_listening) {
        m_status.set(QTP_ERR_STATE, "[listen]: Already listening as server");
    } else {
        i32 fd = getListenSocket(port, &m_status, false);
        if (m_status.ok()) ok = listenOnFD(fd, true, retry, nullptr);
    }
    finishStatus(status);
    return ok;
}

// Without a pending accept it returns false with an OK status. After one accept attempt the
// transport stops listening even when the accept fails; with close_listen false the listening
// socket stays open for the caller, since m_listen_socket no longer refers to it.
bool QTPTransport::tryAccept(bool close_listen, QTPStatus* status) {
    m_status.clear();
    bool accepted = false;
    if (m_connected) {
        m_status.set(QTP_ERR_STATE, "[tryAccept]: Already connected");
    } else if (!m_listening) {
        m_status.set(QTP_ERR_STATE, "[tryAccept]: Not listening as server");
    } else if (m_accept_pending) {
        i32 fd = acceptClient(m_listen_socket, close_listen, &m_status);
        m_accept_pending = 0;
        m_listening = 0;
        m_listen_socket = -1;
        if (fd >= 0) accepted = bindFD(fd, nullptr);
    }
    finishStatus(status);
    return accepted;
}

// Adopts a descriptor as the connection without changing its flags; the caller provides a
// connected socket.
bool QTPTransport::bindFD(i32 fd, QTPStatus* status) {
    m_status.clear();
    if (m_connected) {
        m_status.set(QTP_ERR_STATE, "[bindFD]: Already bound");
    } else if (m_listening) {
        m_status.set(QTP_ERR_STATE, "[bindFD]: Already listening");
    } else {
        m_socket = fd;
        m_connected = 1;
        m_close_status.clear();
        beginConnection();
    }
    finishStatus(status);
    return m_status.ok();
}

// Fresh zeroed buffers of the first size, and the incomplete, queue-full and write-waiting state
// cleared, so a later connection starts clean.
void QTPTransport::resetBuffers() {
    gen_free(m_send.bytes);
    gen_free(m_recv.bytes);
    m_send.start = m_send.length = 0;
    m_send.capacity = m_send.initial;
    m_send.bytes = newBytes(m_send.initial);
    m_recv.start = m_recv.length = 0;
    m_recv.capacity = m_recv.initial;
    m_recv.bytes = newBytes(m_recv.initial);
    m_incomplete = 0;
    m_queue_full_told = 0;
    m_write_waiting_since = 0;
}

// Removes this transport from both sides of every hold-back pair, so no other transport keeps a
// pointer to it.
void QTPTransport::unblockAll() {
    for (QTPTransport* t : m_blocking) t->m_blocked_by.erase(this);
    for (QTPTransport* t : m_blocked_by) t->m_blocking.erase(this);
    m_blocking.clear();
    m_blocked_by.clear();
}

// Keeps the first error that left the transport dead, so sayLost can give the reason even after
// later operations clear m_status.
void QTPTransport::noteCloseStatus() {
    if (!m_status.ok() && isDead() && m_close_status.ok()) m_close_status = m_status;
}

// The lost-message text is built before resetBuffers, because it reads the send queue's length and
// the queued records. A direct connection has no socket to close. The sequence restarts at 1 and
// the peer-buffer pointers are cleared, so a later connection starts fresh.
void QTPTransport::close(QTPStatus* status) {
    Hold hold(this);
    m_status.clear();
    if (m_connected) {
        noteLost();
        if (!m_direct) closeSocket(m_socket, m_no_shutdown != 0);
        resetBuffers();
        m_read_ended = 0;
        m_delivery->connectionReset(this);
        m_sequence = 1;
        m_socket = -1;
        m_connected = 0;
        m_direct = 0;
        m_peer_start = m_peer_length = m_peer_capacity = nullptr;
        m_peer_bytes = nullptr;
        m_kick = nullptr;
        m_peer_addr[0] = m_peer_host[0] = m_local_addr[0] = 0;
        unblockAll();
    } else if (m_listening) {
        // A transport that was only listening gives up its listen socket.
        ::close(m_listen_socket);
        // A transport that is only listening gives up its listen socket and any pending accept.
        m_listen_socket = -1;
        m_listening = 0;
        m_accept_pending = 0;
    }
    finishStatus(status);
}

// ---------------------------------------------------------------------------
// Queuing and writing
// ---------------------------------------------------------------------------

void QTPTransport::appendToSendQueue(const char* bytes, i32 n, i32 span) {
    // n bytes are copied but span is counted, so a frame's padding lies in the queue with it. When
    // the tail is too short the queue is moved into a new buffer of length plus the larger of
    // length and span. Example: start 3000, length 1000, capacity 4096, span 300 gives a new
    // capacity of 2000 with the data at 0. The record's end is the running byte total after this
    // frame.
    QTPByteQueue& q = m_send;
    if (q.length == 0) m_write_waiting_since = monotonicMs();
    if (i64(q.start) + q.length + span > q.capacity) {
        i64 cap = i64(q.length) + (q.length > span ? q.length : span);
        if (cap > INT_MAX) cap = INT_MAX;
        char* nb = newBytes(i32(cap));
        if (q.length) std::memcpy(nb, q.bytes + q.start, size_t(q.length));
        gen_free(q.bytes);
        q.bytes = nb;
        q.capacity = i32(cap);
        q.start = 0;
    }
    std::memcpy(q.bytes + q.start + q.length, bytes, size_t(n));
    q.length += span;
    m_queued_total += u64(span);
    forgetWritten();
    m_queued_records.push_back(QueuedRecord{m_queued_total, g_send_name});
}

// A new connection number makes marks from earlier connections no longer match; byte totals
// restart at 0.
void QTPTransport::beginConnection() {
    m_connection++;
    m_queued_total = 0;
    m_queued_records.clear();
    m_read_ended = 0;
    // Kept for what is said of the connection once it has gone (a reset
    // socket has no peer any more).
    peerAddress(false);
}

// Records whose last byte has left are dropped. Example: 500 bytes queued in total with 200 still
// waiting means 300 written, so records ending at 120 and 300 go and the one ending at 500 stays.
void QTPTransport::forgetWritten() {
    const u64 written = m_queued_total - u64(m_send.length);
    while (!m_queued_records.empty() && m_queued_records.front().end <= written) m_queued_records.pop_front();
}

// A mark of the current connection is Written once its end is at or below the written count, else
// Queued. A mark of the connection that closed last is Written only if it had left before the
// close. Every other mark, including ones from older connections, is Lost.
QTPSendState QTPTransport::sendState(const QTPSendMark& mark) const {
    if (mark.connection == m_connection && m_connected)
        return mark.end <= m_queued_total - u64(m_send.length) ? QTPSendState::Written : QTPSendState::Queued;
    if (mark.connection == m_closed_connection && mark.end <= m_closed_written) return QTPSendState::Written;
    return QTPSendState::Lost;
}

// Records what the closed connection wrote, then turns the records still queued into a text for
// sayLost: a count, a byte total and the names in queue order with repeats counted. The first
// record may have been partly written, so bytes are counted from the written total. Example:
// written 300 and records ending at 400, 450 and 700 give 400 bytes.
void QTPTransport::noteLost() {
    forgetWritten();
    m_closed_connection = m_connection;
    m_closed_written = m_queued_total - u64(m_send.length);
    if (m_queued_records.empty()) return;
    // The messages by name, in the order queued, each with its count.
    std::vector<std::pair<std::string, u64>> names;
    u64 bytes = 0, from = m_closed_written;
    for (const QueuedRecord& r : m_queued_records) {
        bytes += r.end - from;
        from = r.end;
        const std::string name = r.name ? r.name : "a message";
        auto it = std::find_if(names.begin(), names.end(), [&](const auto& e) { return e.first == name; });
        if (it != names.end())
            it->second++;
        else
            names.emplace_back(name, 1);
    }
    const size_t count = m_queued_records.size();
    m_queued_records.clear();
    const char* peer = m_direct ? "the in-process peer" : peerAddress(true);
    std::string list;
    // At most eight names are listed. Example: ten distinct names show eight, then ", and 2 other
    // kinds".
    const size_t shown = std::min<size_t>(names.size(), 8);
    for (size_t i = 0; i < shown; i++) {
        if (i) list += ", ";
        list += names[i].first;
        if (names[i].second > 1) list += " (" + std::to_string(names[i].second) + " times)";
    }
    if (shown < names.size()) list += ", and " + std::to_string(names.size() - shown) + " other kinds";
    m_lost = std::to_string(count) + (count == 1 ? " message" : " messages") + " (" + std::to_string(bytes) +
             " bytes) queued for " + (peer ? peer : "the peer") + " " + (count == 1 ? "was" : "were") +
             " not written: " + list;
}

// The swap empties m_lost, so each loss is said once; gen_message_ends_run is set only for this
// warning and then restored.
void QTPTransport::sayLost() {
    std::string text;
    text.swap(m_lost);
    // Said on standard error whoever else hears it: the peer's own pane may
    // be what went.
    const int outer = gen_message_ends_run;
    gen_message_ends_run = 1;
    gen_warning("%s; the connection ended first: %s.", text.c_str(),
                m_close_status.ok() ? "it was closed" : m_close_status.text);
    gen_message_ends_run = outer;
}

// True only for a socket connection whose peer has finished writing, with nothing queued, no
// keep-open or delivery in progress, no whole frame waiting and no delayed messages. The 8-byte
// header is read here the same way parseMessages reads it.
bool QTPTransport::finishedAfterEnd() const {
    if (!m_read_ended || !m_connected || m_direct || m_send.length > 0 || m_keep_open > 0 || m_delivering > 0)
        return false;
    // A frame the peer sent whole waits to be taken (held back, or not
    // parsed yet); an incomplete one never completes now.
    if (m_recv.length >= 8) {
        const char* p = m_recv.bytes + m_recv.start;
        const i32 hs = i32(u32(u8(p[0])) | u32(u8(p[1])) << 8 | u32(u8(p[2])) << 16 | u32(u8(p[3])) << 24);
        const i32 bs = i32(u32(u8(p[4])) | u32(u8(p[5])) << 8 | u32(u8(p[6])) << 16 | u32(u8(p[7])) << 24);
        if (qtp_valid_frame_sizes(hs, bs) && i64(m_recv.length) >= qtp_frame_span(hs, bs)) return false;
    }
    // Messages postponed are still to be answered. (A wait for what the
    // peer would send ends here: nothing more comes.)
    return !m_delivery->hasDelayed(const_cast<QTPTransport*>(this));
}

// The status is set after close, which clears it.
void QTPTransport::closeAfterEnd() {
    Hold hold(this);
    close(nullptr);
    m_status.set(QTP_ERR_CLOSED, "[handleRead]: peer has closed connection");
}

// Returns the message's sequence number, or 0 when it is refused, with the reason in the status.
// Frames above the frame limit are always refused; a reserved message of at most
// RESERVED_QUEUE_ROOM bytes may also use that much room beyond the queue limit.
u32 QTPTransport::enqueueMessage(QTPMessage* m, QTPStatus* status, bool reserved) {
    m_status.clear();
    u32 seq = 0;
    if (!m || m->kind == QTP_KIND_NONE) {
        m_status.set(QTP_ERR_STATE, "[enqueueMessage]: invalid message header");
    } else {
        // The body grows with the writer. A frame the peer would refuse is
        // not sent; a peer that does not read gets no more than the queue's
        // limit.
        const i64 frame = m->finishedFrameBytes();
        // Example: with a limit of 1000, 900 queued bytes and a 200-byte frame, the frame is
        // refused unless it is reserved and fits the reserved room.
        const i64 room = i64(g_max_queued) + (reserved && frame <= RESERVED_QUEUE_ROOM ? RESERVED_QUEUE_ROOM : 0);
        if (frame > i64(g_max_frame)) {
            m_status.set(QTP_ERR_STATE, "[enqueueMessage]: message above the frame size limit");
        } else if (frame + m_send.length > room) {
            m_status.set(QTP_ERR_STATE, "[enqueueMessage]: send queue full: the peer does not read");
            if (!m_queue_full_told) {
                // Once until the queue has drained: the warning itself may
                // travel over this transport.
                m_queue_full_told = 1;
                const char* peer = peerAddress(true);
                gen_warning("Messages to %s are refused: %d bytes wait to be sent and the peer does not read them.",
                            peer ? peer : "the peer", int(m_send.length));
            }
        } else {
            // Wrapping skips 0, so 0 stays the sign of a refused message.
            if (++m_sequence == 0) ++m_sequence;
            seq = m_sequence;
            m->finishHeader(seq);
            i32 t = m->frameBytes();
            i32 p = i32(qtp_frame_span(m->header_size, m->body_size));
            appendToSendQueue(m->rawBytes(), t, p);
            m_sent_any = 1;
            m_last_kind = m->kind;
            m_last_index = m->index;
            // A peer that reads slowly holds this transport's reading back.
            // An in-process peer takes the queued bytes itself, without a
            // write that would lift the hold.
            if (!m_direct) holdBack(this);
            // Past WRITE_AT_ONCE queued bytes the write is tried at once; the enqueue's own
            // outcome is kept unless that write failed.
            if (wantsWrite() && m_send.length > WRITE_AT_ONCE) {
                QTPStatus saved = m_status;
                handleWrite(nullptr);
                // A failed write is in the transport's status; the message
                // itself was queued.
                if (m_status.ok()) m_status = saved;
            }
        }
    }
    finishStatus(status);
    return seq;
}

// While this transport's send queue is above holdBackBytes, reader is marked blocked and
// handleRead on it reads nothing. Called with this as reader when queuing, and with the source
// transport when forwarding.
void QTPTransport::holdBack(QTPTransport* reader) {
    if (m_send.length <= holdBackBytes()) return;
    reader->m_blocked_by.insert(this);
    m_blocking.insert(reader);
}

// Lifting needs the queue strictly below holdBackBytes, while holdBack adds only above it.
// Example: with 1000 as the mark, a queue of exactly 1000 neither adds a hold nor lifts one.
void QTPTransport::liftBlocksOnOthers() {
    if (m_send.length < holdBackBytes() && !m_blocking.empty()) {
        for (QTPTransport* t : m_blocking) t->m_blocked_by.erase(this);
        m_blocking.clear();
    }
}

// Writes at most WRITE_CHUNK bytes per call. MSG_NOSIGNAL makes a send to a closed peer fail with
// EPIPE instead of raising SIGPIPE. A full write empties and shrinks the queue and stops the
// write-limit clock; a partial one advances the start and restarts the clock.
void QTPTransport::handleWrite(QTPStatus* status) {
    Hold hold(this);
    m_status.clear();
    if (m_connected && !m_direct && m_send.length > 0) {
        i32 n = m_send.length < WRITE_CHUNK ? m_send.length : WRITE_CHUNK;
        ssize_t rc;
        do {
            rc = ::send(m_socket, m_send.bytes + m_send.start, size_t(n), MSG_NOSIGNAL);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0 && wouldBlock(errno)) {
            // nothing more
        } else if (rc == 0 || (rc < 0 && errno == EPIPE)) {
            // The peer has gone: on this platform a send to a closed peer
            // fails with EPIPE rather than returning 0.
            close(nullptr);
            m_status.set(QTP_ERR_CLOSED, "[handleWrite]: peer has closed connection");
        } else if (rc > 0) {
            if (rc >= m_send.length) {
                m_send.start = m_send.length = 0;
                shrinkEmpty(m_send);
                m_write_waiting_since = 0;
            } else {
                m_send.start += i32(rc);
                m_send.length -= i32(rc);
                m_write_waiting_since = monotonicMs();
            }
            forgetWritten();
        } else {
            int e = errno;
            const ErrRow* row = findErr(e);
            close(nullptr);
            m_status.set(QTP_ERR_CONNECTION, row ? row->write_text : "[handleWrite]: write failed");
        }
    }
    // The queue-full warning can be given again once the queue has drained to half the limit.
    if (m_send.length <= g_max_queued / 2) m_queue_full_told = 0;
    liftBlocksOnOthers();
    finishStatus(status);
}

// ---------------------------------------------------------------------------
// Reading and framing
// ---------------------------------------------------------------------------

void QTPTransport::handleRead(QTPStatus* status) {
    // A listening transport only marks that an accept is pending; a transport that is not
    // connected does nothing.
    Hold hold(this);
    m_status.clear();
    if (m_listening) {
        m_accept_pending = 1;
        finishStatus(status);
        return;
    }
    if (!m_connected) {
        finishStatus(status);
        return;
    }
    if (m_read_ended) {
        // Nothing more comes from a peer that has finished writing: what it
        // sent before is taken.
        parseMessages(nullptr);
        finishStatus(status);
        return;
    }
    if (!m_direct && !m_blocked_by.empty()) {
        // Held back: what the peer sends waits in the socket until the
        // queue this transport's messages are answered into has drained.
        finishStatus(status);
        return;
    }
    QTPByteQueue& q = m_recv;
    // Grows to twice the unread length plus the first size whenever fewer than READ_ROOM bytes are
    // free past the data. Since the first size is at least twice READ_ROOM, the new buffer always
    // has room. Example: initial 4096 and 3000 unread give 10096.
    if (i64(q.start) + q.length + READ_ROOM >= q.capacity) {
        i64 cap = 2 * i64(q.length) + q.initial;
        if (cap > INT_MAX) cap = INT_MAX;
        char* nb = newBytes(i32(cap));
        if (q.length) std::memcpy(nb, q.bytes + q.start, size_t(q.length));
        gen_free(q.bytes);
        q.bytes = nb;
        q.capacity = i32(cap);
        q.start = 0;
    }
    // A direct peer's send queue is this transport's input: everything queued there is copied in
    // and the peer's queue is emptied in place.
    if (m_direct) {
        i32 plen = m_peer_length ? *m_peer_length : 0;
        if (plen > 0) {
            if (i64(q.start) + q.length + plen > q.capacity) {
                i64 cap = 2 * i64(q.length) + plen + q.initial;
                if (cap > INT_MAX) cap = INT_MAX;
                char* nb = newBytes(i32(cap));
                if (q.length) std::memcpy(nb, q.bytes + q.start, size_t(q.length));
                gen_free(q.bytes);
                q.bytes = nb;
                q.capacity = i32(cap);
                q.start = 0;
            }
            std::memcpy(q.bytes + q.start + q.length, *m_peer_bytes + *m_peer_start, size_t(plen));
            q.length += plen;
            *m_peer_start = 0;
            *m_peer_length = 0;
            m_incomplete = 0;
        }
    } else {
        // Reads as much as fits after the data; the next frame's bytes may arrive with this one.
        i32 room = q.capacity - q.start - q.length;
        ssize_t rc;
        do {
            rc = ::recv(m_socket, q.bytes + q.start + q.length, size_t(room), 0);
        } while (rc < 0 && errno == EINTR);
        // A failure other than would-block closes the connection with the errno's read text.
        if (rc < 0 && !wouldBlock(errno)) {
            const ErrRow* row = findErr(errno);
            close(nullptr);
            m_status.set(QTP_ERR_CONNECTION,
                         row ? row->read_text
                             : "[handleRead] read failed, closing connection, caused by: Unknown error type");
            finishStatus(status);
            return;
        }
        if (rc == 0) {
            // The peer has finished writing. It may still read: what it sent
            // before is answered, and everything queued for it written,
            // before the connection closes (see finishedAfterEnd).
            m_read_ended = 1;
            m_incomplete = 0;
            parseMessages(nullptr);
            finishStatus(status);
            return;
        }
        // New bytes clear the incomplete mark, so parseMessages looks at the buffer again.
        if (rc > 0) {
            q.length += i32(rc);
            m_incomplete = 0;
        }
    }
    parseMessages(nullptr);
    finishStatus(status);
}

// Little-endian by byte, whatever the host's byte order.
static inline i32 loadLE32i(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return i32(u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24);
}

// Delayed messages are offered first. Each frame then starts with two little-endian sizes, header
// and body; invalid or oversized sizes close the connection. The loop stops on an empty buffer, an
// incomplete frame, or a hold-back. With a forwarder and a header of at least 16 bytes, the word
// at offset 12 picks a target that gets the raw bytes. m_delivering stays raised while a handler
// runs, so finishedAfterEnd waits for it.
void QTPTransport::parseMessages(QTPStatus* status) {
    bool held = GSWITCH(RefTransportForDeliver);
    if (held) ref();
    m_status.clear();
    m_delivering++;
    m_delivery->deliverDelayed(this);
    m_delivering--;
    while (true) {
        QTPByteQueue& q = m_recv;
        // Held back (by what the last message was answered with, among
        // others): the rest waits here until the hold is lifted.
        if (q.length == 0 || m_incomplete || isHeldBack()) break;
        // Fewer than 8 bytes cannot hold both sizes; the incomplete mark stops parsing until new
        // bytes arrive.
        if (q.length < 8) {
            m_incomplete = 1;
            break;
        }
        const char* p = q.bytes + q.start;
        i32 hs = loadLE32i(p);
        i32 bs = loadLE32i(p + 4);
        if (!qtp_valid_frame_sizes(hs, bs)) {
            close(nullptr);
            m_status.set(QTP_ERR_CONNECTION, "[handleRead]: remote host sent invalid packet");
            break;
        }
        if (i64(hs) + bs > i64(g_max_frame)) {
            close(nullptr);
            m_status.set(QTP_ERR_CONNECTION, "[handleRead]: remote host sent a frame above the size limit");
            break;
        }
        // A frame is cut once its padding has arrived too, so that the
        // bytes consumed never exceed the bytes unread.
        i32 span = i32(qtp_frame_span(hs, bs));
        if (q.length < span) {
            m_incomplete = 1;
            break;
        }
        QTPTransport* target = nullptr;
        if (m_forwarder && hs >= 16) target = m_forwarder->forwardTarget(u32(loadLE32i(p + 12)));
        if (target && target != this) {
            forwardRaw(target, hs, bs);
            continue;
        }
        // The message is built from the bytes before they are consumed; the whole span, padding
        // included, is then removed.
        QTPMessage* m = QTPMessage::fromBytes(p, hs, bs);
        q.start += span;
        q.length -= span;
        m_delivering++;
        m_delivery->deliver(this, m);
        m_delivering--;
        // The handler may have closed (and reset) the transport; the loop
        // reads the buffer state afresh.
    }
    // An empty buffer rewinds to its start and falls back to its first size.
    if (m_recv.length == 0) {
        m_recv.start = 0;
        shrinkEmpty(m_recv);
        m_incomplete = 0;
    }
    finishStatus(status);
    if (held) release();
}

// False for a dead transport, during a send in progress, or while held back. A buffer of at least
// 40 unread bytes not marked incomplete counts as input; otherwise it depends on the delivery's
// delayed messages.
bool QTPTransport::hasBufferedInput() {
    if (isDead() || m_delivery->sendInProgress() || isHeldBack()) return false;
    if (m_recv.length >= 40 && !m_incomplete) return true;
    return m_delivery->hasDeliverableDelayed(this);
}

// A direct transport reads when its peer's queue has bytes; a socket one reads unless it is held
// back, dead or its peer has finished writing.
bool QTPTransport::wantsRead() const {
    if (m_direct) return m_peer_length && *m_peer_length > 0;
    return m_blocked_by.empty() && !isDead() && !m_read_ended;
}

// ---------------------------------------------------------------------------
// Servicing
// ---------------------------------------------------------------------------

void QTPTransport::serviceOnce(int timeout_ms, QTPStatus* status) {
    // The checks run in this order: not bound closes with an error, then the write limit, then a
    // finished peer. A direct transport only reads, so the timeout does not apply to it. Buffered
    // input is parsed first and the poll then does not block. Writing is handled before reading,
    // and reading is skipped once the write has failed.
    Hold hold(this);
    m_status.clear();
    if (!m_connected && !m_listening) {
        close(nullptr);
        m_status.set(QTP_ERR_CONNECTION, "[serviceOnce]: not bound and not listening.");
        finishStatus(status);
        return;
    }
    if (dropOnWriteLimit()) {
        finishStatus(status);
        return;
    }
    if (finishedAfterEnd()) {
        closeAfterEnd();
        finishStatus(status);
        return;
    }
    if (m_direct) {
        handleRead(nullptr);
        finishStatus(status);
        return;
    }
    int timeout = timeout_ms;
    if (!m_delivery->sendInProgress() && hasBufferedInput()) {
        parseMessages(nullptr);
        timeout = 0;
        if (!m_status.ok() || isDead()) {
            finishStatus(status);
            return;
        }
    }
    pollfd pfd{};
    pfd.fd = waitSocket();
    pfd.events = wantsRead() ? POLLIN : 0;
    if (m_connected && m_send.length > 0) pfd.events |= POLLOUT;
    // A peer that has finished writing is not waited on for reading: its
    // end would wake every wait.
    if (pfd.events == 0) pfd.fd = -1;
    // A negative timeout waits without limit; a poll interrupted by a signal leaves the transport
    // as it was.
    int rc = poll(&pfd, 1, timeout < 0 ? -1 : timeout);
    if (rc < 0) {
        if (errno != EINTR) {
            close(nullptr);
            m_status.set(QTP_ERR_CONNECTION, "[serviceOnce]: select error, closing connection");
        }
    } else if (rc > 0) {
        if (pfd.revents & POLLNVAL) {
            close(nullptr);
            m_status.set(QTP_ERR_CONNECTION, "[serviceOnce]: select error, closing connection");
        } else {
            if ((pfd.events & POLLOUT) && (pfd.revents & (POLLOUT | POLLERR | POLLHUP))) handleWrite(nullptr);
            if (m_status.ok() && (pfd.revents & (POLLIN | POLLERR | POLLHUP)) && !isDead()) handleRead(nullptr);
        }
    }
    finishStatus(status);
}

// One poll over several transports. Null entries are skipped; a single entry that is neither
// connected nor listening fails the whole call before any is serviced. Direct transports only get
// their buffered input parsed. Parsing any buffered input makes the poll not block.
void QTPTransport::serviceFirst(int timeout_ms, QTPTransport** set, int count, QTPStatus* status) {
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    st->clear();
    std::vector<pollfd> fds;
    std::vector<QTPTransport*> owners;
    int timeout = timeout_ms;
    for (int i = 0; i < count; i++) {
        QTPTransport* t = set[i];
        if (!t) continue;
        if (!t->m_connected && !t->m_listening) {
            st->set(QTP_ERR_CONNECTION, "[serviceFirst]: not bound and not listening.");
            return;
        }
    }
    for (int i = 0; i < count; i++) {
        QTPTransport* t = set[i];
        if (!t) continue;
        if (t->hasBufferedInput()) {
            t->parseMessages(nullptr);
            timeout = 0;
        }
        if (t->m_direct) continue;
        pollfd p{};
        p.fd = t->waitSocket();
        if (t->wantsRead()) p.events |= POLLIN;
        if (t->m_connected && t->m_send.length > 0) p.events |= POLLOUT;
        if (p.fd < 0 || p.events == 0) continue;
        fds.push_back(p);
        owners.push_back(t);
    }
    int rc = poll(fds.data(), nfds_t(fds.size()), timeout < 0 ? -1 : timeout);
    if (rc < 0) {
        if (errno != EINTR) st->set(QTP_ERR_CONNECTION, "[serviceFirst]: select error");
        return;
    }
    for (size_t k = 0; k < fds.size() && rc > 0; k++) {
        QTPTransport* t = owners[k];
        short rev = fds[k].revents;
        if ((fds[k].events & POLLOUT) && (rev & (POLLOUT | POLLERR | POLLHUP))) t->handleWrite(nullptr);
        if ((fds[k].events & POLLIN) && (rev & (POLLIN | POLLERR | POLLHUP)) && !t->isDead()) t->handleRead(nullptr);
    }
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// The dotted IPv4 address of the socket's far end (peer) or own end, written
// into text; null when the socket has none.
static const char* socket_address(int fd, bool peer, char* text, socklen_t size) {
    // Only IPv4 ends give an address; the text is written into the caller's buffer.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                         : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (got < 0 || sa.sin_family != AF_INET) return nullptr;
    return inet_ntop(AF_INET, &sa.sin_addr, text, size);
}

// beginConnection fills the cache at connection start, so the address stays known after a reset
// socket has lost its peer; close empties it. cached false always asks the socket.
const char* QTPTransport::peerAddress(bool cached) {
    if (cached && m_peer_addr[0]) return m_peer_addr;
    if (!m_connected || m_direct || m_socket < 0) return nullptr;
    return socket_address(m_socket, true, m_peer_addr, sizeof m_peer_addr);
}

const char* QTPTransport::localAddress(bool cached) {
    if (cached && m_local_addr[0]) return m_local_addr;
    if (!m_connected || m_direct || m_socket < 0) return nullptr;
    return socket_address(m_socket, false, m_local_addr, sizeof m_local_addr);
}

// A non-loopback peer address is used as it is. A loopback peer is named by this host's full name,
// used directly when it is already a dotted quad and otherwise resolved to its first IPv4 address.
// Null when there is no peer or resolving fails.
const char* QTPTransport::peerHostName(bool cached) {
    if (cached && m_peer_host[0]) return m_peer_host;
    const char* peer = peerAddress(false);
    if (!peer) return nullptr;
    if (strcasecmp(peer, "127.0.0.1") != 0 && strcasecmp(peer, "localhost") != 0) {
        std::snprintf(m_peer_host, sizeof m_peer_host, "%s", peer);
        return m_peer_host;
    }
    const char* host = gen_full_hostname(true);
    if (!host || !*host) return nullptr;
    if (isDottedQuad(host)) {
        std::snprintf(m_peer_host, sizeof m_peer_host, "%s", host);
        return m_peer_host;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return nullptr;
    const char* r = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, m_peer_host,
                              sizeof m_peer_host);
    freeaddrinfo(res);
    return r ? m_peer_host : nullptr;
}

// ---------------------------------------------------------------------------
// In-process connections
// ---------------------------------------------------------------------------

void QTPTransport::bindDirect(i32* peer_start, i32* peer_length, i32* peer_capacity, char** peer_bytes,
                              QTPKickFn kick_fn, i32 kick_arg) {
    // The pointers are the peer's send-queue fields, which handleRead empties; the kick function
    // with its argument asks the peer to read.
    m_direct = 1;
    m_peer_start = peer_start;
    m_peer_length = peer_length;
    m_peer_capacity = peer_capacity;
    m_peer_bytes = peer_bytes;
    m_kick = kick_fn;
    m_kick_arg = kick_arg;
    m_connected = 1;
    m_close_status.clear();
    beginConnection();
}

// Pointers to the fields themselves, including the bytes pointer, so the peer sees this queue even
// after it grows into a new buffer.
void QTPTransport::directBuffers(i32** start, i32** length, i32** capacity, char*** bytes) {
    *start = &m_send.start;
    *length = &m_send.length;
    *capacity = &m_send.capacity;
    *bytes = &m_send.bytes;
}

// Goes through the registry, so a kick for a transport already destroyed does nothing.
void QTPTransport::readById(i32 id) {
    QTPTransport* t = lookup(id);
    if (t) t->handleRead(nullptr);
}

// Only a transport that is still registered under its own id gives a callback.
bool QTPTransport::directCallback(QTPTransport* t, QTPKickFn* fn, i32* id) {
    if (!t || lookup(t->m_id) != t) return false;
    *fn = &QTPTransport::readById;
    *id = t->m_id;
    return true;
}

// Both transports must be distinct and idle. Each then reads from the other's send queue and kicks
// the other by id.
bool QTPTransport::linkDirect(QTPTransport* a, QTPTransport* b) {
    if (!a || !b || a == b || a->m_connected || b->m_connected || a->m_listening || b->m_listening) return false;
    QTPKickFn fa, fb;
    i32 ia, ib;
    if (!directCallback(a, &fa, &ia) || !directCallback(b, &fb, &ib)) return false;
    i32 *s, *l, *c;
    char** p;
    b->directBuffers(&s, &l, &c, &p);
    a->bindDirect(s, l, c, p, fb, ib);
    a->directBuffers(&s, &l, &c, &p);
    b->bindDirect(s, l, c, p, fa, ia);
    return true;
}

// Without a direct peer nothing happens.
void QTPTransport::kick() {
    if (m_kick) m_kick(m_kick_arg);
}

// ---------------------------------------------------------------------------
// Forwarding
// ---------------------------------------------------------------------------

void QTPTransport::forwardRaw(QTPTransport* target, i32 hs, i32 bs) {
    // Moves one whole frame, padding included, into the target's send queue without parsing it,
    // clamped to the bytes actually buffered. The target then holds this transport back while its
    // queue is long, so a slow reader on the far side stops reading here.
    i32 span = i32(qtp_frame_span(hs, bs));
    if (span > m_recv.length) span = m_recv.length;
    target->appendToSendQueue(m_recv.bytes + m_recv.start, span, span);
    m_recv.start += span;
    m_recv.length -= span;
    target->holdBack(this);
}

// ---------------------------------------------------------------------------
// QTPSocketListener
// ---------------------------------------------------------------------------

QTPSocketListener::QTPSocketListener(QTPTransport* t) : m_transport(t) {
    // The listener holds a reference for its whole life and registers only when an IdleNotifier
    // exists.
    m_transport->ref();
    if (IdleNotifier* n = IdleNotifier::get()) {
        n->addSocketListener(this);
        m_registered = true;
    }
}

QTPSocketListener::~QTPSocketListener() {
    if (m_registered) {
        if (IdleNotifier* n = IdleNotifier::get()) n->removeSocketListener(this);
        m_registered = false;
    }
    m_transport->release();
}

// Direct transports have no socket to wait on.
bool QTPSocketListener::isValid() { return !m_transport->isDead() && !m_transport->isDirect(); }
i32 QTPSocketListener::getSocket() { return m_transport->waitSocket(); }
bool QTPSocketListener::wantsRead() { return m_transport->wantsRead(); }
bool QTPSocketListener::wantsWrite() { return m_transport->wantsWrite(); }
bool QTPSocketListener::hasBufferedInput() { return m_transport->hasBufferedInput(); }
// Reports work for onPending: a dead transport, a write limit passed, or a finished peer with
// nothing left to do.
bool QTPSocketListener::hasPendingOutput() {
    return m_registered &&
           (m_transport->isDead() || m_transport->writeLimitPassed() || m_transport->finishedAfterEnd());
}
void QTPSocketListener::onReadable() { m_transport->handleRead(nullptr); }
void QTPSocketListener::onWritable() { m_transport->handleWrite(nullptr); }
void QTPSocketListener::onBufferedInput() { m_transport->parseMessages(nullptr); }

// Drops at the write limit, closes after a finished peer, and unregisters the listener once the
// transport is dead, so the event loop stops asking about it.
void QTPSocketListener::onPending() {
    if (!m_registered) return;
    m_transport->dropOnWriteLimit();
    if (m_transport->finishedAfterEnd()) m_transport->closeAfterEnd();
    if (!m_transport->isDead()) return;
    if (IdleNotifier* n = IdleNotifier::get()) n->removeSocketListener(this);
    m_registered = false;
}
