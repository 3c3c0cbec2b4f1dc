// Loopback HTTP/HTTPS test server with fault injection and counters.
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>

namespace testsupport {
namespace fs = std::filesystem;

// Where one response's bytes come from; memory keeps its own reference to the body, so replacing
// or removing the file while a response streams leaves that response intact, while file is read
// chunk by chunk.
struct TestServer::Source {
    std::shared_ptr<const std::string> memory;  // set for files held in memory
    fs::path file;                              // set for files of the directory tree
    std::size_t size = 0;
};

namespace {

// The most a content provider writes in one call.
constexpr std::size_t kChunk = 64 * 1024;

// A task queue that counts the connections the server accepts: httplib hands every accepted
// socket to the queue exactly once.
class CountingQueue : public httplib::TaskQueue {
  public:
    // Eight worker threads serve the accepted connections; counter_ is shared with the server, so
    // connectionCount() reads it without the mutex.
    explicit CountingQueue(std::shared_ptr<std::atomic<int>> counter)
        : counter_(std::move(counter)), pool_(8) {}
    void enqueue(std::function<void()> fn) override {
        ++*counter_;
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    std::shared_ptr<std::atomic<int>> counter_;
    httplib::ThreadPool pool_;
};

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    check(ext != nullptr, value);
    check(X509_add_ext(cert, ext, -1) == 1, value);
    X509_EXTENSION_free(ext);
}

// The server certificate's names: the loopback address, "localhost" and the fixed repository
// hosts, so that a client sent here through a tunnel accepts it under the repository's name.
std::string subjectAltNames() {
    // The loopback address and localhost are always named; repository hosts that are empty or
    // equal to them are skipped, and any other host becomes an IP entry when inet_pton parses it
    // as IPv4 or IPv6 (16 bytes fit either), a DNS entry otherwise.
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& host : repoHostNames()) {
        if (host.empty() || host == "localhost" || host == "127.0.0.1") continue;
        unsigned char addr[16];
        bool isIp = inet_pton(AF_INET, host.c_str(), addr) == 1 ||
                    inet_pton(AF_INET6, host.c_str(), addr) == 1;
        names += (isIp ? ",IP:" : ",DNS:") + host;
    }
    return names;
}

// Makes a certificate for key, signed by issuer (self-signed when issuer is null).
CertPtr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                 long serial) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509* x = cert.get();
    // Version 2 is the zero-based encoding of X.509 v3, which the extensions below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Validity starts an hour back, so a freshly made certificate is already valid for a client
    // whose clock is slightly behind, and it lasts 30 days.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    check(X509_set_pubkey(x, key) == 1, "set_pubkey");
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A null issuer makes the certificate its own issuer, and the context below then takes the
    // certificate itself as issuer, so its authority key identifier names its own key.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    addExt(x, &ctx, NID_subject_key_identifier, "hash");
    addExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
    // The self-signed certificate is a CA that may only sign certificates and CRLs; the signed one
    // is a server leaf that carries the subject alternative names.
    if (issuer == nullptr) {
        addExt(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExt(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExt(x, &ctx, NID_key_usage, "critical,digitalSignature");
        addExt(x, &ctx, NID_ext_key_usage, "serverAuth");
        addExt(x, &ctx, NID_subject_alt_name, subjectAltNames().c_str());
    }
    // Signed with issuerKey when given, otherwise with its own key.
    check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void writePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open pem");
    // A non-null cert writes the certificate, otherwise the private key unencrypted; the file is
    // closed before the check, so a failed write does not leave it open.
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "write pem");
}

bool hasDotDot(const std::string& path) {
    // Whole components are compared, so "/a/../b" is caught but "/a..b" is not.
    for (const auto& part : fs::path(path)) {
        if (part == "..") return true;
    }
    return false;
}

