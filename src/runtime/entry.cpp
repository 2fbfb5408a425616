#include "runtime/entry.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/abi.h"
#include "common/printable.h"
#include "runtime/binding.h"
#include "runtime/boot_file.h"
#include "runtime/call_points.h"
#include "runtime/exit.h"
#include "runtime/host.h"
#include "runtime/options.h"
#include "runtime/report.h"
#include "runtime/runtime_state.h"

namespace runtime {
namespace {

constexpr const char* kRuntimeInfo =
    "{\"runtime_abi\":\"vardenne-native-1\",\"title_id\":\"TLID40517\",\"prepared_format\":\"PS4BOOT5\","
    "\"renderer_profile\":\"native-ps4\"}";
constexpr const char* kHelp =
    "Vardenne native PS4 runtime\n"
    "Usage: vardenne-runtime.exe image --app0 game --user state [--check-imports] [--cpu-only]\n"
    "       vardenne-runtime.exe --runtime-info | --input-options";
constexpr const char* kUsage =
    "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--check-imports] [--app0 dir] [--user dir] "
    "[--patches file] [--isa-rewrite file] [--mount guest=host]... [--timeout seconds] | --vulkan-only | "
    "--cpu-features | --gamepad\n";
constexpr const char* kNoRewriteTable = "STOP: this CPU lacks %s and no rewrite table matches the image\n";
constexpr const char* kBootFileOrigin = "boot files are made from a game's executable with tools/ps4boot.py build";
constexpr uint32_t kGuestReadWrite = 0x03;
constexpr size_t kTitleIdMax = 15;  // TITLE_ID and INSTALL_DIR_SAVEDATA: 16 bytes with the terminator

using GuestExit = void(PS4_SYSV_ABI*)(void) noexcept;
using GameEntry = void(PS4_SYSV_ABI*)(void* params, GuestExit exit_callback);
using ModuleInit = int32_t(PS4_SYSV_ABI*)(uint64_t, uint64_t);

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Host memory for the loader: the low host range first, else anywhere.
void* allocate(uint64_t size) {
    if (void* p = runtime_low_map(size, kGuestReadWrite)) return p;
    if (void* p = host::map_anywhere(size)) return p;
    fail("VirtualAlloc failed");
}

void protect(void* address, uint64_t size, uint64_t flags) {
    if (!host::protect(address, size, flags)) fail("VirtualProtect failed");
}

void PS4_SYSV_ABI guest_exit(void) noexcept { std::printf("Runtime: process finalizer callback reached\n"); }

[[noreturn]] void fail_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail_formatted(const char* format, ...) {
    static char message[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    fail(message);
}

// Boot-file failures name the file; those that mean it is no usable boot file at all also say
// where boot files come from.
[[noreturn]] void fail_boot(const char* path, const char* problem, const BootFile& boot) {
    if (std::strcmp(problem, "bad boot file signature") == 0)
        fail_formatted("boot file %s: not a boot file (bad boot file signature); %s", path, kBootFileOrigin);
    if (std::strcmp(problem, "unknown runtime capabilities") == 0)
        fail_formatted("boot file %s: unknown runtime capabilities %llu (this runtime knows 0 and 1); %s", path,
                       static_cast<unsigned long long>(boot.capabilities), kBootFileOrigin);
    fail_formatted("boot file %s: %s", path, problem);
}

// The one-argument modes. Returns only when `word` is not a mode of this build, in which case
// it is taken as a boot file.
void run_mode(const char* word) {
    auto is = [word](const char* name) { return std::strcmp(word, name) == 0; };
    if (is("--version")) {
        std::printf("vardenne-runtime %s\n", VARDENNE_VERSION);
        runtime_exit(0);
    }
    if (is("--runtime-info")) {
        std::printf("%s\n", kRuntimeInfo);
        runtime_exit(0);
    }
    if (is("--help") || is("-h")) {
        std::printf("%s\n", kHelp);
        runtime_exit(0);
    }
    if (is("--input-options") && runtime_pad_input_options) {
        runtime_pad_input_options();
        runtime_exit(0);
    }
    if (is("--gamepad") && runtime_pad_describe) {
        (void)runtime_pad_describe();
        runtime_exit(0);
    }
    if (is("--vulkan-only") && vulkan_smoke) runtime_exit(vulkan_smoke());
    if (is("--cpu-features") && cpu_supported) {
        char missing[128] = "";
        if (!cpu_supported(missing, sizeof(missing))) runtime_exit(20);
        if (missing[0] != '\0')
            std::printf("CPU: missing %s\n", missing);
        else
            std::printf("CPU: complete\n");
        runtime_exit(0);
    }
}

// Rewrites the sites of the loaded table whose instruction sets are in `mask` and opens the
// stub area behind the image for execution.
void apply_rewrite(uint8_t* image_base, uint64_t image_area, uint64_t stub_area, uint32_t mask, const char* missing) {
    IsaReport report{};
    isa_rewrite_apply(&report, isa_table, image_base, image_base + image_area, mask);
    if (report.unsupported_needed != 0) {
        std::printf("STOP: this CPU lacks %s and %u sites use encodings the rewrite cannot emulate\n", missing,
                    report.unsupported_needed);
        runtime_exit(20);
    }
    if (mask == 0xFFFFFFFFu)
        std::printf("ISA: forced rewrite of all %u sites (VARDENNE_ISA_REWRITE=1), %u skipped\n",
                    report.rewritten + report.skipped, report.skipped);
    else
        std::printf("ISA: CPU lacks %s: %u sites rewritten (%u jmp, %u relocated, %u int3), %u skipped\n", missing,
                    report.rewritten, report.jmp, report.relocated, report.int3, report.skipped);
    runtime_set_report_hook(isa_report_hook);
    protect(image_base + image_area, stub_area, kSegExecute | kSegRead);
}

// A value of the game's param.sfo, if this build reads param.sfo and the key is there.
bool sfo_text(const char* path, const char* key, char* text, size_t size) {
    return runtime_sfo_value && runtime_sfo_value(path, key, text, size, nullptr) != 0;
}

void configure_game_folder(const RunOptions& opts) {
    const char* user = opts.user ? opts.user : "user";
    if (runtime_file_configure) runtime_file_configure(opts.app0, user);
    for (int i = 0; i < opts.mount_count; ++i) {
        const char* value = opts.mounts[i];
        const char* eq = std::strchr(value, '=');
        const size_t guest_length = static_cast<size_t>(eq - value);
        if (guest_length > 63) {
            std::fprintf(stderr, "Cannot mount %s: guest path longer than 63 characters\n", value);
            runtime_exit(1);
        }
        if (!runtime_file_mount) continue;  // no guest file system in this build
        char guest[64];
        std::memcpy(guest, value, guest_length);
        guest[guest_length] = '\0';
        if (runtime_file_mount(guest, eq + 1) != 0) {
            std::fprintf(stderr, "Cannot mount %s: too many mounts or host path longer than 511 characters\n", value);
            runtime_exit(1);
        }
        std::printf("Runtime: mount %s -> %s\n", guest, eq + 1);
    }

    char sfo[4096];
    const int length = std::snprintf(sfo, sizeof(sfo), "%s/sce_sys/param.sfo", opts.app0);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(sfo))
        fail("AppContent requires a valid --app0/sce_sys/param.sfo with TITLE_ID");
    // An identifier longer than its field would be cut, and the cut one names other saves and no
    // trophies: refused here with the value and the limit.
    for (const char* key : {"TITLE_ID", "INSTALL_DIR_SAVEDATA"}) {
        char value[256];
        if (!sfo_text(sfo, key, value, sizeof(value)) || std::strlen(value) <= kTitleIdMax) continue;
        std::string shown = printable(std::string_view(value, std::min<size_t>(std::strlen(value), 64)));
        if (std::strlen(value) > 64) shown += "...";
        fail_formatted("%s: %s \"%s\" is longer than %zu characters, the most a title identifier may have", sfo, key,
                       shown.c_str(), kTitleIdMax);
    }
    if (runtime_content_configure_sfo && runtime_content_configure_sfo(sfo) == 0)
        fail("AppContent requires a valid --app0/sce_sys/param.sfo with TITLE_ID");

    char title[16];
    if (runtime_savedata_configure &&
        (sfo_text(sfo, "INSTALL_DIR_SAVEDATA", title, sizeof(title)) || sfo_text(sfo, "TITLE_ID", title, sizeof(title))))
        runtime_savedata_configure(title);
    if (runtime_trophy_configure) {
        char title_id[16] = "";
        if (!sfo_text(sfo, "TITLE_ID", title_id, sizeof(title_id))) title_id[0] = '\0';
        (void)runtime_trophy_configure(runtime_file_user_dir ? runtime_file_user_dir() : user, title_id);
    }
}

}  // namespace
}  // namespace runtime

