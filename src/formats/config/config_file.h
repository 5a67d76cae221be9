// ConfigFile: reader and writer of configuration files. A file is plain text
// run through the preprocessor (includes, macros, conditionals, comments) and
// parsed into a configuration tree: statements assign typed values to named
// attributes (a = 1, s = "t", l = { "x", "y" }, a.b.c = 2, n += 3) and open
// named sections in braces (sec { ... }). The object is itself the root
// section of the tree it reads; the same tree can be written back in the
// same syntax.
#pragma once

#include <cstdio>
#include <string>

#include "base/gen_types.h"
#include "formats/config/config_node.h"
#include "formats/config/preproc.h"
#include "util/ut_list.h"

class ConfigFile : public ConfigNode {
public:
    // description names the kind of file; it is kept and not otherwise used.
    // callbacks (may be null) are handed to the preprocessor of every read;
    // with owns_callbacks the object deletes them.
    ConfigFile(const char* description, PreprocessorCallbacks* callbacks, bool owns_callbacks);
    ~ConfigFile() override;

    // Options, all off at construction.
    void setFlat(bool on) { m_flat = on; }                    // every value is a string
    void setSizeSuffixes(bool on) { m_size_suffixes = on; }   // 4K, 2M
    void setIntegerLists(bool on) { m_integer_lists = on; }   // { 1, 2 }
    void setKeepMacros(bool on) { m_keep_macros = on; }       // keep what files define

    // Reads a file into the root / into target. False when the main file
    // does not open (no message; open_failed is set) or at the first parse
    // error (reported; the tree keeps what was parsed before it). A file
    // refused by the callbacks' include filter counts as read.
    bool read(const char* path);
    bool readInto(const char* path, ConfigNode* target);
    bool hasErrors() const { return m_open_failed || m_errors_seen; }
    bool openFailed() const { return m_open_failed; }
    // Why the main file of the last read did not open ("does not exist", "is
    // a directory, not a regular file", ...); empty when it opened.
    const char* openError() const { return m_open_error.c_str(); }
    // Every file opened by every read so far, includes among them.
    UTStringList* filesRead() { return &m_files_read; }
    const char* description() const { return m_description; }
    MacroTable* macros() { return m_macros; }

    // Writes the tree; an open failure is silent, a failed write or close
    // is reported "failed when writing <path>".
    bool write(const char* path);
    bool dumpTo(FILE* out);
    // The writer: block form (indent null for the top section, whose name
    // and braces are left out) or flat form (path.name=value lines).
    static void dump(ConfigNode* node, FILE* out, const char* indent, bool flat,
                     const PreprocessorCallbacks* callbacks);

    // Macros that every read sees.
    void defineMacro(const char* name, const char* value);
    void defineMacroAssignment(const char* text);  // NAME=VALUE; NAME alone: no value
    void defineIntMacro(const char* name, int value);
    void defineMacrosFromNode(ConfigNode* section);
    void copyMacrosFrom(ConfigFile* other);
    const char* macroValue(const char* name, bool report);

protected:
    const char* soleFileRead() const override;

private:
    bool parseStatements(PreprocessedReader* reader, ConfigNode* scope);
    bool parseValue(PreprocessedReader* reader, ConfigNode* section, const char* name, bool append);
    bool parseList(PreprocessedReader* reader, ConfigNode* section, const char* name, bool append);
    bool parseError(PreprocessedReader* reader, const char* format, ...);

    char* m_description;
    MacroTable* m_macros;
    PreprocessedReader* m_reader = nullptr;
    UTStringList m_files_read;
    PreprocessorCallbacks* m_callbacks;
    bool m_open_failed = false;
    std::string m_open_error;
    bool m_errors_seen = false;
    bool m_flat = false;
    bool m_size_suffixes = false;
    bool m_integer_lists = false;
    bool m_keep_macros = false;
    bool m_owns_callbacks;
};

// A 32-bit transport header word from wire order (little-endian) to host
// order.
u32 ut_wire_to_host_u32(u32 value);

// The switch-group file reader of the numbered switch table: reads path as a
// configuration file and applies the settings of its "switches" section that
// concern user (directly by name or through a section of "groups"). True when
// the file was read.
bool config_xswitch_read_group_file(const char* path, const char* user);
// Fills the numbered switch table's group-file slot with the reader above.
void config_xswitch_install(void);
