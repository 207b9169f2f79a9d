// Which piece goes to which connection (platform-free; the rules are in piece_schedule.h).
#include "update/piece_schedule.h"

#include <algorithm>

namespace {

// A fetch's rate is judged only after this long or a piece's worth of bytes; before, it is
// unknown.
constexpr std::uint64_t kRateAfterMs = 200;
// A race is started only where the racer should bring the rest this much sooner.
constexpr std::uint64_t kRaceGainMs = 100;
constexpr std::uint64_t kFarOff = ~std::uint64_t{0};

}  // namespace

PieceSchedule::PieceSchedule(const std::vector<std::uint64_t>& sizes, std::size_t servers,
                             std::size_t connections)
    : connections_(std::clamp<std::size_t>(connections, 1, kConnectionsPerServer)),
      serverCount_(std::min(servers, kMaxServers)),
      givenUp_(sizes.size()) {
    files_.resize(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        File& f = files_[i];
        f.size = sizes[i];
        f.sized = f.fixed = sizes[i] > 0;
        Plan(i, connections_ * serverCount_);
    }
    for (Server& server : servers_) server.allowed = connections_;
    for (std::size_t s = serverCount_; s < kMaxServers; ++s) servers_[s].left = true;
}

void PieceSchedule::Plan(std::size_t file, std::size_t connections) {
    File& f = files_[file];
    const std::vector<std::uint64_t> starts = PieceStarts(f.sized ? f.size : 0, connections);
    f.pieces.clear();
    f.spans.clear();
    for (std::size_t k = 0; k < starts.size(); ++k) {
        Piece piece;
        piece.start = starts[k];
        piece.end = k + 1 < starts.size() ? starts[k + 1] : (f.sized ? f.size : kUnknownEnd);
        f.pieces.push_back(piece);
    }
}

void PieceSchedule::NewGeneration(File& f) {
    ++f.generation;
    f.pending.clear();
    std::fill(std::begin(f.fromServer), std::end(f.fromServer), 0);
    f.had = false;
    if (!f.fixed) {
        // Another answer may bring another version, of another length.
        f.size = 0;
        f.sized = false;
    }
}

void PieceSchedule::Have(std::size_t file, std::uint64_t bytes, bool passed) {
    File& f = files_[file];
    f.passed = passed;
    f.had = bytes > 0 && !passed;
    for (Piece& piece : f.pieces)
        piece.claimed = std::min(std::max(bytes, piece.start), piece.end) - piece.start;
}

void PieceSchedule::Admit(std::size_t server, const std::vector<bool>& files) {
    servers_[server].mayServe = files;
    servers_[server].mayServe.resize(files_.size(), false);
}

void PieceSchedule::Leave(std::size_t server, bool giveUp) {
    servers_[server].left = true;
    for (std::size_t id = 0; id < fetches_.size() && giveUp; ++id) {
        if (fetches_[id].server == server && !fetches_[id].ended)
            Drop(id);
    }
}

bool PieceSchedule::MayServe(std::size_t server, std::size_t file) const {
    const Server& s = servers_[server];
    const File& f = files_[file];
    return !s.left && file < s.mayServe.size() && s.mayServe[file] && !f.passed &&
           (f.only == kMaxServers || f.only == server) &&
           // Writes of its earlier bytes first: nothing of them may land after a new claim.
           f.writing == f.pending.size() && givenUp_ == files_.size();
}

bool PieceSchedule::OtherMayServe(std::size_t server, std::size_t file) const {
    for (std::size_t s = 0; s < serverCount_; ++s) {
        if (s != server && MayServe(s, file))
            return true;
    }
    return false;
}

PieceSchedule::Piece* PieceSchedule::PieceOf(const Fetch& fetch) {
    File& f = files_[fetch.file];
    if (fetch.generation != f.generation)
        return nullptr;
    for (Piece& piece : f.pieces)
        if (piece.start == fetch.start)
            return &piece;
    return nullptr;
}

