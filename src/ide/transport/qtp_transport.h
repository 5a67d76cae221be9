// QTPTransport: one end of a connection that carries transport messages
// (ide/transport/qtp_message.h): a TCP connection made as a client or
// accepted on a listening socket, or an in-process connection whose peer
// lives in the same process. This is the byte side: the send queue and the
// receive buffer, writing and reading, cutting frames, servicing the socket,
// closing, in-process mode, forwarding with back-pressure and the status
// record. What happens to a cut frame is the delivery layer's business: it
// plugs in through QTPDelivery (one object per transport, made by a
// process-wide factory); without a factory each transport keeps what it
// receives in a simple inbox (QTPInboxDelivery).
//
// Everything runs on the event-loop thread; nothing is locked. Frames from
// the peer are untrusted: a header outside 32..128 bytes or not a multiple
// of 4, or a negative body size closes the connection with "[handleRead]:
// remote host sent invalid packet"; a frame above maxFrameBytes() closes it
// with "[handleRead]: remote host sent a frame above the size limit" before
// any of its body is buffered.
//
// Memory stays bounded whatever the peer does: frames are capped, the send
// queue refuses a message that would take it past maxQueuedBytes() (a peer
// that does not read), and the message delivery drops a peer whose messages
// pile up waiting to be handled (qtp_delivery.h).
//
// A peer that reads slowly is held back, not refused: a transport whose send
// queue holds more than holdBackBytes() blocks the reader that filled it (a
// transport forwarding into it, or itself), which does not read until
// writing has brought the queue below the bound again; a transport held back
// by its own queue takes none of the messages it has read meanwhile either.
// A message is so taken only when what it is answered with can still be
// queued, and reaches the peer once it reads. A peer that reads
// nothing of what waits for it for writeLimitMs() is dropped: the transport
// closes with "[handleWrite]: the peer has read nothing ... for N ms, the
// write limit".
//
// A peer that has finished writing (end of file on the socket: a
// half-close, or a close whose end is all we have seen so far) ends only
// its requests. Nothing more is read from it; the complete frames it sent
// before are taken as usual (under the same hold-back), and everything
// queued for it is written under the same rules as for any peer (the
// hold-back, the write limit). The transport closes, with "[handleRead]:
// peer has closed connection", once nothing is queued, no frame it sent
// waits to be taken, no message of it is being handled and nobody keeps it
// open for an answer still to come (keepOpen). A peer that never reads
// again meets the write limit; one that resets ends at the failed write.
//
// Messages are counted as written once their last byte has gone to the
// socket (sendState). Messages still queued when a connection closes are
// said, with what they were, on standard error: "N messages (B bytes)
// queued for the peer were not written ...".
#pragma once

#include <deque>
#include <set>
#include <string>

#include "base/gen_types.h"
#include "ide/transport/qtp_message.h"
#include "util/socket_wait.h"

class QTPTransport;
class RetryHandler;
class RetryCondition;
class ResponseListener;

// The message side of a transport: delivery, replies, waits.
class QTPDelivery {
public:
    virtual ~QTPDelivery() {}
    // A cut frame; the delivery layer owns the message from here.
    virtual void deliver(QTPTransport* transport, QTPMessage* message) = 0;
    // Called at the start of each parse: deliver postponed messages that may
    // now be handled.
    virtual void deliverDelayed(QTPTransport* /*transport*/) {}
    // Some postponed message may now be handled.
    virtual bool hasDeliverableDelayed(QTPTransport* /*transport*/) { return false; }
    // The transport was closed: drop replies, awaited sequences and
    // postponed messages (they can never be handled now; their listeners
    // hear of it). Unclaimed messages survive a close.
    virtual void connectionReset(QTPTransport* /*transport*/) {}
    // A blocking write is in progress somewhere in the process; no message
    // is handled meanwhile.
    virtual bool sendInProgress() { return false; }
    // Messages of the transport wait to be handled (postponed): they may
    // yet be answered.
    virtual bool hasDelayed(QTPTransport* /*transport*/) { return false; }
};

typedef QTPDelivery* (*QTPDeliveryFactory)(QTPTransport* transport);

