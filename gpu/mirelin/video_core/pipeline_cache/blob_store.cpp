/*
 * Keeps pipeline cache blobs as files in the title's cache folder, one file per name and type.
 * Save moves the data into a task on a queue and returns at once; a single IO thread, started by
 * Open, takes the tasks in order and writes each file durably. Load and ForEachBlob read the
 * folder directly on the caller's thread and do not look at the queue. Open must succeed before
 * Save, Load or Clear do anything. Stop lets the thread finish what is queued, waiting either
 * without limit or for a given time.
 */
#include "blob_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "cache_folder.h"
#include "common/assert.h"
#include "common/thread.h"
#include "compat/compat.h"
#include "durable_file.h"

namespace Storage {

namespace {

using Task = std::function<void()>;

// m_request guards the queue. num_requests counts tasks queued or still running, and is raised
// under submit_mutex, the one request_cv waits with.
std::deque<Task> req_queue;
std::mutex m_request;
std::atomic<u32> num_requests{0};
std::mutex submit_mutex;
std::condition_variable_any request_cv;

// Set by the IO thread when it has ended (after writing what was queued).
std::mutex done_mutex;
std::condition_variable done_cv;
bool io_done = false;

// Bounds the wait at process exit to five seconds. The destructor's own Close then finds the store
// closed and returns at once.
void CloseAtExit() {
    DataBase::Instance().Close(std::chrono::seconds{5});
}

template <typename T>
std::span<const u8> AsBytes(const std::vector<T>& data) {
    return {reinterpret_cast<const u8*>(data.data()), data.size() * sizeof(T)};
}

void WriteBlob(const std::filesystem::path& target, BlobType type, std::span<const u8> bytes) {
    std::filesystem::path final_path = target;
    // The extension is appended, not replaced, so a dot in the name survives: "a.b" of type
    // PipelineKey becomes "a.b.key", written by way of "a.b.key.tmp".
    final_path += ".";
    final_path += GetBlobFileExtension(type);
    std::filesystem::path temporary = final_path;
    temporary += ".tmp";
    std::string error;
    if (!WriteFileDurably(final_path, temporary, bytes, &error)) {
        LOG_WARNING(Render, "Pipeline cache blob {} was not written ({}); the older file stays",
                    final_path.string(), error);
    }
}

template <typename T>
bool WriteVector(const std::filesystem::path& target, BlobType type, std::vector<T>&& data) {
    // The task owns both the path and the data, so the caller's vector may go away before the
    // write happens.
    Task task = [target, type, data = std::move(data)] { WriteBlob(target, type, AsBytes(data)); };
    {
        std::scoped_lock lock{m_request};
        req_queue.push_back(std::move(task));
    }
    {
        // The task is in the queue before it is counted, so the IO thread finds something for each
        // count it sees. Raising the count under submit_mutex keeps the wake-up from falling
        // between the waiter's check and its sleep.
        std::scoped_lock lock{submit_mutex};
        num_requests.fetch_add(1);
    }
    request_cv.notify_one();
    // True means queued, not written; a write that fails later shows up in the log alone.
    return true;
}

// Runs queued tasks until none is left.
void Drain() {
    while (num_requests.load() != 0) {
        Task task;
        {
            std::scoped_lock lock{m_request};
            if (req_queue.empty()) {
                continue;
            }
            task = std::move(req_queue.front());
            req_queue.pop_front();
        }
        task();
        // Counted down after the task has run, so zero means that the counted writes are finished,
        // not merely taken off the queue.
        num_requests.fetch_sub(1);
    }
}

void ProcessIO(std::stop_token stop) {
    Common::SetCurrentThreadName("Mirelin:PipelineCacheIO");
    for (;;) {
        {
            std::unique_lock lock{submit_mutex};
            // Wakes for a counted request or for a stop; the stop token overload is why request_cv
            // is a condition_variable_any.
            request_cv.wait(lock, stop, [] { return num_requests.load() != 0; });
        }
        // What was queued before a stop is still written: the process may end right after.
        Drain();
        if (stop.stop_requested()) {
            break;
        }
    }
    {
        std::scoped_lock lock{done_mutex};
        io_done = true;
    }
    done_cv.notify_all();
}

template <typename T>
void LoadVector(const std::filesystem::path& path, BlobType type, std::vector<T>& data) {
    std::vector<u8> bytes;
    const ReadStatus status = ReadWholeFile(path, MaxBlobFileSize(type), bytes);
    // Cleared before the status is looked at, so a failed read leaves the vector empty and not
    // holding old contents.
    data.clear();
    switch (status) {
    case ReadStatus::Ok:
        break;
    case ReadStatus::Missing:
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  path.string(), "No such file or directory");
        return;
    case ReadStatus::TooLarge:
        LOG_WARNING(Render, "Skipping pipeline cache blob {}: larger than {} bytes", path.string(),
                    MaxBlobFileSize(type));
        return;
    case ReadStatus::Error:
        LOG_WARNING(Render, "Skipping pipeline cache blob {}: it could not be read", path.string());
        return;
    }
    // Whole elements are kept and a remainder is dropped: 10 bytes read into u32 give 2 elements
    // and 8 copied bytes.
    data.resize(bytes.size() / sizeof(T));
    std::memcpy(data.data(), bytes.data(), data.size() * sizeof(T));
}

bool IsBlobOf(const std::filesystem::path& entry, BlobType type) {
    const std::string extension = entry.extension().string();
    const std::string_view wanted = GetBlobFileExtension(type);
    // The extension includes its dot, so the ends are compared: ".key" ends in "key". A temporary
    // "a.key.tmp" has the extension ".tmp" and matches no type.
    return extension.size() >= wanted.size() &&
           std::string_view{extension}.substr(extension.size() - wanted.size()) == wanted;
}

// The regular files of the folder, sorted by name; empty when it cannot be listed.
std::vector<std::filesystem::path> ListFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (folder.empty()) {
        return files;
    }
    for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end;
         it.increment(ec)) {
        // Kept apart from ec, so an entry whose type cannot be read is skipped without ending the
        // listing.
        std::error_code type_error;
        if (it->is_regular_file(type_error)) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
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

// Upper limits for reading, from 4 KiB for a ShaderProfile to 16 MiB for a ShaderBinary. Larger
// files are skipped with a warning; Save does not check them.
u64 MaxBlobFileSize(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return 4ull << 20;
    case BlobType::ShaderBinary:
        return 16ull << 20;
    case BlobType::PipelineKey:
        return 1ull << 20;
    case BlobType::ShaderProfile:
        return 4ull << 10;
    }
    UNREACHABLE();
}

