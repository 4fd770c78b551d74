// The first frame as a picture: an 8-bit RGB PNG, written with libpng at its default
// compression.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxcapture {

// `rgb` holds width * height * 3 bytes, top line first. Empty for a zero side, a
// side above 65535 pixels, or when libpng refuses the picture.
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const uint8_t* rgb);

// Encodes and writes the picture (complete under its name, or not at all).
bool WritePng(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgb, std::string* error);

}  // namespace kxcapture
