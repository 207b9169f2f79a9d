// One update run: bring a folder to what one update server publishes.
#pragma once

#include <cstdint>

#include "common/types.h"
#include "write/win32_fs.h"
#include "update/release_download.h"
#include "update/update_progress.h"

// What one run found and did. Every field keeps its default until the step that sets it.
struct UpdateResult {
    // The server answered the manifest's GET with status 200. Set before anything else is
    // decided, so it stays true when the run fails later.
    bool serverReached = false;
    // The manifest's GET was refused by the network's proxy: it asked for a sign-in the
    // installer cannot give (FetchCause::kProxySignIn).
    bool proxySignIn = false;
    // The write phase committed every file of the release, and there was at least one.
    // False after any failure (the folder is then as it was), when no update was due,
    // when apply was false and for a release with an empty file list.
    bool filesChanged = false;
    // Set together with filesChanged: one of the files was the running program itself,
    // and its new contents wait beside it as "<own name>.new" for the program to take.
    bool selfUpdateStaged = false;
    // ScanVersionNumber of the manifest once it was fetched (299 is "2.9.9"); 0 when the
    // server was not reached or the manifest has no version number.
    std::int32_t manifestVersion = 0;
    // The one-line outcome for a user, or empty (see the table below).
    WideString statusText;
    // The caller's stop request ended the run before its write phase (nothing written,
    // nothing more logged).
    bool stopped = false;
    // The write phase failed: the call, the file and the code (call is null otherwise).
    WriteFailure writeFailure;
    // The write phase failed and could not take its renames back: the folder waits, with
    // its journal, for the recovery of the next start, and nothing more is written into
    // it by this process (no further server is tried).
    bool leftForRecovery = false;
};

