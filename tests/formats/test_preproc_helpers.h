// Shared pieces of the preprocessor and expression tests: a message catcher
// and a scratch directory.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_msg.h"

namespace pptest {

struct Message {
    u32 code;
    std::string text;
};

// A function-local static shared by every MessageCatcher and by the static queries, so messages
// gathered under nested catchers land in one list.
inline std::vector<Message>& messages() {
    static std::vector<Message> m;
    return m;
}

// A null format is formatted as an empty string, and the format is applied to a va_copy so the
// caller's argument list is left untouched.
inline void captureMessage(u32 code, const char* format, va_list args) {
    char buf[4096];
    va_list copy;
    va_copy(copy, args);
    gen_vsnprintf(buf, sizeof buf, format ? format : "", copy);
    va_end(copy);
    messages().push_back({code, buf});
}

// Routes every message into messages() while alive.
class MessageCatcher {
public:
    // Keeps the hook that was active so the destructor can put it back, and empties messages left
    // over from earlier catchers.
    MessageCatcher() : saved_(gen_message_hook) {
        messages().clear();
        gen_message_hook = captureMessage;
    }
    ~MessageCatcher() { gen_message_hook = saved_; }
    MessageCatcher(const MessageCatcher&) = delete;
    MessageCatcher& operator=(const MessageCatcher&) = delete;

    static std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Message& m : messages()) out.push_back(m.text);
        return out;
    }
    // Compares codes exactly and keeps the order in which messages arrived.
    static std::vector<std::string> textsWithCode(u32 code) {
        std::vector<std::string> out;
        for (const Message& m : messages()) {
            if (m.code == code) out.push_back(m.text);
        }
        return out;
    }
    static void clear() { messages().clear(); }

private:
    gen_message_fn_t saved_;
};

// A fresh directory under the temporary directory, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/pptestXXXXXX";
        // mkdtemp fills in the XXXXXX suffix of tmpl in place; if it fails, root falls back to
        // "/tmp" itself.
        const char* d = mkdtemp(tmpl);
        root_ = d ? d : "/tmp";
    }
    ~ScratchDir() {
        // The error_code overload keeps removal failures from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    const std::string& root() const { return root_; }

    // Writes a file (creating its directories) and returns its path.
    std::string write(const std::string& rel, const std::string& text) const {
        std::filesystem::path p(path(rel));
        // Creates every missing parent, so "inc/sub/a.h" makes inc and inc/sub first.
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << text;
        return p.string();
    }

private:
    std::string root_;
};

}  // namespace pptest
