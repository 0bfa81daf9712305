// lpc-rom-sim: the serial ISP boot ROM of an LPC17xx part on a pseudo-terminal, until SIGINT or
// SIGTERM. Prints the path of the terminal as its first line; the host opens it as a serial port.
// See README.md for the options.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "LpcRomPty.h"
#include "LpcSimOptions.h"
#include "SimStopSignals.h"

int main(int argc, char** argv) {
    std::string error;
    std::optional<sim::lpc::LpcSimOptions> options =
        sim::lpc::ParseLpcSimOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "lpc-rom-sim: %s\n%s", error.c_str(), sim::lpc::LpcSimUsage());
        return 2;
    }
    sim::BlockStopSignals();

    sim::lpc::LpcRomPty pty(options->rom, options->pace);
    if (!pty.Open()) {
        std::fprintf(stderr, "lpc-rom-sim: cannot open a pseudo-terminal\n");
        return 1;
    }
    sim::AnnounceAndWaitForStop(pty.SlavePath());
    pty.Close();
    int status = 0;
    if (!options->flashPath.empty()) {
        pty.WithRom([&](const sim::lpc::LpcIspRom& rom) {
            std::ofstream out(options->flashPath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(rom.Flash().data()),
                      static_cast<std::streamsize>(rom.Flash().size()));
            if (!out) {
                std::fprintf(stderr, "lpc-rom-sim: cannot write %s\n", options->flashPath.c_str());
                status = 1;
            }
        });
    }
    return status;
}
