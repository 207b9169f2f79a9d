// libFuzzer target over the commit journal's text. A journal is read back from disk
// after a crash, so it may hold anything a power cut, another program or another version
// left. Whatever the bytes: a complete journal is exactly the text JournalText makes of
// its targets, and only a complete one yields targets.
//
// The same bytes also pick a commit's entries (targets among the allowed names and their
// ".new" forms, each once, in either case, with or without a hash, with any flags): the
// journal JournalText writes for them reads back complete with the same entries, and any
// beginning of it, with or without the zero bytes a power cut leaves, reads as unfinished.
#include <cstdint>
#include <string>
#include <vector>

#include "common/update_files.h"
#include "fuzz_require.h"
#include "write/journal_text.h"

namespace {

// The input's bytes one by one, then zeros.
class Bytes {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string Upper(std::string name) {
    for (char& c : name) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

// Up to every journal target once, in an order and a spelling the bytes choose.
std::vector<JournalEntry> EntriesFrom(Bytes& bytes) {
    std::vector<std::string> targets;
    for (const char* name : kAllowedUpdateFiles) {
        targets.push_back(name);
        targets.push_back(std::string(name) + kOwnFileSuffix);
    }
    std::vector<JournalEntry> entries;
    for (std::size_t count = bytes.Next() % (targets.size() + 1); count > 0; --count) {
        const std::uint8_t pick = bytes.Next();
        const auto target = targets.begin() + pick % targets.size();
        JournalEntry entry{pick & 0x80 ? Upper(*target) : *target, "", false, false};
        targets.erase(target);
        const std::uint8_t kind = bytes.Next();
        if (kind & 1) {
            for (int i = 0; i < 32; ++i) {
                const std::uint8_t b = bytes.Next();
                entry.sha256 += "0123456789abcdef"[b >> 4];
                entry.sha256 += "0123456789abcdef"[b & 15];
            }
            entry.oldExisted = kind & 2;
            entry.readOnly = kind & 4;
            entry.asideKnown = kind & 8;  // an earlier installer's two flags, or three
            entry.asideExisted = entry.asideKnown && (kind & 16);
        }
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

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

    Bytes bytes(data, size);
    const std::vector<JournalEntry> entries = EntriesFrom(bytes);
    const std::string journal = JournalText(entries);
    std::vector<JournalEntry> read{{"stale", "", false, false}};
    REQUIRE(ParseJournalText(journal, read) == JournalState::kComplete);
    REQUIRE(read == entries);

    const std::size_t cut = (bytes.Next() | bytes.Next() << 8) % journal.size();
    const std::string beginning = journal.substr(0, cut) + std::string(bytes.Next() % 4, '\0');
    read = {{"stale", "", false, false}};
    REQUIRE(ParseJournalText(beginning, read) == JournalState::kUnfinished);
    REQUIRE(read.empty());
    return 0;
}
