#!/usr/bin/env python3
"""The flow recorder (tools/etm4gen/record_flow.py) checked against the
disassembler: every AArch64 instruction is classified by its encoding, and
that must agree with what objdump names it; a C program's recorded flow
agrees instruction by instruction with objdump's listing of it; what the
flow cannot hold, and a program the recorder cannot run, end the recording
with a message naming it, never a traceback.

    test_record_flow.py RecordFlow.NAME     (one test; exit 77 when the AArch64
                                             cross tools or qemu-aarch64 are missing)

Needs aarch64-linux-gnu-gcc, aarch64-linux-gnu-objdump and qemu-aarch64
(scripts/install-deps --cross).
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools", "etm4gen")
RECORDER = os.path.join(TOOLS, "record_flow.py")
sys.path.insert(0, TOOLS)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import record_flow  # noqa: E402

NEEDED = ("aarch64-linux-gnu-gcc", "aarch64-linux-gnu-objdump", "qemu-aarch64")
# Generous: a recording under qemu takes well under a second.
WATCHDOG = 120

# What the flow makes of an instruction, by the name objdump gives it:
# (kind, conditional), or None for one the flow cannot hold.
BY_NAME = {"b": ("b", False), "bl": ("l", False), "cbz": ("b", True), "cbnz": ("b", True), "tbz": ("b", True),
           "tbnz": ("b", True), "svc": ("x", False)}
for name in ("br", "braa", "brab", "braaz", "brabz", "ret", "retaa", "retab", "eret", "eretaa", "eretab"):
    BY_NAME[name] = ("i", False)
for name in ("blr", "blraa", "blrab", "blraaz", "blrabz"):
    BY_NAME[name] = ("k", False)
# An ISB is a P0 element of the trace: a branch to the next instruction.
BY_NAME["isb"] = ("b", False)
for name in ("brk", "hlt", "hvc", "smc", "udf", "dcps1", "dcps2", "dcps3", "drps", ".inst"):
    BY_NAME[name] = None


def kind_by_name(mnem):
    if mnem.startswith("b.") or mnem.startswith("bc."):
        return "b", True
    return BY_NAME.get(mnem, ("n", False))


def is_memory_name(mnem):
    return mnem.startswith(("ld", "st", "prf", "cas", "swp"))


# One instruction of each form, grouped by the label before it. The groups
# are those of the architecture's top-level encoding table (unallocated: in
# none of them; the .inst words of the branch group are unallocated within
# it, and objdump names no instruction for them); the kinds come from
# objdump's names (BY_NAME).
ENCODINGS = r"""
    .text
    .arch armv9-a+sve2+sme+lse+pauth+crc
branch:
    b 1f
    bl 1f
    b.eq 1f
    b.ne 1f
    b.lt 1f
    b.hi 1f
    cbz x0, 1f
    cbnz w1, 1f
    tbz x2, #37, 1f
    tbnz w3, #31, 1f
1:  br x16
    blr x17
    ret
    ret x5
    eret
    braa x1, x2
    brabz x3
    blraa x4, x5
    blraaz x6
    retaa
    retab
    eretaa
    svc #0
    svc #0x1234
    nop
    yield
    wfe
    wfi
    sev
    isb
    dsb sy
    dmb ish
    clrex
    mrs x0, nzcv
    msr nzcv, x0
    mrs x1, tpidr_el0
    msr daifset, #2
    dc civac, x0
    ic ivau, x1
    paciasp
    autiasp
    bti c
    hint #0x22
    brk #1
    hlt #0
    hvc #0
    smc #0
    dcps1
    drps
    .inst 0x55000000
    .inst 0xd65e03c0
    .inst 0xd6bf0000
unallocated:
    udf #0
    .inst 0x02000000
    .inst 0x06123456
