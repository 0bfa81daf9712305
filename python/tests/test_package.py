"""The package's face without a module: every public name documented and typed in the stubs,
error codes mapped to their classes, specifiers made from addresses."""

import ast
import inspect
import os

import pytest

import tessaline2
from tessaline2 import _errors

PACKAGE_DIR = os.path.dirname(tessaline2.__file__)


def _public_members(obj):
    return {name: member for name, member in inspect.getmembers(obj) if not name.startswith("_")}


def _stub_names(file_name):
    tree = ast.parse(open(os.path.join(PACKAGE_DIR, file_name)).read())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {item.name for item in node.body
                                if isinstance(item, ast.FunctionDef)} | \
                               {item.target.id for item in node.body
                                if isinstance(item, ast.AnnAssign)}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = set()
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                names[alias.asname or alias.name] = None  # typed in the extension's stubs
    return names


def test_every_public_name_has_a_docstring():
    undocumented = []
    for name in tessaline2.__all__:
        obj = getattr(tessaline2, name)
        if inspect.isclass(obj) or callable(obj):
            if not (obj.__doc__ or "").strip():
                undocumented.append(name)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            for member_name, member in vars(obj).items():
                if member_name.startswith("_") or not (callable(member) or
                                                       isinstance(member, property)):
                    continue
                if not (getattr(member, "__doc__", "") or "").strip():
                    undocumented.append(f"{name}.{member_name}")
    assert undocumented == []


def test_the_stubs_name_every_public_name():
    package = _stub_names("__init__.pyi")
    extension = _stub_names("_tessaline2.pyi")
    missing = []
    for name in tessaline2.__all__:
        if name not in package:
            missing.append(name)
            continue
        members = package[name] if package[name] is not None else extension.get(name, set())
        obj = getattr(tessaline2, name)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            missing += [f"{name}.{m}" for m in _public_members(obj) if m not in members]
    assert missing == []


@pytest.mark.parametrize("code, cls, builtin", [
    (18, tessaline2.TimeoutError, TimeoutError),
    (3, tessaline2.NotFoundError, LookupError),
    (25, tessaline2.ConnectionError, ConnectionError),
    (28, tessaline2.Error, Exception),
])
def test_error_codes_map_to_their_classes(code, cls, builtin):
    error = _errors.error_for(code, "doing it: aErrX (x)", "aErrX", "x")
    assert type(error) is cls and isinstance(error, builtin) and isinstance(error, tessaline2.Error)
    assert (error.code, error.name, error.description, str(error)) == \
        (code, "aErrX", "x", "doing it: aErrX (x)")


def test_specifiers_from_addresses():
    tcp = tessaline2.Specifier.tcp("10.1.2.3", 4000, 0x1A2B3C4D, 4)
    assert (tcp.transport, tcp.address, tcp.port, tcp.serial_number, tcp.model, tcp.module) == \
        ("TCP", "10.1.2.3", 4000, 0x1A2B3C4D, 4, 2)
    served = tessaline2.Specifier.served("127.0.0.1", 9850, 7)
    assert (served.transport, served.port) == ("served", 9850)
    usb = tessaline2.Specifier.usb(0x1A2B3C4D)
    assert (usb.transport, usb.address, usb.port) == ("USB", None, None)
    assert usb == tessaline2.Specifier.usb(0x1A2B3C4D) and usb != served
    assert "0x1A2B3C4D" in repr(tcp) and "10.1.2.3" in repr(tcp)
    for bad in [("10.1.2", 80), ("10.1.2.3", 0), ("10.1.2.3", 70000)]:
        with pytest.raises(ValueError):
            tessaline2.Specifier.tcp(*bad)
    with pytest.raises(ValueError):
        tessaline2.Specifier.tcp("10.1.2.3", 80, module=3)


def test_versions():
    assert tessaline2.__version__ == tessaline2.library_version()
    assert tessaline2.version_text(0x2F020F01) == "2.15.1"
