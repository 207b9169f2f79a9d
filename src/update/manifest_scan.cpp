// The manifest scanners, std::string::find over the raw bytes, and the one read of a
// whole manifest, with searches of its own that give the same answers faster (the rules and worked
// examples are in the header).
#include "update/manifest_scan.h"

#include <climits>
#include <cstring>
#include <cstdint>
#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace {

// The product is built for size (-Os), which leaves the small helpers below as calls; on
// a list of 150,000 items the calls cost more than the work inside.
#define TOLBEX_HOT inline __attribute__((always_inline))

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

// Eight bytes of text at p as one word, the first byte lowest (every target of this code
// is little-endian x86).
TOLBEX_HOT std::uint64_t Word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

constexpr std::uint64_t kLowBits = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// The high bit of each byte of word that equals byte, and no other bit: the exact test,
// which carries nothing from one byte into the next.
TOLBEX_HOT std::uint64_t Matches(std::uint64_t word, char byte) {
    const std::uint64_t x = word ^ (kLowBits * static_cast<unsigned char>(byte));
    return ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
}

// The first position at or after from that holds byte (std::string::find's answer),
// eight bytes a step. memchr answers the same, but a list or an object holds quotes a
// few bytes apart, where a call for each costs more than the bytes it reads, and
// Windows' C runtime reads its bytes one at a time.
std::size_t FindByte(std::string_view text, char byte, std::size_t from) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + std::min(from, text.size());
    for (; end - p >= 8; p += 8) {
        if (const std::uint64_t found = Matches(Word(p), byte))
            return static_cast<std::size_t>(p - begin) + __builtin_ctzll(found) / 8;
    }
    for (; p < end; ++p) {
        if (*p == byte)
            return static_cast<std::size_t>(p - begin);
    }
    return std::string::npos;
}

// FindByte's answer for byte, with in count how many bytes before it (from the end of the
// text when there is none) are counted, from from on: one pass for both, eight bytes a step.
std::size_t FindCounting(std::string_view text, char byte, char counted, std::size_t from,
                         std::size_t& count) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + std::min(from, text.size());
    count = 0;
    for (; end - p >= 8; p += 8) {
        const std::uint64_t word = Word(p);
        const std::uint64_t countedBits = Matches(word, counted);
        if (const std::uint64_t found = Matches(word, byte)) {
            // Only the counted bytes below the found one: the bits under its own.
            const std::uint64_t below = (found & (0 - found)) - 1;
            count += (((countedBits & below) >> 7) * kLowBits) >> 56;
            return static_cast<std::size_t>(p - begin) + __builtin_ctzll(found) / 8;
        }
        count += ((countedBits >> 7) * kLowBits) >> 56;  // each bit summed into the top byte
    }
    for (; p < end; ++p) {
        if (*p == byte)
            return static_cast<std::size_t>(p - begin);
        count += *p == counted;
    }
    return std::string::npos;
}

// The first position at or after from that holds byte, found only as far as it is asked
// about: Before(x) tells whether it lies before x, reading at most a few KiB beyond x. Questions
// may go back and forth; the bytes read grow with the furthest x asked, not with the questions.
class LazyFind {
  public:
    LazyFind(std::string_view text, char byte, std::size_t from)
        : text_(text), byte_(byte), scanned_(std::min(from, text.size())) {}

    bool Before(std::size_t x) {
        if (found_ == std::string::npos && scanned_ < x && scanned_ < text_.size()) {
            // A step of at least kAhead bytes: a sweep asks about every quote it passes.
            const std::size_t to = std::min(std::max(x, scanned_ + kAhead), text_.size());
            found_ = FindByte(text_.substr(0, to), byte_, scanned_);
            scanned_ = to;
        }
        return found_ < x;
    }

  private:
    static constexpr std::size_t kAhead = 4096;

    std::string_view text_;
    char byte_;
    std::size_t scanned_;                    // every byte from from up to here is read
    std::size_t found_ = std::string::npos;  // the answer, once read
};

// The first position at or after from that holds byte: FindByte, answered from the last
// search while the questions move forward, so that a run of ever later questions reads
// each byte of the text at most once.
class ForwardFind {
  public:
    ForwardFind(std::string_view text, char byte) : text_(text), byte_(byte) {}

