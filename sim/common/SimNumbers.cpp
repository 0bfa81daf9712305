/*
 * Parses option numbers strictly: ParseWholeNumber wraps strtoull with checks for sign, trailing
 * text, range and errno, and ParseFourWords applies it to each comma-separated field in turn.
 */
#include "SimNumbers.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace sim {

bool ParseWholeNumber(const std::string& text, int base, uint64_t limit, uint64_t* value) {
    // strtoull would skip leading whitespace and accept a sign itself, turning "-1" into its
    // largest value, so those are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || parsed > limit) return false;
    *value = parsed;
    return true;
}

bool ParseFourWords(const std::string& text, std::array<uint32_t, 4>* words) {
    std::stringstream fields(text);
    std::string field;
    size_t i = 0;
    while (std::getline(fields, field, ',')) {
        uint64_t value = 0;
        if (i >= words->size() || !ParseWholeNumber(field, 0, 0xFFFFFFFF, &value)) return false;
        (*words)[i++] = static_cast<uint32_t>(value);
    }
    // Three fields fail here; a fifth fails inside the loop.
    return i == words->size();
}

}  // namespace sim
