#pragma once
// Output for scripts (--json): the display of such a run, which keeps standard output free for
// the one JSON document, and the documents of the listings. Every document is built with
// nlohmann::json and printed once by PrintJson; the shapes are described in the man page (JSON
// OUTPUT) and in docs/updater-json.schema.json.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// Writes `document` to standard output, followed by a line feed. Text that is not valid UTF-8
// (a path, a name read from a file) is written with replacement characters, never refused.
void PrintJson(const nlohmann::json& document);

// The display of a --json run: every message line goes to standard error, error lines are also
// remembered for the error document; progress bars and spinners are not drawn (they would
// write to standard output). The step names what the run is doing, for the error document.
class JsonRunDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // Prints the run's document (PrintJson) and notes that it was printed.
    void Print(const nlohmann::json& document);
    bool DocumentPrinted() const { return printed_; }

    // Begins the step `name` ("options" until the first call).
    void SetStep(const char* name);
    const std::string& Step() const { return step_; }
    // The first error line of the current step: the one that says what failed (the lines after
    // it add detail). Empty when the step printed none.
    const std::string& StepError() const { return step_error_; }
    // Error lines printed so far, in all steps.
    int ErrorCount() const { return errors_; }

private:
    std::string step_ = "options";
    std::string step_error_;
    int errors_ = 0;
    bool printed_ = false;
};

// {"error": {"message": message, "step": step}}
nlohmann::json JsonError(const std::string& message, const std::string& step);

// The serial number as the console shows it ("%08X").
std::string JsonSerial(uint32_t serial);

// The discover command's document; `router` 0 for a discovery without router.
nlohmann::json JsonDeviceList(const std::list<DeviceInfo>& devices, linkType type,
                              uint32_t router);

// The build list of `command` ("list_builds" or "list_local_builds"), newest version first.
nlohmann::json JsonBuilds(const char* command, const std::map<std::string, std::string>& builds,
                          uint32_t serial);

// The token command's document.
nlohmann::json JsonToken(const std::string& token, uint32_t serial);
