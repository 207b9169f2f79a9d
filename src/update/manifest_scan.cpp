// The manifest scanners, std::string::find over the raw bytes, and the one read of a
// whole manifest, built from the same searches (the rules and worked examples are in the
// header).
#include "update/manifest_scan.h"

#include <climits>
#include <cstdint>
#include <algorithm>
#include <iterator>
#include <memory_resource>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace {

constexpr char kVersionKey[] = "\"version\"";
constexpr std::size_t kPieceHashDigits = 64;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// atoi from position p, but defined where atoi is not: a value beyond the 32-bit range
// saturates to INT32_MAX or INT32_MIN instead of overflowing.
std::int32_t ReadAtoi(std::string_view text, std::size_t p) {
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

// The number after the colon that follows the key at keyAt (ScanVersionNumber's rule).
std::int32_t VersionAt(std::string_view manifest, std::size_t keyAt) {
    if (keyAt == std::string::npos)
        return 0;
    // No colon anywhere after the key: there is no value, and 0 is "no version".
    const std::size_t colon = manifest.find(':', keyAt);
    if (colon == std::string::npos)
        return 0;
    return ReadAtoi(manifest, colon + 1);
}

// The first quote at or after from (npos when none), as find gives it, but by std::find's
// loop in place: the quotes of a list or an object lie a few bytes apart, and a call of
// memchr for each (Windows' C runtime's) costs more than the bytes it reads.
std::size_t QuoteAt(std::string_view text, std::size_t from) {
    if (from >= text.size())
        return std::string::npos;
    const char* const end = text.data() + text.size();
    const char* const found = std::find(text.data() + from, end, '"');
    return found == end ? std::string::npos : static_cast<std::size_t>(found - text.data());
}

// The text between the quote at q and the next one, at next.
std::string_view Between(std::string_view text, std::size_t q, std::size_t next) {
    return std::string_view(text.data() + q + 1, next - q - 1);
}

// The array after the key at keyAt: the position of its "[" and that of its first "]",
// or the text's size when it has none (it then runs to the end of the text). False when
// the key or the "[" is missing.
bool ArrayBounds(std::string_view text, std::size_t keyAt, std::size_t& open, std::size_t& close) {
    if (keyAt == std::string::npos)
        return false;
    open = text.find('[', keyAt);
    if (open == std::string::npos)
        return false;
    close = std::min(text.find(']', open), text.size());
    return true;
}

// Calls item(at, length) for each item of the array between open and close, in order,
// by the rules of ScanStringArray (the header): at is the position of its first byte.
// quoteAt(from) is the first quote at or after from: find for the scanner, QuoteAt for
// the read, so that the fuzz target compares two searches of the list.
template <typename QuoteAt, typename Item>
void ForEachArrayItem(std::size_t open, std::size_t close, QuoteAt quoteAt, Item item) {
    // The next opening quote is searched from the byte after p, and p is put one past
    // the closing quote: hence the byte needed between two items.
    for (std::size_t p = open; p < close;) {
        const std::size_t q1 = quoteAt(p + 1);
        if (q1 == std::string::npos || q1 > close)
            break;
        const std::size_t q2 = quoteAt(q1 + 1);
        // An item without its closing quote is dropped: a server never writes one, and
        // keeping the rest of the text as a file name would only be refused later.
        if (q2 == std::string::npos)
            break;
        item(q1 + 1, q2 - q1 - 1);
        p = q2 + 1;
    }
}

// The first position at or after from that holds byte: find's answer, kept from the last
// search while the questions move forward, so that a run of ever later questions reads
// each byte of the text at most once (a text with no colon after the object's names would
// otherwise be searched to its end once for each name).
class ForwardFind {
  public:
    ForwardFind(std::string_view text, char byte) : text_(text), byte_(byte) {}

    std::size_t From(std::size_t from) {
        // The last answer stands for every from between the last question and it.
        if (!asked_ || from < from_ || (found_ != std::string::npos && from > found_))
            found_ = text_.find(byte_, from);
        asked_ = true;
        from_ = from;
        return found_;
    }

  private:
    std::string_view text_;
    char byte_;
    bool asked_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = std::string::npos;
};

// The keys the read looks for, without their quotes, and the lengths of the shortest
// ("files", "sizes") and the longest ("piece_sha256").
constexpr std::string_view kKeyWords[] = {"version", "files", "sha256", "sizes", "piece_sha256"};
enum Key { kVersion, kFiles, kHashes, kSizes, kPieceHashes, kKeyCount };
constexpr std::size_t kShortestKeyWord = 5;
constexpr std::size_t kLongestKeyWord = 12;

// The first occurrence of each key, found in one walk over the text's quotes (a search
// of the whole text for each key would stop at every quote of a quote-dense text, once for
// each key). A key is a word in quotes and the word holds no quote, so a key occurs at a
// quote exactly when the text up to the next quote is its word.
void FindKeys(std::string_view text, std::size_t (&at)[kKeyCount]) {
    std::fill(std::begin(at), std::end(at), std::string::npos);
    std::size_t left = kKeyCount;
    for (std::size_t q = QuoteAt(text, 0); left > 0 && q != std::string::npos;) {
        const std::size_t next = QuoteAt(text, q + 1);
        if (next == std::string::npos)
            break;
        const std::string_view word = Between(text, q, next);
        if (word.size() >= kShortestKeyWord && word.size() <= kLongestKeyWord) {
            for (std::size_t k = 0; k < kKeyCount; ++k) {
                if (at[k] == std::string::npos && word == kKeyWords[k]) {
                    at[k] = q;
                    --left;
                }
            }
        }
        q = next;
    }
}

// The distinct names of a list, numbered from 0 in the order first listed, and the
// shortest and longest of them: a quoted text of any other length is no name, and is not
// looked up. The table's entries come from one growing block, not one allocation each: a
// list of 150,000 distinct names would spend more time in the heap than in the text.
class NameNumbers {
  public:
    explicit NameNumbers(std::size_t most) { numbers_.reserve(most); }

    std::uint32_t Insert(std::string_view name) {
        shortest_ = std::min(shortest_, name.size());
        longest_ = std::max(longest_, name.size());
        return numbers_.try_emplace(name, static_cast<std::uint32_t>(numbers_.size()))
            .first->second;
    }
    // The number of text, or nullptr when it is no name.
    const std::uint32_t* Find(std::string_view text) const {
        if (text.size() < shortest_ || text.size() > longest_)
            return nullptr;
        const auto found = numbers_.find(text);
        return found == numbers_.end() ? nullptr : &found->second;
    }
    std::size_t Count() const { return numbers_.size(); }

  private:
    std::pmr::monotonic_buffer_resource block_;
    std::pmr::unordered_map<std::string_view, std::uint32_t> numbers_{&block_};
    std::size_t shortest_ = SIZE_MAX;
    std::size_t longest_ = 0;
};

// One object of the walk below: where its key is, its first "}" (npos: none, it runs to
// the end of the text), the names it has met, and its own forward searches.
struct ObjectWalk {
    ObjectWalk(std::string_view text, std::size_t keyAt, std::size_t names)
        : keyAt(keyAt),
          end(keyAt == std::string::npos ? keyAt : text.find('}', keyAt)),
          met(keyAt == std::string::npos ? 0 : names),
          unmet(met.size()),
          colons(text, ':'),
          openings(text, '"'),
          closings(text, '"') {}

    // Whether a quote at q can still be a needle it has not met: from its key on, before
    // its "}", while a name is unmet.
    bool Open(std::size_t q) const { return unmet > 0 && keyAt <= q && q < end; }
    bool Done(std::size_t q) const { return unmet == 0 || q >= end; }

    std::size_t keyAt, end;
    std::vector<bool> met;
    std::size_t unmet;
    ForwardFind colons, openings, closings;
};

// Calls found(object, number, value) with what ScanObjectString(manifest, key, name)
// gives, for each object's key and each of the numbered names that it gives a value, in
// one walk over the quotes for every object. A needle ("name" with its quotes) holds no
// quote inside, since no item of an array does, so each occurrence of one is a quote and
// the very next quote with the name between them. The walk takes every quote from the
// first key on as such an opening, and the first time an object meets a name from its key
// on and before its first "}", it reads that name's value with the same colon and quote
// searches as ScanObjectString: searches that only move forward, since the names are met
// in text order. The walk ends once every object has met every name or ended.
template <std::size_t N, typename Found>
void WalkObjects(std::string_view text, ObjectWalk (&objects)[N], const NameNumbers& names,
                 Found found) {
    const auto done = [&objects](std::size_t q) {
        return std::all_of(std::begin(objects), std::end(objects),
                           [q](const ObjectWalk& o) { return o.Done(q); });
    };
    std::size_t q = std::string::npos;
    for (const ObjectWalk& o : objects) q = std::min(q, o.keyAt);
    while (q != std::string::npos && !done(q)) {
        const std::size_t next = QuoteAt(text, q + 1);
        if (next == std::string::npos)
            break;
        const std::uint32_t* number = names.Find(Between(text, q, next));
        for (std::size_t i = 0; number && i < N; ++i) {
            ObjectWalk& o = objects[i];
            if (!o.Open(q) || o.met[*number])
                continue;
            o.met[*number] = true;
            --o.unmet;
            const std::size_t colon = o.colons.From(q);
            const std::size_t q1 = colon == std::string::npos ? colon : o.openings.From(colon);
            const std::size_t q2 = q1 == std::string::npos ? q1 : o.closings.From(q1 + 1);
            // q1 < q2, so the object holding q2 holds q1.
            if (q2 != std::string::npos && q2 <= o.end)
                found(i, *number, text.substr(q1 + 1, q2 - q1 - 1));
        }
        q = next;
    }
}

}  // namespace

