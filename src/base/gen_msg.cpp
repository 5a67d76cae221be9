// Message output, printf-style front ends and the printf engine.
#include "base/gen_msg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/gen_mem.h"
#include "base/gen_num.h"
#include "base/gen_str.h"
#include "base/kitel.h"

gen_message_fn_t gen_message_hook = gen_domessage;
gen_message_fn_t gen_assert_message_hook = gen_domessage;
gen_debug_print_fn_t gen_debug_print_hook = gen_vfprintf_stderr;
thread_local int gen_message_ends_run = 0;

u32 gen_error_count[7] = {0, 0, 0, 0, 0, 0, 0};
u32 gen_error_total = 0;

namespace {

char* program_name = nullptr;

// A format rewritten for the C library: the length modifiers I64 (-> ll),
// I32 (-> none) and a bare I (-> z, the pointer-sized integer) are
// translated; everything else is passed through. The C library would take
// 'I' for its locale-digits flag and misread the argument list.
class TranslatedFormat {
public:
    explicit TranslatedFormat(const char* format) : text_(format) {
        if (format == nullptr || std::strchr(format, 'I') == nullptr) return;
        size_t n = std::strlen(format) + 1;  // translation never lengthens
        char* out = local_;
        if (n > sizeof local_) {
            heap_ = static_cast<char*>(std::malloc(n));
            if (heap_ == nullptr) gen_out_of_memory(n);
            out = heap_;
        }
        translate(format, out);
        text_ = out;
    }
    ~TranslatedFormat() { std::free(heap_); }
    TranslatedFormat(const TranslatedFormat&) = delete;
    TranslatedFormat& operator=(const TranslatedFormat&) = delete;

    const char* get() const { return text_; }

private:
    static void translate(const char* in, char* out) {
        while (*in != '\0') {
            if (*in != '%') {
                *out++ = *in++;
                continue;
            }
            *out++ = *in++;
            if (*in == '%') {
                *out++ = *in++;
                continue;
            }
            // Flags, argument position, width and precision.
            while (*in != '\0' && std::strchr("-+ #0'123456789.*$", *in) != nullptr) *out++ = *in++;
            if (in[0] == 'I') {
                if (in[1] == '6' && in[2] == '4') {
                    *out++ = 'l';
                    *out++ = 'l';
                    in += 3;
                } else if (in[1] == '3' && in[2] == '2') {
                    in += 3;
                } else {
                    *out++ = 'z';
                    in += 1;
                }
            }
            // The rest of the conversion (other length modifiers, the
            // conversion character) is copied by the outer loop.
        }
        *out = '\0';
    }

    const char* text_;
    char* heap_ = nullptr;
    char local_[512];
};

void vmessage(u32 code, const char* format, va_list args) { gen_message_hook(code, format, args); }

const char* const severity_prefix[7] = {nullptr, "disaster", "fatal", "error", "warning", "info", nullptr};

// Appends text to the event-log copy, cut to what fits.
void copy_append(char* copy, size_t& fill, size_t capacity, const char* text) {
    size_t n = std::strlen(text);
    if (fill + n > capacity - 1) n = capacity - 1 - fill;
    std::memcpy(copy + fill, text, n);
    fill += n;
    copy[fill] = '\0';
}

}  // namespace

const char* gen_getprogname(void) { return program_name; }

void gen_setprogname(const char* name) {
    char* old = program_name;
    program_name = gen_strdup(name);
    gen_alloc_hooks.free_fn(old);
}

