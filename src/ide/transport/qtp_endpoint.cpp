// Message-group endpoint: attach, negotiation, send checks, delivery.
#include "ide/transport/qtp_endpoint.h"

#include <cstdarg>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/kitel.h"
#include "ide/transport/qtp_ascii.h"
#include "ide/transport/qtp_retry.h"
#include "util/ut_retry.h"

namespace {

std::string formatText(const char* format, ...);
// Formats printf-style into a buffer from gen_vsprintf_alloc. It copies the text into a
// std::string before freeing that buffer with gen_free, so callers only ever hold the std::string.
std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* s = gen_vsprintf_alloc(format, args);
    va_end(args);
    std::string r(s);
    gen_free(s);
    return r;
}

// This id marks an own send row that the peer's receive table does not list. receiveNegotiate
// gives every send row this id before matching. send refuses such a row unless bit 0x1 of the
// peer's flags is set.
const u32 NO_ID = 0xFFFFFFFFu;

// synchronize passes this row to send only for its checks and its log line. Its id is not NO_ID,
// so the unsupported-message check never refuses it.
const QTPMessageEntry kSyncRow = {"__synchronize", "", 3, 0x102};

}  // namespace

// ---------------------------------------------------------------------------
// Listener
// ---------------------------------------------------------------------------

QTPSpecClass_HandleMessages::QTPSpecClass_HandleMessages(QTPSpecClass* endpoint)
    : m_endpoint(endpoint), m_transport(endpoint->getTransport()) {
    // Registers this listener under the endpoint's remote and local RN for each of the four kinds,
    // so messages the peer sends to this endpoint reach it.
    for (u32 kind : {QTP_KIND_CONTROL, QTP_KIND_COMMAND, QTP_KIND_ASCII, QTP_KIND_BINARY})
        m_transport->addListener(u32(endpoint->remoteRN()), u32(endpoint->localRN()), this, kind);
}

// Uses the transport captured at construction, not the endpoint's current one. The endpoint
// therefore deletes the listener before it releases that transport.
QTPSpecClass_HandleMessages::~QTPSpecClass_HandleMessages() {
    if (m_transport) m_transport->removeListener(this);
}

// The owned flag is ignored. The endpoint's deliver returns false to have the transport postpone
// the message.
bool QTPSpecClass_HandleMessages::handle(QTPMessage* message, bool) { return m_endpoint->deliver(message); }

const char* QTPSpecClass_HandleMessages::groupName() { return m_endpoint->groupName(); }

// Called when a postponed message is thrown away, so the endpoint can lower its count of delayed
// messages.
void QTPSpecClass_HandleMessages::dropped(QTPMessage* message) { m_endpoint->forgetDelayed(message); }

const char* QTPSpecClass_HandleMessages::messageName(u32 kind, u32 index) {
    // Only ASCII and binary messages carry a receive-table index. Other kinds have no name, and an
    // out-of-range index gives an empty string.
    if (kind != QTP_KIND_ASCII && kind != QTP_KIND_BINARY) return nullptr;
    return m_endpoint->receiveName(i32(index));
}

// ---------------------------------------------------------------------------
// Construction and lifetime
// ---------------------------------------------------------------------------

QTPSpecClass::QTPSpecClass() : m_send_log(&m_own_log), m_recv_log(&m_own_log) {
    // The delivery factory is installed before any transport this endpoint uses delivers to it.
    // The header states that repeating this is harmless.
    qtp_install_delivery();
    // Until relabel runs at attach, the label names only the object's address.
    m_label = formatText("Uninitialized QTPSpecClass: 0x%I64x", u64(reinterpret_cast<uintptr_t>(this)));
    // A default retry handler with no transport. attach replaces it unless setHandler chose one.
    m_handler = new QTPRetryHandler();
}

QTPSpecClass::~QTPSpecClass() {
    // Normally reached through release, which sets m_refs to 0 before deleting. Deleting while
    // references are held trips the assertion.
    GEN_ASSERT(m_refs == 0, "refCount == 0");
    // The listener is deleted before the transport reference is released, because its destructor
    // calls removeListener on that transport.
    delete m_listener;
    m_listener = nullptr;
    delete m_handler;
    if (m_transport) m_transport->release();
}

void QTPSpecClass::ref() {
    // Once deletion has begun, ref and release do nothing. Calls made while the destructor runs
    // therefore cannot raise the count again or delete twice.
    if (m_deleting) return;
    m_refs++;
}

void QTPSpecClass::release() {
    if (m_deleting) return;
    // Deletes when the count falls below one. m_deleting is set before delete this, so nested
    // release calls made during destruction are ignored.
    if (--m_refs < 1) {
        m_deleting = 1;
        m_refs = 0;
        delete this;
    }
}

void QTPSpecClass::setGroup(const char* group, const char* role, const char* vstamp, u32 flags) {
    // The group is kept as the given pointer, so its text must outlive the endpoint. A null role
    // or vstamp becomes an empty string.
    m_group = group;
    m_role = role ? role : "";
    m_vstamp = vstamp ? vstamp : "";
    m_flags = flags;
}