    std::size_t From(std::size_t from) {
        // The last answer stands for every from between the last question and it.
        if (!asked_ || from < from_ || (found_ != std::string::npos && from > found_))
            found_ = FindByte(text_, byte_, from);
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

// The quotes of a text, for questions that move forward: From(from) is the first quote at
// or after from (FindByte's answer). Eight bytes are loaded at a time and each quote in
// them is a bit, so a text of quotes a few bytes apart costs one step per quote and per
// eight bytes rather than one search each. Questions may jump ahead; asking behind the
// last one gives wrong answers.
class QuoteWalk {
  public:
    explicit QuoteWalk(std::string_view text) : text_(text) {}

    TOLBEX_HOT std::size_t From(std::size_t from) {
        if (from >= text_.size())
            return std::string::npos;
        if (from >= base_ + 8 || from < base_) {
            base_ = from;
            Load();
        } else {
            mask_ &= ~std::uint64_t{0} << 8 * (from - base_);
        }
        while (mask_ == 0) {
            base_ += 8;
            if (base_ >= text_.size())
                return std::string::npos;
            Load();
        }
        return base_ + __builtin_ctzll(mask_) / 8;
    }

  private:
    // The quotes of the (up to) eight bytes at base_.
    void Load() {
        const char* const p = text_.data() + base_;
        const std::size_t left = text_.size() - base_;
        if (left >= 8) {
            mask_ = Matches(Word(p), '"');
            return;
        }
        mask_ = 0;
        for (std::size_t i = 0; i < left; ++i) {
            if (p[i] == '"')
                mask_ |= std::uint64_t{0x80} << 8 * i;
        }
    }

    std::string_view text_;
    std::size_t base_ = std::string::npos - 8;  // the first question loads
    std::uint64_t mask_ = 0;
};

// A search for one of the manifest's keys (2 bytes or more). Eight starting positions are
// tested a step: a position is a candidate when its first, second and last bytes are the
// key's, and only a candidate is compared in full. std::string::find, and a skip search
// such as Horspool's, stop at every byte like the key's first or last, and every key
// starts and ends with a quote: in a text of quotes a few bytes apart they stop all the
// time, at a branch that cannot be predicted.
class KeySearch {
  public:
    explicit KeySearch(const char* key) : key_(key) {}

    // The first occurrence of the key in text (std::string::find's answer).
    std::size_t In(std::string_view text) const {
        const std::size_t size = key_.size();
        const char* const key = key_.data();
        const char first = key[0], second = key[1], final = key[size - 1];
        const char* const data = text.data();
        std::size_t at = 0;
        // Every word read lies inside the text.
        for (; at + size - 1 + 8 <= text.size(); at += 8) {
            std::uint64_t candidates = Matches(Word(data + at), first) &
                                       Matches(Word(data + at + 1), second) &
                                       Matches(Word(data + at + size - 1), final);
            for (; candidates != 0; candidates &= candidates - 1) {
                const std::size_t start = at + __builtin_ctzll(candidates) / 8;
                if (std::memcmp(data + start, key, size) == 0)
                    return start;
            }
        }
        const std::size_t rest = text.substr(std::min(at, text.size())).find(key_);
        return rest == std::string::npos ? rest : at + rest;
    }

  private:
    std::string_view key_;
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

// The array after the key at keyAt: the position of its "[" and that of its first "]",
// or the text's size when it has none (it then runs to the end of the text). False when
// the key or the "[" is missing. find(byte, from) is std::string::find's answer.
template <typename Find>
bool ArrayBounds(std::size_t size, std::size_t keyAt, Find find, std::size_t& open,
                 std::size_t& close) {
    if (keyAt == std::string::npos)
        return false;
    open = find('[', keyAt);
    if (open == std::string::npos)
        return false;
    close = find(']', open);
    if (close == std::string::npos)
        close = size;
    return true;
}

// Calls item(at, length) for each item of the array between open and close, in order,
// by the rules of ScanStringArray (the header): at is the position of its first byte.
// quoteAt(from) is the first quote at or after from, asked with ever later from.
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

// The distinct names of a list, each with a number from 0 in the order first listed, and
// found again by their text: an open-addressed table kept at most half full, which grows
// with the distinct names, not with the list. Insert and Find cost the length of the text.
// The names are pieces of one text below 4 GiB, and a slot keeps where its name lies, so
// that the table is the only block the names take (16 bytes a slot).
class NameNumbers {
  public:
    static constexpr std::size_t kNone = std::string::npos;

    explicit NameNumbers(std::string_view text) : text_(text) {}

    // The number of name, a piece of the text, given the next one when it is new.
    std::size_t Insert(std::string_view name) {
        if (2 * (count_ + 1) > slots_.size())
            Grow();
        const std::uint32_t hash = Hash(name);
        std::size_t at = hash & (slots_.size() - 1);
        for (; slots_[at].number != kEmpty; at = (at + 1) & (slots_.size() - 1)) {
            if (Holds(slots_[at], hash, name))
                return slots_[at].number;
        }
        slots_[at] = Slot{hash, static_cast<std::uint32_t>(count_),
                          static_cast<std::uint32_t>(name.data() - text_.data()),
                          static_cast<std::uint32_t>(name.size())};
        lengths_ |= LengthBit(name.size());
        return count_++;
    }

    // The number of text, or kNone when it is not one of the names. A text of a length no
    // name has is answered without hashing it.
    std::size_t Find(std::string_view text) const {
        if (!MayHoldLength(text.size()))
            return kNone;
        const std::uint32_t hash = Hash(text);
        for (std::size_t at = hash & (slots_.size() - 1); slots_[at].number != kEmpty;
             at = (at + 1) & (slots_.size() - 1)) {
            if (Holds(slots_[at], hash, text))
                return slots_[at].number;
        }
        return kNone;
    }

    std::size_t Count() const { return count_; }

  private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    struct Slot {
        std::uint32_t hash;
        std::uint32_t number;  // kEmpty in a free slot
        std::uint32_t at;      // the name's place in the text
        std::uint32_t length;
    };

    // Eight bytes a step, each mixed in by a multiplication; a call of std::hash would cost
    // more than the short names it hashes.
    TOLBEX_HOT static std::uint32_t Hash(std::string_view text) {
        constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15u;
        std::uint64_t hash = text.size() * kOdd;
        const char* p = text.data();
        std::size_t left = text.size();
        for (; left >= 8; p += 8, left -= 8) hash = (hash ^ Word(p)) * kOdd;
        std::uint64_t tail = 0;
        for (std::size_t i = 0; i < left; ++i)
            tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << 8 * i;
        hash = (hash ^ tail) * kOdd;
        return static_cast<std::uint32_t>(hash ^ hash >> 32);
    }
    // One bit for each length below 63, the last one for every longer length.
    static std::uint64_t LengthBit(std::size_t length) {
        return std::uint64_t{1} << std::min<std::size_t>(length, 63);
    }
    bool MayHoldLength(std::size_t length) const { return (lengths_ & LengthBit(length)) != 0; }
    TOLBEX_HOT bool Holds(const Slot& slot, std::uint32_t hash, std::string_view text) const {
        if (slot.hash != hash || slot.length != text.size())
            return false;
        // Names are mostly a few bytes, shorter than a call of memcmp is worth.
        const char* const name = text_.data() + slot.at;
        if (slot.length > 16)
            return std::memcmp(name, text.data(), slot.length) == 0;
        for (std::size_t i = 0; i < slot.length; ++i) {
            if (name[i] != text[i])
                return false;
        }
        return true;
    }
    void Grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()), Slot{0, kEmpty, 0, 0});
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.number == kEmpty)
                continue;
            std::size_t at = slot.hash & (slots_.size() - 1);
            while (slots_[at].number != kEmpty) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }

    std::string_view text_;
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::uint64_t lengths_ = 0;  // LengthBit of every name
};

