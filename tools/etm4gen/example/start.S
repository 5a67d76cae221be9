@ Entry in A32: calls the Thumb main (the linker makes the BL a BLX), then
@ ends the process through the exit system call.
    .file   "start.S"
    .syntax unified
    .arm
    .text
    .global _start
    .type _start, %function
_start:
    bl      main
    mov     r7, #1
    svc     #0