void gen_domessage(u32 code, const char* format, va_list args) {
    int saved_errno = errno;
    enum { COPY_SIZE = 4096 };
    // The message as one line: written to standard error in one piece, so
    // that output another thread writes meanwhile (standard output is often
    // the same pipe) never lands inside it, and kept for the event log.
    char copy[COPY_SIZE];
    size_t fill = 0;
    copy[0] = '\0';

    bool system_text = false;
    if (code > GEN_MSG_ERRNO) {
        code -= GEN_MSG_ERRNO;
        system_text = true;
    }
    const char* prefix = nullptr;
    if (code < 7) {
        prefix = severity_prefix[code];
        ++gen_error_count[code];
        if (code < 4) ++gen_error_total;
    }

    std::fflush(stdout);

    const char* name = program_name;
    if (name != nullptr && name[0] != '\0' && code != GEN_MSG_PLAIN) {
        copy_append(copy, fill, COPY_SIZE, name);
        copy_append(copy, fill, COPY_SIZE, ": ");
    }
    if (prefix != nullptr) {
        copy_append(copy, fill, COPY_SIZE, prefix);
        copy_append(copy, fill, COPY_SIZE, ": ");
    }
    const size_t head = fill;  // program name and severity
    // A text longer than the copy is written from a whole copy of its own.
    char* whole = nullptr;
    size_t whole_length = 0;
    // Whether the text (not the format: "%s" may bring the newline) ends a
    // line already; a message always ends with exactly one line end.
    bool ends_line = false;
    if (format != nullptr) {
        TranslatedFormat translated(format);
        va_list to_measure;
        va_copy(to_measure, args);
        const size_t start = fill;
        int n = std::vsnprintf(copy + fill, COPY_SIZE - fill, translated.get(), args);
        if (n > 0 && static_cast<size_t>(n) < COPY_SIZE - start) {
            ends_line = copy[start + static_cast<size_t>(n) - 1] == '\n';
        } else if (n > 0) {
            whole = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
            if (whole != nullptr) {
                std::vsnprintf(whole, static_cast<size_t>(n) + 1, translated.get(), to_measure);
                whole_length = static_cast<size_t>(n);
                ends_line = whole[n - 1] == '\n';
            }
        }
        va_end(to_measure);
        if (n > 0) fill += static_cast<size_t>(n) < COPY_SIZE - fill ? static_cast<size_t>(n) : COPY_SIZE - 1 - fill;
        copy[fill] = '\0';
    }
    const char* system = nullptr;
    if (system_text && saved_errno != 0) {
        system = std::strerror(saved_errno);
        saved_errno = 0;
    }
    const bool newline = system != nullptr || (format != nullptr && !ends_line);
    const char* text = whole != nullptr ? whole : copy + head;
    size_t text_length = whole != nullptr ? whole_length : fill - head;
    // A message may quote text from outside: a terminal is never handed a
    // control character of it to obey (the program's own messages lay
    // themselves out with newlines and tabs only).
    std::string shown;
    if (gen_has_controls(std::string_view(text, text_length), true)) {
        shown = gen_escape_controls(std::string_view(text, text_length), true);
        text = shown.data();
        text_length = shown.size();
    }
    const size_t system_length = system != nullptr ? 2 + std::strlen(system) : 0;
    const size_t length = head + text_length + system_length + (newline ? 1 : 0);
    char* line = length < COPY_SIZE ? nullptr : static_cast<char*>(std::malloc(length));
    if (length < COPY_SIZE || line != nullptr) {
        char* out = line != nullptr ? line : copy;
        size_t at = 0;
        auto put = [&](const char* bytes, size_t n) {
            std::memmove(out + at, bytes, n);
            at += n;
        };
        put(copy, head);  // a no-op when out is the copy
        put(text, text_length);
        if (system != nullptr) {
            put(": ", 2);
            put(system, system_length - 2);
        }
        if (newline) put("\n", 1);
        std::fwrite(out, 1, at, stderr);
        std::free(line);
    } else {
        // No memory for the whole line: it goes out in pieces.
        std::fwrite(copy, 1, head, stderr);
        std::fwrite(text, 1, text_length, stderr);
        if (system != nullptr) std::fprintf(stderr, ": %s", system);
        if (newline) std::fputc('\n', stderr);
    }
    std::free(whole);
    copy[fill] = '\0';
    if (system != nullptr) {
        copy_append(copy, fill, COPY_SIZE, ": ");
        copy_append(copy, fill, COPY_SIZE, system);
    }
    std::fflush(stderr);

    KITEL_LogString(prefix != nullptr ? prefix : "DOMESSAGE Unknown Code", copy);
    errno = saved_errno;
}

