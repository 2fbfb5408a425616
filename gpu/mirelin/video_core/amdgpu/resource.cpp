#include "video_core/amdgpu/resource.h"

namespace AmdGpu {

ImageType Image::GetViewType(bool is_array) const {
    const ImageType image_type = type.Value();
    if (image_type == ImageType::Cube) {
        return ImageType::Color2DArray;
    }
    if (!is_array) {
        switch (image_type) {
        case ImageType::Color1DArray:
            return ImageType::Color1D;
        case ImageType::Color2DArray:
            return ImageType::Color2D;
        case ImageType::Color2DMsaaArray:
            return ImageType::Color2DMsaa;
        default:
            break;
        }
    }
    return image_type;
}

} // namespace AmdGpu
