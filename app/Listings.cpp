/*
 * Writes the tool's console texts through the display interface, except the usage, which goes
 * straight to standard error with printf-style formatting. The usage is put together from fixed
 * blocks: always the short form, then, with full help, the parameters block, the extended block
 * when that is asked for too, and the samples. The result listings print each field in a
 * fixed-width column that lines up under its header. Text that comes from outside the program,
 * such as build names, versions and tokens, passes through _printable before it is printed.
 */
#include "Listings.h"

#include <cstdio>

#include "Parameters.h"
#include "UpdateServerRequest.h"

namespace {

using namespace MessageLevels;

// A printf format: its single %s receives the application name.
const char kShortUsage[] = R"(
Application Usage:
%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]
    [-d serial_num]
    [-t transport] [-r router_serial]
    [-s serial_port] [-o baud_rate]

  TessaLine Update and Maintenance Application
    -H -h or --help for full usage information.

)";

// Written with fputs rather than as a format, so the text is printed exactly as it stands.
const char kParametersBlock[] = R"(  Parameters to commands:
     -i <quillmet_directory>  - The Quillmet directory used for storage of )"
                                "\n"
                                R"(                                firmware files. [Default: ~/.quillmet ].
     -b <build number>        - Build version of the firmware to transfer.
                                [Default: latest version available].
     -d <device>              - Device serial number of the device to access.
     -t <transport type>      - communications method [USB,TCP,RECOVER].
     -f <bird file>           - Firmware file to be transferred to device.
     -r <router serial>       - indirect connection through router device
     -s <serial port>         - name of serial port to use for recovery
     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,
                                19200, 38400, 57600, 115200, 230400)
  Commands:
     -B                       - list the Builds available for given device.

     -L                       - list the local Builds available for given device.

     -D                       - Discover devices that are currently connected.

     -G                       - Get build file from the Quillmet server and
                                store on local machine for download to device.
                                Must specify a specific device ["-d" option].
                                Default is to obtain the latest build for the
                                given device, override with "-b" option.

     -U                       - Update the firmware on device specified.
                                Must specify a specific device ["-d" option].
                                Default is to download the latest build for the
                                given device, override with "-b" option or
                                specify specific BIRD file using "-f" option.
     -J                       - Get a JWT containing the devices software features
     -H or -h                 - Display extended usage information.

)";

// "%s" is the default update server's host.
const char kExtendedBlock[] = R"(  Extended Parameters:
     -e                       - echoing of bytes enabled during recovery.

     -m                       - Attemps to use UEIBytes for faster loading
     -l 'log message'         - message to place in device history log
     -k <filename>            - log messages written into given filename
                                Default:[APP.log]
     -u <host:port>           - The hostname and port of the update server
                                Default: %s:port
  Extended Commands:
     -I                       - View stored device information.
                                Must either use DISCOVER command ["-D"] or
                                specify a specific device ["-d" option].

     -OVERRIDE                - Override the model checks for BIRD firmware files.
                                This option should only be used when authorized by
                                Quillmet development engineers.

     -N                       - Get fingerprint from a device, requires -s

     -X <BIT_MASK>            - Bitmask for Logging
                                DEBUG_Updater       0x00000001
                                DEBUG_History       0x00000002
                                DEBUG_Attributes    0x00000004
                                DEBUG_BirdFile      0x00000008
                                DEBUG_Network       0x00000010
                                DEBUG_ServerComm    0x00000020

                                DEBUG_Network       0x00000100
                                DEBUG_Network_SR    0x00000200
                                DEBUG_Network_FIRM  0x00000400

                                DEBUG_NXPSerial     0x00001000
                                DEBUG_NXPSerial_E   0x00002000
                                DEBUG_NXPSerial_SR  0x00004000

                                DEBUG_APP           0x00010000

                                DEBUG_iMXSerial     0x10000000

     -C                       - Check the given BIRDFILE

)";

// Also written with fputs, so nothing in it is read as a format directive.
const char kSamplesBlock[] = R"( Sample usage:

-D                             Discover all devices connected by either USB or TCPIP.
                               Records the device information into the settings for that device.

-D -t USB                      Discover all the devices connected by USB. Records the
                               device information into the settings for that device.

-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)

-G -d 40F5849A                 Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific device directory.

-U -d 40F5849A                 Update the firmware on the specific device.
                               Without other options, this command will try to locate
                               the latest firmware version to be used for updating the device.

-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.
                               Downloads the firmware file into the updater's specific
                               device directory with the build number as the filename.

-G -U -d 40F5849A              Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific
                               device directory. After download, update the firmware
                               using the latest release.