// The delivery used when no factory is installed: drop packets are
// discarded, sync packets recorded as (sender_rn, receiver_rn) pairs,
// channel messages refused with the warning "Channels are not supported.",
// every other message kept in arrival order for take().
class QTPInboxDelivery : public QTPDelivery {
public:
    ~QTPInboxDelivery() override;
    void deliver(QTPTransport* transport, QTPMessage* message) override;
    // The oldest kept message (the caller destroys it), or null.
    QTPMessage* take();
    size_t count() const { return m_inbox.size(); }
    // Sync pairs, newest first.
    const std::deque<std::pair<u32, u32>>& syncPairs() const { return m_sync; }

private:
    std::deque<QTPMessage*> m_inbox;
    std::deque<std::pair<u32, u32>> m_sync;
};

// Chooses the outgoing transport for a frame's receiver_rn.
class QTPForwarder {
public:
    virtual ~QTPForwarder() {}
    virtual QTPTransport* forwardTarget(u32 receiver_rn) = 0;  // null: deliver here
};

// A byte queue: bytes [start, start + length) are queued or unread.
struct QTPByteQueue {
    i32 start = 0;
    i32 length = 0;
    i32 initial = 0;
    i32 capacity = 0;
    char* bytes = nullptr;
};

typedef void (*QTPKickFn)(i32 argument);

// Where a queued message stands: its connection and the count of bytes
// queued on that connection up to its end.
struct QTPSendMark {
    u32 connection = 0;
    u64 end = 0;
};
enum class QTPSendState { Queued, Written, Lost };

// While it lives, the messages queued on any transport are named so when a
// close leaves them unwritten ("the reply to Configure", "DecodeResponse").
// The name must outlive the process's transports (a literal, or an
// interned text, see qtp_interned_name).
class QTPSendName {
public:
    explicit QTPSendName(const char* name);
    ~QTPSendName();
    QTPSendName(const QTPSendName&) = delete;
    QTPSendName& operator=(const QTPSendName&) = delete;

private:
    const char* m_outer;
};
// A copy of the text that lives as long as the process (one per text).
const char* qtp_interned_name(const std::string& text);

class QTPTransport {
public:
    enum : i32 {
        DEFAULT_CAPACITY = 32768,          // every transport of this program
        WRITE_CHUNK = 1048576,             // largest single send
        WRITE_AT_ONCE = 65536,             // queue length that is written when queuing
        FORWARD_BLOCK = 10485760,          // back-pressure threshold (see holdBackBytes)
        READ_ROOM = 1024,                  // free space kept before a receive
        NAME_SIZE = 1024,
        DEFAULT_CONNECT_TIMEOUT_MS = 10000,  // limit of an outgoing connect
        // The largest messages of the three message sets (a target's memory
        // ranges, a group's whiteboard values, a raw header of at most one
        // 2 MiB transfer buffer) are far below this.
        DEFAULT_MAX_FRAME = 16 * 1024 * 1024,
        DEFAULT_MAX_QUEUED = 2 * DEFAULT_MAX_FRAME,  // room for a largest frame while one is still leaving
        // Room beyond maxQueuedBytes() that only a message queued as
        // reserved (an error reply standing in for a reply the queue or the
        // frame limit refused) may take, so that the request is still
        // answered once the peer reads again. A peer that never reads gets
        // no more than this beyond the queue's limit.
        RESERVED_QUEUE_ROOM = 65536,
        // A peer that reads nothing of what waits to be sent to it for this
        // long is dropped (see writeLimitMs).
        DEFAULT_WRITE_LIMIT_MS = 300000,
        MAX_WRITE_LIMIT_MS = 3600000,
    };
    // The environment variable that sets another write limit (milliseconds,
    // 1 to MAX_WRITE_LIMIT_MS).
    static constexpr const char* kWriteLimitVariable = "TWK_QTP_WRITE_LIMIT_MS";

    explicit QTPTransport(i32 initial_capacity = DEFAULT_CAPACITY);

    // References: the last release deletes the transport.
    void ref();
    void release();
    i32 refCount() const { return m_refs; }
    bool isDestroyed() const { return m_destroyed != 0; }

    // Neither connected nor listening.
    bool isDead() const { return !m_connected && !m_listening; }
    bool isListening() const { return m_listening != 0; }
    bool isConnected() const { return m_connected != 0; }
    bool isDirect() const { return m_direct != 0; }
    // Connected socket, else the listen socket while listening, else -1.
    i32 waitSocket() const;
    const QTPStatus& status() const { return m_status; }
    // The failure that ended the connection (code 0 when none did).
    const QTPStatus& closeStatus() const { return m_close_status; }
    void noteCloseStatus();
    QTPStatus& statusRef() { return m_status; }
    i32 id() const { return m_id; }
    u32 sequenceCounter() const { return m_sequence; }

