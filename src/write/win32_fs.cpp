// The Win32 file system of the commit protocol: each operation one Windows call (or a
// short sequence), retried while another program holds its file.
#include "write/win32_fs.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/path_rules.h"
#include "common/update_files.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "log/log.h"

namespace {

// What this process has waited on holds so far, against kHoldBudgetMs.
std::atomic<unsigned> g_heldMs{0};

// Makes call (a Windows call that returns a BOOL-like success and leaves its code in
// GetLastError) while held (write_fs.h). On false the call's own code is in GetLastError.
template <typename Call>
bool Retried(Call call) {
    // Starting from the process's total makes WhileHeld weigh this operation's pauses against the
    // shared budget; before lets only this call's own waits be added back.
    unsigned spent = g_heldMs.load();
    const unsigned before = spent;
    // GetLastError is read inside the attempt, right after the call, before the pause or anything
    // else can change it.
    const FsCode code = WhileHeld([&]() -> FsCode { return call() ? 0 : GetLastError(); },
                                  [](unsigned ms) { Sleep(ms); }, spent);
    g_heldMs += spent - before;
    // Restores the last try's code, so Failed and other callers that read GetLastError see it
    // rather than whatever ran after that try.
    SetLastError(code);
    return code == ERROR_SUCCESS;
}

}  // namespace

bool RetriedWhileHeld(const std::function<bool()>& call) {
    return Retried(call);
}

namespace {

// Always false, so callers write "ok || Failed(...)"; it reads GetLastError and so must come
// before any other Windows call.
bool Failed(WriteFailure& failure, const wchar_t* call, const WideString& path) {
    failure = WriteFailure{call, path, GetLastError()};
    return false;
}

// Each try resets the handle to what CreateFileW returned; on failure the handle tests false and
// the last try's code is in GetLastError.
FileHandle OpenRetried(const WideString& path, DWORD access, DWORD share, DWORD disposition) {
    FileHandle file;
    Retried([&] {
        file.reset(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(file);
    });
    return file;
}

// Either code means the file is absent: a missing name, or a missing folder on the way to it.
bool Missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace

void LogWriteFailure(const WriteFailure& failure) {
    // A failure whose call was never set logs "?" in its place.
    LogLine(L"%s mislukt op %s (%lu)", failure.call ? failure.call : L"?", failure.path.c_str(),
            failure.code);
    SetLastError(failure.code);
}

WideString TemporaryPathOf(const WideString& target) {
    return target + WidenBytes(kTemporarySuffix);
}

bool Win32Fs::Create(const WideString& path, File& file, WriteFailure& failure) {
    // No sharing: nobody reads or writes the file while it is being written.
    file.path = path;
    // CREATE_ALWAYS truncates a file that already exists; share mode 0 keeps every other opener
    // out until the handle is closed.
    file.handle = OpenRetried(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    return file.handle || Failed(failure, L"CreateFileW", path);
}

bool Win32Fs::Write(File& file, const void* data, std::size_t size, WriteFailure& failure) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // One WriteFile takes at most a DWORD's worth of bytes, so 5 GiB goes out as 4294967295 bytes
    // and then the rest; a short write is continued from where it stopped.
    while (size > 0) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!Retried([&] { return WriteFile(file.handle.get(), bytes, chunk, &written, nullptr); }))
            return Failed(failure, L"WriteFile", file.path);
        // A write of zero bytes would loop forever, so it counts as a full disk (112).
        if (written == 0) {
            SetLastError(ERROR_DISK_FULL);
            return Failed(failure, L"WriteFile", file.path);
        }
        bytes += written;
        size -= written;
    }
    return true;
}

bool Win32Fs::Flush(File& file, WriteFailure& failure) {
    return Retried([&] { return FlushFileBuffers(file.handle.get()) != FALSE; }) ||
           Failed(failure, L"FlushFileBuffers", file.path);
}

bool Win32Fs::Close(File& file, WriteFailure& failure) {
    // A File with no handle, never opened or already closed, counts as closed. The close itself is
    // not retried.
    if (!file.handle)
        return true;
    // The close can be the first to report a lost write (network drives).
    return CloseHandle(file.handle.release()) || Failed(failure, L"CloseHandle", file.path);
}

