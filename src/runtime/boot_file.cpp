/*
 * Reads the boot file front to back and rejects it at the first value that does not fit. The steps
 * must run as open, read_header, read_metadata, read_image, since each continues at the stream
 * position the last one left and works with counts already stored in the BootFile. Segments come
 * late in the file, so module, binding and TLS fields are first checked against the image size and
 * only afterwards against the segments, through the range helpers at the top.
 */
#include "runtime/boot_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "user_files.h"

namespace runtime {
namespace {

constexpr const char* kTruncated = "truncated boot file";

// Clearing the lowest set bit leaves 0 only for a single-bit value: 4096 & 4095 is 0, while 6 & 5
// is 4.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The difference is compared instead of start + length, which could wrap for values straight from
// the file. A length of 0 holds nothing.
bool in_range(uint64_t value, uint64_t start, uint64_t length) {
    return value >= start && value - start < length;
}

}  // namespace

bool range_in_one_segment(const BootFile& boot, uint64_t offset, uint64_t length) {
    for (const Segment& seg : boot.segments) {
        // Ruling out smaller segments first keeps seg.size - length from wrapping. For a segment
        // at 0x4000 of size 0x100 and a length of 8, offsets 0x4000 to 0x40F8 pass. Adjacent
        // segments are not joined, so a range crossing from one into the next fails.
        if (seg.size < length || offset < seg.address) continue;
        if (offset - seg.address <= seg.size - length) return true;
    }
    return false;
}

const Segment* segment_holding(const BootFile& boot, uint64_t offset, uint64_t flags) {
    for (const Segment& seg : boot.segments) {
        if (seg.size != 0 && (seg.flags & flags) == flags && in_range(offset, seg.address, seg.size)) return &seg;
    }
    return nullptr;
}

uint64_t protection_at(const BootFile& boot, uint64_t offset, uint64_t page_size) {
    uint64_t flags = 0;
    for (const Segment& seg : boot.segments) {
        // With 0x4000-byte pages a size of 0x4001 rounds up to 0x8000, and a size of 0 stays 0 and
        // holds nothing. The loop runs on after a match because a later segment overrides an
        // earlier one.
        const uint64_t pages = (seg.size + page_size - 1) / page_size * page_size;
        if (in_range(offset, seg.address, pages)) flags = seg.flags;
    }
    return flags;
}

bool executable_at(const BootFile& boot, uint64_t offset, uint64_t page_size) {
    // The first test uses the exact segment size, so the padding that rounding adds to the last
    // page does not count as code. The second may be decided by another, later segment sharing
    // that page.
    return segment_holding(boot, offset) != nullptr && (protection_at(boot, offset, page_size) & kSegExecute) != 0;
}

bool readable_in_one_segment(const BootFile& boot, uint64_t offset, uint64_t length, uint64_t page_size) {
    // This also bounds offset + length for the loop below, which would otherwise be able to wrap.
    if (!range_in_one_segment(boot, offset, length)) return false;
    // Every segment flag maps to a readable host protection; only "none" is not.
    for (uint64_t page = offset / page_size * page_size; page < offset + length; page += page_size) {
        // One probe per page is enough, because segments start on page boundaries and are
        // protected in whole pages. The first page may begin before the range, so it is probed at
        // offset itself.
        if (protection_at(boot, std::max(page, offset), page_size) == 0) return false;
    }
    return true;
}

const char* BootReader::open(const char* path) {
    close();
    // Opened without waiting, and only a regular file is taken: a named pipe there would hold
    // the start for good.
    UserFiles::File opened;
    UserFiles::Info info;
    std::error_code error = UserFiles::OpenNamedRegular(path, &opened);
    if (!error) error = opened.Stat(&info);
    if (error) {
        // The member keeps the text alive after return, since the caller only gets a pointer into
        // it.
        problem_ = UserFiles::NamedProblem(path, error);
        return problem_.c_str();
    }
    if (info.size == 0) return "the file is empty";
    std::FILE* file = UserFiles::Stream(std::move(opened), "rb");
    if (!file) return std::strerror(errno);
    return open(file);
}

const char* BootReader::open(std::FILE* file) {
    close();
    file_ = file;
    // stdio's own buffer: a 64 KiB thread-local one would be part of every thread's static TLS,
    // which then no longer fits threads with small stacks (SDL's audio thread has 64 KiB).
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    size_ = -1;
    // The size counts as known only if the stream could also be rewound; otherwise it stays -1 and
    // shortness shows up in the reads themselves.
    if (fseeko(file_, 0, SEEK_END) == 0) {
        const off_t end = ftello(file_);
        if (end >= 0 && fseeko(file_, 0, SEEK_SET) == 0) size_ = end;
    }
    return nullptr;
}

uint64_t BootReader::bytes_left() const {
    if (file_ == nullptr) return 0;
    const off_t at = size_ < 0 ? -1 : ftello(file_);
    // The largest value lets each "does the file hold this" test pass and leaves the stated counts
    // as the only cap on reservations.
    if (at < 0) return UINT64_MAX;
    return at < size_ ? static_cast<uint64_t>(size_ - at) : 0;
}

void BootReader::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    size_ = -1;
}

