// The per-request helpers (glob search, the referer's host) and the option
// parser, each against a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/matcher.h"
#include "filter/rules.h"
#include "filter/urlsplit.h"

namespace {

TEST(WildcardFind, RunsAreFoundLeftmostInTurn) {
  struct Case {
    std::string text, pattern;
    bool found;
    std::size_t start = 0, length = 0;
  };
  const std::string run(600, 'q');  // no length limit
  const Case cases[] = {
      {"://ads.example.com/ads/x", "ad*.com", true, 3, 15},
      {"://b.example/a", "a*b", false},
      {"xxabcab", "ab*b", true, 2, 5},
      {"://a.example/x", "**example*", true, 5, 7},
      {"abc", "abc", true, 0, 3},
      {"x" + run + "y" + run + "z", run + "*" + run, true, 1, 1201},
      {"", "a", false},
      {"abc", "***", false},
      {"abc", "", false},
      {"abc", "abcd", false},
  };
  for (const Case& c : cases) {
    std::size_t start = 0;
    std::size_t length = 0;
    ASSERT_EQ(vxfilter::WildcardFind(c.text, c.pattern, &start, &length), c.found) << c.pattern;
    EXPECT_EQ(start, c.start) << c.pattern;
    EXPECT_EQ(length, c.length) << c.pattern;
  }
}

// The host name of an absolute URL, and the referer's host the entry checks
// use: lower case, without a leading "www.".
TEST(UrlHostName, AbsoluteUrlsOnly) {
  const std::string prefix = "http://example.com/";
  const std::string longest = prefix + std::string(2048 - prefix.size(), 'p');
  const std::string host(1024, 'h');
  const std::string cases[][3] = {
      {"http://example.com/path?q=1", "example.com", "example.com"},
      {"http://example.com?q=http://other.org/", "example.com", "example.com"},
      {"http://example.com#top", "example.com", "example.com"},
      {"svn+ssh://repo.example.org/x", "repo.example.org", "repo.example.org"},
      {"HTTPS://WWW.Example.COM:8080/", "WWW.Example.COM", "example.com"},
      {"http://user:secret@www.example.com:8080/x", "www.example.com", "example.com"},
      {"http://a@b@example.com/", "example.com", "example.com"},
      {"http://example.com:/x", "example.com", "example.com"},
      {"http://[::1]:8080/x", "[::1]", "[::1]"},
      {"http://wwwexample.com/", "wwwexample.com", "wwwexample.com"},
      {"http://www./", "www.", ""},
      {"http://ex%61mple.com/", "example.com", "example.com"},
      {"http://ex%6", "ex%6", "ex%6"},
      {"http://a%zzb/", "a%zzb", "a%zzb"},
      {"", "", ""},
      {"example.com/path", "", ""},
      {"/path?u=http://example.com/", "", ""},
      {"://example.com/", "", ""},
      {"ht tp://example.com/", "", ""},
      {"http:///path", "", ""},
      {"http://user@/path", "", ""},
      {"http://example.com:80a/", "", ""},
      {longest, "example.com", "example.com"},
      {longest + "p", "", ""},
      {"http://" + host + "/", host, host},
      {"http://" + host + "h/", "", ""},
      {"http://%41" + host.substr(1) + "/", "A" + host.substr(1), "A" + host.substr(1)},  // decoded
  };
  for (const auto& [url, name, referer] : cases) {
    EXPECT_EQ(vxfilter::UrlHostName(url), name) << url;
    EXPECT_EQ(vxfilter::HostOfUrl(url), referer) << url;
  }
}

TEST(RuleOptions, TypeMaskDependsOnTheOrder) {
  const std::pair<const char*, int> cases[] = {
      {"image,script", 3}, {"~image", 62}, {"object", 12}, {"object-subrequest", 12},
      {"~object-subrequest", 51}, {"document", 63}, {"~document", 63}, {"image,~image", 0},
      {"script,~image", 2}, {"~image,script", 62}, {"subdocument,stylesheet", 48},
      {"image,document,script", 2}, {",,image,,popup,elemhide,", 1}, {"popup", 63},
      {"IMAGE", 63}, {"~~image", 63},
  };
  for (const auto& [options, mask] : cases) {
    vxfilter::RuleOptions o;
    vxfilter::ParseOptions(options, o);
    EXPECT_EQ(o.typeMask, mask) << options;
  }
}

}  // namespace
