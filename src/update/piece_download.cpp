// An installation's files fetched in pieces over several connections to the accepted
// server and its partner (the rules are in piece_download.h).
#include "update/piece_download.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
#include "update/release_download.h"
#include "update/signature_fetch.h"
#include "update/update_paths.h"

namespace {

const WideString kFilePathPrefix = WidenBytes(UpdateFilePath(""));
const WideString kManifestPath = WidenBytes(UpdateFilePath(kManifestFileName));
const WideString kSignaturePath = WidenBytes(UpdateFilePath(kSignatureFileName));

// What one connection of a piece holds untaken, and what the hash reads back at a time:
// eight connections and a few given-up ones stay far under the memory goal.
constexpr std::size_t kPieceHoldBytes = 1u << 20;
constexpr std::size_t kReadBackBytes = 1u << 20;
constexpr DWORD kCoordinatorPollMs = 50;
// A piece under way that has not grown for this long is taken over whole by an idle
// connection (its own connection is given up when its deadline passes).
constexpr ULONGLONG kStalledPieceMs = 2000;

// One server of the run: its connections, and what it may still serve.
struct PieceServer {
    WideString base;
    std::size_t index = 0;  // its place in the installation's list, for validators
    bool ready = false;     // its signed manifest is verified (the first: from the start)
    bool failed = false;    // left for the rest of the run
    bool noRanges = false;  // it answered a range with the whole file
    std::size_t connectionsLeft = kConnectionsPerServer;  // its connections still running
    std::vector<bool> mayServe;                           // per entry
    std::vector<std::thread> connections;
};

struct PieceJob {
    HeldFile* file = nullptr;
    FilePiece* piece = nullptr;
    std::size_t entry = 0;
    bool whole = false;  // the whole file in one request, without a range
};

// Everything the connections and the coordinator share; guard protects what the
// coordinator and the connections decide together (servers, pieces' busy marks, the end).
struct PieceRun {
    explicit PieceRun(const std::vector<ManifestEntry>& list) : entries(list) {}

