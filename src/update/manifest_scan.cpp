// The manifest scanners and the one read of a whole manifest: std::string::find over
// the raw bytes (the rules and worked examples are in the header).
#include "update/manifest_scan.h"

#include <climits>
#include <cstring>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

namespace {

constexpr char kVersionKey[] = "\"version\"";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// atoi from position p, but defined where atoi is not: a value beyond the 32-bit range
// saturates to INT32_MAX or INT32_MIN instead of overflowing.
std::int32_t ReadAtoi(const std::string& text, std::size_t p) {
    const std::size_t size = text.size();
    while (p < size && IsAsciiWhiteSpace(text[p])) ++p;
    bool negative = false;
    if (p < size && (text[p] == '+' || text[p] == '-'))
        negative = text[p++] == '-';
    // Accumulate the magnitude in 64 bits and stop growing once it is past the range.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
    std::int64_t magnitude = 0;
    for (; p < size && IsDigit(text[p]); ++p) {
        if (magnitude <= limit)
            magnitude = magnitude * 10 + (text[p] - '0');
    }
    if (magnitude > limit)
        magnitude = limit;
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// 1 to 20 decimal digits that fit in 64 bits.
bool ReadSize(std::string_view text, std::uint64_t& size) {
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (!IsDigit(c) || value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    size = value;
    return true;
}

// The first position at or after from that holds byte: std::string::find, answered
// from the last search while the questions move forward, so that a run of ever later
// questions reads each byte of the text at most once.
class ForwardFind {
  public:
    ForwardFind(const std::string& text, char byte) : text_(text), byte_(byte) {}

    std::size_t From(std::size_t from) {
        // The last answer stands for every from between the last question and it.
        if (!asked_ || from < from_ || (found_ != std::string::npos && from > found_))
            found_ = text_.find(byte_, from);
        asked_ = true;
        from_ = from;
        return found_;
    }

  private:
    const std::string& text_;
    char byte_;
    bool asked_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = std::string::npos;
};

// The first quote at or after from (std::string::find's answer). A list or an object holds
// quotes a few bytes apart, where a call of memchr for each costs more than the bytes it
// reads: the next bytes are looked at here first, and memchr takes over past them.
std::size_t NextQuote(const std::string& text, std::size_t from) {
    const std::size_t near = std::min(text.size(), from + 16);
    for (std::size_t i = from; i < near; ++i) {
        if (text[i] == '"')
            return i;
    }
    return near < text.size() ? text.find('"', near) : std::string::npos;
}

// A search for one of the manifest's keys, made once: Boyer-Moore-Horspool skips ahead by
// up to the key's length where std::string::find would compare at every byte that starts
// like it, and a text of many quotes makes every search for a quoted key walk all of them.
class KeySearch {
  public:
    explicit KeySearch(const char* key) : searcher_(key, key + std::strlen(key)) {}

    // The first occurrence of the key in text (std::string::find's answer).
    std::size_t In(const std::string& text) const {
        const auto found = std::search(text.begin(), text.end(), searcher_);
        return found == text.end() ? std::string::npos
                                   : static_cast<std::size_t>(found - text.begin());
    }

  private:
    std::boyer_moore_horspool_searcher<const char*> searcher_;
};

// The number after the colon that follows the key at keyAt (ScanVersionNumber's rule).
std::int32_t VersionAt(const std::string& manifest, std::size_t keyAt) {
    if (keyAt == std::string::npos)
        return 0;
    // No colon anywhere after the key: there is no value, and 0 is "no version".
    const std::size_t colon = manifest.find(':', keyAt);
    if (colon == std::string::npos)
        return 0;
    return ReadAtoi(manifest, colon + 1);
}

// Calls item(at, length) for each item of the array after the key at keyAt, in order, by
// the rules of ScanStringArray (the header): at is the position of its first byte.
template <typename Item>
void ForEachArrayItem(const std::string& manifest, std::size_t keyAt, Item item) {
    if (keyAt == std::string::npos)
        return;
    const std::size_t open = manifest.find('[', keyAt);
    if (open == std::string::npos)
        return;
    // Without a "]" the array runs to the end of the text.
    std::size_t close = manifest.find(']', open);
    if (close == std::string::npos)
        close = manifest.size();

    // The next opening quote is searched from the byte after p, and p is put one past
    // the closing quote: hence the byte needed between two items.
    for (std::size_t p = open; p < close;) {
        const std::size_t q1 = NextQuote(manifest, p + 1);
        if (q1 == std::string::npos || q1 > close)
            break;
        const std::size_t q2 = NextQuote(manifest, q1 + 1);
        // An item without its closing quote is dropped: a server never writes one, and
        // keeping the rest of the text as a file name would only be refused later.
        if (q2 == std::string::npos)
            break;
        item(q1 + 1, q2 - q1 - 1);
        p = q2 + 1;
    }
}

// The distinct names of a list, each with a number from 0 in the order first listed, and
// found again by their text: an open-addressed table kept at most half full, which grows
// with the distinct names, not with the list. Insert and Find cost the length of the text.
class NameNumbers {
  public:
    static constexpr std::size_t kNone = std::string::npos;

    // The number of name, given the next one when it is new.
    std::size_t Insert(std::string_view name) {
        if (2 * (names_.size() + 1) > slots_.size())
            Grow();
        const std::size_t hash = Hash(name);
        std::size_t at = hash & (slots_.size() - 1);
        for (; slots_[at].number != kNone; at = (at + 1) & (slots_.size() - 1)) {
            if (Holds(slots_[at], hash, name))
                return slots_[at].number;
        }
        slots_[at] = Slot{hash, names_.size()};
        names_.push_back(name);
        lengths_ |= LengthBit(name.size());
        return names_.size() - 1;
    }

    // The number of text, or kNone when it is not one of the names. A text of a length no
    // name has is answered without hashing it.
    std::size_t Find(std::string_view text) const {
        if (!MayHoldLength(text.size()))
            return kNone;
        const std::size_t hash = Hash(text);
        for (std::size_t at = hash & (slots_.size() - 1); slots_[at].number != kNone;
             at = (at + 1) & (slots_.size() - 1)) {
            if (Holds(slots_[at], hash, text))
                return slots_[at].number;
        }
        return kNone;
    }

    std::size_t Count() const { return names_.size(); }

  private:
    struct Slot {
        std::size_t hash;
        std::size_t number;
    };

    static std::size_t Hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
    // One bit for each length below 63, the last one for every longer length.
    static std::uint64_t LengthBit(std::size_t length) {
        return std::uint64_t{1} << std::min<std::size_t>(length, 63);
    }
    bool MayHoldLength(std::size_t length) const { return (lengths_ & LengthBit(length)) != 0; }
    bool Holds(const Slot& slot, std::size_t hash, std::string_view text) const {
        return slot.hash == hash && names_[slot.number] == text;
    }
    void Grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()), Slot{0, kNone});
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.number == kNone)
                continue;
            std::size_t at = slot.hash & (slots_.size() - 1);
            while (slots_[at].number != kNone) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }

    std::vector<std::string_view> names_;
    std::vector<Slot> slots_;
    std::uint64_t lengths_ = 0;  // LengthBit of every name
};

