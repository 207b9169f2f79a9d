// An installation's files fetched in pieces over several connections to the accepted
// server and its partner: the Win32 shell of the schedule. piece_schedule.h decides which
// connection fetches what; this file fetches over WinHTTP, writes the claimed bytes to
// their offsets in the temporary files, hashes what landed and logs (the rules are in
// piece_download.h).
//
// Threads: one per connection (kConnectionsPerServer a server), the partner's manifest
// check, and the caller's, which hashes, finishes files, tells progress and decides the
// end. One lock (PieceRun::guard) covers the schedule and the validators; no write, read
// back, flush or pause for a held file happens under it. Every thread is joined on every
// path out.
#include "update/piece_download.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/file_sizes.h"
#include "common/path_rules.h"
#include "common/update_files.h"
#include "crypto/hex.h"
#include "crypto/manifest_signature.h"
#include "log/log.h"
#include "net/http_get.h"
#include "update/held_file.h"
#include "update/piece_schedule.h"
#include "update/release_download.h"
#include "update/signature_fetch.h"
#include "update/update_paths.h"

namespace {

// What one connection's fetch holds untaken, and what the hash reads back at a time:
// eight connections stay far under the memory goal.
constexpr std::size_t kPieceHoldBytes = 1u << 20;
constexpr std::size_t kReadBackBytes = 1u << 20;
constexpr DWORD kCoordinatorPollMs = 50;
constexpr std::size_t kNoJob = ~std::size_t{0};

std::uint64_t Now() {
    return GetTickCount64();
}

bool WriteAt(HANDLE file, std::uint64_t offset, const std::uint8_t* data, std::uint64_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(size, 1u << 30));
        DWORD written = 0;
        const bool wrote = RetriedWhileHeld([&] {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            return WriteFile(file, data, chunk, &written, &at) != FALSE;
        });
        if (!wrote)
            return false;
        if (written == 0) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

// The temporary file of a file fetched in pieces: created or truncated, for writes at
// offsets and the hash's reads, shared with nobody; a leftover of that name that is held
// for a moment is waited out.
FileHandle CreatePieceFile(const WideString& path) {
    FileHandle file;
    RetriedWhileHeld([&] {
        file.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(file);
    });
    return file;
}

bool ReadAt(HANDLE file, std::uint64_t offset, std::uint8_t* data, DWORD size) {
    DWORD read = 0;
    return RetriedWhileHeld([&] {
               OVERLAPPED at{};
               at.Offset = static_cast<DWORD>(offset);
               at.OffsetHigh = static_cast<DWORD>(offset >> 32);
               return ReadFile(file, data, size, &read, &at) != FALSE;
           }) &&
           read == size;
}

// One connection to a server: the fetch it makes (under the run's lock) and the flag that
// gives that fetch up.
struct PieceConnection {
    std::atomic<bool> stop{false};
    std::size_t job = kNoJob;
};

struct PieceServer {
    WideString base;
    std::size_t index = 0;  // its place in the installation's list: validators, transfer line
    bool leftTold = false;  // its leaving is logged
    PieceConnection connections[kConnectionsPerServer];
};

// Everything the connections and the coordinator share. guard covers the schedule, the
// validators, the notices and the run's failures.
struct PieceRun {
    PieceRun(const std::vector<ManifestEntry>& list, const std::vector<std::uint64_t>& sizes,
             std::size_t servers, std::size_t connections)
        : entries(list), schedule(sizes, servers, connections), serverCount(servers) {}

    const std::vector<ManifestEntry>& entries;
    std::vector<HeldFile*> files;
    PieceSchedule schedule;
    std::size_t serverCount;
    PieceServer servers[kMaxServers];
    std::mutex guard;
    std::condition_variable changed;
    std::atomic<bool> halt{false};
    bool byFiles = false;  // a stream: progress counts files, each an equal part
    bool writeFailed = false;
    WriteFailure failure;  // the first write that failed, on failedFile
    HeldFile* failedFile = nullptr;
    bool refused = false;                // a file can no longer come (logged)
    HeldFile* hashFailedFile = nullptr;  // its bytes are thrown away
    // What the transfer line is to tell, from the connections: the coordinator tells it
    // on the thread that runs the download, as the progress callbacks require.
    struct Notice {
        TransferStage stage;
        std::size_t server;
        std::size_t file;
        std::uint64_t offset;
    };
    std::vector<Notice> notices;

    // Gives up every fetch the schedule no longer wants, or all when the run is over.
    // Under guard.
    void SyncStops() {
        for (std::size_t s = 0; s < serverCount; ++s) {
            for (PieceConnection& connection : servers[s].connections) {
                if (connection.job != kNoJob)
                    connection.stop = halt || !schedule.Wanted(connection.job);
            }
        }
    }