    const std::vector<ManifestEntry>& entries;
    std::vector<HeldFile*> files;
    PieceServer servers[2];
    std::size_t serverCount = 1;
    std::mutex guard;
    std::condition_variable changed;
    std::atomic<bool> halt{false};
    bool writeFailed = false;
    bool refused = false;  // a file can no longer come (logged)
    WriteFailure failure;  // the first write that failed, on failedFile
    HeldFile* failedFile = nullptr;
    HeldFile* hashFailedFile = nullptr;  // its bytes are thrown away, never continued
    // What the transfer line is to tell, from the connections: the coordinator tells it
    // on the thread that runs the download, as the progress callbacks require.
    struct Notice {
        TransferStage stage;
        std::size_t server;
        std::size_t file;
        std::uint64_t offset;
    };
    std::vector<Notice> notices;
};

// The bytes of file in so far (every piece's done), for progress.
std::uint64_t BytesIn(HeldFile& file, const ManifestEntry& entry) {
    if (file.received)
        return entry.size;
    std::lock_guard<std::mutex> hold(file.guard);
    std::uint64_t in = 0;
    for (const auto& piece : file.pieces) in += piece->done;
    return in;
}

// The end of the contiguous bytes from the file's start. Under file.guard.
std::uint64_t Front(const HeldFile& file) {
    std::uint64_t front = 0;
    for (const auto& piece : file.pieces) {
        front = piece->start + piece->done;
        if (piece->start + piece->done < piece->end)
            break;
    }
    return front;
}

// Runs call until it succeeds or fails with a code that no momentary hold gives, pausing
// between tries as the write phase does (file_replace.h: a scanner or indexer that opened
// the file for a moment): false with the last failure's code as the last error.
template <typename Call>
bool WhileHeldHere(Call call) {
    for (const DWORD pause : kHoldPausesMs) {
        if (call())
            return true;
        if (!IsHoldCode(GetLastError()))
            return false;
        Sleep(pause);
    }
    return call();
}

bool WriteAt(HANDLE file, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        const bool wrote = WhileHeldHere([&] {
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
    WhileHeldHere([&] {
        file.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(file);
    });
    return file;
}

bool ReadAt(HANDLE file, std::uint64_t offset, std::uint8_t* data, DWORD size) {
    DWORD read = 0;
    return WhileHeldHere([&] {
               OVERLAPPED at{};
               at.Offset = static_cast<DWORD>(offset);
               at.OffsetHigh = static_cast<DWORD>(offset >> 32);
               return ReadFile(file, data, size, &read, &at) != FALSE;
           }) &&
           read == size;
}

// One connection's fetch of one piece, on the connection's thread.
struct PieceFetch {
    // A request for [start, end) of job's file: its answer is read from start on.
    PieceFetch(PieceRun& r, PieceServer& s, PieceJob j, int g, std::uint64_t start,
               std::uint64_t end)
        : run(r), server(s), job(j), generation(g), from(start), at(start), asked(end) {}

    PieceRun& run;
    PieceServer& server;
    PieceJob job;
    int generation;
    std::uint64_t from;
    std::uint64_t at;  // the next byte's offset
    // One past the last byte the request asked for. The piece's end may move nearer while
    // the answer is on its way (another connection takes its back half), so the answer is
    // judged by what was asked, and the sink cuts it at the piece's end.
    std::uint64_t asked;
    WideString refusal;
    WideString otherVersion;
    bool versionRefused = false;
    bool rangesIgnored = false;
    bool reachedEnd = false;
    bool gone = false;  // the file started again, or the run ended: the bytes are not wanted
    bool writeFailed = false;
    WriteFailure failure;
};

bool RefusePiece(PieceFetch& f, WideString why) {
    f.refusal = std::move(why);
    return false;
}

bool BeginPiece(void* context, const StreamAnswer& answer) {
    auto& f = *static_cast<PieceFetch*>(context);
    HeldFile& file = *f.job.file;
    const ManifestEntry& entry = f.run.entries[f.job.entry];
    if (answer.status == 200 && f.job.whole && f.from > 0) {
        // A file in one piece continued with a range, answered whole: it starts again
        // from zero (the server ignores ranges, or the file changed since), unless it is
        // no longer this connection's alone (the file moved on, or its rest was taken).
        std::lock_guard<std::mutex> hold(file.guard);
        if (file.generation != f.generation || file.pieces.size() != 1) {
            f.gone = true;
            return false;
        }
        f.generation = ++file.generation;
        f.job.piece->done = 0;
        file.hashed = 0;
        file.hashStale = true;
        f.from = f.at = 0;
    }
    if (answer.status == 200) {
        // The whole file: taken only where it was asked for (one piece from its start).
        if (!f.job.whole || f.from != 0) {
            f.rangesIgnored = true;
            return false;
        }
        if (answer.announced != 0 && answer.announced != entry.size) {
            return RefusePiece(f, L"aangekondigd " + std::to_wstring(answer.announced) +
                                      L" bytes, ondertekend " + std::to_wstring(entry.size));
        }
    } else {
        const std::uint64_t end = f.asked;
        if (answer.rangeStart != f.from) {
            return RefusePiece(f, L"bereik vanaf " + std::to_wstring(answer.rangeStart) +
                                      L" in plaats van " + std::to_wstring(f.from));
        }
        if (answer.rangeTotal != entry.size) {
            return RefusePiece(f, L"bereik met totaal " + std::to_wstring(answer.rangeTotal) +
                                      L" in plaats van " + std::to_wstring(entry.size));
        }
        if (answer.announced != 0 && answer.announced != end - f.from &&
            answer.announced != entry.size - f.from) {
            return RefusePiece(f, L"aangekondigd " + std::to_wstring(answer.announced) +
                                      L" bytes, ondertekend " + std::to_wstring(end - f.from));
        }
    }
    std::lock_guard<std::mutex> hold(file.guard);
    WideString& validator = file.validators[f.server.index];
    if (answer.status == 206 && !validator.empty() && answer.validator != validator) {
        f.otherVersion = answer.validator;
        f.versionRefused = true;
        return false;
    }
    validator = answer.validator;
    return true;
}

bool TakePiece(void* context, const std::uint8_t* data, std::size_t size) {
    auto& f = *static_cast<PieceFetch*>(context);
    HeldFile& file = *f.job.file;
    FilePiece& piece = *f.job.piece;
    std::unique_lock<std::mutex> hold(file.guard);
    if (file.generation != f.generation || f.run.halt) {
        f.gone = true;
        return false;
    }
    // Another connection may have taken the back of this piece: only up to its end now.
    // The write happens under the guard, so no byte lands past the end once the end moved.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.end - f.at));
    if (!WriteAt(file.direct.get(), f.at, data, take)) {
        f.failure = WriteFailure{L"WriteFile", file.plan.temporary, GetLastError()};
        f.writeFailed = true;
        return false;
    }
    const std::uint64_t offset = f.at;
    f.at += take;
    piece.done = f.at - piece.start;
    piece.lastByteMs = GetTickCount64();
    // At the hash's front: hashed from this buffer, outside the guard.
    if (offset == file.hashed && !file.hashing && !file.hashStale) {
        file.hashing = true;
        hold.unlock();
        file.hash.Add(data, take);
        hold.lock();
        file.hashing = false;
        if (file.generation == f.generation)
            file.hashed = offset + take;
    }
    if (f.at >= piece.end) {
        f.reachedEnd = true;
        return false;
    }
    return true;
}

class PieceEngine {
  public:
    PieceEngine(PieceRun& run, const UpdateProgress* progress) : run_(run), progress_(progress) {}

    void Connection(PieceServer& server) {
        for (;;) {
            PieceJob job;
            {
                std::unique_lock<std::mutex> hold(run_.guard);
                for (;;) {
                    if (run_.halt || server.failed || AllIn())
                        return;
                    if (server.ready && Pick(server, job))
                        break;
                    run_.changed.wait_for(hold, std::chrono::milliseconds(kCoordinatorPollMs));
                }
            }
            const bool goOn = Fetch(server, job);
            std::lock_guard<std::mutex> hold(run_.guard);
            job.piece->busy = false;
            run_.changed.notify_all();
            if (!goOn)
                return;
        }
    }

  private:
    bool AllIn() const {
        return std::all_of(run_.files.begin(), run_.files.end(),
                           [](const HeldFile* file) { return file->received; });
    }

    // The next piece server may fetch: the first one nobody fetches, in file order, else
    // the back half of the largest one under way. Under run_.guard.
    bool Pick(PieceServer& server, PieceJob& job) {
        for (std::size_t i = 0; i < run_.files.size(); ++i) {
            HeldFile& file = *run_.files[i];
            if (file.received || !server.mayServe[i])
                continue;
            std::lock_guard<std::mutex> hold(file.guard);
            if (server.noRanges) {
                // Only the whole file, in one request, while no connection fetches any of
                // it; what came of it before starts again (the server cannot continue it).
                const bool idle = std::none_of(file.pieces.begin(), file.pieces.end(),
                                               [](const auto& p) { return p->busy; });
                const bool open =
                    std::any_of(file.pieces.begin(), file.pieces.end(),
                                [](const auto& p) { return p->start + p->done < p->end; });
                if (!idle || !open)
                    continue;
                const bool begun = std::any_of(file.pieces.begin(), file.pieces.end(),
                                               [](const auto& p) { return p->done > 0; });
                file.pieces.resize(1);
                file.pieces[0]->end = run_.entries[i].size;
                if (begun || file.hashed > 0) {
                    ++file.generation;
                    file.pieces[0]->done = 0;
                    file.hashed = 0;
                    file.hashStale = true;
                }
                return Take(job, file, *file.pieces[0], i);
            }
            for (auto& piece : file.pieces) {
                if (!piece->busy && piece->start + piece->done < piece->end)
                    return Take(job, file, *piece, i);
            }
        }
        // Nothing left to start: take over the rest of a piece whose connection stalled,
        // else steal the back half of the piece with most to come.
        HeldFile* best = nullptr;
        FilePiece* largest = nullptr;
        std::size_t bestEntry = 0;
        std::uint64_t most = 0;
        bool stalled = false;
        if (server.noRanges)
            return false;
        const ULONGLONG now = GetTickCount64();
        for (std::size_t i = 0; i < run_.files.size() && !stalled; ++i) {
            HeldFile& file = *run_.files[i];
            if (file.received || !server.mayServe[i])
                continue;
            std::lock_guard<std::mutex> hold(file.guard);
            for (auto& piece : file.pieces) {
                const std::uint64_t left = piece->end - piece->start - piece->done;
                const bool still = left > 0 && now - piece->lastByteMs >= kStalledPieceMs;
                if (piece->busy && (left > most || still)) {
                    most = left;
                    largest = piece.get();
                    best = &file;
                    bestEntry = i;
                    stalled = still;
                    if (stalled)
                        break;
                }
            }
        }
        if (largest == nullptr || (!stalled && most < 2 * kPieceBytes))
            return false;
        std::lock_guard<std::mutex> hold(best->guard);
        const std::uint64_t left = largest->end - largest->start - largest->done;
        if (left == 0 || (!stalled && left < 2 * kPieceBytes))
            return false;
        auto back = std::make_unique<FilePiece>();
        back->end = largest->end;
        back->start = largest->end - (stalled ? left : left / 2);
        largest->end = back->start;
        FilePiece& stolen = *back;
        const auto place = std::find_if(best->pieces.begin(), best->pieces.end(),
                                        [&](const auto& p) { return p.get() == largest; });
        best->pieces.insert(place + 1, std::move(back));
        return Take(job, *best, stolen, bestEntry);
    }

    static bool Take(PieceJob& job, HeldFile& file, FilePiece& piece, std::size_t entry) {
        piece.busy = true;
        piece.lastByteMs = GetTickCount64();
        job.file = &file;
        job.piece = &piece;
        job.entry = entry;
        job.whole = file.pieces.size() == 1;
        return true;
    }

    // One piece's fetch on server; false when this connection is to end (the server wants
    // fewer).
    bool Fetch(PieceServer& server, const PieceJob& job) {
        HeldFile& file = *job.file;
        const ManifestEntry& entry = run_.entries[job.entry];
        const WideString url = server.base + kFilePathPrefix + WidenBytes(entry.name);
        StreamRequest request;
        int generation = 0;
        bool resumed = false;
        {
            std::lock_guard<std::mutex> hold(file.guard);
            generation = file.generation;
            request.from = job.piece->start + job.piece->done;
            const bool ranged = !job.whole || request.from > 0;
            request.last = ranged && !job.whole ? job.piece->end - 1 : 0;
            if (ranged)
                request.validator = file.validators[server.index];
            resumed = job.piece->done > 0;
            if (resumed)
                LogLine(L"Ophalen van %s hervat vanaf byte %llu", url.c_str(), Ull(request.from));
        }
        if (resumed) {
            std::lock_guard<std::mutex> hold(run_.guard);
            run_.notices.push_back(
                {TransferStage::kResuming, server.index, job.entry, request.from});
        }
        // The whole file's limit: a server that sends on past the piece's end (it ignored
        // the range's end) is cut at the end by the sink, not refused.
        request.limit = entry.size;
        request.holdLimit = kPieceHoldBytes;
        PieceFetch f(run_, server, job, generation, request.from,
                     request.last > 0 ? request.last + 1 : entry.size);
        BodySink sink{BeginPiece, TakePiece, &f};
        const FetchProgress stopOnly{nullptr, nullptr, &run_.halt};
        FetchFailure fetch;
        const bool fetched = HttpStream(url, request, sink, fetch, &stopOnly);
        std::lock_guard<std::mutex> hold(run_.guard);
        if (fetch.cause == FetchCause::kStopped || f.gone || f.reachedEnd)
            return true;
        if (f.writeFailed) {
            WriteFailed(file, f.failure);
            return true;
        }
        if (f.rangesIgnored) {
            server.noRanges = true;
            return true;
        }
        if (f.versionRefused) {
            StartAgain(file, url, f.otherVersion);
            return true;
        }
        if (!f.refusal.empty()) {
            LogLine(L"Ophalen van %s mislukt: %s", url.c_str(), f.refusal.c_str());
            LeaveServer(server);
            return true;
        }
        if (!fetched) {
            // A server that limits the connections per client (nginx's limit_conn answers
            // 503) or asks to slow down (429) keeps one connection fewer; only its last
            // connection's such answer leaves it.
            const bool tooMany =
                fetch.cause == FetchCause::kStatus && (fetch.status == 503 || fetch.status == 429);
            if (tooMany && server.connectionsLeft > 1) {
                --server.connectionsLeft;
                LogLine(L"Server %s wil minder verbindingen (status %lu); nu %zu",
                        server.base.c_str(), static_cast<unsigned long>(fetch.status),
                        server.connectionsLeft);
                return false;
            }
            if (fetch.cause != FetchCause::kRefused)
                LogLine(L"Ophalen van %s mislukt: %s", url.c_str(),
                        FetchFailureText(fetch).c_str());
            LeaveServer(server);
            return true;
        }
        // The piece ended short of its end: cut, whatever the fetch said. It goes back to
        // the queue while it makes progress. (One whose rest another connection took over
        // meanwhile is done.)
        std::lock_guard<std::mutex> fileHold(file.guard);
        if (job.piece->start + job.piece->done >= job.piece->end)
            return true;
        if (fetch.cause == FetchCause::kNone) {
            fetch.cause = FetchCause::kCutShort;
            fetch.received = f.at - f.from;
        }
        LogLine(L"Ophalen van %s onvolledig: %s", url.c_str(), FetchFailureText(fetch).c_str());
        if (f.at == f.from || ++job.piece->cuts > kMaxResumes)
            LeaveServer(server);
        return true;
    }

    // A 206 of another version: nothing of it was used; the file starts again from zero.
    void StartAgain(HeldFile& file, const WideString& url, const WideString& other) {
        std::lock_guard<std::mutex> hold(file.guard);
        LogLine(
            L"Ophalen van %s: bereik van een andere versie (%s in plaats van %s); begint "
            L"opnieuw",
            url.c_str(), other.c_str(),
            file.validators[0].empty() ? file.validators[1].c_str() : file.validators[0].c_str());
        ++file.generation;
        for (auto& piece : file.pieces) piece->done = 0;
        file.hashed = 0;
        file.hashStale = true;
        file.validators[0].clear();
        file.validators[1].clear();
        if (++file.restarts > kMaxResumes)
            Refuse(file);
    }

    // The first write that failed ends the run; its file is thrown away (it would only
    // fill the disk further). Under run_.guard.
    void WriteFailed(HeldFile& file, const WriteFailure& failure) {
        if (!run_.writeFailed) {
            run_.failure = failure;
            run_.failedFile = &file;
        }
        run_.writeFailed = true;
        run_.halt = true;
    }

    void LeaveServer(PieceServer& server) {
        // The transfer line says the other server goes on, when there is one to.
        for (std::size_t s = 0; s < run_.serverCount && !server.failed; ++s) {
            const PieceServer& other = run_.servers[s];
            if (&other != &server && !other.failed)
                run_.notices.push_back({TransferStage::kNextServer, other.index, 0, 0});
        }
        if (!server.failed)
            LogLine(L"Server %s wordt voor de rest van deze installatie niet meer gebruikt",
                    server.base.c_str());
        server.failed = true;
        run_.changed.notify_all();
    }

    void Refuse(HeldFile& file) {
        if (!run_.refused)
            LogLine(L"Downloaden van %S mislukt", file.plan.name.c_str());
        run_.refused = true;
        run_.halt = true;
    }

  public:
    // The coordinator's round: hashes what is contiguous behind the front, finishes whole
    // files, and says whether the run is over. Under no lock.
    void HashAndFinish() {
        for (std::size_t i = 0; i < run_.files.size(); ++i) {
            HeldFile& file = *run_.files[i];
            if (file.received)
                continue;
            ReadBack(file);
            const ManifestEntry& entry = run_.entries[i];
            {
                // Whole once the hash's front is at the signed size. Every piece is done
                // then; marked received at once (under both guards), so that no connection
                // takes the file again while it is checked and closed here.
                std::lock_guard<std::mutex> runHold(run_.guard);
                std::lock_guard<std::mutex> hold(file.guard);
                if (file.hashed != entry.size || file.hashing || file.hashStale)
                    continue;
                file.received = true;
            }
            std::uint8_t digest[kSha256Bytes];
            if (file.hash.Finish(digest))
                file.verified =
                    PassedHash(HexLower(digest, sizeof digest), entry.sha256, entry.size);
            if (!file.verified) {
                LogLine(L"Update GEWEIGERD: sha256 van %S klopt niet met het manifest",
                        entry.name.c_str());
                std::lock_guard<std::mutex> runHold(run_.guard);
                file.received = false;
                run_.hashFailedFile = &file;
                run_.refused = true;
                run_.halt = true;
                return;
            }
            const HANDLE direct = file.direct.get();
            if (!WhileHeldHere([&] { return FlushFileBuffers(direct) != FALSE; }) ||
                !CloseHandle(file.direct.release())) {
                const WriteFailure flush{L"FlushFileBuffers", file.plan.temporary, GetLastError()};
                std::lock_guard<std::mutex> runHold(run_.guard);
                file.received = false;
                file.verified.reset();
                WriteFailed(file, flush);
                return;
            }
            std::lock_guard<std::mutex> runHold(run_.guard);
            file.bytes = entry.size;
            run_.changed.notify_all();
        }
    }

    // Whether some file that is not in can no longer come: no server that may serve it is
    // left (logged as the file's failure).
    bool Stranded() {
        std::lock_guard<std::mutex> hold(run_.guard);
        for (std::size_t i = 0; i < run_.files.size(); ++i) {
            HeldFile& file = *run_.files[i];
            if (file.received)
                continue;
            bool served = false;
            for (std::size_t s = 0; s < run_.serverCount; ++s) {
                const PieceServer& server = run_.servers[s];
                // A partner still verifying may yet serve it.
                served = served || (!server.failed && (!server.ready || server.mayServe[i]));
            }
            if (!served) {
                Refuse(file);
                return true;
            }
        }
        return false;
    }

  private:
    // Hashes the bytes between the hash's front and the contiguous front, read back from
    // the temporary file (they landed there before the front reached them).
    void ReadBack(HeldFile& file) {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        int generation = 0;
        {
            std::lock_guard<std::mutex> hold(file.guard);
            if (file.hashing)
                return;
            if (file.hashStale) {
                file.hash.Reset();
                file.hashStale = false;
            }
            from = file.hashed;
            to = Front(file);
            if (to <= from)
                return;
            file.hashing = true;
            generation = file.generation;
        }
        buffer_.resize(kReadBackBytes);
        std::uint64_t at = from;
        bool read = true;
        while (at < to && read) {
            const DWORD size = static_cast<DWORD>(std::min<std::uint64_t>(to - at, kReadBackBytes));
            read = ReadAt(file.direct.get(), at, buffer_.data(), size);
            if (read) {
                file.hash.Add(buffer_.data(), size);
                at += size;
            }
        }
        const DWORD code = GetLastError();
        {
            std::lock_guard<std::mutex> hold(file.guard);
            file.hashing = false;
            if (file.generation == generation)
                file.hashed = at;
            else
                file.hashStale = true;
        }
        if (!read) {
            // The file cannot be read back: it cannot be checked, so the run ends as for
            // a write that failed.
            std::lock_guard<std::mutex> runHold(run_.guard);
            WriteFailed(file, WriteFailure{L"ReadFile", file.plan.temporary, code});
        }
    }

    PieceRun& run_;
    const UpdateProgress* progress_;
    ByteBuffer buffer_;
};

// The partner's signed manifest (its text into manifest), verified as the accepted
// server's was; false when it cannot be had (the run goes on without it).
bool PartnerEntries(const WideString& base, const std::atomic<bool>* stop, std::string& manifest,
                    std::vector<ManifestEntry>& entries) {
    ByteBuffer body;
    FetchFailure failure;
    const FetchProgress stopOnly{nullptr, nullptr, stop};
    if (!HttpFetch(base + kManifestPath, body, failure, &stopOnly, kManifestLimitBytes) ||
        failure.cause != FetchCause::kNone) {
        return false;
    }
    manifest.assign(body.begin(), body.end());
    const std::string signature = FetchSignatureText(base + kSignaturePath, failure, stop);
    if (!VerifyManifestSignature(manifest, signature))
        return false;
    // The entries' hashes are views into manifest, which the caller keeps.
    for (const ManifestEntry& entry : ReadManifest(manifest).entries) entries.push_back(entry);
    return true;
}

}  // namespace

DownloadOutcome ReleaseDownload::ReceiveInPieces(const WideString& baseUrl,
                                                 const std::vector<ManifestEntry>& entries,
                                                 const UpdateProgress* progress,
                                                 std::vector<PreparedFile>& prepared,
                                                 WriteFailure& failure) {
    DownloadRun run{progress, server_, entries.size(), 0};
    for (const ManifestEntry& entry : entries) run.total += entry.size;
    run.Share(0, true);
    PieceRun pieces(entries);
    // Every name is checked before any connection starts.
    for (const ManifestEntry& entry : entries) {
        const DownloadOutcome admitted = Admit(entry);
        if (admitted != DownloadOutcome::kReceived)
            return admitted;
    }
    const std::size_t connections = kConnectionsPerServer * (partner_.empty() ? 1 : 2);
    std::uint64_t reused = 0;
    for (const ManifestEntry& entry : entries) {
        HeldFile& held = Slot(entry, baseUrl);
        pieces.files.push_back(&held);
        if (held.received) {
            LogLine(L"Al binnen van een eerdere server: %s (%llu bytes)",
                    WidenBytes(entry.name).c_str(), Ull(held.bytes));
            run.index = pieces.files.size() - 1;
            reused += held.bytes;
            run.Transfer(TransferStage::kReused, reused);
            continue;
        }
        if (held.direct)
            continue;  // pieces from an earlier server's run go on
        held.file.Close();
        held.made = true;
        held.direct = CreatePieceFile(held.plan.temporary);
        if (!held.direct) {
            failure = WriteFailure{L"CreateFileW", held.plan.temporary, GetLastError()};
            LogWriteFailure(failure);
            LogLine(L"Schrijven van %s mislukt (%lu)", held.plan.target.c_str(), failure.code);
            return DownloadOutcome::kFolderFailed;
        }
        const std::vector<std::uint64_t> starts = PieceStarts(entry.size, connections);
        std::lock_guard<std::mutex> hold(held.guard);
        held.pieces.clear();
        held.hashed = 0;
        held.hash.Reset();
        for (std::size_t k = 0; k < starts.size(); ++k) {
            auto piece = std::make_unique<FilePiece>();
            piece->start = starts[k];
            piece->end = k + 1 < starts.size() ? starts[k + 1] : entry.size;
            held.pieces.push_back(std::move(piece));
        }
    }
    PieceServer& first = pieces.servers[0];
    first.base = baseUrl;
    first.index = std::min<std::size_t>(server_, 1);
    first.ready = true;
    first.mayServe.assign(entries.size(), true);
    PieceEngine engine(pieces, progress);
    std::string partnerManifest;
    std::vector<ManifestEntry> partnerEntries;
    std::atomic<bool> partnerDone{partner_.empty()};
    std::thread partnerCheck;
    if (!partner_.empty()) {
        pieces.serverCount = 2;
        PieceServer& second = pieces.servers[1];
        second.base = partner_;
        second.index = first.index == 0 ? 1 : 0;
        second.mayServe.assign(entries.size(), false);
        partnerCheck = std::thread([&] {
            const bool verified =
                PartnerEntries(partner_, &pieces.halt, partnerManifest, partnerEntries);
            std::lock_guard<std::mutex> hold(pieces.guard);
            std::size_t served = 0;
            for (std::size_t i = 0; verified && i < entries.size(); ++i) {
                second.mayServe[i] = PartnerMayServe(entries[i], partnerEntries);
                served += second.mayServe[i] ? 1 : 0;
            }
            if (verified) {
                LogLine(L"Ook server %s levert: %zu van %zu bestanden", partner_.c_str(), served,
                        entries.size());
            } else {
                LogLine(L"Server %s levert niets: geen geldig ondertekend manifest",
                        partner_.c_str());
            }
            second.ready = true;
            second.failed = !verified;
            partnerDone = true;
            pieces.changed.notify_all();
        });
    }
    for (std::size_t s = 0; s < pieces.serverCount; ++s) {
        PieceServer& server = pieces.servers[s];
        for (std::size_t k = 0; k < kConnectionsPerServer; ++k)
            server.connections.emplace_back([&engine, &server] { engine.Connection(server); });
    }
    bool stopped = false;
    std::size_t filesIn = 0;
    for (;;) {
        if (StopRequested(progress)) {
            stopped = true;
            pieces.halt = true;
        }
        if (pieces.halt)
            break;
        engine.HashAndFinish();
        std::uint64_t in = 0;
        std::size_t index = entries.size();
        std::size_t whole = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            in += BytesIn(*pieces.files[i], entries[i]);
            if (!pieces.files[i]->received && index == entries.size())
                index = i;
            whole += pieces.files[i]->received ? 1 : 0;
        }
        const bool all = whole == entries.size();
        run.index = std::min(index, entries.size() - 1);
        run.done = 0;
        // By bytes across the connections; a file's checked end is a milestone.
        run.Share(run.total ? static_cast<std::uint32_t>(in * (kProgressFull - 1) / run.total) : 0,
                  whole > filesIn);
        filesIn = whole;
        std::vector<PieceRun::Notice> notices;
        {
            std::lock_guard<std::mutex> hold(pieces.guard);
            notices.swap(pieces.notices);
        }
        for (const PieceRun::Notice& notice : notices) {
            if (notice.stage == TransferStage::kNextServer) {
                TellStage(progress, TransferStage::kNextServer, notice.server);
                run.server = notice.server;
            } else {
                run.index = notice.file;
                run.Transfer(notice.stage, in, notice.offset);
            }
        }
        run.index = std::min(index, entries.size() - 1);
        run.Transfer(TransferStage::kReceiving, in);
        if (all)
            break;
        if (engine.Stranded())
            break;
        std::unique_lock<std::mutex> hold(pieces.guard);
        pieces.changed.wait_for(hold, std::chrono::milliseconds(kCoordinatorPollMs));
    }
    pieces.halt = true;
    pieces.changed.notify_all();
    for (auto& server : pieces.servers)
        for (auto& connection : server.connections) connection.join();
    if (partnerCheck.joinable())
        partnerCheck.join();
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
    if (pieces.refused)
        return DownloadOutcome::kRefused;
    prepared.clear();
    for (HeldFile* held : pieces.files) {
        if (!held->verified)  // a file reaches the commit only through its hash check
            return DownloadOutcome::kRefused;
        prepared.push_back(PreparedFile{held->plan, *held->verified});
    }
    run.Share(kProgressFull, true);
    return DownloadOutcome::kReceived;
}
