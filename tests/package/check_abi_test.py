#!/usr/bin/python3
"""The ABI check against a small library of its own: a baseline made from one version passes that
version and one that only adds, and fails one that removes a public function or has another
SONAME.

    check_abi_test.py CHECK_ABI_SCRIPT
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = None

HEADER = """#pragma once
#define API __attribute__((visibility("default")))
API int twice(int value);
API int thrice(int value);
%(extra)s
"""

SOURCE = """#include "demo.h"
int twice(int value) { return 2 * value; }
%(body)s
"""

THRICE = "int thrice(int value) { return 3 * value; }"


class AbiCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.header = os.path.join(self.folder.name, "TessaLine2", "demo.h")
        os.makedirs(os.path.dirname(self.header))
        self.baseline = os.path.join(self.folder.name, "demo.abi.gz")

    def build(self, body, extra="", soname="libdemo.so.1"):
        with open(self.header, "w") as f:
            f.write(HEADER % {"extra": extra})
        source = os.path.join(self.folder.name, "demo.cpp")
        with open(source, "w") as f:
            f.write(SOURCE % {"body": body})
        library = os.path.join(self.folder.name, "libdemo.so")
        subprocess.run(["c++", "-g", "-shared", "-fPIC", "-fvisibility=hidden",
                        f"-I{os.path.dirname(self.header)}", f"-Wl,-soname,{soname}", "-o",
                        library, source], check=True)
        return library

    def check(self, library, *options):
        return subprocess.run([CHECKER, *options, self.baseline, library, self.header],
                              capture_output=True, text=True)

    def renew_from_first_version(self):
        renewed = self.check(self.build(THRICE), "--renew")
        self.assertEqual(renewed.returncode, 0, renewed.stderr)

    def test_the_same_version_passes(self):
        self.renew_from_first_version()
        result = self.check(self.build(THRICE))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("unchanged", result.stdout)

    def test_an_added_function_passes_as_compatible(self):
        self.renew_from_first_version()
        result = self.check(self.build(THRICE + "\nint four(int v) { return 4 * v; }",
                                       extra="API int four(int value);"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("compatible ABI change", result.stdout)

    def test_a_removed_public_function_fails(self):
        self.renew_from_first_version()
        result = self.check(self.build(""))
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("thrice", result.stdout)
        self.assertIn("incompatible ABI change in libdemo.so.1", result.stderr)

    def test_a_raised_soname_needs_a_renewed_baseline(self):
        self.renew_from_first_version()
        result = self.check(self.build("", soname="libdemo.so.2"))
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("describes libdemo.so.1, the library is libdemo.so.2", result.stderr)


if __name__ == "__main__":
    CHECKER = sys.argv.pop(1)
    unittest.main()
