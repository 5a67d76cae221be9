#!/usr/bin/env python3
"""check_decode.py (tools/etm4gen) against what it must read: hand-written
output packets of each instruction length, and the plug-in's replay of every
fixture session, whose expected list etm4gen wrote from the recorded flow.

    test_check_decode.py CheckDecode.NAME     (one test)

ETM4_BUILD_DIR names the build directory that holds etm4_trace_plugin.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "tools", "etm4gen", "check_decode.py")
FIXTURES = os.path.join(ROOT, "tests", "etm4", "fixtures")
# Generous: a replay of a fixture takes well under a second.
WATCHDOG = 120


def inst_packet(addr, opcode, thumb, executed=1):
    """A 32-byte Inst packet, written from the record's layout."""
    return struct.pack("<BB6xQQIBBH", 0, 0, addr, 0, opcode, thumb, executed, 0)


def event_packet(number):
    return struct.pack("<BB6xQI12x", 2, 0, 0, number)


# Instructions of each length and instruction set, with one event between.
THUMB_PACKETS = [
    inst_packet(0x10000, 0xE3A00000, 0),  # A32 mov
    inst_packet(0x1004A, 0xB5F8, 1),  # Thumb push, 2 bytes
    inst_packet(0x10050, 0xF2410694, 1),  # Thumb movw, 4 bytes
    event_packet(6),
    inst_packet(0x10054, 0xD1FE, 1, executed=0),  # Thumb bne not taken, 2 bytes
    inst_packet(0x400000, 0xD503201F, 0),  # A64 nop
]
THUMB_TRUTH = [(0x10000, "A32", 4, True), (0x1004A, "T32", 2, True), (0x10050, "T32", 4, True),
               (0x10054, "T32", 2, False), (0x400000, "A64", 4, True)]


class CheckDecode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="check_decode.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def check(self, packets, expected):
        out, exp = os.path.join(self.dir, "out.bin"), os.path.join(self.dir, "expected.json")
        with open(out, "wb") as f:
            f.write(b"".join(packets))
        with open(exp, "w") as f:
            # (address, isa, size, executed), or an entry as it is written.
            json.dump({"instructions": [dict(zip(("addr", "isa", "size", "executed"), x)) if isinstance(x, tuple)
                                        else x for x in expected]}, f)
        return subprocess.run([sys.executable, CHECK, out, exp], capture_output=True, text=True, timeout=WATCHDOG)

    def test_ReadsTheLengthOfAThumbInstructionFromItsOpcode(self):
        # The instruction-set code is 1 for every Thumb instruction; a 4-byte
        # one has its first halfword in the opcode's upper 16 bits.
        packets = THUMB_PACKETS
        out = self.check(packets, THUMB_TRUTH)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("6 output packets, 5 instructions: 4 executed, 1 not executed", out.stdout)
        for k, (addr, isa, size, executed) in enumerate(THUMB_TRUTH):
            with self.subTest(instruction=k):
                wrong = list(THUMB_TRUTH)
                wrong[k] = (addr, isa, 6 - size, executed)
                out = self.check(packets, wrong)
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                decoded_isa = "T32" if isa == "T32" else "A32/A64"
                self.assertIn(f"instruction {k}: decoded 0x{addr:x} ({decoded_isa}, size {size}, executed {executed})",
                              out.stderr)

    def test_ComparesTheInstructionSetThePacketGives(self):
        # The packet's code tells Thumb (1) from A32 and A64 (0), not A32 from
        # A64. A 4-byte Thumb instruction listed as A32 (what a decode that
        # takes Thumb code for A32 gives: code 0, 4 bytes) is a difference;
        # so is any instruction listed in the other family.
        other = {"A32": "T32", "T32": "A32", "A64": "T32"}
        for k, (addr, isa, size, executed) in enumerate(THUMB_TRUTH):
            with self.subTest(instruction=k):
                wrong = list(THUMB_TRUTH)
                wrong[k] = (addr, other[isa], size, executed)
                out = self.check(THUMB_PACKETS, wrong)
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                self.assertIn(f"instruction {k}: decoded 0x{addr:x} ", out.stderr)
                self.assertIn(f"expected 0x{addr:x} ({other[isa]}, size {size}, executed {executed})", out.stderr)
        same_family = [(a, {"A32": "A64", "A64": "A32"}.get(i, i), s, e) for a, i, s, e in THUMB_TRUTH]
        out = self.check(THUMB_PACKETS, same_family)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        # A listed instruction without a valid instruction set cannot be
        # compared: named, exit status 1, no traceback.
        for bad in ({"addr": 0x10000, "size": 4, "executed": True},
                    {"addr": 0x10000, "isa": "ARM", "size": 4, "executed": True},
                    {"addr": 0x10000, "isa": "A32", "size": 4}, 0x10000):
            with self.subTest(entry=bad):
                out = self.check(THUMB_PACKETS, [bad] + THUMB_TRUTH[1:])
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                self.assertIn("instruction 0 is not an instruction with \"addr\", \"isa\"", out.stderr)
                self.assertNotIn("Traceback", out.stderr)

    def test_EveryFixtureSessionDecodesAsItsExpectedList(self):
        plugin = os.path.join(os.environ.get("ETM4_BUILD_DIR", os.path.join(ROOT, "build")), "etm4_trace_plugin")
        names = sorted(n for n in os.listdir(FIXTURES)
                       if all(os.path.exists(os.path.join(FIXTURES, n, f))
                              for f in ("init.json", "messages.json", "data.bin", "expected.json")))
        # The Thumb fixtures, whose 4-byte instructions were once read as 2.
        self.assertTrue({"demo", "demo-commit", "os-t32"} <= set(names), names)
        for name in names:
            with self.subTest(fixture=name):
                session = os.path.join(self.dir, name)
                shutil.copytree(os.path.join(FIXTURES, name), session)
                init = os.path.join(session, "init.json")
                with open(init) as f:
                    text = f.read()
                with open(init, "w") as f:
                    f.write(text.replace('"demo.elf"', json.dumps(os.path.join(session, "demo.elf"))))
                out = subprocess.run([plugin, "-replay", session], capture_output=True, text=True, timeout=WATCHDOG)
                self.assertEqual(out.returncode, 0, out.stderr)
                out = subprocess.run([sys.executable, CHECK, os.path.join(session, "replay_output.bin"),
                                      os.path.join(session, "expected.json")], capture_output=True, text=True,
                                     timeout=WATCHDOG)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


def main():
    if len(sys.argv) != 2 or not sys.argv[1].startswith("CheckDecode."):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    name = "CheckDecode.test_" + sys.argv[1].split(".", 1)[1]
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromName(name,
                                                                                                   sys.modules[__name__]))
    return 0 if result.wasSuccessful() and result.testsRun == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
