"""The exceptions every failed call of the package raises."""

import builtins


class Error(Exception):
    """A failure the device library reported.

    ``code`` is the library's error code (an int), ``name`` its name ("aErrTimeout") and
    ``description`` its description ("Operation timed out"); the message says what was being
    done when the library reported it.
    """

    def __init__(self, message, code=34, name="aErrUnknown", description="Unknown error"):
        super().__init__(message)
        self.code = code
        self.name = name
        self.description = description


class TimeoutError(Error, builtins.TimeoutError):
    """The module did not answer in time (aErrTimeout)."""


class NotFoundError(Error, LookupError):
    """No module, value or entry of that description was found (aErrNotFound)."""


class ConnectionError(Error, builtins.ConnectionError):
    """The module is not connected, or the connection could not be made (aErrConnection)."""


_BY_CODE = {18: TimeoutError, 3: NotFoundError, 25: ConnectionError}


def error_for(code, message, name, description):
    """The exception of the class that stands for ``code``."""
    return _BY_CODE.get(code, Error)(message, code, name, description)
