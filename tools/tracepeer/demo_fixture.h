// What the service tests share: the bundled demo fixture (its records with
// the program file made absolute, and its raw trace), the stand-alone decode
// of it by the program, files, temporary directories and a loopback pair of
// transports.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/model/config_items.h"
#include "host/model/target_model.h"
#include "host/standalone/transcript.h"
#include "ide/transport/qtp_transport.h"

// A file of a fixture (a directory of tests/etm4/fixtures), of the demo
// fixture.
std::string fixture_file(const char* fixture, const char* file);
std::string demo_fixture(const char* file);
std::vector<u8> read_file_bytes(const std::string& path);
// A new directory under /tmp; "" on failure.
std::string make_temp_dir(const char* prefix);
void remove_tree(const std::string& dir);

// A fixture's initialisation file and raw trace (the demo fixture's unless
// another is named).
struct DemoFixture : TracePluginInitRecords {
    explicit DemoFixture(const char* fixture = "demo") : name(fixture), elf(fixture_file(fixture, "demo.elf")) {}
    std::string name;
    std::string elf;
    std::vector<u8> raw;

    bool load();
};

// The packets of the program's stand-alone replay of the fixture (empty
// when it failed).
std::vector<u8> demo_standalone_replay(const std::string& program);

// One stand-alone replay of the fixture (the demo fixture's unless another
// is named) by the program, its initialisation file first given to edit
// (when given) as a parsed JSON object (its program file named by its full
// path), and messages, when given, as its "messages.json" in place of the
// fixture's.
struct DemoRun {
    int status = -1;  // the exit status (-1: it did not end by itself)
    std::vector<u8> output;  // "replay_output.bin"
    std::string errors;      // standard error
    std::string answers;     // standard output (the DecodeResponses)
};
DemoRun demo_standalone_run(const std::string& program, const std::function<void(JsValue* init)>& edit,
                            const std::string* messages = nullptr, const char* fixture = "demo");

// Two transports connected over loopback TCP (both ends in this process).
bool loopback_pair(QTPTransport** a, QTPTransport** b, QTPStatus* status);
