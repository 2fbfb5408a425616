// The rewrite of a table's sites into jumps to stubs or breakpoints, the breakpoint path of the
// fault handler, and the report of the most executed sites.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fault/fault.h"
#include "isa/isa.h"
#include "runtime/call_points.h"

namespace {

// Patches the guest image so that instructions of the sets in a mask reach the emulation in one of
// two ways. isa_rewrite_apply gives a site either a five-byte jump to its own stub, which saves
// the registers, calls isa_emulate and jumps back, or an int3, which the fault handler passes
// through the hooks to isa_rewrite_trap. Both ways share one block layout, flags in word 0 and
// register r in word 1 + r, and one hit counter per site. The hooks take no table argument, so
// active_table holds the table last applied; it stays null until an apply gets past its
// unsupported check.
IsaTable* active_table = nullptr;

// Appends the bytes of the stub code of one site to `code`.
class StubWriter {
public:
    explicit StubWriter(std::vector<uint8_t>& code) : code_(code) {}
    void Bytes(std::initializer_list<uint8_t> bytes) { code_.insert(code_.end(), bytes); }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) code_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void U64(uint64_t v) {
        for (int i = 0; i < 8; ++i) code_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // mov [rsp + disp8], reg  /  mov reg, [rsp + disp8]
    void StoreToStack(int reg, uint8_t disp) { MoveStack(0x89, reg, disp); }
    void LoadFromStack(int reg, uint8_t disp) { MoveStack(0x8B, reg, disp); }

private:
    // Encodes a 64-bit mov between a register and [rsp + disp8]. The prefix gains 0x04 for r8 to
    // r15, the low three register bits go into the ModRM byte, and 0x24 is the SIB byte that an
    // rsp base requires. Storing r9 at 72 gives 4C 89 4C 24 48. The processor sign-extends disp8,
    // so disp must not pass 127; the highest one used is 8 * 15 = 120.
    void MoveStack(uint8_t opcode, int reg, uint8_t disp) {
        Bytes({static_cast<uint8_t>(0x48 | (reg >= 8 ? 0x04 : 0)), opcode,
               static_cast<uint8_t>(0x44 | ((reg & 7) << 3)), 0x24, disp});
    }
    std::vector<uint8_t>& code_;
};

constexpr int kRax = 0, kRsp = 4;

// The stub code before the relocated bytes: the register block on the stack (flags, then rax to
// r15 with the stack pointer as the site saw it), the hit count, the call of the emulation with
// the direction flag clear and the stack aligned, and everything restored. Only mov, lea, pushf
// and popf touch the stack pointer and the registers around the saved flags, so the guest's
// flags are exactly what the emulation leaves in the block.
void WriteStubCode(std::vector<uint8_t>& code, const IsaSite* site, uint64_t* hits) {
    StubWriter w(code);
    // The step of 256 leaves the 128 bytes under the site's stack pointer untouched, since System
    // V code may keep data there without moving rsp. The sixteen registers fill the 128 bytes
    // below that. A sub would change the flags before they are saved.
    w.Bytes({0x48, 0x8D, 0xA4, 0x24}), w.U32(static_cast<uint32_t>(-256));  // lea rsp, [rsp - 256]
    // rax is saved first because it then serves as scratch for the site's stack pointer.
    w.StoreToStack(kRax, 0);
    w.Bytes({0x48, 0x8D, 0x84, 0x24}), w.U32(256);  // lea rax, [rsp + 256]: the site's stack pointer
    // The loop stores rsp too, but with its lowered value; the store after the loop puts the
    // site's own value into that slot.
    for (int reg = 1; reg < 16; ++reg) w.StoreToStack(reg, static_cast<uint8_t>(8 * reg));
    w.StoreToStack(kRax, 8 * kRsp);
    w.LoadFromStack(kRax, 0);
    // The push moves rsp down by 8, so the slot at 8 * reg becomes block word 1 + reg, which is
    // how isa_emulate indexes it.
    w.Bytes({0x9C});                                                    // pushf: block word 0
    w.Bytes({0x48, 0xB8}), w.U64(reinterpret_cast<uint64_t>(hits));     // mov rax, &hits
    // This inc and the later and change the flags, so they must come after pushf.
    w.Bytes({0x48, 0xFF, 0x00});                                        // inc qword [rax]
    // rbp is callee-saved in the System V convention, so it still points to the block after the
    // call and undoes an alignment step whose size depends on the site.
    w.Bytes({0x48, 0x89, 0xE5});                                        // mov rbp, rsp (the block)
    w.Bytes({0x48, 0x83, 0xE4, 0xF0});                                  // and rsp, -16
    w.Bytes({0xFC});                                                    // cld
    w.Bytes({0x48, 0xBF}), w.U64(reinterpret_cast<uint64_t>(site));     // mov rdi, site
    w.Bytes({0x48, 0x89, 0xEE});                                        // mov rsi, rbp
    w.Bytes({0x48, 0xB8}), w.U64(reinterpret_cast<uint64_t>(&isa_emulate));  // mov rax, isa_emulate
    w.Bytes({0xFF, 0xD0});                                              // call rax
    w.Bytes({0x48, 0x89, 0xEC});                                        // mov rsp, rbp
    w.Bytes({0x9D});                                                    // popf
    // After popf the slots are back at 8 * reg. Loading rsp here would move the base that the
    // remaining loads use, so the final lea restores it instead.
    for (int reg = 0; reg < 16; ++reg) {
        if (reg != kRsp) w.LoadFromStack(reg, static_cast<uint8_t>(8 * reg));
    }
    w.Bytes({0x48, 0x8D, 0xA4, 0x24}), w.U32(256);  // lea rsp, [rsp + 256]
}

// Narrows a distance to the signed 32 bits that an E9 jump holds; when it does not fit, *out keeps
// its old value.
bool Rel32(int64_t distance, int32_t* out) {
    if (distance < INT32_MIN || distance > INT32_MAX) return false;
    *out = static_cast<int32_t>(distance);
    return true;
}

// Kinds outside 1 to 11 give 0, which matches no mask. With a set_mask of 2, kinds 4 to 9 are
// rewritten and kind 3 is passed over.
uint32_t SetOfKind(uint32_t kind) {
    if (kind == 1 || kind == 2) return kIsaSetMovbe;
    if (kind == 3) return kIsaSetLzcnt;
    if (kind >= 4 && kind <= 9) return kIsaSetBmi1;
    if (kind == 10 || kind == 11) return kIsaSetF16c;
    return 0;
}

bool EmulateTrap(uint64_t address, uint64_t* registers, uint64_t* resume_rip) {
    return isa_rewrite_trap(active_table, address, registers, resume_rip) != 0;
}

bool Describe(uint64_t address, char* text, size_t size) {
    const int64_t index = isa_rewrite_site_of_stub(active_table, address);
    if (index < 0) return false;
    const IsaSite& site = active_table->sites[static_cast<size_t>(index)];
    snprintf(text, size, "ISA stub of site 0x%llx (%s)", static_cast<unsigned long long>(site.offset),
             isa_kind_name(site.kind));
    return true;
}

void ReportToStderr() {
    isa_rewrite_report(active_table, stderr);
}

// Gives the guest state for a fault taken inside isa_emulate on this thread: the 17 words are the
// flags and sixteen registers. It returns false, with the outputs untouched, when no emulation is
// running.
bool Emulating(uint64_t* registers, uint64_t* site_address, const char** instruction) {
    uint64_t* block = nullptr;
    const IsaSite* site = isa_emulating(&block);
    if (site == nullptr || active_table == nullptr || active_table->image == nullptr) return false;
    std::memcpy(registers, block, 17 * sizeof(uint64_t));
    *site_address = reinterpret_cast<uint64_t>(active_table->image) + site->offset;
    *instruction = isa_kind_name(site->kind);
    return true;
}

const FaultIsaHooks kHooks{EmulateTrap, Describe, ReportToStderr, Emulating};

}  // namespace

