"""Firmware-volume files, dependency expressions and the flash image (the
flash builder the build runs)."""
