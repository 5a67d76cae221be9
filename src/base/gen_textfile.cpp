// Text-file helpers.
#include "base/gen_textfile.h"

#include "base/gen_input_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// Size of each read in copy_to_stream; its converted buffer is one byte larger because crlf_to_lf
// can write one byte more than it reads.
constexpr size_t kChunk = 8192;
// Capacity gen_read_line allocates when it starts from an empty buffer; growth then goes from c to
// 2c + 8, so 248, 504, 1016.
constexpr u32 kFirstLineBuffer = 248;
constexpr u32 kWordGrowth = 250;
// The longest first line gen_read_first_line takes.
constexpr u32 kMaxFirstLineBytes = 64u << 10;

// Resizes a block through the allocator hooks, so callers release the result with the matching
// hook-based delete.
void* grow(void* block, u64 size) {
    return gen_alloc_hooks.realloc_fn(block, static_cast<i64>(size));
}

// Copies in[0..n) to out turning every CR LF pair into LF; the length
// written (at most n + 1). A CR at the end of a piece is held in *pending_cr
// until the next piece shows whether a LF follows; the caller writes a CR
// still held at the end of the input. out may be in itself.
size_t crlf_to_lf(const char* in, size_t n, char* out, bool* pending_cr) {
    // Example: "a\r\r\nb" gives "a\r\nb". The first CR is held, the second shows that it had no LF
    // and is held in turn, and the LF then drops it. A piece "x" with a CR held from before gives
    // "\rx", which is n + 1 bytes. Writing in place is possible only when nothing is held on
    // entry, since the output then never passes the input.
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = in[i];
        if (*pending_cr) {
            *pending_cr = false;
            if (c != '\n') out[len++] = '\r';
        }
        if (c == '\r')
            *pending_cr = true;
        else
            out[len++] = c;
    }
    return len;
}

// Opens path for reading as bytes, through the view.
int open_for_reading(const char* path) {
    // A null or empty path fails as a missing file would, so callers test errno the same way.
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    return gen_vp_open_resolved(path, O_RDONLY | O_BINARY, 0);
}

// Reads until count bytes are in or the file ends; the count read, or -1.
i64 read_fully(int fd, char* buffer, i64 count) {
    i64 total = 0;
    // gen_read may return fewer bytes than asked for. Reads interrupted by EINTR are retried, and
    // end of file stops early with the shorter total.
    while (total < count) {
        i64 n = gen_read(fd, buffer + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        total += n;
    }
    return total;
}

// The file's size in bytes through the view, or -1.
i64 file_size(const char* path) {
    gen_stat64_t st;
    // The size comes from stat, so read_whole sizes its block before opening the file.
    if (!path || !*path || gen_vp_stat(path, &st) != 0) return -1;
    return st.size;
}

// Reads the whole file into a new block of size + extra bytes (zeroed past
// the data). 0 with *data and *size set, or -1 (nothing allocated). A read
// that ends before the size the file had is a failure.
int read_whole(const char* path, u32 extra, char** data, u64* size) {
    *data = nullptr;
    *size = 0;
    i64 n = file_size(path);
    // Keeps size + extra within 32 bits for callers that store the size as u32. For example, with
    // extra 1 a file of 0xFFFFFFFF bytes is refused. EFBIG is set only when the size itself was
    // found.
    if (n < 0 || static_cast<u64>(n) > 0xFFFFFFFFull - extra) {
        if (n >= 0) errno = EFBIG;
        return -1;
    }
    int fd = open_for_reading(path);
    if (fd < 0) return -1;
    // calloc zeroes the extra bytes, so the data is followed by at least one NUL; callers rely on
    // that to treat it as a string.
    char* block = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, static_cast<u64>(n) + extra));
    i64 got = read_fully(fd, block, n);
    // errno is saved before close, which may overwrite it.
    int saved = errno;
    close(fd);
    // Fewer bytes than stat reported, for example because the file shrank, is reported as EIO.
    if (got != n) {
        gen_delete(block);
        errno = got < 0 ? saved : EIO;
        return -1;
    }
    *data = block;
    *size = static_cast<u64>(n);
    return 0;
}

