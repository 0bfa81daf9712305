/*
 * Builds i.MX serial download command packets and drives the transport with them. Each public
 * operation first probes the ROM with error-status packets (isConnectionAlive), then sends its
 * commands through send, which dumps every packet to the debug log, and reads reply words through
 * readWord. writeLoader sends the write-file command, streams the image in data packets and checks
 * for the completion word. getFingerprint combines two fuse register words into one 64-bit value,
 * and startLoader sends the jump and discards the answer.
 */
#include "SDPLoader.h"

#include "Log.h"

namespace {

// Number of probes sent before the ROM counts as silent; each probe waits up to kReplyTimeoutMs
// for a reply.
constexpr int kAliveAttempts = 5;
constexpr int kReplyTimeoutMs = 100;

// Appends the low `bytes` bytes of value, most significant first; e.g. WRITE_FILE (0x0404) with
// bytes 2 gives 04 04, and 0x20000000 with 4 gives 20 00 00 00.
void sAppendBigEndian(std::vector<uint8_t>& packet, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) packet.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

void sdpDumpPacket(const uint8_t* bytes, size_t length) {
    // Returns before the per-byte loop when this package's debug output is off.
    if (!(Log::ActivePackages() & DEBUG_iMXSerial)) return;
    for (size_t i = 0; i < length; ++i) Log::log(DEBUG_iMXSerial, "%X ", bytes[i]);
    Log::log(DEBUG_iMXSerial, "\n");
}

std::vector<uint8_t> SDPLoader::commandPacket(uint16_t type, uint32_t address, uint8_t format,
                                              uint32_t count) {
    // The layout is report ID, type (2 bytes), address (4), format (1) and count (4), which is 12
    // bytes; resize pads the last five with zeros to reach 17.
    std::vector<uint8_t> packet{COMMAND_REPORT};
    sAppendBigEndian(packet, type, 2);
    sAppendBigEndian(packet, address, 4);
    packet.push_back(format);
    sAppendBigEndian(packet, count, 4);
    packet.resize(PACKET_SIZE, 0);
    return packet;
}

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface>&& transport) {
    // An existing transport is kept. Because nothing is moved on refusal, the rejected transport
    // stays with the caller.
    if (!transport || loader) return false;
    loader = std::move(transport);
    return true;
}

std::string SDPLoader::transportError() const { return loader ? loader->errorText() : std::string(); }

aErr SDPLoader::init() {
    if (!loader) return aErrMemory;
    return loader->init() ? aErrNone : aErrIO;
}

ssize_t SDPLoader::send(const std::vector<uint8_t>& packet) {
    sdpDumpPacket(packet.data(), packet.size());
    return loader->writeData(packet);
}

bool SDPLoader::readWord(int timeoutMs, uint32_t& word, const char* label) {
    std::vector<uint8_t> reply;
    const ssize_t n = loader->readData(reply, timeoutMs);
    Log::log(DEBUG_iMXSerial, label, n);
    sdpDumpPacket(reply.data(), reply.size());
    // Offset 0 selects the first word of the reply's word area. The transport ORs it into `word`,
    // so callers start from 0.
    return loader->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::isConnectionAlive() {
    if (!loader) return false;
    for (int attempt = 0; attempt < kAliveAttempts; ++attempt) {
        const ssize_t written = send(commandPacket(ERROR_STATUS, 0, 0, 0));
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
        uint32_t status = 0;
        // Any reply that carries a word counts as alive; the status value itself is not inspected.
        if (readWord(kReplyTimeoutMs, status, "Read Data: %zd\n")) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(std::vector<uint8_t> image, uint32_t address) {
    if (!isConnectionAlive()) return 2;
    const ssize_t res = send(commandPacket(WRITE_FILE, address, 0x20, uint32_t(image.size())));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
    if (res < 0) return 3;

    size_t total = 0;
    int loop = 0;
    while (total < image.size()) {
        std::vector<uint8_t> early;
        // A zero-timeout read comes before each chunk. Any bytes from the ROM, or a read error,
        // abort the transfer with 3.
        const ssize_t got = loader->readData(early, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        sdpDumpPacket(early.data(), early.size());
        if (got != 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 3;
        }
        // For example, a 2500-byte image goes out as chunks of 1024, 1024 and 452 bytes in loops 0
        // to 2.
        const size_t n = std::min(MAX_DATA, image.size() - total);
        std::vector<uint8_t> packet{DATA_REPORT};
        packet.insert(packet.end(), image.begin() + long(total), image.begin() + long(total + n));
        const ssize_t written = send(packet);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 written, int(total + (written > 0 ? size_t(written) : 0)), loop, long(total),
                 ssize_t(packet.size()));
        // A transport that fails or stalls ends the transfer instead of looping on it.
        if (written < 0) return 3;
        total += n;
        ++loop;
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", int(total));
    uint32_t status = 0;
    // Success needs a reply word equal to WRITE_COMPLETE after the last chunk.
    if (readWord(kReplyTimeoutMs, status, "Data Read: \n") && status == WRITE_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
}

void SDPLoader::startLoader(uint32_t address) {
    if (!loader) return;
    const ssize_t res = send(commandPacket(JUMP_ADDRESS, address, 0, 0));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
    std::vector<uint8_t> ignored;
    // This one read clears the ROM's answer from the transport; its content is only dumped.
    loader->readData(ignored, kReplyTimeoutMs);
    sdpDumpPacket(ignored.data(), ignored.size());
}

int SDPLoader::getFingerprint(uint64_t& out) {
    if (!isConnectionAlive()) return 2;
    const uint32_t registers[2] = {FUSE_UID_LOW, FUSE_UID_HIGH};
    for (int i = 0; i < 2; ++i) {
        const ssize_t written = send(commandPacket(READ_REGISTER, registers[i], 0x20, 4));
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
        uint32_t word = 0;
        if (!readWord(kReplyTimeoutMs, word, "Read Data: %zd\n")) return 7;
        // The first register fills bits 0-31 and the second fills bits 32-63. Because `out` is
        // ORed rather than cleared, callers must pass 0 to get just the ID.
        out |= uint64_t(word) << (32 * i);
    }
    return 0;
}
