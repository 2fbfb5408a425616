/*
 * Stores blobs as one file apiece in the running title's cache folder: saves go through a
 * background worker, loads run on the calling thread. A save moves its data into a task on a queue
 * shared by the process and returns; the worker takes the tasks in order and replaces the files
 * durably. Open sets up the folder reader, the path and the worker, and until it succeeds saves
 * and loads do nothing. Close turns new saves away first, then waits until the worker has written
 * what is queued. Read and write failures are logged and cost one blob.
 */
#include "video_core/cache_storage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>

#include "common/assert.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "common/unique_function.h"
#include "shim/ps4gpu.h"
#include "video_core/cache_files.h"
#include "user_files.h"

namespace Storage {

// Words are copied to and from file bytes with no swapping: the SPIR-V magic 0x07230203 is stored
// as 03 02 23 07.
static_assert(std::endian::native == std::endian::little, "SPIR-V blobs are stored little-endian");

namespace {

using Task = Common::UniqueFunction<void>;

// The IO queue of the process.
std::deque<Task> req_queue;
// Guards req_queue alone, and is not held while a task runs.
std::mutex m_request;
// Tasks queued plus the one being run: raised after the push, lowered after the task has finished.
std::atomic<u32> num_requests{0};
// Held while num_requests is raised and while the worker tests it before sleeping, so a wake-up
// cannot fall between the test and the sleep.
std::mutex submit_mutex;
// The _any variant is the one whose wait takes a stop token, so a stop request wakes the worker
// too.
std::condition_variable_any request_cv;

// Appends instead of replacing an extension, so a dot in the name survives: "ab.c" becomes
// "ab.c.key".
std::filesystem::path BlobPath(const std::filesystem::path& base, BlobType type) {
    std::filesystem::path path = base;
    path += ".";
    path += std::string(GetBlobFileExtension(type));
    return path;
}

// "x.key" gives "x.key.tmp". It must stay in the target's folder: ReplaceFileDurably refuses a
// temporary file whose parent differs.
std::filesystem::path TempPath(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    return temp;
}

// Runs on the worker, long after the save has returned, so a failure can only be logged.
void WriteBlob(const std::filesystem::path& target, BlobType type, std::span<const u8> bytes) {
    const std::filesystem::path path = BlobPath(target, type);
    std::string error;
    if (!ReplaceFileDurably(path, TempPath(path), bytes, &error)) {
        std::error_code ignored;
        LOG_WARNING(Render, "Pipeline cache: could not write {} ({}); {}", Common::FS::PathToUTF8String(path), error,
                    std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))
                        ? "the older file stays"
                        : "there is none yet");
    }
}

// Queues the write and returns without touching the disk. The task owns the moved data and a copy
// of the path, so the caller's objects may go away before it runs.
template <typename T>
bool WriteVector(const std::filesystem::path& target, BlobType type, std::vector<T>&& data) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 4);
    Task task{[target, type, data = std::move(data)] {
        WriteBlob(target, type,
                  std::span<const u8>{reinterpret_cast<const u8*>(data.data()),
                                      data.size() * sizeof(T)});
    }};
    {
        // Pushed before the count is raised: a worker woken by the count must find the task in the
        // queue.
        std::lock_guard lock{m_request};
        req_queue.push_back(std::move(task));
    }
    {
        std::lock_guard lock{submit_mutex};
        num_requests.fetch_add(1, std::memory_order_acq_rel);
        request_cv.notify_one();
    }
    // True means queued, not written.
    return true;
}

// Whether a blob that is not there is worth an error line: not for one a first run has yet to
// make.
enum class Absence { Error, Expected };

// Logs why a blob was not read; true when it was.
bool ReportBlobRead(ReadStatus status, const std::string& path, BlobType type,
                    const std::string& error, Absence absence = Absence::Error) {
    switch (status) {
    case ReadStatus::Read:
        return true;
    case ReadStatus::Missing:
        if (absence == Absence::Error) {
            LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                      path, error);
        }
        // An expected absence gets here without a line, but still counts as not read.
        break;
    case ReadStatus::TooLarge:
        LOG_WARNING(Render, "Pipeline cache: {} is larger than {} bytes; skipped", path,
                    GetBlobSizeLimit(type));
        break;
    // Failed and NotAFile end here; `error` tells them apart.
    default:
        LOG_WARNING(Render, "Pipeline cache: could not read {} ({}); skipped", path, error);
        break;
    }
    return false;
}

