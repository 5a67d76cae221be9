// Internals of the shared-memory segments, for the library's own tests.
#pragma once

#include "base/gen_types.h"

extern "C" {

// Makes the next key: (counter << 16) | pid, never 0xFFFFFFFF.
u32 twk_shm_make_key();

// Sets the key counter and the pid that keys are made from (pid 0: the
// process id is taken again at the next key).
void twk_shm_set_key_state(u16 counter, u32 pid);

// Writes the segment's system-wide name for key into out (at least 16 bytes).
void twk_shm_name(u32 key, char* out, unsigned out_size);

// twk_shm_remove_stale, judging only the keys that select accepts (all when
// select is null).
int twk_shm_remove_stale_selected(bool (*select)(u32 key));

// Makes the sweep call hook(key) after it has judged what to remove under key
// and before it removes it (null: no call), so that tests can let another
// process act in between.
void twk_shm_set_sweep_hook(void (*hook)(u32 key));

}  // extern "C"
