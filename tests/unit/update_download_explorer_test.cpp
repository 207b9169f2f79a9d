// The download explorer: the download's scheduler (update/piece_schedule.h) over a simulated
// network on a simulated clock, driven as the Win32 shell drives it, with every server fault
// at every piece boundary (and a bit after), alone on either server and in pairs (a fault on
// server 0 with one on server 1, over fewer offsets), over a few release shapes and rates.
//
// The shell as modelled: per server eight workers (twice the cap, so only the schedule keeps
// the cap); an idle worker asks Next(server, now) after every event and every 100 ms. A fetch
// opens a socket, gets its answer head after the server's latency and then its bytes in 64 KiB
// chunks at the connection's rate; each chunk is claimed (Claim), its claimed part written
// into the file's buffer (the bytes that server sent for those offsets) and Landed 1 to 4 ms
// later (150 ms to 3 s on the slow disk), before the next chunk is read; the bytes take their
// place when they land, so a write that takes longer lands after a later one. A fetch whose
// Wanted turns false is given up at once: Ended(kAsked) frees its worker, but its socket stays
// open until its blocked call returns (the next chunk of a receiving one, the head of one
// still waiting, the 15 s receive timeout of a silent one) and only then Closed. The
// coordinator judges a file as soon as Whole says so (its buffer against the release's bytes),
// and ends the run on Done, GivenUp, Stranded or a refusing verdict. The partner (server 1) is
// admitted 300 ms in, for the files its manifest lists alike with a signed size.
//
// On each answer's head the shell, as BeginPiece does: takes a 200 to a job that is not whole
// to Restart (false: kRangesIgnored); refuses a 206 of another validator than the server's
// last answer for the file gave (kOtherVersion); for a file without a signed size calls Sized
// with a 206's Content-Range total or a 200's length (false: the answer is refused, kFailed);
// calls Unbounded when the answer has no length. A read that would take the body past the
// file's limit (its signed size, else the size an answer told before the request, else
// 256 MiB) ends the fetch with kRefusedBytes. A body that ends cleanly (its length, or
// without one its close) is kAsked when it reached its end, a cut when not, and, while the
// file's size is unknown, kBodyEnded (kRefusedBytes under 64 bytes).
// A reset or the receive time-out is a cut. The hash reads a file up to its size (the signed
// one, or the one Size tells); passed, the temporary file is cut to that size.
//
// The faults, one per server (kinds below): a cut, silence, a wrong byte or death at a byte of
// a file; a stale file (the partner's manifest does not list it alike, its bytes differ);
// requests answered 503 (one, four in a row, or whenever two connections are open: nginx's
// limit_conn); ranges ignored (a 200 to a range); a file that changes on the server mid-run
// (the answers begun before carry the old version; the change shows as a 206 of another
// validator), or a validator that differs on every 206 for a file; every answer cut after
// 512 KiB; a server silent on every request for one file (it accepts and never answers) while
// it serves the others; in the stream, a file that changes on the server while its first answer
// is silent (the resume's If-Range names the old version and gets a 200 of the new one; or,
// from a server that gives no validator, a 206 of the new one).
//
// Beside its fault, a server may answer in these ways (its traits, on the shapes that explore
// them): without a length (the close ends the body, and a cut's close looks like its end);
// running past the file's end (without a length, 20 KiB more after the file's last byte, in a
// read of its own); ignoring ranges; cutting again (every later answer that runs through the
// fault's byte from before it stops there too; a resume from that byte does not).
//
// The release shapes: five files as the release has them, or a big one and a tiny one, at
// several rates; a slow disk; bytes left by an earlier run; files without a signed size (size 0
// to the schedule, served by the first server only; an old version of one is 50,000 bytes
// longer than the release's); and the stream, one connection to one server with each file one
// piece in manifest order, with signed sizes and without (the plain manifest).
//
// The invariants, checked on every scenario (a violation names the scenario):
//   1 install     when either server alone could deliver the release (Able below), the run is
//                 installed: Done(), and every file holds exactly the release bytes, no more
//                 (a file without a signed size has the server's length: no tail of a longer
//                 old version is left). Not able: the partner beside a file without a signed
//                 size; a server whose cut closed a body without a length of a file of unknown
//                 size (it looks like the end), whose body ran past a file's end, whose answer
//                 after a restart was cut again short of where the file had come (it is left,
//                 by rule), or that answered 503 to the stream's only connection (its last);
//   2 bytes       the bytes the servers sent (given-up fetches' chunks in flight included) are
//                 at most the release's size, plus its largest first piece for each fault met,
//                 plus three chunks for each fetch given up or raced (the chunk found already
//                 claimed, the part of a chunk behind a racer's front, the chunk in flight while
//                 the socket closes), plus a copy of a file that changed on a server (it
//                 starts again; three when old bytes of it were taken unnoticed, as for a
//                 wrong byte; kMaxRestarts + 1 when its validator flaps), plus
//                 two copies of a file with a wrong byte (its hash fails on bytes of one
//                 server, or on bytes of both and again on the one it came whole from), plus
//                 the release once more for a server that ignores ranges when the other left
//                 (it takes each file in progress again from its start), plus a copy of a file
//                 continued from an earlier run's bytes whose hash fails (no one is blamed),
//                 plus, for a server that ignores ranges and cuts, the file's longest version
//                 again (a restart; kMaxCuts + 1 times for whole requests cut again; when it
//                 cuts every answer, 512 KiB kMaxCuts + 1 times a file), plus
//                 what ran past a file's end and the largest file again (it starts again);
//   3 time        with one server free of faults and the other's fault one that costs no file
//                 again by rule (not a wrong byte, a change, nor a body past the end), the run
//                 ends no later than that honest server alone would (the same release, measured
//                 in the sim; the partner's from its admission) plus max(1 s, 10 %). The stream
//                 has no second server: it ends no later than its server alone free of faults
//                 plus its faults' cost by rule (the bytes sent again at its rate, a latency a
//                 request more, the time-out a silence), plus max(1 s, 10 %);
//   4 cap         no more sockets are open to a server at any moment than the run's connections
//                 (four; one in the stream), given-up ones not yet closed included (counted in
//                 the sim's sockets, not asked of the schedule);
//   5 manifest    no byte is claimed from a server for a file its verified manifest does not
//                 list alike with a signed size (nor before its manifest is in), and a run is
//                 a success only with Done();
//   6 memory      the bytes the sim's connections hold (a chunk each, and writes in flight)
//                 stay under 64 MiB;
//   7 claims      every claim lies within the bytes that arrived, belongs to the file's current
//                 generation, and no byte is claimed twice within one generation; a job lies
//                 within its file (without an end only for a file of unknown size in one piece);
//   8 pieces      a split leaves both halves at least kPieceBytes still to come;
//   9 end         every run ends (Done, given up, stranded or refused) within 20 simulated
//                 minutes, and one that cannot succeed does not report success;
//  10 refused     no file passes with bytes of an answer that then runs past its end.
// It prints the scenario count, how the runs ended and how often each step of the schedule
// ran, and fails when a step that the scenarios can reach never ran. TOLBEX_EXPLORER_FIRST
// set: each thread stops at its first violation (the mutation check's runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "update/piece_schedule.h"

// Thousands of short runs with many small vectors: keep the sanitizer's bookkeeping small.
extern "C" const char* __asan_default_options() {
    return "malloc_context_size=0:quarantine_size_mb=16";
}

