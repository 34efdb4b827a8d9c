// Host names of absolute URLs, as the referer check needs them.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

TEST(UrlHostName, HostBetweenSchemeAndPath) {
  EXPECT_EQ(os::UrlHostName("http://example.com/path?q=1"), "example.com");
  EXPECT_EQ(os::UrlHostName("http://example.com"), "example.com");
  EXPECT_EQ(os::UrlHostName("http://example.com?q=http://other.org/"), "example.com");
  EXPECT_EQ(os::UrlHostName("http://example.com#top"), "example.com");
  EXPECT_EQ(os::UrlHostName("svn+ssh://repo.example.org/x"), "repo.example.org");
  EXPECT_EQ(os::UrlHostName("Ftp://Files.Example.ORG/"), "Files.Example.ORG");
}

TEST(UrlHostName, UserPartAndPortAreLeftOut) {
  EXPECT_EQ(os::UrlHostName("http://user:secret@example.com:8080/x"), "example.com");
  EXPECT_EQ(os::UrlHostName("http://a@b@example.com/"), "example.com");
  EXPECT_EQ(os::UrlHostName("http://example.com:/x"), "example.com");
  EXPECT_EQ(os::UrlHostName("http://[::1]:8080/x"), "[::1]");
}

TEST(UrlHostName, EscapesAreDecoded) {
  EXPECT_EQ(os::UrlHostName("http://ex%61mple.com/"), "example.com");
  EXPECT_EQ(os::UrlHostName("http://ex%6"), "ex%6");
  EXPECT_EQ(os::UrlHostName("http://a%zzb/"), "a%zzb");
}

TEST(UrlHostName, NotAnAbsoluteUrl) {
  EXPECT_EQ(os::UrlHostName(nullptr), "");
  EXPECT_EQ(os::UrlHostName(""), "");
  EXPECT_EQ(os::UrlHostName("example.com/path"), "");
  EXPECT_EQ(os::UrlHostName("/path?u=http://example.com/"), "");
  EXPECT_EQ(os::UrlHostName("://example.com/"), "");
  EXPECT_EQ(os::UrlHostName("ht tp://example.com/"), "");
  EXPECT_EQ(os::UrlHostName("http:///path"), "");
  EXPECT_EQ(os::UrlHostName("http://user@/path"), "");
  EXPECT_EQ(os::UrlHostName("http://example.com:80a/"), "");
}

TEST(UrlHostName, LengthLimits) {
  const std::string prefix = "http://example.com/";
  const std::string longest = prefix + std::string(2048 - prefix.size(), 'p');
  EXPECT_EQ(os::UrlHostName(longest.c_str()), "example.com");
  EXPECT_EQ(os::UrlHostName((longest + "p").c_str()), "");
  const std::string host(1024, 'h');
  EXPECT_EQ(os::UrlHostName(("http://" + host + "/").c_str()), host);
  EXPECT_EQ(os::UrlHostName(("http://" + host + "h/").c_str()), "");
  // The limit is on the decoded name.
  const std::string escaped = "http://%41" + std::string(1023, 'h') + "/";
  EXPECT_EQ(os::UrlHostName(escaped.c_str()).size(), 1024u);
}

}  // namespace
