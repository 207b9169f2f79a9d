// SHA-256 on CNG and lowercase hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/handles.h"
#include "common/types.h"

// The length of a SHA-256 digest.
inline constexpr std::size_t kSha256Bytes = 32;

// Writes the SHA-256 of length bytes at data into digest; false when the provider fails
// (the digest is then not meaningful). length may be 0.
bool Sha256(const void* data, std::uint32_t length, std::uint8_t digest[kSha256Bytes]);

// A SHA-256 over pieces that arrive one after another (a download as it comes in).
// Any failure of the provider sticks: Finish then reports it. Move-only; one thread.
class Sha256Stream {
  public:
    // Starts a new hash; Reset starts it again from nothing.
    Sha256Stream();
    void Reset();
    // Adds length bytes at data (any length, 0 too).
    void Add(const void* data, std::size_t length);
    // The digest of everything added; false when the provider failed at any step. The
    // hash is spent: Reset before adding again.
    bool Finish(std::uint8_t digest[kSha256Bytes]);

  private:
    BcryptAlgorithm algorithm_;
    BcryptHash hash_;
    bool failed_ = false;
};

// The 64 lowercase hex digits of the SHA-256 of a whole file, or empty text when it
// cannot be hashed: missing, a folder, held open for writing by another handle,
// unreadable, or over kFileLimitBytes (common/file_sizes.h, 256 MiB).
std::string FileSha256Hex(const WideString& path);
