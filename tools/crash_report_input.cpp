// Reading a crash report for the crash-report tools.
#include "crash_report_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace crash_tools {

namespace {
constexpr std::string_view kReportStart = "<troubleinfo";
}  // namespace

bool read_report(const char* path, std::string& text, std::string& error) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat in the other overload
    // then refuses it.
    return read_report(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), path, text, error);
}

bool read_report(int fd, const char* path, std::string& text, std::string& error) {
    // Sets error, closes the descriptor if one is open, and returns false, so no refusal leaves a
    // descriptor open.
    auto refuse = [&](const char* why) {
        error = std::string("cannot read ") + path + ": " + why;
        if (fd >= 0) close(fd);
        return false;
    };
    constexpr const char* kTooLarge = "larger than a crash report can be";
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file");
    // Checked here and again after each chunk, since the file may grow while it is read.
    if (st.st_size > kMaxReportBytes) return refuse(kTooLarge);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(std::strerror(errno));
        if (n == 0) break;
        // text is appended to, not cleared, so the caller passes it empty; the start check looks
        // at position 0.
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(kMaxReportBytes)) return refuse(kTooLarge);
    }
    close(fd);
    // Every report, even one cut short, begins so; an armed report file that
    // was never written is empty.
    if (text.compare(0, kReportStart.size(), kReportStart) != 0) {
        error = std::string("cannot read ") + path + ": not a crash report (it does not begin with " +
                std::string(kReportStart) + ")";
        return false;
    }
    return true;
}

}  // namespace crash_tools
