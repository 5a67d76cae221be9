// The whiteboard client.
#include "ide/whiteboard/wb_client.h"

#include "base/gen_dirs.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "ide/transport/qtp_delivery.h"
#include "ide/transport/qtp_retry.h"

namespace {

// The process's one WhiteBoard. getWhiteBoard sets it; the destructor, destroyWhiteBoard and a
// failed connect in getConnectedWhiteBoard clear it.
WhiteBoard* g_whiteboard = nullptr;
// A copy of the hooks set by whiteboard_set_service. A null connect hook means no router:
// getConnectedWhiteBoard returns null and xswRouterPresent reports false.
WhiteBoardService g_service;

// Registries of defaults and static listeners.
struct Registries {
    // Default values by group, then by name. Each WhiteBoard's constructor applies all of them
    // quietly. A later registration for the same group and name replaces the earlier one.
    std::map<std::string, std::map<std::string, u8>> bools;
    std::map<std::string, std::map<std::string, i32>> int32s;
    std::map<std::string, std::map<std::string, std::string>> strings;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> lists;
    // Static listeners keyed by (group, name), so one pair holds one listener. GroupClient's
    // constructor attaches them through staticListenersFor.
    std::map<std::pair<std::string, std::string>, WBListener> listeners;
};
// A function-local static is built on its first call, so defaults registered during static
// initialization in other files find it ready whatever the initialization order.
Registries& registries() {
    static Registries r;
    return r;
}

// Callbacks may change the list they are on: they run from a copy.
template <typename F, typename... A>
void runAll(const std::vector<F>& list, const A&... args) {
    // The loop runs over a copy. A callback that adds to or clears the list does not disturb the
    // iteration, and a callback added during the run is first called on the next change.
    const std::vector<F> copy = list;
    for (const F& f : copy) f(args...);
}

// Warnings of a failed wait are left out for the state manager, which waits
// for groups routinely.
bool quietProgram() {
    // A null program name counts as not quiet. Only a case-insensitive match (gen_strieq) of
    // "svc_statemgr" silences the warnings in waitForChangesIn.
    const char* name = gen_getprogname();
    return name && gen_strieq(name, "svc_statemgr");
}

}  // namespace

// The service is copied by value. Hooks changed later in the caller's copy do not reach g_service.
void whiteboard_set_service(const WhiteBoardService& service) { g_service = service; }
const WhiteBoardService& whiteboard_service() { return g_service; }

// ---------------------------------------------------------------------------
// GroupClient
// ---------------------------------------------------------------------------

GroupClient::GroupClient(const std::string& name, WhiteBoard* owner) : Group(name), m_owner(owner) {
    // Only static listeners registered before this group is made are attached. A registration made
    // afterwards reaches only groups created later.
    WhiteBoard::staticListenersFor(name, this);
}

bool GroupClient::setBoolValue(const std::string& name, u8 value, bool quiet) {
    // When the base Group refuses the value, no callback or listener runs. Otherwise callbacks run
    // even for a quiet set, and listeners run only when not quiet. The callbacks see the value
    // reduced to 0 or 1; the base set receives it as given.
    if (!Group::setBoolValue(name, value, quiet)) return false;
    runAll(m_bool_cbs, m_name, name, u8(value ? 1 : 0));
    if (!quiet) notifyListeners(name);
    return true;
}

bool GroupClient::setInt32Value(const std::string& name, i32 value, bool quiet) {
    if (!Group::setInt32Value(name, value, quiet)) return false;
    runAll(m_int32_cbs, m_name, name, value);
    if (!quiet) notifyListeners(name);
    return true;
}

bool GroupClient::setStringValue(const std::string& name, const std::string& value, bool quiet) {
    if (!Group::setStringValue(name, value, quiet)) return false;
    runAll(m_string_cbs, m_name, name, value);
    if (!quiet) notifyListeners(name);
    return true;
}

