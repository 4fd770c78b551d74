// Reads a rectangle of the X screen as it stands: what the server shows, drawn by
// whatever toolkit, for the view's screenshots.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

namespace afx::wxview {

// Opens its own display connection for each call and writes the rectangle into rgb as packed 8-bit
// R, G, B triples, row by row. It returns false, leaving rgb as it was, when a side is not
// positive, no display opens, or XGetImage fails.
bool GrabScreen(int x, int y, int width, int height, std::vector<uint8_t>* rgb) {
  if (width <= 0 || height <= 0) return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XSync(display, False);
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  bool ok = image != nullptr;
  if (ok) {
    rgb->resize(static_cast<size_t>(width) * height * 3);
    uint8_t* out = rgb->data();
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        // Each channel is masked and then shifted down by its mask's lowest set bit; for example,
        // a red mask of 0xFF0000 shifts by 16.
        const unsigned long pixel = XGetPixel(image, col, row);
        *out++ = static_cast<uint8_t>((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask ? image->red_mask : 1));
        *out++ = static_cast<uint8_t>((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask ? image->green_mask : 1));
        *out++ = static_cast<uint8_t>((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask ? image->blue_mask : 1));
      }
    }
    XDestroyImage(image);
  }
  // Reached on every path after a successful open, so the connection is closed whether the grab
  // worked or not.
  XCloseDisplay(display);
  return ok;
}

}  // namespace afx::wxview
