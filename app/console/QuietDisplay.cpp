/*
 * Forwards each display call to the wrapped display unless quiet, while error_message always
 * passes through. The wrapped display is held by reference and must outlive this one.
 */
#include "QuietDisplay.h"

void QuietDisplay::display_progress(bool show) {
    if (!quiet_) inner_.display_progress(show);
}

void QuietDisplay::update_progress(double fraction, const char* label) {
    if (!quiet_) inner_.update_progress(fraction, label);
}

void QuietDisplay::update_spinner(bool spinning, const char* label) {
    if (!quiet_) inner_.update_spinner(spinning, label);
}

void QuietDisplay::info_message(const char* text) {
    if (!quiet_) inner_.info_message(text);
}

void QuietDisplay::error_message(const char* text) { inner_.error_message(text); }
