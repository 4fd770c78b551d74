/*
 * Turns packed YUY2 lines, where each 4-byte group holds two luma samples sharing one U and one V,
 * into either three 4:2:2 planes or interleaved RGB. Yuy2ToPlanar422 hands the work to libyuv when
 * every size fits an int. It falls back to the byte loop in Yuy2ToPlanar422Scalar when a size does
 * not fit or when libyuv returns nonzero, and both paths write the same plane layout. Yuy2ToRgb24
 * decodes each pair through Pixel with fixed-point BT.601 arithmetic.
 */
#include "host/capture/picture.h"

#include <libyuv/planar_functions.h>

#include <climits>

namespace kxcapture {

void Yuy2ToPlanar422(const uint8_t* yuy2, size_t stride, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u,
                     uint8_t* v) {
  // libyuv takes its sizes and strides as int, and multiplies width by height.
  if (width > 0 && uint64_t{width} * 2 <= INT_MAX && uint64_t{width} * height <= INT_MAX && stride <= INT_MAX) {
    const int w = static_cast<int>(width);
    // The chroma strides are w / 2 because 4:2:2 halves only the horizontal resolution; a width of
    // 720 gives 360-byte U and V rows.
    if (libyuv::YUY2ToI422(yuy2, static_cast<int>(stride), y, w, u, w / 2, v, w / 2, w, static_cast<int>(height)) ==
        0) {
      return;
    }
  }
  // Reached for a zero width, a size past int, or a libyuv failure; with width 0 the loop below
  // writes nothing.
  Yuy2ToPlanar422Scalar(yuy2, stride, width, height, y, u, v);
}

void Yuy2ToPlanar422Scalar(const uint8_t* yuy2, size_t stride, uint32_t width, uint32_t height, uint8_t* y,
                           uint8_t* u, uint8_t* v) {
  const uint32_t pairs = width / 2;
  for (uint32_t row = 0; row < height; ++row) {
    // row is widened to size_t by stride, so a line offset does not wrap at 32 bits.
    const uint8_t* s = yuy2 + row * stride;
    for (uint32_t i = 0; i < pairs; ++i, s += 4) {
      *y++ = s[0];
      *u++ = s[1];
      *y++ = s[2];
      *v++ = s[3];
    }
  }
}

namespace {

uint8_t Clamp(int value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// BT.601 studio range in 16.16 fixed point: R = 1.164 (Y-16) + 1.596 (V-128), and so on.
void Pixel(int y, int u, int v, uint8_t* out) {
  // Adding 32768 rounds to nearest before the shift: Y=235 with U=V=128 gives c = 219 * 76284 =
  // 16706196, and (16706196 + 32768) >> 16 = 255 in all three channels, so white; Y=16 gives 0, so
  // black.
  const int c = (y - 16) * 76284;
  const int d = u - 128;
  const int e = v - 128;
  out[0] = Clamp((c + 104595 * e + 32768) >> 16);
  out[1] = Clamp((c - 25625 * d - 53281 * e + 32768) >> 16);
  out[2] = Clamp((c + 132252 * d + 32768) >> 16);
}

}  // namespace

void Yuy2ToRgb24(const uint8_t* yuy2, size_t stride, uint32_t width, uint32_t height, uint8_t* rgb) {
  const uint32_t pairs = width / 2;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* s = yuy2 + row * stride;
    for (uint32_t i = 0; i < pairs; ++i, s += 4, rgb += 6) {
      // Both pixels of a pair take the pair's one U (s[1]) and one V (s[3]).
      Pixel(s[0], s[1], s[3], rgb);
      Pixel(s[2], s[1], s[3], rgb + 3);
    }
  }
}

}  // namespace kxcapture
