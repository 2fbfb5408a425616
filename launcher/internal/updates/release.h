// The release channel: finds the newest eligible release of an update channel in the project's
// release list, checks its assets and its signed receipt, and downloads its archive while
// checking size and digest.
//
// A release is trusted because it is fetched over HTTPS from the four release hosts at exactly
// the URLs its tag and asset names determine, because the archive's size and digest equal what
// both the release list and the release's receipt name, and because the receipt carries an
// Ed25519 signature, over the tag and the receipt's bytes, by the key built into the launcher.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "timestamp.h"

namespace launcher::updates {

class Client;

inline constexpr std::string_view kStableChannel = "stable";
inline constexpr std::string_view kPreviewChannel = "preview";
// Preview release tags carry this infix.
inline constexpr std::string_view kPreviewInfix = "-quill-preview.";

inline constexpr std::string_view kArchiveAssetName = "vardenne-quill-windows.zip";
inline constexpr std::string_view kReceiptAssetName = "release-verification.json";
inline constexpr std::string_view kSignatureAssetName = "release-verification.json.sig";

inline constexpr int64_t kReleaseListLimit = 4 * 1024 * 1024;
inline constexpr int64_t kReceiptLimit = 4 * 1024 * 1024;
inline constexpr int64_t kSignatureLimit = 4 * 1024;
inline constexpr int64_t kArchiveLimit = 1024 * 1024 * 1024;

// What a receipt's runtime identity must say.
inline constexpr std::string_view kGameProfile = "vardenne";
inline constexpr std::string_view kRuntimeABI = "vardenne-native-1";

// The text a receipt signature covers begins with this line, then the tag and a line feed, then
// the receipt's bytes as published.
inline constexpr std::string_view kSignatureContext = "vardenne-release-1\n";

inline const Error ErrUnknownChannel = newError("unknown update channel");
inline const Error ErrNotConfigured = newError("updates are not configured in this build");
inline const Error ErrNoRelease = newError("no dedicated Quill Windows release is available");
inline const Error ErrUnrecognizedTag = newError("unrecognized update release tag");
inline const Error ErrDuplicateArchive = newError("duplicate release archive");
inline const Error ErrDuplicateReceipt = newError("duplicate release receipt");
inline const Error ErrDuplicateSignature = newError("duplicate release receipt signature");
inline const Error ErrInvalidAsset = newError("release asset URL, size or SHA256 is invalid");
inline const Error ErrReceiptIntegrity = newError("release receipt integrity check failed");
inline const Error ErrReceiptSignature = newError("release receipt signature is invalid");
inline const Error ErrReceiptMismatch = newError("release receipt does not identify this Vardenne package");
inline const Error ErrInvalidDownloadIdentity = newError("invalid update download identity");
inline const Error ErrDownloadVerification = newError("download size or SHA256 verification failed");

// What identifies a release's package.
struct Identity {
    int64_t Size = 0;            // archive length in bytes, 1 to 1 GiB
    std::string SHA256;          // archive digest, 64 lower-case hexadecimal digits
    std::string SourceRevision;  // 40 hexadecimal digits
    std::string RuntimeSHA256;   // digest of the runtime program, 64 hexadecimal digits
    std::string ManifestSHA256;  // digest of the package manifest; empty until staged
};

struct Release {
    std::string Tag;
    Time Published;
    std::string URL;  // the archive's download address
    updates::Identity Identity;
};

// Called after every chunk of a download with the bytes written so far and the expected size.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// Checks `channel` ("stable" or "preview") for its newest release with the updater's client.
// The context bounds every request. On error the release is empty.
Result<Release> CheckReleaseOn(const Context& ctx, std::string_view channel);

// Downloads the release's archive into `destination`, which must not exist yet, with the
// updater's client. A failed download leaves no file.
Error DownloadRelease(const Context& ctx, const std::filesystem::path& destination, const ProgressFunc& progress,
                      const Release& release);

Result<Release> checkReleaseChannel(const Context& ctx, Client& client, std::string_view channel);
Error downloadRelease(const Context& ctx, Client& client, const std::filesystem::path& destination,
                      const ProgressFunc& progress, const Release& release);

// ---- The checks on bytes, without the network ----

// The numbers of a version "1.2.3" or "1.2.3-quill-preview.4", as release tags write it after
// their "v". A preview sorts before its release, and previews by their number.
struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    bool preview = false;
    uint64_t previewNumber = 0;

