// Entry points of other parts of the runtime and of the GPU half that start-up, binding and the
// report call. They are declared weak: a build that does not contain a part has a null address
// here, and the caller then behaves as that build must (it skips the step, treats the source as
// answering nothing, or fails the way the run form prescribes). A part that lands defines the
// function with exactly this C signature; its library is linked whole into the runtime so that
// the definition is not dropped from the archive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fault/fault.h"
#include "kernel/time.h"
#include "memory/memory.h"
#include "runtime/boot_file.h"
#include "thread/thread.h"

#define VARDENNE_WEAK __attribute__((weak))

struct Ps4GpuConfig {
    const char* title;
    const char* serial;
    const char* user_dir;
    uint32_t sdk_version;
    uint32_t psf_attributes;
    int32_t width;
    int32_t height;
};

struct IsaTable;
// What a rewrite did; filled by isa_rewrite_apply.
struct IsaReport {
    uint32_t rewritten;
    uint32_t jmp;
    uint32_t relocated;
    uint32_t int3;
    uint32_t skipped;
    uint32_t unsupported_needed;
};

extern "C" {

// Threads and TLS.
uint32_t runtime_thread_tcb_offset(void) VARDENNE_WEAK;
void runtime_set_main_tls(void* image, uint64_t filesz, uint64_t memsz, uint64_t align) VARDENNE_WEAK;
void runtime_thread_attach_main(void) VARDENNE_WEAK;

// Core libc and loader handlers.
void* runtime_core_resolve(const char* import_name) VARDENNE_WEAK;
void runtime_set_module_tls(uint64_t id, void* image, uint64_t filesz, uint64_t memsz) VARDENNE_WEAK;
void runtime_set_procparam(void* address) VARDENNE_WEAK;

// Faults: installs the fault handler and the fatal-fault filter.
void runtime_fault_install(void) VARDENNE_WEAK;

// Patch file and TCB-load redirection.
void check_patch_file(const char* path) VARDENNE_WEAK;
void apply_patches(const char* path, const runtime::Segment* segments, uint64_t segment_count,
                   const runtime::Reloc* relocs, uint64_t reloc_count) VARDENNE_WEAK;
uint64_t patch_tcb_loads(const runtime::Segment* segments, uint64_t segment_count) VARDENNE_WEAK;

// CPU check and ISA rewrite.
int cpu_supported(char* text, size_t size) VARDENNE_WEAK;
IsaTable* isa_table_load(const char* path) VARDENNE_WEAK;
uint64_t isa_stub_area_size(const IsaTable* table) VARDENNE_WEAK;
int isa_table_matches(const IsaTable* table, const void* image, uint64_t image_size) VARDENNE_WEAK;
void isa_rewrite_apply(IsaReport* report, IsaTable* table, uint8_t* image, uint8_t* stubs,
                       uint32_t set_mask) VARDENNE_WEAK;
void isa_report_hook(void) VARDENNE_WEAK;

// Vulkan self test.
int vulkan_smoke(void) VARDENNE_WEAK;

// Pad.
void runtime_pad_input_options(void) VARDENNE_WEAK;
int runtime_pad_describe(void) VARDENNE_WEAK;
void vardenne_pad_check_windows(void) VARDENNE_WEAK;

// Files, content, save data, trophies.
void runtime_file_configure(const char* app0, const char* user) VARDENNE_WEAK;
int runtime_file_check_game_folder(const char* app0, char* reason, size_t size) VARDENNE_WEAK;
int runtime_file_prepare_user(const char* user, char* reason, size_t size) VARDENNE_WEAK;
int runtime_file_claim_user(const char* user, char* reason, size_t size) VARDENNE_WEAK;
void runtime_file_take_handed(char** environment, const int* passed, size_t count) VARDENNE_WEAK;
int runtime_file_mount(const char* guest, const char* host) VARDENNE_WEAK;
const char* runtime_file_user_dir(void) VARDENNE_WEAK;
int runtime_sfo_value(const char* path, const char* key, char* text, size_t size, uint32_t* number) VARDENNE_WEAK;
int runtime_sfo_problem(const char* path, char* reason, size_t size) VARDENNE_WEAK;
int runtime_content_configure_sfo(const char* path) VARDENNE_WEAK;
void runtime_savedata_configure(const char* title) VARDENNE_WEAK;
int32_t runtime_trophy_configure(const char* user_dir, const char* title_id) VARDENNE_WEAK;
int runtime_vardenne_title(const char* serial) VARDENNE_WEAK;

// GPU half.
void ps4gpu_register_kernel(void) VARDENNE_WEAK;
int ps4gpu_init(const Ps4GpuConfig* config) VARDENNE_WEAK;
int ps4gpu_presenter_ready(void) VARDENNE_WEAK;
int ps4gpu_display_ready(char* reason, uint64_t size) VARDENNE_WEAK;
int ps4gpu_log_report(const char* text, char* path, uint64_t size) VARDENNE_WEAK;
// 1 when every line logged so far is in the GPU log file; 0 with the reason (a full disk).
int ps4gpu_log_written(char* reason, uint64_t size) VARDENNE_WEAK;
int ps4gpu_log_detail(const char* text) VARDENNE_WEAK;
int ps4gpu_handle_fault(void* context, void* address) VARDENNE_WEAK;
void ps4gpu_dump_guest_writes(void* context) VARDENNE_WEAK;
unsigned ps4gpu_symbol_count(void) VARDENNE_WEAK;
uintptr_t ps4gpu_resolve(const char* scoped_nid) VARDENNE_WEAK;

// Handler files' resolvers, in the order binding asks them.
void* runtime_mutex_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_thread_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_content_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_time_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_sema_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_event_flag_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_rwlock_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_kernel_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_services_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_ajm_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_videodec_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_audio_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_pad_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_rtc_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_savedata_resolve(const char* import_name) VARDENNE_WEAK;
void* runtime_file_resolve(const char* import_name) VARDENNE_WEAK;

// Sections of the runtime report, in the order it prints them.
void runtime_libc_report(void) VARDENNE_WEAK;  // exit handlers and static guards
void runtime_thread_report(void) VARDENNE_WEAK;
void runtime_mutex_report(void) VARDENNE_WEAK;
void runtime_rwlock_report(void) VARDENNE_WEAK;
void runtime_sema_report(void) VARDENNE_WEAK;
void runtime_event_flag_report(void) VARDENNE_WEAK;
void runtime_content_report(void) VARDENNE_WEAK;
void runtime_ajm_report(void) VARDENNE_WEAK;
void runtime_audio_report(void) VARDENNE_WEAK;
void runtime_pad_report(void) VARDENNE_WEAK;
void runtime_savedata_report(void) VARDENNE_WEAK;
void runtime_file_report(void) VARDENNE_WEAK;
void runtime_libc_memory_report(void) VARDENNE_WEAK;  // "Runtime: memory operations=%zu"

}  // extern "C"

// Faults: the guest image window that fatal reports name offsets in, and the GPU half's fault
// handler and write-log dump once it is started.
void runtime_fault_set_image(uint64_t image, uint64_t size) VARDENNE_WEAK;
void runtime_fault_set_gpu(GpuFaultHandler handle_fault, GpuWriteDump dump_writes) VARDENNE_WEAK;
