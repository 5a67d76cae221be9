// Message delivery, call chains and waits of QTPTransport.
#include "ide/transport/qtp_delivery.h"

#include <algorithm>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/kitel.h"
#include "util/ut_retry.h"

namespace {

// Builds the delivery every transport gets once this factory is installed; the transport argument
// is not used.
QTPDelivery* makeDelivery(QTPTransport*) { return new QTPMessageDelivery; }

// A file-scope object whose constructor installs the factory while the program starts, before main
// runs.
struct Installer {
    Installer() { qtp_install_delivery(); }
};
Installer g_installer;

// Copies the transport's status to the caller's object, skipping a null pointer and the
// transport's own status object, which would be copied onto itself.
void copyStatus(QTPTransport* t, QTPStatus* out) {
    if (out && out != &t->statusRef()) *out = t->status();
}

}  // namespace

void qtp_install_delivery() { QTPTransport::setDeliveryFactory(makeDelivery); }

// Null for a null transport and for a transport whose delivery is of another class, so every
// caller below checks the result.
QTPMessageDelivery* qtp_message_delivery(QTPTransport* t) {
    return t ? dynamic_cast<QTPMessageDelivery*>(t->delivery()) : nullptr;
}

// ---------------------------------------------------------------------------
// Process-wide call state
// ---------------------------------------------------------------------------

QTPCallState& qtp_call_state() {
    // One call state for the whole process, built on first use and shared by all transports:
    // message depth, chain stack, chain counter and wait counts.
    static QTPCallState state;
    return state;
}

void qtp_raise_message_depth() {
    QTPCallState& s = qtp_call_state();
    // A depth that is negative already means raises and lowers did not pair up; the process stops
    // rather than go on counting.
    if (s.messageDepth < 0) gen_fatal(1, "Incrementing with negative message depth! %d", s.messageDepth);
    s.messageDepth++;
}

void qtp_lower_message_depth() {
    QTPCallState& s = qtp_call_state();
    // Checked before the decrement: lowering from 0 would give -1, so that is fatal.
    if (s.messageDepth - 1 < 0) gen_fatal(1, "Decrement with negative message depth! %d", s.messageDepth - 1);
    s.messageDepth--;
}

i32 qtp_message_depth() { return qtp_call_state().messageDepth; }

// The 32-bit chain is split into origin (high half) and chain number (low half), e.g. 0x00030007
// gives origin 3 and chain 7; the depth keeps only its low 16 bits.
void qtp_push_chain(const QTPMessage* m) {
    QTPChainEntry e;
    e.origin = u16(m->chain >> 16);
    e.chain = u16(m->chain & 0xFFFF);
    e.depth = u16(m->depth & 0xFFFF);
    e.flags = m->flags;
    qtp_call_state().stack.push_back(e);
}

void qtp_pop_chain() {
    QTPCallState& s = qtp_call_state();
    if (!s.stack.empty()) s.stack.pop_back();
    // With no chain open, the base chain number is reset to 0, which is what a reply made outside
    // any chain carries.
    if (s.stack.empty()) s.base.chain = 0;
}

// Counts only when asked and while at least one transport lives; the same flag decides the
// decrement in the destructor, so raise and lower always pair.
MessageDepthGuard::MessageDepthGuard(bool active) : m_active(active && QTPTransport::liveCount() > 0) {
    if (m_active) qtp_raise_message_depth();
}

MessageDepthGuard::~MessageDepthGuard() {
    if (m_active) qtp_lower_message_depth();
}

// The origin becomes the high half of the chain word of top-level requests and of replies made
// outside a chain.
void QTPTransport::setChainOrigin(u16 origin) { qtp_call_state().base.origin = origin; }

// ---------------------------------------------------------------------------
// Per-transport delivery state
// ---------------------------------------------------------------------------

