// The install folder as what writes into it needs it: its lock held by this process and
// an interrupted write phase in it recovered. The one owner of those two preconditions:
// an InstallFolder is made only by EnterInstallFolder, which checks both, so a function
// that takes one (ReleaseDownload, WriteRelease) needs no comment to say so.
#pragma once

#include <memory>

#include "common/types.h"
#include "write/folder_lock.h"
#include "write/win32_fs.h"

class InstallFolder {
  public:
    const WideString& path() const { return path_; }
    InstallFolder(const InstallFolder&) = delete;
    InstallFolder& operator=(const InstallFolder&) = delete;

  private:
    friend std::unique_ptr<InstallFolder> EnterInstallFolder(const FolderLock& lock,
                                                             const WideString& folder,
                                                             WriteFailure& failure);
    explicit InstallFolder(const WideString& path) : path_(path) {}
    WideString path_;
};

// Recovers folder (RecoverInterruptedWrite, with its log lines) under lock, which the
// caller took for folder and keeps while it uses the result; the folder when recovery
// finished. Null when it did not (failure says why) or when lock is not held (failure
// then has no call). The caller destroys the result before it releases the lock.
std::unique_ptr<InstallFolder> EnterInstallFolder(const FolderLock& lock, const WideString& folder,
                                                  WriteFailure& failure);

// InstallDir as the road that installs into it entered it (the test mode, the window's
// Install), for InstallFromServers; null outside an installation. Set and cleared by that
// road while it holds the folder's lock.
extern std::unique_ptr<InstallFolder> EnteredInstallDir;
