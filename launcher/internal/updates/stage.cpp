// Staging a downloaded release archive: the archive is hashed in full, then read as a ZIP
// archive (libzip) through the same open file, checked entry by entry and against its manifest,
// and only then unpacked into a new stage folder through a rooted folder.
#include <zip.h>

#include <map>
#include <set>
#include <vector>

#include "digest.h"
#include "package.h"

namespace launcher::updates {

namespace {

// Turns a downloaded archive into a stage folder whose files match its manifest. StageArchive
// drives the work: it hashes the open file, lets libzip read that same file through ArchiveSource,
// and has readEntries build the list of package files by declared name and size. The manifest and
// runtime receipt are then read into memory and compared with that list and with the release
// identity. Only after that is the stage folder made and filled by extract, which checks real
// sizes and returns digests. A failure while the stage is being filled removes the folder again.
constexpr size_t kChunkSize = 256 * 1024;

// libzip reads the archive through this source: positioned reads of the open archive file,
// limited to the release's size.
struct ArchiveSource {
    ArchiveSource(HostFile& f, int64_t s) : file(f), size(s) { zip_error_init(&error); }
    ~ArchiveSource() { zip_error_fini(&error); }

    HostFile& file;
    int64_t size;
    // The read position is kept here and every read names its offset, so the earlier hashing pass
    // over the same file does not disturb it.
    int64_t offset = 0;
    zip_error_t error;
    Error fileError;  // the file's own error behind the last failed read
};

// The callback through which libzip asks for everything it needs from the archive. It reports
// failure as -1 with the reason left in the source's error, which libzip then fetches with
// ZIP_SOURCE_ERROR.
zip_int64_t readSource(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    ArchiveSource& s = *static_cast<ArchiveSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        s.offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const uint64_t left = static_cast<uint64_t>(s.size - s.offset);
        // Cuts the request to what remains of the release's size: at offset 900 of 1000 a request
        // for 512 bytes reads 100, and the next one returns 0, which libzip takes as the end.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, left));
        if (want == 0) {
            return 0;
        }
        Result<size_t> n = s.file.readAt(std::span<char>(static_cast<char*>(data), want), s.offset);
        if (n.err) {
            // libzip carries only number codes, so the full error is kept beside them for zipError
            // to return later.
            s.fileError = n.err;
            const SystemError* sys = as<SystemError>(n.err);
            zip_error_set(&s.error, ZIP_ER_READ, sys ? sys->code() : 0);
            return -1;
        }
        s.offset += static_cast<int64_t>(n.value);
        return static_cast<zip_int64_t>(n.value);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        // Nothing to release: the state is a member of Archive and the file belongs to
        // StageArchive.
        return 0;
    case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&s.error, ZIP_ER_INVAL, 0);
            return -1;
        }
        zip_stat_t* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(s.size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s.error, data, length);
    case ZIP_SOURCE_SEEK: {
        // Works out the target from the start, the current position or the end, and refuses one
        // outside the archive. The offset therefore stays between 0 and size, which the
        // subtraction in ZIP_SOURCE_READ relies on.
        const zip_int64_t to =
            zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s.offset), static_cast<zip_uint64_t>(s.size),
                                           data, length, &s.error);
        if (to < 0) {
            return -1;
        }
        s.offset = to;
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return s.offset;
    case ZIP_SOURCE_SUPPORTS:
        // Must name the commands handled above, with -1 ending the list. No write command is among
        // them, so the source is read-only.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// A ZIP reading error: the archive file's own error when reading it failed, else libzip's.
Error zipError(zip_error_t* error, const ArchiveSource& source)
{
    const int code = zip_error_code_zip(error);
    if ((code == ZIP_ER_READ || code == ZIP_ER_SEEK) && source.fileError) {
        return source.fileError;
    }
    return newError(std::string("zip: ") + zip_error_strerror(error));
}

// What an entry's external attributes and name say it is.
struct EntryKind {
    bool folder = false;
    bool special = false;     // a link, device, named pipe, socket or unknown type
    bool executable = false;  // a Unix mode with an execute bit
};

