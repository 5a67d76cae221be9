// Process and host services: environment, liveness, command lines, quoting,
// response files, processor count, path identity.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/gen_mem.h"
#include "base/gen_process.h"

namespace {

// Turns an owned string into a value and frees it with gen_delete, so callers can't leak it; a
// null result becomes "<null>", which shows up in the failed expectation instead of crashing the
// test.
std::string take(char* s) {
    std::string r = s ? s : "<null>";
    gen_delete(s);
    return r;
}

// The process id in the name keeps concurrent runs of the suite from using each other's files.
std::string temp_path(const char* stem) {
    return std::string(testing::TempDir()) + stem + std::to_string(getpid());
}

// The file is written in binary mode, so the "\r\n" line endings used by the response-file test
// reach the file unchanged. ASSERT_NE here only returns from this helper; the calling test carries
// on.
void write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

}  // namespace

TEST(Environment, GetSetAndDefaults) {
    ASSERT_TRUE(gen_setenv("TWK_TEST_ENV", ""));
    EXPECT_STREQ(gen_getenv("TWK_TEST_ENV", "d"), "d");  // empty counts as unset
    EXPECT_EQ(gen_getenv_nonempty("TWK_TEST_ENV"), nullptr);
    ASSERT_TRUE(gen_setenv("TWK_TEST_ENV", "v"));
    EXPECT_STREQ(gen_getenv("TWK_TEST_ENV", "d"), "v");
    EXPECT_STREQ(gen_getenv_nonempty("TWK_TEST_ENV"), "v");
    ASSERT_TRUE(gen_setenv("TWK_TEST_ENV", nullptr));  // null value removes it
    EXPECT_EQ(std::getenv("TWK_TEST_ENV"), nullptr);
    EXPECT_FALSE(gen_setenv("", "x"));
    EXPECT_FALSE(gen_setenv(nullptr, "x"));
    EXPECT_EQ(gen_getenv_nonempty(""), nullptr);
}

TEST(Process, AliveForSelfNotForEndedChild) {
    EXPECT_TRUE(gen_process_alive(static_cast<u32>(gen_getpid())));
    EXPECT_TRUE(gen_process_alive(1));  // init exists even when we may not signal it
    pid_t child = fork();
    if (child == 0) _exit(0);
    // Ended but not reaped yet (a zombie): it runs no more, so it is gone.
    siginfo_t info;
    // With WNOWAIT, waitid returns once the child has exited but leaves it unreaped, so the first
    // check below sees a zombie and not a missing process.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(gen_process_alive(static_cast<u32>(child)));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(gen_process_alive(static_cast<u32>(child)));
    EXPECT_FALSE(gen_process_alive(0));
}