// Reads the whole file into a NUL-terminated block or ends the process. Text mode turns CR LF into
// LF in place.
char* read_or_die(const char* path, bool text) {
    i64 n = file_size(path);
    // A size that does not fit below 0xFFFFFFFF is handled like a file that cannot be opened.
    int fd = n >= 0 && static_cast<u64>(n) < 0xFFFFFFFFull ? open_for_reading(path) : -1;
    if (fd < 0) gen_fatal(1, "Cannot open file '%s'\n", path ? path : "");
    char* block = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, static_cast<u64>(n) + 1));
    i64 got = read_fully(fd, block, n);
    close(fd);
    // A file of zero bytes, or one whose read fails, also ends the process with the same message.
    if (got < 1) gen_fatal(1, "Cannot open file '%s'\n", path);
    size_t len = static_cast<size_t>(got);
    if (text) {
        bool pending_cr = false;
        // The conversion works in place because nothing is held on entry. A CR at the very end is
        // written back, and the block still has room for it and for the NUL.
        len = crlf_to_lf(block, len, block, &pending_cr);
        if (pending_cr) block[len++] = '\r';
    }
    block[len] = '\0';
    return block;
}

int copy_to_stream(const char* path, FILE* out, bool text) {
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    int fd = open_for_reading(path);
    if (fd < 0) return -1;
    // converted must take n + 1 bytes, because a CR held over from the previous piece is written
    // first.
    char buf[kChunk];
    char converted[kChunk + 1];
    bool pending_cr = false;
    int result = 0;
    for (;;) {
        i64 n = gen_read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = -1;  // a read error is no end of file
            break;
        }
        if (n == 0) break;
        size_t len = static_cast<size_t>(n);
        const char* piece = buf;
        if (text) {
            // pending_cr carries over between pieces, so a CR LF split across two reads still
            // becomes one LF.
            len = crlf_to_lf(buf, len, converted, &pending_cr);
            piece = converted;
        }
        if (len && fwrite(piece, 1, len, out) != len) {
            result = -1;
            break;
        }
    }
    // A CR held when the input ends had no LF after it and is kept.
    if (result == 0 && pending_cr && fputc('\r', out) == EOF) result = -1;
    // The stream is flushed whatever happened before. errno is kept across close, so a failure
    // reports the cause that was found first.
    if (fflush(out) != 0) result = -1;
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