    // The first write that failed ends the run; its file is thrown away (it would only
    // fill the disk further). Under guard.
    void WriteFailed(HeldFile& file, const WriteFailure& cause) {
        if (!writeFailed) {
            failure = cause;
            failedFile = &file;
        }
        writeFailed = true;
        End();
    }

    void Refuse(const ManifestEntry& entry) {
        if (!refused)
            LogLine(L"Downloaden van %S mislukt", entry.name.c_str());
        refused = true;
        End();
    }

    void End() {
        halt = true;
        SyncStops();
        changed.notify_all();
    }
};

// One connection's fetch of one piece, on the connection's thread.
struct PieceFetch {
    PieceFetch(PieceRun& r, PieceServer& s, const PieceJob& j)
        : run(r), server(s), job(j), from(j.from), at(j.from) {}

    PieceRun& run;
    PieceServer& server;
    PieceJob job;
    std::uint64_t from;  // where the answer starts: the job's, or 0 for a file started again
    std::uint64_t at;    // the offset of the answer's next byte
    WideString refusal;
    WideString otherVersion;
    bool versionRefused = false;
    bool rangesIgnored = false;
    bool unwanted = false;  // the schedule gave it up, or the run ended
    bool writeFailed = false;
    WriteFailure failure;
};

bool RefusePiece(PieceFetch& f, WideString why) {
    f.refusal = std::move(why);
    return false;
}

// The signed size's verdict on an answer: empty when it fits.
WideString AgainstSignedSize(const PieceFetch& f, const ManifestEntry& entry,
                             const StreamAnswer& answer) {
    if (!entry.sized)
        return {};
    if (answer.status == 200) {
        if (answer.announced != 0 && answer.announced != entry.size)
            return L"aangekondigd " + std::to_wstring(answer.announced) + L" bytes, ondertekend " +
                   std::to_wstring(entry.size);
        return {};
    }
    if (answer.rangeTotal != entry.size)
        return L"bereik met totaal " + std::to_wstring(answer.rangeTotal) + L" in plaats van " +
               std::to_wstring(entry.size);
    // The range asked for, or the rest of the file (a server that ignores a range's end).
    const std::uint64_t asked = f.job.toEnd ? entry.size - f.job.from : f.job.to - f.job.from;
    if (answer.announced != 0 && answer.announced != asked &&
        answer.announced != entry.size - f.job.from)
        return L"aangekondigd " + std::to_wstring(answer.announced) + L" bytes, ondertekend " +
               std::to_wstring(asked);
    return {};
}

// Under the run's lock: the length an answer tells of a file of unknown size; empty when
// it fits what is known.
WideString TellSize(PieceFetch& f, const StreamAnswer& answer) {
    PieceSchedule& schedule = f.run.schedule;
    const std::size_t file = f.job.file;
    if (answer.status == 206) {
        const std::uint64_t known = schedule.Size(file);
        if (answer.rangeTotal == 0 || !schedule.Sized(file, answer.rangeTotal))
            return L"bereik met totaal " + std::to_wstring(answer.rangeTotal) + L" in plaats van " +
                   std::to_wstring(known);
        return {};
    }
    if (answer.announced != 0 && !schedule.Sized(file, answer.announced))
        return L"aangekondigd " + std::to_wstring(answer.announced) + L" bytes in plaats van " +
               std::to_wstring(schedule.Size(file));
    return {};
}

bool BeginPiece(void* context, const StreamAnswer& answer) {
    auto& f = *static_cast<PieceFetch*>(context);
    HeldFile& file = *f.run.files[f.job.file];
    const ManifestEntry& entry = f.run.entries[f.job.file];
    if (answer.status == 206 && answer.rangeStart != f.job.from) {
        return RefusePiece(f, L"bereik vanaf " + std::to_wstring(answer.rangeStart) +
                                  L" in plaats van " + std::to_wstring(f.job.from));
    }
    WideString refusal = AgainstSignedSize(f, entry, answer);
    if (!refusal.empty())
        return RefusePiece(f, std::move(refusal));
    std::lock_guard<std::mutex> hold(f.run.guard);
    // A fetch given up meanwhile (its file started again, say) neither judges nor sets the
    // validator: the file's new answers give it.
    if (f.run.halt || !f.run.schedule.Wanted(f.job.id)) {
        f.unwanted = true;
        return false;
    }
    if (answer.status == 200 && !f.job.whole) {
        // The whole file to a range: a file in one piece starts again with it (it changed
        // since the If-Range's validator, or the server ignores ranges); pieces of a
        // larger one are asked again whole from this server.
        if (!f.run.schedule.Restart(f.job.id, Now())) {
            f.rangesIgnored = true;
            return false;
        }
        f.from = f.at = 0;
    }
    WideString& validator = file.validators[f.server.index];
    if (answer.status == 206 && !validator.empty() && answer.validator != validator) {
        f.otherVersion = answer.validator;
        f.versionRefused = true;
        return false;
    }
    if (!entry.sized) {
        refusal = TellSize(f, answer);
        if (!refusal.empty())
            return RefusePiece(f, std::move(refusal));
    }
    const std::uint64_t size = entry.sized ? entry.size : f.run.schedule.Size(f.job.file);
    if ((entry.sized || size != 0) && size < kMinimumFileBytes) {
        return RefusePiece(
            f, std::to_wstring(size) + L" bytes, minder dan " + std::to_wstring(kMinimumFileBytes));
    }
    // Without a length, the close ends the body: one that reaches the file's end is read
    // to it, so a body running on past the file is seen.
    if (answer.announced == 0)
        f.run.schedule.Unbounded(f.job.id);
    validator = answer.validator;
    return true;
}

// The answer's bytes: the part the schedule claims for this fetch is written at its offset,
// outside the lock (a held file's pauses stop only this connection).
bool TakePiece(void* context, const std::uint8_t* data, std::size_t size) {
    auto& f = *static_cast<PieceFetch*>(context);
    HeldFile& file = *f.run.files[f.job.file];
    PieceClaim claim;
    {
        std::lock_guard<std::mutex> hold(f.run.guard);
        if (!f.run.halt)
            claim = f.run.schedule.Claim(f.job.id, size, Now());
        f.run.SyncStops();
    }
    bool wrote = true;
    if (claim.size > 0) {
        // A claim lies within what arrived: [at, at + size).
        wrote = WriteAt(file.direct.get(), claim.offset, data + (claim.offset - f.at), claim.size);
        if (!wrote) {
            f.failure = WriteFailure{L"WriteFile", file.plan.temporary, GetLastError()};
            f.writeFailed = true;
        }
    }
    f.at += size;
    std::lock_guard<std::mutex> hold(f.run.guard);
    if (claim.size > 0 && wrote)
        f.run.schedule.Landed(f.job.id, claim);
    f.unwanted = f.run.halt || !f.run.schedule.Wanted(f.job.id);
    f.run.changed.notify_all();
    return wrote && !f.unwanted;
}

// How a fetch ended, and the status of a 503 or 429.
struct FetchResult {
    FetchEnd how = FetchEnd::kAsked;
    std::uint32_t status = 0;
    // Its line, logged with what the schedule makes of it (a server left), as one:
    // the answer refused (refusal) or the fetch's failure or cut (cause) on url.
    WideString url = {};
    WideString refusal = {};
    FetchFailure cause = {};
};

class PieceEngine {
  public:
    PieceEngine(PieceRun& run, const UpdateProgress* progress) : run_(run), progress_(progress) {}

