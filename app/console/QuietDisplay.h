#pragma once
// A display in front of another that, when quiet, keeps back everything but errors: information
// lines, the progress bar and the spinner. The command's result is printed on the display
// behind it, so that a quiet run still shows what was asked for.

#include "UpdaterDisplayInterface.h"

class QuietDisplay : public UpdaterDisplayInterface {
public:
    QuietDisplay(UpdaterDisplayInterface& inner, bool quiet) : inner_(inner), quiet_(quiet) {}

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool spinning, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

private:
    UpdaterDisplayInterface& inner_;
    bool quiet_;
};
