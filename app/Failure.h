#pragma once
// What ended one step of a flow. Each step returns it with the error and, in the user's words,
// what the step was doing and why it failed; the flow prints it once, as its last line ("Update
// failed: ...", "Recovery failed: ..."), after every line the step printed itself.

#include <optional>
#include <string>

#include "aError.h"

struct Failure {
    aErr error = aErrUnknown;
    // "<step>: <cause>", or a whole sentence; empty when the step already printed all there is
    // to say (the flow then adds no line).
    std::string text;

    // The failure of `step` for `cause`: text "<step>: <cause>".
    static Failure Of(aErr error, const std::string& step, const std::string& cause);
};

// A step's result: nothing when it succeeded.
using StepResult = std::optional<Failure>;

// printf-style text, for the steps' failure texts.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