void PieceSchedule::EndUnbounded(Fetch& fetch) {
    if (fetch.unbounded) {
        fetch.unbounded = false;
        --files_[fetch.file].unbounded;
    }
}

void PieceSchedule::Drop(std::size_t id) {
    Fetch& fetch = fetches_[id];
    fetch.wanted = false;
    EndUnbounded(fetch);
    if (Piece* piece = PieceOf(fetch))
        piece->fetches.erase(std::remove(piece->fetches.begin(), piece->fetches.end(), id),
                             piece->fetches.end());
}

std::optional<PieceJob> PieceSchedule::Start(std::size_t server, std::size_t file,
                                             std::size_t index, std::uint64_t now, bool race) {
    File& f = files_[file];
    Piece& piece = f.pieces[index];
    Fetch fetch;
    fetch.server = server;
    fetch.file = file;
    fetch.start = piece.start;
    fetch.generation = f.generation;
    fetch.from = fetch.at = fetch.mustPass = piece.start + piece.claimed;
    fetch.to = piece.end;
    fetch.startedMs = now;
    fetch.allowedAtStart = servers_[server].allowed;
    const std::size_t id = fetches_.size();
    fetches_.push_back(fetch);
    piece.fetches.push_back(id);
    if (!race)
        piece.grewAt = now;
    ++servers_[server].open;
    PieceJob job;
    job.id = id;
    job.server = server;
    job.file = file;
    job.from = fetch.from;
    job.to = fetch.to;
    job.whole = f.pieces.size() == 1 && fetch.from == 0;
    job.resumed = fetch.from > piece.start && !race;
    job.race = race;
    job.toEnd = f.pieces.size() == 1;
    return job;
}

std::optional<PieceJob> PieceSchedule::Next(std::size_t server, std::uint64_t now) {
    const Server& s = servers_[server];
    if (s.left || s.open >= s.allowed)
        return std::nullopt;
    if (s.noRanges)
        return WholeOnly(server, now);
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!MayServe(server, i))
            continue;
        for (std::size_t k = 0; k < files_[i].pieces.size(); ++k) {
            const Piece& piece = files_[i].pieces[k];
            if (piece.fetches.empty() && piece.start + piece.claimed < piece.end)
                return Start(server, i, k, now, false);
        }
    }
    if (auto job = Split(server, now))
        return job;
    return Race(server, now);
}

std::optional<PieceJob> PieceSchedule::Split(std::size_t server, std::uint64_t now) {
    std::size_t bestFile = files_.size();
    std::size_t bestPiece = 0;
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!MayServe(server, i))
            continue;
        for (std::size_t k = 0; k < files_[i].pieces.size(); ++k) {
            const Piece& piece = files_[i].pieces[k];
            if (piece.end == kUnknownEnd)
                continue;  // an end not known yet cannot be split
            const std::uint64_t left = piece.end - piece.start - piece.claimed;
            if (piece.fetches.size() == 1 && left > most) {
                most = left;
                bestFile = i;
                bestPiece = k;
            }
        }
    }
    if (bestFile == files_.size() || most < 2 * kPieceBytes)
        return std::nullopt;
    File& f = files_[bestFile];
    // Its fetch no longer runs to the file's end: it ends where the front half does.
    for (std::size_t id : f.pieces[bestPiece].fetches) EndUnbounded(fetches_[id]);
    Piece back;
    back.end = f.pieces[bestPiece].end;
    back.start = back.end - most / 2;
    f.pieces[bestPiece].end = back.start;
    f.pieces.insert(f.pieces.begin() + static_cast<std::ptrdiff_t>(bestPiece) + 1, back);
    return Start(server, bestFile, bestPiece + 1, now, false);
}

