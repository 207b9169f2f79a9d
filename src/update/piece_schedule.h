// The download's decisions, apart from the network, the disk and the clock: which piece of
// which file each connection fetches, from which server, what happens to a piece cut short,
// a server left, a race at the tail, and whom a failed hash blames (platform-free).
// piece_download.cpp drives it over WinHTTP and the temporary files; the tests' simulated
// network drives it through every fault on a simulated clock.
//
// The caller holds one lock around every call. A connection's life:
//   Next(server, now)          a PieceJob to fetch, or none: nothing this server may start
//                              now (the caller waits for a change and asks again);
//   Claim(job, size, now)      for each run of its answer's bytes, in order: the part of them
//                              it is to write. An empty claim ends its fetch: the bytes are
//                              already another connection's, or no longer wanted;
//   Landed(job, claim)         once the claimed bytes are written (not called when the write
//                              failed: the caller ends the run);
//   Ended(job, how, now)       when its fetch returned, however it ended;
//   Closed(job)                once its socket is closed. A fetch given up keeps its socket
//                              until its blocked call returns, and counts against its server's
//                              cap until then: no connection is opened in its place before.
// Wanted(job) says whether a fetch under way is still wanted; the caller gives up one that
// is not (a race lost, a file started again, a server left), at once.
//
// The rules:
//   - At most kConnectionsPerServer open to a server, fewer after it answered 503 or 429.
//   - The pieces of a file: PieceStarts. A connection takes the first piece nobody fetches,
//     in file order; with none left it splits the piece under way with most bytes to come
//     (when both halves keep at least kPieceBytes), else it races
//     the rest of the piece that would finish last: both fetch the same bytes, every byte
//     is claimed by the first copy to bring it, and a copy that brings only bytes already
//     claimed is given up. A racer that lost so before its first byte came (the other copy
//     brought a read meanwhile) lets the piece be raced again, and that racer takes the rest
//     over: the other copy is given up. So no byte is written twice, and a slow server never
//     finishes last.
//   - A piece cut short continues where it stopped, on any connection that may serve it.
//     Its server is left after a cut that brought nothing, or after kMaxCuts cuts of it.
//   - A server is left (for the rest of the run) on a failed answer, or on a 503 or 429 to
//     its last connection; its pieces go to the other server.
//   - A file's bytes are judged by its hash once they have all landed (Judged). A file
//     whose bytes came from one server blames that server: it is left, and the file starts
//     again from the other. A file whose bytes came from both is made whole from one of
//     them: the bytes that one brought stay, and the others come again from it. If it then
//     passes, the other is left, and if it fails, this one is (and the file comes again
//     from the other). So wrong bytes cost at most two and a half copies of the file, not
//     three. A file
//     that held bytes of an earlier run (Have) blames no one: it starts again from nothing.
//   - A file starts again (a 206 of another version, a hash that failed) only once no write
//     of its earlier bytes is under way, so nothing of them lands after.
//   - A stream is a plan of one piece per file over one connection a server: a file of
//     unknown size (size 0) is one piece without an end until an answer tells its length
//     (Sized), or until a body without a length ends cleanly (kBodyEnded). A 200 to the
//     resume of a file in one piece starts the file again with that answer (Restart); a
//     cut after it counts as progress only past where the file had come before.
//   - An answer without a length that runs to the file's end is read to its close
//     (Unbounded): the file is not whole before it ended, and one that brings more than
//     the file (kRefusedBytes) leaves its server and starts the file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "update/piece_download.h"

// The most cuts of one piece, and the most times a file starts again, before giving up.
inline constexpr int kMaxCuts = 3;
inline constexpr int kMaxRestarts = 3;
// A piece that has not grown for this long is raced by any idle connection.
inline constexpr std::uint64_t kStalledPieceMs = 2000;
inline constexpr std::size_t kMaxServers = 2;

// How a fetch ended, as its connection saw it.
enum class FetchEnd {
    kAsked,          // every byte it was claimed for arrived, or it was given up: nothing to judge
    kCut,            // it ended short of its end (a cut, silence, too slow)
    kFailed,         // no connection, a status, a refused answer: its server is left
    kTooMany,        // 503 or 429: its server keeps one connection fewer
    kRangesIgnored,  // a 200 to a range: its server only serves whole files from now on
    kOtherVersion,   // a 206 of another version: the file starts again
    kBodyEnded,      // a body without a length ended cleanly: for a file of unknown size, its end
    kRefusedBytes,   // its bytes are refused (past the file's end, too few): server left, again
};

// The end of a piece of a file whose size is not known yet.
inline constexpr std::uint64_t kUnknownEnd = ~std::uint64_t{0};

