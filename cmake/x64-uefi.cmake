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

# /align:0x40 keeps images small as the firmware's own drivers are; lld-link
# notes that /align goes with /driver, and the images load regardless.
# Constant data goes into .text: both are read-only, and each section costs
# a header entry and padding to the alignment. Writable data keeps a section
# of its own.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> /nologo /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint /nodefaultlib /dll /opt:ref /opt:icf /timestamp:0 /align:0x40 /filealign:0x40 /merge:.rdata=.text /implib:<OBJECT_DIR>/import.lib <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
