// The release channel's checks on bytes: the release list, the chosen release's assets, the receipt
// and its signature. The requests that fetch those bytes are in download.cpp.
#include "release.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "digest.h"
#include "jsonread.h"
#include "settings.h"

namespace launcher::updates {

namespace {

// The release list writes digests with this prefix and the receipt without it, so it is cut off to
// check the digits and put in front to compare.
constexpr std::string_view kDigestPrefix = "sha256:";

bool validChannel(std::string_view channel)
{
    return channel == kStableChannel || channel == kPreviewChannel;
}

Error decodeAsset(const json& object, Asset& asset)
{
    Error err = readString(object, "name", asset.Name);
    err = err ? err : readInt64(object, "size", asset.Size);
    err = err ? err : readString(object, "digest", asset.Digest);
    return err ? err : readString(object, "browser_download_url", asset.URL);
}

// A member of the wrong type in one release fails the whole list, as readObjects stops at the
// first error. Absent ones do not: chooseRelease passes over a release with no publishing time or
// no archive.
Error decodeRelease(const json& object, githubRelease& release)
{
    Error err = readString(object, "tag_name", release.Tag);
    err = err ? err : readBool(object, "draft", release.Draft);
    err = err ? err : readTime(object, "published_at", release.Published);
    if (err) {
        return err;
    }
    const json* assets = member(object, "assets");
    return assets ? readObjects(*assets, "\"assets\"", "asset", release.Assets, decodeAsset) : Error();
}

// ---- Assets ----

// Step of the check of one asset of the chosen release: present, at its expected address, of a
// size within its limit, with a well-formed digest.
bool assetValid(const Asset* asset, std::string_view tag, int64_t limit)
{
    // The null test comes first, as an asset that was not found arrives as a null pointer. The
    // listed address must equal the one built from the build settings, so the list cannot point a
    // download elsewhere.
    if (!asset || asset->Name.empty() || asset->URL != assetURL(tag, asset->Name) || asset->Size < 1 ||
        asset->Size > limit) {
        return false;
    }
    return asset->Digest.starts_with(kDigestPrefix) &&
           validHex(std::string_view(asset->Digest).substr(kDigestPrefix.size()), 32);
}

// ---- Signatures ----

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    // "=" is not in the alphabet and gives -1 too, so padding passes only where decodeBase64 has
    // counted it.
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Standard base64 with padding, nothing else accepted (no line breaks inside, no stray bits).
std::optional<std::string> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only in the last group and only at its end: "TQ==" has 2 and "TWE=" has
        // 1. In "TQ=A" the count is 0, so the "=" goes to base64Value and the text is refused.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = k < 4 - pad ? base64Value(text[i + k]) : 0;
            if (v < 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<uint32_t>(v);
        }
        // The bits that padding leaves over must be zero, so that each byte string has one
        // accepted spelling. "TWE=" gives the group 0x4D6100, whose low byte is 0, and decodes to
        // "Ma"; "TWF=" gives 0x4D6140 and is refused.
        if ((pad == 1 && (group & 0xFF)) || (pad == 2 && (group & 0xFFFF))) {
            return std::nullopt;
        }
        out += static_cast<char>(group >> 16);
        if (pad < 2) {
            out += static_cast<char>(group >> 8 & 0xFF);
        }
        if (pad < 1) {
            out += static_cast<char>(group & 0xFF);
        }
    }
    return out;
}

// Lets a signature file end in a line break, which decodeBase64 would refuse. Text of nothing but
// spaces becomes empty.
std::string_view trimSpace(std::string_view s)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool ed25519Verify(std::string_view key, std::string_view signature, std::string_view message)
{
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.data()), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the message is passed in one call.
    // OpenSSL may return 0 or a negative number on failure, hence the comparison with 1. Both free
    // functions accept null, so one exit serves every outcome.
    const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace

