// Byte sinks onto file descriptors.
#include "util/byte_sink.hpp"

Status FdSink::write(std::string_view bytes) {
    if (int err = writeAll(fd_, bytes.data(), bytes.size()); err != 0) {
        return fail(sysError("write", path_, err));
    }
    return {};
}
