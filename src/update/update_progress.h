// How far an update run has come, told to a caller that shows it (the installer window).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A share of a release's files is counted in thousandths: kProgressFull is every file in.
constexpr std::uint32_t kProgressFull = 1000;

// What a run tells its caller while it fetches. A run that gets as far as a verified
// manifest reports 0 once (its count starts), then shares that never fall as the files
// arrive, and kProgressFull once the last file is in and checked; a run that fails
// stops reporting where it failed. The next run's 0 starts a new count. Before its 0 a
// run reports nothing: how much will come is not known until the manifest is accepted.
// milestone marks the reports a caller that thins them out must keep: the count's start,
// each file's checked end (it may repeat the share told last) and the end. Between
// milestones a share is told only when it has risen, at most kProgressFull times a run.
// report is called on the thread running the update, while it runs; it must return
// quickly and must not fetch.
//
// transfer, when given, hears what the installation is doing, for a line of text beside
// the bar (TransferReport), on the same thread and under the same rules. Several times a
// second while bytes arrive; a caller that shows it thins it out itself.
//
// stop, when given, is the caller's request to stop (set from any thread). It is honoured
// until the commit begins (the report with kInstalling comes first): a fetch under way is
// abandoned within about 2 s, no other server is tried, every file of the write phase's
// own is removed and the installation fails without another log line. From kInstalling on
// it is ignored: the commit takes milliseconds and always runs to its end.
struct TransferReport;
struct UpdateProgress {
    void (*report)(void* context, std::uint32_t share, bool milestone) = nullptr;
    void* context = nullptr;
    void (*transfer)(void* context, const TransferReport& report) = nullptr;
    const std::atomic<bool>* stop = nullptr;
};

// The stages of an installation as a transfer line tells them, in the order they come.
enum class TransferStage {
    kConnecting,  // server (0 is the first) is asked for its release
    kNextServer,  // the previous server failed; server is asked next (kConnecting follows)
    kReceiving,   // file of files is arriving; received of total release bytes are in
    kResuming,    // file was cut off at offset and continues from there (or from 0: offset 0)
    kReused,      // file was already received and checked from an earlier server
    kInstalling,  // every file is in and checked; the commit runs (stop no longer counts)
};

struct TransferReport {
    TransferStage stage = TransferStage::kConnecting;
    std::size_t server = 0;      // the server's place in the list, from 0
    std::size_t file = 0;        // the file's place in the release, from 0
    std::size_t files = 0;       // files in the release; 0 before its manifest is accepted
    std::uint64_t received = 0;  // bytes of the release's files in so far, reused ones too;
                                 // never falls within one server's run
    std::uint64_t total = 0;     // the release's size by its signed manifest; 0 unknown
    std::uint64_t offset = 0;    // kResuming: where the file continues
};

// Tells progress's transfer (when there is one) a stage that concerns a server alone:
// kConnecting or kNextServer.
inline void TellStage(const UpdateProgress* progress, TransferStage stage, std::size_t server) {
    if (!progress || !progress->transfer)
        return;
    TransferReport report;
    report.stage = stage;
    report.server = server;
    progress->transfer(progress->context, report);
}

// Whether the caller of progress has asked to stop (false without progress or a flag).
inline bool StopRequested(const UpdateProgress* progress) {
    return progress && progress->stop && progress->stop->load();
}

// The share received when the files before file index (counting from 0) of files equal
// parts are complete and file index has received of announced bytes. Without an
// announced length a file's part counts as empty until the file is complete; a file is
// never counted complete here (received is capped just below announced), because only
// its checked end makes it so. Examples for four files: (0, 4, 0, 0) is 0,
// (1, 4, 50, 100) is 375, (4, 4, 0, 0) is 1000. No files at all count as full.
std::uint32_t ReleaseShare(std::size_t index, std::size_t files, std::uint64_t received,
                           std::uint64_t announced);
