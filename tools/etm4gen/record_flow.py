#!/usr/bin/env python3
"""Records the instruction flow of a small ARM program for etm4gen.

Runs the program under qemu-arm (AArch32) or qemu-aarch64 (AArch64) one
instruction per translation block with the CPU state logged before every
instruction, classifies every executed instruction from the program's
disassembly (arm-none-eabi-objdump, aarch64-linux-gnu-objdump), decides the
condition of conditional instructions from the logged flags (AArch32) or
from the next address (AArch64 conditional branches), and writes the flow
file that etm4gen reads:

    I <address> <A|T|X> <size> <kind> [fail]
    D <r|w> <address> <size> <value>        (AArch64, with --data)

kind: n not a branch, b direct branch, i indirect branch, x supervisor call;
for AArch64 also l direct branch with link (BL), k indirect branch with link
(BLR). An AArch64 instruction is told by its encoding group (branches,
exception-generating and system instructions; loads and stores; data
processing), not by its name; one that the flow cannot hold (an unallocated
encoding, an exception other than SVC) ends the recording with a message
naming it, as do a missing program, one that is no ARM or AArch64 ELF file
and a missing tool.

The program must end by itself, by the exit or exit_group system call,
whatever status it asks for (qemu logs the system calls too). One that a
signal ends (a fault, abort, a kill, an undefined instruction) and qemu
failing (not starting, refusing the program, killed, ending with another
status) end the recording with a message naming the signal or qemu's exit
status and the last instruction recorded; qemu writes no core file. The
flow is written whole or not at all: under a temporary name beside it,
which then takes its name.

A program may hold a symbol svc_handler: straight-line code ending in ERET
(AArch32: also SUBS PC, LR or MOVS PC, LR) that a kernel would run for a
supervisor call. qemu-user does the system call itself, so the recorder puts
the handler into the flow after every SVC but the last (the exit), as a
trace of both exception levels would show it: the SVC, the handler, the
ERET back to the instruction after the SVC.

With --data (AArch64 only) every load and store is followed by one D line
per transfer, in transfer order: r for a load, w for a store, the data
address, the access size in bytes and the value moved. Addresses come from
the base and offset registers logged before the instruction (pre- and
post-indexed forms, register offsets with a shift); a stored value is the
source register before the store, a loaded value the destination register
logged before the next instruction. Only for these loads and stores the
name counts (LDR, STR and their byte, halfword, signed, unscaled and pair
forms); any other (exclusive, atomic, literal, SIMD structure, prefetch) or
an SVE or SME instruction ends the recording with its name. The data
registers are general-purpose
(X, W) or SIMD&FP (B, H, S, D, Q). The D lines are the transfers that the
data trace carries, at most 8 bytes each: a 16-byte Q register is two
transfers of 8 bytes, its low half at the lower address first.

usage: record_flow.py [--data] PROGRAM.elf FLOW_OUT
"""
import errno
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

CONDS = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"}
# Base mnemonics (without condition) that this recorder knows; anything else
# is an error so that a new instruction is looked at, not guessed.
BASES = {
    "add", "adds", "sub", "subs", "rsb", "rsbs", "mov", "movs", "movw", "movt", "mvn", "mvns", "and", "ands",
    "orr", "orrs", "eor", "eors", "bic", "bics", "lsl", "lsls", "lsr", "lsrs", "asr", "asrs", "mul", "muls",
    "cmp", "cmn", "tst", "teq", "ldr", "ldrb", "ldrh", "str", "strb", "strh", "ldm", "stm", "push", "pop",
    "nop", "it", "ite", "itt", "itee", "itet", "itte", "ittt", "b", "bl", "blx", "bx", "cbz", "cbnz",
    "svc", "tbb", "tbh", "uxtb", "uxth", "sxtb", "sxth", "eret",
}


def split_cond(mnem):
    m = mnem.split(".")[0]
    if m in BASES:
        return m, None
    if len(m) > 2 and m[-2:] in CONDS and m[:-2] in BASES:
        return m[:-2], m[-2:]
    raise SystemExit(f"record_flow: unknown instruction '{mnem}'")