namespace {
// Every delivery of the process, and the frame bytes they hold together.
std::vector<QTPMessageDelivery*>& allDeliveries() {
    // Every live delivery, so trimTotal can pick which connection to drop from.
    static std::vector<QTPMessageDelivery*> list;
    return list;
}
// Frame bytes held in the unclaimed and reply lists of all deliveries; postponed messages are not
// counted here.
u64 g_held_total = 0;
u64 g_dropped_for_total = 0;
size_t g_max_held_total = QTPMessageDelivery::DEFAULT_MAX_HELD_BYTES_TOTAL;
}  // namespace

// Registered on construction and removed in the destructor, so the list holds no dead deliveries.
QTPMessageDelivery::QTPMessageDelivery() { allDeliveries().push_back(this); }

QTPMessageDelivery::~QTPMessageDelivery() {
    auto& all = allDeliveries();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    // Takes this delivery's share out of the process total before its messages are destroyed.
    g_held_total -= unclaimedBytes + replyBytes;
    for (QTPMessage* m : replies) m->destroy();
    for (QTPMessage* m : unclaimed) m->destroy();
    for (QTPMessage* m : delayed) m->destroy();
}

// True while any transport of the process is inside a send loop, not only this one.
bool QTPMessageDelivery::sendInProgress() { return qtp_call_state().sendingDepth >= 1; }

bool QTPMessageDelivery::hasDelayed(QTPTransport*) { return !delayed.empty(); }

// Stored replies and awaited sequences end with the connection, and every postponed message is
// dropped; unclaimed messages are kept.
void QTPMessageDelivery::connectionReset(QTPTransport*) {
    for (QTPMessage* m : replies) m->destroy();
    replies.clear();
    g_held_total -= replyBytes;
    replyBytes = 0;
    awaited.clear();
    dropDelayed(-1, -1);
}

// The pair (-1, -1) matches every postponed message; any other pair must match both RNs exactly.
void QTPMessageDelivery::dropDelayed(i32 sender_rn, i32 receiver_rn) {
    std::vector<QTPMessage*> gone;
    for (auto it = delayed.begin(); it != delayed.end();) {
        QTPMessage* m = *it;
        if ((sender_rn == -1 && receiver_rn == -1) ||
            (i32(m->sender_rn) == sender_rn && i32(m->receiver_rn) == receiver_rn)) {
            gone.push_back(m);
            it = takeDelayed(it);
        } else {
            ++it;
        }
    }
    // Listeners are told after the list is consistent again: telling one may
    // release its endpoint, and with it this delivery's transport.
    std::vector<std::pair<ResponseListener*, QTPMessage*>> tell;
    for (QTPMessage* m : gone) {
        // Only the first listener registered for the message's RNs and kind is told; the message
        // is destroyed whether or not one was found.
        QTPListenerKey key{i32(m->sender_rn), i32(m->receiver_rn), i32(m->kind)};
        auto range = listeners.equal_range(key);
        tell.emplace_back(range.first != range.second ? range.first->second : nullptr, m);
    }
    for (auto& [listener, m] : tell) {
        if (listener) listener->dropped(m);
        m->destroy();
    }
}

namespace {
// Process-wide bounds; each setter below treats 0 as a request for the default.
size_t g_max_unclaimed = QTPMessageDelivery::DEFAULT_MAX_UNCLAIMED;
size_t g_max_replies = QTPMessageDelivery::DEFAULT_MAX_REPLIES;
size_t g_max_unclaimed_bytes = QTPMessageDelivery::DEFAULT_MAX_UNCLAIMED_BYTES;
size_t g_max_reply_bytes = QTPMessageDelivery::DEFAULT_MAX_REPLY_BYTES;
size_t g_max_delayed = QTPMessageDelivery::DEFAULT_MAX_DELAYED;
size_t g_max_delayed_bytes = QTPMessageDelivery::DEFAULT_MAX_DELAYED_BYTES;

// The size a message counts for against the byte bounds, e.g. a 16-byte header and a 100-byte body
// count 116.
u64 frameOf(const QTPMessage* m) { return u64(m->header_size) + m->body_size; }

// What a bound counts, in the warning of its drops.
const char* const kByCount = "";
const char* const kByBytes = "bytes of them ";
const char* const kByBytesOfAll = "bytes of them on all connections ";

// The first drop and then every 1024th is told, with the bound that made it
// (a count, bytes, or bytes of all connections); each one goes to the event
// log.
void noteDrop(u64 n, const char* what, const QTPMessage* m, size_t limit, const char* counted) {
    // Every drop reaches the event log; the warning only for the 1st, 1024th, 2048th and so on.
    KITEL_LogPrintf("QTPDelivery", "Dropped %s message (kind 0x%x, index %u, RNs %u->%u, sequence %u, %llu bytes)",
                    what, m->kind, m->index, m->sender_rn, m->receiver_rn, m->sequence,
                    (unsigned long long)frameOf(m));
    if (n == 1 || n % 1024 == 0)
        gen_warning("Dropping %s messages: more than %zu %sare kept (%llu dropped so far).", what, limit, counted,
                    (unsigned long long)n);
}
}  // namespace