// Reads one blob file with its type's bound; false (with `out` empty) when it is missing,
// unreadable or too large, each logged.
bool ReadBlobFile(const std::filesystem::path& path, BlobType type, std::vector<u8>& out) {
    std::string error;
    const ReadStatus status = ReadWholeFile(path, GetBlobSizeLimit(type), out, &error);
    // The path is turned into text only when the read did not succeed.
    return status == ReadStatus::Read ||
           ReportBlobRead(status, Common::FS::PathToUTF8String(path), type, error);
}

// Reads one blob of the folder by its file name, with its type's bound; as ReadBlobFile. The
// status of the read, when given, receives whether the file was there.
bool ReadBlobInFolder(const FolderReader& folder, const std::filesystem::path& folder_path,
                      std::string_view name, BlobType type, std::vector<u8>& out,
                      Absence absence = Absence::Error, ReadStatus* read = nullptr) {
    const std::string_view extension = GetBlobFileExtension(type);
    // The file name is put together without an allocation: a blob is read per stage.
    std::array<char, 256> text{};
    // With "meta", a name of 251 characters fills the 256 exactly and passes; one of 252 is given
    // up as Missing, without a line.
    if (name.size() + 1 + extension.size() > text.size()) {
        out.clear();
        if (read != nullptr) {
            *read = ReadStatus::Missing;
        }
        return false;
    }
    std::memcpy(text.data(), name.data(), name.size());
    text[name.size()] = '.';
    std::memcpy(text.data() + name.size() + 1, extension.data(), extension.size());
    // The array gets no terminator of its own, so the length travels with the view.
    const std::string_view file{text.data(), name.size() + 1 + extension.size()};
    std::string error;
    const ReadStatus status = folder.Read(file, GetBlobSizeLimit(type), out, &error);
    if (read != nullptr) {
        *read = status;
    }
    if (status == ReadStatus::Read) {
        return true;
    }
    return ReportBlobRead(status, Common::FS::PathToUTF8String(folder_path / std::string(file)),
                          type, error, absence);
}

// Read buffers that a thread keeps between reads up to this size.
constexpr std::size_t KeptBufferBytes = std::size_t{1} << 20;

// Reads into `data`, whose storage is reused.
template <typename T>
void LoadVector(const FolderReader& folder, const std::filesystem::path& folder_path,
                std::string_view name, BlobType type, std::vector<T>& data) {
    if constexpr (sizeof(T) == 1) {
        ReadBlobInFolder(folder, folder_path, name, type, data);
    } else {
        thread_local std::vector<u8> bytes;
        // The result can be ignored: a failed read leaves `bytes` empty, so `data` is resized to
        // nothing below.
        ReadBlobInFolder(folder, folder_path, name, type, bytes);
        // A trailing part of a word is dropped.
        data.resize(bytes.size() / sizeof(T));
        // 10 bytes read as 32-bit words give 2 words, and 8 bytes are copied.
        std::memcpy(data.data(), bytes.data(), data.size() * sizeof(T));
        if (bytes.capacity() > KeptBufferBytes) {
            bytes = {};
        }
    }
}

// An entry of the cache's folder, as it is (a link is one, not what it leads to).
struct ListedEntry {
    std::filesystem::path path;
    // Clear removes an entry only when this is set, so links and folders stay.
    bool regular = false;
};

// The folder's entries sorted by name, listed through the player's files; empty when the folder
// cannot be listed.
std::vector<ListedEntry> SortedEntries(const std::filesystem::path& folder) {
    UserFiles::Folder opened;
    std::vector<UserFiles::Entry> listed;
    // Both calls return an error code, which tests true on failure.
    if (UserFiles::Folder::Open(folder, &opened) || opened.List(".", &listed)) {
        return {};
    }
    std::vector<ListedEntry> entries;
    entries.reserve(listed.size());
    for (const UserFiles::Entry& entry : listed) {
        entries.push_back({folder / entry.name, entry.type == UserFiles::Type::Regular});
    }
    return entries;
}

