// The whiteboard client: the process's one WhiteBoard (the handler side of
// the WhiteBoard set's client end), its local copies of the groups it uses
// (GroupClient, with callbacks and listeners), and the connection to the
// "WhiteBoard" service through the service router.
//
// Two users: main connects it once in router mode (and asks whether it is
// connected, so that its connection is not counted among the client
// connections), and the numbered switch table joins the group "XSwitch"
// through the hook slots of gen_xswitch.h (whiteboard_xswitch_install).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ide/whiteboard/wb_group.h"
#include "ide/whiteboard/wb_msgset.h"

class RetryHandler;
class WhiteBoard;

using WBBoolCallback = std::function<void(const std::string& group, const std::string& name, u8 value)>;
using WBInt32Callback = std::function<void(const std::string& group, const std::string& name, i32 value)>;
using WBStringCallback = std::function<void(const std::string& group, const std::string& name, const std::string&)>;
using WBStringListCallback =
    std::function<void(const std::string& group, const std::string& name, const std::vector<std::string>&)>;
using WBDeleteCallback = std::function<void(const std::string& group, const std::string& name, i32 type)>;
using WBListener = void (*)(const char* group, const char* name);

class GroupClient : public Group {
public:
    GroupClient(const std::string& name, WhiteBoard* owner);

    // The base setter; when it changed something, the callbacks of the type
    // in the order they were added, then (unless quiet) the listeners.
    bool setBoolValue(const std::string& name, u8 value, bool quiet) override;
    bool setInt32Value(const std::string& name, i32 value, bool quiet) override;
    bool setStringValue(const std::string& name, const std::string& value, bool quiet) override;
    bool setStringListValue(const std::string& name, const std::vector<std::string>& value, bool quiet) override;
    bool deleteName(const std::string& name, i32 type, bool quiet) override;

    // A null name listens to every name.
    void addListener(const char* name, WBListener listener);
    void addBoolCallback(WBBoolCallback f) { m_bool_cbs.push_back(std::move(f)); }
    void addInt32Callback(WBInt32Callback f) { m_int32_cbs.push_back(std::move(f)); }
    void addStringCallback(WBStringCallback f) { m_string_cbs.push_back(std::move(f)); }
    void addStringListCallback(WBStringListCallback f) { m_list_cbs.push_back(std::move(f)); }
    void addDeleteCallback(WBDeleteCallback f) { m_delete_cbs.push_back(std::move(f)); }
    void notifyListeners(const std::string& name);
    // Sends every local value to the server (Change...Value, not waited for).
    void sendAllValues();

private:
    WhiteBoard* m_owner;
    std::multimap<std::string, WBListener> m_named;
    std::vector<WBListener> m_any;
    std::vector<WBBoolCallback> m_bool_cbs;
    std::vector<WBInt32Callback> m_int32_cbs;
    std::vector<WBStringCallback> m_string_cbs;
    std::vector<WBStringListCallback> m_list_cbs;
    std::vector<WBDeleteCallback> m_delete_cbs;
};

// How the client reaches the "WhiteBoard" service. The router client fills
// these in at start-up; with connect null there is no router (stand-alone),
// and getConnectedWhiteBoard gives null.
struct WhiteBoardService {
    // Connects the endpoint to the service and completes the negotiation;
    // retry bounds the waits.
    bool (*connect)(QTPSpecClass* endpoint, RetryHandler* retry, QTPStatus* status) = nullptr;
    // Drops the endpoint's service connection.
    void (*drop)(QTPSpecClass* endpoint) = nullptr;
    // Whether the router started this process (the switch table then asks
    // the server for the group's values when it joins).
    bool (*launched_by_router)() = nullptr;
};
void whiteboard_set_service(const WhiteBoardService& service);
const WhiteBoardService& whiteboard_service();

class WhiteBoard : public WhiteBoard_client_Impl {
public:
    // A wait for changes without a retry handler of its own is bounded by
    // this (in steps of kChangesStepMs of the event loop).
    static constexpr int kChangesWaitMs = 60000;
    static constexpr int kChangesStepMs = 500;

    // The singleton, made (unconnected) on first use.
    static WhiteBoard* getWhiteBoard();
    // The connected singleton, or null (no router, or the service could not
    // be connected: the singleton is then released).
    static WhiteBoard* getConnectedWhiteBoard(RetryHandler* retry);
    // Drops the service connection and releases the singleton.
    static void destroyWhiteBoard();
    // The singleton if it exists (never makes one).
    static WhiteBoard* existing();

    // The service connection was made and has not gone down since (the
    // router may drop it while the process goes on).
    bool isConnected() const { return m_connected && !isDisconnected(); }
    // Marks the endpoint connected (the service connection is made).
    void setConnected() { m_connected = true; }
    // The connection went down without the process dropping it: says so.
    void connectionDown() override;

