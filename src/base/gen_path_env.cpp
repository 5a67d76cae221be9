// Path settings of the process environment.
#include <string>

#include "base/gen_dirs.h"
#include "base/gen_mem.h"
#include "base/gen_path.h"
#include "base/gen_process.h"

extern "C" void gen_path_prepend_progdir(void) {
    const char* dir = gen_getprogdir();
    // Without a known program directory PATH stays as it is.
    if (!dir || !*dir) return;
    std::string value = dir;
    if (const char* old = gen_getenv_nonempty("PATH")) {
        value += gen_path_list_separator();
        value += old;
    }
    gen_setenv("PATH", value.c_str());
}
