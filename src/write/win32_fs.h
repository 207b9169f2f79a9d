// The write phase's file system over Win32 (write_fs.h has the operations' contracts),
// every operation retried while another program holds its file, and the temporary file a
// download streams into.
//
// Windows lets a file that is open elsewhere be renamed when every open handle shares
// delete access, even though it cannot be opened for writing: a running DLL or a file
// another program reads with FILE_SHARE_READ | FILE_SHARE_DELETE. The commit uses that:
// tolbex_core.dll becomes tolbex_core.dll.oud and the temporary file takes its name.
//
// A file in use. A running program or a loaded DLL can be renamed but not deleted, so its
// old contents cannot wait as a backup that is deleted afterwards. Probe asks exactly
// that: it opens the file for deletion, sharing everything, and marks it for deletion and
// unmarks it at once. Only a file whose marking fails is in use. A reader that shares
// deletion, such as a scanner that shares everything, is no reason to move a file aside,
// and one that shares no deletion is a hold: it is waited out, and when it lasts, the
// probe fails. (A read-only file's marking fails too; the protocol clears the attribute
// before it probes.)
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/types.h"
#include "write/write_fs.h"

// Logs the failure in one line, "<call> mislukt op <path> (<code>)", for example
// "MoveFileExW mislukt op C:\Games\Tolbex\tolbex.ini.tijdelijk (32)". Also sets the
// thread's last-error value to its code.
void LogWriteFailure(const WriteFailure& failure);

// Makes call (a Windows call that returns success and leaves its code in GetLastError)
// until it succeeds, fails with a code no hold gives, or the pauses or the process's hold
// budget are spent (write_fs.h): the one retry of every file operation while another
// program holds the file. On false the last try's code is in GetLastError.
bool RetriedWhileHeld(const std::function<bool()>& call);

// The name a target's new contents wait under: target + ".tijdelijk".
WideString TemporaryPathOf(const WideString& target);

// The Win32 file system of the commit protocol; its members are write_fs.h's. All waits on
// held files of one process share kHoldBudgetMs.
struct Win32Fs {
    struct File {
        FileHandle handle;
        WideString path;
    };
    bool Create(const WideString& path, File& file, WriteFailure& failure);
    bool Write(File& file, const void* data, std::size_t size, WriteFailure& failure);
    bool Flush(File& file, WriteFailure& failure);
    bool Close(File& file, WriteFailure& failure);
    bool FlushFile(const WideString& path, WriteFailure& failure);
    bool Rename(const WideString& from, const WideString& to, WriteFailure& failure);
    bool Delete(const WideString& path, WriteFailure& failure);
    bool Attributes(const WideString& path, FileAttributes& attributes, WriteFailure& failure);
    bool SetReadOnly(const WideString& path, bool readOnly, WriteFailure& failure);
    bool Probe(const WideString& path, FileUse& use, FsCode& inUseCode, WriteFailure& failure);
    bool ReadSha256(const WideString& path, std::string& hex, WriteFailure& failure);
    bool ReadText(const WideString& path, std::size_t limit, std::string& text,
                  WriteFailure& failure);
    bool List(const WideString& folder, std::vector<WideString>& names, WriteFailure& failure);
    void Log(const WideString& line);
};

// Deletes a file of the write phase's own, retried while held. True when it is gone (also
// when it never existed); else false with the deletion in failure.
bool RemoveWritePhaseFile(const WideString& path, WriteFailure& failure);

// A temporary file written as its contents arrive (a download streamed to disk): created
// or truncated with no sharing, appended to, and at the end flushed and closed. Each call
// is retried while held; every failure names its call in failure. The file stays on disk
// whatever happens; its owner removes it. One thread.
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
    void Close() { file_.handle.reset(); }
    bool open() const { return static_cast<bool>(file_.handle); }
    const WideString& path() const { return file_.path; }

  private:
    Win32Fs::File file_;
};
