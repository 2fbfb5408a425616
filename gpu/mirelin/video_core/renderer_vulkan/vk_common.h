// The Vulkan-Hpp include of the renderer. Its configuration (dynamic dispatcher, no exceptions)
// comes from the library's public compile definitions, so that every unit sees the same
// dispatcher layout. Kept out of widely included headers; the renderer precompiles it.
#pragma once

#include <vulkan/vulkan.hpp>

// Extensions newer than the installed headers are compiled in only when the headers define them;
// otherwise the device is treated as not offering them.
#ifdef VK_KHR_maintenance5
#define VARDENNE_HAS_KHR_MAINTENANCE5 1
#else
#define VARDENNE_HAS_KHR_MAINTENANCE5 0
#endif
#ifdef VK_KHR_pipeline_binary
#define VARDENNE_HAS_KHR_PIPELINE_BINARY 1
#else
#define VARDENNE_HAS_KHR_PIPELINE_BINARY 0
#endif
#ifdef VK_KHR_maintenance8
#define VARDENNE_HAS_KHR_MAINTENANCE8 1
#else
#define VARDENNE_HAS_KHR_MAINTENANCE8 0
#endif
#ifdef VK_EXT_attachment_feedback_loop_dynamic_state
#define VARDENNE_HAS_EXT_FEEDBACK_LOOP_DYNAMIC_STATE 1
#else
#define VARDENNE_HAS_EXT_FEEDBACK_LOOP_DYNAMIC_STATE 0
#endif
#ifdef VK_KHR_compute_shader_derivatives
#define VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES 1
#else
#define VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES 0
#endif
#ifdef VK_VALVE_shader_mixed_float_dot_product
#define VARDENNE_HAS_VALVE_MIXED_FLOAT_DOT_PRODUCT 1
#else
#define VARDENNE_HAS_VALVE_MIXED_FLOAT_DOT_PRODUCT 0
#endif
#ifdef VK_EXT_layer_settings
#define VARDENNE_HAS_EXT_LAYER_SETTINGS 1
#else
#define VARDENNE_HAS_EXT_LAYER_SETTINGS 0
#endif
#if defined(VK_EXT_full_screen_exclusive) && defined(VK_USE_PLATFORM_WIN32_KHR)
#define VARDENNE_HAS_EXT_FULL_SCREEN_EXCLUSIVE 1
#else
#define VARDENNE_HAS_EXT_FULL_SCREEN_EXCLUSIVE 0
#endif