// The stub area needs isa_stub_area_size bytes. Stubs hold the absolute addresses of their site
// record and hit counter, so the table must outlive the patched code and neither vector may be
// resized afterwards.
extern "C" void isa_rewrite_apply(IsaReport* report, IsaTable* table, uint8_t* image, uint8_t* stubs,
                                  uint32_t set_mask) {
    *report = IsaReport{};
    table->image = image;
    table->stubs = stubs;
    isa_emulate_set_image(image);
    const size_t count = table->sites.size();
    // One needed site that cannot be emulated ends the call before a byte of the image changes. A
    // needed F16C site does so whatever its mode.
    for (const IsaSite& site : table->sites) {
        if ((SetOfKind(site.kind) & set_mask) == 0) continue;
        if (site.mode == kIsaModeUnsupported || isa_site_not_emulable(site)) ++report->unsupported_needed;
    }
    if (report->unsupported_needed != 0) return;

    std::vector<uint8_t> code;
    for (size_t i = 0; i < count; ++i) {
        IsaSite& site = table->sites[i];
        if ((SetOfKind(site.kind) & set_mask) == 0) continue;
        uint8_t* at = image + site.offset;
        if (std::memcmp(at, site.original, site.length) != 0) {
            printf("ISA: site 0x%llx %s skipped: bytes changed\n", static_cast<unsigned long long>(site.offset),
                   isa_kind_name(site.kind));
            ++report->skipped;
            continue;
        }
        if (site.mode == kIsaModeRelocated && std::memcmp(at + site.length, site.relocated, site.relocated_length) != 0) {
            printf("ISA: site 0x%llx %s: next instruction changed, int3 fallback\n",
                   static_cast<unsigned long long>(site.offset), isa_kind_name(site.kind));
            // The new mode is stored in the table because isa_rewrite_trap answers only for sites
            // in breakpoint mode.
            site.mode = kIsaModeBreakpoint;
        }
        if (site.mode == kIsaModeBreakpoint) {
            // One byte is enough: the trap path resumes at address + length, past the untouched
            // rest of the instruction.
            at[0] = 0xCC;
            ++report->rewritten;
            ++report->int3;
            continue;
        }
        // A relocated site has 4 bytes, too few for the jump, so the next instruction runs from
        // the stub and its place is overwritten as well. With 3 relocated bytes the span is 7:
        // five for the jump and two nops.
        const uint64_t span = site.mode == kIsaModeRelocated ? 4u + site.relocated_length : site.length;
        // The slot follows the table index, not the number of stubs written, so that
        // isa_rewrite_site_of_stub can divide an address back to its site.
        uint8_t* stub = stubs + kIsaStubSize * i;
        code.clear();
        WriteStubCode(code, &site, &table->hits[i]);
        if (site.mode == kIsaModeRelocated) code.insert(code.end(), site.relocated, site.relocated + site.relocated_length);
        int32_t to_stub = 0, back = 0;
        // A relative jump counts from the end of its own five bytes, hence the + 5 here and at the
        // site.
        const uint64_t back_from = reinterpret_cast<uint64_t>(stub) + code.size() + 5;
        if (!Rel32(static_cast<int64_t>(reinterpret_cast<uint64_t>(stub) - reinterpret_cast<uint64_t>(at + 5)), &to_stub) ||
            !Rel32(static_cast<int64_t>(reinterpret_cast<uint64_t>(at + span) - back_from), &back)) {
            printf("ISA: site 0x%llx out of rel32 range\n", static_cast<unsigned long long>(site.offset));
            ++report->skipped;
            continue;
        }
        code.push_back(0xE9);
        for (int b = 0; b < 4; ++b) code.push_back(static_cast<uint8_t>(static_cast<uint32_t>(back) >> (8 * b)));
        // The fixed code takes 240 bytes and the jump back 5, so up to 11 relocated bytes fit: 240
        // + 11 + 5 = 256. A longer stub would run into the next slot, so the test precedes the
        // copy.
        if (code.size() > kIsaStubSize) {
            printf("ISA: stub for site 0x%llx exceeds 256 bytes, site skipped\n",
                   static_cast<unsigned long long>(site.offset));
            ++report->skipped;
            continue;
        }
        std::memcpy(stub, code.data(), code.size());
        at[0] = 0xE9;
        std::memcpy(at + 1, &to_stub, sizeof(to_stub));
        std::memset(at + 5, 0x90, span - 5);
        ++report->rewritten;
        ++(site.mode == kIsaModeRelocated ? report->relocated : report->jmp);
    }
    active_table = table;
    runtime_fault_set_isa_hooks(&kHooks);
}

