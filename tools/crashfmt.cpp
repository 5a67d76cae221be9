// crashfmt: prints a crash report in readable form.
//
//   crashfmt [--stderr] [--noxml] REPORT [PROGRAM]
//
// Prints what happened, the program and the call stack (each frame also as
// module+offset when the report lists the loaded modules). --stderr writes to
// standard error instead of standard output; without --noxml the report's
// XML text follows the summary.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The texts of every <tag>...</tag> in order.
std::vector<std::string> elements(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (size_t p = xml.find(open); p != std::string::npos; p = xml.find(open, p + 1)) {
        size_t start = p + open.size();
        size_t end = xml.find(close, start);
        if (end == std::string::npos) break;
        out.push_back(xml.substr(start, end - start));
    }
    return out;
}

std::string first(const std::string& xml, const std::string& tag) {
    std::vector<std::string> all = elements(xml, tag);
    return all.empty() ? "" : all[0];
}

struct Module {
    std::string name;
    uint64_t start = 0, size = 0;
};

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
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
        std::cerr << "crashfmt: cannot read " << args[0] << "\n";
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string xml = ss.str();
    std::ostream& out = to_stderr ? std::cerr : std::cout;

    std::string prog = first(xml, "prog");
    if (prog.empty() && args.size() > 1) prog = args[1];
    std::string error = first(xml, "error");
    if (!error.empty()) {
        out << "Program " << prog << " reported an error: " << error << "\n";
    } else {
        out << "Program " << prog << " crashed: " << first(xml, "signo");
        std::vector<std::string> addrs = elements(first(xml, "signal"), "addr");
        if (!addrs.empty()) out << " at " << addrs[0];
        std::string access = first(xml, "access");
        if (!access.empty() && addrs.size() > 1) out << " (" << access << " of " << addrs[1] << ")";
        out << "\n";
    }
    std::vector<Module> modules;
    for (const std::string& m : elements(xml, "module")) {
        Module mod;
        mod.name = first("<x>" + m + "</x>", "name");
        mod.start = std::strtoull(first("<x>" + m + "</x>", "start").c_str(), nullptr, 16);
        mod.size = std::strtoull(first("<x>" + m + "</x>", "size").c_str(), nullptr, 16);
        modules.push_back(mod);
    }
    std::vector<std::string> frames = elements(xml, "frame");
    if (frames.empty()) out << "No call stack.\n";
    for (size_t i = 0; i < frames.size(); ++i) {
        std::string addr = first(frames[i], "addr");
        uint64_t pc = std::strtoull(addr.c_str(), nullptr, 16);
        out << "  #" << i << " " << addr;
        for (const Module& m : modules) {
            if (pc >= m.start && pc < m.start + m.size) {
                char off[32];
                std::snprintf(off, sizeof off, "+0x%llx", static_cast<unsigned long long>(pc - m.start));
                out << " " << m.name << off;
                break;
            }
        }
        out << "\n";
    }
    std::string rne = first(xml, "rnepath");
    if (!rne.empty()) out << "Event logs: " << rne << "\n";
    if (xml_too) out << xml;
    return 0;
}
