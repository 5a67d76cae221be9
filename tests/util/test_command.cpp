// Child processes: argument vectors, launching with pipes, output collection,
// waiting, exit status, input, environment and termination. The children are
// /bin/sh and standard tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "util/ut_command.h"
#include "util/ut_spawn.h"
#include "util/ut_tick.h"

namespace {

// Copies the first count entries into strings and also checks that argv[count] is the null
// terminator, so every split result is checked for both its words and its end marker.
std::vector<std::string> words(char** argv, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(argv[i]);
    EXPECT_EQ(argv[count], nullptr);
    return out;
}

using Words = std::vector<std::string>;

// One input line, the dash and escapes flags passed to ut_string_to_argv, and the words expected
// back.
struct SplitCase {
    const char* text;
    bool dash;
    bool escapes;
    Words expected;
};

TEST(ArgVectors, SplitsAtBlanksOutsideQuotes) {
    const SplitCase cases[] = {
        {"a \"b c\" d'e f'", false, false, {"a", "b c", "de f"}},
        {"a \"b c\" d'e f'", true, false, {"-a", "b c", "de f"}},
        {"   \t  ", false, false, {}},
        {"", true, false, {}},
        {"  x\t\ty  ", false, false, {"x", "y"}},
        {"'say \"hi\"' \"it's\"", false, false, {"say \"hi\"", "it's"}},
        {"a\\tb c\\ d", false, false, {"a\\tb", "c\\ d"}},
        {"a\\tb c\\ d", false, true, {"a\tb", "c d"}},
        {"trailing\\", false, false, {"trailing\\"}},
    };
    for (const SplitCase& c : cases) {
        // n starts at -1, so a call that never sets the count cannot pass as an empty result.
        int n = -1;
        char** argv = ut_string_to_argv(c.text, &n, c.dash, c.escapes);
        EXPECT_EQ(words(argv, n), c.expected) << c.text;
        ut_argv_free(argv);
    }
    int n = -1;
    // A null text gives count 0 and a vector holding only the terminator, which still has to be
    // freed.
    char** none = ut_string_to_argv(nullptr, &n, false, false);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(none[0], nullptr);
    ut_argv_free(none);
}

TEST(ArgVectors, EditingOperations) {
    int n = 0;
    char** argv = ut_string_to_argv("prog -o out -v", &n, false, false);
    // argv and n go by address because each insert grows the vector. The index n places "last"
    // after the final entry.
    ut_argv_insert(&argv, &n, 1, "first");
    ut_argv_insert(&argv, &n, n, "last");
    EXPECT_EQ(words(argv, n), (Words{"prog", "first", "-o", "out", "-v", "last"}));

    // Takes out the option and the entry after it, so n drops by 2. The value comes back as its
    // own allocation, freed here with gen_free.
    char* value = ut_argv_remove_option_value(argv, &n, "-o");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "out");
    gen_free(value);
    EXPECT_EQ(words(argv, n), (Words{"prog", "first", "-v", "last"}));

    // The option as the last entry has no value: nothing changes.
    EXPECT_EQ(ut_argv_remove_option_value(argv, &n, "last"), nullptr);
    // The failed call above left the count at 4.
    EXPECT_EQ(n, 4);
    // Returns true only while the option is present, so a second removal of "-v" reports false.
    EXPECT_TRUE(ut_argv_remove_option(argv, &n, "-v"));
    EXPECT_FALSE(ut_argv_remove_option(argv, &n, "-v"));
    EXPECT_EQ(words(argv, n), (Words{"prog", "first", "last"}));

    const char* more[] = {"x", "y", nullptr};
    // Inserts a null-terminated array at the index. A null array leaves the vector as it was.
    ut_argv_insert_all(&argv, &n, 0, more);
    ut_argv_insert_all(&argv, &n, 0, nullptr);
    EXPECT_EQ(words(argv, n), (Words{"x", "y", "prog", "first", "last"}));

