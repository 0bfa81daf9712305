"""Fixtures: simulated modules for the package's tests.

The simulators are the project's own programs in the build's bin folder (TESSALINE_BIN_DIR);
tests that need the emulated USB bus run in a Python process started under usb-sim, which says
so with TESSALINE_USB_BUS (the serial number of the module on the bus). Everything talks over
loopback only.
"""

import os
import re
import signal
import subprocess

import pytest

import tessaline2

BIN_DIR = os.environ.get("TESSALINE_BIN_DIR", "")
SIM_SERIAL = 0x1A2B3C4D


def _program(name):
    path = os.path.join(BIN_DIR, name)
    if not BIN_DIR or not os.access(path, os.X_OK):
        pytest.skip(f"{name} not found: set TESSALINE_BIN_DIR to the build's bin folder")
    return path


class SimulatedModule:
    """A tessaline-sim process serving one module on a loopback TCP port."""

    def __init__(self, *options):
        command = [_program("tessaline-sim"), "--serial", f"{SIM_SERIAL:08X}", "--model", "4",
                   "--version", "1.2.3", "--build", "4567", *options]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"listening on ([0-9.]+):([0-9]+)", line)
        if not match:
            self.stop()
            raise RuntimeError(f"tessaline-sim did not start: {line!r}")
        self.address, self.port = match.group(1), int(match.group(2))
        self.specifier = tessaline2.Specifier.tcp(self.address, self.port, SIM_SERIAL, 4)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def sim_factory():
    """Starts tessaline-sim with the given options; every one started is stopped at the end."""
    started = []

    def start(*options):
        sim = SimulatedModule(*options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(sim_factory):
    """A module streaming 2000 samples a second of every value subscribed to."""
    return sim_factory("--stream-rate", "2000")


@pytest.fixture
def tcp_module(sim):
    with tessaline2.Module(sim.specifier) as module:
        yield module


@pytest.fixture
def usb_serial():
    """The serial number of the module on the emulated USB bus this process runs under."""
    serial = os.environ.get("TESSALINE_USB_BUS")
    if not serial:
        pytest.skip("needs the emulated USB bus: run under usb-sim with TESSALINE_USB_BUS set")
    return int(serial, 16)
