// Downloading a release's archive: streamed into a new file and hashed in one pass, never held
// in memory; a download that fails leaves no file behind.
#include <vector>

#include "client.h"
#include "digest.h"
#include "file.h"
#include "release.h"

namespace launcher::updates {

namespace {

constexpr size_t kChunkSize = 32 * 1024;

// Writes each chunk to the file and then into the running digest, and reports progress.
struct progressWriter : Writer {
    progressWriter(Writer& file, sha256Writer& digest, int64_t expected, const ProgressFunc& callback)
        : file(file), digest(digest), total(expected), progress(callback)
    {
    }

    Error write(std::span<const char> bytes) override
    {
        // The file comes first: when its write fails, neither the digest nor the progress count
        // includes the chunk.
        if (Error err = file.write(bytes)) {
            return err;
        }
        digest.write(bytes);
        done += static_cast<int64_t>(bytes.size());
        if (progress) {
            progress(done, total);
        }
        return {};
    }

    Writer& file;
    sha256Writer& digest;
    int64_t done = 0;
    int64_t total;
    const ProgressFunc& progress;
};

bool validIdentity(const Release& release)
{
    // The URL must equal the one built from the tag, so a release cannot name another asset; 32
    // bytes means 64 hexadecimal digits.
    return validTag(release.Tag) && release.URL == assetURL(release.Tag, kArchiveAssetName) &&
           release.Identity.Size >= 1 && release.Identity.Size <= kArchiveLimit &&
           validHex(release.Identity.SHA256, 32);
}

}  // namespace

Error downloadRelease(const Context& ctx, Client& client, const std::filesystem::path& destination,
                      const ProgressFunc& progress, const Release& release)
{
    // Checked before anything is created or requested, so a refused release leaves the destination
    // untouched.
    if (!validIdentity(release)) {
        return ErrInvalidDownloadIdentity;
    }
    Result<std::unique_ptr<HostFile>> file = HostFile::createExclusive(destination);
    if (file.err) {
        // Returns without the removal below, because an entry already at the destination is not
        // this call's to delete.
        return file.err;
    }
    Error result;
    Result<std::unique_ptr<Response>> response = get(ctx, client, release.URL);
    if (response.err) {
        result = response.err;
    } else {
        const int64_t size = release.Identity.Size;
        sha256Writer digest;
        progressWriter sink(*file.value, digest, size, progress);
        // One byte more than expected may pass: for a size of 1000, a longer body yields 1001
        // bytes and fails the length check, where a limit of 1000 would hide the surplus.
        limitReader limited(response.value->body(), size + 1);
        contextReader reader(ctx, limited);
        std::vector<char> chunk(kChunkSize);
        const CopyResult copied = copyBuffer(sink, reader, chunk);
        if (copied.err) {
            // Asked again after the copy, so a cancellation that came too late to stop a read
            // still fails the download.
            result = copied.err;
        } else if (Error err = ctx.err()) {
            result = err;
        } else if (copied.n != size || digest.hexDigest() != release.Identity.SHA256) {
            result = ErrDownloadVerification;
        } else {
            result = file.value->sync();
        }
        response.value->close();
    }
    // Runs on success and failure alike: an error from closing fails even a verified download, and
    // the file is closed before its removal, which some platforms require.
    result = join({result, file.value->close()});
    if (result) {
        result = join({result, removeFile(destination)});
    }
    return result;
}

Error DownloadRelease(const Context& ctx, const std::filesystem::path& destination, const ProgressFunc& progress,
                      const Release& release)
{
    Client client = releaseClient();
    return downloadRelease(ctx, client, destination, progress, release);
}

}  // namespace launcher::updates
