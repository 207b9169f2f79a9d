// The signature file's GET, beside the update run's other fetches; crypto only checks
// the bytes.
#include "update/signature_fetch.h"

#include "crypto/signature_text.h"
#include "net/http_get.h"

std::string FetchSignatureText(const WideString& url, FetchFailure& failure,
                               const std::atomic<bool>* stop) {
    ByteBuffer body;
    std::string text;
    const FetchProgress stopOnly{nullptr, nullptr, stop};
    if (!HttpFetch(url, body, failure, &stopOnly) || !SignatureTextOf(body, text))
        return {};
    return text;
}

std::string FetchSignatureText(const WideString& url) {
    FetchFailure failure;
    return FetchSignatureText(url, failure);
}
