// The directive processor of the configuration preprocessor: macros,
// conditionals, include requests, messages and the built-in functions of
// the expression evaluator.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/gen_dirs.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"
#include "formats/config/expr.h"
#include "formats/config/preproc.h"
#include "util/ut_list.h"

// One open conditional.
struct PPCondFrame {
    // value is the current branch's own condition, while active also needs the enclosing
    // conditional to be active; a parent's active already includes its own parents, so checking
    // one level is enough.
    u8 value = 0;     // the condition of the current branch
    u8 active = 0;    // lines of this branch are read
    // taken stays set once any branch was true, so later elif and else branches of the same
    // conditional stay off.
    u8 taken = 0;     // some branch of this conditional was true
    // Lets handleDirective reject a second else on the same conditional.
    u8 elseSeen = 0;
    PPCondFrame* parent = nullptr;
    // Kept only so that the destructor can quote the opening directive of a conditional left open.
    UTString line;    // the directive that opened it

    // Example: "%if 0" gives value 0, active 0, taken 0; "%elif 1" calls setBranch(1 && !taken)
    // and gives active 1, taken 1; "%else" calls setBranch(!taken), which is false, so its lines
    // are skipped.
    void setBranch(bool v) {
        value = v;
        active = v && (!parent || parent->active);
        taken = taken || v;
    }
};

namespace {

// Fixed texts that take the place of the VORNE defaults and VORNE dir references in file names, so
// that the resulting path carries these markers instead of a directory.
const char kBadVorneDefaults[] = "MACRO_VORNE_DEFAULTS_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS";
const char kBadVorneDir[] = "VORNE_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS";

// Upper bound of reference replacements in one file name: ends expansions
// that would otherwise grow or cycle without end.
constexpr int kMaxDirExpansions = 10000;
// Upper bound of the length of an expanded file name.
constexpr size_t kMaxDirText = 1u << 20;

// Length of text after every occurrence of pattern became replacement.
size_t grownLength(const char* text, const char* pattern, const char* replacement) {
    // Counts non-overlapping occurrences, as pp_replace_all does without rescanning; e.g.
    // "${A}/${A}" (9) with pattern "${A}" (4) and "abcdef" (6) gives 9 - 4 + 6 - 4 + 6 = 13.
    size_t plen = std::strlen(pattern), rlen = std::strlen(replacement);
    size_t len = std::strlen(text);
    for (const char* p = std::strstr(text, pattern); p; p = std::strstr(p + plen, pattern)) {
        len = len - plen + rlen;
    }
    return len;
}

// Base 0 is passed to gen_strtoull; a null text counts as 0, so the functions below can pass
// lookups that failed.
u64 numberOf(const char* text) { return text ? gen_strtoull(text, nullptr, 0) : 0; }

}  // namespace

simple_preprocessor* simple_preprocessor::create(char directiveChar, MacroTable* parent,
                                                 const PreprocessorCallbacks* callbacks) {
    return new simple_preprocessor(directiveChar, parent, callbacks);
}

// The evaluator gets this object as its client, so identifiers and function calls in conditions
// come back to identifierValue and callFunction. Only the own table is created here; the parent
// table is borrowed and never destroyed.
simple_preprocessor::simple_preprocessor(char directiveChar, MacroTable* parent,
                                         const PreprocessorCallbacks* callbacks)
    : m_directiveChar(directiveChar),
      m_evaluator(new IntegerEvaluator(this)),
      m_callbacks(callbacks),
      m_macros(MacroTable::create()),
      m_parentMacros(parent) {}

// Only the innermost open conditional is reported, once, before every frame is freed.
simple_preprocessor::~simple_preprocessor() {
    gen_free(m_includeName);
    if (m_condStack) {
        reportError("unclosed if or ifdef, opened on line:\n\t\"%s\".", m_condStack->line.c_str());
    }
    while (m_condStack) {
        PPCondFrame* f = m_condStack;
        m_condStack = f->parent;
        delete f;
    }
    delete m_evaluator;
    MacroTable::destroy(m_macros);
}

