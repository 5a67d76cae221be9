// Temporary directories for tests: made under /tmp and removed, with all
// they hold, when the test program ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace host_test {

class TempDirs {
public:
    static TempDirs& get() {
        static TempDirs dirs;
        return dirs;
    }
    void remember(const std::string& dir) { dirs_.push_back(dir); }
    ~TempDirs() {
        // A child made by fork (a death test) leaves its parent's directories.
        if (getpid() != maker_) return;
        std::error_code ignored;
        for (const std::string& d : dirs_) std::filesystem::remove_all(d, ignored);
    }

private:
    TempDirs() : maker_(getpid()) {}
    pid_t maker_;
    std::vector<std::string> dirs_;
};

// A new empty directory /tmp/<prefix>XXXXXX.
inline std::string makeTempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    if (!d) return "/nonexistent";
    TempDirs::get().remember(d);
    return d;
}

// The shared-memory segments that the program's process pid made and has
// not removed (its keys carry the process id in their low 16 bits, a
// counter above), as paths under /dev/shm.
inline std::vector<std::string> segmentsMadeBy(pid_t pid) {
    // A process id above 0xFFFF shares bits with the counter, so that two
    // counters can give one key: each name is listed once.
    std::vector<std::string> left;
    for (unsigned counter = 0; counter < 64; counter++) {
        const std::string name = "/dev/shm/TWK_" + std::to_string((counter << 16) | unsigned(pid));
        if (access(name.c_str(), F_OK) == 0 && std::find(left.begin(), left.end(), name) == left.end())
            left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    return left;
}

// Removes what a process of the program killed outright (SIGKILL) left in
// /dev/shm: its segments and their marks.
inline void removeSegmentsMadeBy(pid_t pid) {
    for (const std::string& name : segmentsMadeBy(pid)) {
        unlink(name.c_str());
        unlink((name + ".owner").c_str());
    }
}

// The names in dir other than "." and "..", sorted: what a run left there.
inline std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace host_test
