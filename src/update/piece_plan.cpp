// Which pieces a file is fetched in, and which files a partner server may serve
// (platform-free).
#include "update/piece_download.h"

#include <algorithm>

#include "common/types.h"

bool PartnerMayServe(const ManifestEntry& entry, const std::vector<ManifestEntry>& partner) {
    if (!entry.sized || entry.sha256.empty())
        return false;
    return std::any_of(partner.begin(), partner.end(), [&](const ManifestEntry& other) {
        return other.name == entry.name && other.sized && other.size == entry.size &&
               EqualsAsciiNoCase(other.sha256, entry.sha256);
    });
}

std::vector<std::uint64_t> PieceStarts(std::uint64_t size, std::size_t connections) {
    std::vector<std::uint64_t> starts{0};
    if (size < 2 * kPieceBytes || connections < 2)
        return starts;
    const std::uint64_t most = size / kPieceBytes;  // pieces of at least kPieceBytes
    // One piece per connection, or more when they would pass kLargestPieceBytes: the
    // connections then take the file front to back, and the hash follows close behind.
    const std::uint64_t count =
        std::max<std::uint64_t>(std::min<std::uint64_t>(most, connections),
                                (size + kLargestPieceBytes - 1) / kLargestPieceBytes);
    for (std::uint64_t k = 1; k < count; ++k) starts.push_back(size * k / count);
    return starts;
}