std::uint64_t PieceSchedule::FreshFinish(std::size_t server, std::uint64_t bytes, std::uint64_t now,
                                         std::uint64_t* wait) const {
    std::uint64_t waited = 0;
    std::uint64_t answers = 0;
    std::uint64_t arrived = 0;
    std::uint64_t ms = 0;
    for (const Fetch& fetch : fetches_) {
        if (fetch.server != server || !fetch.begun)
            continue;
        waited += fetch.firstByteMs - fetch.startedMs;
        ++answers;
        arrived += fetch.arrived;
        ms += (fetch.ended ? fetch.endedMs : now) - fetch.firstByteMs;
    }
    if (answers == 0 || arrived == 0 || (ms < kRateAfterMs && arrived < kPieceBytes))
        return 0;
    if (wait != nullptr)
        *wait = waited / answers;
    return now + waited / answers + bytes * ms / arrived;
}

bool PieceSchedule::AnsweredAny(std::size_t server) const {
    return std::any_of(fetches_.begin(), fetches_.end(),
                       [&](const Fetch& fetch) { return fetch.server == server && fetch.begun; });
}

std::uint64_t PieceSchedule::Finish(const Piece& piece, std::uint64_t now) const {
    const std::uint64_t left = piece.end - piece.start - piece.claimed;
    if (now - piece.grewAt >= kStalledPieceMs)
        return kFarOff;
    const Fetch& fetch = fetches_[piece.fetches.front()];
    if (!fetch.begun && now - fetch.startedMs >= kRateAfterMs)
        return FreshFinish(fetch.server, left, now);  // no byte yet: no sooner than a fresh one
    if (!fetch.begun || fetch.arrived == 0 ||
        (now - fetch.firstByteMs < kRateAfterMs && fetch.arrived < kPieceBytes))
        return 0;  // unknown yet: not raced
    return now + left * (now - fetch.firstByteMs) / fetch.arrived;
}

std::optional<PieceJob> PieceSchedule::Race(std::size_t server, std::uint64_t now) {
    std::size_t bestFile = files_.size();
    std::size_t bestPiece = 0;
    std::uint64_t latest = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!MayServe(server, i))
            continue;
        for (std::size_t k = 0; k < files_[i].pieces.size(); ++k) {
            const Piece& piece = files_[i].pieces[k];
            if (piece.fetches.size() != 1 || piece.start + piece.claimed >= piece.end ||
                piece.end == kUnknownEnd)
                continue;
            std::uint64_t finish = Finish(piece, now);
            const Fetch& only = fetches_[piece.fetches.front()];
            if (finish == 0 && !only.begun && now - only.startedMs >= kRateAfterMs &&
                !AnsweredAny(only.server)) {
                // Its server has brought nothing yet: its first byte is taken to be as far
                // off as it has waited so far, and the rest to come at this server's rate.
                std::uint64_t wait = 0;
                const std::uint64_t fresh =
                    FreshFinish(server, piece.end - piece.start - piece.claimed, now, &wait);
                if (fresh != 0)
                    finish = fresh - wait + (now - only.startedMs);
            }
            // A stalled piece is raced from another server where one may serve it: the
            // stall may be its server's (a request it never answers), and a racer on the
            // same server would hang beside it and hold the race.
            if (finish == kFarOff && fetches_[piece.fetches.front()].server == server &&
                OtherMayServe(server, i))
                continue;
            // A piece is raced once, and again only when it stalls.
            if (finish > latest && (!piece.raced || finish == kFarOff)) {
                latest = finish;
                bestFile = i;
                bestPiece = k;
            }
        }
    }
    if (bestFile == files_.size())
        return std::nullopt;
    Piece& piece = files_[bestFile].pieces[bestPiece];
    if (latest != kFarOff) {
        // Only where this server should bring the rest sooner, by what it showed so far.
        const std::uint64_t fresh =
            FreshFinish(server, piece.end - piece.start - piece.claimed, now);
        if (fresh == 0 || fresh + kRaceGainMs >= latest)
            return std::nullopt;
    }
    piece.raced = true;
    if (piece.lost > 0) {
        // A racer lost already to what the other copy brought while it waited for its first
        // byte: this one takes the rest over, and the other copy is given up.
        const std::vector<std::size_t> copies = piece.fetches;
        for (std::size_t other : copies) Drop(other);
        piece.grewAt = now;  // it is the piece's only fetch now: its stall counts from here
    }
    return Start(server, bestFile, bestPiece, now, true);
}

