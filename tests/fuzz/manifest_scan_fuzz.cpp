// libFuzzer target over the manifest reader. The manifest is whatever a server sends, so
// every byte sequence must read without a read past the text, and ReadManifest must give
// exactly what the single scanners give, which define each piece: the version, the list,
// and the hash, the size and the piece hashes of the first kLookedUp distinct names and
// of the last one.
// The scanners search the whole object once per name, so looking up every name of a
// long list would make each input cost names x size and starve the search; the mutator
// reorders lists freely, so every position is still reached.
#include <cstdint>
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fuzz_require.h"
#include "update/manifest_scan.h"

namespace {

constexpr std::size_t kLookedUp = 8;

// The size ReadManifest gives for the scanned text: 1 to 20 digits within 64 bits.
bool SizeOf(const std::string& text, std::uint64_t& size) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (text.size() == 20 && text > "18446744073709551615")
        return false;
    size = std::stoull(text);
    return true;
}

// Whether value is empty or lies wholly in text.
bool Within(std::string_view value, const std::string& text) {
    return value.empty() || (value.data() >= text.data() &&
                             value.data() + value.size() <= text.data() + text.size());
}

void CheckVersion(std::int32_t version) {
    const std::wstring dotted = VersionNumberText(version);
    REQUIRE(!dotted.empty());
    if (version >= 100)
        REQUIRE(dotted.find(L'.') != std::wstring::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ManifestRecord record = ReadManifest(text);
    REQUIRE(record.version == ScanVersionNumber(text));
    CheckVersion(record.version);

    const std::vector<std::string> names = ScanStringArray(text, "\"files\"");
    REQUIRE(record.entries.size() == names.size());
    std::size_t total = 0;
    // At most kLookedUp + 1 names: a search of a few is cheaper than a tree, and an array
    // on the stack costs no allocation.
    std::array<const std::string*, kLookedUp + 1> looked{};
    std::size_t lookedCount = 0;
    // ScanObjectString's answer lies wholly in the text from its key's first occurrence on:
    // every search after its first starts there. So its first search is made here once
    // for each key, and the scanner is asked about that part of the text, where it gives
    // the same answer without searching again for the key once per name. A text without
    // the key gives no name a value from it, which is checked for every name.
    const std::size_t hashesAt = text.find(kManifestHashesKey);
    const std::size_t sizesAt = text.find(kManifestSizesKey);
    const std::size_t piecesAt = text.find(kManifestPieceHashesKey);
    const bool hashes = hashesAt != std::string::npos;
    const bool sizes = sizesAt != std::string::npos;
    const bool pieces = piecesAt != std::string::npos;
    const std::string fromHashes = hashes ? text.substr(hashesAt) : std::string();
    const std::string fromSizes = sizes ? text.substr(sizesAt) : std::string();
    const std::string fromPieces = pieces ? text.substr(piecesAt) : std::string();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ManifestEntry& entry = record.entries[i];
        REQUIRE(entry.name == names[i]);
        // An item ends at the very next quote, so it can never hold one.
        REQUIRE(entry.name.find('"') == std::string::npos);
        total += entry.name.size() + 2;
        // The hash and the piece hashes point into the text itself.
        REQUIRE(Within(entry.sha256, text));
        REQUIRE(Within(entry.pieceSha256, text));
        REQUIRE(hashes || entry.sha256.empty());
        REQUIRE(sizes || !entry.sized);
        REQUIRE(pieces || entry.pieceSha256.empty());
        // A fit is the size's piece count of hex digests, and never for an unsized entry.
        if (PieceHashesFit(entry)) {
            REQUIRE(entry.sized && entry.pieceSha256.size() == 64 * PieceCount(entry.size));
            REQUIRE(PieceSha256(entry, PieceCount(entry.size) - 1).size() == 64);
        }
        const bool last = i + 1 == names.size();
        if ((lookedCount >= kLookedUp && !last) ||
            std::any_of(looked.begin(), looked.begin() + lookedCount,
                        [&](const std::string* seen) { return *seen == names[i]; }))
            continue;
        looked[lookedCount++] = &names[i];
        if (hashes)
            REQUIRE(entry.sha256 == ScanObjectString(fromHashes, kManifestHashesKey, names[i]));
        if (pieces) {
            REQUIRE(entry.pieceSha256 ==
                    ScanObjectString(fromPieces, kManifestPieceHashesKey, names[i]));
        }
        std::uint64_t expected = 0;
        const bool sized =
            sizes && SizeOf(ScanObjectString(fromSizes, kManifestSizesKey, names[i]), expected);
        REQUIRE(entry.sized == sized);
        REQUIRE(entry.size == (sized ? expected : 0));
    }
    REQUIRE(total <= text.size());
    return 0;
}
