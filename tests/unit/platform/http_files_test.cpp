/*
 * Sends hand-written HTTP/1.1 request text to servers built around the file server, the redirect
 * helper, the router and the request dumper, and compares the parsed answers with expected ones.
 * The file server tests build a Site, a temporary web root with its own server, and then walk a
 * table inside one coroutine, one request per row. Checks inside coroutines are EXPECT, since a
 * fatal ASSERT expands to a plain return, which a coroutine may not contain. Content sniffing is
 * also called directly on byte strings, without a server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "http_test_support.h"
#include "platform/http/file_server.h"
#include "platform/http/redirect.h"
#include "platform/http/request_dump.h"
#include "platform/http/router.h"
#include "platform/http/sniff.h"
#include "support/file_util.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace quelt::platform::http {
namespace {

using namespace testing;
using quelt::testing::RunAsync;
using quelt::testing::TempDir;
using quelt::testing::WriteAll;
namespace fs = std::filesystem;

// `extra` holds whole header lines, each with its own CRLF. The CRLF added last is the blank line
// that ends the head, so an empty `extra` still gives a complete request.
std::string get(std::string path, std::string extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n";
}

// A web root: index at the top, a folder without index, a text file of known time and size.
struct Site {
  Site() {
    WriteAll(dir / "index.html", "<p>home</p>");
    fs::create_directories(dir / "docs" / "sub");
    // The listing has to show this name as a&lt;b&gt;.txt in the text and as a%3Cb%3E.txt in the
    // link.
    WriteAll(dir / "docs" / "a<b>.txt", "tiny");
    // Bare in a link, the ? would start a query and the # a fragment, so the link must read
    // q%3Fx%23y while the text stays as it is.
    WriteAll(dir / "docs" / "q?x#y", "odd");
    // With no extension to go by, the type of this file and of blob has to come from their bytes.
    WriteAll(dir / "docs" / "noext", "plain words\n");
    WriteAll(dir / "docs" / "blob", std::string("\x01\x02\x03", 3));
    // Every byte equals its own offset, so the body of a range answer shows which positions were
    // sent.
    WriteAll(dir / "digits.txt", "0123456789");
    struct utimbuf times {
      784111777, 784111777
    };  // Sun, 06 Nov 1994 08:49:37 GMT
    // HTTP dates count whole seconds, and so does utimbuf; the conditional requests below compare
    // with this exact time.
    utime((dir / "digits.txt").c_str(), &times);
    fs::create_directories(dir / ".." / "outside-secret");
  }
  // Members are initialised in this order and the server's initialiser reads dir.path(), so dir
  // has to stay first. The constructor body writes the files after the FileServer exists, so they
  // are found when a request comes, not when it is built.
  TempDir dir;
  std::shared_ptr<Server> server = ServerFor(std::make_shared<FileServer>(dir.path()));
};

TEST(FileServer, FoldersIndexesAndRedirects) {
  Site site;
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    struct Case {
      std::string path;
      int status;
      std::string location;
      std::string bodyPart;
    };
    // Locations are relative to the request path: docs/ seen from /docs is /docs/, ./ seen from
    // /index.html is /, and ../digits.txt seen from /digits.txt/ is /digits.txt. The query has to
    // survive the added slash.
    const std::vector<Case> cases = {
        {"/", 200, "", "<p>home</p>"},
        {"/index.html", 301, "./", ""},
        {"/docs", 301, "docs/", ""},
        {"/docs?x=1", 301, "docs/?x=1", ""},
        {"/digits.txt/", 301, "../digits.txt", ""},
        {"/missing", 404, "", "404 page not found\n"},
        // The listing: sorted, folders with a slash, names escaped in text and links.
        {"/docs/", 200, "",
         "<pre>\n<a href=\"a%3Cb%3E.txt\">a&lt;b&gt;.txt</a>\n<a href=\"blob\">blob</a>\n"
         "<a href=\"noext\">noext</a>\n<a href=\"q%3Fx%23y\">q?x#y</a>\n"
         "<a href=\"sub/\">sub/</a>\n</pre>\n"},
    };
    for (const auto& c : cases) {
      auto r = co_await RoundTrip(ex, site.server, get(c.path));
      EXPECT_EQ(r.result_int(), c.status) << c.path;
      // An absent field reads as an empty string, so the rows without a location also check that
      // none was sent.
      EXPECT_EQ(r[beast::http::field::location], c.location) << c.path;
      // Searching for an empty string succeeds at position 0, so rows with an empty bodyPart
      // accept whatever body comes.
      EXPECT_NE(r.body().find(c.bodyPart), std::string::npos) << c.path << ": " << r.body();
    }
  });
}

TEST(FileServer, TraversalNeverLeavesTheRoot) {
  Site site;
  // Lies beside the root, outside what the site's own directory holds, hence the removal at the
  // end.
  WriteAll(site.dir.path().parent_path() / "outside.txt", "secret");
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    // The targets climb with plain dots, with encoded slashes (%2f) and with encoded dots (%2e);
    // the last two add a zero byte and bytes that are not valid UTF-8.
    for (std::string target : {"/../outside.txt", "/docs/../../outside.txt", "/..%2foutside.txt",
                               "/docs%2f..%2f..%2foutside.txt", "/%2e%2e/outside.txt",
                               "/digits.txt%00", "/%ff%fe/../../outside.txt"}) {
      auto r = co_await RoundTrip(ex, site.server, get(target));
      EXPECT_EQ(r.body().find("secret"), std::string::npos) << target;
      // Either answer will do: not found, or a redirect to a cleaned path.
      EXPECT_TRUE(r.result_int() == 404 || r.result_int() == 301) << target << r.result_int();
    }
  });
  fs::remove(site.dir.path().parent_path() / "outside.txt");
}

TEST(FileServer, ContentTypes) {
  Site site;
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    struct Case {
      std::string path, type;
    };
    for (const Case& c : std::vector<Case>{{"/digits.txt", "text/plain; charset=utf-8"},
                                           {"/docs/noext", "text/plain; charset=utf-8"},
                                           {"/docs/blob", "application/octet-stream"},
                                           {"/index.html", ""}}) {
      if (c.type.empty()) continue;
      auto r = co_await RoundTrip(ex, site.server, get(c.path));
      EXPECT_EQ(r[beast::http::field::content_type], c.type) << c.path;
    }
  });
  // Blanks before the markup do not hide it from the sniffer.
  EXPECT_EQ(DetectContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(DetectContentType("%PDF-1.4"), "application/pdf");
  EXPECT_EQ(DetectContentType("<?xml version"), "text/xml; charset=utf-8");
  // The literal is split because a hex escape takes in all hex digits that follow, and the f of
  // ftyp is one. The explicit length of 24 (4 + 8 + 4 + 8 bytes) is needed because the text starts
  // with zero bytes.
  EXPECT_EQ(DetectContentType(std::string("\0\0\0\x18"
                                          "ftypmp42\0\0\0\0mp42isom",
                                          24)),
            "video/mp4");
  EXPECT_EQ(DetectContentType(""), "text/plain; charset=utf-8");
}

TEST(FileServer, ByteRanges) {
  Site site;
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    struct Case {
      std::string range;
      int status;
      std::string contentRange, body;
    };
    const std::vector<Case> cases = {
        {"bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},
        {"bytes=8-", 206, "bytes 8-9/10", "89"},
        {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
        {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
        {"bytes=5-2", 416, "", "invalid range\n"},
        {"items=1-2", 416, "", "invalid range\n"},
        {"bytes=0-9,0-9", 200, "", "0123456789"},  // more than the file: ranges ignored
    };
    for (const auto& c : cases) {
      auto r =
          co_await RoundTrip(ex, site.server, get("/digits.txt", "Range: " + c.range + "\r\n"));
      EXPECT_EQ(r.result_int(), c.status) << c.range;
      EXPECT_EQ(r[beast::http::field::content_range], c.contentRange) << c.range;
      EXPECT_EQ(r.body(), c.body) << c.range;
    }
    // Two ranges: a multipart answer with the exact length announced.
    auto r = co_await RoundTrip(ex, site.server, get("/digits.txt", "Range: bytes=0-1,8-9\r\n"));
    EXPECT_EQ(r.result_int(), 206);
    std::string type(r[beast::http::field::content_type]);
    EXPECT_TRUE(type.starts_with("multipart/byteranges; boundary="));
    // The server picks the boundary, so the expected body is built from the one it announced.
    std::string b = type.substr(type.find('=') + 1);
    EXPECT_EQ(r.body(), "--" + b +
                            "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n01\r\n--" +
                            b +
                            "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n89\r\n--" +
                            b + "--\r\n");
    // The length has to count the part heads and the closing boundary, not just the 4 bytes of
    // file data.
    EXPECT_EQ(r[beast::http::field::content_length], std::to_string(r.body().size()));
  });
}

TEST(FileServer, ConditionalRequests) {
  Site site;
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    // The time Site gives digits.txt; the other two lie one day to either side.
    const std::string mod = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string later = "Mon, 07 Nov 1994 08:49:37 GMT";
    const std::string earlier = "Sat, 05 Nov 1994 08:49:37 GMT";
    struct Case {
      std::string headers;
      int status;
      std::string body;
    };
    // The second to fourth rows show that an earlier date yields the file and that the two older
    // HTTP date forms are read too, the year 94 as 1994. If-None-Match outranks If-Modified-Since:
    // the tag does not match, so the file is sent although its date alone would give 304. If-Range
    // keeps the range only when its date is the file's own; otherwise the whole file comes with
    // 200.
    const std::vector<Case> cases = {
        {"If-Modified-Since: " + mod + "\r\n", 304, ""},
        {"If-Modified-Since: " + earlier + "\r\n", 200, "0123456789"},
        {"If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n", 304, ""},
        {"If-Modified-Since: Sun Nov  6 08:49:37 1994\r\n", 304, ""},
        {"If-Unmodified-Since: " + earlier + "\r\n", 412, ""},
        {"If-Unmodified-Since: " + later + "\r\n", 200, "0123456789"},
        {"If-None-Match: \"x\"\r\nIf-Modified-Since: " + mod + "\r\n", 200, "0123456789"},
        {"If-None-Match: *\r\n", 304, ""},
        {"If-Match: \"x\"\r\n", 412, ""},
        {"Range: bytes=0-1\r\nIf-Range: " + mod + "\r\n", 206, "01"},
        {"Range: bytes=0-1\r\nIf-Range: " + earlier + "\r\n", 200, "0123456789"},
        {"Range: bytes=0-1\r\nIf-Range: \"etag\"\r\n", 200, "0123456789"},
    };
    for (const auto& c : cases) {
      auto r = co_await RoundTrip(ex, site.server, get("/digits.txt", c.headers));
      EXPECT_EQ(r.result_int(), c.status) << c.headers;
      EXPECT_EQ(r.body(), c.body) << c.headers;
    }
    auto r = co_await RoundTrip(ex, site.server, get("/digits.txt"));
    EXPECT_EQ(r[beast::http::field::last_modified], mod);
    EXPECT_EQ(r[beast::http::field::accept_ranges], "bytes");
    // A HEAD answer announces the length that a GET would send.
    auto head = co_await RoundTrip(ex, site.server, "HEAD /digits.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(head[beast::http::field::content_length], "10");
  });
}

TEST(Redirect, LocationsBodiesAndRouterCleaning) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    struct Case {
      std::string method, path, to;
      int code;
      std::string location, body;
    };
    // From /a/b the target c becomes /a/c, and ../x/?q=1 becomes /x/?q=1 with its last slash and
    // query kept. A full URL passes unchanged. In the last row the non-ASCII bytes are
    // percent-encoded and CR and LF each turn into a space, so the text behind them stays inside
    // Location.
    const std::vector<Case> cases = {
        {"GET", "/a/b", "c", 302, "/a/c", "<a href=\"/a/c\">Found</a>.\n\n"},
        {"GET", "/a/b", "../x/?q=1", 301, "/x/?q=1",
         "<a href=\"/x/?q=1\">Moved Permanently</a>.\n\n"},
        {"GET", "/a/", "https://other.example/p?x", 307, "https://other.example/p?x",
         "<a href=\"https://other.example/p?x\">Temporary Redirect</a>.\n\n"},
        {"HEAD", "/a", "/b\"c", 301, "/b\"c", ""},
        {"POST", "/a", "/b", 303, "/b", ""},
        {"GET", "/", "/\xc3\xa9t\xc3\xa9\r\nX: y", 302, "/%C3%A9t%C3%A9  X: y", ""},
    };
    for (const auto& c : cases) {
      auto server = NewServer([&](ResponseWriter& w, Request& r) -> awaitable<void> {
        co_await Redirect(w, r, c.to, c.code);
      });
      auto r = co_await RoundTrip(ex, server,
                                  c.method + " " + c.path + " HTTP/1.1\r\nHost: a\r\n" +
                                      (c.method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n");
      EXPECT_EQ(r.result_int(), c.code);
      EXPECT_EQ(r[beast::http::field::location], c.location) << c.to;
      // An empty expected body means "not compared" here.
      if (!c.body.empty()) {
        EXPECT_EQ(r.body(), c.body);
      }
      EXPECT_EQ(r[beast::http::field::content_type],
                c.method == "POST" ? "" : "text/html; charset=utf-8");
      // Had the line break in the last target gone out as it stands, X would have come back as a
      // field of its own.
      EXPECT_EQ(r.find("X"), r.end());
    }

    // Both patterns end in a slash and so cover whole subtrees; /api/v1 fits both and the longer
    // one wins.
    auto mux = std::make_shared<ServeMux>();
    mux->Handle("/", MakeHandler([](ResponseWriter& w, Request& r) -> awaitable<void> {
                  co_await w.Write("root:" + r.path);
                }));
    mux->Handle("/api/", MakeHandler([](ResponseWriter& w, Request& r) -> awaitable<void> {
                  co_await w.Write("api:" + r.path);
                }));
    auto server = ServerFor(mux);
    struct Route {
      std::string target;
      int status;
      std::string result;  // body or Location
    };
    // A path that is not in clean form is redirected before a handler runs: //a/../b becomes /b,
    // and the query and a final slash are kept. /api is sent on to /api/ although the root pattern
    // would match it too.
    for (const Route& c : std::vector<Route>{
             {"//a/../b", 301, "/b"},
             {"/x/./y?k=v", 301, "/x/y?k=v"},
             {"/a//b/", 301, "/a/b/"},
             {"/x/.", 301, "/x"},
             {"/x/..", 301, "/"},
             {"/api/v1/", 200, "api:/api/v1/"},
             {"/api", 301, "/api/"},
             {"/api/v1", 200, "api:/api/v1"},
             {"/other", 200, "root:/other"},
         }) {
      auto r = co_await RoundTrip(ex, server, get(c.target));
      EXPECT_EQ(r.result_int(), c.status) << c.target;
      EXPECT_EQ(c.status == 301 ? std::string(r[beast::http::field::location]) : r.body(), c.result)
          << c.target;
    }
  });
}

// A dump names the body by its length and type and never reads it: a posted log-in form holds
// the password. Credential headers are hidden and a long head is capped.
TEST(RequestDump, RedactsSecretsLeavesOutBodiesAndCaps) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    std::vector<std::string> dumps;
    std::string after;
    // Dumping comes before reading, so a dump that took bytes from the body would leave ReadAll
    // short. Each request adds two dumps, a full one and one capped at 60, so indexes 0 and 1
    // belong to the first request and 2 and 3 to the second.
    auto server = NewServer([&](ResponseWriter& w, Request& r) -> awaitable<void> {
      dumps.push_back(DumpRequest(r));
      dumps.push_back(DumpRequest(r, 60));
      auto body = co_await ReadAll(*r.body, 1 << 20);
      after = body ? *body : "";
      co_await w.Write("ok");
    });
    // 31 bytes long, which both requests spell out by hand: as Content-Length 31 and as the chunk
    // size 1f. A change to the text must change both.
    const std::string body = "user=me&password=hunter2-secret";
    co_await RoundTrip(ex, server,
                       "POST /login?q=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic c2VjcmV0\r\n"
                       "Proxy-Authorization: Basic cHJveHk=\r\nCookie: QUELT_SESSION=abc\r\n"
                       "Set-Cookie: x=def\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 31\r\n\r\n" +
                           body);
    co_await RoundTrip(ex, server,
                       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "1f\r\n" +
                           body + "\r\n0\r\n\r\n");
    EXPECT_EQ(after, body);  // the request is still served whole
    EXPECT_EQ(dumps.size(), 4u);
    // The expectation above does not stop the coroutine, and the lines below index into the
    // vector.
    if (dumps.size() != 4) co_return;
    EXPECT_EQ(dumps[0],
              "POST /login?q=1 HTTP/1.1\r\nHost: h\r\nAuthorization: [redacted]\r\n"
              "Proxy-Authorization: [redacted]\r\nCookie: [redacted]\r\nSet-Cookie: [redacted]\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 31\r\n\r\n"
              "[body of 31 bytes, application/x-www-form-urlencoded, not shown]");
    // The cap counts only bytes of the dump; the marker is added on top of those 60.
    EXPECT_EQ(dumps[1], dumps[0].substr(0, 60) + "\n[... truncated]");
    // A chunked request announces no length, and this one carries no Content-Type either.
    EXPECT_TRUE(dumps[2].ends_with("\r\n\r\n[body of unknown length, no type, not shown]"))
        << dumps[2];
    // The capped dumps are searched as well.
    for (const auto& d : dumps)
      for (std::string_view secret : {"hunter2", "c2VjcmV0", "cHJveHk", "abc", "def"})
        EXPECT_EQ(d.find(secret), std::string::npos) << secret << " in " << d;
  });
}

}  // namespace
}  // namespace quelt::platform::http