std::optional<PieceJob> PieceSchedule::WholeOnly(std::size_t server, std::uint64_t now) {
    // Only a whole file, in one request, while no connection fetches any of it; what came
    // of it before starts again (the server cannot continue it).
    for (std::size_t i = 0; i < files_.size(); ++i) {
        File& f = files_[i];
        if (!MayServe(server, i))
            continue;
        const bool idle = std::all_of(f.pieces.begin(), f.pieces.end(),
                                      [](const Piece& p) { return p.fetches.empty(); });
        const bool open = std::any_of(f.pieces.begin(), f.pieces.end(),
                                      [](const Piece& p) { return p.start + p.claimed < p.end; });
        if (!idle || !open)
            continue;
        if (f.pieces.size() != 1 || f.pieces[0].claimed > 0) {
            // Starting it again loses what came of it: only once no write of it is under
            // way (nothing of it lands after), and, when some of it is in, only where no
            // other server can continue it in pieces.
            const bool some = std::any_of(f.pieces.begin(), f.pieces.end(),
                                          [](const Piece& p) { return p.claimed > 0; });
            bool continued = false;
            for (std::size_t s = 0; s < serverCount_; ++s)
                continued = continued || (s != server && !servers_[s].noRanges && MayServe(s, i));
            if (f.writing != 0 || (some && continued))
                continue;
            // The cuts so far stay with the file: a server that cuts every whole answer
            // short is left after kMaxCuts of them, as in pieces.
            int cuts = 0;
            for (const Piece& piece : f.pieces) cuts = std::max(cuts, piece.cuts);
            NewGeneration(f);
            Plan(i, 1);
            f.pieces[0].cuts = cuts;
        }
        return Start(server, i, 0, now, false);
    }
    return std::nullopt;
}

PieceClaim PieceSchedule::Claim(std::size_t id, std::uint64_t size, std::uint64_t now) {
    Fetch& fetch = fetches_[id];
    Piece* piece = fetch.wanted && !fetch.ended ? PieceOf(fetch) : nullptr;
    if (piece == nullptr) {
        fetch.wanted = false;
        return {};
    }
    const std::uint64_t frontier = piece->start + piece->claimed;
    const std::uint64_t from = std::max(fetch.at, frontier);
    const std::uint64_t to = std::min(fetch.at + size, piece->end);
    fetch.at += size;
    fetch.arrived += size;
    if (!fetch.begun) {
        fetch.begun = true;
        fetch.firstByteMs = now;
    }
    if (fetch.unbounded && fetch.at - size >= piece->end && frontier == piece->end &&
        piece->end == files_[fetch.file].size) {
        // Past the end of the file it completed: read on to the close, nothing to claim.
        return {};
    }
    if (fetch.at - size > frontier || from >= to) {
        // Only bytes another copy brought first (a race lost), or past the piece's end.
        Drop(id);
        // A racer that claimed nothing lost to what the other copy brought while it waited
        // for its first byte, not to a faster copy: the piece may be raced again.
        if (fetch.claimed == 0 && !piece->fetches.empty() && ++piece->lost < kMaxCuts)
            piece->raced = false;
        return {};
    }
    const PieceClaim claim{from, to - from};
    File& f = files_[fetch.file];
    piece->claimed = to - piece->start;
    piece->grewAt = now;
    fetch.claimed += claim.size;
    f.fromServer[fetch.server] += claim.size;
    if (!f.spans.empty() && f.spans.back().end == claim.offset &&
        f.spans.back().server == fetch.server) {
        f.spans.back().end += claim.size;
    } else {
        f.spans.push_back({claim.offset, claim.offset + claim.size, fetch.server});
    }
    ++f.writing;
    f.pending.push_back(claim);
    if (piece->start + piece->claimed == piece->end) {
        // The piece is claimed whole: every copy of it is done (the loser of a race is
        // given up), this one once its claim is written, or, read to its close, once its
        // answer ended.
        const std::vector<std::size_t> copies = piece->fetches;
        for (std::size_t other : copies) {
            if (other != id || !fetch.unbounded)
                Drop(other);
        }
    }
    return claim;
}

