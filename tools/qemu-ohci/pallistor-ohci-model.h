/*
 * The C interface between our QEMU devices (pallistor-ohci.c, built into QEMU) and the
 * emulated OHCI 1.1 controllers, PHYs and 1394 buses of the host platform (built into
 * libpallistor-ohci-model.so, which the devices load at run time).
 *
 * One machine description per QEMU process: the first device to open the model builds
 * the 1394 side of the description (every controller in description order, its PHY, the
 * devices on its bus, the operator's rules); each controller device then binds to one of
 * them by index. Time is the host's virtual clock in nanoseconds; the model runs its
 * scheduled effects when the host calls pallistor_model_run with the current time, and
 * asks for the next call through the host's arm_timer.
 */
#ifndef PALLISTOR_OHCI_MODEL_H
#define PALLISTOR_OHCI_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PALLISTOR_MODEL_ABI 2

/* What the model asks of the host. */
typedef struct PallistorModelHost {
    void *opaque;
    /* The virtual clock in nanoseconds. */
    uint64_t (*now_ns)(void *opaque);
    /* Call pallistor_model_run when the clock reaches at_ns (UINT64_MAX: nothing due). */
    void (*arm_timer)(void *opaque, uint64_t at_ns);
    /* One line for the device log (a violation, a DMA transfer, a side-channel event). */
    void (*log)(void *opaque, const char *line);
} PallistorModelHost;

/* A controller's bus-master access to guest memory (0 on success), and its interrupt:
 * set_irq is called with the new level of the controller's interrupt each time it changes
 * (and once at bind with its current level). */
typedef struct PallistorDmaHost {
    void *opaque;
    int (*read)(void *opaque, uint64_t address, void *buffer, uint64_t length);
    int (*write)(void *opaque, uint64_t address, const void *buffer, uint64_t length);
    void (*set_irq)(void *opaque, int level);
} PallistorDmaHost;

/* The PCI identity the description gives a controller's function. */
typedef struct PallistorOhciIdentity {
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision_id;
    uint32_t class_code;
    uint32_t bar0_size;
} PallistorOhciIdentity;

typedef struct PallistorOhci PallistorOhci;

/* PALLISTOR_MODEL_ABI of the library: a device refuses a library built for another. */
unsigned pallistor_model_abi(void);
/* Builds the machine from the description file at path (a second call with the same path
 * returns 0 at once). Returns 0, or -1 with the reason in error. */
int pallistor_model_open(const PallistorModelHost *host, const char *path, char *error, size_t error_size);
/* Controllers in the description. */
unsigned pallistor_model_controllers(void);
/* Runs every effect due by the host's current time. */
void pallistor_model_run(void);
/* The side channel of the test set-up. A prompt is being answered: carries out the
 * operator's actions for it; returns 1 and sets *status32 (an EFI status in its 32-bit
 * form) when the description fixes the answer, else 0. */
int pallistor_model_prompt(uint32_t message_number, uint32_t *status32);
/* An operator action outside a prompt: 0 attach a device with ports ports to port (-1: the
 * lowest free port) of adapter, 1 pull the cable at that port, 2 remove every device. */
void pallistor_model_operate(unsigned kind, unsigned adapter, int port, unsigned ports);
/* Writes "mark N" to the device log with every controller's state: "stopped" (its reset
 * state: link off, no DMA context running, no reset pending) or "running". */
void pallistor_model_mark(uint32_t number);

/* Binds controller index of the description to a device. NULL when there is none. */
PallistorOhci *pallistor_ohci_bind(unsigned index, const PallistorDmaHost *dma, PallistorOhciIdentity *identity);
uint32_t pallistor_ohci_read32(PallistorOhci *hc, uint64_t offset);
void pallistor_ohci_write32(PallistorOhci *hc, uint64_t offset, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
