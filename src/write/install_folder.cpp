// The install folder's preconditions, checked once.
#include "write/install_folder.h"

#include "write/write_recovery.h"

std::unique_ptr<InstallFolder> EnteredInstallDir;

std::unique_ptr<InstallFolder> EnterInstallFolder(const FolderLock& lock, const WideString& folder,
                                                  WriteFailure& failure) {
    // Recovery must not touch a folder without its lock; failure is reset so that no stale reason
    // remains.
    if (!lock.held) {
        failure = WriteFailure{};
        return nullptr;
    }
    // If recovery fails, failure is left as RecoverInterruptedWrite filled it.
    if (!RecoverInterruptedWrite(folder, failure))
        return nullptr;
    return std::unique_ptr<InstallFolder>(new InstallFolder(folder));
}
