/*
 * Encodes text as a QR symbol with libqrencode, paints it into an 8-bit grey pixel buffer and has
 * libpng compress that into a string. EncodePNG owns the pixels, the row pointers and the output,
 * while writePNG handles the libpng structs and frees them on each of its ways out. Failures of
 * either library come back as an error Result.
 */
#include "platform/qr/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace quelt::platform::qr {
namespace {

constexpr int quietZone = 4;  // modules of white around the symbol, as readers expect

struct QRcodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

QRecLevel levelOf(Level l) {
  switch (l) {
    case Level::L:
      return QR_ECLEVEL_L;
    case Level::M:
      return QR_ECLEVEL_M;
    case Level::Q:
      return QR_ECLEVEL_Q;
    case Level::H:
      return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_M;
}

void appendData(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports failures by longjmp; nothing with a destructor lives in this frame after the
// setjmp, and the caller owns the rows and the output.
bool writePNG(const std::vector<png_bytep>& rows, int size, std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // setjmp returns 0 at first; a libpng failure in a call below comes back here with a non-zero
  // value, and the structs are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, appendData, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> EncodePNG(std::string_view text, Level level, int size) {
  const std::string input(text);  // qrencode wants a terminated string
  // Version 0 lets the library pick the smallest symbol that holds the text at this level; the
  // last 1 keeps upper and lower case apart.
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeString(input.c_str(), 0, levelOf(level), QR_MODE_8, 1));
  if (!code) return Error(std::string("qr: ") + std::strerror(errno));
  const int modules = code->width + 2 * quietZone;
  const int scale = size / modules;
  // A size below the module count divides to 0, and there would be no pixel to draw a module with.
  // A 21-module symbol needs 29 modules with its margins, so at 200 pixels the scale is 6, 174
  // pixels are used and the offset is 13 + 24 = 37.
  if (scale < 1) return Error("qr: content too large for the image size");
  // Whole pixels per module, the rest of the width spread as extra white margin.
  const int offset = (size - scale * modules) / 2 + quietZone * scale;

  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size, 0xff);
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit of a module byte tells black from white; the other bits describe its
      // role in the symbol.
      if (!(code->data[y * code->width + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy)
        std::memset(
            &pixels[static_cast<std::size_t>(offset + y * scale + dy) * size + offset + x * scale],
            0, static_cast<std::size_t>(scale));
    }
  // libpng wants one pointer per row; these point into pixels, which must not be resized until the
  // image is written.
  std::vector<png_bytep> rows(static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y)
    rows[static_cast<std::size_t>(y)] = &pixels[static_cast<std::size_t>(y) * size];

  std::string png;
  if (!writePNG(rows, size, png)) return Error("qr: writing the PNG image failed");
  return Result<std::string>(boost::system::in_place_value, std::move(png));
}

}  // namespace quelt::platform::qr
