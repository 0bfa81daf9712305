#pragma once
// Library results as Python exceptions: every call of the binding that gets a code other than
// aErrNone from the library throws LibraryError, which reaches Python as tessaline2.Error or the
// subclass for its code (tessaline2/_errors.py). No binding returns a code for the caller to
// check.

#include <tessaline2/aError.h>

#include <stdexcept>
#include <string>

namespace tessaline2_python {

class LibraryError : public std::runtime_error {
  public:
    LibraryError(aErr code, const std::string& what);
    aErr code() const { return code_; }

  private:
    aErr code_;
};

// Throws LibraryError("<what>: <name> (<description>)") unless `err` is aErrNone.
void Check(aErr err, const std::string& what);

// Makes LibraryError reach Python as the exception class of its code.
void RegisterErrorTranslator();

}  // namespace tessaline2_python
