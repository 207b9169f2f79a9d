// The commit protocol (platform-free): putting verified files into the install folder so
// that an update is all or nothing, even when the process, the session or the power dies
// half-way, beside a scanner that opens every new file for a moment, a file another
// program holds, a read-only file, a quarantine or a full disk. This is its only
// description; the write phase (write_phase.h) and recovery (write_recovery.h) run it over
// the Win32 file system (win32_fs.h), the tests over a model of one.
//
// The names beside the installed ones are listed in common/update_files.h: T.tijdelijk
// (new contents waiting), T.vorig (old contents while the others are put in place),
// T.oud (the old contents of a file in use, kept), T.oud.vorig (an older T.oud while a
// newer one takes its place), tolbex_bijwerken.journaal (the journal).
//
// A write phase has three steps:
//   prepare every new file is written whole under T.tijdelijk in the install folder
//           itself (the download streams it there), flushed to disk and closed. No target
//           is touched, so any failure here leaves the folder as it was once the
//           temporary files are removed.
//   journal the journal (journal_text.h) lists each target in commit order with the
//           SHA-256 of its new contents, whether an old file existed and whether it was
//           read-only, and ends with "einde"; it is flushed before the first rename. Its
//           complete presence is the commit point.
//   commit  per target: a read-only attribute is cleared; a target that can be deleted
//           is renamed to T.vorig, one in use (a running program, a loaded DLL) is moved
//           aside as T.oud (an older T.oud first to T.oud.vorig); then T.tijdelijk takes
//           T. No rename replaces anything: a leftover under a name it needs is deleted
//           first. When every file is in place the read-only attribute is set again on the
//           new file where the player's old one had it, every new file is looked for again
//           (a scanner may have quarantined one since its rename: then the commit is
//           undone), the backups are deleted, every new file is looked for once more, and
//           last the journal goes (when a new file went meanwhile, the journal stays for
//           recovery: only it still says what the file should hold). A leftover that
//           cannot be deleted then (a read-only or still-loaded backup) is logged and
//           left: it never blocks a later run.
//   undo    a failure during the commit takes the renames back, newest first, never
//           replacing a file nor deleting one at a name it needs (another program may have
//           made it), and stops at its first failed step; a new file that a scanner took
//           has nothing to give back and is passed. When every step is back and every old
//           file is in place, the journal and the temporary files are removed. When one is not, the
//           folder is left with its journal for recovery, and no further server is tried
//           by this installation: the next start (any road) repairs it first.
//
// Recovery, run first by every road that meets an install folder (holding its lock):
//   - no journal, or one without its end line: no commit had begun, or one was finished
//     and only its journal's deletion was lost. The folder holds one whole release; the
//     temporary files and backups are deleted. A leftover that cannot be deleted is
//     logged and left.
//   - a complete journal: it is flushed first (a process that died before its own flush
//     left it in the cache only, and a power cut after this recovery's renames would
//     otherwise take it), then the contents decide, not the names. A target's new contents are
//     at T or at T.tijdelijk when its SHA-256 is the recorded one there. When every
//     target's new contents are somewhere, the commit is finished forward. When one's are
//     gone (a scanner quarantined the temporary file, or the new file), the release can
//     never be whole, and the commit is taken back: each target whose new contents are in
//     place goes back to T.tijdelijk, the old file returns from T.vorig or T.oud. A new
//     file gone after the forward finish turns it back too. Either direction stays the
//     same direction when it stops half-way, so each run continues where the last one
//     stopped. As in the commit, the journal goes only once the release the folder now
//     holds is in place; when neither release can be whole again (a new file and an old
//     one both gone) the journal stays, and the folder with it is never used.
//   - a recovery that cannot finish (a file still held past its retries, a journal it
//     cannot read or parse) logs why, takes back the renames it made itself (stopping
//     at the first that fails, which the next run continues), and leaves everything else; the
//     caller writes nothing into the folder and the launcher is not started from it; the next run
//     tries again.
// A journal of an earlier installer, which names targets alone, is judged by names: a
// target whose temporary file exists is not yet in place, one without is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/path_rules.h"
#include "common/update_files.h"
#include "write/journal_text.h"
#include "write/prepared_file.h"
#include "write/write_fs.h"

