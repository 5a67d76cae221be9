// Program entry and start-up modes of the trace plug-in.
#include "host/standalone/plugin_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gen_num.h"
#include "base/gen_crash.h"
#include "base/gen_init.h"
#include "base/gen_input_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/standalone/direct_driver.h"
#include "host/plugin/trace_plugin.h"
#include "util/idle_notifier.h"
#include "util/ut_command.h"
#include "util/ut_retry.h"
#include "util/ut_strbuf.h"


GSWITCH_DECLARE(TracePluginSelfDebug, 0);

trace_version_info_fn version_info_provider = nullptr;
const char* const TRACE_PLUGIN_SERVICE_NAME = "TraceArchPlugin.ETM4";

static const TracePluginRouter* g_router = nullptr;

void trace_plugin_set_router(const TracePluginRouter* router) {
    g_router = router;
}

const TracePluginRouter* trace_plugin_get_router() {
    return g_router;
}

// Numbered switches read at start-up.
enum {
    XSWM_dashRunFixes = 187,
    XSWM_UseCrashrepForSignals = 219,
    XSWM_IntVal = 787,
};

void trace_plugin_loop_pass() {
    IdleNotifier* loop = IdleNotifier::get();
    loop->notifyIdle(false);
    loop->notifyTimers(false);
    loop->notifySocketActivity(1000, true, false);
}

bool trace_plugin_has_router_args(int argc, char** argv) {
    for (int i = 0; i + 1 < argc; i++) {
        const char* a = argv[i];
        if (!a) continue;
        if (!strcmp(a, "-connect_servicerouter") || !strcmp(a, "-sr_connect_servicerouter_host") ||
            !strcmp(a, "-sr_connect_servicerouter_port"))
            return true;
    }
    return false;
}

// Warns, on standard error, of every argument from first on: the arguments
// that the switch table and the mode took are gone or lie before first, so
// these are ignored.
static void warn_of_ignored_arguments(int argc, char** argv, int first) {
    for (int i = first; i < argc; i++) {
        if (argv[i]) gen_warning("Ignoring the unknown argument \"%s\"", gen_escape_controls(argv[i]).c_str());
    }
}

static const char* program_name(char** argv) {
    const char* name = gen_getprogname();
    if (!name || !*name) name = argv[0] ? argv[0] : "";
    return name;
}

// How the program is run, to `to`: standard output when asked for with
// "-h" or "--help", standard error after a command line it cannot run.
static void print_usage(FILE* to, const char* name) {
    gen_fprintf(to,
                "Usage: %s -init_file FILE [-transcript_dir DIR]   (stand-alone mode: JSON messages on standard "
                "input)\n"
                "       %s -replay DIR   (replay mode)\n",
                name, name);
    // Router mode only where the build has router support.
    if (g_router)
        gen_fprintf(to, "       %s -connect_servicerouter PORT [-transcript_dir DIR]   (router mode)\n", name);
    gen_fprintf(to, "       %s -h | --help   (this text)\n", name);
    fflush(to);
}

// The options that take an argument, with the argument's name in the usage.
struct ArgumentOption {
    const char* option;
    const char* argument;
    const char* what;
};
static const ArgumentOption kArgumentOptions[] = {
    {"-init_file", "FILE", "the initialisation file"},
    {"-transcript_dir", "DIR", "the directory that receives the transcript"},
    {"-replay", "DIR", "the directory of the transcript to replay"},
    {"-connect_servicerouter", "PORT", "the service router's port"},
    {"-sr_connect_servicerouter_port", "PORT", "the service router's port"},
    {"-sr_connect_servicerouter_host", "HOST", "the service router's host"},
};

static const ArgumentOption* argument_option(const char* arg) {
    for (const ArgumentOption& o : kArgumentOptions)
        if (arg && !strcmp(arg, o.option)) return &o;
    return nullptr;
}

static bool is_help(const char* arg) { return arg && (!strcmp(arg, "-h") || !strcmp(arg, "--help")); }