    // Connection operations; each reports into the transport's status and
    // copies it into *status when given.
    bool connect(const char* host, int port, QTPStatus* status);
    bool listen(int port, RetryHandler* retry, QTPStatus* status);
    bool startListenOnFD(i32 listen_socket, QTPStatus* status);
    bool listenOnFD(i32 listen_socket, bool close_listen, RetryHandler* retry, QTPStatus* status);
    bool tryAccept(bool close_listen, QTPStatus* status);
    bool bindFD(i32 socket, QTPStatus* status);
    void close(QTPStatus* status = nullptr);
    void setNoShutdown(bool on) { m_no_shutdown = on ? 1 : 0; }

    // Outgoing connects give up after this many milliseconds (0: the default)
    // with "[ConnectToServer]: timed out waiting for the connection".
    static void setConnectTimeout(int ms);
    static int connectTimeout();

    // Socket operations without a transport.
    static i32 connectToServer(const char* host, int port, QTPStatus* status);       // 0 on failure
    static i32 getListenSocket(int port, QTPStatus* status, bool loopback_only);     // 0 on failure
    static i32 getListenSocketAnyPort(int* port, QTPStatus* status, bool loopback_only);
    static i32 acceptClient(i32 listen_socket, bool close_listen, QTPStatus* status);  // -1 on failure
    static void closeSocket(i32 socket, bool no_shutdown);

    // Bytes.
    // Sequence, 0 on failure. reserved: the message may take the room
    // beyond the queue's limit (RESERVED_QUEUE_ROOM) when it fits in it.
    u32 enqueueMessage(QTPMessage* message, QTPStatus* status = nullptr, bool reserved = false);
    void handleWrite(QTPStatus* status = nullptr);
    void handleRead(QTPStatus* status = nullptr);
    void parseMessages(QTPStatus* status = nullptr);
    void serviceOnce(int timeout_ms, QTPStatus* status = nullptr);
    static void serviceFirst(int timeout_ms, QTPTransport** set, int count, QTPStatus* status);

    // The peer has finished writing (end of file read): nothing more is
    // read from it (see the top of this file).
    bool readEnded() const { return m_read_ended != 0; }
    // Keeps a connection whose peer has finished writing open for an answer
    // still to come (a decode that is to answer); each keepOpen is matched
    // by one letClose.
    void keepOpen() { m_keep_open++; }
    void letClose() {
        if (m_keep_open > 0) m_keep_open--;
    }
    // The peer has finished writing and everything it is to get has been
    // written: the connection is to close now (closeAfterEnd).
    bool finishedAfterEnd() const;
    // Closes such a connection with code 5 "[handleRead]: peer has closed
    // connection" (kept as its close status).
    void closeAfterEnd();
    // The mark of the message queued last (its connection and end).
    QTPSendMark lastQueuedMark() const { return {m_connection, m_queued_total}; }
    // Written: its last byte went to the socket (or, in-process, the peer
    // took it). Lost: its connection closed before that.
    QTPSendState sendState(const QTPSendMark& mark) const;

    // Event-loop queries.
    bool wantsRead() const;
    bool wantsWrite() const { return !m_direct && m_connected && m_send.length > 0; }
    bool hasQueuedOutput() const { return m_send.length > 0; }
    bool hasBufferedInput();
    bool isIncomplete() const { return m_incomplete != 0; }
    const QTPByteQueue& sendQueue() const { return m_send; }
    const QTPByteQueue& receiveBuffer() const { return m_recv; }
    // Last queued message.
    bool sentAny() const { return m_sent_any != 0; }
    u32 lastSentKind() const { return m_last_kind; }
    u32 lastSentIndex() const { return m_last_index; }

    // Names (null when not connected or unknown); with cached set a name
    // already found is returned as it is.
    const char* peerAddress(bool cached = false);
    const char* localAddress(bool cached = false);
    const char* peerHostName(bool cached = false);

