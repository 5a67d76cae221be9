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
//                   type=ETM4 (or with the minor version, ETM4.4), and
//                   [regs] with its register values
//                   (TRCCONFIGR, TRCTRACEIDR, TRCIDR0/2/8-13, ...)
//   cpu_N.ini       a core: [device] name, class=core, type, and [dumpN]
//                   sections giving the memory images (file, address,
//                   length, offset in the file; a memory space, space=, is
//                   not used)
// The session (what "-replay DIR" reads) is written into an existing
// directory: init.json (an ETMv4 AArch64 core configured from the source's
// registers, an on-chip buffer sink, one address space holding every
// memory image of the traced core, each read from its own file; with
// TRCCONFIGR.TS set, CoreSight timestamps of TRCIDR0.TSSIZE bits at the
// clock frequency of [timestamp], or, when the snapshot gives none, at the
// decoder's assumed 100 MHz), messages.json (one Decode of the whole buffer),
// data.bin (the buffer as the decode's raw data) and decode_to_end (the
// replay continues the Decode through every output buffer it fills).
//
// Only regular files are read: INI files of up to 1 MiB and a trace buffer
// of up to 1 GiB; of a memory image only its size is taken, and it is
// opened as the session's replay opens it (open_judged_input_file): one the
// replay would refuse (in a directory that others can write, another user's
// file, or a link of theirs) is refused here, named. A device file
// listed again (under any name) is read once. A NUL byte in an INI file is
// refused, naming the file, the line and, in a value, the section and key. A memory image
// that is empty or holds fewer bytes from its offset on than its length, a
// range past the end of the 64-bit address space, two ranges of the core
// with bytes in common, an address, length, offset or register value that
// is no whole number of its width, a TRCTRACEIDR with bits above the trace
// ID, and a section or key given twice in one file are refused, never cut
// to fit or chosen from; so is a snapshot that leaves the source, its core
// or its buffer in doubt (two sources of the trace ID, two cores or sources
// of one name, a source traced by two cores, two buffers of one name).
// Every file is checked before anything is written, and a failed write
// removes the session files again.
#pragma once

#include <cstdint>
#include <string>

struct SnapshotSessionOptions {
    std::string snapshot_dir;
    std::string out_dir;
    // The output directory held open (O_PATH) by the caller, who walked to
    // it once: the session is written there, and out_dir only names it;
    // -1: out_dir is walked to.
    int out_dir_fd = -1;
    unsigned trace_id = 0;  // the ETMv4 source to decode, by its trace ID
    // Directory the memory images are named from in init.json; empty: the
    // snapshot directory, made absolute.
    std::string image_dir;
};

// Whether id may be the trace ID of the source to decode, by the plug-in's
// rule for "CoreSight Source ID" (1 to 0x6f: 0 and 0x70 to 0x7f are
// reserved CoreSight IDs); false with the plug-in's reason in *error.
bool trace_id_usable(uint64_t id, std::string* error);

// Writes the session; false with a message naming the problem in *error.
// Its files are no more readable than any file of the snapshot read for
// them (its INI files and the trace buffer): they are their owner's alone
// until the session is whole and then take those bits.
bool snapshot_to_session(const SnapshotSessionOptions& options, std::string* error);
