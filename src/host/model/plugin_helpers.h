// Text helpers of the trace host: trace option strings, the trigger-position
// annotation of configuration texts, and mapping program-file paths from one
// directory prefix to another.
//
// A trace option string is free text in which each option is ':' name and,
// for a valued option, '=' value; '%' starts a comment that runs to the end
// of its line.
#pragma once

#include "base/gen_types.h"

// A new copy (caller frees) of text without comments (a comment line vanishes
// whole, a trailing comment leaves its newline) and without leading white
// space, or without any white space when strip_all_white is set. Null for a
// null text.
char* normalizeOptionString(const char* text, bool strip_all_white);

// True when option occurs in text as a whole option: followed by the end of
// the text, '$', '%' or ':'.
bool hasOption(const char* text, const char* option);

// Finds a trailing "\n%trigger_pos=<number>" annotation: when present it is
// cut off text and the number stored; true when a number was read.
bool getTriggerPosition(char* text, double* position);
// A new text (caller frees): text without an old annotation, then
// "\n%trigger_pos=<position>". Null for a null text.
char* setTriggerPosition(const char* text, double position);

struct TracePathMapEntry {
    char* from;
    char* to;
};

// Ordered pairs of directory prefixes; the first pair whose "from" prefix
// holds a path rewrites it.
class TracePathMap {
public:
    i32 count = 0;
    i32 capacity = 0;
    TracePathMapEntry* entries = nullptr;

    TracePathMap() = default;
    TracePathMap(const TracePathMap& other);
    TracePathMap& operator=(const TracePathMap& other);  // assign
    ~TracePathMap();

    void add(const char* from, const char* to);
    void assign(const TracePathMap& other);
    void clear();
    // On a match *out receives a new text (caller frees) and the result is
    // true; otherwise *out is left alone and the result is false.
    bool mapPath(const char* path, char** out) const;

    // The path begins with prefix and ends there at a directory boundary.
    static bool pathUnderPrefix(const char* path, const char* prefix);
    // Every separator of path becomes '\\' (to_backslash) or '/'.
    static void convertSlashes(char* path, bool to_backslash);
};
