"""Readers of what machines publish: the SMBIOS table, its System Slots
records, lspci's text."""