bool BootReader::read_bytes(void* out, size_t size) { return std::fread(out, 1, size, file_) == size; }

bool BootReader::read64(uint64_t& value) {
    unsigned char b[8];
    if (!read_bytes(b, sizeof(b))) return false;
    value = 0;
    // Starting at the last byte makes the result independent of the host's byte order: 34 12
    // followed by six zeros gives 0x1234. A short read leaves value untouched.
    for (int i = 7; i >= 0; --i) value = (value << 8) | b[i];
    return true;
}

const char* BootReader::read_header(BootFile& boot) {
    char magic[8];
    // Only seven characters are compared as text; the eighth is the format digit, so '3' becomes
    // format 3 and selects the layout read later.
    if (!read_bytes(magic, sizeof(magic)) || std::memcmp(magic, "PS4BOOT", 7) != 0 || magic[7] < '1' ||
        magic[7] > '5')
        return "bad boot file signature";
    boot.format = magic[7] - '0';
    if (!read64(boot.image_size) || !read64(boot.entry) || !read64(boot.segment_count) ||
        !read64(boot.reloc_count) || !read64(boot.import_count))
        return kTruncated;
    boot.capabilities = 0;
    if (boot.format >= 2) {
        if (!read64(boot.capabilities)) return kTruncated;
        if (boot.capabilities > 1) return "unknown runtime capabilities";
    }
    return nullptr;
}

