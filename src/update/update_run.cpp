// One update run against one server: fetch, decide, verify the signature, download and
// check every file, and only then write them, the program's own file last (the contract,
// with every outcome's status text and log lines, is in the header).
#include "update/update_run.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_sizes.h"
#include "common/path_rules.h"
#include "crypto/manifest_signature.h"
#include "crypto/sha256.h"
#include "crypto/hex.h"
#include "log/log.h"
#include "log/log_format.h"
#include "net/http_get.h"
#include "update/current_version.h"
#include "update/manifest_scan.h"
#include "update/signature_fetch.h"
#include "update/update_paths.h"
#include "update/update_progress.h"
#include "write/install_folder.h"
#include "update/release_download.h"
#include "write/write_phase.h"
#include "common/update_files.h"

namespace {

constexpr std::size_t kStatusUnits = 2048;

constexpr wchar_t kGeneralFailure[] = L"Bijwerken mislukt, we gaan verder met de huidige versie.";
constexpr wchar_t kWriteFailure[] = L"Bijwerken mislukt: geen schrijfrechten in deze map.";

// printf-style (log_format.h meanings). A text longer than the buffer is cut at 2047
// units; the status texts are far shorter.
WideString FormatStatusText(const wchar_t* format, ...) {
    wchar_t text[kStatusUnits];
    va_list args;
    va_start(args, format);
    FormatWideV(text, kStatusUnits, format, args);
    va_end(args);
    return text;
}

std::string ManifestText(const ByteBuffer& body) {
    return std::string(body.begin(), body.end());
}

// The local check of an update at the current version: true when every listed file
// that has a hash (the launcher aside) already matches it. The first difference is
// logged; the names are not held against the allowed list, since this only reads.
bool LocalFilesMatch(const ManifestRecord& manifest, const WideString& folder) {
    for (const ManifestEntry& entry : manifest.entries) {
        const std::string& name = entry.name;
        const std::string_view expected = entry.sha256;
        if (expected.empty() || IsLauncherFile(name))
            continue;
        const std::string local = FileSha256Hex(PathJoin(folder, WidenBytes(name)));
        if (!EqualsAsciiNoCase(local, expected)) {
            LogLine(L"Versie %s, maar %s klopt niet met het manifest: opnieuw ophalen",
                    kCurrentVersionText, WidenBytes(name).c_str());
            return false;
        }
    }
    return true;
}

// Whether the manifest is an update for this folder. An older release is never one
// unless forced; the same release is one only when a local file differs.
bool UpdateDue(const ManifestRecord& manifest, std::int32_t version, const WideString& folder,
               bool force) {
    if (force || version > kCurrentVersionNumber)
        return true;
    if (version < kCurrentVersionNumber)
        return false;
    return !LocalFilesMatch(manifest, folder);
}

// How a step of the run ended.
enum class StepOutcome { kPassed, kRefused, kStopped };

StepOutcome SignatureAccepted(const WideString& baseUrl, const std::string& manifest,
                              const std::atomic<bool>* stop) {
    const WideString url = SignatureUrl(baseUrl);
    FetchFailure failure;
    const std::string signature = FetchSignatureText(url, failure, stop);
    if (failure.cause == FetchCause::kStopped)
        return StepOutcome::kStopped;
    if (!VerifyManifestSignature(manifest, signature)) {
        LogFetchCause(url, failure);
        LogLine(L"Update GEWEIGERD: handtekening van het manifest ontbreekt of klopt niet");
        return StepOutcome::kRefused;
    }
    LogLine(L"Handtekening van het manifest klopt");
    return StepOutcome::kPassed;
}

// A file list that names one allowed name twice is refused before any download.
bool NoNameTwice(const ManifestEntries& entries) {
    std::vector<std::string> names;
    for (const ManifestEntry& entry : entries) names.push_back(entry.name);
    const std::string repeated = RepeatedUpdateFile(names);
    if (repeated.empty())
        return true;
    LogLine(L"Update GEWEIGERD: %S staat twee keer in het manifest", repeated.c_str());
    return false;
}

// A list is refused at its first name that an update may not write, before any file is
// fetched or any other name looked at.
bool OnlyAllowedNames(const ManifestEntries& entries) {
    const auto unknown = std::find_if(entries.begin(), entries.end(), [](const ManifestEntry& e) {
        return !IsAllowedUpdateFile(e.name);
    });
    if (unknown == entries.end())
        return true;
    LogLine(L"Update GEWEIGERD: onbekende bestandsnaam '%S' in het manifest",
            (*unknown).name.c_str());
    return false;
}

void TellInstalling(const UpdateProgress* progress, std::size_t files) {
    if (!progress || !progress->transfer)
        return;
    TransferReport installing;
    installing.stage = TransferStage::kInstalling;
    installing.files = files;
    progress->transfer(progress->context, installing);
}

}  // namespace

