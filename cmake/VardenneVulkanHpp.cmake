# vardenne_vulkan_hpp: the configuration of Vulkan-Hpp (dynamic dispatcher, no exceptions) as an
# interface target. Every unit that sees Vulkan-Hpp must have it, so that all of them agree on
# the dispatcher's layout.
include_guard(GLOBAL)
set(vardenne_vulkan_hpp_definitions
  VULKAN_HPP_DISPATCH_LOADER_DYNAMIC=1
  VULKAN_HPP_NO_EXCEPTIONS
  VULKAN_HPP_NO_STRUCT_CONSTRUCTORS
  "VULKAN_HPP_ASSERT_ON_RESULT=(void)"
  $<$<PLATFORM_ID:Windows>:VK_USE_PLATFORM_WIN32_KHR>)
add_library(vardenne_vulkan_hpp INTERFACE)
target_compile_definitions(vardenne_vulkan_hpp INTERFACE ${vardenne_vulkan_hpp_definitions})
