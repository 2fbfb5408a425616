// The shader compiler's host profile of the harness device, filled as the pipeline cache fills
// it from its device (every feature the harness device offers is enabled).
#pragma once

#include "shader_recompiler/profile.h"

namespace GpuTest {

Shader::Profile DeviceProfile();

} // namespace GpuTest
