// Temporary directories for tests: made under /tmp and removed, with all
// they hold, when the test program ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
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

// What a test puts in /dev/shm under the names of segment keys, as another
// user or a careless trace server may: removed when it goes.
class ShmPlants {
public:
    ShmPlants() = default;
    ShmPlants(const ShmPlants&) = delete;
    ShmPlants& operator=(const ShmPlants&) = delete;
    ~ShmPlants() {
        for (const std::string& p : paths_)
            if (unlink(p.c_str()) != 0) rmdir(p.c_str());
    }
    // Puts under the name of key a FIFO (kind S_IFIFO), a directory
    // (S_IFDIR) or a file (S_IFREG) holding bytes and owned by owner; the
    // key.
    std::uint32_t plant(std::uint32_t key, mode_t kind, const std::vector<unsigned char>& bytes = {},
                        uid_t owner = 0) {
        const std::string path = "/dev/shm/TWK_" + std::to_string(key);
        bool made = false;
        if (S_ISFIFO(kind)) made = mkfifo(path.c_str(), 0600) == 0;
        if (S_ISDIR(kind)) made = mkdir(path.c_str(), 0700) == 0;
        if (S_ISREG(kind)) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            made = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
                   (owner == 0 || fchown(fd, owner, owner) == 0);
            if (fd >= 0) made = close(fd) == 0 && made;
        }
        EXPECT_TRUE(made) << path << ": " << strerror(errno);
        if (made) paths_.push_back(path);
        return key;
    }

private:
    std::vector<std::string> paths_;
};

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

// The process's umask for as long as it lives; the one before comes back
// at its end, whatever assertion returned early.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : before_(umask(mask)) {}
    ~ScopedUmask() { umask(before_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t before_;
};

}  // namespace host_test
