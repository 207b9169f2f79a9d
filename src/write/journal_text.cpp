// The commit journal's text: written once, read back only after a crash.
#include "write/journal_text.h"

#include <algorithm>

#include "common/update_files.h"

namespace {

// Every line, the end line included, ends in these two bytes; the parser splits only at CR LF, so
// text with bare LF line ends never splits into lines and comes out malformed.
constexpr char kLineEnd[] = "\r\n";
constexpr char kEndLine[] = "einde";
// A SHA-256 digest is 32 bytes, written as two lowercase hex digits per byte.
constexpr std::size_t kHashDigits = 64;

// An allowed name, or one followed by ".new".
bool IsJournalTarget(const std::string& name) {
    // The suffix is matched ignoring ASCII case and stripped only from a name longer than it; the
    // rest must then be an allowed name, and a name that is the suffix alone falls through to the
    // plain check.
    const std::string own = kOwnFileSuffix;
    if (name.size() > own.size() && EqualsAsciiNoCase(name.substr(name.size() - own.size()), own)) {
        return IsAllowedUpdateFile(name.substr(0, name.size() - own.size()));
    }
    return IsAllowedUpdateFile(name);
}

// An empty start is a prefix of anything, which is how an empty tail counts as a beginning of the
// end line.
bool StartsAsciiNoCase(const std::string& whole, const std::string& start) {
    return start.size() <= whole.size() && EqualsAsciiNoCase(whole.substr(0, start.size()), start);
}

bool IsLowerHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Each of the up to three places holds its own letter or '-': "o-" and "" pass, "x" and "or-a"
// fail.
bool IsFlagsBeginning(const std::string& text) {
    return text.size() <= 3 && (text.empty() || text[0] == 'o' || text[0] == '-') &&
           (text.size() < 2 || text[1] == 'r' || text[1] == '-') &&
           (text.size() < 3 || text[2] == 'a' || text[2] == '-');
}

// Asks whether text is a prefix of some allowed name with the own-file suffix; a plain allowed
// name, or any beginning of one, is itself such a prefix.
bool IsTargetBeginning(const std::string& text) {
    for (const char* allowed : kAllowedUpdateFiles) {
        if (StartsAsciiNoCase(std::string(allowed) + kOwnFileSuffix, text))
            return true;
    }
    return false;
}

// Splits line at single spaces.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t space; (space = line.find(' ', start)) != std::string::npos;
         start = space + 1) {
        words.push_back(line.substr(start, space - start));
    }
    words.push_back(line.substr(start));
    return words;
}

// A whole line: the name alone (an earlier installer's), or name, hash and flags.
bool ParseLine(const std::string& line, JournalEntry& entry) {
    const std::vector<std::string> words = Words(line);
    // words[0] always exists, since Words returns at least one word.
    if (!IsJournalTarget(words[0]))
        return false;
    entry = JournalEntry{words[0]};
    if (words.size() == 1)
        return true;
    // IsFlagsBeginning caps the flags at three characters and the size check needs two, so only
    // two or three flags pass.
    if (words.size() != 3 || words[1].size() != kHashDigits || !IsLowerHex(words[1]) ||
        words[2].size() < 2 || !IsFlagsBeginning(words[2])) {
        return false;
    }
    entry.sha256 = words[1];
    entry.oldExisted = words[2][0] == 'o';
    entry.readOnly = words[2][1] == 'r';
    // A third flag is present only in a journal that recorded the aside file.
    entry.asideKnown = words[2].size() == 3;
    entry.asideExisted = entry.asideKnown && words[2][2] == 'a';
    return true;
}

// Whether tail (the text after the last whole line) can begin one more line: a
// beginning of a target line or of the end line, its CR included.
bool BeginsALine(std::string tail) {
    // A tail that ends in CR was cut between CR and LF; the CR belongs to the line end, not the
    // text.
    if (!tail.empty() && tail.back() == '\r')
        tail.pop_back();
    if (StartsAsciiNoCase(kEndLine, tail))
        return true;
    const std::vector<std::string> words = Words(tail);
    // One word is a name still being written, two a complete name with a partial hash ("tolbex.ini
    // 2c", or "tolbex.ini " with an empty one), three a full hash with partial flags.
    switch (words.size()) {
        case 1:
            return IsTargetBeginning(words[0]);
        case 2:
            return IsJournalTarget(words[0]) && words[1].size() <= kHashDigits &&
                   IsLowerHex(words[1]);
        case 3:
            return IsJournalTarget(words[0]) && words[1].size() == kHashDigits &&
                   IsLowerHex(words[1]) && IsFlagsBeginning(words[2]);
        default:
            return false;
    }
}

// Names compare ignoring ASCII case, so "tolbex.ini" and "TOLBEX.INI" are the same target, as on
// Windows.
bool Repeats(const std::vector<JournalEntry>& entries, const std::string& name) {
    return std::any_of(entries.begin(), entries.end(), [&](const JournalEntry& seen) {
        return EqualsAsciiNoCase(seen.target, name);
    });
}

}  // namespace

// No entries give "einde\r\n" alone, which ParseJournalText reads back as complete with no
// entries.
std::string JournalText(const std::vector<JournalEntry>& entries) {
    std::string text;
    for (const JournalEntry& entry : entries) {
        text += entry.target;
        // Flags are written only with a hash; an entry whose asideKnown is false gets two flags
        // and is read back the same way.
        if (!entry.sha256.empty()) {
            text += ' ' + entry.sha256 + ' ';
            text += entry.oldExisted ? 'o' : '-';
            text += entry.readOnly ? 'r' : '-';
            if (entry.asideKnown)
                text += entry.asideExisted ? 'a' : '-';
        }
        text += kLineEnd;
    }
    return text + kEndLine + kLineEnd;
}

JournalState ParseJournalText(const std::string& text, std::vector<JournalEntry>& entries) {
    // Entries collect in lines and are copied only on a complete journal, so every other result
    // leaves entries empty.
    entries.clear();
    std::vector<JournalEntry> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(kLineEnd, start)) != std::string::npos;
         start = end + 2) {
        const std::string line = text.substr(start, end - start);
        if (line == kEndLine) {
            // Anything after the end line is malformed, zero bytes included; only a journal
            // without an end line has them stripped.
            if (end + 2 != text.size())
                return JournalState::kMalformed;
            entries = lines;
            return JournalState::kComplete;
        }
        JournalEntry entry;
        // A full line that fails to parse, or that repeats a name, is malformed at once, whatever
        // follows it.
        if (!ParseLine(line, entry) || Repeats(lines, entry.target))
            return JournalState::kMalformed;
        lines.push_back(entry);
    }
    // No end line. Zero bytes at the end are data a power cut did not keep.
    std::string tail = text.substr(start);
    while (!tail.empty() && tail.back() == '\0') tail.pop_back();
    // Only the text after the last CR LF is judged here: "…o-\r\ntolb" leaves "tolb", a beginning
    // of an allowed name, so unfinished; empty text leaves "", a beginning of the end line, so
    // unfinished too.
    return BeginsALine(tail) ? JournalState::kUnfinished : JournalState::kMalformed;
}
