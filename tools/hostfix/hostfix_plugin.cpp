// The plug-in program with the small test decoder of the stand-alone driver's
// tests registered for its architecture number: lets the tests run the
// stand-alone modes ("-init_file", "-transcript_dir", "-replay") as a real
// process, with standard input and output.
#include "host/standalone/plugin_main.h"
#include "host/test_direct_driver_decoder.h"

int main(int argc, char** argv) {
    driver_test::registerDriverTestDecoder();
    return trace_plugin_main(argc, argv);
}
