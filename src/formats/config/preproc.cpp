// PreprocessedReader: reads a configuration file with its includes, hands
// directive lines to the directive processor and cuts the other lines into
// tokens, expanding macro references.
#include "formats/config/preproc.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>

#include "base/gen_file.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_sort.h"
#include "base/gen_str.h"
#include "util/ut_list.h"

// One entry of the file stack: an open file, or a list of files still to
// read one after another.
struct PPFileFrame {
    // Owned strings, freed by the destructor. Only openFile sets name and directory; a frame made
    // by pushFileList has only fileList, whose remaining names nextFile opens one at a time above
    // it.
    char* name = nullptr;
    UTStringList* fileList = nullptr;
    char* directory = nullptr;
    FILE* file = nullptr;
    PPFileFrame* next = nullptr;
    u32 line = 0;      // first physical line of the current logical line
    u32 nextLine = 1;
    // The open file's identity, for finding include cycles (known: false
    // for a stream without a descriptor).
    bool known = false;
    // Meaningful only when known is set; openFile compares these against every open frame to find
    // a file that includes itself.
    dev_t dev = 0;
    ino_t ino = 0;

    // Closing the file here lets nextFile, endInput and the reader's destructor drop a frame with
    // a plain delete.
    ~PPFileFrame() {
        if (file) fclose(file);
        gen_free(name);
        gen_free(directory);
        delete fileList;
    }
};

// One entry of the frame stack: the current line at the bottom, the values
// of macros being read above it.
struct PPLineFrame {
    // A null name marks the bottom frame, the line itself; expandMacro counts named frames for the
    // nesting bound and compares them with a new name to find recursion.
    UTString name;   // the macro being read; null for the line itself
    UTString value;  // the macro's value (the line itself lives in the line buffer)
    // The next unread character: inside value for a macro frame, inside m_lineBuffer for the
    // bottom frame. The line buffer is refilled only when no frame is left, so this pointer stays
    // valid.
    const char* cursor = nullptr;
    PPLineFrame* next = nullptr;
};

// A header followed in the same allocation by capacity bytes of NUL-terminated token texts; used
// counts those bytes including each terminator.
struct PreprocessedReader::TokenChunk {
    TokenChunk* next;
    u32 capacity;
    u32 used;
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

constexpr int kMinTokenReserve = 16000;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The byte length of one character at p: 1 for ASCII or for a sequence gen_mblen rejects,
// otherwise its length cut short at a NUL. A 3-byte sequence whose string ends after 2 bytes gives
// 2, so no caller steps past the terminator.
int charLen(const char* p) {
    if (static_cast<unsigned char>(*p) < 0x80) return 1;
    int n = gen_mblen(p);
    if (n < 1) return 1;
    for (int i = 1; i < n; i++) {
        if (!p[i]) return i;
    }
    return n;
}

// Extent of a number token: at least its first digit.
const char* numberEnd(const char* p) {
    // Always consumes at least one byte, so the loops in writeInline and nextToken advance even
    // when pp_number_end does not.
    const char* e = pp_number_end(p);
    return e > p ? e : p + 1;
}

}  // namespace

// strict makes errors end the program and warnings plain messages. The directive character '%'
// given to the preprocessor is the same one nextLine looks for at the start of a line.
PreprocessedReader::PreprocessedReader(bool strict, bool wordMode, MacroTable* parent,
                                       const PreprocessorCallbacks* callbacks)
    : m_fatalErrors(strict ? 1 : 0),
      m_plainMessages(strict ? 1 : 0),
      m_wordMode(wordMode ? 1 : 0),
      m_filesRead(new UTStringList()),
      m_lineBuffer(256),
      m_tokenBuffer(256),
      m_preprocessor(simple_preprocessor::create('%', parent, callbacks)),
      m_callbacks(callbacks) {}

