// What the tests of directories that others can write share: the demo
// session, a replay of it run as a user would, directories of a given owner
// and mode, and another user (nobody, uid 65534) who swaps two names of a
// directory its group may write, over and over, while a test runs the
// program. The other user needs root; the tests say so where they skip.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/test_child_run.h"
#include "etm4_fixture_support.h"

namespace shared_dirs {

constexpr uid_t kNobody = 65534;
// What the demo session's replay writes with its program file, and without.
constexpr off_t kDecoded = 345 * 32;
constexpr off_t kWithoutCode = 288;

struct Replay {
    int exit_code = -1;
    std::string err;
    off_t output = -1;  // size of replay_output.bin, -1: none
};

// A user who is not root, and a colleague of theirs, who share a group
// (none of them needs a login name).
constexpr uid_t kUser = 65532, kColleague = 65533;
constexpr gid_t kSharedGroup = 65531;

// Replays session from the working directory cwd; its answers go nowhere.
// With as, the replay runs as that user (its group as, and kSharedGroup).
inline Replay replay_from(const std::string& session, const std::string& cwd = "/", uid_t as = geteuid()) {
    const test_child::Run r = test_child::run([&] {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || chdir(cwd.c_str()) != 0) _exit(96);
        const gid_t groups[] = {kSharedGroup};
        if (as != geteuid() &&
            (setgroups(1, groups) != 0 || setresgid(as, as, as) != 0 || setresuid(as, as, as) != 0))
            _exit(95);
        execl(ETM4_PROGRAM_DIR "/etm4_trace_plugin", "etm4_trace_plugin", "-replay", session.c_str(), (char*)nullptr);
        _exit(97);
    });
    Replay out;
    out.exit_code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    out.err = r.err;
    struct stat st;
    if (stat((session + "/replay_output.bin").c_str(), &st) == 0) out.output = st.st_size;
    return out;
}

// The demo session in dir (made), its program file named program.
inline void write_session(const std::string& dir, const std::string& program) {
    mkdir(dir.c_str(), 0755);
    std::string init = etm4fixture::read_text(etm4fixture::fixture_path("demo", "init.json"));
    for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;) init.replace(p, 10, "\"" + program + "\"");
    etm4fixture::write_text(dir + "/init.json", init);
    for (const char* f : {"messages.json", "data.bin"})
        etm4fixture::write_text(dir + "/" + f, etm4fixture::read_text(etm4fixture::fixture_path("demo", f)));
}

inline void make_dir(const std::string& path, mode_t mode, uid_t owner = geteuid(), gid_t group = getegid()) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// In a child process: becomes nobody, or ends with 96.
inline void become_nobody() {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(96);
}

// Another user, nobody, who swaps the names a and b (RENAME_EXCHANGE) as
// fast as it can from start to stop (at most two minutes). Only root can
// start one.
class NobodySwapper {
public:
    NobodySwapper() = default;
    NobodySwapper(const NobodySwapper&) = delete;
    NobodySwapper& operator=(const NobodySwapper&) = delete;
    ~NobodySwapper() { stop(); }

    void start(const std::string& a, const std::string& b) {
        stop();
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            become_nobody();
            alarm(120);
            for (;;) syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */);
        }
    }
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

}  // namespace shared_dirs