void PieceSchedule::Landed(std::size_t id, PieceClaim claim) {
    const Fetch& fetch = fetches_[id];
    File& f = files_[fetch.file];
    --f.writing;
    if (fetch.generation != f.generation)
        return;
    const auto at = std::find_if(f.pending.begin(), f.pending.end(), [&](const PieceClaim& p) {
        return p.offset == claim.offset && p.size == claim.size;
    });
    if (at != f.pending.end())
        f.pending.erase(at);
}

void PieceSchedule::Ended(std::size_t id, FetchEnd how, std::uint64_t now) {
    Fetch& fetch = fetches_[id];
    if (fetch.ended)
        return;
    Server& server = servers_[fetch.server];
    fetch.endedMs = std::max(now, fetch.startedMs);
    Piece* piece = PieceOf(fetch);
    const bool wanted = fetch.wanted && piece != nullptr;
    File& f = files_[fetch.file];
    const bool short_ = wanted && piece->start + piece->claimed < piece->end;
    Drop(id);
    fetch.ended = true;
    // An answer that ended short of its piece's end is cut, whatever it said. Its server
    // is left after a cut without progress, or after too many.
    auto cut = [&] {
        if (!short_)
            return;
        ++piece->cuts;
        if (fetch.claimed == 0 || piece->start + piece->claimed <= fetch.mustPass ||
            piece->cuts > kMaxCuts)
            Leave(fetch.server);
    };
    switch (how) {
        case FetchEnd::kAsked:
        case FetchEnd::kCut:
            cut();
            break;
        case FetchEnd::kBodyEnded:
            if (wanted && !f.sized) {
                // Its close was the file's end.
                f.size = piece->start + piece->claimed;
                f.sized = true;
                piece->end = f.size;
            } else {
                cut();
            }
            break;
        case FetchEnd::kRefusedBytes:
            Leave(fetch.server, true);
            if (!f.passed && fetch.generation == f.generation)
                StartAgain(fetch.file, kMaxServers);
            break;
        case FetchEnd::kFailed:
            Leave(fetch.server);
            break;
        case FetchEnd::kTooMany:
            // Its last connection is one opened while it was allowed only one: the answers
            // to those opened before the first 503 came lower the allowance, however many.
            if (fetch.allowedAtStart > 1)
                server.allowed = std::max<std::size_t>(server.allowed - 1, 1);
            else
                Leave(fetch.server);
            break;
        case FetchEnd::kRangesIgnored:
            server.noRanges = true;
            break;
        case FetchEnd::kOtherVersion:
            // A server whose validator changes a second time serves no one version.
            if (++server.otherVersions > 1)
                Leave(fetch.server);
            if (wanted)
                StartAgain(fetch.file, kMaxServers);
            break;
    }
}

void PieceSchedule::Closed(std::size_t id) {
    Fetch& fetch = fetches_[id];
    if (fetch.closed)
        return;
    fetch.closed = true;
    --servers_[fetch.server].open;
}

bool PieceSchedule::Wanted(std::size_t id) const {
    return fetches_[id].wanted && !fetches_[id].ended;
}

bool PieceSchedule::Sized(std::size_t file, std::uint64_t size) {
    File& f = files_[file];
    if (f.sized)
        return f.size == size;
    if (f.pieces.size() != 1 || f.pieces[0].claimed > size)
        return false;
    f.size = size;
    f.sized = true;
    f.pieces[0].end = size;
    for (std::size_t id : f.pieces[0].fetches) fetches_[id].to = size;
    return true;
}

