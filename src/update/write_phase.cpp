// The write phase: its plan, the prepared temporary files, the commit and its undo.
#include "update/write_phase.h"

#include <algorithm>

#include "common/path_rules.h"
#include "common/update_files.h"
#include "location/canonical_path.h"
#include "log/log.h"
#include "update/write_recovery.h"

namespace {

// A verified file's place in the write phase: where it goes, where it waits, and whether
// it is the running program's own file (written beside it as "<own name>.new").
struct PlannedWrite {
    const StagedFile* file;
    WideString target;
    WideString temporary;  // target + ".tijdelijk"
    bool own;
};

// Whether target is the running program itself: the same file whatever the spelling
// (weakly canonical forms, ASCII case-insensitive). A copy named tolbex_launcher.exe in
// a downloads folder is not the launcher in the install folder. Either form failing
// means "not the same", never "equal because both are empty".
bool IsOwnFile(const WideString& target, const WideString& ownCanonical) {
    return SameCanonicalForm(WeaklyCanonicalPath(target), ownCanonical);
}

// Manifest order, except that the program's own file comes last.
std::vector<PlannedWrite> PlanWrites(const WideString& folder, const std::vector<StagedFile>& files,
                                     const WideString& ownPath) {
    const WideString ownCanonical = WeaklyCanonicalPath(ownPath);
    std::vector<PlannedWrite> plan;
    for (const StagedFile& file : files) {
        const WideString target = PathJoin(folder, WidenBytes(file.name));
        const bool own = IsOwnFile(target, ownCanonical);
        const WideString written =
            own ? PathJoin(folder, PathLastComponent(ownPath) + WidenBytes(kOwnFileSuffix))
                : target;
        plan.push_back(PlannedWrite{&file, written, TemporaryPathOf(written), own});
    }
    std::stable_partition(plan.begin(), plan.end(),
                          [](const PlannedWrite& write) { return !write.own; });
    return plan;
}

// Removes the journal, then every temporary file; false at the first that stays (the
// journal first, so that a temporary file is never gone while a complete journal waits
// for it).
bool RemoveJournalAndTemporaryFiles(const WideString& folder, const std::vector<PlannedWrite>& plan,
                                    bool journalWritten) {
    WriteFailure ignored;
    if (journalWritten && !RemoveWritePhaseFile(JournalFilePath(folder), ignored))
        return false;
    bool all = true;
    for (const PlannedWrite& write : plan)
        all = RemoveWritePhaseFile(write.temporary, ignored) && all;
    return all;
}

// Logs the failure and the failed write of target; false for the caller.
bool WriteFailed(const WideString& target, const WriteFailure& failure) {
    LogWriteFailure(failure);
    LogLine(L"Schrijven van %s mislukt (%lu)", target.c_str(), failure.code);
    return false;
}

// Prepare: every file whole under its temporary name, flushed, before any target is
// touched. A failure removes the temporary files again, so the folder is as it was.
bool WriteTemporaryFiles(const WideString& folder, const std::vector<PlannedWrite>& plan,
                         WriteFailure& failure) {
    for (const PlannedWrite& write : plan) {
        if (!WriteDurableFile(write.temporary, write.file->bytes, failure)) {
            RemoveJournalAndTemporaryFiles(folder, plan, false);
            return WriteFailed(write.target, failure);
        }
    }
    return true;
}

// Commit: the journal, then each temporary file takes its target's name. A failure puts
// every old file back under its name, then removes the journal and the temporary files, so
// the folder is again as it was. When an old file cannot be put back, the journal and
// the temporary files stay, and the next run's recovery finishes the update instead.
bool CommitAll(const WideString& folder, const std::vector<PlannedWrite>& plan,
               WriteFailure& failure) {
    std::vector<WideString> targets;
    for (const PlannedWrite& write : plan) targets.push_back(write.target);
    if (!WriteJournalFile(folder, targets, failure)) {
        RemoveJournalAndTemporaryFiles(folder, plan, true);
        return WriteFailed(JournalFilePath(folder), failure);
    }
    UndoList undo;
    for (const PlannedWrite& write : plan) {
        const WhenInUse inUse = write.own ? WhenInUse::kFail : WhenInUse::kMoveAside;
        if (!CommitTemporaryFile(write.temporary, write.target, inUse, undo, failure)) {
            if (UndoRenames(undo))
                RemoveJournalAndTemporaryFiles(folder, plan, true);
            return WriteFailed(write.target, failure);
        }
        LogLine(L"Bijgewerkt: %s (%zu bytes)", PathLastComponent(write.target).c_str(),
                write.file->bytes.size());
    }
    // Every new file is in place: a backup or the journal that stays is only a leftover,
    // which the next run's recovery deletes. It is logged all the same.
    WriteFailure leftover;
    if (!DiscardBackups(undo, leftover) ||
        !RemoveWritePhaseFile(JournalFilePath(folder), leftover)) {
        LogWriteFailure(leftover);
    }
    return true;
}

}  // namespace

bool WriteRelease(const WideString& folder, const std::vector<StagedFile>& files,
                  const WideString& ownPath, WrittenRelease& written, WriteFailure& failure) {
    if (!RecoverInterruptedWrite(folder, failure))
        return false;
    const std::vector<PlannedWrite> plan = PlanWrites(folder, files, ownPath);
    if (!WriteTemporaryFiles(folder, plan, failure) || !CommitAll(folder, plan, failure))
        return false;
    written.filesChanged = !plan.empty();
    written.selfUpdateStaged =
        std::any_of(plan.begin(), plan.end(), [](const PlannedWrite& write) { return write.own; });
    return true;
}