def cond_passed(cond, nzcv):
    n, z, c, v = (nzcv >> 3) & 1, (nzcv >> 2) & 1, (nzcv >> 1) & 1, nzcv & 1
    return {
        "eq": z == 1, "ne": z == 0, "cs": c == 1, "hs": c == 1, "cc": c == 0, "lo": c == 0,
        "mi": n == 1, "pl": n == 0, "vs": v == 1, "vc": v == 0, "hi": c == 1 and z == 0,
        "ls": c == 0 or z == 1, "ge": n == v, "lt": n != v, "gt": z == 0 and n == v, "le": z == 1 or n != v,
    }[cond]


def disassemble(elf, symbols=None):
    out = objdump("arm-none-eabi-objdump", elf)
    insts = {}
    line_re = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{8})|(?:[0-9a-f]{4} [0-9a-f]{4})|(?:[0-9a-f]{4}))\s+(\S+)\s*(.*)$")
    sym_re = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
    for line in out.splitlines():
        m = sym_re.match(line)
        if m and symbols is not None:
            symbols[m.group(2)] = int(m.group(1), 16)
            continue
        m = line_re.match(line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        hexf = m.group(2)
        if len(hexf) == 8:
            isa, size = "A", 4
        elif " " in hexf:
            isa, size = "T", 4
        else:
            isa, size = "T", 2
        ops = m.group(4).split("@")[0].split(";")[0].strip()
        insts[addr] = (isa, size, m.group(3), ops)
    return insts


def classify(mnem, ops):
    base, cond = split_cond(mnem)
    regs = ops.replace(" ", "")
    if base == "svc":
        return "x", cond
    if base in ("b", "bl", "cbz", "cbnz"):
        return "b", cond
    if base == "blx":
        return ("b" if re.match(r"^[0-9a-f]+<", regs) or re.match(r"^[0-9a-f]+$", regs) else "i"), cond
    if base in ("bx", "tbb", "tbh"):
        return "i", cond
    if base in ("pop", "ldm") and re.search(r"\bpc\b", ops):
        return "i", cond
    if base in ("ldr", "mov", "add", "sub", "movs", "subs") and regs.startswith("pc,"):
        return "i", cond
    if base == "eret":
        return "i", cond
    return "n", cond


# The access size of each load and store (0: the size of its register).
A64_LOADS = {"ldr": 0, "ldrb": 1, "ldrh": 2, "ldp": 0, "ldur": 0, "ldurb": 1, "ldurh": 2, "ldrsb": 1, "ldrsh": 2,
             "ldrsw": 4, "ldursw": 4}
A64_STORES = {"str": 0, "strb": 1, "strh": 2, "stp": 0, "stur": 0, "sturb": 1, "sturh": 2}


# Bytes of a data register by the letter of its name.
A64_REG_BYTES = {"x": 8, "w": 4, "b": 1, "h": 2, "s": 4, "d": 8, "q": 16}


def program_machine(elf):
    """'aarch64' or 'arm' by the ELF header of the program; a message that
    names the file when it is missing, no regular file or no ARM ELF file."""
    try:
        # Without blocking: a FIFO named as the program is refused, not waited on.
        fd = os.open(elf, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as e:
        raise SystemExit(f"record_flow: {elf}: {e.strerror}")
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = next((name for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                                                 (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                                                 (stat.S_ISSOCK, "a socket")) if test(mode)), "no regular file")
            raise SystemExit(f"record_flow: {elf}: is {kind}, not a regular file")
        head = os.read(fd, 20)
    except OSError as e:
        raise SystemExit(f"record_flow: {elf}: {e.strerror}")
    finally:
        os.close(fd)
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[5] not in (1, 2):
        raise SystemExit(f"record_flow: {elf}: not an ELF file")
    machine = int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")
    if machine == 183:
        return "aarch64"
    if machine == 40:
        return "arm"
    raise SystemExit(f"record_flow: {elf}: an ELF file for machine {machine}, not for ARM (40) or AArch64 (183)")


def not_installed(tool):
    """The message for a tool of the cross tool chain or qemu that is not
    installed."""
    return SystemExit(f"record_flow: {tool} is not installed (scripts/install-deps --cross installs the "
                      "AArch64 tools and qemu-user, tools/etm4gen/make-fixtures the ARM ones as well)")


def run_tool(args, **kwargs):
    """subprocess.run of a tool of the cross tool chain; a message instead of
    a traceback when it is not installed."""
    try:
        return subprocess.run(args, **kwargs)
    except FileNotFoundError:
        raise not_installed(args[0])


# qemu logs some 80 bytes an instruction, some 2 KiB with the registers
# (--data): a program that never ends would fill the disk at 20 to 130 MB a
# second. The recording stops at this much log, some 13 million
# instructions (500,000 with --data).
MAX_LOG_BYTES = 1 << 30


def no_core_file():
    """In qemu's process before it runs: no core file. qemu writes one for a
    program that a signal ends (where the limit allows), next to the
    program; the recording leaves nothing behind."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))


def run_qemu(args, log, program, **kwargs):
    """Runs the program under qemu (args), which logs into the file log, to
    its end; qemu's exit status (negative: the signal that ended it). A
    message when the log passes MAX_LOG_BYTES (qemu is stopped then) or qemu
    is not installed. qemu never outlives the recorder."""
    # A signal while qemu starts is held until it is known, so that it
    # is stopped as well (it would go on logging into a removed file).
    global starting
    # Found on the recorder's PATH, not on the program's (it has no
    # environment).
    tool = shutil.which(args[0])
    if tool is None:
        raise not_installed(args[0])
    starting = True
    try:
        proc = subprocess.Popen([tool, *args[1:]], preexec_fn=no_core_file, **kwargs)
    except BaseException as e:
        starting = False
        if isinstance(e, FileNotFoundError):
            raise not_installed(args[0])
        raise
    try:
        starting = False
        if held:
            raise SystemExit(128 + held)
        while True:
            try:
                return proc.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass
            if os.path.getsize(log) > MAX_LOG_BYTES:
                raise SystemExit(f"record_flow: {program} did not end before qemu's log passed "
                                 f"{MAX_LOG_BYTES >> 20} MiB; the recorder records programs that end")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# What qemu logs (-d strace) for the exit and exit_group system calls,
# "<pid> exit(<status>)": the last line of the log of a program that ends by
# itself.
EXIT_CALL = re.compile(r"^\d+ exit(?:_group)?\((-?\d+)\)$")


def check_end(tool, program, text, status, last):
    """A message unless the program ended by its own exit system call: qemu's
    log (text) ends with the call and qemu's exit status (status) is the one
    the program asked for, whatever it is. A program that a signal ended (a
    fault, abort, a kill) and qemu failing (not starting, refusing the
    program, killed, ending otherwise) are named with the signal or qemu's
    exit status and last, the last instruction recorded (None: none)."""
    lines = text.rstrip("\n").rsplit("\n", 1)
    called = EXIT_CALL.match(lines[-1])
    if status >= 0 and called and int(called.group(1)) & 0xFF == status:
        return
    last = f"the last instruction recorded is {last}" if last else f"no instruction of {program} was recorded"
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = "an unnamed signal"
        raise SystemExit(f"record_flow: {program} was ended by signal {-status} ({name}: "
                         f"{signal.strsignal(-status) or 'unknown'}) under {tool}; {last}. The recorder records "
                         "programs that end by the exit system call")
    if called:
        raise SystemExit(f"record_flow: {tool} ended with exit status {status}, not the {called.group(1)} that "
                         f"{program} exited with; {last}")
    raise SystemExit(f"record_flow: {tool} ended with exit status {status} without {program} calling exit; {last}")


# Whether qemu is being started, and the signal held meanwhile.
starting = False
held = 0


def stop_on_signal(signum, frame):
    """SIGTERM, SIGINT, SIGHUP: the recording ends as one that fails does,
    its qemu stopped and its log removed (exit status 128 + the signal)."""
    global held
    if starting:
        held = signum
        return
    raise SystemExit(128 + signum)


def objdump(tool, elf):
    """The disassembly of the program, or a message with the tool's own."""
    out = run_tool([tool, "-d", elf], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"record_flow: {tool} cannot read {elf}: {out.stderr.strip()}")
    return out.stdout


def disassemble_a64(elf):
    """{address: (instruction word, mnemonic, operands)} and {symbol: address}
    of the program's code."""
    insts, symbols = {}, {}
    line_re = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)\s*(.*)$")
    sym_re = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
    for line in objdump("aarch64-linux-gnu-objdump", elf).splitlines():
        m = sym_re.match(line)
        if m:
            symbols[m.group(2)] = int(m.group(1), 16)
            continue
        m = line_re.match(line)
        if m:
            insts[int(m.group(1), 16)] = (int(m.group(2), 16), m.group(3), m.group(4).split("//")[0].strip())
    return insts, symbols


def a64_group(word):
    """The encoding group of an A64 instruction (bits 28 to 25): 'branch'
    (branches, exception generating and system instructions), 'memory'
    (loads and stores), 'data' (data processing: immediate, register, scalar
    floating point and Advanced SIMD), 'vector' (SVE and SME), or None for an
    unallocated encoding."""
    op0 = (word >> 25) & 0xF
    if op0 & 0b1110 == 0b1010:
        return "branch"
    if op0 & 0b0101 == 0b0100:
        return "memory"
    if op0 & 0b1110 == 0b1000 or op0 & 0b0111 in (0b0101, 0b0111):
        return "data"
    if op0 == 0b0010 or (op0 == 0b0000 and word >> 31):
        return "vector"
    return None


def is_isb(word):
    """An instruction synchronization barrier (ISB, any option)."""
    return word & 0xFFFFF0FF == 0xD50330DF


def classify_a64(word):
    """(kind, conditional) of an A64 instruction in the flow: n not a branch,
    b a direct branch (B; conditional: B.cond, BC.cond, CBZ, CBNZ, TBZ, TBNZ)
    or ISB, which the trace holds as a branch to the next instruction, l BL,
    i an indirect branch (BR, RET, ERET and their authenticating forms),
    k BLR and its authenticating forms, x SVC. None for one the flow cannot
    hold: an unallocated encoding, another exception (BRK, HLT, HVC, SMC,
    DCPS), DRPS."""
    group = a64_group(word)
    if group is None:
        return None
    if group != "branch":
        return "n", False
    if word & 0x7C000000 == 0x14000000:  # B, BL
        return ("l" if word >> 31 else "b"), False
    if word & 0x7C000000 == 0x34000000:  # CBZ, CBNZ, TBZ, TBNZ
        return "b", True
    if word & 0xFF000000 == 0x54000000:  # B.cond, BC.cond
        return "b", True
    if word & 0xFFE0001F == 0xD4000001:  # SVC
        return "x", False
    if is_isb(word):  # a P0 element of the trace, always taken to the next instruction
        return "b", False
    if word & 0xFF000000 == 0xD5000000:  # hints, other barriers, PSTATE, system instructions and registers
        return "n", False
    if word & 0xFE1F0000 == 0xD61F0000:  # a branch to a register, by opc (bits 24 to 21)
        kind = {0: "i", 8: "i", 1: "k", 9: "k", 2: "i", 4: "i"}.get((word >> 21) & 0xF)
        if kind:
            return kind, False
    return None


def a64_shown(insts, pc):
    """The instruction at pc as messages name it: 'mnemonic operands' (word)
    at address."""
    if pc not in insts:
        return f"0x{pc:x} (no instruction of the program there)"
    word, mnem, ops = insts[pc]
    shown = f"{mnem} {ops}".strip()
    return f"'{shown}' (0x{word:08x}) at 0x{pc:x}"


def classify_a64_at(insts, pc, data):
    """classify_a64 of the instruction at pc, which with data must also be
    a load or store whose transfers a64_transfers works out, if any. A
    message that names the instruction when it cannot."""
    word, mnem, ops = insts[pc]
    text = a64_shown(insts, pc)
    kind = classify_a64(word)
    if kind is None:
        raise SystemExit(f"record_flow: cannot record {text}: neither a branch, a load or store, data processing "
                         "nor a supervisor call")
    group = a64_group(word)
    if data and group == "memory" and mnem not in A64_LOADS and mnem not in A64_STORES:
        raise SystemExit(f"record_flow: cannot work out the transfers of {text}; --data knows "
                         + ", ".join(sorted(set(A64_LOADS) | set(A64_STORES))))
    if data and group == "vector":
        raise SystemExit(f"record_flow: cannot work out the transfers of the SVE or SME instruction {text}")
    return kind


def a64_reg(regs, name):
    """The value of register name (x0-x30, w0-w30, sp, xzr, wzr; b0-b31,
    h0-h31, s0-s31, d0-d31, q0-q31, the low bytes of a SIMD&FP register) in
    regs."""
    if name in ("xzr", "wzr"):
        return 0
    if name == "sp":
        return regs["SP"]
    if name[0] in "xw":
        v = regs["X%02d" % int(name[1:])]
    elif name[0] in "bhsdq":
        v = regs["Q%02d" % int(name[1:])]
    else:
        raise SystemExit(f"record_flow: unknown register '{name}'")
    return v & ((1 << (8 * A64_REG_BYTES[name[0]])) - 1)


def a64_transfers(mnem, ops, before, after):
    """The (direction, address, size, value) of each transfer of a load or
    store, from the registers before it and (for loads) after it."""
    m = re.match(r"^([^\[]*)\[([^\]]*)\](!?)\s*(?:,\s*#(-?(?:0x)?[0-9a-f]+))?$", ops)
    if not m:
        raise SystemExit(f"record_flow: cannot read the operands '{ops}' of {mnem}")
    data_regs = [r.strip() for r in m.group(1).split(",") if r.strip()]
    inner = [x.strip() for x in m.group(2).split(",")]
    base = a64_reg(before, inner[0])
    offset = 0
    if len(inner) >= 2:
        if inner[1].startswith("#"):
            offset = int(inner[1][1:], 0)
        else:
            offset = a64_reg(before, inner[1])
            if len(inner) == 3:
                # A shift, or an extension of the offset register (with an
                # optional shift).
                sh = re.match(r"^(lsl|sxtw|uxtw|sxtx)(?: #(\d+))?$", inner[2])
                if not sh or (sh.group(1) == "lsl" and sh.group(2) is None):
                    raise SystemExit(f"record_flow: unknown register offset '{ops}'")
                if sh.group(1) == "sxtw" and offset & 0x80000000:
                    offset -= 1 << 32
                offset = (offset << int(sh.group(2) or 0)) & 0xFFFFFFFFFFFFFFFF
    post = m.group(4) is not None
    addr = (base if post else base + offset) & 0xFFFFFFFFFFFFFFFF
    load = mnem in A64_LOADS
    size = (A64_LOADS if load else A64_STORES)[mnem]
    out = []
    for k, r in enumerate(data_regs):
        sz = size or A64_REG_BYTES[r[0]]
        if load and after is None:
            raise SystemExit(f"record_flow: no state after the load '{mnem} {ops}'")
        value = a64_reg(after if load else before, r) & ((1 << (8 * sz)) - 1)
        # The data trace carries at most 8 bytes a transfer.
        for at in range(0, sz, 8):
            piece = min(8, sz - at)
            out.append(("r" if load else "w", addr + k * sz + at, piece, (value >> (8 * at)) & ((1 << (8 * piece)) - 1)))
    return out


def a64_states(text):
    """(pc, registers) of every executed instruction in a qemu exec,cpu log."""
    states = []
    for block in re.split(r"^(?=Trace \d+:)", text, flags=re.M):
        m = re.match(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/", block)
        if not m:
            continue
        regs = {k: int(v, 16) for k, v in re.findall(r"\b(X\d\d|SP)=([0-9a-f]+)", block)}
        # SIMD&FP registers (logged with fpu): Qnn=<bits 127-64>:<bits 63-0>.
        for k, hi, lo in re.findall(r"\b(Q\d\d)=([0-9a-f]+):([0-9a-f]+)", block):
            regs[k] = (int(hi, 16) << 64) | int(lo, 16)
        states.append((int(m.group(1), 16), regs))
    return states


def record_a64(elf, flow_out, data):
    insts, symbols = disassemble_a64(elf)
    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        # With data the registers are logged too, the SIMD&FP ones as Q
        # registers (a core without SVE, whose Z registers qemu would log).
        # System calls are logged as well (strace), to tell the program's end.
        flags = ["-cpu", "max,sve=off", "-d", "exec,cpu,fpu,nochain,strace"] if data else ["-d", "exec,nochain,strace"]
        # The stack holds the program's name and environment: run it by a
        # fixed name with no environment so that its data addresses repeat.
        status = run_qemu(["qemu-aarch64", "-singlestep", *flags, "-D", log.name, "./" + os.path.basename(elf)],
                          log.name, elf, env={}, cwd=os.path.dirname(os.path.abspath(elf)))
        # Bytes of a program's strings that system calls log are kept as they come.
        text = open(log.name, errors="replace").read()
    states = a64_states(text)
    # Its own exit status is the program's result; any other end is no flow.
    check_end("qemu-aarch64", elf, text, status, a64_shown(insts, states[-1][0]) if states else None)
    if not states:
        raise SystemExit(f"record_flow: qemu-aarch64 ran no instruction of {elf}")
    pcs = [pc for pc, _ in states]
    handler = []
    if "svc_handler" in symbols:
        a = symbols["svc_handler"]
        while True:
            kind = classify_a64(insts[a][0]) if a in insts else None
            ends = kind is not None and insts[a][1].startswith("eret")
            # An ISB is a P0 element but goes on to the next instruction.
            if kind is None or (kind[0] != "n" and not ends and not is_isb(insts[a][0])):
                raise SystemExit("record_flow: svc_handler must be straight-line code ending in eret")
            handler.append((a, kind[0]))
            if ends:
                break
            a += 4
    lines = [f"# flow of {elf.split('/')[-1]}: {len(pcs)} instructions executed"]
    for k, pc in enumerate(pcs):
        if pc not in insts:
            raise SystemExit(f"record_flow: no instruction at 0x{pc:x}")
        kind, conditional = classify_a64_at(insts, pc, data)
        mnem = insts[pc][1]
        failed = False
        if k + 1 < len(pcs) and kind != "x":
            taken = pcs[k + 1] != pc + 4
            # An unconditional branch is taken even to the next address (a
            # jump-table entry 0); a conditional one to there would be
            # undecidable from the addresses alone.
            if conditional:
                failed = not taken
            elif kind == "n" and taken:
                raise SystemExit(f"record_flow: 0x{pc:x} is not a branch but the flow jumps")
        lines.append(f"I 0x{pc:x} X 4 {kind}{' fail' if failed else ''}")
        if data and (mnem in A64_LOADS or mnem in A64_STORES):
            after = states[k + 1][1] if k + 1 < len(states) else None
            for d, a, sz, v in a64_transfers(mnem, insts[pc][2], states[k][1], after):
                lines.append(f"D {d} 0x{a:x} {sz} 0x{v:x}")
        if kind == "x" and k + 1 < len(pcs):
            if pcs[k + 1] != pc + 4:
                raise SystemExit(f"record_flow: no return to 0x{pc + 4:x} after the SVC")
            for a, hk in handler:
                lines.append(f"I 0x{a:x} X 4 {hk}")
    write_flow(flow_out, lines)


def current_umask():
    """The process's umask (this tool runs one thread: setting it back at
    once changes nothing for anyone)."""
    mask = os.umask(0o77)
    os.umask(mask)
    return mask


def write_flow(path, lines):
    """Writes the flow file whole or not at all; a message when it cannot.
    A regular file (or a new one) is written under a temporary name beside
    it, which takes the name once complete: a write that fails half-way
    (a full disk) leaves neither a partial flow nor a temporary file, and
    an existing file as it was. Anything else (a FIFO, a device) is opened
    without blocking, so that a FIFO that no one reads is refused, not
    waited on."""
    text = "\n".join(lines) + "\n"
    # A symbolic link stays one: the file it names is written. A name under
    # /dev or /proc (/dev/stdout) stands for a file open already: written
    # there, not replaced.
    real = os.path.realpath(path)
    mode, whole = None, not os.path.abspath(path).startswith(("/dev/", "/proc/"))
    if whole:
        try:
            mode = os.stat(real).st_mode
            whole = stat.S_ISREG(mode)
        except FileNotFoundError:
            pass
        except OSError:
            whole = False  # (a loop of links) the writing names why
    temp = None
    try:
        if whole:
            if mode is not None and not os.access(real, os.W_OK):
                raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))
            fd, temp = tempfile.mkstemp(dir=os.path.dirname(real), prefix=".flow-")
            # The permissions of the file replaced, or those a new file gets
            # (mkstemp's are 0600, so nobody else opens it before).
            os.fchmod(fd, stat.S_IMODE(mode) if mode is not None else 0o666 & ~current_umask())
        else:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_TRUNC | os.O_NONBLOCK)
            except FileNotFoundError:
                # Made here: its owner's alone until it has its bits.
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NONBLOCK, 0o600)
                os.fchmod(fd, 0o666 & ~current_umask())
            os.set_blocking(fd, True)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        if temp:
            os.replace(temp, real)
            temp = None
    except OSError as e:
        why = "a FIFO that no one reads" if e.errno == errno.ENXIO else e.strerror
        raise SystemExit(f"record_flow: cannot write {path}: {why}")
    finally:
        if temp:
            try:
                os.unlink(temp)
            except OSError:
                pass


