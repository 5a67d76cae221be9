// Shared libraries: loading with the switch and logger registrations, entry
// look-up, unloading and the last-error text.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "base/gen_msg.h"
#include "base/gen_shlib.h"

#ifndef TWK_TESTLIB_PATH
#error "the build gives the test library's path"
#endif

namespace {

std::vector<std::string> g_messages;

// Installed as gen_message_hook for each test, so every message goes into g_messages as
// "code:text" instead of out; for example, code 3 with "Could not resolve \"x\"" is stored as
// "3:Could not resolve \"x\"".
void capture(u32 code, const char* format, va_list args) {
    char buf[1024];
    gen_vsnprintf(buf, sizeof buf, format, args);
    g_messages.push_back(std::to_string(code) + ":" + buf);
}

// Casts the looked-up address to the caller's function type Fn; a name that is not exported gives
// null, which the tests assert against before calling.
template <class Fn>
Fn entry(void* handle, const char* name) {
    return reinterpret_cast<Fn>(twk_get_shared_library_func_ptr(handle, name));
}

class ShlibTest : public testing::Test {
protected:
    // The hook is saved and then replaced, and g_messages is emptied. The pending error is read
    // once so that no failure left by an earlier test shows up in this one.
    void SetUp() override {
        saved_ = gen_message_hook;
        gen_message_hook = capture;
        g_messages.clear();
        gen_shared_library_error();  // start from a clear error
    }
    // Puts back the hook saved in SetUp, so later tests send messages where they did before.
    void TearDown() override { gen_message_hook = saved_; }
    gen_message_fn_t saved_ = nullptr;
};

}  // namespace

// Opening runs the library's registrations once: its switch sees the library path as its name and
// at least one argument, and its logger sees version 4. A plain open reports nothing through the
// message hook.
TEST_F(ShlibTest, OpenHandsOverSwitchesAndLogger) {
    void* h = twk_open_shared_library(TWK_TESTLIB_PATH);
    ASSERT_NE(h, nullptr) << gen_shared_library_error();
    auto switch_calls = entry<int (*)()>(h, "testlib_switch_calls");
    auto switch_name = entry<const char* (*)()>(h, "testlib_switch_name");
    auto switch_argc = entry<int (*)()>(h, "testlib_switch_argc");
    auto log_calls = entry<int (*)()>(h, "testlib_log_calls");
    auto log_version = entry<int (*)()>(h, "testlib_log_version");
    auto add = entry<int (*)(int, int)>(h, "testlib_add");
    ASSERT_TRUE(switch_calls && switch_name && switch_argc && log_calls && log_version && add);
    EXPECT_EQ(switch_calls(), 1);
    EXPECT_STREQ(switch_name(), TWK_TESTLIB_PATH);
    EXPECT_GE(switch_argc(), 1);
    EXPECT_EQ(log_calls(), 1);
    EXPECT_EQ(log_version(), 4);
    EXPECT_EQ(add(2, 40), 42);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_TRUE(twk_close_shared_library(h));
}

TEST_F(ShlibTest, MissingLibraryGivesNullAndItsReasonOnce) {
    EXPECT_EQ(twk_open_shared_library("/nonexistent/libnothing.so"), nullptr);
    std::string reason = gen_shared_library_error();
    EXPECT_NE(reason.find("libnothing.so"), std::string::npos) << reason;
    // Taken once: then the text of error 0.
    EXPECT_EQ(std::string(gen_shared_library_error()), "Success");
    EXPECT_EQ(twk_open_shared_library(nullptr), nullptr);
    EXPECT_EQ(twk_open_shared_library(""), nullptr);
    EXPECT_TRUE(g_messages.empty());
}

// A failed plain look-up only sets the error text, which names the symbol. The resolve variant
// also reports through the message hook with code 3, and it adds no message when the symbol is
// found.
TEST_F(ShlibTest, LookupFailuresAndResolveReport) {
    void* h = twk_open_shared_library(TWK_TESTLIB_PATH);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(twk_get_shared_library_func_ptr(h, "not_exported_anywhere"), nullptr);
    EXPECT_NE(std::string(gen_shared_library_error()).find("not_exported_anywhere"), std::string::npos);
    EXPECT_TRUE(g_messages.empty());
    // A null handle is not the whole process: even a name every process has
    // is not found.
    EXPECT_EQ(twk_get_shared_library_func_ptr(nullptr, "malloc"), nullptr);

    EXPECT_EQ(twk_resolve_shared_library_func(h, "not_exported_anywhere"), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "3:Could not resolve \"not_exported_anywhere\"");
    EXPECT_NE(twk_resolve_shared_library_func(h, "testlib_add"), nullptr);
    EXPECT_EQ(g_messages.size(), 1u);

    // A success clears an earlier failure.
    twk_get_shared_library_func_ptr(h, "not_exported_anywhere");
    twk_get_shared_library_func_ptr(h, "testlib_add");
    EXPECT_EQ(std::string(gen_shared_library_error()), "Success");
    EXPECT_TRUE(twk_close_shared_library(h));
    // Closing a null handle fails rather than succeeding.
    EXPECT_FALSE(twk_close_shared_library(nullptr));
}

// A number with a system error text gets that text. Any other number gets a fallback that includes
// the number. Reading the error resets it to 0, whose text is "Success".
TEST_F(ShlibTest, ErrorNumbersWithAndWithoutText) {
    gen_shared_library_set_error(2);
    EXPECT_EQ(std::string(gen_shared_library_error()), "No such file or directory");
    gen_shared_library_set_error(98765);
    EXPECT_EQ(std::string(gen_shared_library_error()), "Unknown dynamic library error: 98765");
    EXPECT_EQ(std::string(gen_shared_library_error()), "Success");
}
