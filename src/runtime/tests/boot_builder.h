// Test fixture: writes boot files byte by byte, and a few x86-64 instructions for tiny guest
// programs. Every header count can be overridden to make malformed files.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime/boot_file.h"

namespace runtime::test {

struct TestBinding {
    uint64_t index, offset, kind;
};

struct TestBoot {
    int format = 5;
    uint64_t capabilities = 1;
    uint64_t entry = 0;
    std::vector<uint8_t> image;
    std::vector<Segment> segments;
    std::vector<std::string> imports;
    std::vector<Reloc> relocs;
    std::vector<TestBinding> bindings;
    std::vector<LinkedModule> modules;  // formats 3 and 4 write the first one without its TLS id
    uint64_t procparam = 0;
    uint64_t tls_address = 0, tls_filesz = 0, tls_memsz = 0, tls_align = 0;

    // Overrides of the counts written into the file.
    std::optional<uint64_t> image_size, segment_count, reloc_count, import_count, module_count, binding_count;
    std::vector<uint8_t> trailing;  // bytes after the image

    std::vector<uint8_t> bytes() const {
        const char magic[] = {'P', 'S', '4', 'B', 'O', 'O', 'T', static_cast<char>('0' + format)};
        std::vector<uint8_t> out(magic, magic + 8);
        auto put = [&out](uint64_t v) {
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        put(image_size.value_or(image.size()));
        put(entry);
        put(segment_count.value_or(segments.size()));
        put(reloc_count.value_or(relocs.size()));
        put(import_count.value_or(imports.size()));
        if (format >= 2) put(capabilities);
        const uint64_t nbind = binding_count.value_or(bindings.size());
        auto put_module = [&](const LinkedModule& m, bool with_id) {
            put(m.base), put(m.size), put(m.init), put(m.tls_address), put(m.tls_memsz), put(m.tls_filesz);
            if (with_id) put(m.tls_module);
        };
        if (format == 3 || format == 4) {
            put_module(modules.empty() ? LinkedModule{} : modules[0], false);
            put(nbind);
            put(procparam);
            if (format == 4) put(tls_address), put(tls_filesz), put(tls_memsz), put(tls_align);
        } else if (format == 5) {
            put(procparam);
            put(tls_address), put(tls_filesz), put(tls_memsz), put(tls_align);
            put(module_count.value_or(modules.size()));
            for (const LinkedModule& m : modules) put_module(m, true);
            put(nbind);
        }
        if (format >= 3)
            for (const TestBinding& b : bindings) put(b.index), put(b.offset), put(b.kind);
        for (const Segment& s : segments) put(s.address), put(s.size), put(s.flags);
        for (const std::string& name : imports) {
            char record[kImportNameSize] = {};
            std::memcpy(record, name.data(), std::min(name.size(), sizeof(record)));
            out.insert(out.end(), record, record + sizeof(record));
        }
        for (const Reloc& r : relocs) put(r.target), put(r.kind), put(r.value), put(r.addend);
        out.insert(out.end(), image.begin(), image.end());
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }

    void write(const std::string& path) const { write_bytes(path, bytes()); }

    static void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
};

// Guest code, appended at a cursor; rip-relative operands are computed from final offsets.
struct Code {
    std::vector<uint8_t>& image;
    uint64_t at;

    void bytes(std::initializer_list<uint8_t> b) {
        for (uint8_t v : b) image.at(at++) = v;
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) image.at(at++) = static_cast<uint8_t>(v >> (8 * i));
    }
    void rel32_to(uint64_t target) { u32(static_cast<uint32_t>(target - (at + 4))); }

    void mov_edi(uint32_t v) { bytes({0xBF}), u32(v); }
    void call_slot(uint64_t slot) { bytes({0xFF, 0x15}), rel32_to(slot); }  // call [rip + slot]
    void load_rax_slot(uint64_t slot) { bytes({0x48, 0x8B, 0x05}), rel32_to(slot); }  // mov rax, [rip + slot]
    void load_rax_rax() { bytes({0x48, 0x8B, 0x00}); }                              // mov rax, [rax]
    void mov_edi_eax() { bytes({0x89, 0xC7}); }                                     // mov edi, eax
    void movzx_edi_byte_rax() { bytes({0x0F, 0xB6, 0x38}); }                        // movzx edi, byte [rax]
    void shr_rax(uint8_t n) { bytes({0x48, 0xC1, 0xE8, n}); }                        // shr rax, n
    void xor_eax_ret() { bytes({0x31, 0xC0, 0xC3}); }                                // return 0
    void mov_eax_ret(uint32_t v) { bytes({0xB8}), u32(v), bytes({0xC3}); }
    void ret() { bytes({0xC3}); }
    void align_stack() { bytes({0x48, 0x83, 0xEC, 0x08}); }                        // sub rsp, 8
    void unalign_stack() { bytes({0x48, 0x83, 0xC4, 0x08}); }                      // add rsp, 8
    void call_rsi() { bytes({0xFF, 0xD6}); }                                        // call rsi
    void sub_rax_slot(uint64_t slot) { bytes({0x48, 0x2B, 0x05}), rel32_to(slot); }  // sub rax, [rip + slot]
    void add_eax(uint8_t v) { bytes({0x83, 0xC0, v}); }                              // add eax, imm8
    // exit_group(edi): the guest ends the process itself with its own code.
    void exit_with_edi() { bytes({0xB8}), u32(231), bytes({0x0F, 0x05}); }
};

// A guest program: a code page (read and execute) and a data page (read and write) holding the
// import slots from kSlots on and the process-parameter block at kProcParam. One linked module
// covers [kModuleBase, kModuleBase + kModuleSize) of the code page; its initialiser returns 0.
struct GuestProgram {
    static constexpr uint64_t kPage = 0x1000;
    static constexpr uint64_t kSlots = 0x1000;
    static constexpr uint64_t kProcParam = 0x1800;
    static constexpr uint64_t kModuleBase = 0x800;
    static constexpr uint64_t kModuleSize = 0x100;
    static constexpr uint64_t kModuleInit = 0x800;

    TestBoot boot;

    explicit GuestProgram(int format = 5, uint64_t capabilities = 1) {
        boot.format = format;
        boot.capabilities = capabilities;
        boot.image.assign(2 * kPage, 0);
        boot.segments = {{0, kPage, kSegExecute | kSegRead}, {kPage, kPage, kSegRead | kSegWrite}};
        if (format >= 3) {
            boot.modules = {{kModuleBase, kModuleSize, kModuleInit, 0, 0, 0, format == 5 ? 0u : 2u}};
            boot.procparam = kProcParam;
            Code{boot.image, kModuleInit}.xor_eax_ret();
        }
    }

    Code code(uint64_t at = 0) { return Code{boot.image, at}; }

    // Adds an import and a relocation filling its slot; returns the slot's image offset.
    uint64_t import(const std::string& name, uint64_t kind = kRelocFunction, uint64_t addend = 0) {
        const uint64_t slot = kSlots + 8 * boot.relocs.size();
        uint64_t index = 0;
        while (index < boot.imports.size() && boot.imports[index] != name) ++index;
        if (index == boot.imports.size()) boot.imports.push_back(name);
        boot.relocs.push_back({slot, kind, index, addend});
        return slot;
    }
};

}  // namespace runtime::test
