// Turns a trace snapshot directory into a stand-alone session of the
// plug-in.
//
// A snapshot is the common on-disk form of a real CoreSight capture:
//   snapshot.ini    [device_list] deviceN=<file> for every device, and
//                   [trace] metadata=<file> naming the trace description
//   trace.ini       [trace_buffers] buffers=<names>, one section per buffer
//                   (name, file, format=coresight),
//                   [core_trace_sources] cpu name = trace source name, and
//                   optionally [timestamp] frequency=<Hz>, the clock of the
//                   CoreSight timestamps
//   device_N.ini    a trace source: [device] name, class=trace_source,
//                   type=ETM4, and [regs] with its register values
//                   (TRCCONFIGR, TRCTRACEIDR, TRCIDR0/2/8-13, ...)
//   cpu_N.ini       a core: [device] name, class=core, type, and [dumpN]
//                   sections giving the memory images (file, address,
//                   length)
// The session (what "-replay DIR" reads) is written into an existing
// directory: init.json (an ETMv4 AArch64 core configured from the source's
// registers, an on-chip buffer sink, one address space holding every
// memory image of the traced core, each read from its own file; with
// TRCCONFIGR.TS set, CoreSight timestamps of TRCIDR0.TSSIZE bits at the
// clock frequency of [timestamp], or, when the snapshot gives none, at the
// decoder's assumed 100 MHz), messages.json (one Decode of the whole buffer)
// and data.bin (the buffer as the decode's raw data).
//
// Only regular files are read: INI files of up to 1 MiB and a trace buffer
// of up to 1 GiB; of a memory image only its size is taken. A memory image
// that is empty or shorter than its length, a range past the end of the
// 64-bit address space, and an address, length or register value that is
// no whole number of its width are refused, never cut to fit. Every file
// is checked before anything is written, and a failed write removes the
// session files again.
#pragma once

#include <string>

struct SnapshotSessionOptions {
    std::string snapshot_dir;
    std::string out_dir;
    unsigned trace_id = 0;  // the ETMv4 source to decode, by its trace ID
    // Directory the memory images are named from in init.json; empty: the
    // snapshot directory, made absolute.
    std::string image_dir;
};

// Writes the session; false with a message naming the problem in *error.
bool snapshot_to_session(const SnapshotSessionOptions& options, std::string* error);
