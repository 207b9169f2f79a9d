// Putting verified files into the install folder so that an update is all or nothing,
// even when the process, the session or the power dies half-way, and even beside a
// scanner that opens every new file for a moment.
//
// A write phase (write_phase.h) has three steps:
//   prepare every new file is written whole under <target>.tijdelijk in the install
//           folder itself (WriteDurableFile), flushed to disk and closed. No target is
//           touched, so any failure here leaves the folder as it was once the temporary
//           files are removed.
//   journal the journal file tolbex_bijwerken.journaal (WriteJournalFile, its text in
//           journal_text.h) lists the targets' names in commit order and ends with the
//           line "einde"; it is flushed before the first rename. Its complete presence is
//           the commit point: from here on every new file is whole on disk, so an
//           interrupted update can always be finished without a server.
//   commit  each temporary file takes its target's name by rename (CommitTemporaryFile),
//           which is atomic on one volume. The old contents are renamed out of the way
//           first and kept until every file of the update is in place; the renames are
//           recorded in memory in an undo list, so that a failure can put every old file
//           back (UndoRenames). Then the backups are deleted and, last, the journal.
// The names used beside the installed ones are listed in common/update_files.h.
//
// What a crash leaves, and who repairs it: every road that meets an install folder takes
// the folder's lock (folder_lock.h) and calls RecoverInterruptedWrite (write_recovery.h)
// first; the write phase calls it again before it prepares. A complete journal is
// finished forward, anything less is tidied back to the old release.
//
// Held files. An antivirus scanner or the search indexer opens a file that was just
// written (a new *.tijdelijk, *.dll, *.exe) for a moment, often sharing only reads, and
// so blocks its rename or deletion; a backup tool or an editor can do the same for longer.
// Every file operation here (creating and writing a temporary file, writing and reading
// the journal, each rename and each delete) is retried while it fails with a code that
// such a hold gives: a sharing violation (32), a lock violation (33) or access denied (5).
// The pauses grow, 50, 100, 200, 400, 800, 1000 and 1000 ms (kHoldPausesMs): 3.55 s in
// all for one operation, so a hold of 2 s (a scanner reading a large DLL) is outlasted
// with room to spare, while a short hold costs only a few short pauses. Every other code
// (a full disk, a missing folder) fails at once. All waits of one process together stop
// at kHoldBudgetMs (30 s): once it is spent, a held operation fails at its first try, so a
// run never waits much longer than that on holds, whatever is held. Access denied is
// retried too because Windows gives it for a file whose deletion is pending (a scanner's
// handle still open) and for some scanners' opens; a folder that really refuses writing
// therefore costs one operation's pauses before it fails.
//
// A file in use. A running program or a loaded DLL can be renamed but not deleted, so its
// old contents cannot wait as a backup that is deleted afterwards: they are moved aside as
// <target>.oud and kept. The probe (in CommitTemporaryFile) asks exactly that: it opens the
// target for deletion, sharing everything, and marks it for deletion and unmarks it at
// once. Only a file whose marking fails is in use. A reader that shares deletion, such as
// a scanner that shares everything, is no reason to move a file aside, and one that shares
// no deletion is a hold: it is waited out, and when it lasts, the commit fails.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/types.h"

// The pauses between the tries of one held operation, and the most one process waits on
// holds in all (see the top of this file).
inline constexpr DWORD kHoldPausesMs[] = {50, 100, 200, 400, 800, 1000, 1000};
inline constexpr DWORD kHoldBudgetMs = 30000;

// Whether a failed file operation's code is one that a momentary hold by another program
// gives (32, 33 or 5), and so worth another try.
bool IsHoldCode(DWORD code);

// Why a file operation of the write phase or of recovery failed: the Windows call, the
// file it was made on and its code.
struct WriteFailure {
    const wchar_t* call = nullptr;  // "MoveFileExW", "CreateFileW", ...
    WideString path;
    DWORD code = ERROR_SUCCESS;
};

// Logs the failure in one line, "<call> mislukt op <path> (<code>)", for example
// "MoveFileExW mislukt op C:\Games\Tolbex\tolbex.ini.tijdelijk (32)". Also sets the
// thread's last-error value to its code.
void LogWriteFailure(const WriteFailure& failure);

// The name a target's new contents wait under: target + ".tijdelijk".
WideString TemporaryPathOf(const WideString& target);

