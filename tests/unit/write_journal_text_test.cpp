// The commit journal's text: what the write phase writes, and how recovery reads what a
// crash, a power cut or another program left.
#include "write/journal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using Entries = std::vector<JournalEntry>;

// A valid hash as the journal stores it: 64 lowercase hex digits.
const std::string kHash(64, 'a');
// A second valid hash, so a swapped or misread hash on a line shows up.
const std::string kOtherHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each line is name, hash and two flag letters, ended by CRLF. The first flag writes "o" or "-"
// and the second "r" or "-", in that order. So {true, false} gives "o-" and {true, true} gives
// "or". "einde" closes the text.
TEST(JournalText, WritesOneLinePerTargetThenTheEndLine) {
    EXPECT_EQ(JournalText({{"tolbex_core.dll", kHash, true, false},
                           {"tolbex_launcher.exe.new", kOtherHash, false, false},
                           {"tolbex.ini", kHash, true, true}}),
              "tolbex_core.dll " + kHash + " o-\r\ntolbex_launcher.exe.new " + kOtherHash +
                  " --\r\ntolbex.ini " + kHash + " or\r\neinde\r\n");
    // Even an empty list gets the end line, so an empty journal reads as complete rather than
    // unfinished.
    EXPECT_EQ(JournalText({}), "einde\r\n");
    // The aside flag: an earlier tolbex_core.dll.oud was there ("a"), or none was ("-").
    EXPECT_EQ(JournalText({{"tolbex_core.dll", kHash, true, false, true, true},
                           {"tolbex.ini", kHash, true, true, true, false}}),
              "tolbex_core.dll " + kHash + " o-a\r\ntolbex.ini " + kHash + " or-\r\neinde\r\n");
    // An earlier installer's line: the name alone.
    EXPECT_EQ(JournalText({{"tolbex.ini", "", false, false}}), "tolbex.ini\r\neinde\r\n");
}

TEST(JournalText, TellsCompleteFromUnfinishedFromMalformed) {
    // An uppercase name and a second hash, parsed back exactly as written: the parse keeps a
    // name's case.
    const Entries entries = {{"tolbex_core.dll", kHash, true, false},
                             {"TOLBEX.INI", kOtherHash, true, true},
                             {"Vonkel.dll.new", kHash, false, false}};
    // The written form of entries. Its prefixes below must read as unfinished, never as malformed.
    const std::string complete = JournalText(entries);
    // One well-formed line, reused for cut-off texts, zero padding and a duplicate.
    const std::string line = "tolbex_core.dll " + kHash + " o-\r\n";
    // Every state other than complete expects no entries at all.
    const struct {
        std::string text;
        JournalState state;
        Entries entries;
    } cases[] = {
        {complete, JournalState::kComplete, entries},
        {"einde\r\n", JournalState::kComplete, {}},
        {"tolbex_core.dll " + kHash + " o-a\r\ntolbex.ini " + kHash + " ---\r\neinde\r\n",
         JournalState::kComplete,
         {{"tolbex_core.dll", kHash, true, false, true, true},
          {"tolbex.ini", kHash, false, false, true, false}}},
        {"tolbex_core.dll " + kHash + " o-", JournalState::kUnfinished, {}},
        {"tolbex_core.dll " + kHash + " o-a", JournalState::kUnfinished, {}},
        {"tolbex.ini " + kHash + " o-x\r\neinde\r\n", JournalState::kMalformed, {}},
        {"tolbex.ini " + kHash + " o-aa\r\neinde\r\n", JournalState::kMalformed, {}},
        {"tolbex_core.dll\r\nTOLBEX.INI\r\neinde\r\n",
         JournalState::kComplete,
         {{"tolbex_core.dll", "", false, false}, {"TOLBEX.INI", "", false, false}}},
        // Killed while it was written, before any rename: every beginning of it.
        {"", JournalState::kUnfinished, {}},
        {line + "TOLB", JournalState::kUnfinished, {}},
        {"tolbex_core.dll " + kHash.substr(0, 20), JournalState::kUnfinished, {}},
        {"tolbex_core.dll " + kHash + " o", JournalState::kUnfinished, {}},
        {line.substr(0, line.size() - 1), JournalState::kUnfinished, {}},
        {line + "ein", JournalState::kUnfinished, {}},
        {complete.substr(0, complete.size() - 1), JournalState::kUnfinished, {}},
        // A power cut that kept the size but not the data.
        {line + std::string(12, '\0'), JournalState::kUnfinished, {}},
        // Not this installer's journal, or one it cannot act on.
        {"tolbex_core.dll\neinde\n", JournalState::kMalformed, {}},
        {"..\\tolbex.ini\r\neinde\r\n", JournalState::kMalformed, {}},
        {"foto.jpg " + kHash + " o-\r\neinde\r\n", JournalState::kMalformed, {}},
        {line + line + "einde\r\n", JournalState::kMalformed, {}},
        {"tolbex.ini " + kHash.substr(1) + " o-\r\neinde\r\n", JournalState::kMalformed, {}},
        {"tolbex.ini " + std::string(64, 'A') + " o-\r\neinde\r\n", JournalState::kMalformed, {}},
        {"tolbex.ini " + kHash + " ro\r\neinde\r\n", JournalState::kMalformed, {}},
        {"tolbex.ini " + kHash + " o\r\neinde\r\n", JournalState::kMalformed, {}},
        {"tolbex.ini " + kHash + "\r\neinde\r\n", JournalState::kMalformed, {}},
        {"tolbex.ini  " + kHash + " o-\r\neinde\r\n", JournalState::kMalformed, {}},
        {line + "einde\r\nx", JournalState::kMalformed, {}},
        {line + "einde\r\n\0"s, JournalState::kMalformed, {}},
        {"EINDE\r\n", JournalState::kMalformed, {}},
        {std::string(3, '\0') + "x", JournalState::kMalformed, {}},
    };
    // In these cases, any proper beginning of a valid journal, or such a beginning followed only
    // by NUL bytes, is unfinished. LF-only endings, "..", an unknown name, a repeated line, a
    // 63-digit or uppercase hash, flags out of order or missing, a doubled space, "EINDE", or
    // anything after the end line are malformed.
    for (const auto& c : cases) {
        // The printed text shows NULs and CR/LF escaped, so a failing case can be told apart.
        SCOPED_TRACE(testing::PrintToString(c.text));
        // Seeded with a stale entry: each result, unfinished and malformed included, must leave
        // exactly the expected entries and drop the stale one.
        Entries parsed{{"stale", "", false, false}};
        EXPECT_EQ(ParseJournalText(c.text, parsed), c.state);
        EXPECT_EQ(parsed, c.entries);
    }
}

}  // namespace
