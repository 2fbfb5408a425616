/* The save-data dialog calls of the dialog guest programs, the little-endian field writers of
 * their parameters and the "Load game" list parameter over a set of save names. */
#ifndef SAVE_DIALOG_CALLS_H
#define SAVE_DIALOG_CALLS_H

#include "ps4_guest_check.h"

typedef unsigned long long u64;
typedef unsigned int u32;

int sceSaveDataDialogInitialize(void);
PS4_IMPORT_FUNCTION(sceSaveDataDialogInitialize, "libSceSaveDataDialog");
int sceSaveDataDialogOpen(const void* param);
PS4_IMPORT_FUNCTION(sceSaveDataDialogOpen, "libSceSaveDataDialog");
int sceSaveDataDialogUpdateStatus(void);
PS4_IMPORT_FUNCTION(sceSaveDataDialogUpdateStatus, "libSceSaveDataDialog");
int sceSaveDataDialogGetResult(void* result);
PS4_IMPORT_FUNCTION(sceSaveDataDialogGetResult, "libSceSaveDataDialog");
int sceSaveDataDialogTerminate(void);
PS4_IMPORT_FUNCTION(sceSaveDataDialogTerminate, "libSceSaveDataDialog");

static inline void put64(unsigned char* p, u64 v) { memcpy(p, &v, 8); }
static inline void put32(unsigned char* p, u32 v) { memcpy(p, &v, 4); }
static inline int get32(const unsigned char* p) {
    int v;
    memcpy(&v, p, 4);
    return v;
}

/* The open parameter (128 bytes) of a "Load game" list over `count` names of 32 bytes each, with
 * its item list in `items` (64 bytes). */
static inline void load_list_param(unsigned char* open, unsigned char* items, char (*names)[32], u32 count) {
    put64(items + 16, (u64)names);
    put32(items + 24, count);
    put32(open + 52, 1); /* list */
    put32(open + 56, 2); /* load */
    put64(open + 72, (u64)items);
}

#endif
