// The pipeline cache's blob store: one file per blob in the running title's cache folder. Writes
// go to one IO thread, which writes a temporary file, flushes it and renames it into place, so a
// blob that exists on disk is always complete; reads, walks, counts and clearing run on the
// calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Storage {

class FolderReader;

enum class BlobType : u32 {
    ShaderMeta = 0,
    ShaderBinary = 1,
    PipelineKey = 2,
    ShaderProfile = 3,
};

// The extension of a type's files, without the dot.
std::string_view GetBlobFileExtension(BlobType type);
// The largest file of a type that reads accept; larger files are skipped with a warning.
u64 GetBlobSizeLimit(BlobType type);

class DataBase {
public:
    // The process-wide store, created not opened on first use.
    static DataBase& Instance();

    DataBase();
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // Makes the title's folder when needed and starts the IO thread. Without a usable folder the
    // store stays closed and the cache runs without persistence.
    void Open();
    // Writes every queued blob, stops the IO thread and marks the store closed. At the end of the
    // run (a close hook) the end's time limit bounds the wait: what is not written by then is
    // not, and each blob is whole or absent, never torn.
    void Close();
    bool IsOpened() const {
        return opened.load(std::memory_order_acquire);
    }
    const std::filesystem::path& CachePath() const {
        return cache_path;
    }

    // Queue a blob's write; false (and nothing written) when the store is not opened.
    bool Save(BlobType type, std::string_view name, std::vector<u8>&& data);
    bool Save(BlobType type, std::string_view name, std::vector<u32>&& data);

    // Read a blob at once. Not opened: `data` stays as it was. Missing, unreadable or too large:
    // `data` ends up empty.
    void Load(BlobType type, std::string_view name, std::vector<u8>& data);
    void Load(BlobType type, std::string_view name, std::vector<u32>& data);
    // As Load, for a blob that need not exist yet: a missing one leaves `data` empty without an
    // error line. False when the blob is not there (or the store is not opened).
    bool LoadIfPresent(BlobType type, std::string_view name, std::vector<u8>& data);

    // Hands every blob of a type to `func`, in the folder's sorted order, until `stop` says so.
    void ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& func,
                     const std::function<bool()>& stop = {});
    u64 CountBlobs(BlobType type) const;
    // The names (without extension) of every blob of a type, in sorted order, from one listing
    // of the folder; empty when it cannot be listed.
    std::vector<std::string> ListBlobs(BlobType type) const;
    // Deletes the folder's files (not its subfolders).
    void Clear();

    static constexpr bool ConcurrentReads() {
        return true;
    }
    void FinishPreload() {}

private:
    std::jthread io_worker;
    std::filesystem::path cache_path;
    // The folder, opened once for the reads; kept past a close, so that a reader still running
    // then finishes on it.
    std::shared_ptr<const FolderReader> folder;
    std::atomic<bool> opened{false};
};

// The IO thread's body.
void ProcessIO(const std::stop_token& stop);

} // namespace Storage
