// crashrep: files a crash report written by a crashed program.
//
//   crashrep [--delete] REPORT
//
// The report is copied into the crash-report directory ($TWK_CRASH_REPORT_DIR,
// else $HOME/.twk/crash_reports, else twk_crash_reports in the temporary
// directory: $TMP, $TEMP or $TMPDIR when one names a readable directory, else
// /tmp) under a name made from the time and the process id, and the saved
// name is printed on standard error. With --delete the report file is removed
// once it is saved. Exit code 0 when saved.
//
// The default directories are private: created 0700, and one that someone
// else made (or a link in its place) is refused. A directory named by
// $TWK_CRASH_REPORT_DIR is taken as it is (missing levels are made 0700).
// Every directory is reached by a walk of its path that judges each level
// on the way, each link and where it leads: one that another user put in a
// shared directory is refused, since the report would go where they chose.
// In every case the saved file is created afresh: a link or someone else's
// file under its name is never written through. A report that cannot be
// saved is kept, and a partly written copy is removed. A termination signal
// that comes while the report is saved waits until the save is done.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/gen_crash_signal.h"
#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_tmp.h"
#include "base/gen_walk.h"
#include "crash_report_input.h"

namespace {

// Names tried for the saved copy: crash_<time>_<pid>.xml, then with "_<n>".
constexpr int kSaveNameTries = 10;

int fail(const std::string& what) {
    std::fprintf(stderr, "crashrep: %s\n", what.c_str());
    return 1;
}

std::string reason(int err) {
    if (err == EPERM) return "it belongs to another user";
    if (err == ENOTDIR) return "not a directory (or a symbolic link)";
    return std::strerror(err);
}

// Makes the missing levels of path (0700), the last one with
// gen_mkdir_private when it must be private, and holds the directory in
// *held (O_PATH): the report is saved into it through that descriptor. ""
// when the directory is there, else why not.
std::string make_dirs(const std::string& path, bool last_private, int* held) {
    gen_walk_result walk;
    int fd = -1;
    if (!last_private) {
        fd = gen_walk_dir(path.c_str(), GEN_WALK_MAKE_ALL, 0700, &walk);
    } else {
        const size_t slash = path.rfind('/');
        const std::string above = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        fd = gen_walk_dir(above.c_str(), GEN_WALK_MAKE_ALL, 0700, &walk);
        if (fd >= 0) {
            *held = gen_hold_private_dir_at(fd, path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
            const int err = errno;
            close(fd);
            return *held >= 0 ? "" : reason(err);
        }
    }
    if (fd >= 0) {
        *held = fd;
        return "";
    }
    if (walk.refused && walk.at_name && !walk.through_link) return reason(EPERM);
    if (!walk.refused && walk.err == ENOTDIR) return reason(ENOTDIR);
    char why[sizeof walk.level + 128];
    gen_walk_explain(&walk, why, sizeof why);
    return why;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit fails the save instead of ending the tool.
    gen_start_up_signals();
    bool remove_after = false;
    std::string report;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--delete") == 0) {
            remove_after = true;
        } else {
            report = argv[i];
        }
    }
    if (report.empty()) {
        std::fprintf(stderr, "usage: crashrep [--delete] REPORT\n");
        return 2;
    }
    // The report is read, and removed as asked, in its directory, walked
    // to once: only the file that was read and saved goes.
    std::string text, error;
    char report_name[NAME_MAX + 1];
    gen_walk_result report_walk;
    const int report_dir = gen_walk_to_parent(report.c_str(), report_name, sizeof report_name, &report_walk);
    // A report whose directory cannot be walked to is read by its path as
    // given, and kept.
    const int report_fd = report_dir >= 0 ? openat(report_dir, report_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                          : open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat read_st;
    const bool read_known = report_dir >= 0 && report_fd >= 0 && fstat(report_fd, &read_st) == 0;
    if (!crash_tools::read_report(report_fd, report.c_str(), text, error)) return fail(error);

    std::string dir;
    bool private_dir = true;
    if (const char* d = std::getenv("TWK_CRASH_REPORT_DIR"); d && *d) {
        dir = d;
        private_dir = false;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        dir = std::string(home) + "/.twk/crash_reports";
    } else {
        const char* tmp = gen_tmpdir_hook(nullptr);
        dir = std::string(tmp ? tmp : "/tmp") + "/twk_crash_reports";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    int dir_fd = -1;
    if (const std::string why = make_dirs(dir, private_dir, &dir_fd); !why.empty())
        return fail("cannot use " + dir + ": " + why);

    // Saving is one step: a termination signal (Ctrl-C to the crashed
    // program's process group, say) waits until the copy is whole, or
    // removed, and the report removed as asked; the tool then ends as the
    // save went, never leaving a copy cut short under a report's name.
    sigset_t held;
    sigemptyset(&held);
    for (int signo : gen_termination_signals) sigaddset(&held, signo);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    const long long now = static_cast<long long>(std::time(nullptr));
    const int pid = static_cast<int>(getpid());
    std::string saved;
    char name[96];
    int fd = -1;
    for (int n = 0; n < kSaveNameTries && fd < 0; ++n) {
        if (n == 0) {
            std::snprintf(name, sizeof name, "crash_%lld_%d.xml", now, pid);
        } else {
            std::snprintf(name, sizeof name, "crash_%lld_%d_%d.xml", now, pid, n);
        }
        saved = dir + "/" + name;
        fd = gen_create_fresh_file_at(dir_fd, name, false);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail("cannot create " + saved + ": " + std::strerror(errno));
    bool written = gen_write_all(fd, text.data(), text.size());
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        unlinkat(dir_fd, name, 0);
        return fail("cannot write " + saved + ": " + std::strerror(err) + "; the report stays in " + report);
    }
    struct stat named;
    if (remove_after && read_known && fstatat(report_dir, report_name, &named, 0) == 0 &&
        named.st_dev == read_st.st_dev && named.st_ino == read_st.st_ino)
        unlinkat(report_dir, report_name, 0);
    else if (remove_after && report_dir < 0) {
        char why[sizeof report_walk.level + 128];
        gen_walk_explain(&report_walk, why, sizeof why);
        std::fprintf(stderr, "crashrep: %s is kept: its directory cannot be reached: %s\n", report.c_str(), why);
    }
    std::fprintf(stderr, "Crash report saved as %s\n", saved.c_str());
    return 0;
}
