// System modules and app content. Every system module's functions are bound by the runtime
// itself, so a module load only counts a reference; app content hands the game the values of its
// param.sfo and reports that there are no add-ons.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/import_table.h"
#include "common/printable.h"
#include "compat/compat.h"
#include "runtime/detail.h"
#include "content/content.h"
#include "import_names.h"

namespace content {
namespace {

constexpr size_t kInitParamsSize = 32;
constexpr size_t kBootParamsSize = 40;

// Process-wide app-content state. The game calls these handlers from its start-up thread, but
// nothing stops another thread, so the counters are atomics.
std::atomic<uint32_t> refs{0};
std::atomic<bool> initialized{false};
std::atomic<bool> configured{false};
uint32_t parameters[5] = {3, 0, 0, 0, 0};
std::atomic<uint32_t> queries{0};
std::atomic<uint32_t> lists{0};
std::atomic<uint32_t> module_refs[65536];

void configure(const uint32_t values[5]) {
    if (const char* refusal = configuration_refusal(values, refs.load(), initialized.load())) {
        compat_stop(1, "ERROR: %s\n", refusal);
    }
    std::memcpy(parameters, values, sizeof(parameters));
    configured.store(true);
}

}  // namespace

PS4_SYSV_ABI int32_t module_load(uint32_t id) noexcept {
    if (id == 0) return kErrorModuleInvalid;
    std::atomic<uint32_t>& counter = module_refs[id & 0xFFFF];
    uint32_t count = counter.load();
    do {
        if (count == 0xFFFFFFFFu) {
            compat_stop(21, "STOP: module reference overflow\n");
        }
    } while (!counter.compare_exchange_weak(count, count + 1));
    if (id == kAppContentModule) {
        refs.store(count + 1);
        runtime_detail("Runtime: AppContent host provider loaded; references=%u\n", count + 1);
    } else {
        std::printf("Runtime: system module 0x%x loaded (host implementation)\n", id);
    }
    return 0;
}

PS4_SYSV_ABI int32_t module_loaded(uint32_t id) noexcept {
    if (id == 0) return kErrorModuleInvalid;
    return module_refs[id & 0xFFFF].load() == 0 ? kErrorModuleNotLoaded : 0;
}

PS4_SYSV_ABI int32_t module_unload(uint32_t id) noexcept {
    if (id == 0) return kErrorModuleInvalid;
    std::atomic<uint32_t>& counter = module_refs[id & 0xFFFF];
    uint32_t count = counter.load();
    do {
        if (count == 0) return kErrorModuleNotLoaded;
    } while (!counter.compare_exchange_weak(count, count - 1));
    if (id == kAppContentModule) {
        refs.store(count - 1);
        if (count - 1 == 0) initialized.store(false);
    }
    return 0;
}

PS4_SYSV_ABI int32_t content_init(const void* init_params, void* boot_params) noexcept {
    if (init_params == nullptr || boot_params == nullptr || !configured.load()) return kErrorParameter;
    if (initialized.load()) return kErrorBusy;
    const auto* bytes = static_cast<const uint8_t*>(init_params);
    for (size_t i = 0; i < kInitParamsSize; ++i)
        if (bytes[i] != 0) return kErrorParameter;
    std::memset(boot_params, 0, kBootParamsSize);
    initialized.store(true);
    runtime_detail("Runtime: AppContent initialized from application metadata; no mounted add-ons\n");
    return 0;
}

PS4_SYSV_ABI int32_t param_int(uint32_t id, int32_t* value) noexcept {
    if (value == nullptr || id > 4 || !configured.load()) return kErrorParameter;
    *value = static_cast<int32_t>(parameters[id]);
    queries.fetch_add(1);
    std::printf("Runtime: AppContent parameter %u = %d\n", id, *value);
    return 0;
}

PS4_SYSV_ABI int32_t addon_list(uint32_t service, void* list, uint32_t capacity, uint32_t* count) noexcept {
    if (!configured.load()) return kErrorParameter;
    if (count == nullptr && (list == nullptr || capacity == 0)) return kErrorParameter;
    if (count != nullptr) *count = 0;
    lists.fetch_add(1);
    return 0;
}

PS4_SYSV_ABI int32_t addon_mount(uint32_t service, const void* label, void* mount_point) noexcept {
    if (label == nullptr || mount_point == nullptr) return kErrorParameter;
    return configured.load() ? kErrorAddonNotFound : kErrorParameter;
}

PS4_SYSV_ABI int32_t addon_unmount(const void* mount_point) noexcept {
    if (!initialized.load()) return kErrorNotInitialized;
    if (mount_point == nullptr) return kErrorParameter;
    std::printf("Runtime: AppContent add-on unmount (this provider mounts no add-on content)\n");
    return 0;
}

PS4_SYSV_ABI int32_t entitlement_key(uint32_t service, const void* label, void* key) noexcept {
    if (label == nullptr || key == nullptr) return kErrorParameter;
    return configured.load() ? kErrorNoEntitlement : kErrorParameter;
}

void set_module_refs_for_tests(uint32_t id, uint32_t count) { module_refs[id & 0xFFFF].store(count); }

void reset_for_tests() {
    refs.store(0);
    initialized.store(false);
    configured.store(false);
    const uint32_t defaults[5] = {3, 0, 0, 0, 0};
    std::memcpy(parameters, defaults, sizeof(parameters));
    queries.store(0);
    lists.store(0);
    for (auto& counter : module_refs) counter.store(0);
}

}  // namespace content

namespace {

namespace names = runtime::import_names;

const ImportRow kHandlers[] = {
    {names::import_name("sceSysmoduleLoadModule"), HandlerAddress(content::module_load)},
    {names::import_name("sceSysmoduleIsLoaded"), HandlerAddress(content::module_loaded)},
    {names::import_name("sceSysmoduleUnloadModule"), HandlerAddress(content::module_unload)},
    {names::import_name("sceAppContentInitialize"), HandlerAddress(content::content_init)},
    {names::import_name("sceAppContentAppParamGetInt"), HandlerAddress(content::param_int)},
    {names::import_name("sceAppContentGetAddcontInfoList"), HandlerAddress(content::addon_list)},
    {"VANhIWcqYak#libSceAppContent", HandlerAddress(content::addon_mount)},
    {"3rHWaV-1KC4#libSceAppContent", HandlerAddress(content::addon_unmount)},
    {"XTWR0UXvcgs#libSceAppContent", HandlerAddress(content::entitlement_key)},
};

}  // namespace

extern "C" int runtime_content_configure_sfo(const char* path) {
    std::vector<uint8_t> file;
    content::SfoContent sfo;
    if (!content::sfo_read(path, &file) || content::sfo_content(file.data(), file.size(), &sfo) == 0) return 0;
    content::configure(sfo.values);
    runtime_detail(
        "Runtime: AppContent SFO %s: SKU=3 (reference compatibility value), user parameters=%u,%u,%u,%u; no add-ons "
        "configured\n",
        printable(sfo.title_id).c_str(), sfo.values[1], sfo.values[2], sfo.values[3], sfo.values[4]);
    return 1;
}

extern "C" void runtime_content_configure(const uint32_t values[5]) { content::configure(values); }

extern "C" void* runtime_content_resolve(const char* import_name) { return FindImport(kHandlers, import_name); }

extern "C" void runtime_content_report(void) {
    std::printf("Runtime: AppContent references=%u, initialized=%u, parameter queries=%u, list queries=%u\n",
                content::refs.load(), content::initialized.load() ? 1u : 0u, content::queries.load(),
                content::lists.load());
}