bool GroupClient::setStringListValue(const std::string& name, const std::vector<std::string>& value, bool quiet) {
    if (!Group::setStringListValue(name, value, quiet)) return false;
    runAll(m_list_cbs, m_name, name, value);
    if (!quiet) notifyListeners(name);
    return true;
}

// Follows the same pattern as the setters: callbacks run whenever the base delete succeeds,
// listeners only when the delete is not quiet.
bool GroupClient::deleteName(const std::string& name, i32 type, bool quiet) {
    if (!Group::deleteName(name, type, quiet)) return false;
    runAll(m_delete_cbs, m_name, name, type);
    if (!quiet) notifyListeners(name);
    return true;
}

void GroupClient::addListener(const char* name, WBListener listener) {
    // A null listener is ignored. A null name registers a listener for every name in the group.
    // Named listeners are kept with duplicates allowed, so adding the same one twice calls it
    // twice.
    if (!listener) return;
    if (name)
        m_named.emplace(name, listener);
    else
        m_any.push_back(listener);
}

// Listeners for this name run first, then the any-name listeners, each in the order added. They
// are gathered into a local vector before any call, so a listener that adds listeners does not
// disturb this run.
void GroupClient::notifyListeners(const std::string& name) {
    std::vector<WBListener> calls;
    auto range = m_named.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) calls.push_back(it->second);
    calls.insert(calls.end(), m_any.begin(), m_any.end());
    for (WBListener l : calls) l(m_name.c_str(), name.c_str());
}

