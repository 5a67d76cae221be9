// Writing through a directory the writer holds: every file a writer makes,
// replaces or removes in its output directory (its temporary names too) is
// reached from the directory's descriptor, so that a directory moved away
// and another put in its place, or a link to somewhere else, never receives
// a file of the writer's; and the clean-up of a termination signal removes
// an unfinished file where it was made, only while its name there still
// leads to it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_crash_signal.h"
#include "base/gen_io.h"
#include "base/gen_walk.h"
#include "host/test_temp_dir.h"

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What takes the place of the held directory's name after the writer
// walked there.
enum class Swap { kDirectory, kLink };

// Each way of opening an output, through the held descriptor, after the
// directory was moved away and something else put under its name: the file
// is made (and a whole one takes its name) in the moved directory, and
// nothing reaches what took the name.
TEST(HeldDirectory, EveryFileOfAWriterLandsInTheDirectoryItHolds) {
    struct Case {
        const char* what;
        int how;
        bool raw;  // gen_open_output_at rather than a checked output file
    } cases[] = {
        {"a new file renamed into place", 0, false},
        {"a file written whole, named at its close", GEN_OUTPUT_WHOLE, false},
        {"a buffered file written whole", GEN_OUTPUT_WHOLE | GEN_OUTPUT_BUFFERED, false},
        {"an appended file", GEN_OUTPUT_APPEND, false},
        {"a fresh file of the writer's own", GEN_OUTPUT_FRESH, false},
        {"a descriptor alone", GEN_OUTPUT_OWNER_WRITES, true},
    };
    for (const Swap swap : {Swap::kDirectory, Swap::kLink}) {
        for (const Case& c : cases) {
            const std::string trace =
                std::string(c.what) + (swap == Swap::kDirectory ? ", another directory" : ", a link");
            SCOPED_TRACE(trace);
            const std::string top = host_test::makeTempDir("twk_held");
            const std::string out = top + "/out", moved = top + "/moved", elsewhere = top + "/elsewhere";
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
            const int dir = gen_walk_dir(out.c_str(), GEN_WALK_EXISTING, 0, nullptr);
            ASSERT_GE(dir, 0);
            ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
            if (swap == Swap::kDirectory) {
                ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
            } else {
                ASSERT_EQ(symlink(elsewhere.c_str(), out.c_str()), 0);
            }
            if (c.raw) {
                const int fd = gen_open_output_at(dir, "file", c.how);
                ASSERT_GE(fd, 0) << strerror(errno);
                ASSERT_EQ(write(fd, "written", 7), 7);
                close(fd);
            } else {
                gen_output_file f;
                ASSERT_TRUE(gen_output_open_at(&f, dir, out.c_str(), "file", "the test file", c.how));
                EXPECT_EQ(std::string(f.path), out + "/file") << "named as the writer knows it";
                EXPECT_TRUE(gen_output_write(&f, "written", 7));
                EXPECT_TRUE(gen_output_close(&f));
            }
            close(dir);
            EXPECT_EQ(readText(moved + "/file"), "written");
            EXPECT_EQ(host_test::dirEntries(moved), std::vector<std::string>{"file"});
            EXPECT_EQ(host_test::dirEntries(elsewhere), std::vector<std::string>{});
            if (swap == Swap::kDirectory) {
                EXPECT_EQ(host_test::dirEntries(out), std::vector<std::string>{});
            }
        }
    }
}

// A name in the held directory is one name: a path, an empty name, "." and
// ".." are refused, and so is a directory that is not open.
TEST(HeldDirectory, ANameThatIsNoSingleNameIsRefused) {
    const std::string top = host_test::makeTempDir("twk_held");
    const int dir = gen_walk_dir(top.c_str(), GEN_WALK_EXISTING, 0, nullptr);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0755), 0);
    struct Case {
        int dir;
        const char* name;
        int err;
    } cases[] = {
        {dir, "sub/file", EINVAL}, {dir, "", EINVAL}, {dir, ".", EISDIR}, {dir, "..", EISDIR}, {-1, "file", EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(gen_open_output_at(c.dir, c.name, 0), -1);
        EXPECT_EQ(errno, c.err);
        gen_output_file f;
        EXPECT_FALSE(gen_output_open_at(&f, c.dir, top.c_str(), c.name, "the test file",
                                        GEN_OUTPUT_WHOLE | GEN_OUTPUT_QUIET_OPEN));
        EXPECT_EQ(f.error, c.err);
    }
    close(dir);
    EXPECT_EQ(host_test::dirEntries(top), std::vector<std::string>{"sub"});
    EXPECT_EQ(host_test::dirEntries(top + "/sub"), std::vector<std::string>{});
}

