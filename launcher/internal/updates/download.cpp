// The release channel's requests: the release list, receipt and signature fetched and handed to
// the checks of release.cpp, and the release's archive downloaded, streamed into a new file and
// hashed in one pass, never held in memory; a download that fails leaves no file behind.
#include <vector>

#include "client.h"
#include "digest.h"
#include "file.h"
#include "release.h"
#include "settings.h"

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
    return validTag(release.Tag) && release.URL == assetURL(release.Tag, kArchiveAssetName) &&
           release.Identity.Size >= 1 && release.Identity.Size <= kArchiveLimit &&
           validHex(release.Identity.SHA256, 32);
}

}  // namespace

Error downloadRelease(const Context& ctx, Client& client, const std::filesystem::path& destination,
                      const ProgressFunc& progress, const Release& release)
{
    if (!validIdentity(release)) {
        return ErrInvalidDownloadIdentity;
    }
    Result<std::unique_ptr<HostFile>> file = HostFile::createExclusive(destination);
    if (file.err) {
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
        limitReader limited(response.value->body(), size + 1);
        contextReader reader(ctx, limited);
        std::vector<char> chunk(kChunkSize);
        const CopyResult copied = copyBuffer(sink, reader, chunk);
        if (copied.err) {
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

Result<Release> checkReleaseChannel(const Context& ctx, Client& client, std::string_view channel)
{
    // Refused before any request; chooseRelease checks it again.
    if (channel != kStableChannel && channel != kPreviewChannel) {
        return {{}, ErrUnknownChannel};
    }
    const std::string_view publicKey = buildSettings().publicKey;
    if (publicKey.empty()) {
        return {{}, ErrNotConfigured};
    }
    Result<std::string> list = fetchMetadata(ctx, client, releaseListURL(), kReleaseListLimit);
    if (list.err) {
        return {{}, list.err};
    }
    Result<releaseCandidate> candidate = chooseRelease(channel, list.value);
    if (candidate.err) {
        return {{}, candidate.err};
    }
    const releaseCandidate& c = candidate.value;
    Result<std::string> receipt = fetchMetadata(ctx, client, c.receipt.URL, kReceiptLimit);
    if (receipt.err) {
        return {{}, receipt.err};
    }
    if (Error err = checkAssetBytes(c.receipt, receipt.value)) {
        return {{}, err};
    }
    Result<std::string> signature = fetchMetadata(ctx, client, c.signature.URL, kSignatureLimit);
    if (signature.err) {
        return {{}, signature.err};
    }
    if (Error err = checkAssetBytes(c.signature, signature.value)) {
        return {{}, err};
    }
    if (Error err = verifyReceiptSignature(publicKey, c.Tag, receipt.value, signature.value)) {
        return {{}, err};
    }
    return decodeReceipt(c, receipt.value);
}

Result<Release> CheckReleaseOn(const Context& ctx, std::string_view channel)
{
    Client client = releaseClient();
    return checkReleaseChannel(ctx, client, channel);
}

}  // namespace launcher::updates
