#pragma once

// Renders AppKit stand-in images for real, with cairo: to pixels (for checks) or to a PNG file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/appkit/graphics.h"

namespace platform::appkit {

struct Pixel {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;  // 0 = transparent
    bool operator==(const Pixel&) const = default;
};

// Straight (not premultiplied) RGBA pixels, rows from the top.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<Pixel> pixels;

    const Pixel& at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

// Draws `image` over a transparent canvas of `width` × `height` pixels, the image's size scaled
// to fill it.
Bitmap render(const Image& image, int width, int height);
// The same, written as a PNG file; false when the file cannot be written.
bool writePNG(const Image& image, int width, int height, const std::filesystem::path& file);

// The system's mark for an item of a file-provider domain whose contents are only in the cloud,
// not on this machine: a white cloud on a disc, the size and outline of a Finder Sync badge.
std::shared_ptr<const Image> cloudStatusImage();

}  // namespace platform::appkit