namespace {

using Us = std::uint64_t;  // simulated microseconds

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t kChunk = 64 * KiB;
constexpr Us kSecond = 1000000;
constexpr Us kReceiveTimeoutUs = 15 * kSecond;
constexpr Us kTickUs = 100000;
constexpr Us kSlowDiskUs = 150000;
constexpr Us kAdmitUs = 300000;
constexpr Us kLimitUs = 20 * 60 * kSecond;
constexpr std::size_t kWorkers = 2 * kConnectionsPerServer;
constexpr std::uint64_t kHeldLimit = 64 * MiB;
constexpr std::uint64_t kCutsEveryBytes = 512 * KiB;
// A body that runs past the file's end brings this much more, in a read of its own.
constexpr std::uint64_t kRunPastBytes = 20 * KiB;
// An old version of a file without a signed size is this much longer than the release's.
constexpr std::uint64_t kOldLonger = 50000;
// The shell's limits: a body of a file of unknown size shorter than this is refused; one
// without a signed size may bring at most kUnsignedLimit.
constexpr std::uint64_t kMinimumBytes = 64;
constexpr std::uint64_t kUnsignedLimit = 256 * MiB;

enum class Fault {
    kNone,
    kCut,            // the answer that carries byte `offset` of `file` closes just before it, once
    kSilence,        // that answer stops sending there, once: the shell's deadline (15 s) cuts it
    kWrongByte,      // the server's copy has byte `offset` of `file` flipped
    kDeath,          // the server dies when it reaches that byte: everything after fails
    kStale,          // the partner's `file` differs, and its manifest says so
    kTooMany,        // its request number `request` is answered 503
    kTooManyRun,     // four requests in a row from `request` on
    kLimitTwo,       // 503 to a request while two of its sockets are open (limit_conn 2)
    kRangesIgnored,  // a 200 whole to every range
    kOtherVersion,   // `file` changes on the server (its copy was of another version): its
                     // range request number `request` for it gets a 206 of another validator
    kFlapping,       // every 206 for `file` carries another validator (it is uploaded anew)
    kCutsEvery,      // every answer closes after 512 KiB
    kSilentFile,     // every request for `file` is accepted and never answered
    kChanged,        // `file` changes on the server while its first answer is silent at
                     // `offset` (that answer's bytes are the old version); the resume's If-Range
                     // carries the old validator, and the server answers it 200 with the new one
    kChangedBare,    // the same on a server that gives no validator: the resume gets a 206 of the
                     // new version
};

// How a server answers, beside its fault (bits of FaultPlan::traits).
enum Trait : unsigned {
    kNoLength = 1,       // no Content-Length: the close ends the body
    kRunsPast = 2,       // (with kNoLength) a body to the file's end brings kRunPastBytes more
    kIgnoresRanges = 4,  // a 200 whole to every range
    kCutAgain = 8,       // every later answer that runs through the fault's byte from before it
                         // is cut there too (a resume from that byte is not)
};

const char* FaultName(Fault kind) {
    switch (kind) {
        case Fault::kNone:
            return "none";
        case Fault::kCut:
            return "cut";
        case Fault::kSilence:
            return "silence";
        case Fault::kWrongByte:
            return "wrong byte";
        case Fault::kDeath:
            return "death";
        case Fault::kStale:
            return "stale file";
        case Fault::kTooMany:
            return "503";
        case Fault::kTooManyRun:
            return "four 503s";
        case Fault::kLimitTwo:
            return "limit_conn 2";
        case Fault::kRangesIgnored:
            return "ranges ignored";
        case Fault::kOtherVersion:
            return "other validator";
        case Fault::kFlapping:
            return "validator flapping";
        case Fault::kCutsEvery:
            return "cuts every 512 KiB";
        case Fault::kSilentFile:
            return "silent on every request for file";
        case Fault::kChanged:
            return "changed while silent";
        case Fault::kChangedBare:
            return "changed without a validator while silent";
    }
    return "?";
}

// A fault at a byte of a file.
bool AtAByte(Fault kind) {
    return kind == Fault::kCut || kind == Fault::kSilence || kind == Fault::kWrongByte ||
           kind == Fault::kDeath || kind == Fault::kChanged || kind == Fault::kChangedBare;
}

// A fault whose first answer of its file carries an old version.
bool Changes(Fault kind) {
    return kind == Fault::kOtherVersion || kind == Fault::kChanged || kind == Fault::kChangedBare;
}

struct FaultPlan {
    Fault kind = Fault::kNone;
    std::size_t file = 0;
    std::uint64_t offset = 0;
    std::size_t request = 0;
    unsigned traits = 0;
};

struct ServerTraits {
    std::uint64_t rate;  // bytes a second, per connection
    Us latency;          // to an answer's head
};

struct Config {
    const char* what;
    std::vector<std::uint64_t> sizes;
    std::size_t servers;
    ServerTraits traits[kMaxServers];
    Us writeUs = 1000;  // how long a claim takes to land: 1 to 4 times this
    // From an earlier run (Have): the first bytes of a file on disk, or the file passed.
    struct Had {
        std::size_t file;
        std::uint64_t bytes;
        bool passed;
        bool wrong = false;  // a byte of them is not the release's (a partner's, unverified)
    };
    std::vector<Had> had = {};
    std::uint64_t chunk = kChunk;                     // the bytes one read brings
    std::size_t connections = kConnectionsPerServer;  // a server's (1: the stream)
    std::vector<bool> unsized = {};                   // files without a signed size (empty: none)
    bool answerTraits = false;  // the servers' answer traits are explored on it
    bool Unsized(std::size_t file) const { return file < unsized.size() && unsized[file]; }
    bool AnyUnsized() const {
        return std::find(unsized.begin(), unsized.end(), true) != unsized.end();
    }
    // The sizes the schedule is told: 0 for a file without a signed size.
    std::vector<std::uint64_t> Told() const {
        std::vector<std::uint64_t> told = sizes;
        for (std::size_t i = 0; i < told.size(); ++i) told[i] = Unsized(i) ? 0 : told[i];
        return told;
    }
    // The length of a version of a file on a server (old: before a change).
    std::uint64_t Length(std::size_t file, bool old) const {
        return sizes[file] + (old && Unsized(file) ? kOldLonger : 0);
    }
};

struct Scenario {
    const Config* config;
    FaultPlan faults[kMaxServers];
    Us aloneUs[kMaxServers];  // each server alone on this release, free of faults (0: unknown)
};

std::string Describe(const Scenario& scenario) {
    std::string text = scenario.config->what;
    for (std::size_t s = 0; s < scenario.config->servers; ++s) {
        const FaultPlan& f = scenario.faults[s];
        if (f.kind == Fault::kNone && f.traits == 0)
            continue;
        text += "; server " + std::to_string(s) + ": " + FaultName(f.kind);
        if (AtAByte(f.kind))
            text += " at file " + std::to_string(f.file) + " byte " + std::to_string(f.offset);
        else if (f.kind == Fault::kStale || f.kind == Fault::kFlapping ||
                 f.kind == Fault::kSilentFile)
            text += " " + std::to_string(f.file);
        else if (f.kind == Fault::kTooMany || f.kind == Fault::kTooManyRun)
            text += " at request " + std::to_string(f.request);
        else if (f.kind == Fault::kOtherVersion)
            text += " for file " + std::to_string(f.file) + " at its range request " +
                    std::to_string(f.request);
        if (f.traits != 0) {
            text += " (";
            const char* names[] = {"no length", "runs past the end", "ignores ranges",
                                   "cuts again"};
            bool first = true;
            for (unsigned bit = 0; bit < 4; ++bit) {
                if ((f.traits & (1u << bit)) == 0)
                    continue;
                text += (first ? "" : ", ") + std::string(names[bit]);
                first = false;
            }
            text += ")";
        }
    }
    return text;
}

// The steps of the schedule the sim sees, for the coverage table.
enum Step {
    kFreshPiece,
    kSplit,
    kWholeRequest,
    kRaceStarted,
    kRaceOfSilent,
    kRaceWon,
    kRaceLost,
    kCutResumed,
    kGivenUpFetch,
    kLingering,
    kCapHeld,
    kLeftFailed,
    kLeftCutNothing,
    kLeftCuts,
    kLeftTooMany,
    kLeftFlapping,
    kLeftBlamed,
    kAllowanceLowered,
    kWholeOnly,
    kAgainOtherVersion,
    kAgainHash,
    kAgainWholeOnly,
    kHashPassed,
    kHashFailed,
    kVerdictAgainWhole,
    kVerdictBlamed,
    kVerdictRefused,
    kVerdictAgain,
    kAlsoLeft,
    kRestartTaken,
    kRestartRefused,
    kSizeTold,
    kSizedRefused,
    kUnbounded,
    kReadPastEnd,
    kBodyEnded,
    kRefusedPast,
    kRefusedShort,
    kLeftRefused,
    kLeftRestartCut,
    kAgainRefused,
    kSilentFileRaced,
    kSteps
};

const char* StepName(int step) {
    static const char* names[kSteps] = {
        "fresh piece",
        "split: the back half of a piece",
        "whole file in one request",
        "race started",
        "race of a silent fetch",
        "race: the racer brought the end",
        "race: the racer given up",
        "cut piece resumed",
        "fetch given up (Wanted false)",
        "given-up socket closed later",
        "no new connection: a given-up socket holds the cap",
        "server left: failed answer",
        "server left: cut that brought nothing",
        "server left: too many cuts",
        "server left: 503 on its last connection",
        "server left: its validator changed again",
        "server left: blamed by a hash",
        "503 allowance lowered",
        "server serves whole files only",
        "file started again: other validator",
        "file started again: hash failed",
        "file started again: whole from a whole-only server",
        "hash passed",
        "hash failed",
        "verdict: again whole from one server",
        "verdict: blamed",
        "verdict: refused",
        "verdict: again, an earlier run's bytes among them",
        "verdict: passed, the other server left",
        "a 200 to a resume: the file starts again with it",
        "a 200 to a resume refused: the server serves whole files",
        "size told by an answer",
        "size refused: an answer's length differs",
        "an answer without a length to the file's end",
        "read on past the file's end to the close",
        "a body without a length ended: its close is the file's end",
        "bytes refused: past the file's limit",
        "bytes refused: a body under 64 bytes",
        "server left: its bytes refused",
        "server left: a restart cut again before the earlier front",
        "file started again: bytes refused",
        "a file silent on its server raced from the other",
    };
    return names[step];
}

// Steps the scenarios reach; the test fails when one never ran.
constexpr int kRequired[] = {
    kFreshPiece,     kSplit,           kWholeRequest,     kRaceStarted,  kRaceOfSilent,
    kRaceWon,        kRaceLost,        kCutResumed,       kGivenUpFetch, kLingering,
    kCapHeld,        kLeftFailed,      kLeftCutNothing,   kLeftCuts,     kLeftTooMany,
    kLeftFlapping,   kLeftBlamed,      kAllowanceLowered, kWholeOnly,    kAgainOtherVersion,
    kAgainHash,      kAgainWholeOnly,  kHashPassed,       kHashFailed,   kVerdictAgainWhole,
    kVerdictBlamed,  kVerdictRefused,  kVerdictAgain,     kAlsoLeft,     kRestartTaken,
    kRestartRefused, kSizeTold,        kSizedRefused,     kUnbounded,    kReadPastEnd,
    kBodyEnded,      kRefusedPast,     kRefusedShort,     kLeftRefused,  kLeftRestartCut,
    kAgainRefused,   kSilentFileRaced,
};

enum class End { kInstalled, kGivenUp, kStranded, kRefused, kNoEnd };
const char* EndName(End end) {
    static const char* names[] = {"installed", "given up", "stranded", "refused",
                                  "no end (a violation)"};
    return names[static_cast<int>(end)];
}

struct Coverage {
    std::array<std::size_t, kSteps> steps{};
    std::array<std::size_t, 5> ends{};
    void Add(const Coverage& other) {
        for (int i = 0; i < kSteps; ++i) steps[i] += other.steps[i];
        for (std::size_t i = 0; i < ends.size(); ++i) ends[i] += other.ends[i];
    }
};

// Byte ranges [start, end) with a flag each, later writes over earlier ones.
class RangeMap {
  public:
    void Put(std::uint64_t from, std::uint64_t to, bool good) {
        if (from >= to)
            return;
        auto it = ranges_.lower_bound(from);
        if (it != ranges_.begin()) {
            auto before = std::prev(it);
            if (before->second.first > from) {
                const auto [end, flag] = before->second;
                before->second.first = from;
                if (end > to)
                    ranges_[to] = {end, flag};
            }
        }
        it = ranges_.lower_bound(from);
        while (it != ranges_.end() && it->first < to) {
            const auto [end, flag] = it->second;
            it = ranges_.erase(it);
            if (end > to) {
                ranges_[to] = {end, flag};
                break;
            }
        }
        ranges_[from] = {to, good};
    }
    // Whether any of [from, to) is held.
    bool Overlaps(std::uint64_t from, std::uint64_t to) const {
        auto it = ranges_.lower_bound(from);
        if (it != ranges_.end() && it->first < to)
            return true;
        return it != ranges_.begin() && std::prev(it)->second.first > from;
    }
    // [0, size) held whole, every range good.
    bool Exactly(std::uint64_t size) const {
        std::uint64_t at = 0;
        for (const auto& [start, range] : ranges_) {
            if (start != at || !range.second)
                return false;
            at = range.first;
        }
        return at == size;
    }
    // Drops everything from size on (the file cut to its size).
    void Truncate(std::uint64_t size) {
        Put(size, ~std::uint64_t{0}, true);
        ranges_.erase(size);
    }
    void Clear() { ranges_.clear(); }

