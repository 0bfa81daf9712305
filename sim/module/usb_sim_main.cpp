// usb-sim: runs a command against an emulated USB bus whose modules are complete simulated
// TessaLine modules (see sim/usb/UsbSimLauncher.h for the bus options and SimUsbModules.h for
// the modules' own). The i.MX boot ROM device is the serial download ROM with --imx-rom (and
// its live loader), else a test device (HID echo).

#include "SimUsbModules.h"
#include "sim/usb/TestBehaviours.h"
#include "sim/usb/UsbSimLauncher.h"

int main(int argc, char** argv) {
    sim::tessaline::SimUsbModules modules;
    sim::usb::UsbSimBehaviours behaviours;
    behaviours.module = [&modules](sim::usb::EmulatedUsbBus&,
                                   const sim::usb::UsbDeviceConfig& config) {
        return modules.Behaviour(config);
    };
    behaviours.imx = [&modules](sim::usb::EmulatedUsbBus& bus)
        -> std::shared_ptr<sim::usb::HidReportBehaviour> {
        if (auto rom = modules.ImxBehaviour(bus)) return rom;
        return std::make_shared<sim::usb::HidEchoBehaviour>();
    };
    behaviours.wantsImx = [&modules] { return modules.WantsImxHid(); };
    behaviours.started = [&modules](sim::usb::EmulatedUsbBus& bus,
                                    std::vector<std::string>& command) {
        return modules.Start(bus, command);
    };
    behaviours.extraOptions = sim::tessaline::SimUsbModules::OptionNames();
    behaviours.extraUsage = sim::tessaline::SimUsbModules::Usage();
    behaviours.configure = [&modules](const sim::usb::UsbSimOptions& options) {
        return modules.Configure(options);
    };
    behaviours.finished = [&modules] {
        const std::string problems = modules.Finish();
        if (!problems.empty()) fprintf(stderr, "usb-sim: %s\n", problems.c_str());
    };
    return sim::usb::RunUsbSim(argc, argv, behaviours);
}
