// Replays a stand-alone session directory (init.json, messages.json,
// data.bin) through the plug-in host; the decoded packets land in the
// directory's replay_output.bin. Needs ETM4_PROGRAM_DIR, the directory of
// the program, beside which the ARM trace-CPU library lies.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/gen_dirs.h"
#include "etm4/etm4_plugin.h"
#include "host/plugin/trace_plugin.h"

namespace etm4replay {

inline void replay_session(const std::string& dir) {
    // The replay runs in a child: the host ends the process on a fatal
    // error, which then fails the test instead of ending the suite.
    EXPECT_EXIT(
        {
            gen_setprogdir(ETM4_PROGRAM_DIR);
            etm4_register_plugin();
            std::fflush(stdout);
            TracePlugin::setupReplay(dir.c_str());
            std::fflush(stdout);
            // exit, not _Exit: the exit handlers remove the shared-memory
            // segments of the output buffers.
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace etm4replay
