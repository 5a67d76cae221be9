// The service router's message set, plug-in side.
#include "ide/router/sr_msgset.h"

#include <algorithm>

#include "base/gen_msg.h"
#include "util/ut_retry.h"

namespace {

// Every entry of the receive table carries these same flags.
const u32 kRecv = QTP_ROW_ONE_WAY | QTP_ROW_IMMEDIATE;  // 0x12

}  // namespace

// Each entry's index is the case handleMessage dispatches on, and each field name in a format is
// the name handleMessage reads back with numberOf, textOf or at, so renaming a field here means
// renaming it there too.
const QTPMessageEntry kServiceRouterPluginReceive[] = {
    {"ConnectionDroppedEvent", "serviceRN:%u4% remoteRN:%u4% ", 0, kRecv},
    {"ConnectionReplyEvent",
     "serviceName:%str% localRN:%u4% wasFound:%u1% is_shared_object:%u1% wasAccepted:%u1% serviceRN:%u4% "
     "plugin_id:%u4% plugin_pid:%u4% shared_object_name:%fn% client_cookie:%u4% error_msg:%str% ",
     1, kRecv},
    {"ConnectionRequestedEvent",
     "requesting_plugin_id:%u4% requesting_plugin_pid:%u4% serviceRN:%u4% remoteRN:%u4% "
     "name_value_pairs:{count:%u4% data:*(count)[%str%] } direct_connect:%u1% direct_connect_port:%u4% "
     "direct_connect_addr:%str% ",
     2, kRecv},
    {"ForwardedRequestValueOfNameOnPlugin", "requesting_plugin_id:%u4% my_plugin_id:%u4% name:%str% ", 3, kRecv},
    {"LocationEvent", "hostname:%str% port:%u4% ", 4, kRecv},
    {"PluginConnectedEvent", "cookie:%u4% pluginID:%u4% errors:%str% ", 5, kRecv},
    {"PluginId", "plugin_id:%u4% ", 6, kRecv},
    {"PluginIdForServiceReplyEvent", "cookie:%u4% service_name:%str% plugin_id:%u4% found:%u1% ", 7, kRecv},
    {"RNBlockReservedEvent", "rn_list:{count:%u4% data:%dar%(count, %u4%) } ", 8, kRecv},
    {"RequestLogDump",
     "reason:%str% trace:%u1% trace_filename:%str% history_dir:%str% history_buf_size:%u8% ", 9, kRecv},
    {"ShutdownNowEvent", "shutdown_message:%str% ", 10, kRecv},
    {"StartLogging", "log_full_message:%u1% ", 11, kRecv},
    {"StartPlugin",
     "args:{count:%u4% data:*(count)[%str%] } cookie:%u4% working_dir:%fn% envs:{count:%u4% data:*(count)[%str%] } ",
     12, kRecv},
    {"ValueOfNameOnPluginEvent", "plugin_id:%u4% name:%str% value:%str% ", 13, kRecv},
};
// Must equal the fourteen entries above, indices 0 to 13; the table goes to the set's constructor
// with this count.
const i32 kServiceRouterPluginReceiveCount = 14;

