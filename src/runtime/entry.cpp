#include "runtime/entry.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/abi.h"
#include "common/printable.h"
#include "compat/compat.h"
#include "file/file.h"
#include "runtime/binding.h"
#include "runtime/boot_file.h"
#include "runtime/call_points.h"
#include "runtime/detail.h"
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
constexpr const char* kNoRewriteTable = "STOP: this CPU lacks %s and no rewrite table matches the image\n";
constexpr const char* kBootFileOrigin = "boot files are made from a game's executable with tools/ps4boot.py build";
constexpr uint32_t kGuestReadWrite = 0x03;
constexpr int kExitUserInUse = 4;
constexpr size_t kTitleIdMax = 15;  // TITLE_ID and INSTALL_DIR_SAVEDATA: 16 bytes with the terminator
// The file descriptors a run needs free as it starts: the display's connections, the graphics
// driver, audio, the log and the game's first files.
constexpr long kFreeDescriptorsNeeded = 64;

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
void run_mode(const char* word, const std::string& program) {
    const ModeInfo* mode = find_mode(word);
    if (mode == nullptr) return;
    switch (mode->id) {
    case ModeId::version:
        std::printf("vardenne-runtime %s\n", VARDENNE_VERSION);
        runtime_exit(0);
    case ModeId::runtime_info:
        std::printf("%s\n", kRuntimeInfo);
        runtime_exit(0);
    case ModeId::help:
        std::fputs(help_text(program).c_str(), stdout);
        runtime_exit(0);
    case ModeId::input_options:
        if (!runtime_pad_input_options) return;
        runtime_pad_input_options();
        runtime_exit(0);
    case ModeId::gamepad:
        if (!runtime_pad_describe) return;
        (void)runtime_pad_describe();
        runtime_exit(0);
    case ModeId::vulkan_only:
        if (!vulkan_smoke) return;
        runtime_exit(vulkan_smoke());
    case ModeId::cpu_features: {
        if (!cpu_supported) return;
        char missing[128] = "";
        if (!cpu_supported(missing, sizeof(missing))) runtime_exit(20);
        if (missing[0] != '\0')
            std::printf("CPU: missing %s\n", missing);
        else
            std::printf("CPU: complete\n");
        runtime_exit(0);
    }
    }
}

