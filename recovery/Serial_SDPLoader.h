#pragma once
// Serial-download transport over a UART (POSIX terminal, raw 115200 8N1): the packets without
// their report ID byte; replies are 8 bytes, the word in the last 4.

#include <memory>
#include <string>

#include "SDPLoader.h"

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    static constexpr size_t WORD_OFFSET = 4;
    // A port that accepts no byte for this long fails the write.
    static constexpr int WRITE_STALL_LIMIT_MS = 5000;

    explicit Serial_SDPLoader(const char* path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // Opens and configures the port; a busy or not-permitted port is logged with its path.
    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    ssize_t readData(std::vector<uint8_t>& buffer, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t offset,
                           uint32_t& word) const override;

    // Why the last init failed, with the port path; empty after success.
    const std::string& OpenError() const;
    std::string errorText() const override { return OpenError(); }

private:
    struct PrivateSerial_SDPLoader;
    std::unique_ptr<PrivateSerial_SDPLoader> d;
};
