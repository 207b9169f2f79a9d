// The commit journal's text: what the write phase writes, and how recovery reads what a
// crash, a power cut or another program left.
#include "update/journal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using Names = std::vector<std::string>;

TEST(JournalText, WritesOneLinePerTargetThenTheEndLine) {
    EXPECT_EQ(JournalText({"tolbex_core.dll", "tolbex_launcher.exe.new"}),
              "tolbex_core.dll\r\ntolbex_launcher.exe.new\r\neinde\r\n");
    EXPECT_EQ(JournalText({}), "einde\r\n");
}

TEST(JournalText, TellsCompleteFromUnfinishedFromMalformed) {
    const std::string complete = JournalText({"tolbex_core.dll", "TOLBEX.INI", "Vonkel.dll.new"});
    const struct {
        std::string text;
        JournalState state;
        Names targets;
    } cases[] = {
        {complete, JournalState::kComplete, {"tolbex_core.dll", "TOLBEX.INI", "Vonkel.dll.new"}},
        {"einde\r\n", JournalState::kComplete, {}},
        // Killed while it was written, before any rename: every beginning of it.
        {"", JournalState::kUnfinished, {}},
        {"tolbex_core.dll\r\nTOLB", JournalState::kUnfinished, {}},
        {"tolbex_core.dll\r", JournalState::kUnfinished, {}},
        {"tolbex_core.dll\r\nein", JournalState::kUnfinished, {}},
        {complete.substr(0, complete.size() - 1), JournalState::kUnfinished, {}},
        // A power cut that kept the size but not the data.
        {"tolbex_core.dll\r\n" + std::string(12, '\0'), JournalState::kUnfinished, {}},
        // Not this installer's journal, or one it cannot act on.
        {"tolbex_core.dll\neinde\n", JournalState::kMalformed, {}},
        {"tolbex_core.dll\n", JournalState::kMalformed, {}},
        {"..\\tolbex.ini\r\neinde\r\n", JournalState::kMalformed, {}},
        {"foto.jpg\r\neinde\r\n", JournalState::kMalformed, {}},
        {"tolbex.ini\r\nTOLBEX.INI\r\neinde\r\n", JournalState::kMalformed, {}},
        {"tolbex.ini\r\neinde\r\nx", JournalState::kMalformed, {}},
        {"tolbex.ini\r\neinde\r\n\0"s, JournalState::kMalformed, {}},
        {"tolbex.ini \r\neinde\r\n", JournalState::kMalformed, {}},
        {"EINDE\r\n", JournalState::kMalformed, {}},
        {std::string(3, '\0') + "x", JournalState::kMalformed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        Names targets{"stale"};
        EXPECT_EQ(ParseJournalText(c.text, targets), c.state);
        EXPECT_EQ(targets, c.targets);
    }
}

}  // namespace
