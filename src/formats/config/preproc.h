// The configuration preprocessor: the text front end of the configuration
// file reader.
//
// A PreprocessedReader reads one file and every file it includes, line by
// line.  Directive lines (first non-blank character '%') go to a
// simple_preprocessor, which keeps the macros and the conditional state and
// asks for includes; every other line is cut into tokens, with macro
// references ("${NAME}") expanded on the way.  Macros live in MacroTables:
// the preprocessor's own table (what the files define), a parent table of
// the configuration reader, and the outside macros that a caller supplies
// through PreprocessorCallbacks.
#pragma once

#include <cstdio>
#include <string>

#include "base/gen_types.h"
#include "formats/config/expr.h"
#include "util/sorted_map.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

class UTStringList;

// ---------------------------------------------------------------------------
// Caller hooks
// ---------------------------------------------------------------------------

// Hooks supplied by whoever opens a configuration file; every hook is
// optional.  The record belongs to the caller, which keeps it alive while a
// configuration file uses it.  Everybody calls the hooks through the static
// wrappers below, which stand in for a null record or a null hook with the
// defaults.  (The fields carry a "Hook" suffix so that the wrappers can keep
// the plain names.)
struct PreprocessorCallbacks {
    typedef void (*ReleaseFn)(void* context);
    typedef bool (*IsDefinedFn)(void* context, const char* name);
    typedef const char* (*GetValueFn)(void* context, const char* name);
    // A text allocated through the allocator hooks, or null; the preprocessor
    // frees it.
    typedef char* (*EvalCommandFn)(void* context, const char* command);
    // including is null for a main file; false skips the file.
    typedef bool (*IncludeFilterFn)(void* context, const char* including, const char* path,
                                    int depth);
    typedef FILE* (*OpenFileFn)(void* context, const char* path, const char* mode);
    typedef void (*OnDumpFn)(void* context);

    void* context = nullptr;                      // handed to every hook
    ReleaseFn releaseHook = nullptr;              // run by the destructor
    IsDefinedFn isDefinedHook = nullptr;          // null: false
    GetValueFn getValueHook = nullptr;            // null: null
    EvalCommandFn evalCommandHook = nullptr;      // null: null
    IncludeFilterFn includeFilterHook = nullptr;  // null: true
    // null: for reading, open_input_file (regular files only, never blocking);
    // for writing, gen_vp_fopen_resolved
    OpenFileFn openFileHook = nullptr;
    OnDumpFn onDumpHook = nullptr;                // null: nothing

    PreprocessorCallbacks() = default;
    PreprocessorCallbacks(void* context, ReleaseFn release, IsDefinedFn isDefined,
                          GetValueFn getValue, EvalCommandFn evalCommand,
                          IncludeFilterFn includeFilter, OpenFileFn openFile, OnDumpFn onDump);
    // Calls release(context) when set.
    ~PreprocessorCallbacks();
    PreprocessorCallbacks(const PreprocessorCallbacks&) = delete;
    PreprocessorCallbacks& operator=(const PreprocessorCallbacks&) = delete;

    // Wrappers: cb may be null.
    static bool isDefined(const PreprocessorCallbacks* cb, const char* name);
    static const char* getValue(const PreprocessorCallbacks* cb, const char* name);
    static char* evalCommand(const PreprocessorCallbacks* cb, const char* command);
    static bool includeFilter(const PreprocessorCallbacks* cb, const char* including,
                              const char* path, int depth);
    // why (may be null) receives the reason of a failure.
    static FILE* openFile(const PreprocessorCallbacks* cb, const char* path, const char* mode,
                          std::string* why = nullptr);
    static void onDump(const PreprocessorCallbacks* cb);
};

// ---------------------------------------------------------------------------
// Macro tables
// ---------------------------------------------------------------------------

struct MacroTableEntry {
    UTString value;  // never the null string: a macro without value holds ""
    u8 flag = 0;     // stored and copied with every definition; nothing reads it
    MacroTableEntry() = default;
    MacroTableEntry(const UTString& v, u8 f) : value(v), flag(f) {}
    MacroTableEntry(const MacroTableEntry& other) = default;
    MacroTableEntry& operator=(const MacroTableEntry& other) = default;
};

