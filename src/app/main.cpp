// Process entry of the trace plug-in.
#include "host/plugin_main.h"

int main(int argc, char** argv) {
    return trace_plugin_main(argc, argv);
}