// Each entry's name is the string the matching send_ method hands to sendRecord; in the three
// formats with a bar, the fields after it are the ones that method reads from the reply, and those
// three methods always wait.
const QTPMessageEntry kServiceRouterPluginSend[] = {
    {"ConnectionAcceptedEvent", "serviceRN:%u4% remoteRN:%u4% accept:%u1% ", 0, 0x2},
    {"DebugPlugin",
     "plugin_name:%str% do_debug:%u1% debugger:%str% debugger_opts:%str% debug_format:{count:%u4% "
     "data:*(count)[%str%] } ",
     1, 0x2},
    {"DropServiceConnection", "localRN:%u4% serviceRN:%u4% ", 2, 0x2},
    {"DumpPluginLog",
     "plugin_id:%u4% reason:%str% trace:%u1% trace_filename:%str% history_dir:%str% history_buf_size:%u8% ", 3,
     0x12},
    {"GetConnectedPluginInfo",
     "| plugin_info:{count:%u4% data:*(count)[{_persistent:%u1% _exec:%str% _pid:%u4% _pluginID:%u4% "
     "_onSameHostAsCaller:%u1% }] } ",
     4, 0x1},
    {"GetEnvironmentVariable", "variable:%str% | value:%str% ", 5, 0x11},
    {"LogMessageEvent", "message:%str% ", 6, 0x2},
    {"NumPersistentServices", "| num_persistent:%u4% num_total:%u4% ", 7, 0x1},
    {"PersistentService", "persistent:%u1% ", 8, 0x2},
    {"RegisterServiceList", "name_list:{count:%u4% data:*(count)[%str%] } ", 9, 0x2},
    {"ReleaseRN", "rn:%u4% ", 10, 0x2},
    {"RequestLocation", "", 11, 0x2},
    {"RequestPluginConnect", "host:%str% port:%u4% cookie:%u4% ", 12, 0x2},
    {"RequestPluginIdForService",
     "cookie:%u4% serviceName:%str% working_dir:%fn% startup_if_not_running:%u1% ", 13, 0x2},
    {"RequestPluginLaunch",
     "argv:{count:%u4% data:*(count)[%str%] } cookie:%u4% client_start:%u1% working_dir:%fn% ", 14, 0x2},
    {"RequestServiceConnection",
     "serviceName:%str% providingPluginID:%u4% name_value_pairs:{count:%u4% data:*(count)[%str%] } "
     "working_dir:%fn% local_only:%u1% client_cookie:%u4% no_reuse:%u1% client_start:%u1% direct_connect:%u1% "
     "direct_connect_port:%u4% ",
     15, 0x2},
    {"RequestServiceRouterDisconnect", "", 16, 0x2},
    {"RequestValueOfNameOnPlugin", "plugin_id:%u4% name:%str% ", 17, 0x2},
    {"ReserveRNBlock", "count:%u4% ", 18, 0x2},
    {"SetEnvironmentVariable", "variable:%str% value:%str% ", 19, 0x2},
    {"SetWorkingDir", "working_dir:%fn% ", 20, 0x2},
    {"ShutdownNow", "shutdown_message:%str% ", 21, 0x2},
    {"StartPluginEvent", "cookie:%u4% success:%u1% error_message:%str% ", 22, 0x2},
    {"ValueOfNameOnPluginResponseEvent", "requesting_plugin_id:%u4% plugin_id:%u4% name:%str% value:%str% ", 23,
     0x2},
};
// Must equal the twenty-four entries of the send table.
const i32 kServiceRouterPluginSendCount = 24;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

const char* StringArray::at(i32 i) const {
    // An index outside 0 to count() - 1, or a slot holding no string, gives nullptr.
    if (i < 0 || i >= count() || !data[size_t(i)]) return nullptr;
    return data[size_t(i)]->c_str();
}

// The count written is always the number of slots, null slots included, so the count field and the
// list length agree; a null slot is sent as str(nullptr).
QTPValue StringArray::toValue() const {
    QTPValue r = QTPValue::record();
    r["count"] = QTPValue::num(u32(data.size()));
    QTPValue items = QTPValue::list();
    for (const auto& s : data) items.items.push_back(QTPValue::str(s ? s->c_str() : nullptr));
    r["data"] = items;
    return r;
}

StringArray StringArray::fromValue(const QTPValue& record) {
    // The record states its count twice (the count field and the star
    // array's own), and the reader refuses a message in which they disagree
    // with the entries; only entries that arrived are kept.
    StringArray a;
    const QTPValue& items = record.at("data");
    // Example: a count field of 3 with two entries present keeps two; a count of 1 with two
    // entries present keeps one.
    size_t n = std::min<u64>(record.numberOf("count"), items.items.size());
    for (size_t i = 0; i < n; i++) {
        const QTPValue& v = items.items[i];
        // A slot that is not text, or is marked absent, is kept as a null entry, so positions
        // match the sender's and at() returns nullptr for it.
        a.add(v.kind == QTPValue::Text && !v.absent ? v.text.c_str() : nullptr);
    }
    return a;
}

// Same record shape as StringArray: a count and a list, here of numbers.
QTPValue RNArray::toValue() const {
    QTPValue r = QTPValue::record();
    r["count"] = QTPValue::num(u32(data.size()));
    QTPValue items = QTPValue::list();
    for (u32 rn : data) items.items.push_back(QTPValue::num(rn));
    r["data"] = items;
    return r;
}

