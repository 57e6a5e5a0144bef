# Pallistor: the README's two commands are `make run` and `make test`.
JOBS  ?= $(shell nproc)
BUILD ?= build
ARGS  ?=
GCC_DIR  ?= $(BUILD)/gcc
ASAN_DIR := $(BUILD)/clang-asan-i686
FUZZ_DIR := $(BUILD)/fuzz
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= $(JOBS)

.PHONY: all setup build efi asan test bench run qemu qemu-x64 qemu-args qemu-ohci shell linux sign fuzz clean

# A text in single quotes for the shell, which then reads nothing in it; ARGS goes through
# as written (make run ARGS='-x;y' hands "-x;y" on).
quoted = '$(subst ','\'',$(1))'
ARGS_TEXT = $(call quoted,$(value ARGS))
# Runs a runner's command, and ends a run that did not pass with one line that gives the
# runner's exit status and its meaning (tools/exit-line.sh).
verdict = status=0; $(3) || status=$$?; tools/exit-line.sh "$(1)" $(2) $$status

all: build

setup:
	@tools/setup.sh

$(GCC_DIR)/CMakeCache.txt:
	@echo "configuring $(GCC_DIR)"
	@cmake -S . -B $(GCC_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null

$(ASAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPALLISTOR_SANITIZE=ON -DPALLISTOR_EFI=OFF -DPALLISTOR_HOST_IA32=ON \
	  -DPALLISTOR_PEER_SIM=$(abspath $(GCC_DIR))/tools/pallistor-sim >/dev/null

build: setup $(GCC_DIR)/CMakeCache.txt
	cmake --build $(GCC_DIR) -j $(JOBS)

efi: setup $(GCC_DIR)/CMakeCache.txt
	@tools/quiet-build.sh $(GCC_DIR) $(JOBS) efi

asan: setup $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Every test: the 64-bit g++ build with the firmware images, then the 32-bit (i686) clang build
# under the sanitizers, whose runner is compared with the 64-bit one.
test: build asan
	ctest --test-dir $(GCC_DIR) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# The benchmark: the XML reader and the formatting engine beside pugixml and snprintf, and
# the firmware images' sizes (the host build as above, g++ -O2), then the reader's figures
# with the module's code built by the images' clang at their levels. It measures; nothing
# fails on time.
bench: build
	cmake --build $(GCC_DIR) -j $(JOBS) --target pallistor-bench-small
	$(GCC_DIR)/tools/pallistor-bench $(GCC_DIR)/efi
	$(GCC_DIR)/tools/pallistor-bench-small

# The fuzz targets of tests/fuzz under libFuzzer, AddressSanitizer and UBSan (a native
# clang build of its own), FUZZ_SECONDS each, FUZZ_JOBS at a time; findings go to
# $(FUZZ_DIR)/findings/TARGET/. `make test` replays the corpora in tests/fuzz/corpus.
$(FUZZ_DIR)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPALLISTOR_FUZZ=ON -DPALLISTOR_EFI=OFF >/dev/null

fuzz: setup $(FUZZ_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	tools/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The main job on the built-in emulated machine, building only pallistor-sim and what it
# needs, one line per build step. ARGS="..." is the module's command line, passed exactly
# as written; pallistor-sim's options may come first, up to a lone "--" (pallistor-sim --args).
# MACHINE=NAME|FILE picks the machine, as for make qemu.
SIM_DEFAULT = --run -test=DetectAll -- -test=ListDevices
run: setup $(GCC_DIR)/CMakeCache.txt
	@tools/quiet-build.sh $(GCC_DIR) $(JOBS) pallistor-sim
	@$(call verdict,make run,pallistor-sim,$(GCC_DIR)/tools/pallistor-sim $(if $(MACHINE),--machine $(call quoted,$(MACHINE))) \
	  $(if $(value ARGS),--args $(ARGS_TEXT),$(SIM_DEFAULT)))

# The module on real UEFI firmware (OVMF under QEMU) with the stand-in manager: runs the
# command line ARGS (default -test=ListDevices), or the manager script SCRIPT, and prints
# what the firmware's console showed. See docs/firmware.md. ARGS is the module's command
# line alone, passed exactly as written; the runner's settings are the variables below.
# IMAGES=DIR boots other images of the same layout (make sign's, say), SECURE_BOOT=1 the X64
# firmware with Secure Boot enforcing and Debian's test keys enrolled. MACHINE=NAME|FILE
# boots on our QEMU with the description's OHCI controllers (tools/qemu-ohci).
MACHINE ?=
QEMU_RUN = tools/qemu-run.sh --efi-dir $(call quoted,$(QEMU_IMAGES)) --msg data/pallistor.msg.xml --timeout 120 --show \
  $(if $(SECURE_BOOT),--secure-boot) \
  $(if $(SCRIPT),--script $(call quoted,$(SCRIPT)),--args $(if $(value ARGS),$(ARGS_TEXT),-test=ListDevices)) \
  $(if $(MACHINE),--description $(call quoted,$(MACHINE)) --ohci-dir $(GCC_DIR)/qemu-ohci)
QEMU_IMAGES = $(or $(IMAGES),$(GCC_DIR)/efi)
QEMU_NEEDS = qemu-args efi $(if $(MACHINE),qemu-ohci)

# pallistor-sim's options have no place in make qemu's ARGS: refused before anything is built.
qemu-args:
	@$(if $(filter --%,$(firstword $(value ARGS))),$(error make $(or $(filter qemu qemu-x64,$(MAKECMDGOALS)),qemu): ARGS is the module's command line only, \
	  and "$(firstword $(value ARGS))" is a runner option: the settings are MACHINE=NAME|FILE (not --machine), \
	  SCRIPT=FILE, IMAGES=DIR and SECURE_BOOT=1)):

qemu-ohci: setup $(GCC_DIR)/CMakeCache.txt
	@tools/quiet-build.sh $(GCC_DIR) $(JOBS) qemu_ohci pallistor-qemu-devices

qemu: $(QEMU_NEEDS)
	@$(call verdict,make qemu,qemu-run.sh,$(QEMU_RUN) --arch ia32 --work $(BUILD)/qemu/ia32)

qemu-x64: $(QEMU_NEEDS)
	@$(call verdict,make qemu-x64,qemu-run.sh,$(QEMU_RUN) --arch x64 --work $(BUILD)/qemu/x64)

# The firmware's own UEFI Shell (the X64 firmware carries it) on this terminal, with the
# images and DiagRun.man on its volume in \EFI\Tools and the resident manager loaded;
# MACHINE=NAME|FILE adds the description's OHCI controllers. `reset -s` ends it.
shell: efi $(if $(MACHINE),qemu-ohci)
	tools/qemu-run.sh --arch x64 --boot shell --interactive --efi-dir $(call quoted,$(QEMU_IMAGES)) \
	  --msg data/pallistor.msg.xml --work $(BUILD)/qemu/shell \
	  $(if $(MACHINE),--description $(call quoted,$(MACHINE)) --ohci-dir $(GCC_DIR)/qemu-ohci)

# Debian's kernel on our QEMU with the description's controllers (MACHINE, default
# one-adapter): prints the console, that is Linux's view of the buses and its kernel log
# (docs/linux-judge.md).
linux: qemu-ohci
	@tools/quiet-build.sh $(GCC_DIR) $(JOBS) linux_judge
	tools/linux-judge/run-linux.sh --description $(call quoted,$(or $(MACHINE),one-adapter)) --ohci-dir $(GCC_DIR)/qemu-ohci \
	  --linux-dir $(GCC_DIR)/linux-judge --work $(BUILD)/linux --show

# The firmware images signed for Secure Boot (sbsign, checked with sbverify) into
# $(BUILD)/signed/<arch>/: KEY and CERT default to Debian's OVMF test key, the one that the
# Secure Boot firmware of the tests trusts. An encrypted key's pass phrase comes from
# PALLISTOR_KEY_PASS, or is asked for. See docs/firmware.md.
KEY  ?= /usr/share/ovmf/PkKek-1-snakeoil.key
CERT ?= /usr/share/ovmf/PkKek-1-snakeoil.pem
sign: efi
	tools/sign-images.sh --key $(KEY) --cert $(CERT) --from $(GCC_DIR)/efi --to $(BUILD)/signed

clean:
	rm -rf $(BUILD)
