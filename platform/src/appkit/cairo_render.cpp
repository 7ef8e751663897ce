// The cairo side of the AppKit stand-in: a graphics context on a cairo surface, and system
// symbols drawn as filled discs with a glyph knocked out of them, the glyphs taken from the
// freedesktop icon theme's symbolic icons and drawn with librsvg, or drawn here where an icon's
// thin strokes blur at 16 pixels.

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/appkit/graphics.h"
#include "platform/appkit/render.h"

namespace platform::appkit {

struct SymbolArt {
    // What is knocked out of the disc that fills the symbol's square: a symbolic icon's artwork,
    // or a mark drawn here.
    enum class Glyph { icon, exclamationMark, circularArrows };

    Glyph glyph = Glyph::icon;
    // For Glyph::icon: the icon, its intrinsic size and where its ink lies within that size,
    // top-down, in the icon's pixels.
    RsvgHandle* handle = nullptr;
    Size iconSize;
    Rect ink;
    // A handle is not drawn from two threads at once.
    mutable std::mutex mutex;

    ~SymbolArt() {
        if (handle) g_object_unref(handle);
    }
};

namespace {

// The size symbolic icons are made at, and that of the symbols made of them.
constexpr double symbolicSize = 16;
// The longer side of a disc's glyph, as a part of the disc's diameter.
constexpr double glyphScale = 0.6;
// The shapes' colour before any tint: the icon theme's symbolic foreground.
constexpr double inkRed = 0x2e / 255.0;
constexpr double inkGreen = 0x34 / 255.0;
constexpr double inkBlue = 0x36 / 255.0;

struct SymbolSource {
    SymbolArt::Glyph glyph;
    // For Glyph::icon: the Adwaita icon, first found of these, under scalable/.
    std::vector<std::string_view> icons;
};

// The symbols the extension asks for, and how each is made. Every one is a disc, so badges
// side by side share one outline; the warning sign too, which a triangle would leave smaller
// than the discs, its apex a lone pixel at emblem sizes.
const std::unordered_map<std::string_view, SymbolSource>& symbolSources() {
    using Glyph = SymbolArt::Glyph;
    static const std::unordered_map<std::string_view, SymbolSource> sources = {
        {"checkmark.circle.fill", {Glyph::icon, {"actions/object-select-symbolic.svg"}}},
        {"arrow.triangle.2.circlepath.circle.fill", {Glyph::circularArrows, {}}},
        {"pause.circle.fill", {Glyph::icon, {"actions/media-playback-pause-symbolic.svg"}}},
        {"exclamationmark.triangle.fill", {Glyph::exclamationMark, {}}},
        // Older themes keep the window icons with the actions.
        {"xmark.circle.fill",
         {Glyph::icon, {"ui/window-close-symbolic.svg", "actions/window-close-symbolic.svg"}}},
        {"minus.circle.fill", {Glyph::icon, {"actions/list-remove-symbolic.svg"}}},
        {"lock.circle.fill", {Glyph::icon, {"status/changes-prevent-symbolic.svg"}}},
    };
    return sources;
}

// The data directories the icon theme may live under, in the order of XDG_DATA_DIRS.
std::vector<std::string> dataDirs() {
    const char* env = std::getenv("XDG_DATA_DIRS");
    std::string dirs = env && *env ? env : "/usr/local/share:/usr/share";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (end > start) out.push_back(dirs.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The icon's artwork for a glyph; false when the file cannot be read or has no ink.
bool loadIcon(const std::string& file, SymbolArt& art) {
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(file.c_str(), &error);
    if (!handle) {
        if (error) g_error_free(error);
        return false;
    }
    gdouble width = 0;
    gdouble height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || width <= 0 ||
        height <= 0) {
        width = height = symbolicSize;
    }
    const RsvgRectangle viewport{0, 0, width, height};
    RsvgRectangle ink{};
    RsvgRectangle logical{};
    if (!rsvg_handle_get_geometry_for_layer(handle, nullptr, &viewport, &ink, &logical, &error) ||
        ink.width <= 0 || ink.height <= 0) {
        if (error) g_error_free(error);
        g_object_unref(handle);
        return false;
    }
    art.handle = handle;
    art.iconSize = {width, height};
    art.ink = {ink.x, ink.y, ink.width, ink.height};
    return true;
}

std::shared_ptr<const SymbolArt> loadArt(const SymbolSource& source) {
    auto art = std::make_shared<SymbolArt>();
    art->glyph = source.glyph;
    if (source.glyph != SymbolArt::Glyph::icon) return art;
    for (const std::string& dir : dataDirs()) {
        for (std::string_view icon : source.icons) {
            if (loadIcon(dir + "/icons/Adwaita/scalable/" + std::string(icon), *art)) return art;
        }
    }
    return nullptr;
}

// The disc that makes the symbol, filling the unit square.
void fillDisc(cairo_t* cr) {
    cairo_new_path(cr);
    cairo_arc(cr, 0.5, 0.5, 0.5, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, inkRed, inkGreen, inkBlue);
    cairo_fill(cr);
}

// Two bold arcs chasing each other round the centre, each ending in a broad head: the strokes
// of the icon theme's arrows are thinner than a pixel at 16 pixels.
void drawCircularArrows(cairo_t* cr) {
    constexpr double radius = 0.2;
    constexpr double width = 0.13;
    constexpr double headLength = 0.15;
    constexpr double headHalf = 0.14;
    // Angles grow clockwise on the top-down square: one arc over the top, one under the bottom,
    // each running clockwise into its head.
    for (double end : {-0.2, M_PI - 0.2}) {
        const double start = end - 0.66 * M_PI;
        cairo_new_path(cr);
        cairo_arc(cr, 0.5, 0.5, radius, start, end);
        cairo_set_line_width(cr, width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_stroke(cr);
        const double px = 0.5 + radius * std::cos(end);
        const double py = 0.5 + radius * std::sin(end);
        const double dx = -std::sin(end);  // the way the arc runs
        const double dy = std::cos(end);
        const double nx = std::cos(end);  // outwards
        const double ny = std::sin(end);
        cairo_move_to(cr, px + dx * headLength, py + dy * headLength);
        cairo_line_to(cr, px + nx * headHalf - dx * 0.01, py + ny * headHalf - dy * 0.01);
        cairo_line_to(cr, px - nx * headHalf - dx * 0.01, py - ny * headHalf - dy * 0.01);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
}

// Draws the glyph opaque in the unit square, top-down.
void drawGlyph(cairo_t* cr, const SymbolArt& art) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    switch (art.glyph) {
        case SymbolArt::Glyph::exclamationMark:
            // A bar with round ends over a dot, a clear gap between them: at 16 pixels the bar
            // is two pixels wide and the gap more than one pixel high.
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_width(cr, 0.145);
            cairo_move_to(cr, 0.5, 0.27);
            cairo_line_to(cr, 0.5, 0.485);
            cairo_stroke(cr);
            cairo_arc(cr, 0.5, 0.735, 0.08, 0, 2 * M_PI);
            cairo_fill(cr);
            break;
        case SymbolArt::Glyph::circularArrows:
            drawCircularArrows(cr);
            break;
        case SymbolArt::Glyph::icon: {
            // The ink, whatever margin the icon leaves, centred with its longer side at
            // glyphScale of the shape.
            std::lock_guard lock(art.mutex);
            const double f = glyphScale / std::max(art.ink.width, art.ink.height);
            const RsvgRectangle viewport{0.5 - (art.ink.x + art.ink.width / 2) * f,
                                         0.5 - (art.ink.y + art.ink.height / 2) * f,
                                         art.iconSize.width * f, art.iconSize.height * f};
            rsvg_handle_render_document(art.handle, cr, &viewport, nullptr);
            break;
        }
    }
}

class CairoContext final : public GraphicsContext {
  public:
    explicit CairoContext(cairo_t* cr) : cr_(cr) {}

    void setFillColor(const Color& color) override { state_.fill = color; }
    void setStrokeColor(const Color& color) override { state_.stroke = color; }

    void fillOval(const Rect& r) override {
        if (r.width <= 0 || r.height <= 0) return;
        cairo_new_path(cr_);
        cairo_save(cr_);
        cairo_translate(cr_, r.x + r.width / 2, r.y + r.height / 2);
        cairo_scale(cr_, r.width / 2, r.height / 2);
        cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr_);
        useFill();
        cairo_fill(cr_);
    }

    void fillRect(const Rect& r, CompositingOperation op) override {
        cairo_save(cr_);
        cairo_set_operator(cr_, op == CompositingOperation::sourceAtop ? CAIRO_OPERATOR_ATOP
                                                                       : CAIRO_OPERATOR_OVER);
        cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
        useFill();
        cairo_fill(cr_);
        cairo_restore(cr_);
    }

    void drawSymbol(const SymbolArt& art, const Rect& r) override {
        cairo_save(cr_);
        // Drawn top-down in the unit square; the context is bottom-up.
        cairo_translate(cr_, r.x, r.y + r.height);
        cairo_scale(cr_, r.width, -r.height);
        // The disc, then the glyph knocked out of it, on a group of their own so that the
        // glyph clears only the disc and lets what lies beneath show through.
        cairo_push_group(cr_);
        fillDisc(cr_);
        cairo_push_group(cr_);
        drawGlyph(cr_, art);
        cairo_pattern_t* glyph = cairo_pop_group(cr_);
        cairo_set_operator(cr_, CAIRO_OPERATOR_DEST_OUT);
        cairo_set_source(cr_, glyph);
        cairo_paint(cr_);
        cairo_pattern_destroy(glyph);
        cairo_pop_group_to_source(cr_);
        cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
        cairo_paint(cr_);
        cairo_restore(cr_);
    }

    void beginLayer() override {
        cairo_push_group(cr_);
        saved_.push_back(state_);
    }
    void endLayer() override {
        restore();
        cairo_pop_group_to_source(cr_);
        cairo_save(cr_);
        cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
        cairo_paint(cr_);
        cairo_restore(cr_);
    }
    void saveState() override {
        cairo_save(cr_);
        saved_.push_back(state_);
    }
    void restoreState() override {
        cairo_restore(cr_);
        restore();
    }
    void translate(double dx, double dy) override { cairo_translate(cr_, dx, dy); }
    void scale(double sx, double sy) override { cairo_scale(cr_, sx, sy); }

  private:
    struct State {
        Color fill{0, 0, 0, 1};
        Color stroke{0, 0, 0, 1};
    };

    void useFill() {
        cairo_set_source_rgba(cr_, state_.fill.red, state_.fill.green, state_.fill.blue,
                              state_.fill.alpha);
    }
    void restore() {
        if (saved_.empty()) return;
        state_ = saved_.back();
        saved_.pop_back();
    }

    cairo_t* cr_;
    State state_;
    std::vector<State> saved_;
};

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

Surface draw(const Image& image, int width, int height) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    const Size size = image.size();
    if (width <= 0 || height <= 0 || size.width <= 0 || size.height <= 0) return surface;
    {
        // Held so that a drawing handler that throws does not leak the context.
        Context cr(cairo_create(surface.get()));
        // Points to pixels, bottom-up.
        cairo_translate(cr.get(), 0, height);
        cairo_scale(cr.get(), width / size.width, -height / size.height);
        CairoContext context(cr.get());
        GraphicsContext::Scope current(context);
        image.drawInRect({0, 0, size.width, size.height});
    }
    cairo_surface_flush(surface.get());
    return surface;
}

}  // namespace

std::shared_ptr<const Image> Image::systemSymbol(std::string_view name, std::string_view) {
    auto source = symbolSources().find(name);
    if (source == symbolSources().end()) return nullptr;
    auto art = loadArt(source->second);
    if (!art) return nullptr;
    return std::make_shared<const Image>(Size{symbolicSize, symbolicSize}, false, nullptr,
                                         std::move(art));
}

Bitmap render(const Image& image, int width, int height) {
    Surface surface = draw(image, std::max(width, 0), std::max(height, 0));
    Bitmap out;
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return out;
    out.width = cairo_image_surface_get_width(surface.get());
    out.height = cairo_image_surface_get_height(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    out.pixels.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < out.width; ++x) {
            const std::uint32_t argb = row[x];  // premultiplied, native byte order
            const unsigned a = argb >> 24;
            auto straight = [a](unsigned c) {
                return static_cast<std::uint8_t>(a == 0 ? 0
                                                        : std::min(255u, (c * 255 + a / 2) / a));
            };
            out.pixels.push_back({straight((argb >> 16) & 0xff), straight((argb >> 8) & 0xff),
                                  straight(argb & 0xff), static_cast<std::uint8_t>(a)});
        }
    }
    return out;
}

bool writePNG(const Image& image, int width, int height, const std::filesystem::path& file) {
    Surface surface = draw(image, std::max(width, 0), std::max(height, 0));
    return cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS &&
           cairo_surface_write_to_png(surface.get(), file.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace platform::appkit
