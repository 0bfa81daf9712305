"""Python access to TessaLine instrument modules through the device library.

Find modules with :func:`discover`, connect with :class:`Module`, get and set entity options
through :attr:`Module.system` and :meth:`Module.entity`, and receive streamed values through
:meth:`Module.subscribe` (a callable) or :meth:`Module.stream` (an iterator). Every failure
raises :class:`Error` or one of its subclasses.

    import tessaline2
    with tessaline2.Module(0x1A2B3C4D) as module:
        print(module.serial_number, module.firmware_version)
        print(module.system.get_int(27, signed=True))   # temperature
"""

import atexit
import queue
import threading
import weakref

from ._errors import ConnectionError, Error, NotFoundError, TimeoutError
from ._tessaline2 import (Entity, Sample, Specifier, Subscription, _Module, library_version,
                          model_name, version_text)
from . import _tessaline2

__all__ = [
    "ConnectionError", "Entity", "Error", "Module", "NotFoundError", "Sample", "SampleStream",
    "Specifier", "Subscription", "TimeoutError", "WILDCARD", "discover", "library_version",
    "model_name", "version_text",
]

__version__ = library_version()

#: In a subscription, the option (or index) that stands for every one.
WILDCARD = 255

SYSTEM_COMMAND = 3
_SYSTEM_VERSION, _SYSTEM_MODEL, _SYSTEM_SERIAL = 7, 8, 9

_LINK_TYPES = {"USB": _tessaline2.USB, "TCP": _tessaline2.TCPIP, "served": _tessaline2.AWEAVE}


def _link_type(transport):
    try:
        return _LINK_TYPES[transport]
    except KeyError:
        raise ValueError(f"transport must be one of {', '.join(_LINK_TYPES)}: {transport!r}") \
            from None


def discover(transport="USB", interface=None):
    """Every module reachable over ``transport``, as a list of :class:`Specifier`.

    ``transport`` is "USB" (the bus), "TCP" (a UDP search of the local networks, about 2 s) or
    "served" (link servers that share a module; on loopback unless ``interface``, the dotted
    IPv4 address of a local interface, names another network). Finding nothing is an empty list.
    """
    return _tessaline2._discover(_link_type(transport), interface or "")


# Modules still open when the interpreter ends are closed first, while Python can still run the
# library's last callbacks and release them.
_open_modules = weakref.WeakSet()


@atexit.register
def _close_open_modules():
    for module in list(_open_modules):
        module.close()


