// Digests taken on the pipe's thread against those taken in place.
#include "util/digest_pipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/test_server.hpp"
#include "util/md5.hpp"

namespace {

std::string md5Of(std::string_view bytes) {
    Md5 md5;
    md5.update(bytes);
    return md5.hex();
}

std::string sha256Of(std::string_view bytes) {
    Sha256 sha256;
    sha256.update(bytes);
    return sha256.hex();
}

}  // namespace

// Streams one after another through one pipe, in pieces smaller and larger than its chunks and
// more than its chunks hold at once: each gets the digests of its own bytes only, also after a
// stream that was begun and never ended, and whichever digests each takes.
TEST(DigestPipe, DigestsEachStreamAsATakenInPlaceDigestWould) {
    const std::string big = testsupport::randomBytes(3 * 1024 * 1024 + 17, 5);
    const std::string small = "abc";
    DigestPipe pipe;

    pipe.begin(StreamDigestKinds::Md5AndSha256);
    for (std::size_t at = 0; at < big.size(); at += 100000)
        pipe.update(std::string_view(big).substr(at, 100000));
    StreamDigests taken = pipe.end();
    EXPECT_EQ(taken.md5, md5Of(big));
    EXPECT_EQ(taken.sha256, sha256Of(big));

    pipe.begin(StreamDigestKinds::Md5);
    pipe.update(big);  // one piece larger than all the chunks together
    pipe.begin(StreamDigestKinds::Md5);
    pipe.update(small);
    taken = pipe.end();
    EXPECT_EQ(taken.md5, md5Of(small));
    EXPECT_EQ(taken.sha256, "");

    // Each digest's thread skips the streams that do not take it.
    pipe.begin(StreamDigestKinds::Sha256);
    pipe.update(big);
    taken = pipe.end();
    EXPECT_EQ(taken.md5, "");
    EXPECT_EQ(taken.sha256, sha256Of(big));
    pipe.begin(StreamDigestKinds::Md5AndSha256);
    pipe.update(small);
    taken = pipe.end();
    EXPECT_EQ(taken.md5, md5Of(small));
    EXPECT_EQ(taken.sha256, sha256Of(small));

    pipe.begin(StreamDigestKinds::Md5AndSha256);
    taken = pipe.end();
    EXPECT_EQ(taken.md5, md5Of(""));
    EXPECT_EQ(taken.sha256, sha256Of(""));
}
