// ServiceRouter_Proxy: the router's other messages and the requests other
// parts of the process may make of the router.
#include <algorithm>
#include <unistd.h>

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/kitel.h"
#include "ide/router/sr_proxy.h"
#include "util/ut_command.h"
#include "util/ut_tick.h"

namespace {

// Process-wide cookie counter shared by every request that waits for a reply. Cookies start at 1,
// so 0 is never handed out, and the reply handlers reject 0 and any cookie above the last one
// issued.
u32 g_process_cookie = 0;

}  // namespace

// Pre-increments, so the first cookie is 1 and each call returns a value one higher than the last.
u32 ServiceRouter_Proxy::nextProcessCookie() { return ++g_process_cookie; }

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

void ServiceRouter_Proxy::msg_RequestLogDump(const char*, bool, const char*, const char* history_dir,
                                             u64 history_buf_size) {
    // A trace dump is an empty operation in this process.
    if (history_dir) KITEL_DumpAllRNEFiles(history_dir);
    // The all-ones value means no buffer size was given, so the mapped logs are rewritten only
    // when a real size arrives.
    if (history_buf_size != ~u64(0)) KITEL_RewriteMappedLogs(history_buf_size);
}

void ServiceRouter_Proxy::msg_LocationEvent(const char* hostname, u32 port) {
    // The first known location wins: later events are ignored while a host is stored. An empty or
    // null hostname leaves the host empty, so a later event can still set it.
    if (!m_router_host.empty()) return;
    m_router_host = hostname ? hostname : "";
    m_router_port = port;
}

// Replies are keyed by cookie. getPluginIdForService waits for its cookie to appear here and then
// erases the entry; a duplicate reply for the same cookie overwrites the earlier one.
void ServiceRouter_Proxy::msg_PluginIdForServiceReplyEvent(u32 cookie, const char* service_name, u32 plugin_id,
                                                           bool found) {
    // Only a cookie handed out may be answered; the map stays bounded.
    if (cookie == 0 || cookie > g_process_cookie) return;
    PluginIdForServiceRecord r;
    r.serviceName = service_name ? service_name : "";
    r.pluginId = i32(plugin_id);
    r.found = found;
    m_service_plugin_replies[cookie] = r;
}

void ServiceRouter_Proxy::msg_PluginConnectedEvent(u32 cookie, u32 pluginID, const char* errors) {
    if (cookie == 0 || cookie > g_process_cookie) return;
    std::optional<std::string> e;
    if (errors) e = errors;
    // A null error text is stored as no value; waitForPluginConnected later turns that into an
    // empty string.
    m_plugin_connect_replies[cookie] = {i32(pluginID), e};
}

// Keyed by plugin id and name. A null value removes the cached value, but a reply entry is still
// recorded, so a waiting getValueOfNameOnPlugin wakes up, finds no cached value and returns no
// value.
void ServiceRouter_Proxy::msg_ValueOfNameOnPluginEvent(u32 plugin_id, const char* name, const char* value) {
    if (!name) return;
    std::pair<i32, std::string> key{i32(plugin_id), name};
    if (value)
        m_plugin_values[key] = value;
    else
        m_plugin_values.erase(key);
    std::optional<std::string> v;
    if (value) v = value;
    m_name_value_replies[key] = v;
}

void ServiceRouter_Proxy::msg_ForwardedRequestValueOfNameOnPlugin(u32 requesting_plugin_id, u32 my_plugin_id,
                                                                  const char* name) {
    const char* value = nullptr;
    // The loop does not stop at the first match, so the last resolver whose name matches supplies
    // the value. With a null name or no match, a null value is sent back.
    for (NameValueResolver* r : m_resolvers)
        if (name && r->getName() && !strcmp(r->getName(), name)) value = r->resolve(name);
    QTPStatus st;
    answered("ValueOfNameOnPluginResponseEvent",
             send_ValueOfNameOnPluginResponseEvent(requesting_plugin_id, my_plugin_id, name, value, false, nullptr, &st),
             st);
}

void ServiceRouter_Proxy::answered(const char* message, bool sent, const QTPStatus& st) {
    // A failed answer is only warned about; nothing is retried.
    if (!sent) gen_warning("The router's request was not answered: its %s could not be sent: %s.\n", message, st.text);
}

