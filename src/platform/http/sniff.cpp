/*
 * Guesses a media type by trying an ordered table of byte signatures on at most the first 512
 * bytes of the input; the first entry that fits decides. Leading whitespace is measured once in
 * DetectContentType and handed to the matcher, which skips it for HTML tags and XML and leaves it
 * in place for the other formats. MP4 has no table entry, because its leading box varies in
 * length, and is tested by code at a set point of the walk. If nothing fits, a scan for binary
 * control bytes separates plain text from application/octet-stream.
 */
#include "platform/http/sniff.h"

#include <cstdint>
#include <vector>

namespace quelt::platform::http {
namespace {

using namespace std::string_view_literals;

bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}
bool isTT(unsigned char b) {
  return b == ' ' || b == '>';
}

struct Sig {
  // Exact compares the leading bytes as they are, Masked ANDs the data with `mask` first, and Html
  // ignores letter case and wants a space or '>' after the pattern.
  enum class Kind { Html, Masked, Exact } kind;
  std::string_view pat;
  std::string_view mask;
  bool skipWS;
  const char* type;
};

// Built on the first call and shared afterwards. Patterns that contain zero bytes need the sv
// suffix: converting a plain literal to string_view would stop at the first zero.
const std::vector<Sig>& signatures() {
  auto html = [](std::string_view p) {
    return Sig{Sig::Kind::Html, p, {}, true, "text/html; charset=utf-8"};
  };
  auto exact = [](std::string_view p, const char* t) {
    return Sig{Sig::Kind::Exact, p, {}, false, t};
  };
  auto masked = [](std::string_view m, std::string_view p, const char* t, bool ws = false) {
    return Sig{Sig::Kind::Masked, p, m, ws, t};
  };
  static const std::vector<Sig> sigs = {
      html("<!DOCTYPE HTML"),
      html("<HTML"),
      html("<HEAD"),
      html("<SCRIPT"),
      html("<IFRAME"),
      html("<H1"),
      html("<DIV"),
      html("<FONT"),
      html("<TABLE"),
      html("<A"),
      html("<STYLE"),
      html("<TITLE"),
      html("<B"),
      html("<BODY"),
      html("<BR"),
      html("<P"),
      html("<!--"),
      masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
      exact("%PDF-"sv, "application/pdf"),
      exact("%!PS-Adobe-"sv, "application/postscript"),
      masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
      masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
      masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
      exact("\x00\x00\x01\x00"sv, "image/x-icon"),
      exact("\x00\x00\x02\x00"sv, "image/x-icon"),
      exact("BM"sv, "image/bmp"),
      exact("GIF87a"sv, "image/gif"),
      exact("GIF89a"sv, "image/gif"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
      exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
      exact("\xFF\xD8\xFF"sv, "image/jpeg"),
      masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00AIFF"sv,
             "audio/aiff"),
      masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
      masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
      masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv,
             "video/avi"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
             "audio/wave"),
      exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
      masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
             "application/vnd.ms-fontobject"),
      exact("\x00\x01\x00\x00"sv, "font/ttf"),
      exact("OTTO"sv, "font/otf"),
      exact("ttcf"sv, "font/collection"),
      exact("wOFF"sv, "font/woff"),
      exact("wOF2"sv, "font/woff2"),
      exact("\x1F\x8B\x08"sv, "application/x-gzip"),
      exact("PK\x03\x04"sv, "application/zip"),
      exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
      exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
      exact("\x00\x61\x73\x6D"sv, "application/wasm"),
  };
  return sigs;
}

bool matches(const Sig& sig, std::string_view data, std::size_t firstNonWS) {
  switch (sig.kind) {
    case Sig::Kind::Exact:
      // With less data than pattern, substr gives a shorter view and the comparison is false, so
      // no length check is needed.
      return data.substr(0, sig.pat.size()) == sig.pat;
    case Sig::Kind::Masked: {
      if (sig.skipWS) data = data.substr(firstNonWS);
      if (data.size() < sig.pat.size()) return false;
      // The pattern itself is not masked, so a position whose mask byte is 00 needs 00 in the
      // pattern as well. For WebP this passes over the four bytes between RIFF and WEBPVP.
      for (std::size_t i = 0; i < sig.pat.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
            static_cast<unsigned char>(sig.pat[i]))
          return false;
      return true;
    }
    case Sig::Kind::Html: {
      data = data.substr(firstNonWS);
      // The extra byte is the one that must end the tag name: data that stops right after "<b" is
      // no match.
      if (data.size() < sig.pat.size() + 1) return false;
      for (std::size_t i = 0; i < sig.pat.size(); ++i) {
        unsigned char b = data[i], p = sig.pat[i];
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters of the pattern get
        // this, since it would turn the '1' of "<H1" (0x31) into 0x11.
        if (p >= 'A' && p <= 'Z') b &= 0xDF;
        if (b != p) return false;
      }
      // Keeps "<B" from claiming "<body>": the next byte is 'o', so the walk goes on to the
      // "<BODY" entry.
      return isTT(data[sig.pat.size()]);
    }
  }
  return false;
}

// Reads the leading ftyp box: a big-endian length, the tag, then four-byte brands, one of which
// must begin with "mp4". A length of 24 checks offsets 8, 16 and 20.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(data[i])); };
  std::uint32_t boxSize = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // The box must lie wholly within the sniffed bytes and be a multiple of four, which keeps each
  // brand read below inside `data`.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do all bytes from 0x20 up,
// so UTF-8 text needs no decoding.
bool isText(std::string_view data) {
  for (unsigned char b : data)
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(data[firstNonWS])) ++firstNonWS;
  const auto& sigs = signatures();
  // The audio and video signatures come before mp4, the fonts and archives after it.
  for (const auto& sig : sigs) {
    // The webm entry marks the place of the mp4 test in the order, so isMp4 runs at most once per
    // call.
    if (std::string_view(sig.type) == "video/webm" && isMp4(data)) return "video/mp4";
    if (matches(sig, data, firstNonWS)) return sig.type;
  }
  // Empty or all-whitespace input leaves an empty view here, which counts as text.
  if (isText(data.substr(firstNonWS))) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace quelt::platform::http
