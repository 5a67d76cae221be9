@ Thumb twin of a64.S: two system calls served by the handler a kernel would
@ run (recorded into the flow after each SVC), which passes the task-switch
@ marker of task index 1 and returns with SUBS PC, LR; then the exit call.
    .syntax unified
    .thumb
    .text
    .global _start
    .type _start, %function
    .thumb_func
_start:
    movs    r0, #0
    adds    r0, r0, #1
    movs    r7, #20             @ getpid
    svc     #0
    adds    r0, r0, #2
    movs    r7, #20
    svc     #0
    adds    r0, r0, #3
    movs    r0, #0
    movs    r7, #1              @ exit
    svc     #0

    .balign 64
    .global svc_handler
    .type svc_handler, %function
    .thumb_func
svc_handler:
    mov     r9, lr
    nop
    .global px_kernel_task_trace_index_01
    .thumb_func
px_kernel_task_trace_index_01:
    adds    r2, r2, #1
    nop
    subs    pc, lr, #0
    .global px_kernel_task_trace_index_00
    .thumb_func
px_kernel_task_trace_index_00:
    nop