// Entry attributes mean different things depending on the system that wrote them. For a system not
// listed here only the name decides, and the entry is never special or executable.
EntryKind kindOf(std::string_view name, zip_uint8_t system, zip_uint32_t attributes)
{
    EntryKind kind;
    switch (system) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
        // The upper half holds the Unix mode: the file type and the permission bits.
        const uint32_t mode = attributes >> 16;
        // A mode of 0100755 is a plain file that may be run, while 0120777 is a link and so
        // special. Type 0 means the archive recorded no file type, and the entry is accepted as a
        // plain file.
        const uint32_t type = mode & 0170000;
        kind.folder = type == 0040000;
        kind.special = type != 0 && type != 0100000 && type != 0040000;
        kind.executable = (mode & 0111) != 0;
        break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
        // MS-DOS attributes: only the folder bit matters; nothing is executable.
        kind.folder = (attributes & 0x10) != 0;
        break;
    default:
        break;
    }
    // A trailing slash marks a folder in ZIP names, whatever the attributes say. It does not clear
    // special, so a link named like a folder is still refused.
    kind.folder = kind.folder || name.ends_with('/');
    return kind;
}

// Owns the libzip handle and the source it reads from. The file passed in must outlive it, open()
// must succeed before the other methods are used, and every EntryReader must be gone before it is.
class Archive {
public:
    Archive(HostFile& file, int64_t size) : source_(file, size) {}
    ~Archive()
    {
        if (zip_) {
            // Discarding calls back into readSource. That works because source_ is a member and is
            // destroyed only after this body has run.
            zip_discard(zip_);
        }
    }
    // libzip holds the address of source_, and two copies would discard the same handle twice.
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    Error open()
    {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = zip_source_function_create(readSource, &source_, &error);
        if (src) {
            zip_ = zip_open_from_source(src, ZIP_RDONLY, &error);
            if (!zip_) {
                // libzip takes over the source only when opening succeeds, so after a failure it
                // has to be freed here.
                zip_source_free(src);
            }
        }
        // Built before zip_error_fini, because the message text belongs to the error being
        // released.
        Error err = zip_ ? Error() : zipError(&error, source_);
        zip_error_fini(&error);
        return err;
    }

    int64_t entries() const { return zip_get_num_entries(zip_, 0); }

    struct Entry {
        std::string name;  // as the archive holds it: no conversion from its code page
        uint64_t size = 0;  // declared uncompressed size
        EntryKind kind;
    };

    Result<Entry> entry(uint64_t index)
    {
        zip_stat_t st;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_stat_index(zip_, index, ZIP_FL_ENC_RAW, &st) < 0 ||
            zip_file_get_external_attributes(zip_, index, 0, &system, &attributes) < 0) {
            return {{}, zipError(zip_get_error(zip_), source_)};
        }
        Entry e;
        // libzip marks which fields it could fill in. A missing size counts as 0, and extract then
        // refuses the entry if it yields any bytes. The name is copied because libzip owns the
        // original.
        e.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
        e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        e.kind = kindOf(e.name, system, attributes);
        return {std::move(e), {}};
    }

    // An entry's uncompressed content; libzip checks its CRC-32 once it is read to the end.
    class EntryReader : public Reader {
    public:
        EntryReader(zip_file_t* file, const ArchiveSource& source) : file_(file), source_(source) {}
        ~EntryReader() override { close(); }
        EntryReader(const EntryReader&) = delete;
        EntryReader& operator=(const EntryReader&) = delete;

        ReadResult read(std::span<char> buf) override
        {
            // Without this, a read into an empty buffer would return 0 bytes and be mistaken for
            // the end of the entry.
            if (buf.empty()) {
                return {};
            }
            const zip_int64_t n = zip_fread(file_, buf.data(), buf.size());
            if (n < 0) {
                return {0, zipError(zip_file_get_error(file_), source_)};
            }
            return n == 0 ? ReadResult{0, ErrEOF} : ReadResult{static_cast<size_t>(n), {}};
        }

        Error close()
        {
            if (!file_) {
                return {};
            }
            // The handle is cleared first, so the destructor's call after an explicit close() does
            // nothing. zip_fclose must run just once for each handle.
            zip_file_t* file = std::exchange(file_, nullptr);
            const int code = zip_fclose(file);
            if (code == 0) {
                return {};
            }
            zip_error_t error;
            // zip_fclose returns a bare code, which is wrapped in an error object so that zipError
            // can treat it like the others.
            zip_error_init_with_code(&error, code);
            Error err = zipError(&error, source_);
            zip_error_fini(&error);
            return err;
        }

    private:
        zip_file_t* file_;
        const ArchiveSource& source_;
    };

    Result<std::unique_ptr<EntryReader>> openEntry(uint64_t index)
    {
        zip_file_t* file = zip_fopen_index(zip_, index, 0);
        if (!file) {
            return {nullptr, zipError(zip_get_error(zip_), source_)};
        }
        return {std::make_unique<EntryReader>(file, source_), {}};
    }

