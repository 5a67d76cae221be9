// The version and sequence functions over the program's own version text and
// the tools' site-default configuration directory.
#include "base/gen_dirs.h"
#include "base/gen_sort.h"

extern "C" {

bool gen_parse_version(void) { return gen_parse_version_from(version_stamp(2)); }

int gen_version_numbers(u32* minor, u32* patch) { return gen_version_numbers_from(version_stamp(2), minor, patch); }

int gen_version_major(void) { return gen_version_numbers(nullptr, nullptr); }

const char* gen_version_string(bool short_form) { return gen_version_string_from(version_stamp(2), short_form); }

int gen_install_sequence(void) { return gen_install_sequence_in(gen_getsitedefaultconfigdir_fwd(2)); }

}  // extern "C"