DataBase& DataBase::Instance() {
    static DataBase instance;
    return instance;
}

DataBase::~DataBase() {
    Close();
}

void DataBase::Open() {
    if (opened) {
        return;
    }
    const auto folder = TitleCacheFolder();
    if (!folder) {
        return;
    }
    std::error_code ec;
    if (!std::filesystem::exists(*folder, ec)) {
        // create_directories also returns false when the folder already exists by then; that
        // counts as success as long as ec is clear.
        if (ec || (!std::filesystem::create_directories(*folder, ec) && ec)) {
            LOG_ERROR(Render, "Pipeline cache folder {} cannot be made ({}): nothing is kept on disk",
                      folder->string(), ec.message());
            return;
        }
    }
    cache_path = *folder;
    {
        std::scoped_lock lock{done_mutex};
        // An earlier worker may have left this true, and a limited Close would then believe the
        // new one had already ended.
        io_done = false;
    }
    io_worker = std::jthread{ProcessIO};
    opened = true;
    // The static registers the exit hook once per process, however often the store is closed and
    // opened again.
    static const bool hooked = compat_at_exit(&CloseAtExit);
    (void)hooked;
}

void DataBase::Close() {
    Stop({}, false);
}

void DataBase::Close(std::chrono::milliseconds limit) {
    Stop(limit, true);
}

void DataBase::Stop(std::chrono::milliseconds limit, bool limited) {
    if (!opened) {
        return;
    }
    io_worker.request_stop();
    request_cv.notify_all();
    bool finished = true;
    if (limited) {
        std::unique_lock lock{done_mutex};
        // io_done is set after the queue is drained, so this waits for the writes themselves. An
        // unlimited stop skips it and relies on join.
        finished = done_cv.wait_for(lock, limit, [] { return io_done; });
    }
    if (finished) {
        io_worker.join();
    } else {
        LOG_WARNING(Render, "Pipeline cache writes still pending after {} ms are dropped",
                    limit.count());
        // A std::jthread that still owns its thread joins on destruction, which would wait past
        // the limit; detaching gives that up.
        io_worker.detach();
    }
    opened = false;
    LOG_INFO(Render, "Cache dumped");
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u8>&& data) {
    if (!opened) {
        return false;
    }
    return WriteVector(cache_path / name, type, std::move(data));
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u32>&& data) {
    if (!opened) {
        return false;
    }
    return WriteVector(cache_path / name, type, std::move(data));
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u8>& data) {
    // A closed store leaves data as it was, whereas a failed read in an open one empties it.
    if (!opened) {
        return;
    }
    std::filesystem::path path = cache_path / name;
    path += ".";
    path += GetBlobFileExtension(type);
    LoadVector(path, type, data);
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u32>& data) {
    if (!opened) {
        return;
    }
    std::filesystem::path path = cache_path / name;
    path += ".";
    path += GetBlobFileExtension(type);
    LoadVector(path, type, data);
}

void DataBase::ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& callback,
                           const std::function<bool()>& stop) {
    // Does not ask for an open store: Stop keeps cache_path, and an empty path gives an empty
    // list. The files come in name order, and stop, which may be empty, is asked before each one.
    for (const std::filesystem::path& file : ListFiles(cache_path)) {
        if (stop && stop()) {
            return;
        }
        if (!IsBlobOf(file, type)) {
            continue;
        }
        std::vector<u8> bytes;
        const ReadStatus status = ReadWholeFile(file, MaxBlobFileSize(type), bytes);
        if (status == ReadStatus::TooLarge) {
            LOG_WARNING(Render, "Skipping pipeline cache blob {}: larger than {} bytes",
                        file.string(), MaxBlobFileSize(type));
            continue;
        }
        if (status != ReadStatus::Ok) {
            continue;
        }
        callback(std::move(bytes));
    }
}

u64 DataBase::CountBlobs(BlobType type) {
    u64 count = 0;
    for (const std::filesystem::path& file : ListFiles(cache_path)) {
        // Goes by the file name alone, so the count can exceed the number of callbacks from
        // ForEachBlob, which skips files that are too large or unreadable.
        count += IsBlobOf(file, type) ? 1 : 0;
    }
    return count;
}

void DataBase::Clear() {
    if (!opened) {
        return;
    }
    u64 deleted = 0;
    // Removes the regular files of every kind, including leftover temporaries, not just those with
    // a blob extension. A file that cannot be removed is left out of the count and the rest still
    // go.
    for (const std::filesystem::path& file : ListFiles(cache_path)) {
        std::error_code ec;
        if (std::filesystem::remove(file, ec)) {
            ++deleted;
        }
    }
    LOG_WARNING(Render, "Pipeline cache cleared ({} files): it is rebuilt for this build", deleted);
}

} // namespace Storage