bool validTag(std::string_view tag)
{
    return tag.starts_with('v') && parseVersion(tag);
}

std::string assetURL(std::string_view tag, std::string_view name)
{
    const BuildSettings& s = buildSettings();
    return textf("https://%s/%s/%s/releases/download/%s/%s", s.webHost, s.owner, s.repository, tag, name);
}

std::string releaseListURL()
{
    const BuildSettings& s = buildSettings();
    return textf("https://%s/repos/%s/%s/releases?per_page=100", s.apiHost, s.owner, s.repository);
}

// A null document reads as an empty list, which chooseRelease reports as ErrNoRelease.
Result<std::vector<githubRelease>> decodeReleaseList(std::string_view bytes)
{
    Result<json> doc = parseJSON(bytes);
    if (doc.err) {
        return {{}, doc.err};
    }
    std::vector<githubRelease> releases;
    if (Error err = readObjects(doc.value, "the release list", "release", releases, decodeRelease)) {
        return {{}, err};
    }
    return {std::move(releases), {}};
}

Result<releaseCandidate> chooseRelease(std::string_view channel, std::string_view listBytes)
{
    if (!validChannel(channel)) {
        return {{}, ErrUnknownChannel};
    }
    Result<std::vector<githubRelease>> list = decodeReleaseList(listBytes);
    if (list.err) {
        return {{}, list.err};
    }
    // Points into `list`, as do the asset pointers below, so `list` must stay alive and unchanged
    // until the result is copied out.
    const githubRelease* best = nullptr;
    for (const githubRelease& r : list.value) {
        // The stable channel leaves out tags with the preview infix; the preview channel takes
        // both kinds, so a newer stable release wins there too.
        if (r.Draft || r.Published.isZero() ||
            (channel == kStableChannel && r.Tag.find(kPreviewInfix) != std::string::npos)) {
            continue;
        }
        // A release without the archive is passed over here, so it does not hide an older one that
        // has it. A missing receipt or signature is found after the choice and is an error.
        const bool hasArchive = std::any_of(r.Assets.begin(), r.Assets.end(),
                                            [](const Asset& a) { return a.Name == kArchiveAssetName; });
        // With equal times the release listed first stays.
        if (hasArchive && (!best || r.Published > best->Published)) {
            best = &r;
        }
    }
    if (!best) {
        return {{}, ErrNoRelease};
    }
    // Checked after the choice: a newest release with an unrecognized tag is an error, not a
    // reason to fall back to an older one.
    if (!validTag(best->Tag)) {
        return {{}, ErrUnrecognizedTag};
    }
    const Asset* archive = nullptr;
    const Asset* receipt = nullptr;
    const Asset* signature = nullptr;
    for (const Asset& a : best->Assets) {
        const auto take = [&a](const Asset*& slot, const Error& duplicate) {
            if (slot) {
                return duplicate;
            }
            slot = &a;
            return Error();
        };
        Error err;
        if (a.Name == kArchiveAssetName) {
            err = take(archive, ErrDuplicateArchive);
        } else if (a.Name == kReceiptAssetName) {
            err = take(receipt, ErrDuplicateReceipt);
        } else if (a.Name == kSignatureAssetName) {
            err = take(signature, ErrDuplicateSignature);
        }
        if (err) {
            return {{}, err};
        }
    }
    // A slot still null means the asset is missing, and assetValid refuses it. Each asset has its
    // own size limit.
    if (!assetValid(archive, best->Tag, kArchiveLimit) || !assetValid(receipt, best->Tag, kReceiptLimit) ||
        !assetValid(signature, best->Tag, kSignatureLimit)) {
        return {{}, ErrInvalidAsset};
    }
    return {releaseCandidate{best->Tag, best->Published, *archive, *receipt, *signature}, {}};
}

Error checkAssetBytes(const Asset& asset, std::string_view bytes)
{
    if (static_cast<int64_t>(bytes.size()) != asset.Size ||
        textf("%s%s", kDigestPrefix, digestBytes(bytes)) != asset.Digest) {
        return ErrReceiptIntegrity;
    }
    return {};
}