    // The copy outlives the freed original and keeps all five words.
    char** copy = ut_argv_dup(argv, n);
    ut_argv_free(argv);
    EXPECT_EQ(words(copy, n), (Words{"x", "y", "prog", "first", "last"}));
    // The pointer is kept because the test frees the removed string itself after ut_argv_remove
    // takes it out of the vector.
    char* dropped = copy[0];
    ut_argv_remove(copy, &n, 0);
    gen_free(dropped);
    EXPECT_EQ(words(copy, n), (Words{"y", "prog", "first", "last"}));
    ut_argv_free(copy);
    ut_argv_free(nullptr);

    // ut_prefix_dash replaces the string through the pointer, so t is heap memory from gen_strdup
    // and is freed afterwards.
    char* t = gen_strdup("opt");
    ut_prefix_dash(&t);
    EXPECT_STREQ(t, "-opt");
    gen_free(t);

    // With dash set the first word becomes "-a". Escapes are decoded, so "d\\x41" ends as "dA";
    // the quoted word stays whole, giving three entries.
    UTStringList* list = ut_string_to_list("a 'b c' d\\x41", true);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 3u);
    EXPECT_STREQ(list->head()->text.c_str(), "-a");
    EXPECT_STREQ(list->tail()->text.c_str(), "dA");
    delete list;
    // Blank input gives no list at all rather than an empty one.
    EXPECT_EQ(ut_string_to_list("   ", false), nullptr);

    // The limit falls between 31999 characters, still accepted, and 32000, reported as too long.
    EXPECT_FALSE(ut_command_line_too_long(std::string(31999, 'a').c_str()));
    EXPECT_TRUE(ut_command_line_too_long(std::string(32000, 'a').c_str()));
}

// Runs argv with its output collected and waits for it.
std::string runCollect(UTCommand& cmd, int* status = nullptr) {
    cmd.setCollectStdout(true);
    EXPECT_TRUE(cmd.start());
    // -1 waits with no time limit.
    EXPECT_TRUE(cmd.wait(-1));
    if (status) *status = cmd.exitStatus();
    int n = 0;
    // stdoutText returns an allocated copy and its length. The string is built from the length, so
    // zero bytes in the output are kept.
    char* text = cmd.stdoutText(&n);
    std::string s(text, (size_t)n);
    gen_free(text);
    return s;
}

// Runs script through /bin/sh -c. The caller owns the returned command.
UTCommand* shell(const char* script) {
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    return new UTCommand(const_cast<char* const*>(argv), -1);
}

TEST(UTCommand, CollectsLargeOutputAndTurnsCrLfIntoLf) {
    // 10000 lines of 10 bytes each: the collected output must be exactly 100000 bytes, checked
    // line by line.
    std::unique_ptr<UTCommand> big(shell("yes abcdefghi | head -n 10000"));
    std::string out = runCollect(*big);
    ASSERT_EQ(out.size(), 100000u);
    for (size_t i = 0; i < out.size(); i += 10) ASSERT_EQ(out.substr(i, 10), "abcdefghi\n") << i;

    std::unique_ptr<UTCommand> crlf(shell("printf 'x\\r\\ny\\r\\nz\\r'"));
    // Only a CR followed by LF is turned into LF; the lone CR at the end stays.
    EXPECT_EQ(runCollect(*crlf), "x\ny\nz\r");
}

TEST(UTCommand, ExitStatusOfCodeAndSignal) {
    struct {
        const char* script;
        int status;
    } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -9 $$", 128 + 9}, {"exit 255", 255}};
    for (auto& c : cases) {
        std::unique_ptr<UTCommand> cmd(shell(c.script));
        // The -7 preset makes a status that was never written fail the check.
        int status = -7;
        runCollect(*cmd, &status);
        EXPECT_EQ(status, c.status) << c.script;
        // After the wait, the command reports itself as not executing, and poll(0) finds nothing
        // running.
        EXPECT_FALSE(cmd->isExecuting());
        EXPECT_FALSE(cmd->poll(0));
    }
}

TEST(UTCommand, WaitWithALimitThenWithout) {
    std::unique_ptr<UTCommand> cmd(shell("sleep 1; echo done"));
    cmd->setCollectStdout(true);
    ASSERT_TRUE(cmd->start());
    // The 200 ms limit ends while the child still sleeps, so the wait returns false and the child
    // keeps running.
    EXPECT_FALSE(cmd->wait(200));
    EXPECT_TRUE(cmd->isExecuting());
    EXPECT_TRUE(cmd->wait(-1));
    EXPECT_EQ(cmd->exitStatus(), 0);
    int n;
    EXPECT_EQ(std::string(cmd->stdoutData(&n)).substr(0, 5), "done\n");
    EXPECT_FALSE(cmd->wait(-1));  // nothing runs any more
}

