// Every file and directory that the program and its tools make is made
// owner-only (a file 0600, a directory 0700) in the call that makes it, and
// only then widened to the mode it ends with: whoever opens a name in the
// moment between keeps a descriptor that reads (or writes) everything that
// comes after, so a name may never be born wider than it ends.
//
// The births are seen as they happen: the writers work on a tmpfs mounted
// for the test, whose every open a fanotify listener of the test holds
// until it has looked at what is opened (a permission event). The first
// open of a file is the one that makes it, and the listener reads the mode
// the file was born with there, while its maker waits; it keeps the file
// open (so that its number stays its own) and reads the mode it ended with
// at the end, removed or not. Directories are seen at their first open.
// Mounting and fanotify need root; the test says so where it cannot run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/full_targets.h"
#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_lock.h"
#include "base/gen_mem.h"
#include "base/gen_procdir.h"
#include "base/gen_tmp.h"
#include "base/test_child_run.h"
#include "etm4_fixture_support.h"
#include "host/test_temp_dir.h"

namespace {

// What one file or directory on the watched file system was born as, and
// what it ended as.
struct Birth {
    ino_t ino = 0;
    std::string path;     // where it ended ("" when it was removed)
    std::string born_as;  // the name it was born under
    mode_t born = 0, end = 0;
};

// A tmpfs mounted on top/fs, every open on which a listener of this
// process sees (and holds) first.
class BirthWatch {
public:
    explicit BirthWatch(const std::string& top) : m_root(top + "/fs") {
        if (!ownMountNamespace() || mkdir(m_root.c_str(), 0755) != 0) return;
        if (mount("tmpfs", m_root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0755") != 0) {
            rmdir(m_root.c_str());
            return;
        }
        m_mounted = true;
        // Only ever the mount made here: a mark on the mount that holds top
        // would hold every open of everyone on the machine.
        struct statfs fs;
        struct stat above, own;
        if (statfs(m_root.c_str(), &fs) != 0 || fs.f_type != 0x01021994 /* TMPFS_MAGIC */ ||
            stat(top.c_str(), &above) != 0 || stat(m_root.c_str(), &own) != 0 || above.st_dev == own.st_dev)
            return;
        m_fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (m_fan < 0) return;
        if (fanotify_mark(m_fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD,
                          m_root.c_str()) != 0 ||
            pipe2(m_stop, O_CLOEXEC) != 0) {
            close(m_fan);
            m_fan = -1;
            return;
        }
        m_listener = std::thread([this] { listen(); });
    }
    ~BirthWatch() {
        if (m_listener.joinable()) {
            (void)!write(m_stop[1], "x", 1);
            m_listener.join();
        }
        take();
        if (m_fan >= 0) close(m_fan);
        for (int fd : m_stop)
            if (fd >= 0) close(fd);
        if (m_mounted) umount2(m_root.c_str(), MNT_DETACH);
        rmdir(m_root.c_str());
    }
    BirthWatch(const BirthWatch&) = delete;
    BirthWatch& operator=(const BirthWatch&) = delete;

    bool ok() const { return m_listener.joinable(); }
    const std::string& root() const { return m_root; }
    bool overflowed() const { return m_overflow; }

    // What was born since the last take, with the modes it has now; the
    // files held are let go.
    std::vector<Birth> take() {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<Birth> out;
        for (auto& b : m_held) {
            struct stat st;
            Birth r = b.second.birth;
            if (fstat(b.second.fd, &st) == 0) {
                r.end = st.st_mode & 07777;
                r.path = st.st_nlink > 0 ? path_of(b.second.fd) : "";
            }
            close(b.second.fd);
            out.push_back(r);
        }
        m_held.clear();
        return out;
    }

private:
    struct Held {
        int fd;
        Birth birth;
    };

    static std::string path_of(int fd) {
        char link[64], path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        return n > 0 ? std::string(path, size_t(n)) : std::string();
    }

    void listen() {
        alignas(fanotify_event_metadata) char buf[8192];
        for (;;) {
            struct pollfd p[2] = {{m_fan, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            const ssize_t n = read(m_fan, buf, sizeof buf);
            if (n <= 0) continue;
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
                if (m->mask & FAN_Q_OVERFLOW) m_overflow = true;
                if (m->fd < 0) continue;
                seen(m->fd);
                const fanotify_response allow = {m->fd, FAN_ALLOW};
                (void)!write(m_fan, &allow, sizeof allow);
            }
        }
    }

    // The first open of a file or directory finds it as it was born.
    void seen(int fd) {
        struct stat st;
        std::lock_guard<std::mutex> hold(m_lock);
        if (fstat(fd, &st) != 0 || m_held.count(st.st_ino)) {
            close(fd);
            return;
        }
        Birth b;
        b.ino = st.st_ino;
        b.born_as = path_of(fd);
        b.born = st.st_mode & 07777;
        m_held[st.st_ino] = {fd, b};
    }

    std::string m_root;
    bool m_mounted = false;
    int m_fan = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_listener;
    std::mutex m_lock;
    std::map<ino_t, Held> m_held;
    bool m_overflow = false;
};

// The files and directories in dir and below, by number.
std::set<ino_t> present(const std::string& dir) {
    std::set<ino_t> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) == 0) out.insert(st.st_ino);
    }
    return out;
}

