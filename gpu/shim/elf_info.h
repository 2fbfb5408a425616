// Title information of the running game for the GPU half.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/types.h"

namespace Common {

// param.sfo ATTRIBUTE bits.
union PSFAttributes {
    u32 raw;
    struct {
        u32 support_initial_user_logout : 1;
        u32 enter_button_cross : 1;
        u32 ps_move_warning : 1;
        u32 support_stereoscopic_3d : 1;
        u32 ps_button_suspend : 1;
        u32 enter_button_system : 1;
        u32 override_share_menu : 1;
        u32 : 1;
        u32 special_res_ps_button_suspend : 1;
        u32 enable_hdcp : 1;
        u32 disable_hdcp_non_game : 1;
        u32 : 3;
        u32 support_ps_vr : 1;
        u32 six_cpu_mode : 1;
        u32 : 16;
    };
};
static_assert(sizeof(PSFAttributes) == 4);

class ElfInfo {
public:
    // The one instance, created on first use.
    static ElfInfo& Instance();

    // The game's serial; asserts when no game information was filled in.
    const std::string& GameSerial() const;

    bool initialized = false;
    std::string game_serial;
    std::string title;
    std::string app_ver;
    u32 firmware_ver = 0;
    u32 raw_firmware_ver = 0;
    u32 sdk_ver = 0;
    PSFAttributes psf_attributes{0};
    std::vector<u8> splash_data;
    std::filesystem::path game_folder;
    std::vector<std::string> npCommIds;
    std::map<int, std::string> trophy_index_map;
};

} // namespace Common
