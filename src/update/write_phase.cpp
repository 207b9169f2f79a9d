// The write phase: its plan, the prepared temporary files, the commit and its undo.
#include "update/write_phase.h"

#include <algorithm>

#include "common/path_rules.h"
#include "common/update_files.h"
#include "location/canonical_path.h"
#include "log/log.h"

namespace {

// Whether target is the running program itself: the same file whatever the spelling
// (weakly canonical forms, ASCII case-insensitive). A copy named tolbex_launcher.exe in
// a downloads folder is not the launcher in the install folder. Either form failing
// means "not the same", never "equal because both are empty".
bool IsOwnFile(const WideString& target, const WideString& ownCanonical) {
    return SameCanonicalForm(WeaklyCanonicalPath(target), ownCanonical);
}

// Removes the journal, then every temporary file; false at the first that stays (the
// journal first, so that a temporary file is never gone while a complete journal waits
// for it).
bool RemoveJournalAndTemporaryFiles(const WideString& folder,
                                    const std::vector<PreparedFile>& files) {
    WriteFailure ignored;
    if (!RemoveWritePhaseFile(JournalFilePath(folder), ignored))
        return false;
    bool all = true;
    for (const PreparedFile& file : files)
        all = RemoveWritePhaseFile(file.temporary, ignored) && all;
    return all;
}

// Logs the failure and the failed write of target; false for the caller.
bool WriteFailed(const WideString& target, const WriteFailure& failure) {
    LogWriteFailure(failure);
    LogLine(L"Schrijven van %s mislukt (%lu)", target.c_str(), failure.code);
    return false;
}

}  // namespace

PreparedFile PlanWrite(const WideString& folder, const std::string& name,
                       const WideString& ownPath) {
    PreparedFile file;
    file.name = name;
    file.target = PathJoin(folder, WidenBytes(name));
    file.own = IsOwnFile(file.target, WeaklyCanonicalPath(ownPath));
    if (file.own)
        file.target = PathJoin(folder, PathLastComponent(ownPath) + WidenBytes(kOwnFileSuffix));
    file.temporary = TemporaryPathOf(file.target);
    return file;
}

bool WriteRelease(const WideString& folder, std::vector<PreparedFile> files,
                  WrittenRelease& written, WriteFailure& failure) {
    // Manifest order, except that the program's own file comes last.
    std::stable_partition(files.begin(), files.end(),
                          [](const PreparedFile& file) { return !file.own; });
    std::vector<WideString> targets;
    for (const PreparedFile& file : files) targets.push_back(file.target);
    if (!WriteJournalFile(folder, targets, failure)) {
        RemoveJournalAndTemporaryFiles(folder, files);
        return WriteFailed(JournalFilePath(folder), failure);
    }
    UndoList undo;
    for (const PreparedFile& file : files) {
        const WhenInUse inUse = file.own ? WhenInUse::kFail : WhenInUse::kMoveAside;
        if (!CommitTemporaryFile(file.temporary, file.target, inUse, undo, failure)) {
            if (UndoRenames(undo))
                RemoveJournalAndTemporaryFiles(folder, files);
            return WriteFailed(file.target, failure);
        }
        LogLine(L"Bijgewerkt: %s (%llu bytes)", PathLastComponent(file.target).c_str(),
                static_cast<unsigned long long>(file.bytes));
    }
    // Every new file is in place: a backup or the journal that stays is only a leftover,
    // which the next run's recovery deletes. It is logged all the same.
    WriteFailure leftover;
    if (!DiscardBackups(undo, leftover) ||
        !RemoveWritePhaseFile(JournalFilePath(folder), leftover)) {
        LogWriteFailure(leftover);
    }
    written.filesChanged = !files.empty();
    written.selfUpdateStaged =
        std::any_of(files.begin(), files.end(), [](const PreparedFile& file) { return file.own; });
    return true;
}
