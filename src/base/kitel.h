// Event-logging library: per-thread binary ring logs of typed records.
//
// Every thread that logs owns a ring buffer of records stamped with the
// processor's time-stamp counter. Writing takes no lock, never allocates for
// texts under 128 characters, never reports an error and preserves errno.
// With TWK_RNE_DUMP_PATH set each log lives in a file mapped there; when that
// file cannot be made with its space reserved (a full disk), the log is kept
// in memory and a warning says so, once per process.
// Logs leave the process as ".rne" dump files (one per log: the 5816-byte
// header followed by the used part of the ring), written on request, at the
// end of a thread when a dump directory is set, at exit and on failures.
//
// Records are sequences of 32-bit little-endian words; each begins with the
// low 32 bits of the time-stamp counter and ends with its type word:
//   1, 2    ts, address lo, address hi, type          (function entry / exit)
//   3       previous counter high word, 3             (no time stamp)
//   4, 5    ts, channel, text, (text<<16 | chan) len, type   (strings)
//   6..9    ts, channel, u32 value, channel len, type
//   10, 11  ts, channel, float bits, channel len, type
//   12..15  ts, channel, u64 lo, u64 hi, channel len, type
//   16, 17  ts, channel, double bits lo, hi, channel len, type
//   18, 19  ts, channel, text, length word, depth, type      (scope enter/leave)
//   20, 21  ts, u32 value, type                               (raw value)
// A channel or text field is the string and its NUL padded with zeros to a
// whole number of words: 4 * (n / 4 + 1) bytes; channels keep at most 255
// characters, texts at most 16383.
#pragma once

#include <cstdarg>

#include "base/gen_types.h"

// A log is identified by its handle: the address of header byte 16.
typedef void* KITEL_Handle;

// A named scope with a nesting depth (records 18 and 19).
struct KITEL_Scope {
    char* name;
    u32 depth;
};

// Sizes and offsets of the log header (a file format: dumps copy it byte for byte).
enum : u32 {
    KITEL_HEADER_SIZE = 5816,
    KITEL_MAX_RECORD = 16656,          // 4 + 256 + 16384 + 12
    KITEL_LIMIT_RESERVE = 16664,       // largest record + one type-3 record
    KITEL_DEFAULT_RING_SIZE = 10485760,
    KITEL_MAX_CHANNEL = 255,
    KITEL_MAX_TEXT = 16383,
};

enum KITEL_RecordType : u32 {
    KITEL_REC_FUNCTION_ENTRY = 1,
    KITEL_REC_FUNCTION_EXIT = 2,
    KITEL_REC_HIGH_WORD = 3,
    KITEL_REC_STRING = 4,
    KITEL_REC_STRING_EX = 5,
    KITEL_REC_INT32 = 6,
    KITEL_REC_INT32_EX = 7,
    KITEL_REC_UINT32 = 8,
    KITEL_REC_UINT32_EX = 9,
    KITEL_REC_FLOAT = 10,
    KITEL_REC_FLOAT_EX = 11,
    KITEL_REC_INT64 = 12,
    KITEL_REC_INT64_EX = 13,
    KITEL_REC_UINT64 = 14,
    KITEL_REC_UINT64_EX = 15,
    KITEL_REC_DOUBLE = 16,
    KITEL_REC_DOUBLE_EX = 17,
    KITEL_REC_ENTER_SCOPE = 18,
    KITEL_REC_LEAVE_SCOPE = 19,
    KITEL_REC_RAW_SET = 20,
    KITEL_REC_RAW_CLEAR = 21,
};

// The process-wide scope "Stack", entered around message handling and sending.
extern KITEL_Scope KITEL_StackScope;

// Mute byte: while non-zero (set from outside the program) only the
// call-site records are written. Lives in a section of its own, "twk_repl".
extern volatile u8 KITEL_MuteByte;

// ---- Records -------------------------------------------------------------

void KITEL_LogString(const char* channel, const char* text);   // 4
void KITEL_Log(const char* channel, const char* text);         // 4 (same operation)
void KITEL_LogStringEx(const char* channel, const char* text); // 5
void KITEL_LogInt32(const char* channel, u32 value);           // 6
void KITEL_LogInt32Ex(const char* channel, u32 value);         // 7
void KITEL_LogUInt32(const char* channel, u32 value);          // 8
void KITEL_LogUInt32Ex(const char* channel, u32 value);        // 9
void KITEL_LogFloat(const char* channel, float value);         // 10
void KITEL_LogFloatEx(const char* channel, float value);       // 11
void KITEL_LogInt64(const char* channel, u64 value);           // 12
void KITEL_LogInt64Ex(const char* channel, u64 value);         // 13
void KITEL_LogUInt64(const char* channel, u64 value);          // 14
void KITEL_LogUInt64Ex(const char* channel, u64 value);        // 15
void KITEL_LogDouble(const char* channel, double value);       // 16
void KITEL_LogDoubleEx(const char* channel, double value);     // 17

// Formatted strings (type 4, or 5 for the Ex forms). Formats accept the
// "%I64d"/"%I64x" and "%zx" forms (so they carry no compiler format
// checking attribute). A null format logs "(null)"; the format
// "%s" alone logs its argument unformatted; texts of 128 characters or more
// are formatted into a temporary heap block (cut at 16383 characters).
void KITEL_LogPrintf(const char* channel, const char* format, ...);
void KITEL_Printf(const char* channel, const char* format, ...);
void KITEL_LogVPrintf(const char* channel, const char* format, va_list args);
void KITEL_VPrintf(const char* channel, const char* format, va_list args);
void KITEL_LogPrintfEx(const char* channel, const char* format, ...);
void KITEL_LogVPrintfEx(const char* channel, const char* format, va_list args);