// Rewrites the sites of the loaded table whose instruction sets are in `mask` and opens the
// stub area behind the image for execution.
void apply_rewrite(uint8_t* image_base, uint64_t image_area, uint64_t stub_area, uint32_t mask, const char* missing) {
    IsaReport report{};
    isa_rewrite_apply(&report, isa_table, image_base, image_base + image_area, mask);
    if (report.unsupported_needed != 0) {
        runtime_end_begin(20);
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

[[noreturn]] void fail_not_a_game_folder(const char* app0) {
    fail_formatted("game folder %s (--app0): no sce_sys/param.sfo with a TITLE_ID in it; --app0 names the folder "
                   "that holds the game's sce_sys/param.sfo",
                   app0);
}

// Whether the launcher's worker started this run: the player is at the launcher's page then, not
// at a command line.
bool started_by_launcher() {
    const char* mode = std::getenv("VARDENNE_SESSION_MODE");
    return mode != nullptr && mode[0] != '\0';
}

// Another run holds the user folder, or the saves its savedata leads to (`saves`, the real saves
// folder), or may hold the user folder (`lock`, its lock file, is one this user cannot open):
// named as the player gave it and, when that is a link or another name for it, as the folder it
// is, with what the player can do where they started this run.
[[noreturn]] void fail_in_use(const RunOptions& opts, const char* saves, const char* lock = nullptr) {
    std::error_code error;
    const std::string real = std::filesystem::canonical(opts.user, error).string();
    std::string user, named;
    if (opts.default_user) {
        user = printable(error ? opts.user : real);
        named = "user in the working folder, as no --user was given";
    } else {
        user = printable(opts.user);
        named = error || real == opts.user ? "--user" : "--user, the folder " + printable(real);
    }
    const bool launcher = started_by_launcher();
    if (lock != nullptr) {
        compat_stop(kExitUserInUse,
                    "ERROR: the user folder %s (%s) may be in use by a run of another user: its lock file %s is one "
                    "this user can neither write nor read, so whether a run holds it cannot be told: end that run, "
                    "or remove that file if none runs\n",
                    user.c_str(), named.c_str(), printable(lock).c_str());
    }
    if (saves != nullptr) {
        compat_stop(kExitUserInUse,
                    "ERROR: the saves folder %s, the savedata of the user folder %s (%s), is in use by another run: "
                    "%s\n",
                    printable(saves).c_str(), user.c_str(), named.c_str(),
                    launcher ? "end that run, then press Play again"
                             : "end that run first; user folders whose savedata leads to one folder are played one "
                               "at a time");
    }
    if (launcher) {
        compat_stop(kExitUserInUse,
                    "ERROR: the player data folder %s is in use by another run: end that run, then press Play "
                    "again\n",
                    user.c_str());
    }
    compat_stop(kExitUserInUse,
                "ERROR: the user folder %s (%s) is in use by another run: end that run, or give this one %s\n",
                user.c_str(), named.c_str(),
                opts.default_user ? "a folder of its own with --user" : "another folder with --user");
}

// The game folder's param.sfo, "<app0>/sce_sys/param.sfo".
std::string sfo_path(const char* app0) { return std::string(app0) + "/sce_sys/param.sfo"; }

// The mount values, each "guest=host": a guest path that the file system cannot take is refused.
void check_mounts(const RunOptions& opts) {
    for (int i = 0; i < opts.mount_count; ++i) {
        const char* eq = std::strchr(opts.mounts[i], '=');
        if (eq - opts.mounts[i] > 63)
            fail_formatted("cannot mount %s: the guest path is longer than 63 characters", opts.mounts[i]);
    }
}

// What can be known of the game folder without writing anything: it is a folder and holds a
// param.sfo with a title identifier that fits its field.
void check_game_folder(const RunOptions& opts) {
    char reason[256];
    if (runtime_file_check_game_folder && runtime_file_check_game_folder(opts.app0, reason, sizeof(reason)))
        fail_formatted("game folder %s (--app0): %s", opts.app0, reason);
    check_mounts(opts);
    const std::string sfo = sfo_path(opts.app0);
    if (sfo.size() >= 4096) fail_not_a_game_folder(opts.app0);
    if (!runtime_sfo_value) return;  // this build reads no param.sfo
    // Something other than a file in its place is named as what it is.
    const int sfo_error = runtime_sfo_problem ? runtime_sfo_problem(sfo.c_str(), reason, sizeof(reason)) : 0;
    if (sfo_error != 0 && sfo_error != ENOENT)
        fail_formatted("game folder %s (--app0): %s: %s; --app0 names the folder that holds the game's "
                       "sce_sys/param.sfo", opts.app0, sfo.c_str(), reason);
    char title_id[256];
    if (!sfo_text(sfo.c_str(), "TITLE_ID", title_id, sizeof(title_id)) || title_id[0] == '\0')
        fail_not_a_game_folder(opts.app0);
    // An identifier longer than its field would be cut, and the cut one names other saves and no
    // trophies: refused here with the value and the limit.
    for (const char* key : {"TITLE_ID", "INSTALL_DIR_SAVEDATA"}) {
        char value[256];
        if (!sfo_text(sfo.c_str(), key, value, sizeof(value)) || std::strlen(value) <= kTitleIdMax) continue;
        std::string shown = printable(std::string_view(value, std::min<size_t>(std::strlen(value), 64)));
        if (std::strlen(value) > 64) shown += "...";
        fail_formatted("%s: %s \"%s\" is longer than %zu characters, the most a title identifier may have",
                       sfo.c_str(), key, shown.c_str(), kTitleIdMax);
    }
}

void configure_game_folder(const RunOptions& opts) {
    if (runtime_file_configure) runtime_file_configure(opts.app0, opts.user);
    for (int i = 0; i < opts.mount_count; ++i) {
        if (!runtime_file_mount) break;  // no guest file system in this build
        const char* value = opts.mounts[i];
        const char* eq = std::strchr(value, '=');
        const std::string guest(value, eq);
        if (runtime_file_mount(guest.c_str(), eq + 1) != 0)
            fail_formatted("cannot mount %s: too many mounts, or the host path is longer than 511 characters", value);
        std::printf("Runtime: mount %s -> %s\n", guest.c_str(), eq + 1);
    }

    const std::string sfo_file = sfo_path(opts.app0);
    const char* sfo = sfo_file.c_str();
    if (runtime_content_configure_sfo && runtime_content_configure_sfo(sfo) == 0) fail_not_a_game_folder(opts.app0);

    char title[16];
    if (runtime_savedata_configure &&
        (sfo_text(sfo, "INSTALL_DIR_SAVEDATA", title, sizeof(title)) || sfo_text(sfo, "TITLE_ID", title, sizeof(title))))
        runtime_savedata_configure(title);
    if (runtime_trophy_configure) {
        char title_id[16] = "";
        if (!sfo_text(sfo, "TITLE_ID", title_id, sizeof(title_id))) title_id[0] = '\0';
        (void)runtime_trophy_configure(runtime_file_user_dir ? runtime_file_user_dir() : opts.user, title_id);
    }
}

}  // namespace
}  // namespace runtime

