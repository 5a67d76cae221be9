// Whiteboard groups and group files.
#include "ide/whiteboard/wb_group.h"

#include <sys/stat.h>

#include "base/gen_dirs.h"
#include "base/gen_file.h"
#include "base/gen_mem.h"
#include "base/gen_path.h"
#include "formats/config/config_file.h"

namespace {

// Returns false without writing when the name already holds an equal value, so an override can
// tell that nothing changed; otherwise it inserts or overwrites and returns true. For example,
// setting "a" to 5 twice gives true, then false.
template <typename T>
bool setIn(std::map<std::string, T>* table, const std::string& name, const T& value) {
    auto it = table->find(name);
    if (it != table->end() && it->second == value) return false;
    (*table)[name] = value;
    return true;
}

// When the name is absent, *out is left as it was and the result is false.
template <typename T>
bool getFrom(const std::map<std::string, T>& table, const std::string& name, T* out) {
    auto it = table.find(name);
    if (it == table.end()) return false;
    *out = it->second;
    return true;
}

// Appends without clearing, so getNames can gather the names of several tables into one vector
// after clearing it once.
template <typename T>
void namesOf(const std::map<std::string, T>& table, std::vector<std::string>* out) {
    for (const auto& e : table) out->push_back(e.first);
}

}  // namespace

Group::Group(const std::string& name) : m_name(name) {}
Group::~Group() {}

// Type 0 gathers all four tables in the order bools, int32s, strings, lists, and 1 to 4 pick one
// table; any other type leaves out empty. Each table gives its names in map key order, and a name
// held in two tables appears twice.
void Group::getNames(std::vector<std::string>* out, i32 type) const {
    out->clear();
    if (type == 0 || type == 1) namesOf(m_bools, out);
    if (type == 0 || type == 2) namesOf(m_int32s, out);
    if (type == 0 || type == 3) namesOf(m_strings, out);
    if (type == 0 || type == 4) namesOf(m_lists, out);
}

bool Group::getBoolValue(const std::string& name, u8* out) const { return getFrom(m_bools, name, out); }
bool Group::getInt32Value(const std::string& name, i32* out) const { return getFrom(m_int32s, name, out); }
bool Group::getStringValue(const std::string& name, std::string* out) const { return getFrom(m_strings, name, out); }
bool Group::getStringListValue(const std::string& name, std::vector<std::string>* out) const {
    return getFrom(m_lists, name, out);
}

// Any nonzero value is stored as 1, so setting 2 after 1 compares equal and reports no change. The
// base setters ignore quiet.
bool Group::setBoolValue(const std::string& name, u8 value, bool) { return setIn(&m_bools, name, u8(value ? 1 : 0)); }
bool Group::setInt32Value(const std::string& name, i32 value, bool) { return setIn(&m_int32s, name, value); }
bool Group::setStringValue(const std::string& name, const std::string& value, bool) {
    return setIn(&m_strings, name, value);
}
bool Group::setStringListValue(const std::string& name, const std::vector<std::string>& value, bool) {
    return setIn(&m_lists, name, value);
}

// Uses the same type codes as getNames and is true if at least one of the chosen tables held the
// name.
bool Group::deleteName(const std::string& name, i32 type, bool) {
    bool removed = false;
    if (type == 0 || type == 1) removed |= m_bools.erase(name) > 0;
    if (type == 0 || type == 2) removed |= m_int32s.erase(name) > 0;
    if (type == 0 || type == 3) removed |= m_strings.erase(name) > 0;
    if (type == 0 || type == 4) removed |= m_lists.erase(name) > 0;
    return removed;
}

// The setters are virtual calls, so a GroupClient runs its callbacks and listeners for each value
// the merge changes.
bool Group::merge(const Group& other) {
    // Copies first: other may be this group.
    const auto bools = other.m_bools;
    const auto ints = other.m_int32s;
    const auto strings = other.m_strings;
    const auto lists = other.m_lists;
    bool changed = false;
    // changed ends true if any single value differed from what this group held.
    for (const auto& e : bools) changed |= setBoolValue(e.first, e.second, false);
    for (const auto& e : ints) changed |= setInt32Value(e.first, e.second, false);
    for (const auto& e : strings) changed |= setStringValue(e.first, e.second, false);
    for (const auto& e : lists) changed |= setStringListValue(e.first, e.second, false);
    return changed;
}