  private:
    std::map<std::uint64_t, std::pair<std::uint64_t, bool>> ranges_;
};

class Sim {
  public:
    explicit Sim(const Scenario& scenario)
        : scenario_(scenario),
          config_(*scenario.config),
          files_(config_.sizes.size()),
          schedule_(config_.Told(), config_.servers, config_.connections) {
        for (std::size_t s = 0; s < config_.servers; ++s) {
            servers_[s].idle = kWorkers;
            validators_[s].assign(files_.size(), 0);
        }
    }

    // Runs to its end; returns the first violation ("" when none).
    std::string Run() {
        for (const Config::Had& had : config_.had) {
            const std::uint64_t bytes = had.passed ? config_.sizes[had.file] : had.bytes;
            schedule_.Have(had.file, bytes, had.passed);
            files_[had.file].buffer.Put(0, bytes, true);
            if (had.wrong)
                files_[had.file].buffer.Put(bytes / 2, bytes / 2 + 1, false);
            files_[had.file].claims.Put(0, bytes, true);
        }
        std::vector<bool> all(files_.size(), true);
        schedule_.Admit(0, all);
        admitted_[0] = true;
        if (config_.servers > 1)
            Push(kAdmitUs, Event::kAdmit, 0);
        Push(kTickUs, Event::kTick, 0);
        Poll();
        while (end_ == End::kNoEnd && violation_.empty()) {
            const Event event = queue_.top();
            queue_.pop();
            now_ = event.us;
            if (now_ > kLimitUs) {
                Violate("end: no end within 20 simulated minutes");
                break;
            }
            Dispatch(event);
            Settle();
        }
        return violation_;
    }

    Coverage coverage;
    // The jobs, their ends, the verdicts and the servers left, for a violation's report.
    void Trace(std::vector<std::string>* lines) { trace_ = lines; }
    const std::string& violation() const { return violation_; }
    End end() const { return end_; }
    Us endedUs() const { return now_; }

  private:
    struct Event {
        enum Kind { kHead, kChunk, kLanded, kDeadline, kClose, kAdmit, kTick } kind;
        Us us;
        std::uint64_t seq;
        std::size_t fetch;
        bool operator<(const Event& other) const {
            return us != other.us ? us > other.us : seq > other.seq;
        }
    };
    struct Fetch {
        PieceJob job;
        int generation = 0;
        std::uint64_t at = 0;        // the next byte to arrive
        std::uint64_t stopAt = 0;    // where its answer stops (its end, or a fault's byte)
        std::uint64_t fileEnd = 0;   // the end of the version its answer carries
        std::uint64_t pieceEnd = 0;  // its piece's end, as splits after it left it
        std::uint64_t limit = 0;     // the most its body may bring, set at its request
        Fault stop = Fault::kNone;
        std::uint64_t sent = 0;
        std::uint64_t claimed = 0;
        std::uint64_t inFlight = 0;  // the chunk on its way, or being written
        bool inWrite = false;        // its claim is being written: it returns after
        PieceClaim writing;
        bool good = true;  // whether the claim being written is the release's bytes
        Us lastUs = 0;     // when its last byte arrived (its head, before any)
        std::size_t request = 0;
        std::size_t range = 0;  // its number among the server's range requests for the fault's file
        int ifRange = 0;        // the validator its request carried (0: none, 1 old, 2 new)
        bool limited = false;   // opened while the server had two sockets open (limit_conn)
        bool ended = false;     // Ended called: its worker is free
        bool open = true;       // its socket
        bool givenUp = false;
        bool raced = false;  // another copy was started on its bytes
        bool silent = false;
        bool oldVersion = false;  // its answer carries its file's version before a change
        bool announced = true;    // its answer has a length
        bool restarted = false;   // a 200 to its resume started its file again
        std::uint64_t front = 0;  // restarted: where the file had come before
    };
    struct Server {
        std::size_t idle = 0;  // workers
        std::size_t sockets = 0;
        std::size_t lingering = 0;  // sockets of fetches given up, not closed yet
        std::size_t requests = 0;
        std::size_t ranges = 0;
        std::uint64_t sent = 0;
        std::uint64_t sentPast = 0;  // bytes past a file's end
        int cuts = 0;                // answers its fault's byte stopped
        bool dead = false;
        bool faultMet = false;
        bool cutWithNothing = false;  // its cut or silence fell on an answer's first byte
        bool servedOld = false;       // claimed bytes of a file's old version
        bool endedEarly = false;  // a cut closed a body without a length while its size was unknown
        bool cutRestart = false;  // a cut fell on an answer that started its file again, before
                                  // where the file had come
    };
    struct FileState {
        RangeMap buffer;
        RangeMap claims;  // of the current generation
        int generation = 0;
        int restartCuts = 0;  // cuts of a restarted answer before where the file had come
    };

    std::uint64_t Ms() const { return now_ / 1000; }
    const FaultPlan& FaultOf(std::size_t server) const { return scenario_.faults[server]; }
    bool IgnoresRanges(std::size_t server) const {
        const FaultPlan& f = FaultOf(server);
        return f.kind == Fault::kRangesIgnored || (f.traits & kIgnoresRanges) != 0;
    }
    // A server whose 206s may carry another validator (a proxy that ignores If-Range): the
    // faults that model it judge its answers themselves.
    bool IgnoresIfRange(std::size_t server) const {
        const Fault kind = FaultOf(server).kind;
        return kind == Fault::kOtherVersion || kind == Fault::kFlapping;
    }

    void Push(Us us, Event::Kind kind, std::size_t fetch) {
        queue_.push(Event{kind, us, seq_++, fetch});
    }
    void Note(const std::string& line) {
        if (trace_ != nullptr && trace_->size() < 400)
            trace_->push_back(std::to_string(now_ / 1000) + " ms: " + line);
    }
    void Violate(const std::string& what) {
        if (violation_.empty())
            violation_ = what + " at " + std::to_string(now_ / 1000) + " ms";
    }

    // Whether server's copy of [from, to) of file is the release's.
    bool Good(std::size_t server, std::size_t file, std::uint64_t from, std::uint64_t to) const {
        const FaultPlan& f = FaultOf(server);
        if (f.file != file)
            return true;
        if (f.kind == Fault::kStale)
            return false;
        return !(f.kind == Fault::kWrongByte && from <= f.offset && f.offset < to);
    }

    void Dispatch(const Event& event) {
        switch (event.kind) {
            case Event::kAdmit: {
                // The partner serves a file only with a signed size its manifest lists alike.
                std::vector<bool> may(files_.size(), true);
                for (std::size_t i = 0; i < files_.size(); ++i) may[i] = !config_.Unsized(i);
                const FaultPlan& f = FaultOf(1);
                if (f.kind == Fault::kStale)
                    may[f.file] = false;
                mayServe_[1] = may;
                schedule_.Admit(1, may);
                admitted_[1] = true;
                break;
            }
            case Event::kTick:
                Push(now_ + kTickUs, Event::kTick, 0);
                break;
            case Event::kHead:
                OnHead(event.fetch);
                break;
            case Event::kChunk:
                OnChunk(event.fetch);
                break;
            case Event::kLanded:
                OnLanded(event.fetch);
                break;
            case Event::kDeadline:
                if (!fetches_[event.fetch].givenUp) {
                    Finish(event.fetch, FetchEnd::kCut);
                    break;
                }
                [[fallthrough]];
            case Event::kClose:
                Close(event.fetch);
                break;
        }
    }

    // After every event: the coordinator judges, ends the run, gives up what is no longer
    // wanted, and idle workers ask for work.
    void Settle() {
        Judge();
        GiveUpUnwanted();
        if (end_ != End::kNoEnd)
            return;
        if (schedule_.Done())
            end_ = End::kInstalled;
        else if (schedule_.GivenUp() != files_.size())
            end_ = End::kGivenUp;
        else if (schedule_.Stranded() != files_.size())
            end_ = End::kStranded;
        if (end_ != End::kNoEnd)
            return;
        Poll();
        GiveUpUnwanted();
    }