    // In-process mode.
    void bindDirect(i32* peer_start, i32* peer_length, i32* peer_capacity, char** peer_bytes, QTPKickFn kick,
                    i32 kick_arg);
    void directBuffers(i32** start, i32** length, i32** capacity, char*** bytes);
    static bool directCallback(QTPTransport* transport, QTPKickFn* fn, i32* id);
    // Links two transports as the two ends of one in-process connection.
    static bool linkDirect(QTPTransport* a, QTPTransport* b);
    // Calls the kick function, if any (what a send that must leave at once
    // does in direct mode).
    void kick();
    bool hasKick() const { return m_kick != nullptr; }

    // Forwarding.
    void setForwarder(QTPForwarder* forwarder) { m_forwarder = forwarder; }
    void forwardRaw(QTPTransport* target, i32 header_size, i32 body_size);
    // Blocked: a transport's send queue (its own, or that of a transport it
    // forwards into) holds more than holdBackBytes(); it does not read.
    bool isBlocked() const { return !m_blocked_by.empty(); }
    // Held back by its own send queue: it takes none of the messages it has
    // read either, postponed ones included, until writing has brought the
    // queue below the bound.
    bool isHeldBack() const { return m_blocked_by.count(const_cast<QTPTransport*>(this)) != 0; }
    // The queue length above which a transport holds back the reader that
    // filled it: FORWARD_BLOCK, or less when the queue's limit leaves less
    // room than that for one largest frame behind it, so that a message
    // taken can always be answered.
    static i32 holdBackBytes();

    // The write limit in milliseconds: DEFAULT_WRITE_LIMIT_MS unless
    // kWriteLimitVariable gives another (read when first asked for; an
    // unusable value is named in a warning). 0 restores the default.
    static int writeLimitMs();
    static void setWriteLimitMs(int ms);
    // Bytes wait to be sent and none could be for writeLimitMs().
    bool writeLimitPassed() const;
    // When the write limit has passed and the socket is not writable now
    // either, closes the transport with the status saying so (kept as its
    // close status); true when the transport closed.
    bool dropOnWriteLimit();

    // Delivery.
    QTPDelivery* delivery() const { return m_delivery; }
    // The factory applies to transports made afterwards; null restores the inbox.
    static void setDeliveryFactory(QTPDeliveryFactory factory);
    // The inbox of a transport made without a factory (null otherwise).
    QTPInboxDelivery* inbox() const;

    // Message side (ide/transport/qtp_delivery.cpp): listeners, requests and
    // replies, call chains and waits. They need the message delivery that
    // qtp_delivery.cpp installs as the process's delivery factory.
    void addListener(u32 sender_rn, u32 receiver_rn, ResponseListener* listener, u32 kind);
    void removeListener(ResponseListener* listener);
    QTPMessage* newRequest(u32 sender_rn, u32 receiver_rn, u32 kind, u32 index, u32 flags);
    QTPMessage* newReply(u32 sender_rn, u32 receiver_rn, u32 reply_sequence, u32 flags);
    u32 sendMessage(QTPMessage* message, RetryHandler* retry, QTPStatus* status);
    // The sequence, 0 when the message was not queued; a failed write is in
    // the status. reserved as for enqueueMessage.
    u32 enqueueAndFlush(QTPMessage* message, int attempts, QTPStatus* status, bool reserved = false);
    QTPMessage* awaitResponse(u32 sequence, RetryHandler* retry, RetryCondition* condition, QTPStatus* status);
    bool claimMessage(u32 sender_rn, u32 receiver_rn, u32 kind);
    void deliver(QTPMessage* message);
    bool isDeliverable(QTPMessage* message);
    void awaitSync(u32 sender_rn, u32 receiver_rn, RetryHandler* retry, QTPStatus* status);
    static void setChainOrigin(u16 origin);

    // Frames above this many bytes (header plus body) are neither sent nor
    // accepted. 0 restores the default.
    static i32 maxFrameBytes();
    static void setMaxFrameBytes(i32 bytes);
    // A message that would take the send queue above this many bytes is
    // refused: "[enqueueMessage]: send queue full: the peer does not read".
    // 0 restores the default.
    static i32 maxQueuedBytes();
    static void setMaxQueuedBytes(i32 bytes);

    // Registry.
    static QTPTransport* lookup(i32 id);
    static int liveCount();

private:
    ~QTPTransport();
    QTPTransport(const QTPTransport&) = delete;
    QTPTransport& operator=(const QTPTransport&) = delete;

