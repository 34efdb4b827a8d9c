// Request targets in their three forms and the host:port splitter, and
// opening or reusing the connection to the server.
#include <chrono>
#include <string>
#include <thread>

#include "http/requesttarget.h"
#include "http_fixture.h"
#include "../support/origin_server.h"

using vxtest::OriginReply;
using vxtest::OriginServer;

TEST(RequestTarget, EachFormIsSplitIntoItsParts) {
  const struct {
    const char* startLine;
    const char* hostField;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* path;
    const char* word;
  } cases[] = {
      // The query is no part of the path the type word comes from.
      {"GET http://adhost/x/b.js?v=1.2 HTTP/1.1", "other", "http", "adhost", 80,
       "/x/b.js?v=1.2", "/x/b.js", "js"},
      {"GET http://h:8080/a HTTP/1.1", "", "http", "h", 8080, "/a", "/a", "unknown"},
      {"GET http://h HTTP/1.1", "", "http", "h", 80, "/", "/", "unknown"},
      {"CONNECT mailhost:443 HTTP/1.1", "", "https", "mailhost", 443, "", "", "unknown"},
      {"connect h HTTP/1.1", "", "https", "h", 80, "", "", "unknown"},
      // A URL inside the query does not make an absolute form.
      {"GET /p?u=http://ads.example/x.gif HTTP/1.1", "site:8080", "http", "site", 8080,
       "/p?u=http://ads.example/x.gif", "/p", "unknown"},
      // Only a four-letter scheme is taken as one.
      {"GET https://h/x.gif HTTP/1.1", "fromfield", "http", "fromfield", 80,
       "https://h/x.gif", "https://h/x.gif", "gif"},
      {"GET /index.html HTTP/1.0", "", "", "localhost", 80, "/index.html", "/index.html", "html"},
  };
  for (const auto& c : cases) {
    const RequestTargetParts parts =
        ParseRequestTarget(std::string(c.startLine) + "\r\n", c.hostField);
    EXPECT_EQ(Text(parts.scheme), c.scheme) << c.startLine;
    EXPECT_EQ(Text(parts.host), c.host) << c.startLine;
    EXPECT_EQ(parts.port, c.port) << c.startLine;
    EXPECT_EQ(Text(parts.requestTarget), c.target) << c.startLine;
    EXPECT_EQ(Text(parts.path), c.path) << c.startLine;
    EXPECT_EQ(Text(parts.typeWord), c.word) << c.startLine;
  }
  const RequestTargetParts last = ParseRequestTarget("GET /index.html HTTP/1.0\r\n", "");
  EXPECT_EQ(Text(last.method), "GET");
  EXPECT_EQ(Text(last.version), "HTTP/1.0");
}

TEST(RequestTarget, StrictSplitRefusesWhatNamesNoOneServer) {
  const struct {
    const char* startLine;
    const char* hostField;  // null: no Host field
    const char* error;      // null: the parts below
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"GET http://h:8080/a.gif?b HTTP/1.1", "other", nullptr, "http", "h", 8080, "/a.gif?b"},
      {"GET HTTP://H:/?q HTTP/1.1", "", nullptr, "HTTP", "H", 80, "/?q"},
      // Any scheme is a scheme; the session serves http alone.
      {"GET https://h/x.gif HTTP/1.1", "h", nullptr, "https", "h", 80, "/x.gif"},
      {"GET /p?u=http://ads.example/ HTTP/1.1", "site:8080", nullptr, "http", "site", 8080,
       "/p?u=http://ads.example/"},
      {"GET /x HTTP/1.0", "[::1]:81", nullptr, "http", "[::1]", 81, "/x"},
      {"CONNECT mail.example:443 HTTP/1.1", "mail.example:443", nullptr, "https", "mail.example",
       443, ""},
      {"GET http://h:74716/ HTTP/1.1", "h", "invalid port", nullptr, nullptr, 0, nullptr},
      {"GET http://h:9180abc/ HTTP/1.1", "h", "invalid port", nullptr, nullptr, 0, nullptr},
      {"GET http://127.0.0.1:9180@evil.example/ HTTP/1.1", "h", "user information in the URL",
       nullptr, nullptr, 0, nullptr},
      {"GET http://h<x>/ HTTP/1.1", "h", "malformed host", nullptr, nullptr, 0, nullptr},
      {"GET http://h/ HTTP/1.1", "a b", "malformed Host field", nullptr, nullptr, 0, nullptr},
      {"GET http:///x HTTP/1.1", "h", "no host", nullptr, nullptr, 0, nullptr},
      {"GET http://h/ HTTP/1.1", nullptr, "no Host field in an HTTP/1.1 request", nullptr, nullptr,
       0, nullptr},
      {"GET /x HTTP/1.0", nullptr, "no Host field", nullptr, nullptr, 0, nullptr},
      {"CONNECT h HTTP/1.1", "h", "CONNECT without a port", nullptr, nullptr, 0, nullptr},
      {"connect h:443 HTTP/1.1", "h", "malformed request target", nullptr, nullptr, 0, nullptr},
      {"GET http://h/a#f HTTP/1.1", "h", "fragment in the request target", nullptr, nullptr, 0,
       nullptr},
      {"GET  / HTTP/1.1", "h", "malformed request line", nullptr, nullptr, 0, nullptr},
      {"GET / HTTP/2.0", "h", "unsupported HTTP version", nullptr, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    const RequestTargetParts parts =
        ParseRequestTarget(std::string(c.startLine) + "\r\n", c.hostField, true);
    EXPECT_STREQ(parts.error, c.error) << c.startLine;
    if (c.error != nullptr) continue;
    EXPECT_EQ(Text(parts.scheme), c.scheme) << c.startLine;
    EXPECT_EQ(Text(parts.host), c.host) << c.startLine;
    EXPECT_EQ(parts.port, c.port) << c.startLine;
    EXPECT_EQ(Text(parts.requestTarget), c.target) << c.startLine;
  }
  // Path and type word come as in the lenient split.
  const RequestTargetParts gif = ParseRequestTarget("GET http://h/a/b.GIF?x HTTP/1.1\r\n", "", true);
  EXPECT_EQ(Text(gif.path), "/a/b.GIF");
  EXPECT_EQ(Text(gif.typeWord), "GIF");
}

