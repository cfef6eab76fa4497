"""What a run fetches or installs: Debian's archive, OVMF releases, dmidecode
3.6, packages and the presets' builds."""