size_t QTPMessageDelivery::maxUnclaimed() { return g_max_unclaimed; }
size_t QTPMessageDelivery::maxUnansweredReplies() { return g_max_replies; }
void QTPMessageDelivery::setLimits(size_t unclaimed, size_t replies) {
    g_max_unclaimed = unclaimed ? unclaimed : DEFAULT_MAX_UNCLAIMED;
    g_max_replies = replies ? replies : DEFAULT_MAX_REPLIES;
}

size_t QTPMessageDelivery::maxUnclaimedBytes() { return g_max_unclaimed_bytes; }
size_t QTPMessageDelivery::maxUnansweredReplyBytes() { return g_max_reply_bytes; }
void QTPMessageDelivery::setByteLimits(size_t unclaimed, size_t replies) {
    g_max_unclaimed_bytes = unclaimed ? unclaimed : DEFAULT_MAX_UNCLAIMED_BYTES;
    g_max_reply_bytes = replies ? replies : DEFAULT_MAX_REPLY_BYTES;
}

size_t QTPMessageDelivery::maxHeldBytesTotal() { return g_max_held_total; }
void QTPMessageDelivery::setTotalByteLimit(size_t bytes) {
    g_max_held_total = bytes ? bytes : DEFAULT_MAX_HELD_BYTES_TOTAL;
}
u64 QTPMessageDelivery::heldBytesTotal() { return g_held_total; }
u64 QTPMessageDelivery::droppedForTotal() { return g_dropped_for_total; }

size_t QTPMessageDelivery::maxDelayed() { return g_max_delayed; }
size_t QTPMessageDelivery::maxDelayedBytes() { return g_max_delayed_bytes; }
void QTPMessageDelivery::setDelayedLimits(size_t count, size_t bytes) {
    g_max_delayed = count ? count : DEFAULT_MAX_DELAYED;
    g_max_delayed_bytes = bytes ? bytes : DEFAULT_MAX_DELAYED_BYTES;
}

// Only the per-delivery count and bytes grow here; the bound on them is checked in deliver.
void QTPMessageDelivery::addDelayed(QTPMessage* m) {
    delayed.push_back(m);
    delayedBytes += frameOf(m);
}

// Returns the next position so callers can erase while walking the list; the message is not
// destroyed.
std::deque<QTPMessage*>::iterator QTPMessageDelivery::takeDelayed(std::deque<QTPMessage*>::iterator it) {
    delayedBytes -= frameOf(*it);
    return delayed.erase(it);
}

// Oldest messages are dropped while a bound is exceeded, but the last one left, which is m, always
// stays, even when it alone is over the byte bound; with a bound of 3, adding a 4th drops the
// first.
void QTPMessageDelivery::addUnclaimed(QTPMessage* m) {
    unclaimed.push_back(m);
    unclaimedBytes += frameOf(m);
    g_held_total += frameOf(m);
    while (unclaimed.size() > 1 && (unclaimed.size() > g_max_unclaimed || unclaimedBytes > g_max_unclaimed_bytes)) {
        const bool byCount = unclaimed.size() > g_max_unclaimed;
        QTPMessage* old = unclaimed.front();
        takeUnclaimed(unclaimed.begin());
        noteDrop(++droppedUnclaimed, "unclaimed", old, byCount ? g_max_unclaimed : g_max_unclaimed_bytes,
                 byCount ? kByCount : kByBytes);
        old->destroy();
    }
    // The process-wide bound is checked afterwards, with m protected from it too.
    trimTotal(m);
}

