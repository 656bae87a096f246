// The body of a static-file answer: preconditions (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range), single and multipart byte ranges, content type, chunked reads.
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <vector>

#include "platform/http/file_server.h"
#include "platform/http/redirect.h"
#include "platform/http/sniff.h"

namespace quelt::platform::http {
namespace field = boost::beast::http;
namespace {

// Large pieces: each write of a file's bytes ends in a short frame on a tunnel flow when the
// data connection sends faster than the file is read.
constexpr std::size_t kChunk = 256 * 1024;

// None means the header is absent, does not apply or could not be used, so the caller moves on to
// its next rule. True and False are verdicts on the condition itself, not on whether a body is
// sent.
enum class Cond { None, True, False };

// One entity tag at the start of `s`, and what follows it; empty when malformed.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = TrimBlanks(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // The subtraction cannot wrap, since start is 2 only when "W/" was found. A tag needs at least
  // its two quotes; W/"a", "b" gives the tag W/"a" and leaves , "b" as the rest.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Spaces, control characters and DEL make the tag malformed; the quote (0x22) was handled
    // above. The byte is held unsigned so that values from 0x80 up compare as large, not negative.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag fails even against itself, because the first character must be the quote and not the
// W. Equality makes it enough to look at one side.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks an If-Match / If-None-Match list; `onTag` decides per tag.
template <class F>
Cond scanList(std::string_view list, bool starResult, F onTag) {
  while (true) {
    list = TrimBlanks(list);
    // None here means that no tag matched before the list ran out, as with a trailing comma, or
    // that the list held no tags. Both list callers turn None into their no-match result.
    if (list.empty()) return Cond::None;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return starResult ? Cond::True : Cond::False;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return Cond::None;
    // starResult sets the polarity. If-Match passes true, so a hit gives True and an exhausted
    // list False; If-None-Match passes false and gets the reverse.
    if (onTag(tag)) return starResult ? Cond::True : Cond::False;
    list = rest;
    if (list.empty()) return starResult ? Cond::False : Cond::True;
  }
}

// Compares against the Etag already set on the response, so the handler must set it first. With no
// Etag there, no listed tag can match, though a star still does.
Cond checkIfMatch(const Fields& resp, const Request& r) {
  auto im = r.header["If-Match"];
  if (im.empty()) return Cond::None;
  auto etag = resp["Etag"];
  Cond c = scanList(im, true, [&](std::string_view t) { return strongMatch(t, etag); });
  // A malformed list counts as a failed match, so a present If-Match never yields None and the
  // date check is not consulted in its place.
  return c == Cond::None ? Cond::False : c;
}

Cond checkIfNoneMatch(const Fields& resp, const Request& r) {
  auto inm = r.header["If-None-Match"];
  if (inm.empty()) return Cond::None;
  auto etag = resp["Etag"];
  Cond c = scanList(inm, false, [&](std::string_view t) { return weakMatch(t, etag); });
  // A list that breaks off without a match lets the request proceed, since nothing showed that the
  // client holds this version.
  return c == Cond::None ? Cond::True : c;
}

Cond checkIfUnmodifiedSince(const Request& r, SysSeconds mod) {
  auto ius = r.header["If-Unmodified-Since"];
  if (ius.empty()) return Cond::None;
  auto t = ParseHttpTime(ius);
  if (!t) return Cond::None;
  // A file changed in the very second named still counts as unmodified. An unreadable date was
  // skipped above, as if the header were absent.
  return mod <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request& r, SysSeconds mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto ims = r.header["If-Modified-Since"];
  if (ims.empty()) return Cond::None;
  auto t = ParseHttpTime(ims);
  if (!t) return Cond::None;
  return mod <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Fields& resp, const Request& r, SysSeconds mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto ir = r.header["If-Range"];
  if (ir.empty()) return Cond::None;
  auto [etag, rest] = scanETag(ir);
  // A weak tag gives False even when it equals the Etag, because pieces of two merely equivalent
  // versions must not be joined byte by byte.
  if (!etag.empty()) return strongMatch(etag, resp["Etag"]) ? Cond::True : Cond::False;
  auto t = ParseHttpTime(ir);
  // The date must equal the modification time exactly; a later one is not enough. Text that is
  // neither tag nor date also gives False, which leads to the whole file.
  return t && *t == mod ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.erase(field::field::content_type);
  h.erase(field::field::content_length);
  h.erase(field::field::content_encoding);
  // Last-Modified goes only when an Etag remains to identify the version. These erasures come
  // before WriteHeader, which sends the status with the fields as they then stand.
  if (!h["Etag"].empty()) h.erase(field::field::last_modified);
  w.WriteHeader(304);
}

struct Range {
  std::int64_t start;
  std::int64_t length;
  std::string contentRange(std::int64_t size) const {
    // The end position is inclusive, hence the minus one: start 0 and length 500 of 1234 bytes
    // give "bytes 0-499/1234". A length of zero has no such form, and parseRange never stores one.
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits, with an optional leading minus that from_chars accepts, so
  // callers reject negatives themselves. Values too large for 64 bits come back empty too.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class RangeError { None, Invalid, NoOverlap };

// Fills out in the order asked, dropping ranges past the end while others remain. With size 1000,
// "bytes=0-99,2000-,-50" gives start 0 length 100 and start 950 length 50.
RangeError parseRange(std::string_view s, std::int64_t size, std::vector<Range>& out) {
  if (s.empty()) return RangeError::None;
  if (!s.starts_with("bytes=")) return RangeError::Invalid;
  s.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    auto ra = TrimBlanks(s.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,,5-6" is accepted, and "bytes=" alone ends
    // with no ranges, which means the whole file.
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      auto startText = TrimBlanks(ra.substr(0, dash));
      auto endText = TrimBlanks(ra.substr(dash + 1));
      Range r{};
      if (startText.empty()) {
        if (endText.empty() || endText.front() == '-') return RangeError::Invalid;
        auto n = parseInt(endText);
        if (!n || *n < 0) return RangeError::Invalid;
        // A suffix longer than the file is cut to the whole file: "-5000" of 1000 bytes becomes
        // start 0, length 1000.
        std::int64_t i = std::min(*n, size);
        if (i == 0) {
          noOverlap = true;  // the last 0 bytes (or any of an empty file) are no bytes at all
        } else {
          r.start = size - i;
          r.length = i;
          out.push_back(r);
        }
      } else {
        auto st = parseInt(startText);
        if (!st || *st < 0) return RangeError::Invalid;
        // The last byte is at size - 1, so a start equal to size already misses. The end text is
        // not parsed in this case.
        if (*st >= size) {
          noOverlap = true;
        } else {
          r.start = *st;
          if (endText.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseInt(endText);
            if (!e || r.start > *e) return RangeError::Invalid;
            // An end past the file is cut to the last byte: "900-2000" of 1000 bytes ends at 999,
            // which gives a length of 100.
            std::int64_t end = std::min(*e, size - 1);
            r.length = end - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

std::string randomBoundary() {
  unsigned char raw[30];
  RAND_bytes(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte make 60 characters, within the 70 that a MIME boundary may have, and none
  // of them needs quoting in the Content-Type.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string partHeader(const std::string& boundary, bool first, const Range& ra,
                       const std::string& ctype, std::int64_t size) {
  // The line break before the dashes belongs to the delimiter and ends the previous part's bytes,
  // so the first part goes without it.
  std::string h = first ? "--" : "\r\n--";
  h += boundary + "\r\nContent-Range: " + ra.contentRange(size) + "\r\n";
  if (!ctype.empty()) h += "Content-Type: " + ctype + "\r\n";
  h += "\r\n";
  return h;
}

boost::asio::awaitable<bool> copyRange(ResponseWriter& w, const File& f, std::int64_t start,
                                       std::int64_t length) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(length, kChunk)));
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, kChunk));
    auto n = f.ReadAt(buf.data(), want, start);
    // A read of zero means the file ended before the promised length, for instance because it
    // shrank; without this stop the loop would never finish. Shorter reads are fine, as start and
    // length advance by what was read.
    if (!n || *n == 0) co_return false;
    auto sent = co_await w.Write(boost::asio::buffer(buf.data(), *n));
    if (!sent) co_return false;
    start += std::int64_t(*n);
    length -= std::int64_t(*n);
  }
  co_return true;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, as in "v1.2/readme", so the
  // name has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // tolower is undefined for negative values other than EOF, which bytes from 0x80 up can be as
  // plain char; hence the cast.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return {};
}

// Works from fields the caller has already put on the response: Etag for the preconditions,
// Content-Type to skip detection, Content-Encoding to leave out the length. Set them before the
// call, as the head goes out here.
boost::asio::awaitable<void> ServeContent(ResponseWriter& w, const Request& r,
                                          std::string_view name, const File& file) {
  auto& h = w.Header();
  SysSeconds mod = file.ModTime();
  // A time at or before the epoch is taken as unknown and not announced.
  if (mod.time_since_epoch().count() > 0) h.set(field::field::last_modified, FormatHttpTime(mod));

  // Preconditions in the order the standard gives.
  Cond c = checkIfMatch(h, r);
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, mod);
  if (c == Cond::False) {
    w.WriteHeader(412);
    co_return;
  }
  switch (checkIfNoneMatch(h, r)) {
    case Cond::False:
      if (r.method == "GET" || r.method == "HEAD")
        writeNotModified(w);
      else
        w.WriteHeader(412);
      co_return;
    case Cond::None:
      // The date is consulted only when If-None-Match is absent; a tag list that did not match
      // overrides it.
      if (checkIfModifiedSince(r, mod) == Cond::False) {
        writeNotModified(w);
        co_return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string rangeHeader(r.header[field::field::range]);
  // A failed If-Range does not fail the request: the range is forgotten and the current file goes
  // out whole with 200.
  if (!rangeHeader.empty() && checkIfRange(h, r, mod) == Cond::False) rangeHeader.clear();

  std::string ctype;
  if (h.find(field::field::content_type) == h.end()) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      std::string head(kSniffLen, '\0');
      auto n = file.ReadAt(head.data(), head.size(), 0);
      if (!n) {
        co_await WriteError(w, "seeker can't seek", 500);
        co_return;
      }
      head.resize(*n);
      ctype = DetectContentType(head);
    }
    h.set(field::field::content_type, ctype);
  } else {
    // Kept as a copy because a multipart answer overwrites the field below, while each part still
    // has to name the file's own type.
    ctype = std::string(h[field::field::content_type]);
  }

  std::int64_t size = file.Size();
  std::vector<Range> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeError::None:
      break;
    case RangeError::NoOverlap:
      if (size == 0) {
        ranges.clear();  // an empty file answers 200 whatever range was asked for
        break;
      }
      h.set(field::field::content_range, "bytes */" + std::to_string(size));
      co_await WriteError(w, "invalid range: failed to overlap", 416);
      co_return;
    case RangeError::Invalid:
      co_await WriteError(w, "invalid range", 416);
      co_return;
  }
  std::int64_t total = 0;
  for (auto& ra : ranges) total += ra.length;
  // Overlapping requests can add up to more than the file: "bytes=0-,0-" of 1000 bytes asks for
  // 2000 and gets a plain 200.
  if (total > size) ranges.clear();  // more bytes than the file: ignore the ranges

