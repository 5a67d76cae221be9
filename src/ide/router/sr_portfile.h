// The service router's port file: a configuration file "Service Router"
// with the router's TCP port ("Port") and process id ("Pid"), through which
// a plug-in started without router options finds a running router. It lives
// in a directory of this user only (<temporary directory>/svc-<uid>, mode
// 0700, owned by the user): a file that any user could plant would let them
// pose as the router. Its name is "svc", or "svc_<zone>" for a zone; a lock
// file beside it ("svc.lock", "svc_<zone>.lock") serialises readers and
// writers. A zone name ending in ".lock" is refused.
#pragma once

#include <string>

#include "base/gen_lock.h"
#include "base/gen_types.h"

// The per-user directory (made 0700 when missing); empty, with an error
// message, when it cannot be made or is not a private directory of this user.
std::string serviceRouterDirectory();
// The port file's path for a file-name part (null or empty: "svc"); empty
// when the directory is not usable.
std::string serviceRouterFileName(const char* part);
// A copy of the zone; a null zone reports "Non-IDE app attemp to call
// zoneNameToFileName" and gives null (the other arguments are not used).
const char* zoneNameToFileName(const char* zone, const char* name, const char* directory, bool zone_file);

struct ServiceRouterFileLock {
    bool lockedFirst = false;
    bool lockedSecond = false;
    gen_lock_t* first = nullptr;
    gen_lock_t* second = nullptr;
};

// Waits up to 20 s for the lock; a lock older than 60 s not held by a live
// owner is stale and broken.
bool lockServiceRouterFiles(ServiceRouterFileLock* lock, const char* zone, const char* name, const char* directory);
bool unlockServiceRouterFiles(ServiceRouterFileLock* lock);
// The router's port, or 0: no file, no "Port" or "Pid", a port outside
// 1..65535, or a "Pid" that no longer runs.
i32 readServiceRouterPort(const char* zone, const char* name, const char* directory);
void removeServiceRouterFiles(const char* zone, const char* name, const char* directory);

// The router's side: writes the port file at construction.
class ServiceRouterPortFile {
public:
    ServiceRouterPortFile(i32 port, const char* zone, const char* name, const char* directory);
    ~ServiceRouterPortFile();
    bool ok() const { return m_written; }
    const std::string& path() const { return m_first; }
    // Nested: only the first lock takes the file lock, the last unlock drops it.
    bool lock();
    bool unlock();
    void remove();

private:
    std::string m_first;
    bool m_written = false;
    int m_lock_depth = 0;
    gen_lock_t* m_lock = nullptr;
};
