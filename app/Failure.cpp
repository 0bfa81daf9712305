/*
 * Builds failure texts. Of joins a step and its cause as "step: cause". FormatText first measures
 * the length on a copy of the arguments, then writes into a string of exactly that size, which
 * stays empty when the length is not positive.
 */
#include "Failure.h"

#include <cstdarg>
#include <cstdio>

Failure Failure::Of(aErr error, const std::string& step, const std::string& cause) {
    return Failure{error, step + ": " + cause};
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}
