// imx-rom-sim: the serial download ROM of an i.MX RT part on a pseudo-terminal (its UART), until
// SIGINT or SIGTERM. Prints the path of the terminal as its first line.
//
//   imx-rom-sim [--uid W0,W1,W2,W3] [--ram FILE] [--report FILE] [--fault KIND] [--banner TEXT]
// --ram FILE     at the end, FILE receives the RAM from the lowest written address through the
//                highest
// --report FILE  at the end, one line: "jump 0xADDRESS entry 0xENTRY" or "no jump", then
//                "ram 0xBASE LENGTH"
// --fault KIND   silent | report-during-transfer | no-completion
// --banner TEXT  what the started image prints on the UART after the jump
// The live loader that a jump starts appears on an emulated USB bus: see usb-sim --imx-uart-rom.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ImxRomOptions.h"
#include "ImxRomPty.h"
#include "SimStopSignals.h"

int main(int argc, char** argv) {
    std::string error;
    const auto options = sim::imx::ParseImxRomOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "imx-rom-sim: %s\n%s", error.c_str(), sim::imx::ImxRomUsage());
        return 2;
    }
    sim::BlockStopSignals();

    sim::imx::ImxRomPty pty(options->rom, {}, options->banner);
    if (!pty.Open()) {
        std::fprintf(stderr, "imx-rom-sim: cannot open a pseudo-terminal\n");
        return 1;
    }
    sim::AnnounceAndWaitForStop(pty.SlavePath());
    pty.Close();
    bool written = true;
    pty.WithRom([&](const sim::imx::ImxSdpRom& rom) {
        written = sim::imx::WriteImxRomFiles(rom, options->ramPath, options->reportPath);
    });
    if (!written) std::fprintf(stderr, "imx-rom-sim: cannot write the RAM or report file\n");
    return written ? 0 : 1;
}