    // With useDisk, a group name whose file would lie outside the
    // whiteboard directory (absolute, or with a ".." component) is refused
    // with an error and nothing is sent.
    bool registerGroup(const std::string& group, bool broadcast_changes, bool use_disk, const char* file_name,
                       bool request_changes, bool quiet);
    GroupClient* getGroup(const std::string& group, bool create);
    bool getNames(const std::string& group, i32 type, std::vector<std::string>* out);
    bool getBoolValue(const std::string& group, const std::string& name, u8* out);
    bool getInt32Value(const std::string& group, const std::string& name, i32* out);
    bool getStringValue(const std::string& group, const std::string& name, std::string* out);
    bool getStringListValue(const std::string& group, const std::string& name, std::vector<std::string>* out);
    // False only when a message had to be sent and sending failed.
    bool setBoolValue(const std::string& group, const std::string& name, u8 value, bool send);
    bool setInt32Value(const std::string& group, const std::string& name, i32 value, bool send);
    bool setStringValue(const std::string& group, const std::string& name, const std::string& value, bool send);
    bool setStringListValue(const std::string& group, const std::string& name, const std::vector<std::string>& value,
                            bool send);
    bool deleteName(const std::string& group, const std::string& name, i32 type, bool send);

    // True when the Changes message arrived (retry null: bounded by
    // kChangesWaitMs). requestChangesInGroup waits for the answer for its
    // own group: a Changes message whose items all belong to other groups
    // is applied but does not end the wait.
    bool requestAllChanges(RetryHandler* retry);
    bool requestChangesInGroup(const std::string& group, RetryHandler* retry, bool quiet);
    bool waitForChanges(RetryHandler* retry);

    bool reloadGroupFromFile(const std::string& group, const char* path);
    bool mergeGroupFromFile(const std::string& group, const char* path);
    bool saveGroupChangesToFile(const std::string& group, const std::string& file_name);

    bool addBoolCallback(const std::string& group, WBBoolCallback f);
    bool addInt32Callback(const std::string& group, WBInt32Callback f);
    bool addStringCallback(const std::string& group, WBStringCallback f);
    bool addStringListCallback(const std::string& group, WBStringListCallback f);
    bool addDeleteCallback(const std::string& group, WBDeleteCallback f);
    void setSendUnchanged(const std::string& group, bool on) { m_send_unchanged[group] = on; }

    // Process-wide registries, applied to groups made later.
    static void registerDefaultBoolValue(const std::string& group, const std::string& name, u8 value);
    static void registerDefaultInt32Value(const std::string& group, const std::string& name, i32 value);
    static void registerDefaultStringValue(const std::string& group, const std::string& name, const std::string& v);
    static void registerDefaultStringListValue(const std::string& group, const std::string& name,
                                               const std::vector<std::string>& v);
    static void registerStaticListener(const std::string& group, const std::string& name, WBListener listener);
    static void staticListenersFor(const std::string& group, GroupClient* client);

    // Handlers: values from the server are applied (groups made when
    // missing) and never sent back.
    void msg_SetBoolValue(const BoolInfo& info) override;
    void msg_SetInt32Value(const Int32Info& info) override;
    void msg_SetStringValue(const StringInfo& info) override;
    void msg_SetStringListValue(const StringListInfo& info) override;
    void msg_DeleteEvent(const std::string& group, const std::string& name, i32 type) override;
    void msg_Changes(const std::vector<BoolInfo>& bools, const std::vector<Int32Info>& int32s,
                     const std::vector<StringInfo>& strings, const std::vector<StringListInfo>& lists) override;

    ~WhiteBoard() override;

private:
    WhiteBoard();
    bool sendUnchanged(const std::string& group) const;
    // The wait behind waitForChanges and requestChangesInGroup: with a group,
    // only a Changes message that answers for that group ends it.
    bool waitForChangesIn(const std::string* group, RetryHandler* retry);
    bool changesAnswerAwaitedGroup(const std::vector<BoolInfo>& bools, const std::vector<Int32Info>& int32s,
                                   const std::vector<StringInfo>& strings,
                                   const std::vector<StringListInfo>& lists) const;

    bool m_connected = false;
    bool m_dropping = false;  // this process is dropping the connection itself
    bool m_got_changes = false;
    const std::string* m_awaited_group = nullptr;  // null: any Changes message ends the wait
    std::map<std::string, bool> m_send_unchanged;
    std::map<std::string, std::unique_ptr<GroupClient>> m_groups;
};

// Fills the whiteboard slots of gen_xswitch_hooks, so that the numbered
// switch table can join the group "XSwitch".
void whiteboard_xswitch_install();
