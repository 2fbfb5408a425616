// The services handler table: user and system services, trophies, the system dialogs and the
// offline network, online and other services.
#include "common/import_table.h"
#include "runtime/binding.h"
#include "services/dialogs.h"
#include "services/offline.h"
#include "services/services.h"
#include "trophy/trophy.h"

namespace {

using namespace services;
namespace tg = trophy::guest;

// The user, system and trophy rows, 23 in all. This is the first of three parts; the dialogs and
// offline files each own their rows, and table_parts joins them without copying.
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

// A view of rows owned elsewhere; the arrays are static, so the pointer stays valid.
struct Part {
    const RuntimeExport* rows;
    size_t count;
};

namespace {
// Index 2 and anything above it give the offline rows. The loops below therefore have to stop at
// 3: a bound of 4 would count those rows twice. A further part needs a case here and a new bound
// in all three loops.
Part table_parts(int index) {
    switch (index) {
        case 0: return {exports, sizeof(exports) / sizeof(exports[0])};
        case 1: return {dialogs::kRows, dialogs::kRowCount};
        default: return {offline::kRows, offline::kRowCount};
    }
}
}  // namespace

// The rows of the table, for tests.
size_t table_size() {
    size_t n = 0;
    for (int i = 0; i < 3; ++i) n += table_parts(i).count;
    return n;
}
// Treats the parts as one list by taking each part's count off row. Row 23 is past the 23 rows of
// exports, so it becomes 0 and is tried in the dialogs. A row beyond the last part gives null.
const char* table_name(size_t row) {
    for (int i = 0; i < 3; ++i) {
        const Part part = table_parts(i);
        if (row < part.count) return part.rows[row].name;
        row -= part.count;
    }
    return nullptr;
}

}  // namespace services

// Searches the parts in order and returns the first handler found, so a name present in two parts
// would resolve to the earlier one. Null means that no part has the name. C linkage keeps the
// symbol's name unmangled.
extern "C" void* runtime_services_resolve(const char* import_name) {
    for (int i = 0; i < 3; ++i) {
        const services::Part part = services::table_parts(i);
        if (void* handler = runtime_lookup(part.rows, part.count, import_name)) return handler;
    }
    return nullptr;
}
