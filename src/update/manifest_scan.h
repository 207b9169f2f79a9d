// Reading the manifest's raw bytes by landmarks (platform-free). The manifest is never
// parsed as JSON: the signature covers its exact bytes, and each value is found by
// searching for its quoted key and the next colon, bracket, brace or quote. A run reads
// its manifest once with ReadManifest; the single scanners define what it gives.
//
// Every search runs over the raw bytes, so NUL and bytes above 0x7F are ordinary bytes
// and nothing relies on a terminator. Only the first occurrence of a key counts, even
// one inside a value, and keys are case-sensitive. None of the scanners fails: a missing
// value gives 0, an empty list or an empty text. Any thread; no state kept.
//
// The worked manifest of release 3.0.0, as the release tool writes it (on more lines):
//   {"version": 300, "files": ["tolbex_core.dll", "tolbex.ini"],
//    "sha256": {"tolbex_core.dll": "a8ae...7c8e", "tolbex.ini": "7ce1...393c"},
//    "sizes": {"tolbex_core.dll": "64", "tolbex.ini": "64"},
//    "piece_sha256": {"tolbex_core.dll": "a8ae...7c8e", "tolbex.ini": "7ce1...393c"}}
// gives version 300 ("3.0.0"), the files tolbex_core.dll and tolbex.ini, and each one's
// hash text, signed size and piece hashes: a file of 64 bytes is one piece, whose hash is
// the file's own. Line breaks and the order of the keys change nothing, and a manifest
// with only the first three keys (as releases were first made) reads the same but for
// the sizes and piece hashes it lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_sizes.h"
#include "common/types.h"

// The number after "version": atoi from the first colon after the key (which need not
// follow it directly), skipping ASCII white space and taking one sign. Unlike atoi it is
// defined beyond the 32-bit range: the value saturates at INT32_MAX or INT32_MIN.
// 0 when the key or a colon after it is missing, or when no digit follows.
//   "version": 300               -> 300
//   "version": -4x               -> -4
//   "version": 2.9               -> 2
//   "version": "3.0.0"           -> 0 (a quote is no digit)
//   "version": - 5               -> 0
//   "version": 99999999999       -> 2147483647
//   "version" junk , more : 42   -> 42
std::int32_t ScanVersionNumber(const std::string& manifest);

// The quoted strings of the array after key (key with its quotes, e.g. "\"files\""):
// from the first "[" after the key up to the first "]" after that, or to the end of the
// text when there is none. Empty when the key or the "[" is missing. A backslash escapes
// nothing, and an item without its closing quote is dropped with everything after it.
// The next opening quote is looked for from the byte after the last item's closing
// quote, so two items need a byte between them.
//   ["a", "b"]        -> a, b
//   ["a","b"]         -> a, b
//   ["a""b"]          -> a (no byte between the items)
//   ["a"xx;;"b"]      -> a, b
//   ["a]b", "c"]      -> a]b (its "]" ends the array; the item is read to its quote)
//   ["a", "b          -> a
std::vector<std::string> ScanStringArray(const std::string& manifest, const std::string& key);

// The quoted value of "name" in the object after key: the first "name" (exactly, with
// its quotes, case-sensitive) after the key, then the first colon after it, then the
// next quoted text. The object ends at the first "}" after the key, nested or not;
// nothing at or behind it is found. Empty when any piece is missing, which an empty
// value "" cannot be told from.
//   {"a": "0123"}                  name a  -> 0123
//   {"tolbex.ini": "0123"}         name TOLBEX.INI -> "" (case-sensitive)
//   {"n": {"x": "1"}, "a": "0123"} name a  -> "" (the first "}" closed the object)
//   {"a": "01}23"}                 name a  -> ""
//   {"a" junk : junk "0123"}       name a  -> 0123
//   {"a": 5, "b": "0123"}          name a  -> b (the next quoted text after the colon)
std::string ScanObjectString(const std::string& manifest, const std::string& key,
                             const std::string& name);

// The manifest's keys.
inline constexpr char kManifestFilesKey[] = "\"files\"";
inline constexpr char kManifestHashesKey[] = "\"sha256\"";
// The signed byte count of each file, as decimal text, in an object of its own that the
// release tool writes after "sha256":  "sizes": {"tolbex.ini": "1234", ...}. Installers
// that do not know it never look for it: every other key is found at its first
// occurrence, and none of them occurs in it.
inline constexpr char kManifestSizesKey[] = "\"sizes\"";
// The SHA-256 of each 1 MiB piece of each file (kHashedPieceBytes, common/file_sizes.h),
// as lowercase hex digests run together, 64 digits a piece in file order, in an object the
// release tool writes after "sizes":  "piece_sha256": {"tolbex_core.dll": "<64 x n>", ...}.
// Older installers never look for it either: it comes after every other key's first
// occurrence, and "sha256" with its quotes does not occur in "piece_sha256" (an
// underscore, not a quote, stands before the word). A release of 1 GiB adds 64 KiB.
inline constexpr char kManifestPieceHashesKey[] = "\"piece_sha256\"";

// One listed file: its name exactly as the manifest spells it, the hash text the
// "sha256" object gives it (empty when none), its signed size when the "sizes" object
// gives one that is 1 to 20 decimal digits within 64 bits ("0123" is 123; "", "12a",
// "-1", " 5" and "18446744073709551616" give none), and the text the "piece_sha256"
// object gives it (empty when none; PieceHashesFit says whether it can be used). The
// texts are views into the manifest text the entry was read from: many names can share
// one long value, and a copy for each would make the entries grow with names x size.
struct ManifestEntry {
    std::string name;
    std::string_view sha256;
    bool sized = false;
    std::uint64_t size = 0;
    std::string_view pieceSha256 = {};
};