Error verifyReceiptSignature(std::string_view publicKey, std::string_view tag, std::string_view receipt,
                             std::string_view signatureFile)
{
    // A key that is empty, malformed or not the 32 bytes of an Ed25519 public key counts as not
    // configured, which callers can tell from a signature that fails.
    const std::optional<std::string> key = decodeBase64(publicKey);
    if (publicKey.empty() || !key || key->size() != 32) {
        return ErrNotConfigured;
    }
    const std::optional<std::string> signature = decodeBase64(trimSpace(signatureFile));
    if (!signature || signature->size() != 64) {
        return ErrReceiptSignature;
    }
    std::string message;
    message.reserve(kSignatureContext.size() + tag.size() + 1 + receipt.size());
    // The signature covers the context, the tag, a line break and the receipt's bytes as given.
    // With the tag inside, a receipt signed for one release does not verify for another.
    message.append(kSignatureContext).append(tag).append("\n").append(receipt);
    return ed25519Verify(*key, *signature, message) ? Error() : ErrReceiptSignature;
}

// Leaves the signature to verifyReceiptSignature, which needs the bytes with any byte-order mark
// still on; the mark is dropped here for parsing alone.
Result<Release> decodeReceipt(const releaseCandidate& candidate, std::string_view receipt)
{
    Result<json> doc = parseJSON(dropByteOrderMark(receipt));
    if (doc.err) {
        return {{}, doc.err};
    }
    std::string sourceRevision, archive, archiveSHA256, gameProfile, runtimeABI, runtimeSHA256;
    int64_t archiveBytes = 0;
    const json& v = doc.value;
    // A null receipt skips the reading and leaves the values empty, which the comparison below
    // refuses.
    if (!v.is_null()) {
        if (!v.is_object()) {
            return {{}, typeError(v, "the release receipt", "object")};
        }
        Error err = readString(v, "source_revision", sourceRevision);
        err = err ? err : readString(v, "archive", archive);
        err = err ? err : readString(v, "archive_sha256", archiveSHA256);
        err = err ? err : readInt64(v, "archive_bytes", archiveBytes);
        if (const json* build = member(v, "runtime_build"); !err && build) {
            if (!build->is_object()) {
                err = typeError(*build, "\"runtime_build\"", "object");
            } else {
                err = readString(*build, "game_profile", gameProfile);
                err = err ? err : readString(*build, "runtime_abi", runtimeABI);
                err = err ? err : readString(*build, "runtime_sha256", runtimeSHA256);
            }
        }
        if (err) {
            return {{}, err};
        }
    }
    // Name, size and digest must match the archive listed for the candidate. archiveSHA256 needs
    // no check of its form, because it must equal a digest that chooseRelease has already checked.
    if (archive != kArchiveAssetName || archiveBytes != candidate.archive.Size ||
        textf("%s%s", kDigestPrefix, archiveSHA256) != candidate.archive.Digest || !validHex(sourceRevision, 20) ||
        !validHex(runtimeSHA256, 32) || gameProfile != kGameProfile || runtimeABI != kRuntimeABI) {
        return {{}, ErrReceiptMismatch};
    }
    // The address, tag and time come from the candidate, the revision and digests from the
    // receipt. ManifestSHA256 is not set here, and directoryFiles needs it when it is given an
    // identity.
    Release release;
    release.Tag = candidate.Tag;
    release.Published = candidate.Published;
    release.URL = candidate.archive.URL;
    release.Identity.Size = candidate.archive.Size;
    release.Identity.SHA256 = archiveSHA256;
    release.Identity.SourceRevision = sourceRevision;
    release.Identity.RuntimeSHA256 = runtimeSHA256;
    return {std::move(release), {}};
}

}  // namespace launcher::updates