// What ScanObjectString(manifest, key, name) gives for each of the numbered names, by
// number, in one sweep, for the key at keyAt; empty when it is missing or no name is found.
// A needle ("name" with its quotes) holds no quote inside, since no item of an array
// does, so each occurrence of one is a quote and the very next quote with the name
// between them. The sweep takes every quote from the key on as such an opening, up to
// the object's first "}", and the first time it meets a name it reads that name's value
// with the same colon and quote searches as ScanObjectString: searches that only move
// forward, since the names are met in text order.
std::vector<std::string_view> ObjectValues(const std::string& manifest, std::size_t keyAt,
                                           const NameNumbers& names) {
    std::vector<std::string_view> values;
    if (keyAt == std::string::npos || names.Count() == 0)
        return values;
    // npos when the object has no end: every comparison with it below holds.
    const std::size_t end = manifest.find('}', keyAt);
    const std::string_view text(manifest);

    std::vector<bool> met;
    std::size_t unmet = names.Count();
    ForwardFind colons(manifest, ':'), openings(manifest, '"'), closings(manifest, '"');
    for (std::size_t q = keyAt; unmet > 0 && q < end;) {
        const std::size_t next = NextQuote(manifest, q + 1);
        if (next == std::string::npos)
            break;
        const std::size_t number = names.Find(text.substr(q + 1, next - q - 1));
        if (number != NameNumbers::kNone) {
            if (values.empty()) {
                values.resize(names.Count());
                met.resize(names.Count());
            }
            if (!met[number]) {
                met[number] = true;
                --unmet;
                const std::size_t colon = colons.From(q);
                const std::size_t q1 = colon == std::string::npos ? colon : openings.From(colon);
                const std::size_t q2 = q1 == std::string::npos ? q1 : closings.From(q1 + 1);
                if (q1 <= end && q2 != std::string::npos && q2 <= end)
                    values[number] = text.substr(q1 + 1, q2 - q1 - 1);
            }
        }
        q = next;
    }
    return values;
}

}  // namespace

