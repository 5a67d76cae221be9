// What the program and its tools write where others can write: a writer
// walks to its output directory once and makes every file there through
// that directory's descriptor, marks and temporary names included. Another
// user who may write the directory above (a project directory its group
// shares, 2775, not sticky) and renames what the path names meanwhile
// never gets a file of the writer's into another directory, nor a session
// of mixed files; a mark the run made is removed in its own directory, and
// one found gone there is said and fails the run. The other user is nobody
// (uid 65534), which needs root: those cases say so when they cannot run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "etm4_fixture_support.h"
#include "host/standalone/transcript.h"
#include "host/test_temp_dir.h"
#include "shared_dir_support.h"

namespace {

using shared_dirs::kDecoded;
using shared_dirs::kNobody;
using shared_dirs::make_dir;
using shared_dirs::NobodySwapper;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The file name in the directory open on dir, whole ("" when missing).
std::string read_at(int dir, const char* name) {
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd < 0) return text;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fd);
    return text;
}

void write_at(int dir, const char* name, const std::string& text) {
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

// A directory held by the test (the walks of the program do not see it):
// what lies in it, wherever its name is by then.
struct Held {
    int fd;
    explicit Held(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Held() {
        if (fd >= 0) close(fd);
    }
};

// Runs fn in a child process as nobody; whether it ended with 0.
bool as_nobody(const std::function<bool()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        shared_dirs::become_nobody();
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The project directory in top: root's, its group nobody's, 2775.
std::string project_in(const std::string& top) {
    const std::string project = top + "/project";
    make_dir(project, 02775, geteuid(), kNobody);
    return project;
}

// Root replays its session in the project directory while nobody swaps it
// with a private directory of root's beside it. The walk takes either, both
// being root's; a replay that reached the private one finds no session
// there and is refused (exit 255), and one that reached the session writes
// its output there, whatever the name leads to by the time the output is
// made. So no replay writes into the private directory (its output stays as
// it was), and every replay that ends with 0 leaves the session's own whole
// output in the session. Once a replay took the private directory for the
// output after reading the session, and wrote over its file.
TEST(SharedWrites, AReplayWritesItsOutputOnlyInTheDirectoryItRead) {
    if (geteuid() != 0) GTEST_SKIP() << "the swapper runs as another user (nobody), which needs root";
    const std::string top = host_test::makeTempDir("shared_wreplay");
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string project = project_in(top);
    const std::string session = project + "/session", private_dir = project + "/private";
    shared_dirs::write_session(session, etm4fixture::fixture_path("demo", "demo.elf"));
    make_dir(private_dir, 0700);
    const std::string secret = "root's own output, private\n";
    etm4fixture::write_text(private_dir + "/replay_output.bin", secret);
    // Unswapped, the session replays whole.
    const shared_dirs::Replay own = shared_dirs::replay_from(session);
    ASSERT_EQ(own.exit_code, 0) << own.err;
    ASSERT_EQ(own.output, kDecoded);
    const std::string decoded = etm4fixture::read_text(session + "/replay_output.bin");

    const Held held_session(session), held_private(private_dir);
    NobodySwapper swapper;
    swapper.start(session, private_dir);
    const int rounds = GEN_ADDRESS_SANITIZER ? 12 : 40;
    int passed = 0, refused = 0, wrote_private = 0, output_not_its_own = 0;
    std::string last;
    for (int i = 0; i < rounds; ++i) {
        write_at(held_session.fd, "replay_output.bin", "before the replay\n");
        const shared_dirs::Replay r = shared_dirs::replay_from(session);
        if (r.exit_code == 0) ++passed;
        if (r.exit_code == 255 && r.err.find("Failed to initialize from " + session + "/init.json") != std::string::npos)
            ++refused;
        else if (r.exit_code != 0)
            last = r.err;
        if (read_at(held_private.fd, "replay_output.bin") != secret) {
            ++wrote_private;
            write_at(held_private.fd, "replay_output.bin", secret);
        }
        if (r.exit_code == 0 && read_at(held_session.fd, "replay_output.bin") != decoded) ++output_not_its_own;
    }
    swapper.stop();
    EXPECT_EQ(wrote_private, 0);
    EXPECT_EQ(output_not_its_own, 0);
    EXPECT_EQ(passed + refused, rounds) << last;
    std::system(("rm -rf '" + top + "'").c_str());
}

// Runs snapshot2session on snap (trace ID 0x16) into out; its exit code.
int convert(const std::string& snap, const std::string& out, std::string* err) {
    const test_child::Run r = test_child::run([&] {
        execl(SNAPSHOT2SESSION_PROGRAM, "snapshot2session", snap.c_str(), "0x16", out.c_str(), (char*)nullptr);
        _exit(97);
    });
    *err = r.err;
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// Root converts a snapshot into a directory of the project directory while
// nobody swaps it with one of root's holding an older session. Each file of
// the session is made, and takes its name, in the one directory the walk
// judged: every run leaves both directories whole, each with the new session
// or the older one, and a run that ends with 0 has made exactly one of them
// the new session. Once the directory held the older init.json beside the
// new messages.json and data.bin.
TEST(SharedWrites, ASnapshotConversionWritesAWholeSessionInOneDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "the swapper runs as another user (nobody), which needs root";
    const std::string top = host_test::makeTempDir("shared_wsnap");
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string snap = top + "/snapshot", reference = top + "/reference";
    etm4fixture::unpack_capture_snapshot(snap);
    std::string err;
    // Unswapped, the conversion makes the session.
    ASSERT_EQ(convert(snap, reference, &err), 0) << err;
    const char* const files[] = {"init.json", "messages.json", "data.bin", kDecodeToEndFile};
    std::vector<std::string> made;
    for (const char* f : files) made.push_back(etm4fixture::read_text(reference + "/" + f));
    const std::string project = project_in(top);
    const std::string out = project + "/out", older = project + "/older";
    const int rounds = GEN_ADDRESS_SANITIZER ? 8 : 24;
    int passed = 0;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        std::system(("rm -rf '" + out + "' '" + older + "'").c_str());
        for (const std::string& d : {out, older}) {
            make_dir(d, 0755);
            for (const char* f : files) etm4fixture::write_text(d + "/" + f, std::string("the older session's ") + f);
        }
        const Held held_out(out), held_older(older);
        NobodySwapper swapper;
        swapper.start(out, older);
        const int code = convert(snap, out, &err);
        swapper.stop();
        EXPECT_TRUE(code == 0 || code == 1) << code << err;
        int whole_new = 0;
        for (const Held* d : {&held_out, &held_older}) {
            int fresh = 0, old = 0;
            for (size_t k = 0; k < std::size(files); ++k) {
                const std::string text = read_at(d->fd, files[k]);
                if (text == made[k]) ++fresh;
                else if (text == std::string("the older session's ") + files[k]) ++old;
            }
            EXPECT_TRUE(fresh == int(std::size(files)) || old == int(std::size(files)))
                << fresh << " new files beside " << old << " of the older session";
            if (fresh == int(std::size(files))) ++whole_new;
        }
        if (code == 0) {
            ++passed;
            EXPECT_EQ(whole_new, 1);
        } else {
            EXPECT_EQ(whole_new, 0);
        }
    }
    EXPECT_GT(passed, 0);
    std::system(("rm -rf '" + top + "'").c_str());
}

// A stand-alone recording into dir, its standard input held open until
// finish: what is done to the transcript meanwhile happens while it is
// recorded.
class Recording {
public:
    Recording(const std::string& init, const std::string& dir, const std::string& err_file) : m_err(err_file) {
        int in[2];
        if (pipe(in) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (null < 0 || err < 0 || dup2(in[0], 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) _exit(96);
            close(in[1]);
            alarm(20);
            execl(ETM4_PROGRAM_DIR "/etm4_trace_plugin", "etm4_trace_plugin", "-init_file", init.c_str(),
                  "-transcript_dir", dir.c_str(), (char*)nullptr);
            _exit(97);
        }
        close(in[0]);
        m_in = in[1];
    }
    ~Recording() { finish(); }
    // The exit code once its input has ended.
    int finish() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
        if (m_pid <= 0) return m_code;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_code;
    }
    std::string err() const { return etm4fixture::read_text(m_err); }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_code = -1;
    std::string m_err;
};

// Waits (at most ten seconds) until path is there.
bool appears(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (exists(path)) return true;
        usleep(10000);
    }
    return false;
}

// While root records a transcript in the project directory, its mark is
// removed, replaced, or removed and made again at once (which on ext4 gives
// the new file the number of the one removed, so that a mark known by its
// number alone was taken for the one made), or nobody moves the directory away and puts a link
// in its place to a directory only root may read, which holds a cut
// transcript's mark. A mark of this recording's that is gone, or is no
// longer the one it made, is said, naming it, and the run ends with 1 (it
// was taken for removed). The other transcript's mark is never removed
// (the recording removed it through the link, and so made a cut transcript
// look whole): the recording finishes its own transcript whole in the
// directory it began in and removes its mark there, or says why not and
// ends with a failure.
TEST(SharedWrites, ATranscriptsMarkIsRemovedOnlyWhereItWasMade) {
    const bool root = geteuid() == 0;
    const std::string top = host_test::makeTempDir("shared_wmark");
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    std::string init = etm4fixture::read_text(etm4fixture::fixture_path("demo", "init.json"));
    const std::string program = etm4fixture::fixture_path("demo", "demo.elf");
    for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;) init.replace(p, 10, "\"" + program + "\"");
    etm4fixture::write_text(top + "/init.json", init);
    enum class Meanwhile { kNothing, kMarkRemoved, kMarkReplaced, kMarkMadeAgain, kMovedForALink };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        int exit_code;
        std::string said;  // "" when nothing is said; DIR stands for the transcript's directory
    };
    const Case cases[] = {
        {"nothing", Meanwhile::kNothing, 0, ""},
        {"its mark removed", Meanwhile::kMarkRemoved, 1,
         "error: Cannot remove the mark DIR/incomplete of the whole transcript: it is gone, removed while the "
         "transcript was recorded"},
        {"its mark replaced by another file", Meanwhile::kMarkReplaced, 1,
         "error: Cannot remove the mark DIR/incomplete of the whole transcript: it is no longer the mark this "
         "recording made"},
        {"its mark removed and made again at once", Meanwhile::kMarkMadeAgain, 1,
         "error: Cannot remove the mark DIR/incomplete of the whole transcript: it is no longer the mark this "
         "recording made"},
        {"its directory moved by another user, a link put in its place", Meanwhile::kMovedForALink, 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.meanwhile == Meanwhile::kMovedForALink && !root) {
            std::printf("skipped \"%s\": the other user (nobody) needs root\n", c.what);
            continue;
        }
        const std::string base = top + "/" + std::to_string(n++);
        make_dir(base, 0755);
        make_dir(base + "/rootonly", 0700);
        make_dir(base + "/rootonly/cut", 0755);
        etm4fixture::write_text(base + "/rootonly/cut/incomplete", "");
        const std::string project = base + "/project";
        make_dir(project, 02775, geteuid(), root ? kNobody : getegid());
        const std::string dir = project + "/transcript", moved = project + "/moved";
        Recording rec(top + "/init.json", dir, base + "/stderr");
        ASSERT_TRUE(appears(dir + "/incomplete"));
        std::string where = dir;  // where the transcript is to be whole
        switch (c.meanwhile) {
            case Meanwhile::kNothing: break;
            case Meanwhile::kMarkRemoved: ASSERT_EQ(unlink((dir + "/incomplete").c_str()), 0); break;
            case Meanwhile::kMarkReplaced:
                etm4fixture::write_text(dir + "/other", "another file");
                ASSERT_EQ(rename((dir + "/other").c_str(), (dir + "/incomplete").c_str()), 0);
                break;
            case Meanwhile::kMarkMadeAgain: {
                ASSERT_EQ(unlink((dir + "/incomplete").c_str()), 0);
                const int fd = open((dir + "/incomplete").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                close(fd);
                break;
            }
            case Meanwhile::kMovedForALink:
                ASSERT_TRUE(as_nobody([&] {
                    return rename(dir.c_str(), moved.c_str()) == 0 &&
                           symlink((base + "/rootonly/cut").c_str(), dir.c_str()) == 0;
                }));
                where = moved;
                break;
        }
        const int code = rec.finish();
        const std::string err = rec.err();
        EXPECT_EQ(code, c.exit_code) << err;
        std::string said = c.said;
        if (size_t p = said.find("DIR"); p != std::string::npos) said.replace(p, 3, dir);
        if (!said.empty()) {
            EXPECT_NE(err.find(said), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_TRUE(exists(base + "/rootonly/cut/incomplete")) << "the cut transcript's mark was removed";
        EXPECT_EQ(host_test::dirEntries(base + "/rootonly/cut"), std::vector<std::string>{"incomplete"});
        if (c.meanwhile == Meanwhile::kMarkReplaced) {
            EXPECT_EQ(etm4fixture::read_text(dir + "/incomplete"), "another file") << "left as it is";
        }
        if (c.meanwhile == Meanwhile::kMarkMadeAgain) {
            EXPECT_TRUE(exists(dir + "/incomplete")) << "left as it is";
        }
        if (code == 0) {
            EXPECT_EQ(host_test::dirEntries(where),
                      (std::vector<std::string>{"data.bin", "init.json", "messages.json", "output_keys.txt"}));
            const shared_dirs::Replay r = shared_dirs::replay_from(where);
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }
    std::system(("rm -rf '" + top + "'").c_str());
}

}  // namespace
