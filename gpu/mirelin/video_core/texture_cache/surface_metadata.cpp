/*
 * Remembers, by start address, whether a metadata surface still holds what a clear or fill left
 * there. `Register` creates an entry, `Clear` and `Fill` record a cleared state with its size, and
 * the overlap pass `MarkWritten` discards such knowledge when something else touches the bytes.
 * Queries answer from the entries alone. One mutex guards the map; `MarkWritten` and the `Locked`
 * variants do not take it and rely on the caller holding it.
 */
#include "video_core/texture_cache/surface_metadata.h"

#include <algorithm>
#include <limits>

namespace VideoCore {

namespace {

constexpr u64 MaxU64 = std::numeric_limits<u64>::max();

// End of [address, address + size), saturated at 2^64 - 1.
u64 EndOf(u64 address, u64 size) {
    // Comparing against the remaining space first avoids a wrapped sum, which would look like an
    // end below the start.
    return size > MaxU64 - address ? MaxU64 : address + size;
}

} // namespace

void SurfaceMetadata::MarkWritten(u64 address, u64 size) {
    if (size == 0) {
        return;
    }
    const u64 end = EndOf(address, size);
    // Entries are sorted by start, but their sizes vary, so an early one may reach into the range
    // and the scan starts at the first. An entry of unknown size counts as one byte. `size` is
    // kept; `shader_written` is what makes the HTILE queries refuse.
    for (auto it = entries.begin(); it != entries.end() && it->first < end; ++it) {
        Entry& entry = it->second;
        if (EndOf(it->first, std::max<u64>(entry.size, 1)) > address) {
            entry.shader_written = true;
            entry.clear_mask = 0;
        }
    }
}

void SurfaceMetadata::Register(u64 address, u64 owner, Type type, u32 clear_mask, u32 layers,
                               bool stencil) {
    std::scoped_lock lock{mutex};
    u64 old_size = 0;
    if (const auto it = entries.find(address); it != entries.end()) {
        const Entry& old = it->second;
        if (old.owner == owner && old.type == type && old.layers == layers &&
            old.stencil == stencil) {
            // The old clear mask stays and the one passed in is ignored, so binding the same
            // target again does not undo its state.
            return;
        }
        old_size = old.size;
    }
    // Uses the replaced entry's known size, so others overlapping that range lose their content
    // too. The new entry starts with size 0, so `HtileWord` has no answer until a clear or fill.
    MarkWritten(address, std::max<u64>(old_size, 1));
    entries[address] = Entry{
        .owner = owner,
        .type = type,
        .clear_mask = clear_mask,
        .layers = layers,
        .stencil = stencil,
    };
}

void SurfaceMetadata::Erase(u64 address, u64 owner) {
    std::scoped_lock lock{mutex};
    // The owner check protects an entry that another image has since registered at this address.
    if (const auto it = entries.find(address); it != entries.end() && it->second.owner == owner) {
        entries.erase(it);
    }
}

void SurfaceMetadata::Unmap(u64 address, u64 size) {
    if (size == 0) {
        return;
    }
    std::scoped_lock lock{mutex};
    const u64 end = EndOf(address, size);
    for (auto it = entries.begin(); it != entries.end() && it->first < end;) {
        if (EndOf(it->first, std::max<u64>(it->second.size, 1)) > address) {
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

bool SurfaceMetadata::Clear(u64 address, u64 size) {
    if (size > MaxU64 - address || address % 4 != 0 || size % 4 != 0) {
        return false;
    }
    std::scoped_lock lock{mutex};
    const auto it = entries.find(address);
    if (it == entries.end()) {
        return false;
    }
    // Runs before the refusal below, so a rejected HTILE clear still leaves the entry marked
    // written. On success the lines after it restore this entry, while overlapping neighbours stay
    // invalid.
    MarkWritten(address, size);
    Entry& entry = it->second;
    if (entry.type == Type::HTile && (size > 0xFFFFFFFFull || entry.layers > 1)) {
        return false;
    }
    entry.clear_mask = ~0u;
    entry.size = size;
    entry.shader_written = false;
    return true;
}

void SurfaceMetadata::Fill(u64 address, u64 size, u32 value) {
    if (size == 0) {
        return;
    }
    std::scoped_lock lock{mutex};
    MarkWritten(address, size);
    const auto it = entries.find(address);
    if (it == entries.end()) {
        return;
    }
    Entry& entry = it->second;
    if (entry.type == Type::HTile && (value & 0xF) != 0) {
        return; // not the value of a cleared HTILE word
    }
    entry.clear_mask = ~0u;
    // A range running past the address space is stored as size 0, meaning unknown.
    entry.size = size > MaxU64 - address ? 0 : size;
    entry.shader_written = false;
}

void SurfaceMetadata::Write(u64 address, u64 size) {
    std::scoped_lock lock{mutex};
    MarkWritten(address, size);
}

void SurfaceMetadata::WriteLocked(u64 address, u64 size) {
    // For callers already holding `Mutex()`; `Write` would lock the same non-recursive mutex
    // twice.
    MarkWritten(address, size);
}

std::optional<SurfaceMetadata::Type> SurfaceMetadata::TypeAt(u64 address) const {
    std::scoped_lock lock{mutex};
    const auto it = entries.find(address);
    return it != entries.end() ? std::optional{it->second.type} : std::nullopt;
}

bool SurfaceMetadata::IsCleared(u64 address, u32 layer) const {
    std::scoped_lock lock{mutex};
    const auto it = entries.find(address);
    // The bound is tested before the shift, as shifting a 32-bit mask by 32 or more is undefined.
    return it != entries.end() && layer < 32 && (it->second.clear_mask >> layer & 1) != 0;
}

bool SurfaceMetadata::Touch(u64 address, u32 layer) {
    std::scoped_lock lock{mutex};
    const auto it = entries.find(address);
    if (it == entries.end()) {
        return false;
    }
    Entry& entry = it->second;
    if (layer < 32) {
        const u32 bit = 1u << layer;
        const bool was_cleared = (entry.clear_mask & bit) != 0;
        entry.clear_mask &= ~bit;
        return was_cleared;
    }
    const bool changed = entry.clear_mask != 0;
    entry.shader_written = true;
    entry.clear_mask = 0;
    return changed;
}

std::optional<u32> SurfaceMetadata::UniformWord(const Entry& entry) {
    if (entry.type != Type::HTile || entry.shader_written || entry.layers != 1 ||
        entry.size > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    // Bit 0 of the mask picks the low four bits: with stencil the word is 0xFFFFF3F0 when cleared
    // and 0xFFFFF3FF after a `Touch` of layer 0; without it, 0xFFFC0000 and 0xFFFC000F.
    u32 word = entry.stencil ? 0xFFFFF3FFu : 0xFFFC000Fu;
    if ((entry.clear_mask & 1) != 0) {
        word &= 0xFFFFF3F0u;
    }
    return word;
}

std::optional<u32> SurfaceMetadata::HtileWordLocked(u64 address, u64 size) const {
    if (size == 0 || address % 4 != 0 || size % 4 != 0) {
        return std::nullopt;
    }
    // Finds the last entry starting at or below the address. With one at 0x1000 of 0x100 bytes, a
    // read of 0x40 bytes at 0x1040 has offset 0x40 and 0xC0 bytes left, so it fits.
    auto it = entries.upper_bound(address);
    if (it == entries.begin()) {
        return std::nullopt;
    }
    --it;
    const Entry& entry = it->second;
    const u64 offset = address - it->first;
    if (offset > entry.size || size > entry.size - offset) {
        return std::nullopt;
    }
    return UniformWord(entry);
}

std::optional<u32> SurfaceMetadata::HtileWord(u64 address, u64 size) const {
    std::scoped_lock lock{mutex};
    return HtileWordLocked(address, size);
}

std::optional<u32> SurfaceMetadata::HtileExtent(u64 address) const {
    std::scoped_lock lock{mutex};
    const auto it = entries.find(address);
    if (it == entries.end()) {
        return std::nullopt;
    }
    const Entry& entry = it->second;
    if (entry.type != Type::HTile || entry.layers != 1 || entry.shader_written || entry.size == 0 ||
        entry.size > 0xFFFFFFFFull || entry.size % 4 != 0) {
        return std::nullopt;
    }
    return static_cast<u32>(entry.size);
}

std::optional<SurfaceMetadata::Entry> SurfaceMetadata::Find(u64 address) const {
    std::scoped_lock lock{mutex};
    const auto it = entries.find(address);
    return it != entries.end() ? std::optional{it->second} : std::nullopt;
}

} // namespace VideoCore