std::uint64_t PieceSchedule::Size(std::size_t file) const {
    return files_[file].sized ? files_[file].size : 0;
}

bool PieceSchedule::Restart(std::size_t id, std::uint64_t now) {
    Fetch& fetch = fetches_[id];
    Piece* piece = fetch.wanted && !fetch.ended ? PieceOf(fetch) : nullptr;
    File& f = files_[fetch.file];
    if (piece == nullptr || f.pieces.size() != 1 || piece->fetches.size() != 1 || f.writing != 0)
        return false;
    // Where the file had come: a cut of the new answer is progress only past it.
    const std::uint64_t front = piece->start + piece->claimed;
    const int cuts = piece->cuts;
    NewGeneration(f);
    Plan(fetch.file, 1);
    Piece& fresh = f.pieces[0];
    fresh.cuts = cuts;
    fresh.fetches.push_back(id);
    fresh.grewAt = now;
    fetch.generation = f.generation;
    fetch.start = fetch.from = fetch.at = 0;
    fetch.to = fresh.end;
    fetch.mustPass = front;
    if (++f.restarts > kMaxRestarts && givenUp_ == files_.size())
        givenUp_ = fetch.file;
    return true;
}

void PieceSchedule::Unbounded(std::size_t id) {
    Fetch& fetch = fetches_[id];
    const Piece* piece = Wanted(id) ? PieceOf(fetch) : nullptr;
    File& f = files_[fetch.file];
    if (piece == nullptr || fetch.unbounded || (f.sized && piece->end != f.size))
        return;
    fetch.unbounded = true;
    ++f.unbounded;
}

void PieceSchedule::StartAgain(std::size_t file, std::size_t only) {
    File& f = files_[file];
    for (std::size_t id = 0; id < fetches_.size(); ++id)
        if (fetches_[id].file == file && !fetches_[id].ended)
            Drop(id);
    NewGeneration(f);
    f.only = only;
    std::size_t servers = 0;
    for (std::size_t s = 0; s < serverCount_; ++s)
        servers += !servers_[s].left && (only == kMaxServers || only == s) ? 1 : 0;
    Plan(file, connections_ * std::max<std::size_t>(servers, 1));
    if (++f.restarts > kMaxRestarts && givenUp_ == files_.size())
        givenUp_ = file;
}

void PieceSchedule::KeepFrom(std::size_t file, std::size_t only,
                             const std::vector<File::Span>& spans) {
    File& f = files_[file];
    // only's bytes in order of offset, merged; runs shorter than a quarter piece come again
    // with what lies around them rather than as requests of their own.
    std::vector<File::Span> kept;
    for (const File::Span& span : spans) {
        if (span.server == only)
            kept.push_back(span);
    }
    std::sort(kept.begin(), kept.end(),
              [](const File::Span& a, const File::Span& b) { return a.start < b.start; });
    std::vector<File::Span> runs;
    for (const File::Span& span : kept) {
        if (!runs.empty() && runs.back().end == span.start)
            runs.back().end = span.end;
        else
            runs.push_back(span);
    }
    runs.erase(
        std::remove_if(runs.begin(), runs.end(),
                       [](const File::Span& r) { return r.end - r.start < kPieceBytes / 4; }),
        runs.end());
    std::vector<Piece> pieces;
    std::uint64_t at = 0;
    auto plan = [&](std::uint64_t from, std::uint64_t to) {
        if (to <= from)
            return;
        const std::vector<std::uint64_t> starts = PieceStarts(to - from, connections_);
        for (std::size_t k = 0; k < starts.size(); ++k) {
            Piece piece;
            piece.start = from + starts[k];
            piece.end = k + 1 < starts.size() ? from + starts[k + 1] : to;
            pieces.push_back(piece);
        }
    };
    f.spans.clear();
    f.fromServer[only] = 0;
    for (const File::Span& run : runs) {
        plan(at, run.start);
        Piece piece;
        piece.start = run.start;
        piece.end = run.end;
        piece.claimed = run.end - run.start;
        pieces.push_back(piece);
        f.spans.push_back(run);
        f.fromServer[only] += run.end - run.start;
        at = run.end;
    }
    plan(at, f.size);
    f.pieces = pieces;
}