enum class CommitOutcome {
    kDone,             // every file is in place
    kUndone,           // the folder is as it was; journal and temporary files are gone
    kLeftForRecovery,  // the undo stopped (or the journal stayed): recovery finishes it
};

enum class RecoveryOutcome {
    kNothing,      // no file of the write phase's own
    kTidied,       // leftovers removed; the release in place was whole already
    kFinished,     // an interrupted commit finished forward ("afgemaakt")
    kRolledBack,   // an interrupted commit taken back, its new contents being lost
    kNotFinished,  // stopped; failure says why, and the folder is not to be used
};

// The launch road's decision, and every writer's: a folder may be used (its launcher
// started, files written into it) only when recovery left one whole release in it.
inline bool FolderIsWhole(RecoveryOutcome outcome) {
    return outcome != RecoveryOutcome::kNotFinished;
}

// The journal's name in folder.
inline WideString JournalPathIn(const WideString& folder) {
    return PathJoin(folder, WidenBytes(kJournalFileName));
}

namespace commit_detail {

inline constexpr std::size_t kJournalReadLimit = 65536;

inline WideString With(const WideString& path, const char* suffix) {
    return path + WidenBytes(suffix);
}

inline std::string Narrow(const WideString& text) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(static_cast<char>(c));
    return narrow;
}

inline WideString Code(FsCode code) {
    return std::to_wstring(code);
}

inline WideString FailureLine(const WriteFailure& failure) {
    return WideString(failure.call ? failure.call : L"?") + L" mislukt op " + failure.path + L" (" +
           Code(failure.code) + L")";
}

// One change of the commit, for its undo: a read-only attribute cleared on from, a rename
// from -> to, or the rename that put a new file (from, its temporary name) in place (to).
enum class StepKind { kReadOnlyCleared, kRenamed, kPlaced };
struct Step {
    StepKind kind = StepKind::kRenamed;
    WideString from;
    WideString to;
};

inline bool EndsWithAsciiNoCase(const WideString& path, const char* suffix) {
    const WideString tail = WidenBytes(suffix);
    return path.size() > tail.size() &&
           EqualsAsciiNoCase(path.substr(path.size() - tail.size()), tail);
}

// Deletes a file of the write phase's own, clearing a read-only attribute first. True
// when it is gone (also when it never existed).
template <class Fs>
bool RemoveOwnFile(Fs& fs, const WideString& path, WriteFailure& failure) {
    FileAttributes attributes;
    if (!fs.Attributes(path, attributes, failure))
        return false;
    if (!attributes.exists)
        return true;
    if (attributes.readOnly && !fs.SetReadOnly(path, false, failure))
        return false;
    return fs.Delete(path, failure);
}

template <class Fs>
bool Present(Fs& fs, const WideString& path, bool& present, WriteFailure& failure) {
    FileAttributes attributes;
    if (!fs.Attributes(path, attributes, failure))
        return false;
    present = attributes.exists;
    return true;
}

// Renames from to to, first deleting a leftover under to (a backup name only).
template <class Fs>
bool RenameOver(Fs& fs, const WideString& from, const WideString& to, std::vector<Step>& steps,
                WriteFailure& failure) {
    if (!RemoveOwnFile(fs, to, failure) || !fs.Rename(from, to, failure))
        return false;
    steps.push_back(Step{StepKind::kRenamed, from, to});
    return true;
}