// Compares the whole magic string; bytes must be NUL-terminated so a short read cannot match past
// its end.
bool starts_with(const char* bytes, const char* magic) {
    return strncmp(bytes, magic, strlen(magic)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lines and words
// ---------------------------------------------------------------------------

char* gen_read_line(FILE* in, char** buffer, u32* capacity) {
    // A line ends at LF, CR or CR LF. After a lone CR, the next character is pushed back for the
    // following call. The buffer and capacity stay with the caller from call to call.
    if (!in || !buffer || !capacity) return nullptr;
    u32 len = 0;
    bool ended = false;
    for (;;) {
        int c = fgetc(in);
        if (c == EOF) {
            ended = true;
            break;
        }
        if (c == '\n') break;
        if (c == '\r') {
            int next = fgetc(in);
            if (next == EOF) {
                ended = true;
            } else if (next != '\n' && ungetc(next, in) == EOF) {
                return nullptr;
            }
            break;
        }
        // Two bytes must stay free: one for this character and one for the terminating NUL.
        if (*capacity - len < 2) {
            u32 cap = *capacity == 0 ? kFirstLineBuffer : *capacity * 2 + 8;
            *buffer = static_cast<char*>(grow(*buffer, cap));
            *capacity = cap;
        }
        (*buffer)[len++] = static_cast<char>(c);
    }
    // Null only at end of input with nothing read. An empty line ended by a line break gives "".
    if (len == 0 && ended) return nullptr;
    // An empty first line leaves the buffer unallocated, yet a string must still be returned.
    if (!*buffer) {
        u32 cap = *capacity + kFirstLineBuffer;
        *buffer = static_cast<char*>(grow(nullptr, cap));
        *capacity = cap;
    }
    (*buffer)[len] = '\0';
    return *buffer;
}

// The result may point inside *buffer, past the leading blanks. For example, "  a # c" with
// strip_comments gives "a". With skip_empty, blank and comment-only lines are read past.
char* gen_read_trimmed_line(FILE* in, char** buffer, u32* capacity, bool skip_empty,
                            bool strip_comments) {
    for (;;) {
        char* line = gen_read_line(in, buffer, capacity);
        if (!line) return nullptr;
        while (*line == ' ' || *line == '\t') ++line;
        if (strip_comments) {
            if (char* hash = strchr(line, '#')) *hash = '\0';
        }
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) line[--n] = '\0';
        if (skip_empty && n == 0) continue;
        return line;
    }
}

// Leading whitespace is skipped, and the whitespace that ends the word is consumed. With capacity
// 0 the first growth gives 250 bytes.
char* gen_read_word(FILE* in, char** buffer, u32* capacity) {
    if (!in || !buffer || !capacity) return nullptr;
    int c;
    do {
        c = fgetc(in);
    } while (c != EOF && gen_isspace(c));
    if (c == EOF) return nullptr;
    u32 len = 0;
    while (c != EOF && !gen_isspace(c)) {
        // The test leaves room for the terminating NUL after this character.
        if (len + 1 >= *capacity) {
            *buffer = static_cast<char*>(grow(*buffer, *capacity + kWordGrowth));
            *capacity += kWordGrowth;
        }
        (*buffer)[len++] = static_cast<char>(c);
        c = fgetc(in);
    }
    (*buffer)[len] = '\0';
    return *buffer;
}

// Returns a new block holding the line with its LF, or "" rather than null at end of input. The
// caller frees it.
char* gen_read_long_line(FILE* in) {
    if (!in) return nullptr;
    char* text = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, 1));
    u64 size = 1024;
    u64 fill = 0;
    for (;;) {
        // The block doubles before each read, so the first read gets 2048 bytes.
        size *= 2;
        text = static_cast<char*>(grow(text, size));
        // A sentinel: fgets writes at size-2 only when it fills the block. A NUL still there, or
        // an LF, means the line is complete.
        text[size - 2] = '\0';
        if (!fgets(text + fill, static_cast<int>(size - fill), in)) {
            text[fill] = '\0';
            return text;
        }
        char last = text[size - 2];
        if (last == '\0' || last == '\n') return text;
        // The next read starts at the NUL fgets left, overwriting it. For example, after a full
        // first read, fill becomes 2047 and size 4096.
        fill = size - 1;
    }
}

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

int gen_read_file(const char* path, char** data, u32* size) {
    // Outputs are cleared first, so a failure leaves null and 0.
    if (data) *data = nullptr;
    if (size) *size = 0;
    if (!data) {
        errno = EINVAL;
        return -1;
    }
    u64 n = 0;
    // One extra zeroed byte makes the data a string; the size reported leaves it out.
    if (read_whole(path, 1, data, &n) != 0) return -1;
    if (size) *size = static_cast<u32>(n);
    return 0;
}