// Loading merges into the current values and never clears them. The only false result is a null
// path; a file that cannot be read changes nothing and still gives true.
bool Group::loadFromFile(const char* path) {
    if (!path) return false;
    ConfigFile file(m_name.c_str(), nullptr, false);
    if (!file.read(path)) return true;  // missing or unparsable: an empty group file
    if (ConfigNode* s = file.findChild("Bool")) {
        for (ConfigAttribute* a = s->firstAttribute(); a; a = s->nextAttribute(a)) {
            const char* n = ConfigNode::attributeName(a);
            // Only int32 attributes holding 0 or 1 become bools; any other attribute is skipped.
            if (!n || ConfigNode::attributeType(a) != CONFIG_ATTR_INT32) continue;
            const i32 v = ConfigNode::attributeInt32(a);
            if (v == 0 || v == 1) setBoolValue(n, u8(v), false);
        }
    }
    if (ConfigNode* s = file.findChild("Int32")) {
        for (ConfigAttribute* a = s->firstAttribute(); a; a = s->nextAttribute(a))
            if (const char* n = ConfigNode::attributeName(a)) setInt32Value(n, ConfigNode::attributeInt32(a), false);
    }
    if (ConfigNode* s = file.findChild("String")) {
        for (ConfigAttribute* a = s->firstAttribute(); a; a = s->nextAttribute(a)) {
            const char* n = ConfigNode::attributeName(a);
            const char* v = ConfigNode::attributeString(a);
            // A null string value is stored as the empty string.
            if (n) setStringValue(n, v ? v : "", false);
        }
    }
    if (ConfigNode* s = file.findChild("StringList")) {
        for (ConfigAttribute* a = s->firstAttribute(); a; a = s->nextAttribute(a)) {
            const char* n = ConfigNode::attributeName(a);
            if (!n) continue;
            u32 count = 0;
            // The argv array is copied, with null entries becoming empty strings, and then freed
            // with gen_free before the value is set.
            char** argv = ConfigNode::attributeToArgv(false, &count, a);
            std::vector<std::string> list;
            for (u32 i = 0; i < count; i++) list.push_back(argv[i] ? argv[i] : "");
            gen_free(argv);
            setStringListValue(n, list, false);
        }
    }
    return true;
}

// The path is cached after the first nonempty result. When there is no configuration directory,
// the result is "" and the lookup is tried again on the next call.
std::string getWhiteBoardDirectory() {
    static std::string dir;
    if (!dir.empty()) return dir;
    // The configuration directory is the library's cached string: not ours
    // to free.
    const char* base = gen_getuserconfigdir(true, nullptr);
    if (!base) return "";
    char* joined = gen_path_join(base, "WhiteBoard");
    gen_mkdir(joined, 0755);  // an existing directory is fine
    dir = joined;
    gen_free(joined);
    return dir;
}

// Refuses absolute names and any component that is exactly "..". Because the loop runs while start
// <= size, a trailing empty component is also visited. "a/../b" fails at "..", while "a..b" passes
// because its only component is "a..b".
bool whiteboardGroupNameSafe(const std::string& group) {
    if (!group.empty() && group[0] == '/') return false;
    for (size_t start = 0; start <= group.size();) {
        size_t end = group.find('/', start);
        if (end == std::string::npos) end = group.size();
        if (group.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// An unsafe name gives "", which callers must treat as a refusal. With no directory the name stays
// relative, so "XSwitch" becomes "XSwitch.wbd".
std::string getWhiteBoardFileName(const std::string& group) {
    if (!whiteboardGroupNameSafe(group)) return "";
    const std::string dir = getWhiteBoardDirectory();
    if (dir.empty()) return group + ".wbd";
    char* joined = gen_path_join(dir.c_str(), (group + ".wbd").c_str());
    std::string out = joined;
    gen_free(joined);
    return out;
}
