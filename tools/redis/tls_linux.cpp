// The native TLS of the link, over OpenSSL. Every call is non-blocking and
// says what it waits for (WANT_READ, WANT_WRITE), which TcpSocket turns
// into what the loop waits on. OpenSSL keeps its reasons in a queue per
// thread, which is emptied before each call so that what it says after is
// about that call.
#include "redis/tls_linux.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

namespace {

// OpenSSL's reason for what failed last, or `otherwise` when it gave none.
std::string openssl_reason(const char* otherwise) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : otherwise;
}

// What a failed call (`why`, from SSL_get_error) means for the user.
std::string failure(const std::string& what, int why) {
    // A server that closes without a close_notify is the common case.
    if (why == SSL_ERROR_ZERO_RETURN || ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return "the server closed the connection";
    if (why == SSL_ERROR_SYSCALL) {
        if (ERR_peek_last_error() == 0 && errno == 0) return "the server closed the connection";
        if (ERR_peek_last_error() == 0) return what + ": " + std::strerror(errno);
    }
    return what + ": " + openssl_reason("no reason given");
}

// The failed check of the server's certificate (`code`, from
// SSL_get_verify_result), for the user.
std::string certificate_fault(long code, const std::string& host) {
    const std::string certificate = "the server's certificate ";
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return certificate + "is not signed by the CA (" + X509_verify_cert_error_string(code) + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return certificate + "does not name " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return certificate + "has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return certificate + "is not valid yet";
    default:
        return certificate + "failed its check: " + X509_verify_cert_error_string(code);
    }
}

// A key file is never asked a passphrase for on the terminal: a key that
// has one fails to load, saying so.
int no_passphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::shared_ptr<const TlsContext> make_tls_context(const TlsSettings& settings, std::string& error) {
    ERR_clear_error();
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) {
        error = "TLS cannot be set up: " + openssl_reason("no reason given");
        return nullptr;
    }
    auto context = std::make_shared<const TlsContext>(made);
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    // A handshake whose chain does not verify fails, and the connection
    // with it: nothing is sent on it (TcpSocket::connected).
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    // A send may take part of what it is given, and be called again with
    // the same bytes at another address (the link's queue grows meanwhile).
    SSL_CTX_set_mode(made, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(made, no_passphrase);
    if (settings.ca_file.empty()) {
        if (SSL_CTX_set_default_verify_paths(made) != 1) {
            error = "the system's trust store cannot be used: " + openssl_reason("no reason given");
            return nullptr;
        }
    } else if (SSL_CTX_load_verify_locations(made, settings.ca_file.c_str(), nullptr) != 1) {
        error = "the CA file " + settings.ca_file + " cannot be used: " + openssl_reason("no certificate in it");
        return nullptr;
    }
    if (!settings.cert_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(made, settings.cert_file.c_str()) != 1) {
            error = "the certificate file " + settings.cert_file + " cannot be used: " + openssl_reason("no certificate in it");
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(made, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            error = "the key file " + settings.key_file + " cannot be used (a key with a passphrase is not taken): " +
                    openssl_reason("no key in it");
            return nullptr;
        }
        if (SSL_CTX_check_private_key(made) != 1) {
            error = "the key file " + settings.key_file + " does not hold the key of " + settings.cert_file;
            return nullptr;
        }
    }
    return context;
}

std::unique_ptr<TlsSession> TlsSession::start(const TlsContext& context, const std::string& host, std::string& error) {
    ERR_clear_error();
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr) {
        error = "TLS cannot be set up: " + openssl_reason("no reason given");
        return nullptr;
    }
    std::unique_ptr<TlsSession> session(new TlsSession(ssl, host));
    // An address is checked against the certificate's IP addresses, a name
    // against its DNS names (no partial wildcards such as w*.example), and
    // only a name goes as SNI.
    unsigned char address[sizeof(in6_addr)];
    bool is_address = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    bool named = is_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                            : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named) {
        error = "TLS cannot check the name " + host + ": " + openssl_reason("no reason given");
        return nullptr;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return session;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

int TlsSession::handshake(int fd, std::string& error) {
    if (done_) return 1;
    if (!attached_) {
        if (SSL_set_fd(ssl_, fd) != 1) {
            error = "TLS cannot be set up: " + openssl_reason("no reason given");
            return -1;
        }
        attached_ = true;
    }
    ERR_clear_error();
    errno = 0;
    int result = SSL_connect(ssl_);
    if (result == 1) {
        // With SSL_VERIFY_PEER (make_tls_context), a handshake ends well
        // only with the chain verified and the name or address matched.
        done_ = true;
        return 1;
    }
    int why = SSL_get_error(ssl_, result);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        handshake_wants_write_ = why == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    long verified = SSL_get_verify_result(ssl_);
    error = verified != X509_V_OK ? certificate_fault(verified, host_) : failure("the TLS handshake failed", why);
    return -1;
}

long TlsSession::send(const char* data, std::size_t size, std::string& error) {
    write_wants_read_ = false;
    if (size == 0) return 0;
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data, size, &written) == 1) return static_cast<long>(written);
    int why = SSL_get_error(ssl_, 0);
    if (why == SSL_ERROR_WANT_WRITE) return 0;
    if (why == SSL_ERROR_WANT_READ) {
        write_wants_read_ = true;
        return 0;
    }
    error = failure("the connection failed", why);
    return -1;
}

// Each SSL_read hands over at most one record; what is left of the records
// already read from the socket would wake no wait, so the reads go on until
// OpenSSL needs more from the socket, or the buffer is full (and the caller
// reads again, socket.h).
long TlsSession::receive(char* buffer, std::size_t size, std::string& error) {
    read_wants_write_ = false;
    std::size_t got = 0;
    while (got < size) {
        ERR_clear_error();
        errno = 0;
        std::size_t count = 0;
        if (SSL_read_ex(ssl_, buffer + got, size - got, &count) == 1) {
            got += count;
            continue;
        }
        int why = SSL_get_error(ssl_, 0);
        if (why == SSL_ERROR_WANT_READ) break;
        if (why == SSL_ERROR_WANT_WRITE) {
            read_wants_write_ = true;
            break;
        }
        error = failure("the connection failed", why);
        return -1;
    }
    return static_cast<long>(got);
}

bool TlsSession::wants_writable(bool sending) const {
    if (!done_) return handshake_wants_write_;
    return read_wants_write_ || (sending && !write_wants_read_);
}
