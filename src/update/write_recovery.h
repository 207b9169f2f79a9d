// Repairing what an interrupted write phase left in an install folder, with no server.
//
// What a crash leaves (file_replace.h has the write phase's steps):
//   - killed while preparing, or while the journal is written (no journal, or one
//     without its end line): the folder holds the old release; recovery deletes the
//     temporary files and the journal. Exactly old.
//   - killed during the commit's renames or the backups' deletion (a complete journal):
//     recovery finishes the commit, each listed target whose temporary file is still there
//     takes it (an old file in use is moved aside as in a commit), then deletes the
//     backups and the journal. Exactly new.
// Forward rather than back, because forward needs nothing but what is on disk: every
// new file was verified and flushed before the journal, while going back would have to
// tell a ".oud" made by this commit from one left by an earlier update, which the names
// alone cannot. And forward is what the user asked for.
//
// Recovery is all or nothing too. When it cannot finish, it leaves every file of the
// write phase's own as it found them (journal, temporary files, backups), so that a later
// run, with nothing held, still can, and says why; the caller then writes nothing else
// into the folder. It does not finish:
//   - when a file stays held past its retries (file_replace.h), or the folder cannot be
//     listed; renames it made for the commit are undone first;
//   - when a journal exists but cannot be read, or does not parse (another line end, a
//     name this installer does not write): never taken for "no journal", since tidying
//     after a commit that had begun would leave the folder half old and half new;
//   - when a complete journal lists a target whose new contents are neither under its
//     temporary name nor in place (the temporary file vanished, as when a scanner
//     quarantines it). Without them the release cannot be made whole, and going back
//     cannot be done exactly (see above), so nothing is touched: the folder stays as the
//     crash left it, the launcher is not started from it, and an installation into it
//     fails with the missing file named until the player removes or repairs it. A target
//     counts as in place when it exists and comes before the first target whose temporary
//     file is still there (the commit takes the targets in journal order).
// Tidying after an unfinished commit (no journal, or one without its end line) may stop
// half-way on a held file; every state on that way is the old release plus leftovers,
// tidied the same way by the next run, since the journal goes last.
#pragma once

#include "common/types.h"
#include "update/file_replace.h"

// Brings folder to exactly the old or exactly the new release after an interrupted write
// phase (see above) and removes every file of the write phase's own:
// 1. A complete journal: every listed target whose temporary file exists takes it
//    (CommitTemporaryFile with kMoveAside).
// 2. A backup whose name is missing is renamed back (an older aside whose newer one was
//    never made, or a file of an earlier installer's interrupted commit); every other
//    backup, every temporary file and the journal are deleted, the journal last.
// True when the folder then holds no file of the write phase's own (also when there was
// nothing to repair, or no folder). Logs one line when it changed anything:
// "Onderbroken update afgemaakt in %s" after step 1 committed a file, else
// "Resten van een onderbroken update opgeruimd in %s". Nothing to repair costs one folder
// listing and logs nothing.
// False when it did not finish, with the failed call in failure, logged as two lines:
// LogWriteFailure's, then "Onderbroken update in %s niet afgemaakt: %s (%lu)" with the
// folder, the last component of the file and the code.
// The caller holds the folder's lock; needs no server.
bool RecoverInterruptedWrite(const WideString& folder, WriteFailure& failure);