private:
    ArchiveSource source_;
    zip_t* zip_ = nullptr;
};

// Reads a small entry whole, at most `limit` bytes.
Result<std::string> readEntry(Archive& archive, uint64_t index, int64_t limit)
{
    Result<std::unique_ptr<Archive::EntryReader>> entry = archive.openEntry(index);
    if (entry.err) {
        return {{}, entry.err};
    }
    // Asks for one byte more than allowed, which tells an entry of exactly the limit from a longer
    // one without reading the rest.
    Result<std::string> bytes = readAtMost(*entry.value, limit + 1);
    if (!bytes.err && static_cast<int64_t>(bytes.value.size()) > limit) {
        return {{}, ErrPackageMetadataTooLarge};
    }
    return bytes;
}

// The numbers given to validHex count bytes, so 32 stands for 64 digits and 20 for 40.
// ManifestSHA256 is left out because it may still be empty; StageArchive compares it when it is
// set.
bool validIdentity(const Identity& identity)
{
    return identity.Size >= 1 && identity.Size <= kArchiveLimit && validHex(identity.SHA256, 32) &&
           validHex(identity.SourceRevision, 20) && validHex(identity.RuntimeSHA256, 32);
}

// A package file found in the archive.
struct Recorded {
    std::string path;
    uint64_t index = 0;
    int64_t size = 0;
    bool executable = false;
};

// What the archive's entries hold, once they are checked.
struct Contents {
    std::vector<Recorded> files;               // in archive order
    std::map<std::string, size_t> byPath;      // package path to its place in `files`
};

// Checks every entry's kind, name and declared size, and records the package files.
Result<Contents> readEntries(const Context& ctx, Archive& archive, int64_t count)
{
    Contents out;
    std::map<std::string, std::string> caseOf;  // upper-case form of every leading part to its first spelling
    std::set<std::string> paths;                // upper-case forms of the whole paths seen
    int64_t expanded = 0;
    for (int64_t i = 0; i < count; ++i) {
        if (Error err = ctx.err()) {
            return {{}, err};
        }
        Result<Archive::Entry> entry = archive.entry(static_cast<uint64_t>(i));
        if (entry.err) {
            return {{}, entry.err};
        }
        const Archive::Entry& e = entry.value;
        if (e.kind.special) {
            return {{}, errorf("special archive file %q", e.name)};
        }
        if (e.name == kArchiveRoot) {
            continue;
        }
        if (!e.name.starts_with(kArchiveRoot)) {
            return {{}, ErrUnexpectedArchiveRoot};
        }
        std::string_view path = std::string_view(e.name).substr(kArchiveRoot.size());
        if (e.kind.folder && path.ends_with('/')) {
            path.remove_suffix(1);
        }
        if (Error err = packagePath(path)) {
            return {{}, err};
        }
        // Walks the leading parts: "bin/Tools/x" gives "bin", "bin/Tools" and "bin/Tools/x". If
        // "Bin/y" follows, its part "Bin" meets the first spelling "bin" and is refused, since
        // both would be one folder on a file system that ignores case.
        for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
            const std::string_view part = path.substr(0, end);
            const auto [it, added] = caseOf.emplace(upperCase(part), part);
            if (!added && it->second != part) {
                return {{}, errorf("case-aliased package path %q", path)};
            }
            if (end == std::string_view::npos) {
                break;
            }
        }
        // Catches a path repeated in the same spelling, which the loop above lets through. The set
        // holds whole entry paths only, so a folder entry "bin/" may still come after "bin/x".
        if (!paths.insert(upperCase(path)).second) {
            return {{}, errorf("duplicate archive path %q", path)};
        }
        if (e.kind.folder) {
            // Folders are checked but not recorded; extract makes the ones its files need, so an
            // empty folder does not reach the stage.
            continue;
        }
        // Compared while still unsigned: a huge declared size cast to a signed number first could
        // turn negative and pass.
        if (e.size > static_cast<uint64_t>(kPackageFileLimit)) {
            return {{}, ErrArchiveFileSize};
        }
        expanded += static_cast<int64_t>(e.size);
        if (expanded > kExpandedLimit) {
            return {{}, ErrArchiveExpandedSize};
        }
        // Must come before the push_back, because the current length is the index the new file is
        // about to get.
        out.byPath.emplace(path, out.files.size());
        out.files.push_back({std::string(path), static_cast<uint64_t>(i), static_cast<int64_t>(e.size),
                             e.kind.executable});
    }
    return {std::move(out), {}};
}

