// The download loop of an installation: each file streamed into its temporary file,
// resumed where a cut stopped it, reused across servers (the rules are in the header).
#include "update/release_download.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "common/file_sizes.h"
#include "common/path_rules.h"
#include "common/update_files.h"
#include "crypto/hex.h"
#include "log/log.h"
#include "net/http_get.h"
#include "update/held_file.h"
#include "update/update_paths.h"

namespace {

constexpr DWORD kModulePathUnits = 260;
constexpr DWORD kLongestPathUnits = 32768;

WideString ModulePath(DWORD units) {
    WideString path(units, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), units);
    // A result of the whole buffer means the path was cut (and maybe not terminated).
    if (length == 0 || length >= units)
        return {};
    path.resize(length);
    return path;
}

// The program's own path. The 260-unit buffer holds every ordinary path; a longer one
// (a deep \\?\ folder) is read again into a buffer of the longest Windows path, so the
// path is never cut off.
WideString OwnPath() {
    WideString path = ModulePath(kModulePathUnits);
    if (path.empty())
        path = ModulePath(kLongestPathUnits);
    return path;
}

}  // namespace

// Everything one fetch of one file needs on its sink's side.
struct FetchContext {
    HeldFile& held;
    const ManifestEntry& entry;
    DownloadRun& run;
    std::uint64_t from;       // what the request asked to start at
    WideString refusal;       // why the answer was refused, for the log
    WideString otherVersion;  // a 206 of another version: its validator (maybe empty)
    bool refusedVersion = false;
    bool writeFailed = false;
    WriteFailure& failure;
};

namespace {

// The file's whole length as the signed manifest gives it, else as its first answer did.
std::uint64_t KnownTotal(const FetchContext& c) {
    return c.entry.sized ? c.entry.size : c.held.total;
}

bool Refuse(FetchContext& c, WideString why) {
    c.refusal = std::move(why);
    return false;
}

bool BeginAnswer(void* context, const StreamAnswer& answer) {
    auto& c = *static_cast<FetchContext*>(context);
    auto& held = c.held;
    if (answer.status == 206) {
        if (answer.rangeStart != c.from) {
            return Refuse(c, L"bereik vanaf " + std::to_wstring(answer.rangeStart) +
                                 L" in plaats van " + std::to_wstring(c.from));
        }
        const std::uint64_t total = KnownTotal(c);
        if (answer.rangeTotal == 0 || (total != 0 && answer.rangeTotal != total)) {
            return Refuse(c, L"bereik met totaal " + std::to_wstring(answer.rangeTotal) +
                                 L" in plaats van " + std::to_wstring(total));
        }
        if (c.entry.sized && answer.announced != 0 && answer.announced != c.entry.size - c.from) {
            return Refuse(c, L"aangekondigd " + std::to_wstring(answer.announced) +
                                 L" bytes, ondertekend " + std::to_wstring(c.entry.size - c.from));
        }
        // A proxy that ignores If-Range can answer with the tail of another version: its
        // validator says so before any of its bytes is used, and the file starts again.
        if (!held.validator.empty() && answer.validator != held.validator) {
            c.otherVersion = answer.validator;
            c.refusedVersion = true;
            return false;
        }
        held.total = answer.rangeTotal;
        // The first answer of this server gives its validator (a partial file from another
        // server continues here without one).
        held.validator = answer.validator;
        return true;
    }
    // A 200: the whole file from its first byte, also when a range was asked for (the
    // server ignores ranges, or the file changed since the first answer).
    if (c.entry.sized && answer.announced != 0 && answer.announced != c.entry.size) {
        return Refuse(c, L"aangekondigd " + std::to_wstring(answer.announced) +
                             L" bytes, ondertekend " + std::to_wstring(c.entry.size));
    }
    if (held.bytes > 0) {
        if (!held.file.Truncate(c.failure)) {
            c.writeFailed = true;
            return false;
        }
        held.hash.Reset();
        held.bytes = 0;
    }
    held.total = answer.announced;
    held.validator = answer.validator;
    return true;
}

bool TakeBody(void* context, const std::uint8_t* data, std::size_t size) {
    auto& c = *static_cast<FetchContext*>(context);
    if (!c.held.file.Append(data, size, c.failure)) {
        c.writeFailed = true;
        return false;
    }
    c.held.hash.Add(data, size);
    c.held.bytes += size;
    c.run.Bytes(c.held.bytes, KnownTotal(c));
    return true;
}

}  // namespace

void LogFetchCause(const WideString& url, const FetchFailure& failure) {
    if (failure.cause == FetchCause::kNone || failure.cause == FetchCause::kRefused)
        return;
    const wchar_t* verdict = failure.cause == FetchCause::kCutShort ? L"onvolledig" : L"mislukt";
    LogLine(L"Ophalen van %s %s: %s", url.c_str(), verdict, FetchFailureText(failure).c_str());
}

