// crashrep: files a crash report written by a crashed program.
//
//   crashrep [--delete] REPORT
//
// The report is copied into the crash-report directory ($TWK_CRASH_REPORT_DIR,
// else $HOME/.twk/crash_reports) under a name made from the time and the
// process id, and the saved name is printed on standard error. With --delete
// the report file is removed once it is saved. Exit code 0 when saved.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool make_dirs(const std::string& path) {
    for (size_t p = 1; p <= path.size(); ++p) {
        if (p == path.size() || path[p] == '/') {
            std::string part = path.substr(0, p);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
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
        std::cerr << "usage: crashrep [--delete] REPORT\n";
        return 2;
    }
    std::ifstream in(report, std::ios::binary);
    if (!in) {
        std::cerr << "crashrep: cannot read " << report << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string dir;
    if (const char* d = std::getenv("TWK_CRASH_REPORT_DIR"); d && *d) {
        dir = d;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        dir = std::string(home) + "/.twk/crash_reports";
    } else {
        dir = "/tmp/twk_crash_reports";
    }
    if (!make_dirs(dir)) {
        std::cerr << "crashrep: cannot create " << dir << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    char name[64];
    std::snprintf(name, sizeof name, "/crash_%lld_%d.xml", static_cast<long long>(std::time(nullptr)),
                  static_cast<int>(getpid()));
    std::string saved = dir + name;
    std::ofstream out(saved, std::ios::binary);
    out << text.str();
    out.close();
    if (!out) {
        std::cerr << "crashrep: cannot write " << saved << "\n";
        return 1;
    }
    if (remove_after) std::remove(report.c_str());
    std::cerr << "Crash report saved as " << saved << "\n";
    return 0;
}
