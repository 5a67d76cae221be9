// Text-file helpers: lines, words, whole files, streams and archive magic.
#include "base/gen_textfile.h"
#include "base/full_targets.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Collects every message that reaches capture_message as "code:text", with nothing between
// messages. It is cleared before each check, so an empty string proves nothing was reported and a
// non-empty one proves something was.
std::string g_messages;

// Installed as gen_message_hook in SetUp. It formats the message into a local 2048-byte buffer and
// appends it after the decimal code and a colon. For example, a warning with code 4 becomes
// "4:Ignoring ...".
void capture_message(u32 code, const char* format, va_list args) {
    char text[2048];
    gen_vsnprintf(text, sizeof text, format, args);
    g_messages += std::to_string(code) + ":" + text;
}

// A stream holding bytes, positioned at the start.
FILE* stream_of(const std::string& bytes) {
    // tmpfile gives an anonymous stream that vanishes at fclose. The rewind is needed because
    // after fwrite the position sits at the end, and a reader would see end of input at once.
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

using Lines = std::vector<std::string>;

// Every line gen_read_line gives for the input, until it gives null.
Lines read_lines(const std::string& input) {
    FILE* f = stream_of(input);
    // A null buffer with zero capacity lets gen_read_line allocate on the first call. Each
    // returned line lives in that one shared buffer, so it is copied into a std::string before the
    // next call can overwrite it.
    char* buffer = nullptr;
    u32 capacity = 0;
    Lines out;
    while (char* line = gen_read_line(f, &buffer, &capacity)) out.push_back(line);
    // One gen_delete after the loop is enough, because every call reused or grew the same buffer
    // through the pointer.
    gen_delete(buffer);
    fclose(f);
    return out;
}

// Each test gets its own mkdtemp directory under /tmp, and library messages go to capture_message
// instead of the default output. TearDown puts the saved hook back and deletes the directory tree.
class TextFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/twk_textfile_test_XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then holds the real directory
        // name.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Kept so that TearDown, and the death test, can put back whatever hook was active before.
        saved_hook_ = gen_message_hook;
        gen_message_hook = capture_message;
        g_messages.clear();
    }
    void TearDown() override {
        gen_message_hook = saved_hook_;
        std::error_code ec;
        // The error_code overload makes a failed cleanup silent instead of throwing out of
        // TearDown.
        fs::remove_all(root_, ec);
    }
    std::string p(const std::string& rel) const { return root_ + "/" + rel; }
    // Parent directories are created first, so nested names like "cfg/sub/name" work. Binary mode
    // keeps CR bytes as written. The temporary ofstream closes at the end of its statement, so the
    // file is complete before the path is returned.
    std::string write(const std::string& rel, const std::string& content) const {
        fs::create_directories(fs::path(p(rel)).parent_path());
        std::ofstream(p(rel), std::ios::binary) << content;
        return p(rel);
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(p(rel), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string root_;
    gen_message_fn_t saved_hook_ = nullptr;
};

// CR, LF and CR LF each end a line. A CR directly followed by LF is one terminator, so "\r\r\n"
// gives two empty lines rather than three. An empty final line ended only by CR counts as end of
// input.
TEST(ReadLine, TerminatorsInAnyMixture) {
    std::string long_line(1000, 'x');
    struct Case {
        std::string input;
        Lines expected;
    } cases[] = {
        {"a\r\nb\rc\n", {"a", "b", "c"}},
        {"last line unterminated", {"last line unterminated"}},
        {"", {}},
        {"\n\n", {"", ""}},
        {"a\r", {"a"}},
        {"\r", {}},  // an empty line ended by a final CR is the end
        {"a\n\r", {"a"}},
        {"\r\r\n", {"", ""}},
        {"x\n\ny", {"x", "", "y"}},
        {std::string("nul\0in", 6) + "\n", {std::string("nul")}},  // text ends at the NUL
        {long_line + "\r\n" + long_line, {long_line, long_line}},
    };
    // Streaming c.input into the failure message shows which input failed.
    for (const Case& c : cases) EXPECT_EQ(read_lines(c.input), c.expected) << c.input;
}

TEST(ReadLine, BufferGrowth) {
    // An empty line into a null buffer gets a 248-byte buffer.
    FILE* f = stream_of("\nabc");
    char* buffer = nullptr;
    u32 capacity = 0;
    char* line = gen_read_line(f, &buffer, &capacity);
    ASSERT_NE(line, nullptr);
    // The returned pointer is the caller's buffer itself, not a fresh allocation, so the next call
    // overwrites it.
    EXPECT_EQ(line, buffer);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(capacity, 248u);
    gen_delete(buffer);
    fclose(f);

    // The buffer doubles plus 8 as lines get longer.
    f = stream_of(std::string(300, 'y') + "\n");
    buffer = nullptr;
    capacity = 0;
    ASSERT_NE(gen_read_line(f, &buffer, &capacity), nullptr);
    EXPECT_EQ(strlen(buffer), 300u);
    // The 300 characters plus a terminator need 301 bytes, more than 248. One growth step gives
    // 248*2+8 = 504, which is enough.
    EXPECT_EQ(capacity, 248u * 2 + 8);
    // After the only line, the next call reports end of input with null.
    EXPECT_EQ(gen_read_line(f, &buffer, &capacity), nullptr);
    gen_delete(buffer);
    fclose(f);
    EXPECT_EQ(gen_read_line(nullptr, &buffer, &capacity), nullptr);
}

// Lines are trimmed at both ends, so a tab-only line becomes "". With strip_comments, everything
// from '#' on is removed before trimming, so "# only a comment" also becomes "". With skip_empty,
// lines that end up empty are dropped rather than returned.
TEST(ReadLine, TrimmedLines) {
    const std::string input = "  x = 1  # comment\n\t\n# only a comment\n  tail\t";
    struct Case {
        bool skip_empty, strip_comments;
        Lines expected;
    } cases[] = {
        {false, true, {"x = 1", "", "", "tail"}},
        {true, true, {"x = 1", "tail"}},
        {false, false, {"x = 1  # comment", "", "# only a comment", "tail"}},
        {true, false, {"x = 1  # comment", "# only a comment", "tail"}},
    };
    for (const Case& c : cases) {
        FILE* f = stream_of(input);
        char* buffer = nullptr;
        u32 capacity = 0;
        Lines got;
        while (char* line = gen_read_trimmed_line(f, &buffer, &capacity, c.skip_empty,
                                                  c.strip_comments))
            got.push_back(line);
        EXPECT_EQ(got, c.expected) << c.skip_empty << c.strip_comments;
        gen_delete(buffer);
        fclose(f);
    }
}

// Tabs, spaces and newlines all separate words. Trailing spaces after the last word give null, not
// an empty word. For the 600-character word, capacity must end up a multiple of 250 above 600, for
// example 750.
TEST(ReadWord, WordsAndGrowth) {
    std::string long_word(600, 'w');
    FILE* f = stream_of("\tab cd\n\n " + long_word + "   ");
    char* buffer = nullptr;
    u32 capacity = 0;
    EXPECT_STREQ(gen_read_word(f, &buffer, &capacity), "ab");
    EXPECT_STREQ(gen_read_word(f, &buffer, &capacity), "cd");
    char* w = gen_read_word(f, &buffer, &capacity);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(w), long_word);
    EXPECT_EQ(capacity % 250, 0u);
    EXPECT_GT(capacity, 600u);
    EXPECT_EQ(gen_read_word(f, &buffer, &capacity), nullptr);
    gen_delete(buffer);
    fclose(f);
}

