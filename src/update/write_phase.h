// The write phase of an update run: verified files into the install folder, all or
// nothing (the protocol and its retries on held files are in file_replace.h, the repair
// of an interrupted one in write_recovery.h).
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "update/file_replace.h"

// A downloaded and verified file, held in memory until the write phase: its name exactly
// as the manifest spells it, and its bytes. (Its copy on disk, written by the write
// phase's first step, is its temporary file.)
struct StagedFile {
    std::string name;
    ByteBuffer bytes;
};

// What a write phase that succeeded did.
struct WrittenRelease {
    bool filesChanged = false;      // at least one file was put in place
    bool selfUpdateStaged = false;  // one was the running program's, now "<own name>.new"
};

// Writes files (in manifest order, names allowed and each listed once) into folder:
// 1. Repairs what an interrupted earlier write phase left (RecoverInterruptedWrite). When
//    that cannot finish, nothing else is written: false, with recovery's lines logged.
// 2. Prepare: each file whole under "<target>.tijdelijk", flushed to disk. The targets are
//    the files' names in folder in manifest order, except that the file that is the
//    running program (ownPath, whatever its spelling) comes last and goes to
//    "<own name>.new" beside it. A failure removes the temporary files.
// 3. Commit: the journal is written and flushed, then each temporary file takes its
//    target's name by rename. The old contents wait as "<target>.vorig" until all are in,
//    then are deleted; a target in use (a running program, a loaded DLL) is moved aside as
//    "<target>.oud" and kept, except the program's own ".new", whose commit then fails. A
//    failure undoes the renames already made, newest first, and removes the journal and
//    the temporary files.
// Per committed file, "Bijgewerkt: <name> (<size> bytes)" is logged (and "<name> was in
// gebruik ..." before it for a file in use).
// True when every file is in place; written says what changed. False when the folder is
// as it was (apart from step 1's repair), with the call that failed in failure, logged by
// LogWriteFailure and then as "Schrijven van <target> mislukt (<code>)". Only a rename that
// cannot be undone, or a file of the write phase's own that cannot be deleted, each after
// its retries, leaves files for the next run: its recovery finishes the update when the
// journal is still there, and deletes the rest.
// The caller holds the folder's lock. Throws nothing of its own.
bool WriteRelease(const WideString& folder, const std::vector<StagedFile>& files,
                  const WideString& ownPath, WrittenRelease& written, WriteFailure& failure);
