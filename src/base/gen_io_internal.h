// The whole-file copy shared by gen_copy_file and the gen_copy_file_* family.
#pragma once

enum gen_copy_flags {
    // Open the source with gen_vp_open_resolved (else gen_vp_open).
    GEN_COPY_RESOLVE_SOURCE = 1,
    // A regular file that cannot be opened for writing is removed and
    // created once more (nothing else under the target's name is removed);
    // failures default errno to ENOENT (source) and EPERM (target).
    GEN_COPY_REPLACE = 2,
    // The target ends with the source's permission bits (else a target the
    // copy makes ends with those a new file gets, one it truncates keeps
    // its own).
    GEN_COPY_SOURCE_BITS = 4,
};

// Copies from onto to (truncated, or made 0600 and given its bits only
// when the copy is whole); 0 or -1
// with errno set. A copy of a file onto itself is refused (EINVAL). A failed
// read or write removes the partial target, but only when to names the
// regular file that was written: a device, FIFO or socket target, or a
// symbolic link to one, is never unlinked.
extern "C" int gen_copy_file_core(const char* from, const char* to, int flags);