RNArray RNArray::fromValue(const QTPValue& record) {
    RNArray a;
    const QTPValue& items = record.at("data");
    // The same clamp as in StringArray, using the list's count() and element(); each element is
    // narrowed to u32.
    size_t n = std::min<u64>(record.numberOf("count"), items.count());
    for (size_t i = 0; i < n; i++) a.data.push_back(u32(items.element(i)));
    return a;
}

// ---------------------------------------------------------------------------
// Set
// ---------------------------------------------------------------------------

ServiceRouter_plugin_Impl::ServiceRouter_plugin_Impl()
    : QTPGeneratedSet("ServiceRouter", "plugin", Binary, kServiceRouterPluginReceive,
                      kServiceRouterPluginReceiveCount, kServiceRouterPluginSend, kServiceRouterPluginSendCount) {
    setFlushOnSend(true);
}

ServiceRouter_plugin_Impl::~ServiceRouter_plugin_Impl() {}

// index is the message's position in kServiceRouterPluginReceive; an index with no case is
// ignored. Every u32 argument is narrowed from numberOf, and every flag is true for any non-zero
// number.
void ServiceRouter_plugin_Impl::handleMessage(i32 index, const QTPValue& q, QTPValue*) {
    switch (index) {
        case 0:
            // Each case passes the fields in the order the handler declares them, using the names
            // from the table entry with the same index.
            msg_ConnectionDroppedEvent(u32(q.numberOf("serviceRN")), u32(q.numberOf("remoteRN")));
            break;
        case 1:
            msg_ConnectionReplyEvent(q.textOf("serviceName"), u32(q.numberOf("localRN")), q.numberOf("wasFound") != 0,
                                     q.numberOf("is_shared_object") != 0, q.numberOf("wasAccepted") != 0,
                                     u32(q.numberOf("serviceRN")), u32(q.numberOf("plugin_id")),
                                     u32(q.numberOf("plugin_pid")), q.textOf("shared_object_name"),
                                     u32(q.numberOf("client_cookie")), q.textOf("error_msg"));
            break;
        case 2:
            // The name/value pairs arrive as a nested count-and-list record and are rebuilt by
            // StringArray::fromValue, which keeps only entries up to the smaller count.
            msg_ConnectionRequestedEvent(
                u32(q.numberOf("requesting_plugin_id")), u32(q.numberOf("requesting_plugin_pid")),
                u32(q.numberOf("serviceRN")), u32(q.numberOf("remoteRN")),
                StringArray::fromValue(q.at("name_value_pairs")), q.numberOf("direct_connect") != 0,
                u32(q.numberOf("direct_connect_port")), q.textOf("direct_connect_addr"));
            break;
        case 3:
            msg_ForwardedRequestValueOfNameOnPlugin(u32(q.numberOf("requesting_plugin_id")),
                                                    u32(q.numberOf("my_plugin_id")), q.textOf("name"));
            break;
        case 4:
            msg_LocationEvent(q.textOf("hostname"), u32(q.numberOf("port")));
            break;
        case 5:
            msg_PluginConnectedEvent(u32(q.numberOf("cookie")), u32(q.numberOf("pluginID")), q.textOf("errors"));
            break;
        case 6:
            msg_PluginId(u32(q.numberOf("plugin_id")));
            break;
        case 7:
            msg_PluginIdForServiceReplyEvent(u32(q.numberOf("cookie")), q.textOf("service_name"),
                                             u32(q.numberOf("plugin_id")), q.numberOf("found") != 0);
            break;
        case 8:
            // rn_list is the only receive field read with RNArray::fromValue.
            msg_RNBlockReservedEvent(RNArray::fromValue(q.at("rn_list")));
            break;
        case 9:
            // history_buf_size is passed at the width numberOf returns, not narrowed to u32 like
            // the other numbers.
            msg_RequestLogDump(q.textOf("reason"), q.numberOf("trace") != 0, q.textOf("trace_filename"),
                               q.textOf("history_dir"), q.numberOf("history_buf_size"));
            break;
        case 10:
            msg_ShutdownNowEvent(q.textOf("shutdown_message"));
            break;
        case 11:
            msg_StartLogging(q.numberOf("log_full_message") != 0);
            break;
        case 12:
            // args and envs are two separate arrays, and each is clamped on its own.
            msg_StartPlugin(StringArray::fromValue(q.at("args")), u32(q.numberOf("cookie")), q.textOf("working_dir"),
                            StringArray::fromValue(q.at("envs")));
            break;
        case 13:
            msg_ValueOfNameOnPluginEvent(u32(q.numberOf("plugin_id")), q.textOf("name"), q.textOf("value"));
            break;
        default:
            break;
    }
}

