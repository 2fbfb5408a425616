// A rasterizer for page-manager users that never fault: every range counts as mapped and no
// fault is claimed.
#pragma once

#include "video_core/page_manager.h"

namespace VideoCore::Test {

class NoRasterizer final : public RasterizerAccess {
public:
    bool IsGpuSideThread() const override {
        return false;
    }
    bool IsMapped(VAddr, u64) override {
        return true;
    }
    bool OnWriteFault(VAddr, bool) override {
        return false;
    }
    bool ReadMemory(VAddr, u64, bool) override {
        return false;
    }
};

} // namespace VideoCore::Test
