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
    FIXTURE_COPY_COLOR = 1,   /* copies the render region of `color` into `output` */
    /* blits the render region of `motion` or `depth` into `output` (format conversion: the
     * channels the input lacks are 0, alpha 1) */
    FIXTURE_BLIT_MOTION = 2,
    FIXTURE_BLIT_DEPTH = 3,
    FIXTURE_FAIL_DISPATCH = 4 /* records nothing and fails with "fixture: dispatch refused" */
};

/* Called at the start of every create, dispatch ("dispatch", with the frame) and destroy. */
typedef void (*FixtureCallHook)(const char* entry, const VardenneUpscaleFrame* frame);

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
    /* Set by the test; null: none. */
    FixtureCallHook hook;
} FixtureState;

typedef FixtureState* (*FixtureStateFunction)(void);

#ifdef __cplusplus
}
#endif

#endif