void simple_preprocessor::reportError(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    gen_message_hook(GEN_MSG_ERROR, format, ap);
    va_end(ap);
}

// Writes only the own table; the parent table and the caller's macros are never changed, but an
// own definition shadows them in lookup.
void simple_preprocessor::define(const char* name, const char* value) {
    m_macros->define(name, value, false);
}

void simple_preprocessor::undefine(const char* name) { m_macros->undefine(name); }

// With no open conditional nothing is skipped.
bool simple_preprocessor::isSkipping() { return m_condStack && !m_condStack->active; }

// First hit wins: own table, then parent table, then the callbacks' isDefined/getValue pair. A
// null name reports an empty name when report is set.
const char* simple_preprocessor::lookup(const char* name, bool report) {
    if (name) {
        if (const char* v = m_macros->lookup(name)) return v;
        if (m_parentMacros) {
            if (const char* v = m_parentMacros->lookup(name)) return v;
        }
        if (PreprocessorCallbacks::isDefined(m_callbacks, name)) {
            const char* v = PreprocessorCallbacks::getValue(m_callbacks, name);
            // Defined by the caller: a missing value counts as empty.
            return v ? v : "";
        }
    }
    if (report) reportError("macro not defined(%s) ...", name ? name : "");
    return nullptr;
}

const char* simple_preprocessor::lookup(const UTString& name, bool report) {
    return lookup(name.c_str(), report);
}

// The evaluator's quiet flag is the opposite of lookup's report flag.
const char* simple_preprocessor::identifierValue(const char* name, bool quiet) {
    return lookup(name, !quiet);
}

// The new frame computes its active state from the current top, so a conditional opened inside a
// skipped branch is inactive whatever its value.
void simple_preprocessor::pushCond(const char* line, bool value) {
    PPCondFrame* f = new PPCondFrame();
    f->parent = m_condStack;
    f->line = line;
    f->setBranch(value);
    m_condStack = f;
}

// include "name" / include <name>: stores the name for the reader.
bool simple_preprocessor::setInclude(const char* line, const char* arg, bool many) {
    // A double quote is looked for first, so angle brackets count only when the argument has none;
    // an empty name such as "" is illegal.
    const char* open = std::strchr(arg, '"');
    char close = '"';
    if (!open) {
        open = std::strchr(arg, '<');
        close = '>';
    }
    const char* end = open ? std::strchr(open + 1, close) : nullptr;
    if (!open || !end || end == open + 1) {
        reportError("illegal directive: \"%s\"", line);
        return false;
    }
    // Example: for "a.cfg" in quotes, end - open is 6, five characters are copied, and the zeroed
    // sixth byte ends the text.
    char* name = static_cast<char*>(gen_calloc_checked(u64(end - open), 1));
    std::memcpy(name, open + 1, size_t(end - open - 1));
    gen_free(m_includeName);
    // The reader takes the name from includeName; the previous name is freed first, as this object
    // owns it.
    m_includeName = expandDirMacros(name);
    m_includePending = 1;
    m_includeMany = many ? 1 : 0;
    return true;
}