// One fetch to make: bytes [from, to) of file, from server. whole: no Range header (the
// file in one request from its start).
struct PieceJob {
    std::size_t id = 0;
    std::size_t server = 0;
    std::size_t file = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool whole = false;
    bool resumed = false;  // continues a piece cut earlier (the log says so)
    bool race = false;     // races another connection for these bytes
    bool toEnd = false;    // the rest of a file in one piece: a range without an end
};

// The part of an arrival a fetch is to write: size bytes at offset (size 0: none).
struct PieceClaim {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// What a judged file led to, for the log.
struct Verdict {
    enum Kind {
        kPassed,      // the file is in
        kAgainWhole,  // bytes from both servers: made whole from server, the other's again
        kBlamed,      // its bytes were server's alone: server is left, the file starts again
        kRefused,     // no server is left to serve it: the run fails
        kAgain,       // bytes of an earlier run were among them: it starts again, no one blamed
    } kind = kPassed;
    std::size_t server = 0;
    // kPassed after kAgainWhole: the server left for the wrong bytes; kMaxServers when none.
    std::size_t alsoLeft = kMaxServers;
};

class PieceSchedule {
  public:
    // For files of these sizes (0: unknown), between servers servers (1 or 2), with at most
    // connections open to each; none may serve a file before Admit. A file is planned in
    // pieces for all the connections of the run: with one a server, each is one piece.
    PieceSchedule(const std::vector<std::uint64_t>& sizes, std::size_t servers,
                  std::size_t connections = kConnectionsPerServer);

    // Before the first Next: the first bytes of file are already on disk from an earlier
    // run (they continue from there); passed, the whole file is in.
    void Have(std::size_t file, std::uint64_t bytes, bool passed);
    // server may serve the files marked (its own verified manifest lists them alike).
    void Admit(std::size_t server, const std::vector<bool>& files);
    // server starts nothing more in this run. Its fetches under way go on (their bytes are
    // as good as any, until a hash says otherwise) unless giveUp: its bytes are wrong.
    void Leave(std::size_t server, bool giveUp = false);

    std::optional<PieceJob> Next(std::size_t server, std::uint64_t now);
    PieceClaim Claim(std::size_t job, std::uint64_t size, std::uint64_t now);
    void Landed(std::size_t job, PieceClaim claim);
    void Ended(std::size_t job, FetchEnd how, std::uint64_t now);
    void Closed(std::size_t job);
    bool Wanted(std::size_t job) const;

    // The first answer of a file of unknown size told its length. False when the bytes
    // claimed already pass it (the answer is refused).
    bool Sized(std::size_t file, std::uint64_t size);
    // The file's size; 0 while it is not known.
    std::uint64_t Size(std::size_t file) const;
    // A 200 came to job's resume of a file in one piece: the file starts again with this
    // answer, from its first byte. False when it cannot (the piece is raced, a write of it
    // is under way, the file was split): the answer is a server ignoring ranges.
    bool Restart(std::size_t job, std::uint64_t now);
    // job's answer has no length: when it runs to the file's end it is read to its close,
    // and the file is not whole before the fetch ended.
    void Unbounded(std::size_t job);

    // Every byte of file has landed and none is being written: it waits for Judged. Its
    // bytes are those of one generation; LandedFront tells how far they are contiguous.
    bool Whole(std::size_t file) const;
    std::uint64_t LandedFront(std::size_t file) const;
    // The file's generation: it grows each time the file starts again.
    int Generation(std::size_t file) const;
    // The hash of a whole file passed or failed.
    Verdict Judged(std::size_t file, bool passed);

    // Every file passed.
    bool Done() const;
    // A file not in that no server is left to serve (nor one not yet admitted): the run
    // cannot finish. Its index, or the file count when there is none.
    std::size_t Stranded() const;
    // A file started again more than kMaxRestarts times: the run gives it up.
    std::size_t GivenUp() const { return givenUp_; }

    // For the transfer line and the tests.
    std::uint64_t ClaimedBytes(std::size_t file) const;
    std::size_t Open(std::size_t server) const { return servers_[server].open; }
    std::size_t Allowed(std::size_t server) const { return servers_[server].allowed; }
    bool Left(std::size_t server) const { return servers_[server].left; }
    bool Passed(std::size_t file) const { return files_[file].passed; }
    bool RangesIgnored(std::size_t server) const { return servers_[server].noRanges; }
    // Which servers the claimed bytes of file's current generation came from (bit s).
    unsigned Sources(std::size_t file) const;