// Brings folder to the release that the update server at baseUrl ("https://host[:port]",
// no trailing '/') publishes, compared with the version this installer counts as
// installed (2.9.9, number 299):
// 1. GET baseUrl + "/update/manifest.json" (at most kManifestLimitBytes, 1 MiB). Its
//    exact bytes are scanned and, later, checked against the signature.
// 2. Decide whether an update is due: always with force; otherwise for a newer version,
//    never for an older one, and for 2.9.9 itself only when a listed file that has a
//    hash (the launcher aside) differs from its copy in folder.
// 3. Without apply, stop here and say whether an update is available.
// 4. Verify the signature (GET "/update/manifest.sig") under the compiled-in keys.
// 5. Refuse a file list that names one allowed name twice (RepeatedUpdateFile), before
//    any download.
// 6. Download (release_download.h): first repair what an interrupted earlier write phase
//    left in folder (RecoverInterruptedWrite), then stream every listed file, in manifest
//    order, from "/update/<name>" into its temporary file "<target>.tijdelijk" in folder,
//    hashing it on the way; a cut body is resumed where it stopped. Each must bear an
//    allowed name (update_files.h), have its signed size when the manifest gives sizes,
//    have at least kMinimumFileBytes and match the manifest's SHA-256; only then is it
//    flushed and closed. The targets are the files' names in folder, except that the
//    running program's own file goes to "<own name>.new" beside it. The first refusal
//    ends the run. Nothing but temporary files is written before every check of steps 4
//    to 6 has passed, and a refusal removes them (with download, at the end of the
//    installation: the next server may reuse them).
// 7. Commit (write_phase.h; the protocol is described in write/commit_protocol.h): the
//    journal is written and flushed, then each temporary file takes its target's name by
//    rename, the program's own file last. The old contents wait as "<target>.vorig" until
//    all are in, then are deleted; a target in use (a running program, a loaded DLL) is
//    moved aside as "<target>.oud" and kept, except the program's own ".new", whose
//    commit then fails. A failure undoes the renames already made, newest first, and
//    removes the journal and the temporary files; an undo that stops on a held file
//    leaves the folder with its journal for the next start's recovery (leftForRecovery).
// A failure in any step leaves folder as it was, byte for byte, apart from step 6's
// repair of an earlier run's leftovers, or (leftForRecovery) for recovery to finish. A
// recovery that cannot finish fails the run before anything is made. A crash anywhere
// leaves what commit_protocol.h describes, repaired by the next run on any road.
//
// A fetch that fails or comes cut short adds one line directly before the line of the step
// it fails (a manifest cut short: right after its fetch, as it is still scanned):
// "Ophalen van <url> mislukt: <cause>", or "... onvolledig: <cause>" for a body cut
// short, <cause> as FetchFailureText gives it (net/http_get.h); a whole file under 64
// bytes gives "Ophalen van <url> mislukt: <n> bytes, minder dan 64". A resume, a reused
// file and an answer refused against the signed size add the lines of
// release_download.h. The outcomes below leave these lines out.
//
// Each outcome with its statusText and its log lines, in order. V is the manifest's
// version as VersionNumberText gives it; FOUND stands for the line
// "Update gevonden: versie V (nu 2.9.9)", which every run past step 2 logs, after
// "Versie 2.9.9, maar <name> klopt niet met het manifest: opnieuw ophalen" when a local
// file made the update due.
//   baseUrl empty
//     status  (empty)
//     log     nothing
//   no manifest (no status 200)
//     status  (empty)
//     log     Geen updateserver bereikbaar (<baseUrl>)
//   no update due
//     status  (empty)
//     log     Tolbex is up-to-date (versie 2.9.9)
//   due, apply false
//     status  Update beschikbaar: versie V
//     log     FOUND
//   signature refused
//     status  Bijwerken mislukt, we gaan verder met de huidige versie.
//     log     FOUND; Update GEWEIGERD: handtekening van het manifest ontbreekt of klopt niet
//   a file refused (the first one; the rest are not fetched)
//     status  Bijwerken mislukt, we gaan verder met de huidige versie.
//     log     FOUND; Handtekening van het manifest klopt; then one of
//             Update GEWEIGERD: <name> staat twee keer in het manifest   (before any download)
//             Update GEWEIGERD: onbekende bestandsnaam '<name>' in het manifest
//                                              (the first such name, before any download)
//             Downloaden van <name> mislukt   (no 200 or 206, over its signed size or
//                                              256 MiB, under 64 bytes, cut and not resumed)
//             Update GEWEIGERD: sha256 van <name> klopt niet met het manifest
//   a temporary file could not be written, or the earlier update not repaired
//     status  Bijwerken mislukt: geen schrijfrechten in deze map.
//     log     FOUND; Handtekening van het manifest klopt; the lines of the files received
//             before it; <call> mislukt op <path> (<code>); Schrijven van <target> mislukt
//             (<code>)  (or recovery's two lines, write_recovery.h)
//   commit failed
//     status  Bijwerken mislukt: geen schrijfrechten in deze map.
//     log     FOUND; Handtekening van het manifest klopt; the lines of "done" for the files
//             committed before the failure (the undo reverts them); for the first rename
//             that cannot be undone (the undo stops there): Herstellen van <path> mislukt
//             (<code>); a leftover that cannot be deleted: <call> mislukt op ...; last:
//             <call> mislukt op <path> (<code>); Schrijven van <target> mislukt (<code>)
//   done (also for an empty file list, with filesChanged false)
//     status  Tolbex is bijgewerkt naar versie V.
//     log     FOUND; Handtekening van het manifest klopt; per file in commit order:
//             <name> was in gebruik (<code>): opzij gezet als <name>.oud   (a file in use)
//             Bijgewerkt: <name> (<size> bytes)
// <target> is the full path of the file being written; <code> is the Windows error code
// of the call that really failed: for a target held past its retries, that of its failed
// open (32 for a sharing violation), for a loaded DLL 5, for a full disk 112.
//
// Threads: any thread, but it blocks for as long as the downloads take, so never on a
// thread that pumps a window's messages. Two runs must not write the same folder at the
// same time: the caller holds the folder's lock (folder_lock.h) around the run. It keeps
// no state between calls and reads no process-wide record but the log. Throws nothing of
// its own; only a failed allocation (std::bad_alloc) escapes.
//
// progress, when given, hears how far the downloads of step 6 have come and what the run
// is doing, and may ask it to stop (update_progress.h); without it nothing is reported.
// download, when given, is the installation's: files it already holds from an earlier
// server are reused (release_download.h), and what this run receives stays with it for
// the next server. Without it the run keeps its downloads to itself.
UpdateResult RunUpdate(const WideString& baseUrl, const WideString& folder, bool apply, bool force,
                       const UpdateProgress* progress = nullptr,
                       ReleaseDownload* download = nullptr);
