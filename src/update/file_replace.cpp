// The file operations of a write phase and its recovery: durable temporary files, the
// journal, renames that can be undone, each retried while another program holds the file.
//
// Windows lets a file that is open elsewhere be renamed when every open handle shares
// delete access, even though it cannot be opened for writing: a running DLL or a file
// another program reads with FILE_SHARE_READ | FILE_SHARE_DELETE. The commit uses that:
// tolbex_core.dll becomes tolbex_core.dll.oud and the temporary file takes its name.
#include "update/file_replace.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/handles.h"
#include "common/path_rules.h"
#include "common/update_files.h"
#include "log/log.h"
#include "update/journal_text.h"

namespace {

// The journal is a few hundred bytes; a read of this much is no journal of ours.
constexpr DWORD kJournalReadLimit = 65536;

// What this process has waited on holds so far, against kHoldBudgetMs.
std::atomic<DWORD> g_heldMs{0};

// Makes call (a Windows call that returns a BOOL-like success and leaves its code in
// GetLastError) until it succeeds, fails with a code no hold gives, or the pauses or the
// process's budget are spent. On false the call's own code is in GetLastError.
template <typename Call>
bool WhileHeld(Call call) {
    for (DWORD pause : kHoldPausesMs) {
        if (call())
            return true;
        const DWORD error = GetLastError();
        if (!IsHoldCode(error) || g_heldMs.load() + pause > kHoldBudgetMs) {
            SetLastError(error);
            return false;
        }
        g_heldMs += pause;
        Sleep(pause);
    }
    return call();
}

bool Failed(WriteFailure& failure, const wchar_t* call, const WideString& path) {
    failure = WriteFailure{call, path, GetLastError()};
    return false;
}

WideString BackupPathOf(const WideString& path) {
    return path + WidenBytes(kBackupSuffix);
}

// Only a file under the aside name is an older aside; a folder of that name is not ours
// to move, and the rename over it then fails.
bool IsFile(const WideString& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

FileHandle OpenWhileHeld(const WideString& path, DWORD access, DWORD share, DWORD disposition) {
    FileHandle file;
    WhileHeld([&] {
        file.reset(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(file);
    });
    return file;
}

enum class Target { kAbsent, kFree, kInUse };

// Whether target can wait as a backup that is deleted afterwards: it is marked for
// deletion through a handle that shares everything and unmarked at once. A running
// program's or a loaded DLL's marking fails (access denied): that file is in use, with
// the marking's code in inUseCode. A holder that shares no deletion blocks the open
// itself; that is waited out as a hold, and false (the failure) once it lasts.
bool ProbeTarget(const WideString& target, Target& state, DWORD& inUseCode, WriteFailure& failure) {
    const FileHandle file = OpenWhileHeld(
        target, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (!file) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return Failed(failure, L"CreateFileW", target);
        state = Target::kAbsent;
        return true;
    }
    FILE_DISPOSITION_INFO marked{TRUE};
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &marked, sizeof marked)) {
        inUseCode = GetLastError();
        state = Target::kInUse;
        return true;
    }
    FILE_DISPOSITION_INFO unmarked{FALSE};
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &unmarked, sizeof unmarked)) {
        return Failed(failure, L"SetFileInformationByHandle", target);
    }
    state = Target::kFree;
    return true;
}

bool Rename(const WideString& from, const WideString& to, bool backup, UndoList& undo,
            WriteFailure& failure) {
    if (!WhileHeld([&] {
            return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        })) {
        return Failed(failure, L"MoveFileExW", from);
    }
    undo.push_back(UndoStep{from, to, backup});
    return true;
}

bool MoveAside(const WideString& target, DWORD inUseCode, UndoList& undo, WriteFailure& failure) {
    const WideString aside = target + WidenBytes(kAsideSuffix);
    if (IsFile(aside) && !Rename(aside, BackupPathOf(aside), true, undo, failure))
        return false;
    if (!Rename(target, aside, false, undo, failure)) {
        // The rename's own code would hide why the file had to move.
        failure.code = inUseCode;
        return false;
    }
    LogLine(L"%s was in gebruik (%lu): opzij gezet als %s", PathLastComponent(target).c_str(),
            inUseCode, PathLastComponent(aside).c_str());
    return true;
}

}  // namespace

bool IsHoldCode(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED;
}

void LogWriteFailure(const WriteFailure& failure) {
    LogLine(L"%s mislukt op %s (%lu)", failure.call ? failure.call : L"?", failure.path.c_str(),
            failure.code);
    SetLastError(failure.code);
}

WideString TemporaryPathOf(const WideString& target) {
    return target + WidenBytes(kTemporarySuffix);
}

bool WriteDurableFile(const WideString& path, const ByteBuffer& contents, WriteFailure& failure) {
    TemporaryFile file;
    return file.Create(path, failure) && file.Append(contents.data(), contents.size(), failure) &&
           file.Finish(failure);
}