bool Win32Fs::FlushFile(const WideString& path, WriteFailure& failure) {
    // The cache belongs to the file, not the handle: a new handle flushes what a process
    // that died wrote through its own.
    File file;
    file.path = path;
    // OPEN_EXISTING makes a missing file a failure instead of creating an empty one.
    file.handle = OpenRetried(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    if (!file.handle)
        return Failed(failure, L"CreateFileW", path);
    // Close runs only after a successful flush; failure keeps the first call that failed.
    return Flush(file, failure) && Close(file, failure);
}

bool Win32Fs::Rename(const WideString& from, const WideString& to, WriteFailure& failure) {
    // Flags 0 omit MOVEFILE_REPLACE_EXISTING, so an existing destination fails with 183. The
    // failure names the source path.
    return Retried([&] { return MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE; }) ||
           Failed(failure, L"MoveFileExW", from);
}

bool Win32Fs::Delete(const WideString& path, WriteFailure& failure) {
    return Retried([&] { return DeleteFileW(path.c_str()) != FALSE; }) ||
           Failed(failure, L"DeleteFileW", path);
}

bool Win32Fs::Attributes(const WideString& path, FileAttributes& attributes,
                         WriteFailure& failure) {
    DWORD value = INVALID_FILE_ATTRIBUTES;
    const bool read = Retried([&] {
        value = GetFileAttributesW(path.c_str());
        // A missing file counts as a successful try, so it is neither retried nor a failure; value
        // stays INVALID_FILE_ATTRIBUTES and is reported as absent.
        return value != INVALID_FILE_ATTRIBUTES || Missing(GetLastError());
    });
    if (!read)
        return Failed(failure, L"GetFileAttributesW", path);
    attributes.exists = value != INVALID_FILE_ATTRIBUTES;
    attributes.folder = attributes.exists && (value & FILE_ATTRIBUTE_DIRECTORY);
    attributes.readOnly = attributes.exists && (value & FILE_ATTRIBUTE_READONLY);
    return true;
}

bool Win32Fs::SetReadOnly(const WideString& path, bool readOnly, WriteFailure& failure) {
    // The current attributes are read so that only the read-only bit changes and the others are
    // kept.
    DWORD value = GetFileAttributesW(path.c_str());
    if (value == INVALID_FILE_ATTRIBUTES)
        return Failed(failure, L"GetFileAttributesW", path);
    value = readOnly ? (value | FILE_ATTRIBUTE_READONLY) : (value & ~FILE_ATTRIBUTE_READONLY);
    // Zero means no attribute at all, which SetFileAttributesW expects as FILE_ATTRIBUTE_NORMAL: a
    // file with only FILE_ATTRIBUTE_READONLY (1) that is made writable ends up here.
    if (value == 0)
        value = FILE_ATTRIBUTE_NORMAL;
    return Retried([&] { return SetFileAttributesW(path.c_str(), value) != FALSE; }) ||
           Failed(failure, L"SetFileAttributesW", path);
}

bool Win32Fs::Probe(const WideString& path, FileUse& use, FsCode& inUseCode,
                    WriteFailure& failure) {
    // DELETE access while sharing everything conflicts only with a holder that shares no deletion;
    // OpenRetried waits that holder out, and if it lasts, the open fails.
    const FileHandle file = OpenRetried(
        path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (!file) {
        // Only ERROR_FILE_NOT_FOUND means absent here; a missing folder is a failure.
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return Failed(failure, L"CreateFileW", path);
        use = FileUse::kAbsent;
        return true;
    }
    FILE_DISPOSITION_INFO marked{TRUE};
    // Marking fails for a running program or a loaded image; its code is kept for the caller as
    // inUseCode.
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &marked, sizeof marked)) {
        inUseCode = GetLastError();
        use = FileUse::kInUse;
        return true;
    }
    // Without the unmark, closing the handle would delete the file; a failed unmark is reported as
    // a failure.
    FILE_DISPOSITION_INFO unmarked{FALSE};
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &unmarked, sizeof unmarked))
        return Failed(failure, L"SetFileInformationByHandle", path);
    use = FileUse::kFree;
    return true;
}

