// Recording a stand-alone session into a transcript directory, and
// replaying one without a trace server.
#include <cerrno>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_xswitch.h"
#include "host/decode/decode_records.h"
#include "host/model/input_files.h"
#include "host/standalone/direct_driver.h"
#include "host/plugin/trace_plugin.h"

namespace {

// Largest piece of "messages.json" fed to the driver at once.
constexpr u32 kReplayPiece = 1024;

int openForWriting(const char* path) {
    return gen_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

}  // namespace

void TracePlugin::setupTranscript(const char* directory, const char* init_file_path, TracePluginInterface* client) {
    char* init_copy = gen_path_join(directory, "init.json");
    // The files are not written when they cannot be made; recording then
    // fails, which the user is told (the decoding goes on).
    if (gen_copy_file(init_file_path, init_copy) != 0)
        gen_error_errno("Cannot record the transcript: %s cannot be written", init_copy);
    gen_free(init_copy);

    // Files that cannot be opened are simply not written.
    TracePluginDirect* direct = dynamic_cast<TracePluginDirect*>(client);
    char* messages = gen_path_join(directory, "messages.json");
    if (direct) direct->setTranscriptFile(messages);
    gen_free(messages);

    char* data = gen_path_join(directory, "data.bin");
    if (xscript_rawdata_file > 0) close(xscript_rawdata_file);
    xscript_rawdata_file = openForWriting(data);
    gen_free(data);

    if (GEN_XSWITCH(XSW_TraceDecodeTranscriptFull) && direct) {
        char* output = gen_path_join(directory, "output.bin");
        direct->setOutputFile(output);
        gen_free(output);
    }
}

void TracePlugin::setupReplay(const char* directory) {
    // From now on each decode takes its raw data from the next record of
    // "data.bin", and ShmDone ignores keys.
    trace_replay_active = true;

    char* init_path = gen_path_join(directory, "init.json");
    std::string why;
    TracePluginDirect* client = TracePluginDirect::createFromInitFile(init_path, &why);
    if (!client) gen_fatal(-1, "Failed to initialize from %s: %s", init_path, why.c_str());
    gen_free(init_path);
    // Replay reads its messages from the transcript only.
    client->setInputReady(false);

    // Only regular files: a FIFO would hold the replay for ever.
    char* messages_path = gen_path_join(directory, "messages.json");
    FILE* messages_file = open_input_file(messages_path, &why);
    if (!messages_file) gen_fatal(-1, "Failed to open %s: %s", messages_path, why.c_str());
    gen_free(messages_path);
    const int messages = fileno(messages_file);

    char* data_path = gen_path_join(directory, "data.bin");
    // The stream stays open (its descriptor is read) until the process ends.
    FILE* data_file = open_input_file(data_path, &why);
    if (!data_file) gen_fatal(-1, "Failed to open %s: %s", data_path, why.c_str());
    gen_free(data_path);
    if (xscript_rawdata_file > 0) close(xscript_rawdata_file);
    xscript_rawdata_file = fileno(data_file);

    char* output_path = gen_path_join(directory, "replay_output.bin");
    client->setOutputFile(output_path);
    gen_free(output_path);

    char piece[kReplayPiece];
    for (;;) {
        const ssize_t n = read(messages, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        client->feed(piece, static_cast<u32>(n));
    }
    fclose(messages_file);
    client->finishInput();
}
