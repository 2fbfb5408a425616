// Data built into the program for the overlay: the DejaVu Sans font and the UI shaders (SPIR-V).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Ps4Overlay::Data {

extern const std::uint8_t dejavu_sans[];
extern const std::size_t dejavu_sans_size; // bytes

extern const std::uint32_t overlay_vert[];
extern const std::size_t overlay_vert_size; // words
extern const std::uint32_t overlay_frag[];
extern const std::size_t overlay_frag_size; // words

} // namespace Ps4Overlay::Data