bool Win32Fs::ReadSha256(const WideString& path, std::string& hex, WriteFailure& failure) {
    // Cleared first, so a missing file returns true with empty hex.
    hex.clear();
    const FileHandle file =
        OpenRetried(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (!file)
        return Missing(GetLastError()) || Failed(failure, L"CreateFileW", path);
    Sha256Stream hash;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        DWORD read = 0;
        if (!Retried([&] {
                return ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                                nullptr) != FALSE;
            })) {
            return Failed(failure, L"ReadFile", path);
        }
        // ReadFile reports zero bytes read at the end of the file.
        if (read == 0)
            break;
        hash.Add(buffer.data(), read);
    }
    std::uint8_t digest[kSha256Bytes];
    // hex is set only when Finish reports success; otherwise it stays empty while the call still
    // returns true.
    if (hash.Finish(digest))
        hex = HexLower(digest, sizeof digest);
    return true;
}

bool Win32Fs::ReadText(const WideString& path, std::size_t limit, std::string& text,
                       WriteFailure& failure) {
    // Unlike ReadSha256, a missing file here is a failure.
    const FileHandle file = OpenRetried(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (!file)
        return Failed(failure, L"CreateFileW", path);
    std::string buffer(limit, '\0');
    DWORD read = 0;
    // One read of at most limit bytes; any bytes past limit are never read.
    if (!Retried([&] {
            return ReadFile(file.get(), buffer.data(), static_cast<DWORD>(limit), &read, nullptr) !=
                   FALSE;
        })) {
        return Failed(failure, L"ReadFile", path);
    }
    buffer.resize(read);
    text = buffer;
    return true;
}

bool Win32Fs::List(const WideString& folder, std::vector<WideString>& names,
                   WriteFailure& failure) {
    names.clear();
    WIN32_FIND_DATAW entry;
    // "*" matches every entry, so outside a drive's root the list includes "." and "..". Neither
    // the first nor the next call is retried.
    const FindHandle find(FindFirstFileExW(PathJoin(folder, L"*").c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, 0));
    if (!find) {
        // A missing folder is an empty list, not a failure.
        if (Missing(GetLastError()))
            return true;
        return Failed(failure, L"FindFirstFileExW", folder);
    }
    do {
        names.push_back(entry.cFileName);
    } while (FindNextFileW(find.get(), &entry));
    // FindNextFileW ends a full listing with ERROR_NO_MORE_FILES; any other code means the listing
    // stopped early.
    if (GetLastError() != ERROR_NO_MORE_FILES)
        return Failed(failure, L"FindNextFileW", folder);
    return true;
}

void Win32Fs::Log(const WideString& line) {
    LogLine(L"%s", line.c_str());
}

bool RemoveWritePhaseFile(const WideString& path, WriteFailure& failure) {
    if (Retried([&] {
            // An absent file counts as a successful try, unlike Win32Fs::Delete; a missing folder
            // still fails.
            return DeleteFileW(path.c_str()) != FALSE || GetLastError() == ERROR_FILE_NOT_FOUND;
        })) {
        return true;
    }
    return Failed(failure, L"DeleteFileW", path);
}

bool TemporaryFile::Create(const WideString& path, WriteFailure& failure) {
    // Win32Fs keeps no state of its own; waits still count against the process-wide hold budget.
    return Win32Fs().Create(path, file_, failure);
}

bool TemporaryFile::Append(const std::uint8_t* data, std::size_t size, WriteFailure& failure) {
    return Win32Fs().Write(file_, data, size, failure);
}

bool TemporaryFile::Truncate(WriteFailure& failure) {
    LARGE_INTEGER start{};
    // SetEndOfFile cuts at the current position, so the pointer goes to byte 0 first; later
    // appends then start from the beginning.
    if (!SetFilePointerEx(file_.handle.get(), start, nullptr, FILE_BEGIN))
        return Failed(failure, L"SetFilePointerEx", file_.path);
    if (!Retried([&] { return SetEndOfFile(file_.handle.get()) != FALSE; }))
        return Failed(failure, L"SetEndOfFile", file_.path);
    return true;
}

bool TemporaryFile::Finish(WriteFailure& failure) {
    Win32Fs fs;
    if (!fs.Flush(file_, failure)) {
        // After a failed flush the handle is dropped without a close report, so failure keeps the
        // flush's code and open() turns false.
        file_.handle.reset();
        return false;
    }
    // A lost write on a network drive may surface only in this close.
    return fs.Close(file_, failure);
}