PreprocessedReader::~PreprocessedReader() {
    gen_free(m_mainName);
    while (m_fileStack) {
        PPFileFrame* f = m_fileStack;
        m_fileStack = f->next;
        delete f;
    }
    delete m_filesRead;
    // Both the live frames and the recycled ones are owned and must be deleted.
    for (PPLineFrame* list : {m_frameStack, m_freeFrames}) {
        while (list) {
            PPLineFrame* f = list;
            list = f->next;
            delete f;
        }
    }
    while (m_tokenChunks) {
        TokenChunk* c = m_tokenChunks;
        m_tokenChunks = c->next;
        gen_free(c);
    }
    delete m_preprocessor;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

bool PreprocessedReader::produce(u64 bytes) {
    // Every byte read from files and every macro value expanded is charged here against one bound
    // for the whole input. Once the bound is passed, the error is reported once, input ends, and
    // later calls fail at once through m_expansionFailed.
    if (m_expansionFailed) return false;
    m_producedBytes += bytes;
    if (m_producedBytes <= kMaxTotalBytes) return true;
    error("\"%s\" is refused: with its macros and includes it makes more than %llu bytes of text",
          m_mainName ? m_mainName : "", static_cast<unsigned long long>(kMaxTotalBytes));
    m_expansionFailed = 1;
    endInput();
    return false;
}

// Skips file-list frames, so locations and include directories come from the innermost file
// actually open.
PPFileFrame* PreprocessedReader::topFile() const {
    for (PPFileFrame* f = m_fileStack; f; f = f->next) {
        if (f->file) return f;
    }
    return nullptr;
}

// Counts only open files, so the list frame of an include_multi adds no level of depth.
int PreprocessedReader::includeDepth() const {
    int depth = 0;
    for (PPFileFrame* f = m_fileStack; f; f = f->next) {
        if (f->file) depth++;
    }
    return depth;
}

// A reader opens one main file only. Its failure is not reported through error; with the stack
// still empty, openFile keeps the reason in m_openError.
bool PreprocessedReader::open(const char* name) {
    if (m_fileStack || m_mainName) return false;
    m_openError.clear();
    if (!openFile(name, true)) return false;
    m_mainName = gen_strdup(name);
    return true;
}

PPFileFrame* PreprocessedReader::openFile(const char* name, bool quiet) {
    // Files that include each other without end: stopped at a fixed depth
    // (and at once when the same file is already open, below).
    if (includeDepth() >= kMaxIncludeDepth) {
        error("includes nested more than %d deep at \"%s\" ", kMaxIncludeDepth, name ? name : "");
        return nullptr;
    }
    // Includes of includes without end (each file including the next
    // twice, say) are stopped by the number of files opened in all.
    if (m_filesOpened >= kMaxFilesOpened) {
        error("\"%s\" is refused: with its includes it opens more than %d files (at \"%s\")",
              m_mainName ? m_mainName : "", kMaxFilesOpened, name ? name : "");
        return nullptr;
    }
    // Used as the reason only when name is null and no open is tried.
    std::string why = "no file name given";
    FILE* file = name ? PreprocessorCallbacks::openFile(m_callbacks, name, "rt", &why) : nullptr;
    if (!file) {
        if (!quiet) error("could not open \"%s\" (%s)", name ? name : "", why.c_str());
        if (!m_fileStack) m_openError = why;
        return nullptr;
    }
    // Counted as soon as the open succeeds, before the cycle check below, so the total bound
    // counts every file opened.
    m_filesOpened++;
    struct stat st;
    int fd = fileno(file);
    // Without a descriptor or a successful fstat the file takes no part in cycle detection; the
    // depth bound still stops it.
    bool known = fd >= 0 && fstat(fd, &st) == 0;
    if (known) {
        // Device and inode identify the file however its path is written, so "a.cfg" and "./a.cfg"
        // are recognized as the same.
        for (PPFileFrame* open = m_fileStack; open; open = open->next) {
            if (open->file && open->known && open->dev == st.st_dev && open->ino == st.st_ino) {
                fclose(file);
                error("\"%s\" includes itself", name);
                return nullptr;
            }
        }
    }
    // Each accepted file is recorded by name in the order opened.
    m_filesRead->append(name);
    PPFileFrame* f = new PPFileFrame();
    f->known = known;
    if (known) {
        f->dev = st.st_dev;
        f->ino = st.st_ino;
    }
    f->name = gen_strdup(name);
    // A bare file name lies in the working directory: "." keeps
    // "${__DIR__}/x" from turning into "/x".
    f->directory = gen_path_dirname(name);
    // gen_path_dirname gives null for a bare file name, which then resolves against ".".
    if (!f->directory) f->directory = gen_strdup(".");
    f->file = file;
    f->next = m_fileStack;
    m_fileStack = f;
    // Includes resolve and ${__DIR__} expands relative to the file now read; nextFile sets __DIR__
    // back when this frame is popped.
    m_preprocessor->define("__DIR__", f->directory);
    return f;
}

// Pops the finished open file, then serves list frames: the next listed name is opened and
// returned, and an empty list frame is dropped. A list entry that cannot be opened ends the whole
// input.
PPFileFrame* PreprocessedReader::nextFile() {
    if (m_fileStack && m_fileStack->file) {
        PPFileFrame* f = m_fileStack;
        m_fileStack = f->next;
        delete f;
    }
    while (m_fileStack && m_fileStack->fileList) {
        UTStringList* list = m_fileStack->fileList;
        if (list->head()) {
            // Taken before the entry is dropped, so the list then holds only names not yet opened.
            UTString name = list->head()->text;
            pp_drop_first(list);
            PPFileFrame* f = openFile(name.c_str(), false);
            if (!f) endInput();
            return f;
        }
        PPFileFrame* f = m_fileStack;
        m_fileStack = f->next;
        delete f;
    }
    // Restores __DIR__ for the file reading resumes in.
    if (m_fileStack) m_preprocessor->define("__DIR__", m_fileStack->directory);
    return m_fileStack;
}

// The new top frame has no open file, so nextFile pops nothing and opens the first name of the
// copy.
PPFileFrame* PreprocessedReader::pushFileList(const UTStringList* list) {
    PPFileFrame* f = new PPFileFrame();
    f->fileList = new UTStringList(list);
    f->next = m_fileStack;
    m_fileStack = f;
    return nextFile();
}

// The input ends for good: every open file is closed.
void PreprocessedReader::endInput() {
    // m_ended stops haveToken and nextLine from asking for more lines.
    while (m_fileStack) {
        PPFileFrame* f = m_fileStack;
        m_fileStack = f->next;
        delete f;
    }
    m_ended = 1;
}

// Returns how many physical lines make the logical line, or 0 at end of file or after an error.
// CR, LF and CRLF each end a physical line; a trailing backslash is removed and the next line
// joined, so "a\" then "b" gives "ab" with count 2.
u32 PreprocessedReader::readLogicalLine() {
    m_lineBuffer.clear();
    PPFileFrame* top = m_fileStack;
    if (!top || !top->file) return 0;
    FILE* in = top->file;
    // Every byte read counts toward the bound as it is read, whatever it is:
    // a file of NUL bytes or one endless line ends at the bound like any
    // other text.
    const u64 room = kMaxTotalBytes >= m_producedBytes ? kMaxTotalBytes - m_producedBytes : 0;
    u64 bytes = 0;
    u32 count = 0;
    // A NUL byte is no part of a text line: the line (and the file) is
    // refused once it has been read, since taking the line without the byte
    // would make another value of it ("0x1<NUL>0" as 0x10), and a text ending
    // at it a shorter one. The bound above still ends a line without end.
    u64 nulAt = 0;  // the first NUL's place in the line, from 1; 0: none
    // Charges the bytes read before anything is returned; a failed charge or a NUL makes the
    // result 0.
    auto finish = [&](u32 lines) -> u32 {
        if (!produce(bytes)) return 0;
        if (nulAt == 0) return lines;
        error("the line holds a NUL byte (byte %llu of it), which no text has", static_cast<unsigned long long>(nulAt));
        endInput();
        return 0;
    };
    for (;;) {
        int c = getc_unlocked(in);
        if (c == EOF) {
            // A final line without line end still counts as one line; an empty buffer at EOF means
            // the file is done.
            if (count) return finish(count);
            return finish(m_lineBuffer.isEmpty() ? 0 : 1);
        }
        // With one byte past room, produce sees a total above the bound, reports it and ends the
        // input.
        if (++bytes > room) return finish(0);
        if (c == '\r' || c == '\n') {
            if (c == '\r') {
                int d = getc_unlocked(in);
                if (d == '\n') {
                    // CRLF charges both bytes but counts one line end.
                    bytes++;
                } else if (d != EOF) {
                    // A lone CR ends the line; the byte read after it is put back for the next
                    // line.
                    ungetc(d, in);
                }
            }
            count++;
            // Line continuation: the backslash goes and reading goes on, so the buffer never holds
            // the line end.
            if (m_lineBuffer.lastChar() == '\\') {
                m_lineBuffer.chop();
                continue;
            }
            return finish(count);
        }
        if (c == 0) {
            // The place is counted from 1 among the bytes kept: after "0x1" a NUL gives 4. NUL
            // bytes themselves are never stored.
            if (nulAt == 0) nulAt = u64(m_lineBuffer.length()) + 1;
            continue;
        }
        m_lineBuffer.appendChar(char(c));
    }
}

void PreprocessedReader::performInclude() {
    PPFileFrame* top = topFile();
    char* path = gen_path_join_rel(top ? top->directory : nullptr, m_preprocessor->includeName());
    if (m_preprocessor->includeMany()) {
        const char* base = gen_path_basename(path);
        if (!base || base[0] != '*' || base[1] != '.') {
            error("Unsupported format for include_multi");
            endInput();
            gen_free(path);
            return;
        }
        char* dir = gen_path_dirname(path);
        if (!dir) dir = gen_strdup(".");
        gen_dir_iter it;
        if (!gen_dir_open(&it, dir)) {
            error("could not open directory \"%s\" ", dir);
            // The iterator is closed on this path as well.
            gen_dir_close(&it);
            endInput();
            gen_free(dir);
            gen_free(path);
            return;
        }
        gen_dir_set_options(&it, true, true, true);
        gen_dir_set_pattern(&it, false, base + 1);
        UTStringList found;
        while (gen_dir_next(&it)) found.append(it.path);
        gen_dir_close(&it);
        // Sorting gives the files a fixed order, independent of how the directory lists them.
        found.sort(false, false, UTStringList::compareEntries);
        if (found.head()) pushFileList(&found);
        gen_free(dir);
    } else if (!m_callbacks ||
               PreprocessorCallbacks::includeFilter(m_callbacks, top ? top->name : nullptr, path,
                                                    includeDepth())) {
        // The filter is asked only when callbacks exist; a refusal skips the include silently,
        // while a file that cannot be opened ends the input.
        if (!openFile(path, false)) endInput();
    }
    gen_free(path);
}

// Reads logical lines until one is not a directive and not in a skipped region. Directive lines,
// whose first non-blank is '%', go to the preprocessor even while skipping so it can follow nested
// conditionals; an include is performed only outside a skipped region.
bool PreprocessedReader::nextLine() {
    while (m_fileStack) {
        PPFileFrame* top = m_fileStack;
        // Set before reading, so messages give the first physical line of a joined line.
        top->line = top->nextLine;
        u32 n = readLogicalLine();
        // Checked before n, since readLogicalLine returns 0 both at end of file and after an error
        // that ended input.
        if (m_ended) return false;  // past the bound: the input ended with an error
        if (n == 0) {
            nextFile();
            continue;
        }
        top->nextLine += n;

        const char* p = m_lineBuffer.c_str();
        while (*p == ' ' || *p == '\t' || *p == '\n') p++;
        if (*p != '%') {
            if (m_preprocessor->isSkipping()) continue;
            // The per-line expansion bound in expandMacro starts afresh with each line.
            m_expandedBytes = 0;
            pushFrame(nullptr, 0, m_lineBuffer.c_str(), false);
            // Token storage is reused, so token pointers from the previous line must not be used
            // after this.
            resetTokens(m_lineBuffer.length());
            return true;
        }
        m_preprocessor->handleDirective(p);
        if (m_preprocessor->isSkipping()) continue;
        if (m_preprocessor->includePending()) performInclude();
    }
    m_ended = 1;
    return false;
}

// ---------------------------------------------------------------------------
// Frames and tokens
// ---------------------------------------------------------------------------

void PreprocessedReader::pushFrame(const char* name, int nameLen, const char* text,
                                   bool copyText) {
    // Frames are recycled from the free list rather than allocated for each macro reference.
    PPLineFrame* f = m_freeFrames;
    if (f) {
        m_freeFrames = f->next;
    } else {
        f = new PPLineFrame();
    }
    if (name) {
        f->name.assign(name, nameLen);
    } else {
        f->name.clear();
    }
    // Macro values are copied into the frame; the bottom frame points straight into m_lineBuffer.
    if (copyText) {
        f->value.assign(text);
        f->cursor = f->value.c_str();
    } else {
        f->value.clear();
        f->cursor = text;
    }
    f->next = m_frameStack;
    m_frameStack = f;
}

// The frame keeps its name until pushFrame reuses it; only the value is cleared here.
void PreprocessedReader::popFrame() {
    PPLineFrame* f = m_frameStack;
    if (!f) return;
    m_frameStack = f->next;
    f->value.clear();
    f->next = m_freeFrames;
    m_freeFrames = f;
}

// Drops the rest of the line, including any macro values still being read.
void PreprocessedReader::skipLine() {
    while (m_frameStack) popFrame();
}

void PreprocessedReader::resetTokens(int lineLength) {
    // Keep the first chunk (grown to the line's reservation), drop the rest.
    u32 want = u32(std::max(kMinTokenReserve, 3 * lineLength + 512));
    TokenChunk* first = m_tokenChunks;
    if (first) {
        while (first->next) {
            TokenChunk* c = first->next;
            first->next = c->next;
            gen_free(c);
        }
        if (first->capacity < want) {
            gen_free(first);
            first = nullptr;
        }
    }
    if (!first) {
        // Header and text area in one zero-filled block.
        first = static_cast<TokenChunk*>(gen_calloc_checked(sizeof(TokenChunk) + want, 1));
        first->capacity = want;
    }
    first->used = 0;
    first->next = nullptr;
    m_tokenChunks = first;
    m_newestToken = nullptr;
}

// Copies n bytes and a NUL into the front chunk. A full chunk is not grown: a new one of at least
// n + 1 bytes is put in front, so every earlier token keeps its address until resetTokens.
const char* PreprocessedReader::commitToken(const char* text, int n) {
    TokenChunk* c = m_tokenChunks;
    u32 need = u32(n) + 1;
    if (!c || c->capacity - c->used < need) {
        u32 cap = std::max(u32(kMinTokenReserve), need);
        TokenChunk* nc = static_cast<TokenChunk*>(gen_calloc_checked(sizeof(TokenChunk) + cap, 1));
        nc->capacity = cap;
        nc->used = 0;
        // The newest chunk goes to the front; older chunks stay untouched.
        nc->next = c;
        m_tokenChunks = c = nc;
    }
    char* out = c->data() + c->used;
    std::memcpy(out, text, size_t(n));
    out[n] = 0;
    c->used += need;
    m_newestToken = out;
    return out;
}

// Skips blanks; a '#' makes the rest of the frame a comment. An exhausted frame is popped and
// reading resumes in the frame beneath, after the macro reference. With no frame left, a new line
// is read unless m_thisLineOnly is set.
bool PreprocessedReader::haveToken() {
    for (;;) {
        PPLineFrame* f = m_frameStack;
        if (f) {
            const char* p = pp_skip_blanks(f->cursor);
            f->cursor = p;
            if (*p && *p != '#') return true;
            popFrame();  // finished, or the rest is a comment
            continue;
        }
        if (m_thisLineOnly || m_ended) return false;
        if (!nextLine()) return false;
    }
}

// Sets m_thisLineOnly for one haveToken call so no new line is pulled, then restores the former
// value; exhausted frames may still be popped.
bool PreprocessedReader::atEndOfLine() {
    u8 saved = m_thisLineOnly;
    m_thisLineOnly = 1;
    bool have = haveToken();
    m_thisLineOnly = saved;
    return !have;
}

bool PreprocessedReader::atEndOfInput() { return !haveToken(); }

// Returns false when the name is undefined, recursive or past a bound; the caller then keeps the
// text as written. Otherwise the value is pushed as a frame: the caller reads tokens from it, or
// in inline mode its expansion is written to out and the frame popped.
bool PreprocessedReader::expandMacro(UTStrBuf* out, const char* name, int nameLen,
                                     bool inlineMode, bool report) {
    if (m_expansionFailed) return false;
    UTString key(name, nameLen);
    const char* value = m_preprocessor->lookup(key, report);
    if (!value) return false;
    int nesting = 0;
    for (PPLineFrame* f = m_frameStack; f; f = f->next) {
        // A name already on the frame stack is being expanded: a value of A that mentions A stops
        // here, and the reference is then kept as text.
        if (!f->name.isNull() && f->name == key) {
            error("macro recursion detected for: \"%s\"", key.c_str());
            return false;
        }
        if (!f->name.isNull()) ++nesting;
    }
    // The total of all values expanded for the current line; nextLine sets it back to 0.
    m_expandedBytes += std::strlen(value);
    if (nesting >= kMaxMacroNesting || m_expandedBytes > kMaxExpansionBytes) {
        if (nesting >= kMaxMacroNesting) {
            error("macros nested more than %d deep at \"%s\"", kMaxMacroNesting, key.c_str());
        } else {
            error("macro expansion of one line longer than %d bytes at \"%s\"", int(kMaxExpansionBytes),
                  key.c_str());
        }
        m_expansionFailed = 1;
        endInput();
        return false;
    }
    // Expanded text also counts toward the bound on the whole input.
    if (!produce(std::strlen(value))) return false;
    pushFrame(name, nameLen, value, true);
    if (!inlineMode) return true;
    // Inline: the value goes into the token being cut, with its references
    // expanded in turn and its special characters escaped.
    writeInline(out, m_frameStack->cursor);
    popFrame();
    return true;
}

// Names and ${NAME} references expand in turn, without reporting undefined names, which stay as
// written. Number texts are copied whole and never looked up. Characters with an escape letter are
// written as a backslash and that letter.
void PreprocessedReader::writeInline(UTStrBuf* out, const char* p) {
    while (*p) {
        char c = *p;
        if (pp_is_ident_start(c)) {
            const char* e = pp_ident_end(p);
            if (!expandMacro(out, p, int(e - p), true, false)) out->appendN(p, int(e - p));
            p = e;
        } else if (pp_is_digit(c)) {
            const char* e = numberEnd(p);
            out->appendN(p, int(e - p));
            p = e;
        } else if (c == '$' && p[1] == '{') {
            // Without a closing brace only the '$' is copied and scanning goes on.
            const char* close = std::strchr(p + 2, '}');
            if (!close) {
                out->appendChar('$');
                p++;
                continue;
            }
            if (!expandMacro(out, p + 2, int(close - p - 2), true, false)) {
                out->appendN(p, int(close + 1 - p));
            }
            p = close + 1;
        } else {
            char e = pp_escape_letter(c);
            if (e) {
                out->appendChar('\\');
                out->appendChar(e);
            } else {
                out->appendChar(c);
            }
            p++;
        }
    }
}

// A string token: quotes and escapes stay as written; "${NAME}" and "$NAME"
// references are expanded in place.
void PreprocessedReader::cutString(UTStrBuf* out, const char*& p) {
    // p must be on the opening quote and ends behind the closing one, or at the end of the text
    // when it is missing. A backslash and the next character are copied together, so an escaped
    // quote never ends the string.
    out->appendChar(*p++);  // the opening quote
    while (*p) {
        char c = *p;
        if (c == '"') {
            out->appendChar(*p++);
            return;
        }
        if (c == '\\') {
            out->appendChar(*p++);
            if (*p) out->appendChar(*p++);
            continue;
        }
        if (c == '$' && p[1] == '{') {
            const char* close = std::strchr(p + 2, '}');
            if (!close) {
                out->appendChar(*p++);
                continue;
            }
            const char* name = p + 2;
            int len = int(close - name);
            // The frame's cursor moves first: an expansion may push frames.
            p = close + 1;
            m_frameStack->cursor = p;
            // An undefined ${NAME} is reported and kept as bare NAME, without "${" and "}".
            if (!expandMacro(out, name, len, true, true)) out->appendN(name, len);
            continue;
        }
        if (c == '$') {
            const char* name = p + 1;
            const char* e = pp_ident_end(name);
            int len = int(e - name);
            const char* start = p;
            p = e;
            m_frameStack->cursor = p;
            // An undefined $NAME is not reported and is kept with its '$'.
            if (!expandMacro(out, name, len, true, false)) out->appendN(start, int(e - start));
            continue;
        }
        // A whole multibyte character is copied at once.
        int n = charLen(p);
        out->appendN(p, n);
        p += n;
    }
}

// Cuts the next token: a string, a ${NAME} reference, a name or number (one word in word mode), or
// an operator such as "+=", "++", "&&" or "|=". A defined ${NAME} pushes its value and the token
// is cut from there. The result lives in token storage until the next line.
const char* PreprocessedReader::nextToken() {
    for (;;) {
        if (!haveToken()) return nullptr;
        PPLineFrame* f = m_frameStack;
        const char* p = f->cursor;
        char c = *p;
        m_tokenBuffer.clear();

        if (c == '"') {
            cutString(&m_tokenBuffer, p);
            // cutString advanced only the local pointer.
            f->cursor = p;
        } else if (c == '$' && p[1] == '{') {
            const char* close = std::strchr(p + 2, '}');
            if (!close) {
                m_tokenBuffer.appendChar('$');
                f->cursor = p + 1;
            } else {
                // Moving the cursor first makes reading resume after the reference once the
                // value's frame is used up.
                f->cursor = close + 1;
                if (expandMacro(&m_tokenBuffer, p + 2, int(close - p - 2), false, true)) {
                    continue;  // the token comes from the value just pushed
                }
                m_tokenBuffer.appendN(p + 2, int(close - p - 2));
            }
        } else {
            const char* e;
            if (m_wordMode && (isLetter(c) || pp_is_digit(c) || c == '_')) {
                e = pp_word_end(p);
            } else if (!m_wordMode && pp_is_ident_start(c)) {
                e = pp_ident_end(p);
            } else if (!m_wordMode && pp_is_digit(c)) {
                e = numberEnd(p);
            } else {
                e = p + 1;
                char d = *e;
                switch (c) {
                case '%':
                case '*':
                case '/':
                case '^':
                    if (d == '=') e++;
                    break;
                case '&':
                case '+':
                case '-':
                case '|':
                    // The same character again or '=' joins: "++", "+=", "&&", "|=".
                    if (d == c || d == '=') e++;
                    break;
                default:
                    // Any other character is a token of its own, multibyte ones whole.
                    e = p + charLen(p);
                    break;
                }
            }
            m_tokenBuffer.appendN(p, int(e - p));
            f->cursor = e;
        }
        return commitToken(m_tokenBuffer.c_str(), m_tokenBuffer.length());
    }
}

// ---------------------------------------------------------------------------
// Pulling text
// ---------------------------------------------------------------------------

bool PreprocessedReader::accept(const char* text) {
    // Compares raw text at the cursor after blanks, with no token boundary: accept("=") also
    // matches the start of "==". Only the current frame is compared.
    if (!haveToken()) return false;
    if (!gen_strprefix(m_frameStack->cursor, text)) return false;
    m_frameStack->cursor += std::strlen(text);
    return true;
}

// text1 is tried first, so when one is a prefix of the other the first given wins.
int PreprocessedReader::acceptEither(const char* text1, const char* text2) {
    if (accept(text1)) return 1;
    if (accept(text2)) return 2;
    return 0;
}

// Returns null and consumes nothing when the next text starts with stop.
const char* PreprocessedReader::nextTokenUnless(const char* stop) {
    if (haveToken() && gen_strprefix(m_frameStack->cursor, stop)) return nullptr;
    return nextToken();
}

const char* PreprocessedReader::nextTokenUnless(const char* stop1, const char* stop2) {
    if (haveToken() && (gen_strprefix(m_frameStack->cursor, stop1) ||
                        gen_strprefix(m_frameStack->cursor, stop2))) {
        return nullptr;
    }
    return nextToken();
}

// Raw text up to the delimiter, without expansion; the cursor stays on the delimiter for the
// caller to accept.
const char* PreprocessedReader::textUntil(char delimiter) {
    if (!haveToken()) return nullptr;
    const char* p = m_frameStack->cursor;
    // Without the delimiter, the rest of the frame.
    const char* e = std::strchr(p, delimiter);
    if (!e || !delimiter) e = p + std::strlen(p);
    m_frameStack->cursor = e;
    return commitToken(p, int(e - p));
}

const char* PreprocessedReader::textUntilUnless(char delimiter, const char* stop) {
    if (haveToken() && gen_strprefix(m_frameStack->cursor, stop)) return nullptr;
    return textUntil(delimiter);
}

// The rest of the current frame only, unexpanded, pointing into the frame's text rather than token
// storage; no new line is read.
const char* PreprocessedReader::restOfLine() {
    PPLineFrame* f = m_frameStack;
    if (!f) return "";
    const char* p = pp_skip_blanks(f->cursor);
    f->cursor = p + std::strlen(p);
    return p;
}

// The token is consumed even on a mismatch.
bool PreprocessedReader::expect(const char* text) {
    const char* tok = nextToken();
    if (tok && text && std::strcmp(tok, text) == 0) return true;
    error("expected \"%s\", got \"%s\"", text ? text : "", tok ? tok : "");
    return false;
}

// Any token beginning with a digit is taken; its value is cut down to 32 bits.
u32 PreprocessedReader::expectNumber() {
    const char* tok = nextToken();
    if (tok && pp_is_digit(*tok)) return u32(pp_number_value(tok));
    error("expected a number, got \"%s\"", tok ? tok : "");
    return 0;
}

// Only the most recent token qualifies, and only when it starts with a quote; it is unescaped in
// place in token storage and that same storage returned.
char* PreprocessedReader::dequoteToken(const char* token) {
    if (!token || token != m_newestToken || *token != '"') return nullptr;
    char* t = m_newestToken;
    pp_unescape(t, t);
    return t;
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

const char* PreprocessedReader::location() {
    // The innermost open file with the first physical line of the current logical line; after the
    // input has ended, the main file's name.
    PPFileFrame* f = topFile();
    if (f) {
        m_locationText.printf("\"%s\", line %d", f->name, int(f->line));
    } else if (m_ended && m_mainName) {
        m_locationText.printf("\"%s\", At end of source", m_mainName);
    } else {
        m_locationText = "";
    }
    return m_locationText.c_str();
}

// The text of a diagnostic (caller frees); a null format gives "".
static char* message_text(const char* format, va_list ap) {
    // Callers always free the result, so a null format still yields an allocated "".
    return format ? gen_vsprintf_alloc(format, ap) : gen_strdup("");
}

// m_errorSeen is set in both modes. Without strict mode the error goes to gen_error and reading
// continues; in strict mode it is printed as a plain message and gen_exit_hook(1) is called.
void PreprocessedReader::error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* message = message_text(format, ap);
    va_end(ap);
    m_errorSeen = 1;
    UTString where(location());
    if (!m_fatalErrors) {
        gen_error("%s: error: %s", where.c_str(), message);
        gen_free(message);
        return;
    }
    gen_message("%s: error: %s", where.c_str(), message);
    gen_free(message);
    gen_exit_hook(1);
}

// Strict readers print warnings as plain messages; others go through gen_warning.
void PreprocessedReader::warning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* message = message_text(format, ap);
    va_end(ap);
    UTString where(location());
    if (m_plainMessages) {
        gen_message("%s: warning: %s", where.c_str(), message);
    } else {
        gen_warning("%s: warning: %s", where.c_str(), message);
    }
    gen_free(message);
}
