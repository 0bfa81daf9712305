#pragma once
// A simulator program's option values are lists with a separator ("SERIAL:MODEL:speed"); this
// cuts them into their fields.

#include <string>
#include <vector>

namespace sim {

// The fields of `text` between the separators, empty ones included: "a::b" is {"a", "", "b"},
// "" is {""}. There is always one field more than there are separators.
std::vector<std::string> SplitAt(const std::string& text, char separator);

}  // namespace sim