    void Judge() {
        for (std::size_t i = 0; i < files_.size() && end_ == End::kNoEnd; ++i) {
            if (!schedule_.Whole(i))
                continue;
            // The hash reads the file up to its size: the signed one, else the one an answer
            // or a clean close told. Passed, the temporary file is cut to it.
            const std::uint64_t size = config_.Unsized(i) ? schedule_.Size(i) : config_.sizes[i];
            RangeMap read = files_[i].buffer;
            read.Truncate(size);
            const bool passed = size == config_.sizes[i] && read.Exactly(size);
            if (passed)
                files_[i].buffer.Truncate(size);
            ++coverage.steps[passed ? kHashPassed : kHashFailed];
            const bool left[2] = {schedule_.Left(0), schedule_.Left(1)};
            const Verdict verdict = schedule_.Judged(i, passed);
            Note("file " + std::to_string(i) + (passed ? " passed" : " failed its hash") +
                 " at size " + std::to_string(size) + ", verdict " + std::to_string(verdict.kind) +
                 " server " + std::to_string(verdict.server));
            if (verdict.kind == Verdict::kAgainWhole)
                ++coverage.steps[kVerdictAgainWhole];
            if (verdict.kind == Verdict::kBlamed)
                ++coverage.steps[kVerdictBlamed];
            if (verdict.kind == Verdict::kAgain)
                ++coverage.steps[kVerdictAgain];
            if (verdict.alsoLeft != kMaxServers)
                ++coverage.steps[kAlsoLeft];
            for (std::size_t s = 0; s < config_.servers; ++s)
                if (!left[s] && schedule_.Left(s) && verdict.alsoLeft != s)
                    ++coverage.steps[kLeftBlamed];
            NoteGenerations(kAgainHash);
            if (verdict.kind == Verdict::kRefused) {
                ++coverage.steps[kVerdictRefused];
                end_ = End::kRefused;
            }
        }
    }

    // A file's generation grew: its claims so far no longer count. step: what is counted for
    // it (kSteps: nothing, the caller counted it).
    void NoteGenerations(int step) {
        for (std::size_t i = 0; i < files_.size(); ++i) {
            const int generation = schedule_.Generation(i);
            if (generation != files_[i].generation) {
                files_[i].generation = generation;
                files_[i].claims.Clear();
                if (step < kSteps)
                    ++coverage.steps[step];
            }
        }
    }

    void GiveUpUnwanted() {
        for (std::size_t id : active_) {
            Fetch& fetch = fetches_[id];
            if (fetch.ended || fetch.inWrite || schedule_.Wanted(fetch.job.id))
                continue;
            GiveUp(id);
        }
        active_.erase(std::remove_if(active_.begin(), active_.end(),
                                     [&](std::size_t id) { return fetches_[id].ended; }),
                      active_.end());
    }

    // The shell gives the fetch up at once: its worker is free, its socket stays open until
    // the blocked call returns, which its pending event (head, chunk, deadline) stands for.
    void GiveUp(std::size_t id) {
        Fetch& fetch = fetches_[id];
        fetch.givenUp = true;
        if (fetch.open)
            ++servers_[fetch.job.server].lingering;
        ++coverage.steps[kGivenUpFetch];
        if (fetch.job.race)
            ++coverage.steps[kRaceLost];
        EndFetch(id, FetchEnd::kAsked);
    }

    void EndFetch(std::size_t id, FetchEnd how) {
        Fetch& fetch = fetches_[id];
        fetch.ended = true;
        ++servers_[fetch.job.server].idle;
        const std::size_t s = fetch.job.server;
        const std::size_t file = fetch.job.file;
        const bool left = schedule_.Left(s);
        const std::size_t allowed = schedule_.Allowed(s);
        const bool noRanges = schedule_.RangesIgnored(s);
        // A restart's answer cut before where the file had come: no progress.
        const bool noProgress = how == FetchEnd::kCut && fetch.restarted && fetch.claimed > 0 &&
                                fetch.at <= fetch.front;
        if (noProgress)
            ++files_[file].restartCuts;
        if (how == FetchEnd::kRefusedBytes && fetch.claimed > 0 && schedule_.Passed(file) &&
            fetch.generation == schedule_.Generation(file))
            Violate("refused: file " + std::to_string(file) +
                    " passed with bytes of an answer that then ran past its end");
        schedule_.Ended(fetch.job.id, how, Ms());
        Note("job " + std::to_string(fetch.job.id) + " ended " +
             std::to_string(static_cast<int>(how)) + " at " + std::to_string(fetch.at) +
             (fetch.givenUp ? " (given up)" : "") + (schedule_.Left(s) ? ", server left" : ""));
        if (!left && schedule_.Left(s)) {
            if (how == FetchEnd::kFailed)
                ++coverage.steps[kLeftFailed];
            else if (how == FetchEnd::kTooMany)
                ++coverage.steps[kLeftTooMany];
            else if (how == FetchEnd::kOtherVersion)
                ++coverage.steps[kLeftFlapping];
            else if (how == FetchEnd::kRefusedBytes)
                ++coverage.steps[kLeftRefused];
            else if (fetch.claimed == 0)
                ++coverage.steps[kLeftCutNothing];
            else if (noProgress && files_[file].restartCuts == 1)
                ++coverage.steps[kLeftRestartCut];  // at the first such cut, by rule
            else
                ++coverage.steps[kLeftCuts];
        }
        if (schedule_.Allowed(s) < allowed)
            ++coverage.steps[kAllowanceLowered];
        if (!noRanges && schedule_.RangesIgnored(s))
            ++coverage.steps[kWholeOnly];
        if (how == FetchEnd::kOtherVersion) {
            // The shell forgets the file's validators: its next answers give them.
            for (std::vector<int>& known : validators_)
                if (!known.empty())
                    known[file] = 0;
        }
        NoteGenerations(how == FetchEnd::kRefusedBytes ? kAgainRefused : kAgainOtherVersion);
    }

    void Close(std::size_t id) {
        Fetch& fetch = fetches_[id];
        if (!fetch.open)
            return;
        if (fetch.givenUp) {
            ++coverage.steps[kLingering];
            --servers_[fetch.job.server].lingering;
        }
        fetch.open = false;
        held_ -= config_.chunk;
        --servers_[fetch.job.server].sockets;
        schedule_.Closed(fetch.job.id);
    }

    // The fetch returned (its answer done, cut, refused or failed): Ended, then its socket.
    void Finish(std::size_t id, FetchEnd how) {
        EndFetch(id, how);
        Close(id);
    }

    void Poll() {
        for (std::size_t s = 0; s < config_.servers; ++s) {
            while (servers_[s].idle > 0) {
                std::optional<PieceJob> job = schedule_.Next(s, Ms());
                NoteGenerations(kAgainWholeOnly);
                if (!job) {
                    if (servers_[s].lingering > 0 && servers_[s].sockets >= schedule_.Allowed(s) &&
                        !schedule_.Left(s))
                        ++coverage.steps[kCapHeld];
                    break;
                }
                Start(*job);
            }
        }
    }

    void Start(const PieceJob& job) {
        Server& server = servers_[job.server];
        --server.idle;
        Fetch fetch;
        fetch.job = job;
        fetch.generation = schedule_.Generation(job.file);
        fetch.at = job.from;
        fetch.pieceEnd = job.to;
        // The shell's limit: the signed size, else the size an earlier answer told, else
        // 256 MiB.
        const std::uint64_t told = schedule_.Size(job.file);
        fetch.limit = !config_.Unsized(job.file) ? config_.sizes[job.file]
                      : told != 0                ? told
                                                 : kUnsignedLimit;
        fetch.lastUs = now_;
        fetch.request = server.requests++;
        if (!job.whole && job.file == FaultOf(job.server).file)
            fetch.range = server.ranges++;
        // A range carries the validator the server's last answer for the file gave (If-Range).
        if (!job.whole)
            fetch.ifRange = validators_[job.server][job.file];
        fetch.limited = server.sockets >= 2;
        // Coverage: what kind of job this is.
        if (job.whole)
            ++coverage.steps[kWholeRequest];
        if (job.race) {
            ++coverage.steps[kRaceStarted];
        } else if (job.resumed) {
            ++coverage.steps[kCutResumed];
        }
        bool inside = false;      // its start lies within a fetch under way: a split or a race
        std::uint64_t front = 0;  // a split: what stays to come of the piece it was split from
        for (std::size_t other : active_) {
            Fetch& o = fetches_[other];
            if (!o.ended && o.job.file == job.file && o.generation == fetch.generation &&
                o.at <= job.from && job.from < o.pieceEnd) {
                inside = true;
                front = job.from - o.at;
                if (!job.race && !job.resumed)
                    o.pieceEnd = job.from;  // split: its piece ends where this one starts
                if (job.race) {
                    o.raced = true;
                    if (o.silent)
                        ++coverage.steps[kRaceOfSilent];
                    if (o.silent && FaultOf(o.job.server).kind == Fault::kSilentFile &&
                        o.job.server != job.server)
                        ++coverage.steps[kSilentFileRaced];
                }
            }
        }
        if (!job.race && !job.resumed && !job.whole)
            ++coverage.steps[inside ? kSplit : kFreshPiece];
        if (!job.race && !job.resumed && inside &&
            (job.to - job.from < kPieceBytes || front < kPieceBytes))
            Violate("pieces: a split leaves less than kPieceBytes: " + std::to_string(front) +
                    " and " + std::to_string(job.to - job.from) + " bytes");
        // Within the file: a file of unknown size is one piece to an end not known yet.
        const bool endless = job.to == kUnknownEnd;
        if (endless ? !(config_.Unsized(job.file) && job.toEnd && schedule_.Size(job.file) == 0)
                    : job.to > config_.Length(job.file, true) || job.from >= job.to)
            Violate("claims: a job outside its file: " + std::to_string(job.from) + ".." +
                    std::to_string(job.to));
        if (job.whole && job.from != 0)
            Violate("claims: a whole request that does not start at 0");
        ++server.sockets;
        held_ += config_.chunk;
        maxHeld_ = std::max(maxHeld_, held_);
        if (server.sockets > config_.connections)
            Violate("cap: socket " + std::to_string(server.sockets) + " open to server " +
                    std::to_string(job.server));
        if (held_ > kHeldLimit)
            Violate("memory: the connections hold more than 64 MiB");
        Note("job " + std::to_string(job.id) + ": server " + std::to_string(job.server) + " file " +
             std::to_string(job.file) + " [" + std::to_string(job.from) + ", " +
             (endless ? std::string("?") : std::to_string(job.to)) + ")" +
             (job.whole ? " whole" : "") + (job.race ? " race" : "") +
             (job.resumed ? " resumed" : "") + (job.toEnd ? " to the end" : "") + " generation " +
             std::to_string(fetch.generation));
        fetches_.push_back(fetch);
        const std::size_t id = fetches_.size() - 1;
        active_.push_back(id);
        Push(now_ + scenario_.config->traits[job.server].latency, Event::kHead, id);
    }