TEST(UTCommand, OutputStaysCollectedUntilBothPipesEnd) {
    // The shell exits at once; its background child keeps the pipes open.
    std::unique_ptr<UTCommand> cmd(shell("(sleep 0.3; echo late; echo err >&2) & echo early"));
    cmd->setCollectStdout(true);
    cmd->setCollectStderr(true);
    ASSERT_TRUE(cmd->start());
    // The wait returns once the shell exits, but collection goes on until both pipes reach end of
    // file. That is why "late" and "err", written 0.3 s later, are still captured.
    ASSERT_TRUE(cmd->wait(-1));
    int n = 0;
    const char* out = cmd->stdoutData(&n);
    EXPECT_EQ(std::string(out, (size_t)n), "early\nlate\n");
    const char* err = cmd->stderrData(&n);
    EXPECT_EQ(std::string(err, (size_t)n), "err\n");
}

TEST(UTCommand, StderrIntoStdout) {
    std::unique_ptr<UTCommand> cmd(shell("echo out; echo err >&2"));
    cmd->setCollectStderr(true);
    // With stderr merged into stdout there is no separate stderr handle or text, even though
    // stderr collection was requested.
    cmd->setStderrToStdout(true);
    std::string out = runCollect(*cmd);
    EXPECT_EQ(cmd->stderrHandle(), nullptr);
    EXPECT_EQ(out, "out\nerr\n");
    char* none = cmd->stderrText(nullptr);
    EXPECT_EQ(none, nullptr);
}

TEST(UTCommand, ArgumentsReachTheChildUnchanged) {
    // The script prints each positional argument in brackets; "sh" becomes $0. The arguments cover
    // blanks, quotes, a trailing backslash, backslashes before a quote, an empty string, "&amp"
    // and a tab.
    const char* argv[] = {"/bin/sh", "-c", "for a; do printf '[%s]' \"$a\"; done", "sh",
                          "plain", "a b", "x\"y", "dir\\", "a\\\\\"b c", "", "&amp", "tab\there", nullptr};
    for (bool ampersand : {true, false}) {
        UTCommand cmd(const_cast<char* const*>(argv), -1);
        if (!ampersand) cmd.setNoAmpersandQuoting();
        EXPECT_EQ(runCollect(cmd), "[plain][a b][x\"y][dir\\][a\\\\\"b c][][&amp][tab\there]");
    }
    // setNoAmpersandQuoting on one command leaves the process-wide setting reported by
    // ut_ampersand_quoting() on.
    EXPECT_TRUE(ut_ampersand_quoting());
}

TEST(UTCommand, EnvironmentDirectoryAndLibraryPath) {
    setenv("TWK_CMD_TEST_OLD", "inherited", 1);
    setenv("TWK_CMD_TEST_KEEP", "kept", 1);
    std::unique_ptr<UTCommand> cmd(shell("echo $TWK_CMD_TEST_NEW,$TWK_CMD_TEST_OLD,$TWK_CMD_TEST_KEEP; pwd"));
    // addEnvironment adds new variables and overrides inherited ones; other inherited variables
    // such as TWK_CMD_TEST_KEEP pass through unchanged.
    cmd->addEnvironment("TWK_CMD_TEST_NEW", "added");
    cmd->addEnvironment("TWK_CMD_TEST_OLD", "replaced");
    cmd->setDirectory("/");
    EXPECT_EQ(runCollect(*cmd), "added,replaced,kept\n/\n");

    // With the variable unset, setAddLibraryPath yields "/bin" alone. With a value already
    // present, "/bin" is appended after a ':'.
    unsetenv("LD_LIBRARY_PATH");
    std::unique_ptr<UTCommand> lib(shell("echo $LD_LIBRARY_PATH"));
    lib->setAddLibraryPath();
    EXPECT_EQ(runCollect(*lib), "/bin\n");
    setenv("LD_LIBRARY_PATH", "/opt/lib", 1);
    std::unique_ptr<UTCommand> lib2(shell("echo $LD_LIBRARY_PATH"));
    lib2->setAddLibraryPath();
    EXPECT_EQ(runCollect(*lib2), "/opt/lib:/bin\n");
    // Unset again so the variable does not reach later tests.
    unsetenv("LD_LIBRARY_PATH");
}

