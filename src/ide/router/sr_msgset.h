// The plug-in side of the service router's message set ("ServiceRouter",
// role "plugin"): its two tables with their spec strings, the records that
// travel in it, one typed handler per received message and one typed send
// operation per sent message. The bodies are written and read by
// QTPGeneratedSet from those spec strings; this class turns the field records
// into typed arguments, so a misspelt field name fails loudly instead of
// drifting from its message's spec string.
//
// Received counts are the peer's words: every record carries the number of
// entries actually read (never more than the count it states), so a handler
// cannot index beyond what arrived.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/gen_types.h"
#include "ide/transport/qtp_msgset.h"

// The tables, sorted by name. The router's side of the set uses them the
// other way round (its receive table is the plug-in's send table).
extern const QTPMessageEntry kServiceRouterPluginReceive[];
extern const i32 kServiceRouterPluginReceiveCount;  // 14
extern const QTPMessageEntry kServiceRouterPluginSend[];
extern const i32 kServiceRouterPluginSendCount;  // 24
// The field of both sides' error replies (QTPGeneratedSet::errorReplyField):
// a text field of the set that no reply carries.
constexpr const char* kServiceRouterErrorReplyField = "error_msg";

// "{count:%u4% data:*(count)[%str%] }": texts, each possibly absent.
struct StringArray {
    std::vector<std::optional<std::string>> data;

    i32 count() const { return i32(data.size()); }
    // Entry i; null when absent or out of range.
    const char* at(i32 i) const;
    void add(const char* text) { data.push_back(text ? std::optional<std::string>(text) : std::nullopt); }

    QTPValue toValue() const;
    static StringArray fromValue(const QTPValue& record);
};

// "{count:%u4% data:%dar%(count, %u4%) }": routing numbers.
struct RNArray {
    std::vector<u32> data;

    i32 count() const { return i32(data.size()); }
    QTPValue toValue() const;
    static RNArray fromValue(const QTPValue& record);
};

// One entry of the GetConnectedPluginInfo reply.
struct ConnectedPluginInfo {
    bool persistent = false;
    std::optional<std::string> exec;
    u32 pid = 0xFFFFFFFFu;
    u32 pluginID = 0xFFFFFFFFu;
    bool onSameHostAsCaller = false;
};

struct ConnectedPluginInfoList {
    std::vector<ConnectedPluginInfo> items;
    i32 count() const { return i32(items.size()); }
};

// Puts a flag back on every way out of a scope.
class ScopedFlagRestore {
public:
    ScopedFlagRestore(u8* flag, u8 value) : m_flag(flag), m_value(value) {}
    ~ScopedFlagRestore() {
        if (m_flag) *m_flag = m_value;
    }
    ScopedFlagRestore(const ScopedFlagRestore&) = delete;
    ScopedFlagRestore& operator=(const ScopedFlagRestore&) = delete;

private:
    u8* m_flag;
    u8 m_value;
};

class ServiceRouter_plugin_Impl : public QTPGeneratedSet {
public:
    ServiceRouter_plugin_Impl();
    ~ServiceRouter_plugin_Impl() override;

    i32 defaultLocalRN() override { return 1; }
    i32 defaultRemoteRN() override { return 2; }
    void handleMessage(i32 index, const QTPValue& request, QTPValue* reply) override;
    const char* errorReplyField() const override { return kServiceRouterErrorReplyField; }

    // Handlers, one per received message (texts may be null; records belong
    // to the dispatcher and live only during the call).
    virtual void msg_RequestLogDump(const char* reason, bool trace, const char* trace_filename, const char* history_dir,
                                    u64 history_buf_size) = 0;
    virtual void msg_LocationEvent(const char* hostname, u32 port) = 0;
    virtual void msg_PluginId(u32 plugin_id) = 0;
    virtual void msg_ConnectionRequestedEvent(u32 requesting_plugin_id, u32 requesting_plugin_pid, u32 serviceRN,
                                              u32 remoteRN, const StringArray& name_value_pairs, bool direct_connect,
                                              u32 direct_connect_port, const char* direct_connect_addr) = 0;
    virtual void msg_ConnectionDroppedEvent(u32 serviceRN, u32 remoteRN) = 0;
    virtual void msg_ConnectionReplyEvent(const char* serviceName, u32 localRN, bool wasFound, bool is_shared_object,
                                          bool wasAccepted, u32 serviceRN, u32 plugin_id, u32 plugin_pid,
                                          const char* shared_object_name, u32 client_cookie,
                                          const char* error_msg) = 0;
    virtual void msg_PluginIdForServiceReplyEvent(u32 cookie, const char* service_name, u32 plugin_id,
                                                  bool found) = 0;
    virtual void msg_RNBlockReservedEvent(const RNArray& rn_list) = 0;
    virtual void msg_PluginConnectedEvent(u32 cookie, u32 pluginID, const char* errors) = 0;
    virtual void msg_ForwardedRequestValueOfNameOnPlugin(u32 requesting_plugin_id, u32 my_plugin_id,
                                                         const char* name) = 0;
    virtual void msg_ValueOfNameOnPluginEvent(u32 plugin_id, const char* name, const char* value) = 0;
    virtual void msg_StartPlugin(const StringArray& args, u32 cookie, const char* working_dir,
                                 const StringArray& envs) = 0;
    virtual void msg_StartLogging(bool log_full_message) = 0;
    virtual void msg_ShutdownNowEvent(const char* shutdown_message) = 0;