TEST(ReadLongLine, AnyLength) {
    // The lengths straddle 2048 so that a line ending just before, at, or after that boundary, and
    // lines several times longer, are all covered.
    for (size_t len : {0u, 10u, 2046u, 2047u, 2048u, 5000u, 9000u}) {
        std::string line(len, 'L');
        // The repeating a..z pattern makes a piece joined in the wrong order or duplicated show up
        // as a mismatch, which identical bytes would hide.
        for (size_t i = 0; i < len; ++i) line[i] = static_cast<char>('a' + i % 26);
        FILE* f = stream_of(line + "\nend");
        char* a = gen_read_long_line(f);
        char* b = gen_read_long_line(f);
        char* c = gen_read_long_line(f);
        // Unlike gen_read_line, the result keeps its '\n'. Each call returns a separate allocation
        // that the caller frees.
        EXPECT_EQ(std::string(a), line + "\n") << len;
        EXPECT_STREQ(b, "end");
        // At end of input the result is an allocated empty string, not null; only a null stream
        // gives null.
        EXPECT_STREQ(c, "");  // the end of the input
        gen_delete(a);
        gen_delete(b);
        gen_delete(c);
        fclose(f);
    }
    EXPECT_EQ(gen_read_long_line(nullptr), nullptr);
}

