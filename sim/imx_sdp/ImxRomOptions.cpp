/*
 * Parses the ROM simulators' options from name/value pairs and writes the end-of-run files.
 * ParseImxRomOptions walks the arguments two at a time and hands each pair to TakeImxRomOption,
 * which fills an ImxRomOptions and returns an error text; the first error stops parsing.
 * WriteImxRomFiles reads the written RAM span back from the ROM for both files.
 */
#include "ImxRomOptions.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "SimNumbers.h"

namespace sim::imx {

std::string TakeImxRomOption(const std::string& name, const std::string& value,
                             ImxRomOptions& options) {
    if (name == "--uid") {
        // On failure the uid may already hold some words, but the returned message fails the whole
        // parse.
        if (!ParseFourWords(value, &options.rom.uid))
            return "--uid needs four 32-bit numbers separated by commas, got \"" + value + "\"";
    } else if (name == "--ram") {
        options.ramPath = value;
    } else if (name == "--banner") {
        options.banner = value;
    } else if (name == "--report") {
        options.reportPath = value;
    } else if (name == "--fault") {
        // Each fault kind sets its own flag, so giving --fault twice with different kinds turns on
        // both.
        if (value == "silent") options.rom.silent = true;
        else if (value == "report-during-transfer") options.rom.reportDuringTransfer = true;
        else if (value == "no-completion") options.rom.noCompletion = true;
        else return "unknown fault \"" + value + "\" (silent, report-during-transfer, no-completion)";
    } else {
        return "unknown option \"" + name + "\"";
    }
    return "";
}

std::optional<ImxRomOptions> ParseImxRomOptions(const std::vector<std::string>& args,
                                                std::string& error) {
    ImxRomOptions options;
    // Arguments come in pairs: {"--ram", "a.bin", "--uid"} fails on the last one with "--uid needs
    // a value". A repeated path option overwrites the earlier value.
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            error = args[i] + " needs a value";
            return std::nullopt;
        }
        error = TakeImxRomOption(args[i], args[i + 1], options);
        if (!error.empty()) return std::nullopt;
    }
    return options;
}

const char* ImxRomUsage() {
    return "usage: imx-rom-sim [--uid W0,W1,W2,W3] [--ram FILE] [--report FILE]\n"
           "                   [--fault silent|report-during-transfer|no-completion]\n"
           "                   [--banner TEXT]\n";
}

bool WriteImxRomFiles(const ImxSdpRom& rom, const std::string& ramPath,
                      const std::string& reportPath) {
    uint32_t base = 0;
    const std::vector<uint8_t> ram = rom.WrittenRam(&base);
    bool written = true;
    if (!ramPath.empty()) {
        std::ofstream out(ramPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(ram.data()), static_cast<std::streamsize>(ram.size()));
        // The stream state after the write shows whether opening or writing failed; an empty RAM
        // span still creates an empty file.
        written = written && static_cast<bool>(out);
    }
    if (!reportPath.empty()) {
        char text[128];
        if (rom.Jumped())
            snprintf(text, sizeof text, "jump 0x%08X entry 0x%08X\n", rom.JumpAddress(), rom.Entry());
        else
            snprintf(text, sizeof text, "no jump\n");
        std::ofstream out(reportPath, std::ios::trunc);
        out << text;
        // The second line holds the span's base and byte count, such as "ram 0x20200000 4096";
        // base is 0 when nothing was written.
        snprintf(text, sizeof text, "ram 0x%08X %zu\n", base, ram.size());
        out << text;
        written = written && static_cast<bool>(out);
    }
    return written;
}

}  // namespace sim::imx
