// The WhiteBoard message set.
#include "ide/whiteboard/wb_msgset.h"

#include "ide/transport/qtp_field_log.h"

// WB_INFO builds the field spec of one value record from the value's own spec: WB_INFO("%num%")
// gives "{_group:%str% _name:%str% _value:%num% }", and WB_INFO("[%str%]") makes _value a list of
// strings.
#define WB_INFO(value) "{_group:%str% _name:%str% _value:" value " }"
// WB_ARRAY is a count followed by that many info records; "*(_count)" takes the length of _info
// from the _count field just before it.
#define WB_ARRAY(value) "{_count:%num% _info:*(_count)[" WB_INFO(value) "] } "

// Messages this end receives. The third member of each row is the index that handleMessage
// switches on, so it must keep matching the WB_* constants. Changes carries four arrays, one per
// value type, in the order bool, int32, string, stringlist.
const QTPMessageEntry kWhiteBoardReceive[WB_RECEIVE_COUNT] = {
    {"Changes",
     "bool_info_array:" WB_ARRAY("%num%") "int32_info_array:" WB_ARRAY("%num%") "string_info_array:" WB_ARRAY(
         "%str%") "stringlist_info_array:" WB_ARRAY("[%str%]"),
     0, QTP_ROW_ONE_WAY},
    {"DeleteEvent", "group:%str% name:%str% type:%num% ", 1, QTP_ROW_ONE_WAY},
    {"SetBoolValue", "info:" WB_INFO("%num%") " ", 2, QTP_ROW_ONE_WAY},
    {"SetInt32Value", "info:" WB_INFO("%num%") " ", 3, QTP_ROW_ONE_WAY},
    {"SetStringListValue", "info:" WB_INFO("[%str%]") " ", 4, QTP_ROW_ONE_WAY},
    {"SetStringValue", "info:" WB_INFO("%str%") " ", 5, QTP_ROW_ONE_WAY},
};

// Messages this end sends, with indexes 0 to 8 in row order. The senders below find them by name
// through sendNamed, so a renamed row must be renamed in its sender too.
const QTPMessageEntry kWhiteBoardSend[WB_SEND_COUNT] = {
    {"ChangeBoolValue", "info:" WB_INFO("%num%") " ", 0, QTP_ROW_ONE_WAY},
    {"ChangeInt32Value", "info:" WB_INFO("%num%") " ", 1, QTP_ROW_ONE_WAY},
    {"ChangeStringListValue", "info:" WB_INFO("[%str%]") " ", 2, QTP_ROW_ONE_WAY},
    {"ChangeStringValue", "info:" WB_INFO("%str%") " ", 3, QTP_ROW_ONE_WAY},
    {"DeleteName", "group:%str% name:%str% type:%num% ", 4, QTP_ROW_ONE_WAY},
    {"RegisterGroup", "groupname:%str% broadcast_changes:%num% use_disk:%num% use_filename:%str% ", 5,
     QTP_ROW_ONE_WAY},
    {"RequestAllChanges", "", 6, QTP_ROW_ONE_WAY},
    {"RequestChangesInGroup", "groupname:%str% ", 7, QTP_ROW_ONE_WAY},
    {"SaveGroupChangesToFile", "groupname:%str% filename:%str% ", 8, QTP_ROW_ONE_WAY},
};

// Both tables come from the caller, so the same class can serve either end by swapping them. The
// set is always named "WhiteBoard" and uses ascii bodies.
WhiteBoardSet::WhiteBoardSet(const char* role, const QTPMessageEntry* receive, i32 receive_count,
                             const QTPMessageEntry* send, i32 send_count)
    : QTPGeneratedSet("WhiteBoard", role, Ascii, receive, receive_count, send, send_count) {}

