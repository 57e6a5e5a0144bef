// PCI configuration space register map (PCI Local Bus 3.0, PCI-to-PCI Bridge 1.2,
// PCI Express extended configuration space). Offsets are bytes into a function's
// configuration space; bits are named as the PCI documents name them.
#pragma once

#include "uefi/UefiBase.h"

// ---- Limits of a configuration address -----------------------------------------
inline constexpr UINT32 PCI_MAX_BUS = 255;
inline constexpr UINT32 PCI_MAX_DEVICE = 31;
inline constexpr UINT32 PCI_MAX_FUNC = 7;
inline constexpr UINT32 PCI_CONFIG_SPACE_SIZE = 0x100;        // conventional space
inline constexpr UINT32 PCI_EXP_CONFIG_SPACE_SIZE = 0x1000;   // with extended space
inline constexpr UINT32 PCI_MAX_CONFIG_OFFSET = PCI_EXP_CONFIG_SPACE_SIZE - 1;

// ---- Common header (all header types) ------------------------------------------
inline constexpr UINT32 PCI_VENDOR_ID_OFFSET = 0x00;          // 16 bits
inline constexpr UINT32 PCI_DEVICE_ID_OFFSET = 0x02;          // 16 bits
inline constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;            // 16 bits
inline constexpr UINT32 PCI_STATUS_OFFSET = 0x06;             // 16 bits
inline constexpr UINT32 PCI_REVISION_ID_OFFSET = 0x08;        // 8 bits
inline constexpr UINT32 PCI_CLASSCODE_OFFSET = 0x09;          // 24 bits: programming interface first
inline constexpr UINT32 PCI_PROG_IF_OFFSET = 0x09;            // 8 bits
inline constexpr UINT32 PCI_SUBCLASS_OFFSET = 0x0A;           // 8 bits
inline constexpr UINT32 PCI_BASE_CLASS_OFFSET = 0x0B;         // 8 bits
inline constexpr UINT32 PCI_CACHELINE_SIZE_OFFSET = 0x0C;     // 8 bits
inline constexpr UINT32 PCI_LATENCY_TIMER_OFFSET = 0x0D;      // 8 bits
inline constexpr UINT32 PCI_HEADER_TYPE_OFFSET = 0x0E;        // 8 bits
inline constexpr UINT32 PCI_BIST_OFFSET = 0x0F;               // 8 bits
inline constexpr UINT32 PCI_CAPBILITY_POINTER_OFFSET = 0x34;  // 8 bits (types 0 and 1)
inline constexpr UINT32 PCI_INT_LINE_OFFSET = 0x3C;           // 8 bits (types 0 and 1)
inline constexpr UINT32 PCI_INT_PIN_OFFSET = 0x3D;            // 8 bits (types 0 and 1)

// Vendor ID of a position where no function answers (the bus reads all ones).
inline constexpr UINT16 PCI_INVALID_VENDOR_ID = 0xFFFF;

// ---- Type 0 header (devices) ---------------------------------------------------
inline constexpr UINT32 PCI_BASE_ADDRESS_0_OFFSET = 0x10;
inline constexpr UINT32 PCI_BASE_ADDRESS_1_OFFSET = 0x14;
inline constexpr UINT32 PCI_BASE_ADDRESS_2_OFFSET = 0x18;
inline constexpr UINT32 PCI_BASE_ADDRESS_3_OFFSET = 0x1C;
inline constexpr UINT32 PCI_BASE_ADDRESS_4_OFFSET = 0x20;
inline constexpr UINT32 PCI_BASE_ADDRESS_5_OFFSET = 0x24;
inline constexpr UINT32 PCI_MAX_BAR = 6;
inline constexpr UINT32 PCI_CARDBUS_CIS_OFFSET = 0x28;        // 32 bits
inline constexpr UINT32 PCI_SUBSYSTEM_VENDOR_ID_OFFSET = 0x2C;  // 16 bits
inline constexpr UINT32 PCI_SUBSYSTEM_ID_OFFSET = 0x2E;       // 16 bits
inline constexpr UINT32 PCI_EXPANSION_ROM_BASE = 0x30;        // 32 bits
inline constexpr UINT32 PCI_MIN_GNT_OFFSET = 0x3E;            // 8 bits
inline constexpr UINT32 PCI_MAX_LAT_OFFSET = 0x3F;            // 8 bits

