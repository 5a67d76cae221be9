// What the etm4gen tools (and snapshot2session) share: numeric options
// within their ranges, usage errors (exit status 2) that name the option,
// reading an input file, and outputs whose reader goes away.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "base/gen_input_file.h"

namespace etm4gen {

// An output that is a FIFO or socket whose reader goes away fails the write
// (EPIPE), which is named and undone as any failed write: SIGPIPE would end
// the tool at once and leave the other outputs under their temporary names.
inline void writes_fail_without_reader() { std::signal(SIGPIPE, SIG_IGN); }

// Ends the tool with a usage error: "TOOL: OPTION[ VALUE]: WHY" and exit 2.
[[noreturn]] inline void option_error(const char* tool, const char* option, const char* value, const char* why) {
    if (value != nullptr)
        std::fprintf(stderr, "%s: %s %s: %s\n", tool, option, value, why);
    else
        std::fprintf(stderr, "%s: %s: %s\n", tool, option, why);
    std::exit(2);
}

// The number text gives (decimal, 0x hexadecimal or 0 octal, as strtoull
// reads it; whole, without a sign or blanks) when it lies in lo..hi;
// otherwise a usage error naming the option and the range. A number too
// large for 64 bits is refused, never cut.
inline uint64_t option_number(const char* tool, const char* option, const char* text, uint64_t lo, uint64_t hi) {
    char* end = nullptr;
    errno = 0;
    const bool digits = text != nullptr && *text >= '0' && *text <= '9';
    const uint64_t v = digits ? std::strtoull(text, &end, 0) : 0;
    if (!digits || errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi) {
        char why[96];
        // Large bounds read better in hexadecimal.
        if (hi > 0xFFFF)
            std::snprintf(why, sizeof why, "not a number from 0x%" PRIx64 " to 0x%" PRIx64, lo, hi);
        else
            std::snprintf(why, sizeof why, "not a number from %" PRIu64 " to %" PRIu64, lo, hi);
        option_error(tool, option, text, why);
    }
    return v;
}

// Reads the whole file into *out. Only a regular file is read (a FIFO would
// block the tool for good, a device be read without end); false with
// "PATH: why" in *error. *opened, when given, gets what was read (fstat).
inline bool read_input_file(const char* path, std::string* out, std::string* error, struct stat* opened = nullptr) {
    std::string why;
    FILE* f = open_input_file(path, &why);
    if (f == nullptr) {
        *error = std::string(path) + ": " + why;
        return false;
    }
    if (opened != nullptr && fstat(fileno(f), opened) != 0) {
        *error = std::string(path) + ": " + std::strerror(errno);
        std::fclose(f);
        return false;
    }
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *error = std::string(path) + ": cannot be read";
        return false;
    }
    return true;
}

}  // namespace etm4gen
