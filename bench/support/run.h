// The one way every bench_* program runs its benchmarks: the reporter the
// command line asks for (--benchmark_format; on the console, colour only
// when standard output is a terminal, or as --benchmark_color says), and an
// exit status that tells whether every run succeeded. A benchmark that
// reports an error (State::SkipWithError) makes the program name it on
// standard error and exit with 1, so that a broken benchmark is never passed
// over as a result.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

namespace twk_bench {

using Run = benchmark::BenchmarkReporter::Run;

// Runs the benchmarks the command line selects. on_run (optional) sees
// every run reported, after_runs (optional) runs once they are all done
// (to print a summary). 0 when every run succeeded; 1 when one failed; 2
// for arguments the library does not know or an unknown output format.
int run(int argc, char** argv, const std::function<void(const Run&)>& on_run = {},
        const std::function<void()>& after_runs = {});

}  // namespace twk_bench