// Puts temporary in place of target (see the top of this file), recording each change.
template <class Fs>
bool CommitOne(Fs& fs, const WideString& temporary, const WideString& target, bool own,
               std::vector<Step>& steps, WriteFailure& failure) {
    FileAttributes attributes;
    if (!fs.Attributes(target, attributes, failure))
        return false;
    if (attributes.exists && attributes.readOnly) {
        if (!fs.SetReadOnly(target, false, failure))
            return false;
        steps.push_back(Step{StepKind::kReadOnlyCleared, target, {}});
    }
    FileUse use = FileUse::kAbsent;
    FsCode inUseCode = fs_code::kSuccess;
    if (!fs.Probe(target, use, inUseCode, failure))
        return false;
    if (use == FileUse::kFree &&
        !RenameOver(fs, target, With(target, kBackupSuffix), steps, failure))
        return false;
    if (use == FileUse::kInUse) {
        if (own) {
            failure = WriteFailure{L"SetFileInformationByHandle", target, inUseCode};
            return false;
        }
        const WideString aside = With(target, kAsideSuffix);
        FileAttributes older;
        if (!fs.Attributes(aside, older, failure))
            return false;
        if (older.exists && !older.folder &&
            !RenameOver(fs, aside, With(aside, kBackupSuffix), steps, failure)) {
            return false;
        }
        if (!fs.Rename(target, aside, failure)) {
            // The rename's own code would hide why the file had to move.
            failure.code = inUseCode;
            return false;
        }
        steps.push_back(Step{StepKind::kRenamed, target, aside});
        fs.Log(PathLastComponent(target) + L" was in gebruik (" + Code(inUseCode) +
               L"): opzij gezet als " + PathLastComponent(aside));
    }
    if (!fs.Rename(temporary, target, failure))
        return false;
    steps.push_back(Step{StepKind::kPlaced, temporary, target});
    return true;
}

// Takes steps back, newest first, never replacing and never deleting what stands at a
// name (another program may have made it since); stops at the first rename that fails
// (logged as "Herstellen van <path> mislukt (<code>)"). A read-only attribute that cannot
// be set again is no reason to stop, nor is a new file that is gone from its place (a
// scanner's quarantine): there is nothing to give back, and the old file behind it still
// returns.
template <class Fs>
bool Undo(Fs& fs, const std::vector<Step>& steps) {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        WriteFailure failure;
        if (step->kind == StepKind::kReadOnlyCleared) {
            fs.SetReadOnly(step->from, true, failure);
            continue;
        }
        if (fs.Rename(step->to, step->from, failure))
            continue;
        if (step->kind == StepKind::kPlaced && failure.code == fs_code::kFileNotFound)
            continue;
        fs.Log(L"Herstellen van " + step->from + L" mislukt (" + Code(failure.code) + L")");
        return false;
    }
    return true;
}

// Whether every one of targets still holds a file: a scanner may have quarantined one
// since it was put in place. A file whose deletion is pending (a scanner holds it while it
// takes it away) is not asked about in vain: its look fails. False with the call that
// failed, or with a missing target as "GetFileAttributesW <target> (2)", in failure.
template <class Fs>
bool AllInPlace(Fs& fs, const std::vector<WideString>& targets, WriteFailure& failure) {
    for (const WideString& target : targets) {
        bool present = false;
        if (!Present(fs, target, present, failure))
            return false;
        if (!present) {
            failure = WriteFailure{L"GetFileAttributesW", target, fs_code::kFileNotFound};
            return false;
        }
    }
    return true;
}

template <class Fs>
bool WriteJournal(Fs& fs, const WideString& folder, const std::vector<JournalEntry>& entries,
                  WriteFailure& failure) {
    const std::string text = JournalText(entries);
    typename Fs::File file;
    const bool written = fs.Create(JournalPathIn(folder), file, failure) &&
                         fs.Write(file, text.data(), text.size(), failure) &&
                         fs.Flush(file, failure);
    WriteFailure closing;
    const bool closed = fs.Close(file, closing);
    if (written && !closed)
        failure = closing;
    return written && closed;
}

// Deletes files, logging each one that stays.
template <class Fs>
void RemoveLeftovers(Fs& fs, const std::vector<WideString>& paths) {
    for (const WideString& path : paths) {
        WriteFailure failure;
        if (!RemoveOwnFile(fs, path, failure))
            fs.Log(FailureLine(failure));
    }
}

// The folder's files of the write phase's own, from one listing.
template <class Fs>
bool ListLeftovers(Fs& fs, const WideString& folder, std::vector<WideString>& leftovers,
                   WriteFailure& failure) {
    std::vector<WideString> names;
    if (!fs.List(folder, names, failure))
        return false;
    leftovers.clear();
    for (const WideString& name : names) {
        if (IsWritePhaseLeftover(name))
            leftovers.push_back(PathJoin(folder, name));
    }
    return true;
}

// What recovery knows of one journal line.
struct Facts {
    WideString target;
    WideString temporary;
    bool newAtTarget = false;
    bool newAtTemporary = false;
};