    auto key() const { return std::tuple(major, minor, patch, !preview, previewNumber); }
};

// Reads a version, with or without a leading "v". None when it is not of that form or a number
// does not fit in 64 bits. (Inline: the launcher's update control compares versions also in
// builds without the updater.)
inline std::optional<Version> parseVersion(std::string_view text)
{
    // Matched by hand, not with a pattern: a tag comes from the network and may be long, and a
    // backtracking matcher's depth grows with it.
    if (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    const auto number = [&text](uint64_t& out) {
        size_t n = 0;
        while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
            ++n;
        }
        const auto [end, ec] = std::from_chars(text.data(), text.data() + n, out);
        if (n == 0 || ec != std::errc() || end != text.data() + n) {
            return false;  // no digits, or more than 64 bits hold
        }
        text.remove_prefix(n);
        return true;
    };
    const auto literal = [&text](std::string_view s) {
        if (!text.starts_with(s)) {
            return false;
        }
        text.remove_prefix(s.size());
        return true;
    };
    Version v;
    if (!number(v.major) || !literal(".") || !number(v.minor) || !literal(".") || !number(v.patch)) {
        return std::nullopt;
    }
    if (!text.empty()) {
        if (!literal(kPreviewInfix) || !number(v.previewNumber) || !text.empty()) {
            return std::nullopt;
        }
        v.preview = true;
    }
    return v;
}

// Whether a tag has the form "v<n>.<n>.<n>", optionally followed by "-quill-preview.<n>", with
// every number within 64 bits.
bool validTag(std::string_view tag);

// The address of a release asset: https://<web host>/<owner>/<repository>/releases/download/<tag>/<name>.
std::string assetURL(std::string_view tag, std::string_view name);
// The release list: https://<API host>/repos/<owner>/<repository>/releases?per_page=100.
std::string releaseListURL();

struct Asset {
    std::string Name;
    int64_t Size = 0;
    std::string Digest;  // "sha256:" and 64 hexadecimal digits
    std::string URL;
};

// One entry of the release list.
struct githubRelease {
    std::string Tag;
    bool Draft = false;
    Time Published;  // zero when absent or null
    std::vector<Asset> Assets;
};

// The release chosen from the list, with the assets that were checked.
struct releaseCandidate {
    std::string Tag;
    Time Published;
    Asset archive;
    Asset receipt;
    Asset signature;
};

// Decodes a release list: a JSON array of releases; keys not listed above are ignored.
Result<std::vector<githubRelease>> decodeReleaseList(std::string_view bytes);

// Chooses the release of `channel` from the list's bytes and checks its assets' names, URLs,
// sizes and digests.
Result<releaseCandidate> chooseRelease(std::string_view channel, std::string_view listBytes);

// Checks fetched bytes against their asset's size and digest.
Error checkAssetBytes(const Asset& asset, std::string_view bytes);

// Checks the signature file (the base64 signature) of a receipt under `tag` with `publicKey`
// (the key's 32 bytes in base64). An empty key fails with ErrNotConfigured.
Error verifyReceiptSignature(std::string_view publicKey, std::string_view tag, std::string_view receipt,
                             std::string_view signatureFile);

// Decodes a receipt (a leading UTF-8 byte-order mark is dropped) and checks that it names the
// candidate's archive; the release it describes.
Result<Release> decodeReceipt(const releaseCandidate& candidate, std::string_view receipt);

}  // namespace launcher::updates
