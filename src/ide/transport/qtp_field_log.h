// The compact log form of message fields that the TracePlugin and WhiteBoard
// sets write into their SEND, RECV and REPLY lines:
//
//   top level    name:value, name:value      (then a line end)
//   record       {name:value name:value}
//   array        each element followed by ", "
//   string list  [ "a" "b"  ]
//   number       0x1f (or decimal where the set says so)
//   text         "text" (absent: "")
//   entity id    its debug text
#pragma once

#include <vector>

#include "ide/transport/qtp_log.h"
#include "ide/transport/qtp_msgset.h"

struct QTPFieldLogForm {
    // True for a number field printed in decimal; parent is the name of the
    // record (or array of records) that holds it, "" at the top level.
    bool (*decimal)(const char* parent, const QTPSpecField& f) = nullptr;
    // Prints an "{}" field; null: the entity id's debug text.
    void (*opaque)(QTPLog* log, const QTPSpecField& f, const QTPValue& v) = nullptr;
};

void qtp_log_fields_compact(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record,
                            const QTPFieldLogForm& form);
