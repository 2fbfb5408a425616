// Records of the compression metadata surfaces beside render targets (CMASK, FMASK, HTILE): where
// each lies, which layers of its target are in the cleared state, and how many of its bytes are
// known to hold a clear or fill value. Host images have no such surfaces; these records let fast
// clears, metadata clears and reads of HTILE be answered without the guest's bytes.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "common/types.h"

namespace VideoCore {

class SurfaceMetadata {
public:
    enum class Type : int {
        CMask = 0,
        FMask = 1,
        HTile = 2,
    };

    struct Entry {
        u64 owner = 0; // image_uid of the image whose target registered the surface
        Type type = Type::CMask;
        u32 clear_mask = 0; // bit i: layer i of the target is cleared
        u32 layers = 0;
        bool stencil = false;
        u64 size = 0; // bytes known to hold a clear or fill value; 0: not known
        bool shader_written = false;
    };

    // Records a target's surface; the same target again keeps its state.
    void Register(u64 address, u64 owner, Type type, u32 clear_mask, u32 layers, bool stencil);
    // Removes the entry at address when `owner` registered it.
    void Erase(u64 address, u64 owner);
    // Removes every entry overlapping the range.
    void Unmap(u64 address, u64 size);
    // A shader cleared the surface at address: true when the entry now holds a known clear.
    bool Clear(u64 address, u64 size);
    // A buffer fill over the range.
    void Fill(u64 address, u64 size, u32 value);
    // Something wrote the range: overlapping entries lose their known content.
    void Write(u64 address, u64 size);
    void WriteLocked(u64 address, u64 size);

    std::optional<Type> TypeAt(u64 address) const;
    bool IsCleared(u64 address, u32 layer) const;
    // Takes a layer (below 32) out of the cleared state and answers whether it was cleared; a
    // layer of 32 or more marks the whole entry written (and answers whether that changed it).
    bool Touch(u64 address, u32 layer);

    // The uniform HTILE word of a read of [address, address + size) inside a known clear.
    std::optional<u32> HtileWord(u64 address, u64 size) const;
    std::optional<u32> HtileWordLocked(u64 address, u64 size) const;
    static std::optional<u32> UniformWord(const Entry& entry);
    // The known size of the single-layer HTILE surface at address.
    std::optional<u32> HtileExtent(u64 address) const;

    std::mutex& Mutex() const {
        return mutex;
    }
    // For tests and diagnostics.
    std::optional<Entry> Find(u64 address) const;

private:
    // Marks written every entry whose covered range meets [address, address + size).
    void MarkWritten(u64 address, u64 size);

    mutable std::mutex mutex;
    std::map<u64, Entry> entries;
};

} // namespace VideoCore
