#!/usr/bin/env python3
"""Compares the instructions the plug-in decoded with the ones etm4gen says
the trace holds.

    check_decode.py REPLAY_OUTPUT.bin EXPECTED.json

REPLAY_OUTPUT.bin: the 32-byte output packets of "etm4_trace_plugin -replay";
EXPECTED.json: etm4gen --expected. Every Inst packet (kind 0: address at byte
8, opcode at 24, instruction-set code at 28, executed flag at 29), in order,
must be the next listed instruction with its address, instruction set
("isa"), size and "executed". The code at 28 is 1 for every Thumb
instruction, 2 or 4 bytes long, and 0 for A32 and A64, which the packet
does not tell apart: a "T32" instruction must have code 1, an "A32" or
"A64" one code 0. A Thumb instruction is 4 bytes when the opcode's upper
halfword (its first halfword) is not 0. Prints what was decoded and, when
the two differ, the first difference; exit status 0 when they agree, 1 when
not (or when a listed instruction has no valid "isa"), 2 for a usage error.
"""
import json
import struct
import sys


def fail(message):
    print(f"check_decode: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    out_path, expected_path = sys.argv[1:]
    try:
        with open(out_path, "rb") as f:
            out = f.read()
        with open(expected_path) as f:
            expected = json.load(f)["instructions"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        fail(f"cannot read the output and the expected list: {e}")
    if len(out) % 32:
        fail(f"{out_path}: {len(out)} bytes, not a whole number of 32-byte packets")
    # The instruction sets as the packet's code gives them.
    packet_isa = {"A32": "A32/A64", "A64": "A32/A64", "T32": "T32"}
    if not isinstance(expected, list):
        fail(f"{expected_path}: \"instructions\" is not a list")
    for k, want in enumerate(expected):
        if not (isinstance(want, dict) and type(want.get("addr")) is int and type(want.get("size")) is int
                and type(want.get("executed")) is bool and want.get("isa") in packet_isa):
            fail(f"{expected_path}: instruction {k} is not an instruction with \"addr\", \"isa\" (A32, T32 or "
                 f"A64), \"size\" and \"executed\": {json.dumps(want)}")
    decoded = []
    for off in range(0, len(out), 32):
        if out[off] == 0:  # Inst
            addr, = struct.unpack_from("<Q", out, off + 8)
            opcode, thumb = struct.unpack_from("<IB", out, off + 24)
            decoded.append((addr, "T32" if thumb else "A32/A64", 2 if thumb and opcode >> 16 == 0 else 4,
                            bool(out[off + 29])))
    not_executed = sum(1 for *_, executed in decoded if not executed)
    print(f"{len(out) // 32} output packets, {len(decoded)} instructions: {len(decoded) - not_executed} executed, "
          f"{not_executed} not executed")
    for k, (got, want) in enumerate(zip(decoded, expected)):
        if got != (want["addr"], packet_isa[want["isa"]], want["size"], want["executed"]):
            fail(f"instruction {k}: decoded 0x{got[0]:x} ({got[1]}, size {got[2]}, executed {got[3]}), expected "
                 f"0x{want['addr']:x} ({want['isa']}, size {want['size']}, executed {want['executed']})")
    if len(decoded) != len(expected):
        fail(f"{len(decoded)} instructions decoded, {len(expected)} expected")
    print(f"as {expected_path} lists them")


if __name__ == "__main__":
    main()