// Takes the message out of both byte counts; the caller then owns it.
std::deque<QTPMessage*>::iterator QTPMessageDelivery::takeUnclaimed(std::deque<QTPMessage*>::iterator it) {
    unclaimedBytes -= frameOf(*it);
    g_held_total -= frameOf(*it);
    return unclaimed.erase(it);
}

std::deque<QTPMessage*>::iterator QTPMessageDelivery::takeReplyAt(std::deque<QTPMessage*>::iterator it) {
    replyBytes -= frameOf(*it);
    g_held_total -= frameOf(*it);
    return replies.erase(it);
}

// Candidates are the oldest unclaimed message and the oldest reply nobody awaits, both other than
// keep; the reply is taken only when there is no unclaimed one or the replies hold more bytes,
// e.g. 800 reply bytes against 500 unclaimed picks the reply.
bool QTPMessageDelivery::oldestDroppable(const QTPMessage* keep, bool* reply,
                                         std::deque<QTPMessage*>::iterator* at) {
    auto firstUnclaimed = [&] {
        for (auto it = unclaimed.begin(); it != unclaimed.end(); ++it)
            if (*it != keep) return it;
        return unclaimed.end();
    };
    auto firstReply = [&] {
        for (auto it = replies.begin(); it != replies.end(); ++it)
            if (*it != keep && !awaited.count((*it)->reply_sequence)) return it;
        return replies.end();
    };
    const auto u = firstUnclaimed();
    const auto r = firstReply();
    const bool haveU = u != unclaimed.end(), haveR = r != replies.end();
    if (!haveU && !haveR) return false;
    *reply = haveR && (!haveU || replyBytes > unclaimedBytes);
    *at = *reply ? r : u;
    return true;
}

// Each round drops one message from the delivery holding the most bytes that still has something
// droppable; when none has, it stops and the total may stay over the bound.
void QTPMessageDelivery::trimTotal(const QTPMessage* keep) {
    while (g_held_total > g_max_held_total) {
        QTPMessageDelivery* from = nullptr;
        bool reply = false;
        std::deque<QTPMessage*>::iterator at;
        for (QTPMessageDelivery* d : allDeliveries()) {
            bool r = false;
            std::deque<QTPMessage*>::iterator it;
            if ((!from || d->unclaimedBytes + d->replyBytes > from->unclaimedBytes + from->replyBytes) &&
                d->oldestDroppable(keep, &r, &it)) {
                from = d;
                reply = r;
                at = it;
            }
        }
        if (!from) return;
        QTPMessage* old = *at;
        if (reply)
            from->takeReplyAt(at);
        else
            from->takeUnclaimed(at);
        noteDrop(++g_dropped_for_total, reply ? "unanswered reply" : "unclaimed", old, g_max_held_total,
                 kByBytesOfAll);
        old->destroy();
    }
}

// Only replies nobody awaits count against the bounds, and the newly added one is never dropped;
// e.g. with a bound of 2 and three unawaited replies, the oldest one other than m goes.
void QTPMessageDelivery::addReply(QTPMessage* m) {
    replies.push_back(m);
    replyBytes += frameOf(m);
    g_held_total += frameOf(m);
    // Replies nobody waits for are the ones that can pile up.
    size_t count = 0;
    u64 bytes = 0;
    for (QTPMessage* r : replies) {
        if (awaited.count(r->reply_sequence)) continue;
        count++;
        bytes += frameOf(r);
    }
    for (auto it = replies.begin(); it != replies.end() && (count > g_max_replies || bytes > g_max_reply_bytes);) {
        QTPMessage* r = *it;
        if (r == m || awaited.count(r->reply_sequence)) {
            ++it;
            continue;
        }
        const bool byCount = count > g_max_replies;
        noteDrop(++droppedReplies, "unanswered reply", r, byCount ? g_max_replies : g_max_reply_bytes,
                 byCount ? kByCount : kByBytes);
        count--;
        bytes -= frameOf(r);
        it = takeReplyAt(it);
        r->destroy();
    }
    trimTotal(m);
}