    // The answer's head: the server's answer, and the shell's judgement of it (BeginPiece).
    void OnHead(std::size_t id) {
        Fetch& fetch = fetches_[id];
        if (fetch.givenUp) {
            Close(id);
            return;
        }
        const std::size_t s = fetch.job.server;
        const std::size_t file = fetch.job.file;
        Server& server = servers_[s];
        const FaultPlan& f = FaultOf(s);
        if (f.kind == Fault::kSilentFile && f.file == file && !server.dead) {
            // Accepted and never answered: the receive time-out, from the request, cuts it.
            fetch.silent = true;
            server.faultMet = true;
            Push(fetch.lastUs + kReceiveTimeoutUs, Event::kDeadline, id);
            return;
        }
        fetch.lastUs = now_;
        // The server's answer: the version it holds now, a 200 (to a whole request, to every
        // range when it ignores them, or to a range whose If-Range names another version) or
        // a 206, with or without a length.
        const bool old = Changes(f.kind) && f.file == file && !server.faultMet;
        const int version = old ? 1 : 2;
        const std::uint64_t length = config_.Length(file, old);
        const bool ok200 = fetch.job.whole || IgnoresRanges(s) ||
                           (!IgnoresIfRange(s) && fetch.ifRange != 0 && fetch.ifRange != version);
        const bool announced = (f.traits & kNoLength) == 0;
        std::optional<FetchEnd> refused;
        if (server.dead) {
            refused = FetchEnd::kFailed;
        } else if ((f.kind == Fault::kTooMany && fetch.request == f.request) ||
                   (f.kind == Fault::kTooManyRun && fetch.request >= f.request &&
                    fetch.request < f.request + 4) ||
                   (f.kind == Fault::kLimitTwo && fetch.limited)) {
            refused = FetchEnd::kTooMany;
        } else if (!ok200 && fetch.job.from >= length) {
            refused = FetchEnd::kFailed;  // 416: the range lies past this version's end
        } else if (!ok200 && !fetch.job.whole &&
                   ((f.kind == Fault::kOtherVersion && fetch.job.file == f.file &&
                     fetch.range == f.request && !server.faultMet) ||
                    (f.kind == Fault::kFlapping && fetch.job.file == f.file))) {
            refused = FetchEnd::kOtherVersion;
        }
        if (refused) {
            if (*refused != FetchEnd::kFailed)
                server.faultMet = true;
            Finish(id, *refused);
            return;
        }
        if (ok200 && !fetch.job.whole) {
            // A 200 to a range: a file in one piece starts again with it; else the server
            // serves whole files only.
            if (f.kind == Fault::kRangesIgnored)
                server.faultMet = true;
            if (!schedule_.Restart(fetch.job.id, Ms())) {
                ++coverage.steps[kRestartRefused];
                Finish(id, FetchEnd::kRangesIgnored);
                return;
            }
            ++coverage.steps[kRestartTaken];
            fetch.restarted = true;
            fetch.front = fetch.job.from;
            fetch.at = 0;
            fetch.pieceEnd = kUnknownEnd;  // the file in one piece
            fetch.generation = schedule_.Generation(file);
            NoteGenerations(kSteps);
            Note("job " + std::to_string(fetch.job.id) + " restarted file " + std::to_string(file) +
                 " from " + std::to_string(fetch.front) + ", generation " +
                 std::to_string(fetch.generation));
        }
        if (!ok200 && !IgnoresIfRange(s) && validators_[s][file] != 0 &&
            validators_[s][file] != version) {
            Finish(id, FetchEnd::kOtherVersion);  // a 206 of another validator
            return;
        }
        if (config_.Unsized(file) && (!ok200 || announced)) {
            // Its Content-Range total, or a 200's length, tells the file's size.
            const bool known = schedule_.Size(file) != 0;
            if (!schedule_.Sized(file, length)) {
                ++coverage.steps[kSizedRefused];
                Finish(id, FetchEnd::kFailed);
                return;
            }
            if (!known)
                ++coverage.steps[kSizeTold];
        }
        fetch.announced = announced;
        if (!announced) {
            // Read to its close when it runs to the file's end.
            schedule_.Unbounded(fetch.job.id);
            const std::uint64_t size = schedule_.Size(file);
            if (ok200 || fetch.job.toEnd || size == 0 || fetch.job.to >= size)
                ++coverage.steps[kUnbounded];
        }
        if (!IgnoresIfRange(s) && f.kind != Fault::kChangedBare)
            validators_[s][file] = version;
        // An answer begun before its file changed on the server carries the old version.
        fetch.oldVersion = old;
        // Where its answer stops: the version's end (and what runs past it) or the range's,
        // a fault's byte, or 512 KiB on.
        fetch.fileEnd = length;
        std::uint64_t end =
            ok200 || fetch.job.toEnd ? length : std::min<std::uint64_t>(fetch.job.to, length);
        if (!announced && (f.traits & kRunsPast) != 0 && end == length)
            end += kRunPastBytes;
        fetch.stopAt = end;
        const bool again = (f.traits & kCutAgain) != 0 && server.cuts > 0 && fetch.at < f.offset;
        if (AtAByte(f.kind) && f.file == file && f.kind != Fault::kWrongByte &&
            (!server.faultMet || again) && fetch.at <= f.offset && f.offset < length &&
            f.offset < end) {
            fetch.stopAt = f.offset;
            fetch.stop = f.kind;
        }
        if (f.kind == Fault::kCutsEvery && fetch.at + kCutsEveryBytes < fetch.stopAt) {
            fetch.stopAt = fetch.at + kCutsEveryBytes;
            fetch.stop = Fault::kCut;
        }
        Continue(id);
    }

    // The connection reads on: its next chunk, its end, or where its answer stops.
    void Continue(std::size_t id) {
        Fetch& fetch = fetches_[id];
        const std::size_t s = fetch.job.server;
        if (fetch.at < fetch.stopAt) {
            std::uint64_t n = std::min(config_.chunk, fetch.stopAt - fetch.at);
            if (fetch.at < fetch.fileEnd)
                n = std::min(
                    n, fetch.fileEnd - fetch.at);  // what runs past comes in a read of its own
            const Us took = n * kSecond / scenario_.config->traits[s].rate;
            fetch.inFlight = n;
            Push(std::max(now_, fetch.lastUs + took), Event::kChunk, id);
            return;
        }
        if (fetch.stop == Fault::kNone) {
            EndOfBody(id);
            return;
        }
        // A fault's byte.
        Server& server = servers_[s];
        server.faultMet = true;
        if (FaultOf(s).kind != Fault::kCutsEvery) {
            if (fetch.sent == 0)
                server.cutWithNothing = true;
            if (fetch.restarted && fetch.at <= fetch.front)
                server.cutRestart = true;
            ++server.cuts;
        }
        if (fetch.stop == Fault::kSilence || fetch.stop == Fault::kChanged ||
            fetch.stop == Fault::kChangedBare) {
            fetch.silent = true;
            Push(fetch.lastUs + kReceiveTimeoutUs, Event::kDeadline, id);
            return;
        }
        if (fetch.stop == Fault::kDeath)
            server.dead = true;
        if (fetch.givenUp) {
            Close(id);
        } else if (fetch.stop == Fault::kDeath || fetch.announced) {
            Finish(id, FetchEnd::kCut);  // a reset, or a body shorter than its length
        } else {
            // A close without a length looks like the body's end.
            if (schedule_.Size(fetch.job.file) == 0)
                server.endedEarly = true;
            EndOfBody(id);
        }
    }

    // The body ended cleanly (its length, or its close): the shell's verdict on the fetch.
    void EndOfBody(std::size_t id) {
        Fetch& fetch = fetches_[id];
        if (fetch.job.race && fetch.claimed > 0 && fetch.at >= fetch.job.to)
            ++coverage.steps[kRaceWon];
        if (fetch.givenUp) {
            Close(id);
            return;
        }
        if (!schedule_.Wanted(fetch.job.id)) {
            Finish(id, FetchEnd::kAsked);
            return;
        }
        const std::uint64_t size = schedule_.Size(fetch.job.file);
        if (size == 0) {
            // Its close ended a file of unknown size.
            const bool enough = fetch.at >= kMinimumBytes;
            ++coverage.steps[enough ? kBodyEnded : kRefusedShort];
            Finish(id, enough ? FetchEnd::kBodyEnded : FetchEnd::kRefusedBytes);
            return;
        }
        const std::uint64_t end = fetch.job.toEnd || fetch.restarted ? size : fetch.job.to;
        Finish(id, fetch.at >= end ? FetchEnd::kAsked : FetchEnd::kCut);
    }

