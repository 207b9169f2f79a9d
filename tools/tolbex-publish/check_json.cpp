// check --json: the findings as one JSON document, indented for a person who looks at it
// and in one piece for a program (jq, a monitoring script) that reads it.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "check_report.h"
#include "common/file_sizes.h"

namespace {

using Members = std::vector<std::pair<const char*, std::string>>;

// A JSON string of 8-bit text. Each byte is one character, as the installer widens 8-bit
// names: quotes, backslashes, control bytes and bytes from 0x7f up are escaped as \u00XX,
// so the document is plain ASCII whatever a server sent.
std::string Text(const std::string& text) {
    std::string out = "\"";
    // Iterating as unsigned char makes bytes from 0x80 up compare as 128 to 255, so they take the
    // escape branch instead of passing through as negative values.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string TextOrNull(const std::string& text) {
    // An empty text means there is nothing to report, so it becomes null and never an empty JSON
    // string.
    return text.empty() ? "null" : Text(text);
}

std::string Flag(bool value) {
    return value ? "true" : "false";
}

std::string Verdict(bool ok) {
    return Text(ok ? "passed" : "failed");
}

std::string Status(bool ok) {
    return Text(ok ? "ok" : "refused");
}

std::string Indent(int depth) {
    // Two spaces for each level, so depth 2 gives four spaces.
    return std::string(2 * static_cast<std::size_t>(depth), ' ');
}

// {"a": 1, ...} with one member a line at depth + 1; values are JSON already.
std::string Object(const Members& members, int depth) {
    // Keys are escaped here, but values are pasted in as given, so each value must already be
    // JSON; members keep the order of the list.
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += (i == 0 ? "\n" : ",\n") + Indent(depth + 1) + Text(members[i].first) + ": " +
               members[i].second;
    }
    return out + "\n" + Indent(depth) + "}";
}

std::string Array(const std::vector<std::string>& items, int depth) {
    // An empty array stays on one line as [] instead of opening and closing on two.
    if (items.empty())
        return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "\n" : ",\n") + Indent(depth + 1) + items[i];
    }
    return out + "\n" + Indent(depth) + "]";
}

std::string FileJson(const FileFinding& file, int depth) {
    // Both first_wrong_piece members are null unless a piece differed; with 1 MiB pieces, piece 3
    // gives a start of 3 * 1048576 = 3145728.
    const auto wrong = [&file](std::uint64_t value) {
        return file.pieceWrong ? std::to_string(value) : "null";
    };
    // A number appears only when it is known. size needs the file read whole, and signed_size
    // needs the manifest to sign a size; otherwise each is null.
    return Object({{"name", Text(file.name)},
                   {"status", Status(file.ok)},
                   {"size", file.sized ? std::to_string(file.size) : "null"},
                   {"signed_size", file.signedSize ? std::to_string(file.signedBytes) : "null"},
                   {"sizes", Text(file.sizes)},
                   {"sha256", Text(file.hash)},
                   {"piece_sha256", Text(file.pieces)},
                   {"first_wrong_piece", wrong(file.wrongPiece)},
                   {"first_wrong_piece_start", wrong(file.wrongPiece * kHashedPieceBytes)},
                   {"problem", TextOrNull(file.problem)}},
                  depth);
}

std::string SourceJson(const SourceFinding& source, int depth) {
    std::vector<std::string> files, problems;
    // Array places the files array at depth + 1 and its items at depth + 2, so each file object is
    // built at depth + 2 to make its closing brace line up.
    for (const FileFinding& file : source.files) files.push_back(FileJson(file, depth + 2));
    for (const std::string& problem : source.listProblems) problems.push_back(Text(problem));
    // A version of 0 or less means none was found, and no version is reported without a good
    // manifest, so both version members are then null.
    const bool versioned = source.manifestOk && source.version > 0;
    const Members manifest = {
        {"status", Status(source.manifestOk)},
        {"size", source.manifestOk ? std::to_string(source.manifest.size()) : "null"},
        {"problem", TextOrNull(source.manifestProblem)}};
    // key_slot is given only for a valid signature. With no manifest there was nothing to verify,
    // so problem says it was not checked instead of giving the recorded text.
    const Members signature = {
        {"valid", Flag(source.signatureOk)},
        {"key_slot", source.signatureOk ? std::to_string(source.keySlot) : "null"},
        {"problem", source.manifestOk ? TextOrNull(source.signatureProblem)
                                      : Text("not checked: no manifest")}};
    return Object({{"source", Text(source.where)},
                   {"kind", Text(source.remote ? "server" : "folder")},
                   {"reachable", Flag(source.reachable)},
                   {"verdict", Verdict(source.ok)},
                   {"manifest", Object(manifest, depth + 1)},
                   {"version", versioned ? Text(source.versionText) : "null"},
                   {"version_number", versioned ? std::to_string(source.version) : "null"},
                   {"signature", Object(signature, depth + 1)},
                   {"files", Array(files, depth + 1)},
                   {"problems", Array(problems, depth + 1)}},
                  depth);
}

}  // namespace

void PrintCheckJson(const CheckFindings& findings) {
    std::vector<std::string> sources;
    // The top object sits at depth 0 and its sources array at depth 1, so each source object is
    // built at depth 2.
    for (const SourceFinding& source : findings.sources) sources.push_back(SourceJson(source, 2));
    const std::string document = Object(
        {{"verdict", Verdict(findings.ok)},
         {"same_release", findings.sources.size() == 2 ? Flag(findings.sameRelease) : "null"},
         {"sources", Array(sources, 1)}},
        0);
    std::printf("%s\n", document.c_str());
}