bool simple_preprocessor::handleDirective(const char* line) {
    // Cleared for every directive, so includePending only ever describes the last one handled.
    m_includePending = 0;
    m_includeMany = 0;
    if (!line || *line != m_directiveChar) {
        reportError("illegal directive: \"%s\"", line ? line : "");
        return false;
    }
    const char* p = pp_skip_blanks(line + 1);
    const char* nameEnd = pp_ident_end(p);
    size_t nameLen = size_t(nameEnd - p);
    // Directive names of 32 characters or more are illegal; a bare directive character gives an
    // empty name, which no branch below matches.
    char directive[32];
    if (nameLen >= sizeof directive) {
        reportError("illegal directive: \"%s\"", line);
        return false;
    }
    std::memcpy(directive, p, nameLen);
    directive[nameLen] = 0;

    // The argument: the rest of the line without its outer blanks.
    const char* argStart = pp_skip_blanks(nameEnd);
    const char* argEnd = pp_trim_end(argStart);
    UTString argText(argStart, int(argEnd - argStart));
    const char* arg = argText.c_str();
    // Taken before the directive changes the conditional stack, so it describes the lines around
    // this directive.
    bool skipping = isSkipping();

    auto is = [&](const char* n) { return std::strcmp(directive, n) == 0; };

    if (is("include") || is("include_many")) return setInclude(line, arg, is("include_many"));

    if (is("if")) {
        // In a skipped region the condition is evaluated quietly (undefined names are not
        // reported), and the pushed frame stays inactive through its parent anyway.
        pushCond(line, m_evaluator->evaluate(arg, skipping) != 0);
        return true;
    }
    if (is("ifdef")) {
        const char* e = pp_ident_end(arg);
        UTString name(arg, int(e - arg));
        const char* rest = pp_skip_blanks(e);
        if (*rest) reportError("Unexpected token(s): %s\n", rest);
        // Defined in any of the three sources counts; trailing tokens are reported but ignored.
        pushCond(line, lookup(name.c_str(), false) != nullptr);
        return true;
    }
    if (is("elif") || is("elsif") || is("elseif")) {
        PPCondFrame* top = m_condStack;
        // Evaluation is quiet when the enclosing branch is dead or an earlier branch was taken,
        // since its value cannot matter then.
        bool quiet = top && ((top->parent && !top->parent->active) || top->taken);
        u64 v = m_evaluator->evaluate(arg, quiet);
        if (!top) {
            reportError("unexpected directive: elif");
            return true;
        }
        // The evaluation above runs even without an open conditional, so errors in its expression
        // are still reported along with the stray elif.
        top->setBranch(v != 0 && !top->taken);
        return true;
    }
    if (is("else")) {
        PPCondFrame* top = m_condStack;
        if (!top || top->elseSeen) {
            reportError("unexpected directive: else");
            return true;
        }
        // An else after a taken branch gives false; an else with no earlier true branch gives
        // true.
        top->setBranch(!top->taken);
        top->elseSeen = 1;
        return true;
    }
    if (is("endif")) {
        PPCondFrame* top = m_condStack;
        if (!top) {
            reportError("unexpected directive: endif");
            return true;
        }
        // Popping restores the outer frame, whose active state was never changed by the inner one.
        m_condStack = top->parent;
        delete top;
        return true;
    }
    if (is("define") || is("eval")) {
        // Definitions in skipped branches are ignored, and a '#' comment outside quotes is cut off
        // before the name and value are split.
        if (skipping) return true;
        UTString cut(arg, int(pp_comment_start(arg) - arg));
        const char* a = cut.c_str();
        const char* e = pp_ident_end(a);
        UTString name(a, int(e - a));
        const char* value = pp_skip_blanks(e);
        if (is("define")) {
            define(name.c_str(), value);
        } else {
            // The result is stored as hex text; e.g. a value of 5 becomes "0x5".
            u64 v = m_evaluator->evaluate(value, false);
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
            define(name.c_str(), buf);
        }
        return true;
    }
    if (is("undef")) {
        if (skipping) return true;
        const char* e = pp_ident_end(arg);
        UTString name(arg, int(e - arg));
        const char* rest = pp_skip_blanks(e);
        if (*rest) reportError("Unexpected token(s): %s\n", rest);
        // Trailing tokens are reported, yet the name is still removed.
        undefine(name.c_str());
        return true;
    }
    if (is("info") || is("echo")) {
        // The argument goes through "%s", so a '%' in the message text is printed as is.
        if (!skipping) gen_info("%s", arg);
        return true;
    }
    if (is("warning")) {
        if (!skipping) gen_warning("%s", arg);
        return true;
    }
    if (is("error")) {
        if (!skipping) gen_error("%s", arg);
        return true;
    }
    reportError("illegal directive: \"%s\"", line);
    return false;
}

// ---------------------------------------------------------------------------
// Directory macros in file names
// ---------------------------------------------------------------------------

char* simple_preprocessor::expandDirMacros(char* text) {
    // The lists and the budget are shared by every nested expansion of this one file name.
    UTStringList active, poisoned;
    int budget = kMaxDirExpansions;
    return expandDirMacrosIn(text, &active, &poisoned, &budget);
}

