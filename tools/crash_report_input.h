// The crash report that a crash-report tool (crashrep, crashfmt) is given:
// read whole, or refused when it cannot be a report.
#pragma once

#include <sys/types.h>

#include <string>

namespace crash_tools {

// Reports are small (a stack of at most 50 frames, the modules, at most 300
// commands); anything larger is not a report.
constexpr off_t kMaxReportBytes = 64 << 20;

// Reads the report at path into text. A FIFO, a device or a directory under
// the name is refused at once, without waiting for a writer, and so is a
// file larger than kMaxReportBytes, and so is a file that does not begin as
// a report does (an empty one among them). False, with error set to
// "cannot read PATH: why", when refused or unreadable.
bool read_report(const char* path, std::string& text, std::string& error);
// The same for the file open on fd (named path in messages), which is
// closed.
bool read_report(int fd, const char* path, std::string& text, std::string& error);

}  // namespace crash_tools