    // A connection to server s, on its own thread: one fetch after another while the
    // schedule has any for it. A fetch given up keeps the connection's place until its
    // socket is closed.
    void Connection(std::size_t s, std::size_t k) {
        PieceServer& server = run_.servers[s];
        PieceConnection& connection = server.connections[k];
        for (;;) {
            PieceJob job;
            {
                std::unique_lock<std::mutex> hold(run_.guard);
                for (;;) {
                    if (run_.halt || run_.schedule.Left(s) || run_.schedule.Done())
                        return;
                    if (const auto next = run_.schedule.Next(s, Now())) {
                        job = *next;
                        break;
                    }
                    run_.changed.wait_for(hold, std::chrono::milliseconds(kCoordinatorPollMs));
                }
                connection.job = job.id;
                connection.stop = false;
            }
            KernelHandle closed;
            const FetchResult result = Fetch(server, connection, job, closed);
            {
                std::lock_guard<std::mutex> hold(run_.guard);
                if (!result.refusal.empty())
                    LogLine(L"Ophalen van %s mislukt: %s", result.url.c_str(),
                            result.refusal.c_str());
                else
                    LogFetchCause(result.url, result.cause);
                run_.schedule.Ended(job.id, result.how, Now());
                TellLeftLocked();
                if (result.how == FetchEnd::kOtherVersion) {
                    HeldFile& file = *run_.files[job.file];
                    file.validators[0].clear();
                    file.validators[1].clear();
                }
                if (result.how == FetchEnd::kTooMany && !run_.schedule.Left(s)) {
                    LogLine(L"Server %s wil minder verbindingen (status %lu); nu %zu",
                            server.base.c_str(), static_cast<unsigned long>(result.status),
                            run_.schedule.Allowed(s));
                }
                run_.SyncStops();
                run_.changed.notify_all();
            }
            // Its socket stays open until the helper's blocked call returns: until then it
            // counts against the server, and no connection is opened in its place.
            while (closed &&
                   WaitForSingleObject(closed.get(), kCoordinatorPollMs) == WAIT_TIMEOUT) {
                if (run_.halt)
                    return;
            }
            std::lock_guard<std::mutex> hold(run_.guard);
            run_.schedule.Closed(job.id);
            connection.job = kNoJob;
            run_.changed.notify_all();
        }
    }

