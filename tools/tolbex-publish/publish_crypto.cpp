// OpenSSL 3 behind the publisher's few operations. ECDSA in OpenSSL speaks DER
// (SEQUENCE of two INTEGERs); the installer wants the fixed-width r||s form, so both
// directions convert through ECDSA_SIG.
#include "publish_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/file_sizes.h"
#include "crypto/hex.h"
#include "crypto/public_blob.h"

namespace {

// The width of one P-256 coordinate and of each half of a raw signature.
constexpr std::size_t kCoordinate = kP256CoordinateBytes;

using Bn = Owned<BIGNUM, BN_free>;
using Sig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// BN_bn2binpad left-pads with zeros to exactly kCoordinate bytes and fails when the value does not
// fit. For example, an r with 31 significant bytes is appended as a 00 byte followed by those 31
// bytes.
bool AppendFixed(const BIGNUM* value, Bytes& out) {
    std::uint8_t fixed[kCoordinate];
    if (BN_bn2binpad(value, fixed, kCoordinate) != static_cast<int>(kCoordinate))
        return false;
    out.insert(out.end(), fixed, fixed + kCoordinate);
    return true;
}

// The uncompressed point 04 || X || Y of the blob, as an EVP public key.
Pkey KeyFromBlob(const Bytes& blob) {
    // The blob needs the exact size and the header before any byte is copied.
    if (blob.size() != kPublicBlobBytes ||
        !std::equal(std::begin(kPublicBlobHeader), std::end(kPublicBlobHeader), blob.begin())) {
        return {};
    }
    // 0x04 marks an uncompressed point. The copy fills X and Y exactly when kPublicBlobBytes is
    // the header plus two coordinates.
    std::uint8_t point[1 + 2 * kCoordinate] = {0x04};
    std::copy(blob.begin() + sizeof kPublicBlobHeader, blob.end(), point + 1);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>(SN_X9_62_prime256v1), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
        OSSL_PARAM_construct_end()};
    // The key is built from the parameters above, as a public key only.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
        return {};
    }
    return Pkey(key);
}

// r||s to DER; null when either half is zero (which no valid signature has) or the
// halves cannot be taken over.
Bytes RawToDer(const Bytes& raw) {
    // Both halves are read as big-endian numbers.
    Bn r(BN_bin2bn(raw.data(), kCoordinate, nullptr));
    Bn s(BN_bin2bn(raw.data() + kCoordinate, kCoordinate, nullptr));
    Sig sig(ECDSA_SIG_new());
    if (!r || !s || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get()))
        return {};
    // ECDSA_SIG_set0 took r and s over, so the Bn holders must let go or they would be freed
    // twice. When set0 fails, the holders still free them.
    r.release();
    s.release();
    unsigned char* der = nullptr;
    // i2d_ECDSA_SIG allocates der itself; it is copied out and then freed with OPENSSL_free.
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0)
        return {};
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

// The key type is checked before the group name is asked for. A name that does not fit the 64-byte
// buffer makes the call fail, which counts as not P-256.
bool IsP256(EVP_PKEY* key) {
    char curve[64] = {};
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return false;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                        nullptr)) {
        return false;
    }
    return std::strcmp(curve, SN_X9_62_prime256v1) == 0;
}

// bytes is cleared only once the file is open, so on an open failure the caller's bytes are
// untouched. fread returns 0 both at the end and on an error, and ferror tells the two apart.
bool ReadFileBytes(const std::string& path, Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    bytes.clear();
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

bool WriteFileAtomically(const std::string& path, const Bytes& bytes, unsigned mode, bool exclusive,
                         std::string& error) {
    struct stat existing {};
    if (exclusive && lstat(path.c_str(), &existing) == 0) {
        error = path + " already exists; not overwritten";
        return false;
    }
    // The temporary file sits in the same directory, so the final link or rename stays on one
    // filesystem; mkstemp replaces the six X's with a unique name.
    std::string temp = path + ".tmp-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // The mode is set before any byte is written. A failed or zero-length write ends the loop.
    bool ok = fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // The call comes first in each expression, so fsync and close still run after an earlier
    // failure and the descriptor is always closed.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // link() refuses an existing name, so an exclusive write cannot race a new file in.
    if (ok)
        ok = exclusive ? link(temp.c_str(), path.c_str()) == 0
                       : rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        error = "cannot write " + path + ": " + std::strerror(errno);
    // Always removes the temporary name. After link it is only a second name for path; after
    // rename it is already gone and the call fails without effect; after a failure it removes the
    // partial file.
    unlink(temp.c_str());
    return ok;
}

// A null Pkey when EVP_EC_gen fails.
Pkey GenerateKey() {
    return Pkey(EVP_EC_gen(SN_X9_62_prime256v1));
}

bool PublicBlob(EVP_PKEY* key, Bytes& blob) {
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    // The holders take whichever of x and y were set, even when the second get fails, so neither
    // leaks.
    const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) &&
                     EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    Bn ownX(x), ownY(y);
    if (!got)
        return false;
    // The header, then X and Y, each padded to fixed width.
    blob.assign(std::begin(kPublicBlobHeader), std::end(kPublicBlobHeader));
    return AppendFixed(x, blob) && AppendFixed(y, blob);
}

