// The sizes every file of a release keeps to (platform-free). The installer's download
// check, its HTTP client and its file hashing, and the publisher's release and check,
// all read them here, so that check refuses by the very bounds the installer uses.
#pragma once

#include <cstddef>
#include <cstdint>

// No file of a release is this small: a shorter body is an error page or a cut-off.
// The installer refuses a downloaded file of fewer bytes; the publisher refuses to
// release or pass one.
inline constexpr std::size_t kMinimumFileBytes = 64;

// 256 MiB, the bound on anything the installer holds in memory whole: no release file is
// larger (a longer body is a broken or hostile server). A file of exactly this size is
// allowed. The installer's HTTP client, its file hashing and the publisher's release and
// check all ask WithinFileLimit, so they cannot disagree at the boundary.
inline constexpr std::uint64_t kFileLimitBytes = 268435456;

// Whether a file or body of size bytes is within the bound: true up to and including
// kFileLimitBytes, false from kFileLimitBytes + 1.
inline constexpr bool WithinFileLimit(std::uint64_t size) {
    return size <= kFileLimitBytes;
}

// 1 MiB, the bound on a manifest: a few hundred bytes in practice, and the one text the
// installer holds whole in memory besides the signature. A longer body is refused with
// its cause, so that no server can make the installer hold 256 MiB; the publisher's
// check and release refuse one too.
inline constexpr std::uint64_t kManifestLimitBytes = 1048576;

// 1 MiB, the piece whose SHA-256 the release tool signs beside the whole file's, so that a
// damaged piece can be named (and fetched again) without the whole file: a file of n bytes
// has PieceCount(n) pieces, each kHashedPieceBytes long but the last, which holds the rest.
// The installer and the publisher's release and check all cut a file by this one number.
inline constexpr std::uint64_t kHashedPieceBytes = std::uint64_t{1} << 20;

// The hashed pieces of a file of size bytes: one for a file of at most 1 MiB (an empty
// file too, whose one piece is empty), else size / 1 MiB rounded up.
//   0 -> 1   64 -> 1   1048576 -> 1   1048577 -> 2   2621440 (2.5 MiB) -> 3
inline constexpr std::size_t PieceCount(std::uint64_t size) {
    return size == 0 ? 1 : static_cast<std::size_t>((size - 1) / kHashedPieceBytes + 1);
}
