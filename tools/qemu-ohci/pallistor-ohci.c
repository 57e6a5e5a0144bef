/*
 * Pallistor's OHCI 1394 controller for QEMU: a PCI function (class 0x0C0010, the register
 * block at memory BAR 0) whose registers, PHY and cable bus are the host platform's
 * emulated controller, loaded from libpallistor-ohci-model.so. Register accesses go to
 * the model, the model's DMA goes through the PCI DMA calls (so Bus Master enable is
 * honoured), its interrupt drives pin INTA# through pci_set_irq (so the Command
 * register's Interrupt Disable is honoured and Status shows the interrupt), and its time
 * is the virtual clock.
 *
 *   -device pallistor-ohci,model=LIB.so,machine=DESCRIPTION.json,adapter=N[,log=FILE]
 *   -device pallistor-operator,model=LIB.so,machine=DESCRIPTION.json[,iobase=0x530][,log=FILE]
 *
 * pallistor-operator is the test set-up's side channel, never the module's: the stand-in
 * manager tells it when it answers a prompt (the operator then plugs or pulls cables as
 * the description says, and may fix the answer), or asks it for a cable change itself.
 * Its I/O ports (32-bit):
 *   base+0  read: the signature 0x4F4C4150 ("PALO"); write: a command
 *           (1 prompt, 2 attach, 3 unplug, 4 remove every device, 5 mark the log)
 *   base+4  write: the command's argument (prompt: the message number; attach: adapter |
 *           port << 8 (0xFF: the lowest free port) | ports << 16; unplug: adapter | port << 8;
 *           mark: a number); read: 1 when the last prompt's answer is fixed, else 0
 *   base+8  read: that answer, an EFI status in its 32-bit form
 */
#include "qemu/osdep.h"
#include "qemu/timer.h"
#include "qapi/error.h"
#include "hw/pci/pci.h"
#include "hw/isa/isa.h"
#include "hw/qdev-properties.h"
#include "qom/object.h"

#include <dlfcn.h>

#include "pallistor-ohci-model.h"

/* ---- the model library, shared by every device of the process ---- */

typedef struct ModelLib {
    void *handle;
    unsigned (*abi)(void);
    int (*open)(const PallistorModelHost *, const char *, char *, size_t);
    unsigned (*controllers)(void);
    void (*run)(void);
    int (*prompt)(uint32_t, uint32_t *);
    void (*operate)(unsigned, unsigned, int, unsigned);
    PallistorOhci *(*bind)(unsigned, const PallistorDmaHost *, PallistorOhciIdentity *);
    uint32_t (*read32)(PallistorOhci *, uint64_t);
    void (*write32)(PallistorOhci *, uint64_t, uint32_t);
    void (*mark)(uint32_t);
    QEMUTimer *timer;
    FILE *log;
} ModelLib;

static ModelLib model_lib;

static uint64_t model_now_ns(void *opaque)
{
    return (uint64_t)qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
}

static void model_arm_timer(void *opaque, uint64_t at_ns)
{
    if (at_ns == UINT64_MAX) {
        timer_del(model_lib.timer);
    } else {
        timer_mod(model_lib.timer, at_ns > INT64_MAX ? INT64_MAX : (int64_t)at_ns);
    }
}

static void model_log(void *opaque, const char *line)
{
    if (model_lib.log) {
        fprintf(model_lib.log, "%" PRIu64 " %s\n", (uint64_t)qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) / 1000,
                line);
        fflush(model_lib.log);
    } else {
        fprintf(stderr, "pallistor-ohci: %s\n", line);
    }
}

static void model_timer_cb(void *opaque)
{
    model_lib.run();
}

#define MODEL_SYMBOL(field, name)                                               \
    do {                                                                        \
        *(void **)&model_lib.field = dlsym(model_lib.handle, name);             \
        if (!model_lib.field) {                                                 \
            error_setg(errp, "pallistor: %s lacks %s", path, name);             \
            return false;                                                       \
        }                                                                       \
    } while (0)

