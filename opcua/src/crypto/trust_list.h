#pragma once
// Checks client certificates against three folders: trusted certificates
// (self-signed application certificates or CAs), issuer certificates (CAs
// that may complete a chain but are not trusted themselves) and revocation
// lists. Files are DER or PEM. The folders are read again whenever their
// listing (names, sizes, modification times) changes, so that a certificate
// copied into the trust folder counts without a restart.
//
// Fail closed: without a trust folder, or when it cannot be read, every
// certificate is refused. Used under the server's exclusive state lock only.

#include <string>
#include <vector>

#include "crypto/primitives.h"
#include "opcua/security.h"

namespace opcua {

class TrustList {
public:
    explicit TrustList(CertificateFolders folders);
    ~TrustList();
    TrustList(const TrustList&) = delete;
    TrustList& operator=(const TrustList&) = delete;

    // Good, or the reason the certificate is refused: BadCertificateUntrusted,
    // BadCertificateTimeInvalid, BadCertificateRevoked,
    // BadCertificateRevocationUnknown, BadCertificateUseNotAllowed,
    // BadCertificateInvalid, or BadSecurityChecksFailed when the trust folder
    // is missing or unreadable. `chain`: further certificates the peer sent.
    StatusCode verify(const Certificate& certificate, const std::vector<CertificatePtr>& chain);

private:
    struct Loaded;
    void refresh();

    CertificateFolders folders_;
    std::string listing_;  // what the folders held when last read
    std::unique_ptr<Loaded> loaded_;
};

}  // namespace opcua