// ---- Type 1 header (PCI-to-PCI bridges) ----------------------------------------
// BAR 0 and BAR 1 at 0x10 and 0x14 as in type 0.
inline constexpr UINT32 PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET = 0x18;      // 8 bits
inline constexpr UINT32 PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET = 0x19;    // 8 bits
inline constexpr UINT32 PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET = 0x1A;  // 8 bits
inline constexpr UINT32 PCI_BRIDGE_SECONDARY_LATENCY_TIMER_OFFSET = 0x1B;   // 8 bits
inline constexpr UINT32 PCI_BRIDGE_IO_BASE_OFFSET = 0x1C;                   // 8 bits
inline constexpr UINT32 PCI_BRIDGE_IO_LIMIT_OFFSET = 0x1D;                  // 8 bits
inline constexpr UINT32 PCI_BRIDGE_STATUS_REGISTER_OFFSET = 0x1E;           // 16 bits, secondary status
inline constexpr UINT32 PCI_BRIDGE_MEMORY_BASE_OFFSET = 0x20;               // 16 bits
inline constexpr UINT32 PCI_BRIDGE_MEMORY_LIMIT_OFFSET = 0x22;              // 16 bits
inline constexpr UINT32 PCI_BRIDGE_PREFETCHABLE_MEMORY_BASE_OFFSET = 0x24;  // 16 bits
inline constexpr UINT32 PCI_BRIDGE_PREFETCHABLE_MEMORY_LIMIT_OFFSET = 0x26; // 16 bits
inline constexpr UINT32 PCI_BRIDGE_PREFETCHABLE_BASE_UPPER32_OFFSET = 0x28; // 32 bits
inline constexpr UINT32 PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER32_OFFSET = 0x2C;// 32 bits
inline constexpr UINT32 PCI_BRIDGE_IO_BASE_UPPER16_OFFSET = 0x30;           // 16 bits
inline constexpr UINT32 PCI_BRIDGE_IO_LIMIT_UPPER16_OFFSET = 0x32;          // 16 bits
inline constexpr UINT32 PCI_BRIDGE_ROMBAR_OFFSET = 0x38;                    // 32 bits
inline constexpr UINT32 PCI_BRIDGE_CONTROL_REGISTER_OFFSET = 0x3E;          // 16 bits

// ---- Command register (offset 0x04) --------------------------------------------
inline constexpr UINT16 EFI_PCI_COMMAND_IO_SPACE = 0x0001;
inline constexpr UINT16 EFI_PCI_COMMAND_MEMORY_SPACE = 0x0002;
inline constexpr UINT16 EFI_PCI_COMMAND_BUS_MASTER = 0x0004;
inline constexpr UINT16 EFI_PCI_COMMAND_SPECIAL_CYCLE = 0x0008;
inline constexpr UINT16 EFI_PCI_COMMAND_MEMORY_WRITE_AND_INVALIDATE = 0x0010;
inline constexpr UINT16 EFI_PCI_COMMAND_VGA_PALETTE_SNOOP = 0x0020;
inline constexpr UINT16 EFI_PCI_COMMAND_PARITY_ERROR_RESPOND = 0x0040;
inline constexpr UINT16 EFI_PCI_COMMAND_STEPPING_CONTROL = 0x0080;
inline constexpr UINT16 EFI_PCI_COMMAND_SERR = 0x0100;
inline constexpr UINT16 EFI_PCI_COMMAND_FAST_BACK_TO_BACK = 0x0200;
inline constexpr UINT16 EFI_PCI_COMMAND_INTERRUPT_DISABLE = 0x0400;

// ---- Status register (offset 0x06) ---------------------------------------------
inline constexpr UINT16 EFI_PCI_STATUS_INTERRUPT = 0x0008;
inline constexpr UINT16 EFI_PCI_STATUS_CAPABILITY = 0x0010;
inline constexpr UINT16 EFI_PCI_STATUS_66MHZ_CAPABLE = 0x0020;
inline constexpr UINT16 EFI_PCI_STATUS_FAST_BACK_TO_BACK_CAPABLE = 0x0080;
inline constexpr UINT16 EFI_PCI_STATUS_MASTER_DATA_PARITY_ERROR = 0x0100;
inline constexpr UINT16 EFI_PCI_STATUS_DEVSEL_TIMING_MASK = 0x0600;
inline constexpr UINT16 EFI_PCI_STATUS_SIGNALED_TARGET_ABORT = 0x0800;
inline constexpr UINT16 EFI_PCI_STATUS_RECEIVED_TARGET_ABORT = 0x1000;
inline constexpr UINT16 EFI_PCI_STATUS_RECEIVED_MASTER_ABORT = 0x2000;
inline constexpr UINT16 EFI_PCI_STATUS_SIGNALED_SYSTEM_ERROR = 0x4000;
inline constexpr UINT16 EFI_PCI_STATUS_DETECTED_PARITY_ERROR = 0x8000;
// The status bits that a write of 1 clears (RW1C).
inline constexpr UINT16 EFI_PCI_STATUS_WRITE_ONE_TO_CLEAR = 0xF900;

// ---- Header type (offset 0x0E) -------------------------------------------------
inline constexpr UINT8 HEADER_LAYOUT_CODE = 0x7F;
inline constexpr UINT8 HEADER_TYPE_DEVICE = 0x00;
inline constexpr UINT8 HEADER_TYPE_PCI_TO_PCI_BRIDGE = 0x01;
inline constexpr UINT8 HEADER_TYPE_CARDBUS_BRIDGE = 0x02;
inline constexpr UINT8 HEADER_TYPE_MULTI_FUNCTION = 0x80;

