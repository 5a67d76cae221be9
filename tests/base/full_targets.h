// Write targets that fail for tests, made by the test itself so that no test
// writes to the machine's own /dev/full or any other real device.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

// A character device node with the numbers of the "full" device (1, 7),
// created in dir under name: every write to it fails with ENOSPC. ok() is
// false where device nodes cannot be made (not root, or no CAP_MKNOD); tests
// skip then.
class FullDeviceNode {
public:
    explicit FullDeviceNode(const std::string& dir, const std::string& name = "full_device")
        : path_(dir + "/" + name) {
        if (mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
            path_.clear();
            return;
        }
        // A node the device policy does not let us open is no use either.
        if (access(path_.c_str(), W_OK) != 0) {
            unlink(path_.c_str());
            path_.clear();
        }
    }
    ~FullDeviceNode() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    FullDeviceNode(const FullDeviceNode&) = delete;
    FullDeviceNode& operator=(const FullDeviceNode&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Takes the test program, once, into a mount namespace of its own whose
// mounts do not propagate back, so that what the tests mount goes with the
// program. False where that cannot be done (not root).
inline bool ownMountNamespace() {
    static const bool own =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own;
}

// A small tmpfs (64 KiB unless said otherwise) mounted on dir/small_fs, so
// that a larger regular file written there fails part-way with ENOSPC. The
// test program first takes a mount namespace of its own where it may, so
// that the mount goes with the program even when a test does not get to
// unmount it; programs it starts see the mount. ok() is false where the
// process may not mount (not root); tests skip then.
class SmallFilesystem {
public:
    explicit SmallFilesystem(const std::string& dir, unsigned bytes = 64 * 1024) : path_(dir + "/small_fs") {
        ownMountNamespace();
        if (mkdir(path_.c_str(), 0700) != 0) {
            path_.clear();
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            rmdir(path_.c_str());
            path_.clear();
        }
    }
    ~SmallFilesystem() {
        if (path_.empty()) return;
        umount2(path_.c_str(), MNT_DETACH);
        rmdir(path_.c_str());
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A tmpfs of `bytes` bytes mounted over /dev/shm, only ever in a mount
// namespace of the test program's own (taken here as SmallFilesystem does),
// never over the machine's /dev/shm; programs the test starts see it, and so
// do the test's own shared-memory calls. Unmounted again when it goes. ok()
// is false where that cannot be done (not root); tests skip then.
class SmallShm {
public:
    explicit SmallShm(unsigned bytes) {
        if (!ownMountNamespace() || mountNamespace("/proc/self/ns/mnt") == mountNamespace("/proc/1/ns/mnt")) return;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
        ok_ = mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallShm() {
        if (ok_) umount2("/dev/shm", MNT_DETACH);
    }
    SmallShm(const SmallShm&) = delete;
    SmallShm& operator=(const SmallShm&) = delete;
    bool ok() const { return ok_; }

private:
    static std::string mountNamespace(const char* link) {
        char buf[128];
        const ssize_t n = readlink(link, buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    bool ok_ = false;
};

// Bytes in use on the file system of dir; all ones when that cannot be told.
inline unsigned long long fileSystemBytesUsed(const std::string& dir) {
    struct statvfs st;
    if (statvfs(dir.c_str(), &st) != 0) return ~0ull;
    return (unsigned long long)(st.f_blocks - st.f_bfree) * st.f_frsize;
}

// Fills the file system of dir (a SmallFilesystem's or a SmallShm's) with a
// file "filler" until it takes no more bytes; the file stays as long as the
// file system. False when the file cannot be made.
inline bool fillFileSystem(const std::string& dir) {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const char one = 'f';
    while (write(fd, &one, 1) > 0) {
    }
    close(fd);
    return true;
}