void QTPSpecClass::setDictionary(const char* const* tags, i32 count) {
    m_tags = tags;
    m_tag_count = count;
    // The tag list is kept by pointer and must be sorted byte-wise for the merge in
    // receiveNegotiate. Every own tag maps to -1 (unknown to the peer) until negotiation or
    // skipNegotiation fills the map; a negative count gives an empty map.
    m_peer_tags.assign(size_t(count > 0 ? count : 0), -1);
}

void QTPSpecClass::setReceiveTable(const QTPMessageEntry* rows, i32 count) {
    // The rows are kept by pointer, and their order defines the receive indexes. Labels carry
    // "?,?" until relabel puts in the RNs.
    m_recv = rows;
    m_recv_count = count;
    m_recv_labels.clear();
    for (i32 i = 0; i < count; i++)
        m_recv_labels.push_back(formatText("%s[?,?]::msg_%s", m_group ? m_group : "", rows[i].name));
}

void QTPSpecClass::setSendTable(const QTPMessageEntry* rows, i32 count) {
    // The rows are copied so that negotiation can rewrite their ids and flags. Each id starts as
    // its own position, the same numbering skipNegotiation sets.
    m_send.assign(rows, rows + count);
    for (i32 i = 0; i < count; i++) m_send[size_t(i)].id = u32(i);
    m_send_labels.clear();
    for (i32 i = 0; i < count; i++)
        m_send_labels.push_back(formatText("%s[?,?]::send_%s", m_group ? m_group : "", rows[i].name));
}

void QTPSpecClass::setHandler(RetryHandler* rt) {
    GEN_ASSERT(rt != nullptr, "rt != NULL");
    // Takes ownership of rt and frees the previous handler unless it is the same object. Marking
    // it explicit keeps attach from replacing it.
    if (rt != m_handler) delete m_handler;
    m_handler = rt;
    m_handler_explicit = 1;
}

void QTPSpecClass::setLogs(QTPLog* log) {
    setSendLog(log);
    setReceiveLog(log);
}

void QTPSpecClass::setLogsFullMessage(bool on) {
    // After setLogs both pointers name the same log, which then gets the mode set twice.
    m_send_log->setFullMessageMode(on);
    m_recv_log->setFullMessageMode(on);
}

// ---------------------------------------------------------------------------
// Attach
// ---------------------------------------------------------------------------

void QTPSpecClass::attach(QTPTransport* t, i32 local_rn, i32 remote_rn, i32 event_log_number) {
    // The new transport is referenced before the old one is released, so re-attaching to the same
    // transport never lets its count reach zero in between.
    if (t) t->ref();
    if (m_transport) {
        // The old listener is deleted while its transport is still referenced, because its
        // destructor unregisters from that transport.
        delete m_listener;
        m_listener = nullptr;
        m_transport->release();
    }
    m_transport = t;
    // An RN of 0 asks for the endpoint's default.
    m_local_rn = local_rn ? local_rn : defaultLocalRN();
    m_remote_rn = remote_rn ? remote_rn : defaultRemoteRN();
    m_event_log = event_log_number;
    // The listener's constructor reads the RNs set just above, so it must be created after them.
    if (t) m_listener = new QTPSpecClass_HandleMessages(this);
    relabel();
    m_attached = 1;
    // A handler bound to the new transport is always built. It replaces the current one only when
    // no handler was set explicitly; otherwise it is deleted at once.
    RetryHandler* h = new QTPRetryHandler(t);
    GEN_ASSERT(h != nullptr, "rt != NULL");
    if (m_handler_explicit) {
        delete h;
    } else {
        delete m_handler;
        m_handler = h;
    }
}