// Macro names ordered by unsigned byte comparison, case-sensitive.
struct MacroNameLess {
    bool operator()(const UTString& a, const UTString& b) const;
};

class MacroTable {
public:
    typedef SortedMap<UTString, MacroTableEntry, MacroNameLess> Map;

    static MacroTable* create();
    static void destroy(MacroTable* table);  // null is fine

    MacroTable() = default;
    ~MacroTable() = default;
    MacroTable(const MacroTable&) = delete;
    MacroTable& operator=(const MacroTable&) = delete;

    // An existing entry takes the new value and flag, else one is inserted.
    // A null value is stored as the empty text.
    void define(const UTString& name, const UTString& value, bool flag = false);
    void define(const char* name, const char* value, bool flag = false);
    void define(const char* name, int nameLen, const char* value, int valueLen, bool flag = false);

    void undefine(const UTString& name);
    void undefine(const char* name);
    void undefine(const char* name, int nameLen);

    // The value's text, or null when the name is not defined.  The text stays
    // valid until the entry is redefined, removed or the table destroyed.
    const char* lookup(const UTString& name);
    const char* lookup(const char* name);
    const char* lookup(const char* name, int nameLen);

    // Adds every entry of other whose name this table does not hold yet;
    // existing entries keep their values.  A null other does nothing.
    void copyFrom(MacroTable* other);

    u32 size() const { return m_map.size(); }
    // The entries in name order (for writers and tests).
    Map& entries() { return m_map; }

private:
    Map m_map;
};

// ---------------------------------------------------------------------------
// Directive processor
// ---------------------------------------------------------------------------

// What the reader asks of its directive processor.
class ut_simple_preprocessor_interface {
public:
    virtual ~ut_simple_preprocessor_interface() = default;
    virtual void define(const char* name, const char* value) = 0;
    // The line from its directive character on; false for an illegal directive.
    virtual bool handleDirective(const char* line) = 0;
    virtual bool isSkipping() = 0;
    // The last directive asked for an include / for include_many, and its
    // file name (directory macros expanded).
    virtual bool includePending() = 0;
    virtual bool includeMany() = 0;
    virtual const char* includeName() = 0;
    // The own table, the parent table, then the callbacks' outside macros;
    // with report set, an undefined name is reported.
    virtual const char* lookup(const char* name, bool report) = 0;
    virtual const char* lookup(const UTString& name, bool report) = 0;
    virtual MacroTable* macroTable() = 0;
};

struct PPCondFrame;

class simple_preprocessor : public ut_simple_preprocessor_interface,
                            public ut_simple_integer_evaluator_client_interface {
public:
    static simple_preprocessor* create(char directiveChar, MacroTable* parent,
                                       const PreprocessorCallbacks* callbacks);
    simple_preprocessor(char directiveChar, MacroTable* parent,
                        const PreprocessorCallbacks* callbacks);
    // Reports a conditional still open.
    ~simple_preprocessor() override;
    simple_preprocessor(const simple_preprocessor&) = delete;
    simple_preprocessor& operator=(const simple_preprocessor&) = delete;

    void define(const char* name, const char* value) override;
    bool handleDirective(const char* line) override;
    bool isSkipping() override;
    bool includePending() override { return m_includePending != 0; }
    bool includeMany() override { return m_includeMany != 0; }
    const char* includeName() override { return m_includeName; }
    const char* lookup(const char* name, bool report) override;
    const char* lookup(const UTString& name, bool report) override;
    MacroTable* macroTable() override { return m_macros; }

    const char* identifierValue(const char* name, bool quiet) override;
    u64 callFunction(const char* name, int argc, const char* const* argv, bool quiet) override;

    void undefine(const char* name);
    // Expands the directory macros and "${NAME}" references of a file name.
    // Takes an allocated text, returns an allocated text (possibly the same).
    char* expandDirMacros(char* text);
    // Every message of the directives: an error (code 3) without location.
    static void reportError(const char* format, ...);

private:
    void pushCond(const char* line, bool value);
    bool setInclude(const char* line, const char* arg, bool many);
    char* expandDirMacrosIn(char* text, UTStringList* active, UTStringList* poisoned,
                            int* budget);

    char m_directiveChar;
    u8 m_includePending = 0;
    u8 m_includeMany = 0;
    char* m_includeName = nullptr;
    PPCondFrame* m_condStack = nullptr;
    IntegerEvaluator* m_evaluator;
    const PreprocessorCallbacks* m_callbacks;
    MacroTable* m_macros;
    MacroTable* m_parentMacros;
};

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

