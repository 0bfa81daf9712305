"""The package against a module on the emulated USB bus (this process runs under usb-sim):
discovery, a direct link, a shared link and a second connection through its link server, and a
stream delivered over USB and through the server."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

import tessaline2

SYSTEM, TEMPERATURE = 3, 27


@pytest.fixture
def direct(usb_serial):
    with tessaline2.Module(usb_serial, share=False) as module:
        yield module


def test_discovery_lists_the_module(usb_serial):
    found = tessaline2.discover("USB")
    assert [(s.transport, s.serial_number, s.model) for s in found] == [("USB", usb_serial, 4)]
    assert found[0].address is None and found[0].port is None
    assert tessaline2.discover("served") == []


def test_a_direct_link(direct, usb_serial):
    assert direct.specifier.transport == "USB"
    assert (direct.serial_number, direct.model, direct.firmware_version, direct.build) == \
        (usb_serial, 4, "1.2.3", 4567)
    direct.system.set_byte(4, 1)
    assert direct.system.get_byte(4) == 1


def test_the_first_module_found_and_by_specifier(usb_serial):
    with tessaline2.Module(share=False) as first:
        assert first.serial_number == usb_serial
    specifier = tessaline2.discover("USB")[0]
    with tessaline2.Module(specifier, share=False) as module:
        assert module.serial_number == usb_serial


def test_a_stream_over_usb(direct):
    with direct.stream(SYSTEM, 0, TEMPERATURE, maxsize=5000, timeout=5) as stream:
        values = [sample.value for _, sample in zip(range(120), stream)]
    assert values == list(range(values[0], values[0] + 120))


def test_a_shared_module_is_reached_through_its_server(usb_serial):
    with tessaline2.Module(usb_serial) as owner:
        assert owner.serial_number == usb_serial
        served = tessaline2.discover("served")
        assert [(s.transport, s.serial_number, s.address) for s in served] == \
            [("served", usb_serial, "127.0.0.1")]
        with tessaline2.Module(served[0]) as client:
            assert client.specifier.transport == "served"
            assert (client.serial_number, client.firmware_version) == (usb_serial, "1.2.3")
            with client.stream(SYSTEM, 0, TEMPERATURE, maxsize=5000, timeout=10) as stream:
                values = [sample.value for _, sample in zip(range(100), stream)]
            assert values == sorted(values) and len(set(values)) == 100
    # The server went with its owner.
    deadline = time.monotonic() + 10
    while tessaline2.discover("served") and time.monotonic() < deadline:
        time.sleep(0.2)
    assert tessaline2.discover("served") == []


def test_the_monitor_example_watches_until_interrupted(usb_serial):
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "monitor.py")
    # Unbuffered, so that reading the first lines reads nothing ahead that communicate() would
    # then never see.
    monitor = subprocess.Popen([sys.executable, example, "--watch", "3:0:27"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    lines = [monitor.stdout.readline().decode() for _ in range(2 + 5)]
    monitor.send_signal(signal.SIGINT)
    out, err = (text.decode() for text in monitor.communicate(timeout=20))
    lines += out.splitlines(keepends=True)
    assert monitor.returncode == 0, err
    assert err == ""
    assert re.fullmatch(r"connected over USB, sharing it on 127\.0\.0\.1:[0-9]+\n", lines[0])
    assert lines[1] == f"serial {usb_serial:08X} model 4 firmware 1.2.3 build 4567\n"
    values = [int(line.split()[2]) for line in lines[2:]]
    assert all(line.startswith("value 3:0:27 ") for line in lines[2:])
    assert len(values) >= 5 and values == sorted(values) and len(set(values)) == len(values)
