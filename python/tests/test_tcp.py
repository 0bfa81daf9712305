"""The package against a module served by tessaline-sim over loopback TCP: identity, get and set
of every value type, errors, store slots and factory data, streams (callable and iterator),
unsubscribing and closing from inside a callback, a module that goes away mid-call, and an
interpreter that ends with a live subscription."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tessaline2
from conftest import SIM_SERIAL

SYSTEM, TEMPERATURE = 3, 27


def wait_until(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_identity(tcp_module, sim):
    assert tcp_module.connected
    assert tcp_module.serial_number == SIM_SERIAL
    assert tcp_module.model == 4
    assert tcp_module.model_name == tessaline2.model_name(4)
    assert tcp_module.firmware_version == "1.2.3"
    assert tcp_module.build == 4567
    assert tcp_module.address == 2
    specifier = tcp_module.specifier
    assert (specifier.transport, specifier.address, specifier.port) == ("TCP", "127.0.0.1", sim.port)


# (option, setter, getter, value written, value read back)
ROUND_TRIPS = [
    pytest.param(4, "set_byte", "get_byte", 1, 1, id="byte"),
    pytest.param(3, "set_byte", "get_byte", 250, 250, id="byte-high"),
    pytest.param(42, "set_byte", "get_byte", -1, 255, id="byte-negative"),
    pytest.param(34, "set_int", "get_int", 0xDEADBEEF, 0xDEADBEEF, id="int"),
    pytest.param(34, "set_int", "get_int", -2, 0xFFFFFFFE, id="int-negative"),
    pytest.param(32, "set_bytes", "get_bytes", b"Bench 7, left rack", b"Bench 7, left rack",
                 id="bytes-one-packet"),
    pytest.param(32, "set_bytes", "get_bytes", bytes(range(100)), bytes(range(100)),
                 id="bytes-several-packets"),
]


@pytest.mark.parametrize("option, setter, getter, written, read", ROUND_TRIPS)
def test_set_then_get(tcp_module, option, setter, getter, written, read):
    getattr(tcp_module.system, setter)(option, written)
    assert getattr(tcp_module.system, getter)(option) == read


def test_generic_get_answers_in_the_modules_own_type(tcp_module):
    system = tcp_module.system
    assert system.get(9) == SIM_SERIAL
    assert system.get(3) == system.get_byte(3)
    assert system.get_int(26, signed=True) == -1500
    assert system.get_int(26) == 2**32 - 1500
    assert tcp_module.entity(SYSTEM, 0).get_int(12) == 5_000_000
    system.call(10)  # save: a set without a value


def test_a_module_behind_a_routing_module(sim_factory):
    sim = sim_factory("--submodule", "6:B006:13")
    with tessaline2.Module(sim.specifier) as router:
        with tessaline2.Module(router=router, address=6) as behind:
            with pytest.raises(tessaline2.TimeoutError):
                behind.serial_number  # the router does not route its network to the host yet
            router.system.set_byte(20, 1)  # route to me
            assert (behind.address, behind.serial_number, behind.model) == (6, 0xB006, 13)
            assert router.serial_number == SIM_SERIAL
        assert router.connected, "closing the module behind it left the router's link alone"


def test_refusals_and_bad_values_raise(tcp_module):
    with pytest.raises(tessaline2.Error) as refused:
        tcp_module.system.set_int(TEMPERATURE, 1)  # the temperature is read-only
    assert refused.value.code != 0 and refused.value.name.startswith("aErr")
    assert "setting 3:0:27" in str(refused.value)
    with pytest.raises(tessaline2.Error):
        tcp_module.system.get(60)  # no such option
    for setter, value in [("set_byte", 256), ("set_byte", -129), ("set_short", 65536),
                          ("set_int", 2**32)]:
        with pytest.raises(ValueError):
            getattr(tcp_module.system, setter)(4, value)
    assert tcp_module.system.get_byte(4) in (0, 1)  # nothing was sent


def test_connection_errors():
    with pytest.raises(ValueError):
        tessaline2.Module("not-hex")
    with pytest.raises(ValueError):
        tessaline2.discover("carrier pigeon")
    with pytest.raises(ValueError):
        tessaline2.Specifier.tcp("localhost:80", 80)
    with pytest.raises(tessaline2.NotFoundError):
        tessaline2.Module(0x0BADF00D, transport="TCP")  # nothing answers discovery here
    # Nothing listens on port 9 of loopback.
    with pytest.raises(tessaline2.Error):
        tessaline2.Module(tessaline2.Specifier.tcp("127.0.0.1", 9, SIM_SERIAL))


def test_closed_module_refuses_calls(sim):
    module = tessaline2.Module(sim.specifier)
    module.close()
    module.close()
    assert module.closed and not module.connected
    with pytest.raises(tessaline2.ConnectionError):
        module.system.get_byte(4)


def test_store_slot_and_factory_data_round_trips(sim_factory):
    sim = sim_factory("--slot", "1:0:512")
    data = bytes((i * 7) & 0xFF for i in range(300))
    with tessaline2.Module(sim.specifier) as module:
        assert module.slot_capacity(1, 0) == 512
        module.write_slot(1, 0, data)
        assert module.slot_size(1, 0) == 300
        assert module.read_slot(1, 0) == data
        with pytest.raises(tessaline2.NotFoundError):
            module.slot_capacity(1, 1)
        factory = b"calibration:" + bytes(range(50))
        module.write_factory_data(2, factory)
        assert module.factory_data(2) == factory


def _assert_in_order(samples):
    values = [s.value for s in samples]
    assert values == list(range(values[0], values[0] + len(values))), values[:20]
    stamps = [s.timestamp for s in samples]
    assert stamps == sorted(stamps)


def test_a_callable_receives_the_stream_in_order(tcp_module):
    samples = []
    threads = set()

    def record(sample):
        threads.add(threading.get_ident())
        samples.append(sample)

    subscription = tcp_module.subscribe(SYSTEM, 0, TEMPERATURE, record)
    assert wait_until(lambda: len(samples) >= 100)
    subscription.close()
    assert not subscription.active
    first = samples[0]
    assert (first.module, first.command, first.index, first.option) == (2, SYSTEM, 0, TEMPERATURE)
    _assert_in_order(list(samples))
    assert threads and threading.get_ident() not in threads
    count = len(samples)
    time.sleep(0.2)
    assert len(samples) == count, "a callable was called after its subscription was closed"


def test_the_iterator_form(tcp_module):
    with tcp_module.stream(SYSTEM, 0, TEMPERATURE, maxsize=5000, timeout=5) as stream:
        taken = [sample for _, sample in zip(range(150), stream)]
    _assert_in_order(taken)
    assert all(s.option == TEMPERATURE for s in stream)  # what was queued, then the end


def test_a_wildcard_subscription(sim_factory):
    # Every value of the entity at once: a rate that loopback TCP carries with room to spare, so
    # that the unsubscription's reply does not queue behind a backlog.
    sim = sim_factory("--stream-rate", "100")
    options = set()
    with tessaline2.Module(sim.specifier) as module, \
            module.stream(SYSTEM, 0, tessaline2.WILDCARD, timeout=5) as stream:
        for sample in stream:
            options.add(sample.option)
            if {4, 12, 27} <= options:
                break
    assert {4, 12, 27} <= options


def test_a_full_queue_drops_and_counts(tcp_module):
    with tcp_module.stream(SYSTEM, 0, TEMPERATURE, maxsize=5, timeout=5) as stream:
        assert wait_until(lambda: stream.dropped > 0)
        taken = [next(stream) for _ in range(5)]
    _assert_in_order(taken)


def test_unsubscribing_inside_the_callable(tcp_module):
    calls = []

    def once(sample):
        calls.append(sample)
        subscription.close()

    subscription = tcp_module.subscribe(SYSTEM, 0, TEMPERATURE, once)
    assert wait_until(lambda: calls)
    time.sleep(0.3)
    assert len(calls) == 1
    # The module goes on working, streams included.
    assert tcp_module.serial_number == SIM_SERIAL
    with tcp_module.stream(SYSTEM, 0, TEMPERATURE, timeout=5) as stream:
        next(stream)


def test_closing_inside_the_callable(tcp_module):
    calls = []
    gets = []

    def close_it(sample):
        calls.append(sample)
        gets.append(tcp_module.system.get_byte(4))  # an exchange inside a callback works
        tcp_module.close()

    tcp_module.subscribe(SYSTEM, 0, TEMPERATURE, close_it)
    assert wait_until(lambda: tcp_module.closed)
    time.sleep(0.3)
    assert len(calls) == 1 and len(gets) == 1
    with pytest.raises(tessaline2.ConnectionError):
        tcp_module.system.get_byte(4)


def test_closing_from_outside_while_callbacks_exchange(tcp_module):
    calls = []

    def busy(sample):
        calls.append(tcp_module.system.get_byte(4))

    tcp_module.subscribe(SYSTEM, 0, TEMPERATURE, busy)
    assert wait_until(lambda: len(calls) >= 20)
    started = time.monotonic()
    tcp_module.close()
    assert time.monotonic() - started < 5
    count = len(calls)
    time.sleep(0.2)
    assert len(calls) == count


def test_a_module_that_goes_away_mid_call_raises(sim):
    module = tessaline2.Module(sim.specifier)
    failures = []
    stop = threading.Event()

    def keep_asking():
        while not stop.is_set():
            try:
                module.system.get_int(TEMPERATURE)
            except tessaline2.Error as error:
                failures.append(error)
                return

    asking = threading.Thread(target=keep_asking)
    asking.start()
    time.sleep(0.2)
    sim.process.kill()
    asking.join(timeout=10)
    stop.set()
    assert not asking.is_alive(), "a call hung after the module went away"
    assert failures and isinstance(failures[0], tessaline2.Error)
    started = time.monotonic()
    module.close()
    assert time.monotonic() - started < 5


def test_the_interpreter_ends_cleanly_with_a_live_subscription(sim):
    script = textwrap.dedent(f"""
        import threading, tessaline2
        seen = threading.Event()
        module = tessaline2.Module(tessaline2.Specifier.tcp("127.0.0.1", {sim.port}))
        module.subscribe(3, 0, 27, lambda sample: seen.set())
        assert seen.wait(10)
        print("leaving", flush=True)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60, env=os.environ)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "leaving\n"
    assert result.stderr == ""
