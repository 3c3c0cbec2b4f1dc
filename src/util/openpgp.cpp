// Detached OpenPGP signatures through GPGME: the GnuPG engine does the cryptography; this
// module picks the key, feeds the passphrase, writes the signature atomically and judges what
// the engine reports.
#include "util/openpgp.hpp"

#include <fcntl.h>
#include <gpgme.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "util/dirs.hpp"
#include "util/fd_io.hpp"

namespace {

// --- GPGME plumbing -------------------------------------------------------------------------

// Initialises GPGME once per process. GPGME sets SIGPIPE to be ignored while it initialises;
// the program keeps its own disposition, and the calls into GPGME block SIGPIPE instead
// (SigpipeBlock).
void initGpgmeOnce() {
    // call_once runs the setup in the first caller and makes any concurrent caller wait for it, so
    // the library is initialised once however many threads sign or verify.
    static std::once_flag once;
    std::call_once(once, [] {
        // The SIGPIPE action is saved before initialisation and put back right after it, so the
        // setting GPGME makes does not outlive the call.
        struct sigaction saved {};
        ::sigaction(SIGPIPE, nullptr, &saved);
        // A null argument asks for no minimum version; the call is what initialises the library.
        gpgme_check_version(nullptr);
        ::sigaction(SIGPIPE, &saved, nullptr);
    });
}

// Blocks SIGPIPE in the calling thread while GPGME writes to the pipes of its engine, and
// takes away a SIGPIPE raised meanwhile, so a dying engine gives an error instead of ending
// the program.
class SigpipeBlock {
  public:
    // The previous mask goes into saved_ for the destructor. wasPending_ records a SIGPIPE that
    // was pending before the block, so the destructor consumes only one raised while blocked.
    SigpipeBlock() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    // A SIGPIPE raised while blocked would be delivered as soon as the mask is restored, so it is
    // consumed first. A signal that was already pending is left alone and is delivered as before.
    ~SigpipeBlock() {
        if (!wasPending_) {
            sigset_t pending;
            sigemptyset(&pending);
            ::sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                const timespec none{0, 0};
                // A zero timeout makes sigtimedwait return at once; only EINTR is retried.
                while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
                }
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t saved_{};
    bool wasPending_ = false;
};

// These deleters let each unique_ptr below release its GPGME object on every early return.
struct ContextDeleter {
    void operator()(gpgme_ctx_t ctx) const { gpgme_release(ctx); }
};
struct DataDeleter {
    void operator()(gpgme_data_t data) const { gpgme_data_release(data); }
};
struct KeyDeleter {
    void operator()(gpgme_key_t key) const { gpgme_key_unref(key); }
};
using Context = std::unique_ptr<gpgme_context, ContextDeleter>;
using Data = std::unique_ptr<gpgme_data, DataDeleter>;
using Key = std::unique_ptr<_gpgme_key, KeyDeleter>;

// The zero-initialised buffer holds the message, cut to fit its 256 bytes.
std::string gpgmeText(gpgme_error_t err) {
    char text[256] = "";
    gpgme_strerror_r(err, text, sizeof text);
    return text;
}

// Returns a context for OpenPGP in the GnuPG home (empty: GnuPG's own choice), binary output.
Result<Context> newContext(const std::string& home) {
    // The engine check comes before any context is made, so an unusable gpg is reported as "GnuPG
    // cannot be used" right away.
    initGpgmeOnce();
    if (gpgme_error_t err = gpgme_engine_check_version(GPGME_PROTOCOL_OpenPGP); err != 0)
        return fail("GnuPG cannot be used: " + gpgmeText(err));
    gpgme_ctx_t raw = nullptr;
    if (gpgme_error_t err = gpgme_new(&raw); err != 0)
        return fail("GnuPG cannot be used: " + gpgmeText(err));
    // From here ctx owns the context, so every failure below releases it.
    Context ctx(raw);
    gpgme_error_t err = gpgme_set_protocol(ctx.get(), GPGME_PROTOCOL_OpenPGP);
    // An empty home keeps the engine's default home. The null file name keeps the default gpg
    // program, so only the home directory changes.
    if (err == 0 && !home.empty())
        err = gpgme_ctx_set_engine_info(ctx.get(), GPGME_PROTOCOL_OpenPGP, nullptr, home.c_str());
    if (err != 0) return fail("GnuPG cannot be used: " + gpgmeText(err));
    // Binary output and no text mode make the signature cover the file's bytes exactly as they
    // are. Offline mode and local key listing keep key lookups off the network.
    gpgme_set_armor(ctx.get(), 0);
    gpgme_set_textmode(ctx.get(), 0);
    gpgme_set_offline(ctx.get(), 1);
    gpgme_set_keylist_mode(ctx.get(), GPGME_KEYLIST_MODE_LOCAL);
    return ctx;
}

// Returns a GPGME data object reading or writing the descriptor, which stays the caller's.
Result<Data> dataOnFd(int fd) {
    gpgme_data_t raw = nullptr;
    // The data object does not take the descriptor, so the descriptor's owner has to outlive it;
    // the callers' scopes arrange that.
    if (gpgme_error_t err = gpgme_data_new_from_fd(&raw, fd); err != 0)
        return fail("GnuPG cannot be used: " + gpgmeText(err));
    return Data(raw);
}

// --- Files ----------------------------------------------------------------------------------

// Opens path for reading and returns it when it is a regular file (symbolic links followed);
// a named pipe is never waited on. Errors: the system's "open <path>: <reason>" or
// "<path> is not a regular file".
Result<UniqueFd> openRegularFile(const std::string& path, struct stat* st) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. Once the file is known to be
    // regular, the flag is cleared so reads block as usual.
    UniqueFd fd(openRetrying(path, O_RDONLY | O_NONBLOCK));
    if (!fd.ok()) return fail(sysError("open", path, errno));
    if (::fstat(fd.get(), st) != 0) return fail(sysError("stat", path, errno));
    // fstat on the open descriptor checks the very file that will be read, whatever the path names
    // later.
    if (!S_ISREG(st->st_mode)) return fail(path + " is not a regular file");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(sysError("fcntl", path, errno));
    return fd;
}

// Returns the open passphrase file once it is a regular file only its owner can read.
Result<UniqueFd> openPassphraseFile(const std::string& path) {
    struct stat st {};
    UniqueFd fd(openRetrying(path, O_RDONLY | O_NONBLOCK));
    if (!fd.ok()) return fail(sysError("open passphrase file", path, errno));
    if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat passphrase file", path, errno));
    if (!S_ISREG(st.st_mode)) return fail("passphrase file " + path + " is not a regular file");
    // Any group or other read bit refuses the file: mode 0640 gives "(mode 0640)", while 0600 and
    // 0400 pass. Write and execute bits are not checked.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail("passphrase file " + path + " is readable by group or others (mode " + mode +
                    ")");
    }
    // The descriptor stays non-blocking; for a regular file that flag has no effect on reads.
    return fd;
}

