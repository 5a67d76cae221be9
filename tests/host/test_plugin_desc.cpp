// Trace plug-in description files: which files of a directory are read, how
// they are validated, which description of an id wins, and the two lookups.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/gen_dirs.h"
#include "base/test_child_run.h"
#include "host/cpu/plugin_desc.h"

namespace {

// The test program's install directory: a temporary directory made the
// program directory for the whole suite, with "defaults/trace/plugins" below
// it; every test starts with it empty.
class PluginDescTest : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl names the new directory.
    // gen_setprogdir makes it the program directory for every test of the suite, and the lookups
    // in the last test rely on that.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/twk_plugin_desc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        gen_setprogdir(root.c_str());
    }
    static void TearDownTestSuite() {
        // The path comes from mkdtemp and holds no quote, so single quotes are enough to pass it
        // to the shell.
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void SetUp() override {
        // The lists are reset before the files are removed, so nothing found by an earlier test is
        // still held when this one scans.
        resetTracePluginDescriptions();
        install = root;
        dir = root + "/defaults/trace/plugins";
        // Empties the install directory and builds the plugins directory again. The glob leaves
        // root itself in place, so the program directory stays set to an existing directory.
        std::string cmd = "rm -rf '" + root + "'/* && mkdir -p '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void TearDown() override { resetTracePluginDescriptions(); }
    void write(const std::string& path, const std::string& text) {
        // Mode "w" truncates, so writing to the same name again replaces the earlier description.
        // ASSERT_NE returns only from this helper, not from the test.
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // The library lies in the install directory under a "64_" prefix, while descriptions name it
    // without the prefix. The tests expect the found path to be install + "/64_" + name. The
    // content only has to exist and be readable.
    void library(const std::string& name) { write(install + "/64_" + name, "ELF"); }
    // Scans the directory and returns what was warned.
    std::string scan() {
        // Warnings go to stderr, so stderr is captured around the scan. An empty result means the
        // scan warned about nothing.
        testing::internal::CaptureStderr();
        findTracePluginDescriptions(dir.c_str(), install.c_str());
        return testing::internal::GetCapturedStderr();
    }
    static int count(i32 kind) {
        int n = 0;
        // Walks the singly linked list of the given kind. No test relies on the order of that
        // list.
        for (TracePluginDescription* d = tracePluginDescriptions(kind); d; d = d->next) n++;
        return n;
    }

    // Shared by all tests of the suite and defined below. dir and install are set again in each
    // SetUp.
    static std::string root;
    std::string dir, install;
};

std::string PluginDescTest::root;

TEST_F(PluginDescTest, CpuDescriptionsNameALibraryInTheInstallDirectory) {
    library("arm.so");
    write(dir + "/arm.udb", "TraceCPUDescription = 1\nCpuMajor = 24\nFilename = \"arm.so\"\n");
    // Capital extension, and both kinds in one file: read as a CPU description.
    library("mips.so");
    write(dir + "/MIPS.UDB",
          "TraceCPUDescription = 1\nCpuMajor = 16\nFilename = \"mips.so\"\n"
          "TraceArchitectureDescription = 1\nTraceArchitectureID = 5\nServiceName = \"X\"\n");
    // A file without the .udb extension is neither read nor warned about.
    write(dir + "/notes.txt", "not a description");
    EXPECT_EQ(scan(), "");

    EXPECT_EQ(count(TRACE_PLUGIN_DESC_CPU), 2);
    EXPECT_EQ(count(TRACE_PLUGIN_DESC_ARCHITECTURE), 0);
    const TracePluginDescription* d = tracePluginDescriptions(TRACE_PLUGIN_DESC_CPU);
    // Searches by id, since the test does not fix the order of the two entries.
    for (; d && d->id != 24; d = d->next) {
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->first), install + "/64_arm.so");
    // A CPU description has no second path.
    EXPECT_EQ(d->second, nullptr);
}

TEST_F(PluginDescTest, TheFirstDescriptionOfAnIdWinsSilently) {
    library("one.so");
    library("two.so");
    write(dir + "/one.udb", "TraceCPUDescription = 1\nCpuMajor = 24\nFilename = \"one.so\"\n");
    EXPECT_EQ(scan(), "");
    // Scanning again without a reset adds to the lists already built. two.udb meets the id 24
    // already held from one.udb and is dropped without a warning.
    write(dir + "/two.udb", "TraceCPUDescription = 1\nCpuMajor = 24\nFilename = \"two.so\"\n");
    EXPECT_EQ(scan(), "");
    ASSERT_EQ(count(TRACE_PLUGIN_DESC_CPU), 1);
    EXPECT_EQ(std::string(tracePluginDescriptions(TRACE_PLUGIN_DESC_CPU)->first), install + "/64_one.so");
}

TEST_F(PluginDescTest, AMissingLibraryIsSkippedWithoutAMessage) {
    // gone.so is never created, so the description is dropped and nothing is written to stderr.
    write(dir + "/gone.udb", "TraceCPUDescription = 1\nCpuMajor = 3\nFilename = \"gone.so\"\n");
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(count(TRACE_PLUGIN_DESC_CPU), 0);
}

TEST_F(PluginDescTest, AnUnreadableLibraryIsSkippedWithAWarning) {
    // Root ignores permission bits, so a mode of 0 would not make the library unreadable.
    if (geteuid() == 0) GTEST_SKIP() << "every file is readable for root";
    library("locked.so");
    chmod((install + "/64_locked.so").c_str(), 0);
    write(dir + "/locked.udb", "TraceCPUDescription = 1\nCpuMajor = 3\nFilename = \"locked.so\"\n");
    const std::string w = scan();
    // The warning names the library and the description file that refers to it. find matches the
    // text anywhere in the captured output.
    EXPECT_NE(w.find("64_locked.so referenced by " + dir + "/locked.udb is not readable!"), std::string::npos) << w;
    EXPECT_EQ(count(TRACE_PLUGIN_DESC_CPU), 0);
}

// A description file that cannot be opened is named with the reason, not
// called invalid: a FIFO in its place, and a valid file when the process
// has no descriptor left for it.
TEST_F(PluginDescTest, AFileThatCannotBeOpenedIsNamedWithTheReason) {
    const std::string fifo = dir + "/fifo.udb";
    // A FIFO given the .udb extension. The expected warning ends with ": " and a reason, and it
    // must not be the "not a valid" message.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string w = scan();
    EXPECT_NE(w.find("warning: Cannot read the trace plugin description file " + fifo + ": "), std::string::npos) << w;
    EXPECT_EQ(w.find("not a valid"), std::string::npos) << w;
    // Removed so that the second half scans only arm.udb.
    unlink(fifo.c_str());

    library("arm.so");
    write(dir + "/arm.udb", "TraceCPUDescription = 1\nCpuMajor = 24\nFilename = \"arm.so\"\n");
    // The descriptor limit is lowered inside the function given to test_child::run, which returns
    // its exit status and stderr in r. The test process keeps its own limit.
    const test_child::Run r = test_child::run([&] {
        // The directory's descriptor takes the last one.
        const int lowest = dup(0);
        close(lowest);
        const struct rlimit limit = {static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
        // Exit code 97 tells a failed setrlimit apart from the count, which the exit status
        // carries otherwise.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(97);
        findTracePluginDescriptions(dir.c_str(), install.c_str());
        _exit(count(TRACE_PLUGIN_DESC_CPU));
    });
    // A status of 0 means the file that could not be opened added no CPU description.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    EXPECT_NE(r.err.find("warning: Cannot read the trace plugin description file " + dir +
                         "/arm.udb: Too many open files\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("not a valid"), std::string::npos) << r.err;
}

TEST_F(PluginDescTest, ArchitectureDescriptions) {
    // ExecName is relative and is resolved against the install directory. ServiceName is kept
    // verbatim as the first string.
    write(dir + "/a.udb",
          "TraceArchitectureDescription = 1\nTraceArchitectureID = 7\nServiceName = \"TraceArchPlugin.X\"\n"
          "ExecName = \"bin/x_plugin\"\n");
    write(dir + "/b.udb", "TraceArchitectureDescription = 1\nTraceArchitectureID = 8\nServiceName = \"Y\"\n");
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(count(TRACE_PLUGIN_DESC_ARCHITECTURE), 2);
    for (const TracePluginDescription* d = tracePluginDescriptions(TRACE_PLUGIN_DESC_ARCHITECTURE); d; d = d->next) {
        if (d->id == 7) {
            EXPECT_STREQ(d->first, "TraceArchPlugin.X");
            EXPECT_EQ(std::string(d->second), install + "/bin/x_plugin");
        } else {
            EXPECT_STREQ(d->first, "Y");
            // Without an ExecName the second path is null.
            EXPECT_EQ(d->second, nullptr);
        }
    }
}

TEST_F(PluginDescTest, InvalidFilesAreWarnedAboutAndSkipped) {
    struct Case {
        const char* text;
        const char* warning;
    };
    // In order: no CpuMajor, no Filename, a quoted CpuMajor, no TraceArchitectureID, no
    // ServiceName, neither kind key, a kind key set to 0, and text that cannot be parsed.
    const Case cases[] = {
        {"TraceCPUDescription = 1\nFilename = \"x.so\"\n", "is not a valid TraceCPUDescription file."},
        {"TraceCPUDescription = 1\nCpuMajor = 2\n", "is not a valid TraceCPUDescription file."},
        {"TraceCPUDescription = 1\nCpuMajor = \"2\"\nFilename = \"x.so\"\n",
         "is not a valid TraceCPUDescription file."},
        {"TraceArchitectureDescription = 1\nServiceName = \"S\"\n", "is not a valid TraceArchitectureDescription file."},
        {"TraceArchitectureDescription = 1\nTraceArchitectureID = 4\n",
         "is not a valid TraceArchitectureDescription file."},
        {"Something = 1\n",
         "is not a valid trace plugin description file.\nIt must define either TraceCpuDescription or "
         "TraceArchitectureDescription.\n"},
        {"TraceCPUDescription = 0\n", "is not a valid trace plugin description file.\nIt must define either"},
        {"TraceCPUDescription = { \n", "is not a valid trace plugin description file."},
    };
    // x.so exists, so the cases that name it fail on their content and not on a missing library.
    library("x.so");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case writes to the same bad.udb. Resetting first keeps descriptions from an
        // earlier case out of the counts.
        resetTracePluginDescriptions();
        write(dir + "/bad.udb", c.text);
        const std::string w = scan();
        // The warning starts with the description file's full path followed by a space.
        EXPECT_NE(w.find(dir + "/bad.udb " + c.warning), std::string::npos) << w;
        EXPECT_EQ(count(TRACE_PLUGIN_DESC_CPU) + count(TRACE_PLUGIN_DESC_ARCHITECTURE), 0);
    }
}

// No scan is called here. The lookups find arm.udb and x.udb in dir, which lies below the program
// directory set in SetUpTestSuite.
TEST_F(PluginDescTest, LookupsReadTheSiteDirectoryOnce) {
    library("arm.so");
    write(dir + "/arm.udb", "TraceCPUDescription = 1\nCpuMajor = 24\nFilename = \"arm.so\"\n");
    write(dir + "/x.udb", "TraceArchitectureDescription = 1\nTraceArchitectureID = 9\nServiceName = \"X\"\n");
    // Matched on the first field, which holds the same 24 as CpuMajor in arm.udb.
    const char* path = findTraceCpuPluginFile(TraceCpuType{24, 0, 0});
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), install + "/64_arm.so");
    EXPECT_EQ(findTraceCpuPluginFile(TraceCpuType{25, 0, 0}), nullptr);
    // Preset to a non-null value so the test can see the lookup write null. This happens both for
    // a service without an ExecName and for an unknown id.
    const char* exec = "untouched";
    EXPECT_STREQ(findTraceArchitectureService(9, &exec), "X");
    EXPECT_EQ(exec, nullptr);
    exec = "untouched";
    EXPECT_EQ(findTraceArchitectureService(1, &exec), nullptr);
    EXPECT_EQ(exec, nullptr);

    // Files added later are not seen until the lists are built again.
    library("mips.so");
    write(dir + "/mips.udb", "TraceCPUDescription = 1\nCpuMajor = 16\nFilename = \"mips.so\"\n");
    EXPECT_EQ(findTraceCpuPluginFile(TraceCpuType{16, 0, 0}), nullptr);
    resetTracePluginDescriptions();
    // After the reset, the next lookup builds the lists again and now finds mips.udb.
    EXPECT_NE(findTraceCpuPluginFile(TraceCpuType{16, 0, 0}), nullptr);
}

}  // namespace