// The first stored reply for the sequence; it leaves the byte counts and the caller owns it.
QTPMessage* QTPMessageDelivery::takeReply(u32 sequence) {
    for (auto it = replies.begin(); it != replies.end(); ++it) {
        if ((*it)->reply_sequence == sequence) {
            QTPMessage* m = *it;
            takeReplyAt(it);
            return m;
        }
    }
    return nullptr;
}

// Sync pairs are added at the front, so the most recent matching one is taken first; each is taken
// once.
bool QTPMessageDelivery::takeSyncPair(u32 a, u32 b) {
    for (auto it = syncPairs.begin(); it != syncPairs.end(); ++it) {
        if (it->first == a && it->second == b) {
            syncPairs.erase(it);
            return true;
        }
    }
    return false;
}

void QTPMessageDelivery::deliver(QTPTransport* transport, QTPMessage* m) { transport->deliver(m); }

bool QTPMessageDelivery::hasDeliverableDelayed(QTPTransport* transport) {
    for (QTPMessage* m : delayed)
        if (transport->isDeliverable(m)) return true;
    return false;
}

// A snapshot is walked because deliver may postpone, remove or add messages; a message no longer
// in the list has been taken meanwhile and is skipped.
void QTPMessageDelivery::deliverDelayed(QTPTransport* transport) {
    // A transport held back takes no message until its queue has drained,
    // postponed ones included.
    if (delayed.empty() || sendInProgress() || transport->isHeldBack()) return;
    // Each postponed message gets one attempt per parse, oldest first; a
    // handler may postpone it again (it goes to the back) or add others.
    std::vector<QTPMessage*> snapshot(delayed.begin(), delayed.end());
    for (QTPMessage* m : snapshot) {
        auto it = std::find(delayed.begin(), delayed.end(), m);
        if (it == delayed.end()) continue;
        if (!transport->isDeliverable(m)) continue;
        takeDelayed(it);
        transport->deliver(m);
        // Delivery stops once the transport is destroyed or held back; what is left waits for the
        // next call.
        if (transport->isDestroyed() || transport->isHeldBack()) return;
    }
}

// ---------------------------------------------------------------------------
// Transport operations
// ---------------------------------------------------------------------------

void QTPTransport::addListener(u32 sender_rn, u32 receiver_rn, ResponseListener* listener, u32 kind) {
    QTPMessageDelivery* d = qtp_message_delivery(this);
    if (!listener || !d) return;
    // Several listeners may share one key; deliver treats one and several differently.
    d->listeners.emplace(QTPListenerKey{i32(sender_rn), i32(receiver_rn), i32(kind)}, listener);
}

// Removes every registration of the listener, whatever its key.
void QTPTransport::removeListener(ResponseListener* listener) {
    QTPMessageDelivery* d = qtp_message_delivery(this);
    if (!d) return;
    for (auto it = d->listeners.begin(); it != d->listeners.end();) {
        if (it->second == listener)
            it = d->listeners.erase(it);
        else
            ++it;
    }
}

// A request outside any chain starts a new chain from the process counter, skipping 0, at depth 1;
// inside a chain it takes the innermost chain and one more than its depth.
QTPMessage* QTPTransport::newRequest(u32 sender_rn, u32 receiver_rn, u32 kind, u32 index, u32 flags) {
    QTPCallState& s = qtp_call_state();
    QTPChainEntry e;
    if (s.stack.empty()) {
        if (++s.counter == 0) ++s.counter;
        s.base.chain = s.counter;
        e = s.base;
        e.depth = 0;
    } else {
        e = s.stack.back();
    }
    u32 chain = u32(e.origin) << 16 | e.chain;
    return new QTPMessage(sender_rn, receiver_rn, kind, index, 0, flags, chain, u32(e.depth) + 1);
}