// Runs argv with the umask and environment given (name=value; a name alone
// unsets it), standard input from in ("": /dev/null), standard output to
// /dev/null; its exit code, standard error in *err.
int run(const std::vector<std::string>& argv, mode_t mask, const std::vector<std::string>& env = {},
        const std::string& in = "", std::string* err = nullptr) {
    const test_child::Run r = test_child::run([&] {
        const int input = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        const int null = open("/dev/null", O_WRONLY);
        if (input < 0 || null < 0 || dup2(input, 0) < 0 || dup2(null, 1) < 0) _exit(96);
        for (const std::string& e : env) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        umask(mask);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(97);
    });
    if (err) *err = r.err;
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// Runs body in a child process under the umask; its exit code (body's
// result: 0 when it went well).
int in_child(mode_t mask, const std::function<bool()>& body) {
    const test_child::Run r = test_child::run([&] {
        umask(mask);
        _exit(body() ? 0 : 1);
    });
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

const std::string kProgram = ETM4_PROGRAM_DIR "/etm4_trace_plugin";

// The demo session in dir (made), its program file program, data.bin with
// the bits data.
void demo_session(const std::string& dir, const std::string& program, mode_t data) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string init = etm4fixture::read_text(etm4fixture::fixture_path("demo", "init.json"));
    for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;) init.replace(p, 10, "\"" + program + "\"");
    etm4fixture::write_text(dir + "/init.json", init);
    for (const char* f : {"messages.json", "data.bin"})
        etm4fixture::write_text(dir + "/" + f, etm4fixture::read_text(etm4fixture::fixture_path("demo", f)));
    ASSERT_EQ(chmod((dir + "/data.bin").c_str(), data), 0);
}

// A copy of the demo program file in dir with the bits mode; its path.
std::string demo_program(const std::string& dir, mode_t mode) {
    const std::string path = dir + "/demo.elf";
    etm4fixture::write_text(path, etm4fixture::read_text(etm4fixture::fixture_path("demo", "demo.elf")));
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
}

// What a writer leaves in its work directory: a name there (a pattern of
// fnmatch) and the bits it ends with, less the umask where so marked.
struct Left {
    const char* name;
    mode_t mode;
    bool less_umask = false;
};

struct Writer {
    const char* what;
    // Makes what the writer reads in work (before the births are counted).
    std::function<void(const std::string& work)> prepare;
    // Writes into work under the umask; "" when it went as it should, else
    // what went wrong.
    std::function<std::string(const std::string& work, mode_t mask)> write;
    std::vector<Left> left;
};