// ---- Base address registers ----------------------------------------------------
inline constexpr UINT32 PCI_BAR_IO_SPACE = 0x00000001;          // bit 0: Memory Space Indicator, 1 = I/O
inline constexpr UINT32 PCI_BAR_MEM_TYPE_MASK = 0x00000006;     // bits 2:1: Type
inline constexpr UINT32 PCI_BAR_MEM_TYPE_32 = 0x00000000;       // anywhere in 32-bit space
inline constexpr UINT32 PCI_BAR_MEM_TYPE_1M = 0x00000002;       // below 1 MB (reserved in PCI 3.0)
inline constexpr UINT32 PCI_BAR_MEM_TYPE_64 = 0x00000004;       // anywhere in 64-bit space, two dwords
inline constexpr UINT32 PCI_BAR_MEM_PREFETCHABLE = 0x00000008;  // bit 3: Prefetchable
inline constexpr UINT32 PCI_BAR_MEM_ENCODING_MASK = 0x0000000F; // low bits of a memory BAR
inline constexpr UINT32 PCI_BAR_IO_ENCODING_MASK = 0x00000003;  // low bits of an I/O BAR
// Low three bits of the first dword of a 64-bit memory BAR: memory, type 10b.
inline constexpr UINT32 PCI_BAR_MEM64_LOW_BITS = 0x00000004;
inline constexpr UINT32 PCI_BAR_KIND_MASK = 0x00000007;
inline constexpr UINT32 PCI_BAR_SIZE_PROBE = 0xFFFFFFFF;        // the all-ones probe value

// ---- Expansion ROM base address ------------------------------------------------
inline constexpr UINT32 PCI_EXPANSION_ROM_ENABLE = 0x00000001;
inline constexpr UINT32 PCI_EXPANSION_ROM_ADDRESS_MASK = 0xFFFFF800;

// ---- Bridge control (type 1, offset 0x3E) --------------------------------------
inline constexpr UINT16 EFI_PCI_BRIDGE_CONTROL_PARITY_ERROR_RESPONSE = 0x0001;
inline constexpr UINT16 EFI_PCI_BRIDGE_CONTROL_SERR = 0x0002;
inline constexpr UINT16 EFI_PCI_BRIDGE_CONTROL_ISA = 0x0004;
inline constexpr UINT16 EFI_PCI_BRIDGE_CONTROL_VGA = 0x0008;
inline constexpr UINT16 EFI_PCI_BRIDGE_CONTROL_MASTER_ABORT = 0x0020;
inline constexpr UINT16 EFI_PCI_BRIDGE_CONTROL_RESET_SECONDARY_BUS = 0x0040;
inline constexpr UINT16 EFI_PCI_BRIDGE_CONTROL_FAST_BACK_TO_BACK = 0x0080;

// ---- Class codes (base class, sub-class, programming interface) -----------------
inline constexpr UINT8 PCI_CLASS_OLD = 0x00;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE = 0x01;
inline constexpr UINT8 PCI_CLASS_NETWORK = 0x02;
inline constexpr UINT8 PCI_CLASS_DISPLAY = 0x03;
inline constexpr UINT8 PCI_CLASS_MEDIA = 0x04;
inline constexpr UINT8 PCI_CLASS_MEMORY_CONTROLLER = 0x05;
inline constexpr UINT8 PCI_CLASS_BRIDGE = 0x06;
inline constexpr UINT8 PCI_CLASS_BRIDGE_HOST = 0x00;
inline constexpr UINT8 PCI_CLASS_BRIDGE_ISA = 0x01;
inline constexpr UINT8 PCI_CLASS_BRIDGE_P2P = 0x04;
inline constexpr UINT8 PCI_CLASS_SERIAL = 0x0C;
inline constexpr UINT8 PCI_CLASS_SERIAL_FIREWIRE = 0x00;   // IEEE 1394
inline constexpr UINT8 PCI_IF_1394 = 0x00;                 // vendor-specific interface
inline constexpr UINT8 PCI_IF_1394_OPEN_HCI = 0x10;        // 1394 OHCI
inline constexpr UINT8 PCI_CLASS_SERIAL_USB = 0x03;
inline constexpr UINT8 PCI_CLASS_SERIAL_SMB = 0x05;

// ---- Capabilities list ---------------------------------------------------------
inline constexpr UINT8 EFI_PCI_CAPABILITY_ID_PMI = 0x01;
inline constexpr UINT8 EFI_PCI_CAPABILITY_ID_MSI = 0x05;
inline constexpr UINT8 EFI_PCI_CAPABILITY_ID_PCIEXP = 0x10;
inline constexpr UINT32 PCI_EXPRESS_EXTENDED_CAPABILITY_OFFSET = 0x100;  // first extended capability