UpdateResult RunUpdate(const WideString& baseUrl, const WideString& folder, bool apply, bool force,
                       const UpdateProgress* progress, ReleaseDownload* download) {
    UpdateResult result;
    if (baseUrl.empty())
        return result;

    ByteBuffer body;
    FetchFailure fetchFailure;
    const FetchProgress stopOnly{nullptr, nullptr, progress ? progress->stop : nullptr};
    const bool fetched =
        HttpFetch(ManifestUrl(baseUrl), body, fetchFailure, &stopOnly, kManifestLimitBytes);
    if (fetchFailure.cause == FetchCause::kStopped) {
        result.stopped = true;
        return result;
    }
    // A manifest cut short is still scanned (its signature check refuses it); its cause
    // comes first all the same.
    LogFetchCause(ManifestUrl(baseUrl), fetchFailure);
    result.proxySignIn = fetchFailure.cause == FetchCause::kProxySignIn;
    if (!fetched) {
        LogLine(L"Geen updateserver bereikbaar (%s)", baseUrl.c_str());
        return result;
    }
    result.serverReached = true;
    // The exact bytes received: the same text is read, once, and has its signature checked.
    const std::string manifest = ManifestText(body);
    const ManifestRecord record = ReadManifest(manifest);
    result.manifestVersion = record.version;
    const WideString versionText = VersionNumberText(result.manifestVersion);

    if (!UpdateDue(record, result.manifestVersion, folder, force)) {
        LogLine(L"Tolbex is up-to-date (versie %s)", kCurrentVersionText);
        return result;
    }
    LogLine(L"Update gevonden: versie %s (nu %s)", versionText.c_str(), kCurrentVersionText);
    if (!apply) {
        result.statusText = FormatStatusText(L"Update beschikbaar: versie %s", versionText.c_str());
        return result;
    }

    const std::atomic<bool>* stop = progress ? progress->stop : nullptr;
    const StepOutcome signature = SignatureAccepted(baseUrl, manifest, stop);
    if (signature != StepOutcome::kPassed) {
        result.stopped = signature == StepOutcome::kStopped;
        result.statusText = kGeneralFailure;
        return result;
    }
    const ManifestEntries& entries = record.entries;
    if (!NoNameTwice(entries) || !OnlyAllowedNames(entries)) {
        result.statusText = kGeneralFailure;
        return result;
    }
    // A run on its own keeps its downloads to itself; an installation shares them across
    // its servers.
    // It enters the folder itself (its lock, its recovery) right before the first file.
    FolderLock lock;
    std::unique_ptr<InstallFolder> entered;
    std::unique_ptr<ReleaseDownload> own;
    if (!download) {
        if (TakeFolderLock(folder, lock))
            entered = EnterInstallFolder(lock, folder, result.writeFailure);
        if (!entered) {
            result.statusText = kWriteFailure;
            return result;
        }
        own = std::make_unique<ReleaseDownload>(*entered);
    }
    ReleaseDownload& files = download ? *download : *own;
    std::vector<PreparedFile> prepared;
    switch (files.Receive(baseUrl, entries, progress, prepared, result.writeFailure)) {
        case DownloadOutcome::kReceived:
            break;
        case DownloadOutcome::kStopped:
            result.stopped = true;
            result.statusText = kGeneralFailure;
            return result;
        case DownloadOutcome::kRefused:
            result.statusText = kGeneralFailure;
            return result;
        case DownloadOutcome::kFolderFailed:
            result.statusText = kWriteFailure;
            return result;
    }
    TellInstalling(progress, prepared.size());
    WrittenRelease written;
    const bool committed = WriteRelease(files.folder(), prepared, written, result.writeFailure);
    files.Release(prepared);
    result.leftForRecovery = written.leftForRecovery;
    if (!committed) {
        result.statusText = kWriteFailure;
        return result;
    }
    result.filesChanged = written.filesChanged;
    result.selfUpdateStaged = written.selfUpdateStaged;
    result.statusText =
        FormatStatusText(L"Tolbex is bijgewerkt naar versie %s.", versionText.c_str());
    return result;
}