// Every send_ method goes through here; rt, when given, replaces the set's handler for this call
// only.
bool ServiceRouter_plugin_Impl::sendRecord(const char* name, const QTPValue& request, bool wait, RetryHandler* rt,
                                           QTPStatus* status, QTPValue* reply) {
    RetryHandler* handler = rt ? rt : getHandler();
    // A reply that never comes, or a router that never reads what is
    // written, must not hold the process: a handler without a time limit
    // gets the set's limit for this wait.
    const int saved = handler ? handler->getTimeLimit() : 0;
    // Example: a handler limit of -1 and a set limit of 5000 give 5000 for this send and -1 again
    // afterwards; wait false with no reply, a handler limit of 0 or more, or a set limit of 0 or
    // less leaves the handler as it is.
    const bool bound = (reply || wait) && handler && saved < 0 && sendWaitLimitMs() > 0;
    if (bound) handler->setTimeLimit(sendWaitLimitMs());
    QTPValue answer;
    // answer is handed to sendNamed only when the caller wants a reply.
    bool ok = sendNamed(name, request, wait, &handler, status, reply ? &answer : nullptr);
    // Restored whether sendNamed succeeded or not, so the next call sees the caller's limit.
    if (bound) handler->setTimeLimit(saved);
    // The router could not send its reply: what it answered instead is the
    // only account of the request there is.
    if (const QTPValue* error = answer.find(kServiceRouterErrorReplyField); error && !error->absent)
        gen_warning("%s was not answered: %s.\n", name, error->text.c_str());
    // The warning names the message and the router's text, and the reply is still handed over; the
    // return value comes from sendNamed alone, so an error field does not turn a sent request into
    // a failure.
    if (reply) *reply = std::move(answer);
    return ok;
}

namespace {

// Short builders, so each send_ method reads as a list of field assignments.
QTPValue rec() { return QTPValue::record(); }
QTPValue num(u64 v) { return QTPValue::num(v); }
QTPValue str(const char* s) { return QTPValue::str(s); }

}  // namespace

