// How a file is cut into pieces for its connections, and which files a partner server's
// signed manifest lets it serve.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "update/piece_download.h"

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

TEST(PieceStarts, OnePiecePerConnectionWithinTheSizeBounds) {
    struct Case {
        std::uint64_t size;
        std::size_t connections;
        std::vector<std::uint64_t> starts;
    } const cases[] = {
        {0, 8, {0}},             // unknown size: one request
        {2 * MiB - 1, 8, {0}},   // under two pieces: one request
        {2 * MiB, 8, {0, MiB}},  // two pieces of the least size
        {3 * MiB + 5, 8, {0, (3 * MiB + 5) / 3, (3 * MiB + 5) * 2 / 3}},
        {8 * MiB, 8, {0, MiB, 2 * MiB, 3 * MiB, 4 * MiB, 5 * MiB, 6 * MiB, 7 * MiB}},
        {8 * MiB, 4, {0, 2 * MiB, 4 * MiB, 6 * MiB}},
        {8 * MiB, 1, {0}},  // a single connection streams the file
        // Past 8 MiB a piece: more pieces than connections, front to back.
        {40 * MiB, 4, {0, 8 * MiB, 16 * MiB, 24 * MiB, 32 * MiB}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PieceStarts(c.size, c.connections), c.starts) << c.size << " " << c.connections;
    }
}

TEST(PieceStarts, PiecesKeepTheirBoundsForEverySize) {
    for (std::uint64_t size = 0; size < 300 * MiB; size += MiB / 3 + 7777) {
        for (std::size_t connections : {1u, 2u, 4u, 8u}) {
            const std::vector<std::uint64_t> starts = PieceStarts(size, connections);
            ASSERT_EQ(starts.front(), 0u);
            for (std::size_t k = 0; k < starts.size(); ++k) {
                const std::uint64_t end = k + 1 < starts.size() ? starts[k + 1] : size;
                if (starts.size() > 1) {
                    EXPECT_GE(end - starts[k], kPieceBytes) << size;
                    EXPECT_LE(end - starts[k], kLargestPieceBytes) << size;
                }
            }
            EXPECT_LE(starts.size(),
                      std::max<std::uint64_t>(connections, size / kLargestPieceBytes + 1));
        }
    }
}

TEST(PartnerMayServe, OnlyTheSameNameHashAndSignedSize) {
    const ManifestEntry ours{"tolbex_core.dll", "ab12", true, 100};
    struct Case {
        std::vector<ManifestEntry> partner;
        bool serves;
    } const cases[] = {
        {{{"tolbex_core.dll", "ab12", true, 100}}, true},
        {{{"tolbex_core.dll", "AB12", true, 100}}, true},  // hex in either case
        {{{"tolbex.ini", "00", true, 1}, {"tolbex_core.dll", "ab12", true, 100}}, true},
        {{{"tolbex_core.dll", "ab13", true, 100}}, false},
        {{{"tolbex_core.dll", "ab12", true, 101}}, false},
        {{{"tolbex_core.dll", "ab12", false, 0}}, false},  // no signed size
        {{{"TOLBEX_CORE.DLL", "ab12", true, 100}}, false},
        {{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(PartnerMayServe(ours, c.partner), c.serves);
    // Without a hash or a signed size of our own, nothing is shared.
    EXPECT_FALSE(
        PartnerMayServe({"tolbex_core.dll", "", true, 100}, {{"tolbex_core.dll", "", true, 100}}));
    EXPECT_FALSE(PartnerMayServe({"tolbex_core.dll", "ab12", false, 0},
                                 {{"tolbex_core.dll", "ab12", false, 0}}));
}

}  // namespace