// A reply carries the chain and depth of the message being handled, or the base chain at depth 0
// outside any chain; its index is all ones.
QTPMessage* QTPTransport::newReply(u32 sender_rn, u32 receiver_rn, u32 reply_sequence, u32 flags) {
    QTPCallState& s = qtp_call_state();
    QTPChainEntry e = s.stack.empty() ? s.base : s.stack.back();
    if (s.stack.empty()) e.depth = 0;
    u32 chain = u32(e.origin) << 16 | e.chain;
    return new QTPMessage(sender_rn, receiver_rn, QTP_KIND_REPLY, 0xFFFFFFFFu, reply_sequence, flags, chain,
                          e.depth);
}

// A successful request that is not one-way leaves the message depth raised and its chain pushed;
// awaitResponse undoes both, so it must follow. While sendingDepth is raised isDeliverable refuses
// every message. Without a retry handler the loop ends only once the data is written or the status
// fails.
u32 QTPTransport::sendMessage(QTPMessage* m, RetryHandler* rt, QTPStatus* status) {
    u32 seq = enqueueMessage(m, nullptr);
    if (seq == 0) {
        copyStatus(this, status);
        return 0;
    }
    QTPCallState& s = qtp_call_state();
    qtp_raise_message_depth();
    qtp_push_chain(m);
    u32 result = seq;
    if (m_direct && m_kick) {
        kick();
    } else {
        s.sendingDepth++;
        handleWrite(nullptr);
        if (!m_status.ok()) result = 0;
        if (m_status.ok() && m_send.length > 0) {
            if (rt) rt->start();
            while (m_status.ok() && m_send.length > 0) {
                if (rt)
                    rt->wait();
                else
                    serviceOnce(10000, nullptr);
                if (!m_status.ok() || m_send.length == 0) break;
                if (rt && !rt->retryOp()) break;
            }
            if (rt) rt->finish();
            if (!m_status.ok()) {
                result = 0;
            } else if (m_send.length > 0) {
                m_status.set(QTP_ERR_TIMEOUT, "[sendMessage]: reached timeout while waiting to send message");
                result = 0;
            }
        }
        s.sendingDepth--;
    }
    // A failed or one-way send gets no awaitResponse, so the raise and push are undone here.
    if (result == 0 || (m->flags & QTP_FLAG_ONE_WAY)) {
        qtp_lower_message_depth();
        qtp_pop_chain();
    }
    copyStatus(this, status);
    // The sequence is what the caller waits for; a failed write is in the
    // status and the result 0.
    return result;
}

// Touches neither message depth nor chain; at most attempts writes are tried, and the sequence is
// returned even when some data is still unsent.
u32 QTPTransport::enqueueAndFlush(QTPMessage* m, int attempts, QTPStatus* status, bool reserved) {
    m_status.clear();
    u32 seq = enqueueMessage(m, nullptr, reserved);
    if (seq != 0) {
        if (m_direct && m_kick) {
            kick();
        } else {
            QTPCallState& s = qtp_call_state();
            s.sendingDepth++;
            for (int i = 0; i < attempts && m_send.length > 0 && m_status.ok(); i++) handleWrite(nullptr);
            s.sendingDepth--;
        }
    }
    copyStatus(this, status);
    return seq;
}