TEST_F(TextFileTest, ReadWholeFiles) {
    std::string bytes("bin\0ary\r\n", 9);
    write("f", bytes);
    char* data = nullptr;
    // size starts at 99 so the test can see it being overwritten with the real length.
    u32 size = 99;
    ASSERT_EQ(gen_read_file(p("f").c_str(), &data, &size), 0);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(std::string(data, size), bytes);
    // Although the data contains a NUL, one extra terminating NUL is also placed after the last
    // byte.
    EXPECT_EQ(data[size], '\0');
    gen_delete(data);

    // A non-null value that is never dereferenced; it shows that a failure sets data to null
    // rather than leaving it alone.
    data = reinterpret_cast<char*>(this);
    EXPECT_EQ(gen_read_file(p("missing").c_str(), &data, &size), -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    // A directory has a size but cannot be read: a failure, not a short success.
    fs::create_directory(p("dir"));
    EXPECT_EQ(gen_read_file(p("dir").c_str(), &data, &size), -1);
    EXPECT_EQ(data, nullptr);

    // A file that delivers fewer bytes than its size says (sysfs reports 4096)
    // is not read in full: a failure, never a success with zeros at the end.
    const char* short_file = "/sys/devices/system/cpu/online";
    struct stat st;
    // Runs only where this sysfs file exists and reports a size of exactly 4096 bytes.
    if (stat(short_file, &st) == 0 && st.st_size == 4096) {
        EXPECT_EQ(gen_read_file(short_file, &data, &size), -1);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }

    char buf[16] = {};
    // At most the given count is read, and the result is the number of bytes read: 4 here, and 9
    // with the 16-byte buffer, since the file holds only 9.
    EXPECT_EQ(gen_read_file_into(p("f").c_str(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), bytes.substr(0, 4));
    EXPECT_EQ(gen_read_file_into(p("f").c_str(), buf, sizeof buf), 9);
    EXPECT_EQ(gen_read_file_into(p("missing").c_str(), buf, 4), -1);

    char* whole = gen_read_file_or_die(p("f").c_str());
    EXPECT_EQ(std::string(whole, 9), bytes);
    gen_delete(whole);

    write("crlf", "a\r\nb\rc\r\n\r");
    // The text variant turns CR LF into LF but keeps a lone CR, even at the very end:
    // "a\r\nb\rc\r\n\r" becomes "a\nb\rc\n\r".
    whole = gen_read_text_file_or_die(p("crlf").c_str());
    EXPECT_STREQ(whole, "a\nb\rc\n\r");
    gen_delete(whole);
}

// An empty file is treated like a missing one: both end the process with status 1 and the message
// "Cannot open file".
TEST_F(TextFileTest, ReadOrDieEndsTheProcess) {
    write("empty", "");
    // The message must reach stderr for EXPECT_EXIT to match it, so the hook saved in SetUp is put
    // back.
    gen_message_hook = saved_hook_;  // the default output, for the death test
    // The program name set here appears as the "tool: fatal:" prefix that the first pattern
    // expects.
    gen_setprogname("tool");
    for (const std::string& name : {p("empty"), p("missing")}) {
        EXPECT_EXIT(gen_read_file_or_die(name.c_str()), ::testing::ExitedWithCode(1),
                    "tool: fatal: Cannot open file '" + name + "'");
        EXPECT_EXIT(gen_read_text_file_or_die(name.c_str()), ::testing::ExitedWithCode(1),
                    "Cannot open file '" + name + "'");
    }
}

TEST_F(TextFileTest, FirstLineAndCounts) {
    write("cfg/sub/name", "first\r\nsecond\n");
    write("cfg/name", "top\n");
    write("cfg/empty", "");
    // The CR LF is removed along with the line's end, so "first\r\n" gives "first".
    char* line = gen_read_first_line(p("cfg/sub/name").c_str());
    EXPECT_STREQ(line, "first");
    gen_delete(line);
    EXPECT_EQ(gen_read_first_line(p("cfg/empty").c_str()), nullptr);
    EXPECT_EQ(gen_read_first_line(p("missing").c_str()), nullptr);

    // gen_read_file_in reads dir/sub/name. A null sub reads dir/name, and a null name takes sub as
    // the name, so both give "top". A missing file gives the default; with a null default the
    // result is null.
    struct Case {
        const char* sub;
        const char* name;
        const char* deflt;
        const char* expected;
    } cases[] = {
        {"sub", "name", "d", "first"},
        {nullptr, "name", "d", "top"},
        {"name", nullptr, "d", "top"},
        {"sub", "none", "d", "d"},
        {"sub", "none", nullptr, nullptr},
    };
    std::string dir = p("cfg");
    for (const Case& c : cases) {
        char* got = gen_read_file_in(dir.c_str(), c.sub, c.name, c.deflt);
        if (c.expected)
            EXPECT_STREQ(got, c.expected);
        else
            EXPECT_EQ(got, nullptr);
        gen_delete(got);
    }

    // A last line without a newline still counts, "\n" is one empty line, an empty file is 0
    // lines, and a missing file also gives 0.
    struct Count {
        const char* content;
        int lines;
    } counts[] = {{"a\nb", 2}, {"a\nb\n", 2}, {"", 0}, {"\n", 1}, {"a\r\nb\r\n", 2}, {"x", 1}};
    for (const Count& c : counts) {
        write("count", c.content);
        EXPECT_EQ(gen_count_lines(p("count").c_str()), c.lines) << c.content;
    }
    EXPECT_EQ(gen_count_lines(p("missing").c_str()), 0);
}

// A first line is read only from a regular file, and only up to 64 KiB: a
// FIFO (whose open would wait for a writer for good), /dev/zero (one line
// without end, directly or through a link), a directory and a longer line
// give null at once, each with a warning that names the file (once); a
// missing file says nothing.
TEST_F(TextFileTest, FirstLineOnlyFromARegularFileAndBounded) {
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", p("zero").c_str()), 0);
    write("dir/x", "");
    // 65536 'a's plus 'b' make a 65537-byte line, one over the limit. The "just" file holds
    // exactly 65536 and is still read, as checked at the end.
    write("long", std::string(64u << 10, 'a') + "b\n");
    write("just", std::string(64u << 10, 'a') + "\n");
    const struct {
        std::string path;
        const char* warning;  // null: none
    } cases[] = {
        {p("fifo"), "it is a FIFO, not a regular file"},
        {"/dev/zero", "it is a character device, not a regular file"},
        {p("zero"), "it is a character device, not a regular file"},
        {p("dir"), "it is a directory, not a regular file"},
        {p("long"), "its first line is longer than 65536 bytes"},
        {p("missing"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        g_messages.clear();
        EXPECT_EQ(gen_read_first_line(c.path.c_str()), nullptr);
        // Warnings arrive with code 4 in the form "Ignoring <path>: <reason>"; a missing file must
        // leave g_messages empty.
        EXPECT_EQ(g_messages, c.warning ? "4:Ignoring " + c.path + ": " + c.warning : "");
    }
    // Said once per file and reason, however often the file is looked at.
    g_messages.clear();
    // The FIFO was already reported above, so this second look stays silent.
    EXPECT_EQ(gen_read_first_line(p("fifo").c_str()), nullptr);
    EXPECT_EQ(g_messages, "");
    char* line = gen_read_first_line(p("just").c_str());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(strlen(line), size_t(64u << 10));
    gen_delete(line);
}

TEST_F(TextFileTest, Words) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
        bool null_result;
    } cases[] = {
        {"  ab\tc  ", {"ab", "c"}, false},
        {"one", {"one"}, false},
        {"a\nb\r\nc\vd\fe", {"a", "b", "c", "d", "e"}, false},
        {"   ", {}, false},
        {"", {}, true},
        {nullptr, {}, true},
    };
    for (const Case& c : cases) {
        u32 count = 99;
        // count starts at 99 so every case checks that it is overwritten, also with 0 when the
        // result is null. Any non-null result is a null-terminated array, which the loop below
        // walks.
        char** words = gen_split_words(c.text, &count);
        EXPECT_EQ(words == nullptr, c.null_result) << (c.text ? c.text : "(null)");
        EXPECT_EQ(count, c.words.size());
        if (words) {
            std::vector<std::string> got;
            for (char** w = words; *w; ++w) got.push_back(*w);
            EXPECT_EQ(got, c.words);
        }
        gen_free_words(words, count);
    }

    write("words", "alpha beta\n gamma\n");
    u32 count = 0;
    char** words = gen_read_words_file(p("words").c_str(), &count);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(words[2], "gamma");
    EXPECT_EQ(words[3], nullptr);
    gen_free_words(words, -1);
    count = 7;
    // A missing file resets count to 0 as well as returning null.
    EXPECT_EQ(gen_read_words_file(p("missing").c_str(), &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(gen_read_words_file(nullptr, &count), nullptr);
}

TEST_F(TextFileTest, AppendFormatted) {
    EXPECT_EQ(gen_write_file_printf(p("log").c_str(), "first %d\n", 1), 0);
    // %I64x takes a 64-bit value, so (i64)255 prints as "ff". The file was opened for appending,
    // so the second call adds to the first.
    EXPECT_EQ(gen_write_file_printf(p("log").c_str(), "second %I64x %s\n", (i64)255, "s"), 0);
    EXPECT_EQ(read("log"), "first 1\nsecond ff s\n");
    EXPECT_EQ(gen_write_file_printf(p("nodir/log").c_str(), "x"), -1);
    // A write that fails is no success.
    FullDeviceNode full(root_);
    // Runs only when a full-device node could be set up in root_. A write that the device rejects
    // must give -1.
    if (full.ok()) {
        EXPECT_EQ(gen_write_file_printf(full.path().c_str(), "x\n"), -1);
    }
}

TEST_F(TextFileTest, CopyToStream) {
    // A CR LF pair split across the copy's 8192-byte pieces.
    std::string content(8191, 'a');
    content += "\r\nz\rq\r\n";
    write("src", content);

    FILE* out = tmpfile();
    ASSERT_EQ(gen_copy_file_to_stream(p("src").c_str(), out), 0);
    EXPECT_EQ(ftell(out), static_cast<long>(content.size()));
    rewind(out);
    std::string got(content.size(), '\0');
    EXPECT_EQ(fread(got.data(), 1, got.size(), out), content.size());
    EXPECT_EQ(got, content);
    fclose(out);

    out = tmpfile();
    ASSERT_EQ(gen_copy_text_file_to_stream(p("src").c_str(), out), 0);
    std::string expected(8191, 'a');
    expected += "\nz\rq\n";
    EXPECT_EQ(ftell(out), static_cast<long>(expected.size()));
    rewind(out);
    got.assign(expected.size(), '\0');
    EXPECT_EQ(fread(got.data(), 1, got.size(), out), expected.size());
    EXPECT_EQ(got, expected);
    fclose(out);

    write("cr_at_end", "x\r");
    out = tmpfile();
    ASSERT_EQ(gen_copy_text_file_to_stream(p("cr_at_end").c_str(), out), 0);
    // A CR as the file's last byte has no LF to pair with, so it is kept and "x\r" copies as 2
    // bytes.
    EXPECT_EQ(ftell(out), 2);
    fclose(out);

    // A read error is reported, not taken for the end of the file.
    fs::create_directory(p("dir"));
    out = tmpfile();
    // A directory can be opened but not read; that read error must give -1, not a short copy
    // reported as success.
    EXPECT_EQ(gen_copy_file_to_stream(p("dir").c_str(), out), -1);
    EXPECT_EQ(gen_copy_file_to_stream(p("missing").c_str(), out), -1);
    EXPECT_EQ(gen_copy_file_to_stream(p("src").c_str(), nullptr), -1);
    fclose(out);
    FullDeviceNode full(root_);
    if (FILE* f = full.ok() ? fopen(full.path().c_str(), "w") : nullptr) {
        EXPECT_EQ(gen_copy_file_to_stream(p("src").c_str(), f), -1);
        fclose(f);
    }
}

TEST_F(TextFileTest, ArchiveKinds) {
    struct Case {
        std::string start;
        int kind;
        bool reported;
    } cases[] = {
        {"!<arch>\nrest", GEN_ARCHIVE_AR, false},
        {"<aiaff>\nrest", GEN_ARCHIVE_AIAFF, false},
        {"!<elfa>\nrest", GEN_ARCHIVE_ELFA, false},
        {"!<arch64>\nrest", GEN_ARCHIVE_AR64, false},  // first four bytes as "!<arch>\n"
        {"!<arch>\r\nrest", GEN_ARCHIVE_CRLF_DAMAGED, true},
        {"!<arch64>\r\n", GEN_ARCHIVE_CRLF_DAMAGED, true},
        {"<aiaff>\r\n", GEN_ARCHIVE_CRLF_DAMAGED, true},
        {"!<arXYZ>\n", GEN_ARCHIVE_UNKNOWN_MAGIC, false},
        {"\x7f" "ELF\x02\x01", GEN_ARCHIVE_NONE, false},
        {"!<a", GEN_ARCHIVE_NONE, false},
        {"", GEN_ARCHIVE_NONE, false},
    };
    for (const Case& c : cases) {
        g_messages.clear();
        // The kind is read at the current position, which is kept.
        FILE* f = stream_of("pre" + c.start);
        // Skipping the three "pre" bytes shows that detection starts at the current position, and
        // ftell must still be 3 afterwards.
        fseek(f, 3, SEEK_SET);
        EXPECT_EQ(gen_archive_kind(f, "lib.a"), c.kind) << c.start;
        EXPECT_EQ(ftell(f), 3);
        // Only the CR-damaged kinds send a message; every other case must stay silent.
        EXPECT_EQ(!g_messages.empty(), c.reported) << c.start;
        fclose(f);
    }
    EXPECT_EQ(gen_archive_kind(nullptr, "x"), GEN_ARCHIVE_NONE);

    g_messages.clear();
    FILE* f = stream_of("!<elfa>\r\n");
    // With a null name the message shows '<unknown>' and uses code 3, as the exact text below
    // checks.
    EXPECT_EQ(gen_archive_kind(f, nullptr), GEN_ARCHIVE_CRLF_DAMAGED);
    fclose(f);
    EXPECT_EQ(g_messages,
              "3:archive file '<unknown>' has had carriage-returns (\\r)\n\tinserted before "
              "new-lines (\\n) and is unusable.\n\tNOTE: This can be caused by some Windows "
              "archive managers, which\n\tcan corrupt binary files unless automatic CR/LF "
              "conversion is\n\texplicitly disabled.\n");

    // Only the exact four bytes 0x7f 'E' 'L' 'F' at the start give 1. Three of them, or the same
    // bytes in another order, give 0, and the stream is left at position 0 in every case.
    struct Elf {
        std::string bytes;
        int expected;
    } elves[] = {{"\x7f" "ELF", 1}, {"\x7f" "ELFxyz", 1}, {"\x7f" "EL", 0}, {"ELF\x7f", 0}};
    for (const Elf& e : elves) {
        FILE* s = stream_of(e.bytes);
        EXPECT_EQ(gen_is_elf_stream(s), e.expected);
        EXPECT_EQ(ftell(s), 0);
        fclose(s);
    }
    EXPECT_EQ(gen_is_elf_stream(nullptr), 0);
}

}  // namespace
