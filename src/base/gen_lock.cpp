// Advisory lock files between processes.
#include "base/gen_lock.h"

char* gen_lock_file_name(const char*) { return nullptr; }
bool gen_lockfile(const char*, gen_lock_t** lock_out, int, int, bool* error) {
    if (lock_out) *lock_out = nullptr;
    if (error) *error = true;
    return false;
}
bool gen_lockfile_wait(const char* path, gen_lock_t** lock_out, int w, int a) {
    return gen_lockfile(path, lock_out, w, a, nullptr);
}
bool gen_unlockfile(gen_lock_t*) { return false; }
void gen_unlock_all_file_locks(void) {}
bool gen_disk_id(u64* out) {
    if (out) *out = 0;
    return false;
}
bool gen_break_stale_lock(const char*, int, const char*, gen_lock_t** r) {
    if (r) *r = nullptr;
    return true;
}