template <class Fs>
bool Gather(Fs& fs, const WideString& folder, const JournalEntry& entry, Facts& facts,
            WriteFailure& failure) {
    facts.target = PathJoin(folder, WidenBytes(entry.target));
    facts.temporary = With(facts.target, kTemporarySuffix);
    if (entry.sha256.empty()) {
        bool target = false;
        if (!Present(fs, facts.temporary, facts.newAtTemporary, failure) ||
            !Present(fs, facts.target, target, failure)) {
            return false;
        }
        facts.newAtTarget = target && !facts.newAtTemporary;
        return true;
    }
    std::string hash;
    if (!fs.ReadSha256(facts.target, hash, failure))
        return false;
    facts.newAtTarget = hash == entry.sha256;
    if (!fs.ReadSha256(facts.temporary, hash, failure))
        return false;
    facts.newAtTemporary = hash == entry.sha256;
    return true;
}

// Whether the aside file of entry's target (present) holds the old file this commit moved
// aside, and not one of an earlier update: there was none before the commit, or the
// commit moved it on to T.oud.vorig. A journal that did not record it is taken at its word.
template <class Fs>
bool AsideIsThisCommits(Fs& fs, const JournalEntry& entry, const WideString& target, bool& ours,
                        WriteFailure& failure) {
    ours = !entry.asideKnown || !entry.asideExisted;
    if (ours)
        return true;
    return Present(fs, With(With(target, kAsideSuffix), kBackupSuffix), ours, failure);
}

template <class Fs>
bool GatherAll(Fs& fs, const WideString& folder, const std::vector<JournalEntry>& entries,
               std::vector<Facts>& facts, WriteFailure& failure) {
    facts.assign(entries.size(), Facts{});
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!Gather(fs, folder, entries[i], facts[i], failure))
            return false;
    }
    return true;
}

// Whether every target's new contents are in place (inPlace), or at least somewhere.
inline bool AllNew(const std::vector<Facts>& facts, bool inPlace) {
    return std::all_of(facts.begin(), facts.end(), [&](const Facts& file) {
        return file.newAtTarget || (!inPlace && file.newAtTemporary);
    });
}

// Whether every old file can come back: at its name, its backup name or its aside name.
// When one is gone as well as a new one, neither release can be whole again, and the
// journal stays rather than a mixed folder losing it (false, "<target> (2)").
template <class Fs>
bool OldCanReturn(Fs& fs, const std::vector<JournalEntry>& entries, const std::vector<Facts>& facts,
                  WriteFailure& failure) {
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (!entries[i].oldExisted)
            continue;
        bool target = false, backup = false, aside = false;
        if (!Present(fs, facts[i].target, target, failure) ||
            !Present(fs, With(facts[i].target, kBackupSuffix), backup, failure) ||
            !Present(fs, With(facts[i].target, kAsideSuffix), aside, failure)) {
            return false;
        }
        bool ours = false;
        if (aside && !AsideIsThisCommits(fs, entries[i], facts[i].target, ours, failure))
            return false;
        if (!(target && !facts[i].newAtTarget) && !backup && !(aside && ours)) {
            failure = WriteFailure{L"GetFileAttributesW", facts[i].target, fs_code::kFileNotFound};
            return false;
        }
    }
    return true;
}

// Forward: every target whose new contents wait takes them. A failure takes this call's
// own renames back (as the commit's undo does), so a recovery that meets a held file
// leaves the folder as it found it when it can.
template <class Fs>
bool Finish(Fs& fs, const std::vector<Facts>& facts, bool& changed, WriteFailure& failure) {
    std::vector<Step> steps;
    for (const Facts& file : facts) {
        if (file.newAtTarget)
            continue;
        if (!CommitOne(fs, file.temporary, file.target, false, steps, failure)) {
            Undo(fs, steps);
            return false;
        }
        changed = true;
    }
    return true;
}

