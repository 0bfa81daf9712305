/*
 * Formats a printf-style message into a stack buffer and routes it, by level, to one of the two
 * virtual outputs.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (muted) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (level == LEVEL_ERROR)
        error_message(text);
    else
        info_message(text);
}