// Scopes: entering adds 1 to the depth and writes type 18 with the new depth;
// leaving a scope of depth 0 does nothing, otherwise writes type 19 with the
// current depth and then subtracts 1. The depth changes even when the record
// is muted or dropped. A null scope does nothing.
void KITEL_EnterScope(KITEL_Scope* scope, const char* text);
void KITEL_EnterScopePrintf(KITEL_Scope* scope, const char* format, ...);
void KITEL_EnterScopeVPrintf(KITEL_Scope* scope, const char* format, va_list args);
void KITEL_LeaveScope(KITEL_Scope* scope);
void KITEL_LeaveScopeText(KITEL_Scope* scope, const char* text);
void KITEL_LeaveScopePrintf(KITEL_Scope* scope, const char* format, ...);
void KITEL_LeaveScopeVPrintf(KITEL_Scope* scope, const char* format, va_list args);

// A new scope with a copy of name and depth 0; null for a null name or when
// memory runs out. KITEL_DestroyScope accepts null.
KITEL_Scope* KITEL_CreateScope(const char* name);
void KITEL_DestroyScope(KITEL_Scope* scope);

// Raw 32-bit value: type 20 when flag is non-zero, else 21 (no channel).
void KITEL_LogRaw(u32 value, int flag);

// Call-site records (types 1 and 2) of the caller's return address; they set
// the process-wide call-site flag and are written even while muted.
void KITEL_FunctionEntry();
void KITEL_FunctionExit();
// Exit form with an explicit address: records its low 32 bits (high word 0)
// and leaves the call-site flag alone.
void KITEL_FunctionExitAddress(const void* address);

// The calling thread's log, created when needed (or null when it cannot be).
KITEL_Handle KITEL_ThreadLog();

// While on, the calling thread gets no new log: its records go into the log
// it already has, or are dropped when it has none. The fatal-signal
// dispatcher turns it on around crash handlers, since creating a log takes a
// mutex and allocates, and the fault may have struck with either held.
// Returns the previous setting.
bool KITEL_SetNoNewLog(bool on);

// ---- Dumps, dump directory, resizing, registration -------------------------

// Write the calling thread's log to {dir}/{pid}_{tid}.rne ("/tmp" when dir
// is null). Other threads' logs are dumped when they end with a dump
// directory set.
void KITEL_DumpThreadLog(const char* dir);
void KITEL_DumpAllRNEFiles(const char* dir);
// Write one log's dump file; the file is replaced (truncated) when it exists.
void KITEL_DumpLog(const char* dir, KITEL_Handle log, u32 pid);

// The directory into which ending threads dump their logs; null clears it.
void KITEL_SetDumpDirectory(const char* dir);
// The mode of the directory TWK_RNE_DUMP_PATH names, where the program makes
// it (0700 first, then this less the umask): its owner alone may write it,
// whatever the umask (000 would open it to all).
constexpr int KITEL_DUMP_DIR_MODE = 0755;
// The current dump directory, or null (owned by the library).
const char* KITEL_GetDumpDirectory();

// Resize and empty the calling thread's log; new_size becomes the ring size of
// logs created later. Sizes below 16656 are ignored.
void KITEL_RewriteMappedLogs(u64 new_size);

// The current process-wide ring size (0 before the first log is created).
u32 KITEL_RingSize();

// The ring size that the environment asks for, from the values of
// TWK_KITEL_LOG_SIZE (decimal with an optional single K/M/G suffix) and
// TWK_KITEL_LOG_BYTES (plain decimal); either may be null. Values that do not
// convert cleanly, are 0, exceed 32 bits or are below 16656 are skipped;
// 10,485,760 when neither counts.
u32 KITEL_ParseLogSize(const char* log_size, const char* log_bytes);

// Time marker for system event tracing. There is no system event-tracing
// facility to write to on this platform, so this does nothing.
void KITEL_WriteTimeMarker();

// The block handed to a loaded library's registration callback (72 bytes,
// valid only during the callback).
struct KITEL_RegistrationBlock {
    u8 version;                                      // 4
    u8 unset1[7];
    KITEL_Handle (*create_thread_log)();             // the thread's log, created when missing (new logs come back busy)
    void (*get_slot)(u32** slot_index, void** get_value);  // thread-slot key and its getter (pthread_getspecific)
    volatile u8* call_site_flag;
    void (*release)(void*);                          // free
    void* (*allocate)(size_t count, size_t size);    // calloc
    u8 one;                                          // 1
    u8 unset2[7];
    void* record_writer;                             // KITEL_Record while muted, else null
    void* zero;
};
static_assert(sizeof(KITEL_RegistrationBlock) == 72, "registration block layout");

// The generic record writer behind every logging operation (it honours the
// mute byte). values holds the record's value words: the address for types 1
// and 2, the value for 6 to 17 (one or two words) and 20/21, the depth for 18
// and 19; text is used by types 4, 5, 18 and 19.
void KITEL_Record(u32 type, const char* channel, const char* text, const u32* values);

// Hand the logging entry points to a loaded shared library (a handle from
// dlopen). A library takes part when it exports
// "KITEL_GetSharedLibraryLoggingVersion" answering 2, 3 or 4 and
// "KITEL_SharedLibraryRegistrationCallbackV2", which receives the 72-byte
// registration block. A null module does nothing.
void TWKLog_RegisterSharedLibrary(void* module);

// The same registration with a caller-supplied symbol lookup (dlsym's shape).
void TWKLog_RegisterSharedLibraryWith(void* module, void* (*lookup)(void* module, const char* name));
