// The manifest scanners on raw bytes: the worked release-3.0.0 manifest, then the byte
// rules a hostile or careless server can reach (atoi saturation, the two-byte gap
// between array items, the first "}" closing the object).
#include "update/manifest_scan.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using Items = std::vector<std::string>;
using namespace std::string_literals;

const std::string kCoreHash = "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e";
const std::string kIniHash = "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c";
const std::string kRelease300 =
    "{\"version\": 300, \"files\": [\"tolbex_core.dll\", \"tolbex.ini\"], \"sha256\": "
    "{\"tolbex_core.dll\": \"" +
    kCoreHash + "\", \"tolbex.ini\": \"" + kIniHash + "\"}}";

TEST(ManifestScan, ReadsTheWorkedRelease300Manifest) {
    EXPECT_EQ(ScanVersionNumber(kRelease300), 300);
    EXPECT_EQ(VersionNumberText(ScanVersionNumber(kRelease300)), L"3.0.0");
    EXPECT_EQ(ScanStringArray(kRelease300, "\"files\""), (Items{"tolbex_core.dll", "tolbex.ini"}));
    EXPECT_EQ(ScanObjectString(kRelease300, "\"sha256\"", "tolbex_core.dll"), kCoreHash);
    EXPECT_EQ(ScanObjectString(kRelease300, "\"sha256\"", "tolbex.ini"), kIniHash);
}

TEST(ManifestScan, LineBreaksAndKeyOrderChangeNothing) {
    const std::string spread = "{\r\n  \"sha256\": {\r\n    \"tolbex.ini\": \"" + kIniHash +
                               "\"\r\n  },\r\n  \"files\": [\r\n    \"tolbex.ini\"\r\n  ],\r\n"
                               "  \"version\":\r\n    301\r\n}\r\n";
    EXPECT_EQ(ScanVersionNumber(spread), 301);
    EXPECT_EQ(ScanStringArray(spread, "\"files\""), Items{"tolbex.ini"});
    EXPECT_EQ(ScanObjectString(spread, "\"sha256\"", "tolbex.ini"), kIniHash);
}

// The release tool's signed sizes and piece hashes follow the hashes in objects of their
// own: the scanners that older installers use read such a manifest exactly as they read
// the one without, and the entries carry a size only where it is plain decimal within 64
// bits, and the piece hashes as the text gives them.
TEST(ManifestScan, SizesAndPieceHashesChangeNothingForTheOtherScanners) {
    const std::string corePieces(8 * 64, 'c');  // 8 MiB: eight pieces
    const std::string released =
        kRelease300.substr(0, kRelease300.size() - 1) +
        ", \"sizes\": {\"tolbex_core.dll\": \"8388608\", \"tolbex.ini\": \"0064\"}, "
        "\"piece_sha256\": {\"tolbex_core.dll\": \"" +
        corePieces + "\", \"tolbex.ini\": \"" + kIniHash + "\"}}";
    EXPECT_EQ(ScanVersionNumber(released), 300);
    EXPECT_EQ(ScanStringArray(released, "\"files\""), (Items{"tolbex_core.dll", "tolbex.ini"}));
    EXPECT_EQ(ScanObjectString(released, "\"sha256\"", "tolbex_core.dll"), kCoreHash);
    EXPECT_EQ(ScanObjectString(released, "\"sha256\"", "tolbex.ini"), kIniHash);

    const ManifestRecord record = ReadManifest(released);
    const ManifestEntries& entries = record.entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "tolbex_core.dll");
    EXPECT_EQ(entries[0].sha256, kCoreHash);
    EXPECT_TRUE(entries[0].sized);
    EXPECT_EQ(entries[0].size, 8388608u);
    EXPECT_EQ(entries[0].pieceSha256, corePieces);
    EXPECT_TRUE(PieceHashesFit(entries[0]));
    EXPECT_TRUE(entries[1].sized);
    EXPECT_EQ(entries[1].size, 64u);
    EXPECT_EQ(entries[1].pieceSha256, kIniHash);  // one piece: the file's own hash
    EXPECT_TRUE(PieceHashesFit(entries[1]));
    const ManifestEntry plain = ReadManifest(kRelease300).entries[0];
    EXPECT_FALSE(plain.sized);
    EXPECT_TRUE(plain.pieceSha256.empty());
    EXPECT_FALSE(PieceHashesFit(plain));

    const struct {
        const char* text;
        bool sized;
        std::uint64_t size;
    } sizes[] = {{"1", true, 1},
                 {"18446744073709551615", true, UINT64_MAX},
                 {"18446744073709551616", false, 0},
                 {"", false, 0},
                 {"12a", false, 0},
                 {"-1", false, 0},
                 {" 5", false, 0},
                 {"000000000000000000001", false, 0}};
    for (const auto& c : sizes) {
        const std::string manifest =
            "{\"files\": [\"a\"], \"sizes\": {\"a\": \"" + std::string(c.text) + "\"}}";
        const ManifestEntry entry = ReadManifest(manifest).entries.at(0);
        EXPECT_EQ(entry.sized, c.sized) << c.text;
        EXPECT_EQ(entry.size, c.size) << c.text;
    }
}

