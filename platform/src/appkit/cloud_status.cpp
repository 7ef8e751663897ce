// Finder's own mark for an item of a file-provider domain whose contents are only in the cloud:
// drawn like the badges of the Finder Sync extension (a coloured disc on a white one, the glyph
// white on it), so the two sit side by side at the same size.

#include "platform/appkit/render.h"

namespace platform::appkit {

std::shared_ptr<const Image> cloudStatusImage() {
    return Image::withSize({64, 64}, false, [](const Rect& rect) {
        // Drawn on a 64-point square, scaled to the destination.
        const double sx = rect.width / 64;
        const double sy = rect.height / 64;
        auto at = [&](double x, double y, double w, double h) {
            return Rect{rect.x + x * sx, rect.y + y * sy, w * sx, h * sy};
        };
        Color::white().setFill();
        BezierPath::ovalInRect(at(3, 3, 58, 58)).fill();
        Color{0.33, 0.47, 0.64, 1}.setFill();
        BezierPath::ovalInRect(at(4, 4, 56, 56)).fill();
        // Three puffs over a flat base, points counted from the bottom.
        Color::white().setFill();
        BezierPath::ovalInRect(at(15, 20, 15, 15)).fill();
        BezierPath::ovalInRect(at(21.5, 23, 21, 21)).fill();
        BezierPath::ovalInRect(at(34.5, 21, 14, 14)).fill();
        rectFillUsingOperation(at(22.5, 20, 19, 8), CompositingOperation::sourceOver);
        return true;
    });
}

}  // namespace platform::appkit
