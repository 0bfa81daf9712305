#pragma once
// The commands of a --json run: discover (-D), list builds (-B), list local builds (-L), token
// (-J), info (-I) and check (-C), each ending in exactly one JSON document on standard output.
// The choice among them follows the console run's order; everything the commands say besides
// goes to standard error through the JsonRunDisplay.

#include <list>

#include "JsonOutput.h"
#include "Parameters.h"
#include "Updater.h"

// The commands that have a JSON document.
inline constexpr uint32_t kJsonCommands =
    CMD_DISCOVER | CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS | CMD_JWT | CMD_INFO | CMD_CHECK;

// True when the command a run of `p` performs (after -N and -G) has a JSON document: one of
// kJsonCommands, and not the update, which comes before all but discovery.
bool HasJsonDocument(const Parameters& p);

// The discovery that -D asks for: prints the search line and returns the modules found, with
// the link type to list them under in `listType`.
std::list<DeviceInfo> RunDiscovery(UpdaterDisplayInterface& display, Updater& updater,
                                   const Parameters& p, linkType& listType);

// Runs the command of `p` and prints its document, or the error document when it failed.
// Returns the exit status: 0, or 1 when the command failed (a check that refused the file too).
int RunJsonCommand(JsonRunDisplay& display, Updater& updater, const Parameters& p);
