// Checks of JSON input from outside the process (stand-alone messages, the
// initialisation file) before it is read into records: the table-driven
// reader converts whatever it finds, so a string where a number belongs, or a
// number too large for its field, would silently become some other value.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/gen_types.h"

struct JsValue;
struct JsonRecordTable;

// Checks each member of obj that the table describes: a member present must
// have its field's JSON type (booleans true or false, integers within the
// field's range, strings a string or null, arrays an array whose elements
// pass the same checks), and a required member must be present. False with
// a text naming the first offending member, its place given by where
// (for example "Decode params") and nested places as name[index].name.
bool json_check_record(const JsValue* obj, const JsonRecordTable* table, const char* where, std::string* error);

// A short description of a JSON value for messages: the integer 5, the
// string "128", true, null, an object, an array.
std::string json_describe(const JsValue* v);

// Checks one integer member: present, an integer, and from min to max (as
// unsigned 64-bit numbers when min is 0). False with a text naming it.
bool json_check_uint(const JsValue* obj, const char* name, u64 max, const char* where, std::string* error);

// ---------------------------------------------------------------------------
// The members that a message of the trace server must have. One table for
// both ways in: stand-alone checks a message's JSON form against the
// stand-alone paths, router mode the same message's fields against the
// router paths, so that a message refused in one mode is refused in the
// other, with the same words ("missing member ...").
//
// A path is member names joined by '.': "a.b" is member b of record a;
// "a[].b" member b of each element of list a, "a[name].b" the same with
// each element named in the refusal by its text member "name" (as the
// configuration items are named). A list (or record) that is not there, or
// is not a list (or record), is left to the message's other checks.
struct RequiredMember {
    const char* message;     // the message's name
    const char* standalone;  // null: the stand-alone form has no such member
    const char* router;      // null: the router form has no such member
    // Set: a member that stored files may leave out; the message is taken
    // without it, and what it lacks is said (a warning), not refused.
    bool taken = false;
};
extern const RequiredMember kRequiredMembers[];
extern const size_t kRequiredMemberCount;

// The refusal of the first member of the path that node (a message, or
// where) lacks: "PLACE: missing member "NAME"", its place as the message's
// other refusals name places ("\"mem_ranges\"[1]: ", "\"params\":
// \"tgt_options\": \"items\"[0] (\"NAME\"): "). Empty when none is
// missing. Node gives has(name), member(name) (a Node), count(name) (the
// elements of a list, 0 when it is none), element(name, i) (a Node),
// record() (whether it is a record) and label() (its text member "name",
// empty when none).
// With others set, the walk goes on behind the first missing member and
// counts in *others the places after it that lack it too.
template <class Node>
std::string required_member_missing(const Node& node, const char* path, const std::string& place = std::string(),
                                    size_t* others = nullptr) {
    const char* dot = path;
    while (*dot && *dot != '.') dot++;
    std::string step(path, size_t(dot - path));
    const size_t bracket = step.find('[');
    if (*dot == 0) {
        if (node.has(step.c_str())) return std::string();
        return place + "missing member \"" + step + "\"";
    }
    if (bracket == std::string::npos) {
        if (!node.has(step.c_str())) return std::string();
        const Node m = node.member(step.c_str());
        return m.record() ? required_member_missing(m, dot + 1, place + "\"" + step + "\": ", others) : std::string();
    }
    const bool named = step.compare(bracket, std::string::npos, "[name]") == 0;
    step.resize(bracket);
    const size_t n = node.count(step.c_str());
    std::string first;
    for (size_t i = 0; i < n; i++) {
        const Node e = node.element(step.c_str(), i);
        if (!e.record()) continue;
        if (!first.empty()) {
            // Counted only: the first of it is one more, those behind it
            // are counted by the walk.
            if (!required_member_missing(e, dot + 1, std::string(), others).empty()) ++*others;
            continue;
        }
        std::string at = place + "\"" + step + "\"[" + std::to_string(i) + "]";
        if (named && !e.label().empty()) at += " (\"" + e.label() + "\")";
        first = required_member_missing(e, dot + 1, at + ": ", others);
        if (!first.empty() && others == nullptr) return first;
    }
    return first;
}

// The text said of the members left out of the message js named message
// that it may leave out (kRequiredMembers, taken set), one for each member:
// the first place that lacks it and how many more do, for source (the
// message or file, as the other things said of it name it).
std::vector<std::string> json_members_left_out(const char* message, const JsValue* js, const std::string& source);
// The same text for one member, its first place and the count of the others.
std::string members_left_out_text(const std::string& source, const std::string& first, size_t others);

// The refusal of the first required member (kRequiredMembers) that the
// stand-alone message js named message lacks; empty when it has them all.
std::string json_required_missing(const char* message, const JsValue* js);
