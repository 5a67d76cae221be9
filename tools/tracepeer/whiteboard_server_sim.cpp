// The whiteboard server's end of the WhiteBoard set.
#include "whiteboard_server_sim.h"

#include <cstring>

WhiteBoardServerSim::WhiteBoardServerSim()
    : WhiteBoardSet("server", kWhiteBoardSend, WB_SEND_COUNT, kWhiteBoardReceive, WB_RECEIVE_COUNT) {}

bool WhiteBoardServerSim::setBool(const std::string& group, const std::string& name, u8 value) {
    // The value is stored locally before sending, so a later changes() report includes it even if
    // the send fails.
    bools[group][name] = value;
    QTPValue v = QTPValue::record();
    v["info"] = wb_bool_to({group, name, value});
    QTPStatus st;
    return sendNamed("SetBoolValue", v, true, nullptr, &st);
}

bool WhiteBoardServerSim::changes(const std::string& group) {
    QTPValue v = QTPValue::record();
    // All four arrays are always sent, but only the bool array is filled; the others go out with
    // _count 0.
    const char* arrays[] = {"bool_info_array", "int32_info_array", "string_info_array", "stringlist_info_array"};
    for (const char* a : arrays) {
        QTPValue arr = QTPValue::record();
        QTPValue items = QTPValue::list();
        if (!strcmp(a, "bool_info_array"))
            for (const auto& e : bools[group]) items.items.push_back(wb_bool_to({group, e.first, e.second}));
        // _count is taken from the list itself, so it always matches the number of items.
        arr["_count"] = QTPValue::num(items.items.size());
        arr["_info"] = items;
        v[a] = arr;
    }
    QTPStatus st;
    return sendNamed("Changes", v, true, nullptr, &st);
}

void WhiteBoardServerSim::handleAsciiMessage(QTPMessage* message, QTPMessage* reply, i32 index) {
    const char* body = message->rawBytes() + message->header_size;
    // strnlen stops at body_size, so the body is copied correctly without needing a terminating
    // zero.
    bodies.emplace_back(body, strnlen(body, message->body_size));
    WhiteBoardSet::handleAsciiMessage(message, reply, index);
}

void WhiteBoardServerSim::handleMessage(i32 index, const QTPValue& q, QTPValue*) {
    const std::string name = receiveName(index);
    // Reported bool changes are always stored; the requests for changes are answered only while
    // answer is set.
    if (name == "ChangeBoolValue") {
        BoolInfo i;
        wb_bool_from(q.at("info"), &i);
        bools[i.group][i.name] = i.value;
    } else if (answer && name == "RequestChangesInGroup") {
        const char* g = q.textOf("groupname");
        // A request with no groupname is answered for the empty group name.
        changes(g ? g : "");
    } else if (answer && name == "RequestAllChanges") {
        // A request for all changes is answered with the entries stored under the empty group name
        // only.
        changes("");
    }
}