// Returns the count actually read, which is fewer than n at end of file, or -1. errno survives the
// close.
i64 gen_read_file_into(const char* path, void* buffer, i64 n) {
    if (!buffer || n < 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = open_for_reading(path);
    if (fd < 0) return fd;
    i64 got = read_fully(fd, static_cast<char*>(buffer), n);
    int saved = errno;
    close(fd);
    errno = saved;
    return got;
}

char* gen_read_file_or_die(const char* path) {
    return read_or_die(path, false);
}

char* gen_read_text_file_or_die(const char* path) {
    return read_or_die(path, true);
}

namespace {

// Warns that the file at path is passed over, once per file and reason: the
// install layout's marker files are looked for again and again.
void warn_first_line_ignored(const char* path, const std::string& reason) {
    // Shared by all callers; the mutex guards the set of path and reason pairs already warned
    // about.
    static std::mutex lock;
    static std::set<std::string> said;
    {
        std::lock_guard<std::mutex> hold(lock);
        // insert reports false for a pair already in the set, so a repeat warning is dropped.
        if (!said.insert(std::string(path) + '\n' + reason).second) return;
    }
    gen_warning("Ignoring %s: %s", path, reason.c_str());
}

}  // namespace

char* gen_read_first_line(const char* path) {
    if (!path || !*path) return nullptr;
    // Only a regular file is read: a FIFO would block the open for good and
    // a device such as /dev/zero would give a line without end. Such a file
    // is named and passed over, as a missing one is (silently) passed over.
    std::string why;
    FILE* f = open_input_file(path, &why);
    if (!f) {
        if (errno != ENOENT) warn_first_line_ignored(path, "it " + why);
        return nullptr;
    }
    // The line is a name or a word: a longer one is no line of such a file.
    std::string line;
    bool ended = false;  // a line end came
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == '\n' || c == '\r') {
            ended = true;
            break;
        }
        // A first line of exactly 64 KiB (65536 bytes) is accepted; only a 65537th byte before the
        // line end rejects the file.
        if (line.size() == kMaxFirstLineBytes) {
            warn_first_line_ignored(path,
                                    "its first line is longer than " + std::to_string(kMaxFirstLineBytes) + " bytes");
            std::fclose(f);
            return nullptr;
        }
        line += static_cast<char>(c);
    }
    std::fclose(f);
    // An empty file gives null, while a file starting with a line break gives "".
    if (line.empty() && !ended) return nullptr;
    return gen_strdup(line.c_str());
}

// The path is joined from whichever of sub and name are given. The default is copied, so the
// caller frees the result either way.
char* gen_read_file_in(const char* dir, const char* sub, const char* name, const char* deflt) {
    char* path;
    if (sub && name)
        path = gen_path_join3(dir, sub, name);
    else if (name)
        path = gen_path_join(dir, name);
    else if (sub)
        path = gen_path_join(dir, sub);
    else
        path = gen_strdup(dir);
    char* line = gen_read_first_line(path);
    gen_delete(path);
    if (line) return line;
    return deflt ? gen_strdup(deflt) : nullptr;
}

int gen_count_lines(const char* path) {
    if (!path || !*path) return 0;
    FILE* f = gen_vp_fopen_resolved(path, "r");
    if (!f) return 0;
    int lines = 0;
    int c, last = '\n';
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') ++lines;
        last = c;
    }
    gen_vp_fclose(f);
    // A last line without a trailing LF still counts. An empty file leaves last at '\n' and gives
    // 0.
    return last == '\n' ? lines : lines + 1;
}

// Two passes: one counts the words, one copies them into an array of count + 1 zeroed slots, so
// the array ends in null. Example: " ab c\n" gives {"ab", "c", null} and *count 2. Empty text
// gives null, not an empty array.
char** gen_split_words(const char* text, u32* count) {
    if (count) *count = 0;
    if (!text || !*text) return nullptr;
    u32 n = 0;
    for (const char* p = text; *p;) {
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        ++n;
        while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    }
    auto** words = static_cast<char**>(gen_alloc_hooks.calloc_fn(n + 1, sizeof(char*)));
    u32 i = 0;
    for (const char* p = text; *p;) {
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
        words[i++] = gen_strndup(start, p - start);
    }
    if (count) *count = n;
    return words;
}

char** gen_read_words_file(const char* path, u32* count) {
    if (count) *count = 0;
    char* data = nullptr;
    u64 size = 0;
    // The file's bytes are zero-terminated by read_whole, so splitting stops at the end of the
    // data, or at the first zero byte inside it.
    if (read_whole(path, 3, &data, &size) != 0) return nullptr;
    char** words = gen_split_words(data, count);
    gen_delete(data);
    return words;
}

// With n < 0 the words are freed up to the null that ends the array from gen_split_words;
// otherwise exactly n are freed.
void gen_free_words(char** words, i64 n) {
    if (!words) return;
    if (n < 0) {
        for (char** w = words; *w; ++w) gen_delete(*w);
    } else {
        for (i64 i = 0; i < n; ++i) gen_delete(words[i]);
    }
    gen_delete(words);
}