    // The coordinator's round: hashes what landed behind each file's front and judges the
    // files that are whole. Under no lock.
    void HashAndJudge() {
        for (std::size_t i = 0; i < run_.files.size() && !run_.halt; ++i) HashFile(i);
    }

    // Logs each server the schedule left since the last round; the transfer line then says
    // the other one goes on.
    void TellLeft() {
        std::lock_guard<std::mutex> hold(run_.guard);
        TellLeftLocked();
    }

    // The same, under the run's lock: right after the line that made a server leave.
    void TellLeftLocked() {
        for (std::size_t s = 0; s < run_.serverCount; ++s) {
            PieceServer& server = run_.servers[s];
            if (server.leftTold || !run_.schedule.Left(s))
                continue;
            server.leftTold = true;
            if (run_.serverCount < 2)
                continue;  // alone, its file's own failure says it
            LogLine(L"Server %s wordt voor de rest van deze installatie niet meer gebruikt",
                    server.base.c_str());
            for (std::size_t o = 0; o < run_.serverCount; ++o) {
                if (o != s && !run_.schedule.Left(o))
                    run_.notices.push_back(
                        {TransferStage::kNextServer, run_.servers[o].index, 0, 0});
            }
        }
    }

    // Ends the run when a file can no longer come. Whether it ended.
    bool Stranded() {
        std::lock_guard<std::mutex> hold(run_.guard);
        std::size_t file = run_.schedule.Stranded();
        if (file == run_.files.size())
            file = run_.schedule.GivenUp();
        if (file == run_.files.size())
            return false;
        run_.Refuse(run_.entries[file]);
        return true;
    }

    // After a run that failed: the hash follows each unfinished file's landed bytes, so a
    // next server continues after all of them (a file started again, from nothing).
    void HashLanded() {
        bool whole = false;
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < run_.files.size(); ++i) {
            if (run_.files[i]->direct)
                FollowLanded(i, whole, size);
        }
    }

  private:
    FetchResult Fetch(PieceServer& server, PieceConnection& connection, const PieceJob& job,
                      KernelHandle& closed) {
        HeldFile& file = *run_.files[job.file];
        const ManifestEntry& entry = run_.entries[job.file];
        const WideString url = UpdateFileUrl(server.base, entry.name);
        StreamRequest request;
        request.from = job.from;
        request.last = job.whole || job.toEnd ? 0 : job.to - 1;
        if (!job.whole) {
            std::lock_guard<std::mutex> hold(run_.guard);
            request.validator = file.validators[server.index];
        }
        if (job.resumed) {
            LogLine(L"Ophalen van %s hervat vanaf byte %llu", url.c_str(), Ull(request.from));
            std::lock_guard<std::mutex> hold(run_.guard);
            run_.notices.push_back({TransferStage::kResuming, server.index, job.file, job.from});
        }
        // The whole file's limit: a server that sends on past the piece's end (it ignored
        // the range's end) is cut at the end by the schedule's claims, not refused; a body
        // without a length that runs past the file's end is: the signed size, else the
        // size an earlier answer told.
        std::uint64_t told = 0;
        {
            std::lock_guard<std::mutex> hold(run_.guard);
            told = run_.schedule.Size(job.file);
        }
        request.limit = std::min(entry.sized ? entry.size : told, kFileLimitBytes);
        if (request.limit == 0)
            request.limit = kFileLimitBytes;
        request.holdLimit = kPieceHoldBytes;
        PieceFetch f(run_, server, job);
        BodySink sink{BeginPiece, TakePiece, &f};
        const FetchProgress stopOnly{nullptr, nullptr, &connection.stop};
        FetchFailure fetch;
        const bool fetched = HttpStream(url, request, sink, fetch, &stopOnly, &closed);
        if (f.writeFailed) {
            std::lock_guard<std::mutex> hold(run_.guard);
            run_.WriteFailed(file, f.failure);
            return {};
        }
        if (fetch.cause == FetchCause::kStopped || f.unwanted)
            return {};
        if (f.rangesIgnored)
            return {FetchEnd::kRangesIgnored};
        if (f.versionRefused) {
            std::lock_guard<std::mutex> hold(run_.guard);
            const WideString& known = file.validators[server.index];
            LogLine(
                L"Ophalen van %s: bereik van een andere versie (%s in plaats van %s); begint "
                L"opnieuw",
                url.c_str(), f.otherVersion.c_str(), known.c_str());
            return {FetchEnd::kOtherVersion};
        }
        FetchResult result{FetchEnd::kFailed, 0, url, f.refusal, {}};
        if (!f.refusal.empty())
            return result;
        result.cause = fetch;
        if (!fetched) {
            // A server that limits the connections per client (nginx's limit_conn answers
            // 503) or asks to slow down (429) keeps one connection fewer.
            if (fetch.cause == FetchCause::kStatus && (fetch.status == 503 || fetch.status == 429))
                return {FetchEnd::kTooMany, fetch.status};
            // More than the file: none of its bytes can be trusted.
            if (fetch.cause == FetchCause::kOverCap)
                result.how = FetchEnd::kRefusedBytes;
            return result;
        }
        if (fetch.cause == FetchCause::kNone) {
            std::uint64_t size = 0;
            {
                std::lock_guard<std::mutex> hold(run_.guard);
                size = run_.schedule.Size(job.file);
            }
            if (size == 0) {
                // Its close ended a file of unknown size.
                if (f.at >= kMinimumFileBytes)
                    return {FetchEnd::kBodyEnded};
                result.how = FetchEnd::kRefusedBytes;
                result.refusal = std::to_wstring(f.at) + L" bytes, minder dan " +
                                 std::to_wstring(kMinimumFileBytes);
                return result;
            }
            // Read to its close past the end of its piece: all it was asked for.
            if (f.at >= (job.toEnd ? size : job.to))
                return {};
            // The answer ended short of the piece's end: cut, whatever the fetch said.
            result.cause.cause = FetchCause::kCutShort;
            result.cause.received = f.at - f.from;
        }
        result.how = FetchEnd::kCut;
        return result;
    }