// Whether entry's piece hashes can be used: it is sized, and its piece text is exactly 64
// hex digits (either case) for each of the PieceCount(size) pieces. An entry whose piece
// hashes do not fit (none, too short or long for its size, not hex, no signed size) is
// treated by the installer as having none: its whole-file SHA-256 still guards it, and
// only the naming of a damaged piece is lost. The publisher's check refuses such a file,
// since the release tool never writes one.
//   size 64,        64 hex digits           -> fits
//   size 1048577,   128 hex digits          -> fits (two pieces)
//   size 1048577,   64 hex digits           -> does not fit
//   not sized,      64 hex digits           -> does not fit
//   size 64,        63 hex digits and a "g" -> does not fit
bool PieceHashesFit(const ManifestEntry& entry);

// The hex text of piece number piece of an entry whose piece hashes fit (PieceHashesFit),
// piece < PieceCount(entry.size): 64 digits, a view into the manifest text.
inline std::string_view PieceSha256(const ManifestEntry& entry, std::size_t piece) {
    return entry.pieceSha256.substr(64 * piece, 64);
}

struct ManifestRecord;

// The "files" list of a manifest in order, each name with what the objects give it. It
// holds where each name lies in the manifest text and what the objects give each
// distinct name once, and makes an entry when one is asked for: a hostile list of 150,000
// items then takes a few MiB, not one 80-byte entry each written at the read. Asking
// costs no search. The text must outlive the list unchanged.
class ManifestEntries {
  public:
    // Gives the entries by value, in list order.
    class Iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ManifestEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = ManifestEntry;

        Iterator(const ManifestEntries* list, std::size_t at) : list_(list), at_(at) {}
        ManifestEntry operator*() const { return (*list_)[at_]; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

      private:
        const ManifestEntries* list_;
        std::size_t at_;
    };

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // Entry i (i < size()).
    ManifestEntry operator[](std::size_t i) const;
    // Entry i, or std::out_of_range.
    ManifestEntry at(std::size_t i) const;
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, items_.size()); }

  private:
    friend ManifestRecord ReadManifest(const std::string& manifest);

    // A listed name: where it lies in the text, and the number of its distinct name. A
    // manifest is at most 1 MiB, so 32 bits hold each: 12 bytes an item (ReadManifest
    // makes no list of a text of 4 GiB or more).
    struct Item {
        std::uint32_t at;
        std::uint32_t length;
        std::uint32_t name;
    };
    // What the objects give a distinct name.
    struct Value {
        std::string_view sha256;
        bool sized = false;
        std::uint64_t size = 0;
        std::string_view pieceSha256;
    };

    std::string_view text_;
    std::vector<Item> items_;
    std::vector<Value> values_;  // by name number; empty when the objects give no name any
};

// Everything a run takes from a manifest, read once: the version (ScanVersionNumber) and
// the "files" list in order (ScanStringArray), each name with the hash, the size and the
// piece hashes that ScanObjectString finds under it in "sha256", "sizes" and
// "piece_sha256".
struct ManifestRecord {
    std::int32_t version = 0;
    ManifestEntries entries;
};

// The record of a manifest, exactly as the scanners above give each piece, in time
// proportional to the text whatever its shape: the keys are found in one walk over the
// text's quotes, and the names are looked up in the three objects in one more walk over
// their quoted texts, rather than one search of the whole object per name. The record's
// entries point into manifest, which must outlive the record unchanged. A text of 4 GiB
// or more, which no manifest is (the installer and check take at most 1 MiB), gives the
// version and an empty list. Any thread; never fails.
ManifestRecord ReadManifest(const std::string& manifest);

// The dotted text of a version number: the last two digits are the minor and patch
// numbers, the rest the major. Below 100 there is no dotted form.
//   299 -> 2.9.9   300 -> 3.0.0   1015 -> 10.1.5   99 -> 99   -4 -> -4
WideString VersionNumberText(std::int32_t number);

// The same text as VersionNumberText in a fixed array, so that it can be made at compile
// time: the installer's own version text is made from its number (update/current_version.h).
// The longest text is 12 units, "21474836.4.7".
struct VersionText {
    wchar_t units[16] = {};
};

namespace version_text_detail {
// Appends the decimal digits of value at text[length].
constexpr void AppendDecimal(wchar_t* text, std::size_t& length, std::uint32_t value) {
    wchar_t digits[10] = {};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) text[length++] = digits[--count];
}
}  // namespace version_text_detail

constexpr VersionText MakeVersionText(std::int32_t number) {
    using version_text_detail::AppendDecimal;
    VersionText text;
    std::size_t length = 0;
    if (number < 100) {
        if (number < 0)
            text.units[length++] = L'-';
        // The magnitude in unsigned arithmetic, which holds that of INT32_MIN too.
        const std::uint32_t magnitude = number < 0 ? 0u - static_cast<std::uint32_t>(number)
                                                   : static_cast<std::uint32_t>(number);
        AppendDecimal(text.units, length, magnitude);
        return text;
    }
    const auto value = static_cast<std::uint32_t>(number);
    AppendDecimal(text.units, length, value / 100);
    text.units[length++] = L'.';
    AppendDecimal(text.units, length, value / 10 % 10);
    text.units[length++] = L'.';
    AppendDecimal(text.units, length, value % 10);
    return text;
}