int gen_write_file_printf(const char* path, const char* format, ...) {
    if (!path || !*path || !format) {
        errno = EINVAL;
        return -1;
    }
    // Opened in append mode, so existing contents are kept. A failure of the format, of the stream
    // or of the close gives -1.
    FILE* f = gen_vp_fopen_resolved(path, "a");
    if (!f) return -1;
    va_list args;
    va_start(args, format);
    int written = gen_vfprintf(f, format, args);
    va_end(args);
    bool failed = written < 0 || ferror(f);
    if (fclose(f) != 0) failed = true;
    return failed ? -1 : 0;
}

int gen_copy_file_to_stream(const char* path, FILE* out) {
    return copy_to_stream(path, out, false);
}

int gen_copy_text_file_to_stream(const char* path, FILE* out) {
    return copy_to_stream(path, out, true);
}

// ---------------------------------------------------------------------------
// Archives and ELF files
// ---------------------------------------------------------------------------

int gen_archive_kind(FILE* in, const char* name) {
    // Peeks at up to 11 bytes, enough for the longest magic with a CR inserted, and restores the
    // position. A file whose first four bytes match a known magic, but which matches no full or
    // CR-damaged form, gives GEN_ARCHIVE_UNKNOWN_MAGIC.
    if (!in) return GEN_ARCHIVE_NONE;
    i64 pos = gen_ftell64(in);
    char bytes[12] = {};
    size_t n = fread(bytes, 1, 11, in);
    bytes[n] = '\0';

    static const char* const magics[] = {"!<arch>\n", "<aiaff>\n", "!<elfa>\n", "!<arch64>\n"};
    static const int kinds[] = {GEN_ARCHIVE_AR, GEN_ARCHIVE_AIAFF, GEN_ARCHIVE_ELFA,
                                GEN_ARCHIVE_AR64};
    static const char* const damaged[] = {"!<arch>\r\n", "!<elfa>\r\n", "<aiaff>\r\n",
                                          "!<arch64>\r\n"};
    int kind = GEN_ARCHIVE_NONE;
    bool looks_like = false;
    for (const char* m : magics)
        if (n >= 4 && memcmp(bytes, m, 4) == 0) looks_like = true;
    if (looks_like) {
        kind = GEN_ARCHIVE_UNKNOWN_MAGIC;
        for (int i = 0; i < 4 && kind == GEN_ARCHIVE_UNKNOWN_MAGIC; ++i)
            if (starts_with(bytes, magics[i])) kind = kinds[i];
        for (int i = 0; i < 4 && kind == GEN_ARCHIVE_UNKNOWN_MAGIC; ++i)
            if (starts_with(bytes, damaged[i])) {
                gen_error(
                    "archive file '%s' has had carriage-returns (\\r)\n\tinserted before "
                    "new-lines (\\n) and is unusable.\n\tNOTE: This can be caused by some "
                    "Windows archive managers, which\n\tcan corrupt binary files unless "
                    "automatic CR/LF conversion is\n\texplicitly disabled.\n",
                    name ? name : "<unknown>");
                kind = GEN_ARCHIVE_CRLF_DAMAGED;
            }
    }
    // When the position is unknown, as on a pipe, the peeked bytes stay consumed and only the
    // stream's error and end flags are cleared.
    if (pos >= 0)
        gen_fseek64(in, pos, SEEK_SET);
    else
        clearerr(in);
    return kind;
}

// Tests the four-byte ELF magic (0x7F 'E' 'L' 'F') and restores the position the same way
// gen_archive_kind does.
int gen_is_elf_stream(FILE* in) {
    if (!in) return 0;
    i64 pos = gen_ftell64(in);
    unsigned char bytes[4] = {};
    size_t n = fread(bytes, 1, 4, in);
    if (pos >= 0)
        gen_fseek64(in, pos, SEEK_SET);
    else
        clearerr(in);
    return n == 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}