void WhiteBoardSet::logMessageFields(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record) {
    // Every message is logged in the compact field form with default options.
    qtp_log_fields_compact(log, fields, record, QTPFieldLogForm());
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

namespace {

// A missing text field reads as an empty string, so a record without _group, _name or a string
// _value still gives a complete WBInfo.
std::string textOr(const QTPValue& rec, const char* name) {
    const char* t = rec.textOf(name);
    return t ? t : "";
}

template <typename T>
QTPValue infoHead(const WBInfo<T>& i) {
    QTPValue v = QTPValue::record();
    v["_group"] = QTPValue::str(i.group.c_str());
    v["_name"] = QTPValue::str(i.name.c_str());
    return v;
}

template <typename T>
void readHead(const QTPValue& v, WBInfo<T>* out) {
    out->group = textOr(v, "_group");
    out->name = textOr(v, "_name");
}

// Set* and Change* messages carry their record under the single field "info", as the "info:"
// WB_INFO(...) specs in both tables say.
QTPValue wrap(const QTPValue& info) {
    QTPValue m = QTPValue::record();
    m["info"] = info;
    return m;
}

// The items of one array struct of Changes: those that arrived (the reader
// refuses a Changes whose _count says another number).
template <typename T, typename F>
std::vector<T> arrayItems(const QTPValue& request, const char* name, F convert) {
    std::vector<T> out;
    const QTPValue& array = request.at(name);
    const QTPValue* info = array.find("_info");
    // An array struct without _info gives no items rather than an error.
    if (!info) return out;
    for (const QTPValue& e : info->items) {
        T item;
        // The item starts default-built (value{} in WBInfo), so a converter that finds no _value
        // leaves a zero or empty value.
        convert(e, &item);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

QTPValue wb_bool_to(const BoolInfo& i) {
    QTPValue v = infoHead(i);
    // Any nonzero u8 goes out as 1, so the number on the wire is always 0 or 1.
    v["_value"] = QTPValue::num(i.value ? 1 : 0);
    return v;
}

QTPValue wb_int32_to(const Int32Info& i) {
    QTPValue v = infoHead(i);
    // The value goes out as its unsigned bit pattern (-3 becomes 4294967293), and wb_int32_from
    // casts back through u32 to i32 to recover -3.
    v["_value"] = QTPValue::num(u32(i.value));
    return v;
}

QTPValue wb_string_to(const StringInfo& i) {
    QTPValue v = infoHead(i);
    v["_value"] = QTPValue::str(i.value.c_str());
    return v;
}

QTPValue wb_stringlist_to(const StringListInfo& i) {
    QTPValue v = infoHead(i);
    QTPValue l = QTPValue::list();
    // Each string becomes one list item, matching the "[%str%]" spec.
    for (const std::string& s : i.value) l.items.push_back(QTPValue::str(s.c_str()));
    v["_value"] = l;
    return v;
}

void wb_bool_from(const QTPValue& v, BoolInfo* out) {
    readHead(v, out);
    // Any nonzero number reads as true, and it is stored as 1; for example, 2 is stored as 1.
    out->value = v.numberOf("_value") != 0;
}

void wb_int32_from(const QTPValue& v, Int32Info* out) {
    readHead(v, out);
    // This undoes the u32 cast of wb_int32_to, so negative values survive the round trip.
    out->value = i32(u32(v.numberOf("_value")));
}

void wb_string_from(const QTPValue& v, StringInfo* out) {
    readHead(v, out);
    out->value = textOr(v, "_value");
}

void wb_stringlist_from(const QTPValue& v, StringListInfo* out) {
    readHead(v, out);
    out->value.clear();
    // An absent item becomes an empty string rather than being dropped, so the list keeps its
    // length and positions.
    for (const QTPValue& s : v.at("_value").items) out->value.push_back(s.absent ? "" : s.text);
}

// ---------------------------------------------------------------------------
// Client end
// ---------------------------------------------------------------------------

WhiteBoard_client_Impl::WhiteBoard_client_Impl()
    : WhiteBoardSet("client", kWhiteBoardReceive, WB_RECEIVE_COUNT, kWhiteBoardSend, WB_SEND_COUNT) {
    setFlushOnSend(true);
}

// The index is a row number of kWhiteBoardReceive. Every message is one-way, so the reply is never
// filled in.
void WhiteBoard_client_Impl::handleMessage(i32 index, const QTPValue& q, QTPValue*) {
    switch (index) {
        case WB_Changes:
            // Each array becomes its own vector, and all four reach msg_Changes in one call.
            msg_Changes(arrayItems<BoolInfo>(q, "bool_info_array", wb_bool_from),
                        arrayItems<Int32Info>(q, "int32_info_array", wb_int32_from),
                        arrayItems<StringInfo>(q, "string_info_array", wb_string_from),
                        arrayItems<StringListInfo>(q, "stringlist_info_array", wb_stringlist_from));
            break;
        case WB_DeleteEvent:
            // The type code uses the same unsigned-to-signed round trip as int32 values; 0 means
            // all types (WB_TYPE_ALL).
            msg_DeleteEvent(textOr(q, "group"), textOr(q, "name"), i32(u32(q.numberOf("type"))));
            break;
        case WB_SetBoolValue: {
            BoolInfo i;
            wb_bool_from(q.at("info"), &i);
            msg_SetBoolValue(i);
            break;
        }
        case WB_SetInt32Value: {
            Int32Info i;
            wb_int32_from(q.at("info"), &i);
            msg_SetInt32Value(i);
            break;
        }
        case WB_SetStringListValue: {
            StringListInfo i;
            wb_stringlist_from(q.at("info"), &i);
            msg_SetStringListValue(i);
            break;
        }
        case WB_SetStringValue: {
            StringInfo i;
            wb_string_from(q.at("info"), &i);
            msg_SetStringValue(i);
            break;
        }
        // An index outside the receive table is ignored.
        default:
            break;
    }
}

bool WhiteBoard_client_Impl::send_ChangeBoolValue(const BoolInfo& info, bool wait, RetryHandler** rt,
                                                  QTPStatus* status) {
    // wait, rt and status go to sendNamed unchanged, and its result is returned as is; the other
    // senders do the same.
    return sendNamed("ChangeBoolValue", wrap(wb_bool_to(info)), wait, rt, status);
}

bool WhiteBoard_client_Impl::send_ChangeInt32Value(const Int32Info& info, bool wait, RetryHandler** rt,
                                                   QTPStatus* status) {
    return sendNamed("ChangeInt32Value", wrap(wb_int32_to(info)), wait, rt, status);
}

bool WhiteBoard_client_Impl::send_ChangeStringValue(const StringInfo& info, bool wait, RetryHandler** rt,
                                                    QTPStatus* status) {
    return sendNamed("ChangeStringValue", wrap(wb_string_to(info)), wait, rt, status);
}

bool WhiteBoard_client_Impl::send_ChangeStringListValue(const StringListInfo& info, bool wait, RetryHandler** rt,
                                                        QTPStatus* status) {
    return sendNamed("ChangeStringListValue", wrap(wb_stringlist_to(info)), wait, rt, status);
}

bool WhiteBoard_client_Impl::send_DeleteName(const std::string& group, const std::string& name, i32 type, bool wait,
                                             RetryHandler** rt, QTPStatus* status) {
    QTPValue v = QTPValue::record();
    v["group"] = QTPValue::str(group.c_str());
    v["name"] = QTPValue::str(name.c_str());
    // The type code goes out as a u32 bit pattern, like int32 values, so a negative code can be
    // read back.
    v["type"] = QTPValue::num(u32(type));
    return sendNamed("DeleteName", v, wait, rt, status);
}

bool WhiteBoard_client_Impl::send_RegisterGroup(const std::string& group, bool broadcast_changes, bool use_disk,
                                                const char* use_filename, bool wait, RetryHandler** rt,
                                                QTPStatus* status) {
    QTPValue v = QTPValue::record();
    v["groupname"] = QTPValue::str(group.c_str());
    // Both flags go out as the numbers 1 or 0, matching their %num% specs.
    v["broadcast_changes"] = QTPValue::num(broadcast_changes ? 1 : 0);
    v["use_disk"] = QTPValue::num(use_disk ? 1 : 0);
    // use_filename is passed on as given; unlike the std::string arguments, it is a raw C string.
    v["use_filename"] = QTPValue::str(use_filename);
    return sendNamed("RegisterGroup", v, wait, rt, status);
}

bool WhiteBoard_client_Impl::send_RequestAllChanges(bool wait, RetryHandler** rt, QTPStatus* status) {
    // The body is an empty record, matching the empty spec of RequestAllChanges.
    return sendNamed("RequestAllChanges", QTPValue::record(), wait, rt, status);
}

bool WhiteBoard_client_Impl::send_RequestChangesInGroup(const std::string& group, bool wait, RetryHandler** rt,
                                                        QTPStatus* status) {
    QTPValue v = QTPValue::record();
    v["groupname"] = QTPValue::str(group.c_str());
    return sendNamed("RequestChangesInGroup", v, wait, rt, status);
}

bool WhiteBoard_client_Impl::send_SaveGroupChangesToFile(const std::string& group, const std::string& filename,
                                                         bool wait, RetryHandler** rt, QTPStatus* status) {
    QTPValue v = QTPValue::record();
    v["groupname"] = QTPValue::str(group.c_str());
    v["filename"] = QTPValue::str(filename.c_str());
    // The group name and file name are sent as given; nothing is checked here.
    return sendNamed("SaveGroupChangesToFile", v, wait, rt, status);
}