void answerStatus(httplib::Response& res, int status) {
    res.status = status;
    // These answers carry no body; one here would be read as the next response.
    if (status < 200 || status == 204 || status == 304) return;
    res.set_content("error " + std::to_string(status) + "\n", "text/plain");
}

}  // namespace

TestServer::TestServer(Mode mode) : mode_(mode) {
    // The certificates must be in the scratch directory before SSLServer reads server.pem and
    // server.key.
    if (mode_ == Mode::Https) {
        makeCertificates();
        server_ = std::make_unique<httplib::SSLServer>((scratch_ / "server.pem").c_str(),
                                                       (scratch_ / "server.key").c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("test server: invalid setup");
    // Set before listening; each queue gets its own copy of the shared counter, so every accepted
    // connection is counted in connections_.
    server_->new_task_queue = [c = connections_] { return new CountingQueue(c); };
    server_->set_keep_alive_max_count(1000);
    // Idle keep-alive connections close after two seconds, which bounds how long the destructor
    // waits for them.
    server_->set_keep_alive_timeout(2);
    // Every GET path matches ".*" and goes through handle().
    server_->Get(".*",
                 [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // A port of zero or below means the bind failed.
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works on a running server, so wait for the accept loop to start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // If the accept loop has not started within ten seconds, the constructor returns anyway.
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TestServer::~TestServer() {
    {
        // stopping_ is set under the mutex and waiters are woken before stop(), so content
        // providers stalled in serveBody return false and free their worker threads; without this,
        // stop and join could wait on them forever.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void TestServer::makeCertificates() {
    KeyPtr caKey(EVP_EC_gen("P-256"));
    KeyPtr serverKey(EVP_EC_gen("P-256"));
    check(caKey && serverKey, "key generation");
    std::random_device rd;
    // The mask keeps the serial positive within 31 bits, so serial + 1 for the leaf still fits a
    // long.
    long serial = static_cast<long>(rd() & 0x7fffffff);
    CertPtr ca = makeCert(caKey.get(), "veqlpkg test CA", nullptr, nullptr, serial);
    CertPtr leaf = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), serial + 1);
    // ca.pem is what caFile() hands to clients; server.pem and server.key are read by the
    // SSLServer.
    writePem(scratch_ / "ca.pem", ca.get(), nullptr);
    writePem(scratch_ / "server.pem", leaf.get(), nullptr);
    writePem(scratch_ / "server.key", nullptr, serverKey.get());
}

std::string hostWithoutPort(std::string_view authority) {
    // "[::1]:8080" finds ']' at 4 and yields "::1"; without a ']' everything after '[' is kept.
    // Otherwise "host:443" is cut at the first colon, and a host with no colon comes back whole.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        return std::string(
            authority.substr(1, close == std::string_view::npos ? close : close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

std::vector<std::string> repoHostNames() {
    return {hostWithoutPort(VEQLPKG_PROD_HOST), hostWithoutPort(VEQLPKG_VERIFY_HOST),
            hostWithoutPort(VEQLPKG_DEV_HOST)};
}

std::string TestServer::baseUrl() const {
    return std::string(mode_ == Mode::Https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::url(const std::string& path) const { return baseUrl() + path; }

std::string TestServer::caFile() const {
    return mode_ == Mode::Https ? (scratch_ / "ca.pem").string() : std::string();
}

void TestServer::setFile(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    // Stored as a shared pointer to const, so responses already streaming keep using the old body
    // after it is replaced.
    files_[path] = std::make_shared<const std::string>(std::move(body));
}

void TestServer::removeFile(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
}

void TestServer::serveDirectory(const fs::path& root) {
    std::lock_guard lock(mutex_);
    root_ = root;
}

void TestServer::failWith(const std::string& path, std::vector<int> statuses) {
    std::lock_guard lock(mutex_);
    auto& q = statusQueue_[path];
    // Appends, so statuses queued by earlier calls are answered first.
    q.insert(q.end(), statuses.begin(), statuses.end());
}

void TestServer::failAlways(const std::string& path, int status) {
    std::lock_guard lock(mutex_);
    alwaysStatus_[path] = status;
}

void TestServer::cutBodyAfter(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    cutAfter_[path] = bytes;
}

void TestServer::stallBodyAfter(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    stallAfter_[path] = bytes;
    // Resets the release, so bodies that stall from now on wait for a new releaseStalls().
    released_ = false;
}

void TestServer::releaseStalls() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void TestServer::redirect(const std::string& path, int hops) {
    std::lock_guard lock(mutex_);
    redirects_[path] = hops;
}

void TestServer::setHandler(const std::string& path, httplib::Server::Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

void TestServer::clearFaults() {
    std::lock_guard lock(mutex_);
    // Content, handlers, the directory root and counters are kept, and released_ is left as it is.
    statusQueue_.clear();
    alwaysStatus_.clear();
    cutAfter_.clear();
    stallAfter_.clear();
    redirects_.clear();
}

int TestServer::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = perPath_.find(path);
    return it == perPath_.end() ? 0 : it->second;
}

int TestServer::totalRequests() const {
    std::lock_guard lock(mutex_);
    return total_;
}

int TestServer::connectionCount() const { return connections_->load(); }

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

bool TestServer::waitForRequests(const std::string& path, int count,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // handle() notifies changed_ on every request, so the predicate is checked again each time a
    // count moves.
    return changed_.wait_for(lock, timeout, [&] {
        auto it = perPath_.find(path);
        return it != perPath_.end() && it->second >= count;
    });
}

bool TestServer::waitForStall(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stalledNow_ > 0; });
}

// status is written only on failure: a memory file returns without touching it; otherwise nullptr
// comes back with 404, or with 403 for a path that has a ".." component.
std::shared_ptr<TestServer::Source> TestServer::findSource(const std::string& path, int& status) {
    std::lock_guard lock(mutex_);
    auto src = std::make_shared<Source>();
    if (auto it = files_.find(path); it != files_.end()) {
        src->memory = it->second;
        src->size = it->second->size();
        return src;
    }
    status = 404;
    if (!root_) return nullptr;
    if (hasDotDot(path)) {
        status = 403;
        return nullptr;
    }
    // relative_path drops the leading "/", since joining an absolute path would replace root_
    // entirely.
    fs::path file = *root_ / fs::path(path).relative_path();
    std::error_code ec;
    // Directories, missing files and lookup errors all answer 404.
    if (!fs::is_regular_file(file, ec)) return nullptr;
    src->file = file;
    src->size = static_cast<std::size_t>(fs::file_size(file, ec));
    if (ec) return nullptr;
    return src;
}

void TestServer::handle(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    httplib::Server::Handler custom;
    std::optional<int> status;
    {
        std::lock_guard lock(mutex_);
        // Every request is counted and logged under its raw path before anything else, redirect
        // hops and faulted ones included, so "/_r/0/x" counts apart from "/x".
        ++perPath_[req.path];
        ++total_;
        log_.push_back(RecordedRequest{req.method, req.target, req.path, req.headers});
        changed_.notify_all();

        // Redirect chains: /_r/<k>/<path> redirects k more times, then serves <path>.
        if (path.rfind("/_r/", 0) == 0) {
            // "/_r/2/x" gives left 2 and path "/x" and redirects to "/_r/1/x"; "/_r/0/x" falls
            // through, and "/x" is served with its own handler and faults. A prefix with no second
            // slash is served under its full path.
            auto slash = path.find('/', 4);
            if (slash != std::string::npos) {
                int left = std::stoi(path.substr(4, slash - 4));
                path = path.substr(slash);
                if (left > 0) {
                    res.set_redirect("/_r/" + std::to_string(left - 1) + path, 302);
                    return;
                }
            }
        } else if (auto it = redirects_.find(path); it != redirects_.end() && it->second > 0) {
            // redirect("/x", 2) answers "/_r/1/x", then "/_r/0/x", which serves "/x": two 302s in
            // all.
            res.set_redirect("/_r/" + std::to_string(it->second - 1) + path, 302);
            return;
        }

        // A custom handler takes precedence over status faults, and cut and stall faults are never
        // reached for its path.
        if (auto it = handlers_.find(path); it != handlers_.end()) custom = it->second;
        if (!custom) {
            if (auto it = statusQueue_.find(path);
                it != statusQueue_.end() && !it->second.empty()) {
                // Queued statuses are used once each and come before any failAlways status.
                status = it->second.front();
                it->second.pop_front();
            } else if (auto a = alwaysStatus_.find(path); a != alwaysStatus_.end()) {
                status = a->second;
            }
        }
    }
    // The handler runs outside the mutex, so it may block or call back into the server.
    if (custom) {
        custom(req, res);
        return;
    }
    if (status) {
        answerStatus(res, *status);
        return;
    }
    int missing = 404;
    // findSource takes the mutex itself, which is why it runs only after the lock above is
    // released.
    auto src = findSource(path, missing);
    if (!src) {
        answerStatus(res, missing);
        return;
    }
    serveBody(path, src, res);
}

void TestServer::serveBody(const std::string& path, const std::shared_ptr<Source>& src,
                           httplib::Response& res) {
    // none is the largest size_t, so an unset cut or stall never limits the body.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t cut = none;
    std::size_t stall = none;
    {
        std::lock_guard lock(mutex_);
        if (auto it = cutAfter_.find(path); it != cutAfter_.end()) cut = it->second;
        if (auto it = stallAfter_.find(path); it != stallAfter_.end()) stall = it->second;
    }
    res.status = 200;
    // An empty body is sent as plain content, so the provider below only deals with sizes above
    // zero.
    if (src->size == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    std::shared_ptr<std::ifstream> in;
    if (!src->memory) {
        in = std::make_shared<std::ifstream>(src->file, std::ios::binary);
        if (!*in) {
            answerStatus(res, 500);
            return;
        }
    }
    bool stalled = false;
    res.set_content_provider(
        src->size, "application/octet-stream",
        [this, src, in, cut, stall, stalled](std::size_t offset, std::size_t length,
                                             httplib::DataSink& sink) mutable -> bool {
            // With size 1000 and stall 300, offsets below 300 are sent and the call at 300 waits;
            // after release stalled is true, the limit becomes 1000 and the same offset is asked
            // again. With cut 300 the call at 300 returns false instead.
            std::size_t limit = std::min(src->size, cut);
            if (!stalled) limit = std::min(limit, stall);
            if (offset >= limit) {
                if (offset >= cut) return false;  // cut short: httplib drops the connection
                // Waiting is counted in stalledNow_ for waitForStall(); a stop drops the
                // connection rather than sending the rest.
                std::unique_lock lock(mutex_);
                ++stalledNow_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return stopping_ || released_; });
                --stalledNow_;
                if (stopping_) return false;
                stalled = true;
                // Returning true without writing makes httplib ask again at the same offset, now
                // without the stall limit.
                return true;
            }
            // At most one 64 KiB chunk per call, and never past the limit.
            std::size_t n = std::min({length, limit - offset, kChunk});
            if (src->memory) return sink.write(src->memory->data() + offset, n);
            std::string buf(n, '\0');
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buf.data(), static_cast<std::streamsize>(n));
            // A short read, such as from a file that shrank after its size was taken, ends the
            // response.
            if (in->gcount() != static_cast<std::streamsize>(n)) return false;
            return sink.write(buf.data(), n);
        });
}

std::string randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    // Each byte is the low eight bits of one mt19937 draw, so the output depends only on n and
    // seed.
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // Two characters per digest byte, high nibble first.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

}  // namespace testsupport