// Throws the file's bytes away: its temporary file goes, and it starts again from zero.
void Discard(HeldFile& held) {
    held.file.Close();
    held.direct.reset();  // an open file is not removed
    if (held.made) {
        WriteFailure ignored;
        RemoveWritePhaseFile(held.plan.temporary, ignored);
    }
    held.hash.Reset();
    held.bytes = held.total = 0;
    held.validator.clear();
    held.made = held.received = false;
    held.verified.reset();
    held.hashed = 0;
    held.validators[0].clear();
    held.validators[1].clear();
}

ReleaseDownload::ReleaseDownload(const InstallFolder& folder)
    : folder_(folder), ownPath_(OwnPath()) {}

ReleaseDownload::~ReleaseDownload() {
    for (HeldFile* held : held_) {
        Discard(*held);
        delete held;
    }
}

void ReleaseDownload::Release(const std::vector<PreparedFile>& taken) {
    for (HeldFile* held : held_) {
        const bool wasTaken =
            std::any_of(taken.begin(), taken.end(), [&](const PreparedFile& file) {
                return EqualsAsciiNoCase(file.plan.temporary, held->plan.temporary);
            });
        if (!wasTaken)
            Discard(*held);
        delete held;
    }
    held_.clear();
}

// The held file for entry: the one for its target when its hash is the same, else a
// fresh one (what was held for another hash is thrown away).
HeldFile& ReleaseDownload::Slot(const ManifestEntry& entry, const WideString& baseUrl) {
    const WritePlan plan = PlanWrite(folder_.path(), entry.name, ownPath_);
    for (HeldFile* held : held_) {
        if (!EqualsAsciiNoCase(held->plan.target, plan.target))
            continue;
        if (!EqualsAsciiNoCase(held->sha256, entry.sha256) || entry.sha256.empty()) {
            Discard(*held);
            held->sha256 = entry.sha256;
        }
        held->plan.name = entry.name;
        return *held;
    }
    auto* held = new HeldFile;
    held_.push_back(held);
    held->plan = plan;
    held->sha256 = entry.sha256;
    held->source = baseUrl;
    return *held;
}

DownloadOutcome ReleaseDownload::Admit(const ManifestEntry& entry) {
    if (!IsAllowedUpdateFile(entry.name)) {
        LogLine(L"Update GEWEIGERD: onbekende bestandsnaam '%S' in het manifest",
                entry.name.c_str());
        return DownloadOutcome::kRefused;
    }
    return DownloadOutcome::kReceived;
}

DownloadOutcome ReleaseDownload::Receive(const WideString& baseUrl, const ManifestEntries& entries,
                                         const UpdateProgress* progress,
                                         std::vector<PreparedFile>& prepared,
                                         WriteFailure& failure) {
    prepared.clear();
    const bool allSized =
        std::all_of(entries.begin(), entries.end(), [](const ManifestEntry& e) { return e.sized; });
    if (pieces_ && allSized && !entries.empty()) {
        // A checked list: at most the five allowed names, each once.
        std::vector<ManifestEntry> list;
        for (const ManifestEntry& entry : entries) list.push_back(entry);
        return ReceiveInPieces(baseUrl, list, progress, prepared, failure);
    }
    DownloadRun run{progress, server_, entries.size(), 0};
    for (const ManifestEntry& entry : entries) run.total += allSized ? entry.size : 0;
    if (!allSized)
        run.total = 0;
    run.Share(0, true);
    for (const ManifestEntry& entry : entries) {
        if (StopRequested(progress))
            return DownloadOutcome::kStopped;
        const DownloadOutcome admitted = Admit(entry);
        if (admitted != DownloadOutcome::kReceived)
            return admitted;
        HeldFile& held = Slot(entry, baseUrl);
        if (!held.received && held.direct)
            Discard(held);  // pieces of an earlier run are not continued as one stream
        if (held.received) {
            LogLine(L"Al binnen van een eerdere server: %s (%llu bytes)",
                    WidenBytes(entry.name).c_str(), Ull(held.bytes));
            run.Transfer(TransferStage::kReused, held.bytes);
        } else {
            const DownloadOutcome outcome = FetchFile(baseUrl, entry, held, run, failure);
            if (outcome != DownloadOutcome::kReceived)
                return outcome;
        }
        if (!held.verified)  // a file reaches the commit only through its hash check
            return DownloadOutcome::kRefused;
        prepared.push_back(PreparedFile{held.plan, *held.verified});
        run.done += held.bytes;
        run.Share(ReleaseShare(++run.index, run.files, 0, 0), true);
    }
    if (entries.empty())
        run.Share(kProgressFull, true);  // nothing to wait for
    return StopRequested(progress) ? DownloadOutcome::kStopped : DownloadOutcome::kReceived;
}

