#pragma once
// Host side of the LPC17xx boot ROM's serial in-system-programming (ISP) protocol: autobaud
// synchronisation, identification, unlock, sector prepare and erase, uuencoded RAM transfers with
// checksums, copy to flash and execute. Sits directly on a serial byte stream; every operation
// returns an aErr code (aErrParam for a rejected argument or a nonzero ISP status, aErrIO for an
// unexpected reply, aErrTimeout when checksum retries are used up, or the stream's own code).
// Every wait for the ROM is bounded: a silent port ends an operation within a few seconds.

#include <cstddef>
#include <cstdint>
#include <string>

#include "aError.h"
#include "aStream.h"

// Milliseconds that `count` characters take on the wire at `baud`, with margin (1 for baud 0).
uint32_t WAIT_TIME_MS(uint32_t count, uint32_t baud);

class NXPSerialClass {
public:
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr uint32_t MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
    static constexpr uint32_t MAX_ERROR = 20;
    // The serial rates Connect knows; a rate's position is the stream's baud-rate code.
    static constexpr uint32_t BAUD_RATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    // One row of the flash sector table; the table ends with start 0xFFFFFFFF, sector 30.
    struct Sector {
        uint32_t start;
        uint32_t size;
        uint32_t number;
    };
    static const Sector NXP_LPC17XX_sectors[];

    NXPSerialClass() = default;
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens `port` at the first known rate not below `baud` (9600 when all are below it).
    aErr Connect(const char* port, uint32_t baud);
    aErr Disconnect();

    aErr Sync();
    // Takes up a loader that an earlier session left synchronised (it no longer answers "?"):
    // ends whatever line it holds, reads away the answers, and switches echo on. aErrNone when the
    // loader acknowledged that last command; the port stays untouched by any autobaud step.
    aErr Resume();
    aErr GetPartNumber(int64_t& out);
    aErr GetBootLoaderVersion(uint8_t& first, uint8_t& second);
    aErr GetDeviceID();
    aErr SetEcho(bool on);
    aErr SetBaudRate(uint32_t baud);
    aErr Unlock();
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    aErr ExecuteFrom(uint32_t address);

    // The smallest allowed copy size (256, 512, 1024, 4096) holding `count` bytes; `count`
    // itself (which CopyToFlash rejects) above 4096.
    static uint32_t CopyLength(uint32_t count);
    // The flash sector holding `address`; 30 past the end of flash.
    static uint32_t SectorFromAddress(uint32_t address);
    // The text of the ISP status number a reply line ends with; "Unknown error" for anything
    // that is not a number 0-19.
    static const char* GetErrorText(const char* line);

    static uint32_t sum(const uint8_t* data, size_t count);
    static char uuchar(uint8_t value);
    // Encodes `count` (at most 45) bytes as one line (without line end) into `line`, which must
    // hold 61 characters and the terminating NUL; returns the line length.
    static size_t uuencode(const uint8_t* data, size_t count, char* line);
    // Decodes one line into `out`; the number of bytes stored, 0 when `room` is too small or
    // the line is empty or too short for its length character.
    static size_t uudecode(const char* line, size_t lineLength, uint8_t* out, size_t room);

    const uint32_t* DeviceId() const { return deviceId; }
    // The status line of the last command, as received (empty when none came).
    const std::string& LastStatusLine() const { return lastStatusLine; }
    bool Echo() const { return echo; }
    uint32_t BaudRate() const { return baudRate; }
    const std::string& PortName() const { return portName; }

    // Status of a command reply line: true when the number it ends with is exactly 0.
    bool StatusIsSuccess(const char* line, size_t length) const;
    // Position of the status digit in a reply line of `lineLength` characters.
    size_t GetErrorIndex(size_t lineLength) const;

private:
    aErr Send(const char* text, size_t length, bool checkEcho);
    aErr SendCommand(const char* text);
    aErr Response(char* buffer, size_t size, size_t& count, const char* expected,
                  size_t expectedLength);
    aErr GetLine(char* buffer, size_t size, size_t& count, uint32_t tries);
    aErr GetEcho(const char* expected, size_t length, size_t& count);
    // Sends `command`, reads its status line and checks it. A bad status is logged as "Error
    // response" behind `label`; not at all when `label` is null.
    aErr Command(const char* command, const char* label, char* line, size_t size);
    // A command on the sector range first..last: "<letter> <first> <last>", the preparation (P)
    // or erase (E) of flash sectors. aErrParam when last < first; otherwise Command's result,
    // with a refused status logged as "Error response".
    aErr SectorCommand(char letter, uint32_t first, uint32_t last);
    // Opens a data transfer: "<letter> <address> <count>", the command of a RAM write (W) or a
    // memory read (R). aErrParam without bytes or with a count that is not whole words;
    // otherwise Command's result.
    aErr DataCommand(char letter, uint32_t address, uint32_t count, const void* bytes,
                     const char* label, char* line, size_t size);
    aErr ReadByte(uint8_t& byte);
    // Writes `length` bytes of `text`, traced under DEBUG_NXPSerial_SR; a failed write is logged.
    aErr WriteTraced(const char* text, size_t length);
    // Bounded wait of about 1 ms for the next byte.
    void IdleWait();
    // ReadByte for the reply loops: when no byte is waiting, counts the empty read in `empty`,
    // marks it in the trace and waits (IdleWait) before returning aErrNotReady.
    aErr ReadByteOrIdle(uint8_t& byte, uint32_t& empty);
    // Reads what arrives until the line stays quiet for a grace period; at most `limit` bytes.
    std::string Drain(size_t limit);

    aStreamRef stream = nullptr;
    bool echo = true;
    uint32_t baudRate = 0;
    std::string portName;
    uint32_t deviceId[4] = {0, 0, 0, 0};
    std::string lastStatusLine;
};