extern "C" int isa_rewrite_trap(IsaTable* table, uint64_t address, uint64_t* registers, uint64_t* rip_out) {
    if (table == nullptr || table->image == nullptr) return 0;
    const auto image = reinterpret_cast<uint64_t>(table->image);
    if (address < image) return 0;
    const uint64_t offset = address - image;
    // Relies on the strictly rising offsets that isa_table_read enforces.
    const auto it = std::lower_bound(table->sites.begin(), table->sites.end(), offset,
                                     [](const IsaSite& s, uint64_t o) { return s.offset < o; });
    if (it == table->sites.end() || it->offset != offset || it->mode != kIsaModeBreakpoint) return 0;
    // Breakpoint mode alone does not prove a patch: apply may have passed the site over for its
    // set or its changed bytes.
    if (*reinterpret_cast<const uint8_t*>(address) != 0xCC) return 0;
    isa_emulate(&*it, registers);
    ++table->hits[static_cast<size_t>(it - table->sites.begin())];
    *rip_out = address + it->length;
    return 1;
}

extern "C" int64_t isa_rewrite_site_of_stub(const IsaTable* table, uint64_t address) {
    if (table == nullptr || table->stubs == nullptr) return -1;
    const auto stubs = reinterpret_cast<uint64_t>(table->stubs);
    // Subtracting first keeps the range test from overflowing. An address 0x3A0 bytes into the
    // area gives 928 / 256, site 3.
    if (address < stubs || address - stubs >= kIsaStubSize * table->sites.size()) return -1;
    return static_cast<int64_t>((address - stubs) / kIsaStubSize);
}

extern "C" void isa_rewrite_report(const IsaTable* table, FILE* out) {
    fputs("ISA: most executed sites:\n", out);
    if (table == nullptr) return;
    std::vector<size_t> ran;
    for (size_t i = 0; i < table->sites.size(); ++i) {
        if (table->hits[i] != 0) ran.push_back(i);
    }
    // Equal counts are ordered by offset, so the listing does not depend on how std::sort treats
    // ties.
    std::sort(ran.begin(), ran.end(), [table](size_t a, size_t b) {
        if (table->hits[a] != table->hits[b]) return table->hits[a] > table->hits[b];
        return table->sites[a].offset < table->sites[b].offset;
    });
    for (size_t k = 0; k < ran.size() && k < 10; ++k) {
        const IsaSite& site = table->sites[ran[k]];
        fprintf(out, "  0x%llx %s %llu\n", static_cast<unsigned long long>(site.offset), isa_kind_name(site.kind),
                static_cast<unsigned long long>(table->hits[ran[k]]));
    }
}

extern "C" void isa_report_hook(void) {
    isa_rewrite_report(active_table, stdout);
    fflush(stdout);
}
