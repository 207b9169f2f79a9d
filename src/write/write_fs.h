// The file system as the write phase sees it (platform-free): the few operations the
// commit protocol (commit_protocol.h) is written over, their codes, and the retries on a
// file that another program holds for a moment.
//
// The protocol is a set of templates over a type Fs that has these members; the product
// instantiates them with Win32Fs (win32_fs.h), the tests with a model of a Windows file
// system. Every operation returns true on success, or false with the failed Windows call,
// the path and the code in failure. Every one is retried while held (WhileHeld below),
// so the protocol never waits itself. Paths are full paths in one folder.
//
//   bool Create(const WideString& path, File& file, WriteFailure&)
//        creates or truncates path for writing, sharing nothing
//   bool Write(File& file, const void* data, std::size_t size, WriteFailure&)
//        appends size bytes (a write that makes no progress is a full disk, 112)
//   bool Flush(File& file, WriteFailure&)    the written bytes are on disk
//   bool Close(File& file, WriteFailure&)    closes it (a network drive may report a lost
//                                            write only here)
//   bool FlushFile(const WideString& path, WriteFailure&)
//        the bytes of an existing file (another process may have written them) are on
//        disk; opens it for writing, sharing reading
//   bool Rename(const WideString& from, const WideString& to, WriteFailure&)
//        renames, never replacing: an existing to fails (183)
//   bool Delete(const WideString& path, WriteFailure&)
//        deletes a file; one that is not there fails with 2
//   bool Attributes(const WideString& path, FileAttributes& attributes, WriteFailure&)
//        whether it exists, is a folder, is read-only; a missing one is no failure
//   bool SetReadOnly(const WideString& path, bool readOnly, WriteFailure&)
//   bool Probe(const WideString& path, FileUse& use, FsCode& inUseCode, WriteFailure&)
//        whether path could be deleted now (kFree), cannot because it is in use by a
//        running program or a loaded image (kInUse, with the code that said so), or is
//        not there (kAbsent); a holder that shares no deletion is a failure
//   bool ReadSha256(const WideString& path, std::string& hex, WriteFailure&)
//        the 64 lowercase hex digits of its contents; a missing file gives empty text
//   bool ReadText(const WideString& path, std::size_t limit, std::string& text,
//                 WriteFailure&)      at most limit bytes of a small file (the journal)
//   bool List(const WideString& folder, std::vector<WideString>& names, WriteFailure&)
//        the last components of the folder's entries; a missing folder has none
//   void Log(const WideString& line)          one line in the installer's log
// The renaming never replaces and the deletion never clears a read-only attribute: the
// protocol decides both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/types.h"

// A Windows error code (a DWORD).
using FsCode = unsigned long;

// The codes the protocol tells apart, as Windows numbers them.
namespace fs_code {
inline constexpr FsCode kSuccess = 0;
inline constexpr FsCode kFileNotFound = 2;
inline constexpr FsCode kPathNotFound = 3;
inline constexpr FsCode kAccessDenied = 5;
inline constexpr FsCode kInvalidData = 13;
inline constexpr FsCode kSharingViolation = 32;
inline constexpr FsCode kLockViolation = 33;
inline constexpr FsCode kDiskFull = 112;
inline constexpr FsCode kAlreadyExists = 183;
}  // namespace fs_code

// Why a file operation of the write phase or of recovery failed: the Windows call, the
// file it was made on and its code.
struct WriteFailure {
    const wchar_t* call = nullptr;  // "MoveFileExW", "CreateFileW", ...
    WideString path;
    FsCode code = fs_code::kSuccess;
};

struct FileAttributes {
    bool exists = false;
    bool folder = false;
    bool readOnly = false;
};

enum class FileUse { kAbsent, kFree, kInUse };

// Whether a failed file operation's code is one that a momentary hold by another program
// gives (32, 33 or 5), and so worth another try. Access denied is retried too because
// Windows gives it for a file whose deletion is pending (a scanner's handle still open)
// and for some scanners' opens; a folder that really refuses writing therefore costs one
// operation's pauses before it fails.
inline bool IsHoldCode(FsCode code) {
    return code == fs_code::kSharingViolation || code == fs_code::kLockViolation ||
           code == fs_code::kAccessDenied;
}

// Held files. An antivirus scanner or the search indexer opens a file that was just
// written for a moment, often sharing only reads, and so blocks its rename or deletion; a
// backup tool or an editor can do the same for longer. Every file operation is retried
// while it fails with a hold's code. The pauses grow, 50, 100, 200, 400, 800, 1000 and
// 1000 ms: 3.55 s in all for one operation, so a hold of 2 s (a scanner reading a large
// DLL) is outlasted with room to spare, while a short hold costs only a few short pauses.
// Every other code (a full disk, a missing folder) fails at once. All waits of one process
// together stop at kHoldBudgetMs (30 s): once it is spent, a held operation fails at its
// first try, so a run never waits much longer than that on holds, whatever is held.
inline constexpr unsigned kHoldPausesMs[] = {50, 100, 200, 400, 800, 1000, 1000};
inline constexpr unsigned kHoldBudgetMs = 30000;

// Makes attempt (returns its FsCode, 0 for success) until it succeeds, fails with a code
// no hold gives, or the pauses or the budget are spent; pause(ms) waits, spentMs counts
// what this process has waited so far. Returns the last code.
template <class Attempt, class Pause, class Spent>
FsCode WhileHeld(Attempt attempt, Pause pause, Spent& spentMs) {
    for (unsigned ms : kHoldPausesMs) {
        const FsCode code = attempt();
        if (code == fs_code::kSuccess || !IsHoldCode(code) || spentMs + ms > kHoldBudgetMs)
            return code;
        spentMs += ms;
        pause(ms);
    }
    return attempt();
}
