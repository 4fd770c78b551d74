/*
 * Encodes an RGB picture into PNG bytes in memory with libpng, then writes those bytes through
 * OutputFile. EncodePng checks the sides and calls Encode, whose write callback Append grows the
 * vector. A libpng error long-jumps back to the setjmp in Encode, which frees the libpng
 * structures and reports failure, so EncodePng returns an empty vector. WritePng turns an empty
 * result into an error message and commits the file only after the whole buffer has been written.
 */
#include "host/capture/png_writer.h"

#include <png.h>

#include <csetjmp>

#include "host/capture/output_file.h"

namespace kxcapture {
namespace {

constexpr uint32_t kMaxSide = 65535;

void Append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void NoFlush(png_structp) {}

// libpng reports an error by a long jump back into the encoder; a warning is quiet.
void OnError(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void OnWarning(png_structp, png_const_charp) {}

// Separate from EncodePng so that no object with a destructor lives across setjmp.
bool Encode(uint32_t width, uint32_t height, const uint8_t* rgb, std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, Append, NoFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t line = size_t{width} * 3;
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rgb + y * line));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const uint8_t* rgb) {
  std::vector<uint8_t> png;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return png;
  // A failed encode can leave partial bytes in png; clearing them keeps the rule that a failure
  // returns an empty vector.
  if (!Encode(width, height, rgb, &png)) png.clear();
  return png;
}

bool WritePng(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgb, std::string* error) {
  std::vector<uint8_t> png = EncodePng(width, height, rgb);
  if (png.empty()) {
    *error = "cannot make a " + std::to_string(width) + "x" + std::to_string(height) + " picture";
    return false;
  }
  OutputFile file;
  if (!file.Open(path, error)) return false;
  file.Write(png.data(), png.size());
  return file.Commit(error);
}

}  // namespace kxcapture
