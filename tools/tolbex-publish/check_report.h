// What `check` found, recorded as it goes, so that the same findings print either as the
// lines an operator reads or as the JSON document a monitoring system reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "publish_crypto.h"

// One listed file. sizes is "ok", "differs" (the manifest signs another size),
// "not signed" (no size under this spelling: not checked, as the installer does not) or
// "not checked" (refused before: its name, its download). hash is "ok", "differs" (the
// manifest gives another SHA-256), "no entry" (no sha256 under this spelling) or "not
// checked" (refused before: its name, its download, its size). pieces is "ok" (every 1 MiB
// piece has its piece_sha256), "differs" (a piece has another), "does not fit" (the
// piece_sha256 text is not 64 hex digits for each piece of the signed size), "no entry"
// (none under this spelling) or "not checked" (refused before its hash). wrongPiece is
// set when a piece differs: the first such piece, counted from 0, starts at byte
// wrongPiece * 1 MiB.
struct FileFinding {
    std::string name;
    bool ok = false;
    bool sized = false;  // size is known: the file was read or downloaded whole
    std::uint64_t size = 0;
    bool signedSize = false;  // the manifest gives signedBytes as its size
    std::uint64_t signedBytes = 0;
    const char* sizes = "not checked";
    const char* hash = "not checked";
    const char* pieces = "not checked";
    bool pieceWrong = false;
    std::uint64_t wrongPiece = 0;
    std::string problem;  // empty when ok
};

// One source from its manifest down to its last file.
struct SourceFinding {
    std::string where;  // the base URL or the release folder as shown
    bool remote = false;
    bool reachable = false;  // the server answered the manifest's request; a folder has one
    bool manifestOk = false;
    std::string manifestProblem;
    Bytes manifest;  // its bytes, when they could be had
    bool signatureOk = false;
    int keySlot = 0;  // 1 or 2: the --key the signature verifies under, in the order given
    std::string signatureProblem;
    std::int32_t version = 0;  // as the installer scans it; 0 or less: none
    std::string versionText;   // "3.0.0" for 300
    std::vector<FileFinding> files;
    std::vector<std::string> listProblems;  // refusals of the list as a whole
    bool ok = false;
};

// Both sources' findings and what they add up to; sameRelease only with two sources.
struct CheckFindings {
    std::vector<SourceFinding> sources;
    bool sameRelease = false;
    bool ok = false;
};

// The findings as one JSON document on stdout (its shape: check --help, docs/operators.md).
void PrintCheckJson(const CheckFindings& findings);