-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface
                               in communicating with the device to install the latest firmware.

 Sample usage for network discovery and updates:

-D -r D272031D                 Discover all devices connected to the I2C TessaLine network
                               of the given routing device D272031D.

-G -U -d 2181F0EE -r D272031D
                               Get and Update to the latest firmware for device 2181F0EE
                               indirectly through routing device D272031D.

)";

// Gives the link type's name for the listing heading; types other than USB and TCPIP print
// "Unknown".
const char* sLinkTypeName(linkType type) {
    switch (type) {
        case USB: return "USB";
        case TCPIP: return "TCPIP";
        default: return "Unknown";
    }
}

// Prints one row whose columns match the header in _display_device_list: the serial as eight
// hexadecimal digits, module and router as two digits each, the model name padded to twelve
// characters, then the version and the build. A TCP/IP row adds its address in brackets under the
// "[IP address]" column.
void sDeviceLine(UpdaterDisplayInterface& display, const DeviceInfo& d) {
    const linkSpec& s = d.spec;
    // aDefs_GetModelName supplies the text of the model column from the numeric model.
    const char* model = aDefs_GetModelName(s.model);
    if (s.type == TCPIP) {
        char address[20];
        const auto* b = reinterpret_cast<const uint8_t*>(&s.t.ip.ipAddress);
        // The address bytes are printed in the order they lie in memory, and the brackets are part
        // of the text.
        snprintf(address, sizeof(address), "[%d.%d.%d.%d]", b[0], b[1], b[2], b[3]);
        display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u) %s", s.serialNumber,
                        s.module, s.router, model, d.version_major, d.version_minor,
                        d.version_patch, d.build, address);
    } else if (d.error != 0) {
        // Only a device on a link other than TCP/IP gets this short row when its error is
        // non-zero; a TCP/IP device always prints its full row, whatever its error.
        display.message(INFO, "    %08X  [Error (%d): Is someone else connected to this device?]",
                        s.serialNumber, d.error);
    } else {
        display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)", s.serialNumber,
                        s.module, s.router, model, d.version_major, d.version_minor,
                        d.version_patch, d.build);
    }
}


}  // namespace

void _display_app_version(UpdaterDisplayInterface& display) {
    // Prints the name and version strings declared in the header on one line.
    display.message(INFO, "%s (%s)", kAppName, kAppVersion);
}

void _display_copyright(UpdaterDisplayInterface& display) {
    display.message(INFO, "(Copyright (c) 2015-2025 Quillmet. All rights reserved.)");
}

// With full false only the short usage is printed, and extended is not looked at; extended adds
// its block only when full is also true.
void _display_usage(bool extended, bool full) {
    fprintf(stderr, kShortUsage, kAppName);
    if (!full) return;
    fputs(kParametersBlock, stderr);
    if (extended) fprintf(stderr, kExtendedBlock, kDefaultServerHost);
    fputs(kSamplesBlock, stderr);
}

void _display_device_list(UpdaterDisplayInterface& display, const std::list<DeviceInfo>& devices,
                          linkType type) {
    display.message(INFO, "Discovered Devices: (%s)", sLinkTypeName(type));
    // An empty list prints the heading and a single note, with no column header.
    if (devices.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    const char* header = "    Device    Module   Router  Model          Firmware Version (Build)";
    // Only a USB listing leaves out the address column; any other type, even one printed as
    // "Unknown", gets it.
    if (type == USB)
        display.message(INFO, "%s", header);
    else
        display.message(INFO, "%s   [IP address]", header);
    for (const DeviceInfo& device : devices) sDeviceLine(display, device);
}

void _display_builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serial) {
    // An empty map prints a single line naming the device and no column header.
    if (builds.empty()) {
        display.message(INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(INFO, "Build List for device [%08X]:\n", serial);
    // %-15.15s pads each field to fifteen characters and cuts off longer ones, so the
    // tab-separated columns stay aligned; a twenty-character version, for example, shows only its
    // first fifteen characters.
    display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    // Rows follow the order SortBuildsByVersion returns, not the map's own order by build text.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(INFO, "%-15.15s\t%-15.15s", _printable(build).c_str(),
                        _printable(version).c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& f) {
    // The fingerprint's four words, each as eight upper-case hexadecimal digits.
    display.message(INFO, "[ %08X %08X %08X %08X ]", f.words[0], f.words[1], f.words[2],
                    f.words[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
    // Passing the token through "%s" keeps any percent sign in it from being read as a format
    // directive.
    display.message(INFO, "%s", _printable(token).c_str());
}
