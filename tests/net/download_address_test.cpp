// The https-only rule of downloads and the resolution of redirect locations.
#include "net/download.hpp"

#include <gtest/gtest.h>

using namespace tw;

TEST(NetDownload, OnlyHttpsOrLoopbackHttpAddressesAreAccepted) {
  for (const char* ok : {"https://huggingface.co/x", "HTTPS://Example.org:8443/a?b", "http://127.0.0.1:9/x",
                         "http://127.9.9.9/x", "http://localhost/x", "http://[::1]:8080/x"})
    EXPECT_TRUE(net::check_download_address(ok)) << ok;
  for (const char* bad : {"http://example.org/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://10.0.0.1/x",
                          "http://127.0.0.1.example.org/x", "", "not a url"})
    EXPECT_FALSE(net::check_download_address(bad)) << bad;
  EXPECT_EQ(net::check_download_address("http://user:secret@example.org/x").error(),
            "'http://example.org/x' is not an https address");
}

TEST(NetDownload, LocationsResolveAgainstTheAnsweringAddress) {
  const std::string base = "https://hub.example/org/repo/resolve/main/file.bin?x=1";
  EXPECT_EQ(net::resolve_location(base, "https://cdn.example/a/b").value(), "https://cdn.example/a/b");
  EXPECT_EQ(net::resolve_location(base, "/cdn/file.bin").value(), "https://hub.example/cdn/file.bin");
  EXPECT_EQ(net::resolve_location(base, "other.bin").value(), "https://hub.example/org/repo/resolve/main/other.bin");
  EXPECT_EQ(net::resolve_location(base, "//mirror.example/f").value(), "https://mirror.example/f");
}