void ServiceRouter_Proxy::msg_StartPlugin(const StringArray& args, u32 cookie, const char* working_dir,
                                          const StringArray& envs) {
    QTPStatus st;
    // Fewer than seven arguments are refused with a failed StartPluginEvent, and nothing is
    // started.
    if (args.count() < 7) {
        answered("StartPluginEvent",
                 send_StartPluginEvent(cookie, false, "Invalid arguments specified when attempting to launch plugin.",
                                       false, nullptr, &st),
                 st);
        return;
    }
    std::vector<char*> argv;
    for (i32 i = 0; i < args.count(); i++) argv.push_back(const_cast<char*>(args.at(i) ? args.at(i) : ""));
    argv.push_back(nullptr);
    UTCommand* command = new UTCommand(argv.data(), args.count());
    // The child gets the directory and the settings; this process's own
    // directory and environment stay as they are.
    if (working_dir) command->setDirectory(working_dir);
    // The settings come as name/value pairs. An odd count drops all of them, and a pair with a
    // null name is skipped.
    if (envs.count() % 2 == 0)
        for (i32 i = 0; i + 1 < envs.count(); i += 2)
            if (envs.at(i)) command->addEnvironment(envs.at(i), envs.at(i + 1));
    // On success no StartPluginEvent is sent from here. The command stays owned by
    // m_started_plugins until forgetStartedPlugin deletes it.
    if (command->start()) {
        command->setFlag(false);
        StartedPlugin s;
        s.command = command;
        s.pid = command->childPid();
        // Only the last path component of the program is kept as the name.
        s.name = gen_path_basename(args.at(0) ? args.at(0) : "");
        m_started_plugins.push_back(s);
        // The started plug-in reports itself with StartPluginEvent.
    } else {
        answered("StartPluginEvent", send_StartPluginEvent(cookie, false, "Unable to launch plugin.", false, nullptr, &st),
                 st);
        // Nothing else holds the command after a failed start, so it is deleted here.
        delete command;
    }
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

bool ServiceRouter_Proxy::getLocation(std::string* host, u32* port, RetryHandler* rt) {
    // Once the router's location is known it is served from the stored values without contacting
    // the router.
    if (m_router_host.empty()) {
        if (!ensureConnected(rt)) return false;
        // A request that could not be sent is not waited for.
        if (!send_RequestLocation(false, rt, nullptr)) return false;
        waitUntil([this] { return !m_router_host.empty(); }, rt);
        // waitUntil can return before the location event arrives, for example when the retry
        // handler gives up; that case reports failure.
        if (m_router_host.empty()) return false;
    }
    if (host) *host = m_router_host;
    if (port) *port = m_router_port;
    return true;
}

bool ServiceRouter_Proxy::getConnectedPluginInfo(RetryHandler* rt, ConnectedPluginInfoList* list) {
    if (!list) return false;
    QTPStatus st;
    // Success needs both a sent request and an ok status.
    return send_GetConnectedPluginInfo(list, rt, &st) && st.ok();
}

i32 ServiceRouter_Proxy::getNumPersistentServices(RetryHandler* rt, u32* total) {
    u32 persistent = 0, all = 0;
    QTPStatus st;
    // Returns -1 when the request cannot be sent, and then leaves total unwritten.
    if (!send_NumPersistentServices(&persistent, &all, rt, &st)) return -1;
    if (total) *total = all;
    return i32(persistent);
}

// Polls the router every 100 ms. It returns true once fewer than two persistent plug-ins remain,
// or when the list cannot be fetched. It returns false only when the time limit passes; a limit of
// 1000 ms gives roughly ten polls.
bool ServiceRouter_Proxy::waitForPersistentPluginsToExit(RetryHandler* rt, int time_limit_ms) {
    // A monotonic tick: a change of the wall clock does not end or stretch it.
    const i32 start = ut_tick_ms();
    while (ut_tick_diff(ut_tick_ms(), start) < time_limit_ms) {
        ConnectedPluginInfoList list;
        if (!getConnectedPluginInfo(rt, &list)) return true;
        // With fewer than two connected plug-ins, there cannot be two persistent ones.
        if (list.count() < 2) return true;
        i32 persistent = 0;
        for (const ConnectedPluginInfo& c : list.items)
            if (c.persistent) persistent++;
        if (persistent < 2) return true;
        usleep(100 * 1000);
    }
    return false;
}

bool ServiceRouter_Proxy::reportExtraPersistentServices(RetryHandler* rt) {
    ConnectedPluginInfoList list;
    if (!getConnectedPluginInfo(rt, &list) || list.count() < 2) return false;
    i32 persistent = 0;
    for (const ConnectedPluginInfo& c : list.items)
        if (c.persistent) persistent++;
    if (persistent <= 1) return false;
    // The printed count includes every persistent entry, while the listing below skips this
    // process's own plugin id.
    fprintf(stderr, "ERROR: %d persistent services still alive, only 1 expected. Still connected:\n", persistent);
    for (const ConnectedPluginInfo& c : list.items) {
        if (!c.persistent || i32(c.pluginID) == m_plugin_id) continue;
        if (c.exec && !c.exec->empty())
            fprintf(stderr, "\t%s, PluginId: %d, persistent: %d\n", c.exec->c_str(), i32(c.pluginID), 1);
        else
            fprintf(stderr, "\tUnnamed, PluginId: %d, persistent: %d\n", i32(c.pluginID), 1);
    }
    return true;
}

// The cookie is taken before connecting. A failed connect returns 0 and leaves found untouched,
// while a reply that never arrives returns -1 with found set to false.
i32 ServiceRouter_Proxy::getPluginIdForService(const char* service_name, const char* working_dir, RetryHandler* rt,
                                               bool start_if_not_running, bool* found) {
    u32 cookie = nextProcessCookie();
    if (!ensureConnected(rt)) return 0;
    // When the request cannot be sent, nothing is waited for; the lookup below then fails and -1
    // is returned.
    if (send_RequestPluginIdForService(cookie, service_name, working_dir, start_if_not_running, false, rt, nullptr))
        waitUntil([&] { return m_service_plugin_replies.count(cookie) != 0; }, rt);
    auto it = m_service_plugin_replies.find(cookie);
    if (it == m_service_plugin_replies.end()) {
        if (found) *found = false;
        return -1;
    }
    if (found) *found = it->second.found;
    i32 id = it->second.pluginId;
    // The entry is erased after it is read, so each cookie's reply is used once and the map does
    // not grow.
    m_service_plugin_replies.erase(it);
    return id;
}

i32 ServiceRouter_Proxy::launchPluginCommand(const char* command_line, RetryHandler* rt, bool client_start,
                                             std::string* error_text) {
    int n = 0;
    // A null command line is split as an empty one, which gives no arguments; launchPlugin then
    // returns -1.
    char** argv = ut_string_to_argv(command_line ? command_line : "", &n, false, false);
    std::vector<std::string> args;
    for (int i = 0; argv && i < n; i++) args.push_back(argv[i] ? argv[i] : "");
    ut_argv_free(argv);
    return launchPlugin(args, rt, client_start, error_text, nullptr);
}

i32 ServiceRouter_Proxy::launchPlugin(const std::vector<std::string>& argv, RetryHandler* rt, bool client_start,
                                      std::string* error_text, const char* working_dir) {
    // An empty argument list or an empty program name returns -1 without contacting the router.
    if (argv.empty() || argv[0].empty()) return -1;
    if (!ensureConnected(rt)) return -1;
    u32 cookie = nextProcessCookie();
    StringArray a;
    for (const std::string& s : argv) a.add(s.c_str());
    QTPStatus st;
    // The send is given no retry handler; rt is used only while waiting for the connected event.
    if (!send_RequestPluginLaunch(a, cookie, client_start, working_dir, false, nullptr, &st)) {
        if (error_text) *error_text = st.text;
        return -1;
    }
    return waitForPluginConnected(cookie, rt, error_text);
}

i32 ServiceRouter_Proxy::connectPlugin(const char* host, u32 port, RetryHandler* rt, std::string* error_text) {
    // A null or empty host is rejected before any connection to the router is attempted.
    if (!host || !*host) {
        if (error_text) *error_text = "Invalid host specified.";
        return -1;
    }
    if (!ensureConnected(rt)) {
        if (error_text) *error_text = "Unable to connect to ServiceRouter.";
        return -1;
    }
    u32 cookie = nextProcessCookie();
    QTPStatus st;
    if (!send_RequestPluginConnect(host, port, cookie, false, rt, &st)) {
        if (error_text) *error_text = st.text;
        return -1;
    }
    return waitForPluginConnected(cookie, rt, error_text);
}

i32 ServiceRouter_Proxy::waitForPluginConnected(u32 cookie, RetryHandler* rt, std::string* error_text) {
    // Waits for msg_PluginConnectedEvent to store this cookie's reply.
    waitUntil([&] { return m_plugin_connect_replies.count(cookie) != 0; }, rt);
    auto it = m_plugin_connect_replies.find(cookie);
    // With no reply, -1 is returned and error_text is left unchanged.
    if (it == m_plugin_connect_replies.end()) return -1;
    i32 id = it->second.first;
    // A reply without errors sets error_text to the empty string.
    if (error_text) *error_text = it->second.second.value_or("");
    m_plugin_connect_replies.erase(it);
    return id;
}

std::optional<std::string> ServiceRouter_Proxy::getValueOfNameOnPlugin(i32 plugin_id, const char* name,
                                                                       RetryHandler* rt) {
    if (!name) return std::nullopt;
    std::pair<i32, std::string> key{plugin_id, name};
    auto known = m_plugin_values.find(key);
    // Cached values are returned without contacting the router. They are filled by
    // msg_ValueOfNameOnPluginEvent and by the name/value pairs that come with connection requests.
    if (known != m_plugin_values.end()) return known->second;
    QTPStatus st;
    if (!send_RequestValueOfNameOnPlugin(u32(plugin_id), name, false, rt, &st)) return std::nullopt;
    waitUntil([&] { return m_name_value_replies.count(key) != 0; }, rt);
    // Only the arrival marker is removed; the value itself is then read from the cache, which the
    // event handler updated.
    m_name_value_replies.erase(key);
    known = m_plugin_values.find(key);
    if (known == m_plugin_values.end()) return std::nullopt;
    return known->second;
}

std::optional<std::string> ServiceRouter_Proxy::getPluginWorkingDir(i32 plugin_id, RetryHandler* rt) {
    // The plug-in's working directory is read as its "cwd" value.
    return getValueOfNameOnPlugin(plugin_id, "cwd", rt);
}

std::optional<std::string> ServiceRouter_Proxy::resolvePathForPlugin(i32 plugin_id, const char* path,
                                                                     RetryHandler* rt) {
    if (!path) return std::nullopt;
    // URLs are returned as given, without any path handling.
    if (gen_is_url(path)) return std::string(path);
    auto absolute = [&] {
        char* a = gen_abs_path(path);
        // Falls back to the path as given when gen_abs_path returns null; the returned buffer is
        // freed either way.
        std::string r = a ? a : path;
        gen_free(a);
        return r;
    };
    // Absolute paths, and a plugin id of -1, are resolved against this process rather than a
    // plug-in.
    if (gen_path_is_absolute(path) || plugin_id == -1) return absolute();
    std::optional<std::string> cwd = getPluginWorkingDir(plugin_id, rt);
    // When the plug-in's directory is unknown or the join fails, the path is resolved locally
    // instead.
    if (!cwd) return absolute();
    char* joined = gen_path_join_rel(cwd->c_str(), path);
    if (!joined) return absolute();
    gen_path_canonicalize(joined);
    std::string r = joined;
    gen_free(joined);
    return r;
}

std::optional<std::string> ServiceRouter_Proxy::resolvePathForConnection(QTPSpecClass* endpoint, const char* path,
                                                                         RetryHandler* rt) {
    if (!path) return std::nullopt;
    if (gen_is_url(path)) return std::string(path);
    // Established records are searched before negotiating ones, and the first record for the
    // endpoint decides which plug-in's directory is used.
    for (const auto* list : {&m_established, &m_negotiating})
        for (ServiceConnection* c : *list)
            if (c->endpoint == endpoint) return resolvePathForPlugin(c->id, path, rt);
    // An endpoint with no record gets the path back unchanged, not made absolute.
    return std::string(path);
}

std::optional<std::string> ServiceRouter_Proxy::getEnvironmentVariable(const char* name) {
    std::optional<std::string> value;
    // The send result is ignored; value stays empty unless the reply fills it.
    send_GetEnvironmentVariable(name, &value, nullptr, nullptr);
    return value;
}

void ServiceRouter_Proxy::dumpPluginLog(i32 plugin_id, const char* reason, bool trace, const char* trace_file,
                                        const char* history_dir, u64 history_buf_size) {
    send_DumpPluginLog(u32(plugin_id), reason, trace, trace_file, history_dir, history_buf_size, false, nullptr,
                       nullptr);
}

void ServiceRouter_Proxy::debugPlugin(const char* plugin_name, bool do_debug) {
    StringArray format;
    // m_debug_format is copied word by word into the StringArray the message takes.
    for (const std::string& w : m_debug_format) format.add(w.c_str());
    send_DebugPlugin(plugin_name, do_debug, nullptr, nullptr, format, false, nullptr, nullptr);
}

std::vector<i32> ServiceRouter_Proxy::getStartedPluginPids() const {
    std::vector<i32> pids;
    // Lists only plug-ins started by msg_StartPlugin that have not yet been forgotten.
    for (const StartedPlugin& s : m_started_plugins) pids.push_back(s.pid);
    return pids;
}

bool ServiceRouter_Proxy::forgetStartedPlugin(i32 pid) {
    for (auto it = m_started_plugins.begin(); it != m_started_plugins.end(); ++it)
        if (it->pid == pid) {
            delete it->command;
            // Erasing invalidates the iterator, so the function returns at once. Only the first
            // record with this pid is removed, and false means no record matched.
            m_started_plugins.erase(it);
            return true;
        }
    return false;
}
