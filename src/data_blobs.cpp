// Embeds the generated binary tables (src/generated/*.bin) into the library
// with the assembler's .incbin, so the data costs no compile time and no
// start-up work: the bytes land in .rodata exactly as the generator wrote
// them (little-endian, 16-byte aligned; float64, except the secondary-photon
// line and spectrum blobs, which are float32). CMake passes the directory
// as CORVEX_DATA_DIR and makes this object depend on the blobs.
#include <bit>

static_assert(std::endian::native == std::endian::little,
              "the embedded tables are little-endian IEEE floats");
static_assert(sizeof(double) == 8 && sizeof(float) == 4);

#ifndef CORVEX_DATA_DIR
#error "CORVEX_DATA_DIR must name the directory holding the generated table blobs"
#endif

#define CORVEX_INCBIN(sym, file)                                        \
    __asm__(".section .rodata." #sym ",\"a\",@progbits\n"               \
            ".balign 16\n"                                              \
            ".globl " #sym "\n"                                         \
            ".hidden " #sym "\n"                                        \
            ".type " #sym ",@object\n" #sym ":\n"                       \
            ".incbin \"" CORVEX_DATA_DIR "/" file "\"\n"                \
            ".size " #sym ", .-" #sym "\n"                              \
            ".balign 16\n"                                              \
            ".byte 0\n"                                                 \
            ".previous\n")

CORVEX_INCBIN(corvex_neutron_blob, "neutron.bin");
CORVEX_INCBIN(corvex_photon_blob, "photon.bin");
CORVEX_INCBIN(corvex_dose_blob, "dose.bin");
CORVEX_INCBIN(corvex_gamma_blob, "gamma.bin");
CORVEX_INCBIN(corvex_gamma_line_blob, "gamma_lines.bin");  // float32
CORVEX_INCBIN(corvex_gamma_spectra_blob, "gamma_spectra.bin");  // float32