std::string exited(int code, const std::string& err) {
    return code == 0 ? std::string() : "exit code " + std::to_string(code) + ": " + err;
}

// Each writer under umask 000 and 022: no name it makes is born with a bit
// for its group or others that it does not end with, and it leaves what it
// should with the modes it should (the program's outputs may be written by
// their owner alone whatever the umask, and are no more readable than what
// they are made from: a replay's output than a private program file).
TEST(BornModes, NoNameIsBornWiderThanItEnds) {
    if (geteuid() != 0) GTEST_SKIP() << "the watched file system is mounted, and watched with fanotify, by root";
    const std::string top = host_test::makeTempDir("born_modes");
    BirthWatch watch(top);
    if (!watch.ok()) GTEST_SKIP() << "no tmpfs with fanotify permission events here";
    const std::string fs = watch.root();
    const std::string shared = fs + "/shared";
    const std::string snapshot = shared + "/snapshot", private_snapshot = shared + "/private_snapshot";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    etm4fixture::unpack_capture_snapshot(snapshot);
    etm4fixture::unpack_capture_snapshot(private_snapshot);
    ASSERT_EQ(chmod((private_snapshot + "/trace.bin").c_str(), 0600), 0);
    const std::string open_program = demo_program(shared, 0644);
    const std::string input = shared + "/input.json";
    etm4fixture::write_text(input, "{\"msg\":\"ShmDone\",\"shm_key\":0}\n");
    // A recording's messages are no more readable than the file they come from.
    ASSERT_EQ(chmod(input.c_str(), 0644), 0);
    const std::string frames = etm4fixture::fixture_path("a64", "frames.bin");
    const std::string elf = etm4fixture::fixture_path("a64", "demo.elf");

    const Writer writers[] = {
        {"a replay's output",
         [&](const std::string& w) { demo_session(w + "/s", open_program, 0644); },
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({kProgram, "-replay", w + "/s"}, m, {}, "", &err), err);
         },
         {{"s/replay_output.bin", 0644}}},
        {"a replay's output of a private data.bin",
         [&](const std::string& w) { demo_session(w + "/s", open_program, 0600); },
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({kProgram, "-replay", w + "/s"}, m, {}, "", &err), err);
         },
         {{"s/replay_output.bin", 0600}}},
        {"a replay's output of a private program file",
         [&](const std::string& w) {
             ASSERT_EQ(mkdir((w + "/p").c_str(), 0755), 0);
             demo_session(w + "/s", demo_program(w + "/p", 0600), 0644);
         },
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({kProgram, "-replay", w + "/s"}, m, {}, "", &err), err);
         },
         {{"s/replay_output.bin", 0600}}},
        {"a stand-alone recording into a directory it makes",
         [&](const std::string& w) {
             std::string init = etm4fixture::read_text(etm4fixture::fixture_path("demo", "init.json"));
             for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;)
                 init.replace(p, 10, "\"" + open_program + "\"");
             etm4fixture::write_text(w + "/init.json", init);
         },
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({kProgram, "-init_file", w + "/init.json", "-transcript_dir", w + "/t"}, m, {}, input,
                               &err),
                           err);
         },
         {{"t", 0755},
          {"t/init.json", 0644},
          {"t/messages.json", 0644},
          {"t/data.bin", 0644},
          {"t/output_keys.txt", 0644}}},
        {"snapshot2session into a directory it makes", nullptr,
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({SNAPSHOT2SESSION_PROGRAM, snapshot, "0x16", w + "/session"}, m, {}, "", &err), err);
         },
         {{"session", 0755},
          {"session/init.json", 0644},
          {"session/messages.json", 0644},
          {"session/data.bin", 0644},
          {"session/decode_to_end", 0644}}},
        {"snapshot2session of a snapshot whose trace is private", nullptr,
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({SNAPSHOT2SESSION_PROGRAM, private_snapshot, "0x16", w + "/session"}, m, {}, "", &err),
                           err);
         },
         {{"session", 0755},
          {"session/init.json", 0600},
          {"session/messages.json", 0600},
          {"session/data.bin", 0600},
          {"session/decode_to_end", 0600}}},
        {"etm4gen_session", [&](const std::string& w) { ASSERT_EQ(mkdir((w + "/out").c_str(), 0755), 0); },
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({ETM4GEN_SESSION_PROGRAM, "--frames", frames, "--elf", elf, "--aarch64", "1",
                                "--text-start", "0x400000", "--text-size", "0x1f4", "--text-offset", "0x1000",
                                "--out", w + "/out"},
                               m, {}, "", &err),
                           err);
         },
         {{"out/init.json", 0644},
          {"out/messages.json", 0644},
          {"out/data.bin", 0644},
          {"out/decode_to_end", 0644}}},
        {"etm4gen", nullptr,
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({ETM4GEN_PROGRAM, "--flow", etm4fixture::fixture_path("a64", "flow.txt"), "--frames",
                                w + "/frames.bin", "--expected", w + "/expected.json"},
                               m, {}, "", &err),
                           err);
         },
         {{"frames.bin", 0644}, {"expected.json", 0644}}},
        {"crashrep's copy, HOME in a setgid directory",
         [&](const std::string& w) {
             ASSERT_EQ(mkdir((w + "/home").c_str(), 0755), 0);
             ASSERT_EQ(chmod((w + "/home").c_str(), 02755), 0);
             etm4fixture::write_text(w + "/tw_report.xml", "<troubleinfo><version>1</version></troubleinfo>\n");
             ASSERT_EQ(chmod((w + "/tw_report.xml").c_str(), 0600), 0);
         },
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({CRASHREP_PATH, w + "/tw_report.xml"}, m,
                               {"HOME=" + w + "/home", "TWK_CRASH_REPORT_DIR", "TMP=" + w, "TEMP", "TMPDIR"}, "",
                               &err),
                           err);
         },
         {{"home/.twk", 02700},
          {"home/.twk/crash_reports", 02700},
          {"home/.twk/crash_reports/crash_*.xml", 0600}}},
        {"the event log's files and dumps, and their directory",
         [&](const std::string& w) { demo_session(w + "/s", open_program, 0644); },
         [&](const std::string& w, mode_t m) {
             std::string err;
             return exited(run({kProgram, "-replay", w + "/s"}, m, {"TWK_RNE_DUMP_PATH=" + w + "/dumps"}, "", &err),
                           err);
         },
         {{"s/replay_output.bin", 0644}, {"dumps", 0755}, {"dumps/*.rne", 0600}}},
        {"a deletable directory, its root and mark, in a setgid directory",
         [&](const std::string& w) {
             ASSERT_EQ(mkdir((w + "/run").c_str(), 0755), 0);
             ASSERT_EQ(chmod((w + "/run").c_str(), 02755), 0);
         },
         [&](const std::string& w, mode_t m) {
             const int code = in_child(m, [&] {
                 setenv("XDG_RUNTIME_DIR", (w + "/run").c_str(), 1);
                 char* made = gen_create_deletable_dir("born", 0755, -1);
                 const bool ok = made != nullptr;
                 gen_delete(made);
                 return ok;
             });
             return code == 0 ? "" : "gen_create_deletable_dir failed";
         },
         {{"run/TWKSD_*", 02700},
          {"run/TWKSD_*/*_born_*", 02755, true},
          {"run/TWKSD_*/*_born_*/dont_delete", 0666, true}}},
        {"the library's temporary files, streams, copies, directories, lock files and outputs",
         [&](const std::string& w) {
             etm4fixture::write_text(w + "/source", "copied");
             ASSERT_EQ(chmod((w + "/source").c_str(), 0640), 0);
         },
         [&](const std::string& w, mode_t m) {
             const int code = in_child(m, [&] {
                 std::string tmpl = w + "/temp.XXXXXX";
                 const int temp = gen_mkstemp_mode(tmpl.data(), O_RDWR, 0666);
                 FILE* stream = gen_fopen_noinherit((w + "/stream").c_str(), "w");
                 gen_lock_t* lock = nullptr;
                 const bool locked = gen_lockfile_wait((w + "/locked").c_str(), &lock, 0, 60);
                 gen_output_file appended, output;
                 const bool ok = temp >= 0 && stream != nullptr && locked &&
                                 gen_copy_file((w + "/source").c_str(), (w + "/copy").c_str()) == 0 &&
                                 gen_mkdir_p((w + "/a/b").c_str(), 0777) == 0 &&
                                 gen_output_open_how(&appended, (w + "/appended").c_str(), "the test output",
                                                     GEN_OUTPUT_APPEND) &&
                                 gen_output_close(&appended) &&
                                 gen_output_open(&output, (w + "/output").c_str(), "the test output") &&
                                 gen_output_close(&output) && gen_unlockfile(lock);
                 if (stream) fclose(stream);
                 if (temp >= 0) close(temp);
                 return ok;
             });
             return code == 0 ? "" : "a maker failed";
         },
         {{"source", 0640},
          {"temp.*", 0666, true},
          {"stream", 0666, true},
          {"copy", 0640},
          {"a", 0777, true},
          {"a/b", 0777, true},
          {"appended", 0666, true},
          {"output", 0666, true}}},
    };

    int n = 0;
    for (const Writer& w : writers)
        for (const mode_t mask : {mode_t(0), mode_t(022)}) {
            SCOPED_TRACE(testing::Message() << w.what << ", umask " << std::oct << mask);
            const std::string work = fs + "/w" + std::to_string(n++);
            ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
            if (w.prepare) w.prepare(work);
            if (testing::Test::HasFatalFailure()) return;
            // What the test made is no writer's: it is only read.
            const std::set<ino_t> made_before = present(work);
            watch.take();
            const std::string failed = w.write(work, mask);
            std::vector<Birth> births;
            for (const Birth& b : watch.take())
                if (b.born_as.compare(0, work.size() + 1, work + "/") == 0 && !made_before.count(b.ino))
                    births.push_back(b);
            EXPECT_EQ(failed, "");
            int born = 0;
            for (const Birth& b : births) {
                ++born;
                EXPECT_EQ(b.born & 077 & ~b.end, 0u)
                    << b.born_as << " was born " << std::oct << b.born << " and ended " << b.end << " as "
                    << (b.path.empty() ? std::string("removed") : b.path);
            }
            EXPECT_GT(born, 0) << "no birth seen";
            // What it leaves, with the modes it should, and nothing else
            // born there (no temporary name left behind).
            std::vector<std::string> leaves;
            for (const Left& l : w.left) {
                const std::string pattern = work + "/" + l.name;
                const std::string found = [&] {
                    glob_t g;
                    std::string first;
                    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc >= 1) first = g.gl_pathv[0];
                    globfree(&g);
                    return first;
                }();
                leaves.push_back(pattern);
                struct stat st;
                if (found.empty() || lstat(found.c_str(), &st) != 0) {
                    ADD_FAILURE() << pattern << " is not there";
                    continue;
                }
                EXPECT_EQ(st.st_mode & 07777, l.less_umask ? (l.mode & ~mask) : l.mode) << found;
            }
            for (const Birth& b : births) {
                if (b.path.empty()) continue;
                bool expected = false;
                for (const std::string& p : leaves)
                    expected = expected || fnmatch(p.c_str(), b.path.c_str(), FNM_PATHNAME) == 0;
                EXPECT_TRUE(expected) << b.path << " is left, born " << std::oct << b.born;
            }
        }
    EXPECT_FALSE(watch.overflowed());
}

}  // namespace
