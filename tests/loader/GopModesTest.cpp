/*
 * Checks how a UEFI graphics mode is turned into the two forms the loader hands on, a VideoMode by
 * VideoModeFromGop and a FramebufferMode by FramebufferFromGop. Both get the same inputs and must
 * agree on size, pitch, depth and colour masks. Modes without pixels that can be drawn to directly
 * must be refused by both.
 */
#include "CaseNames.hpp"
#include "GopModes.hpp"
#include <boot/protocols/limine.hpp>
#include <efi.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace Loader;

namespace
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info(EFI_GRAPHICS_PIXEL_FORMAT Format, uint32_t Width, uint32_t Height,
                                              uint32_t ScanLine, EFI_PIXEL_BITMASK Masks = {})
    {
        // Zeroed first, so the fields not set here are 0. Masks matter only for PixelBitMask; the
        // other formats leave them zero.
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION I{};
        I.HorizontalResolution = Width;
        I.VerticalResolution = Height;
        I.PixelFormat = Format;
        I.PixelInformation = Masks;
        I.PixelsPerScanLine = ScanLine;
        return I;
    }

    struct Drawable
    {
        std::string Name;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION In;
        // The order is pitch, width, height, bits per pixel, then size and shift of red, green and
        // blue. A mask's shift is its lowest set bit and its size the number of bits: 0xF800 gives
        // size 5, shift 11. Pitch is the scan line times the bytes per pixel, so 1344 pixels of 32
        // bits make 5376. Depth reaches up to the highest mask bit, the reserved mask included:
        // the 10-bit colours end at bit 29, and 0xC0000000 makes it 32.
        VideoMode Want;
    };
    void PrintTo(const Drawable &C, std::ostream *Out) { *Out << C.Name; }

    class LoaderGop : public testing::TestWithParam<Drawable>
    {
    };

    // Compares field by field, so a failure names the field that differs.
    TEST_P(LoaderGop, Record)
    {
        VideoMode Got{};
        ASSERT_TRUE(VideoModeFromGop(GetParam().In, Got));
        const VideoMode &W = GetParam().Want;
        EXPECT_EQ(Got.Width, W.Width);
        EXPECT_EQ(Got.Height, W.Height);
        EXPECT_EQ(Got.Pitch, W.Pitch);
        EXPECT_EQ(Got.BitsPerPixel, W.BitsPerPixel);
        EXPECT_EQ(Got.RedSize, W.RedSize);
        EXPECT_EQ(Got.RedShift, W.RedShift);
        EXPECT_EQ(Got.GreenSize, W.GreenSize);
        EXPECT_EQ(Got.GreenShift, W.GreenShift);
        EXPECT_EQ(Got.BlueSize, W.BlueSize);
        EXPECT_EQ(Got.BlueShift, W.BlueShift);
    }

    // The current mode is handed over as the list describes it: its pitch,
    // depth and masks, whatever its format.
    TEST_P(LoaderGop, HandedWithMasks)
    {
        // The address is just a non-zero value that has to come back unchanged in Physical.
        const FramebufferMode Got = FramebufferFromGop(GetParam().In, 0x80000000);
        const VideoMode &W = GetParam().Want;
        ASSERT_TRUE(Got.Present);
        EXPECT_EQ(Got.Physical, 0x80000000u);
        // Comparing the fields as one list prints all of them when one is wrong.
        EXPECT_EQ(std::vector<uint64_t>({Got.Width, Got.Height, Got.Pitch, Got.BitsPerPixel}),
                  std::vector<uint64_t>({W.Width, W.Height, W.Pitch, W.BitsPerPixel}));
        EXPECT_EQ(Got.MemoryModel, LIMINE_FRAMEBUFFER_RGB);
        EXPECT_EQ(std::vector<int>({Got.RedSize, Got.RedShift, Got.GreenSize, Got.GreenShift, Got.BlueSize, Got.BlueShift}),
                  std::vector<int>({W.RedSize, W.RedShift, W.GreenSize, W.GreenShift, W.BlueSize, W.BlueShift}));
        // The mode itself is good here, so only the address of 0 can be the reason.
        EXPECT_FALSE(FramebufferFromGop(GetParam().In, 0).Present) << "no address, no framebuffer";
    }

    // OVMF's modes are BGR with a scan line as long as a row (1366x768:
    // pitch 5464, as the recorded list has it); a longer scan line is pitch
    // the kernel must step by, not the width.
    INSTANTIATE_TEST_SUITE_P(
        Formats, LoaderGop,
        testing::Values(
            Drawable{"OvmfBgr", Info(PixelBlueGreenRedReserved8BitPerColor, 1366, 768, 1366),
                     {5464, 1366, 768, 32, 8, 16, 8, 8, 8, 0}},
            Drawable{"LongScanLine", Info(PixelBlueGreenRedReserved8BitPerColor, 1280, 800, 1344),
                     {5376, 1280, 800, 32, 8, 16, 8, 8, 8, 0}},
            Drawable{"Rgb", Info(PixelRedGreenBlueReserved8BitPerColor, 800, 600, 800),
                     {3200, 800, 600, 32, 8, 0, 8, 8, 8, 16}},
            Drawable{"Masks565", Info(PixelBitMask, 640, 480, 640, {0xF800, 0x07E0, 0x001F, 0}),
                     {1280, 640, 480, 16, 5, 11, 6, 5, 5, 0}},
            Drawable{"Masks24", Info(PixelBitMask, 1024, 768, 1024, {0xFF, 0xFF00, 0xFF0000, 0}),
                     {3072, 1024, 768, 24, 8, 0, 8, 8, 8, 16}},
            Drawable{"Masks32Reserved", Info(PixelBitMask, 1024, 768, 1024, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}),
                     {4096, 1024, 768, 32, 10, 20, 10, 10, 10, 0}}),
        NamedCase());

    // A mode that must give neither a record nor a framebuffer. It holds no expected values, since
    // there is no result to compare.
    struct Undrawable
    {
        std::string Name;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION In;
    };
    void PrintTo(const Undrawable &C, std::ostream *Out) { *Out << C.Name; }

    class LoaderGopNone : public testing::TestWithParam<Undrawable>
    {
    };

    TEST_P(LoaderGopNone, NoRecord)
    {
        VideoMode Got{};
        EXPECT_FALSE(VideoModeFromGop(GetParam().In, Got));
        EXPECT_FALSE(FramebufferFromGop(GetParam().In, 0x80000000).Present);
    }

    // BltOnly has no framebuffer to write to, and PixelFormatMax lies one past the last real
    // format. NoBlue has two good masks but lacks the third. ShortScanLine has 1024 pixels per
    // scan line for rows of 1280, so rows would run into each other.
    INSTANTIATE_TEST_SUITE_P(
        Kinds, LoaderGopNone,
        testing::Values(Undrawable{"BltOnly", Info(PixelBltOnly, 1280, 800, 1280)},
                        Undrawable{"UnknownFormat", Info(PixelFormatMax, 1280, 800, 1280)},
                        Undrawable{"SplitMask", Info(PixelBitMask, 640, 480, 640, {0xF00F, 0x0FF0, 0, 0})},
                        Undrawable{"NoBlue", Info(PixelBitMask, 640, 480, 640, {0xF800, 0x07E0, 0, 0})},
                        Undrawable{"NoWidth", Info(PixelBlueGreenRedReserved8BitPerColor, 0, 800, 0)},
                        Undrawable{"NoHeight", Info(PixelBlueGreenRedReserved8BitPerColor, 1280, 0, 1280)},
                        Undrawable{"ShortScanLine",
                                   Info(PixelBlueGreenRedReserved8BitPerColor, 1280, 800, 1024)}),
        NamedCase());
}