// Piece hashes are used only when they fit the signed size exactly: 64 hex digits for
// each 1 MiB piece, the last one shorter. Anything else counts as none.
TEST(ManifestScan, PieceHashesFitOnlyTheirSignedSize) {
    const std::string a(64, 'a'), b(64, 'B');
    const std::uint64_t mib = 1048576;
    const struct {
        bool sized;
        std::uint64_t size;
        std::string text;
        bool fits;
    } cases[] = {
        {true, 64, a, true},
        {true, mib, a, true},          // exactly one piece
        {true, mib + 1, a + b, true},  // a second piece of one byte; either letter case
        {true, 5 * mib / 2, a + a + a, true},
        {true, mib + 1, a, false},   // a piece short
        {true, 64, a + a, false},    // a piece too many
        {true, 64, a + "0", false},  // not whole digests
        {true, 64, a.substr(1) + "g", false},
        {true, 64, "", false},         // none
        {false, 0, a, false},          // no signed size to cut by
        {true, 0, a, true},            // an empty file is one empty piece
        {true, UINT64_MAX, a, false},  // no count overflows
    };
    for (const auto& c : cases) {
        ManifestEntry entry;
        entry.sized = c.sized;
        entry.size = c.size;
        entry.pieceSha256 = c.text;
        EXPECT_EQ(PieceHashesFit(entry), c.fits) << c.size << " / " << c.text;
    }
    ManifestEntry two;
    two.sized = true;
    two.size = mib + 1;
    const std::string text = a + b;
    two.pieceSha256 = text;
    EXPECT_EQ(PieceSha256(two, 0), a);
    EXPECT_EQ(PieceSha256(two, 1), b);
}

TEST(ManifestScan, VersionReadsLikeAtoiWithSaturation) {
    const struct {
        std::string text;
        std::int32_t version;
    } cases[] = {
        {"{\"version\": 300}", 300},
        {"{\"version\":-4}", -4},
        {"{\"version\": +12}", 12},
        {"{\"version\": 2.9}", 2},
        {"{\"version\": \"3.0.0\"}", 0},
        {"{\"version\": \t\n\v\f\r 299}", 299},
        {"{\"version\": - 5}", 0},
        {"{\"version\": }", 0},
        {"{\"version\": 2147483647}", 2147483647},
        {"{\"version\": 2147483648}", 2147483647},
        {"{\"version\": 99999999999999999999999}", 2147483647},
        {"{\"version\": -2147483648}", INT32_MIN},
        {"{\"version\": -2147483649}", INT32_MIN},
        {"{\"version\": 000000000000000000000300}", 300},
        {"{\"Version\": 300}", 0},
        {"{\"files\": []}", 0},
        {"\"version\"", 0},  // no colon anywhere after the key
        {"\"versio", 0},     // shorter than the key
        {"", 0},
        {"\"version\"\0: 7"s, 7},                        // NUL is an ordinary byte
        {"{\"version\": 300", 300},                      // digits up to the end of the text
        {"\"a\": \"version\": 5, \"version\": 300", 5},  // the first occurrence wins
        {"\"version\" junk , more : 42", 42},            // the colon need not be next
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScanVersionNumber(c.text), c.version) << c.text;
    }
}

TEST(ManifestScan, StringArrayCases) {
    const struct {
        std::string text;
        Items items;
    } cases[] = {
        {"{\"files\": []}", {}},
        {"{\"files\": 3}", {}},  // no "[" after the key
        {"{\"other\": [\"a\"]}", {}},
        {"{\"files\": [\"\", \"a\"]}", {"", "a"}},
        {"{\"files\": [\"a\" \"b\"\t\"c\"]}", {"a", "b", "c"}},
        {"{\"files\": [\"a\"xx;;\"b\"]}", {"a", "b"}},
        // One byte between the items is needed: the search restarts two bytes on.
        {"{\"files\": [\"a\"\"b\"]}", {"a"}},
        {"{\"files\": [\"a\",\"b\"]}", {"a", "b"}},
        // The bracket may stand anywhere after the key.
        {"{\"files\": \"x\" : [\"a\"]}", {"a"}},
        // A backslash escapes nothing; the unterminated "]} after b is dropped.
        {"{\"files\" [\"a\\\"b\"]}", {"a\\"}},
        // An item opened before the first "]" is read to its quote, then scanning stops.
        {"{\"files\": [\"a]b\", \"c\"]}", {"a]b"}},
        // Without a "]" every quoted string up to the end counts.
        {"{\"files\": [\"a\", \"sha256\": {\"a\": \"h\"}}", {"a", "sha256", "a", "h"}},
        // An unterminated item is dropped; the items before it are kept.
        {"{\"files\": [\"a\", \"b", {"a"}},
        {"{\"files\": [\"tolbex.ini\0x\", \"\xe9\"]}"s, {"tolbex.ini\0x"s, "\xe9"}},
        // Only the first occurrence of the key is looked at, even inside a value.
        {"{\"a\": \"files\", \"b\": [\"x\"], \"files\": [\"real\"]}", {"x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScanStringArray(c.text, "\"files\""), c.items) << c.text;
    }
}