    void HashFile(std::size_t i) {
        bool whole = false;
        std::uint64_t size = 0;
        // Whole: every byte landed and none is being written, so none changes any more
        // (the schedule starts a whole file again only through Judged).
        if (FollowLanded(i, whole, size) && whole && run_.files[i]->hashed == size)
            Judge(i, size);
    }

    // The hash read on along the file's landed bytes of its current generation, and whether
    // the file is whole, of which size. False for a file received, or one that cannot be
    // read back (the run ends as for a failed write).
    bool FollowLanded(std::size_t i, bool& whole, std::uint64_t& size) {
        HeldFile& file = *run_.files[i];
        std::uint64_t front = 0;
        int generation = 0;
        {
            std::lock_guard<std::mutex> hold(run_.guard);
            if (file.received)
                return false;
            generation = run_.schedule.Generation(i);
            front = run_.schedule.LandedFront(i);
            whole = run_.schedule.Whole(i);
            size = run_.schedule.Size(i);
        }
        if (generation != file.hashedGeneration) {
            file.hash.Reset();
            file.hashed = 0;
            file.hashedGeneration = generation;
        }
        return ReadBack(file, front);
    }

    // Hashes the landed bytes between the hash's front and front, read back from the
    // temporary file. False when it cannot be read (the run ends as for a failed write).
    bool ReadBack(HeldFile& file, std::uint64_t front) {
        if (front <= file.hashed)
            return true;
        buffer_.resize(kReadBackBytes);
        while (file.hashed < front) {
            const DWORD size =
                static_cast<DWORD>(std::min<std::uint64_t>(front - file.hashed, kReadBackBytes));
            if (!ReadAt(file.direct.get(), file.hashed, buffer_.data(), size)) {
                const WriteFailure cause{L"ReadFile", file.plan.temporary, GetLastError()};
                std::lock_guard<std::mutex> hold(run_.guard);
                run_.WriteFailed(file, cause);
                return false;
            }
            file.hash.Add(buffer_.data(), size);
            file.hashed += size;
        }
        return true;
    }