struct PPFileFrame;
struct PPLineFrame;

class PreprocessedReader {
public:
    // strict: errors end the process and messages go out plain; wordMode: a
    // token beginning with a letter, digit or '_' runs over letters, digits,
    // '_' and '/'.  parent and callbacks may be null and are not owned.
    PreprocessedReader(bool strict, bool wordMode, MacroTable* parent,
                       const PreprocessorCallbacks* callbacks);
    ~PreprocessedReader();
    PreprocessedReader(const PreprocessedReader&) = delete;
    PreprocessedReader& operator=(const PreprocessedReader&) = delete;

    // Opens the main file; false (no message) when one was opened before or
    // when the file cannot be opened, with the reason in openError().
    bool open(const char* name);
    const char* openError() const { return m_openError.c_str(); }

    // The next token, or null at the end of the input.  Token texts stay
    // valid until the next line is read.
    const char* nextToken();
    bool atEndOfLine();
    bool atEndOfInput();
    void skipLine();
    bool accept(const char* text);
    int acceptEither(const char* text1, const char* text2);
    const char* nextTokenUnless(const char* stop);
    const char* nextTokenUnless(const char* stop1, const char* stop2);
    const char* textUntil(char delimiter);
    const char* textUntilUnless(char delimiter, const char* stop);
    const char* restOfLine();
    bool expect(const char* text);
    u32 expectNumber();
    // A string token (the newest one) with its escapes resolved in place and
    // its quotes removed; null for anything else.
    char* dequoteToken(const char* token);

    // "\"file\", line N", "\"main\", At end of source" or "".
    const char* location();
    void error(const char* format, ...);
    void warning(const char* format, ...);
    bool errorSeen() const { return m_errorSeen != 0; }

    UTStringList* filesRead() { return m_filesRead; }
    MacroTable* macroTable() { return m_preprocessor->macroTable(); }
    ut_simple_preprocessor_interface* preprocessor() { return m_preprocessor; }
    int includeDepth() const;
    // Files open at once, the main file included: deeper includes fail.
    static constexpr int kMaxIncludeDepth = 64;
    // Macro text expanded for one line, and macros nested in one another:
    // beyond these the input ends with an error (a few lines of macros that
    // each repeat the one before would otherwise build gigabytes).
    static constexpr u64 kMaxExpansionBytes = 4u << 20;
    static constexpr int kMaxMacroNesting = 256;
    // Text the reader produces for one main file in total: every line read
    // (from it and from the files it includes) and every macro value
    // expanded. Many lines each expanding below the bound of one line, or
    // files included many times over, would otherwise still build gigabytes;
    // past this the file is refused with an error.
    // Every byte read from the files counts, NUL bytes and line ends among
    // them, as it is read: no line or file can run on past it.
    static constexpr u64 kMaxTotalBytes = 16u << 20;
    // Files opened for one main file, itself and every include: a few files
    // that each include the next twice would otherwise open millions.
    static constexpr int kMaxFilesOpened = 4096;

private:
    struct TokenChunk;

