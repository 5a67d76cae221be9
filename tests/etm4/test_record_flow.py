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
import shutil
import subprocess
import sys
import tempfile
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


class RecordFlow(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recordflow")
        self.addCleanup(shutil.rmtree, self.dir, True)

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
    return 0 if result.wasSuccessful() and result.testsRun == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
