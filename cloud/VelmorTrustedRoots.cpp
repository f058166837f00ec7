// The trusted roots of outgoing TLS: the platform's bundle read once, plus a test authority.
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

struct RootList {
    std::vector<std::string> certificates;
    bool readable = true;
};

struct RootState {
    std::mutex lock;
    std::string bundleFile = VelmorTrustedRoots::kSystemBundleFile;
    std::shared_ptr<const RootList> builtIn;  // null until read
    std::string testAuthority;
};

RootState& State()
{
    static RootState* state = new RootState();  // never destroyed: TLS contexts may outlive exit order
    return *state;
}

// Splits a bundle into its "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----"
// blocks, each kept with its markers so that it parses alone.
void SplitPEM(const std::string& text, std::vector<std::string>& out)
{
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    size_t at = 0;
    for (;;) {
        size_t start = text.find(begin, at);
        if (start == std::string::npos) {
            return;
        }
        size_t stop = text.find(end, start);
        if (stop == std::string::npos) {
            // A block without its end is kept as it is, so that loading it fails visibly.
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, stop + end.size() - start) + "\n");
        at = stop + end.size();
    }
}

std::shared_ptr<const RootList> ReadBundle(const std::string& path)
{
    auto list = std::make_shared<RootList>();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        list->readable = false;
        return list;
    }
    std::stringstream text;
    text << in.rdbuf();
    SplitPEM(text.str(), list->certificates);
    return list;
}

std::shared_ptr<const RootList> BuiltIn(RootState& state)
{
    if (!state.builtIn) {
        state.builtIn = ReadBundle(state.bundleFile);
    }
    return state.builtIn;
}

CStr LastTLSError()
{
    char text[256];
    unsigned long error = ERR_peek_last_error();
    ERR_error_string_n(error, text, sizeof(text));
    ERR_clear_error();
    return CStr(text);
}

}  // namespace

int VelmorTrustedRoots::AddToContext(void* sslContext)
{
    std::shared_ptr<const RootList> builtIn;
    std::vector<std::string> extra;
    std::string bundleFile;
    {
        RootState& state = State();
        std::lock_guard<std::mutex> scope(state.lock);
        builtIn = BuiltIn(state);
        SplitPEM(state.testAuthority, extra);
        bundleFile = state.bundleFile;
    }
    if (!builtIn->readable) {
        VELMOR_DEBUG_PRINT(3, "Unable to read the trusted root certificates from %s", bundleFile.c_str());
        return kBadCertificateFile;
    }

    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    int count = static_cast<int>(builtIn->certificates.size());
    for (int index = 0; index < count + static_cast<int>(extra.size()); ++index) {
        const std::string& pem = index < count ? builtIn->certificates[index] : extra[index - count];
        BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* certificate = memory ? PEM_read_bio_X509(memory, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(memory);
        if (certificate == nullptr) {
            CStr error = LastTLSError();
            VELMOR_DEBUG_PRINT(3, "Error loading cert number %d from ca: %s", index, static_cast<const char*>(error));
            return kBadCertificateFile;
        }
        int added = X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
        if (added != 1) {
            CStr error = LastTLSError();
            VELMOR_DEBUG_PRINT(3, "Error adding cert number %d to stores: %s", index, static_cast<const char*>(error));
            return kBadCertificateFile;
        }
    }
    return 0;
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
    std::lock_guard<std::mutex> scope(state.lock);
    state.testAuthority = pem ? pem : "";
}

void VelmorTrustedRoots::SetBundleFileForTesting(const char* path)
{
    RootState& state = State();
    std::lock_guard<std::mutex> scope(state.lock);
    state.bundleFile = path ? path : kSystemBundleFile;
    state.builtIn.reset();
}
