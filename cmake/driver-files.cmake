# How each image ships in a flash image: its firmware file's name GUID and
# dependency expression, and the flash builder's arguments for a set of images.

# The flash builder's sources: the whole firmware subpackage and the base
# subpackage it imports, by folder, so that any file added there or edited
# rebuilds the flash images. (A script that only checks the declarations
# includes this file too: it builds nothing, and cannot glob for a rebuild.)
if(NOT CMAKE_SCRIPT_MODE_FILE)
  file(GLOB FLASH_BUILDER_SOURCES CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/tools/boardtools/__init__.py
       ${CMAKE_SOURCE_DIR}/tools/boardtools/firmware/*.py
       ${CMAKE_SOURCE_DIR}/tools/boardtools/base/*.py)
endif()

# uefi_driver_file(TARGET GUID <file GUID> DEPEX <expression>): how TARGET's
# image ships in a flash image. The file GUID names its firmware file and never
# changes between builds; the dependency expression (grammar in
# tools/boardtools/firmware/depex.py) is what the DXE core waits for before starting
# it, encoded beside the image as TARGET.depex.
function(uefi_driver_file Name)
  cmake_parse_arguments(PARSE_ARGV 1 File "" "GUID;DEPEX" "")
  # Each keyword takes one argument: an unquoted expression would keep its
  # first word, and the driver would wait on less than declared.
  if(DEFINED File_UNPARSED_ARGUMENTS)
    list(JOIN File_UNPARSED_ARGUMENTS " " Unexpected)
    message(FATAL_ERROR "uefi_driver_file(${Name}): unexpected arguments ${Unexpected}: an "
                        "expression of more than one word goes in quotes (DEPEX \"A AND B\")")
  endif()
  foreach(Keyword GUID DEPEX)
    if(${Keyword} IN_LIST File_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "uefi_driver_file(${Name}): ${Keyword} has no value")
    elseif(NOT DEFINED File_${Keyword})
      message(FATAL_ERROR "uefi_driver_file(${Name}): ${Keyword} is required")
    endif()
  endforeach()
  if(NOT KIT_FIRMWARE_BUILD)
    return()
  endif()
  get_target_property(Folder ${Name} RUNTIME_OUTPUT_DIRECTORY)
  set(Depex "${Folder}/${Name}.depex")
  add_custom_command(OUTPUT ${Depex}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tools
            ${Python3_EXECUTABLE} -m boardtools.firmware.depex ${File_DEPEX} ${Depex}
    DEPENDS ${FLASH_BUILDER_SOURCES}
    COMMENT "Dependency expression of ${Name}: ${File_DEPEX}"
    VERBATIM)
  add_custom_target(${Name}_depex ALL DEPENDS ${Depex})
  set_target_properties(${Name} PROPERTIES FILE_GUID ${File_GUID} DEPEX_FILE ${Depex})
endfunction()

# uefi_flash_drivers(ARGUMENTS INPUTS TARGET...): the flash builder's --driver
# arguments for these images, in this order, and what they are built from.
function(uefi_flash_drivers Arguments Inputs)
  set(Driver)
  set(From)
  foreach(Image ${ARGN})
    get_target_property(Guid ${Image} FILE_GUID)
    get_target_property(Depex ${Image} DEPEX_FILE)
    list(APPEND Driver --driver $<TARGET_FILE:${Image}> ${Guid} ${Depex})
    list(APPEND From ${Image} ${Image}_depex ${Depex})
  endforeach()
  list(APPEND From ${FLASH_BUILDER_SOURCES})
  set(${Arguments} ${Driver} PARENT_SCOPE)
  set(${Inputs} ${From} PARENT_SCOPE)
endfunction()