  private:
    struct Piece {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t claimed = 0;  // bytes from start claimed
        int cuts = 0;
        std::vector<std::size_t> fetches;  // under way on it: one, or two racing
        std::uint64_t grewAt = 0;          // when it last grew (or was taken)
        bool raced = false;                // raced once: again only when it stalls
        int lost = 0;                      // copies given up before they claimed a byte
    };
    struct File {
        std::uint64_t size = 0;
        int generation = 0;
        std::vector<Piece> pieces;        // in order of start
        bool sized = true;                // size known (a signed size, or an answer's)
        bool fixed = true;                // size given by the caller (signed): never reset
        std::size_t writing = 0;          // claims not landed yet, of any generation
        std::size_t unbounded = 0;        // fetches read to their close, not ended
        std::vector<PieceClaim> pending;  // those of this generation
        std::uint64_t fromServer[kMaxServers] = {};
        bool passed = false;
        bool judging = false;
        int restarts = 0;
        // Started again whole from one server after bytes of both failed its hash.
        std::size_t only = kMaxServers;
        bool had = false;  // holds bytes of an earlier run (Have), unverified
        // Which server claimed which bytes of this generation, in order of claiming.
        struct Span {
            std::uint64_t start = 0;
            std::uint64_t end = 0;
            std::size_t server = 0;
        };
        std::vector<Span> spans;
    };
    struct Server {
        bool left = false;
        bool noRanges = false;
        std::size_t open = 0;  // fetches started and not closed
        std::size_t allowed = kConnectionsPerServer;
        int otherVersions = 0;  // 206s refused for another validator
        std::vector<bool> mayServe;
    };
    struct Fetch {
        std::size_t server = 0;
        std::size_t file = 0;
        std::uint64_t start = 0;  // the piece's start, which identifies it in its generation
        int generation = 0;
        std::uint64_t from = 0;
        std::uint64_t at = 0;  // the next byte it brings
        std::uint64_t to = 0;
        std::uint64_t startedMs = 0;
        std::uint64_t endedMs = 0;
        std::size_t allowedAtStart = 0;  // its server's allowance when it was opened
        std::uint64_t firstByteMs = 0;   // when its first byte arrived
        bool begun = false;              // a byte arrived
        std::uint64_t arrived = 0;       // bytes that arrived, claimed or not
        std::uint64_t claimed = 0;
        std::uint64_t mustPass = 0;  // a cut is progress only past this byte
        bool wanted = true;
        bool ended = false;
        bool closed = false;
        bool unbounded = false;  // read to its close (Unbounded)
    };

    bool MayServe(std::size_t server, std::size_t file) const;
    bool OtherMayServe(std::size_t server, std::size_t file) const;
    Piece* PieceOf(const Fetch& fetch);
    std::optional<PieceJob> Start(std::size_t server, std::size_t file, std::size_t piece,
                                  std::uint64_t now, bool race);
    std::optional<PieceJob> Split(std::size_t server, std::uint64_t now);
    std::optional<PieceJob> Race(std::size_t server, std::uint64_t now);
    std::optional<PieceJob> WholeOnly(std::size_t server, std::uint64_t now);
    void Drop(std::size_t id);
    void EndUnbounded(Fetch& fetch);
    // A file's fresh generation: nothing of it claimed, no server's bytes counted.
    void NewGeneration(File& f);
    void StartAgain(std::size_t file, std::size_t only);
    // After StartAgain(file, only): the bytes only brought in the earlier generation (spans)
    // stay, the rest is planned again.
    void KeepFrom(std::size_t file, std::size_t only, const std::vector<File::Span>& spans);
    void Plan(std::size_t file, std::size_t connections);
    // When piece's rest would arrive at its fetch's rate since its first byte: 0 when that
    // is not known yet, far off when the piece stalled.
    std::uint64_t Finish(const Piece& piece, std::uint64_t now) const;
    // When bytes more would arrive over a new connection to server, at the wait for a first
    // byte and the rate after it its fetches had so far: 0 when not known yet.
    // wait, when given, hears the wait for a first byte it counted on.
    std::uint64_t FreshFinish(std::size_t server, std::uint64_t bytes, std::uint64_t now,
                              std::uint64_t* wait = nullptr) const;
    // A byte ever came from server in this run.
    bool AnsweredAny(std::size_t server) const;

    std::vector<File> files_;
    std::size_t connections_ = kConnectionsPerServer;
    Server servers_[kMaxServers];
    std::size_t serverCount_ = 1;
    std::vector<Fetch> fetches_;
    std::size_t givenUp_ = 0;
    bool anyGivenUp_ = false;
};