    PPFileFrame* topFile() const;
    PPFileFrame* openFile(const char* name, bool quiet);
    PPFileFrame* nextFile();
    PPFileFrame* pushFileList(const UTStringList* list);
    void endInput();
    u32 readLogicalLine();
    bool nextLine();
    void performInclude();
    bool haveToken();
    void pushFrame(const char* name, int nameLen, const char* text, bool copyText);
    void popFrame();
    bool expandMacro(UTStrBuf* out, const char* name, int nameLen, bool inlineMode, bool report);
    void writeInline(UTStrBuf* out, const char* value);
    void resetTokens(int lineLength);
    const char* commitToken(const char* text, int n);
    void cutString(UTStrBuf* out, const char*& p);
    // Counts produced text against kMaxTotalBytes; false (the input ended
    // with an error) once it is past the bound.
    bool produce(u64 bytes);

    u8 m_fatalErrors;
    u8 m_plainMessages;
    u8 m_wordMode;
    u8 m_thisLineOnly = 0;
    u8 m_errorSeen = 0;
    u8 m_ended = 0;  // the input is at its end for good
    u8 m_expansionFailed = 0;  // a limit below was hit: no more expansions
    u64 m_expandedBytes = 0;   // macro text expanded for the current line
    u64 m_producedBytes = 0;   // text read and expanded since the main file was opened
    int m_filesOpened = 0;     // files opened since then, the main file included
    std::string m_openError;   // why the main file did not open
    char* m_mainName = nullptr;
    UTString m_locationText;
    UTStringList* m_filesRead;
    PPFileFrame* m_fileStack = nullptr;
    PPLineFrame* m_frameStack = nullptr;
    PPLineFrame* m_freeFrames = nullptr;
    UTStrBuf m_lineBuffer;
    // The token being cut.  Finished tokens are copied into chunks that
    // never move while their line is parsed, so earlier token texts of a line
    // stay valid however far its expansions grow.
    UTStrBuf m_tokenBuffer;
    TokenChunk* m_tokenChunks = nullptr;
    char* m_newestToken = nullptr;
    ut_simple_preprocessor_interface* m_preprocessor;
    const PreprocessorCallbacks* m_callbacks;
};

// ---------------------------------------------------------------------------
// Text helpers (NUL-terminated texts; a blank is a space or a tab)
// ---------------------------------------------------------------------------

const char* pp_skip_blanks(const char* p);
// End of the text less its trailing blanks.
const char* pp_trim_end(const char* s);
// The first '#' outside quotes, less the blanks before it; else the end.
const char* pp_comment_start(const char* s);
// Letter, digit, '_' or double quote.
bool pp_is_word_start(char c);
const char* pp_word_end(const char* p);
// Copy of the word at p, or of a quoted text without its quotes; *end (when
// given) is set behind it.
char* pp_word_dup(const char* p, const char** end);
bool pp_is_ident_start(char c);
const char* pp_ident_end(const char* p);
char* pp_ident_dup(const char* p, const char** end);
bool pp_is_digit(char c);
// Unsigned numbers read with base detection (0x, leading 0, decimal).
const char* pp_number_end(const char* p);
u64 pp_number_value(const char* p, const char** end = nullptr);
const char* pp_hex_end(const char* p);
u64 pp_hex_value(const char* p, const char** end = nullptr);
// As pp_number_* with an optional K, M or G suffix (x 2^10, 2^20, 2^30).
const char* pp_size_end(const char* p);
u64 pp_size_value(const char* p, const char** end = nullptr);
// The letter that escapes c after a backslash, or 0.
char pp_escape_letter(char c);
bool pp_is_quote(char c);
// p at an opening double quote: the position behind the closing one (the
// end of the text when unterminated).
const char* pp_quoted_end(const char* p);
// Copies the quoted text at src (from its opening quote) without quotes to
// dest, resolving escapes; dest may equal src.  Returns the NUL written.
char* pp_unescape(char* dest, const char* src);
// New unescaped copy of the quoted text at p; null when none starts there.
char* pp_dequote_dup(const char* p, const char** end);
// New quoted copy of a text with escapes, which the reader reads back as the
// same text: '$' is escaped too, so that no macro reference is expanded.
char* pp_quote(const char* text);
// Replaces every occurrence of pattern, left to right, without rescanning the
// replacement.  Takes and returns an allocated text; nothing changes when
// any argument is null.
char* pp_replace_all(char* text, const char* pattern, const char* replacement);
void pp_drop_first(UTStringList* list);
