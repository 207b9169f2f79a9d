// A file of the release as a ReleaseDownload holds it, across servers and connections
// (piece_download.cpp fetches it).
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/types.h"
#include "crypto/sha256.h"
#include "write/win32_fs.h"
#include "update/update_progress.h"
#include "write/write_phase.h"

// A byte count as the log's %llu takes it.
inline unsigned long long Ull(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// A file of the release as this download holds it, across servers.
struct HeldFile {
    WritePlan plan;
    std::string sha256;       // the expected hash it is being received for (as the manifest has it)
    Sha256Stream hash;        // over its bytes read back so far
    std::uint64_t bytes = 0;  // once received: its size
    bool made = false;        // the temporary file exists
    bool received = false;    // whole, checked, flushed and closed
    std::optional<VerifiedContents> verified;  // what its passed hash check proved

    // While partial: the file opened for writes at offsets and reads, and how far hash has
    // read it back, in which of the schedule's generations.
    FileHandle direct;
    std::uint64_t hashed = 0;
    int hashedGeneration = 0;
    WideString validators[2];  // each server's, from its first answer for this file
};

// One server's run over the release, for progress: which file, and how far.
struct DownloadRun {
    const UpdateProgress* progress;
    std::size_t server;
    std::size_t files;
    std::uint64_t total;  // the release's signed size; 0 unknown
    std::size_t index = 0;
    std::uint64_t done = 0;   // bytes of the files before this one
    std::uint32_t told = 0;   // the share told last
    std::uint64_t shown = 0;  // the bytes told last: a file started again never shows less

    void Share(std::uint32_t share, bool milestone) {
        if (progress && progress->report && (share > told || milestone)) {
            told = share > told ? share : told;
            progress->report(progress->context, told, milestone);
        }
    }
    void Transfer(TransferStage stage, std::uint64_t fileBytes, std::uint64_t offset = 0) {
        shown = std::max(shown, done + fileBytes);
        if (!progress || !progress->transfer)
            return;
        TransferReport report;
        report.stage = stage;
        report.server = server;
        report.file = index;
        report.files = files;
        report.received = shown;
        report.total = total;
        report.offset = offset;
        progress->transfer(progress->context, report);
    }
};

// Throws the file's bytes away: its temporary file goes, and it starts again from zero.
void Discard(HeldFile& held);
