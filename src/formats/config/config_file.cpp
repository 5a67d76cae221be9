// Configuration files: the statement parser over the preprocessor's tokens,
// the writer and the file object's macros.
#include "formats/config/config_file.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "base/gen_dirs.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_str.h"

namespace {

// An empty name counts as plain, so write_name writes nothing for it.
bool is_plain_name(const char* name) {
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '_') return false;
    }
    return true;
}

// Plain ASCII range test, independent of locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The boolean words of values: false (exactly, any case), and the prefixes
// no/off (0) and on/true/yes (1). -1 for anything else.
int boolean_word(const char* t) {
    // "false" must match whole, but the others match as prefixes: "None" gives 0, "Yes" and
    // "online" give 1, while "falsey" and "1" give -1, so numbers fall through to numeric parsing.
    if (gen_strieq(t, "false")) return 0;
    if (gen_strprefix_nocase(t, "no") || gen_strprefix_nocase(t, "off")) return 0;
    if (gen_strprefix_nocase(t, "on") || gen_strprefix_nocase(t, "true") || gen_strprefix_nocase(t, "yes")) {
        return 1;
    }
    return -1;
}

// A text quoted so that the reader gives back the same text: escapes for
// quotes, backslashes and control characters, and for '$', which the reader
// would take for a macro reference. An absent text as two quotes.
void write_quoted(FILE* out, const char* text) {
    if (!text) {
        std::fputs("\"\"", out);
        return;
    }
    // pp_quote returns an allocated copy, freed after it is written.
    char* q = pp_quote(text);
    std::fputs(q, out);
    gen_free(q);
}

void write_name(FILE* out, const char* name) {
    if (!name) return;
    // A name with any other character, such as "a.b", is quoted, so the reader takes it as one
    // name and not as a dotted path.
    if (is_plain_name(name)) {
        std::fputs(name, out);
    } else {
        write_quoted(out, name);
    }
}

// Numbers as the configuration text holds them: 32-bit values in decimal,
// 64-bit ones in hexadecimal.
void write_int32(FILE* out, i32 value) {
    char number[32];
    gen_snprintf(number, sizeof number, "%d", value);
    std::fputs(number, out);
}

void write_int64(FILE* out, i64 value) {
    char number[32];
    // The bits are written as unsigned hex. The attribute type is not written, so on reading
    // parseValue picks int32 or int64 from the value alone: an int64 holding 5 is written as 0x5
    // and reads back as int32.
    gen_snprintf(number, sizeof number, "0x%I64x", static_cast<u64>(value));
    std::fputs(number, out);
}

void write_block(ConfigNode* node, FILE* out, const char* indent, const PreprocessorCallbacks* cb) {
    // The dump callback runs once for each node visited, before anything is written for it.
    PreprocessorCallbacks::onDump(cb);
    // A null indent marks the top call: the node gets no header or braces and its attributes start
    // at column 0, while its children open "name {" at column 0 and indent their contents by four
    // spaces.
    if (indent) {
        std::fputs(indent, out);
        write_name(out, node->name());
        std::fputs(" {\n", out);
    }
    // Each nesting level adds four spaces; the string is freed after the children are written.
    char* inner = indent ? gen_strcat2(indent, "    ") : gen_strdup("");
    for (ConfigAttribute* e = node->firstAttribute(); e; e = node->nextAttribute(e)) {
        std::fputs(inner, out);
        write_name(out, e->name);
        std::fputs(" = ", out);
        switch (e->type) {
        case CONFIG_ATTR_STR:
            write_quoted(out, e->value.str);
            break;
        case CONFIG_ATTR_INT32:
            write_int32(out, e->value.int32);
            break;
        case CONFIG_ATTR_INT64:
            write_int64(out, e->value.int64);
            break;
        // Lists are written as "{ "a", "b" }", the form parseList reads back.
        case CONFIG_ATTR_STR_LIST:
            std::fputs("{ ", out);
            for (ConfigStrItem* i = e->value.str_list; i; i = i->next) {
                write_quoted(out, i->text);
                if (i->next) std::fputs(", ", out);
            }
            std::fputs(" }", out);
            break;
        case CONFIG_ATTR_INT32_LIST:
            std::fputs("{ ", out);
            for (ConfigIntItem* i = e->value.int32_list; i; i = i->next) {
                write_int32(out, i->value);
                if (i->next) std::fputs(", ", out);
            }
            std::fputs(" }", out);
            break;
        default:
            std::fputs("...", out);
            break;
        }
        std::fputc('\n', out);
    }
    // All attributes of a block are written before its child blocks.
    for (ConfigNode* c = node->firstChild(false); c; c = c->nextSibling(false)) write_block(c, out, inner, cb);
    gen_free(inner);
    if (indent) {
        std::fputs(indent, out);
        std::fputs("}\n", out);
    }
}

