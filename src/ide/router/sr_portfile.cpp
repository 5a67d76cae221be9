// The service router's port file and its lock.
#include "ide/router/sr_portfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/gen_file.h"
#include "base/gen_msg.h"
#include "base/gen_process.h"
#include "base/gen_str.h"
#include "base/gen_tmp.h"
#include "formats/config/config_file.h"

namespace {

const int kLockWaitSeconds = 20;
const int kStaleSeconds = 60;

// The file-name part of a zone: "svc" or "svc_<zone>".
std::string fileNamePart(const char* zone) {
    std::string part = "svc";
    if (zone && *zone) part += std::string("_") + zone;
    return part;
}

// A zone name becomes part of a file name: nothing that leaves the directory,
// and no name ending in ".lock", whose port file would be another zone's lock
// file ("svc_a.lock" locks zone "a").
bool usableZone(const char* zone) {
    if (!zone) return true;
    for (const char* p = zone; *p; p++)
        if (*p == '/' || *p == '\\') return false;
    if (gen_strsuffix(zone, ".lock")) return false;
    return std::string(zone) != "." && std::string(zone) != "..";
}

// The name handed to the lock functions for a port file. A lock file name
// replaces the extension of the name it guards, so that the zones "a.b" and
// "a.c" (port files "svc_a.b" and "svc_a.c") would share "svc_a.lock": the
// port file's name with an extension of its own added keeps the whole zone
// in the lock file's name ("svc_a.b.lock"), and leaves "svc.lock" and
// "svc_<zone>.lock" of zones without a dot as they always were.
std::string lockNameOf(const std::string& portFile) { return portFile + ".port"; }

}  // namespace

std::string serviceRouterDirectory() {
    const char* tmp = gen_tmpdir_hook ? gen_tmpdir_hook(nullptr) : gen_tmpdir(nullptr);
    std::string dir = std::string(tmp ? tmp : "/tmp") + "/svc-" + std::to_string(unsigned(getuid()));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        gen_error("Unable to create the service router directory %s.", dir.c_str());
        return std::string();
    }
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        gen_error("The service router directory %s is not a directory of this user.", dir.c_str());
        return std::string();
    }
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        gen_error("The service router directory %s is open to other users.", dir.c_str());
        return std::string();
    }
    return dir;
}

std::string serviceRouterFileName(const char* part) {
    std::string dir = serviceRouterDirectory();
    if (dir.empty()) return dir;
    if (!part || !*part) return dir + "/svc";
    if (!usableZone(part)) {
        gen_error("Invalid service router zone name \"%s\".", part);
        return std::string();
    }
    return dir + "/" + fileNamePart(part);
}

const char* zoneNameToFileName(const char* zone, const char*, const char*, bool) {
    if (!zone) {
        gen_error("Non-IDE app attemp to call zoneNameToFileName");
        return nullptr;
    }
    return zone;
}

bool lockServiceRouterFiles(ServiceRouterFileLock* lock, const char* zone, const char* name, const char* directory) {
    // Both names of the original scheme are the same file here: one lock.
    std::string first = serviceRouterFileName(zoneNameToFileName(zone, name, directory, true));
    if (first.empty()) return false;
    lock->first = nullptr;
    lock->lockedFirst = gen_lockfile_wait(lockNameOf(first).c_str(), &lock->first, kLockWaitSeconds, kStaleSeconds);
    return lock->lockedFirst;
}

bool unlockServiceRouterFiles(ServiceRouterFileLock* lock) {
    bool ok = true;
    if (lock->lockedFirst) ok = gen_unlockfile(lock->first) && ok;
    if (lock->lockedSecond) ok = gen_unlockfile(lock->second) && ok;
    lock->lockedFirst = lock->lockedSecond = false;
    lock->first = lock->second = nullptr;
    return ok;
}

i32 readServiceRouterPort(const char* zone, const char* name, const char* directory) {
    std::string path = serviceRouterFileName(zoneNameToFileName(zone, name, directory, true));
    if (path.empty() || !gen_file_exists(path.c_str())) return 0;
    ConfigFile file("Service Router", nullptr, false);
    if (!file.read(path.c_str())) return 0;
    i32 port = file.getInt32("Port", -1);
    i32 pid = file.getInt32("Pid", -1);
    if (port == -1 || pid == -1 || pid <= 0) return 0;
    if (port < 1 || port > 65535) {
        gen_warning("The service router port file %s holds port %d, which is not a TCP port.", path.c_str(), port);
        return 0;
    }
    if (!gen_process_alive(u32(pid))) return 0;
    return port;
}

void removeServiceRouterFiles(const char* zone, const char* name, const char* directory) {
    std::string path = serviceRouterFileName(zoneNameToFileName(zone, name, directory, true));
    if (!path.empty()) unlink(path.c_str());
}

ServiceRouterPortFile::ServiceRouterPortFile(i32 port, const char* zone, const char*, const char*) {
    m_first = serviceRouterFileName(zone);
    if (m_first.empty()) return;
    ConfigFile file("Service Router", nullptr, false);
    file.addInt32("Port", port);
    file.addInt32("Pid", gen_getpid());
    m_written = file.write(m_first.c_str());
}

ServiceRouterPortFile::~ServiceRouterPortFile() {
    while (m_lock_depth > 0) unlock();
}

bool ServiceRouterPortFile::lock() {
    if (m_first.empty()) return false;
    if (m_lock_depth++ > 0) return true;
    if (!gen_lockfile_wait(lockNameOf(m_first).c_str(), &m_lock, 0, kStaleSeconds)) {
        m_lock_depth = 0;
        return false;
    }
    return true;
}

bool ServiceRouterPortFile::unlock() {
    if (m_lock_depth == 0) return false;
    if (--m_lock_depth > 0) return true;
    bool ok = gen_unlockfile(m_lock);
    m_lock = nullptr;
    return ok;
}

void ServiceRouterPortFile::remove() {
    if (!m_first.empty()) unlink(m_first.c_str());
}