char* simple_preprocessor::expandDirMacrosIn(char* text, UTStringList* active,
                                             UTStringList* poisoned, int* budget) {
    if (!text) return text;
    // The directory replacements run only when "_DIR" occurs somewhere in the text. A null
    // replacement text leaves its reference unchanged, as pp_replace_all does nothing on null.
    if (std::strstr(text, "_DIR")) {
        const char* dir = lookup("__DIR__", false);
        // __DIR__ falls back to the current working directory when no source defines it.
        if (!dir) dir = gen_getcwd();
        const char* osdir = lookup("__OS_DIR__", false);
        text = pp_replace_all(text, "${__DIR__}", dir);
        text = pp_replace_all(text, "${__OS_DIR__}", osdir);
        if (std::strstr(text, "_VORNE")) {
            const char* target = lookup("__VORNE_TARGET_DIR__", false);
            if (!target) target = gen_gettargetdir();
            text = pp_replace_all(text, "${__VORNE_TARGET_DIR__}", target);
            text = pp_replace_all(text, "${__VORNE_DEFAULTS_DIR__}", kBadVorneDefaults);
            text = pp_replace_all(text, "${__VORNE_DIR__}", kBadVorneDir);
            text = pp_replace_all(text, "${_VORNE_DIR}", kBadVorneDir);
            // This runs after the "${...}" forms, since both "${__VORNE_DIR__}" and
            // "${_VORNE_DIR}" contain "_VORNE_DIR" and must be replaced whole first.
            text = pp_replace_all(text, "_VORNE_DIR", kBadVorneDir);
        } else if (std::strstr(text, "_TOOLS")) {
            const char* defaults = lookup("__TOOLS_DEFAULTS_DIR__", false);
            if (!defaults) defaults = gen_getsitedefaultconfigdir_fwd(2);
            text = pp_replace_all(text, "${__TOOLS_DEFAULTS_DIR__}", defaults);
            const char* tools = lookup("__TOOLS_DIR__", false);
            if (!tools) tools = gen_getinstalldir(2);
            text = pp_replace_all(text, "${__TOOLS_DIR__}", tools);
        }
        text = pp_replace_all(text, "${__TARGET_DIR__}", lookup("__TARGET_DIR__", false));
    }

    // Remaining "${NAME}" references.  A macro whose value refers back to
    // itself (directly or through others) is reported once and its reference
    // left in place; a budget of replacements ends anything else that would
    // grow without end.
    size_t from = 0;
    for (;;) {
        const char* ref = std::strstr(text + from, "${");
        if (!ref) break;
        const char* close = std::strchr(ref + 2, '}');
        if (!close) break;
        UTString name(ref + 2, int(close - ref - 2));
        const char* value = lookup(name.c_str(), false);
        if (!value || poisoned->find(name)) {
            // Undefined or poisoned references stay in the text; the search resumes one byte
            // further on.
            from = size_t(ref - text) + 1;
            continue;
        }
        // Example: X defined as "x${X}": the nested expansion meets ${X} while X is active,
        // reports it and poisons X; the outer pass yields "x${X}" and skips the poisoned reference
        // that remains.
        if (active->find(name) || *budget <= 0) {
            reportError("macro recursion detected for: \"%s\"", name.c_str());
            poisoned->append(name);
            from = size_t(ref - text) + 1;
            continue;
        }
        // The budget is shared through the pointer, so it bounds replacements in all nesting
        // levels together; once it is 0, every further reference is reported and poisoned.
        --*budget;
        UTString pattern(ref, int(close + 1 - ref));
        UTStringListNode* mark = active->prepend(name);
        // The value is expanded on its own with the name marked active, so a reference back to it
        // is caught inside.
        char* expanded = expandDirMacrosIn(gen_strdup(value), active, poisoned, budget);
        active->erase(mark);
        // The final length is checked before replacing, so the text never grows past kMaxDirText.
        if (grownLength(text, pattern.c_str(), expanded) > kMaxDirText) {
            // Values that multiply at every level: stop expanding altogether.
            reportError("macro recursion detected for: \"%s\"", name.c_str());
            gen_free(expanded);
            *budget = 0;
            poisoned->append(name);
            from = size_t(ref - text) + 1;
            continue;
        }
        text = pp_replace_all(text, pattern.c_str(), expanded);
        gen_free(expanded);
        // Every occurrence was replaced, which shifts the text, so the search starts again at the
        // beginning.
        from = 0;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Built-in functions
// ---------------------------------------------------------------------------

u64 simple_preprocessor::callFunction(const char* name, int argc, const char* const* argv,
                                      bool quiet) {
    struct Fn {
        const char* name;
        int minArgs;
        int maxArgs;  // -1: any number from minArgs
        int id;
    };
    // Aliases share an id; a maxArgs of -1 lets streq and strpref take any number of candidates.
    static const Fn kFns[] = {
        {"defined", 1, 1, 0},     {"definedtoval", 2, 2, 1}, {"defined_to_val", 2, 2, 1},
        {"env", 1, 1, 2},         {"eval_cmd", 1, 1, 3},     {"fileexists", 1, 1, 4},
        {"file_exists", 1, 1, 4}, {"istrue", 1, 1, 5},       {"is_true", 1, 1, 5},
        {"notempty", 1, 1, 6},    {"streq", 2, -1, 7},       {"strpref", 2, -1, 8},
        {"strprefix", 2, -1, 8},
    };
    const Fn* fn = nullptr;
    // Names are compared exactly, so unknown spellings and case variants are reported as unknown.
    for (const Fn& f : kFns) {
        if (name && std::strcmp(name, f.name) == 0) fn = &f;
    }
    if (!fn) {
        reportError("unknown function: %s", name ? name : "");
        return 0;
    }
    if (argc < fn->minArgs) {
        reportError("too few arguments %s", fn->name);
        return 0;
    }
    if (fn->maxArgs >= 0 && argc > fn->maxArgs) {
        reportError("too many arguments %s", fn->name);
        return 0;
    }

    switch (fn->id) {
    case 0: return lookup(argv[0], false) ? 1 : 0;
    // Defined values are compared as numbers through numberOf, not as texts.
    case 1: {
        const char* v = lookup(argv[0], false);
        if (!v) return 0;
        return numberOf(v) == numberOf(argv[1]) ? 1 : 0;
    }
    case 2: {
        // env asks only the getValue hook, not the macro tables; a missing or empty value gives 0.
        const char* v = PreprocessorCallbacks::getValue(m_callbacks, argv[0]);
        return v && *v ? numberOf(v) : 0;
    }
    case 3: {
        char* out = PreprocessorCallbacks::evalCommand(m_callbacks, argv[0]);
        if (!out) return 0;
        // The text from the hook is freed here, as the hook's contract requires.
        u64 v = *out ? numberOf(out) : 0;
        gen_free(out);
        return v;
    }
    case 4: {
        // The path goes through the same directory-macro expansion as include names; the result is
        // 1 only when gen_vp_access returns 0.
        char* path = expandDirMacros(gen_strdup(argv[0]));
        int rc = gen_vp_access(path, 4);
        gen_free(path);
        return rc == 0 ? 1 : 0;
    }
    case 5: {
        const char* v = lookup(argv[0], false);
        return v && numberOf(v) != 0 ? 1 : 0;
    }
    case 6: {
        const char* v = lookup(argv[0], false);
        return v && *v ? 1 : 0;
    }
    default: {
        // streq / strpref: the first macro's value against candidates, each
        // the value of the macro of that name or else the text itself.
        const char* v = lookup(argv[0], !quiet);
        if (!v) return 0;
        UTString value(v);  // lookups below must not disturb the text compared
        for (int i = 1; i < argc; i++) {
            // A candidate that names a defined macro is compared by that macro's value, otherwise
            // by its own text; the first hit returns 1.
            const char* c = lookup(argv[i], false);
            if (!c) c = argv[i];
            bool hit = fn->id == 7 ? std::strcmp(value.c_str(), c) == 0
                                   : gen_strprefix(value.c_str(), c) != 0;
            if (hit) return 1;
        }
        return 0;
    }
    }
}