// The first option of the command line whose argument is missing: it is the
// last argument, or another option follows it. Null when every option has
// its argument.
static const ArgumentOption* option_without_argument(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const ArgumentOption* o = argument_option(argv[i]);
        if (!o) continue;
        if (i + 1 >= argc || argument_option(argv[i + 1]) || is_help(argv[i + 1])) return o;
        i++;  // its argument
    }
    return nullptr;
}

static int run_router_mode(const TracePluginRouter* router, int* argc, char** argv) {
    // The start-up takes the router's options and "-transcript_dir DIR" off
    // the argument list.
    if (!router->startup(argc, argv)) return 1;
    warn_of_ignored_arguments(*argc, argv, 1);

    // Bounds the two whiteboard waits below: 60 seconds, retried every 500 ms.
    IdleNotifierRetryHandler retry(1060000, 500, IdleNotifier::get());
    if (router->connectWhiteBoard) router->connectWhiteBoard(&retry);
    xswitch_connect_whiteboard(&retry, false, false);

    const bool run_fixes = GEN_XSWITCH(XSWM_dashRunFixes) || GEN_XSWITCH(XSWM_IntVal);
    if (GEN_XSWITCH(XSWM_UseCrashrepForSignals) || run_fixes) {
        selfstack_set_auto_report(!run_fixes);
        selfstack_set_report_after_message(run_fixes);
        selfstack_catch_signals(true);
    }

    router->registerTraceService();
    const int code = trace_plugin_serve(router);
    router->destroyGlobal();
    // A session that could not be recorded ends the run as a failure, as it
    // does stand-alone.
    if (code == 0 && router->recordingFailed && router->recordingFailed()) return 1;
    return code;
}

int trace_plugin_serve(const TracePluginRouter* router) {
    // Before the first client the process lives as long as the router
    // connection; afterwards it ends once only the whiteboard (or nothing)
    // is left.
    while (!router->serviceEnded()) trace_plugin_loop_pass();
    if (const char* why = router->routerLost()) {
        // Said on standard error whatever client is still served: the
        // program ends here.
        gen_error_ending_run("The connection to the ServiceRouter was lost: %s.", why);
        return 1;
    }
    return 0;
}

// The exit code of a stand-alone run that went to its end: 1 when an error
// was reported on the way (a message refused, a decode that failed), so that
// a failed run never looks like a successful one.
static int standalone_exit_code() {
    return gen_error_total != 0 ? 1 : 0;
}

static int run_standalone(int argc, char** argv) {
    // Standard output carries only the JSON messages: whatever is said about
    // the command line or the initialisation file goes to standard error.
    if (argc >= 3 && !strcmp(argv[1], "-init_file")) {
        const char* init_file = argv[2];
        const bool recording = argc >= 5 && !strcmp(argv[3], "-transcript_dir");
        warn_of_ignored_arguments(argc, argv, recording ? 5 : 3);
        std::string why;
        // A transcript's copy of the initialisation file is the text this
        // run read and used, and no more readable than the file it read.
        std::string init_text;
        FILE* init_opened = open_input_file(init_file, &why);
        struct stat init_read;
        const bool init_known = init_opened != nullptr && fstat(fileno(init_opened), &init_read) == 0;
        TracePluginDirect* client =
            init_opened != nullptr
                ? TracePluginDirect::createFromInitFile(init_file, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, &why,
                                                        recording ? &init_text : nullptr, init_opened)
                : nullptr;
        if (!client) {
            gen_fprintf(stderr, "Failed to initialize from %s: %s\n", init_file, why.c_str());
            fflush(stderr);
            return 1;
        }
        // And its "messages.json" no more readable than standard input,
        // where that is a file.
        struct stat input_read;
        const bool input_known = recording && fstat(STDIN_FILENO, &input_read) == 0;
        if (recording)
            TracePlugin::setupTranscript(argv[4], init_text, client, init_known ? &init_read : nullptr,
                                         input_known ? &input_read : nullptr);
        std::string().swap(init_text);
        // The client and its decoder live until the process ends.
        while (!client->isDisconnected()) trace_plugin_loop_pass();
        // A read that failed (standard input a directory, an I/O error) ends
        // the input as its end does: what came after is lost, and the run
        // has failed.
        if (const int failure = client->inputFailure())
            gen_error("Cannot read standard input after its first %llu bytes: %s",
                      static_cast<unsigned long long>(client->inputOffset()), strerror(failure));
        // The last bytes may arrive in the same pass that tells of the end:
        // only now is it known whether the input ended inside a message.
        client->finishInput();
        client->finishOutputs();
        gen_output_close(&xscript_rawdata_out);
        // A transcript that could not be written whole keeps its mark, and
        // the run has failed (the file that failed was named then).
        const bool recorded = TracePlugin::finishTranscript(client);
        return recorded ? standalone_exit_code() : 1;
    }
    if (argc == 3 && !strcmp(argv[1], "-replay")) {
        TracePlugin::setupReplay(argv[2]);
        return standalone_exit_code();
    }
    const char* name = program_name(argv);
    // The command line names none of the modes the program runs in.
    gen_fprintf(stderr, "Error: %s may not be run as a standalone program.\n", name);
    print_usage(stderr, name);
    return 2;
}

