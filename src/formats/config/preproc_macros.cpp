// Macro tables and the caller hooks of the configuration preprocessor.
#include <cerrno>
#include <cstring>

#include "base/gen_input_file.h"
#include "base/gen_mem.h"
#include "base/gen_viewpath.h"
#include "formats/config/preproc.h"

// ---------------------------------------------------------------------------
// PreprocessorCallbacks
// ---------------------------------------------------------------------------

PreprocessorCallbacks::PreprocessorCallbacks(void* ctx, ReleaseFn release, IsDefinedFn isDefined,
                                             GetValueFn getValue, EvalCommandFn evalCommand,
                                             IncludeFilterFn includeFilter, OpenFileFn openFile,
                                             OnDumpFn onDump)
    : context(ctx),
      releaseHook(release),
      isDefinedHook(isDefined),
      getValueHook(getValue),
      evalCommandHook(evalCommand),
      includeFilterHook(includeFilter),
      openFileHook(openFile),
      onDumpHook(onDump) {}

// The release hook gets the same context that every other hook gets, so it is the one place where
// that context can be freed.
PreprocessorCallbacks::~PreprocessorCallbacks() {
    if (releaseHook) releaseHook(context);
}

// A null callback object or a missing hook reads as "not defined".
bool PreprocessorCallbacks::isDefined(const PreprocessorCallbacks* cb, const char* name) {
    return cb && cb->isDefinedHook && cb->isDefinedHook(cb->context, name);
}

// Without a getter hook no name has a value, so this returns nullptr.
const char* PreprocessorCallbacks::getValue(const PreprocessorCallbacks* cb, const char* name) {
    return cb && cb->getValueHook ? cb->getValueHook(cb->context, name) : nullptr;
}

// Without a command hook nothing is evaluated, and this returns nullptr.
char* PreprocessorCallbacks::evalCommand(const PreprocessorCallbacks* cb, const char* command) {
    return cb && cb->evalCommandHook ? cb->evalCommandHook(cb->context, command) : nullptr;
}

bool PreprocessorCallbacks::includeFilter(const PreprocessorCallbacks* cb, const char* including,
                                          const char* path, int depth) {
    // With no filter installed, every include is allowed at every depth.
    if (!cb || !cb->includeFilterHook) return true;
    return cb->includeFilterHook(cb->context, including, path, depth);
}

FILE* PreprocessorCallbacks::openFile(const PreprocessorCallbacks* cb, const char* path,
                                      const char* mode, std::string* why) {
    // A caller may pass no reason string; the local one takes the text so the failure path below
    // needs no null check.
    std::string ignored;
    if (!why) why = &ignored;
    FILE* f;
    // An installed open hook handles every mode, and neither built-in path is used.
    if (cb && cb->openFileHook) {
        f = cb->openFileHook(cb->context, path, mode);
    } else if (mode && mode[0] == 'r' && !std::strchr(mode, '+')) {
        // Reading: regular files only, and never blocking in open (a FIFO).
        return open_input_file(path, why);
    } else {
        // Writing and update modes, and a null mode, come here.
        f = gen_vp_fopen_resolved(path, mode);
    }
    // The reason is built from errno right after the failed open, so for a hook it depends on what
    // errno the hook leaves. ENOENT gets the shorter wording.
    if (!f) *why = errno == ENOENT ? "does not exist" : std::strerror(errno);
    return f;
}

void PreprocessorCallbacks::onDump(const PreprocessorCallbacks* cb) {
    if (cb && cb->onDumpHook) cb->onDumpHook(cb->context);
}

// ---------------------------------------------------------------------------
// MacroTable
// ---------------------------------------------------------------------------

bool MacroNameLess::operator()(const UTString& a, const UTString& b) const {
    // Names are ordered byte by byte as strcmp compares them, so "A" sorts before "a".
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}

MacroTable* MacroTable::create() { return new MacroTable(); }

void MacroTable::destroy(MacroTable* table) { delete table; }

// The flag is stored as 1 or 0.
void MacroTable::define(const UTString& name, const UTString& value, bool flag) {
    // A macro defined without a value holds the empty text, never null.
    MacroTableEntry entry(value.isNull() ? UTString("") : value, flag ? 1 : 0);
    // Redefining a name overwrites both value and flag in its existing node, so a name never has
    // two entries.
    if (Map::Node* n = m_map.find(name)) {
        n->value = entry;
        return;
    }
    m_map.insert(name, entry);
}

// A null name is defined as the empty name, and a null value as the empty text.
void MacroTable::define(const char* name, const char* value, bool flag) {
    define(UTString(name ? name : ""), UTString(value ? value : ""), flag);
}

void MacroTable::define(const char* name, int nameLen, const char* value, int valueLen,
                        bool flag) {
    // Exactly nameLen and valueLen bytes are taken; a null pointer gives the empty text whatever
    // its length.
    UTString n = name ? UTString(name, nameLen) : UTString("");
    UTString v = value ? UTString(value, valueLen) : UTString("");
    define(n, v, flag);
}

void MacroTable::undefine(const UTString& name) { m_map.erase(name); }

void MacroTable::undefine(const char* name) { undefine(UTString(name ? name : "")); }

void MacroTable::undefine(const char* name, int nameLen) {
    // With a null name this does nothing, while the one-argument form undefines the empty name
    // instead.
    if (!name) return;
    undefine(UTString(name, nameLen));
}

// nullptr means not defined. A macro defined without a value gives "" here, never nullptr.
const char* MacroTable::lookup(const UTString& name) {
    Map::Node* n = m_map.find(name);
    return n ? n->value.value.c_str() : nullptr;
}

const char* MacroTable::lookup(const char* name) {
    if (!name) return nullptr;
    return lookup(UTString(name));
}

const char* MacroTable::lookup(const char* name, int nameLen) {
    if (!name) return nullptr;
    return lookup(UTString(name, nameLen));
}

// Names already in this table keep their own value and flag; only names missing here are copied
// from other. A null table or a self-copy changes nothing.
void MacroTable::copyFrom(MacroTable* other) {
    if (!other || other == this) return;
    for (auto it = other->m_map.begin(); it != other->m_map.end(); ++it) {
        // The find check is what lets existing entries win over those of other.
        if (!m_map.find(it->key)) m_map.insert(it->key, it->value);
    }
}