void QTPSpecClass::relabel() {
    const char* g = m_group ? m_group : "UnknownGroupName";
    // Example: group "G" with local RN 2 and remote RN 5 gives "QTP__G [2,5]" and
    // "G[2,5]::msg_name". The label vectors must already hold one entry per row, which the table
    // setters ensure.
    m_label = formatText("QTP__%s [%d,%d]", g, m_local_rn, m_remote_rn);
    for (i32 i = 0; i < m_recv_count; i++)
        m_recv_labels[size_t(i)] = formatText("%s[%d,%d]::msg_%s", g, m_local_rn, m_remote_rn, m_recv[i].name);
    for (size_t i = 0; i < m_send.size(); i++)
        m_send_labels[i] = formatText("%s[%d,%d]::send_%s", g, m_local_rn, m_remote_rn, m_send[i].name);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

const char* QTPSpecClass::receiveName(i32 index) const {
    // An out-of-range index, including -1 for an unknown name, gives an empty string rather than
    // null.
    if (index < 0 || index >= m_recv_count) return "";
    return m_recv[index].name;
}

i32 QTPSpecClass::receiveIndex(const char* name) const { return name ? receiveIndex(name, int(strlen(name))) : -1; }

i32 QTPSpecClass::receiveIndex(const char* name, int length) const {
    if (!name || length < 0) return -1;
    for (i32 i = 0; i < m_recv_count; i++) {
        const char* n = m_recv[i].name;
        // Matches a name that is not NUL-terminated: the first length bytes must agree and the row
        // name must end right there. So token "ab" matches row "ab" but not row "abc".
        if (strncmp(n, name, size_t(length)) == 0 && n[length] == 0) return i;
    }
    return -1;
}

const char* QTPSpecClass::receiveLabel(i32 index) const {
    return index >= 0 && index < m_recv_count ? m_recv_labels[size_t(index)].c_str() : "";
}

const char* QTPSpecClass::sendLabel(i32 index) const {
    return index >= 0 && size_t(index) < m_send_labels.size() ? m_send_labels[size_t(index)].c_str() : "";
}

QTPMessageEntry* QTPSpecClass::sendRow(const char* name) {
    // Looks in the own send table first, then in the peer's rows that have no own counterpart. The
    // result points into a vector and stays valid only until that vector changes.
    if (!name) return nullptr;
    for (QTPMessageEntry& e : m_send)
        if (strcmp(e.name, name) == 0) return &e;
    for (QTPMessageEntry& e : m_extra)
        if (strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

const QTPMessageEntry* QTPSpecClass::extraRow(i32 index) const {
    return index >= 0 && size_t(index) < m_extra.size() ? &m_extra[size_t(index)] : nullptr;
}

i32 QTPSpecClass::peerTag(i32 own_index) const {
    // Returns the peer's index for an own tag, or -1 when the peer lacks the tag or the index is
    // out of range.
    if (own_index < 0 || size_t(own_index) >= m_peer_tags.size()) return -1;
    return m_peer_tags[size_t(own_index)];
}

// Records traffic in the event log number given at attach, passing 1 for incoming and 0 for
// outgoing.
void QTPSpecClass::markIncoming() { KITEL_LogRaw(u32(m_event_log), 1); }
void QTPSpecClass::markOutgoing() { KITEL_LogRaw(u32(m_event_log), 0); }

void QTPSpecClass::eventNote(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KITEL_LogVPrintf(m_label.c_str(), format, args);
    va_end(args);
}

void QTPSpecClass::markDown() {
    // The temporary reference keeps the endpoint alive while connectionDown, the down hook and the
    // dropping of delayed messages run. Dropping the last delayed message releases a reference of
    // the endpoint.
    ref();
    // The down callbacks run only on the transition, when at least one direction was still marked
    // up.
    if (m_virtual_up || m_receiving_up) {
        m_virtual_up = 0;
        m_receiving_up = 0;
        connectionDown();
        if (m_down_hook) m_down_hook(this);
    }
    // Throws away postponed messages from the peer to this endpoint. Each one comes back through
    // dropped to forgetDelayed, which lowers m_delayed_count.
    if (m_delayed_count > 0 && m_transport)
        if (QTPMessageDelivery* d = qtp_message_delivery(m_transport)) d->dropDelayed(m_remote_rn, m_local_rn);
    release();
}

void QTPSpecClass::forgetDelayed(QTPMessage* m) {
    // Only messages that deliver counted as delayed change the count. When it reaches zero, the
    // reference taken for the first delayed message is given back.
    if (!m->delayed || m_delayed_count <= 0) return;
    eventNote("Note: Dropped delayed message (%d,%d)", i32(m->sequence), i32(m->chain));
    if (--m_delayed_count == 0) release();
}

// ---------------------------------------------------------------------------
// Negotiation
// ---------------------------------------------------------------------------

void QTPSpecClass::negotiate(RetryHandler* rt, QTPStatus* status) {
    // Sends the own lists and waits for the peer's, skipping the wait when the send failed. The
    // reference keeps the endpoint alive across the nested servicing.
    ref();
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    sendNegotiate(true, rt, st);
    if (st->ok()) awaitTags(rt, st);
    release();
}

void QTPSpecClass::sendNegotiate(bool write_now, RetryHandler*, QTPStatus* status) {
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    st->clear();
    if (!m_transport) {
        st->set(QTP_ERR_STATE, "[sendNegotiate]: cannot send with NULL transport");
        return;
    }
    if (!m_virtual_up) {
        st->set(QTP_ERR_CONNECTION, "[sendNegotiate]: virtual connection is down");
        return;
    }
    // A one-way CONTROL message carrying role, version stamp, flags, the tag names and the receive
    // table with each row's id, name and flags. The peer stores these ids in its send rows.
    QTPMessage* m = m_transport->newRequest(u32(m_local_rn), u32(m_remote_rn), QTP_KIND_CONTROL, CTL_MID_NEGOTIATE,
                                            QTP_FLAG_ONE_WAY);
    ascii_put_field_token(m, "name", m_role);
    ascii_put_field_string(m, "vstamp", m_vstamp);
    ascii_put_field_u32(m, "flags", m_flags);
    ascii_begin_array(m, "tags", m_tag_count);
    for (i32 i = 0; i < m_tag_count; i++) ascii_put_token(m, m_tags[i]);
    ascii_end_array(m);
    ascii_begin_array(m, "msgs", m_recv_count);
    for (i32 i = 0; i < m_recv_count; i++) {
        ascii_begin_struct(m);
        ascii_put_field_u32(m, "id", m_recv[i].id);
        ascii_put_field_token(m, "name", m_recv[i].name);
        ascii_put_field_u32(m, "flags", m_recv[i].flags);
        ascii_end_struct(m);
    }
    ascii_end_array(m);
    // Writing now flushes while m_busy is raised; otherwise the message only joins the send queue.
    // Either way the message object is destroyed here.
    if (write_now) {
        m_busy++;
        m_transport->enqueueAndFlush(m, 1, st);
        m_busy--;
    } else {
        m_transport->enqueueMessage(m, st);
    }
    m->destroy();
}

// Waits until *flag is set: the negotiation wait and the sync wait.
void QTPSpecClass::awaitFlag(const u8* flag, const char* prefix, RetryHandler* rt, QTPStatus* st) {
    QTPTransport* t = m_transport;
    // The transport is referenced for the whole wait so that it outlives any handlers run while
    // servicing.
    t->ref();
    m_busy++;
    if (rt) rt->start();
    // Ends when a handler run during the wait sets the flag: receiveNegotiate sets m_negotiated
    // and receiveSync sets m_sync_pending.
    while (!*flag) {
        // A refused negotiation never sets the flag, so the wait stops at once with an error
        // instead of running to its limit.
        if (flag == &m_negotiated && !m_negotiate_error.empty()) {
            st->set(QTP_ERR_STATE, "[awaitTags]: negotiation refused: the peer's name lists are not in sorted order");
            break;
        }
        // With a retry handler, the wait is paced by it and ends when it gives up. Without one,
        // the transport is serviced in steps of 10000 and the wait ends only on a transport error.
        if (rt) {
            if (!rt->retryOp()) {
                st->set(QTP_ERR_TIMEOUT, "awaitNegotiate: timed out waiting for reply.");
                break;
            }
            rt->wait();
        } else {
            t->serviceOnce(10000, nullptr);
            if (!t->status().ok()) {
                *st = t->status();
                break;
            }
        }
    }
    (void)prefix;
    if (rt) rt->finish();
    m_busy--;
    t->release();
}

void QTPSpecClass::awaitTags(RetryHandler* rt, QTPStatus* status) {
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    st->clear();
    if (!m_transport) {
        st->set(QTP_ERR_STATE, "[awaitTags]: cannot receive tags on NULL transport");
        return;
    }
    // Waiting needs the receiving direction up, while sending the lists needs the virtual
    // connection up; the two are separate flags.
    if (!m_receiving_up) {
        st->set(QTP_ERR_CONNECTION, "[awaitTags]: virtual connection is down");
        return;
    }
    m_transport->claimMessage(u32(m_remote_rn), u32(m_local_rn), QTP_KIND_CONTROL);
    awaitFlag(&m_negotiated, "awaitTags", rt, st);
}

void QTPSpecClass::skipNegotiation() {
    // Used when no negotiation takes place: every own tag maps to its own index and every send row
    // keeps its position as id, so both sides must share the same tables.
    for (size_t i = 0; i < m_peer_tags.size(); i++) m_peer_tags[i] = i32(i);
    for (size_t i = 0; i < m_send.size(); i++) m_send[i].id = u32(i);
    m_negotiated = 1;
}

void QTPSpecClass::receiveNegotiate(QTPMessage* m) {
    // A refusal is final (the endpoint is down for good): a later negotiation
    // of the peer neither takes it back nor lets its messages through to a
    // handler, and is not even read.
    if (!m_negotiate_error.empty()) {
        eventNote("Note: Ignoring a negotiation after the refused one: %s", m_negotiate_error.c_str());
        return;
    }
    QTPLog* log = m_recv_log;
    if (log) {
        log->logStart(this);
        log->printf("RECV: CTL_MID_NEGOTIATE from service %s. localRN: 0x%x, remoteRN: 0x%x: ",
                    m_group ? m_group : "NULL groupName", u32(m_local_rn), u32(m_remote_rn));
    }
    int n = 0;
    const char* tok = ascii_get_field_token(m, "name", &n);
    // The token is not NUL-terminated, so its length n bounds the copy.
    m_peer_role.assign(tok ? tok : "", tok ? size_t(n) : 0);
    // ascii_get_string returns an allocated copy, which is freed once it has been copied.
    char* vs = ascii_get_string(m, "vstamp");
    m_peer_vstamp = vs ? vs : "";
    gen_free(vs);
    m_peer_flags = ascii_get_field_u32(m, "flags");
    if (log) {
        log->printf("name: \"%s\", vstamp: \"%s\", flags: %u", m_peer_role.c_str(), m_peer_vstamp.c_str(),
                    m_peer_flags);
        log->logEnd(this);
    }

    // The peer's lists: tag names, and its receive table.
    std::vector<std::string> peerTags;
    i32 saved = 0;
    // saved holds the reader position that the array is closed back to. A count larger than the
    // elements present stops at the first missing element.
    u32 count = ascii_get_array(m, &saved, "tags");
    for (u32 p = 0; p < count && ascii_next_element(m); p++) {
        int len = 0;
        const char* name = ascii_read_token(m, &len);
        peerTags.emplace_back(name ? name : "", name ? size_t(len) : 0);
    }
    ascii_close_array(m, saved);
    // One row of the peer's receive table: the peer's id for the message, its name and its flags.
    struct PeerRow {
        u32 id;
        std::string name;
        u32 flags;
    };
    std::vector<PeerRow> peerRows;
    count = ascii_get_array(m, &saved, "msgs");
    for (u32 p = 0; p < count && ascii_next_element(m); p++) {
        i32 el = 0;
        ascii_open_struct(m, &el);
        PeerRow r;
        r.id = ascii_get_field_u32(m, "id");
        int len = 0;
        const char* name = ascii_get_field_token(m, "name", &len);
        r.name.assign(name ? name : "", name ? size_t(len) : 0);
        r.flags = ascii_get_field_u32(m, "flags");
        ascii_close_struct(m, el);
        peerRows.push_back(std::move(r));
    }
    ascii_close_array(m, saved);

    // Both lists are merged with the own sorted lists in one walk, which is
    // only right when the peer's are sorted byte-wise too: anything else
    // would map fields and messages silently wrong, so it is refused.
    auto unsorted = [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) >= 0; };
    std::string problem;
    for (size_t i = 1; i < peerTags.size() && problem.empty(); i++)
        if (unsorted(peerTags[i - 1], peerTags[i]))
            problem = formatText("its tags are not in sorted order (\"%s\" before \"%s\")", peerTags[i - 1].c_str(),
                                 peerTags[i].c_str());
    for (size_t i = 1; i < peerRows.size() && problem.empty(); i++)
        if (unsorted(peerRows[i - 1].name, peerRows[i].name))
            problem = formatText("its messages are not in sorted order (\"%s\" before \"%s\")",
                                 peerRows[i - 1].name.c_str(), peerRows[i].name.c_str());
    if (!problem.empty()) {
        // Said by whoever ends the connection on it (it names the connection).
        m_negotiate_error = formatText("Negotiation of %s refused: %s", m_group ? m_group : "", problem.c_str());
        if (log) {
            log->logStart(this);
            log->printf("ERROR: %s\n", m_negotiate_error.c_str());
            log->logEnd(this);
        }
        // markDown ends both directions and drops postponed messages. m_negotiated stays unset, so
        // a waiting awaitTags ends with the refusal.
        markDown();
        return;
    }
    m_negotiate_error.clear();

    // Merges the sorted lists. Example: peer [a,c,d] against own [a,b,c] maps a to 0, b to -1 and
    // c to 1; d is unknown here and skipped.
    m_peer_tags.assign(size_t(m_tag_count > 0 ? m_tag_count : 0), -1);
    i32 own = 0;
    for (size_t p = 0; p < peerTags.size(); p++) {
        while (own < m_tag_count) {
            int c = strcmp(peerTags[p].c_str(), m_tags[own]);
            if (c == 0) {
                m_peer_tags[size_t(own)] = i32(p);
                own++;
                break;
            }
            if (c < 0) break;  // unknown here: next peer tag
            own++;             // own name unknown to the peer
        }
    }

    // Messages: the peer's receive table against the own send table.
    for (QTPMessageEntry& e : m_send) e.id = NO_ID;
    // Own send rows the peer does not receive keep NO_ID. Peer rows with no own counterpart go to
    // m_extra with the peer's id and flags, their names stored in m_strings.
    m_extra.clear();
    size_t row = 0;
    // The same merge on message names: a matched row takes the peer's id and flags, so later sends
    // use the peer's numbering.
    for (const PeerRow& r : peerRows) {
        bool matched = false;
        while (row < m_send.size()) {
            int c = strcmp(r.name.c_str(), m_send[row].name);
            if (c == 0) {
                m_send[row].id = r.id;
                m_send[row].flags = r.flags;
                row++;
                matched = true;
                break;
            }
            if (c < 0) break;
            row++;  // stays NO_ID
        }
        if (!matched) {
            m_strings.push_back(r.name);
            m_extra.push_back(QTPMessageEntry{m_strings.back().c_str(), "", r.id, r.flags});
        }
    }
    // Set only after the maps are filled, because a waiting awaitTags returns as soon as it sees
    // it.
    m_negotiated = 1;
}

// Answers an interface request with each own receive row's name and spec. Without a reply to fill,
// only the log line is written.
void QTPSpecClass::answerInterface(QTPMessage*, QTPMessage* reply) {
    QTPLog* log = m_recv_log;
    if (log) {
        log->logStart(this);
        log->printf("RECV: %s: localRN: 0x%x, remoteRN: 0x%x. Got CTL_MID_INTERFACE\n", m_group ? m_group : "",
                    u32(m_local_rn), u32(m_remote_rn));
        log->logEnd(this);
    }
    if (!reply) return;
    QTPLog* slog = m_send_log;
    if (slog) {
        slog->logStart(this);
        slog->append("SEND: msgs:");
        slog->printf("(%d)[", m_recv_count);
    }
    ascii_begin_array(reply, "msgs", m_recv_count);
    for (i32 i = 0; i < m_recv_count; i++) {
        ascii_begin_struct(reply);
        ascii_put_field_token(reply, "name", m_recv[i].name);
        ascii_put_field_quoted_token(reply, "fmt", m_recv[i].spec);
        ascii_end_struct(reply);
        if (slog) {
            slog->append("{ name:");
            slog->append(m_recv[i].name);
            slog->append(" fmt:\"");
            slog->append(m_recv[i].spec);
            slog->append("\"  } ");
        }
    }
    ascii_end_array(reply);
    if (slog) {
        slog->append(" ] ");
        slog->logEnd(this);
    }
}

// Asks the peer for its interface and stores each returned spec in the send row of that name, own
// or extra. Names with no row are skipped.
void QTPSpecClass::requestInterface(RetryHandler* rt, QTPStatus* status) {
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    st->clear();
    if (!m_transport) {
        st->set(QTP_ERR_STATE, "Attempted send on NULL transport.");
        return;
    }
    ref();
    QTPMessage* m = m_transport->newRequest(u32(m_local_rn), u32(m_remote_rn), QTP_KIND_CONTROL, CTL_MID_INTERFACE,
                                            QTP_FLAG_REPLY_REQUESTED);
    u32 seq = m_transport->sendMessage(m, rt, st);
    m->destroy();
    // A zero sequence means the request was not sent, and the status already tells why.
    if (seq != 0) {
        m_busy++;
        QTPMessage* r = m_transport->awaitResponse(seq, rt, nullptr, st);
        m_busy--;
        if (r) {
            markIncoming();
            i32 saved = 0;
            u32 count = ascii_get_array(r, &saved, "msgs");
            for (u32 i = 0; i < count; i++) {
                i32 el = 0;
                ascii_open_struct(r, &el);
                int nl = 0, fl = 0;
                const char* name = ascii_get_field_token(r, "name", &nl);
                const char* fmt = ascii_get_field_quoted_token(r, "fmt", &fl);
                if (name && fmt) {
                    std::string n(name, size_t(nl));
                    QTPMessageEntry* row = sendRow(n.c_str());
                    if (row) {
                        // The spec text is copied into m_strings because the reply is destroyed
                        // below.
                        m_strings.emplace_back(fmt, size_t(fl));
                        row->spec = m_strings.back().c_str();
                    }
                }
                ascii_close_struct(r, el);
            }
            ascii_close_array(r, saved);
            r->destroy();
            // Set whenever a reply arrived, whatever it contained.
            m_interface_received = 1;
        }
    }
    release();
}

// Handles the peer's sync by setting the flag that synchronize waits for. A second sync before the
// first was consumed only warns, and the two collapse into one.
void QTPSpecClass::receiveSync() {
    QTPLog* log = m_recv_log;
    if (log) {
        log->logStart(this);
        log->printf("RECV: %s: localRN 0x%x, remoteRN: 0x%x. Got CTL_MID_SYNC\n", m_group ? m_group : "",
                    u32(m_local_rn), u32(m_remote_rn));
        log->logEnd(this);
    }
    if (m_sync_pending) {
        const char* w = "Received synchronize when we already have a pending unhandled synchronize.\n";
        gen_warning("%s", w);
        if (log) {
            log->logStart(this);
            log->printf("WARNING: %s", w);
            log->logEnd(this);
        }
    }
    m_sync_pending = 1;
}

// Sends a one-way SYNC after the send checks, then waits until the peer's own SYNC sets
// m_sync_pending, and consumes it on success.
void QTPSpecClass::synchronize(RetryHandler* rt, QTPStatus* status) {
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    QTPMessageEntry row = kSyncRow;
    // send is called without wait, so m_busy is not raised and no logSendFailure call has to
    // follow.
    if (!send(&row, false, nullptr, nullptr, st)) return;
    QTPLog* log = m_send_log;
    // send left the log line open after "SEND: name: "; it is closed here.
    if (log && !(row.flags & QTP_ROW_NOT_LOGGED)) log->logEnd(this);  // ends the check's line
    QTPMessage* m =
        m_transport->newRequest(u32(m_local_rn), u32(m_remote_rn), QTP_KIND_CONTROL, CTL_MID_SYNC, QTP_FLAG_ONE_WAY);
    if (log) {
        log->logStart(this);
        log->printf("SEND: %s localRN: 0x%x, remoteRN: 0x%x. Sending CTL_MID_SYNC\n", m_group ? m_group : "",
                    u32(m_local_rn), u32(m_remote_rn));
        log->logEnd(this);
    }
    u32 seq = m_transport->sendMessage(m, rt, st);
    m->destroy();
    if (seq == 0) return;
    // The send status is cleared so that the wait's result alone decides the outcome.
    st->clear();
    awaitFlag(&m_sync_pending, "synchronize", rt, st);
    if (st->ok()) m_sync_pending = 0;
}

// ---------------------------------------------------------------------------
// Send checks
// ---------------------------------------------------------------------------

bool QTPSpecClass::send(QTPMessageEntry* row, bool wait, RetryHandler** rt, RetryCondition* condition,
                        QTPStatus* status) {
    // The checks run in order, and the first failure sets the status. They are: transport present,
    // negotiated, connection up (receiving too for reply rows), physical link alive, and the peer
    // accepting the message.
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    st->clear();
    if (!m_transport)
        st->set(QTP_ERR_STATE, "Attempted send on NULL transport.");
    else if (!m_negotiated)
        st->set(QTP_ERR_STATE, "Attempted send before negotiation is complete.");
    else if (!m_virtual_up || ((row->flags & QTP_ROW_REPLY) && !m_receiving_up))
        st->set(QTP_ERR_CONNECTION, "[send]: virtual connection is down");
    else if (m_transport->isDead())
        st->set(QTP_ERR_CLOSED, "[send]: physical connection is down");
    else if (row->id == NO_ID && !(m_peer_flags & 0x1))
        st->set(QTP_ERR_UNSUPPORTED, "[send]: sending a message the other side does not support");
    // On success a log line "SEND: name: " is opened for the caller to finish; on failure the
    // whole line is written.
    bool ok = st->ok();
    if (m_send_log && !(row->flags & QTP_ROW_NOT_LOGGED)) {
        m_send_log->logStart(this);
        if (ok) {
            m_send_log->append("SEND: ");
            m_send_log->append(row->name);
            m_send_log->append(": ");
        } else {
            m_send_log->printf("SEND FAILED: %s (%s)\n", row->name, st->text);
            m_send_log->logEnd(this);
        }
    }
    if (!ok) return false;
    markOutgoing();
    // An empty handler slot passed by the caller is filled with the endpoint's handler.
    if (rt && !*rt) {
        *rt = getHandler();
        GEN_ASSERT(*rt != nullptr, "*pRt != NULL");
    }
    if (wait && condition) {
        GEN_ASSERT(rt != nullptr && *rt != nullptr, "(pRt != NULL) && (*pRt != NULL)");
        (*rt)->installCondition(condition);
    }
    // With wait set, m_busy stays raised on return. logSendFailure lowers it and removes the
    // condition, so it must follow every successful send made with wait.
    if (wait) m_busy++;
    return true;
}

bool QTPSpecClass::logSendFailure(QTPMessageEntry* row, bool wait, RetryHandler* rt, RetryCondition* condition,
                                  u32 sequence) {
    // The failure line is written only when no sequence was given and the row is logged. The
    // return value is whether a sequence was given.
    if (sequence == 0 && m_send_log && !(row->flags & QTP_ROW_NOT_LOGGED)) {
        m_send_log->logStart(this);
        m_send_log->printf("\tFAILED TO SEND: %s, transport indicates error", row->name);
        m_send_log->logEnd(this);
    }
    if (wait) {
        m_busy--;
        if (rt && condition) rt->removeCondition(condition);
    }
    return sequence != 0;
}

// ---------------------------------------------------------------------------
// Delivery
// ---------------------------------------------------------------------------

bool QTPSpecClass::deliver(QTPMessage* m) {
    // The reference keeps the endpoint alive through the handlers it calls.
    ref();
    u32 kind = m->kind;
    i32 x = i32(m->index);
    // A message without an index is looked up by its leading token, and the result (-1 when
    // unknown) is stored in it, so a postponed message is not looked up again.
    if (x == -1 && (kind == QTP_KIND_COMMAND || kind == QTP_KIND_ASCII)) {
        int n = 0;
        const char* tok = ascii_peek_token(m, &n);
        x = tok ? receiveIndex(tok, n) : -1;
        m->index = u32(x);
    }
    const QTPMessageEntry* row = nullptr;
    if (kind == QTP_KIND_CONTROL) {
        // CONTROL messages are marked by index alone: below 9 immediate, the rest chain-bound.
        // Other kinds take the marks from their receive row; an index outside the table gets
        // neither.
        m->flags |= x < 9 ? QTP_FLAG_IMMEDIATE : QTP_FLAG_CHAIN_BOUND;
    } else if (x >= 0 && x < m_recv_count) {
        row = &m_recv[x];
        if (row->flags & QTP_ROW_CHAIN_BOUND) m->flags |= QTP_FLAG_CHAIN_BOUND;
        if (row->flags & QTP_ROW_IMMEDIATE) m->flags |= QTP_FLAG_IMMEDIATE;
    }
    const char* name = row ? row->name : "N/A";
    if (kind != QTP_KIND_CONTROL && !m_negotiate_error.empty()) {
        // The peer's lists were refused, so its fields cannot be found: a
        // handler would read every field as 0. Nothing reaches one.
        eventNote("Note: Not delivering %s (%d,%d): %s", name, i32(m->sequence), i32(m->chain),
                  m_negotiate_error.c_str());
        release();
        return true;
    }
    // The transport decides from these marks whether the message may run now. Returning false
    // hands it back to be postponed.
    if (!m_transport->isDeliverable(m)) {
        eventNote("Note: Delaying delivery of %s (%d,%d)", name, i32(m->sequence), i32(m->chain));
        // A message postponed again is counted once.
        if (!m->delayed) {
            m_delayed_count++;
            m->delayed = 1;
            // The first postponed message takes one reference for all of them. It is given back
            // when the count returns to zero, here below or in forgetDelayed.
            if (m_delayed_count == 1) ref();
        }
        release();
        return false;
    }
    if (!m_receiving_up) eventNote("Note: Delivering when receiving is down: %s (%d,%d)", name, i32(m->sequence),
                                   i32(m->chain));
    // Depth and chain are raised before any handler runs and lowered in reverse order after the
    // reply is sent, so sends and waits made by handlers run inside this message.
    qtp_raise_message_depth();
    qtp_push_chain(m);
    QTPMessage* reply = nullptr;
    // The reply is created before handling so handlers can fill it; it carries the request's
    // sequence.
    if (m->flags & QTP_FLAG_REPLY_REQUESTED)
        reply = m_transport->newReply(u32(m_local_rn), u32(m_remote_rn), m->sequence, 0);
    // Rows with the foreground flag would ask the window system for the
    // foreground; there is no window system here.
    m_busy++;
    QTPTransport* t = m_transport;
    // The transport is held until the reply has been sent.
    t->ref();
    switch (kind) {
        case QTP_KIND_CONTROL:
            markIncoming();
            if (x == i32(CTL_MID_NEGOTIATE))
                receiveNegotiate(m);
            else if (x == i32(CTL_MID_INTERFACE))
                answerInterface(m, reply);
            else if (x == i32(CTL_MID_SYNC))
                receiveSync();
            break;
        case QTP_KIND_COMMAND: {
            // For a COMMAND message, the handler's result is written into the reply as __ret.
            u32 action = ascii_get_field_u32(m, "__action");
            beforeDelivery();
            u32 result = handleCommandMessage(m, reply, x, action);
            afterDelivery();
            if (reply) ascii_put_field_u32(reply, "__ret", result);
            break;
        }
        case QTP_KIND_ASCII:
            beforeDelivery();
            markIncoming();
            handleAsciiMessage(m, reply, x);
            afterDelivery();
            break;
        case QTP_KIND_BINARY:
            beforeDelivery();
            markIncoming();
            handleBinaryMessage(m, reply, x);
            afterDelivery();
            break;
        default:
            gen_warning("Unknown QTP message type received");
            break;
    }
    m_busy--;
    // The reply goes out after m_busy is lowered and while the chain entry is still pushed.
    if (reply) {
        sendReply(m, reply, x);
        reply->destroy();
    }
    t->release();
    qtp_pop_chain();
    qtp_lower_message_depth();
    // A message that had been postponed lowers the count when it finally runs. At zero the shared
    // reference is released, and the final release below then destroys the endpoint if nothing
    // else holds it.
    if (m_delayed_count > 0 && m->delayed) {
        eventNote("Note: Delivered delayed message %s (%d,%d)", name, i32(m->sequence), i32(m->chain));
        if (--m_delayed_count == 0) {
            eventNote(m_refs == 1 ? "Note: Destroying QTPSpecClass after delivering last delayed message on connection"
                                  : "Note: Finished delivering all delayed messages on connection");
            release();
        }
    }
    release();
    return true;
}

// When the reply cannot be sent, works out why and, if the link is still up, sends an error reply
// in its place, so the requester's wait ends with that error.
void QTPSpecClass::sendReply(QTPMessage* m, QTPMessage* reply, i32 x) {
    QTPTransport* t = m_transport;
    std::string why;
    const char* name = m->kind == QTP_KIND_CONTROL ? (x == i32(CTL_MID_INTERFACE) ? "CTL_MID_INTERFACE" : "")
                                                   : receiveName(x);
    if (!*name) name = "N/A";
    if (!m_virtual_up || t->isDead()) {
        why = "the connection is down";
    } else {
        markOutgoing();
        QTPStatus st;
        // Size and queue length are read before sending, so that a refusal can be explained
        // afterwards. Example: a 3000-byte reply with 62000 bytes queued, against a 64000-byte
        // queue limit, is reported as a full queue.
        const i64 frame = reply->finishedFrameBytes();
        const i32 queued = t->sendQueue().length;
        const QTPSendName named(qtp_interned_name(std::string("the reply to ") + name));
        const u32 seq = t->enqueueAndFlush(reply, kFlushAttempts, &st);
        if (seq != 0 && st.ok()) return;
        if (seq != 0)
            why = st.text;  // queued, but the connection failed writing it
        else if (frame > QTPTransport::maxFrameBytes())
            why = formatText("it is %lld bytes, above the frame limit of %d bytes", (long long)frame,
                             QTPTransport::maxFrameBytes());
        else if (frame + queued > QTPTransport::maxQueuedBytes())
            why = formatText("the send queue, which holds at most %d bytes, cannot take it: it is %lld bytes, and %d "
                             "bytes wait to be sent already (the peer does not read them)",
                             QTPTransport::maxQueuedBytes(), (long long)frame, queued);
        else
            why = st.text;
    }
    // The requester is answered unless nothing can reach it: its wait ends
    // with the error instead of its time limit.
    bool answered = false;
    if (m_virtual_up && !t->isDead()) {
        QTPMessage* e = t->newReply(u32(m_local_rn), u32(m_remote_rn), m->sequence, 0);
        writeErrorReply(e, m->kind, x,
                        formatText("The reply to %s cannot be sent: %s; the request itself was handled", name,
                                   why.c_str()));
        QTPStatus st;
        const QTPSendName named(qtp_interned_name(std::string("the error reply to ") + name));
        // answered is true only when the error reply got a sequence and was written without error.
        answered = t->enqueueAndFlush(e, kFlushAttempts, &st, true) != 0 && st.ok();
        e->destroy();
    }
    replyNotSent(m->kind, name, why, answered);
}

// As shown it writes nothing, so the error reply goes out with no content.
void QTPSpecClass::writeErrorReply(QTPMessage*, u32, i32, const std::string&) {}

// Only warns; answered adds that the requester got an error instead.
void QTPSpecClass::replyNotSent(u32, const char* name, const std::string& why, bool answered) {
    gen_warning("%s: the reply to %s cannot be sent: %s%s.", m_label.c_str(), name, why.c_str(),
                answered ? "; the requester is answered with an error instead" : "");
}

// Default handlers only warn. The command default returns 0, which deliver writes into the reply
// as __ret.
void QTPSpecClass::handleAsciiMessage(QTPMessage*, QTPMessage*, i32) { gen_warning("unexpected qtp ascii message"); }

void QTPSpecClass::handleBinaryMessage(QTPMessage*, QTPMessage*, i32) { gen_warning("unexpected qtp binary message"); }

u32 QTPSpecClass::handleCommandMessage(QTPMessage*, QTPMessage*, i32, u32) {
    gen_warning("unexpected qtp command message");
    return 0;
}
