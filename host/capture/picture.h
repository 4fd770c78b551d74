// Conversions of a YUY2 picture (Y0 U Y1 V per pixel pair, lines top first) into
// what the files take: 4:2:2 planar for the video file, 8-bit RGB for the picture.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kxcapture {

// `width` is even; `stride` is the bytes from one source line to the next (at least
// width * 2). `y` gets width * height bytes, `u` and `v` width / 2 * height each.
// libyuv's converter (vector code for the processor it runs on).
void Yuy2ToPlanar422(const uint8_t* yuy2, size_t stride, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u,
                     uint8_t* v);
// The same byte by byte: what the tests and the benchmark hold the fast one to, and
// what takes sizes libyuv's int arguments cannot hold.
void Yuy2ToPlanar422Scalar(const uint8_t* yuy2, size_t stride, uint32_t width, uint32_t height, uint8_t* y,
                           uint8_t* u, uint8_t* v);

// `rgb` gets width * height * 3 bytes, R G B, top line first. Studio-range BT.601
// (Y 16-235), as standard-definition capture delivers it.
void Yuy2ToRgb24(const uint8_t* yuy2, size_t stride, uint32_t width, uint32_t height, uint8_t* rgb);

}  // namespace kxcapture
