#!/usr/bin/python3
"""The export check against a small library of its own: it passes a library whose exports match
its header exactly, and names both kinds of difference otherwise.

    check_exports_test.py CHECK_EXPORTS_SCRIPT
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = None

HEADER = """#pragma once
#define API __attribute__((visibility("default")))
namespace demo {
class API Counter {
  public:
    Counter();
    virtual ~Counter();
    int next();
    int peek() const { return value_; }  // inline: compiled into the caller
  private:
    int value_ = 0;
};
API int twice(int value);
inline int thrice(int value) { return 3 * value; }
}  // namespace demo
API const char* demo_Name();
"""

SOURCE = """#include "demo.h"
namespace demo {
Counter::Counter() = default;
Counter::~Counter() = default;
int Counter::next() { return ++value_; }
int twice(int value) { return 2 * value; }
%(extra)s
}  // namespace demo
const char* demo_Name() { return "demo"; }
"""


def build(folder, header, extra):
    with open(os.path.join(folder, "demo.h"), "w") as f:
        f.write(header)
    with open(os.path.join(folder, "demo.cpp"), "w") as f:
        f.write(SOURCE % {"extra": extra})
    library = os.path.join(folder, "libdemo.so")
    subprocess.run(["c++", "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden",
                    "-fvisibility-inlines-hidden", "-o", library,
                    os.path.join(folder, "demo.cpp")], check=True)
    return library


def check(library, folder):
    return subprocess.run(["/usr/bin/python3", CHECKER, library, os.path.join(folder, "demo.h")],
                          capture_output=True, text=True)


class ExportCheck(unittest.TestCase):
    def run_case(self, header, extra):
        with tempfile.TemporaryDirectory() as folder:
            return check(build(folder, header, extra), folder)

    def test_matching_exports_pass(self):
        result = self.run_case(HEADER, "")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("each declared in an installed header", result.stdout)

    def test_an_export_no_header_declares_fails(self):
        result = self.run_case(HEADER, "API int hidden_helper(int v) { return v; }")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("exported, but no installed header declares it: demo::hidden_helper(int)",
                      result.stdout)

    def test_a_declaration_that_is_not_exported_fails(self):
        header = HEADER.replace("API int twice(int value);",
                                "API int twice(int value);\nint forgotten(int value);")
        result = self.run_case(header, "int forgotten(int v) { return v; }")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("declared in an installed header, but not exported: forgotten(int)",
                      result.stdout)


if __name__ == "__main__":
    CHECKER = sys.argv.pop(1)
    unittest.main()