    void Judge(std::size_t i, std::uint64_t size) {
        HeldFile& file = *run_.files[i];
        const ManifestEntry& entry = run_.entries[i];
        std::uint8_t digest[kSha256Bytes];
        if (file.hash.Finish(digest))
            file.verified = PassedHash(HexLower(digest, sizeof digest), entry.sha256, size);
        file.hash.Reset();
        file.hashed = 0;
        std::unique_lock<std::mutex> hold(run_.guard);
        const Verdict verdict = run_.schedule.Judged(i, file.verified.has_value());
        run_.SyncStops();
        run_.changed.notify_all();
        if (verdict.kind == Verdict::kPassed) {
            if (verdict.alsoLeft != kMaxServers) {
                LogLine(L"%S klopt, geheel van server %s: de bytes van server %s waren fout",
                        entry.name.c_str(), run_.servers[1 - verdict.alsoLeft].base.c_str(),
                        run_.servers[verdict.alsoLeft].base.c_str());
            }
            hold.unlock();
            Finish(file, size);
            return;
        }
        file.validators[0].clear();
        file.validators[1].clear();
        const wchar_t* name = run_.servers[verdict.server].base.c_str();
        switch (verdict.kind) {
            case Verdict::kAgainWhole:
                LogLine(
                    L"sha256 van %S klopt niet met het manifest met stukken van beide servers: "
                    L"de stukken van server %s komen opnieuw, van server %s",
                    entry.name.c_str(), run_.servers[1 - verdict.server].base.c_str(), name);
                break;
            case Verdict::kAgain:
                LogLine(
                    L"sha256 van %S klopt niet met het manifest met bytes van een eerdere "
                    L"server: opnieuw",
                    entry.name.c_str());
                break;
            case Verdict::kBlamed:
                LogLine(L"sha256 van %S klopt niet met het manifest: de bytes kwamen van server %s",
                        entry.name.c_str(), name);
                break;
            default:
                LogLine(L"Update GEWEIGERD: sha256 van %S klopt niet met het manifest",
                        entry.name.c_str());
                run_.hashFailedFile = &file;
                run_.refused = true;
                run_.End();
                break;
        }
    }

    // A file whose hash passed: cut to its size (a version started again may have been
    // shorter than the bytes before it), flushed and closed, and counted as received.
    void Finish(HeldFile& file, std::uint64_t size) {
        const HANDLE direct = file.direct.get();
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(size);
        const wchar_t* call = L"SetEndOfFile";
        bool done = RetriedWhileHeld([&] {
            return SetFilePointerEx(direct, end, nullptr, FILE_BEGIN) && SetEndOfFile(direct);
        });
        if (done) {
            call = L"FlushFileBuffers";
            done = RetriedWhileHeld([&] { return FlushFileBuffers(direct) != FALSE; }) &&
                   CloseHandle(file.direct.release());
        }
        if (!done) {
            const WriteFailure cause{call, file.plan.temporary, GetLastError()};
            std::lock_guard<std::mutex> hold(run_.guard);
            file.verified.reset();
            run_.WriteFailed(file, cause);
            return;
        }
        file.bytes = size;
        file.received = true;
    }

    PieceRun& run_;
    const UpdateProgress* progress_;
    ByteBuffer buffer_;
};

// Every thread of the run, joined on every path out: the run is halted first, so each
// returns within one poll (a fetch given up does not wait for its socket then).
class RunThreads {
  public:
    explicit RunThreads(PieceRun& run) : run_(run) {
        threads_.reserve(kMaxServers * kConnectionsPerServer + 1);
    }
    ~RunThreads() { Join(); }
    RunThreads(const RunThreads&) = delete;
    RunThreads& operator=(const RunThreads&) = delete;