    void OnChunk(std::size_t id) {
        Fetch& fetch = fetches_[id];
        const std::size_t s = fetch.job.server;
        const std::size_t file = fetch.job.file;
        Server& server = servers_[s];
        const std::uint64_t n = fetch.inFlight;
        fetch.inFlight = 0;
        if (server.dead) {
            // The server died while this was under way: the connection is reset.
            if (fetch.givenUp)
                Close(id);
            else
                Finish(id, FetchEnd::kCut);
            return;
        }
        fetch.sent += n;
        server.sent += n;
        if (fetch.at >= fetch.fileEnd)
            server.sentPast += n;
        if (!Good(s, file, fetch.at, fetch.at + n))
            server.faultMet = true;
        if (fetch.givenUp) {
            Close(id);  // the chunk its blocked call was waiting for
            return;
        }
        const std::uint64_t from = fetch.at;
        fetch.at += n;
        fetch.lastUs = now_;
        // The shell's limit: a read that would bring the body past it ends the fetch, its
        // bytes refused.
        if (fetch.at > fetch.limit) {
            ++coverage.steps[kRefusedPast];
            Finish(id, FetchEnd::kRefusedBytes);
            return;
        }
        const PieceClaim claim = schedule_.Claim(fetch.job.id, n, Ms());
        if (claim.size == 0) {
            if (schedule_.Wanted(fetch.job.id)) {
                // Past the end of the file it completed: read on to the close.
                ++coverage.steps[kReadPastEnd];
                Continue(id);
                return;
            }
            if (fetch.at == fetch.stopAt && fetch.stop == Fault::kNone) {
                GiveUp(id);
                Close(id);
                return;
            }
            GiveUp(id);
            Continue(id);  // its socket closes with the next chunk (or its deadline)
            return;
        }
        CheckClaim(fetch, from, n, claim);
        fetch.claimed += claim.size;
        fetch.writing = claim;
        // Past the release's end: an old version's tail, or what ran past.
        fetch.good = Good(s, file, claim.offset, claim.offset + claim.size) && !fetch.oldVersion &&
                     claim.offset + claim.size <= config_.sizes[file];
        server.servedOld = server.servedOld || fetch.oldVersion;
        fetch.inFlight = claim.size;
        fetch.inWrite = true;
        held_ += claim.size;
        maxHeld_ = std::max(maxHeld_, held_);
        if (held_ > kHeldLimit)
            Violate("memory: the connections hold more than 64 MiB");
        // Writes take one to four times writeUs, so a later write may land before an earlier;
        // on the slow disk one in seven is held by a scanner for 3 s.
        const std::size_t k = id + fetch.sent / config_.chunk;
        const Us took = config_.writeUs >= kSlowDiskUs && k % 7 == 3
                            ? 3 * kSecond
                            : config_.writeUs * (1 + k % 4);
        Push(now_ + took, Event::kLanded, id);
    }

    void CheckClaim(const Fetch& fetch, std::uint64_t from, std::uint64_t n, PieceClaim claim) {
        const std::size_t s = fetch.job.server;
        const std::size_t file = fetch.job.file;
        if (claim.offset < from || claim.offset + claim.size > from + n)
            Violate("claims: a claim outside the bytes that arrived");
        if (!admitted_[s] || (s == 1 && !mayServe_[1][file]))
            Violate("manifest: bytes of file " + std::to_string(file) + " claimed from server " +
                    std::to_string(s) + ", whose manifest does not list it alike");
        FileState& state = files_[file];
        if (schedule_.Generation(file) != state.generation)
            NoteGenerations(kAgainWholeOnly);
        if (fetch.generation != state.generation)
            Violate("claims: a claim for an earlier generation of file " + std::to_string(file));
        if (state.claims.Overlaps(claim.offset, claim.offset + claim.size))
            Violate("claims: bytes " + std::to_string(claim.offset) + ".." +
                    std::to_string(claim.offset + claim.size) + " of file " + std::to_string(file) +
                    " claimed twice");
        state.claims.Put(claim.offset, claim.offset + claim.size, true);
    }

    void OnLanded(std::size_t id) {
        Fetch& fetch = fetches_[id];
        const PieceClaim claim = fetch.writing;
        files_[fetch.job.file].buffer.Put(claim.offset, claim.offset + claim.size, fetch.good);
        held_ -= claim.size;
        fetch.inFlight = 0;
        fetch.inWrite = false;
        fetch.writing = {};
        schedule_.Landed(fetch.job.id, claim);
        const bool more = fetch.at < fetch.stopAt || fetch.stop != Fault::kNone;
        if (!schedule_.Wanted(fetch.job.id) && !fetch.ended && more)
            GiveUp(id);
        Continue(id);
    }

  public:
    // The checks after the run, beside those made as it went.
    void Final(const Scenario& scenario) {
        if (!violation_.empty())
            return;
        const std::size_t n = config_.servers;
        bool able = false;
        for (std::size_t s = 0; s < n; ++s) able = able || Able(s);
        if (end_ == End::kInstalled) {
            for (std::size_t i = 0; i < files_.size(); ++i)
                if (!files_[i].buffer.Exactly(config_.sizes[i]))
                    Violate("manifest: installed, but file " + std::to_string(i) +
                            " is not the release's bytes");
        } else if (able) {
            Violate(std::string(
                        "install: a server alone could deliver the release, but the run ended ") +
                    EndName(end_));
        }
        // Bytes.
        std::uint64_t release = 0, largestPiece = 0, largestFile = 0;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            const std::uint64_t size = config_.sizes[i];
            release += size;
            largestFile = std::max(largestFile, config_.Length(i, true));
            if (config_.Unsized(i)) {
                largestPiece = std::max(largestPiece, config_.Length(i, true));  // one piece
                continue;
            }
            const std::vector<std::uint64_t> starts = PieceStarts(size, config_.connections * n);
            for (std::size_t k = 0; k < starts.size(); ++k)
                largestPiece = std::max(largestPiece,
                                        (k + 1 < starts.size() ? starts[k + 1] : size) - starts[k]);
        }
        std::uint64_t allowance = release;
        std::uint64_t sent = 0;
        for (std::size_t s = 0; s < n; ++s) {
            const Server& server = servers_[s];
            sent += server.sent;
            const FaultPlan& f = scenario.faults[s];
            // What ran past a file's end, and the file that then comes again.
            if (server.sentPast > 0)
                allowance += server.sentPast + largestFile;
            // Once the server that continues files in pieces left, a whole-only one takes
            // each file in progress again from its start.
            if (IgnoresRanges(s) && n > 1 && schedule_.Left(1 - s))
                allowance += release;
            if (f.kind == Fault::kNone || !(server.faultMet || server.servedOld))
                continue;
            allowance += largestPiece;
            if (f.kind == Fault::kWrongByte)
                allowance += 2 * config_.sizes[f.file];
            // A server that ignores ranges takes the bytes before a cut again: once in a
            // restart, or in whole requests cut again, up to kMaxCuts + 1 times.
            if (IgnoresRanges(s) && AtAByte(f.kind))
                allowance +=
                    ((f.traits & kCutAgain) != 0 && config_.connections > 1 ? kMaxCuts + 1 : 1) *
                    config_.Length(f.file, true);
            // One that cuts every answer loses 512 KiB each time a file starts again whole.
            if (IgnoresRanges(s) && f.kind == Fault::kCutsEvery)
                allowance += (kMaxCuts + 1) * kCutsEveryBytes * files_.size();
            // The file starts again; old bytes taken unnoticed count as wrong ones.
            if (f.kind == Fault::kOtherVersion)
                allowance += (server.servedOld ? 3 : 1) * config_.sizes[f.file];
            if (f.kind == Fault::kFlapping)
                allowance += (kMaxRestarts + 1) * config_.sizes[f.file];
            // The old version's bytes before the silence come again.
            if (f.kind == Fault::kChanged || f.kind == Fault::kChangedBare)
                allowance += config_.Length(f.file, true);
        }
        // A file continued from an earlier run's bytes blames no one on its first failed
        // hash: it comes once more.
        for (const Config::Had& had : config_.had) {
            bool fails = had.wrong;
            for (std::size_t s = 0; s < n; ++s)
                fails = fails || (scenario.faults[s].kind == Fault::kWrongByte &&
                                  scenario.faults[s].file == had.file && servers_[s].faultMet);
            allowance += fails && !had.passed ? config_.sizes[had.file] : 0;
        }
        std::size_t wasted = 0;
        for (const Fetch& fetch : fetches_)
            wasted += fetch.givenUp || fetch.job.race || fetch.raced;
        allowance += 3 * config_.chunk * wasted;
        if (sent > allowance)
            Violate("bytes: the servers sent " + std::to_string(sent) + " bytes, more than " +
                    std::to_string(allowance) + " (release " + std::to_string(release) + ")");
        // Time.
        if (end_ != End::kInstalled)
            return;
        Us bound = 0;
        bool timed = true;
        for (std::size_t s = 0; s < n; ++s) {
            const Fault kind = scenario.faults[s].kind;
            if (kind == Fault::kWrongByte || Changes(kind) || kind == Fault::kFlapping)
                timed = false;
            // A body past a file's end: the file comes again, by rule.
            if ((scenario.faults[s].traits & kRunsPast) != 0)
                timed = false;
            if (kind == Fault::kNone && scenario.faults[s].traits == 0 &&
                scenario.aloneUs[s] != 0) {
                const Us alone = scenario.aloneUs[s] + (s == 1 ? kAdmitUs : 0);
                bound = bound == 0 ? alone : std::min(bound, alone);
            }
        }
        if (timed && bound != 0) {
            const Us limit = bound + std::max<Us>(kSecond, bound / 10);
            if (now_ > limit)
                Violate("time: took " + std::to_string(now_ / 1000) +
                        " ms, the honest server alone " + std::to_string(bound / 1000) + " ms");
        }
        // The stream (one connection to its only server) has no honest server to be held
        // against, and each of its faults costs what the rules make it cost. It never idles:
        // it ends no later than that server alone free of faults, plus the bytes it sent beyond
        // the release at its rate, its latency for each request beyond one a file, and the
        // receive time-out for each silence, plus max(1 s, 10 %).
        if (config_.connections == 1 && n == 1 && scenario.aloneUs[0] != 0) {
            const ServerTraits& traits = config_.traits[0];
            std::size_t silences = 0;
            for (const Fetch& fetch : fetches_) silences += fetch.silent ? 1 : 0;
            const std::size_t requests = servers_[0].requests;
            const Us alone = scenario.aloneUs[0];
            const Us limit =
                alone + (sent > release ? sent - release : 0) * kSecond / traits.rate +
                (requests > files_.size() ? requests - files_.size() : 0) * traits.latency +
                silences * kReceiveTimeoutUs + std::max<Us>(kSecond, alone / 10);
            if (now_ > limit)
                Violate("time: the stream took " + std::to_string(now_ / 1000) + " ms, alone " +
                        std::to_string(alone / 1000) + " ms with its faults' cost " +
                        std::to_string(limit / 1000) + " ms");
        }
    }

