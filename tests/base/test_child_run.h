// A child process whose standard error a test reads: through a pipe, so that
// what the child writes is neither mixed into the test's own output nor
// under the child's own limits (a file-size limit, say).
#pragma once

#include <grp.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace test_child {

struct Run {
    int status = -1;  // the wait status
    std::string err;  // standard error, whole
    long peak_rss_kib = 0;  // the child's largest resident size (ru_maxrss)
};

// Forks; the child gets a 20-second watchdog and its standard error into
// the pipe, and runs body, which must not return (it execs or ends the
// process; a return ends it with 98). before_start runs in the parent, with
// the child's pid, before body starts. Then the parent reads standard error
// to its end and waits for the child.
inline Run run(const std::function<void()>& body, const std::function<void(pid_t)>& before_start = nullptr) {
    int err_pipe[2], go[2];
    if (pipe(err_pipe) != 0) return {};
    if (pipe(go) != 0) {
        close(err_pipe[0]);
        close(err_pipe[1]);
        return {};
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(err_pipe[0]);
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(98);
        close(go[0]);
        dup2(err_pipe[1], 2);
        close(err_pipe[1]);
        alarm(20);
        body();
        _exit(98);
    }
    close(err_pipe[1]);
    close(go[0]);
    if (before_start && pid > 0) before_start(pid);
    (void)!write(go[1], "g", 1);
    close(go[1]);
    Run r;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(err_pipe[0]);
    rusage usage{};
    if (pid > 0 && wait4(pid, &r.status, 0, &usage) == pid) r.peak_rss_kib = usage.ru_maxrss;
    return r;
}

// In a child: when the test runs as root, becomes another user (uid and gid
// 4321, no other groups), so that file permissions apply to it as to anyone;
// a child that cannot ends with 10. Otherwise stays the test's user.
inline void become_another_user() {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(4321) != 0 || setuid(4321) != 0)) _exit(10);
}

}  // namespace test_child
