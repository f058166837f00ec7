// The trusted roots of outgoing TLS: the platform's bundle read and parsed once, plus a test
// authority; each new TLS context gets references to the parsed certificates.
#include "VelmorTrustedRoots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "VelmorDebug.h"

const char* const VelmorTrustedRoots::kSystemBundleFile = "/etc/ssl/certs/ca-certificates.crt";

namespace {

// libcurl's CURLE_SSL_CACERT_BADFILE, without pulling curl into this file.
const int kBadCertificateFile = 77;

// A list of roots, parsed once: each new TLS context only takes references to them.
struct RootList {
    RootList() = default;
    RootList(const RootList&) = delete;
    RootList& operator=(const RootList&) = delete;
    ~RootList()
    {
        for (X509* certificate : certificates) {
            X509_free(certificate);
        }
    }

    std::vector<X509*> certificates;
    bool readable = true;
    // The first certificate that did not parse (its number in the list, -1: none) and why.
    int badIndex = -1;
    std::string badError;
};

struct RootState {
    std::mutex lock;
    std::string bundleFile = VelmorTrustedRoots::kSystemBundleFile;
    std::shared_ptr<const RootList> builtIn;  // null until read
    std::shared_ptr<const RootList> testAuthority = std::make_shared<RootList>();
};

RootState& State()
{
    static RootState* state = new RootState();  // never destroyed: TLS contexts may outlive exit order
    return *state;
}

std::string LastTLSError()
{
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
    ERR_clear_error();
    return text;
}

// Parses the "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----" blocks of a text in
// order; stops at the first that does not parse and records it.
std::shared_ptr<const RootList> ParsePEM(const std::string& text)
{
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    auto list = std::make_shared<RootList>();
    size_t at = 0;
    for (;;) {
        size_t start = text.find(begin, at);
        if (start == std::string::npos) {
            break;
        }
        size_t stop = text.find(end, start);
        // A block without its end is parsed as it is, so that it fails visibly.
        std::string block =
            stop == std::string::npos ? text.substr(start) : text.substr(start, stop + end.size() - start) + "\n";
        BIO* memory = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
        X509* certificate = memory ? PEM_read_bio_X509(memory, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(memory);
        if (certificate == nullptr) {
            list->badIndex = static_cast<int>(list->certificates.size());
            list->badError = LastTLSError();
            break;
        }
        list->certificates.push_back(certificate);
        if (stop == std::string::npos) {
            break;
        }
        at = stop + end.size();
    }
    return list;
}

std::shared_ptr<const RootList> ReadBundle(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        auto list = std::make_shared<RootList>();
        list->readable = false;
        return list;
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParsePEM(text.str());
}

std::shared_ptr<const RootList> BuiltIn(RootState& state)
{
    if (!state.builtIn) {
        state.builtIn = ReadBundle(state.bundleFile);
    }
    return state.builtIn;
}

// Adds one list's roots to the store; first is the number of its first root in the whole list.
int AddList(X509_STORE* store, const RootList& list, int first)
{
    int count = static_cast<int>(list.certificates.size());
    for (int index = 0; index < count; ++index) {
        if (X509_STORE_add_cert(store, list.certificates[index]) != 1) {
            std::string error = LastTLSError();
            VELMOR_DEBUG_PRINT(3, "Error adding cert number %d to stores: %s", first + index, error.c_str());
            return kBadCertificateFile;
        }
    }
    if (list.badIndex >= 0) {
        VELMOR_DEBUG_PRINT(3, "Error loading cert number %d from ca: %s", first + list.badIndex, list.badError.c_str());
        return kBadCertificateFile;
    }
    return 0;
}

}  // namespace

int VelmorTrustedRoots::AddToContext(void* sslContext)
{
    std::shared_ptr<const RootList> builtIn;
    std::shared_ptr<const RootList> extra;
    std::string bundleFile;
    {
        RootState& state = State();
        std::lock_guard<std::mutex> scope(state.lock);
        builtIn = BuiltIn(state);
        extra = state.testAuthority;
        bundleFile = state.bundleFile;
    }
    if (!builtIn->readable) {
        VELMOR_DEBUG_PRINT(3, "Unable to read the trusted root certificates from %s", bundleFile.c_str());
        return kBadCertificateFile;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    int rc = AddList(store, *builtIn, 0);
    if (rc == 0) {
        rc = AddList(store, *extra, static_cast<int>(builtIn->certificates.size()));
    }
    return rc;
}

int VelmorTrustedRoots::BuiltInCount()
{
    RootState& state = State();
    std::lock_guard<std::mutex> scope(state.lock);
    return static_cast<int>(BuiltIn(state)->certificates.size());
}

void VelmorTrustedRoots::SetTestAuthority(const char* pem)
{
    RootState& state = State();
    std::shared_ptr<const RootList> parsed = ParsePEM(pem ? pem : "");
    std::lock_guard<std::mutex> scope(state.lock);
    state.testAuthority = parsed;
}

void VelmorTrustedRoots::SetBundleFileForTesting(const char* path)
{
    RootState& state = State();
    std::lock_guard<std::mutex> scope(state.lock);
    state.bundleFile = path ? path : kSystemBundleFile;
    state.builtIn.reset();
}