TEST(Process, RunCommandGivesExitStatus) {
    char ok[] = "exit 0";
    char seven[] = "exit 7";
    char loud[] = "echo should-not-appear";
    EXPECT_EQ(gen_run_command(ok), 0);
    EXPECT_EQ(gen_run_command(seven), 7);
    testing::internal::CaptureStdout();
    // With the flags "q" the command's own output must not reach stdout, which the capture around
    // it checks.
    EXPECT_EQ(gen_run_command_flags(loud, "q"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gen_run_command(nullptr), -1);  // no process: a failure, not garbage
}

// Each case goes through the shell and back: printf %s writes the quoted argument with no added
// newline, and the file is then compared byte for byte with the original. The cases cover spaces,
// single and double quotes, a trailing backslash, escaped quotes, expansions with a glob, and a
// bare pair of quotes.
TEST(Process, QuotedArgumentsSurviveTheShell) {
    const char* cases[] = {"a b", "it's", "\"q\"", "back\\slash\\", "two\\\\\"x", "$HOME `id` *", "''"};
    for (const char* arg : cases) {
        std::string out = temp_path("quote");
        std::string cmd = "printf %s " + take(gen_quote_arg(arg)) + " > " + out;
        // gen_run_command takes a mutable char*, so the command is copied into a writable buffer
        // that ends in NUL.
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back('\0');
        ASSERT_EQ(gen_run_command(line.data()), 0) << cmd;
        FILE* f = std::fopen(out.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[256] = {};
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        std::remove(out.c_str());
        EXPECT_EQ(std::string(buf, n), arg) << cmd;
    }
    EXPECT_EQ(take(gen_quote_arg("")), "");
}

TEST(Process, WaitReadableReportsElapsedOrTimeout) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The -1 entry sits beside a real socket; the call must still wait on sv[0] and not fail.
    int socks[] = {-1, sv[0]};
    EXPECT_EQ(gen_wait_readable(30, 2, socks), 30u);  // nothing to read
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // Once one byte is pending, the wait ends early, so the elapsed time is below the 5000 limit.
    u32 r = gen_wait_readable(5000, 2, socks);
    EXPECT_GE(r, 1u);
    EXPECT_LT(r, 5000u);
    close(sv[0]);
    close(sv[1]);
}

TEST(ResponseFiles, ExpandSkipsEmptyLinesAndRemovesWhenAsked) {
    std::string keep = temp_path("atat_keep");
    std::string gone = temp_path("atat_gone");
    // The blank "\r\n" line is skipped and "  b" arrives as "b", so surrounding whitespace and CR
    // are stripped.
    write_file(keep, "a\r\n\r\n  b\n");
    // "-remove_atatfile" is not passed on as an argument; it asks for the file to be deleted after
    // it is read.
    write_file(gone, "-remove_atatfile\nc\n");
    std::string a1 = "@@" + keep, a2 = "@@" + gone;
    char prog[] = "prog", mid[] = "mid", last[] = "last";
    char* argv[] = {prog, a1.data(), mid, a2.data(), last, nullptr};
    int argc = 0;
    char** out = gen_expand_response_files(argv, 5, &argc);
    // Five inputs grow to six: "@@keep" gives two arguments and "@@gone" gives one.
    ASSERT_EQ(argc, 6);
    std::vector<std::string> got(out, out + argc);
    EXPECT_EQ(got, (std::vector<std::string>{"prog", "a", "b", "mid", "c", "last"}));
    EXPECT_EQ(out[argc], nullptr);
    EXPECT_EQ(access(keep.c_str(), F_OK), 0);
    EXPECT_NE(access(gone.c_str(), F_OK), 0);
    std::remove(keep.c_str());
    EXPECT_STREQ(argv[1], a1.c_str());  // the caller's array is untouched
    gen_delete(out);
}

TEST(ResponseFiles, MissingFileLeavesTheArgument) {
    char prog[] = "prog", missing[] = "@@/nonexistent/dir/file";
    char* argv[] = {prog, missing, nullptr};
    int argc = 0;
    char** out = gen_expand_response_files(argv, 2, &argc);
    // When a file can't be read, the caller's own array comes back, so the test frees nothing.
    EXPECT_EQ(out, argv);
    EXPECT_EQ(argc, 2);
}

TEST(ResponseFiles, WriteThenExpandRoundTrips) {
    char a0[] = "tool", a1[] = "-x", a2[] = "with space";
    char* args[] = {a0, a1, a2, nullptr};
    // A limit the arguments fit within comes back unchanged, and the array is left as it was.
    EXPECT_EQ(gen_write_response_file(args, 1000), 1000);  // short enough: nothing written
    EXPECT_EQ(args[0], a0);

    // With a limit of 5 the arguments are moved to a file. The return value is then a pointer to
    // an "@@" argument, and the array is cut short after its first entry.
    intptr_t r = gen_write_response_file(args, 5);
    ASSERT_NE(r, 5);
    char* atat = reinterpret_cast<char*>(r);
    ASSERT_EQ(std::strncmp(atat, "@@", 2), 0);
    EXPECT_EQ(args[1], nullptr);
    std::string file = atat + 2;

    char prog[] = "prog";
    char* argv[] = {prog, atat, nullptr};
    int argc = 0;
    char** out = gen_expand_response_files(argv, 2, &argc);
    std::vector<std::string> got(out, out + argc);
    EXPECT_EQ(got, (std::vector<std::string>{"prog", "tool", "-x", "with space"}));
    EXPECT_NE(access(file.c_str(), F_OK), 0);  // removed after reading
    gen_delete(out);
    gen_delete(atat);
}

TEST(Host, ProcessorCountFromEnvironment) {
    const int system = gen_num_host_processors();
    EXPECT_GE(system, 1);
    // The value is read as a number with a base prefix: "0x10" gives 16. Zero, or an unset
    // variable, falls back to the system's count.
    gen_setenv("TWK_NUM_HOST_PROCESSORS", "0x10");
    EXPECT_EQ(gen_num_host_processors(), 16);
    gen_setenv("TWK_NUM_HOST_PROCESSORS", "0");
    EXPECT_EQ(gen_num_host_processors(), system);
    gen_setenv("TWK_NUM_HOST_PROCESSORS", nullptr);
    EXPECT_EQ(gen_num_host_processors(), system);
}

TEST(Host, SizesAndSpace) {
    std::string f = temp_path("size");
    write_file(f, "12345");
    EXPECT_EQ(gen_file_size(f.c_str()), 5);
    EXPECT_EQ(gen_truncate_file(f.c_str(), 2), 0);
    EXPECT_EQ(gen_file_size(f.c_str()), 2);
    std::remove(f.c_str());
    EXPECT_EQ(gen_file_size(f.c_str()), -1);
    EXPECT_EQ(gen_truncate_file(f.c_str(), 2), -1);
    EXPECT_GT(gen_disk_free_bytes("/"), 0u);
    EXPECT_EQ(gen_disk_free_bytes("/nonexistent/dir"), 0u);
    EXPECT_GT(gen_total_physical_memory(), 0u);
    i64 t = 0;
    EXPECT_EQ(gen_time(&t), t);
    EXPECT_GT(t, 1700000000);
}

TEST(Host, PathIdentityOfTwoSpellings) {
    // Two spellings that lead to the same file must give equal identities. Only the copy is freed
    // here, with gen_delete.
    const u32* a = gen_path_identity("/tmp/x/../file");
    ASSERT_NE(a, nullptr);
    u32* copy = gen_path_identity_copy(a);
    const u32* b = gen_path_identity("/tmp/./file");
    EXPECT_TRUE(gen_path_identity_equal(copy, b));
    const u32* c = gen_path_identity("/tmp/other");
    EXPECT_FALSE(gen_path_identity_equal(copy, c));
    EXPECT_FALSE(gen_path_identity_equal(copy, nullptr));
    gen_delete(copy);
}
