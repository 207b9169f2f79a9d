// The commit journal's text (platform-free): what the write phase writes before its first
// rename, and what recovery reads back after a crash.
//
// The journal is one line per target, in commit order, each ending in CR LF, then the line
// "einde":
//   tolbex_core.dll\r\n
//   tolbex.ini\r\n
//   tolbex_launcher.exe.new\r\n
//   einde\r\n
// A target is an allowed update name (update_files.h), or such a name followed by ".new"
// (the running program's own file). No name appears twice.
#pragma once

#include <string>
#include <vector>

// The journal's bytes for the targets' last components, in commit order.
std::string JournalText(const std::vector<std::string>& targets);

enum class JournalState {
    // Well formed, end line and all: the commit had begun. targets holds the names.
    kComplete,
    // A beginning of a well-formed journal and nothing else (no end line yet; possibly
    // cut in the middle of a line, and perhaps followed by zero bytes where a power cut
    // lost the data but not the size): the process died while writing it, before the
    // first rename. targets is empty.
    kUnfinished,
    // Anything else: another line end, a name no write phase writes, a name twice, text
    // after the end line. Not a journal this installer can act on; targets is empty.
    kMalformed,
};

// Reads a journal's bytes. "tolbex.ini\r\neinde\r\n" is complete; "tolbex.ini\r\ntolb"
// and "" are unfinished; "tolbex.ini\neinde\n", "..\\tolbex.ini\r\neinde\r\n" and
// "tolbex.ini\r\ntolbex.ini\r\neinde\r\n" are malformed.
JournalState ParseJournalText(const std::string& text, std::vector<std::string>& targets);
