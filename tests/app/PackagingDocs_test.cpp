// What the package tells users and the system about the tool, checked against the tool itself:
// the man page and the bash completion name exactly the options the parser knows, and the udev
// rules give access to exactly the modules the tool knows.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Parameters.h"
#include "aDefs.h"

namespace {

using Names = std::set<std::string>;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Names TableOptions() {
    Names names;
    for (const OptionRow* row = g_rgOptions; row->id >= 0; ++row) names.insert(row->text);
    return names;
}

// The options a piece of roff names: "\-X" and "\-\-help", turned into "-X" and "--help".
Names RoffOptions(const std::string& roff) {
    Names names;
    static const std::regex option(R"((\\-)(\\-)?([A-Za-z]+))");
    for (std::sregex_iterator it(roff.begin(), roff.end(), option), end; it != end; ++it)
        names.insert(std::string((*it)[2].matched ? "--" : "-") + (*it)[3].str());
    return names;
}

// The text of the man page's section `title`, up to the next section.
std::string Section(const std::string& page, const std::string& title) {
    const std::string heading = ".SH " + title + "\n";
    const size_t start = page.find(heading);
    if (start == std::string::npos) return {};
    const size_t end = page.find("\n.SH ", start + heading.size());
    const size_t from = start + heading.size();
    return page.substr(from, end == std::string::npos ? end : end - from);
}

// The tags of a section's tagged paragraphs: the line after each ".TP".
std::string Tags(const std::string& section) {
    std::istringstream in(section);
    std::string tags, line;
    bool tagNext = false;
    while (std::getline(in, line)) {
        if (tagNext) tags += line + "\n";
        tagNext = line == ".TP";
    }
    return tags;
}

const std::string kManPage = std::string(UPDATER_SOURCE_DIR) + "/packaging/Updater.1";

TEST(ManPage, SynopsisNamesExactlyTheOptionsTheParserKnows) {
    const std::string page = ReadText(kManPage);
    ASSERT_FALSE(page.empty()) << kManPage;
    EXPECT_EQ(RoffOptions(Section(page, "SYNOPSIS")), TableOptions());
}

TEST(ManPage, EveryOptionTheParserKnowsHasItsOwnEntry) {
    const std::string page = ReadText(kManPage);
    const std::string tags = Tags(Section(page, "COMMANDS")) + Tags(Section(page, "OPTIONS")) +
                             Tags(Section(page, "EXTENDED OPTIONS"));
    EXPECT_EQ(RoffOptions(tags), TableOptions());
}

// Each debug package is listed once under its own name and value, as the log defines them.
TEST(ManPage, DebugPackagesAreListedOnceEach) {
    const std::string page = ReadText(kManPage);
    const std::regex entry(R"((DEBUG_\w+)\t0x([0-9A-F]{8}))");
    std::set<std::string> names;
    uint32_t values = 0;
    int entries = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), entry), end; it != end; ++it) {
        ++entries;
        names.insert((*it)[1].str());
        const uint32_t value = uint32_t(std::stoul((*it)[2].str(), nullptr, 16));
        EXPECT_EQ(values & value, 0u) << (*it)[0].str();
        values |= value;
    }
    EXPECT_EQ(entries, 14);
    EXPECT_EQ(names.size(), 14u);
    EXPECT_EQ(values, 0x1001773Fu);
}

// The completion offers every option but those that do nothing (-n, -Z) or are refused (-Y).
TEST(BashCompletion, OffersTheOptionsThatDoSomething) {
    const std::string script =
        ReadText(std::string(UPDATER_SOURCE_DIR) + "/packaging/updater.bash-completion");
    std::smatch list;
    ASSERT_TRUE(std::regex_search(script, list, std::regex(R"(local options=\$'([^']*)')")));
    Names offered;
    std::istringstream words(std::regex_replace(list[1].str(), std::regex(R"(\\n)"), "\n"));
    for (std::string word; std::getline(words, word);) offered.insert(word);
    Names expected = TableOptions();
    for (const char* idle : {"-n", "-Z", "-Y"}) expected.erase(idle);
    EXPECT_EQ(offered, expected);
}

// Module access is granted by vendor and product: one rule per model the tool knows, matching
// its model number in the product identifier's low byte with bit 15 clear, and no rule that
// matches the (shared) vendor identifier alone.
TEST(UdevRules, MatchTheVendorAndTheProductOfEveryKnownModel) {
    const std::string rules = ReadText(UDEV_RULES_FILE);
    ASSERT_FALSE(rules.empty()) << UDEV_RULES_FILE;
    char vendor[8];
    snprintf(vendor, sizeof(vendor), "%04x", unsigned(TESSALINE_USB_VENDOR_ID));
    const std::string vendorMatch = std::string("ATTR{idVendor}==\"") + vendor + "\"";
    const std::regex product(R"re(ATTR\{idProduct\}=="([^"]*)")re");

    Names products;
    std::istringstream in(rules);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line.find(vendorMatch) == std::string::npos) continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, product)) << "vendor alone: " << line;
        EXPECT_TRUE(products.insert(match[1].str()).second) << "twice: " << line;
    }
    Names expected;
    for (uint32_t model = 0; model < 256; ++model) {
        if (std::string(aDefs_GetModelName(model)) == "Unknown") continue;
        char pattern[16];
        snprintf(pattern, sizeof(pattern), "[0-7]?%02x", model);
        expected.insert(pattern);
    }
    EXPECT_EQ(products, expected);
}

}  // namespace