void gen_vmessage_ending_run(u32 code, const char* format, va_list args, int assert_hook) {
    const int outer = gen_message_ends_run;
    gen_message_ends_run = 1;
    (assert_hook ? gen_assert_message_hook : gen_message_hook)(code, format, args);
    gen_message_ends_run = outer;
}

void gen_error_ending_run(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_vmessage_ending_run(GEN_MSG_ERROR, format, args, 0);
    va_end(args);
}

void gen_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(GEN_MSG_ERROR, format, args);
    va_end(args);
}

void gen_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(GEN_MSG_WARNING, format, args);
    va_end(args);
}

void gen_info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(GEN_MSG_INFO, format, args);
    va_end(args);
}

void gen_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(GEN_MSG_PLAIN, format, args);
    va_end(args);
}

void gen_error_errno(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(GEN_MSG_ERRNO + GEN_MSG_FATAL, format, args);
    va_end(args);
}

void gen_debug_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_debug_print_hook(format, args);
    va_end(args);
}

void gen_vfprintf_stderr(const char* format, va_list args) {
    gen_vfprintf(stderr, format, args);
    std::fflush(stderr);
}

int gen_vfprintf(FILE* stream, const char* format, va_list args) {
    if (stream == nullptr || format == nullptr) return -1;
    char local[1024];
    va_list again;
    va_copy(again, args);
    int n = gen_vsnprintf(local, sizeof local, format, args);
    int written = 0;
    if (n < 0) {
        written = -1;
    } else if (static_cast<size_t>(n) < sizeof local) {
        written = static_cast<int>(std::fwrite(local, 1, static_cast<size_t>(n), stream));
    } else {
        char* text = static_cast<char*>(gen_new(static_cast<u64>(n) + 1));
        gen_vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
        written = static_cast<int>(std::fwrite(text, 1, static_cast<size_t>(n), stream));
        gen_alloc_hooks.free_fn(text);
    }
    va_end(again);
    return written;
}

int gen_fprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vfprintf(stream, format, args);
    va_end(args);
    return n;
}

int gen_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    if (format == nullptr) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return -1;
    }
    TranslatedFormat translated(format);
    return std::vsnprintf(buffer, size, translated.get(), args);
}

int gen_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

namespace {

// Formats into a new block of exactly the needed length from calloc_fn.
char* format_alloc(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = gen_vsnprintf(nullptr, 0, format, args);
    if (n < 0) n = 0;  // an encoding error yields the empty text
    char* text = static_cast<char*>(gen_new(static_cast<u64>(n) + 1));
    if (n > 0) gen_vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    return text;
}

}  // namespace

char* gen_asprintf(const char* format, va_list args) {
    if (format == nullptr) {
        gen_error("[%s]: Format was NULL (illegal).", "gen_asprintf");
        return nullptr;
    }
    return format_alloc(format, args);
}

char* gen_strdup_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = gen_asprintf(format, args);
    va_end(args);
    return text;
}

char* gen_vsprintf_alloc(const char* format, va_list args) {
    // Allocated through the table like every other returned string, so that
    // callers can release it through free_fn whatever allocator is installed.
    if (format == nullptr) return static_cast<char*>(gen_new(1));
    return format_alloc(format, args);
}

char* gen_sprintf_alloc(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = gen_vsprintf_alloc(format, args);
    va_end(args);
    return text;
}

char* gen_str64(char* buffer, u64 value, char kind) {
    if (buffer == nullptr) gen_fatal(1, "gen_str64(): Buffer to fill is NULL");
    if (kind == 'x') {
        std::snprintf(buffer, 21, "%llx", static_cast<unsigned long long>(value));
    } else if (kind == 'd') {
        std::snprintf(buffer, 21, "%lld", static_cast<long long>(value));
    } else {
        gen_fatal(1, "gen_str64(): Unrecognized format character");
    }
    return buffer;
}