// Each return path lowers the depth and pops the chain that sendMessage left, also when the reply
// was stored already.
QTPMessage* QTPTransport::awaitResponse(u32 sequence, RetryHandler* rt, RetryCondition* condition,
                                        QTPStatus* status) {
    m_status.clear();
    QTPCallState& s = qtp_call_state();
    QTPMessageDelivery* d = qtp_message_delivery(this);
    QTPMessage* reply = d ? d->takeReply(sequence) : nullptr;
    if (!reply && d) {
        // While an exclusive chain waits, isDeliverable holds back messages of other chains.
        bool exclusive = !s.stack.empty() && (s.stack.back().flags & QTP_FLAG_EXCLUSIVE);
        if (exclusive) s.exclusiveCount++;
        // An awaited sequence makes deliver store its reply even when a listener handles it, and
        // keeps addReply from dropping it.
        d->awaited.insert(sequence);
        bool installed = false;
        if (rt && condition) installed = rt->installCondition(condition);
        if (rt) rt->start();
        // Hold the transport: a handler run inside the wait may release it.
        ref();
        while (true) {
            if (rt)
                rt->wait();
            else
                serviceOnce(10000, nullptr);
            if (m_status.ok()) reply = d->takeReply(sequence);
            if (!m_status.ok() || reply || isDead()) break;
            if (rt && !rt->retryOp()) break;
        }
        if (rt) rt->finish();
        // Removes the one entry this wait inserted.
        auto it = d->awaited.find(sequence);
        if (it != d->awaited.end()) d->awaited.erase(it);
        if (installed) rt->removeCondition(condition);
        if (exclusive) s.exclusiveCount--;
        // Without a reply and with no error noted, a dead connection and an expired wait are told
        // apart.
        if (!reply && m_status.ok()) {
            if (isDead())
                m_status.set(QTP_ERR_CLOSED, "[awaitResponse]: connection closed while waiting to receive response");
            else
                m_status.set(QTP_ERR_TIMEOUT, "[awaitResponse]: reached timeout while waiting to receive response");
        }
        copyStatus(this, status);
        qtp_lower_message_depth();
        qtp_pop_chain();
        release();
        return reply;
    }
    // Only the case without a delivery is an error; a reply stored before the wait returns at
    // once.
    if (!reply) m_status.set(QTP_ERR_STATE, "[awaitResponse]: transport has no message delivery");
    copyStatus(this, status);
    qtp_lower_message_depth();
    qtp_pop_chain();
    return reply;
}

// The oldest unclaimed message matching RNs and kind goes through deliver again; with no listener
// it is stored once more.
bool QTPTransport::claimMessage(u32 sender_rn, u32 receiver_rn, u32 kind) {
    QTPMessageDelivery* d = qtp_message_delivery(this);
    if (!d) return false;
    for (auto it = d->unclaimed.begin(); it != d->unclaimed.end(); ++it) {
        QTPMessage* m = *it;
        if (m->sender_rn == sender_rn && m->receiver_rn == receiver_rn && m->kind == kind) {
            d->takeUnclaimed(it);
            deliver(m);
            return true;
        }
    }
    return false;
}

// Nothing while any send loop runs, and everything while no message is being handled; replies
// always pass.
bool QTPTransport::isDeliverable(QTPMessage* m) {
    QTPCallState& s = qtp_call_state();
    if (s.sendingDepth >= 1) return false;
    if (s.messageDepth == 0) return true;
    if (m->reply_sequence != 0) return true;
    if (QTPMessageDelivery* d = qtp_message_delivery(this)) {
        // A request waits while a reply from the same sender at the same depth is still stored.
        for (QTPMessage* r : d->replies)
            if (r->sender_rn == m->sender_rn && (r->depth & 0xFFFF) == (m->depth & 0xFFFF)) return false;
    }
    // Chain-bound messages, and any message while an exclusive wait runs, must belong to the
    // innermost chain and lie deeper; e.g. with the top at origin 3, chain 7, depth 2, a message
    // of chain 0x00030007 at depth 3 passes and at depth 2 does not. The immediate flag skips
    // this.
    if (!(m->flags & QTP_FLAG_IMMEDIATE) && ((m->flags & QTP_FLAG_CHAIN_BOUND) || s.exclusiveCount != 0)) {
        if (s.stack.empty()) return false;
        const QTPChainEntry& top = s.stack.back();
        return top.origin == u16(m->chain >> 16) && top.chain == u16(m->chain & 0xFFFF) &&
               u16(m->depth & 0xFFFF) > top.depth;
    }
    return true;
}