ManifestRecord ReadManifest(const std::string& manifest) {
    static const KeySearch version(kVersionKey), files(kManifestFilesKey),
        hashesKey(kManifestHashesKey), sizesKey(kManifestSizesKey);
    ManifestRecord record;
    record.version = VersionAt(manifest, version.In(manifest));
    const std::size_t filesAt = files.In(manifest);
    // Counted first, so that the entries are made in place once rather than moved at every
    // growth: a list of 100,000 names would otherwise write and fault in twice the memory.
    std::size_t count = 0;
    ForEachArrayItem(manifest, filesAt, [&](std::size_t, std::size_t) { ++count; });
    record.entries.reserve(count);
    std::vector<std::size_t> numberOf;
    numberOf.reserve(count);
    NameNumbers names;
    ForEachArrayItem(manifest, filesAt, [&](std::size_t at, std::size_t length) {
        record.entries.emplace_back().name.assign(manifest, at, length);
        numberOf.push_back(names.Insert(std::string_view(manifest).substr(at, length)));
    });
    // By name number; empty when the object is missing or holds none of the names.
    const std::vector<std::string_view> hashes =
        ObjectValues(manifest, hashesKey.In(manifest), names);
    const std::vector<std::string_view> sizeTexts =
        ObjectValues(manifest, sizesKey.In(manifest), names);
    std::vector<std::pair<bool, std::uint64_t>> sizes(sizeTexts.size());
    for (std::size_t n = 0; n < sizeTexts.size(); ++n)
        sizes[n].first = ReadSize(sizeTexts[n], sizes[n].second);
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
        ManifestEntry& entry = record.entries[i];
        if (!hashes.empty())
            entry.sha256 = hashes[numberOf[i]];
        if (!sizes.empty())
            std::tie(entry.sized, entry.size) = sizes[numberOf[i]];
    }
    return record;
}

std::int32_t ScanVersionNumber(const std::string& manifest) {
    return VersionAt(manifest, manifest.find(kVersionKey));
}

std::vector<std::string> ScanStringArray(const std::string& manifest, const std::string& key) {
    std::vector<std::string> items;
    ForEachArrayItem(manifest, manifest.find(key), [&](std::size_t at, std::size_t length) {
        items.push_back(manifest.substr(at, length));
    });
    return items;
}

std::string ScanObjectString(const std::string& manifest, const std::string& key,
                             const std::string& name) {
    const std::size_t keyAt = manifest.find(key);
    if (keyAt == std::string::npos)
        return {};
    // The first "}" closes the object (npos: the object has no end, nothing lies after it).
    const std::size_t end = manifest.find('}', keyAt);
    const std::size_t entry = manifest.find('"' + name + '"', keyAt);
    if (entry == std::string::npos || entry > end)
        return {};
    const std::size_t colon = manifest.find(':', entry);
    if (colon == std::string::npos)
        return {};
    const std::size_t q1 = manifest.find('"', colon);
    if (q1 == std::string::npos || q1 > end)
        return {};
    const std::size_t q2 = manifest.find('"', q1 + 1);
    if (q2 == std::string::npos || q2 > end)
        return {};
    return manifest.substr(q1 + 1, q2 - q1 - 1);
}

WideString VersionNumberText(std::int32_t number) {
    return MakeVersionText(number).units;
}