// Back: every new file in place returns to its temporary name and its old file comes
// back from its aside name (a backup comes back in Tidy).
template <class Fs>
bool TakeBack(Fs& fs, const std::vector<JournalEntry>& entries, const std::vector<Facts>& facts,
              WriteFailure& failure) {
    for (std::size_t i = facts.size(); i-- > 0;) {
        const Facts& file = facts[i];
        if (file.newAtTarget) {
            if (!RemoveOwnFile(fs, file.temporary, failure) ||
                !fs.Rename(file.target, file.temporary, failure)) {
                return false;
            }
        }
        bool target = false, backup = false, aside = false;
        const WideString asidePath = With(file.target, kAsideSuffix);
        if (!Present(fs, file.target, target, failure) ||
            !Present(fs, With(file.target, kBackupSuffix), backup, failure) ||
            !Present(fs, asidePath, aside, failure)) {
            return false;
        }
        bool ours = false;
        if (entries[i].oldExisted && !target && !backup && aside &&
            (!AsideIsThisCommits(fs, entries[i], file.target, ours, failure) ||
             (ours && !fs.Rename(asidePath, file.target, failure)))) {
            return false;
        }
    }
    return true;
}

template <class Fs>
void RestoreReadOnly(Fs& fs, const std::vector<JournalEntry>& entries,
                     const std::vector<Facts>& facts) {
    for (std::size_t i = 0; i < facts.size(); ++i) {
        WriteFailure failure;
        if (entries[i].readOnly && !fs.SetReadOnly(facts[i].target, true, failure))
            fs.Log(FailureLine(failure));
    }
}

// Recovery's last step: a backup whose name is missing is renamed back when the commit was
// taken back (takenBack), every other
// leftover deleted, the read-only attributes the journal recorded set again, the journal
// last. Every file of placed (the new files of a commit finished forward) must still be
// there before the first backup goes, and every file of mustStay (the release the folder
// now holds) before the journal goes. Only a backup that cannot go back, or a file of
// either list gone, fails it (the folder would miss a file; the journal then stays); a
// leftover that cannot be deleted is logged and left.
template <class Fs>
bool Tidy(Fs& fs, const WideString& folder, const std::vector<JournalEntry>& entries,
          const std::vector<Facts>& facts, const std::vector<WideString>& placed,
          const std::vector<WideString>& mustStay, bool takenBack, WriteFailure& failure) {
    if (!AllInPlace(fs, placed, failure))
        return false;
    std::vector<WideString> leftovers;
    if (!ListLeftovers(fs, folder, leftovers, failure))
        return false;
    const WideString journal = JournalPathIn(folder);
    const WideString backup = WidenBytes(kBackupSuffix);
    std::vector<WideString> remove;
    for (const WideString& path : leftovers) {
        if (EqualsAsciiNoCase(path, journal))
            continue;
        const bool isBackup = path.size() > backup.size() &&
                              EqualsAsciiNoCase(path.substr(path.size() - backup.size()), backup);
        bool originalPresent = true;
        const WideString original = path.substr(0, path.size() - backup.size());
        if (isBackup && !Present(fs, original, originalPresent, failure))
            return false;
        if (!isBackup || originalPresent) {
            remove.push_back(path);
        } else if (!takenBack && !EndsWithAsciiNoCase(original, kAsideSuffix)) {
            // Going forward, or with no commit to take back, a missing target is a new
            // file a scanner took: its old file must not come back beside the other new
            // ones (an older aside file, kept beside the release, still comes back). Forward the
            // journal stays (the next run takes the commit back); with no journal the backup is a
            // leftover like any other.
            if (!placed.empty()) {
                failure = WriteFailure{L"GetFileAttributesW", original, fs_code::kFileNotFound};
                return false;
            }
            remove.push_back(path);
        } else if (!fs.Rename(path, original, failure)) {
            return false;
        }
    }
    // The release in place as the player had it before its backups go.
    RestoreReadOnly(fs, entries, facts);
    RemoveLeftovers(fs, remove);
    if (!AllInPlace(fs, mustStay, failure))
        return false;
    // A journal that stays would steer the next run, and with it every temporary file
    // that a later download leaves beside it: recovery is not done until it is gone.
    return RemoveOwnFile(fs, journal, failure);
}

template <class Fs>
RecoveryOutcome NotFinished(Fs& fs, const WideString& folder, const WriteFailure& failure) {
    fs.Log(FailureLine(failure));
    fs.Log(L"Onderbroken update in " + folder + L" niet afgemaakt: " +
           PathLastComponent(failure.path) + L" (" + Code(failure.code) + L")");
    return RecoveryOutcome::kNotFinished;
}

}  // namespace commit_detail

