// The commit journal's text (platform-free): what the write phase writes before its first
// rename, and what recovery reads back after a crash.
//
// The journal is one line per target, in commit order, each ending in CR LF, then the line
// "einde". A line holds the target's name, the SHA-256 of its new contents (64 lowercase
// hex digits) and two flags: "o" when an old file of that name existed before the commit
// ("-" when not), then "r" when that old file was read-only ("-" when not), then "a" when
// an aside file <name>.oud of an earlier update was there ("-" when not):
//   tolbex_core.dll 9f86d0...0f00a08 o-a\r\n
//   tolbex.ini 2c26b4...a3f7ae or-\r\n
//   tolbex_launcher.exe.new 4b227...4e9a ---\r\n
//   einde\r\n
// A target is an allowed update name (update_files.h), or such a name followed by ".new"
// (the running program's own file). No name appears twice. A line with the name alone is
// the journal of an earlier installer, which recorded no contents; it is read all the same
// (recovery then judges that target by which names exist, commit_protocol.h), and so is a
// line with the first two flags only (an installer that did not record the aside file).
#pragma once

#include <string>
#include <vector>

struct JournalEntry {
    std::string target;       // the last component
    std::string sha256;       // its new contents; empty in an earlier installer's journal
    bool oldExisted = false;  // a file of that name was there before the commit
    bool readOnly = false;    // and it was read-only
    bool asideKnown = false;  // the line says whether an aside file <target>.oud was there
    bool asideExisted = false;
    bool operator==(const JournalEntry& other) const {
        return target == other.target && sha256 == other.sha256 && oldExisted == other.oldExisted &&
               readOnly == other.readOnly && asideKnown == other.asideKnown &&
               asideExisted == other.asideExisted;
    }
};

// The journal's bytes for the entries, in commit order. An entry without a hash is written
// as its name alone.
std::string JournalText(const std::vector<JournalEntry>& entries);

enum class JournalState {
    // Well formed, end line and all: the commit had begun. entries holds the lines.
    kComplete,
    // A beginning of a well-formed journal and nothing else (no end line yet; possibly
    // cut in the middle of a line, and perhaps followed by zero bytes where a power cut
    // lost the data but not the size): the process died while writing it, before the
    // first rename. entries is empty.
    kUnfinished,
    // Anything else: another line end, a name no write phase writes, a name twice, a
    // hash that is not 64 lowercase hex digits, other flags, text after the end line. Not
    // a journal this installer can act on; entries is empty.
    kMalformed,
};

// Reads a journal's bytes. "tolbex.ini <hash> o-\r\neinde\r\n" and "tolbex.ini\r\neinde\r\n"
// are complete; "tolbex.ini <hash> o-\r\ntolb" and "" are unfinished;
// "tolbex.ini\neinde\n", "..\\tolbex.ini\r\neinde\r\n" and
// "tolbex.ini\r\ntolbex.ini\r\neinde\r\n" are malformed.
JournalState ParseJournalText(const std::string& text, std::vector<JournalEntry>& entries);