bool ServiceRouter_plugin_Impl::send_ConnectionAcceptedEvent(u32 serviceRN, u32 remoteRN, bool accept, bool wait,
                                                             RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["serviceRN"] = num(serviceRN);
    r["remoteRN"] = num(remoteRN);
    // Flags go out as numbers, 0 or 1.
    r["accept"] = num(accept);
    // With wait false and no reply pointer, sendRecord leaves the handler's time limit alone.
    return sendRecord("ConnectionAcceptedEvent", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_DebugPlugin(const char* plugin_name, bool do_debug, const char* debugger,
                                                 const char* debugger_opts, const StringArray& debug_format,
                                                 bool wait, RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["plugin_name"] = str(plugin_name);
    r["do_debug"] = num(do_debug);
    r["debugger"] = str(debugger);
    r["debugger_opts"] = str(debugger_opts);
    // The array is nested as its own count-and-list record, matching the braces in the
    // debug_format format.
    r["debug_format"] = debug_format.toValue();
    return sendRecord("DebugPlugin", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_DropServiceConnection(u32 localRN, u32 serviceRN, bool wait, RetryHandler* rt,
                                                           QTPStatus* status) {
    QTPValue r = rec();
    r["localRN"] = num(localRN);
    r["serviceRN"] = num(serviceRN);
    return sendRecord("DropServiceConnection", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_DumpPluginLog(u32 plugin_id, const char* reason, bool trace,
                                                   const char* trace_filename, const char* history_dir,
                                                   u64 history_buf_size, bool wait, RetryHandler* rt,
                                                   QTPStatus* status) {
    QTPValue r = rec();
    r["plugin_id"] = num(plugin_id);
    r["reason"] = str(reason);
    r["trace"] = num(trace);
    r["trace_filename"] = str(trace_filename);
    r["history_dir"] = str(history_dir);
    // Sent at full 64-bit width; the other numbers in this record are u32.
    r["history_buf_size"] = num(history_buf_size);
    return sendRecord("DumpPluginLog", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_LogMessageEvent(const char* message, bool wait, RetryHandler* rt,
                                                     QTPStatus* status) {
    QTPValue r = rec();
    r["message"] = str(message);
    // A forwarded log line is not itself logged: its log may be the very log
    // being forwarded.
    QTPLog* saved = sendLog();
    setSendLog(nullptr);
    bool ok = sendRecord("LogMessageEvent", r, wait, rt, status);
    // The log is put back after the send whatever its result, so later messages are logged again.
    setSendLog(saved);
    return ok;
}

bool ServiceRouter_plugin_Impl::send_PersistentService(bool persistent, bool wait, RetryHandler* rt,
                                                       QTPStatus* status) {
    QTPValue r = rec();
    r["persistent"] = num(persistent);
    return sendRecord("PersistentService", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_RegisterServiceList(const StringArray& name_list, bool wait, RetryHandler* rt,
                                                         QTPStatus* status) {
    QTPValue r = rec();
    r["name_list"] = name_list.toValue();
    return sendRecord("RegisterServiceList", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_ReleaseRN(u32 rn, bool wait, RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["rn"] = num(rn);
    return sendRecord("ReleaseRN", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_RequestLocation(bool wait, RetryHandler* rt, QTPStatus* status) {
    // The format has no fields, so an empty record is the whole request.
    return sendRecord("RequestLocation", rec(), wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_RequestPluginConnect(const char* host, u32 port, u32 cookie, bool wait,
                                                          RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["host"] = str(host);
    r["port"] = num(port);
    r["cookie"] = num(cookie);
    return sendRecord("RequestPluginConnect", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_RequestPluginIdForService(u32 cookie, const char* serviceName,
                                                               const char* working_dir, bool startup_if_not_running,
                                                               bool wait, RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["cookie"] = num(cookie);
    r["serviceName"] = str(serviceName);
    // String fields pass the caller's pointer to str unchanged, a null one included.
    r["working_dir"] = str(working_dir);
    r["startup_if_not_running"] = num(startup_if_not_running);
    return sendRecord("RequestPluginIdForService", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_RequestPluginLaunch(const StringArray& argv, u32 cookie, bool client_start,
                                                         const char* working_dir, bool wait, RetryHandler* rt,
                                                         QTPStatus* status) {
    QTPValue r = rec();
    // argv goes out in slot order; toValue sends null slots as null strings.
    r["argv"] = argv.toValue();
    r["cookie"] = num(cookie);
    r["client_start"] = num(client_start);
    r["working_dir"] = str(working_dir);
    return sendRecord("RequestPluginLaunch", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_RequestServiceConnection(const char* serviceName, u32 providingPluginID,
                                                              const StringArray& name_value_pairs,
                                                              const char* working_dir, bool local_only,
                                                              u32 client_cookie, bool no_reuse, bool client_start,
                                                              bool direct_connect, u32 direct_connect_port, bool wait,
                                                              RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["serviceName"] = str(serviceName);
    r["providingPluginID"] = num(providingPluginID);
    // Nested as a count-and-list record, like every StringArray field.
    r["name_value_pairs"] = name_value_pairs.toValue();
    r["working_dir"] = str(working_dir);
    r["local_only"] = num(local_only);
    r["client_cookie"] = num(client_cookie);
    r["no_reuse"] = num(no_reuse);
    r["client_start"] = num(client_start);
    r["direct_connect"] = num(direct_connect);
    r["direct_connect_port"] = num(direct_connect_port);
    // Ten fields, one for each name in the RequestServiceConnection format.
    return sendRecord("RequestServiceConnection", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_RequestServiceRouterDisconnect(bool wait, RetryHandler* rt, QTPStatus* status) {
    // No fields here either: only the message name carries the request.
    return sendRecord("RequestServiceRouterDisconnect", rec(), wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_RequestValueOfNameOnPlugin(u32 plugin_id, const char* name, bool wait,
                                                                RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["plugin_id"] = num(plugin_id);
    r["name"] = str(name);
    return sendRecord("RequestValueOfNameOnPlugin", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_ReserveRNBlock(u32 count, bool wait, RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["count"] = num(count);
    return sendRecord("ReserveRNBlock", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_SetEnvironmentVariable(const char* variable, const char* value, bool wait,
                                                            RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["variable"] = str(variable);
    r["value"] = str(value);
    return sendRecord("SetEnvironmentVariable", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_SetWorkingDir(const char* working_dir, bool wait, RetryHandler* rt,
                                                   QTPStatus* status) {
    QTPValue r = rec();
    r["working_dir"] = str(working_dir);
    return sendRecord("SetWorkingDir", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_ShutdownNow(const char* shutdown_message, bool wait, RetryHandler* rt,
                                                 QTPStatus* status) {
    QTPValue r = rec();
    r["shutdown_message"] = str(shutdown_message);
    return sendRecord("ShutdownNow", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_StartPluginEvent(u32 cookie, bool success, const char* error_message, bool wait,
                                                      RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["cookie"] = num(cookie);
    r["success"] = num(success);
    r["error_message"] = str(error_message);
    return sendRecord("StartPluginEvent", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_ValueOfNameOnPluginResponseEvent(u32 requesting_plugin_id, u32 plugin_id,
                                                                      const char* name, const char* value, bool wait,
                                                                      RetryHandler* rt, QTPStatus* status) {
    QTPValue r = rec();
    r["requesting_plugin_id"] = num(requesting_plugin_id);
    r["plugin_id"] = num(plugin_id);
    r["name"] = str(name);
    r["value"] = str(value);
    return sendRecord("ValueOfNameOnPluginResponseEvent", r, wait, rt, status);
}

bool ServiceRouter_plugin_Impl::send_NumPersistentServices(u32* num_persistent, u32* num_total, RetryHandler* rt,
                                                           QTPStatus* status) {
    // Outputs are zeroed first, so a failed send leaves 0 in each; either pointer may be null.
    if (num_persistent) *num_persistent = 0;
    if (num_total) *num_total = 0;
    QTPValue reply;
    // Always waits; when the handler has no time limit, sendRecord bounds the wait with the set's
    // limit.
    if (!sendRecord("NumPersistentServices", rec(), true, rt, status, &reply)) return false;
    // Read only after a successful send, each narrowed to u32.
    if (num_persistent) *num_persistent = u32(reply.numberOf("num_persistent"));
    if (num_total) *num_total = u32(reply.numberOf("num_total"));
    return true;
}

bool ServiceRouter_plugin_Impl::send_GetEnvironmentVariable(const char* variable, std::optional<std::string>* value,
                                                            RetryHandler* rt, QTPStatus* status) {
    // Reset first, so a failed send or an absent value leaves value empty.
    if (value) value->reset();
    QTPValue r = rec();
    r["variable"] = str(variable);
    QTPValue reply;
    if (!sendRecord("GetEnvironmentVariable", r, true, rt, status, &reply)) return false;
    // Only a non-null text is copied, so an empty optional means either a failed send or no value
    // in the reply; the return value tells the two apart.
    if (value && reply.textOf("value")) *value = reply.textOf("value");
    return true;
}

bool ServiceRouter_plugin_Impl::send_GetConnectedPluginInfo(ConnectedPluginInfoList* list, RetryHandler* rt,
                                                            QTPStatus* status) {
    QTPValue reply;
    if (!sendRecord("GetConnectedPluginInfo", rec(), true, rt, status, &reply)) return false;
    // With no list the request still goes out and waits; only the reply is dropped.
    if (!list) return true;
    const QTPValue& info = reply.at("plugin_info");
    const QTPValue& items = info.at("data");
    // Same clamp as StringArray: entries past the smaller of the count field and the list size are
    // ignored.
    size_t n = std::min<u64>(info.numberOf("count"), items.items.size());
    // Cleared only after a successful send, so a failure leaves the caller's list as it was.
    list->items.clear();
    for (size_t i = 0; i < n; i++) {
        const QTPValue& e = items.items[i];
        ConnectedPluginInfo c;
        c.persistent = e.numberOf("_persistent") != 0;
        // A null _exec leaves exec at ConnectedPluginInfo's default.
        if (const char* x = e.textOf("_exec")) c.exec = x;
        c.pid = u32(e.numberOf("_pid"));
        c.pluginID = u32(e.numberOf("_pluginID"));
        c.onSameHostAsCaller = e.numberOf("_onSameHostAsCaller") != 0;
        // Each entry is moved into the list only after all five of its fields are read.
        list->items.push_back(std::move(c));
    }
    return true;
}
