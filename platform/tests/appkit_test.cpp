/*
 * Draws small images through the platform's AppKit-style graphics layer, turns them into bitmaps
 * with render(), and checks single pixels. An image is a size plus a drawing handler, so the tests
 * put shapes, colours and compositing inside the handler and see the outcome only in the rendered
 * pixels. Drawing uses points with y = 0 at the bottom unless the image is flipped, while bitmap
 * rows count from the top, so expected rows are often mirrored. The symbol tests also depend on
 * icon files found through XDG_DATA_DIRS, which one test replaces and must put back for the
 * others.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/graphics.h"
#include "platform/appkit/render.h"

namespace {

using namespace platform::appkit;

// Bitmap pixels hold 0 to 255 per channel, while the Color values passed to drawing run from 0 to
// 1, so Color {1, 0, 0, 1} is expected to come out as `red`.
constexpr Pixel clear{0, 0, 0, 0};
constexpr Pixel red{255, 0, 0, 255};
constexpr Pixel blue{0, 0, 255, 255};
constexpr Pixel white{255, 255, 255, 255};

// The handler captures `rect` and `color` by value because the image outlives this call;
// references to the parameters would dangle if it were drawn later.
std::shared_ptr<const Image> filled(Size size, bool flipped, Rect rect, Color color) {
    return Image::withSize(size, flipped, [rect, color](const Rect&) {
        color.setFill();
        rectFillUsingOperation(rect, CompositingOperation::sourceOver);
        return true;
    });
}

TEST(AppKitImage, IsDrawnBottomUpUnlessFlipped) {
    // Covers y from 0 to 4 of 8 points. Unflipped, that is bitmap rows 4 to 7; flipped, rows 0 to
    // 3.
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
    // Four points onto 40 pixels is a scale of 10, so the 2-point-wide rectangle fills columns 0
    // to 19. The probes at 5 and 35 keep well away from the edge at 20.
    Bitmap b = render(*filled({4, 4}, false, {0, 0, 2, 4}, {0, 0, 1, 1}), 40, 40);
    EXPECT_EQ(b.at(5, 20), blue);
    EXPECT_EQ(b.at(35, 20), clear);
}

TEST(AppKitImage, OvalLeavesTheCornersClear) {
    auto disc = Image::withSize({64, 64}, false, [](const Rect& r) {
        Color::white().setFill();
        // The inset leaves a circle of radius 29 about (32, 32). Pixel (8, 8) has its centre about
        // 33 from there, so it is clear although it lies inside the inset square.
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

// The cloud mark is a disc the size of a badge's, white rim and all, with a white cloud on it that
// still shows at the smallest emblem size.
TEST(AppKitImage, CloudStatusIsABadgeSizedDiscWithAWhiteCloud) {
    const auto cloud = cloudStatusImage();
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->size(), (Size{64, 64}));
    const Bitmap b = render(*cloud, 64, 64);
    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {32, 1}})
        EXPECT_EQ(b.at(x, y), clear) << x << "," << y;
    EXPECT_GT(b.at(32, 3).alpha, 200) << "the rim";
    EXPECT_EQ(b.at(32, 3).red, 255) << "the rim is white";
    // Sampled once and used below as the reference, so the test requires one even disc colour
    // above and below the cloud without fixing which colour it is.
    const Pixel disc = b.at(32, 8);
    EXPECT_EQ(disc.alpha, 255);
    EXPECT_LT(disc.red, 128) << "coloured, not white";
    EXPECT_EQ(b.at(32, 64 - 34), white) << "the cloud's top puff (rows from the top)";
    EXPECT_EQ(b.at(32, 64 - 22), white) << "its base";
    EXPECT_EQ(b.at(32, 64 - 50), disc) << "above the cloud";
    EXPECT_EQ(b.at(32, 64 - 14), disc) << "below it";

    // At a quarter of the size, pixel (8, 8) stands for columns and rows 32 to 35 of the large
    // bitmap, and (8, 2) for rows 8 to 11. Scaling blends neighbouring colours, hence limits
    // instead of exact values.
    const Bitmap small = render(*cloud, 16, 16);
    EXPECT_GT(small.at(8, 8).red, 200) << "the cloud at 16 pixels";
    EXPECT_LT(small.at(8, 2).red, 150) << "the disc above it at 16 pixels";
}

// Source-atop inside an on-demand image only tints what that image drew, not what lies under it.
TEST(AppKitImage, SourceAtopStaysInsideItsOwnImage) {
    auto dot = Image::withSize({16, 16}, false, [](const Rect& r) {
        Color{1, 0, 0, 1}.setFill();
        BezierPath::ovalInRect(r).fill();
        Color{0, 0, 1, 1}.set();
        // Source-atop keeps the alpha already there, so the blue lands on the disc and the corners
        // stay transparent.
        rectFillUsingOperation(r, CompositingOperation::sourceAtop);
        return true;
    });
    auto badge = Image::withSize({32, 32}, false, [dot](const Rect& r) {
        Color::white().setFill();
        rectFillUsingOperation(r, CompositingOperation::sourceOver);
        // The inset puts the dot at 8 to 24 on both axes, so badge pixel (8, 8) is the dot's empty
        // corner. If the handler drew straight onto the badge, the tint would find opaque white
        // there and turn it blue.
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
        // Counts pixels more than half opaque; each comparison adds 0 or 1. An image of the right
        // size with nothing drawn in it would fail here.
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

// A symbol drawn alone, 48 pixels square: its disc fills the square in the symbol's own colour,
// and the glyph is knocked out of it, leaving what lies beneath (here nothing).
TEST(AppKitSymbol, DiscsFillTheSquareWithTheGlyphKnockedOut) {
    struct Case {
        const char* name;
        // Whether the square's centre lies in the glyph, where the artwork decides it.
        std::optional<bool> centreInGlyph;
    };
    const std::vector<Case> cases = {
        {"checkmark.circle.fill", std::nullopt},
        {"arrow.triangle.2.circlepath.circle.fill", false},
        {"pause.circle.fill", false},  // between the two bars
        {"xmark.circle.fill", true},
        {"minus.circle.fill", true},
        {"lock.circle.fill", true},
        {"exclamationmark.triangle.fill", true},  // the bar reaches down to it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto symbol = Image::systemSymbol(c.name);
        ASSERT_TRUE(symbol);
        const Bitmap b = render(*symbol, 48, 48);
        ASSERT_EQ(b.width, 48);
        for (auto [x, y] : {std::pair{0, 0}, {47, 0}, {0, 47}, {47, 47}})
            EXPECT_EQ(b.at(x, y).alpha, 0) << "corner " << x << "," << y;
        // The disc is one solid colour; the glyph's pixels are clear.
        int clearInside = 0;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 48; ++x) {
                const Pixel& p = b.at(x, y);
                if (p.alpha == 255) {
                    EXPECT_TRUE(p.red < 80 && p.green < 80 && p.blue < 80) << x << "," << y;
                }
                // Adding 0.5 measures from the pixel's centre. The radius of 16 stays well inside
                // the disc's 24, so the clear corners outside the disc can't be mistaken for glyph
                // pixels.
                if (std::hypot(x + 0.5 - 24, y + 0.5 - 24) < 16) clearInside += p.alpha == 0;
            }
        }
        EXPECT_GT(clearInside, 20) << "a glyph knocked out";
        // An empty optional skips the check; testing the optional itself asks whether there is an
        // expectation, not whether it is true.
        if (c.centreInGlyph) {
            EXPECT_EQ(b.at(24, 24).alpha == 0, *c.centreInGlyph);
        }
        // A solid ring round the glyph, out to the square's sides.
        for (auto [x, y] : {std::pair{24, 1}, {24, 46}, {1, 24}, {46, 24}, {8, 8}, {39, 39}})
            EXPECT_EQ(b.at(x, y).alpha, 255) << "ring at " << x << "," << y;
    }
    // The exclamation mark: a long bar above a short dot down the middle, clear, with the disc
    // between them.
    const Bitmap mark = render(*Image::systemSymbol("exclamationmark.triangle.fill"), 48, 48);
    // Lengths of the clear stretches down column 24, from top to bottom. For example, clear rows
    // 12 to 27 and 32 to 35 would give {16, 4}.
    std::vector<int> runs;
    bool inGlyph = false;
    for (int y = 4; y < 44; ++y) {
        const bool clear = mark.at(24, y).alpha == 0;
        // A step from opaque to clear opens a new run at 0, and the next line counts this row into
        // it. This must come first, since back() on an empty vector is undefined.
        if (clear && !inGlyph) runs.push_back(0);
        if (clear) ++runs.back();
        inGlyph = clear;
    }
    ASSERT_EQ(runs.size(), 2u) << "a bar and a dot";
    // Integer arithmetic, multiplied before dividing: a dot of 5 rows gives 15 / 2 = 7, so the bar
    // needs at least 8.
    EXPECT_GT(runs[0], runs[1] * 3 / 2);
}

// Without the glyph's icon file there is no symbol; a glyph drawn without one still comes.
TEST(AppKitSymbol, MissingIconFileGivesNoImage) {
    // The process id keeps test processes running at the same time from sharing a directory.
    const auto empty =
        std::filesystem::temp_directory_path() / ("appkit-no-icons-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    const char* was = std::getenv("XDG_DATA_DIRS");
    // Copies the text, since setenv may invalidate the pointer getenv returned. Empty means the
    // variable was unset, which is restored differently from a variable set to an empty string.
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("XDG_DATA_DIRS", empty.c_str(), 1);
    // These checks are EXPECT, not ASSERT: a fatal failure would return before the variable is
    // restored and leave later tests without icons.
    EXPECT_EQ(Image::systemSymbol("checkmark.circle.fill"), nullptr);
    EXPECT_EQ(Image::systemSymbol("xmark.circle.fill"), nullptr);
    EXPECT_TRUE(Image::systemSymbol("exclamationmark.triangle.fill"));
    if (saved)
        ::setenv("XDG_DATA_DIRS", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_DIRS");
    std::filesystem::remove(empty);
    // The same name failed a moment ago, so this also requires that a failed lookup isn't
    // remembered once the path is back.
    EXPECT_TRUE(Image::systemSymbol("checkmark.circle.fill"));
}

TEST(AppKitRender, WritesAPNG) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("appkit-test-" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(writePNG(*filled({8, 8}, false, {0, 0, 8, 8}, {1, 0, 0, 1}), 16, 16, file));
    std::ifstream in(file, std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    // A PNG file starts with the byte 0x89 followed by the letters "PNG", hence the offset of 1.
    // The buffer starts zeroed, so a file too short to fill it fails the comparison.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    std::filesystem::remove(file);
    // The parent directory doesn't exist, and the failure has to come back as false, not as an
    // exception.
    EXPECT_FALSE(writePNG(*filled({8, 8}, false, {0, 0, 8, 8}, {1, 0, 0, 1}), 16, 16,
                          "/nonexistent-dir/x.png"));
}

}  // namespace