// ".key" matches PipelineKey; the temporary ".tmp" of a key file does not.
bool HasTypeExtension(const std::filesystem::path& path, BlobType type) {
    return path.extension().string().ends_with(GetBlobFileExtension(type));
}

// A plain function, as the close hook takes a function pointer. A second Close, such as the
// destructor's, returns at once.
void CloseAtExit() {
    DataBase::Instance().Close();
}

} // namespace

std::string_view GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return "meta";
    case BlobType::ShaderBinary:
        return "spv";
    case BlobType::PipelineKey:
        return "key";
    case BlobType::ShaderProfile:
        return "bin";
    }
    UNREACHABLE();
}

// Inclusive bounds in bytes, applied when reading: with 4 << 10, a file of 4096 bytes is read and
// one of 4097 is TooLarge.
u64 GetBlobSizeLimit(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return u64{4} << 20;
    case BlobType::ShaderBinary:
        return u64{16} << 20;
    case BlobType::PipelineKey:
        return u64{1} << 20;
    case BlobType::ShaderProfile:
        return u64{4} << 10;
    }
    UNREACHABLE();
}

void ProcessIO(const std::stop_token& stop) {
    Common::ClearInheritedThreadPointer();
    Common::SetCurrentThreadName("Mirelin:PipelineCacheIO");
    for (;;) {
        {
            std::unique_lock lock{submit_mutex};
            // Returns when work is waiting or a stop is requested; on a stop with nothing queued
            // the inner loop is skipped and the thread ends.
            request_cv.wait(lock, stop, [] { return num_requests.load() != 0; });
        }
        // A stop still writes what was queued before it.
        while (num_requests.load() != 0) {
            Task task;
            {
                std::lock_guard lock{m_request};
                // The count includes a task already taken but not finished, so it can be non-zero
                // with an empty queue if another worker is running that task.
                if (req_queue.empty()) {
                    continue;
                }
                // Moved out under the lock and run after it is released, so a slow disk does not
                // hold up a thread that is saving.
                task = std::move(req_queue.front());
                req_queue.pop_front();
            }
            // An exception leaving the thread's function would end the process, and one skipping
            // the decrement below would leave the count too high for good.
            try {
                task();
            } catch (const std::exception& e) {
                LOG_WARNING(Render, "Pipeline cache: a write failed: {}", e.what());
            } catch (...) {
                LOG_WARNING(Render, "Pipeline cache: a write failed");
            }
            num_requests.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (stop.stop_requested()) {
            break;
        }
    }
}

DataBase& DataBase::Instance() {
    static DataBase instance;
    return instance;
}

DataBase::DataBase() = default;

DataBase::~DataBase() {
    Close();
}

// Each early return leaves `opened` false, so the program runs on without a disk cache.
void DataBase::Open() {
    if (IsOpened()) {
        return;
    }
    const auto folder = TitleCacheFolder();
    if (!folder) {
        return;
    }
    if (const std::error_code ec = Common::FS::MakeUserFolder(*folder)) {
        if (!Common::FS::SaidInItsLine(ec)) {
            LOG_ERROR(Render, "Pipeline cache: cannot make the folder {} ({}); running without it",
                      Common::FS::PathToUTF8String(*folder), ec.message());
        }
        return;
    }
    // Opened again at each open: the folder may have been removed and made anew meanwhile.
    std::atomic_store(&this->folder,
                      std::shared_ptr<const FolderReader>{std::make_shared<FolderReader>(*folder)});
    cache_path = *folder;
    io_worker = std::jthread{[](std::stop_token stop) { ProcessIO(stop); }};
    // Set last, after the reader, the path and the worker are in place.
    opened.store(true, std::memory_order_release);
    // The hook closes the shared instance, so another DataBase object must not register it; that
    // one is closed by its destructor.
    if (this == &Instance()) {
        Ps4Gpu::AddCloseHook(&CloseAtExit);
    }
}

void DataBase::Close() {
    // The exchange lets one caller through, so the worker is joined once even if Close is called
    // from several places.
    if (!opened.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    io_worker.request_stop();
    // Blocks until the queue is written out, since the worker looks at the stop request only after
    // emptying it.
    io_worker.join();
    io_worker = {};
    LOG_INFO(Render, "Cache dumped");
}

// When not open, returns false with `data` still unmoved in the caller's hands.
bool DataBase::Save(BlobType type, std::string_view name, std::vector<u8>&& data) {
    if (!IsOpened()) {
        return false;
    }
    return WriteVector(cache_path / std::string(name), type, std::move(data));
}

bool DataBase::Save(BlobType type, std::string_view name, std::vector<u32>&& data) {
    if (!IsOpened()) {
        return false;
    }
    return WriteVector(cache_path / std::string(name), type, std::move(data));
}

// When not open, `data` keeps its old content; after a failed read it is empty.
void DataBase::Load(BlobType type, std::string_view name, std::vector<u8>& data) {
    if (!IsOpened()) {
        return;
    }
    // This reference keeps the reader alive through the load even if a later Open puts a new one
    // in its place.
    const std::shared_ptr<const FolderReader> reader = std::atomic_load(&folder);
    LoadVector(*reader, cache_path, name, type, data);
}

bool DataBase::LoadIfPresent(BlobType type, std::string_view name, std::vector<u8>& data) {
    if (!IsOpened()) {
        return false;
    }
    const std::shared_ptr<const FolderReader> reader = std::atomic_load(&folder);
    ReadStatus status = ReadStatus::Missing;
    ReadBlobInFolder(*reader, cache_path, name, type, data, Absence::Expected, &status);
    // True says that something was there, not that it was read: a blob that is too large or
    // unreadable gives true with `data` empty.
    return status != ReadStatus::Missing;
}

void DataBase::Load(BlobType type, std::string_view name, std::vector<u32>& data) {
    if (!IsOpened()) {
        return;
    }
    const std::shared_ptr<const FolderReader> reader = std::atomic_load(&folder);
    LoadVector(*reader, cache_path, name, type, data);
}

// Calls `func` on the calling thread, one blob in memory at a time. The listing is taken once at
// the start, so a file removed meanwhile is logged and skipped. `stop` is asked before every
// entry, those of other types included.
void DataBase::ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& func,
                           const std::function<bool()>& stop) {
    for (const auto& entry : SortedEntries(cache_path)) {
        if (stop && stop()) {
            return;
        }
        if (!HasTypeExtension(entry.path, type)) {
            continue;
        }
        std::vector<u8> data;
        if (ReadBlobFile(entry.path, type, data)) {
            func(std::move(data));
        }
    }
}

std::vector<std::string> DataBase::ListBlobs(BlobType type) const {
    std::vector<std::string> names;
    for (const auto& entry : SortedEntries(cache_path)) {
        if (HasTypeExtension(entry.path, type)) {
            // The stem drops the last extension only: "ab.c.key" gives "ab.c", the name that Save
            // and Load take.
            names.push_back(entry.path.stem().string());
        }
    }
    return names;
}

// Goes by file names without opening anything, so ForEachBlob may deliver fewer blobs than this
// when some cannot be read.
u64 DataBase::CountBlobs(BlobType type) const {
    u64 count = 0;
    for (const auto& entry : SortedEntries(cache_path)) {
        count += HasTypeExtension(entry.path, type) ? 1 : 0;
    }
    return count;
}

// Removes regular files of every type, left-over temporary ones included, and keeps the folder and
// the worker. A file that cannot be removed is passed over and not counted.
void DataBase::Clear() {
    if (!IsOpened()) {
        return;
    }
    u64 deleted = 0;
    for (const auto& entry : SortedEntries(cache_path)) {
        std::error_code ec;
        if (entry.regular && std::filesystem::remove(entry.path, ec)) {
            ++deleted;
        }
    }
    LOG_WARNING(Render, "Pipeline cache cleared ({} files): it is rebuilt for this build",
                deleted);
}

} // namespace Storage