    // Senders. One-way messages: wait set sends and waits until written,
    // clear only queues; rt null means the endpoint's own handler; status
    // (optional) gets the failure. false when the send failed.
    bool send_ConnectionAcceptedEvent(u32 serviceRN, u32 remoteRN, bool accept, bool wait, RetryHandler* rt,
                                      QTPStatus* status);
    bool send_DebugPlugin(const char* plugin_name, bool do_debug, const char* debugger, const char* debugger_opts,
                          const StringArray& debug_format, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_DropServiceConnection(u32 localRN, u32 serviceRN, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_DumpPluginLog(u32 plugin_id, const char* reason, bool trace, const char* trace_filename,
                            const char* history_dir, u64 history_buf_size, bool wait, RetryHandler* rt,
                            QTPStatus* status);
    bool send_LogMessageEvent(const char* message, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_PersistentService(bool persistent, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_RegisterServiceList(const StringArray& name_list, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_ReleaseRN(u32 rn, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_RequestLocation(bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_RequestPluginConnect(const char* host, u32 port, u32 cookie, bool wait, RetryHandler* rt,
                                   QTPStatus* status);
    bool send_RequestPluginIdForService(u32 cookie, const char* serviceName, const char* working_dir,
                                        bool startup_if_not_running, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_RequestPluginLaunch(const StringArray& argv, u32 cookie, bool client_start, const char* working_dir,
                                  bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_RequestServiceConnection(const char* serviceName, u32 providingPluginID,
                                       const StringArray& name_value_pairs, const char* working_dir, bool local_only,
                                       u32 client_cookie, bool no_reuse, bool client_start, bool direct_connect,
                                       u32 direct_connect_port, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_RequestServiceRouterDisconnect(bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_RequestValueOfNameOnPlugin(u32 plugin_id, const char* name, bool wait, RetryHandler* rt,
                                         QTPStatus* status);
    bool send_ReserveRNBlock(u32 count, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_SetEnvironmentVariable(const char* variable, const char* value, bool wait, RetryHandler* rt,
                                     QTPStatus* status);
    bool send_SetWorkingDir(const char* working_dir, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_ShutdownNow(const char* shutdown_message, bool wait, RetryHandler* rt, QTPStatus* status);
    bool send_StartPluginEvent(u32 cookie, bool success, const char* error_message, bool wait, RetryHandler* rt,
                               QTPStatus* status);
    bool send_ValueOfNameOnPluginResponseEvent(u32 requesting_plugin_id, u32 plugin_id, const char* name,
                                               const char* value, bool wait, RetryHandler* rt, QTPStatus* status);

    // Requests with a reply: they always wait. Without a reply the out values
    // stay 0 / null / as passed.
    bool send_NumPersistentServices(u32* num_persistent, u32* num_total, RetryHandler* rt, QTPStatus* status);
    bool send_GetEnvironmentVariable(const char* variable, std::optional<std::string>* value, RetryHandler* rt,
                                     QTPStatus* status);
    // The reply replaces the list's entries (the old ones are freed).
    bool send_GetConnectedPluginInfo(ConnectedPluginInfoList* list, RetryHandler* rt, QTPStatus* status);

protected:
    // The longest wait of a send (for its bytes to leave, or for its reply)
    // when the handler has no time limit of its own; -1: none.
    virtual int sendWaitLimitMs() { return -1; }
    bool sendRecord(const char* name, const QTPValue& request, bool wait, RetryHandler* rt, QTPStatus* status,
                    QTPValue* reply = nullptr);
};
