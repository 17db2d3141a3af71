/*
 * Decides whether a certificate is accepted by having OpenSSL build a chain from the contents of
 * three folders. verify starts with refresh, which compares a text listing of the folders with the
 * last one and parses the files again when it differs. Trusted certificates can end a chain, while
 * issuers and the peer's own certificates merely help to build it. A failure is mapped to an OPC
 * UA status, and key usage is checked last. The parsed set is shared between calls without a lock
 * here, so calls must not overlap.
 */
#include "crypto/trust_list.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "crypto/owned.h"

namespace opcua {

namespace {

namespace fs = std::filesystem;

// Larger files are passed over when reading but still show in the listing.
constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;

// "name size mtime" of every regular file, sorted; "!" when unreadable.
std::string listingOf(const std::string& folder) {
    // The marks "-" and "!" cannot be mistaken for files, whose lines hold spaces and end in a
    // newline. An empty folder gives an empty string and so counts as readable.
    if (folder.empty()) return "-";
    std::error_code ec;
    std::vector<std::string> lines;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so that a file vanishing during the walk does not end it.
        std::error_code fileError;
        if (!it->is_regular_file(fileError)) continue;
        auto size = it->file_size(fileError);
        auto time = it->last_write_time(fileError).time_since_epoch().count();
        std::ostringstream line;
        line << it->path().filename().string() << ' ' << size << ' ' << time;
        lines.push_back(line.str());
    }
    if (ec) return "!";
    // Directory order is unspecified; without sorting, unchanged folders could look changed.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + '\n';
    return out;
}

std::vector<std::string> fileContents(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    if (folder.empty()) return out;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileError;
        // On an error file_size returns the largest value of its type, so such a file is skipped
        // here as well.
        if (!it->is_regular_file(fileError) || it->file_size(fileError) > kMaxFileSize) continue;
        std::ifstream in(it->path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// DER first, then PEM; null when neither.
template <class T, class Der, class Pem>
T* parseEither(const std::string& bytes, Der der, Pem pem) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (T* v = der(nullptr, &p, static_cast<long>(bytes.size()))) return v;
    // Reads from the start of `bytes` again, whatever the DER attempt did to p. The PEM readers
    // return the first matching object, so a bundle adds one certificate or list.
    Owned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    return bio ? pem(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

std::vector<CertificatePtr> certificatesIn(const std::string& folder) {
    std::vector<CertificatePtr> out;
    for (const auto& bytes : fileContents(folder)) {
        if (X509* c = parseEither<X509>(bytes, d2i_X509, PEM_read_bio_X509)) out.emplace_back(c);
    }
    return out;
}

// Issued to itself and signed with its own key (whatever its key usage says).
bool selfSigned(X509* cert) {
    // Equal names alone prove nothing, since anyone can write them; the signature shows that the
    // certificate's own key made it.
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0 &&
           X509_verify(cert, X509_get0_pubkey(cert)) == 1;
}

// A self-signed certificate has no issuer to publish a list for it; being in
// the trust folder is its whole standing.
int allowSelfSignedWithoutCrl(int ok, X509_STORE_CTX* ctx) {
    if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL &&
        selfSigned(X509_STORE_CTX_get_current_cert(ctx))) {
        // Clears the recorded error along with returning 1, so that it does not linger as the
        // result. Other errors, such as expiry, keep their verdict.
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    return ok;
}

StatusCode mapError(int error, int depth) {
    // Depth 0 is the certificate being checked and higher depths are its issuers: an expired one
    // at depth 1 gives BadCertificateIssuerTimeInvalid.
    bool issuer = depth > 0;
    switch (error) {
        case X509_V_OK: return status::Good;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
            return issuer ? status::BadCertificateIssuerTimeInvalid : status::BadCertificateTimeInvalid;
        case X509_V_ERR_CERT_REVOKED: return issuer ? status::BadCertificateIssuerRevoked : status::BadCertificateRevoked;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            return issuer ? status::BadCertificateIssuerRevocationUnknown : status::BadCertificateRevocationUnknown;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return status::BadCertificateUntrusted;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return status::BadCertificateIssuerUseNotAllowed;
        default: return status::BadCertificateInvalid;
    }
}

// An application certificate signs and carries keys.
bool usageAllowed(X509* cert) {
    // Needed because X509_get_key_usage sets every bit when the extension is absent, which would
    // pass the test below.
    if (!(X509_get_extension_flags(cert) & EXFLAG_KUSAGE)) return false;
    std::uint32_t usage = X509_get_key_usage(cert);
    return (usage & KU_DIGITAL_SIGNATURE) && (usage & KU_KEY_ENCIPHERMENT);
}

}  // namespace

struct TrustList::Loaded {
    bool trustReadable = false;
    std::vector<CertificatePtr> trusted;
    std::vector<CertificatePtr> issuers;
    std::vector<Owned<X509_CRL>> crls;
};

TrustList::TrustList(CertificateFolders folders) : folders_(std::move(folders)) {}
// Defined here, where Loaded is complete, as the unique_ptr needs to delete it.
TrustList::~TrustList() = default;

void TrustList::refresh() {
    // Listed before the files are read, so a file changed in between differs from the stored
    // listing next time and is read again.
    std::string trust = listingOf(folders_.trust);
    std::string listing = trust + "\n" + listingOf(folders_.issuers) + "\n" + listingOf(folders_.revocation);
    if (loaded_ && listing == listing_) return;
    auto loaded = std::make_unique<Loaded>();
    loaded->trustReadable = trust != "-" && trust != "!";
    loaded->trusted = certificatesIn(folders_.trust);
    loaded->issuers = certificatesIn(folders_.issuers);
    for (const auto& bytes : fileContents(folders_.revocation)) {
        if (X509_CRL* crl = parseEither<X509_CRL>(bytes, d2i_X509_CRL, PEM_read_bio_X509_CRL)) {
            loaded->crls.emplace_back(crl);
        }
    }
    loaded_ = std::move(loaded);
    listing_ = std::move(listing);
}

StatusCode TrustList::verify(const Certificate& certificate, const std::vector<CertificatePtr>& chain) {
    refresh();
    if (!loaded_->trustReadable) return status::BadSecurityChecksFailed;
    Owned<X509_STORE> store(X509_STORE_new());
    Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
    Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx) return status::BadOutOfMemory;
    // The store takes its own references; loaded_ keeps its certificates for later calls.
    for (const auto& c : loaded_->trusted) X509_STORE_add_cert(store.get(), c.get());
    for (const auto& crl : loaded_->crls) X509_STORE_add_crl(store.get(), crl.get());
    // CRL_CHECK asks for a revocation list for the checked certificate, not for its issuers.
    // PARTIAL_CHAIN lets a chain end at a trusted certificate that is not a self-signed root.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_PARTIAL_CHAIN);
    // The stack borrows these pointers: sk_X509_free releases the stack and not the certificates.
    for (const auto& c : loaded_->issuers) sk_X509_push(untrusted.get(), c.get());
    for (const auto& c : chain) sk_X509_push(untrusted.get(), c.get());
    if (X509_STORE_CTX_init(ctx.get(), store.get(), certificate.x509.get(), untrusted.get()) != 1) {
        return status::BadInternalError;
    }
    X509_STORE_CTX_set_verify_cb(ctx.get(), allowSelfSignedWithoutCrl);
    if (X509_verify_cert(ctx.get()) != 1) {
        StatusCode s = mapError(X509_STORE_CTX_get_error(ctx.get()), X509_STORE_CTX_get_error_depth(ctx.get()));
        // Guards against a failed verification that recorded no error, which mapError would turn
        // into Good.
        return isBad(s) ? s : status::BadCertificateInvalid;
    }
    if (!usageAllowed(certificate.x509.get())) return status::BadCertificateUseNotAllowed;
    return status::Good;
}

}  // namespace opcua
