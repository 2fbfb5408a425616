#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "content/content.h"
#include "sfo_fixture.h"

namespace content {
void set_module_refs_for_tests(uint32_t id, uint32_t count);
}

namespace {

using namespace content;
using content::test::scratch;
using content::test::write_sfo;

class AppContent : public ::testing::Test {
protected:
    void SetUp() override { reset_for_tests(); }
    void TearDown() override { reset_for_tests(); }

    void configure(const std::vector<std::string>& args) {
        const std::string path = scratch("content.sfo");
        ASSERT_TRUE(write_sfo(path, args));
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(runtime_content_configure_sfo(path.c_str()), 1);
        configure_line = ::testing::internal::GetCapturedStdout();
    }
    std::string configure_line;
};

TEST_F(AppContent, ConfiguredFromParamSfo) {
    configure({"--text", "TITLE_ID=TLID40517", "--int", "USER_DEFINED_PARAM_1=11", "--int",
               "USER_DEFINED_PARAM_4=0xFFFFFFFF"});
    EXPECT_EQ(configure_line,
              "Runtime: AppContent SFO TLID40517: SKU=3 (reference compatibility value), user parameters=11,0,0,"
              "4294967295; no add-ons configured\n");
    const int32_t expected[5] = {3, 11, 0, 0, -1};
    for (uint32_t id = 0; id <= 4; ++id) {
        int32_t value = 12345;
        EXPECT_EQ(param_int(id, &value), 0);
        EXPECT_EQ(value, expected[id]) << id;
    }
    int32_t value = 0;
    EXPECT_EQ(param_int(5, &value), kErrorParameter);
    EXPECT_EQ(param_int(0, nullptr), kErrorParameter);
    ::testing::internal::CaptureStdout();
    runtime_content_report();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: AppContent references=0, initialized=0, parameter queries=5, list queries=0\n");
}

TEST_F(AppContent, NoTitleIdNoConfiguration) {
    const std::string path = scratch("no-title.sfo");
    ASSERT_TRUE(write_sfo(path, {"--text", "TITLE=Vardenne"}));
    EXPECT_EQ(runtime_content_configure_sfo(path.c_str()), 0);
    ASSERT_TRUE(write_sfo(path, {"--text", "TITLE_ID="}));
    EXPECT_EQ(runtime_content_configure_sfo(path.c_str()), 0);
    int32_t value = 0;
    EXPECT_EQ(param_int(0, &value), kErrorParameter);
}

TEST_F(AppContent, ModuleReferences) {
    EXPECT_EQ(module_loaded(0x80), kErrorModuleNotLoaded);
    EXPECT_EQ(module_load(0), kErrorModuleInvalid);
    EXPECT_EQ(module_loaded(0), kErrorModuleInvalid);
    EXPECT_EQ(module_unload(0), kErrorModuleInvalid);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(module_load(0x80), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Runtime: system module 0x80 loaded (host implementation)\n");
    EXPECT_EQ(module_loaded(0x80), 0);
    // Only the low 16 bits select the counter.
    EXPECT_EQ(module_loaded(0x10080), 0);
    EXPECT_EQ(module_unload(0x80), 0);
    EXPECT_EQ(module_loaded(0x80), kErrorModuleNotLoaded);
    EXPECT_EQ(module_unload(0x80), kErrorModuleNotLoaded);
}

TEST_F(AppContent, InitialiseOnceUntilTheModuleIsUnloaded) {
    configure({"--text", "TITLE_ID=TLID40517"});
    uint8_t init[32] = {};
    uint8_t boot[40];
    std::memset(boot, 0xAA, sizeof(boot));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(module_load(kAppContentModule), 0);
    EXPECT_EQ(module_load(kAppContentModule), 0);
    EXPECT_EQ(content_init(init, boot), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: AppContent host provider loaded; references=1\n"
              "Runtime: AppContent host provider loaded; references=2\n"
              "Runtime: AppContent initialized from application metadata; no mounted add-ons\n");
    for (uint8_t b : boot) EXPECT_EQ(b, 0);
    EXPECT_EQ(content_init(init, boot), kErrorBusy);
    EXPECT_EQ(module_unload(kAppContentModule), 0);
    EXPECT_EQ(content_init(init, boot), kErrorBusy);  // one reference left
    EXPECT_EQ(module_unload(kAppContentModule), 0);
    EXPECT_EQ(content_init(init, boot), 0);
    EXPECT_EQ(addon_unmount("/addcont0"), 0);
}

TEST_F(AppContent, InitialiseRefusals) {
    uint8_t init[32] = {}, boot[40] = {};
    EXPECT_EQ(content_init(init, boot), kErrorParameter);  // not configured
    configure({"--text", "TITLE_ID=TLID40517"});
    EXPECT_EQ(content_init(nullptr, boot), kErrorParameter);
    EXPECT_EQ(content_init(init, nullptr), kErrorParameter);
    init[31] = 1;
    EXPECT_EQ(content_init(init, boot), kErrorParameter);
}

TEST_F(AppContent, AddOnsThereAreNone) {
    char label[17] = "ADDON00000000000";
    char mount_point[16];
    char key[16] = {};
    uint32_t count = 99;
    // Not configured.
    EXPECT_EQ(addon_list(0, nullptr, 0, &count), kErrorParameter);
    EXPECT_EQ(addon_mount(0, label, mount_point), kErrorParameter);
    EXPECT_EQ(entitlement_key(0, label, key), kErrorParameter);
    EXPECT_EQ(addon_unmount(mount_point), kErrorNotInitialized);

    configure({"--text", "TITLE_ID=TLID40517"});
    uint8_t list[64];
    EXPECT_EQ(addon_list(0, nullptr, 0, nullptr), kErrorParameter);
    EXPECT_EQ(addon_list(0, list, 0, nullptr), kErrorParameter);
    EXPECT_EQ(addon_list(0, list, 2, nullptr), 0);
    EXPECT_EQ(addon_list(0, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(addon_mount(0, label, mount_point), kErrorAddonNotFound);
    EXPECT_EQ(addon_mount(0, nullptr, mount_point), kErrorParameter);
    EXPECT_EQ(addon_mount(0, label, nullptr), kErrorParameter);
    EXPECT_EQ(entitlement_key(0, label, key), kErrorNoEntitlement);
    EXPECT_EQ(entitlement_key(0, label, nullptr), kErrorParameter);
    for (char c : key) EXPECT_EQ(c, 0);
    uint8_t init[32] = {}, boot[40];
    EXPECT_EQ(content_init(init, boot), 0);
    EXPECT_EQ(addon_unmount(nullptr), kErrorParameter);
    ::testing::internal::CaptureStdout();
    runtime_content_report();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: AppContent references=0, initialized=1, parameter queries=0, list queries=2\n");
}

TEST_F(AppContent, ResolvesItsImportNamesOnly) {
    const struct {
        const char* import_name;
        const void* handler;
    } rows[] = {
        {"g8cM39EUZ6o#libSceSysmodule", reinterpret_cast<const void*>(&module_load)},
        {"fMP5NHUOaMk#libSceSysmodule", reinterpret_cast<const void*>(&module_loaded)},
        {"eR2bZFAAU0Q#libSceSysmodule", reinterpret_cast<const void*>(&module_unload)},
        {"R9lA82OraNs#libSceAppContent", reinterpret_cast<const void*>(&content_init)},
        {"99b82IKXpH4#libSceAppContent", reinterpret_cast<const void*>(&param_int)},
        {"xnd8BJzAxmk#libSceAppContent", reinterpret_cast<const void*>(&addon_list)},
        {"VANhIWcqYak#libSceAppContent", reinterpret_cast<const void*>(&addon_mount)},
        {"3rHWaV-1KC4#libSceAppContent", reinterpret_cast<const void*>(&addon_unmount)},
        {"XTWR0UXvcgs#libSceAppContent", reinterpret_cast<const void*>(&entitlement_key)},
    };
    for (const auto& row : rows) EXPECT_EQ(runtime_content_resolve(row.import_name), row.handler) << row.import_name;
    EXPECT_EQ(runtime_content_resolve("g8cM39EUZ6o#libSceSysmodul"), nullptr);
    EXPECT_EQ(runtime_content_resolve("g8cM39EUZ6o"), nullptr);
    EXPECT_EQ(runtime_content_resolve(nullptr), nullptr);
}

using AppContentDeathTest = AppContent;

TEST_F(AppContentDeathTest, LateOrInvalidMetadataEndsTheRun) {
    const uint32_t bad_sku[5] = {2, 0, 0, 0, 0};
    EXPECT_EXIT(runtime_content_configure(bad_sku), ::testing::ExitedWithCode(1),
                "ERROR: invalid or late AppContent metadata");
    const uint32_t good[5] = {1, 0, 0, 0, 0};
    EXPECT_EXIT(
        {
            (void)module_load(kAppContentModule);
            runtime_content_configure(good);
        },
        ::testing::ExitedWithCode(1), "ERROR: invalid or late AppContent metadata");
}

TEST_F(AppContentDeathTest, ReferenceOverflowStops) {
    set_module_refs_for_tests(0x80, 0xFFFFFFFEu);
    EXPECT_EQ(module_load(0x80), 0);
    EXPECT_EXIT((void)module_load(0x80), ::testing::ExitedWithCode(21), "STOP: module reference overflow");
}

}  // namespace
