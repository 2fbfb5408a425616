// The services handler table: user and system services, trophies.
#include "common/import_table.h"
#include "runtime/binding.h"
#include "services/services.h"
#include "trophy/trophy.h"

namespace {

using namespace services;
namespace tg = trophy::guest;

const RuntimeExport exports[] = {
    {"sceUserServiceInitialize", HandlerAddress(user_initialize)},
    {"sceUserServiceTerminate", HandlerAddress(user_terminate)},
    {"sceUserServiceGetInitialUser", HandlerAddress(user_initial)},
    {"sceUserServiceGetLoginUserIdList", HandlerAddress(user_list)},
    {"sceUserServiceGetUserName", HandlerAddress(user_name)},
    {"sceUserServiceGetEvent", HandlerAddress(user_event)},
    {"sceSystemServiceParamGetInt", HandlerAddress(system_param)},
    {"sceSystemServiceGetStatus", HandlerAddress(system_status)},
    {"sceSystemServiceReceiveEvent", HandlerAddress(system_event)},
    {"sceSystemServiceHideSplashScreen", HandlerAddress(hide_splash)},
    {"sceSystemServiceLaunchWebBrowser", HandlerAddress(launch_browser)},
    {"sceSystemServiceGetDisplaySafeAreaInfo", HandlerAddress(safe_area)},
    {"sceSystemServiceDisableMusicPlayer", HandlerAddress(disable_music_player)},
    {"sceNpTrophyCreateContext", HandlerAddress(tg::sceNpTrophyCreateContext)},
    {"sceNpTrophyCreateHandle", HandlerAddress(tg::sceNpTrophyCreateHandle)},
    {"sceNpTrophyRegisterContext", HandlerAddress(tg::sceNpTrophyRegisterContext)},
    {"sceNpTrophyUnlockTrophy", HandlerAddress(tg::sceNpTrophyUnlockTrophy)},
    {"sceNpTrophyGetGameInfo", HandlerAddress(tg::sceNpTrophyGetGameInfo)},
    {"sceNpTrophyGetTrophyInfo", HandlerAddress(tg::sceNpTrophyGetTrophyInfo)},
    {"sceNpTrophyGetTrophyUnlockState", HandlerAddress(tg::sceNpTrophyGetTrophyUnlockState)},
    {"sceNpTrophyAbortHandle", HandlerAddress(tg::sceNpTrophyAbortHandle)},
    {"sceNpTrophyDestroyHandle", HandlerAddress(tg::sceNpTrophyDestroyHandle)},
    {"sceNpTrophyDestroyContext", HandlerAddress(tg::sceNpTrophyDestroyContext)},
};

}  // namespace

namespace services {
// The rows of the table, for tests.
size_t table_size() { return sizeof(exports) / sizeof(exports[0]); }
const char* table_name(size_t row) { return exports[row].name; }
}  // namespace services

extern "C" void* runtime_services_resolve(const char* import_name) {
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}
