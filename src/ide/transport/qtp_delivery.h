// Message delivery of a transport: how a received message finds the
// listener that handles it, how a reply finds the call waiting for it, and
// whether a message may be handled now while the process is itself inside a
// handler or a wait (call chains).
//
// One QTPMessageDelivery per transport (installed as the transport's delivery
// factory when this file is linked); the chain stack and the depth counters
// are process-wide. Single-threaded: waiting means nested servicing, so
// delivery can happen inside a wait.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "base/gen_types.h"
#include "ide/transport/qtp_message.h"
#include "ide/transport/qtp_transport.h"

// The interface through which a transport hands messages to their owners.
class ResponseListener {
public:
    virtual ~ResponseListener() {}
    // true when the message was taken care of; false has the transport
    // postpone it. owned: exactly one listener and no wait for it.
    virtual bool handle(QTPMessage* message, bool owned) = 0;
    virtual const char* groupName() = 0;
    // For kinds 14 and 15 the receive-table name, otherwise null.
    virtual const char* messageName(u32 kind, u32 index) = 0;
    // A message this listener postponed is thrown away without being
    // handled (its connection closed); the transport destroys it afterwards.
    virtual void dropped(QTPMessage* /*message*/) {}
};

// {sender_rn, receiver_rn, kind}, compared word by word.
struct QTPListenerKey {
    i32 sender_rn;
    i32 receiver_rn;
    i32 kind;
    bool operator<(const QTPListenerKey& o) const {
        if (sender_rn != o.sender_rn) return sender_rn < o.sender_rn;
        if (receiver_rn != o.receiver_rn) return receiver_rn < o.receiver_rn;
        return kind < o.kind;
    }
};

class QTPMessageDelivery : public QTPDelivery {
public:
    QTPMessageDelivery();
    ~QTPMessageDelivery() override;
    void deliver(QTPTransport* transport, QTPMessage* message) override;
    void deliverDelayed(QTPTransport* transport) override;
    bool hasDeliverableDelayed(QTPTransport* transport) override;
    void connectionReset(QTPTransport* transport) override;
    bool sendInProgress() override;
    bool hasDelayed(QTPTransport* transport) override;

    // The oldest reply with that reply_sequence, taken out of the list; null
    // when none.
    QTPMessage* takeReply(u32 sequence);
    // Takes a sync pair {a, b} out of the list; true when there was one.
    bool takeSyncPair(u32 a, u32 b);
    // Throws away the postponed messages from sender_rn to receiver_rn (all
    // of them when both are -1), telling each one's listener.
    void dropDelayed(i32 sender_rn, i32 receiver_rn);