struct ObjectCase {
    std::string text;
    std::string name;
    std::string value;
};

const std::string kObjectHash = "0123";
const ObjectCase kObjectCases[] = {
    {"{\"sha256\": {\"a\": \"0123\"}}", "a", kObjectHash},
    {"{\"sha256\": {\"a\": \"\"}}", "a", ""},  // empty looks like missing
    {"{\"sha256\": {\"b\": \"0123\"}}", "a", ""},
    {"{\"sha256\": {\"tolbex.ini\": \"0123\"}}", "TOLBEX.INI", ""},   // case-sensitive
    {"{\"sha256\": {\"xtolbex.ini\": \"0123\"}}", "tolbex.ini", ""},  // no partial name
    {"{\"sha256\": {\"tolbex.ini.oud\": \"0123\"}}", "tolbex.ini", ""},
    // The first "}" after the key closes the object: nothing behind it is found.
    {"{\"sha256\": {\"n\": {\"x\": \"1\"}, \"a\": \"0123\"}}", "a", ""},
    {"{\"sha256\": {\"a\": \"01}23\"}}", "a", ""},
    // Without any "}" the object has no end.
    {"{\"sha256\": {\"a\": \"0123\"", "a", kObjectHash},
    {"{\"sha256\": {\"a\": \"0123", "a", ""},     // no closing quote
    {"{\"sha256\": {\"a\" \"0123\"}}", "a", ""},  // no colon: none anywhere after
    // The colon need not follow directly, and the value is the next quoted text.
    {"{\"sha256\": {\"a\" junk : junk \"0123\"}}", "a", kObjectHash},
    {"{\"sha256\": {\"a\": 5, \"b\": \"0123\"}}", "a", "b"},
    // The entry is searched from the key on, not inside the object only.
    {"{\"sha256\": \"a\": \"0123\"}", "a", kObjectHash},
    {"{\"a\": \"9999\", \"sha256\": {\"a\": \"0123\"}}", "a", kObjectHash},
    {"{\"sha256\": {\"a\": \" 0123 \"}}", "a", " 0123 "},
    {"{\"sha256\"}", "a", ""},
    {"{\"files\": [\"a\"]}", "a", ""},
    {"{\"sha256\": {\"\": \"0123\"}}", "", kObjectHash},
};

TEST(ManifestScan, ObjectStringCases) {
    for (const auto& c : kObjectCases) {
        EXPECT_EQ(ScanObjectString(c.text, "\"sha256\"", c.name), c.value)
            << c.text << " / " << c.name;
    }
}

// ReadManifest gives each listed name what ScanObjectString gives it. The list stands
// before the object, where no search from the object's key can see it.
TEST(ManifestScan, ReadManifestFindsWhatTheScannerFinds) {
    for (const auto& c : kObjectCases) {
        const std::string text = "\"files\": [\"" + c.name + "\"], " + c.text;
        const ManifestRecord record = ReadManifest(text);
        ASSERT_EQ(record.entries.size(), 1u) << text;
        EXPECT_EQ(record.entries[0].sha256, c.value) << text;
    }
}

// ReadManifest's record of text holds what the single scanners give each piece.
void ExpectScannersAnswers(const std::string& text) {
    const ManifestRecord record = ReadManifest(text);
    EXPECT_EQ(record.version, ScanVersionNumber(text)) << text;
    const Items names = ScanStringArray(text, "\"files\"");
    ASSERT_EQ(record.entries.size(), names.size()) << text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ManifestEntry& entry = record.entries[i];
        EXPECT_EQ(entry.name, names[i]) << text;
        EXPECT_EQ(entry.sha256, ScanObjectString(text, "\"sha256\"", names[i])) << text;
        EXPECT_EQ(entry.pieceSha256, ScanObjectString(text, "\"piece_sha256\"", names[i])) << text;
        // The texts below write their sizes as short plain numbers, if at all (the bounds of
        // a size are the sizes table's): a value that is no number gives no size.
        const std::string size = ScanObjectString(text, "\"sizes\"", names[i]);
        const bool number = !size.empty() && size.find_first_not_of("0123456789") == size.npos;
        EXPECT_EQ(entry.sized, number) << text << " / " << names[i];
        if (entry.sized) {
            EXPECT_EQ(std::to_string(entry.size), size) << text;
        }
    }
}