ManifestEntry ManifestEntries::operator[](std::size_t i) const {
    const Item& item = items_[i];
    ManifestEntry entry;
    entry.name.assign(text_.data() + item.at, item.length);
    if (!values_.empty()) {
        const Value& value = values_[item.name];
        entry.sha256 = value.sha256;
        entry.sized = value.sized;
        entry.size = value.size;
        entry.pieceSha256 = value.pieceSha256;
    }
    return entry;
}

ManifestEntry ManifestEntries::at(std::size_t i) const {
    if (i >= items_.size())
        throw std::out_of_range("ManifestEntries::at");
    return (*this)[i];
}

ManifestRecord ReadManifest(const std::string& manifest) {
    const std::string_view text(manifest);
    std::size_t keyAt[kKeyCount];
    FindKeys(text, keyAt);
    ManifestRecord record;
    record.version = VersionAt(text, keyAt[kVersion]);
    ManifestEntries& list = record.entries;
    list.text_ = text;
    // The items keep their places in 32 bits (the header); a manifest is at most 1 MiB.
    std::size_t open = 0, close = 0;
    const bool listed = text.size() <= UINT32_MAX && ArrayBounds(text, keyAt[kFiles], open, close);
    // Each item but the last takes two of the array's quotes, so half of them, rounded up,
    // bound the items: made in place once rather than moved at every growth.
    const std::size_t most =
        listed ? (std::count(text.begin() + open, text.begin() + close, '"') + 1) / 2 : 0;
    NameNumbers names(most);
    if (listed) {
        list.items_.reserve(most);
        const auto quoteAt = [text](std::size_t from) { return QuoteAt(text, from); };
        ForEachArrayItem(open, close, quoteAt, [&](std::size_t at, std::size_t length) {
            list.items_.push_back({static_cast<std::uint32_t>(at),
                                   static_cast<std::uint32_t>(length),
                                   names.Insert(std::string_view(text.data() + at, length))});
        });
    }
    if (names.Count() == 0)
        return record;
    // The objects' values by name number, made when the first one is found: a list whose
    // names the objects never give keeps no values.
    ObjectWalk objects[] = {{text, keyAt[kHashes], names.Count()},
                            {text, keyAt[kSizes], names.Count()},
                            {text, keyAt[kPieceHashes], names.Count()}};
    WalkObjects(text, objects, names,
                [&](std::size_t object, std::size_t number, std::string_view found) {
                    if (list.values_.empty())
                        list.values_.resize(names.Count());
                    ManifestEntries::Value& value = list.values_[number];
                    if (object == 0)
                        value.sha256 = found;
                    else if (object == 1)
                        value.sized = ReadSize(found, value.size);
                    else
                        value.pieceSha256 = found;
                });
    return record;
}

bool PieceHashesFit(const ManifestEntry& entry) {
    const std::string_view text = entry.pieceSha256;
    // The length first, so that a long text is never read for a small file.
    return entry.sized && text.size() % kPieceHashDigits == 0 &&
           text.size() / kPieceHashDigits == PieceCount(entry.size) &&
           std::all_of(text.begin(), text.end(), IsHexDigit);
}

std::int32_t ScanVersionNumber(const std::string& manifest) {
    return VersionAt(manifest, manifest.find(kVersionKey));
}

std::vector<std::string> ScanStringArray(const std::string& manifest, const std::string& key) {
    std::vector<std::string> items;
    std::size_t open = 0, close = 0;
    if (ArrayBounds(manifest, manifest.find(key), open, close)) {
        const auto quoteAt = [&manifest](std::size_t from) { return manifest.find('"', from); };
        ForEachArrayItem(open, close, quoteAt, [&](std::size_t at, std::size_t length) {
            items.push_back(manifest.substr(at, length));
        });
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
