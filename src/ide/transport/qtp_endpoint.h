// QTPSpecClass: one end of a logical connection between two message groups
// (a message set) carried by a transport. Many endpoints share a transport,
// told apart by the pair of endpoint numbers (RNs) in every header. The
// endpoint negotiates with its peer which messages and field names each
// side knows, checks and logs every send, receives the group's messages and
// control messages, decides whether each may be handled now (call chains),
// makes the reply when one is requested and dispatches to the handler
// operations that the message-set classes override.
//
// Control messages (kind 12, ascii body):
//   1 CTL_MID_NEGOTIATE  one-way: name, vstamp, flags, tags[], msgs[{id name flags}]
//   2 CTL_MID_INTERFACE  request with reply; the reply: msgs[{name fmt}]
//   3 CTL_MID_SYNC       one-way, empty
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/gen_types.h"
#include "ide/transport/qtp_delivery.h"
#include "ide/transport/qtp_log.h"
#include "ide/transport/qtp_message.h"
#include "ide/transport/qtp_transport.h"

class RetryHandler;
class RetryCondition;

// Row flags of a receive or send table.
enum : u32 {
    QTP_ROW_REPLY = 0x1,
    QTP_ROW_ONE_WAY = 0x2,
    QTP_ROW_CHAIN_BOUND = 0x4,
    QTP_ROW_IMMEDIATE = 0x10,
    QTP_ROW_FOREGROUND = 0x80,
    QTP_ROW_NOT_LOGGED = 0x100,
};

// One row of a receive or send table. In a receive table id is the row's
// own index; in a send table the row's index until negotiation, then the
// peer's index or -1 (u32(-1)) when the peer does not know the message, and
// the flags become the peer's.
struct QTPMessageEntry {
    const char* name;
    const char* spec;
    u32 id;
    u32 flags;
};

class QTPSpecClass;

// The endpoint's listener on its transport: registered under {remote RN,
// local RN, kind} for kinds 12 to 15.
class QTPSpecClass_HandleMessages : public ResponseListener {
public:
    explicit QTPSpecClass_HandleMessages(QTPSpecClass* endpoint);
    ~QTPSpecClass_HandleMessages() override;
    bool handle(QTPMessage* message, bool owned) override;
    const char* groupName() override;
    const char* messageName(u32 kind, u32 index) override;
    void dropped(QTPMessage* message) override;

private:
    QTPSpecClass* m_endpoint;
    QTPTransport* m_transport;
};

class QTPSpecClass {
public:
    // Writes tried at once after a reply (or another message that answers)
    // is queued; what they cannot write leaves with the event loop's writes.
    static constexpr int kFlushAttempts = 2;

    QTPSpecClass();
    // Requires the reference count to be 0 (use release()).
    virtual ~QTPSpecClass();
    QTPSpecClass(const QTPSpecClass&) = delete;
    QTPSpecClass& operator=(const QTPSpecClass&) = delete;

    // Virtual operations.
    virtual void setHandler(RetryHandler* rt);
    virtual RetryHandler* getHandler() { return m_handler; }
    virtual void connectionDown() {}
    virtual i32 defaultLocalRN() = 0;
    virtual i32 defaultRemoteRN() = 0;
    virtual void beforeDelivery() {}
    virtual void afterDelivery() {}
    virtual void handleAsciiMessage(QTPMessage* message, QTPMessage* reply, i32 index);
    virtual void handleBinaryMessage(QTPMessage* message, QTPMessage* reply, i32 index);
    virtual u32 handleCommandMessage(QTPMessage* message, QTPMessage* reply, i32 index, u32 action);
    // A reply that cannot be sent (the transport refuses it: above the frame
    // limit, or the send queue full; or its write fails) is replaced by an
    // error reply, so that the requester's wait ends: writeErrorReply gives
    // its body (text: "The reply to NAME cannot be sent: WHY; ..."), which
    // here is empty (the reply's fields read as absent). Then replyNotSent
    // tells once that the reply to the message `name` (of that kind) was not
    // sent and why; answered: the error reply was queued (it is not when the
    // connection is down, or refuses that too). Here: a warning.
    virtual void writeErrorReply(QTPMessage* error_reply, u32 kind, i32 index, const std::string& text);
    virtual void replyNotSent(u32 kind, const char* name, const std::string& why, bool answered);

    // Connection.
    void attach(QTPTransport* transport, i32 local_rn, i32 remote_rn, i32 event_log_number);
    QTPTransport* getTransport() const { return m_transport; }

    // Negotiation.
    void negotiate(RetryHandler* rt, QTPStatus* status);
    void sendNegotiate(bool write_now, RetryHandler* rt, QTPStatus* status);
    void awaitTags(RetryHandler* rt, QTPStatus* status);
    void skipNegotiation();
    void synchronize(RetryHandler* rt, QTPStatus* status);
    void requestInterface(RetryHandler* rt, QTPStatus* status);

    // Sending: the check before a send and its end.
    bool send(QTPMessageEntry* row, bool wait, RetryHandler** rt, RetryCondition* condition, QTPStatus* status);
    bool logSendFailure(QTPMessageEntry* row, bool wait, RetryHandler* rt, RetryCondition* condition, u32 sequence);

    // Receiving: true when handled, false when postponed.
    bool deliver(QTPMessage* message);

    // Marks both directions down; messages postponed for this endpoint are
    // thrown away (they would never be handled and hold a reference).
    void markDown();
    // Called once when the endpoint is marked down, after connectionDown:
    // the owner of the connection learns of one that the endpoint ended
    // itself (a refused negotiation) and ends it everywhere. Null: none.
    using DownHook = void (*)(QTPSpecClass* endpoint);
    void setDownHook(DownHook hook) { m_down_hook = hook; }
    void markSendingDown() { m_virtual_up = 0; }
    void markReceivingDown() { m_receiving_up = 0; }
    bool isDisconnected() const { return !m_virtual_up && !m_receiving_up; }
    bool isVirtualUp() const { return m_virtual_up != 0; }
    bool isReceivingUp() const { return m_receiving_up != 0; }

