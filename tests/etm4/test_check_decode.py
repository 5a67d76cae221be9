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


class CheckDecode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="check_decode.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def check(self, packets, expected):
        out, exp = os.path.join(self.dir, "out.bin"), os.path.join(self.dir, "expected.json")
        with open(out, "wb") as f:
            f.write(b"".join(packets))
        with open(exp, "w") as f:
            json.dump({"instructions": [{"addr": a, "size": s, "executed": e} for a, s, e in expected]}, f)
        return subprocess.run([sys.executable, CHECK, out, exp], capture_output=True, text=True, timeout=WATCHDOG)

    def test_ReadsTheLengthOfAThumbInstructionFromItsOpcode(self):
        # The instruction-set code is 1 for every Thumb instruction; a 4-byte
        # one has its first halfword in the opcode's upper 16 bits.
        packets = [
            inst_packet(0x10000, 0xE3A00000, 0),  # A32 mov
            inst_packet(0x1004A, 0xB5F8, 1),  # Thumb push, 2 bytes
            inst_packet(0x10050, 0xF2410694, 1),  # Thumb movw, 4 bytes
            event_packet(6),
            inst_packet(0x10054, 0xD1FE, 1, executed=0),  # Thumb bne not taken, 2 bytes
            inst_packet(0x400000, 0xD503201F, 0),  # A64 nop
        ]
        truth = [(0x10000, 4, True), (0x1004A, 2, True), (0x10050, 4, True), (0x10054, 2, False),
                 (0x400000, 4, True)]
        out = self.check(packets, truth)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("6 output packets, 5 instructions: 4 executed, 1 not executed", out.stdout)
        for k, (addr, size, executed) in enumerate(truth):
            with self.subTest(instruction=k):
                wrong = list(truth)
                wrong[k] = (addr, 6 - size, executed)
                out = self.check(packets, wrong)
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                self.assertIn(f"instruction {k}: decoded 0x{addr:x} (size {size}, executed {executed})", out.stderr)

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
