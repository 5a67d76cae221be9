// A whiteboard group: named values of four types (Bool, Int32, String,
// StringList) in four independent tables ordered by name, and the group
// files ("<user config>/WhiteBoard/<group>.wbd") it can be loaded from.
//
// A group file is a configuration file with up to four top-level sections,
// "Bool", "Int32", "String" and "StringList", whose attributes are the
// values:
//     Bool { trace = 1 }
//     Int32 { depth = -3 }
//     String { who = "me" }
//     StringList { dirs = { "a", "b" } }
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/gen_types.h"

class Group {
public:
    explicit Group(const std::string& name);
    virtual ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    const std::string& name() const { return m_name; }

    // Names of the tables the type code selects (0: all four, in the order
    // Bool, Int32, String, StringList; a name in several tables is listed
    // once per table).
    void getNames(std::vector<std::string>* out, i32 type) const;

    // False (and the output untouched) when the name has no such value.
    bool getBoolValue(const std::string& name, u8* out) const;
    bool getInt32Value(const std::string& name, i32* out) const;
    bool getStringValue(const std::string& name, std::string* out) const;
    bool getStringListValue(const std::string& name, std::vector<std::string>* out) const;

    // True when the table changed. quiet is for the owner's listeners (a
    // plain group has none).
    virtual bool setBoolValue(const std::string& name, u8 value, bool quiet);
    virtual bool setInt32Value(const std::string& name, i32 value, bool quiet);
    virtual bool setStringValue(const std::string& name, const std::string& value, bool quiet);
    virtual bool setStringListValue(const std::string& name, const std::vector<std::string>& value, bool quiet);
    // True when at least one value went.
    virtual bool deleteName(const std::string& name, i32 type, bool quiet);

    // Sets every value of other through this group's setters; true when any
    // changed.
    bool merge(const Group& other);
    // Adds the values of a group file. False only for a null path; a file
    // that is missing or does not parse counts as empty.
    bool loadFromFile(const char* path);

protected:
    std::string m_name;
    std::map<std::string, u8> m_bools;
    std::map<std::string, i32> m_int32s;
    std::map<std::string, std::string> m_strings;
    std::map<std::string, std::vector<std::string>> m_lists;
};

// The whiteboard directory ("<user config>/WhiteBoard", made 0755 when
// missing), computed once; empty when there is no user configuration
// directory.
std::string getWhiteBoardDirectory();
// Whether a group's file stays inside the whiteboard directory: a name that
// is an absolute path or has a ".." component would put it elsewhere.
bool whiteboardGroupNameSafe(const std::string& group);
// "<whiteboard directory>/<group>.wbd"; without a directory the bare
// "<group>.wbd". Empty for a name that whiteboardGroupNameSafe refuses.
std::string getWhiteBoardFileName(const std::string& group);