class Module:
    """A connection to one module.

    ``Module()`` connects to the first module found over ``transport``;
    ``Module(serial_number)`` (an int, or hexadecimal text) to the one with that serial number;
    ``Module(specifier)`` to the module a :class:`Specifier` describes (from :func:`discover`, or
    made with ``Specifier.tcp()`` or ``Specifier.served()``); ``Module(router=other,
    address=N)`` to the module at address N behind the routing module ``other``, over its
    connection (the router answers for its network once it routes it to the host:
    ``other.system.set_byte(20, 1)``).

    With ``share`` (the default), a module on USB is shared by a link server on this host while
    it is connected, so that other programs reach it at the same time; without, the USB device
    is this program's alone.

    ``system`` is the module's system entity (an :class:`Entity`: command 3, index 0).

    A Module is a context manager: leaving the ``with`` block closes it. A failed connection
    raises :class:`Error` (:class:`NotFoundError` when no such module was found).
    """

    def __init__(self, target=None, *, transport="USB", share=True, router=None, address=2,
                 model=0):
        if router is not None:
            self._state = _Module(address, model, False)
            self._state.connect_through(router._state)
        elif isinstance(target, Specifier):
            self._state = _Module(address, model, True)
            self._state.connect_spec(target, share)
        else:
            self._state = _Module(address, model, True)
            self._state.connect_serial(_link_type(transport), _serial_number(target), share)
        self.system = self._state.entity(SYSTEM_COMMAND, 0)
        _open_modules.add(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __repr__(self):
        if self.closed:
            return "<tessaline2.Module closed>"
        return f"<tessaline2.Module {self.specifier!r} open>"

    def close(self):
        """Disconnects and ends every subscription. Safe to call more than once, and from
        inside a callback (the rest of the teardown then follows the callback)."""
        self._state.close()

    disconnect = close

    @property
    def closed(self):
        """True once closed."""
        return self._state.closed

    @property
    def connected(self):
        """True while the link runs in step with the module."""
        return self._state.connected

    @property
    def specifier(self):
        """The :class:`Specifier` of the connection."""
        return self._state.specifier

    @property
    def address(self):
        """The module's address on its network."""
        return self._state.address

    @property
    def sharing(self):
        """(address, port) of the link server this program shares a USB module through, or
        None when the module is not shared by this program."""
        return self._state.sharing

    @property
    def serial_number(self):
        """The module's serial number (an int; ``f"{n:08X}"`` prints it as modules do)."""
        return self.system.get_int(_SYSTEM_SERIAL)

    @property
    def model(self):
        """The model number."""
        return self.system.get_byte(_SYSTEM_MODEL)

    @property
    def model_name(self):
        """The model's name."""
        return model_name(self.model)

    @property
    def firmware_version(self):
        """The firmware version as "X.Y.Z"."""
        return version_text(self.system.get_int(_SYSTEM_VERSION))

    @property
    def build(self):
        """The firmware build number."""
        return self._state.build()

    def entity(self, command, index=0):
        """The :class:`Entity` with this command code and index."""
        return self._state.entity(command, index)

    def subscribe(self, command, index, option, callback):
        """Calls ``callback(sample)`` for every value of entity ``command``:``index`` option
        ``option`` (:data:`WILDCARD`: every option) the module streams, and returns the
        :class:`Subscription`.

        The callable runs on the library's stream thread, holding the GIL; it may get, set,
        subscribe, unsubscribe and close. An exception it raises is reported as unraisable and
        the stream goes on. A newer subscription to the same option replaces this one.
        """
        return self._state.subscribe(command, index, option, callback)

    def stream(self, command, index, option, maxsize=1000, timeout=None):
        """A :class:`SampleStream` of the option's streamed values: ``for sample in
        module.stream(3, 0, 27): ...``."""
        return SampleStream(self, command, index, option, maxsize, timeout)

    def slot_capacity(self, store, slot):
        """The number of bytes slot ``slot`` of store ``store`` can hold."""
        return self._state.slot_capacity(store, slot)

    def slot_size(self, store, slot):
        """The number of bytes the slot holds now."""
        return self._state.slot_size(store, slot)

    def read_slot(self, store, slot):
        """The slot's contents as bytes."""
        return self._state.read_slot(store, slot)

    def write_slot(self, store, slot, data):
        """Replaces the slot's contents with ``data`` (bytes)."""
        self._state.write_slot(store, slot, bytes(data))

    def factory_data(self, selector):
        """The factory data of ``selector`` (0 to 15) as bytes."""
        return self._state.factory_data(selector)

    def write_factory_data(self, selector, data):
        """Writes the factory data of ``selector``."""
        self._state.write_factory_data(selector, bytes(data))


def _serial_number(target):
    if target is None:
        return 0
    if isinstance(target, str):
        try:
            number = int(target, 16)
        except ValueError:
            raise ValueError(f"not a serial number: {target!r}") from None
    elif isinstance(target, int):
        number = target
    else:
        raise TypeError(f"a serial number, a Specifier or None, not {type(target).__name__}")
    if not 0 < number <= 0xFFFFFFFF:
        raise ValueError(f"not a serial number: {target!r}")
    return number


class SampleStream:
    """Streamed values of one option as an iterator, through a queue of ``maxsize`` samples.

    Iterating waits for the next sample (at most ``timeout`` seconds, when given, then raises
    :class:`TimeoutError`) and ends once the stream is closed. Samples that arrive while the
    queue is full are dropped and counted in :attr:`dropped`. Closing (or leaving a ``with``
    block) unsubscribes.
    """

    _END = object()

    def __init__(self, module, command, index, option, maxsize=1000, timeout=None):
        if maxsize < 1:
            raise ValueError("maxsize must be at least 1")
        self._queue = queue.Queue(maxsize)
        self._timeout = timeout
        self._lock = threading.Lock()
        self._closed = False
        self.dropped = 0
        self._subscription = module.subscribe(command, index, option, self._put)

    def _put(self, sample):
        try:
            self._queue.put_nowait(sample)
        except queue.Full:
            self.dropped += 1

    def __iter__(self):
        return self

    def __next__(self):
        if self._closed and self._queue.empty():
            raise StopIteration
        try:
            item = self._queue.get(timeout=self._timeout)
        except queue.Empty:
            raise TimeoutError(f"no sample within {self._timeout} s", 18, "aErrTimeout",
                               "Operation timed out") from None
        if item is SampleStream._END:
            raise StopIteration
        return item

    def close(self):
        """Unsubscribes; iteration ends once the queued samples are taken."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        self._subscription.close()
        try:
            self._queue.put_nowait(SampleStream._END)
        except queue.Full:
            pass  # the iterator ends at the empty queue instead

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
