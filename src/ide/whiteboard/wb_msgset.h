// The WhiteBoard message set, client side: ascii bodies, no field dictionary,
// every message one-way.
//   in:  Changes, DeleteEvent, SetBoolValue, SetInt32Value,
//        SetStringListValue, SetStringValue
//   out: ChangeBoolValue, ChangeInt32Value, ChangeStringListValue,
//        ChangeStringValue, DeleteName, RegisterGroup, RequestAllChanges,
//        RequestChangesInGroup, SaveGroupChangesToFile
#pragma once

#include <string>
#include <vector>

#include "ide/transport/qtp_msgset.h"

// Type codes of values (DeleteName, DeleteEvent, group listings).
enum : i32 {
    WB_TYPE_ALL = 0,
    WB_TYPE_BOOL = 1,
    WB_TYPE_INT32 = 2,
    WB_TYPE_STRING = 3,
    WB_TYPE_STRINGLIST = 4,
};

// One value of a group, as the messages carry it.
template <typename T>
struct WBInfo {
    std::string group;
    std::string name;
    T value{};
};
using BoolInfo = WBInfo<u8>;
using Int32Info = WBInfo<i32>;
using StringInfo = WBInfo<std::string>;
using StringListInfo = WBInfo<std::vector<std::string>>;

enum : i32 {
    WB_Changes = 0,
    WB_DeleteEvent = 1,
    WB_SetBoolValue = 2,
    WB_SetInt32Value = 3,
    WB_SetStringListValue = 4,
    WB_SetStringValue = 5,
    WB_RECEIVE_COUNT = 6,
    WB_SEND_COUNT = 9,
};

extern const QTPMessageEntry kWhiteBoardReceive[WB_RECEIVE_COUNT];
extern const QTPMessageEntry kWhiteBoardSend[WB_SEND_COUNT];

// Either end of the set (the server's end has the tables swapped): the log
// form of its fields.
class WhiteBoardSet : public QTPGeneratedSet {
public:
    WhiteBoardSet(const char* role, const QTPMessageEntry* receive, i32 receive_count, const QTPMessageEntry* send,
                  i32 send_count);
    void logMessageFields(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record) override;
};

// Records to and from the set's field records.
QTPValue wb_bool_to(const BoolInfo& i);
QTPValue wb_int32_to(const Int32Info& i);
QTPValue wb_string_to(const StringInfo& i);
QTPValue wb_stringlist_to(const StringListInfo& i);
void wb_bool_from(const QTPValue& v, BoolInfo* out);
void wb_int32_from(const QTPValue& v, Int32Info* out);
void wb_string_from(const QTPValue& v, StringInfo* out);
void wb_stringlist_from(const QTPValue& v, StringListInfo* out);

class WhiteBoard_client_Impl : public WhiteBoardSet {
public:
    WhiteBoard_client_Impl();

    // Handlers; the records live only for the call.
    virtual void msg_SetBoolValue(const BoolInfo& info) = 0;
    virtual void msg_SetInt32Value(const Int32Info& info) = 0;
    virtual void msg_SetStringValue(const StringInfo& info) = 0;
    virtual void msg_SetStringListValue(const StringListInfo& info) = 0;
    virtual void msg_DeleteEvent(const std::string& group, const std::string& name, i32 type) = 0;
    virtual void msg_Changes(const std::vector<BoolInfo>& bools, const std::vector<Int32Info>& int32s,
                             const std::vector<StringInfo>& strings, const std::vector<StringListInfo>& lists) = 0;

    // Senders (false when the send failed; see status).
    bool send_ChangeBoolValue(const BoolInfo& info, bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_ChangeInt32Value(const Int32Info& info, bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_ChangeStringValue(const StringInfo& info, bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_ChangeStringListValue(const StringListInfo& info, bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_DeleteName(const std::string& group, const std::string& name, i32 type, bool wait, RetryHandler** rt,
                         QTPStatus* status);
    bool send_RegisterGroup(const std::string& group, bool broadcast_changes, bool use_disk, const char* use_filename,
                            bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_RequestAllChanges(bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_RequestChangesInGroup(const std::string& group, bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_SaveGroupChangesToFile(const std::string& group, const std::string& filename, bool wait,
                                     RetryHandler** rt, QTPStatus* status);

    void handleMessage(i32 index, const QTPValue& request, QTPValue* reply) override;
};
