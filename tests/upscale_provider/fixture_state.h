/* What a fixture upscaler plug-in keeps of its calls, and what the test sets for its dispatch.
 * Each fixture library exports `vardenne_fixture_state` besides its get-api functions. */
#ifndef VARDENNE_FIXTURE_STATE_H
#define VARDENNE_FIXTURE_STATE_H

#include "shim/vardenne_upscale.h"

#ifdef __cplusplus
extern "C" {
#endif

enum FixtureDispatchMode {
    FIXTURE_CLEAR_OUTPUT = 0, /* clears `output` to `clear_colour` */
    FIXTURE_COPY_COLOR = 1    /* copies the render region of `color` into `output` */
};

typedef struct FixtureState {
    /* Set by the test. */
    uint32_t mode;
    float clear_colour[4];
    /* Kept by the plug-in. */
    uint32_t get_api_calls;
    uint32_t create_calls;
    uint32_t dispatch_calls;
    uint32_t destroy_calls;
    VardenneUpscaleDevice device;
    VardenneUpscaleConfig config;
    VardenneUpscaleFrame frame;
    void* context;
} FixtureState;

typedef FixtureState* (*FixtureStateFunction)(void);

#ifdef __cplusplus
}
#endif

#endif