    // Whether server s alone could deliver the release, by its fault (see the top).
    bool Able(std::size_t s) const {
        const Server& server = servers_[s];
        const FaultPlan& f = FaultOf(s);
        // The partner serves no file without a signed size.
        if (s > 0 && config_.AnyUnsized())
            return false;
        // A close without a length at a cut of a file of unknown size looks like its end (its
        // hash then fails); a body past a file's end is refused (or, without a signed size,
        // makes the file longer); a restart's answer cut again before where the file had come
        // leaves the server, by rule; and a server that cuts every answer through a byte and
        // answers no range from it never gets past it.
        if (server.endedEarly || server.sentPast > 0 || server.cutRestart)
            return false;
        if ((f.traits & kCutAgain) != 0 && IgnoresRanges(s) && AtAByte(f.kind))
            return false;
        switch (f.kind) {
            case Fault::kNone:
            case Fault::kLimitTwo:
            case Fault::kRangesIgnored:
                return true;
            case Fault::kTooMany:
                // A 503 to a server's last connection leaves it: in the stream, every one is.
                return config_.connections > 1;
            case Fault::kOtherVersion:
                // Its change noticed, or none of its old bytes taken (the other server's were).
                return server.faultMet || !server.servedOld;
            case Fault::kCut:
            case Fault::kSilence:
            case Fault::kChanged:
                // A cut or silence on an answer's first byte is a failed answer. A change
                // shows in the resume's 200, which starts the file again with the new version.
                return !server.cutWithNothing;
            case Fault::kWrongByte:
            case Fault::kDeath:
            case Fault::kStale:
            case Fault::kTooManyRun:
            case Fault::kFlapping:
            case Fault::kCutsEvery:
            // Without a validator the resume continues the old version's bytes with the new
            // one's: its hash fails, or its size differs from the one the first answer told.
            case Fault::kChangedBare:
            // Its requests for the file time out with nothing: the server is left.
            case Fault::kSilentFile:
                return false;
        }
        return false;
    }

  private:
    const Scenario& scenario_;
    const Config& config_;
    std::vector<FileState> files_;
    PieceSchedule schedule_;
    Server servers_[kMaxServers];
    bool admitted_[kMaxServers] = {};
    std::vector<bool> mayServe_[kMaxServers];
    // The validator the shell holds for each server's answers of each file (0 none, 1 the
    // old version's, 2 the new one's).
    std::vector<int> validators_[kMaxServers];
    std::vector<Fetch> fetches_;
    std::vector<std::size_t> active_;
    std::priority_queue<Event> queue_;
    std::uint64_t seq_ = 0;
    Us now_ = 0;
    End end_ = End::kNoEnd;
    std::uint64_t held_ = 0;
    std::uint64_t maxHeld_ = 0;
    std::string violation_;
    std::vector<std::string>* trace_ = nullptr;
};

// The release shapes and the servers' rates.
std::vector<Config> Configs() {
    // Five files as the real release has them: the ini, a small DLL, launcher and core of
    // about 3 MiB, and the big DLL.
    const std::vector<std::uint64_t> five = {1500, 700 * KiB, 3 * MiB + 12345, 2900000, 14000000};
    const std::vector<std::uint64_t> big = {39 * MiB + 777, 4000};
    std::vector<Config> configs;
    configs.push_back({"five files, both 1 MiB/s", five, 2, {{MiB, 30000}, {MiB, 60000}}});
    configs.back().answerTraits = true;
    configs.push_back(
        {"five files, 4 MiB/s and 256 KiB/s", five, 2, {{4 * MiB, 20000}, {256 * KiB, 80000}}});
    configs.back().answerTraits = true;
    configs.push_back(
        {"five files, 64 KiB/s and 4 MiB/s", five, 2, {{64 * KiB, 120000}, {4 * MiB, 20000}}});
    configs.push_back({"five files, one server at 1 MiB/s", five, 1, {{MiB, 30000}, {MiB, 30000}}});
    // A slow disk: each claim takes 150 to 600 ms to land, or 3 s, so files start again while
    // writes of their earlier bytes are under way.
    configs.push_back({"five files, both 1 MiB/s, writes of 150 ms to 3 s",
                       five,
                       2,
                       {{MiB, 30000}, {MiB, 60000}},
                       kSlowDiskUs});
    configs.back().answerTraits = true;
    // An earlier run left 5,000,000 bytes of the big file and the whole small DLL.
    configs.push_back({"five files, both 1 MiB/s, continued from an earlier run",
                       five,
                       2,
                       {{MiB, 30000}, {MiB, 60000}},
                       1000,
                       {{4, 5000000, false}, {1, 0, true}}});
    // The bytes an earlier run left hold a wrong one: the hash fails on no server's fault.
    configs.push_back({"five files, one server at 1 MiB/s, continued from wrong bytes",
                       five,
                       1,
                       {{MiB, 30000}, {MiB, 30000}},
                       1000,
                       {{4, 5000000, false, true}}});
    // Reads of 8 KiB, as a socket may hand them out: a racer's first read is more often
    // behind what the slow copy brought while the racer waited for it.
    configs.push_back({"five files, 4 MiB/s and 256 KiB/s, reads of 8 KiB",
                       five,
                       2,
                       {{4 * MiB, 20000}, {256 * KiB, 80000}},
                       1000,
                       {},
                       8 * KiB});
    configs.push_back({"39 MiB and a tiny file, 4 MiB/s and 256 KiB/s",
                       big,
                       2,
                       {{4 * MiB, 20000}, {256 * KiB, 80000}}});
    // Files without a signed size beside signed ones: the first server alone serves them,
    // each in one piece.
    configs.push_back({"five files, the ini and the big DLL without a signed size, both 1 MiB/s",
                       five,
                       2,
                       {{MiB, 30000}, {MiB, 60000}}});
    configs.back().unsized = {true, false, false, false, true};
    configs.back().answerTraits = true;
    // The stream: one connection, each file one piece in manifest order, with signed sizes
    // and without (the plain manifest).
    for (const bool sized : {true, false}) {
        configs.push_back({sized
                               ? "stream of five files, one server at 1 MiB/s"
                               : "stream of five files without signed sizes, one server at 1 MiB/s",
                           five,
                           1,
                           {{MiB, 30000}, {MiB, 30000}}});
        configs.back().connections = 1;
        configs.back().unsized.assign(sized ? 0 : five.size(), true);
        configs.back().answerTraits = true;
    }
    return configs;
}