TEST(SplitHostPort, StaticFormSplitsAtTheFirstColon) {
  const struct {
    const char* text;
    int port;
    const char* host;
  } cases[] = {{"far.example", 80, "far.example"}, {"far.example:8081", 8081, "far.example"},
               {"far.example:70000", 70000 & 0xFFFF, "far.example"}, {"h:1:2", 1, "h"}};
  for (const auto& c : cases) {
    CStringBuffer host;
    EXPECT_EQ(CHTTPRequest::SplitHostPort(c.text, host), c.port) << c.text;
    EXPECT_EQ(Text(host), c.host) << c.text;
  }
}

// ------------------------------------------------------------ connecting --

class UpstreamConnect : public HttpTest {
 protected:
  bool ConnectTo(TestRequest& r, const char* host, unsigned short port) {
    r.connectHost_ = host;
    r.connectPort_ = port;
    return r.ConnectUpstream();
  }
};

TEST_F(UpstreamConnect, SameHostAndPortReuseTheConnection) {
  OriginServer origin;
  OriginServer other;
  ASSERT_TRUE(origin.IsRunning());
  TestRequest& r = MakeRequest();
  const std::string first = "GET /1 HTTP/1.1\r\nHost: o\r\n\r\n";
  const std::string second = "GET /2 HTTP/1.1\r\nHost: o\r\n\r\n";
  ASSERT_TRUE(ConnectTo(r, "127.0.0.1", origin.Port()));
  ASSERT_EQ(r.SendAll(r.upstreamSocket_, first.data(), static_cast<int>(first.size())),
            static_cast<int>(first.size()));
  ASSERT_EQ(r.ReadHeader(r.upstreamSocket_, false), 0);
  ASSERT_EQ(r.ForwardBody(r.upstreamSocket_, INVALID_SOCKET, r.contentLength_, nullptr), 5);
  const SOCKET kept = r.upstreamSocket_;
  ASSERT_TRUE(ConnectTo(r, "127.0.0.1", origin.Port()));
  EXPECT_EQ(r.upstreamSocket_, kept);
  ASSERT_EQ(r.SendAll(r.upstreamSocket_, second.data(), static_cast<int>(second.size())),
            static_cast<int>(second.size()));
  ASSERT_TRUE(origin.WaitForRequests(2, 2000));
  EXPECT_EQ(origin.ConnectionCount(), 1);
  EXPECT_EQ(origin.Received(0), first + second);
  const std::string tag = Text(r.GetConnectionTag());
  const std::string target = "127.0.0.1:" + std::to_string(origin.Port());
  const std::string log = ProxyLog();
  EXPECT_NE(log.find(tag + "connecting to the host " + target + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(tag + "Connected to " + target + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(tag + "Trying to connect to the same host " + target + "\r\n"),
            std::string::npos);

  // Another host: the old connection is closed, a new one opened.
  ASSERT_TRUE(ConnectTo(r, "localhost", other.Port()));
  EXPECT_TRUE(origin.WaitForPeerClose(0, 2000));
  EXPECT_TRUE(other.WaitForConnections(1, 2000));
  EXPECT_EQ(Text(r.keptHost_), "localhost");
}

TEST_F(UpstreamConnect, ServerThatClosedTheKeptConnectionGetsANewOne) {
  OriginServer origin([](const vxtest::OriginRequest&) { return OriginReply::Hangup(); });
  TestRequest& r = MakeRequest();
  ASSERT_TRUE(ConnectTo(r, "127.0.0.1", origin.Port()));
  const std::string request = "GET / HTTP/1.1\r\nHost: o\r\n\r\n";
  r.SendAll(r.upstreamSocket_, request.data(), static_cast<int>(request.size()));
  ASSERT_TRUE(origin.WaitForRequests(1, 2000));
  ASSERT_GT(os::SelectRead(r.upstreamSocket_, INVALID_SOCKET, 2, 0), 0);  // the hang-up arrived
  ASSERT_TRUE(ConnectTo(r, "127.0.0.1", origin.Port()));
  EXPECT_TRUE(origin.WaitForConnections(2, 2000));
}

TEST_F(UpstreamConnect, RefusedOrUnresolvableHostIsLogged) {
  TestRequest& r = MakeRequest();
  unsigned short port = 0;
  {
    vxtest::LoopbackListener gone;  // a port that was free a moment ago
    port = gone.Port();
  }
  EXPECT_FALSE(ConnectTo(r, "127.0.0.1", port));
  EXPECT_EQ(r.upstreamSocket_, INVALID_SOCKET);
  EXPECT_FALSE(ConnectTo(r, "no-such-host.invalid", 80));
  const std::string log = ProxyLog();
  const std::string tag = Text(r.GetConnectionTag());
  EXPECT_NE(log.find(tag + "Connect failed 127.0.0.1:" + std::to_string(port) + "   "),
            std::string::npos);
  EXPECT_NE(log.find(tag + "Failed to resolve the host to IP no-such-host.invalid:80\r\n"),
            std::string::npos);
}
