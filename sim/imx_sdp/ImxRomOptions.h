#pragma once
// Options of the i.MX ROM simulators (imx-rom-sim, and usb-sim's ROM devices) and the files they
// write at the end.
//   --uid W0,W1,W2,W3   the chip's unique ID (C notation numbers); the live loader answers
//                       sub-index i with word i
//   --ram FILE          the RAM from the lowest written address through the highest
//   --report FILE       "jump 0xADDRESS entry 0xENTRY" (or "no jump"), then "ram 0xBASE LENGTH"
//   --fault KIND        silent | report-during-transfer | no-completion
//   --banner TEXT       what the started image prints on the UART after a jump (UART only)

#include <optional>
#include <string>
#include <vector>

#include "ImxSdpRom.h"

namespace sim::imx {

struct ImxRomOptions {
    ImxRomConfig rom;
    std::string ramPath, reportPath;
    std::string banner;
};

// Takes one option of the list above into `options`; "" when it was good, else the problem.
std::string TakeImxRomOption(const std::string& name, const std::string& value,
                             ImxRomOptions& options);

std::optional<ImxRomOptions> ParseImxRomOptions(const std::vector<std::string>& args,
                                                std::string& error);
const char* ImxRomUsage();

// Writes the files asked for (an empty path: none); false when one cannot be written.
bool WriteImxRomFiles(const ImxSdpRom& rom, const std::string& ramPath,
                      const std::string& reportPath);

}  // namespace sim::imx