extern "C" int runtime_main(int argc, char** argv) {
    using namespace runtime;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    preparing_run.store(true);
    // A write to a pipe or socket whose reader is gone (the X connection of a display that went
    // away, an output nobody reads any more) fails with an error the writer handles; it never
    // ends the process under the game. Whoever started it may have left the signal's default.
    host::ignore_broken_pipes();
    // From here on a quit request ends the run in order, and every end within its limit.
    runtime_end_install();

    const std::string program = program_name(argc > 0 ? argv[0] : nullptr);

    // 1. One-argument modes.
    if (argc == 2) run_mode(argv[1], program);

    // 2. The guest range and the thread-pointer slot come before anything else.
    runtime_memory_reserve();
    if (runtime_thread_tcb_offset) (void)runtime_thread_tcb_offset();

    // 3. Options. A start that cannot go on ends in one line that says what to change, before
    // anything else is printed: first what the command line names (the options, the boot file,
    // the game folder), then whether another run holds the user folder, then the display, and only
    // then is anything written.
    if (argc < 2) {
        compat_stop(1, "%sRun '%s --help' for what each option does.\n", usage_text(program).c_str(),
                    program.c_str());
    }
    RunOptions opts;
    const OptionOutcome parsed = parse_run_options(argc, argv, opts);
    if (parsed.error != OptionError::none) fail(option_error_text(parsed, program).c_str());
    // The user folder and its saves are claimed at once, before anything can end the run: from
    // here on its lock says that a run is there, and the record beside it says how it ended. What
    // refuses the run is said in its place below.
    char why[4096 + 256];
    const int claimed = opts.app0 && runtime_file_claim_user ? runtime_file_claim_user(opts.user, why, sizeof(why)) : 0;
    // The boot file is opened now and read at step 12.
    BootReader reader;
    if (const char* error = reader.open(opts.boot)) {
        fail_formatted("boot file %s: %s; %s", opts.boot, error, kBootFileOrigin);
    }
    if (opts.app0) check_game_folder(opts);
    // The patch file is applied once the image is bound; one it cannot open is named now.
    if (opts.patches) {
        if (!check_patch_file || !apply_patches) fail("patch files are not supported by this build");
        check_patch_file(opts.patches);
    }

    // A run started with nearly every file descriptor it may have already open would fail at the
    // first connection or file it makes, as if that were the fault: the cause is named first.
    const host::Descriptors descriptors = host::descriptors();
    if (descriptors.limit - descriptors.open < kFreeDescriptorsNeeded)
        fail_formatted("too few file descriptors free: the run starts with %ld open (%ld passed on by the program "
                       "that started it, %ld its own), of the %ld it may have; it needs %ld free: raise the limit "
                       "(ulimit -n), or start it with fewer open",
                       descriptors.open, descriptors.passed, descriptors.open - descriptors.passed, descriptors.limit,
                       kFreeDescriptorsNeeded);

    // A user folder or saves that another run holds refuse this one now, before it waits for
    // the display: what is there of them is held by this run from then on, and nothing is written.
    const auto refuse_in_use = [&opts, &why](int error) {
        if (error == kRuntimeUserInUse) fail_in_use(opts, nullptr);
        if (error == kRuntimeSavesInUse) fail_in_use(opts, why);
        if (error == kRuntimeUserLockUnknown) fail_in_use(opts, nullptr, why);
    };
    refuse_in_use(claimed);

    // The window needs a display and a video driver that can show it.
    char reason[256];
    if (!opts.cpu_only && ps4gpu_display_ready && !ps4gpu_display_ready(reason, sizeof(reason))) fail(reason);

    // The user folder is made now, so it is made only by a run that can start: named with the
    // reason when it cannot serve.
    // It is held by this run from then on: a second run on it, under whatever name, is refused
    // before it writes anything.
    if (opts.app0 && runtime_file_prepare_user) {
        const int error = runtime_file_prepare_user(opts.user, why, sizeof(why));
        refuse_in_use(error);
        if (error == kRuntimeUserGone)
            fail_formatted("the player data folder %s is gone since the launcher checked it (the drive it is on may "
                           "have been taken out); nothing is made in its place: connect that drive, then press Play "
                           "again",
                           printable(opts.user).c_str());
        if (error != 0) fail_formatted("cannot use the user folder %s (--user): %s", opts.user, why);
    }
    // The folder the player names and the links on the way to it are the player's choice: resolved
    // once, here, and the real folder is used from then on, by every part of the run.
    static std::string user_folder;
    if (opts.app0) {
        std::error_code error;
        user_folder = std::filesystem::canonical(opts.user, error).string();
        if (!error) opts.user = user_folder.c_str();
    }
    if (opts.app0 && opts.default_user) {
        std::error_code error;
        const std::filesystem::path where = std::filesystem::absolute(opts.user, error);
        std::printf("Runtime: no --user given: this run keeps its saves, settings and log in %s\n",
                    error ? opts.user : where.c_str());
    }

    // A run with a window keeps its details in its log file, which the GPU half opens: they
    // wait for it.
    if (!opts.cpu_only) runtime_details_hold();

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
            runtime_end_begin(20);
            std::printf("STOP: this CPU lacks %s and the rewrite is disabled (VARDENNE_ISA_REWRITE=0)\n", missing);
            runtime_exit(20);
        }
    } else if (rewrite_env && std::strcmp(rewrite_env, "1") == 0) {
        rewrite_mask = 0xFFFFFFFFu;
        rewrite = true;
    }
    if (missing_sets != 0 && !opts.isa_rewrite) {
        runtime_end_begin(20);
        std::printf(kNoRewriteTable, missing);
        runtime_exit(20);
    }

    // 7. The game folder: files and mounts, param.sfo, save data and trophies.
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
        runtime_end_begin(20);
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
        runtime_end_begin(20);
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
        if (!gpu_user || gpu_user[0] == '\0') gpu_user = opts.user;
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
        runtime_details_to_log();
        const unsigned symbols = ps4gpu_symbol_count ? ps4gpu_symbol_count() : 0u;
        if (ps4gpu_presenter_ready && ps4gpu_presenter_ready())
            std::printf("GPU: window and Vulkan presenter ready\n");
        else
            std::printf("GPU: window ready, no presenter in this build (nothing is drawn)\n");
        runtime_detail("GPU: the game's SDK 0x%08x, %u HLE symbols\n", sdk_version, symbols);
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
    if (game_profile) runtime_detail("Vardenne profile: original executable, no game-specific injection hooks\n");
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
    runtime_detail("Mapped %llu bytes, %llu segments; applied %llu relocations\n",
                static_cast<unsigned long long>(boot.image_size), static_cast<unsigned long long>(boot.segment_count),
                static_cast<unsigned long long>(boot.reloc_count));

    // 26. Linked-module start-up. From here on the game's own code runs.
    preparing_run.store(false);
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
            runtime_detail("Starting linked module %llu at image offset 0x%llx; native bindings=%llu\n",
                        static_cast<unsigned long long>(i), static_cast<unsigned long long>(m.init),
                        static_cast<unsigned long long>(boot.binding_count));
            const int32_t result = reinterpret_cast<ModuleInit>(image + m.init)(0, 0);
            runtime_detail("Module %llu initializer returned %d\n", static_cast<unsigned long long>(i), result);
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