// A string wiped before its memory is given back.
class Secret {
  public:
    Secret() = default;
    ~Secret() { wipe(); }
    // The moved-from string is wiped as well, because a short string's bytes are copied rather
    // than moved and would otherwise remain.
    Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    Secret& operator=(Secret&&) = delete;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    std::string& text() { return text_; }

  private:
    void wipe() {
        ::explicit_bzero(text_.data(), text_.size());
        text_.clear();
    }
    std::string text_;
};

// Returns the first line of the passphrase file without its line break.
Result<Secret> readPassphrase(const std::string& path) {
    auto fd = openPassphraseFile(path);
    if (!fd) return fail(fd.error());
    Secret content;
    std::string& text = content.text();
    // One byte more than the limit. The loop stops once the buffer is full, so a first line of
    // exactly kMaxPassphraseBytes can be told apart from a longer one.
    text.resize(kMaxPassphraseBytes + 1);
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = readSome(fd->get(), text.data() + filled, text.size() - filled);
        if (got < 0) return fail(sysError("read passphrase file", path, errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // resize filled the unread part with zero bytes, so find either lands inside the read bytes or
    // returns npos. npos is not below filled, so the whole content then counts as the line.
    const std::size_t lineEnd = text.find('\n');
    // Example: content "pw\nrest" gives length 2, while kMaxPassphraseBytes + 1 bytes with no line
    // feed give a length over the limit and are refused.
    const std::size_t length = lineEnd < filled ? lineEnd : filled;
    if (length > kMaxPassphraseBytes)
        return fail("passphrase file " + path + ": the first line is longer than " +
                    std::to_string(kMaxPassphraseBytes) + " bytes");
    ::explicit_bzero(text.data() + length, text.size() - length);
    // The bytes after the line were zeroed just before, so the capacity beyond the new size, which
    // wipe does not reach, holds no passphrase.
    text.resize(length);
    return content;
}

// A file created beside the target under a name of its own, removed unless it was renamed.
struct TempBeside {
    std::string path;
    UniqueFd fd;
    // Set once the rename succeeded, so the destructor leaves alone the file that now carries the
    // target's name.
    bool renamed = false;
    TempBeside() = default;
    TempBeside(TempBeside&&) = default;
    TempBeside& operator=(TempBeside&&) = delete;
    // The descriptor is closed before the unlink. path stays empty until an open succeeds, so a
    // failed attempt unlinks nothing.
    ~TempBeside() {
        fd.reset();
        if (!path.empty() && !renamed) ::unlink(path.c_str());
    }
};

Result<TempBeside> createTempBeside(const std::string& target) {
    // random_device seeds a 64-bit Mersenne Twister once, and each attempt draws a suffix below
    // 10^9, giving names such as "<target>.tmp123456789".
    std::random_device seed;
    std::mt19937_64 draw(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        TempBeside temp;
        std::string name = target + ".tmp" + std::to_string(draw() % 1000000000);
        // O_EXCL makes the open fail with EEXIST rather than take over a file that already exists.
        // Only EEXIST leads to another name; any other error ends the search.
        temp.fd = UniqueFd(openRetrying(name, O_RDWR | O_CREAT | O_EXCL, 0666));
        if (temp.fd.ok()) {
            temp.path = std::move(name);
            return temp;
        }
        if (errno != EEXIST) return fail(sysError("open", name, errno));
    }
    // After 100 names that were all taken, the error names the pattern with EEXIST.
    return fail(sysError("open", target + ".tmp*", EEXIST));
}

// Syncs the directory holding path, so a rename in it lasts.
Status syncDirectoryOf(const std::string& path) {
    // Example: "out/x.sig" gives "out", "/x.sig" gives "/", and "x.sig" gives ".".
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    UniqueFd fd(openRetrying(dir, O_RDONLY | O_DIRECTORY));
    if (!fd.ok()) return fail(sysError("open", dir, errno));
    // EINVAL is accepted because some file systems cannot sync a directory; the rename has
    // happened either way.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(sysError("fsync", dir, errno));
    return {};
}

// --- Signing --------------------------------------------------------------------------------

std::string dateText(long seconds) {
    // Formats seconds since the epoch as a UTC date, so 0 gives "1970-01-01". The 16 bytes hold
    // the 10 characters and the terminator.
    const std::time_t t = seconds;
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// Returns why a key cannot make signatures, or empty when it can.
std::string unusableForSigning(gpgme_key_t key) {
    // The checks run in this order, so a key that is both revoked and expired is reported as
    // revoked.
    if (key->revoked) return "the key is revoked";
    if (key->expired) {
        // The date shown is the first subkey's expiry; with no subkey, or an expiry of 0, no date
        // is given.
        const long expires = key->subkeys != nullptr ? key->subkeys->expires : 0;
        return expires > 0 ? "the key expired on " + dateText(expires) : "the key has expired";
    }
    if (key->disabled) return "the key is disabled";
    if (key->invalid) return "the key is not valid";
    if (!key->can_sign) return "the key has no usable signing key or subkey";
    return "";
}

// Returns the one key the name picks among the keys of the context's home that can sign.
Result<Key> findSigningKey(gpgme_ctx_t ctx, const std::string& name, const std::string& home) {
    if (name.empty()) return fail("no key named");
    std::vector<Key> found;
    // The last argument 0 lists all keys matching the name, not only those with a secret part.
    gpgme_error_t err = gpgme_op_keylist_start(ctx, name.c_str(), 0);
    // The loop stops at the first error. GPG_ERR_EOF marks the end of the list, and any other code
    // is reported as a listing failure.
    while (err == 0) {
        gpgme_key_t key = nullptr;
        err = gpgme_op_keylist_next(ctx, &key);
        if (err == 0) found.emplace_back(key);
    }
    (void)gpgme_op_keylist_end(ctx);
    if (gpgme_err_code(err) != GPG_ERR_EOF)
        return fail("listing the keys failed: " + gpgmeText(err));
    if (found.empty())
        return fail(home.empty() ? "no such key in the GnuPG keyring"
                                 : "no such key in the GnuPG keyring of " + home);
    std::vector<Key> usable;
    for (Key& key : found)
        if (unusableForSigning(key.get()).empty()) usable.push_back(std::move(key));
    // When no key can sign, the reason given is that of the first key listed.
    if (usable.empty()) return fail(unusableForSigning(found.front().get()));
    // A name that fits several keys able to sign is refused rather than left to GnuPG's choice.
    // Two keys give "(FPR1, FPR2)".
    if (usable.size() > 1) {
        std::string fingerprints;
        for (const Key& key : usable)
            fingerprints += (fingerprints.empty() ? "" : ", ") + std::string(key->fpr);
        return fail("the name fits more than one key (" + fingerprints +
                    "); give the fingerprint of one");
    }
    return std::move(usable.front());
}

struct PassphraseFeed {
    Secret* passphrase = nullptr;
    bool rejected = false;  // the engine asked again: the passphrase given was wrong
};

// prevWasBad is nonzero when the engine asks again after a wrong passphrase. The passphrase is
// then not sent again: the operation is cancelled, and rejected makes the reason read as a wrong
// passphrase instead of a cancel.
gpgme_error_t feedPassphrase(void* hook, const char* /*uidHint*/, const char* /*info*/,
                             int prevWasBad, int fd) {
    auto* feed = static_cast<PassphraseFeed*>(hook);
    if (prevWasBad != 0) {
        feed->rejected = true;
        return gpg_error(GPG_ERR_CANCELED);
    }
    const std::string& text = feed->passphrase->text();
    // The passphrase goes out followed by a line feed, which ends the line the engine reads.
    if (gpgme_io_writen(fd, text.data(), text.size()) != 0 || gpgme_io_writen(fd, "\n", 1) != 0)
        return gpgme_error_from_syserror();
    return 0;
}

// The first failure GnuPG reported on its status lines ("FAILURE sign <code>", "ERROR <where>
// <code>"): GPGME keeps only "unusable secret key" when the agent cannot be reached.
struct StatusWatch {
    gpgme_error_t failure = 0;
};

gpgme_error_t watchStatus(void* hook, const char* keyword, const char* args) {
    auto* watch = static_cast<StatusWatch*>(hook);
    // Only the first FAILURE or ERROR line is kept; every later status line is ignored.
    if (watch->failure != 0 || keyword == nullptr || args == nullptr) return 0;
    if (std::strcmp(keyword, "FAILURE") != 0 && std::strcmp(keyword, "ERROR") != 0) return 0;
    // The code is the last space-separated field, so "sign 123" gives 123; with no space the whole
    // of args is parsed. Text without digits parses as 0, which leaves failure unset.
    const char* code = std::strrchr(args, ' ');
    watch->failure =
        static_cast<gpgme_error_t>(std::strtoul(code != nullptr ? code + 1 : args, nullptr, 10));
    return 0;
}

// Returns the reason a signing operation failed, in the user's terms.
std::string signingFailure(gpgme_error_t err, const PassphraseFeed& feed, const StatusWatch& watch,
                           const std::optional<std::string>& passphraseFile) {
    // GPGME's code is replaced by the status-line code only when it is one of these two vague
    // codes, so a specific error from GPGME is kept.
    const gpgme_err_code_t general = gpgme_err_code(err);
    if ((general == GPG_ERR_UNUSABLE_SECKEY || general == GPG_ERR_GENERAL) && watch.failure != 0)
        err = watch.failure;
    const gpgme_err_code_t code = gpgme_err_code(err);
    // A rejection takes precedence over the code, which by then is only the cancel that
    // feedPassphrase returned.
    if (feed.rejected || code == GPG_ERR_BAD_PASSPHRASE)
        return passphraseFile ? "wrong passphrase in " + *passphraseFile : "wrong passphrase";
    switch (code) {
        case GPG_ERR_NO_SECKEY:
        case GPG_ERR_UNUSABLE_SECKEY:
            return "the secret key is not available (" + gpgmeText(err) + ")";
        case GPG_ERR_NO_AGENT:
        case GPG_ERR_AGENT:
        case GPG_ERR_ASS_CONNECT_FAILED:
        case GPG_ERR_ASS_GENERAL:
            return "the gpg-agent cannot be reached (" + gpgmeText(err) + ")";
        case GPG_ERR_NO_PIN_ENTRY:
        case GPG_ERR_PIN_ENTRY:
        case GPG_ERR_NO_PASSPHRASE:
        case GPG_ERR_CANCELED:
        case GPG_ERR_FULLY_CANCELED:
            return "the key needs its passphrase and the agent could not ask for it (" +
                   gpgmeText(err) + ")";
        default:
            return gpgmeText(err);
    }
}

// Signs into a temporary file and renames it to the signature path; any failure leaves the
// temporary file removed.
Status signAndReplace(const SignRequest& request) {
    // The passphrase file is read before any context is made, so a bad file fails without touching
    // GnuPG.
    std::optional<Secret> passphrase;
    if (request.passphraseFile) {
        auto read = readPassphrase(*request.passphraseFile);
        if (!read) return fail(read.error());
        passphrase.emplace(std::move(*read));
    }
    auto ctx = newContext(request.gnupgHome);
    if (!ctx) return fail(ctx.error());
    auto key = findSigningKey(ctx->get(), request.key, request.gnupgHome);
    if (!key) return fail(key.error());
    // The one key found is the only signer; without this GnuPG would use its default key.
    if (gpgme_error_t err = gpgme_signers_add(ctx->get(), key->get()); err != 0)
        return fail(gpgmeText(err));

    StatusWatch watch;
    // The callback is set only when the full-status flag is accepted. Otherwise watch stays 0 and
    // signingFailure relies on GPGME's code alone.
    if (gpgme_set_ctx_flag(ctx->get(), "full-status", "1") == 0)
        gpgme_set_status_cb(ctx->get(), watchStatus, &watch);
    PassphraseFeed feed;
    if (passphrase) {
        feed.passphrase = &*passphrase;
        // Loopback mode makes the agent take the passphrase from this process through
        // feedPassphrase. Without a passphrase file the agent uses its own cache or prompt.
        if (gpgme_error_t err = gpgme_set_pinentry_mode(ctx->get(), GPGME_PINENTRY_MODE_LOOPBACK);
            err != 0)
            return fail("loopback passphrase entry is not available: " + gpgmeText(err));
        gpgme_set_passphrase_cb(ctx->get(), feedPassphrase, &feed);
    }

    struct stat st {};
    auto dataFd = openRegularFile(request.dataPath, &st);
    if (!dataFd) return fail(dataFd.error());
    // The temporary file is made only after the data file has opened. From here temp's destructor
    // removes it on every early return.
    auto temp = createTempBeside(request.signaturePath);
    if (!temp) return fail(temp.error());
    {
        auto in = dataOnFd(dataFd->get());
        if (!in) return fail(in.error());
        auto out = dataOnFd(temp->fd.get());
        if (!out) return fail(out.error());
        gpgme_error_t err = 0;
        {
            // The block covers only the call during which GPGME writes to the engine's pipes.
            SigpipeBlock block;
            err = gpgme_op_sign(ctx->get(), in->get(), out->get(), GPGME_SIG_MODE_DETACH);
        }
        // GPGME can return success and still list an invalid signer. That signer's reason, or
        // "unusable secret key" when it gives none, is then treated as the error.
        gpgme_sign_result_t result = gpgme_op_sign_result(ctx->get());
        if (err == 0 && result != nullptr && result->invalid_signers != nullptr)
            err = result->invalid_signers->reason != 0 ? result->invalid_signers->reason
                                                       : gpg_error(GPG_ERR_UNUSABLE_SECKEY);
        if (err != 0) return fail(signingFailure(err, feed, watch, request.passphraseFile));
        // Success has to come with exactly one detached signature; anything else is refused before
        // the file is kept.
        if (result == nullptr || result->signatures == nullptr ||
            result->signatures->next != nullptr ||
            result->signatures->type != GPGME_SIG_MODE_DETACH)
            return fail("GnuPG did not make the one detached signature asked for");
    }
    // Synced before the rename, so the signature path never names a file whose data has not
    // reached the disk.
    if (::fsync(temp->fd.get()) != 0) return fail(sysError("fsync", temp->path, errno));
    if (::fstat(temp->fd.get(), &st) != 0) return fail(sysError("stat", temp->path, errno));
    // An empty output is refused even though GnuPG reported success.
    if (st.st_size == 0) return fail("GnuPG wrote an empty signature");
    // Reported mode counts an EINTR on this close as a failure, so the file is not renamed into
    // place after it.
    if (const int err = temp->fd.close(CloseEintr::Reported); err != 0)
        return fail(sysError("close", temp->path, err));
    if (::rename(temp->path.c_str(), request.signaturePath.c_str()) != 0)
        return fail(sysError("rename", temp->path + " " + request.signaturePath, errno));
    // Set only after a successful rename; if the rename fails, renamed stays false and the
    // destructor unlinks the temporary file.
    temp->renamed = true;
    // The directory sync makes the rename last. If it fails, the error is returned, and
    // signDetached then unlinks the signature path.
    return syncDirectoryOf(request.signaturePath);
}

// --- Verification ---------------------------------------------------------------------------

// A private GnuPG home that starts no agent and trusts every key it holds (the keyring given
// is the trust), removed with everything in it when it goes away.
class PrivateHome {
  public:
    // An empty scratchDir falls back to the system's temporary directory, and to /tmp when that
    // cannot be found.
    static Result<PrivateHome> make(const std::string& scratchDir) {
        std::string parent = scratchDir;
        if (parent.empty()) {
            std::error_code ec;
            parent = std::filesystem::temp_directory_path(ec).string();
            if (ec) parent = "/tmp";
        }
        auto made = makeUniqueDir(parent, "veqlpkg-gnupg-");
        if (!made) return fail(made.error());
        // home owns the new directory from here, so a failure writing gpg.conf removes the
        // directory again.
        PrivateHome home(*made);
        const std::string conf = *made + "/gpg.conf";
        const std::string text = "no-autostart\ntrust-model always\nno-auto-key-retrieve\n";
        // The directory was just made, so an existing gpg.conf is an error rather than something
        // to overwrite.
        UniqueFd fd(openRetrying(conf, O_WRONLY | O_CREAT | O_EXCL, 0600));
        if (!fd.ok()) return fail(sysError("open", conf, errno));
        if (const int err = writeAll(fd.get(), text.data(), text.size()); err != 0)
            return fail(sysError("write", conf, err));
        if (const int err = fd.close(CloseEintr::Reported); err != 0)
            return fail(sysError("close", conf, err));
        return home;
    }
    // The moved-from path is cleared so that only one object removes the tree.
    PrivateHome(PrivateHome&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    PrivateHome& operator=(PrivateHome&&) = delete;
    ~PrivateHome() {
        // Removal errors are dropped, since a destructor has no way to report them.
        if (!path_.empty()) (void)removeTree(path_);
    }
    const std::string& path() const { return path_; }

  private:
    explicit PrivateHome(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Returns the signature file's bytes, or the verdict that ends the check before GnuPG runs.
struct SignatureBytes {
    std::string bytes;
    std::optional<SignatureVerdict> verdict;
};

Result<SignatureBytes> readSignature(const std::string& path) {
    SignatureBytes read;
    UniqueFd fd(openRetrying(path, O_RDONLY | O_NONBLOCK));
    if (!fd.ok()) {
        // A missing file (ENOENT) is a verdict, not an error; any other open failure is an error.
        if (errno != ENOENT) return fail(sysError("open", path, errno));
        read.verdict = SignatureVerdict{SignatureCheck::MissingSignature, "", "", ""};
        return read;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) {
        read.verdict =
            SignatureVerdict{SignatureCheck::NotASignature, "", "", "not a regular file"};
        return read;
    }
    // The size from fstat refuses a large file before any read, and the read below still stops one
    // byte past the limit in case the file grew.
    if (st.st_size > static_cast<off_t>(kMaxSignatureBytes)) {
        read.verdict = SignatureVerdict{SignatureCheck::SignatureTooLarge, "", "", ""};
        return read;
    }
    // Reading into the limit plus one byte tells a file of exactly the limit apart from a larger
    // one.
    read.bytes.resize(kMaxSignatureBytes + 1);
    std::size_t filled = 0;
    while (filled < read.bytes.size()) {
        const ssize_t got =
            readSome(fd.get(), read.bytes.data() + filled, read.bytes.size() - filled);
        if (got < 0) return fail(sysError("read", path, errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    read.bytes.resize(filled);
    // A size over the limit means the file grew after fstat; filled == 0 is an empty regular file.
    if (filled > kMaxSignatureBytes)
        read.verdict = SignatureVerdict{SignatureCheck::SignatureTooLarge, "", "", ""};
    else if (filled == 0)
        read.verdict = SignatureVerdict{SignatureCheck::NotASignature, "", "", "empty file"};
    return read;
}

// Imports the keyring into the context's home; returns a NotAKeyring verdict when nothing of it
// could be imported.
Result<std::optional<SignatureVerdict>> importKeyring(gpgme_ctx_t ctx, const std::string& path) {
    struct stat st {};
    auto fd = openRegularFile(path, &st);
    if (!fd) return fail(fd.error());
    auto data = dataOnFd(fd->get());
    if (!data) return fail(data.error());
    gpgme_error_t err = 0;
    {
        SigpipeBlock block;
        err = gpgme_op_import(ctx, data->get());
    }
    gpgme_import_result_t result = gpgme_op_import_result(ctx);
    // Success needs at least one key actually imported; a file GnuPG accepts but takes no key from
    // still gives a verdict.
    if (err == 0 && result != nullptr && result->imported > 0) return std::nullopt;
    // An error gives GPGME's text. With no error, nothing considered gives "no OpenPGP data", and
    // keys considered with none imported give "no usable public key".
    std::string detail = err != 0                                       ? gpgmeText(err)
                         : result == nullptr || result->considered == 0 ? "no OpenPGP data"
                                                                        : "no usable public key";
    return SignatureVerdict{SignatureCheck::NotAKeyring, "", "", detail};
}

std::string firstUserId(gpgme_key_t key) {
    // Takes the first user id that is neither revoked nor invalid; otherwise the first user id at
    // all, or empty when there is none.
    for (gpgme_user_id_t uid = key->uids; uid != nullptr; uid = uid->next)
        if (!uid->revoked && !uid->invalid && uid->uid != nullptr) return uid->uid;
    return key->uids != nullptr && key->uids->uid != nullptr ? key->uids->uid : "";
}

// Returns whether the subkey fingerprint or key id names this subkey.
bool namesSubkey(gpgme_subkey_t sub, const std::string& issuer) {
    if (sub->fpr != nullptr && issuer == sub->fpr) return true;
    // The issuer may be a full fingerprint or a key id; only an issuer of exactly 16 characters is
    // compared with the key id.
    return sub->keyid != nullptr && issuer.size() == 16 && issuer == sub->keyid;
}

// Judges one signature of the verification result.
SignatureVerdict judge(gpgme_ctx_t ctx, gpgme_signature_t sig) {
    SignatureVerdict verdict;
    // The verdict starts with the issuer as the signature gives it and shows the primary key's
    // fingerprint once the key is found.
    const std::string issuer = sig->fpr != nullptr ? sig->fpr : "";
    verdict.fingerprint = issuer;
    gpgme_key_t rawKey = nullptr;
    Key key;
    // A key that cannot be looked up leaves key empty, and the fingerprint then stays the issuer.
    if (!issuer.empty() && gpgme_get_key(ctx, issuer.c_str(), &rawKey, 0) == 0) key.reset(rawKey);
    gpgme_subkey_t signer = nullptr;
    if (key) {
        verdict.fingerprint = key->fpr != nullptr ? key->fpr : issuer;
        verdict.userId = firstUserId(key.get());
        // If several subkeys match, the last one is kept; signer stays null when none does.
        for (gpgme_subkey_t sub = key->subkeys; sub != nullptr; sub = sub->next)
            if (namesSubkey(sub, issuer)) signer = sub;
    }
    // Any status other than no error settles the verdict here; only a signature GnuPG calls valid
    // goes on to the key checks below.
    switch (gpgme_err_code(sig->status)) {
        case GPG_ERR_NO_ERROR:
            break;
        case GPG_ERR_BAD_SIGNATURE:
            verdict.check = SignatureCheck::BadSignature;
            return verdict;
        case GPG_ERR_NO_PUBKEY:
            verdict.check = SignatureCheck::UnknownKey;
            return verdict;
        case GPG_ERR_KEY_EXPIRED:
            verdict.check = SignatureCheck::KeyExpired;
            return verdict;
        case GPG_ERR_CERT_REVOKED:
            verdict.check = SignatureCheck::KeyRevoked;
            return verdict;
        case GPG_ERR_SIG_EXPIRED:
            verdict.check = SignatureCheck::SignatureExpired;
            return verdict;
        default:
            verdict.check = SignatureCheck::CannotCheck;
            verdict.detail = gpgmeText(sig->status);
            return verdict;
    }
    // GnuPG calls a signature good whose key has since expired or been revoked when the
    // signature is older; neither counts here. The key's own flags cover its subkeys too.
    if (!key || signer == nullptr) {
        // A valid signature whose key or signing subkey is not found among the imported keys is
        // still refused as UnknownKey.
        verdict.check = SignatureCheck::UnknownKey;
    } else if (key->revoked || signer->revoked || (sig->summary & GPGME_SIGSUM_KEY_REVOKED)) {
        // Revocation is tested before expiry, so a key that is both revoked and expired is
        // reported as revoked.
        verdict.check = SignatureCheck::KeyRevoked;
    } else if (key->expired || signer->expired || (sig->summary & GPGME_SIGSUM_KEY_EXPIRED)) {
        verdict.check = SignatureCheck::KeyExpired;
    } else if (sig->summary & GPGME_SIGSUM_SIG_EXPIRED) {
        verdict.check = SignatureCheck::SignatureExpired;
    } else if (sig->wrong_key_usage || !signer->can_sign) {
        // A wrong-usage flag, or a signing subkey without the sign capability, turns a valid
        // signature into CannotCheck.
        verdict.check = SignatureCheck::CannotCheck;
        verdict.detail = "made by a key that is not meant for signing";
    } else {
        verdict.check = SignatureCheck::Ok;
    }
    return verdict;
}

}  // namespace

// Applies the same checks signing uses (it opens, it is a regular file, group and others cannot
// read it), so a bad file is found before any work starts.
Status checkPassphraseFile(const std::string& path) {
    auto fd = openPassphraseFile(path);
    if (!fd) return fail(fd.error());
    return {};
}

Status signDetached(const SignRequest& request) {
    Status signedNow = signAndReplace(request);
    if (signedNow) return {};
    // The signing error is prefixed with the data file and key. An unlink failure other than
    // ENOENT is added after it, so both failures are reported.
    std::string text =
        "signing " + request.dataPath + " with key " + request.key + ": " + signedNow.error().text;
    // An older signature is of an older file: it must not stay beside the new one.
    if (::unlink(request.signaturePath.c_str()) != 0 && errno != ENOENT)
        text += "; the older " + sysError("unlink", request.signaturePath, errno).text;
    return fail(text);
}

Result<SignatureVerdict> verifyDetached(const VerifyRequest& request) {
    // The cheap checks run first: the signature file, then the data file, then the private home
    // and the keyring import. Any verdict among them returns before GnuPG verifies.
    auto signature = readSignature(request.signaturePath);
    if (!signature) return fail(signature.error());
    if (signature->verdict) return *signature->verdict;
    struct stat st {};
    auto dataFd = openRegularFile(request.dataPath, &st);
    if (!dataFd) return fail(dataFd.error());

    // Declared before ctx, so the context is released before the home directory is removed on
    // return.
    auto home = PrivateHome::make(request.scratchDir);
    if (!home) return fail(home.error());
    auto ctx = newContext(home->path());
    if (!ctx) return fail(ctx.error());
    auto imported = importKeyring(ctx->get(), request.keyringPath);
    if (!imported) return fail(imported.error());
    if (*imported) return **imported;

    gpgme_data_t rawSig = nullptr;
    // Copy flag 0 lets GPGME use the bytes where they are, so signature has to outlive sigData;
    // the declaration order guarantees that.
    if (gpgme_error_t err =
            gpgme_data_new_from_mem(&rawSig, signature->bytes.data(), signature->bytes.size(), 0);
        err != 0)
        return fail("GnuPG cannot be used: " + gpgmeText(err));
    Data sigData(rawSig);
    auto signedText = dataOnFd(dataFd->get());
    if (!signedText) return fail(signedText.error());
    gpgme_error_t err = 0;
    {
        SigpipeBlock block;
        // The null plain-text argument selects detached verification, with the signed file's bytes
        // in the second data object.
        err = gpgme_op_verify(ctx->get(), sigData.get(), signedText->get(), nullptr);
    }
    gpgme_verify_result_t result = gpgme_op_verify_result(ctx->get());
    // No error but no signatures listed still counts as not a signature.
    const bool noSignature = result == nullptr || result->signatures == nullptr;
    if (err != 0 || noSignature) {
        const gpgme_err_code_t code = gpgme_err_code(err);
        // Errors meaning the bytes are not OpenPGP data give NotASignature; any other error gives
        // CannotCheck.
        if (noSignature || code == GPG_ERR_NO_DATA || code == GPG_ERR_BAD_DATA ||
            code == GPG_ERR_INV_PACKET)
            return SignatureVerdict{SignatureCheck::NotASignature, "", "",
                                    err != 0 ? gpgmeText(err) : ""};
        return SignatureVerdict{SignatureCheck::CannotCheck, "", "", gpgmeText(err)};
    }
    std::optional<SignatureVerdict> good;
    std::optional<SignatureVerdict> first;
    // A bad signature decides at once. Otherwise the first good verdict wins, or failing that the
    // first verdict. Example: UnknownKey followed by Ok gives Ok.
    for (gpgme_signature_t sig = result->signatures; sig != nullptr; sig = sig->next) {
        SignatureVerdict verdict = judge(ctx->get(), sig);
        if (verdict.check == SignatureCheck::BadSignature) return verdict;
        if (verdict.ok() && !good) good = verdict;
        if (!first) first = verdict;
    }
    return good ? *good : *first;
}

// The key part appears only with a fingerprint, as " (key FPR, Name)"; the detail part only for
// the verdicts that print it.
std::string describeVerdict(const SignatureVerdict& verdict) {
    std::string key;
    if (!verdict.fingerprint.empty()) {
        key = " (key " + verdict.fingerprint;
        if (!verdict.userId.empty()) key += ", " + verdict.userId;
        key += ")";
    }
    const std::string detail = verdict.detail.empty() ? "" : " (" + verdict.detail + ")";
    switch (verdict.check) {
        case SignatureCheck::Ok:
            return "ok" + key;
        case SignatureCheck::MissingSignature:
            return "missing signature";
        case SignatureCheck::NotASignature:
            return "not an OpenPGP signature" + detail;
        case SignatureCheck::SignatureTooLarge:
            // The limit is shown in whole KiB, rounded down by integer division.
            return "signature file larger than " + std::to_string(kMaxSignatureBytes / 1024) +
                   " KiB";
        case SignatureCheck::BadSignature:
            return "bad signature" + key;
        case SignatureCheck::UnknownKey:
            return "key not in the keyring" + key;
        case SignatureCheck::KeyExpired:
            return "key expired" + key;
        case SignatureCheck::KeyRevoked:
            return "key revoked" + key;
        case SignatureCheck::SignatureExpired:
            return "signature expired" + key;
        case SignatureCheck::NotAKeyring:
            return "the keyring holds no OpenPGP public key" + detail;
        case SignatureCheck::CannotCheck:
            return "signature cannot be checked" + detail;
    }
    // Reached only for a check value outside the listed cases.
    return "signature cannot be checked";
}