void QTPTransport::deliver(QTPMessage* m) {
    QTPMessageDelivery* d = qtp_message_delivery(this);
    if (!d) {
        m->destroy();
        return;
    }
    if (m->kind == QTP_KIND_DROP) {
        m->destroy();
        return;
    }
    if (m->kind == QTP_KIND_SYNC) {
        d->syncPairs.emplace_front(m->sender_rn, m->receiver_rn);
        m->destroy();
        return;
    }
    if (m->kind == QTP_KIND_CHANNEL) {
        gen_warning("Channels are not supported.");
        m->destroy();
        return;
    }
    // Decided before any listener runs, so handlers cannot change where the message goes.
    bool awaited = m->reply_sequence != 0 && d->awaited.count(m->reply_sequence) != 0;
    QTPListenerKey key{i32(m->sender_rn), i32(m->receiver_rn), i32(m->kind)};
    auto range = d->listeners.equal_range(key);
    size_t n = size_t(std::distance(range.first, range.second));
    if (n == 1) {
        ResponseListener* l = range.first->second;
        // A single listener that does not take the message postpones it; the delayed list then
        // owns it.
        if (!l->handle(m, !awaited)) {
            // The transport may have been closed meanwhile; the delayed list
            // survives that.
            d->addDelayed(m);
            // Checked only on a live connection, so closing happens once.
            if (!isDead() && (d->delayed.size() > QTPMessageDelivery::maxDelayed() ||
                              d->delayedBytes > QTPMessageDelivery::maxDelayedBytes())) {
                // The process waits (for a write or a reply) and the peer
                // goes on sending: what it sends can only pile up. The peer
                // is dropped; closing drops its postponed messages too.
                close(nullptr);
                m_status.set(QTP_ERR_CONNECTION, "[deliver]: too many messages from the peer are waiting to be handled");
                noteCloseStatus();
            }
            return;
        }
    } else if (n > 1) {
        std::vector<ResponseListener*> snapshot;
        for (auto it = range.first; it != range.second; ++it) snapshot.push_back(it->second);
        // Each listener is called only if still registered, since an earlier handler may remove
        // others.
        for (ResponseListener* l : snapshot) {
            bool still = false;
            auto r2 = d->listeners.equal_range(key);
            for (auto it = r2.first; it != r2.second; ++it)
                if (it->second == l) still = true;
            if (still) l->handle(m, false);
        }
    }
    // Unhandled messages and awaited replies are kept; handled ones that nobody awaits are
    // destroyed.
    if (n == 0 || awaited) {
        if (m->reply_sequence != 0)
            d->addReply(m);
        else
            d->addUnclaimed(m);
    } else {
        m->destroy();
    }
}

// Sends the pair (a, b) and waits for the peer's pair reversed, e.g. 5→9 waits for 9→5, and for
// the send buffer to drain. Without a retry handler it waits until both happen or the status
// fails.
void QTPTransport::awaitSync(u32 a, u32 b, RetryHandler* rt, QTPStatus* status) {
    m_status.clear();
    QTPMessageDelivery* d = qtp_message_delivery(this);
    QTPMessage* m = new QTPMessage(a, b, QTP_KIND_SYNC, 0, 0, 0, 0, 0);
    u32 seq = enqueueMessage(m, nullptr);
    m->destroy();
    if (seq == 0 || !d) {
        copyStatus(this, status);
        return;
    }
    // The peer's sync may have arrived before this one was sent.
    bool got = d->takeSyncPair(b, a);
    if (rt) rt->start();
    while (m_status.ok() && !(got && m_send.length == 0)) {
        if (rt) {
            // The handler is asked before each wait, so one that allows no retry gives a timeout
            // at once.
            if (!rt->retryOp()) {
                m_status.set(QTP_ERR_TIMEOUT, "[awaitSync]: reached timeout while waiting to receive sync packet");
                break;
            }
            rt->wait();
        } else {
            serviceOnce(10000, nullptr);
        }
        if (!got) got = d->takeSyncPair(b, a);
    }
    if (rt) rt->finish();
    copyStatus(this, status);
}
