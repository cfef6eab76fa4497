# x64 UEFI images (PE32+) with clang and lld-link, no C runtime.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The compiler check must not link: there is nothing to link against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(CMAKE_LINKER lld-link)
# The Generic platform leaves out the compiler's dependency output, so a
# changed header would not rebuild the objects that include it.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti -fshort-wchar -mno-red-zone -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections")

# /align:0x40 keeps images small as the firmware's own drivers are: the UEFI
# image loader places sections at any alignment the header gives. lld-link
# warns about /align without /driver ("image may not run"), a rule for
# Windows, whose loader wants page-aligned sections except in kernel-mode
# drivers. /driver says the small alignment is meant; it changes no byte of
# these images, since what else it implies (the entry point DriverEntry, the
# native subsystem, a .sys name) is each given here. /WX: a linker warning
# fails the build.
# Constant data goes into .text: both are read-only, and each section costs
# a header entry and padding to the alignment. Writable data keeps a section
# of its own.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> /nologo /WX /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint /nodefaultlib /dll /driver /opt:ref /opt:icf /timestamp:0 /align:0x40 /filealign:0x40 /merge:.rdata=.text /implib:<OBJECT_DIR>/import.lib <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
