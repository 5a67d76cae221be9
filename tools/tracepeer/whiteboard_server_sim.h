// The whiteboard server's end of the WhiteBoard set, for tests and the
// router peer: keeps Bool values by group, answers RequestChangesInGroup
// and RequestAllChanges with one Changes message (unless told to stay
// silent), and records every message body it receives as text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ide/whiteboard/wb_msgset.h"

class WhiteBoardServerSim : public WhiteBoardSet {
public:
    WhiteBoardServerSim();

    // Values the server holds, by group and name.
    std::map<std::string, std::map<std::string, u8>> bools;
    // Received message bodies, as they came (name first).
    std::vector<std::string> bodies;
    // When false, requests for changes get no answer.
    bool answer = true;

    // Pushes a value to the client.
    bool setBool(const std::string& group, const std::string& name, u8 value);
    bool changes(const std::string& group);

    void handleAsciiMessage(QTPMessage* message, QTPMessage* reply, i32 index) override;
    void handleMessage(i32 index, const QTPValue& request, QTPValue* reply) override;
};