// Shapes where one walk must still give each name its own first occurrence: a name
// listed twice, a name that is a prefix of another, names met in another order than
// listed, several names before one colon (they share the value after it), a name that
// is the key itself, and a name whose first occurrence is cut by the closing brace.
const std::string kSharedLandmarks[] = {
    "{\"files\": [\"a\", \"ab\", \"a\"], \"sha256\": {\"ab\": \"1\", \"a\": \"2\"}}",
    "{\"files\": [\"b\", \"a\"], \"sha256\": {\"a\": \"1\", \"b\": \"2\"}}",
    "{\"files\": [\"a\", \"b\", \"c\"], \"sha256\": {\"a\" \"b\" \"c\" : \"v\"}}",
    "{\"files\": [\"sha256\", \"a\"], \"sha256\": {\"a\": \"1\"}}",
    "{\"files\": [\"x}y\", \"y\"], \"sha256\": {\"x}y\": \"1\", \"y\": \"2\"}}",
    "{\"files\": [\"a:b\"], \"sha256\": {\"a:b\" \"1\"}}",
    "{\"files\": [\"a\", \"b\"], \"sizes\": {\"b\": \"7\" \"a\": \"9\"}, "
    "\"sha256\": {\"a\": \"1\"",
    // "sha256" with its quotes is not in "piece_sha256": the hashes are the later object's.
    "{\"files\": [\"a\"], \"piece_sha256\": {\"a\": \"p\"}, \"sha256\": {\"a\": \"h\"}}",
    // The three objects open at once, with no "}": each is read from its own key on.
    "{\"files\": [\"a\", \"b\"], \"sha256\": {\"sizes\": {\"a\": \"5\", \"piece_sha256\": "
    "{\"b\": \"p\" \"a\": \"q\"",
};

TEST(ManifestScan, ReadManifestMatchesTheScannersOnSharedLandmarks) {
    for (const std::string& text : kSharedLandmarks) ExpectScannersAnswers(text);
    ExpectScannersAnswers(kRelease300);
}

// Every landmark must be found wherever it falls and wherever the text ends: each text is
// moved by 0 to 8 bytes and cut at every length, so that every key, name and value is
// also met cut short.
TEST(ManifestScan, ReadManifestMatchesTheScannersAtEveryOffsetAndCut) {
    std::vector<std::string> texts(std::begin(kSharedLandmarks), std::end(kSharedLandmarks));
    texts.push_back(kRelease300);
    for (const std::string& text : texts) {
        for (std::size_t shift = 0; shift <= 8; ++shift) {
            const std::string moved = std::string(shift, ' ') + text;
            for (std::size_t cut = 0; cut <= moved.size(); ++cut)
                ExpectScannersAnswers(moved.substr(0, cut));
        }
    }
}

// The hostile shapes at the manifest's cap: every name gets its entry, and a value that
// many names share is held once, in the text, not copied for each (which would take
// names x size bytes: 60,000 names sharing 300 KiB would be 18 GB).
TEST(ManifestScan, ReadManifestHoldsSharedValuesInTheText) {
    std::string list, keys;
    const int names = 60000;
    for (int i = 0; i < names; ++i) {
        const std::string name = "\"" + std::to_string(i) + "\"";
        list += name + ",";
        keys += name + " ";
    }
    const std::string text = "{\"files\": [" + list + "], \"sha256\": {" + keys + ": \"" +
                             std::string(300 * 1024, 'f') + "\"}}";
    const ManifestRecord record = ReadManifest(text);
    ASSERT_EQ(record.entries.size(), static_cast<std::size_t>(names));
    for (const ManifestEntry& entry : record.entries) {
        ASSERT_EQ(entry.sha256.size(), 300u * 1024u);
        ASSERT_EQ(entry.sha256.data(), record.entries[0].sha256.data());
    }
    EXPECT_GE(record.entries[0].sha256.data(), text.data());
    EXPECT_LE(record.entries[0].sha256.data() + record.entries[0].sha256.size(),
              text.data() + text.size());
}

TEST(ManifestScan, VersionNumberTextDotsFrom100Up) {
    const struct {
        std::int32_t number;
        const wchar_t* text;
    } cases[] = {
        {299, L"2.9.9"},
        {300, L"3.0.0"},
        {1015, L"10.1.5"},
        {100, L"1.0.0"},
        {99, L"99"},
        {0, L"0"},
        {-4, L"-4"},
        {INT32_MIN, L"-2147483648"},
        {INT32_MAX, L"21474836.4.7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionNumberText(c.number), c.text) << c.number;
    }
}

}  // namespace