    // False when the thread cannot be made.
    template <typename Body>
    bool Start(Body body) {
        try {
            threads_.emplace_back(std::move(body));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void Join() {
        {
            std::lock_guard<std::mutex> hold(run_.guard);
            run_.End();
        }
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
    }

  private:
    PieceRun& run_;
    std::vector<std::thread> threads_;
};

// The partner's signed manifest (its text into manifest), verified as the accepted
// server's was; false when it cannot be had (the run goes on without it).
bool PartnerEntries(const WideString& base, const std::atomic<bool>* stop, std::string& manifest,
                    std::vector<ManifestEntry>& entries) {
    ByteBuffer body;
    FetchFailure failure;
    const FetchProgress stopOnly{nullptr, nullptr, stop};
    if (!HttpFetch(ManifestUrl(base), body, failure, &stopOnly, kManifestLimitBytes) ||
        failure.cause != FetchCause::kNone) {
        return false;
    }
    manifest.assign(body.begin(), body.end());
    const std::string signature = FetchSignatureText(SignatureUrl(base), failure, stop);
    if (!VerifyManifestSignature(manifest, signature))
        return false;
    // The entries' hashes are views into manifest, which the caller keeps.
    for (const ManifestEntry& entry : ReadManifest(manifest).entries) entries.push_back(entry);
    return true;
}

// The partner's manifest, checked while the first server's connections run: it may then
// serve the files it lists alike, or nothing.
void CheckPartner(PieceRun& run, std::string& manifest, std::vector<ManifestEntry>& entries) {
    const WideString& base = run.servers[1].base;
    const bool verified = PartnerEntries(base, &run.halt, manifest, entries);
    std::lock_guard<std::mutex> hold(run.guard);
    if (!verified) {
        LogLine(L"Server %s levert niets: geen geldig ondertekend manifest", base.c_str());
        run.servers[1].leftTold = true;
        run.schedule.Leave(1);
        run.changed.notify_all();
        return;
    }
    std::vector<bool> may(run.entries.size());
    std::size_t served = 0;
    for (std::size_t i = 0; i < run.entries.size(); ++i) {
        may[i] = PartnerMayServe(run.entries[i], entries);
        served += may[i] ? 1 : 0;
    }
    LogLine(L"Ook server %s levert: %zu van %zu bestanden", base.c_str(), served,
            run.entries.size());
    run.schedule.Admit(1, may);
    run.changed.notify_all();
}

// The caller's side of the run until every file is in, a file can no longer come, a write
// failed or the caller asks to stop: hashes, judges, tells progress. Whether it stopped.
bool Coordinate(PieceRun& pieces, PieceEngine& engine, DownloadRun& run) {
    const std::size_t count = pieces.entries.size();
    std::size_t filesIn = 0;
    for (;;) {
        if (StopRequested(run.progress)) {
            std::lock_guard<std::mutex> hold(pieces.guard);
            pieces.End();
            return true;
        }
        engine.HashAndJudge();
        if (pieces.halt)
            return false;
        engine.TellLeft();
        std::uint64_t in = 0;
        std::size_t index = count;
        std::size_t whole = 0;
        bool all = false;
        std::uint64_t current = 0;  // of the first file not in: its bytes, and its size
        std::uint64_t currentSize = 0;
        std::vector<PieceRun::Notice> notices;
        {
            std::lock_guard<std::mutex> hold(pieces.guard);
            for (std::size_t i = 0; i < count; ++i) {
                const bool received = pieces.files[i]->received;
                in += pieces.schedule.ClaimedBytes(i);
                if (!received && index == count) {
                    index = i;
                    current = pieces.schedule.ClaimedBytes(i);
                    currentSize = pieces.schedule.Size(i);
                }
                whole += received ? 1 : 0;
            }
            all = whole == count;
            notices.swap(pieces.notices);
        }
        run.index = std::min(index, count - 1);
        run.done = 0;
        // By bytes across the connections, or, for a stream or without signed sizes, by
        // files and the current file's bytes; a file's checked end is a milestone, after
        // its bytes were all in.
        if (pieces.byFiles || run.total == 0) {
            for (std::size_t k = filesIn; k < whole; ++k) {
                run.Share(ReleaseShare(k, count, 1, 1), false);
                run.Share(ReleaseShare(k + 1, count, 0, 0), true);
            }
            run.Share(ReleaseShare(whole, count, current, currentSize), false);
        } else {
            run.Share(static_cast<std::uint32_t>(in * (kProgressFull - 1) / run.total),
                      whole > filesIn);
        }
        filesIn = whole;
        for (const PieceRun::Notice& notice : notices) {
            if (notice.stage == TransferStage::kNextServer) {
                TellStage(run.progress, TransferStage::kNextServer, notice.server);
                run.server = notice.server;
            } else {
                run.index = notice.file;
                run.Transfer(notice.stage, in, notice.offset);
            }
        }
        run.index = std::min(index, count - 1);
        run.Transfer(TransferStage::kReceiving, in);
        if (all || engine.Stranded())
            return false;
        std::unique_lock<std::mutex> hold(pieces.guard);
        pieces.changed.wait_for(hold, std::chrono::milliseconds(kCoordinatorPollMs));
    }
}

}  // namespace

// The files of this run in the schedule: those received from an earlier server are in,
// those begun continue after the bytes hashed, the others get a fresh temporary file.
// False when one cannot be made (failure says why; logged).
bool ReleaseDownload::HoldForPieces(const std::vector<ManifestEntry>& entries,
                                    std::vector<HeldFile*>& files, std::vector<std::uint64_t>& have,
                                    DownloadRun& run, WriteFailure& failure) {
    std::uint64_t reused = 0;
    for (const ManifestEntry& entry : entries) {
        HeldFile& held = Slot(entry);
        files.push_back(&held);
        held.hashedGeneration = 0;  // the generations of this run's schedule
        if (held.received) {
            LogLine(L"Al binnen van een eerdere server: %s (%llu bytes)",
                    WidenBytes(entry.name).c_str(), Ull(held.bytes));
            run.index = files.size() - 1;
            reused += held.bytes;
            run.Transfer(TransferStage::kReused, reused);
            have.push_back(held.bytes);
            continue;
        }
        if (held.direct) {
            have.push_back(held.hashed);  // an earlier server's pieces go on after what is hashed
            continue;
        }
        held.made = true;
        held.direct = CreatePieceFile(held.plan.temporary);
        if (!held.direct) {
            failure = WriteFailure{L"CreateFileW", held.plan.temporary, GetLastError()};
            LogWriteFailure(failure);
            LogLine(L"Schrijven van %s mislukt (%lu)", held.plan.target.c_str(), failure.code);
            return false;
        }
        held.hashed = 0;
        held.hash.Reset();
        have.push_back(0);
    }
    return true;
}

DownloadOutcome ReleaseDownload::ReceiveFiles(const WideString& baseUrl,
                                              const std::vector<ManifestEntry>& entries,
                                              std::size_t connections, const WideString& partner,
                                              const UpdateProgress* progress,
                                              std::vector<PreparedFile>& prepared,
                                              WriteFailure& failure) {
    DownloadRun run{progress, server_, entries.size(), 0};
    std::vector<std::uint64_t> sizes;
    for (const ManifestEntry& entry : entries) sizes.push_back(entry.sized ? entry.size : 0);
    if (std::all_of(entries.begin(), entries.end(), [](const ManifestEntry& e) { return e.sized; }))
        for (const std::uint64_t size : sizes) run.total += size;
    run.Share(0, true);
    // Every name is checked before any connection starts.
    for (const ManifestEntry& entry : entries) {
        const DownloadOutcome admitted = Admit(entry);
        if (admitted != DownloadOutcome::kReceived)
            return admitted;
    }
    std::vector<HeldFile*> files;
    std::vector<std::uint64_t> have;
    if (!HoldForPieces(entries, files, have, run, failure))
        return DownloadOutcome::kFolderFailed;
    PieceRun pieces(entries, sizes, partner.empty() ? 1 : 2, connections);
    pieces.files = files;
    pieces.byFiles = connections == 1;
    for (std::size_t i = 0; i < entries.size(); ++i)
        pieces.schedule.Have(i, have[i], files[i]->received);
    PieceServer& first = pieces.servers[0];
    first.base = baseUrl;
    first.index = std::min<std::size_t>(server_, 1);
    pieces.schedule.Admit(0, std::vector<bool>(entries.size(), true));
    if (!partner.empty()) {
        pieces.servers[1].base = partner;
        pieces.servers[1].index = first.index == 0 ? 1 : 0;
    }
    PieceEngine engine(pieces, progress);
    std::string partnerManifest;
    std::vector<ManifestEntry> partnerEntries;
    RunThreads threads(pieces);
    if (!partner.empty() &&
        !threads.Start([&] { CheckPartner(pieces, partnerManifest, partnerEntries); })) {
        std::lock_guard<std::mutex> hold(pieces.guard);
        pieces.schedule.Leave(1);
        pieces.servers[1].leftTold = true;
    }
    for (std::size_t s = 0; s < pieces.serverCount; ++s) {
        std::size_t started = 0;
        for (std::size_t k = 0; k < connections; ++k)
            started += threads.Start([&engine, s, k] { engine.Connection(s, k); }) ? 1 : 0;
        if (started == 0) {
            // No thread for it: the server cannot serve (the other may).
            std::lock_guard<std::mutex> hold(pieces.guard);
            pieces.schedule.Leave(s);
        }
    }
    const bool stopped = Coordinate(pieces, engine, run);
    threads.Join();
    if (stopped || StopRequested(progress))
        return DownloadOutcome::kStopped;
    if (pieces.writeFailed) {
        failure = pieces.failure;
        LogWriteFailure(failure);
        LogLine(L"Schrijven van %s mislukt (%lu)", pieces.failedFile->plan.target.c_str(),
                failure.code);
        Discard(*pieces.failedFile);
        return DownloadOutcome::kFolderFailed;
    }
    if (pieces.hashFailedFile)
        Discard(*pieces.hashFailedFile);
    if (pieces.refused) {
        // A next server continues each file after every byte that landed here.
        engine.HashLanded();
        if (pieces.writeFailed)
            Discard(*pieces.failedFile);
        return DownloadOutcome::kRefused;
    }
    prepared.clear();
    for (HeldFile* held : pieces.files) {
        if (!held->verified)  // a file reaches the commit only through its hash check
            return DownloadOutcome::kRefused;
        prepared.push_back(PreparedFile{held->plan, *held->verified});
    }
    if (run.told < kProgressFull)
        run.Share(kProgressFull, true);
    return DownloadOutcome::kReceived;
}
