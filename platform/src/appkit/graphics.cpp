/*
 * Routes drawing to whichever graphics context is current on the calling thread. A Scope makes one
 * current for its lifetime; colours, ovals and rectangle fills look it up on each call and draw
 * nothing without one. An image draws its symbol art directly, or else runs its handler, which can
 * use those same calls.
 */
#include "platform/appkit/graphics.h"

namespace platform::appkit {

namespace {
thread_local GraphicsContext* currentContext = nullptr;
}

GraphicsContext* GraphicsContext::current() {
    return currentContext;
}

GraphicsContext::Scope::Scope(GraphicsContext& context) : previous_(currentContext) {
    currentContext = &context;
}

GraphicsContext::Scope::~Scope() {
    // Scopes nest, so they must end in reverse order, on the thread that made them.
    currentContext = previous_;
}

void Color::setFill() const {
    if (GraphicsContext* c = GraphicsContext::current()) c->setFillColor(*this);
}

void Color::set() const {
    if (GraphicsContext* c = GraphicsContext::current()) {
        c->setFillColor(*this);
        c->setStrokeColor(*this);
    }
}

void BezierPath::fill() const {
    if (GraphicsContext* c = GraphicsContext::current()) c->fillOval(oval_);
}

void rectFillUsingOperation(const Rect& rect, CompositingOperation op) {
    if (GraphicsContext* c = GraphicsContext::current()) c->fillRect(rect, op);
}

Image::Image(Size size, bool flipped, DrawingHandler handler, std::shared_ptr<const SymbolArt> art)
    : size_(size), flipped_(flipped), handler_(std::move(handler)), art_(std::move(art)) {}

std::shared_ptr<const Image> Image::withSize(Size size, bool flipped, DrawingHandler handler) {
    return std::make_shared<const Image>(size, flipped, std::move(handler), nullptr);
}

std::shared_ptr<const Image> Image::withSymbolConfiguration(
    const SymbolConfiguration& config) const {
    // Without art or a positive point size the copy keeps its size; otherwise the new image shares
    // the art.
    if (!art_ || config.pointSize <= 0) return std::make_shared<const Image>(*this);
    return std::make_shared<const Image>(Size{config.pointSize, config.pointSize}, flipped_,
                                         handler_, art_);
}

void Image::drawInRect(const Rect& rect) const {
    GraphicsContext* c = GraphicsContext::current();
    if (!c || rect.width <= 0 || rect.height <= 0) return;
    if (art_) {
        c->drawSymbol(*art_, rect);
        return;
    }
    if (!handler_) return;
    // The handler draws on a layer of its own, composited over what is there when it is done.
    c->beginLayer();
    c->saveState();
    if (flipped_) {
        // Mirrors the rect onto itself: with y 10 and height 20, y becomes 40 - y, swapping edges
        // 10 and 30.
        c->translate(0, 2 * rect.y + rect.height);
        c->scale(1, -1);
    }
    handler_(rect);
    // Undone in reverse order, so the flip is gone before the layer is composited.
    c->restoreState();
    c->endLayer();
}

}  // namespace platform::appkit