// Unpacks one file into the stage, hashing it on the way; its digest.
Result<std::string> extract(const Context& ctx, Archive& archive, Root& stage, const Recorded& file)
{
    if (const size_t slash = file.path.rfind('/'); slash != std::string::npos) {
        if (Error err = stage.mkdirAll(std::string_view(file.path).substr(0, slash), 0700)) {
            return {{}, err};
        }
    }
    // Programs stay runnable: a file the archive marks executable is created 0700.
    Result<std::unique_ptr<HostFile>> out =
        stage.openFile(file.path, Root::Access::createExclusive, file.executable ? 0700 : 0600);
    if (out.err) {
        return {{}, out.err};
    }
    Result<std::unique_ptr<Archive::EntryReader>> entry = archive.openEntry(file.index);
    if (entry.err) {
        // The output file is already open here and has to be closed too. The empty file it leaves
        // goes when StageArchive removes the stage.
        return {{}, join({entry.err, out.value->close()})};
    }
    sha256Writer digest;
    // Each chunk goes to the file and the digest in one pass, so the digest covers the very bytes
    // written.
    teeWriter sink(*out.value, digest);
    // One byte beyond the declared size is let through, so an entry declared as 10 bytes that
    // holds more stops at 11 and fails the size check below, without filling the disk.
    limitReader limited(*entry.value, file.size + 1);
    contextReader reader(ctx, limited);
    std::vector<char> chunk(kChunkSize);
    const CopyResult copied = copyBuffer(sink, reader, chunk);
    Error closedEntry = entry.value->close();
    if (copied.err) {
        // A failed read leaves its error on the entry, and closing it reports that error again.
        closedEntry = {};
    }
    const Error synced = copied.err ? Error() : out.value->sync();
    // The output file is closed on every path, and a failure to flush or close it counts as a
    // failed extraction even when all bytes were copied.
    if (Error err = join({copied.err, closedEntry, synced, out.value->close()})) {
        return {{}, err};
    }
    if (copied.n != file.size) {
        return {{}, ErrExpandedFileSize};
    }
    return {digest.hexDigest(), {}};
}

// Removes the stage folder and everything in it, without following links.
Error removeStage(const std::filesystem::path& stage)
{
    // A bare name such as "stage" has no parent path, so the current folder is opened instead.
    const std::filesystem::path parent = stage.has_parent_path() ? stage.parent_path() : ".";
    Result<std::unique_ptr<Root>> root = Root::open(parent);
    if (root.err) {
        return root.err;
    }
    return root.value->removeAll(stage.filename().string());
}

}  // namespace