    void finishStatus(QTPStatus* out) {
        if (out && out != &m_status) *out = m_status;
    }
    void resetBuffers();
    void unblockAll();
    void holdBack(QTPTransport* reader);
    void liftBlocksOnOthers();
    void socketError(const char* prefix, const char* fallback, int error, u32 code);
    void appendToSendQueue(const char* bytes, i32 n, i32 span);
    static void readById(i32 id);
    // A new connection: nothing queued or written on it yet.
    void beginConnection();
    // Drops the records of messages written whole.
    void forgetWritten();
    // At a close: what was queued and not written is kept to be said
    // (sayLost) once the reason of the close is known.
    void noteLost();
    void sayLost();
    friend struct QTPTransportHold;

    u8 m_destroyed = 0;
    i32 m_refs = 1;
    QTPStatus m_status;
    QTPStatus m_close_status;
    u32 m_sequence = 1;
    u8 m_listening = 0;
    i32 m_listen_socket = -1;
    u8 m_accept_pending = 0;
    u8 m_connected = 0;
    i32 m_socket = -1;
    u8 m_no_shutdown = 0;
    char m_peer_addr[NAME_SIZE] = {};
    char m_peer_host[NAME_SIZE] = {};
    char m_local_addr[NAME_SIZE] = {};
    u8 m_sent_any = 0;
    u32 m_last_kind = 0;
    u32 m_last_index = 0;
    QTPByteQueue m_send;
    QTPByteQueue m_recv;
    u8 m_incomplete = 0;
    u8 m_queue_full_told = 0;  // the refusal of a full queue was reported
    // Since when (monotonic milliseconds) the queued bytes have waited with
    // none written; 0 while nothing is queued.
    u64 m_write_waiting_since = 0;
    QTPDelivery* m_delivery = nullptr;
    QTPForwarder* m_forwarder = nullptr;
    u8 m_direct = 0;
    i32* m_peer_start = nullptr;
    i32* m_peer_length = nullptr;
    i32* m_peer_capacity = nullptr;
    char** m_peer_bytes = nullptr;
    QTPKickFn m_kick = nullptr;
    i32 m_kick_arg = 0;
    std::set<QTPTransport*> m_blocked_by;
    std::set<QTPTransport*> m_blocking;
    i32 m_id = 0;
    // The peer has finished writing; answers still to come keep the
    // connection open; frames being handled now; operations under way that
    // may close the transport (the outermost says what a close lost).
    u8 m_read_ended = 0;
    i32 m_keep_open = 0;
    i32 m_delivering = 0;
    i32 m_hold_depth = 0;
    // The connection (counted from 1), the bytes queued on it, the queued
    // messages not yet written whole (the end of each and its name); and
    // the last connection closed with the bytes written on it.
    struct QueuedRecord {
        u64 end;
        const char* name;
    };
    u32 m_connection = 0;
    u64 m_queued_total = 0;
    std::deque<QueuedRecord> m_queued_records;
    u32 m_closed_connection = 0;
    u64 m_closed_written = 0;
    // What the last close left unwritten, to be said (empty: nothing).
    std::string m_lost;
};

// Connects one transport to the process's event loop. Holds a reference on
// the transport and registers with IdleNotifier::get() when there is one;
// the destructor unregisters and releases. Once the transport is dead the
// listener unregisters itself (its pending-work hook), which also drops the
// peer once the transport's write limit has passed.
class QTPSocketListener : public SocketListener {
public:
    explicit QTPSocketListener(QTPTransport* transport);
    ~QTPSocketListener() override;

    QTPTransport* transport() const { return m_transport; }
    bool isRegistered() const { return m_registered; }

    bool isValid() override;
    i32 getSocket() override;
    bool wantsRead() override;
    bool wantsWrite() override;
    bool wantsException() override { return false; }
    bool hasBufferedInput() override;
    // The transport is dead, or its write limit has passed.
    bool hasPendingOutput() override;
    bool needsBlockingRestored() override { return false; }
    void onReadable() override;
    void onWritable() override;
    void onException() override {}
    void onBufferedInput() override;
    // Drops a transport whose write limit has passed; unregisters a dead one.
    void onPending() override;

private:
    QTPTransport* m_transport;
    bool m_registered = false;
};
