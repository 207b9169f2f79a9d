// The downloads of an installation across its servers: which road a release takes, and the
// files held from one server to the next (the rules are in the header).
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
#include "update/piece_download.h"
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

void LogFetchCause(const WideString& url, const FetchFailure& failure) {
    if (failure.cause == FetchCause::kNone || failure.cause == FetchCause::kRefused)
        return;
    const wchar_t* verdict = failure.cause == FetchCause::kCutShort ? L"onvolledig" : L"mislukt";
    LogLine(L"Ophalen van %s %s: %s", url.c_str(), verdict, FetchFailureText(failure).c_str());
}

// Throws the file's bytes away: its temporary file goes, and it starts again from zero.
void Discard(HeldFile& held) {
    held.direct.reset();  // an open file is not removed
    if (held.made) {
        WriteFailure ignored;
        RemoveWritePhaseFile(held.plan.temporary, ignored);
    }
    held.hash.Reset();
    held.bytes = 0;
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
HeldFile& ReleaseDownload::Slot(const ManifestEntry& entry) {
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
    if (entries.empty()) {
        DownloadRun run{progress, server_, 0, 0};
        run.Share(kProgressFull, true);  // nothing to wait for
        return StopRequested(progress) ? DownloadOutcome::kStopped : DownloadOutcome::kReceived;
    }
    // A checked list: at most the five allowed names, each once.
    std::vector<ManifestEntry> list;
    for (const ManifestEntry& entry : entries) list.push_back(entry);
    const bool allSized =
        std::all_of(list.begin(), list.end(), [](const ManifestEntry& e) { return e.sized; });
    if (pieces_ && allSized)
        return ReceiveFiles(baseUrl, list, kConnectionsPerServer, partner_, progress, prepared,
                            failure);
    // A stream: each file one piece, one after the other over one connection.
    return ReceiveFiles(baseUrl, list, 1, {}, progress, prepared, failure);
}
