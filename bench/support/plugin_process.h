// Runs etm4_trace_plugin as a user does, once, as a process of its own, for
// the benchmarks that time whole runs.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace twk_bench {

// The bytes of a file (empty when it cannot be read).
inline std::string read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The demo fixture's initialisation file (in fixture_dir, ending in "/"),
// its program file named by its path there.
inline std::string demo_init_json(const std::string& fixture_dir) {
    std::string init = read_file_text(fixture_dir + "init.json");
    for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;)
        init.replace(p, 10, "\"" + fixture_dir + "demo.elf\"");
    return init;
}

// Runs the program with args, its standard input read from input (/dev/null
// unless given), its output and error on /dev/null; its wall time in seconds
// and peak resident size in KiB. The exit code, or -1 when it could not be
// started or did not exit.
inline int run_plugin_process(const std::vector<std::string>& args, double* seconds, long* peak_kib,
                              const std::string& input = "/dev/null") {
    const std::string program = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int in = open(input.c_str(), O_RDONLY);
        if (in < 0) _exit(127);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return -1;
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *peak_kib = ru.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace twk_bench
