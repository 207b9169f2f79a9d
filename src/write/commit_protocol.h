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
//           new file where the player's old one had it, the backups are deleted and, last,
//           the journal. A leftover that cannot be deleted then (a read-only or
//           still-loaded backup) is logged and left: it never blocks a later run.
//   undo    a failure during the commit takes the renames back, newest first, never
//           replacing a file, and stops at its first failed step. When every step is
//           back the journal and the temporary files are removed. When one is not, the
//           folder is left with its journal for recovery, and no further server is tried
//           by this installation: the next start (any road) repairs it first.
//
// Recovery, run first by every road that meets an install folder (holding its lock):
//   - no journal, or one without its end line: no commit had begun, or one was finished
//     and only its journal's deletion was lost. The folder holds one whole release; the
//     temporary files and backups are deleted (a backup whose name is missing is renamed
//     back). A leftover that cannot be deleted is logged and left.
//   - a complete journal: the contents decide, not the names. A target's new contents are
//     at T or at T.tijdelijk when its SHA-256 is the recorded one there. When every
//     target's new contents are somewhere, the commit is finished forward. When one's are
//     gone (a scanner quarantined the temporary file, or the new file), the release can
//     never be whole, and the commit is taken back: each target whose new contents are in
//     place goes back to T.tijdelijk, the old file returns from T.vorig or T.oud. Either
//     direction stays the same direction when it stops half-way, so each run continues
//     where the last one stopped.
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
#include "write/write_fs.h"

// A file of a release in the write phase: where it goes, and where its new contents wait
// whole on disk until the commit.
struct PreparedFile {
    std::string name;      // exactly as the manifest spells it
    WideString target;     // the file it becomes: the name in the folder, or "<own name>.new"
    WideString temporary;  // target + ".tijdelijk"
    std::string sha256;    // of its contents, 64 lowercase hex digits
    bool own = false;      // the running program's own file, written beside it
    std::uint64_t bytes = 0;
};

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

// One change of the commit, for its undo: a rename from -> to, or a read-only attribute
// cleared on from.
struct Step {
    bool rename = true;
    WideString from;
    WideString to;
};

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
    steps.push_back(Step{true, from, to});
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
        steps.push_back(Step{false, target, {}});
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
        steps.push_back(Step{true, target, aside});
        fs.Log(PathLastComponent(target) + L" was in gebruik (" + Code(inUseCode) +
               L"): opzij gezet als " + PathLastComponent(aside));
    }
    if (!fs.Rename(temporary, target, failure))
        return false;
    steps.push_back(Step{true, temporary, target});
    return true;
}

// Takes steps back, newest first, never replacing; stops at the first rename that fails
// (logged as "Herstellen van <path> mislukt (<code>)"). A read-only attribute that cannot
// be set again is no reason to stop.
template <class Fs>
bool Undo(Fs& fs, const std::vector<Step>& steps) {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        WriteFailure failure;
        if (!step->rename) {
            fs.SetReadOnly(step->from, true, failure);
        } else if (!fs.Rename(step->to, step->from, failure)) {
            fs.Log(L"Herstellen van " + step->from + L" mislukt (" + Code(failure.code) + L")");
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

// Recovery's last step: a backup whose name is missing is renamed back, every other
// leftover deleted, the journal last. Only a backup that cannot go back fails it (the
// folder would miss a file); a leftover that cannot be deleted is logged and left.
template <class Fs>
bool Tidy(Fs& fs, const WideString& folder, WriteFailure& failure) {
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
        } else if (!fs.Rename(path, original, failure)) {
            return false;
        }
    }
    remove.push_back(journal);
    RemoveLeftovers(fs, remove);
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
        if (entries[i].oldExisted && !target && !backup && aside &&
            !fs.Rename(asidePath, file.target, failure)) {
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
                          [](const PreparedFile& file) { return !file.own; });
    std::vector<WideString> temporaries;
    for (const PreparedFile& file : files) temporaries.push_back(file.temporary);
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
        if (!fs.Attributes(file.target, attributes, failure))
            return abandon();
        entries.push_back(JournalEntry{Narrow(PathLastComponent(file.target)), file.sha256,
                                       attributes.exists,
                                       attributes.exists && attributes.readOnly});
    }
    if (!WriteJournal(fs, folder, entries, failure))
        return abandon();
    std::vector<Step> steps;
    for (const PreparedFile& file : files) {
        if (!CommitOne(fs, file.temporary, file.target, file.own, steps, failure)) {
            failedOn = file.target;
            WriteFailure ignored;
            if (!Undo(fs, steps) || !RemoveOwnFile(fs, journal, ignored))
                return CommitOutcome::kLeftForRecovery;
            for (const WideString& path : temporaries) RemoveOwnFile(fs, path, ignored);
            return CommitOutcome::kUndone;
        }
        fs.Log(L"Bijgewerkt: " + PathLastComponent(file.target) + L" (" +
               std::to_wstring(file.bytes) + L" bytes)");
    }
    // Every new file is in place: what cannot be tidied now is a leftover that no later
    // run needs; it is logged.
    for (std::size_t i = 0; i < files.size(); ++i) {
        WriteFailure leftover;
        if (entries[i].readOnly && !fs.SetReadOnly(files[i].target, true, leftover))
            fs.Log(FailureLine(leftover));
    }
    std::vector<WideString> backups;
    for (const Step& step : steps) {
        if (step.rename && step.to.size() > 6 &&
            EqualsAsciiNoCase(step.to.substr(step.to.size() - 6), WidenBytes(kBackupSuffix))) {
            backups.push_back(step.to);
        }
    }
    backups.push_back(journal);
    RemoveLeftovers(fs, backups);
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
    std::vector<Facts> facts(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!Gather(fs, folder, entries[i], facts[i], failure))
            return NotFinished(fs, folder, failure);
    }
    const bool forward = std::all_of(facts.begin(), facts.end(), [](const Facts& file) {
        return file.newAtTarget || file.newAtTemporary;
    });
    if (state == JournalState::kComplete && forward) {
        bool changed = false;
        if (!Finish(fs, facts, changed, failure))
            return NotFinished(fs, folder, failure);
        if (changed)
            outcome = RecoveryOutcome::kFinished;
    } else if (state == JournalState::kComplete) {
        if (!TakeBack(fs, entries, facts, failure))
            return NotFinished(fs, folder, failure);
        outcome = RecoveryOutcome::kRolledBack;
    }
    if (!Tidy(fs, folder, failure))
        return NotFinished(fs, folder, failure);
    RestoreReadOnly(fs, entries, facts);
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
