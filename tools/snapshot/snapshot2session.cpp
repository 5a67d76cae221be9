// snapshot2session: writes a stand-alone session of the plug-in for one
// ETMv4 source of a trace snapshot.
//
//   snapshot2session SNAPSHOT_DIR TRACE_ID OUT_DIR
//
// OUT_DIR (created when missing, and removed again when the conversion
// fails) receives init.json, messages.json, data.bin and decode_to_end;
// decode them with "etm4_trace_plugin -replay OUT_DIR", which writes the
// decoded packets of the whole trace, however many output buffers they
// fill, to OUT_DIR/replay_output.bin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/gen_crash_signal.h"
#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "base/gen_walk.h"
#include "etm4gen_tool.h"
#include "snapshot_session.h"

int main(int argc, char** argv) {
    // The output files' own messages name the tool.
    gen_setprogname("snapshot2session");
    etm4gen::writes_fail_without_reader();
    if (argc != 4) {
        std::fprintf(stderr, "usage: snapshot2session SNAPSHOT_DIR TRACE_ID OUT_DIR\n");
        return 2;
    }
    SnapshotSessionOptions o;
    o.snapshot_dir = argv[1];
    char* end = nullptr;
    errno = 0;
    const unsigned long long id = std::strtoull(argv[2], &end, 0);
    std::string why = "not a number";
    // Digits only: strtoull would take " 22" and negate "-0x16".
    if (!std::isdigit(static_cast<unsigned char>(argv[2][0])) || *end != '\0' || errno != 0 ||
        !trace_id_usable(id, &why)) {
        std::fprintf(stderr, "snapshot2session: %s is not a trace ID: %s\n", argv[2], why.c_str());
        return 2;
    }
    o.trace_id = unsigned(id);
    o.out_dir = argv[3];
    // SIGTERM, SIGINT and SIGHUP remove what a conversion cut short leaves:
    // the files under their temporary names and the directory it made.
    twk_shm_remove_on_signals();
    // The directory is made (one level) by a walk of its path, which refuses
    // another user's level on its way, or where a link of ours leads, in a
    // shared directory: the session would be theirs to change. It is held
    // from then on: every file of the session is made, and takes its name,
    // in it through that descriptor, and a directory made here is removed
    // from the directory that holds it (and only while its name there still
    // leads to it), never by its path walked again.
    gen_walk_result walk;
    int out_fd = -1;
    gen_cleanup_name* made_dir = nullptr;
    {
        GenTerminationSignalsHeld held;
        out_fd = gen_walk_dir(argv[3], GEN_WALK_MAKE_LAST, 0755, &walk);
        // A level the walk made is never one that a link names: it is the
        // path's last name, in the directory above what was made.
        std::string leaf = argv[3];
        while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
        leaf.erase(0, leaf.rfind('/') + 1);
        struct stat made;
        if (out_fd >= 0 && walk.made && fstat(out_fd, &made) == 0) {
            const int parent_fd = openat(out_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (parent_fd >= 0) made_dir = gen_cleanup_add_name_at(parent_fd, leaf.c_str(), GEN_NAME_DIR, &made);
            if (parent_fd >= 0) close(parent_fd);
        }
    }
    if (out_fd < 0) {
        char why[sizeof walk.level + 128];
        gen_walk_explain(&walk, why, sizeof why);
        std::fprintf(stderr, "snapshot2session: %s %s: %s\n", walk.refused ? "cannot write into" : "cannot create",
                     argv[3], why);
        return 1;
    }
    o.out_dir_fd = out_fd;
    std::string error;
    const bool ok = snapshot_to_session(o, &error);
    GenTerminationSignalsHeld held;
    gen_cleanup_release_name(made_dir, !ok);
    close(out_fd);
    if (!ok) {
        std::fprintf(stderr, "snapshot2session: %s\n", error.c_str());
        // Nothing is left behind: the conversion writes no file when it fails.
        return 1;
    }
    return 0;
}
