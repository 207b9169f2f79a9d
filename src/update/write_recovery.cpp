// Recovery of an interrupted write phase: a complete journal is finished forward, any
// other leftover is tidied away, and a recovery that cannot finish touches nothing more.
#include "update/write_recovery.h"

#include <windows.h>

#include <string>
#include <vector>

#include "common/handles.h"
#include "common/path_rules.h"
#include "common/update_files.h"
#include "log/log.h"
#include "update/journal_text.h"

namespace {

bool IsJournal(const WideString& path) {
    return EqualsAsciiNoCase(PathLastComponent(path), WidenBytes(kJournalFileName));
}

// The full paths of the write phase's own files in folder, from one listing. A folder
// that does not exist has none; one that cannot be listed fails.
bool ListLeftovers(const WideString& folder, std::vector<WideString>& leftovers,
                   WriteFailure& failure) {
    leftovers.clear();
    WIN32_FIND_DATAW entry;
    const FindHandle find(FindFirstFileExW(PathJoin(folder, L"*").c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, 0));
    if (!find) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return true;
        failure = WriteFailure{L"FindFirstFileExW", folder, error};
        return false;
    }
    do {
        if (IsWritePhaseLeftover(entry.cFileName))
            leftovers.push_back(PathJoin(folder, entry.cFileName));
    } while (FindNextFileW(find.get(), &entry));
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        failure = WriteFailure{L"FindNextFileW", folder, GetLastError()};
        return false;
    }
    return true;
}

// The commit that a complete journal lists, finished: every target whose temporary file
// is still there takes it. First, before any rename, every target must have its new
// contents somewhere (write_recovery.h). A failure undoes this call's renames, so the
// folder is as it was found. committed tells whether a file was put in place.
bool FinishCommit(const WideString& folder, const std::vector<std::string>& names, bool& committed,
                  WriteFailure& failure) {
    std::vector<WideString> waiting;
    for (const std::string& name : names) {
        const WideString target = PathJoin(folder, WidenBytes(name));
        const WideString temporary = TemporaryPathOf(target);
        if (PathPresent(temporary)) {
            waiting.push_back(target);
        } else if (!waiting.empty() || !PathPresent(target)) {
            failure = WriteFailure{L"GetFileAttributesW", temporary, ERROR_FILE_NOT_FOUND};
            return false;
        }
    }
    UndoList undo;
    for (const WideString& target : waiting) {
        if (!CommitTemporaryFile(TemporaryPathOf(target), target, WhenInUse::kMoveAside, undo,
                                 failure)) {
            UndoRenames(undo);
            return false;
        }
    }
    committed = !waiting.empty();
    return true;
}

// Step 2: backups back or away, temporary files away, the journal last, so a crash or a
// held file in here leaves the same kind of state for the next run.
bool TidyLeftovers(const WideString& folder, WriteFailure& failure) {
    std::vector<WideString> leftovers;
    if (!ListLeftovers(folder, leftovers, failure))
        return false;
    const WideString backup = WidenBytes(kBackupSuffix);
    for (const WideString& path : leftovers) {
        if (IsJournal(path))
            continue;
        const bool isBackup = path.size() > backup.size() &&
                              EqualsAsciiNoCase(path.substr(path.size() - backup.size()), backup);
        const WideString original = path.substr(0, path.size() - backup.size());
        const bool done = isBackup && !PathPresent(original)
                              ? RenameWritePhaseFile(path, original, failure)
                              : RemoveWritePhaseFile(path, failure);
        if (!done)
            return false;
    }
    return RemoveWritePhaseFile(JournalFilePath(folder), failure);
}

bool NotFinished(const WideString& folder, const WriteFailure& failure) {
    LogWriteFailure(failure);
    LogLine(L"Onderbroken update in %s niet afgemaakt: %s (%lu)", folder.c_str(),
            PathLastComponent(failure.path).c_str(), failure.code);
    return false;
}

}  // namespace

bool RecoverInterruptedWrite(const WideString& folder, WriteFailure& failure) {
    std::vector<WideString> leftovers;
    if (!ListLeftovers(folder, leftovers, failure))
        return NotFinished(folder, failure);
    if (leftovers.empty())
        return true;
    std::vector<std::string> names;
    JournalState journal = JournalState::kUnfinished;  // no journal: no commit had begun
    for (const WideString& path : leftovers) {
        if (!IsJournal(path))
            continue;
        std::string text;
        if (!ReadJournalFile(folder, text, failure))
            return NotFinished(folder, failure);
        journal = ParseJournalText(text, names);
        if (journal == JournalState::kMalformed) {
            failure = WriteFailure{L"ParseJournalText", path, ERROR_INVALID_DATA};
            return NotFinished(folder, failure);
        }
    }
    bool committed = false;
    if (journal == JournalState::kComplete && !FinishCommit(folder, names, committed, failure))
        return NotFinished(folder, failure);
    if (!TidyLeftovers(folder, failure))
        return NotFinished(folder, failure);
    if (committed) {
        LogLine(L"Onderbroken update afgemaakt in %s", folder.c_str());
    } else {
        LogLine(L"Resten van een onderbroken update opgeruimd in %s", folder.c_str());
    }
    return true;
}
