// Event-logging library (first cut: entry points accept and drop every record).
#include "base/kitel.h"

KITEL_Scope KITEL_StackScope = {const_cast<char*>("Stack"), 0};
__attribute__((section("twk_repl"), used)) volatile u8 KITEL_MuteByte = 0;

void KITEL_LogString(const char*, const char*) {}
void KITEL_Log(const char*, const char*) {}
void KITEL_LogStringEx(const char*, const char*) {}
void KITEL_LogInt32(const char*, u32) {}
void KITEL_LogInt32Ex(const char*, u32) {}
void KITEL_LogUInt32(const char*, u32) {}
void KITEL_LogUInt32Ex(const char*, u32) {}
void KITEL_LogFloat(const char*, float) {}
void KITEL_LogFloatEx(const char*, float) {}
void KITEL_LogInt64(const char*, u64) {}
void KITEL_LogInt64Ex(const char*, u64) {}
void KITEL_LogUInt64(const char*, u64) {}
void KITEL_LogUInt64Ex(const char*, u64) {}
void KITEL_LogDouble(const char*, double) {}
void KITEL_LogDoubleEx(const char*, double) {}
void KITEL_LogPrintf(const char*, const char*, ...) {}
void KITEL_Printf(const char*, const char*, ...) {}
void KITEL_LogVPrintf(const char*, const char*, va_list) {}
void KITEL_VPrintf(const char*, const char*, va_list) {}
void KITEL_LogPrintfEx(const char*, const char*, ...) {}
void KITEL_LogVPrintfEx(const char*, const char*, va_list) {}
void KITEL_EnterScope(KITEL_Scope*, const char*) {}
void KITEL_EnterScopePrintf(KITEL_Scope*, const char*, ...) {}
void KITEL_EnterScopeVPrintf(KITEL_Scope*, const char*, va_list) {}
void KITEL_LeaveScope(KITEL_Scope*) {}
void KITEL_LeaveScopeText(KITEL_Scope*, const char*) {}
void KITEL_LeaveScopePrintf(KITEL_Scope*, const char*, ...) {}
void KITEL_LeaveScopeVPrintf(KITEL_Scope*, const char*, va_list) {}
KITEL_Scope* KITEL_CreateScope(const char*) { return nullptr; }
void KITEL_DestroyScope(KITEL_Scope*) {}
void KITEL_LogRaw(u32, int) {}
void KITEL_FunctionEntry() {}
void KITEL_FunctionExit() {}
void KITEL_FunctionExitAddress(const void*) {}
KITEL_Handle KITEL_ThreadLog() { return nullptr; }
void KITEL_DumpThreadLog(const char*) {}
void KITEL_DumpAllRNEFiles(const char*) {}
void KITEL_DumpLog(const char*, KITEL_Handle, u32) {}
void KITEL_SetDumpDirectory(const char*) {}
const char* KITEL_GetDumpDirectory() { return nullptr; }
void KITEL_RewriteMappedLogs(u64) {}
u32 KITEL_RingSize() { return 0; }
void KITEL_WriteTimeMarker() {}
void TWKLog_RegisterSharedLibrary(void*) {}
void TWKLog_RegisterSharedLibraryWith(void*, void* (*)(void*, const char*)) {}