// Returns the manifest with its SHA256 filled in, and leaves the stage folder in place on success.
// The checks run from cheap to costly, and the stage folder is not created until the archive's
// metadata has passed them all.
Result<Manifest> StageArchive(const Context& ctx, const std::filesystem::path& archivePath,
                              const std::filesystem::path& stagePath, const Identity& identity)
{
    if (!validIdentity(identity)) {
        return {{}, ErrInvalidReleaseIdentity};
    }
    Result<std::unique_ptr<HostFile>> file = HostFile::openRead(archivePath);
    if (file.err) {
        return {{}, file.err};
    }
    Result<FileInfo> info = file.value->stat();
    if (info.err) {
        return {{}, info.err};
    }
    // Spares hashing a file whose length already rules it out.
    if (info.value.type != FileType::regular || info.value.size != identity.Size) {
        return {{}, ErrArchiveSizeOrType};
    }
    // The whole archive is hashed before any entry is read, so a foreign file is refused first.
    limitReader whole(*file.value, kArchiveLimit + 1);
    const HashResult hashed = hashReader(ctx, whole);
    if (hashed.err) {
        return {{}, hashed.err};
    }
    // The length is compared again, because the file may have changed between stat and the end of
    // the hashing.
    if (hashed.n != identity.Size || hashed.digest != identity.SHA256) {
        return {{}, ErrArchiveDigest};
    }

    // Uses the handle that was just hashed. Opening the path again could reach a different file.
    Archive archive(*file.value, identity.Size);
    if (Error err = archive.open()) {
        return {{}, err};
    }
    const int64_t count = archive.entries();
    if (count < 1 || count > kArchiveEntryLimit) {
        return {{}, ErrArchiveEntryCount};
    }
    Result<Contents> contents = readEntries(ctx, archive, count);
    if (contents.err) {
        return {{}, contents.err};
    }
    const Contents& c = contents.value;

    const auto manifestAt = c.byPath.find(std::string(kManifestPath));
    if (manifestAt == c.byPath.end()) {
        return {{}, ErrManifestMissing};
    }
    Result<std::string> manifestBytes = readEntry(archive, c.files[manifestAt->second].index, kPackageMetadataLimit);
    if (manifestBytes.err) {
        return {{}, manifestBytes.err};
    }
    Result<Manifest> manifest = decodeManifest(manifestBytes.value, identity);
    if (manifest.err) {
        return {{}, manifest.err};
    }
    // Taken over the manifest's bytes as stored. A caller that already knows this digest passes it
    // in the identity, and it must then agree.
    manifest.value.SHA256 = digestBytes(manifestBytes.value);
    if (!identity.ManifestSHA256.empty() && identity.ManifestSHA256 != manifest.value.SHA256) {
        return {{}, ErrManifestDigest};
    }

    std::map<std::string, std::string> digests;  // upper-case path to the manifest's digest
    for (const File& f : manifest.value.Files) {
        if (Error err = packagePath(f.Path)) {
            return {{}, err};
        }
        // The manifest cannot list itself, since it would have to contain its own digest. The
        // count check below depends on this.
        if (f.Path == kManifestPath || !validHex(f.SHA256, 32)) {
            return {{}, ErrManifestFileIdentity};
        }
        // Keyed by upper case, so two spellings of one path count as a duplicate. The archive
        // lookup below is by exact spelling.
        if (!digests.emplace(upperCase(f.Path), f.SHA256).second) {
            return {{}, ErrDuplicateManifestPath};
        }
        if (!c.byPath.contains(f.Path)) {
            return {{}, errorf("manifest file is missing: %s", f.Path)};
        }
    }
    // Every manifest path is by now known to be distinct, present in the archive and not the
    // manifest itself, so equal counts prove that nothing unlisted is packed. With 3 listed files
    // the archive must hold exactly 4.
    if (c.files.size() != manifest.value.Files.size() + 1) {
        return {{}, ErrUnmanifestedFiles};
    }
    for (std::string_view required : kRequiredFiles) {
        if (!c.byPath.contains(std::string(required))) {
            return {{}, errorf("required package file is missing: %s", required)};
        }
    }
    // If the manifest does not list the runtime, the lookup yields an empty string, which cannot
    // equal the 64 digits validIdentity required.
    if (digests[upperCase(kRuntimePath)] != identity.RuntimeSHA256) {
        return {{}, ErrRuntimeHash};
    }
    Result<std::string> receiptBytes =
        readEntry(archive, c.files[c.byPath.at(std::string(kRuntimeReceiptPath))].index, kPackageMetadataLimit);
    if (receiptBytes.err) {
        return {{}, receiptBytes.err};
    }
    Result<RuntimeIdentity> receipt = decodeRuntimeIdentity(receiptBytes.value);
    if (receipt.err) {
        return {{}, receipt.err};
    }
    // The runtime's own receipt and the manifest must describe the same build.
    if (receipt.value != manifest.value.RuntimeBuild) {
        return {{}, ErrRuntimeReceipt};
    }

    // Returns directly on failure: calling removeStage here could delete a folder that this call
    // did not make.
    if (Error err = makeDirectory(stagePath, 0700)) {
        return {{}, err};
    }
    // From here on a failure removes the stage folder again.
    const auto fail = [&stagePath](Error err) -> Result<Manifest> {
        // Joins both errors, so a failed clean-up is reported without hiding what caused it.
        return {{}, join({err, removeStage(stagePath)})};
    };
    Result<std::unique_ptr<Root>> stage = Root::open(stagePath);
    if (stage.err) {
        return fail(stage.err);
    }
    for (const Recorded& f : c.files) {
        if (Error err = ctx.err()) {
            return fail(err);
        }
        Result<std::string> digest = extract(ctx, archive, *stage.value, f);
        if (digest.err) {
            return fail(digest.err);
        }
        // The manifest is skipped because it has no entry in digests; the lookup would give an
        // empty string and fail every stage.
        if (f.path != kManifestPath && digest.value != digests[upperCase(f.path)]) {
            return fail(errorf("package file SHA256 mismatch: %s", f.path));
        }
    }
    return manifest;
}

}  // namespace launcher::updates
