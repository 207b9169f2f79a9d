// A file of a release on its way into the install folder (platform-free): where it goes,
// and what a passed hash check proved of the contents that wait for it.
//
// The commit's journal records each file's SHA-256, and recovery judges by it: a target
// holds its new contents when its hash is the recorded one. A journal without hashes
// would make recovery judge by names, which a quarantined temporary file fools (the old
// core beside four new files, started as a whole release). So the commit takes only
// PreparedFile, and a PreparedFile cannot be made without VerifiedContents, which only
// PassedHash makes: every road from a download to the commit goes through a hash check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

// Where a release file goes in the folder.
struct WritePlan {
    std::string name;      // exactly as the manifest spells it
    WideString target;     // the file it becomes: the name in the folder, or "<own name>.new"
    WideString temporary;  // target + ".tijdelijk"
    bool own = false;      // the running program's own file, written beside it
};

// The SHA-256 (64 lowercase hex digits) and size of contents whose hash was computed and
// found equal to the signed one.
class VerifiedContents {
  public:
    const std::string& sha256() const { return sha256_; }
    std::uint64_t bytes() const { return bytes_; }

  private:
    VerifiedContents(std::string sha256, std::uint64_t bytes)
        : sha256_(std::move(sha256)), bytes_(bytes) {}
    friend std::optional<VerifiedContents> PassedHash(std::string_view computed,
                                                      std::string_view expected,
                                                      std::uint64_t bytes);
    std::string sha256_;
    std::uint64_t bytes_;
};

// The verified facts of bytes contents whose SHA-256 computed (lowercase hex, as HexLower
// gives it) is expected (as the signed manifest spells it, either case); none when they
// differ or computed is not 64 lowercase hex digits. PassedHash("ab..", "AB..", 9) passes;
// an empty computed hash never does.
inline std::optional<VerifiedContents> PassedHash(std::string_view computed,
                                                  std::string_view expected, std::uint64_t bytes) {
    if (computed.size() != 64 || !EqualsAsciiNoCase(computed, expected))
        return std::nullopt;
    for (char c : computed) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return VerifiedContents(std::string(computed), bytes);
}

// A file of a release in the write phase: its plan, and its new contents waiting whole on
// disk under plan.temporary, with the facts their hash check proved.
struct PreparedFile {
    WritePlan plan;
    VerifiedContents contents;
};
