// Byte sinks onto file descriptors and through a digest.
#include "util/byte_sink.hpp"

Status FdSink::write(std::string_view bytes) {
    if (int err = writeAll(fd_, bytes.data(), bytes.size()); err != 0) {
        return fail(sysError("write", path_, err));
    }
    return {};
}

Status DigestingSink::write(std::string_view bytes) {
    if (auto st = out_.write(bytes); !st) return st;
    if (!digest_.update(bytes)) return fail("md5: digest failed");
    return {};
}