static bool model_open(const char *path, const char *machine, const char *log, Error **errp)
{
    static const PallistorModelHost host = {
        .opaque = NULL, .now_ns = model_now_ns, .arm_timer = model_arm_timer, .log = model_log,
    };
    char error[512] = "";

    if (!path || !machine) {
        error_setg(errp, "pallistor: the model and machine properties are required");
        return false;
    }
    if (!model_lib.handle) {
        model_lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!model_lib.handle) {
            error_setg(errp, "pallistor: %s", dlerror());
            return false;
        }
        MODEL_SYMBOL(abi, "pallistor_model_abi");
        if (model_lib.abi() != PALLISTOR_MODEL_ABI) {
            error_setg(errp, "pallistor: %s has model interface %u, the device needs %u", path, model_lib.abi(),
                       PALLISTOR_MODEL_ABI);
            return false;
        }
        MODEL_SYMBOL(open, "pallistor_model_open");
        MODEL_SYMBOL(controllers, "pallistor_model_controllers");
        MODEL_SYMBOL(run, "pallistor_model_run");
        MODEL_SYMBOL(prompt, "pallistor_model_prompt");
        MODEL_SYMBOL(operate, "pallistor_model_operate");
        MODEL_SYMBOL(bind, "pallistor_ohci_bind");
        MODEL_SYMBOL(read32, "pallistor_ohci_read32");
        MODEL_SYMBOL(write32, "pallistor_ohci_write32");
        MODEL_SYMBOL(mark, "pallistor_model_mark");
        model_lib.timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, model_timer_cb, NULL);
    }
    if (log && !model_lib.log) {
        model_lib.log = fopen(log, "w");
        if (!model_lib.log) {
            error_setg_errno(errp, errno, "pallistor: cannot write %s", log);
            return false;
        }
    }
    if (model_lib.open(&host, machine, error, sizeof error) != 0) {
        error_setg(errp, "pallistor: %s", error);
        return false;
    }
    return true;
}

/* ---- the controller ---- */

#define TYPE_PALLISTOR_OHCI "pallistor-ohci"
OBJECT_DECLARE_SIMPLE_TYPE(PallistorOhciState, PALLISTOR_OHCI)

struct PallistorOhciState {
    PCIDevice parent_obj;
    MemoryRegion mmio;
    PallistorOhci *hc;
    char *model;
    char *machine;
    char *log;
    uint32_t adapter;
};

static int ohci_dma_read(void *opaque, uint64_t address, void *buffer, uint64_t length)
{
    return pci_dma_read(PCI_DEVICE(opaque), address, buffer, length) == MEMTX_OK ? 0 : -1;
}

static int ohci_dma_write(void *opaque, uint64_t address, const void *buffer, uint64_t length)
{
    return pci_dma_write(PCI_DEVICE(opaque), address, buffer, length) == MEMTX_OK ? 0 : -1;
}

static void ohci_set_irq(void *opaque, int level)
{
    pci_set_irq(PCI_DEVICE(opaque), level);
}

/* The register block takes aligned 32-bit accesses only, as the OHCI layer makes them:
 * any other is a violation in the device log (a read gives all ones, a write is dropped). */
static bool ohci_access_ok(PallistorOhciState *s, hwaddr offset, unsigned size, bool write)
{
    char line[160];

    if (size == 4 && (offset & 3) == 0) {
        return true;
    }
    snprintf(line, sizeof line, "violation: adapter %u: a %u-byte %s at register offset 0x%" PRIx64
             " (only aligned 32-bit accesses)", s->adapter, size, write ? "write" : "read", (uint64_t)offset);
    model_log(NULL, line);
    return false;
}

static uint64_t ohci_mmio_read(void *opaque, hwaddr offset, unsigned size)
{
    PallistorOhciState *s = opaque;
    if (!ohci_access_ok(s, offset, size, false)) {
        return size == 8 ? UINT64_MAX : (1ull << (size * 8)) - 1;
    }
    return model_lib.read32(s->hc, offset);
}

static void ohci_mmio_write(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
    PallistorOhciState *s = opaque;
    if (ohci_access_ok(s, offset, size, true)) {
        model_lib.write32(s->hc, offset, (uint32_t)value);
    }
}

static const MemoryRegionOps ohci_mmio_ops = {
    .read = ohci_mmio_read,
    .write = ohci_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = { .min_access_size = 1, .max_access_size = 8, .unaligned = true },
    .impl = { .min_access_size = 1, .max_access_size = 8, .unaligned = true },
};

static void pallistor_ohci_realize(PCIDevice *pdev, Error **errp)
{
    PallistorOhciState *s = PALLISTOR_OHCI(pdev);
    PallistorOhciIdentity id;
    PallistorDmaHost dma = { .opaque = s, .read = ohci_dma_read, .write = ohci_dma_write, .set_irq = ohci_set_irq };

    if (!model_open(s->model, s->machine, s->log, errp)) {
        return;
    }
    pci_config_set_interrupt_pin(pdev->config, 1);  /* INTA# */
    s->hc = model_lib.bind(s->adapter, &dma, &id);
    if (!s->hc) {
        error_setg(errp, "pallistor-ohci: %s has %u controllers, no adapter %u", s->machine,
                   model_lib.controllers(), s->adapter);
        return;
    }
    pci_set_word(pdev->config + PCI_VENDOR_ID, id.vendor_id);
    pci_set_word(pdev->config + PCI_DEVICE_ID, id.device_id);
    pci_set_byte(pdev->config + PCI_REVISION_ID, id.revision_id);
    pci_set_byte(pdev->config + PCI_CLASS_PROG, id.class_code & 0xFF);
    pci_set_word(pdev->config + PCI_CLASS_DEVICE, (id.class_code >> 8) & 0xFFFF);
    memory_region_init_io(&s->mmio, OBJECT(s), &ohci_mmio_ops, s, "pallistor-ohci-regs", id.bar0_size);
    pci_register_bar(pdev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
}

static Property pallistor_ohci_properties[] = {
    DEFINE_PROP_STRING("model", PallistorOhciState, model),
    DEFINE_PROP_STRING("machine", PallistorOhciState, machine),
    DEFINE_PROP_STRING("log", PallistorOhciState, log),
    DEFINE_PROP_UINT32("adapter", PallistorOhciState, adapter, 0),
    DEFINE_PROP_END_OF_LIST(),
};

static void pallistor_ohci_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->realize = pallistor_ohci_realize;
    k->vendor_id = 0x104C;
    k->device_id = 0x8023;
    k->class_id = 0x0C00;
    dc->desc = "Pallistor OHCI 1394 controller (host platform model)";
    device_class_set_props(dc, pallistor_ohci_properties);
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
}

