/* What guest programs that show frames declare: the kernel event record, an event queue to wait
 * on, the display library's port, display buffers, flips, flip status and flip events, and the
 * graphics driver's submission with a flip. Include after ps4_guest.h. */
#ifndef PS4_GUEST_FLIP_H
#define PS4_GUEST_FLIP_H

struct kernel_event {
    unsigned long long ident;
    short filter;
    unsigned short flags;
    unsigned int fflags;
    unsigned long long data;
    unsigned long long udata;
};

int sceKernelCreateEqueue(long long* eq, const char* name);
PS4_IMPORT_FUNCTION(sceKernelCreateEqueue, "libkernel");
int sceKernelWaitEqueue(long long eq, struct kernel_event* events, int num, int* out,
                        unsigned int* timeout_us);
PS4_IMPORT_FUNCTION(sceKernelWaitEqueue, "libkernel");
int sceKernelDeleteEqueue(long long eq);
PS4_IMPORT_FUNCTION(sceKernelDeleteEqueue, "libkernel");

int sceVideoOutOpen(int user, int bus, int index, const void* param);
PS4_IMPORT_FUNCTION(sceVideoOutOpen, "libSceVideoOut");
struct buffer_attribute {
    unsigned int pixel_format, tiling_mode;
    int aspect_ratio;
    unsigned int width, height, pitch_in_pixel, option, reserved0;
    unsigned long long reserved1;
};
int sceVideoOutRegisterBuffers(int handle, int start, void* const* addresses, int num,
                               const struct buffer_attribute* attribute);
PS4_IMPORT_FUNCTION(sceVideoOutRegisterBuffers, "libSceVideoOut");
int sceVideoOutAddFlipEvent(long long eq, int handle, void* udata);
PS4_IMPORT_FUNCTION(sceVideoOutAddFlipEvent, "libSceVideoOut");
int sceVideoOutGetEventData(const struct kernel_event* ev, long long* data);
PS4_IMPORT_FUNCTION(sceVideoOutGetEventData, "libSceVideoOut");
int sceVideoOutGetEventId(const struct kernel_event* ev);
PS4_IMPORT_FUNCTION(sceVideoOutGetEventId, "libSceVideoOut");
int sceVideoOutSubmitFlip(int handle, int index, int flip_mode, long long flip_arg);
PS4_IMPORT_FUNCTION(sceVideoOutSubmitFlip, "libSceVideoOut");
struct flip_status {
    unsigned long long count, process_time, tsc;
    long long flip_arg;
    unsigned long long submit_tsc, reserved0;
    int gc_queue_num, flip_pending_num, current_buffer;
    unsigned int reserved1;
};
int sceVideoOutGetFlipStatus(int handle, struct flip_status* status);
PS4_IMPORT_FUNCTION(sceVideoOutGetFlipStatus, "libSceVideoOut");

/* The last command buffer must end in the 64-dword flip packet that the driver fills in: the
 * header FLIP_PACKET_HEADER, the payload FLIP_PACKET_PREPARE, then zeros. */
#define FLIP_PACKET_DWORDS 64u
#define FLIP_PACKET_HEADER 0xC03E1000u
#define FLIP_PACKET_PREPARE 0x68750777u
int sceGnmSubmitAndFlipCommandBuffers(unsigned int count, unsigned int* dcbs[],
                                      unsigned int* dcb_sizes, unsigned int* ccbs[],
                                      unsigned int* ccb_sizes, unsigned int handle,
                                      unsigned int buffer, unsigned int mode, long long arg);
PS4_IMPORT_FUNCTION(sceGnmSubmitAndFlipCommandBuffers, "libSceGnmDriver");

#endif
