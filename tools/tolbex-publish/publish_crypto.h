// The publisher's P-256 primitives on OpenSSL, shared by every subcommand of
// tolbex-publish: creating keys, the installer's public-key blob, and raw
// r||s signatures over a SHA-256 digest exactly as the installer checks them.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "owned.h"

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;

// Reads a whole file; false when it cannot be opened or read.
bool ReadFileBytes(const std::string& path, Bytes& bytes);

// Writes bytes to path through a temporary file beside it and a rename, so a reader never
// sees half a file. mode applies to the new file. With exclusive, an existing path is
// refused (and left alone). On false, error says why.
bool WriteFileAtomically(const std::string& path, const Bytes& bytes, unsigned mode, bool exclusive,
                         std::string& error);

// A new P-256 key pair; null if OpenSSL fails.
Pkey GenerateKey();

// Whether key is an EC key on the P-256 curve (prime256v1).
bool IsP256(EVP_PKEY* key);

// The public blob the installer compiles in (crypto/public_blob.h): "ECS1", 32 as a
// little-endian 32-bit number, then X and Y as 32 bytes big-endian each.
bool PublicBlob(EVP_PKEY* key, Bytes& blob);

// SHA-256 of bytes.
Digest Sha256Of(const Bytes& bytes);

// SHA-256 of bytes that arrive in pieces, so a download need not be held to be hashed:
// Sha256Begin, then Sha256Add for each piece, then Sha256Finish once. A null stream
// (OpenSSL out of memory) takes the pieces and finishes as the all-zero digest, which
// never equals a published hash.
using Sha256Stream = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
Sha256Stream Sha256Begin();
void Sha256Add(EVP_MD_CTX* stream, const void* data, std::size_t size);
Digest Sha256Finish(EVP_MD_CTX* stream);

// The SHA-256 of each kHashedPieceBytes piece (common/file_sizes.h) of bytes that arrive
// in parts: the piece hashes that release signs under "piece_sha256" and check compares.
// Add the parts in order, then Finish once for the digests in order, PieceCount(size) of
// them (a body of no bytes has one, of its empty piece).
class PieceHasher {
  public:
    void Add(const void* data, std::size_t size);
    std::vector<Digest> Finish();

  private:
    Sha256Stream piece_ = Sha256Begin();
    std::uint64_t filled_ = 0;  // bytes of the piece being hashed
    std::vector<Digest> digests_;
};

// The digests as the manifest writes them: lowercase hex, 64 digits each, run together.
std::string PieceSha256Text(const std::vector<Digest>& digests);

// The 64-byte raw signature r||s (each 32 bytes big-endian, left-padded with zeros).
bool SignDigest(EVP_PKEY* key, const Digest& digest, Bytes& raw);

// Checks a 64-byte raw r||s signature of digest under a public blob, as the
// installer does; false for a malformed blob or signature, or a signature that fails.
bool VerifyRaw(const Bytes& blob, const Digest& digest, const Bytes& raw);
