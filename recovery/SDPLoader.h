#pragma once
// Client of the i.MX boot ROM's serial download protocol, used to place a loader image in RAM and
// start it. Commands are 16-byte packets (big-endian fields) behind a report ID byte; the ROM's
// replies end with a 32-bit little-endian status or data word. The transport (USB HID or a UART)
// is an SDPLoader_Interface owned by the SDPLoader.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aError.h"

class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    // Opens the transport.
    virtual bool init() = 0;
    // Sends one packet given with its leading report ID byte; bytes written, negative on failure.
    virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
    // Appends what the ROM sends within about `timeoutMs` to `buffer`; bytes appended, negative
    // on failure. Always returns within a bounded time.
    virtual ssize_t readData(std::vector<uint8_t>& buffer, int timeoutMs) = 0;
    // ORs the reply word at `offset` (0-15) of the reply's word area into `word`; false when the
    // buffer holds no complete reply.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t offset,
                                   uint32_t& word) const = 0;
    // What the transport's own layer said about its last failure (opening the device, a write
    // or read that failed); empty when it said nothing.
    virtual std::string errorText() const { return {}; }
};

class SDPLoader {
public:
    static constexpr uint16_t READ_REGISTER = 0x0101;
    static constexpr uint16_t WRITE_FILE = 0x0404;
    static constexpr uint16_t ERROR_STATUS = 0x0505;
    static constexpr uint16_t JUMP_ADDRESS = 0x0B0B;
    static constexpr uint8_t COMMAND_REPORT = 1;
    static constexpr uint8_t DATA_REPORT = 2;
    static constexpr size_t PACKET_SIZE = 17;  // report ID and the 16 command bytes
    static constexpr size_t MAX_DATA = 1024;   // image bytes per data packet
    static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
    static constexpr uint32_t FUSE_UID_LOW = 0x401F4410;
    static constexpr uint32_t FUSE_UID_HIGH = 0x401F4420;

    SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes `transport` when it is not null and none is set yet (`transport` is then empty);
    // otherwise leaves it with the caller and returns false.
    bool setLoader(std::unique_ptr<SDPLoader_Interface>&& transport);
    // aErrMemory without a transport, aErrNone when it opened, aErrIO otherwise.
    aErr init();
    // Writes `image` to `address`: 0 done, 2 the ROM does not answer, 3 the ROM spoke while the
    // image was being sent, 4 no completion word.
    int writeLoader(std::vector<uint8_t> image, uint32_t address);
    // Jumps to `address`; whatever the ROM answers is ignored.
    void startLoader(uint32_t address);
    // ORs the chip's unique ID (two fuse words) into `out`: 0, 2 no answer, 7 no word in a reply.
    int getFingerprint(uint64_t& out);
    // The transport's text for its last failure (see SDPLoader_Interface::errorText); empty
    // without a transport.
    std::string transportError() const;

    // The command packet, report ID first, zero-filled to PACKET_SIZE.
    static std::vector<uint8_t> commandPacket(uint16_t type, uint32_t address, uint8_t format,
                                              uint32_t count);

private:
    bool isConnectionAlive();
    ssize_t send(const std::vector<uint8_t>& packet);
    // Reads a reply with `timeoutMs` and extracts its word; false when there is none.
    bool readWord(int timeoutMs, uint32_t& word, const char* label);

    std::unique_ptr<SDPLoader_Interface> loader;
};

// "%X " per byte and a final "\n" under DEBUG_iMXSerial.
void sdpDumpPacket(const uint8_t* bytes, size_t length);
