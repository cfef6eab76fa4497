# Prints an image's size after it is linked: flash space is shared.
file(SIZE "${IMAGE}" Bytes)
get_filename_component(Name "${IMAGE}" NAME)
message(STATUS "${Name}: ${Bytes} bytes")
