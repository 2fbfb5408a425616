// The updater's release channel on bytes, without the network: a release list decoded and a
// release chosen from it, then a receipt checked against that release's assets, its signature
// file read, and the receipt decoded. The input is a selector byte (bit 0: the "preview" channel,
// else "stable"; bit 7: an unknown channel), the list and the receipt each behind a 16-bit
// little-endian length, and the signature file. When the list yields no release, the receipt is
// decoded against the release the seeds describe, so that most receipts are read in full.
#include <string>

#include "fuzz_target.h"
#include "internal/updates/digest.h"
#include "internal/updates/release.h"
#include "internal/updates/settings.h"

namespace launcher::updates {

// The hosts and repository of the updater's test build; no key, so no receipt is trusted.
const BuildSettings& buildSettings()
{
    static const BuildSettings settings{"api.vardenne.test", "web.vardenne.test",
                                        {"assets.vardenne.test", "storage.vardenne.test"}, "vardenne", "vardenne",
                                        "", ""};
    return settings;
}

}  // namespace launcher::updates

namespace {

using namespace launcher;
using namespace launcher::updates;

std::string_view Part(fuzz::Input& in)
{
    const size_t length = in.byte() | size_t{in.byte()} << 8;
    return in.bytes(length);
}

bool ValidDigest(std::string_view digest)
{
    return digest.starts_with("sha256:") && validHex(digest.substr(7), 32);
}

// The release the seeds' receipts describe.
releaseCandidate SeedRelease()
{
    releaseCandidate c;
    c.Tag = "v1.2.3";
    c.archive = {std::string(kArchiveAssetName), 4096, "sha256:" + std::string(64, 'a'),
                 assetURL(c.Tag, kArchiveAssetName)};
    return c;
}

}  // namespace

FUZZ_HARNESS(release) {
    fuzz::Input in(data, size);
    const uint8_t selector = in.byte();
    const std::string_view channel =
        (selector & 0x80) != 0 ? "nightly" : (selector & 1) != 0 ? kPreviewChannel : kStableChannel;
    const std::string_view list = Part(in);
    const std::string_view receipt = Part(in);
    const std::string_view signature = in.rest();

    const Result<releaseCandidate> chosen = chooseRelease(channel, list);
    if ((selector & 0x80) != 0) FUZZ_CHECK(chosen.err == ErrUnknownChannel);
    releaseCandidate candidate = SeedRelease();
    if (!chosen.err) {
        candidate = chosen.value;
        FUZZ_CHECK(validTag(candidate.Tag) && !candidate.Published.isZero());
        FUZZ_CHECK(channel == kPreviewChannel || candidate.Tag.find(kPreviewInfix) == std::string::npos);
        for (const Asset* asset : {&candidate.archive, &candidate.receipt, &candidate.signature}) {
            FUZZ_CHECK(asset->URL == assetURL(candidate.Tag, asset->Name) && asset->Size >= 1 &&
                       ValidDigest(asset->Digest));
        }
        FUZZ_CHECK(candidate.archive.Name == kArchiveAssetName && candidate.archive.Size <= kArchiveLimit);
        FUZZ_CHECK(candidate.receipt.Name == kReceiptAssetName && candidate.receipt.Size <= kReceiptLimit);
        // The release list's own bytes decode as well.
        FUZZ_CHECK(!decodeReleaseList(list).err);
        const Error integrity = checkAssetBytes(candidate.receipt, receipt);
        FUZZ_CHECK(!integrity || integrity == ErrReceiptIntegrity);
    }

    // Without the build's key nothing is trusted; with a key, a signature file that is not one
    // of its signatures is refused.
    FUZZ_CHECK(verifyReceiptSignature("", candidate.Tag, receipt, signature) == ErrNotConfigured);
    const Error signed_by =
        verifyReceiptSignature("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", candidate.Tag, receipt, signature);
    FUZZ_CHECK(!signed_by || signed_by == ErrReceiptSignature);

    const Result<Release> release = decodeReceipt(candidate, receipt);
    if (!release.err) {
        const Identity& id = release.value.Identity;
        FUZZ_CHECK(release.value.Tag == candidate.Tag && release.value.URL == candidate.archive.URL);
        FUZZ_CHECK(id.Size == candidate.archive.Size && "sha256:" + id.SHA256 == candidate.archive.Digest);
        FUZZ_CHECK(validHex(id.SourceRevision, 20) && validHex(id.RuntimeSHA256, 32) && id.ManifestSHA256.empty());
    }
    return 0;
}
