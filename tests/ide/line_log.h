// A message log for tests that keeps its finished lines.
#pragma once

#include <string>
#include <vector>

#include "ide/transport/qtp_log.h"

struct LineLog : QTPLog {
    std::vector<std::string> lines;
    void writeLine(const char* text) override { lines.push_back(text); }
    bool has(const std::string& line) const {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }
};