    void ref();
    void release();

    // Logs (null: the endpoint's own log).
    void setLogs(QTPLog* log);
    void setSendLog(QTPLog* log) { m_send_log = log ? log : &m_own_log; }
    void setReceiveLog(QTPLog* log) { m_recv_log = log ? log : &m_own_log; }
    QTPLog* sendLog() const { return m_send_log; }
    QTPLog* receiveLog() const { return m_recv_log; }
    void setLogsFullMessage(bool on);

    // Queries.
    i32 localRN() const { return m_local_rn; }
    i32 remoteRN() const { return m_remote_rn; }
    i32 busyCount() const { return m_busy; }
    i32 refCount() const { return m_refs; }
    i32 delayedCount() const { return m_delayed_count; }
    bool isAttached() const { return m_attached != 0; }
    bool isNegotiated() const { return m_negotiated != 0; }
    // Why the peer's negotiation was refused; empty when it was not.
    const char* negotiationError() const { return m_negotiate_error.c_str(); }
    bool interfaceReceived() const { return m_interface_received != 0; }
    bool syncPending() const { return m_sync_pending != 0; }
    const char* groupName() const { return m_group; }
    const char* label() const { return m_label.c_str(); }
    const char* role() const { return m_role; }
    const char* peerRole() const { return m_peer_role.c_str(); }
    const char* peerVersionStamp() const { return m_peer_vstamp.c_str(); }
    u32 peerFlags() const { return m_peer_flags; }
    i32 receiveCount() const { return m_recv_count; }
    const QTPMessageEntry* receiveTable() const { return m_recv; }
    const char* receiveName(i32 index) const;
    i32 receiveIndex(const char* name) const;
    i32 receiveIndex(const char* name, int length) const;
    const char* receiveLabel(i32 index) const;
    i32 sendCount() const { return i32(m_send.size()); }
    QTPMessageEntry* sendRow(i32 index) { return index >= 0 && index < sendCount() ? &m_send[size_t(index)] : nullptr; }
    QTPMessageEntry* sendRow(const char* name);
    const char* sendLabel(i32 index) const;
    i32 extraCount() const { return i32(m_extra.size()); }
    const QTPMessageEntry* extraRow(i32 index) const;
    i32 tagCount() const { return m_tag_count; }
    const char* const* tags() const { return m_tags; }
    // The peer's tag for an own dictionary index (-1 when unknown).
    i32 peerTag(i32 own_index) const;
    i32 eventLogNumber() const { return m_event_log; }
    void setEventLogNumber(i32 number) { m_event_log = number; }

    // Event-log markers: type 20 before a received message or reply is
    // handled (incoming), type 21 when a message is sent (outgoing).
    void markIncoming();
    void markOutgoing();

protected:
    // Filled by the message-set class's constructor. Tables must be sorted
    // by name byte-wise; the receive table and the dictionary are kept by
    // pointer, the send table is copied.
    void setGroup(const char* group, const char* role, const char* vstamp, u32 flags);
    void setDictionary(const char* const* tags, i32 count);
    void setReceiveTable(const QTPMessageEntry* rows, i32 count);
    void setSendTable(const QTPMessageEntry* rows, i32 count);

private:
    friend class QTPSpecClass_HandleMessages;
    void relabel();
    void forgetDelayed(QTPMessage* m);
    // Sends the reply to m (receive row index), or what stands in for it.
    void sendReply(QTPMessage* m, QTPMessage* reply, i32 index);
    void receiveNegotiate(QTPMessage* m);
    void answerInterface(QTPMessage* m, QTPMessage* reply);
    void receiveSync();
    void awaitFlag(const u8* flag, const char* prefix, RetryHandler* rt, QTPStatus* status);
    void eventNote(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string m_label;
    u8 m_attached = 0;
    u8 m_negotiated = 0;
    u8 m_interface_received = 0;
    u8 m_sync_pending = 0;
    QTPTransport* m_transport = nullptr;
    i32 m_local_rn = 0;
    i32 m_remote_rn = 0;
    QTPLog* m_send_log;
    QTPLog* m_recv_log;
    i32 m_busy = 0;
    i32 m_refs = 1;
    u8 m_deleting = 0;
    u8 m_handler_explicit = 0;
    RetryHandler* m_handler = nullptr;
    QTPLog m_own_log;
    i32 m_event_log = 0;
    const char* m_group = nullptr;
    i32 m_tag_count = 0;
    const char* const* m_tags = nullptr;
    const char* m_role = "";
    const char* m_vstamp = "1";
    u32 m_flags = 0;
    i32 m_recv_count = 0;
    const QTPMessageEntry* m_recv = nullptr;
    std::vector<std::string> m_recv_labels;
    std::string m_peer_role;
    std::string m_peer_vstamp;
    u32 m_peer_flags = 0;
    std::vector<i32> m_peer_tags;
    std::vector<QTPMessageEntry> m_send;
    std::vector<std::string> m_send_labels;
    std::deque<QTPMessageEntry> m_extra;      // names and specs in m_strings
    std::deque<std::string> m_strings;        // owned texts of extra rows and learned specs
    std::string m_negotiate_error;  // why the peer's negotiation was refused
    u8 m_virtual_up = 1;
    u8 m_receiving_up = 1;
    DownHook m_down_hook = nullptr;
    i32 m_delayed_count = 0;
    QTPSpecClass_HandleMessages* m_listener = nullptr;
};
