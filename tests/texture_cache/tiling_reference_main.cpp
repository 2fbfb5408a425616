// Command-line front end of the reference tiler, for looking at a layout by hand:
//
//   vardenne_tiling_reference tile|detile TILE_MODE BPP SAMPLES BANK_SWIZZLE LEVELS IN OUT
//
// TILE_MODE is a tile mode's number or name (Thin2DThin); LEVELS lists the levels as
// PITCHxHEIGHTxSLICES separated by commas, laid back to back. IN must hold at least the
// surface's bytes; OUT receives as many, zero where no texel lands.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "reference_tiler.h"

namespace {

// Tries the values 0 to 31 in turn and leaves `mode` unchanged when none matches.
bool ParseTileMode(const std::string& text, AmdGpu::TileMode& mode) {
    for (std::uint32_t value = 0; value < 32; ++value) {
        const auto candidate = static_cast<AmdGpu::TileMode>(value);
        // A value without a name is skipped even when given as a number, so only modes that NameOf
        // knows get through. The number must be in plain decimal form: "7" can match, "07" cannot.
        if (!AmdGpu::NameOf(candidate).empty() &&
            (AmdGpu::NameOf(candidate) == text || std::to_string(value) == text)) {
            mode = candidate;
            return true;
        }
    }
    return false;
}

// Each item that parses is added at once, so a later bad item returns false with the earlier
// levels already in `surface`; main gives up in that case. An empty list adds nothing and is
// refused by the last line.
bool ParseLevels(const std::string& text, TilingReference::Surface& surface) {
    std::stringstream list{text};
    std::string item;
    while (std::getline(list, item, ',')) {
        unsigned pitch = 0, height = 0, slices = 0;
        char x1 = 0, x2 = 0;
        std::stringstream fields{item};
        // eof() holds only if the third number ran to the end of the item. "16x16x2" passes;
        // "16x16x2k" stops before the k and is refused.
        if (!(fields >> pitch >> x1 >> height >> x2 >> slices) || x1 != 'x' || x2 != 'x' || !fields.eof()) {
            return false;
        }
        TilingReference::AddLevel(surface, pitch, height, slices);
    }
    return !surface.levels.empty();
}

int Usage() {
    std::cerr << "usage: vardenne_tiling_reference tile|detile TILE_MODE BPP SAMPLES BANK_SWIZZLE "
                 "PITCHxHEIGHTxSLICES[,...] IN OUT\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // The program name and the eight arguments.
    if (argc != 9) {
        return Usage();
    }
    const std::string direction = argv[1];
    AmdGpu::TileMode mode{};
    if ((direction != "tile" && direction != "detile") || !ParseTileMode(argv[2], mode)) {
        return Usage();
    }
    // stoul throws on text that is no number or is out of range; the handler below turns that into
    // exit code 2, as for other bad arguments. Code 1 is kept for the files.
    try {
        const std::uint32_t bpp = static_cast<std::uint32_t>(std::stoul(argv[3]));
        const std::uint32_t samples = static_cast<std::uint32_t>(std::stoul(argv[4]));
        const std::uint32_t swizzle = static_cast<std::uint32_t>(std::stoul(argv[5]));
        const AmdGpu::ArrayMode array_mode = AmdGpu::GetArrayMode(mode);
        if (array_mode == AmdGpu::ArrayMode::ArrayLinearGeneral || array_mode == AmdGpu::ArrayMode::ArrayLinearAligned ||
            (bpp != 8 && bpp != 16 && bpp != 32 && bpp != 64 && bpp != 96 && bpp != 128) ||
            (samples != 1 && samples != 2 && samples != 4 && samples != 8 && samples != 16)) {
            std::cerr << "a tiled mode, a width of 8, 16, 32, 64, 96 or 128 bits and 1 to 16 samples are needed\n";
            return 2;
        }
        TilingReference::Surface surface = TilingReference::MakeSurface(mode, bpp, samples, swizzle);
        if (!ParseLevels(argv[6], surface)) {
            return Usage();
        }
        std::ifstream in{argv[7], std::ios::binary};
        const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::uint64_t bytes = TilingReference::SurfaceBytes(surface);
        // A file that did not open leaves the stream failed, neither good nor at its end. Testing
        // this before the size gives the real cause instead of a report of 0 bytes.
        if (!in.good() && !in.eof()) {
            std::cerr << "cannot read " << argv[7] << "\n";
            return 1;
        }
        if (input.size() < bytes) {
            std::cerr << argv[7] << " holds " << input.size() << " bytes; the surface has " << bytes << "\n";
            return 1;
        }
        // The vector starts zeroed, and the tiler writes only bytes that have a texel. A
        // Depth1DThin level of 16x8x1 at 32 bits and 2 samples has 1024 bytes, of which 512 are
        // converted; the others stay zero.
        std::vector<std::uint8_t> output(bytes);
        // Cuts a longer input to the surface's size, so bytes past the levels are ignored.
        const std::span<const std::uint8_t> source{input.data(), bytes};
        if (direction == "tile") {
            TilingReference::Tile(surface, source, output);
        } else {
            TilingReference::Detile(surface, source, output);
        }
        std::ofstream out{argv[8], std::ios::binary};
        out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
        // Also catches a file that could not be opened, since writing to such a stream leaves it
        // failed.
        if (!out) {
            std::cerr << "cannot write " << argv[8] << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    return 0;
}
