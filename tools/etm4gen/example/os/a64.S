// AArch64 program for the operating-system helper fixtures: two system
// calls, each served by the handler a kernel would run (recorded into the
// flow after each SVC): it passes the task-switch marker of task index 1 and
// returns with ERET. Then the exit call. t32.S is its Thumb twin, with the
// same number of instructions in every piece.
    .text
    .global _start
    .type _start, %function
_start:
    mov     x0, #0
    add     x0, x0, #1
    mov     x8, #172            // getpid
    svc     #0
    add     x0, x0, #2
    mov     x8, #172
    svc     #0
    add     x0, x0, #3
    mov     x0, #0
    mov     x8, #93             // exit
    svc     #0

    .balign 64
    .global svc_handler
    .type svc_handler, %function
svc_handler:
    mrs     x9, elr_el1
    nop
    .global px_kernel_task_trace_index_01
px_kernel_task_trace_index_01:
    add     x10, x10, #1
    nop
    eret
    .global px_kernel_task_trace_index_00
px_kernel_task_trace_index_00:
    nop