// Calls found(number, value) with what ScanObjectString(manifest, key, name) gives for
// each of the numbered names that it gives a value, in one sweep, for the key at keyAt.
// A needle ("name" with its quotes) holds no quote inside, since no item of an array
// does, so each occurrence of one is a quote and the very next quote with the name
// between them. The sweep takes every quote from the key on as such an opening, up to
// the object's first "}", and the first time it meets a name it reads that name's value
// with the same colon and quote searches as ScanObjectString: searches that only move
// forward, since the names are met in text order. met is the sweep's scratch, a flag for
// each name, kept between sweeps so that a read makes it once.
template <typename Found>
void SweepObject(std::string_view text, std::size_t keyAt, const NameNumbers& names,
                 std::vector<bool>& met, Found found) {
    if (keyAt == std::string::npos || names.Count() == 0)
        return;
    // The object's first "}", read only as far as the sweep goes: a sweep that has met
    // every name stops without reading the rest of the object for it.
    LazyFind end(text, '}', keyAt);

    met.assign(met.size(), false);
    std::size_t unmet = names.Count();
    ForwardFind colons(text, ':'), openings(text, '"'), closings(text, '"');
    QuoteWalk quotes(text);
    for (std::size_t q = keyAt; unmet > 0 && !end.Before(q + 1);) {
        const std::size_t next = quotes.From(q + 1);
        if (next == std::string::npos)
            break;
        const std::size_t number = names.Find(std::string_view(text.data() + q + 1, next - q - 1));
        if (number != NameNumbers::kNone) {
            if (met.empty())
                met.resize(names.Count());
            if (!met[number]) {
                met[number] = true;
                --unmet;
                const std::size_t colon = colons.From(q);
                const std::size_t q1 = colon == std::string::npos ? colon : openings.From(colon);
                const std::size_t q2 = q1 == std::string::npos ? q1 : closings.From(q1 + 1);
                // q1 < q2, so the object holding q2 holds q1.
                if (q2 != std::string::npos && !end.Before(q2))
                    found(number, text.substr(q1 + 1, q2 - q1 - 1));
            }
        }
        q = next;
    }
}

