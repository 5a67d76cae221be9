// File and text-file helpers seen through the view-path layer: two trees, the
// first the view root, a file present only in the second.
#include "base/gen_file.h"
#include "base/gen_mem.h"
#include "base/gen_textfile.h"
#include "base/gen_viewpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FileViewPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/twk_file_vp_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        fs::create_directories(base_ + "/root");
        fs::create_directories(base_ + "/lower/sub");
        setenv("NVPATH", (base_ + "/root:" + base_ + "/lower").c_str(), 1);
        gen_viewpathing(GEN_VP_SLOW);
    }
    static void TearDownTestSuite() {
        gen_viewpathing(GEN_VP_OFF);
        unsetenv("NVPATH");
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    void SetUp() override {
        ASSERT_TRUE(gen_vp_active());
        std::ofstream(lower("sub/only_lower.txt"), std::ios::binary) << "lower\r\ntext\n";
    }

    static std::string root(const std::string& rel) { return base_ + "/root/" + rel; }
    static std::string lower(const std::string& rel) { return base_ + "/lower/" + rel; }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static std::string base_;
};

std::string FileViewPathTest::base_;

TEST_F(FileViewPathTest, ReadsFindTheLowerTree) {
    std::string name = root("sub/only_lower.txt");
    EXPECT_TRUE(gen_file_exists(name.c_str()));

    char* data = nullptr;
    u32 size = 0;
    ASSERT_EQ(gen_read_file(name.c_str(), &data, &size), 0);
    EXPECT_EQ(std::string(data, size), "lower\r\ntext\n");
    gen_delete(data);
    char* line = gen_read_first_line(name.c_str());
    EXPECT_STREQ(line, "lower");
    gen_delete(line);

    EXPECT_EQ(gen_copy_file_plain(name.c_str(), root("copy").c_str()), 0);
    EXPECT_EQ(read(root("copy")), "lower\r\ntext\n");
    EXPECT_EQ(gen_compare_files(name.c_str(), root("copy").c_str()), 0);
    // Reading never copied the file up.
    EXPECT_FALSE(fs::exists(root("sub/only_lower.txt")));
}

TEST_F(FileViewPathTest, ChangesStayInTheViewRoot) {
    std::string name = root("sub/only_lower.txt");
    // A file that exists only in a lower tree cannot be removed through the view.
    errno = 0;
    EXPECT_EQ(gen_remove_file(name.c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(fs::exists(lower("sub/only_lower.txt")));

    // Appending copies the file into the view root first.
    EXPECT_EQ(gen_write_file_printf(name.c_str(), "more\n"), 0);
    EXPECT_EQ(read(root("sub/only_lower.txt")), "lower\r\ntext\nmore\n");
    EXPECT_EQ(read(lower("sub/only_lower.txt")), "lower\r\ntext\n");

    // Now the view root has its own copy, which can be removed.
    EXPECT_EQ(gen_remove_file(name.c_str()), 0);
    EXPECT_FALSE(fs::exists(root("sub/only_lower.txt")));
    EXPECT_TRUE(fs::exists(lower("sub/only_lower.txt")));

    EXPECT_EQ(gen_touch(root("touched").c_str()), 0);
    EXPECT_TRUE(fs::exists(root("touched")));
}

}  // namespace
