// Gzip members made by zlib for tests.
#include "support/gzip_fixture.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace testsupport {

std::string gzipMember(const std::string& content, const std::string& name, int level,
                       bool headerCrc) {
    z_stream zs{};
    // Window bits of 16 + MAX_WBITS make zlib write a gzip header and trailer instead of a zlib
    // one; failures become test failures instead of aborting.
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header h{};
    // deflateSetHeader takes a non-const Bytef pointer, and the copy must live until deflate has
    // written the header.
    std::string nameCopy = name;
    h.name = name.empty() ? Z_NULL : reinterpret_cast<Bytef*>(nameCopy.data());
    h.os = 3;
    h.hcrc = headerCrc ? 1 : 0;
    EXPECT_EQ(deflateSetHeader(&zs, &h), Z_OK);
    // Room for the whole member in one Z_FINISH call: the deflate bound plus the stored name and
    // header extras.
    std::string out(deflateBound(&zs, content.size()) + 64 + name.size(), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace testsupport
