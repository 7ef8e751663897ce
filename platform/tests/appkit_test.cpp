#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/appkit/graphics.h"
#include "platform/appkit/render.h"

namespace {

using namespace platform::appkit;

constexpr Pixel clear{0, 0, 0, 0};
constexpr Pixel red{255, 0, 0, 255};
constexpr Pixel blue{0, 0, 255, 255};
constexpr Pixel white{255, 255, 255, 255};

std::shared_ptr<const Image> filled(Size size, bool flipped, Rect rect, Color color) {
    return Image::withSize(size, flipped, [rect, color](const Rect&) {
        color.setFill();
        rectFillUsingOperation(rect, CompositingOperation::sourceOver);
        return true;
    });
}

TEST(AppKitImage, IsDrawnBottomUpUnlessFlipped) {
    const Rect lowerHalf{0, 0, 8, 4};
    Bitmap up = render(*filled({8, 8}, false, lowerHalf, {1, 0, 0, 1}), 8, 8);
    ASSERT_EQ(up.width, 8);
    ASSERT_EQ(up.height, 8);
    EXPECT_EQ(up.at(3, 7), red) << "the bottom row is y = 0";
    EXPECT_EQ(up.at(3, 0), clear);

    Bitmap down = render(*filled({8, 8}, true, lowerHalf, {1, 0, 0, 1}), 8, 8);
    EXPECT_EQ(down.at(3, 0), red) << "a flipped image has y = 0 at the top";
    EXPECT_EQ(down.at(3, 7), clear);
}

TEST(AppKitImage, IsScaledToThePixelsAskedFor) {
    Bitmap b = render(*filled({4, 4}, false, {0, 0, 2, 4}, {0, 0, 1, 1}), 40, 40);
    EXPECT_EQ(b.at(5, 20), blue);
    EXPECT_EQ(b.at(35, 20), clear);
}

TEST(AppKitImage, OvalLeavesTheCornersClear) {
    auto disc = Image::withSize({64, 64}, false, [](const Rect& r) {
        Color::white().setFill();
        BezierPath::ovalInRect(r.insetBy(3, 3)).fill();
        return true;
    });
    Bitmap b = render(*disc, 64, 64);
    EXPECT_EQ(b.at(32, 32), white);
    EXPECT_EQ(b.at(32, 4), white);
    EXPECT_EQ(b.at(32, 1), clear) << "outside the 3-point inset";
    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {8, 8}})
        EXPECT_EQ(b.at(x, y), clear) << x << "," << y;
}

// Source-atop inside an on-demand image only tints what that image drew, not what lies under it.
TEST(AppKitImage, SourceAtopStaysInsideItsOwnImage) {
    auto dot = Image::withSize({16, 16}, false, [](const Rect& r) {
        Color{1, 0, 0, 1}.setFill();
        BezierPath::ovalInRect(r).fill();
        Color{0, 0, 1, 1}.set();
        rectFillUsingOperation(r, CompositingOperation::sourceAtop);
        return true;
    });
    auto badge = Image::withSize({32, 32}, false, [dot](const Rect& r) {
        Color::white().setFill();
        rectFillUsingOperation(r, CompositingOperation::sourceOver);
        dot->drawInRect(r.insetBy(8, 8));
        return true;
    });
    Bitmap b = render(*badge, 32, 32);
    EXPECT_EQ(b.at(16, 16), blue) << "the dot took the tint";
    EXPECT_EQ(b.at(2, 2), white) << "the background did not";
    EXPECT_EQ(b.at(8, 8), white) << "nor the dot's transparent corner";
}

TEST(AppKitSymbol, KnownSymbolsComeFromTheIconTheme) {
    for (const char* name : {"checkmark.circle.fill", "arrow.triangle.2.circlepath.circle.fill",
                             "pause.circle.fill", "exclamationmark.triangle.fill",
                             "xmark.circle.fill", "minus.circle.fill", "lock.circle.fill"}) {
        auto symbol = Image::systemSymbol(name);
        ASSERT_TRUE(symbol) << name;
        EXPECT_TRUE(symbol->isSymbol());
        auto sized = symbol->withSymbolConfiguration(
            SymbolConfiguration::withPointSize(48, SymbolConfiguration::Weight::bold));
        EXPECT_EQ(sized->size(), (Size{48, 48})) << name;
        // Drawn for real: some opaque pixels.
        Bitmap b = render(*sized, 48, 48);
        std::size_t ink = 0;
        for (const Pixel& p : b.pixels)
            ink += p.alpha > 128;
        EXPECT_GT(ink, 20u) << name;
    }
}

TEST(AppKitSymbol, UnknownNameGivesNoImage) {
    EXPECT_EQ(Image::systemSymbol("no.such.symbol"), nullptr);
    EXPECT_EQ(Image::systemSymbol(""), nullptr);
}

TEST(AppKitRender, WritesAPNG) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("appkit-test-" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(writePNG(*filled({8, 8}, false, {0, 0, 8, 8}, {1, 0, 0, 1}), 16, 16, file));
    std::ifstream in(file, std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    std::filesystem::remove(file);
    EXPECT_FALSE(writePNG(*filled({8, 8}, false, {0, 0, 8, 8}, {1, 0, 0, 1}), 16, 16,
                          "/nonexistent-dir/x.png"));
}

}  // namespace