TEST(UTCommand, InputLargerThanThePipesWhileOutputFlows) {
    // head echoes what it reads; both directions are larger than a pipe holds.
    std::unique_ptr<UTCommand> cmd(shell("head -c 300000"));
    cmd->setWantStdin(true);
    cmd->setCollectStdout(true);
    ASSERT_TRUE(cmd->start());
    std::string text(300000, 0);
    // A 23-letter cycle makes any dropped, repeated or shifted block show up in the comparison.
    for (size_t i = 0; i < text.size(); ++i) text[i] = (char)('a' + i % 23);
    EXPECT_TRUE(cmd->writeInput(text.data(), (int)text.size()));
    EXPECT_TRUE(cmd->writeInput("", 0));
    ASSERT_TRUE(cmd->wait(-1));
    int n;
    const char* out = cmd->stdoutData(&n);
    ASSERT_EQ(n, 300000);
    EXPECT_TRUE(std::string(out, (size_t)n) == text);
    // The child has gone: writing fails instead of raising a signal.
    EXPECT_FALSE(cmd->writeInputText("more"));
}

TEST(UTCommand, LinesOfTheOutput) {
    // "one" and "two" arrive 0.2 s apart, and "tail" ends without a newline.
    std::unique_ptr<UTCommand> cmd(shell("echo one; sleep 0.2; echo two; printf tail"));
    cmd->setCollectStdout(true);
    ASSERT_TRUE(cmd->start());
    // Waits up to 5000 ms for a complete line and returns it without its newline, as an allocation
    // freed at the end.
    char* l1 = cmd->readStdoutLine(5000);
    ASSERT_NE(l1, nullptr);
    EXPECT_STREQ(l1, "one");
    char* l2 = cmd->readStdoutLine(5000);
    ASSERT_NE(l2, nullptr);
    EXPECT_STREQ(l2, "two");
    ASSERT_TRUE(cmd->wait(-1));
    EXPECT_EQ(cmd->readStdoutLine(0), nullptr);  // no complete line left
    // nextStdoutLine, unlike readStdoutLine, also returns the unterminated remainder as a final
    // line.
    char* rest = cmd->nextStdoutLine(0);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "tail");
    gen_free(l1);
    gen_free(l2);
    gen_free(rest);
}

TEST(UTCommand, DestroyingTerminatesTheChildUnlessToldOtherwise) {
    // exec: the child killed is the sleep itself, not a shell whose orphaned
    // sleep would hold the test's output open.
    UTCommand* cmd = shell("exec sleep 30");
    ASSERT_TRUE(cmd->start());
    int pid = ut_get_process_id(cmd, true);
    ASSERT_GT(pid, 0);
    // Deleting a running command kills and reaps its child, so kill(pid, 0) then fails.
    delete cmd;
    EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped

    UTCommand* keep = shell("exec sleep 30");
    ASSERT_TRUE(keep->start());
    // After setFlag(false), deleting the command leaves the child running. The test then reaps it
    // itself with ut_wait_for_child.
    keep->setFlag(false);
    pid = ut_get_process_id(keep, false);
    delete keep;
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_TRUE(ut_wait_for_child(pid, "sleeper", 0, false, true, nullptr));
    EXPECT_EQ(kill(pid, 0), -1);

    // exec: the process killed is the one holding the pipes.
    UTCommand* term = shell("exec sleep 30");
    term->setCollectStdout(true);
    ASSERT_TRUE(term->start());
    // terminate reports true for a running child, which ends with 128 + SIGKILL. Once the child
    // has ended, terminate reports false.
    EXPECT_TRUE(term->terminate());
    ASSERT_TRUE(term->wait(5000));
    EXPECT_EQ(term->exitStatus(), 128 + SIGKILL);
    EXPECT_FALSE(term->terminate());
    delete term;
}

