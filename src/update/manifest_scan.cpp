// The manifest scanners and the one read of a whole manifest: std::string::find over
// the raw bytes (the rules and worked examples are in the header).
#include "update/manifest_scan.h"

#include <climits>
#include <cstdint>
#include <functional>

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

// The distinct names of a list, found again by their text: an open-addressed table at
// most half full, holding for each name its hash and the position of its first listing.
// One allocation whatever the list; a lookup costs the length of the text looked up.
class ListedNames {
  public:
    explicit ListedNames(const std::vector<std::string>& names)
        : names_(names), first_(names.size()) {
        std::size_t size = 2;
        while (size < 2 * names.size()) size *= 2;
        slots_.assign(size, Slot{0, kEmpty});
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::size_t hash = Hash(names[i]);
            std::size_t at = hash & (size - 1);
            while (slots_[at].listed != kEmpty && !Holds(slots_[at], hash, names[i]))
                at = (at + 1) & (size - 1);
            if (slots_[at].listed == kEmpty) {
                slots_[at] = Slot{hash, i};
                ++distinct_;
            }
            first_[i] = slots_[at].listed;
        }
    }

    // The position of the first listing of text, or npos when it is not listed.
    std::size_t Find(std::string_view text) const {
        const std::size_t hash = Hash(text);
        for (std::size_t at = hash & (slots_.size() - 1); slots_[at].listed != kEmpty;
             at = (at + 1) & (slots_.size() - 1)) {
            if (Holds(slots_[at], hash, text))
                return slots_[at].listed;
        }
        return std::string::npos;
    }

    // The position of the first listing of the name listed at i.
    std::size_t FirstOf(std::size_t i) const { return first_[i]; }
    std::size_t Distinct() const { return distinct_; }
    std::size_t Size() const { return first_.size(); }

  private:
    static constexpr std::size_t kEmpty = std::string::npos;
    struct Slot {
        std::size_t hash;
        std::size_t listed;
    };

    static std::size_t Hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
    bool Holds(const Slot& slot, std::size_t hash, std::string_view text) const {
        return slot.hash == hash && std::string_view(names_[slot.listed]) == text;
    }

    const std::vector<std::string>& names_;
    std::vector<std::size_t> first_;
    std::vector<Slot> slots_;
    std::size_t distinct_ = 0;
};

// What ScanObjectString(manifest, key, name) gives for every listed name, in one sweep,
// indexed as the list is (a name listed again gets the same value).
// A needle ("name" with its quotes) holds no quote inside, since no item of an array
// does, so each occurrence of one is a quote and the very next quote with the name
// between them. The sweep takes every quote from the key on as such an opening, up to
// the object's first "}", and the first time it meets a listed name it reads that name's
// value with the same colon and quote searches as ScanObjectString: searches that only
// move forward, since the names are met in text order.
std::vector<std::string_view> ObjectValues(const std::string& manifest, const char* key,
                                           const ListedNames& listed) {
    const std::size_t count = listed.Distinct();
    std::vector<std::string_view> values;
    const std::size_t keyAt = manifest.find(key);
    if (keyAt == std::string::npos || count == 0)
        return values;
    // npos when the object has no end: every comparison with it below holds.
    const std::size_t end = manifest.find('}', keyAt);
    const std::string_view text(manifest);

    std::vector<bool> met;
    std::size_t unmet = count;
    ForwardFind colons(manifest, ':'), openings(manifest, '"'), closings(manifest, '"');
    for (std::size_t q = keyAt; unmet > 0 && q < end;) {
        const std::size_t next = manifest.find('"', q + 1);
        if (next == std::string::npos)
            break;
        const std::size_t at = listed.Find(text.substr(q + 1, next - q - 1));
        if (at != std::string::npos) {
            if (values.empty()) {
                values.resize(listed.Size());
                met.resize(listed.Size());
            }
            if (!met[at]) {
                met[at] = true;
                --unmet;
                const std::size_t colon = colons.From(q);
                const std::size_t q1 = colon == std::string::npos ? colon : openings.From(colon);
                const std::size_t q2 = q1 == std::string::npos ? q1 : closings.From(q1 + 1);
                if (q1 <= end && q2 != std::string::npos && q2 <= end)
                    values[at] = text.substr(q1 + 1, q2 - q1 - 1);
            }
        }
        q = next;
    }
    return values;
}

}  // namespace

ManifestRecord ReadManifest(const std::string& manifest) {
    ManifestRecord record;
    record.version = ScanVersionNumber(manifest);
    std::vector<std::string> names = ScanStringArray(manifest, kManifestFilesKey);
    const ListedNames listed(names);
    // Empty when the object is missing or holds no listed name.
    const std::vector<std::string_view> hashes = ObjectValues(manifest, kManifestHashesKey, listed);
    const std::vector<std::string_view> sizes = ObjectValues(manifest, kManifestSizesKey, listed);
    record.entries.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        ManifestEntry& entry = record.entries[i];
        const std::size_t first = listed.FirstOf(i);
        if (!hashes.empty())
            entry.sha256 = hashes[first];
        if (!sizes.empty())
            entry.sized = ReadSize(sizes[first], entry.size);
        entry.name = std::move(names[i]);
    }
    return record;
}

std::int32_t ScanVersionNumber(const std::string& manifest) {
    const std::size_t key = manifest.find(kVersionKey);
    if (key == std::string::npos)
        return 0;
    // No colon anywhere after the key: there is no value, and 0 is "no version".
    const std::size_t colon = manifest.find(':', key);
    if (colon == std::string::npos)
        return 0;
    return ReadAtoi(manifest, colon + 1);
}

std::vector<std::string> ScanStringArray(const std::string& manifest, const std::string& key) {
    std::vector<std::string> items;
    const std::size_t keyAt = manifest.find(key);
    if (keyAt == std::string::npos)
        return items;
    const std::size_t open = manifest.find('[', keyAt);
    if (open == std::string::npos)
        return items;
    // Without a "]" the array runs to the end of the text.
    std::size_t close = manifest.find(']', open);
    if (close == std::string::npos)
        close = manifest.size();

    // The next opening quote is searched from the byte after p, and p is put one past
    // the closing quote: hence the byte needed between two items.
    for (std::size_t p = open; p < close;) {
        const std::size_t q1 = manifest.find('"', p + 1);
        if (q1 == std::string::npos || q1 > close)
            break;
        const std::size_t q2 = manifest.find('"', q1 + 1);
        // An item without its closing quote is dropped: a server never writes one, and
        // keeping the rest of the text as a file name would only be refused later.
        if (q2 == std::string::npos)
            break;
        items.push_back(manifest.substr(q1 + 1, q2 - q1 - 1));
        p = q2 + 1;
    }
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
