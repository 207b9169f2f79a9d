// The parallel part of an installation's download: the files of a signed release fetched
// in pieces over several connections at once, from the server whose manifest was
// accepted and from a partner server that proved, by its own signed manifest, that it
// holds the same files.
//
// The rules a good client keeps, and what an operator sees (docs/operators.md):
//   - At most kConnectionsPerServer connections to each server at a time, so a player
//     has at most 8 open during a download; each asks for one piece with
//     "Range: bytes=a-b". A file smaller than two pieces is one request, without a range.
//   - Pieces are at least kPieceBytes long and, as first cut, at most kLargestPieceBytes:
//     one per connection of the run, or more for a file larger than that many of the
//     largest; no piece is made smaller than kPieceBytes by stealing.
//   - A server that answers a piece with 503 or 429 (nginx's limit_conn, a rate limiter)
//     keeps one connection fewer for the rest of the run, down to one; only its last
//     connection's such answer leaves it, as any other failed answer does.
//   - The partner serves a piece only of a file that its own verified signed manifest
//     lists with the same name, SHA-256 and size. Until that manifest is verified, and for
//     every other file, nothing is taken from it.
// How a piece travels: the schedule (piece_schedule.h) claims each run of an answer's
// bytes for the connection that brought it first, and those bytes go to their offset in
// the file's temporary file, outside every lock. The SHA-256 reads back what landed along
// the file's contiguous front, so it judges exactly the bytes on disk. Only a whole file
// whose hash passed is flushed, closed and counted as received; nothing is written into
// place here.
// With nothing left to start, a connection splits the piece with most bytes to come (when
// both halves keep kPieceBytes), else races the rest of the piece that would finish last;
// the first copy to arrive wins and the other is given up. A piece cut short returns to
// the queue and continues where it stopped, on any connection that may serve it; a server
// whose answer fails (no connection, a status, a refused answer, a cut without progress)
// starts nothing more in the run, and its pieces go to the other. A given-up connection
// keeps its place against kConnectionsPerServer until its socket is closed.
// A file whose hash fails after pieces from both servers comes again whole from one of
// them: if it then passes the other is left, else this one is and the other serves it.
// The signed size decides: a piece that ends short of its end without an error is cut;
// a 206 whose validator differs from the one the server gave first for that file is
// refused before any of its bytes is used, and the file starts again from zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/types.h"
#include "update/manifest_scan.h"

// The most connections to one server at a time, and the least a piece holds.
inline constexpr std::size_t kConnectionsPerServer = 4;
inline constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kLargestPieceBytes = std::uint64_t{8} << 20;

// Whether a partner's manifest entry lets it serve entry: same name, hash and signed size.
bool PartnerMayServe(const ManifestEntry& entry, const std::vector<ManifestEntry>& partner);

// The piece boundaries for a file of size bytes among connections connections: one piece
// per connection, each at least kPieceBytes, and more pieces where they would pass
// kLargestPieceBytes; a file under two pieces (or of unknown size, 0) is one piece.
// Returns the start of each piece, the first one 0.
std::vector<std::uint64_t> PieceStarts(std::uint64_t size, std::size_t connections);