// The journal and commit of files (each prepared: its temporary file whole, flushed and
// closed, its sha256 the verified one; names allowed and each listed once) into folder,
// the running program's own file last; see the top of this file. Logs, per committed
// file, "<name> was in gebruik (<code>): opzij gezet als <name>.oud" for a file in use and
// "Bijgewerkt: <name> (<size> bytes)". On kUndone and kLeftForRecovery failure holds the
// call that failed (not yet logged) and failedOn the file being written then (a target, or
// the journal). The caller holds the folder's lock and recovered it.
template <class Fs>
CommitOutcome CommitRelease(Fs& fs, const WideString& folder, std::vector<PreparedFile> files,
                            WriteFailure& failure, WideString& failedOn) {
    using namespace commit_detail;
    std::stable_partition(files.begin(), files.end(),
                          [](const PreparedFile& file) { return !file.plan.own; });
    std::vector<WideString> temporaries;
    for (const PreparedFile& file : files) temporaries.push_back(file.plan.temporary);
    const WideString journal = JournalPathIn(folder);
    failedOn = journal;
    auto abandon = [&] {
        WriteFailure ignored;
        if (RemoveOwnFile(fs, journal, ignored)) {
            for (const WideString& path : temporaries) RemoveOwnFile(fs, path, ignored);
        }
        return CommitOutcome::kUndone;
    };
    std::vector<JournalEntry> entries;
    for (const PreparedFile& file : files) {
        FileAttributes attributes;
        if (!fs.Attributes(file.plan.target, attributes, failure))
            return abandon();
        FileAttributes aside;
        if (!fs.Attributes(With(file.plan.target, kAsideSuffix), aside, failure))
            return abandon();
        entries.push_back(JournalEntry{
            Narrow(PathLastComponent(file.plan.target)), file.contents.sha256(), attributes.exists,
            attributes.exists && attributes.readOnly, true, aside.exists});
    }
    if (!WriteJournal(fs, folder, entries, failure))
        return abandon();
    std::vector<Step> steps;
    std::vector<WideString> olds;  // the targets that had a file before the commit
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (entries[i].oldExisted)
            olds.push_back(files[i].plan.target);
    }
    // The undo's end: the journal goes only once every old file is back (a scanner may
    // have quarantined one meanwhile; recovery then finishes the commit instead).
    auto undo = [&] {
        WriteFailure ignored;
        if (!Undo(fs, steps) || !AllInPlace(fs, olds, ignored) ||
            !RemoveOwnFile(fs, journal, ignored)) {
            return CommitOutcome::kLeftForRecovery;
        }
        for (const WideString& path : temporaries) RemoveOwnFile(fs, path, ignored);
        return CommitOutcome::kUndone;
    };
    std::vector<WideString> targets;
    for (const PreparedFile& file : files) {
        if (!CommitOne(fs, file.plan.temporary, file.plan.target, file.plan.own, steps, failure)) {
            failedOn = file.plan.target;
            return undo();
        }
        targets.push_back(file.plan.target);
        fs.Log(L"Bijgewerkt: " + PathLastComponent(file.plan.target) + L" (" +
               std::to_wstring(file.contents.bytes()) + L" bytes)");
    }
    // Every new file is in place: what cannot be tidied now is a leftover that no later
    // run needs; it is logged.
    for (std::size_t i = 0; i < files.size(); ++i) {
        WriteFailure leftover;
        if (entries[i].readOnly && !fs.SetReadOnly(files[i].plan.target, true, leftover))
            fs.Log(FailureLine(leftover));
    }
    // A new file that a scanner quarantined after its rename makes a release that can
    // never be whole: back to exactly old while the backups are there to go back to.
    if (!AllInPlace(fs, targets, failure)) {
        failedOn = failure.path;
        return undo();
    }
    std::vector<WideString> backups;
    for (const Step& step : steps) {
        if (step.kind == StepKind::kRenamed && step.to.size() > 6 &&
            EqualsAsciiNoCase(step.to.substr(step.to.size() - 6), WidenBytes(kBackupSuffix))) {
            backups.push_back(step.to);
        }
    }
    RemoveLeftovers(fs, backups);
    // Once the backups are gone only the journal still tells the next run what a missing
    // file should hold: it stays when one went meanwhile.
    if (!AllInPlace(fs, targets, failure)) {
        failedOn = failure.path;
        return CommitOutcome::kLeftForRecovery;
    }
    RemoveLeftovers(fs, {journal});
    return CommitOutcome::kDone;
}