// A file written whole is unfinished under its temporary name until it is
// closed; SIGTERM then removes it from the directory it was made in, also
// when that directory was moved away and another put in its place, whose
// file of the same name stays, and not when another file took its name in
// its own directory.
TEST(HeldDirectory, ATerminationSignalRemovesAnUnfinishedFileWhereItWasMade) {
    enum class Before { kNothing, kDirectoryMoved, kNameTaken };
    struct Case {
        const char* what;
        Before before;
    } cases[] = {
        {"nothing changed", Before::kNothing},
        {"the directory moved and another put in its place", Before::kDirectoryMoved},
        {"another file took the temporary name", Before::kNameTaken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string top = host_test::makeTempDir("twk_held");
        const std::string out = top + "/out", moved = top + "/moved";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            gen_output_file f;
            if (!gen_output_open_how(&f, (out + "/result.bin").c_str(), "the test file", GEN_OUTPUT_WHOLE)) _exit(96);
            gen_output_write(&f, "unfinished", 10);
            const std::string temp = f.temp_path;
            const std::string name = temp.substr(temp.rfind('/') + 1);
            (void)!write(ready[1], name.data(), name.size());
            close(ready[1]);
            for (;;) pause();
        }
        close(ready[1]);
        char buf[256];
        const ssize_t n = read(ready[0], buf, sizeof buf);
        close(ready[0]);
        ASSERT_GT(n, 0);
        const std::string temp(buf, size_t(n));
        std::string kept_in;  // the directory whose file of the temporary name stays
        if (c.before == Before::kDirectoryMoved) {
            ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
            std::ofstream(out + "/" + temp) << "another directory's";
            kept_in = out;
        } else if (c.before == Before::kNameTaken) {
            ASSERT_EQ(rename((out + "/" + temp).c_str(), (out + "/away").c_str()), 0);
            std::ofstream(out + "/" + temp) << "another file's";
        }
        kill(child, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        switch (c.before) {
            case Before::kNothing:
                EXPECT_EQ(host_test::dirEntries(out), std::vector<std::string>{});
                break;
            case Before::kDirectoryMoved:
                EXPECT_EQ(host_test::dirEntries(moved), std::vector<std::string>{}) << "left where it was made";
                EXPECT_EQ(readText(kept_in + "/" + temp), "another directory's");
                break;
            case Before::kNameTaken:
                EXPECT_EQ(readText(out + "/" + temp), "another file's");
                EXPECT_EQ(host_test::dirEntries(out), (std::vector<std::string>{temp, "away"}));
                break;
        }
    }
}

// The sweep of what killed writers left goes through the held directory
// too: what lies under the same names where the directory's name leads now
// is not looked at.
TEST(HeldDirectory, TheSweepOfLeftoversLooksOnlyInTheHeldDirectory) {
    const std::string top = host_test::makeTempDir("twk_held");
    const std::string out = top + "/out", moved = top + "/moved";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const int dir = gen_walk_dir(out.c_str(), GEN_WALK_EXISTING, 0, nullptr);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const time_t old = time(nullptr) - 60;
    const struct timespec t[2] = {{old, 0}, {old, 0}};
    for (const std::string& d : {out, moved}) {
        const std::string left = d + "/.replay_output.bin.Ab3dE9";
        std::ofstream(left) << "part";
        ASSERT_EQ(utimensat(AT_FDCWD, left.c_str(), t, 0), 0);
    }
    EXPECT_EQ(gen_output_remove_leftovers_at(dir, "replay_output.bin"), 1);
    close(dir);
    EXPECT_EQ(host_test::dirEntries(moved), std::vector<std::string>{});
    EXPECT_EQ(host_test::dirEntries(out), std::vector<std::string>{".replay_output.bin.Ab3dE9"});
}

}  // namespace
