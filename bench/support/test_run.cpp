// The bench programs' shared main, through real bench programs: a benchmark
// that fails makes its program exit with 1 and name it; every benchmark of
// bench_startup succeeds; output that goes to a file carries no colour codes
// (bench_json has its own reporting on top of the shared main).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "host/test_temp_dir.h"

namespace {

struct Result {
    int status = -1;  // exit status, -1 when the program did not exit
    std::string out, err;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with standard output and error into files of a fresh
// directory (removed when the test program ends).
Result run(const std::string& command) {
    const std::string dir = host_test::makeTempDir("twk_bench_test");
    Result r;
    const int status = std::system((command + " > " + dir + "/out 2> " + dir + "/err").c_str());
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = read_file(dir + "/out");
    r.err = read_file(dir + "/err");
    return r;
}

TEST(BenchMain, AFailingBenchmarkMakesTheProgramFail) {
    struct Case {
        const char* filter;
        int status;
        bool names_failure;
    } cases[] = {
        {"BM_Succeeds", 0, false},
        {"BM_Fails", 1, true},
        {".", 1, true},  // one failure among successes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const Result r = run(std::string(BENCH_SELFTEST) + " --benchmark_filter=" + c.filter);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const bool named = r.err.find("benchmark failed: BM_Fails/iterations:10: the measured step failed") !=
                           std::string::npos;
        EXPECT_EQ(named, c.names_failure) << r.err;
    }
    EXPECT_EQ(run(std::string(BENCH_SELFTEST) + " --no_such_option").status, 2);
}

TEST(BenchMain, StartupBenchmarksSucceed) {
    const Result r = run(std::string(BENCH_STARTUP) + " --benchmark_filter=NoDecode");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("BM_StartupNoDecode"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR OCCURRED"), std::string::npos) << r.out;
}

TEST(BenchMain, OutputToAFileHasNoColourCodes) {
    for (const char* command : {BENCH_SELFTEST " --benchmark_filter=BM_Succeeds",
                                BENCH_JSON " --benchmark_filter=Parse_Twk/0 --benchmark_min_time=0.001"}) {
        SCOPED_TRACE(command);
        const Result r = run(command);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("BM_"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    }
    // Asked for, colour is still given.
    const Result r = run(std::string(BENCH_SELFTEST) + " --benchmark_filter=BM_Succeeds --benchmark_color=true");
    EXPECT_NE(r.out.find('\x1b'), std::string::npos) << r.out;
}

}  // namespace