bool PieceSchedule::Whole(std::size_t file) const {
    const File& f = files_[file];
    return !f.passed && f.sized && f.writing == 0 && f.unbounded == 0 &&
           std::all_of(f.pieces.begin(), f.pieces.end(),
                       [](const Piece& p) { return p.start + p.claimed == p.end; });
}

std::uint64_t PieceSchedule::LandedFront(std::size_t file) const {
    const File& f = files_[file];
    if (f.passed)
        return f.size;
    std::uint64_t front = 0;
    for (const Piece& piece : f.pieces) {
        front = piece.start + piece.claimed;
        if (front < piece.end)
            break;
    }
    for (const PieceClaim& claim : f.pending) front = std::min(front, claim.offset);
    return front;
}

int PieceSchedule::Generation(std::size_t file) const {
    return files_[file].generation;
}

Verdict PieceSchedule::Judged(std::size_t file, bool passed) {
    File& f = files_[file];
    Verdict verdict;
    if (passed) {
        f.passed = true;
        if (f.only != kMaxServers) {
            // Whole from one server it passed: the bytes of the other made it fail before.
            for (std::size_t s = 0; s < serverCount_; ++s) {
                if (s != f.only && !servers_[s].left) {
                    Leave(s, true);
                    verdict.alsoLeft = s;
                }
            }
        }
        return verdict;
    }
    const unsigned sources = Sources(file);
    if (f.had) {
        // Bytes of an earlier run were among them, unverified: no server is to blame yet.
        verdict.kind = Verdict::kAgain;
        StartAgain(file, kMaxServers);
    } else if (f.only == kMaxServers && sources == 3u) {
        // Both servers brought bytes: which one's were wrong is unknown. The file is made
        // whole from the one that brought more (the faster, as a rule): its bytes stay,
        // and the other's come again from it.
        std::size_t from = f.fromServer[1] > f.fromServer[0] ? 1 : 0;
        if (servers_[from].left)
            from = 1 - from;
        verdict.kind = Verdict::kAgainWhole;
        verdict.server = from;
        const std::vector<File::Span> spans = f.spans;
        StartAgain(file, from);
        KeepFrom(file, from, spans);
    } else {
        const std::size_t blamed = f.only != kMaxServers ? f.only : (sources == 2u ? 1 : 0);
        verdict.kind = Verdict::kBlamed;
        verdict.server = blamed;
        Leave(blamed, true);
        StartAgain(file, kMaxServers);
    }
    if (Stranded() != files_.size())
        verdict.kind = Verdict::kRefused;
    return verdict;
}

bool PieceSchedule::Done() const {
    return std::all_of(files_.begin(), files_.end(), [](const File& f) { return f.passed; });
}

std::size_t PieceSchedule::Stranded() const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const File& f = files_[i];
        if (f.passed)
            continue;
        bool served = false;
        for (std::size_t s = 0; s < serverCount_; ++s) {
            const Server& server = servers_[s];
            const bool may = server.mayServe.empty() || server.mayServe[i];  // empty: not yet known
            served = served || (!server.left && may && (f.only == kMaxServers || f.only == s));
        }
        if (!served)
            return i;
    }
    return files_.size();
}

std::uint64_t PieceSchedule::ClaimedBytes(std::size_t file) const {
    const File& f = files_[file];
    if (f.passed)
        return f.size;
    std::uint64_t in = 0;
    for (const Piece& piece : f.pieces) in += piece.claimed;
    return in;
}

unsigned PieceSchedule::Sources(std::size_t file) const {
    unsigned bits = 0;
    for (std::size_t s = 0; s < kMaxServers; ++s)
        bits |= files_[file].fromServer[s] > 0 ? 1u << s : 0u;
    return bits;
}