int trace_plugin_run(int* argc, char** argv) {
    if (GSWITCH(TracePluginSelfDebug)) ut_debug_self_in_ide(nullptr, nullptr);

    gen_switch_table_init();
    xswitch_load_override_files();

    gen_message_hook = trace_output_hook;
    gen_assert_message_hook = trace_output_hook;


    if (version_info_provider) {
        for (int i = 0; i < *argc; i++) {
            if (argv[i] && !strcmp(argv[i], "-XTracePluginVersionInfo")) {
                JsValue* info = version_info_provider();
                UTStrBuf text;
                JsValue_Write(&text, info);
                const bool written = printf("%s\n", text.c_str()) >= 0 && fflush(stdout) == 0;
                const int err = errno;
                JsValue_Free(info);
                if (written) return 0;
                gen_error("Cannot write the version information to standard output: %s", strerror(err));
                return 1;
            }
        }
    }

    // Asked for help, the usage is the answer.
    for (int i = 1; i < *argc; i++) {
        if (is_help(argv[i])) {
            print_usage(stdout, program_name(argv));
            if (ferror(stdout)) {
                gen_error("Cannot write the usage to standard output: %s", strerror(errno));
                return 1;
            }
            return 0;
        }
    }
    // An option without its argument is said before any mode starts.
    if (const ArgumentOption* o = option_without_argument(*argc, argv)) {
        gen_fprintf(stderr, "Error: %s needs its argument %s (%s).\n", o->option, o->argument, o->what);
        print_usage(stderr, program_name(argv));
        return 2;
    }

    const TracePluginRouter* router = g_router;
    const bool router_args = router && router->hasServiceRouterArgs ? router->hasServiceRouterArgs(*argc, argv)
                                                                    : trace_plugin_has_router_args(*argc, argv);
    if (router_args) {
        if (!router) {
            gen_fprintf(stderr,
                        "Error: %s was asked to connect to a service router, but this build has no router support.\n",
                        gen_getprogname() ? gen_getprogname() : "");
            fflush(stderr);
            return 1;
        }
        return run_router_mode(router, argc, argv);
    }
    return run_standalone(*argc, argv);
}

// A standard stream that the process was started without keeps its number
// taken, by /dev/null open the other way (standard input for writing only,
// the others for reading only): no file the program opens later may become
// its standard output (and receive the messages) or input, and the stream
// still fails, as "Bad file descriptor", as the closed one would: a
// stand-alone run without standard input says it cannot read it, where it
// took an empty input and ended as a successful run.
static void hold_closed_standard_streams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is fd itself: those below are open by now.
        const int held = gen_open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC, 0);
        if (held >= 0 && held != fd) close(held);
    }
}

int trace_plugin_main(int argc, char** argv) {
    // Before anything is opened.
    hold_closed_standard_streams();
    gen_init(&argc, argv, 0, 0);
    gen_fatal_on_uncaught_exceptions();
    // Output buffers are shared-memory segments: a process ended by a signal
    // removes its own, and those of processes killed outright are removed at
    // the next start.
    twk_shm_remove_on_signals();
    twk_shm_remove_stale();
    return trace_plugin_run(&argc, argv);
}
