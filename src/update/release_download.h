// The download phase of an installation: every file of a signed release fetched from an
// update server into its temporary file in the install folder, checked against its hash,
// continued where a cut stopped it, and kept across servers so that nothing is fetched
// twice. There is one engine (piece_download.h, piece_schedule.h); a release takes one of
// two plans in it:
//   - Every entry with a signed size, in an installation (UsePieces): pieces over
//     kConnectionsPerServer connections to the server and to its partner.
//   - Otherwise a stream: each file one piece, in manifest order, over one connection. A
//     file without a signed size is one piece of unknown length: the first answer's
//     announced length (or Content-Range total) gives it, else the close of a body without
//     one is its end.
// How a file travels, on either plan:
//   - Its bytes go to their offset in "<target>.tijdelijk" as they arrive; the SHA-256
//     reads back what landed. Nothing of a file is held in memory whole.
//   - A body that is cut short, or goes silent past the receive time-out, is continued with
//     "Range: bytes=N-" (N what arrived; with an end for a piece of a larger file) and,
//     when the server's first answer for the file carried a strong ETag or a Last-Modified
//     date, "If-Range" with it. A 200 to that (the file changed on the server, or the
//     server ignores ranges) starts a file in one piece again with that answer; pieces of
//     a larger file are asked again whole from that server. A 206 must start at N and give
//     the file's total (the signed size, else what the file's first answer said). At most
//     kMaxCuts cuts of a piece, each after progress (past where the file had come before
//     a 200 started it again); else the server is left, and with it the file on this server.
//   - With signed sizes, an answer whose announced length differs is refused at once; a
//     body that ends short of its end is cut, also when it ended without an error. A body
//     without a length is read to its close: one that runs past the file is refused and
//     its bytes are thrown away; one of a file of unknown size shorter than
//     kMinimumFileBytes too.
//   - A 206 whose validator differs from the one its server gave first for the file (a
//     proxy that ignores If-Range splices in another version) is refused before any of its
//     bytes is used, and the file starts again from zero.
//   - Only when the whole file has passed its hash is it cut to its size, flushed and
//     closed, and counted as received. Bytes that fail the hash are never resumed from.
//   - When the next server's signed manifest lists the same name with the same SHA-256, a
//     file received from an earlier server is reused as it is, and a partial one continues
//     on the new server after every byte that landed (without If-Range: the validator was
//     the other server's; the signed hash still judges every byte). Any other hash starts
//     it anew.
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

    // Fetches every entry of a signed manifest (names allowed and each listed once, checked
    // before any fetch) from baseUrl + "/update/" into its temporary file. On kReceived, prepared
    // holds every file for WriteRelease. Log lines (<url> is the file's full URL), besides those of
    // update_run.h:
    //   Ophalen van <url> hervat vanaf byte <N>                 each resume
    //   Ophalen van <url>: bereik van een andere versie (<v> in plaats van <w>); begint opnieuw
    //   Al binnen van een eerdere server: <name> (<n> bytes)     a file reused
    //   Ophalen van <url> mislukt: <reason>                     an answer refused:
    //       "aangekondigd <n> bytes, ondertekend <m>", "bereik vanaf <s> in plaats van
    //       <N>", "bereik met totaal <t> in plaats van <T>", "<n> bytes, minder dan 64",
    //       "aangekondigd <n> bytes in plaats van <m>" (a file of unsigned size whose
    //       length an earlier answer gave)
    //   Downloaden van <name> mislukt                           no server is left for it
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
    HeldFile& Slot(const ManifestEntry& entry);
    // The run over connections connections a server (1: a stream), with partner (empty:
    // none), in piece_download.cpp.
    DownloadOutcome ReceiveFiles(const WideString& baseUrl,
                                 const std::vector<ManifestEntry>& entries, std::size_t connections,
                                 const WideString& partner, const UpdateProgress* progress,
                                 std::vector<PreparedFile>& prepared, WriteFailure& failure);
    bool HoldForPieces(const std::vector<ManifestEntry>& entries, std::vector<HeldFile*>& files,
                       std::vector<std::uint64_t>& have, DownloadRun& run, WriteFailure& failure);

    const InstallFolder& folder_;
    WideString ownPath_;
    std::size_t server_ = 0;
    bool pieces_ = false;
    WideString partner_;
    std::vector<HeldFile*> held_;
};