  int code = 200;
  std::int64_t sendSize = size;
  std::string boundary;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    h.set(field::field::content_range, ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = randomBoundary();
    sendSize = 0;
    // Adds up exactly what the loop at the end writes: part headers, file bytes and the closing
    // delimiter. Change both together, or Content-Length will disagree with the body.
    for (std::size_t i = 0; i < ranges.size(); ++i)
      sendSize += std::int64_t(partHeader(boundary, i == 0, ranges[i], ctype, size).size()) +
                  ranges[i].length;
    sendSize += std::int64_t(("\r\n--" + boundary + "--\r\n").size());
    h.set(field::field::content_type, "multipart/byteranges; boundary=" + boundary);
  }
  h.set(field::field::accept_ranges, "bytes");
  if (h[field::field::content_encoding].empty())
    h.set(field::field::content_length, std::to_string(sendSize));
  w.WriteHeader(code);
  // HEAD stops only here, so it carries the same status and fields as the matching GET.
  if (r.method == "HEAD") co_return;

  if (ranges.size() <= 1) {
    std::int64_t start = ranges.empty() ? 0 : ranges[0].start;
    co_await copyRange(w, file, start, sendSize);
    co_return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    auto part = partHeader(boundary, i == 0, ranges[i], ctype, size);
    // Once the head is out no error status can follow, so a failure just ends the body early,
    // without the closing delimiter.
    if (!co_await w.Write(part)) co_return;
    if (!co_await copyRange(w, file, ranges[i].start, ranges[i].length)) co_return;
  }
  std::string closing = "\r\n--" + boundary + "--\r\n";
  co_await w.Write(closing);
}

}  // namespace quelt::platform::http
