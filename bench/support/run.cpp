/*
 * Runs the selected benchmarks through one reporter and turns their errors into an exit status.
 * The output format and the console's colour and tabular options are read from the raw arguments
 * first, because benchmark::Initialize removes the library's own flags from argv. Unknown
 * arguments are then refused. The chosen console or JSON reporter is wrapped in NotingReporter,
 * whose list of failed runs decides the status after the library has shut down.
 */
#include "run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace twk_bench {

namespace {

// The value of --name=value among the arguments (the last one given), or
// null. Read before the library takes its options out of argv.
const char* option_value(int argc, char** argv, const char* name) {
    const size_t n = std::strlen(name);
    const char* value = nullptr;
    // A match needs '=' right after the name, so --benchmark_colorx=1 is not read as
    // --benchmark_color; each later match replaces an earlier one.
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') value = argv[i] + n + 1;
    return value;
}

// Case-insensitive match against a fixed set of yes-words; any other value, including an empty
// one, counts as false.
bool truthy(const char* v) {
    for (const char* yes : {"true", "yes", "on", "1", "t", "y"})
        if (strcasecmp(v, yes) == 0) return true;
    return false;
}

// The console's options as the library's own reporter would take them:
// colour per --benchmark_color ("auto", the default: only on a terminal
// that shows colour), tabular counters per --benchmark_counters_tabular.
benchmark::ConsoleReporter::OutputOptions console_options(int argc, char** argv) {
    int opts = benchmark::ConsoleReporter::OO_None;
    const char* color = option_value(argc, argv, "--benchmark_color");
    bool use_color;
    if (!color || strcasecmp(color, "auto") == 0) {
        const char* term = std::getenv("TERM");
        // With TERM unset, empty or "dumb", or standard output not a terminal, auto gives no
        // colour, so output written to a file carries no escape codes.
        use_color = isatty(STDOUT_FILENO) && term && *term && std::strcmp(term, "dumb") != 0;
    } else {
        use_color = truthy(color);
    }
    if (use_color) opts |= benchmark::ConsoleReporter::OO_Color;
    const char* tabular = option_value(argc, argv, "--benchmark_counters_tabular");
    if (tabular && truthy(tabular)) opts |= benchmark::ConsoleReporter::OO_Tabular;
    return benchmark::ConsoleReporter::OutputOptions(opts);
}

// Passes everything to the reporter of the chosen format and notes the runs
// that failed.
class NotingReporter : public benchmark::BenchmarkReporter {
public:
    NotingReporter(std::unique_ptr<benchmark::BenchmarkReporter> inner, const std::function<void(const Run&)>& on_run)
        : m_inner(std::move(inner)), m_on_run(on_run) {}
    bool ReportContext(const Context& context) override { return m_inner->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // The text is the run's name and message, e.g. "BM_Fails/iterations:10: the measured
            // step failed", which run later prints after "benchmark failed: ".
            if (r.error_occurred) failed.push_back(r.benchmark_name() + ": " + r.error_message);
            if (m_on_run) m_on_run(r);
        }
        m_inner->ReportRuns(runs);
    }
    void Finalize() override { m_inner->Finalize(); }

    std::vector<std::string> failed;

private:
    std::unique_ptr<benchmark::BenchmarkReporter> m_inner;
    std::function<void(const Run&)> m_on_run;
};

}  // namespace

int run(int argc, char** argv, const std::function<void(const Run&)>& on_run,
        const std::function<void()>& after_runs) {
    const std::string format = [&] {
        const char* f = option_value(argc, argv, "--benchmark_format");
        return std::string(f ? f : "console");
    }();
    const benchmark::ConsoleReporter::OutputOptions console = console_options(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize leaves in argv only what it did not recognise, such as --no_such_option; any of
    // it ends the program with 2 before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    std::unique_ptr<benchmark::BenchmarkReporter> inner;
    if (format == "console") {
        inner = std::make_unique<benchmark::ConsoleReporter>(console);
    } else if (format == "json") {
        inner = std::make_unique<benchmark::JSONReporter>();
    } else {
        std::fprintf(stderr, "%s: unknown --benchmark_format \"%s\" (console or json)\n", argv[0], format.c_str());
        return 2;
    }
    NotingReporter reporter(std::move(inner), on_run);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (after_runs) after_runs();
    benchmark::Shutdown();
    for (const std::string& f : reporter.failed) std::fprintf(stderr, "%s: benchmark failed: %s\n", argv[0], f.c_str());
    return reporter.failed.empty() ? 0 : 1;
}

}  // namespace twk_bench