memory:
    ldr x0, [x1]
    ldr w0, [x1, #4]!
    ldr x0, [x1], #8
    ldr x0, [x1, x2, lsl #3]
    ldr w0, [x1, w2, sxtw #2]
    ldrb w0, [x1, #1]
    ldrsb x0, [x1]
    ldrh w0, [x1]
    ldrsh w0, [x1]
    ldrsw x0, [x1, #8]
    ldur x0, [x1, #-3]
    stur w0, [x1, #-1]
    str x0, [sp, #8]
    strb w0, [x1], #1
    strh w0, [x1]
    ldp x29, x30, [sp], #16
    stp x29, x30, [sp, #-16]!
    ldpsw x0, x1, [x2]
    ldnp x0, x1, [x2]
    stnp q0, q1, [x2]
    ldtr x0, [x1]
    sttr w0, [x1]
    ldxr x0, [x1]
    stxr w2, x0, [x1]
    ldaxr w0, [x1]
    stlxr w3, w0, [x1]
    ldar x0, [x1]
    stlr w0, [x1]
    ldadd x0, x1, [x2]
    swp w0, w1, [x2]
    cas x0, x1, [x2]
    casal w0, w1, [x2]
    prfm pldl1keep, [x0]
    ld1 {v0.16b}, [x0]
    st1 {v0.4s, v1.4s}, [x1], #32
    ld1r {v2.8h}, [x2]
    ldr q0, [x0, #16]
    str d1, [x1]
    ldr s2, [x2, #-4]!
    ldr x3, 1b
data:
    mvn w0, w1
    sdiv w0, w1, w2
    udiv x0, x1, x2
    bic w0, w1, w2
    bics x0, x1, x2, lsl #4
    orn x0, x1, x2
    eon w0, w1, w2
    csneg w0, w1, w2, ge
    cneg w0, w0, lt
    cinc x0, x1, gt
    csetm w0, le
    cset x0, eq
    csel w0, w1, w2, ne
    csinv x0, x1, x2, hs
    sxtb w0, w1
    sxth x0, w1
    sxtw x0, w1
    uxtb w0, w1
    uxth w0, w1
    add w0, w1, w2, uxtb
    bfi w0, w1, #4, #4
    bfxil x0, x1, #8, #8
    ubfx x0, x1, #3, #5
    sbfiz w0, w1, #2, #6
    extr x0, x1, x2, #7
    ror w0, w1, #3
    rev w0, w0
    rev16 x0, x1
    clz w0, w1
    cls x0, x1
    rbit w0, w1
    smull x0, w1, w2
    umulh x0, x1, x2
    msub w0, w1, w2, w3
    madd x0, x1, x2, x3
    mneg w0, w1, w2
    smaddl x0, w1, w2, x3
    umsubl x0, w1, w2, x3
    adds x0, x1, x2
    adc x0, x1, x2
    sbcs w0, w1, w2
    ngc x0, x1
    neg w0, w1
    ccmp w0, #3, #0, gt
    ccmn x0, x1, #4, ne
    tst w0, #0xff
    adr x0, data
    adrp x1, data
    movz x0, #0x1234, lsl #16
    movn w0, #1
    movk x0, #0xbeef, lsl #48
    lsl x0, x1, x2
    asr w0, w1, #5
    crc32b w0, w1, w2
    fmov d0, x1
    fadd s0, s1, s2
    fcvtzs w0, d1
    scvtf d0, x1
    fcmp d0, #0.0
    fcsel s0, s1, s2, mi
    add v0.4s, v1.4s, v2.4s
    cnt v0.8b, v1.8b
    addv b0, v0.8b
    dup v0.4s, w1
    umov w0, v1.b[3]
    movi v0.2d, #0
    tbl v0.16b, {v1.16b}, v2.16b
vector:
    add z0.s, z1.s, z2.s
    ld1w {z0.s}, p0/z, [x0]
    st1d {z1.d}, p1, [x1, #1, mul vl]
    ptrue p0.s
    whilelo p0.s, x0, x1
    zero {za}
    fmopa za0.s, p0/m, p1/m, z0.s, z1.s
"""

# A program of the instructions whose kind is easily mistaken, for the round
# trip through the encoder and the plug-in: barriers (an ISB in a loop and
# in a called function), system-register moves, hints, pointer
# authentication, literal loads, prefetches, exclusive and atomic accesses,
# pair and SIMD&FP loads and stores, test and compare branches.
ROUND_TRIP = r"""
    .text
    .arch armv8.5-a+lse+pauth
    .global _start
_start:
    adrp x19, buf
    add x19, x19, :lo12:buf
    ldr x0, =0x1122334455667788
    ldr w1, lit
    prfm pldl1keep, [x19]
    stp x0, x1, [x19, #16]!
    ldp x2, x3, [x19], #-16
    ldaxr x4, [x19]
    stlxr w5, x4, [x19]
    cas x6, x0, [x19]
    ldadd x1, x7, [x19]
    swpal x1, x8, [x19]
    ld1 {v0.16b}, [x19]
    ldr q1, [x19, #16]
    st1 {v0.4s, v1.4s}, [x19]
    mov x0, #3
1:  isb
    sub x0, x0, #1
    cbnz x0, 1b
    dsb ish
    dmb ishld
    mrs x9, nzcv
    msr nzcv, x9
    mrs x10, tpidr_el0
    msr tpidr_el0, x10
    hint #34
    mov x0, #1
    tbz x0, #0, 2f
    tbnz x0, #0, 2f
    nop
2:  cbz x0, 3f
    cbnz x0, 3f
    nop
3:  adr x16, signed
    pacia x16, sp
    blraa x16, sp
    adr x16, 4f
    pacia x16, sp
    braa x16, sp
    nop
4:  isb sy
    mov x0, #0
    mov x8, #93
    svc #0
signed:
    paciasp
    isb
    retaa
    .balign 8
lit: .word 0x5a5a5a5a
    .ltorg
    .data
    .balign 16
buf: .fill 64, 1, 0
"""

# The example of the top-level README's recipe, compiled as it says.
EXAMPLE = os.path.join(TOOLS, "example", "a64-own", "prog.c")
START = os.path.join(TOOLS, "example", "a64", "start.S")
README_FLAGS = ["-ffreestanding", "-nostdlib", "-static", "-no-pie", "-Wl,-Ttext=0x400000", "-Wl,--build-id=none"]
# What the example is there to show: each must run at least once (uxtb as an
# extended-register operand, the others as instructions).
EXAMPLE_NAMES = {"mvn", "sdiv", "msub", "bic", "orn", "eon", "csneg", "cneg", "cinc", "csetm", "sxtb", "bfi", "rev",
                 "rbit", "clz", "smull", "umulh", "adds", "adc", "ccmp", "blr", "br", "ret", "bl", "b", "cbz"}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=WATCHDOG, **kwargs)


def record(*args, env=None):
    return run([sys.executable, RECORDER, *args], env=env)


def listing(path):
    """{address: (word, mnemonic, operands)} and {label: address} from
    objdump -d of the object or program."""
    out = run(["aarch64-linux-gnu-objdump", "-d", path])
    assert out.returncode == 0, out.stderr
    insts, labels = {}, {}
    for line in out.stdout.splitlines():
        m = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
        if m:
            labels[m.group(2)] = int(m.group(1), 16)
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)\s*([^/;]*)", line)
        if m:
            insts[int(m.group(1), 16)] = (int(m.group(2), 16), m.group(3), m.group(4).strip())
    return insts, labels


def processes_in(directory):
    """The processes whose working directory is directory."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink(f"/proc/{pid}/cwd") == directory:
                found.append(int(pid))
        except OSError:
            pass
    return found


# A program's system calls, for the programs below that end otherwise than
# by returning: getpid (172), then kill (129) of itself with signal n.
KILL_SELF = "    mov x8, #172\n    svc #0\n    mov x1, #{}\n    mov x8, #129\n    svc #0"


def with_core_files():
    """In the recorder's process before it runs: core files as large as the
    hard limit allows, so that one qemu wrote would be seen."""
    resource.setrlimit(resource.RLIMIT_CORE, (resource.getrlimit(resource.RLIMIT_CORE)[1],) * 2)


def any_file_written(directory):
    """Whether a file in directory holds a byte; a file that goes while it is
    looked at (the recorder's temporary files come and go) holds none."""
    for name in os.listdir(directory):
        try:
            if os.path.getsize(os.path.join(directory, name)):
                return True
        except FileNotFoundError:
            pass
    return False


class RecordFlow(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recordflow")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # Should a test leave a qemu running (in the test's own directory),
        # it goes.
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in processes_in(self.dir)])

    def path(self, name):
        return os.path.join(self.dir, name)

    def build(self, name, sources, flags):
        """Links the sources into DIR/name; the path."""
        elf = self.path(name)
        out = run(["aarch64-linux-gnu-gcc", *flags, "-o", elf, *sources])
        self.assertEqual(out.returncode, 0, out.stderr)
        return elf

    def program(self, name, body, march="armv8.1-a"):
        """A program whose _start runs body and ends by the exit system call."""
        source = self.path(name + ".S")
        with open(source, "w") as f:
            f.write(f"    .text\n    .arch {march}\n    .global _start\n_start:\n{body}\n"
                    "    mov x0, #0\n    mov x8, #93\n    svc #0\n")
        return self.build(name, [source], ["-nostdlib", "-static", "-Wl,--build-id=none"])

    def test_ClassifiesEveryEncodingAsObjdumpNamesIt(self):
        source = self.path("encodings.S")
        with open(source, "w") as f:
            f.write(ENCODINGS)
        obj = self.path("encodings.o")
        out = run(["aarch64-linux-gnu-gcc", "-c", "-o", obj, source])
        self.assertEqual(out.returncode, 0, out.stderr)
        insts, labels = listing(obj)
        bounds = sorted((addr, label) for label, addr in labels.items()
                        if label in ("branch", "unallocated", "memory", "data", "vector"))
        self.assertEqual([label for _, label in bounds], ["branch", "unallocated", "memory", "data", "vector"])
        counts = {}
        for addr, (word, mnem, ops) in sorted(insts.items()):
            label = [label for start, label in bounds if start <= addr][-1]
            with self.subTest(f"{label}: {mnem} {ops} ({word:08x})"):
                group = record_flow.a64_group(word)
                if label == "unallocated":
                    self.assertIsNone(group)
                elif label == "branch":
                    self.assertEqual(group, "branch")
                elif label == "vector":
                    self.assertEqual(group, "vector")
                else:
                    self.assertEqual(group, "memory" if is_memory_name(mnem) else "data")
                    self.assertEqual(label, group)
                self.assertEqual(record_flow.classify_a64(word), None if label == "unallocated" else kind_by_name(mnem))
                counts[label] = counts.get(label, 0) + 1
        # Every instruction of the source was listed and checked.
        written, label = {}, None
        for line in ENCODINGS.splitlines():
            line = line.split("1:")[-1].strip()
            if line.endswith(":"):
                label = line[:-1]
            elif line and not line.startswith(".") or line.startswith(".inst"):
                written[label] = written.get(label, 0) + 1
        self.assertEqual(counts, written)

    def test_RecordsTheExampleAsObjdumpListsIt(self):
        for level in ("-O1", "-O2"):
            with self.subTest(level):
                elf = self.build("prog" + level, [START, EXAMPLE], [level, *README_FLAGS])
                flow = self.path("flow" + level)
                out = record(elf, flow)
                self.assertEqual(out.returncode, 0, out.stderr)
                insts, _ = listing(elf)
                ran = set()
                lines = [line.split() for line in open(flow) if line.startswith("I ")]
                self.assertGreater(len(lines), 500)
                for k, fields in enumerate(lines):
                    pc = int(fields[1], 16)
                    word, mnem, ops = insts[pc]
                    ran.add(mnem)
                    if ops.endswith("uxtb"):
                        ran.add("uxtb")
                    kind, conditional = kind_by_name(mnem)
                    self.assertEqual(fields[2:5], ["X", "4", kind], f"{mnem} {ops} at 0x{pc:x}")
                    # Only a conditional branch fails, and exactly when the next
                    # instruction is the one after it.
                    failed = len(fields) == 6
                    if k + 1 < len(lines) and kind != "x":
                        self.assertEqual(failed, conditional and int(lines[k + 1][1], 16) == pc + 4)
                if level == "-O1":
                    self.assertEqual(EXAMPLE_NAMES - ran, set())
                    self.assertIn("uxtb", ran)

    def test_RecordedFlowDecodesAsObjdumpListsIt(self):
        # The recorded flow encoded, made a session and replayed by the
        # plug-in: every instruction it ran is decoded, in order, with the
        # opcode objdump lists at its address.
        build = os.environ.get("ETM4_BUILD_DIR")
        self.assertTrue(build, "ETM4_BUILD_DIR names the build directory")
        source = self.path("roundtrip.S")
        with open(source, "w") as f:
            f.write(ROUND_TRIP)
        elf = self.build("roundtrip", [source], README_FLAGS[1:])
        flow, frames, expected = self.path("flow"), self.path("frames.bin"), self.path("expected.json")
        out = record(elf, flow)
        self.assertEqual(out.returncode, 0, out.stderr)
        ran = [int(line.split()[1], 16) for line in open(flow) if line.startswith("I ")]
        out = run([os.path.join(build, "tools", "etm4gen", "etm4gen"), "--flow", flow, "--frames", frames,
                   "--expected", expected])
        self.assertEqual(out.returncode, 0, out.stderr)
        out = run(["aarch64-linux-gnu-objdump", "-h", elf])
        text = [line.split() for line in out.stdout.splitlines() if line.split()[1:2] == [".text"]][0]
        session = self.path("session")
        os.mkdir(session)
        out = run([os.path.join(build, "tools", "etm4gen", "etm4gen_session"), "--frames", frames, "--elf", elf,
                   "--aarch64", "1", "--text-start", "0x" + text[3], "--text-size", "0x" + text[2],
                   "--text-offset", "0x" + text[5], "--out", session])
        self.assertEqual(out.returncode, 0, out.stderr)
        out = run([os.path.join(build, "etm4_trace_plugin"), "-replay", session])
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(os.path.join(session, "replay_output.bin"), "rb") as f:
            packets = f.read()
        decoded = [(int.from_bytes(packets[k + 8:k + 16], "little"), int.from_bytes(packets[k + 24:k + 28], "little"),
                    packets[k + 29]) for k in range(0, len(packets), 32) if packets[k] == 0]
        insts, _ = listing(elf)
        self.assertEqual([(pc, word) for pc, word, _ in decoded], [(pc, insts[pc][0]) for pc in ran])
        # Only the three branches that fall through (the loop's end, TBZ, CBZ) are not executed.
        self.assertEqual([insts[pc][1] for pc, _, executed in decoded if not executed], ["cbnz", "tbz", "cbz"])
        out = run([sys.executable, os.path.join(TOOLS, "check_decode.py"),
                   os.path.join(session, "replay_output.bin"), expected])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_StopsAtWhatTheFlowCannotHold(self):
        cases = [
            # (instruction, what the message names, --data)
            ("brk #0x1", "'brk #0x1'", False),
            ("hvc #0x0", "'hvc #0x0'", False),
            ("udf #0", "'udf #0'", False),
            (".inst 0x02000000", "(0x02000000)", False),
            ("ldxr x0, [sp]", "the transfers of 'ldxr x0, [sp]'", True),
            ("ldadd x0, x1, [sp]", "the transfers of 'ldadd x0, x1, [sp]'", True),
            ("prfm pldl1keep, [sp]", "the transfers of 'prfm pldl1keep, [sp]'", True),
        ]
        for n, (insn, named, data) in enumerate(cases):
            with self.subTest(insn):
                elf = self.program(f"stop{n}", f"    {insn}")
                flow = self.path(f"stop{n}.flow")
                out = record(*(["--data"] if data else []), elf, flow)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn(named, out.stderr)
                self.assertIn(" at 0x", out.stderr)
                self.assertNotIn("Traceback", out.stderr)
                self.assertFalse(os.path.exists(flow))
        # The same loads and stores without --data are plain instructions.
        elf = self.program("plain", "    ldxr x0, [sp]\n    ldadd x0, x1, [sp]\n    prfm pldl1keep, [sp]")
        out = record(elf, self.path("plain.flow"))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual([line.split()[4] for line in open(self.path("plain.flow")) if line.startswith("I ")],
                         ["n", "n", "n", "n", "n", "x"])

    def test_StopsAProgramThatNeverEnds(self):
        # The recording ends, named, when qemu's log passes its bound (here
        # 1 MiB): no flow is written, qemu is stopped and its log removed.
        # Before, the recorder waited for good while the log grew by 20 MB a
        # second.
        elf = self.program("loop", "1:  b 1b")
        flow = self.path("loop.flow")
        temp = self.path("tmp")
        os.mkdir(temp)
        self.addCleanup(setattr, record_flow, "MAX_LOG_BYTES", record_flow.MAX_LOG_BYTES)
        record_flow.MAX_LOG_BYTES = 1 << 20
        self.addCleanup(setattr, tempfile, "tempdir", tempfile.tempdir)
        tempfile.tempdir = temp

        def watchdog(signum, frame):
            raise TimeoutError("the recording did not end")
        signal.signal(signal.SIGALRM, watchdog)
        signal.alarm(WATCHDOG)
        try:
            with self.assertRaises(SystemExit) as stop:
                record_flow.record_a64(elf, flow, False)
        finally:
            signal.alarm(0)
        self.assertEqual(str(stop.exception.code),
                         f"record_flow: {elf} did not end before qemu's log passed 1 MiB; the recorder records "
                         "programs that end")
        self.assertFalse(os.path.exists(flow))
        self.assertEqual(os.listdir(temp), [])
        self.assertEqual(processes_in(self.dir), [])

    def test_ASignalStopsQemuAndRemovesTheLog(self):
        # SIGTERM, SIGINT or SIGHUP to the recorder alone (not to qemu beside
        # it) while a program that never ends runs: exit status 128 + the
        # signal, no traceback, no log left, qemu stopped. Before, the log
        # stayed and qemu went on writing it.
        elf = self.program("loop", "1:  b 1b")
        temp = self.path("tmp")
        os.mkdir(temp)
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                proc = subprocess.Popen([sys.executable, RECORDER, elf, self.path("loop.flow")],
                                        env=dict(os.environ, TMPDIR=temp), stderr=subprocess.PIPE, text=True)
                # Once qemu is logging.
                deadline = time.monotonic() + WATCHDOG
                while time.monotonic() < deadline and not any_file_written(temp):
                    time.sleep(0.01)
                proc.send_signal(signum)
                try:
                    _, err = proc.communicate(timeout=WATCHDOG)
                finally:
                    proc.kill()
                self.assertEqual(proc.returncode, 128 + signum, err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(os.listdir(temp), [])
                self.assertEqual(processes_in(self.dir), [])
                self.assertFalse(os.path.exists(self.path("loop.flow")))

    def c_program(self, name, source, flags=None):
        """The C source linked as the top-level README's recipe does (with
        the example's start code), or with the flags given."""
        path = self.path(name + ".c")
        with open(path, "w") as f:
            f.write(source)
        if flags is None:
            return self.build(name, [START, path], ["-O1", *README_FLAGS])
        return self.build(name, [path], flags)

    def record_refused(self, elf, args, said):
        """Records elf (with args before it) into a flow file planted
        beforehand: exit status 1, every text of said in the one-line
        message, no traceback, the planted flow as it was, and nothing new
        beside the program (no core file) or in the temporary directory."""
        flow = self.path("planted.flow")
        with open(flow, "w") as f:
            f.write("planted\n")
        temp = self.path("tmp")
        os.makedirs(temp, exist_ok=True)
        before = sorted(os.listdir(self.dir))
        out = subprocess.run([sys.executable, RECORDER, *args, elf, flow], capture_output=True, text=True,
                             timeout=WATCHDOG, env=dict(os.environ, TMPDIR=temp), preexec_fn=with_core_files)
        self.assertEqual(out.returncode, 1, out.stderr)
        message = [line for line in out.stderr.splitlines() if line.startswith("record_flow:")]
        self.assertEqual(len(message), 1, out.stderr)
        for text in said:
            self.assertIn(text, message[0])
        self.assertNotIn("Traceback", out.stderr)
        with open(flow) as f:
            self.assertEqual(f.read(), "planted\n")
        self.assertEqual(sorted(os.listdir(self.dir)), before)
        self.assertEqual(os.listdir(temp), [])
        self.assertEqual(processes_in(self.dir), [])

    def test_RefusesAProgramThatASignalEnds(self):
        # A program that a signal ends is no flow: the recording is refused,
        # naming the signal and the last instruction recorded. Before, a load
        # from address 16 gave exit status 0 and a flow that ended at the
        # load, and a program killing itself one ending at its kill call.
        cases = [
            # (name, program, signal, last instruction recorded, --data)
            ("load from 16", self.program("segv", "    mov x0, #16\n    ldr w0, [x0]"), signal.SIGSEGV,
             "'ldr w0, [x0]' (0xb9400000)", False),
            ("load from 16, --data", self.program("segv", "    mov x0, #16\n    ldr w0, [x0]"), signal.SIGSEGV,
             "'ldr w0, [x0]' (0xb9400000)", True),
            ("C load from 16", self.c_program("segvc", "int main(void) { return *(volatile int *)16; }\n"),
             signal.SIGSEGV, "'ldr ", False),
            ("stack overflow", self.program("stack", "1:  sub sp, sp, #4096\n    str xzr, [sp]\n    b 1b"),
             signal.SIGSEGV, "'str xzr, [sp]'", False),
            ("udf", self.program("ill", "    udf #0"), signal.SIGILL, "'udf #0' (0x00000000)", False),
            ("brk", self.program("trap", "    brk #0x1"), signal.SIGTRAP, "'brk #0x1'", False),
            ("kill SIGABRT", self.program("abrt", KILL_SELF.format(6)), signal.SIGABRT, "'svc #0x0'", False),
            ("kill SIGKILL", self.program("kill9", KILL_SELF.format(9)), signal.SIGKILL, "'svc #0x0'", False),
            ("kill SIGTERM", self.program("kill15", KILL_SELF.format(15)), signal.SIGTERM, "'svc #0x0'", False),
            ("abort()", self.c_program("abort", "#include <stdlib.h>\nint main(void) { abort(); }\n", ["-O1", "-static"]),
             signal.SIGABRT, "'svc #0x0'", False),
        ]
        for name, elf, signum, last, data in cases:
            with self.subTest(name):
                self.record_refused(elf, ["--data"] if data else [], [
                    f"{elf} was ended by signal {signum.value} ({signum.name}: {signal.strsignal(signum)}) under "
                    "qemu-aarch64", f"the last instruction recorded is {last}"])

    def test_RefusesWhenQemuFails(self):
        # qemu failing is no end of the program either, whatever its exit
        # status: named with the status or signal. Before, "qemu" was
        # looked up on /bin:/usr/bin only, not on PATH.
        elf = self.program("exit0", "    nop")
        real = shutil.which("qemu-aarch64")
        fake = self.path("bin")
        os.mkdir(fake)
        qemu = os.path.join(fake, "qemu-aarch64")
        none = f"no instruction of {elf} was recorded"
        cases = [
            # (what qemu does, what the message says)
            ("exit 1", [f"qemu-aarch64 ended with exit status 1 without {elf} calling exit; {none}"]),
            ("exit 0", [f"qemu-aarch64 ended with exit status 0 without {elf} calling exit; {none}"]),
            ("kill -KILL $$", [f"{elf} was ended by signal 9 (SIGKILL: Killed) under qemu-aarch64; {none}"]),
            (f'"{real}" "$@"; exit 1', [f"qemu-aarch64 ended with exit status 1, not the 0 that {elf} exited with",
                                        "the last instruction recorded is 'svc #0x0'"]),
            (f'"{real}" "$@"; kill -TERM $$', [f"{elf} was ended by signal 15 (SIGTERM: Terminated)",
                                               "the last instruction recorded is 'svc #0x0'"]),
        ]
        for script, said in cases:
            with self.subTest(script):
                with open(qemu, "w") as f:
                    f.write("#!/bin/sh\n" + script + "\n")
                os.chmod(qemu, 0o755)
                os.environ["PATH"], path = fake + os.pathsep + os.environ["PATH"], os.environ["PATH"]
                try:
                    self.record_refused(elf, [], said)
                finally:
                    os.environ["PATH"] = path
        # A program that qemu refuses to load: no program headers.
        with open(elf, "rb") as f:
            image = bytearray(f.read())
        image[0x38:0x3A] = bytes(2)
        bad = self.path("nophdr")
        with open(bad, "wb") as f:
            f.write(image)
        with self.subTest("no program headers"):
            self.record_refused(bad, [], [f"qemu-aarch64 ended with exit status 1 without {bad} calling exit; "
                                          f"no instruction of {bad} was recorded"])
        # qemu killed from outside while the program runs.
        with self.subTest("qemu killed"):
            loop = self.program("loop", "1:  b 1b")
            temp = self.path("tmp")
            proc = subprocess.Popen([sys.executable, RECORDER, loop, self.path("loop.flow")],
                                    env=dict(os.environ, TMPDIR=temp), stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + WATCHDOG
                while time.monotonic() < deadline and not any_file_written(temp):
                    time.sleep(0.01)
                for pid in processes_in(self.dir):
                    os.kill(pid, signal.SIGKILL)
                _, err = proc.communicate(timeout=WATCHDOG)
            finally:
                proc.kill()
            self.assertEqual(proc.returncode, 1, err)
            self.assertIn(f"{loop} was ended by signal 9 (SIGKILL: Killed) under qemu-aarch64; the last instruction "
                          "recorded is 'b ", err)
            self.assertFalse(os.path.exists(self.path("loop.flow")))
            self.assertEqual(os.listdir(temp), [])

    def test_RecordsAProgramThatEndsWithItsOwnStatus(self):
        # Any exit status the program asks for, by returning from main or by
        # the exit or exit_group call, is its result and ends the flow at
        # that call. A division by zero gives 0 on AArch64: no signal.
        cases = [
            # (name, program, --data)
            ("main returns 3", self.c_program("ret3", "int main(void) { volatile int x = 3; return x; }\n"), False),
            ("main returns -1", self.c_program("retm1", "int main(void) { return -1; }\n"), True),
            ("exit 7", self.program("exit7", "    mov x0, #7\n    mov x8, #93\n    svc #0"), False),
            ("exit 256", self.program("exit256", "    mov x0, #256\n    mov x8, #93\n    svc #0"), False),
            ("exit_group 5", self.program("group5", "    mov x0, #5\n    mov x8, #94\n    svc #0"), True),
            ("division by zero", self.program("div0", "    mov x0, #5\n    mov x1, #0\n    sdiv x0, x0, x1"), True),
        ]
        for name, elf, data in cases:
            with self.subTest(name):
                flow = self.path(os.path.basename(elf) + ".flow")
                out = record(*(["--data"] if data else []), elf, flow)
                self.assertEqual(out.returncode, 0, out.stderr)
                insts, _ = listing(elf)
                lines = [line.split() for line in open(flow) if line.startswith("I ")]
                self.assertEqual(lines[-1][4], "x")
                self.assertEqual(insts[int(lines[-1][1], 16)][1], "svc")
                # The exit is the program's only supervisor call.
                self.assertEqual(sum(1 for fields in lines if fields[4] == "x"), 1)

    def test_WritesTheFlowWholeOrNotAtAll(self):
        # A flow that does not fit leaves the file it was to replace as it
        # was and no temporary file: here a 16 KiB file system (a tmpfs in
        # a mount namespace of its own) and a flow of some 37 KB. Before, a
        # partial flow of 16 KiB was left. A flow written through a symbolic
        # link goes to the file it names, with that file's permissions.
        elf = self.build("prog", [START, EXAMPLE], ["-O1", *README_FLAGS])
        small = self.path("small")
        os.mkdir(small)
        script = ('mount -t tmpfs -o size=16k tmpfs "$1" || exit 77; echo planted >"$1/flow"; '
                  '"$2" "$3" "$4" "$1/flow"; echo "status $?"; ls -A "$1"; cat "$1/flow"')
        out = run(["unshare", "-m", "sh", "-c", script, "sh", small, sys.executable, RECORDER, elf])
        if out.returncode == 77 or "unshare:" in out.stderr:
            self.skipTest("no mount namespace (needs root): " + out.stderr.strip())
        self.assertIn(f"record_flow: cannot write {small}/flow: No space left on device", out.stderr)
        self.assertEqual(out.stdout, "status 1\nflow\nplanted\n")
        # Through a link.
        target = self.path("target.flow")
        with open(target, "w") as f:
            f.write("planted\n")
        os.chmod(target, 0o640)
        link = self.path("link.flow")
        os.symlink("target.flow", link)
        out = record(elf, link)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(os.readlink(link), "target.flow")
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
        with open(target) as f:
            self.assertTrue(f.readline().startswith("# flow of prog"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["link.flow", "prog", "small", "target.flow"])

    def test_NamesAProgramItCannotRun(self):
        text = self.path("prog.c")
        with open(text, "w") as f:
            f.write("int main(void) { return 0; }\n")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        empty = self.path("empty")
        open(empty, "w").close()
        # An ELF header for x86-64 (machine 62).
        x86 = self.path("x86.elf")
        with open(x86, "wb") as f:
            f.write(b"\x7fELF\x02\x01\x01" + bytes(9) + (2).to_bytes(2, "little") + (62).to_bytes(2, "little")
                    + bytes(44))
        elf = self.program("ok", "    nop")
        cases = [
            ([self.path("missing"), self.path("f")], "missing: No such file or directory"),
            ([self.dir, self.path("f")], ": is a directory, not a regular file"),
            ([fifo, self.path("f")], "fifo: is a FIFO, not a regular file"),
            ([text, self.path("f")], "prog.c: not an ELF file"),
            ([empty, self.path("f")], "empty: not an ELF file"),
            ([x86, self.path("f")], "x86.elf: an ELF file for machine 62, not for ARM (40) or AArch64 (183)"),
            ([elf, self.path("no/such/dir/flow")], "cannot write " + self.path("no/such/dir/flow")),
            ([elf, fifo], f"cannot write {fifo}: a FIFO that no one reads"),
            ([elf, "/dev/full"], "cannot write /dev/full: No space left on device"),
            ([elf], "usage: record_flow.py"),
        ]
        for args, said in cases:
            with self.subTest(said):
                out = record(*args)
                self.assertEqual(out.returncode, 2 if len(args) == 1 else 1, out.stderr)
                self.assertIn(said, out.stderr)
                self.assertNotIn("Traceback", out.stderr)
        # A tool that is not installed is named.
        out = record(elf, self.path("f"), env={"PATH": self.dir})
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("aarch64-linux-gnu-objdump is not installed", out.stderr)
        self.assertNotIn("Traceback", out.stderr)


def main():
    if len(sys.argv) != 2 or not sys.argv[1].startswith("RecordFlow."):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    missing = [tool for tool in NEEDED if shutil.which(tool) is None]
    if missing:
        print("skipped: " + ", ".join(missing) + " not installed (scripts/install-deps --cross)")
        return 77
    name = "RecordFlow.test_" + sys.argv[1].split(".", 1)[1]
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromName(name,
                                                                                                   sys.modules[__name__]))
    if result.wasSuccessful() and result.skipped:
        return 77
    return 0 if result.wasSuccessful() and result.testsRun == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