    // Bounds on what is kept without anyone asking for it: unclaimed
    // messages, and replies nobody waits for, by their count and by their
    // frame bytes. Beyond a bound the oldest are dropped with a warning; the
    // one just received is kept whatever its size (a reply may come before
    // its wait begins), so each list holds at most its byte bound plus one
    // largest frame.
    static size_t maxUnclaimed();
    static size_t maxUnansweredReplies();
    static void setLimits(size_t unclaimed, size_t replies);  // 0: the defaults
    enum : size_t { DEFAULT_MAX_UNCLAIMED = 1024, DEFAULT_MAX_REPLIES = 1024 };
    static size_t maxUnclaimedBytes();
    static size_t maxUnansweredReplyBytes();
    static void setByteLimits(size_t unclaimed, size_t replies);  // 0: the defaults
    enum : size_t { DEFAULT_MAX_UNCLAIMED_BYTES = 4 * 1024 * 1024, DEFAULT_MAX_REPLY_BYTES = 4 * 1024 * 1024 };
    // The same bound on what all transports of the process hold together:
    // beyond it the transport holding the most bytes drops its oldest held
    // messages first (the one just received, and replies being waited for,
    // stay), so that many connections do not each keep their share.
    static size_t maxHeldBytesTotal();
    static void setTotalByteLimit(size_t bytes);  // 0: the default
    enum : size_t { DEFAULT_MAX_HELD_BYTES_TOTAL = 16 * 1024 * 1024 };
    // Frame bytes held now by all transports (their unclaimed messages and
    // replies), and the messages dropped for the bound of all of them.
    static u64 heldBytesTotal();
    static u64 droppedForTotal();
    u64 droppedUnclaimed = 0;
    u64 droppedReplies = 0;
    u64 unclaimedBytes = 0;  // frame bytes of the unclaimed messages
    u64 replyBytes = 0;      // frame bytes of the replies (awaited ones too)
    // Bound on messages postponed while the process waits (their count and
    // their frame bytes): a peer that goes on sending beyond it is dropped,
    // the transport closed with "[deliver]: too many messages from the peer
    // are waiting to be handled".
    static size_t maxDelayed();
    static size_t maxDelayedBytes();
    static void setDelayedLimits(size_t count, size_t bytes);  // 0: the defaults
    enum : size_t { DEFAULT_MAX_DELAYED = 4096, DEFAULT_MAX_DELAYED_BYTES = 32 * 1024 * 1024 };
    u64 delayedBytes = 0;  // frame bytes of the postponed messages
    void addDelayed(QTPMessage* message);
    // Takes the message at it out of the postponed list.
    std::deque<QTPMessage*>::iterator takeDelayed(std::deque<QTPMessage*>::iterator it);
    // Keeps a message nobody listens for / a reply, dropping the oldest held
    // ones beyond the bounds.
    void addUnclaimed(QTPMessage* message);
    void addReply(QTPMessage* message);
    // Takes the message at it out of the unclaimed list.
    std::deque<QTPMessage*>::iterator takeUnclaimed(std::deque<QTPMessage*>::iterator it);
    // Takes the reply at it out of the reply list.
    std::deque<QTPMessage*>::iterator takeReplyAt(std::deque<QTPMessage*>::iterator it);

    std::multimap<QTPListenerKey, ResponseListener*> listeners;
    std::deque<QTPMessage*> replies;    // reply_sequence != 0, oldest first
    std::deque<QTPMessage*> unclaimed;  // no listener, reply_sequence 0
    std::deque<QTPMessage*> delayed;    // postponed by a listener, oldest first
    std::multiset<u32> awaited;         // sequences being waited for
    std::deque<std::pair<u32, u32>> syncPairs;  // newest first

private:
    // Drops held messages of the transports that hold the most until all
    // of them together are within their bound, or nothing but `keep` and
    // awaited replies is left.
    static void trimTotal(const QTPMessage* keep);
    // The oldest held message that the bound of all transports may drop
    // (not `keep`, not an awaited reply) in the list holding more bytes
    // (the other when that has none); false when there is none.
    bool oldestDroppable(const QTPMessage* keep, bool* reply, std::deque<QTPMessage*>::iterator* at);
};

// The message delivery of a transport; null when the transport was made
// without it.
QTPMessageDelivery* qtp_message_delivery(QTPTransport* transport);
// Installs QTPMessageDelivery as the delivery factory (done at start-up when
// this file is linked; harmless to repeat).
void qtp_install_delivery();

// One entry of the process's call-chain stack.
struct QTPChainEntry {
    u16 origin = 0;
    u16 chain = 0;
    u16 depth = 0;
    u32 flags = 0;
};

// Process-wide call state.
struct QTPCallState {
    std::vector<QTPChainEntry> stack;  // top at the back
    QTPChainEntry base;                // used when the stack is empty
    u16 counter = 0;                   // last chain number given
    i32 messageDepth = 0;              // handlers and reply waits in progress
    i32 sendingDepth = 0;              // blocking writes in progress
    i32 exclusiveCount = 0;            // reply waits for exclusive messages
};
QTPCallState& qtp_call_state();

// Raise / lower the message depth (fatal when it would go negative).
void qtp_raise_message_depth();
void qtp_lower_message_depth();
// Push the chain entry of a message; pop the top entry.
void qtp_push_chain(const QTPMessage* message);
void qtp_pop_chain();
i32 qtp_message_depth();

// While it lives and is active, the message depth is one higher (nothing
// while no transport exists).
class MessageDepthGuard {
public:
    explicit MessageDepthGuard(bool active = true);
    ~MessageDepthGuard();
    MessageDepthGuard(const MessageDepthGuard&) = delete;
    MessageDepthGuard& operator=(const MessageDepthGuard&) = delete;

private:
    bool m_active;
};
