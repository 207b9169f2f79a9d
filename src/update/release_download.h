// The download phase of an installation: every file of a signed release streamed from an
// update server into its temporary file in the install folder, hashed as it arrives,
// continued where a cut stopped it, and kept across servers so that nothing is fetched
// twice.
//
// How a file travels:
//   - Its body goes through a bounded buffer (net/http_get.h HttpStream) into the SHA-256
//     and into "<target>.tijdelijk" as it arrives; nothing of it is held in memory whole.
//     The helper thread receives while this thread hashes and writes.
//   - A body that is cut short, or goes silent past the receive time-out, is continued on
//     the same server with "Range: bytes=N-" (N what arrived) and, when the first answer
//     carried a strong ETag or a Last-Modified date, "If-Range" with it: a file that
//     changed on the server in between then comes back whole, as a 200, and starts again
//     from zero. Only a 206 whose Content-Range starts at N, with the same total as before
//     (the signed size, when the manifest has sizes), is appended; any other answer fails
//     the file. At most kMaxResumes resumes per file on one server, each only after
//     progress since the last. The progress floor and the size limit count the whole file
//     across its resumes.
//   - With signed sizes (manifest_scan.h), a body whose announced length differs, or that
//     runs past its signed length, is refused at once; one that ends short of it is cut,
//     also when it ended without an error (no length announced, the close was its end),
//     and one that reached it is whole, also when its connection failed after the last
//     byte. Without a signed size the first answer's announced length decides the same.
//   - A 206 whose validator differs from the one its server gave first (a proxy that
//     ignores If-Range splices in another version) is refused before any of its bytes is
//     used, and the file starts again from zero on that server (counted as a resume).
//     The first answer on a server, a 200 or a 206, gives that server's validator.
//   - Only when the whole file has passed its hash is it flushed and closed, and counted
//     as received. Bytes that fail the hash are all thrown away, never resumed from.
//   - When the next server's signed manifest lists the same name with the same SHA-256, a
//     file received from an earlier server is reused as it is, and a partial one continues
//     on the new server from where it stopped (without If-Range: the validator was the other
//     server's; the signed hash still judges every byte). Any other hash starts it anew.
// An installation (UsePieces) fetches instead in pieces over several connections to its
// server and a partner server at once (piece_download.h); the rules on sizes, validators,
// hashes and reuse above hold there too, per piece.
// Nothing is committed here: the write phase (write_phase.h) takes the received files.
// Every temporary file that the installation does not commit is removed when the
// ReleaseDownload ends (a refusal by every server, a stop); a crash leaves them for
// recovery, which removes them (write_recovery.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/types.h"
#include "crypto/sha256.h"
#include "net/http_get.h"
#include "write/install_folder.h"
#include "write/win32_fs.h"
#include "update/manifest_scan.h"
#include "update/update_progress.h"
#include "write/write_phase.h"

// Why a fetch failed or came cut short, as one line before the step's own line:
// "Ophalen van <url> mislukt: <cause>" or "... onvolledig: <cause>"; nothing for a whole
// body, nor for an answer the caller's sink refused (the caller logs its own cause). The
// full URL, so an operator sees which server and file.
void LogFetchCause(const WideString& url, const FetchFailure& failure);

// The most resumes of one file on one server.
inline constexpr int kMaxResumes = 3;

// The outcome of one server's downloads.
enum class DownloadOutcome {
    kReceived,      // every file is in its temporary file, whole and checked
    kRefused,       // a file was refused or could not be fetched; its line is logged
    kStopped,       // the caller asked to stop; nothing more is logged
    kFolderFailed,  // the folder could not be written (or repaired); failure says why
};

struct HeldFile;
struct DownloadRun;

// The downloads of one installation, across its servers. Any thread, but one at a time.
class ReleaseDownload {
  public:
    // For folder, which must outlive it; the running program's own file goes to
    // "<own name>.new" (PlanWrite).
    explicit ReleaseDownload(const InstallFolder& folder);
    // Removes every temporary file it still owns.
    ~ReleaseDownload();
    ReleaseDownload(const ReleaseDownload&) = delete;
    ReleaseDownload& operator=(const ReleaseDownload&) = delete;

    // The server the next Receive talks to: its place in the list, for the transfer line.
    void SetServer(std::size_t index) { server_ = index; }

    // From now on a release whose every entry has a signed size is fetched in pieces over
    // several connections (piece_download.h), with partner (a base URL; empty for none)
    // serving the files its own signed manifest lists alike. Without this call each file
    // is one stream, as described above.
    void UsePieces(const WideString& partner) {
        pieces_ = true;
        partner_ = partner;
    }

    // Streams every entry of a signed manifest (names allowed and each listed once, checked
    // in order: an unknown name is refused when it is reached) from baseUrl + "/update/"
    // into its temporary file, in manifest order. On kReceived, prepared holds every file for
    // WriteRelease. Log lines (<url> is the file's full URL), besides those of update_run.h:
    //   Ophalen van <url> hervat vanaf byte <N>                 each resume
    //   Ophalen van <url>: bereik van een andere versie (<v> in plaats van <w>); begint opnieuw
    //   Al binnen van een eerdere server: <name> (<n> bytes)     a file reused
    //   Ophalen van <url> mislukt: <reason>                     an answer refused:
    //       "aangekondigd <n> bytes, ondertekend <m>", "bereik vanaf <s> in plaats van
    //       <N>", "bereik met totaal <t> in plaats van <T>", "<n> bytes, ondertekend <m>"
    // progress hears the share, the transfer stages (kReceiving, kResuming, kReused) and
    // the stop, as update_progress.h says.
    DownloadOutcome Receive(const WideString& baseUrl, const ManifestEntries& entries,
                            const UpdateProgress* progress, std::vector<PreparedFile>& prepared,
                            WriteFailure& failure);

    // The write phase has taken the prepared files (or kept them for recovery): they are no
    // longer this download's to remove. Every other file it holds (received from an earlier
    // server for a name this release does not list) is removed now.
    void Release(const std::vector<PreparedFile>& taken);

    // The folder it writes into.
    const InstallFolder& folder() const { return folder_; }

  private:
    // kReceived when entry's name is one of the allowed; else kRefused, logged.
    DownloadOutcome Admit(const ManifestEntry& entry);
    HeldFile& Slot(const ManifestEntry& entry, const WideString& baseUrl);
    DownloadOutcome ReceiveInPieces(const WideString& baseUrl,
                                    const std::vector<ManifestEntry>& entries,
                                    const UpdateProgress* progress,
                                    std::vector<PreparedFile>& prepared, WriteFailure& failure);
    bool HoldForPieces(const std::vector<ManifestEntry>& entries, const WideString& baseUrl,
                       std::vector<HeldFile*>& files, std::vector<std::uint64_t>& have,
                       DownloadRun& run, WriteFailure& failure);
    DownloadOutcome FetchFile(const WideString& baseUrl, const ManifestEntry& entry, HeldFile& held,
                              DownloadRun& run, WriteFailure& failure);

    const InstallFolder& folder_;
    WideString ownPath_;
    std::size_t server_ = 0;
    bool pieces_ = false;
    WideString partner_;
    std::vector<HeldFile*> held_;
};
