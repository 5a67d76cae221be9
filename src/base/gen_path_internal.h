// Helpers shared by the path, file-access and view-path sources.
#pragma once

#include <string>

// The working directory (cached), or null when it cannot be determined;
// never ends the process.
const char* gen_path_cwd_or_null(void);
// A new string (allocator hooks) holding text.
char* gen_path_dup_string(const std::string& text);
