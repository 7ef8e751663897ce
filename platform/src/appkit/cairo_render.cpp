// The cairo side of the AppKit stand-in: a graphics context on a cairo surface, and system
// symbols taken from the freedesktop icon theme's symbolic icons, drawn with librsvg.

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
    RsvgHandle* handle = nullptr;
    Size size;
    // A handle is not drawn from two threads at once.
    mutable std::mutex mutex;

    ~SymbolArt() {
        if (handle) g_object_unref(handle);
    }
};

namespace {

// The symbols the extension asks for, and the icon of the Adwaita theme that stands for each.
const std::unordered_map<std::string_view, std::string_view>& symbolIcons() {
    static const std::unordered_map<std::string_view, std::string_view> icons = {
        {"checkmark.circle.fill", "emblems/emblem-ok-symbolic.svg"},
        {"arrow.triangle.2.circlepath.circle.fill", "emblems/emblem-synchronizing-symbolic.svg"},
        {"pause.circle.fill", "actions/media-playback-pause-symbolic.svg"},
        {"exclamationmark.triangle.fill", "status/dialog-warning-symbolic.svg"},
        {"xmark.circle.fill", "status/dialog-error-symbolic.svg"},
        {"minus.circle.fill", "actions/list-remove-symbolic.svg"},
        {"lock.circle.fill", "status/changes-prevent-symbolic.svg"},
    };
    return icons;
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

std::shared_ptr<const SymbolArt> loadArt(const std::string& file) {
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(file.c_str(), &error);
    if (!handle) {
        if (error) g_error_free(error);
        return nullptr;
    }
    auto art = std::make_shared<SymbolArt>();
    art->handle = handle;
    gdouble width = 0;
    gdouble height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || width <= 0 ||
        height <= 0) {
        width = height = 16;  // the size symbolic icons are made at
    }
    art->size = {width, height};
    return art;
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
        std::lock_guard lock(art.mutex);
        cairo_save(cr_);
        // SVG is drawn top-down; the context is bottom-up.
        cairo_translate(cr_, r.x, r.y + r.height);
        cairo_scale(cr_, 1, -1);
        const RsvgRectangle viewport{0, 0, r.width, r.height};
        rsvg_handle_render_document(art.handle, cr_, &viewport, nullptr);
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
    auto icon = symbolIcons().find(name);
    if (icon == symbolIcons().end()) return nullptr;
    for (const std::string& dir : dataDirs()) {
        const std::string file = dir + "/icons/Adwaita/scalable/" + std::string(icon->second);
        if (auto art = loadArt(file)) {
            const Size size = art->size;
            return std::make_shared<const Image>(size, false, nullptr, std::move(art));
        }
    }
    return nullptr;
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