const char* BootReader::read_metadata(BootFile& boot, uint64_t page_size) {
    // These limits come first because the counts size allocations and enter products below. At
    // most 100000 names of 128 bytes make 12,800,000, far from overflow.
    if (boot.image_size < 1 || boot.image_size > kMaxImageSize || boot.entry >= boot.image_size ||
        boot.segment_count < 1 || boot.segment_count > kMaxSegments || boot.reloc_count > kMaxRelocations ||
        boot.import_count > kMaxImports)
        return "boot file limits exceeded";

    // The tables are sized by counts the file states. Each is allocated once the file is known to
    // hold what it counts, or grows as its records are read: a short file claiming large counts
    // costs no memory. Native bindings are kept as read and spread over the per-import tables
    // once the import names have been read.
    struct Binding {
        uint64_t index, offset, kind;
    };
    std::vector<Binding> bindings;
    // One flag per import, so a second binding for the same import is found while the records are
    // still being read.
    std::vector<bool> bound_index;
    try {
        bound_index.assign(boot.import_count, false);
    } catch (const std::bad_alloc&) {
        return "allocation failed";
    }

    // Format block.
    boot.module_count = 0;
    boot.procparam = 0;
    boot.tls_address = boot.tls_filesz = boot.tls_memsz = boot.tls_align = 0;
    boot.binding_count = 0;
    auto read_module = [&](LinkedModule& m, bool with_id) {
        // Module records store the memory size before the file size, the reverse of the main TLS
        // block below. Formats 3 and 4 carry no module id, so theirs is fixed at 2.
        if (!read64(m.base) || !read64(m.size) || !read64(m.init) || !read64(m.tls_address) ||
            !read64(m.tls_memsz) || !read64(m.tls_filesz))
            return false;
        if (with_id) return read64(m.tls_module);
        m.tls_module = 2;
        return true;
    };
    auto read_main_tls = [&] {
        return read64(boot.tls_address) && read64(boot.tls_filesz) && read64(boot.tls_memsz) &&
               read64(boot.tls_align);
    };
    if (boot.format == 3 || boot.format == 4) {
        boot.module_count = 1;
        if (!read_module(boot.modules[0], false) || !read64(boot.binding_count) || !read64(boot.procparam))
            return kTruncated;
        if (boot.format == 4 && !read_main_tls()) return kTruncated;
    } else if (boot.format == 5) {
        // Format 5 puts procparam and the main TLS ahead of the modules, whereas formats 3 and 4
        // start with their single module. The count must be checked before the loop, as modules is
        // a fixed array.
        if (!read64(boot.procparam) || !read_main_tls() || !read64(boot.module_count)) return kTruncated;
        if (boot.module_count < 1 || boot.module_count > kMaxModules) return "invalid module count";
        for (uint64_t i = 0; i < boot.module_count; ++i)
            if (!read_module(boot.modules[i], true)) return kTruncated;
        if (!read64(boot.binding_count)) return kTruncated;
    }

    // Main TLS (all zero in formats 1 to 3).
    if (boot.tls_filesz > boot.tls_memsz || boot.tls_memsz > kMaxTlsBlock || boot.tls_address > boot.image_size ||
        boot.tls_filesz > boot.image_size - boot.tls_address || boot.tls_align > kMaxTlsAlign ||
        (boot.tls_align != 0 && !is_power_of_two(boot.tls_align)))
        return "invalid eboot TLS metadata";

    for (uint64_t i = 0; i < boot.module_count; ++i) {
        const LinkedModule& m = boot.modules[i];
        bool ok = m.base < boot.image_size && m.size >= 1 && m.size <= boot.image_size - m.base &&
                  in_range(m.init, m.base, m.size);
        // With tls_module 0 the TLS fields are ignored and may hold anything. Otherwise the full
        // memory size, not just the file part, must fit in the image.
        if (ok && m.tls_module != 0) {
            ok = m.tls_address < boot.image_size && m.tls_memsz <= boot.image_size - m.tls_address &&
                 m.tls_memsz <= kMaxTlsBlock && m.tls_module <= 7 && m.tls_module != 1 &&
                 m.tls_filesz <= m.tls_memsz;
        }
        if (!ok) return "invalid linked module metadata";
    }

    if (boot.binding_count > boot.import_count) return "invalid binding count";
    try {
        // A record takes 24 bytes, so with 240 bytes left at most 10 are reserved, whatever the
        // count claims.
        bindings.reserve(std::min<uint64_t>(boot.binding_count, bytes_left() / (3 * 8)));
        for (uint64_t i = 0; i < boot.binding_count; ++i) {
            Binding b;
            if (!read64(b.index) || !read64(b.offset) || !read64(b.kind)) return kTruncated;
            bool in_module = false;
            for (uint64_t m = 0; m < boot.module_count; ++m)
                in_module = in_module || in_range(b.offset, boot.modules[m].base, boot.modules[m].size);
            // The index is compared with import_count before it is used on bound_index, so this
            // order must stay.
            if (!in_module || b.index >= boot.import_count || (b.kind != 1 && b.kind != 2) || bound_index[b.index])
                return "invalid native binding";
            bound_index[b.index] = true;
            bindings.push_back(b);
        }
        boot.segments.assign(boot.segment_count, Segment{});
    } catch (const std::bad_alloc&) {
        return "allocation failed";
    }

    for (Segment& seg : boot.segments) {
        if (!read64(seg.address) || !read64(seg.size) || !read64(seg.flags)) return kTruncated;
        // An empty segment may sit exactly at the end of the image. Page alignment is what
        // protection_at and readable_in_one_segment rely on.
        if (seg.address > boot.image_size || seg.size > boot.image_size - seg.address ||
            seg.address % page_size != 0 || seg.flags > 7)
            return "bad segment";
    }

    // The main TLS image is copied into every thread's block: it must be there to read.
    if (boot.tls_filesz != 0 && !readable_in_one_segment(boot, boot.tls_address, boot.tls_filesz, page_size))
        return "invalid eboot TLS metadata";

    const uint64_t names_size = boot.import_count * kImportNameSize;
    if (names_size > bytes_left()) return "truncated import names";
    try {
        boot.names.assign(boot.import_count, ImportName{});
        // At least one zero entry exists even without imports.
        const size_t entries = boot.import_count ? boot.import_count : 1;
        boot.binding_offset.assign(entries, 0);
        boot.binding_kind.assign(entries, 0);
        boot.relocs.clear();
        boot.relocs.reserve(std::min<uint64_t>(boot.reloc_count, bytes_left() / sizeof(Reloc)));
    } catch (const std::bad_alloc&) {
        return "allocation failed";
    }
    if (names_size != 0 && !read_bytes(boot.names.data(), names_size)) return "truncated import names";
    // Names are later used as C strings, so each needs its terminator within its own 128 bytes.
    for (const ImportName& name : boot.names)
        if (std::memchr(name.data(), 0, name.size()) == nullptr) return "unterminated import name";
    // Imports not listed keep kind 0, which bound() reads as unbound.
    for (const Binding& b : bindings) {
        boot.binding_offset[b.index] = b.offset;
        boot.binding_kind[b.index] = b.kind;
    }

    for (uint64_t i = 0; i < boot.reloc_count; ++i) {
        Reloc r;
        if (!read64(r.target) || !read64(r.kind) || !read64(r.value) || !read64(r.addend)) return kTruncated;
        // The whole 8-byte slot must lie in one segment. For kRelocImage the value is not an
        // import index, so it is not held against import_count. Only kRelocData may have an
        // addend: with 0x4000-byte pages 0x3FFF passes and 0x4000 fails.
        bool ok = range_in_one_segment(boot, r.target, 8) && r.kind <= 2 &&
                  (r.kind == kRelocImage || r.value < boot.import_count) &&
                  (r.kind == kRelocData || r.addend == 0) && r.addend < page_size;
        if (!ok) return "bad relocation";
        boot.relocs.push_back(r);  // capacity reserved for what the file holds
    }

    if (boot.module_count != 0) {
        for (uint64_t i = 0; i < boot.module_count; ++i) {
            const LinkedModule& m = boot.modules[i];
            if (!segment_holding(boot, m.init) ||
                (m.tls_module != 0 && !readable_in_one_segment(boot, m.tls_address, m.tls_memsz, page_size)))
                return "unmapped module metadata";
        }
        if (!range_in_one_segment(boot, boot.procparam, 64)) return "unmapped procparam";
    }

    for (uint64_t i = 0; i < boot.import_count; ++i) {
        if (!boot.bound(i)) continue;
        // Data and functions alike must lie in a segment's real bytes; only functions must also
        // end up executable.
        if (!segment_holding(boot, boot.binding_offset[i])) return "unmapped native export";
        if (boot.binding_kind[i] == kRelocFunction && !executable_at(boot, boot.binding_offset[i], page_size))
            return "native function is not executable";
    }
    return nullptr;
}

const char* BootReader::read_image(const BootFile& boot, uint8_t* area) {
    constexpr const char* kBadSize = "incorrect memory image size";
    // A file known to be short is refused before area is touched; area must have room for
    // image_size bytes.
    if (bytes_left() < boot.image_size || !read_bytes(area, boot.image_size)) return kBadSize;
    char extra;
    // Trailing data is detected by trying one more byte, which works even when the size is
    // unknown. On failure the stream stays open until close() or the destructor.
    if (std::fread(&extra, 1, 1, file_) != 0) return kBadSize;
    close();
    return nullptr;
}

}  // namespace runtime