// Re-sends every value the group holds, bools first, then int32s, then strings, then lists. Each
// send's result is ignored, so a failure is neither reported nor stops the rest.
void GroupClient::sendAllValues() {
    for (const auto& e : m_bools) m_owner->send_ChangeBoolValue({m_name, e.first, e.second}, false, nullptr, nullptr);
    for (const auto& e : m_int32s) m_owner->send_ChangeInt32Value({m_name, e.first, e.second}, false, nullptr, nullptr);
    for (const auto& e : m_strings)
        m_owner->send_ChangeStringValue({m_name, e.first, e.second}, false, nullptr, nullptr);
    for (const auto& e : m_lists)
        m_owner->send_ChangeStringListValue({m_name, e.first, e.second}, false, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// WhiteBoard: singleton and connection
// ---------------------------------------------------------------------------

WhiteBoard::WhiteBoard() {
    // Every registered default is set with quiet true. Listeners are therefore not notified, and
    // groups named only by defaults are created here.
    Registries& r = registries();
    for (const auto& g : r.bools)
        for (const auto& v : g.second) getGroup(g.first, true)->setBoolValue(v.first, v.second, true);
    for (const auto& g : r.int32s)
        for (const auto& v : g.second) getGroup(g.first, true)->setInt32Value(v.first, v.second, true);
    for (const auto& g : r.strings)
        for (const auto& v : g.second) getGroup(g.first, true)->setStringValue(v.first, v.second, true);
    for (const auto& g : r.lists)
        for (const auto& v : g.second) getGroup(g.first, true)->setStringListValue(v.first, v.second, true);
}

WhiteBoard::~WhiteBoard() {
    // Clears the global only when it points at this object, so destroying some other WhiteBoard
    // leaves the singleton in place.
    if (g_whiteboard == this) g_whiteboard = nullptr;
}

WhiteBoard* WhiteBoard::existing() { return g_whiteboard; }

WhiteBoard* WhiteBoard::getWhiteBoard() {
    // The object is created lazily on first use and kept until destroyWhiteBoard or a failed
    // connect clears the global.
    if (!g_whiteboard) g_whiteboard = new WhiteBoard;
    return g_whiteboard;
}

WhiteBoard* WhiteBoard::getConnectedWhiteBoard(RetryHandler* retry) {
    // An already connected singleton is returned without calling the connect hook again.
    if (g_whiteboard && g_whiteboard->m_connected) return g_whiteboard;
    if (!g_service.connect) return nullptr;
    WhiteBoard* wb = getWhiteBoard();
    QTPStatus st;
    if (g_service.connect(wb, retry, &st)) {
        wb->m_connected = true;
        return wb;
    }
    // On a failed connect the global is cleared and its reference released. The next call then
    // starts from a new WhiteBoard, rebuilt from the registered defaults.
    g_whiteboard = nullptr;
    wb->release();
    return nullptr;
}

void WhiteBoard::connectionDown() {
    // Warns only when the connection had been made and destroyWhiteBoard is not dropping it on
    // purpose.
    if (m_connected && !m_dropping)
        gen_warning("The connection to the WhiteBoard service was lost: switch values are no longer shared with it.");
}

void WhiteBoard::destroyWhiteBoard() {
    WhiteBoard* wb = g_whiteboard;
    if (!wb) return;
    // m_dropping is set before the drop hook runs, so a connectionDown raised by the drop stays
    // silent.
    wb->m_dropping = true;
    // A connection the router has dropped already is not dropped again.
    if (g_service.drop && wb->isConnected()) g_service.drop(wb);
    g_whiteboard = nullptr;
    wb->release();
}

// ---------------------------------------------------------------------------
// Groups and values
// ---------------------------------------------------------------------------

GroupClient* WhiteBoard::getGroup(const std::string& group, bool create) {
    // Groups are owned by m_groups through unique_ptr. The pointer returned stays valid until the
    // group is erased or replaced, as reloadGroupFromFile does.
    auto it = m_groups.find(group);
    if (it != m_groups.end()) return it->second.get();
    if (!create) return nullptr;
    GroupClient* g = new GroupClient(group, this);
    m_groups[group].reset(g);
    return g;
}

bool WhiteBoard::registerGroup(const std::string& group, bool broadcast_changes, bool use_disk, const char* file_name,
                               bool request_changes, bool quiet) {
    // A group kept on disk has its file named after it, here and on the
    // server: a name that leads out of the whiteboard directory is refused
    // before anything is sent or read.
    if (use_disk && !whiteboardGroupNameSafe(group)) {
        gen_error("Whiteboard group name \"%s\" refused: its group file would lie outside the whiteboard "
                  "directory\n",
                  group.c_str());
        return false;
    }
    // A group not yet known is built in a local owner and stored only at the end. A failed file
    // load therefore leaves no group behind, though the RegisterGroup message has already been
    // sent.
    GroupClient* g = getGroup(group, false);
    std::unique_ptr<GroupClient> made;
    if (!g) {
        made.reset(new GroupClient(group, this));
        g = made.get();
    }
    QTPStatus st;
    // A failed register send only warns, and only when not quiet. It does not make registerGroup
    // return false.
    if (!send_RegisterGroup(group, broadcast_changes, use_disk, file_name, false, nullptr, &st) && !quiet)
        gen_warning("Unable to register whiteboard group %s.\n\tReason: %s\n", group.c_str(), st.text);
    if (use_disk || file_name) {
        // An explicit file name wins; otherwise the path comes from getWhiteBoardFileName for the
        // group.
        const std::string path = file_name ? std::string(file_name) : getWhiteBoardFileName(group);
        if (!g->loadFromFile(path.c_str())) {
            if (!quiet) gen_warning("Unable to load configuration from file %s\n", path.c_str());
            return false;
        }
    }
    if (made) m_groups[group] = std::move(made);
    // With request_changes set, the result is that of the wait for the group's changes, not of the
    // registration.
    if (request_changes) return requestChangesInGroup(group, nullptr, quiet);
    return true;
}

bool WhiteBoard::getNames(const std::string& group, i32 type, std::vector<std::string>* out) {
    GroupClient* g = getGroup(group, false);
    // False means the group is unknown. A known group with no names still returns true.
    if (!g) return false;
    g->getNames(out, type);
    return true;
}

bool WhiteBoard::getBoolValue(const std::string& group, const std::string& name, u8* out) {
    GroupClient* g = getGroup(group, false);
    return g && g->getBoolValue(name, out);
}

bool WhiteBoard::getInt32Value(const std::string& group, const std::string& name, i32* out) {
    GroupClient* g = getGroup(group, false);
    return g && g->getInt32Value(name, out);
}

bool WhiteBoard::getStringValue(const std::string& group, const std::string& name, std::string* out) {
    GroupClient* g = getGroup(group, false);
    return g && g->getStringValue(name, out);
}

bool WhiteBoard::getStringListValue(const std::string& group, const std::string& name, std::vector<std::string>* out) {
    GroupClient* g = getGroup(group, false);
    return g && g->getStringListValue(name, out);
}

bool WhiteBoard::sendUnchanged(const std::string& group) const {
    // A group without an entry counts as not sending unchanged values.
    auto it = m_send_unchanged.find(group);
    return it != m_send_unchanged.end() && it->second;
}

bool WhiteBoard::setBoolValue(const std::string& group, const std::string& name, u8 value, bool send) {
    // Reduced to 0 or 1 so the comparison below treats, for example, 2 and 1 as equal.
    value = value ? 1 : 0;
    u8 current = 0;
    // An unchanged value returns true with nothing set or sent. With sendUnchanged(group) on, it
    // is set and sent again anyway.
    if (!sendUnchanged(group) && getBoolValue(group, name, &current) && current == value) return true;
    getGroup(group, true)->setBoolValue(name, value, false);
    if (!send) return true;
    QTPStatus st;
    // Success needs both the send's result and an ok status. The local value stays set even when
    // the send fails.
    return send_ChangeBoolValue({group, name, value}, false, nullptr, &st) && st.ok();
}

bool WhiteBoard::setInt32Value(const std::string& group, const std::string& name, i32 value, bool send) {
    i32 current = 0;
    // Same skip-if-equal rule as for bools. Here the value is compared exactly.
    if (!sendUnchanged(group) && getInt32Value(group, name, &current) && current == value) return true;
    getGroup(group, true)->setInt32Value(name, value, false);
    if (!send) return true;
    QTPStatus st;
    return send_ChangeInt32Value({group, name, value}, false, nullptr, &st) && st.ok();
}

bool WhiteBoard::setStringValue(const std::string& group, const std::string& name, const std::string& value,
                                bool send) {
    std::string current;
    if (!sendUnchanged(group) && getStringValue(group, name, &current) && current == value) return true;
    getGroup(group, true)->setStringValue(name, value, false);
    if (!send) return true;
    QTPStatus st;
    return send_ChangeStringValue({group, name, value}, false, nullptr, &st) && st.ok();
}

bool WhiteBoard::setStringListValue(const std::string& group, const std::string& name,
                                    const std::vector<std::string>& value, bool send) {
    std::vector<std::string> current;
    if (!sendUnchanged(group) && getStringListValue(group, name, &current) && current == value) return true;
    getGroup(group, true)->setStringListValue(name, value, false);
    if (!send) return true;
    QTPStatus st;
    return send_ChangeStringListValue({group, name, value}, false, nullptr, &st) && st.ok();
}

// Type 0 means any type; 1 to 4 select bool, int32, string and string list. For example, with type
// 3 and the name held only as an int32, exists is false and true is returned with nothing deleted
// or sent.
bool WhiteBoard::deleteName(const std::string& group, const std::string& name, i32 type, bool send) {
    u8 b;
    i32 i;
    std::string s;
    std::vector<std::string> l;
    const bool exists = ((type == 0 || type == 1) && getBoolValue(group, name, &b)) ||
                        ((type == 0 || type == 2) && getInt32Value(group, name, &i)) ||
                        ((type == 0 || type == 3) && getStringValue(group, name, &s)) ||
                        ((type == 0 || type == 4) && getStringListValue(group, name, &l));
    if (!exists) return true;
    // The local delete comes first. The server is told only when send is set, and success then
    // needs an ok status as for the setters.
    if (GroupClient* g = getGroup(group, false)) g->deleteName(name, type, false);
    if (!send) return true;
    QTPStatus st;
    return send_DeleteName(group, name, type, false, nullptr, &st) && st.ok();
}

// ---------------------------------------------------------------------------
// Requests for changes and the wait for them
// ---------------------------------------------------------------------------

bool WhiteBoard::requestAllChanges(RetryHandler* retry) {
    QTPStatus st;
    // A failed send returns false without waiting. On success the wait runs with no awaited group,
    // so any Changes message ends it.
    if (!send_RequestAllChanges(false, nullptr, &st) || !st.ok()) return false;
    return waitForChanges(retry);
}

bool WhiteBoard::requestChangesInGroup(const std::string& group, RetryHandler* retry, bool quiet) {
    QTPStatus st;
    // A failed request warns unless quiet and returns false before any wait.
    if (!send_RequestChangesInGroup(group, false, nullptr, &st) || !st.ok()) {
        if (!quiet) gen_warning("Unable to request changes for group %s.\n\tReason: %s\n", group.c_str(), st.text);
        return false;
    }
    return waitForChangesIn(&group, retry);
}

bool WhiteBoard::waitForChanges(RetryHandler* retry) { return waitForChangesIn(nullptr, retry); }

bool WhiteBoard::waitForChangesIn(const std::string* group, RetryHandler* retry) {
    MessageDepthGuard depth(true);
    // The extra reference keeps this object alive through the wait, during which message handlers
    // may run and destroyWhiteBoard may release the singleton. It is matched by the release at the
    // end.
    ref();
    QTP_RetryCondition condition(this);
    // Without a handler of the caller's the wait has a limit of its own: a
    // server that never answers must not hold the process for ever.
    std::unique_ptr<RetryHandler> bounded;
    RetryHandler* rt = retry;
    if (!rt) {
        bounded.reset(new IdleConnRetryHandler(this, kChangesWaitMs, kChangesStepMs));
        rt = bounded.get();
    }
    rt->start();
    rt->installCondition(&condition);
    // The awaited group is saved and restored, so a wait nested inside a handler does not leave
    // the outer wait looking at the wrong group.
    const std::string* outer_group = m_awaited_group;
    m_awaited_group = group;
    m_got_changes = false;
    bool timed_out = false;
    QTPTransport* t = getTransport();
    // The transport is taken once, but its state and the virtual and receiving links are rechecked
    // on each pass, so a connection lost mid-wait ends the loop as down rather than timed out.
    auto down = [&] { return !t || t->isDead() || !isVirtualUp() || !isReceivingUp(); };
    while (!m_got_changes && !down()) {
        // retryOp returning false ends the wait as timed out. Otherwise the handler waits one
        // step, during which a Changes message may set m_got_changes.
        if (!rt->retryOp()) {
            timed_out = true;
            break;
        }
        rt->wait();
    }
    rt->removeCondition(&condition);
    rt->finish();
    m_awaited_group = outer_group;
    const bool got = m_got_changes;
    // The first warning is followed by one reason. A down connection is reported ahead of a
    // timeout.
    if (!got && !quietProgram()) {
        gen_warning("Did not get changes in group.\n");
        if (down())
            gen_warning("Whiteboard connection is down.\n");
        else if (timed_out)
            gen_warning("Whiteboard timeout expired while waiting for group changes.\n");
        else
            gen_warning("Didn't get group changes, don't know why.\n");
    }
    release();
    return got;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

bool WhiteBoard::reloadGroupFromFile(const std::string& group, const char* path) {
    // The old group is erased before loading. A failed load leaves no group at all, and its
    // callbacks and listeners are gone with it.
    m_groups.erase(group);
    std::unique_ptr<GroupClient> g(new GroupClient(group, this));
    if (!g->loadFromFile(path)) return false;
    m_groups[group] = std::move(g);
    return true;
}

bool WhiteBoard::mergeGroupFromFile(const std::string& group, const char* path) {
    // The group is created even when the file fails to load, but its values are then left
    // untouched.
    GroupClient* g = getGroup(group, true);
    Group loaded(group);
    if (!loaded.loadFromFile(path)) return false;
    g->merge(loaded);
    return true;
}

bool WhiteBoard::saveGroupChangesToFile(const std::string& group, const std::string& file_name) {
    // Sends only for a known group, ignores the send's result, and always returns true.
    if (getGroup(group, false)) send_SaveGroupChangesToFile(group, file_name, false, nullptr, nullptr);
    return true;
}

// ---------------------------------------------------------------------------
// Callbacks and registries
// ---------------------------------------------------------------------------

bool WhiteBoard::addBoolCallback(const std::string& group, WBBoolCallback f) {
    // The group is created if missing, so callbacks can be attached before any value or
    // registration arrives.
    getGroup(group, true)->addBoolCallback(std::move(f));
    return true;
}
bool WhiteBoard::addInt32Callback(const std::string& group, WBInt32Callback f) {
    getGroup(group, true)->addInt32Callback(std::move(f));
    return true;
}
bool WhiteBoard::addStringCallback(const std::string& group, WBStringCallback f) {
    getGroup(group, true)->addStringCallback(std::move(f));
    return true;
}
bool WhiteBoard::addStringListCallback(const std::string& group, WBStringListCallback f) {
    getGroup(group, true)->addStringListCallback(std::move(f));
    return true;
}
bool WhiteBoard::addDeleteCallback(const std::string& group, WBDeleteCallback f) {
    getGroup(group, true)->addDeleteCallback(std::move(f));
    return true;
}

void WhiteBoard::registerDefaultBoolValue(const std::string& group, const std::string& name, u8 value) {
    // A default reaches only WhiteBoards constructed after this call; an existing one is not
    // updated.
    registries().bools[group][name] = value;
}
void WhiteBoard::registerDefaultInt32Value(const std::string& group, const std::string& name, i32 value) {
    registries().int32s[group][name] = value;
}
void WhiteBoard::registerDefaultStringValue(const std::string& group, const std::string& name, const std::string& v) {
    registries().strings[group][name] = v;
}
void WhiteBoard::registerDefaultStringListValue(const std::string& group, const std::string& name,
                                                const std::vector<std::string>& v) {
    registries().lists[group][name] = v;
}
void WhiteBoard::registerStaticListener(const std::string& group, const std::string& name, WBListener listener) {
    // A null listener is ignored. Groups already made do not receive a listener registered now.
    if (listener) registries().listeners[{group, name}] = listener;
}
void WhiteBoard::staticListenersFor(const std::string& group, GroupClient* client) {
    // Scans every registered pair, attaching those of this group by name.
    for (const auto& e : registries().listeners)
        if (e.first.first == group) client->addListener(e.first.second.c_str(), e.second);
}

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

void WhiteBoard::msg_SetBoolValue(const BoolInfo& info) {
    // Values from the server are set with quiet false, so listeners hear of them. A group the
    // client never registered is created.
    getGroup(info.group, true)->setBoolValue(info.name, info.value, false);
}
void WhiteBoard::msg_SetInt32Value(const Int32Info& info) {
    getGroup(info.group, true)->setInt32Value(info.name, info.value, false);
}
void WhiteBoard::msg_SetStringValue(const StringInfo& info) {
    getGroup(info.group, true)->setStringValue(info.name, info.value, false);
}
void WhiteBoard::msg_SetStringListValue(const StringListInfo& info) {
    getGroup(info.group, true)->setStringListValue(info.name, info.value, false);
}

void WhiteBoard::msg_DeleteEvent(const std::string& group, const std::string& name, i32 type) {
    // A type outside 0 to 4 is ignored, as is a delete for an unknown group. Nothing is created by
    // a delete.
    if (type < 0 || type > 4) return;
    if (GroupClient* g = getGroup(group, false)) g->deleteName(name, type, false);
}

void WhiteBoard::msg_Changes(const std::vector<BoolInfo>& bools, const std::vector<Int32Info>& int32s,
                             const std::vector<StringInfo>& strings, const std::vector<StringListInfo>& lists) {
    for (const BoolInfo& i : bools) msg_SetBoolValue(i);
    for (const Int32Info& i : int32s) msg_SetInt32Value(i);
    for (const StringInfo& i : strings) msg_SetStringValue(i);
    for (const StringListInfo& i : lists) msg_SetStringListValue(i);
    // The values are applied before m_got_changes is set, so a waiter that sees the flag also sees
    // the values.
    if (changesAnswerAwaitedGroup(bools, int32s, strings, lists)) m_got_changes = true;
}

// Example: while waiting for group "a", a message whose items all name "b" does not count. An
// empty message counts, and so does any message when no group is awaited.
bool WhiteBoard::changesAnswerAwaitedGroup(const std::vector<BoolInfo>& bools, const std::vector<Int32Info>& int32s,
                                           const std::vector<StringInfo>& strings,
                                           const std::vector<StringListInfo>& lists) const {
    // The message names no group of its own: its items tell. One without
    // items may be the answer for a group that has no values, so it counts.
    if (!m_awaited_group) return true;
    const std::string& want = *m_awaited_group;
    auto names = [&want](const auto& items) {
        for (const auto& i : items)
            if (i.group == want) return true;
        return false;
    };
    if (names(bools) || names(int32s) || names(strings) || names(lists)) return true;
    return bools.empty() && int32s.empty() && strings.empty() && lists.empty();
}

// ---------------------------------------------------------------------------
// The numbered switch table's slots
// ---------------------------------------------------------------------------

namespace {

// A router is taken to be present whenever a connect hook has been installed, whether or not a
// connection exists.
bool xswRouterPresent() { return g_service.connect != nullptr; }

void* xswGetWhiteBoard() { return WhiteBoard::existing(); }

// Adapts the C callback to a std::function. The group text is cast to char* because the C
// signature takes a non-const pointer.
bool xswAddBoolCallback(void* wb, const char* group, xswitch_bool_callback_fn callback) {
    return static_cast<WhiteBoard*>(wb)->addBoolCallback(
        group, [callback](const std::string& g, const std::string& name, u8 value) {
            callback(const_cast<char*>(g.c_str()), name.c_str(), value);
        });
}

bool xswRegisterGroup(void* wb, const char* group, bool flag, bool use_disk, const char* file, bool request_changes,
                      bool quiet) {
    return static_cast<WhiteBoard*>(wb)->registerGroup(group, flag, use_disk, file, request_changes, quiet);
}

bool xswSetBoolValue(void* wb, const char* group, const char* name, u8 value, bool send) {
    return static_cast<WhiteBoard*>(wb)->setBoolValue(group, name, value, send);
}

// False when the service installed no launched_by_router hook.
bool xswLaunchedByRouter() { return g_service.launched_by_router && g_service.launched_by_router(); }

}  // namespace

// Points the switch table's six hooks at this file's adapters. Until this is called, the table's
// hooks do not reach the whiteboard.
void whiteboard_xswitch_install() {
    gen_xswitch_hooks.router_present = xswRouterPresent;
    gen_xswitch_hooks.get_whiteboard = xswGetWhiteBoard;
    gen_xswitch_hooks.add_bool_callback = xswAddBoolCallback;
    gen_xswitch_hooks.register_group = xswRegisterGroup;
    gen_xswitch_hooks.set_bool_value = xswSetBoolValue;
    gen_xswitch_hooks.was_launched_by_service_router = xswLaunchedByRouter;
}
