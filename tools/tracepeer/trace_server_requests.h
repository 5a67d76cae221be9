// Requests of the trace server written by hand, and the demo's set-up.
//
// A TracePlugin request written from its field list, as a trace server that
// sends a long list might write it: every field with a small value (numbers
// 1, a list's count the elements the list has, texts "name" and in the long
// list's elements "name<i>" for element i,
// entity ids of number 1), no elements in any list but the
// long one, and the fields (at every level) in the order of the field list,
// in reverse, or with every second one left out. Star-form lists are told
// apart by their order alone, so they keep theirs and are never left out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "demo_fixture.h"
#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_msgset.h"
#include "trace_server_sim.h"

enum class ListOrder { InOrder, Reversed, LeftOut };

struct ListMessageForm {
    ListOrder order = ListOrder::InOrder;
    // The way to the long list: a field name per level ("a|b": both fields
    // of that level); each list on the way has one element.
    std::vector<std::string> path;
    u32 elements = 0;            // of the long list
    bool emptyElements = false;  // its elements (records) without fields
    // When not empty: the only fields of the long list's elements.
    std::vector<std::string> elementFields;
    // Numbers other than 1, by field name.
    std::vector<std::pair<std::string, u64>> numbers;
};

// Writes fields (the request fields of one of the set's rows) into m.
void trace_server_put_list_message(QTPMessage* m, QTPGeneratedSet& set, const std::vector<QTPSpecField>& fields,
                                   const ListMessageForm& form);

// The elements of the long list that make the message about bytes long
// (at least one).
u32 trace_server_list_elements_for(QTPGeneratedSet& set, const std::vector<QTPSpecField>& fields,
                                   ListMessageForm form, i64 bytes);

// Sends the trace server's request `name` whose body `body` writes (with the
// trace server's own tags), and waits until it is written. Written by hand,
// the body can hold what the set's writer never writes (list elements
// without fields) and costs this process no value per element. Without
// `reply` it goes as a one-way message, and a request that has a reply gets
// none: a Decode sent behind it tells when it was taken. With `reply` it asks
// for its reply and waits for it (within the trace server's time limit):
// false when none came or an error reply stood in for it (its text then in
// reply's "error_description"; status says which).
bool trace_server_send_body(TraceServerSim* t, const char* name, const std::function<void(QTPMessage*)>& body,
                            QTPValue* reply = nullptr, QTPStatus* status = nullptr);

// Sets the demo's trace up (Initialize, SymbolLookupResult, Configure,
// AppInfoUpdated, TraceStarted), each answered as it should be. With
// in_place_of ("Configure" or "AppInfoUpdated"), the demo's message of that
// name is not sent: stand_in is called at its place (and sends what it
// likes; false ends the set-up there).
bool trace_server_set_up_demo(TraceServerSim* t, const DemoFixture& demo, const char* in_place_of = nullptr,
                              const std::function<bool()>& stand_in = {});