def main():
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop_on_signal)
    args = sys.argv[1:]
    data = bool(args) and args[0] == "--data"
    if data:
        args = args[1:]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    elf, flow_out = args
    if program_machine(elf) == "aarch64":
        record_a64(elf, flow_out, data)
        return
    if data:
        raise SystemExit("record_flow: --data is for AArch64 programs")
    symbols = {}
    insts = disassemble(elf, symbols)
    # The supervisor-call handler (as for AArch64): straight-line code ending
    # in an exception return (SUBS PC, LR, MOVS PC, LR or ERET).
    handler = []
    if "svc_handler" in symbols:
        a = symbols["svc_handler"] & ~1
        while True:
            isa, size, mnem, ops = insts[a]
            kind, _ = classify(mnem, ops)
            handler.append((a, isa, size, kind))
            if kind != "n":
                if kind != "i":
                    raise SystemExit("record_flow: svc_handler must be straight-line code ending in a return")
                break
            a += size
    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        status = run_qemu(["qemu-arm", "-singlestep", "-d", "exec,cpu,nochain,strace", "-D", log.name, elf],
                          log.name, elf)
        text = open(log.name, errors="replace").read()
    steps = []  # (pc, thumb, nzcv)
    pc = None
    for line in text.splitlines():
        m = re.match(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/", line)
        if m:
            pc = int(m.group(1), 16)
            continue
        m = re.match(r"^PSR=([0-9a-f]+) \S+ ([AT]) ", line)
        if m and pc is not None:
            psr = int(m.group(1), 16)
            steps.append((pc, m.group(2) == "T", psr >> 28))
            pc = None
    last = None
    if steps:
        last = (f"'{' '.join(insts[steps[-1][0]][2:]).strip()}' at 0x{steps[-1][0]:x}" if steps[-1][0] in insts
                else f"0x{steps[-1][0]:x} (no instruction of the program there)")
    # Its own exit status is the program's result; any other end is no flow.
    check_end("qemu-arm", elf, text, status, last)
    if not steps:
        raise SystemExit(f"record_flow: qemu-arm ran no instruction of {elf}")
    lines = [f"# flow of {elf.split('/')[-1]}: {len(steps)} instructions"]
    for k, (pc, thumb, nzcv) in enumerate(steps):
        if pc not in insts:
            raise SystemExit(f"record_flow: no instruction at 0x{pc:x}")
        isa, size, mnem, ops = insts[pc]
        if (isa == "T") != thumb:
            raise SystemExit(f"record_flow: instruction set mismatch at 0x{pc:x}")
        kind, cond = classify(mnem, ops)
        failed = cond is not None and not cond_passed(cond, nzcv)
        if kind in ("b", "i") and k + 1 < len(steps):
            taken = steps[k + 1][0] != pc + size
            if taken == failed:
                raise SystemExit(f"record_flow: branch at 0x{pc:x} disagrees with its condition")
        lines.append(f"I 0x{pc:08x} {isa} {size} {kind}{' fail' if failed else ''}")
        if kind == "x" and handler and k + 1 < len(steps):
            if steps[k + 1][0] != pc + size:
                raise SystemExit(f"record_flow: no return to 0x{pc + size:x} after the SVC")
            for a, hisa, hsize, hk in handler:
                lines.append(f"I 0x{a:08x} {hisa} {hsize} {hk}")
    write_flow(flow_out, lines)


if __name__ == "__main__":
    main()