extern "C" int runtime_main(int argc, char** argv) {
    using namespace runtime;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // A write to a pipe or socket whose reader is gone (the X connection of a display that went
    // away, an output nobody reads any more) fails with an error the writer handles; it never
    // ends the process under the game. Whoever started it may have left the signal's default.
    host::ignore_broken_pipes();
    // From here on a quit request ends the run in order, and every end within its limit.
    runtime_end_install();

    // 1. One-argument modes.
    if (argc == 2) run_mode(argv[1]);

    // 2. The guest range and the thread-pointer slot come before anything else.
    runtime_memory_reserve();
    if (runtime_thread_tcb_offset) (void)runtime_thread_tcb_offset();

    // 3. Options.
    if (argc < 2) {
        std::fprintf(stderr, kUsage, argv[0]);
        runtime_exit(1);
    }
    RunOptions opts;
    OptionOutcome parsed = parse_run_options(argc, argv, opts);
    if (parsed.error == OptionError::unknown_option) {
        std::fprintf(stderr, "Unknown option: %s\n", parsed.argument);
        runtime_exit(1);
    }
    if (parsed.error == OptionError::missing_value) {
        std::fprintf(stderr, "Option %s needs a value: %s <%s>\n", parsed.argument, parsed.argument, parsed.value_form);
        runtime_exit(1);
    }
    if (parsed.error == OptionError::bad_mount) {
        std::fprintf(stderr, "Bad --mount (guest=host, at most 8): %s\n", parsed.argument);
        runtime_exit(1);
    }
    // The boot file is opened now and read at step 12: a run that cannot start leaves nothing
    // behind on disk.
    BootReader reader;
    if (const char* error = reader.open(opts.boot)) {
        fail_formatted("boot file %s: %s; %s", opts.boot, error, kBootFileOrigin);
    }

    // The window needs a display and a video driver that can show it: without them the run ends
    // here, in one line, before anything is written or checked further.
    char reason[256];
    if (!opts.cpu_only && ps4gpu_display_ready && !ps4gpu_display_ready(reason, sizeof(reason))) fail(reason);

    // 4, 5. Gamepad set-up and the CPU.
    if (vardenne_pad_check_windows) vardenne_pad_check_windows();
    char missing[128] = "";
    if (cpu_supported) {
        if (!cpu_supported(missing, sizeof(missing))) runtime_exit(20);
        if (cpu_missing_sets != 0) std::printf("CPU: missing %s\n", missing);
    }

    // 6. ISA-rewrite policy.
    const uint32_t missing_sets = cpu_missing_sets;
    const char* rewrite_env = std::getenv("VARDENNE_ISA_REWRITE");
    uint32_t rewrite_mask = missing_sets;
    bool rewrite = missing_sets != 0;
    if (rewrite_env && std::strcmp(rewrite_env, "0") == 0) {
        rewrite_mask = 0;
        rewrite = false;
        if (missing_sets != 0) {
            std::printf("STOP: this CPU lacks %s and the rewrite is disabled (VARDENNE_ISA_REWRITE=0)\n", missing);
            runtime_exit(20);
        }
    } else if (rewrite_env && std::strcmp(rewrite_env, "1") == 0) {
        rewrite_mask = 0xFFFFFFFFu;
        rewrite = true;
    }
    if (missing_sets != 0 && !opts.isa_rewrite) {
        std::printf(kNoRewriteTable, missing);
        runtime_exit(20);
    }

    // 7. The game folder, and the user folder whenever something will be written there: named
    // with the reason when they cannot serve, before anything runs.
    if (opts.app0 && runtime_file_check_game_folder && runtime_file_check_game_folder(opts.app0, reason, sizeof(reason)))
        fail_formatted("game folder %s (--app0): %s", opts.app0, reason);
    const char* gpu_user_env = std::getenv("VARDENNE_GPU_USER_DIR");
    const bool gpu_writes_user = !opts.cpu_only && (gpu_user_env == nullptr || gpu_user_env[0] == '\0');
    const char* user = opts.user ? opts.user : "user";
    if ((opts.app0 || gpu_writes_user) && runtime_file_prepare_user &&
        runtime_file_prepare_user(user, reason, sizeof(reason)))
        fail_formatted("cannot use the user folder %s (--user): %s", user, reason);
    if (opts.app0) configure_game_folder(opts);

    // 8 to 11. Kernel services of the GPU half, page size, fault handling.
    if (ps4gpu_register_kernel) ps4gpu_register_kernel();
    page_size = host::page_size();
    if (runtime_fault_install) runtime_fault_install();
    if (std::getenv("VARDENNE_STRICT_HANDLES"))
        std::fprintf(stderr, "VARDENNE_STRICT_HANDLES: strict handle checking has no meaning on this host; ignored\n");

    // 12. The boot file's header and metadata.
    static BootFile boot;
    if (const char* error = reader.read_header(boot)) fail_boot(opts.boot, error, boot);
    runtime_start(opts.strict_imports ? 0 : boot.capabilities);
    if (const char* error = reader.read_metadata(boot, page_size)) fail_boot(opts.boot, error, boot);
    names = boot.names.data();
    import_count = boot.import_count;
    module_count = boot.module_count;
    for (uint64_t i = 0; i < boot.module_count; ++i) modules[i] = boot.modules[i];

    // 13. The ISA-rewrite table.
    if (rewrite && opts.isa_rewrite) {
        if (!isa_table_load || !isa_table_matches || !isa_stub_area_size || !isa_rewrite_apply)
            fail("ISA-rewrite tables are not supported by this build");
        isa_table = isa_table_load(opts.isa_rewrite);
    }
    if (!isa_table && missing_sets != 0) {
        std::printf(kNoRewriteTable, missing);
        runtime_exit(20);
    }

    // 14. The image area, with the rewrite stubs behind the image.
    const uint64_t image_area = round_up(boot.image_size, page_size);
    const uint64_t stub_area = isa_table ? round_up(isa_stub_area_size(isa_table), page_size) : 0;
    // A file that cannot hold the image it announces gets no area of that size.
    if (reader.bytes_left() < boot.image_size) fail_boot(opts.boot, "incorrect memory image size", boot);
    image = static_cast<uint8_t*>(allocate(image_area + stub_area));
    if (const char* error = reader.read_image(boot, image)) fail_boot(opts.boot, error, boot);
    if (runtime_fault_set_image) runtime_fault_set_image(reinterpret_cast<uintptr_t>(image), image_area);
    if (isa_table && isa_table_matches(isa_table, image, boot.image_size) != 0) {
        std::printf(kNoRewriteTable, missing);
        runtime_exit(20);
    }

    // 15, 16. Game profile and the GPU half.
    const char* profile_env = std::getenv("VARDENNE_GAME_PROFILE");
    bool game_profile = profile_env && std::strcmp(profile_env, "vardenne") == 0;
    if (!opts.cpu_only) {
        char sfo[4096];
        std::snprintf(sfo, sizeof(sfo), "%s/sce_sys/param.sfo", opts.app0 ? opts.app0 : ".");
        static char title[128], serial[16];
        if (!sfo_text(sfo, "TITLE", title, sizeof(title))) std::snprintf(title, sizeof(title), "Vardenne");
        if (!sfo_text(sfo, "TITLE_ID", serial, sizeof(serial))) std::snprintf(serial, sizeof(serial), "UNKNOWN");
        uint32_t attributes = 0;
        if (!runtime_sfo_value || !runtime_sfo_value(sfo, "ATTRIBUTE", nullptr, 0, &attributes)) attributes = 0;
        const char* gpu_user = std::getenv("VARDENNE_GPU_USER_DIR");
        if (!gpu_user || gpu_user[0] == '\0') gpu_user = opts.user ? opts.user : "user";
        uint32_t sdk_version = 0;
        if (boot.procparam != 0) std::memcpy(&sdk_version, image + boot.procparam + 16, sizeof(sdk_version));
        const Ps4GpuConfig config{title, serial, gpu_user, sdk_version, attributes, 1920, 1080};
        if (runtime_vardenne_title && runtime_vardenne_title(serial)) game_profile = true;
        gpu_enabled = 1;
        // Faults reach the GPU half's handlers while it starts too: the window's own one tells a
        // driver's fault after the display went away (on the loading screen, say) from a crash.
        if (runtime_fault_set_gpu && ps4gpu_handle_fault)
            runtime_fault_set_gpu(ps4gpu_handle_fault, ps4gpu_dump_guest_writes);
        if (!ps4gpu_init || ps4gpu_init(&config) != 0) fail("GPU initialization failed");
        const unsigned symbols = ps4gpu_symbol_count ? ps4gpu_symbol_count() : 0u;
        if (ps4gpu_presenter_ready && ps4gpu_presenter_ready())
            std::printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", sdk_version, symbols);
        else
            std::printf("GPU: window ready, no presenter in this build (nothing is drawn); SDK 0x%08x, %u HLE symbols\n",
                        sdk_version, symbols);
    }

    // 17, 18. Traps and relocations.
    const bool linked_modules = boot.has_linked_modules() && (capabilities & 1) != 0;
    Binding binding;
    build_traps(binding, boot, allocate);
    binding.native_libc = !opts.strict_imports && linked_modules;
    apply_relocations(binding, boot, image);

    // 19. Missing-import listing.
    if (opts.check_imports) check_imports(binding, boot);

    // 20 to 23. Patches, TCB-load redirection and the ISA rewrite.
    if (opts.patches) {
        if (!apply_patches) fail("patch files are not supported by this build");
        apply_patches(opts.patches, boot.segments.data(), boot.segment_count, boot.relocs.data(), boot.reloc_count);
    }
    if (game_profile) std::printf("Vardenne profile: original executable, no game-specific injection hooks\n");
    // Their count is a detail for the run's report, not a line for the player.
    if (patch_tcb_loads)
        tcb_loads_redirected = static_cast<int64_t>(patch_tcb_loads(boot.segments.data(), boot.segment_count));
    if (isa_table) apply_rewrite(image, image_area, stub_area, rewrite_mask, missing);

    // 24. Protections. The rewrite's stub area behind the image is the rewrite's own.
    protect_trap_stubs(binding);
    protect(image, image_area, 0);
    for (const Segment& seg : boot.segments) protect(image + seg.address, round_up(seg.size, page_size), seg.flags);
    if (!executable_at(boot, boot.entry, page_size)) fail("entry is not executable");

    // 25.
    std::printf("Mapped %llu bytes, %llu segments; applied %llu relocations\n",
                static_cast<unsigned long long>(boot.image_size), static_cast<unsigned long long>(boot.segment_count),
                static_cast<unsigned long long>(boot.reloc_count));

    // 26. Linked-module start-up.
    if (binding.native_libc) {
        for (uint64_t i = 0; i < boot.module_count; ++i) {
            const LinkedModule& m = boot.modules[i];
            if (!executable_at(boot, m.init, page_size)) fail("module init is not executable");
            if (m.tls_module != 0 && runtime_set_module_tls)
                runtime_set_module_tls(m.tls_module, image + m.tls_address, m.tls_filesz, m.tls_memsz);
        }
        if (runtime_set_main_tls) runtime_set_main_tls(image + boot.tls_address, boot.tls_filesz, boot.tls_memsz, boot.tls_align);
        if (runtime_thread_attach_main) runtime_thread_attach_main();
        if (runtime_set_procparam) runtime_set_procparam(image + boot.procparam);
        for (uint64_t i = 0; i < boot.module_count; ++i) {
            const LinkedModule& m = boot.modules[i];
            std::printf("Starting linked module %llu at image offset 0x%llx; native bindings=%llu\n",
                        static_cast<unsigned long long>(i), static_cast<unsigned long long>(m.init),
                        static_cast<unsigned long long>(boot.binding_count));
            const int32_t result = reinterpret_cast<ModuleInit>(image + m.init)(0, 0);
            std::printf("Module %llu initializer returned %d\n", static_cast<unsigned long long>(i), result);
            if (result != 0) fail("module initializer failed");
        }
    }

    // 27, 28. The game's entry point, on this thread.
    std::printf("Entering original x86-64 code at guest offset 0x%llx\n", static_cast<unsigned long long>(boot.entry));
    uint64_t params[3] = {1, reinterpret_cast<uint64_t>("/app0/eboot.bin"), 0};
    entered_game = 1;
    reinterpret_cast<GameEntry>(image + boot.entry)(params, guest_exit);
    fail("entry unexpectedly returned");
}