TEST(UTCommand, StartFailuresLeaveNothingRunning) {
    UTCommand missing("/nonexistent/program arg");
    missing.setCollectStdout(true);
    // A program that cannot be started makes start return false and leaves nothing executing. A
    // null command line fails the same way.
    EXPECT_FALSE(missing.start());
    EXPECT_FALSE(missing.isExecuting());
    EXPECT_FALSE(missing.poll(0));
    UTCommand empty((const char*)nullptr);
    EXPECT_FALSE(empty.start());
}

TEST(UTCommand, ArgumentEditingAndAccessors) {
    // Trace: [echo, a] → append c → [echo, a, c] → insert b at 2 → [echo, a, b, c] → replace 1
    // with A → [echo, A, b, c]. Index 9 and a null argument are ignored, so argc stays 4.
    UTCommand cmd("/bin/echo a");
    cmd.appendArg("c");
    cmd.insertArg("b", 2);
    cmd.replaceArg("A", 1);
    cmd.replaceArg("ignored", 9);
    cmd.appendArg(nullptr);
    EXPECT_STREQ(cmd.program(), "/bin/echo");
    EXPECT_EQ(cmd.argc(), 4);
    EXPECT_EQ(runCollect(cmd), "A b c\n");
}

TEST(UTCommand, SkipFirstCharacterOfTheProgram) {
    const char* argv[] = {"@/bin/echo", "hi", nullptr};
    UTCommand cmd(const_cast<char* const*>(argv), -1);
    // The leading '@' is dropped from the program path before launching, so /bin/echo runs.
    cmd.setSkipFirstChar(true);
    EXPECT_EQ(runCollect(cmd), "hi\n");
}

TEST(UTCommand, ExitStatusWhileRunningIsAnAssertion) {
    // Asking for the exit status while the child runs fails an assertion, which exits the process
    // with code 1 and the quoted message.
    EXPECT_EXIT(
        {
            UTCommand* cmd = shell("sleep 1");
            cmd->start();
            cmd->exitStatus();
        },
        ::testing::ExitedWithCode(1), "assertion: !_is_executing");
}

TEST(RunCommand, CaptureAndOutput) {
    char* out = nullptr;
    char* err = nullptr;
    int outLen = 0, errLen = 0, status = -1;
    // Both streams are captured separately, with lengths matching the strings, and the exit code 4
    // comes back as the status.
    ASSERT_TRUE(ut_run_command_capture("/bin/sh -c 'echo o; echo e >&2; exit 4'", &out, &err, &outLen, &errLen,
                                       &status));
    EXPECT_STREQ(out, "o\n");
    EXPECT_STREQ(err, "e\n");
    EXPECT_EQ(outLen, 2);
    EXPECT_EQ(errLen, 2);
    EXPECT_EQ(status, 4);
    gen_free(out);
    gen_free(err);

    UTString result;
    bool hadStderr = false;
    // With the fifth argument true, stderr text is placed ahead of stdout in the result, and
    // hadStderr is set. With it false, only stdout is returned and hadStderr stays false.
    ASSERT_TRUE(ut_run_command_output(&result, "/bin/sh -c 'echo o; echo e >&2'", true, true, &hadStderr, &status));
    EXPECT_STREQ(result.c_str(), "e\no\n");
    EXPECT_TRUE(hadStderr);
    ASSERT_TRUE(ut_run_command_output(&result, "/bin/sh -c 'echo o; echo e >&2'", true, false, &hadStderr, &status));
    EXPECT_STREQ(result.c_str(), "o\n");
    EXPECT_FALSE(hadStderr);
    // A missing program makes the capture call return false.
    EXPECT_FALSE(ut_run_command_capture("/nonexistent/x", &out, nullptr, nullptr, nullptr, &status));
}

TEST(DebugInIde, MissingIdeProgramFails) {
    // Fails both for an IDE path that does not exist and for no path at all.
    EXPECT_FALSE(ut_debug_process_in_ide(12345, "/nonexistent/ide", nullptr));
    EXPECT_FALSE(ut_debug_process_in_ide(12345, nullptr, nullptr));
}

}  // namespace
