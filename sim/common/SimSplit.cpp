/*
 * Splits text at every occurrence of one character, keeping empty fields.
 */
#include "SimSplit.h"

namespace sim {

std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos;
         at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // The text after the last separator is always pushed, so "a:" gives {"a", ""}.
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace sim