// Brings folder to exactly the old or exactly the new release after an interrupted write
// phase (see the top of this file) and removes the write phase's own files. Logs one line
// when it changed anything: "Onderbroken update afgemaakt in <folder>" (forward),
// "Onderbroken update teruggedraaid in <folder>" (back), else "Resten van een onderbroken
// update opgeruimd in <folder>"; nothing to repair costs one listing and logs nothing.
// kNotFinished logs two lines: "<call> mislukt op <path> (<code>)", then
// "Onderbroken update in <folder> niet afgemaakt: <name> (<code>)". The caller holds the
// folder's lock; needs no server.
template <class Fs>
RecoveryOutcome RecoverFolder(Fs& fs, const WideString& folder, WriteFailure& failure) {
    using namespace commit_detail;
    std::vector<WideString> leftovers;
    if (!ListLeftovers(fs, folder, leftovers, failure))
        return NotFinished(fs, folder, failure);
    if (leftovers.empty())
        return RecoveryOutcome::kNothing;
    const WideString journal = JournalPathIn(folder);
    JournalState state = JournalState::kUnfinished;  // no journal: no commit had begun
    std::vector<JournalEntry> entries;
    if (std::any_of(leftovers.begin(), leftovers.end(),
                    [&](const WideString& path) { return EqualsAsciiNoCase(path, journal); })) {
        std::string text;
        if (!fs.ReadText(journal, kJournalReadLimit, text, failure))
            return NotFinished(fs, folder, failure);
        state = ParseJournalText(text, entries);
        if (state == JournalState::kMalformed) {
            failure = WriteFailure{L"ParseJournalText", journal, fs_code::kInvalidData};
            return NotFinished(fs, folder, failure);
        }
    }
    RecoveryOutcome outcome = RecoveryOutcome::kTidied;
    std::vector<Facts> facts;
    if (!GatherAll(fs, folder, entries, facts, failure))
        return NotFinished(fs, folder, failure);
    std::vector<WideString> placed;    // the new files, when the commit went forward
    std::vector<WideString> mustStay;  // the release the folder holds at the end
    if (state == JournalState::kComplete) {
        // The journal steers every step that follows: it must be on disk first, or a power
        // cut could take it while the renames it caused stay.
        FileAttributes attributes;
        if (!fs.Attributes(journal, attributes, failure) ||
            (attributes.readOnly && !fs.SetReadOnly(journal, false, failure)) ||
            !fs.FlushFile(journal, failure)) {
            return NotFinished(fs, folder, failure);
        }
        if (AllNew(facts, false)) {
            bool changed = false;
            if (!Finish(fs, facts, changed, failure))
                return NotFinished(fs, folder, failure);
            // A new file quarantined meanwhile turns the commit back after all.
            if (!GatherAll(fs, folder, entries, facts, failure))
                return NotFinished(fs, folder, failure);
            if (changed)
                outcome = RecoveryOutcome::kFinished;
        }
        if (AllNew(facts, true)) {
            for (const Facts& file : facts) placed.push_back(file.target);
            mustStay = placed;
        } else {
            if (!OldCanReturn(fs, entries, facts, failure) ||
                !TakeBack(fs, entries, facts, failure)) {
                return NotFinished(fs, folder, failure);
            }
            for (std::size_t i = 0; i < facts.size(); ++i) {
                if (entries[i].oldExisted)
                    mustStay.push_back(facts[i].target);
            }
            outcome = RecoveryOutcome::kRolledBack;
        }
    }
    if (!Tidy(fs, folder, entries, facts, placed, mustStay, outcome == RecoveryOutcome::kRolledBack,
              failure))
        return NotFinished(fs, folder, failure);
    switch (outcome) {
        case RecoveryOutcome::kFinished:
            fs.Log(L"Onderbroken update afgemaakt in " + folder);
            break;
        case RecoveryOutcome::kRolledBack:
            fs.Log(L"Onderbroken update teruggedraaid in " + folder);
            break;
        default:
            fs.Log(L"Resten van een onderbroken update opgeruimd in " + folder);
            break;
    }
    return outcome;
}