// The faults one server may have: at every piece boundary of every file (the plan's starts for
// every connection count the run may plan with, at and a bit after; in the stream, a file's
// start, middle and end), and the request-level ones.
std::vector<FaultPlan> FaultsFor(const Config& config, std::size_t server, bool reduced) {
    std::vector<FaultPlan> faults;
    std::vector<std::pair<std::size_t, std::uint64_t>> offsets;
    const bool stream = config.connections == 1;
    for (std::size_t i = 0; i < config.sizes.size(); ++i) {
        std::vector<std::uint64_t> starts =
            PieceStarts(config.sizes[i], kConnectionsPerServer * config.servers);
        if (stream)
            starts = {0, config.sizes[i] / 2, config.sizes[i] - 1000};
        if (config.servers > 1) {
            for (std::uint64_t start : PieceStarts(config.sizes[i], kConnectionsPerServer))
                starts.push_back(start);
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        for (std::uint64_t start : starts) {
            for (std::uint64_t at : {start, start + 1000}) {
                if (at < config.sizes[i])
                    offsets.push_back({i, at});
            }
        }
    }
    // The pairs: the boundaries of the tiny first file, of a mid file and of the big one.
    const std::size_t big = config.sizes.size() - 1;
    if (reduced) {
        offsets.erase(std::remove_if(offsets.begin(), offsets.end(),
                                     [&](const auto& at) {
                                         return at.first != 0 && at.first != 2 && at.first != big;
                                     }),
                      offsets.end());
    }
    for (Fault kind : {Fault::kCut, Fault::kSilence, Fault::kWrongByte, Fault::kDeath}) {
        for (const auto& [file, offset] : offsets) faults.push_back({kind, file, offset, 0});
    }
    if (server == 1) {
        for (std::size_t i = 0; i < config.sizes.size(); ++i)
            if ((!reduced || i == 2 || i == big) && !config.Unsized(i))
                faults.push_back({Fault::kStale, i, 0, 0});
    }
    const std::vector<std::size_t> requests =
        reduced ? std::vector<std::size_t>{0, 1, 3} : std::vector<std::size_t>{0, 1, 2, 3, 5, 8};
    for (std::size_t k : requests) faults.push_back({Fault::kTooMany, 0, 0, k});
    for (std::size_t i = 0; i < config.sizes.size(); ++i)
        if (!reduced || i == big)
            faults.push_back({Fault::kSilentFile, i, 0, 0});
    if (stream) {
        // A change shows in the stream's resume; in an old version of a file without a
        // signed size, also past the new version's end.
        for (Fault kind : {Fault::kChanged, Fault::kChangedBare}) {
            for (const auto& [file, offset] : offsets) faults.push_back({kind, file, offset, 0});
            for (std::size_t i = 0; i < config.sizes.size(); ++i)
                if (config.Unsized(i))
                    faults.push_back({kind, i, config.Length(i, true) - 1000, 0});
        }
        // A range comes only after a cut: the range-level faults have nothing to meet.
        faults.push_back({Fault::kCutsEvery, 0, 0, 0});
        return faults;
    }
    // A change is noticed from the file's second range answer on.
    for (std::size_t k :
         reduced ? std::vector<std::size_t>{1} : std::vector<std::size_t>{1, 2, 3}) {
        faults.push_back({Fault::kOtherVersion, 2, 0, k});
        faults.push_back({Fault::kOtherVersion, big, 0, k});
    }
    faults.push_back({Fault::kTooManyRun, 0, 0, 0});
    faults.push_back({Fault::kTooManyRun, 0, 0, 2});
    faults.push_back({Fault::kLimitTwo, 0, 0, 0});
    faults.push_back({Fault::kRangesIgnored, 0, 0, 0});
    faults.push_back({Fault::kFlapping, 2, 0, 0});
    faults.push_back({Fault::kFlapping, big, 0, 0});
    faults.push_back({Fault::kCutsEvery, 0, 0, 0});
    return faults;
}

// The faults with the servers' answer traits, on the shapes that explore them: each fault
// without a length, ignoring ranges, and both; those at a byte that a resume meets again also
// cutting again (with each of these, and alone: a change's resume is a 200 anyway); a body
// past the file's end with no fault, a cut or silence. On the pieces' shapes, over the offsets
// of the pairs.
std::vector<FaultPlan> WithTraits(const Config& config, std::size_t server) {
    std::vector<FaultPlan> plans;
    if (!config.answerTraits)
        return plans;
    std::vector<FaultPlan> faults = FaultsFor(config, server, config.connections > 1);
    faults.insert(faults.begin(), FaultPlan{});
    const unsigned kinds[] = {kNoLength, kIgnoresRanges, kNoLength | kIgnoresRanges};
    for (const FaultPlan& fault : faults) {
        const bool again = fault.kind == Fault::kCut || fault.kind == Fault::kSilence ||
                           fault.kind == Fault::kChanged;
        for (unsigned traits : kinds) {
            plans.push_back(fault);
            plans.back().traits = traits;
            if (again) {
                plans.push_back(fault);
                plans.back().traits = traits | kCutAgain;
            }
        }
        if (again) {
            plans.push_back(fault);
            plans.back().traits = kCutAgain;
        }
        if (fault.kind == Fault::kNone || fault.kind == Fault::kCut ||
            fault.kind == Fault::kSilence) {
            for (unsigned traits :
                 {kNoLength | kRunsPast, kNoLength | kRunsPast | kIgnoresRanges}) {
                plans.push_back(fault);
                plans.back().traits = traits;
            }
        }
    }
    return plans;
}

struct Findings {
    std::size_t scenarios = 0;
    std::size_t violations = 0;
    std::vector<std::string> first;
    std::map<std::string, std::size_t> byInvariant;  // the word before a violation's colon
    Coverage coverage;
    static bool StopAtFirst() {
        static const bool first = std::getenv("TOLBEX_EXPLORER_FIRST") != nullptr;
        return first;
    }
    bool Done() const { return StopAtFirst() && violations > 0; }
    void Add(const Findings& other) {
        scenarios += other.scenarios;
        violations += other.violations;
        for (const auto& [what, count] : other.byInvariant) byInvariant[what] += count;
        coverage.Add(other.coverage);
        for (const std::string& text : other.first)
            if (first.size() < 5)
                first.push_back(text);
    }
};

void RunOne(const Scenario& scenario, Findings& found) {
    Sim sim(scenario);
    sim.Run();
    sim.Final(scenario);
    ++found.scenarios;
    found.coverage.Add(sim.coverage);
    ++found.coverage.ends[static_cast<int>(sim.end())];
    if (std::getenv("TOLBEX_EXPLORER_TRACE")) {
        std::vector<std::string> trace;
        Sim again(scenario);
        again.Trace(&trace);
        again.Run();
        std::printf("%s: %s\n", Describe(scenario).c_str(), EndName(again.end()));
        for (const std::string& line : trace) std::printf("  %s\n", line.c_str());
    }
    if (sim.violation().empty())
        return;
    ++found.violations;
    ++found.byInvariant[sim.violation().substr(0, sim.violation().find(':'))];
    if (found.first.size() < 5) {
        std::vector<std::string> trace;
        Sim again(scenario);
        again.Trace(&trace);
        again.Run();
        std::string text = sim.violation() + " (" + Describe(scenario) + ")";
        for (const std::string& line : trace) text += "\n  " + line;
        found.first.push_back(text);
    }
    if (std::getenv("TOLBEX_EXPLORER_ALL"))
        std::printf("%s (%s)\n", sim.violation().c_str(), Describe(scenario).c_str());
}

// How long server s of config takes alone, free of faults, on the same release.
Us Alone(const Config& config, std::size_t s) {
    Config alone = config;
    alone.servers = 1;
    alone.traits[0] = config.traits[s];
    Scenario scenario{&alone, {}, {}};
    Sim sim(scenario);
    const std::string broke = sim.Run();
    EXPECT_TRUE(broke.empty()) << broke << " (" << config.what << ", server " << s << " alone)";
    EXPECT_EQ(sim.end(), End::kInstalled) << config.what << ", server " << s << " alone";
    return sim.endedUs();
}

TEST(DownloadExplorer, EveryServerFaultAndPairKeepsTheDownloadExactBoundedAndTimely) {
    const std::vector<Config> configs = Configs();
    std::vector<Scenario> cases;
    for (std::size_t c = 0; c < configs.size(); ++c) {
        const Config& config = configs[c];
        Scenario base{&config, {}, {}};
        // The partner beside files without a signed size cannot serve the release alone.
        for (std::size_t s = 0; s < config.servers; ++s)
            base.aloneUs[s] = s > 0 && config.AnyUnsized() ? 0 : Alone(config, s);
        cases.push_back(base);  // no fault
        for (std::size_t s = 0; s < config.servers; ++s) {
            for (const FaultPlan& fault : FaultsFor(config, s, false)) {
                Scenario scenario = base;
                scenario.faults[s] = fault;
                cases.push_back(scenario);
            }
            for (const FaultPlan& fault : WithTraits(config, s)) {
                Scenario scenario = base;
                scenario.faults[s] = fault;
                cases.push_back(scenario);
            }
        }
        // Pairs on the five signed files with two servers (and 64 KiB reads: enough to pair).
        if (config.servers < 2 || config.sizes.size() < 5 || config.chunk != kChunk ||
            config.AnyUnsized())
            continue;
        for (const FaultPlan& first : FaultsFor(config, 0, true)) {
            for (const FaultPlan& second : FaultsFor(config, 1, true)) {
                Scenario scenario = base;
                scenario.faults[0] = first;
                scenario.faults[1] = second;
                cases.push_back(scenario);
            }
        }
    }
    // TOLBEX_EXPLORER_ONLY=text: only the scenarios whose description holds text (with
    // TOLBEX_EXPLORER_TRACE set, each one's trace is printed).
    if (const char* only = std::getenv("TOLBEX_EXPLORER_ONLY")) {
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const Scenario& scenario) {
                                       return Describe(scenario).find(only) == std::string::npos;
                                   }),
                    cases.end());
    }
    // On two threads, scenario by scenario.
    std::atomic<std::size_t> next{0};
    std::vector<Findings> perThread(2);
    std::vector<std::thread> threads;
    for (Findings& own : perThread) {
        threads.emplace_back([&] {
            for (std::size_t i; !own.Done() && (i = next++) < cases.size();) RunOne(cases[i], own);
        });
    }
    for (std::thread& thread : threads) thread.join();
    Findings all;
    for (const Findings& found : perThread) all.Add(found);
    std::printf("download explorer: %zu scenarios explored, %zu violations\n", all.scenarios,
                all.violations);
    for (const auto& [what, count] : all.byInvariant)
        std::printf("    violations of %-42s %zu\n", what.c_str(), count);
    std::printf("  how the runs ended:\n");
    for (int e = 0; e < 5; ++e)
        std::printf("    %-56s %zu\n", EndName(static_cast<End>(e)), all.coverage.ends[e]);
    std::printf("  how often each step ran:\n");
    for (int i = 0; i < kSteps; ++i)
        std::printf("    %-56s %zu\n", StepName(i), all.coverage.steps[i]);
    // Stopped early at a violation, the run says nothing of the steps.
    if (!Findings::StopAtFirst() || all.violations == 0) {
        for (int step : kRequired)
            EXPECT_GT(all.coverage.steps[step], 0u) << "never reached: " << StepName(step);
        for (End end : {End::kInstalled, End::kGivenUp, End::kStranded, End::kRefused})
            EXPECT_GT(all.coverage.ends[static_cast<int>(end)], 0u)
                << "never reached: a run " << EndName(end);
    }
    EXPECT_EQ(all.violations, 0u);
    for (const std::string& text : all.first) ADD_FAILURE() << text;
}

}  // namespace