#undef TOLBEX_HOT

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
    }
    return entry;
}

ManifestEntry ManifestEntries::at(std::size_t i) const {
    if (i >= items_.size())
        throw std::out_of_range("ManifestEntries::at");
    return (*this)[i];
}

ManifestRecord ReadManifest(const std::string& manifest) {
    static const KeySearch version(kVersionKey), files(kManifestFilesKey),
        hashesKey(kManifestHashesKey), sizesKey(kManifestSizesKey);
    const std::string_view text(manifest);
    ManifestRecord record;
    record.version = VersionAt(manifest, version.In(text));
    ManifestEntries& list = record.entries;
    list.text_ = text;
    NameNumbers names(text);
    // The items keep their places in 32 bits (the header); a manifest is at most 1 MiB.
    const std::size_t filesAt = text.size() > UINT32_MAX ? std::string::npos : files.In(text);
    const std::size_t open = filesAt == std::string::npos ? filesAt : FindByte(text, '[', filesAt);
    if (open != std::string::npos) {
        // ArrayBounds' close, and the array's quotes counted on the way. Each item but the
        // last takes two of them, so half, rounded up, bound the items: they are made in
        // place once rather than moved at every growth, which for a list of 150,000 names
        // would write and fault in twice the memory.
        std::size_t quotes = 0;
        std::size_t close = FindCounting(text, ']', '"', open, quotes);
        if (close == std::string::npos)
            close = text.size();
        list.items_.reserve((quotes + 1) / 2 + 1);
        QuoteWalk walk(text);
        const auto quoteAt = [&walk](std::size_t from) { return walk.From(from); };
        ForEachArrayItem(open, close, quoteAt, [&](std::size_t at, std::size_t length) {
            list.items_.push_back({static_cast<std::uint32_t>(at),
                                   static_cast<std::uint32_t>(length),
                                   static_cast<std::uint32_t>(
                                       names.Insert(std::string_view(text.data() + at, length)))});
        });
    }
    // The objects' values by name number, made when the first one is found: a list whose
    // names the objects never give keeps no values.
    const auto valueOf = [&list, &names](std::size_t number) -> ManifestEntries::Value& {
        if (list.values_.empty())
            list.values_.resize(names.Count());
        return list.values_[number];
    };
    std::vector<bool> met;
    SweepObject(text, hashesKey.In(text), names, met,
                [&](std::size_t number, std::string_view hash) { valueOf(number).sha256 = hash; });
    SweepObject(text, sizesKey.In(text), names, met,
                [&](std::size_t number, std::string_view size) {
                    ManifestEntries::Value& value = valueOf(number);
                    value.sized = ReadSize(size, value.size);
                });
    return record;
}

std::int32_t ScanVersionNumber(const std::string& manifest) {
    return VersionAt(manifest, manifest.find(kVersionKey));
}

std::vector<std::string> ScanStringArray(const std::string& manifest, const std::string& key) {
    const auto find = [&manifest](char byte, std::size_t from) {
        return manifest.find(byte, from);
    };
    std::vector<std::string> items;
    std::size_t open = 0, close = 0;
    if (ArrayBounds(manifest.size(), manifest.find(key), find, open, close)) {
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