Digest Sha256Of(const Bytes& bytes) {
    Digest digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// On an init failure the stream is reset to null, so callers see the same null path as when
// allocation fails.
Sha256Stream Sha256Begin() {
    Sha256Stream stream(EVP_MD_CTX_new());
    if (stream && EVP_DigestInit_ex(stream.get(), EVP_sha256(), nullptr) != 1)
        stream.reset();
    return stream;
}

void Sha256Add(EVP_MD_CTX* stream, const void* data, std::size_t size) {
    if (stream)
        EVP_DigestUpdate(stream, data, size);
}

// Gives an all-zero digest for a null stream or a failed finish. After finishing, the context is
// not reused; PieceHasher begins a new stream for each piece.
Digest Sha256Finish(EVP_MD_CTX* stream) {
    Digest digest{};
    unsigned int length = 0;
    if (!stream || EVP_DigestFinal_ex(stream, digest.data(), &length) != 1)
        digest.fill(0);
    return digest;
}

// Splits each part at piece boundaries: each step takes the smaller of what is left of the input
// and the room left in the current piece. For example, with filled_ ten bytes short of
// kHashedPieceBytes and an Add of 25 bytes, 10 bytes close the piece, its digest is pushed, a new
// stream starts, and 15 bytes go into it, leaving filled_ at 15.
void PieceHasher::Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, kHashedPieceBytes - filled_));
        Sha256Add(piece_.get(), bytes, part);
        bytes += part;
        size -= part;
        filled_ += part;
        if (filled_ == kHashedPieceBytes) {
            digests_.push_back(Sha256Finish(piece_.get()));
            piece_ = Sha256Begin();
            filled_ = 0;
        }
    }
}

// A partial piece gets its digest here. With no input at all, the empty piece is hashed so that
// one digest is returned. An exact multiple of the piece size adds nothing, because filled_ is 0
// and digests_ is not empty. The move leaves digests_ unusable, so Finish is called once.
std::vector<Digest> PieceHasher::Finish() {
    if (filled_ > 0 || digests_.empty())
        digests_.push_back(Sha256Finish(piece_.get()));
    return std::move(digests_);
}

// Each digest becomes 64 lowercase hex digits, with no separator.
std::string PieceSha256Text(const std::vector<Digest>& digests) {
    std::string text;
    for (const Digest& digest : digests) text += HexLower(digest.data(), digest.size());
    return text;
}

// The first sign call, with a null buffer, only sets length to the largest DER size. The second
// call writes the signature and lowers length to its real size, and d2i parses just those bytes.
// The digest is signed as given, without hashing it again.
bool SignDigest(EVP_PKEY* key, const Digest& digest, Bytes& raw) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) <= 0) {
        return false;
    }
    Bytes der(length);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) <= 0) {
        return false;
    }
    const unsigned char* cursor = der.data();
    Sig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!sig)
        return false;
    raw.clear();
    return AppendFixed(ECDSA_SIG_get0_r(sig.get()), raw) &&
           AppendFixed(ECDSA_SIG_get0_s(sig.get()), raw);
}

// The size check comes first, so RawToDer always reads 2 * kCoordinate bytes. EVP_PKEY_verify
// returns 1 only for a good signature; 0 and negative values both mean failure, which is why the
// result is compared with 1.
bool VerifyRaw(const Bytes& blob, const Digest& digest, const Bytes& raw) {
    if (raw.size() != 2 * kCoordinate)
        return false;
    Pkey key = KeyFromBlob(blob);
    const Bytes der = RawToDer(raw);
    if (!key || der.empty())
        return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}