static const TypeInfo pallistor_ohci_info = {
    .name = TYPE_PALLISTOR_OHCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(PallistorOhciState),
    .class_init = pallistor_ohci_class_init,
    .interfaces = (InterfaceInfo[]) {
        { INTERFACE_CONVENTIONAL_PCI_DEVICE },
        { },
    },
};

/* ---- the operator's side channel ---- */

#define TYPE_PALLISTOR_OPERATOR "pallistor-operator"
OBJECT_DECLARE_SIMPLE_TYPE(PallistorOperatorState, PALLISTOR_OPERATOR)

struct PallistorOperatorState {
    ISADevice parent_obj;
    MemoryRegion io;
    char *model;
    char *machine;
    char *log;
    uint32_t iobase;
    uint32_t argument;
    uint32_t answered;
    uint32_t answer;
};

static uint64_t operator_read(void *opaque, hwaddr offset, unsigned size)
{
    PallistorOperatorState *s = opaque;
    switch (offset) {
    case 0: return 0x4F4C4150;
    case 4: return s->answered;
    case 8: return s->answer;
    default: return 0xFFFFFFFF;
    }
}

static void operator_write(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
    PallistorOperatorState *s = opaque;
    unsigned port;

    if (offset == 4) {
        s->argument = (uint32_t)value;
        return;
    }
    if (offset != 0) {
        return;
    }
    switch (value) {
    case 1:
        s->answer = 0;
        s->answered = (uint32_t)model_lib.prompt(s->argument, &s->answer);
        break;
    case 2:
        port = (s->argument >> 8) & 0xFF;
        model_lib.operate(0, s->argument & 0xFF, port == 0xFF ? -1 : (int)port, (s->argument >> 16) & 0xFF);
        break;
    case 3:
        model_lib.operate(1, s->argument & 0xFF, (int)((s->argument >> 8) & 0xFF), 0);
        break;
    case 4:
        model_lib.operate(2, 0, -1, 0);
        break;
    case 5:
        model_lib.mark(s->argument);
        break;
    default:
        break;
    }
}

static const MemoryRegionOps operator_ops = {
    .read = operator_read,
    .write = operator_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = { .min_access_size = 4, .max_access_size = 4 },
    .impl = { .min_access_size = 4, .max_access_size = 4 },
};

static void pallistor_operator_realize(DeviceState *dev, Error **errp)
{
    PallistorOperatorState *s = PALLISTOR_OPERATOR(dev);

    if (!model_open(s->model, s->machine, s->log, errp)) {
        return;
    }
    memory_region_init_io(&s->io, OBJECT(s), &operator_ops, s, "pallistor-operator", 12);
    isa_register_ioport(ISA_DEVICE(dev), &s->io, (uint16_t)s->iobase);
}

static Property pallistor_operator_properties[] = {
    DEFINE_PROP_STRING("model", PallistorOperatorState, model),
    DEFINE_PROP_STRING("machine", PallistorOperatorState, machine),
    DEFINE_PROP_STRING("log", PallistorOperatorState, log),
    DEFINE_PROP_UINT32("iobase", PallistorOperatorState, iobase, 0x530),
    DEFINE_PROP_END_OF_LIST(),
};

static void pallistor_operator_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = pallistor_operator_realize;
    dc->desc = "Pallistor test set-up: the operator who changes cables at prompts";
    device_class_set_props(dc, pallistor_operator_properties);
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
}

static const TypeInfo pallistor_operator_info = {
    .name = TYPE_PALLISTOR_OPERATOR,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PallistorOperatorState),
    .class_init = pallistor_operator_class_init,
};

static void pallistor_register_types(void)
{
    type_register_static(&pallistor_ohci_info);
    type_register_static(&pallistor_operator_info);
}

type_init(pallistor_register_types)