DownloadOutcome ReleaseDownload::FetchFile(const WideString& baseUrl, const ManifestEntry& entry,
                                           HeldFile& held, DownloadRun& run,
                                           WriteFailure& failure) {
    const WideString name = WidenBytes(entry.name);
    const WideString url = UpdateFileUrl(baseUrl, entry.name);
    auto downloadFailed = [&] {
        LogLine(L"Downloaden van %s mislukt", name.c_str());
        return DownloadOutcome::kRefused;
    };
    auto writeFailed = [&] {
        LogWriteFailure(failure);
        LogLine(L"Schrijven van %s mislukt (%lu)", held.plan.target.c_str(), failure.code);
        Discard(held);
        return DownloadOutcome::kFolderFailed;
    };
    if (!held.made) {
        if (!held.file.Create(held.plan.temporary, failure)) {
            held.made = true;  // it may exist, half made
            return writeFailed();
        }
        held.made = true;
    }
    // A partial file from another server continues here without its validator.
    const bool fromElsewhere = held.source != baseUrl;
    if (fromElsewhere) {
        held.source = baseUrl;
        held.validator.clear();
    }
    FloorWatch floor(GetTickCount64());
    std::uint64_t lastStart = held.bytes;
    int resumes = 0;
    FetchFailure fetch;
    for (;;) {
        if (held.bytes > 0) {
            LogLine(L"Ophalen van %s hervat vanaf byte %llu", url.c_str(), Ull(held.bytes));
            run.Transfer(TransferStage::kResuming, held.bytes, held.bytes);
        } else {
            run.Transfer(TransferStage::kReceiving, 0);
        }
        StreamRequest request;
        request.from = held.bytes;
        request.validator = held.validator;
        request.limit = entry.sized ? std::min(entry.size, kFileLimitBytes) : kFileLimitBytes;
        request.floor = &floor;
        FetchContext context{held, entry, run, held.bytes, {}, {}, false, false, failure};
        BodySink sink{BeginAnswer, TakeBody, &context};
        const FetchProgress stopOnly{nullptr, nullptr, run.progress ? run.progress->stop : nullptr};
        const bool fetched = HttpStream(url, request, sink, fetch, &stopOnly);
        if (fetch.cause == FetchCause::kStopped)
            return DownloadOutcome::kStopped;
        if (context.writeFailed)
            return writeFailed();
        if (context.refusedVersion) {
            // Refused before any byte: the file continues from zero on this server, once
            // per resume it may still make.
            LogLine(
                L"Ophalen van %s: bereik van een andere versie (%s in plaats van %s); "
                L"begint opnieuw",
                url.c_str(), context.otherVersion.c_str(), held.validator.c_str());
            if (resumes == kMaxResumes)
                return downloadFailed();
            ++resumes;
            if (!held.file.Truncate(failure))
                return writeFailed();
            held.hash.Reset();
            held.bytes = held.total = lastStart = 0;
            held.validator.clear();
            continue;
        }
        if (!context.refusal.empty()) {
            LogLine(L"Ophalen van %s mislukt: %s", url.c_str(), context.refusal.c_str());
            Discard(held);
            return downloadFailed();
        }
        if (!fetched) {
            LogFetchCause(url, fetch);
            // A server that sends more than it may is not resumed from elsewhere either.
            if (fetch.cause == FetchCause::kOverCap)
                Discard(held);
            return downloadFailed();
        }
        // The signed size decides whether the file is whole: a body that ends short of it
        // without an error (no length announced, the end was the close) is cut, and one that
        // reached it is never resumed, whatever the fetch said. Without a signed size the
        // announced total does, and only then the fetch's outcome.
        const std::uint64_t known = entry.sized ? entry.size : held.total;
        const bool whole = known != 0 ? held.bytes == known : fetch.cause == FetchCause::kNone;
        if (whole)
            break;
        if (fetch.cause == FetchCause::kNone) {
            fetch.cause = FetchCause::kCutShort;
            fetch.received = held.bytes;
        }
        // Cut short: continue where it stopped, while it makes progress.
        LogFetchCause(url, fetch);
        if (resumes == kMaxResumes || held.bytes <= lastStart)
            return downloadFailed();
        ++resumes;
        lastStart = held.bytes;
    }
    if (entry.sized && held.bytes != entry.size) {
        LogLine(L"Ophalen van %s mislukt: %llu bytes, ondertekend %llu", url.c_str(),
                Ull(held.bytes), Ull(entry.size));
        Discard(held);
        return downloadFailed();
    }
    if (held.bytes < kMinimumFileBytes) {
        LogLine(L"Ophalen van %s mislukt: %zu bytes, minder dan %zu", url.c_str(),
                static_cast<std::size_t>(held.bytes), kMinimumFileBytes);
        Discard(held);
        return downloadFailed();
    }
    std::uint8_t digest[kSha256Bytes];
    if (held.hash.Finish(digest))
        held.verified = PassedHash(HexLower(digest, sizeof digest), entry.sha256, held.bytes);
    if (!held.verified) {
        LogLine(L"Update GEWEIGERD: sha256 van %s klopt niet met het manifest", name.c_str());
        Discard(held);
        return DownloadOutcome::kRefused;
    }
    if (!held.file.Finish(failure))
        return writeFailed();
    held.received = true;
    return DownloadOutcome::kReceived;
}
