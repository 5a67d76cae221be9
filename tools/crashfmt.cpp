// crashfmt: prints a crash report in readable form.
//
//   crashfmt [--stderr] [--noxml] REPORT [PROGRAM]
//
// Prints what happened (with the sender of a signal that a process sent),
// the program and the call stack (each frame also as module+offset when the
// report lists the loaded modules). --stderr writes to standard error instead
// of standard output; without --noxml the report's XML text follows the
// summary.
//
// The report is refused as crashrep refuses it (not a regular file, larger
// than a report can be). Whatever it holds, the work is proportional to its
// size: every search goes forward through the text once, elements never
// overlap (an element ends at the first closing tag after its opening one),
// and each frame finds its module by a binary search.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "crash_report_input.h"

namespace {

// "<tag>" (closing: "</tag>").
std::string tag_text(std::string_view tag, bool closing) {
    std::string out(closing ? "</" : "<");
    out.append(tag);
    out.push_back('>');
    return out;
}

// The texts of the <tag>...</tag> elements of xml, in order; an opening tag
// without its closing one ends the list.
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag) {
    std::vector<std::string_view> out;
    const std::string open = tag_text(tag, false), close = tag_text(tag, true);
    for (size_t p = xml.find(open); p != std::string_view::npos;) {
        const size_t start = p + open.size();
        const size_t end = xml.find(close, start);
        if (end == std::string_view::npos) break;
        out.push_back(xml.substr(start, end - start));
        p = xml.find(open, end + close.size());
    }
    return out;
}

// The text of the first <tag>...</tag> element, or empty.
std::string_view first(std::string_view xml, std::string_view tag) {
    const std::string open = tag_text(tag, false), close = tag_text(tag, true);
    const size_t p = xml.find(open);
    if (p == std::string_view::npos) return {};
    const size_t start = p + open.size();
    const size_t end = xml.find(close, start);
    return end == std::string_view::npos ? std::string_view() : xml.substr(start, end - start);
}

// A number written in hexadecimal, "0x" and 1 to 16 digits; false for any
// other text (a NUL byte, a stray character, too many digits), which is then
// no address at all rather than the part of it in front of the fault.
bool hex(std::string_view text, uint64_t* value) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() > 18) return false;
    uint64_t v = 0;
    for (const char c : text.substr(2)) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | uint64_t(d);
    }
    *value = v;
    return true;
}

struct Module {
    std::string_view name;
    uint64_t start = 0, size = 0;
};

// The module that holds pc (modules sorted by start), or null.
const Module* module_of(const std::vector<Module>& modules, uint64_t pc) {
    auto after = std::upper_bound(modules.begin(), modules.end(), pc,
                                  [](uint64_t v, const Module& m) { return v < m.start; });
    if (after == modules.begin()) return nullptr;
    const Module& m = *(after - 1);
    return pc - m.start < m.size ? &m : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    bool to_stderr = false, xml_too = true;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stderr") == 0) {
            to_stderr = true;
        } else if (std::strcmp(argv[i], "--noxml") == 0) {
            xml_too = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty()) {
        std::cerr << "usage: crashfmt [--stderr] [--noxml] REPORT [PROGRAM]\n";
        return 2;
    }
    std::string text, error;
    if (!crash_tools::read_report(args[0].c_str(), text, error)) {
        std::cerr << "crashfmt: " << error << "\n";
        return 1;
    }
    const std::string_view xml = text;
    std::ostream& out = to_stderr ? std::cerr : std::cout;

    std::string_view prog = first(xml, "prog");
    if (prog.empty() && args.size() > 1) prog = args[1];
    const std::string_view reported = first(xml, "error");
    if (!reported.empty()) {
        out << "Program " << prog << " reported an error: " << reported << "\n";
    } else {
        out << "Program " << prog << " crashed: " << first(xml, "signo");
        const std::string_view signal = first(xml, "signal");
        std::vector<std::string_view> addrs = elements(signal, "addr");
        if (!addrs.empty()) out << " at " << addrs[0];
        const std::string_view access = first(signal, "access");
        if (!access.empty() && addrs.size() > 1) out << " (" << access << " of " << addrs[1] << ")";
        // A signal that a process sent, by its pid when the report has it.
        const std::string_view sender = first(first(signal, "sent"), "pid");
        if (!sender.empty()) {
            out << " (sent by process " << sender << ")";
        } else if (signal.find("<sent/>") != std::string_view::npos) {
            out << " (sent by a process)";
        }
        out << "\n";
    }
    std::vector<Module> modules;
    for (std::string_view m : elements(xml, "module")) {
        Module mod;
        mod.name = first(m, "name");
        // A module whose place cannot be read names no frame.
        if (hex(first(m, "start"), &mod.start) && hex(first(m, "size"), &mod.size)) modules.push_back(mod);
    }
    std::stable_sort(modules.begin(), modules.end(), [](const Module& a, const Module& b) { return a.start < b.start; });
    const std::vector<std::string_view> frames = elements(xml, "frame");
    if (frames.empty()) out << "No call stack.\n";
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string_view addr = first(frames[i], "addr");
        uint64_t pc = 0;
        out << "  #" << i << " " << addr;
        if (const Module* m = hex(addr, &pc) ? module_of(modules, pc) : nullptr) {
            char off[32];
            std::snprintf(off, sizeof off, "+0x%llx", static_cast<unsigned long long>(pc - m->start));
            out << " " << m->name << off;
        }
        out << "\n";
    }
    const std::string_view rne = first(xml, "rnepath");
    if (!rne.empty()) out << "Event logs: " << rne << "\n";
    if (xml_too) out << xml;
    return 0;
}
