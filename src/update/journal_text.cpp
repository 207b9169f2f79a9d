// The commit journal's text: written once, read back only after a crash.
#include "update/journal_text.h"

#include <algorithm>

#include "common/update_files.h"

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kEndLine[] = "einde";

// An allowed name, or one followed by ".new".
bool IsJournalTarget(const std::string& name) {
    const std::string own = kOwnFileSuffix;
    if (name.size() > own.size() && EqualsAsciiNoCase(name.substr(name.size() - own.size()), own)) {
        return IsAllowedUpdateFile(name.substr(0, name.size() - own.size()));
    }
    return IsAllowedUpdateFile(name);
}

bool StartsAsciiNoCase(const std::string& whole, const std::string& start) {
    return start.size() <= whole.size() && EqualsAsciiNoCase(whole.substr(0, start.size()), start);
}

// Whether tail (the text after the last whole line) can begin one more line: a
// beginning of a target or of the end line, its CR included.
bool BeginsALine(std::string tail) {
    if (!tail.empty() && tail.back() == '\r')
        tail.pop_back();
    if (StartsAsciiNoCase(kEndLine, tail))
        return true;
    for (const char* allowed : kAllowedUpdateFiles) {
        const std::string name = allowed;
        if (StartsAsciiNoCase(name + kOwnFileSuffix, tail))
            return true;
    }
    return false;
}

bool Repeats(const std::vector<std::string>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& seen) { return EqualsAsciiNoCase(seen, name); });
}

}  // namespace

std::string JournalText(const std::vector<std::string>& targets) {
    std::string text;
    for (const std::string& target : targets) text += target + kLineEnd;
    return text + kEndLine + kLineEnd;
}

JournalState ParseJournalText(const std::string& text, std::vector<std::string>& targets) {
    targets.clear();
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(kLineEnd, start)) != std::string::npos;
         start = end + 2) {
        const std::string line = text.substr(start, end - start);
        if (line == kEndLine) {
            if (end + 2 != text.size())
                return JournalState::kMalformed;
            targets = names;
            return JournalState::kComplete;
        }
        if (!IsJournalTarget(line) || Repeats(names, line))
            return JournalState::kMalformed;
        names.push_back(line);
    }
    // No end line. Zero bytes at the end are data a power cut did not keep.
    std::string tail = text.substr(start);
    while (!tail.empty() && tail.back() == '\0') tail.pop_back();
    return BeginsALine(tail) ? JournalState::kUnfinished : JournalState::kMalformed;
}
