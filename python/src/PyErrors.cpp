/*
 * Formats library error codes into LibraryError messages and registers a pybind11 translator. The
 * translator turns each LibraryError into the Python exception instance built by
 * tessaline2._errors.error_for.
 */
#include "PyErrors.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tessaline2_python {

namespace {

std::string sMessage(aErr code, const std::string& what) {
    // The message is `what`, then the library's name and description for the code.
    return what + ": " + aError_GetErrorText(code) + " (" + aError_GetErrorDescription(code) + ")";
}

}  // namespace

LibraryError::LibraryError(aErr code, const std::string& what)
    : std::runtime_error(sMessage(code, what)), code_(code) {}

void Check(aErr err, const std::string& what) {
    if (err != aErrNone) throw LibraryError(err, what);
}

void RegisterErrorTranslator() {
    py::register_exception_translator([](std::exception_ptr pending) {
        try {
            // Rethrowing lets the catch select LibraryError; any other exception escapes this
            // translator and is left to pybind11's other translators.
            if (pending) std::rethrow_exception(pending);
        } catch (const LibraryError& e) {
            // The classes live in Python, where they can derive from Python's own TimeoutError,
            // LookupError and ConnectionError.
            const py::object errors = py::module_::import("tessaline2._errors");
            const py::object error = errors.attr("error_for")(
                static_cast<uint32_t>(e.code()), e.what(), aError_GetErrorText(e.code()),
                aError_GetErrorDescription(e.code()));
            // error_for returns an exception instance; its own type is raised, so Python sees the
            // exact subclass chosen for the code.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });
}

}  // namespace tessaline2_python