// Creates or truncates path, writes contents whole (a short write is continued; one that
// makes no progress counts as ERROR_DISK_FULL), flushes it to disk and closes it, each
// call retried while held. False with the failed call in failure. What was written stays
// on disk; the caller removes it.
bool WriteDurableFile(const WideString& path, const ByteBuffer& contents, WriteFailure& failure);

// A temporary file written as its contents arrive (a download streamed to disk): created
// or truncated with no sharing, appended to, and at the end flushed and closed. Each call
// is retried while held, as WriteDurableFile's; every failure names its call in failure.
// The file stays on disk whatever happens; its owner removes it. One thread.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    // Creates or truncates path.
    bool Create(const WideString& path, WriteFailure& failure);
    // Appends size bytes (a short write is continued; one that makes no progress counts
    // as ERROR_DISK_FULL).
    bool Append(const std::uint8_t* data, std::size_t size, WriteFailure& failure);
    // Empties the file again, to start it from its first byte.
    bool Truncate(WriteFailure& failure);
    // Flushes and closes it: its contents are then durable.
    bool Finish(WriteFailure& failure);
    // Closes it without a flush (a file that is given up); nothing is reported.
    void Close() { file_.reset(); }
    bool open() const { return static_cast<bool>(file_); }
    const WideString& path() const { return path_; }

  private:
    WideString path_;
    FileHandle file_;
};

// One rename made while committing, in the order made. The undo list lives in memory only:
// the journal file says what to finish after a crash, the undo list what to take back
// after a failure. A backup holds old contents that only this commit needs
// (<name>.vorig); it is deleted once the commit is complete.
struct UndoStep {
    WideString from;
    WideString to;
    bool backup = false;
};
using UndoList = std::vector<UndoStep>;

// What a target in use (see the top of this file) does to a commit.
enum class WhenInUse {
    kMoveAside,  // renamed to target + ".oud" (replacing an older aside), and logged
    kFail,       // the commit fails with the probe's code
};

// Puts the temporary file at temporary in place of target, recording every rename in undo:
// 1. A target that is not in use is renamed to target + ".vorig".
// 2. A target in use: with kMoveAside, an older target + ".oud" is renamed to
//    target + ".oud.vorig", the target to target + ".oud", and the line
//    "%s was in gebruik (%lu): opzij gezet als %s" is logged with the probe's code (5 for
//    a loaded DLL).
// 3. The temporary file is renamed to target.
// Each call is retried while held. False at the first failure, with it in failure: for a
// target in use that cannot be renamed to its aside name, the probe's code, which says
// why it had to move. The renames made before the failure stay in undo for UndoRenames.
bool CommitTemporaryFile(const WideString& temporary, const WideString& target, WhenInUse inUse,
                         UndoList& undo, WriteFailure& failure);

// Reverses the recorded renames, newest first, each retried while held. A rename that
// still fails is logged as "Herstellen van %s mislukt (%lu)"; the others are still
// undone. True when every rename was undone.
bool UndoRenames(const UndoList& undo);

// After a complete commit: deletes the backups the undo list records. False when one could
// not be deleted (it is left for RecoverInterruptedWrite), with that deletion in failure.
bool DiscardBackups(const UndoList& undo, WriteFailure& failure);

// Deletes a file of the write phase's own, retried while held. True when it is gone (also
// when it never existed); else false with the deletion in failure.
bool RemoveWritePhaseFile(const WideString& path, WriteFailure& failure);

// Renames from to to (replacing nothing), retried while held; for recovery's renames
// that undo nothing. False with the rename in failure.
bool RenameWritePhaseFile(const WideString& from, const WideString& to, WriteFailure& failure);

// Whether a file or folder of that name exists now.
bool PathPresent(const WideString& path);

// The journal file's path in folder.
WideString JournalFilePath(const WideString& folder);

// Writes the journal into folder (WriteDurableFile) with JournalText of the last component
// of each target, in commit order. Every target lies in folder and is an allowed name, or
// such a name followed by ".new". False with the failed call in failure; what was written
// stays for the caller to remove.
bool WriteJournalFile(const WideString& folder, const std::vector<WideString>& targets,
                      WriteFailure& failure);

// Reads the journal of folder whole into text, retried while held. A journal is a few
// hundred bytes: one of 64 KiB or more is read as far as that, which no parse accepts.
// False with the failed call in failure (ERROR_FILE_NOT_FOUND when there is none).
bool ReadJournalFile(const WideString& folder, std::string& text, WriteFailure& failure);