bool TemporaryFile::Create(const WideString& path, WriteFailure& failure) {
    path_ = path;
    // No sharing: nobody reads or writes the file while it is being written.
    file_ = OpenWhileHeld(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    return file_ || Failed(failure, L"CreateFileW", path);
}

bool TemporaryFile::Append(const std::uint8_t* data, std::size_t size, WriteFailure& failure) {
    while (size > 0) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!WhileHeld([&] { return WriteFile(file_.get(), data, chunk, &written, nullptr); }))
            return Failed(failure, L"WriteFile", path_);
        if (written == 0) {
            SetLastError(ERROR_DISK_FULL);
            return Failed(failure, L"WriteFile", path_);
        }
        data += written;
        size -= written;
    }
    return true;
}

bool TemporaryFile::Truncate(WriteFailure& failure) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN))
        return Failed(failure, L"SetFilePointerEx", path_);
    if (!WhileHeld([&] { return SetEndOfFile(file_.get()) != FALSE; }))
        return Failed(failure, L"SetEndOfFile", path_);
    return true;
}

bool TemporaryFile::Finish(WriteFailure& failure) {
    if (!WhileHeld([&] { return FlushFileBuffers(file_.get()) != FALSE; })) {
        Failed(failure, L"FlushFileBuffers", path_);
        file_.reset();
        return false;
    }
    // The close can be the first to report a lost write (network drives).
    if (!CloseHandle(file_.release()))
        return Failed(failure, L"CloseHandle", path_);
    return true;
}

bool CommitTemporaryFile(const WideString& temporary, const WideString& target, WhenInUse inUse,
                         UndoList& undo, WriteFailure& failure) {
    Target state = Target::kAbsent;
    DWORD inUseCode = ERROR_SUCCESS;
    if (!ProbeTarget(target, state, inUseCode, failure))
        return false;
    if (state == Target::kFree && !Rename(target, BackupPathOf(target), true, undo, failure)) {
        return false;
    }
    if (state == Target::kInUse) {
        if (inUse == WhenInUse::kFail) {
            failure = WriteFailure{L"SetFileInformationByHandle", target, inUseCode};
            return false;
        }
        if (!MoveAside(target, inUseCode, undo, failure))
            return false;
    }
    return Rename(temporary, target, false, undo, failure);
}

bool UndoRenames(const UndoList& undo) {
    bool all = true;
    for (auto step = undo.rbegin(); step != undo.rend(); ++step) {
        const bool undone = WhileHeld([&] {
            return MoveFileExW(step->to.c_str(), step->from.c_str(), MOVEFILE_REPLACE_EXISTING) !=
                   FALSE;
        });
        if (!undone) {
            LogLine(L"Herstellen van %s mislukt (%lu)", step->from.c_str(), GetLastError());
            all = false;
        }
    }
    return all;
}

bool DiscardBackups(const UndoList& undo, WriteFailure& failure) {
    bool all = true;
    for (const UndoStep& step : undo) {
        if (step.backup && !RemoveWritePhaseFile(step.to, failure))
            all = false;
    }
    return all;
}

bool RemoveWritePhaseFile(const WideString& path, WriteFailure& failure) {
    if (WhileHeld([&] {
            return DeleteFileW(path.c_str()) != FALSE || GetLastError() == ERROR_FILE_NOT_FOUND;
        })) {
        return true;
    }
    return Failed(failure, L"DeleteFileW", path);
}

bool RenameWritePhaseFile(const WideString& from, const WideString& to, WriteFailure& failure) {
    if (WhileHeld([&] { return MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE; }))
        return true;
    return Failed(failure, L"MoveFileExW", from);
}

bool PathPresent(const WideString& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

WideString JournalFilePath(const WideString& folder) {
    return PathJoin(folder, WidenBytes(kJournalFileName));
}

bool WriteJournalFile(const WideString& folder, const std::vector<WideString>& targets,
                      WriteFailure& failure) {
    std::vector<std::string> names;
    for (const WideString& target : targets) {
        // The names are ASCII (allowed names, and ".new"), so one unit is one byte.
        std::string name;
        for (wchar_t c : PathLastComponent(target)) name.push_back(static_cast<char>(c));
        names.push_back(name);
    }
    const std::string text = JournalText(names);
    return WriteDurableFile(JournalFilePath(folder), ByteBuffer(text.begin(), text.end()), failure);
}

bool ReadJournalFile(const WideString& folder, std::string& text, WriteFailure& failure) {
    const WideString path = JournalFilePath(folder);
    const FileHandle file = OpenWhileHeld(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (!file)
        return Failed(failure, L"CreateFileW", path);
    std::string buffer(kJournalReadLimit, '\0');
    DWORD read = 0;
    if (!WhileHeld([&] {
            return ReadFile(file.get(), buffer.data(), kJournalReadLimit, &read, nullptr) != FALSE;
        })) {
        return Failed(failure, L"ReadFile", path);
    }
    buffer.resize(read);
    text = buffer;
    return true;
}
