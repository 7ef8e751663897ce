#pragma once

// Stand-in for the AppKit drawing pieces the Finder extension uses: geometry, system colours,
// ovals, source-atop filling, images drawn on demand and system symbols. Drawing goes to the
// current GraphicsContext of the calling thread, as it does to NSGraphicsContext.current; the
// cairo implementation (appkit/render.h) renders images to pixels and PNG files.
//
// Coordinates are AppKit's: origin at the bottom left, y growing upwards, in points.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::appkit {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // NSInsetRect: `dx` off the left and right, `dy` off the bottom and top.
    Rect insetBy(double dx, double dy) const {
        return {x + dx, y + dy, width - 2 * dx, height - 2 * dy};
    }
    bool operator==(const Rect&) const = default;
};

// Device RGB with alpha, each component 0…1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static Color white() { return {1, 1, 1, 1}; }
    // The light-appearance system colours.
    static Color systemGreen() { return {52 / 255.0, 199 / 255.0, 89 / 255.0, 1}; }
    static Color systemBlue() { return {0, 122 / 255.0, 1, 1}; }
    static Color systemGray() { return {142 / 255.0, 142 / 255.0, 147 / 255.0, 1}; }
    static Color systemOrange() { return {1, 149 / 255.0, 0, 1}; }
    static Color systemRed() { return {1, 59 / 255.0, 48 / 255.0, 1}; }

    // Makes this the current context's fill colour; set() makes it the stroke colour too.
    void setFill() const;
    void set() const;

    bool operator==(const Color&) const = default;
};

enum class CompositingOperation { sourceOver, sourceAtop };

// A path; ovals are all the extension draws.
class BezierPath {
  public:
    static BezierPath ovalInRect(const Rect& rect) { return BezierPath(rect); }
    const Rect& ovalRect() const { return oval_; }
    // Fills the path with the current fill colour.
    void fill() const;

  private:
    explicit BezierPath(const Rect& oval) : oval_(oval) {}
    Rect oval_;
};

// NSRectFillUsingOperation: fills `rect` with the current fill colour, composited with `op`.
void rectFillUsingOperation(const Rect& rect, CompositingOperation op);

// A symbol's artwork as the renderer made it: a filled shape with a glyph knocked out.
struct SymbolArt;

// Where drawing goes. Images drawn on demand get a layer of their own, so what their handler
// composites (source-atop, say) only meets what the handler itself drew.
class GraphicsContext {
  public:
    virtual ~GraphicsContext() = default;

    virtual void setFillColor(const Color& color) = 0;
    virtual void setStrokeColor(const Color& color) = 0;
    virtual void fillOval(const Rect& rect) = 0;
    virtual void fillRect(const Rect& rect, CompositingOperation op) = 0;
    virtual void drawSymbol(const SymbolArt& art, const Rect& rect) = 0;
    virtual void beginLayer() = 0;
    virtual void endLayer() = 0;
    virtual void saveState() = 0;
    virtual void restoreState() = 0;
    virtual void translate(double dx, double dy) = 0;
    virtual void scale(double sx, double sy) = 0;

    // The calling thread's current context; nullptr outside drawing (then drawing does nothing).
    static GraphicsContext* current();

    // Makes `context` current on this thread while it lives, then restores the previous one.
    class Scope {
      public:
        explicit Scope(GraphicsContext& context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        GraphicsContext* previous_;
    };
};

struct SymbolConfiguration {
    enum class Weight { regular, bold };
    double pointSize = 0;
    Weight weight = Weight::regular;

    static SymbolConfiguration withPointSize(double pointSize, Weight weight) {
        return {pointSize, weight};
    }
};

// An image: either drawn on demand by a handler each time it is drawn (nothing is rasterised in
// advance), or a system symbol.
class Image {
  public:
    // Gets the destination rectangle; returns whether it drew.
    using DrawingHandler = std::function<bool(const Rect& destination)>;

    static std::shared_ptr<const Image> withSize(Size size, bool flipped, DrawingHandler handler);

    // The system symbol of that name; nullptr when the system has no such symbol. Every symbol
    // is a filled disc filling its square ("….triangle.fill" too, so that badges share one
    // outline at emblem sizes), with the glyph (from the desktop's icon theme, or drawn) knocked
    // out: transparent, so what the symbol is drawn on shows through.
    static std::shared_ptr<const Image> systemSymbol(
        std::string_view name, std::string_view accessibilityDescription = {});
    // A symbol drawn at the configuration's point size. The icon theme's symbolic icons have a
    // single weight, so the weight is kept but does not change the artwork. Other images are
    // returned unchanged.
    std::shared_ptr<const Image> withSymbolConfiguration(const SymbolConfiguration& config) const;

    Size size() const { return size_; }
    bool isFlipped() const { return flipped_; }
    bool isSymbol() const { return art_ != nullptr; }

    // Draws into the current context, scaled to fill `rect`.
    void drawInRect(const Rect& rect) const;

    Image(Size size, bool flipped, DrawingHandler handler, std::shared_ptr<const SymbolArt> art);

  private:
    Size size_;
    bool flipped_ = false;
    DrawingHandler handler_;
    std::shared_ptr<const SymbolArt> art_;
};

}  // namespace platform::appkit
