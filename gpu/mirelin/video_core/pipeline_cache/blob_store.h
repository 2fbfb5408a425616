// The pipeline cache's store on disk: one file per blob in the running title's cache folder.
// Writes go to one IO thread, which writes each blob to a temporary file and moves it into place
// (synced), so a blob on disk is always complete; reads, walks, counts and clearing run on the
// calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Storage {

enum class BlobType : u32 {
    ShaderMeta = 0,
    ShaderBinary = 1,
    PipelineKey = 2,
    ShaderProfile = 3,
};

// "meta", "spv", "key" or "bin"; any other value is an internal error.
std::string_view GetBlobFileExtension(BlobType type);
// The largest file of the type that is read: larger ones are skipped with a warning.
u64 MaxBlobFileSize(BlobType type);

class DataBase {
public:
    // The process-wide store, created (not opened) on first use.
    static DataBase& Instance();

    // Makes the title's folder and starts the IO thread; nothing when already opened, or when
    // the title has no usable folder (the store then stays closed for the run).
    void Open();
    // Writes every queued blob, stops and joins the IO thread and logs "Cache dumped".
    void Close();
    // The same, waiting at most `limit` for the queued blobs (the process is ending).
    void Close(std::chrono::milliseconds limit);
    bool IsOpened() const {
        return opened;
    }

    // Queues the write of the blob; false (and nothing written) when not opened.
    bool Save(BlobType type, const std::string& name, std::vector<u8>&& data);
    bool Save(BlobType type, const std::string& name, std::vector<u32>&& data);
    // Reads the blob now; a missing one gives an empty vector. Not opened: the vector stays.
    void Load(BlobType type, const std::string& name, std::vector<u8>& data);
    void Load(BlobType type, const std::string& name, std::vector<u32>& data);

    // Hands every blob of the type to `callback`, in name order, until `stop` (when given) says so.
    void ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& callback,
                     const std::function<bool()>& stop = {});
    u64 CountBlobs(BlobType type);
    // Deletes the regular files of the folder (subfolders stay) and logs how many.
    void Clear();

    bool ConcurrentReads() const {
        return true;
    }
    void FinishPreload() {}

    const std::filesystem::path& CachePath() const {
        return cache_path;
    }

    DataBase() = default;
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

private:
    void Stop(std::chrono::milliseconds limit, bool limited);

    std::jthread io_worker;
    std::filesystem::path cache_path;
    bool opened = false;
};

} // namespace Storage
