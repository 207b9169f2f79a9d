// The write phase of an update run: verified files into the install folder, all or
// nothing, by the commit protocol (commit_protocol.h) over the Win32 file system.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "write/commit_protocol.h"
#include "write/install_folder.h"
#include "write/win32_fs.h"

// Where the release file name goes in folder: the name in the folder, except that the file
// that is the running program (ownPath, whatever its spelling) goes to "<own name>.new"
// beside it.
WritePlan PlanWrite(const WideString& folder, const std::string& name, const WideString& ownPath);

// What a write phase did.
struct WrittenRelease {
    bool filesChanged = false;      // at least one file was put in place
    bool selfUpdateStaged = false;  // one was the running program's, now "<own name>.new"
    // It failed and its undo did not finish: the folder waits, with its journal, for the
    // recovery of the next start; nothing more may be written into it by this process.
    bool leftForRecovery = false;
};

// Commits files (each prepared by PlanWrite, its temporary file whole, flushed and
// closed, its sha256 the verified one; names allowed and each listed once) into folder by
// CommitRelease (commit_protocol.h, which has its log lines). True when every file is in
// place; written says what changed. False with the call that failed in failure, logged by
// LogWriteFailure and then as "Schrijven van <target> mislukt (<code>)"; the folder is
// then as it was, or (written.leftForRecovery) left for recovery.
// folder was entered (its lock held, recovered) before the first temporary file was made.
// Throws nothing of its own.
bool WriteRelease(const InstallFolder& folder, std::vector<PreparedFile> files,
                  WrittenRelease& written, WriteFailure& failure);
