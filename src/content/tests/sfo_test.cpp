#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "content/content.h"
#include "sfo_fixture.h"

namespace {

using namespace content::test;

std::string text_of(const std::string& path, const char* key, size_t size = 128) {
    std::vector<char> buffer(size, '\x55');
    if (runtime_sfo_value(path.c_str(), key, buffer.data(), size, nullptr) == 0) return "<not found>";
    return buffer.data();
}

class SfoReader : public ::testing::Test {
protected:
    void SetUp() override {
        path = scratch("param.sfo");
        ASSERT_TRUE(write_sfo(path, {"--text", "TITLE=Vardenne", "--text", "TITLE_ID=TLID40517", "--int",
                                     "ATTRIBUTE=0x12345678", "--text", "INSTALL_DIR_SAVEDATA=SAVEDIR", "--int",
                                     "USER_DEFINED_PARAM_2=7"}));
        bytes = load(path);
    }
    std::string path;
    std::vector<uint8_t> bytes;
};

TEST_F(SfoReader, TextsAndIntegersByTheirFormat) {
    EXPECT_EQ(text_of(path, "TITLE_ID"), "TLID40517");
    EXPECT_EQ(text_of(path, "INSTALL_DIR_SAVEDATA"), "SAVEDIR");
    uint32_t number = 0;
    EXPECT_EQ(runtime_sfo_value(path.c_str(), "ATTRIBUTE", nullptr, 0, &number), 1);
    EXPECT_EQ(number, 0x12345678u);
    // An integer asked as text, a text asked as an integer, a missing key, a short buffer.
    EXPECT_EQ(text_of(path, "ATTRIBUTE"), "<not found>");
    EXPECT_EQ(runtime_sfo_value(path.c_str(), "TITLE", nullptr, 0, &number), 0);
    EXPECT_EQ(text_of(path, "USER_DEFINED_PARAM_1"), "<not found>");
    EXPECT_EQ(text_of(path, "TITLE", 4), "Var");
    EXPECT_EQ(runtime_sfo_value(path.c_str(), "TITLE", nullptr, 0, nullptr), 0);
    char one[1] = {'x'};
    EXPECT_EQ(runtime_sfo_value(path.c_str(), "TITLE", one, 0, nullptr), 0);
    EXPECT_EQ(runtime_sfo_value(nullptr, "TITLE", one, 1, nullptr), 0);
    EXPECT_EQ(runtime_sfo_value(path.c_str(), nullptr, one, 1, nullptr), 0);
    EXPECT_EQ(text_of(scratch("missing.sfo"), "TITLE"), "<not found>");
}

TEST_F(SfoReader, LongTextIsCutToTheBuffer) {
    const std::string long_title(200, 'T');
    ASSERT_TRUE(write_sfo(path, {"--text", "TITLE=" + long_title, "--text", "TITLE_ID=X"}));
    EXPECT_EQ(text_of(path, "TITLE", 128), std::string(127, 'T'));
}

TEST_F(SfoReader, FileOfTheLimitIsReadOneByteMoreIsNot) {
    // Grow a filler value's reserved length until the file has exactly the size wanted.
    auto sized = [&](size_t wanted) {
        const std::string file = scratch("sized.sfo");
        EXPECT_TRUE(write_sfo(file, {"--text", "TITLE_ID=TLID40517", "--text", "ZFILL=x", "--max", "ZFILL=4"}));
        const size_t small = load(file).size();
        EXPECT_TRUE(write_sfo(file, {"--text", "TITLE_ID=TLID40517", "--text", "ZFILL=x", "--max",
                                     "ZFILL=" + std::to_string(4 + wanted - small)}));
        EXPECT_EQ(load(file).size(), wanted);
        return file;
    };
    EXPECT_EQ(text_of(sized(65536), "TITLE_ID"), "TLID40517");
    // The tool refuses to write an oversized file, so the extra byte is appended here.
    const std::string file = sized(65536);
    std::vector<uint8_t> grown = load(file);
    grown.push_back(0);
    store(file, grown);
    EXPECT_EQ(text_of(file, "TITLE_ID"), "<not found>");
}

// Each malformation spoils every lookup, not only the one of the broken entry.
TEST_F(SfoReader, AnyMalformedEntryOrHeaderHidesEveryKey) {
    const size_t title = entry_of(bytes, "TITLE"), title_id = entry_of(bytes, "TITLE_ID");
    ASSERT_NE(title, 0u);
    ASSERT_NE(title_id, 0u);
    const uint32_t key_table = get32(bytes, 8), data_table = get32(bytes, 12), count = get32(bytes, 16);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    const Case cases[] = {
        {"length above maximum", [&](auto& b) { put32(b, title + 4, get32(b, title + 8) + 1); }},
        {"maximum past the file", [&](auto& b) { put32(b, title + 8, static_cast<uint32_t>(b.size())); }},
        {"data offset past the file", [&](auto& b) { put32(b, title + 12, static_cast<uint32_t>(b.size())); }},
        {"key offset past the key table", [&](auto& b) { put16(b, title, static_cast<uint16_t>(data_table - key_table)); }},
        {"key table without terminator", [&](auto& b) {
             for (uint32_t i = key_table; i < data_table; ++i) b[i] = 'K';
         }},
        {"bad magic", [&](auto& b) { b[1] = 'p'; }},
        {"bad version", [&](auto& b) { put32(b, 4, 0x102); }},
        {"no entries", [&](auto& b) { put32(b, 16, 0); }},
        {"more entries than fit", [&](auto& b) { put32(b, 16, static_cast<uint32_t>((b.size() - 20) / 16 + 1)); }},
        {"key table inside the entries", [&](auto& b) { put32(b, 8, 20 + 16 * count - 1); }},
        {"data table before the key table", [&](auto& b) { put32(b, 12, key_table - 1); }},
        {"data table past the file", [&](auto& b) { put32(b, 12, static_cast<uint32_t>(b.size() + 1)); }},
        {"shorter than a header", [&](auto& b) { b.resize(19); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> broken = bytes;
        c.spoil(broken);
        const std::string file = scratch("broken.sfo");
        store(file, broken);
        EXPECT_EQ(text_of(file, "TITLE_ID"), "<not found>") << c.what;
        uint32_t number = 0;
        EXPECT_EQ(runtime_sfo_value(file.c_str(), "ATTRIBUTE", nullptr, 0, &number), 0) << c.what;
    }
}

TEST_F(SfoReader, KeyTwiceIsNotFoundOtherKeysStillAre) {
    // Point TITLE's entry at TITLE_ID's key.
    const size_t title = entry_of(bytes, "TITLE"), title_id = entry_of(bytes, "TITLE_ID");
    std::vector<uint8_t> twice = bytes;
    std::memcpy(twice.data() + title, twice.data() + title_id, 2);
    store(path, twice);
    EXPECT_EQ(text_of(path, "TITLE_ID"), "<not found>");
    EXPECT_EQ(text_of(path, "INSTALL_DIR_SAVEDATA"), "SAVEDIR");
}

TEST_F(SfoReader, TextNeedsATerminatorWithinItsLength) {
    const size_t title = entry_of(bytes, "TITLE");
    std::vector<uint8_t> cut = bytes;
    put32(cut, title + 4, 3);  // "Var" without its terminator
    store(path, cut);
    EXPECT_EQ(text_of(path, "TITLE"), "<not found>");
    put32(cut, title + 4, 0);
    store(path, cut);
    EXPECT_EQ(text_of(path, "TITLE"), "<not found>");
    EXPECT_EQ(text_of(path, "TITLE_ID"), "TLID40517");
}

}  // namespace