// Each attribute line carries the full dotted path: root "" with child "a" and grandchild "b"
// gives "a.b.x=1" for attribute x of b. A child with an empty name keeps its parent's path.
void write_flat(ConfigNode* node, FILE* out, const char* path, const PreprocessorCallbacks* cb) {
    PreprocessorCallbacks::onDump(cb);
    const char* name = node->name();
    // The root has an empty path and usually an empty name, so its own attributes are written with
    // no prefix.
    char* here = path[0] ? (name[0] ? gen_strcat3(path, ".", name) : gen_strdup(path)) : gen_strdup(name);
    for (ConfigAttribute* e = node->firstAttribute(); e; e = node->nextAttribute(e)) {
        if (here[0]) {
            std::fputs(here, out);
            std::fputc('.', out);
        }
        std::fputs(e->name, out);
        std::fputc('=', out);
        switch (e->type) {
        case CONFIG_ATTR_STR:
            write_quoted(out, e->value.str);
            break;
        case CONFIG_ATTR_INT32:
            write_int32(out, e->value.int32);
            break;
        case CONFIG_ATTR_INT64:
            write_int64(out, e->value.int64);
            break;
        default:
            std::fputs("...", out);
            break;
        }
        std::fputc('\n', out);
    }
    for (ConfigNode* c = node->firstChild(false); c; c = c->nextSibling(false)) write_flat(c, out, here, cb);
    gen_free(here);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

ConfigFile::ConfigFile(const char* description, PreprocessorCallbacks* callbacks, bool owns_callbacks)
    : ConfigNode(nullptr),
      m_description(gen_strdup(description)),
      m_macros(MacroTable::create()),
      m_callbacks(callbacks),
      m_owns_callbacks(owns_callbacks) {
    // The built-in macros are defined before any read, so configuration text can refer to them
    // from the first line.
    addFlags(CONFIG_NODE_ROOT);
    m_macros->define("_VORNE_DIR", gen_getinstalldir(4));
    m_macros->define("__VORNE_DIR__", gen_getinstalldir(4));
    m_macros->define("__VORNE_DEFAULTS_DIR__", gen_getsitedefaultconfigdir_fwd(4));
    m_macros->define("__VORNE_TARGET_DIR__", gen_gettargetdir());
    m_macros->define("__TOOLS_DIR__", gen_getinstalldir(2));
    m_macros->define("__TARGET_DIR__", gen_gettargetdir());
    m_macros->define("__TOOLS_DEFAULTS_DIR__", gen_getsitedefaultconfigdir_fwd(2));
    m_macros->define("__VORNE_HOST__", gen_host_dir_name());
    // Defined only when gen_running_in_build_tree reports true, so text can test for it.
    if (gen_running_in_build_tree()) m_macros->define("__VORNE_WIN32_DEV_HOST__", "1");
}

ConfigFile::~ConfigFile() {
    // The callbacks are deleted only when the constructor was told this object owns them.
    if (m_owns_callbacks) delete m_callbacks;
    gen_free(m_description);
    MacroTable::destroy(m_macros);
}

const char* ConfigFile::soleFileRead() const {
    // m_files_read gathers the files of every read, including files the preprocessor took in, so
    // this is null after zero or several files.
    return m_files_read.count() == 1 ? m_files_read.head()->text.c_str() : nullptr;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool ConfigFile::read(const char* path) { return readInto(path, this); }

bool ConfigFile::readInto(const char* path, ConfigNode* target) {
    if (!target) target = this;
    // A path the include filter rejects counts as success: nothing is read and true is returned.
    if (m_callbacks && !PreprocessorCallbacks::includeFilter(m_callbacks, nullptr, path, 0)) return true;
    auto* reader = new PreprocessedReader(false, true, m_macros, m_callbacks);
    // The open error is cleared on each read, so it describes only the latest attempt.
    m_open_error.clear();
    if (!reader->open(path)) {
        m_open_failed = true;
        m_open_error = reader->openError();
        delete reader;
        return false;
    }
    // m_reader points at the reader only while statements are parsed, and is reset before the
    // reader is deleted.
    m_reader = reader;
    bool ok = parseStatements(reader, target);
    // An error of the preprocessor (an include that cannot be read, say)
    // ended the input early: the read failed, whatever was parsed.
    if (reader->errorSeen()) {
        m_errors_seen = true;
        ok = false;
    }
    // The files read are recorded even when parsing failed.
    m_files_read.appendAll(reader->filesRead());
    // With m_keep_macros set, macros defined inside the file are copied back, so later reads see
    // them.
    if (m_keep_macros) m_macros->copyFrom(reader->macroTable());
    m_reader = nullptr;
    delete reader;
    return ok;
}

// Always returns false, so callers can write "return parseError(...)" to fail in one step.
bool ConfigFile::parseError(PreprocessedReader* reader, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* message = gen_vsprintf_alloc(format, args);
    va_end(args);
    gen_error("%s: parse error: %s", reader->location(), message);
    gen_free(message);
    m_errors_seen = true;
    return false;
}

bool ConfigFile::parseStatements(PreprocessedReader* reader, ConfigNode* target) {
    // scope is the innermost block opened by '{'; current is where attributes go, and a dotted
    // path moves it deeper. For "a.b.x = 1", current moves to a, then b, and x is set on b; the
    // next line starts again at scope.
    ConfigNode* scope = target;
    ConfigNode* current = target;
    // Blocks left open by a failed parse are closed, so that a later read
    // into the same tree does not take them for its own.
    auto fail = [&](bool) {
        // Takes the bool from parseError only so that one expression can report and clean up.
        for (ConfigNode* n = scope; n && n != target; n = n->parent()) n->clearFlags(CONFIG_NODE_OPEN);
        return false;
    };
    for (;;) {
        // A dotted path lasts to the end of its line.
        if (reader->atEndOfLine()) current = scope;
        const char* token = reader->nextToken();
        if (!token) {
            if (scope != target) return fail(parseError(reader, "expected '}'"));
            return true;
        }
        // Semicolons separate statements and are skipped.
        if (std::strcmp(token, ";") == 0) continue;
        if (!token[0]) return fail(parseError(reader, "%s", ""));

        UTString name;
        const char* op;
        // A token that cannot start a word is taken as the operator with an empty name, so "= 1"
        // reaches parseValue and fails there on the empty name.
        if (pp_is_word_start(token[0])) {
            const char* text = token;
            if (token[0] == '"') {
                text = reader->dequoteToken(token);
                // When dequoting fails, the raw token with its quotes becomes the name.
                if (!text) text = token;
            }
            name = text;
            // A name must be followed by its operator on the same line.
            if (reader->atEndOfLine()) return fail(parseError(reader, "unexpected end of line"));
            op = reader->nextToken();
            if (!op) return fail(parseError(reader, "unexpected end of line"));
        } else {
            name = "";
            op = token;
        }

        if (op[0] == '.') {
            current = current->findOrAddChild(name.c_str());
            // A node reached by a path is not an open block, so the upward walk after '}' passes
            // over it.
            current->clearFlags(CONFIG_NODE_OPEN);
        } else if (op[0] == '{') {
            current = current->findOrAddChild(name.c_str());
            // For "a.b {", a is reached by the path and b is opened; the '}' that closes b walks
            // past a, so scope returns to the block that held a and not to a.
            current->addFlags(CONFIG_NODE_OPEN);
            scope = current;
        } else if (op[0] == '}') {
            // Only a block opened by this read can be closed: the statements
            // never leave the section they are read into.
            if (scope == target) return fail(parseError(reader, "unexpected '}'"));
            scope->clearFlags(CONFIG_NODE_OPEN);
            ConfigNode* up = scope->parent();
            while (up != target && !(up->flags() & CONFIG_NODE_OPEN)) up = up->parent();
            scope = current = up;
        } else if (op[0] == '=') {
            // '=' replaces the attribute and '+=' appends to it.
            if (!parseValue(reader, current, name.c_str(), false)) return fail(false);
        } else if (op[0] == '+' && op[1] == '=') {
            if (!parseValue(reader, current, name.c_str(), true)) return fail(false);
        } else {
            // The operator's first two characters (one when that is all).
            char chars[3] = {op[0], op[0] ? op[1] : '\0', '\0'};
            return fail(parseError(reader, "unknown operator sequence \"%s\" ", chars));
        }
    }
}

bool ConfigFile::parseValue(PreprocessedReader* reader, ConfigNode* section, const char* name, bool append) {
    if (!name[0]) return parseError(reader, "empty attribute name");
    const char* token = reader->nextToken();
    if (!token) return parseError(reader, "empty attribute value");

    // In flat mode every value is stored as a string, even 12 or yes.
    if (token[0] == '"' || m_flat) {
        const char* text = token;
        if (token[0] == '"') {
            text = reader->dequoteToken(token);
            if (!text) text = token;
        }
        if (append) {
            section->appendString(name, text);
        } else {
            section->setString(name, text);
        }
        return true;
    }

    if (std::strcmp(token, "{") == 0) return parseList(reader, section, name, append);

    // Boolean words are checked before numbers, so "yes" is stored as int32 1.
    int word = boolean_word(token);
    if (word >= 0) {
        if (append) {
            section->addInt32(name, word);
        } else {
            section->setInt32(name, word);
        }
        return true;
    }

    bool negate = false;
    // A minus sign is its own token and must be followed by the number on the same line.
    if (std::strcmp(token, "-") == 0) {
        if (reader->atEndOfLine()) return parseError(reader, "unexpected end of line");
        token = reader->nextToken();
        if (!token) return parseError(reader, "unexpected end of line");
        negate = true;
    }
    if (!is_digit(token[0])) return parseError(reader, "%s", "");
    u32 v32 = gen_strtoul(token, nullptr, 0);
    char* end = nullptr;
    u64 v64 = gen_strtoull(token, &end, 0);
    // K or k right after the digits multiplies both readings by 1024 and M or m by 1048576, so
    // "4K" gives 4096.
    if (m_size_suffixes && end) {
        if (*end == 'K' || *end == 'k') {
            v32 *= 1024u;
            v64 *= 1024u;
        } else if (*end == 'M' || *end == 'm') {
            v32 *= 1048576u;
            v64 *= 1048576u;
        }
    }
    // The value needs 64 bits when the two readings differ; a sign does not
    // count (-1 is an int32).
    bool wide = u64(v32) != v64;
    if (negate) {
        // Negation is unsigned wraparound: "-1" gives 0xFFFFFFFF, which the i32 cast turns into
        // -1.
        v32 = 0u - v32;
        v64 = 0u - v64;
    }
    if (wide) {
        if (append) {
            section->addInt64(name, i64(v64));
        } else {
            section->setInt64(name, i64(v64));
        }
    } else {
        if (append) {
            section->addInt32(name, i32(v32));
        } else {
            section->setInt32(name, i32(v32));
        }
    }
    return true;
}

bool ConfigFile::parseList(PreprocessedReader* reader, ConfigNode* section, const char* name, bool append) {
    if (reader->atEndOfLine()) return parseError(reader, "unexpected end of line");
    const char* token = reader->nextToken();
    if (!token) return parseError(reader, "unexpected end of line");

    // An unquoted first element selects an integer list when m_integer_lists is set. In this loop
    // only the first element is read with a leading '-'.
    if (m_integer_lists && token[0] != '"') {
        bool negate = false;
        if (std::strcmp(token, "-") == 0) {
            negate = true;
            token = reader->atEndOfLine() ? nullptr : reader->nextToken();
        }
        if (!token || !is_digit(token[0])) return parseError(reader, "expected an integer or string");
        u32 v = gen_strtoul(token, nullptr, 0);
        if (negate) v = 0u - v;
        if (append) {
            section->appendInt32List(name, i32(v));
        } else {
            section->setInt32List(name, i32(v));
        }
        for (;;) {
            token = reader->nextToken();
            if (!token || std::strcmp(token, ",") != 0) break;
            if (reader->atEndOfLine()) return parseError(reader, "unexpected end of line");
            token = reader->nextToken();
            if (!token || !is_digit(token[0])) return parseError(reader, "expected an integer");
            section->appendInt32List(name, i32(gen_strtoul(token, nullptr, 0)));
        }
    } else {
        bool first = true;
        for (;;) {
            char* text = token[0] == '"' ? reader->dequoteToken(token) : nullptr;
            if (!text) return parseError(reader, "expected a string");
            // The first string replaces the list unless appending; each later string is appended.
            if (first && !append) {
                section->setStrList(name, text);
            } else {
                section->appendStrList(name, text);
            }
            first = false;
            token = reader->nextToken();
            // The loop ends on any token other than ",", and that token must be the closing "}".
            if (!token || std::strcmp(token, ",") != 0) break;
            if (reader->atEndOfLine()) return parseError(reader, "unexpected end of line");
            token = reader->nextToken();
            if (!token) return parseError(reader, "expected a string");
        }
    }
    if (!token || std::strcmp(token, "}") != 0) return parseError(reader, "expected '}'");
    return true;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

bool ConfigFile::write(const char* path) {
    // The file is opened through the callbacks, in text mode.
    FILE* out = PreprocessorCallbacks::openFile(m_callbacks, path, "wt");
    if (!out) return false;
    bool ok = dumpTo(out);
    // A failing fclose also fails the write, since buffered output is flushed on close.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) gen_error("failed when writing %s", path);
    return ok;
}

bool ConfigFile::dumpTo(FILE* out) {
    dump(this, out, nullptr, m_flat, m_callbacks);
    std::fflush(out);
    // The writers do not check each fputs, so ferror after the flush is what reports a failed
    // write.
    return !std::ferror(out);
}

void ConfigFile::dump(ConfigNode* node, FILE* out, const char* indent, bool flat,
                      const PreprocessorCallbacks* callbacks) {
    if (!node || !out) return;
    if (flat) {
        write_flat(node, out, "", callbacks);
    } else {
        write_block(node, out, indent, callbacks);
    }
}

// ---------------------------------------------------------------------------
// Macros
// ---------------------------------------------------------------------------

void ConfigFile::defineMacro(const char* name, const char* value) {
    if (name) m_macros->define(name, value);
}

// The text is split at the first '=': "A=b=c" defines A as "b=c", and text with no '=' defines the
// name with a null value.
void ConfigFile::defineMacroAssignment(const char* text) {
    if (!text) return;
    const char* eq = std::strchr(text, '=');
    if (!eq) {
        m_macros->define(text, nullptr);
        return;
    }
    char* name = gen_strndup(text, eq - text);
    m_macros->define(name, eq + 1);
    gen_free(name);
}

void ConfigFile::defineIntMacro(const char* name, int value) {
    // Sixteen bytes hold any 32-bit int in decimal with its sign and terminator.
    char number[16];
    gen_snprintf(number, sizeof number, "%d", value);
    defineMacro(name, number);
}

void ConfigFile::defineMacrosFromNode(ConfigNode* section) {
    if (!section) return;
    for (ConfigAttribute* e = section->firstAttribute(); e; e = section->nextAttribute(e)) {
        // Each attribute becomes a macro of the same name, with its value as attributeString
        // renders it.
        m_macros->define(e->name, ConfigNode::attributeString(e));
    }
}

void ConfigFile::copyMacrosFrom(ConfigFile* other) {
    if (other) m_macros->copyFrom(other->m_macros);
}

const char* ConfigFile::macroValue(const char* name, bool report) {
    const char* value = name ? m_macros->lookup(name) : nullptr;
    // With report set, a missing or null name also logs an error; either way null is returned.
    if (!value && report) gen_error("macro not defined(%s) ...", name ? name : "");
    return value;
}

u32 ut_wire_to_host_u32(u32 value) {
    // The wire order is little-endian; read the bytes in that order.
    u8 b[4];
    std::memcpy(b, &value, 4);
    // The bytes are combined in memory order as little-endian, so a little-endian host gets the
    // value unchanged and a big-endian host gets it byte-swapped.
    return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}
