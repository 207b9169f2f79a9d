// libFuzzer target over the commit journal's parser. A journal is read back from disk
// after a crash, so it may hold anything a power cut, another program or another version
// left. Whatever the bytes: a complete journal is exactly the text JournalText makes of
// its targets, and only a complete one yields targets.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_require.h"
#include "write/journal_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<JournalEntry> targets{{"stale", "", false, false}};
    switch (ParseJournalText(text, targets)) {
        case JournalState::kComplete:
            REQUIRE(JournalText(targets) == text);
            break;
        case JournalState::kUnfinished:
        case JournalState::kMalformed:
            REQUIRE(targets.empty());
            break;
    }
    return 0;
}
