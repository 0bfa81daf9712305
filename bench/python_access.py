#!/usr/bin/python3
"""The Python package against C++ through the same public API, in one run:

- round trip: the median time of one entity get (the system entity's LED option) from Python
  against the same get from C++ (python_bench_peer), on one module served by tessaline-sim over
  loopback TCP, in alternating blocks so that a change of load touches both alike;
- stream delivery: samples per second reaching a Python callable, and the values missing from
  the rising sequence, against the C++ callback, with the module on the emulated USB bus
  streaming its temperature at a set rate. The rates stay below what the host drains from the
  emulated bus (about 43,000 a second on two cores): above it the simulated module's backlog
  grows without bound and the unsubscription's reply waits behind it.

  python_access.py BIN_DIR        (the build's bin folder; PYTHONPATH must reach the package)
"""

import os
import re
import statistics
import subprocess
import sys
import threading
import time

BLOCKS, GETS_PER_BLOCK = 5, 1000
STREAM_RATES, STREAM_SECONDS = (20000, 40000), 3.0
SERIAL = "1A2B3C4D"


def python_gets(port, count):
    import tessaline2
    with tessaline2.Module(tessaline2.Specifier.tcp("127.0.0.1", port)) as module:
        get_byte, clock, times = module.system.get_byte, time.perf_counter, []
        for _ in range(count):
            start = clock()
            get_byte(4)
            times.append((clock() - start) * 1e6)
    return times


def round_trip(bin_dir):
    sim = subprocess.Popen([os.path.join(bin_dir, "tessaline-sim")], stdout=subprocess.PIPE,
                           text=True)
    try:
        port = int(re.match(r"listening on [0-9.]+:([0-9]+)", sim.stdout.readline()).group(1))
        cpp, python = [], []
        for _ in range(BLOCKS):
            out = subprocess.run([os.path.join(bin_dir, "python_bench_peer"), "get", str(port),
                                  str(GETS_PER_BLOCK)], capture_output=True, text=True, check=True)
            cpp += [float(line) for line in out.stdout.split()]
            python += python_gets(port, GETS_PER_BLOCK)
    finally:
        sim.terminate()
        sim.wait()
    c, p = statistics.median(cpp), statistics.median(python)
    print(f"entity get round trip, {len(cpp)} each: C++ median {c:.1f} us, "
          f"Python median {p:.1f} us, ratio {p / c:.2f} (aim: at most 1.3)")


def python_stream(seconds):
    """Runs under the emulated bus: prints "SAMPLES GAPS" for a Python callable."""
    import tessaline2
    state = {"samples": 0, "gaps": 0, "last": None}

    def count(sample):
        if state["last"] is not None and sample.value != state["last"] + 1:
            state["gaps"] += 1
        state["last"] = sample.value
        state["samples"] += 1

    with tessaline2.Module(share=False) as module:
        subscription = module.subscribe(3, 0, 27, count)
        time.sleep(seconds)
        subscription.close()
    print(state["samples"], state["gaps"])


def stream_delivery(bin_dir):
    for rate in STREAM_RATES:
        bus = [os.path.join(bin_dir, "usb-sim"), "--module", f"{SERIAL}:4", "--stream-rate",
               f"{SERIAL}:{rate}", "--"]
        results = {}
        for name, command in [
                ("C++", [os.path.join(bin_dir, "python_bench_peer"), "stream",
                         str(STREAM_SECONDS)]),
                ("Python", [sys.executable, __file__, "--stream", str(STREAM_SECONDS)])]:
            out = subprocess.run(bus + command, capture_output=True, text=True, check=True)
            samples, gaps = map(int, out.stdout.split())
            results[name] = (samples / STREAM_SECONDS, gaps)
        (c, c_gaps), (p, p_gaps) = results["C++"], results["Python"]
        print(f"stream delivery at {rate}/s offered: C++ {c:,.0f}/s ({c_gaps} gaps), "
              f"Python callable {p:,.0f}/s ({p_gaps} gaps), ratio {p / c:.2f} "
              f"(aim: at least 20,000/s)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--stream"]:
        python_stream(float(sys.argv[2]))
    else:
        round_trip(sys.argv[1])
        stream_delivery(sys.argv[1])
