// Private to the directory functions and their tests.
#pragma once

// Empties every cache and flag of gen_dirs.cpp, as at process start. The
// directory caches are kept for the whole process in normal use; tests call
// this to examine several layouts in one process.
void gen_dirs_forget_all();
